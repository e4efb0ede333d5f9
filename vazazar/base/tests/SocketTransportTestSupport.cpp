/*
 * Runs a real socket transport service under gtest, from a thread that the fixture makes the main
 * thread. Socket work goes through OnSTS, a blocking dispatch, so Attach returns after the attach
 * attempt has run and WaitOnSTS can poll a condition by repeated round trips. Handlers write to
 * one shared EventLog, whose lock lets the loop add lines while the test takes them. SetUp has to
 * come before StartService, and TearDown stops the service before it resets the services
 * underneath.
 */
#include "vazazar/base/tests/SocketTransportTestSupport.h"

#include <stdlib.h>

#include <utility>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/SyncRunnable.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/win/core/FaultInjection.h"

namespace halvane::net::testing {

namespace {

class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Cleared before the log modules are initialised, so a value inherited from the shell is gone
    // by then.
    unsetenv("HLV_LOG");
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    // The mark is needed for InitGlobal alone; SocketTransportTest sets it again in SetUp and
    // removes it in TearDown.
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// The initialiser registers the environment before main runs; gtest owns and deletes it, so
// nothing here may.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment());

// Turns of the loop a wait may take: only catches a hang.
constexpr int kMaxTurns = 100000;

}  // namespace

void EventLog::Add(std::string aLine) {
  detail::MutexAutoLock lock(mLock);
  mLines.push_back(std::move(aLine));
}

// Hands over the lines and empties the log under one lock, so a line added meanwhile lands in the
// next Take.
std::vector<std::string> EventLog::Take() {
  detail::MutexAutoLock lock(mLock);
  return std::exchange(mLines, {});
}

BQ_IMPL_ISUPPORTS(TestSocketHandler, bqSocketHandler)

TestSocketHandler::TestSocketHandler(const char* aName, EventLog* aLog) : mName(aName), mLog(aLog) {
  KTFileDesc* pair[2];
  EXPECT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  mFD = pair[0];
  mPeer = pair[1];
  // OnSocketReady reads until nothing is left; on a blocking socket that last read would hang the
  // socket thread.
  KTSocketOptionData option;
  option.option = KT_SockOpt_Nonblocking;
  option.value.non_blocking = 1;
  EXPECT_EQ(KT_SetSocketOption(mFD, &option), KT_SUCCESS);
}

// Sets no socket option, so aFd must already be nonblocking if the handler is to drain it.
TestSocketHandler::TestSocketHandler(const char* aName, EventLog* aLog, KTFileDesc* aFd,
                                     KTFileDesc* aPeer)
    : mFD(aFd), mPeer(aPeer), mName(aName), mLog(aLog) {}

TestSocketHandler::~TestSocketHandler() {
  // Both fields are public: a test that closes an end itself must null its field, or it is closed
  // twice.
  if (mFD) (void)KT_Close(mFD);  // the end of a test: nothing to report
  if (mPeer) (void)KT_Close(mPeer);
}

void TestSocketHandler::OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) {
  EXPECT_EQ(aFd, mFD);
  mLog->Add("ready " + mName + " " + std::to_string(aOutFlags));
  // -1 stands for an expired time-out. It is logged as a "ready" line too but counted apart, and
  // nothing is read.
  if (aOutFlags == -1) {
    ++mTimeouts;
  } else {
    ++mReadyCount;
    char buffer[256];
    int32_t n;
    while ((n = KT_Read(mFD, buffer, sizeof(buffer))) > 0) mReceived += uint64_t(n);
  }
  // Set after the read and the counters, so the event that makes the handler fail is still
  // recorded.
  if (mFailWhenReady) mCondition = BQ_ERROR_FAILURE;
}

void TestSocketHandler::OnSocketDetached(KTFileDesc* aFd) {
  EXPECT_EQ(aFd, mFD);
  mLog->Add("detached " + mName);
  mDetached = true;
}

void TestSocketHandler::Poke() { ASSERT_EQ(KT_Write(mPeer, "x", 1), 1); }

void SocketTransportTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
}

void SocketTransportTest::TearDown() {
  // Null when the test did not call StartService. The service stops while the test's clock, faults
  // and socket limit are still in force.
  if (mService) {
    EXPECT_EQ(mService->Shutdown(false), BQ_OK);
    mService = nullptr;
  }
  KT_SetIntervalClockForTesting(0, 0);
  winpal::ClearInjectedFaults();
  bqSocketTransportService::SetMaxSocketCountForTesting(0);
  (void)ProcessPendingEventsFor(nullptr, 0xffffffff);  // leftovers of the test only
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqThreadManager& manager = bqThreadManager::get();
  // TearDown also runs after a failed assertion in SetUp, when there may be no main thread to
  // finish.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

void SocketTransportTest::StartService() {
  // Stored before Init, so TearDown shuts the service down even if Init fails.
  mService = bqSocketTransportService::GetOrCreate();
  ASSERT_EQ(mService->Init(), BQ_OK);
}

void SocketTransportTest::OnSTS(std::function<void()> aBody) {
  // The dispatch blocks until the body has run, which is why callers may capture locals by
  // reference.
  RefPtr<bqIRunnable> runnable =
      NewRunnableFunction("SocketTransportTest::OnSTS", std::move(aBody));
  ASSERT_EQ(SyncRunnable::DispatchToThread(mService.get(), runnable.get()), BQ_OK);
}

bool SocketTransportTest::WaitOnSTS(std::function<bool()> aCondition) {
  for (int turn = 0; turn < kMaxTurns; ++turn) {
    // Starts as false in every turn, so a round trip that fails to dispatch counts as "not yet".
    // The condition runs on the socket thread and can read what the loop writes there.
    bool done = false;
    OnSTS([&] { done = aCondition(); });
    if (done) return true;
  }
  return false;
}

RefPtr<TestSocketHandler> SocketTransportTest::Attach(const char* aName, uint16_t aFlags,
                                                      uint16_t aTimeout) {
  RefPtr<TestSocketHandler> handler = new TestSocketHandler(aName, &mLog);
  // Set before the attach, since the loop may poll the socket as soon as it knows it.
  handler->mPollFlags = aFlags;
  handler->mPollTimeout = aTimeout;
  OnSTS([&] { EXPECT_EQ(mService->AttachSocket(handler->mFD, handler), BQ_OK); });
  return handler;
}

void SocketTransportTest::Notify(const char* aTopic) {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->NotifyObservers(nullptr, aTopic, nullptr), BQ_OK);
}

}  // namespace halvane::net::testing
