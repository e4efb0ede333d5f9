/*
 * Implements arbitrary-precision integers as a sign and a magnitude of 64-bit digits, least
 * significant first. CreateWithLength makes the cells: a single digit lives in the cell, longer
 * magnitudes in a malloc block charged to the zone. Operators choose a magnitude routine from the
 * operand signs, fill a fresh result, and pass it through TrimLeadingZeroDigits when its top may
 * be zero. Comparison, hashing and conversion rely on that trimmed form and on zero having no
 * digits and no sign. Operands are rooted across allocations, and Finalize gives the digit block
 * back when the cell dies.
 */
#include "js/src/vm/BigIntType.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/StringConcat.h"

namespace JS {

using js::RootedBigInt;
using Digit = BigInt::Digit;
using uint128 = unsigned __int128;

namespace {

constexpr Digit kAllOnes = ~Digit(0);

// ceil(32 * log2(radix)) for radix 0 to 36: an upper bound of the bits one character carries, in
// units of 1/32 bit.
constexpr uint8_t kMaxBitsPerCharTable[37] = {
    0,   0,   32,  51,  64,  75,  83,  90,  96,  102, 107, 111, 115, 119, 122, 126, 128, 131, 134,
    136, 139, 141, 143, 145, 147, 149, 151, 153, 154, 156, 158, 159, 160, 162, 163, 165, 166};

// The largest k with radix^k < 2^64, and radix^k.
struct RadixChunk {
  // Multiplying by divisor makes room for chars more characters of the radix: for radix 10, 10^19
  // and 19 characters per step.
  Digit divisor;
  uint8_t chars;
};
// The condition is value * aRadix <= 2^64 - 1 written so that it cannot overflow. Radix 16 stops
// at 16^15 = 2^60, because 16^16 = 2^64 no longer fits, which gives 15 characters.
constexpr RadixChunk ChunkFor(unsigned aRadix) {
  Digit value = 1;
  uint8_t k = 0;
  while (value <= kAllOnes / aRadix) {
    value *= aRadix;
    ++k;
  }
  return {value, k};
}
// Computed at compile time. Rows 0 and 1 stay zero: ChunkFor would divide by zero for radix 0 and
// would not end for radix 1.
constexpr auto kChunkTable = [] {
  struct {
    RadixChunk rows[37];
  } table{};
  for (unsigned radix = 2; radix <= 36; ++radix) table.rows[radix] = ChunkFor(radix);
  return table;
}();
static_assert(kChunkTable.rows[10].chars == 19 &&
              kChunkTable.rows[10].divisor == 10000000000000000000ull);
static_assert(kChunkTable.rows[3].chars == 40 && kChunkTable.rows[36].chars == 12);
static_assert(kChunkTable.rows[2].chars == 63 && kChunkTable.rows[16].chars == 15);

constexpr char kRadixDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// (aHigh * 2^64 + aLow) / aDivisor with aHigh < aDivisor, so that the quotient fits in a digit.
inline Digit DivideTwoDigits(Digit aHigh, Digit aLow, Digit aDivisor, Digit* aRemainder) {
#if defined(__x86_64__)
  // divq raises a processor fault when the quotient needs more than 64 bits, so callers must keep
  // aHigh < aDivisor.
  Digit quotient;
  Digit remainder;
  __asm__("divq %[d]"
          : "=a"(quotient), "=d"(remainder)
          : [d] "rm"(aDivisor), "a"(aLow), "d"(aHigh));
  *aRemainder = remainder;
  return quotient;
#else
  uint128 dividend = (uint128(aHigh) << 64) | aLow;
  *aRemainder = Digit(dividend % aDivisor);
  return Digit(dividend / aDivisor);
#endif
}

// Subtracting one flips the top bit just for a power of two, and only then does the xor reach
// aRadix: 7 ^ 8 = 15 >= 8, but 9 ^ 10 = 3 < 10.
bool IsPowerOfTwoRadix(unsigned aRadix) { return ((aRadix - 1) ^ aRadix) >= aRadix; }

// Counts digit blocks in the zone's malloc total. Shrinking or freeing a block must take the same
// bytes off again through UnchargeDigits, or the total drifts.
void ChargeDigits(JSContext* aCx, size_t aBytes) {
  js::gc::ZoneHeap* zone = aCx->Zone() ? aCx->Zone()->gcHeap : nullptr;
  if (zone) zone->mallocHeapSize.fetch_add(aBytes, std::memory_order_relaxed);
}

void UnchargeDigits(js::gc::ZoneHeap* aZone, size_t aBytes) {
  if (aZone) aZone->mallocHeapSize.fetch_sub(aBytes, std::memory_order_relaxed);
}

// x itself when its sign is already aNegative, else a copy with the sign flipped.
BigInt* WithSign(JSContext* aCx, BigInt* aX, bool aNegative) {
  // The result may be aX itself, so callers must not write to it as if it were a fresh number.
  if (aX->isNegative() == aNegative) return aX;
  BigInt* copy = BigInt::Copy(aCx, aX);
  if (copy && !copy->isZero()) copy->flipSign();
  return copy;
}

bool ReportTooLarge(JSContext* aCx) {
  return js::ReportErrorNumberASCII(aCx, JSMSG_BIGINT_TOO_LARGE);
}

}  // namespace

uint64_t BigInt::bitLength() const {
  // Relies on a nonzero top digit. For 5 the digit has 61 leading zeros, so the length is 64 - 61
  // = 3 bits.
  if (isZero()) return 0;
  return uint64_t(length_) * kDigitBits - std::countl_zero(digit(length_ - 1));
}

// ---- Creation -----------------------------------------------------------------------------------

BigInt* BigInt::CreateWithLength(JSContext* aCx, size_t aLength, bool aIsNegative, Heap aHeap) {
  // Returns a cell with its length and sign set. For two digits or more the digit block is
  // uninitialised, so the caller must write each digit or call ZeroAllDigits. A length of 0 or 1
  // uses the inline digit, which starts at 0. Null means that an error is reported.
  if (aLength > kMaxDigitLength) {
    ReportTooLarge(aCx);
    return nullptr;
  }
  // The zones refuse nursery BigInts until the nursery can promote them, so every cell is
  // tenured whatever the heap choice.
  (void)aHeap;
  js::gc::Cell* cell = js::gc::AllocateTenuredCell(aCx, js::gc::AllocKind::BigInt);
  if (!cell) {
    // The allocator may have left an exception of its own, which must not be replaced.
    if (!aCx->IsExceptionPending()) aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* x = reinterpret_cast<BigInt*>(cell);
  x->inlineDigit_ = 0;
  x->initHeader(uint32_t(aLength), aIsNegative);
  if (aLength >= 2) {
    auto* digits = static_cast<Digit*>(js_malloc(aLength * sizeof(Digit)));
    if (!digits) {
      aCx->ReportOutOfMemory();
      // The header already claims aLength digits although no block exists. Making the cell a plain
      // zero keeps a later Finalize from freeing a pointer that was not set.
      x->initHeader(0, false);
      x->inlineDigit_ = 0;
      return nullptr;
    }
    ChargeDigits(aCx, aLength * sizeof(Digit));
    x->heapDigits_ = digits;
  }
  return x;
}

BigInt* BigInt::CreateZero(JSContext* aCx, Heap aHeap) {
  return CreateWithLength(aCx, 0, false, aHeap);
}

// Does not normalise: a zero aDigit would give a one-digit number with a zero top digit. Callers
// that can meet zero use CreateFromUint64 or test for it first.
BigInt* BigInt::CreateFromDigit(JSContext* aCx, Digit aDigit, bool aIsNegative, Heap aHeap) {
  BigInt* x = CreateWithLength(aCx, 1, aIsNegative, aHeap);
  if (x) x->inlineDigit_ = aDigit;
  return x;
}

BigInt* BigInt::CreateFromUint64(JSContext* aCx, uint64_t aValue, Heap aHeap) {
  if (aValue == 0) return CreateZero(aCx, aHeap);
  return CreateFromDigit(aCx, aValue, false, aHeap);
}

BigInt* BigInt::CreateFromInt64(JSContext* aCx, int64_t aValue, Heap aHeap) {
  // Negating in unsigned arithmetic also yields the magnitude of INT64_MIN, 2^63, where -aValue
  // would overflow.
  uint64_t magnitude = aValue < 0 ? 0 - uint64_t(aValue) : uint64_t(aValue);
  BigInt* x = CreateFromUint64(aCx, magnitude, aHeap);
  if (x && aValue < 0) x->flags_ |= kSignBit;
  return x;
}

BigInt* BigInt::CreateFromIntPtr(JSContext* aCx, intptr_t aValue) {
  return CreateFromInt64(aCx, int64_t(aValue));
}

// aValue must be a finite integer, since the exponent is used unchecked. Both 0.0 and -0.0 give
// the zero without a sign.
BigInt* BigInt::CreateFromDouble(JSContext* aCx, double aValue, Heap aHeap) {
  if (aValue == 0) return CreateZero(aCx, aHeap);
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  int exponent = int((bits >> 52) & 0x7FF) - 1023;
  size_t length = size_t(exponent) / 64 + 1;
  BigInt* x = CreateWithLength(aCx, length, aValue < 0, aHeap);
  if (!x) return nullptr;
  ZeroAllDigits(x);
  uint64_t mantissa = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
  // The leading one of the 53-bit mantissa has to move from bit 52 to bit top of the highest
  // digit, and what falls out goes into the digit below. For 2^64 + 2^32, top is 0: the high digit
  // is mantissa >> 52 = 1 and rest is mantissa << 12 = 2^32.
  int top = exponent % 64;
  if (top >= 52) {
    x->setDigit(length - 1, mantissa << (top - 52));
  } else {
    x->setDigit(length - 1, mantissa >> (52 - top));
    uint64_t rest = mantissa << (top + 12);
    if (rest) x->setDigit(length - 2, rest);
  }
  return x;
}

// The outcome of a right shift that moves out the whole magnitude: 0 for positive numbers and -1
// for negative ones, as rounding goes toward minus infinity.
BigInt* BigInt::CreateZeroOrMinusOne(JSContext* aCx, bool aIsNegative) {
  return aIsNegative ? CreateFromDigit(aCx, 1, true) : CreateZero(aCx);
}

BigInt* BigInt::Copy(JSContext* aCx, BigInt* aX, Heap aHeap) {
  if (aX->isZero()) return CreateZero(aCx, aHeap);
  RootedBigInt x(aCx, aX);
  BigInt* copy = CreateWithLength(aCx, x->digitLength(), x->isNegative(), aHeap);
  if (!copy) return nullptr;
  std::span<const Digit> from = x->digits();
  std::copy(from.begin(), from.end(), copy->digits().begin());
  return copy;
}

// Zero is returned as it is, because there is no negative zero.
BigInt* BigInt::UnaryMinus(JSContext* aCx, BigInt* aX) {
  if (aX->isZero()) return aX;
  BigInt* copy = Copy(aCx, aX);
  if (copy) copy->flipSign();
  return copy;
}

void BigInt::ZeroAllDigits(BigInt* aX) {
  std::span<Digit> digits = aX->digits();
  std::fill(digits.begin(), digits.end(), Digit(0));
}

// Restores the form without zero digits on top. It changes aX in place, so aX must be a number
// under construction, but a number that is zero throughout comes back as a different cell: callers
// must use the return value.
BigInt* BigInt::TrimLeadingZeroDigits(JSContext* aCx, BigInt* aX) {
  uint32_t length = aX->digitLength();
  if (length == 0) return aX;
  uint32_t top = length;
  while (top > 0 && aX->digit(top - 1) == 0) --top;
  if (top == 0) return CreateZero(aCx);
  if (top == length) return aX;
  if (top >= 2) {
    auto* digits = static_cast<Digit*>(js_realloc(aX->heapDigits_, top * sizeof(Digit)));
    if (!digits) {
      // A failed shrink leaves the old block and header intact, so aX can still be finalized
      // correctly.
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    UnchargeDigits(reinterpret_cast<js::gc::Cell*>(aX)->zoneHeap(), (length - top) * sizeof(Digit));
    aX->heapDigits_ = digits;
  } else {
    // A one-digit number must hold its digit in the cell, so the low digit is read before the
    // block is freed.
    Digit low = aX->heapDigits_[0];
    js_free(aX->heapDigits_);
    UnchargeDigits(reinterpret_cast<js::gc::Cell*>(aX)->zoneHeap(), length * sizeof(Digit));
    aX->inlineDigit_ = low;
  }
  // The header has to follow the new block size, because Finalize takes digitLength() * 8 bytes
  // off the zone's total.
  aX->initHeader(top, aX->isNegative());
  return aX;
}

// Hashes the digits byte by byte, then mixes in the sign so that x and -x differ. Equal values
// hash alike only because both are in trimmed form.
js::HashNumber BigInt::Hash(const BigInt* aX) {
  std::span<const Digit> digits = aX->digits();
  const auto* bytes = reinterpret_cast<const unsigned char*>(digits.data());
  js::HashNumber h = 0;
  for (size_t i = 0; i < digits.size() * sizeof(Digit); ++i) h = js::AddToHash(h, bytes[i]);
  h = js::RotateLeft5(h) ^ (aX->isNegative() ? 1 : 0);
  return js::HashNumber(uint32_t(h) * 0x9E3779B9u);
}

// Frees and uncharges the digit block, then turns the cell into a zero, so that a second call
// finds nothing to free.
void BigInt::Finalize(BigInt* aX) {
  if (aX->hasHeapDigits()) {
    UnchargeDigits(reinterpret_cast<js::gc::Cell*>(aX)->zoneHeap(),
                   aX->digitLength() * sizeof(Digit));
    js_free(aX->heapDigits_);
  }
  aX->initHeader(0, false);
  aX->inlineDigit_ = 0;
}

// ---- Addition, subtraction and multiplication ---------------------------------------------------

int8_t BigInt::CompareMagnitudes(const BigInt* aX, const BigInt* aY) {
  // With trimmed operands the longer number is the larger one. Equal lengths are decided at the
  // highest digit that differs.
  if (aX->digitLength() != aY->digitLength()) {
    return aX->digitLength() < aY->digitLength() ? -1 : 1;
  }
  for (size_t i = aX->digitLength(); i-- > 0;) {
    Digit a = aX->digit(i);
    Digit b = aY->digit(i);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

BigInt* BigInt::AddMagnitudes(JSContext* aCx, BigInt* aX, BigInt* aY, bool aResultNegative) {
  // Adds abs(x) and abs(y) and gives the sum the requested sign. When one operand is zero the
  // result may be the other operand itself and not a new cell.
  BigInt* longer = aX;
  BigInt* shorter = aY;
  if (shorter->digitLength() > longer->digitLength()) std::swap(longer, shorter);
  if (longer->isZero()) return longer;
  if (shorter->isZero()) return WithSign(aCx, longer, aResultNegative);
  if (longer->digitLength() == 1) {
    Digit sum = longer->digit(0) + shorter->digit(0);
    // An unsigned sum smaller than an operand has wrapped. For (2^64 - 1) + 1 the sum is 0, so the
    // result becomes the digits 0 and 1, that is 2^64.
    if (sum >= longer->digit(0)) return CreateFromDigit(aCx, sum, aResultNegative);
    BigInt* r = CreateWithLength(aCx, 2, aResultNegative);
    if (!r) return nullptr;
    r->setDigit(0, sum);
    r->setDigit(1, 1);
    return r;
  }
  RootedBigInt a(aCx, longer);
  RootedBigInt b(aCx, shorter);
  BigInt* r = CreateWithLength(aCx, a->digitLength() + 1, aResultNegative);
  if (!r) return nullptr;
  Digit carry = 0;
  size_t i = 0;
  for (; i < b->digitLength(); ++i) {
    Digit s = a->digit(i) + b->digit(i);
    Digit c1 = s < a->digit(i);
    Digit s2 = s + carry;
    Digit c2 = s2 < s;
    r->setDigit(i, s2);
    // At most one of the two additions wraps: if a + b did, s is at most 2^64 - 2 and adding a
    // carry of 1 cannot wrap again. One bit therefore holds the carry.
    carry = c1 | c2;
  }
  for (; i < a->digitLength(); ++i) {
    Digit s = a->digit(i) + carry;
    carry = s < carry;
    r->setDigit(i, s);
  }
  // The result was made one digit longer than the longer operand. The last carry fills that digit,
  // and trimming removes it when it is 0.
  r->setDigit(i, carry);
  return TrimLeadingZeroDigits(aCx, r);
}

// Needs abs(aX) >= abs(aY), which Add and Subtract establish with CompareMagnitudes. They also
// handle equality themselves, since the one-digit path at the end would otherwise build a digit of
// 0.
BigInt* BigInt::SubtractMagnitudes(JSContext* aCx, BigInt* aX, BigInt* aY, bool aResultNegative) {
  if (aY->isZero() || aX->isZero()) return WithSign(aCx, aX, aResultNegative);
  if (aX->digitLength() >= 2) {
    RootedBigInt x(aCx, aX);
    RootedBigInt y(aCx, aY);
    BigInt* r = CreateWithLength(aCx, x->digitLength(), aResultNegative);
    if (!r) return nullptr;
    Digit borrow = 0;
    size_t i = 0;
    for (; i < y->digitLength(); ++i) {
      Digit a = x->digit(i);
      Digit d = a - y->digit(i);
      Digit b1 = d > a;
      Digit d2 = d - borrow;
      Digit b2 = d2 > d;
      r->setDigit(i, d2);
      // A borrow arises either from the digits or from the incoming borrow, not from both: after
      // the first wrap d is at least 1.
      borrow = b1 | b2;
    }
    for (; i < x->digitLength(); ++i) {
      Digit a = x->digit(i);
      Digit d = a - borrow;
      borrow = d > a;
      r->setDigit(i, d);
    }
    return TrimLeadingZeroDigits(aCx, r);
  }
  return CreateFromDigit(aCx, aX->digit(0) - aY->digit(0), aResultNegative);
}

// Equal signs add magnitudes. Otherwise the smaller magnitude is taken from the larger, whose sign
// wins: -7 + 5 compares as 7 > 5 and gives -(7 - 5) = -2.
BigInt* BigInt::Add(JSContext* aCx, BigInt* aX, BigInt* aY) {
  bool xNegative = aX->isNegative();
  if (xNegative == aY->isNegative()) return AddMagnitudes(aCx, aX, aY, xNegative);
  int8_t c = CompareMagnitudes(aX, aY);
  if (c > 0) return SubtractMagnitudes(aCx, aX, aY, xNegative);
  if (c < 0) return SubtractMagnitudes(aCx, aY, aX, !xNegative);
  return CreateZero(aCx);
}

// The same scheme as Add with the sign of aY reversed. When abs(x) < abs(y) the sign flips: 5 - 7
// gives -(7 - 5) = -2.
BigInt* BigInt::Subtract(JSContext* aCx, BigInt* aX, BigInt* aY) {
  bool xNegative = aX->isNegative();
  if (xNegative != aY->isNegative()) return AddMagnitudes(aCx, aX, aY, xNegative);
  int8_t c = CompareMagnitudes(aX, aY);
  if (c > 0) return SubtractMagnitudes(aCx, aX, aY, xNegative);
  if (c < 0) return SubtractMagnitudes(aCx, aY, aX, !xNegative);
  return CreateZero(aCx);
}

BigInt* BigInt::AddOneToMagnitude(JSContext* aCx, BigInt* aX, bool aResultNegative) {
  // The number gets longer just when no digit stops the carry, that is when all are 2^64 - 1. The
  // flag also stays true for zero, which has no digits, so 0 becomes the single digit 1.
  bool grow = true;
  for (size_t i = 0; i < aX->digitLength() && grow; ++i) grow = aX->digit(i) == kAllOnes;
  RootedBigInt x(aCx, aX);
  size_t length = x->digitLength();
  BigInt* r = CreateWithLength(aCx, length + (grow ? 1 : 0), aResultNegative);
  if (!r) return nullptr;
  Digit carry = 1;
  for (size_t i = 0; i < length; ++i) {
    Digit s = x->digit(i) + carry;
    carry = s < carry;
    r->setDigit(i, s);
  }
  if (grow) r->setDigit(length, 1);
  return TrimLeadingZeroDigits(aCx, r);
}

// aX must not be zero. A magnitude of 1 gives the plain zero whatever sign was asked for, so no
// negative zero appears.
BigInt* BigInt::SubtractOneFromMagnitude(JSContext* aCx, BigInt* aX, bool aResultNegative) {
  if (aX->digitLength() == 1) {
    Digit d = aX->digit(0);
    if (d == 1) return CreateZero(aCx);
    return CreateFromDigit(aCx, d - 1, aResultNegative);
  }
  RootedBigInt x(aCx, aX);
  BigInt* r = CreateWithLength(aCx, x->digitLength(), aResultNegative);
  if (!r) return nullptr;
  Digit borrow = 1;
  for (size_t i = 0; i < x->digitLength(); ++i) {
    Digit a = x->digit(i);
    Digit d = a - borrow;
    borrow = d > a;
    r->setDigit(i, d);
  }
  return TrimLeadingZeroDigits(aCx, r);
}

// A negative number moves toward zero, so its magnitude shrinks: -5 becomes -(5 - 1) = -4.
BigInt* BigInt::Increment(JSContext* aCx, BigInt* aX) {
  if (aX->isZero()) return CreateFromDigit(aCx, 1, false);
  if (aX->isNegative()) return SubtractOneFromMagnitude(aCx, aX, true);
  return AddOneToMagnitude(aCx, aX, false);
}

BigInt* BigInt::Decrement(JSContext* aCx, BigInt* aX) {
  if (aX->isZero()) return CreateFromDigit(aCx, 1, true);
  if (aX->isNegative()) return AddOneToMagnitude(aCx, aX, true);
  return SubtractOneFromMagnitude(aCx, aX, false);
}

BigInt* BigInt::Multiply(JSContext* aCx, BigInt* aX, BigInt* aY) {
  if (aX->isZero()) return aX;
  if (aY->isZero()) return aY;
  bool negative = aX->isNegative() != aY->isNegative();
  if (aX->digitLength() == 1 && aY->digitLength() == 1) {
    // The one-digit shortcut holds only if the high half of the 128-bit product is 0. Otherwise
    // the general path below computes it again with a two-digit result.
    uint128 product = uint128(aX->digit(0)) * aY->digit(0);
    if (Digit(product >> 64) == 0) return CreateFromDigit(aCx, Digit(product), negative);
  }
  RootedBigInt x(aCx, aX);
  RootedBigInt y(aCx, aY);
  BigInt* r = CreateWithLength(aCx, x->digitLength() + y->digitLength(), negative);
  if (!r) return nullptr;
  // AccumulateProduct adds into the result, so its digits must start at 0.
  ZeroAllDigits(r);
  // The shorter operand drives the outer loop, which means fewer and longer inner passes.
  BigInt* shorter = y;
  BigInt* other = x;
  if (x->digitLength() < y->digitLength()) std::swap(shorter, other);
  for (size_t i = 0; i < shorter->digitLength(); ++i) {
    AccumulateProduct(other, shorter->digit(i), r, i);
  }
  return TrimLeadingZeroDigits(aCx, r);
}

void BigInt::AccumulateProduct(const BigInt* aX, Digit aMultiplier, BigInt* aAccumulator,
                               size_t aStart) {
  // Adds aX * aMultiplier * 2^(64 * aStart) to the accumulator, one row of long multiplication.
  // The accumulator must be long enough for the row and its final carry.
  if (aMultiplier == 0) return;
  std::span<const Digit> x = aX->digits();
  std::span<Digit> r = aAccumulator->digits();
  HLV_RELEASE_ASSERT(aStart + x.size() <= r.size());
  // x[i] * m + r[k + i] + carry never exceeds 2^128 - 1, so one carry digit holds both the high
  // half of the product and the carries of the additions.
  Digit carry = 0;
  Digit* out = r.data() + aStart;
  for (size_t i = 0; i < x.size(); ++i) {
    uint128 t = uint128(x[i]) * aMultiplier + out[i] + carry;
    out[i] = Digit(t);
    carry = Digit(t >> 64);
  }
  // The remaining carry moves up until a digit absorbs it. This loop has no bound of its own
  // besides the size of the accumulator.
  for (size_t idx = aStart + x.size(); carry; ++idx) {
    Digit sum = aAccumulator->digit(idx) + carry;
    carry = sum < carry;
    aAccumulator->setDigit(idx, sum);
  }
}

void BigInt::MultiplyDigitsAdd(const BigInt* aSource, Digit aFactor, Digit aSummand, size_t aCount,
                               BigInt* aResult) {
  // Computes aSource * aFactor + aSummand over aCount digits. Source and result may be the same
  // number, as in ParseDigits, because x[i] is read before r[i] is written.
  std::span<const Digit> x = aSource->digits();
  std::span<Digit> r = aResult->digits();
  HLV_RELEASE_ASSERT(aCount <= x.size() && aCount <= r.size());
  Digit carry = aSummand;
  for (size_t i = 0; i < aCount; ++i) {
    uint128 t = uint128(x[i]) * aFactor + carry;
    r[i] = Digit(t);
    carry = Digit(t >> 64);
  }
  // The final carry is stored when the result has room and the digits above it are cleared. With
  // aCount equal to the result's length the carry is dropped, so such callers must have sized the
  // result for the full value.
  if (aCount < r.size()) {
    r[aCount] = carry;
    for (size_t i = aCount + 1; i < r.size(); ++i) r[i] = 0;
  }
}

// ---- Division, remainder and exponentiation -----------------------------------------------------

BigInt* BigInt::Divide(JSContext* aCx, BigInt* aX, BigInt* aY) {
  // Truncates toward zero: -7n / 2n is -3n. A dividend smaller than the divisor gives 0 without
  // any division.
  if (aY->isZero()) {
    js::ReportErrorNumberASCII(aCx, JSMSG_BIGINT_DIVISION_BY_ZERO);
    return nullptr;
  }
  if (aX->isZero()) return aX;
  if (CompareMagnitudes(aX, aY) < 0) return CreateZero(aCx);
  bool negative = aX->isNegative() != aY->isNegative();
  RootedBigInt quotient(aCx);
  if (aY->digitLength() == 1) {
    Digit divisor = aY->digit(0);
    // Division by 1 or -1 allocates at most a negated copy.
    if (divisor == 1) return aY->isNegative() ? UnaryMinus(aCx, aX) : aX;
    Digit remainder;
    if (!DivideMagnitudeByDigit(aCx, aX, divisor, &quotient, &remainder, negative)) return nullptr;
  } else if (!DivideMagnitudes(aCx, aX, aY, &quotient, nullptr, negative)) {
    return nullptr;
  }
  return TrimLeadingZeroDigits(aCx, quotient);
}

BigInt* BigInt::Remainder(JSContext* aCx, BigInt* aX, BigInt* aY) {
  // The remainder takes the sign of the dividend: -7n % 2n is -1n. When abs(x) < abs(y) the answer
  // is aX itself.
  if (aY->isZero()) {
    js::ReportErrorNumberASCII(aCx, JSMSG_BIGINT_DIVISION_BY_ZERO);
    return nullptr;
  }
  if (aX->isZero()) return aX;
  if (CompareMagnitudes(aX, aY) < 0) return aX;
  if (aY->digitLength() == 1) {
    Digit divisor = aY->digit(0);
    if (divisor == 1) return CreateZero(aCx);
    Digit remainder;
    // Without a quotient to create and with a divisor other than 1, the call allocates no number
    // and returns true, so failure here would be an internal error.
    if (!DivideMagnitudeByDigit(aCx, aX, divisor, nullptr, &remainder, false)) {
      HLV_CRASH("BigInt div by digit failed unexpectedly");
    }
    if (remainder == 0) return CreateZero(aCx);
    return CreateFromDigit(aCx, remainder, aX->isNegative());
  }
  RootedBigInt remainder(aCx);
  if (!DivideMagnitudes(aCx, aX, aY, nullptr, &remainder, aX->isNegative())) return nullptr;
  return TrimLeadingZeroDigits(aCx, remainder);
}

// Divides by one digit. A null aQuotient asks for the remainder alone, an empty root gets a new
// number, and a root that is already filled is overwritten in place, which ToStringGenericRadix
// uses to divide a number repeatedly without allocating. The quotient is not trimmed.
bool BigInt::DivideMagnitudeByDigit(JSContext* aCx, BigInt* aX, Digit aDivisor,
                                    js::Rooted<BigInt*>* aQuotient, Digit* aRemainder,
                                    bool aQuotientNegative) {
  *aRemainder = 0;
  if (aDivisor == 1) {
    if (aQuotient) {
      BigInt* q = WithSign(aCx, aX, aQuotientNegative);
      if (!q) return false;
      aQuotient->set(q);
    }
    return true;
  }
  RootedBigInt x(aCx, aX);
  if (aQuotient && !aQuotient->get()) {
    BigInt* q = CreateWithLength(aCx, x->digitLength(), aQuotientNegative);
    if (!q) return false;
    aQuotient->set(q);
  }
  std::span<const Digit> xs = x->digits();
  std::span<Digit> qs = aQuotient ? aQuotient->get()->digits() : std::span<Digit>();
  HLV_RELEASE_ASSERT(!aQuotient || qs.size() >= xs.size());
  Digit remainder = 0;
  size_t top = xs.size();
  // Leading zero digits give zero quotient digits (a quotient divided in place keeps its length).
  for (; top > 0 && xs[top - 1] == 0; --top) {
    if (aQuotient) qs[top - 1] = 0;
  }
  // Long division from the top digit down. The running remainder stays below aDivisor, which is
  // what DivideTwoDigits requires.
  for (size_t i = top; i-- > 0;) {
    Digit qd = DivideTwoDigits(remainder, xs[i], aDivisor, &remainder);
    if (aQuotient) qs[i] = qd;
  }
  *aRemainder = remainder;
  return true;
}

// Schoolbook long division in base 2^64. The divisor must have at least two digits and must not
// exceed the dividend in magnitude. Either output may be null; the quotient comes back trimmed,
// while the caller has to trim the remainder.
bool BigInt::DivideMagnitudes(JSContext* aCx, BigInt* aX, BigInt* aY,
                              js::Rooted<BigInt*>* aQuotient, js::Rooted<BigInt*>* aRemainder,
                              bool aQuotientNegative) {
  RootedBigInt x(aCx, aX);
  RootedBigInt y(aCx, aY);
  size_t n = y->digitLength();
  size_t m = x->digitLength() - n;
  RootedBigInt q(aCx);
  if (aQuotient) {
    q.set(CreateWithLength(aCx, m + 1, aQuotientNegative));
    if (!q.get()) return false;
  }
  RootedBigInt p(aCx, CreateWithLength(aCx, n + 1, false));
  if (!p.get()) return false;
  // Both numbers are shifted left until the divisor's top bit is set. The quotient is unchanged by
  // this, and an estimate made from the top digits is then off by a small amount at most.
  unsigned shift = unsigned(std::countl_zero(y->digit(n - 1)));
  RootedBigInt v(aCx,
                 shift == 0 ? y.get() : ShiftMagnitudeLeftCopy(aCx, y, shift, Grow::SameLength));
  if (!v.get()) return false;
  RootedBigInt u(aCx, ShiftMagnitudeLeftCopy(aCx, x, shift, Grow::ExtraDigit));
  if (!u.get()) return false;

  Digit vn1 = v->digit(n - 1);
  Digit vn2 = v->digit(n - 2);
  // Nothing below allocates, so the digit ranges stay put.
  std::span<Digit> us = u->digits();
  std::span<const Digit> vs = v->digits();
  std::span<const Digit> ps = p->digits();
  HLV_RELEASE_ASSERT(us.size() == m + n + 1 && vs.size() == n && ps.size() == n + 1);
  for (size_t j = m + 1; j-- > 0;) {
    // If the top digits are equal, the two-digit quotient would not fit, so the largest digit
    // serves as the estimate.
    Digit qhat = kAllOnes;
    Digit ujn = us[j + n];
    if (ujn != vn1) {
      // u[j + n] < vn1 here, so the estimate fits in a digit.
      Digit rhat;
      qhat = DivideTwoDigits(ujn, us[j + n - 1], vn1, &rhat);
      // Checks the estimate against the divisor's second digit and lowers it while it is too
      // large. Once rhat passes 2^64 the test can no longer succeed, so the loop ends.
      while (uint128(qhat) * vn2 > ((uint128(rhat) << 64) | us[j + n - 2])) {
        --qhat;
        Digit previous = rhat;
        rhat += vn1;
        if (rhat < previous) break;
      }
    }
    // Subtracts qhat * v from the current window of n + 1 digits of u.
    MultiplyDigitsAdd(v, qhat, 0, n, p);
    Digit borrow = 0;
    for (size_t i = 0; i <= n; ++i) {
      Digit a = us[j + i];
      Digit d = a - ps[i];
      Digit b1 = d > a;
      Digit d2 = d - borrow;
      Digit b2 = d2 > d;
      us[j + i] = d2;
      borrow = b1 | b2;
    }
    // A final borrow means that qhat was still one too large. Adding the divisor back once repairs
    // the window, and the carry out of the top digit cancels the borrow.
    if (borrow) {
      Digit carry = 0;
      for (size_t i = 0; i < n; ++i) {
        Digit a = us[j + i];
        Digit sum = a + vs[i];
        Digit c1 = sum < a;
        Digit sum2 = sum + carry;
        Digit c2 = sum2 < sum;
        us[j + i] = sum2;
        carry = c1 | c2;
      }
      us[j + n] += carry;
      --qhat;
    }
    if (aQuotient) q->setDigit(j, qhat);
  }
  if (aQuotient) {
    BigInt* trimmed = TrimLeadingZeroDigits(aCx, q);
    if (!trimmed) return false;
    aQuotient->set(trimmed);
  }
  if (aRemainder) {
    // What is left in u is the remainder times 2^shift, so the normalisation is undone. u copied
    // its sign from the dividend, which gives the remainder that sign.
    ShiftDigitsRightInPlace(u, shift);
    aRemainder->set(u);
  }
  return true;
}

BigInt* BigInt::ShiftMagnitudeLeftCopy(JSContext* aCx, BigInt* aX, unsigned aShift, Grow aGrow) {
  RootedBigInt x(aCx, aX);
  size_t length = x->digitLength();
  size_t resultLength = length + (aGrow == Grow::ExtraDigit ? 1 : 0);
  BigInt* r = CreateWithLength(aCx, resultLength, x->isNegative());
  if (!r) return nullptr;
  // Handled apart because d >> (64 - 0) would shift by the full width, which is undefined in C++.
  if (aShift == 0) {
    for (size_t i = 0; i < length; ++i) r->setDigit(i, x->digit(i));
    if (aGrow == Grow::ExtraDigit) r->setDigit(length, 0);
    return r;
  }
  Digit carry = 0;
  for (size_t i = 0; i < length; ++i) {
    Digit d = x->digit(i);
    r->setDigit(i, (d << aShift) | carry);
    carry = d >> (64 - aShift);
  }
  // With Grow::SameLength a carry out of the top is not stored. The divisor is shifted by exactly
  // its leading zeros, so that carry is 0.
  if (aGrow == Grow::ExtraDigit) r->setDigit(length, carry);
  return r;
}

void BigInt::ShiftDigitsRightInPlace(BigInt* aX, unsigned aShift) {
  if (aShift == 0) return;
  size_t length = aX->digitLength();
  for (size_t i = 0; i + 1 < length; ++i) {
    aX->setDigit(i, (aX->digit(i) >> aShift) | (aX->digit(i + 1) << (64 - aShift)));
  }
  if (length) aX->setDigit(length - 1, aX->digit(length - 1) >> aShift);
}

BigInt* BigInt::Exponentiate(JSContext* aCx, BigInt* aX, BigInt* aY) {
  // Settles the cases with trivial or impossible results first, then uses square-and-multiply on
  // the bits of the exponent.
  if (aY->isNegative()) {
    js::ReportErrorNumberASCII(aCx, JSMSG_BIGINT_NEGATIVE_EXPONENT);
    return nullptr;
  }
  if (aY->isZero()) return CreateFromDigit(aCx, 1, false);
  if (aX->isZero()) return aX;
  // A base of 1 or -1 is fine with an exponent of any size, so this comes before the size limits.
  // Only the parity of the exponent matters: an even one turns -1 into 1.
  if (aX->digitLength() == 1 && aX->digit(0) == 1) {
    if (!aX->isNegative() || (aY->digit(0) & 1)) return aX;
    return UnaryMinus(aCx, aX);
  }
  if (aY->digitLength() > 1) {
    ReportTooLarge(aCx);
    return nullptr;
  }
  Digit n = aY->digit(0);
  if (n == 1) return aX;
  // The base is at least 2 in magnitude here, so the power has more than n bits and could not be
  // represented.
  if (n >= kMaxBitLength) {
    ReportTooLarge(aCx);
    return nullptr;
  }
  bool resultNegative = aX->isNegative() && (n & 1);
  if (aX->digitLength() == 1 && std::has_single_bit(aX->digit(0))) {
    // A power of two just moves its bit: for 8^5, 5 * 3 = 15, so bit 15 is set and the result is
    // 32768.
    uint64_t bit = n * uint64_t(std::countr_zero(aX->digit(0)));
    BigInt* r = CreateWithLength(aCx, bit / 64 + 1, resultNegative);
    if (!r) return nullptr;
    ZeroAllDigits(r);
    r->setDigit(bit / 64, Digit(1) << (bit % 64));
    return r;
  }
  RootedBigInt runningSquare(aCx, aX);
  RootedBigInt result(aCx, (n & 1) ? aX : nullptr);
  // The lowest exponent bit is already in result. n is at least 2 here, so e is at least 1 when
  // the loops start.
  Digit e = n >> 1;
  if (aX->digitLength() == 1) {
    // While the values fit in a digit, square and multiply in 64-bit arithmetic.
    Digit s = aX->digit(0);
    Digit r = (n & 1) ? s : 1;
    // For 3^5, r is 3 and e is 2. The first pass squares s to 9, the second squares it to 81, and
    // as e is then 1, r becomes 3 * 81 = 243.
    while (true) {
      uint128 square = uint128(s) * s;
      if (Digit(square >> 64) != 0) break;
      Digit t = Digit(square);
      if (e & 1) {
        uint128 product = uint128(r) * t;
        if (Digit(product >> 64) != 0) break;
        r = Digit(product);
      }
      if (e <= 1) return CreateFromDigit(aCx, r, resultNegative);
      e >>= 1;
      s = t;
    }
    // The loop leaves on overflow before it changes s or e, or r, so the BigInt loop below repeats
    // the interrupted step from the same state. The square is made positive and the sign is
    // carried by result.
    runningSquare.set(CreateFromDigit(aCx, s, false));
    if (!runningSquare.get()) return nullptr;
    result.set(CreateFromDigit(aCx, r, resultNegative));
    if (!result.get()) return nullptr;
  }
  while (true) {
    runningSquare.set(Multiply(aCx, runningSquare, runningSquare));
    if (!runningSquare.get()) return nullptr;
    if (e & 1) {
      // An empty result stands for 1 so far, so the first square that is needed becomes the result
      // without a multiplication.
      result.set(result.get() ? Multiply(aCx, result, runningSquare) : runningSquare.get());
      if (!result.get()) return nullptr;
    }
    if (e <= 1) return result;
    e >>= 1;
  }
}

// ---- Bitwise operations and shifts --------------------------------------------------------------

namespace {

enum class MagnitudeOp { And, Or, AndNot, Xor };

BigInt* MagnitudeOperation(JSContext* aCx, BigInt* aX, BigInt* aY, MagnitudeOp aOp) {
  RootedBigInt x(aCx, aX);
  RootedBigInt y(aCx, aY);
  size_t xLength = x->digitLength();
  size_t yLength = y->digitLength();
  size_t pairs = std::min(xLength, yLength);
  // Above the shorter operand its digits count as 0. And can therefore stop at the common length,
  // AndNot keeps the whole of x, and Or and Xor need the longer length.
  size_t length = aOp == MagnitudeOp::And      ? pairs
                  : aOp == MagnitudeOp::AndNot ? xLength
                                               : std::max(xLength, yLength);
  BigInt* r = BigInt::CreateWithLength(aCx, length, false);
  if (!r) return nullptr;
  for (size_t i = 0; i < pairs; ++i) {
    Digit a = x->digit(i);
    Digit b = y->digit(i);
    Digit d = aOp == MagnitudeOp::And      ? a & b
              : aOp == MagnitudeOp::Or     ? a | b
              : aOp == MagnitudeOp::AndNot ? a & ~b
                                           : a ^ b;
    r->setDigit(i, d);
  }
  if (aOp != MagnitudeOp::And) {
    BigInt* source = xLength >= yLength ? x.get() : y.get();
    // AndNot is not symmetric: it keeps digits of x, and when x is the shorter one there are none
    // left to copy.
    if (aOp == MagnitudeOp::AndNot) source = x;
    for (size_t i = pairs; i < length; ++i) r->setDigit(i, source->digit(i));
  }
  return BigInt::TrimLeadingZeroDigits(aCx, r);
}

}  // namespace

BigInt* BigInt::MagnitudeAnd(JSContext* aCx, BigInt* aX, BigInt* aY) {
  return MagnitudeOperation(aCx, aX, aY, MagnitudeOp::And);
}
BigInt* BigInt::MagnitudeOr(JSContext* aCx, BigInt* aX, BigInt* aY) {
  return MagnitudeOperation(aCx, aX, aY, MagnitudeOp::Or);
}
BigInt* BigInt::MagnitudeAndNot(JSContext* aCx, BigInt* aX, BigInt* aY) {
  return MagnitudeOperation(aCx, aX, aY, MagnitudeOp::AndNot);
}
BigInt* BigInt::MagnitudeXor(JSContext* aCx, BigInt* aX, BigInt* aY) {
  return MagnitudeOperation(aCx, aX, aY, MagnitudeOp::Xor);
}

// Works as if on two's complement of unlimited width, though numbers are stored as sign and
// magnitude. For -4 & -6, (3 | 5) + 1 = 8 gives -8; for 6 & -4, 6 & ~3 gives 4.
BigInt* BigInt::BitwiseAnd(JSContext* aCx, BigInt* aX, BigInt* aY) {
  if (aX->isZero()) return aX;
  if (aY->isZero()) return aY;
  RootedBigInt x(aCx, aX);
  RootedBigInt y(aCx, aY);
  if (!x->isNegative() && !y->isNegative()) return MagnitudeAnd(aCx, x, y);
  if (x->isNegative() && y->isNegative()) {
    // -x & -y == -(((x - 1) | (y - 1)) + 1)
    RootedBigInt x1(aCx, SubtractOneFromMagnitude(aCx, x, false));
    // Each step allocates and may fail, so intermediates are rooted and tested one at a time.
    if (!x1.get()) return nullptr;
    RootedBigInt y1(aCx, SubtractOneFromMagnitude(aCx, y, false));
    if (!y1.get()) return nullptr;
    RootedBigInt both(aCx, MagnitudeOr(aCx, x1, y1));
    if (!both.get()) return nullptr;
    return AddOneToMagnitude(aCx, both, true);
  }
  // p & -n == p & ~(n - 1)
  BigInt* positive = x->isNegative() ? y.get() : x.get();
  RootedBigInt p(aCx, positive);
  RootedBigInt n1(aCx, SubtractOneFromMagnitude(aCx, x->isNegative() ? x : y, false));
  if (!n1.get()) return nullptr;
  return MagnitudeAndNot(aCx, p, n1);
}

// The result is negative when either operand is. For 5 | -4, n - 1 is 3, 3 & ~5 is 2, and adding
// one gives -3.
BigInt* BigInt::BitwiseOr(JSContext* aCx, BigInt* aX, BigInt* aY) {
  if (aX->isZero()) return aY;
  if (aY->isZero()) return aX;
  RootedBigInt x(aCx, aX);
  RootedBigInt y(aCx, aY);
  if (!x->isNegative() && !y->isNegative()) return MagnitudeOr(aCx, x, y);
  if (x->isNegative() && y->isNegative()) {
    // -x | -y == -(((x - 1) & (y - 1)) + 1)
    RootedBigInt x1(aCx, SubtractOneFromMagnitude(aCx, x, false));
    if (!x1.get()) return nullptr;
    RootedBigInt y1(aCx, SubtractOneFromMagnitude(aCx, y, false));
    if (!y1.get()) return nullptr;
    RootedBigInt both(aCx, MagnitudeAnd(aCx, x1, y1));
    if (!both.get()) return nullptr;
    return AddOneToMagnitude(aCx, both, true);
  }
  // p | -n == -(((n - 1) & ~p) + 1)
  RootedBigInt p(aCx, x->isNegative() ? y.get() : x.get());
  RootedBigInt n1(aCx, SubtractOneFromMagnitude(aCx, x->isNegative() ? x : y, false));
  if (!n1.get()) return nullptr;
  RootedBigInt combined(aCx, MagnitudeAndNot(aCx, n1, p));
  if (!combined.get()) return nullptr;
  return AddOneToMagnitude(aCx, combined, true);
}

// The result is negative when exactly one operand is. For 5 ^ -4, 3 ^ 5 is 6, and adding one gives
// -7.
BigInt* BigInt::BitwiseXor(JSContext* aCx, BigInt* aX, BigInt* aY) {
  if (aX->isZero()) return aY;
  if (aY->isZero()) return aX;
  RootedBigInt x(aCx, aX);
  RootedBigInt y(aCx, aY);
  if (!x->isNegative() && !y->isNegative()) return MagnitudeXor(aCx, x, y);
  if (x->isNegative() && y->isNegative()) {
    // -x ^ -y == (x - 1) ^ (y - 1)
    RootedBigInt x1(aCx, SubtractOneFromMagnitude(aCx, x, false));
    if (!x1.get()) return nullptr;
    RootedBigInt y1(aCx, SubtractOneFromMagnitude(aCx, y, false));
    if (!y1.get()) return nullptr;
    return MagnitudeXor(aCx, x1, y1);
  }
  // p ^ -n == -(((n - 1) ^ p) + 1)
  RootedBigInt p(aCx, x->isNegative() ? y.get() : x.get());
  RootedBigInt n1(aCx, SubtractOneFromMagnitude(aCx, x->isNegative() ? x : y, false));
  if (!n1.get()) return nullptr;
  RootedBigInt combined(aCx, MagnitudeXor(aCx, n1, p));
  if (!combined.get()) return nullptr;
  return AddOneToMagnitude(aCx, combined, true);
}

// Uses ~x == -x - 1, so ~5 is -(5 + 1) = -6 and ~-6 is 6 - 1 = 5. Zero becomes -1.
BigInt* BigInt::BitwiseNot(JSContext* aCx, BigInt* aX) {
  if (aX->isNegative()) return SubtractOneFromMagnitude(aCx, aX, false);
  return AddOneToMagnitude(aCx, aX, true);
}

// A negative count shifts the other way, so both shift operators share the two magnitude routines,
// which ignore the sign of aY.
BigInt* BigInt::LeftShift(JSContext* aCx, BigInt* aX, BigInt* aY) {
  return aY->isNegative() ? ShiftRightByMagnitude(aCx, aX, aY) : ShiftLeftByMagnitude(aCx, aX, aY);
}

BigInt* BigInt::SignedRightShift(JSContext* aCx, BigInt* aX, BigInt* aY) {
  return aY->isNegative() ? ShiftLeftByMagnitude(aCx, aX, aY) : ShiftRightByMagnitude(aCx, aX, aY);
}

BigInt* BigInt::ShiftLeftByMagnitude(JSContext* aCx, BigInt* aX, BigInt* aY) {
  if (aX->isZero() || aY->isZero()) return aX;
  // A count beyond the size limit is refused at once for a nonzero x. Results that are too long
  // for a smaller count are caught by CreateWithLength.
  if (aY->digitLength() > 1 || aY->digit(0) > kMaxBitLength) {
    ReportTooLarge(aCx);
    return nullptr;
  }
  Digit shift = aY->digit(0);
  size_t digitShift = size_t(shift / 64);
  unsigned bitShift = unsigned(shift % 64);
  RootedBigInt x(aCx, aX);
  size_t length = x->digitLength();
  // An extra digit is needed only if bits leave the top digit. Sizing the result exactly keeps its
  // top digit nonzero, so no trimming is needed.
  bool grow = bitShift != 0 && (x->digit(length - 1) >> (64 - bitShift)) != 0;
  BigInt* r = CreateWithLength(aCx, length + digitShift + (grow ? 1 : 0), x->isNegative());
  if (!r) return nullptr;
  for (size_t i = 0; i < digitShift; ++i) r->setDigit(i, 0);
  if (bitShift == 0) {
    for (size_t i = 0; i < length; ++i) r->setDigit(digitShift + i, x->digit(i));
    return r;
  }
  Digit carry = 0;
  for (size_t i = 0; i < length; ++i) {
    Digit d = x->digit(i);
    r->setDigit(digitShift + i, (d << bitShift) | carry);
    carry = d >> (64 - bitShift);
  }
  if (grow) r->setDigit(length + digitShift, carry);
  return r;
}

BigInt* BigInt::ShiftRightByMagnitude(JSContext* aCx, BigInt* aX, BigInt* aY) {
  if (aX->isZero() || aY->isZero()) return aX;
  bool negative = aX->isNegative();
  // Such a count exceeds the bits of any number, so just the sign decides the result.
  if (aY->digitLength() > 1 || aY->digit(0) >= kMaxBitLength) {
    return CreateZeroOrMinusOne(aCx, negative);
  }
  Digit shift = aY->digit(0);
  size_t digitShift = size_t(shift / 64);
  unsigned bitShift = unsigned(shift % 64);
  size_t xLength = aX->digitLength();
  if (xLength <= digitShift) return CreateZeroOrMinusOne(aCx, negative);
  size_t length = xLength - digitShift;
  bool roundDown = false;
  if (negative) {
    // Rounding toward minus infinity: a shifted-out one bit makes the magnitude one larger.
    Digit mask = (Digit(1) << bitShift) - 1;
    // With a bitShift of 0 the mask is 0 and this test finds nothing, as the digit is kept whole.
    // The digits below it are checked next.
    roundDown = (aX->digit(digitShift) & mask) != 0;
    for (size_t i = 0; i < digitShift && !roundDown; ++i) roundDown = aX->digit(i) != 0;
    if (roundDown && bitShift == 0 && aX->digit(xLength - 1) == kAllOnes) ++length;
  }
  RootedBigInt x(aCx, aX);
  RootedBigInt r(aCx, CreateWithLength(aCx, length, negative));
  if (!r.get()) return nullptr;
  if (bitShift == 0) {
    // Clears the top digit first, because the copy loop does not reach it when length was raised
    // by one.
    r->setDigit(length - 1, 0);
    for (size_t i = digitShift; i < xLength; ++i) r->setDigit(i - digitShift, x->digit(i));
  } else {
    Digit carry = x->digit(digitShift) >> bitShift;
    size_t last = xLength - digitShift - 1;
    for (size_t i = 0; i < last; ++i) {
      Digit d = x->digit(digitShift + 1 + i);
      r->setDigit(i, carry | (d << (64 - bitShift)));
      carry = d >> bitShift;
    }
    r->setDigit(last, carry);
  }
  // For -5 >> 1 the magnitude 5 becomes 2 and a one bit was lost, so the result is -(2 + 1) = -3.
  if (roundDown) return AddOneToMagnitude(aCx, r, true);
  return TrimLeadingZeroDigits(aCx, r);
}

// ---- Truncation and fixed-width conversions -----------------------------------------------------

int64_t BigInt::ToInt64(const BigInt* aX) {
  // Takes the value modulo 2^64 from the lowest digit, as higher digits do not affect it. Negation
  // in unsigned arithmetic gives the two's complement pattern.
  if (aX->isZero()) return 0;
  uint64_t d = aX->digit(0);
  if (aX->isNegative()) d = 0 - d;
  return int64_t(d);
}

bool BigInt::FitsInInt32(const BigInt* aX, int32_t* aOut) {
  int64_t value;
  if (!FitsInInt64(aX, &value) || value < INT32_MIN || value > INT32_MAX) return false;
  *aOut = int32_t(value);
  return true;
}

bool BigInt::FitsInInt64(const BigInt* aX, int64_t* aOut) {
  if (aX->digitLength() > 1) return false;
  if (aX->isZero()) {
    *aOut = 0;
    return true;
  }
  Digit d = aX->digit(0);
  if (aX->isNegative()) {
    // The negative range reaches one further: a magnitude of 2^63 is accepted and gives INT64_MIN.
    if (d > (Digit(1) << 63)) return false;
    *aOut = int64_t(0 - d);
    return true;
  }
  if (d > Digit(INT64_MAX)) return false;
  *aOut = int64_t(d);
  return true;
}

bool BigInt::FitsInIntPtr(const BigInt* aX, intptr_t* aOut) {
  static_assert(sizeof(intptr_t) == sizeof(int64_t));
  int64_t value;
  if (!FitsInInt64(aX, &value)) return false;
  *aOut = intptr_t(value);
  return true;
}

bool BigInt::FitsInUint64(const BigInt* aX, uint64_t* aOut) {
  if (aX->isNegative() || aX->digitLength() > 1) return false;
  *aOut = aX->isZero() ? 0 : aX->digit(0);
  return true;
}

// Gives x modulo 2^aBits as a non-negative number. It returns aX itself when nothing is cut off,
// and negative numbers go through 2^aBits - abs(x).
BigInt* BigInt::AsUintN(JSContext* aCx, BigInt* aX, uint64_t aBits) {
  if (aX->isZero()) return aX;
  if (aBits == 0) return CreateZero(aCx);
  if (aX->isNegative()) return SubtractFromPowerOfTwo(aCx, aX, aBits, false);
  if (aBits <= 64) {
    Digit mask = aBits == 64 ? kAllOnes : (Digit(1) << aBits) - 1;
    if (aX->digitLength() == 1 && aX->digit(0) <= mask) return aX;
    return CreateFromUint64(aCx, aX->digit(0) & mask);
  }
  if (aBits >= kMaxBitLength) return aX;
  if (aBits >= aX->bitLength()) return aX;
  size_t last = size_t((aBits - 1) / 64);
  Digit mask = aBits % 64 ? (Digit(1) << (aBits % 64)) - 1 : kAllOnes;
  size_t length = 0;
  // The length is found before allocating so that the result needs no trimming. If the masked top
  // digit is 0, the highest nonzero digit below it becomes the top and is kept whole, hence the
  // full mask.
  if (aX->digit(last) & mask) {
    length = last + 1;
  } else {
    mask = kAllOnes;
    for (size_t i = last; i-- > 0;) {
      if (aX->digit(i)) {
        length = i + 1;
        break;
      }
    }
  }
  RootedBigInt x(aCx, aX);
  BigInt* r = CreateWithLength(aCx, length, false);
  if (!r || length == 0) return r;
  for (size_t i = 0; i + 1 < length; ++i) r->setDigit(i, x->digit(i));
  r->setDigit(length - 1, x->digit(length - 1) & mask);
  return r;
}

BigInt* BigInt::AsIntN(JSContext* aCx, BigInt* aX, uint64_t aBits) {
  if (aX->isZero()) return aX;
  if (aBits == 64) {
    int64_t n = ToInt64(aX);
    // One digit whose sign survived the wrap means that the value already fits, so aX is reused.
    if (aX->digitLength() == 1 && (n < 0) == aX->isNegative()) return aX;
    return CreateFromInt64(aCx, n);
  }
  if (aBits == 0) return CreateZero(aCx);
  if (aBits > kMaxBitLength) return aX;
  // With fewer than aBits bits the magnitude is below 2^(aBits - 1), so the value is in the signed
  // range already.
  if (aBits > aX->bitLength()) return aX;
  RootedBigInt r(aCx, AsUintN(aCx, aX, aBits));
  if (!r.get()) return nullptr;
  size_t topIndex = size_t((aBits - 1) / 64);
  // If bit aBits - 1 of the wrapped value is set, the signed result is that value minus 2^aBits.
  // For 200 in 8 bits, 256 - 200 = 56 gives -56.
  if (r->digitLength() == topIndex + 1 && (r->digit(topIndex) >> ((aBits - 1) % 64)) & 1) {
    return SubtractFromPowerOfTwo(aCx, r, aBits, true);
  }
  return r;
}

BigInt* BigInt::SubtractFromPowerOfTwo(JSContext* aCx, BigInt* aX, uint64_t aBits,
                                       bool aResultNegative) {
  // Computes 2^aBits - (abs(x) modulo 2^aBits), reduced to aBits bits, with the requested sign.
  // aBits must be at least 1, and widths above the size limit report an error, since the result
  // could need that many bits.
  if (aBits > kMaxBitLength) {
    ReportTooLarge(aCx);
    return nullptr;
  }
  size_t length = size_t((aBits - 1) / 64 + 1);
  size_t last = length - 1;
  RootedBigInt x(aCx, aX);
  BigInt* r = CreateWithLength(aCx, length, aResultNegative);
  if (!r) return nullptr;
  size_t xLength = x->digitLength();
  Digit borrow = 0;
  size_t i = 0;
  // Subtracts the digits of x from 0. The one bit of 2^aBits lies above these digits and supplies
  // the borrow.
  for (; i < std::min(xLength, last); ++i) {
    Digit xi = x->digit(i);
    Digit d = Digit(0) - xi;
    Digit b1 = xi != 0;
    Digit d2 = d - borrow;
    Digit b2 = d2 > d;
    r->setDigit(i, d2);
    borrow = b1 | b2;
  }
  // Above the end of x the digits are 0, or 2^64 - 1 when a borrow is pending, which then
  // persists.
  for (; i < last; ++i) r->setDigit(i, Digit(0) - borrow);
  Digit msd = last < xLength ? x->digit(last) : 0;
  if (aBits % 64 == 0) {
    r->setDigit(last, Digit(0) - msd - borrow);
  } else {
    unsigned k = unsigned(aBits % 64);
    Digit width = Digit(1) << k;
    Digit m = msd & (width - 1);
    // The final mask turns width itself into 0, which happens when x is a multiple of 2^aBits.
    r->setDigit(last, (width - m - borrow) & (width - 1));
  }
  return TrimLeadingZeroDigits(aCx, r);
}

// ---- Comparisons and conversion to Number -------------------------------------------------------

namespace {

// The top 64 bits of abs(x) with the leading one at bit 63, and whether any bit below them is set.
Digit TopWindow(const BigInt* aX, bool* aRestNonZero) {
  size_t length = aX->digitLength();
  Digit top = aX->digit(length - 1);
  int lz = std::countl_zero(top);
  Digit window = top << lz;
  bool rest = false;
  if (length > 1) {
    Digit next = aX->digit(length - 2);
    // Skipped for lz == 0, where the shift by 64 would be undefined and the window is already
    // full.
    if (lz) window |= next >> (64 - lz);
    rest = (next << lz) != 0;
    for (size_t i = length - 2; i-- > 0 && !rest;) rest = aX->digit(i) != 0;
  }
  *aRestNonZero = rest;
  return window;
}

}  // namespace

double BigInt::ToDouble(const BigInt* aX) {
  if (aX->isZero()) return 0.0;
  bool negative = aX->isNegative();
  // Integers up to 2^53 are exact as doubles, so no rounding is needed.
  if (aX->digitLength() == 1 && aX->digit(0) <= (Digit(1) << 53)) {
    double d = double(aX->digit(0));
    return negative ? -d : d;
  }
  uint64_t exponent = aX->bitLength() - 1;
  if (exponent >= 1024) return negative ? -__builtin_inf() : __builtin_inf();
  bool rest;
  Digit window = TopWindow(aX, &rest);
  Digit mantissa = window >> 11;  // 53 bits with the leading one
  bool roundBit = (window >> 10) & 1;
  bool sticky = (window & 0x3FF) != 0 || rest;
  // Rounds to nearest with ties to even. 2^53 + 1 is a tie with an even mantissa and goes down to
  // 2^53; 2^53 + 3 has an odd one and goes up to 2^53 + 4.
  if (roundBit && (sticky || (mantissa & 1))) {
    ++mantissa;
    // Rounding up can carry into a 54th bit, which moves the exponent and can even push the result
    // to infinity.
    if (mantissa == (Digit(1) << 53)) {
      mantissa >>= 1;
      ++exponent;
      if (exponent >= 1024) return negative ? -__builtin_inf() : __builtin_inf();
    }
  }
  // The leading one is implicit in the format and is masked off.
  uint64_t bits = (negative ? uint64_t(1) << 63 : 0) | ((exponent + 1023) << 52) |
                  (mantissa & ((uint64_t(1) << 52) - 1));
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

int8_t BigInt::Compare(const BigInt* aX, const BigInt* aY) {
  if (aX->isNegative() != aY->isNegative()) return aX->isNegative() ? -1 : 1;
  // For two negative numbers the larger magnitude is the smaller value, so the operands are
  // swapped.
  return aX->isNegative() ? CompareMagnitudes(aY, aX) : CompareMagnitudes(aX, aY);
}

bool BigInt::Equal(const BigInt* aX, const BigInt* aY) {
  if (aX == aY) return true;
  if (aX->digitLength() != aY->digitLength() || aX->isNegative() != aY->isNegative()) return false;
  for (size_t i = 0; i < aX->digitLength(); ++i) {
    if (aX->digit(i) != aY->digit(i)) return false;
  }
  return true;
}

bool BigInt::LessThan(const BigInt* aX, const BigInt* aY) { return Compare(aX, aY) < 0; }

int8_t BigInt::CompareToDouble(const BigInt* aX, double aY) {
  // Compares exactly, without rounding aX to a double. aY must not be NaN, which callers test
  // first. Signs are settled before magnitudes, and xSign is the answer whenever abs(x) is the
  // larger.
  if (aY == __builtin_inf()) return -1;
  if (aY == -__builtin_inf()) return 1;
  if (aX->isZero()) return aY == 0 ? 0 : (aY > 0 ? -1 : 1);
  int8_t xSign = aX->isNegative() ? -1 : 1;
  if (aY == 0) return xSign;
  if (aX->isNegative() != (aY < 0)) return xSign;
  uint64_t bits;
  memcpy(&bits, &aY, sizeof bits);
  int biased = int((bits >> 52) & 0x7FF);
  // Here abs(y) is below 1, while a nonzero integer is at least 1 in magnitude.
  if (biased <= 1022) return xSign;
  uint64_t e = uint64_t(biased - 1023);
  uint64_t b = aX->bitLength();
  // y has e + 1 bits before its point, so different bit lengths decide the order.
  if (b <= e) return int8_t(-xSign);
  if (b > e + 1) return xSign;
  bool rest;
  Digit xWindow = TopWindow(aX, &rest);
  Digit yWindow = ((bits & ((uint64_t(1) << 52) - 1)) << 11) | (uint64_t(1) << 63);
  if (xWindow < yWindow) return int8_t(-xSign);
  if (xWindow > yWindow) return xSign;
  // The top 64 bits are equal and y has no bits below them, so any remaining bit of x makes its
  // magnitude larger.
  return rest ? xSign : 0;
}

bool BigInt::EqualToDouble(const BigInt* aX, double aY) {
  return aY == aY && CompareToDouble(aX, aY) == 0;
}

std::optional<bool> BigInt::LessThanDouble(const BigInt* aX, double aY) {
  // nullopt stands for the undefined result of a comparison with NaN, which is distinct from
  // false.
  if (aY != aY) return std::nullopt;
  return CompareToDouble(aX, aY) < 0;
}

std::optional<bool> BigInt::DoubleLessThan(double aX, const BigInt* aY) {
  if (aX != aX) return std::nullopt;
  return CompareToDouble(aY, aX) > 0;
}

bool BigInt::EqualToString(JSContext* aCx, BigInt* aX, JSString* aS, bool* aOut) {
  RootedBigInt x(aCx, aX);
  js::StringToBigIntResult parsed = js::StringToBigInt(aCx, aS);
  // Fails only for reported errors. Text that is no BigInt compares as unequal and the call
  // succeeds.
  if (parsed.kind == js::StringToBigIntResult::Kind::Error) return false;
  *aOut = parsed.kind == js::StringToBigIntResult::Kind::Value && Equal(x, parsed.value);
  return true;
}

bool BigInt::LessThanString(JSContext* aCx, BigInt* aX, JSString* aS, std::optional<bool>* aOut) {
  RootedBigInt x(aCx, aX);
  js::StringToBigIntResult parsed = js::StringToBigInt(aCx, aS);
  // Malformed text succeeds with nullopt, as a comparison with NaN does.
  if (parsed.kind == js::StringToBigIntResult::Kind::Error) return false;
  *aOut = parsed.kind == js::StringToBigIntResult::Kind::Value
              ? std::optional<bool>(LessThan(x, parsed.value))
              : std::nullopt;
  return true;
}

bool BigInt::StringLessThan(JSContext* aCx, JSString* aS, BigInt* aY, std::optional<bool>* aOut) {
  RootedBigInt y(aCx, aY);
  js::StringToBigIntResult parsed = js::StringToBigInt(aCx, aS);
  if (parsed.kind == js::StringToBigIntResult::Kind::Error) return false;
  *aOut = parsed.kind == js::StringToBigIntResult::Kind::Value
              ? std::optional<bool>(LessThan(parsed.value, y))
              : std::nullopt;
  return true;
}

bool BigInt::LessThanValues(JSContext* aCx, const Value& aLhs, const Value& aRhs,
                            std::optional<bool>* aOut) {
  // At least one side must be a BigInt, and the other may be a string, a Number or a BigInt. With
  // the Number on the left the comparison runs reversed: d < y holds when y compares greater than
  // d.
  if (aLhs.IsString()) {
    return StringLessThan(aCx, aLhs.ToString(), ValueToBigInt(aRhs), aOut);
  }
  if (aLhs.IsNumber()) {
    double d = aLhs.ToNumber();
    *aOut =
        d != d ? std::nullopt : std::optional<bool>(CompareToDouble(ValueToBigInt(aRhs), d) > 0);
    return true;
  }
  BigInt* lhs = ValueToBigInt(aLhs);
  if (aRhs.IsString()) return LessThanString(aCx, lhs, aRhs.ToString(), aOut);
  if (aRhs.IsNumber()) {
    *aOut = LessThanDouble(lhs, aRhs.ToNumber());
    return true;
  }
  *aOut = LessThan(lhs, ValueToBigInt(aRhs));
  return true;
}

// ---- Text ---------------------------------------------------------------------------------------

JSString* BigInt::ToString(JSContext* aCx, BigInt* aX, unsigned aRadix) {
  // Chooses by size: small values go to the int32 routine, other one-digit values are written
  // here, and longer ones go to the two radix routines, which need at least two digits.
  HLV_RELEASE_ASSERT(aRadix >= 2 && aRadix <= 36);
  if (aX->isZero()) {
    static constexpr Latin1Char kZero = '0';
    if (JSAtom* zero = js::LookupStaticString(aCx, &kZero, 1)) return zero;
    return js::NewStringCopyLatin1(aCx, &kZero, 1);
  }
  if (aX->digitLength() >= 2) {
    return IsPowerOfTwoRadix(aRadix) ? ToStringPowerOfTwoRadix(aCx, aX, aRadix)
                                     : ToStringGenericRadix(aCx, aX, aRadix);
  }
  Digit d = aX->digit(0);
  if (d <= Digit(INT32_MAX)) {
    return js::MakeInt32StringInRadix(aCx, aX->isNegative() ? -int32_t(d) : int32_t(d),
                                      int(aRadix));
  }
  // The worst case is 64 binary digits and a sign.
  char buffer[65];
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = kRadixDigits[d % aRadix];
    d /= aRadix;
  } while (d);
  if (aX->isNegative()) *--p = '-';
  return js::NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(p), size_t(end - p));
}

JSString* BigInt::ToStringPowerOfTwoRadix(JSContext* aCx, BigInt* aX, unsigned aRadix) {
  const unsigned bitsPerChar = unsigned(std::countr_zero(aRadix));
  const Digit charMask = aRadix - 1;
  // This count is exact for a power-of-two radix, so the characters can be written from the end
  // and pos must finish at 0.
  size_t charsRequired =
      size_t((aX->bitLength() - 1) / bitsPerChar + 1) + (aX->isNegative() ? 1 : 0);
  HLV_RELEASE_ASSERT(charsRequired <= JSString::kMaxLength);
  js::EngineVector<Latin1Char, 24, js::TempAllocPolicy> chars{js::TempAllocPolicy(aCx)};
  if (!chars.GrowBy(charsRequired)) return nullptr;
  size_t pos = charsRequired;
  Digit carry = 0;
  unsigned available = 0;
  size_t length = aX->digitLength();
  for (size_t i = 0; i + 1 < length; ++i) {
    Digit d = aX->digit(i);
    // A character can straddle two digits: its low bits are the available bits left over from the
    // previous digit and the rest come from the bottom of d. In radix 8, a 64-bit digit leaves one
    // bit for the next.
    chars[--pos] = Latin1Char(kRadixDigits[(carry | (d << available)) & charMask]);
    unsigned consumed = bitsPerChar - available;
    carry = d >> consumed;
    available = 64 - consumed;
    while (available >= bitsPerChar) {
      chars[--pos] = Latin1Char(kRadixDigits[carry & charMask]);
      carry >>= bitsPerChar;
      available -= bitsPerChar;
    }
  }
  Digit top = aX->digit(length - 1);
  chars[--pos] = Latin1Char(kRadixDigits[(carry | (top << available)) & charMask]);
  // Drops the bits of the top digit that went into the character just written. The loop then stops
  // at the highest one bit, so no leading zeros appear.
  top >>= bitsPerChar - available;
  while (top) {
    chars[--pos] = Latin1Char(kRadixDigits[top & charMask]);
    top >>= bitsPerChar;
  }
  if (aX->isNegative()) chars[--pos] = '-';
  HLV_RELEASE_ASSERT(pos == 0);
  return js::NewStringCopyLatin1(aCx, chars.Begin(), charsRequired);
}

JSString* BigInt::ToStringGenericRadix(JSContext* aCx, BigInt* aX, unsigned aRadix) {
  const unsigned maxBits = kMaxBitsPerCharTable[aRadix];
  bool negative = aX->isNegative();
  // maxBits is rounded up, so maxBits - 1 is a lower bound of the bits per character and the count
  // is large enough. For 128 bits in radix 10, (4096 - 1) / 106 + 1 = 39 characters.
  uint64_t charsRequired64 = (aX->bitLength() * 32 - 1) / (maxBits - 1) + 1 + (negative ? 1 : 0);
  if (charsRequired64 > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  size_t charsRequired = size_t(charsRequired64);
  js::TempAllocPolicy policy(aCx);
  std::unique_ptr<Latin1Char, decltype(&js_free)> buffer(
      static_cast<Latin1Char*>(policy.AllocBytes(charsRequired)), js_free);
  if (!buffer) return nullptr;
  Latin1Char* chars = buffer.get();
  const RadixChunk chunk = kChunkTable.rows[aRadix];
  size_t pos = charsRequired;
  RootedBigInt dividend(aCx, aX);
  js::Rooted<BigInt*> quotient(aCx->runtime(), js::RootKind::BigInt, nullptr);
  size_t top = aX->digitLength() - 1;
  while (top > 0) {
    Digit remainder;
    // The first pass creates the quotient, which then becomes the dividend, so later passes divide
    // that number in place and leave aX unchanged.
    if (!DivideMagnitudeByDigit(aCx, dividend, chunk.divisor, &quotient, &remainder, negative)) {
      return nullptr;
    }
    dividend.set(quotient.get());
    // The remainder stands for exactly chunk.chars characters, so its leading zeros must be
    // written as well.
    for (unsigned i = 0; i < chunk.chars; ++i) {
      chars[--pos] = Latin1Char(kRadixDigits[remainder % aRadix]);
      remainder /= aRadix;
    }
    // The divisor is below 2^64, so one division clears at most one digit from the top.
    if (dividend->digit(top) == 0) --top;
  }
  Digit last = dividend->digit(0);
  do {
    chars[--pos] = Latin1Char(kRadixDigits[last % aRadix]);
    last /= aRadix;
  } while (last);
  while (pos + 1 < charsRequired && chars[pos] == '0') ++pos;
  if (negative) chars[--pos] = '-';
  return js::NewStringCopyLatin1(aCx, chars + pos, charsRequired - pos);
}

// ---- Digit parsing ------------------------------------------------------------------------------

namespace {

// The value of a digit character, or 36 for a character that is none.
template <typename CharT>
unsigned DigitValue(CharT aChar) {
  if (aChar >= '0' && aChar <= '9') return unsigned(aChar - '0');
  if (aChar >= 'a' && aChar <= 'z') return unsigned(aChar - 'a' + 10);
  if (aChar >= 'A' && aChar <= 'Z') return unsigned(aChar - 'A' + 10);
  return 36;
}

// Accumulates a run that fits in a digit; false for a character that is no digit of the radix.
template <typename CharT>
bool AccumulateDigits(std::span<const CharT> aChars, unsigned aRadix, Digit* aValue) {
  // The caller must limit the run to what fits in 64 bits: an overflow stops the process. An empty
  // run gives 0.
  Digit value = 0;
  for (CharT c : aChars) {
    unsigned v = DigitValue(c);
    if (v >= aRadix) return false;
    Digit product;
    Digit sum;
    bool mIsValid = !__builtin_mul_overflow(value, Digit(aRadix), &product) &&
                    !__builtin_add_overflow(product, Digit(v), &sum);
    HLV_RELEASE_ASSERT(mIsValid, "Invalid checked integer (division by zero or integer overflow)");
    value = sum;
  }
  *aValue = value;
  return true;
}

// Null with *aParseError set means a character that is no digit of the radix; null without it
// means that an error is reported. Leading zeros are dropped first, and text with nothing else, or
// no characters, gives 0 without a sign.
template <typename CharT>
BigInt* ParseDigits(JSContext* aCx, std::span<const CharT> aChars, unsigned aRadix,
                    bool aIsNegative, bool* aParseError, BigInt::Heap aHeap) {
  size_t start = 0;
  while (start < aChars.size() && aChars[start] == '0') ++start;
  if (start == aChars.size()) return BigInt::CreateZero(aCx, aHeap);
  std::span<const CharT> chars = aChars.subspan(start);
  // An upper bound of the size in 1/32 bits, so 2048 below stands for 64 bits. For 19 decimal
  // characters it is 19 * 107 = 2033, which fits in one digit; 20 give 2140.
  uint64_t bits = uint64_t(chars.size()) * kMaxBitsPerCharTable[aRadix];
  // The length test runs before the characters are looked at, so overlong text reports the size
  // error even if it is malformed.
  if (bits - 1 >= 0x2000000) {
    ReportTooLarge(aCx);
    return nullptr;
  }
  if (bits <= 2048) {
    Digit value;
    if (!AccumulateDigits(chars, aRadix, &value)) {
      *aParseError = true;
      return nullptr;
    }
    return BigInt::CreateFromDigit(aCx, value, aIsNegative, aHeap);
  }
  size_t length = size_t(((bits - 1) >> 11) + 1);
  BigInt* r = BigInt::CreateWithLength(aCx, length, aIsNegative, aHeap);
  if (!r) return nullptr;
  BigInt::ZeroAllDigits(r);
  if (aRadix == 2 || aRadix == 4 || aRadix == 16) {
    // Whole digits straight from the characters, least significant chunk first.
    const size_t charsPerDigit = 64 / size_t(std::countr_zero(aRadix));
    size_t end = chars.size();
    size_t index = 0;
    while (end > 0) {
      size_t begin = end > charsPerDigit ? end - charsPerDigit : 0;
      Digit value;
      if (!AccumulateDigits(chars.subspan(begin, end - begin), aRadix, &value)) {
        *aParseError = true;
        return nullptr;
      }
      r->setDigit(index++, value);
      end = begin;
    }
    // No trimming is needed, as the length is exact here and the first character is nonzero.
    return r;
  }
  const RadixChunk chunk = kChunkTable.rows[aRadix];
  size_t pos = 0;
  while (pos < chars.size()) {
    size_t count = std::min(size_t(chunk.chars), chars.size() - pos);
    Digit value;
    if (!AccumulateDigits(chars.subspan(pos, count), aRadix, &value)) {
      *aParseError = true;
      return nullptr;
    }
    // Each step computes r = r * radix^count + value. The last run may be shorter than a full
    // chunk and then needs its own, smaller power.
    Digit multiplier = chunk.divisor;
    if (count < chunk.chars) {
      multiplier = 1;
      for (size_t i = 0; i < count; ++i) {
        bool mIsValid = !__builtin_mul_overflow(multiplier, Digit(aRadix), &multiplier);
        HLV_RELEASE_ASSERT(mIsValid,
                           "Invalid checked integer (division by zero or integer overflow)");
      }
    }
    // Updates r in place over its full length. The length comes from the upper bound of the bits,
    // so no carry is lost, but the top may stay 0 and is trimmed at the end.
    BigInt::MultiplyDigitsAdd(r, multiplier, value, r->digitLength(), r);
    pos += count;
  }
  return BigInt::TrimLeadingZeroDigits(aCx, r);
}

template <typename CharT>
BigInt* ParseLiteral(JSContext* aCx, std::span<const CharT> aChars, bool* aParseError,
                     BigInt::Heap aHeap) {
  // A prefix needs at least one character after it. A bare 0x is parsed in radix 10, where the x
  // makes it a syntax error.
  if (aChars.size() >= 3 && aChars[0] == '0') {
    unsigned radix = 0;
    switch (aChars[1]) {
      case 'b':
      case 'B':
        radix = 2;
        break;
      case 'o':
      case 'O':
        radix = 8;
        break;
      case 'x':
      case 'X':
        radix = 16;
        break;
      default:
        break;
    }
    if (radix) return ParseDigits(aCx, aChars.subspan(2), radix, false, aParseError, aHeap);
  }
  return ParseDigits(aCx, aChars, 10, false, aParseError, aHeap);
}

}  // namespace

BigInt* BigInt::ParseDigitsLatin1(JSContext* aCx, std::span<const Latin1Char> aChars,
                                  unsigned aRadix, bool aIsNegative, bool* aParseError,
                                  Heap aHeap) {
  return ParseDigits(aCx, aChars, aRadix, aIsNegative, aParseError, aHeap);
}

BigInt* BigInt::ParseDigitsTwoByte(JSContext* aCx, std::span<const char16_t> aChars,
                                   unsigned aRadix, bool aIsNegative, bool* aParseError,
                                   Heap aHeap) {
  return ParseDigits(aCx, aChars, aRadix, aIsNegative, aParseError, aHeap);
}

BigInt* BigInt::ParseLiteralLatin1(JSContext* aCx, std::span<const Latin1Char> aChars,
                                   bool* aParseError, Heap aHeap) {
  return ParseLiteral(aCx, aChars, aParseError, aHeap);
}

BigInt* BigInt::ParseLiteralTwoByte(JSContext* aCx, std::span<const char16_t> aChars,
                                    bool* aParseError, Heap aHeap) {
  return ParseLiteral(aCx, aChars, aParseError, aHeap);
}

}  // namespace JS

namespace js {

RootedBigInt::RootedBigInt(JSContext* aCx, JS::BigInt* aInitial)
    : Rooted<JS::BigInt*>(aCx->runtime(), RootKind::BigInt, aInitial) {}

// Computes the power exactly, or returns false for a negative exponent or when the result leaves
// the int64 range.
bool Int64Pow(int64_t aBase, int64_t aExponent, int64_t* aOut) {
  if (aExponent < 0) return false;
  if (aBase == -1) {
    *aOut = (aExponent & 1) ? -1 : 1;
    return true;
  }
  if (aBase == 1) {
    *aOut = 1;
    return true;
  }
  int64_t result = 1;
  int64_t base = aBase;
  int64_t e = aExponent;
  while (true) {
    if ((e & 1) && __builtin_mul_overflow(result, base, &result)) return false;
    // Leaves before the next squaring, which the result would not use and which could overflow
    // needlessly: for 2^62 the base ends at 2^32, and its square would not fit.
    if (e < 2) break;
    e >>= 1;
    if (__builtin_mul_overflow(base, base, &base)) return false;
  }
  *aOut = result;
  return true;
}

JSAtom* AtomizeBigInt(JSContext* aCx, JS::BigInt* aX) {
  JSString* s = JS::BigInt::ToString(aCx, aX, 10);
  if (!s) return nullptr;
  // Short results can already be atoms, such as the static string for 0, and need no second
  // lookup.
  if (s->IsAtom()) return static_cast<JSAtom*>(s);
  return AtomizeString(aCx, s);
}

// A null result is no error here: it means that the number has several digits or could not be
// atomized, and the caller must take another route. An exception raised by Atomize is cleared for
// that reason.
JSAtom* AtomizeBigIntNoGC(JSContext* aCx, JS::BigInt* aX) {
  static constexpr Latin1Char kZero = '0';
  if (JSAtom* zero = aX->isZero() ? LookupStaticString(aCx, &kZero, 1) : nullptr) return zero;
  if (aX->digitLength() > 1) return nullptr;
  // Large enough for the 20 decimal digits of 2^64 - 1 and a sign.
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  JS::BigInt::Digit d = aX->isZero() ? 0 : aX->digit(0);
  do {
    *--p = char('0' + d % 10);
    d /= 10;
  } while (d);
  if (aX->isNegative()) *--p = '-';
  JSAtom* atom = Atomize(aCx, p, size_t(end - p));
  if (!atom) aCx->ClearExceptionIfThrowing();
  return atom;
}

void InstallBigIntFinalizer() {
  // Starts from the hooks already installed and replaces one entry, so the finalizers of other
  // cell kinds are kept.
  gc::CellSweepingHooks hooks = gc::GetCellSweepingHooks();
  hooks.finalizeBigInt = [](gc::Cell* aCell) {
    JS::BigInt::Finalize(reinterpret_cast<JS::BigInt*>(aCell));
  };
  gc::CellSweepingSeam().Install(hooks);
}

// Digit blocks live in malloc memory outside the arenas, so dropping the arenas alone would not
// release them. This visits the allocated BigInt cells of each zone and finalizes them, reachable
// or not; their values are zero afterwards.
void FinalizeAllBigInts(JSRuntime* aRuntime) {
  if (!aRuntime->gc) return;
  for (gc::ZoneHeap* zone : aRuntime->gc->zones) {
    gc::ForEachArena(zone, [](gc::Arena* aArena) {
      if (aArena->allocKind != gc::AllocKind::BigInt) return;
      gc::ForEachAllocatedCell(aArena, [](gc::Cell* aCell) {
        JS::BigInt::Finalize(reinterpret_cast<JS::BigInt*>(aCell));
      });
    });
  }
}

}  // namespace js
