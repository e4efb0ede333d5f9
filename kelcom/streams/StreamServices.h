// The services of neighbouring components that the streams call: the background thread pools,
// the stream transport service, the buffered-stream wrapper of the networking code and the
// IPC layer's stream serialisation. Each is one function in a small table with a working
// default, so the real neighbour installs its own once it exists and tests install fakes.
#ifndef KELCOM_STREAMS_STREAMSERVICES_H_
#define KELCOM_STREAMS_STREAMSERVICES_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/InputStreamParams.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane {

struct StreamServices {
  // Hands a task to the background pools. On failure the task is released without running.
  // Default: refuses (BQ_ERROR_NOT_AVAILABLE), so callers do the work on their own thread.
  bqresult (*dispatchBackgroundTask)(RefPtr<bqIRunnable>&& aTask, uint32_t aFlags);
  // The stream transport service as an event target whose runnables may block.
  // Default: BQ_ERROR_NOT_AVAILABLE.
  bqresult (*getStreamTransportService)(bqIEventTarget** aResult);
  // The calling thread's serial event target (where its callbacks come back).
  // Default: BQ_ERROR_NOT_AVAILABLE.
  bqresult (*getCurrentSerialEventTarget)(bqIEventTarget** aResult);
  // Wraps aStream (reference taken over) in a buffered input stream. Default: none exists;
  // BQ_ERROR_NOT_IMPLEMENTED, and callers then read the stream as it is.
  bqresult (*newBufferedInputStream)(bqIInputStream** aResult, bqIInputStream* aStream,
                                     uint32_t aBufferSize);
  // Serialisation of a stream within a byte budget. Defaults: a stream answering
  // bqISerializableInputStream measures and serialises itself, any other goes as a pipe.
  void (*measureStreamParams)(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                              uint32_t* aPipes, uint32_t* aTransferables);
  void (*writeStreamParams)(bqIInputStream* aStream, InputStreamParams& aParams, uint32_t aMaxSize,
                            uint32_t* aSizeUsed);
  // Sends the whole stream as one data pipe. Default: no IPC layer, the params stay empty.
  void (*writeStreamParamsAsPipe)(bqIInputStream* aStream, InputStreamParams& aParams);
  // Rebuilds a stream from params, or null. Default: the stream classes of this family.
  bqresult (*streamFromParams)(const InputStreamParams& aParams, bqIInputStream** aResult);
};

const StreamServices& GetStreamServices();
// Replaces the whole table; a null member keeps the default.
void SetStreamServices(const StreamServices& aServices);
void ResetStreamServices();

// The defaults, for installers that replace only a few members.
const StreamServices& DefaultStreamServices();

// Shorthands used by the stream classes.
bqresult DispatchBackgroundTask(RefPtr<bqIRunnable>&& aTask, uint32_t aFlags);
void MeasureStreamParams(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                         uint32_t* aPipes, uint32_t* aTransferables);
void WriteStreamParams(bqIInputStream* aStream, InputStreamParams& aParams, uint32_t aMaxSize,
                       uint32_t* aSizeUsed);
void WriteStreamParamsAsPipe(bqIInputStream* aStream, InputStreamParams& aParams);
// Null when the params are empty or the stream refuses them.
RefPtr<bqIInputStream> StreamFromParams(const InputStreamParams& aParams);

}  // namespace halvane

#endif  // KELCOM_STREAMS_STREAMSERVICES_H_
