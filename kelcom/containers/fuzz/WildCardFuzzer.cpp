// Validates and then matches an arbitrary expression against an arbitrary name: the first byte
// splits the input, the second picks case folding.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kelcom/containers/WildCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 2) {
    return 0;
  }
  const size_t split = aData[0] % (aSize - 1);
  const bool fold = aData[1] & 1;
  std::string rest(reinterpret_cast<const char*>(aData + 2), aSize - 2);
  for (char& c : rest) {
    if (c == '\0') {
      c = '*';
    }
  }
  const std::string expr = rest.substr(0, split);
  const std::string name = rest.substr(split < rest.size() ? split : rest.size());
  const int valid = BQ_WildCardValid(expr.c_str());
  if (valid < -2 || valid > 1 || valid == 0) {
    __builtin_trap();
  }
  const int result = BQ_WildCardMatch(name.c_str(), expr.c_str(), fold);
  if (result < -1 || result > 1 || (valid == BQ_WILDCARD_INVALID && result != -1)) {
    __builtin_trap();
  }
  return 0;
}
