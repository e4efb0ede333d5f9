// A test cell allocator for the engine's runtime core: atoms and symbols on the heap, error
// objects that keep their report copy, all freed when their runtime goes. Install it with
// TestCellScope, which also counts what was made.
#ifndef JS_SRC_VM_TESTS_TESTCELLS_H_
#define JS_SRC_VM_TESTS_TESTCELLS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/StringCells.h"

namespace js::test {

// What a test error object holds.
struct TestErrorObject {
  int16_t exceptionType;
  JS::ErrorReport* report;  // the copy, owned
};

struct TestCellCounts {
  size_t atoms = 0;
  size_t symbols = 0;
  size_t errors = 0;
  // Allocations to let through before failing (SIZE_MAX: never fail).
  size_t atomsBeforeFailure = SIZE_MAX;
};

class TestCellScope {
 public:
  TestCellScope();
  ~TestCellScope();
  TestCellCounts& Counts();

 private:
  AutoEngineCellHooks mHooks;
};

// The atom-marking bit the test allocator gave a cell.
size_t TestCellBit(const void* aCell);
// A symbol of any code (registered -2, unique -1, ...) from the test allocator.
JS::Symbol* NewTestSymbol(JSContext* aCx, int32_t aCode, JSAtom* aDescription);

inline TestErrorObject* AsTestError(const JS::Value& aValue) {
  return static_cast<TestErrorObject*>(aValue.ToPrivateGCThing());
}

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_TESTCELLS_H_
