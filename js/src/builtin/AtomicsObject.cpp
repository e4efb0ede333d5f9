#include "js/src/builtin/AtomicsObject.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/Symbols.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

bool IsIntegerElementType(Scalar::Type aType) {
  return aType <= Scalar::Uint32 || aType == Scalar::BigInt64 || aType == Scalar::BigUint64;
}

bool IsImmutableView(const TypedArrayObject* aArray) {
  const JSClass* clasp = aArray->getClass();
  return clasp >= TypedArrayClassFor(TypedArrayFamily::Immutable, Scalar::Int8) &&
         clasp <= TypedArrayClassFor(TypedArrayFamily::Immutable, Scalar::Float16);
}

template <typename T>
std::atomic_ref<T> Element(uint8_t* aAddress) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(aAddress));
}

enum class Op { Exchange, Add, Sub, And, Or, Xor };

template <typename T>
T ReadModifyWrite(uint8_t* aAddress, Op aOp, T aOperand) {
  std::atomic_ref<T> element = Element<T>(aAddress);
  switch (aOp) {
    case Op::Exchange:
      return element.exchange(aOperand);
    case Op::Add:
      return element.fetch_add(aOperand);
    case Op::Sub:
      return element.fetch_sub(aOperand);
    case Op::And:
      return element.fetch_and(aOperand);
    case Op::Or:
      return element.fetch_or(aOperand);
    case Op::Xor:
      return element.fetch_xor(aOperand);
  }
  HLV_CRASH("unknown atomic operation");
}

// The element bits as a script value.
bool ElementResult(JSContext* aCx, Scalar::Type aType, uint64_t aBits, JS::Value* aOut) {
  switch (aType) {
    case Scalar::Int8:
      *aOut = JS::Int32Value(int8_t(aBits));
      return true;
    case Scalar::Uint8:
      *aOut = JS::Int32Value(uint8_t(aBits));
      return true;
    case Scalar::Int16:
      *aOut = JS::Int32Value(int16_t(aBits));
      return true;
    case Scalar::Uint16:
      *aOut = JS::Int32Value(uint16_t(aBits));
      return true;
    case Scalar::Int32:
      *aOut = JS::Int32Value(int32_t(aBits));
      return true;
    case Scalar::Uint32:
      *aOut = JS::Value::FromRawBits([&] {
        double d = double(uint32_t(aBits));
        uint64_t raw;
        memcpy(&raw, &d, sizeof raw);
        return raw;
      }());
      return true;
    case Scalar::BigInt64:
    case Scalar::BigUint64: {
      JS::BigInt* bigint = aType == Scalar::BigInt64
                               ? JS::BigInt::CreateFromInt64(aCx, int64_t(aBits))
                               : JS::BigInt::CreateFromUint64(aCx, aBits);
      if (!bigint) return false;
      *aOut = JS::BigIntValue(bigint);
      return true;
    }
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

// The value argument's element bits: ToInt32 for the integer types, ToBigInt's low 64 bits for
// the BigInt ones.
bool ToElementBits(JSContext* aCx, Scalar::Type aType, const JS::Value& aValue, uint64_t* aOut) {
  if (Scalar::IsBigIntType(aType)) {
    int64_t bits;
    if (!ToBigInt64(aCx, aValue, &bits)) return false;
    *aOut = uint64_t(bits);
    return true;
  }
  int32_t number;
  if (aValue.IsInt32()) {
    number = aValue.ToInt32();
  } else if (!ConvertValueToInt32(aCx, aValue, &number)) {
    return false;
  }
  *aOut = uint64_t(uint32_t(number));
  return true;
}

// The second length check, after the value conversions ran script.
bool RecheckIndex(JSContext* aCx, TypedArrayObject* aArray, uint64_t aIndex) {
  std::optional<uint64_t> length = aArray->length();
  if (!length) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  if (aIndex >= *length) return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  return true;
}

uint8_t* ElementAddress(TypedArrayObject* aArray, uint64_t aIndex) {
  return aArray->elements() + aIndex * aArray->bytesPerElement();
}

// Runs one read-modify-write of element width on the element; the old bits.
uint64_t RunOp(Scalar::Type aType, uint8_t* aAddress, Op aOp, uint64_t aOperand) {
  switch (aType) {
    case Scalar::Int8:
    case Scalar::Uint8:
      return ReadModifyWrite<uint8_t>(aAddress, aOp, uint8_t(aOperand));
    case Scalar::Int16:
    case Scalar::Uint16:
      return ReadModifyWrite<uint16_t>(aAddress, aOp, uint16_t(aOperand));
    case Scalar::Int32:
    case Scalar::Uint32:
      return ReadModifyWrite<uint32_t>(aAddress, aOp, uint32_t(aOperand));
    case Scalar::BigInt64:
    case Scalar::BigUint64:
      return ReadModifyWrite<uint64_t>(aAddress, aOp, aOperand);
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

template <typename T>
uint64_t CompareExchangeOf(uint8_t* aAddress, uint64_t aExpected, uint64_t aReplacement) {
  T expected = T(aExpected);
  Element<T>(aAddress).compare_exchange_strong(expected, T(aReplacement));
  return expected;
}

// Both checks of the first two arguments; the typed array (rooted in aArrayRoot) and index.
bool CheckArguments(JSContext* aCx, const NativeCall& aCall, bool aWaitable, bool aWriteAccess,
                    RootedValue* aArrayRoot, uint64_t* aIndex) {
  TypedArrayObject* array = AtomicsCheckTypedArray(aCx, aCall.arg(0), aWaitable, aWriteAccess);
  if (!array) return false;
  aArrayRoot->get() = JS::ObjectValue(array);
  return AtomicsCheckIndex(aCx, array, aCall.arg(1), aIndex);
}

bool ReadModifyWriteNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp, Op aOp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, true, &arrayRoot, &index)) return false;
  Scalar::Type type = AsTypedArray(arrayRoot.get().ToObjectOrNull())->type();
  uint64_t operand;
  if (!ToElementBits(aCx, type, call.arg(2), &operand)) return false;
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint64_t old = RunOp(type, ElementAddress(array, index), aOp, operand);
  JS::Value result;
  if (!ElementResult(aCx, type, old, &result)) return false;
  call.setResult(result);
  return true;
}

}  // namespace

const JSClass AtomicsObjectClass = {"Atomics", ClassProtoKeyFlags(kProtoKeyAtomics), nullptr};

TypedArrayObject* AtomicsCheckTypedArray(JSContext* aCx, const JS::Value& aValue, bool aWaitable,
                                         bool aWriteAccess) {
  // Cross-compartment wrappers are looked through once the proxy layer can unwrap them; until
  // then they are not typed arrays here.
  if (!aValue.IsObject() || !IsTypedArray(aValue.ToObjectOrNull())) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_BAD_ARRAY);  // reported; null follows
    return nullptr;
  }
  TypedArrayObject* array = AsTypedArray(aValue.ToObjectOrNull());
  if (!array->isSharedMemory()) {
    ArrayBufferObject* buffer = array->arrayBuffer();
    if (buffer && buffer->isDetached()) {
      (void)ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);  // reported
      return nullptr;
    }
  }
  if (aWriteAccess && IsImmutableView(array)) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);  // reported
    return nullptr;
  }
  Scalar::Type type = array->type();
  bool accepted = aWaitable ? (type == Scalar::Int32 || type == Scalar::BigInt64)
                            : IsIntegerElementType(type);
  if (!accepted) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_BAD_ARRAY);  // reported
    return nullptr;
  }
  return array;
}

bool AtomicsCheckIndex(JSContext* aCx, TypedArrayObject* aArray, const JS::Value& aIndex,
                       uint64_t* aOut) {
  std::optional<uint64_t> length = aArray->length();
  if (!length) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_RESIZED_BOUNDS);
  uint64_t index;
  if (aIndex.IsInt32() && aIndex.ToInt32() >= 0) {
    index = uint64_t(aIndex.ToInt32());
  } else if (!ConvertValueToIndex(aCx, aIndex, JSMSG_BAD_INDEX, &index)) {
    return false;
  }
  if (index >= *length) return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  *aOut = index;
  return true;
}

bool AtomicsCompareExchange(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, true, &arrayRoot, &index)) return false;
  Scalar::Type type = AsTypedArray(arrayRoot.get().ToObjectOrNull())->type();
  uint64_t expected, replacement;
  if (!ToElementBits(aCx, type, call.arg(2), &expected) ||
      !ToElementBits(aCx, type, call.arg(3), &replacement)) {
    return false;
  }
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint8_t* address = ElementAddress(array, index);
  uint64_t old;
  switch (type) {
    case Scalar::Int8:
    case Scalar::Uint8:
      old = CompareExchangeOf<uint8_t>(address, expected, replacement);
      break;
    case Scalar::Int16:
    case Scalar::Uint16:
      old = CompareExchangeOf<uint16_t>(address, expected, replacement);
      break;
    case Scalar::Int32:
    case Scalar::Uint32:
      old = CompareExchangeOf<uint32_t>(address, expected, replacement);
      break;
    case Scalar::BigInt64:
    case Scalar::BigUint64:
      old = CompareExchangeOf<uint64_t>(address, expected, replacement);
      break;
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
  JS::Value result;
  if (!ElementResult(aCx, type, old, &result)) return false;
  call.setResult(result);
  return true;
}

bool AtomicsLoad(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, false, &arrayRoot, &index)) return false;
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint8_t* address = ElementAddress(array, index);
  uint64_t bits;
  switch (array->bytesPerElement()) {
    case 1:
      bits = Element<uint8_t>(address).load();
      break;
    case 2:
      bits = Element<uint16_t>(address).load();
      break;
    case 4:
      bits = Element<uint32_t>(address).load();
      break;
    default:
      bits = Element<uint64_t>(address).load();
      break;
  }
  JS::Value result;
  if (!ElementResult(aCx, array->type(), bits, &result)) return false;
  call.setResult(result);
  return true;
}

bool AtomicsStore(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue arrayRoot(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t index;
  if (!CheckArguments(aCx, call, false, true, &arrayRoot, &index)) return false;
  Scalar::Type type = AsTypedArray(arrayRoot.get().ToObjectOrNull())->type();
  RootedValue returned(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint64_t bits;
  if (Scalar::IsBigIntType(type)) {
    JS::BigInt* bigint = ToBigInt(aCx, call.arg(2));
    if (!bigint) return false;
    returned.get() = JS::BigIntValue(bigint);
    int64_t low;
    if (!ToBigInt64(aCx, returned.get(), &low)) return false;
    bits = uint64_t(low);
  } else {
    // The number returned is ToIntegerOrInfinity of the value (+0 for -0 and NaN).
    const JS::Value& value = call.arg(2);
    double number;
    if (value.IsInt32()) {
      number = value.ToInt32();
    } else {
      if (!ConvertValueToNumber(aCx, value, &number)) return false;
      number = number != number ? 0 : trunc(number) + 0.0;
    }
    returned.get() = NumberValue(number);
    bits = uint64_t(uint32_t(DoubleToInt32(number)));
  }
  TypedArrayObject* array = AsTypedArray(arrayRoot.get().ToObjectOrNull());
  if (!RecheckIndex(aCx, array, index)) return false;
  uint8_t* address = ElementAddress(array, index);
  switch (array->bytesPerElement()) {
    case 1:
      Element<uint8_t>(address).store(uint8_t(bits));
      break;
    case 2:
      Element<uint16_t>(address).store(uint16_t(bits));
      break;
    case 4:
      Element<uint32_t>(address).store(uint32_t(bits));
      break;
    default:
      Element<uint64_t>(address).store(bits);
      break;
  }
  call.setResult(returned.get());
  return true;
}

bool AtomicsExchange(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Exchange);
}
bool AtomicsAdd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Add);
}
bool AtomicsSub(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Sub);
}
bool AtomicsAnd(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::And);
}
bool AtomicsOr(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Or);
}
bool AtomicsXor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReadModifyWriteNative(aCx, aArgc, aVp, Op::Xor);
}

bool AtomicsIsLockFree(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& value = call.arg(0);
  double size;
  if (value.IsInt32()) {
    size = value.ToInt32();
  } else {
    if (!ConvertValueToNumber(aCx, value, &size)) return false;
    size = size != size ? 0 : trunc(size);
  }
  bool lockFree = size == 1 || size == 2 || size == 4 || size == 8;
  call.setResult(JS::BooleanValue(lockFree));
  return true;
}

bool AtomicsPause(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& count = call.arg(0);
  if (!count.IsUndefined() && !count.IsInt32()) {
    bool integral = false;
    if (count.IsDouble()) {
      double d = count.ToDouble();
      integral = isfinite(d) && d == trunc(d);
    }
    if (!integral) return ReportErrorNumberASCII(aCx, JSMSG_ATOMICS_PAUSE_BAD_COUNT);
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
  call.setResult(JS::UndefinedValue());
  return true;
}

// ---- Class description ----

namespace {

// Atomics stands where a constructor would: it has no prototype of its own.
JSObject* CreateAtomicsObject(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &AtomicsObjectClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

const JS::FunctionSpec kAtomicsFunctions[] = {
    JS_FN_SPEC("compareExchange", AtomicsCompareExchange, 4),
    JS_FN_SPEC("load", AtomicsLoad, 2),
    JS_FN_SPEC("store", AtomicsStore, 3),
    JS_FN_SPEC("exchange", AtomicsExchange, 3),
    JS_FN_SPEC("add", AtomicsAdd, 3),
    JS_FN_SPEC("sub", AtomicsSub, 3),
    JS_FN_SPEC("and", AtomicsAnd, 3),
    JS_FN_SPEC("or", AtomicsOr, 3),
    JS_FN_SPEC("xor", AtomicsXor, 3),
    JS_FN_SPEC("isLockFree", AtomicsIsLockFree, 1),
    JS_FN_SPEC("pause", AtomicsPause, 0),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kAtomicsProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "Atomics"),
    JS::PropertySpec{},
};

}  // namespace

const StandardClassSpec kAtomicsClassSpec = {CreateAtomicsObject, nullptr, kAtomicsFunctions,
                                             kAtomicsProperties,  nullptr, nullptr,
                                             nullptr,             0};

}  // namespace js
