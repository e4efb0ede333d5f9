/*
 * Keeps the state one compilation needs apart from the engine: its error and warning records,
 * failure flags, stack limit, allocation entry points and a pool of reusable name maps. Failures
 * during compilation are only recorded on the context; ConvertToRuntimeErrors later raises them on
 * a JSContext, and MoveRecordsTo hands them to another context. Objects are built with placement
 * new in js_malloc blocks, so each is destroyed by an explicit destructor call followed by
 * js_free. The name pool is either owned by the context or borrowed through AdoptSettingsFrom, and
 * mOwnsNameCollectionPool decides who deletes it.
 */
#include "js/src/frontend/CompilationContext.h"

#include <string.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "platform/win/kernel32_process.h"

namespace js {

namespace {

// The highest address of the calling thread's stack.
uintptr_t ThreadStackBase() {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  // Without a reported upper bound, the current frame's address stands in for the base, so a quota
  // is then measured from this call.
  if (!high) {
    return uintptr_t(__builtin_frame_address(0));
  }
  return uintptr_t(high);
}

NameCollectionPool* NewPool() {
  void* block = js_malloc(sizeof(NameCollectionPool));
  return block ? new (block) NameCollectionPool() : nullptr;
}

void DeletePool(NameCollectionPool* aPool) {
  aPool->~NameCollectionPool();
  js_free(aPool);
}

void DeleteRecord(CompileErrorRecord* aRecord) {
  aRecord->~ErrorReport();
  js_free(aRecord);
}

}  // namespace

// Transfers ownership without copying text. aTo first gives up what it held, so the two must be
// different records. Afterwards aFrom still points at the message and line buffer but no longer
// owns them, so those pointers are good only as long as aTo keeps them; notes has no ownership
// flag here and is nulled instead.
void MoveCompileErrorRecord(CompileErrorRecord* aTo, CompileErrorRecord* aFrom) {
  aTo->Release();
  aTo->message = aFrom->message;
  aTo->fileName = aFrom->fileName;
  aTo->sourceId = aFrom->sourceId;
  aTo->lineNumber = aFrom->lineNumber;
  aTo->columnNumber = aFrom->columnNumber;
  aTo->errorNumber = aFrom->errorNumber;
  aTo->errorMessageName = aFrom->errorMessageName;
  aTo->ownsMessage = aFrom->ownsMessage;
  aTo->lineBuffer = aFrom->lineBuffer;
  aTo->lineBufferLength = aFrom->lineBufferLength;
  aTo->tokenOffset = aFrom->tokenOffset;
  aTo->notes = aFrom->notes;
  aTo->exceptionType = aFrom->exceptionType;
  aTo->isMuted = aFrom->isMuted;
  aTo->isWarning = aFrom->isWarning;
  aTo->ownsLineBuffer = aFrom->ownsLineBuffer;
  aFrom->ownsMessage = false;
  aFrom->notes = nullptr;
  aFrom->ownsLineBuffer = false;
}

// PooledNameMap

const uint64_t* PooledNameMap::Lookup(uint32_t aKey) const {
  // Once the table exists it alone is authoritative: the inline entries are stale copies. A
  // pointer returned earlier from the inline array therefore misses later updates, so look the key
  // up again after a Put.
  if (mTable) {
    auto p = mTable->Find(aKey);
    return p.Found() ? &p->value : nullptr;
  }
  for (uint32_t i = 0; i < mInlineCount; ++i) {
    if (mInline[i].key == aKey) {
      return &mInline[i].value;
    }
  }
  return nullptr;
}

// Adds or overwrites. Small maps are scanned linearly in the inline array; the first new key
// beyond kInlineCount moves everything to a hash table, while overwriting an existing key in a
// full array does not. False means out of memory, which is not recorded here.
bool PooledNameMap::Put(uint32_t aKey, uint64_t aValue) {
  if (!mTable) {
    for (uint32_t i = 0; i < mInlineCount; ++i) {
      if (mInline[i].key == aKey) {
        mInline[i].value = aValue;
        return true;
      }
    }
    if (mInlineCount < kInlineCount) {
      mInline[mInlineCount++] = {aKey, aValue};
      return true;
    }
    if (!SwitchToTable()) {
      return false;
    }
  }
  return mTable->Put(aKey, aValue);
}

bool PooledNameMap::SwitchToTable() {
  if (mTable) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(is<T>())", __LINE__);
  }
  void* block = js_malloc(sizeof(Table));
  if (!block) {
    return false;
  }
  auto* table = new (block) Table(SystemAllocPolicy(), 48);
  bool ok = true;
  for (uint32_t i = 0; ok && i < mInlineCount; ++i) {
    ok = table->Put(mInline[i].key, mInline[i].value);
  }
  // mTable is set only after every entry was copied, so a failure leaves the inline map intact and
  // usable.
  if (!ok) {
    table->~Table();
    js_free(table);
    return false;
  }
  mTable = table;
  return true;
}

void PooledNameMap::Reset() {
  if (mTable) {
    mTable->~Table();
    js_free(mTable);
    mTable = nullptr;
  }
  mInlineCount = 0;
}

// NameCollectionPool

PooledNameMap* NameCollectionPool::AcquireMap(CompilationContext* aCx) {
  // A recycled map is emptied on reuse, not on return, so until then it may still hold its old
  // entries and table.
  if (!mRecyclableMaps.Empty()) {
    PooledNameMap* map = mRecyclableMaps.Back();
    mRecyclableMaps.PopBack();
    map->Reset();
    return map;
  }
  // Both lists get room for every map, the new one included: with 5 maps, each reserves 6. The
  // append below then cannot fail, and all maps fit on the recyclable list at once.
  if (!mAllMaps.Reserve(mAllMaps.Length() + 1) || !mRecyclableMaps.Reserve(mAllMaps.Length() + 1)) {
    aCx->OnOutOfMemory();
    return nullptr;
  }
  void* block = js_malloc(sizeof(PooledNameMap));
  if (!block) {
    aCx->OnOutOfMemory();
    return nullptr;
  }
  auto* map = new (block) PooledNameMap();
  mAllMaps.InfallibleAppend(map);
  return map;
}

// Frees every map, including any still handed out, so it does nothing while a compilation is
// active.
void NameCollectionPool::Purge() {
  if (mActiveCompilations) {
    return;
  }
  for (PooledNameMap* map : mAllMaps) {
    map->~PooledNameMap();
    js_free(map);
  }
  mAllMaps.Clear();
  mRecyclableMaps.Clear();
  // Assigning fresh vectors also gives up heap storage that the cleared ones might keep.
  mAllMaps = EngineVector<PooledNameMap*, 32>();
  mRecyclableMaps = EngineVector<PooledNameMap*, 32>();
}

// CompilationContext

CompilationContext::CompilationContext() = default;

CompilationContext::~CompilationContext() {
  if (mOwnsNameCollectionPool && mNameCollectionPool) {
    DeletePool(mNameCollectionPool);
  }
  ClearErrors();
}

// The stack limit is copied at this moment; a later change on the JSContext is not picked up.
void CompilationContext::BindToJSContext(JSContext* aCx) {
  mJSContext = aCx;
  mStackLimit = aCx->StackLimitForCurrentRealm();
}

bool CompilationContext::AllocateOwnNameCollectionPool() {
  mNameCollectionPool = NewPool();
  if (!mNameCollectionPool) {
    return false;
  }
  mOwnsNameCollectionPool = true;
  return true;
}

// True means the records were converted, not that the compilation succeeded: over-recursion and
// allocation overflow are reported and still return true. Nothing is cleared here, so the records
// stay until ClearErrors.
bool CompilationContext::ConvertToRuntimeErrors(JSContext* aCx, WarningMode aMode) {
  // Out of memory takes precedence; any recorded error and warnings are then left unreported.
  if (mOutOfMemory) {
    aCx->ReportOutOfMemory();
    return false;
  }
  if (mHasError) {
    if (mError.isWarning) {
      (void)DeliverErrorReport(aCx, &mError);  // warnings are delivered or dropped, never fail
    } else if (!ThrowErrorFromReport(aCx, &mError, nullptr, nullptr)) {
      return false;
    }
  }
  if (aMode == WarningMode::Report) {
    for (CompileErrorRecord* warning : mWarnings) {
      if (!DeliverErrorReport(aCx, warning)) {
        return false;
      }
    }
  }
  if (mOverRecursed) {
    aCx->ReportOverRecursed();
  }
  if (mAllocationOverflow) {
    aCx->ReportAllocationOverflow();
  }
  return true;
}

void CompilationContext::ClearErrors() {
  if (mHasError) {
    mError.Release();
    // mError is a member that gets reused, so it must not keep pointing at released text.
    mError.message = nullptr;
    mHasError = false;
  }
  ClearWarnings();
  mOverRecursed = false;
  mOutOfMemory = false;
  mAllocationOverflow = false;
}

void CompilationContext::ClearWarnings() {
  for (CompileErrorRecord* warning : mWarnings) {
    DeleteRecord(warning);
  }
  mWarnings.Clear();
}

void CompilationContext::SetError(CompileErrorRecord* aRecord) {
  MoveCompileErrorRecord(&mError, aRecord);
  mHasError = true;
}

bool CompilationContext::AddWarning(CompileErrorRecord* aRecord) {
  void* block = js_malloc(sizeof(CompileErrorRecord));
  // The list slot is reserved before the record is moved, so on failure aRecord still owns its
  // contents.
  if (!block || !mWarnings.Reserve(mWarnings.Length() + 1)) {
    js_free(block);
    mOutOfMemory = true;
    return false;
  }
  auto* record = new (block) CompileErrorRecord();
  MoveCompileErrorRecord(record, aRecord);
  mWarnings.InfallibleAppend(record);
  return true;
}

void* CompilationContext::Malloc(size_t aBytes) {
  void* p = ShouldFailAllocation() ? nullptr : js_malloc(aBytes);
  if (!p) {
    OnOutOfMemory();
  }
  return p;
}

// On a simulated failure js_realloc is never called, so aPtr remains valid and still belongs to
// the caller.
void* CompilationContext::Realloc(void* aPtr, size_t aBytes) {
  void* p = ShouldFailAllocation() ? nullptr : js_realloc(aPtr, aBytes);
  if (!p) {
    OnOutOfMemory();
  }
  return p;
}

// Shares aFrom's fault state and, unless this context has its own, its name pool. Both are
// borrowed pointers, so aFrom must stay alive until DetachSettings drops them.
void CompilationContext::AdoptSettingsFrom(CompilationContext* aFrom) {
  mStackLimit = aFrom->mStackLimit;
  mJSContext = aFrom->mJSContext;
  mAllocationsFail = aFrom->mAllocationsFail;
  mFaults = aFrom->mFaults;
  if (!mOwnsNameCollectionPool) mNameCollectionPool = aFrom->mNameCollectionPool;
}

void CompilationContext::DetachSettings() {
  mJSContext = nullptr;
  mAllocationsFail = false;
  mFaults = &mOwnFaults;
  // A pool made for this compilation alone is not kept with the finished stencil.
  if (mOwnsNameCollectionPool && mNameCollectionPool) DeletePool(mNameCollectionPool);
  mOwnsNameCollectionPool = false;
  mNameCollectionPool = nullptr;
}

void CompilationContext::MoveRecordsTo(CompilationContext* aTo) {
  if (mHasError) aTo->SetError(&mError);
  // The error's contents now belong to aTo, so the flag is dropped before ClearErrors below would
  // release them.
  mHasError = false;
  for (CompileErrorRecord* warning : mWarnings) {
    if (!aTo->AddWarning(warning)) break;  // out of memory is now recorded on aTo
  }
  ClearWarnings();
  if (mOverRecursed) aTo->OnOverRecursed();
  if (mOutOfMemory) aTo->OnOutOfMemory();
  if (mAllocationOverflow) aTo->OnAllocationOverflow();
  if (mExtraBindingsUnused) aTo->SetExtraBindingsUnused(true);
  ClearErrors();
  mExtraBindingsUnused = false;
}

void* CompilationAllocPolicy::CallocBytes(size_t aBytes) {
  void* p = mCx->Malloc(aBytes);
  if (p) {
    memset(p, 0, aBytes);
  }
  return p;
}

void* CompilationContext::MallocArray(size_t aCount, size_t aSize) {
  size_t bytes = 0;
  // A wrapped product would yield a block far too small: with 64-bit sizes, 2^61 elements of 8
  // bytes wrap to 0. This is recorded as an overflow, separately from out of memory.
  if (__builtin_mul_overflow(aCount, aSize, &bytes)) {
    OnAllocationOverflow();
    return nullptr;
  }
  return Malloc(bytes);
}

// A context with no JSContext has no collector to hold off, so the callback runs directly.
void CompilationContext::CallWithGCSuppressed(void (*aCallback)(void*, unsigned), void* aData,
                                              unsigned aNumber) {
  if (mJSContext) {
    mJSContext->EnterGCSuppression();
    aCallback(aData, aNumber);
    mJSContext->LeaveGCSuppression();
    return;
  }
  aCallback(aData, aNumber);
}

}  // namespace js

namespace JS {

js::CompilationContext* CreateCompilationContext() {
  void* block = js_malloc(sizeof(js::CompilationContext));
  if (!block) {
    return nullptr;
  }
  auto* context = new (block) js::CompilationContext();
  if (!context->AllocateOwnNameCollectionPool()) {
    DestroyCompilationContext(context);
    return nullptr;
  }
  return context;
}

void DestroyCompilationContext(js::CompilationContext* aContext) {
  if (!aContext) {
    return;
  }
  aContext->~CompilationContext();
  js_free(aContext);
}

void SetNativeStackQuota(js::CompilationContext* aContext, uint64_t aQuota) {
  // A zero quota sets the limit to 0, an address the stack never grows down to, rather than
  // computing one from the base.
  if (aQuota == 0) {
    aContext->SetStackLimit(0);
    return;
  }
  aContext->SetStackLimit(js::ThreadStackBase() - uintptr_t(aQuota) + 2);
}

// Keeps a tenth of the stack in reserve: 1048576 bytes give 943718, the fraction being dropped.
uint64_t ThreadStackQuotaFromSize(uint64_t aSize) {
  double scaled = double(aSize) * 0.9;
  // A plain cast is undefined at and above 2^63 on the signed path some compilers take.
  if (scaled >= 9223372036854775808.0) {
    // The upper half is converted by taking 2^63 off as a double and adding it back as an integer.
    // Nine tenths of any 64-bit size stays below 2^64, so the sum cannot wrap.
    return uint64_t(scaled - 9223372036854775808.0) + (uint64_t(1) << 63);
  }
  return uint64_t(scaled);
}

bool ReportCompilationErrors(JSContext* aCx, js::CompilationContext* aContext) {
  return aContext->ConvertToRuntimeErrors(aCx, js::CompilationContext::WarningMode::Report);
}

}  // namespace JS
