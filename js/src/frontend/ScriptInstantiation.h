// The script core's side of stencil instantiation: a finished stencil's source becomes a
// ScriptSource behind a ScriptSourceObject, its scopes become scope cells and its scripts
// JSScripts sharing deduplicated bytecode blocks, lazy scripts for the functions the stencil
// left lazy. Function objects, and scopes with binding data or environments, come from the
// hooks the function model and the environments install over these; alone, these refuse them.
#ifndef JS_SRC_FRONTEND_SCRIPTINSTANTIATION_H_
#define JS_SRC_FRONTEND_SCRIPTINSTANTIATION_H_

#include "js/src/frontend/StencilInstantiation.h"

namespace js {
class BaseScript;
}

namespace js::frontend {

// The hooks above, with the current midInstantiation and createFunction kept.
StencilInstantiationHooks ScriptCoreInstantiationHooks();
// Installs them into StencilInstantiationSeam().
void InstallScriptInstantiation();

// Compiles a lazy function's script from the compilation its source object keeps and makes it
// full in place, with the bytecode an eager compilation gives it; the functions inside it are
// made with theirs. False after reporting on aCx, the script still lazy.
[[nodiscard]] bool DelazifyLazyScript(JSContext* aCx, BaseScript* aLazy);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_SCRIPTINSTANTIATION_H_
