// The twelve typed-array constructors, %TypedArray% with its statics, and the accessors and the
// copying methods (set, subarray) of %TypedArray%.prototype, with the class descriptions the
// realm makes them from.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/TypedArray.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TypedArrayObject.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

JSObject* ObjectOf(RootedValue& aRoot) { return aRoot.get().ToObjectOrNull(); }

JS::Value NumberResult(uint64_t aNumber) { return NumberValue(double(aNumber)); }

// The index argument conversion of the constructors: non-negative int32s as they are,
// undefined as 0, anything else through ToIndex with aErrorNumber.
bool ToIndexArg(JSContext* aCx, const JS::Value& aValue, unsigned aErrorNumber, uint64_t* aOut) {
  // The shortcut accepts int32 values from 0 up; a negative one such as -1 falls through so that
  // ConvertValueToIndex handles it under the caller's error number.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aOut = uint64_t(aValue.ToInt32());
    return true;
  }
  return ConvertValueToIndex(aCx, aValue, aErrorNumber, aOut);
}

// Indexed by Scalar::Type, so the order of the names must follow that enumeration. There is no
// range check here: aType has to be below kTypedArrayTypeCount.
const char* ConstructorName(Scalar::Type aType) {
  static const char* const kNames[kTypedArrayTypeCount] = {
      "Int8Array",         "Uint8Array",    "Int16Array",     "Uint16Array",
      "Int32Array",        "Uint32Array",   "Float32Array",   "Float64Array",
      "Uint8ClampedArray", "BigInt64Array", "BigUint64Array", "Float16Array"};
  return kNames[aType];
}

bool ReportIncompatibleKinds(JSContext* aCx, Scalar::Type aSource, Scalar::Type aTarget) {
  return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_NOT_COMPATIBLE, ConstructorName(aSource),
                                ConstructorName(aTarget));
}

// ---- Construction from objects ----

bool FillFromTypedArray(JSContext* aCx, Scalar::Type aType, TypedArrayObject* aSource,
                        JSObject* aProto, JS::Value* aResult) {
  RootedValue source(aCx->runtime(), RootKind::Value, JS::ObjectValue(aSource));
  RootedValue proto(aCx->runtime(), RootKind::Value,
                    aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  uint64_t length;
  if (!ValidateTypedArray(aCx, aSource, &length)) return false;
  // BigInt and Number elements do not convert into each other, so Int32Array to Float64Array is
  // accepted and Int32Array to BigInt64Array is refused before anything is allocated.
  if (Scalar::IsBigIntType(aType) != Scalar::IsBigIntType(aSource->type())) {
    return ReportIncompatibleKinds(aCx, aSource->type(), aType);
  }
  TypedArrayObject* target = NewTypedArrayWithLength(
      aCx, aType, length, proto.get().IsObject() ? ObjectOf(proto) : nullptr);
  if (!target) return false;
  // The source is taken from its root again because allocating the target may have moved it.
  CopyTypedArrayElements(target, 0, AsTypedArray(ObjectOf(source)), 0, length);
  *aResult = JS::ObjectValue(target);
  return true;
}

// Element-wise stores of a list or array-like: each value converted, then written while the
// index is still valid.
bool StoreValues(JSContext* aCx, RootedValue& aTarget, uint64_t aIndex, const JS::Value& aValue) {
  auto* target = AsTypedArray(ObjectOf(aTarget));
  ElementValue converted;
  if (!ConvertToElement(aCx, target->type(), aValue, &converted)) return false;
  // Conversion can run script, for instance a valueOf method, which may move the target or shrink
  // or detach its buffer. The target is therefore read from its root again and the index checked
  // against the present length. A store that no longer fits is dropped without an error, and the
  // caller's loop goes on.
  target = AsTypedArray(ObjectOf(aTarget));
  if (aIndex < target->lengthOrZero() && !target->isImmutable()) {
    StoreElement(target->type(), target->elements() + aIndex * target->bytesPerElement(),
                 converted);
  }
  return true;
}

// Builds a typed array from an arbitrary object in one of two ways. If its Symbol.iterator is
// neither null nor undefined, the object is iterated to the end first, because only then is the
// element count known. Otherwise it is read as an array-like through its length and index
// properties. In both cases each value passes through StoreValues.
bool FillFromObject(JSContext* aCx, Scalar::Type aType, JSObject* aObject, JSObject* aProto,
                    JS::Value* aResult) {
  RootedValue object(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  RootedValue proto(aCx->runtime(), RootKind::Value,
                    aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  JSObject* protoObject = proto.get().IsObject() ? ObjectOf(proto) : nullptr;
  RootedValue method(aCx->runtime(), RootKind::Value);
  PropertyKey iteratorKey =
      PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  if (!GetPropertyOfObject(aCx, ObjectOf(object), iteratorKey, &method.get())) return false;
  RootedValue target(aCx->runtime(), RootKind::Value);
  if (!method.get().IsNullOrUndefined()) {
    if (!IsCallable(method.get())) {
      return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, "object's [Symbol.iterator]");
    }
    NativeObject* list = IterableToArray(aCx, object.get());
    if (!list) return false;
    RootedValue values(aCx->runtime(), RootKind::Value, JS::ObjectValue(list));
    uint64_t length = list->getDenseInitializedLength();
    TypedArrayObject* made = NewTypedArrayWithLength(aCx, aType, length, protoObject);
    if (!made) return false;
    target.get() = JS::ObjectValue(made);
    for (uint64_t i = 0; i < length; ++i) {
      // The list is read through its root in each round because the conversion in StoreValues may
      // collect.
      JS::Value value = ObjectOf(values)->asNative()->getDenseElement(uint32_t(i));
      if (!StoreValues(aCx, target, i, value)) return false;
    }
    *aResult = target.get();
    return true;
  }
  uint64_t length;
  if (!GetObjectLength(aCx, ObjectOf(object), &length)) return false;
  TypedArrayObject* made = NewTypedArrayWithLength(aCx, aType, length, protoObject);
  if (!made) return false;
  target.get() = JS::ObjectValue(made);
  for (uint64_t i = 0; i < length; ++i) {
    RootedValue value(aCx->runtime(), RootKind::Value);
    // Integer keys reach 2147483647; the next index, 2147483648, is turned into an atom instead.
    PropertyKey key = i <= 0x7FFFFFFF ? PropertyKey::Int(uint32_t(i))
                                      : PropertyKey::FromAtom(NumberToAtom(aCx, double(i)));
    if (!GetPropertyOfObject(aCx, ObjectOf(object), key, &value.get())) return false;
    if (!StoreValues(aCx, target, i, value.get())) return false;
  }
  *aResult = target.get();
  return true;
}

}  // namespace

// Checks that the requested range fits the buffer before the view is made. aBuffer must be an
// ArrayBuffer or a SharedArrayBuffer, since anything not shared is cast to the former without a
// test. aByteOffset must already be a multiple of the element size, which is not tested here;
// ConstructOverBuffer does that for its own calls.
TypedArrayObject* NewTypedArrayOverBufferChecked(JSContext* aCx, Scalar::Type aType,
                                                 JSObject* aBuffer, uint64_t aByteOffset,
                                                 std::optional<uint64_t> aLength,
                                                 JSObject* aProto) {
  size_t size = ScalarByteSize(aType);
  uint64_t bufferLength;
  bool tracks;
  if (IsSharedArrayBuffer(aBuffer)) {
    SharedArrayBufferObject* shared = AsSharedArrayBuffer(aBuffer);
    bufferLength = shared->byteLength();
    tracks = shared->isGrowable();
  } else {
    auto* buffer = static_cast<ArrayBufferObject*>(aBuffer->asNative());
    if (buffer->isDetached()) {
      ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
      return nullptr;
    }
    bufferLength = buffer->byteLength();
    tracks = buffer->isResizable();
  }
  char sizeText[24];
  snprintf(sizeText, sizeof sizeText, "%zu", size);
  // Without a length, the rest of a fixed-size buffer must divide into whole elements: 10 bytes
  // fail for 4-byte elements, 12 pass. With an aligned offset, testing the whole byte length is
  // the same as testing the rest. A resizable or growable buffer skips the test.
  if (!aLength && !tracks && bufferLength % size) {
    ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_CONSTRUCT_OFFSET_MISALIGNED,
                           Scalar::TypeName(aType), sizeText);
    return nullptr;
  }
  if (!aLength) {
    if (aByteOffset > bufferLength) {
      ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_CONSTRUCT_OFFSET_LENGTH_BOUNDS,
                             Scalar::TypeName(aType));
      return nullptr;
    }
  } else if (*aLength > MaxTypedArrayLength(aType) || aByteOffset > bufferLength ||
             *aLength * size > bufferLength - aByteOffset) {
    // The maximum is tested first so that only a bounded length is multiplied, and the offset next
    // so that the subtraction cannot wrap. With 16 bytes, offset 8 and 4-byte elements, length 2
    // needs 8 bytes and fits, while length 3 needs 12 and ends here.
    ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_CONSTRUCT_ARRAY_LENGTH_BOUNDS,
                           Scalar::TypeName(aType));
    return nullptr;
  }
  return NewTypedArrayOverBuffer(aCx, aType, aBuffer, aByteOffset, aLength, aProto);
}

namespace {

// Converts the byte offset and the length, in that order, before NewTypedArrayOverBufferChecked
// looks at the buffer. Both conversions can run script that detaches or resizes it, so its state
// is read only afterwards. Buffer and prototype are rooted across them.
bool ConstructOverBuffer(JSContext* aCx, Scalar::Type aType, const NativeCall& aCall,
                         JSObject* aProto) {
  RootedValue proto(aCx->runtime(), RootKind::Value,
                    aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  RootedValue bufferRoot(aCx->runtime(), RootKind::Value, aCall.arg(0));
  size_t size = ScalarByteSize(aType);
  uint64_t offset;
  if (!ToIndexArg(aCx, aCall.arg(1), JSMSG_BAD_INDEX, &offset)) return false;
  // An offset of 6 is refused for 4-byte elements, as 6 % 4 is 2, but accepted for 2-byte ones.
  // The test stands before the conversion of the length, so its error comes first.
  if (offset % size) {
    char sizeText[24];
    snprintf(sizeText, sizeof sizeText, "%zu", size);
    return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_CONSTRUCT_OFFSET_BOUNDS,
                                  Scalar::TypeName(aType), sizeText);
  }
  std::optional<uint64_t> length;
  // An explicit undefined counts as no length, while 0 asks for an empty view.
  if (aCall.hasDefined(2)) {
    uint64_t given;
    if (!ToIndexArg(aCx, aCall.arg(2), JSMSG_BAD_INDEX, &given)) return false;
    length = given;
  }
  TypedArrayObject* array =
      NewTypedArrayOverBufferChecked(aCx, aType, ObjectOf(bufferRoot), offset, length,
                                     proto.get().IsObject() ? ObjectOf(proto) : nullptr);
  if (!array) return false;
  aCall.vp[0] = JS::ObjectValue(array);
  return true;
}

// Shared body of the twelve constructors; calls without new are refused. The first argument picks
// the route: buffers are viewed, typed arrays copied, other objects iterated or read as
// array-likes, and primitives taken as a length.
bool ConstructTypedArray(JSContext* aCx, Scalar::Type aType, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!call.constructing()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, "typed array");
  }
  // Depends on the prototype keys of the twelve classes following kProtoKeyInt8Array in
  // Scalar::Type order.
  uint32_t key = kProtoKeyInt8Array + aType;
  JS::Value first = call.arg(0);
  RootedValue proto(aCx->runtime(), RootKind::Value, JS::NullValue());
  // Reading the prototype from new.target can run script, so the place of this call is observable:
  // for an object argument it comes before the object is inspected, for a primitive after its
  // conversion to a length. When no object is found, proto stays null.
  auto lookUpPrototype = [&]() {
    JSObject* found = nullptr;
    if (!GetPrototypeFromConstructor(aCx, call.newTarget(), key, &found)) return false;
    if (found) proto.get() = JS::ObjectValue(found);
    return true;
  };
  if (first.IsObject()) {
    RootedValue argument(aCx->runtime(), RootKind::Value, first);
    if (!lookUpPrototype()) return false;
    JSObject* protoObject = proto.get().IsObject() ? ObjectOf(proto) : nullptr;
    JSObject* object = ObjectOf(argument);
    if (IsArrayBuffer(object) || IsSharedArrayBuffer(object)) {
      return ConstructOverBuffer(aCx, aType, call, protoObject);
    }
    if (TypedArrayObject* source = UnwrapTypedArray(object)) {
      return FillFromTypedArray(aCx, aType, source, protoObject, &call.vp[0]);
    }
    return FillFromObject(aCx, aType, object, protoObject, &call.vp[0]);
  }
  uint64_t length;
  if (!ToIndexArg(aCx, first, JSMSG_BAD_ARRAY_LENGTH, &length)) return false;
  if (!lookUpPrototype()) return false;
  TypedArrayObject* array = NewTypedArrayWithLength(
      aCx, aType, length, proto.get().IsObject() ? ObjectOf(proto) : nullptr);
  if (!array) return false;
  call.setResult(JS::ObjectValue(array));
  return true;
}

// One native per element type, so that compiled code and the embedding can tell the
// constructors apart by their entry point alone.
template <Scalar::Type T>
bool TypedArrayConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructTypedArray(aCx, T, aArgc, aVp);
}

// Indexed by Scalar::Type, so the order must match that enumeration. The entries also serve as
// identities: IsTypedArrayConstructorFor and ElementTypeOfTypedArrayConstructor compare a
// function's entry point with them.
constexpr TypedArrayNative kConstructorNatives[kTypedArrayTypeCount] = {
    TypedArrayConstructorNative<Scalar::Int8>,
    TypedArrayConstructorNative<Scalar::Uint8>,
    TypedArrayConstructorNative<Scalar::Int16>,
    TypedArrayConstructorNative<Scalar::Uint16>,
    TypedArrayConstructorNative<Scalar::Int32>,
    TypedArrayConstructorNative<Scalar::Uint32>,
    TypedArrayConstructorNative<Scalar::Float32>,
    TypedArrayConstructorNative<Scalar::Float64>,
    TypedArrayConstructorNative<Scalar::Uint8Clamped>,
    TypedArrayConstructorNative<Scalar::BigInt64>,
    TypedArrayConstructorNative<Scalar::BigUint64>,
    TypedArrayConstructorNative<Scalar::Float16>};

}  // namespace

TypedArrayNative TypedArrayConstructorNativeFor(Scalar::Type aType) {
  if (aType >= kTypedArrayTypeCount) HLV_CRASH("unexpected typed array type");
  return kConstructorNatives[aType];
}

// Recognises a constructor by its native entry point, so the same constructor of another realm
// matches too. Non-objects, non-functions and scripted functions give false.
bool IsTypedArrayConstructorFor(const JS::Value& aValue, Scalar::Type aType) {
  if (aType >= kTypedArrayTypeCount) HLV_CRASH("unexpected typed array type");
  if (!aValue.IsObject()) return false;
  JSObject* object = aValue.ToObjectOrNull();
  if (!IsFunctionObject(object) || !FunctionIsNative(object)) return false;
  return FunctionNative(object) == kConstructorNatives[aType];
}

// aFunction must be a function object, as this is not tested here. MaxTypedArrayViewType is the
// answer for no match, whether the function is scripted or a different native.
Scalar::Type ElementTypeOfTypedArrayConstructor(JSObject* aFunction) {
  if (!FunctionIsNative(aFunction)) return Scalar::MaxTypedArrayViewType;
  Native native = FunctionNative(aFunction);
  for (uint32_t type = 0; type < kTypedArrayTypeCount; ++type) {
    if (native == kConstructorNatives[type]) return Scalar::Type(type);
  }
  return Scalar::MaxTypedArrayViewType;
}

// %TypedArray% is abstract: calling and constructing it both report an error, and the message says
// which was tried.
bool TypedArrayIntrinsicConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_CALL_OR_CONSTRUCT,
                                call.constructing() ? "construct" : "call");
}

// Null means either not a typed array or a wrapper that may not be looked through, and callers
// cannot tell these apart. A non-null result may belong to another compartment than the context's.
TypedArrayObject* UnwrapTypedArray(JSObject* aObject) {
  if (IsTypedArray(aObject)) return AsTypedArray(aObject);
  // A typed array of another compartment arrives behind its wrapper.
  if (!IsWrapper(aObject)) return nullptr;
  JSObject* unwrapped = CheckedUnwrapStatic(aObject);
  return unwrapped && IsTypedArray(unwrapped) ? AsTypedArray(unwrapped) : nullptr;
}

// Returns the unwrapped receiver, or null after reporting with aName as the method's name. The
// result is a raw pointer, which TypedArraySet and TypedArraySubarray root before converting their
// arguments.
TypedArrayObject* RequireTypedArrayThis(JSContext* aCx, const JS::Value& aThis, const char* aName) {
  if (aThis.IsObject()) {
    if (TypedArrayObject* array = UnwrapTypedArray(aThis.ToObjectOrNull())) return array;
  }
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "TypedArray", aName,
                               DescribeValueType(aThis));  // reported; the caller fails
  return nullptr;
}

// Constructs through aCtor, which also serves as new.target, and then checks what came back. aCtor
// may be script and return anything, so the result must be a typed array, must pass validation
// and, when aMinLength is given, must be long enough: for a wanted length of 10, 8 is an error and
// 12 is accepted. aResult may already hold the rejected value when false is returned.
bool TypedArrayCreateFromConstructor(JSContext* aCx, JSObject* aCtor, const JS::Value* aArgs,
                                     uint32_t aArgc, std::optional<uint64_t> aMinLength,
                                     JS::Value* aResult) {
  if (!GetGlobalObjectHooks().construct(aCx, aCtor, aArgs, aArgc, aCtor, aResult)) return false;
  if (!aResult->IsObject() || !IsTypedArray(aResult->ToObjectOrNull())) {
    return ReportErrorNumberASCII(aCx, JSMSG_NON_TYPED_ARRAY_RETURNED);
  }
  uint64_t madeLength;
  if (!ValidateTypedArray(aCx, AsTypedArray(aResult->ToObjectOrNull()), &madeLength)) {
    return false;
  }
  // With one Number argument the result must be at least that long.
  if (aMinLength && madeLength < *aMinLength) {
    char wanted[24], got[24];
    snprintf(wanted, sizeof wanted, "%llu", static_cast<unsigned long long>(*aMinLength));
    snprintf(got, sizeof got, "%llu", static_cast<unsigned long long>(madeLength));
    return ReportErrorNumberASCII(aCx, JSMSG_SHORT_TYPED_ARRAY_RETURNED, wanted, got);
  }
  return true;
}

namespace {
bool IsTypedArraySpeciesGetter(JSContext* aCx, JSObject* aGetter);
}  // namespace

// Makes a method's result through the exemplar's species constructor. The exemplar's type is read
// before the constructor lookup can run script and compared with the made array's type afterwards,
// because the constructor may choose another one. Int8 to Float32 is accepted, but a change
// between Number and BigInt elements is an error.
bool TypedArraySpeciesCreate(JSContext* aCx, JSObject* aExemplar, const JS::Value* aArgs,
                             uint32_t aArgc, std::optional<uint64_t> aMinLength,
                             JS::Value* aResult) {
  RootedValue exemplarRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(aExemplar));
  Scalar::Type type = AsTypedArray(aExemplar)->type();
  JSObject* ctor =
      SpeciesConstructorForKey(aCx, aExemplar, kProtoKeyInt8Array + type, IsTypedArraySpeciesGetter);
  if (!ctor) return false;
  RootedValue ctorRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(ctor));
  if (!TypedArrayCreateFromConstructor(aCx, ctor, aArgs, aArgc, aMinLength, aResult)) {
    return false;
  }
  Scalar::Type madeType = AsTypedArray(aResult->ToObjectOrNull())->type();
  if (Scalar::IsBigIntType(type) != Scalar::IsBigIntType(madeType)) {
    return ReportIncompatibleKinds(aCx, type, madeType);
  }
  return true;
}

// Passes null for the prototype and consults no species constructor, so the exemplar contributes
// nothing but its element type.
TypedArrayObject* NewTypedArraySameType(JSContext* aCx, TypedArrayObject* aExemplar,
                                        uint64_t aLength) {
  return NewTypedArrayWithLength(aCx, aExemplar->type(), aLength, nullptr);
}

bool IsTypedArrayValue(const JS::Value& aValue) {
  return aValue.IsObject() && IsTypedArray(aValue.ToObjectOrNull());
}

// Expects this to be an unwrapped typed array, which TypedArrayAccessor arranges; nothing here
// tests it.
bool TypedArrayLengthGetterImpl(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(NumberResult(AsTypedArray(call.thisv().ToObjectOrNull())->lengthOrZero()));
  return true;
}

bool TypedArrayByteLengthGetterImpl(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  auto* array = AsTypedArray(call.thisv().ToObjectOrNull());
  call.setResult(NumberResult(array->byteLength().value_or(0)));
  return true;
}

bool TypedArrayByteOffsetGetterImpl(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  auto* array = AsTypedArray(call.thisv().ToObjectOrNull());
  // The length is consulted first: a view that currently has none reports offset 0, even if
  // byteOffset would still give a value.
  std::optional<uint64_t> length = array->length();
  call.setResult(NumberResult(length ? array->byteOffset().value_or(0) : 0));
  return true;
}

// Every typed array made by script or the embedding has its buffer object; only the templates
// of compiled code have none, and they never reach script.
bool TypedArrayBufferGetterImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSObject* buffer = AsTypedArray(call.thisv().ToObjectOrNull())->bufferObject();
  if (!buffer) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_ARGS);
  call.setResult(JS::ObjectValue(buffer));
  return true;
}

// ---- Templates for compiled code ----

namespace {

// Builds a typed array object by hand for the three template functions, with class, prototype and
// slots but without a buffer. It is tenured, so minor collections do not move it. aLength is
// stored as given and not checked, since no elements back it.
TypedArrayObject* NewTypedArrayTemplate(JSContext* aCx, TypedArrayFamily aFamily,
                                        Scalar::Type aType, uint64_t aLength) {
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyInt8Array + aType);
  if (!proto) return nullptr;
  const JSClass* clasp = TypedArrayClassFor(aFamily, aType);
  uint32_t slots = clasp->reservedSlots();
  NativeObject* object = NativeObject::Create(
      aCx, clasp, proto, NativeObject::AllocKindForSlots(slots), NewObjectHeap::Tenured);
  if (!object) return nullptr;
  // Slots not set below keep undefined; a fresh slot has to hold a valid value before the
  // collector can look at it.
  for (uint32_t i = 0; i < slots; ++i) object->initSlot(i, JS::UndefinedValue());
  object->initSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT, JS::BooleanValue(false));
  object->initSlot(ArrayBufferViewObject::VIEW_LENGTH_SLOT, PrivateUintValue(aLength));
  object->initSlot(ArrayBufferViewObject::VIEW_BYTE_OFFSET_SLOT, PrivateUintValue(0));
  if (aFamily == TypedArrayFamily::Resizable) {
    object->initSlot(ArrayBufferViewObject::VIEW_AUTO_LENGTH_SLOT, JS::BooleanValue(false));
    object->initSlot(ArrayBufferViewObject::VIEW_INITIAL_LENGTH_SLOT, PrivateUintValue(0));
    object->initSlot(ArrayBufferViewObject::VIEW_INITIAL_BYTE_OFFSET_SLOT, PrivateUintValue(0));
  }
  return static_cast<TypedArrayObject*>(object);
}

}  // namespace

// The cast through uint32_t keeps a negative count within 32 bits: -1 becomes 4294967295 and is
// not sign-extended to 64 bits.
TypedArrayObject* NewFixedLengthTypedArrayTemplate(JSContext* aCx, Scalar::Type aType,
                                                   int32_t aLength) {
  // A negative count read as unsigned is simply a large one: the template holds no data.
  return NewTypedArrayTemplate(aCx, TypedArrayFamily::FixedLength, aType,
                               uint64_t(uint32_t(aLength)));
}

TypedArrayObject* NewResizableTypedArrayTemplate(JSContext* aCx, Scalar::Type aType) {
  return NewTypedArrayTemplate(aCx, TypedArrayFamily::Resizable, aType, 0);
}

TypedArrayObject* NewImmutableTypedArrayTemplate(JSContext* aCx, Scalar::Type aType) {
  return NewTypedArrayTemplate(aCx, TypedArrayFamily::Immutable, aType, 0);
}

namespace {

// ---- Receivers ----

TypedArrayObject* ThisTypedArray(JSContext* aCx, const NativeCall& aCall, const char* aName) {
  return RequireTypedArrayThis(aCx, aCall.thisv(), aName);
}

// ---- Accessors ----

// The receiver test of the accessors: the typed array (unwrapped when it came behind a wrapper)
// takes the place of this, so the bodies see only typed arrays.
template <TypedArrayNative Impl>
bool TypedArrayAccessor(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = ThisTypedArray(aCx, call, aName);
  if (!array) return false;
  // The implementations read this from the same vp, so replacing vp[1] is what hands them the
  // unwrapped array.
  aVp[1] = JS::ObjectValue(array);
  return Impl(aCx, aArgc, aVp);
}

bool TypedArrayBufferGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return TypedArrayAccessor<TypedArrayBufferGetterImpl>(aCx, aArgc, aVp, "buffer");
}

bool TypedArrayByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return TypedArrayAccessor<TypedArrayByteLengthGetterImpl>(aCx, aArgc, aVp, "byteLength");
}

bool TypedArrayByteOffsetGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return TypedArrayAccessor<TypedArrayByteOffsetGetterImpl>(aCx, aArgc, aVp, "byteOffset");
}

bool TypedArrayLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return TypedArrayAccessor<TypedArrayLengthGetterImpl>(aCx, aArgc, aVp, "length");
}

// Unlike the getters built on TypedArrayAccessor, this one does not fail for a wrong receiver:
// non-objects and objects that are not typed arrays give undefined. Only a wrapper that may not be
// unwrapped is an error. It reads nothing but the type, so an array with a detached buffer still
// gives its name.
bool TypedArrayToStringTagGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& thisv = call.thisv();
  if (!thisv.IsObject()) {
    call.setResult(JS::UndefinedValue());
    return true;
  }
  JSObject* object = CheckedUnwrapStatic(thisv.ToObjectOrNull());
  if (!object) return ReportErrorNumberASCII(aCx, JSMSG_OBJECT_ACCESS_DENIED);
  if (!IsTypedArray(object)) {
    call.setResult(JS::UndefinedValue());
    return true;
  }
  Scalar::Type type = AsTypedArray(object)->type();
  // The index is the one CreateTypedArrayConstructor uses for the function name, so tag and
  // constructor name are the same atom.
  JSAtom* name = aCx->runtime()->commonNames[542 + kProtoKeyInt8Array + type];
  call.setResult(JS::StringValue(name));
  return true;
}

// Returns this unchanged, so a subclass that does not override the getter is its own species.
// IsTypedArraySpeciesGetter recognises this function by its address.
bool TypedArraySpeciesGetter(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  call.setResult(call.thisv());
  return true;
}

// ---- set ----

bool SetFromTypedArray(JSContext* aCx, RootedValue& aTarget, uint64_t aOffset,
                       TypedArrayObject* aSource) {
  // TypedArraySet has already converted the offset, so no argument conversion can change the
  // lengths between these checks and the copy.
  auto* target = AsTypedArray(ObjectOf(aTarget));
  uint64_t targetLength;
  if (!ValidateTypedArray(aCx, target, &targetLength)) return false;
  uint64_t sourceLength;
  if (!ValidateTypedArray(aCx, aSource, &sourceLength)) return false;
  if (Scalar::IsBigIntType(target->type()) != Scalar::IsBigIntType(aSource->type())) {
    return ReportIncompatibleKinds(aCx, aSource->type(), target->type());
  }
  // Comparing the offset first keeps the subtraction from wrapping. For a target of 10 and offset
  // 4, a source of 6 fits and one of 7 does not.
  if (aOffset > targetLength || sourceLength > targetLength - aOffset) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  }
  if (target->isImmutable()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  CopyTypedArrayElements(target, aOffset, aSource, 0, sourceLength);
  return true;
}

// Copies from an object through its length and index properties. Both lengths are taken once for
// the range test, but the length getter and the element getters can run script, so StoreValues
// tests the target again for each write. An error part-way leaves the elements stored so far in
// place.
bool SetFromArrayLike(JSContext* aCx, RootedValue& aTarget, uint64_t aOffset, JSObject* aSource) {
  RootedValue source(aCx->runtime(), RootKind::Value, JS::ObjectValue(aSource));
  uint64_t targetLength;
  if (!ValidateTypedArray(aCx, AsTypedArray(ObjectOf(aTarget)), &targetLength)) return false;
  uint64_t sourceLength;
  if (!GetObjectLength(aCx, ObjectOf(source), &sourceLength)) return false;
  if (aOffset > targetLength || sourceLength > targetLength - aOffset) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  }
  if (AsTypedArray(ObjectOf(aTarget))->isImmutable()) {
    return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  }
  for (uint64_t i = 0; i < sourceLength; ++i) {
    RootedValue value(aCx->runtime(), RootKind::Value);
    PropertyKey key = i <= 0x7FFFFFFF ? PropertyKey::Int(uint32_t(i))
                                      : PropertyKey::FromAtom(NumberToAtom(aCx, double(i)));
    if (!GetPropertyOfObject(aCx, ObjectOf(source), key, &value.get())) return false;
    // The target's length is read again after the user code of the conversion.
    if (!StoreValues(aCx, aTarget, aOffset + i, value.get())) return false;
  }
  return true;
}

}  // namespace

// Normalises the offset, then hands over to SetFromTypedArray or SetFromArrayLike. Target and
// source are rooted first because converting the offset can run script. The target's length is
// looked at only after that, so both helpers see the state the script left behind.
bool TypedArraySet(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = ThisTypedArray(aCx, call, "set");
  if (!array) return false;
  RootedValue target(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  RootedValue sourceValue(aCx->runtime(), RootKind::Value, call.arg(0));
  double offset = 0;
  if (call.hasDefined(1)) {
    if (!ConvertValueToNumber(aCx, call.arg(1), &offset)) return false;
    // NaN becomes 0 and fractions are cut toward zero. -0.5 turns into -0, which the next line
    // makes plain 0, so it is accepted; -1 is refused below.
    offset = offset != offset ? 0 : trunc(offset);
    if (offset == 0) offset = 0;
  }
  if (offset < 0) return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  // A double of 2 to the 64th or more, infinity included, does not fit uint64_t, and converting it
  // would be undefined. It is clamped to UINT64_MAX, which the range test of either helper then
  // refuses.
  uint64_t targetOffset = offset >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(offset);
  TypedArrayObject* sourceArray =
      sourceValue.get().IsObject() ? UnwrapTypedArray(ObjectOf(sourceValue)) : nullptr;
  if (sourceArray) {
    if (!SetFromTypedArray(aCx, target, targetOffset, sourceArray)) return false;
  } else {
    JS::Value objectValue = sourceValue.get();
    if (!objectValue.IsObject()) {
      JSObject* wrapper = nullptr;
      // null and undefined have no object form and are refused. Other primitives are wrapped, so
      // the string "123" is read as an array-like of length 3.
      if (objectValue.IsNullOrUndefined()) {
        return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_ARGS);
      }
      wrapper = ConvertValueToObject(aCx, objectValue);
      if (!wrapper) return false;
      objectValue = JS::ObjectValue(wrapper);
    }
    if (!SetFromArrayLike(aCx, target, targetOffset, objectValue.ToObjectOrNull())) return false;
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

namespace {

// ---- subarray ----

bool IsTypedArraySpeciesGetter(JSContext*, JSObject* aGetter) {
  return IsFunctionObject(aGetter) && FunctionIsNative(aGetter) &&
         FunctionNative(aGetter) == TypedArraySpeciesGetter;
}

}  // namespace

// Asks the species constructor for a view on the same buffer, so no elements are copied here. For
// an Int32Array of length 10 at byte offset 8, subarray(2, 5) passes the buffer, 8 + 2 * 4 = 16
// and 5 - 2 = 3, and subarray(-3) begins at 7 and passes 36 and 3.
bool TypedArraySubarray(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = ThisTypedArray(aCx, call, "subarray");
  if (!array) return false;
  RootedValue source(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  // Both relative indexes are resolved against this one length, even if converting an argument
  // changes the array.
  uint64_t length = array->lengthOrZero();
  // The view's own byte offset, taken before the arguments' conversions can detach the buffer.
  uint64_t byteOffset = array->dataByteOffset();
  uint64_t begin = 0;
  if (!ConvertValueToRelativeIndex(aCx, call.arg(0), length, &begin)) return false;
  bool tracking = false;
  uint64_t end = length;
  array = AsTypedArray(ObjectOf(source));
  // A length-tracking source without an end argument asks for a tracking result: the length
  // argument is left out below and argc stays 2.
  if (array->isAutoLength() && !call.hasDefined(1)) tracking = true;
  if (call.hasDefined(1) && !ConvertValueToRelativeIndex(aCx, call.arg(1), length, &end)) {
    return false;
  }
  array = AsTypedArray(ObjectOf(source));
  size_t size = array->bytesPerElement();
  uint64_t beginByteOffset = byteOffset + begin * size;
  JS::Value args[3] = {array->getSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT),
                       NumberResult(beginByteOffset), JS::UndefinedValue()};
  uint32_t argc = 2;
  if (!tracking) {
    // A start beyond the end gives an empty view and not a negative length: begin 5 and end 2 pass
    // 0.
    args[2] = NumberResult(end > begin ? end - begin : 0);
    argc = 3;
  }
  return TypedArraySpeciesCreate(aCx, ObjectOf(source), args, argc, std::nullopt, &call.vp[0]);
}

namespace {

// ---- Class descriptions ----

JSObject* CreateIntrinsicConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, TypedArrayIntrinsicConstructor, 0, aKey);
}

// The prototype is a plain object inheriting from Object.prototype and not a typed array. Reading
// length on it therefore fails the receiver test, while its toStringTag getter gives undefined.
JSObject* CreateIntrinsicPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &PlainObjectClass, objectProto);
}

const JS::PropertySpec kIntrinsicProtoProperties[] = {
    GetterSpec("buffer", TypedArrayBufferGetter),
    GetterSpec("byteLength", TypedArrayByteLengthGetter),
    GetterSpec("byteOffset", TypedArrayByteOffsetGetter),
    GetterSpec("length", TypedArrayLengthGetter),
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
               TypedArrayToStringTagGetter),
    JS::PropertySpec{},
};

const JS::PropertySpec kIntrinsicStaticProperties[] = {
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)),
               TypedArraySpeciesGetter),
    JS::PropertySpec{},
};

// %TypedArray%.prototype.toString is Array.prototype.toString itself.
bool FinishIntrinsicInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  RootedValue proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  JSObject* arrayProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArray);
  if (!arrayProto) return false;
  JSAtom* name = Atomize(aCx, "toString", 8);
  if (!name) return false;
  JS::Value toString;
  if (!GetPropertyOfObject(aCx, arrayProto, PropertyKey::FromAtom(name), &toString)) return false;
  ObjectOpResult result;
  // Both properties defined here are writable and configurable but not enumerable, like ordinary
  // built-in methods.
  uint8_t flags = kWritable | kConfigurable;
  if (!NativeDefineProperty(aCx, ObjectOf(proto)->asNative(), PropertyKey::FromAtom(name),
                            PropertyDescriptor::Data(toString, flags), &result)) {
    return false;
  }
  if (!result.ok()) return false;
  // values and Symbol.iterator are one function.
  JSAtom* valuesName = Atomize(aCx, "values", 6);
  if (!valuesName) return false;
  // This reads the finished property, so the method specs must have been defined on the prototype
  // before this hook runs; otherwise values would be undefined here.
  JS::Value values;
  if (!GetPropertyOfObject(aCx, ObjectOf(proto), PropertyKey::FromAtom(valuesName), &values)) {
    return false;
  }
  PropertyKey iterator =
      PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  if (!NativeDefineProperty(aCx, ObjectOf(proto)->asNative(), iterator,
                            PropertyDescriptor::Data(values, flags), &result)) {
    return false;
  }
  return result.ok();
}

// %TypedArray% has to exist first, because it becomes the prototype of the new constructor and
// supplies the inherited statics. aKey minus kProtoKeyInt8Array is the element type; it selects
// the native and is saved in extended slot 0, where FinishTypedArrayInit finds it. The kExtended
// flag is what gives the function that slot.
JSObject* CreateTypedArrayConstructor(JSContext* aCx, uint32_t aKey) {
  JSObject* intrinsic = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeyTypedArray);
  if (!intrinsic) return nullptr;
  RootedValue intrinsicRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(intrinsic));
  NativeObject* ctor = NewNativeFunction(aCx, kConstructorNatives[aKey - kProtoKeyInt8Array], 3,
                                         aCx->runtime()->commonNames[542 + aKey],
                                         fnflags::kConstructor | fnflags::kExtended);
  if (!ctor) return nullptr;
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(ctor));
  if (!ctor->setPrototype(aCx, ObjectOf(intrinsicRoot))) return nullptr;
  SetFunctionExtendedSlot(ctor, 0, JS::Int32Value(int32_t(aKey - kProtoKeyInt8Array)));
  return ObjectOf(root);
}

// Each concrete prototype gets the class entry of its own element type but inherits the common
// methods and accessors from %TypedArray%.prototype.
JSObject* CreateTypedArrayPrototype(JSContext* aCx, uint32_t aKey) {
  JSObject* intrinsicProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyTypedArray);
  if (!intrinsicProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &TypedArrayPrototypeClasses[aKey - kProtoKeyInt8Array],
                                       intrinsicProto);
}

// BYTES_PER_ELEMENT on both objects: read-only, not enumerable, permanent.
bool FinishTypedArrayInit(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype) {
  RootedValue ctor(aCx->runtime(), RootKind::Value, JS::ObjectValue(aConstructor));
  RootedValue proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  // The hook receives no key, so the element type comes from the slot CreateTypedArrayConstructor
  // filled. Both objects get the same number, for instance 8 for Float64Array.
  Scalar::Type type = Scalar::Type(uint32_t(FunctionExtendedSlot(aConstructor, 0).ToInt32()));
  int32_t size = int32_t(ScalarByteSize(type));
  uint32_t attrs = JS::kPropReadOnly | JS::kPropPermanent;
  if (!JS::DefinePropertyByNameWithInt32(aCx, ObjectOf(ctor), "BYTES_PER_ELEMENT", size, attrs) ||
      !JS::DefinePropertyByNameWithInt32(aCx, ObjectOf(proto), "BYTES_PER_ELEMENT", size, attrs)) {
    return false;
  }
  // Only Uint8Array has further functions of its own, on the constructor and on the prototype.
  if (type != Scalar::Uint8) return true;
  return DefinePropertiesThenFunctions(aCx, ObjectOf(ctor), nullptr, kUint8ArrayStaticSpecs) &&
         DefinePropertiesThenFunctions(aCx, ObjectOf(proto), nullptr, kUint8ArrayProtoSpecs);
}

}  // namespace

// The flag keeps %TypedArray% from becoming a global property; script reaches it as the prototype
// of a concrete constructor such as Int8Array.
const StandardClassSpec kTypedArrayIntrinsicClassSpec = {CreateIntrinsicConstructor,
                                                         CreateIntrinsicPrototype,
                                                         kTypedArrayStaticSpecs,
                                                         kIntrinsicStaticProperties,
                                                         kTypedArrayMethodSpecs,
                                                         kIntrinsicProtoProperties,
                                                         FinishIntrinsicInit,
                                                         kClassSpecDontDefineConstructor};

// One description serves all twelve classes, since its hooks derive the element type from the key
// or from slot 0. The four null entries are the function and property lists, left out because the
// common members are inherited from %TypedArray% and its prototype.
const StandardClassSpec kTypedArrayClassSpec = {CreateTypedArrayConstructor,
                                                CreateTypedArrayPrototype,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                nullptr,
                                                FinishTypedArrayInit,
                                                0};

}  // namespace js
