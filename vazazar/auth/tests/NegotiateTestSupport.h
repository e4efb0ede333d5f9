// Fixtures of the Negotiate tests: the main thread with preferences, a GSSAPI library chosen by
// "network.negotiate-auth.gsslib", an authenticable channel double and the scripted library's
// record of what it was asked.
#ifndef VAZAZAR_AUTH_TESTS_NEGOTIATETESTSUPPORT_H_
#define VAZAZAR_AUTH_TESTS_NEGOTIATETESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>

#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/auth/bqHttpNegotiateAuth.h"
#include "vazazar/base/bqIPrivateBrowsingChannel.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"

namespace halvane::net::testing {

// A channel with a URI, an optional proxy and a private-browsing flag.
class AuthChannel final : public bqIHttpAuthenticableChannel, public bqIPrivateBrowsingChannel {
  BQ_DECL_ISUPPORTS
 public:
  AuthChannel(const char* aSpec, const char* aProxyHost = nullptr, bool aPrivate = false);
  bqresult GetURI(bqIURI** aURI) override;
  bqresult GetProxyInfo(bqIProxyInfo** aProxyInfo) override;
  bqresult SetPrivate(bool aPrivate) override {
    mPrivate = aPrivate;
    return BQ_OK;
  }
  bqresult GetIsChannelPrivate(bool* aPrivate) override {
    *aPrivate = mPrivate;
    return BQ_OK;
  }
  bqresult IsPrivateModeOverriden(bool* aValue, bool* aOverridden) override {
    *aValue = false;
    *aOverridden = false;
    return BQ_OK;
  }

 private:
  ~AuthChannel() = default;
  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqIProxyInfo> mProxy;
  bool mPrivate;
};

// On top of the I/O service fixture, which the URIs need.
class NegotiateTest : public IOServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Names the library the modules load, and forgets the one loaded before.
  void UseLibrary(const char* aPath);
  // What the scripted library at aLibrary (loaded by the modules) last saw.
  std::string LastName(const char* aLibrary = VORNIX_TEST_GSS_SPNEGO);
  std::string LastInput(const char* aLibrary = VORNIX_TEST_GSS_SPNEGO);
  uint32_t LastMechLength(const char* aLibrary = VORNIX_TEST_GSS_SPNEGO);
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_AUTH_TESTS_NEGOTIATETESTSUPPORT_H_
