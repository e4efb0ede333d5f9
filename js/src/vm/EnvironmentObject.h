// Environment objects: the bindings of running script that do not live in frame slots, linked
// into the chain along which names are resolved. Every environment is a native object of one of
// nine classes; reserved slot 0 holds the enclosing environment and the bindings follow the
// reserved slots in the order the scope's environment shape gives.
//
// One class serves every lexical environment. A lexical environment whose shape is not
// extensible is scoped (slot 2 its scope): a class-body, named-lambda or block environment. An
// extensible one keeps its this-object in slot 2 and receives bindings as ordinary properties:
// the global lexical environment when it encloses a global, else a non-syntactic one.
#ifndef JS_SRC_VM_ENVIRONMENTOBJECT_H_
#define JS_SRC_VM_ENVIRONMENTOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

struct JSContext;
class JSObject;
class JSAtom;

namespace js {

class ObjectOpResult;
struct PropertyResult;
class PropertyKey;
struct PropertyDescriptor;
class BaseScript;
class NativeObject;
class InterpreterFrame;
struct JSClass;

extern const JSClass CallObjectClass;
extern const JSClass VarEnvironmentClass;
extern const JSClass ModuleEnvironmentClass;
extern const JSClass WasmInstanceEnvironmentClass;
extern const JSClass WasmFunctionCallClass;
extern const JSClass LexicalEnvironmentClass;
extern const JSClass NonSyntacticVariablesClass;
extern const JSClass RuntimeLexicalErrorClass;
// The with-environment class is the interpreter's (Interpreter.h).

// The object flag of the object that receives var declarations.
constexpr uint32_t kObjectFlagHoldsVarDeclarations = 0x100;

// Reserved slots.
constexpr uint32_t kEnvEnclosingSlot = 0;
constexpr uint32_t kCallCalleeSlot = 1;
constexpr uint32_t kVarScopeSlot = 1;
constexpr uint32_t kLexicalDisposablesSlot = 1;
constexpr uint32_t kLexicalScopeOrThisSlot = 2;
constexpr uint32_t kLexicalReservedSlots = 4;
constexpr uint32_t kWithObjectSlot = 1;
constexpr uint32_t kWithThisSlot = 2;
constexpr uint32_t kWithScopeOrFlagSlot = 3;
constexpr uint32_t kWithReservedSlots = 4;
constexpr uint32_t kRuntimeLexicalErrorNumberSlot = 1;

// Whether aObject is of one of the nine environment classes.
bool IsEnvironmentObject(const JSObject* aObject);
bool IsLexicalEnvironment(const JSObject* aObject);
bool IsScopedLexicalEnvironment(const JSObject* aObject);
bool IsExtensibleLexicalEnvironment(const JSObject* aObject);
bool IsGlobalLexicalEnvironment(const JSObject* aObject);
// The scope cell of a scoped lexical environment.
gc::Cell* LexicalEnvironmentScope(const JSObject* aEnv);

// The enclosing environment of any object: slot 0 of an environment, null for a global, the
// current global for any other object.
JSObject* EnclosingEnvironmentOf(JSContext* aCx, JSObject* aObject);

// The this-object of an object: a global's WindowProxy when it has one, else the object.
JSObject* ThisObjectOf(JSObject* aObject);
// Where globals keep their WindowProxy; the default has none (every global is its own this).
struct WindowProxyHooks {
  JSObject* (*windowProxyOf)(JSObject* aGlobal);
};
halvane::Seam<WindowProxyHooks>& WindowProxySeam();

// ---- Creation: each answers the new environment, or null after reporting. A null enclosing
// environment leaves slot 0 undefined (null for with and runtime-lexical-error environments).

// A call object for the frame's callee: the shape of its body scope, slot 1 the callee.
NativeObject* NewCallObjectForFrame(JSContext* aCx, InterpreterFrame* aFrame);
// A var environment of a "function body var" or eval scope.
NativeObject* NewVarEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aEnclosing);
// A block environment: every binding slot holds the uninitialized-binding marker.
NativeObject* NewBlockEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aEnclosing);
// A class-body environment: the binding slots start out undefined.
NativeObject* NewClassBodyEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aEnclosing);
// A copy of a block environment's bindings with the same scope and enclosing environment; the
// disposable-resource list is not copied.
NativeObject* CloneBlockEnvironment(JSContext* aCx, NativeObject* aEnv);
// A fresh block environment for the same scope, its bindings uninitialized again.
NativeObject* RecreateBlockEnvironment(JSContext* aCx, NativeObject* aEnv);
// The named-lambda environment of a callee whose script starts with a named-lambda scope;
// its binding holds the callee.
NativeObject* NewNamedLambdaEnvironment(JSContext* aCx, gc::Cell* aScope, JSObject* aCallee,
                                        JSObject* aEnclosing);
// The extensible lexical environments.
NativeObject* NewGlobalLexicalEnvironment(JSContext* aCx, NativeObject* aGlobal);
NativeObject* NewNonSyntacticLexicalEnvironment(JSContext* aCx, JSObject* aEnclosing,
                                                JSObject* aThisObject);
NativeObject* NewNonSyntacticVariablesObject(JSContext* aCx);
// With environments: over a with statement's object (its scope in slot 3), or over an element of
// a non-syntactic chain (slot 3 whether Symbol.unscopables is honoured).
NativeObject* NewWithEnvironment(JSContext* aCx, JSObject* aObject, JSObject* aEnclosing,
                                 gc::Cell* aScope);
NativeObject* NewWithEnvironment(JSContext* aCx, JSObject* aObject, JSObject* aEnclosing,
                                 bool aHonoursUnscopables);
NativeObject* NewRuntimeLexicalErrorEnvironment(JSContext* aCx, JSObject* aEnclosing,
                                                uint32_t aErrorNumber);

// The debugger's placeholders for scopes whose bindings were never put in an environment: each
// binding of the scope an ordinary property holding the optimized-out marker, the enclosing
// environment the current global's lexical environment. A block placeholder is made not
// extensible once its bindings are there.
NativeObject* NewCallObjectDebugPlaceholder(JSContext* aCx, JSObject* aCallee);
NativeObject* NewVarEnvironmentDebugPlaceholder(JSContext* aCx, gc::Cell* aScope);
NativeObject* NewBlockEnvironmentDebugPlaceholder(JSContext* aCx, gc::Cell* aScope);

// Replaces the this-object of a global lexical environment (the global got a WindowProxy).
void SetGlobalLexicalWindowProxy(NativeObject* aEnv, JSObject* aWindowProxy);

// The realm's global lexical environment, made on first request and kept by the realm; null
// after reporting, or outside every realm.
NativeObject* GlobalLexicalEnvironment(JSContext* aCx);

// The embedding's description of a non-syntactic chain: objects innermost first.
struct EnvironmentObjectList {
  EngineVector<JSObject*, 8> envChain;
  bool honoursUnscopables = false;
};
// With environments for the chain's objects, the last enclosed by aTerminating; the environment
// of the first object, or null after reporting. The chain must not be empty.
JSObject* BuildWithChain(JSContext* aCx, const EnvironmentObjectList& aList,
                         JSObject* aTerminating);
// The chain over the global lexical environment, its innermost with environment holding the
// var declarations, ended by the realm's non-syntactic lexical environment for its object.
JSObject* BuildNonSyntacticChain(JSContext* aCx, const EnvironmentObjectList& aList);
// A global's global lexical environment, else the realm's non-syntactic lexical environment
// registered for the object (for a with environment, for its object); null when absent.
JSObject* LexicalEnvironmentForVariablesObject(JSContext* aCx, JSObject* aObject);

// What a function's script needs at entry: a call object (its body scope has an environment),
// and a named-lambda environment (it starts with a named-lambda scope that has one).
bool ScriptNeedsCallObject(BaseScript* aScript);
bool ScriptNeedsNamedLambdaEnvironment(BaseScript* aScript);

// The frame's function environments at entry: a named-lambda environment, then a call object,
// as the callee needs them. False after reporting.
[[nodiscard]] bool PushFunctionEnvironments(JSContext* aCx, InterpreterFrame* aFrame);
// Whether a named-lambda environment just pushed completes the frame's initial environment (no
// call object follows).
bool IsInitialNamedLambdaEnvironment(InterpreterFrame* aFrame, JSObject* aEnv);

// The environment an unqualified global name binds on, when it can be known ahead: the global
// lexical environment for its initialized writable binding, the global for its own
// non-configurable property, else null (also for a const or a binding not yet initialized).
JSObject* BindTargetForGlobalName(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName);

// The disposable-resource list of a lexical or module environment, made empty on first use
// (null after reporting), and its removal.
NativeObject* GetOrCreateDisposableList(JSContext* aCx, NativeObject* aEnv);
void ClearDisposableList(NativeObject* aEnv);

// ---- Property operations of the environments that answer them themselves.
//
// A with environment forwards to its object (slot 1). Its lookup never finds the internal names
// of this and new.target, and when it honours Symbol.unscopables (a with statement's
// environment, or a chain element built to) a property the object's unscopables object marks
// is not found. A get or set whose receiver is the environment itself uses the object instead.
bool WithEnvironmentHonoursUnscopables(const JSObject* aEnv);
[[nodiscard]] bool WithEnvironmentLookupProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                                 JSObject** aHolder, PropertyResult* aResult);
[[nodiscard]] bool WithEnvironmentHasProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                              bool* aFound);
[[nodiscard]] bool WithEnvironmentGetProperty(JSContext* aCx, JSObject* aEnv,
                                              const JS::Value& aReceiver, PropertyKey aKey,
                                              JS::Value* aValue);
[[nodiscard]] bool WithEnvironmentSetProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                              const JS::Value& aValue, const JS::Value& aReceiver,
                                              ObjectOpResult* aResult);
[[nodiscard]] bool WithEnvironmentDefineProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                                 const PropertyDescriptor& aDesc,
                                                 ObjectOpResult* aResult);
[[nodiscard]] bool WithEnvironmentGetOwnPropertyDescriptor(JSContext* aCx, JSObject* aEnv,
                                                           PropertyKey aKey,
                                                           PropertyDescriptor* aDesc,
                                                           bool* aFound);
[[nodiscard]] bool WithEnvironmentDeleteProperty(JSContext* aCx, JSObject* aEnv, PropertyKey aKey,
                                                 ObjectOpResult* aResult);
// Whether aKey of aObject is scopable: false when aObject[Symbol.unscopables] is an object whose
// aKey property is truthy. False after reporting.
[[nodiscard]] bool UnscopablesVerdict(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                      bool* aScopable);
// [[Get]] of aKey on aObject with aReceiver as this.
[[nodiscard]] bool GetPropertyWithObjectReceiver(JSContext* aCx, JSObject* aObject,
                                                 JSObject* aReceiver, PropertyKey aKey,
                                                 JS::Value* aValue);
// Every access to a runtime-lexical-error environment reports its error number for the name and
// fails; a key that is not a name stops the process. ReportLexicalErrorForId reports the same for
// a given number. Both always return false.
bool RuntimeLexicalErrorAccess(JSContext* aCx, JSObject* aEnv, PropertyKey aKey);
bool ReportLexicalErrorForId(JSContext* aCx, uint32_t aErrorNumber, PropertyKey aKey);

// The scope an environment stands for, or null.
gc::Cell* ScopeOfEnvironment(JSObject* aEnv);
// The name of an environment's kind ("EnvironmentObject" for any other object).
const char* EnvironmentTypeName(const JSObject* aEnv);

// The message text of a binding name ("?" when it cannot be made).
struct BindingNameText {
  BindingNameText(JSContext* aCx, JSAtom* aAtom);
  const char* get() const { return text.begin(); }
  EngineVector<char, 64> text;
};

// What a realm keeps for environments: its global lexical environment and the non-syntactic
// lexical environments it made (each found by the object of the with environment it encloses).
struct RealmEnvironments {
  RealmEnvironments() = default;
  ~RealmEnvironments();
  RealmEnvironments(const RealmEnvironments&) = delete;
  RealmEnvironments& operator=(const RealmEnvironments&) = delete;
  PersistentRooted<JS::Value> globalLexical;
  EngineVector<PersistentRooted<JS::Value>*, 2> nonSyntactic;
};

}  // namespace js

#endif  // JS_SRC_VM_ENVIRONMENTOBJECT_H_
