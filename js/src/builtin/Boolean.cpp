/*
 * Turns JS values into booleans, keeps them in wrapper objects whose slot 0 holds the primitive,
 * and reads them back. The prototype's three methods share one receiver check, which accepts a
 * primitive or a wrapper and yields a plain bool for them to return or format. The constructor
 * fixes the bool before it looks up a prototype, then uses the same allocator that makes
 * Boolean.prototype. The class spec at the end ties constructor, prototype and method table
 * together for the standard-class set-up.
 */
#include "js/src/builtin/Boolean.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/GlobalObject.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringBuilder.h"

namespace js {

namespace {

// Arguments begin at vp[2], after the callee and this; an index at or past argc reads as undefined
// instead of touching a slot that was not passed.
JS::Value Arg(const NativeCall& aArgs, uint32_t aIndex) {
  return aIndex < aArgs.argc ? aArgs.vp[2 + aIndex] : JS::UndefinedValue();
}

bool ToBooleanValue(const JS::Value& aValue) {
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // d == d is false for NaN alone, so NaN, 0 and -0 come out false and other doubles true.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  // Strings, BigInts and objects are what is left here.
  return ConvertValueToBooleanSlow(aValue);
}

// Slot 0 is filled before the object gets out, because ThisBooleanValue reads it as a boolean
// without testing its tag. Null means the shape or the object could not be made.
NativeObject* NewBooleanObject(JSContext* aCx, JSObject* aProto, bool aValue) {
  Shape* shape = Shape::FindOrCreateInitialForAllocKind(
      aCx, &BooleanObjectClass, aCx->Realm(), TaggedProto(aProto), gc::AllocKind::Object2, 0);
  if (!shape) return nullptr;
  NativeObject* object = NewObjectWithShape(aCx, shape);
  if (!object) return nullptr;
  object->initSlot(0, JS::BooleanValue(aValue));
  return object;
}

// The boolean of a method's this value, or the incompatible-receiver TypeError. Wrappers of
// Boolean objects are refused until the proxy layer hands methods the object behind them.
bool ThisBooleanValue(JSContext* aCx, const NativeCall& aArgs, const char* aMethod, bool* aOut) {
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsBoolean()) {
    *aOut = thisv.ToBoolean();
    return true;
  }
  // The test is on the class pointer, so Boolean.prototype passes too and yields its false.
  if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == &BooleanObjectClass) {
    *aOut = thisv.ToObjectOrNull()->asNative()->getSlot(0).ToBoolean();
    return true;
  }
  // aOut stays unwritten on this path, so callers return before reading it.
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Boolean", aMethod,
                                DescribeValueType(thisv));
}

}  // namespace

bool IsBooleanValue(const JS::Value& aValue) {
  return aValue.IsBoolean() ||
         (aValue.IsObject() && aValue.ToObjectOrNull()->getClass() == &BooleanObjectClass);
}

// Picks an existing runtime atom and allocates nothing, which is why toString has no failure check
// after it.
JSAtom* BooleanToString(JSContext* aCx, bool aValue) {
  return aCx->runtime()->commonNames[aValue ? cn::true_ : cn::false_];
}

JSObject* BooleanCreatePrototype(JSContext* aCx, JSObject* aObjectPrototype) {
  return NewBooleanObject(aCx, aObjectPrototype, false);
}

bool BooleanConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // ToBoolean first: reading new.target's prototype may run script.
  bool b = args.argc > 0 && ToBooleanValue(Arg(args, 0));
  if (!args.constructing()) {
    args.vp[0] = JS::BooleanValue(b);
    return true;
  }
  JSObject* newTarget = args.newTarget();
  JSObject* proto = nullptr;
  // new.target differs from the callee for a subclass or Reflect.construct; a lookup that leaves
  // proto null falls through to the standard prototype below.
  if (newTarget != args.callee() &&
      !GetPrototypeFromConstructor(aCx, newTarget, JSProto_Boolean, &proto)) {
    return false;
  }
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Boolean);
    if (!proto) return false;
  }
  NativeObject* object = NewBooleanObject(aCx, proto, b);
  if (!object) return false;
  args.vp[0] = JS::ObjectValue(object);
  return true;
}

bool BooleanToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  bool b;
  if (!ThisBooleanValue(aCx, args, "toSource", &b)) return false;
  StringBuilder sb(aCx);
  // For true the text is (new Boolean(true)).
  if (!sb.AppendLiteral("(new Boolean(") || !sb.AppendBoolean(b) || !sb.AppendLiteral("))")) {
    return false;
  }
  JSString* text = sb.FinishString();
  if (!text) return false;
  args.vp[0] = JS::StringValue(text);
  return true;
}

bool BooleanToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  bool b;
  if (!ThisBooleanValue(aCx, args, "toString", &b)) return false;
  args.vp[0] = JS::StringValue(BooleanToString(aCx, b));
  return true;
}

bool BooleanValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  bool b;
  if (!ThisBooleanValue(aCx, args, "valueOf", &b)) return false;
  args.vp[0] = JS::BooleanValue(b);
  return true;
}


// ---- Class description ----

namespace {

JSObject* CreateBooleanConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, BooleanConstructor, 1, aKey);
}

JSObject* CreateBooleanPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  return objectProto ? BooleanCreatePrototype(aCx, objectProto) : nullptr;
}

const JS::FunctionSpec kBooleanProtoFunctions[] = {
    JS_FN_SPEC("toSource", BooleanToSource, 0),
    JS_FN_SPEC("toString", BooleanToStringNative, 0),
    JS_FN_SPEC("valueOf", BooleanValueOf, 0),
    JS_FN_SPEC_END,
};

}  // namespace

const StandardClassSpec kBooleanClassSpec = {CreateBooleanConstructor,
                                             CreateBooleanPrototype,
                                             nullptr,
                                             nullptr,
                                             kBooleanProtoFunctions,
                                             nullptr,
                                             nullptr,
                                             0};

}  // namespace js
