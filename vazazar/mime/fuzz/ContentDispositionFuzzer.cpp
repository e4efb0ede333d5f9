// Reads arbitrary bytes as a Content-Disposition value: the disposition is one of the two
// values and a found file name is never empty.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/mime/ResponseHeaderParsers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  bqCString header;
  header.AssignChars(reinterpret_cast<const char*>(aData), aSize);
  uint32_t disposition = halvane::net::BQ_GetContentDispositionFromHeader(header);
  if (disposition != halvane::net::DISPOSITION_INLINE &&
      disposition != halvane::net::DISPOSITION_ATTACHMENT) {
    abort();
  }
  bqString filename;
  if (BQ_SUCCEEDED(halvane::net::BQ_GetFilenameFromDisposition(filename, header)) &&
      filename.IsEmpty()) {
    abort();
  }
  return 0;
}
