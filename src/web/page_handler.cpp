#include "web/page_handler.h"

#include "core/json.h"

namespace vorlane::web {

PageHandler::PageHandler(PageTree tree, std::string csrf, std::string webAddress, ActionHandler actions)
    : tree_(std::move(tree)),
      csrf_(std::move(csrf)),
      webAddress_(std::move(webAddress)),
      actions_(std::move(actions)) {}

std::string PageHandler::tokenScript() const {
  return "window.__VORLANE_DESKTOP__={token:" + json::quote(csrf_) + "};";
}

void PageHandler::operator()(http::Request& request, http::ResponseWriter& response) const {
  const std::string& path = request.path();
  if (path == kActionPath) {
    actions_(request, response);
    return;
  }
  if (path == "/desktop-bootstrap.js") {
    response.headers().set("Content-Type", "application/javascript");
    response.headers().set("Cache-Control", "no-store");
    response.setStatus(200);
    response.write(tokenScript());
    return;
  }
  if (path == "/" || path == "/index.html") {
    serveDocument(response);
    return;
  }
  serveFile(path, response);
}

void PageHandler::serveDocument(http::ResponseWriter& response) const {
  auto index = tree_.file("index.html");
  if (!index) {
    response.headers().set("Content-Type", "text/plain; charset=utf-8");
    response.setStatus(500);
    response.write("未能载入界面\n");
    return;
  }
  std::string document(*index);
  if (webAddress_.empty()) {
    auto head = document.find("</head>");
    if (head != std::string::npos)
      document.insert(head,
                      "<script type=\"module\" src=\"" + std::string(kShellRuntimePath) + "\"></script>");
  }
  response.headers().set("Content-Type", "text/html; charset=utf-8");
  response.setStatus(200);
  response.write(document);
}

void PageHandler::serveFile(std::string_view path, http::ResponseWriter& response) const {
  // The tree is a flat table of clean relative paths, so a path can only name one of its files;
  // anything with dot segments, doubled slashes or a trailing slash simply matches nothing.
  std::optional<std::string_view> file;
  if (path.size() > 1 && path.front() == '/') file = tree_.file(path.substr(1));
  if (!file) {
    response.headers().set("Content-Type", "text/plain; charset=utf-8");
    response.headers().set("X-Content-Type-Options", "nosniff");
    response.setStatus(404);
    response.write("404 page not found\n");
    return;
  }
  response.headers().set("Content-Type", contentTypeFor(path));
  response.setStatus(200);
  response.write(*file);
}

std::string contentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& t : types)
      if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

}  // namespace vorlane::web
