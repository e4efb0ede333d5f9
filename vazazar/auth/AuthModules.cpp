// The module factory and the SASL GSSAPI module.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/winnls.h"
#include "vazazar/auth/bqAuthGSSAPI.h"
#include "vazazar/auth/bqAuthSSPI.h"
#include "vazazar/auth/bqIAuthTokenModule.h"

namespace halvane::net {
namespace {

// The SASL GSSAPI exchange (RFC 4752) over a Kerberos module: the Kerberos steps, then one
// security-layer message that asks for no layer and names the user.
class SaslGssapiModule final : public bqIAuthTokenModule {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Init(const bqACString& aServiceName, uint32_t aFlags, const bqAString&,
                const bqAString& aUsername, const bqAString&) override {
    mUsername.AssignString(aUsername);
    bool useSSPI = false;
    if (BQ_FAILED(Preferences::GetBoolInto("network.auth.use-sspi", &useSSPI))) {
      useSSPI = false;
    }
    // The preference picks which Kerberos module does the inner steps; a failed read counts as
    // false, so the GSS module is the default.
    mInner = CreateAuthModule(useSSPI ? "kerb-sspi" : "kerb-gss");
    if (mInner) {
      // The inner module's answer shows at its first step.
      (void)mInner->Init(aServiceName, aFlags | REQ_MUTUAL_AUTH, bqString(), bqString(),
                         bqString());
    }
    // Success is reported even with no inner module; GetNextToken then answers
    // BQ_ERROR_NOT_INITIALIZED.
    return BQ_OK;
  }

  // Runs in two stages told apart by mReady. Tokens first pass through the inner module until it
  // finishes; the next non-empty input is then taken as the server's wrapped message and answered
  // with the wrapped reply that ends the exchange.
  bqresult GetNextToken(const void* aInput, uint32_t aInputLength, void** aOutput,
                        uint32_t* aOutputLength) override {
    *aOutput = nullptr;
    *aOutputLength = 0;
    if (!mInner) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    if (!mReady) {
      bqresult rv = mInner->GetNextToken(aInput, aInputLength, aOutput, aOutputLength);
      if (rv == BQ_SUCCESS_AUTH_FINISHED) {
        mReady = true;
        // Finished for Kerberos only: BQ_OK instead of the finished code tells the caller that the
        // exchange goes on.
        return BQ_OK;
      }
      return rv;
    }
    if (!aInput || aInputLength == 0) {
      return BQ_OK;
    }
    void* unwrapped = nullptr;
    uint32_t unwrappedLength = 0;
    bqresult rv = mInner->Unwrap(aInput, aInputLength, &unwrapped, &unwrappedLength);
    free(unwrapped);
    if (BQ_FAILED(rv)) {
      // Makes the next call start again at the inner module's stage.
      mReady = false;
      return rv;
    }
    std::vector<char> name;
    if (!mUsername.IsEmpty()) {
      // The first call has no buffer and only returns the byte count. The length is passed
      // explicitly, so no terminating zero enters the message.
      const int length = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(mUsername.get()),
                                             int(mUsername.Length()), nullptr, 0, nullptr, nullptr);
      if (length > 0) {
        name.resize(size_t(length));
        (void)WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(mUsername.get()),
                                  int(mUsername.Length()), name.data(), length, nullptr,
                                  nullptr);  // sized by the first call
      }
    }
    // Byte 0 is the RFC 4752 layer choice, where 1 means none, and the next three are the maximum
    // message size, 0 here. For the user bob the message is 01 00 00 00 62 6F 62.
    std::vector<uint8_t> message = {1, 0, 0, 0};
    message.insert(message.end(), name.begin(), name.end());
    rv = mInner->Wrap(message.data(), uint32_t(message.size()), false, aOutput, aOutputLength);
    mReady = false;
    return BQ_FAILED(rv) ? rv : BQ_SUCCESS_AUTH_FINISHED;
  }

  // The exchange asks for no layer, so there is nothing to wrap once it is over.
  bqresult Wrap(const void*, uint32_t, bool, void**, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult Unwrap(const void*, uint32_t, void**, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  // Private, so that the reference count alone ends the object's life.
  ~SaslGssapiModule() = default;
  bqCOMPtr<bqIAuthTokenModule> mInner;
  bqString mUsername;
  // True from the inner module's finish until the final message has been answered or has failed.
  bool mReady = false;
};
BQ_IMPL_ISUPPORTS(SaslGssapiModule, bqIAuthTokenModule)

}  // namespace

// Names must match exactly, case included; an unknown one gives null, which callers have to check.
// Init has not been called on the result.
bqCOMPtr<bqIAuthTokenModule> CreateAuthModule(const char* aName) {
  bqCOMPtr<bqIAuthTokenModule> module;
  if (strcmp(aName, "kerb-gss") == 0) {
    module = new bqAuthGSSAPI(bqAuthGSSAPI::Package::Kerberos);
  } else if (strcmp(aName, "negotiate-gss") == 0) {
    module = new bqAuthGSSAPI(bqAuthGSSAPI::Package::Negotiate);
  } else if (strcmp(aName, "negotiate-sspi") == 0) {
    module = new bqAuthSSPI(bqAuthSSPI::Package::Negotiate);
  } else if (strcmp(aName, "kerb-sspi") == 0) {
    module = new bqAuthSSPI(bqAuthSSPI::Package::Kerberos);
  } else if (strcmp(aName, "sys-ntlm") == 0) {
    module = new bqAuthSSPI(bqAuthSSPI::Package::NTLM);
  } else if (strcmp(aName, "sasl-gssapi") == 0) {
    module = new SaslGssapiModule();
  }
  // The internal NTLM module ("ntlm") is not part of this build: no module.
  return module;
}

}  // namespace halvane::net
