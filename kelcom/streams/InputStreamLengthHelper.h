// Length queries of any input stream: GetSyncLength answers at once when that is safe,
// GetAsyncLength always answers later on the calling thread, moving a blocking Available call
// to the stream transport service's threads. A length of -1 means unknown.
#ifndef KELCOM_STREAMS_INPUTSTREAMLENGTHHELPER_H_
#define KELCOM_STREAMS_INPUTSTREAMLENGTHHELPER_H_

#include <stdint.h>

#include <functional>

#include "kelcom/streams/bqIInputStream.h"

namespace halvane {

class InputStreamLengthHelper {
 public:
  // True when *aLength is the final answer; false means use GetAsyncLength.
  static bool GetSyncLength(bqIInputStream* aStream, int64_t* aLength);
  // Never calls aCallback before returning. Fails (and never calls it) when the calling
  // thread's target or the transport service cannot be had.
  static bqresult GetAsyncLength(bqIInputStream* aStream, std::function<void(int64_t)>&& aCallback);
};

}  // namespace halvane

#endif  // KELCOM_STREAMS_INPUTSTREAMLENGTHHELPER_H_
