// Helpers around input and output streams: ready-made segment functions for
// ReadSegments/WriteSegments, reading a whole stream into a string or array, buffering and
// cloning tests, cloning any stream, making any stream asynchronous and non-blocking, and the
// asynchronous copier that moves a source into a sink on an event target without blocking.
#ifndef KELCOM_STREAMS_BQSTREAMUTILS_H_
#define KELCOM_STREAMS_BQSTREAMUTILS_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/strings/bqString.h"

class bqIEventTarget;
class bqIUnicharInputStream;

// Writers for ReadSegments: the closure is the destination buffer / a bqIOutputStream / unused.
bqresult BQ_CopySegmentToBuffer(bqIInputStream* aInStream, void* aClosure, const char* aFromSegment,
                                uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount);
bqresult BQ_CopySegmentToStream(bqIInputStream* aInStream, void* aClosure, const char* aFromSegment,
                                uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount);
bqresult BQ_DiscardSegment(bqIInputStream* aInStream, void* aClosure, const char* aFromSegment,
                           uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount);
// Reader for WriteSegments: the closure is the source buffer.
bqresult BQ_CopyBufferToSegment(bqIOutputStream* aOutStream, void* aClosure, char* aToSegment,
                                uint32_t aFromOffset, uint32_t aCount, uint32_t* aReadCount);

// Reads up to aMaxCount bytes (what Available reports, without waiting) into aResult. A closed
// stream ends the reading successfully.
bqresult BQ_ConsumeStream(bqIInputStream* aSource, uint32_t aMaxCount, bqACString& aResult);
bqresult BQ_ConsumeStream(bqIInputStream* aSource, uint32_t aMaxCount, bqTArray<uint8_t>& aResult);
// Keeps the last aKeep bytes of aArray at its start and fills its spare capacity after them
// with one Read.
bqresult BQ_FillArray(bqTArray<uint8_t>& aArray, bqIInputStream* aStream, uint32_t aKeep,
                      uint32_t* aNewBytes);

// Wraps aStream as a character stream decoding UTF-8 with an 8192-unit buffer; malformed input
// is an error, not replaced. *aResult is null on failure.
bqresult BQ_NewUnicharInputStream(bqIInputStream* aStream, bqIUnicharInputStream** aResult);

bool BQ_InputStreamIsBuffered(bqIInputStream* aStream);
bool BQ_OutputStreamIsBuffered(bqIOutputStream* aStream);
bool BQ_InputStreamIsCloneable(bqIInputStream* aStream);

// Clones aSource. A stream that cannot clone itself is copied into a pipe when aReplacement is
// given; the caller then reads *aReplacement instead of aSource.
bqresult BQ_CloneInputStream(bqIInputStream* aSource, bqIInputStream** aClone,
                             bqIInputStream** aReplacement = nullptr);

// Takes aSource over and returns a non-blocking asynchronous stream reading it: the stream
// itself when it already is one, a wrapper for non-blocking streams, and the stream transport
// service's copy for blocking ones.
bqresult BQ_MakeAsyncNonBlockingInputStream(RefPtr<bqIInputStream>&& aSource,
                                            bqIAsyncInputStream** aAsyncInputStream,
                                            bool aCloseWhenDone = true, uint32_t aFlags = 0,
                                            uint32_t aSegmentSize = 0, uint32_t aSegmentCount = 0);

// ---- asynchronous copy ----

enum bqAsyncCopyMode : uint32_t {
  // Drives the source's ReadSegments.
  BQ_ASYNCCOPY_VIA_READSEGMENTS = 0,
  // Drives the sink's WriteSegments.
  BQ_ASYNCCOPY_VIA_WRITESEGMENTS = 1,
};

using bqAsyncCopyCallbackFun = void (*)(void* aClosure, bqresult aStatus);
using bqAsyncCopyProgressFun = void (*)(void* aClosure, uint32_t aCount);

// Moves everything from aSource into aSink on aTarget, waiting on whichever asynchronous side
// cannot make progress. aCallback gets the end status (closed ends count as success; a plain sink
// that fails to close fails the copy). With aCopierCtx the copier is handed out for
// BQ_CancelAsyncCopy. Returns the result of posting the first pass.
bqresult BQ_AsyncCopy(bqIInputStream* aSource, bqIOutputStream* aSink, bqIEventTarget* aTarget,
                      bqAsyncCopyMode aMode = BQ_ASYNCCOPY_VIA_READSEGMENTS,
                      uint32_t aChunkSize = 4096, bqAsyncCopyCallbackFun aCallback = nullptr,
                      void* aClosure = nullptr, bool aCloseSource = true, bool aCloseSink = true,
                      bqISupports** aCopierCtx = nullptr,
                      bqAsyncCopyProgressFun aProgressCallback = nullptr);

// Stops the copy at its next pass with aReason (success becomes BQ_BASE_STREAM_CLOSED). A
// second cancel gives BQ_ERROR_FAILURE.
bqresult BQ_CancelAsyncCopy(bqISupports* aCopierCtx, bqresult aReason);

// Readiness proxies: the returned callback forwards the readiness to aCallback on aTarget.
RefPtr<bqIInputStreamCallback> BQ_NewInputStreamReadyEvent(const char* aName,
                                                           bqIInputStreamCallback* aCallback,
                                                           bqIEventTarget* aTarget,
                                                           uint32_t aPriority = 4);
RefPtr<bqIOutputStreamCallback> BQ_NewOutputStreamReadyEvent(bqIOutputStreamCallback* aCallback,
                                                             bqIEventTarget* aTarget);

#endif  // KELCOM_STREAMS_BQSTREAMUTILS_H_
