// Tokenizes arbitrary bytes to the end or to the first error. The first byte chooses UTF-8 or
// UTF-16 (bit 0) and whether "/" starts a regular expression (bit 1).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/Tokenizer.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using namespace js::frontend;

// Pulls tokens one by one until the end or a failure, checking that each span starts no earlier
// than the last one ended and stays inside the source.
template <typename Unit>
void Run(const Unit* aUnits, size_t aLength, ScanMode aMode) {
  js::CompilationContext cx;
  ParserAtomTable atoms(&cx);
  TokenizerOptions options;
  // With a start offset other than zero, a span counted from 0 is noticed: the first token must
  // begin at 7 or later.
  options.sourceStartOffset = 7;
  Tokenizer<Unit> t(&cx, &atoms, options, aUnits, aLength);
  uint32_t lastEnd = options.sourceStartOffset;
  const uint32_t sourceEnd = options.sourceStartOffset + uint32_t(aLength);
  TokenKind kind = TokenKind::Semicolon;
  // Allows aLength + 2 calls, enough for one token per unit and the end token with one to spare;
  // an empty input gets 2.
  for (size_t guard = 0; guard <= aLength + 1; ++guard) {
    if (!t.nextToken(&kind, aMode)) {
      HLV_RELEASE_ASSERT(cx.HasError() || cx.HadOutOfMemory());
      return;
    }
    const Token& token = t.currentToken();
    HLV_RELEASE_ASSERT(token.span.begin >= lastEnd);
    HLV_RELEASE_ASSERT(token.span.begin <= token.span.end);
    HLV_RELEASE_ASSERT(token.span.end <= sourceEnd);
    uint32_t line, column;
    t.lineAndColumnOf(token.span.begin, &line, &column);
    HLV_RELEASE_ASSERT(column >= 1);
    lastEnd = token.span.end;
    if (kind == TokenKind::EndOfScript) {
      HLV_RELEASE_ASSERT(!cx.HadErrors());
      return;
    }
  }
  HLV_CRASH("the tokenizer made more tokens than units");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) {
    return 0;
  }
  ScanMode mode = (aData[0] & 2) ? ScanMode::RegExpSlash : ScanMode::OperatorSlash;
  if (aData[0] & 1) {
    // An odd last byte is dropped: 6 input bytes leave 5 after the mode byte, hence 2 units.
    // Copying avoids misaligned char16_t reads.
    std::vector<char16_t> units((aSize - 1) / 2);
    if (!units.empty()) memcpy(units.data(), aData + 1, units.size() * 2);
    Run(units.data(), units.size(), mode);
  } else {
    Run(aData + 1, aSize - 1, mode);
  }
  return 0;
}
