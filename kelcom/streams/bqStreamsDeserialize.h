// Rebuilding the stream classes of this family from their serialised params: the receiving
// side's half of InputStreamParams, used as the default of StreamServices::streamFromParams.
#ifndef KELCOM_STREAMS_BQSTREAMSDESERIALIZE_H_
#define KELCOM_STREAMS_BQSTREAMSDESERIALIZE_H_

#include "kelcom/streams/InputStreamParams.h"
#include "kelcom/streams/bqIInputStream.h"

namespace halvane {

// BQ_ERROR_FAILURE (and a null result) for empty params, params naming a stream this family
// cannot build, and params the stream refuses.
bqresult DeserializeStreamOfThisFamily(const InputStreamParams& aParams, bqIInputStream** aResult);

}  // namespace halvane

#endif  // KELCOM_STREAMS_BQSTREAMSDESERIALIZE_H_
