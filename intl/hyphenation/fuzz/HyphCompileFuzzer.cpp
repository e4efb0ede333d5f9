// Arbitrary pattern text through the compiler: whatever compiles validates, and a second
// compilation gives the same bytes.
#include <stddef.h>
#include <stdint.h>

#include "intl/hyphenation/HyphenationCompiler.h"
#include "intl/hyphenation/HyphenationTable.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::hyphenation;

// libFuzzer calls this once before the first input; logging is set up here because the compiler
// logs its warnings.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

// The low bit of the first byte picks the compress flag, and that byte still belongs to the
// pattern text. Refused input ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const bool compress = aSize > 0 && (aData[0] & 1);
  std::optional<std::vector<uint8_t>> first = CompileBuffer(aData, aSize, compress);
  if (!first) {
    return 0;
  }
  HLV_RELEASE_ASSERT(ValidateHyphenationTable(first->data(), first->size()));
  std::optional<std::vector<uint8_t>> second = CompileBuffer(aData, aSize, compress);
  // Tests for a result before comparing, so a second run that fails also trips the assertion.
  HLV_RELEASE_ASSERT(second && *second == *first);
  return 0;
}
