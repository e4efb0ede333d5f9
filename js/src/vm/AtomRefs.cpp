#include "js/src/vm/AtomRefs.h"

#include "js/src/vm/BlockBitmap.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"

namespace js {

namespace {

void RecordBit(JSContext* aCx, const void* aCell) {
  if (!RecordZoneBit(aCx, aCell)) {
    CrashOnUnhandlableOOM("AtomRefRuntime::inlinedRecordRefInternal");
  }
}

}  // namespace

bool RecordZoneBit(JSContext* aCx, const void* aCell) {
  JS::Zone* zone = aCx->Zone();
  if (!zone) {
    return true;
  }
  size_t bit = GetEngineCellHooks().atomMarkingBit(aCell);
  // The block of the following bit first, so that a cell's two mark bits never straddle a
  // missing block.
  return zone->atomRefs.EnsureBlockFor(bit + 1) && zone->atomRefs.SetBit(bit);
}

void AtomRefRuntime::RecordAtomRef(JSContext* aCx, JSAtom* aAtom) {
  // Exposing the atom to script (barriers, gray unmarking) is the collector's.
  if (aAtom->IsPermanentAtom() || aAtom->IsPinned()) {
    return;
  }
  RecordBit(aCx, aAtom);
}

void AtomRefRuntime::RecordSymbolRef(JSContext* aCx, JS::Symbol* aSymbol) {
  int32_t code = int32_t(aSymbol->Code());
  if (code >= 0 && code < 15) {
    return;
  }
  if (code == kUniqueSymbolCode) {
    // Unique symbols live in their own zone, not the atoms zone.
    return;
  }
  RecordBit(aCx, aSymbol);
  if (JSAtom* description = aSymbol->Description()) {
    RecordAtomRef(aCx, description);
  }
}

bool AtomRefRuntime::RecordValueRef(JSContext* aCx, JS::Value* aValue) {
  if (aValue->IsSymbol()) {
    RecordSymbolRef(aCx, aValue->ToSymbol());
  } else if (aValue->IsString()) {
    auto* string = reinterpret_cast<JSString*>(aValue->ToString());
    if (string->IsAtom()) {
      RecordAtomRef(aCx, static_cast<JSAtom*>(string));
    }
  }
  return true;
}

}  // namespace js
