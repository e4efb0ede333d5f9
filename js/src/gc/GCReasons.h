// Why a collection or a slice runs (JS::GCReason) and why an incremental collection was reset or
// finished non-incrementally (JS::GCAbortReason). Both tables are generated from GCReasons.tsv
// and GCAbortReasons.tsv; the numbers reach telemetry and never change.
#ifndef JS_SRC_GC_GCREASONS_H_
#define JS_SRC_GC_GCREASONS_H_

#include "js/src/gc/GCReasonsTable.h"

namespace JS {

// The constant name of a reason; numbers without a name stop the process with
// "HLV_CRASH(bad GC reason)".
const char* GCReasonName(GCReason aReason);
// The constant name of an abort reason; 12 and above stop with "HLV_CRASH(bad GC abort reason)".
const char* GCAbortReasonName(GCAbortReason aReason);
// True for the engine's own reasons (below DOM_WINDOW_UTILS).
bool IsInternalGCReason(GCReason aReason);

}  // namespace JS

#endif  // JS_SRC_GC_GCREASONS_H_
