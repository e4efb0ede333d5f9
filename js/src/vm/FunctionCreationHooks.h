// The seam to function objects and self-hosted code that the property interface creates
// functions through, and the shape of a native function.
#ifndef JS_SRC_VM_FUNCTIONCREATIONHOOKS_H_
#define JS_SRC_VM_FUNCTIONCREATIONHOOKS_H_

#include <stdint.h>

#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

struct JSContext;
class JSAtom;
class JSObject;

namespace js {
// A native function: the arguments at aVp + 2, the callee at aVp[0], this at aVp[1]; the result
// goes to aVp[0].
using Native = bool (*)(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
struct NativeJitInfo;

// Function flags of natives made here.
constexpr uint16_t kFunctionFlagsGetter = 0x404;
constexpr uint16_t kFunctionFlagsSetter = 0x405;
constexpr uint16_t kFunctionFlagsConstructor = 0x100;

// What the interface needs of the function objects and self-hosted code of the realm.
struct FunctionCreationHooks {
  // A native function object (null after reporting); without function objects an uncatchable
  // failure.
  JSObject* (*createNativeFunction)(JSContext* aCx, Native aNative, unsigned aArgCount,
                                    uint16_t aFlags, JSAtom* aName, const NativeJitInfo* aJitInfo);
  // The realm's clone of the self-hosted function aSelfHostedName, named aName; null after
  // reporting. Without self-hosted code an uncatchable failure.
  JSObject* (*fetchSelfHostedFunction)(JSContext* aCx, JSAtom* aSelfHostedName, JSAtom* aName,
                                       unsigned aArgCount);
};
halvane::Seam<FunctionCreationHooks>& FunctionCreationSeam();
inline const FunctionCreationHooks& GetFunctionCreationHooks() {
  return FunctionCreationSeam().Get();
}
}  // namespace js

#endif  // JS_SRC_VM_FUNCTIONCREATIONHOOKS_H_
