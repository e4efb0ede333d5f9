// bqAsyncStreamCopier: copies an input stream into an output stream in the background (by
// default on the stream transport service) and reports the copy as a request: the observer
// hears the start when the copy is asked for and the stop, on the main thread, with the final
// status.
#ifndef VAZAZAR_BASE_BQASYNCSTREAMCOPIER_H_
#define VAZAZAR_BASE_BQASYNCSTREAMCOPIER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqIRequest.h"

class bqIAsyncStreamCopier : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5a19ca27, 0xe041, 0x4aca, {0x8c, 0x5b, 0x47, 0xaf, 0x86, 0x61, 0x27, 0x3d}})
  // aSourceBuffered copies through the source's ReadSegments, else through the sink's
  // WriteSegments. A null target means the stream transport service; chunk size 0 the default
  // segment size.
  virtual bqresult Init(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                        bool aSourceBuffered, bool aSinkBuffered, uint32_t aChunkSize,
                        bool aCloseSource, bool aCloseSink) = 0;
  virtual bqresult AsyncCopy(bqIRequestObserver* aObserver, bqISupports* aContext) = 0;

 protected:
  ~bqIAsyncStreamCopier() = default;
};

// The form that chooses the copy mode itself, off the main thread, wrapping an unbuffered sink.
class bqIAsyncStreamCopier2 : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa5b2decf, 0x4ede, 0x4801, {0x82, 0x5e, 0x4a, 0x24, 0x19, 0x26, 0x6d, 0x9b}})
  virtual bqresult Init(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                        uint32_t aChunkSize, bool aCloseSource, bool aCloseSink) = 0;
  virtual bqresult AsyncCopy(bqIRequestObserver* aObserver, bqISupports* aContext) = 0;

 protected:
  ~bqIAsyncStreamCopier2() = default;
};

namespace halvane::net {

class bqAsyncStreamCopier final : public bqIAsyncStreamCopier, public bqIAsyncStreamCopier2 {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqAsyncStreamCopier();

  // bqIRequest (both faces)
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

  bqresult Init(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                bool aSourceBuffered, bool aSinkBuffered, uint32_t aChunkSize, bool aCloseSource,
                bool aCloseSink) override;
  bqresult Init(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                uint32_t aChunkSize, bool aCloseSource, bool aCloseSink) override;
  bqresult AsyncCopy(bqIRequestObserver* aObserver, bqISupports* aContext) override;

  // The end of the copy, from the copy routine.
  void Complete(bqresult aStatus);
  uint32_t ChunkSizeForTesting() const { return mChunkSize; }

 private:
  ~bqAsyncStreamCopier();
  bqresult InitCommon(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                      uint32_t aChunkSize, bool aCloseSource, bool aCloseSink);
  bqresult ChooseCopyMode();
  void StartCopy();

  bqCString mCanceledReason;
  bqCOMPtr<bqIInputStream> mSource;
  bqCOMPtr<bqIOutputStream> mSink;
  bqCOMPtr<bqIRequestObserver> mObserver;
  bqCOMPtr<bqIEventTarget> mTarget;
  bqCOMPtr<bqISupports> mCopyContext;
  detail::MutexImpl mLock;
  uint32_t mMode = 0;
  uint32_t mChunkSize;
  bqresult mStatus = BQ_OK;
  bqresult mCancelStatus = BQ_OK;
  bool mIsPending = false;
  bool mCloseSource = false;
  bool mCloseSink = false;
  bool mChooseModeLater = false;
};

// The registry's constructor: a copier waiting for Init.
bqresult CreateAsyncStreamCopier(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQASYNCSTREAMCOPIER_H_
