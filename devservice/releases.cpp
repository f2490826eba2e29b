// The release feed area: the landing site's "/landing/releases/" folder, where the desktop program
// finds its signed update feed and the release files beside it. Tests publish signed files through
// the control API; nothing is there at start.
#include "core/crypto.h"
#include "devservice/service.h"

namespace vorlane::devservice {

void addReleaseRoutes(Router& router, State& state) {
  router.add("GET", "/landing/releases/{}", [&state](Exchange& ex) {
    std::string bytes;
    {
      std::lock_guard lock(state.mu);
      auto it = state.releaseFiles.find(ex.params[0]);
      if (it == state.releaseFiles.end()) return ex.refuse(404, "NOT_FOUND", "no such release file");
      bytes = it->second;
    }
    ex.raw(200, bytes, "application/octet-stream");
  });
}

void addReleaseControls(Router& router, State& state) {
  // {"name", "base64"} or {"name", "text"}: publishes one file as "/landing/releases/<name>",
  // replacing a file of that name.
  router.add("POST", "/_control/releases", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::string name = body["name"].text();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return ex.refuse(400, "INVALID", "name");
    std::optional<std::string> bytes;
    if (const json::Value* encoded = body.find("base64")) {
      bytes = crypto::base64Decode(encoded->text());
    } else if (const json::Value* text = body.find("text")) {
      bytes = text->text();
    }
    if (!bytes) return ex.refuse(400, "INVALID", "base64 or text");
    std::lock_guard lock(state.mu);
    state.releaseFiles[name] = std::move(*bytes);
    ex.ok(nullptr);
  });
  router.add("DELETE", "/_control/releases", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    state.releaseFiles.clear();
    ex.ok(nullptr);
  });
}

}  // namespace vorlane::devservice
