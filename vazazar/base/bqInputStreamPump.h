// bqInputStreamPump: delivers a stream's data to a stream listener on the thread that called
// AsyncRead: the listener's start first (from an event, never inside AsyncRead), then each run
// of data, then its stop with the end status. One pump reads one stream once.
//
// It runs the asynchronous stream copy on the calling thread with the listener as the sink, so a
// blocking source is read to its end within one event; segment sizes, counts and a target other
// than the calling thread are not offered yet.
#ifndef VAZAZAR_BASE_BQINPUTSTREAMPUMP_H_
#define VAZAZAR_BASE_BQINPUTSTREAMPUMP_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIRequest.h"
#include "vazazar/base/bqIStreamListener.h"

class bqInputStreamPump final : public bqIRequest {
  BQ_DECL_ISUPPORTS
 public:
  // With aCloseWhenDone the source is closed when the pump ends.
  bqresult Init(bqIInputStream* aStream, bool aCloseWhenDone);
  // BQ_ERROR_IN_PROGRESS when already reading; BQ_ERROR_NOT_INITIALIZED without a stream or a
  // current thread.
  bqresult AsyncRead(bqIStreamListener* aListener);

  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  // The pump reads through one asynchronous copy, which cannot be held: BQ_ERROR_NOT_IMPLEMENTED.
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;

  // Called by the copy's sink for each run and by the copy at its end.
  bqresult DeliverData(const char* aData, uint32_t aCount);
  void Finished(bqresult aStatus);

 private:
  ~bqInputStreamPump() = default;
  void Start();

  bqCOMPtr<bqIInputStream> mStream;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqIEventTarget> mTarget;
  bqCOMPtr<bqISupports> mCopier;
  uint64_t mOffset = 0;
  bqresult mStatus = BQ_OK;
  bool mCloseWhenDone = true;
  bool mStarted = false;
  bool mFinished = false;
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  uint32_t mLoadFlags = 0;
  bqCString mCanceledReason;
};

// A pump over aStream, ready for AsyncRead.
bqresult BQ_CreateInputStreamPump(bqInputStreamPump** aResult, bqIInputStream* aStream,
                                  bool aCloseWhenDone);

#endif  // VAZAZAR_BASE_BQINPUTSTREAMPUMP_H_
