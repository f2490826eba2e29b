// Recharge orders of the native account kind: the payment configuration, quotes, orders with their QR
// image, recent orders, and the balance that grows when an order is credited. The control API drives
// orders through their states, as the payment provider and the crediting job would.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "core/crypto.h"
#include "devservice/service.h"

namespace vorlane::devservice {

namespace {

constexpr int64_t kMaxAmount = 10000;
constexpr std::size_t kRecentOrders = 20;
constexpr int64_t kDefaultQuotaPerUnit = 500000;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dateTime(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Fen as a yuan figure with two decimals, e.g. 730 -> 7.30.
json::Value yuan(int64_t fen) {
  std::string cents = std::to_string(fen % 100);
  if (cents.size() < 2) cents.insert(0, "0");
  return json::Value::number(std::to_string(fen / 100) + "." + cents);
}

std::optional<int64_t> parseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return "";
}

bool validRequestKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 80) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

bool knownStatus(std::string_view status) {
  for (std::string_view s : {"creating", "pending", "paid", "credited", "closed", "failed"})
    if (s == status) return true;
  return false;
}

// An order waiting for payment past its time is closed; checked whenever an order is looked at.
void settle(Order& order) {
  if ((order.status == "creating" || order.status == "pending") && now() >= order.expiresAt)
    order.status = "closed";
}

// The provider's trade number: a date and digits of the order id, as stable as the order.
void makePending(Order& order) {
  order.status = "pending";
  if (!order.nativeTradeNo.empty()) return;
  std::string digits;
  for (char c : crypto::hash(order.id).substr(0, 12)) digits += static_cast<char>('0' + (c % 10));
  std::string date = dateTime(order.createdAt);
  std::erase_if(date, [](char c) { return c < '0' || c > '9'; });
  order.nativeTradeNo = "wx" + date + digits;
}

// Adds to a figure held as a JSON number; a figure of another kind (tests may set any) is left alone.
void grow(json::Value& figure, double add) {
  if (!figure.isNumber()) return;
  int64_t sum = 0;
  auto whole = figure.int64();
  if (whole && std::abs(add) < 9e18 && !__builtin_add_overflow(*whole, std::llround(add), &sum)) {
    figure = json::Value(static_cast<long long>(sum));
  } else if (auto value = figure.toDouble()) {
    figure = json::Value(*value + add);
  }
}

double figureOr(const json::Value& figure, double fallback) {
  auto value = figure.toDouble();
  return value && *value > 0 ? *value : fallback;
}

// Both kinds' balance figures grow by what the order bought: the quota by its units, the wallet by
// their value in yuan (at the account's exchange rate, else what was paid).
void credit(State& state, Order& order) {
  order.status = "credited";
  if (order.credited) return;
  order.credited = true;
  User* user = state.userByPhone(order.phone);
  if (!user) return;
  double units = static_cast<double>(order.amount);
  grow(user->quota, units * figureOr(user->quotaPerUnit, kDefaultQuotaPerUnit));
  double yuanValue = units * figureOr(user->exchangeRate, 0);
  if (!(yuanValue > 0)) yuanValue = static_cast<double>(order.amountFen) / 100;
  grow(user->balanceUc, yuanValue * 1e12);
}

json::Value orderJSON(const Order& order) {
  json::Value v = object({{"id", order.id},
                          {"status", order.status},
                          {"amount", order.amount},
                          {"amountFen", order.amountFen},
                          {"moneyCny", yuan(order.amountFen)},
                          {"paymentMethod", "native"}});
  if (!order.nativeTradeNo.empty()) v.set("nativeTradeNo", order.nativeTradeNo);
  v.set("createdAt", dateTime(order.createdAt));
  v.set("expiresAt", dateTime(order.expiresAt));
  return v;
}

Order* findOrder(State& state, const std::string& phone, const std::string& id) {
  for (auto& order : state.orders)
    if (order.id == id && order.phone == phone) return &order;
  return nullptr;
}

// The amount of a quote or an order: whole units within the configured range.
std::optional<int64_t> amountIn(const State& state, std::optional<int64_t> amount) {
  if (!amount || *amount < std::max<int64_t>(1, state.payment.minimum) || *amount > kMaxAmount)
    return std::nullopt;
  return amount;
}

// A QR-like picture of our own: a 29 x 29 grid with the three corner marks and the timing lines of a
// QR code, its other cells drawn from the hash of the order. It only has to be an image.
std::string qrImage(const Order& order) {
  constexpr int kSize = 29, kQuiet = 4, kView = kSize + 2 * kQuiet;
  std::string bits;
  for (int round = 0; bits.size() * 8 < kSize * kSize; ++round)
    bits += crypto::sha256Raw(order.id + "/" + order.nativeTradeNo + "/" + std::to_string(round));
  auto finder = [](int x, int y, int ox, int oy) -> std::optional<bool> {
    int dx = x - ox, dy = y - oy;
    if (dx < -1 || dy < -1 || dx > 7 || dy > 7) return std::nullopt;
    if (dx == -1 || dy == -1 || dx == 7 || dy == 7) return false;  // the light separator
    bool ring = dx == 0 || dy == 0 || dx == 6 || dy == 6;
    bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
    return ring || core;
  };
  std::string path;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::optional<bool> dark = finder(x, y, 0, 0);
      if (!dark) dark = finder(x, y, kSize - 7, 0);
      if (!dark) dark = finder(x, y, 0, kSize - 7);
      if (!dark && (x == 6 || y == 6)) dark = (x + y) % 2 == 0;
      if (!dark) {
        std::size_t bit = static_cast<std::size_t>(y * kSize + x);
        dark = (static_cast<unsigned char>(bits[bit / 8]) >> (bit % 8)) & 1;
      }
      if (*dark) path += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h1v1h-1z";
    }
  }
  std::string view = std::to_string(kView);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + view + " " + view + "\" width=\"" +
         std::to_string(kView * 8) + "\" height=\"" + std::to_string(kView * 8) +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + view + "\" height=\"" + view +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>\n";
}

json::Value settingsJSON(const PaymentSettings& p) {
  return object({{"enabled", p.enabled},
                 {"native", p.native},
                 {"minimum", p.minimum},
                 {"unitPriceFen", p.unitPriceFen},
                 {"initialStatus", p.initialStatus},
                 {"ttlSeconds", p.ttlSeconds}});
}

// The order a control call names: its id, or "latest" for the one created last.
Order* controlledOrder(State& state, const std::string& id) {
  if (id == "latest") return state.orders.empty() ? nullptr : &state.orders.back();
  for (auto& order : state.orders)
    if (order.id == id) return &order;
  return nullptr;
}

json::Value controlOrderJSON(const Order& order) {
  json::Value v = orderJSON(order);
  v.set("phone", order.phone);
  v.set("requestKey", order.requestKey);
  return v;
}

}  // namespace

void addPaymentRoutes(Router& router, State& state) {
  router.add("GET", "/vorlane-api/payment-config", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    if (!nativeUser(state, ex)) return;
    const PaymentSettings& p = state.payment;
    ex.ok(object({{"enabled", p.enabled},
                  {"methods", object({{"native", p.native}})},
                  {"minimum", std::max<int64_t>(1, p.minimum)},
                  {"maximum", kMaxAmount},
                  {"unitPriceCny", yuan(p.unitPriceFen)},
                  {"currency", "CNY"}}));
  });

  router.add("GET", "/vorlane-api/payment-quote", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    if (!nativeUser(state, ex)) return;
    auto amount = amountIn(state, parseInt(queryParam(ex.req.query(), "amount")));
    if (!amount) return ex.refuse(400, "INVALID_AMOUNT", "充值数量无效");
    int64_t fen = *amount * state.payment.unitPriceFen;
    ex.ok(object({{"amount", *amount},
                  {"amountFen", fen},
                  {"moneyCny", yuan(fen)},
                  {"unitPriceCny", yuan(state.payment.unitPriceFen)}}));
  });

  router.add("POST", "/vorlane-api/orders", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    const json::Value& body = ex.json();
    const PaymentSettings& p = state.payment;
    if (!p.enabled || !p.native || body["paymentMethod"].text() != "native")
      return ex.refuse(403, "PAYMENT_DISABLED", "暂不支持此支付方式");
    auto amount = amountIn(state, body["amount"].int64());
    if (!amount) return ex.refuse(400, "INVALID_AMOUNT", "充值数量无效");
    std::string key = body["requestKey"].text();
    if (!validRequestKey(key)) return ex.refuse(400, "INVALID_REQUEST_KEY", "订单标识无效");

    // The same purchase attempt sent again gets the order it made the first time.
    for (auto& order : state.orders) {
      if (order.phone != user->phone || order.requestKey != key) continue;
      if (order.amount != *amount) return ex.refuse(409, "REQUEST_KEY_REUSED", "订单标识已使用");
      settle(order);
      return ex.ok(orderJSON(order));
    }
    Order order;
    order.id = crypto::randomToken().substr(0, 32);
    order.phone = user->phone;
    order.requestKey = key;
    order.amount = *amount;
    order.amountFen = *amount * p.unitPriceFen;
    order.createdAt = now();
    order.expiresAt = order.createdAt + p.ttlSeconds;
    order.status = "creating";
    if (p.initialStatus == "pending") makePending(order);
    state.orders.push_back(std::move(order));
    ex.ok(orderJSON(state.orders.back()));
  });

  router.add("GET", "/vorlane-api/orders", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    json::Value list = json::Value::array();
    for (auto it = state.orders.rbegin(); it != state.orders.rend() && list.items().size() < kRecentOrders;
         ++it) {
      if (it->phone != user->phone) continue;
      settle(*it);
      list.push(orderJSON(*it));
    }
    ex.ok(list);
  });

  router.add("GET", "/vorlane-api/orders/{}", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    Order* order = findOrder(state, user->phone, ex.params[0]);
    if (!order) return ex.refuse(404, "NOT_FOUND", "订单不存在");
    settle(*order);
    ex.ok(orderJSON(*order));
  });

  router.add("GET", "/vorlane-api/orders/{}/qr", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    Order* order = findOrder(state, user->phone, ex.params[0]);
    if (!order) return ex.refuse(404, "NOT_FOUND", "订单不存在");
    settle(*order);
    if (order->status == "creating") return ex.refuse(409, "QR_NOT_READY", "付款码尚未生成");
    if (order->status != "pending") return ex.refuse(410, "ORDER_ENDED", "订单已结束");
    ex.w.headers().set("Cache-Control", "no-store");
    ex.raw(200, qrImage(*order), "image/svg+xml");
  });
}

void addPaymentControls(Router& router, State& state) {
  // {"enabled"?, "native"?, "minimum"?, "unitPriceFen"?, "initialStatus"? ("pending" | "creating"),
  // "ttlSeconds"?}: the payment configuration; answers it.
  router.add("POST", "/_control/payments", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::lock_guard lock(state.mu);
    PaymentSettings next = state.payment;
    if (const json::Value* v = body.find("enabled")) next.enabled = v->boolean();
    if (const json::Value* v = body.find("native")) next.native = v->boolean();
    if (const json::Value* v = body.find("minimum")) next.minimum = v->int64().value_or(-1);
    if (const json::Value* v = body.find("unitPriceFen")) next.unitPriceFen = v->int64().value_or(-1);
    if (const json::Value* v = body.find("initialStatus")) next.initialStatus = v->text();
    if (const json::Value* v = body.find("ttlSeconds")) next.ttlSeconds = v->int64().value_or(-1);
    if (next.minimum < 0 || next.minimum > kMaxAmount || next.unitPriceFen < 1 ||
        next.unitPriceFen > 1000000 || next.ttlSeconds < 0 ||
        (next.initialStatus != "pending" && next.initialStatus != "creating"))
      return ex.refuse(400, "INVALID", "payments");
    state.payment = next;
    ex.ok(settingsJSON(state.payment));
  });

  // Every order, oldest first, with its owner's phone and request key.
  router.add("GET", "/_control/orders", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    json::Value list = json::Value::array();
    for (auto& order : state.orders) {
      settle(order);
      list.push(controlOrderJSON(order));
    }
    ex.ok(list);
  });

  // {"expiresIn"? (seconds from now, may be negative), "status"?}: changes an order (its id, or
  // "latest"). "pending" gives it its trade number; "credited" grows the owner's balance once.
  router.add("POST", "/_control/orders/{}", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::lock_guard lock(state.mu);
    Order* order = controlledOrder(state, ex.params[0]);
    if (!order) return ex.refuse(404, "NOT_FOUND", "order");
    std::string status = body["status"].text();
    if (!status.empty() && !knownStatus(status)) return ex.refuse(400, "INVALID", "status");
    if (const json::Value* v = body.find("expiresIn")) {
      auto seconds = v->int64();
      if (!seconds) return ex.refuse(400, "INVALID", "expiresIn");
      order->expiresAt = now() + *seconds;
    }
    if (status == "pending") {
      makePending(*order);
    } else if (status == "credited") {
      credit(state, *order);
    } else if (!status.empty()) {
      order->status = status;
    }
    settle(*order);
    ex.ok(controlOrderJSON(*order));
  });

  // One step along "creating" -> "pending" -> "paid" -> "credited", as the provider and the crediting
  // job would take it.
  router.add("POST", "/_control/orders/{}/advance", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    Order* order = controlledOrder(state, ex.params[0]);
    if (!order) return ex.refuse(404, "NOT_FOUND", "order");
    settle(*order);
    if (order->status == "creating") {
      makePending(*order);
    } else if (order->status == "pending") {
      order->status = "paid";
    } else if (order->status == "paid") {
      credit(state, *order);
    } else {
      return ex.refuse(409, "ORDER_ENDED", "order");
    }
    ex.ok(controlOrderJSON(*order));
  });
}

}  // namespace vorlane::devservice
