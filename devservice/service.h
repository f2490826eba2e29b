#pragma once
// The development service: a local stand-in for the outside model service, with both account kinds,
// their keys and groups, the model list, and controls for tests. Everything lives in memory.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/server.h"
#include "core/json.h"

namespace vorlane::devservice {

// The demo accounts printed at start.
inline constexpr std::string_view kLegacyPhone = "13800000001";
inline constexpr std::string_view kNativePhone = "13800000002";
inline constexpr std::string_view kDemoPassword = "vorlane-demo";
inline constexpr std::string_view kDemoCode = "123456";

// A service key of the older account kind, one per installation.
struct LegacyKey {
  int64_t id = 0;
  std::string name;
  int64_t groupId = 0;
  std::string status = "ACTIVE";
  std::string secret;
};

// The shared desktop key of one group (native kind); status 1 enabled, 2 disabled.
struct GroupKey {
  int64_t id = 0;
  std::string group;
  int status = 1;
  std::string secret;
};

struct User {
  json::Value id;  // a number as the service writes it
  std::string phone, password, name;
  bool native = false;
  // Older kind: wallet balances in units of 10^-12. Native kind: quota figures. Held as the JSON
  // values the service answers with, so tests can make them any kind (null leaves them out).
  json::Value balanceUc, bonusBalanceUc;
  json::Value quota, quotaPerUnit, exchangeRate;
  std::vector<LegacyKey> keys;
  std::vector<GroupKey> groupKeys;

  json::Value profile() const;
};

struct Group {
  std::string id;  // the native catalogue's id
  int64_t legacyId = 0;
  std::string label;
  bool legacy = true;  // listed by the older kind's group catalogue
};

struct ModelEntry {
  json::Value item;  // as /v1/models lists it
  std::vector<std::string> groups;
};

// A canned answer or a delay for requests to one path, set through the control API.
struct Fault {
  std::string method;  // empty: any
  std::string path;    // exact, or a prefix when it ends with "*"
  int status = 0;      // 0: no canned answer (only the delay)
  std::optional<std::string> body;
  json::Value headers;  // object of header name to value (or list of values)
  int remaining = 0;    // 0: always
  int delayMs = 0;

  bool matches(std::string_view method, std::string_view path) const;
};

// A recharge order. Orders of the native kind move "creating" -> "pending" -> "paid" -> "credited"
// (driven by the control API), or end "closed" (expired) or "failed".
struct Order {
  std::string id;     // 32 lowercase hexadecimal digits
  std::string phone;  // the owner
  std::string requestKey;
  int64_t amount = 0;     // units of credit bought
  int64_t amountFen = 0;  // the price, in hundredths of a yuan
  std::string status;
  std::string nativeTradeNo;             // set once the order is pending
  int64_t createdAt = 0, expiresAt = 0;  // Unix seconds
  bool credited = false;                 // the balance has grown by this order
};

struct PaymentSettings {
  bool enabled = true;
  bool native = true;
  int64_t minimum = 1;
  int64_t unitPriceFen = 730;  // the price of one unit of credit
  std::string initialStatus = "pending";
  int64_t ttlSeconds = 900;
};

// The bytes fast mode answers with, made once when the settings change (answers.cpp).
struct FastAnswers;

// How model answers behave, set through the control API.
struct AnswerSettings {
  int delayMs = 0;       // before the answer's header
  int chunkDelayMs = 0;  // between the pieces of a streamed answer
  // The next this many streamed answers drop their connection before the final event; -1: every one.
  int cutStreams = 0;
  // Bytes of answer text: the usual text is filled up with ASCII text or cut (at a character
  // boundary) to this size. 0 keeps the usual text.
  int answerBytes = 0;
  // Pieces of text in a streamed answer, split as evenly as the characters allow (pieces are empty
  // when there are more pieces than characters). 0: pieces of 4 characters.
  int chunks = 0;
  // Model requests are answered from precomputed bytes before the request log, faults, keys and
  // models are looked at; the delays still apply, cut streams do not. For benchmarks.
  bool fast = false;
  std::shared_ptr<const FastAnswers> fastAnswers;  // set exactly while `fast`
};

class State {
 public:
  State();
  void reset();

  std::mutex mu;
  std::vector<User> users;
  std::vector<Group> groups;
  std::vector<ModelEntry> models;
  std::map<std::string, std::string> sessions;        // service token -> phone
  std::map<std::string, std::string> accessTokens;    // native access token -> phone
  std::map<std::string, std::string> refreshCookies;  // refresh cookie value -> phone
  bool maintenance = false;
  // Whether "/vorlane-api/health" announces the native API: "on", "off", or "auto" (as the account
  // that signed in last needs it, so both demo kinds work against one instance).
  std::string nativeApi = "auto";
  bool lastLoginNative = true;
  std::vector<Fault> faults;
  json::Array requests;
  int64_t nextKeyId = 1;
  PaymentSettings payment;
  std::vector<Order> orders;  // oldest first
  AnswerSettings answers;
  std::map<std::string, std::string> releaseFiles;  // file name -> bytes, under "/landing/releases/"

  User* userByPhone(std::string_view phone);
  User* userByToken(const std::map<std::string, std::string>& tokens, const std::string& token);
  const Group* groupById(std::string_view id) const;
  const Group* groupByLegacyId(int64_t id) const;
  std::string newSecret();
  std::string issue(std::map<std::string, std::string>& tokens, std::string_view prefix,
                    const std::string& phone);
  GroupKey& groupKey(User& user, const std::string& group);
};

// One request being answered.
class Exchange {
 public:
  Exchange(http::Request& req, http::ResponseWriter& w, std::string body)
      : req(req), w(w), body(std::move(body)) {}

  http::Request& req;
  http::ResponseWriter& w;
  std::string body;
  std::vector<std::string> params;  // the "{}" segments of the matched route

  // The body as JSON; null when it does not decode.
  const json::Value& json();
  // The bearer token of the Authorization header.
  std::string bearer() const;
  // A cookie of the Cookie header.
  std::string cookie(std::string_view name) const;

  void reply(int status, const json::Value& value);
  void raw(int status, std::string_view body, std::string_view contentType = "application/json");
  // {"success": true, "data": data}
  void ok(const json::Value& data);
  // {"success": false, "code": code, "error": {"code", "message"}}
  void refuse(int status, std::string_view code, std::string_view message);

 private:
  std::optional<json::Value> json_;
};

using Route = std::function<void(Exchange&)>;

class Router {
 public:
  // Patterns are paths whose "{}" segments match any one segment.
  void add(std::string method, std::string pattern, Route route);
  // False when no route matches.
  bool dispatch(Exchange& ex) const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    Route route;
  };
  std::vector<Entry> entries_;
};

// The areas of the service; each adds its routes.
void addAccountRoutes(Router& router, State& state);
void addNativeRoutes(Router& router, State& state);
void addKeyRoutes(Router& router, State& state);
void addModelRoutes(Router& router, State& state);
void addControlRoutes(Router& router, State& state);
void addPaymentRoutes(Router& router, State& state);
void addPaymentControls(Router& router, State& state);
// Model answers (see answers.cpp for their text and usage figures).
void addAnswerRoutes(Router& router, State& state);
void addAnswerControls(Router& router, State& state);
// The landing site's release folder, which the service's maintenance does not close.
void addReleaseRoutes(Router& router, State& state);
void addReleaseControls(Router& router, State& state);
// Turns fast mode on with the current answer settings (the command line's --fast).
void useFastAnswers(State& state);
// Puts fast mode's answers in front of `next`, the service's handler: while fast mode is on, model
// requests never reach it.
http::Handler withFastAnswers(State& state, http::Handler next);

// Whether the request comes from this machine; the service answers nobody else.
bool loopbackPeer(const std::string& address);

// The request's body, or nothing when it could not be read; a body over the service's limit is
// answered with 413 here.
std::optional<std::string> readRequestBody(http::Request& req, http::ResponseWriter& w);

// The request handler: control routes, then the request log, injected faults, maintenance, and the
// service's routes.
http::Handler makeHandler(State& state);

// The user of the native access token in the Authorization header, or an answer of 401 and null.
// The caller holds the state's lock.
User* nativeUser(State& state, Exchange& ex);

// The group of an active service key (either kind), or null. The caller holds the state's lock.
const Group* groupOfKey(State& state, const std::string& secret);

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members);

}  // namespace vorlane::devservice
