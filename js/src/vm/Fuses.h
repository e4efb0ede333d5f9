// Fuses and the optimised code that relies on them. A fuse is a one-way flag: intact (word 0)
// while an invariant about the built-in environment holds, popped (0x808) for good once script
// breaks it. Optimised compilations that rely on an intact fuse register a dependency; popping
// the fuse discards them through the optimising compiler's seam (FuseDependentHooks in
// ObjectFuse.h). Dependencies are kept per zone for the runtime's fuses and per realm for the
// realm's (RealmFuses.h). Main thread of the runtime.
#ifndef JS_SRC_VM_FUSES_H_
#define JS_SRC_VM_FUSES_H_

#include <stdint.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ObjectFuse.h"
#include "js/src/vm/RuntimeFuses.h"

struct JSContext;

namespace js {

// The dependents of one fuse in one zone or realm.
struct FuseDependencySet {
  const void* fuse = nullptr;
  FuseDependentSet keys;

  // Invalidates the dependents when the set belongs to aFuse; otherwise nothing.
  void InvalidateForFuse(JSContext* aCx, const void* aFuse);
};
using FuseDependencySets = EngineVector<FuseDependencySet, 1>;

// The set of aFuse in aSets, made when missing; null when the vector cannot grow.
FuseDependencySet* GetOrCreateFuseDependencySet(FuseDependencySets& aSets, const void* aFuse);
// Adds a key: a repeat of the last key is free; stale keys are dropped first once the vector
// holds at least 2n + 2 keys, n being its length after the last compaction. False on out of
// memory.
[[nodiscard]] bool AddFuseDependentKey(FuseDependentSet& aSet, const FuseDependent& aKey);
// Discards every live dependent (logging each under "fuseInvalidation" with aReason) and empties
// the set.
void InvalidateAllFuseDependents(FuseDependentSet& aSet, const char* aReason);

// The zone's sets for the runtime's fuses (held by its shape tables).
struct ZoneFuseDependencies {
  FuseDependencySets sets;
};

// Registers aKey in the current zone's set for aFuse; false on out of memory (the caller
// reports).
[[nodiscard]] bool AddRuntimeFuseDependency(RuntimeFuse* aFuse, JSContext* aCx,
                                            const FuseDependent& aKey);

}  // namespace js

#endif  // JS_SRC_VM_FUSES_H_
