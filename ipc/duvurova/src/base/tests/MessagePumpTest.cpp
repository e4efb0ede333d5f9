/*
 * Exercises the message pumps through a MessageLoop of the matching type, then the clock types
 * they depend on. The UI cases run on the test's own thread: they post messages or tasks, step the
 * pump by hand or with Run, and read back the thread's queue or an observer log. The I/O cases
 * post completion packets straight to the pump's port and step the loop with a zero timeout, where
 * false means there was nothing to take. UI cases first empty the thread's message queue, which
 * outlives a loop and could otherwise carry messages from one case into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/Thread.h"
#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/user32.h"
#include "platform/win/winmm.h"

namespace base {
namespace {

using test::Task;

// Removes without dispatching, so no window procedure acts on the posted messages dropped here.
// The null window filter also matches messages that belong to no window, such as a WM_QUIT left on
// the thread.
void DrainWindowMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(MessagePumpForUI, ScheduleWorkFromOtherThreadsPostsOneWakeUp) {
  DrainWindowMessages();
  MessageLoop loop(MessageLoop::kUILoop);
  auto* pump = static_cast<MessagePumpForUI*>(loop.pump());
  test::RunOnOtherThread([pump] { pump->ScheduleWork(); });
  test::RunOnOtherThread([pump] { pump->ScheduleWork(); });
  std::vector<UINT> messages;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(msg.hwnd, pump->MessageWindow());
    messages.push_back(msg.message);
  }
  // Two requests leave one kHaveWorkMessage because nothing handled the first before the second
  // came. The WM_NULL is a separate message to the same window.
  EXPECT_EQ(messages, (std::vector<UINT>{MessagePumpForUI::kHaveWorkMessage, WM_NULL}));
}

TEST(MessagePumpForUI, TasksAndWindowMessagesInterleave) {
  DrainWindowMessages();
  MessageLoop loop(MessageLoop::kUILoop);
  std::vector<int> order;
  loop.PostTask(Task([&] { order.push_back(1); }), 0);
  loop.PostTask(Task([&] { order.push_back(2); }), 0);
  // A delayed task due in 3 ms: the window timer is a 10 ms backstop, but the loop's own turns
  // run the task once it is due.
  loop.PostTask(Task([&] {
                  order.push_back(3);
                  // The delayed task ends the loop, so Run returns only after it has run; a pump
                  // that lost the task would hang here instead of failing the comparison.
                  MessageLoop::current()->Quit();
                }),
                3);
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MessagePumpForUI, WindowTimerIsABackstopOfAtLeast10Ms) {
  DrainWindowMessages();
  // The pump turns an absolute due time into a remaining delay by reading the clock. Frozen time
  // keeps that delay equal to the row's value; with 1 us gone, the 25001 row would round to 25
  // instead of 26.
  test::FrozenClock clock(20000);
  MessageLoop loop(MessageLoop::kUILoop);
  auto* pump = static_cast<MessagePumpForUI*>(loop.pump());
  const TimeTicks now = TimeTicks::Now();
  // Delays round up to whole milliseconds and are then raised to at least 10: 2500 us gives 3 and
  // so 10, 25001 us gives 26. A time already past, as in the -4000 row, gets the minimum too.
  const struct {
    int64_t mDelayUs;
    UINT mPeriodMs;
  } rows[] = {{3000, 10}, {2500, 10}, {-4000, 10}, {25000, 25}, {25001, 26}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mDelayUs);
    pump->ScheduleDelayedWork(now + TimeDelta::FromMicroseconds(row.mDelayUs));
    EXPECT_EQ(pump->LastTimerPeriodMs(), row.mPeriodMs);
  }
  // The timer is identified by the pump's address on the pump's own window, so both are needed to
  // stop it.
  KillTimer(pump->MessageWindow(), reinterpret_cast<UINT_PTR>(pump));
}

TEST(MessagePumpForUI, QuitMessagesAreIgnoredOrPostedAgain) {
  DrainWindowMessages();
  MessageLoop loop(MessageLoop::kUILoop);
  auto* pump = static_cast<MessagePumpForUI*>(loop.pump());
  MSG msg;

  PostQuitMessage(5);
  // True says that a message was taken, and the empty queue afterwards shows that the quit was
  // swallowed, not posted again.
  EXPECT_TRUE(pump->ProcessNextWindowsMessage());
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  PostQuitMessage(7);
  // On this path the quit has to survive, so that whoever reads the queue next still sees it with
  // its exit code, here 7.
  EXPECT_TRUE(pump->ProcessPumpReplacementMessage());
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);

  // The PeekMessageW above took the quit message, so the pump finds an empty queue and reports
  // that it did nothing.
  EXPECT_FALSE(pump->ProcessPumpReplacementMessage());
}

// An observer that logs "name will" and "name did" and may act from inside a notification.
struct LoggingObserver final : MessagePumpWin::Observer {
  LoggingObserver(const char* aName, std::vector<std::string>* aLog) : mName(aName), mLog(aLog) {}
  void WillProcessMessage(const MSG&) override {
    mLog->push_back(mName + " will");
    if (mOnWill) {
      // Runs a copy, because actions set mOnWill to null while they run, which would destroy the
      // closure and its captures in the middle of the call.
      auto action = mOnWill;
      action();
    }
  }
  void DidProcessMessage(const MSG&) override { mLog->push_back(mName + " did"); }
  std::string mName;
  std::vector<std::string>* mLog;
  std::function<void()> mOnWill;
};

// Lies in the range that Windows leaves to applications, so the system does not send it on its
// own.
constexpr UINT kTestMessage = WM_USER + 7;

// One window message through the pump, with its observers.
void ProcessOneMessage(MessagePumpForUI* aPump) {
  // A failed ASSERT returns from this helper alone; the calling test carries on after it.
  ASSERT_TRUE(PostMessageW(aPump->MessageWindow(), kTestMessage, 0, 0));
  EXPECT_TRUE(aPump->ProcessNextWindowsMessage());
}

TEST(MessagePumpForUI, ObserverRemovingItselfIsNotCalledAgainAndItsEntryGoes) {
  DrainWindowMessages();
  MessageLoop loop(MessageLoop::kUILoop);
  auto* pump = static_cast<MessagePumpForUI*>(loop.pump());
  std::vector<std::string> log;
  LoggingObserver a("a", &log);
  LoggingObserver b("b", &log);
  // Removal happens in the middle of the will-notification, while the pump is still walking its
  // observers.
  a.mOnWill = [&] { pump->RemoveObserver(&a); };
  pump->AddObserver(&a);
  pump->AddObserver(&b);
  ProcessOneMessage(pump);
  // There is no "a did": a was gone before the did-notification began, while b was neither skipped
  // nor called twice.
  EXPECT_EQ(log, (std::vector<std::string>{"a will", "b will", "b did"}));
  EXPECT_EQ(1u, pump->Observers().EntryCount());
  log.clear();
  ProcessOneMessage(pump);
  EXPECT_EQ(log, (std::vector<std::string>{"b will", "b did"}));
  // The observers are declared after the loop and so are destroyed before it. Removing b here
  // leaves the pump without a pointer to a dead object.
  pump->RemoveObserver(&b);
}

TEST(MessagePumpForUI, ObserverAddedDuringANotificationByMode) {
  for (auto mode : {MessagePumpWin::ObserverMode::ExistingOnly, MessagePumpWin::ObserverMode::All}) {
    SCOPED_TRACE(mode == MessagePumpWin::ObserverMode::All ? "all" : "existing only");
    DrainWindowMessages();
    MessageLoop loop(MessageLoop::kUILoop);
    auto* pump = static_cast<MessagePumpForUI*>(loop.pump());
    pump->Observers().SetMode(mode);
    std::vector<std::string> log;
    LoggingObserver a("a", &log);
    LoggingObserver late("late", &log);
    a.mOnWill = [&] {
      pump->AddObserver(&late);
      // Adds late once. Without this reset the second message would add it again and upset the log
      // expected below.
      a.mOnWill = nullptr;
    };
    pump->AddObserver(&a);
    ProcessOneMessage(pump);
    if (mode == MessagePumpWin::ObserverMode::All) {
      // In this mode the walk reaches entries appended while it runs, so late hears the very
      // notification it was added in.
      EXPECT_EQ(log, (std::vector<std::string>{"a will", "late will", "a did", "late did"}));
    } else {
      // Not called in the notification it was added in; the did-notification is a new one.
      EXPECT_EQ(log, (std::vector<std::string>{"a will", "a did", "late did"}));
    }
    log.clear();
    ProcessOneMessage(pump);
    // By the second message late is an ordinary entry, and the mode no longer makes a difference.
    EXPECT_EQ(log, (std::vector<std::string>{"a will", "late will", "a did", "late did"}));
    pump->RemoveObserver(&a);
    pump->RemoveObserver(&late);
  }
}

TEST(MessagePumpForUI, NestedNotificationDoesNotCompactTheOuterOneDoes) {
  DrainWindowMessages();
  MessageLoop loop(MessageLoop::kUILoop);
  auto* pump = static_cast<MessagePumpForUI*>(loop.pump());
  std::vector<std::string> log;
  LoggingObserver outer("outer", &log);
  LoggingObserver gone("gone", &log);
  LoggingObserver last("last", &log);
  size_t entriesAfterNested = 0;
  outer.mOnWill = [&] {
    // Cleared before the nested notification, which calls outer again; left in place, the action
    // would start itself over without end.
    outer.mOnWill = nullptr;
    // A message handled from inside the notification: depth 2.
    gone.mOnWill = [&] {
      gone.mOnWill = nullptr;
      pump->RemoveObserver(&gone);
    };
    MSG msg = {};
    msg.message = kTestMessage;
    // Called directly on the list, inside the pump's own notification for the posted message, to
    // get a second level of nesting.
    pump->Observers().NotifyWillProcess(msg);
    entriesAfterNested = pump->Observers().EntryCount();
  };
  pump->AddObserver(&outer);
  pump->AddObserver(&gone);
  pump->AddObserver(&last);
  ProcessOneMessage(pump);
  // The removed entry still takes up a place after the nested walk, since the outer walk has yet
  // to go on from its position in the same list.
  EXPECT_EQ(3u, entriesAfterNested);
  EXPECT_EQ(2u, pump->Observers().EntryCount());
  // The first "outer will" is the outer walk, and the next three come from the nested one. Back
  // outside, gone is skipped and last is called, followed by the did-notification for the two that
  // remain.
  EXPECT_EQ(log, (std::vector<std::string>{"outer will", "outer will", "gone will", "last will",
                                           "last will", "outer did", "last did"}));
  pump->RemoveObserver(&outer);
  pump->RemoveObserver(&last);
}

// Keeps just the byte counts, which the tests use as labels to tell one packet from another.
struct RecordingHandler final : MessagePumpForIO::IOHandler {
  void OnIOCompleted(MessagePumpForIO::IOContext* aContext, DWORD aBytes, DWORD) override {
    mBytes.push_back(aBytes);
    (void)aContext;
  }
  std::vector<DWORD> mBytes;
};

TEST(MessagePumpForIO, FilteredWaitKeepsOtherCompletionsInArrivalOrder) {
  MessageLoop loop(MessageLoop::kIOLoop);
  auto* pump = static_cast<MessagePumpForIO*>(loop.pump());
  ASSERT_NE(pump->CompletionPort(), nullptr);
  RecordingHandler a, b;
  // Each context names the handler its completion is for, the same one that is posted as the
  // packet's key.
  MessagePumpForIO::IOContext contextA{{}, &a}, contextB{{}, &b};
  auto post = [&](RecordingHandler* aHandler, MessagePumpForIO::IOContext* aContext,
                  DWORD aBytes) {
    // The cast from context to LPOVERLAPPED holds only while the overlapped structure is the
    // context's first member.
    ASSERT_TRUE(PostQueuedCompletionStatus(pump->CompletionPort(), aBytes,
                                           reinterpret_cast<ULONG_PTR>(aHandler),
                                           reinterpret_cast<LPOVERLAPPED>(aContext)));
  };
  post(&b, &contextB, 1);
  post(&b, &contextB, 2);
  post(&a, &contextA, 3);

  // True means a packet was taken off the port, not that a was called: a wait filtered on a puts
  // aside what belongs to another handler.
  EXPECT_TRUE(loop.WaitForIOCompletion(0, &a));  // keeps b's first
  EXPECT_TRUE(loop.WaitForIOCompletion(0, &a));  // keeps b's second
  EXPECT_TRUE(loop.WaitForIOCompletion(0, &a));  // delivers a's
  EXPECT_EQ(a.mBytes, (std::vector<DWORD>{3}));
  EXPECT_TRUE(b.mBytes.empty());
  // The port itself is empty by now, so these two waits are served from the packets put aside,
  // oldest first.
  EXPECT_TRUE(loop.WaitForIOCompletion(0, nullptr));
  EXPECT_TRUE(loop.WaitForIOCompletion(0, &b));
  EXPECT_EQ(b.mBytes, (std::vector<DWORD>{1, 2}));
  EXPECT_FALSE(loop.WaitForIOCompletion(0, nullptr));
}

TEST(MessagePumpForIO, ContextWithoutHandlerIsFreedAndWakeUpIsConsumed) {
  MessageLoop loop(MessageLoop::kIOLoop);
  auto* pump = static_cast<MessagePumpForIO*>(loop.pump());
  RecordingHandler a;
  // Made with new because the pump frees it. The packet's key still names a, so the empty a.mBytes
  // below shows that the context's handler decides, not the key.
  auto* orphan = new MessagePumpForIO::IOContext{{}, nullptr};
  ASSERT_TRUE(PostQueuedCompletionStatus(pump->CompletionPort(), 9,
                                         reinterpret_cast<ULONG_PTR>(&a),
                                         reinterpret_cast<LPOVERLAPPED>(orphan)));
  EXPECT_TRUE(loop.WaitForIOCompletion(0, nullptr));  // frees the orphaned context
  EXPECT_TRUE(a.mBytes.empty());
  // The second request adds no packet while the first is still unread, which is why one wait
  // empties the port.
  pump->ScheduleWork();
  pump->ScheduleWork();
  EXPECT_TRUE(loop.WaitForIOCompletion(0, nullptr));  // the single wake-up packet
  EXPECT_FALSE(loop.WaitForIOCompletion(0, nullptr));
}

TEST(MessagePumpForIO, RunsTasksPostedFromOtherThreads) {
  MessageLoop loop(MessageLoop::kIOLoop);
  int ran = 0;
  test::RunOnOtherThread([&] {
    loop.PostTask(Task([&] { ++ran; }), 0);
    // The delay places the quit behind the immediate task. Both run on the test's thread, so ran
    // needs no lock.
    loop.PostTask(Task([] { MessageLoop::current()->Quit(); }), 2);
  });
  loop.Run();
  EXPECT_EQ(ran, 1);
}

TEST(MessagePumpDefault, SleepsUntilWokenByAPostOrADelayedTask) {
  Thread thread("PumpTest");
  ASSERT_TRUE(thread.Start());
  WaitableEvent done(WaitableEvent::ResetPolicy::kManual,
                     WaitableEvent::InitialState::kNotSignaled);
  std::vector<int> order;
  // The thread is asleep in its pump by now or soon; both posts wake it. The immediate task is
  // posted first: posted after the delayed one, it could come late enough (on a loaded machine)
  // to find that one due already.
  thread.message_loop()->PostTask(Task([&] { order.push_back(1); }), 0);
  thread.message_loop()->PostTask(Task([&] { order.push_back(2); }), 5);
  thread.message_loop()->PostTask(Task([&] { done.Signal(); }), 10);
  EXPECT_TRUE(done.Wait());
  // Stopping waits for the thread to end, so order can be read here without a lock.
  thread.Stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The pump could run again after its run returned.
  EXPECT_EQ(thread.message_loop(), nullptr);
}

TEST(TimeTicks, KeepsIncreasingAcrossTheTimerWrap) {
  winpal::SetMultimediaTimerOffset(0);
  const DWORD base = timeGetTime();
  // Shifts the 32-bit millisecond timer to read 0xFFFFFF00, 256 ms before it wraps. The second
  // offset makes it read 0x100, just past the wrap, so the true distance is 0x200 ms although the
  // raw value fell.
  winpal::SetMultimediaTimerOffset(uint32_t(0xFFFFFF00u - base));
  const TimeTicks before = TimeTicks::Now();
  winpal::SetMultimediaTimerOffset(uint32_t(0x100u - base));
  const TimeTicks after = TimeTicks::Now();
  // The offset is shared by the whole process, so it is put back before later tests read the
  // clock.
  winpal::SetMultimediaTimerOffset(0);
  EXPECT_GT(after, before);
  // 0x200 ms apart, give or take the time the test took.
  EXPECT_GE((after - before).InMilliseconds(), 0x200);
  EXPECT_LT((after - before).InMilliseconds(), 0x200 + 60000);
}

TEST(Time, ToUnixSecondsDouble) {
  // A default Time means "not set" and gives 0, not the negative number that the epoch shift would
  // produce.
  EXPECT_EQ(Time().ToUnixSecondsDouble(), 0.0);
  // Time counts microseconds from 1601, and 11644473600 seconds lie between that and the Unix
  // epoch. The next line is 1500000 us later, hence 1.5.
  EXPECT_EQ(Time::FromMicroseconds(11644473600000000LL).ToUnixSecondsDouble(), 0.0);
  EXPECT_EQ(Time::FromMicroseconds(11644473601500000LL).ToUnixSecondsDouble(), 1.5);
  const double now = Time::Now().ToUnixSecondsDouble();
  EXPECT_GT(now, 1.6e9);  // after 2020
}

}  // namespace
}  // namespace base
