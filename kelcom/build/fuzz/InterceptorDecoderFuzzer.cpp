// The prologue decoder over arbitrary bytes: it refuses them or decodes within them, and never
// writes past a trampoline slot.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kelcom/build/FunctionInterceptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  // The first byte chooses the patch size and whether the short patch may be used.
  uint8_t mode = aData[0];
  const uint8_t* code = aData + 1;
  uint32_t length = static_cast<uint32_t>(aSize - 1 > 256 ? 256 : aSize - 1);
  uint8_t slot[halvane::kTrampolineSlotSize];
  memset(slot, 0, sizeof(slot));
  halvane::TargetReader reader(code, length, /* aPointersInside */ true);
  halvane::TrampolineWriter writer(slot, reinterpret_cast<uintptr_t>(slot));
  halvane::PrologueDecoding decoded = halvane::FunctionInterceptor::DecodePrologue(
      reader, writer, (mode & 1) ? 10 : 13, (mode & 2) != 0);
  if (decoded.mOk && (decoded.mLength > length || reader.mOverrun)) __builtin_trap();
  if (writer.mOffset > sizeof(slot)) __builtin_trap();
  return 0;
}
