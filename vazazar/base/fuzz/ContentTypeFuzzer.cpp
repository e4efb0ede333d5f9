// Both Content-Type parsers on arbitrary header text; the charset positions stay in the header.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/ProcessStops.h"
#include "vazazar/base/URLHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // The cap also keeps the casts of the size to 32 bits below exact.
  if (aSize > 8192) {
    return 0;
  }
  const bqDependentCString header(reinterpret_cast<const char*>(aData), uint32_t(aSize));
  bqCString type, charset;
  bool hadCharset = false;
  int32_t start = -1, end = -1;
  halvane::net::ParseContentTypeHeader(header, type, charset, &hadCharset, &start, &end);
  // A negative start passes, as -1 is its value before the call. With 10 bytes of text, 4 and 10
  // pass, but an end of 11 or of 3 crashes.
  if (start > int32_t(aSize) || end > int32_t(aSize) || (start >= 0 && end < start)) {
    halvane::CrashWithReason("charset positions outside the header");
  }
  // The strict parser reports no positions, so nothing it gives back is checked here.
  halvane::net::ParseStrictContentType(header, type, charset, &hadCharset);
  return 0;
}
