/*
 * Alternates tasks with window messages or I/O completions on one thread. Run puts a state on the
 * stack and enters the pump's DoRunLoop, which repeats its steps while they report work and
 * otherwise tries idle work and then waits. ScheduleWork raises mHaveWork and queues one marker;
 * taking the marker lowers the flag so that the next post can queue another. The UI pump's window
 * procedure also turns the marker and the timer into DoWork and DoDelayedWork calls, which keeps
 * tasks moving while some other message loop on the thread does the dispatching.
 */
#include "ipc/duvurova/src/base/MessagePumpWin.h"

#include <algorithm>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"

namespace base {

namespace {

constexpr char16_t kWndClass[] = u"Chrome_MessagePumpWindow";

// The windowing layer's message wait: returns when a message is available to the thread or the
// time-out (-1: none) has passed.
void WaitForMessage(int aTimeoutMs) {
  (void)MsgWaitForMultipleObjectsEx(0, nullptr, aTimeoutMs < 0 ? INFINITE : DWORD(aTimeoutMs),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);  // every outcome ends it
}

}  // namespace

void MessagePumpWin::ObserverList::Remove(Observer* aObserver) {
  auto found = std::find(mObservers.begin(), mObservers.end(), aObserver);
  if (found == mObservers.end()) {
    return;
  }
  if (mDepth > 0) {
    *found = nullptr;  // a running walk keeps its indices
  } else {
    mObservers.erase(found);
  }
}

void MessagePumpWin::ObserverList::Notify(const MSG& aMsg, void (Observer::*aCall)(const MSG&)) {
  ++mDepth;
  const size_t initial = mObservers.size();
  for (size_t i = 0;; ++i) {
    // The end is worked out again at every step because a callback may add entries. If one of
    // three observers adds a fourth, ExistingOnly stops at min(4, 3) = 3 and All goes on to 4.
    const size_t end =
        mMode == ObserverMode::All ? mObservers.size() : std::min(mObservers.size(), initial);
    if (i >= end) {
      break;
    }
    if (Observer* observer = mObservers[i]) {
      (observer->*aCall)(aMsg);
    }
  }
  --mDepth;
  // Only the outermost walk may compact the list; erasing in a nested one would shift the entries
  // under the outer walk's index.
  if (mDepth == 0 && !mObservers.empty()) {
    mObservers.erase(std::remove(mObservers.begin(), mObservers.end(), nullptr), mObservers.end());
  }
}

void MessagePumpWin::Run(MessagePumpDelegate* aDelegate) {
  // Quit marks only the state on top, so it ends the innermost run; restoring the previous pointer
  // hands control back to the outer one. The first run has depth 1, one nested in it depth 2.
  RunState state{aDelegate, false, mState ? mState->mRunDepth + 1 : 1};
  RunState* previous = mState;
  mState = &state;
  DoRunLoop();
  mState = previous;
}

void MessagePumpWin::Quit() {
  if (mState) {
    mState->mShouldQuit = true;
  }
}

int MessagePumpWin::GetCurrentDelay() const {
  if (mDelayedWorkTime.is_null()) {
    return -1;
  }
  // Rounding up keeps a wait from ending just before the task is due: 0.4 ms left gives 1, not 0.
  // An overdue time, say -5, gives 0, because -1 already means that there is no delayed work.
  const int64_t ms = (mDelayedWorkTime - TimeTicks::Now()).InMillisecondsRoundedUp();
  if (ms < 0) {
    return 0;
  }
  return ms > INT32_MAX ? INT32_MAX : int(ms);
}

// ---- UI ------------------------------------------------------------------------------------

MessagePumpForUI::MessagePumpForUI() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWndClass;
  // Another UI pump of the process may have registered the class already.
  (void)RegisterClassExW(&wc);
  mWindow = CreateWindowExW(0, kWndClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
}

MessagePumpForUI::~MessagePumpForUI() {
  if (mWindow) {
    DestroyWindow(mWindow);
  }
  // Fails while another pump's window exists; that pump unregisters it.
  (void)UnregisterClassW(kWndClass, GetModuleHandleW(nullptr));
}

void MessagePumpForUI::ScheduleWork() {
  // The old value decides: 1 means a marker is still queued and will bring the loop round, so a
  // burst of posts costs one pair of messages.
  if (mHaveWork.exchange(1)) {
    return;
  }
  PostMessageW(mWindow, kHaveWorkMessage, reinterpret_cast<WPARAM>(this), 0);
  // The companion message also wakes a thread blocked in a cross-process call.
  PostMessageW(mWindow, WM_NULL, 0, 0);
}

void MessagePumpForUI::ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) {
  mDelayedWorkTime = aDelayedWorkTime;
  // A delay of 3 ms or an overdue 0 both become 10. Setting the same timer id on the same window
  // replaces the earlier timer, so one timer at most is pending per pump.
  const int delay = std::max(GetCurrentDelay(), int(kMinimumTimerMs));
  mLastTimerPeriodMs = UINT(delay);
  SetTimer(mWindow, TimerId(), UINT(delay), nullptr);
}

LRESULT MessagePumpForUI::WndProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  // Both messages carry the pump's address in wParam: ScheduleWork puts it there, and for WM_TIMER
  // it is the timer id, which TimerId makes from the same pointer.
  switch (aMessage) {
    case kHaveWorkMessage:
      reinterpret_cast<MessagePumpForUI*>(aWParam)->HandleWorkMessage();
      break;
    case WM_TIMER:
      reinterpret_cast<MessagePumpForUI*>(aWParam)->HandleTimerMessage();
      break;
    default:
      break;
  }
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// Reached when a loop other than DoRunLoop dispatches the marker, since ProcessMessageHelper
// intercepts it before dispatch. It runs one DoWork and posts a new marker if that did something,
// so the other loop can handle window messages between tasks.
void MessagePumpForUI::HandleWorkMessage() {
  if (!mState) {
    // A modal loop of the system is dispatching: let the next ScheduleWork post again.
    mHaveWork.exchange(0);
    return;
  }
  (void)ProcessPumpReplacementMessage();  // whatever it handled, the task loop gets its turn
  if (mState->mDelegate->DoWork()) {
    ScheduleWork();
  }
}

void MessagePumpForUI::HandleTimerMessage() {
  // A window timer repeats until killed; it is set again below only if another delayed task
  // remains.
  KillTimer(mWindow, TimerId());
  if (!mState) {
    return;
  }
  (void)mState->mDelegate->DoDelayedWork(&mDelayedWorkTime);  // the next time is what matters
  if (!mDelayedWorkTime.is_null()) {
    ScheduleDelayedWork(mDelayedWorkTime);
  }
}

void MessagePumpForUI::DoRunLoop() {
  for (;;) {
    bool moreWork = ProcessNextWindowsMessage();
    // Any message handler or task may call Quit, so the flag is tested after each step, before
    // more work starts.
    if (mState->mShouldQuit) {
      break;
    }
    moreWork |= mState->mDelegate->DoWork();
    if (mState->mShouldQuit) {
      break;
    }
    moreWork |= mState->mDelegate->DoDelayedWork(&mDelayedWorkTime);
    // With no delayed task left, a timer set earlier would only cause needless wake-ups.
    if (moreWork && mDelayedWorkTime.is_null()) {
      KillTimer(mWindow, TimerId());
    }
    if (mState->mShouldQuit) {
      break;
    }
    if (moreWork) {
      continue;
    }
    moreWork = mState->mDelegate->DoIdleWork();
    if (mState->mShouldQuit) {
      break;
    }
    if (moreWork) {
      continue;
    }
    WaitForWork();
  }
}

void MessagePumpForUI::WaitForWork() { WaitForMessage(GetCurrentDelay()); }

bool MessagePumpForUI::ProcessNextWindowsMessage() {
  // Sent messages were delivered by the peek itself; they count as work.
  const bool sentMessagesInQueue = (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
  MSG msg;
  if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    return ProcessMessageHelper(msg);
  }
  return sentMessagesInQueue;
}

bool MessagePumpForUI::ProcessMessageHelper(const MSG& aMsg) {
  if (aMsg.message == WM_QUIT) {
    return true;
  }
  // The marker is not dispatched here but swapped for the next real message, so a steady stream of
  // posted tasks cannot crowd out window messages.
  if (aMsg.message == kHaveWorkMessage && aMsg.hwnd == mWindow) {
    return ProcessPumpReplacementMessage();
  }
  mObservers.NotifyWillProcess(aMsg);
  TranslateMessage(&aMsg);
  DispatchMessageW(&aMsg);
  mObservers.NotifyDidProcess(aMsg);
  return true;
}

bool MessagePumpForUI::ProcessPumpReplacementMessage() {
  MSG msg;
  bool haveMessage = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  if (haveMessage && msg.message == WM_NULL) {
    haveMessage = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  }
  // Lowered after the peeks, so that they cannot pick up a fresh marker from ScheduleWork, and
  // before the ScheduleWork below, which would otherwise see 1 and post nothing.
  mHaveWork.exchange(0);
  if (!haveMessage) {
    return false;
  }
  if (msg.message == WM_QUIT) {
    // The peek has removed the quit message, so it is put back with its exit code for whichever
    // loop is dispatching.
    PostQuitMessage(int(msg.wParam));
    return true;
  }
  // The task loop gets another turn even if this message enters a modal loop of its own.
  ScheduleWork();
  return ProcessMessageHelper(msg);
}

// ---- I/O -----------------------------------------------------------------------------------

MessagePumpForIO::MessagePumpForIO() {
  // Passing no file and no existing port creates a new port. A failure ends up as null, the one
  // value the destructor tests.
  mPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (mPort == INVALID_HANDLE_VALUE) {
    mPort = nullptr;
  }
}

MessagePumpForIO::~MessagePumpForIO() {
  mCompletedIO.clear();
  if (mPort && !CloseHandle(mPort)) {
    DUVUROVA_LOG(kError);
  }
}

void MessagePumpForIO::ScheduleWork() {
  if (mHaveWork.exchange(1)) {
    return;
  }
  // Key and overlapped pointer are both the pump's own address, the pair by which
  // WaitForIOCompletion tells this packet from a real completion.
  PostQueuedCompletionStatus(mPort, 0, reinterpret_cast<ULONG_PTR>(this),
                             reinterpret_cast<LPOVERLAPPED>(this));
}

void MessagePumpForIO::ScheduleDelayedWork(const TimeTicks& aDelayedWorkTime) {
  // No timer is needed: DoRunLoop turns this time into the time-out of its next wait on the port.
  mDelayedWorkTime = aDelayedWorkTime;
}

void MessagePumpForIO::RegisterIOHandler(HANDLE aFile, IOHandler* aHandler) {
  // A file is associated once; a second association is the caller's error and changes nothing.
  (void)CreateIoCompletionPort(aFile, mPort, reinterpret_cast<ULONG_PTR>(aHandler), 1);
}

void MessagePumpForIO::DoRunLoop() {
  for (;;) {
    bool moreWork = mState->mDelegate->DoWork();
    if (mState->mShouldQuit) {
      break;
    }
    // A zero time-out only polls, and takes at most one completion, so tasks and completions take
    // turns.
    moreWork |= WaitForIOCompletion(0, nullptr);
    if (mState->mShouldQuit) {
      break;
    }
    moreWork |= mState->mDelegate->DoDelayedWork(&mDelayedWorkTime);
    if (mState->mShouldQuit) {
      break;
    }
    if (moreWork) {
      continue;
    }
    moreWork = mState->mDelegate->DoIdleWork();
    if (mState->mShouldQuit) {
      break;
    }
    if (moreWork) {
      continue;
    }
    const int delay = GetCurrentDelay();
    (void)WaitForIOCompletion(delay < 0 ? INFINITE : DWORD(delay), nullptr);
  }
}

bool MessagePumpForIO::WaitForIOCompletion(DWORD aTimeoutMs, IOHandler* aFilter) {
  IOItem item;
  bool found = false;
  // Completions set aside by an earlier filtered call go first. With A and B kept, a filter of B
  // takes B and leaves A, while no filter takes A.
  for (auto it = mCompletedIO.begin(); it != mCompletedIO.end(); ++it) {
    if (!aFilter || it->mHandler == aFilter) {
      item = *it;
      mCompletedIO.erase(it);
      found = true;
      break;
    }
  }
  if (!found) {
    if (!GetIOItem(aTimeoutMs, &item)) {
      return false;
    }
    if (reinterpret_cast<void*>(item.mHandler) == this &&
        reinterpret_cast<void*>(item.mContext) == this) {
      // Lowered before the loop gets back to DoWork, so a task posted from now on queues its own
      // packet and is not missed.
      mHaveWork.exchange(0);
      return true;
    }
  }
  // Tested before the filter, and for kept items too, since the owner may have cleared the handler
  // while the completion waited in mCompletedIO.
  if (!item.mContext->mHandler) {
    // Its owner has gone and left the context to us.
    delete item.mContext;
    return true;
  }
  // True here means that something arrived, not that aFilter was called; a caller waiting for its
  // own completion has to check and call again.
  if (aFilter && item.mHandler != aFilter) {
    mCompletedIO.push_back(item);
    return true;
  }
  item.mHandler->OnIOCompleted(item.mContext, item.mBytesTransferred, item.mError);
  return true;
}

bool MessagePumpForIO::GetIOItem(DWORD aTimeoutMs, IOItem* aItem) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  aItem->mError = 0;
  if (!GetQueuedCompletionStatus(mPort, &bytes, &key, &overlapped, aTimeoutMs)) {
    // A null overlapped pointer means that no packet was taken, as on a time-out. A non-null one
    // belongs to an I/O that failed; it must still reach its handler, with the error code and zero
    // bytes.
    if (!overlapped) {
      return false;
    }
    aItem->mError = GetLastError();
    bytes = 0;
  }
  aItem->mHandler = reinterpret_cast<IOHandler*>(key);
  aItem->mContext = reinterpret_cast<IOContext*>(overlapped);
  aItem->mBytesTransferred = bytes;
  return true;
}

}  // namespace base
