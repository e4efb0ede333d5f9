/*
 * Tests the category manager by changing categories and comparing both the stored content and the
 * notifications sent. The fixture registers one recording observer for the three topics;
 * TakeNotifications runs the pending events and hands over what was recorded since the last call,
 * so a test must take the lines of its preparation first if it wants to see only later ones.
 * Entries and CategoryNames read the content back and check the rules of the enumerators on the
 * way. Further tests cover memory reports, long strings, a damaged arena header and creating the
 * services a category names.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/memory/tests/ReportCollector.h"
#include "kelcom/services/bqIObserverService.h"

namespace halvane::testing {
namespace {

// SetUp and TearDown both loop over this list, so a topic added here is registered and removed
// again without further changes.
constexpr const char* kTopics[] = {"kelcom-category-entry-added", "kelcom-category-entry-removed",
                                   "kelcom-category-cleared"};

// Records "topic entry category" for every category notification.
class CategoryLog final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  // Tells the two kinds of subject apart: an entry can be read as a C string and gives its name,
  // while clearing a whole category passes the manager itself, logged as <manager>. Anything else
  // shows up as <?> and fails the comparison in the test.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override {
    bqCString entry;
    if (!components::GetComponentsHooks().readCStringSupports(aSubject, entry)) {
      // The manager is cast to bqICategoryManager first, so that the pointers are compared as the
      // same base; a class with several interfaces has more than one address for its parts.
      entry.AssignChars(aSubject ==
                                static_cast<bqICategoryManager*>(bqCategoryManager::GetSingleton())
                            ? "<manager>"
                            : "<?>");
    }
    std::string category;
    // Null data leaves the category empty. Each unit is cut down to one char, which is enough for
    // the ASCII names used in these tests.
    for (const char16_t* p = aData; p && *p; ++p) {
      category.push_back(char(*p));
    }
    mLines.push_back(std::string(aTopic) + " " + entry.get() + " " + category);
    return BQ_OK;
  }
  std::vector<std::string> mLines;

 private:
  // Private, so the log can only go away through its last Release; a CategoryLog on the stack
  // would not compile.
  ~CategoryLog() = default;
};

BQ_IMPL_ISUPPORTS(CategoryLog, bqIObserver)

class CategoryManagerTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    InitManager();
    // A borrowed pointer to the singleton, valid only while the manager set up above is running.
    mCategories = bqCategoryManager::GetSingleton();
    mLog = new CategoryLog();
    bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance();
    for (const char* topic : kTopics) {
      EXPECT_EQ(obs->AddObserver(mLog, topic, false), BQ_OK);
    }
  }
  void TearDown() override {
    // Delivers what is still queued while the log is registered, so no notice is left over for the
    // steps that follow.
    RunPendingEvents();
    // Without an observer service there is nothing to detach from, and the removal is skipped.
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
      for (const char* topic : kTopics) {
        EXPECT_EQ(obs->RemoveObserver(mLog, topic), BQ_OK);
      }
    }
    mLog = nullptr;
    ComponentsTest::TearDown();
  }

  // Returns the lines recorded since the last call. The events must run first, because
  // notifications are queued and an immediate look would miss them.
  std::vector<std::string> TakeNotifications() {
    RunPendingEvents();
    std::vector<std::string> lines = std::move(mLog->mLines);
    // A vector that has been moved from is valid but its content is not specified, so it is
    // cleared before it records again.
    mLog->mLines.clear();
    return lines;
  }

  // Returns the entries of a category as name=value, in the order of enumeration. An unknown
  // category gives an empty list, not an error, since EnumerateCategory must return BQ_OK there
  // too.
  std::vector<std::string> Entries(const char* aCategory) {
    std::vector<std::string> result;
    RefPtr<bqISimpleEnumerator> entries;
    EXPECT_EQ(BQ_OK, mCategories->EnumerateCategory(bqDependentCString(aCategory),
                                                    getter_AddRefs(entries)));
    bool more = false;
    // Ends on a failing call as well as on a false answer, so a broken enumerator cannot keep the
    // loop running.
    while (BQ_SUCCEEDED(entries->HasMoreElements(&more)) && more) {
      RefPtr<bqISupports> element;
      EXPECT_EQ(BQ_OK, entries->GetNext(getter_AddRefs(element)));
      RefPtr<bqICategoryEntry> entry;
      EXPECT_EQ(BQ_OK, CallQueryInterface(element.get(), getter_AddRefs(entry)));
      bqCString name;
      bqCString value;
      EXPECT_EQ(entry->GetEntry(name), BQ_OK);
      EXPECT_EQ(entry->GetValue(value), BQ_OK);
      // As a supports C string the entry carries its name, and cannot be changed.
      RefPtr<bqISupportsCString> text;
      EXPECT_EQ(BQ_OK, CallQueryInterface(element.get(), getter_AddRefs(text)));
      bqCString data;
      EXPECT_EQ(BQ_OK, text->GetData(data));
      EXPECT_STREQ(name.get(), data.get());
      EXPECT_EQ(BQ_ERROR_NOT_IMPLEMENTED, text->SetData(bqDependentCString("other")));
      uint16_t type = 0;
      EXPECT_EQ(BQ_OK, text->GetType(&type));
      EXPECT_EQ(bqISupportsPrimitive::TYPE_CSTRING, type);
      char* copy = nullptr;
      // ToString hands out a copy that belongs to the caller, hence the free below.
      EXPECT_EQ(BQ_OK, text->ToString(&copy));
      EXPECT_STREQ(name.get(), copy);
      free(copy);
      result.push_back(std::string(name.get()) + "=" + value.get());
    }
    RefPtr<bqISupports> past;
    // Once HasMoreElements has said no, a further GetNext must fail and not repeat the last
    // element or return null with success.
    EXPECT_EQ(BQ_ERROR_FAILURE, entries->GetNext(getter_AddRefs(past)));
    return result;
  }

  // Collects the category names through the string enumerator, then walks a second enumeration as
  // objects and expects the same names in the same order. Both views are thereby checked wherever
  // a test asks for the names.
  std::vector<std::string> CategoryNames() {
    std::vector<std::string> result;
    RefPtr<bqISimpleEnumerator> names;
    EXPECT_EQ(BQ_OK, mCategories->EnumerateCategories(getter_AddRefs(names)));
    RefPtr<bqIUTF8StringEnumerator> strings;
    EXPECT_EQ(BQ_OK, CallQueryInterface(names.get(), getter_AddRefs(strings)));
    bool more = false;
    while (BQ_SUCCEEDED(strings->HasMore(&more)) && more) {
      bqCString name;
      EXPECT_EQ(strings->GetNext(name), BQ_OK);
      result.emplace_back(name.get());
    }
    // The same names again as supports C strings, through a second enumeration.
    RefPtr<bqISimpleEnumerator> again;
    EXPECT_EQ(BQ_OK, mCategories->EnumerateCategories(getter_AddRefs(again)));
    for (const std::string& expected : result) {
      RefPtr<bqISupports> element;
      EXPECT_EQ(BQ_OK, again->GetNext(getter_AddRefs(element)));
      RefPtr<bqISupportsCString> text;
      EXPECT_EQ(BQ_OK, CallQueryInterface(element.get(), getter_AddRefs(text)));
      bqCString name;
      // On a failed query the name stays empty, so the comparison below reports the mismatch and
      // the test does not crash on a null pointer.
      if (text) {
        EXPECT_EQ(text->GetData(name), BQ_OK);
      }
      EXPECT_EQ(expected, name.get());
    }
    RefPtr<bqISupports> past;
    // The second walk took exactly as many elements as the first found, so success here would mean
    // that the object view has more names than the string view.
    EXPECT_EQ(BQ_ERROR_FAILURE, again->GetNext(getter_AddRefs(past)));
    return result;
  }

  // Passes the call on and makes the old value easy to compare: a void string, meaning there was
  // no earlier value, becomes <void>. STREQ alone would not tell it from an earlier value that was
  // empty.
  bqresult Add(const char* aCategory, const char* aEntry, const char* aValue,
               bqCategoryManager::ReplaceMode aReplace, bqCString* aOld = nullptr) {
    bqCString old;
    const bqresult rv = mCategories->AddCategoryEntry(aCategory, aEntry, aValue, aReplace, old);
    if (aOld) {
      aOld->AssignString(old);
      if (old.IsVoid()) {
        aOld->AssignLiteral("<void>");
      }
    }
    return rv;
  }

  bqCategoryManager* mCategories = nullptr;
  RefPtr<CategoryLog> mLog;
};

// Takes a report before and after adding 50 entries and expects the amount to grow. Only the
// direction is checked, as the exact size depends on how the arena and the tables allocate.
TEST_F(CategoryManagerTest, ReportsItsArenaAndTablesAsHeap) {
  bqCategoryManager* manager = bqCategoryManager::GetSingleton();
  RefPtr<ReportCollector> before = new ReportCollector();
  ASSERT_EQ(manager->CollectReports(before, nullptr, false), BQ_OK);
  bqCString old;
  for (int i = 0; i < 50; ++i) {
    const std::string entry = "entry-" + std::to_string(i);
    ASSERT_EQ(manager->AddCategoryEntry("reported-category", entry.c_str(), "value",
                                        bqCategoryManager::kReplace, old),
              BQ_OK);
  }
  RefPtr<ReportCollector> after = new ReportCollector();
  ASSERT_EQ(manager->CollectReports(after, nullptr, false), BQ_OK);
  // The manager must sum everything up in one report, not one for each category or table.
  ASSERT_EQ(after->mReports.size(), 1u);
  EXPECT_EQ(after->mReports[0].mPath, "explicit/kelcom/category-manager");
  EXPECT_EQ(after->mReports[0].mKind, bqIMemoryReporter::KIND_HEAP);
  EXPECT_GT(after->Amount("explicit/kelcom/category-manager"),
            before->Amount("explicit/kelcom/category-manager"));
  bqCOMPtr<bqIMemoryReporter> face;
  EXPECT_EQ(manager->QueryInterface(bqIMemoryReporter::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(face))),
            BQ_OK);
}

TEST_F(CategoryManagerTest, AddReplaceAndGet) {
  bqCString old;
  EXPECT_EQ(BQ_OK,
            Add("test-category", "alpha", "@halvane/a;1", bqCategoryManager::kDontReplace, &old));
  EXPECT_STREQ("<void>", old.get());
  EXPECT_EQ(std::vector<std::string>{"kelcom-category-entry-added alpha test-category"},
            TakeNotifications());

  // Without replace an existing entry keeps its value and nothing is announced.
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            Add("test-category", "alpha", "@halvane/b;1", bqCategoryManager::kDontReplace, &old));
  bqCString value;
  EXPECT_EQ(BQ_OK, mCategories->GetCategoryEntry(bqDependentCString("test-category"),
                                                 bqDependentCString("alpha"), value));
  EXPECT_STREQ("@halvane/a;1", value.get());
  EXPECT_TRUE(TakeNotifications().empty());

  // With replace the old value comes back; removal is announced before the addition.
  EXPECT_EQ(BQ_OK,
            Add("test-category", "alpha", "@halvane/b;1", bqCategoryManager::kReplace, &old));
  EXPECT_STREQ("@halvane/a;1", old.get());
  EXPECT_EQ((std::vector<std::string>{"kelcom-category-entry-removed alpha test-category",
                                      "kelcom-category-entry-added alpha test-category"}),
            TakeNotifications());
  EXPECT_EQ(BQ_OK, mCategories->GetCategoryEntry(bqDependentCString("test-category"),
                                                 bqDependentCString("alpha"), value));
  EXPECT_STREQ("@halvane/b;1", value.get());

  // A missing entry in a known category and a missing category give the same error, so callers
  // cannot tell the two apart by the result.
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE,
            mCategories->GetCategoryEntry(bqDependentCString("test-category"),
                                          bqDependentCString("beta"), value));
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE,
            mCategories->GetCategoryEntry(bqDependentCString("no-such-category"),
                                          bqDependentCString("alpha"), value));
}

// With both flags set the call is refused and stores nothing. With both clear, adding an entry
// that exists reports BQ_OK yet keeps the old value: after v and then w, the category still holds
// e=v. The internal overload returns an error in that case.
TEST_F(CategoryManagerTest, InterfaceAddRefusesPersistenceAndAlwaysSucceedsOtherwise) {
  bqCString old;
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            mCategories->AddCategoryEntry(bqDependentCString("c"), bqDependentCString("e"),
                                          bqDependentCString("v"), true, true, old));
  EXPECT_TRUE(Entries("c").empty());
  EXPECT_EQ(BQ_OK, mCategories->AddCategoryEntry(bqDependentCString("c"), bqDependentCString("e"),
                                                 bqDependentCString("v"), false, false, old));
  EXPECT_EQ(BQ_OK, mCategories->AddCategoryEntry(bqDependentCString("c"), bqDependentCString("e"),
                                                 bqDependentCString("w"), false, false, old));
  EXPECT_EQ(std::vector<std::string>{"e=v"}, Entries("c"));
}

TEST_F(CategoryManagerTest, EnumerationIsSortedAndSkipsEmptiedCategories) {
  for (const char* entry : {"zeta", "alpha", "Mid", "beta"}) {
    EXPECT_EQ(Add("sorted", entry, entry, bqCategoryManager::kDontReplace), BQ_OK);
  }
  EXPECT_EQ(Add("other", "x", "y", bqCategoryManager::kDontReplace), BQ_OK);
  // Names are sorted by character code and not by alphabet: M is 77 and a is 97, so Mid comes
  // before alpha although it was added after it.
  EXPECT_EQ((std::vector<std::string>{"Mid=Mid", "alpha=alpha", "beta=beta", "zeta=zeta"}),
            Entries("sorted"));
  EXPECT_TRUE(Entries("never-made").empty());

  std::vector<std::string> names = CategoryNames();
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "sorted"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "other"));

  // Removes the only entry of the category, which must then vanish from the names while
  // enumerating it still works and gives nothing.
  EXPECT_EQ(BQ_OK, mCategories->DeleteCategoryEntry(bqDependentCString("other"),
                                                    bqDependentCString("x"), false));
  names = CategoryNames();
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "other"));
  EXPECT_TRUE(Entries("other").empty());
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE, mCategories->EnumerateCategories(nullptr));
}

TEST_F(CategoryManagerTest, DeletionsAreAnnounced) {
  EXPECT_EQ(Add("doomed", "one", "1", bqCategoryManager::kDontReplace), BQ_OK);
  EXPECT_EQ(Add("doomed", "two", "2", bqCategoryManager::kDontReplace), BQ_OK);
  // Drops the two additions, so that the comparison at the end sees removals only.
  TakeNotifications();

  // Deleting an entry that never existed is announced all the same.
  EXPECT_EQ(BQ_OK, mCategories->DeleteCategoryEntry(bqDependentCString("doomed"),
                                                    bqDependentCString("ghost"), false));
  EXPECT_EQ(BQ_OK, mCategories->DeleteCategoryEntry(bqDependentCString("doomed"),
                                                    bqDependentCString("one"), true));
  EXPECT_EQ(BQ_OK, mCategories->DeleteCategory(bqDependentCString("doomed")));
  // An unknown category: nothing happens.
  EXPECT_EQ(BQ_OK, mCategories->DeleteCategory(bqDependentCString("unknown")));
  // Unlike the ghost entry above, whose category exists, an entry of an unknown category is not
  // announced, so this call adds no line to the list below.
  EXPECT_EQ(BQ_OK, mCategories->DeleteCategoryEntry(bqDependentCString("unknown"),
                                                    bqDependentCString("one"), false));
  // The second entry was still present when the category was deleted, yet it gets no removal of
  // its own: one cleared notice, with the manager as its subject, stands for all remaining
  // entries.
  EXPECT_EQ((std::vector<std::string>{"kelcom-category-entry-removed ghost doomed",
                                      "kelcom-category-entry-removed one doomed",
                                      "kelcom-category-cleared <manager> doomed"}),
            TakeNotifications());
  EXPECT_TRUE(Entries("doomed").empty());
}

// The switch only silences the observers; the entry is stored as usual. A change made while it is
// on is not announced later either, as the log stays empty after it is switched off.
TEST_F(CategoryManagerTest, SuppressedChangesAreNotAnnounced) {
  mCategories->SuppressNotifications(true);
  EXPECT_EQ(Add("quiet", "a", "b", bqCategoryManager::kDontReplace), BQ_OK);
  mCategories->SuppressNotifications(false);
  EXPECT_TRUE(TakeNotifications().empty());
  EXPECT_EQ(std::vector<std::string>{"a=b"}, Entries("quiet"));
}

// Entries 0, 50, 100 and 150 get 20000 characters and the other 196 get a short value, so large
// and small requests to the arena alternate. Reading back entry-100 and entry-199 shows that
// neither kind was cut short or overwritten.
TEST_F(CategoryManagerTest, LongStringsGetChunksOfTheirOwn) {
  const std::string longValue(20000, 'v');
  for (int i = 0; i < 200; ++i) {
    const std::string entry = "entry-" + std::to_string(i);
    EXPECT_EQ(Add("bulk", entry.c_str(), i % 50 == 0 ? longValue.c_str() : "short",
                  bqCategoryManager::kDontReplace),
              BQ_OK);
  }
  bqCString value;
  EXPECT_EQ(BQ_OK, mCategories->GetCategoryEntry(bqDependentCString("bulk"),
                                                 bqDependentCString("entry-100"), value));
  EXPECT_EQ(longValue.size(), value.Length());
  EXPECT_EQ(BQ_OK, mCategories->GetCategoryEntry(bqDependentCString("bulk"),
                                                 bqDependentCString("entry-199"), value));
  EXPECT_STREQ("short", value.get());
}

// Runs in a child process, since the check is meant to end the process. The offset of 32 bytes
// ties the test to the size of the chunk header: if the header changes, the write misses the
// canary and the offset must follow.
TEST(CategoryArenaDeathTest, DamagedCanaryStopsTheProcess) {
  EXPECT_DEATH(
      {
        components::detail::CategoryArena arena;
        char* first = static_cast<char*>(arena.Allocate(16));
        // The chunk header lies just before the first allocation and starts with its canary.
        memset(first - 32, 0, 4);
        arena.CheckCanaries();
      },
      "HLV_CRASH\\(Canary check failed, check lifetime\\)");
}

// Covers three outcomes in one category: a service that observes, a contract that cannot be made,
// and a service that is no observer. Neither failure may stop the loop, and each must leave its
// own console message.
TEST_F(CategoryManagerTest, InstantiateCategoryServicesCreatesAndNotifies) {
  constexpr bqCID kObserverCID = {
      0x2a3e7c4d, 0x6b9f, 0x4e5c, {0xbd, 0x43, 0x7f, 0x80, 0x91, 0xa2, 0xb3, 0xc4}};
  std::vector<std::string> log;
  // The factory passes the address of the log to the services it makes, which is how their Observe
  // calls become visible here.
  RefPtr<FunctionFactory> factory = new FunctionFactory(NewTestService, &log);
  ASSERT_EQ(BQ_OK,
            Manager()->RegisterFactory(kObserverCID, nullptr, "@halvane/test/observer;1", factory));

  EXPECT_EQ(Add("startup-things", "b-observer", "@halvane/test/observer;1",
                bqCategoryManager::kDontReplace),
            BQ_OK);
  EXPECT_EQ(Add("startup-things", "a-missing", "@halvane/test/missing;1",
                bqCategoryManager::kDontReplace),
            BQ_OK);
  // The category manager is a service but no observer.
  EXPECT_EQ(Add("startup-things", "c-not-observer", BQ_CATEGORYMANAGER_CONTRACTID,
                bqCategoryManager::kDontReplace),
            BQ_OK);

  // Entries are handled in sorted order although b-observer was added first: a-missing fails,
  // b-observer is created and told the topic, and c-not-observer is reported. The messages below
  // therefore come in the order a, c.
  mCategories->InstantiateCategoryServices("startup-things", nullptr, "startup-topic");
  EXPECT_EQ(std::vector<std::string>{"startup-topic ''"}, log);
  EXPECT_EQ((std::vector<std::string>{
                "While creating services from category 'startup-things', could not create "
                "service for entry 'a-missing', contract ID '@halvane/test/missing;1'",
                "While creating services from category 'startup-things', service for entry "
                "'c-not-observer', contract ID '@halvane/categorymanager;1' does not implement "
                "bqIObserver."}),
            ConsoleMessages());

  // Without a topic the services are only created (the observer service was already made).
  log.clear();
  // A null topic means that no service is notified, so the log that was just cleared must stay
  // empty.
  mCategories->InstantiateCategoryServices("startup-things", nullptr, nullptr);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace halvane::testing
