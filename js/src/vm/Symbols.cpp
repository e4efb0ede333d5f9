/*
 * Creates symbols and translates them between zones. NewSharedSymbol allocates shared cells with
 * the context switched into the atoms zone; NewSymbol then usually hands out a handle for the
 * caller's zone, while SymbolFor finds or registers the shared symbol itself. Code and description
 * are read from the shared symbol, which SharedSymbol reaches from either kind of cell. NewSymbol,
 * SymbolFor and SymbolForContextZone record a shared symbol for the context's zone before
 * returning it.
 */
#include "js/src/vm/Symbols.h"

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/AtomRefs.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Runs allocations in the runtime's atoms zone with no realm, and switches back afterwards.
class AutoInAtomsZone {
 public:
  explicit AutoInAtomsZone(JSContext* aCx) : mCx(aCx), mZone(aCx->Zone()), mRealm(aCx->Realm()) {
    aCx->SetZone(aCx->runtime()->atomsZone);
    aCx->SetRealm(nullptr);
  }
  ~AutoInAtomsZone() {
    mCx->SetZone(mZone);
    mCx->SetRealm(mRealm);
  }
  AutoInAtomsZone(const AutoInAtomsZone&) = delete;
  AutoInAtomsZone& operator=(const AutoInAtomsZone&) = delete;

 private:
  JSContext* mCx;
  JS::Zone* mZone;
  void* mRealm;
};

JS::Symbol* NewSharedSymbol(JSContext* aCx, uint32_t aCode, JSAtom* aDescription,
                            HashNumber aHash) {
  JS::Symbol* symbol;
  {
    // The inner scope ends before the error report, so ReportOutOfMemory runs with the caller's
    // zone and realm restored.
    AutoInAtomsZone inAtoms(aCx);
    symbol = NewSymbolCell(aCx, aCode, aDescription, aHash);
  }
  if (!symbol) {
    aCx->ReportOutOfMemory();
  }
  return symbol;
}

// The read barrier of a symbol taken from a table.
void ReadBarrier(JS::Symbol* aSymbol) {
  gc::ExposeGCThingToActiveJS(
      JS::GCCellPtr(reinterpret_cast<gc::Cell*>(aSymbol), JS::TraceKind::Symbol));
}

}  // namespace

JSAtom* AtomizeString(JSContext* aCx, JSString* aString) {
  if (aString->IsAtom()) {
    return static_cast<JSAtom*>(aString);
  }
  // A rope has to be flattened first, since the atom lookup needs contiguous characters.
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) {
    return nullptr;
  }
  return linear->HasLatin1Chars()
             ? AtomizeLatin1Chars(aCx, linear->Latin1Chars(), linear->Length())
             : AtomizeTwoByteChars(aCx, linear->TwoByteChars(), linear->Length());
}

// Tells the two kinds of symbol cell apart by zone alone: a handle lives outside the atoms zone.
bool IsZoneLocalHandle(const JS::Symbol* aSymbol) {
  return !reinterpret_cast<const gc::Cell*>(aSymbol)->zone()->IsAtomsZone();
}

JS::Symbol* SharedSymbol(JS::Symbol* aSymbol) {
  return IsZoneLocalHandle(aSymbol) ? aSymbol->SharedOfHandle() : aSymbol;
}

JSAtom* SymbolDescription(JS::Symbol* aSymbol) { return SharedSymbol(aSymbol)->Description(); }

JS::Symbol* ZoneLocalHandle(JSContext* aCx, JS::Symbol* aShared) {
  JS::Zone* zone = aCx->Zone();
  auto& table = zone->symbolHandles;
  // Taken before the lookup so that a collection during the allocation below shows up as a changed
  // number; the insertion position p may then be stale and the key is searched again.
  uint64_t gcNumber = aCx->runtime()->gc->number;
  auto p = table.FindForInsert(aShared);
  if (p.Found()) {
    ReadBarrier(p->value);
    return p->value;
  }
  auto* handle =
      reinterpret_cast<JS::Symbol*>(gc::AllocateTenuredCell(aCx, gc::AllocKind::Symbol));
  if (!handle) {
    return nullptr;  // reported by the allocator
  }
  handle->InitHandle(aShared);
  // A collection during the allocation may have changed the table.
  bool added = aCx->runtime()->gc->number != gcNumber ? table.RefindOrInsert(p, aShared, aShared, handle)
                                                        : table.InsertAt(p, aShared, handle);
  if (!added) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return handle;
}

JS::Symbol* NewSymbol(JSContext* aCx, uint32_t aCode, JSString* aDescription) {
  JSAtom* atom = nullptr;
  if (aDescription) {
    atom = AtomizeString(aCx, aDescription);
    if (!atom) {
      return nullptr;
    }
  }
  JS::Symbol* shared = NewSharedSymbol(aCx, aCode, atom, NewSymbolHash());
  if (!shared) {
    return nullptr;
  }
  // A private name gets no handle. The shared symbol itself is returned, so its use must be
  // recorded for this zone.
  if (aCode == JS::Symbol::kPrivateNameCode) {
    AtomRefRuntime::RecordSymbolRef(aCx, shared);
    return shared;
  }
  return ZoneLocalHandle(aCx, shared);
}

JS::Symbol* SymbolFor(JSContext* aCx, JSString* aDescription) {
  JSAtom* atom = AtomizeString(aCx, aDescription);
  if (!atom) {
    return nullptr;
  }
  JSRuntime* rt = aCx->runtime();
  auto& registry = rt->symbolRegistry;
  auto p = registry.FindForInsert(atom);
  if (p.Found()) {
    JS::Symbol* symbol = p->value;
    ReadBarrier(symbol);
    AtomRefRuntime::RecordSymbolRef(aCx, symbol);
    return symbol;
  }
  // NewSharedSymbol may collect, which could invalidate p, so the same number check as in
  // ZoneLocalHandle picks between inserting at p and searching again.
  uint64_t gcNumber = rt->gc->number;
  // The hash is derived from the description's atom, whereas NewSymbol takes one from
  // NewSymbolHash.
  JS::Symbol* symbol =
      NewSharedSymbol(aCx, JS::Symbol::kRegistryCode, atom, atom->Hash() * kGoldenRatioU32);
  if (!symbol) {
    return nullptr;
  }
  bool added = rt->gc->number != gcNumber ? registry.RefindOrInsert(p, atom, atom, symbol)
                                          : registry.InsertAt(p, atom, symbol);
  if (!added) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  AtomRefRuntime::RecordSymbolRef(aCx, symbol);
  return symbol;
}

JS::Symbol* SymbolForContextZone(JSContext* aCx, JS::Symbol* aSymbol) {
  JS::Symbol* shared = SharedSymbol(aSymbol);
  if (shared->Code() == JS::Symbol::kUniqueCode) {
    // A handle of this zone is already the right answer. One from another zone is replaced by this
    // zone's handle of the same shared symbol, so that a zone keeps one handle per symbol.
    if (IsZoneLocalHandle(aSymbol) &&
        reinterpret_cast<gc::Cell*>(aSymbol)->zone() == aCx->Zone()) {
      return aSymbol;
    }
    return ZoneLocalHandle(aCx, shared);
  }
  AtomRefRuntime::RecordSymbolRef(aCx, shared);
  return shared;
}

bool SymbolDescriptiveString(JSContext* aCx, JS::Symbol* aSymbol, JS::Value* aOut) {
  StringBuilder sb(aCx);
  if (!sb.AppendLiteral("Symbol(")) {
    return false;
  }
  // A missing description adds nothing and gives Symbol(), while foo gives Symbol(foo).
  if (JSAtom* description = SymbolDescription(aSymbol)) {
    if (!sb.AppendLinearString(description)) {
      return false;
    }
  }
  if (!sb.Append(u')')) {
    return false;
  }
  JSString* str = sb.IsLatin1()
                      ? NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, sb.Latin1Chars(), sb.Length())
                      : NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, sb.TwoByteChars(), sb.Length());
  if (!str) {
    return false;
  }
  *aOut = JS::StringValue(str);
  return true;
}

}  // namespace js
