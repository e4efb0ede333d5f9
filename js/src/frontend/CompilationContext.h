// js::CompilationContext: the frontend's only link to the outside while a script, module or
// function compiles. It collects the one error and the warnings of the compilation, remembers
// out of memory, over-recursion and size overflow as flags, lends pooled name maps to the parser
// and emitter, and holds the native stack limit that recursive frontend routines check. A
// context belongs to one thread at a time; bound to a JS context, its records are converted into
// exceptions and reports there once the compilation is over.
#ifndef JS_SRC_FRONTEND_COMPILATIONCONTEXT_H_
#define JS_SRC_FRONTEND_COMPILATIONCONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"

struct JSContext;

namespace js {

using CompileErrorRecord = JS::ErrorReport;

class CompilationContext;

// A map from 32-bit parser-atom references to 8-byte values: 24 entries scanned in order, then a
// hash table of capacity 64 and up once a 25th key arrives.
class PooledNameMap {
 public:
  static constexpr uint32_t kInlineCount = 24;

  struct IdentityHasher {
    using Lookup = uint32_t;
    // The table multiplies by the golden ratio itself.
    static HashNumber Hash(uint32_t aKey) { return aKey; }
    static bool Match(uint32_t aKey, uint32_t aLookup) { return aKey == aLookup; }
  };
  using Table = EngineHashMap<uint32_t, uint64_t, IdentityHasher>;

  PooledNameMap() = default;
  ~PooledNameMap() { Reset(); }
  PooledNameMap(const PooledNameMap&) = delete;
  PooledNameMap& operator=(const PooledNameMap&) = delete;

  bool IsTable() const { return mTable != nullptr; }
  uint32_t Count() const { return IsTable() ? mTable->Count() : mInlineCount; }
  // The value slot of aKey, or null.
  const uint64_t* Lookup(uint32_t aKey) const;
  // Adds or replaces; false on out of memory (the map is then unchanged).
  [[nodiscard]] bool Put(uint32_t aKey, uint64_t aValue);
  [[nodiscard]] bool Put32(uint32_t aKey, uint32_t aValue) { return Put(aKey, aValue); }
  // Back to empty inline form, freeing a table.
  void Reset();
  // Called when a key must be added to a full inline map.
  [[nodiscard]] bool SwitchToTable();
  uint32_t TableCapacity() const { return IsTable() ? mTable->Capacity() : 0; }

 private:
  struct InlineEntry {
    uint32_t key;
    uint64_t value;
  };
  uint32_t mInlineCount = 0;
  InlineEntry mInline[kInlineCount];
  Table* mTable = nullptr;
};

// Reusable name collections shared by the compilations of one JS context (or owned by one
// stand-alone context). Returning an item never allocates: the free list always has room for
// every item ever made.
class NameCollectionPool {
 public:
  NameCollectionPool() = default;
  ~NameCollectionPool() { Purge(); }
  NameCollectionPool(const NameCollectionPool&) = delete;
  NameCollectionPool& operator=(const NameCollectionPool&) = delete;

  // An empty inline map, recycled when one is free; null after recording out of memory.
  PooledNameMap* AcquireMap(CompilationContext* aCx);
  void ReturnMap(PooledNameMap* aMap) { mRecyclableMaps.InfallibleAppend(aMap); }

  void AddActiveCompilation() { ++mActiveCompilations; }
  void RemoveActiveCompilation() { --mActiveCompilations; }
  uint32_t ActiveCompilations() const { return mActiveCompilations; }
  // Frees every item; does nothing while a compilation uses the pool.
  void Purge();
  size_t AllocatedMapCount() const { return mAllMaps.Length(); }

 private:
  EngineVector<PooledNameMap*, 32> mAllMaps;
  EngineVector<PooledNameMap*, 32> mRecyclableMaps;
  uint32_t mActiveCompilations = 0;
};

class CompilationContext {
 public:
  CompilationContext();
  ~CompilationContext();
  CompilationContext(const CompilationContext&) = delete;
  CompilationContext& operator=(const CompilationContext&) = delete;

  void BindToJSContext(JSContext* aCx);
  [[nodiscard]] bool AllocateOwnNameCollectionPool();

  enum class WarningMode : uint8_t { Ignore = 0, Report = 1 };
  // Hands what was recorded to aCx: out of memory alone when set, else the error, the warnings
  // (mode Report), over-recursion and allocation overflow. False when a report failed.
  bool ConvertToRuntimeErrors(JSContext* aCx, WarningMode aMode);

  bool HadErrors() const {
    return mOverRecursed || mOutOfMemory || mAllocationOverflow || mExtraBindingsUnused ||
           mHasError;
  }
  void ClearErrors();
  void ClearWarnings();
  void SetError(CompileErrorRecord* aRecord);
  [[nodiscard]] bool AddWarning(CompileErrorRecord* aRecord);

  bool HasError() const { return mHasError; }
  const CompileErrorRecord* Error() const { return mHasError ? &mError : nullptr; }
  size_t WarningCount() const { return mWarnings.Length(); }
  const CompileErrorRecord& Warning(size_t aIndex) const { return *mWarnings[aIndex]; }

  void OnOutOfMemory() { mOutOfMemory = true; }
  void OnOverRecursed() { mOverRecursed = true; }
  void OnAllocationOverflow() { mAllocationOverflow = true; }
  void RecoverFromOutOfMemory() { mOutOfMemory = false; }
  void SetExtraBindingsUnused(bool aValue) { mExtraBindingsUnused = aValue; }
  bool HadOutOfMemory() const { return mOutOfMemory; }
  bool HadOverRecursed() const { return mOverRecursed; }
  bool HadAllocationOverflow() const { return mAllocationOverflow; }
  bool ExtraBindingsUnused() const { return mExtraBindingsUnused; }

  // Allocations of the frontend; failures set the flags and return null.
  void* Malloc(size_t aBytes);
  void* MallocArray(size_t aCount, size_t aSize);
  void* Realloc(void* aPtr, size_t aBytes);
  // Makes every later Malloc and Realloc fail as if memory ran out (tests of the recovery paths).
  void SetAllocationsFailForTesting(bool aFail) { mAllocationsFail = aFail; }
  // Makes only the aNumber-th Malloc or Realloc from now on fail (1 is the next one; 0 turns the
  // mode off). Contexts that adopted this one's settings count into the same sequence.
  void SetFailAllocationAtForTesting(uint64_t aNumber) {
    mFaults->count = 0;
    mFaults->failAt = aNumber;
  }
  uint64_t AllocationCountForTesting() const { return mFaults->count; }

  // A context that stores a finished stencil compiles on behalf of another one: it takes the
  // other's stack limit, name pool, JS context and allocation-failure sequence for the duration
  // of the compilation and hands everything it recorded back afterwards.
  void AdoptSettingsFrom(CompilationContext* aFrom);
  void DetachSettings();
  // Moves the error, the warnings and the flags to aTo (which keeps what it had recorded unless
  // this context recorded an error of its own); this context is left clear.
  void MoveRecordsTo(CompilationContext* aTo);

  void CallWithGCSuppressed(void (*aCallback)(void*, unsigned), void* aData, unsigned aNumber);

  uintptr_t StackLimit() const { return mStackLimit; }
  void SetStackLimit(uintptr_t aLimit) { mStackLimit = aLimit; }
  // The recursion check of every recursive frontend routine: false (and the flag) when the
  // address of one of the caller's locals is at or below the limit.
  bool CheckRecursion(const void* aLocal) {
    if (mStackLimit >= uintptr_t(aLocal)) {
      OnOverRecursed();
      return false;
    }
    return true;
  }

  NameCollectionPool* NameCollections() const { return mNameCollectionPool; }
  JSContext* BoundJSContext() const { return mJSContext; }

 private:
  // Warnings are heap records, moved in; the error lives in place.
  CompileErrorRecord mError;
  bool mHasError = false;
  EngineVector<CompileErrorRecord*, 0> mWarnings;
  bool mOverRecursed = false;
  bool mOutOfMemory = false;
  bool mAllocationOverflow = false;
  bool mExtraBindingsUnused = false;
  NameCollectionPool* mNameCollectionPool = nullptr;
  bool mOwnsNameCollectionPool = false;
  uintptr_t mStackLimit = 0;
  JSContext* mJSContext = nullptr;
  bool mAllocationsFail = false;
  struct AllocationFaults {
    uint64_t count = 0;
    uint64_t failAt = 0;
  };
  AllocationFaults mOwnFaults;
  AllocationFaults* mFaults = &mOwnFaults;
  bool ShouldFailAllocation() {
    if (mAllocationsFail) return true;
    return mFaults->failAt && ++mFaults->count == mFaults->failAt;
  }
};

// The allocation policy of frontend containers: blocks come from the context's Malloc and
// Realloc, so a failure sets its out-of-memory flag, and a size overflow its allocation-overflow
// flag.
class CompilationAllocPolicy {
 public:
  explicit CompilationAllocPolicy(CompilationContext* aCx) : mCx(aCx) {}
  void* AllocBytes(size_t aBytes) { return mCx->Malloc(aBytes); }
  void* CallocBytes(size_t aBytes);
  void* ReallocBytes(void* aPtr, size_t aBytes) { return mCx->Realloc(aPtr, aBytes); }
  void FreeBytes(void* aPtr) { js_free(aPtr); }
  void ReportAllocOverflow() const { mCx->OnAllocationOverflow(); }
  bool CheckSimulatedOOM() const { return true; }
  CompilationContext* Context() const { return mCx; }

 private:
  CompilationContext* mCx;
};

// Moves every field of aFrom into aTo, transferring the owned message, line buffer and notes.
void MoveCompileErrorRecord(CompileErrorRecord* aTo, CompileErrorRecord* aFrom);

}  // namespace js

namespace JS {

js::CompilationContext* CreateCompilationContext();
void DestroyCompilationContext(js::CompilationContext* aContext);
// 0 removes the limit; otherwise the limit is the thread's stack base less the quota, plus 2.
void SetNativeStackQuota(js::CompilationContext* aContext, uint64_t aQuota);
// 90% of the thread's stack size, exact for sizes of 2^63 and above.
uint64_t ThreadStackQuotaFromSize(uint64_t aSize);
bool ReportCompilationErrors(JSContext* aCx, js::CompilationContext* aContext);

}  // namespace JS

#endif  // JS_SRC_FRONTEND_COMPILATIONCONTEXT_H_
