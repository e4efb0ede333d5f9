// SHA-1 digests, incrementally: update() with the bytes in any number of pieces, then finish().
// For naming and matching data only; SHA-1 is not a protection against a deliberate collision.
#ifndef HLVGLUE_SHA1_H_
#define HLVGLUE_SHA1_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane {

class HLVGLUE_API SHA1Sum {
 public:
  static constexpr size_t kHashSize = 20;
  typedef uint8_t Hash[kHashSize];

  SHA1Sum();
  void update(const void* aData, size_t aLength);
  // Writes the digest; the sum takes no more updates afterwards (they stop the process).
  void finish(Hash& aHashOut);

 private:
  void processBlock(const uint8_t* aBlock);

  uint64_t mSize = 0;
  uint32_t mState[5];
  uint8_t mBlock[64];
  bool mDone = false;
};

}  // namespace halvane

#endif  // HLVGLUE_SHA1_H_
