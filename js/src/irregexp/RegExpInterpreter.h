// The bytecode interpreter: runs a program against a Latin-1 or UTF-16 subject, filling capture
// registers. Interrupts and the native stack are checked at every backtrack; the backtrack stack
// is bounded (16,777,216 entries) and an optional backtrack limit ends catastrophic runs.
#ifndef JS_SRC_IRREGEXP_REGEXPINTERPRETER_H_
#define JS_SRC_IRREGEXP_REGEXPINTERPRETER_H_

#include <stdint.h>

#include "js/src/irregexp/RegExpCompiler.h"
#include "js/src/irregexp/RegExpSupport.h"

namespace js::irregexp {

enum RegExpRunStatus : int32_t {
  kRunMatch = 1,
  kRunNoMatch = 0,
  kRunError = -1,     // stack exhausted, backtrack stack too deep, or interrupt (runtime)
  kRunRetry = -2,     // interrupt while called as from JIT code
  kRunFallBack = -3,  // backtrack limit reached in a program that can fall back
};

enum class CallOrigin { FromRuntime = 0, FromJit = 1 };

constexpr uint32_t kMaxBacktrackStackEntries = 0x1000000;

struct RegExpInput {
  const uint8_t* latin1 = nullptr;
  const char16_t* twoByte = nullptr;
  uint32_t length = 0;
};

// One run from aStart; on a match the first aOutputCount registers go to aOutput.
int32_t RunRegExpBytecode(Isolate* aIsolate, const RegExpProgram& aProgram,
                          const RegExpInput& aInput, uint32_t aStart, int32_t* aOutput,
                          int32_t aOutputCount, CallOrigin aOrigin, uint32_t aBacktrackLimit);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPINTERPRETER_H_
