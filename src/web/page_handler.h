#pragma once
// Answers every request the page makes: its files, the token script and the action endpoint.
#include <functional>
#include <string>
#include <string_view>

#include "core/http/server.h"
#include "web/page_tree.h"

namespace vorlane::web {

// Where the desktop shell serves the script that connects the page to it; the page document names it
// in normal operation.
inline constexpr std::string_view kShellRuntimePath = "/vorlane-shell/runtime.js";
inline constexpr std::string_view kActionPath = "/desktop-api/action";

class PageHandler {
 public:
  using ActionHandler = std::function<void(http::Request&, http::ResponseWriter&)>;

  // webAddress is the development option's value: empty in normal operation.
  PageHandler(PageTree tree, std::string csrf, std::string webAddress, ActionHandler actions);

  void operator()(http::Request& request, http::ResponseWriter& response) const;

  // The token script's body.
  std::string tokenScript() const;

 private:
  void serveDocument(http::ResponseWriter& response) const;
  void serveFile(std::string_view path, http::ResponseWriter& response) const;

  PageTree tree_;
  std::string csrf_;
  std::string webAddress_;
  ActionHandler actions_;
};

// The content type for a file name by its extension.
std::string contentTypeFor(std::string_view path);

}  // namespace vorlane::web
