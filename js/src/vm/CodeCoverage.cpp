/*
 * Runs a counting session over the whole runtime and turns its results into JSON.
 * BeginScriptCounting drops the old results and the compiled code and raises the profilingScripts
 * flag; EndScriptCounting walks the heap for scripts that have counters, moves those counters into
 * a ScriptCountsList and publishes it on the runtime. The report functions then read that list by
 * index until DiscardScriptCounts or the next run destroys it. The list registers itself as a root
 * tracer, so its scripts stay alive and their pointers stay current between the calls.
 */
#include "js/src/vm/CodeCoverage.h"

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/jit/JitScript.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/JSONPrinter.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/ValueDecompile.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

// ---- The published list ------------------------------------------------------------------------

ScriptCountsList::~ScriptCountsList() {
  // mRuntime is set only once registerRoots has succeeded, so a list that was never registered is
  // destroyed without trying to remove a tracer.
  if (mRuntime) RemoveBlackRootTracer(mRuntime, Trace, this);
}

bool ScriptCountsList::registerRoots(JSRuntime* aRuntime) {
  if (!AddBlackRootTracer(aRuntime, Trace, this)) return false;
  mRuntime = aRuntime;
  return true;
}

void ScriptCountsList::Trace(Tracer* aTrc, void* aData) {
  for (ScriptCountsRecord& record : static_cast<ScriptCountsList*>(aData)->mRecords) {
    // The tracer works on a gc::Cell pointer and may replace it, so the script pointer is copied
    // out, traced, and written back through the same chain of casts.
    auto* cell = reinterpret_cast<gc::Cell*>(static_cast<BaseScript*>(record.script));
    (void)aTrc->dispatch(JS::TraceKind::Script, &cell, "ScriptCountsRecord::script");
    record.script = static_cast<JSScript*>(reinterpret_cast<BaseScript*>(cell));
  }
}

namespace {

void DestroyPublishedList(JSRuntime* aRuntime) {
  delete aRuntime->scriptCountsList;
  aRuntime->scriptCountsList = nullptr;
}

void Publish(JSRuntime* aRuntime, ScriptCountsList* aList) {
  // The old list must go first: its destructor unregisters its tracer, and overwriting the pointer
  // would leak the list and leave that tracer registered. The destroy function is stored beside
  // the list so that the runtime can free it through a pointer.
  DestroyPublishedList(aRuntime);
  aRuntime->scriptCountsList = aList;
  aRuntime->destroyScriptCountsList = DestroyPublishedList;
}

// Compiled code runs without counters: throw all of it away so that execution goes back to the
// interpreter, which counts.
void DiscardAllJitCode(JSRuntime* aRuntime) {
  jit::DiscardOptions options;
  options.discardJitScripts = true;
  aRuntime->gc->forEachZone(
      [&](gc::ZoneHeap* aZone) { jit::DiscardZoneJitCode(aRuntime, aZone, options); });
}

struct CountedScriptWalk {
  EngineVector<JSScript*, 0>* scripts;
  bool failed = false;
};

void OnCellForCounts(JSRuntime*, void* aData, JS::GCCellPtr aCell, size_t) {
  auto* walk = static_cast<CountedScriptWalk*>(aData);
  // The callback has no way to stop the heap walk, so after a failed append it ignores the
  // remaining cells and EndScriptCounting checks the flag afterwards.
  if (walk->failed || aCell.kind() != JS::TraceKind::Script) return;
  auto* script = reinterpret_cast<BaseScript*>(aCell.asCell());
  if (!script->hasScriptCounts()) return;
  if (!walk->scripts->Append(static_cast<JSScript*>(script))) walk->failed = true;
}

ScriptCountsRecord* RecordAt(JSContext* aCx, size_t aIndex) {
  ScriptCountsList* list = aCx->runtime()->scriptCountsList;
  // A missing list and an index past its end report the same error; with three records, indexes 0
  // to 2 are accepted. The returned pointer refers into the list and is valid only until the list
  // is destroyed.
  if (!list || aIndex >= list->records().Length()) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BUFFER_TOO_SMALL);
    return nullptr;
  }
  return &list->records()[aIndex];
}

// Writes UTF-8 text as the escaped characters of a JSON string; false after reporting.
bool PutEscapedUTF8(JSContext* aCx, StringPrinter& aOut, const char* aText, size_t aLength) {
  JSString* string = NewStringCopyUTF8N(aCx, std::span<const char>(aText, aLength));
  if (!string) return false;
  JSONQuoteString(aOut, string);
  return true;
}

bool WriteUTF8Property(JSContext* aCx, JSONTextPrinter& aJson, StringPrinter& aOut,
                       const char* aName, const char* aText) {
  // aJson writes into aOut, so the escaped text can go straight to aOut between opening and
  // closing the property. On failure the property stays open, and callers must abandon the whole
  // output.
  aJson.openStringProperty(aName);
  if (!PutEscapedUTF8(aCx, aOut, aText, strlen(aText))) return false;
  aJson.closeStringProperty();
  return true;
}

bool WriteStringProperty(JSONTextPrinter& aJson, StringPrinter& aOut, const char* aName,
                         const JSString* aString) {
  aJson.openStringProperty(aName);
  JSONQuoteString(aOut, aString);
  aJson.closeStringProperty();
  return true;
}

// The finished text as a string; null after reporting.
JSString* Finish(JSContext* aCx, StringPrinter& aOut) {
  // Writes to the printer are not checked one by one; memory failures it has recorded are picked
  // up here, before the text is used.
  if (aOut.hadOutOfMemory() || !aOut.Text()) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return NewStringCopyUTF8N(aCx, std::span<const char>(aOut.Text(), strlen(aOut.Text())));
}

const PCCount* Find(const EngineVector<PCCount>& aCounts, size_t aOffset) {
  // Relies on the counts being sorted by ascending pcOffset. With entries at 0, 7 and 12, a search
  // for 9 stops at 12 and returns null.
  for (const PCCount& count : aCounts) {
    if (count.pcOffset == aOffset) return &count;
    if (count.pcOffset > aOffset) break;
  }
  return nullptr;
}

}  // namespace

// ---- Counting runs -----------------------------------------------------------------------------

void BeginScriptCounting(JSContext* aCx) {
  JSRuntime* rt = aCx->runtime();
  // A second call during a run returns here and leaves the counters gathered so far untouched.
  if (rt->profilingScripts) return;
  DestroyPublishedList(rt);
  DiscardAllJitCode(rt);
  rt->profilingScripts = true;
}

void EndScriptCounting(JSContext* aCx) {
  JSRuntime* rt = aCx->runtime();
  if (!rt->profilingScripts) return;
  DiscardAllJitCode(rt);
  auto* list = new (std::nothrow) ScriptCountsList();
  if (!list) {
    aCx->ReportOutOfMemory();
    return;
  }
  // Holds bare script pointers that no tracer knows about. activeZoneIterations therefore stays
  // raised from the heap walk until the last record has been filled.
  EngineVector<JSScript*, 0> scripts;
  CountedScriptWalk walk{&scripts};
  rt->gc->activeZoneIterations.fetch_add(1, std::memory_order_relaxed);
  gc::IterateHeap(
      rt, &walk, [](JSRuntime*, void*, JS::Zone*) {}, nullptr,
      [](JSRuntime*, void*, gc::Arena*, JS::TraceKind, size_t) {}, OnCellForCounts);
  // Every record is made before any script gives up its counters, so a failure leaves the run
  // as it was.
  bool ok = !walk.failed && list->records().Reserve(scripts.Length()) && list->registerRoots(rt);
  // Registering the roots is the last condition tested, so when it succeeds nothing else can fail.
  // The space reserved before it is what allows the infallible appends below.
  if (ok) {
    for (JSScript* script : scripts) {
      // The script was found by walking the heap, not by following a live reference, so the
      // collector has to be told that it is in use again before the list keeps it.
      gc::ExposeGCThingToActiveJS(
          JS::GCCellPtr(static_cast<gc::Cell*>(script), JS::TraceKind::Script));
      list->records().InfallibleAppend(ScriptCountsRecord{});
      // The empty record is appended first and filled in place, so the counters move directly from
      // the script into the list.
      ScriptCountsRecord& record = list->records()[list->records().Length() - 1];
      record.script = script;
      script->releaseScriptCounts(&record.counts);
    }
  }
  rt->gc->activeZoneIterations.fetch_sub(1, std::memory_order_relaxed);
  if (!ok) {
    // The run stays on because profilingScripts has not been cleared, and the scripts still own
    // their counters, so ending the run can be tried again.
    delete list;
    aCx->ReportOutOfMemory();
    return;
  }
  rt->profilingScripts = false;
  Publish(rt, list);
}

void DiscardScriptCounts(JSContext* aCx) { DestroyPublishedList(aCx->runtime()); }

size_t CountedScriptTotal(JSContext* aCx) {
  ScriptCountsList* list = aCx->runtime()->scriptCountsList;
  return list ? list->records().Length() : 0;
}

// ---- Reports -----------------------------------------------------------------------------------

JSString* CountedScriptSummaryJSON(JSContext* aCx, size_t aIndex) {
  ScriptCountsRecord* record = RecordAt(aCx, aIndex);
  if (!record) return nullptr;
  JSScript* script = record->script;
  StringPrinter out(aCx, ReportOOMToContext::Yes);
  if (!out.Init()) return nullptr;
  JSONTextPrinter json(out);
  json.openObject();
  auto hasSource = [&] { return script->sourceObject() != nullptr; };
  HLV_RELEASE_ASSERT(hasSource());
  const char* file = script->scriptSource()->filename();
  if (!WriteUTF8Property(aCx, json, out, "file", file ? file : "")) return nullptr;
  json.writeProperty("line", uint32_t(script->extent().lineno));
  // The name property is left out for a script without a function and for a function without an
  // atom.
  if (JSObject* fun = script->function()) {
    if (JSAtom* name = FunctionAtom(fun)) WriteStringProperty(json, out, "name", name);
  }
  uint64_t interp = 0;
  const uint8_t* code = script->code();
  for (uint32_t offset = 0; offset < script->codeLength();
       offset += CodeSpec(JSOp(code[offset])).length) {
    // Only instructions with an entry of their own add to the total. Entries of 5 at offset 0 and
    // 3 at offset 7 give 8, however many instructions lie between them.
    if (const PCCount* count = Find(record->counts.pcCounts, offset)) interp += count->count;
    // An opcode of length zero would never advance the offset, so the loop has to end here.
    if (CodeSpec(JSOp(code[offset])).length == 0) break;
  }
  json.openObjectProperty("totals");
  json.writeProperty("interp", interp);
  uint64_t zod = 0;
  for (const OptimizedScriptCounts* c = record->counts.optimizedCounts; c; c = c->previous) {
    // Adds up the hits of every block in every compilation on the chain; the property is omitted
    // when the sum is zero.
    for (uint64_t i = 0; i < c->numBlocks; ++i) zod += c->blocks[i].hits;
  }
  if (zod != 0) json.writeProperty("zod", zod);
  json.closeObject();
  json.closeObject();
  return Finish(aCx, out);
}

JSString* CountedScriptContentsJSON(JSContext* aCx, size_t aIndex) {
  ScriptCountsRecord* record = RecordAt(aCx, aIndex);
  if (!record) return nullptr;
  JSScript* script = record->script;
  Realm* realm =
      script->sourceObject() ? JS::GetObjectRealmOrNull(script->sourceObject()) : nullptr;
  // The rest of the report runs in the script's own realm, or stays in the current one when the
  // script's realm cannot be found.
  AutoRealm entered(aCx, realm ? realm : CurrentRealm(aCx));
  std::vector<std::string> texts;
  // The texts are indexed by bytecode offset, not by instruction number, which is why the loop
  // below reads texts[offset].
  if (!DecompileScriptInstructions(script, &texts)) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_BYTECODE, "unreadable");
    return nullptr;
  }
  StringPrinter out(aCx, ReportOOMToContext::Yes);
  if (!out.Init()) return nullptr;
  JSONTextPrinter json(out);
  json.openObject();
  const SourceExtent& extent = script->extent();
  JSString* text =
      script->scriptSource()->textSubstring(aCx, nullptr, extent.sourceStart, extent.sourceEnd);
  if (!text) return nullptr;
  WriteStringProperty(json, out, "text", text);
  json.writeProperty("line", uint32_t(extent.lineno));
  json.openListProperty("opcodes");
  const uint8_t* code = script->code();
  uint64_t running = 0;
  for (uint32_t offset = 0; offset < script->codeLength();
       offset += CodeSpec(JSOp(code[offset])).length) {
    const uint8_t* pc = code + offset;
    // Counts are stored only at some offsets, and an instruction without an entry inherits the
    // running value. With 5 at offset 0 and 3 at offset 7, the instructions before 7 show 5 and
    // those from 7 on show 3.
    if (const PCCount* count = Find(record->counts.pcCounts, offset)) running = count->count;
    json.openObject();
    json.writeProperty("id", uint64_t(offset));
    uint32_t column = 0;
    json.writeProperty("line", script->lineAtPC(pc, &column));
    json.writeProperty("name", CodeName(JSOp(*pc)));
    if (!WriteUTF8Property(aCx, json, out, "text", texts[offset].c_str())) return nullptr;
    json.openObjectProperty("counts");
    if (running != 0) json.writeProperty("interp", running);
    json.closeObject();
    json.closeObject();
    // Executions that threw did not reach the next instruction, so they are subtracted only after
    // this one is written. With a running count of 5 and one throw here, this instruction shows 5
    // and the next shows 4, unless it has its own entry.
    if (const PCCount* thrown = Find(record->counts.throwCounts, offset)) {
      running -= thrown->count;
    }
  }
  json.closeList();
  if (record->counts.optimizedCounts) {
    // Oldest compilation first.
    std::vector<const OptimizedScriptCounts*> compilations;
    for (const OptimizedScriptCounts* c = record->counts.optimizedCounts; c; c = c->previous) {
      // The chain leads from each compilation to the previous one, so inserting at the front
      // reverses it: C, B, A becomes A, B, C.
      compilations.insert(compilations.begin(), c);
    }
    json.openListProperty("zod");
    for (const OptimizedScriptCounts* c : compilations) {
      json.openList();
      for (uint64_t i = 0; i < c->numBlocks; ++i) {
        const OptimizedBlockCounts& block = c->blocks[i];
        json.openObject();
        json.writeProperty("id", block.id);
        json.writeProperty("offset", block.offset);
        json.openListProperty("successors");
        for (uint64_t s = 0; s < block.successorCount; ++s)
          json.writeValue(int32_t(block.successors[s]));
        json.closeList();
        json.writeProperty("hits", block.hits);
        json.openStringProperty("code");
        // A block without code still gets the property, as an empty string. The code is copied as
        // Latin-1, one character per byte, unlike the UTF-8 texts above.
        if (block.code) {
          JSString* blockText = NewStringCopyLatin1(
              aCx, reinterpret_cast<const Latin1Char*>(block.code), strlen(block.code));
          if (!blockText) return nullptr;
          JSONQuoteString(out, blockText);
        }
        json.closeStringProperty();
        json.closeObject();
      }
      json.closeList();
    }
    json.closeList();
  }
  json.closeObject();
  return Finish(aCx, out);
}

}  // namespace js
