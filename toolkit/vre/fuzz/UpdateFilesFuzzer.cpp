// The updater's "update.status" and "update.version" read from arbitrary bytes: every input gives
// one of the statuses and one answer, and reads stay inside the bytes given.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "toolkit/vre/UpdateDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // An exact-size copy, so that a read past the input is caught.
  std::vector<char> bytes(aData, aData + aSize);
  const halvane::UpdateStatus status = halvane::UpdateStatusFromBytes(bytes.data(), bytes.size());
  if (uint8_t(status) > uint8_t(halvane::UpdateStatus::kAppliedService)) abort();
  (void)halvane::IsVersionTextOlderThanApp(bytes.data(), bytes.size(), "100.0");
  return 0;
}
