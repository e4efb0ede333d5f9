// The SSPI modules over a scripted security provider: package lookup, service principals,
// channel-binding buffers and the steps of the handshake.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/pk11pub.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/secur32.h"
#include "vazazar/auth/AuthNeighbours.h"
#include "vazazar/auth/bqAuthSSPI.h"
#include "vazazar/auth/tests/NegotiateTestSupport.h"

namespace halvane::net::testing {
namespace {

// What one initializeContext call received. The bytes are copied, since the module's buffers need
// not outlive the call.
struct Call {
  std::u16string mTarget;
  std::vector<std::pair<ULONG, std::string>> mBuffers;  // type, bytes
  bool mHadContext;
};
// Global because the provider is a table of plain function pointers, which cannot carry state of
// their own. It is cleared before each test and each table row, so index 0 is that row's first
// step.
std::vector<Call> gCalls;

// Allocated with calloc to match the free in FreeBuffer. The maximum token size of 64 leaves ample
// room for the three bytes that Initialize writes.
SECURITY_STATUS QueryInfo(const WCHAR*, SecPkgInfoW** aInfo) {
  *aInfo = static_cast<SecPkgInfoW*>(calloc(1, sizeof(SecPkgInfoW)));
  (*aInfo)->cbMaxToken = 64;
  return SEC_E_OK;
}
SECURITY_STATUS FreeBuffer(void* aBuffer) {
  free(aBuffer);
  return SEC_E_OK;
}
SECURITY_STATUS Acquire(const WCHAR*, const WCHAR*, ULONG aUse, void*, void*, void*, void*,
                        CredHandle* aCred, ::TimeStamp*) {
  EXPECT_EQ(SECPKG_CRED_OUTBOUND, aUse);
  *aCred = {1, 2};
  return SEC_E_OK;
}
SECURITY_STATUS FreeCred(CredHandle*) { return SEC_E_OK; }
SECURITY_STATUS DeleteCtx(CtxtHandle* aContext) {
  *aContext = {0, 0};
  return SEC_E_OK;
}
// Plays the server's side by the token it is given: "bad" fails, "fin" completes the handshake,
// and anything else, no token included, asks for another step. Both successful outcomes write the
// token "tok".
SECURITY_STATUS Initialize(CredHandle*, CtxtHandle* aContext, const WCHAR* aTarget, ULONG, ULONG,
                           ULONG, SecBufferDesc* aInput, ULONG, CtxtHandle* aNewContext,
                           SecBufferDesc* aOutput, ULONG*, ::TimeStamp*) {
  Call call;
  call.mTarget = reinterpret_cast<const char16_t*>(aTarget);
  // A null context marks the first step of a handshake; later steps pass the context that the
  // first one returned.
  call.mHadContext = aContext != nullptr;
  std::string token;
  // aInput may be null, as on a first step with nothing to send, and then no buffers are recorded.
  for (ULONG i = 0; aInput && i < aInput->cBuffers; ++i) {
    const SecBuffer& buffer = aInput->pBuffers[i];
    std::string bytes(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
    call.mBuffers.push_back({buffer.BufferType, bytes});
    if (buffer.BufferType == SECBUFFER_TOKEN) token = bytes;
  }
  // Recorded before the outcome is chosen, so a failing step is listed as well.
  gCalls.push_back(call);
  *aNewContext = {3, 4};
  // As a LONG the value is negative, which is what makes it an error rather than a status such as
  // SEC_I_CONTINUE_NEEDED.
  if (token == "bad") return LONG(0x8009030C);
  memcpy(aOutput->pBuffers[0].pvBuffer, "tok", 3);
  // The field held the buffer's capacity on entry and has to be lowered to the length actually
  // written, or the module would return stray bytes after "tok".
  aOutput->pBuffers[0].cbBuffer = 3;
  return token == "fin" ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}

// Tests hand out the address of this table, so it has static storage and outlives every module.
const winpal::SspiProvider kProvider = {
    .queryPackageInfo = QueryInfo,
    .freeContextBuffer = FreeBuffer,
    .acquireCredentials = Acquire,
    .freeCredentials = FreeCred,
    .initializeContext = Initialize,
    .deleteContext = DeleteCtx,
};

// Only "intranet" gets a longer name; other hosts come back unchanged. A target with "corp.test"
// in it therefore proves that the module asked for the canonical name.
bqresult CanonicalName(const bqACString& aHost, bqACString& aName) {
  aName.AssignString(aHost);
  if (bqCString(aHost).EqualsLiteral("intranet")) aName.AssignLiteral("intranet.corp.test");
  return BQ_OK;
}

struct Step {
  bqresult mResult;
  std::string mToken;
};
// Runs one step and takes over the returned buffer. A null aInput sends null and length 0, which
// differs from passing an empty string. The length is used only when a buffer came back, and free
// accepts null.
Step Next(bqIAuthTokenModule* aModule, const std::string* aInput) {
  void* out = nullptr;
  uint32_t length = 0;
  bqresult rv = aModule->GetNextToken(aInput ? aInput->data() : nullptr,
                                      aInput ? uint32_t(aInput->size()) : 0, &out, &length);
  std::string token = out ? std::string(static_cast<char*>(out), length) : std::string();
  free(out);
  return {rv, token};
}

// A certificate shape that is enough for the digest test: an empty TBS part and the signature
// algorithm with aOID.
std::string Certificate(const std::vector<uint8_t>& aOID) {
  // For a nine-byte OID the algorithm takes 2 + 9 = 11 bytes, inner takes 2 + 2 + 11 = 15, and the
  // whole certificate is 17 bytes long. Each length is a single byte, which DER allows only below
  // 128.
  std::string algorithm =
      std::string("\x06", 1) + char(aOID.size()) + std::string(aOID.begin(), aOID.end());
  // The explicit length 2 keeps the zero byte; a plain C string would end in front of it and lose
  // the empty TBS part's length.
  std::string inner = std::string("\x30\x00", 2) + "\x30" + char(algorithm.size()) + algorithm;
  return "\x30" + std::string(1, char(inner.size())) + inner;
}

class SspiModules : public NegotiateTest {
 protected:
  // No security provider is installed here, so a test starts without packages unless it calls
  // SetSspiProvider itself.
  void SetUp() override {
    NegotiateTest::SetUp();
    // The certificate hashes come from the security library.
    if (!Wardlock_IsInitialized()) {
      ASSERT_EQ(WL_SUCCESS, Wardlock_NoDB_Init(nullptr));
    }
    gCalls.clear();
    AuthHooks hooks = GetAuthHooks();
    hooks.canonicalHostName = CanonicalName;
    // Held in an optional so that the override can begin after the base fixture is up and end in
    // TearDown before that fixture goes.
    mAuth.emplace(AuthSeam(), hooks);
  }
  void TearDown() override {
    winpal::SetSspiProvider(nullptr);
    mAuth.reset();
    NegotiateTest::TearDown();
  }
  std::optional<halvane::AutoSeamOverride<AuthHooks>> mAuth;
};

TEST_F(SspiModules, WithoutPackagesInitFails) {
  // Creating the module succeeds without a provider; the lack of packages shows only in Init. A
  // step after the failed Init must return an error of its own instead of using credentials that
  // were never acquired.
  bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("negotiate-sspi");
  ASSERT_TRUE(module);
  EXPECT_EQ(BQ_ERROR_UNEXPECTED,
            module->Init(bqCString("HTTP@server.test"), 0, bqString(), bqString(), bqString()));
  EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, Next(module, nullptr).mResult);
}

TEST_F(SspiModules, ServicePrincipals) {
  winpal::SetSspiProvider(&kProvider);
  // "HTTP@host" becomes the target "HTTP/host". The Kerberos module canonicalises the host, so
  // "intranet" turns into "intranet.corp.test", while sys-ntlm keeps it as given. A service
  // without "@" is refused by Init, and a null target marks those rows.
  const struct {
    const char* mModule;
    const char* mService;
    bqresult mResult;
    const char16_t* mTarget;
  } kCases[] = {
      {"kerb-sspi", "HTTP@intranet", BQ_OK, u"HTTP/intranet.corp.test"},
      {"negotiate-sspi", "HTTP@www.server.test", BQ_OK, u"HTTP/www.server.test"},
      {"sys-ntlm", "HTTP@intranet", BQ_OK, u"HTTP/intranet"},
      {"sys-ntlm", "HTTP-intranet", BQ_ERROR_UNEXPECTED, nullptr},
      {"kerb-sspi", "HTTP-intranet", BQ_ERROR_UNEXPECTED, nullptr},
  };
  for (const auto& row : kCases) {
    gCalls.clear();
    bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule(row.mModule);
    ASSERT_TRUE(module) << row.mModule;
    EXPECT_EQ(row.mResult,
              module->Init(bqCString(row.mService), 0, bqString(), bqString(), bqString()))
        << row.mService;
    if (row.mTarget) {
      EXPECT_EQ(BQ_OK, Next(module, nullptr).mResult);
      ASSERT_EQ(1u, gCalls.size());
      EXPECT_TRUE(gCalls[0].mTarget == row.mTarget) << row.mModule;
    }
  }
}

TEST_F(SspiModules, ChannelBindingBuffers) {
  winpal::SetSspiProvider(&kProvider);
  // The three OIDs differ only in their last byte, and that byte is what has to select the hash.
  const std::vector<uint8_t> kSHA256RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
  const std::vector<uint8_t> kSHA384RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
  const std::vector<uint8_t> kSHA1RSA = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
  // The 53 fixed bytes are a 32-byte header and the 21 characters of "tls-server-end-point:". A
  // SHA-256 digest adds 32 for a total of 85, and SHA-384 adds 48 for 101. SHA-1 certificates and
  // input that cannot be parsed also give 32 bytes of digest.
  const struct {
    const char* mModule;
    std::string mCertificate;
    size_t mBindingLength;  // 0: no binding buffer on the first step
  } kCases[] = {
      {"negotiate-sspi", Certificate(kSHA256RSA), 53 + 32},
      {"negotiate-sspi", Certificate(kSHA1RSA), 53 + 32},
      {"negotiate-sspi", Certificate(kSHA384RSA), 53 + 48},
      {"negotiate-sspi", "not a certificate", 53 + 32},
      {"sys-ntlm", Certificate(kSHA256RSA), 0},
  };
  for (const auto& row : kCases) {
    gCalls.clear();
    bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule(row.mModule);
    ASSERT_EQ(BQ_OK, module->Init(bqCString("HTTP@www.server.test"), 0, bqString(), bqString(),
                                  bqString()));
    // The input of the first step is the server certificate, not a token; the module keeps what it
    // derives from it for the steps that follow.
    Step first = Next(module, &row.mCertificate);
    EXPECT_EQ(BQ_OK, first.mResult);
    EXPECT_EQ("tok", first.mToken);
    const std::string server = "srv";
    EXPECT_EQ(BQ_OK, Next(module, &server).mResult);
    ASSERT_EQ(2u, gCalls.size());
    // The first step carries the binding only (no token); the second the binding and the token.
    EXPECT_FALSE(gCalls[0].mHadContext);
    if (row.mBindingLength) {
      ASSERT_EQ(1u, gCalls[0].mBuffers.size());
      EXPECT_EQ(SECBUFFER_CHANNEL_BINDINGS, gCalls[0].mBuffers[0].first);
      EXPECT_EQ(row.mBindingLength, gCalls[0].mBuffers[0].second.size());
      EXPECT_EQ("tls-server-end-point:", gCalls[0].mBuffers[0].second.substr(32, 21));
      // Offset 24 is the low byte of the application data's length, which counts everything after
      // the header: 85 - 32 = 53, or 69 with SHA-384.
      EXPECT_EQ(char(row.mBindingLength - 32), gCalls[0].mBuffers[0].second[24]);
    } else {
      // sys-ntlm sends no binding on its first step, yet the checks below expect it on the second,
      // as for the other module.
      EXPECT_TRUE(gCalls[0].mBuffers.empty());
    }
    EXPECT_TRUE(gCalls[1].mHadContext);
    ASSERT_EQ(2u, gCalls[1].mBuffers.size()) << row.mModule;
    EXPECT_EQ(SECBUFFER_CHANNEL_BINDINGS, gCalls[1].mBuffers[0].first);
    EXPECT_EQ(SECBUFFER_TOKEN, gCalls[1].mBuffers[1].first);
    EXPECT_EQ("srv", gCalls[1].mBuffers[1].second);
    const std::string done = "fin";
    // The provider's SEC_E_OK arrives as BQ_SUCCESS_AUTH_FINISHED, distinct from the plain BQ_OK
    // of a step that expects more.
    EXPECT_EQ(BQ_SUCCESS_AUTH_FINISHED, Next(module, &done).mResult);
    // A failed step resets the module; a restart with a stored certificate is refused.
    const std::string bad = "bad";
    EXPECT_EQ(BQ_ERROR_FAILURE, Next(module, &bad).mResult);
  }
}

TEST_F(SspiModules, NegotiateWithSSPIWithoutPackages) {
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.auth.use-sspi", true));
  // The host is trusted, so the error below comes from setting up the SSPI module; an untrusted
  // host would give BQ_ERROR_ABORT.
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.trusted-uris",
                                                bqCString("server.test")));
  RefPtr<AuthChannel> channel = new AuthChannel("http://www.server.test/");
  bqCOMPtr<bqISupports> session;
  bqISupports* continuation = nullptr;
  bool invalid = false;
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, bqHttpNegotiateAuth::GetOrCreate()->ChallengeReceived(
                                     channel, bqCString("Negotiate"), false,
                                     getter_AddRefs(session), &continuation, &invalid));
  // The failed module must not be handed out, so there is no reference to release here.
  EXPECT_EQ(nullptr, continuation);
}

}  // namespace
}  // namespace halvane::net::testing
