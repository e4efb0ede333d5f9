// Parses arbitrary bytes as a script. The first byte chooses UTF-8 or UTF-16 (bit 0) and strict
// code (bit 1). The parse gives a tree that prints, or exactly one error on the context.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/Parser.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using namespace js::frontend;

template <typename Unit>
void Run(const Unit* aUnits, size_t aLength, bool aStrict) {
  js::CompilationContext cx;
  char here = 0;
  cx.SetStackLimit(uintptr_t(&here) - 256 * 1024);
  ParserAtomTable atoms(&cx);
  NodeArena arena(&cx);
  ParserOptions options;
  options.strict = aStrict;
  Parser<Unit> parser(&cx, &atoms, &arena, options, aUnits, aLength);
  ParseNode* root = parser.ParseScript();
  if (!root) {
    HLV_RELEASE_ASSERT(cx.HasError() || cx.HadOutOfMemory());
    HLV_RELEASE_ASSERT(cx.WarningCount() == 0 || cx.HasError());
    return;
  }
  HLV_RELEASE_ASSERT(!cx.HadErrors());
  js::EngineVector<char, 256> text;
  HLV_RELEASE_ASSERT(DumpParseTree(root, atoms, &text));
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
