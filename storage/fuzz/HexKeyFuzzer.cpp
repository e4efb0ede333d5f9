// The key parser against the plain definition: the first 64 characters are hex digits, read in
// pairs, high digit first; anything else (also a shorter text) is refused.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "storage/ObfuscatingVFS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  const std::string terminated = text.substr(0, text.find('\0'));
  uint8_t key[32];
  const bool decoded = halvane::storage::DecodeHexKey(terminated.c_str(), key);
  bool valid = terminated.size() >= 64;
  for (size_t i = 0; valid && i < 64; ++i) {
    valid = strchr("0123456789abcdefABCDEF", terminated[i]) != nullptr && terminated[i] != '\0';
  }
  if (decoded != valid) abort();
  if (decoded) {
    for (size_t i = 0; i < 32; ++i) {
      const std::string pair = terminated.substr(2 * i, 2);
      if (key[i] != uint8_t(strtoul(pair.c_str(), nullptr, 16))) abort();
    }
  }
  return 0;
}
