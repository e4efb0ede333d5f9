// The kinds of collection work (PhaseKind) and their places in the tree of work (Phase). Code
// doing a piece of collection work names its kind; the statistics turn the kind into the phase
// under the one now running. Both tables are generated from GCPhaseKinds.tsv.
#ifndef JS_SRC_GC_GCPHASES_H_
#define JS_SRC_GC_GCPHASES_H_

#include <stdint.h>

#include "js/src/gc/GCPhasesTable.h"

namespace js::gcstats {

// The kind's name for 0 to 65; larger values stop with
// "HLV_RELEASE_ASSERT(kind < PhaseKind::LIMIT)".
const char* PhaseKindName(PhaseKind aKind);
// As PhaseKindName, with "NONE" for 66.
const char* PhaseKindNameOrNone(PhaseKind aKind);

// The phase of kind aKind whose parent is aCurrent (Phase::NONE at the top level). The suspension
// kinds give their markers; a kind without a place under aCurrent stops the process.
Phase LookupChildPhase(PhaseKind aKind, Phase aCurrent);

// The table's fields; an index of 120 or more stops the process.
const char* PhaseName(Phase aPhase);
const char* PhasePath(Phase aPhase);
Phase PhaseParent(Phase aPhase);
Phase PhaseFirstChild(Phase aPhase);
Phase PhaseNextSibling(Phase aPhase);
Phase PhaseNextWithKind(Phase aPhase);
PhaseKind PhaseKindOf(Phase aPhase);
uint8_t PhaseDepth(Phase aPhase);
Phase FirstPhaseOfKind(PhaseKind aKind);

// The kind of aCurrent as error texts and the statistics name it: NONE for no phase and for the
// mutator.
PhaseKind CurrentKindOf(Phase aCurrent);

}  // namespace js::gcstats

#endif  // JS_SRC_GC_GCPHASES_H_
