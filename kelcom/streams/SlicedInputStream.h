// SlicedInputStream: the byte range [start, start + length) of an inner input stream as a
// stream of its own, without copying. It skips to the start lazily (seeking when the inner
// stream can, else reading and discarding) and carries the range through seeking, telling,
// length queries, waits and serialisation. Only the optional interfaces the inner stream
// implements itself are exposed.
#ifndef KELCOM_STREAMS_SLICEDINPUTSTREAM_H_
#define KELCOM_STREAMS_SLICEDINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"

namespace halvane {

class SlicedInputStream {
 public:
  // Start is clamped to 2^63 - 1 and the length so that the end does not pass it.
  static RefPtr<bqIInputStream> Create(RefPtr<bqIInputStream>&& aInputStream, uint64_t aStart,
                                       uint64_t aLength);
  // An empty slice for deserialisation; it answers every interface until filled.
  static RefPtr<bqIInputStream> CreateForDeserialization();
};

}  // namespace halvane

#endif  // KELCOM_STREAMS_SLICEDINPUTSTREAM_H_
