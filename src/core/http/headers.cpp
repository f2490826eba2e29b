/*
 * Implements the ordered header list; each lookup, replacement and removal scans the entries in
 * order and matches names with equalFold, so differently cased spellings name one header.
 */
#include "core/http/headers.h"

#include <algorithm>

namespace vorlane::http {

namespace {

// Folds only A to Z; any other byte, non-ASCII included, must match exactly.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // Different lengths can never match, since folding keeps one byte for one byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, val] : entries_) {
    if (equalFold(key, name)) return val;
  }
  return std::nullopt;
}

std::string Headers::value(std::string_view name) const {
  return get(name).value_or(std::string());
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalFold(e.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first occurrence keeps its place so a replaced header does not move to the end.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return equalFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Example: with A=1, a=2, A=3, set("a","9") leaves just A=9, keeping the first entry's spelling
  // and place.
  it->second.assign(value);
  auto rest =
      std::remove_if(std::next(it), entries_.end(), [&](const Entry& e) { return equalFold(e.first, name); });
  entries_.erase(rest, entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Duplicates are kept, so get still returns the earliest value.
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

}  // namespace vorlane::http
