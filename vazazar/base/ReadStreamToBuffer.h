// Reading a whole input stream into memory, blocking or asynchronous: BQ_ReadInputStreamToBuffer
// fills the caller's buffer of aCount bytes, or (with *aDest null) a buffer it allocates with
// malloc and hands over, growing it as data arrive when aCount is -1 (unknown). An asynchronous
// stream without data blocks the calling thread until the stream transport service's thread says
// it is ready, so the thread must not be the one that produces the data.
#ifndef VAZAZAR_BASE_READSTREAMTOBUFFER_H_
#define VAZAZAR_BASE_READSTREAMTOBUFFER_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"

bqresult BQ_ReadInputStreamToBuffer(bqIInputStream* aStream, void** aDest, int64_t aCount,
                                    uint64_t* aWritten = nullptr);
bqresult BQ_ReadInputStreamToString(bqIInputStream* aStream, bqACString& aDest, int64_t aCount,
                                    uint64_t* aWritten = nullptr);

namespace halvane::net::detail {
// The read size for an unknown count: the largest power of two not above aDefaultSize, at
// least 1.
uint32_t ReadChunkFor(int32_t aDefaultSize);
// The capacity before a read of aChunk at aWritten: aCapacity when it suffices, else the larger
// of aWritten and aChunk doubled until it holds aWritten + aChunk; 0 past 2^31 - 1.
uint64_t GrownCapacity(uint64_t aCapacity, uint64_t aWritten, uint64_t aChunk);
}  // namespace halvane::net::detail

#endif  // VAZAZAR_BASE_READSTREAMTOBUFFER_H_
