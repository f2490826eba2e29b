#pragma once
// A suite on the shared development service with a service client for it, and the native demo
// account signed in when the suite asks for it. Header only: it needs the service library, which the
// support library does not link.
#include <memory>

#include "service/account.h"
#include "service/session.h"
#include "service/signin.h"
#include "support/devservice.h"

namespace vorlane::test {

class DemoAccountSuite : public DevServiceSuite {
 protected:
  void SetUp() override {
    DevServiceSuite::SetUp();
    if (HasFatalFailure()) return;
    auto account = service::Account::NewAccount(service_->origin(), true);
    ASSERT_TRUE(account.has_value());
    account_ = *account;
  }

  // Signs the native demo account in as native_; call it through ASSERT_NO_FATAL_FAILURE.
  void signInNative() {
    auto session = service::login({}, *account_, kNativePhone, kDemoPassword, kDemoDevice, false);
    ASSERT_TRUE(session.has_value()) << session.error().Message;
    native_ = *session;
  }

  std::shared_ptr<service::Account> account_;
  service::Session native_;
};

}  // namespace vorlane::test
