// Arbitrary module paths through the log bridge's lookup and routing, over a few configured
// entries; the first byte picks the record's level. Every route writes into a discarding sink.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/companion/LogBridge.h"

namespace {

void Check(bool aHolds) {
  if (!aHolds) abort();
}

void Discard(const char*) {}
void DiscardModule(const char*, int32_t aLevel, const char*) { Check(aLevel >= 1 && aLevel <= 5); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sConfigured = [] {
    using halvane::companion::CompanionLogSeam;
    CompanionLogSeam().Install({.logToModule = DiscardModule,
                                .graphicsCriticalNote = Discard,
                                .writeFallbackLine = Discard});
    halvane::companion::ConfigureFallbackLogger("all:5");
    set_companion_log_level("a::b", 4);
    set_companion_log_level("a::*", 2);
    set_companion_log_level("::*", 1);
    set_companion_log_level("x", 5);
    return true;
  }();
  (void)sConfigured;
  if (aSize < 1) return 0;
  const char* path = reinterpret_cast<const char*>(aData) + 1;
  const size_t length = aSize - 1;
  halvane::companion::CompanionLevel level;
  bool prefix = false;
  size_t matched = 0;
  if (halvane::companion::LookupModulePath(path, length, &level, &prefix, &matched)) {
    Check(matched <= length);
  }
  const halvane::companion::CompanionLogRecord record{
      halvane::companion::CompanionLevel(aData[0] % 7), path, length, path, length, path, length};
  companion_log(&record);
  return 0;
}
