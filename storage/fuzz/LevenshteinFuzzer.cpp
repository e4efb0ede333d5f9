// levenshteinDistance against the naive full-matrix program.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/hlvStorageSQLFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) {
    return 0;
  }
  // Index 0 is spent on the split, so a gets split - 1 units, or none for a split of 0 or 1. With
  // 5 bytes and a first byte of 3, bytes 1 and 2 go to a, and 3 and 4 to b.
  const size_t split = aData[0] % aSize;
  std::u16string a, b;
  for (size_t i = 1; i < aSize; ++i) {
    (i < split ? a : b).push_back(char16_t(u'a' + aData[i] % 4));
  }
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = int(i);
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = int(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // d[i][j] is the cost of turning the first i units of a into the first j of b.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
  }
  if (halvane::storage::levenshteinDistance(a.data(), a.size(), b.data(), b.size()) !=
      d[a.size()][b.size()]) {
    abort();
  }
  return 0;
}
