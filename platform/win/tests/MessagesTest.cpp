/*
 * Runs window messages, timers, hooks, window data and painting through the Win32 calls on the
 * test thread, and also checks the multimedia clock and thread-local slots. Window and hook
 * procedures are plain functions, so they pass what they saw to the tests through file-level
 * variables, which a test sets or clears before it acts. Messages sent from another thread are
 * handled only while the owner peeks, so the owner must keep serving its queue until the sender is
 * done. Windows have to go before their class can be unregistered, and leftover messages are
 * drained so that they do not reach the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/kernel32_threads.h"
#include "platform/win/user32.h"
#include "platform/win/winmm.h"

namespace {

// This points at the running test's list, or is null while the fixture sets up or tears down, when
// messages are not recorded.
std::vector<UINT>* sSeen = nullptr;

LRESULT RecordingProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  if (sSeen) sSeen->push_back(aMessage);
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// One registered class and one message-only window of the test thread; the queue is emptied on
// both ends so that tests do not see each other's messages.
class MessageWindow : public ::testing::Test {
 protected:
  // The list is connected last, so messages sent while the window is created do not appear in it.
  // A failed assertion leaves early with mWindow still null, which TearDown allows for.
  void SetUp() override {
    Drain();
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"MessagesTestWindow";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    mWindow = CreateWindowExW(0, u"MessagesTestWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(mWindow, nullptr);
    sSeen = &mSeen;
  }
  // Recording stops first, so the destruction is not logged. The window must go before the class,
  // because a class that still has windows cannot be unregistered.
  void TearDown() override {
    sSeen = nullptr;
    if (mWindow) {
      EXPECT_TRUE(DestroyWindow(mWindow));
    }
    EXPECT_TRUE(UnregisterClassW(u"MessagesTestWindow", nullptr));
    Drain();
  }
  static void Drain() {
    MSG msg;
    // A null window with no message range matches everything queued for the thread, including
    // messages without a window.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  HWND mWindow = nullptr;
  std::vector<UINT> mSeen;
};

TEST_F(MessageWindow, PostedMessagesComeInOrderAndDispatchToTheWindowProcedure) {
  ASSERT_TRUE(PostMessageW(mWindow, WM_USER + 1, 7, 8));
  ASSERT_TRUE(PostMessageW(mWindow, WM_USER + 2, 0, 0));
  MSG msg;
  // Peeking without removal leaves the message in place, so the next peek returns the same one.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, mWindow);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, 8);
  // Only keyboard messages are translated, so a user message gives false and is left alone.
  EXPECT_FALSE(TranslateMessage(&msg));
  DispatchMessageW(&msg);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // The procedure runs on dispatch and not on peeking, so each message is recorded once although
  // the first was peeked twice.
  EXPECT_EQ(mSeen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
}

TEST_F(MessageWindow, QuitComesAfterPostedMessagesAndOnlyOnce) {
  // The quit is requested before the post but comes out after it, because it is delivered only
  // once no posted message is left. The exit code travels in wParam.
  PostQuitMessage(3);
  ASSERT_TRUE(PostMessageW(mWindow, WM_USER, 0, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageWindow, QueueStatusReportsPostedAndNewMessages) {
  EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), 0u);
  ASSERT_TRUE(PostMessageW(mWindow, WM_USER, 0, 0));
  // The high word tells what is queued and the low word what is new since the last call. With
  // QS_POSTMESSAGE at 8 the result is 0x00080008, and asking clears the low word.
  EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), (DWORD(QS_POSTMESSAGE) << 16) | QS_POSTMESSAGE);
  // Still queued, but no longer new.
  EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), DWORD(QS_POSTMESSAGE) << 16);
  EXPECT_EQ(GetQueueStatus(QS_SENDMESSAGE), 0u);
}

TEST_F(MessageWindow, FiltersLeaveOtherMessagesQueued) {
  ASSERT_TRUE(PostMessageW(mWindow, WM_USER + 5, 0, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 6, 0, 0));
  MSG msg;
  // The range starts above both messages, so nothing matches and nothing is removed.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 7, WM_USER + 9, PM_REMOVE));
  // A window handle of -1 selects messages posted to the thread without a window. It therefore
  // skips the older message that belongs to mWindow.
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(intptr_t(-1)), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 6u);
  EXPECT_EQ(msg.hwnd, nullptr);
  ASSERT_TRUE(PeekMessageW(&msg, mWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5u);
}

TEST_F(MessageWindow, PostFromAnotherThreadWakesTheWait) {
  std::thread poster([this] { EXPECT_TRUE(PostMessageW(mWindow, WM_USER + 3, 0, 0)); });
  // With no handles to wait for, WAIT_OBJECT_0 plus a count of zero stands for message input. The
  // wait has no timeout, so a post that failed to wake it would hang the test.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  poster.join();
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 3u);
  // The message is gone: the queue no longer wakes the wait.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
}

TEST_F(MessageWindow, WaitReturnsForASignalledHandleOrTheTimeout) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 5, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event));
  // The event is manual-reset and stays signalled. With one handle, WAIT_OBJECT_0 means the event,
  // while a message would give WAIT_OBJECT_0 + 1.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(MessageWindow, TimerMessageEndsTheWaitOnTheOwningThread) {
  // A timer tied to a window keeps the id it was given, which comes back as the return value and
  // later as wParam.
  ASSERT_EQ(SetTimer(mWindow, 42, 1, nullptr), 42u);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 42u);
  // The timer has no callback of its own, so dispatching sends WM_TIMER to the window procedure.
  DispatchMessageW(&msg);
  EXPECT_EQ(mSeen, (std::vector<UINT>{WM_TIMER}));
  EXPECT_TRUE(KillTimer(mWindow, 42));
  EXPECT_FALSE(KillTimer(mWindow, 42));
  // The wait is twenty times the timer's period, so a timer that survived the kill would end it
  // early.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 20, QS_ALLINPUT, 0), WAIT_TIMEOUT);
}

TEST_F(MessageWindow, ClassAndWindowErrors) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = u"messagestestwindow";  // names compare without case
  EXPECT_EQ(RegisterClassExW(&wc), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_FALSE(UnregisterClassW(u"MessagesTestWindow", nullptr));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            nullptr, nullptr),
            nullptr);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));

  ASSERT_TRUE(PostMessageW(mWindow, WM_USER, 0, 0));
  // The handle is kept for the checks below, while mWindow is set to null so that TearDown does
  // not destroy the window a second time.
  HWND gone = mWindow;
  ASSERT_TRUE(DestroyWindow(mWindow));
  mWindow = nullptr;
  EXPECT_EQ(mSeen, (std::vector<UINT>{WM_DESTROY}));
  EXPECT_FALSE(PostMessageW(gone, WM_USER, 0, 0));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  // A message queued before the window went is still taken but reaches no procedure.
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  // The count is still one, the WM_DESTROY from before, so the late message was not recorded.
  EXPECT_EQ(mSeen.size(), 1u);
}

TEST(MultimediaTimer, CountsMillisecondsAndWrapsAt32Bits) {
  winpal::SetMultimediaTimerOffset(0);
  const DWORD base = timeGetTime();
  // Place the count 5 ms before the wrap: it soon reads small again.
  winpal::SetMultimediaTimerOffset(uint32_t(0xFFFFFFFBu - base));
  EXPECT_GE(timeGetTime(), 0xFFFFFFFBu - 1000);
  // The subtraction wraps for a base above 16, and adding the offset wraps it back. For a base of
  // 1000 the offset is 0xFFFFFC28, and the two add up to 0x10.
  winpal::SetMultimediaTimerOffset(uint32_t(0x10u - base));
  EXPECT_LT(timeGetTime(), 0x10u + 1000);
  // The offset is shared by the whole process, so it is put back before other tests read the
  // clock.
  winpal::ResetHostSettings();
}

TEST(ThreadLocalSlots, ValuesArePerThreadAndFreedIndexesFail) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int value = 0;
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  // A null value can be a stored value or a failure, so the last error has to say success for an
  // empty slot.
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(TlsSetValue(slot, &value));
  // The other thread sees its own empty slot, not the pointer stored just before by this one.
  std::thread other([slot] { EXPECT_EQ(TlsGetValue(slot), nullptr); });
  other.join();
  EXPECT_EQ(TlsGetValue(slot), &value);
  ASSERT_TRUE(TlsFree(slot));
  // Once freed, the index is invalid for a second free as well as for storing a value.
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_FALSE(TlsSetValue(slot, &value));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace

namespace {

// What the answering procedure saw, and whether it should reply early. The start value of mInSend
// differs from ISMEX_NOSEND, so a procedure that never ran is not taken for one called directly.
struct SentLog {
  DWORD mInSend = 0xFFFF;
  UINT mMessage = 0;
  bool mReplyEarly = false;
};
// While this is null the procedure only computes its answer, which keeps tests that do not need
// the log from writing to it.
SentLog* sSentLog = nullptr;

LRESULT AnsweringProc(HWND, UINT aMessage, WPARAM aWParam, LPARAM) {
  if (sSentLog) {
    sSentLog->mInSend = InSendMessageEx(nullptr);
    sSentLog->mMessage = aMessage;
    if (sSentLog->mReplyEarly) {
      // The first reply releases the waiting sender with 7. A second one has nobody left to answer
      // and fails, and the state now shows both sent and replied.
      EXPECT_TRUE(ReplyMessage(LRESULT(7)));
      EXPECT_FALSE(ReplyMessage(LRESULT(8)));
      EXPECT_EQ(InSendMessageEx(nullptr), ISMEX_SEND | ISMEX_REPLIED);
    }
  }
  // After an early reply this value no longer reaches the sender.
  return LRESULT(aWParam * 2);
}

// A window of the test thread with the answering procedure; the class outlives the test.
HWND AnsweringWindow(const char16_t* aTitle = nullptr) {
  // The initialiser runs on the first call only, so several windows and tests can share the class
  // without registering it twice.
  static bool sRegistered = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = AnsweringProc;
    wc.lpszClassName = u"AnsweringWindow";
    return RegisterClassExW(&wc) != 0;
  }();
  EXPECT_TRUE(sRegistered);
  return CreateWindowExW(0, u"AnsweringWindow", aTitle, 0, 0, 0, 40, 30, HWND_MESSAGE, nullptr,
                         nullptr, nullptr);
}

// Handles messages sent to this thread until aDone holds.
void ServeUntil(const std::atomic<bool>& aDone) {
  while (!aDone) {
    // The wait ends after 50 ms at the latest, so aDone is checked again even if no message
    // arrives.
    DWORD rv = MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, 0);
    ASSERT_NE(rv, WAIT_FAILED);
    MSG msg;
    (void)PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // handles what was sent
  }
}

}  // namespace

TEST(SentMessages, ASendFromAnotherThreadWaitsForThePeekOfTheOwner) {
  HWND window = AnsweringWindow();
  ASSERT_TRUE(window);
  struct Row {
    bool mReplyEarly;
    LRESULT mExpected;
  };
  // The sender passes 21, so a normal return gives 42. With an early reply the sender gets 7,
  // although the procedure still returns 42.
  for (Row row : {Row{false, 42}, Row{true, 7}}) {
    SentLog log;
    log.mReplyEarly = row.mReplyEarly;
    sSentLog = &log;
    std::atomic<bool> done{false};
    LRESULT answer = 0;
    // The sender blocks inside SendMessageW until the owner handles the message. It stores the
    // answer before setting done, and the owner reads it only after the join.
    std::thread sender([&] {
      answer = SendMessageW(window, WM_USER + 1, 21, 0);
      done = true;
      // Wakes the owner's wait.
      EXPECT_TRUE(PostMessageW(window, WM_NULL, 0, 0));
    });
    // Serving must come before the join: the sender cannot finish until this thread handles its
    // message, so joining first would deadlock.
    ServeUntil(done);
    sender.join();
    EXPECT_EQ(answer, row.mExpected);
    EXPECT_EQ(log.mMessage, WM_USER + 1);
    EXPECT_EQ(log.mInSend & ISMEX_SEND, ISMEX_SEND);
  }
  SentLog same;
  sSentLog = &same;
  // A send on the owner's own thread calls the procedure directly and returns 5 * 2. It does not
  // count as being inside a sent message, so there is nothing to reply to either.
  EXPECT_EQ(SendMessageW(window, WM_USER + 2, 5, 0), 10);
  EXPECT_EQ(same.mInSend, ISMEX_NOSEND);
  EXPECT_FALSE(ReplyMessage(1));
  sSentLog = nullptr;
  EXPECT_TRUE(DestroyWindow(window));
  MSG msg;
  // This clears the WM_NULL messages that the senders posted to wake the owner.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

namespace {
std::vector<std::string> sHookLog;
HHOOK sFirst = nullptr, sSecond = nullptr;
// For this hook type lParam points to the message being sent. Passing the call on lets hooks
// installed earlier run as well.
LRESULT FirstHook(int aCode, WPARAM aWParam, LPARAM aLParam) {
  sHookLog.push_back("first " +
                     std::to_string(reinterpret_cast<const CWPSTRUCT*>(aLParam)->message));
  return CallNextHookEx(sFirst, aCode, aWParam, aLParam);
}
// Logs wParam, which is 1 here because the message comes from the current thread.
LRESULT SecondHook(int aCode, WPARAM aWParam, LPARAM aLParam) {
  sHookLog.push_back("second " + std::to_string(aWParam));
  return CallNextHookEx(sSecond, aCode, aWParam, aLParam);
}
// For this hook type wParam tells whether the message is being removed: 0 for a plain look and 1
// for taking it.
LRESULT GetMessageHook(int aCode, WPARAM aWParam, LPARAM aLParam) {
  sHookLog.push_back("get " + std::to_string(reinterpret_cast<const MSG*>(aLParam)->message) + " " +
                     std::to_string(aWParam));
  return CallNextHookEx(nullptr, aCode, aWParam, aLParam);
}
// The fixed answer cannot be mistaken for the doubled wParam of AnsweringProc, so it shows which
// procedure ran.
LRESULT OtherProc(HWND, UINT, WPARAM, LPARAM) { return 99; }
}  // namespace

TEST(Hooks, CallWindowProcedureHooksRunNewestFirstAndGetMessageHooksSeeTakenMessages) {
  HWND window = AnsweringWindow();
  sHookLog.clear();
  // One hook is installed with thread id 0 and the next with this thread's id; both have to see
  // the message sent below.
  sFirst = SetWindowsHookExW(WH_CALLWNDPROC, FirstHook, nullptr, 0);
  sSecond = SetWindowsHookExW(WH_CALLWNDPROC, SecondHook, nullptr, GetCurrentThreadId());
  HHOOK get = SetWindowsHookExW(WH_GETMESSAGE, GetMessageHook, nullptr, 0);
  ASSERT_TRUE(sFirst && sSecond && get);
  EXPECT_EQ(SendMessageW(window, WM_USER, 1, 0), 2);
  ASSERT_TRUE(PostMessageW(window, WM_USER + 3, 0, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // WM_USER is 1024. The later hook logs first and passes the call on to the earlier one. The
  // posted message, 1027, is logged by both peeks, with 0 and then 1.
  EXPECT_EQ(sHookLog,
            (std::vector<std::string>{"second 1", "first 1024", "get 1027 0", "get 1027 1"}));
  EXPECT_TRUE(UnhookWindowsHookEx(sSecond));
  EXPECT_FALSE(UnhookWindowsHookEx(sSecond));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HOOK_HANDLE));
  sHookLog.clear();
  (void)SendMessageW(window, WM_USER, 1, 0);
  // Removing the newer hook leaves the older one working, so the chain closes over the gap.
  EXPECT_EQ(sHookLog, (std::vector<std::string>{"first 1024"}));
  EXPECT_TRUE(UnhookWindowsHookEx(sFirst));
  EXPECT_TRUE(UnhookWindowsHookEx(get));
  // Hook type 2 is refused with its own error although the procedure is valid.
  EXPECT_EQ(SetWindowsHookExW(2, FirstHook, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HOOK_FILTER));
  EXPECT_TRUE(DestroyWindow(window));
}

namespace {
std::vector<std::pair<DWORD, HWND>> sWinEvents;
void RecordWinEvent(HWINEVENTHOOK, DWORD aEvent, HWND aWindow, LONG, LONG, DWORD, DWORD) {
  sWinEvents.push_back({aEvent, aWindow});
}
}  // namespace

TEST(WindowData, SubclassingPropertiesNamesAndEvents) {
  sWinEvents.clear();
  // The hook goes in before the windows exist, so that their creation is seen. It covers the range
  // from create to destroy, for this process and thread.
  HWINEVENTHOOK events =
      SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_DESTROY, nullptr, RecordWinEvent,
                      GetCurrentProcessId(), GetCurrentThreadId(), WINEVENT_OUTOFCONTEXT);
  ASSERT_TRUE(events);
  HWND window = AnsweringWindow(u"first");
  HWND second = AnsweringWindow(u"second");
  ASSERT_TRUE(window && second);

  LONG_PTR old = SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(OtherProc));
  EXPECT_EQ(old, reinterpret_cast<LONG_PTR>(AnsweringProc));
  EXPECT_EQ(SendMessageW(window, WM_USER, 4, 0), 99);
  // The saved procedure still answers 4 * 2 when called directly, which is how a subclass passes
  // messages on.
  EXPECT_EQ(CallWindowProcW(reinterpret_cast<WNDPROC>(old), window, WM_USER, 4, 0), 8);
  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_WNDPROC, old), reinterpret_cast<LONG_PTR>(OtherProc));
  // The return value is the previous style, zero from creation. As zero can also mean failure, the
  // new style is read back.
  EXPECT_EQ(SetWindowLongPtrW(window, GWL_STYLE, 0x10), 0);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_STYLE), 0x10);
  // The class reserves no extra window bytes, so a positive index is out of range and only the
  // last error shows it.
  EXPECT_EQ(SetWindowLongPtrW(window, 12, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));

  // Property names compare without case, and removing a property returns the stored value.
  EXPECT_TRUE(SetPropW(window, u"Key", HANDLE(5)));
  EXPECT_EQ(GetPropW(window, u"KEY"), HANDLE(5));
  EXPECT_EQ(RemovePropW(window, u"key"), HANDLE(5));
  EXPECT_EQ(GetPropW(window, u"Key"), nullptr);

  char16_t name[8];
  // Eight places hold seven characters and the terminator, so the class name is cut to fit and the
  // result counts only what was copied.
  EXPECT_EQ(GetClassNameW(window, name, 8), 7);
  EXPECT_EQ(std::u16string(name), u"Answeri");
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, u"answeringwindow", u"second"), second);
  // The search starts behind the given window, so it skips the first one and finds the second even
  // without a title.
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, window, u"AnsweringWindow", nullptr), second);
  UINT message = RegisterWindowMessageW(u"Test:Message");
  // Registered messages start at 0xC000, above the range for private messages, and the same text
  // in any case gives the same number.
  EXPECT_GE(message, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"TEST:MESSAGE"), message);
  EXPECT_NE(RegisterWindowMessageW(u"Test:Other"), message);

  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(IsWindow(second));
  EXPECT_TRUE(DestroyWindow(second));
  EXPECT_TRUE(UnhookWinEvent(events));
  // Events arrive in the order of the calls. The test pumps no messages, so they must have reached
  // the callback by the time the hook is removed. The handles are only compared as values, since
  // both windows are gone.
  EXPECT_EQ(sWinEvents, (std::vector<std::pair<DWORD, HWND>>{{EVENT_OBJECT_CREATE, window},
                                                             {EVENT_OBJECT_CREATE, second},
                                                             {EVENT_OBJECT_DESTROY, window},
                                                             {EVENT_OBJECT_DESTROY, second}}));
}

namespace {
int sPaints = 0;
// Nothing here validates the window, so it is the update itself that has to clear the invalid
// area.
LRESULT PaintingProc(HWND, UINT aMessage, WPARAM, LPARAM) {
  if (aMessage == WM_PAINT) ++sPaints;
  return 0;
}
}  // namespace

TEST(Painting, UpdateRectanglesAndPositionsAreKept) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = PaintingProc;
  wc.lpszClassName = u"PaintingWindow";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND window = CreateWindowExW(0, u"PaintingWindow", nullptr, 0, 0, 0, 40, 30, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
  ASSERT_TRUE(window);
  RECT rect;
  EXPECT_FALSE(GetUpdateRect(window, &rect, FALSE));
  const RECT a{1, 2, 5, 6}, b{10, 0, 12, 3}, inside{2, 3, 4, 5};
  ASSERT_TRUE(InvalidateRect(window, &a, FALSE));
  ASSERT_TRUE(InvalidateRect(window, &b, FALSE));
  ASSERT_TRUE(GetUpdateRect(window, &rect, FALSE));
  // The result is the box around both rectangles: the smaller left and top, 1 and 0, and the
  // larger right and bottom, 12 and 6.
  EXPECT_EQ(std::vector<LONG>({rect.left, rect.top, rect.right, rect.bottom}),
            std::vector<LONG>({1, 0, 12, 6}));
  // This rectangle lies wholly within the first one and touches none of its edges.
  ASSERT_TRUE(ValidateRect(window, &inside));
  EXPECT_TRUE(GetUpdateRect(window, &rect, FALSE));  // a part stays invalid
  sPaints = 0;
  ASSERT_TRUE(UpdateWindow(window));
  EXPECT_EQ(sPaints, 1);
  EXPECT_FALSE(GetUpdateRect(window, &rect, FALSE));
  ASSERT_TRUE(UpdateWindow(window));
  EXPECT_EQ(sPaints, 1);  // nothing left to paint
  // Invalidating and updating in one call paints before it returns, so the count goes up at once.
  ASSERT_TRUE(RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW));
  EXPECT_EQ(sPaints, 2);
  ASSERT_TRUE(InvalidateRect(window, nullptr, FALSE));
  ASSERT_TRUE(GetUpdateRect(window, &rect, FALSE));
  // A null rectangle invalidates the whole client area, here the full 40 by 30 of the window.
  EXPECT_EQ(std::vector<LONG>({rect.left, rect.top, rect.right, rect.bottom}),
            std::vector<LONG>({0, 0, 40, 30}));
  ASSERT_TRUE(RedrawWindow(window, nullptr, nullptr, RDW_VALIDATE));
  EXPECT_FALSE(GetUpdateRect(window, &rect, FALSE));

  // With SWP_NOSIZE the two zeros are ignored and the size stays 40 by 30, so the right and bottom
  // edges become 7 + 40 and 8 + 30.
  ASSERT_TRUE(SetWindowPos(window, nullptr, 7, 8, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(std::vector<LONG>({rect.left, rect.top, rect.right, rect.bottom}),
            std::vector<LONG>({7, 8, 47, 38}));
  // Here the position arguments are the ones ignored: the corner stays at 7, 8 and the edges move
  // to 7 + 10 and 8 + 20.
  ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, 10, 20, SWP_NOMOVE));
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(std::vector<LONG>({rect.left, rect.top, rect.right, rect.bottom}),
            std::vector<LONG>({7, 8, 17, 28}));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(InvalidateRect(window, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}
