// Execution counting over the interpreter's bytecode: a run switched on and off for the whole
// runtime, after which the counted scripts are published as a list that tools read, script by
// script, as JSON summaries and per-instruction contents.
#ifndef JS_SRC_VM_CODECOVERAGE_H_
#define JS_SRC_VM_CODECOVERAGE_H_

#include <stddef.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Script.h"

struct JSContext;
class JSString;

namespace js {

// One counted script with the counters detached from it.
struct ScriptCountsRecord {
  JSScript* script = nullptr;
  ScriptCounts counts;
};

// The published result of a counting run; it keeps its scripts alive for the collector.
class ScriptCountsList {
 public:
  ScriptCountsList() = default;
  ~ScriptCountsList();
  ScriptCountsList(const ScriptCountsList&) = delete;
  ScriptCountsList& operator=(const ScriptCountsList&) = delete;

  // Registers the list's scripts as roots of aRuntime; false when that fails.
  [[nodiscard]] bool registerRoots(JSRuntime* aRuntime);
  EngineVector<ScriptCountsRecord, 0>& records() { return mRecords; }

 private:
  static void Trace(Tracer* aTrc, void* aData);

  EngineVector<ScriptCountsRecord, 0> mRecords;
  JSRuntime* mRuntime = nullptr;
};

// Starts a counting run: a published list goes, compiled code is discarded so that execution
// restarts where it is counted, and scripts get counters as they start. Nothing when running.
void BeginScriptCounting(JSContext* aCx);
// Ends the run: the counters of every counted script move into a newly published list.
// Nothing when no run is on; on out of memory the run stays on and nothing is published.
void EndScriptCounting(JSContext* aCx);
// Drops the published list.
void DiscardScriptCounts(JSContext* aCx);
// The records in the published list (0 without one).
size_t CountedScriptTotal(JSContext* aCx);
// {"file", "line", ["name"], "totals": {"interp", ["zod"]}} of record aIndex; null after
// reporting ("buffer too small" for an index past the list).
JSString* CountedScriptSummaryJSON(JSContext* aCx, size_t aIndex);
// {"text", "line", "opcodes": [...], ["zod": [...]]} of record aIndex; null after reporting.
JSString* CountedScriptContentsJSON(JSContext* aCx, size_t aIndex);

}  // namespace js

#endif  // JS_SRC_VM_CODECOVERAGE_H_
