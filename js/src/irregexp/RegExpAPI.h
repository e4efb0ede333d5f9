// The entry points through which the rest of the engine uses the regular-expression engine: the
// syntax check of a pattern, the compilation of a shared pattern record for one subject width
// (a substring search for plain literals, otherwise bytecode), and the execution of the record's
// program against a subject, with the interrupt retry of the runtime.
#ifndef JS_SRC_IRREGEXP_REGEXPAPI_H_
#define JS_SRC_IRREGEXP_REGEXPAPI_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "js/src/irregexp/RegExpCompiler.h"
#include "js/src/irregexp/RegExpInterpreter.h"
#include "js/src/irregexp/RegExpParser.h"

namespace js::irregexp {

// The engine message number of a parse error code (0 for none); codes the parser never
// produces stop the process.
uint32_t ErrorNumberForRegExpError(RegExpErrorCode aCode);

constexpr uint32_t kMessageOverRecursed = 136;

// An error of a syntax check or a compilation, as reported to script.
struct RegExpError {
  // Engine message number; 0 with aText set for "regexp too big" (a plain Error).
  uint32_t messageNumber = 0;
  RegExpErrorCode code = RegExpErrorCode::None;
  const char* text = nullptr;
  // Where the error is: 1-based line and column, the line of context and the error's offset
  // in it (syntax errors only).
  uint32_t line = 0;
  uint32_t column = 0;
  std::u16string contextLine;
  uint32_t tokenOffset = 0;
};

// Fills aError for a parse error at aPosition of aPattern (the line of context is at most 60
// characters either side); with aLine, the pattern started at aLine/aColumn of a script.
void BuildPatternSyntaxError(RegExpErrorCode aCode, int32_t aPosition, const char16_t* aPattern,
                             uint32_t aLength, const uint32_t* aLine, const uint32_t* aColumn,
                             RegExpError* aError);

// True when the pattern parses under the flags; else the error is filled.
bool ValidatePatternSyntax(Isolate* aIsolate, const char16_t* aPattern, uint32_t aLength,
                           RegExpFlags aFlags, const uint32_t* aLine, const uint32_t* aColumn,
                           RegExpError* aError);

// The compiled data of one (source, flags) pair.
struct RegExpShared {
  enum Kind : int32_t { NotParsed = 0, Atom = 1, Compiled = 2 };

  RegExpShared(const char16_t* aSource, uint32_t aLength, RegExpFlags aFlags)
      : source(aSource, aLength), flags(aFlags) {}

  std::u16string source;
  RegExpFlags flags;
  Kind kind = NotParsed;
  std::u16string patternAtom;
  int32_t capturePairCount = 0;
  int32_t warmUpCount = 0;
  int32_t maxRegisters = 0;
  // Names of the named groups in capture order, with the capture numbers of each.
  std::vector<std::u16string> groupNames;
  std::vector<std::vector<int32_t>> groupCaptures;
  // Programs by subject width: 0 Latin-1, 1 two-byte.
  std::unique_ptr<RegExpProgram> bytecode[2];
  // Compile settings (tests and the fuzzer vary them).
  bool canFallBack = false;
};

// Makes aShared usable for a subject of the given width; false with aError filled.
bool CompileRegExpProgram(Isolate* aIsolate, RegExpShared* aShared, bool aLatin1Subject,
                          RegExpError* aError);

// One run from aStart; aPairs receives 2 x capturePairCount values. Returns a run status.
int32_t RunRegExpProgram(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput,
                         uint32_t aStart, int32_t* aPairs,
                         CallOrigin aOrigin = CallOrigin::FromRuntime,
                         uint32_t aBacktrackLimit = 0);

// Compiles when needed and runs; a run stopped for an interrupt is retried while the isolate's
// interrupt callback says so. A run that stopped with -1 and no interrupt reports "too much
// recursion" in aError.
int32_t ExecuteRegExp(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput,
                      uint32_t aStart, int32_t* aPairs, RegExpError* aError);

// Global matching: up to aCapacity / (2 x pairs) matches from aStart, each starting where the
// previous ended (an empty match steps one character, a whole pair under u/v). Returns the
// number of matches or a negative status.
int32_t MatchMany(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput,
                  uint32_t aStart, int32_t* aOutput, int32_t aCapacity);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPAPI_H_
