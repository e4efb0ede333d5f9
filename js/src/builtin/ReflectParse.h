// Reflect.parse: source text parsed by the engine's own parser and handed back as a tree of
// plain script objects (nodes with "loc" and "type", arrays for lists). It is not on every
// global: the embedding installs it where it wants it.
#ifndef JS_SRC_BUILTIN_REFLECTPARSE_H_
#define JS_SRC_BUILTIN_REFLECTPARSE_H_

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

// The native: Reflect.parse(source [, {loc, source, line, target}]).
[[nodiscard]] bool ReflectParse(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

// Defines "parse" on the global's Reflect object (writable, configurable, not enumerable);
// false after reporting.
[[nodiscard]] bool JS_InitReflectParse(JSContext* aCx, JSObject* aGlobal);

#endif  // JS_SRC_BUILTIN_REFLECTPARSE_H_
