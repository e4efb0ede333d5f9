/*
 * Checks language tags from parsing through canonical form to text. A tag is parsed into subtags,
 * extensions and private use, then canonicalised or completed in place, and finally written out;
 * parsing leaves order and case alone, so sorting and alias replacement show up after
 * canonicalisation. The tables pair an input with its expected result, and the Canonical() helper
 * folds the two kinds of failure into marker strings so that they fit the same table. Further
 * tests call the alias lookups and variant editing directly.
 */
#include "intl/components/Locale.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane::intl {
namespace {

std::string Str(const bqACString& aText) { return std::string(aText.BeginReading(), aText.Length()); }

// Does not copy: the text behind the view must outlive the parse call, as the string literals used
// here do.
std::span<const char> Span(std::string_view aText) { return {aText.data(), aText.size()}; }

// "!parse" when the tag does not parse, "!canon" when it does not canonicalise.
std::string Canonical(std::string_view aText) {
  Locale tag;
  if (LocaleParser::TryParse(Span(aText), tag).isErr()) return "!parse";
  if (tag.Canonicalize().isErr()) return "!canon";
  bqCString out;
  tag.ToString(out);
  return Str(out);
}

TEST(LanguageTagTest, BaseNameParsing) {
  struct Row {
    const char* mText;
    bool mOk;
    const char* mLanguage;
    const char* mScript;
    const char* mRegion;
    // A four-character variant must start with a digit, so "de-1a2b" has one variant and "de-a1b2"
    // fails. Four letters are no valid language, and an extension is an error for the base name
    // parser although the full parser takes it.
    uint32_t mVariants;
  } rows[] = {
      {"en", true, "en", "", "", 0},
      {"zh-Hant-TW", true, "zh", "Hant", "TW", 0},
      {"es-419", true, "es", "", "419", 0},
      {"sl-rozaj-biske-1994", true, "sl", "", "", 3},
      {"de-1a2b", true, "de", "", "", 1},
      {"de-a1b2", false, "", "", "", 0},
      {"abcd", false, "", "", "", 0},
      {"en-", false, "", "", "", 0},
      {"-en", false, "", "", "", 0},
      {"en--US", false, "", "", "", 0},
      {"en-u-ca-gregory", false, "", "", "", 0},
      {"", false, "", "", "", 0},
      {"abcdefghi", false, "", "", "", 0},
  };
  for (const Row& row : rows) {
    Locale tag;
    ParseResult result = LocaleParser::TryParseBaseName(Span(row.mText), tag);
    EXPECT_EQ(result.isOk(), row.mOk) << row.mText;
    // Rejected rows have no subtags to compare, and an unexpected failure has been reported just
    // above.
    if (!row.mOk || !result.isOk()) continue;
    EXPECT_EQ(tag.Language().View(), row.mLanguage) << row.mText;
    EXPECT_EQ(tag.Script().View(), row.mScript) << row.mText;
    EXPECT_EQ(tag.Region().View(), row.mRegion) << row.mText;
    EXPECT_EQ(tag.Variants().Length(), row.mVariants) << row.mText;
  }
  Locale tag;
  ASSERT_TRUE(LocaleParser::TryParseBaseName(Span("sl-rozaj-biske-1994"), tag).isOk());
  // Parsing keeps the order of the text; sorted, "1994" would come first.
  EXPECT_EQ(tag.Variants()[0].View(), "rozaj");
  EXPECT_EQ(tag.Variants()[1].View(), "biske");
  EXPECT_EQ(tag.Variants()[2].View(), "1994");
}

TEST(LanguageTagTest, FullTagParsing) {
  struct Row {
    const char* mText;
    // A repeated singleton such as a second "u" or "a" is an error, and so is a singleton with
    // nothing after it. Extension subtags need two characters, so "en-a-b" fails, while private
    // use allows one and "en-x-a" passes. Nine characters are too long in either.
    bool mOk;
  } rows[] = {
      {"en-u-ca-gregory-x-Private", true}, {"en-u-ca-gregory-u-nu-latn", false},
      {"de-a-foo-a-bar", false},           {"en_US", false},
      {"en-x", false},                     {"en-x-a", true},
      {"en-t", false},                     {"en-t-h0-hybrid", true},
      {"en-t-ja", true},                   {"en-u", false},
      {"en-u-ca-x-y-a-bcd", true},         {"x-private", false},
      {"en-a-b", false},                   {"en-x-abcdefghi", false},
  };
  for (const Row& row : rows) {
    Locale tag;
    EXPECT_EQ(LocaleParser::TryParse(Span(row.mText), tag).isOk(), row.mOk) << row.mText;
  }
  Locale tag;
  ASSERT_TRUE(LocaleParser::TryParse(Span("en-u-ca-gregory-x-Private"), tag).isOk());
  ASSERT_EQ(tag.Extensions().Length(), 1u);
  EXPECT_EQ(Str(tag.Extensions()[0]), "u-ca-gregory");
  // The capital "P" survives parsing; lower case comes with canonicalisation.
  EXPECT_EQ(Str(tag.PrivateUse()), "x-Private");
  EXPECT_EQ(tag.FindUExtension(), "u-ca-gregory");
  Locale withPrivate;
  ASSERT_TRUE(LocaleParser::TryParse(Span("en-u-ca-x-y-a-bcd"), withPrivate).isOk());
  // Private use takes everything after "x": "a-bcd" belongs to it and is not an extension of its
  // own, and "ca" is left without a type.
  EXPECT_EQ(Str(withPrivate.PrivateUse()), "x-y-a-bcd");
}

TEST(LanguageTagTest, Canonicalization) {
  struct Row {
    const char* mText;
    // An alias fills in just the fields the tag leaves open: "sh" becomes "sr-Latn", but "sh-Cyrl"
    // keeps its script, and "cnr" gains "ME" while "cnr-FR" keeps "FR". A repeated variant passes
    // the parser and is refused later, hence "!canon" and not "!parse".
    const char* mCanonical;
  } rows[] = {
      {"EN-latn-us", "en-Latn-US"},
      {"de-1996-1996", "!canon"},
      {"de-1901-1996", "de-1901-1996"},
      {"de-1996-1901", "de-1901-1996"},
      {"ja-Latn-hepburn-heploc", "ja-Latn-alalc97"},
      {"sgn-GR", "gss"},
      {"sgn-UK", "bfi"},
      {"sgn-826", "bfi"},
      {"sgn-CH", "sgn-CH"},
      {"sgn", "sgn"},
      {"no-bokmal", "nb"},
      {"no-nynorsk", "nn"},
      {"zh-guoyu-hakka", "hak"},
      {"zh-guoyu", "zh"},
      {"zh-xiang", "hsn"},
      {"art-lojban", "jbo"},
      {"aar-saaho", "ssy"},
      {"iw", "he"},
      {"aar", "aa"},
      {"tgl", "fil"},
      {"sh", "sr-Latn"},
      {"sh-Cyrl", "sr-Cyrl"},
      {"cnr", "sr-ME"},
      {"cnr-FR", "sr-FR"},
      {"prs", "fa-AF"},
      {"swc", "sw-CD"},
      {"de-062", "de-034"},
      {"en-UK", "en-GB"},
      {"hy-172", "hy-AM"},
      {"ru-172", "ru-RU"},
      {"az-172", "az-AZ"},
      {"ab-172", "ab-GE"},
      {"kk-172", "kk-KZ"},
      {"fr-172", "fr-RU"},
      {"vic-AN", "vic-SX"},
      {"nl-AN", "nl-CW"},
      {"ku-Arab-NT", "ku-Arab-IQ"},
      {"sk-200", "sk-SK"},
      {"bs-890", "bs-BA"},
      {"und-Qaai", "und-Zinh"},
      {"de-aaland", "de-AX"},
      {"el-polytoni", "el-polyton"},
      {"hy-arevela", "hy"},
      {"en-u-ca-gregory-x-Private", "en-u-ca-gregory-x-private"},
      {"de-u-kn-yes", "de-u-kn"},
      {"de-u-kn-true", "de-u-kn"},
      {"de-u-kn-false", "de-u-kn-false"},
      {"de-u-nu-latn-ca-buddhist-nu-arab", "de-u-ca-buddhist-nu-latn"},
      {"de-u-foo-bar-foo", "de-u-bar-foo"},
      {"en-t-EN-LATN-m0-names", "en-t-en-latn-m0-prprname"},
      {"en-u-ca-gregory-a-bcd", "en-a-bcd-u-ca-gregory"},
      {"en-u-ca-islamicc", "en-u-ca-islamic-civil"},
      {"en-u-tz-est5edt", "en-u-tz-usnyc"},
      {"en-u-rg-cn11", "en-u-rg-cnbj"},
      {"en-u-ms-imperial-ks-primary", "en-u-ks-level1-ms-uksystem"},
      {"en-t-m0-beta-metsehaf-d0-name", "en-t-d0-charname-m0-betamets"},
      {"en-t-iw-h0-hybrid", "en-t-he-h0-hybrid"},
  };
  // For a region that was split up, the language picks the successor: "172" becomes AM for "hy"
  // and KZ for "kk", but RU for "fr", which has no closer match. In a "u" extension the first of
  // two equal keys wins and keys are sorted, so "nu-latn-ca-buddhist-nu-arab" ends as
  // "ca-buddhist-nu-latn". The value "true" is dropped, "false" is kept, and extensions are
  // ordered by their singleton.
  for (const Row& row : rows) {
    EXPECT_EQ(Canonical(row.mText), row.mCanonical) << row.mText;
  }
}

TEST(LanguageTagTest, ComplexRegionFollowsIcuLikelySubtags) {
  // The successor of a split region is the likely region of the language (with its script)
  // in ICU's own data, when it is one of the successors.
  Locale tag;
  ASSERT_TRUE(LocaleParser::TryParse(Span("ku-Cyrl-172"), tag).isOk());
  Locale likely;
  ASSERT_TRUE(LocaleParser::TryParse(Span("ku-Cyrl"), likely).isOk());
  // The expected region is worked out from ICU at run time, so a change in its likely subtags does
  // not break the test.
  ASSERT_TRUE(likely.AddLikelySubtags().isOk());
  ASSERT_TRUE(tag.Canonicalize().isOk());
  // Has to match the successors that canonicalisation knows for "172"; the first, "RU", is also
  // the fallback when the likely region is not among them.
  const char* successors[] = {"RU", "AM", "AZ", "BY", "GE", "KG", "KZ", "MD", "TJ", "TM", "UA", "UZ"};
  bool listed = false;
  for (const char* s : successors) listed |= likely.Region().EqualTo(s);
  EXPECT_EQ(tag.Region().View(), listed ? likely.Region().View() : std::string_view("RU"));
}

TEST(LanguageTagTest, UnicodeExtensionTypes) {
  struct Row {
    const char* mText;
    // Parts between hyphens need 3 to 8 characters: "ab" is too short, "abcdefghi" has nine, and a
    // hyphen at either end leaves an empty part. The empty type itself is accepted.
    bool mOk;
  } rows[] = {{"", true},           {"gregory", true}, {"islamic-civil", true}, {"ab", false},
              {"abcdefghi", false}, {"a-bc", false},   {"abc-", false},         {"-abc", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(LocaleParser::CanParseUnicodeExtensionType(row.mText).isOk(), row.mOk) << row.mText;
  }
}

TEST(LanguageTagTest, VariantOrderAndEdits) {
  VariantSubtag a, b, c, d;
  a.Set("abcde");
  b.Set("abcdef");
  c.Set("1994");
  d.Set("biske");
  // A variant that is the beginning of another sorts first, and digits sort before letters, so
  // "1994" precedes "biske".
  EXPECT_TRUE(VariantLess(a, b));
  EXPECT_FALSE(VariantLess(b, a));
  EXPECT_TRUE(VariantLess(c, d));

  Locale tag;
  ASSERT_TRUE(LocaleParser::TryParse(Span("de-1901-biske-rozaj"), tag).isOk());
  ASSERT_TRUE(tag.CanonicalizeBaseName().isOk());
  EXPECT_NE(tag.FindVariant("biske"), nullptr);
  // The whole subtag must match; a beginning such as "bisk" finds nothing.
  EXPECT_EQ(tag.FindVariant("bisk"), nullptr);
  tag.InsertVariantSorted("alalc97");
  // The repeat changes nothing: the list stays "1901", "alalc97", "biske", "rozaj". A second copy
  // would move "biske" to index 3 and make the next call erase the wrong variant.
  tag.InsertVariantSorted("alalc97");
  // Both indexes refer to the list as it stands before the call; "rozaj" is at 3 then and would be
  // at 2 once "1901" had gone.
  tag.EraseVariants(0, 3);  // "1901" and "rozaj"
  bqCString out;
  tag.ToString(out);
  EXPECT_EQ(Str(out), "de-alalc97-biske");
}

TEST(LanguageTagDeathTest, ErasingFromAnEmptyVariantListStops) {
  Locale tag;
  // The assertion ends the process, so gtest runs the statement in a child process and looks for
  // the text in its error output.
  EXPECT_DEATH(tag.EraseVariant(0), "HLV_RELEASE_ASSERT");
}

TEST(LanguageTagTest, SignLanguagesAndAliasTables) {
  struct Row {
    const char* mRegion;
    const char* mLanguage;
  } rows[] = {{"UK", "bfi"}, {"826", "bfi"}, {"CH", "sgn"}, {"DD", "gsg"}, {"280", "gsg"}};
  for (const Row& row : rows) {
    LanguageSubtag language;
    language.Set("sgn");
    RegionSubtag region;
    region.Set(row.mRegion);
    // The result tells whether the language was replaced. Switzerland has no single sign language
    // in the table, so the call returns false and "sgn" stays.
    EXPECT_EQ(SignLanguageMapping(language, region), std::string_view(row.mLanguage) != "sgn");
    EXPECT_EQ(language.View(), row.mLanguage) << row.mRegion;
  }
  EXPECT_STREQ(ReplaceSubdivisionType("frgua"), "gpzzzz");
  EXPECT_STREQ(ReplaceSubdivisionType("usvi"), "vizzzz");
  // Null means that there is no alias and the value stands as it is, which also holds for the
  // already canonical "utc" below.
  EXPECT_EQ(ReplaceSubdivisionType(""), nullptr);
  EXPECT_STREQ(ReplaceTimeZoneType("zulu"), "utc");
  EXPECT_STREQ(ReplaceTimeZoneType("aqams"), "aqmcm");
  EXPECT_EQ(ReplaceTimeZoneType("utc"), nullptr);
  // ICUError has no value for a duplicate variant, so it becomes the general internal error;
  // running out of memory keeps its own value.
  EXPECT_EQ(ToICUError(CanonicalizationError::DuplicateVariant), ICUError::InternalError);
  EXPECT_EQ(ToICUError(CanonicalizationError::OutOfMemory), ICUError::OutOfMemory);
}

TEST(LanguageTagTest, LikelySubtags) {
  struct Row {
    const char* mText;
    // Picks the direction: true fills in missing subtags, false removes those that can be inferred
    // again. "zh-Hant-TW" shrinks to "zh-TW", since the region alone already implies the script.
    // Variants, extensions and private use pass through in both directions.
    bool mAdd;
    const char* mResult;
  } rows[] = {
      // Results from ICU 72's likely-subtags data.
      {"und", true, "en-Latn-US"},
      {"en-Latn-US", true, "en-Latn-US"},
      {"zh-Hant", true, "zh-Hant-TW"},
      {"sr", true, "sr-Cyrl-RS"},
      {"de-1996-u-ca-gregory", true, "de-Latn-DE-1996-u-ca-gregory"},
      {"en-Latn-US", false, "en"},
      {"en", false, "en"},
      {"zh-Hant-TW", false, "zh-TW"},
      {"de-Latn-DE-x-foo", false, "de-x-foo"},
  };
  for (const Row& row : rows) {
    Locale tag;
    ASSERT_TRUE(LocaleParser::TryParse(Span(row.mText), tag).isOk()) << row.mText;
    ICUResult result = row.mAdd ? tag.AddLikelySubtags() : tag.RemoveLikelySubtags();
    ASSERT_TRUE(result.isOk()) << row.mText;
    bqCString out;
    tag.ToString(out);
    EXPECT_EQ(Str(out), row.mResult) << row.mText;
  }
}

TEST(LanguageTagTest, SerialisationAndIcuIdentifiers) {
  Locale tag;
  tag.Language().Set("fr");
  bqCString out;
  tag.ToString(out);
  EXPECT_EQ(Str(out), "fr");
  EXPECT_EQ(tag.TagLength(), 2u);

  tag.ReplaceUExtension("u-ca-gregory");
  // Replaces the whole "u" extension and does not merge keywords, so "ca-gregory" is gone from the
  // text below.
  tag.ReplaceUExtension("u-nu-latn");
  tag.SetPrivateUse("x-a");
  // The string still holds "fr" from before; ToString() overwrites it and does not append.
  tag.ToString(out);
  EXPECT_EQ(Str(out), "fr-u-nu-latn-x-a");
  // The length is worked out without writing the tag and must agree with ToString(): "fr",
  // "-u-nu-latn" and "-x-a" give 2 + 10 + 4 = 16.
  EXPECT_EQ(tag.TagLength(), out.Length());

  bqCString id;
  // Turns ICU's form into a language tag: the underscore becomes a hyphen and the calendar keyword
  // becomes "ca" in a "u" extension.
  ASSERT_TRUE(LocaleIdToLanguageTag("de_DE@calendar=buddhist", id).isOk());
  EXPECT_EQ(Str(id), "de-DE-u-ca-buddhist");
}

}  // namespace
}  // namespace halvane::intl
