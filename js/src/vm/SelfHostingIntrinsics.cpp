// The natives the self-hosted library reaches by name. Only library code calls them, so the
// argument shapes are trusted: a missing argument or an int32 argument of another type stops the
// process.
#include <math.h>
#include <string.h>

#include <string>

#include "js/src/builtin/DisposableStack.h"
#include "js/src/builtin/Math.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/Object.h"
#include "js/src/builtin/Promise.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/AsyncGeneratorObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Arguments start at vp[2], after the two leading slots of the call, so argument 0 is vp[2] and
// argument 3 is vp[5]. The index is tested against argc before the read, because a short call has
// no such slot. The result refers into the call's own array and is not a copy.
const JS::Value& Arg(const NativeCall& aCall, uint32_t aIndex) {
  if (aIndex >= aCall.argc)
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(i < argc_)", __LINE__);
  return aCall.vp[2 + aIndex];
}

// Goes through Arg first, so a missing argument stops the process there, before its type is looked
// at. A number held as a double does not pass, even when it is integral.
int32_t Int32Arg(const NativeCall& aCall, uint32_t aIndex) {
  static const char* const kTexts[] = {
      "HLV_RELEASE_ASSERT(args[0].isInt32())", "HLV_RELEASE_ASSERT(args[1].isInt32())",
      "HLV_RELEASE_ASSERT(args[2].isInt32())", "HLV_RELEASE_ASSERT(args[3].isInt32())"};
  const JS::Value& value = Arg(aCall, aIndex);
  // The stop text is a fixed string per position. An index of 4 or more reuses the text for
  // args[3], which keeps the lookup inside the table.
  if (!value.IsInt32()) halvane::detail::StopWithReason(kTexts[aIndex < 4 ? aIndex : 3], __LINE__);
  return value.ToInt32();
}

// The assertion rules out null as well as primitives, so callers use the returned pointer without
// a null test.
JSObject* ObjectArg(const NativeCall& aCall, uint32_t aIndex) {
  const JS::Value& value = Arg(aCall, aIndex);
  HLV_RELEASE_ASSERT(value.IsObject());
  return value.ToObjectOrNull();
}

bool IntrinsicIsCallable(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::BooleanValue(IsCallable(Arg(call, 0))));
  return true;
}

bool IntrinsicIsConstructor(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& value = Arg(call, 0);
  // The object test comes first, so IsConstructorObject is reached with an object only; a
  // primitive answers false instead of failing.
  call.setResult(JS::BooleanValue(value.IsObject() && IsConstructorObject(value.ToObjectOrNull())));
  return true;
}

bool IntrinsicIsObject(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::BooleanValue(Arg(call, 0).IsObject()));
  return true;
}

bool IntrinsicToObject(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // A null result means the conversion failed. Returning false passes that failure on to the
  // calling library code, with no result set.
  JSObject* object = ConvertValueToObject(aCx, Arg(call, 0));
  if (!object) return false;
  call.setResult(JS::ObjectValue(object));
  return true;
}

// ToIntegerOrInfinity: NaN and -0 become +0; int32 when it fits.
bool IntrinsicToInteger(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& value = Arg(call, 0);
  // An int32 is already integral and cannot be -0 or NaN, so it goes back unchanged without the
  // conversion, which for an object can run script.
  if (value.IsInt32()) {
    call.setResult(value);
    return true;
  }
  double number;
  if (!ConvertValueToNumber(aCx, value, &number)) return false;
  // NaN has to be replaced before the result is built, while infinities pass through trunc
  // unchanged. For example, -3.7 becomes -3, and -0.5 becomes -0.0, which the next line still has
  // to fix.
  number = isnan(number) ? 0 : trunc(number);
  // Adding +0.0 turns -0.0 into +0.0 and leaves every other number as it is, so the library never
  // sees a negative zero from here.
  call.setResult(NumberValue(number + 0.0));
  return true;
}

// ToLength: clamped to [0, 2^53 - 1].
bool IntrinsicToLength(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& value = Arg(call, 0);
  if (value.IsInt32()) {
    // Only the lower bound matters on this path, since the largest int32 is far below 2^53 - 1.
    call.setResult(JS::Int32Value(value.ToInt32() < 0 ? 0 : value.ToInt32()));
    return true;
  }
  double number;
  if (!ConvertValueToNumber(aCx, value, &number)) return false;
  // NaN would fail both comparisons below and slip through the clamp, so it becomes 0 here first.
  number = isnan(number) ? 0 : trunc(number);
  // The test is <= rather than < so that -0.0 is replaced too: -0.4 truncates to -0.0 and leaves
  // as +0. Negative infinity also ends at 0, and positive infinity is caught by the upper bound.
  if (number <= 0) number = 0;
  if (number > 9007199254740991.0) number = 9007199254740991.0;
  call.setResult(NumberValue(number));
  return true;
}

bool IntrinsicToPropertyKey(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  PropertyKey key;
  if (!ToPropertyKey(aCx, Arg(call, 0), &key)) return false;
  // The key is turned back into a script value by its kind: an integer key becomes an int32 rather
  // than a string, a symbol stays a symbol, and what remains is an atom, passed on as a string.
  if (key.isInt()) {
    call.setResult(JS::Int32Value(int32_t(key.toInt())));
  } else if (key.isSymbol()) {
    call.setResult(JS::SymbolValue(key.toSymbol()));
  } else {
    call.setResult(JS::StringValue(reinterpret_cast<JSString*>(key.toAtom())));
  }
  return true;
}

bool IntrinsicSameValue(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // Unlike strict equality, SameValue holds NaN equal to itself and tells +0 from -0.
  call.setResult(JS::BooleanValue(SameValue(Arg(call, 0), Arg(call, 1))));
  return true;
}

// The throwers share one native: the exception type is the message's own.
bool IntrinsicThrowError(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // Argument 0 is the number of the message; up to three further arguments fill its placeholders.
  int32_t number = Int32Arg(call, 0);
  std::string texts[3];
  // Missing arguments are allowed here, so the loop stops at argc and reads vp directly. With argc
  // 2 only texts[0] is filled and the other two stay empty strings. Arguments past the fourth are
  // ignored.
  for (uint32_t i = 1; i < 4 && i < aArgc; ++i) {
    const JS::Value& value = call.vp[2 + i];
    if (value.IsInt32()) {
      texts[i - 1] = std::to_string(value.ToInt32());
    } else if (value.IsString()) {
      texts[i - 1] = StringToUtf8(value.ToString());
    } else {
      // Values other than int32 and strings are shown by a description of their type, so no script
      // conversion runs while an error is being built. A null description becomes an empty text,
      // since std::string cannot be assigned from a null pointer.
      const char* type = DescribeValueType(value);
      texts[i - 1] = type ? type : "";
    }
  }
  (void)ReportErrorNumberUTF8(aCx, unsigned(number), texts[0].c_str(), texts[1].c_str(),
                              texts[2].c_str());  // false: the error
  return false;
}

// DefineDataProperty(object, key, value, attributes): 0x1 enumerable, 0x2 configurable,
// 0x4 writable.
bool IntrinsicDefineDataProperty(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ObjectArg(call, 0);
  PropertyKey key;
  if (!ToPropertyKey(aCx, Arg(call, 1), &key)) return false;
  int32_t bits = Int32Arg(call, 3);
  // The library's bits state what is allowed, while two of the engine's flags state what is
  // forbidden, so configurable and writable are inverted. Bits 0x7 give kPropEnumerate alone; bits
  // 0x0 give kPropPermanent and kPropReadOnly; bits 0x5 give kPropEnumerate and kPropPermanent.
  uint32_t attrs = 0;
  if (bits & 0x1) attrs |= JS::kPropEnumerate;
  if (!(bits & 0x2)) attrs |= JS::kPropPermanent;
  if (!(bits & 0x4)) attrs |= JS::kPropReadOnly;
  if (!DefineDataPropertyById(aCx, object, key, Arg(call, 2), attrs)) return false;
  call.setResult(JS::UndefinedValue());
  return true;
}

// Four table names lead here. The ones that mention Int32, Object or String get the slot's value
// as it is, without a type test, so the library must name the slot that holds what it expects.
bool IntrinsicUnsafeGetReservedSlot(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ObjectArg(call, 0);
  call.setResult(object->asNative()->getSlot(uint32_t(Int32Arg(call, 1))));
  return true;
}

bool IntrinsicUnsafeSetReservedSlot(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* object = ObjectArg(call, 0);
  // The object must be a native one and the slot index one that it has; the library code keeps to
  // that.
  object->asNative()->setSlot(uint32_t(Int32Arg(call, 1)), Arg(call, 2));
  call.setResult(JS::UndefinedValue());
  return true;
}

// Fails without an exception: an assertion of the library did not hold.
bool IntrinsicAssertionFailed(JSContext*, unsigned, JS::Value*) { return false; }

bool IntrinsicDumpMessage(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::UndefinedValue());
  return true;
}

// Takes no notice of its arguments: whatever the library passes, the call ends in an error.
bool IntrinsicNoPrivateGetter(JSContext* aCx, unsigned, JS::Value*) {
  (void)ReportErrorNumberASCII(aCx, JSMSG_PRIVATE_SETTER_ONLY);  // false: the error
  return false;
}

bool ReflectGetPrototypeOf(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* proto = ObjectArg(call, 0)->staticPrototype();
  // An object at the end of its prototype chain has a null pointer here, which must become the
  // script value null instead of an object value.
  call.setResult(proto ? JS::ObjectValue(proto) : JS::NullValue());
  return true;
}

bool ReflectIsExtensible(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::BooleanValue(ObjectArg(call, 0)->asNative()->nonProxyIsExtensible()));
  return true;
}

// CopyDataProperties(target, source[, excluded]): the own enumerable properties of source
// (strings and symbols, in key order) become data properties of target, except the keys that
// excluded (an object) has as own properties. Null and undefined sources copy nothing.
bool IntrinsicCopyDataProperties(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSRuntime* rt = aCx->runtime();
  // Target, source object and exclusion object are rooted because the loop below can run getters,
  // and with them a garbage collection, between one use and the next.
  Rooted<JS::Value> target(rt, RootKind::Value, JS::ObjectValue(ObjectArg(call, 0)));
  const JS::Value& source = Arg(call, 1);
  // vp[4] is the third argument and is read only when argc says it exists: the unfiltered name is
  // declared with two. Anything but an object is stored as null, which turns filtering off.
  Rooted<JS::Value> excluded(rt, RootKind::Value,
                             aArgc > 2 && call.vp[4].IsObject() ? call.vp[4] : JS::NullValue());
  // Set ahead of the early return, so that each successful exit yields undefined.
  call.setResult(JS::UndefinedValue());
  if (source.IsNullOrUndefined()) return true;
  // A primitive source is wrapped first. The string "ab" therefore copies its keys 0 and 1, while
  // its length is not enumerable and is left out below.
  JSObject* fromObject = ConvertValueToObject(aCx, source);
  if (!fromObject) return false;
  Rooted<JS::Value> from(rt, RootKind::Value, JS::ObjectValue(fromObject));
  PropertyKeyVector keys;
  // Non-enumerable keys are collected too, because enumerability is judged per key at the moment
  // of copying and a getter run for an earlier key may have changed it.
  if (!CollectPropertyKeys(aCx, fromObject, kCollectOwnOnly | kCollectHidden | kCollectSymbols,
                           &keys)) {
    return false;
  }
  for (PropertyKey key : keys) {
    // Exclusion is tested before the source property is touched, so the getter of an excluded key
    // does not run.
    if (excluded.get().IsObject()) {
      bool skip = false;
      if (!HasOwnProperty(aCx, excluded.get().ToObjectOrNull(), key, &skip)) return false;
      if (skip) continue;
    }
    PropertyDescriptor desc;
    bool found = false;
    if (!GetOwnPropertyDescriptorById(aCx, from.get().ToObjectOrNull(), key, &desc, &found)) {
      return false;
    }
    // A key from the list may be gone by now, for example deleted by the getter of an earlier key;
    // it is skipped without an error.
    if (!found || !desc.enumerable) continue;
    Rooted<JS::Value> value(rt, RootKind::Value);
    // The value is read through the getter, if there is one, and stored as plain data. Passing
    // kPropEnumerate alone leaves the new property writable and configurable. A failure part way
    // leaves the properties already copied on the target.
    if (!GetPropertyOfObject(aCx, from.get().ToObjectOrNull(), key, &value.get()) ||
        !DefineDataPropertyById(aCx, target.get().ToObjectOrNull(), key, value.get(),
                                JS::kPropEnumerate)) {
      return false;
    }
  }
  return true;
}

// Sorted by name in byte order (upper case first), ended by an all-null row.
const JS::FunctionSpec kIntrinsics[] = {
    {"AssertionFailed", IntrinsicAssertionFailed, nullptr, 1, 0, nullptr},
    {"CopyDataProperties", IntrinsicCopyDataProperties, nullptr, 3, 0, nullptr},
    {"CopyDataPropertiesUnfiltered", IntrinsicCopyDataProperties, nullptr, 2, 0, nullptr},
    {"DefineDataProperty", IntrinsicDefineDataProperty, nullptr, 4, 0, nullptr},
    {"DumpMessage", IntrinsicDumpMessage, nullptr, 1, 0, nullptr},
    {"EnqueuePromiseJob", IntrinsicEnqueuePromiseJob, nullptr, 1, 0, nullptr},
    {"GeneratorIsAfterAwait", IntrinsicGeneratorIsAfterAwait, nullptr, 1, 0, nullptr},
    {"GeneratorIsClosed", IntrinsicGeneratorIsClosed, nullptr, 1, 0, nullptr},
    {"GetBuiltinPromise", IntrinsicGetBuiltinPromise, nullptr, 0, 0, nullptr},
    {"GuardToIteratorHelper", IntrinsicGuardToIteratorHelper, nullptr, 1, 0, nullptr},
    {"GuardToWrapForValidIterator", IntrinsicGuardToWrapForValidIterator, nullptr, 1, 0, nullptr},
    {"IsAsyncGeneratorObject", IntrinsicIsAsyncGeneratorObject, nullptr, 1, 0, nullptr},
    {"IsCallable", IntrinsicIsCallable, nullptr, 1, 0, nullptr},
    {"IsConstructor", IntrinsicIsConstructor, nullptr, 1, 0, nullptr},
    {"IsDisposableStack", IntrinsicIsDisposableStack, nullptr, 2, 0, nullptr},
    {"IsObject", IntrinsicIsObject, nullptr, 1, 0, nullptr},
    {"IsPromise", IntrinsicIsPromise, nullptr, 1, 0, nullptr},
    {"NewAggregateError", IntrinsicNewAggregateError, nullptr, 1, 0, nullptr},
    {"NewDisposableStack", IntrinsicNewDisposableStack, nullptr, 2, 0, nullptr},
    {"NewIteratorHelper", IntrinsicNewIteratorHelper, nullptr, 0, 0, nullptr},
    {"NewPendingPromise", IntrinsicNewPendingPromise, nullptr, 0, 0, nullptr},
    {"NewSuppressedError", IntrinsicNewSuppressedError, nullptr, 2, 0, nullptr},
    {"NewWrapForValidIterator", IntrinsicNewWrapForValidIterator, nullptr, 0, 0, nullptr},
    {"NoPrivateGetter", IntrinsicNoPrivateGetter, nullptr, 1, 0, nullptr},
    {"SameValue", IntrinsicSameValue, nullptr, 2, 0, nullptr},
    {"SymbolAsyncDispose", IntrinsicSymbolAsyncDispose, nullptr, 0, 0, nullptr},
    {"SymbolDispose", IntrinsicSymbolDispose, nullptr, 0, 0, nullptr},
    {"SymbolIterator", IntrinsicSymbolIterator, nullptr, 0, 0, nullptr},
    {"SymbolSpecies", IntrinsicSymbolSpecies, nullptr, 0, 0, nullptr},
    {"ThrowInternalError", IntrinsicThrowError, nullptr, 4, 0, nullptr},
    {"ThrowRangeError", IntrinsicThrowError, nullptr, 4, 0, nullptr},
    {"ThrowTypeError", IntrinsicThrowError, nullptr, 4, 0, nullptr},
    {"ToInteger", IntrinsicToInteger, nullptr, 1, 0, nullptr},
    {"ToLength", IntrinsicToLength, nullptr, 1, 0, nullptr},
    {"ToObject", IntrinsicToObject, nullptr, 1, 0, nullptr},
    {"ToPropertyKey", IntrinsicToPropertyKey, nullptr, 1, 0, nullptr},
    {"TrackPromiseRejection", IntrinsicTrackPromiseRejection, nullptr, 2, 0, nullptr},
    {"UnsafeGetInt32FromReservedSlot", IntrinsicUnsafeGetReservedSlot, nullptr, 2, 0, nullptr},
    {"UnsafeGetObjectFromReservedSlot", IntrinsicUnsafeGetReservedSlot, nullptr, 2, 0, nullptr},
    {"UnsafeGetReservedSlot", IntrinsicUnsafeGetReservedSlot, nullptr, 2, 0, nullptr},
    {"UnsafeGetStringFromReservedSlot", IntrinsicUnsafeGetReservedSlot, nullptr, 2, 0, nullptr},
    {"UnsafeSetReservedSlot", IntrinsicUnsafeSetReservedSlot, nullptr, 3, 0, nullptr},
    {"std_Function_apply", FunctionApplyNative, nullptr, 2, 0, nullptr},
    {"std_Math_abs", MathAbs, nullptr, 1, 0, nullptr},
    {"std_Math_max", MathMax, nullptr, 2, 0, nullptr},
    {"std_Math_min", MathMin, nullptr, 2, 0, nullptr},
    {"std_Math_trunc", MathTrunc, nullptr, 1, 0, nullptr},
    {"std_Object_isPrototypeOf", ObjectProtoIsPrototypeOf, nullptr, 1, 0, nullptr},
    {"std_Object_toString", ObjectProtoToString, nullptr, 0, 0, nullptr},
    {"std_Reflect_getPrototypeOf", ReflectGetPrototypeOf, nullptr, 1, 0, nullptr},
    {"std_Reflect_isExtensible", ReflectIsExtensible, nullptr, 1, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace

// Hands out the first row without a count; a caller walks the rows until it meets the null name.
const JS::FunctionSpec* IntrinsicSpecs() { return kIntrinsics; }

// Binary search that depends on the table's byte order: a row added out of place can make its own
// name, or others, impossible to find. Null means that the name is no native of the table.
const JS::FunctionSpec* FindIntrinsicSpec(JSAtom* aName) {
  std::string name = StringToUtf8(reinterpret_cast<const JSString*>(aName));
  size_t low = 0;
  // The closing row is left out of the range because its name is null and strcmp must not be given
  // it.
  size_t high = sizeof kIntrinsics / sizeof kIntrinsics[0] - 1;
  // The candidates are the rows from low up to, but not including, high. With 51 named rows,
  // "ToInteger" probes row 25 (SymbolAsyncDispose), then 38 (UnsafeGetObjectFromReservedSlot),
  // then 32, where it matches.
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = strcmp(name.c_str(), kIntrinsics[middle].name);
    if (order == 0) return &kIntrinsics[middle];
    if (order < 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

}  // namespace js
