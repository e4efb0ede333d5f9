// The compiler from a syntax tree to a regexp program for one subject width (Latin-1 or UTF-16),
// emitting through the code-emission interface (the bytecode writer for the interpreter).
#ifndef JS_SRC_IRREGEXP_REGEXPCOMPILER_H_
#define JS_SRC_IRREGEXP_REGEXPCOMPILER_H_

#include <stdint.h>

#include "js/src/irregexp/RegExpAst.h"
#include "js/src/irregexp/RegExpBytecode.h"
#include "js/src/irregexp/RegExpEmitter.h"

namespace js::irregexp {

// A finished program: malloc-owned instruction bytes and the registers it uses.
class RegExpProgram {
 public:
  RegExpProgram() = default;
  ~RegExpProgram();
  RegExpProgram(const RegExpProgram&) = delete;
  RegExpProgram& operator=(const RegExpProgram&) = delete;

  const uint8_t* code() const { return mCode; }
  uint32_t length() const { return mLength; }
  int32_t registerCount() const { return mRegisterCount; }

  // Takes ownership of aCode (malloc'd).
  void Adopt(uint8_t* aCode, uint32_t aLength, int32_t aRegisterCount);

 private:
  uint8_t* mCode = nullptr;
  uint32_t mLength = 0;
  int32_t mRegisterCount = 0;
};

enum class CompileStatus { Ok, TooBig };

struct RegExpCompileOptions {
  bool oneByte = true;
  bool sticky = false;
  // The program's backtracks end the run with -3 once the interpreter's limit is reached.
  bool canFallBack = false;
  bool peephole = true;
  // First-unit scans and guards; off for very long patterns.
  bool optimize = true;
  // Small quantifiers repeat their body in place of a counted loop (with optimize).
  bool unroll = true;
};

// Compiles aTree (with aCaptureCount captures) through aEmitter into aProgram.
CompileStatus CompileRegExp(Zone* aZone, SyntaxNode* aTree, int32_t aCaptureCount,
                            RegExpFlags aFlags, const RegExpCompileOptions& aOptions,
                            RegExpEmitter& aEmitter, RegExpProgram* aProgram);

// The same through the bytecode writer.
CompileStatus CompileRegExpBytecode(Zone* aZone, SyntaxNode* aTree, int32_t aCaptureCount,
                                    RegExpFlags aFlags, const RegExpCompileOptions& aOptions,
                                    RegExpProgram* aProgram);

}  // namespace js::irregexp

#endif  // JS_SRC_IRREGEXP_REGEXPCOMPILER_H_
