/*
 * Covers logging, object watching, threads, thread-local slots, events and I/O reporting. The
 * watcher cases depend on a signal seen by a pool thread being turned into a task on the watching
 * loop, so they control when that loop runs. The thread cases read plain members without locks,
 * relying on Start returning after Init and on Stop joining. The log level is process-wide state,
 * which the in-process logging cases set back to Disabled when they finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/ObjectWatcher.h"
#include "ipc/duvurova/src/base/Thread.h"
#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"
#include "kelcom/build/IOInterposer.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/kernel32_threads.h"

namespace base {
namespace {

using test::Task;

void SetDuvurovaLevel(halvane::LogLevel aLevel) {
  halvane::LogModuleManager::GetModule("duvurova")->SetLevel(aLevel);
}

TEST(BaseLogMessageDeathTest, FatalPrintsFileLineAndTextThenStops) {
  // The statement runs in a child process, so the level set inside it does not reach the other
  // tests.
  EXPECT_DEATH(
      {
        SetDuvurovaLevel(halvane::LogLevel::Error);
        DUVUROVA_LOG(kFatal) << "boom " << 42;
      },
      "ThreadPrimitivesTest\\.cpp:[0-9]+: boom 42");
}

struct LevelRow {
  const char* mName;
  halvane::LogLevel mModuleLevel;
  int32_t mSeverity;
  bool mPrinted;
};

// A kInfo message needs the module at Debug level, so it stays hidden at Info. The unrecognised
// severity 17 follows the same rule.
TEST(BaseLogMessage, PrintsOnlyAtTheModulesLevel) {
  const LevelRow rows[] = {
      {"info is hidden at info level", halvane::LogLevel::Info, kInfo, false},
      {"info shows at debug level", halvane::LogLevel::Debug, kInfo, true},
      {"warning shows at warning level", halvane::LogLevel::Warning, kWarning, true},
      {"error is hidden while disabled", halvane::LogLevel::Disabled, kError, false},
      {"an unknown severity is info", halvane::LogLevel::Info, 17, false},
  };
  for (const LevelRow& row : rows) {
    SCOPED_TRACE(row.mName);
    SetDuvurovaLevel(row.mModuleLevel);
    testing::internal::CaptureStderr();
    {
      // The temporary lives until the end of the full statement and prints when it is destroyed,
      // so the capture has to stay open past this block.
      BaseLogMessage(row.mSeverity, "some/file.cpp", 12)
          << "text " << 7 << static_cast<const void*>(nullptr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("some/file.cpp:12: text 7") != std::string::npos, row.mPrinted) << err;
    if (row.mSeverity == kInfo) {
      // Info never reaches the debug-break report, which would name the file too.
      EXPECT_EQ(err.find("file some/file.cpp"), std::string::npos) << err;
    }
  }
  SetDuvurovaLevel(halvane::LogLevel::Disabled);
}

// Nothing is streamed into the temporary, so the placeholder stands where the text would be.
TEST(BaseLogMessage, EmptyMessagePrintsPlaceholder) {
  SetDuvurovaLevel(halvane::LogLevel::Warning);
  testing::internal::CaptureStderr();
  { BaseLogMessage(kWarning, "f.cpp", 3); }
  const std::string err = testing::internal::GetCapturedStderr();
  SetDuvurovaLevel(halvane::LogLevel::Disabled);
  EXPECT_NE(err.find("f.cpp:3: <no message>"), std::string::npos) << err;
}

// The counters are plain members because the callback arrives as a task on the thread that
// watches, the same one that reads them.
struct CountingDelegate final : ObjectWatcher::Delegate {
  void OnObjectSignaled(HANDLE aObject) override {
    ++mSignals;
    mLast = aObject;
    if (mQuit) {
      MessageLoop::current()->Quit();
    }
  }
  bool mQuit = false;
  int mSignals = 0;
  HANDLE mLast = nullptr;
};

class ObjectWatcherTest : public ::testing::Test {
 protected:
  // A manual-reset event, initially unsignaled: once set it stays set, so a wait that starts late
  // still sees it.
  void SetUp() override { mEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  // The watchers are locals of the test bodies, so they are gone before their handle is closed
  // here.
  void TearDown() override { CloseHandle(mEvent); }
  HANDLE mEvent = nullptr;
};

TEST_F(ObjectWatcherTest, SignalBecomesATaskOnTheWatchingThread) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  CountingDelegate delegate;
  delegate.mQuit = true;
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatching(mEvent, &delegate));
  // A watcher handles one watch at a time; a second start is refused while the first is active.
  EXPECT_FALSE(watcher.StartWatching(mEvent, &delegate));
  SetEvent(mEvent);
  loop.Run();
  EXPECT_EQ(delegate.mSignals, 1);
  EXPECT_EQ(delegate.mLast, mEvent);
  // The watch ended with the signal.
  EXPECT_FALSE(watcher.StopWatching());
}

TEST_F(ObjectWatcherTest, StopAfterTheSignalMakesThePostedWatchDoNothing) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  CountingDelegate delegate;
  ObjectWatcher watcher;
  ASSERT_TRUE(watcher.StartWatching(mEvent, &delegate));
  SetEvent(mEvent);
  // Once the pool has seen the signal, stopping waits for its callback, which posts the watch.
  while (!watcher.DidSignalForTesting()) {
    Sleep(1);
  }
  // True although the signal has been seen: the watch still counts as active until its task has
  // run on the loop.
  EXPECT_TRUE(watcher.StopWatching());
  // Twenty milliseconds let the already posted watch task run first, so a delegate called by
  // mistake would be counted.
  loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 20);
  loop.Run();
  EXPECT_EQ(delegate.mSignals, 0);
}

TEST_F(ObjectWatcherTest, SignalAfterTheLoopFinishedIsDropped) {
  MessageLoop loop(MessageLoop::kDefaultLoop);
  CountingDelegate delegate;
  ObjectWatcher watcher;
  // Runs the loop to its end before watching starts, so the signal finds a loop that no longer
  // takes tasks.
  loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 0);
  loop.Run();
  ASSERT_TRUE(watcher.StartWatching(mEvent, &delegate));
  SetEvent(mEvent);
  while (!watcher.DidSignalForTesting()) {
    Sleep(1);
  }
  // False shows that the pool's callback left nothing in the loop's queue.
  EXPECT_FALSE(loop.DoWork());
  EXPECT_EQ(delegate.mSignals, 0);
  EXPECT_TRUE(watcher.StopWatching());
}

class RecordingThread final : public Thread {
 public:
  RecordingThread() : Thread("Recording") {}
  // Stops here and not just in the base class: CleanUp is virtual, and the thread must have
  // finished with it before this part of the object is destroyed.
  ~RecordingThread() override { Stop(); }
  bool mInitRan = false;
  bool mCleanUpRan = false;
  MessageLoop* mLoopSeenInInit = nullptr;

 protected:
  void Init() override {
    mInitRan = true;
    mLoopSeenInInit = MessageLoop::current();
  }
  void CleanUp() override { mCleanUpRan = true; }
};

TEST(Thread, StartReturnsAfterInitAndStopJoins) {
  RecordingThread thread;
  thread.Stop();  // never started: nothing happens
  EXPECT_EQ(thread.message_loop(), nullptr);
  Thread::Options options;
  // Two different values, so that mixing up the timeouts would show.
  options.mTransientHangTimeoutMs = 3;
  options.mPermanentHangTimeoutMs = 4;
  ASSERT_TRUE(thread.StartWithOptions(options));
  EXPECT_TRUE(thread.mInitRan);
  ASSERT_NE(thread.message_loop(), nullptr);
  EXPECT_EQ(thread.mLoopSeenInInit, thread.message_loop());
  EXPECT_EQ(thread.message_loop()->thread_name(), "Recording");
  EXPECT_EQ(thread.message_loop()->transient_hang_timeout(), 3u);
  EXPECT_EQ(thread.message_loop()->permanent_hang_timeout(), 4u);
  EXPECT_NE(thread.thread_id(), 0u);
  thread.Stop();
  EXPECT_TRUE(thread.mCleanUpRan);
  EXPECT_EQ(thread.message_loop(), nullptr);
  // A stopped thread can start again.
  ASSERT_TRUE(thread.Start());
  thread.Stop();
}

TEST(ThreadLocalSlot, ValuesArePerThread) {
  ThreadLocalSlot slot;
  slot.AllocateSlot();
  int value = 1;
  slot.SetValue(&value);
  // Starts out non-null, so the null seen afterwards must have come from the other thread's slot.
  void* seen = &value;
  test::RunOnOtherThread([&] { seen = slot.GetValue(); });
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(slot.GetValue(), &value);
  slot.FreeSlot();
}

TEST(WaitableEvent, TimedWaitTimesOutOrSeesTheSignal) {
  WaitableEvent event(WaitableEvent::ResetPolicy::kAutomatic,
                      WaitableEvent::InitialState::kNotSignaled);
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMicroseconds(1500)));
  test::RunOnOtherThread([&] { event.Signal(); });
  // The long limit is there for slow machines; an event that is already signaled returns at once.
  EXPECT_TRUE(event.TimedWait(TimeDelta::FromMilliseconds(60000)));
  // Automatic reset: the signal was taken.
  EXPECT_FALSE(event.TimedWait(TimeDelta()));
}

// Counts the operations reported to it.
class CountingObserver final : public halvane::IOObserver {
 public:
  void Observe(halvane::IOObservation&) override { ++mCount; }
  // Atomic because the report is made on the reporting thread while the test reads it from its
  // own.
  std::atomic<int> mCount{0};
};

// Reports one read from its own thread while it runs.
class ReportingThread final : public Thread {
 public:
  ReportingThread() : Thread("Reporting") {}
  // Joins the thread while the derived object, whose Init it calls, still exists.
  ~ReportingThread() { Stop(); }

 protected:
  // Init runs on the new thread, so the report is made from inside the period in which that thread
  // is attached.
  void Init() override {
    halvane::IOObservation read(halvane::IOObservation::OpRead, halvane::TimeStamp::Now(),
                                halvane::TimeStamp::Now(), "test");
    halvane::IOInterposer::Report(read);
  }
};

TEST(Thread, ItsFileOperationsReachTheIOInterposer) {
  halvane::IOInterposer::Init();
  CountingObserver observer;
  halvane::IOInterposer::AddObserver(halvane::IOObservation::OpRead, &observer);
  ReportingThread thread;
  ASSERT_TRUE(thread.Start());
  thread.Stop();
  EXPECT_EQ(observer.mCount.load(), 1) << "the thread was attached while it ran";
  // The observer is a local, so it is unregistered before it goes out of scope.
  halvane::IOInterposer::RemoveObserver(halvane::IOObservation::OpRead, &observer);
  halvane::IOInterposer::Clear();
}

}  // namespace
}  // namespace base
