// Exception lists: where entries are filed, which loads they exempt, and the gates of category,
// private browsing and content-blocking category.
#include <gtest/gtest.h>

#include "vazazar/url-classifier/UrlClassifierExceptionList.h"
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

namespace urlclassifiertest {
namespace {

using halvane::net::UrlClassifierExceptionList;
using halvane::net::UrlClassifierExceptionListEntry;
using Entry = bqIUrlClassifierExceptionListEntry;

// Builds entries and asks a list about a load. The tests combine the two and vary one condition
// per row.
class ExceptionListTest : public UrlClassifierTest {
 protected:
  // The defaults describe the widest entry: any top-level page, baseline category, normal and
  // private loads, no content-blocking filter. A test therefore names just the restriction it is
  // about.
  static RefPtr<UrlClassifierExceptionListEntry> MakeEntry(
      const char* aPattern, const char* aTopLevel = "",
      uint8_t aCategory = Entry::CATEGORY_BASELINE, bool aPrivateOnly = false,
      bqCStringArray aFilters = {}) {
    RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
    // Init is expected to succeed here. Tests of refused patterns build their entries by hand.
    EXPECT_EQ(BQ_OK, entry->Init(aCategory, bqDependentCString(aPattern),
                                 bqDependentCString(aTopLevel), aPrivateOnly, aFilters, {}));
    return entry;
  }
  bool Matches(bqIUrlClassifierExceptionList* aList, const char* aURI, const char* aTop,
               bool aPrivate = false) {
    // Starts as true so that an expected false must have been written by the list.
    bool result = true;
    // A null aTop stands for a load without a top-level page and is passed on as a null URI, which
    // the list accepts.
    bqCOMPtr<bqIURI> top = aTop ? NewURI(aTop) : nullptr;
    EXPECT_EQ(BQ_OK, aList->Matches(NewURI(aURI), top, aPrivate, &result));
    return result;
  }
};

// An entry without a top-level pattern exempts its URL under any page and without a page. An entry
// with one applies under a matching page and not when the page differs or is absent.
TEST_F(ExceptionListTest, EntriesMatchByTheirSiteAndTopLevelPattern) {
  RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
  ASSERT_EQ(BQ_OK, list->Init(bqDependentCString("tracking-protection")));
  // The host wildcard covers the bare domain too: cdn.tracker.example and tracker.example both
  // match. The path still has to fit, so /pixel.gif is not exempt.
  ASSERT_EQ(BQ_OK, list->AddEntry(MakeEntry("*://*.tracker.example/script/*")));
  ASSERT_EQ(BQ_OK, list->AddEntry(MakeEntry("https://ads.example/*", "https://news.example/*")));
  struct Row {
    const char* mName;
    const char* mURI;
    const char* mTop;
    bool mExpected;
  } rows[] = {
      {"any page exempts the site's matching URL", "https://cdn.tracker.example/script/a.js",
       "https://other.example/", true},
      {"also without a top-level page", "http://tracker.example/script/b.js", nullptr, true},
      {"another path of the site", "https://cdn.tracker.example/pixel.gif",
       "https://other.example/", false},
      {"top-level entry under its page", "https://ads.example/x.js", "https://news.example/story",
       true},
      {"top-level entry under another page", "https://ads.example/x.js", "https://other.example/",
       false},
      {"top-level entry without a page", "https://ads.example/x.js", nullptr, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mExpected, Matches(list, row.mURI, row.mTop)) << row.mName;
  }
  bqTArray<bqCOMPtr<Entry>> entries;
  ASSERT_EQ(BQ_OK, list->TestGetEntries(entries));
  ASSERT_EQ(2u, entries.Length());
  bqCString pattern;
  // The pattern comes back exactly as it was given to Init, wildcards included.
  ASSERT_EQ(BQ_OK, entries[0]->GetUrlPattern(pattern));
  EXPECT_TRUE(pattern.EqualsLiteral("*://*.tracker.example/script/*"));
}

// Each row adds one entry for the same URL and varies a single gate, so a false result can be
// traced to that gate. A convenience entry needs both the convenience and the baseline preference,
// while a baseline entry needs the baseline one.
TEST_F(ExceptionListTest, GatesOfCategoryPrivacyAndContentBlockingCategory) {
  struct Row {
    const char* mName;
    uint8_t mCategory;
    bool mPrivateOnly;
    // In the rows a null filter means an entry without filters, a null mOffPref leaves both
    // preferences on, and a null mCategoryPref is set as an empty string.
    const char* mFilter;
    const char* mOffPref;
    const char* mCategoryPref;
    bool mPrivate;
    bool mExpected;
  } rows[] = {
      {"convenience with both on", Entry::CATEGORY_CONVENIENCE, false, nullptr, nullptr, nullptr,
       false, true},
      {"convenience, convenience off", Entry::CATEGORY_CONVENIENCE, false, nullptr,
       "privacy.trackingprotection.allow_list.convenience.enabled", nullptr, false, false},
      {"convenience, baseline off", Entry::CATEGORY_CONVENIENCE, false, nullptr,
       "privacy.trackingprotection.allow_list.baseline.enabled", nullptr, false, false},
      {"baseline, baseline off", Entry::CATEGORY_BASELINE, false, nullptr,
       "privacy.trackingprotection.allow_list.baseline.enabled", nullptr, false, false},
      {"internal, both off", Entry::CATEGORY_INTERNAL_PREF, false, nullptr,
       "privacy.trackingprotection.allow_list.baseline.enabled", nullptr, false, true},
      {"private only, normal load", Entry::CATEGORY_BASELINE, true, nullptr, nullptr, nullptr,
       false, false},
      {"private only, private load", Entry::CATEGORY_BASELINE, true, nullptr, nullptr, nullptr,
       true, true},
      {"filter, other category", Entry::CATEGORY_BASELINE, false, "strict", nullptr, "standard",
       false, false},
      {"filter, same category", Entry::CATEGORY_BASELINE, false, "strict", nullptr, "strict", false,
       true},
      {"filter, empty category", Entry::CATEGORY_BASELINE, false, "strict", nullptr, "", false,
       true},
  };
  for (const Row& row : rows) {
    // An earlier row may have switched one of these off, so both are turned on again before the
    // row's own change.
    SetBoolPref("privacy.trackingprotection.allow_list.baseline.enabled", true);
    SetBoolPref("privacy.trackingprotection.allow_list.convenience.enabled", true);
    // An entry filtered to "strict" is left out when this preference says "standard", matches on
    // "strict", and also matches when the preference is empty: an unset category does not exclude
    // it.
    SetStringPref("browser.contentblocking.category", row.mCategoryPref ? row.mCategoryPref : "");
    if (row.mOffPref) {
      SetBoolPref(row.mOffPref, false);
    }
    bqCStringArray filters;
    if (row.mFilter) {
      filters.AppendElement(bqCString(row.mFilter));
    }
    // A new list for every row, since an entry from an earlier row would match the same URL and
    // hide a closed gate.
    RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
    ASSERT_EQ(BQ_OK, list->AddEntry(MakeEntry("https://tracker.example/*", "", row.mCategory,
                                              row.mPrivateOnly, std::move(filters))));
    EXPECT_EQ(row.mExpected,
              Matches(list, "https://tracker.example/a.js", "https://site.example/", row.mPrivate))
        << row.mName;
  }
}

// Unusable input is turned away at two points: AddEntry refuses entries whose patterns do not hold
// up, and Init refuses a category outside the known ones.
TEST_F(ExceptionListTest, BadPatternsAndArgumentsAreRefused) {
  RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
  // The faults, row by row: a URL pattern without a scheme, one whose host is nothing but a
  // wildcard, and a good URL pattern with a top-level part that is not a pattern.
  struct Row {
    const char* mPattern;
    const char* mTopLevel;
  } rows[] = {{"tracker.example/*", ""},
              {"https://*/*", ""},
              {"https://tracker.example/*", "news.example"}};
  for (const Row& row : rows) {
    RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
    (void)entry->Init(Entry::CATEGORY_BASELINE, bqDependentCString(row.mPattern),
                      bqDependentCString(row.mTopLevel), false, {}, {});  // AddEntry decides
    EXPECT_EQ(BQ_ERROR_INVALID_ARG, list->AddEntry(entry)) << row.mPattern;
  }
  bqTArray<bqCOMPtr<Entry>> entries;
  ASSERT_EQ(BQ_OK, list->TestGetEntries(entries));
  // A refused entry must leave no trace in the list, not just return an error.
  EXPECT_TRUE(entries.IsEmpty());
  RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
  // The pattern here is well formed, so the refusal is due to the category value 3 alone.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            entry->Init(3, bqDependentCString("https://a.example/*"), bqCString(), false, {}, {}));
  bool result = false;
  // The load's URI is required. The top-level URI is null here as well, but that alone is
  // accepted, as the pattern test shows.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, list->Matches(nullptr, nullptr, false, &result));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, list->AddEntry(nullptr));
}

// The text is compared in full, so a change in wording, order or separator in Describe has to be
// made here too. Two filters are given to show the ", " between list items.
TEST_F(ExceptionListTest, DescribeNamesEveryField) {
  bqCStringArray filters, features;
  filters.AppendElement(bqCString("strict"));
  filters.AppendElement(bqCString("custom"));
  features.AppendElement(bqCString("tracking-protection"));
  RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
  ASSERT_EQ(BQ_OK, entry->Init(Entry::CATEGORY_CONVENIENCE, bqDependentCString("*://a.example/*"),
                               bqDependentCString("https://b.example/*"), true, filters, features));
  bqCString text;
  ASSERT_EQ(BQ_OK, entry->Describe(text));
  EXPECT_STREQ(
      "UrlClassifierExceptionListEntry(urlPattern='*://a.example/*', "
      "topLevelUrlPattern='https://b.example/*', isPrivateBrowsingOnly=true, "
      "filterContentBlockingCategories=[strict, custom], "
      "classifierFeatures=[tracking-protection])",
      text.get());
}

}  // namespace
}  // namespace urlclassifiertest
