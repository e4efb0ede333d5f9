// The "-wreckaid" and "-wreckaidPid" values come from a command line: an accepted value is all
// digits and reads back to the same low 32 bits.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/hlvglue/Assertions.h"
#include "toolkit/mayday/CrashHelperGlue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::string text(reinterpret_cast<const char*>(aData), aSize);
  text = text.substr(0, text.find('\0'));
  std::optional<uint32_t> value = Mayday::ParseHandleValue(text.c_str());
  if (!value) return 0;
  HLV_RELEASE_ASSERT(!text.empty());
  // Leading zeros do not count towards the 64 bits the value must fit.
  const size_t significant = text.find_first_not_of('0');
  HLV_RELEASE_ASSERT(significant == std::string::npos || text.size() - significant <= 20);
  uint64_t low = 0;
  for (char c : text) {
    HLV_RELEASE_ASSERT(c >= '0' && c <= '9');
    low = low * 10 + uint64_t(c - '0');  // wraps like the low bits do
  }
  HLV_RELEASE_ASSERT(uint32_t(low) == *value);
  return 0;
}
