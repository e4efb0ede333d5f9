// The script core's side of stencil instantiation: a finished stencil's source becomes a
// ScriptSource behind a ScriptSourceObject, its scopes become scope cells and its scripts
// JSScripts sharing deduplicated bytecode blocks. Interpreted function objects do not exist
// yet, so creating a function keeps the instantiation seam's refusal, and a stencil with inner
// functions fails to instantiate. Scopes are made without binding data (the collector has no
// owner for such blocks yet): a scope that declares bindings, needs an environment or is of a
// kind that keeps a leading object is refused the same way.
#ifndef JS_SRC_FRONTEND_SCRIPTINSTANTIATION_H_
#define JS_SRC_FRONTEND_SCRIPTINSTANTIATION_H_

#include "js/src/frontend/StencilInstantiation.h"

namespace js::frontend {

// The hooks above, with the current midInstantiation and createFunction kept.
StencilInstantiationHooks ScriptCoreInstantiationHooks();
// Installs them into StencilInstantiationSeam().
void InstallScriptInstantiation();

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_SCRIPTINSTANTIATION_H_
