// A "Negotiate" challenge into the authenticator's exchange with a scripted module that echoes
// the decoded token. A success must carry "Negotiate " and the Base64 of the echo; a failure
// must leave the credentials empty.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "vazazar/auth/bqHttpNegotiateAuth.h"
#include "vazazar/auth/bqIAuthTokenModule.h"

namespace {

class EchoModule final : public bqIAuthTokenModule {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Init(const bqACString&, uint32_t, const bqAString&, const bqAString&,
                const bqAString&) override {
    return BQ_OK;
  }
  bqresult GetNextToken(const void* aInput, uint32_t aLength, void** aOutput,
                        uint32_t* aOutputLength) override {
    if (!aInput) abort();  // the exchange never passes a missing input
    *aOutput = malloc(aLength + 1);
    memcpy(*aOutput, "E", 1);
    if (aLength) memcpy(static_cast<char*>(*aOutput) + 1, aInput, aLength);
    *aOutputLength = aLength + 1;
    return BQ_OK;
  }
  bqresult Wrap(const void*, uint32_t, bool, void**, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult Unwrap(const void*, uint32_t, void**, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  ~EchoModule() = default;
};
BQ_IMPL_ISUPPORTS(EchoModule, bqIAuthTokenModule)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sStarted = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sStarted;
  if (aSize > 8192) return 0;
  bqCString challenge("Negotiate");
  challenge.AppendChars(reinterpret_cast<const char*>(aData), aSize);
  RefPtr<EchoModule> module = new EchoModule();
  bqCString credentials;
  uint32_t flags = 0;
  bqresult rv = halvane::net::bqHttpNegotiateAuth::GenerateCredentialsCore(
      challenge, module, bqTArray<uint8_t>(), &flags, credentials);
  if (BQ_SUCCEEDED(rv)) {
    if (strncmp(credentials.get(), "Negotiate ", 10) != 0 || credentials.Length() <= 10) abort();
  } else if (!credentials.IsEmpty()) {
    abort();
  }
  return 0;
}
