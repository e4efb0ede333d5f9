/*
 * Plays both sides of the process boundary in one process: mManager is the parent's manager and
 * mChild a second one created for content use. The hooks pretend that one process is alive and
 * holds every key, and they record what the parent would send. Nothing crosses by itself, so the
 * tests hand fetched batches or recorded adds to mChild. One test follows batches grouped by key,
 * the other single changes and the calls a child refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "extensions/permissions/tests/PermissionTestSupport.h"

namespace halvane::permissions::testing {
namespace {

using PM = bqIPermissionManager;

// At file level so that RecordAdd can reach it; SetUp empties it for the next test.
std::vector<IPCPermission> sAdds;
void OneLiveProcess(std::vector<uint64_t>& aProcesses) { aProcesses = {1}; }
// Says yes for every key, so that no add is held back because the process has not been given its
// key.
bool HasEveryKey(uint64_t, const std::string&) { return true; }
bqresult RecordAdd(uint64_t, const IPCPermission& aPermission) {
  sAdds.push_back(aPermission);
  return BQ_OK;
}

class PermissionContentTest : public PermissionTest {
 protected:
  void SetUp() override {
    PermissionTest::SetUp();
    sAdds.clear();
    PermissionHooks hooks = GetPermissionHooks();
    hooks.collectLiveProcesses = OneLiveProcess;
    hooks.hasPermissionKey = HasEveryKey;
    hooks.sendAddPermission = RecordAdd;
    mContentHooks.emplace(PermissionSeam(), hooks);
    Start();
    // Created after Start(), once the parent side is running.
    mChild = PermissionManager::CreateForContentProcessForTesting();
    ASSERT_TRUE(mChild);
  }
  void TearDown() override {
    // The child goes first, while the hooks are still in force, then the hooks, then the parent
    // side in the base class.
    mChild = nullptr;
    mContentHooks.reset();
    PermissionTest::TearDown();
  }
  // What the content-process host does for a principal a child is about to use.
  void SendKeysFor(const std::string& aSpec) {
    for (const auto& [key, origin] : PermissionManager::GetAllKeysForPrincipal(P(aSpec))) {
      std::vector<IPCPermission> batch;
      // A key for which this returns false is skipped, so the child is not told of it.
      if (mManager->GetPermissionsFromOriginOrKey(origin, key, batch)) {
        mChild->SetPermissionsWithKey(key, batch);
      }
    }
  }
  uint32_t ChildTest(const char* aSpec, const char* aType) {
    uint32_t cap = 99;
    EXPECT_EQ(mChild->TestPermissionFromPrincipal(P(aSpec), bqDependentCString(aType), &cap),
              BQ_OK);
    return cap;
  }
  std::optional<halvane::AutoSeamOverride<PermissionHooks>> mContentHooks;
  RefPtr<PermissionManager> mChild;
};

TEST_F(PermissionContentTest, BatchesByKey) {
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://a.com"), bqDependentCString("cookie"), 1, 0, 0),
            BQ_OK);
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://a.com"), bqDependentCString("geo"), 1, 0, 0),
            BQ_OK);
  ASSERT_EQ(mManager->AddDefaultFromPrincipal(P("https://a.com"), bqDependentCString("camera"), 1),
            BQ_OK);
  // A default that was removed again must not turn up in a batch, so the origin's own batch below
  // holds geo alone.
  ASSERT_EQ(mManager->RemoveFromPrincipal(P("https://a.com"), bqDependentCString("camera")), BQ_OK);

  std::vector<IPCPermission> own, preload;
  ASSERT_TRUE(mManager->GetPermissionsFromOriginOrKey("", "https://a.com", own));
  ASSERT_TRUE(mManager->GetPermissionsFromOriginOrKey("", "", preload));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].mType, "geo");
  ASSERT_EQ(preload.size(), 1u);
  EXPECT_EQ(preload[0].mType, "cookie");

  // Availability depends on whether the child has received the key covering the type, not on the
  // capability stored: the parent has both permissions by now, and the child still answers false.
  EXPECT_FALSE(mChild->PermissionAvailable(P("https://a.com"), "geo"));
  EXPECT_FALSE(mChild->PermissionAvailable(P("https://a.com"), "cookie"));
  mChild->SetPermissionsWithKey("", preload);
  EXPECT_TRUE(mChild->PermissionAvailable(P("https://a.com"), "cookie"));
  // The empty key covers cookie but not geo, which has to wait for the batch of its origin.
  EXPECT_FALSE(mChild->PermissionAvailable(P("https://a.com"), "geo"));
  SendKeysFor("https://a.com");
  EXPECT_TRUE(mChild->PermissionAvailable(P("https://a.com"), "geo"));
  EXPECT_EQ(ChildTest("https://a.com", "geo"), PM::ALLOW_ACTION);
  EXPECT_EQ(ChildTest("https://a.com", "cookie"), PM::ALLOW_ACTION);
  // A known key is applied once only.
  mChild->SetPermissionsWithKey("https://a.com", {{"https://a.com", "geo", 2, 0, 0}});
  // The second batch carried a deny (2) for geo; the allow from the first one stays.
  EXPECT_EQ(ChildTest("https://a.com", "geo"), PM::ALLOW_ACTION);

  // A non-web principal (there is no about: handler yet, file: stands in) gives one empty pair.
  EXPECT_EQ(PermissionManager::GetAllKeysForPrincipal(P("file:///tmp/page.html")),
            (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
  EXPECT_EQ(PermissionManager::GetAllKeysForPrincipal(P("https://x.a.com")).size(), 2u);
}

TEST_F(PermissionContentTest, ChangesReachTheChildAndItRefusesChanges) {
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://b.com"), bqDependentCString("geo"), 2, 0, 0),
            BQ_OK);
  // One live process, so one add makes exactly one message.
  ASSERT_EQ(sAdds.size(), 1u);
  EXPECT_EQ(sAdds[0], (IPCPermission{"https://b.com", "geo", 2, 0, 0}));
  mChild->RecvAddPermission(sAdds[0]);
  EXPECT_EQ(ChildTest("https://b.com", "geo"), PM::DENY_ACTION);
  // A child's copy cannot be changed through the public calls, neither for an origin nor for a
  // browser; it follows what it receives from the parent.
  EXPECT_EQ(mChild->AddFromPrincipal(P("https://b.com"), bqDependentCString("geo"), 1, 0, 0),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(
      mChild->AddFromPrincipalForBrowser(P("https://b.com"), bqDependentCString("geo"), 1, 5, 0),
      BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mChild->Observe(nullptr, "last-pb-context-exited", nullptr), BQ_ERROR_NOT_AVAILABLE);
  PermissionArray all;
  EXPECT_EQ(mChild->GetAll(all), BQ_ERROR_NOT_AVAILABLE);

  // The origin string carries its attributes as a suffix, so this allow lands on the private
  // principal, P(..., 1), in browser 5. A suffix that does not parse makes the call return false,
  // as below.
  EXPECT_TRUE(
      mChild->RecvSetBrowserPermission("https://b.com^privateBrowsingId=1", "camera", 1, 5, false));
  uint32_t cap = 0;
  ASSERT_EQ(mChild->TestForBrowser(P("https://b.com", 1), bqDependentCString("camera"), 5, &cap),
            BQ_OK);
  EXPECT_EQ(cap, PM::ALLOW_ACTION);
  EXPECT_FALSE(mChild->RecvSetBrowserPermission("https://b.com^bad", "camera", 1, 5, false));
  // Capability 0 does not narrow the clearing: the stored allow (1) goes as well.
  mChild->RecvClearBrowserPermissions(5, 0);
  ASSERT_EQ(mChild->TestForBrowser(P("https://b.com", 1), bqDependentCString("camera"), 5, &cap),
            BQ_OK);
  EXPECT_EQ(cap, 0u);
  mChild->RecvRemoveAllPermissions();
  EXPECT_EQ(ChildTest("https://b.com", "geo"), PM::UNKNOWN_ACTION);
}

}  // namespace
}  // namespace halvane::permissions::testing
