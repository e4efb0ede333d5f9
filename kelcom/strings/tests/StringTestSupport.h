// Shared helpers of the string tests: a switchable failing allocator and readable texts.
#ifndef KELCOM_STRINGS_TESTS_STRINGTESTSUPPORT_H_
#define KELCOM_STRINGS_TESTS_STRINGTESTSUPPORT_H_

#include <stdlib.h>

#include <string>

#include "kelcom/strings/bqString.h"

namespace strings_test {

// While alive, every string allocation after the first aSucceeding ones fails (and records the
// size asked for).
class FailingAllocations {
 public:
  explicit FailingAllocations(int aSucceeding = 0) {
    sLastRequest = 0;
    sSucceeding = aSucceeding;
    halvane::detail::SetStringMallocForTesting(&Fail);
  }
  ~FailingAllocations() { halvane::detail::SetStringMallocForTesting(nullptr); }
  static size_t LastRequest() { return sLastRequest; }

 private:
  static void* Fail(size_t aBytes) {
    if (sSucceeding > 0) {
      --sSucceeding;
      return malloc(aBytes);
    }
    sLastRequest = aBytes;
    return nullptr;
  }
  static inline size_t sLastRequest = 0;
  static inline int sSucceeding = 0;
};

inline std::string Str(const bqACString& aStr) { return std::string(aStr.Data(), aStr.Length()); }
inline std::u16string Str(const bqAString& aStr) {
  return std::u16string(aStr.Data(), aStr.Length());
}

}  // namespace strings_test

#endif  // KELCOM_STRINGS_TESTS_STRINGTESTSUPPORT_H_
