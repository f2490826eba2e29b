#pragma once
// The built page laid into the program: each file of the page's "dist" folder by its path below it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::web {

struct PageFile {
  std::string_view path;  // e.g. "index.html", "assets/application-icon.png"
  std::string_view bytes;
};

// Generated at build time from the page's build output.
const std::vector<PageFile>& builtInPageFiles();

// A read-only tree of page files; tests give their own.
class PageTree {
 public:
  PageTree() = default;
  explicit PageTree(std::vector<PageFile> files) : files_(std::move(files)) {}
  static PageTree builtIn() { return PageTree(builtInPageFiles()); }

  // The file at a path relative to the tree's root ("assets/x.js"), if there is one.
  std::optional<std::string_view> file(std::string_view path) const;

 private:
  std::vector<PageFile> files_;
};

}  // namespace vorlane::web
