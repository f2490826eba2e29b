/*
 * Stands in for a live connection. FakeRequest holds the method, target, headers and body a test
 * sets up, and FakeResponse records the status, headers and bytes a handler writes so the test can
 * assert on them. The first flush marks the headers as sent, and from then on setStatus no longer
 * changes the recorded status.
 */
#pragma once
// In-memory request and response for handler tests.
#include <stop_token>
#include <string>

#include "core/http/server.h"

namespace vorlane::test {

class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string method, std::string target, std::string body = {});

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }
  const http::Headers& headers() const override { return headers_; }
  const std::string& remoteAddress() const override { return remote_; }
  const std::string& localAddress() const override { return local_; }
  Result<Body> readBody(std::size_t limit) override;
  // Each call hands out a token of gone_, so a handler watching it sees a stop once the test calls
  // hangUp().
  std::stop_token disconnected() const override { return gone_.get_token(); }

  http::Headers& mutableHeaders() { return headers_; }
  void hangUp() { gone_.request_stop(); }

 private:
  std::string method_, target_, path_, query_, body_;
  http::Headers headers_;
  std::string remote_ = "127.0.0.1", local_ = "127.0.0.1";
  std::stop_source gone_;
};

class FakeResponse : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void setStatus(int status) override {
    if (!sent_) status_ = status;
  }
  bool write(std::string_view bytes) override {
    body += bytes;
    return true;
  }
  bool flush() override {
    sent_ = true;
    ++flushes;
    return true;
  }
  bool headerSent() const override { return sent_; }

  int status() const { return status_; }
  const http::Headers& sentHeaders() const { return headers_; }

  std::string body;
  // Counts flush calls; each flush also freezes the status through sent_.
  int flushes = 0;

 private:
  http::Headers headers_;
  int status_ = 200;
  bool sent_ = false;
};

}  // namespace vorlane::test
