// Compact locales: the fast parser of simple tags, the full-parser path, the default locale and a
// realm's override.
#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

#include "js/src/vm/CompactLocale.h"
#include "js/src/vm/Realm.h"

namespace js {
namespace {

std::string Describe(const CompactLocale& aLocale) {
  return std::string(aLocale.Language()) + "/" + std::string(aLocale.Script()) + "/" +
         std::string(aLocale.Region());
}

TEST(CompactLocale, FastParserReadsSimpleTags) {
  const struct {
    const char* tag;
    bool success;
    const char* subtags;
    size_t remaining;
  } cases[] = {
      {"en-US", true, "en//US", 0},
      {"en_US", true, "en//US", 0},
      {"zh-Hant-TW", true, "zh/Hant/TW", 0},
      {"es-419", true, "es//419", 0},
      {"haw", true, "haw//", 0},
      {"sr_Latn", true, "sr/Latn/", 0},
      {"en_US_POSIX", true, "en//US", 5},
      {"de-DE-u-co-phonebk", true, "de//DE", 12},
      {"EN-us", false, "//", 0},
      {"e", false, "//", 0},
      {"engl-US", false, "//", 0},
      {"en-us", true, "en//", 2},
  };
  for (const auto& c : cases) {
    SimpleLocaleTag parsed = ParseSimpleLocaleTag(c.tag, strlen(c.tag));
    EXPECT_EQ(parsed.success, c.success) << c.tag;
    EXPECT_EQ(Describe(parsed.locale), c.subtags) << c.tag;
    EXPECT_EQ(parsed.remaining, c.remaining) << c.tag;
  }
}

TEST(CompactLocale, FromStringCanonicalisesOrGivesUnd) {
  const struct {
    const char* tag;
    const char* subtags;
  } cases[] = {
      {"en-US", "en//US"},
      {"zh-Hant-TW", "zh/Hant/TW"},
      // Not for the case-sensitive fast parser; the full parser reads it.
      {"EN-us", "en//US"},
      {"de-Latn-DE-1996-u-co-phonebk", "de/Latn/DE"},
      // Deprecated subtags are replaced.
      {"iw-IL", "he//IL"},
      {"in", "id//"},
      // A language of five or more letters, and text that is no tag at all.
      {"abcde-FR", "und//"},
      {"12-!!", "und//"},
      {"", "und//"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(CompactLocaleFromString(c.tag, strlen(c.tag))), c.subtags) << c.tag;
  }
}

// Sets the library's default locale for the test and puts the old one back.
class DefaultLocale : public testing::Test {
 protected:
  void SetUp() override { mOld = uloc_getDefault(); }
  void TearDown() override {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(mOld.c_str(), &status);
  }
  static void Set(const char* aId) {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault(aId, &status);
    ASSERT_TRUE(U_SUCCESS(status));
  }

 private:
  std::string mOld;
};

TEST_F(DefaultLocale, KeepsLanguageScriptAndRegionOnly) {
  const struct {
    const char* id;
    const char* subtags;
  } cases[] = {
      {"en_US_POSIX", "en//US"},
      {"zh_Hant_TW", "zh/Hant/TW"},
      {"fr_CA", "fr//CA"},
  };
  for (const auto& c : cases) {
    Set(c.id);
    EXPECT_EQ(Describe(DefaultCompactLocale()), c.subtags) << c.id;
  }
}

TEST_F(DefaultLocale, RealmWithoutOverrideUsesIt) {
  Set("pt_BR");
  Realm realm;
  EXPECT_EQ(Describe(realm.GetLocaleSubtags()), "pt//BR");
}

TEST(RealmLocale, OverrideIsParsedOnceAndReplaced) {
  Realm realm;
  ASSERT_TRUE(realm.SetLocaleOverride("es-419"));
  EXPECT_EQ(Describe(realm.GetLocaleSubtags()), "es//419");
  ASSERT_TRUE(realm.SetLocaleOverride("und"));
  // Stored with unknown script and region, so that it is not parsed again.
  EXPECT_EQ(Describe(realm.GetLocaleSubtags()), "und/Zzzz/ZZ");
  EXPECT_EQ(Describe(realm.cachedLocaleSubtags), "und/Zzzz/ZZ");
}

}  // namespace
}  // namespace js
