// JS::BigInt: the immutable arbitrary-precision integer behind script BigInt values, stored as
// sign and magnitude over 64-bit digits (least significant first). Every operation returns a fresh
// canonical BigInt (zero has no digits and no sign; the top digit of any other value is non-zero)
// or one of its operands unchanged; failures return null (or false) with the error pending.
//
// Used on the context's thread only. Operations that allocate may collect garbage: callers keep
// the BigInts they still need rooted (RootedBigInt), and the operations root their own operands.
#ifndef JS_SRC_VM_BIGINTTYPE_H_
#define JS_SRC_VM_BIGINTTYPE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>

#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/Value.h"
#include "platform/hlvglue/Assertions.h"

struct JSContext;
struct JSRuntime;

namespace js {
namespace gc {
struct Cell;
struct ZoneHeap;
}  // namespace gc
}  // namespace js

namespace JS {

class BigInt {
 public:
  using Digit = uint64_t;
  static constexpr size_t kDigitBits = 64;
  static constexpr size_t kMaxDigitLength = 16384;
  static constexpr uint64_t kMaxBitLength = kMaxDigitLength * kDigitBits;  // 2^20
  static constexpr uint32_t kSignBit = 8;

  // ---- Representation -------------------------------------------------------------------------
  uint32_t digitLength() const { return length_; }
  bool isZero() const { return length_ == 0; }
  bool isNegative() const { return flags_ & kSignBit; }
  uint32_t headerFlags() const { return flags_; }
  bool hasHeapDigits() const { return length_ >= 2; }
  std::span<Digit> digits() {
    return hasHeapDigits() ? std::span<Digit>(heapDigits_, length_)
                           : std::span<Digit>(&inlineDigit_, length_);
  }
  std::span<const Digit> digits() const { return const_cast<BigInt*>(this)->digits(); }
  Digit digit(size_t idx) const {
    std::span<const Digit> storage_ = digits();
    HLV_RELEASE_ASSERT(idx < storage_.size());
    return storage_[idx];
  }
  void setDigit(size_t idx, Digit aDigit) {
    std::span<Digit> storage_ = digits();
    HLV_RELEASE_ASSERT(idx < storage_.size());
    storage_[idx] = aDigit;
  }
  void flipSign() { flags_ ^= kSignBit; }
  // Number of significant bits of abs(x) (0 for zero).
  uint64_t bitLength() const;
  const Digit* heapDigitsForTesting() const { return hasHeapDigits() ? heapDigits_ : nullptr; }

  // ---- Creation -------------------------------------------------------------------------------
  using Heap = js::InitialHeap;
  static BigInt* CreateWithLength(JSContext* aCx, size_t aLength, bool aIsNegative,
                                  Heap aHeap = Heap::Default);
  static BigInt* CreateZero(JSContext* aCx, Heap aHeap = Heap::Default);
  static BigInt* CreateFromDigit(JSContext* aCx, Digit aDigit, bool aIsNegative,
                                 Heap aHeap = Heap::Default);
  static BigInt* CreateFromUint64(JSContext* aCx, uint64_t aValue, Heap aHeap = Heap::Default);
  static BigInt* CreateFromInt64(JSContext* aCx, int64_t aValue, Heap aHeap = Heap::Default);
  static BigInt* CreateFromIntPtr(JSContext* aCx, intptr_t aValue);
  // aValue must be an integer (js::NumberToBigInt checks).
  static BigInt* CreateFromDouble(JSContext* aCx, double aValue, Heap aHeap = Heap::Default);
  static BigInt* CreateZeroOrMinusOne(JSContext* aCx, bool aIsNegative);
  static BigInt* Copy(JSContext* aCx, BigInt* aX, Heap aHeap = Heap::Default);
  static BigInt* UnaryMinus(JSContext* aCx, BigInt* aX);
  static void ZeroAllDigits(BigInt* aX);
  static BigInt* TrimLeadingZeroDigits(JSContext* aCx, BigInt* aX);
  static js::HashNumber Hash(const BigInt* aX);
  // Bytes of heap digits (0 below two digits), and the size heap analysis reports: the 16-byte
  // tenured cell and its digits.
  static size_t HeapDigitsSize(const BigInt* aX) {
    return aX->hasHeapDigits() ? aX->digitLength() * sizeof(Digit) : 0;
  }
  static size_t HeapGraphSize(const BigInt* aX) { return sizeof(BigInt) + HeapDigitsSize(aX); }

  // ---- Addition, subtraction, multiplication --------------------------------------------------
  static int8_t CompareMagnitudes(const BigInt* aX, const BigInt* aY);
  static BigInt* AddMagnitudes(JSContext* aCx, BigInt* aX, BigInt* aY, bool aResultNegative);
  static BigInt* SubtractMagnitudes(JSContext* aCx, BigInt* aX, BigInt* aY, bool aResultNegative);
  static BigInt* AddOneToMagnitude(JSContext* aCx, BigInt* aX, bool aResultNegative);
  static BigInt* SubtractOneFromMagnitude(JSContext* aCx, BigInt* aX, bool aResultNegative);
  static BigInt* Add(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* Subtract(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* Multiply(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* Increment(JSContext* aCx, BigInt* aX);
  static BigInt* Decrement(JSContext* aCx, BigInt* aX);
  static void MultiplyDigitsAdd(const BigInt* aSource, Digit aFactor, Digit aSummand, size_t aCount,
                                BigInt* aResult);
  static void AccumulateProduct(const BigInt* aX, Digit aMultiplier, BigInt* aAccumulator,
                                size_t aStart);

  // ---- Division, remainder, exponentiation ----------------------------------------------------
  static BigInt* Divide(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* Remainder(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* Exponentiate(JSContext* aCx, BigInt* aX, BigInt* aY);
  // A quotient slot that holds a BigInt is divided into in place. The quotient is not trimmed.
  [[nodiscard]] static bool DivideMagnitudeByDigit(JSContext* aCx, BigInt* aX, Digit aDivisor,
                                                   js::Rooted<BigInt*>* aQuotient,
                                                   Digit* aRemainder, bool aQuotientNegative);
  [[nodiscard]] static bool DivideMagnitudes(JSContext* aCx, BigInt* aX, BigInt* aY,
                                             js::Rooted<BigInt*>* aQuotient,
                                             js::Rooted<BigInt*>* aRemainder,
                                             bool aQuotientNegative);
  enum class Grow : bool { SameLength = false, ExtraDigit = true };
  static BigInt* ShiftMagnitudeLeftCopy(JSContext* aCx, BigInt* aX, unsigned aShift, Grow aGrow);
  static void ShiftDigitsRightInPlace(BigInt* aX, unsigned aShift);

  // ---- Bitwise operations and shifts ----------------------------------------------------------
  static BigInt* MagnitudeAnd(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* MagnitudeOr(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* MagnitudeAndNot(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* MagnitudeXor(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* BitwiseAnd(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* BitwiseOr(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* BitwiseXor(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* BitwiseNot(JSContext* aCx, BigInt* aX);
  static BigInt* LeftShift(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* SignedRightShift(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* ShiftLeftByMagnitude(JSContext* aCx, BigInt* aX, BigInt* aY);
  static BigInt* ShiftRightByMagnitude(JSContext* aCx, BigInt* aX, BigInt* aY);

  // ---- Truncation and fixed-width conversions -------------------------------------------------
  static int64_t ToInt64(const BigInt* aX);
  static bool FitsInInt32(const BigInt* aX, int32_t* aOut);
  static bool FitsInInt64(const BigInt* aX, int64_t* aOut);
  static bool FitsInIntPtr(const BigInt* aX, intptr_t* aOut);
  static bool FitsInUint64(const BigInt* aX, uint64_t* aOut);
  static BigInt* AsUintN(JSContext* aCx, BigInt* aX, uint64_t aBits);
  static BigInt* AsIntN(JSContext* aCx, BigInt* aX, uint64_t aBits);
  static BigInt* SubtractFromPowerOfTwo(JSContext* aCx, BigInt* aX, uint64_t aBits,
                                        bool aResultNegative);

  // ---- Comparisons and conversion to Number ---------------------------------------------------
  static double ToDouble(const BigInt* aX);
  static int8_t Compare(const BigInt* aX, const BigInt* aY);
  static bool Equal(const BigInt* aX, const BigInt* aY);
  static bool LessThan(const BigInt* aX, const BigInt* aY);
  // aY must not be NaN.
  static int8_t CompareToDouble(const BigInt* aX, double aY);
  static bool EqualToDouble(const BigInt* aX, double aY);
  static std::optional<bool> LessThanDouble(const BigInt* aX, double aY);
  static std::optional<bool> DoubleLessThan(double aX, const BigInt* aY);
  // False: an error is pending. Text that is no BigInt: unequal, or an absent comparison.
  [[nodiscard]] static bool EqualToString(JSContext* aCx, BigInt* aX, JSString* aS, bool* aOut);
  [[nodiscard]] static bool LessThanString(JSContext* aCx, BigInt* aX, JSString* aS,
                                           std::optional<bool>* aOut);
  [[nodiscard]] static bool StringLessThan(JSContext* aCx, JSString* aS, BigInt* aY,
                                           std::optional<bool>* aOut);
  [[nodiscard]] static bool LessThanValues(JSContext* aCx, const Value& aLhs, const Value& aRhs,
                                           std::optional<bool>* aOut);

  // ---- Text -----------------------------------------------------------------------------------
  static JSString* ToString(JSContext* aCx, BigInt* aX, unsigned aRadix);
  static JSString* ToStringPowerOfTwoRadix(JSContext* aCx, BigInt* aX, unsigned aRadix);
  static JSString* ToStringGenericRadix(JSContext* aCx, BigInt* aX, unsigned aRadix);

  // ---- Digit parsing --------------------------------------------------------------------------
  // Null with *aParseError set: not a BigInt (nothing pending). Null without it: an error pending.
  static BigInt* ParseDigitsLatin1(JSContext* aCx, std::span<const Latin1Char> aChars,
                                   unsigned aRadix, bool aIsNegative, bool* aParseError,
                                   Heap aHeap = Heap::Default);
  static BigInt* ParseDigitsTwoByte(JSContext* aCx, std::span<const char16_t> aChars,
                                    unsigned aRadix, bool aIsNegative, bool* aParseError,
                                    Heap aHeap = Heap::Default);
  static BigInt* ParseLiteralLatin1(JSContext* aCx, std::span<const Latin1Char> aChars,
                                    bool* aParseError, Heap aHeap = Heap::Default);
  static BigInt* ParseLiteralTwoByte(JSContext* aCx, std::span<const char16_t> aChars,
                                     bool* aParseError, Heap aHeap = Heap::Default);

  // ---- Operators on values --------------------------------------------------------------------
  // Two operands: false with a TypeError when either is not a BigInt. *aOut is only written on
  // success.
  [[nodiscard]] static bool AddValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut);
  [[nodiscard]] static bool SubtractValue(JSContext* aCx, const Value& aL, const Value& aR,
                                          Value* aOut);
  [[nodiscard]] static bool MultiplyValue(JSContext* aCx, const Value& aL, const Value& aR,
                                          Value* aOut);
  [[nodiscard]] static bool DivideValue(JSContext* aCx, const Value& aL, const Value& aR,
                                        Value* aOut);
  [[nodiscard]] static bool RemainderValue(JSContext* aCx, const Value& aL, const Value& aR,
                                           Value* aOut);
  [[nodiscard]] static bool ExponentiateValue(JSContext* aCx, const Value& aL, const Value& aR,
                                              Value* aOut);
  [[nodiscard]] static bool LeftShiftValue(JSContext* aCx, const Value& aL, const Value& aR,
                                           Value* aOut);
  [[nodiscard]] static bool SignedRightShiftValue(JSContext* aCx, const Value& aL, const Value& aR,
                                                  Value* aOut);
  [[nodiscard]] static bool BitwiseAndValue(JSContext* aCx, const Value& aL, const Value& aR,
                                            Value* aOut);
  [[nodiscard]] static bool BitwiseXorValue(JSContext* aCx, const Value& aL, const Value& aR,
                                            Value* aOut);
  [[nodiscard]] static bool BitwiseOrValue(JSContext* aCx, const Value& aL, const Value& aR,
                                           Value* aOut);
  // One operand: the caller guarantees a BigInt.
  [[nodiscard]] static bool UnaryMinusValue(JSContext* aCx, const Value& aOperand, Value* aOut);
  [[nodiscard]] static bool IncrementValue(JSContext* aCx, const Value& aOperand, Value* aOut);
  [[nodiscard]] static bool DecrementValue(JSContext* aCx, const Value& aOperand, Value* aOut);
  [[nodiscard]] static bool BitwiseNotValue(JSContext* aCx, const Value& aOperand, Value* aOut);

  // Frees the heap digits of a dead cell (sweeping and teardown).
  static void Finalize(BigInt* aX);

 private:
  void initHeader(uint32_t aLength, bool aIsNegative) {
    flags_ = aIsNegative ? kSignBit : 0;
    length_ = aLength;
  }

  uint32_t flags_;
  uint32_t length_;
  union {
    Digit inlineDigit_;
    Digit* heapDigits_;
  };
};

static_assert(sizeof(BigInt) == 16, "a BigInt fills its 16-byte cell");

inline Value BigIntValue(BigInt* aBigInt) {
  return Value::Tagged(Value::BigInt, uint64_t(uintptr_t(aBigInt)));
}
inline BigInt* ValueToBigInt(const Value& aValue) {
  return reinterpret_cast<BigInt*>(aValue.AsRawBits() & Value::kPayloadMask);
}

}  // namespace JS

namespace js {

// A stack root of a BigInt pointer.
class RootedBigInt : public Rooted<JS::BigInt*> {
 public:
  RootedBigInt(JSContext* aCx, JS::BigInt* aInitial = nullptr);
  operator JS::BigInt*() { return get(); }
  JS::BigInt* operator->() { return get(); }
};

// ToBigInt: booleans, strings and BigInts (objects through ToPrimitive with the number hint);
// other values are a TypeError. Null with the error pending.
JS::BigInt* ToBigInt(JSContext* aCx, const JS::Value& aValue);
// ToBigInt then the 64-bit two's complement truncation; false with the error pending.
[[nodiscard]] bool ToBigInt64(JSContext* aCx, const JS::Value& aValue, int64_t* aOut);
// The result of StringToBigInt: an error (pending), a syntax error, or a BigInt.
struct StringToBigIntResult {
  enum class Kind : uint8_t { Error, SyntaxError, Value } kind;
  JS::BigInt* value;
};
StringToBigIntResult StringToBigInt(JSContext* aCx, JSString* aString);
JS::BigInt* StringToBigIntLatin1(JSContext* aCx, std::span<const Latin1Char> aChars,
                                 bool* aParseError);
JS::BigInt* StringToBigIntTwoByte(JSContext* aCx, std::span<const char16_t> aChars,
                                  bool* aParseError);
// A literal the tokenizer accepted (without its "n"): a tenured BigInt, or null with the error
// pending.
JS::BigInt* BigIntFromSourceLiteral(JSContext* aCx, std::span<const char16_t> aChars);
// The value of such a literal when it is at most 2^63 - 1; no allocation.
std::optional<int64_t> BigIntLiteralToInt64(std::span<const char16_t> aChars);
// An integral double as a BigInt; other numbers are a RangeError naming the number.
JS::BigInt* NumberToBigInt(JSContext* aCx, double aValue);
// Overflow-checked 64-bit power; false for a negative exponent or an inexact result.
[[nodiscard]] bool Int64Pow(int64_t aBase, int64_t aExponent, int64_t* aOut);
// The atom of the decimal text; null with the error pending.
JSAtom* AtomizeBigInt(JSContext* aCx, JS::BigInt* aX);
// The same without a collection and without leaving an error: null for values of more than one
// digit and on any failure.
JSAtom* AtomizeBigIntNoGC(JSContext* aCx, JS::BigInt* aX);

// Gives sweeping the BigInt finalizer.
void InstallBigIntFinalizer();
// Runtime teardown: frees the heap digits of every BigInt left in the runtime's zones.
void FinalizeAllBigInts(JSRuntime* aRuntime);

}  // namespace js

#endif  // JS_SRC_VM_BIGINTTYPE_H_
