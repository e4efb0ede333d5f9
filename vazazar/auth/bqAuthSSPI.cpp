/*
 * Produces Kerberos, Negotiate or NTLM tokens through the Windows SSPI function table and protects
 * messages with the resulting context. Init must succeed first: it obtains the table, builds the
 * target name and acquires the credentials. GetNextToken then runs one handshake round per call,
 * taking its first non-null input as the server certificate, whose hash becomes a channel binding,
 * and later inputs as peer tokens. Wrap and Unwrap use the context this leaves behind. Outputs are
 * malloc'ed or calloc'ed buffers that the caller frees.
 */
#include "vazazar/auth/bqAuthSSPI.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/wardlock3/pk11pub.h"
#include "vazazar/auth/AuthNeighbours.h"

namespace halvane::net {

extern halvane::LazyLogModuleHandle gNegotiateLog;
#define SSPI_LOG(...) HLV_LOG(gNegotiateLog, halvane::LogLevel::Debug, __VA_ARGS__)

namespace {

// Shared by all modules: the first Init that obtains the table stores it, and later ones reuse it.
// It stays null until then, which is why the methods that can run without an Init test it.
SecurityFunctionTableW* sSspi = nullptr;
std::atomic<bool> sSspiUsageReported{false};

// Init uses this for both the package query and the credentials, so the two always name the same
// package. The NTLM return sits after the switch to give every path a value.
const char16_t* PackageName(bqAuthSSPI::Package aPackage) {
  switch (aPackage) {
    case bqAuthSSPI::Package::Kerberos:
      return u"Kerberos";
    case bqAuthSSPI::Package::Negotiate:
      return u"Negotiate";
    case bqAuthSSPI::Package::NTLM:
      break;
  }
  return u"NTLM";
}

// Handles start as {0, 0}, and Reset puts the context back to that, so a nonzero half means that
// the provider has filled one in.
bool HasHandle(const SecHandle& aHandle) { return aHandle.dwLower || aHandle.dwUpper; }

// Maps each byte to one UTF-16 unit; the uint8_t cast keeps bytes above 0x7F from being
// sign-extended.
bqString Widened(const bqACString& aText) {
  bqString wide;
  bqCString text(aText);
  for (uint32_t i = 0; i < text.Length(); ++i) {
    wide.AppendChar(char16_t(uint8_t(text.get()[i])));
  }
  return wide;
}

// The digest the certificate was signed with: SHA-384 and SHA-512 are kept, everything else
// (and a certificate that does not parse) is SHA-256. Reads Certificate ::= SEQUENCE {
// tbsCertificate, signatureAlgorithm SEQUENCE { OID ... }, ... } with bounds checks.
WLHashAlgorithm SignatureDigest(const bqTArray<uint8_t>& aDER) {
  const uint8_t* data = aDER.Elements();
  const size_t size = aDER.Length();
  size_t pos = 0;
  // Reads one element's header at pos: tag and content length; pos moves to the content.
  auto header = [&](uint8_t aTag, size_t* aLength) {
    // Needs both the tag byte and the first length byte to be present before reading either.
    if (pos + 2 > size || data[pos] != aTag) return false;
    size_t length = data[pos + 1];
    pos += 2;
    // The long form: the low seven bits count the length bytes that follow, most significant
    // first. 82 04 10 gives two bytes and 0x0410, or 1040. A count of 0, the indefinite form, is
    // refused, as is one above 3.
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 3 || pos + bytes > size) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = (length << 8) | data[pos++];
    }
    // Written as a subtraction because pos never exceeds size here, so it cannot wrap. Once this
    // passes, the whole element lies inside the data.
    if (length > size - pos) return false;
    *aLength = length;
    return true;
  };
  size_t length = 0;
  // Entering a SEQUENCE moves pos just past its header, so the next call reads its first child.
  // Only tbsCertificate is skipped whole, by adding its length.
  if (!header(0x30, &length)) return WL_HASH_SHA256;  // Certificate
  if (!header(0x30, &length)) return WL_HASH_SHA256;  // tbsCertificate
  pos += length;
  if (!header(0x30, &length)) return WL_HASH_SHA256;  // signatureAlgorithm
  if (!header(0x06, &length)) return WL_HASH_SHA256;  // its OID
  static const uint8_t kRSA384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
  static const uint8_t kRSA512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
  static const uint8_t kECDSA384[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
  static const uint8_t kECDSA512[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
  // Compares length and bytes together. The RSA pair differs in its last byte alone (0C or 0D),
  // and so does the ECDSA pair (03 or 04).
  auto is = [&](const uint8_t* aOID, size_t aLength) {
    return length == aLength && memcmp(data + pos, aOID, aLength) == 0;
  };
  if (is(kRSA384, sizeof(kRSA384)) || is(kECDSA384, sizeof(kECDSA384))) return WL_HASH_SHA384;
  if (is(kRSA512, sizeof(kRSA512)) || is(kECDSA512, sizeof(kECDSA512))) return WL_HASH_SHA512;
  return WL_HASH_SHA256;
}

// Turns "service@host" into "service/host" with the host's canonical name: "HTTP@web" becomes
// "HTTP/web.corp" if the hook resolves web to web.corp. Fails without an '@' or when the host
// cannot be resolved.
bqresult BuildServicePrincipalName(const bqCString& aService, bqCString& aPrincipal) {
  const char* at = strchr(aService.get(), '@');
  if (!at) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCString canonical;
  BQ_TRY(GetAuthHooks().canonicalHostName(bqCString(at + 1), canonical));
  aPrincipal.AssignChars(aService.get(), size_t(at - aService.get()));
  aPrincipal.AppendChar('/');
  aPrincipal.AppendString(canonical);
  SSPI_LOG("Using SPN of [%s]\n", aPrincipal.get());
  return BQ_OK;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqAuthSSPI, bqIAuthTokenModule)

bqAuthSSPI::~bqAuthSSPI() {
  // The context goes before the credentials it was built from.
  Reset();
  if (sSspi && HasHandle(mCred)) {
    (void)sSspi->FreeCredentialsHandle(&mCred);  // nothing to do about a failure
  }
}

// Forgets the exchange but keeps mCred, so a new one can start without Init. Setting mIsFirst
// again means that the next non-null input is once more read as a certificate.
void bqAuthSSPI::Reset() {
  mIsFirst = true;
  mCertificate.Clear();
  if (sSspi && HasHandle(mCtxt)) {
    (void)sSspi->DeleteSecurityContext(&mCtxt);  // as above
  }
  mCtxt = {0, 0};
}

bqresult bqAuthSSPI::ChannelBinding(const bqTArray<uint8_t>& aCertificate,
                                    bqTArray<uint8_t>& aOut) {
  // The certificate's own signature digest is used just when the preference is on and the data is
  // under 65536 bytes; otherwise it is SHA-256.
  const WLHashAlgorithm algorithm =
      StaticPrefMirrors::network_auth_sspi_detect_hash() && aCertificate.Length() < 65536
          ? SignatureDigest(aCertificate)
          : WL_HASH_SHA256;
  PK11Context* context = PK11_CreateDigestContext(algorithm);
  if (!context) {
    return BQ_ERROR_FAILURE;
  }
  // 64 bytes hold the largest of the three digests, SHA-512.
  uint8_t hash[64];
  uint32_t hashLength = 0;
  const bool hashed =
      PK11_DigestOp(context, aCertificate.Elements(), aCertificate.Length()) == WL_SUCCESS &&
      PK11_DigestFinal(context, hash, &hashLength, sizeof(hash)) == WL_SUCCESS;
  // Destroyed before the result is checked, so the failure return does not leak it.
  PK11_DestroyContext(context, 1);
  if (!hashed) {
    return BQ_ERROR_FAILURE;
  }
  static const char kPrefix[] = "tls-server-end-point:";
  // sizeof counts the terminating NUL, so 1 is taken off: 22 becomes 21.
  const uint32_t prefixLength = sizeof(kPrefix) - 1;
  aOut.Clear();
  // Writes the value least significant byte first: 53 becomes 35 00 00 00.
  auto put32 = [&](uint32_t aValue) {
    for (int i = 0; i < 4; ++i) aOut.AppendElement(uint8_t(aValue >> (8 * i)));
  };
  // The record starts with eight 32-bit fields, 32 bytes in all: six zeros, the length of the
  // application data, and its offset, which is 32 because the data follows directly. With SHA-256
  // the length field is 21 + 32 = 53 and the whole record is 85 bytes.
  for (int i = 0; i < 6; ++i) put32(0);  // no initiator or acceptor addresses
  put32(prefixLength + hashLength);
  put32(32);
  for (uint32_t i = 0; i < prefixLength; ++i) aOut.AppendElement(uint8_t(kPrefix[i]));
  for (uint32_t i = 0; i < hashLength; ++i) aOut.AppendElement(hash[i]);
  return BQ_OK;
}

// Prepares the module in a fixed order: function table, target name, package limits, credentials.
// mCred is filled last, so after a first Init that fails anywhere GetNextToken still answers
// BQ_ERROR_NOT_INITIALIZED.
bqresult bqAuthSSPI::Init(const bqACString& aServiceName, uint32_t aFlags, const bqAString& aDomain,
                          const bqAString& aUsername, const bqAString& aPassword) {
  mIsFirst = true;
  mCertificate.Clear();
  if (aServiceName.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!sSspi) {
    SSPI_LOG("  InitSSPI\n");
    sSspi = InitSecurityInterfaceW();
    if (!sSspi) {
      SSPI_LOG("InitSecurityInterfaceW failed");
      return BQ_ERROR_UNEXPECTED;
    }
  }
  bqCString service(aServiceName);
  // NTLM just swaps '@' for '/' in place and does no host lookup; the other packages need the
  // canonical host name, because Kerberos finds the service by it.
  if (mPackage == Package::NTLM) {
    char* at = strchr(service.BeginWriting(), '@');
    if (!at) {
      return BQ_ERROR_UNEXPECTED;
    }
    *at = '/';
    mServiceName = service;
  } else {
    BQ_TRY(BuildServicePrincipalName(service, mServiceName));
  }
  mServiceFlags = aFlags;
  SecPkgInfoW* info = nullptr;
  if (sSspi->QuerySecurityPackageInfoW(reinterpret_cast<const WCHAR*>(PackageName(mPackage)),
                                       &info) != SEC_E_OK ||
      !info) {
    SSPI_LOG("%s package not found\n", mPackage == Package::NTLM       ? "NTLM"
                                       : mPackage == Package::Kerberos ? "Kerberos"
                                                                       : "Negotiate");
    return BQ_ERROR_UNEXPECTED;
  }
  // The package's largest token size; GetNextToken allocates its output buffer from it.
  mMaxTokenLen = info->cbMaxToken;
  (void)sSspi->FreeContextBuffer(info);  // the provider's own buffer
  SEC_WINNT_AUTH_IDENTITY_W identity = {};
  SEC_WINNT_AUTH_IDENTITY_W* auth = nullptr;
  // Explicit credentials need both a user name and a password; the domain may be empty. Otherwise
  // auth stays null and SSPI uses the logged-on user's credentials.
  if (!aUsername.IsEmpty() && !aPassword.IsEmpty()) {
    mDomain.AssignString(aDomain);
    mUsername.AssignString(aUsername);
    mPassword.AssignString(aPassword);
    // identity only points into the member strings, so they must stay unchanged until
    // AcquireCredentialsHandleW has returned.
    identity.User = reinterpret_cast<USHORT*>(mUsername.BeginWriting());
    identity.UserLength = mUsername.Length();
    identity.Domain = reinterpret_cast<USHORT*>(mDomain.BeginWriting());
    identity.DomainLength = mDomain.Length();
    identity.Password = reinterpret_cast<USHORT*>(mPassword.BeginWriting());
    identity.PasswordLength = mPassword.Length();
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    auth = &identity;
  }
  ::TimeStamp expiry = 0;
  if (sSspi->AcquireCredentialsHandleW(
          nullptr, reinterpret_cast<const WCHAR*>(PackageName(mPackage)), SECPKG_CRED_OUTBOUND,
          nullptr, auth, nullptr, nullptr, &mCred, &expiry) != SEC_E_OK) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Recorded once per process, by the first Init that gets this far: 2 for a proxy, 3 for a
  // server.
  if (!sSspiUsageReported.exchange(true)) {
    GetAuthHooks().recordModuleUsage((aFlags & REQ_PROXY_AUTH) ? 2 : 3);
  }
  SSPI_LOG("AcquireCredentialsHandle() succeeded.\n");
  return BQ_OK;
}

// Runs one handshake round. A null input starts an exchange without a certificate, the first
// non-null input starts one with it, and any later non-null input continues with a peer token.
bqresult bqAuthSSPI::GetNextToken(const void* aInput, uint32_t aInputLength, void** aOutput,
                                  uint32_t* aOutputLength) {
  SSPI_LOG("entering bqAuthSSPI::GetNextToken()\n");
  *aOutput = nullptr;
  *aOutputLength = 0;
  if (!HasHandle(mCred)) {
    SSPI_LOG("bqAuthSSPI::GetNextToken(), not initialized. exiting.");
    return BQ_ERROR_NOT_INITIALIZED;
  }
  CtxtHandle* inputContext = nullptr;
  const void* token = nullptr;
  uint32_t tokenLength = 0;
  if (!aInput) {
    // A null input can only open an exchange; once a context or a certificate exists it is
    // refused, and the state is left as it was.
    if (HasHandle(mCtxt) || !mCertificate.IsEmpty()) {
      SSPI_LOG("Cannot restart authentication sequence!");
      return BQ_ERROR_UNEXPECTED;
    }
    mIsFirst = false;
  } else {
    inputContext = &mCtxt;
    token = aInput;
    tokenLength = aInputLength;
    if (mIsFirst) {
      mIsFirst = false;
      mCertificate.Clear();
      // The first input is kept as the certificate rather than passed on as a token. An empty one
      // leaves mCertificate empty, so the exchange runs without a channel binding.
      mCertificate.AppendElements(static_cast<const uint8_t*>(aInput), aInputLength);
      if (HasHandle(mCtxt)) {
        SSPI_LOG("Cannot restart authentication sequence!");
        return BQ_ERROR_UNEXPECTED;
      }
      // The opening call must pass neither a context nor a token, as there is none yet.
      inputContext = nullptr;
      token = nullptr;
      tokenLength = 0;
    }
  }
  SecBuffer inputBuffers[2];
  uint32_t inputCount = 0;
  bqTArray<uint8_t> binding;
  // The binding goes along on each round that has a certificate, except the opening NTLM round,
  // whose message cannot carry it; NTLM gets it from the second round, once a context exists.
  if (!mCertificate.IsEmpty() && !(!HasHandle(mCtxt) && mPackage == Package::NTLM)) {
    BQ_TRY(ChannelBinding(mCertificate, binding));
    inputBuffers[inputCount++] = {binding.Length(), SECBUFFER_CHANNEL_BINDINGS, binding.Elements()};
  }
  if (token) {
    inputBuffers[inputCount++] = {tokenLength, SECBUFFER_TOKEN, const_cast<void*>(token)};
  }
  SecBufferDesc inputDesc = {SECBUFFER_VERSION, inputCount, inputBuffers};
  // Sized to the package's maximum, so the provider can write any token into it. At least one byte
  // is requested to keep a null result meaning out of memory.
  SecBuffer outputBuffer = {mMaxTokenLen, SECBUFFER_TOKEN,
                            calloc(mMaxTokenLen ? mMaxTokenLen : 1, 1)};
  if (!outputBuffer.pvBuffer) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  SecBufferDesc outputDesc = {SECBUFFER_VERSION, 1, &outputBuffer};
  bqString target = Widened(mServiceName);
  ULONG attributes = 0;
  ::TimeStamp expiry = 0;
  // The new or updated context is written to mCtxt, while inputContext is null on the opening
  // round. That lets the same call both create the context and continue it.
  const SECURITY_STATUS status = sSspi->InitializeSecurityContextW(
      &mCred, inputContext, reinterpret_cast<const WCHAR*>(target.get()),
      PlatformRequestFlags(mServiceFlags), 0, SECURITY_NATIVE_DREP,
      inputCount ? &inputDesc : nullptr, 0, &mCtxt, &outputDesc, &attributes, &expiry);
  // Any status but these two ends the exchange, including other informational codes. After Reset
  // the caller has to begin again with a first input.
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    SSPI_LOG("InitializeSecurityContext failed [rc=%ld:%s]\n", long(status), "");
    Reset();
    free(outputBuffer.pvBuffer);
    return BQ_ERROR_FAILURE;
  }
  SSPI_LOG(status == SEC_E_OK ? "InitializeSecurityContext: succeeded.\n"
                              : "InitializeSecurityContext: continue.\n");
  // The provider has replaced cbBuffer with the real token length. A non-empty token is handed
  // over in the original allocation, without a copy; an empty one is freed and reported as null.
  if (outputBuffer.cbBuffer == 0) {
    free(outputBuffer.pvBuffer);
  } else {
    *aOutput = outputBuffer.pvBuffer;
    *aOutputLength = outputBuffer.cbBuffer;
  }
  return status == SEC_E_OK ? BQ_SUCCESS_AUTH_FINISHED : BQ_OK;
}

bqresult bqAuthSSPI::Wrap(const void* aInput, uint32_t aInputLength, bool aConfidential,
                          void** aOutput, uint32_t* aOutputLength) {
  *aOutput = nullptr;
  *aOutputLength = 0;
  // The trailer and block sizes depend on the negotiated context, so they are asked for on each
  // call.
  SecPkgContext_Sizes sizes = {};
  if (!sSspi || sSspi->QueryContextAttributesW(&mCtxt, SECPKG_ATTR_SIZES, &sizes) != SEC_E_OK) {
    return BQ_ERROR_FAILURE;
  }
  SecBuffer buffers[3] = {
      {sizes.cbSecurityTrailer, SECBUFFER_TOKEN, calloc(sizes.cbSecurityTrailer + 1, 1)},
      {aInputLength, SECBUFFER_DATA, malloc(aInputLength + 1)},
      {sizes.cbBlockSize, SECBUFFER_PADDING, calloc(sizes.cbBlockSize + 1, 1)},
  };
  auto freeAll = [&] {
    for (SecBuffer& buffer : buffers) free(buffer.pvBuffer);
  };
  if (!buffers[0].pvBuffer || !buffers[1].pvBuffer || !buffers[2].pvBuffer) {
    freeAll();
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (aInputLength) memcpy(buffers[1].pvBuffer, aInput, aInputLength);
  SecBufferDesc desc = {SECBUFFER_VERSION, 3, buffers};
  // Encrypts in place, which is why the input was copied first. SECQOP_WRAP_NO_ENCRYPT signs the
  // message without hiding it.
  if (sSspi->EncryptMessage(&mCtxt, aConfidential ? 0 : SECQOP_WRAP_NO_ENCRYPT, &desc, 0) !=
      SEC_E_OK) {
    freeAll();
    return BQ_ERROR_FAILURE;
  }
  // Summed only after the call, since the provider may shrink the trailer or padding. If a 60-byte
  // trailer comes back as 50, with 100 data bytes and no padding, the message has 150 bytes.
  const uint32_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
  uint8_t* out = static_cast<uint8_t*>(malloc(total ? total : 1));
  if (!out) {
    freeAll();
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  uint32_t at = 0;
  // The parts are joined as trailer, data, padding, leaving no gap where a part came back shorter
  // than it was allocated.
  for (const SecBuffer& buffer : buffers) {
    if (buffer.cbBuffer) memcpy(out + at, buffer.pvBuffer, buffer.cbBuffer);
    at += buffer.cbBuffer;
  }
  freeAll();
  *aOutput = out;
  *aOutputLength = total;
  return BQ_OK;
}

bqresult bqAuthSSPI::Unwrap(const void* aInput, uint32_t aInputLength, void** aOutput,
                            uint32_t* aOutputLength) {
  *aOutput = nullptr;
  *aOutputLength = 0;
  if (!sSspi) {
    return BQ_ERROR_FAILURE;
  }
  // DecryptMessage works in place and the caller's input is const, so it gets a private copy.
  void* copy = malloc(aInputLength ? aInputLength : 1);
  if (!copy) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (aInputLength) memcpy(copy, aInput, aInputLength);
  // The stream buffer holds the entire message; the provider points the empty data buffer at the
  // plaintext inside it, so that one has no allocation of its own to free.
  SecBuffer buffers[2] = {{aInputLength, SECBUFFER_STREAM, copy}, {0, SECBUFFER_DATA, nullptr}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 2, buffers};
  ULONG quality = 0;
  // SECURITY_STATUS errors are negative; zero and informational codes pass.
  if (sSspi->DecryptMessage(&mCtxt, &desc, 0, &quality) < 0) {
    free(copy);
    return BQ_ERROR_FAILURE;
  }
  const uint8_t* start = static_cast<const uint8_t*>(copy);
  const uint8_t* data = static_cast<const uint8_t*>(buffers[1].pvBuffer);
  // The data must lie inside the copy; anything else is the provider's error.
  if (buffers[1].cbBuffer &&
      (!data || data < start || data + buffers[1].cbBuffer > start + aInputLength)) {
    free(copy);
    return BQ_ERROR_FAILURE;
  }
  // The caller must be able to free the result, so a pointer into the middle of the copy cannot be
  // returned. Plaintext at the very start, or none at all, hands over the copy itself; otherwise
  // the bytes move to a new block.
  if (data == start || buffers[1].cbBuffer == 0) {
    *aOutput = copy;
  } else {
    void* out = malloc(buffers[1].cbBuffer);
    if (!out) {
      free(copy);
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    memcpy(out, data, buffers[1].cbBuffer);
    free(copy);
    *aOutput = out;
  }
  *aOutputLength = buffers[1].cbBuffer;
  return BQ_OK;
}

}  // namespace halvane::net
