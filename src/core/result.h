#pragma once
// Failures travel as values. An Error with a non-zero Status is user-facing: its Message is a fixed
// Chinese text that the page shows as is. A plain error (Status 0) is an internal failure; the page
// shows the generic retry text for it instead of its message.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vorlane {

struct Error {
  std::string Message;
  int Status = 400;

  // True for errors meant for the user; false for plain internal failures.
  bool userFacing() const { return Status != 0; }
};

// A user-facing refusal with status 400.
inline Error fail(std::string message) {
  return Error{std::move(message), 400};
}
// A user-facing error with an explicit status.
inline Error failWith(std::string message, int status) {
  return Error{std::move(message), status};
}
// An internal failure whose text is never shown to the user as is.
inline Error plainError(std::string message) {
  return Error{std::move(message), 0};
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> unexpected(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

}  // namespace vorlane

// Early return on failure: VORLANE_TRY(auto x, compute()); binds the value or returns the error.
#define VORLANE_CONCAT_(a, b) a##b
#define VORLANE_CONCAT(a, b) VORLANE_CONCAT_(a, b)
#define VORLANE_TRY_IMPL(tmp, decl, expr)                         \
  auto tmp = (expr);                                              \
  if (!tmp) return ::vorlane::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define VORLANE_TRY(decl, expr) VORLANE_TRY_IMPL(VORLANE_CONCAT(vorlane_try_, __LINE__), decl, expr)
// Early return for results without a value.
#define VORLANE_CHECK(expr)                                                               \
  do {                                                                                    \
    auto vorlane_check_ = (expr);                                                         \
    if (!vorlane_check_) return ::vorlane::unexpected(std::move(vorlane_check_).error()); \
  } while (0)
