/*
 * Checks a table that mirrors one category, from entry name to live service. The fixture registers
 * a factory, adds one entry and only then builds the observer. A test then changes the category
 * and runs the pending events, after which the table and the callback count are compared. Changes
 * stay unseen until those events run, whereas shutdown empties the table at once.
 */
#include <gtest/gtest.h>

#include "kelcom/components/CategoryCache.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"
#include "kelcom/services/bqIObserverService.h"

namespace halvane::testing {
namespace {

constexpr bqCID kSnifferCID = {
    0x3b4f8d5e, 0x7c0a, 0x4f6d, {0xce, 0x54, 0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5}};
constexpr char kSnifferContract[] = "@halvane/test/sniffer;1";

class CategoryCacheTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    InitManager();
    RefPtr<FunctionFactory> factory = new FunctionFactory(NewTestService, nullptr);
    ASSERT_EQ(BQ_OK, Manager()->RegisterFactory(kSnifferCID, nullptr, kSnifferContract, factory));
    Add("sniffers", "first", kSnifferContract);
    // Delivers the notice for the first entry before the cache exists, so that entry comes in
    // through the initial read and mCallbacks still starts at 0.
    RunPendingEvents();
    mCache = new CategoryCacheObserver("sniffers");
    // The listener gets the address of mCallbacks back as its closure, so the counter must stay
    // valid until ListenerDied.
    mCache->SetListener([](void* aClosure) { ++*static_cast<int*>(aClosure); }, &mCallbacks);
  }
  void TearDown() override {
    // Must come before the reference is dropped: another holder may keep the observer alive, and
    // it must not call into this fixture any more.
    mCache->ListenerDied();
    mCache = nullptr;
    ComponentsTest::TearDown();
  }

  static void Add(const char* aCategory, const char* aEntry, const char* aValue) {
    bqCString old;
    EXPECT_EQ(bqCategoryManager::GetSingleton()->AddCategoryEntry(aCategory, aEntry, aValue,
                                                                  bqCategoryManager::kReplace, old),
              BQ_OK);
  }

  RefPtr<CategoryCacheObserver> mCache;
  int mCallbacks = 0;
};

TEST_F(CategoryCacheTest, StartsWithTheCategoryAndFollowsAdditions) {
  EXPECT_EQ(1u, mCache->GetHash().Count());
  EXPECT_TRUE(mCache->GetHash().Contains(bqDependentCString("first")));

  Add("sniffers", "second", kSnifferContract);
  EXPECT_EQ(1u, mCache->GetHash().Count()) << "notifications arrive on the main thread's queue";
  RunPendingEvents();
  EXPECT_EQ(2u, mCache->GetHash().Count());
  EXPECT_EQ(1, mCallbacks);
  // Services are the manager's: one object for both entries.
  EXPECT_EQ(mCache->GetHash().Get(bqDependentCString("first")).get(),
            mCache->GetHash().Get(bqDependentCString("second")).get());

  // An entry whose service cannot be made leaves the table alone but is still reported.
  Add("sniffers", "broken", "@halvane/test/nothing;1");
  RunPendingEvents();
  EXPECT_EQ(2u, mCache->GetHash().Count());
  EXPECT_EQ(2, mCallbacks);
}

TEST_F(CategoryCacheTest, OtherCategoriesAreIgnored) {
  Add("other-sniffers", "first", kSnifferContract);
  // Shares its beginning with the watched name, so the filter has to compare whole names and not
  // just a prefix.
  Add("sniffers-but-longer", "x", kSnifferContract);
  RunPendingEvents();
  EXPECT_EQ(1u, mCache->GetHash().Count());
  EXPECT_EQ(0, mCallbacks);
}

TEST_F(CategoryCacheTest, FollowsRemovalsAndClearing) {
  Add("sniffers", "second", kSnifferContract);
  RunPendingEvents();
  EXPECT_EQ(bqCategoryManager::GetSingleton()->DeleteCategoryEntry(
                bqDependentCString("sniffers"), bqDependentCString("first"), false),
            BQ_OK);
  RunPendingEvents();
  EXPECT_FALSE(mCache->GetHash().Contains(bqDependentCString("first")));
  EXPECT_EQ(1u, mCache->GetHash().Count());
  EXPECT_EQ(bqCategoryManager::GetSingleton()->DeleteCategory(bqDependentCString("sniffers")),
            BQ_OK);
  RunPendingEvents();
  EXPECT_EQ(0u, mCache->GetHash().Count());
  // One callback each for the addition, the single removal and the clearing.
  EXPECT_EQ(3, mCallbacks);
}

TEST_F(CategoryCacheTest, ShutdownEmptiesTheTableAndDetaches) {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance();
  EXPECT_EQ(obs->NotifyObservers(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_EQ(0u, mCache->GetHash().Count());
  // Shutdown itself calls the listener once, without the queue; the late addition below must leave
  // the count at 1.
  EXPECT_EQ(1, mCallbacks);
  Add("sniffers", "late", kSnifferContract);
  RunPendingEvents();
  EXPECT_EQ(0u, mCache->GetHash().Count());
  EXPECT_EQ(1, mCallbacks);
}

}  // namespace
}  // namespace halvane::testing
