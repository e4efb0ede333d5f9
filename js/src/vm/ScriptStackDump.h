// The current script stack of a context as plain text, one or more lines per frame, for crash
// diagnostics and debugging functions. Failures while inspecting a frame become marker lines;
// only running out of memory (or a failure to name a frame) gives up on the whole dump.
#ifndef JS_SRC_VM_SCRIPTSTACKDUMP_H_
#define JS_SRC_VM_SCRIPTSTACKDUMP_H_

#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// An owned, NUL-terminated text in the engine's malloc arena (free with js_free), or null with
// the failure pending on aCx. aWithLocals prints each function frame's this value; aWithThisProps
// lists this's own properties.
char* FormatScriptStack(JSContext* aCx, bool aWithArgs, bool aWithLocals, bool aWithThisProps);

// Printable text for a value: a static literal ("[unavailable]", "[function]",
// "[cross-compartment wrapper]") or the quoted string form, whose buffer goes to *aHolder (freed
// by the caller with js_free). Null with the exception left pending.
const char* FormatFrameValue(JSContext* aCx, const JS::Value& aValue, char** aHolder);

}  // namespace js

#endif  // JS_SRC_VM_SCRIPTSTACKDUMP_H_
