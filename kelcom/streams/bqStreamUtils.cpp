/*
 * Moves bytes between streams and memory, tests what a stream can do, and adapts streams that lack
 * an ability. The segment functions are callbacks that a stream's ReadSegments or WriteSegments
 * drives, while ConsumeInto is the loop behind both BQ_ConsumeStream forms. BQ_CloneInputStream
 * and BQ_MakeAsyncNonBlockingInputStream first try what the source offers itself and otherwise
 * start BQ_AsyncCopy into a pipe on the stream transport service. They return while that copy may
 * still be running, so their result covers the setup, not the copying.
 */
#include "kelcom/streams/bqStreamUtils.h"

#include <string.h>

#include "kelcom/streams/InputStreamLengthWrapper.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIBufferedStreams.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/strings/Fallible.h"

// The closure must have room for aToOffset + aCount bytes, since no size is passed along to test
// against. A segment that arrives with offset 4096 lands behind the first 4096 bytes.
bqresult BQ_CopySegmentToBuffer(bqIInputStream*, void* aClosure, const char* aFromSegment,
                                uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount) {
  memcpy(static_cast<char*>(aClosure) + aToOffset, aFromSegment, aCount);
  *aWriteCount = aCount;
  return BQ_OK;
}

bqresult BQ_CopyBufferToSegment(bqIOutputStream*, void* aClosure, char* aToSegment,
                                uint32_t aFromOffset, uint32_t aCount, uint32_t* aReadCount) {
  memcpy(aToSegment, static_cast<const char*>(aClosure) + aFromOffset, aCount);
  *aReadCount = aCount;
  return BQ_OK;
}

// Repeats Write until the sink has taken the whole segment. With 100 bytes and a sink that takes
// 60 and then 40, the loop runs twice. If the second Write fails instead, its error is returned
// with *aWriteCount at 60.
bqresult BQ_CopySegmentToStream(bqIInputStream*, void* aClosure, const char* aFromSegment, uint32_t,
                                uint32_t aCount, uint32_t* aWriteCount) {
  auto* sink = static_cast<bqIOutputStream*>(aClosure);
  *aWriteCount = 0;
  while (aCount) {
    uint32_t written = 0;
    bqresult rv = sink->Write(aFromSegment, aCount, &written);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // A sink that succeeds without taking anything would loop here for ever.
    if (written == 0) {
      return BQ_ERROR_UNEXPECTED;
    }
    aFromSegment += written;
    aCount -= written;
    *aWriteCount += written;
  }
  return BQ_OK;
}

// Claims the whole segment as taken, so the source moves past bytes that are never copied.
bqresult BQ_DiscardSegment(bqIInputStream*, void*, const char*, uint32_t, uint32_t aCount,
                           uint32_t* aWriteCount) {
  *aWriteCount = aCount;
  return BQ_OK;
}

namespace {

// The shared loop of both BQ_ConsumeStream forms: aGrow(n) makes n bytes of room at the end
// and returns where they start, or null when the container cannot grow.
template <class Container, class GrowFn>
bqresult ConsumeInto(bqIInputStream* aSource, uint32_t aMaxCount, Container& aResult,
                     GrowFn aGrow) {
  bqresult rv = BQ_OK;
  while (aMaxCount) {
    uint64_t available = 0;
    rv = aSource->Available(&available);
    if (BQ_FAILED(rv)) {
      // A source found closed here counts as the end of the data, and what earlier rounds read
      // stays in aResult.
      return rv == BQ_BASE_STREAM_CLOSED ? BQ_OK : rv;
    }
    // Nothing available ends the loop instead of waiting, so success does not prove that a
    // non-blocking source has reached its end.
    if (available == 0) {
      break;
    }
    // The comparison is made in 64 bits before narrowing: 10000 available bytes with 4096 still
    // wanted give n = 4096.
    const uint32_t n = available < aMaxCount ? static_cast<uint32_t>(available) : aMaxCount;
    const uint64_t length = aResult.Length();
    // Container lengths are 32-bit, so the sum is formed in 64 bits, where it cannot wrap, and
    // refused before the narrowing cast below.
    if (length + n > UINT32_MAX) {
      return BQ_ERROR_FILE_TOO_BIG;
    }
    // aGrow receives the new total length and returns the start of the whole container. With 100
    // bytes held and n = 50 it gets 150, and the read goes to buf + 100.
    char* buf = aGrow(static_cast<uint32_t>(length + n));
    if (!buf) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    uint32_t read = 0;
    rv = aSource->Read(buf + length, n, &read);
    if (BQ_FAILED(rv)) {
      // The container was already lengthened, so a failed read must cut off the unfilled tail;
      // bytes from earlier rounds remain.
      aResult.SetLength(static_cast<uint32_t>(length));
      return rv;
    }
    // A short read leaves unfilled bytes at the end: 100 held, 50 asked and 20 read means cutting
    // 150 back to 120.
    if (read != n) {
      aResult.SetLength(static_cast<uint32_t>(length + read));
    }
    // Without this stop, a source that reports bytes but delivers none would keep the loop
    // turning.
    if (read == 0) {
      break;
    }
    aMaxCount -= read;
  }
  return rv;
}

// ReadSegments/WriteSegments probe: records that it was called and stops the transfer.
bqresult ProbeInputSegment(bqIInputStream*, void* aClosure, const char*, uint32_t, uint32_t,
                           uint32_t* aWriteCount) {
  *static_cast<bool*>(aClosure) = true;
  *aWriteCount = 0;
  // Taking zero bytes and failing lets the probe look at a segment without consuming data.
  return BQ_ERROR_ABORT;
}

bqresult ProbeOutputSegment(bqIOutputStream*, void* aClosure, char*, uint32_t, uint32_t,
                            uint32_t* aReadCount) {
  *static_cast<bool*>(aClosure) = true;
  *aReadCount = 0;
  return BQ_ERROR_ABORT;
}

}  // namespace

bqresult BQ_ConsumeStream(bqIInputStream* aSource, uint32_t aMaxCount, bqACString& aResult) {
  aResult.Truncate();
  return ConsumeInto(aSource, aMaxCount, aResult, [&](uint32_t aNewLength) -> char* {
    if (!aResult.SetLength(aNewLength, halvane::fallible)) {
      return nullptr;
    }
    // The pointer is fetched after SetLength because growing may move the buffer.
    return aResult.BeginWriting();
  });
}

bqresult BQ_ConsumeStream(bqIInputStream* aSource, uint32_t aMaxCount, bqTArray<uint8_t>& aResult) {
  aResult.Clear();
  return ConsumeInto(aSource, aMaxCount, aResult, [&](uint32_t aNewLength) -> char* {
    if (!aResult.SetLength(aNewLength, halvane::fallible)) {
      return nullptr;
    }
    return reinterpret_cast<char*>(aResult.Elements());
  });
}

// Works only within the capacity the caller has reserved. With capacity and length 8 and aKeep 3,
// bytes 5 to 7 move to 0 to 2, room is 5, and the read starts at index 3; if 2 bytes arrive, the
// final length is 5.
bqresult BQ_FillArray(bqTArray<uint8_t>& aArray, bqIInputStream* aStream, uint32_t aKeep,
                      uint32_t* aNewBytes) {
  const uint32_t length = aArray.Length();
  if (aKeep > length) {
    aKeep = length;
  }
  // The two ranges may overlap, hence memmove. When the whole array is kept, the bytes are already
  // in place.
  if (aKeep != 0 && aKeep < length) {
    memmove(aArray.Elements(), aArray.Elements() + (length - aKeep), aKeep);
  }
  const uint32_t room = aArray.Capacity() - aKeep;
  // Open the whole capacity (no reallocation), read, then cut back to what arrived.
  aArray.SetLength(aArray.Capacity());
  uint32_t read = 0;
  bqresult rv = aStream->Read(reinterpret_cast<char*>(aArray.Elements()) + aKeep, room, &read);
  // A failed read counts as no new bytes: the array shrinks to the kept part and the error is
  // still returned.
  if (BQ_FAILED(rv)) {
    read = 0;
  }
  *aNewBytes = read;
  if (aKeep + read == 0) {
    // Emptying would free the buffer, and the next fill would find no room.
    aArray.TruncateLengthKeepingStorage(0);
  } else {
    aArray.SetLength(aKeep + read);
  }
  return rv;
}

bool BQ_InputStreamIsBuffered(bqIInputStream* aStream) {
  RefPtr<bqIBufferedInputStream> buffered;
  if (BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(buffered)))) {
    return true;
  }
  bool called = false;
  uint32_t read = 0;
  bqresult rv = aStream->ReadSegments(ProbeInputSegment, &called, 1, &read);
  // An empty or closed stream may never call the probe, so every result except
  // BQ_ERROR_NOT_IMPLEMENTED also counts as buffered.
  return called || rv != BQ_ERROR_NOT_IMPLEMENTED;
}

bool BQ_OutputStreamIsBuffered(bqIOutputStream* aStream) {
  RefPtr<bqIBufferedOutputStream> buffered;
  if (BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(buffered)))) {
    return true;
  }
  bool called = false;
  uint32_t written = 0;
  (void)aStream->WriteSegments(ProbeOutputSegment, &called, 1, &written);
  // Stricter than the input test: only a probe that really ran counts, whatever WriteSegments
  // returned.
  return called;
}

bool BQ_InputStreamIsCloneable(bqIInputStream* aStream) {
  if (!aStream) {
    return false;
  }
  RefPtr<bqICloneableInputStream> cloneable;
  if (BQ_FAILED(CallQueryInterface(aStream, getter_AddRefs(cloneable)))) {
    return false;
  }
  bool result = false;
  return BQ_SUCCEEDED(cloneable->GetCloneable(&result)) && result;
}

bqresult BQ_CloneInputStream(bqIInputStream* aSource, bqIInputStream** aClone,
                             bqIInputStream** aReplacement) {
  if (!aSource) {
    return BQ_ERROR_FAILURE;
  }
  *aClone = nullptr;
  if (aReplacement) {
    *aReplacement = nullptr;
  }

  RefPtr<bqICloneableInputStream> cloneable;
  bool canClone = false;
  if (BQ_SUCCEEDED(CallQueryInterface(aSource, getter_AddRefs(cloneable))) &&
      BQ_SUCCEEDED(cloneable->GetCloneable(&canClone)) && canClone) {
    // *aReplacement stays null on this path, which tells the caller to go on reading aSource.
    return cloneable->Clone(aClone);
  }
  // The fallback drains aSource, so it is possible only if the caller can take another stream in
  // its place.
  if (!aReplacement) {
    return BQ_ERROR_FAILURE;
  }

  // Copy the source into a pipe; the pipe's reader clones, and replaces the source.
  RefPtr<bqIInputStream> reader;
  RefPtr<bqIOutputStream> writer;
  // Making a pipe cannot fail.
  (void)BQ_NewPipe(getter_AddRefs(reader), getter_AddRefs(writer), 0, 0, true, true);

  RefPtr<bqIInputStreamLength> withLength;
  int64_t length = -1;
  // A length of -1 means unknown and is not wrapped. Wrapping comes before cloning, so that the
  // clone and the replacement both come from the wrapped reader.
  if (BQ_SUCCEEDED(CallQueryInterface(aSource, getter_AddRefs(withLength))) &&
      BQ_SUCCEEDED(withLength->Length(&length)) && length != -1) {
    reader = halvane::InputStreamLengthWrapper::WrapWithLength(reader, length);
  }

  RefPtr<bqIEventTarget> transport;
  bqresult rv = halvane::GetStreamServices().getStreamTransportService(getter_AddRefs(transport));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // This mode drives the pipe writer's WriteSegments, so aSource need not support ReadSegments.
  rv = BQ_AsyncCopy(aSource, writer, transport, BQ_ASYNCCOPY_VIA_WRITESEGMENTS, 4096);
  if (BQ_FAILED(rv)) {
    return rv;
  }

  RefPtr<bqICloneableInputStream> readerCloneable;
  rv = CallQueryInterface(reader.get(), getter_AddRefs(readerCloneable));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = readerCloneable->Clone(aClone);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aReplacement = reader.forget();
  return BQ_OK;
}

bqresult BQ_MakeAsyncNonBlockingInputStream(RefPtr<bqIInputStream>&& aSource,
                                            bqIAsyncInputStream** aAsyncInputStream,
                                            bool aCloseWhenDone, uint32_t aFlags,
                                            uint32_t aSegmentSize, uint32_t aSegmentCount) {
  // Moved out before any check, so the caller's pointer is given up even when the call fails.
  RefPtr<bqIInputStream> source = std::move(aSource);
  if (!aAsyncInputStream || !source) {
    return BQ_ERROR_FAILURE;
  }
  bool nonBlocking = false;
  bqresult rv = source->IsNonBlocking(&nonBlocking);
  if (BQ_FAILED(rv)) {
    return rv;
  }

  if (nonBlocking) {
    RefPtr<bqIAsyncInputStream> async;
    // The stream is returned as it is, so aCloseWhenDone and the segment settings have no effect
    // here.
    if (BQ_SUCCEEDED(CallQueryInterface(source.get(), getter_AddRefs(async)))) {
      *aAsyncInputStream = async.forget();
      return BQ_OK;
    }
    return halvane::NonBlockingAsyncInputStream::Create(std::move(source), aAsyncInputStream);
  }

  // A blocking source is read on the transport service's threads into a pipe.
  RefPtr<bqIEventTarget> transport;
  rv = halvane::GetStreamServices().getStreamTransportService(getter_AddRefs(transport));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<bqIAsyncInputStream> reader;
  RefPtr<bqIAsyncOutputStream> writer;
  BQ_NewAsyncPipe(getter_AddRefs(reader), getter_AddRefs(writer), true, true, aSegmentSize,
                  aSegmentCount);
  (void)aFlags;
  // aCloseWhenDone governs only the source. The pipe's writer is always closed at the end, which
  // is how the reader learns that no more data will come.
  rv = BQ_AsyncCopy(source, writer, transport, BQ_ASYNCCOPY_VIA_WRITESEGMENTS, 4096, nullptr,
                    nullptr, aCloseWhenDone, true);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aAsyncInputStream = reader.forget();
  return BQ_OK;
}
