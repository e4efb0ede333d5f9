// Arbitrary bytes as a token, with both callbacks accepting: the status is always one of the
// defined ones and nothing reads outside the token.
#include <stdlib.h>

#include "dom/origin-trials/OriginTrialToken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  TokenCheckCallbacks callbacks{
      [](const uint8_t*, size_t aLength, const uint8_t*, size_t, void*) { return aLength == 64; },
      [](const char*, size_t, bool, bool, bool, void*) { return true; }, nullptr};
  TokenCheckResult result;
  halvane::origintrials::ValidateTokenAt(&result, aData, aSize, &callbacks, 1700000000);
  if (result.status > kTokenOriginRejected) {
    abort();
  }
  return 0;
}
