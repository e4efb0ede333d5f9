// The telemetry of jar loads that fail or deliver nothing: one "zero_byte_load" event per load,
// on the metric of the file's kind, unless the kind's rule filters it out. Nothing is recorded
// unless "network.jar.record_failure_reason" is set. Any thread.
#ifndef VAZAZAR_PROTOCOL_JAR_ZEROBYTELOADTELEMETRY_H_
#define VAZAZAR_PROTOCOL_JAR_ZEROBYTELOADTELEMETRY_H_

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqILoadInfo;

namespace halvane::net {

void RecordZeroLengthEvent(bool aIsSync, const bqACString& aSpec, bqresult aStatus, bool aCanceled,
                           const bqACString& aCancelReason, bqILoadInfo* aLoadInfo);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_JAR_ZEROBYTELOADTELEMETRY_H_
