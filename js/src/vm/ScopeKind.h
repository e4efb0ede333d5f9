// The kinds of scope, shared by the front end's stencils and the script core's scope cells:
// the numbers are the ones scope cells keep in the low byte of their kind word.
#ifndef JS_SRC_VM_SCOPEKIND_H_
#define JS_SRC_VM_SCOPEKIND_H_

#include <stdint.h>

namespace js {

enum class ScopeKind : uint8_t {
  Function = 0,
  FunctionBodyVar = 1,
  Lexical = 2,
  SimpleCatch = 3,
  Catch = 4,
  NamedLambda = 5,
  StrictNamedLambda = 6,
  FunctionLexical = 7,
  ClassBody = 8,
  With = 9,
  Eval = 10,
  StrictEval = 11,
  Global = 12,
  NonSyntactic = 13,
  Module = 14,
  WasmInstance = 15,
  WasmFunction = 16,
};

}  // namespace js

#endif  // JS_SRC_VM_SCOPEKIND_H_
