// bqInputStreamPump: delivers an input stream's contents to a stream listener without blocking
// the caller: one OnStartRequest, then OnDataAvailable for each run of available data, then one
// OnStopRequest, each on the pump's delivery thread (the stop of a pump made on the main thread
// always on the main thread). It is a request too: it can be canceled, suspended and resumed
// (nesting), joins its load group while pending, can move delivery to another thread while
// running and lets a caller peek at the buffered bytes, which content sniffing uses.
#ifndef VAZAZAR_BASE_BQINPUTSTREAMPUMP_H_
#define VAZAZAR_BASE_BQINPUTSTREAMPUMP_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqIRequest.h"
#include "vazazar/base/bqIStreamListener.h"
#include "vazazar/base/bqIThreadRetargetable.h"

class bqIInputStreamPump : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x400f5468, 0x97e7, 0x4d2b, {0x9c, 0x65, 0xa8, 0x2a, 0xec, 0xc7, 0xae, 0x82}})
  // aSegmentSize and aSegmentCount size the pipe of a blocking stream (0: the defaults); with
  // aMainThreadTarget, a pump on the main thread delivers there.
  virtual bqresult Init(bqIInputStream* aStream, uint32_t aSegmentSize, uint32_t aSegmentCount,
                        bool aCloseWhenDone, bqISerialEventTarget* aMainThreadTarget) = 0;
  // Forgets the listener and closes the stream: no further notification.
  virtual bqresult Reset() = 0;
  virtual bqresult AsyncRead(bqIStreamListener* aListener) = 0;

 protected:
  ~bqIInputStreamPump() = default;
};

namespace halvane::net {

class bqInputStreamPump final : public bqIInputStreamPump,
                                public bqIInputStreamCallback,
                                public bqIThreadRetargetableRequest {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The class's own identity: QueryInterface answers it with the pump itself.
  BQ_DECLARE_STATIC_IID(
      {0x42f1cc9b, 0xdf5f, 0x4c9b, {0xbd, 0x71, 0x8d, 0x4a, 0xe2, 0x27, 0xc1, 0x8a}})

  bqInputStreamPump();

  static bqresult Create(bqInputStreamPump** aResult, bqIInputStream* aStream,
                         uint32_t aSegmentSize = 0, uint32_t aSegmentCount = 0,
                         bool aCloseWhenDone = false,
                         bqISerialEventTarget* aMainThreadTarget = nullptr);

  // bqIInputStreamPump
  bqresult Init(bqIInputStream* aStream, uint32_t aSegmentSize, uint32_t aSegmentCount,
                bool aCloseWhenDone, bqISerialEventTarget* aMainThreadTarget) override;
  bqresult Reset() override;
  bqresult AsyncRead(bqIStreamListener* aListener) override;

  // bqIRequest
  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;

  // bqIInputStreamCallback
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;

  // bqIThreadRetargetableRequest
  bqresult RetargetDeliveryTo(bqISerialEventTarget* aNewTarget) override;
  bqresult GetDeliveryTarget(bqISerialEventTarget** aTarget) override;

  // Calls aCallback(aClosure, bytes, length) with the first buffered segment, consuming nothing.
  // BQ_ERROR_NOT_AVAILABLE before AsyncRead or after the stop.
  using PeekSegmentFun = void (*)(void* aClosure, const uint8_t* aBuf, uint32_t aCount);
  bqresult PeekStream(PeekSegmentFun aCallback, void* aClosure);

  // Set between Init and AsyncRead: the stream's readiness comes at raised priority.
  void SetHighPriority() { mHighPriority = 1; }

 private:
  enum State : uint32_t { Idle = 0, Start = 1, Transfer = 2, Stop = 3, Dead = 4 };

  ~bqInputStreamPump();

  bqresult WaitForReady();
  uint32_t OnStateStart();
  uint32_t OnStateTransfer();
  uint32_t OnStateStop();
  bqresult EnsureBufferedStream();
  void StopOnMainThread();
  void CloseAndWaitAfterCancel(bqresult aStatus);
  bool OnDeliveryThread();

  bqCString mCanceledReason;
  uint32_t mState = Idle;
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqISerialEventTarget> mDeliveryTarget;
  bqCOMPtr<bqISerialEventTarget> mMainThreadTarget;
  bqCOMPtr<bqIInputStream> mStream;
  bqCOMPtr<bqIAsyncInputStream> mAsyncStream;
  uint64_t mStreamOffset = 0;
  uint32_t mSegmentSize = 0;
  uint32_t mSegmentCount = 0;
  bqresult mStatus = BQ_OK;
  uint32_t mSuspendCount = 0;
  uint32_t mLoadFlags = 0;
  bool mInReadyLoop = false;
  bool mWaitingForReady = false;
  bool mCloseWhenDone = false;
  bool mRetargeting = false;
  bool mAsyncStreamIsBuffered = false;
  const bool mOffMainThread;
  RecursiveMutex mLock{"bqInputStreamPump"};
  uint32_t mHighPriority = 0;
};

}  // namespace halvane::net

// A pump over aStream, ready for AsyncRead ("@halvane/network/input-stream-pump;1" with Init).
bqresult BQ_CreateInputStreamPump(bqIInputStreamPump** aResult, bqIInputStream* aStream,
                                  uint32_t aSegmentSize = 0, uint32_t aSegmentCount = 0,
                                  bool aCloseWhenDone = false,
                                  bqISerialEventTarget* aMainThreadTarget = nullptr);

namespace halvane::net {
// The registry's constructor: a pump waiting for Init.
bqresult CreateInputStreamPump(const bqIID& aIID, void** aResult);
}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQINPUTSTREAMPUMP_H_
