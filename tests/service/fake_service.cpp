/*
 * Runs an HTTP server on a loopback port chosen by the system and answers each request from
 * per-method-and-path queues that on() fills, while recording every request for seen(). The
 * server's handler and the test thread share answers_ and seen_ under mu_. A queue's front answer
 * is popped only while others remain behind it, so the last one keeps repeating; unmatched
 * requests get 404 with "{}". If listening fails, a test failure is recorded, server_ stays empty
 * and origin() reports port 0.
 */
#include "fake_service.h"

#include <gtest/gtest.h>

namespace vorlane::test {

FakeService::FakeService() {
  auto server = http::Server::listen("127.0.0.1:0", [this](http::Request& req, http::ResponseWriter& w) {
    // Bodies are read up to 1 MiB (1 << 20 bytes); when the read yields nothing, the request is
    // recorded with an empty body.
    auto body = req.readBody(1 << 20);
    Answer answer{404, "{}", {}};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{req.method(), req.target(), body ? body->bytes : std::string(), req.headers()});
      // The lookup key uses req.path() while the record keeps req.target(); seen(path) compares
      // the target with its query cut off.
      auto it = answers_.find(req.method() + " " + req.path());
      if (it != answers_.end()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    // The answer was copied out under the lock, so the response is written without holding mu_.
    for (const auto& [name, value] : answer.headers) w.headers().add(name, value);
    w.setStatus(answer.status);
    w.write(answer.body);
  });
  if (!server) {
    ADD_FAILURE() << "fake service: " << server.error().Message;
    return;
  }
  server_ = std::move(*server);
  server_->start();
}

FakeService::~FakeService() {
  if (server_) server_->close();
}

std::string FakeService::origin() const {
  return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0);
}

std::shared_ptr<service::Account> FakeService::account() const {
  // A failed creation is recorded as a test failure and yields nullptr.
  auto account = service::Account::NewAccount(origin(), true);
  EXPECT_TRUE(account.has_value());
  return account ? *account : nullptr;
}

void FakeService::on(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[method + " " + path].push_back(std::move(answer));
}

std::vector<FakeService::Seen> FakeService::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeService::Seen> FakeService::seen(const std::string& path) const {
  std::vector<Seen> out;
  for (auto& s : seen())
    if (s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
  return out;
}

}  // namespace vorlane::test
