// Zone references to atoms and shared symbols. Atoms and shared symbols live in the atoms zone
// and are shared by every zone; each zone records in a sparse bitmap which of them it has used,
// so that the collector can free the ones no live zone refers to. Code that stores an atom or
// symbol into a zone's data records it here first. Permanent atoms and the well-known symbols
// are never recorded. Only the zone's own thread records into its bitmap.
#ifndef JS_SRC_VM_ATOMREFS_H_
#define JS_SRC_VM_ATOMREFS_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSAtom;

namespace JS {
class Symbol;
}

namespace js {

// Symbol codes below the well-known ones.
constexpr int32_t kUniqueSymbolCode = -1;
constexpr int32_t kRegisteredSymbolCode = -2;
constexpr int32_t kPrivateNameSymbolCode = -3;

// Sets the current zone's bit of a cell of the atoms zone; false on out of memory.
[[nodiscard]] bool RecordZoneBit(JSContext* aCx, const void* aCell);

class AtomRefRuntime {
 public:
  // Stops the process ("AtomRefRuntime::inlinedRecordRefInternal") when a block cannot be made.
  static void RecordAtomRef(JSContext* aCx, JSAtom* aAtom);
  static void RecordSymbolRef(JSContext* aCx, JS::Symbol* aSymbol);
  // Records the atom or symbol of a value; true (a unique symbol of another zone would need the
  // zone's copy, which comes with the symbol cells).
  static bool RecordValueRef(JSContext* aCx, JS::Value* aValue);
};

}  // namespace js

#endif  // JS_SRC_VM_ATOMREFS_H_
