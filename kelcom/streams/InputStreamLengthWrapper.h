// Adapters that add a missing capability to an existing input stream without copying its
// data. InputStreamLengthWrapper gives an asynchronous stream a known total length;
// NonBlockingAsyncInputStream makes a non-blocking stream asynchronous. Both expose the inner
// stream's optional interfaces (cloning, seeking, serialisation) only when the inner stream
// itself implements them on the same object.
#ifndef KELCOM_STREAMS_INPUTSTREAMLENGTHWRAPPER_H_
#define KELCOM_STREAMS_INPUTSTREAMLENGTHWRAPPER_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIAsyncInputStream.h"

namespace halvane {

class InputStreamLengthWrapper {
 public:
  // aStream itself when it already tells its length or is not asynchronous; otherwise a new
  // wrapper reporting aLength.
  static RefPtr<bqIInputStream> WrapWithLength(bqIInputStream* aStream, int64_t aLength);
  // An empty wrapper for deserialisation; it answers every interface until filled.
  static RefPtr<bqIInputStream> CreateForDeserialization();
};

class NonBlockingAsyncInputStream {
 public:
  // Takes aStream over; it must be non-blocking. Fails with the stream's IsNonBlocking error.
  static bqresult Create(RefPtr<bqIInputStream>&& aStream, bqIAsyncInputStream** aResult);
};

}  // namespace halvane

#endif  // KELCOM_STREAMS_INPUTSTREAMLENGTHWRAPPER_H_
