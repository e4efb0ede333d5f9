// The embedding's view of the running script: the file, line and column of the innermost frame
// that runs script, as the bindings use it for console messages and error locations.
#ifndef JS_SRC_PUBLIC_SCRIPTAPI_H_
#define JS_SRC_PUBLIC_SCRIPTAPI_H_

#include <stdint.h>

#include <string>

struct JSContext;
class JSObject;

namespace JS {

struct ScriptedCallerInfo {
  std::string fileName;
  uint32_t line = 0;
  uint32_t column = 0;
};

// False when no script is running on the context.
bool DescribeScriptedCaller(JSContext* aCx, ScriptedCallerInfo* aInfo);
// The global of the realm of the innermost frame running script that is not self-hosted; null
// when no script runs.
JSObject* GetScriptedCallerGlobal(JSContext* aCx);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_SCRIPTAPI_H_
