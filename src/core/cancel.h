#pragma once
// Cancellation: the App's lifetime and a page request's own life are stop tokens; work on behalf of
// both stops when either does.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace vorlane::cancel {

// A stop source that is triggered when any of the given tokens is, and can be triggered itself.
class Linked {
 public:
  Linked(std::stop_token a, std::stop_token b = {});
  Linked(const Linked&) = delete;
  Linked& operator=(const Linked&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void stop() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const noexcept { target->request_stop(); }
  };
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> a_, b_;
};

}  // namespace vorlane::cancel
