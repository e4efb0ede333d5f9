// Feeds arbitrary bytes to the target's reader of the recorded policy (the bytes come from the
// broker's process): whatever it accepts must serialise back to exactly the bytes it read.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "platform/duvurova/PolicyRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view bytes(reinterpret_cast<const char*>(aData), aSize);
  sandbox::PolicyRecord record;
  if (!sandbox::ParsePolicyRecord(bytes, &record)) return 0;
  std::string written;
  sandbox::SerializePolicyRecord(record, &written);
  if (written != bytes) abort();
  return 0;
}
