// The signed-in session's life: sign-in, resume at start, refresh, the periodic poll with its health
// check, the gate for session-dependent work, and sign-out. A sign-in generation (epoch) makes a
// sign-out win over any sign-in or refresh still in flight.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "service/signin.h"
#include "service/summary.h"
#include "tools/catalog.h"

namespace vorlane::app {

namespace {

// Oldest confirmed summary authorize accepts without refreshing first.
constexpr auto kConfirmedFor = std::chrono::seconds(30);
// Bound on the whole health check, including the fallback request.
constexpr auto kHealthLimit = std::chrono::seconds(5);

std::string messageOf(const Error& e) {
  return e.userFacing() ? e.Message : "暂时没有完成，请重试。";
}

}  // namespace

// op is held for the whole sign-in. epoch is recorded before the service calls, so a Logout
// meanwhile, which bumps it, makes the result be dropped instead of installed. The summary is
// fetched before anything is installed, so its failure leaves the previous state as it was. Save
// runs after mu is released because it takes persist first.
Status App::login(const std::string& phone, const std::string& secret, bool code) {
  std::lock_guard opLock(op);
  uint64_t started;
  {
    std::lock_guard lock(mu);
    started = epoch;
  }
  auto signedIn = service::login(ctx(), *Account, phone, secret, device.ID, code);
  if (!signedIn) {
    if (service::isMaintenance(signedIn.error())) {
      std::lock_guard lock(mu);
      maintenance = true;
      lastError = std::string(service::kMaintenanceMessage);
    }
    return unexpected(signedIn.error());
  }
  service::Session fresh = std::move(*signedIn);
  VORLANE_TRY(json::Value sum, service::Summary(ctx(), *Account, fresh));
  {
    std::lock_guard lock(mu);
    if (epoch != started) return unexpected(fail("此次登录已取消。"));
    session = fresh;
    summary = std::move(sum);
    connection = "connected";
    lastError.clear();
    checked = Now();
  }
  Save(fresh);
  return {};
}

// A stored session for another service origin is ignored; one with no default group has
// SharedDefault cleared. Refresh then confirms it with the service.
void App::Resume() {
  auto stored = Store->Get(device.ID);
  if (!stored) return;
  auto decoded = service::Session::decode(*stored);
  if (!decoded || decoded->Origin != Account->Origin) return;
  {
    std::lock_guard lock(mu);
    if (decoded->DefaultGroup.empty()) decoded->SharedDefault = false;
    session = std::move(*decoded);
  }
  (void)Refresh();
}

// refresh serializes refreshes. The summary is fetched for a copy without mu and applied only if
// epoch is unchanged. A 401 or 403 signs out and bumps epoch; other failures mark the connection
// offline but keep the session.
Status App::Refresh() {
  std::lock_guard refreshLock(refresh);
  service::Session copy;
  uint64_t started;
  {
    std::lock_guard lock(mu);
    if (!session) return {};
    copy = *session;
    started = epoch;
  }
  auto sum = service::Summary(ctx(), *Account, copy);
  std::lock_guard lock(mu);
  if (epoch != started) return unexpected(fail("登录状态已变化。"));
  if (!sum) {
    const Error& e = sum.error();
    if (e.Status == 401 || e.Status == 403) {
      session.reset();
      summary.reset();
      ++epoch;
      connection = "signed-out";
      lastError = "登录已过期，请重新登录。";
      uint64_t now = epoch;
      // The vault delete cannot run under mu, so it runs in the background; forgetSignedOut checks
      // epoch again, so a sign-in that lands first keeps its stored session.
      background([this, now] { forgetSignedOut(now); });
      return unexpected(e);
    }
    connection = "offline";
    lastError = messageOf(e);
    if (service::isMaintenance(e)) maintenance = true;
    return unexpected(e);
  }
  session = copy;
  summary = std::move(*sum);
  checked = Now();
  connection = "connected";
  lastError.clear();
  // Save takes persist and then mu, so it cannot be called while mu is held here; a background
  // task runs it after.
  background([this, copy] { Save(copy); });
  return {};
}

Status App::CheckService() {
  std::lock_guard healthLock(health);
  // limited is cancelled by Close through the lifetime or by the timer after the limit, whichever
  // comes first.
  std::stop_source limited;
  std::stop_callback onClose(ctx(), [&] { limited.request_stop(); });
  std::jthread timer([&limited](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait ends only on the timer's stop token or after the
    // limit.
    if (!cv.wait_for(lock, stop, kHealthLimit, [] { return false; })) limited.request_stop();
  });
  auto answer = Account->request(limited.get_token(), "/v1/health", "GET", "", "");
  // A 404 on the first path falls back to the second.
  if (!answer && answer.error().Status == 404)
    answer = Account->request(limited.get_token(), "/api/status", "GET", "", "");
  timer.request_stop();

  // Maintenance is on for a successful answer whose data is a maintenance payload, or for a
  // maintenance error; any other failure is returned and leaves the state untouched.
  bool on = answer ? (answer->data && service::maintenancePayload(*answer->data))
                   : service::isMaintenance(answer.error());
  if (!answer && !on) return unexpected(answer.error());
  std::lock_guard lock(mu);
  bool was = maintenance;
  maintenance = on;
  if (on) {
    lastError = std::string(service::kMaintenanceMessage);
    if (session) connection = "offline";
  } else if (was && lastError == service::kMaintenanceMessage) {
    lastError.clear();
  }
  return {};
}

void App::Poll() {
  (void)CheckService();
  bool on;
  {
    std::lock_guard lock(mu);
    on = maintenance;
  }
  // No summary is requested while the service is in maintenance.
  if (!on) (void)Refresh();
}

// Maintenance refuses before the session is looked at. Example: checked 31 seconds ago, so stale,
// so Refresh; its failure is returned, and a session Refresh removed gives 401.
Result<service::Session> App::authorize() {
  bool stale;
  {
    std::lock_guard lock(mu);
    if (maintenance)
      return unexpected(failWith(std::string(service::kMaintenanceMessage), service::kMaintenanceStatus));
    if (!session) return unexpected(failWith("请先登录沃岚。", 401));
    stale = Now() - checked > kConfirmedFor;
  }
  if (stale) VORLANE_CHECK(Refresh());
  std::lock_guard lock(mu);
  if (!session) return unexpected(failWith("请重新登录沃岚。", 401));
  return *session;
}

// Local state is cleared and epoch bumped before anything slow, so in-flight sign-ins and
// refreshes are discarded. The vault entry and routes go next, then under op each catalogue tool's
// configuration is restored and every tool is marked disconnected. The service logout runs last,
// with the old token, its result ignored.
Status App::Logout() {
  std::optional<service::Session> previous;
  {
    std::lock_guard lock(mu);
    previous = std::move(session);
    session.reset();
    ++epoch;
    summary.reset();
    connection = "signed-out";
    lastError.clear();
  }
  forget();
  if (Routes) Routes->clear();

  std::lock_guard opLock(op);
  for (const auto& entry : tools::toolCatalog()) (void)Files.Restore(entry.id);
  {
    std::lock_guard lock(mu);
    for (auto& tool : tools) {
      tool.Connected = false;
      tool.Busy = false;
      tool.Note.reset();
    }
  }
  if (previous) {
    json::Value empty = json::Value::object();
    (void)Account->request(ctx(), "/v1/auth/logout", "POST", previous->Token, "", &empty);
  }
  return {};
}

void App::forget() {
  std::lock_guard persistLock(persist);
  (void)Store->Delete(device.ID);
}

// Deletes only while still signed out in the same generation; persist keeps Save from
// interleaving.
void App::forgetSignedOut(uint64_t at) {
  std::lock_guard persistLock(persist);
  {
    std::lock_guard lock(mu);
    if (session || epoch != at) return;
  }
  (void)Store->Delete(device.ID);
}

}  // namespace vorlane::app
