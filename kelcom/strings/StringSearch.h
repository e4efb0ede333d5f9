// The search kernels and the character sets behind the string classes' search members, as free
// templates over character buffers of either width, so that each can be tried on its own.
#ifndef KELCOM_STRINGS_STRINGSEARCH_H_
#define KELCOM_STRINGS_STRINGSEARCH_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace halvane::strings {

// Whether the aLength characters at aA and aB are the same.
template <typename T>
bool SameChars(const T* aA, const T* aB, size_t aLength) {
  return aLength == 0 || memcmp(aA, aB, aLength * sizeof(T)) == 0;
}

// The first occurrence of aChar in [aStart, aEnd), or aEnd.
template <typename T>
const T* FindChar(const T* aStart, const T* aEnd, T aChar);

// The first position in [aStart, aEnd) where the aPatLength (at least 1) characters at aPattern
// start, or null.
template <typename T>
const T* FindPattern(const T* aStart, const T* aEnd, const T* aPattern, size_t aPatLength);

// Membership of one character in a search set.
template <typename T>
class CharSet {
 public:
  CharSet(const T* aSet, size_t aLength) : mSet(aSet), mLength(aLength) {
    memset(mTable, 0, sizeof(mTable));
    mUseTable = true;
    for (size_t i = 0; i < aLength; ++i) {
      if (uint32_t(aSet[i]) > 0xFF) {
        mUseTable = false;
        break;
      }
      mTable[uint8_t(aSet[i])] = true;
    }
  }
  bool Contains(T aChar) const {
    if (mUseTable) {
      return uint32_t(aChar) <= 0xFF && mTable[uint32_t(aChar)];
    }
    for (size_t i = 0; i < mLength; ++i) {
      if (mSet[i] == aChar) {
        return true;
      }
    }
    return false;
  }

 private:
  const T* mSet;
  size_t mLength;
  bool mUseTable;
  bool mTable[256];
};

}  // namespace halvane::strings

#endif  // KELCOM_STRINGS_STRINGSEARCH_H_
