#include "web/page_tree.h"

namespace vorlane::web {

std::optional<std::string_view> PageTree::file(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path) return f.bytes;
  return std::nullopt;
}

}  // namespace vorlane::web
