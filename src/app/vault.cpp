/*
 * Implements the vault twice: as a mutex-guarded map, and as blocking wrappers over libsecret's
 * asynchronous password calls. Each SecretVault operation builds a Call, which pushes a private
 * main context as the thread default and attaches a timer to it. The operation then starts the
 * libsecret call with the Call's callback and cancellable, and pumps the context until the
 * callback marks it done. The Call's destructor removes the timer and pops the context again, so
 * one Call covers exactly one operation. Items are matched by the schema's "service" and "account"
 * attributes.
 */
#include "app/vault.h"

#include <libsecret/secret.h>

namespace vorlane::app {

namespace {

// Built once as a function-local static; the two string attributes are set and the remaining
// entries stay zeroed, which ends libsecret's attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema schema{};
    schema.name = "top.vorlane.desktop";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &s;
}

// Runs one asynchronous libsecret call on a private main context of the calling thread and waits for
// it, cancelling it when the time limit passes. libsecret delivers the result to the context that was
// the thread's default when the call started.
class Call {
 public:
  // The context is pushed before any libsecret call starts, so the result is delivered here; the
  // timer sits on the same context, so it can fire while wait() pumps it. `this` is the user data
  // of both the timer and the callback, which is why copying is deleted.
  explicit Call(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    timer_ = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer_, &Call::expire, this, nullptr);
    g_source_attach(timer_, context_);
  }
  // The timer is destroyed first so expire() cannot run on a freed Call; the context is popped in
  // the reverse order of the push.
  ~Call() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_clear_error(&error_);
    if (value_) secret_value_unref(value_);
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The callback and its user data for a call whose result `finish` reads.
  enum class Kind { Store, Lookup, Clear };
  // Records which finish function finished() must call; the caller passes this same Call as the
  // user data.
  GAsyncReadyCallback callback(Kind kind) {
    kind_ = kind;
    return &Call::finished;
  }

  // Pumps the context until the call has finished (a cancelled call finishes too).
  void wait() {
    while (!done_) g_main_context_iteration(context_, TRUE);
  }

  // The failure as a plain error: keychain failures are never shown to the user.
  Error failure(std::string_view op) const {
    // Expiry is checked first: a timed-out call also carries the cancellation error, and "timed
    // out" replaces it.
    std::string reason = expired_ ? "timed out" : (error_ ? error_->message : "failed");
    return plainError("keychain " + std::string(op) + ": " + reason);
  }
  bool failed() const { return error_ != nullptr; }
  SecretValue* value() const { return value_; }

 private:
  // Cancelling makes the pending call complete with an error, which ends wait(); returning
  // G_SOURCE_REMOVE makes the timer fire only once.
  static gboolean expire(gpointer self) {
    auto* call = static_cast<Call*>(self);
    call->expired_ = true;
    g_cancellable_cancel(call->cancellable_);
    return G_SOURCE_REMOVE;
  }
  // Runs inside g_main_context_iteration on the waiting thread; done_ is set only after the error
  // and value are stored.
  static void finished(GObject*, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<Call*>(self);
    switch (call->kind_) {
      case Kind::Store:
        secret_password_store_finish(result, &call->error_);
        break;
      case Kind::Lookup:
        // A lookup that matches nothing returns no value and no error, which Get reports as "no
        // item".
        call->value_ = secret_password_lookup_binary_finish(result, &call->error_);
        break;
      case Kind::Clear:
        secret_password_clear_finish(result, &call->error_);
        break;
    }
    call->done_ = true;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  Kind kind_ = Kind::Store;
  bool done_ = false;
  bool expired_ = false;
  GError* error_ = nullptr;
  SecretValue* value_ = nullptr;
};

}  // namespace

// While failing_ is set, all three operations fail before the map is touched.
Result<std::string> MemoryVault::Get(const std::string& account) {
  std::lock_guard lock(mu_);
  if (failing_) return unexpected(plainError("vault unavailable"));
  auto it = items_.find(account);
  if (it == items_.end()) return unexpected(plainError("vault: no item"));
  return it->second;
}

Status MemoryVault::Set(const std::string& account, std::string_view text) {
  std::lock_guard lock(mu_);
  if (failing_) return unexpected(plainError("vault unavailable"));
  items_[account] = std::string(text);
  return {};
}

Status MemoryVault::Delete(const std::string& account) {
  std::lock_guard lock(mu_);
  if (failing_) return unexpected(plainError("vault unavailable"));
  // Erasing an absent key does nothing, so deleting a missing item succeeds, as the interface
  // requires.
  items_.erase(account);
  return {};
}

void MemoryVault::setFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

// Returns a copy taken under the lock, so checks never see the map mid-update.
std::map<std::string, std::string> MemoryVault::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

SecretVault::SecretVault(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

Result<std::string> SecretVault::Get(const std::string& account) {
  Call call(timeout_);
  // The attribute name/value pairs are variadic and end with nullptr.
  secret_password_lookup(schema(), call.cancellable(), call.callback(Call::Kind::Lookup), &call, "service",
                         service_.c_str(), "account", account.c_str(), nullptr);
  call.wait();
  if (call.failed()) return unexpected(call.failure("read"));
  if (!call.value()) return unexpected(plainError("keychain read: no item"));
  gsize length = 0;
  // The string is built from the pointer and the reported length, so the stored bytes are taken
  // whole rather than up to a terminator.
  const gchar* bytes = secret_value_get(call.value(), &length);
  return std::string(bytes, length);
}

Status SecretVault::Set(const std::string& account, std::string_view text) {
  Call call(timeout_);
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  // The item goes into the default collection under the display label given here.
  secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, "沃岚登录信息", value, call.cancellable(),
                               call.callback(Call::Kind::Store), &call, "service", service_.c_str(),
                               "account", account.c_str(), nullptr);
  secret_value_unref(value);
  call.wait();
  if (call.failed()) return unexpected(call.failure("write"));
  return {};
}

Status SecretVault::Delete(const std::string& account) {
  Call call(timeout_);
  secret_password_clear(schema(), call.cancellable(), call.callback(Call::Kind::Clear), &call, "service",
                        service_.c_str(), "account", account.c_str(), nullptr);
  call.wait();
  // Clearing reports false without an error when there was nothing to remove; that is a success.
  if (call.failed()) return unexpected(call.failure("delete"));
  return {};
}

// Uses the default service name and the 15-second limit.
std::shared_ptr<Vault> systemVault() {
  return std::make_shared<SecretVault>();
}

}  // namespace vorlane::app
