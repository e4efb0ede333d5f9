// ECMAScript modules: module records compiled from source (or made synthetic around one value),
// linking with export resolution, evaluation, namespace objects, import.meta and dynamic
// import(). The embedding installs a load hook that turns a request into a module record; the
// interpreter reaches the records through its import, import.meta and dynamic-import hooks.
#ifndef JS_SRC_VM_MODULES_H_
#define JS_SRC_VM_MODULES_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/vm/Value.h"

struct JSContext;
struct JSRuntime;
class JSObject;
class JSAtom;

namespace js {
class JSScript;
}

namespace js {

// [[Status]] of a module record.
enum class ModuleStatus : uint8_t {
  New = 0,
  Unlinked = 1,
  Linking = 2,
  Linked = 3,
  Evaluating = 4,
  EvaluatingAsync = 5,
  Evaluated = 6,
};

}  // namespace js

namespace JS {

using CompileOptions = js::frontend::CompileOptions;

// The type a module request asks for.
enum class ModuleType : int32_t {
  Unrecognized = 0,
  JavaScript = 1,
  JSON = 2,
  CSS = 3,
  Text = 5,
};

// How HandleModuleEvaluationResult deals with a rejected evaluation.
enum class ModuleFailureMode : uint8_t { ReportAsync = 0, ThrowSync = 1 };

// The embedding's loader: the module record for aSpecifier of type aType, requested by
// aReferrer (a module record, or null for a classic script whose file name is aReferrerName).
// Null with the exception pending when it cannot be loaded.
using ModuleLoadHook = JSObject* (*)(JSContext* aCx, JSObject* aReferrer,
                                     const char* aReferrerName, JSAtom* aSpecifier,
                                     ModuleType aType);
// Fills in import.meta of aModule.
using ModuleMetadataHook = bool (*)(JSContext* aCx, JSObject* aModule, JSObject* aMeta);
void SetModuleLoadHook(JSContext* aCx, ModuleLoadHook aHook);
void SetModuleMetadataHook(JSContext* aCx, ModuleMetadataHook aHook);

// A new module record (status New) from module source text, or null with the SyntaxError
// pending.
JSObject* CompileModuleUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8,
                            size_t aLength);
JSObject* CompileModuleUtf16(JSContext* aCx, const CompileOptions& aOptions,
                             const char16_t* aText, size_t aLength);
// A synthetic module whose only export "default" is the parsed JSON text.
JSObject* CompileJsonModuleUtf8(JSContext* aCx, const CompileOptions& aOptions,
                                const char* aUtf8, size_t aLength);
JSObject* CompileJsonModuleUtf16(JSContext* aCx, const CompileOptions& aOptions,
                                 const char16_t* aText, size_t aLength);
JSObject* CreateDefaultExportModule(JSContext* aCx, const Value& aValue);

// The embedding's value kept with a module (the shell keeps the file name).
void SetModulePrivate(JSObject* aModule, const Value& aValue);
Value GetModulePrivate(JSObject* aModule);

// Loads every module the graph below aModule requests through the load hook; the modules
// reached move from New to Unlinked. False with the exception pending.
[[nodiscard]] bool LoadRequestedModules(JSContext* aCx, JSObject* aModule);
[[nodiscard]] bool LinkModule(JSContext* aCx, JSObject* aModule);
// Evaluates a linked module; *aPromise is the promise of its evaluation.
[[nodiscard]] bool EvaluateModule(JSContext* aCx, JSObject* aModule, Value* aPromise);
// Behaviour ThrowSync: a settled promise's rejection reason becomes the pending exception and
// the rejection counts as handled. Behaviour ReportAsync: a rejection, whenever it comes, is
// reported as an uncaught exception of the current global through the script environment
// preparer, which the embedding must have set.
[[nodiscard]] bool HandleModuleEvaluationResult(JSContext* aCx, JSObject* aPromise,
                                                ModuleFailureMode aMode);

// The embedding's way of running engine work as if a script of a global ran it (entered, with
// uncaught exceptions reported as that global's).
class ScriptEnvironmentPreparer {
 public:
  struct Closure {
    // False with the exception pending that the preparer reports.
    virtual bool operator()(JSContext* aCx) = 0;

   protected:
    ~Closure() = default;
  };
  virtual void invoke(JSObject* aGlobal, Closure& aClosure) = 0;

 protected:
  ~ScriptEnvironmentPreparer() = default;
};
void SetScriptEnvironmentPreparer(JSContext* aCx, ScriptEnvironmentPreparer* aPreparer);
// Runs the closure through the preparer; without one the process stops.
void PrepareScriptEnvironmentAndInvoke(JSContext* aCx, JSObject* aGlobal,
                                       ScriptEnvironmentPreparer::Closure& aClosure);
JSObject* GetModuleNamespaceObject(JSContext* aCx, JSObject* aModule);

// The embedding's loader that may answer later. It takes charge of the request for aSpecifier
// of type aType made by aReferrer (a module record, or null for a classic script whose file
// name is aReferrerName) and answers once, now or from its event loop, with
// FinishLoadingImportedModule or a FailLoading call, handing back aPayload unchanged (the
// payload is the graph load's state or a dynamic import's promise). False when it failed at
// once, with or without an exception pending. Set, it is asked instead of ModuleLoadHook.
using LoadImportedModuleHook = bool (*)(JSContext* aCx, JSObject* aReferrer,
                                        const char* aReferrerName, JSAtom* aSpecifier,
                                        ModuleType aType, const Value& aHostDefined,
                                        const Value& aPayload);
void SetLoadImportedModuleHook(JSContext* aCx, LoadImportedModuleHook aHook);
// The same two runtime callbacks by their runtime: a loader installs its own only when
// GetLoadImportedModuleCallback gives null. Null clears a callback.
LoadImportedModuleHook GetLoadImportedModuleCallback(JSRuntime* aRt);
void SetLoadImportedModuleCallback(JSRuntime* aRt, LoadImportedModuleHook aHook);
void SetModuleMetadataCallback(JSRuntime* aRt, ModuleMetadataHook aHook);
// How a graph load started with callbacks ends: all loaded, or the first error.
using LoadResolvedCallback = bool (*)(JSContext* aCx, const Value& aHostDefined);
using LoadRejectedCallback = bool (*)(JSContext* aCx, const Value& aHostDefined,
                                      const Value& aError);
// Loads the graph below aModule through the embedding's answers. *aPromise is resolved once
// every request is answered (the modules reached are then Unlinked) or rejected with the first
// error. False only when the load cannot start.
[[nodiscard]] bool LoadRequestedModulesWithPromise(JSContext* aCx, JSObject* aModule,
                                                   const Value& aHostDefined, Value* aPromise);
[[nodiscard]] bool LoadRequestedModulesWithCallbacks(JSContext* aCx, JSObject* aModule,
                                                     const Value& aHostDefined,
                                                     LoadResolvedCallback aResolved,
                                                     LoadRejectedCallback aRejected);
// The embedding's answer to one request: aModule is the record for aSpecifier and aType asked
// for by aReferrer. A load that has already ended ignores it.
[[nodiscard]] bool FinishLoadingImportedModule(JSContext* aCx, JSObject* aReferrer,
                                               JSAtom* aSpecifier, ModuleType aType,
                                               const Value& aPayload, JSObject* aModule,
                                               bool aUsePromiseJob);
// The embedding's failure for one request: the load (or the import) rejects with aError, or
// with the pending exception, which is cleared; a load that has already ended ignores it.
[[nodiscard]] bool FailLoadingImportedModule(JSContext* aCx, const Value& aPayload,
                                             const Value& aError);
[[nodiscard]] bool FailLoadingImportedModuleWithPendingException(JSContext* aCx,
                                                                 const Value& aPayload);

// The script of a module compiled from source; null for a synthetic module.
js::JSScript* ModuleScriptOf(JSObject* aModule);
// Sets every binding of the module's environment to undefined; a module not yet linked has
// none and is left alone.
void ClearModuleBindings(JSObject* aModule);
// Takes a module that is New or Unlinked back to New without its loaded modules, so that the
// next graph load asks the load hook again; any other module stops the process.
void ResetModuleLoadState(JSObject* aModule);

js::ModuleStatus GetModuleStatus(JSObject* aModule);
bool IsModuleObject(const JSObject* aObject);
// The number of requests and the specifier and type of one.
uint32_t ModuleRequestCount(JSObject* aModule);
JSAtom* ModuleRequestSpecifier(JSObject* aModule, uint32_t aIndex);
ModuleType ModuleRequestType(JSObject* aModule, uint32_t aIndex);

}  // namespace JS

namespace js {
// Puts the module instructions' operations into the interpreter's hooks.
void InstallModules();

bool ModuleIsLinked(JSObject* aModule);
// The module's environment once it is Linked or later; null before (also while Linking, when
// the environment exists but is not complete) and for synthetic modules.
JSObject* ModuleEnvironment(JSObject* aModule);
// Runs the module's body in its environment; a module without one reports "Module
// declarations have not yet been instantiated".
[[nodiscard]] bool ExecuteModuleBody(JSContext* aCx, JSObject* aModule);
// Makes the module's top-level functions in its environment; a second call reports "Module
// function declarations have already been instantiated".
[[nodiscard]] bool InstantiateModuleFunctionDeclarations(JSContext* aCx, JSObject* aModule);
}  // namespace js

#endif  // JS_SRC_VM_MODULES_H_
