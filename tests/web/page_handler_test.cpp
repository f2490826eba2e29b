/*
 * Tests PageHandler, which serves an in-memory page tree: static files by exact path, a bootstrap
 * script carrying the token, an action route passed to a callback, and the index document with a
 * shell script tag injected unless a web address is given. Each test builds a handler over a small
 * fixed tree and drives it through fake request and response objects via get.
 */
#include "web/page_handler.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"

namespace vorlane::web {
namespace {

// Holds two </head> tags so the tests can check that only the first one gets the shell script.
constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"zh-CN\"><head><title>沃岚</title></head><body>x</head></body></html>";
// The bootstrap script must embed this token verbatim.
const std::string kToken(64, 'a');

PageTree sampleTree() {
  return PageTree(
      {{"index.html", kIndex}, {"assets/app-1.js", "console.log(1)"}, {"assets/logo.svg", "<svg/>"}});
}

struct Answer {
  int status;
  std::string contentType, cacheControl, body;
  bool actionCalled;
};

// actionCalled is true only when the X-Action header was sent, which only makeHandler's callback
// sets.
Answer get(const PageHandler& handler, std::string target, std::string method = "GET") {
  test::FakeRequest req(method, target);
  test::FakeResponse res;
  handler(req, res);
  return {res.status(), res.sentHeaders().value("Content-Type"), res.sentHeaders().value("Cache-Control"),
          res.body, res.sentHeaders().has("X-Action")};
}

// The callback answers 403 and marks the response, so the action route can be told apart from a
// plain 404.
PageHandler makeHandler(std::string web) {
  return PageHandler(sampleTree(), kToken, std::move(web), [](http::Request&, http::ResponseWriter& res) {
    res.headers().set("X-Action", "1");
    res.setStatus(403);
  });
}

TEST(PageHandler, RoutesByExactPath) {
  PageHandler h = makeHandler("");
  struct Case {
    std::string target;
    int status;
    bool action;
  } cases[] = {
      {"/desktop-api/action", 403, true},    {"/desktop-api/action?x=1", 403, true},
      {"/desktop-api/action/", 404, false},  {"/Index.html", 404, false},
      {"/index.html/", 404, false},          {"/assets/app-1.js", 200, false},
      {"/assets/../index.html", 404, false}, {"/assets", 404, false},
      {"/missing.png", 404, false},
  };
  // A query string is ignored on the action route, but trailing slashes, case changes, dot
  // segments and directory names never match.
  for (const auto& c : cases) {
    Answer a = get(h, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.actionCalled, c.action) << c.target;
  }
  EXPECT_EQ(get(h, "/assets/logo.svg").contentType, "image/svg+xml");
  EXPECT_EQ(get(h, "/assets/app-1.js").body, "console.log(1)");
}

TEST(PageHandler, TokenScriptForAnyQueryAndMethod) {
  PageHandler h = makeHandler("");
  for (std::string target : {"/desktop-bootstrap.js", "/desktop-bootstrap.js?v=2&x"}) {
    for (std::string method : {"GET", "POST"}) {
      Answer a = get(h, target, method);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "window.__VORLANE_DESKTOP__={token:\"" + kToken + "\"};");
      EXPECT_EQ(a.contentType, "application/javascript");
      EXPECT_EQ(a.cacheControl, "no-store");
    }
  }
}

TEST(PageHandler, DocumentGetsShellScriptOnlyInNormalOperation) {
  std::string element = "<script type=\"module\" src=\"/vorlane-shell/runtime.js\"></script>";
  Answer root = get(makeHandler(""), "/");
  Answer index = get(makeHandler(""), "/index.html");
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(root.cacheControl, "");
  // Inserted once, right before the first </head>; the later one is left alone.
  auto at = root.body.find(element);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(root.body.substr(at + element.size(), 7), "</head>");
  EXPECT_EQ(root.body.find(element, at + 1), std::string::npos);
  // The body grows by exactly the element, so nothing else in the document changed.
  EXPECT_EQ(root.body.size(), kIndex.size() + element.size());

  // With a web address the document is served exactly as stored, without the shell script.
  Answer dev = get(makeHandler("127.0.0.1:5000"), "/");
  EXPECT_EQ(dev.body, kIndex);
}

TEST(PageHandler, MissingDocumentIs500) {
  // An empty tree has no index.html, so the root must fail with 500 and the error text.
  PageHandler h(PageTree(std::vector<PageFile>{}), kToken, "", [](http::Request&, http::ResponseWriter&) {});
  Answer a = get(h, "/");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("未能载入界面"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::web
