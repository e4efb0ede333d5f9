/*
 * Backs typed arrays with their class tables, raw element access, indexed property hooks and
 * construction over buffers. A property key first goes through ClassifyKey, which relies on the
 * canonical numeric index parser to separate element keys from ordinary ones; the get and set
 * hooks then turn the index into an address from elements(). A write has two steps:
 * ConvertToElement, which can run script, and StoreElement, which only writes bytes, so the array
 * must be looked at again between them. The class tables, the name table and the prototype keys
 * all rely on one numeric order of Scalar::Type.
 */
#include "js/src/vm/TypedArrayObject.h"

#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/SharedMemoryOps.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// The names are picked by the numeric value of the type, so their order has to follow
// Scalar::Type. A new type without a name here would leave a null entry, not a compile error.
const char* Scalar::TypeName(Type aType) {
  static const char* const kNames[kTypedArrayTypeCount] = {
      "Int8",    "Uint8",   "Int16",        "Uint16",   "Int32",     "Uint32",
      "Float32", "Float64", "Uint8Clamped", "BigInt64", "BigUint64", "Float16"};
  if (aType >= kTypedArrayTypeCount) HLV_CRASH("Unsupported TypedArray type");
  return kNames[aType];
}

// ---- Classes ----

namespace {

// Tracing is the one hook an instance supplies; with a null finalize, no code of this class runs
// when an instance dies.
constexpr JSClassOps kTypedArrayClassOps = {.resolve = nullptr,
                                            .mayResolve = nullptr,
                                            .call = nullptr,
                                            .trace = ArrayBufferViewObject::Trace,
                                            .weakmapKeyDelegate = nullptr,
                                            .finalize = nullptr};

// Views over fixed-length and immutable buffers keep the four common slots; views over
// resizable buffers add the auto-length flag and the initial length and offset.
constexpr uint32_t kFixedSlots = 4;
constexpr uint32_t kResizableSlots = 7;

// The prototype key is found by adding the type number to the Int8Array key, so the keys must stay
// consecutive and in Scalar::Type order: Int16Array, type 2, gets kProtoKeyInt8Array + 2.
constexpr JSClass InstanceClass(const char* aName, uint32_t aType, uint32_t aSlots) {
  return {aName, ClassReservedSlots(aSlots) | ClassProtoKeyFlags(kProtoKeyInt8Array + aType),
          &kTypedArrayClassOps};
}

// Prototypes get no class hooks and no reserved slots, so they must not be cast to
// TypedArrayObject or treated as views.
constexpr JSClass PrototypeClass(const char* aName, uint32_t aType) {
  return {aName, ClassProtoKeyFlags(kProtoKeyInt8Array + aType), nullptr};
}

}  // namespace

// The literal numbers must equal both the Scalar::Type value and the position within the list,
// because lookup goes by position while the prototype key comes from the number.
#define TYPED_ARRAY_FAMILY(slots)                                                        \
  InstanceClass("Int8Array", 0, slots), InstanceClass("Uint8Array", 1, slots),           \
      InstanceClass("Int16Array", 2, slots), InstanceClass("Uint16Array", 3, slots),     \
      InstanceClass("Int32Array", 4, slots), InstanceClass("Uint32Array", 5, slots),     \
      InstanceClass("Float32Array", 6, slots), InstanceClass("Float64Array", 7, slots),  \
      InstanceClass("Uint8ClampedArray", 8, slots),                                      \
      InstanceClass("BigInt64Array", 9, slots), InstanceClass("BigUint64Array", 10, slots), \
      InstanceClass("Float16Array", 11, slots)

// Three blocks of twelve, one for each TypedArrayFamily in the order of its values. The first two
// blocks have equal contents but distinct addresses, so the class pointer alone tells an immutable
// view from a fixed-length one.
const JSClass TypedArrayClasses[3 * kTypedArrayTypeCount] = {TYPED_ARRAY_FAMILY(kFixedSlots),
                                                             TYPED_ARRAY_FAMILY(kFixedSlots),
                                                             TYPED_ARRAY_FAMILY(kResizableSlots)};

#undef TYPED_ARRAY_FAMILY

// Indexed by type alone: the three families of a type share one prototype class.
const JSClass TypedArrayPrototypeClasses[kTypedArrayTypeCount] = {
    PrototypeClass("Int8Array.prototype", 0),     PrototypeClass("Uint8Array.prototype", 1),
    PrototypeClass("Int16Array.prototype", 2),    PrototypeClass("Uint16Array.prototype", 3),
    PrototypeClass("Int32Array.prototype", 4),    PrototypeClass("Uint32Array.prototype", 5),
    PrototypeClass("Float32Array.prototype", 6),  PrototypeClass("Float64Array.prototype", 7),
    PrototypeClass("Uint8ClampedArray.prototype", 8),
    PrototypeClass("BigInt64Array.prototype", 9), PrototypeClass("BigUint64Array.prototype", 10),
    PrototypeClass("Float16Array.prototype", 11)};

// Skips whole family blocks, then adds the type. For the third block and Uint8 that is 2 * 12 + 1
// = 25, the Uint8Array entry with seven slots.
const JSClass* TypedArrayClassFor(TypedArrayFamily aFamily, Scalar::Type aType) {
  if (aType >= kTypedArrayTypeCount) HLV_CRASH("Unsupported TypedArray type");
  return &TypedArrayClasses[uint32_t(aFamily) * kTypedArrayTypeCount + aType];
}

// Works the address out from the buffer on each call instead of caching it, so an unshared view
// yields null once its buffer is detached. Callers should fetch it again after anything that can
// run script.
uint8_t* TypedArrayObject::elements() const {
  if (isSharedMemory()) return dataPointerEither();
  ArrayBufferObject* buffer = arrayBuffer();
  if (!buffer || buffer->isDetached() || !buffer->dataPointer()) return nullptr;
  return buffer->dataPointer() + dataByteOffset();
}

// The division rounds down, so a length within this limit times the element size stays within
// ByteLengthLimit.
uint64_t MaxTypedArrayLength(Scalar::Type aType) {
  return ArrayBufferObject::ByteLengthLimit / ScalarByteSize(aType);
}

// ---- Float16 ----

namespace {

// Rounds the magnitude bits of a finite binary64 or binary32 number to binary16. aMantissa
// holds the fraction without the hidden bit, aFractionBits its width, aExponent the unbiased
// exponent (the minimum normal exponent for subnormal inputs, with the hidden bit clear).
uint16_t RoundToFloat16(int aExponent, uint64_t aMantissa, int aFractionBits, bool aHidden) {
  // Binary16 has a largest exponent of 15, so 2^16 and above is infinity whatever the fraction
  // holds.
  if (aExponent >= 16) return 0x7C00;
  uint64_t significand = aMantissa | (aHidden ? uint64_t(1) << aFractionBits : 0);
  // The binary16 result counts units of 2^-24 below the normal range and of 2^(e-10) in it.
  int shift;
  uint32_t biased;
  // -14 is the smallest normal exponent of binary16. Inputs without a hidden bit come with -1022
  // or -126 and so land in the other branch.
  if (aExponent >= -14) {
    shift = aFractionBits - 10;
    biased = uint32_t(aExponent + 15);
  } else {
    // Each step below -14 drops one more bit. For 2^-24 from a double the shift is 42 + 10 = 52,
    // which leaves 1, the smallest subnormal.
    shift = aFractionBits - 10 + (-14 - aExponent);
    biased = 0;
  }
  // Shifting a 64-bit value by 64 or more is undefined. The significand has at most 53 bits, so at
  // such shifts it is far below half a unit and rounds to zero.
  if (shift > 63) return 0;
  uint64_t kept = significand >> shift;
  // The dropped bits are kept aside to compare with half a unit. The shift is at least 13, so the
  // shift - 1 below cannot go negative.
  uint64_t rest = significand & ((uint64_t(1) << shift) - 1);
  uint64_t half = uint64_t(1) << (shift - 1);
  uint32_t bits;
  if (biased) {
    // The mask removes the hidden bit, which the biased exponent already stands for.
    bits = (biased << 10) | uint32_t(kept & 0x3FF);
  } else {
    // No mask is needed: the exponent is at most -15 here, so the kept value is below 0x400.
    // Rounding up from 0x3FF gives 0x400, which is the encoding of the smallest normal number.
    bits = uint32_t(kept);
  }
  // A carry out of the fraction moves into the exponent, up to infinity: the encoding's order.
  if (rest > half || (rest == half && (bits & 1))) ++bits;
  // 65520 shows the carry: it lies halfway above 65504, encoded 0x7BFF; the tie meets an odd
  // value, so one is added and the result is 0x7C00, infinity.
  return uint16_t(bits);
}

}  // namespace

// Rounds once from the full 52-bit fraction. Going through float first would round twice and could
// turn a near-tie into a false tie.
uint16_t DoubleToFloat16(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  // Moves bit 63 down to bit 15, the binary16 sign position.
  uint16_t sign = uint16_t((bits >> 48) & 0x8000);
  uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFFull;
  if (magnitude >= 0x7FF0000000000000ull) {
    // With the sign removed, everything above the infinity pattern is NaN. Its payload is dropped
    // and one quiet pattern is stored, with the sign kept.
    return magnitude == 0x7FF0000000000000ull ? uint16_t(sign | 0x7C00) : uint16_t(sign | 0x7E00);
  }
  if (magnitude == 0) return sign;
  int exponent = int(magnitude >> 52);
  uint64_t fraction = magnitude & ((uint64_t(1) << 52) - 1);
  bool hidden = exponent != 0;
  // A zero exponent field means a subnormal, which uses the minimum exponent with no hidden bit.
  // For 1.0 the field is 1023, giving 0 here and 0x3C00 in the end.
  int unbiased = hidden ? exponent - 1023 : -1022;
  return uint16_t(sign | RoundToFloat16(unbiased, fraction, 52, hidden));
}

// Follows the same steps as DoubleToFloat16 with the binary32 layout: 23 fraction bits, bias 127
// and the sign moved from bit 31.
uint16_t FloatToFloat16(float aValue) {
  uint32_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  uint16_t sign = uint16_t((bits >> 16) & 0x8000);
  uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude >= 0x7F800000) {
    return magnitude == 0x7F800000 ? uint16_t(sign | 0x7C00) : uint16_t(sign | 0x7E00);
  }
  if (magnitude == 0) return sign;
  int exponent = int(magnitude >> 23);
  uint64_t fraction = magnitude & ((1u << 23) - 1);
  bool hidden = exponent != 0;
  int unbiased = hidden ? exponent - 127 : -126;
  return uint16_t(sign | RoundToFloat16(unbiased, fraction, 23, hidden));
}

// Exact for every finite input, as a double holds all binary16 values.
double Float16ToDouble(uint16_t aBits) {
  bool negative = aBits & 0x8000;
  int exponent = (aBits >> 10) & 0x1F;
  int fraction = aBits & 0x3FF;
  double magnitude;
  if (exponent == 0x1F) {
    magnitude = fraction ? NAN : INFINITY;
  } else if (exponent == 0) {
    // Subnormals count units of 2^-24, and a zero fraction gives zero.
    magnitude = ldexp(double(fraction), -24);
  } else {
    // Puts the hidden bit back and scales by the bias 15 plus the 10 fraction bits. 0x3C00 has
    // exponent 15, so 1024 * 2^-10 = 1.
    magnitude = ldexp(double(fraction | 0x400), exponent - 25);
  }
  // Negating, rather than multiplying the fraction by a sign earlier, also turns 0x8000 into
  // negative zero.
  return negative ? -magnitude : magnitude;
}

// ---- Element conversion ----

namespace {

// Going through memcpy avoids alignment and aliasing rules that a cast pointer would be bound by;
// StoreRaw does the same for writes.
template <typename T>
T LoadRaw(const uint8_t* aAddress) {
  T value;
  memcpy(&value, aAddress, sizeof value);
  return value;
}

template <typename T>
void StoreRaw(uint8_t* aAddress, T aValue) {
  memcpy(aAddress, &aValue, sizeof aValue);
}

// ToUint8Clamp: NaN and negatives to 0, above 255 to 255, halves to the even neighbour.
uint8_t ClampToUint8(double aValue) {
  // Written as a negated comparison because NaN compares false with everything, so it ends up here
  // as well.
  if (!(aValue > 0)) return 0;
  if (aValue >= 255) return 255;
  double floor = ::floor(aValue);
  double fraction = aValue - floor;
  if (fraction > 0.5) return uint8_t(floor + 1);
  if (fraction < 0.5) return uint8_t(floor);
  // Exactly halfway: 2.5 goes to 2 and 3.5 to 4. The value is below 255, so low + 1 cannot wrap.
  uint8_t low = uint8_t(floor);
  return (low & 1) ? uint8_t(low + 1) : low;
}

JS::Value CanonicalNumber(double aValue) { return NumberValue(aValue); }

}  // namespace

// Fills only the field that aType selects: bigint for the two BigInt types, number for the others.
// The result must go to StoreElement with the same type. For objects the conversion can run
// script, so callers must not rely on earlier length checks or element addresses afterwards.
bool ConvertToElement(JSContext* aCx, Scalar::Type aType, const JS::Value& aValue,
                      ElementValue* aOut) {
  if (Scalar::IsBigIntType(aType)) return ToBigInt64(aCx, aValue, &aOut->bigint);
  if (aValue.IsInt32()) {
    aOut->number = aValue.ToInt32();
    return true;
  }
  return ConvertValueToNumber(aCx, aValue, &aOut->number);
}

// Does no range check and reports no failure, so aAddress must point at a whole element of aType.
// The narrowing integer casts keep the low bits: 300 stored as Uint8 becomes 44, and 200 stored as
// Int8 becomes -56.
void StoreElement(Scalar::Type aType, uint8_t* aAddress, const ElementValue& aValue) {
  double d = aValue.number;
  switch (aType) {
    case Scalar::Int8:
      StoreRaw(aAddress, int8_t(DoubleToInt32(d)));
      return;
    case Scalar::Uint8:
      StoreRaw(aAddress, uint8_t(DoubleToInt32(d)));
      return;
    case Scalar::Int16:
      StoreRaw(aAddress, int16_t(DoubleToInt32(d)));
      return;
    case Scalar::Uint16:
      StoreRaw(aAddress, uint16_t(DoubleToInt32(d)));
      return;
    case Scalar::Int32:
      StoreRaw(aAddress, DoubleToInt32(d));
      return;
    case Scalar::Uint32:
      StoreRaw(aAddress, uint32_t(DoubleToInt32(d)));
      return;
    case Scalar::Float32:
      StoreRaw(aAddress, float(d));
      return;
    case Scalar::Float64:
      StoreRaw(aAddress, d);
      return;
    case Scalar::Uint8Clamped:
      StoreRaw(aAddress, ClampToUint8(d));
      return;
    case Scalar::BigInt64:
    // Both signednesses share one 64-bit pattern, so no conversion is needed; -1 stored here reads
    // back as 2^64 - 1 from a BigUint64 element.
    case Scalar::BigUint64:
      StoreRaw(aAddress, aValue.bigint);
      return;
    case Scalar::Float16:
      StoreRaw(aAddress, DoubleToFloat16(d));
      return;
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

// Lossless for all the types it accepts, since 32-bit integers and narrower floats fit a double.
// The BigInt types do not, and they crash here, so callers must branch them off first.
double LoadElementAsDouble(Scalar::Type aType, const uint8_t* aAddress) {
  switch (aType) {
    case Scalar::Int8:
      return LoadRaw<int8_t>(aAddress);
    case Scalar::Uint8:
    case Scalar::Uint8Clamped:
      return LoadRaw<uint8_t>(aAddress);
    case Scalar::Int16:
      return LoadRaw<int16_t>(aAddress);
    case Scalar::Uint16:
      return LoadRaw<uint16_t>(aAddress);
    case Scalar::Int32:
      return LoadRaw<int32_t>(aAddress);
    case Scalar::Uint32:
      return LoadRaw<uint32_t>(aAddress);
    case Scalar::Float32:
      return LoadRaw<float>(aAddress);
    case Scalar::Float64:
      return LoadRaw<double>(aAddress);
    case Scalar::Float16:
      return Float16ToDouble(LoadRaw<uint16_t>(aAddress));
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

bool LoadElement(JSContext* aCx, Scalar::Type aType, const uint8_t* aAddress, JS::Value* aOut) {
  if (aType == Scalar::BigInt64 || aType == Scalar::BigUint64) {
    // The bits are copied out before the BigInt is allocated, so aAddress is not needed after a
    // possible collection.
    int64_t bits = LoadRaw<int64_t>(aAddress);
    JS::BigInt* bigint = aType == Scalar::BigInt64
                             ? JS::BigInt::CreateFromInt64(aCx, bits)
                             : JS::BigInt::CreateFromUint64(aCx, uint64_t(bits));
    // Creating the BigInt is the only step that can fail; number elements always load.
    if (!bigint) return false;
    *aOut = JS::BigIntValue(bigint);
    return true;
  }
  *aOut = CanonicalNumber(LoadElementAsDouble(aType, aAddress));
  return true;
}

// ---- Copying ----

void CopyTypedArrayElements(TypedArrayObject* aTarget, uint64_t aTargetIndex,
                            TypedArrayObject* aSource, uint64_t aSourceIndex, uint64_t aCount) {
  // Returning here keeps an empty copy away from element addresses that may be null. For any other
  // count the caller must have checked both ranges, and the two types must be both BigInt or both
  // not, because the loop below passes on only the field chosen by the source type.
  if (aCount == 0) return;
  Scalar::Type targetType = aTarget->type();
  Scalar::Type sourceType = aSource->type();
  size_t targetSize = ScalarByteSize(targetType);
  size_t sourceSize = ScalarByteSize(sourceType);
  uint8_t* target = aTarget->elements() + aTargetIndex * targetSize;
  const uint8_t* source = aSource->elements() + aSourceIndex * sourceSize;
  // Equal representations are moved as bytes, which keeps NaN payloads and copes with overlap.
  // BigInt64 and BigUint64 differ only in how their bits are read.
  if (targetType == sourceType ||
      (Scalar::IsBigIntType(targetType) && Scalar::IsBigIntType(sourceType))) {
    // Either side on shared memory takes the race-safe copy.
    if (aTarget->isSharedMemory() || aSource->isSharedMemory()) {
      MemmoveSafeWhenRacy(target, source, size_t(aCount * targetSize));
    } else {
      memmove(target, source, size_t(aCount * targetSize));
    }
    return;
  }
  // Different widths over one buffer may overlap, and shared bytes may change while they are
  // read: the source is read out first.
  std::vector<uint8_t> scratch;
  const uint8_t* sourceEnd = source + aCount * sourceSize;
  const uint8_t* targetEnd = target + aCount * targetSize;
  // A shared source is copied out even without overlap, so that each element is converted from
  // bytes that no longer change.
  if (aSource->isSharedMemory()) {
    scratch.resize(size_t(sourceEnd - source));
    MemcpySafeWhenRacy(scratch.data(), source, scratch.size());
    source = scratch.data();
  } else if (source < targetEnd && target < sourceEnd) {
    // Widening Uint8 to Uint16 in place shows the need: writing element 0 covers bytes 0 and 1,
    // which would destroy source element 1 before it is read.
    scratch.assign(source, sourceEnd);
    source = scratch.data();
  }
  for (uint64_t i = 0; i < aCount; ++i) {
    ElementValue value;
    if (Scalar::IsBigIntType(sourceType)) {
      value.bigint = LoadRaw<int64_t>(source + i * sourceSize);
    } else {
      value.number = LoadElementAsDouble(sourceType, source + i * sourceSize);
    }
    StoreElement(targetType, target + i * targetSize, value);
  }
}

// On success aLength holds the current length, which stays valid only until script can run again.
// On failure aLength is left untouched and an error is reported.
bool ValidateTypedArray(JSContext* aCx, TypedArrayObject* aArray, uint64_t* aLength) {
  std::optional<uint64_t> length = aArray->length();
  if (length) {
    *aLength = *length;
    return true;
  }
  // A missing length has two causes, and the buffer state decides which error fits: detached, or
  // resized so that the view is out of bounds.
  ArrayBufferObject* buffer = aArray->arrayBuffer();
  if (buffer && buffer->isDetached()) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);
  return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_RESIZED_BOUNDS);
}

// ---- Integer-indexed elements ----

namespace {

// Returns false for keys that are ordinary properties. True means the key belongs to the elements,
// with aIndex at -1 if no such element exists. With length 4, "2" gives 2, "9" and "-0" give -1,
// and "foo" and "01" return false.
bool ClassifyKey(NativeObject* aObject, PropertyKey aKey, int64_t* aIndex) {
  auto* array = static_cast<TypedArrayObject*>(aObject);
  uint64_t index;
  if (aKey.isInt()) {
    index = uint64_t(aKey.toInt());
  } else if (aKey.isAtom()) {
    JSAtom* atom = aKey.toAtom();
    // The parser reads the first character without a length check, so empty atoms must stop here.
    if (atom->Length() == 0) return false;
    std::optional<uint64_t> numeric =
        atom->HasLatin1Chars()
            ? CanonicalNumericIndexFromChars(atom->Latin1Chars(), atom->Length())
            : CanonicalNumericIndexFromChars(atom->TwoByteChars(), atom->Length());
    if (!numeric) return false;
    index = *numeric;
  } else {
    return false;
  }
  *aIndex = -1;
  // The length is read at this moment, so the answer goes stale if the buffer is later detached or
  // resized.
  if (index != kInvalidCanonicalIndex && index < array->lengthOrZero()) *aIndex = int64_t(index);
  return true;
}

// Makes no bounds check of its own; aIndex must be one that ClassifyKey has just accepted.
bool GetIndexedElement(JSContext* aCx, NativeObject* aObject, uint64_t aIndex, JS::Value* aValue) {
  auto* array = static_cast<TypedArrayObject*>(aObject);
  return LoadElement(aCx, array->type(), array->elements() + aIndex * array->bytesPerElement(),
                     aValue);
}

bool SetIndexedElement(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                       const JS::Value& aValue, ObjectOpResult* aResult) {
  // The conversion can run script and trigger a collection, so the object is rooted and read back
  // from the root instead of using aObject afterwards.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  ElementValue converted;
  if (!ConvertToElement(aCx, static_cast<TypedArrayObject*>(aObject)->type(), aValue, &converted)) {
    return false;
  }
  auto* array = AsTypedArray(root.get().ToObjectOrNull());
  // The conversion may have detached or shrunk the buffer: the index is checked again.
  int64_t index;
  // A missing element counts as success and the value is dropped: with length 4, writing to "9"
  // stores nothing, though the conversion has already had its side effects.
  if (!ClassifyKey(array, aKey, &index) || index < 0) return aResult->succeed();
  if (array->isImmutable()) return aResult->fail(JSMSG_ARRAYBUFFER_IMMUTABLE);
  StoreElement(array->type(), array->elements() + uint64_t(index) * array->bytesPerElement(),
               converted);
  return aResult->succeed();
}

uint64_t IndexedLength(NativeObject* aObject) {
  return static_cast<TypedArrayObject*>(aObject)->lengthOrZero();
}

constexpr IndexedElementHooks kIndexedHooks = {.classify = ClassifyKey,
                                               .get = GetIndexedElement,
                                               .set = SetIndexedElement,
                                               .length = IndexedLength};

}  // namespace


void InstallTypedArrays() {
  for (uint32_t i = 0; i < 3 * kTypedArrayTypeCount; ++i) {
    // The remainder recovers the type from the table position: entry 13 is in the second block and
    // has type 1, Uint8.
    RegisterArrayBufferViewClass(&TypedArrayClasses[i], int32_t(i % kTypedArrayTypeCount));
  }
  // All three families share one set of hooks, which look up the type and length on each array.
  RegisterIndexedElementClasses(TypedArrayClasses, 3 * kTypedArrayTypeCount, &kIndexedHooks);
}

// ---- Creation ----

// ---- Canonical numeric indexes ----

namespace {

// The length test comes first, so the loop never reads past either text.
template <typename CharT>
bool CharsEqual(const CharT* aChars, size_t aLength, const char* aText) {
  size_t textLength = strlen(aText);
  if (aLength != textLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (aChars[i] != CharT(uint8_t(aText[i]))) return false;
  }
  return true;
}

// Texts with a fraction, an exponent or 16 digits and more: canonical when the number they read
// as prints back as the same text.
template <typename CharT>
std::optional<uint64_t> CanonicalNumericIndexSlow(const CharT* aChars, size_t aLength) {
  // The shortest text of a double is under 32 characters, so a longer string is never canonical.
  if (aLength >= kNumberCStringSize) return std::nullopt;
  NumberLatin1Char narrow[kNumberCStringSize];
  for (size_t i = 0; i < aLength; ++i) {
    // Text printed for a number is plain ASCII, and the check also makes the narrowing on the next
    // line lossless.
    if (aChars[i] > 0x7F) return std::nullopt;
    narrow[i] = NumberLatin1Char(aChars[i]);
  }
  const NumberLatin1Char* end = narrow;
  double number = ParseNumberPrefixLatin1(narrow, narrow + aLength, &end);
  // The parser stops at the first character it cannot use, so trailing characters mean the text is
  // not a number.
  if (end != narrow + aLength) return std::nullopt;
  char text[kNumberCStringSize];
  size_t textLength = 0;
  NumberToCString(text, number, &textLength);
  // The round trip is the actual test: "1.5" prints back unchanged and is canonical, while "1.0"
  // prints as "1" and stays an ordinary key.
  if (textLength != aLength || memcmp(text, narrow, aLength) != 0) return std::nullopt;
  // Canonical but unusable as an index: negative, fractional, infinite, or from 2^53 up, where
  // doubles no longer hold every integer.
  if (number < 0 || number != trunc(number) || isinf(number) || number >= 9007199254740992.0) {
    return kInvalidCanonicalIndex;
  }
  return uint64_t(number);
}

// Has three outcomes: nullopt for an ordinary key, kInvalidCanonicalIndex for a numeric text that
// can never be an element, or the index itself. Plain digits are settled here without floating
// point. aLength must not be zero.
template <typename CharT>
std::optional<uint64_t> CanonicalNumericIndex(const CharT* aChars, size_t aLength) {
  auto isDigit = [](CharT aChar) { return aChar >= '0' && aChar <= '9'; };
  size_t start = 0;
  bool negative = false;
  if (aChars[0] == '-') {
    if (aLength == 1) return std::nullopt;
    if (!isDigit(aChars[1])) {
      if (CharsEqual(aChars + 1, aLength - 1, "Infinity")) return kInvalidCanonicalIndex;
      return std::nullopt;
    }
    start = 1;
    negative = true;
  } else if (!isDigit(aChars[0])) {
    if (CharsEqual(aChars, aLength, "NaN") || CharsEqual(aChars, aLength, "Infinity")) {
      return kInvalidCanonicalIndex;
    }
    return std::nullopt;
  }
  uint64_t value = uint64_t(aChars[start] - '0');
  size_t position = start + 1;
  // A leading zero is canonical only alone or before a dot, so "01" is an ordinary key. "-0" has
  // no characters left at this point and passes on to the negative case below.
  if (value == 0 && position < aLength) {
    if (aChars[position] == '.') return CanonicalNumericIndexSlow(aChars, aLength);
    return std::nullopt;
  }
  for (; position < aLength; ++position) {
    CharT c = aChars[position];
    if (isDigit(c)) {
      value = value * 10 + uint64_t(c - '0');
      // Leaving at 2^53 also rules out overflow: the value before each step is below 2^53, so ten
      // times it plus nine fits easily in 64 bits.
      if (value >= (uint64_t(1) << 53)) return CanonicalNumericIndexSlow(aChars, aLength);
    } else if (c == '.' || c == 'e') {
      return CanonicalNumericIndexSlow(aChars, aLength);
    } else {
      return std::nullopt;
    }
  }
  // Covers "-5" as well as "-0", both numeric keys that can match no element.
  if (negative) return kInvalidCanonicalIndex;
  return value;
}

}  // namespace

std::optional<uint64_t> CanonicalNumericIndexFromChars(const uint8_t* aChars, size_t aLength) {
  return CanonicalNumericIndex(aChars, aLength);
}

std::optional<uint64_t> CanonicalNumericIndexFromChars(const char16_t* aChars, size_t aLength) {
  return CanonicalNumericIndex(aChars, aLength);
}

// Without aLength, the view takes as many whole elements as fit. The caller must have checked the
// offset, its alignment and any given length against the buffer, since nothing here does. Returns
// null on failure.
TypedArrayObject* NewTypedArrayOverBuffer(JSContext* aCx, Scalar::Type aType, JSObject* aBuffer,
                                          uint64_t aByteOffset, std::optional<uint64_t> aLength,
                                          JSObject* aProto) {
  Rooted<JS::Value> buffer(aCx->runtime(), RootKind::Value, JS::ObjectValue(aBuffer));
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value,
                          aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  if (!aProto) {
    JSObject* standard = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyInt8Array + aType);
    if (!standard) return nullptr;
    proto.get() = JS::ObjectValue(standard);
  }
  TypedArrayFamily family;
  uint64_t bufferLength;
  if (IsSharedArrayBuffer(aBuffer)) {
    SharedArrayBufferObject* shared = AsSharedArrayBuffer(aBuffer);
    // A growable shared buffer uses the same family as a resizable one, as both need the extra
    // slots.
    family = shared->isGrowable() ? TypedArrayFamily::Resizable : TypedArrayFamily::FixedLength;
    bufferLength = shared->byteLength();
  } else {
    auto* unshared = static_cast<ArrayBufferObject*>(aBuffer);
    family = unshared->isResizable()   ? TypedArrayFamily::Resizable
             : unshared->isImmutable() ? TypedArrayFamily::Immutable
                                       : TypedArrayFamily::FixedLength;
    bufferLength = unshared->byteLength();
  }
  const JSClass* clasp = TypedArrayClassFor(family, aType);
  // The slot count comes from the chosen class, so the allocation size and the loop below stay in
  // step with the table.
  uint32_t slots = clasp->reservedSlots();
  NativeObject* object = NativeObject::Create(aCx, clasp, proto.get().ToObjectOrNull(),
                                              NativeObject::AllocKindForSlots(slots));
  if (!object) return nullptr;
  // Gives every reserved slot a valid value before init or initResizable runs, so none is seen
  // unset.
  for (uint32_t i = 0; i < slots; ++i) object->initSlot(i, JS::UndefinedValue());
  auto* array = static_cast<TypedArrayObject*>(object);
  // Taken from the root, since creating the object may have caused a collection.
  JSObject* bufferObject = buffer.get().ToObjectOrNull();
  size_t size = ScalarByteSize(aType);
  // The subtraction is unsigned, so an offset beyond the buffer would wrap to a huge length. With
  // 30 bytes, offset 8 and Float64, (30 - 8) / 8 gives 2 and the last 6 bytes stay unused.
  uint64_t length = aLength ? *aLength : (bufferLength - aByteOffset) / size;
  // The last argument marks a view created without a length, which matters only over resizable
  // buffers; the other families keep the length computed here.
  bool ok = family == TypedArrayFamily::Resizable
                ? array->initResizable(aCx, bufferObject, aByteOffset, length, uint32_t(size),
                                       !aLength)
                : array->init(aCx, bufferObject, aByteOffset, length, uint32_t(size));
  return ok ? array : nullptr;
}

TypedArrayObject* NewTypedArrayWithLength(JSContext* aCx, Scalar::Type aType, uint64_t aLength,
                                          JSObject* aProto) {
  // Checked before the multiplication below, so the byte size can neither overflow nor pass the
  // buffer limit.
  if (aLength > MaxTypedArrayLength(aType)) {
    ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
    return nullptr;
  }
  // Kept in a root because the prototype lookup and the buffer allocation come before its use.
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value,
                          aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  JSObject* bufferProto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyArrayBuffer);
  if (!bufferProto) return nullptr;
  ArrayBufferObject* buffer =
      ArrayBufferObject::CreateZeroed(aCx, aLength * ScalarByteSize(aType), bufferProto);
  if (!buffer) return nullptr;
  // Null is passed on when no prototype was given, which makes NewTypedArrayOverBuffer pick the
  // standard one. The explicit length keeps the array from being treated as length-tracking.
  return NewTypedArrayOverBuffer(aCx, aType, buffer, 0, aLength,
                                 proto.get().IsObject() ? proto.get().ToObjectOrNull() : nullptr);
}

}  // namespace js
