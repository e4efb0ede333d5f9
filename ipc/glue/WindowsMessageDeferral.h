// How a worker thread waits for a synchronous reply and how other threads wake it. A channel with
// the deferred-message-protection flag waits on its event while answering the thread's window
// messages (the engine's windows are neutered for the wait and their messages replayed after
// it); every other channel waits on its monitor's condition variable.
#ifndef IPC_GLUE_WINDOWSMESSAGEDEFERRAL_H_
#define IPC_GLUE_WINDOWSMESSAGEDEFERRAL_H_

#include "ipc/glue/MessageChannel.h"

namespace halvane::ipc {

// One synchronous exchange on the stack of a thread, for the deferral bookkeeping.
class SyncStackFrame {
 public:
  explicit SyncStackFrame(MessageChannel* aChannel);
  ~SyncStackFrame();
  SyncStackFrame(const SyncStackFrame&) = delete;
  SyncStackFrame& operator=(const SyncStackFrame&) = delete;

  bool mListenerNotified = false;
  MessageChannel* mChannel;
  SyncStackFrame* mPrev;
  SyncStackFrame* mStaticPrev;
};

// While it lives (and aNeuter holds), the engine's windows of this thread are neutered.
class NeuteredWindowRegion {
 public:
  explicit NeuteredWindowRegion(bool aNeuter);
  ~NeuteredWindowRegion();
  NeuteredWindowRegion(const NeuteredWindowRegion&) = delete;
  NeuteredWindowRegion& operator=(const NeuteredWindowRegion&) = delete;

 private:
  bool mNeuteredByThis = false;
};

// The windowing layer's note that native events are being processed during a synchronous wait.
void NotifyNativeEventDispatch();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_WINDOWSMESSAGEDEFERRAL_H_
