// All four conversions on arbitrary bytes, and Punycode decoding of arbitrary labels. The ASCII
// form of a valid name is valid again and converts to itself.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "intl/idna/DomainNames.h"
#include "intl/idna/Punycode.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  bqCString src;
  src.AssignChars(reinterpret_cast<const char*>(aData) + 1, aSize - 1);
  bool glyphful = aData[0] & 1;
  bqCString ascii, unicode, display, displayAscii, decoded;
  bqresult rv = domain_to_ascii(&src, glyphful, &ascii);
  if (BQ_SUCCEEDED(rv)) {
    bqCString again;
    HLV_RELEASE_ASSERT(BQ_SUCCEEDED(domain_to_ascii(&ascii, glyphful, &again)));
    HLV_RELEASE_ASSERT(again == ascii);
  } else {
    HLV_RELEASE_ASSERT(ascii.IsEmpty());
  }
  (void)domain_to_unicode(&src, glyphful, &unicode);  // any result; checked for memory safety
  (void)domain_to_display_and_ascii(&src, &display, &displayAscii);  // likewise
  decode_punycode_labels(&src, &decoded);
  std::u32string label;
  (void)halvane::idna::PunycodeDecode(std::string_view(reinterpret_cast<const char*>(aData), aSize),
                                      label);  // likewise
  return 0;
}
