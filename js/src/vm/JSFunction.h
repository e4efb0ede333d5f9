// Function objects: native and interpreted functions in one layout, their flag word, their lazily
// defined "length", "name" and "prototype" properties, their names and source text, and the
// calls that run them (natives directly, interpreted functions in the interpreter).
//
// A function is a native object of the plain class (4 reserved slots) or the extended class (7):
// slot 0 the flag word in the low 16 bits and the declared argument count in the high 16 bits,
// slot 1 the enclosing environment of an interpreted function or the entry point of a native,
// slot 2 the script of an interpreted function (a private cell value) or null, slot 3 the
// function's atom or undefined, slots 4 to 6 the extended slots.
#ifndef JS_SRC_VM_JSFUNCTION_H_
#define JS_SRC_VM_JSFUNCTION_H_

#include <stdint.h>

#include "js/src/vm/FunctionCreationHooks.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSAtom;
class JSObject;
class JSString;

namespace js {

class BaseScript;
struct JSClass;

extern const JSClass FunctionClass;
extern const JSClass ExtendedFunctionClass;

// Reserved slots.
constexpr uint32_t kFunctionFlagsSlot = 0;
constexpr uint32_t kFunctionNativeOrEnvSlot = 1;
constexpr uint32_t kFunctionScriptSlot = 2;
constexpr uint32_t kFunctionAtomSlot = 3;
constexpr uint32_t kFunctionExtendedSlot = 4;
constexpr uint32_t kFunctionExtendedSlotCount = 3;

// The flag word.
namespace fnflags {
constexpr uint16_t kKindMask = 0x0007;
constexpr uint16_t kNormal = 0;
constexpr uint16_t kArrow = 1;
constexpr uint16_t kMethod = 2;
constexpr uint16_t kClassConstructor = 3;
constexpr uint16_t kGetter = 4;
constexpr uint16_t kSetter = 5;
constexpr uint16_t kAsmJS = 6;
constexpr uint16_t kWasm = 7;
constexpr uint16_t kExtended = 0x0008;
constexpr uint16_t kSelfHosted = 0x0010;
constexpr uint16_t kBaseScript = 0x0020;
constexpr uint16_t kSelfHostedLazy = 0x0040;
constexpr uint16_t kWasmJitEntry = 0x0080;
constexpr uint16_t kConstructor = 0x0100;
constexpr uint16_t kLambda = 0x0200;
constexpr uint16_t kLazyAccessorName = 0x0400;
constexpr uint16_t kHasInferredName = 0x0800;
constexpr uint16_t kHasGuessedAtom = 0x1000;
constexpr uint16_t kResolvedName = 0x2000;
constexpr uint16_t kResolvedLength = 0x4000;
constexpr uint16_t kInterpretedMask = kBaseScript | kSelfHostedLazy;
}  // namespace fnflags

// The script flags function objects read.
constexpr uint32_t kScriptFlagStrict = 0x100;
constexpr uint32_t kScriptFlagAsync = 0x4000;
constexpr uint32_t kScriptFlagGenerator = 0x8000;

// Accessor-name prefixes.
enum class FunctionPrefixKind : uint8_t { None = 0, Get = 1, Set = 2 };

bool IsFunctionObject(const JSObject* aObject);
bool IsFunctionObject(const JS::Value& aValue);
uint16_t FunctionFlags(const JSObject* aFunction);
uint16_t FunctionNargs(const JSObject* aFunction);
inline bool FunctionIsInterpreted(const JSObject* aFunction) {
  return FunctionFlags(aFunction) & fnflags::kInterpretedMask;
}
inline bool FunctionIsNative(const JSObject* aFunction) {
  return !FunctionIsInterpreted(aFunction);
}
inline uint16_t FunctionKind(const JSObject* aFunction) {
  return FunctionFlags(aFunction) & fnflags::kKindMask;
}
void SetFunctionFlags(JSObject* aFunction, uint16_t aFlags);
Native FunctionNative(const JSObject* aFunction);
// The script of an interpreted function, or null.
BaseScript* FunctionScript(const JSObject* aFunction);
void SetFunctionScript(JSObject* aFunction, BaseScript* aScript);
// The enclosing environment of an interpreted function, or null.
JSObject* FunctionEnvironment(const JSObject* aFunction);
// The atom in slot 3, or null.
JSAtom* FunctionAtom(const JSObject* aFunction);
void SetFunctionAtom(JSObject* aFunction, JSAtom* aAtom);
bool FunctionIsConstructor(const JSObject* aFunction);
const JS::Value& FunctionExtendedSlot(const JSObject* aFunction, uint32_t aIndex);
void SetFunctionExtendedSlot(JSObject* aFunction, uint32_t aIndex, const JS::Value& aValue);

// A new function. aNative null makes an interpreted function (the flags carry kBaseScript) whose
// slot 1 is aEnvironment; aProto null gives Function.prototype of the current global. Allocation
// kinds: the plain class for a kind of 4 slots or fewer, the extended class otherwise (an
// invalid kind stops the process). Null after reporting.
NativeObject* CreateFunctionObject(JSContext* aCx, Native aNative, uint16_t aNargs, uint16_t aFlags,
                                   JSObject* aEnvironment, JSAtom* aAtom, JSObject* aProto,
                                   gc::AllocKind aKind);
// A native function of the plain class (or extended when aFlags has kExtended).
NativeObject* NewNativeFunction(JSContext* aCx, Native aNative, uint16_t aNargs, JSAtom* aAtom,
                                uint16_t aFlags = 0);
// A copy of aFunction (flags, nargs, atom; the same script) closing over aEnvironment, with
// aProto (null: Function.prototype).
NativeObject* CloneFunctionReuseScript(JSContext* aCx, JSObject* aFunction, JSObject* aEnvironment,
                                       JSObject* aProto);
// Defines a native function named from aKey on aObject with the attribute flags; the function,
// or null after reporting. aAttrs bit 10 makes it a constructor.
NativeObject* DefineFunctionProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                     Native aNative, uint16_t aNargs, uint32_t aAttrs);

// The value "length" resolves to before it is resolved: the script's function length, or the
// declared argument count of natives and functions without compiled script data.
uint16_t FunctionDeclaredLength(const JSObject* aFunction);

// The lazy own properties.
bool FunctionMayResolve(PropertyKey aKey, JSObject* aMaybeObject);
[[nodiscard]] bool FunctionResolve(JSContext* aCx, NativeObject* aFunction, PropertyKey aKey,
                                   bool* aResolved);

// Names.
[[nodiscard]] bool GetFunctionExplicitName(JSContext* aCx, JSObject* aFunction, JSAtom** aName);
[[nodiscard]] bool GetFunctionDisplayName(JSContext* aCx, JSObject* aFunction, JSAtom** aName);
// The value the own "name" property resolves to; null after reporting.
JSAtom* GetFunctionNameOrEmpty(JSContext* aCx, JSObject* aFunction);
JSAtom* ComputeAccessorName(JSContext* aCx, JSAtom* aName, FunctionPrefixKind aPrefix);
JSAtom* SymbolToFunctionName(JSContext* aCx, JS::Symbol* aSymbol, FunctionPrefixKind aPrefix);
JSAtom* PropertyKeyToFunctionName(JSContext* aCx, PropertyKey aKey, FunctionPrefixKind aPrefix);
[[nodiscard]] bool SetFunctionName(JSContext* aCx, JSObject* aFunction, const JS::Value& aName,
                                   FunctionPrefixKind aPrefix);
// The explicit name's UTF-8 text, or "anonymous"; writes into aBuffer, which it returns.
const char* GetFunctionNameBytes(JSContext* aCx, JSObject* aFunction, char* aBuffer, size_t aSize);

// The text Function.prototype.toString (aToSource false) or toSource gives; null after
// reporting.
JSString* FunctionToSourceText(JSContext* aCx, JSObject* aFunction, bool aToSource);
// Functions through FunctionToSourceText; anything else is an incompatible receiver.
JSString* ObjectFunctionText(JSContext* aCx, JSObject* aObject, bool aToSource);

// OrdinaryHasInstance(aConstructor, aValue).
[[nodiscard]] bool OrdinaryHasInstance(JSContext* aCx, JSObject* aConstructor,
                                       const JS::Value& aValue, bool* aResult);
// "{0}.prototype.{1} called on incompatible {2}" for the callee of a method of aClassName.
bool ReportIncompatibleFunctionMethod(JSContext* aCx, const JS::Value* aVp, const char* aClassName);
// "{0} {1} called on incompatible {2}" for the callee of a method and its this value.
bool ReportIncompatibleMethod(JSContext* aCx, const JS::Value* aVp);

// Calls and constructs through any callable; the interpreter runs interpreted callees.
[[nodiscard]] bool CallFunctionValue(JSContext* aCx, const JS::Value& aCallee,
                                     const JS::Value& aThis, const JS::Value* aArgs, uint32_t aArgc,
                                     JS::Value* aResult);
[[nodiscard]] bool ConstructFunctionValue(JSContext* aCx, const JS::Value& aCallee,
                                          const JS::Value* aArgs, uint32_t aArgc,
                                          const JS::Value& aNewTarget, JS::Value* aResult);
bool IsConstructorObject(JSObject* aObject);

// The function instructions' object: the canonical function of aThing cloned over aEnvironment
// (with aProto, null for Function.prototype); null after reporting. Declaration instantiation
// creates top-level functions through it too.
NativeObject* LambdaFromCanonical(JSContext* aCx, JSObject* aCanonical, JSObject* aEnvironment,
                                  JSObject* aProto);

// The natives of Function.prototype.
[[nodiscard]] bool FunctionProtoNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionToSourceNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionCallNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionApplyNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionHasInstanceNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionCallerGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionArgumentsGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool FunctionRestrictedSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// %ThrowTypeError%'s native: always the TypeError about strict functions.
[[nodiscard]] bool ThrowTypeErrorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Installs function objects into the seams that create, call and run them: native function
// creation, the interpreter's callee questions, constructor tests and the instantiation of
// compiled functions.
void InstallFunctionObjects();

}  // namespace js

#endif  // JS_SRC_VM_JSFUNCTION_H_
