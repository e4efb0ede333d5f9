/*
 * Exercises permissions that belong to one browser id: storing, expiry, clearing, copying,
 * discarding, and what is left after shutdown. The fixture swaps the sending hooks for recorders
 * that append to sSent and registers an observer that collects notification words, so a test
 * drives the manager and then compares both logs. Time comes from sNow, which the tests move by
 * hand, and timers are fired through a testing call. SetUp empties sSent but leaves sNow where the
 * last test put it, so expiry times have to be checked relative to it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>

#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::permissions::testing {
namespace {

using PM = bqIPermissionManager;

// Read by the manager's database thread as well.
std::atomic<int64_t> sNow{5'000'000};
int64_t Clock() { return sNow.load(); }

// One message to a content process as the recorders saw it: mWhat is "set" or "delete" followed by
// origin and type, or just "clear". The hooks' first argument is not kept.
struct Sent {
  std::string mWhat;
  uint64_t mBrowser;
  uint32_t mCapability;
};
std::vector<Sent> sSent;

// Places every browser in process 7, so that a change to a tab's permissions has a receiver and
// reaches the recorders.
bool HostedIn7(uint64_t, uint64_t* aProcess) {
  *aProcess = 7;
  return true;
}
bqresult RecordSet(uint64_t, const std::string& aOrigin, const std::string& aType, uint32_t aCap,
                   uint64_t aBrowser, bool aDeleted) {
  sSent.push_back({(aDeleted ? "delete " : "set ") + aOrigin + " " + aType, aBrowser, aCap});
  return BQ_OK;
}
bqresult RecordClear(uint64_t, uint64_t aBrowser, uint32_t aCap) {
  sSent.push_back({"clear", aBrowser, aCap});
  return BQ_OK;
}
// Maps every non-null subject to browser 42, which lets the discard test pass its own observer as
// the subject.
bqresult BrowserOfSubject(bqISupports* aSubject, uint64_t* aId) {
  if (!aSubject) return BQ_ERROR_NO_INTERFACE;
  *aId = 42;
  return BQ_OK;
}

// Keeps the data strings of the notifications in order of arrival. Subject and topic can be
// ignored because SetUp registers it for a single topic.
class BrowserObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports*, const char*, const char16_t* aData) override {
    std::string word;
    // Narrows unit by unit, which is enough for the ASCII words expected here; null data gives an
    // empty word.
    for (const char16_t* c = aData; c && *c; ++c) word += char(*c);
    mWords.push_back(word);
    return BQ_OK;
  }
  std::vector<std::string> mWords;

 private:
  // Private because the object is reference counted: it may go only through its last release.
  ~BrowserObserver() = default;
};
BQ_IMPL_ISUPPORTS(BrowserObserver, bqIObserver)

class PermissionBrowserTest : public PermissionTest {
 protected:
  // The clock, the hooks and the observer are in place before Start(), so the manager runs with
  // them from its first step. The hook set begins as the current one, and just four members are
  // replaced.
  void SetUp() override {
    PermissionTest::SetUp();
    sSent.clear();
    PermissionManager::SetClockForTesting(Clock);
    PermissionHooks hooks = GetPermissionHooks();
    hooks.hostingProcessOfBrowser = HostedIn7;
    hooks.sendSetBrowserPermission = RecordSet;
    hooks.sendClearBrowserPermissions = RecordClear;
    hooks.browserIdOfDiscardedContext = BrowserOfSubject;
    mBrowserHooks.emplace(PermissionSeam(), hooks);
    mObserver = new BrowserObserver();
    ASSERT_EQ(services::GetObserverService()->AddObserver(mObserver, "browser-perm-changed", false),
              BQ_OK);
    Start();
  }
  void TearDown() override {
    // Ends the override before the base class tears down, the reverse of the order in SetUp.
    mBrowserHooks.reset();
    PermissionTest::TearDown();
  }
  uint32_t TestB(const char* aSpec, const char* aType, uint64_t aBrowser) {
    // 99 is none of the expected capabilities, so a call that leaves the out parameter alone is
    // noticed.
    uint32_t cap = 99;
    EXPECT_EQ(mManager->TestForBrowser(P(aSpec), bqDependentCString(aType), aBrowser, &cap), BQ_OK);
    return cap;
  }
  bqresult Add(const char* aSpec, const char* aType, uint32_t aCap, uint64_t aBrowser,
               int64_t aDelay = 0) {
    return mManager->AddFromPrincipalForBrowser(P(aSpec), bqDependentCString(aType), aCap, aBrowser,
                                                aDelay);
  }
  std::optional<halvane::AutoSeamOverride<PermissionHooks>> mBrowserHooks;
  RefPtr<BrowserObserver> mObserver;
};

// The deny is kept by site and the allow by origin, so the second add must also take away the
// first entry, or the list would hold two. Observers hear of this as one "changed", not as a
// removal and an addition.
TEST_F(PermissionBrowserTest, DenyThenAllowLeavesOneOriginEntry) {
  ASSERT_EQ(Add("https://a.example.com", "camera", PM::DENY_ACTION, 1), BQ_OK);
  ASSERT_EQ(Add("https://a.example.com", "camera", PM::ALLOW_ACTION, 1), BQ_OK);
  EXPECT_EQ(mObserver->mWords, (std::vector<std::string>{"added", "changed"}));
  PermissionArray all;
  ASSERT_EQ(mManager->GetAllForBrowser(P("https://a.example.com"), 1, &all), BQ_OK);
  ASSERT_EQ(all.Length(), 1u);
  uint32_t cap = 0;
  ASSERT_EQ(all[0]->GetCapability(&cap), BQ_OK);
  EXPECT_EQ(cap, PM::ALLOW_ACTION);
  // A deny is stored by site: it answers for another origin of the site.
  ASSERT_EQ(Add("https://x.example.com", "geo", PM::DENY_ACTION, 1), BQ_OK);
  // Nothing was stored for y.example.com; the deny added through x.example.com answers because
  // both belong to the site example.com.
  EXPECT_EQ(TestB("https://y.example.com", "geo", 1), PM::DENY_ACTION);
  ASSERT_EQ(mManager->GetAllForBrowser(P("https://other.com"), 1, &all), BQ_OK);
  // The array still held the camera entry, so a length of 0 also shows that the call does not
  // append to old contents.
  EXPECT_EQ(all.Length(), 0u);
  ASSERT_FALSE(sSent.empty());
  EXPECT_EQ(sSent[0].mWhat, "set https://a.example.com camera");
  // A content process about to load a document gets the tab's permissions of its principal.
  sSent.clear();
  // The deny stored by site applies to it too.
  mManager->SendBrowserPermissionsForPrincipal(7, P("https://a.example.com"), 1);
  std::vector<std::string> sent;
  for (const Sent& s : sSent) sent.push_back(s.mWhat + " " + std::to_string(s.mCapability));
  // Sorted so that the check does not depend on the order in which the manager walks its entries.
  std::sort(sent.begin(), sent.end());
  // The geo deny was added for x.example.com but goes out under the origin that was asked for,
  // with capability 2 for deny.
  EXPECT_EQ(sent, (std::vector<std::string>{"set https://a.example.com camera 1",
                                            "set https://a.example.com geo 2"}));
}

TEST_F(PermissionBrowserTest, ExpiryByClockAndTimer) {
  // A long real delay, so that on a slow machine the real timer cannot fire first.
  ASSERT_EQ(Add("https://a.com", "geo", PM::ALLOW_ACTION, 1, 600000), BQ_OK);
  EXPECT_EQ(PermissionManager::LastBrowserTimerDelayForTesting(), 600000u);
  // One unit short of the expiry time the allow still holds; the next step reaches exactly 600000,
  // and the entry counts as expired from that moment on.
  sNow += 599999;
  EXPECT_EQ(TestB("https://a.com", "geo", 1), PM::ALLOW_ACTION);
  sNow += 1;
  EXPECT_EQ(TestB("https://a.com", "geo", 1), PM::UNKNOWN_ACTION);  // before the timer fired
  mObserver->mWords.clear();
  // The lookup already hides the expired entry, but "deleted" is announced when the timer runs.
  mManager->FireBrowserPermissionTimersForTesting(1);
  EXPECT_EQ(mObserver->mWords, std::vector<std::string>{"deleted"});
}

// The timer is clamped to the 32-bit range; a firing before the expiry time arms it again.
TEST_F(PermissionBrowserTest, LongDelaysOutliveTheClampedTimer) {
  // 2^40 is 1099511627776, far above the 4294967295 that the timer can take. The expiry time
  // itself is kept unclamped.
  const int64_t delay = int64_t(1) << 40;
  ASSERT_EQ(Add("https://a.com", "geo", PM::ALLOW_ACTION, 1, delay), BQ_OK);
  bqCOMPtr<bqIPermission> permission;
  ASSERT_EQ(mManager->GetForBrowser(P("https://a.com"), bqDependentCString("geo"), 1,
                                    getter_AddRefs(permission)),
            BQ_OK);
  int64_t expireTime = 0;
  ASSERT_EQ(permission->GetExpireTime(&expireTime), BQ_OK);
  EXPECT_EQ(expireTime, sNow + delay);
  EXPECT_EQ(PermissionManager::LastBrowserTimerDelayForTesting(), 4294967295u);
  // After this step 1095216660481 units remain, still more than the limit, so the firing must keep
  // the entry and arm the timer with the full 4294967295 again.
  sNow += 4294967295;
  mManager->FireBrowserPermissionTimersForTesting(1);
  EXPECT_EQ(TestB("https://a.com", "geo", 1), PM::ALLOW_ACTION);
  EXPECT_EQ(PermissionManager::LastBrowserTimerDelayForTesting(), 4294967295u);
  sNow = expireTime;
  mManager->FireBrowserPermissionTimersForTesting(1);
  EXPECT_EQ(TestB("https://a.com", "geo", 1), PM::UNKNOWN_ACTION);
}

TEST_F(PermissionBrowserTest, ClearingAndCopying) {
  ASSERT_EQ(Add("https://a.com", "geo", PM::ALLOW_ACTION, 1), BQ_OK);
  sSent.clear();
  mObserver->mWords.clear();
  // Browser 1 holds just an allow, so removing its denies finds nothing and must cause neither a
  // notification nor a message.
  EXPECT_EQ(mManager->RemoveByActionForBrowser(1, PM::DENY_ACTION), BQ_OK);
  EXPECT_TRUE(mObserver->mWords.empty());
  EXPECT_TRUE(sSent.empty());

  ASSERT_EQ(Add("https://b.com", "camera", PM::ALLOW_ACTION, 1, 500), BQ_OK);
  ASSERT_EQ(Add("https://c.com", "geo", PM::ALLOW_ACTION, 2), BQ_OK);
  // Copying replaces what the target had: the geo entry for c.com in browser 2 disappears, while
  // those of browser 1 arrive.
  ASSERT_EQ(mManager->CopyBrowserPermissions(1, 2), BQ_OK);
  EXPECT_EQ(TestB("https://c.com", "geo", 2), PM::UNKNOWN_ACTION);
  EXPECT_EQ(TestB("https://a.com", "geo", 2), PM::ALLOW_ACTION);
  bqCOMPtr<bqIPermission> copied;
  ASSERT_EQ(mManager->GetForBrowser(P("https://b.com"), bqDependentCString("camera"), 2,
                                    getter_AddRefs(copied)),
            BQ_OK);
  int64_t expireTime = 0;
  ASSERT_EQ(copied->GetExpireTime(&expireTime), BQ_OK);
  // The copy has an expiry time too; the clock has not moved since the add, so it still lies 500
  // ahead.
  EXPECT_EQ(expireTime, sNow + 500);
  // Id 0 is refused as the source for another browser, yet accepted when source and target are
  // equal.
  EXPECT_EQ(mManager->CopyBrowserPermissions(0, 3), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mManager->CopyBrowserPermissions(0, 0), BQ_OK);

  mObserver->mWords.clear();
  sSent.clear();
  // Browser 2 now holds two entries, but clearing it gives one notification and one message, not
  // one for each entry.
  ASSERT_EQ(mManager->RemoveAllForBrowser(2), BQ_OK);
  EXPECT_EQ(mObserver->mWords, std::vector<std::string>{"cleared"});
  ASSERT_EQ(sSent.size(), 1u);
  EXPECT_EQ(sSent[0].mWhat, "clear");
  EXPECT_EQ(
      mManager->AddFromPrincipalForBrowser(P("https://a.com"), bqDependentCString("x"), 1, 0, 0),
      BQ_ERROR_INVALID_ARG);
}

TEST_F(PermissionBrowserTest, DiscardedBrowsingContexts) {
  struct Row {
    const char16_t* mData;
    uint32_t mLeft;
  } rows[] = {{u"replace", PM::ALLOW_ACTION},
              {u"discard", PM::UNKNOWN_ACTION},
              {nullptr, PM::UNKNOWN_ACTION}};
  for (const Row& row : rows) {
    ASSERT_EQ(Add("https://a.com", "geo", PM::ALLOW_ACTION, 42), BQ_OK);
    mObserver->mWords.clear();
    // The observer serves merely as a non-null subject, which BrowserOfSubject turns into 42. Data
    // "replace" keeps the permissions; "discard" and null data drop them.
    ASSERT_EQ(mManager->Observe(mObserver, "browsing-context-discarded", row.mData), BQ_OK);
    EXPECT_EQ(TestB("https://a.com", "geo", 42), row.mLeft);
    // Doubles as a condition: an allow that stayed means no notification, a removed one means
    // exactly one.
    EXPECT_EQ(mObserver->mWords.size(), row.mLeft ? 0u : 1u);
  }
}

TEST_F(PermissionBrowserTest, ShutdownStopsDailyWorkAndNewInstances) {
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://keep.com"), bqDependentCString("geo"), 1, 0, 0),
            BQ_OK);
  RefPtr<PermissionManager> manager = mManager;
  ASSERT_EQ(manager->BlockShutdown(nullptr), BQ_OK);
  bqCOMPtr<bqISimpleEnumerator> daily;
  ASSERT_EQ(services::GetObserverService()->EnumerateObservers("idle-daily", getter_AddRefs(daily)),
            BQ_OK);
  bool more = true;
  ASSERT_EQ(daily->HasMoreElements(&more), BQ_OK);
  EXPECT_FALSE(more);
  // The blocker goes only after the close task ran on the database thread.
  EXPECT_FALSE(PermissionManager::InstanceReleased());
  // The event loop has to run here, because the release happens after the close task and not
  // within BlockShutdown().
  ASSERT_TRUE(SpinEventLoopUntil("blocker", [] { return PermissionManager::InstanceReleased(); }));
  // Once released, the manager is not created anew on demand, so late callers get null.
  EXPECT_FALSE(PermissionManager::GetOrCreateInstance());
  bqCOMPtr<bqIPropertyBag2> state;
  ASSERT_EQ(manager->GetState(getter_AddRefs(state)), BQ_OK);
  int32_t value = -1;
  ASSERT_EQ(state->GetPropertyAsInt32(bqString(u"state"), &value), BQ_OK);
  EXPECT_EQ(value, 3);
  mManager = nullptr;
  // Lifts that ban so Start() can build a second manager, which must find keep.com in the file the
  // first one closed.
  PermissionManager::ResetInstanceForTesting();
  Start();
  EXPECT_EQ(Test("https://keep.com", "geo"), 1u);
  // A second profile-do-change with a known file does nothing.
  ASSERT_EQ(mManager->Observe(nullptr, "profile-do-change", nullptr), BQ_OK);
  EXPECT_EQ(mManager->CurrentState(), PermissionManager::State::Ready);
}

}  // namespace
}  // namespace halvane::permissions::testing
