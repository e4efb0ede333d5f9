// The cell hooks the engine runs with: atoms and symbols are heap cells, and an error object made
// from a report keeps the copy of the report for printing until it is finalized.
#ifndef JS_SRC_VM_ENGINECELLS_H_
#define JS_SRC_VM_ENGINECELLS_H_

#include "js/src/vm/EngineCellHooks.h"

class JSObject;

namespace js {

class NativeObject;
struct JSClass;

// The cell hooks the engine runs with.
EngineCellHooks RealEngineCellHooks();
// Installs them, and lets heap-graph nodes tell DOM objects by their class.
void InstallEngineCells();

// The class of the error objects that reports make.
extern const JSClass ReportErrorObjectClass;
// The report an error object of that class was made from, or null for any other object.
const JS::ErrorReport* ErrorObjectReport(JSObject* aObject);

}  // namespace js

#endif  // JS_SRC_VM_ENGINECELLS_H_
