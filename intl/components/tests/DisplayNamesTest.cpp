/*
 * Checks the names ICU gives to locales, regions and calendar fields, and the joining of lists
 * into a sentence with marked parts. Display name objects are created per locale and options, then
 * queried through their raw ICU handle or asked to load calendar symbols, which they keep for
 * later requests. List formats return the text and the end position of each part together.
 */
#include "intl/components/DisplayNames.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::intl {
namespace {

// Cuts each unit down to one byte, so it suits ASCII results alone: an en dash U+2013 would turn
// into the control character 0x13.
std::string Narrow(std::u16string_view aText) { return std::string(aText.begin(), aText.end()); }

TEST(DisplayNamesTest, LocaleNamesAndCalendarSymbols) {
  ICUError error;
  std::unique_ptr<IntlDisplayNames> names = IntlDisplayNames::Create("en", {}, &error);
  ASSERT_TRUE(names);
  UChar buffer[64];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uldn_localeDisplayName(names->Raw(), "de_AT", buffer, 64, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(Narrow({reinterpret_cast<const char16_t*>(buffer), size_t(length)}),
            "German (Austria)");
  DisplayNamesOptions dialect;
  // The same identifier now gets its own name instead of "language (region)".
  dialect.mLanguageDisplay = DisplayNamesOptions::LanguageDisplay::Dialect;
  std::unique_ptr<IntlDisplayNames> dialects = IntlDisplayNames::Create("en", dialect, &error);
  length = uldn_localeDisplayName(dialects->Raw(), "de_AT", buffer, 64, &status);
  EXPECT_EQ(Narrow({reinterpret_cast<const char16_t*>(buffer), size_t(length)}), "Austrian German");
  // No substitute: an unknown code has no name.
  status = U_ZERO_ERROR;
  length = uldn_regionDisplayName(names->Raw(), "QQ", buffer, 64, &status);
  // Either a failure or an empty text counts as having no name, so the test does not depend on
  // which of the two ICU reports.
  EXPECT_TRUE(U_FAILURE(status) || length == 0);

  std::unique_ptr<IntlDisplayNames> root = IntlDisplayNames::Create("und", {}, &error);
  ASSERT_TRUE(root);
  // "und" is stored as the empty string, ICU's name for the root locale.
  EXPECT_EQ(root->Locale(), "");

  std::unique_ptr<IntlDisplayNames> hebrew =
      IntlDisplayNames::Create("en-u-ca-gregory", {}, &error);
  // The calendar argument wins over the "ca-gregory" in the locale. Symbols come back in the order
  // of the requested indexes, so 0 and 6 land at positions 0 and 1.
  ASSERT_TRUE(hebrew->LoadCalendarSymbols(UDAT_MONTHS, {0, 6}, "hebrew").isOk());
  ASSERT_EQ(hebrew->Symbols().size(), 2u);
  EXPECT_EQ(Narrow(hebrew->Symbols()[0]), "Tishri");
  EXPECT_EQ(Narrow(hebrew->Symbols()[1]), "Adar");  // ICU 72's month 6 of the Hebrew year
  // A second request reuses the first one's symbols.
  ASSERT_TRUE(hebrew->LoadCalendarSymbols(UDAT_WEEKDAYS, {1}, "").isOk());
  EXPECT_EQ(Narrow(hebrew->Symbols()[0]), "Tishri");

  EXPECT_EQ(MonthCodeText(13), "13");
  EXPECT_EQ(MonthCodeText(1), "1");
  // 13 is still accepted, for calendars with a leap month; 14 is out of range and falls back to
  // "1".
  EXPECT_EQ(MonthCodeText(14), "1");
  EXPECT_EQ(ToDisplayNamesError(CanonicalizationError::DuplicateVariant),
            DisplayNamesError::DuplicateVariant);
  EXPECT_EQ(ToDisplayNamesError(ICUError::OutOfMemory), DisplayNamesError::OutOfMemory);
}

TEST(ListFormatTest, PartsAndTypes) {
  std::unique_ptr<IntlListFormat> list = IntlListFormat::Create("en", 0, 0);
  ASSERT_TRUE(list);
  std::u16string text;
  bqTArray<ListFormatPart> parts;
  ASSERT_TRUE(list->Format({u"a", u"b", u"c"}, text, parts).isOk());
  EXPECT_EQ(Narrow(text), "a, b, and c");
  std::string shape;
  for (const ListFormatPart& part : parts) {
    // Positions are running ends in "a, b, and c": "a" ends at 1, ", " at 3, "b" at 4, ", and " at
    // 10 and "c" at 11.
    shape += (part.mType == ListFormatPart::Type::Element ? "E" : "L") +
             std::to_string(part.mEndIndex) + " ";
  }
  EXPECT_EQ(shape, "E1 L3 E4 L10 E11 ");
  // The second argument picks the kind of list (1 is "or", 2 is units) and the third the width;
  // the narrow unit form has no comma.
  std::unique_ptr<IntlListFormat> units = IntlListFormat::Create("en", 2, 2);
  ASSERT_TRUE(units);
  // Parts are cleared between calls, while text is passed in with its old content and must be
  // replaced.
  parts.Clear();
  ASSERT_TRUE(units->Format({u"3 ft", u"7 in"}, text, parts).isOk());
  EXPECT_EQ(Narrow(text), "3 ft 7 in");
  std::unique_ptr<IntlListFormat> disjunction = IntlListFormat::Create("de", 1, 0);
  parts.Clear();
  ASSERT_TRUE(disjunction->Format({u"rot", u"blau"}, text, parts).isOk());
  EXPECT_EQ(Narrow(text), "rot oder blau");
}

}  // namespace
}  // namespace halvane::intl
