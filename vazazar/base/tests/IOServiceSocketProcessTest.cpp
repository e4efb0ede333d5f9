/*
 * Drives the service's use of a separate socket process from the launch decision to the forwarding
 * of notifications and preferences. No real process starts: the tests read launches, shutdowns and
 * messages from gNeighbours and play the process's part by calling its mListener. The usual order
 * is Start(), ForceSocketProcess(), then RunWhenSocketProcessReady(), which triggers the launch,
 * and then a report of success, failure or crash. A forwarding test also sets mConnected before it
 * reports success.
 */
#include <stdlib.h>

#include <string>
#include <vector>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"

namespace halvane::net::testing {
namespace {

using Strings = std::vector<std::string>;

class IOServiceSocketProcessTest : public IOServiceTest {
 protected:
  // Passing true makes UseSocketProcess() read the environment again, so the variable has to be
  // set first. Without that, the decision taken earlier would stand and the later calls would not
  // launch anything.
  void ForceSocketProcess() {
    setenv("HLV_FORCE_USE_SOCKET_PROCESS", "1", 1);
    ASSERT_TRUE(bqIOService::UseSocketProcess(true));
  }
};

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessIsNotUsedByDefault) {
  Start();
  EXPECT_FALSE(bqIOService::UseSocketProcess(true));
  // With both variables set, disabling wins. Removing only the disabling one turns the answer to
  // true, which shows that the forcing variable was set all along and was merely outranked.
  setenv("HLV_DISABLE_SOCKET_PROCESS", "1", 1);
  setenv("HLV_FORCE_USE_SOCKET_PROCESS", "1", 1);
  EXPECT_FALSE(bqIOService::UseSocketProcess(true));
  unsetenv("HLV_DISABLE_SOCKET_PROCESS");
  EXPECT_TRUE(bqIOService::UseSocketProcess(true));
  // Decided once: a later change of the environment is not seen without force.
  unsetenv("HLV_FORCE_USE_SOCKET_PROCESS");
  EXPECT_TRUE(bqIOService::UseSocketProcess());
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessQueuedCallsRunInOrderAfterLaunch) {
  Start();
  ForceSocketProcess();
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i) {
    mService->RunWhenSocketProcessReady([&ran, i] { ran.push_back(i); });
  }
  // Three queued calls share one launch, and none of them runs before the launch is reported
  // complete.
  EXPECT_EQ(1, gNeighbours.mLaunches);
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(gNeighbours.mListener);
  gNeighbours.mConnected = true;
  gNeighbours.mListener->OnLaunchComplete(true);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), ran);
  bool launched = false;
  ASSERT_EQ(BQ_OK, mService->GetSocketProcessLaunched(&launched));
  EXPECT_TRUE(launched);
  uint64_t pid = 0;
  ASSERT_EQ(BQ_OK, mService->GetSocketProcessId(&pid));
  EXPECT_EQ(4242u, pid);
  // A null result pointer is refused even while a process is running and has an id to give.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mService->GetSocketProcessId(nullptr));
  // Once ready, calls run at once.
  mService->RunWhenSocketProcessReady([&ran] { ran.push_back(4); });
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ran);
  ASSERT_EQ(BQ_OK, mService->SocketProcessTelemetryPing());
  EXPECT_EQ((Strings{"ping"}), gNeighbours.mToSocketProcess);
  // Offline changes reach the process.
  ASSERT_EQ(BQ_OK, mService->SetOffline(true));
  EXPECT_EQ((Strings{"ping", "offline 1"}), gNeighbours.mToSocketProcess);
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessFailedLaunchDropsQueuedCalls) {
  Start();
  ForceSocketProcess();
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i) {
    mService->RunWhenSocketProcessReady([&ran, i] { ran.push_back(i); });
  }
  // The failure report empties the queue for good. The success reported afterwards finds nothing
  // to run, so ran stays empty instead of becoming 1, 2, 3.
  gNeighbours.mListener->OnLaunchComplete(false);
  gNeighbours.mConnected = true;
  gNeighbours.mListener->OnLaunchComplete(true);
  EXPECT_TRUE(ran.empty());

  // The process the failed report left in place goes at shutdown.
  Notify("kelcom-shutdown");
  EXPECT_EQ(1, gNeighbours.mProcessShutdowns);
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessRefusedLaunchIsAFailure) {
  Start();
  ForceSocketProcess();
  gNeighbours.mLaunchFails = true;
  EXPECT_EQ(BQ_ERROR_FAILURE, mService->LaunchSocketProcess());
  // A refused launch is cleaned up within the call itself, so the shutdown is counted before any
  // listener report. The refusal does not block a second attempt, and mLaunches counts both tries,
  // hence 2 below.
  EXPECT_EQ(1, gNeighbours.mProcessShutdowns);
  gNeighbours.mLaunchFails = false;
  EXPECT_EQ(BQ_OK, mService->LaunchSocketProcess());
  EXPECT_EQ(2, gNeighbours.mLaunches);
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessWaitsWhenThePreferenceIsOff) {
  Start();
  // The preference does not change the answer of UseSocketProcess(), which ForceSocketProcess()
  // still asserts to be true. It only holds back the launch, so the queued call neither runs nor
  // gets dropped with an error here.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.process.enabled", false));
  ForceSocketProcess();
  bool ran = false;
  mService->RunWhenSocketProcessReady([&ran] { ran = true; });
  EXPECT_EQ(0, gNeighbours.mLaunches);
  EXPECT_FALSE(ran);
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessOneCrashAtLimitOneStopsUsingIt) {
  Start();
  ForceSocketProcess();
  RefPtr<RecordingObserver> crashes = Record({"network:socket-process-crashed"});
  bool ran = false;
  mService->RunWhenSocketProcessReady([&ran] { ran = true; });
  ASSERT_EQ(1, gNeighbours.mLaunches);
  // No limit is set in this test, so a single crash already reaches it. The queued call is
  // discarded, the process is shut down, the DNS backup is used once and the crash is announced.
  gNeighbours.mListener->OnUnexpectedShutdown();
  EXPECT_FALSE(ran);
  EXPECT_EQ(1, gNeighbours.mProcessShutdowns);
  EXPECT_EQ(1, gNeighbours.mDNSBackups);
  EXPECT_EQ((Strings{"network:socket-process-crashed"}), crashes->mSeen);
  EXPECT_TRUE(bqIOService::TooManySocketProcessCrashes());
  EXPECT_FALSE(bqIOService::UseSocketProcess());
  // A relaunch would arrive as a pending event. Running the queue first gives it the chance to
  // happen, so the unchanged count of 1 means something.
  RunPendingEvents();
  EXPECT_EQ(1, gNeighbours.mLaunches);
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessCrashBelowTheLimitRelaunches) {
  // With a limit of 2, one crash stays below it: no DNS backup is made and the process remains in
  // use. The relaunch is counted after the pending events have run, which makes 2 launches.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.max_socket_process_failed_count", 2));
  Start();
  ForceSocketProcess();
  mService->RunWhenSocketProcessReady([] {});
  gNeighbours.mListener->OnUnexpectedShutdown();
  EXPECT_EQ(0, gNeighbours.mDNSBackups);
  EXPECT_TRUE(bqIOService::UseSocketProcess());
  RunPendingEvents();
  EXPECT_EQ(2, gNeighbours.mLaunches);
}

TEST_F(IOServiceSocketProcessTest, IOServiceObserverForwardingSkipsTheNeverForwardedTopics) {
  Start();
  ForceSocketProcess();
  mService->RunWhenSocketProcessReady([] {});
  gNeighbours.mConnected = true;
  gNeighbours.mListener->OnLaunchComplete(true);
  // Drops whatever the launch itself sent, so that the exact comparison below sees just the
  // forwarded notifications.
  gNeighbours.mToSocketProcess.clear();
  RefPtr<RecordingObserver> observer = new RecordingObserver();

  for (const char* topic : {"kelcom-will-shutdown", "kelcom-shutdown", "kelcom-shutdown-threads",
                            "profile-do-change", "network:socket-process-crashed"}) {
    // Failure here means "not forwarded", not "not registered": the observer still receives two of
    // these topics when they are notified below.
    EXPECT_EQ(BQ_ERROR_FAILURE, mService->AddObserver(observer, topic, false)) << topic;
  }
  ASSERT_EQ(BQ_OK, mService->AddObserver(observer, "browser-idle", false));
  // A second registration of the same topic is refused but registered all the same.
  EXPECT_EQ(BQ_ERROR_FAILURE, mService->AddObserver(observer, "browser-idle", false));
  // The service observes this topic itself: recorded as its own, not forwarded.
  EXPECT_EQ(BQ_ERROR_FAILURE, mService->AddObserver(observer, "wake_notification", false));

  // The observer was added twice for browser-idle, so it hears that topic twice, yet the process
  // gets it once. The other two topics reach the observer once each and are not sent to the
  // process.
  Notify("browser-idle", u"now");
  Notify("network:socket-process-crashed");
  Notify("profile-do-change", u"other");
  EXPECT_EQ((Strings{"observe browser-idle now"}), gNeighbours.mToSocketProcess);
  EXPECT_EQ((Strings{"browser-idle now", "browser-idle now", "network:socket-process-crashed",
                     "profile-do-change other"}),
            observer->mSeen);

  // The facade hands out the observer service's own enumerator.
  bqCOMPtr<bqISimpleEnumerator> observers;
  ASSERT_EQ(BQ_OK, mService->EnumerateObservers("browser-idle", getter_AddRefs(observers)));
  ASSERT_TRUE(observers);
  bool more = false;
  ASSERT_EQ(BQ_OK, observers->HasMoreElements(&more));
  EXPECT_TRUE(more);
  EXPECT_EQ(BQ_ERROR_NOT_IMPLEMENTED, mService->NotifyObservers(nullptr, "x", nullptr));
}

TEST_F(IOServiceSocketProcessTest, IOServiceSocketProcessPreferencesAreForwarded) {
  Start();
  ForceSocketProcess();
  mService->RunWhenSocketProcessReady([] {});
  gNeighbours.mConnected = true;
  gNeighbours.mListener->OnLaunchComplete(true);
  gNeighbours.mToSocketProcess.clear();
  // Both preferences change, but just the first is passed on. The message carries the preference's
  // name, without its value.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.trr.wait-for-portal", true));
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("browser.not-forwarded", true));
  EXPECT_EQ((Strings{"pref network.trr.wait-for-portal"}), gNeighbours.mToSocketProcess);
}

}  // namespace
}  // namespace halvane::net::testing
