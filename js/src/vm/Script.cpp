/*
 * Implements script cells and the views of scope cells they depend on. A script begins lazy or
 * compiled; fullyInitFromCompiledData gives a cell its GC-thing list and shared bytecode, and
 * relazify takes them away again. One tagged word, mWarmUpState, holds the warm-up count, an
 * enclosing script, an enclosing scope or JIT data, so code must check the tag before it uses the
 * rest. Questions about scopes go from the bytecode to an index in the GC-thing list and then
 * through ScopeView. The install functions hook tracing, finalizing and frame queries into the
 * collector and the interpreter.
 */
#include "js/src/vm/Script.h"

#include <string.h>

#include <new>

#include "js/src/gc/Compacting.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/SourceNotes.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Does not return, so callers can go on to index the list after their check without another
// branch.
[[noreturn]] void StopIndex() {
  halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(idx < storage_.size())", __LINE__);
}

// While the heap is being compacted a pointer may still name a cell's old place; this gives the
// new one. Null passes through.
gc::Cell* Follow(gc::Cell* aCell) {
  return aCell && gc::IsForwarded(aCell) ? gc::Forwarded(aCell) : aCell;
}

bool IsScopeThing(JS::GCCellPtr aThing) { return aThing && aThing.kind() == JS::TraceKind::Scope; }

// Names start at this word of a kind's binding data (the tracer's table); -1: none.
int FirstNameWord(ScopeKind aKind) {
  // Indexed by the numeric value of ScopeKind, 0 to 16, so a new or renumbered kind needs a
  // matching entry here. Only With has -1, since it has no bindings.
  static const int kWords[] = {3, 1, 2, 2, 2, 2, 2, 2, 2, -1, 1, 1, 2, 2, 4, 3, 1};
  return kWords[size_t(aKind)];
}

// Default until the bytecode format installs its own hook; it notes the gap and returns a length
// of 0.
uint32_t UnknownOpcodeLength(uint8_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the bytecode format's instruction lengths");
  return 0;
}

constinit halvane::Seam<ScriptBytecodeHooks> sBytecodeSeam({.opcodeLength = UnknownOpcodeLength});

// Default when no JIT has installed hooks: there is nothing to release, so the field is just
// cleared.
void NoJitData(BaseScript* aScript) { aScript->clearJitData(); }

void NoJitTrace(Tracer*, BaseScript*) {}

constinit halvane::Seam<ScriptJitHooks> sScriptJitSeam({.releaseJitDataOnFinalize = NoJitData,
                                                        .traceJitData = NoJitTrace});

void TraceScriptCell(Tracer* aTrc, gc::Cell* aScript) {
  static_cast<BaseScript*>(aScript)->traceChildren(aTrc);
}

// finalize() drops the script's share of the bytecode and its JIT data but leaves the GC-thing
// list, which is freed here after it.
void FinalizeScriptCell(gc::Cell* aScript) {
  auto* script = static_cast<BaseScript*>(aScript);
  script->finalize();
  // The GC-thing list is a plain allocation until the collector has a buffer allocator.
  js_free(script->data());
}

}  // namespace

halvane::Seam<ScriptBytecodeHooks>& ScriptBytecodeSeam() { return sBytecodeSeam; }
halvane::Seam<ScriptJitHooks>& ScriptJitSeam() { return sScriptJitSeam; }

// A lazy script has no bytecode to read the count from, so the test has to come before the cast.
uint32_t FrameFixedSlots(BaseScript* aScript) {
  return aScript->isLazy() ? 0 : static_cast<JSScript*>(aScript)->nfixed();
}
uint32_t FrameSlotCount(BaseScript* aScript) {
  return aScript->isLazy() ? 0 : static_cast<JSScript*>(aScript)->bytecode()->nslots();
}
bool FrameIsFunctionScript(BaseScript* aScript) {
  return aScript->immutableFlags() & BaseScript::kIsFunction;
}
// InstallEnvironments puts a wider test, which also counts named-lambda environments, into the
// same hook. Whichever installer runs last decides.
bool FrameNeedsFunctionEnvironment(BaseScript* aScript) {
  if (aScript->isLazy() || !(aScript->immutableFlags() & BaseScript::kIsFunction)) {
    return false;
  }
  ScopeView body(static_cast<JSScript*>(aScript)->bodyScope());
  return body.kind() == ScopeKind::Function && body.environmentShape();
}
// Unlike the other queries this has no lazy case: the script must have its bytecode.
uint32_t FrameLiveFixedSlots(BaseScript* aScript, const uint8_t* aPc) {
  return static_cast<JSScript*>(aScript)->liveFixedSlots(aPc);
}

// Starts from the hooks now installed and replaces five of them, so those set by other modules
// survive.
void InstallScriptFrameQueries() {
  InterpreterFrameHooks frames = GetInterpreterFrameHooks();
  frames.fixedSlots = FrameFixedSlots;
  frames.slotCount = FrameSlotCount;
  frames.isFunctionScript = FrameIsFunctionScript;
  frames.needsFunctionEnvironment = FrameNeedsFunctionEnvironment;
  frames.liveFixedSlots = FrameLiveFixedSlots;
  InterpreterFrameSeam().Install(frames);
}

// Both hook sets are read, changed and installed again for the same reason: the collector's other
// hooks must stay as they are.
void InstallScriptModel() {
  gc::ObjectModelHooks model = gc::GetObjectModelHooks();
  model.traceScript = TraceScriptCell;
  gc::ObjectModelSeam().Install(model);
  gc::CellSweepingHooks sweeping = gc::GetCellSweepingHooks();
  sweeping.finalizeScript = FinalizeScriptCell;
  gc::CellSweepingSeam().Install(sweeping);
}

// ---- Scope views -------------------------------------------------------------------------------

ScopeView::ScopeView(gc::Cell* aScope) : mCell(Follow(aScope)) {}

// The frame slot is the high half of word 0 and the name count the low half. Reading them as two
// 32-bit values relies on a little-endian layout: a word of 0x0000000500000003 means next frame
// slot 5 and 3 names.
uint32_t ScopeView::nextFrameSlot() const {
  const uintptr_t* d = data();
  return d ? reinterpret_cast<const uint32_t*>(d)[1] : 0;
}

uint32_t ScopeView::nameCount() const {
  const uintptr_t* d = data();
  return d ? reinterpret_cast<const uint32_t*>(d)[0] : 0;
}

// Null both for a scope without data and for a kind without names, so callers need a single check.
const uintptr_t* ScopeView::names() const {
  const uintptr_t* d = data();
  int first = FirstNameWord(kind());
  return d && first >= 0 ? d + first : nullptr;
}

// Byte 8 is the lowest byte of word 1, the parameter word of a function scope. In other kinds that
// word means something else, so the kind must be checked first.
bool ScopeView::hasParameterExpressions() const {
  const uintptr_t* d = data();
  return d && (reinterpret_cast<const uint8_t*>(d)[8] & 1);
}

// Bytes 10 and 11 are bits 16 to 31 of word 1. A parameter word of 0x00030001 therefore says that
// there are parameter expressions and that positional formals end at 3. Valid for function scopes
// only.
uint16_t ScopeView::positionalFormalEnd() const {
  const uintptr_t* d = data();
  if (!d) {
    return 0;
  }
  uint16_t end;
  memcpy(&end, reinterpret_cast<const uint8_t*>(d) + 10, sizeof(end));
  return end;
}

// Does not look at the kind: the caller must know that this is a function scope.
const uintptr_t* ScopeView::functionNames() const {
  const uintptr_t* d = data();
  return d ? d + FirstNameWord(ScopeKind::Function) : nullptr;
}

// Word 2 of a function scope's data holds the canonical function. The data block lies outside the
// cell, so the store is reported to the collector with the old and new values. Without data the
// call does nothing.
void ScopeView::setCanonicalFunction(JSObject* aFunction) {
  uintptr_t* d = data();
  if (!d) {
    return;
  }
  auto** field = reinterpret_cast<gc::Cell**>(&d[2]);
  gc::Cell* previous = *field;
  *field = reinterpret_cast<gc::Cell*>(aFunction);
  gc::PostWriteBarrierCellField(field, previous, *field);
}

// ---- Cells -------------------------------------------------------------------------------------

void BaseScript::initCell(JSObject* aFunction, JSObject* aSourceObject, const SourceExtent& aExtent,
                          uint32_t aImmutableFlags) {
  // No JIT in this build: calls start in the interpreter.
  mJitCodeEntry = 0;
  // The tag sits in the low two bits and the count above them, so the bare tag is a count of 0.
  mWarmUpState = kTagCount;
  mFunction = nullptr;
  mSourceObject = nullptr;
  // The barriers are told that the old value was null, as these are the first stores into the
  // cell. The list and the bytecode start as null, so a script abandoned halfway has nothing there
  // to trace or free.
  auto** functionField = reinterpret_cast<gc::Cell**>(&mFunction);
  auto** sourceField = reinterpret_cast<gc::Cell**>(&mSourceObject);
  mFunction = aFunction;
  gc::PostWriteBarrierCellField(functionField, nullptr, *functionField);
  mSourceObject = aSourceObject;
  gc::PostWriteBarrierCellField(sourceField, nullptr, *sourceField);
  mExtent = aExtent;
  mImmutableFlags = aImmutableFlags;
  mMutableFlags = 0;
  mData = nullptr;
  mSharedData = nullptr;
}

// Replaces the list without freeing the old one: the caller must have kept the old pointer if it
// is to be freed.
void BaseScript::swapData(PrivateScriptData* aData) {
  PrivateScriptData* old = mData;
  // During incremental marking, things reachable when marking began must still be marked even
  // though this edge goes away.
  if (old && zoneHeap()->needsIncrementalBarrier()) {
    // The old list's things stay marked for this collection.
    for (uint32_t i = 0; i < old->thingCount; ++i) {
      if (old->things()[i]) {
        gc::PreWriteBarrierCell(old->things()[i].asCell());
      }
    }
  }
  mData = aData;
}

BaseScript* BaseScript::createLazy(JSContext* aCx, uint32_t aThingCount, JSObject* aFunction,
                                   JSObject* aSourceObject, const SourceExtent& aExtent,
                                   uint32_t aImmutableFlags) {
  auto* script = reinterpret_cast<BaseScript*>(gc::AllocateTenuredCell(aCx, gc::AllocKind::Script));
  if (!script) {
    return nullptr;
  }
  script->initCell(aFunction, aSourceObject, aExtent, aImmutableFlags);
  // A script that uses member initializers needs the block even with no things, because the
  // initializer fields are kept in it.
  if (aThingCount > 0 || (aImmutableFlags & kUseMemberInitializers)) {
    PrivateScriptData* data = PrivateScriptData::New(aThingCount);
    if (!data) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    // Attached only once it exists; until then the cell has a null list, so the failure path above
    // can leave it to the collector.
    script->swapData(data);
  }
  return script;
}

// Adding 4 raises the count by one and leaves the tag bits alone. It does nothing at the maximum,
// or when the word holds a pointer, which the addition would corrupt.
void BaseScript::incWarmUpCount() {
  if (warmUpTag() == kTagCount && warmUpCount() < kMaxWarmUpCount) {
    mWarmUpState += 4;
  }
}

ScriptSource* BaseScript::scriptSource() const {
  return ScriptSourceObject::sourceOf(mSourceObject);
}

// Cell alignment leaves the pointer's low two bits free for the tag. Whatever the word held
// before, such as a count, is lost.
void BaseScript::setEnclosingScript(BaseScript* aEnclosing) {
  mWarmUpState = reinterpret_cast<uintptr_t>(aEnclosing) | kTagEnclosingScript;
}

// Moves a lazy script from knowing its enclosing script to knowing its enclosing scope. The edge
// to the script disappears, so during incremental marking it is first passed to the barrier.
void BaseScript::setEnclosingScope(gc::Cell* aScope) {
  if (warmUpTag() == kTagEnclosingScript) {
    auto* previous = reinterpret_cast<gc::Cell*>(mWarmUpState & ~uintptr_t(3));
    if (previous && previous->zoneHeap()->needsIncrementalBarrier()) {
      gc::PreWriteBarrierCell(previous);
    }
  }
  mWarmUpState = reinterpret_cast<uintptr_t>(aScope) | kTagEnclosingScope;
}

// Without the scope tag the answer comes from the list: its first thing is taken to be the
// script's outermost own scope, and that scope's parent is the enclosing one. An empty list stops
// the program.
gc::Cell* BaseScript::enclosingScope() const {
  if (warmUpTag() == kTagEnclosingScope) {
    return reinterpret_cast<gc::Cell*>(mWarmUpState & ~uintptr_t(3));
  }
  if (!mData || mData->thingCount == 0) {
    StopIndex();
  }
  return ScopeView(mData->things()[0].asCell()).enclosing();
}

// Resets the tag after the JIT data is released, and clears mSharedData before giving up the
// reference, so a second call would find nothing to release.
void BaseScript::finalize() {
  if (warmUpTag() == kTagJitData) {
    GetScriptJitHooks().releaseJitDataOnFinalize(this);
    mWarmUpState = kTagCount;
  }
  SharedBytecodeData* shared = mSharedData;
  mSharedData = nullptr;
  if (shared) {
    shared->Release();
  }
}

// Counts the cell and its own list. The bytecode is reference counted and may belong to several
// scripts, so it is left out.
size_t BaseScript::heapSize(size_t (*aMallocSizeOf)(const void*)) const {
  size_t n = gc::ThingSize(gc::AllocKind::Script);
  if (mData) {
    n += aMallocSizeOf(mData);
  }
  return n;
}

// Treats the word according to its tag. A count holds no pointer and is passed over; JIT data is
// left to the hook; the other two tags cover a cell pointer that must be stripped of its tag
// before it is traced.
void BaseScript::traceWarmUpState(Tracer* aTrc) {
  uintptr_t tag = warmUpTag();
  if (tag == kTagJitData) {
    if (mWarmUpState) {
      GetScriptJitHooks().traceJitData(aTrc, this);
    }
    return;
  }
  if (tag != kTagEnclosingScript && tag != kTagEnclosingScope) {
    return;
  }
  auto* cell = reinterpret_cast<gc::Cell*>(mWarmUpState & ~uintptr_t(3));
  if (!cell) {
    return;
  }
  JS::TraceKind kind = tag == kTagEnclosingScript ? JS::TraceKind::Script : JS::TraceKind::Scope;
  const char* name = tag == kTagEnclosingScript ? "enclosingScript" : "enclosingScope";
  // Tracing may have moved the cell, so the pointer is written back with the same tag.
  if (aTrc->dispatch(kind, &cell, name)) {
    mWarmUpState = reinterpret_cast<uintptr_t>(cell) | tag;
  }
}

// Reports each edge of the script to the tracer. Empty entries of the list are skipped, as they
// have no cell to trace.
void BaseScript::traceChildren(Tracer* aTrc) {
  (void)TraceEdgeOfKind(aTrc, &mFunction, JS::TraceKind::Object, "function");
  (void)TraceEdgeOfKind(aTrc, &mSourceObject, JS::TraceKind::Object, "sourceObject");
  traceWarmUpState(aTrc);
  if (mData) {
    for (uint32_t i = 0; i < mData->thingCount; ++i) {
      if (mData->things()[i]) {
        JS::TraceGCCellPtrEdge(aTrc, &mData->things()[i], "script-gcthing");
      }
    }
  }
}

// ---- Full scripts ------------------------------------------------------------------------------

JSScript* JSScript::fromCompiledData(JSContext* aCx, const CompiledScriptData& aData) {
  auto* script = reinterpret_cast<JSScript*>(gc::AllocateTenuredCell(aCx, gc::AllocKind::Script));
  if (!script) {
    return nullptr;
  }
  // Sets the cell to a valid empty state first: the shared initializer below reads its tag, list
  // and bytecode fields.
  script->initCell(aData.function, aData.sourceObject, aData.extent, aData.immutableFlags);
  if (!fullyInitFromCompiledData(aCx, script, aData)) {
    return nullptr;
  }
  return script;
}

// Fills in a new cell or a lazy one; the enclosing-scope tag tells them apart. The only step that
// can fail is the allocation of the new list, and it comes before the new contents are stored, so
// a lazy script can be put back as it was.
bool JSScript::fullyInitFromCompiledData(JSContext* aCx, BaseScript* aScript,
                                         const CompiledScriptData& aData) {
  bool wasLazy = aScript->warmUpTag() == kTagEnclosingScope;
  uintptr_t lazyScope = 0;
  uint32_t lazyFlags = 0;
  PrivateScriptData* lazyData = nullptr;
  // The lazy state is set aside rather than dropped: the failure path restores it, and the member
  // initializers are later copied out of the old list.
  if (wasLazy) {
    lazyScope = aScript->mWarmUpState;
    lazyFlags = aScript->mMutableFlags;
    lazyData = aScript->mData;
    aScript->mWarmUpState = kTagCount;
    aScript->mData = nullptr;
  }
  PrivateScriptData* data = PrivateScriptData::New(aData.gcThingCount);
  if (!data) {
    aCx->ReportOutOfMemory();
    // Back to lazy, so that a later call can try to compile the function again.
    if (wasLazy) {
      aScript->mMutableFlags = lazyFlags;
      aScript->mWarmUpState = lazyScope;
      aScript->mData = lazyData;
    }
    // A failed script keeps no bytecode, whether it was lazy or new.
    if (aScript->mSharedData) {
      aScript->mSharedData->Release();
      aScript->mSharedData = nullptr;
    }
    return false;
  }
  for (uint32_t i = 0; i < aData.gcThingCount; ++i) {
    data->things()[i] = aData.gcThings[i];
  }
  // The lazy record's flags are what parsing knew; compiling the body knows the rest.
  if (aData.isDelazification) {
    aScript->mImmutableFlags = aData.immutableFlags;
  }
  if (aScript->mImmutableFlags & kUseMemberInitializers) {
    // When a lazy script is compiled, the initializers already recorded in it win over those in
    // the compiled data.
    if (aData.isDelazification && lazyData && lazyData->memberInitializersValid) {
      data->memberInitializersValid = lazyData->memberInitializersValid;
      data->memberInitializers = lazyData->memberInitializers;
    } else {
      // Bit 31 of the compiled word says whether the count is valid and the low 31 bits are the
      // count: 0x80000002 means valid, 2. The stored field's own bit 31 is kept.
      data->memberInitializersValid = aData.memberInitializers >> 31;
      data->memberInitializers =
          (data->memberInitializers & 0x80000000u) | (aData.memberInitializers & 0x7FFFFFFFu);
    }
  }
  aScript->swapData(data);
  // Freed only now, because the member initializers were read from it above.
  js_free(lazyData);
  // The new reference is taken before the old one is released. If both are the same object, the
  // reverse order could destroy it in between.
  if (aData.sharedData) {
    aData.sharedData->AddRef();
  }
  if (aScript->mSharedData) {
    aScript->mSharedData->Release();
  }
  aScript->mSharedData = aData.sharedData;
  // Has to follow the stores above: bodyScope() finds the scope's index in the new bytecode and
  // the scope itself in the new list.
  if ((aScript->mImmutableFlags & kIsFunction) && aScript->mFunction && aScript->mSharedData) {
    // The function object's own link to its script is the function model's to set.
    gc::Cell* body = static_cast<JSScript*>(aScript)->bodyScope();
    if (body && ScopeView(body).kind() == ScopeKind::Function) {
      ScopeView(body).setCanonicalFunction(aScript->mFunction);
    }
  }
  return true;
}

// Turns a compiled script back into a lazy one. What the lazy form needs, the enclosing scope and
// the function length, is read first, since both may come from data that is released further down.
void JSScript::relazify() {
  gc::Cell* scope = warmUpTag() == kTagEnclosingScope
                        ? reinterpret_cast<gc::Cell*>(mWarmUpState & ~uintptr_t(3))
                        : enclosingScope();
  if (mSharedData) {
    setLazyFunctionLength(bytecode()->functionLength());
  }
  if (hasScriptCounts()) {
    destroyScriptCounts();
  }
  // swapData runs its barrier over the old list, so the list can be freed only after the call.
  PrivateScriptData* old = mData;
  swapData(nullptr);
  js_free(old);
  if (mSharedData) {
    mSharedData->Release();
    mSharedData = nullptr;
  }
  // Stored last; this is the tag by which fullyInitFromCompiledData recognises a lazy script. The
  // warm-up count is lost.
  mWarmUpState = reinterpret_cast<uintptr_t>(scope) | kTagEnclosingScope;
}

// The notes stop tryNotesIndex units of 4 bytes before the arrays: an arrays offset of 200 and an
// index of 2 give byte 192.
const uint8_t* JSScript::notesEnd() const {
  const ScriptBytecodeData* b = bytecode();
  return b->bytes() + b->arraysOffset() - 4 * b->tryNotesIndex();
}

// Checks the index against the list but not the kind of thing found there: the caller must pass
// the index of a scope.
gc::Cell* JSScript::gcThingScope(uint32_t aIndex) const {
  if (!mData || aIndex >= mData->thingCount) {
    StopIndex();
  }
  return mData->things()[aIndex].asCell();
}

gc::Cell* JSScript::bodyScope() const { return gcThingScope(bytecode()->bodyScopeThingIndex()); }

uint32_t JSScript::lineAtPC(const uint8_t* aPc, uint32_t* aColumn) const {
  // Without a pc the line is 0 and the column is not written.
  if (!aPc) {
    return 0;
  }
  return LineAndColumnAtOffset(mExtent.lineno, mExtent.column, notes(), notesEnd(), code(), aPc,
                               aColumn);
}

uint32_t JSScript::lineExtent(uint32_t* aColumn) const {
  return LineExtentOfNotes(mExtent.lineno, mExtent.column, notes(), notesEnd(), aColumn);
}

// Finds the innermost scope note covering aPc by binary search. Take notes 0 (bytes 0 to 99), 1
// (10 to 19, parent 0) and 2 (30 to 39, parent 0) and offset 25. The first mid is 1, which ended
// at 20, so its parent 0 matches; the search goes on to the right, finds that note 2 starts too
// late, and returns the scope of note 0.
gc::Cell* JSScript::lookupScope(const uint8_t* aPc) const {
  const ScriptBytecodeData* b = bytecode();
  uint32_t n = b->scopeNoteCount();
  if (n == 0) {
    return nullptr;
  }
  uint64_t offset = uint64_t(aPc - code());
  gc::Cell* found = nullptr;
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    ScopeNote note = b->scopeNote(mid);
    if (offset < note.start) {
      hi = mid;
      continue;
    }
    // Notes are sorted by start; an enclosing note of mid starts earlier, so walk its parents.
    uint32_t i = mid;
    // Going below lo is pointless: found already holds what earlier rounds settled for those
    // notes.
    while (i >= lo) {
      ScopeNote candidate = b->scopeNote(i);
      if (offset < uint64_t(candidate.start) + candidate.length) {
        // A covering note without a scope resets the result to null, and innermostScope then falls
        // back to the body scope.
        found =
            candidate.index == ScopeNote::kNoScopeIndex ? nullptr : gcThingScope(candidate.index);
        break;
      }
      if (candidate.parent == ScopeNote::kNoParent) {
        break;
      }
      i = candidate.parent;
    }
    // A match does not end the search: a note further right may start later and still cover the
    // offset, and it would be the more deeply nested one.
    lo = mid + 1;
  }
  return found;
}

gc::Cell* JSScript::innermostScope(const uint8_t* aPc) const {
  gc::Cell* scope = lookupScope(aPc);
  return scope ? scope : bodyScope();
}

// Counts the fixed slots, from 0 up, that may hold a live value at aPc. Slots of the body scope
// are live throughout; beyond them the innermost scope at aPc decides.
uint32_t JSScript::liveFixedSlots(const uint8_t* aPc) const {
  ScopeView body(bodyScope());
  ScopeKind bodyKind = body.kind();
  // A function scope does not record where its vars end (the stencil does not say which of its
  // names are formals), so every fixed slot of a function stays live: clearing its vars would
  // lose them at the first collection.
  uint32_t always = bodyKind == ScopeKind::Function ? nfixed()
                    : (bodyKind == ScopeKind::StrictEval || bodyKind == ScopeKind::Module)
                        ? body.nextFrameSlot()
                        : 0;
  // Every slot is live already, so no lookup can add to the answer.
  if (always == nfixed()) {
    return always;
  }
  gc::Cell* scope = lookupScope(aPc);
  // A with scope has no bindings and no frame slots of its own, so the nearest other scope around
  // it gives the limit.
  while (scope && ScopeView(scope).kind() == ScopeKind::With) {
    scope = ScopeView(scope).enclosing();
  }
  if (!scope) {
    return always;
  }
  ScopeView view(scope);
  switch (view.kind()) {
    case ScopeKind::FunctionBodyVar:
    case ScopeKind::Lexical:
    case ScopeKind::SimpleCatch:
    case ScopeKind::Catch:
    case ScopeKind::NamedLambda:
    case ScopeKind::StrictNamedLambda:
    case ScopeKind::FunctionLexical:
    case ScopeKind::ClassBody:
      // Slots are handed out from the outside in, so this limit takes in the enclosing scopes too:
      // a block that starts at slot 2 with 3 frame bindings gives 5, and slots 0 to 4 are live.
      return view.nextFrameSlot();
    default:
      return always;
  }
}

// Takes the first such scope in the list. The caller must know that the script has one, as the
// program stops otherwise.
gc::Cell* JSScript::functionExtraBodyVarScope() const {
  for (uint32_t i = 0; mData && i < mData->thingCount; ++i) {
    JS::GCCellPtr thing = mData->things()[i];
    if (IsScopeThing(thing) && ScopeView(thing.asCell()).kind() == ScopeKind::FunctionBodyVar) {
      return thing.asCell();
    }
  }
  halvane::detail::StopWithReason("HLV_CRASH(Function extra body var scope not found)", __LINE__);
}

// Tells whether a positional formal is closed over, by bit 0 of its name word. With parameter
// expressions the answer is false for any slot. Otherwise the slot must lie below the positional
// end of a function scope, or the program stops.
bool JSScript::formalIsAliased(uint32_t aArgSlot) const {
  ScopeView body(bodyScope());
  if (body.kind() == ScopeKind::Function && body.hasParameterExpressions()) {
    return false;
  }
  uint16_t end = body.kind() == ScopeKind::Function ? body.positionalFormalEnd() : 0;
  const uintptr_t* names = body.kind() == ScopeKind::Function ? body.functionNames() : nullptr;
  if (names && aArgSlot < end) {
    return names[aArgSlot] & 1;
  }
  halvane::detail::StopWithReason("HLV_CRASH(Argument slot not found)", __LINE__);
}

// Both flags must be set before any name is looked at; one closed-over formal is then enough.
// Other body scopes have no formals and give false.
bool JSScript::anyFormalIsForwarded() const {
  if ((mImmutableFlags & (kArgumentsHasVarBinding | kAlwaysNeedsArgsObj)) !=
      (kArgumentsHasVarBinding | kAlwaysNeedsArgsObj)) {
    return false;
  }
  ScopeView body(bodyScope());
  if (body.kind() != ScopeKind::Function) {
    return false;
  }
  const uintptr_t* names = body.functionNames();
  for (uint16_t i = 0; names && i < body.positionalFormalEnd(); ++i) {
    if (names[i] & 1) {
      return true;
    }
  }
  return false;
}

// The flags are tested first, so formalIsAliased, which stops on an unknown slot, runs only for
// scripts that have both.
bool JSScript::formalLivesInArgumentsObject(uint32_t aArgSlot) const {
  return (mImmutableFlags & (kArgumentsHasVarBinding | kAlwaysNeedsArgsObj)) ==
             (kArgumentsHasVarBinding | kAlwaysNeedsArgsObj) &&
         !formalIsAliased(aArgSlot);
}

// Walks outwards from the eval's own body scope, so a function at any distance counts, not just
// the direct parent.
bool JSScript::isDirectEvalInFunction() const {
  if (!(mImmutableFlags & kIsForEval)) {
    return false;
  }
  for (gc::Cell* scope = bodyScope(); scope; scope = ScopeView(scope).enclosing()) {
    if (ScopeView(scope).kind() == ScopeKind::Function) {
      return true;
    }
  }
  return false;
}

// A with scope counts without a look at its shape, because its environment is made from an object
// at run time and the cell has none. Function and named-lambda scopes are passed over: they are
// not inner scopes of the body.
bool JSScript::innerScopesNeedEnvironment() const {
  for (uint32_t i = 0; mData && i < mData->thingCount; ++i) {
    JS::GCCellPtr thing = mData->things()[i];
    if (!IsScopeThing(thing)) {
      continue;
    }
    ScopeView scope(thing.asCell());
    switch (scope.kind()) {
      case ScopeKind::With:
        return true;
      case ScopeKind::FunctionBodyVar:
      case ScopeKind::Lexical:
      case ScopeKind::SimpleCatch:
      case ScopeKind::Catch:
      case ScopeKind::FunctionLexical:
      case ScopeKind::ClassBody:
        if (scope.environmentShape()) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

bool JSScript::isModule() const { return ScopeView(bodyScope()).kind() == ScopeKind::Module; }

// Reads the data without a check: call it only on a script for which isModule() holds.
JSObject* JSScript::module() const {
  // A module scope's data keeps its module at word 3 ("scope module").
  return reinterpret_cast<JSObject*>(ScopeView(bodyScope()).data()[3]);
}

const char* ScriptFileName(const BaseScript* aScript) {
  return aScript->scriptSource()->filename();
}

// Describes the place of a direct eval from the bytecode at aPc, which must point at one of the
// eval opcodes 124 to 127. The line is not looked up in the source notes: it is the operand of the
// instruction that follows the eval.
DirectEvalCaller DescribeDirectEvalCaller(const JSScript* aScript, const uint8_t* aPc) {
  constexpr uint8_t kOpEval = 124;
  constexpr uint8_t kOpSpreadEval = 125;
  constexpr uint8_t kOpStrictSpreadEval = 127;
  constexpr uint8_t kOpLineno = 237;
  DirectEvalCaller out;
  ScriptSource* source = aScript->scriptSource();
  out.fileName = source->filename();
  // The two spread forms are one byte long, the other two forms three, and the line instruction
  // starts right after.
  size_t evalLength = (*aPc == kOpSpreadEval || *aPc == kOpStrictSpreadEval) ? 1 : 3;
  HLV_RELEASE_ASSERT(*aPc >= kOpEval && *aPc <= kOpStrictSpreadEval);
  const uint8_t* lineno = aPc + evalLength;
  HLV_RELEASE_ASSERT(*lineno == kOpLineno);
  out.line = uint32_t(lineno[1]) | uint32_t(lineno[2]) << 8 | uint32_t(lineno[3]) << 16 |
             uint32_t(lineno[4]) << 24;
  out.pcOffset = uint32_t(aPc - aScript->code());
  out.mutedErrors = source->mutedErrors();
  return out;
}

// Each option either sets or clears its bit, so old values do not linger. Without aWithRunFlags
// bits 6 and 7 stay as they came in: flags of 0xF8 with the three options off become 0xC0.
uint32_t CopyOptionFlags(const ScriptOptionFlags& aOptions, uint32_t aFlags, bool aWithRunFlags) {
  auto set = [&](uint32_t aBit, bool aOn) { aFlags = aOn ? aFlags | aBit : aFlags & ~aBit; };
  set(1u << 3, aOptions.option3);
  set(1u << 4, aOptions.option4);
  set(1u << 5, aOptions.option5);
  if (aWithRunFlags) {
    set(1u << 7, aOptions.isRunOnce);
    set(1u << 6, aOptions.noScriptRval);
  }
  return aFlags;
}

bool JSScript::hasGlobalBodyScope() const {
  ScopeKind kind = ScopeView(bodyScope()).kind();
  return kind == ScopeKind::Global || kind == ScopeKind::NonSyntactic;
}

// Only function scopes have a positional end in their data, so other kinds answer 0 without
// reading it.
uint16_t JSScript::numPositionalFormals() const {
  ScopeView body(bodyScope());
  return body.kind() == ScopeKind::Function ? body.positionalFormalEnd() : 0;
}

bool JSScript::hasParameterExpressions() const {
  ScopeView body(bodyScope());
  return body.kind() == ScopeKind::Function && body.hasParameterExpressions();
}

// Lowers the warm-up count to the threshold so that the script has to warm up again. With a
// threshold of 100 a count of 250 becomes 100, while one of 80 stays and is not recorded as a
// delay.
void JSScript::delayOptimizedWarmUp(uint32_t aThreshold) {
  if (warmUpTag() != kTagCount || warmUpCount() <= aThreshold) {
    return;
  }
  // The low byte of the mutable flags counts these resets and stays at 255, since one more would
  // carry into the flags above it.
  if ((mMutableFlags & 0xFF) != 0xFF) {
    ++mMutableFlags;
  }
  // Capped so that the stored count never exceeds the maximum at which incWarmUpCount stops.
  uint32_t count = aThreshold < kMaxWarmUpCount ? aThreshold : kMaxWarmUpCount;
  mWarmUpState = uintptr_t(count) << 2 | kTagCount;
}

}  // namespace js
