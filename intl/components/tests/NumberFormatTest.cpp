/*
 * Checks number formatting from option struct to text: the ICU skeleton string built from the
 * options, the text formatted for several locales, and the typed parts it divides into. Range
 * formatting, parsing, numbering systems, plural rules and relative times are tested on the same
 * ground. Small helpers do the creating and formatting and return plain ASCII strings, with
 * failures turned into marker texts, so most checks are one string comparison. Characters outside
 * ASCII appear as hexadecimal codes, which makes the different kinds of space visible in the
 * expected values.
 */
#include "intl/components/NumberFormat.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "intl/components/PluralRules.h"
#include "intl/components/RelativeTimeFormat.h"

namespace halvane::intl {
namespace {

using O = NumberFormatOptions;

// Works on single UTF-16 units: ASCII passes through, and others become their code in angle
// brackets, so a narrow no-break space reads <202F>. A character outside the basic plane comes out
// as two codes, one for each surrogate.
std::string Narrow(std::u16string_view aText) {
  std::string out;
  for (char16_t c : aText) {
    if (c < 0x80) {
      out += char(c);
    } else {
      // The longest text, such as <FFFF>, needs six characters and the terminator.
      char buf[12];
      snprintf(buf, sizeof buf, "<%04X>", unsigned(c));
      out += buf;
    }
  }
  return out;
}

// Each token in the skeleton is followed by a space, including the last, which is why the expected
// strings end in one.
std::string Skeleton(const NumberFormatOptions& aOptions) {
  NumberFormatterSkeleton skeleton(aOptions);
  EXPECT_TRUE(skeleton.IsValid());
  return Narrow(skeleton.View());
}

TEST(NumberSkeletonTest, Tokens) {
  O currency;
  currency.mStyle = O::Style::Currency;
  currency.mCurrency = O::Currency{O::CurrencySign::Standard, O::CurrencyDisplay::Name, "EUR"};
  currency.mFractionDigits = O::DigitRange{2, 2};
  // The token order is fixed by the builder, not by the order in which options are set: the style
  // comes first, then width, precision and rounding mode.
  EXPECT_EQ(Skeleton(currency), "currency/EUR unit-width-full-name .00 rounding-mode-half-up ");

  // Default options write no style or precision token; the rounding mode is written even then.
  EXPECT_EQ(Skeleton(O()), "rounding-mode-half-up ");
  O percent;
  percent.mStyle = O::Style::Percent;
  // The percent token only adds the sign. The scale makes 0.25 come out as 25 percent, as
  // FormatsForLocales checks.
  EXPECT_EQ(Skeleton(percent), "percent scale/100 rounding-mode-half-up ");

  struct Row {
    const char* mName;
    // Counted in units of the last fraction digit: 5 with two places is 0.05, 25 with one place is
    // 2.5, and 5000 with three places is 5.000, its zeros kept. Without a fraction range the
    // number stands as it is, and 1 writes no increment.
    uint32_t mIncrement;
    // The minimum is written as zeros and the rest up to the maximum as #, so 1 to 2 gives .0# and
    // 0 to 3 gives .###.
    std::optional<O::DigitRange> mFraction;
    // The minimum is written as @ and the rest as #, so 1 to 3 gives @##.
    std::optional<O::DigitRange> mSignificant;
    // Matters when both ranges are given. Auto then drops the fraction range, while the other two
    // write both, joined by a slash and ending in s for less precision or r for more.
    O::RoundingPriority mPriority;
    // Adds /w to the precision token, which drops a fraction made only of zeros.
    bool mStrip;
    // The expected precision token with its trailing space. It is empty where the options ask for
    // no precision at all.
    const char* mPrecision;
  } rows[] = {
      {"increment 1", 1, std::nullopt, std::nullopt, O::RoundingPriority::Auto, false, ""},
      {"increment 10", 10, std::nullopt, std::nullopt, O::RoundingPriority::Auto, false,
       "precision-increment/10 "},
      {"increment 5, two places", 5, O::DigitRange{2, 2}, std::nullopt, O::RoundingPriority::Auto,
       false, "precision-increment/0.05 "},
      {"increment 25, one place", 25, O::DigitRange{1, 1}, std::nullopt,
       O::RoundingPriority::Auto, true, "precision-increment/2.5/w "},
      {"increment 5000, three places", 5000, O::DigitRange{3, 3}, std::nullopt,
       O::RoundingPriority::Auto, false, "precision-increment/5.000 "},
      {"fraction 0 to 3", 1, O::DigitRange{0, 3}, std::nullopt, O::RoundingPriority::Auto, false,
       ".### "},
      {"significant 1 to 1", 1, std::nullopt, O::DigitRange{1, 1}, O::RoundingPriority::Auto,
       true, "@/w "},
      {"less precision", 1, O::DigitRange{0, 2}, O::DigitRange{1, 3},
       O::RoundingPriority::LessPrecision, false, ".##/@##s "},
      {"more precision", 1, O::DigitRange{1, 2}, O::DigitRange{2, 2},
       O::RoundingPriority::MorePrecision, true, ".0#/@@r/w "},
      {"auto with both: significant decides", 1, O::DigitRange{2, 2}, O::DigitRange{1, 3},
       O::RoundingPriority::Auto, false, "@## "},
  };
  for (const Row& row : rows) {
    O options;
    options.mRoundingIncrement = row.mIncrement;
    options.mFractionDigits = row.mFraction;
    options.mSignificantDigits = row.mSignificant;
    options.mRoundingPriority = row.mPriority;
    options.mStripTrailingZero = row.mStrip;
    EXPECT_EQ(Skeleton(options), std::string(row.mPrecision) + "rounding-mode-half-up ")
        << row.mName;
  }

  // Starts from a copy of the full currency options and removes the digits, so .00 must vanish.
  // Symbol display writes no width token, and only the accounting sign is added.
  O accounting = currency;
  accounting.mFractionDigits.reset();
  accounting.mCurrency->mSign = O::CurrencySign::Accounting;
  accounting.mCurrency->mDisplay = O::CurrencyDisplay::Symbol;
  EXPECT_EQ(Skeleton(accounting), "currency/EUR sign-accounting rounding-mode-half-up ");
  O plain;
  plain.mCurrency = accounting.mCurrency;  // no currency style: the plain forms
  EXPECT_EQ(Skeleton(plain), "rounding-mode-half-up ");

  // One option of each kind at once, to fix the order of the tokens. Three minimum integer digits
  // become +000, where the plus sets no upper limit.
  O everything;
  everything.mStyle = O::Style::Unit;
  everything.mUnit = O::Unit{"kilometer-per-hour", O::UnitDisplay::Long};
  everything.mMinIntegerDigits = 3;
  everything.mGrouping = O::Grouping::Min2;
  everything.mNotation = O::Notation::CompactLong;
  everything.mSignDisplay = O::SignDisplay::ExceptZero;
  everything.mRoundingMode = O::RoundingMode::HalfOdd;
  EXPECT_EQ(Skeleton(everything),
            "unit/kilometer-per-hour unit-width-full-name integer-width/+000 group-min2 "
            "compact-long sign-except-zero rounding-mode-half-odd ");

  O longSkeleton;
  // One zero is written for each minimum digit, so this token alone is longer than 150 characters;
  // the skeleton must stay valid at that length.
  longSkeleton.mMinIntegerDigits = 150;
  NumberFormatterSkeleton big(longSkeleton);
  EXPECT_TRUE(big.IsValid());
  EXPECT_GT(big.Length(), 128u);
}

// Each construction runs in a child process that is expected to die with the assertion's text in
// its error output. The two broken rules are a currency style without a currency, and a rounding
// increment with 101 fraction digits.
TEST(NumberSkeletonDeathTest, BrokenInvariantsStop) {
  O currency;
  currency.mStyle = O::Style::Currency;
  EXPECT_DEATH(NumberFormatterSkeleton{currency}, "HLV_RELEASE_ASSERT");
  O increment;
  increment.mRoundingIncrement = 5;
  increment.mFractionDigits = O::DigitRange{0, 101};
  EXPECT_DEATH(NumberFormatterSkeleton{increment}, "HLV_RELEASE_ASSERT");
}

// Creates a formatter for a single number. The view owns no characters, so it is copied into a
// string while the formatter is still alive. Failures return a marker text that matches none of
// the expected values and shows up in the test output.
std::string Format(const char* aLocale, const O& aOptions, double aNumber) {
  ICUError error;
  std::unique_ptr<NumberFormat> format = NumberFormat::TryCreate(aLocale, aOptions, &error);
  if (!format) return "<create failed>";
  std::u16string_view text;
  if (format->Format(aNumber, &text).isErr()) return "<format failed>";
  return Narrow(text);
}

TEST(NumberFormatTest, FormatsForLocales) {
  O plain;
  EXPECT_EQ(Format("en-US", plain, 1234.5), "1,234.5");
  EXPECT_EQ(Format("de", plain, 1234.5), "1.234,5");
  EXPECT_EQ(Format("fr", plain, 1234.5), "1<202F>234,5");
  // Indian grouping: three digits at the right, then groups of two.
  EXPECT_EQ(Format("hi-IN", plain, 1234567.0), "12,34,567");
  O currency;
  currency.mStyle = O::Style::Currency;
  currency.mCurrency = O::Currency{O::CurrencySign::Standard, O::CurrencyDisplay::Code, "EUR"};
  // No digits were requested, so the two decimals come from the currency itself.
  EXPECT_EQ(Format("en-US", currency, -3.5), "-EUR<00A0>3.50");
  O percent;
  percent.mStyle = O::Style::Percent;
  EXPECT_EQ(Format("de", percent, 0.25), "25<00A0>%");
  // The sign bit of a NaN must not reach the text.
  EXPECT_EQ(Format("en", plain, -NAN), Format("en", plain, NAN));

  ICUError error;
  std::unique_ptr<NumberFormat> format = NumberFormat::TryCreate("en", plain, &error);
  ASSERT_TRUE(format);
  std::u16string_view text;
  // This is -(2^53 + 1), which a double cannot hold; the exact last digit shows that the integer
  // overload does not pass through double.
  ASSERT_TRUE(format->Format(int64_t(-9007199254740993), &text).isOk());
  EXPECT_EQ(Narrow(text), "-9,007,199,254,740,993");
  // Beyond the range of int64_t and the precision of double, so the digits survive only if the
  // string is handled as a decimal number.
  ASSERT_TRUE(format->Format(std::string_view("12345678901234567890.5"), &text).isOk());
  EXPECT_EQ(Narrow(text), "12,345,678,901,234,567,890.5");

  O bad;
  bad.mStyle = O::Style::Unit;
  bad.mUnit = O::Unit{"not-a-unit", O::UnitDisplay::Short};
  // An unknown unit is found when the formatter is created, not when it formats: the result is
  // null and the reason is in error.
  EXPECT_EQ(NumberFormat::TryCreate("en", bad, &error), nullptr);
  EXPECT_EQ(error, ICUError::InternalError);
  // Running out of memory keeps an error of its own, while a bad argument is reported as an
  // internal error.
  EXPECT_EQ(ToICUError(U_MEMORY_ALLOCATION_ERROR), ICUError::OutOfMemory);
  EXPECT_EQ(ToICUError(U_ILLEGAL_ARGUMENT_ERROR), ICUError::InternalError);
}

// Parts as "Type:text" joined by "|", sources as "S"/"1"/"2".
std::string Parts(const NumberPartVector& aParts, std::u16string_view aText,
                  std::string* aSources = nullptr) {
  // Indexed by the numeric value of the part type, so the order must match the enum; a type
  // inserted there shifts the names after it.
  static const char* kNames[] = {"Approx", "Compact", "Currency", "Decimal", "ExpInt",
                                 "ExpMinus", "ExpSep", "Fraction", "Group", "Infinity",
                                 "Integer", "Literal", "Minus", "Nan", "Percent", "Plus", "Unit"};
  std::string out;
  size_t start = 0;
  for (const NumberPart& part : aParts) {
    if (!out.empty()) out += "|";
    out += kNames[size_t(part.mType)];
    // A part stores only where it ends; it begins where the previous one ended. With ends 1 and 2
    // in "-1,234.5", the first part is "-" and the second "1".
    out += ":" + Narrow(aText.substr(start, part.mEndIndex - start));
    // Source values 0, 1 and 2 pick S, 1 or 2 from the literal. Letters are appended, so the
    // caller should pass an empty string.
    if (aSources) *aSources += "S12"[size_t(part.mSource)];
    start = part.mEndIndex;
  }
  return out;
}

TEST(NumberFormatTest, Parts) {
  ICUError error;
  O plain;
  plain.mFractionDigits = O::DigitRange{0, 3};
  std::unique_ptr<NumberFormat> format = NumberFormat::TryCreate("en", plain, &error);
  ASSERT_TRUE(format);
  NumberPartVector parts;
  std::u16string_view text;
  ASSERT_TRUE(format->FormatToParts(-1234.5, parts, &text).isOk());
  // The integer is split by its grouping mark, so it comes as two Integer parts with a Group
  // between them.
  EXPECT_EQ(Parts(parts, text), "Minus:-|Integer:1|Group:,|Integer:234|Decimal:.|Fraction:5");
  parts.Clear();
  ASSERT_TRUE(format->FormatToParts(-NAN, parts, &text).isOk());
  // There is no Minus part, although the NaN is negative.
  EXPECT_EQ(Parts(parts, text), "Nan:NaN");
  parts.Clear();
  ASSERT_TRUE(format->FormatToParts(INFINITY, parts, &text).isOk());
  EXPECT_EQ(Parts(parts, text), "Infinity:<221E>");
  parts.Clear();
  ASSERT_TRUE(format->FormatToParts(int64_t(7), parts, &text).isOk());
  EXPECT_EQ(Parts(parts, text), "Integer:7");

  O percentUnit;
  percentUnit.mStyle = O::Style::Unit;
  // Percent as a unit, not as a style: 50 stays 50 instead of being multiplied by 100, and the
  // sign is typed Unit rather than Percent.
  percentUnit.mUnit = O::Unit{"percent", O::UnitDisplay::Short};
  format = NumberFormat::TryCreate("en", percentUnit, &error);
  ASSERT_TRUE(format);
  parts.Clear();
  ASSERT_TRUE(format->FormatToParts(50.0, parts, &text).isOk());
  EXPECT_EQ(Parts(parts, text), "Integer:50|Unit:%");

  O scientific;
  scientific.mNotation = O::Notation::Scientific;
  format = NumberFormat::TryCreate("en", scientific, &error);
  ASSERT_TRUE(format);
  parts.Clear();
  ASSERT_TRUE(format->FormatToParts(0.00012, parts, &text).isOk());
  // 0.00012 is 1.2E-4; the exponent's separator, sign and digits are three separate parts.
  EXPECT_EQ(Parts(parts, text), "Integer:1|Decimal:.|Fraction:2|ExpSep:E|ExpMinus:-|ExpInt:4");
}

TEST(NumberFormatTest, Ranges) {
  ICUError error;
  NumberRangeFormatOptions options;
  std::unique_ptr<NumberRangeFormat> range = NumberRangeFormat::TryCreate("en", options, &error);
  ASSERT_TRUE(range);
  std::u16string_view text;
  ASSERT_TRUE(range->Format(3.0, 5.0, &text).isOk());
  EXPECT_EQ(Narrow(text), "3<2013>5");
  NumberPartVector parts;
  ASSERT_TRUE(range->FormatToParts(3.0, false, 5.0, false, parts, &text).isOk());
  std::string sources;
  EXPECT_EQ(Parts(parts, text, &sources), "Integer:3|Literal:<2013>|Integer:5");
  // The 3 comes from the start of the range, the dash is shared, and the 5 comes from the end.
  EXPECT_EQ(sources, "1S2");
  ASSERT_TRUE(range->Format(std::string_view("1000"), std::string_view("2000"), &text).isOk());
  EXPECT_EQ(Narrow(text), "1,000<2013>2,000");
  std::unique_ptr<NumberRangeFormat> german = NumberRangeFormat::TryCreate("de", options, &error);
  ASSERT_TRUE(german);
  ASSERT_TRUE(german->Format(1.5, 2.5, &text).isOk());
  EXPECT_EQ(Narrow(text), "1,5<2013>2,5");
}

TEST(NumberFormatTest, ParserAndNumberingSystem) {
  ICUError error;
  std::unique_ptr<NumberParser> parser = NumberParser::TryCreate("de", true, &error);
  ASSERT_TRUE(parser);
  double value = 0;
  int32_t parsed = 0;
  ASSERT_TRUE(parser->ParseDouble(u"1.234,5", &value, &parsed).isOk());
  EXPECT_EQ(value, 1234.5);
  // The number of UTF-16 units consumed, here the whole text. In German the dot groups and the
  // comma is the decimal mark.
  EXPECT_EQ(parsed, 7);
  // Parsing stops at the first character that does not fit and still succeeds, so a caller that
  // needs the whole text to be a number must compare parsed with its length. Only text without a
  // leading number is an error, as the next case shows.
  ASSERT_TRUE(parser->ParseDouble(u"12abc", &value, &parsed).isOk());
  EXPECT_EQ(value, 12);
  EXPECT_EQ(parsed, 2);
  EXPECT_TRUE(parser->ParseDouble(u"abc", &value, &parsed).isErr());

  std::unique_ptr<NumberingSystem> system = NumberingSystem::TryCreate("ar-EG", &error);
  ASSERT_TRUE(system);
  std::string_view name;
  ASSERT_TRUE(system->GetName(&name).isOk());
  EXPECT_EQ(name, "arab");
  // The root locale, which has Latin digits.
  system = NumberingSystem::TryCreate("und", &error);
  ASSERT_TRUE(system);
  ASSERT_TRUE(system->GetName(&name).isOk());
  EXPECT_EQ(name, "latn");
}

TEST(PluralRulesTest, Categories) {
  ICUError error;
  std::unique_ptr<PluralRules> cardinal = PluralRules::TryCreate("en", {}, &error);
  ASSERT_TRUE(cardinal);
  PluralCategory category;
  ASSERT_TRUE(cardinal->Select(1.0, &category).isOk());
  EXPECT_EQ(category, PluralCategory::One);
  ASSERT_TRUE(cardinal->SelectRange(1.0, 2.0, &category).isOk());
  EXPECT_EQ(category, PluralCategory::Other);
  PluralCategorySet set = 0;
  ASSERT_TRUE(cardinal->Categories(&set).isOk());
  // The set has one bit for each category, at the position of its enum value. English cardinals
  // use just these two.
  EXPECT_EQ(set, PluralCategorySet((1 << int(PluralCategory::One)) |
                                   (1 << int(PluralCategory::Other))));

  PluralRulesOptions oneFraction;
  // Forces one decimal, so 1 is written 1.0. The English form for one applies only to an integer
  // without visible decimals.
  oneFraction.mFractionDigits = NumberFormatOptions::DigitRange{1, 1};
  std::unique_ptr<PluralRules> formatted = PluralRules::TryCreate("en", oneFraction, &error);
  ASSERT_TRUE(formatted);
  ASSERT_TRUE(formatted->Select(1.0, &category).isOk());
  EXPECT_EQ(category, PluralCategory::Other) << "selection runs on the formatted 1.0";

  PluralRulesOptions ordinalOptions;
  ordinalOptions.mType = PluralRulesOptions::Type::Ordinal;
  std::unique_ptr<PluralRules> ordinal = PluralRules::TryCreate("en", ordinalOptions, &error);
  ASSERT_TRUE(ordinal);
  // The English endings of 1st, 2nd, 3rd and 4th. 11 and 22 show that the last digit alone does
  // not decide: 11th goes with 4th, but 22nd with 2nd.
  struct Row {
    double mNumber;
    PluralCategory mCategory;
  } rows[] = {{1, PluralCategory::One}, {2, PluralCategory::Two}, {3, PluralCategory::Few},
              {4, PluralCategory::Other}, {11, PluralCategory::Other}, {22, PluralCategory::Two}};
  for (const Row& row : rows) {
    ASSERT_TRUE(ordinal->Select(row.mNumber, &category).isOk());
    EXPECT_EQ(category, row.mCategory) << row.mNumber;
  }

  std::unique_ptr<PluralRules> polish = PluralRules::TryCreate("pl", {}, &error);
  ASSERT_TRUE(polish);
  // Polish separates 2 (few) from 5 (many); the number given as a string must be classed like a
  // numeric one.
  ASSERT_TRUE(polish->Select(std::string_view("5"), &category).isOk());
  EXPECT_EQ(category, PluralCategory::Many);
  ASSERT_TRUE(polish->Select(2.0, &category).isOk());
  EXPECT_EQ(category, PluralCategory::Few);
  // An unknown keyword falls back to Other instead of failing.
  EXPECT_EQ(PluralCategoryForKeyword(u"sixty"), PluralCategory::Other);
}

std::string Relative(const char* aLocale, RelativeTimeFormatOptions::Numeric aNumeric,
                     double aAmount, RelativeTimeFormatUnit aUnit, std::string* aParts = nullptr) {
  ICUError error;
  RelativeTimeFormatOptions options;
  options.mNumeric = aNumeric;
  std::unique_ptr<RelativeTimeFormat> format = RelativeTimeFormat::TryCreate(aLocale, options, &error);
  if (!format) return "<create failed>";
  NumberPartVector parts;
  std::u16string_view text;
  if (format->FormatToParts(aAmount, aUnit, parts, &text).isErr()) return "<format failed>";
  // Written only on success; after a failure the caller's string keeps the parts of an earlier
  // call.
  if (aParts) *aParts = Parts(parts, text);
  return Narrow(text);
}

TEST(RelativeTimeFormatTest, WordsNumbersAndParts) {
  using N = RelativeTimeFormatOptions::Numeric;
  using U = RelativeTimeFormatUnit;
  std::string parts;
  // Auto replaces the number with a word where the locale has one, and the whole text is then a
  // single Literal. With Always the number stays and gets its own part.
  EXPECT_EQ(Relative("en", N::Auto, -1, U::Day, &parts), "yesterday");
  EXPECT_EQ(parts, "Literal:yesterday");
  EXPECT_EQ(Relative("en", N::Always, -1, U::Day, &parts), "1 day ago");
  EXPECT_EQ(parts, "Integer:1|Literal: day ago");
  EXPECT_EQ(Relative("en", N::Always, 1.25, U::Hour), "in 1.25 hours");
  // At most three decimals are kept, so 1.23456 is rounded to 1.235.
  EXPECT_EQ(Relative("en", N::Always, 1.23456, U::Hour), "in 1.235 hours");
  EXPECT_EQ(Relative("en", N::Always, 3, U(8)), "in 3 seconds");
  EXPECT_EQ(Relative("de", N::Always, 2, U::Week), "in 2 Wochen");
  // The sign of a negative zero decides the direction: it reads as past, though no minus is shown.
  EXPECT_EQ(Relative("en", N::Always, -0.0, U::Minute, &parts), "0 minutes ago");
  EXPECT_EQ(Relative("en", N::Always, 12345, U::Year), "in 12,345 years");
}

}  // namespace
}  // namespace halvane::intl
