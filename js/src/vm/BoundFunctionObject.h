// Bound functions: what Function.prototype.bind returns. A bound function is a native object of
// its own class (not a function object) with eight reserved slots:
//   0 the target, 1 flags (bound argument count << 1 | constructor bit), 2 the bound this,
//   3..5 up to three bound arguments (from four on, slot 3 holds one array of all of them),
//   6 the initial "length", 7 the initial "name" (an atom).
// Calling one calls the target with the bound this and the bound arguments in front of the
// call's own; constructing one constructs the target, forwarding new.target (the bound function
// itself as new.target becomes the target).
#ifndef JS_SRC_VM_BOUNDFUNCTIONOBJECT_H_
#define JS_SRC_VM_BOUNDFUNCTIONOBJECT_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSAtom;
class JSObject;
class JSString;

namespace js {

struct JSClass;
class NativeObject;

class BoundFunctionObject {
 public:
  static constexpr uint32_t kTargetSlot = 0;
  static constexpr uint32_t kFlagsSlot = 1;
  static constexpr uint32_t kBoundThisSlot = 2;
  static constexpr uint32_t kFirstInlineBoundArgSlot = 3;
  static constexpr uint32_t kMaxInlineBoundArgs = 3;
  static constexpr uint32_t kLengthSlot = 6;
  static constexpr uint32_t kNameSlot = 7;
  static constexpr uint32_t kSlotCount = 8;
  static constexpr int32_t kIsConstructorFlag = 0x1;
  static constexpr int32_t kBoundArgsShift = 1;

  static const JSClass class_;

  // A bound function of aTarget (callable) with aArgs[0] as this and aArgs[1 .. aArgc - 1] as
  // the bound arguments; null after reporting.
  static NativeObject* CreateBound(JSContext* aCx, JSObject* aTarget, const JS::Value* aArgs,
                                   uint32_t aArgc);

  static bool CallHook(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                       const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult);
  // Constructs through the bound function with aNewTarget; the new object into *aResult.
  static bool Construct(JSContext* aCx, JSObject* aBound, const JS::Value* aArgs, uint32_t aArgc,
                        const JS::Value& aNewTarget, JS::Value* aResult);
  static JSString* FunToStringHook(JSContext* aCx, JSObject* aObject, bool aIsToSource);

  static void StoreLength(NativeObject* aBound, double aLength);
  static void StoreName(NativeObject* aBound, JSAtom* aName);

  static JSObject* Target(const JSObject* aBound);
  static uint32_t NumBoundArgs(const JSObject* aBound);
  static bool IsConstructor(const JSObject* aBound);
  static JS::Value BoundThis(const JSObject* aBound);
  static JS::Value BoundArg(const JSObject* aBound, uint32_t aIndex);
};

bool IsBoundFunctionObject(const JSObject* aObject);

// Function.prototype.bind.
[[nodiscard]] bool FunctionPrototypeBind(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_VM_BOUNDFUNCTIONOBJECT_H_
