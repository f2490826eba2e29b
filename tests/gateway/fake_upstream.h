#pragma once
// An in-process model service on a loopback port for the gateway's tests: the native account API
// that routes use (catalogue, group keys, key reveal and enable, the models of a key) and the model
// endpoints, streamed and not, in each answer shape with usage. Records every request it gets.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/server.h"
#include "core/json.h"
#include "gateway/host.h"
#include "gateway/profiles.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::test {

class FakeUpstream {
 public:
  struct Seen {
    std::string method, target, body;
    http::Headers headers;
  };
  struct GroupKey {
    int64_t id = 0;
    int status = 1;  // 1 enabled, 2 disabled
  };
  // How the model endpoints answer.
  struct Answers {
    int status = 200;  // above 299: an error answer with a body of its own
    std::vector<std::pair<std::string, std::string>> headers;
    int chunks = 3;                      // content pieces of a streamed answer
    std::chrono::milliseconds delay{0};  // before each piece
    bool stopEarly = false;              // a stream that ends before its closing events
    std::string pieceText = "hi";
    int64_t input = 100, output = 20;
    std::string model;  // the model the answer names; empty: the requested one
  };

  FakeUpstream();
  ~FakeUpstream();

  std::string origin() const;
  std::shared_ptr<service::Account> account() const;
  // A signed-in session of the native kind for this service, with its own key "own-key".
  service::Session nativeSession() const;
  // A session of the older kind: its own key and models, no native API.
  service::Session legacySession(std::vector<std::string> models, std::string model = {}) const;

  // Native API state.
  void setCatalog(json::Value catalog);
  // A group's shared key; none answers the group key request with 404.
  void setGroupKey(const std::string& group, std::optional<GroupKey> key);
  void setKeySecret(int64_t id, const std::string& secret);
  // The models GET /v1/models lists for a key.
  void setKeyModels(const std::string& secret, std::vector<std::string> models);

  void setAnswers(Answers answers);

  std::vector<Seen> seen() const;
  std::vector<Seen> seen(const std::string& path) const;
  int count(const std::string& method, const std::string& path) const;
  void clearSeen();
  int groupKeyStatus(const std::string& group) const;

  // Waits until a streamed answer ended because its client went away; the time it noticed.
  std::optional<std::chrono::steady_clock::time_point> waitStreamAbandoned(std::chrono::milliseconds limit);

 private:
  void handle(http::Request& request, http::ResponseWriter& response);
  void nativeApi(const std::string& method, const std::string& path, const json::Value& body,
                 http::ResponseWriter& response);
  void modelCall(const std::string& path, const json::Value& body, http::Request& request,
                 http::ResponseWriter& response);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  json::Value catalog_;
  std::map<std::string, GroupKey> groupKeys_;
  std::map<int64_t, std::string> secrets_;
  std::map<std::string, std::vector<std::string>> keyModels_;
  Answers answers_;
  std::vector<Seen> seen_;
  std::optional<std::chrono::steady_clock::time_point> abandoned_;
  std::unique_ptr<http::Server> server_;
};

// The answer bodies the fake sends, for tests that compare what the tool received.
std::string chatStream(const std::string& model, const FakeUpstream::Answers& a);

// A stand-in for the tools' model choice: the pinned model, the fixed flash model, for Codex a "gpt-"
// model or a refusal, for the others the session's model or the first.
gateway::ModelChoice testModelChoice();

// The gateway's owner: local tokens and the signed-in session (or the failure authorize gives).
class FakeHost : public gateway::GatewayHost {
 public:
  Result<service::Session> authorize() override {
    std::lock_guard lock(mu);
    ++authorizeCalls;
    return session;
  }
  std::optional<std::string> toolForToken(std::string_view token) override {
    std::lock_guard lock(mu);
    return gateway::matchToken(tokens, token);
  }

  std::mutex mu;
  std::map<std::string, std::string> tokens;
  Result<service::Session> session = unexpected(failWith("请先登录沃岚。", 401));
  int authorizeCalls = 0;
};

}  // namespace vorlane::test
