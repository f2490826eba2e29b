#pragma once
// Waiting helpers for tests that run servers and clients on several threads.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vorlane::test {

// A one-shot event with a timed wait.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits until the token is stopped or the time is up; true when stopped.
inline bool waitForStop(std::stop_token token, std::chrono::milliseconds timeout) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, timeout, [] { return false; });
  return token.stop_requested();
}

inline long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace vorlane::test
