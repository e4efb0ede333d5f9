// The engine's self-hosted library: built-in functions written in script. The library is one
// global script embedded in the engine (js/src/builtin/*.js, listed in SelfHostedSources.tsv).
// Each runtime compiles it once, in self-hosting mode, when the embedding calls
// JS::InitSelfHostedCode; worker runtimes use their parent's. A realm hands out lazy functions
// for the library's top-level functions (marked self-hosted, with their self-hosted name in
// extended slot 0, closing over the realm's global lexical environment); the first call of one
// instantiates the compiled library in that realm and gives the function its script. Free names in
// the library are intrinsics: natives of the engine's table or the library's own functions, cached
// per global in its intrinsics holder.
#ifndef JS_SRC_VM_SELFHOSTING_H_
#define JS_SRC_VM_SELFHOSTING_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
struct JSRuntime;
class JSAtom;
class JSObject;

namespace JS {
struct FunctionSpec;
}

namespace js {

class NativeObject;

// Compiles aUtf8 as the runtime's self-hosted library and builds its name table; aWriter (may
// be null) receives the encoded compilation for later start-ups. Errors are printed to standard
// error (the embedding stops on failure); false then. Worker runtimes share their parent's.
[[nodiscard]] bool InitSelfHostingFromSource(JSContext* aCx, const char* aUtf8, size_t aLength,
                                             void (*aWriter)(const uint8_t*, size_t) = nullptr);
// The library embedded in the engine: decoded from aCache when that holds an encoded copy of
// this build, else compiled from the embedded source.
[[nodiscard]] bool InitSelfHostingFromCache(JSContext* aCx, const uint8_t* aCache,
                                            size_t aCacheLength,
                                            void (*aWriter)(const uint8_t*, size_t));

// The number of top-level functions of the runtime's library, and whether aName is one.
size_t SelfHostedFunctionCount(JSRuntime* aRuntime);
bool IsSelfHostedFunctionName(JSContext* aCx, JSAtom* aName);

// The value of intrinsic aName for the global: a native of the intrinsics table or a function
// of the library, stored in the global's intrinsics holder. A name that is neither stops the
// process.
[[nodiscard]] bool GetIntrinsicValueSlow(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                                         JS::Value* aValue);
// The global's clone of library function aSelfHostedName, named aPublicName (null: its own
// name); null after reporting.
JSObject* GetSelfHostedFunctionForGlobal(JSContext* aCx, NativeObject* aGlobal,
                                         JSAtom* aSelfHostedName, JSAtom* aPublicName);
// Gives a lazy library function (made by GetSelfHostedFunctionForGlobal) its script,
// instantiating the library in the function's realm on first need; false after reporting.
[[nodiscard]] bool DelazifySelfHostedFunction(JSContext* aCx, JSObject* aFunction);
// Calls the library function aName of the current global.
[[nodiscard]] bool CallSelfHostedFunction(JSContext* aCx, const char* aName, const JS::Value& aThis,
                                          const JS::Value* aArgs, uint32_t aArgc,
                                          JS::Value* aResult);

// The self-hosted name of a clone (extended slot 0), or null.
JSAtom* GetClonedSelfHostedFunctionName(const JSObject* aFunction);
bool IsSelfHostedFunctionWithName(const JS::Value& aValue, JSAtom* aName);

// The intrinsics table: sorted by name, ended by an all-null row.
const JS::FunctionSpec* FindIntrinsicSpec(JSAtom* aName);
const JS::FunctionSpec* IntrinsicSpecs();

// Installs self-hosting into the engine's start-up steps and the function-creation seam.
void InstallSelfHosting();

}  // namespace js

#endif  // JS_SRC_VM_SELFHOSTING_H_
