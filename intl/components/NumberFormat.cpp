// Skeletons, the number and range formatters, part splitting, the parser and numbering systems.
#include "intl/components/NumberFormat.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <bit>

#include <unicode/uformattedvalue.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

namespace {

using Options = NumberFormatOptions;

// Every NaN as the one quiet NaN with the sign bit clear, so that ICU never prints "-NaN".
double CanonicalNaN(double aNumber) {
  return isnan(aNumber) ? std::bit_cast<double>(uint64_t(0x7FF0000000000001)) : aNumber;
}

// The token names follow ICU, where "up" means away from zero and "down" towards zero, so Expand
// becomes "up" and Trunc becomes "down". HalfExpand turns 2.5 into 3 and -2.5 into -3, while
// HalfCeil turns -2.5 into -2.
const char* RoundingModeToken(Options::RoundingMode aMode) {
  switch (aMode) {
    case Options::RoundingMode::Ceil: return "rounding-mode-ceiling";
    case Options::RoundingMode::Floor: return "rounding-mode-floor";
    case Options::RoundingMode::Expand: return "rounding-mode-up";
    case Options::RoundingMode::Trunc: return "rounding-mode-down";
    case Options::RoundingMode::HalfCeil: return "rounding-mode-half-ceiling";
    case Options::RoundingMode::HalfFloor: return "rounding-mode-half-floor";
    case Options::RoundingMode::HalfExpand: return "rounding-mode-half-up";
    case Options::RoundingMode::HalfTrunc: return "rounding-mode-half-down";
    case Options::RoundingMode::HalfEven: return "rounding-mode-half-even";
    case Options::RoundingMode::HalfOdd: return "rounding-mode-half-odd";
  }
  // Reached only by a value outside the enumerators, such as a number cast to the enum; it then
  // gets the same token as HalfExpand, the default of the options record.
  return "rounding-mode-half-up";
}

}  // namespace

// Widens byte by byte and adds no space, so that a token can be built from several pieces. The
// caller must finish it with EndToken.
void NumberFormatterSkeleton::AppendRaw(std::string_view aText) {
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
  // 0xFFxx code unit.
  for (char c : aText) mChars.AppendChar(char16_t(static_cast<unsigned char>(c)));
}

void NumberFormatterSkeleton::Append(std::string_view aToken) {
  AppendRaw(aToken);
  EndToken();
}

// Writes aMinimum required characters and then '#' up to aMaximum: ('0', 2, 4) gives "00##" and
// ('@', 1, 3) gives "@##". A maximum below the minimum adds no '#', so the minimum wins.
void NumberFormatterSkeleton::Digits(char aRequired, uint32_t aMinimum, uint32_t aMaximum) {
  for (uint32_t i = 0; i < aMinimum; ++i) AppendChar(char16_t(aRequired));
  for (uint32_t i = aMinimum; i < aMaximum; ++i) AppendChar(u'#');
}

// Builds the skeleton in one pass: style, precision, integer width, grouping, notation, sign and
// rounding mode. An option that equals ICU's own default mostly adds no token. Missing data that
// the chosen style or rounding priority needs stops the process through a release assertion
// instead of giving a partial skeleton.
NumberFormatterSkeleton::NumberFormatterSkeleton(const NumberFormatOptions& aOptions) {
  switch (aOptions.mStyle) {
    case Options::Style::Percent:
      // ICU's "percent" only adds the sign and does not multiply, so the scale token must go with
      // it: 0.25 then prints as 25%.
      Append("percent");
      Append("scale/100");
      break;
    case Options::Style::Currency: {
      HLV_RELEASE_ASSERT(aOptions.mCurrency.has_value());
      HLV_RELEASE_ASSERT(aOptions.mCurrency->mCode.size() >= 3);
      AppendRaw("currency/");
      // Just the first three characters are used, giving for example "currency/EUR"; the assertion
      // above keeps a shorter code from making a malformed token.
      AppendRaw(aOptions.mCurrency->mCode.substr(0, 3));
      EndToken();
      switch (aOptions.mCurrency->mDisplay) {
        // No token is needed, because the symbol is what ICU prints at its default unit width.
        case Options::CurrencyDisplay::Symbol: break;
        case Options::CurrencyDisplay::Code: Append("unit-width-iso-code"); break;
        case Options::CurrencyDisplay::Name: Append("unit-width-full-name"); break;
        case Options::CurrencyDisplay::NarrowSymbol: Append("unit-width-narrow"); break;
      }
      break;
    }
    case Options::Style::Unit:
      HLV_RELEASE_ASSERT(aOptions.mUnit.has_value());
      AppendRaw("unit/");
      AppendRaw(aOptions.mUnit->mIdentifier);
      EndToken();
      switch (aOptions.mUnit->mDisplay) {
        case Options::UnitDisplay::Short: Append("unit-width-short"); break;
        case Options::UnitDisplay::Narrow: Append("unit-width-narrow"); break;
        case Options::UnitDisplay::Long: Append("unit-width-full-name"); break;
      }
      break;
    case Options::Style::Decimal:
      break;
  }

  const bool strip = aOptions.mStripTrailingZero;
  // The three precision branches exclude each other, since a skeleton may hold one precision only.
  // An increment other than 1 comes first, and significant digits and rounding priority are then
  // ignored.
  if (aOptions.mRoundingIncrement != 1) {
    // The increment counts units of the last fraction digit, so the maximum tells where its
    // decimal point goes. Without fraction digits it is a whole number.
    uint32_t m = aOptions.mFractionDigits ? aOptions.mFractionDigits->mMaximum : 0;
    HLV_RELEASE_ASSERT(m <= 100);
    // A 32-bit unsigned value has at most ten digits, so the text and its terminator fit.
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%u", aOptions.mRoundingIncrement);
    std::string_view d(digits, size_t(n));
    AppendRaw("precision-increment/");
    // With m = 0 an increment of 5 stays "5".
    if (m == 0) {
      AppendRaw(d);
    } else if (d.size() > m) {
      AppendRaw(d.substr(0, d.size() - m));
      AppendChar(u'.');
      AppendRaw(d.substr(d.size() - m));
    } else {
      // All digits lie after the point and zeros fill the gap: 5 with m = 2 gives "0.05", and 50
      // with m = 2 needs no filling and gives "0.50". The zeros at the end count, as ICU takes the
      // number of fraction digits to show from them.
      AppendRaw("0.");
      for (size_t i = d.size(); i < m; ++i) AppendChar(u'0');
      AppendRaw(d);
    }
    // "/w" makes ICU drop the fraction when it is all zeros, so 5.00 prints as 5 while 5.50 keeps
    // both digits. It belongs to the precision token and must come before the closing space.
    if (strip) AppendRaw("/w");
    EndToken();
  } else if (aOptions.mRoundingPriority != Options::RoundingPriority::Auto) {
    // The combined token compares both kinds of limit, so both ranges must be present before they
    // are read.
    HLV_RELEASE_ASSERT(aOptions.mFractionDigits.has_value() &&
                       aOptions.mSignificantDigits.has_value());
    AppendChar(u'.');
    Digits('0', aOptions.mFractionDigits->mMinimum, aOptions.mFractionDigits->mMaximum);
    AppendChar(u'/');
    Digits('@', aOptions.mSignificantDigits->mMinimum, aOptions.mSignificantDigits->mMaximum);
    // ICU's 'r' (relaxed) keeps the result with more precision and 's' (strict) the one with less.
    // Fraction digits 0 to 2 and significant digits 1 to 3 with MorePrecision give ".##/@##r".
    AppendChar(aOptions.mRoundingPriority == Options::RoundingPriority::MorePrecision ? u'r' : u's');
    if (strip) AppendRaw("/w");
    EndToken();
  } else {
    // ICU 72 refuses a fraction token next to a significant one; with both, significant digits
    // decide, as automatic rounding priority means.
    if (aOptions.mFractionDigits && !aOptions.mSignificantDigits) {
      AppendChar(u'.');
      Digits('0', aOptions.mFractionDigits->mMinimum, aOptions.mFractionDigits->mMaximum);
      if (strip) AppendRaw("/w");
      EndToken();
    }
    if (aOptions.mSignificantDigits) {
      Digits('@', aOptions.mSignificantDigits->mMinimum, aOptions.mSignificantDigits->mMaximum);
      if (strip) AppendRaw("/w");
      EndToken();
    }
  }

  if (aOptions.mMinIntegerDigits) {
    // The '+' sets no upper limit, so large numbers keep their leading digits. A minimum of 3
    // gives "integer-width/+000", which prints 5 as 005.
    AppendRaw("integer-width/+");
    for (uint32_t i = 0; i < *aOptions.mMinIntegerDigits; ++i) AppendChar(u'0');
    EndToken();
  }

  // Auto leaves the choice to the locale data. Min2 wants two digits before the first separator,
  // so in English 1000 stays ungrouped and 10000 becomes 10,000.
  switch (aOptions.mGrouping) {
    case Options::Grouping::Auto: break;
    case Options::Grouping::Always: Append("group-on-aligned"); break;
    case Options::Grouping::Min2: Append("group-min2"); break;
    case Options::Grouping::Never: Append("group-off"); break;
  }

  switch (aOptions.mNotation) {
    case Options::Notation::Standard: break;
    case Options::Notation::Scientific: Append("scientific"); break;
    case Options::Notation::Engineering: Append("engineering"); break;
    case Options::Notation::CompactShort: Append("compact-short"); break;
    case Options::Notation::CompactLong: Append("compact-long"); break;
  }

  // The style is tested as well as the currency, because a record may carry a currency while
  // formatting in another style, where accounting signs must not apply.
  const bool accounting = aOptions.mStyle == Options::Style::Currency && aOptions.mCurrency &&
                          aOptions.mCurrency->mSign == Options::CurrencySign::Accounting;
  switch (aOptions.mSignDisplay) {
    case Options::SignDisplay::Auto:
      if (accounting) Append("sign-accounting");
      break;
    // With no sign shown there is nothing for accounting to change, so both cases share one token.
    case Options::SignDisplay::Never: Append("sign-never"); break;
    case Options::SignDisplay::Always:
      Append(accounting ? "sign-accounting-always" : "sign-always");
      break;
    case Options::SignDisplay::ExceptZero:
      Append(accounting ? "sign-accounting-except-zero" : "sign-except-zero");
      break;
    // Shows a sign on negative numbers but not on negative zero, which is where it differs from
    // Auto.
    case Options::SignDisplay::Negative:
      Append(accounting ? "sign-accounting-negative" : "sign-negative");
      break;
  }

  // Written even for the default mode, because ICU on its own rounds half to even: 2.5 to an
  // integer would give 2, not the 3 that HalfExpand asks for.
  Append(RoundingModeToken(aOptions.mRoundingMode));
  mValid = true;
}

namespace {

// A typed range of the formatted text in UTF-16 code units, with mEnd exclusive. Fields may nest,
// as a group separator does inside the integer.
struct Field {
  uint32_t mBegin;
  uint32_t mEnd;
  NumberPartType mType;
};

// The text ranges that came from the two ends of a number range: index 0 for the start, index 1
// for the end. The zero defaults are empty ranges, so with no span recorded SourceOf answers
// Shared for each part.
struct SourceMap {
  int32_t mStart[2] = {0, 0};
  int32_t mLimit[2] = {0, 0};
};

// Maps an ICU number field to a part type. aNumber and aIsNegative supply what the field alone
// doesn't tell; an unknown field gives nullopt, which the callers turn into an error.
std::optional<NumberPartType> PartTypeFor(int32_t aField, std::optional<double> aNumber,
                                          bool aIsNegative, bool aFormatForUnit) {
  switch (aField) {
    case UNUM_INTEGER_FIELD:
      // ICU reports the text for NaN and infinity as an integer field, so the value itself has to
      // decide. Without a double the answer is Integer.
      if (aNumber && isnan(*aNumber)) return NumberPartType::Nan;
      if (aNumber && isinf(*aNumber)) return NumberPartType::Infinity;
      return NumberPartType::Integer;
    case UNUM_FRACTION_FIELD: return NumberPartType::Fraction;
    case UNUM_DECIMAL_SEPARATOR_FIELD: return NumberPartType::Decimal;
    case UNUM_EXPONENT_SYMBOL_FIELD: return NumberPartType::ExponentSeparator;
    case UNUM_EXPONENT_SIGN_FIELD: return NumberPartType::ExponentMinusSign;
    case UNUM_EXPONENT_FIELD: return NumberPartType::ExponentInteger;
    case UNUM_GROUPING_SEPARATOR_FIELD: return NumberPartType::Group;
    case UNUM_CURRENCY_FIELD: return NumberPartType::Currency;
    case UNUM_PERCENT_FIELD:
      // When the options carry a unit, the percent sign is that unit's symbol and is labelled as
      // such.
      return aFormatForUnit ? NumberPartType::Unit : NumberPartType::Percent;
    // ICU has one field for both signs, so the caller must say which one was printed.
    case UNUM_SIGN_FIELD: return aIsNegative ? NumberPartType::MinusSign : NumberPartType::PlusSign;
    case UNUM_MEASURE_UNIT_FIELD: return NumberPartType::Unit;
    case UNUM_COMPACT_FIELD: return NumberPartType::Compact;
    case UNUM_APPROXIMATELY_SIGN_FIELD: return NumberPartType::ApproximatelySign;
  }
  return std::nullopt;
}

// Tests the exclusive end, hence "start < end <= limit". In "3–5" the spans are [0,1) and [2,3):
// end 1 gives Start, end 3 gives End, and the dash ending at 2 lies in neither and is Shared.
NumberPartSource SourceOf(const SourceMap& aMap, uint32_t aEnd) {
  int32_t e = int32_t(aEnd);
  if (aMap.mStart[0] < e && e <= aMap.mLimit[0]) return NumberPartSource::Start;
  if (aMap.mStart[1] < e && e <= aMap.mLimit[1]) return NumberPartSource::End;
  return NumberPartSource::Shared;
}

// Parts are maximal runs inside no field or inside one innermost field.
void SplitIntoParts(bqTArray<Field>& aFields, uint32_t aLength, const SourceMap& aMap,
                    NumberPartVector& aParts) {
  // An outer field must come before the fields inside it, so equal begins are ordered longest
  // first. Fields with the same range keep ICU's order, and the later one counts as the inner one.
  aFields.StableSort([](const Field& a, const Field& b) {
    return a.mBegin < b.mBegin || (a.mBegin == b.mBegin && a.mEnd > b.mEnd);
  });
  // The fields still open around the current position, innermost last. They supply the type for
  // text that follows a nested field.
  AutoTArray<Field, 4> stack;
  size_t i = 0;
  uint32_t lastEnd = 0;
  const size_t count = aFields.Length();
  // A part stores only its end, as it begins where the previous one stopped. The source is looked
  // up with aSourceEnd, the end of the whole field, so all pieces of a split field get the same
  // source.
  auto emit = [&](NumberPartType aType, uint32_t aEnd, uint32_t aSourceEnd) {
    aParts.AppendElement(NumberPart{aType, SourceOf(aMap, aSourceEnd), aEnd});
    lastEnd = aEnd;
  };
  // Nested fields may share an end, so this removes every field at the top of the stack that
  // closes there.
  auto popEndingAt = [&](uint32_t aEnd) {
    while (!stack.IsEmpty() && stack.LastElement().mEnd == aEnd) stack.RemoveLastElement();
  };
  // Runs until the parts cover the text without gaps; an empty text gives no parts. In "1,234" the
  // fields integer [0,5) and group [1,2) give Integer to 1, Group to 2 and Integer to 5.
  while (lastEnd != aLength) {
    if (i == count) {
      // No fields are left to start, so the open ones are closed from the inside out, and what
      // remains after them is literal text.
      if (!stack.IsEmpty()) {
        Field top = stack.PopLastElement();
        emit(top.mType, top.mEnd, top.mEnd);
        popEndingAt(top.mEnd);
      } else {
        emit(NumberPartType::Literal, aLength, aLength);
      }
    } else if (lastEnd < aFields[i].mBegin) {
      if (!stack.IsEmpty()) {
        const Field top = stack.LastElement();
        // The enclosing field covers the gap up to its own end or to the next field, whichever
        // comes first. If it ends first, the next pass handles the remaining gap.
        uint32_t end = std::min(top.mEnd, aFields[i].mBegin);
        emit(top.mType, end, top.mEnd);
        popEndingAt(end);
      } else {
        emit(NumberPartType::Literal, aFields[i].mBegin, aFields[i].mBegin);
      }
    } else {
      Field current;
      // Steps through the fields that begin at the same place to reach the innermost. Each one
      // that reaches past the next field's begin is pushed, so its remaining text can be emitted
      // later.
      for (;;) {
        current = aFields[i++];
        if (i == count) break;
        if (current.mEnd > aFields[i].mBegin) stack.AppendElement(current);
        if (aFields[i].mBegin != current.mBegin) break;
      }
      if (i == count) {
        emit(current.mType, current.mEnd, current.mEnd);
      } else if (current.mEnd <= aFields[i].mBegin) {
        // The field ends before the next one begins, so it is emitted whole, and enclosing fields
        // that end with it are closed.
        emit(current.mType, current.mEnd, current.mEnd);
        popEndingAt(current.mEnd);
      } else {
        // The next field starts inside this one, so the part stops there. The field is already on
        // the stack and takes up again after the nested one.
        emit(current.mType, aFields[i].mBegin, current.mEnd);
      }
    }
  }
}

// Returns a view of the text ICU holds for aValue, without copying, so it is valid only while that
// value is neither changed nor closed.
ICUResult ValueText(const UFormattedValue* aValue, std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  const UChar* text = ufmtval_getString(aValue, &length, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aText = std::u16string_view(reinterpret_cast<const char16_t*>(text), size_t(length));
  return ICUResult::Ok();
}

}  // namespace

// Collects all fields before splitting, so a failure leaves aParts as it was, although aText may
// already be set. Parts are appended; the vector is not cleared here.
ICUResult FormatResultToParts(const UFormattedValue* aValue, std::optional<double> aNumber,
                              bool aIsNegative, bool aFormatForUnit, NumberPartVector& aParts,
                              std::u16string_view* aText) {
  ICUResult text = ValueText(aValue, aText);
  if (text.isErr()) return text;
  UErrorCode status = U_ZERO_ERROR;
  UConstrainedFieldPosition* position = ucfpos_open(&status);
  if (U_FAILURE(status)) return ToICUError(status);
  // Skips positions of other categories, whose field numbers would mean something else to
  // PartTypeFor.
  ucfpos_constrainCategory(position, UFIELD_CATEGORY_NUMBER, &status);
  bqTArray<Field> fields;
  // A failure here doesn't return at once but skips the loop, so that the position is still closed
  // below.
  bool ok = U_SUCCESS(status);
  while (ok && ufmtval_nextPosition(aValue, position, &status) && U_SUCCESS(status)) {
    int32_t field = ucfpos_getField(position, &status);
    int32_t begin = 0, limit = 0;
    ucfpos_getIndexes(position, &begin, &limit, &status);
    std::optional<NumberPartType> type = PartTypeFor(field, aNumber, aIsNegative, aFormatForUnit);
    // One unknown field fails the whole call, since leaving it out would pass its text off as
    // literal or as part of an enclosing field.
    if (!type || U_FAILURE(status)) {
      ok = false;
      break;
    }
    fields.AppendElement(Field{uint32_t(begin), uint32_t(limit), *type});
  }
  ucfpos_close(position);
  if (!ok || U_FAILURE(status)) return ICUError::InternalError;
  // A single number has no start or end side, so an empty map marks each part Shared.
  SplitIntoParts(fields, uint32_t(aText->size()), SourceMap(), aParts);
  return ICUResult::Ok();
}

// The pointers may be null, because TryCreate also destroys objects whose set-up stopped halfway.
NumberFormat::~NumberFormat() {
  if (mResult) unumf_closeResult(mResult);
  if (mFormatter) unumf_close(mFormatter);
}

std::unique_ptr<NumberFormat> NumberFormat::TryCreate(const char* aLocale,
                                                      const NumberFormatOptions& aOptions,
                                                      ICUError* aError) {
  // The constructor is private, which std::make_unique could not call. From here each early return
  // frees what has been opened so far.
  std::unique_ptr<NumberFormat> format(new NumberFormat());
  format->mFormatForUnit = aOptions.mUnit.has_value();
  NumberFormatterSkeleton skeleton(aOptions);
  if (!skeleton.IsValid()) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The skeleton is only needed during this call, so it can be a local variable. Its length is
  // passed explicitly.
  format->mFormatter = unumf_openForSkeletonAndLocale(
      reinterpret_cast<const UChar*>(skeleton.Chars()), int32_t(skeleton.Length()), aLocale,
      &status);
  if (U_FAILURE(status) || !format->mFormatter) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  // One result object is opened here and refilled by each format call, which is why an earlier
  // text view doesn't survive the next call.
  format->mResult = unumf_openResult(&status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return format;
}

ICUResult NumberFormat::Text(std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = unumf_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  return ValueText(value, aText);
}

// Formats into mResult and then returns a view of it; the other overloads differ only in the ICU
// call for their number type.
ICUResult NumberFormat::Format(double aNumber, std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  unumf_formatDouble(mFormatter, CanonicalNaN(aNumber), mResult, &status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  return Text(aText);
}

ICUResult NumberFormat::Format(int64_t aNumber, std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  unumf_formatInt(mFormatter, aNumber, mResult, &status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  return Text(aText);
}

// Lets ICU read the decimal text itself, which keeps digits a double would lose, as in
// 12345678901234567891. The size is passed along, so the view needs no terminator.
ICUResult NumberFormat::Format(std::string_view aDecimal, std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  unumf_formatDecimal(mFormatter, aDecimal.data(), int32_t(aDecimal.size()), mResult, &status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  return Text(aText);
}

// Formats first, because the fields are then read back from mResult. The double goes along so that
// NaN and infinity get their own part types.
ICUResult NumberFormat::FormatToParts(double aNumber, NumberPartVector& aParts,
                                      std::u16string_view* aText) {
  ICUResult formatted = Format(aNumber, aText);
  if (formatted.isErr()) return formatted;
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = unumf_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  // signbit also catches -0.0, which "aNumber < 0" would miss. A NaN counts as not negative
  // whatever its sign bit, matching the canonical NaN that was formatted.
  bool negative = !isnan(aNumber) && std::signbit(aNumber);
  return FormatResultToParts(value, aNumber, negative, mFormatForUnit, aParts, aText);
}

ICUResult NumberFormat::FormatToParts(int64_t aNumber, NumberPartVector& aParts,
                                      std::u16string_view* aText) {
  ICUResult formatted = Format(aNumber, aText);
  if (formatted.isErr()) return formatted;
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = unumf_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  // An int64_t can be neither NaN nor infinite, so no double is passed and the integer field stays
  // Integer.
  return FormatResultToParts(value, std::nullopt, aNumber < 0, mFormatForUnit, aParts, aText);
}

ICUResult NumberFormat::FormatToParts(std::string_view aDecimal, NumberPartVector& aParts,
                                      std::u16string_view* aText) {
  ICUResult formatted = Format(aDecimal, aText);
  if (formatted.isErr()) return formatted;
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = unumf_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  // The sign is read from the first character only; the emptiness test must come first, as
  // indexing an empty view is undefined.
  bool negative = !aDecimal.empty() && aDecimal[0] == '-';
  return FormatResultToParts(value, std::nullopt, negative, mFormatForUnit, aParts, aText);
}

NumberRangeFormat::~NumberRangeFormat() {
  if (mResult) unumrf_closeResult(mResult);
  if (mFormatter) unumrf_close(mFormatter);
}

// Works like NumberFormat::TryCreate, but the collapse and identity settings go to ICU as separate
// arguments, since the skeleton doesn't hold them.
std::unique_ptr<NumberRangeFormat> NumberRangeFormat::TryCreate(
    const char* aLocale, const NumberRangeFormatOptions& aOptions, ICUError* aError) {
  std::unique_ptr<NumberRangeFormat> format(new NumberRangeFormat());
  format->mFormatForUnit = aOptions.mUnit.has_value();
  NumberFormatterSkeleton skeleton(aOptions);
  if (!skeleton.IsValid()) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  int32_t collapse = int32_t(aOptions.mRangeCollapse);
  // The enumerators have ICU's numeric values, so a cast is enough. A number outside 0 to 3 falls
  // back to None, which keeps both ends written in full.
  if (collapse < 0 || collapse > 3) collapse = UNUM_RANGE_COLLAPSE_NONE;
  int32_t identity = int32_t(aOptions.mRangeIdentityFallback);
  // Range has the value 3 and so takes this path too, together with values out of bounds; all of
  // them become ICU's range fallback.
  if (identity < 0 || identity > 2) identity = UNUM_IDENTITY_FALLBACK_RANGE;
  UErrorCode status = U_ZERO_ERROR;
  format->mFormatter = unumrf_openForSkeletonWithCollapseAndIdentityFallback(
      reinterpret_cast<const UChar*>(skeleton.Chars()), int32_t(skeleton.Length()),
      UNumberRangeCollapse(collapse), UNumberRangeIdentityFallback(identity), aLocale, nullptr,
      &status);
  if (U_FAILURE(status) || !format->mFormatter) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  format->mResult = unumrf_openResult(&status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return format;
}

ICUResult NumberRangeFormat::Text(std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = unumrf_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  return ValueText(value, aText);
}

ICUResult NumberRangeFormat::Format(double aStart, double aEnd, std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  // Both ends are canonicalized separately, as either may be a NaN.
  unumrf_formatDoubleRange(mFormatter, CanonicalNaN(aStart), CanonicalNaN(aEnd), mResult, &status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  return Text(aText);
}

ICUResult NumberRangeFormat::Format(std::string_view aStart, std::string_view aEnd,
                                    std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  unumrf_formatDecimalRange(mFormatter, aStart.data(), int32_t(aStart.size()), aEnd.data(),
                            int32_t(aEnd.size()), mResult, &status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  return Text(aText);
}

// Does not format: it reads what the last Format left in mResult. The values and signs passed must
// therefore describe the same two numbers, or the sign, NaN and infinity parts get wrong types.
ICUResult NumberRangeFormat::FormatToParts(std::optional<double> aStart, bool aStartIsNegative,
                                           std::optional<double> aEnd, bool aEndIsNegative,
                                           NumberPartVector& aParts, std::u16string_view* aText) {
  UErrorCode status = U_ZERO_ERROR;
  const UFormattedValue* value = unumrf_resultAsValue(mResult, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  ICUResult text = ValueText(value, aText);
  if (text.isErr()) return text;
  // Left without a category filter, because the loop needs the range spans as well as the number
  // fields.
  UConstrainedFieldPosition* position = ucfpos_open(&status);
  if (U_FAILURE(status)) return ToICUError(status);
  bqTArray<Field> fields;
  SourceMap map;
  // The end whose fields are being read. It begins as the start value, which also serves when ICU
  // prints a single value and reports no spans.
  std::optional<double> number = aStart;
  bool negative = aStartIsNegative;
  bool ok = true;
  while (ufmtval_nextPosition(value, position, &status) && U_SUCCESS(status)) {
    int32_t category = ucfpos_getCategory(position, &status);
    int32_t field = ucfpos_getField(position, &status);
    int32_t begin = 0, limit = 0;
    ucfpos_getIndexes(position, &begin, &limit, &status);
    // A span tells which end the following number fields belong to, so it has to arrive before
    // them. For -3 to 5 the first span sets negative to true and the second sets it to false, so a
    // sign in each gets its own type.
    if (category == UFIELD_CATEGORY_NUMBER_RANGE_SPAN) {
      int which = field == 0 ? 0 : 1;
      map.mStart[which] = begin;
      map.mLimit[which] = limit;
      number = which == 0 ? aStart : aEnd;
      negative = which == 0 ? aStartIsNegative : aEndIsNegative;
    } else if (category == UFIELD_CATEGORY_NUMBER) {
      std::optional<NumberPartType> type = PartTypeFor(field, number, negative, mFormatForUnit);
      if (!type) {
        ok = false;
        // Leaves the loop instead of returning, so that the position is closed first.
        break;
      }
      fields.AppendElement(Field{uint32_t(begin), uint32_t(limit), *type});
    }
  }
  ucfpos_close(position);
  if (!ok || U_FAILURE(status)) return ICUError::InternalError;
  SplitIntoParts(fields, uint32_t(aText->size()), map, aParts);
  return ICUResult::Ok();
}

NumberParser::~NumberParser() {
  if (mFormat) unum_close(mFormat);
}

// Opens ICU's decimal format for the locale with no pattern of its own.
std::unique_ptr<NumberParser> NumberParser::TryCreate(const char* aLocale, bool aUseGrouping,
                                                      ICUError* aError) {
  std::unique_ptr<NumberParser> parser(new NumberParser());
  UErrorCode status = U_ZERO_ERROR;
  parser->mFormat = unum_open(UNUM_DECIMAL, nullptr, 0, aLocale, nullptr, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  // Decimal formats usually accept grouping separators. With grouping off, English "1,234" stops
  // at the comma and yields 1 with one code unit read.
  if (!aUseGrouping) unum_setAttribute(parser->mFormat, UNUM_GROUPING_USED, 0);
  return parser;
}

// Parses from the start of the text, and text left over after the number is not an error. A caller
// that wants the whole text to be a number must compare *aParsed with its length. On failure
// *aParsed is not written, but *aValue is.
ICUResult NumberParser::ParseDouble(std::u16string_view aText, double* aValue,
                                    int32_t* aParsed) const {
  UErrorCode status = U_ZERO_ERROR;
  int32_t position = 0;
  *aValue = unum_parseDouble(mFormat, reinterpret_cast<const UChar*>(aText.data()),
                             int32_t(aText.size()), &position, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  *aParsed = position;
  return ICUResult::Ok();
}

NumberingSystem::~NumberingSystem() {
  if (mSystem) unumsys_close(mSystem);
}

std::unique_ptr<NumberingSystem> NumberingSystem::TryCreate(const char* aLocale, ICUError* aError) {
  std::unique_ptr<NumberingSystem> system(new NumberingSystem());
  UErrorCode status = U_ZERO_ERROR;
  // Only the exact tag "und" is replaced; a longer one such as "und-Latn" goes to ICU unchanged.
  // strcmp needs a non-null, terminated locale.
  system->mSystem = unumsys_open(strcmp(aLocale, "und") == 0 ? "" : aLocale, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return system;
}

// The view points to ICU's own string and is not a copy, so keep this object alive while using it.
// *aName is left alone on failure.
ICUResult NumberingSystem::GetName(std::string_view* aName) const {
  const char* name = unumsys_getName(mSystem);
  if (!name) return ICUError::InternalError;
  *aName = name;
  return ICUResult::Ok();
}

}  // namespace halvane::intl
