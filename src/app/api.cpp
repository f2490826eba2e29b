// The action endpoint: checks that the call comes from the page, decodes the action, dispatches it
// and answers the envelope.
#include "app/action.h"
#include "app/app.h"
#include "core/cancel.h"
#include "core/crypto.h"
#include "payment/payment.h"
#include "service/signin.h"
#include "tools/launch_target.h"

namespace vorlane::app {

namespace {

// Limit passed to readBody; a failed read takes the same path as a failed decode.
constexpr std::size_t kActionBodyLimit = 65536;
// Sent in place of any error that is not user-facing, so internal messages do not reach the page.
constexpr std::string_view kGenericFailure = "暂时没有完成，请重试。";

}  // namespace

// The JSON and no-store headers are set before any check, so even refusals carry them. The header
// token is compared in constant time with the per-run CSRF token made in App::New. A wrong method
// or token gets 403 with a failure envelope, an unreadable or undecodable body gets 400, and every
// dispatched action is answered 200 with either envelope.
void App::API(http::Request& request, http::ResponseWriter& response) {
  response.headers().set("Content-Type", "application/json");
  response.headers().set("Cache-Control", "no-store");

  std::string token = request.headers().value("X-Vorlane-Desktop");
  if (request.method() != "POST" || !crypto::constantTimeEqual(token, CSRF)) {
    response.setStatus(403);
    response.write(failureEnvelope("请求来源无效。"));
    return;
  }
  auto body = request.readBody(kActionBodyLimit);
  auto decoded = body ? decodeActionRequest(body->bytes) : Result<ActionRequest>(unexpected(body.error()));
  if (!decoded) {
    response.setStatus(400);
    return;
  }

  ActionResult result = dispatch(decoded->Action, decoded->payload, request.disconnected());
  response.setStatus(200);
  if (!result) {
    const Error& e = result.error();
    // A maintenance error also sets the shared maintenance flag under mu, so the next State
    // snapshot shows it and authorize refuses further work.
    if (service::isMaintenance(e)) {
      std::lock_guard lock(mu);
      maintenance = true;
      lastError = std::string(service::kMaintenanceMessage);
    }
    response.write(failureEnvelope(e.userFacing() ? std::string_view(e.Message) : kGenericFailure));
    return;
  }
  // An action with no data of its own answers with the whole State snapshot, so the page can
  // redraw from every answer.
  response.write(successEnvelope(*result ? **result : State()));
}

// Matches the name by exact comparison in a fixed chain; an unmatched name, including the empty
// one, fails with a user-facing message. requestCtx stops with the page's request, so calls made
// with it end when the page disconnects, while login, logout and refresh run on the App's lifetime
// instead.
App::ActionResult App::dispatch(const std::string& action, const Payload& payload,
                                std::stop_token requestCtx) {
  using None = std::optional<json::Value>;
  if (action == "state") return None();
  if (action == "login" || action == "loginCode") {
    bool code = action == "loginCode";
    VORLANE_CHECK(login(payload.Phone, code ? payload.Code : payload.Password, code));
    return None();
  }
  if (action == "requestCode") {
    VORLANE_CHECK(service::RequestCode(requestCtx, *Account, payload.Phone));
    return None();
  }
  if (action == "logout") {
    VORLANE_CHECK(Logout());
    return None();
  }
  if (action == "refresh") {
    VORLANE_CHECK(Refresh());
    return None();
  }
  if (action == "scan") {
    Scan();
    return None();
  }
  if (action == "localUsage") {
    std::optional<service::Session> current;
    {
      std::lock_guard lock(mu);
      current = session;
    }
    VORLANE_TRY(json::Value report, Usage->localUsage(current, payload.Action, payload.Amount));
    return std::optional<json::Value>(std::move(report));
  }
  if (action == "open") {
    VORLANE_CHECK(Open(payload.ID));
    return None();
  }
  if (action == "disconnect") {
    VORLANE_CHECK(Disconnect(payload.ID));
    return None();
  }
  if (action == "external") {
    VORLANE_CHECK(External(payload.Action, payload.ID));
    return None();
  }
  if (action == "profileOptions") {
    VORLANE_TRY(json::Value options, Routes->profileOptions(requestCtx, payload.ID));
    return std::optional<json::Value>(std::move(options));
  }
  if (action == "setProfile") {
    // op is taken first, as the lock order requires, so a profile change cannot interleave with a
    // sign-in or sign-out.
    std::lock_guard opLock(op);
    VORLANE_CHECK(Routes->setProfile(requestCtx, payload.ID, payload.Group, payload.Model));
    return None();
  }
  if (payment::isPaymentAction(action)) {
    // Payments go through authorize, which refuses during maintenance or when signed out and
    // refreshes a session confirmed more than 30 seconds ago.
    VORLANE_TRY(service::Session current, authorize());
    double rate = 0;
    {
      std::lock_guard lock(mu);
      // Without a summary the rate stays 0; it is copied out under mu so the payment call itself
      // runs without mu.
      if (summary) rate = service::number((*summary)["exchangeRate"]);
    }
    payment::Request req;
    req.action = action;
    req.id = payload.ID;
    req.amount = payload.Amount;
    req.requestKey = payload.RequestKey;
    req.exchangeRate = rate;
    return payment::payment(requestCtx, *Account, current, req);
  }
  if (action == "setLaunchMode") {
    // mu is held because setLaunchMode changes the shared tools list.
    std::lock_guard lock(mu);
    VORLANE_CHECK(tools::setLaunchMode(tools, Data, payload.ID, payload.Action));
    return None();
  }
  if (action == "window") {
    if (Window) Window(payload.Action);
    return None();
  }
  if (action == "checkUpdate" || action == "restartUpdate") {
    bool check = action == "checkUpdate";
    std::string refusal = check ? "请使用正式桌面客户端检查更新。" : "请使用正式桌面客户端更新。";
    // Without an Updates controller both update actions fail with their user-facing refusal.
    if (!Updates) return unexpected(fail(refusal));
    Status s = check ? Updates->Check() : Updates->Restart();
    if (!s) return unexpected(fail(s.error().Message));
    return None();
  }
  return unexpected(fail("操作不存在。"));
}

}  // namespace vorlane::app
