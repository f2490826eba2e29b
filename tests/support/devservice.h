#pragma once
// The development service as a child process on a free loopback port, and its control API.
//
// The program is found through, in this order: the environment variable VORLANE_DEVSERVICE (a path),
// VORLANE_BIN_DIR/vorlane-devservice, and vorlane-devservice next to the running test program (the
// build directory's top level, where CMake puts both).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/json.h"

namespace vorlane::test {

// The service's demo accounts (older kind, native kind; one password for both), and a device id to
// sign in with.
inline constexpr const char* kLegacyPhone = "13800000001";
inline constexpr const char* kNativePhone = "13800000002";
inline constexpr const char* kDemoPassword = "vorlane-demo";
inline constexpr const char* kDemoDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string devServicePath();

class DevService {
 public:
  // Starts the service; check error() before use.
  DevService();
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Empty when running; why it could not start otherwise.
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }

  // One control call ("/_control/" + path); answers the data of the envelope. A failed call is
  // reported as a test failure and answers null.
  json::Value control(std::string_view method, std::string_view path,
                      const json::Value& body = json::Value());

  void reset() { control("POST", "reset"); }
  // The requests the service received since the last reset or clearRequests.
  json::Value requests() { return control("GET", "requests"); }
  void clearRequests() { control("DELETE", "requests"); }
  // Requests to one path, in order.
  json::Value requestsTo(std::string_view path);
  // Makes requests to the path answer `status` with `body` (null: the service's own error body),
  // `times` times (0: always).
  void fault(std::string_view method, std::string_view path, int status,
             const json::Value& body = json::Value(), int times = 0);

 private:
  std::string error_, origin_;
  pid_t pid_ = 0;
};

// A test suite that shares one development service, reset before each test.
class DevServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new DevService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(service_->error().empty()) << service_->error();
    service_->reset();
  }

  static inline DevService* service_ = nullptr;
};

}  // namespace vorlane::test
