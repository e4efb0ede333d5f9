/*
 * Turns a kind of collection work into its place in the phase tree and reads the fields of both
 * generated tables. Phase reads go through one bounds check, and kinds are checked before they
 * index their table, so a number beyond either table stops the process instead of reading past it.
 * The lookup compares parents along a kind's chain of phases, so its result depends on the caller
 * passing the phase that is running now.
 */
#include "js/src/gc/GCPhases.h"

#include "platform/hlvglue/Assertions.h"

namespace js::gcstats {

namespace {

const detail::PhaseInfo& Info(Phase aPhase) {
  if (uint32_t(aPhase) >= kPhaseCount) {
    halvane::detail::InvalidArrayIndex_CRASH(uint32_t(aPhase), kPhaseCount);
  }
  return detail::kPhases[uint32_t(aPhase)];
}

}  // namespace

const char* PhaseKindName(PhaseKind aKind) {
  if (uint32_t(aKind) >= uint32_t(PhaseKind::LIMIT)) {
    HLV_STOP_("HLV_RELEASE_ASSERT(kind < PhaseKind::LIMIT)");
  }
  return detail::kPhaseKinds[uint32_t(aKind)].name;
}

const char* PhaseKindNameOrNone(PhaseKind aKind) {
  if (aKind == PhaseKind::NONE) return "NONE";
  if (uint32_t(aKind) >= kPhaseKindCount) {
    halvane::detail::InvalidArrayIndex_CRASH(uint32_t(aKind), kPhaseKindCount);
  }
  return detail::kPhaseKinds[uint32_t(aKind)].name;
}

PhaseKind CurrentKindOf(Phase aCurrent) {
  if (aCurrent == Phase::NONE || aCurrent == Phase::MUTATOR) return PhaseKind::NONE;
  return PhaseKindOf(aCurrent);
}

Phase LookupChildPhase(PhaseKind aKind, Phase aCurrent) {
  // The suspension markers are returned before the search, so they are found whatever aCurrent is.
  if (aKind == PhaseKind::MUTATOR_SUSPENSION) return Phase::IMPLICIT_SUSPENSION;
  if (aKind == PhaseKind::CALLER_SUSPENSION) return Phase::EXPLICIT_SUSPENSION;
  (void)PhaseKindName(aKind);  // stops on kinds beyond the table
  // A kind may occur under several parents. The chain links its phases, and one matches only when
  // it sits directly below aCurrent, not deeper.
  for (Phase phase = detail::kPhaseKinds[uint32_t(aKind)].firstPhase; phase != Phase::NONE;
       phase = Info(phase).nextWithPhaseKind) {
    if (Info(phase).parent == aCurrent) return phase;
  }
  HLV_CRASH_UNSAFE_PRINTF("Child phase kind %s not found under current phase kind %s",
                          PhaseKindName(aKind), PhaseKindNameOrNone(CurrentKindOf(aCurrent)));
}

const char* PhaseName(Phase aPhase) { return Info(aPhase).name; }
const char* PhasePath(Phase aPhase) { return Info(aPhase).path; }
Phase PhaseParent(Phase aPhase) { return Info(aPhase).parent; }
Phase PhaseFirstChild(Phase aPhase) { return Info(aPhase).firstChild; }
Phase PhaseNextSibling(Phase aPhase) { return Info(aPhase).nextSibling; }
Phase PhaseNextWithKind(Phase aPhase) { return Info(aPhase).nextWithPhaseKind; }
PhaseKind PhaseKindOf(Phase aPhase) { return Info(aPhase).phaseKind; }
uint8_t PhaseDepth(Phase aPhase) { return Info(aPhase).depth; }

Phase FirstPhaseOfKind(PhaseKind aKind) {
  (void)PhaseKindName(aKind);
  return detail::kPhaseKinds[uint32_t(aKind)].firstPhase;
}

}  // namespace js::gcstats
