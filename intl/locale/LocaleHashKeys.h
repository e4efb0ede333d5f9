// The hash key of the locale family's tables keyed by 8-bit text (the pattern cache, the
// quotation-mark map): it owns a copy of its key.
#ifndef INTL_LOCALE_LOCALEHASHKEYS_H_
#define INTL_LOCALE_LOCALEHASHKEYS_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"

namespace halvane::intl {

class OwnedTextKey {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;
  explicit OwnedTextKey(KeyTypePointer aKey) { mKey.AssignString(*aKey); }
  OwnedTextKey(OwnedTextKey&& aOther) { mKey.AssignString(aOther.mKey); }
  const bqCString& GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return mKey.EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  // FNV-1a over the bytes.
  static uint32_t HashKey(KeyTypePointer aKey) {
    uint32_t hash = 2166136261u;
    for (char c : aKey->AsSpan()) hash = (hash ^ uint8_t(c)) * 16777619u;
    return hash;
  }

 private:
  bqCString mKey;
};

}  // namespace halvane::intl

#endif  // INTL_LOCALE_LOCALEHASHKEYS_H_
