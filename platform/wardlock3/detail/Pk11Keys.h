// The key record the security services share between their files.
#ifndef WARDLOCK3_DETAIL_PK11KEYS_H_
#define WARDLOCK3_DETAIL_PK11KEYS_H_

#include <stdint.h>

#include "platform/wardlock3/pk11pub.h"

struct PK11SymKey {
  PK11SymKey* mNext;
  WLMechanism mMechanism;
  uint32_t mKeyLength;
  uint8_t mKey[32];
};

namespace wardlock::detail {
// A key record for aMechanism holding aLength (at most 32) bytes; null when out of memory.
PK11SymKey* NewSymKey(WLMechanism aMechanism, const uint8_t* aBytes, uint32_t aLength);
}  // namespace wardlock::detail

#endif  // WARDLOCK3_DETAIL_PK11KEYS_H_
