// Parses arbitrary bytes (read as Latin-1) as a Link header; every kept link has a target and
// a "rel".
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/mime/LinkHeader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  bqString header;
  for (size_t i = 0; i < aSize; ++i) header.AppendChar(char16_t(aData[i]));
  for (const halvane::net::LinkHeaderEntry& link : halvane::net::ParseLinkHeader(header)) {
    if (link.mTarget.IsEmpty() || link.mRel.IsEmpty()) abort();
  }
  return 0;
}
