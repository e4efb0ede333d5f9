// Headless windows and the per-thread window-message queue.
//
// Every thread gets its queue on first use. A queue holds posted messages in order, the quit
// request and the timers of its thread's windows; its eventfd is readable while a posted message
// or the quit request waits, which is what MsgWaitForMultipleObjectsEx polls beside the handles.
// Timers need no descriptor: the wait's time-out is cut to the next due timer.

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/user32.h"

namespace winpal::user {

namespace {

using proc::MonotonicMs;
using proc::SetError;

constexpr UINT kMinimumTimerMs = 10;

struct Timer {
  HWND mWindow;
  UINT_PTR mId;
  UINT mPeriodMs;
  int64_t mDueMs;
  TIMERPROC mProc;
};

class MessageQueue {
 public:
  MessageQueue() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), mThreadId(GetCurrentThreadId()) {}
  ~MessageQueue() {
    if (mFd >= 0) close(mFd);
  }
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  int Fd() const { return mFd; }
  DWORD ThreadId() const { return mThreadId; }

  void Post(const MSG& aMsg) {
    std::lock_guard<std::mutex> guard(mLock);
    mPosted.push_back(aMsg);
    mNewKinds |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    SignalLocked();
  }

  void PostQuit(int aExitCode) {
    std::lock_guard<std::mutex> guard(mLock);
    mQuitPending = true;
    mQuitCode = aExitCode;
    mNewKinds |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    SignalLocked();
  }

  // Posted messages first, then the quit request, then the first due timer (re-armed one period
  // on, as Windows never queues a timer twice).
  bool Take(MSG* aMsg, HWND aWindow, UINT aMin, UINT aMax, bool aRemove) {
    std::lock_guard<std::mutex> guard(mLock);
    for (auto it = mPosted.begin(); it != mPosted.end(); ++it) {
      if (Matches(*it, aWindow, aMin, aMax)) {
        *aMsg = *it;
        if (aRemove) {
          mPosted.erase(it);
          UnsignalIfIdleLocked();
        }
        return true;
      }
    }
    if (mQuitPending && InRange(WM_QUIT, aMin, aMax) && aWindow == nullptr) {
      *aMsg = MSG{nullptr, WM_QUIT, WPARAM(mQuitCode), 0, 0, {0, 0}};
      if (aRemove) {
        mQuitPending = false;
        UnsignalIfIdleLocked();
      }
      return true;
    }
    const int64_t now = MonotonicMs();
    for (Timer& timer : mTimers) {
      if (timer.mDueMs > now) continue;
      MSG msg{timer.mWindow, WM_TIMER, timer.mId, LPARAM(timer.mProc), DWORD(now), {0, 0}};
      if (!Matches(msg, aWindow, aMin, aMax)) continue;
      *aMsg = msg;
      if (aRemove) timer.mDueMs = now + timer.mPeriodMs;
      return true;
    }
    return false;
  }

  DWORD Status(UINT aFlags) {
    std::lock_guard<std::mutex> guard(mLock);
    UINT present = 0;
    if (!mPosted.empty() || mQuitPending) present |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    const int64_t now = MonotonicMs();
    for (const Timer& timer : mTimers) {
      if (timer.mDueMs <= now) present |= QS_TIMER;
    }
    const UINT fresh = (mNewKinds | (present & QS_TIMER)) & aFlags;
    mNewKinds &= ~aFlags;
    return (DWORD(present & aFlags) << 16) | fresh;
  }

  void SetTimer(HWND aWindow, UINT_PTR aId, UINT aElapse, TIMERPROC aProc) {
    std::lock_guard<std::mutex> guard(mLock);
    const UINT period = std::max(aElapse, kMinimumTimerMs);
    const int64_t due = MonotonicMs() + period;
    for (Timer& timer : mTimers) {
      if (timer.mWindow == aWindow && timer.mId == aId) {
        timer = Timer{aWindow, aId, period, due, aProc};
        return;
      }
    }
    mTimers.push_back(Timer{aWindow, aId, period, due, aProc});
  }

  bool KillTimer(HWND aWindow, UINT_PTR aId) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = std::find_if(mTimers.begin(), mTimers.end(), [&](const Timer& aTimer) {
      return aTimer.mWindow == aWindow && aTimer.mId == aId;
    });
    if (it == mTimers.end()) return false;
    mTimers.erase(it);
    return true;
  }

  void KillTimersOf(HWND aWindow) {
    std::lock_guard<std::mutex> guard(mLock);
    mTimers.erase(std::remove_if(mTimers.begin(), mTimers.end(),
                                 [&](const Timer& aTimer) { return aTimer.mWindow == aWindow; }),
                  mTimers.end());
  }

  // Milliseconds until the next timer is due (0 when one is), or -1 without timers.
  int64_t NextTimerInMs() {
    std::lock_guard<std::mutex> guard(mLock);
    int64_t next = -1;
    const int64_t now = MonotonicMs();
    for (const Timer& timer : mTimers) {
      const int64_t left = std::max<int64_t>(0, timer.mDueMs - now);
      if (next < 0 || left < next) next = left;
    }
    return next;
  }

 private:
  static bool InRange(UINT aMessage, UINT aMin, UINT aMax) {
    return (aMin == 0 && aMax == 0) || (aMessage >= aMin && aMessage <= aMax);
  }
  static bool Matches(const MSG& aMsg, HWND aWindow, UINT aMin, UINT aMax) {
    if (aWindow == reinterpret_cast<HWND>(intptr_t(-1))) {
      if (aMsg.hwnd) return false;
    } else if (aWindow && aMsg.hwnd != aWindow) {
      return false;
    }
    return InRange(aMsg.message, aMin, aMax);
  }
  void SignalLocked() {
    const uint64_t one = 1;
    (void)!write(mFd, &one, sizeof(one));  // a full counter is still readable
  }
  void UnsignalIfIdleLocked() {
    if (mPosted.empty() && !mQuitPending) {
      uint64_t value;
      (void)!read(mFd, &value, sizeof(value));  // EAGAIN when already clear
    }
  }

  const int mFd;
  const DWORD mThreadId;
  // Guards every field below.
  std::mutex mLock;
  std::deque<MSG> mPosted;
  bool mQuitPending = false;
  int mQuitCode = 0;
  UINT mNewKinds = 0;
  std::vector<Timer> mTimers;
};

using QueueRef = std::shared_ptr<MessageQueue>;

const QueueRef& CurrentQueue() {
  thread_local QueueRef sQueue = std::make_shared<MessageQueue>();
  return sQueue;
}

struct WindowClass {
  WNDPROC mProc;
  uint32_t mWindowCount = 0;
};

struct Window {
  WNDPROC mProc;
  std::u16string mClassKey;
  QueueRef mQueue;
};

// Classes by lower-cased name and windows by handle value; guarded by sRegistryLock. Window
// procedures are called with it released.
std::mutex sRegistryLock;
std::map<std::u16string, WindowClass>& Classes() {
  static auto* sClasses = new std::map<std::u16string, WindowClass>();
  return *sClasses;
}
std::map<HWND, Window>& Windows() {
  static auto* sWindows = new std::map<HWND, Window>();
  return *sWindows;
}
// Window handles are never reused, so a stale handle cannot reach a newer window.
uintptr_t sNextWindow = 0x10000;

std::u16string ClassKey(LPCWSTR aName) {
  std::u16string key;
  for (const WCHAR* c = aName; *c; ++c) {
    key.push_back(*c >= u'A' && *c <= u'Z' ? char16_t(*c + 32) : *c);
  }
  return key;
}

bool FindWindow(HWND aWindow, Window* aOut) {
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto it = Windows().find(aWindow);
  if (it == Windows().end()) return false;
  *aOut = it->second;
  return true;
}

// A queue waited on beside kernel handles: readable while a message waits; the signal is a level
// and is not consumed by the wait.
class QueueWaitObject final : public HandleObject {
 public:
  explicit QueueWaitObject(int aFd) : HandleObject(HandleKind::kOther), mFd(aFd) {}
  int WaitFd() const override { return mFd; }

 private:
  int mFd;
};

}  // namespace

}  // namespace winpal::user

using namespace winpal::user;

extern "C" {

ATOM RegisterClassExW(const WNDCLASSEXW* aClass) {
  if (!aClass || aClass->cbSize != sizeof(WNDCLASSEXW) || !aClass->lpszClassName ||
      reinterpret_cast<uintptr_t>(aClass->lpszClassName) < 0x10000 || !aClass->lpfnWndProc) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto [it, added] = Classes().emplace(ClassKey(aClass->lpszClassName),
                                       WindowClass{aClass->lpfnWndProc});
  if (!added) {
    SetError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  static ATOM sNextAtom = 0xC000;
  return sNextAtom++;
}

BOOL UnregisterClassW(LPCWSTR aClassName, HINSTANCE) {
  if (!aClassName) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto it = Classes().find(ClassKey(aClassName));
  if (it == Classes().end()) {
    SetError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
  }
  if (it->second.mWindowCount) {
    SetError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  Classes().erase(it);
  return TRUE;
}

HWND CreateWindowExW(DWORD, LPCWSTR aClassName, LPCWSTR, DWORD, int, int, int, int, HWND aParent,
                     HMENU, HINSTANCE, LPVOID) {
  if (aParent != HWND_MESSAGE) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!aClassName) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const QueueRef& queue = CurrentQueue();
  std::lock_guard<std::mutex> guard(sRegistryLock);
  std::u16string key = ClassKey(aClassName);
  auto it = Classes().find(key);
  if (it == Classes().end()) {
    SetError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  ++it->second.mWindowCount;
  HWND window = reinterpret_cast<HWND>(sNextWindow);
  sNextWindow += 4;
  Windows().emplace(window, Window{it->second.mProc, std::move(key), queue});
  return window;
}

BOOL DestroyWindow(HWND aWindow) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (window.mQueue != CurrentQueue()) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  window.mProc(aWindow, WM_DESTROY, 0, 0);
  window.mQueue->KillTimersOf(aWindow);
  std::lock_guard<std::mutex> guard(sRegistryLock);
  if (Windows().erase(aWindow)) {
    auto it = Classes().find(window.mClassKey);
    if (it != Classes().end() && it->second.mWindowCount) --it->second.mWindowCount;
  }
  return TRUE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL PostMessageW(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  MSG msg{aWindow, aMessage, aWParam, aLParam, 0, {0, 0}};
  if (!aWindow) {
    CurrentQueue()->Post(msg);
    return TRUE;
  }
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  window.mQueue->Post(msg);
  return TRUE;
}

void PostQuitMessage(int aExitCode) { CurrentQueue()->PostQuit(aExitCode); }

BOOL PeekMessageW(LPMSG aMsg, HWND aWindow, UINT aFilterMin, UINT aFilterMax, UINT aRemove) {
  if (!aMsg) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return CurrentQueue()->Take(aMsg, aWindow, aFilterMin, aFilterMax, (aRemove & PM_REMOVE) != 0)
             ? TRUE
             : FALSE;
}

DWORD GetQueueStatus(UINT aFlags) { return CurrentQueue()->Status(aFlags); }

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* aMsg) {
  if (!aMsg) return 0;
  if (aMsg->message == WM_TIMER && aMsg->lParam) {
    reinterpret_cast<TIMERPROC>(aMsg->lParam)(aMsg->hwnd, WM_TIMER, aMsg->wParam, aMsg->time);
    return 0;
  }
  Window window;
  if (!aMsg->hwnd || !FindWindow(aMsg->hwnd, &window)) return 0;
  return window.mProc(aMsg->hwnd, aMsg->message, aMsg->wParam, aMsg->lParam);
}

UINT_PTR SetTimer(HWND aWindow, UINT_PTR aId, UINT aElapse, TIMERPROC aTimerFunc) {
  Window window;
  if (!aWindow || !FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window.mQueue != CurrentQueue()) {
    SetError(ERROR_ACCESS_DENIED);
    return 0;
  }
  window.mQueue->SetTimer(aWindow, aId, aElapse, aTimerFunc);
  return aId ? aId : 1;
}

BOOL KillTimer(HWND aWindow, UINT_PTR aId) {
  Window window;
  if (!aWindow || !FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!window.mQueue->KillTimer(aWindow, aId)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD aCount, const HANDLE* aHandles, DWORD aMilliseconds,
                                  DWORD, DWORD) {
  if (aCount >= MAXIMUM_WAIT_OBJECTS || (aCount && !aHandles)) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const QueueRef& queue = CurrentQueue();
  std::vector<winpal::HandleObjectRef> objects(aCount + 1);
  for (DWORD i = 0; i < aCount; ++i) {
    if (winpal::IsPseudoHandle(aHandles[i])) continue;
    objects[i] = winpal::LookupHandle(aHandles[i]);
    if (!objects[i] || objects[i]->WaitFd() < 0) {
      SetError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  objects[aCount] = std::make_shared<QueueWaitObject>(queue->Fd());
  winpal::proc::NoteWaitingForInput();
  const int64_t deadline = aMilliseconds == INFINITE ? -1 : MonotonicMs() + aMilliseconds;
  for (;;) {
    // Poll no longer than until the next timer is due, so that a due timer ends the wait.
    const int64_t timer = queue->NextTimerInMs();
    if (timer == 0) return WAIT_OBJECT_0 + aCount;
    int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - MonotonicMs());
    const bool timerFirst = timer > 0 && (left < 0 || timer < left);
    if (timerFirst) left = timer;
    const int result = winpal::proc::WaitObjects(
        objects, false, left < 0 ? INFINITE : DWORD(std::min<int64_t>(left, 0x7FFFFFFF)));
    if (result == winpal::proc::kWaitFailed) return WAIT_FAILED;
    if (result >= 0) return WAIT_OBJECT_0 + DWORD(result);
    if (!timerFirst) return WAIT_TIMEOUT;
  }
}

}  // extern "C"
