/*
 * Carries ECMAScript modules from compiled metadata to finished evaluation. A module object keeps
 * a ModuleData behind its data slot: compilation fills the request, import and export tables,
 * loading fills in the requested modules, linking builds environments and import bindings, and
 * evaluation runs the bodies depth first, with the modules of a cycle finishing together. The
 * steps must come in that order, and ModuleStatus guards them. Graphs with a top-level await go on
 * through promise reactions that wake waiting importers. The interpreter hooks serve import reads,
 * import.meta and import(), the last of which continues in a microtask.
 */
#include "js/src/vm/Modules.h"

#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "js/src/builtin/JSON.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/Promise.h"
#include "js/src/frontend/CompilationStencil.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GeneratorObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TenuredObjectsScope.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using JS::ModuleType;

// An index no request has; it lies past the end of a `loaded` vector, so LoadedModule would answer
// null for it.
constexpr uint32_t kNoRequest = UINT32_MAX;
// The module environment keeps its record in its first binding slot (the binding
// "*namespace*" the compiler declares first).
constexpr uint32_t kEnvironmentModuleSlot = 4;

// One requested module as the compiler saw it. Its index in ModuleData::requests is also its index
// in ModuleData::loaded, and import and export records refer to it by that index. An unsupported
// attribute key does not fail compilation: it is noted here and reported when loading reaches the
// request.
struct RequestRecord {
  JSAtom* specifier;
  JSAtom* unsupportedKey;  // the first attribute key other than "type", or null
  ModuleType type;
  uint32_t line;
  uint32_t column;
  // A source-phase request (import source x from) wants the module's source object: the
  // module is loaded, but neither its own requests nor linking or evaluation follow it.
  bool sourcePhase;
};

struct ImportRecord {
  uint32_t request;
  JSAtom* importName;  // null: a namespace import
  JSAtom* localName;
  uint32_t line;
  uint32_t column;
};

// A function declaration of the module's top level: its binding and its script thing.
struct FunctionRecord {
  JSAtom* name;
  uint32_t thing;
};

// One shape for the three kinds of export; the vector a record sits in tells which fields count.
// `export { a as b }` has exportName b and localName a, `export { a as b } from "m"` has
// exportName b and importName a, and `export * from "m"` has just the request and the position.
struct ExportRecord {
  JSAtom* exportName;
  uint32_t request;    // kNoRequest for local exports
  JSAtom* importName;  // indirect exports; null for "export * as name"
  JSAtom* localName;   // local exports
  uint32_t line;
  uint32_t column;
};

// A binding one module reads from another: the slot of an environment, or a fixed value (a
// namespace object). A binding of a module whose environment did not exist yet when the
// importer was linked (a cycle) names the module and its binding until its first read.
struct BindingRecord {
  // The name the record is looked up by: the importer's local name in importBindings, the exported
  // name in namespaceBindings.
  JSAtom* name;
  // ModuleNamespaceHandler::Read tests `module` first, then this field, and otherwise gives
  // `direct`. BindingOf fills in one of the three.
  JS::Value environment;
  uint32_t slot;
  JS::Value direct;
  JS::Value module;
  JSAtom* bindingName;
};

// Everything a module record holds behind its data slot; traced with the record.
struct ModuleData {
  // Goes from New through Unlinked, Linking, Linked and Evaluating to EvaluatingAsync or
  // Evaluated. A failed link falls back to Unlinked, a failed evaluation ends in Evaluated with
  // `errored` set, and ResetModuleLoadState goes back to New. ModuleEnvironment compares statuses
  // with <, so the order of the enumerators matters.
  ModuleStatus status = ModuleStatus::New;
  // A module made from a ready value, with `default` as its one export. It has no script,
  // environment or requests, and the graph walks turn back on it at once.
  bool synthetic = false;
  // Kept apart from evaluationError because a module can throw any value, undefined included, so
  // the value alone cannot tell whether there was an error.
  bool errored = false;
  // Set once the top-level function declarations of the environment have been made.
  bool functionsInstantiated = false;
  // The body awaits at its top level: it runs as an async body.
  bool hasTopLevelAwait = false;
  // The visit number of the module in the current walk, and the lowest visit number it can reach
  // inside its open cycle. If the two are still equal after its requests are done, the module is
  // the root of its cycle. With a importing b and b importing a, a gets 0 and 0, b gets 1 and 0,
  // so b stays on the stack until a is done. Linking and evaluation both use the pair and set it
  // anew.
  uint32_t dfsIndex = 0;
  uint32_t dfsAncestorIndex = 0;
  // The modules this one still waits for, and its place in the order in which waiting modules
  // run (kOrderUnset, kOrderDone or a number).
  uint32_t pendingAsyncDependencies = 0;
  // The initial value is that of kOrderUnset, so AsyncOrderIsSet is false for a module that has
  // not been numbered.
  uint32_t asyncEvaluationOrder = UINT32_MAX;
  // The compiled body; undefined once evaluation has completed (the source object stays, for
  // the module's name in messages).
  JS::Value script;
  JS::Value sourceObject;
  JS::Value environment;
  JS::Value namespaceObject;
  JS::Value evaluationError;
  // The first visited module of this one's cycle, set when the cycle leaves the evaluation stack;
  // a module outside a cycle is its own root. EvaluateModule answers through it, so the members of
  // a cycle share one promise.
  JS::Value cycleRoot;
  // Made by EvaluateModule for the module it starts from. Modules evaluated merely as dependencies
  // have none, and SettleTopLevelPromise passes them by.
  JS::Value topLevelPromise;
  JS::Value meta;
  JS::Value hostDefined;
  JS::Value syntheticValue;
  // What a source-phase import of this module binds; no module kind of this engine has one yet.
  JS::Value moduleSource;
  EngineVector<RequestRecord, 2> requests;
  // Grows in step with `requests`; an entry is undefined until the embedding has answered that
  // request.
  EngineVector<JS::Value, 2> loaded;  // by request
  EngineVector<ImportRecord, 2> imports;
  EngineVector<ExportRecord, 2> localExports;
  EngineVector<ExportRecord, 2> indirectExports;
  EngineVector<ExportRecord, 2> starExports;
  EngineVector<FunctionRecord, 2> functions;
  // Filled while linking and read by GetImportHook. A record that names a module without an
  // environment is overwritten in place at its first read.
  EngineVector<BindingRecord, 2> importBindings;
  // The modules that wait for this one to finish its asynchronous evaluation.
  EngineVector<JS::Value, 2> asyncParentModules;
  // The namespace's exports in code-unit order of their names.
  EngineVector<BindingRecord, 2> namespaceBindings;
};

constexpr uint32_t kModuleDataSlot = 0;

// The script is stored as a private GC thing, not as an object value. The result is null for
// synthetic modules and after ReleaseScriptAfterEvaluation has emptied the field.
JSScript* ScriptOf(const ModuleData* aData) {
  if (!aData->script.IsPrivateGCThing()) return nullptr;
  return static_cast<JSScript*>(static_cast<BaseScript*>(
      static_cast<gc::Cell*>(aData->script.ToPrivateGCThing())));
}

// The slot holds the bits of a plain pointer, put there by NewModuleObject. The caller must pass a
// module object, since the class is not checked here. The block itself does not move while the
// module lives.
ModuleData* DataOf(const JSObject* aModule) {
  const JS::Value& slot = const_cast<JSObject*>(aModule)->asNative()->getSlot(kModuleDataSlot);
  return reinterpret_cast<ModuleData*>(uintptr_t(slot.AsRawBits()));
}

void TraceValueField(Tracer* aTrc, JS::Value* aValue, const char* aName) {
  if (aValue->IsUndefined()) return;
  (void)TraceValueEdgeChecked(aTrc, aValue, aName);  // a dead referent clears the field
}

// A new JS::Value field in ModuleData or BindingRecord needs a line here: without one, the
// collector would not know of the reference and could free or move what it points to.
void TraceModule(Tracer* aTrc, JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  if (!data) return;
  TraceValueField(aTrc, &data->script, "module-script");
  TraceValueField(aTrc, &data->sourceObject, "module-script-source-object");
  TraceValueField(aTrc, &data->environment, "module-environment");
  TraceValueField(aTrc, &data->namespaceObject, "module-namespace");
  TraceValueField(aTrc, &data->evaluationError, "module-evaluation-error");
  TraceValueField(aTrc, &data->cycleRoot, "module-cycle-root");
  TraceValueField(aTrc, &data->topLevelPromise, "module-top-level-promise");
  TraceValueField(aTrc, &data->meta, "module-meta");
  TraceValueField(aTrc, &data->hostDefined, "module-host-defined");
  TraceValueField(aTrc, &data->syntheticValue, "module-synthetic-value");
  TraceValueField(aTrc, &data->moduleSource, "module-source-object");
  for (JS::Value& v : data->loaded) TraceValueField(aTrc, &v, "module-loaded");
  for (JS::Value& v : data->asyncParentModules) TraceValueField(aTrc, &v, "module-async-parent");
  for (BindingRecord& b : data->importBindings) {
    TraceValueField(aTrc, &b.environment, "module-import-environment");
    TraceValueField(aTrc, &b.direct, "module-import-value");
    TraceValueField(aTrc, &b.module, "module-import-module");
  }
  for (BindingRecord& b : data->namespaceBindings) {
    TraceValueField(aTrc, &b.environment, "module-export-environment");
    TraceValueField(aTrc, &b.direct, "module-export-value");
    TraceValueField(aTrc, &b.module, "module-export-module");
  }
}

void FinalizeModule(NativeObject* aModule) {
  ModuleData* data = DataOf(aModule);
  if (!data) return;
  aModule->initSlot(kModuleDataSlot, JS::UndefinedValue());
  // The block came from js_calloc and placement new, so the destructor is run by hand, which frees
  // the vectors, and the block goes back through js_free.
  data->~ModuleData();
  js_free(data);
}

constexpr JSClassOps kModuleOps = {.resolve = nullptr,
                                   .mayResolve = nullptr,
                                   .call = nullptr,
                                   .trace = TraceModule,
                                   .weakmapKeyDelegate = nullptr,
                                   .finalize = FinalizeModule};
const JSClass ModuleClass = {"Module", ClassReservedSlots(1), &kModuleOps};

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

bool ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool result =
      ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return result;
}

NativeObject* NewModuleObject(JSContext* aCx) {
  void* memory = js_calloc(sizeof(ModuleData));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // The data is built before the object, so an object is not handed out without it. If creating
  // the object fails, nothing owns the data yet and it is torn down right here.
  auto* data = new (memory) ModuleData();
  NativeObject* module =
      NativeObject::Create(aCx, &ModuleClass, nullptr, NativeObject::AllocKindForSlots(1));
  if (!module) {
    data->~ModuleData();
    js_free(data);
    return nullptr;
  }
  module->initSlot(kModuleDataSlot, JS::Value::FromRawBits(uint64_t(uintptr_t(data))));
  return module;
}

bool ReportPlainError(JSContext* aCx, const char* aText) { return ReportFormatted(aCx, aText); }

// The embedding's module arguments belong to the context's compartment: a consistency check of
// debug builds, which stops the process on a mismatch.
void CheckModuleArguments(JSContext* aCx, JSObject* aObject,
                          const JS::Value& aValue = JS::UndefinedValue()) {
#ifndef NDEBUG
  ApiArgumentChecker checker(aCx);
  checker.CheckObject(aObject, 0);
  checker.CheckValue(aValue, 1);
#else
  (void)aCx;
  (void)aObject;
  (void)aValue;
#endif
}

// The graph walks recurse along imports: deep graphs end in "too much recursion".
bool CheckStack(JSContext* aCx) {
  // Without a known stack base there is nothing to measure against, so the walk goes on unchecked.
  if (!aCx->HasNativeStackBase()) return true;
  int marker;
  // The address of a local variable stands for the current depth of the native stack.
  if (aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) {
    return true;
  }
  aCx->ReportOverRecursed();
  return false;
}

// Gives false so that a caller can report and fail in one expression, as in `Append(x) ||
// OutOfMemory(cx)`.
bool OutOfMemory(JSContext* aCx) {
  aCx->ReportOutOfMemory();
  return false;
}

const char* StatusName(ModuleStatus aStatus) {
  switch (aStatus) {
    case ModuleStatus::New:
      return "New";
    case ModuleStatus::Unlinked:
      return "Unlinked";
    case ModuleStatus::Linking:
      return "Linking";
    case ModuleStatus::Linked:
      return "Linked";
    case ModuleStatus::Evaluating:
      return "Evaluating";
    case ModuleStatus::EvaluatingAsync:
      return "EvaluatingAsync";
    case ModuleStatus::Evaluated:
      return "Evaluated";
  }
  HLV_CRASH("Unexpected ModuleStatus");
}

bool ReportStatusError(JSContext* aCx, ModuleStatus aStatus) {
  return ReportErrorNumberASCII(aCx, JSMSG_BAD_MODULE_STATUS, StatusName(aStatus));
}

// The name link errors give a module.
std::string DiagnosticName(JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) return "(JSON module)";
  // The name comes from the source object rather than the script, because the script is let go
  // after evaluation while errors about the module may still have to name it.
  ScriptSource* source = data->sourceObject.IsObject()
                             ? ScriptSourceObject::sourceOf(data->sourceObject.ToObjectOrNull())
                             : nullptr;
  const char* name = source ? source->filename() : nullptr;
  return name ? name : "(unknown)";
}

ModuleType TypeFromAttribute(JSContext* aCx, JSAtom* aValue) {
  // Atoms are unique, so comparing pointers compares the text. A missing attribute means
  // JavaScript. "text" counts while its preference is on and otherwise ends up as Unrecognized,
  // like an unknown value; that is no error here, and the type travels to the load hook with the
  // request.
  if (!aValue) return ModuleType::JavaScript;
  if (aValue == Name(aCx, cn::json)) return ModuleType::JSON;
  if (aValue == Name(aCx, cn::css)) return ModuleType::CSS;
  if (aValue == Name(aCx, cn::text) && GetEnginePref(EnginePref::experimental_import_text)) {
    return ModuleType::Text;
  }
  return ModuleType::Unrecognized;
}

// Null for an index out of range and for a request not answered yet. Linking asserts the result,
// while export resolution passes over a missing module.
JSObject* LoadedModule(JSObject* aModule, uint32_t aRequest) {
  ModuleData* data = DataOf(aModule);
  if (aRequest >= data->loaded.Length()) return nullptr;
  const JS::Value& v = data->loaded[aRequest];
  return v.IsObject() ? v.ToObjectOrNull() : nullptr;
}

// ---- Records from compiled metadata ----------------------------------------------------------

NativeObject* ModuleFromCompiledData(JSContext* aCx, frontend::CompiledScriptData* aData) {
  if (!aData) return nullptr;
  // Releases the compiled data on each way out of the function, early failures included. A null
  // aData has returned before this, with nothing reported here.
  struct Release {
    frontend::CompiledScriptData* data;
    ~Release() { data->Release(); }
  } release{aData};
  const frontend::CompilationStencil& stencil = *aData->InitialStencil();
  frontend::StencilAtomCache atoms;
  frontend::CompilationGCOutput output;
  {
    AutoTenureObjects tenure;
    if (!frontend::InstantiateCompiledData(aCx, aData, &atoms, &output)) return nullptr;
  }
  auto* script = static_cast<JSScript*>(static_cast<BaseScript*>(output.script));
  // Creating the module object allocates and may collect, and until data->script is set the script
  // is held by nothing but a local variable.
  Rooted<JS::Value> scriptRoot(aCx->runtime(), RootKind::Value, JS::PrivateGCThingValue(script));
  NativeObject* module = NewModuleObject(aCx);
  if (!module) return nullptr;
  ModuleData* data = DataOf(module);
  data->script = scriptRoot.get();
  if (JSObject* sourceObject = script->sourceObject()) {
    data->sourceObject = JS::ObjectValue(sourceObject);
  }
  // A module body becomes async by awaiting at its top level, so the script's async flag is enough
  // to tell.
  data->hasTopLevelAwait = script->immutableFlags() & kScriptFlagAsync;
  auto& table = const_cast<frontend::ParserAtomTable&>(stencil.atoms);
  bool failed = false;
  // Null can mean that the entry has no such name or that making the atom failed. `failed` tells
  // the two apart and turns later calls into no-ops, so one test after the switch covers all the
  // atoms of an entry.
  auto atom = [&](frontend::ParserAtomRef aRef) -> JSAtom* {
    if (!aRef || failed) return nullptr;
    JSAtom* a = table.AtomToJSAtom(aCx, aRef, atoms);
    if (!a) failed = true;
    return a;
  };
  bool ok = true;
  for (const frontend::StencilModuleEntry& e : stencil.items.moduleEntries) {
    switch (e.kind) {
      case frontend::ModuleEntryKind::Request: {
        RequestRecord r{atom(e.specifier),
                        atom(e.unsupportedKey),
                        ModuleType::JavaScript,
                        e.line,
                        e.column,
                        e.phase == frontend::ModulePhase::Source};
        r.type = TypeFromAttribute(aCx, atom(e.typeValue));
        // Both vectors grow together, which is what makes a request index valid in either of them.
        ok = data->requests.Append(r) && data->loaded.Append(JS::UndefinedValue());
        break;
      }
      case frontend::ModuleEntryKind::Import:
        ok = data->imports.Append(
            ImportRecord{e.request, atom(e.importName), atom(e.localName), e.line, e.column});
        break;
      case frontend::ModuleEntryKind::LocalExport:
        ok = data->localExports.Append(ExportRecord{atom(e.exportName), kNoRequest, nullptr,
                                                    atom(e.localName), e.line, e.column});
        break;
      case frontend::ModuleEntryKind::IndirectExport:
        ok = data->indirectExports.Append(ExportRecord{atom(e.exportName), e.request,
                                                       atom(e.importName), nullptr, e.line,
                                                       e.column});
        break;
      case frontend::ModuleEntryKind::StarExport:
        ok = data->starExports.Append(
            ExportRecord{nullptr, e.request, nullptr, nullptr, e.line, e.column});
        break;
      case frontend::ModuleEntryKind::Function:
        // In a function entry the `request` field carries the index of the function among the
        // script's things, not a module request.
        ok = data->functions.Append(FunctionRecord{atom(e.localName), e.request});
        break;
    }
    if (failed) return nullptr;
    if (!ok) {
      (void)OutOfMemory(aCx);
      return nullptr;
    }
  }
  return module;
}

// ---- Export resolution ----------------------------------------------------------------------

// The result of ResolveExport: not found, ambiguous, or a binding (the module and the name of
// its binding, or no name for the module's namespace).
struct Resolution {
  enum class Kind : uint8_t { NotFound, Ambiguous, Circular, Found } kind = Kind::NotFound;
  JSObject* module = nullptr;
  JSAtom* bindingName = nullptr;  // null with Found: the namespace
  JSObject* otherModule = nullptr;  // Ambiguous: the second module
};

struct ResolveSetEntry {
  JSObject* module;
  JSAtom* name;
};

// Finds the module and binding an exported name finally leads to, following re-exports through the
// loaded modules. The return value tells whether the search could be carried out; a name that is
// missing, ambiguous or circular still returns true and is told through *aOut. aResolveSet starts
// empty at the outermost call and is shared by the recursion.
bool ResolveExport(JSContext* aCx, JSObject* aModule, JSAtom* aName,
                   EngineVector<ResolveSetEntry, 8>* aResolveSet, Resolution* aOut) {
  *aOut = Resolution();
  if (!CheckStack(aCx)) return false;
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) {
    // The value lives in syntheticValue, not in an environment; BindingOf recognises the synthetic
    // target before it would look this name up.
    if (aName == Name(aCx, cn::default_)) *aOut = {Resolution::Kind::Found, aModule, aName};
    return true;
  }
  // Meeting the same module and name again means the chain has come back to itself: if a has
  // `export { x } from "b"` and b has `export { x } from "a"`, the search goes from a's x to b's x
  // and again to a's x. Inside a star export the caller skips such a result and tries the next
  // one.
  for (const ResolveSetEntry& r : *aResolveSet) {
    if (r.module == aModule && r.name == aName) {
      aOut->kind = Resolution::Kind::Circular;
      return true;
    }
  }
  // The entry stays in the set after the recursion returns. If a star-exports b and c, and both
  // star-export d, the first route finds x in d; the second meets d's x in the set, comes out
  // Circular and is skipped, so the first result stands.
  if (!aResolveSet->Append(ResolveSetEntry{aModule, aName})) return OutOfMemory(aCx);
  // The module's own exports are tried before its star exports, so a local x hides the x of
  // `export * from "m"`.
  for (const ExportRecord& e : data->localExports) {
    if (e.exportName == aName) {
      *aOut = {Resolution::Kind::Found, aModule, e.localName};
      return true;
    }
  }
  for (const ExportRecord& e : data->indirectExports) {
    if (e.exportName != aName) continue;
    JSObject* imported = LoadedModule(aModule, e.request);
    if (!imported) {
      aOut->kind = Resolution::Kind::NotFound;
      return true;
    }
    if (!e.importName) {
      *aOut = {Resolution::Kind::Found, imported, nullptr};
      return true;
    }
    // The search goes on under the name used in the other module: for `export { a as b } from
    // "m"`, b here becomes a in m. Exported names are unique within a module, so the first match
    // decides and the star exports are not tried.
    return ResolveExport(aCx, imported, e.importName, aResolveSet, aOut);
  }
  // A star export never provides "default".
  if (aName == Name(aCx, cn::default_)) return true;
  Resolution star;
  for (const ExportRecord& e : data->starExports) {
    JSObject* imported = LoadedModule(aModule, e.request);
    if (!imported) continue;
    Resolution r;
    if (!ResolveExport(aCx, imported, aName, aResolveSet, &r)) return false;
    if (r.kind == Resolution::Kind::Ambiguous) {
      *aOut = r;
      return true;
    }
    if (r.kind != Resolution::Kind::Found) continue;
    // The first star export that has the name provides the candidate, and a later one must lead to
    // the same module and binding. Two modules that both say `export * as ns from "m3"` agree,
    // since each gives m3 without a binding name; an x declared separately in two modules makes
    // the name ambiguous.
    if (star.kind == Resolution::Kind::NotFound) {
      star = r;
    } else if (star.module != r.module || star.bindingName != r.bindingName) {
      *aOut = {Resolution::Kind::Ambiguous, star.module, aName, r.module};
      return true;
    }
  }
  *aOut = star;
  return true;
}

// aModule is the module in which the search began, which need not be the one where it got stuck.
// For an ambiguous name the message also gives the two modules that compete.
bool ReportResolutionError(JSContext* aCx, JSObject* aModule, JSAtom* aName,
                           const Resolution& aResolution) {
  std::string module = DiagnosticName(aModule);
  std::string name = StringToUtf8(aName);
  if (aResolution.kind == Resolution::Kind::Circular) {
    return ReportErrorNumberUTF8(aCx, JSMSG_MODULE_CIRCULAR_IMPORT, module.c_str(), name.c_str());
  }
  if (aResolution.kind == Resolution::Kind::Ambiguous) {
    std::string first = DiagnosticName(aResolution.module);
    std::string second = DiagnosticName(aResolution.otherModule);
    return ReportErrorNumberUTF8(aCx, JSMSG_MODULE_AMBIGUOUS, module.c_str(), name.c_str(),
                                 first.c_str(), second.c_str());
  }
  return ReportErrorNumberUTF8(aCx, JSMSG_MODULE_NO_EXPORT, module.c_str(), name.c_str());
}

bool ContainsModule(const EngineVector<JSObject*, 8>& aSet, JSObject* aModule) {
  for (JSObject* m : aSet) {
    if (m == aModule) return true;
  }
  return false;
}

// A name already in the list counts as success, so the list stays free of duplicates.
bool AppendName(JSContext* aCx, EngineVector<JSAtom*, 8>* aNames, JSAtom* aName) {
  for (JSAtom* n : *aNames) {
    if (n == aName) return true;
  }
  return aNames->Append(aName) || OutOfMemory(aCx);
}

// Collects the names a module exports, its own first and then those of its star exports. Names are
// not resolved here, so the list may hold some that turn out missing or ambiguous;
// GetModuleNamespace sorts those out.
bool GetExportedNames(JSContext* aCx, JSObject* aModule, EngineVector<JSAtom*, 8>* aNames,
                      EngineVector<JSObject*, 8>* aStarSet) {
  if (!CheckStack(aCx)) return false;
  // A module reached a second time adds nothing, since its names were gathered on the first visit.
  // This also ends cycles of `export *`.
  if (ContainsModule(*aStarSet, aModule)) return true;
  if (!aStarSet->Append(aModule)) return OutOfMemory(aCx);
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) return AppendName(aCx, aNames, Name(aCx, cn::default_));
  for (const ExportRecord& e : data->localExports) {
    if (!AppendName(aCx, aNames, e.exportName)) return false;
  }
  for (const ExportRecord& e : data->indirectExports) {
    if (!AppendName(aCx, aNames, e.exportName)) return false;
  }
  for (const ExportRecord& e : data->starExports) {
    JSObject* imported = LoadedModule(aModule, e.request);
    if (!imported) continue;
    // The names of a star export go into a list of their own first, so its `default` can be
    // dropped without losing a `default` that aModule exports itself.
    EngineVector<JSAtom*, 8> starNames;
    if (!GetExportedNames(aCx, imported, &starNames, aStarSet)) return false;
    for (JSAtom* n : starNames) {
      if (n != Name(aCx, cn::default_) && !AppendName(aCx, aNames, n)) return false;
    }
  }
  return true;
}

JSObject* GetModuleNamespace(JSContext* aCx, JSObject* aModule);

// The binding a resolution names, as the importer reads it.
bool BindingOf(JSContext* aCx, const Resolution& aResolution, JSAtom* aName,
               BindingRecord* aOut) {
  *aOut = BindingRecord{aName, JS::UndefinedValue(), 0, JS::UndefinedValue(),
                        JS::UndefinedValue(), nullptr};
  // No binding name stands for the whole namespace, as in `import * as ns` or `export * as ns
  // from`. The value is then the namespace object, which is created now if it does not exist yet.
  if (!aResolution.bindingName) {
    JSObject* ns = GetModuleNamespace(aCx, aResolution.module);
    if (!ns) return false;
    aOut->direct = JS::ObjectValue(ns);
    return true;
  }
  ModuleData* target = DataOf(aResolution.module);
  if (target->synthetic) {
    aOut->direct = target->syntheticValue;
    return true;
  }
  // With a importing b and b importing a, linking a first visits b, so b is set up while a has no
  // environment and thus no slot to point at. The record notes a and the name of its binding
  // instead, and Read replaces it later.
  if (!target->environment.IsObject()) {
    aOut->module = JS::ObjectValue(aResolution.module);
    aOut->bindingName = aResolution.bindingName;
    return true;
  }
  JSObject* env = target->environment.ToObjectOrNull();
  // A binding the target itself imports is read where that import leads.
  for (const BindingRecord& b : target->importBindings) {
    if (b.name == aResolution.bindingName) {
      *aOut = b;
      aOut->name = aName;
      return true;
    }
  }
  PropertyResult prop;
  if (!NativeLookupOwnProperty(aCx, env->asNative(),
                               PropertyKey::NonIntAtom(aResolution.bindingName), &prop)) {
    return false;
  }
  // The name comes from the target's compiled export table and was not found among its imports, so
  // it must be a binding of its own environment. Anything else means the tables and the scope
  // disagree, and the process stops.
  HLV_RELEASE_ASSERT(prop.kind == PropertyResult::Kind::NativeProperty);
  aOut->environment = JS::ObjectValue(env);
  // Keeping the slot number spares later reads the lookup, while they still see the current value
  // of the binding.
  aOut->slot = prop.info.slot();
  return true;
}

// ---- Namespace objects -----------------------------------------------------------------------

bool IsToStringTag(JSContext* aCx, PropertyKey aKey) {
  return aKey == PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode(9)));
}

// The behaviour of module namespace objects. The proxy's private value is the module, whose
// namespaceBindings are the string-keyed properties, and Symbol.toStringTag is added on top. Reads
// fetch the binding's current value at each access. Writes, deletions of existing names and
// redefinitions that would change something are refused through PropertyOpResult, which leaves it
// to the caller whether that throws.
class ModuleNamespaceHandler final : public ProxyHandler {
 public:
  // Its address identifies this kind of handler; the value plays no part.
  static const char sFamily;
  constexpr ModuleNamespaceHandler() : ProxyHandler(&sFamily) {}

  static ModuleData* Data(ProxyObject* aProxy) {
    return DataOf(aProxy->privateValue().ToObjectOrNull());
  }
  // Symbols cannot be export names, so they are turned away early. An export name may be any
  // string, as in `export { a as "0" }`, hence the conversion through AtomToPropertyKey instead of
  // the NonIntAtom keys used for bindings, which are identifiers.
  static BindingRecord* Find(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey) {
    if (aKey.isSymbol()) return nullptr;
    for (BindingRecord& b : Data(aProxy)->namespaceBindings) {
      if (AtomToPropertyKey(b.name) == aKey) return &b;
    }
    (void)aCx;
    return nullptr;
  }
  // The value of an export; a binding still in its dead zone throws.
  static bool Read(JSContext* aCx, BindingRecord& aBinding, JS::Value* aValue) {
    // A record still waiting for its module's environment is resolved on the first read and
    // overwritten through the reference, so the next read goes straight to the slot or the value.
    if (aBinding.module.IsObject()) {
      Resolution r{Resolution::Kind::Found, aBinding.module.ToObjectOrNull(),
                   aBinding.bindingName};
      BindingRecord resolved;
      if (!BindingOf(aCx, r, aBinding.name, &resolved)) return false;
      HLV_RELEASE_ASSERT(!resolved.module.IsObject());
      aBinding = resolved;
    }
    // Without an environment the value is fixed: a namespace object, the value of a synthetic
    // module or a module source.
    if (!aBinding.environment.IsObject()) {
      *aValue = aBinding.direct;
      return true;
    }
    *aValue = aBinding.environment.ToObjectOrNull()->asNative()->getSlot(aBinding.slot);
    // A magic value in the slot marks a `let`, `const` or class binding that is not initialised
    // yet, as when a module in a cycle reads an import before the exporting module has run.
    if (aValue->IsMagic()) {
      std::string name = StringToUtf8(aBinding.name);
      return ReportErrorNumberUTF8(aCx, JSMSG_UNINITIALIZED_LEXICAL, name.c_str());
    }
    return true;
  }

  bool getOwnPropertyDescriptor(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                                PropertyDescriptor* aDesc, bool* aFound) const override {
    *aFound = false;
    // The tag is reported with no attributes set: not writable, not enumerable and not
    // configurable.
    if (IsToStringTag(aCx, aKey)) {
      *aDesc = PropertyDescriptor::Data(JS::StringValue(Name(aCx, cn::Module)), 0);
      *aFound = true;
      return true;
    }
    BindingRecord* b = Find(aCx, aProxy, aKey);
    if (!b) return true;
    JS::Value value;
    // An export is described as writable and enumerable but not configurable, although `set`
    // refuses it: the language defines it so, because the exporting module can still change the
    // value.
    if (!Read(aCx, *b, &value)) return false;
    *aDesc = PropertyDescriptor::Data(value, kWritable | kEnumerable);
    *aFound = true;
    return true;
  }
  // Succeeds just when the request would change nothing: the property exists, the descriptor asks
  // for neither an accessor nor a configurable property, and whatever it gives for enumerable,
  // writable and value matches the present state. For an export holding 1, {value: 1} succeeds,
  // while {value: 2} and {writable: false} fail. The current value is read first, so a binding in
  // its dead zone throws.
  bool defineProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                      const PropertyDescriptor& aDesc, PropertyOpResult* aResult) const override {
    PropertyDescriptor current;
    bool found;
    if (!getOwnPropertyDescriptor(aCx, aProxy, aKey, &current, &found)) return false;
    bool ok = found && !(aDesc.hasConfigurable && aDesc.configurable) &&
              !(aDesc.hasEnumerable && aDesc.enumerable != current.enumerable) &&
              !aDesc.isAccessorDescriptor() &&
              !(aDesc.hasWritable && aDesc.writable != current.writable);
    if (ok && aDesc.hasValue) {
      bool same;
      // SameValue treats NaN as equal to NaN and keeps 0 apart from -0, as the language asks of
      // redefinitions.
      if (!SameValue(aCx, aDesc.value, current.value, &same)) return false;
      ok = same;
    }
    if (ok) {
      aResult->succeed();
    } else {
      aResult->fail(JSMSG_CANT_REDEFINE_PROP);
    }
    return true;
  }
  bool ownKeys(JSContext* aCx, ProxyObject* aProxy, IdVector* aKeys) const override {
    // The bindings are stored sorted, so the keys come out in code-unit order, with the symbol
    // after the strings. No value is read, so bindings in their dead zone do no harm here.
    for (const BindingRecord& b : Data(aProxy)->namespaceBindings) {
      if (!aKeys->Append(AtomToPropertyKey(b.name))) return OutOfMemory(aCx);
    }
    if (!aKeys->Append(PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode(9))))) {
      return OutOfMemory(aCx);
    }
    return true;
  }
  bool deleteProperty(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
                      PropertyOpResult* aResult) const override {
    // Existing names and the tag cannot be deleted; deleting a name that is not there succeeds, as
    // on an ordinary object.
    if (IsToStringTag(aCx, aKey) || Find(aCx, aProxy, aKey)) {
      aResult->fail(JSMSG_CANT_DELETE);
    } else {
      aResult->succeed();
    }
    return true;
  }
  bool getPrototypeOf(JSContext*, ProxyObject*, JSObject** aProto) const override {
    *aProto = nullptr;
    return true;
  }
  bool setPrototypeOf(JSContext*, ProxyObject*, JSObject* aProto,
                      PropertyOpResult* aResult) const override {
    // The prototype is null for good, so null is the one value that can be set.
    if (aProto) {
      aResult->fail(JSMSG_CANT_SET_PROTO);
    } else {
      aResult->succeed();
    }
    return true;
  }
  bool getOrdinaryPrototype(JSContext*, ProxyObject*, bool* aIsOrdinary,
                            JSObject** aProto) const override {
    *aIsOrdinary = true;
    *aProto = nullptr;
    return true;
  }
  bool setImmutablePrototype(JSContext*, ProxyObject*, bool* aSucceeded) const override {
    *aSucceeded = true;
    return true;
  }
  bool preventExtensions(JSContext*, ProxyObject*, PropertyOpResult* aResult) const override {
    // Succeeds with nothing to do, since isExtensible already answers false.
    aResult->succeed();
    return true;
  }
  bool isExtensible(JSContext*, ProxyObject*, bool* aExtensible) const override {
    *aExtensible = false;
    return true;
  }
  // Looks at names alone, so the `in` operator works on a binding in its dead zone, unlike hasOwn,
  // which reads the value.
  bool has(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey, bool* aFound) const override {
    *aFound = IsToStringTag(aCx, aKey) || Find(aCx, aProxy, aKey);
    return true;
  }
  // [[GetOwnProperty]] reads the binding: one in its dead zone throws here too.
  bool hasOwn(JSContext* aCx, ProxyObject* aProxy, PropertyKey aKey,
              bool* aFound) const override {
    PropertyDescriptor desc;
    return getOwnPropertyDescriptor(aCx, aProxy, aKey, &desc, aFound);
  }
  bool get(JSContext* aCx, ProxyObject* aProxy, const JS::Value&, PropertyKey aKey,
           JS::Value* aValue) const override {
    if (IsToStringTag(aCx, aKey)) {
      *aValue = JS::StringValue(Name(aCx, cn::Module));
      return true;
    }
    // A name that is not exported reads as undefined; there is no prototype on which to go on
    // looking.
    BindingRecord* b = Find(aCx, aProxy, aKey);
    if (!b) {
      *aValue = JS::UndefinedValue();
      return true;
    }
    return Read(aCx, *b, aValue);
  }
  bool set(JSContext*, ProxyObject*, PropertyKey, const JS::Value&, const JS::Value&,
           PropertyOpResult* aResult) const override {
    aResult->fail(JSMSG_READ_ONLY);
    return true;
  }
  const char* className(JSContext*, ProxyObject*) const override { return "Module"; }
};
const char ModuleNamespaceHandler::sFamily = 0;
const ModuleNamespaceHandler sNamespaceHandler;

// Code-unit order of two atoms.
bool AtomLess(JSAtom* aA, JSAtom* aB) { return CompareStrings(aA, aB) < 0; }

JSObject* GetModuleNamespace(JSContext* aCx, JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  // The object is made once and kept, so all importers see the same namespace.
  if (data->namespaceObject.IsObject()) return data->namespaceObject.ToObjectOrNull();
  EngineVector<JSAtom*, 8> names;
  EngineVector<JSObject*, 8> starSet;
  if (!GetExportedNames(aCx, aModule, &names, &starSet)) return nullptr;
  // Unresolvable and ambiguous names are left out.
  EngineVector<BindingRecord, 8> bindings;
  for (JSAtom* name : names) {
    // Each name is a search of its own: entries left over from the previous one could make this
    // one look circular.
    EngineVector<ResolveSetEntry, 8> resolveSet;
    Resolution r;
    if (!ResolveExport(aCx, aModule, name, &resolveSet, &r)) return nullptr;
    if (r.kind != Resolution::Kind::Found) continue;
    BindingRecord b;
    // BindingOf would ask for the namespace of this same module, which is not stored yet, and so
    // start this function over and over.
    if (r.bindingName == nullptr && r.module == aModule) {
      // export * as ns from itself: resolved once the namespace exists.
      b = BindingRecord{name, JS::UndefinedValue(), 0, JS::UndefinedValue(),
                        JS::UndefinedValue(), nullptr};
    } else if (!BindingOf(aCx, r, name, &b)) {
      return nullptr;
    }
    // Finds the sorted place of the new name by walking left past greater ones. With a and c
    // present and b arriving, `at` goes from 2 to 1; b is appended, c moves to index 2 and b is
    // written to index 1.
    size_t at = bindings.Length();
    while (at > 0 && AtomLess(name, bindings[at - 1].name)) --at;
    if (!bindings.Append(b)) {
      (void)OutOfMemory(aCx);
      return nullptr;
    }
    for (size_t i = bindings.Length() - 1; i > at; --i) bindings[i] = bindings[i - 1];
    bindings[at] = b;
  }
  data = DataOf(aModule);
  // An attempt that failed after this point has left its records behind while no namespace was
  // stored, so the list is emptied before it is filled.
  data->namespaceBindings.Clear();
  for (const BindingRecord& b : bindings) {
    if (!data->namespaceBindings.Append(b)) {
      (void)OutOfMemory(aCx);
      return nullptr;
    }
  }
  // The proxy refers to the module and not to the records, so the handler finds the list through
  // the module each time.
  ProxyObject* ns = NewProxyObject(aCx, &sNamespaceHandler, JS::ObjectValue(aModule),
                                   TaggedProto(nullptr));
  if (!ns) return nullptr;
  data->namespaceObject = JS::ObjectValue(ns);
  // Fills in the self-references left open above, now that there is an object to refer to. Records
  // that wait for a module's environment match too, but Read looks at their module first and
  // replaces them whole.
  for (BindingRecord& b : data->namespaceBindings) {
    if (!b.environment.IsObject() && b.direct.IsUndefined()) b.direct = JS::ObjectValue(ns);
  }
  return ns;
}

// ---- Linking --------------------------------------------------------------------------------

}  // namespace

// Makes a closure for each top-level function declaration and stores it in the function's binding.
// Because this happens during linking, modules of a cycle can call each other's functions before
// the exporting body has run. The script and the environment must exist. It runs once per
// environment; LinkModule clears the flag when it throws an environment away.
bool InstantiateModuleFunctionDeclarations(JSContext* aCx, JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  if (data->functionsInstantiated) {
    return ReportPlainError(aCx, "Module function declarations have already been instantiated");
  }
  auto* script = ScriptOf(data);
  HLV_RELEASE_ASSERT(script);
  HLV_RELEASE_ASSERT(data->environment.IsObject());
  NativeObject* env = data->environment.ToObjectOrNull()->asNative();
  for (uint32_t i = 0; i < data->functions.Length(); ++i) {
    const FunctionRecord f = data->functions[i];
    // The script holds one canonical function object per declaration; the closure made from it is
    // what gets tied to this module's environment.
    auto* canonical = static_cast<JSObject*>(script->data()->thing(f.thing).asCell());
    JSObject* closure = GetInterpreterHooks().createLambda(aCx, canonical, env, nullptr);
    if (!closure) return false;
    PropertyResult prop;
    if (!NativeLookupOwnProperty(aCx, env, PropertyKey::NonIntAtom(f.name), &prop)) return false;
    HLV_RELEASE_ASSERT(prop.kind == PropertyResult::Kind::NativeProperty);
    env->setSlot(prop.info.slot(), JS::ObjectValue(closure));
    data = DataOf(aModule);
  }
  // Set after the loop, so a failure halfway does not count as done.
  data->functionsInstantiated = true;
  return true;
}

// Past loading: synthetic modules (always Evaluated) and cyclic ones from Linking on.
bool ModuleIsLinked(JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  return data->synthetic ||
         (data->status != ModuleStatus::New && data->status != ModuleStatus::Unlinked);
}

JSObject* ModuleEnvironment(JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  // Relies on the enumerators being in life-cycle order: New, Unlinked and Linking lie below
  // Linked. During Linking an environment may exist already, but it is not given out until its
  // cycle is complete.
  if (data->synthetic || data->status < ModuleStatus::Linked) return nullptr;
  return data->environment.IsObject() ? data->environment.ToObjectOrNull() : nullptr;
}

namespace {

// Runs the module's body; *aResult is its result: the promise of a body that awaits.
bool RunModuleBody(JSContext* aCx, JSObject* aModule, JS::Value* aResult) {
  ModuleData* data = DataOf(aModule);
  // The script is let go once evaluation has completed, so an attempt to run a finished body again
  // stops here.
  HLV_RELEASE_ASSERT(ScriptOf(data));
  JSObject* env = ModuleEnvironment(aModule);
  // ModuleEnvironment gives null below Linked, so a body cannot start before linking is complete.
  if (!env) return ReportPlainError(aCx, "Module declarations have not yet been instantiated");
  RunRequest request;
  request.kind = RunRequest::Kind::Execute;
  request.script = ScriptOf(data);
  request.environmentChain = env;
  *aResult = JS::UndefinedValue();
  request.result = aResult;
  return Interpret(aCx, request);
}

}  // namespace

bool ExecuteModuleBody(JSContext* aCx, JSObject* aModule) {
  if (DataOf(aModule)->synthetic) return true;
  JS::Value ignored;
  return RunModuleBody(aCx, aModule, &ignored);
}

namespace {

// Gives a module its environment, its functions and its import bindings. It runs after the
// requested modules have been visited, so their environments exist except where a cycle leads back
// to a module still being linked. A failure may leave part of this in place; LinkModule clears it
// for the modules on its stack.
bool InitializeEnvironment(JSContext* aCx, JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  // Indirect exports must resolve.
  for (const ExportRecord& e : data->indirectExports) {
    EngineVector<ResolveSetEntry, 8> resolveSet;
    Resolution r;
    if (!ResolveExport(aCx, aModule, e.exportName, &resolveSet, &r)) return false;
    if (r.kind != Resolution::Kind::Found) {
      // For a re-export the message uses the name asked of the other module: `export { a as b }
      // from "m"` complains about a.
      return ReportResolutionError(aCx, aModule, e.importName ? e.importName : e.exportName, r);
    }
  }
  auto* script = ScriptOf(data);
  NativeObject* lexical = GlobalLexicalEnvironment(aCx);
  if (!lexical) return false;
  NativeObject* env = NewBlockEnvironment(aCx, script->bodyScope(), lexical);
  if (!env) return false;
  // ModuleOfEnvironment finds the module again through this slot when running code reads an import
  // or import.meta.
  env->setSlot(kEnvironmentModuleSlot, JS::ObjectValue(aModule));
  data = DataOf(aModule);
  // Stored before the functions are made, since InstantiateModuleFunctionDeclarations takes the
  // environment from here.
  data->environment = JS::ObjectValue(env);
  // The function declarations exist before any module of the graph runs.
  if (!InstantiateModuleFunctionDeclarations(aCx, aModule)) return false;
  data = DataOf(aModule);
  for (const ImportRecord& i : data->imports) {
    JSObject* imported = LoadedModule(aModule, i.request);
    HLV_RELEASE_ASSERT(imported);
    // A source-phase import binds the module's source object and looks up no export, so the
    // imported module needs neither exports nor an environment.
    if (data->requests[i.request].sourcePhase) {
      JS::Value source = DataOf(imported)->moduleSource;
      if (!source.IsObject()) {
        return ReportErrorNumberASCII(aCx, JSMSG_MODULE_SOURCE_NOT_AVAILABLE);
      }
      BindingRecord b{i.localName, JS::UndefinedValue(), 0, source, JS::UndefinedValue(), nullptr};
      if (!data->importBindings.Append(b)) return OutOfMemory(aCx);
      continue;
    }
    Resolution r;
    if (!i.importName) {
      // A namespace import needs no search: a found module without a binding name is what
      // BindingOf takes for the namespace.
      r = {Resolution::Kind::Found, imported, nullptr};
    } else {
      EngineVector<ResolveSetEntry, 8> resolveSet;
      if (!ResolveExport(aCx, imported, i.importName, &resolveSet, &r)) return false;
      if (r.kind != Resolution::Kind::Found) {
        return ReportResolutionError(aCx, imported, i.importName, r);
      }
    }
    BindingRecord b;
    if (!BindingOf(aCx, r, i.localName, &b)) return false;
    data = DataOf(aModule);
    if (!data->importBindings.Append(b)) return OutOfMemory(aCx);
  }
  return true;
}

// Links depth first and detects cycles with Tarjan's algorithm. aStack holds the visited modules
// whose cycle is not complete, and aIndex is the next visit number. A module's requests are linked
// before the module itself is set up. On failure the modules still on the stack are the ones
// LinkModule puts back; completed cycles stay Linked.
bool InnerModuleLinking(JSContext* aCx, JSObject* aModule, EngineVector<JSObject*, 8>* aStack,
                        uint32_t* aIndex) {
  if (!CheckStack(aCx)) return false;
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) return true;
  // Linking here means the module is further up this same walk, so a cycle has closed; the others
  // have been linked before.
  if (data->status == ModuleStatus::Linking || data->status == ModuleStatus::Linked ||
      data->status == ModuleStatus::EvaluatingAsync || data->status == ModuleStatus::Evaluated) {
    return true;
  }
  // What remains besides Unlinked is New, whose graph has not been loaded, and Evaluating.
  if (data->status != ModuleStatus::Unlinked) return ReportStatusError(aCx, data->status);
  data->status = ModuleStatus::Linking;
  data->dfsIndex = *aIndex;
  data->dfsAncestorIndex = *aIndex;
  ++*aIndex;
  if (!aStack->Append(aModule)) return OutOfMemory(aCx);
  for (uint32_t r = 0; r < data->requests.Length(); ++r) {
    if (DataOf(aModule)->requests[r].sourcePhase) continue;
    JSObject* required = LoadedModule(aModule, r);
    HLV_RELEASE_ASSERT(required);
    if (!InnerModuleLinking(aCx, required, aStack, aIndex)) return false;
    ModuleData* req = DataOf(required);
    data = DataOf(aModule);
    // A module still Linking belongs to the same open cycle, while a Linked one has completed its
    // own and must not count. With a importing b, b importing c and c importing a, the numbers are
    // 0, 1 and 2: c takes 0 from a, then b takes 0 from c, so both stay on the stack until a is
    // done.
    if (!req->synthetic && req->status == ModuleStatus::Linking &&
        req->dfsAncestorIndex < data->dfsAncestorIndex) {
      data->dfsAncestorIndex = req->dfsAncestorIndex;
    }
  }
  if (!InitializeEnvironment(aCx, aModule)) return false;
  data = DataOf(aModule);
  // This module is the root of its cycle, and what lies above it on the stack are the other
  // members. They become Linked together, since none is usable before all have their bindings. A
  // module outside a cycle pops just itself.
  if (data->dfsAncestorIndex == data->dfsIndex) {
    for (;;) {
      JSObject* m = aStack->Back();
      aStack->PopBack();
      DataOf(m)->status = ModuleStatus::Linked;
      if (m == aModule) break;
    }
  }
  return true;
}

// ---- Evaluation -----------------------------------------------------------------------------

constexpr uint32_t kOrderUnset = UINT32_MAX;
// The two markers are the highest values, so a single comparison in AsyncOrderIsSet tells a real
// number from both.
constexpr uint32_t kOrderDone = UINT32_MAX - 1;

bool AsyncOrderIsSet(const ModuleData* aData) { return aData->asyncEvaluationOrder < kOrderDone; }

// The numbering restarts at 0 whenever no module waits.
void AssignAsyncOrder(JSContext* aCx, ModuleData* aData) {
  JSRuntime* rt = aCx->runtime();
  // Just the relative order of modules waiting at the same time matters, so starting over is
  // harmless, and it keeps the numbers far from the markers in a runtime that lives long.
  uint32_t order = rt->pendingAsyncModuleCount == 0 ? 0 : rt->moduleAsyncEvaluationCount;
  aData->asyncEvaluationOrder = order;
  rt->moduleAsyncEvaluationCount = order + 1;
  ++rt->pendingAsyncModuleCount;
}

void SetAsyncOrderDone(JSContext* aCx, ModuleData* aData) {
  // The count of waiting modules goes down just for a module that holds a number. A second call,
  // or one for a module that never waited, leaves the count alone.
  if (AsyncOrderIsSet(aData)) --aCx->runtime()->pendingAsyncModuleCount;
  aData->asyncEvaluationOrder = kOrderDone;
}

bool HasEvaluationError(JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  return !data->synthetic && data->errored;
}

void SetEvaluationError(JSObject* aModule, const JS::Value& aError) {
  ModuleData* data = DataOf(aModule);
  // The error is final: the module counts as Evaluated, and InnerModuleEvaluation throws the
  // stored value again when it is asked for later.
  data->status = ModuleStatus::Evaluated;
  data->errored = true;
  data->evaluationError = aError;
}

// The pending exception as the evaluation's error, cleared from the context; an uncatchable
// failure gives undefined.
JS::Value TakePendingError(JSContext* aCx) {
  JS::Value error = JS::UndefinedValue();
  if (!aCx->GetPendingException(&error)) error = JS::UndefinedValue();
  aCx->ClearExceptionIfThrowing();
  return error;
}

// Settles the top-level promise of a module that has one; a failure to settle is dropped.
void SettleTopLevelPromise(JSContext* aCx, JSObject* aModule, const JS::Value& aValue,
                           bool aRejected) {
  ModuleData* data = DataOf(aModule);
  if (!data->topLevelPromise.IsObject()) return;
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, data->topLevelPromise);
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, aValue);
  if (!GetInterpreterHooks().asyncSettle(aCx, promise.get().ToObjectOrNull(), value.get(),
                                         aRejected)) {
    aCx->ClearExceptionIfThrowing();
  }
}

// A module whose evaluation has completed lets go of its script, unless its body is still
// suspended at an await: the body's generator resumes into that script.
void ReleaseScriptAfterEvaluation(JSContext* aCx, JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  if (data->synthetic || !data->script.IsPrivateGCThing()) return;
  if (data->environment.IsObject()) {
    NativeObject* env = data->environment.ToObjectOrNull()->asNative();
    PropertyResult prop;
    // The binding named by dot_generator holds the generator of an awaiting body. When it is
    // missing, nothing can be suspended and the script may go.
    if (NativeLookupOwnProperty(aCx, env, PropertyKey::NonIntAtom(Name(aCx, cn::dot_generator)),
                                &prop) &&
        prop.kind == PropertyResult::Kind::NativeProperty) {
      const JS::Value& generator = env->getSlot(prop.info.slot());
      if (generator.IsObject() && (GeneratorIsSuspended(generator.ToObjectOrNull()) ||
                                   GeneratorIsRunning(generator.ToObjectOrNull()))) {
        return;
      }
    }
    // An exception left by a failed lookup must not leak into what the caller does next.
    aCx->ClearExceptionIfThrowing();
  }
  DataOf(aModule)->script = JS::UndefinedValue();
}

bool ExecuteModule(JSContext* aCx, JSObject* aModule) {
  // For a body that does not await, returning means finished, so the script can be released at
  // once. If the body throws, the script is left in place.
  if (!ExecuteModuleBody(aCx, aModule)) return false;
  ReleaseScriptAfterEvaluation(aCx, aModule);
  return true;
}

bool AsyncModuleFulfilledNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool AsyncModuleRejectedNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Starts the body of a module that awaits; its completion continues the evaluation of the
// modules that wait for it.
bool ExecuteAsyncModule(JSContext* aCx, JSObject* aModule) {
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, JS::ObjectValue(aModule));
  JS::Value result;
  // Success means that the body has started and may have reached its first await; how it ends
  // arrives through the two reactions below.
  if (!RunModuleBody(aCx, aModule, &result)) return false;
  HLV_RELEASE_ASSERT(IsPromiseObject(result));
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, result);
  // A native function captures no variables, so the module travels in extended slot 0, where
  // ModuleOfHandler reads it back.
  NativeObject* onFulfilled =
      NewNativeFunction(aCx, AsyncModuleFulfilledNative, 0, nullptr, fnflags::kExtended);
  if (!onFulfilled) return false;
  SetFunctionExtendedSlot(onFulfilled, 0, module.get());
  Rooted<JS::Value> fulfilledRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(onFulfilled));
  NativeObject* onRejected =
      NewNativeFunction(aCx, AsyncModuleRejectedNative, 1, nullptr, fnflags::kExtended);
  if (!onRejected) return false;
  SetFunctionExtendedSlot(onRejected, 0, module.get());
  // The undefined at the end stands for the promise that `then` would normally return: nobody
  // waits for the reactions themselves.
  JS::Value args[4] = {promise.get(), fulfilledRoot.get(), JS::ObjectValue(onRejected),
                       JS::UndefinedValue()};
  JS::Value ignored;
  return CallSelfHostedFunction(aCx, "PerformPromiseThen", JS::UndefinedValue(), args, 4,
                                &ignored);
}

bool StackContains(const EngineVector<JSObject*, 8>& aStack, JSObject* aModule) {
  for (JSObject* m : aStack) {
    if (m == aModule) return true;
  }
  return false;
}

// Evaluates depth first, with the same numbering and stack as InnerModuleLinking: requested
// modules come before the module that asks for them. A module that awaits, or depends on one that
// does, gets an order number and may run later. On failure the modules left on the stack are the
// ones EvaluateModule marks with the error.
bool InnerModuleEvaluation(JSContext* aCx, JSObject* aModule, EngineVector<JSObject*, 8>* aStack,
                           uint32_t* aIndex) {
  if (!CheckStack(aCx)) return false;
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) return true;
  if (data->status == ModuleStatus::Evaluated || data->status == ModuleStatus::EvaluatingAsync) {
    // A module runs at most once. One that failed throws its stored error again for each later
    // importer.
    if (!data->errored) return true;
    aCx->SetPendingExceptionAndStack(data->evaluationError, nullptr);
    return false;
  }
  // The module is further up this walk, so a cycle has closed. The importer goes on and may run
  // first, finding bindings of that module still uninitialised.
  if (data->status == ModuleStatus::Evaluating) return true;
  HLV_RELEASE_ASSERT(data->status == ModuleStatus::Linked);
  if (!aStack->Append(aModule)) return OutOfMemory(aCx);
  data->status = ModuleStatus::Evaluating;
  data->dfsIndex = *aIndex;
  data->dfsAncestorIndex = *aIndex;
  data->pendingAsyncDependencies = 0;
  ++*aIndex;
  for (uint32_t r = 0; r < data->requests.Length(); ++r) {
    if (DataOf(aModule)->requests[r].sourcePhase) continue;
    JSObject* required = LoadedModule(aModule, r);
    if (!required) return false;
    if (!InnerModuleEvaluation(aCx, required, aStack, aIndex)) return false;
    ModuleData* req = DataOf(required);
    data = DataOf(aModule);
    if (req->synthetic) continue;
    // Being Evaluating and being on this stack must go together. An Evaluating module that is
    // missing from it belongs to another walk that has not ended, and waiting for that one here is
    // impossible, so it is an error.
    if ((req->status == ModuleStatus::Evaluating) != StackContains(*aStack, required)) {
      return ReportStatusError(aCx, req->status);
    }
    if (req->status == ModuleStatus::Evaluating) {
      if (req->dfsAncestorIndex < data->dfsAncestorIndex) {
        data->dfsAncestorIndex = req->dfsAncestorIndex;
      }
    } else {
      // The module's cycle is complete, so its outcome is that of the cycle's root: a member may
      // have finished its own body while the root still waits or has failed.
      HLV_RELEASE_ASSERT(req->cycleRoot.IsObject());
      required = req->cycleRoot.ToObjectOrNull();
      req = DataOf(required);
      if (req->errored) {
        aCx->SetPendingExceptionAndStack(req->evaluationError, nullptr);
        return false;
      }
    }
    // Tells the waiting module whom to wake and counts it as one thing to wait for. A module
    // reached through two requests is entered twice and counted twice, and
    // GatherAvailableAncestors takes off one per entry, so the two sides match.
    if (AsyncOrderIsSet(req)) {
      if (!req->asyncParentModules.Append(JS::ObjectValue(aModule))) return OutOfMemory(aCx);
      ++data->pendingAsyncDependencies;
    }
  }
  // The number is taken after the requests have been visited, so the modules this one waits for
  // hold lower numbers. A body with nothing to wait for starts now; otherwise the last dependency
  // to finish starts it. Modules that neither await nor wait run to their end here.
  if (data->pendingAsyncDependencies > 0 || data->hasTopLevelAwait) {
    AssignAsyncOrder(aCx, data);
    if (data->pendingAsyncDependencies == 0 && !ExecuteAsyncModule(aCx, aModule)) return false;
  } else if (!ExecuteModule(aCx, aModule)) {
    return false;
  }
  data = DataOf(aModule);
  // The root completes its cycle. Members with an order number are still waiting or running and
  // become EvaluatingAsync, the others are Evaluated; all of them, the root included, learn who
  // the root is.
  if (data->dfsAncestorIndex == data->dfsIndex) {
    for (;;) {
      JSObject* m = aStack->Back();
      aStack->PopBack();
      ModuleData* d = DataOf(m);
      d->status = AsyncOrderIsSet(d) ? ModuleStatus::EvaluatingAsync : ModuleStatus::Evaluated;
      d->cycleRoot = JS::ObjectValue(aModule);
      if (m == aModule) break;
    }
  }
  return true;
}

bool AsyncModuleExecutionRejected(JSContext* aCx, JSObject* aModule, const JS::Value& aError);

void AsyncModuleExecutionRejectedWithPendingException(JSContext* aCx, JSObject* aModule) {
  // The exception is taken off the context before the rejection spreads, and a failure while
  // spreading it is dropped, since the caller has no way to pass it on.
  Rooted<JS::Value> error(aCx->runtime(), RootKind::Value, TakePendingError(aCx));
  if (!AsyncModuleExecutionRejected(aCx, aModule, error.get())) aCx->ClearExceptionIfThrowing();
}

// The modules waiting for aModule that may run now it is done, into aList.
bool GatherAvailableAncestors(JSContext* aCx, JSObject* aModule,
                              EngineVector<JSObject*, 8>* aList) {
  if (!CheckStack(aCx)) return false;
  ModuleData* data = DataOf(aModule);
  for (uint32_t i = 0; i < data->asyncParentModules.Length(); ++i) {
    JSObject* parent = data->asyncParentModules[i].ToObjectOrNull();
    ModuleData* p = DataOf(parent);
    // A module that has failed has been settled already, so its count no longer matters. The same
    // holds when the failure sits at the root of its cycle.
    if (p->errored) continue;
    if (p->cycleRoot.IsObject() && HasEvaluationError(p->cycleRoot.ToObjectOrNull())) continue;
    // A listed module is already down to zero, and lowering its count again would break the
    // assertion below.
    if (ContainsModule(*aList, parent)) continue;
    HLV_RELEASE_ASSERT(p->pendingAsyncDependencies > 0);
    if (--p->pendingAsyncDependencies != 0) continue;
    if (!aList->Append(parent)) return OutOfMemory(aCx);
    // A parent without a top-level await will finish in the same pass, so the modules waiting for
    // it become ready too and are gathered now. If d awaits, c imports d and b imports c, then
    // finishing d gives both c and b. A parent that awaits wakes its own importers later, through
    // its promise.
    if (!p->hasTopLevelAwait && !GatherAvailableAncestors(aCx, parent, aList)) return false;
    data = DataOf(aModule);
  }
  return true;
}

void AsyncModuleExecutionFulfilled(JSContext* aCx, JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  // The module may have been settled earlier by an error from one of the modules it waited for.
  if (data->status == ModuleStatus::Evaluated) return;
  HLV_RELEASE_ASSERT(data->status == ModuleStatus::EvaluatingAsync);
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aModule));
  EngineVector<JSObject*, 8> ready;
  if (!GatherAvailableAncestors(aCx, aModule, &ready)) {
    AsyncModuleExecutionRejectedWithPendingException(aCx, aModule);
    return;
  }
  // Ready modules run in the order their evaluation reached them.
  std::stable_sort(ready.begin(), ready.end(), [](JSObject* aA, JSObject* aB) {
    return DataOf(aA)->asyncEvaluationOrder < DataOf(aB)->asyncEvaluationOrder;
  });
  data = DataOf(aModule);
  SetAsyncOrderDone(aCx, data);
  data->status = ModuleStatus::Evaluated;
  ReleaseScriptAfterEvaluation(aCx, aModule);
  SettleTopLevelPromise(aCx, aModule, JS::UndefinedValue(), false);
  for (JSObject* m : ready) {
    ModuleData* d = DataOf(m);
    // A module earlier in the list may have failed and taken this one along through its parent
    // links, so the status is looked at again.
    if (d->status == ModuleStatus::Evaluated) continue;
    // The body is merely started here; the module stays EvaluatingAsync and comes back through its
    // own reaction.
    if (d->hasTopLevelAwait) {
      if (!ExecuteAsyncModule(aCx, m)) AsyncModuleExecutionRejectedWithPendingException(aCx, m);
      continue;
    }
    if (!ExecuteModule(aCx, m)) {
      AsyncModuleExecutionRejectedWithPendingException(aCx, m);
      continue;
    }
    d = DataOf(m);
    // Does for a body that ran straight through what the lines above did for aModule. Its
    // importers need no separate step, since they are in the same list.
    SetAsyncOrderDone(aCx, d);
    d->status = ModuleStatus::Evaluated;
    SettleTopLevelPromise(aCx, m, JS::UndefinedValue(), false);
  }
}

// Fails a module and, through the parent links, the modules that wait for it, all with the same
// error value. A module already Evaluated ends the recursion, which covers modules reached by two
// routes as well as cycles.
bool AsyncModuleExecutionRejected(JSContext* aCx, JSObject* aModule, const JS::Value& aError) {
  if (!CheckStack(aCx)) return false;
  ModuleData* data = DataOf(aModule);
  if (data->status == ModuleStatus::Evaluated) return true;
  HLV_RELEASE_ASSERT(data->status == ModuleStatus::EvaluatingAsync);
  Rooted<JS::Value> error(aCx->runtime(), RootKind::Value, aError);
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(aModule));
  // The module becomes Evaluated before the parents are visited, so a cycle leading back here
  // stops at the test above.
  SetEvaluationError(aModule, error.get());
  SetAsyncOrderDone(aCx, DataOf(aModule));
  ReleaseScriptAfterEvaluation(aCx, aModule);
  // The module's own promise is rejected before those of the modules that wait for it.
  SettleTopLevelPromise(aCx, aModule, error.get(), true);
  // The vector is looked up anew on each turn, so no pointer into it is held across the recursive
  // call.
  for (uint32_t i = 0; i < DataOf(aModule)->asyncParentModules.Length(); ++i) {
    JSObject* parent = DataOf(aModule)->asyncParentModules[i].ToObjectOrNull();
    if (!AsyncModuleExecutionRejected(aCx, parent, error.get())) return false;
  }
  return true;
}

JSObject* ModuleOfHandler(const NativeCall& aCall) {
  return FunctionExtendedSlot(aCall.callee(), 0).ToObjectOrNull();
}

bool AsyncModuleFulfilledNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, JS::ObjectValue(ModuleOfHandler(call)));
  AsyncModuleExecutionFulfilled(aCx, module.get().ToObjectOrNull());
  call.setResult(JS::UndefinedValue());
  return true;
}

bool AsyncModuleRejectedNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, JS::ObjectValue(ModuleOfHandler(call)));
  Rooted<JS::Value> error(aCx->runtime(), RootKind::Value, call.arg(0));
  // The reaction itself reports success whatever happens, so an exception left over from spreading
  // the error is cleared here.
  if (!AsyncModuleExecutionRejected(aCx, module.get().ToObjectOrNull(), error.get())) {
    aCx->ClearExceptionIfThrowing();
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

// ---- Loading --------------------------------------------------------------------------------

bool LoadGraph(JSContext* aCx, JSObject* aModule, EngineVector<JSObject*, 8>* aVisited) {
  if (!CheckStack(aCx)) return false;
  if (ContainsModule(*aVisited, aModule)) return true;
  if (!aVisited->Append(aModule)) return OutOfMemory(aCx);
  ModuleData* data = DataOf(aModule);
  // A module past New has had its graph loaded before, and a synthetic one has no requests.
  if (data->synthetic || data->status != ModuleStatus::New) return true;
  auto hook = reinterpret_cast<JS::ModuleLoadHook>(aCx->runtime()->moduleLoadHook);
  for (uint32_t r = 0; r < data->requests.Length(); ++r) {
    data = DataOf(aModule);
    // The record is copied because the hook runs the embedding's code while it is in use.
    const RequestRecord request = data->requests[r];
    if (request.unsupportedKey) {
      std::string key = StringToUtf8(request.unsupportedKey);
      return ReportErrorNumberUTF8(aCx, JSMSG_IMPORT_ATTRIBUTES_STATIC_IMPORT_UNSUPPORTED_ATTRIBUTE,
                                   key.c_str());
    }
    if (!data->loaded[r].IsObject()) {
      if (!hook) return ReportPlainError(aCx, "Module load hook not set");
      JSObject* loaded = hook(aCx, aModule, nullptr, request.specifier, request.type);
      if (!loaded) return false;
      DataOf(aModule)->loaded[r] = JS::ObjectValue(loaded);
    }
    if (request.sourcePhase) continue;
    if (!LoadGraph(aCx, DataOf(aModule)->loaded[r].ToObjectOrNull(), aVisited)) return false;
  }
  return true;
}

// ---- Loading through the embedding's answers ------------------------------------------------

// One graph load: whether it still runs, the requests not answered yet (the root counts as
// one), what settles it (a promise, or the embedding's two callbacks with its value) and the
// modules it has visited.
struct LoadStateData {
  // Once this is false, answers that still arrive are ignored, so a load is settled once even if
  // several requests fail.
  bool isLoading = true;
  uint32_t pendingModulesCount = 1;
  JS::Value hostDefined;
  JS::Value promise;
  JS::LoadResolvedCallback resolved = nullptr;
  JS::LoadRejectedCallback rejected = nullptr;
  // Kept as values so that TraceLoadState can reach them: a load may go on long after the call
  // that started it has returned.
  EngineVector<JS::Value, 8> visited;
};

constexpr uint32_t kLoadStateDataSlot = 0;

LoadStateData* LoadStateOf(const JSObject* aState) {
  const JS::Value& slot = const_cast<JSObject*>(aState)->asNative()->getSlot(kLoadStateDataSlot);
  return reinterpret_cast<LoadStateData*>(uintptr_t(slot.AsRawBits()));
}

void TraceLoadState(Tracer* aTrc, JSObject* aState) {
  LoadStateData* data = LoadStateOf(aState);
  if (!data) return;
  TraceValueField(aTrc, &data->hostDefined, "load-state-host-defined");
  TraceValueField(aTrc, &data->promise, "load-state-promise");
  for (JS::Value& v : data->visited) TraceValueField(aTrc, &v, "load-state-visited");
}

void FinalizeLoadState(NativeObject* aState) {
  LoadStateData* data = LoadStateOf(aState);
  if (!data) return;
  aState->initSlot(kLoadStateDataSlot, JS::UndefinedValue());
  data->~LoadStateData();
  js_free(data);
}

constexpr JSClassOps kLoadStateOps = {.resolve = nullptr,
                                      .mayResolve = nullptr,
                                      .call = nullptr,
                                      .trace = TraceLoadState,
                                      .weakmapKeyDelegate = nullptr,
                                      .finalize = FinalizeLoadState};
const JSClass LoadStateClass = {"GraphLoadingState", ClassReservedSlots(1), &kLoadStateOps};

// The embedding hands back one of two payloads: this state for a graph load, or a promise for
// import(). The class tells them apart.
bool IsLoadState(const JS::Value& aValue) {
  return aValue.IsObject() && aValue.ToObjectOrNull()->getClass() == &LoadStateClass;
}

NativeObject* NewLoadState(JSContext* aCx, const JS::Value& aHostDefined) {
  Rooted<JS::Value> hostDefined(aCx->runtime(), RootKind::Value, aHostDefined);
  void* memory = js_calloc(sizeof(LoadStateData));
  if (!memory) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* data = new (memory) LoadStateData();
  data->hostDefined = hostDefined.get();
  NativeObject* state =
      NativeObject::Create(aCx, &LoadStateClass, nullptr, NativeObject::AllocKindForSlots(1));
  if (!state) {
    data->~LoadStateData();
    js_free(data);
    return nullptr;
  }
  state->initSlot(kLoadStateDataSlot, JS::Value::FromRawBits(uint64_t(uintptr_t(data))));
  return state;
}

bool ResolveLoadState(JSContext* aCx, JSObject* aState) {
  Rooted<JS::Value> state(aCx->runtime(), RootKind::Value, JS::ObjectValue(aState));
  LoadStateData* data = LoadStateOf(aState);
  // The promise, when there is one, takes precedence; otherwise the load was started with
  // callbacks, and the embedding's host value goes with the call.
  if (data->promise.IsObject()) {
    Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, data->promise);
    return GetInterpreterHooks().asyncSettle(aCx, promise.get().ToObjectOrNull(),
                                             JS::UndefinedValue(), false);
  }
  Rooted<JS::Value> hostDefined(aCx->runtime(), RootKind::Value, data->hostDefined);
  return data->resolved(aCx, hostDefined.get());
}

bool RejectLoadState(JSContext* aCx, JSObject* aState, const JS::Value& aError) {
  Rooted<JS::Value> state(aCx->runtime(), RootKind::Value, JS::ObjectValue(aState));
  Rooted<JS::Value> error(aCx->runtime(), RootKind::Value, aError);
  LoadStateData* data = LoadStateOf(aState);
  if (data->promise.IsObject()) {
    Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, data->promise);
    return GetInterpreterHooks().asyncSettle(aCx, promise.get().ToObjectOrNull(), error.get(),
                                             true);
  }
  Rooted<JS::Value> hostDefined(aCx->runtime(), RootKind::Value, data->hostDefined);
  return data->rejected(aCx, hostDefined.get(), error.get());
}

bool InnerModuleLoading(JSContext* aCx, JSObject* aState, JSObject* aModule);
bool CountAnsweredRequest(JSContext* aCx, JSObject* aState);

// The load goes on with aModule (the answer to one request), or stops with aError without one.
// The answer to a source-phase request is not loaded further.
bool ContinueModuleLoading(JSContext* aCx, JSObject* aState, JSObject* aModule,
                           const JS::Value& aError, bool aEvaluationPhase = true) {
  LoadStateData* data = LoadStateOf(aState);
  // The load has already failed or finished; a late answer is accepted and has no effect.
  if (!data->isLoading) return true;
  if (aModule) {
    return aEvaluationPhase ? InnerModuleLoading(aCx, aState, aModule)
                            : CountAnsweredRequest(aCx, aState);
  }
  // Cleared before rejecting, so an answer that comes in from code run by the rejection finds the
  // load ended.
  data->isLoading = false;
  return RejectLoadState(aCx, aState, aError);
}

bool ContinueModuleLoadingWithPendingException(JSContext* aCx, JSObject* aState) {
  JS::Value error;
  // Without an exception to take there is nothing to reject with, so the failure goes up to the
  // caller.
  if (!aCx->GetPendingException(&error)) return false;
  aCx->ClearExceptionIfThrowing();
  Rooted<JS::Value> errorRoot(aCx->runtime(), RootKind::Value, error);
  return ContinueModuleLoading(aCx, aState, nullptr, errorRoot.get());
}

// Asks the embedding for one module. The loader that answers later is preferred; the loader
// that returns the record at once answers through the same road before this returns.
bool HostLoadImportedModule(JSContext* aCx, JSObject* aReferrer, const char* aReferrerName,
                            JSAtom* aSpecifier, JS::ModuleType aType,
                            const JS::Value& aHostDefined, const JS::Value& aPayload) {
  // The payload passes through the embedding unread and comes back with the answer, where it tells
  // whether a graph load or an import() goes on.
  HLV_RELEASE_ASSERT(IsLoadState(aPayload) || IsPromiseObject(aPayload),
                     "HLV_RELEASE_ASSERT(payload.toObject().is<GraphLoadingStateRecordObject>() "
                     "|| payload.toObject().is<PromiseObject>())");
  Rooted<JS::Value> payload(aCx->runtime(), RootKind::Value, aPayload);
  Rooted<JS::Value> referrer(aCx->runtime(), RootKind::Value,
                             aReferrer ? JS::ObjectValue(aReferrer) : JS::NullValue());
  auto later = reinterpret_cast<JS::LoadImportedModuleHook>(aCx->runtime()->loadImportedModuleHook);
  if (later) {
    // True means that the hook has taken the request, not that a module is there. The answer comes
    // through the Finish or Fail functions, possibly before the hook has returned.
    if (later(aCx, aReferrer, aReferrerName, aSpecifier, aType, aHostDefined, aPayload)) {
      return true;
    }
    // A hook that refuses with an exception fails the load with that exception; one that refuses
    // silently fails it with undefined.
    if (aCx->IsExceptionPending()) {
      return JS::FailLoadingImportedModuleWithPendingException(aCx, payload.get());
    }
    return JS::FailLoadingImportedModule(aCx, payload.get(), JS::UndefinedValue());
  }
  auto now = reinterpret_cast<JS::ModuleLoadHook>(aCx->runtime()->moduleLoadHook);
  if (!now) return ReportPlainError(aCx, "Module load hook not set");
  JSObject* loaded = now(aCx, aReferrer, aReferrerName, aSpecifier, aType);
  if (!loaded) return JS::FailLoadingImportedModuleWithPendingException(aCx, payload.get());
  return JS::FinishLoadingImportedModule(aCx, referrer.get().ToObjectOrNull(), aSpecifier, aType,
                                         payload.get(), loaded, true);
}

// Loads what one module needs, within a load that may span many answers. For each request it goes
// into a module already known or asks the embedding, and in the end it counts the module itself as
// answered. Errors go to the load state; false is for failures that could not be delivered there.
bool InnerModuleLoading(JSContext* aCx, JSObject* aState, JSObject* aModule) {
  Rooted<JS::Value> state(aCx->runtime(), RootKind::Value, JS::ObjectValue(aState));
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, JS::ObjectValue(aModule));
  if (!CheckStack(aCx)) return ContinueModuleLoadingWithPendingException(aCx, aState);
  ModuleData* data = DataOf(aModule);
  LoadStateData* load = LoadStateOf(aState);
  bool visited = false;
  for (const JS::Value& v : load->visited) visited = visited || v.ToObjectOrNull() == aModule;
  if (!data->synthetic && data->status == ModuleStatus::New && !visited) {
    if (!load->visited.Append(module.get())) {
      aCx->ReportOutOfMemory();
      return ContinueModuleLoadingWithPendingException(aCx, aState);
    }
    // All requests are counted before the first is asked for; otherwise a first answer that comes
    // at once could bring the count to zero and end the load early. A root with two requests for
    // leaf modules goes from 1 to 3, the leaves bring it down to 1, and the root's own count at
    // the end makes it 0.
    load->pendingModulesCount += uint32_t(data->requests.Length());
    for (uint32_t r = 0; r < DataOf(aModule)->requests.Length(); ++r) {
      const RequestRecord request = DataOf(aModule)->requests[r];
      if (request.unsupportedKey) {
        std::string key = StringToUtf8(request.unsupportedKey);
        (void)ReportErrorNumberUTF8(
            aCx, JSMSG_IMPORT_ATTRIBUTES_STATIC_IMPORT_UNSUPPORTED_ATTRIBUTE, key.c_str());
        JS::Value error;
        if (!aCx->GetPendingException(&error)) return false;
        aCx->ClearExceptionIfThrowing();
        Rooted<JS::Value> errorRoot(aCx->runtime(), RootKind::Value, error);
        // The exception becomes the reason for the rejection. The flag is cleared first, and the
        // test after this chain then ends the loop, so the remaining requests are not asked for.
        if (LoadStateOf(aState)->isLoading) {
          LoadStateOf(aState)->isLoading = false;
          if (!RejectLoadState(aCx, aState, errorRoot.get())) return false;
        }
      } else if (DataOf(aModule)->loaded[r].IsObject()) {
        JSObject* loaded = DataOf(aModule)->loaded[r].ToObjectOrNull();
        if (request.sourcePhase ? !CountAnsweredRequest(aCx, aState)
                                : !InnerModuleLoading(aCx, aState, loaded)) {
          return false;
        }
      } else if (!HostLoadImportedModule(aCx, aModule, nullptr, request.specifier, request.type,
                                         LoadStateOf(aState)->hostDefined, state.get())) {
        return false;
      }
      // The load has ended, by an error or because everything was answered.
      if (!LoadStateOf(aState)->isLoading) return true;
    }
  }
  // Takes off the one that stands for this module: the initial 1 for the root, or the request that
  // led here. A module that is synthetic, visited or past New comes here straight away.
  return CountAnsweredRequest(aCx, aState);
}

// One request (or the root) fully loaded; the last one ends the load.
bool CountAnsweredRequest(JSContext* aCx, JSObject* aState) {
  LoadStateData* load = LoadStateOf(aState);
  if (--load->pendingModulesCount > 0) return true;
  load->isLoading = false;
  // Statuses change just now that the whole graph is in. A module made Unlinked earlier would pass
  // for loaded if the rest of the load failed, and a later load would not look at its requests
  // again.
  for (const JS::Value& v : load->visited) {
    ModuleData* d = DataOf(v.ToObjectOrNull());
    if (d->status == ModuleStatus::New) d->status = ModuleStatus::Unlinked;
  }
  return ResolveLoadState(aCx, aState);
}

// Starts a graph load from aModule; the state's settlement reports how it ends.
bool StartGraphLoad(JSContext* aCx, JSObject* aModule, JSObject* aState) {
  Rooted<JS::Value> state(aCx->runtime(), RootKind::Value, JS::ObjectValue(aState));
  if (DataOf(aModule)->synthetic) {
    LoadStateOf(aState)->isLoading = false;
    return ResolveLoadState(aCx, aState);
  }
  // A load error delivered through the state still gives true. False is for a failure that did not
  // go that way, and clearing the flag makes later answers to this load go unheeded.
  if (InnerModuleLoading(aCx, aState, aModule)) return true;
  LoadStateOf(aState)->isLoading = false;
  return false;
}

// Walks outwards to the environment that holds a module object in the module slot. Other lexical
// environments can have a slot with that number as well, so its value is checked for being a
// module. The result is null for code that is not inside a module.
JSObject* ModuleOfEnvironment(JSContext* aCx, JSObject* aEnv) {
  for (JSObject* env = aEnv; env; env = EnclosingEnvironmentOf(aCx, env)) {
    if (!IsLexicalEnvironment(env)) continue;
    NativeObject* native = env->asNative();
    if (native->slotSpan() <= kEnvironmentModuleSlot) continue;
    const JS::Value& v = native->getSlot(kEnvironmentModuleSlot);
    if (v.IsObject() && JS::IsModuleObject(v.ToObjectOrNull())) return v.ToObjectOrNull();
  }
  return nullptr;
}

// ---- Interpreter hooks ----------------------------------------------------------------------

bool GetImportHook(JSContext* aCx, JSObject* aEnv, JSAtom* aName, JS::Value* aValue) {
  JSObject* module = ModuleOfEnvironment(aCx, aEnv);
  HLV_RELEASE_ASSERT(module);
  // The compiler sends a name here when it is an import, and linking has made a record for each
  // import, so a miss is an internal error. The record is taken by reference because Read may
  // replace it.
  for (BindingRecord& b : DataOf(module)->importBindings) {
    if (b.name == aName) return ModuleNamespaceHandler::Read(aCx, b, aValue);
  }
  HLV_CRASH("import binding without a resolution");
}

bool ImportMetaHook(JSContext* aCx, JSObject* aEnv, JS::Value* aValue) {
  JSObject* module = ModuleOfEnvironment(aCx, aEnv);
  HLV_RELEASE_ASSERT(module);
  ModuleData* data = DataOf(module);
  if (data->meta.IsObject()) {
    *aValue = data->meta;
    return true;
  }
  auto hook = reinterpret_cast<JS::ModuleMetadataHook>(aCx->runtime()->moduleMetadataHook);
  if (!hook) return ReportPlainError(aCx, "Module metadata hook not set");
  NativeObject* meta = NewPlainObjectWithProto(aCx, nullptr);
  if (!meta) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(meta));
  // The object is stored after the hook has succeeded. If the hook fails, the next import.meta
  // starts again with a new object; once stored, the same object is given each time.
  if (!hook(aCx, module, meta)) return false;
  DataOf(module)->meta = root.get();
  *aValue = root.get();
  return true;
}


const char* InformalValueTypeName(const JS::Value& aValue) {
  if (aValue.IsUndefined()) return "undefined";
  if (aValue.IsNull()) return "null";
  if (aValue.IsBoolean()) return "boolean";
  if (aValue.IsString()) return "string";
  if (aValue.IsSymbol()) return "symbol";
  if (aValue.IsObject()) return "object";
  if (aValue.IsNumber()) return "number";
  return "bigint";
}

// A promise already settled with aValue, or rejected with aValue.
JSObject* SettledPromise(JSContext* aCx, const JS::Value& aValue, bool aRejected) {
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, aValue);
  JSObject* promise = GetInterpreterHooks().newAsyncPromise(aCx);
  if (!promise) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(promise));
  if (!GetInterpreterHooks().asyncSettle(aCx, promise, value.get(), aRejected)) return nullptr;
  return promise;
}

// The pending exception as a rejected promise.
bool RejectWithPendingException(JSContext* aCx, JS::Value* aResult) {
  JS::Value error;
  // A failure that script cannot catch leaves no exception to put into a promise, so it goes up as
  // false.
  if (!aCx->GetPendingException(&error)) return false;
  aCx->ClearExceptionIfThrowing();
  JSObject* promise = SettledPromise(aCx, error, true);
  if (!promise) return false;
  *aResult = JS::ObjectValue(promise);
  return true;
}

// The phase operand of a dynamic import: import.source() or import().
constexpr uint8_t kSourcePhase = 0;

// The extended slots of the job that continues a dynamic import.
constexpr uint32_t kImportJobPromise = 0;
// NewImportNative fills these same two slots in the job, in the reactions and in the holder of a
// graph load, so they can be read from any of them.
constexpr uint32_t kImportJobModule = 1;

// Settles the import's promise with the pending exception.
bool RejectImportWithPendingException(JSContext* aCx, JSObject* aPromise) {
  JS::Value error;
  if (!aCx->GetPendingException(&error)) return false;
  aCx->ClearExceptionIfThrowing();
  Rooted<JS::Value> errorRoot(aCx->runtime(), RootKind::Value, error);
  return GetInterpreterHooks().asyncSettle(aCx, aPromise, errorRoot.get(), true);
}

// What the natives of a dynamic import hold: the import's promise and the imported module.
struct ImportNativeState {
  Rooted<JS::Value> promise;
  Rooted<JS::Value> module;
  ImportNativeState(JSContext* aCx, NativeCall& aCall)
      : promise(aCx->runtime(), RootKind::Value,
                FunctionExtendedSlot(aCall.callee(), kImportJobPromise)),
        module(aCx->runtime(), RootKind::Value,
               FunctionExtendedSlot(aCall.callee(), kImportJobModule)) {
    aCall.setResult(JS::UndefinedValue());
  }
};

// The reactions on the evaluation promise of an imported module: the import's promise gets the
// namespace, or the evaluation's error.
bool DynamicImportFulfilledNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ImportNativeState state(aCx, call);
  JSObject* importPromise = state.promise.get().ToObjectOrNull();
  JSObject* imported = state.module.get().ToObjectOrNull();
  ModuleStatus status = DataOf(imported)->synthetic ? ModuleStatus::Evaluated
                                                    : DataOf(imported)->status;
  // The reaction runs after evaluation, so one of these two statuses is expected; anything else
  // rejects the import.
  if (status != ModuleStatus::EvaluatingAsync && status != ModuleStatus::Evaluated) {
    (void)ReportPlainError(aCx, "Unevaluated or errored module returned by module resolve hook");
    return RejectImportWithPendingException(aCx, importPromise);
  }
  // The evaluation promise carries no namespace, so it is taken from the module, and a failure to
  // build it rejects the import as well.
  JSObject* ns = GetModuleNamespace(aCx, imported);
  if (!ns) return RejectImportWithPendingException(aCx, importPromise);
  return GetInterpreterHooks().asyncSettle(aCx, importPromise, JS::ObjectValue(ns), false);
}

bool DynamicImportRejectedNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value,
                            FunctionExtendedSlot(call.callee(), kImportJobPromise));
  Rooted<JS::Value> error(aCx->runtime(), RootKind::Value, call.arg(0));
  call.setResult(JS::UndefinedValue());
  return GetInterpreterHooks().asyncSettle(aCx, promise.get().ToObjectOrNull(), error.get(),
                                           true);
}

// A native holding the import's promise and module.
NativeObject* NewImportNative(JSContext* aCx, Native aNative, uint16_t aArgs,
                              const JS::Value& aPromise, const JS::Value& aModule) {
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, aPromise);
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, aModule);
  NativeObject* native = NewNativeFunction(aCx, aNative, aArgs, nullptr, fnflags::kExtended);
  if (!native) return nullptr;
  SetFunctionExtendedSlot(native, kImportJobPromise, promise.get());
  SetFunctionExtendedSlot(native, kImportJobModule, module.get());
  return native;
}

// Links and evaluates an imported module whose graph is loaded; the evaluation's promise settles
// the import's promise.
bool LinkAndEvaluateImport(JSContext* aCx, const JS::Value& aPromise, const JS::Value& aModule) {
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, aPromise);
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, aModule);
  JSObject* importPromise = promise.get().ToObjectOrNull();
  JSObject* imported = module.get().ToObjectOrNull();
  JS::Value evaluation;
  // Both calls can be repeated: for a module evaluated before, LinkModule has nothing to do and
  // EvaluateModule gives a promise without running the body again. A second import() therefore
  // yields the same namespace.
  if (!JS::LinkModule(aCx, imported) || !JS::EvaluateModule(aCx, imported, &evaluation)) {
    return RejectImportWithPendingException(aCx, importPromise);
  }
  Rooted<JS::Value> evaluationRoot(aCx->runtime(), RootKind::Value, evaluation);
  NativeObject* onFulfilled =
      NewImportNative(aCx, DynamicImportFulfilledNative, 0, promise.get(), module.get());
  if (!onFulfilled) return false;
  Rooted<JS::Value> fulfilledRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(onFulfilled));
  NativeObject* onRejected =
      NewImportNative(aCx, DynamicImportRejectedNative, 1, promise.get(), module.get());
  if (!onRejected) return false;
  // The import's promise is not settled here but by the reactions, so it follows a graph that is
  // still awaiting.
  JS::Value args[4] = {evaluationRoot.get(), fulfilledRoot.get(), JS::ObjectValue(onRejected),
                       JS::UndefinedValue()};
  JS::Value ignored;
  return CallSelfHostedFunction(aCx, "PerformPromiseThen", JS::UndefinedValue(), args, 4,
                                &ignored);
}

// The settlements of the graph load an import starts when the embedding answers later; the
// host value is a native holding the import's promise and module.
bool ImportGraphLoaded(JSContext* aCx, const JS::Value& aHolder) {
  JSObject* holder = aHolder.ToObjectOrNull();
  return LinkAndEvaluateImport(aCx, FunctionExtendedSlot(holder, kImportJobPromise),
                               FunctionExtendedSlot(holder, kImportJobModule));
}

bool ImportGraphFailed(JSContext* aCx, const JS::Value& aHolder, const JS::Value& aError) {
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value,
                            FunctionExtendedSlot(aHolder.ToObjectOrNull(), kImportJobPromise));
  return GetInterpreterHooks().asyncSettle(aCx, promise.get().ToObjectOrNull(), aError, true);
}

// The job of a dynamic import whose module the load hook gave: loads the rest of its graph,
// links and evaluates it; the evaluation's promise settles the import's promise.
bool ContinueDynamicImport(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  ImportNativeState state(aCx, call);
  JSObject* importPromise = state.promise.get().ToObjectOrNull();
  JSObject* imported = state.module.get().ToObjectOrNull();
  if (aCx->runtime()->loadImportedModuleHook) {
    // The rest of the graph arrives as the embedding answers.
    NativeObject* holder = NewImportNative(aCx, DynamicImportRejectedNative, 1,
                                           state.promise.get(), state.module.get());
    // The function serves as a container for its two slots: ImportGraphLoaded and
    // ImportGraphFailed read the promise and the module from it and do not call it.
    if (!holder) return false;
    if (!JS::LoadRequestedModulesWithCallbacks(aCx, imported, JS::ObjectValue(holder),
                                               ImportGraphLoaded, ImportGraphFailed)) {
      return RejectImportWithPendingException(aCx, importPromise);
    }
    return true;
  }
  if (!JS::LoadRequestedModules(aCx, imported)) {
    return RejectImportWithPendingException(aCx, importPromise);
  }
  return LinkAndEvaluateImport(aCx, state.promise.get(), state.module.get());
}

// Continues an import once its module is known: linking and evaluation run in a job, since the
// importer may itself be evaluating, or a module of the graph may be, and the import waits
// until that has run to its end.
bool EnqueueImportContinuation(JSContext* aCx, const JS::Value& aPromise,
                               const JS::Value& aModule) {
  Rooted<JS::Value> promise(aCx->runtime(), RootKind::Value, aPromise);
  Rooted<JS::Value> module(aCx->runtime(), RootKind::Value, aModule);
  NativeObject* job = NewNativeFunction(aCx, ContinueDynamicImport, 0, nullptr, fnflags::kExtended);
  if (!job) return false;
  SetFunctionExtendedSlot(job, kImportJobPromise, promise.get());
  SetFunctionExtendedSlot(job, kImportJobModule, module.get());
  return JS::EnqueueRegularMicroTask(aCx, JS::ObjectValue(job));
}

// import(specifier, options): loads, links and evaluates the module and gives a promise of its
// namespace; every failure rejects the promise.
bool DynamicImportHook(JSContext* aCx, JSScript* aScript, JSObject* aEnv, uint8_t aPhase,
                       const JS::Value& aSpecifier, const JS::Value& aOptions,
                       JS::Value* aResult) {
  Rooted<JS::Value> options(aCx->runtime(), RootKind::Value, aOptions);
  // The specifier becomes a string before the options are looked at. The conversion can run
  // script, so the order can be observed: a throwing toString wins over bad options.
  JSString* text = ConvertValueToString(aCx, aSpecifier);
  if (!text) return RejectWithPendingException(aCx, aResult);
  JSAtom* specifier = AtomizeString(aCx, text);
  if (!specifier) return RejectWithPendingException(aCx, aResult);
  JS::ModuleType type = JS::ModuleType::JavaScript;
  // The source phase reads no options.
  if (aPhase == kSourcePhase) options.set(JS::UndefinedValue());
  // Undefined options skip the attribute checks and leave the type at JavaScript.
  if (!options.get().IsUndefined()) {
    if (!options.get().IsObject()) {
      (void)ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "import", "object or undefined",
                                   InformalValueTypeName(options.get()));
      return RejectWithPendingException(aCx, aResult);
    }
    JS::Value with;
    if (!JS::GetObjectPropertyByName(aCx, options.get().ToObjectOrNull(), "with", &with)) {
      return RejectWithPendingException(aCx, aResult);
    }
    Rooted<JS::Value> withRoot(aCx->runtime(), RootKind::Value, with);
    if (!with.IsUndefined()) {
      if (!with.IsObject()) {
        (void)ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "import",
                                     "object or undefined", InformalValueTypeName(with));
        return RejectWithPendingException(aCx, aResult);
      }
      JS::Value keys;
      if (!GetOwnPropertyKeysArray(aCx, with.ToObjectOrNull(), kCollectOwnOnly, &keys)) {
        return RejectWithPendingException(aCx, aResult);
      }
      Rooted<JS::Value> keysRoot(aCx->runtime(), RootKind::Value, keys);
      JS::Value lengthValue;
      if (!JS::GetObjectPropertyByName(aCx, keys.ToObjectOrNull(), "length", &lengthValue)) {
        return RejectWithPendingException(aCx, aResult);
      }
      uint32_t length = uint32_t(lengthValue.ToNumber());
      JSAtom* unsupported = nullptr;
      JSAtom* typeValue = nullptr;
      for (uint32_t i = 0; i < length; ++i) {
        JS::Value key;
        if (!JS::GetObjectPropertyByName(aCx, keys.ToObjectOrNull(), std::to_string(i).c_str(),
                                         &key)) {
          return RejectWithPendingException(aCx, aResult);
        }
        JSAtom* keyAtom = AtomizeString(aCx, key.ToString());
        if (!keyAtom) return RejectWithPendingException(aCx, aResult);
        JS::Value value;
        if (!JS::GetObjectPropertyByName(aCx, with.ToObjectOrNull(),
                                         StringToUtf8(keyAtom).c_str(), &value)) {
          return RejectWithPendingException(aCx, aResult);
        }
        // Each value is checked as it is read, and unsupported keys are reported after the loop.
        // For { foo: "x", type: 5 } the complaint is therefore about the number, not about foo.
        if (!value.IsString()) {
          (void)ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "import", "string",
                                       InformalValueTypeName(value));
          return RejectWithPendingException(aCx, aResult);
        }
        if (keyAtom == Name(aCx, cn::type)) {
          typeValue = AtomizeString(aCx, value.ToString());
          if (!typeValue) return RejectWithPendingException(aCx, aResult);
        } else if (!unsupported) {
          unsupported = keyAtom;
        }
      }
      // When several keys are unsupported, the message names the first one in property order.
      if (unsupported) {
        std::string key = StringToUtf8(unsupported);
        (void)ReportErrorNumberUTF8(
            aCx, JSMSG_IMPORT_ATTRIBUTES_STATIC_IMPORT_UNSUPPORTED_ATTRIBUTE, key.c_str());
        return RejectWithPendingException(aCx, aResult);
      }
      // `with: {}` passes the loop without a type and so counts as JavaScript, like an import
      // without attributes.
      type = TypeFromAttribute(aCx, typeValue);
    }
  }
  // Null when the importing code is a classic script; the hook gets the script's file name in
  // either case.
  JSObject* referrer = ModuleOfEnvironment(aCx, aEnv);
  ScriptSource* source = aScript->scriptSource();
  const char* referrerName = source ? source->filename() : nullptr;
  if (aCx->runtime()->loadImportedModuleHook) {
    if (aPhase == kSourcePhase) {
      (void)ReportErrorNumberASCII(aCx, JSMSG_MODULE_SOURCE_NOT_AVAILABLE);
      return RejectWithPendingException(aCx, aResult);
    }
    // The embedding answers with the import's promise as the payload, now or later.
    JSObject* promise = GetInterpreterHooks().newAsyncPromise(aCx);
    if (!promise) return false;
    Rooted<JS::Value> promiseRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(promise));
    // Once the promise exists, a hook that refuses or fails rejects it, and the import expression
    // still yields the promise.
    if (!HostLoadImportedModule(aCx, referrer, referrerName, specifier, type,
                                JS::UndefinedValue(), promiseRoot.get())) {
      return false;
    }
    *aResult = promiseRoot.get();
    return true;
  }
  auto hook = reinterpret_cast<JS::ModuleLoadHook>(aCx->runtime()->moduleLoadHook);
  if (!hook) {
    (void)ReportPlainError(aCx, "Module load hook not set");
    return RejectWithPendingException(aCx, aResult);
  }
  JSObject* module = hook(aCx, referrer, referrerName, specifier, type);
  if (!module) return RejectWithPendingException(aCx, aResult);
  Rooted<JS::Value> moduleRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(module));
  // The hook has been asked by now, so a module that cannot be loaded rejects with the load error
  // instead of this one.
  if (aPhase == kSourcePhase) {
    // No module of this engine has a source representation.
    (void)ReportErrorNumberASCII(aCx, JSMSG_MODULE_SOURCE_NOT_AVAILABLE);
    return RejectWithPendingException(aCx, aResult);
  }
  JSObject* promise = GetInterpreterHooks().newAsyncPromise(aCx);
  if (!promise) return false;
  Rooted<JS::Value> promiseRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(promise));
  if (!EnqueueImportContinuation(aCx, promiseRoot.get(), moduleRoot.get())) return false;
  *aResult = promiseRoot.get();
  return true;
}

}  // namespace

void InstallModules() {
  // Starts from a copy of the hooks in force and replaces three of them, so the ones installed by
  // others are kept.
  InterpreterHooks hooks = GetInterpreterHooks();
  hooks.getImport = GetImportHook;
  hooks.importMeta = ImportMetaHook;
  hooks.dynamicImport = DynamicImportHook;
  InterpreterSeam().Install(hooks);
}

}  // namespace js

namespace JS {

using js::DataOf;
using js::ModuleData;
using js::ModuleStatus;

void SetModuleLoadHook(JSContext* aCx, ModuleLoadHook aHook) {
  // The runtime stores hooks as void*, and the code that uses them casts back to the same function
  // type, so a change of signature must be made on both sides.
  aCx->runtime()->moduleLoadHook = reinterpret_cast<void*>(aHook);
}

void SetModuleMetadataHook(JSContext* aCx, ModuleMetadataHook aHook) {
  aCx->runtime()->moduleMetadataHook = reinterpret_cast<void*>(aHook);
}

bool IsModuleObject(const JSObject* aObject) {
  return aObject->isNative() && aObject->getClass() == &js::ModuleClass;
}

JSObject* CompileModuleUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8,
                            size_t aLength) {
  return js::ModuleFromCompiledData(
      aCx, js::frontend::CompileModuleToCompiledData(
               aCx, aOptions, reinterpret_cast<const unsigned char*>(aUtf8), aLength));
}

JSObject* CompileModuleUtf16(JSContext* aCx, const CompileOptions& aOptions,
                             const char16_t* aText, size_t aLength) {
  return js::ModuleFromCompiledData(
      aCx, js::frontend::CompileModuleToCompiledData(aCx, aOptions, aText, aLength));
}

JSObject* CreateDefaultExportModule(JSContext* aCx, const Value& aValue) {
  js::Rooted<Value> value(aCx->runtime(), js::RootKind::Value, aValue);
  js::NativeObject* module = js::NewModuleObject(aCx);
  if (!module) return nullptr;
  ModuleData* data = DataOf(module);
  data->synthetic = true;
  // The value is ready, so the module starts at the end of the life cycle, and loading, linking
  // and evaluating it have nothing to do.
  data->status = ModuleStatus::Evaluated;
  data->syntheticValue = value.get();
  return module;
}

namespace {

JSObject* JsonModuleFromText(JSContext* aCx, JSString* aText) {
  if (!aText) return nullptr;
  Value parsed;
  // The text is parsed when the module is made, so bad JSON fails here and not during evaluation.
  if (!js::JsonParseString(aCx, aText, &parsed)) return nullptr;
  return CreateDefaultExportModule(aCx, parsed);
}

}  // namespace

JSObject* CompileJsonModuleUtf8(JSContext* aCx, const CompileOptions& aOptions,
                                const char* aUtf8, size_t aLength) {
  (void)aOptions;
  return JsonModuleFromText(
      aCx, js::NewStringCopyUTF8N(aCx, std::span<const char>(aUtf8, aLength)));
}

JSObject* CompileJsonModuleUtf16(JSContext* aCx, const CompileOptions& aOptions,
                                 const char16_t* aText, size_t aLength) {
  (void)aOptions;
  return JsonModuleFromText(aCx, js::NewStringCopyTwoByte(aCx, aText, aLength));
}

js::JSScript* ModuleScriptOf(JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  // Null is for modules that have no script by nature. Asking for a script that was released after
  // evaluation stops the process below.
  if (data->synthetic || data->moduleSource.IsObject()) return nullptr;
  // Released once the module's evaluation has completed.
  js::JSScript* ptr = js::ScriptOf(data);
  HLV_RELEASE_ASSERT(ptr);
  return ptr;
}

void ClearModuleBindings(JSObject* aModule) {
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) {
    data->syntheticValue = UndefinedValue();
    return;
  }
  JSObject* env = js::ModuleEnvironment(aModule);
  // A module that is not linked yet gives no environment, so there is nothing to clear.
  if (!env) return;
  // The first binding links the environment to its record and stays.
  js::NativeObject* native = env->asNative();
  uint32_t span = native->slotSpan();
  // Starts at slot 5, right behind the module's own slot 4, and clears functions as well as
  // variables.
  for (uint32_t slot = js::kEnvironmentModuleSlot + 1; slot < span; ++slot) {
    native->setSlot(slot, UndefinedValue());
  }
}

void ResetModuleLoadState(JSObject* aModule) {
  JSObject* module = aModule;
  // Modules from Linking on, and synthetic ones, stop the process: bindings made by linking would
  // refer to modules this function forgets.
  HLV_RELEASE_ASSERT(!js::ModuleIsLinked(module));
  ModuleData* data = DataOf(aModule);
  data->status = ModuleStatus::New;
  // Forgetting the answers makes the next load ask the embedding again for each request.
  for (Value& loaded : data->loaded) loaded = UndefinedValue();
}

void SetModulePrivate(JSObject* aModule, const Value& aValue) {
  DataOf(aModule)->hostDefined = aValue;
}

Value GetModulePrivate(JSObject* aModule) { return DataOf(aModule)->hostDefined; }

ModuleStatus GetModuleStatus(JSObject* aModule) { return DataOf(aModule)->status; }

uint32_t ModuleRequestCount(JSObject* aModule) {
  return uint32_t(DataOf(aModule)->requests.Length());
}

JSAtom* ModuleRequestSpecifier(JSObject* aModule, uint32_t aIndex) {
  // aIndex must be below ModuleRequestCount; it is not checked here.
  return DataOf(aModule)->requests[aIndex].specifier;
}

ModuleType ModuleRequestType(JSObject* aModule, uint32_t aIndex) {
  return DataOf(aModule)->requests[aIndex].type;
}

bool LoadRequestedModules(JSContext* aCx, JSObject* aModule) {
  js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, ObjectValue(aModule));
  js::EngineVector<JSObject*, 8> visited;
  // A failure returns before any status is changed, so the graph remains New and can be loaded
  // again.
  if (!js::LoadGraph(aCx, aModule, &visited)) return false;
  // Every module of the graph that was New is now Unlinked.
  for (JSObject* m : visited) {
    ModuleData* data = DataOf(m);
    if (!data->synthetic && data->status == ModuleStatus::New) {
      data->status = ModuleStatus::Unlinked;
    }
  }
  return true;
}

bool LinkModule(JSContext* aCx, JSObject* aModule) {
  js::CheckModuleArguments(aCx, aModule);
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) return true;
  // The four other statuses are accepted: Unlinked is linked now, and for Linked, EvaluatingAsync
  // and Evaluated the walk returns at once.
  if (data->status == ModuleStatus::New || data->status == ModuleStatus::Linking ||
      data->status == ModuleStatus::Evaluating) {
    return js::ReportStatusError(aCx, data->status);
  }
  js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, ObjectValue(aModule));
  js::EngineVector<JSObject*, 8> stack;
  uint32_t index = 0;
  if (js::InnerModuleLinking(aCx, aModule, &stack, &index)) return true;
  // The stack holds the modules whose cycle was not completed. What InitializeEnvironment made for
  // them is thrown away, so another attempt starts clean; with functionsInstantiated left set,
  // that attempt would fail. Cycles already completed have left the stack and stay Linked.
  for (JSObject* m : stack) {
    ModuleData* d = DataOf(m);
    d->status = ModuleStatus::Unlinked;
    d->environment = UndefinedValue();
    d->functionsInstantiated = false;
    d->importBindings.Clear();
    d->dfsAncestorIndex = 0;
  }
  return false;
}

// Evaluates a linked graph and gives the promise of its completion. An error thrown by a module
// rejects that promise and still returns true; false is for a wrong status or for a promise that
// could not be made or settled. Asking again for the same module or cycle returns the promise
// already stored.
bool EvaluateModule(JSContext* aCx, JSObject* aModule, Value* aPromise) {
  js::CheckModuleArguments(aCx, aModule);
  ModuleData* data = DataOf(aModule);
  if (data->synthetic) {
    JSObject* promise = js::SettledPromise(aCx, UndefinedValue(), false);
    if (!promise) return false;
    *aPromise = ObjectValue(promise);
    return true;
  }
  if (data->status != ModuleStatus::Linked && data->status != ModuleStatus::EvaluatingAsync &&
      data->status != ModuleStatus::Evaluated) {
    return js::ReportStatusError(aCx, data->status);
  }
  js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, ObjectValue(aModule));
  // An evaluated module answers through its cycle root.
  JSObject* module = aModule;
  // A dependency evaluated on behalf of another module may have no promise of its own, and its
  // cycle may not be finished even if its own body is, so the question goes to the root.
  if ((data->status == ModuleStatus::Evaluated ||
       data->status == ModuleStatus::EvaluatingAsync) &&
      data->cycleRoot.IsObject()) {
    module = data->cycleRoot.ToObjectOrNull();
    data = DataOf(module);
  }
  js::Rooted<Value> moduleRoot(aCx->runtime(), js::RootKind::Value, ObjectValue(module));
  if (data->topLevelPromise.IsObject()) {
    *aPromise = data->topLevelPromise;
    return true;
  }
  JSObject* created = js::GetInterpreterHooks().newAsyncPromise(aCx);
  if (!created) return false;
  js::Rooted<Value> promise(aCx->runtime(), js::RootKind::Value, ObjectValue(created));
  // Stored before the walk, because a graph that awaits is settled later through
  // SettleTopLevelPromise, which finds the promise here.
  DataOf(module)->topLevelPromise = promise.get();
  js::EngineVector<JSObject*, 8> stack;
  uint32_t index = 0;
  // Success does not mean that the graph is done: if the module is left EvaluatingAsync, the
  // promise stays pending and its reactions settle it later.
  if (!js::InnerModuleEvaluation(aCx, module, &stack, &index)) {
    js::Rooted<Value> error(aCx->runtime(), js::RootKind::Value, js::TakePendingError(aCx));
    for (JSObject* m : stack) js::SetEvaluationError(m, error.get());
    // With an empty stack the failure came before the module was entered, for instance through too
    // deep a recursion, or the module had failed before. In the second case it keeps the error it
    // has.
    if (stack.Empty() && !js::HasEvaluationError(module)) {
      js::SetEvaluationError(module, error.get());
    }
    if (!js::GetInterpreterHooks().asyncSettle(aCx, created, error.get(), true)) return false;
  } else if (DataOf(module)->status == ModuleStatus::Evaluated &&
             !js::GetInterpreterHooks().asyncSettle(aCx, created, UndefinedValue(), false)) {
    return false;
  }
  *aPromise = promise.get();
  return true;
}

void SetScriptEnvironmentPreparer(JSContext* aCx, ScriptEnvironmentPreparer* aPreparer) {
  aCx->runtime()->scriptEnvironmentPreparer = aPreparer;
}

void PrepareScriptEnvironmentAndInvoke(JSContext* aCx, JSObject* aGlobal,
                                       ScriptEnvironmentPreparer::Closure& aClosure) {
  auto* preparer = static_cast<ScriptEnvironmentPreparer*>(aCx->runtime()->scriptEnvironmentPreparer);
  HLV_RELEASE_ASSERT(preparer,
                     "HLV_RELEASE_ASSERT(cx->runtime()->scriptEnvironmentPreparer) (Embedding "
                     "needs to set a scriptEnvironmentPreparer callback)");
  preparer->invoke(aGlobal, aClosure);
}

namespace {

// The rejection reaction of an evaluation reported asynchronously: the reason is reported as an
// uncaught exception of the current global.
bool ReportModuleEvaluationErrorNative(JSContext* aCx, unsigned aArgc, Value* aVp) {
  js::NativeCall call{aArgc, aVp};
  js::Rooted<Value> reason(aCx->runtime(), js::RootKind::Value, call.arg(0));
  call.setResult(UndefinedValue());
  struct Throw final : ScriptEnvironmentPreparer::Closure {
    Value reason;
    bool operator()(JSContext* aInner) override {
      aInner->SetPendingExceptionAndStack(reason, nullptr);
      return false;
    }
  } closure;
  // The closure merely raises the reason and fails; running it in a suitable environment and
  // reporting the exception are left to the embedding's preparer.
  closure.reason = reason.get();
  PrepareScriptEnvironmentAndInvoke(aCx, js::CurrentRealm(aCx)->global, closure);
  return true;
}

}  // namespace

bool HandleModuleEvaluationResult(JSContext* aCx, JSObject* aPromise, ModuleFailureMode aMode) {
  if (!aPromise) return false;
  js::CheckModuleArguments(aCx, aPromise);
  // Here just a rejection reaction is attached and the result is that of attaching it, so the
  // caller is not told of an error that comes later. The undefined second argument means that
  // nothing happens on success.
  if (aMode == ModuleFailureMode::ReportAsync) {
    js::Rooted<Value> promise(aCx->runtime(), js::RootKind::Value, ObjectValue(aPromise));
    js::NativeObject* handler = js::NewNativeFunction(aCx, ReportModuleEvaluationErrorNative, 0,
                                                      nullptr, js::fnflags::kExtended);
    if (!handler) return false;
    js::SetFunctionExtendedSlot(handler, 0, promise.get());
    Value args[4] = {promise.get(), UndefinedValue(), ObjectValue(handler), UndefinedValue()};
    Value ignored;
    return js::CallSelfHostedFunction(aCx, "PerformPromiseThen", UndefinedValue(), args, 4,
                                      &ignored);
  }
  // Thrown here, the rejection is handled.
  js::SetPromiseIsHandled(aCx, aPromise);
  if (js::GetPromiseState(aPromise) == js::PromiseState::Fulfilled) return true;
  aCx->SetPendingExceptionAndStack(js::GetPromiseResult(aPromise), nullptr);
  return false;
}

JSObject* GetModuleNamespaceObject(JSContext* aCx, JSObject* aModule) {
  return js::GetModuleNamespace(aCx, aModule);
}

void SetLoadImportedModuleHook(JSContext* aCx, LoadImportedModuleHook aHook) {
  // When this hook is set it takes precedence over the one from SetModuleLoadHook, both for
  // import() and for graph loads that may be answered later. LoadRequestedModules does not use it.
  aCx->runtime()->loadImportedModuleHook = reinterpret_cast<void*>(aHook);
}

LoadImportedModuleHook GetLoadImportedModuleCallback(JSRuntime* aRt) {
  return reinterpret_cast<LoadImportedModuleHook>(aRt->loadImportedModuleHook);
}

void SetLoadImportedModuleCallback(JSRuntime* aRt, LoadImportedModuleHook aHook) {
  aRt->loadImportedModuleHook = reinterpret_cast<void*>(aHook);
}

void SetModuleMetadataCallback(JSRuntime* aRt, ModuleMetadataHook aHook) {
  aRt->moduleMetadataHook = reinterpret_cast<void*>(aHook);
}

bool LoadRequestedModulesWithPromise(JSContext* aCx, JSObject* aModule, const Value& aHostDefined,
                                     Value* aPromise) {
  js::CheckModuleArguments(aCx, aModule, aHostDefined);
  js::Rooted<Value> module(aCx->runtime(), js::RootKind::Value, ObjectValue(aModule));
  js::Rooted<Value> hostDefined(aCx->runtime(), js::RootKind::Value, aHostDefined);
  JSObject* created = js::GetInterpreterHooks().newAsyncPromise(aCx);
  if (!created) return false;
  js::Rooted<Value> promise(aCx->runtime(), js::RootKind::Value, ObjectValue(created));
  js::NativeObject* state = js::NewLoadState(aCx, hostDefined.get());
  if (!state) return false;
  // Must be set before the load starts: if all answers come at once, the load is settled before
  // StartGraphLoad returns.
  js::LoadStateOf(state)->promise = promise.get();
  if (!js::StartGraphLoad(aCx, aModule, state)) return false;
  *aPromise = promise.get();
  return true;
}

bool LoadRequestedModulesWithCallbacks(JSContext* aCx, JSObject* aModule,
                                       const Value& aHostDefined, LoadResolvedCallback aResolved,
                                       LoadRejectedCallback aRejected) {
  js::CheckModuleArguments(aCx, aModule, aHostDefined);
  js::Rooted<Value> module(aCx->runtime(), js::RootKind::Value, ObjectValue(aModule));
  js::NativeObject* state = js::NewLoadState(aCx, aHostDefined);
  if (!state) return false;
  // Both callbacks are in place before the start for the same reason, and either may run before
  // this function returns.
  js::LoadStateOf(state)->resolved = aResolved;
  js::LoadStateOf(state)->rejected = aRejected;
  return js::StartGraphLoad(aCx, aModule, state);
}

bool FinishLoadingImportedModule(JSContext* aCx, JSObject* aReferrer, JSAtom* aSpecifier,
                                 ModuleType aType, const Value& aPayload, JSObject* aModule,
                                 bool aUsePromiseJob) {
  js::Rooted<Value> payload(aCx->runtime(), js::RootKind::Value, aPayload);
  js::Rooted<Value> module(aCx->runtime(), js::RootKind::Value, ObjectValue(aModule));
  // A module referrer remembers the answer for every request of that specifier and type. The
  // load goes on below the answer unless only source-phase requests asked for it.
  bool evaluationPhase = true;
  if (aReferrer && IsModuleObject(aReferrer)) {
    ModuleData* data = DataOf(aReferrer);
    bool anySource = false;
    bool anyEvaluation = false;
    for (uint32_t r = 0; r < data->requests.Length(); ++r) {
      const js::RequestRecord& request = data->requests[r];
      // Specifiers are atoms, so the pointer comparison is a comparison of text.
      if (request.specifier != aSpecifier || request.type != aType) continue;
      (request.sourcePhase ? anySource : anyEvaluation) = true;
      // A request that has its module keeps it, so repeating a request cannot change what an
      // import refers to.
      if (!data->loaded[r].IsObject()) data->loaded[r] = module.get();
    }
    // With both `import source s from "m"` and `import x from "m"`, anyEvaluation is true and m's
    // own requests are loaded too; with the first alone they are not. If no request matches, both
    // flags are false and the load goes on as for an ordinary import.
    evaluationPhase = anyEvaluation || !anySource;
  }
  if (js::IsLoadState(payload.get())) {
    return js::ContinueModuleLoading(aCx, payload.get().ToObjectOrNull(), aModule, UndefinedValue(),
                                     evaluationPhase);
  }
  HLV_RELEASE_ASSERT(js::IsPromiseObject(payload.get()));
  (void)aUsePromiseJob;  // the import always continues in a job
  return js::EnqueueImportContinuation(aCx, payload.get(), module.get());
}

bool FailLoadingImportedModule(JSContext* aCx, const Value& aPayload, const Value& aError) {
  if (js::IsLoadState(aPayload)) {
    JSObject* state = aPayload.ToObjectOrNull();
    // Another request may have ended the load already; this failure then changes nothing.
    if (!js::LoadStateOf(state)->isLoading) return true;
    js::LoadStateOf(state)->isLoading = false;
    return js::RejectLoadState(aCx, state, aError);
  }
  HLV_RELEASE_ASSERT(js::IsPromiseObject(aPayload));
  return js::GetInterpreterHooks().asyncSettle(aCx, aPayload.ToObjectOrNull(), aError, true);
}

bool FailLoadingImportedModuleWithPendingException(JSContext* aCx, const Value& aPayload) {
  js::Rooted<Value> payload(aCx->runtime(), js::RootKind::Value, aPayload);
  Value error;
  // The exception must be taken off the context before it becomes a rejection reason, or it would
  // count as thrown as well. If there is none to take, the failure goes back to the caller.
  if (!aCx->GetPendingException(&error)) return false;
  aCx->ClearExceptionIfThrowing();
  js::Rooted<Value> errorRoot(aCx->runtime(), js::RootKind::Value, error);
  if (js::IsLoadState(payload.get())) {
    return js::ContinueModuleLoading(aCx, payload.get().ToObjectOrNull(), nullptr,
                                     errorRoot.get());
  }
  HLV_RELEASE_ASSERT(js::IsPromiseObject(payload.get()));
  return js::GetInterpreterHooks().asyncSettle(aCx, payload.get().ToObjectOrNull(),
                                               errorRoot.get(), true);
}

}  // namespace JS
