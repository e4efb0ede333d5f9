/*
 * Checks number formatting and parsing against a list of candidate languages taken from a form
 * element. Each helper call wraps a fake element in a LanguageTagIterator, which offers the
 * element's language, then the document's, then the application's. Formatters and parsers are
 * cached between calls, so the fixture empties the caches around each test, and a changed grouping
 * option needs another reset before it shows.
 */
#include "intl/locale/LocalizedNumbers.h"

#include <gtest/gtest.h>
#include <math.h>

#include "intl/locale/LocaleService.h"
#include "intl/locale/tests/LocaleTestSupport.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace halvane::intl::testing {
namespace {

// A null language means that the element or document declares none. The pointers are kept without
// copying the text, so callers pass literals.
class FakeElement final : public FormLanguageSource {
 public:
  FakeElement(const char* aElement, const char* aDocument, bool aResist = false)
      : mElement(aElement), mDocument(aDocument), mResist(aResist) {}
  RefPtr<InternedAtom> ElementLanguage() override {
    return mElement ? AtomizeUTF8(mElement) : nullptr;
  }
  RefPtr<InternedAtom> DocumentContentLanguage() override {
    return mDocument ? AtomizeUTF8(mDocument) : nullptr;
  }
  bool ShouldResistFingerprinting() override { return mResist; }

 private:
  const char* mElement;
  const char* mDocument;
  bool mResist;
};

class LocalizedNumbersTest : public LocaleTest {
 protected:
  void SetUp() override {
    LocaleTest::SetUp();
    ResetLocalizedNumbersForTesting();
    // Grouping is switched on for these tests and off again in TearDown, since the mirror is a
    // global that outlives the fixture.
    SetGrouping(true);
  }
  void TearDown() override {
    SetGrouping(false);
    ResetLocalizedNumbersForTesting();
    LocaleTest::TearDown();
  }
  static void SetGrouping(bool aOn) {
    // Stores straight into the mirror that static preferences are read from, without going through
    // the preference store.
    StaticPrefMirrors::gStaticMirror_dom_forms_number_grouping.store(aOn);
  }
  // The element is a by-value parameter, so it outlives the iterator that is built on it. A braced
  // pair such as {"de", nullptr} creates it in the call.
  static std::u16string Localize(double aValue, FakeElement aElement) {
    LanguageTagIterator languages(aElement);
    bqString out;
    // The marker keeps a failed localization apart from an empty result.
    if (!LocalizeNumber(aValue, languages, out)) return u"<none>";
    return std::u16string(out.get(), out.Length());
  }
  static double Parse(const char16_t* aText, FakeElement aElement) {
    LanguageTagIterator languages(aElement);
    return ParseLocalizedNumber(bqString(aText), languages);
  }
};

TEST_F(LocalizedNumbersTest, FormatsInTheFirstLanguageThatWorks) {
  EXPECT_EQ(Localize(1234.5, {"de", nullptr}), u"1.234,5");
  EXPECT_EQ(Localize(1234.5, {nullptr, "fr"}), u"1\u202F234,5");
  EXPECT_EQ(Localize(1234.5, {nullptr, nullptr}), u"1,234.5") << "the app locale, en-US";
  EXPECT_EQ(Localize(1.0 / 3, {"en", nullptr}), u"0.3333333333333333") << "16 places at most";
  SetGrouping(false);
  ResetLocalizedNumbersForTesting();  // the options are read when an entry is made
  EXPECT_EQ(Localize(1234.5, {"de", nullptr}), u"1234,5");
}

TEST_F(LocalizedNumbersTest, FingerprintingResistanceFormatsInEnUs) {

  // A German application locale makes the two outcomes differ: "1.234,5" normally, but "1,234.5"
  // when the element asks for fingerprinting resistance.
  LocaleService::GetInstance()->AssignAppLocales(ToArray({"de-DE", "en-US"}));
  EXPECT_EQ(Localize(1234.5, {nullptr, nullptr}), u"1.234,5");
  EXPECT_EQ(Localize(1234.5, {nullptr, nullptr, true}), u"1,234.5");
}

// A language counts only if it consumes the complete text; otherwise the next one is tried, and
// NaN means that none did.
TEST_F(LocalizedNumbersTest, ParsesWholeTextsOnly) {
  EXPECT_EQ(Parse(u"1.234,5", {"de", nullptr}), 1234.5);
  // "1,5x" is only partly German; English does not take it whole either.
  EXPECT_TRUE(isnan(Parse(u"1,5x", {"de", "en"})));
  // "1,234.5" stops German at the second separator; English reads it whole.
  EXPECT_EQ(Parse(u"1,234.5", {"de", "en"}), 1234.5);
  EXPECT_TRUE(isnan(Parse(u"", {"de", nullptr})));
  EXPECT_TRUE(isnan(Parse(u"abc", {"de", "fr"})));
}

TEST_F(LocalizedNumbersTest, CachesAreEmptiedAtShutdown) {
  // Formatting and parsing keep separate caches, so each must be filled before the shutdown phase
  // can show that both are emptied.
  EXPECT_EQ(Localize(1.5, {"de", "fr"}), u"1,5");
  EXPECT_EQ(Parse(u"1,5", {"it", nullptr}), 1.5);
  EXPECT_GE(LocalizedNumberFormatterCountForTesting(), 1u);
  EXPECT_GE(LocalizedNumberParserCountForTesting(), 1u);
  // Runs the registered shutdown entries without shutting down the process; the counts can still
  // be read afterwards.
  RunShutdownPhaseLists(ShutdownPhase::KelcomShutdownFinal);
  EXPECT_EQ(LocalizedNumberFormatterCountForTesting(), 0u);
  EXPECT_EQ(LocalizedNumberParserCountForTesting(), 0u);
}

}  // namespace
}  // namespace halvane::intl::testing
