#include "js/src/public/ScriptAPI.h"

#include "js/src/vm/ErrorReporting.h"

namespace JS {

bool DescribeScriptedCaller(JSContext* aCx, ScriptedCallerInfo* aInfo) {
  const char* fileName = nullptr;
  uint32_t line = 0;
  uint32_t column = 0;
  if (!js::GetErrorLocationHooks().innermostScriptLocation(aCx, &fileName, &line, &column)) {
    return false;
  }
  aInfo->fileName = fileName ? fileName : "";
  aInfo->line = line;
  aInfo->column = column;
  return true;
}

}  // namespace JS
