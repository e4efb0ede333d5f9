// The crash helper's messages come from another process: the header, the handle slots and the
// reply payload are decoded from arbitrary bytes. The first byte says whether the body carried
// handles.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "toolkit/mayday/crash_helper_common/CrashHelperMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  using namespace crash_helper;
  std::span<const uint8_t> bytes(aData + 1, aSize - 1);
  bool carriedHandles = aData[0] & 1;
  HeaderResult header = DecodeHeader(bytes);
  if (header.mHeader) {
    uint32_t bodyLength = 0;
    (void)header.mHeader->BodyLength(&bodyLength);  // either answer is fine
  }
  std::span<const uint8_t> body = bytes.size() > kHeaderSize ? bytes.subspan(kHeaderSize) : bytes;
  HandleSlots slots;
  if (!DecodeSlots(body, slots)) {
    TransferMinidumpReply reply;
    (void)DecodeTransferMinidumpReply(body.subspan(kBodyPrefixSize), carriedHandles, reply);
  }
  TransferMinidumpReply whole;
  (void)DecodeTransferMinidumpReply(bytes, carriedHandles, whole);
  return 0;
}
