/*
 * Turns pattern source into something that can run, and runs it. A shared record starts out
 * unparsed; its first compile parses the source and decides once between a plain substring search
 * and bytecode, and a later compile for the other subject width parses again but keeps that
 * decision. ExecuteRegExp compiles on demand and loops around interrupts, whereas RunRegExpProgram
 * and MatchMany expect a record already compiled for the width of the subject. Parse failures
 * arrive as a code and a position and leave as a message number, a text and a line of context.
 */
#include "js/src/irregexp/RegExpAPI.h"

#include <string.h>

#include <algorithm>

#include "js/src/vm/ErrorReporting.h"
#include "platform/hlvglue/Assertions.h"

namespace js::irregexp {

// The two stack codes share 136, the number BuildPatternSyntaxError tests for to leave out
// position and context. The switch has no default, so a compiler can warn about an enumerator
// without a case; a value that matches no case reaches the crashes below.
uint32_t ErrorNumberForRegExpError(RegExpErrorCode aCode) {
  switch (aCode) {
    case RegExpErrorCode::None:
      return 0;
    case RegExpErrorCode::StackExhausted:
    case RegExpErrorCode::AnalysisStackExhausted:
      return 136;
    case RegExpErrorCode::PatternTooLarge:
    case RegExpErrorCode::TooManyCaptures:
      return 575;
    case RegExpErrorCode::UnterminatedGroup:
      return 569;
    case RegExpErrorCode::UnmatchedParen:
      return 577;
    case RegExpErrorCode::EscapeAtEnd:
      return 561;
    case RegExpErrorCode::BadPropertyName:
      return 579;
    case RegExpErrorCode::BadEscape:
      return 567;
    case RegExpErrorCode::BadDecimalEscape:
      return 563;
    case RegExpErrorCode::BadUnicodeEscape:
      return 568;
    case RegExpErrorCode::NothingToRepeat:
      return 571;
    case RegExpErrorCode::LoneQuantifierBracket:
      return 574;
    case RegExpErrorCode::RangeOutOfOrder:
      return 572;
    case RegExpErrorCode::IncompleteQuantifier:
      return 581;
    case RegExpErrorCode::BadQuantifier:
      return 582;
    case RegExpErrorCode::BadGroup:
      return 564;
    case RegExpErrorCode::MultipleFlagDashes:
      return 592;
    case RegExpErrorCode::NeedsNonBacktracking:
      HLV_CRASH("Non-backtracking execution not supported");
    case RegExpErrorCode::RepeatedFlag:
      return 565;
    case RegExpErrorCode::BadFlagGroup:
      return 566;
    case RegExpErrorCode::BadCaptureName:
      return 583;
    case RegExpErrorCode::DuplicateCaptureName:
      return 584;
    case RegExpErrorCode::BadNamedReference:
      return 585;
    case RegExpErrorCode::BadNamedCaptureReference:
      return 586;
    case RegExpErrorCode::BadClassPropertyName:
      return 580;
    case RegExpErrorCode::ClassEscapeInRange:
      return 573;
    case RegExpErrorCode::UnterminatedClass:
      return 578;
    case RegExpErrorCode::ClassRangeOutOfOrder:
      return 560;
    case RegExpErrorCode::BadClassSetOperation:
      return 589;
    case RegExpErrorCode::BadClassSetCharacter:
      return 590;
    case RegExpErrorCode::NegatedClassWithStrings:
      return 591;
  }
  if (int32_t(aCode) == 33) {
    HLV_CRASH("All bytecodes are now supported.");
  }
  HLV_CRASH("Unreachable");
}

namespace {

// The text is the table entry's raw format string, borrowed rather than copied, and null when the
// number has no entry.
void SetMessage(RegExpError* aError, uint32_t aNumber) {
  aError->messageNumber = aNumber;
  const JS::ErrorFormatEntry* entry = js::GetErrorMessage(nullptr, aNumber);
  aError->text = entry ? entry->format : nullptr;
}

// PatternTooLarge would map to 575; the number is set to 0 instead, so the caller must go by the
// text. ValidatePatternSyntax does not use this and reports an overlong pattern under 575 with
// context.
void TooBig(RegExpError* aError) {
  aError->messageNumber = 0;
  aError->code = RegExpErrorCode::PatternTooLarge;
  aError->text = "regexp too big";
}

template <typename CharT>
bool ParseAny(Zone* aZone, uintptr_t aLimit, const CharT* aChars, int32_t aLength,
              RegExpFlags aFlags, RegExpParseResult* aResult) {
  if constexpr (sizeof(CharT) == 1) {
    return ParseLatin1Pattern(aZone, aLimit, aChars, aLength, aFlags, aResult);
  } else {
    return ParseTwoBytePattern(aZone, aLimit, aChars, aLength, aFlags, aResult);
  }
}

}  // namespace

void BuildPatternSyntaxError(RegExpErrorCode aCode, int32_t aPosition, const char16_t* aPattern,
                             uint32_t aLength, const uint32_t* aLine, const uint32_t* aColumn,
                             RegExpError* aError) {
  aError->code = aCode;
  SetMessage(aError, ErrorNumberForRegExpError(aCode));
  // Line, column, context and token offset keep whatever values the caller's record had.
  if (aError->messageNumber == kMessageOverRecursed) {
    return;  // no line of context for an exhausted stack
  }
  // A negative position counts as 0 and one past the end as the end. This keeps offset <= aLength,
  // so the subtraction and the pointer arithmetic below stay within the pattern.
  const uint32_t offset = aPosition < 0 ? 0 : std::min(uint32_t(aPosition), aLength);
  if (aLine) {
    HLV_RELEASE_ASSERT(aColumn);
    aError->line = *aLine;
    // With a pattern that starts at column 5, an error at offset 3 is reported at column 8.
    aError->column = *aColumn + offset;
  } else {
    aError->line = 1;
    aError->column = 1 + offset;
  }
  // The window is cut at the pattern's ends and the token offset is counted from its start. With
  // aLength 130 and offset 100, start is 40, end is 130 because only 30 characters follow, and
  // tokenOffset is 60.
  const uint32_t start = offset > 60 ? offset - 60 : 0;
  const uint32_t end = aLength - offset > 60 ? offset + 60 : aLength;
  aError->contextLine.assign(aPattern + start, aPattern + end);
  aError->tokenOffset = offset - start;
}

bool ValidatePatternSyntax(Isolate* aIsolate, const char16_t* aPattern, uint32_t aLength,
                           RegExpFlags aFlags, const uint32_t* aLine, const uint32_t* aColumn,
                           RegExpError* aError) {
  // Declared outside the block because the error code and position are read after the zone is
  // gone; the tree, which lives in the zone, must not be touched there.
  RegExpParseResult result;
  {
    Zone zone(aIsolate->TempAlloc());
    // The limit also keeps the int32_t conversion of the length in the parser call lossless.
    if (aLength >= 0x3FFFFFFF) {
      result.error = RegExpErrorCode::PatternTooLarge;
      result.errorPosition = 0;
    } else if (ParseTwoBytePattern(&zone, aIsolate->StackLimit(), aPattern, int32_t(aLength),
                                   aFlags, &result)) {
      return true;
    }
  }
  BuildPatternSyntaxError(result.error, result.errorPosition, aPattern, aLength, aLine, aColumn,
                          aError);
  return false;
}

namespace {

// Whether a search string has so few distinct characters that the compiled program searches
// it better.
bool HasFewDistinctCharacters(const std::u16string& aString) {
  const size_t n = aString.size();
  // Strings of one or two characters, and the empty one, go to the substring search.
  if (n < 3) return false;
  const size_t look = std::min<size_t>(n, 8);
  bool seen[128] = {};
  uint32_t distinct = 0;
  for (size_t i = 0; i < look; ++i) {
    // Characters are folded modulo 128 to fit the table, so different ones can count as one:
    // U+0161 lands on the slot of 'a'. The count can therefore be too low but not too high.
    const uint32_t c = aString[i] % 128;
    if (!seen[c]) {
      seen[c] = true;
      distinct++;
      // At most a third of the characters looked at may be distinct. "abababab" has 2 in 8 (6 <=
      // 8) and returns true; a third distinct character makes 9 > 8 and returns false. With three
      // to five characters, a second distinct one is already too many.
      if (3 * distinct > look) return false;
    }
  }
  return true;
}

}  // namespace

// Parses on each call, since the tree dies with the local zone. What is copied into aShared must
// therefore own its data, as the strings and vectors below do.
bool CompileRegExpProgram(Isolate* aIsolate, RegExpShared* aShared, bool aLatin1Subject,
                          RegExpError* aError) {
  Zone zone(aIsolate->TempAlloc());
  RegExpParseResult result;
  const std::u16string& source = aShared->source;
  if (source.size() >= 0x3FFFFFFF) {
    TooBig(aError);
    return false;
  }
  if (!ParseTwoBytePattern(&zone, aIsolate->StackLimit(), source.data(), int32_t(source.size()),
                           aShared->flags, &result)) {
    BuildPatternSyntaxError(result.error, result.errorPosition, source.data(),
                            uint32_t(source.size()), nullptr, nullptr, aError);
    return false;
  }
  // Walks the tree recursively before it is used further, so that nesting too deep for the
  // remaining stack ends as error 136 and not as an overflow.
  if (!SyntaxDepthCheck(result.tree, aIsolate->StackLimit())) {
    aError->code = RegExpErrorCode::StackExhausted;
    SetMessage(aError, kMessageOverRecursed);
    return false;
  }
  // Done once per record. Compiling for the second width skips this block, otherwise the group
  // names would be appended twice. The kind becomes Compiled before bytecode is generated, so a
  // retry after a failed generation skips it too.
  if (aShared->kind == RegExpShared::NotParsed) {
    // AtomSearch compares units exactly and scans forward from the start index, so it can honour
    // neither case-insensitive nor sticky matching.
    if (!(aShared->flags & (kIgnoreCase | kSticky))) {
      std::u16string search;
      bool haveSearch = false;
      if (result.simple) {
        search = source;
        haveSearch = true;
      } else if (result.tree->kind == SyntaxKind::Literal && result.captureCount == 0) {
        // The literal's own characters are used because the source may spell them with escapes.
        search.assign(result.tree->chars, result.tree->chars + result.tree->length);
        haveSearch = true;
      }
      if (haveSearch && !HasFewDistinctCharacters(search)) {
        aShared->kind = RegExpShared::Atom;
        aShared->patternAtom = search;
        // One pair, the bounds of the whole match.
        aShared->capturePairCount = 1;
        return true;
      }
    }
    if (result.namedCaptures) {
      // Grouped by name; the names are listed in the order of their first capture.
      std::vector<std::pair<std::u16string, std::vector<int32_t>>> entries;
      for (SyntaxNode* capture : *result.namedCaptures) {
        std::u16string name(capture->name, capture->name + capture->nameLength);
        // Only the last entry is compared, so the grouping relies on namedCaptures listing
        // captures of the same name next to each other.
        if (entries.empty() || entries.back().first != name) {
          entries.push_back({name, {}});
        }
        entries.back().second.push_back(capture->index);
      }
      // An entry's first capture number always exists, as the loop above adds one right after
      // creating the entry. Entries a:{2}, b:{1} come out as b, a.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.second[0] < b.second[0]; });
      for (auto& e : entries) {
        aShared->groupNames.push_back(e.first);
        aShared->groupCaptures.push_back(e.second);
      }
    }
    aShared->kind = RegExpShared::Compiled;
    // The extra pair is the whole match, stored ahead of the groups.
    aShared->capturePairCount = result.captureCount + 1;
    aShared->warmUpCount = GetRegExpOptions().regexpWarmUpThreshold;
  }
  // A substring search serves both subject widths and needs no bytecode.
  if (aShared->kind == RegExpShared::Atom) {
    return true;
  }
  RegExpCompileOptions options;
  options.oneByte = aLatin1Subject;
  options.sticky = (aShared->flags & kSticky) != 0;
  options.canFallBack = aShared->canFallBack;
  options.peephole = GetRegExpOptions().peepholeOptimization;
  // Sources of 20481 units or more are compiled without optimization, whatever the option says.
  options.optimize = GetRegExpOptions().optimization && source.size() < 20481;
  options.unroll = GetRegExpOptions().unroll;
  // Held locally and moved into the record only on success, so a failed compile leaves the slot
  // for this width as it was.
  auto program = std::make_unique<RegExpProgram>();
  if (CompileRegExpBytecode(&zone, result.tree, result.captureCount, aShared->flags, options,
                            program.get()) != CompileStatus::Ok) {
    TooBig(aError);
    return false;
  }
  // Keeps the larger need of the two widths; the count must be read before the move below empties
  // the pointer.
  aShared->maxRegisters = std::max(aShared->maxRegisters, program->registerCount());
  aShared->bytecode[aLatin1Subject ? 0 : 1] = std::move(program);
  return true;
}

namespace {

// Naive scan; Latin-1 characters are widened to 16 bits for the comparison. Searching "na" in
// "banana" from 3 fails at 3, matches at 4 and stores 4 and 6. An empty atom matches at aStart
// itself. Expects aStart <= aLength, which RunRegExpProgram checks.
template <typename CharT>
int32_t AtomSearch(const CharT* aChars, uint32_t aLength, const std::u16string& aAtom,
                   uint32_t aStart, int32_t* aPairs) {
  const uint32_t n = uint32_t(aAtom.size());
  if (n > aLength) return kRunNoMatch;
  for (uint32_t i = aStart; i + n <= aLength; ++i) {
    uint32_t j = 0;
    while (j < n && char16_t(aChars[i + j]) == aAtom[j]) j++;
    if (j == n) {
      aPairs[0] = int32_t(i);
      aPairs[1] = int32_t(i + n);
      return kRunMatch;
    }
  }
  return kRunNoMatch;
}

}  // namespace

int32_t RunRegExpProgram(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput,
                         uint32_t aStart, int32_t* aPairs, CallOrigin aOrigin,
                         uint32_t aBacktrackLimit) {
  // A start equal to the length is let through, as an empty match at the very end is possible.
  if (aStart > aInput.length) return kRunNoMatch;
  if (aShared->kind == RegExpShared::Atom) {
    return aInput.twoByte
               ? AtomSearch(aInput.twoByte, aInput.length, aShared->patternAtom, aStart, aPairs)
               : AtomSearch(aInput.latin1, aInput.length, aShared->patternAtom, aStart, aPairs);
  }
  const RegExpProgram* program = aShared->bytecode[aInput.twoByte ? 1 : 0].get();
  // The record must have been compiled for this width before; running it does not compile.
  HLV_RELEASE_ASSERT(program);
  // Counts down to 0 and stays there. Substring searches returned earlier and do not count.
  if (GetRegExpOptions().regexpTierUp && aShared->warmUpCount > 0) {
    aShared->warmUpCount--;
  }
  return RunRegExpBytecode(aIsolate, *program, aInput, aStart, aPairs,
                           2 * aShared->capturePairCount, aOrigin, aBacktrackLimit);
}

int32_t ExecuteRegExp(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput,
                      uint32_t aStart, int32_t* aPairs, RegExpError* aError) {
  const bool latin1 = !aInput.twoByte;
  // A Compiled record may still lack the program for this subject's width; an Atom record needs
  // none.
  if (aShared->kind == RegExpShared::NotParsed ||
      (aShared->kind == RegExpShared::Compiled && !aShared->bytecode[latin1 ? 0 : 1])) {
    if (!CompileRegExpProgram(aIsolate, aShared, latin1, aError)) {
      return kRunError;
    }
  }
  while (true) {
    const int32_t status = RunRegExpProgram(aIsolate, aShared, aInput, aStart, aPairs);
    if (status != kRunError) return status;
    if (aIsolate->InterruptRequested()) {
      // When the callback returns true, the match starts over from aStart, not from where it was
      // stopped.
      if (aIsolate->RunInterruptCallback()) continue;
      // Leaves aError untouched, so the caller must tell a run ended by the callback from
      // exhausted recursion by the error's contents.
      return kRunError;
    }
    aError->code = RegExpErrorCode::StackExhausted;
    SetMessage(aError, kMessageOverRecursed);
    return kRunError;
  }
}

int32_t MatchMany(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput,
                  uint32_t aStart, int32_t* aOutput, int32_t aCapacity) {
  // The pair count is 0 until the first compile, so the record must be compiled before this call;
  // the division below depends on it. With one group a match takes 4 values, and a capacity of 18
  // gives 4 slots.
  const int32_t perMatch = 2 * aShared->capturePairCount;
  const int32_t slots = aCapacity / perMatch;
  uint32_t start = aStart;
  for (int32_t i = 0; i < slots; ++i) {
    int32_t* out = aOutput + i * perMatch;
    const int32_t status = RunRegExpProgram(aIsolate, aShared, aInput, start, out);
    // An error part way through returns its status alone, and the number of matches already
    // written is lost to the caller.
    if (status != kRunMatch) return status == kRunNoMatch ? i : status;
    start = uint32_t(out[1]);
    // Without the step, the next run would find the same empty match again.
    if (out[1] == out[0]) {
      start =
          AdvanceStringIndex(aInput.twoByte, aInput.length, start, IsUnicodeMode(aShared->flags));
      // The empty match just stored at the end of the subject still counts.
      if (start > aInput.length) return i + 1;
    }
  }
  return slots;
}

}  // namespace js::irregexp
