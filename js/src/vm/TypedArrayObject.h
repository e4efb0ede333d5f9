// Typed arrays: the twelve element types in three families of classes (views over fixed-length,
// immutable and resizable buffers, in that order), element conversion between script values and
// stored bytes, copying between typed arrays, and the script-visible constructors, %TypedArray% and
// its prototype's accessors and methods.
//
// A typed array is an ArrayBuffer view (the common view slots) whose class tells its element
// type. Its elements are integer-indexed: canonical numeric keys are answered from the buffer's
// bytes through the property layer's indexed-element hooks and never reach its prototypes.
// Every typed array has a buffer object; the bytes are always read through the buffer's current
// data pointer, so a moved inline buffer or a resized one is seen as it is now.
#ifndef JS_SRC_VM_TYPEDARRAYOBJECT_H_
#define JS_SRC_VM_TYPEDARRAYOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

struct StandardClassSpec;

namespace Scalar {
// Element types, in the order of the class families and the constructors' proto keys.
enum Type : uint32_t {
  Int8 = 0,
  Uint8 = 1,
  Int16 = 2,
  Uint16 = 3,
  Int32 = 4,
  Uint32 = 5,
  Float32 = 6,
  Float64 = 7,
  Uint8Clamped = 8,
  BigInt64 = 9,
  BigUint64 = 10,
  Float16 = 11,
  MaxTypedArrayViewType = 12,
};
inline bool IsBigIntType(Type aType) { return aType == BigInt64 || aType == BigUint64; }
// "Int8", "Uint8Clamped" ...: the constructor name without "Array".
const char* TypeName(Type aType);
}  // namespace Scalar

constexpr uint32_t kTypedArrayTypeCount = 12;
// The proto key of Int8Array; the others follow in element-type order. %TypedArray% has its own.
constexpr uint32_t kProtoKeyInt8Array = 28;
constexpr uint32_t kProtoKeyTypedArray = 61;

enum class TypedArrayFamily : uint32_t { FixedLength = 0, Immutable = 1, Resizable = 2 };

// The 36 instance classes, [family * 12 + type], and the twelve prototype classes.
extern const JSClass TypedArrayClasses[3 * kTypedArrayTypeCount];
extern const JSClass TypedArrayPrototypeClasses[kTypedArrayTypeCount];

inline bool IsTypedArrayClass(const JSClass* aClass) {
  return aClass >= TypedArrayClasses && aClass < TypedArrayClasses + 3 * kTypedArrayTypeCount;
}
inline bool IsTypedArray(const JSObject* aObject) {
  return aObject && IsTypedArrayClass(aObject->getClass());
}
const JSClass* TypedArrayClassFor(TypedArrayFamily aFamily, Scalar::Type aType);

class TypedArrayObject : public ArrayBufferViewObject {
 public:
  Scalar::Type type() const {
    return Scalar::Type(uint32_t(getClass() - TypedArrayClasses) % kTypedArrayTypeCount);
  }
  size_t bytesPerElement() const { return ScalarByteSize(type()); }
  // The element count; absent when the buffer is detached or the view is out of bounds.
  std::optional<uint64_t> length() const { return lengthIfInBounds(); }
  std::optional<uint64_t> byteOffset() const { return byteOffsetIfInBounds(); }
  std::optional<uint64_t> byteLength() const {
    std::optional<uint64_t> count = length();
    if (!count) return std::nullopt;
    return *count * bytesPerElement();
  }
  bool isImmutable() const { return bufferIsImmutable(); }
  // The first element's byte, from the buffer's current data; null when detached.
  uint8_t* elements() const;
  // The element count, 0 when detached or out of bounds.
  uint64_t lengthOrZero() const { return length().value_or(0); }
};

inline TypedArrayObject* AsTypedArray(JSObject* aObject) {
  return static_cast<TypedArrayObject*>(aObject->asNative());
}

// ---- Float16 ----
// Bit-exact conversions (round to nearest, ties to even) that need no compiler half type.
uint16_t DoubleToFloat16(double aValue);
uint16_t FloatToFloat16(float aValue);
double Float16ToDouble(uint16_t aBits);

// ---- Element conversion ----

// A script value converted once to what an element type accepts: a Number or a BigInt's 64
// low bits.
struct ElementValue {
  double number = 0;
  int64_t bigint = 0;
};
// ToNumber, or ToBigInt for the two 64-bit types (a BigInt into a Number type and a Number into
// a BigInt type are TypeErrors). False after reporting.
[[nodiscard]] bool ConvertToElement(JSContext* aCx, Scalar::Type aType, const JS::Value& aValue,
                                    ElementValue* aOut);
// Stores a converted value into one element (single-width store on shared memory).
void StoreElement(Scalar::Type aType, uint8_t* aAddress, const ElementValue& aValue);
// The element at aAddress as a script value: Numbers boxed canonically, BigInts allocated.
[[nodiscard]] bool LoadElement(JSContext* aCx, Scalar::Type aType, const uint8_t* aAddress,
                               JS::Value* aOut);
// The element as a double (Number types only).
double LoadElementAsDouble(Scalar::Type aType, const uint8_t* aAddress);

// ---- Creation ----

// A typed array of aType over aBuffer (checked by the caller: offset aligned, in bounds);
// aLength absent tracks or fills the buffer. aProto null: the realm's prototype of the type.
// aBuffer is an ArrayBuffer or a SharedArrayBuffer.
TypedArrayObject* NewTypedArrayOverBuffer(JSContext* aCx, Scalar::Type aType, JSObject* aBuffer,
                                          uint64_t aByteOffset, std::optional<uint64_t> aLength,
                                          JSObject* aProto);
// The same after the view checks of the constructors (the offset's alignment excepted, which
// callers check first): a detached buffer, a buffer length that is no multiple of the element
// size, an offset or length beyond the buffer; null after reporting.
TypedArrayObject* NewTypedArrayOverBufferChecked(JSContext* aCx, Scalar::Type aType,
                                                 JSObject* aBuffer, uint64_t aByteOffset,
                                                 std::optional<uint64_t> aLength, JSObject* aProto);
// A zero-filled typed array with a new fixed-length buffer; null after reporting.
TypedArrayObject* NewTypedArrayWithLength(JSContext* aCx, Scalar::Type aType, uint64_t aLength,
                                          JSObject* aProto);
// The largest element count of a type (the buffer limit over the element size).
uint64_t MaxTypedArrayLength(Scalar::Type aType);

// Copies aCount elements from aSource[aSourceIndex] to aTarget[aTargetIndex], converting
// between types; overlapping ranges of one buffer are copied as if through a temporary. Both
// ranges must be in bounds; element kinds (Number, BigInt) must match.
void CopyTypedArrayElements(TypedArrayObject* aTarget, uint64_t aTargetIndex,
                            TypedArrayObject* aSource, uint64_t aSourceIndex, uint64_t aCount);

// The length validation of the methods: the length, or a report of 605 (detached) or 608 (out
// of bounds).
[[nodiscard]] bool ValidateTypedArray(JSContext* aCx, TypedArrayObject* aArray, uint64_t* aLength);

// The receiver test of the %TypedArray%.prototype methods; null after reporting.
// The typed array itself, or the one behind a wrapper that may be passed through; else null.
TypedArrayObject* UnwrapTypedArray(JSObject* aObject);
TypedArrayObject* RequireTypedArrayThis(JSContext* aCx, const JS::Value& aThis, const char* aName);
// TypedArrayCreateFromConstructor: Construct(aCtor, aArgs), which must give a valid typed array,
// at least aMinLength long when given; false after reporting.
[[nodiscard]] bool TypedArrayCreateFromConstructor(JSContext* aCx, JSObject* aCtor,
                                                   const JS::Value* aArgs, uint32_t aArgc,
                                                   std::optional<uint64_t> aMinLength,
                                                   JS::Value* aResult);
// TypedArraySpeciesCreate: the same through the exemplar's species constructor, whose result
// must also hold the exemplar's element kind.
[[nodiscard]] bool TypedArraySpeciesCreate(JSContext* aCx, JSObject* aExemplar,
                                           const JS::Value* aArgs, uint32_t aArgc,
                                           std::optional<uint64_t> aMinLength, JS::Value* aResult);
// A new typed array of the exemplar's type and realm prototype (no species), zero-filled.
TypedArrayObject* NewTypedArraySameType(JSContext* aCx, TypedArrayObject* aExemplar,
                                        uint64_t aLength);

// ---- Engine queries ----

using TypedArrayNative = bool (*)(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// Whether aValue is the native constructor of aType's typed arrays (of any realm). A type of 12
// or more stops the process.
bool IsTypedArrayConstructorFor(const JS::Value& aValue, Scalar::Type aType);
// The constructor native of an element type, one per type; 12 or more stops the process.
TypedArrayNative TypedArrayConstructorNativeFor(Scalar::Type aType);
// The element type whose constructor aFunction is; MaxTypedArrayViewType for any other
// function (scripted ones included).
Scalar::Type ElementTypeOfTypedArrayConstructor(JSObject* aFunction);

// Whether a property name is a canonical numeric string: absent for an ordinary name,
// UINT64_MAX for a canonical numeric string that is no integer index (negative, fractional,
// -0, NaN, the infinities, 2^53 and above), else the index. Allocates nothing. Callers pass a
// non-empty range.
std::optional<uint64_t> CanonicalNumericIndexFromChars(const uint8_t* aChars, size_t aLength);
std::optional<uint64_t> CanonicalNumericIndexFromChars(const char16_t* aChars, size_t aLength);
constexpr uint64_t kInvalidCanonicalIndex = UINT64_MAX;

// Whether aValue is one of the 36 typed-array instances (no wrappers).
bool IsTypedArrayValue(const JS::Value& aValue);
// The accessor bodies over a receiver that passed IsTypedArrayValue; the result in the return
// slot (0 for a detached or out-of-bounds view). False only after reporting.
[[nodiscard]] bool TypedArrayLengthGetterImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool TypedArrayBufferGetterImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool TypedArrayByteLengthGetterImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool TypedArrayByteOffsetGetterImpl(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Template objects for compiled code: tenured typed arrays of a type and family with the realm's
// prototype of the type, no buffer (the buffer slot holds false), offset 0 and the given length
// (0 for the resizable and immutable ones). Never handed to script; null after reporting.
TypedArrayObject* NewFixedLengthTypedArrayTemplate(JSContext* aCx, Scalar::Type aType,
                                                   int32_t aLength);
TypedArrayObject* NewResizableTypedArrayTemplate(JSContext* aCx, Scalar::Type aType);
TypedArrayObject* NewImmutableTypedArrayTemplate(JSContext* aCx, Scalar::Type aType);

// Registers the classes as views and their elements with the property layer. Once, at start-up.
void InstallTypedArrays();

// ---- Script-visible natives ----
[[nodiscard]] bool TypedArrayIntrinsicConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool TypedArraySet(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool TypedArraySubarray(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

extern const StandardClassSpec kTypedArrayIntrinsicClassSpec;
extern const StandardClassSpec kTypedArrayClassSpec;

}  // namespace js

#endif  // JS_SRC_VM_TYPEDARRAYOBJECT_H_
