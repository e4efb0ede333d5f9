// Object fuses: for one object, which of its own slot properties optimised code may still treat
// as constant (two bits per slot: Untracked, Constant, NotConstant), a generation that advances
// on removals and prototype changes, and the optimised compilations that depend on each slot.
// Only objects whose shape has the HasObjectFuse flag have one; the zone keeps them in a map
// keyed by the objects' unique ids.
#ifndef JS_SRC_VM_OBJECTFUSE_H_
#define JS_SRC_VM_OBJECTFUSE_H_

#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Nursery.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/PropertyKey.h"
#include "kelcom/base/Seam.h"

class JSObject;
struct JSContext;

namespace js {

class NativeObject;

// One optimised compilation: its script and the id of that compilation.
struct FuseDependent {
  void* script = nullptr;
  uint64_t compilationId = 0;
  bool operator==(const FuseDependent& aOther) const {
    return script == aOther.script && compilationId == aOther.compilationId;
  }
};

// The seam to the optimising compiler, which owns the dependents.
struct FuseDependentHooks {
  // Discards the compilation (if it is still the script's current code), naming the event.
  void (*invalidate)(const FuseDependent& aDependent, const char* aReason);
  // Whether the compilation is still the script's current code.
  bool (*isLive)(const FuseDependent& aDependent);
};
halvane::Seam<FuseDependentHooks>& FuseDependentSeam();

struct FuseDependentSet {
  EngineVector<FuseDependent, 1> dependents;
  uint64_t lengthAfterCompaction = 0;
};

class ObjectFuse {
 public:
  enum class PropertyState : uint32_t { Untracked = 0, Constant = 1, NotConstant = 2 };
  static constexpr uint32_t kSaturatedGeneration = 0xFFFFFFFF;

  ObjectFuse() = default;
  ~ObjectFuse();
  ObjectFuse(const ObjectFuse&) = delete;
  ObjectFuse& operator=(const ObjectFuse&) = delete;

  static bool tracksPropertyKey(PropertyKey aKey) { return !aKey.isInt(); }
  bool tryOptimizeConstantProperty(PropertyKey aKey, PropertyInfo aInfo);
  PropertyState getPropertyState(PropertyInfo aInfo) const;
  static const char* getPropertyStateString(PropertyState aState);
  [[nodiscard]] bool addDependency(uint32_t aSlot, const FuseDependent& aDependent);

  void handlePropertyValueChange(JSContext* aCx, PropertyInfo aInfo);
  void handlePropertyRemove(JSContext* aCx, PropertyInfo aInfo, bool* aWasTracked);
  void resetPropertyState(PropertyInfo aInfo);
  void handleTeleportingShadowedProperty(JSContext* aCx, PropertyInfo aInfo);
  void handleProtoMutation(JSContext* aCx);
  void handleShadowedGlobalProperty(JSContext* aCx, PropertyInfo aInfo);

  uint32_t generation() const { return mGeneration; }
  bool invalidated() const { return mInvalidated; }
  // Drops dependents that are no longer live (collector sweeping).
  void sweepDependents();

 private:
  [[nodiscard]] bool markConstant(uint32_t aSlot);
  void setState(uint32_t aSlot, PropertyState aState);
  void advanceGeneration();
  void invalidateSlot(uint32_t aSlot, const char* aReason);

  uint32_t* mWords = nullptr;
  uint32_t mWordCount = 0;
  uint32_t mInvalidated = 0;
  uint32_t mGeneration = 0;
  EngineHashMap<uint32_t, FuseDependentSet> mDependencies;
};

// The zone's fuses, keyed by the objects' unique ids. Entries of nursery objects follow their
// objects through minor collections.
class ObjectFuseMap final : public gc::NurseryWeakTable {
 public:
  explicit ObjectFuseMap(gc::Nursery* aNursery) : mNursery(aNursery) {}
  ~ObjectFuseMap();
  ObjectFuseMap(const ObjectFuseMap&) = delete;
  ObjectFuseMap& operator=(const ObjectFuseMap&) = delete;

  // The object's fuse, made when missing; null after reporting out of memory.
  ObjectFuse* getOrCreate(JSContext* aCx, JSObject* aObject);
  // The fuse or null; never creates (an object without a unique id has none).
  ObjectFuse* get(JSObject* aObject);
  // After marking: entries of dead objects go with their fuses; the others drop dead
  // dependents.
  void sweep();
  void sweepAfterMinorCollection(gc::Nursery* aNursery) override;
  uint32_t count() const { return mMap.Count(); }

 private:
  gc::Nursery* mNursery;
  EngineHashMap<gc::Cell*, ObjectFuse*, gc::CellIdHasher> mMap;
};

// The fuse map of the context's zone (made on first use; null after reporting).
ObjectFuseMap* GetObjectFuseMap(JSContext* aCx);

// Told before a named property of a native object is added, redefined, written or removed (or,
// with aProtoChange, before its prototype changes), so that the realm's fuses watching it can
// pop; installed by the realm layer, nothing until then.
using RealmFuseWatchHook = void (*)(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                    bool aProtoChange);
void SetRealmFuseWatchHook(RealmFuseWatchHook aHook);
void NoteFuseWatchedChange(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                           bool aProtoChange);

}  // namespace js

#endif  // JS_SRC_VM_OBJECTFUSE_H_
