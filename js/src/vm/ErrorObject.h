// Error objects: the fifteen error classes (Error, InternalError, AggregateError, EvalError,
// RangeError, ReferenceError, SuppressedError, SyntaxError, TypeError, URIError,
// DebuggeeWouldRun, CompileError, LinkError, RuntimeError, SuspendError), their constructors and
// prototypes as standard classes 12 to 26, and the reserved slots in which every error keeps its
// location, message, cause, saved stack and the report made from it.
//
// An error's exception type is the position of its class in the error class table. The report
// in the report slot is made on first request and is a snapshot: later writes to the "message"
// or location properties do not change it.
#ifndef JS_SRC_VM_ERROROBJECT_H_
#define JS_SRC_VM_ERROROBJECT_H_

#include <stdint.h>

#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace js {

struct JSClass;
struct StandardClassSpec;
class NativeObject;

constexpr int16_t kErrorClassCount = 15;

// Reserved slots.
constexpr uint32_t kErrorStackSlot = 0;
constexpr uint32_t kErrorReportSlot = 1;
constexpr uint32_t kErrorFileNameSlot = 2;
constexpr uint32_t kErrorLineNumberSlot = 3;
constexpr uint32_t kErrorColumnNumberSlot = 4;
constexpr uint32_t kErrorMessageSlot = 5;
constexpr uint32_t kErrorCauseSlot = 6;
constexpr uint32_t kErrorSourceIdSlot = 7;
constexpr uint32_t kErrorWasmTrapSlot = 8;

// The default stack-trace limit.
constexpr int32_t kDefaultStackTraceLimit = 128;

extern const JSClass ErrorObjectClasses[kErrorClassCount];
extern const JSClass ErrorPrototypeClasses[kErrorClassCount];
// The class descriptions of the fifteen keys: the last five keep their constructors off the
// global (the families using those classes install them where they need them).
extern const StandardClassSpec kErrorClassSpec;
extern const StandardClassSpec kErrorClassSpecOffGlobal;

bool IsErrorObject(const JSObject* aObject);
// The exception type of an error object (from its class).
int16_t ErrorObjectType(const JSObject* aError);

// A new error of aType: aFileName a string (null: the empty string), aReport an owned report copy
// (CopyErrorReport) or null, freed on failure; aMessage null for none; aCause null for none;
// aProto null for the realm's prototype of the class. Null after reporting.
NativeObject* AllocateErrorObject(JSContext* aCx, int16_t aType, JSObject* aStack,
                                  JSString* aFileName, uint32_t aSourceId, uint32_t aLine,
                                  uint32_t aColumn, JS::ErrorReport* aReport, JSString* aMessage,
                                  const JS::Value* aCause, JSObject* aProto);

// The error's report, made from its slots on first request; null after reporting.
const JS::ErrorReport* EnsureErrorReport(JSContext* aCx, NativeObject* aError);
// The report already made, or null.
const JS::ErrorReport* ErrorObjectOwnedReport(const JSObject* aError);
// The message slot's string, or null.
JSString* ErrorObjectMessage(const JSObject* aError);
bool ErrorObjectHasCause(const JSObject* aError);
// Marks an InternalError or RuntimeError as made by a wasm trap.
void SetErrorWasmTrapFlag(NativeObject* aError);

// The body shared by the three constructors: message at argument aMessageIndex, options (or the
// legacy file name and line) after it. Null after reporting.
NativeObject* NewErrorFromConstructorArgs(JSContext* aCx, unsigned aArgc, JS::Value* aVp,
                                          uint32_t aMessageIndex, int16_t aType,
                                          JSObject* aProto);

// The class name of type 0 and 2 to 14; null for InternalError and every type above 14, so that
// their reports carry no type prefix.
const char* ErrorTypeClassName(int16_t aType);

// The stack-trace limit new errors capture with: 0 captures nothing; -1 stands for "undefined"
// (no stack, and an own "stack" holding undefined).
int32_t CurrentStackTraceLimit(JSContext* aCx);

// Natives.
bool ErrorConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool AggregateErrorConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool SuppressedErrorConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool ErrorToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// The accessor pair of Error.prototype.stack.
bool ErrorStackGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool ErrorStackSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool ErrorIsError(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// An error of the type the engine's message entry names, owning aReportCopy, for the error paths
// of numbered messages. False when the error's class cannot be made; the copy then stays the
// caller's unless *aOut was set to undefined (the object creation itself freed it).
bool NewErrorObjectForReport(JSContext* aCx, int16_t aType, JS::ErrorReport* aReportCopy,
                             JS::Value* aOut);

}  // namespace js

#endif  // JS_SRC_VM_ERROROBJECT_H_
