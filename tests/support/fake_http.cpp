/*
 * Splits the request target into path and query, and serves the stored body up to the caller's
 * limit, as a handler under test would read it.
 */
#include "support/fake_http.h"

namespace vorlane::test {

FakeRequest::FakeRequest(std::string method, std::string target, std::string body)
    : method_(std::move(method)), target_(std::move(target)), body_(std::move(body)) {
  auto q = target_.find('?');
  path_ = target_.substr(0, q);
  query_ = q == std::string::npos ? "" : target_.substr(q + 1);
}

Result<http::Request::Body> FakeRequest::readBody(std::size_t limit) {
  Body b;
  // Truncated is set only when bytes were cut: a body "hello" read with limit 3 gives "hel" and
  // true, and with limit 5 gives all of it and false.
  b.truncated = body_.size() > limit;
  b.bytes = body_.substr(0, limit);
  return b;
}

}  // namespace vorlane::test
