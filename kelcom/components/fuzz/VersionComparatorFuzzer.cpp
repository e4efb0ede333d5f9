// Three arbitrary version strings: the ordering must be reflexive, antisymmetric and transitive.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kelcom/components/VersionComparator.h"

namespace {
// Reduces a result to -1, 0 or 1, so the checks compare directions only: 5 and 2 both give 1, and
// -7 gives -1.
int Sign(int32_t aValue) { return (aValue > 0) - (aValue < 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Split at the first two NUL bytes.
  std::string parts[3];
  int part = 0;
  for (size_t i = 0; i < aSize; ++i) {
    // Once part is 2, further NUL bytes match neither branch and are dropped, so the index never
    // passes parts[2].
    if (aData[i] == 0 && part < 2) {
      ++part;
    } else if (aData[i] != 0) {
      parts[part] += char(aData[i]);
    }
  }
  const char* a = parts[0].c_str();
  const char* b = parts[1].c_str();
  const char* c = parts[2].c_str();
  using halvane::CompareVersionStrings;
  if (CompareVersionStrings(a, a) != 0 ||
      Sign(CompareVersionStrings(a, b)) != -Sign(CompareVersionStrings(b, a))) {
    __builtin_trap();
  }
  const int ab = Sign(CompareVersionStrings(a, b));
  const int bc = Sign(CompareVersionStrings(b, c));
  const int ac = Sign(CompareVersionStrings(a, c));
  // Mixed directions, such as a < b and b > c, say nothing about a and c and are skipped.
  if (ab == bc && ab != 0 && ac != ab) {
    __builtin_trap();
  }
  if (ab == 0 && bc == 0 && ac != 0) {
    __builtin_trap();
  }
  return 0;
}
