// bqID: the 128-bit identifier of interfaces and classes, {32-bit, 16-bit, 16-bit, 8 bytes} in
// machine byte order. Its text is the braced 38-character form
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower-case hex; random identifiers are version 4.
#ifndef KELCOM_CONTAINERS_BQID_H_
#define KELCOM_CONTAINERS_BQID_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/bqError.h"

struct bqID {
  static constexpr size_t kBracedLength = 38;
  // Room for the braced text and its terminating zero.
  using BracedBuffer = char[kBracedLength + 1];

  uint32_t m0;
  uint16_t m1;
  uint16_t m2;
  uint8_t m3[8];

  constexpr bool Equals(const bqID& aOther) const {
    if (m0 != aOther.m0 || m1 != aOther.m1 || m2 != aOther.m2) {
      return false;
    }
    for (int i = 0; i < 8; ++i) {
      if (m3[i] != aOther.m3[i]) {
        return false;
      }
    }
    return true;
  }
  constexpr bool operator==(const bqID& aOther) const { return Equals(aOther); }

  void SetZero();
  // Fills the identifier with random bits and sets the version-4 and variant bits;
  // BQ_ERROR_NOT_AVAILABLE when no random source delivered.
  bqresult GenerateRandomInPlace();
  // A new random identifier; stops the process when no random source delivers.
  static bqID GenerateRandom();
  // A heap copy (freed with free()).
  bqID* CopyToHeap() const;

  void FormatBraced(BracedBuffer& aBuffer) const;
  char* FormatBracedTo(char* aBuffer) const;
  // Parses the text form, braced or not. Returns false at the first character that does not fit
  // (never reading past it); with an opening brace the closing one must follow the 36 characters.
  bool ParseBraced(const char* aText);
};
static_assert(sizeof(bqID) == 16);

using bqIID = bqID;
using bqCID = bqID;

namespace detail {
// Where random bytes come from; returns false when the source failed. Tests may replace it.
using RandomBytesSource = bool (*)(void* aBuffer, size_t aLength);
RandomBytesSource SetRandomBytesSourceForTesting(RandomBytesSource aSource);
}  // namespace detail

#endif  // KELCOM_CONTAINERS_BQID_H_
