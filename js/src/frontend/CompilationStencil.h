// The finished result of one compilation and the shared holder that loaders and caches keep.
//
// CompilationStencil owns its item arrays, its parser atoms and its source; nothing in it is a
// GC thing, so it may be built on one thread and read on any number of others once finished.
// Its allocations go through a storage context of its own, which lends itself to the compile
// driver for the length of the compilation and then forgets the driver (the stencil outlives
// every compilation context). Counted: the last ReleaseCompilationStencil frees it.
//
// CompiledScriptData holds an initial stencil and one slot per lazy function for the stencil
// that compiles it on demand. Slots are published once, by compare-and-swap, from any thread;
// the function-position map is built on demand under the holder's lock.
#ifndef JS_SRC_FRONTEND_COMPILATIONSTENCIL_H_
#define JS_SRC_FRONTEND_COMPILATIONSTENCIL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/ScriptSourceData.h"
#include "js/src/frontend/Stencil.h"
#include "platform/hlvglue/Locks.h"

namespace js::frontend {

// StencilScriptExtra immutable flags of eval code's and of a module's top level.
constexpr uint32_t kImmutableFlagIsForEval = 0x1;
constexpr uint32_t kImmutableFlagIsModule = 0x2;

class CompilationStencil {
 public:
  // A new empty stencil holding one reference; null when memory ran out.
  static CompilationStencil* Create();
  CompilationStencil(const CompilationStencil&) = delete;
  CompilationStencil& operator=(const CompilationStencil&) = delete;

  void AddRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  uint64_t RefCountForTesting() const { return mRefCount.load(std::memory_order_relaxed); }
  friend void ReleaseCompilationStencil(CompilationStencil* aStencil);

  // The context every array of this stencil allocates through.
  CompilationContext* Storage() { return &mStorage; }

  size_t ScriptCount() const { return items.scripts.Length(); }
  const StencilScript& Script(uint32_t aIndex) const { return items.scripts[aIndex]; }
  // The script's thing list; stops the process when its range lies outside gcThings.
  const ScriptThingRef* GCThingSpan(uint32_t aScriptIndex, uint32_t* aLength) const;
  bool IsModule() const;
  // The emitter compiles no asm.js modules: a stencil never holds one.
  bool HasAsmJSModules() const { return false; }

  // Every index inside the records points at something that exists: thing lists, scopes,
  // atoms, bindings and bytecode. Stencils read from outside are checked before use.
  bool Validate() const;
  // Heap bytes of the stencil's contents, measured block by block.
  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const;
  // Equal contents, atoms compared by text; for tests and for the merge check.
  bool SameContents(const CompilationStencil& aOther) const;

 private:
  CompilationStencil();
  ~CompilationStencil() = default;

  // First, so that the arrays below can allocate through it.
  CompilationContext mStorage;
  std::atomic<uint64_t> mRefCount{1};

 public:
  GrowableCompilationStencil items;
  ParserAtomTable atoms;
  StencilSource source;
  bool lazyParsing = false;
  // The strict option of the compilation, which compiling its lazy functions repeats.
  bool strictOption = false;
  // The function key of a delazification stencil (its function's source start + 1), else 0.
  uint32_t lazyFunctionKey = 0;
};

void ReleaseCompilationStencil(CompilationStencil* aStencil);

// Appends copies of every record, atom (at the same index) and bytecode image of aFrom to the
// empty stencil aTo. False with out of memory recorded on aTo's storage context.
[[nodiscard]] bool CloneStencil(const CompilationStencil& aFrom, CompilationStencil* aTo);

// A counted stencil pointer that releases on scope exit.
class StencilRef {
 public:
  StencilRef() = default;
  explicit StencilRef(CompilationStencil* aAdopted) : mStencil(aAdopted) {}
  ~StencilRef() { reset(); }
  StencilRef(const StencilRef&) = delete;
  StencilRef& operator=(const StencilRef&) = delete;
  CompilationStencil* get() const { return mStencil; }
  CompilationStencil* operator->() const { return mStencil; }
  explicit operator bool() const { return mStencil != nullptr; }
  CompilationStencil* forget() {
    CompilationStencil* s = mStencil;
    mStencil = nullptr;
    return s;
  }
  void reset(CompilationStencil* aAdopted = nullptr) {
    if (mStencil) ReleaseCompilationStencil(mStencil);
    mStencil = aAdopted;
  }

 private:
  CompilationStencil* mStencil = nullptr;
};

struct FunctionPosition {
  uint32_t enclosingScriptIndex = 0;
  uint32_t position = 0;
};

class CompiledScriptData {
 public:
  // Holds one more reference on aInitial. Null with out of memory recorded on aCx.
  static CompiledScriptData* Create(CompilationContext* aCx, CompilationStencil* aInitial);
  CompiledScriptData(const CompiledScriptData&) = delete;
  CompiledScriptData& operator=(const CompiledScriptData&) = delete;

  CompilationStencil* InitialStencil() const { return mInitial; }
  size_t DelazificationSlotCount() const { return mSlotCount; }
  // The published stencil of the function with script index aScriptIndex, or null (also for
  // indexes without a slot). Borrowed: valid while the caller holds this object.
  CompilationStencil* Delazification(uint32_t aScriptIndex) const;
  // Publishes aStencil for the function unless another thread did first. Returns the stencil
  // now in the slot, borrowed; the caller's reference on aStencil is taken over either way (a
  // loser's stencil is released). Null when the index has no slot.
  CompilationStencil* PublishDelazification(uint32_t aScriptIndex, CompilationStencil* aStencil);
  // The script index of the lazy function whose source starts at aSourceStart.
  bool LookupFunction(uint32_t aSourceStart, uint32_t* aScriptIndex) const;
  // Publishes a delazification stencil in the slot its function key names (stops the process
  // when no lazy function has that key); as PublishDelazification otherwise.
  CompilationStencil* StoreDelazification(CompilationStencil* aStencil);
  // The published stencil of the function starting at aSourceStart (stops the process when no
  // lazy function starts there).
  CompilationStencil* DelazificationForSourceStart(uint32_t aSourceStart) const;

  // The whole text compiled eagerly, which the functions left lazy are instantiated from when
  // they are first called, or null until it is published. Borrowed, as Delazification.
  CompilationStencil* EagerStencil() const {
    return mEagerStencil.load(std::memory_order_acquire);
  }
  // Publishes aStencil unless another thread did first; as PublishDelazification.
  CompilationStencil* PublishEagerStencil(CompilationStencil* aStencil);

  // Builds the map on first use (under the lock) and holds one reference for the caller, who
  // gives both up with ReleaseFunctionPositions then JS::ReleaseCompiledScriptData. False with
  // out of memory recorded on aCx.
  [[nodiscard]] bool AcquireFunctionPositions(CompilationContext* aCx);
  void ReleaseFunctionPositions();
  // Entry for the function of script index aScriptIndex (1 and up); valid while acquired.
  FunctionPosition FunctionPositionOf(uint32_t aScriptIndex) const;
  bool HasFunctionPositionsForTesting() const { return !mFunctionPositions.Empty(); }
  // The holder, its stencils and their contents.
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  uint64_t RefCountForTesting() const { return mRefCount.load(std::memory_order_relaxed); }
  void AddRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 private:
  CompiledScriptData() = default;
  ~CompiledScriptData();
  [[nodiscard]] bool Init(CompilationContext* aCx, CompilationStencil* aInitial);

  struct KeyHasher {
    using Lookup = uint32_t;
    static HashNumber Hash(uint32_t aKey) { return aKey * kGoldenRatioU32; }
    static bool Match(uint32_t aKey, uint32_t aLookup) { return aKey == aLookup; }
  };

  CompilationStencil* mInitial = nullptr;
  std::atomic<CompilationStencil*>* mSlots = nullptr;  // mSlotCount entries, slot i-1 for script i
  size_t mSlotCount = 0;
  EngineHashMap<uint32_t, uint32_t, KeyHasher> mFunctionKeys;
  // Guards mFunctionPositionUsers and the building and freeing of mFunctionPositions.
  mutable halvane::detail::MutexImpl mLock;
  uint64_t mFunctionPositionUsers = 0;
  EngineVector<FunctionPosition, 0> mFunctionPositions;
  std::atomic<uint64_t> mRefCount{1};
  std::atomic<CompilationStencil*> mEagerStencil{nullptr};
};

// The initial stencil of aData with every published delazification merged in: one stencil
// that serialises as the whole compilation so far. One reference, or null with the failure
// recorded on aCx.
CompilationStencil* BuildMergedStencil(CompilationContext* aCx, CompiledScriptData* aData);
// Merges aDelazification into aInto, a copy of an initial stencil whose lazy function with the
// same key it compiles; nothing changes when that function already has bytecode. False with out
// of memory recorded on aInto's storage context (aInto is then unusable).
[[nodiscard]] bool MergeDelazification(CompilationStencil* aInto,
                                       const CompilationStencil& aDelazification);

}  // namespace js::frontend

namespace JS {
void AddRefCompiledScriptData(js::frontend::CompiledScriptData* aData);
// Stops the process when the count is already zero; the last release frees every stencil.
void ReleaseCompiledScriptData(js::frontend::CompiledScriptData* aData);
inline size_t SizeOfCompiledScriptData(js::frontend::CompiledScriptData* aData,
                                       size_t (*aMallocSizeOf)(const void*)) {
  return aData->SizeOfIncludingThis(aMallocSizeOf);
}
}  // namespace JS

#endif  // JS_SRC_FRONTEND_COMPILATIONSTENCIL_H_
