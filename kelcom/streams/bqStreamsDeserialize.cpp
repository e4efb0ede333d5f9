/*
 * Turns serialised params back into a live stream. The params' type selects an empty stream
 * object, which then fills itself through its own Deserialize; a data pipe receiver is the
 * exception and is handed over directly. The result is set only once everything has succeeded.
 */
#include "kelcom/streams/bqStreamsDeserialize.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/InputStreamLengthWrapper.h"
#include "kelcom/streams/SlicedInputStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqMultiplexInputStream.h"
#include "kelcom/streams/bqStringInputStream.h"

namespace halvane {

bqresult DeserializeStreamOfThisFamily(const InputStreamParams& aParams, bqIInputStream** aResult) {
  *aResult = nullptr;
  RefPtr<bqIInputStream> stream;
  switch (aParams.type()) {
    case InputStreamParams::Type::StringInputStreamParams:
      (void)CreateStringInputStream(BQ_GET_IID(bqIInputStream),
                                    reinterpret_cast<void**>(getter_AddRefs(stream)));
      break;
    case InputStreamParams::Type::MultiplexInputStreamParams:
      (void)CreateMultiplexInputStream(BQ_GET_IID(bqIInputStream),
                                       reinterpret_cast<void**>(getter_AddRefs(stream)));
      break;
    case InputStreamParams::Type::SlicedInputStreamParams:
      // This stream and the length wrapper start as empty shells that are not usable until
      // Deserialize has filled them.
      stream = SlicedInputStream::CreateForDeserialization();
      break;
    case InputStreamParams::Type::InputStreamLengthWrapperParams:
      stream = InputStreamLengthWrapper::CreateForDeserialization();
      break;
    case InputStreamParams::Type::DataPipeReceiverStreamParams: {
      // The receiver travelled itself; it is never asked to deserialise.
      RefPtr<bqIInputStream> pipe = aParams.get_if<DataPipeReceiverStreamParams>()->pipe;
      // Params can name a pipe yet hold none, which is refused.
      if (!pipe) return BQ_ERROR_FAILURE;
      *aResult = pipe.forget();
      return BQ_OK;
    }
    default:
      return BQ_ERROR_FAILURE;
  }
  RefPtr<bqISerializableInputStream> serializable;
  // The creation results ignored above are caught here as a null stream. A stream that refuses the
  // params is released by its RefPtr.
  if (!stream || BQ_FAILED(CallQueryInterface(stream.get(), getter_AddRefs(serializable))) ||
      !serializable->Deserialize(aParams)) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = stream.forget();
  return BQ_OK;
}

}  // namespace halvane
