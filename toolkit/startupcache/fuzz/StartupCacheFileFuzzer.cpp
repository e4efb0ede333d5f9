// The start-up cache's file check over arbitrary bytes: a file is either accepted with entries
// that all lie inside it, back to back, or rejected as damaged; nothing is read outside it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "toolkit/startupcache/StartupCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A copy of exactly the input's size, so that the sanitizer sees any read past the end.
  std::vector<uint8_t> file(aData, aData + aSize);
  std::vector<halvane::StartupCacheIndexEntry> entries;
  const bqresult rv = halvane::ReadStartupCacheIndex(std::span<const uint8_t>(file), entries);
  if (BQ_FAILED(rv)) {
    if (rv != BQ_ERROR_UNEXPECTED) abort();
    return 0;
  }
  if (aSize <= 20) abort();
  uint64_t indexLength = uint64_t(file[17]) | uint64_t(file[18]) << 8 | uint64_t(file[19]) << 16 |
                         uint64_t(file[20]) << 24;
  const uint64_t dataLength = aSize - 21 - indexLength;
  uint64_t expected = 0;
  std::set<std::string> keys;
  for (const halvane::StartupCacheIndexEntry& entry : entries) {
    if (entry.mOffset != expected || entry.mOffset + uint64_t(entry.mCompressedSize) > dataLength ||
        !keys.insert(entry.mKey).second) {
      abort();
    }
    expected += entry.mCompressedSize;
  }
  return 0;
}
