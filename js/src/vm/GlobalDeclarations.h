// The declaration instantiation of global scripts and non-strict eval code: before the body
// runs, its top-level declarations are checked against what the chain already holds and created
// (var and function names on the variables object, let, const and class names as uninitialized
// bindings of the chain's extensible lexical environment, top-level functions as closures).
#ifndef JS_SRC_VM_GLOBALDECLARATIONS_H_
#define JS_SRC_VM_GLOBALDECLARATIONS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"

struct JSContext;
class JSAtom;
class JSObject;

namespace js {

class JSScript;
class NativeObject;

// What declaration instantiation needs of function objects until they exist.
struct DeclarationFunctionHooks {
  // A clone of the function as a closure over aEnvironment; null after reporting. The default
  // has no function objects and reports that it cannot.
  JSObject* (*cloneAsClosure)(JSContext* aCx, JSObject* aFunction, JSObject* aEnvironment);
  // The function's explicit name (null when it has none).
  JSAtom* (*explicitName)(JSObject* aFunction);
  // Whether the function is an arrow function; the default: none is.
  bool (*isArrow)(JSObject* aFunction);
};
halvane::Seam<DeclarationFunctionHooks>& DeclarationFunctionSeam();

// The first object on the chain that receives var declarations (a global at the latest).
JSObject* VarDeclarationTarget(JSObject* aEnvChain);
// Whether the global may gain a var or function binding aName; false after reporting.
[[nodiscard]] bool MayDeclareGlobalName(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                                        bool aIsFunction);
// Checks and creates the script's top-level bindings on the chain; aLastFunctionIndex is the
// last GC thing of the script that may be a hoisted function. False after reporting.
[[nodiscard]] bool DeclareTopLevelBindings(JSContext* aCx, JSObject* aEnvChain, JSScript* aScript,
                                           uint32_t aLastFunctionIndex);

}  // namespace js

#endif  // JS_SRC_VM_GLOBALDECLARATIONS_H_
