/*
 * Tells the embedding where the innermost script is running and which global that script belongs
 * to, answering false or null when there is nothing to report.
 */
#include "js/src/public/ScriptAPI.h"

#include "js/src/gc/Marking.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/Realm.h"

namespace JS {

bool DescribeScriptedCaller(JSContext* aCx, ScriptedCallerInfo* aInfo) {
  const char* fileName = nullptr;
  uint32_t line = 0;
  uint32_t column = 0;
  if (!js::GetErrorLocationHooks().innermostScriptLocation(aCx, &fileName, &line, &column)) {
    return false;
  }
  // A std::string must not be assigned a null pointer, so a location without a file name gives an
  // empty one.
  aInfo->fileName = fileName ? fileName : "";
  aInfo->line = line;
  aInfo->column = column;
  return true;
}

JSObject* GetScriptedCallerGlobal(JSContext* aCx) {
  JSObject* environment = js::InnermostScriptEnvironment(aCx);
  js::Realm* realm = environment ? GetObjectRealmOrNull(environment) : nullptr;
  if (!realm || !realm->global) return nullptr;
  JSObject* global = realm->global;
  // The global was read straight from the realm, so it is exposed to the collector before running
  // code can hold it.
  js::gc::ExposeGCThingToActiveJS(GCCellPtr(global, TraceKind::Object));
  return global;
}

}  // namespace JS
