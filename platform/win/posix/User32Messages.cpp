// Headless windows and the per-thread window-message queue.
//
// Messages sent to another thread's window wait in that thread's queue until it peeks; the sender
// blocks on the message's own condition until the receiver's window procedure returns or
// ReplyMessage releases it. Hooks and window data live in the window registry.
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
#include <condition_variable>
#include <deque>
#include <functional>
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
#include "platform/win/posix/User32Remote.h"
#include "platform/win/user32.h"

namespace winpal::user {

namespace {

using proc::MonotonicMs;
using proc::SetError;

// Emulates Win32 windows without a display, with classes, windows and hooks in process-wide
// tables. CreateWindowExW ties a window to its creating thread's queue; posted messages come out
// through PeekMessageW and reach the window procedure through DispatchMessageW, while sent ones
// call it directly or are handed to the owning thread. Callers read a window through a snapshot
// from FindWindow and change it through ChangeWindow, so window procedures and hooks run without
// the registry lock. The registry lock and a queue's lock are not held at the same time, which
// leaves no lock order to respect.
constexpr UINT kMinimumTimerMs = 10;

// Window and id together identify a timer. mDueMs is on the MonotonicMs clock, and mProc, which
// may be null, travels in the lParam of WM_TIMER.
struct Timer {
  HWND mWindow;
  UINT_PTR mId;
  UINT mPeriodMs;
  int64_t mDueMs;
  TIMERPROC mProc;
};

// A message another thread sent; its sender waits until mDone.
struct SentMessage {
  HWND mWindow;
  UINT mMessage;
  WPARAM mWParam;
  LPARAM mLParam;
  std::mutex mLock;
  std::condition_variable mDoneChanged;
  bool mDone = false;
  // Set by ReplyMessage alone and reported by InSendMessageEx, whereas mDone is also set when the
  // window procedure simply returns.
  bool mReplied = false;
  LRESULT mResult = 0;
  // Runs on the thread that completes the message, before the sender is released.
  std::function<void(LRESULT)> mOnComplete;

  // The first result wins: after ReplyMessage, the window procedure's own return value arrives as
  // a second call and is dropped. mOnComplete runs with mLock held, so it must not call back into
  // this message; std::mutex is not recursive.
  void Complete(LRESULT aResult) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mDone) return;
    if (mOnComplete) mOnComplete(aResult);
    mResult = aResult;
    mDone = true;
    mDoneChanged.notify_all();
  }
};
using SentRef = std::shared_ptr<SentMessage>;

class MessageQueue {
 public:
  // Must be constructed on the thread it serves, since the constructor's caller becomes mThreadId.
  // The descriptor is non-blocking so that clearing an already empty counter returns at once.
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

  // Sent messages make the descriptor readable too, so a thread blocked in
  // MsgWaitForMultipleObjectsEx wakes up to answer them.
  void PushSent(SentRef aSent) {
    std::lock_guard<std::mutex> guard(mLock);
    mSent.push_back(std::move(aSent));
    mNewKinds |= QS_SENDMESSAGE;
    SignalLocked();
  }

  // The message leaves the queue before it is handled, so a window procedure that peeks again gets
  // the next one and not the same one twice.
  SentRef TakeSent() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mSent.empty()) return nullptr;
    SentRef sent = std::move(mSent.front());
    mSent.pop_front();
    UnsignalIfIdleLocked();
    return sent;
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
    // The quit request belongs to no window, so it is handed out for a null window filter alone. A
    // filter on a window, or on a range without WM_QUIT, leaves it pending.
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
      // Counting from now and not from the old due time drops missed periods: a 100 ms timer due
      // at 1000 and taken at 1350 is next due at 1450 and yields one message, not four. Without
      // aRemove it stays due.
      if (aRemove) timer.mDueMs = now + timer.mPeriodMs;
      return true;
    }
    return false;
  }

  // The high word tells which of the requested kinds are waiting, the low word which have arrived
  // since an earlier call asked for them. With one posted message waiting, a first call with
  // QS_POSTMESSAGE reports it in both words, a second call in the high word alone.
  DWORD Status(UINT aFlags) {
    std::lock_guard<std::mutex> guard(mLock);
    UINT present = 0;
    if (!mPosted.empty() || mQuitPending) present |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!mSent.empty()) present |= QS_SENDMESSAGE;
    const int64_t now = MonotonicMs();
    for (const Timer& timer : mTimers) {
      if (timer.mDueMs <= now) present |= QS_TIMER;
    }
    // Nothing records the moment a timer falls due, so a due timer counts as fresh until it is
    // taken.
    const UINT fresh = (mNewKinds | (present & QS_TIMER)) & aFlags;
    mNewKinds &= ~aFlags;
    return (DWORD(present & aFlags) << 16) | fresh;
  }

  void SetTimer(HWND aWindow, UINT_PTR aId, UINT aElapse, TIMERPROC aProc) {
    std::lock_guard<std::mutex> guard(mLock);
    // An elapse of 0 becomes 10 ms; with a zero period the timer would be due again the moment it
    // was taken, and waits would not block.
    const UINT period = std::max(aElapse, kMinimumTimerMs);
    const int64_t due = MonotonicMs() + period;
    // Setting a known window and id again replaces the entry in place, which restarts its period.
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

  // Needed when a window goes away: a timer left behind would keep ending the thread's waits for a
  // handle that no longer resolves.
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
      // An overdue timer counts as 0 and not as a negative number, since -1 is reserved for having
      // no timers.
      const int64_t left = std::max<int64_t>(0, timer.mDueMs - now);
      if (next < 0 || left < next) next = left;
    }
    return next;
  }

 private:
  // Bounds of 0 and 0 mean no filter; otherwise both ends are included.
  static bool InRange(UINT aMessage, UINT aMin, UINT aMax) {
    return (aMin == 0 && aMax == 0) || (aMessage >= aMin && aMessage <= aMax);
  }
  static bool Matches(const MSG& aMsg, HWND aWindow, UINT aMin, UINT aMax) {
    // The handle value -1 selects messages that have no window, while null accepts messages with
    // or without one.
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
  // One read returns the whole eventfd counter and resets it to 0, however many messages were
  // signalled. It must therefore wait until posted, sent and quit are all gone, or a remaining
  // message would no longer wake the thread.
  void UnsignalIfIdleLocked() {
    if (mPosted.empty() && !mQuitPending && mSent.empty()) {
      uint64_t value;
      (void)!read(mFd, &value, sizeof(value));  // EAGAIN when already clear
    }
  }

  const int mFd;
  const DWORD mThreadId;
  // Guards every field below.
  std::mutex mLock;
  std::deque<MSG> mPosted;
  std::deque<SentRef> mSent;
  bool mQuitPending = false;
  int mQuitCode = 0;
  UINT mNewKinds = 0;
  std::vector<Timer> mTimers;
};

using QueueRef = std::shared_ptr<MessageQueue>;

// Ownership is shared because windows keep a reference to their thread's queue, so another thread
// can still use the queue through a window after the owner's thread-local reference is gone.
const QueueRef& CurrentQueue() {
  thread_local QueueRef sQueue = std::make_shared<MessageQueue>();
  return sQueue;
}

struct WindowClass {
  WNDPROC mProc;
  // Windows of this class now in the registry; UnregisterClassW refuses while it is not 0.
  uint32_t mWindowCount = 0;
};

// FindWindow copies this whole record, so a caller's snapshot goes stale as soon as the registered
// one changes. The copied mQueue keeps the queue alive while the snapshot is in use.
struct Window {
  WNDPROC mProc;
  std::u16string mClassKey;
  QueueRef mQueue;
  // The spelling given to CreateWindowExW, which GetClassNameW returns; comparisons use mClassKey.
  std::u16string mClassName;
  std::u16string mTitle;
  LONG_PTR mStyle = 0;
  LONG_PTR mExStyle = 0;
  std::map<std::u16string, HANDLE> mProps;
  // Bounding box of the area that needs painting, relative to the window's own corner; an empty
  // rectangle means nothing is pending.
  RECT mUpdate{0, 0, 0, 0};
  RECT mRect{0, 0, 0, 0};
  HWND mInsertAfter = nullptr;
  UINT mPaintCount = 0;
  bool mTopLevel = false;  // found by other processes through FindWindowW
};

struct Hook {
  HHOOK mHandle;
  int mType;
  HOOKPROC mProc;
  // The one thread the hook runs on; NextHook skips it elsewhere.
  DWORD mThreadId;
};

struct WinEventHook {
  HWINEVENTHOOK mHandle;
  DWORD mMin;
  DWORD mMax;
  WINEVENTPROC mProc;
  // A 0 here or in mThreadId matches whichever process or thread raises the event.
  DWORD mProcessId;
  DWORD mThreadId;
};

// Classes by lower-cased name and windows by handle value; guarded by sRegistryLock. Window
// procedures are called with it released.
std::mutex sRegistryLock;
std::map<std::u16string, WindowClass>& Classes() {
  // Allocated once and not deleted, so the registry stays usable for code that still runs while
  // static objects are destroyed at exit.
  static auto* sClasses = new std::map<std::u16string, WindowClass>();
  return *sClasses;
}
std::map<HWND, Window>& Windows() {
  static auto* sWindows = new std::map<HWND, Window>();
  return *sWindows;
}
// Window handles are never reused, so a stale handle cannot reach a newer window.
uintptr_t sNextWindow = 0x10000;
// Hooks in installation order, and registered message names; guarded by sRegistryLock.
std::vector<Hook>& Hooks() {
  static auto* sHooks = new std::vector<Hook>();
  return *sHooks;
}
std::vector<WinEventHook>& WinEventHooks() {
  static auto* sHooks = new std::vector<WinEventHook>();
  return *sHooks;
}
std::map<std::u16string, UINT>& RegisteredMessages() {
  static auto* sNames = new std::map<std::u16string, UINT>();
  return *sNames;
}
// Message hooks and event hooks draw from this one counter, so no handle value names a hook of
// both kinds.
uintptr_t sNextHook = 0x20000;

// The message another thread sent that the calling thread is handling now.
thread_local SentMessage* tCurrentSent = nullptr;

// Folds A to Z alone, so names that differ in the case of an accented letter stay distinct.
// Property names and registered message names use the same folding. aName must be a
// null-terminated string, not null or an atom.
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

// Runs aChange on the registered window under the registry lock; false (with the error set) for
// an unknown window.
template <class F>
bool ChangeWindow(HWND aWindow, F&& aChange) {
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto it = Windows().find(aWindow);
  if (it == Windows().end()) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // aChange runs with sRegistryLock held, so it must not call FindWindow or anything else that
  // takes the lock.
  aChange(it->second);
  return true;
}

// The first hook of a type on the calling thread after aAfter (null: the newest), or null.
HOOKPROC NextHook(int aType, HHOOK aAfter, HHOOK* aHandle) {
  std::lock_guard<std::mutex> guard(sRegistryLock);
  const DWORD thread = GetCurrentThreadId();
  auto& hooks = Hooks();
  bool passed = aAfter == nullptr;
  // The reverse walk gives newest first. Nothing qualifies until aAfter itself has been passed, so
  // an aAfter that was removed, or that has another type or thread, ends in null.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (it->mType != aType || it->mThreadId != thread) continue;
    if (!passed) {
      passed = it->mHandle == aAfter;
      continue;
    }
    *aHandle = it->mHandle;
    return it->mProc;
  }
  return nullptr;
}

// Calls the newest hook alone; older ones run if it passes the call on through CallNextHookEx. The
// hook's result is ignored.
void CallHooks(int aType, WPARAM aWParam, LPARAM aLParam) {
  HHOOK handle = nullptr;
  if (HOOKPROC proc = NextHook(aType, nullptr, &handle)) (void)proc(0, aWParam, aLParam);
}

void NotifyWinEvent(DWORD aEvent, HWND aWindow) {
  // Matching hooks are copied so that their callbacks run after the lock is released and may
  // install or remove hooks themselves.
  std::vector<WinEventHook> matching;
  {
    std::lock_guard<std::mutex> guard(sRegistryLock);
    for (const WinEventHook& hook : WinEventHooks()) {
      if (aEvent < hook.mMin || aEvent > hook.mMax) continue;
      if (hook.mProcessId && hook.mProcessId != GetCurrentProcessId()) continue;
      if (hook.mThreadId && hook.mThreadId != GetCurrentThreadId()) continue;
      matching.push_back(hook);
    }
  }
  for (const WinEventHook& hook : matching) {
    hook.mProc(hook.mHandle, aEvent, aWindow, OBJID_WINDOW, 0, GetCurrentThreadId(),
               DWORD(MonotonicMs()));
  }
}

// A sent message reaches the window procedure of the moment, after the call-window-procedure
// hooks (which may replace that procedure).
LRESULT DeliverSent(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam,
                    bool aSameThread) {
  CWPSTRUCT cwp{aLParam, aWParam, aMessage, aWindow};
  CallHooks(WH_CALLWNDPROC, aSameThread ? 1 : 0, reinterpret_cast<LPARAM>(&cwp));
  Window window;
  // Looked up after the hooks have run, so a hook that swaps the procedure with SetWindowLongPtrW
  // decides where this very message goes. A window that is gone by now answers 0.
  if (!FindWindow(aWindow, &window) || !window.mProc) return 0;
  return window.mProc(aWindow, aMessage, aWParam, aLParam);
}

void HandleSentMessages(const QueueRef& aQueue) {
  while (SentRef sent = aQueue->TakeSent()) {
    // A window procedure may peek and so handle another sent message inside this one. Saving and
    // restoring the pointer keeps ReplyMessage and InSendMessageEx bound to the innermost message,
    // and sent keeps the object alive meanwhile.
    SentMessage* previous = tCurrentSent;
    tCurrentSent = sent.get();
    LRESULT result =
        DeliverSent(sent->mWindow, sent->mMessage, sent->mWParam, sent->mLParam, false);
    tCurrentSent = previous;
    sent->Complete(result);
  }
}

bool RectEmpty(const RECT& aRect) { return aRect.right <= aRect.left || aRect.bottom <= aRect.top; }

// The origin moves to the window's own corner: a window at 10,20,110,70 gives 0,0,100,50.
RECT WholeArea(const Window& aWindow) {
  return RECT{0, 0, aWindow.mRect.right - aWindow.mRect.left,
              aWindow.mRect.bottom - aWindow.mRect.top};
}

// A queue waited on beside kernel handles: readable while a message waits; the signal is a level
// and is not consumed by the wait.
class QueueWaitObject final : public HandleObject {
 public:
  // The descriptor is borrowed: MessageQueue owns it and closes it in its destructor.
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
  // Name values below 0x10000 are atoms and not string pointers; ClassKey would read them as
  // memory, so they are refused first.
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

// The registry holds nothing but the procedure, so the instance and name pointer are the caller's
// own handed back and the remaining fields are zero. The returned name lives no longer than the
// caller's string.
BOOL GetClassInfoExW(HINSTANCE aInstance, LPCWSTR aClassName, WNDCLASSEXW* aClass) {
  if (!aClassName || !aClass || reinterpret_cast<uintptr_t>(aClassName) < 0x10000) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto it = Classes().find(ClassKey(aClassName));
  if (it == Classes().end()) {
    SetError(ERROR_CANNOT_FIND_WND_CLASS);
    return FALSE;
  }
  *aClass = WNDCLASSEXW{};
  aClass->cbSize = sizeof(WNDCLASSEXW);
  aClass->lpfnWndProc = it->second.mProc;
  aClass->hInstance = aInstance;
  aClass->lpszClassName = aClassName;
  return TRUE;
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
  // Live windows lower this count through the class entry when they are destroyed, so the entry
  // has to stay until the last one is gone.
  if (it->second.mWindowCount) {
    SetError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  Classes().erase(it);
  return TRUE;
}

// A null parent makes a top-level window that FindWindowW can find, HWND_MESSAGE a message-only
// one; other parents are refused. The position is ignored, and the window procedure gets no
// WM_CREATE: creation is announced through event hooks alone.
HWND CreateWindowExW(DWORD aExStyle, LPCWSTR aClassName, LPCWSTR aWindowName, DWORD aStyle, int,
                     int, int aWidth, int aHeight, HWND aParent, HMENU, HINSTANCE, LPVOID) {
  if (aParent != HWND_MESSAGE && aParent != nullptr) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!aClassName) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const QueueRef& queue = CurrentQueue();
  HWND window;
  std::u16string classKey;
  {
    std::lock_guard<std::mutex> guard(sRegistryLock);
    std::u16string key = ClassKey(aClassName);
    auto it = Classes().find(key);
    if (it == Classes().end()) {
      SetError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    ++it->second.mWindowCount;
    window = reinterpret_cast<HWND>(sNextWindow);
    // Handles rise in creation order, which is also the map's order, so FindWindowExW walks
    // windows from oldest to newest.
    sNextWindow += 4;
    Window entry;
    entry.mProc = it->second.mProc;
    entry.mClassKey = std::move(key);
    entry.mQueue = queue;
    entry.mClassName = aClassName;
    if (aWindowName) entry.mTitle = aWindowName;
    entry.mStyle = LONG_PTR(aStyle);
    entry.mExStyle = LONG_PTR(aExStyle);
    // Negative sizes become 0, which covers CW_USEDEFAULT, as that value is negative when held in
    // an int.
    entry.mRect = RECT{0, 0, std::max(aWidth, 0), std::max(aHeight, 0)};
    entry.mTopLevel = aParent == nullptr;
    classKey = entry.mClassKey;
    Windows().emplace(window, std::move(entry));
  }
  // By now the window is registered and the lock is free, so code called from here on may look the
  // window up.
  if (aParent == nullptr) StartWindowListener(window, classKey);
  NotifyWinEvent(EVENT_OBJECT_CREATE, window);
  return window;
}

// The order matters: the listener stops first, WM_DESTROY and the event hooks run while the handle
// still resolves, and the registry entry goes last. Posted messages for the window stay queued,
// but its procedure can no longer be found for them.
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
  if (window.mTopLevel) StopWindowListener(aWindow);
  if (window.mProc) window.mProc(aWindow, WM_DESTROY, 0, 0);
  NotifyWinEvent(EVENT_OBJECT_DESTROY, aWindow);
  window.mQueue->KillTimersOf(aWindow);
  std::lock_guard<std::mutex> guard(sRegistryLock);
  // The window procedure may call DestroyWindow again during WM_DESTROY. Tying the count to the
  // call that really erased the entry lowers it once.
  if (Windows().erase(aWindow)) {
    auto it = Classes().find(window.mClassKey);
    if (it != Classes().end() && it->second.mWindowCount) --it->second.mWindowCount;
  }
  return TRUE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Returns without waiting for the owning thread. A null window puts the message in the caller's
// own queue, where a null or -1 window filter finds it.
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
  const QueueRef& queue = CurrentQueue();
  // This is where a thread answers senders blocked on it. It comes before the search for a posted
  // message, so senders are released even when the peek then returns FALSE.
  HandleSentMessages(queue);
  const bool remove = (aRemove & PM_REMOVE) != 0;
  if (!queue->Take(aMsg, aWindow, aFilterMin, aFilterMax, remove)) return FALSE;
  // The hooks get the caller's own MSG, so they can rewrite the message before it is returned.
  CallHooks(WH_GETMESSAGE, remove ? PM_REMOVE : PM_NOREMOVE, reinterpret_cast<LPARAM>(aMsg));
  return TRUE;
}

DWORD GetQueueStatus(UINT aFlags) { return CurrentQueue()->Status(aFlags); }

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* aMsg) {
  if (!aMsg) return 0;
  // Take puts a timer's callback in lParam; such a message goes to the callback and bypasses the
  // window procedure.
  if (aMsg->message == WM_TIMER && aMsg->lParam) {
    reinterpret_cast<TIMERPROC>(aMsg->lParam)(aMsg->hwnd, WM_TIMER, aMsg->wParam, aMsg->time);
    return 0;
  }
  Window window;
  if (!aMsg->hwnd || !FindWindow(aMsg->hwnd, &window) || !window.mProc) return 0;
  return window.mProc(aMsg->hwnd, aMsg->message, aMsg->wParam, aMsg->lParam);
}

UINT_PTR SetTimer(HWND aWindow, UINT_PTR aId, UINT aElapse, TIMERPROC aTimerFunc) {
  Window window;
  if (!aWindow || !FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Timers belong to the window's queue and shorten that thread's waits, so the owning thread
  // alone may set them.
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
  // The queue needs a wait slot of its own, so at most MAXIMUM_WAIT_OBJECTS - 1 handles fit, which
  // is 63.
  if (aCount >= MAXIMUM_WAIT_OBJECTS || (aCount && !aHandles)) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const QueueRef& queue = CurrentQueue();
  std::vector<winpal::HandleObjectRef> objects(aCount + 1);
  for (DWORD i = 0; i < aCount; ++i) {
    // A pseudo handle is not looked up; its slot stays null but keeps its place, so the indexes
    // still match aHandles.
    if (winpal::IsPseudoHandle(aHandles[i])) continue;
    objects[i] = winpal::LookupHandle(aHandles[i]);
    if (!objects[i] || objects[i]->WaitFd() < 0) {
      SetError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  objects[aCount] = std::make_shared<QueueWaitObject>(queue->Fd());
  winpal::proc::NoteWaitingForInput();
  // A fixed deadline keeps the total time right although the loop may wait several times; -1 means
  // no limit.
  const int64_t deadline = aMilliseconds == INFINITE ? -1 : MonotonicMs() + aMilliseconds;
  for (;;) {
    // Poll no longer than until the next timer is due, so that a due timer ends the wait.
    const int64_t timer = queue->NextTimerInMs();
    // Index aCount, one past the last handle, stands for the queue. A due timer is reported before
    // the handles are looked at, even if one of them is ready.
    if (timer == 0) return WAIT_OBJECT_0 + aCount;
    int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - MonotonicMs());
    // With a time-out of 500 ms and a timer due in 200 ms, the wait lasts 200 ms, then the loop
    // finds the timer due and reports the queue. If both fall on the same millisecond, the
    // time-out wins and WAIT_TIMEOUT is returned.
    const bool timerFirst = timer > 0 && (left < 0 || timer < left);
    if (timerFirst) left = timer;
    const int result = winpal::proc::WaitObjects(
        objects, false, left < 0 ? INFINITE : DWORD(std::min<int64_t>(left, 0x7FFFFFFF)));
    if (result == winpal::proc::kWaitFailed) return WAIT_FAILED;
    if (result >= 0) return WAIT_OBJECT_0 + DWORD(result);
    if (!timerFirst) return WAIT_TIMEOUT;
  }
}

LRESULT SendMessageW(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  if (IsRemoteWindow(aWindow)) return SendRemoteMessage(aWindow, aMessage, aWParam, aLParam);
  return SendMessageAnswering(aWindow, aMessage, aWParam, aLParam, nullptr);
}

}  // extern "C"

namespace winpal::user {

// On the owner's thread the procedure is called directly, past the queue. Otherwise the message is
// queued and the caller sleeps; both threads hold a reference, so the message outlives whichever
// finishes first. aOnComplete runs on the handling thread, and not at all when the window is
// unknown.
LRESULT SendMessageAnswering(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam,
                             std::function<void(LRESULT)> aOnComplete) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window.mQueue == CurrentQueue()) {
    const LRESULT result = DeliverSent(aWindow, aMessage, aWParam, aLParam, true);
    if (aOnComplete) aOnComplete(result);
    return result;
  }
  auto sent = std::make_shared<SentMessage>();
  sent->mWindow = aWindow;
  sent->mMessage = aMessage;
  sent->mWParam = aWParam;
  sent->mLParam = aLParam;
  sent->mOnComplete = std::move(aOnComplete);
  window.mQueue->PushSent(sent);
  std::unique_lock<std::mutex> guard(sent->mLock);
  // The answer may come before this wait begins; the predicate then finds mDone already set and
  // does not sleep.
  sent->mDoneChanged.wait(guard, [&] { return sent->mDone; });
  return sent->mResult;
}

}  // namespace winpal::user

extern "C" {

DWORD InSendMessageEx(LPVOID) {
  // A message sent within one thread does not set tCurrentSent, so by itself it reports
  // ISMEX_NOSEND.
  if (!tCurrentSent) return ISMEX_NOSEND;
  std::lock_guard<std::mutex> guard(tCurrentSent->mLock);
  return ISMEX_SEND | (tCurrentSent->mReplied ? ISMEX_REPLIED : 0);
}

BOOL ReplyMessage(LRESULT aResult) {
  if (!tCurrentSent) return FALSE;
  {
    std::lock_guard<std::mutex> guard(tCurrentSent->mLock);
    if (tCurrentSent->mReplied || tCurrentSent->mDone) return FALSE;
    tCurrentSent->mReplied = true;
  }
  // Complete takes mLock itself, so the guard above has to end first. From here the sender runs on
  // while the window procedure finishes, and a second ReplyMessage for the same message returns
  // FALSE.
  tCurrentSent->Complete(aResult);
  return TRUE;
}

HHOOK SetWindowsHookExW(int aType, HOOKPROC aProc, HINSTANCE, DWORD aThreadId) {
  if (aType != WH_GETMESSAGE && aType != WH_CALLWNDPROC) {
    SetError(ERROR_INVALID_HOOK_FILTER);
    return nullptr;
  }
  if (!aProc) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  HHOOK handle = reinterpret_cast<HHOOK>(sNextHook);
  sNextHook += 4;
  // A thread id of 0 stands for the calling thread here, not for all threads.
  Hooks().push_back(Hook{handle, aType, aProc, aThreadId ? aThreadId : GetCurrentThreadId()});
  return handle;
}

LRESULT CallNextHookEx(HHOOK aHook, int aCode, WPARAM aWParam, LPARAM aLParam) {
  // 0 can mark an unknown hook because both types that SetWindowsHookExW accepts are non-zero.
  int type = 0;
  {
    std::lock_guard<std::mutex> guard(sRegistryLock);
    for (const Hook& hook : Hooks()) {
      if (hook.mHandle == aHook) type = hook.mType;
    }
  }
  if (!type) return 0;
  HHOOK next = nullptr;
  // NextHook releases the registry lock before it returns, so the next hook may call window
  // functions freely.
  HOOKPROC proc = NextHook(type, aHook, &next);
  return proc ? proc(aCode, aWParam, aLParam) : 0;
}

BOOL UnhookWindowsHookEx(HHOOK aHook) {
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto& hooks = Hooks();
  auto it = std::find_if(hooks.begin(), hooks.end(),
                         [&](const Hook& aEntry) { return aEntry.mHandle == aHook; });
  if (it == hooks.end()) {
    SetError(ERROR_INVALID_HOOK_HANDLE);
    return FALSE;
  }
  hooks.erase(it);
  return TRUE;
}

// The callback runs directly on the thread that raised the event, during window creation or
// destruction, and not through a message queue. Naming another process is accepted, but
// NotifyWinEvent will then find no match in this one.
HWINEVENTHOOK SetWinEventHook(DWORD aEventMin, DWORD aEventMax, HINSTANCE, WINEVENTPROC aProc,
                              DWORD aProcessId, DWORD aThreadId, DWORD) {
  if (!aProc || aEventMin > aEventMax) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  HWINEVENTHOOK handle = reinterpret_cast<HWINEVENTHOOK>(sNextHook);
  sNextHook += 4;
  WinEventHooks().push_back(
      WinEventHook{handle, aEventMin, aEventMax, aProc, aProcessId, aThreadId});
  return handle;
}

BOOL UnhookWinEvent(HWINEVENTHOOK aHook) {
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto& hooks = WinEventHooks();
  auto it = std::find_if(hooks.begin(), hooks.end(),
                         [&](const WinEventHook& aEntry) { return aEntry.mHandle == aHook; });
  if (it == hooks.end()) return FALSE;
  hooks.erase(it);
  return TRUE;
}

// Returning the old value lets a caller replace the window procedure and forward to the former one
// with CallWindowProcW. A result of 0 can mean a failure or a former value of 0.
LONG_PTR SetWindowLongPtrW(HWND aWindow, int aIndex, LONG_PTR aValue) {
  if (aIndex != GWLP_WNDPROC && aIndex != GWL_STYLE && aIndex != GWL_EXSTYLE) {
    SetError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR previous = 0;
  (void)ChangeWindow(aWindow, [&](Window& aEntry) {
    if (aIndex == GWLP_WNDPROC) {
      previous = reinterpret_cast<LONG_PTR>(aEntry.mProc);
      aEntry.mProc = reinterpret_cast<WNDPROC>(aValue);
    } else {
      LONG_PTR& field = aIndex == GWL_STYLE ? aEntry.mStyle : aEntry.mExStyle;
      previous = field;
      field = aValue;
    }
  });  // an unknown window answers 0 with the error set
  return previous;
}

LONG_PTR GetWindowLongPtrW(HWND aWindow, int aIndex) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (aIndex) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(window.mProc);
    case GWL_STYLE:
      return window.mStyle;
    case GWL_EXSTYLE:
      return window.mExStyle;
    default:
      SetError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC aProc, HWND aWindow, UINT aMessage, WPARAM aWParam,
                        LPARAM aLParam) {
  return aProc ? aProc(aWindow, aMessage, aWParam, aLParam) : 0;
}

// The handle is stored as given and stays the caller's: replacing the property or destroying the
// window drops the value without closing it.
BOOL SetPropW(HWND aWindow, LPCWSTR aName, HANDLE aData) {
  if (!aName || reinterpret_cast<uintptr_t>(aName) < 0x10000) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ChangeWindow(aWindow, [&](Window& aEntry) { aEntry.mProps[ClassKey(aName)] = aData; })
             ? TRUE
             : FALSE;
}

HANDLE GetPropW(HWND aWindow, LPCWSTR aName) {
  if (!aName || reinterpret_cast<uintptr_t>(aName) < 0x10000) return nullptr;
  Window window;
  if (!FindWindow(aWindow, &window)) return nullptr;
  auto it = window.mProps.find(ClassKey(aName));
  return it == window.mProps.end() ? nullptr : it->second;
}

HANDLE RemovePropW(HWND aWindow, LPCWSTR aName) {
  if (!aName || reinterpret_cast<uintptr_t>(aName) < 0x10000) return nullptr;
  HANDLE removed = nullptr;
  (void)ChangeWindow(aWindow, [&](Window& aEntry) {
    auto it = aEntry.mProps.find(ClassKey(aName));
    if (it == aEntry.mProps.end()) return;
    removed = it->second;
    aEntry.mProps.erase(it);
  });  // an unknown window has nothing to remove
  return removed;
}

int GetClassNameW(HWND aWindow, LPWSTR aBuffer, int aMaxCount) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!aBuffer || aMaxCount <= 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // One place is kept for the terminator: with aMaxCount 4, the class name Button is cut to But
  // and 3 is returned.
  int count = std::min<int>(int(window.mClassName.size()), aMaxCount - 1);
  std::copy_n(window.mClassName.data(), count, aBuffer);
  aBuffer[count] = 0;
  return count;
}

BOOL IsWindow(HWND aWindow) {
  Window window;
  return FindWindow(aWindow, &window) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND aWindow, LPDWORD aProcessId) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (aProcessId) *aProcessId = GetCurrentProcessId();
  return window.mQueue->ThreadId();
}

HWND FindWindowExW(HWND aParent, HWND aAfter, LPCWSTR aClassName, LPCWSTR aWindowName) {
  if (aParent != HWND_MESSAGE) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  // Starts at the first handle above aAfter, so an enumeration can go on even if aAfter has been
  // destroyed in the meantime.
  auto it = aAfter ? Windows().upper_bound(aAfter) : Windows().begin();
  for (; it != Windows().end(); ++it) {
    if (aClassName && it->second.mClassKey != ClassKey(aClassName)) continue;
    if (aWindowName && it->second.mTitle != aWindowName) continue;
    return it->first;
  }
  return nullptr;
}

HWND FindWindowW(LPCWSTR aClassName, LPCWSTR aWindowName) {
  if (!aClassName) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string key = ClassKey(aClassName);
  {
    std::lock_guard<std::mutex> guard(sRegistryLock);
    // Windows of this process are preferred: the remote search runs only when no top-level window
    // here matches, and it is called after the registry lock is released.
    for (const auto& [handle, window] : Windows()) {
      if (window.mTopLevel && window.mClassKey == key &&
          (!aWindowName || window.mTitle == aWindowName)) {
        return handle;
      }
    }
  }
  // Another process's window has no title to compare here.
  return FindRemoteWindow(key);
}

BOOL SetForegroundWindow(HWND) { return TRUE; }

UINT RegisterWindowMessageW(LPCWSTR aName) {
  if (!aName || !*aName) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(sRegistryLock);
  auto& names = RegisteredMessages();
  // The size is read before the insertion, so the first name gets 0xC000 and the second 0xC001.
  // emplace leaves an existing entry alone, so a repeated name, in whatever ASCII case, keeps its
  // number.
  auto [it, added] = names.emplace(ClassKey(aName), UINT(0xC000 + names.size()));
  return it->second;
}

// Records the area and queues no WM_PAINT; painting waits for UpdateWindow. An empty rectangle
// changes nothing but still succeeds for a known window.
BOOL InvalidateRect(HWND aWindow, const RECT* aRect, BOOL) {
  return ChangeWindow(aWindow, [&](Window& aEntry) {
           RECT add = aRect ? *aRect : WholeArea(aEntry);
           if (RectEmpty(add)) return;
           RECT& update = aEntry.mUpdate;
           if (RectEmpty(update)) {
             update = add;
           } else {
             // One rectangle is kept, so areas merge into a bounding box: 0,0,10,10 and
             // 20,20,30,30 become 0,0,30,30.
             update = RECT{std::min(update.left, add.left), std::min(update.top, add.top),
                           std::max(update.right, add.right), std::max(update.bottom, add.bottom)};
           }
         })
             ? TRUE
             : FALSE;
}

BOOL ValidateRect(HWND aWindow, const RECT* aRect) {
  return ChangeWindow(aWindow, [&](Window& aEntry) {
           RECT& update = aEntry.mUpdate;
           // The area is cleared when aRect covers it completely, and otherwise left whole: with
           // 0,0,30,30 pending, validating 0,0,30,10 changes nothing.
           if (!aRect || (aRect->left <= update.left && aRect->top <= update.top &&
                          aRect->right >= update.right && aRect->bottom >= update.bottom)) {
             update = RECT{0, 0, 0, 0};
           }
         })
             ? TRUE
             : FALSE;
}

// Reads the pending area without validating it, so repeated calls give the same answer until
// something else changes it.
BOOL GetUpdateRect(HWND aWindow, LPRECT aRect, BOOL) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const bool empty = RectEmpty(window.mUpdate);
  if (aRect) *aRect = empty ? RECT{0, 0, 0, 0} : window.mUpdate;
  return empty ? FALSE : TRUE;
}

// The area is cleared after WM_PAINT, so the window procedure can still read it with
// GetUpdateRect. With nothing pending no message is sent. If the window is destroyed while
// painting, ValidateRect no longer finds it and the result is FALSE.
BOOL UpdateWindow(HWND aWindow) {
  Window window;
  if (!FindWindow(aWindow, &window)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (RectEmpty(window.mUpdate)) return TRUE;
  (void)ChangeWindow(aWindow, [](Window& aEntry) { ++aEntry.mPaintCount; });  // it exists
  if (window.mProc) (void)window.mProc(aWindow, WM_PAINT, 0, 0);  // painting answers nothing
  return ValidateRect(aWindow, nullptr);
}

// The flags act in a fixed order: invalidate, validate, then paint at once. With the first two
// both set for one rectangle, validation can undo what was just added.
BOOL RedrawWindow(HWND aWindow, const RECT* aRect, HRGN aRegion, UINT aFlags) {
  if (aRegion) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!IsWindow(aWindow)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if ((aFlags & RDW_INVALIDATE) && !InvalidateRect(aWindow, aRect, FALSE)) return FALSE;
  if ((aFlags & RDW_VALIDATE) && !ValidateRect(aWindow, aRect)) return FALSE;
  if (aFlags & (RDW_UPDATENOW | RDW_ERASENOW)) return UpdateWindow(aWindow);
  return TRUE;
}

BOOL SetWindowPos(HWND aWindow, HWND aInsertAfter, int aX, int aY, int aWidth, int aHeight,
                  UINT aFlags) {
  return ChangeWindow(aWindow, [&](Window& aEntry) {
           RECT& rect = aEntry.mRect;
           // The size is taken before the move so that moving keeps it: 0,0,100,50 moved to 10,20
           // with SWP_NOSIZE becomes 10,20,110,70. A resize then measures from the new corner.
           const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
           if (!(aFlags & SWP_NOMOVE)) rect = RECT{aX, aY, aX + width, aY + height};
           if (!(aFlags & SWP_NOSIZE)) {
             rect.right = rect.left + std::max(aWidth, 0);
             rect.bottom = rect.top + std::max(aHeight, 0);
           }
           if (!(aFlags & SWP_NOZORDER)) aEntry.mInsertAfter = aInsertAfter;
         })
             ? TRUE
             : FALSE;
}

BOOL GetWindowRect(HWND aWindow, LPRECT aRect) {
  Window window;
  if (!FindWindow(aWindow, &window) || !aRect) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *aRect = window.mRect;
  return TRUE;
}

// Counts the painting rounds UpdateWindow has begun; an unknown window gives 0, the same as one
// that has not been painted.
UINT GetPaintCountForTesting(HWND aWindow) {
  Window window;
  return FindWindow(aWindow, &window) ? window.mPaintCount : 0;
}

}  // extern "C"
