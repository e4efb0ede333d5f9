// The payloads of a forwarded command line, which come from another process: the first byte
// picks the type-3 (UTF-8) or type-2 (UTF-16) parser, the rest is the payload. Whatever parses
// is a command line whose arguments can all be read.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "toolkit/vre/WinRemoteMessage.h"
#include "toolkit/vre/bqICommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) {
    return 0;
  }
  const uintptr_t kind =
      (aData[0] & 1) ? halvane::remote::kUtf8CommandLine : halvane::remote::kUtf16CommandLine;
  // An exact-size copy, so that a read past the payload is caught.
  std::vector<uint8_t> payload(aData + 1, aData + aSize);
  bqCOMPtr<bqICommandLineRunner> cmdLine;
  const bqresult rv = halvane::remote::ParseCommandLinePayload(
      kind, payload.empty() ? nullptr : payload.data(), payload.size(), getter_AddRefs(cmdLine));
  if (BQ_SUCCEEDED(rv) != bool(cmdLine)) {
    abort();
  }
  if (cmdLine) {
    int32_t length = -1;
    uint32_t state = 0;
    if (BQ_FAILED(cmdLine->GetLength(&length)) || length < 0 ||
        BQ_FAILED(cmdLine->GetState(&state)) || state != bqICommandLine::STATE_REMOTE_AUTO) {
      abort();
    }
    for (int32_t i = 0; i < length; ++i) {
      bqString arg;
      if (BQ_FAILED(cmdLine->GetArgument(i, arg))) {
        abort();
      }
    }
  }
  return 0;
}
