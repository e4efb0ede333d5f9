/*
 * Creates bound functions and forwards calls and constructions to their targets.
 * FunctionPrototypeBind checks its input and hands over to CreateBound, which records the target,
 * the bound this, the bound arguments and a packed flags word in reserved slots, then derives
 * length and name from the target. CallHook and Construct later read those slots back and build
 * one rooted argument list, bound arguments first. CreateBound and BoundArg must agree on when the
 * arguments move from slots into an array.
 */
#include "js/src/vm/BoundFunctionObject.h"

#include <math.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Only the call hook is filled in; construction does not go through this table but through the
// separate Construct entry.
const JSClassOps kBoundFunctionClassOps = {
    nullptr, nullptr, BoundFunctionObject::CallHook, nullptr, nullptr, nullptr,
};

JSAtom* CommonName(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

// The key is built as a non-integer atom without a check, so this suits only names such as length
// and name, never an index-like one.
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(CommonName(aCx, aIndex));
}

// Rooted storage for the values of a forwarded call, with inline room for eight.
class ForwardedValues final : public TraceableRoot {
 public:
  // Pushes this object onto the runtime's list of traceable roots, so the collector reaches the
  // values while the forwarded call runs. The link stores the address of this object, which
  // therefore must stay where it was built.
  explicit ForwardedValues(JSContext* aCx) {
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
  }
  // Popping restores the previous head without searching the list, so these objects must be
  // destroyed in the reverse order of their creation, as stack locals are.
  ~ForwardedValues() override { *mLink.head = mLink.previous; }
  void trace(Tracer* aTrc, const char*) override {
    // Each edge is passed by address, so the tracer works on the stored value itself and not on a
    // copy.
    for (JS::Value& v : values) (void)TraceValueEdgeChecked(aTrc, &v, "bound-call-value");
  }
  EngineVector<JS::Value, 8> values;

 private:
  StackRoot mLink;
};

// A bound target answers from the flag saved when it was bound, so binding a bound function again
// carries the answer along.
bool IsConstructorForBinding(JSObject* aTarget) {
  if (IsBoundFunctionObject(aTarget)) return BoundFunctionObject::IsConstructor(aTarget);
  return IsConstructorObject(aTarget);
}

// "bound " followed by the text of aName.
JSAtom* BoundName(JSContext* aCx, JSString* aName) {
  JSString* flat = FlattenString(aCx, aName);
  if (!flat) return nullptr;
  StringBuilder builder(aCx);
  if (!builder.AppendLiteral("bound ") || !builder.AppendLinearString(flat)) return nullptr;
  return builder.FinishAsAtom();
}

// The target's length as the bound function's length before the bound arguments are taken off.
bool TargetLength(JSContext* aCx, JSObject* aTarget, double* aLength, bool* aIsCount) {
  *aIsCount = false;
  // While the length property is unresolved, the declared count is still the right answer and can
  // be read without a property lookup.
  if (IsFunctionObject(aTarget) && !(FunctionFlags(aTarget) & fnflags::kResolvedLength)) {
    *aLength = FunctionDeclaredLength(aTarget);
    *aIsCount = true;
    return true;
  }
  PropertyKey key = NameKey(aCx, cn::length);
  bool has = false;
  // Only an own length counts; an inherited one is treated as 0.
  if (!HasOwnProperty(aCx, aTarget, key, &has)) return false;
  if (!has) {
    *aLength = 0;
    return true;
  }
  JS::Value v;
  if (!GetPropertyOfObject(aCx, aTarget, key, &v)) return false;
  if (!v.IsNumber()) {
    *aLength = 0;
    return true;
  }
  double d = v.IsInt32() ? double(v.ToInt32()) : v.ToDouble();
  if (d != d || d == 0) {
    d = 0;
  } else if (isfinite(d)) {
    // Adding 0.0 turns a negative zero into a positive one: -0.5 truncates to -0 and ends as 0.
    // Infinities skip this step and pass through unchanged.
    d = trunc(d) + 0.0;
  }
  *aLength = d;
  return true;
}

// Unlike the length, a resolved name is read with an ordinary get, so an inherited name is used
// too. A name that is not a string takes a ready-made atom and does not fail the bind.
JSAtom* TargetBoundName(JSContext* aCx, JSObject* aTarget) {
  if (IsFunctionObject(aTarget) && !(FunctionFlags(aTarget) & fnflags::kResolvedName)) {
    JSAtom* name = GetFunctionNameOrEmpty(aCx, aTarget);
    if (!name) return nullptr;
    return BoundName(aCx, name);
  }
  JS::Value v;
  if (!GetPropertyOfObject(aCx, aTarget, NameKey(aCx, cn::name), &v)) return nullptr;
  if (!v.IsString()) return CommonName(aCx, cn::boundWithSpace);
  return BoundName(aCx, v.ToString());
}

// The call's values: the bound arguments, then the call's own.
bool CollectArguments(JSContext* aCx, JSObject* aBound, const JS::Value* aArgs, uint32_t aArgc,
                      EngineVector<JS::Value, 8>* aOut) {
  uint32_t numBound = BoundFunctionObject::NumBoundArgs(aBound);
  // The sum is taken in 64 bits so that two large 32-bit counts cannot wrap around and slip under
  // the limit.
  if (uint64_t(numBound) + aArgc > kMaxCallArgs) {
    return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  }
  // Reserving everything first means the appends below cannot fail, which is why their results are
  // dropped.
  if (!aOut->Reserve(size_t(numBound) + aArgc + 1)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  for (uint32_t i = 0; i < numBound; ++i) {
    (void)aOut->Append(BoundFunctionObject::BoundArg(aBound, i));  // reserved above
  }
  for (uint32_t i = 0; i < aArgc; ++i) (void)aOut->Append(aArgs[i]);
  return true;
}

}  // namespace

const JSClass BoundFunctionObject::class_ = {"BoundFunctionObject",
                                             ClassReservedSlots(BoundFunctionObject::kSlotCount),
                                             &kBoundFunctionClassOps};

bool IsBoundFunctionObject(const JSObject* aObject) {
  return aObject->getClass() == &BoundFunctionObject::class_;
}

JSObject* BoundFunctionObject::Target(const JSObject* aBound) {
  return const_cast<JSObject*>(aBound)->asNative()->getSlot(kTargetSlot).ToObjectOrNull();
}

// The flags slot holds the argument count shifted up by kBoundArgsShift, combined with
// kIsConstructorFlag, so shifting down leaves the count alone.
uint32_t BoundFunctionObject::NumBoundArgs(const JSObject* aBound) {
  return uint32_t(const_cast<JSObject*>(aBound)->asNative()->getSlot(kFlagsSlot).ToInt32() >>
                  kBoundArgsShift);
}

bool BoundFunctionObject::IsConstructor(const JSObject* aBound) {
  return const_cast<JSObject*>(aBound)->asNative()->getSlot(kFlagsSlot).ToInt32() &
         kIsConstructorFlag;
}

JS::Value BoundFunctionObject::BoundThis(const JSObject* aBound) {
  return const_cast<JSObject*>(aBound)->asNative()->getSlot(kBoundThisSlot);
}

// aIndex must be below NumBoundArgs. Above kMaxInlineBoundArgs the first inline slot holds an
// array of all the arguments instead of the first argument, so the count has to be tested before
// that slot is read.
JS::Value BoundFunctionObject::BoundArg(const JSObject* aBound, uint32_t aIndex) {
  NativeObject* bound = const_cast<JSObject*>(aBound)->asNative();
  if (NumBoundArgs(aBound) > kMaxInlineBoundArgs) {
    NativeObject* array = bound->getSlot(kFirstInlineBoundArgSlot).ToObjectOrNull()->asNative();
    return array->getDenseElement(aIndex);
  }
  return bound->getSlot(kFirstInlineBoundArgSlot + aIndex);
}

void BoundFunctionObject::StoreLength(NativeObject* aBound, double aLength) {
  JS::Value v;
  // The range test comes before the cast because converting an out-of-range double to int32_t is
  // undefined. A length of 2.0 is stored as the int32 2, while infinity, fractions and negative
  // zero stay doubles.
  if (aLength >= 0 && aLength <= double(INT32_MAX) && aLength == double(int32_t(aLength)) &&
      !(aLength == 0 && signbit(aLength))) {
    v = JS::Int32Value(int32_t(aLength));
  } else {
    v = DoubleValue(aLength);
  }
  aBound->setSlot(kLengthSlot, v);
}

void BoundFunctionObject::StoreName(NativeObject* aBound, JSAtom* aName) {
  aBound->setSlot(kNameSlot, JS::StringValue(aName));
}

// aArgs is the argument list of bind itself: element 0 is the bound this and the rest are bound
// arguments, so bind(t, a, b) has aArgc 3 and numBound 2. With no arguments the this slot is left
// as the object was created. Failure at any step returns null, and the partly built object is not
// handed out.
NativeObject* BoundFunctionObject::CreateBound(JSContext* aCx, JSObject* aTarget,
                                               const JS::Value* aArgs, uint32_t aArgc) {
  Rooted<JS::Value> target(aCx->runtime(), RootKind::Value, JS::ObjectValue(aTarget));
  uint32_t numBound = aArgc > 0 ? aArgc - 1 : 0;
  JSObject* proto = aTarget->staticPrototype();
  NativeObject* bound = NewObjectWithGivenProtoAndKind(
      aCx, &class_, proto, NativeObject::AllocKindForSlots(kSlotCount), 0);
  if (!bound) return nullptr;
  Rooted<JS::Value> boundRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(bound));
  int32_t flags = int32_t(numBound << kBoundArgsShift) |
                  (IsConstructorForBinding(aTarget) ? kIsConstructorFlag : 0);
  bound->setSlot(kFlagsSlot, JS::Int32Value(flags));
  bound->setSlot(kTargetSlot, JS::ObjectValue(aTarget));
  if (aArgc > 0) bound->setSlot(kBoundThisSlot, aArgs[0]);
  if (numBound <= kMaxInlineBoundArgs) {
    for (uint32_t i = 0; i < numBound; ++i) {
      bound->setSlot(kFirstInlineBoundArgSlot + i, aArgs[1 + i]);
    }
  } else {
    NativeObject* array = NewArrayObject(aCx, nullptr, numBound, numBound);
    if (!array) return nullptr;
    // The array is stored before it is filled, so it is reachable from the rooted bound object
    // while the elements are defined.
    bound->setSlot(kFirstInlineBoundArgSlot, JS::ObjectValue(array));
    for (uint32_t i = 0; i < numBound; ++i) {
      if (!DefineDataElement(aCx, array, i, aArgs[1 + i], AttrEnumerate)) return nullptr;
    }
  }

  double length;
  bool isCount;
  if (!TargetLength(aCx, aTarget, &length, &isCount)) return nullptr;
  // Bound arguments use up the target's parameters, but never below zero: length 3 with two bound
  // gives 1, and length 1 with two bound gives 0. An infinite length stays infinite.
  length = length > double(numBound) ? length - double(numBound) : 0;
  StoreLength(bound, length);

  // Reading the name comes after reading the length; either read can run a script getter, so
  // swapping them would be visible to scripts.
  JSAtom* name = TargetBoundName(aCx, aTarget);
  if (!name) return nullptr;
  StoreName(bound, name);

  // "length" then "name": configurable, neither writable nor enumerable.
  if (!DefineDataPropertyById(aCx, bound, NameKey(aCx, cn::length), bound->getSlot(kLengthSlot),
                              AttrReadOnly) ||
      !DefineDataPropertyById(aCx, bound, NameKey(aCx, cn::name), bound->getSlot(kNameSlot),
                              AttrReadOnly)) {
    return nullptr;
  }
  return bound;
}

// The this value of the call is ignored, since the bound one always takes its place. The callee is
// rooted because its slots supply the target, this and arguments.
bool BoundFunctionObject::CallHook(JSContext* aCx, JSObject* aCallee, const JS::Value&,
                                   const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  Rooted<JS::Value> callee(aCx->runtime(), RootKind::Value, JS::ObjectValue(aCallee));
  ForwardedValues args(aCx);
  if (!CollectArguments(aCx, aCallee, aArgs, aArgc, &args.values)) return false;
  return CallObject(aCx, Target(aCallee), BoundThis(aCallee), args.values.begin(),
                    uint32_t(args.values.Length()), aResult);
}

// The bound this plays no part in construction. The constructor flag is not tested here, so a
// caller has to consult IsConstructor first.
bool BoundFunctionObject::Construct(JSContext* aCx, JSObject* aBound, const JS::Value* aArgs,
                                    uint32_t aArgc, const JS::Value& aNewTarget,
                                    JS::Value* aResult) {
  Rooted<JS::Value> bound(aCx->runtime(), RootKind::Value, JS::ObjectValue(aBound));
  ForwardedValues args(aCx);
  if (!CollectArguments(aCx, aBound, aArgs, aArgc, &args.values)) return false;
  JSObject* target = Target(aBound);
  JS::Value newTarget = aNewTarget;
  // A plain new on the bound function names the bound function as new.target, and the target must
  // see itself there instead. Any other new.target, such as a derived class, is passed on
  // unchanged.
  if (newTarget.IsObject() && newTarget.ToObjectOrNull() == aBound) {
    newTarget = JS::ObjectValue(target);
  }
  return ConstructFunctionValue(aCx, JS::ObjectValue(target), args.values.begin(),
                                uint32_t(args.values.Length()), newTarget, aResult);
}

JSString* BoundFunctionObject::FunToStringHook(JSContext* aCx, JSObject*, bool aIsToSource) {
  static const char kSource[] = "function bound() {\n    [native code]\n}";
  static const char kText[] = "function() {\n    [native code]\n}";
  const char* text = aIsToSource ? kSource : kText;
  // Subtracting 1 leaves out the terminating NUL that sizeof counts in each array.
  size_t length = aIsToSource ? sizeof kSource - 1 : sizeof kText - 1;
  return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(text), length);
}

bool FunctionPrototypeBind(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // Any callable object may be bound, not just plain functions.
  if (!IsCallable(call.thisv())) return ReportIncompatibleFunctionMethod(aCx, aVp, "Function");
  // Checking the count here also keeps numBound bounded before CreateBound shifts it into the
  // 32-bit flags value.
  if (aArgc > kMaxCallArgs) return ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  NativeObject* bound =
      BoundFunctionObject::CreateBound(aCx, call.thisv().ToObjectOrNull(), aVp + 2, aArgc);
  if (!bound) return false;
  call.setResult(JS::ObjectValue(bound));
  return true;
}

}  // namespace js
