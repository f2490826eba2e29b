// The development service itself: what other tests rely on.
#include <gtest/gtest.h>

#include "core/http/client.h"
#include "support/devservice.h"
#include "support/process.h"

namespace vorlane::test {
namespace {

TEST(DevService, RefusesAddressesBeyondLoopback) {
  std::string program = devServicePath();
  // Stops the test with the program's path when it cannot be found, instead of failing once per
  // address.
  ASSERT_FALSE(findProgram(program).empty()) << "missing " << program;
  for (const char* address :
       {"0.0.0.0:0", "192.168.1.10:0", "[::]:0", "localhost:0", "example.com:80", "127.0.0.1"}) {
    // Each address is either not a loopback IP or has no port (the last one), and every run must
    // exit with status 2 and print nothing.
    RunResult run = runProgram({program, "--listen", address}, "", std::nullopt, std::chrono::seconds(5));
    EXPECT_EQ(run.status, 2) << address;
    EXPECT_EQ(run.output, "") << address;
  }
}

TEST(DevService, FaultsAnswerOnceOrAlways) {
  DevService service;
  ASSERT_TRUE(service.error().empty()) << service.error();
  // Answers -1 when the request itself fails, so a transport failure never passes for any HTTP
  // status.
  auto get = [&](const std::string& path) {
    http::ClientRequest req;
    req.url = service.origin() + path;
    auto res = http::perform(req);
    return res ? res->status : -1;
  };
  EXPECT_EQ(get("/v1/health"), 200);
  // The trailing 1 makes the fault answer once; the next request reaches the normal handler again.
  service.fault("GET", "/v1/health", 500, json::Value(), 1);
  EXPECT_EQ(get("/v1/health"), 500);
  EXPECT_EQ(get("/v1/health"), 200);
  // With an empty method and no count, the fault keeps answering every following GET until the
  // faults are deleted.
  service.fault("", "/v1/health", 502);
  EXPECT_EQ(get("/v1/health"), 502);
  EXPECT_EQ(get("/v1/health"), 502);
  service.control("DELETE", "faults");
  EXPECT_EQ(get("/v1/health"), 200);

  json::Value on = json::Value::object();
  on.set("on", true);
  // Maintenance turns the auth route into 503 while health still answers 200.
  service.control("POST", "maintenance", on);
  EXPECT_EQ(get("/v1/auth/methods"), 503);
  EXPECT_EQ(get("/v1/health"), 200);
  // Eight is exactly the number of get calls above, so neither fault nor control requests appear
  // in the log.
  EXPECT_EQ(service.requests().items().size(), 8u) << "control calls are not logged";
}

}  // namespace
}  // namespace vorlane::test
