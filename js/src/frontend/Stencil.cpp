/*
 * Hashes, compares and shares bytecode images between the scripts of one stencil, and cuts the
 * stencil back to an earlier mark. A finished image enters through AddAndShare, which either joins
 * an equal image's holder or makes a new one, and the per-script list then points at that holder.
 * Drop and TruncateScripts give references back through Release, which frees an image with its
 * last one. Rewind shortens the item arrays and the per-script list together, so script indexes
 * mean the same in both.
 */
#include "js/src/frontend/Stencil.h"

#include <string.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"

namespace js::frontend {

namespace {

// Indexed by the numeric value of ScopeKind, so the order must follow that enum; two neighbouring
// kinds share the text "catch".
const char* const kScopeKindTexts[] = {
    "function", "function body var", "lexical",        "catch",  "catch",
    "named lambda", "strict named lambda", "function lexical", "class body", "with",
    "eval",     "strict eval",        "global",          "non-syntactic", "module",
    "wasm instance", "wasm function"};

// The length goes in first so that bytes cannot slide between neighbouring vectors unnoticed: code
// {1,2} with empty notes feeds 2,1,2,0, while code {1} with notes {2} feeds 1,1,1,2. Records are
// hashed as raw bytes, so their padding must hold fixed values.
template <typename T, size_t N>
HashNumber HashRecords(HashNumber aHash, const EngineVector<T, N>& aVector) {
  aHash = AddToHash(aHash, uint32_t(aVector.Length()));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(aVector.Begin());
  for (size_t i = 0; i < aVector.Length() * sizeof(T); ++i) aHash = AddToHash(aHash, bytes[i]);
  return aHash;
}

template <typename T, size_t N>
bool SameRecords(const EngineVector<T, N>& aA, const EngineVector<T, N>& aB) {
  return aA.Length() == aB.Length() &&
         (aA.Length() == 0 || memcmp(aA.Begin(), aB.Begin(), aA.Length() * sizeof(T)) == 0);
}

// Images sit in js_malloc memory, so the destructor, which frees the vectors, is run by hand
// before the block goes.
void DeleteData(ImmutableScriptData* aData) {
  aData->~ImmutableScriptData();
  js_free(aData);
}

}  // namespace

const char* ScopeKindText(ScopeKind aKind) {
  if (uint8_t(aKind) > uint8_t(ScopeKind::WasmFunction)) HLV_CRASH("Bad ScopeKind");
  return kScopeKindTexts[uint8_t(aKind)];
}

// Covers the same fields as SameContents; a field added to one belongs in the other. The last word
// packs two halves: funLength 2 with flags 1 gives 0x10002.
HashNumber ImmutableScriptData::ContentHash() const {
  HashNumber h = 0;
  for (uint32_t word : {mainOffset, nfixed, nslots, bodyScopeIndex, numICEntries,
                        uint32_t(funLength) | uint32_t(flags) << 16}) {
    h = AddToHash(h, word);
  }
  h = HashRecords(h, code);
  h = HashRecords(h, notes);
  h = HashRecords(h, resumeOffsets);
  h = HashRecords(h, scopeNotes);
  return HashRecords(h, tryNotes);
}

bool ImmutableScriptData::SameContents(const ImmutableScriptData& aOther) const {
  return mainOffset == aOther.mainOffset && nfixed == aOther.nfixed &&
         nslots == aOther.nslots && bodyScopeIndex == aOther.bodyScopeIndex &&
         numICEntries == aOther.numICEntries && funLength == aOther.funLength &&
         flags == aOther.flags && SameRecords(code, aOther.code) &&
         SameRecords(notes, aOther.notes) && SameRecords(resumeOffsets, aOther.resumeOffsets) &&
         SameRecords(scopeNotes, aOther.scopeNotes) && SameRecords(tryNotes, aOther.tryNotes);
}

SharedDataContainer::SharedDataContainer(CompilationContext* aCx) : mCx(aCx) {}

// Walks the holders, not the per-script list, where a shared holder appears several times and
// would be freed twice.
SharedDataContainer::~SharedDataContainer() {
  for (SharedImmutableScriptData* holder : mHolders) {
    DeleteData(holder->data);
    js_free(holder);
  }
}

bool SharedDataContainer::AddAndShare(uint32_t aScriptIndex, ImmutableScriptData* aData) {
  // Scripts may arrive in any order: storing index 3 in an empty list first appends four nulls.
  while (mByScript.Length() <= aScriptIndex) {
    if (!mByScript.Append(nullptr)) {
      DeleteData(aData);
      mCx->OnOutOfMemory();
      return false;
    }
  }
  // A script's earlier image must be dropped before it gets another, or its reference would be
  // lost.
  HLV_RELEASE_ASSERT(!mByScript[aScriptIndex]);
  HashNumber hash = aData->ContentHash();
  // The hash only rules candidates out; sharing needs equal contents, since different images can
  // collide.
  for (SharedImmutableScriptData* holder : mHolders) {
    if (holder->hash == hash && holder->data->SameContents(*aData)) {
      DeleteData(aData);
      ++holder->refCount;
      mByScript[aScriptIndex] = holder;
      return true;
    }
  }
  void* memory = js_malloc(sizeof(SharedImmutableScriptData));
  // Room in the list is reserved before the holder is built, so nothing can fail once it owns
  // aData.
  if (!memory || !mHolders.Reserve(mHolders.Length() + 1)) {
    js_free(memory);
    DeleteData(aData);
    mCx->OnOutOfMemory();
    return false;
  }
  auto* holder = new (memory) SharedImmutableScriptData();
  holder->refCount = 1;
  holder->hash = hash;
  holder->data = aData;
  mHolders.InfallibleAppend(holder);
  mByScript[aScriptIndex] = holder;
  return true;
}

// The result is borrowed: no reference is added for the caller.
SharedImmutableScriptData* SharedDataContainer::Get(uint32_t aScriptIndex) const {
  return aScriptIndex < mByScript.Length() ? mByScript[aScriptIndex] : nullptr;
}

// Leaves the per-script entry alone; callers must clear or pop it, as the holder may be gone.
void SharedDataContainer::Release(SharedImmutableScriptData* aHolder) {
  HLV_RELEASE_ASSERT(aHolder->refCount > 0);
  if (--aHolder->refCount) return;
  for (size_t i = 0; i < mHolders.Length(); ++i) {
    if (mHolders[i] == aHolder) {
      mHolders.Erase(i);
      break;
    }
  }
  DeleteData(aHolder->data);
  js_free(aHolder);
}

void SharedDataContainer::Drop(uint32_t aScriptIndex) {
  if (aScriptIndex >= mByScript.Length() || !mByScript[aScriptIndex]) return;
  Release(mByScript[aScriptIndex]);
  mByScript[aScriptIndex] = nullptr;
}

void SharedDataContainer::TruncateScripts(uint32_t aScriptCount) {
  while (mByScript.Length() > aScriptCount) {
    if (SharedImmutableScriptData* holder = mByScript.Back()) Release(holder);
    mByScript.PopBack();
  }
}

GrowableCompilationStencil::GrowableCompilationStencil(CompilationContext* aCx)
    : scripts(CompilationAllocPolicy(aCx)),
      scriptExtras(CompilationAllocPolicy(aCx)),
      gcThings(CompilationAllocPolicy(aCx)),
      scopes(CompilationAllocPolicy(aCx)),
      scopeBindingStarts(CompilationAllocPolicy(aCx)),
      scopeBindings(CompilationAllocPolicy(aCx)),
      regExps(CompilationAllocPolicy(aCx)),
      bigInts(CompilationAllocPolicy(aCx)),
      objectTemplates(CompilationAllocPolicy(aCx)),
      templateCode(CompilationAllocPolicy(aCx)),
      moduleEntries(CompilationAllocPolicy(aCx)),
      sharedData(aCx),
      mCx(aCx) {}

GrowableCompilationStencil::Mark GrowableCompilationStencil::TakeMark() const {
  return Mark{scripts.Length(), gcThings.Length(), scopes.Length(),          scopeBindings.Length(),
              regExps.Length(), bigInts.Length(),  objectTemplates.Length(), templateCode.Length()};
}

void GrowableCompilationStencil::Rewind(const Mark& aMark) {
  HLV_RELEASE_ASSERT(aMark.scripts <= scripts.Length());
  scripts.ShrinkTo(aMark.scripts);
  // The extras can be fewer than the scripts, so they are cut only when longer: a mark of 3 leaves
  // 2 extras as they are. Binding starts are treated likewise.
  if (scriptExtras.Length() > aMark.scripts) scriptExtras.ShrinkTo(aMark.scripts);
  gcThings.ShrinkTo(aMark.gcThings);
  scopes.ShrinkTo(aMark.scopes);
  if (scopeBindingStarts.Length() > aMark.scopes) scopeBindingStarts.ShrinkTo(aMark.scopes);
  scopeBindings.ShrinkTo(aMark.scopeBindingsUsed);
  regExps.ShrinkTo(aMark.regExps);
  bigInts.ShrinkTo(aMark.bigInts);
  objectTemplates.ShrinkTo(aMark.objectTemplates);
  templateCode.ShrinkTo(aMark.templateCode);
  sharedData.TruncateScripts(uint32_t(aMark.scripts));
}

}  // namespace js::frontend
