/*
 * Tests how bqLoadGroup tracks its member requests: the active count, its own membership in a
 * parent group, load flags, priorities, cancel, suspend and resume, and the figures recorded for a
 * page load. Fake requests and the group observer write to one shared log, so the tests can
 * compare the exact order of cancels, starts and stops across objects. The telemetry tests use
 * TimedRequest, a request with fixed timestamps, and swap a hook to collect the samples.
 * Table-driven tests create new groups in each round, so that no group state passes from one case
 * to the next.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqITimedChannel.h"
#include "vazazar/base/bqLoadGroup.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqLoadGroup;

constexpr uint32_t kBackground = bqIRequest::LOAD_BACKGROUND;

class LoadGroupTest : public RequestTest {
 protected:
  // First, so that it outlives the groups that write to it when they go.
  std::vector<std::string> mLog;
  RefPtr<bqLoadGroup> mGroup = new bqLoadGroup();
  RefPtr<bqLoadGroup> mParent = new bqLoadGroup();
  RefPtr<FakeGroupObserver> mObserver = new FakeGroupObserver(&mLog);

  RefPtr<FakeRequest> Request(const char* aName, uint32_t aFlags = 0) {
    return new FakeRequest(aName, &mLog, aFlags);
  }
  uint32_t Active(bqILoadGroup* aGroup) {
    uint32_t count = 0;
    EXPECT_EQ(aGroup->GetActiveCount(&count), BQ_OK);
    return count;
  }
  // The members in the group's own (snapshot) order.
  std::vector<std::string> Members() {
    bqCOMPtr<bqISimpleEnumerator> e;
    EXPECT_EQ(mGroup->GetRequests(getter_AddRefs(e)), BQ_OK);
    std::vector<std::string> out;
    bool more = false;
    while (BQ_SUCCEEDED(e->HasMoreElements(&more)) && more) {
      bqCOMPtr<bqISupports> next;
      EXPECT_EQ(e->GetNext(getter_AddRefs(next)), BQ_OK);
      // The enumerator yields plain supports pointers, so each one is queried back to a request.
      bqCOMPtr<bqIRequest> request;
      EXPECT_EQ(CallQueryInterface(next.get(), getter_AddRefs(request)), BQ_OK);
      out.push_back(NameOf(request));
    }
    return out;
  }
};

TEST_F(LoadGroupTest, ForegroundRequestsMakeTheGroupPendingInItsParentAndBackgroundOnesDoNot) {
  struct Case {
    uint32_t flags;
    bool observeBackground;
    uint32_t active;
    uint32_t parentActive;
    std::vector<std::string> heard;
  };
  // A foreground request counts in the group and makes the group count in its parent. A background
  // one does neither; the observer hears of it only if it asked for background requests, and even
  // then both counts stay 0.
  const Case cases[] = {
      {0, false, 1, 1, {"start a", "stop a 804b0002"}},
      {kBackground, false, 0, 0, {}},
      {kBackground, true, 0, 0, {"start a", "stop a 804b0002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Cleared at the top, when the last round's groups are gone, so nothing they logged on the way
    // out is counted.
    mLog.clear();
    RefPtr<bqLoadGroup> group = new bqLoadGroup();
    RefPtr<bqLoadGroup> parent = new bqLoadGroup();
    ASSERT_EQ(group->SetLoadGroup(parent), BQ_OK);
    group->SetGroupObserver(mObserver, c.observeBackground);
    RefPtr<FakeRequest> a = Request("a", c.flags);
    ASSERT_EQ(group->AddRequest(a, nullptr), BQ_OK);
    bool pending = false;
    ASSERT_EQ(group->IsPending(&pending), BQ_OK);
    EXPECT_EQ(pending, c.active > 0);
    EXPECT_EQ(Active(group), c.active);
    EXPECT_EQ(Active(parent), c.parentActive);
    ASSERT_EQ(group->RemoveRequest(a, nullptr, BQ_BINDING_ABORTED), BQ_OK);
    EXPECT_EQ(Active(group), 0u);
    EXPECT_EQ(Active(parent), 0u);
    EXPECT_EQ(mLog, c.heard);
    // The request already left, and removing what is not a member fails.
    EXPECT_EQ(group->RemoveRequest(a, nullptr, BQ_OK), BQ_ERROR_FAILURE);
  }
}

TEST_F(LoadGroupTest, RequestsTakeTheGroupsFlagsAndTheDefaultRequestOnlyTheForcedOnes) {
  // 0x10007 is bit 16 plus bits 0 to 2: the cut to 16 bits leaves 0x7, and dropping two more bits
  // leaves 0x1.
  RefPtr<FakeRequest> page = Request("page", 0x10007);
  ASSERT_EQ(mGroup->SetDefaultLoadRequest(page), BQ_OK);
  uint32_t flags = 0;
  ASSERT_EQ(mGroup->GetLoadFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, 0x1u) << "bits above 15 and the object-data and cookie bits are dropped";

  struct Case {
    const char* name;
    bool isDefault;
    uint32_t flags;
    uint32_t expected;
  };
  // A sub-request ends with its own flags, the group's 0x201 and the default 0x100: 0 gives 0x301,
  // and the anonymous bit 0x4000 gives 0x4301. The default request gets 0x100 alone, without the
  // group's 0x201.
  const Case cases[] = {
      {"sub", false, 0, 0x301},
      {"sub-anon", false, bqIRequest::LOAD_ANONYMOUS, 0x4301},
      {"default", true, 0, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqLoadGroup> group = new bqLoadGroup();
    RefPtr<FakeRequest> main = Request("main");
    // Comes first because setting the default request also sets the group's flags from it, as the
    // check above shows; the explicit 0x201 has to follow it.
    ASSERT_EQ(group->SetDefaultLoadRequest(main), BQ_OK);
    ASSERT_EQ(group->SetLoadFlags(0x201), BQ_OK);
    ASSERT_EQ(group->SetDefaultLoadFlags(0x100), BQ_OK);
    RefPtr<FakeRequest> added = c.isDefault ? main : Request(c.name, c.flags);
    ASSERT_EQ(group->AddRequest(added, nullptr), BQ_OK);
    EXPECT_EQ(added->mLoadFlags, c.expected);
    ASSERT_EQ(group->Cancel(BQ_BINDING_ABORTED), BQ_OK);
  }
}

TEST_F(LoadGroupTest, CancelCancelsThenNotifiesInReverseSnapshotOrderAndRefusesNewRequests) {
  mGroup->SetGroupObserver(mObserver, false);
  RefPtr<FakeRequest> a = Request("a"), b = Request("b"), c = Request("c");
  for (FakeRequest* r : {a.get(), b.get(), c.get()}) {
    ASSERT_EQ(mGroup->AddRequest(r, nullptr), BQ_OK);
  }
  // b leaves the group itself while it is canceled, as channels do.
  b->mOnCancel = [this](FakeRequest* self) {
    // By removing itself here, b is gone when the group reports its stops, and must not be
    // reported a second time.
    EXPECT_EQ(mGroup->RemoveRequest(self, nullptr, BQ_ERROR_ABORT), BQ_OK);
  };
  bqresult addDuringCancel = BQ_OK;
  RefPtr<FakeRequest> late = Request("late");
  mObserver->mOnStop = [&](bqIRequest*) {
    // Only the first stop tries to add. That is b's, in the middle of the cancel, and the answer
    // is the cancel's own status.
    if (addDuringCancel == BQ_OK) {
      addDuringCancel = mGroup->AddRequest(late, nullptr);
    }
  };
  // Taken from the group before the cancel, since its order need not be that of adding.
  const std::vector<std::string> order = Members();
  ASSERT_EQ(order.size(), 3u);
  mLog.clear();
  ASSERT_EQ(mGroup->CancelWithReason(BQ_BINDING_ABORTED, bqCString("why")), BQ_OK);

  std::vector<std::string> cancels, stops;
  // If the snapshot is a, b, c, the log reads: cancel c, cancel b, stop b, cancel a, stop c, stop
  // a. So apart from b's own removal, no stop is told before every member was canceled.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    cancels.push_back("cancel " + *it + " 804b0002");
    if (*it != "b") {
      stops.push_back("stop " + *it + " 804b0002");
    }
  }
  std::vector<std::string> expected;
  for (const std::string& name : cancels) {
    expected.push_back(name);
    if (name == "cancel b 804b0002") {
      expected.push_back("stop b 80004004");  // b's own removal, told once
    }
  }
  expected.insert(expected.end(), stops.begin(), stops.end());
  EXPECT_EQ(mLog, expected);
  EXPECT_EQ(addDuringCancel, BQ_BINDING_ABORTED);
  EXPECT_EQ(Active(mGroup), 0u);
  EXPECT_EQ(Members(), std::vector<std::string>{});
  EXPECT_EQ(std::string(a->mReason.get(), a->mReason.Length()), "why");
  // The reason is the cancel's alone: the next one starts empty.
  bqCString reason;
  ASSERT_EQ(mGroup->GetCanceledReason(reason), BQ_OK);
  EXPECT_TRUE(reason.IsEmpty());
  // The refusal ends with the cancel; the same group takes the request now.
  EXPECT_EQ(mGroup->AddRequest(late, nullptr), BQ_OK);
}

TEST_F(LoadGroupTest, ARefusedRequestChangesNeitherTheCountNorTheParentMembership) {
  ASSERT_EQ(mGroup->SetLoadGroup(mParent), BQ_OK);
  mGroup->SetGroupObserver(mObserver, false);
  RefPtr<FakeRequest> first = Request("first"), refused = Request("refused");
  mObserver->mRefuse.push_back(refused);
  ASSERT_EQ(mGroup->AddRequest(first, nullptr), BQ_OK);
  // The observer's refusal is not an error of AddRequest: the call succeeds, but the request is
  // not a member, as the failing removal below shows.
  ASSERT_EQ(mGroup->AddRequest(refused, nullptr), BQ_OK);
  EXPECT_EQ(Active(mGroup), 1u);
  EXPECT_EQ(Active(mParent), 1u) << "the group is in its parent once";
  EXPECT_EQ(mGroup->RemoveRequest(refused, nullptr, BQ_OK), BQ_ERROR_FAILURE);
  ASSERT_EQ(mGroup->RemoveRequest(first, nullptr, BQ_OK), BQ_OK);
  EXPECT_EQ(Active(mParent), 0u);
}

TEST_F(LoadGroupTest, PrioritiesAreAdjustedByTheGroupsDeltaAndRestoredOnRemoval) {
  RefPtr<FakeRequest> early = Request("early"), later = Request("later");
  ASSERT_EQ(mGroup->AddRequest(early, nullptr), BQ_OK);
  // The group's priority is a delta on each member: early goes from 0 to 5, later joins with 5, -2
  // takes early to 3, and leaving takes off the group's current 3, back to 0.
  ASSERT_EQ(mGroup->SetPriority(5), BQ_OK);
  EXPECT_EQ(early->mPriority, 5);
  ASSERT_EQ(mGroup->AddRequest(later, nullptr), BQ_OK);
  EXPECT_EQ(later->mPriority, 5);
  ASSERT_EQ(mGroup->AdjustPriority(-2), BQ_OK);
  EXPECT_EQ(early->mPriority, 3);
  ASSERT_EQ(mGroup->RemoveRequest(early, nullptr, BQ_OK), BQ_OK);
  EXPECT_EQ(early->mPriority, 0);
  int32_t priority = 0;
  ASSERT_EQ(mGroup->GetPriority(&priority), BQ_OK);
  EXPECT_EQ(priority, 3);
}

TEST_F(LoadGroupTest, SuspendAndResumeReachEveryMemberAndTheRequestContextIsAbsent) {
  RefPtr<FakeRequest> a = Request("a"), b = Request("b");
  ASSERT_EQ(mGroup->AddRequest(a, nullptr), BQ_OK);
  ASSERT_EQ(mGroup->AddRequest(b, nullptr), BQ_OK);
  mLog.clear();
  ASSERT_EQ(mGroup->Suspend(), BQ_OK);
  ASSERT_EQ(mGroup->Resume(), BQ_OK);
  // Sorted because only the set of calls matters here, not the order of the members.
  std::sort(mLog.begin(), mLog.end());
  EXPECT_EQ(mLog, (std::vector<std::string>{"resume a", "resume b", "suspend a", "suspend b"}));
  uint64_t id = 0;
  EXPECT_EQ(mGroup->GetRequestContextID(&id), BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(LoadGroupTest, TheRootIsFoundThroughTheParentChain) {
  RefPtr<bqLoadGroup> root = new bqLoadGroup();
  ASSERT_EQ(mParent->SetParentLoadGroup(root), BQ_OK);
  ASSERT_EQ(mGroup->SetParentLoadGroup(mParent), BQ_OK);
  bqCOMPtr<bqILoadGroup> found;
  ASSERT_EQ(mGroup->GetRootLoadGroup(getter_AddRefs(found)), BQ_OK);
  EXPECT_EQ(found.get(), static_cast<bqILoadGroup*>(root.get()));
  root = nullptr;  // held weakly: a gone parent is no parent
  // Passing found through getter_AddRefs empties it first, and with it goes the last reference to
  // the root, so the lookup comes back null.
  ASSERT_EQ(mParent->GetParentLoadGroup(getter_AddRefs(found)), BQ_OK);
  EXPECT_EQ(found, nullptr);
}

// ---- page-load telemetry ------------------------------------------------------------------

class TimedRequest final : public bqIRequest, public bqITimedChannel {
  BQ_DECL_ISUPPORTS
 public:
  TimedRequest(const char* aName, int64_t aCacheReadStart) : mName(aName) {
    // A nonzero cache read start makes the request count as served from the cache; 0 stands for a
    // time that was not set.
    mTimes[kCacheReadStart] = aCacheReadStart;
  }
  // kCount has a slot of its own at the end of mTimes, kept at 0, which the getters for times
  // without a slot read.
  enum { kCreation, kAsyncOpen, kCacheReadStart, kCacheReadEnd, kResponseStart, kCount };
  bqresult GetName(bqACString& aName) override {
    aName.AssignChars(mName, strlen(mName));
    return BQ_OK;
  }
  bqresult IsPending(bool* aPending) override { return (*aPending = true, BQ_OK); }
  bqresult GetStatus(bqresult* aStatus) override { return (*aStatus = BQ_OK, BQ_OK); }
  bqresult Cancel(bqresult) override { return BQ_OK; }
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aGroup) override { return (*aGroup = nullptr, BQ_OK); }
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aFlags) override { return (*aFlags = 0, BQ_OK); }
  bqresult SetLoadFlags(uint32_t) override { return BQ_OK; }
  bqresult GetCanceledReason(bqACString& aReason) override { return (aReason.Truncate(), BQ_OK); }
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }
  bqresult GetChannelCreation(int64_t* aTime) override { return Get(kCreation, aTime); }
  bqresult GetAsyncOpen(int64_t* aTime) override { return Get(kAsyncOpen, aTime); }
  bqresult GetCacheReadStart(int64_t* aTime) override { return Get(kCacheReadStart, aTime); }
  bqresult GetCacheReadEnd(int64_t* aTime) override { return Get(kCacheReadEnd, aTime); }
  bqresult GetDomainLookupStart(int64_t* aTime) override { return Get(kCount, aTime); }
  bqresult GetDomainLookupEnd(int64_t* aTime) override { return Get(kCount, aTime); }
  bqresult GetConnectStart(int64_t* aTime) override { return Get(kCount, aTime); }
  bqresult GetSecureConnectionStart(int64_t* aTime) override { return Get(kCount, aTime); }
  bqresult GetConnectEnd(int64_t* aTime) override { return Get(kCount, aTime); }
  bqresult GetRequestStart(int64_t* aTime) override { return Get(kCount, aTime); }
  bqresult GetResponseStart(int64_t* aTime) override { return Get(kResponseStart, aTime); }
  bqresult GetResponseEnd(int64_t* aTime) override { return Get(kCount, aTime); }

  const char* mName;
  // Creation is at 1000 and opening at 1500; the rest are unset unless the constructor or a test
  // fills them.
  int64_t mTimes[kCount + 1] = {1000, 1500, 0, 0, 0, 0};

 private:
  ~TimedRequest() = default;
  bqresult Get(int aWhich, int64_t* aTime) {
    *aTime = mTimes[aWhich];
    return BQ_OK;
  }
};

BQ_IMPL_ISUPPORTS(TimedRequest, bqIRequest, bqITimedChannel)

class LoadGroupTelemetryTest : public LoadGroupTest {
 protected:
  // Static, because the hook is set to the plain function; hence the static sSamples too.
  static void Record(const char* aMetric, const char* aLabel, int64_t aValue) {
    sSamples.push_back({aMetric, aLabel, aValue});
  }
  static std::vector<int64_t> Values(const char* aMetric) {
    std::vector<int64_t> out;
    for (const auto& s : sSamples) {
      if (s.mMetric == aMetric) {
        out.push_back(s.mValue);
      }
    }
    return out;
  }
  void SetUp() override {
    LoadGroupTest::SetUp();
    // The samples are static and outlive each fixture, so leftovers of an earlier test go here.
    sSamples.clear();
  }
  static inline std::vector<halvane::net::LoadMetricSample> sSamples;
  static halvane::net::RequestHooks Sink() {
    // Copies the hooks in force and swaps one, so the others stay as they were.
    halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
    hooks.recordLoadMetric = Record;
    return hooks;
  }
  halvane::AutoSeamOverride<halvane::net::RequestHooks> mSink{halvane::net::RequestSeam(), Sink()};
};

TEST_F(LoadGroupTelemetryTest, APageOfFourRequestsOneFromTheCacheCountsFourAndTwentyFive) {
  struct Case {
    bqresult pageStatus;
    std::vector<int64_t> perPage;
    std::vector<int64_t> fromCache;
  };
  // The page and three sub-requests make 4, and s2, the only one with a cache read start, is 1 of
  // 4 or 25 percent. A page that fails records neither figure.
  const Case cases[] = {{BQ_OK, {4}, {25}}, {BQ_ERROR_FAILURE, {}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.pageStatus));
    sSamples.clear();
    RefPtr<bqLoadGroup> group = new bqLoadGroup();
    RefPtr<TimedRequest> page = new TimedRequest("page", 0);
    RefPtr<TimedRequest> subs[] = {new TimedRequest("s1", 0), new TimedRequest("s2", 2000),
                                   new TimedRequest("s3", 0)};
    // First byte at 4000 less the page's creation at 1000 gives the 3000 below. The others keep 0
    // and give no sample.
    subs[0]->mTimes[TimedRequest::kResponseStart] = 4000;
    ASSERT_EQ(group->SetDefaultLoadRequest(page), BQ_OK);
    ASSERT_EQ(group->AddRequest(page, nullptr), BQ_OK);
    for (auto& s : subs) {
      ASSERT_EQ(group->AddRequest(s, nullptr), BQ_OK);
    }
    // The latencies of the sub-requests do not depend on how the page ends: their checks below are
    // the same for both cases.
    for (auto& s : subs) {
      ASSERT_EQ(group->RemoveRequest(s, nullptr, BQ_OK), BQ_OK);
    }
    // The page itself leaves last, with its status.
    ASSERT_EQ(group->RemoveRequest(page, nullptr, c.pageStatus), BQ_OK);
    EXPECT_EQ(Values("http.requestPerPage"), c.perPage);
    EXPECT_EQ(Values("http.requestPerPageFromCache"), c.fromCache);
    // Every sub-resource opened 500 after the page's creation; one had its first byte at 3000.
    EXPECT_EQ(Values("http.subitemOpenLatencyTime"), (std::vector<int64_t>{500, 500, 500}));
    EXPECT_EQ(Values("http.subitemFirstByteLatencyTime"), std::vector<int64_t>{3000});
  }
}

TEST_F(LoadGroupTelemetryTest, AGroupWithoutATimedDefaultRequestRecordsNothing) {
  // This default request gives no creation time, so there is nothing to measure the sub-request
  // against, and even its own timestamps yield no sample.
  RefPtr<FakeRequest> page = Request("page");
  RefPtr<TimedRequest> sub = new TimedRequest("sub", 0);
  ASSERT_EQ(mGroup->SetDefaultLoadRequest(page), BQ_OK);
  ASSERT_EQ(mGroup->AddRequest(sub, nullptr), BQ_OK);
  ASSERT_EQ(mGroup->RemoveRequest(sub, nullptr, BQ_OK), BQ_OK);
  EXPECT_TRUE(sSamples.empty());
}

}  // namespace
}  // namespace requesttest
