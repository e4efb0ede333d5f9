// Random format options through the skeleton builder: whatever the options, the skeleton is
// valid and ICU's skeleton parser accepts it.
#include <stddef.h>
#include <stdint.h>

#include <unicode/unumberformatter.h>

#include "intl/components/NumberFormat.h"
#include "platform/hlvglue/Assertions.h"

using halvane::intl::NumberFormatOptions;
using O = NumberFormatOptions;

namespace {

// Hands out bytes of the input, zeros past its end.
class ByteSource {
 public:
  ByteSource(const uint8_t* aData, size_t aSize) : mData(aData), mSize(aSize) {}
  // Running out of input is not an error, so a short input still yields a full set of options and
  // the draws below need no length checks.
  uint8_t Next() { return mPosition < mSize ? mData[mPosition++] : 0; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPosition = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  ByteSource in(aData, aSize);
  O options;
  options.mStyle = O::Style(in.Next() % 4);
  static const char* kCurrencies[] = {"EUR", "USD", "JPY", "CHF"};
  static const char* kUnits[] = {"meter", "kilometer-per-hour", "percent", "byte"};
  // Currency bytes are drawn only for this style, so the same later bytes can set different fields
  // under another style. The braces fix the order of the draws: sign, display, code.
  if (options.mStyle == O::Style::Currency) {
    options.mCurrency = O::Currency{O::CurrencySign(in.Next() % 2),
                                    O::CurrencyDisplay(in.Next() % 4), kCurrencies[in.Next() % 4]};
  }
  if (options.mStyle == O::Style::Unit) {
    options.mUnit = O::Unit{kUnits[in.Next() % 4], O::UnitDisplay(in.Next() % 3)};
  }
  // ECMA-402's ranges: fraction digits 0..100, significant 1..21, integer digits 1..21.
  auto range = [&](uint32_t aLow, uint32_t aHigh) {
    // Each bound is the low end plus a remainder, and the two are then put in order. For range(1,
    // 21), bytes 45 and 2 give 1 + 3 = 4 and 1 + 2 = 3, so the range is 3 to 4.
    uint32_t a = aLow + in.Next() % (aHigh - aLow + 1);
    uint32_t b = aLow + in.Next() % (aHigh - aLow + 1);
    return O::DigitRange{a < b ? a : b, a < b ? b : a};
  };
  uint8_t flags = in.Next();
  // The low five bits of flags each switch one choice on, and the digit draws happen only when
  // their bit is set.
  if (flags & 1) options.mFractionDigits = range(0, 100);
  if (flags & 2) options.mSignificantDigits = range(1, 21);
  if (flags & 4) options.mMinIntegerDigits = 1 + in.Next() % 21;
  options.mStripTrailingZero = flags & 8;
  options.mGrouping = O::Grouping(in.Next() % 4);
  options.mNotation = O::Notation(in.Next() % 5);
  options.mSignDisplay = O::SignDisplay(in.Next() % 5);
  static const uint32_t kIncrements[] = {1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 5000};
  if (flags & 16) {
    options.mRoundingIncrement = kIncrements[in.Next() % 13];
    // An increment goes with equal fraction digits, at most 100.
    uint32_t digits = in.Next() % 101;
    // This replaces any fraction range drawn above, and the significant digits are dropped so that
    // they cannot compete with the increment.
    options.mFractionDigits = O::DigitRange{digits, digits};
    options.mSignificantDigits.reset();
  }
  options.mRoundingMode = O::RoundingMode(in.Next() % 10);
  // A priority matters only between two digit limits. Bit 16 clears one of them, so no priority is
  // drawn after an increment.
  if (options.mFractionDigits && options.mSignificantDigits && options.mRoundingIncrement == 1) {
    options.mRoundingPriority = O::RoundingPriority(in.Next() % 3);
  }

  halvane::intl::NumberFormatterSkeleton skeleton(options);
  HLV_RELEASE_ASSERT(skeleton.IsValid());
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  // The length is passed explicitly, so ICU does not look for a terminator in the skeleton.
  UNumberFormatter* formatter = unumf_openForSkeletonAndLocaleWithError(
      reinterpret_cast<const UChar*>(skeleton.Chars()), int32_t(skeleton.Length()), "en",
      &parseError, &status);
  HLV_RELEASE_ASSERT(U_SUCCESS(status));
  // Closed on each run, because the fuzzer calls this function many times in one process.
  unumf_close(formatter);
  return 0;
}
