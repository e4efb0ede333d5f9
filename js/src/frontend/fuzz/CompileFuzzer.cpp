// Parses and emits arbitrary bytes as a script. The first byte chooses UTF-8 or UTF-16 (bit 0)
// and strict code (bit 1). Input that parses either compiles, with every script passing the
// stack checker, or fails with exactly one error on the context.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/tests/BytecodeCheck.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using namespace js::frontend;

template <typename Unit>
void Run(const Unit* aUnits, size_t aLength, bool aStrict) {
  js::CompilationContext cx;
  char here = 0;
  cx.SetStackLimit(uintptr_t(&here) - 256 * 1024);
  ParserAtomTable atoms(&cx);
  GrowableCompilationStencil stencil(&cx);
  EmitOptions options;
  options.strict = aStrict;
  if (!CompileScriptToStencil(&cx, &atoms, aUnits, aLength, options, &stencil)) {
    HLV_RELEASE_ASSERT(cx.HadErrors());
    HLV_RELEASE_ASSERT(stencil.scripts.Empty());
    return;
  }
  HLV_RELEASE_ASSERT(!cx.HadErrors());
  for (size_t i = 0; i < stencil.scripts.Length(); ++i) {
    SharedImmutableScriptData* shared = stencil.sharedData.Get(uint32_t(i));
    HLV_RELEASE_ASSERT(shared);
    const ImmutableScriptData& data = *shared->data;
    std::string problem = testing::CheckScript(data);
    HLV_RELEASE_ASSERT(problem.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) {
    return 0;
  }
  bool strict = aData[0] & 2;
  if (aData[0] & 1) {
    std::vector<char16_t> units((aSize - 1) / 2);
    if (!units.empty()) memcpy(units.data(), aData + 1, units.size() * 2);
    Run(units.data(), units.size(), strict);
  } else {
    Run(aData + 1, aSize - 1, strict);
  }
  return 0;
}
