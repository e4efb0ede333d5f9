// The seam to the collector's cell allocation, which the heap family provides: atoms, symbols
// and error objects are made through these slots. Until the collector's cells exist, each default
// logs one line and fails, so that no caller takes a missing cell for a made one; tests install
// a test cell allocator with AutoEngineCellHooks.
#ifndef JS_SRC_VM_ENGINECELLHOOKS_H_
#define JS_SRC_VM_ENGINECELLHOOKS_H_

#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/Value.h"

struct JSContext;
struct JSRuntime;
class JSAtom;

namespace JS {
class Symbol;
struct ErrorReport;
}  // namespace JS

namespace js {

struct EngineCellHooks {
  // A new atom in the runtime's atoms zone holding a copy of aLength characters (Latin-1 when
  // aLatin1, else UTF-16); null when it cannot be allocated (nothing reported).
  JSAtom* (*newAtom)(JSContext* aCx, const void* aChars, uint32_t aLength, bool aLatin1,
                     HashNumber aHash);
  // A new symbol cell in the atoms zone; null when it cannot be allocated.
  JS::Symbol* (*newSymbol)(JSContext* aCx, uint32_t aCode, JSAtom* aDescription);
  // An error object of aExceptionType for a report copy (CopyErrorReport), whose ownership
  // passes to the hook; false (nothing made, the copy freed) on failure.
  bool (*newErrorObject)(JSContext* aCx, int16_t aExceptionType, JS::ErrorReport* aReportCopy,
                         JS::Value* aObject);
  // Runtime destruction: every cell still held for aRuntime goes.
  void (*finishRuntimeCells)(JSRuntime* aRuntime);
  // The atom-marking bit of a cell of the atoms zone: its arena's first word index * 64 plus
  // its offset in the arena / 8.
  size_t (*atomMarkingBit)(const void* aCell);
};

EngineCellHooks DefaultEngineCellHooks();
const EngineCellHooks& GetEngineCellHooks();
void SetEngineCellHooks(const EngineCellHooks& aHooks);

// Installs hooks for a scope and restores the previous ones afterwards.
class AutoEngineCellHooks {
 public:
  explicit AutoEngineCellHooks(const EngineCellHooks& aHooks) : mSaved(GetEngineCellHooks()) {
    SetEngineCellHooks(aHooks);
  }
  ~AutoEngineCellHooks() { SetEngineCellHooks(mSaved); }
  AutoEngineCellHooks(const AutoEngineCellHooks&) = delete;
  AutoEngineCellHooks& operator=(const AutoEngineCellHooks&) = delete;

 private:
  EngineCellHooks mSaved;
};

}  // namespace js

#endif  // JS_SRC_VM_ENGINECELLHOOKS_H_
