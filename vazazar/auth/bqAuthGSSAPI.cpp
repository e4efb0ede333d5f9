/*
 * Finds a GSSAPI library at run time, resolves the ten calls it needs, and drives a security
 * context through them to make tokens and to wrap or unwrap messages. The resolved calls sit in
 * one table shared by the whole process; the first module constructed fills it and Shutdown
 * empties it. A module goes through Init, which stores the service name, then GetNextToken once
 * per round until it reports BQ_SUCCESS_AUTH_FINISHED, and then Wrap and Unwrap on the same
 * context. Output buffers are malloc'ed copies that the caller frees, while the library's own
 * buffers go back to the library.
 */
#include "vazazar/auth/bqAuthGSSAPI.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/auth/AuthNeighbours.h"

namespace halvane::net {

// Defined outside the unnamed namespace because the SSPI module and the HTTP Negotiate code
// declare the same handle extern and log through it.
halvane::LazyLogModuleHandle gNegotiateLog("negotiateauth");
#define AUTH_LOG(...) HLV_LOG(gNegotiateLog, halvane::LogLevel::Debug, __VA_ARGS__)

namespace {

using namespace gss;

// Object identifiers: the Kerberos 5 mechanism, SPNEGO and the host-based service name type.
uint8_t kKerberosOID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
uint8_t kSPNEGOOID[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
uint8_t kHostBasedServiceOID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x01, 0x04};
// The length comes from sizeof because the identifiers are raw bytes with no terminator. The
// descriptors are not const, since gss_OID is a pointer to non-const.
gss_OID_desc sKerberos = {sizeof(kKerberosOID), kKerberosOID};
gss_OID_desc sSPNEGO = {sizeof(kSPNEGOOID), kSPNEGOOID};
gss_OID_desc sHostBasedService = {sizeof(kHostBasedServiceOID), kHostBasedServiceOID};

// Either wholly empty or wholly filled: LoadGssLibrary publishes it only once each symbol has been
// found. That is why a test of mLibrary alone is enough before calling through any of the
// pointers.
struct GssLibrary {
  KTLibrary* mLibrary = nullptr;
  DisplayStatusFn displayStatus = nullptr;
  InitSecContextFn initSecContext = nullptr;
  IndicateMechsFn indicateMechs = nullptr;
  ReleaseOidSetFn releaseOidSet = nullptr;
  DeleteSecContextFn deleteSecContext = nullptr;
  ImportNameFn importName = nullptr;
  ReleaseBufferFn releaseBuffer = nullptr;
  ReleaseNameFn releaseName = nullptr;
  WrapFn wrap = nullptr;
  UnwrapFn unwrap = nullptr;
};
GssLibrary sGss;
// Makes the usage record a once-per-process event, however many modules are initialised, until
// Shutdown clears it.
std::atomic<bool> sGssUsageReported{false};

// The system's library, by its full path: the loader looks for bare names only beside the
// program.
constexpr char kSystemGssLibrary[] = "/usr/lib/x86_64-linux-gnu/libgssapi_krb5.so.2";

KTLibrary* LoadByUTF16(const bqAString& aPath) {
  KTLibSpec spec;
  spec.type = KT_LibSpec_PathnameU;
  spec.value.pathname_u = aPath.get();
  return KT_LoadLibraryWithFlags(spec, 0);
}

// Fills sGss, or leaves it empty on failure. A configured library is the sole candidate: if it
// does not load, neither default is tried.
void LoadGssLibrary() {
  bqCString configured;
  if (BQ_FAILED(Preferences::GetCStringInto("network.negotiate-auth.gsslib", configured))) {
    configured.Truncate();
  }
  KTLibrary* library = nullptr;
  if (!configured.IsEmpty()) {
    AUTH_LOG("Attempting to load user specified library [%s]\n", configured.get());
    // Widens byte by byte. The cast through uint8_t keeps a byte above 0x7F from being
    // sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
    bqString wide;
    for (uint32_t i = 0; i < configured.Length(); ++i) {
      wide.AppendChar(char16_t(uint8_t(configured.get()[i])));
    }
    library = LoadByUTF16(wide);
  } else {
    library = LoadByUTF16(bqString(u"gssapi64.dll"));
    if (!library) {
      KTLibSpec spec;
      spec.type = KT_LibSpec_Pathname;
      spec.value.pathname = kSystemGssLibrary;
      library = KT_LoadLibraryWithFlags(spec, 0);
    }
  }
  if (!library) {
    AUTH_LOG("Fail to load gssapi library\n");
    return;
  }
  AUTH_LOG("Attempting to load gss functions\n");
  // Symbols are resolved into a local table, so a library that turns out to be incomplete never
  // shows up half-filled in sGss.
  GssLibrary loaded;
  loaded.mLibrary = library;
  struct Symbol {
    const char* mName;
    KTFuncPtr* mSlot;
  };
  const Symbol kSymbols[] = {
      {"gss_display_status", reinterpret_cast<KTFuncPtr*>(&loaded.displayStatus)},
      {"gss_init_sec_context", reinterpret_cast<KTFuncPtr*>(&loaded.initSecContext)},
      {"gss_indicate_mechs", reinterpret_cast<KTFuncPtr*>(&loaded.indicateMechs)},
      {"gss_release_oid_set", reinterpret_cast<KTFuncPtr*>(&loaded.releaseOidSet)},
      {"gss_delete_sec_context", reinterpret_cast<KTFuncPtr*>(&loaded.deleteSecContext)},
      {"gss_import_name", reinterpret_cast<KTFuncPtr*>(&loaded.importName)},
      {"gss_release_buffer", reinterpret_cast<KTFuncPtr*>(&loaded.releaseBuffer)},
      {"gss_release_name", reinterpret_cast<KTFuncPtr*>(&loaded.releaseName)},
      {"gss_wrap", reinterpret_cast<KTFuncPtr*>(&loaded.wrap)},
      {"gss_unwrap", reinterpret_cast<KTFuncPtr*>(&loaded.unwrap)},
  };
  // Each slot is written through its address in the local table, so a new GSSAPI call needs both a
  // member in GssLibrary and a row in kSymbols. One missing name rejects the whole library.
  for (const Symbol& symbol : kSymbols) {
    *symbol.mSlot = KT_FindFunctionSymbol(library, symbol.mName);
    if (!*symbol.mSlot) {
      AUTH_LOG("Fail to load %s function from gssapi library\n", symbol.mName);
      (void)KT_UnloadLibrary(library);  // the module stays unusable either way
      return;
    }
  }
  sGss = loaded;
}

// Turns a major and minor status pair into text, one line per message. It returns early unless
// debug logging is on, so failure paths can call it freely without paying for the lookups.
void LogGssStatus(const char* aPrefix, OM_uint32 aMajor, OM_uint32 aMinor) {
  if (!HLV_LOG_TEST(gNegotiateLog, halvane::LogLevel::Debug) || !sGss.mLibrary) {
    return;
  }
  std::string text = std::string(aPrefix) + ": ";
  OM_uint32 context = 0;
  // Status text can come in several pieces, with a nonzero context meaning that more remain. The
  // loop ends when the context is back to 0 or the mechanism lookup fails, and the limit of 16
  // stops a library that never clears it.
  for (int round = 0; round < 16; ++round) {
    OM_uint32 minor = 0;
    gss_buffer_desc message = {0, nullptr};
    (void)sGss.displayStatus(&minor, aMajor, GSS_C_GSS_CODE, nullptr, &context, &message);
    if (message.value) {
      // Appended by length, because a GSSAPI buffer is counted and need not end in a NUL.
      text.append(static_cast<const char*>(message.value), message.length);
      text.push_back('\n');
      (void)sGss.releaseBuffer(&minor, &message);
    }
    gss_buffer_desc mech = {0, nullptr};
    const OM_uint32 major =
        sGss.displayStatus(&minor, aMinor, GSS_C_MECH_CODE, nullptr, &context, &mech);
    if (mech.value) {
      text.append(static_cast<const char*>(mech.value), mech.length);
      text.push_back('\n');
      (void)sGss.releaseBuffer(&minor, &mech);
    }
    if (IsError(major) || context == 0) {
      break;
    }
  }
  AUTH_LOG("%s\n", text.c_str());
}

// A malloc'ed copy of aBuffer, or null when it is empty (aAlways: an empty copy too).
void* CopyOut(const gss_buffer_desc& aBuffer, uint32_t* aLength, bool aAlways) {
  *aLength = uint32_t(aBuffer.length);
  // Callers of GetNextToken and Unwrap see "no output" as a null pointer with length 0. Wrap
  // passes aAlways and gets a pointer it can free even for length 0.
  if (aBuffer.length == 0 && !aAlways) {
    return nullptr;
  }
  // Asks for at least one byte, since malloc(0) may return null and would then look like a failed
  // allocation.
  void* out = malloc(aBuffer.length ? aBuffer.length : 1);
  if (out && aBuffer.length) {
    memcpy(out, aBuffer.value, aBuffer.length);
  }
  return out;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqAuthGSSAPI, bqIAuthTokenModule)

bool bqAuthGSSAPI::LibraryLoaded() { return sGss.mLibrary != nullptr; }

void bqAuthGSSAPI::UnloadLibraryForTesting() { Shutdown(); }

// Empties the table after the unload so that no stale function pointer can be called. A module
// that is still alive then answers BQ_ERROR_NOT_INITIALIZED, and its Reset drops the context
// pointer without calling into the library.
void bqAuthGSSAPI::Shutdown() {
  if (sGss.mLibrary) {
    (void)KT_UnloadLibrary(sGss.mLibrary);  // the process is done with it either way
  }
  sGss = GssLibrary();
  sGssUsageReported = false;
}

// Loads the library if the table is empty, so a failed load is tried again by the next module
// constructed. A Negotiate module then looks for SPNEGO among the library's mechanisms; a Kerberos
// module skips this and keeps mUseSPNEGO false.
bqAuthGSSAPI::bqAuthGSSAPI(Package aPackage) {
  AUTH_LOG("entering bqAuthGSSAPI::bqAuthGSSAPI()\n");
  if (!sGss.mLibrary) {
    LoadGssLibrary();
  }
  if (!sGss.mLibrary || aPackage != Package::Negotiate) {
    return;
  }
  OM_uint32 minor = 0;
  gss_OID_set mechs = nullptr;
  const OM_uint32 major = sGss.indicateMechs(&minor, &mechs);
  // The same threshold as IsError: warnings and other supplementary bits in the low 16 do not
  // spoil the list.
  if (major <= 0xFFFF && mechs) {
    for (size_t i = 0; i < mechs->count; ++i) {
      const gss_OID_desc& mech = mechs->elements[i];
      // The length is compared first, so memcmp reads exactly the six bytes that both identifiers
      // have.
      if (mech.length == sSPNEGO.length && memcmp(mech.elements, kSPNEGOOID, mech.length) == 0) {
        mUseSPNEGO = true;
        break;
      }
    }
    (void)sGss.releaseOidSet(&minor, &mechs);
  }
}

bqAuthGSSAPI::~bqAuthGSSAPI() { Reset(); }

// Ends the current exchange but keeps the service name, flags and mechanism, so the next
// GetNextToken can start afresh without another Init.
void bqAuthGSSAPI::Reset() {
  if (sGss.mLibrary && mContext) {
    OM_uint32 minor = 0;
    (void)sGss.deleteSecContext(&minor, &mContext, nullptr);  // nothing to do about a failure
  }
  mContext = nullptr;
  mComplete = false;
}

// The domain, user name and password are ignored: GetNextToken passes a null credential handle,
// which makes GSSAPI use the default credentials of the process.
bqresult bqAuthGSSAPI::Init(const bqACString& aServiceName, uint32_t aFlags, const bqAString&,
                            const bqAString&, const bqAString&) {
  if (aServiceName.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  AUTH_LOG("entering bqAuthGSSAPI::Init()\n");
  if (!sGss.mLibrary) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  mServiceName.AssignString(aServiceName);
  mServiceFlags = aFlags;
  // exchange returns the old value, so just the first successful Init records anything: 6 for a
  // proxy, 7 for a server.
  if (!sGssUsageReported.exchange(true)) {
    GetAuthHooks().recordModuleUsage((aFlags & REQ_PROXY_AUTH) ? 6 : 7);
  }
  return BQ_OK;
}

// Runs one round of the handshake. A null aInput is accepted only while no context exists; a
// non-null one is handed over as the peer's token, even with length 0.
bqresult bqAuthGSSAPI::GetNextToken(const void* aInput, uint32_t aInputLength, void** aOutput,
                                    uint32_t* aOutputLength) {
  AUTH_LOG("entering bqAuthGSSAPI::GetNextToken()\n");
  *aOutput = nullptr;
  *aOutputLength = 0;
  if (!sGss.mLibrary) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // A finished context cannot take more tokens, so a further call drops it and begins a new
  // exchange.
  if (mComplete) {
    Reset();
  }
  OM_uint32 minor = 0;
  // The length includes the terminating NUL: "HTTP@host" has 9 characters and is passed as 10.
  gss_buffer_desc nameBuffer = {mServiceName.Length() + 1, const_cast<char*>(mServiceName.get())};
  gss_name_t server = nullptr;
  OM_uint32 major = sGss.importName(&minor, &nameBuffer, &sHostBasedService, &server);
  if (IsError(major)) {
    LogGssStatus("gss_import_name() failed", major, minor);
    return BQ_ERROR_FAILURE;
  }
  gss_buffer_desc input = {aInputLength, const_cast<void*>(aInput)};
  gss_buffer_t inputToken = nullptr;
  if (aInput) {
    inputToken = &input;
  } else if (mContext) {
    AUTH_LOG("Cannot restart authentication sequence!");
    (void)sGss.releaseName(&minor, &server);  // a leaked name is all a failure could cost
    return BQ_ERROR_UNEXPECTED;
  }
  gss_buffer_desc output = {0, nullptr};
  // The context goes in by address: the library creates it on the first round and updates it on
  // later ones. Without SPNEGO in the mechanism list, a Negotiate module sends plain Kerberos
  // tokens.
  major =
      sGss.initSecContext(&minor, nullptr, &mContext, server, mUseSPNEGO ? &sSPNEGO : &sKerberos,
                          PlatformRequestFlags(mServiceFlags), GSS_C_INDEFINITE, nullptr,
                          inputToken, nullptr, &output, nullptr, nullptr);
  bqresult rv;
  if (IsError(major)) {
    LogGssStatus("gss_init_sec_context() failed", major, minor);
    Reset();
    rv = BQ_ERROR_FAILURE;
  } else {
    // A non-error major other than GSS_S_COMPLETE, such as 1 for "continue needed", returns BQ_OK,
    // and the caller must bring the peer's next token.
    if (major == GSS_S_COMPLETE) {
      mComplete = true;
    }
    *aOutput = CopyOut(output, aOutputLength, false);
    rv = major == GSS_S_COMPLETE ? BQ_SUCCESS_AUTH_FINISHED : BQ_OK;
  }
  // Released on the error path too, since a failing call may still have produced a token.
  if (output.value) {
    (void)sGss.releaseBuffer(&minor, &output);  // as above
  }
  (void)sGss.releaseName(&minor, &server);  // as above
  AUTH_LOG("  leaving bqAuthGSSAPI::GetNextToken [rv=%x]", unsigned(rv));
  return rv;
}

bqresult bqAuthGSSAPI::Wrap(const void* aInput, uint32_t aInputLength, bool aConfidential,
                            void** aOutput, uint32_t* aOutputLength) {
  *aOutput = nullptr;
  *aOutputLength = 0;
  if (!sGss.mLibrary) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  OM_uint32 minor = 0;
  gss_buffer_desc input = {aInputLength, const_cast<void*>(aInput)};
  gss_buffer_desc output = {0, nullptr};
  const OM_uint32 major =
      sGss.wrap(&minor, mContext, aConfidential ? 1 : 0, 0, &input, nullptr, &output);
  // A failed wrap discards the context, so the caller has to go through GetNextToken again before
  // wrapping more. Unwrap does the same.
  if (IsError(major)) {
    LogGssStatus("gss_wrap() failed", major, minor);
    Reset();
    return BQ_ERROR_FAILURE;
  }
  *aOutput = CopyOut(output, aOutputLength, true);
  (void)sGss.releaseBuffer(&minor, &output);  // as above
  return BQ_OK;
}

bqresult bqAuthGSSAPI::Unwrap(const void* aInput, uint32_t aInputLength, void** aOutput,
                              uint32_t* aOutputLength) {
  *aOutput = nullptr;
  *aOutputLength = 0;
  if (!sGss.mLibrary) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  OM_uint32 minor = 0;
  gss_buffer_desc input = {aInputLength, const_cast<void*>(aInput)};
  gss_buffer_desc output = {0, nullptr};
  // The two null arguments decline the confidentiality state and quality of protection, so the
  // caller does not learn whether the message was encrypted.
  const OM_uint32 major = sGss.unwrap(&minor, mContext, &input, &output, nullptr, nullptr);
  if (IsError(major)) {
    LogGssStatus("gss_unwrap() failed", major, minor);
    Reset();
    return BQ_ERROR_FAILURE;
  }
  *aOutput = CopyOut(output, aOutputLength, false);
  (void)sGss.releaseBuffer(&minor, &output);  // as above
  return BQ_OK;
}

}  // namespace halvane::net
