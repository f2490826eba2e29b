/*
 * Checks the page's payment actions and passes them on to the service. payment() first requires a
 * native-mode session. It then picks the action and validates the amount, request key or order id
 * before any network call. Most actions are plain GETs whose data goes back as is. quote adds a
 * credit figure computed from the exchange rate. create posts an order only after the payment
 * config allows native payment. qr reads the order's raw image and returns it as a base64 data
 * URL. When the service's data is null, no value is returned, so the caller shows the state
 * instead.
 */
#include "payment/payment.h"

#include <string>

#include "core/crypto.h"
#include "core/http/client.h"
#include "service/native_api.h"

namespace vorlane::payment {

namespace {

// Both bounds are inclusive; the message at the amount check names the same range.
constexpr int64_t kMinAmount = 1;
constexpr int64_t kMaxAmount = 10000;

bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 16 to 80 of A-Z, a-z, 0-9 and "-".
bool validRequestKey(std::string_view key) {
  // For example, a 15-character key fails on length alone, and a 20-character key with an
  // underscore fails on its characters.
  if (key.size() < 16 || key.size() > 80) return false;
  for (char c : key)
    if (!asciiAlnum(c) && c != '-') return false;
  return true;
}

// 32 lowercase hexadecimal digits.
bool validOrderId(std::string_view id) {
  // Uppercase hex is rejected, so "ABC…" of length 32 is not an order id.
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool validAmount(int64_t amount) {
  return amount >= kMinAmount && amount <= kMaxAmount;
}

// Only A-Z is changed; every other byte, including non-ASCII, is kept.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only spaces and tabs are trimmed.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lowercase, without its parameters.
std::string mediaType(std::string_view contentType) {
  // When there is no ';', find gives npos and substr keeps the whole value. For example, "
  // Image/SVG+XML; charset=utf-8" gives "image/svg+xml".
  return lowerAscii(trimSpace(contentType.substr(0, contentType.find(';'))));
}

// Only a JSON boolean true counts; the string "true", the number 1 or a missing member all give
// false.
bool isTrue(const json::Value& value) {
  return value.isBool() && value.boolean();
}

// Service data for the page; a null answer means there is nothing to show but the state.
std::optional<json::Value> dataOrNone(json::Value data) {
  if (data.isNull()) return std::nullopt;
  return data;
}

// A missing moneyCny becomes an empty value rather than a failure. For example, amount 100 at rate
// 7.2 adds creditCny 720. A rate of 0 or below leaves creditCny out. The keys are then sorted.
Result<std::optional<json::Value>> quote(std::stop_token ctx, const service::Account& account,
                                         const service::Session& session, int64_t amount,
                                         double exchangeRate) {
  VORLANE_TRY(json::Value data, service::apiData(ctx, account, session,
                                                 "/payment-quote?amount=" + std::to_string(amount), "GET"));
  const json::Value* money = data.find("moneyCny");
  json::Object members{{"moneyCny", money ? *money : json::Value()}};
  if (exchangeRate > 0) members.push_back({"creditCny", static_cast<double>(amount) * exchangeRate});
  return json::sortedObject(std::move(members));
}

Result<std::optional<json::Value>> create(std::stop_token ctx, const service::Account& account,
                                          const service::Session& session, int64_t amount,
                                          std::string_view requestKey) {
  // The config is read first, so no order is posted when the account has payment or the native
  // method turned off.
  VORLANE_TRY(json::Value config, service::apiData(ctx, account, session, "/payment-config", "GET"));
  if (!isTrue(config["enabled"]) || !isTrue(config["methods"]["native"]))
    return unexpected(fail("当前账户暂不能使用微信扫码充值。"));
  json::Value body = json::Value::object();
  body.set("amount", amount);
  body.set("paymentMethod", "native");
  body.set("requestKey", requestKey);
  VORLANE_TRY(json::Value order, service::apiData(ctx, account, session, "/orders", "POST", &body));
  return dataOrNone(std::move(order));
}

// The order's QR image, fetched as an image rather than through the service's JSON envelope.
Result<std::optional<json::Value>> qr(std::stop_token ctx, const service::Account& account,
                                      const service::Session& session, std::string_view id) {
  // The request goes straight to the QR path with the native token, not through apiData, because
  // the answer is an image and not the JSON envelope.
  http::ClientRequest req;
  req.url = account.Origin + "/vorlane-api/orders/" + std::string(id) + "/qr";
  req.headers.set("Authorization", "Bearer " + session.NativeToken);
  req.timeout = account.timeout;
  req.cancel = ctx;

  // Streamed so that a failure after the answer's header (a broken body) can be told apart from no
  // answer at all, and so that reading stops at the size limit.
  bool answered = false, usable = false, tooBig = false;
  std::string image;
  req.onHeaders = [&](int status, const http::Headers& headers) {
    answered = true;
    // The body is kept only for a 200 whose media type is SVG; any other answer is refused in
    // onData.
    usable = status == 200 && mediaType(headers.value("Content-Type")) == "image/svg+xml";
  };
  req.onData = [&](std::string_view chunk) {
    if (!usable) return false;
    // The size is checked before appending. For example, with 10 bytes of room left, a 20-byte
    // chunk sets tooBig and keeps nothing of it.
    if (image.size() + chunk.size() > kMaxQRBytes) {
      tooBig = true;
      return false;
    }
    image.append(chunk);
    return true;
  };
  auto res = http::perform(req);
  // The checks run in this order so that the message says what happened: no header at all, an
  // unusable answer, or a broken, oversized or empty body.
  if (!answered) return unexpected(fail("付款码未载入，请重试。"));
  if (!usable) return unexpected(fail("付款码暂不可用，请刷新订单。"));
  if (!res || tooBig || image.empty()) return unexpected(fail("付款码无法显示。"));
  // Base64 makes the SVG embeddable as a data URL, which the page can show without fetching from
  // the service itself.
  return json::Value("data:image/svg+xml;base64," + crypto::base64Encode(image));
}

}  // namespace

bool isPaymentAction(std::string_view action) {
  for (std::string_view name :
       {"paymentConfig", "paymentQuote", "paymentCreate", "paymentOrder", "paymentQR", "paymentRecent"})
    if (action == name) return true;
  return false;
}

Result<std::optional<json::Value>> payment(std::stop_token ctx, const service::Account& account,
                                           const service::Session& session, const Request& request) {
  // The mode is checked before the action, so even an unknown action fails here on a non-native
  // session.
  if (session.Mode != service::kModeNative) return unexpected(fail("当前服务不支持微信扫码充值。"));
  const std::string_view action = request.action;

  if (action == "paymentConfig") {
    VORLANE_TRY(json::Value data, service::apiData(ctx, account, session, "/payment-config", "GET"));
    return dataOrNone(std::move(data));
  }
  if (action == "paymentRecent") {
    VORLANE_TRY(json::Value data, service::apiData(ctx, account, session, "/orders", "GET"));
    return dataOrNone(std::move(data));
  }
  if (action == "paymentQuote" || action == "paymentCreate") {
    // The amount is checked for both quote and create; only create also needs a valid request key.
    if (!validAmount(request.amount)) return unexpected(fail("充值数量须在 1 到 10000 之间。"));
    if (action == "paymentQuote") return quote(ctx, account, session, request.amount, request.exchangeRate);
    if (!validRequestKey(request.requestKey)) return unexpected(fail("订单标识无效。"));
    return create(ctx, account, session, request.amount, request.requestKey);
  }
  if (action == "paymentOrder" || action == "paymentQR") {
    // The id is validated before it is placed in a URL path for either the order or its QR.
    if (!validOrderId(request.id)) return unexpected(fail("订单号无效。"));
    if (action == "paymentQR") return qr(ctx, account, session, request.id);
    VORLANE_TRY(json::Value data,
                service::apiData(ctx, account, session, "/orders/" + std::string(request.id), "GET"));
    return dataOrNone(std::move(data));
  }
  return unexpected(fail("操作不存在。"));
}

}  // namespace vorlane::payment
