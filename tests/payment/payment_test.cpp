// Recharge orders against the development service: the refusals before any service call, the
// configuration gate, quotes, the order's life as the page polls it, and the QR image's limits.
#include "payment/payment.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/http/server.h"
#include "service/signin.h"
#include "support/demo_account.h"

namespace vorlane::payment {
namespace {

// kKey uses only lowercase letters, digits and hyphens, at an accepted length. kSomeOrder is a
// well-formed 32-character lowercase hex id that belongs to no order of the signed-in user.
constexpr const char* kKey = "order-attempt-0001";
constexpr const char* kSomeOrder = "0123456789abcdef0123456789abcdef";

// kUnavailable is for when the service will not give an image: a wrong status, a wrong content
// type, or an order that is not pending. kUndisplayable is for when the image body itself is
// empty, oversized or cut off.
constexpr const char* kUnavailable = "付款码暂不可用，请刷新订单。";
constexpr const char* kUndisplayable = "付款码无法显示。";

// Builds a JSON object from key/value pairs, setting them in the given order; used for fault rules
// and configuration payloads.
json::Value obj(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

// Signs in with the native account kind before each test, then clears the dev service's request
// log. Each test's request counts therefore cover only its own calls.
class Payment : public test::DemoAccountSuite {
 protected:
  void SetUp() override {
    DemoAccountSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(signInNative());
    service_->clearRequests();
  }

  // Runs one payment action against the fixture's account, using native_ unless another session is
  // given.
  Result<std::optional<json::Value>> run(const Request& request, const service::Session* session = nullptr) {
    return payment({}, *account_, session ? *session : native_, request);
  }
  // The data of a call that must succeed with data.
  json::Value data(const Request& request) {
    // Records a failure and returns a default JSON value when there is no data. Later checks then
    // fail instead of dereferencing an empty result.
    auto result = run(request);
    EXPECT_TRUE(result.has_value()) << request.action << ": " << result.error().Message;
    if (!result || !*result) {
      ADD_FAILURE() << request.action << " answered no data";
      return {};
    }
    return **result;
  }
  std::string failure(const Request& request, const service::Session* session = nullptr) {
    // Expects an error with status 400 and returns its message. On an unexpected success it
    // returns "", so the caller's equality check fails as well.
    auto result = run(request, session);
    EXPECT_FALSE(result.has_value()) << request.action;
    if (result) return "";
    EXPECT_EQ(result.error().Status, 400) << request.action;
    return result.error().Message;
  }
  json::Value createOrder(int64_t amount = 3, const char* key = kKey) {
    return data({.action = "paymentCreate", .amount = amount, .requestKey = key});
  }
  // Makes the QR path of an order answer this instead of the image.
  void qrAnswer(const std::string& id, int status, const std::string& contentType, const std::string& body) {
    // Installs a dev-service fault on GET of this order's QR path, with the given status, raw body
    // and Content-Type. Callers clear the faults first so that only one such rule is active.
    json::Value rule = obj({{"method", "GET"},
                            {"path", "/vorlane-api/orders/" + id + "/qr"},
                            {"status", status},
                            {"rawBody", body},
                            {"headers", obj({{"Content-Type", contentType}})}});
    service_->control("POST", "faults", rule);
  }

  test::DevService& dev() { return *service_; }
};

// With the older account kind, every payment action gets the same refusal, and the request log
// stays empty, so nothing was sent to the service.
TEST_F(Payment, OlderAccountKindIsRefusedForEveryAction) {
  auto legacy =
      service::login({}, *account_, test::kLegacyPhone, test::kDemoPassword, test::kDemoDevice, false);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message;
  dev().clearRequests();
  for (const char* action : {"paymentConfig", "paymentQuote", "paymentCreate", "paymentOrder", "paymentQR",
                             "paymentRecent", "paymentRefund"}) {
    // All other arguments are valid, so the refusal can only come from the account kind.
    Request request{.action = action, .id = kSomeOrder, .amount = 3, .requestKey = kKey, .exchangeRate = 7.2};
    EXPECT_EQ(failure(request, &*legacy), "当前服务不支持微信扫码充值。") << action;
  }
  EXPECT_EQ(dev().requests().items().size(), 0u);
}

TEST_F(Payment, BadArgumentsAreRefusedBeforeAnyServiceCall) {
  const std::string amountRange = "充值数量须在 1 到 10000 之间。";
  const std::string badKey = "订单标识无效。";
  const std::string badOrder = "订单号无效。";
  struct Case {
    Request request;
    std::string want;
  } cases[] = {
      {{.action = "paymentQuote", .amount = 0}, amountRange},
      {{.action = "paymentQuote", .amount = 10001}, amountRange},
      {{.action = "paymentQuote", .amount = -5}, amountRange},
      {{.action = "paymentCreate", .amount = 0, .requestKey = kKey}, amountRange},
      {{.action = "paymentCreate", .amount = 10001, .requestKey = kKey}, amountRange},
      // The amount is checked before the key.
      {{.action = "paymentCreate", .amount = 0, .requestKey = "short"}, amountRange},
      {{.action = "paymentCreate", .amount = 5, .requestKey = "abcdefghij12345"}, badKey},
      {{.action = "paymentCreate", .amount = 5, .requestKey = "order_attempt_0001"}, badKey},
      {{.action = "paymentCreate", .amount = 5, .requestKey = std::string_view("x", 1)}, badKey},
      {{.action = "paymentCreate", .amount = 5, .requestKey = ""}, badKey},
      {{.action = "paymentOrder", .id = "0123456789ABCDEF0123456789ABCDEF"}, badOrder},
      {{.action = "paymentOrder", .id = "0123456789abcdef0123456789abcde"}, badOrder},
      {{.action = "paymentOrder", .id = "0123456789abcdef0123456789abcdeg"}, badOrder},
      {{.action = "paymentQR", .id = "../../v1/wallet?0123456789abcdef0"}, badOrder},
      {{.action = "paymentQR", .id = ""}, badOrder},
      {{.action = "payment"}, "操作不存在。"},
      {{.action = ""}, "操作不存在。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.request), c.want)
        << c.request.action << " " << c.request.amount << " " << c.request.requestKey << " " << c.request.id;
  }
  // 81 characters is refused, while CreatesOnceForOneRequestKey shows 80 accepted, so the key
  // length limit sits exactly at 80.
  std::string longKey(81, 'k');
  EXPECT_EQ(failure({.action = "paymentCreate", .amount = 5, .requestKey = longKey}), badKey);
  EXPECT_EQ(dev().requests().items().size(), 0u);
}

TEST_F(Payment, QuoteConvertsTheAmountAtTheExchangeRate) {
  // The query is amount=5 and carries the native token. Here 5 × 7.2 gives creditCny 36, while
  // moneyCny 36.50 comes from the service.
  json::Value quote = data({.action = "paymentQuote", .amount = 5, .exchangeRate = 7.2});
  // The service's money figure keeps its digits; the credit is the amount times the rate.
  EXPECT_EQ(json::encode(quote), R"({"creditCny":36,"moneyCny":36.50})");
  auto sent = dev().requestsTo("/vorlane-api/payment-quote");
  ASSERT_EQ(sent.items().size(), 1u);
  EXPECT_EQ(sent.items()[0]["query"].text(), "amount=5");
  EXPECT_EQ(sent.items()[0]["Authorization"].text(), "Bearer " + native_.NativeToken);

  // A rate of 0 leaves creditCny out entirely. For 10000 units the service's figure is 73000.00,
  // and 10000 × 0.25 gives a credit of 2500.
  EXPECT_EQ(json::encode(data({.action = "paymentQuote", .amount = 1, .exchangeRate = 0})),
            R"({"moneyCny":7.30})");
  EXPECT_EQ(json::encode(data({.action = "paymentQuote", .amount = 10000, .exchangeRate = 0.25})),
            R"({"creditCny":2500,"moneyCny":73000.00})");
}

// Creating an order needs enabled to be the boolean true and methods to be an object whose native
// is the boolean true. Strings such as "true" and a list are refused. On refusal no POST to
// /vorlane-api/orders is made.
TEST_F(Payment, CreatingWaitsForTheConfigurationToAllowNativePayment) {
  const std::string refused = "当前账户暂不能使用微信扫码充值。";
  struct Case {
    const char* name;
    json::Value config;  // the payment configuration's data
  } cases[] = {
      {"disabled", obj({{"enabled", false}, {"methods", obj({{"native", true}})}})},
      {"native off", obj({{"enabled", true}, {"methods", obj({{"native", false}})}})},
      {"no methods", obj({{"enabled", true}})},
      {"texts, not booleans", obj({{"enabled", "true"}, {"methods", obj({{"native", "true"}})}})},
      {"methods as a list", obj({{"enabled", true}, {"methods", json::Value(json::Array{"native"})}})},
  };
  for (const auto& c : cases) {
    // Faults are cleared each time so that every case sees only its own configuration answer.
    dev().control("DELETE", "faults");
    dev().fault("GET", "/vorlane-api/payment-config", 200, obj({{"success", true}, {"data", c.config}}));
    dev().clearRequests();
    EXPECT_EQ(failure({.action = "paymentCreate", .amount = 3, .requestKey = kKey}), refused) << c.name;
    EXPECT_EQ(dev().requestsTo("/vorlane-api/orders").items().size(), 0u) << c.name;
  }
  dev().control("DELETE", "faults");

  // The service's own switch reaches the page the same way.
  dev().control("POST", "payments", obj({{"native", false}}));
  EXPECT_EQ(failure({.action = "paymentCreate", .amount = 3, .requestKey = kKey}), refused);
  json::Value config = data({.action = "paymentConfig"});
  EXPECT_EQ(config["methods"]["native"], json::Value(false));

  // A failure to read the configuration is the service's error.
  dev().fault("GET", "/vorlane-api/payment-config", 500);
  auto result = run({.action = "paymentCreate", .amount = 3, .requestKey = kKey});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message, "沃岚暂时没有完成请求，请稍后重试。");
  // The service's 500 keeps its status, but the page gets the general not-done message rather than
  // the service's text.
  EXPECT_EQ(result.error().Status, 500);
}

TEST_F(Payment, CreatesOnceForOneRequestKey) {
  // 10000 units give amountFen 7300000, i.e. 730 fen per unit, matching the quote's 73000.00. The
  // key contains capitals and digits to show that these are accepted.
  json::Value order = createOrder(10000, "A-Za-z0-9-attempt-7");
  std::string id = order["id"].text();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(order["status"].text(), "pending");
  EXPECT_EQ(order["amountFen"].text(), "7300000");
  EXPECT_EQ(order["paymentMethod"].text(), "native");
  EXPECT_FALSE(order["expiresAt"].text().empty());

  auto posts = dev().requestsTo("/vorlane-api/orders");
  ASSERT_EQ(posts.items().size(), 1u);
  // The body the service receives has its fields in the order amount, paymentMethod, requestKey,
  // and paymentMethod is always native.
  EXPECT_EQ(posts.items()[0]["body"].text(),
            R"({"amount":10000,"paymentMethod":"native","requestKey":"A-Za-z0-9-attempt-7"})");
  // The configuration was read first.
  auto all = dev().requests().items();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["path"].text(), "/vorlane-api/payment-config");

  // The page retries with the same key: the same order comes back.
  EXPECT_EQ(createOrder(10000, "A-Za-z0-9-attempt-7")["id"].text(), id);
  // An 80-character key is accepted, and a new key gives a new order.
  std::string key80(80, '7');
  EXPECT_NE(createOrder(1, key80.c_str())["id"].text(), id);
}

TEST_F(Payment, OrderMovesThroughItsStatesAsThePagePollsIt) {
  // The dev service starts new orders in "creating". Each advance then moves an order one step:
  // creating to pending, to paid, to credited.
  dev().control("POST", "payments", obj({{"initialStatus", "creating"}}));
  // The quota is read before the order so that the credit can be checked as a difference.
  double quotaBefore = *dev().control("GET", "users/13800000002")["quota"].toDouble();
  std::string id = createOrder(4)["id"].text();
  auto poll = [&] { return data({.action = "paymentOrder", .id = id}); };

  json::Value order = poll();
  EXPECT_EQ(order["status"].text(), "creating");
  EXPECT_EQ(order.find("nativeTradeNo"), nullptr);
  // No image until the provider has the order.
  EXPECT_EQ(failure({.action = "paymentQR", .id = id}), kUnavailable);

  dev().control("POST", "orders/" + id + "/advance");
  order = poll();
  EXPECT_EQ(order["status"].text(), "pending");
  EXPECT_FALSE(order["nativeTradeNo"].text().empty());

  // The QR image is only available while the order is pending. It comes back as a data URL holding
  // the SVG in Base64, fetched with the native bearer token.
  json::Value qr = data({.action = "paymentQR", .id = id});
  constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(qr.text().starts_with(kPrefix)) << qr.text();
  auto image = crypto::base64Decode(qr.text().substr(kPrefix.size()));
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(image->starts_with("<svg ")) << *image;
  auto qrRequests = dev().requestsTo("/vorlane-api/orders/" + id + "/qr");
  ASSERT_FALSE(qrRequests.items().empty());
  EXPECT_EQ(qrRequests.items().back()["Authorization"].text(), "Bearer " + native_.NativeToken);

  dev().control("POST", "orders/" + id + "/advance");
  EXPECT_EQ(poll()["status"].text(), "paid");
  EXPECT_EQ(failure({.action = "paymentQR", .id = id}), kUnavailable);
  dev().control("POST", "orders/" + id + "/advance");
  EXPECT_EQ(poll()["status"].text(), "credited");
  // Four units at the demo account's 500000 quota per unit.
  EXPECT_EQ(*dev().control("GET", "users/13800000002")["quota"].toDouble(), quotaBefore + 4 * 500000);

  // A second order that nobody pays expires; recent orders list the newest first.
  std::string late = createOrder(2, "order-attempt-0002")["id"].text();
  // A negative expiresIn puts the expiry in the past, so the next read reports the unpaid order as
  // closed.
  dev().control("POST", "orders/" + late, obj({{"expiresIn", -1}}));
  EXPECT_EQ(data({.action = "paymentOrder", .id = late})["status"].text(), "closed");
  json::Value recent = data({.action = "paymentRecent"});
  ASSERT_EQ(recent.items().size(), 2u);
  EXPECT_EQ(recent.items()[0]["id"].text(), late);
  EXPECT_EQ(recent.items()[1]["id"].text(), id);

  // Someone else's or an unknown order is the service's refusal.
  auto unknown = run({.action = "paymentOrder", .id = kSomeOrder});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Status, 404);
}

// An image is accepted only with status 200 and a content type that is image/svg+xml, compared
// case-insensitively with surrounding spaces and parameters ignored. Bodies from 1 to kMaxQRBytes
// bytes inclusive pass. On success the data URL holds exactly the received bytes in Base64.
TEST_F(Payment, QRImageIsCheckedBeforeItReachesThePage) {
  std::string id = createOrder()["id"].text();
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Pads the SVG with spaces to exactly size bytes; size must be at least the length of svg.
  auto padded = [&](std::size_t size) { return svg + std::string(size - svg.size(), ' '); };
  struct Case {
    const char* name;
    int status;
    std::string contentType, body;
    const char* want;  // nullptr: the image is shown
  } cases[] = {
      {"largest image", 200, "image/svg+xml", padded(kMaxQRBytes), nullptr},
      {"one byte too many", 200, "image/svg+xml", padded(kMaxQRBytes + 1), kUndisplayable},
      {"far too big", 200, "image/svg+xml", padded(3 * kMaxQRBytes), kUndisplayable},
      {"empty", 200, "image/svg+xml", "", kUndisplayable},
      {"type in capitals with parameters", 200, " Image/SVG+XML ; charset=utf-8", svg, nullptr},
      {"png", 200, "image/png", svg, kUnavailable},
      {"svg as text", 200, "text/plain", svg, kUnavailable},
      {"no type", 200, "", svg, kUnavailable},
      {"not found", 404, "image/svg+xml", svg, kUnavailable},
      {"created", 201, "image/svg+xml", svg, kUnavailable},
      {"redirect", 302, "image/svg+xml", svg, kUnavailable},
  };
  for (const auto& c : cases) {
    dev().control("DELETE", "faults");
    qrAnswer(id, c.status, c.contentType, c.body);
    auto result = run({.action = "paymentQR", .id = id});
    if (!c.want) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().Message;
      ASSERT_TRUE(result->has_value()) << c.name;
      EXPECT_EQ((*result)->text(), "data:image/svg+xml;base64," + crypto::base64Encode(c.body)) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Message, c.want) << c.name;
      EXPECT_EQ(result.error().Status, 400) << c.name;
    }
  }
}

// A service that sends the start of an image and then breaks the connection.
TEST_F(Payment, QRTransportAndReadFailuresHaveTheirOwnMessages) {
  // The handler promises 5000 bytes but sends about 40, then throws. The client sees a body that
  // ends early and reports kUndisplayable.
  auto server = http::Server::listen("127.0.0.1:0", [](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "image/svg+xml");
    w.headers().set("Content-Length", "5000");
    w.setStatus(200);
    w.write("<svg xmlns=\"http://www.w3.org/2000/svg\">");
    w.flush();
    throw std::runtime_error("gone");  // the server drops the connection mid-body
  });
  ASSERT_TRUE(server.has_value());
  (*server)->start();
  auto breaking = service::Account::NewAccount("http://127.0.0.1:" + std::to_string((*server)->port()), true);
  ASSERT_TRUE(breaking.has_value());
  auto broken = payment({}, **breaking, native_, {.action = "paymentQR", .id = kSomeOrder});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message, kUndisplayable);

  (*server)->close();
  // Once the server is closed nothing listens on the port. The connection failure gets its own
  // message, still with status 400.
  auto unreachable = payment({}, **breaking, native_, {.action = "paymentQR", .id = kSomeOrder});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Message, "付款码未载入，请重试。");
  EXPECT_EQ(unreachable.error().Status, 400);
}

TEST_F(Payment, ServiceAnswersPassThrough) {
  // No data from the service: the page gets the state snapshot instead.
  dev().fault("GET", "/vorlane-api/orders", 200, obj({{"success", true}, {"data", nullptr}}), 1);
  auto none = run({.action = "paymentRecent"});
  ASSERT_TRUE(none.has_value()) << none.error().Message;
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(json::encode(data({.action = "paymentRecent"})), "[]");

  // With maintenance on, the error is one that isMaintenance recognises rather than a plain
  // failure.
  dev().control("POST", "maintenance", obj({{"on", true}}));
  auto maintained = run({.action = "paymentConfig"});
  ASSERT_FALSE(maintained.has_value());
  EXPECT_TRUE(service::isMaintenance(maintained.error()));
}

}  // namespace
}  // namespace vorlane::payment
