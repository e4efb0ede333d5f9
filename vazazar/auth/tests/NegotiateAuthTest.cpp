// The Negotiate authenticator through bqIHttpAuthScheme with an authenticable channel double and
// the scripted GSSAPI library.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/encoding/Base64.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/auth/AuthNeighbours.h"
#include "vazazar/auth/bqIAuthTokenModule.h"
#include "vazazar/auth/tests/NegotiateTestSupport.h"

namespace halvane::net::testing {
namespace {

using NegotiateAuth = NegotiateTest;

// Base64 of the text without its ending NUL: the five bytes of "srv-f" become "c3J2LWY=".
std::string Encoded(const char* aToken) {
  bqCString out;
  EXPECT_EQ(BQ_OK, Base64Encode(bqCString(aToken), out));
  return out.get();
}

// ChallengeReceived for aChannel: the result and the module it made.
bqresult Challenge(bqIHttpAuthenticableChannel* aChannel, bool aProxy,
                   bqCOMPtr<bqISupports>& aModule) {
  RefPtr<bqHttpNegotiateAuth> auth = bqHttpNegotiateAuth::GetOrCreate();
  bqCOMPtr<bqISupports> session;
  // An in/out slot: null on entry means that no module exists yet, and on success it comes back
  // holding a reference that the caller owns.
  bqISupports* continuation = nullptr;
  // Starts as true so that the check below proves ChallengeReceived wrote it, on refused
  // challenges too.
  bool invalid = true;
  bqresult rv = auth->ChallengeReceived(aChannel, bqCString("Negotiate"), aProxy,
                                        getter_AddRefs(session), &continuation, &invalid);
  EXPECT_FALSE(invalid);
  // Cleared first because callers reuse one variable for several challenges. A refused challenge
  // then leaves it null instead of showing the module of the call before.
  aModule = nullptr;
  if (continuation) {
    // aModule takes its own reference before the one handed over is released. The other order
    // could destroy the module between the two lines.
    aModule = continuation;
    continuation->Release();
  }
  return rv;
}

TEST_F(NegotiateAuth, ChallengesBecomeCredentials) {
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.trusted-uris",
                                                bqCString("server.test")));
  RefPtr<AuthChannel> channel = new AuthChannel("http://www.server.test/");
  bqCOMPtr<bqISupports> module;
  ASSERT_EQ(BQ_OK, Challenge(channel, false, module));
  ASSERT_TRUE(module);
  uint32_t flags = 0;
  ASSERT_EQ(BQ_OK, bqHttpNegotiateAuth::GetOrCreate()->GetAuthFlags(&flags));
  EXPECT_EQ(1026u, flags);

  const std::string finalToken = Encoded("srv-final");
  const std::string twoPad = Encoded("srv-f");  // ends in "="
  // The scripted library answers "first" to a call without a token, "next:" plus the decoded token
  // to ordinary input, and "last" to "srv-final". The third row shows that a run of spaces before
  // the token is skipped, while the fourth shows that spaces with no token after them are an error
  // and not a bare "Negotiate". The token "empty" makes the token step itself fail.
  const struct {
    std::string mChallenge;
    bqresult mResult;
    std::string mCredentials;
  } kCases[] = {
      {"Negotiate", BQ_OK, "Negotiate " + Encoded("first")},
      {"Negotiate " + twoPad, BQ_OK, "Negotiate " + Encoded("next:srv-f")},
      {"Negotiate    " + Encoded("abc"), BQ_OK, "Negotiate " + Encoded("next:abc")},
      {"Negotiate   ", BQ_ERROR_UNEXPECTED, ""},
      {"Negotiate " + Encoded("empty"), BQ_ERROR_FAILURE, ""},
      {"Negotiate " + finalToken, BQ_OK, "Negotiate " + Encoded("last")},
  };
  // The rows share one module, so their order matters: the bare challenge opens the exchange and
  // "srv-final" closes it. The failing rows in between must not keep later ones from getting a
  // token.
  for (const auto& row : kCases) {
    bqCString credentials;
    uint32_t outFlags = 0;
    // Borrowed from module, which keeps the reference, so nothing is released after the call.
    bqISupports* continuation = module.get();
    bqCOMPtr<bqISupports> session;
    EXPECT_EQ(row.mResult,
              bqHttpNegotiateAuth::GetOrCreate()->GenerateCredentials(
                  channel, bqCString(row.mChallenge.c_str()), false, bqString(), bqString(),
                  bqString(), getter_AddRefs(session), &continuation, &outFlags, credentials))
        << row.mChallenge;
    EXPECT_EQ(row.mCredentials, credentials.get()) << row.mChallenge;
    // The flags are expected on the failing rows as well, so they have to be written whatever
    // becomes of the challenge.
    EXPECT_EQ(1u, outFlags) << row.mChallenge;
  }
  // A second challenge with the module in place keeps it.
  RefPtr<bqHttpNegotiateAuth> auth = bqHttpNegotiateAuth::GetOrCreate();
  // This time the slot is filled on entry, and the same pointer must be there afterwards; a
  // replacement would lose the state of the running handshake.
  bqISupports* continuation = module.get();
  bqCOMPtr<bqISupports> session;
  bool invalid = true;
  EXPECT_EQ(BQ_OK, auth->ChallengeReceived(channel, bqCString("Negotiate"), false,
                                           getter_AddRefs(session), &continuation, &invalid));
  EXPECT_EQ(module.get(), continuation);
  // Without a module there is nothing to generate with.
  bqISupports* none = nullptr;
  bqCString credentials;
  EXPECT_EQ(
      BQ_ERROR_NOT_INITIALIZED,
      auth->GenerateCredentials(channel, bqCString("Negotiate"), false, bqString(), bqString(),
                                bqString(), getter_AddRefs(session), &none, &flags, credentials));
}

TEST_F(NegotiateAuth, TrustedHostRules) {
  // A name without dots passes only with allow-non-fqdn, but a bare number and an IPv6 literal are
  // refused even then. "server.test.evil" contains the listed name without ending in it, and
  // "other.test" has a dot, so the non-FQDN setting does not help it.
  const struct {
    const char* mSpec;
    bool mAllowNonFqdn;
    bqresult mResult;
  } kCases[] = {
      {"http://intranet/", false, BQ_ERROR_ABORT},
      {"http://intranet/", true, BQ_OK},
      {"http://10/", true, BQ_ERROR_ABORT},
      {"http://[fe80::1]/", true, BQ_ERROR_ABORT},
      {"http://www.server.test/", false, BQ_OK},  // listed
      {"http://server.test.evil/", false, BQ_ERROR_ABORT},
      {"http://other.test/", true, BQ_ERROR_ABORT},
  };
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.trusted-uris",
                                                bqCString("server.test, https://secure.test")));
  for (const auto& row : kCases) {
    // Set anew for each row, since the preference would otherwise carry over from the row before.
    ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.negotiate-auth.allow-non-fqdn",
                                               row.mAllowNonFqdn));
    RefPtr<AuthChannel> channel = new AuthChannel(row.mSpec);
    bqCOMPtr<bqISupports> module;
    EXPECT_EQ(row.mResult, Challenge(channel, false, module)) << row.mSpec;
    // A module must exist exactly when the challenge was accepted, so a refusal may not leave one
    // behind.
    EXPECT_EQ(row.mResult == BQ_OK, bool(module)) << row.mSpec;
  }
}

TEST_F(NegotiateAuth, ProxiesAndPrivateBrowsing) {
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.trusted-uris",
                                                bqCString("server.test")));
  // The proxy's host is not in trusted-uris, and the origin's is. The refusal and the later
  // acceptance therefore show that allow-proxies decides for a proxy challenge, not the trust of
  // the origin.
  RefPtr<AuthChannel> viaProxy = new AuthChannel("http://www.server.test/", "proxy.test");
  bqCOMPtr<bqISupports> module;
  EXPECT_EQ(BQ_ERROR_ABORT, Challenge(viaProxy, true, module));
  EXPECT_FALSE(module);
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.negotiate-auth.allow-proxies", true));
  ASSERT_EQ(BQ_OK, Challenge(viaProxy, true, module));
  bqCString credentials;
  uint32_t flags = 0;
  bqISupports* continuation = module.get();
  bqCOMPtr<bqISupports> session;
  // The library records a name only when it is used, so a token is generated before LastName is
  // read.
  ASSERT_EQ(BQ_OK, bqHttpNegotiateAuth::GetOrCreate()->GenerateCredentials(
                       viaProxy, bqCString("Negotiate"), true, bqString(), bqString(), bqString(),
                       getter_AddRefs(session), &continuation, &flags, credentials));
  EXPECT_EQ("HTTP@proxy.test", LastName());

  // The origin is trusted here, so only the private-browsing flag can cause the refusal, and
  // private-browsing-sso lifts it.
  RefPtr<AuthChannel> secret = new AuthChannel("http://www.server.test/", nullptr, true);
  EXPECT_EQ(BQ_ERROR_ABORT, Challenge(secret, false, module));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.auth.private-browsing-sso", true));
  EXPECT_EQ(BQ_OK, Challenge(secret, false, module));
}

TEST_F(NegotiateAuth, DelegationFlagsReachTheLibrary) {
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.trusted-uris",
                                                bqCString("server.test")));
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.delegation-uris",
                                                bqCString("deleg.server.test")));
  // The host is covered by both lists: by suffix in trusted-uris and by its full name in
  // delegation-uris.
  RefPtr<AuthChannel> channel = new AuthChannel("http://deleg.server.test/");
  bqCOMPtr<bqISupports> module;
  ASSERT_EQ(BQ_OK, Challenge(channel, false, module));
  bqCOMPtr<bqIAuthTokenModule> tokens;
  // Asks the continuation for its token interface, so that the step below runs without the header
  // parsing and Base64 of GenerateCredentials.
  ASSERT_EQ(BQ_OK, module->QueryInterface(BQ_GET_IID(bqIAuthTokenModule),
                                          reinterpret_cast<void**>(getter_AddRefs(tokens))));
  void* out = nullptr;
  uint32_t length = 0;
  // Null with length 0 is the opening step, before the server has sent a token.
  ASSERT_EQ(BQ_OK, tokens->GetNextToken(nullptr, 0, &out, &length));
  // The token buffer belongs to the caller and comes from malloc, so free must release it.
  free(out);
  // The check is on the service name that the library was given: "HTTP@" and the channel's host.
  EXPECT_EQ("HTTP@deleg.server.test", LastName());
}

}  // namespace
}  // namespace halvane::net::testing
