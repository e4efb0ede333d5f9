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

std::vector<UINT>* sSeen = nullptr;

LRESULT RecordingProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  if (sSeen) sSeen->push_back(aMessage);
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// One registered class and one message-only window of the test thread; the queue is emptied on
// both ends so that tests do not see each other's messages.
class MessageWindow : public ::testing::Test {
 protected:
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
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, mWindow);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, 8);
  EXPECT_FALSE(TranslateMessage(&msg));
  DispatchMessageW(&msg);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(mSeen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
}

TEST_F(MessageWindow, QuitComesAfterPostedMessagesAndOnlyOnce) {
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
  EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), (DWORD(QS_POSTMESSAGE) << 16) | QS_POSTMESSAGE);
  // Still queued, but no longer new.
  EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), DWORD(QS_POSTMESSAGE) << 16);
  EXPECT_EQ(GetQueueStatus(QS_SENDMESSAGE), 0u);
}

TEST_F(MessageWindow, FiltersLeaveOtherMessagesQueued) {
  ASSERT_TRUE(PostMessageW(mWindow, WM_USER + 5, 0, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 6, 0, 0));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 7, WM_USER + 9, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(intptr_t(-1)), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 6u);
  EXPECT_EQ(msg.hwnd, nullptr);
  ASSERT_TRUE(PeekMessageW(&msg, mWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5u);
}

TEST_F(MessageWindow, PostFromAnotherThreadWakesTheWait) {
  std::thread poster([this] { EXPECT_TRUE(PostMessageW(mWindow, WM_USER + 3, 0, 0)); });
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
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(MessageWindow, TimerMessageEndsTheWaitOnTheOwningThread) {
  ASSERT_EQ(SetTimer(mWindow, 42, 1, nullptr), 42u);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 42u);
  DispatchMessageW(&msg);
  EXPECT_EQ(mSeen, (std::vector<UINT>{WM_TIMER}));
  EXPECT_TRUE(KillTimer(mWindow, 42));
  EXPECT_FALSE(KillTimer(mWindow, 42));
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
  EXPECT_EQ(mSeen.size(), 1u);
}

TEST(MultimediaTimer, CountsMillisecondsAndWrapsAt32Bits) {
  winpal::SetMultimediaTimerOffset(0);
  const DWORD base = timeGetTime();
  // Place the count 5 ms before the wrap: it soon reads small again.
  winpal::SetMultimediaTimerOffset(uint32_t(0xFFFFFFFBu - base));
  EXPECT_GE(timeGetTime(), 0xFFFFFFFBu - 1000);
  winpal::SetMultimediaTimerOffset(uint32_t(0x10u - base));
  EXPECT_LT(timeGetTime(), 0x10u + 1000);
  winpal::ResetHostSettings();
}

TEST(ThreadLocalSlots, ValuesArePerThreadAndFreedIndexesFail) {
  const DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int value = 0;
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_SUCCESS));
  ASSERT_TRUE(TlsSetValue(slot, &value));
  std::thread other([slot] { EXPECT_EQ(TlsGetValue(slot), nullptr); });
  other.join();
  EXPECT_EQ(TlsGetValue(slot), &value);
  ASSERT_TRUE(TlsFree(slot));
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_FALSE(TlsSetValue(slot, &value));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
