// Arbitrary bytes as a COSE signature entry (signed archives come from outside), with a callback
// that counts its calls and checks what it is given. The payload is fixed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "security/cose/CoseVerify.h"

namespace {

void Check(bool aHolds) {
  if (!aHolds) abort();
}

bool Count(const uint8_t* aSigned, size_t aSignedLength, const uint8_t* const* aCerts,
           size_t aCertCount, const size_t* aCertLengths, const uint8_t*, size_t, const uint8_t*,
           size_t, uint8_t aAlgorithm, void* aContext) {
  Check(aSigned && aSignedLength > 0 && aCerts && aCertLengths && aAlgorithm <= 3);
  for (size_t i = 0; i < aCertCount; ++i) {
    // Touch every byte so that an overrun shows.
    volatile uint8_t sink = 0;
    for (size_t j = 0; j < aCertLengths[i]; ++j) sink = sink ^ aCerts[i][j];
  }
  ++*static_cast<size_t*>(aContext);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const uint8_t kPayload[] = "Manifest-Version: 1.0\n";
  size_t calls = 0;
  const bool verified =
      verify_cose_signature(kPayload, sizeof(kPayload) - 1, aData, aSize, &calls, Count);
  Check(!verified || calls > 0);
  return 0;
}
