// The sniffer reads only the bytes it is given and names an encoding or none.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "intl/encoding/EncodingGlue.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A copy of exactly aSize bytes, so that a read beyond them is caught.
  std::vector<uint8_t> copy(aData, aData + aSize);
  const Encoding* encoding = xml_declaration_encoding(copy.data(), copy.size());
  HLV_RELEASE_ASSERT(!encoding || (encoding != halvane::encoding::UTF_16LE_ENCODING &&
                                   encoding != halvane::encoding::UTF_16BE_ENCODING));
  return 0;
}
