// The authentication modules behind the Negotiate and NTLM authenticators: each makes the tokens
// of a multi-step security handshake for one service ("service@host"), one GetNextToken per
// step, and can wrap and unwrap messages with the context it built. Made by name:
//
//   bqCOMPtr<bqIAuthTokenModule> module = CreateAuthModule("negotiate-gss");
//   if (module && BQ_SUCCEEDED(module->Init("HTTP@server.test"_ns, 0, u""_ns, u""_ns, u""_ns))) ...
#ifndef VAZAZAR_AUTH_BQIAUTHTOKENMODULE_H_
#define VAZAZAR_AUTH_BQIAUTHTOKENMODULE_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIAuthTokenModule : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6e35dbc0, 0x49ef, 0x4e2c, {0xb1, 0xea, 0xb7, 0x2e, 0xc6, 0x4b, 0xfe, 0x61}})
  static constexpr uint32_t REQ_MUTUAL_AUTH = 1;
  static constexpr uint32_t REQ_DELEGATE = 2;
  static constexpr uint32_t REQ_PROXY_AUTH = 4;

  virtual bqresult Init(const bqACString& aServiceName, uint32_t aFlags, const bqAString& aDomain,
                        const bqAString& aUsername, const bqAString& aPassword) = 0;
  // aInput may be null. The output is malloc'ed and belongs to the caller (null when empty).
  // BQ_OK: more steps follow; BQ_SUCCESS_AUTH_FINISHED: the context is complete.
  virtual bqresult GetNextToken(const void* aInput, uint32_t aInputLength, void** aOutput,
                                uint32_t* aOutputLength) = 0;
  virtual bqresult Wrap(const void* aInput, uint32_t aInputLength, bool aConfidential,
                        void** aOutput, uint32_t* aOutputLength) = 0;
  virtual bqresult Unwrap(const void* aInput, uint32_t aInputLength, void** aOutput,
                          uint32_t* aOutputLength) = 0;

 protected:
  ~bqIAuthTokenModule() = default;
};

namespace halvane::net {

// A new module for aName ("kerb-gss", "negotiate-gss", "negotiate-sspi", "kerb-sspi",
// "sys-ntlm", "sasl-gssapi", "ntlm"), or null.
bqCOMPtr<bqIAuthTokenModule> CreateAuthModule(const char* aName);

// The platform request flags of the module flags: mutual authentication 2, delegation 1.
inline uint32_t PlatformRequestFlags(uint32_t aModuleFlags) {
  return ((aModuleFlags & bqIAuthTokenModule::REQ_MUTUAL_AUTH) ? 2u : 0u) |
         ((aModuleFlags & bqIAuthTokenModule::REQ_DELEGATE) ? 1u : 0u);
}

}  // namespace halvane::net

#endif  // VAZAZAR_AUTH_BQIAUTHTOKENMODULE_H_
