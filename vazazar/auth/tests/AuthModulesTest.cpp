// The GSSAPI and SASL modules over the scripted libraries and the system's GSSAPI library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/auth/bqAuthGSSAPI.h"
#include "vazazar/auth/bqIAuthTokenModule.h"
#include "vazazar/auth/tests/NegotiateTestSupport.h"

namespace halvane::net::testing {
namespace {

// One step: the result and the token as text.
struct Step {
  bqresult mResult;
  // Empty both for a null output and for a token of zero length; the tests do not tell these
  // apart.
  std::string mToken;
};
// Runs one GetNextToken call. A null aInput asks for the first token, while "" passes a valid
// pointer with length 0, which is a different case for the module.
Step Next(bqIAuthTokenModule* aModule, const char* aInput) {
  void* out = nullptr;
  uint32_t length = 0;
  bqresult rv = aModule->GetNextToken(aInput, aInput ? uint32_t(strlen(aInput)) : 0, &out, &length);
  // Built with the explicit length because a token is not zero-terminated and may contain zero
  // bytes, as the SASL reply does.
  std::string token = out ? std::string(static_cast<char*>(out), length) : std::string();
  // The output is malloc'ed and belongs to the caller; free accepts the null of an empty token.
  free(out);
  return {rv, token};
}

using AuthModules = NegotiateTest;

TEST_F(AuthModules, FactoryNames) {
  EXPECT_TRUE(CreateAuthModule("kerb-gss"));
  EXPECT_TRUE(CreateAuthModule("negotiate-gss"));
  EXPECT_TRUE(CreateAuthModule("sasl-gssapi"));
  // The trailing space shows that names must match exactly, without trimming.
  EXPECT_FALSE(CreateAuthModule("negotiate-gss "));
  EXPECT_FALSE(CreateAuthModule("basic"));
}

// Walks one module through a whole handshake, a restart, a failing step, a step without a token
// and a wrap. The steps depend on each other's context, so their order matters.
TEST_F(AuthModules, GssapiTokensFollowTheScript) {
  bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("negotiate-gss");
  // Must hold before the cast below, which is unchecked and relies on the factory having made a
  // bqAuthGSSAPI for this name.
  ASSERT_TRUE(bqAuthGSSAPI::LibraryLoaded());
  EXPECT_TRUE(static_cast<bqAuthGSSAPI*>(module.get())->UsesSPNEGO());
  // An empty service name is refused, but the module stays usable: the next Init on the same
  // object succeeds.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, module->Init(bqCString(), 0, bqString(), bqString(), bqString()));
  ASSERT_EQ(BQ_OK, module->Init(bqCString("HTTP@server.test"), bqIAuthTokenModule::REQ_DELEGATE,
                                bqString(), bqString(), bqString()));
  Step first = Next(module, nullptr);
  EXPECT_EQ(BQ_OK, first.mResult);
  EXPECT_EQ("first", first.mToken);
  EXPECT_EQ("HTTP@server.test", LastName());
  // The scripted library records the length of the mechanism it was asked for. SPNEGO's identifier
  // has 6 bytes and Kerberos' has 9, so the length alone tells which was chosen.
  EXPECT_EQ(6u, LastMechLength());  // SPNEGO
  // A restart while a context exists is refused.
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, Next(module, nullptr).mResult);
  Step last = Next(module, "srv-final");
  EXPECT_EQ(BQ_SUCCESS_AUTH_FINISHED, last.mResult);
  EXPECT_EQ("last", last.mToken);
  // A completed module starts a new sequence.
  EXPECT_EQ("first", Next(module, nullptr).mToken);
  // The previous line opened a new context, so this step has one to continue. The failure does not
  // keep the module from accepting the next input.
  EXPECT_EQ(BQ_ERROR_FAILURE, Next(module, "fail").mResult);
  Step empty = Next(module, "empty");
  EXPECT_EQ(BQ_OK, empty.mResult);
  EXPECT_EQ("", empty.mToken);

  void* out = nullptr;
  uint32_t length = 0;
  // The scripted wrap puts "W:" before the message, so 3 bytes become 5, which shows that both the
  // input and the returned length pass through intact.
  ASSERT_EQ(BQ_OK, module->Wrap("abc", 3, false, &out, &length));
  EXPECT_EQ("W:abc", std::string(static_cast<char*>(out), length));
  free(out);
}

TEST_F(AuthModules, KerberosWhenTheLibraryDoesNotListSPNEGO) {
  // The library has to be chosen before the module is created, since the checks on the module
  // depend on which library is loaded.
  UseLibrary(VORNIX_TEST_GSS_KRB);
  bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("negotiate-gss");
  EXPECT_FALSE(static_cast<bqAuthGSSAPI*>(module.get())->UsesSPNEGO());
  ASSERT_EQ(BQ_OK,
            module->Init(bqCString("HTTP@server.test"), 0, bqString(), bqString(), bqString()));
  EXPECT_EQ("first", Next(module, nullptr).mToken);
  EXPECT_EQ(9u, LastMechLength(VORNIX_TEST_GSS_KRB));
}

// Covers a library that loads but lacks gss_wrap and a path that does not exist. Creation still
// returns a module in both cases; the error appears only when Init or GetNextToken is called.
TEST_F(AuthModules, UnusableLibrariesMakeUnusableModules) {
  for (const char* path : {VORNIX_TEST_GSS_NOWRAP, "/nonexistent/libgss.so"}) {
    UseLibrary(path);
    bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("kerb-gss");
    EXPECT_FALSE(bqAuthGSSAPI::LibraryLoaded()) << path;
    EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED,
              module->Init(bqCString("HTTP@server.test"), 0, bqString(), bqString(), bqString()))
        << path;
    EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, Next(module, nullptr).mResult) << path;
  }
}

// Follows the SASL module past the end of the GSSAPI context: "first", "last", an empty reply to
// an empty input, and then the wrapped layer message.
TEST_F(AuthModules, SaslAfterCompletion) {
  bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("sasl-gssapi");
  ASSERT_EQ(BQ_OK,
            module->Init(bqCString("imap@mail.test"), 0, bqString(), bqString(u"bob"), bqString()));
  EXPECT_EQ("first", Next(module, nullptr).mToken);
  Step done = Next(module, "srv-final");
  EXPECT_EQ(BQ_OK, done.mResult);  // the GSSAPI steps are over; the layer exchange follows
  EXPECT_EQ("last", done.mToken);
  Step empty = Next(module, "");
  EXPECT_EQ(BQ_OK, empty.mResult);
  EXPECT_EQ("", empty.mToken);
  // The scripted unwrap returns its input unchanged, so the module sees the text "server-layers"
  // and answers with a wrapped message of its own.
  Step layer = Next(module, "server-layers");
  EXPECT_EQ(BQ_SUCCESS_AUTH_FINISHED, layer.mResult);
  // 2 bytes of "W:", 4 layer bytes and the 3 of the user name "bob" make 9. The length is given
  // because the text contains zero bytes. The literal is split because "\x00" followed directly by
  // "b" would be read as one longer hex escape.
  EXPECT_EQ(std::string("W:\x01\x00\x00\x00"
                        "bob",
                        9),
            layer.mToken);
  void* out = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(BQ_ERROR_NOT_IMPLEMENTED, module->Wrap("a", 1, false, &out, &length));
}

TEST_F(AuthModules, TheSystemLibraryWithoutCredentialsGivesNoToken) {
  // No ticket cache and a configuration that asks no name service.
  const std::string dir = ::testing::TempDir();
  const std::string config = dir + "/vornix-krb5.conf";
  FILE* file = fopen(config.c_str(), "w");
  ASSERT_TRUE(file);
  fputs(
      "[libdefaults]\n default_realm = TEST.INVALID\n dns_canonicalize_hostname = false\n"
      " rdns = false\n dns_lookup_kdc = false\n dns_lookup_realm = false\n",
      file);
  fclose(file);
  // Both variables must be set before the module's first step, so that the library finds this
  // configuration and a ticket cache file that does not exist.
  setenv("KRB5_CONFIG", config.c_str(), 1);
  setenv("KRB5CCNAME", ("FILE:" + dir + "/vornix-no-such-ccache").c_str(), 1);
  // The library keeps caches of its own for the process; it stays mapped so that they stay
  // reachable after the modules let it go.
  static KTLibrary* sKeepMapped = [] {
    // The initializer of a static runs once per process, so repeating the test does not load the
    // library again.
    KTLibSpec spec;
    spec.type = KT_LibSpec_Pathname;
    spec.value.pathname = "/usr/lib/x86_64-linux-gnu/libgssapi_krb5.so.2";
    return KT_LoadLibraryWithFlags(spec, 0);
  }();
  ASSERT_TRUE(sKeepMapped);
  UseLibrary("");
  bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("kerb-gss");
  ASSERT_TRUE(bqAuthGSSAPI::LibraryLoaded());
  // Init succeeds without any credentials; their absence shows only when the first token is
  // requested.
  ASSERT_EQ(BQ_OK, module->Init(bqCString("HTTP@server.test.invalid"), 0, bqString(), bqString(),
                                bqString()));
  Step step = Next(module, nullptr);
  EXPECT_EQ(BQ_ERROR_FAILURE, step.mResult);
  EXPECT_EQ("", step.mToken);
  // The environment belongs to the whole process, so the settings are removed before other tests
  // run.
  unsetenv("KRB5_CONFIG");
  unsetenv("KRB5CCNAME");
  remove(config.c_str());
}

}  // namespace
}  // namespace halvane::net::testing
