#pragma once
// HTTP header lists: order kept, names compared without regard to ASCII case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::http {

bool equalFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // First value of a header, if present.
  std::optional<std::string> get(std::string_view name) const;
  // First value or empty text.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the header by this one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vorlane::http
