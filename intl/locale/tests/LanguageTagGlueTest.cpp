/*
 * Exercises the three tag functions: parsing text into a handle, matching a handle against a
 * range, and freeing it. Parsing returns null for malformed text, and the other two accept null,
 * so the helpers need no branch for a failed parse. The caller owns each handle and frees it once.
 */
#include "intl/locale/LanguageTagGlue.h"

#include <gtest/gtest.h>

namespace {

bool Parses(const char* aText) {
  bqCString text(aText);
  LanguageTagHandle* tag = language_tag_parse(&text);
  language_tag_free(tag);
  return tag != nullptr;
}

// False can mean two things: the range does not fit, or the tag did not parse, as in the row with
// the empty tag.
bool Matches(const char* aTag, const char* aRange) {
  bqCString text(aTag);
  bqCString range(aRange);
  LanguageTagHandle* tag = language_tag_parse(&text);
  bool result = language_tag_matches_range(tag, &range);
  language_tag_free(tag);
  return result;
}

// Only the form counts, not whether subtags are registered. A subtag has at most eight characters,
// so "abcdefghi" fails, and a singleton such as "x" or "u" needs at least one subtag after it.
TEST(LanguageTagGlueTest, WellFormedness) {
  struct Row {
    const char* mText;
    bool mOk;
  } rows[] = {
      {"en", true},          {"en-US", true},         {"zh-yue-HK", true},
      {"zh-min-nan", true},  {"sl-rozaj-biske", true}, {"de-DE-u-co-phonebk", true},
      {"en-a-bbb-a-ccc", true},  // repeated singletons are a validity matter, not form
      {"x-private", true},   {"X-a-b", true},          {"abcd", true},  // four-letter language
      {"en_US", false},      {"abcdefghi", false},     {"en-", false},
      {"-en", false},        {"en--US", false},        {"x", false},
      {"en-x", false},       {"en-u", false},          {"en-x-abcdefghi", false},
      {"", false},           {"\xC3\xA9n", false},     {"en-\xFF", false},
  };
  for (const Row& row : rows) EXPECT_EQ(Parses(row.mText), row.mOk) << row.mText;
}

// Tags like "i-klingon" do not fit the general syntax, since a language has at least two letters.
// They pass only as whole known tags, in any letter case, which is why "i-foo" fails.
TEST(LanguageTagGlueTest, EveryGrandfatheredTagParses) {
  const char* tags[] = {"en-GB-oed", "i-ami",     "i-bnn",     "i-default",  "i-enochian",
                        "i-hak",     "i-klingon", "i-lux",     "i-mingo",    "i-navajo",
                        "i-pwn",     "i-tao",     "i-tay",     "i-tsu",      "sgn-BE-FR",
                        "sgn-BE-NL", "sgn-CH-DE", "art-lojban", "cel-gaulish", "no-bok",
                        "no-nyn",    "zh-guoyu",  "zh-hakka",  "zh-min",     "zh-min-nan",
                        "zh-xiang"};
  for (const char* tag : tags) EXPECT_TRUE(Parses(tag)) << tag;
  EXPECT_TRUE(Parses("I-KLINGON"));
  EXPECT_FALSE(Parses("i-foo"));
}

// Extra tag subtags may be skipped while looking for the next range subtag: "de-DE" matches
// "de-Latn-DE" by passing over "Latn". A singleton stops the skipping, so "de-x-DE" does not
// match, and a tag that runs out first, such as "en" against "en-US", fails too.
TEST(LanguageTagGlueTest, ExtendedFiltering) {
  struct Row {
    const char* mTag;
    const char* mRange;
    bool mMatches;
  } rows[] = {
      {"de-DE", "de-*-DE", true},         {"de-Latn-DE", "de-*-DE", true},
      {"de-Latn-DE-1996", "de-*-DE", true}, {"de-Deva", "de-*-DE", false},
      {"de-Latn-DE", "de-DE", true},      {"de-x-DE", "de-DE", false},
      {"en", "*", true},                  {"x-private", "*", true},
      {"EN-us", "en", true},              {"en", "en-US", false},
      {"fr", "en", false},                {"en", "", false},
      {"", "*", false},                   {"de-DE", "*-DE", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Matches(row.mTag, row.mRange), row.mMatches) << row.mTag << " / " << row.mRange;
  }
  bqCString range("*");
  // Even "*" does not match a null handle.
  EXPECT_FALSE(language_tag_matches_range(nullptr, &range));
  language_tag_free(nullptr);
}

}  // namespace
