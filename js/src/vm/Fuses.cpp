/*
 * Records which optimised code depends on which fuse and discards that code when a fuse pops.
 * Registration finds or makes the set for the fuse's address in the current zone, then appends the
 * key. Popping marks the fuse first, then visits the zones of the runtime and empties each
 * matching set through the dependents' hooks.
 */
#include "js/src/vm/Fuses.h"

#include <new>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineLogging.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/Shape.h"

namespace js {

// A linear search by the fuse's address. The returned pointer goes into the vector's storage, so a
// later append to aSets may leave it dangling.
FuseDependencySet* GetOrCreateFuseDependencySet(FuseDependencySets& aSets, const void* aFuse) {
  for (FuseDependencySet& set : aSets) {
    if (set.fuse == aFuse) return &set;
  }
  FuseDependencySet set;
  set.fuse = aFuse;
  if (!aSets.Append(std::move(set))) return nullptr;
  return &aSets.Back();
}

// Only the last key is compared, so an earlier duplicate is stored again. If the last compaction
// kept 3 keys, the next one runs when an add finds 8, since 3 < 8 / 2, and not at 7. This keeps
// the cost of liveness checks spread over many adds.
bool AddFuseDependentKey(FuseDependentSet& aSet, const FuseDependent& aKey) {
  EngineVector<FuseDependent, 1>& keys = aSet.dependents;
  if (!keys.Empty() && keys.Back() == aKey) return true;
  if (aSet.lengthAfterCompaction < keys.Length() / 2) {
    const FuseDependentHooks& hooks = FuseDependentSeam().Get();
    size_t kept = 0;
    // Live keys slide down in place and keep their order; kept never passes i, so no unread key is
    // overwritten.
    for (size_t i = 0; i < keys.Length(); ++i) {
      if (hooks.isLive(keys[i])) keys[kept++] = keys[i];
    }
    keys.ShrinkTo(kept);
    aSet.lengthAfterCompaction = kept;
  }
  return keys.Append(aKey);
}

void InvalidateAllFuseDependents(FuseDependentSet& aSet, const char* aReason) {
  const FuseDependentHooks& hooks = FuseDependentSeam().Get();
  for (const FuseDependent& key : aSet.dependents) {
    if (!hooks.isLive(key)) continue;
    if (HLV_LOG_TEST(gFuseInvalidationLog, halvane::LogLevel::Debug)) {
      auto* script = static_cast<BaseScript*>(key.script);
      ScriptSource* source = script->scriptSource();
      JS_LOG(FuseInvalidation, Debug, "Invalidating zod script %s:%d for reason %s",
             source->filename(), int(script->extent().lineno), aReason);
    }
    hooks.invalidate(key, aReason);
  }
  aSet.dependents.ClearAndFree();
  aSet.lengthAfterCompaction = 0;
}

void FuseDependencySet::InvalidateForFuse(JSContext*, const void* aFuse) {
  if (fuse == aFuse) InvalidateAllFuseDependents(keys, "fuse");
}

bool AddRuntimeFuseDependency(RuntimeFuse* aFuse, JSContext* aCx, const FuseDependent& aKey) {
  ShapeZone* shapes = aCx->Zone()->shapeZone;
  if (!shapes) return false;
  if (!shapes->runtimeFuseDependencies) {
    shapes->runtimeFuseDependencies = new (std::nothrow) ZoneFuseDependencies();
    if (!shapes->runtimeFuseDependencies) return false;
  }
  FuseDependencySet* set =
      GetOrCreateFuseDependencySet(shapes->runtimeFuseDependencies->sets, aFuse);
  return set && AddFuseDependentKey(set->keys, aKey);
}

void RuntimeFuse::PopAndInvalidate(JSContext* aCx) {
  // Popping happens once: a later call finds a nonzero word and returns. The word changes before
  // any dependent is discarded, so the fuse already reads as popped while the hooks run.
  if (mWord != 0) return;
  mWord = kPoppedFuseWord;
  JS_LOG(FuseInvalidation, Verbose, "Invalidating fuse popping: %s", mName);
  gc::GCRuntime* gc = aCx->runtime()->gc;
  if (!gc) return;
  gc->forEachZone([&](gc::ZoneHeap* aZone) {
    ShapeZone* shapes = aZone->zone->shapeZone;
    if (!shapes || !shapes->runtimeFuseDependencies) return;
    for (FuseDependencySet& set : shapes->runtimeFuseDependencies->sets) {
      set.InvalidateForFuse(aCx, this);
    }
  });
}

}  // namespace js
