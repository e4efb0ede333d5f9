#include "js/src/frontend/CompilationStencil.h"

#include <string.h>

#include <new>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

// CompilationStencil

CompilationStencil::CompilationStencil() : items(&mStorage), atoms(&mStorage) {}

CompilationStencil* CompilationStencil::Create() {
  void* memory = js_malloc(sizeof(CompilationStencil));
  return memory ? new (memory) CompilationStencil() : nullptr;
}

void ReleaseCompilationStencil(CompilationStencil* aStencil) {
  uint64_t count = aStencil->mRefCount.load(std::memory_order_relaxed);
  const uint64_t refCount_ = count;  // named for the stop text
  HLV_RELEASE_ASSERT(refCount_ > 0);
  if (aStencil->mRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  aStencil->~CompilationStencil();
  js_free(aStencil);
}

const ScriptThingRef* CompilationStencil::GCThingSpan(uint32_t aScriptIndex,
                                                      uint32_t* aLength) const {
  const StencilScript& script = items.scripts[aScriptIndex];
  size_t len = items.gcThings.Length();
  size_t aStart = script.gcThingsStart;
  size_t aLength_ = script.gcThingsLength;
  if (!(aStart <= len && aLength_ <= len - aStart)) {
    halvane::detail::StopWithReason(
        "HLV_RELEASE_ASSERT(aStart <= len && (aLength == dynamic_extent || (aLength <= len - "
        "aStart)))",
        __LINE__);
  }
  *aLength = uint32_t(aLength_);
  return items.gcThings.Begin() + aStart;
}

bool CompilationStencil::IsModule() const {
  const size_t idx = 0;
  const auto& storage_ = items.scriptExtras;  // named for the stop text
  HLV_RELEASE_ASSERT(idx < storage_.Length());
  return storage_[idx].immutableFlags & kImmutableFlagIsModule;
}

namespace {

bool IsValidAtom(const ParserAtomTable& aAtoms, ParserAtomRef aRef, bool aNullAllowed) {
  if (aRef == kNullAtom) return aNullAllowed;
  if (IsTableAtom(aRef)) return aRef - kTableAtomBase < aAtoms.Count();
  if (aRef >= kLength3StaticBase)
    return aRef - kLength3StaticBase >= 100 && aRef - kLength3StaticBase <= 255;
  if (aRef >= kLength2StaticBase) return aRef - kLength2StaticBase < 64 * 64;
  if (aRef >= kLength1StaticBase) return aRef - kLength1StaticBase <= 0xFF;
  if (aRef >= kWellKnownAtomBase) return aRef - kWellKnownAtomBase < js::kCommonNamesTableLength;
  return false;
}

bool IsThingOperand(JOF aKind) {
  switch (aKind) {
    case JOF::Gcthing:
    case JOF::Atom:
    case JOF::Object:
    case JOF::Regexp:
    case JOF::Scope:
    case JOF::Bigint:
    case JOF::String:
      return true;
    default:
      return false;
  }
}

bool ValidImage(const ImmutableScriptData& aData, uint32_t aThingCount) {
  size_t length = aData.code.Length();
  if (aData.mainOffset > length || aData.nslots < aData.nfixed) return false;
  const uint8_t* code = aData.code.Begin();
  for (size_t offset = 0; offset < length;) {
    if (code[offset] >= JSOP_LIMIT) return false;
    JSOp op = JSOp(code[offset]);
    size_t opLength = CodeSpec(op).length;
    if (opLength == 0 || opLength > length - offset) return false;
    JOF kind = OperandKind(op);
    if (IsThingOperand(kind) && (opLength < 5 || GET_UINT32(code + offset) >= aThingCount)) {
      return false;
    }
    if (kind == JOF::Jump) {
      int64_t target = int64_t(offset) + GET_JUMP_OFFSET(code + offset);
      if (target < 0 || uint64_t(target) >= length) return false;
    }
    offset += opLength;
  }
  for (uint32_t resume : aData.resumeOffsets) {
    if (resume >= length) return false;
  }
  size_t noteCount = aData.scopeNotes.Length();
  for (const ScopeNote& note : aData.scopeNotes) {
    if (note.index != ScopeNote::kNoScopeIndex && note.index >= aThingCount) return false;
    if (note.parent != ScopeNote::kNoParent && note.parent >= noteCount) return false;
    if (note.start > length || note.length > length - note.start) return false;
  }
  for (const TryNote& note : aData.tryNotes) {
    if (note.start > length || note.length > length - note.start) return false;
  }
  return true;
}

}  // namespace

bool CompilationStencil::Validate() const {
  const auto& g = items;
  size_t scriptCount = g.scripts.Length();
  size_t scopeCount = g.scopes.Length();
  if (scriptCount == 0) return false;
  if (!g.scriptExtras.Empty() && g.scriptExtras.Length() != scriptCount) return false;
  if (g.scopeBindingStarts.Length() != scopeCount) return false;
  for (size_t i = 0; i < scopeCount; ++i) {
    const StencilScope& scope = g.scopes[i];
    if (uint8_t(scope.kind) > uint8_t(ScopeKind::WasmFunction)) return false;
    if ((scope.flags & kScopeHasEnclosing) && scope.enclosingScopeIndex >= scopeCount) {
      return false;
    }
    if (scope.functionIndex >= scriptCount) return false;
    uint32_t start = g.scopeBindingStarts[i];
    uint32_t end = i + 1 < scopeCount ? g.scopeBindingStarts[i + 1] : g.scopeBindings.Length();
    if (start > end || end > g.scopeBindings.Length()) return false;
  }
  for (BindingNameEntry entry : g.scopeBindings) {
    if (!IsValidAtom(atoms, entry & kBindingAtomMask, false)) return false;
  }
  for (const StencilRegExp& regExp : g.regExps) {
    if (!IsValidAtom(atoms, regExp.pattern, false) || (regExp.flags & ~0xFFu)) return false;
  }
  // Regular expressions and big integers are read back from the source text; without the text
  // they are checked when it is fetched.
  if (source.data.HasSourceText()) {
    size_t sourceLength = source.data.Length();
    for (const StencilBigInt& bigInt : g.bigInts) {
      if (bigInt.sourceBegin > sourceLength ||
          bigInt.sourceLength > sourceLength - bigInt.sourceBegin) {
        return false;
      }
    }
  }
  for (const ObjectTemplate& record : g.objectTemplates) {
    if (record.codeStart > g.templateCode.Length() ||
        record.codeLength > g.templateCode.Length() - record.codeStart ||
        record.kind() >= ObjectTemplateKind::Invalid) {
      return false;
    }
    // Every instruction, whole and with a known opcode; keys and strings name atoms.
    ObjectTemplateReader reader(
        std::span<const uint8_t>(g.templateCode.Begin() + record.codeStart, record.codeLength));
    TemplateInstruction insn;
    size_t end = 0;
    while (reader.Next(&insn)) {
      if (insn.op == TemplateOp(0)) return false;
      if (!(insn.key & kTemplateIndexKey) && record.kind() != ObjectTemplateKind::Array &&
          record.kind() != ObjectTemplateKind::CallSiteObject &&
          !IsValidAtom(atoms, insn.key, false)) {
        return false;
      }
      if (insn.op == TemplateOp::ConstString && !IsValidAtom(atoms, uint32_t(insn.value), false)) {
        return false;
      }
      end = reader.Position();
    }
    if (end != record.codeLength) return false;
  }
  for (ScriptThingRef thing : g.gcThings) {
    uint32_t index = thing & kThingIndexMask;
    switch (ThingKind(thing)) {
      case 0:
        if (thing != kThingNull) return false;
        break;
      case 1:
      case 2:
        if (!IsValidAtom(atoms, thing, false)) return false;
        break;
      case 3:
        if (index >= g.bigInts.Length()) return false;
        break;
      case 4:
        if (index >= g.objectTemplates.Length()) return false;
        break;
      case 5:
        if (index >= g.regExps.Length()) return false;
        break;
      case 6:
        if (index >= scopeCount) return false;
        break;
      case 7:
        if (index == 0 || index >= scriptCount) return false;
        break;
      case 8:
        if (thing != kThingEmptyGlobalScope) return false;
        break;
      default:
        return false;
    }
  }
  for (size_t i = 0; i < scriptCount; ++i) {
    const StencilScript& script = g.scripts[i];
    if (script.gcThingsStart > g.gcThings.Length() ||
        script.gcThingsLength > g.gcThings.Length() - script.gcThingsStart) {
      return false;
    }
    if (!IsValidAtom(atoms, script.functionName, true)) return false;
    if ((script.scriptFlags & kScriptHasLazyEnclosingScope) &&
        (ThingKind(script.lazyEnclosingScope) != 6 ||
         (script.lazyEnclosingScope & kThingIndexMask) >= scopeCount)) {
      return false;
    }
    if (i < g.scriptExtras.Length()) {
      const StencilScriptExtra& extra = g.scriptExtras[i];
      if (extra.sourceStart > extra.sourceEnd || extra.toStringStart > extra.toStringEnd) {
        return false;
      }
    }
    if (SharedImmutableScriptData* shared = g.sharedData.Get(uint32_t(i))) {
      if (!ValidImage(*shared->data, script.gcThingsLength)) return false;
    }
  }
  return true;
}

namespace {

template <typename T, size_t N, class P>
size_t VectorSize(const EngineVector<T, N, P>& aVector, size_t (*aMallocSizeOf)(const void*)) {
  return aVector.UsesInlineStorage() || aVector.Capacity() == 0 ? 0
                                                                : aMallocSizeOf(aVector.Begin());
}

}  // namespace

size_t CompilationStencil::SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  const auto& g = items;
  size_t bytes =
      VectorSize(g.scripts, aMallocSizeOf) + VectorSize(g.scriptExtras, aMallocSizeOf) +
      VectorSize(g.gcThings, aMallocSizeOf) + VectorSize(g.scopes, aMallocSizeOf) +
      VectorSize(g.scopeBindingStarts, aMallocSizeOf) + VectorSize(g.scopeBindings, aMallocSizeOf) +
      VectorSize(g.regExps, aMallocSizeOf) + VectorSize(g.bigInts, aMallocSizeOf) +
      VectorSize(g.objectTemplates, aMallocSizeOf) + VectorSize(g.templateCode, aMallocSizeOf) +
      VectorSize(atoms.Records(), aMallocSizeOf);
  for (const ParserAtom* atom : atoms.Records()) bytes += aMallocSizeOf(atom);
  for (size_t i = 0; i < g.scripts.Length(); ++i) {
    // Shared images are counted at the first script that holds them.
    SharedImmutableScriptData* shared = g.sharedData.Get(uint32_t(i));
    bool first = shared != nullptr;
    for (size_t j = 0; first && j < i; ++j) first = g.sharedData.Get(uint32_t(j)) != shared;
    if (!first) continue;
    const ImmutableScriptData& d = *shared->data;
    bytes += aMallocSizeOf(shared) + aMallocSizeOf(shared->data) +
             VectorSize(d.code, aMallocSizeOf) + VectorSize(d.notes, aMallocSizeOf) +
             VectorSize(d.resumeOffsets, aMallocSizeOf) + VectorSize(d.scopeNotes, aMallocSizeOf) +
             VectorSize(d.tryNotes, aMallocSizeOf);
  }
  return bytes;
}

namespace {

template <typename T, size_t N, class P>
bool SameArray(const EngineVector<T, N, P>& aA, const EngineVector<T, N, P>& aB) {
  return aA.Length() == aB.Length() &&
         (aA.Empty() || memcmp(aA.Begin(), aB.Begin(), aA.Length() * sizeof(T)) == 0);
}

bool SameAtom(const ParserAtom* aA, const ParserAtom* aB) {
  if (!aA || !aB) return aA == aB;
  return aA->length == aB->length && aA->flags == aB->flags &&
         memcmp(aA->chars, aB->chars, aA->length * sizeof(char16_t)) == 0;
}

}  // namespace

bool CompilationStencil::SameContents(const CompilationStencil& aOther) const {
  const auto& a = items;
  const auto& b = aOther.items;
  if (lazyParsing != aOther.lazyParsing || lazyFunctionKey != aOther.lazyFunctionKey ||
      !SameArray(a.scripts, b.scripts) || !SameArray(a.scriptExtras, b.scriptExtras) ||
      !SameArray(a.gcThings, b.gcThings) || !SameArray(a.scopes, b.scopes) ||
      !SameArray(a.scopeBindingStarts, b.scopeBindingStarts) ||
      !SameArray(a.scopeBindings, b.scopeBindings) || !SameArray(a.regExps, b.regExps) ||
      !SameArray(a.bigInts, b.bigInts) || !SameArray(a.objectTemplates, b.objectTemplates) ||
      !SameArray(a.templateCode, b.templateCode) || atoms.Count() != aOther.atoms.Count()) {
    return false;
  }
  for (size_t i = 0; i < atoms.Count(); ++i) {
    if (!SameAtom(atoms.Records()[i], aOther.atoms.Records()[i])) return false;
  }
  for (size_t i = 0; i < a.scripts.Length(); ++i) {
    SharedImmutableScriptData* x = a.sharedData.Get(uint32_t(i));
    SharedImmutableScriptData* y = b.sharedData.Get(uint32_t(i));
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    if (!x->data->SameContents(*y->data)) return false;
  }
  return true;
}

namespace {

template <typename T, size_t N, class P>
bool CopyArray(const EngineVector<T, N, P>& aFrom, EngineVector<T, N, P>* aTo) {
  return aTo->Append(aFrom.Begin(), aFrom.Length());
}

template <typename T, size_t N>
bool CopyPlain(const EngineVector<T, N>& aFrom, EngineVector<T, N>* aTo) {
  return aTo->Append(aFrom.Begin(), aFrom.Length());
}

ImmutableScriptData* CopyImmutableScriptData(CompilationContext* aCx,
                                             const ImmutableScriptData& aFrom) {
  void* memory = aCx->Malloc(sizeof(ImmutableScriptData));
  if (!memory) return nullptr;
  auto* copy = new (memory) ImmutableScriptData();
  copy->mainOffset = aFrom.mainOffset;
  copy->nfixed = aFrom.nfixed;
  copy->nslots = aFrom.nslots;
  copy->bodyScopeIndex = aFrom.bodyScopeIndex;
  copy->numICEntries = aFrom.numICEntries;
  copy->funLength = aFrom.funLength;
  copy->flags = aFrom.flags;
  if (!CopyPlain(aFrom.code, &copy->code) || !CopyPlain(aFrom.notes, &copy->notes) ||
      !CopyPlain(aFrom.resumeOffsets, &copy->resumeOffsets) ||
      !CopyPlain(aFrom.scopeNotes, &copy->scopeNotes) ||
      !CopyPlain(aFrom.tryNotes, &copy->tryNotes)) {
    copy->~ImmutableScriptData();
    js_free(copy);
    aCx->OnOutOfMemory();
    return nullptr;
  }
  return copy;
}

}  // namespace

bool CloneStencil(const CompilationStencil& aFrom, CompilationStencil* aTo) {
  CompilationContext* cx = aTo->Storage();
  const auto& f = aFrom.items;
  auto& t = aTo->items;
  HLV_RELEASE_ASSERT(t.scripts.Empty() && aTo->atoms.Count() == 0);
  aTo->lazyParsing = aFrom.lazyParsing;
  aTo->lazyFunctionKey = aFrom.lazyFunctionKey;
  if (!CopyArray(f.scripts, &t.scripts) || !CopyArray(f.scriptExtras, &t.scriptExtras) ||
      !CopyArray(f.gcThings, &t.gcThings) || !CopyArray(f.scopes, &t.scopes) ||
      !CopyArray(f.scopeBindingStarts, &t.scopeBindingStarts) ||
      !CopyArray(f.scopeBindings, &t.scopeBindings) || !CopyArray(f.regExps, &t.regExps) ||
      !CopyArray(f.bigInts, &t.bigInts) || !CopyArray(f.objectTemplates, &t.objectTemplates) ||
      !CopyArray(f.templateCode, &t.templateCode)) {
    return false;
  }
  // Records are distinct texts that no static form covers, so interning them in order into an
  // empty table gives each its old index.
  for (const ParserAtom* atom : aFrom.atoms.Records()) {
    ParserAtomRef ref = aTo->atoms.InternTwoByte(atom->chars, atom->length);
    if (ref == kNullAtom) return false;
    HLV_RELEASE_ASSERT(ref == kTableAtomBase + aTo->atoms.Count() - 1);
    if (atom->flags & ParserAtom::kAtomizeFlag) {
      aTo->atoms.MarkAtomizedByStencil(ref);
    } else if (atom->IsUsedByStencil()) {
      aTo->atoms.MarkUsedByStencil(ref);
    }
  }
  for (size_t i = 0; i < f.scripts.Length(); ++i) {
    SharedImmutableScriptData* shared = f.sharedData.Get(uint32_t(i));
    if (!shared) continue;
    ImmutableScriptData* copy = CopyImmutableScriptData(cx, *shared->data);
    if (!copy || !t.sharedData.AddAndShare(uint32_t(i), copy)) return false;
  }
  // Source metadata and text.
  const StencilSource& fs = aFrom.source;
  StencilSource& ts = aTo->source;
  if ((fs.fileName && !ts.SetFileName(cx, fs.fileName, strlen(fs.fileName))) ||
      (fs.displayURL && !ts.SetDisplayURL(cx, fs.displayURL, fs.displayURLLength)) ||
      (fs.sourceMapURL && !ts.SetSourceMapURL(cx, fs.sourceMapURL, fs.sourceMapURLLength))) {
    return false;
  }
  ts.mutedErrors = fs.mutedErrors;
  ts.startLine = fs.startLine;
  ts.startColumn = fs.startColumn;
  size_t bytes = 0;
  if (fs.data.IsCompressed()) {
    const uint8_t* data = fs.data.CompressedBytes(&bytes);
    auto* copy = static_cast<uint8_t*>(cx->Malloc(bytes ? bytes : 1));
    if (!copy) return false;
    if (bytes) memcpy(copy, data, bytes);
    return ts.data.SetCompressed(cx, fs.data.Kind(), copy, bytes, fs.data.Length());
  }
  if (fs.data.HasSourceText()) {
    const uint8_t* data = fs.data.UncompressedBytes(&bytes);
    return ts.data.SetUncompressed(cx, fs.data.Kind(), data, fs.data.Length());
  }
  ts.data.SetRetrievableOrMissing(fs.data.Kind());
  return true;
}

// CompiledScriptData

CompiledScriptData* CompiledScriptData::Create(CompilationContext* aCx,
                                               CompilationStencil* aInitial) {
  void* memory = aCx->Malloc(sizeof(CompiledScriptData));
  if (!memory) return nullptr;
  auto* data = new (memory) CompiledScriptData();
  if (!data->Init(aCx, aInitial)) {
    data->Release();
    return nullptr;
  }
  return data;
}

bool CompiledScriptData::Init(CompilationContext* aCx, CompilationStencil* aInitial) {
  aInitial->AddRef();
  if (mInitial) ReleaseCompilationStencil(mInitial);
  mInitial = aInitial;
  if (!aInitial->lazyParsing) return true;
  size_t count = aInitial->ScriptCount();
  auto* slots = static_cast<std::atomic<CompilationStencil*>*>(
      aCx->MallocArray(count ? count : 1, sizeof(std::atomic<CompilationStencil*>)));
  if (!slots) return false;
  for (size_t i = 0; i < count; ++i) new (&slots[i]) std::atomic<CompilationStencil*>(nullptr);
  mSlots = slots;
  mSlotCount = count;
  const auto& extras = aInitial->items.scriptExtras;
  for (uint32_t i = 1; i < count && i < extras.Length(); ++i) {
    if (!mFunctionKeys.Put(extras[i].sourceStart + 1, i)) {
      aCx->OnOutOfMemory();
      return false;
    }
  }
  return true;
}

CompiledScriptData::~CompiledScriptData() {
  for (size_t i = 0; i < mSlotCount; ++i) {
    if (CompilationStencil* stencil = mSlots[i].exchange(nullptr, std::memory_order_acq_rel)) {
      ReleaseCompilationStencil(stencil);
    }
  }
  js_free(mSlots);
  if (CompilationStencil* eager = mEagerStencil.exchange(nullptr, std::memory_order_acq_rel)) {
    ReleaseCompilationStencil(eager);
  }
  if (mInitial) ReleaseCompilationStencil(mInitial);
}

CompilationStencil* CompiledScriptData::PublishEagerStencil(CompilationStencil* aStencil) {
  CompilationStencil* expected = nullptr;
  if (mEagerStencil.compare_exchange_strong(expected, aStencil, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return aStencil;
  }
  ReleaseCompilationStencil(aStencil);
  return expected;
}

void CompiledScriptData::Release() {
  uint64_t count = mRefCount.load(std::memory_order_relaxed);
  const uint64_t refCount_ = count;  // named for the stop text
  HLV_RELEASE_ASSERT(refCount_ > 0);
  if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~CompiledScriptData();
  js_free(this);
}

CompilationStencil* CompiledScriptData::Delazification(uint32_t aScriptIndex) const {
  if (aScriptIndex == 0 || aScriptIndex > mSlotCount) return nullptr;
  return mSlots[aScriptIndex - 1].load(std::memory_order_acquire);
}

CompilationStencil* CompiledScriptData::PublishDelazification(uint32_t aScriptIndex,
                                                              CompilationStencil* aStencil) {
  if (aScriptIndex == 0 || aScriptIndex > mSlotCount) {
    ReleaseCompilationStencil(aStencil);
    return nullptr;
  }
  CompilationStencil* expected = nullptr;
  if (mSlots[aScriptIndex - 1].compare_exchange_strong(
          expected, aStencil, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return aStencil;
  }
  ReleaseCompilationStencil(aStencil);
  return expected;
}

bool CompiledScriptData::LookupFunction(uint32_t aSourceStart, uint32_t* aScriptIndex) const {
  auto p = mFunctionKeys.Find(aSourceStart + 1);
  if (!p) return false;
  *aScriptIndex = p->value;
  return true;
}

namespace {
void AssertFound(bool aFound) {
  if (!aFound) halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(isSome())", __LINE__);
}
}  // namespace

CompilationStencil* CompiledScriptData::StoreDelazification(CompilationStencil* aStencil) {
  auto p = mFunctionKeys.Find(aStencil->lazyFunctionKey);
  AssertFound(p.Found());
  return PublishDelazification(p->value, aStencil);
}

CompilationStencil* CompiledScriptData::DelazificationForSourceStart(uint32_t aSourceStart) const {
  uint32_t index = 0;
  AssertFound(LookupFunction(aSourceStart, &index));
  return Delazification(index);
}

bool CompiledScriptData::AcquireFunctionPositions(CompilationContext* aCx) {
  halvane::detail::MutexAutoLock lock(mLock);
  if (mFunctionPositionUsers) {
    ++mFunctionPositionUsers;
    AddRef();
    return true;
  }
  const CompilationStencil& initial = *mInitial;
  size_t count = initial.ScriptCount();
  mFunctionPositions.Clear();
  if (count > 1 && !mFunctionPositions.GrowBy(count - 1)) {
    aCx->OnOutOfMemory();
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const StencilScript& script = initial.Script(i);
    // Every function the emitter keeps is interpreted; only discarded ones are skipped.
    if (i > 0 && (script.functionFlags & kFunctionDiscarded)) continue;
    uint32_t length = 0;
    const ScriptThingRef* things = initial.GCThingSpan(i, &length);
    bool eager = script.scriptFlags & kScriptHasSharedData;
    for (uint32_t j = 0; j < length; ++j) {
      bool isFunction = ThingKind(things[j]) == 7;
      if (!isFunction) {
        if (eager) continue;
        break;
      }
      uint32_t u = things[j] & kThingIndexMask;
      if (u == 0 || u - 1 >= mFunctionPositions.Length()) {
        halvane::detail::InvalidArrayIndex_CRASH(uint64_t(u) - 1, mFunctionPositions.Length());
      }
      mFunctionPositions[u - 1] = FunctionPosition{i, eager ? u : j + 1};
    }
  }
  mFunctionPositionUsers = 1;
  AddRef();
  return true;
}

void CompiledScriptData::ReleaseFunctionPositions() {
  halvane::detail::MutexAutoLock lock(mLock);
  HLV_RELEASE_ASSERT(mFunctionPositionUsers > 0);
  if (--mFunctionPositionUsers == 0) {
    mFunctionPositions = EngineVector<FunctionPosition, 0>();
  }
}

size_t CompiledScriptData::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t bytes =
      aMallocSizeOf(this) + aMallocSizeOf(mInitial) + mInitial->SizeOfExcludingThis(aMallocSizeOf);
  if (mSlots) bytes += aMallocSizeOf(mSlots);
  for (size_t i = 0; i < mSlotCount; ++i) {
    if (CompilationStencil* s = mSlots[i].load(std::memory_order_acquire)) {
      bytes += aMallocSizeOf(s) + s->SizeOfExcludingThis(aMallocSizeOf);
    }
  }
  return bytes;
}

FunctionPosition CompiledScriptData::FunctionPositionOf(uint32_t aScriptIndex) const {
  HLV_RELEASE_ASSERT(aScriptIndex > 0 && aScriptIndex - 1 < mFunctionPositions.Length());
  return mFunctionPositions[aScriptIndex - 1];
}

namespace {

// The low 28 bits of the thing at aStart + aK - 1: the aK-th inner function of a lazy script.
uint32_t InnerFunction(const GrowableCompilationStencil& aG, uint32_t aStart, uint32_t aK) {
  size_t at = size_t(aStart) + aK - 1;
  if (at >= aG.gcThings.Length()) {
    halvane::detail::InvalidArrayIndex_CRASH(at, aG.gcThings.Length());
  }
  return aG.gcThings[at] & kThingIndexMask;
}

}  // namespace

bool MergeDelazification(CompilationStencil* aInto, const CompilationStencil& aD) {
  CompilationContext* cx = aInto->Storage();
  GrowableCompilationStencil& g = aInto->items;
  const GrowableCompilationStencil& d = aD.items;
  uint32_t e = 0;
  bool found = false;
  for (uint32_t i = 1; i < g.scriptExtras.Length() && !found; ++i) {
    if (g.scriptExtras[i].sourceStart + 1 == aD.lazyFunctionKey) {
      e = i;
      found = true;
    }
  }
  AssertFound(found);
  StencilScript& lazy = g.scripts[e];
  if (lazy.scriptFlags & kScriptHasSharedData) return true;
  uint32_t se = lazy.gcThingsStart;
  bool hasEnclosing = lazy.scriptFlags & kScriptHasLazyEnclosingScope;
  uint32_t enclosing = lazy.lazyEnclosingScope & kThingIndexMask;

  // Atoms by record position of the delazification.
  EngineVector<ParserAtomRef, 0> atomMap;
  if (!atomMap.Reserve(aD.atoms.Count())) {
    cx->OnOutOfMemory();
    return false;
  }
  for (const ParserAtom* atom : aD.atoms.Records()) {
    ParserAtomRef ref = aInto->atoms.InternTwoByte(atom->chars, atom->length);
    if (ref == kNullAtom) return false;
    if (atom->flags & ParserAtom::kAtomizeFlag) {
      aInto->atoms.MarkAtomizedByStencil(ref);
    } else if (atom->IsUsedByStencil()) {
      aInto->atoms.MarkUsedByStencil(ref);
    }
    atomMap.InfallibleAppend(ref);
  }
  auto mapAtom = [&](ParserAtomRef aRef) {
    if (!IsTableAtom(aRef)) return aRef;
    uint32_t position = aRef - kTableAtomBase;
    if (position >= atomMap.Length())
      halvane::detail::InvalidArrayIndex_CRASH(position, atomMap.Length());
    return atomMap[position];
  };
  auto mapFunction = [&](uint32_t aIndex) {
    return aIndex == 0 ? e : InnerFunction(g, se, aIndex);
  };

  uint32_t thingBase = uint32_t(g.gcThings.Length());
  uint32_t bigIntBase = uint32_t(g.bigInts.Length());
  uint32_t templateBase = uint32_t(g.objectTemplates.Length());
  uint32_t regExpBase = uint32_t(g.regExps.Length());
  uint32_t scopeBase = uint32_t(g.scopes.Length());
  uint32_t bindingBase = uint32_t(g.scopeBindings.Length());

  for (ScriptThingRef thing : d.gcThings) {
    uint32_t index = thing & kThingIndexMask;
    ScriptThingRef mapped = thing;
    switch (ThingKind(thing)) {
      case 1:
        mapped = mapAtom(thing);
        break;
      case 3:
        mapped = kThingBigIntTag | (index + bigIntBase);
        break;
      case 4:
        mapped = kThingObjectTemplateTag | (index + templateBase);
        break;
      case 5:
        mapped = kThingRegExpTag | (index + regExpBase);
        break;
      case 6:
        mapped = kThingScopeTag | (index + scopeBase);
        break;
      case 7:
        mapped = kThingFunctionTag | mapFunction(index);
        break;
      default:
        break;
    }
    if (!g.gcThings.Append(mapped)) return false;
  }
  // Big integers name source ranges, which the two share; patterns are atoms.
  for (const StencilRegExp& regExp : d.regExps) {
    if (!g.regExps.Append(StencilRegExp{mapAtom(regExp.pattern), regExp.flags})) return false;
  }
  if (!g.bigInts.Append(d.bigInts.Begin(), d.bigInts.Length())) return false;
  // Template bytes name atoms in their keys and strings, which are renumbered.
  for (const ObjectTemplate& record : d.objectTemplates) {
    ObjectTemplate moved = record;
    moved.codeStart = uint32_t(g.templateCode.Length());
    if (!g.objectTemplates.Append(moved) ||
        !g.templateCode.Append(d.templateCode.Begin() + record.codeStart, record.codeLength)) {
      return false;
    }
    uint8_t* code = g.templateCode.Begin() + moved.codeStart;
    ObjectTemplateReader reader(std::span<const uint8_t>(code, record.codeLength));
    TemplateInstruction insn;
    auto rewrite = [](uint8_t* aAt, uint32_t aValue) {
      for (int i = 0; i < 4; ++i) aAt[i] = uint8_t(aValue >> (8 * i));
    };
    while (reader.Next(&insn)) {
      uint8_t* at = code + reader.LastOffset();
      bool nameKey = !(insn.key & kTemplateIndexKey) &&
                     record.kind() != ObjectTemplateKind::Array &&
                     record.kind() != ObjectTemplateKind::CallSiteObject;
      if (nameKey) rewrite(at + 1, mapAtom(insn.key));
      if (insn.op == TemplateOp::ConstString) rewrite(at + 5, mapAtom(uint32_t(insn.value)));
    }
  }
  for (size_t k = 0; k < d.scopes.Length(); ++k) {
    StencilScope scope = d.scopes[k];
    if (uint8_t(scope.kind) > uint8_t(ScopeKind::WasmFunction) || scope.kind == ScopeKind::With) {
      // "with" scopes carry no binding data of their own to copy; neither exists past 16.
      if (scope.kind != ScopeKind::With) HLV_CRASH("Unexpected ScopeKind");
    }
    scope.functionIndex = scope.kind == ScopeKind::Function ? mapFunction(scope.functionIndex) : 0;
    if (!(scope.flags & kScopeHasEnvironment)) scope.environmentSlotCount = 0;
    if (scope.flags & kScopeHasEnclosing) {
      scope.enclosingScopeIndex += scopeBase;
    } else if (hasEnclosing) {
      scope.enclosingScopeIndex = enclosing;
      scope.flags |= kScopeHasEnclosing;
    } else {
      scope.enclosingScopeIndex = 0;
    }
    scope.zero = 0;
    if (!g.scopes.Append(scope) ||
        !g.scopeBindingStarts.Append(d.scopeBindingStarts[k] + bindingBase)) {
      return false;
    }
  }
  for (BindingNameEntry entry : d.scopeBindings) {
    BindingNameEntry flags = entry & ~kBindingAtomMask;
    if (!g.scopeBindings.Append(mapAtom(entry & kBindingAtomMask) | flags)) return false;
  }
  if (SharedImmutableScriptData* shared = d.sharedData.Get(0)) {
    ImmutableScriptData* copy = CopyImmutableScriptData(cx, *shared->data);
    if (!copy || !g.sharedData.AddAndShare(e, copy)) return false;
  }
  for (uint32_t u = 0; u < d.scripts.Length(); ++u) {
    const StencilScript& from = d.scripts[u];
    uint32_t t = mapFunction(u);
    if (t >= g.scripts.Length()) halvane::detail::InvalidArrayIndex_CRASH(t, g.scripts.Length());
    StencilScript& target = g.scripts[t];
    if (from.gcThingsLength) {
      target.gcThingsStart = from.gcThingsStart + thingBase;
      target.gcThingsLength = from.gcThingsLength;
    }
    // The function's own name and flags come from its record, made where the function stands
    // (a name it takes from a property or a variable is given there); its inner functions get
    // theirs from this compilation.
    if (u > 0 && from.functionName != kNullAtom) target.functionName = mapAtom(from.functionName);
    bool targetLazy = target.scriptFlags & kScriptHasLazyEnclosingScope;
    bool fromLazy = from.scriptFlags & kScriptHasLazyEnclosingScope;
    if (targetLazy && !fromLazy) {
      target.scriptFlags &= ~kScriptHasLazyEnclosingScope;
      target.lazyEnclosingScope = 0;
    } else if (!targetLazy && fromLazy) {
      target.lazyEnclosingScope =
          kThingScopeTag | ((from.lazyEnclosingScope & kThingIndexMask) + scopeBase);
      target.scriptFlags |= kScriptHasLazyEnclosingScope;
    }
    if (u > 0) target.functionFlags = from.functionFlags;
    target.scriptFlags |= from.scriptFlags & 0x7;
  }
  return true;
}

CompilationStencil* BuildMergedStencil(CompilationContext* aCx, CompiledScriptData* aData) {
  StencilRef merged(CompilationStencil::Create());
  if (!merged) {
    aCx->OnOutOfMemory();
    return nullptr;
  }
  CompilationContext* storage = merged->Storage();
  storage->AdoptSettingsFrom(aCx);
  bool ok = CloneStencil(*aData->InitialStencil(), merged.get());
  for (size_t i = 1; ok && i <= aData->DelazificationSlotCount(); ++i) {
    CompilationStencil* d = aData->Delazification(uint32_t(i));
    if (!d) continue;
    uint32_t o = 0;
    AssertFound(aData->LookupFunction(d->lazyFunctionKey - 1, &o));
    // A function an earlier merge compiled as part of its enclosing function is done.
    if (!(merged->items.scripts[o].scriptFlags & kScriptHasLazyEnclosingScope)) continue;
    ok = MergeDelazification(merged.get(), *d);
  }
  if (!ok && !storage->HadErrors()) storage->OnOutOfMemory();
  storage->MoveRecordsTo(aCx);
  storage->DetachSettings();
  return ok ? merged.forget() : nullptr;
}

}  // namespace js::frontend

namespace JS {

void AddRefCompiledScriptData(js::frontend::CompiledScriptData* aData) { aData->AddRef(); }

void ReleaseCompiledScriptData(js::frontend::CompiledScriptData* aData) { aData->Release(); }

}  // namespace JS
