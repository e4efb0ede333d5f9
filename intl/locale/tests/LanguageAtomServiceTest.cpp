/*
 * Checks how language tags map to font language groups, how encodings map to a language, and which
 * quotation marks a language gets. Tags are passed as interned atoms, so equal results can be
 * compared by pointer. The group cache, the encoding table and the quotation map hold state
 * between calls, and the tests follow each through filling, reuse or shutdown.
 */
#include "intl/locale/LanguageAtomService.h"

#include <gtest/gtest.h>

#include "intl/encoding/Encoding.h"
#include "intl/locale/QuotationMarks.h"
#include "intl/locale/tests/LocaleTestSupport.h"
#include "kelcom/atoms/bqQzAtoms.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::intl::testing {
namespace {

RefPtr<InternedAtom> Atom(const char* aText) { return AtomizeUTF8(aText); }

std::string Text(InternedAtom* aAtom) {
  bqCString text;
  aAtom->ToUTF8String(text);
  return Str(text);
}

using LanguageAtomServiceTest = LocaleTest;

// A script subtag outweighs the language, so "en-Cyrl" is Cyrillic. For Chinese, script and region
// decide together: "zh-Hant" alone gives zh-TW, with HK it gives zh-HK, and plain "zh" gives
// zh-CN. Tags that are malformed or not known end in x-unicode.
TEST_F(LanguageAtomServiceTest, LanguageGroups) {
  struct Row {
    const char* mLanguage;
    const char* mGroup;
  } rows[] = {
      {"en", "x-western"},      {"en-Cyrl", "x-cyrillic"}, {"ja", "ja"},
      {"zh-Hant-HK", "zh-HK"},  {"zh-Hant", "zh-TW"},      {"zh-HK", "zh-HK"},
      {"zh", "zh-CN"},          {"zh-SG", "zh-CN"},        {"X-Western", "x-western"},
      {"x-klingon", "x-unicode"}, {"de_DE", "x-western"},  {"de-x-foo", "x-western"},
      {"sr-Latn", "x-western"}, {"sr", "x-cyrillic"},      {"hy", "x-armn"},
      {"12", "x-unicode"},      {"ko-KR", "ko"},           {"th", "th"},
      {"el", "el"},             {"he", "he"},              {"ar-EG", "ar"},
      {"hi", "x-devanagari"},   {"ta", "x-tamil"},         {"am", "x-ethi"},
  };
  LanguageAtomService* service = LanguageAtomService::GetService();
  for (const Row& row : rows) {
    RefPtr<InternedAtom> language = Atom(row.mLanguage);
    InternedAtom* group = service->GetLanguageGroup(language);
    EXPECT_EQ(Text(group), row.mGroup) << row.mLanguage;
    // The service returns a raw pointer without a reference, so a group must be an atom that
    // nobody has to keep alive.
    EXPECT_TRUE(group->IsStatic()) << row.mLanguage;
  }
}

// Relies on an empty cache at the start: the first lookup adds one entry, and the second returns
// the same atom and adds none.
TEST_F(LanguageAtomServiceTest, TheCacheAnswersTheSecondTime) {
  LanguageAtomService* service = LanguageAtomService::GetService();
  RefPtr<InternedAtom> language = Atom("fr-CA");
  InternedAtom* first = service->GetLanguageGroup(language);
  EXPECT_EQ(service->CachedCountForTesting(), 1u);
  EXPECT_EQ(service->GetLanguageGroup(language), first);
  EXPECT_EQ(service->CachedCountForTesting(), 1u);
}

TEST_F(LanguageAtomServiceTest, LocaleLanguageAndEncodings) {
  // The regional entry is French and the interface entry English, so "fr-ca" shows that the
  // language comes from the regional settings, in lower case.
  winpal::SetLocaleEnvironment({"", "", "", "fr_CA.UTF-8", "en_US.UTF-8"});
  InternedAtom* locale = LanguageAtomService::GetService()->GetLocaleLanguage();
  EXPECT_EQ(Text(locale), "fr-ca");
  InitEncodingLanguageGroups();
  // Neither utf-8 nor x-user-defined points to a language, so both fall back to the user's locale
  // language, which is not a group atom. Encodings tied to one script keep their fixed answer.
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("utf-8")), locale);
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("x-user-defined")), locale);
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("gbk")), bqQzAtoms::zh_cn);
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("big5")), bqQzAtoms::zh_tw);
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("koi8-u")),
            bqQzAtoms::x_cyrillic);
  // Shutdown drops the stored entries; later lookups then return null and do not build them again.
  ShutdownEncodingLanguageGroups();
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("utf-8")), nullptr);
  EXPECT_EQ(LanguageGroupForEncoding(encoding::Encoding::ForLabel("x-user-defined")), nullptr);
}

// The four marks are outer opening, outer closing, inner opening and inner closing. The length is
// passed explicitly, so the array needs no terminator.
std::u16string Quotes(const char* aLanguage) {
  RefPtr<InternedAtom> language = AtomizeUTF8(aLanguage);
  const QuoteSet* set = QuotationMarksForLanguage(language);
  return set ? std::u16string(set->mChars, 4) : u"none";
}

// Lookup drops trailing subtags until an entry fits, and it minds letter case: "fr-CH" has inner
// marks of its own, while "fr-ch" ends at the entry for "fr". In the same way "zh-Hant-TW" gets
// corner brackets, but "zh-TW" falls back to "zh".
TEST_F(LanguageAtomServiceTest, QuotationMarks) {
  struct Row {
    const char* mLanguage;
    const char16_t* mQuotes;
  } rows[] = {
      {"de-AT", u"\u201E\u201C\u201A\u2018"}, {"fr-CH", u"\u00AB\u00BB\u2039\u203A"},
      {"fr-ch", u"\u00AB\u00BB\u00AB\u00BB"}, {"zh-Hant-TW", u"\u300C\u300D\u300E\u300F"},
      {"zh-TW", u"\u201C\u201D\u2018\u2019"}, {"az-Cyrl-AZ", u"\u00AB\u00BB\u2039\u203A"},
      {"123", u"none"},                       {"tlh", u"none"},
      {"en", u"\u201C\u201D\u2018\u2019"},    {"uz", u"\u201C\u201D\u2019\u2018"},
  };
  for (const Row& row : rows) EXPECT_EQ(Quotes(row.mLanguage), row.mQuotes) << row.mLanguage;
}

TEST_F(LanguageAtomServiceTest, QuoteMapIsEmptiedAtShutdown) {
  // The first lookup fills the map, so the shutdown phase has something to empty.
  EXPECT_NE(Quotes("de"), u"none");
  RunShutdownPhaseLists(ShutdownPhase::KelcomShutdownFinal);
  // A later use builds it anew.
  EXPECT_EQ(Quotes("de"), u"\u201E\u201C\u201A\u2018");
}

}  // namespace
}  // namespace halvane::intl::testing
