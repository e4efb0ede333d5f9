/*
 * Drains an input stream through ReadSegments into one contiguous block, which the string variant
 * then copies and frees. A stream that is not buffered is wrapped first, and the wrapped stream
 * decides the path: without bqIAsyncInputStream there is a single read of a size fixed beforehand,
 * otherwise a loop that sleeps in BufferWriter whenever the stream would block. The caller's
 * pointer is set only on success, and a block allocated here is freed on failure.
 */
#include "vazazar/base/ReadStreamToBuffer.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqBufferedStreams.h"

namespace halvane::net::detail {

// Comparing with half the limit keeps each doubling within it: for 5000 the chunk doubles while it
// is at most 2500, going from 2048 to 4096 and stopping there. Zero and negative settings skip the
// loop and give 1, so a read never asks for nothing.
uint32_t ReadChunkFor(int32_t aDefaultSize) {
  uint32_t chunk = 1;
  while (aDefaultSize > 0 && chunk <= static_cast<uint32_t>(aDefaultSize) / 2) {
    chunk *= 2;
  }
  return chunk;
}

// With capacity 4096, 1000 bytes written and a chunk of 4096, 5096 are needed, so 4096 doubles to
// 8192. Doubling keeps the number of reallocations low on long streams. Callers must treat 0 as
// failure, not as a size.
uint64_t GrownCapacity(uint64_t aCapacity, uint64_t aWritten, uint64_t aChunk) {
  const uint64_t needed = aWritten + aChunk;
  if (aCapacity >= needed) {
    return aCapacity;
  }
  uint64_t size = aWritten > aChunk ? aWritten : aChunk;
  while (size < needed) {
    size *= 2;
  }
  return size > 0x7FFFFFFF ? 0 : size;
}

}  // namespace halvane::net::detail

namespace {

using halvane::net::QueryTo;

// Wakes the blocked reader when the stream becomes ready.
class BufferWriter final : public bqIInputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    halvane::detail::MutexAutoLock lock(mMutex);
    mReady = true;
    mCondVar.notify_all();
    return BQ_OK;
  }
  // Blocks until the stream says it is ready.
  bqresult Wait(bqIAsyncInputStream* aStream, uint32_t aChunk) {
    RefPtr<bqIEventTarget> transport;
    if (BQ_FAILED(
            halvane::GetStreamServices().getStreamTransportService(getter_AddRefs(transport)))) {
      return BQ_ERROR_FAILURE;
    }
    // mReady is cleared before AsyncWait, so a notification that arrives at once is not lost. The
    // mutex is released around the call because OnInputStreamReady takes it too and may run before
    // AsyncWait returns.
    halvane::detail::MutexAutoLock lock(mMutex);
    mReady = false;
    {
      halvane::detail::MutexAutoUnlock unlock(lock);
      BQ_TRY(aStream->AsyncWait(this, 0, aChunk, transport));
    }
    // The flag is tested in a loop because a condition variable can wake without a notification.
    while (!mReady) {
      mCondVar.wait(mMutex);
    }
    return BQ_OK;
  }

 private:
  ~BufferWriter() = default;
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondVar;
  bool mReady = false;
};

BQ_IMPL_ISUPPORTS(BufferWriter, bqIInputStreamCallback)

bqresult CopyInto(bqIInputStream*, void* aClosure, const char* aFrom, uint32_t aOffset,
                  uint32_t aCount, uint32_t* aWritten) {
  // aOffset counts from the start of the current ReadSegments call, so the closure must already
  // point past the bytes of earlier calls.
  memcpy(static_cast<char*>(aClosure) + aOffset, aFrom, aCount);
  *aWritten = aCount;
  return BQ_OK;
}

int32_t DefaultSize() { return Preferences::GetIntOr("network.buffer.default_size", 4096); }

}  // namespace

bqresult BQ_ReadInputStreamToBuffer(bqIInputStream* aStream, void** aDest, int64_t aCount,
                                    uint64_t* aWritten) {
  uint64_t unused = 0;
  // Binding to a local when aWritten is null lets the rest store the count unconditionally; it
  // reads 0 after any failure.
  uint64_t& written = aWritten ? *aWritten : unused;
  written = 0;
  if (aCount == 0) {
    return BQ_OK;
  }
  bqCOMPtr<bqIInputStream> stream = aStream;
  if (!BQ_InputStreamIsBuffered(stream)) {
    bqCOMPtr<bqIInputStream> buffered;
    BQ_TRY(BQ_NewBufferedInputStream(getter_AddRefs(buffered), stream,
                                     halvane::net::detail::ReadChunkFor(DefaultSize())));
    stream = buffered;
  }
  char* buffer = static_cast<char*>(*aDest);
  const bool ownBuffer = !buffer;
  uint64_t capacity = ownBuffer ? 0 : static_cast<uint64_t>(aCount);
  // Frees only a block allocated here; a buffer supplied by the caller stays the caller's.
  auto fail = [&](bqresult aRv) {
    if (ownBuffer) {
      free(buffer);
    }
    return aRv;
  };
  bqCOMPtr<bqIAsyncInputStream> async = QueryTo<bqIAsyncInputStream>(stream);
  if (!async) {
    int64_t count = aCount;
    // With an unknown count the size is whatever Available reports now. When that is 0 the call
    // succeeds without allocating, and *aDest stays as it was.
    if (count < 0) {
      uint64_t avail = 0;
      BQ_TRY(stream->Available(&avail));
      if (avail == 0) {
        return BQ_OK;
      }
      count = static_cast<int64_t>(avail);
    }
    if (count > 0x7FFFFFFF) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    if (ownBuffer && !(buffer = static_cast<char*>(malloc(static_cast<size_t>(count))))) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    uint32_t read = 0;
    bqresult rv = stream->ReadSegments(CopyInto, buffer, static_cast<uint32_t>(count), &read);
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
    written = read;
    *aDest = buffer;
    return BQ_OK;
  }
  if (aCount > 0x7FFFFFFF) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (aCount > 0 && ownBuffer) {
    if (!(buffer = static_cast<char*>(malloc(static_cast<size_t>(aCount))))) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    capacity = static_cast<uint64_t>(aCount);
  }
  RefPtr<BufferWriter> writer = new BufferWriter();
  uint64_t total = 0;
  uint64_t remaining = aCount > 0 ? static_cast<uint64_t>(aCount) : 0;
  // A known count asks for what remains and stops when that reaches 0. An unknown count asks for
  // one chunk at a time, making room first, and stops at the read that returns 0 bytes, the end of
  // the stream. A known count also stops there, with fewer bytes than asked.
  for (;;) {
    uint64_t chunk = remaining;
    if (aCount < 0) {
      chunk = halvane::net::detail::ReadChunkFor(DefaultSize());
      const uint64_t grown = halvane::net::detail::GrownCapacity(capacity, total, chunk);
      if (grown == 0) {
        return fail(BQ_ERROR_OUT_OF_MEMORY);
      }
      if (grown != capacity) {
        // The first round passes null, which realloc treats as malloc. The result goes to a
        // separate variable because a failed realloc keeps the old block, which fail must still
        // free.
        char* bigger = static_cast<char*>(realloc(buffer, static_cast<size_t>(grown)));
        if (!bigger) {
          return fail(BQ_ERROR_OUT_OF_MEMORY);
        }
        buffer = bigger;
        capacity = grown;
      }
    }
    uint32_t read = 0;
    bqresult rv =
        stream->ReadSegments(CopyInto, buffer + total, static_cast<uint32_t>(chunk), &read);
    // Nothing was read, so total and remaining stand and the next round repeats the same read.
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      rv = writer->Wait(async, static_cast<uint32_t>(chunk));
      if (BQ_FAILED(rv)) {
        return fail(rv);
      }
      continue;
    }
    if (BQ_FAILED(rv)) {
      return fail(rv);
    }
    if (read == 0) {
      break;
    }
    total += read;
    if (aCount > 0) {
      remaining -= read;
      if (remaining == 0) {
        break;
      }
    }
  }
  written = total;
  *aDest = buffer;
  return BQ_OK;
}

bqresult BQ_ReadInputStreamToString(bqIInputStream* aStream, bqACString& aDest, int64_t aCount,
                                    uint64_t* aWritten) {
  uint64_t unused = 0;
  uint64_t& written = aWritten ? *aWritten : unused;
  written = 0;
  if (aCount == 0) {
    aDest.Truncate();
    return BQ_OK;
  }
  // Null makes the callee allocate. If it fails it has freed its block already, so returning early
  // leaks nothing and leaves aDest unchanged.
  void* buffer = nullptr;
  BQ_TRY(BQ_ReadInputStreamToBuffer(aStream, &buffer, aCount, &written));
  aDest.AssignChars(static_cast<const char*>(buffer), static_cast<size_t>(written));
  free(buffer);
  return BQ_OK;
}
