// Symbols: shared cells of the runtime's atoms zone. A zone that holds a unique symbol (one made
// by calling Symbol) refers to it through a zone-local handle, a symbol cell of that zone whose
// first word is the shared symbol; other symbols are used directly and recorded for the zone by
// atom marking. The runtime's registry gives Symbol.for one symbol per description.
#ifndef JS_SRC_VM_SYMBOLS_H_
#define JS_SRC_VM_SYMBOLS_H_

#include <stdint.h>

#include "js/src/vm/StringCells.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// A new symbol of aCode with an optional description (atomized here), as seen from the context's
// zone: its handle, or for a private name the symbol itself. Null after reporting.
JS::Symbol* NewSymbol(JSContext* aCx, uint32_t aCode, JSString* aDescription);
// The registry symbol of a description, made when absent. Null after reporting.
JS::Symbol* SymbolFor(JSContext* aCx, JSString* aDescription);
// The context zone's handle of a shared symbol, made when absent. Null after reporting.
JS::Symbol* ZoneLocalHandle(JSContext* aCx, JS::Symbol* aShared);
// A symbol arriving in the context's zone: a unique symbol becomes the zone's handle, any other
// is recorded for the zone. Null after reporting.
JS::Symbol* SymbolForContextZone(JSContext* aCx, JS::Symbol* aSymbol);

bool IsZoneLocalHandle(const JS::Symbol* aSymbol);
JS::Symbol* SharedSymbol(JS::Symbol* aSymbol);
JSAtom* SymbolDescription(JS::Symbol* aSymbol);
// "Symbol(" description ")" as a string value; false after reporting.
[[nodiscard]] bool SymbolDescriptiveString(JSContext* aCx, JS::Symbol* aSymbol, JS::Value* aOut);

}  // namespace js

#endif  // JS_SRC_VM_SYMBOLS_H_
