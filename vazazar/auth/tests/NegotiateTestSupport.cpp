/*
 * Sets up and clears away the state that the Negotiate tests share: the preference that names the
 * GSSAPI library, the loaded library and the authenticator instance. Tests pass an AuthChannel to
 * the authenticator, whose modules load the library, and then read back through Symbol what the
 * library recorded. The Last functions therefore make sense only after a module has used the
 * library at that path.
 */
#include "vazazar/auth/tests/NegotiateTestSupport.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/auth/bqAuthGSSAPI.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIOService.h"

namespace halvane::net::testing {

namespace {

// Loading a path that is already loaded yields the same image, so the function found here reads
// the very globals that the modules' calls have written.
template <class Fn>
Fn Symbol(const char* aLibrary, const char* aName) {
  KTLibSpec spec;
  spec.type = KT_LibSpec_Pathname;
  spec.value.pathname = aLibrary;
  // Loaded once more for the record; the reference is dropped again at once, the modules' own
  // reference keeps the library in place.
  KTLibrary* library = KT_LoadLibraryWithFlags(spec, 0);
  EXPECT_TRUE(library) << aLibrary;
  Fn fn = reinterpret_cast<Fn>(KT_FindFunctionSymbol(library, aName));
  (void)KT_UnloadLibrary(library);  // still held by the modules
  return fn;
}
}  // namespace

BQ_IMPL_ISUPPORTS(AuthChannel, bqIHttpAuthenticableChannel, bqIPrivateBrowsingChannel)

AuthChannel::AuthChannel(const char* aSpec, const char* aProxyHost, bool aPrivate)
    : mPrivate(aPrivate) {
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(mURI), bqCString(aSpec))) << aSpec;
  if (aProxyHost) {
    // Without a proxy host mProxy stays null, and GetProxyInfo then hands out null with BQ_OK.
    mProxy = new bqProxyInfo("http", bqCString(aProxyHost), 3128, 0);
  }
}

bqresult AuthChannel::GetURI(bqIURI** aURI) {
  // The local copy adds a reference and forget passes it to the caller, so the channel keeps its
  // own.
  bqCOMPtr<bqIURI> uri = mURI;
  *aURI = uri.forget();
  return BQ_OK;
}

bqresult AuthChannel::GetProxyInfo(bqIProxyInfo** aProxyInfo) {
  bqCOMPtr<bqIProxyInfo> proxy = mProxy;
  *aProxyInfo = proxy.forget();
  return BQ_OK;
}

void NegotiateTest::SetUp() {
  IOServiceTest::SetUp();
  // The base fixture comes first, since the preference set by UseLibrary needs it.
  Start();
  UseLibrary(VORNIX_TEST_GSS_SPNEGO);
}

void NegotiateTest::TearDown() {
  // Library and authenticator are dropped before the base fixture, so that the next test starts
  // with neither.
  bqAuthGSSAPI::UnloadLibraryForTesting();
  bqHttpNegotiateAuth::Shutdown();
  IOServiceTest::TearDown();
}

void NegotiateTest::UseLibrary(const char* aPath) {
  // Unloading makes the next module read the preference again; a library that is already loaded
  // would stay in use.
  bqAuthGSSAPI::UnloadLibraryForTesting();
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.gsslib",
                                                bqCString(aPath ? aPath : "")));
}

std::string NegotiateTest::LastName(const char* aLibrary) {
  return Symbol<const char* (*)()>(aLibrary, "fakegss_last_name")();
}
std::string NegotiateTest::LastInput(const char* aLibrary) {
  return Symbol<const char* (*)()>(aLibrary, "fakegss_last_input")();
}
uint32_t NegotiateTest::LastMechLength(const char* aLibrary) {
  return Symbol<uint32_t (*)()>(aLibrary, "fakegss_last_mech_length")();
}

}  // namespace halvane::net::testing
