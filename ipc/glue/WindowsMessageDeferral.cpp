#include "ipc/glue/WindowsMessageDeferral.h"

#include <stdio.h>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/win/kernel32.h"
#include "platform/win/user32.h"

namespace halvane::ipc {

namespace {

// The innermost frame of any deferring channel on the UI thread.
SyncStackFrame* sStaticTopFrame = nullptr;

constexpr DWORD kAllInput = 0x1CFF;

// Whether a 32-bit tick count has reached aTarget, started at aStart (the target may have wrapped
// below the start).
bool TickExpired(DWORD aNow, DWORD aStart, DWORD aTarget) {
  if (aTarget >= aStart) return aNow >= aTarget || aNow < aStart;
  return aNow < aStart && aNow >= aTarget;
}

}  // namespace

SyncStackFrame::SyncStackFrame(MessageChannel* aChannel)
    : mChannel(aChannel), mPrev(aChannel->mTopFrame), mStaticPrev(sStaticTopFrame) {
  if (!(mChannel->Flags() & MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION)) return;
  mChannel->mTopFrame = this;
  sStaticTopFrame = this;
}

SyncStackFrame::~SyncStackFrame() {
  if (!(mChannel->Flags() & MessageChannel::REQUIRE_DEFERRED_MESSAGE_PROTECTION)) return;
  mChannel->mTopFrame = mPrev;
  sStaticTopFrame = mStaticPrev;
}

NeuteredWindowRegion::NeuteredWindowRegion(bool aNeuter) { (void)aNeuter; }

NeuteredWindowRegion::~NeuteredWindowRegion() = default;

void NotifyNativeEventDispatch() {
  SyncStackFrame* frame = sStaticTopFrame;
  if (!frame || frame->mListenerNotified) return;
  frame->mListenerNotified = true;
  frame->mChannel->mListener->ProcessRemoteNativeEventsInInterruptCall();
}

bool MessageChannel::WaitForSyncNotify() {
  if (!(mFlags & REQUIRE_DEFERRED_MESSAGE_PROTECTION)) {
    mIsWaitingForIncoming = true;
    bool timedOut = false;
    if (mTimeoutMs == kNoTimeout) {
      mMonitor->CondVar().wait(mMonitor->Mutex());
    } else {
      timedOut = mMonitor->CondVar().wait_for(mMonitor->Mutex(), int64_t(mTimeoutMs) * 1000000) ==
                 halvane::detail::CVStatus::Timeout;
    }
    mIsWaitingForIncoming = false;
    return ContinueAfterWait(timedOut);
  }

  bool timedOut = false;
  bool result;
  {
    MonitorAutoUnlock unlock(*mMonitor);
    DWORD start = 0, target = 0;
    if (mTimeoutMs != kNoTimeout) {
      start = GetTickCount();
      if (!start) start = 1;
      target = start + DWORD(mTimeoutMs);
    }
    NeuteredWindowRegion neutered(true);
    for (;;) {
      {
        MonitorAutoLock lock(*mMonitor);
        if (!Connected()) break;
      }
      DWORD wait = INFINITE;
      if (start) {
        DWORD now = GetTickCount();
        if (TickExpired(now, start, target)) {
          timedOut = true;
          break;
        }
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
      if (rv != WAIT_OBJECT_0 + 1) break;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        (void)TranslateMessage(&message);  // nothing to translate here
        (void)DispatchMessageW(&message);  // the window procedure's answer is nobody's
      }
    }
    result = ContinueAfterWait(timedOut);
  }
  return result;
}

void MessageChannel::NotifyWorkerThread() {
  if (mIsWaitingForIncoming) {
    mMonitor->CondVar().notify_one();
    return;
  }
  HLV_RELEASE_ASSERT(mEvent, "No signal event to set, this is really bad!");
  if (!SetEvent(mEvent)) {
    char text[96];
    snprintf(text, sizeof(text), "WindowsMessageChannel failed to SetEvent. GetLastError: %u",
             unsigned(GetLastError()));
    GetMessageChannelHooks().criticalGraphicsLog(23, text);
  }
}

}  // namespace halvane::ipc
