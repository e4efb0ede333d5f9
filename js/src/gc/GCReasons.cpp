/*
 * Looks up the names of collection and abort reasons by number, and tells internal reasons from
 * the rest by comparison.
 */
#include "js/src/gc/GCReasons.h"

#include <stdint.h>

#include "platform/hlvglue/Assertions.h"

namespace JS {

const char* GCReasonName(GCReason aReason) {
  uint32_t value = uint32_t(aReason);
  // The numbers may have gaps, marked by null entries, so the range check alone is not enough.
  if (value >= js::gc::detail::kGCReasonLimit || !js::gc::detail::kGCReasonNames[value]) {
    HLV_CRASH("bad GC reason");
  }
  return js::gc::detail::kGCReasonNames[value];
}

const char* GCAbortReasonName(GCAbortReason aReason) {
  uint32_t value = uint32_t(aReason);
  if (value >= js::gc::detail::kGCAbortReasonCount) {
    HLV_CRASH("bad GC abort reason");
  }
  return js::gc::detail::kGCAbortReasonNames[value];
}

bool IsInternalGCReason(GCReason aReason) {
  return uint32_t(aReason) < uint32_t(GCReason::DOM_WINDOW_UTILS);
}

}  // namespace JS
