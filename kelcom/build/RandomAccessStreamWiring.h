// The networking base's file random-access stream as the IPC layer's random-access stream: the
// form a parent hands to SerializeRandomAccessStream, and the stream a received
// RandomAccessStreamParams rebuilds into (also as the file part of a quota-limited stream).
#ifndef KELCOM_BUILD_RANDOMACCESSSTREAMWIRING_H_
#define KELCOM_BUILD_RANDOMACCESSSTREAMWIRING_H_

#include "ipc/glue/RandomAccessStreamSerializer.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/bqIFileStreams.h"

namespace halvane {

// aStream as a stream that writes its parameters; null for a null stream.
RefPtr<ipc::RandomAccessStream> AsIPCRandomAccessStream(bqIFileRandomAccessStream* aStream);

namespace detail {
// Gives the IPC layer's random-access stream hooks the file random-access stream, or (false)
// takes it back.
void WireRandomAccessStreams(bool aWire);
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_BUILD_RANDOMACCESSSTREAMWIRING_H_
