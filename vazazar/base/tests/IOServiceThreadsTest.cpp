/*
 * Runs four reader threads against the IO service while the main thread changes its offline state,
 * connectivity, banned ports and skip domains. Each test builds Readers in an inner scope, waits
 * until every thread has finished a round, and only then makes its changes. Leaving the scope
 * joins the threads, so the final checks run with no reader left.
 */
#include <atomic>
#include <vector>

#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"

namespace halvane::net::testing {
namespace {

// Readers that run until told to stop, each counting its rounds so the main thread knows they
// overlapped its changes.
class Readers {
 public:
  // Threads start in the body, after all members are built, so Run can use them at once. They call
  // aRead concurrently, so it may share only atomics or thread-safe objects.
  Readers(int aCount, std::function<void()> aRead) : mRead(std::move(aRead)) {
    for (int i = 0; i < aCount; ++i) {
      KTThread* thread = KT_CreateThread(KT_USER_THREAD, &Readers::Run, this, KT_PRIORITY_NORMAL,
                                         KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
      EXPECT_NE(nullptr, thread);
      if (thread) mThreads.push_back(thread);
    }
  }
  ~Readers() { Stop(); }

  // Waits until every reader went round at least once.
  void WaitForAll() {
    // The size counts only threads that were created, so a failed creation does not hang the wait.
    while (mStarted.load() < int(mThreads.size())) {
      (void)KT_Sleep(KT_INTERVAL_NO_WAIT);  // yields; the readers are already running
    }
  }
  void Stop() {
    mStop = true;
    for (KTThread* thread : mThreads) EXPECT_EQ(KT_SUCCESS, KT_JoinThread(thread));
    mThreads.clear();
  }

 private:
  static void Run(void* aSelf) {
    Readers* self = static_cast<Readers*>(aSelf);
    // Local to the thread, so mStarted rises once per reader; otherwise one fast reader going
    // round four times would end WaitForAll alone.
    bool counted = false;
    while (!self->mStop) {
      self->mRead();
      if (!counted) {
        counted = true;
        ++self->mStarted;
      }
    }
  }

  std::function<void()> mRead;
  std::vector<KTThread*> mThreads;
  std::atomic<bool> mStop{false};
  std::atomic<int> mStarted{0};
};

TEST_F(IOServiceTest, IOServiceThreadsReadOfflineAndConnectivityWhileTheMainThreadChangesThem) {
  Start();
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.offline-mirrors-connectivity", true));
  RefPtr<bqIOService> service = mService;
  std::atomic<int> offlineSeen{0};
  {
    Readers readers(4, [&] {
      bool offline = false;
      bool connectivity = false;
      EXPECT_EQ(BQ_OK, service->GetOffline(&offline));
      EXPECT_EQ(BQ_OK, service->GetConnectivity(&connectivity));
      if (IsIOServiceOffline()) ++offlineSeen;
      (void)service->LastOfflineChange();
      (void)service->LastConnectivityChange();
    });
    readers.WaitForAll();
    // The periods 2 and 3 bring all four pairs in the first four rounds: 0 is offline without
    // connectivity, 1 online with it, 2 offline with it, 3 online without it.
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(BQ_OK, mService->SetOffline(i % 2 == 0));
      ASSERT_EQ(BQ_OK, mService->SetConnectivityForTesting(i % 3 != 0));
    }
    ASSERT_EQ(BQ_OK, mService->SetOffline(false));
    ASSERT_EQ(BQ_OK, mService->SetConnectivityForTesting(true));
  }
  bool offline = true;
  ASSERT_EQ(BQ_OK, mService->GetOffline(&offline));
  EXPECT_FALSE(offline);
}

TEST_F(IOServiceTest, IOServiceThreadsReadTheBannedPortsDuringAPreferenceChange) {
  Start();
  RefPtr<bqIOService> service = mService;
  {
    Readers readers(4, [&] {
      bool allowed = false;
      EXPECT_EQ(BQ_OK, service->AllowPort(21, "ftp", &allowed));
      // Banned by default and by every list below: a reader never sees the list empty.
      EXPECT_FALSE(allowed);
      // Only the call's result is checked, as the answer for 8080 flips with the list in force.
      EXPECT_EQ(BQ_OK, service->AllowPort(8080, nullptr, &allowed));
      EXPECT_FALSE(service->IsLNASkipDomain(bqCString("never.test")));
    });
    readers.WaitForAll();
    for (int i = 0; i < 50; ++i) {
      // The last round, i = 49, is odd and bans 8080, which the check after the scope relies on.
      ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.security.ports.banned",
                                                    bqCString(i % 2 ? "8080" : "9090")));
      ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.lna.skip-domains",
                                                    bqCString(i % 2 ? "*.a.test" : "b.test")));
    }
  }
  bool allowed = true;
  ASSERT_EQ(BQ_OK, mService->AllowPort(8080, nullptr, &allowed));
  EXPECT_FALSE(allowed);
}

}  // namespace
}  // namespace halvane::net::testing
