#pragma once
// A model service on a loopback port whose answers the test sets per method and path, recording every
// request it gets. For the exact answers (statuses, bodies, cookies) that the service client must map.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/http/headers.h"
#include "core/http/server.h"
#include "service/account.h"

namespace vorlane::test {

class FakeService {
 public:
  struct Answer {
    Answer(int status = 200, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Seen {
    std::string method, target, body;
    http::Headers headers;
  };

  FakeService();
  ~FakeService();

  std::string origin() const;
  // A development-mode client of this service.
  std::shared_ptr<service::Account> account() const;

  // Queues an answer for the method and path; the last queued answer repeats. Unset paths answer 404.
  void on(const std::string& method, const std::string& path, Answer answer);
  // Shorthand: 200 with this JSON body.
  void json(const std::string& method, const std::string& path, const std::string& body) {
    on(method, path, Answer{200, body, {}});
  }

  std::vector<Seen> seen() const;
  std::vector<Seen> seen(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vorlane::test
