/*
 * Lets the UI thread block on a synchronous message without its windows running their own code in
 * the middle of the wait. SyncStackFrame marks the wait and owns the list of neutered windows, and
 * NeuteredWindowRegion hooks sent messages so that matching windows get NeuteredWindowProc. That
 * procedure answers at once and queues records of what it held back. When the region ends, the
 * windows get their procedures back and hooks are set that replay the records in order at the
 * thread's next message. WaitForSyncNotify runs the wait and NotifyWorkerThread ends it.
 */
#include "ipc/glue/WindowsMessageDeferral.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "platform/win/user32.h"

namespace halvane::ipc {

namespace {

// Process-wide state of the UI thread; written on that thread only.
DWORD sUIThreadId = 0;
// Kept current by WinEventProc and cleared when the window is destroyed, so that the wait loop
// does not peek for a dead window.
HWND sCOMWindow = nullptr;
HWINEVENTHOOK sWinEventHook = nullptr;
// Non-null while a region is active; a nested region sees it and leaves both set-up and clean-up
// to the outer one.
HHOOK sNeuteringHook = nullptr;
// Holds back ReplayHookProc until the region has restored the windows.
bool sPumping = false;
HHOOK sReplayGetMessageHook = nullptr;
HHOOK sReplayCallWndProcHook = nullptr;
// The innermost protected frame across all channels, whereas mTopFrame is the innermost of one
// channel.
SyncStackFrame* sStaticTopFrame = nullptr;

constexpr DWORD kAllInput = 0x1CFF;
// The window property under which NeuterWindow keeps the replaced procedure; RestoreWindows reads
// it back.
constexpr const char16_t* kOldWndProcProperty = u"HalvaneIPCOldWndProc";
constexpr const char16_t* kComWindowClass = u"OleMainThreadWndClass";

class DeferredMessage {
 public:
  virtual ~DeferredMessage() = default;
  virtual void Run() = 0;
};

// Exists only while a protected SyncStackFrame is alive; null makes NeuterWindow do nothing.
std::vector<HWND>* gNeuteredWindows = nullptr;
// Created by the first Defer and taken over by ReplayHookProc; null means there is nothing to
// replay.
std::vector<std::unique_ptr<DeferredMessage>>* gDeferredMessages = nullptr;

// Keeps both parameters as raw values and copies nothing they may point to. DeferredSettingChange
// and DeferredCopyData build on it to hold a copy of their own.
class DeferredPlainMessage : public DeferredMessage {
 public:
  DeferredPlainMessage(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam)
      : mWindow(aWindow), mMessage(aMessage), mWParam(aWParam), mLParam(aLParam) {}
  void Run() override {
    // The window may have been destroyed between deferral and replay.
    if (!IsWindow(mWindow)) return;
    // The procedure is looked up at replay, not at deferral, when it was still NeuteredWindowProc.
    auto proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(mWindow, GWLP_WNDPROC));
    if (proc) (void)CallWindowProcW(proc, mWindow, mMessage, mWParam, mLParam);
  }

 protected:
  HWND mWindow;
  UINT mMessage;
  WPARAM mWParam;
  LPARAM mLParam;
};

class DeferredRedraw final : public DeferredMessage {
 public:
  DeferredRedraw(HWND aWindow, UINT aFlags) : mWindow(aWindow), mFlags(aFlags) {}
  void Run() override {
    if (IsWindow(mWindow)) (void)RedrawWindow(mWindow, nullptr, nullptr, mFlags);
  }

 private:
  HWND mWindow;
  UINT mFlags;
};

class DeferredPaint final : public DeferredMessage {
 public:
  DeferredPaint(HWND aWindow, const RECT& aRect) : mWindow(aWindow), mRect(aRect) {}
  // NeuteredWindowProc validated the rectangle when it held the paint back, so it must be
  // invalidated again before UpdateWindow has something to paint.
  void Run() override {
    if (!IsWindow(mWindow)) return;
    (void)InvalidateRect(mWindow, &mRect, FALSE);
    (void)UpdateWindow(mWindow);
  }

 private:
  HWND mWindow;
  RECT mRect;
};

class DeferredSettingChange final : public DeferredPlainMessage {
 public:
  DeferredSettingChange(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam)
      : DeferredPlainMessage(aWindow, aMessage, aWParam, aLParam) {
    if (aLParam) {
      // The sender's string may be gone by replay. mLParam points into this object's own copy,
      // which stays put because the queue holds records by pointer.
      mCopy = reinterpret_cast<const char16_t*>(aLParam);
      mLParam = reinterpret_cast<LPARAM>(mCopy.c_str());
    }
  }

 private:
  std::u16string mCopy;
};

class DeferredWindowPos final : public DeferredMessage {
 public:
  explicit DeferredWindowPos(const WINDOWPOS& aPos) : mPos(aPos) {}
  void Run() override {
    if (!IsWindow(mPos.hwnd)) return;
    HWND after = mPos.hwndInsertAfter;
    UINT flags = mPos.flags;
    // If the window to be placed behind has been destroyed, the z-order part is given up through
    // SWP_NOZORDER, while position and size still apply.
    if (after && !IsWindow(after)) {
      after = nullptr;
      flags |= SWP_NOZORDER;
    }
    (void)SetWindowPos(mPos.hwnd, after, mPos.x, mPos.y, mPos.cx, mPos.cy, flags);
  }

 private:
  WINDOWPOS mPos;
};

class DeferredCopyData final : public DeferredPlainMessage {
 public:
  DeferredCopyData(HWND aWindow, UINT aMessage, WPARAM aWParam, const COPYDATASTRUCT& aData)
      : DeferredPlainMessage(aWindow, aMessage, aWParam, 0) {
    mData.dwData = aData.dwData;
    mData.cbData = aData.cbData;
    if (aData.cbData && aData.lpData) {
      mBytes.assign(static_cast<const char*>(aData.lpData),
                    static_cast<const char*>(aData.lpData) + aData.cbData);
    } else {
      // A null pointer with a non-zero size is recorded as empty, so that the size never claims
      // bytes mBytes lacks.
      mData.cbData = 0;
    }
    mData.lpData = mBytes.empty() ? nullptr : mBytes.data();
    // Points at this object's own structure, so the record must not be copied or moved after
    // construction.
    mLParam = reinterpret_cast<LPARAM>(&mData);
  }

 private:
  COPYDATASTRUCT mData;
  std::vector<char> mBytes;
};

class DeferredStyleChange final : public DeferredMessage {
 public:
  DeferredStyleChange(HWND aWindow, int aIndex, LONG_PTR aStyle)
      : mWindow(aWindow), mIndex(aIndex), mStyle(aStyle) {}
  void Run() override { (void)SetWindowLongPtrW(mWindow, mIndex, mStyle); }

 private:
  HWND mWindow;
  int mIndex;
  LONG_PTR mStyle;
};

class DeferredSetIcon final : public DeferredPlainMessage {
 public:
  using DeferredPlainMessage::DeferredPlainMessage;
  // Headless windows keep no icons, so the procedure's answer has nothing to destroy here.
};

// Records are appended in order of arrival, which is also the order of replay.
void Defer(std::unique_ptr<DeferredMessage> aMessage) {
  if (!gDeferredMessages) {
    gDeferredMessages = new std::vector<std::unique_ptr<DeferredMessage>>();
    gDeferredMessages->reserve(20);
  }
  gDeferredMessages->push_back(std::move(aMessage));
}

bool UsesNativeEvents() { return GetMessageChannelHooks().usesNativeEventProcessing(); }

std::u16string ClassNameOf(HWND aWindow) {
  char16_t buffer[256] = {};
  int length = GetClassNameW(aWindow, reinterpret_cast<LPWSTR>(buffer), 256);
  // A failed call gives an empty name, which NeuterWindow takes as a reason to leave the window
  // alone.
  return std::u16string(buffer, length > 0 ? size_t(length) : 0);
}

void WinEventProc(HWINEVENTHOOK, DWORD aEvent, HWND aWindow, LONG aObject, LONG aChild, DWORD,
                  DWORD) {
  // Only events about a window itself count, not those about its parts or children.
  if (aObject != OBJID_WINDOW || aChild != 0) return;
  if (aEvent == EVENT_OBJECT_CREATE) {
    std::u16string name = ClassNameOf(aWindow);
    if (name.size() == 21 && name == kComWindowClass) sCOMWindow = aWindow;
  } else if (aEvent == EVENT_OBJECT_DESTROY && aWindow == sCOMWindow) {
    sCOMWindow = nullptr;
  }
}

// The first thread to get here with native events on becomes the UI thread, and the hooks are
// bound to it from then on.
void PrepareUIThread() {
  if (!UsesNativeEvents()) return;
  if (!sUIThreadId) sUIThreadId = GetCurrentThreadId();
  if (sWinEventHook) return;
  sWinEventHook = SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_DESTROY, nullptr, WinEventProc,
                                  GetCurrentProcessId(), sUIThreadId, WINEVENT_OUTOFCONTEXT);
  // The COM window may be older than the event hook, so the existing message-only windows are
  // searched once. Other threads can own windows of the same class, hence the thread check.
  for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr,
                                   reinterpret_cast<LPCWSTR>(kComWindowClass), nullptr);
       window; window = FindWindowExW(HWND_MESSAGE, window,
                                      reinterpret_cast<LPCWSTR>(kComWindowClass), nullptr)) {
    if (GetWindowThreadProcessId(window, nullptr) == sUIThreadId) {
      sCOMWindow = window;
      break;
    }
  }
}

// Stands in for the window's own procedure during a wait. A message is given the default handling,
// dropped, or queued with a fixed answer for the sender, who cannot wait for the replay.
LRESULT NeuteredWindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  auto saved =
      reinterpret_cast<WNDPROC>(GetPropW(aWindow, reinterpret_cast<LPCWSTR>(kOldWndProcProperty)));
  // NeuterWindow swaps the procedure before it stores the property, so a message can arrive with
  // no saved procedure to fall back on.
  if (!saved) return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
  switch (aMessage) {
    case 0x0000:
    case 0x000D:
    case 0x000E:
    case 0x0024:
    case 0x0046:
    case 0x007C:
    case 0x007F:
    case 0x0084:
    case 0x0085:
    case 0x0121:
      return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
    case 0x0088:
    case 0x7FFF:
      return 0;
    case 0x003D:
      // The one case where the window's own procedure runs during the wait.
      if (aLParam == -4 || aLParam == -25) {
        return CallWindowProcW(saved, aWindow, aMessage, aWParam, aLParam);
      }
      return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
    case 0x0002:
    case 0x0006:
    case 0x0007:
    case 0x0008:
    case 0x000A:
    case 0x0018:
    case 0x001C:
    case 0x001F:
    case 0x0022:
    case 0x007E:
    case 0x0082:
    case 0x0112:
    case 0x020A:
    case 0x0210:
    case 0x0215:
    case 0x0281:
    case 0x0282:
    case 0x031A:
      Defer(std::make_unique<DeferredPlainMessage>(aWindow, aMessage, aWParam, aLParam));
      return 0;
    case 0x0020:
    case 0x0086:
    case 0x0218:
    case 0x0219:
      Defer(std::make_unique<DeferredPlainMessage>(aWindow, aMessage, aWParam, aLParam));
      return 1;
    case 0x0021:
      Defer(std::make_unique<DeferredPlainMessage>(aWindow, aMessage, aWParam, aLParam));
      return 3;
    case 0x0014:
      Defer(std::make_unique<DeferredRedraw>(aWindow, 0xA55));
      return 0;
    case 0x000F: {
      RECT rect{0, 0, 0, 0};
      // Windows keeps generating paint messages while an update region remains, so the region is
      // validated now and its rectangle kept for DeferredPaint.
      if (GetUpdateRect(aWindow, &rect, FALSE)) {
        (void)ValidateRect(aWindow, &rect);
      } else {
        rect = RECT{0, 0, 0, 0};
      }
      Defer(std::make_unique<DeferredPaint>(aWindow, rect));
      return 0;
    }
    case 0x001A:
      Defer(std::make_unique<DeferredSettingChange>(aWindow, aMessage, aWParam, aLParam));
      return 0;
    case 0x0047: {
      WINDOWPOS pos = *reinterpret_cast<const WINDOWPOS*>(aLParam);
      // Clears 0x8000, 0x1000 and 0x0800 along with everything above 16 bits: 0x1803 becomes
      // 0x0003.
      pos.flags &= 0x67FF;
      Defer(std::make_unique<DeferredWindowPos>(pos));
      return 0;
    }
    case 0x0083: {
      WINDOWPOS pos{};
      if (aWParam) {
        // The size-calculation parameters start with three rectangles and then the position.
        struct CalcSizeParams {
          RECT rects[3];
          WINDOWPOS* pos;
        };
        pos = *reinterpret_cast<const CalcSizeParams*>(aLParam)->pos;
      } else {
        // With a zero wParam only a rectangle is given, and it is turned into a position and size:
        // left 10, top 20, right 110, bottom 70 becomes 10, 20, 100 by 50.
        const RECT& rect = *reinterpret_cast<const RECT*>(aLParam);
        pos = WINDOWPOS{aWindow,
                        nullptr,
                        int(rect.left),
                        int(rect.top),
                        int(rect.right - rect.left),
                        int(rect.bottom - rect.top),
                        0};
      }
      // Replaces the flags in both branches, so those the message carried are not replayed.
      pos.flags = 0x2634;
      Defer(std::make_unique<DeferredWindowPos>(pos));
      return 0;
    }
    case 0x004A:
      // The sender's buffer is only good during this call, so the record copies its bytes.
      Defer(std::make_unique<DeferredCopyData>(aWindow, aMessage, aWParam,
                                               *reinterpret_cast<const COPYDATASTRUCT*>(aLParam)));
      return 1;
    case 0x007D:
      Defer(std::make_unique<DeferredStyleChange>(
          aWindow, int(aWParam),
          LONG_PTR(reinterpret_cast<const STYLESTRUCT*>(aLParam)->styleNew)));
      return 0;
    case 0x0080:
      Defer(std::make_unique<DeferredSetIcon>(aWindow, aMessage, aWParam, aLParam));
      return 0;
    default:
      break;
  }
  // The number of a registered message is assigned at run time, so it cannot be a case label; it
  // is asked for once.
  static const UINT sAppShellEvent =
      RegisterWindowMessageW(reinterpret_cast<LPCWSTR>(u"bqAppShell:EventID"));
  if (aMessage == sAppShellEvent) {
    Defer(std::make_unique<DeferredPlainMessage>(aWindow, aMessage, aWParam, aLParam));
    return 0;
  }
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// The first two are prefixes, the others whole names: "bqToolkitClass2" would not match.
bool ShouldNeuter(const std::u16string& aName) {
  return aName.starts_with(u"Halvane") || aName.starts_with(u"Ostrel") ||
         aName == u"bqToolkitClass" || aName == u"bqAppShell:EventWindowClass";
}

void NeuterWindow(HWND aWindow) {
  if (!gNeuteredWindows) return;
  // Swapping a window twice would save NeuteredWindowProc as its own predecessor, and the real
  // procedure would be lost.
  for (HWND known : *gNeuteredWindows) {
    if (known == aWindow) return;
  }
  if (!IsWindow(aWindow)) return;
  std::u16string name = ClassNameOf(aWindow);
  if (name.empty() || GetPropW(aWindow, reinterpret_cast<LPCWSTR>(u"AccessibleTabWindow"))) return;
  if (!ShouldNeuter(name)) return;
  // SetWindowLongPtrW returns 0 both on failure and for a previous value of 0; clearing the error
  // first tells the two apart.
  SetLastError(0);
  LONG_PTR old =
      SetWindowLongPtrW(aWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(NeuteredWindowProc));
  if (old) {
    // If the old procedure cannot be saved the swap is undone at once, since RestoreWindows could
    // not undo it later.
    if (!SetPropW(aWindow, reinterpret_cast<LPCWSTR>(kOldWndProcProperty),
                  reinterpret_cast<HANDLE>(old))) {
      (void)SetWindowLongPtrW(aWindow, GWLP_WNDPROC, old);
      (void)RemovePropW(aWindow, reinterpret_cast<LPCWSTR>(kOldWndProcProperty));
    } else {
      gNeuteredWindows->push_back(aWindow);
    }
  } else if (GetLastError() == 0) {
    (void)SetWindowLongPtrW(aWindow, GWLP_WNDPROC, 0);
  }
}

LRESULT NeuteringHookProc(int aCode, WPARAM aWParam, LPARAM aLParam) {
  // Windows are neutered on demand, when a message is sent to them, not all at the start of the
  // wait. A negative code must only be passed on.
  if (aCode >= 0) NeuterWindow(reinterpret_cast<const CWPSTRUCT*>(aLParam)->hwnd);
  return CallNextHookEx(sNeuteringHook, aCode, aWParam, aLParam);
}

void RestoreWindows() {
  if (!gNeuteredWindows) return;
  for (HWND window : *gNeuteredWindows) {
    if (HANDLE saved = GetPropW(window, reinterpret_cast<LPCWSTR>(kOldWndProcProperty))) {
      (void)SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(saved));
    }
    (void)RemovePropW(window, reinterpret_cast<LPCWSTR>(kOldWndProcProperty));
  }
  // Emptied but not deleted, as the outermost frame owns the list and may go through several
  // waits.
  gNeuteredWindows->clear();
}

LRESULT ReplayHookProc(int aCode, WPARAM aWParam, LPARAM aLParam) {
  if (aCode >= 0 && gDeferredMessages && !sPumping) {
    (void)UnhookWindowsHookEx(sReplayGetMessageHook);  // installed together, removed together
    (void)UnhookWindowsHookEx(sReplayCallWndProcHook);
    // Cleared so that ScheduleReplay can install fresh hooks if replaying defers more messages.
    sReplayGetMessageHook = sReplayCallWndProcHook = nullptr;
    // The list is detached before anything runs. A replayed message may start another synchronous
    // wait, whose deferrals then go into a new list instead of growing the one being walked.
    std::unique_ptr<std::vector<std::unique_ptr<DeferredMessage>>> messages(gDeferredMessages);
    gDeferredMessages = nullptr;
    const size_t count = messages->size();
    for (size_t i = 0; i < count; ++i) (*messages)[i]->Run();
  }
  return CallNextHookEx(nullptr, aCode, aWParam, aLParam);
}

// Hooks both retrieved and sent messages, so whichever the thread handles first sets off the
// replay.
void ScheduleReplay() {
  if (!gDeferredMessages || (sReplayGetMessageHook && sReplayCallWndProcHook)) return;
  sReplayGetMessageHook = SetWindowsHookExW(WH_GETMESSAGE, ReplayHookProc, nullptr, sUIThreadId);
  sReplayCallWndProcHook = SetWindowsHookExW(WH_CALLWNDPROC, ReplayHookProc, nullptr, sUIThreadId);
}

// Whether a 32-bit tick count has reached aTarget, started at aStart (the target may have wrapped
// below the start).
bool TickExpired(DWORD aNow, DWORD aStart, DWORD aTarget) {
  // Target not wrapped: with start 1000 and target 6000, 5999 has not expired and 6000 has; 10
  // also has, because the counter wrapped past the target.
  if (aTarget >= aStart) return aNow >= aTarget || aNow < aStart;
  // Target wrapped: with start 0xFFFFFF00 and target 0x100, neither 0xFFFFFFF0 nor 0x80 has
  // expired, but 0x100 has.
  return aNow < aStart && aNow >= aTarget;
}

}  // namespace

SyncStackFrame::SyncStackFrame(MessageChannel* aChannel)
    : mChannel(aChannel), mPrev(aChannel->mTopFrame), mStaticPrev(sStaticTopFrame) {
  // A channel without the flag links nothing, and the destructor makes the same test, so the flag
  // must not change during the frame's life.
  if (!(mChannel->Flags() & MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION)) return;
  mChannel->mTopFrame = this;
  sStaticTopFrame = this;
  // Only the outermost frame creates the list; nested frames, even of other channels, share it.
  if (!mStaticPrev) {
    delete gNeuteredWindows;
    gNeuteredWindows = new std::vector<HWND>();
    gNeuteredWindows->reserve(20);
  }
}

// Unlinks by putting back the saved predecessors, so frames must be destroyed in the reverse order
// of their construction.
SyncStackFrame::~SyncStackFrame() {
  if (!(mChannel->Flags() & MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION)) return;
  mChannel->mTopFrame = mPrev;
  sStaticTopFrame = mStaticPrev;
  if (!mStaticPrev) {
    delete gNeuteredWindows;
    gNeuteredWindows = nullptr;
  }
}

NeuteredWindowRegion::NeuteredWindowRegion(bool aNeuter) {
  if (sNeuteringHook || !aNeuter || !UsesNativeEvents()) return;
  if (!sUIThreadId) PrepareUIThread();
  sPumping = true;
  sNeuteringHook = SetWindowsHookExW(WH_CALLWNDPROC, NeuteringHookProc, nullptr, sUIThreadId);
  mNeuteredByThis = true;
}

NeuteredWindowRegion::~NeuteredWindowRegion() {
  // The order matters. The hook goes first, so no window joins the list while RestoreWindows walks
  // it. Replay is scheduled once the real procedures are back, and sPumping drops last to let it
  // run.
  if (!mNeuteredByThis || !sNeuteringHook) return;
  (void)UnhookWindowsHookEx(sNeuteringHook);  // this region installed it
  sNeuteringHook = nullptr;
  RestoreWindows();
  ScheduleReplay();
  sPumping = false;
}

void NotifyNativeEventDispatch() {
  SyncStackFrame* frame = sStaticTopFrame;
  // The listener is told at most once per frame, however many native events are dispatched.
  if (!frame || frame->mListenerNotified) return;
  frame->mListenerNotified = true;
  frame->mChannel->mListener->ProcessRemoteNativeEventsInInterruptCall();
}

// The caller holds the monitor. A channel without deferred-message protection sleeps on the
// condition variable; a protected one waits on mEvent and window messages together.
bool MessageChannel::WaitForSyncNotify() {
  if (!sUIThreadId) PrepareUIThread();
  if (!(mFlags & REQUIRE_DEFERRED_MESSAGE_PROTECTION)) {
    // Tells NotifyWorkerThread to signal the condition variable instead of the event.
    mIsWaitingForIncoming = true;
    bool timedOut = false;
    if (mTimeoutMs == kNoTimeout) {
      mMonitor->CondVar().wait(mMonitor->Mutex());
    } else {
      // Milliseconds to nanoseconds: 5000 becomes 5,000,000,000, which needs the 64-bit type.
      timedOut = mMonitor->CondVar().wait_for(mMonitor->Mutex(), int64_t(mTimeoutMs) * 1000000) ==
                 halvane::detail::CVStatus::Timeout;
    }
    mIsWaitingForIncoming = false;
    return ContinueAfterWait(timedOut);
  }

  bool result;
  {
    // The monitor is released for the message loop, so that window code and the notifying thread
    // can take it.
    MonitorAutoUnlock unlock(*mMonitor);
    // No thread timer here (the headless layer has window timers only): each wait is cut to what
    // is left of the time-out instead.
    DWORD start = 0, target = 0;
    if (mTimeoutMs != kNoTimeout) {
      start = GetTickCount();
      // Zero stands for no time-out below, so a tick count of exactly 0 is moved to 1.
      if (!start) start = 1;
      target = start + DWORD(mTimeoutMs);
    }
    bool timedOut = false;
    {
      NeuteredWindowRegion neutered(true);
      for (;;) {
        {
          MonitorAutoLock lock(*mMonitor);
          // Checked on every pass, so a channel that has gone down ends the wait without a signal.
          if (!Connected()) break;
        }
        DWORD wait = INFINITE;
        if (start) {
          DWORD now = GetTickCount();
          if (TickExpired(now, start, target)) {
            timedOut = true;
            break;
          }
          // Unsigned subtraction stays right across a wrap: target 0x100 minus now 0xFFFFFFF0
          // leaves 272 ms.
          wait = target - now;
        }
        DWORD rv = MsgWaitForMultipleObjectsEx(1, &mEvent, wait, kAllInput, 0);
        if (rv == WAIT_OBJECT_0) {
          if (!ResetEvent(mEvent)) {
            char text[112];
            snprintf(text, sizeof(text),
                     "WindowsMessageChannel::WaitForSyncNotify failed to reset event. "
                     "GetLastError: %u",
                     unsigned(GetLastError()));
            GetMessageChannelHooks().criticalGraphicsLog(23, text);
          }
          break;
        }
        if (rv == WAIT_TIMEOUT) continue;  // the tick check above decides
        // Anything but a waiting message, such as a failed wait, leaves the loop with timedOut
        // still false.
        if (rv != WAIT_OBJECT_0 + 1) break;
        // The high word holds what is in the queue now. It is read before the peeks, since they
        // deliver sent messages.
        bool haveSentMessages = (GetQueueStatus(QS_SENDMESSAGE) >> 16) & QS_SENDMESSAGE;
        MSG message;
        // ShouldNeuter does not match this window's class, so its posted messages reach its own
        // procedure during the wait.
        if (sCOMWindow && PeekMessageW(&message, sCOMWindow, 0, 0, PM_REMOVE)) {
          (void)TranslateMessage(&message);  // nothing to translate here
          (void)DispatchMessageW(&message);  // the window procedure's answer is nobody's
        }
        // Sent messages are handled by the peek; a posted message for another window stays.
        if (!haveSentMessages && !PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) Sleep(0);
        // PM_NOREMOVE leaves the message for the thread's normal loop; the sleep keeps the passes
        // from spinning while it sits there.
        if (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) Sleep(1);
      }
      result = ContinueAfterWait(timedOut);
    }
  }
  return result;
}

void MessageChannel::NotifyWorkerThread() {
  // Picks the signal the waiter is sleeping on; the other one would not wake it.
  if (mIsWaitingForIncoming) {
    mMonitor->CondVar().notify_one();
    return;
  }
  HLV_RELEASE_ASSERT(mEvent, "No signal event to set, this is really bad!");
  // An event set before the waiter reaches its wait stays signalled, so that wake-up is not lost.
  if (!SetEvent(mEvent)) {
    char text[96];
    snprintf(text, sizeof(text), "WindowsMessageChannel failed to SetEvent. GetLastError: %u",
             unsigned(GetLastError()));
    GetMessageChannelHooks().criticalGraphicsLog(23, text);
  }
}

}  // namespace halvane::ipc
