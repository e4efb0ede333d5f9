/*
 * Builds error objects and supplies the error constructors, their prototypes and the members found
 * on them. Script calls go from a constructor through NewErrorFromConstructorArgs(), and engine
 * reports go through NewErrorObjectForReport(); both end in AllocateErrorObject(), which fills the
 * reserved slots and defines the visible properties. One number, the exception type, indexes the
 * name and class tables and, added to kErrorKeyBase, gives the prototype key, so all of these must
 * keep the same order. An error owns its report copy, which is attached at creation or made on
 * demand by EnsureErrorReport(), and its finalizer destroys it.
 */
#include "js/src/vm/ErrorObject.h"

#include <math.h>
#include <string.h>

#include <string>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// The key of an error class is this base plus its exception type, and CreateErrorConstructor()
// subtracts the base again to get the type back.
constexpr uint32_t kErrorKeyBase = kProtoKeyError;
constexpr uint32_t kSlotPropertyAttrs = 0;  // writable, configurable, not enumerable

// Indexed by exception type, in the same order as ErrorObjectClasses and ErrorPrototypeClasses. An
// entry added in one table must be added at the same place in the others.
const char* const kErrorNames[kErrorClassCount] = {
    "Error",       "InternalError", "AggregateError", "EvalError",        "RangeError",
    "ReferenceError", "SuppressedError", "SyntaxError", "TypeError",      "URIError",
    "DebuggeeWouldRun", "CompileError", "LinkError",  "RuntimeError",     "SuspendError",
};

// The ninth slot holds the wasm trap flag and exists for these two types alone. The counts must
// agree with the ones given in ErrorObjectClasses.
uint32_t ReservedSlotsOf(int16_t aType) {
  return aType == JS::JSEXN_INTERNALERR || aType == JS::JSEXN_WASMRUNTIMEERROR ? 9 : 8;
}

// The slot holds the report's address as raw value bits, not as a number to be read by script.
// Undefined means that no report has been attached yet. The caller must pass an error object, as
// the slot index means nothing for other classes.
JS::ErrorReport* ReportOfSlot(const JSObject* aError) {
  const JS::Value& slot = const_cast<JSObject*>(aError)->asNative()->getSlot(kErrorReportSlot);
  if (slot.IsUndefined()) return nullptr;
  return reinterpret_cast<JS::ErrorReport*>(uintptr_t(slot.AsRawBits()));
}

// The error is the owner of its report copy, so the copy dies with it. Pointers handed out by
// ErrorObjectOwnedReport() and EnsureErrorReport() are good only as long as the error lives.
void FinalizeErrorObject(NativeObject* aObject) {
  if (JS::ErrorReport* report = ReportOfSlot(aObject)) DestroyErrorReportCopy(report);
}

constexpr JSClassOps kErrorOps = {.resolve = nullptr,
                                  .mayResolve = nullptr,
                                  .call = nullptr,
                                  .trace = nullptr,
                                  .weakmapKeyDelegate = nullptr,
                                  .finalize = FinalizeErrorObject};

// A failure to make the atom comes back as a default PropertyKey, so callers compare with
// PropertyKey() before they use the result.
PropertyKey KeyFor(JSContext* aCx, const char* aName) {
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  return atom ? AtomToPropertyKey(atom) : PropertyKey();
}

// Defines the property directly on the object instead of assigning to it, so a setter of the same
// name on the prototype chain is not called.
bool DefineNamed(JSContext* aCx, JSObject* aObject, const char* aName, const JS::Value& aValue,
                 uint32_t aAttrs) {
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  if (!atom) return false;
  return DefineDataPropertyById(aCx, aObject, AtomToPropertyKey(atom), aValue, aAttrs);
}

JSString* EmptyString(JSContext* aCx) { return aCx->runtime()->commonNames[cn::empty]; }

}  // namespace

#define ERROR_CLASS(name, slots) {name, ClassReservedSlots(slots), &kErrorOps}
// The position in this array is the exception type: IsErrorObject() tests whether a class lies
// inside the array and ErrorObjectType() subtracts its start. The entries must therefore stay in
// one contiguous array in type order.
const JSClass ErrorObjectClasses[kErrorClassCount] = {
    ERROR_CLASS("Error", 8),          ERROR_CLASS("InternalError", 9),
    ERROR_CLASS("AggregateError", 8), ERROR_CLASS("EvalError", 8),
    ERROR_CLASS("RangeError", 8),     ERROR_CLASS("ReferenceError", 8),
    ERROR_CLASS("SuppressedError", 8), ERROR_CLASS("SyntaxError", 8),
    ERROR_CLASS("TypeError", 8),      ERROR_CLASS("URIError", 8),
    ERROR_CLASS("DebuggeeWouldRun", 8), ERROR_CLASS("CompileError", 8),
    ERROR_CLASS("LinkError", 8),      ERROR_CLASS("RuntimeError", 9),
    ERROR_CLASS("SuspendError", 8),
};
#undef ERROR_CLASS

// Prototypes have classes of their own, without reserved slots or a finalizer. IsErrorObject() is
// therefore false for them, and no code reads error slots from a prototype after that test.
const JSClass ErrorPrototypeClasses[kErrorClassCount] = {
    {"Error.prototype", 0, nullptr},          {"InternalError.prototype", 0, nullptr},
    {"AggregateError.prototype", 0, nullptr}, {"EvalError.prototype", 0, nullptr},
    {"RangeError.prototype", 0, nullptr},     {"ReferenceError.prototype", 0, nullptr},
    {"SuppressedError.prototype", 0, nullptr}, {"SyntaxError.prototype", 0, nullptr},
    {"TypeError.prototype", 0, nullptr},      {"URIError.prototype", 0, nullptr},
    {"DebuggeeWouldRun.prototype", 0, nullptr}, {"CompileError.prototype", 0, nullptr},
    {"LinkError.prototype", 0, nullptr},      {"RuntimeError.prototype", 0, nullptr},
    {"SuspendError.prototype", 0, nullptr},
};

bool IsErrorObject(const JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  return clasp >= &ErrorObjectClasses[0] && clasp < &ErrorObjectClasses[kErrorClassCount];
}

// Valid only after IsErrorObject() is known to hold, since the subtraction has a meaning only
// inside the array. A class at index 8 gives type 8, whose name is "TypeError".
int16_t ErrorObjectType(const JSObject* aError) {
  return int16_t(aError->getClass() - &ErrorObjectClasses[0]);
}

// InternalError gives null just as an out-of-range type does, so callers must be ready for null
// even with a valid type.
const char* ErrorTypeClassName(int16_t aType) {
  if (aType < 0 || aType >= kErrorClassCount || aType == JS::JSEXN_INTERNALERR) return nullptr;
  return kErrorNames[aType];
}

// Gives null for an object that is not an error, and also for an error whose report has not been
// built; EnsureErrorReport() is the one that builds it.
const JS::ErrorReport* ErrorObjectOwnedReport(const JSObject* aError) {
  return IsErrorObject(aError) ? ReportOfSlot(aError) : nullptr;
}

// Reads the reserved slot and not the "message" property, so no script can run. Null means that
// the error was made without a message.
JSString* ErrorObjectMessage(const JSObject* aError) {
  const JS::Value& slot = const_cast<JSObject*>(aError)->asNative()->getSlot(kErrorMessageSlot);
  return slot.IsString() ? slot.ToString() : nullptr;
}

// A magic value marks the absence of a cause, because undefined is a cause that script can pass:
// with {cause: undefined} this returns true.
bool ErrorObjectHasCause(const JSObject* aError) {
  return !const_cast<JSObject*>(aError)->asNative()->getSlot(kErrorCauseSlot).IsMagic();
}

// The other error classes reserve eight slots and have no place for the flag, so the type is
// checked before the ninth is written.
void SetErrorWasmTrapFlag(NativeObject* aError) {
  int16_t type = ErrorObjectType(aError);
  HLV_RELEASE_ASSERT(type == JS::JSEXN_INTERNALERR || type == JS::JSEXN_WASMRUNTIMEERROR);
  aError->setSlot(kErrorWasmTrapSlot, JS::BooleanValue(true));
}

// Takes over aReport as soon as it is called: every failure path destroys it, and after success
// the error's finalizer does. Callers must not touch the report after a null result. A null aProto
// selects the realm's default prototype for the type, a null aMessage or aCause means that the
// property is not defined, and aStack has to be null.
NativeObject* AllocateErrorObject(JSContext* aCx, int16_t aType, JSObject* aStack,
                                  JSString* aFileName, uint32_t aSourceId, uint32_t aLine,
                                  uint32_t aColumn, JS::ErrorReport* aReport, JSString* aMessage,
                                  const JS::Value* aCause, JSObject* aProto) {
  auto fail = [&]() -> NativeObject* {
    if (aReport) DestroyErrorReportCopy(aReport);
    return nullptr;
  };
  HLV_RELEASE_ASSERT(aType >= 0 && aType < kErrorClassCount);
  // Saved frames come with the saved-stacks family; until then no error carries a stack.
  HLV_RELEASE_ASSERT(!aStack, "HLV_RELEASE_ASSERT(stack->canUnwrapAs<SavedFrame>())");
  JSObject* proto = aProto;
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kErrorKeyBase + aType);
    if (!proto) return fail();
  }
  // A TypeError asks for 8 + 5 = 13 slots and an InternalError for 9 + 5 = 14. The five are
  // fileName, lineNumber, columnNumber, message and cause.
  uint32_t reserved = ReservedSlotsOf(aType);
  // Room for the five slot-backed properties beside the reserved slots.
  NativeObject* error = NativeObject::Create(aCx, &ErrorObjectClasses[aType], proto,
                                             NativeObject::AllocKindForSlots(reserved + 5));
  if (!error) return fail();
  // The report slot starts as undefined although aReport may be at hand. Until the pointer is
  // stored at the end, the finalizer finds nothing to destroy, and fail() can destroy the report
  // without it being freed twice.
  error->initSlot(kErrorReportSlot, JS::UndefinedValue());
  JSString* fileName = aFileName ? aFileName : EmptyString(aCx);
  error->initSlot(kErrorStackSlot, JS::NullValue());
  error->initSlot(kErrorFileNameSlot, JS::StringValue(fileName));
  // Line, column and source id go into int32 values bit for bit. A line of 4294967295 is held as
  // -1, and EnsureErrorReport() casts it back to 4294967295.
  error->initSlot(kErrorLineNumberSlot, JS::Int32Value(int32_t(aLine)));
  error->initSlot(kErrorColumnNumberSlot, JS::Int32Value(int32_t(aColumn)));
  error->initSlot(kErrorMessageSlot,
                  aMessage ? JS::StringValue(aMessage) : JS::UndefinedValue());
  error->initSlot(kErrorCauseSlot, aCause ? *aCause : MagicValue(MagicReason::ErrorWithoutCause));
  error->initSlot(kErrorSourceIdSlot, JS::Int32Value(int32_t(aSourceId)));
  if (reserved == 9) error->initSlot(kErrorWasmTrapSlot, JS::BooleanValue(false));
  // The definitions below make atoms and properties and so can allocate, which is why the error
  // has to be rooted from here on.
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(error));
  if (!DefineNamed(aCx, error, "fileName", JS::StringValue(fileName), kSlotPropertyAttrs) ||
      !DefineNamed(aCx, error, "lineNumber", JS::Int32Value(int32_t(aLine)),
                   kSlotPropertyAttrs) ||
      !DefineNamed(aCx, error, "columnNumber", JS::Int32Value(int32_t(aColumn)),
                   kSlotPropertyAttrs)) {
    return fail();
  }
  // Without a message the error gets no own property, and a read finds the empty string that
  // FinishErrorInit() puts on the prototype.
  if (aMessage &&
      !DefineNamed(aCx, error, "message", JS::StringValue(aMessage), kSlotPropertyAttrs)) {
    return fail();
  }
  if (aCause && !DefineNamed(aCx, error, "cause", *aCause, kSlotPropertyAttrs)) return fail();
  // Ownership passes to the error here, after the last step that can fail.
  if (aReport) error->setSlot(kErrorReportSlot, JS::Value::FromRawBits(uint64_t(uintptr_t(aReport))));
  return error;
}

// Returns the attached report if there is one, and otherwise builds it from the reserved slots and
// keeps it, so later calls give the same pointer. The result belongs to the error and must not be
// destroyed by the caller. Null means that the copy could not be made; the slot then stays
// undefined and a later call tries again.
const JS::ErrorReport* EnsureErrorReport(JSContext* aCx, NativeObject* aError) {
  if (JS::ErrorReport* report = ReportOfSlot(aError)) return report;
  // These strings own the text that the temporary report points to, so they have to outlive the
  // CopyErrorReport() call.
  std::string fileName;
  if (aError->getSlot(kErrorFileNameSlot).IsString()) {
    fileName = StringToUtf8(aError->getSlot(kErrorFileNameSlot).ToString());
  }
  std::string message;
  if (JSString* text = ErrorObjectMessage(aError)) message = StringToUtf8(text);
  JS::ErrorReport report;
  report.exceptionType = ErrorObjectType(aError);
  report.fileName = fileName.c_str();
  const JS::Value& source = aError->getSlot(kErrorSourceIdSlot);
  report.sourceId = source.IsInt32() ? uint32_t(source.ToInt32()) : 0;
  const JS::Value& line = aError->getSlot(kErrorLineNumberSlot);
  report.lineNumber = line.IsInt32() ? uint32_t(line.ToInt32()) : 0;
  const JS::Value& column = aError->getSlot(kErrorColumnNumberSlot);
  // Columns count from 1, so a slot without a number gives 1, while line and source id fall back
  // to 0.
  report.columnNumber = column.IsInt32() ? uint32_t(column.ToInt32()) : 1;
  report.message = message.c_str();
  JS::ErrorReport* copy = CopyErrorReport(aCx, &report);
  // The text was borrowed from the local strings, so the temporary report lets go of it before it
  // is destroyed.
  report.fileName = nullptr;
  report.message = nullptr;
  if (!copy) return nullptr;
  aError->setSlot(kErrorReportSlot, JS::Value::FromRawBits(uint64_t(uintptr_t(copy))));
  return copy;
}

// Reads Error.stackTraceLimit of the current global. The result is -1 when the property is missing
// or undefined, and otherwise lies between 0 and kDefaultStackTraceLimit. A failed lookup must not
// disturb the error being made, so the exception is cleared and the default is used.
int32_t CurrentStackTraceLimit(JSContext* aCx) {
  if (!GetEngineFeatureSettings().errorStackTraceLimit) return kDefaultStackTraceLimit;
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) return kDefaultStackTraceLimit;
  // The constructor is taken from its slot on the global, so a script that rebinds the name Error
  // does not change which object is asked.
  JSObject* ctor = GlobalConstructorSlot(global, kProtoKeyError);
  if (!ctor) return kDefaultStackTraceLimit;
  PropertyKey key = KeyFor(aCx, "stackTraceLimit");
  if (key == PropertyKey()) {
    aCx->ClearExceptionIfThrowing();
    return kDefaultStackTraceLimit;
  }
  // Only an own plain data property is read: no getter runs.
  PropertyDescriptor desc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, ctor, key, &desc, &found)) {
    aCx->ClearExceptionIfThrowing();
    return kDefaultStackTraceLimit;
  }
  // A deleted limit is kept apart from a limit of 0: the -1 tells NewErrorFromConstructorArgs() to
  // give the error a "stack" property holding undefined.
  if (!found) return -1;
  if (desc.isAccessorDescriptor()) return kDefaultStackTraceLimit;
  const JS::Value& v = desc.value;
  if (v.IsUndefined()) return -1;
  if (!v.IsNumber()) return 0;
  double d = v.IsInt32() ? v.ToInt32() : v.ToDouble();
  // The first test is true for NaN alone. NaN and negative numbers count as 0, like values that
  // are not numbers at all.
  if (d != d || d < 0) return 0;
  // The cap comes before the cast, so Infinity and other large doubles never reach the conversion
  // to int32, where they would not fit. A limit of 2.7 gives 2.
  if (d >= kDefaultStackTraceLimit) return kDefaultStackTraceLimit;
  return int32_t(d);
}

// Reads the arguments from aMessageIndex on: the message, then either an options object or a file
// name and line number. The index is 0 for the plain constructors, 1 for AggregateError and 2 for
// SuppressedError, whose own arguments come first. So both new Error("m", {cause: c}) and new
// Error("m", "a.js", 7) are understood. Returns null on failure.
NativeObject* NewErrorFromConstructorArgs(JSContext* aCx, unsigned aArgc, JS::Value* aVp,
                                          uint32_t aMessageIndex, int16_t aType,
                                          JSObject* aProto) {
  NativeCall args{aArgc, aVp};
  // The conversions and property reads below can run script and collect garbage, so the prototype
  // is rooted before the first of them.
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value,
                              aProto ? JS::ObjectValue(aProto) : JS::NullValue());
  Rooted<JS::Value> message(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  // An undefined message counts as absent and leaves the error without an own "message" property.
  if (args.hasDefined(aMessageIndex)) {
    JSString* text = ConvertValueToString(aCx, args.arg(aMessageIndex));
    if (!text) return nullptr;
    message.set(JS::StringValue(text));
  }
  uint32_t optionsIndex = aMessageIndex + 1;
  Rooted<JS::Value> cause(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  bool hasCause = false;
  // An object in this place is an options object and not a file name. SuppressedError takes no
  // cause, so its arguments are not searched for one.
  bool optionsObject = args.has(optionsIndex) && args.arg(optionsIndex).IsObject() &&
                       aType != JS::JSEXN_SUPPRESSEDERR;
  if (optionsObject) {
    JSObject* options = args.arg(optionsIndex).ToObjectOrNull();
    PropertyKey key = KeyFor(aCx, "cause");
    if (key == PropertyKey()) return nullptr;
    // Presence is asked before the value is read, so that {cause: undefined} still defines a cause
    // and {} does not.
    if (!JS::ObjectHasPropertyById(aCx, options, key, &hasCause)) return nullptr;
    if (hasCause) {
      JS::Value value;
      if (!JS::GetObjectPropertyById(aCx, options, key, &value)) return nullptr;
      cause.set(value);
    }
  }
  Rooted<JS::Value> fileName(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  uint32_t sourceId = 0;
  uint32_t line = 0;
  uint32_t column = 1;
  if (!optionsObject && args.has(optionsIndex)) {
    JSString* file = ConvertValueToString(aCx, args.arg(optionsIndex));
    if (!file) return nullptr;
    fileName.set(JS::StringValue(file));
    bool haveLine = args.has(optionsIndex + 1);
    if (haveLine) {
      int32_t number = 0;
      if (!ConvertValueToInt32(aCx, args.arg(optionsIndex + 1), &number)) return nullptr;
      line = uint32_t(number);
      column = 1;
    }
    if (!haveLine) {
      const char* frameFile = nullptr;
      (void)GetErrorLocationHooks().innermostScriptLocation(aCx, &frameFile, &line, &column);
    }
  } else {
    const char* frameFile = nullptr;
    // When no script location or no file name is known, fileName stays undefined here and
    // AllocateErrorObject() uses the empty string.
    if (GetErrorLocationHooks().innermostScriptLocation(aCx, &frameFile, &line, &column) &&
        frameFile) {
      JSString* file = NewStringCopyUTF8N(aCx, std::span<const char>(frameFile, strlen(frameFile)));
      if (!file) return nullptr;
      fileName.set(JS::StringValue(file));
    }
  }
  // The signed view catches zero as well as values with the top bit set: 0 and 2147483648 both
  // become 1, so the stored int32 column is at least 1.
  if (int32_t(column) < 1) column = 1;
  // Only the sign of the limit is used below, as no stack is passed on to AllocateErrorObject().
  int32_t limit = CurrentStackTraceLimit(aCx);
  NativeObject* error = AllocateErrorObject(
      aCx, aType, nullptr, fileName.get().IsString() ? fileName.get().ToString() : nullptr,
      sourceId, line, column, nullptr,
      message.get().IsString() ? message.get().ToString() : nullptr,
      hasCause ? &cause.get() : nullptr, protoRoot.get().ToObjectOrNull());
  if (!error) return nullptr;
  // This own property hides the accessor on Error.prototype, so reading error.stack gives
  // undefined instead of the getter's string.
  if (limit < 0) {
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(error));
    if (!DefineNamed(aCx, error, "stack", JS::UndefinedValue(), AttrEnumerate)) return nullptr;
  }
  return error;
}

namespace {

// Most error constructors share one native function, and slot 0 of the callee tells them apart.
// CreateErrorConstructor() fills that slot.
int16_t CalleeType(const NativeCall& aArgs) {
  return int16_t(FunctionExtendedSlot(aArgs.callee(), 0).ToInt32());
}

// The prototype new.target asks for, or null for the realm's default.
bool PrototypeForCall(JSContext* aCx, const NativeCall& aArgs, uint32_t aKey, JSObject** aProto) {
  *aProto = nullptr;
  // A call without new, such as TypeError("m"), still makes an error, and it gets the realm's
  // default prototype.
  if (!aArgs.constructing()) return true;
  JSObject* newTarget = aArgs.newTarget();
  // With plain new TypeError() the two are the same object and no lookup is needed. For class E
  // extends TypeError, new.target is E, and its prototype is looked up instead.
  if (newTarget == aArgs.callee()) return true;
  return GetPrototypeFromConstructor(aCx, newTarget, aKey, aProto);
}

}  // namespace

bool ErrorConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  int16_t type = CalleeType(args);
  JSObject* proto = nullptr;
  // The prototype is fetched before the arguments are converted. Both steps can run script, so
  // their order is visible and must be kept.
  if (!PrototypeForCall(aCx, args, kErrorKeyBase + type, &proto)) return false;
  NativeObject* error = NewErrorFromConstructorArgs(aCx, aArgc, aVp, 0, type, proto);
  if (!error) return false;
  args.setResult(JS::ObjectValue(error));
  return true;
}

bool AggregateErrorConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* proto = nullptr;
  if (!PrototypeForCall(aCx, args, kErrorKeyBase + JS::JSEXN_AGGREGATEERR, &proto)) return false;
  // The iterable is required, so a call with no arguments throws, but only after the prototype
  // lookup.
  if (args.argc == 0) {
    return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, "AggregateError", "1", "", "0");
  }
  // The message and options are converted before the iterable is walked. Script can observe that
  // order through a toString method and an iterator.
  NativeObject* error =
      NewErrorFromConstructorArgs(aCx, aArgc, aVp, 1, JS::JSEXN_AGGREGATEERR, proto);
  if (!error) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(error));
  // Walking the iterable can run script and collect garbage, which is why the error was rooted
  // just before.
  NativeObject* errors = IterableToArray(aCx, args.arg(0));
  if (!errors) return false;
  if (!DefineNamed(aCx, error, "errors", JS::ObjectValue(errors), kSlotPropertyAttrs)) {
    return false;
  }
  args.setResult(root.get());
  return true;
}

bool SuppressedErrorConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* proto = nullptr;
  if (!PrototypeForCall(aCx, args, kErrorKeyBase + JS::JSEXN_SUPPRESSEDERR, &proto)) {
    return false;
  }
  // The first two arguments are the error and the suppressed error, so the message is at index 2.
  NativeObject* error =
      NewErrorFromConstructorArgs(aCx, aArgc, aVp, 2, JS::JSEXN_SUPPRESSEDERR, proto);
  if (!error) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(error));
  if (!DefineNamed(aCx, error, "error", args.arg(0), kSlotPropertyAttrs) ||
      !DefineNamed(aCx, error, "suppressed", args.arg(1), kSlotPropertyAttrs)) {
    return false;
  }
  args.setResult(root.get());
  return true;
}

// Error.prototype.stack: an error's saved stack as text, found along the receiver's prototype
// chain; an error prototype gives the empty string. No frames are saved yet, so an error's text
// is the empty stack.
bool ErrorStackGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.thisv().IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Error", "(get stack)",
                                  DescribeValueType(args.thisv()));
  }
  Rooted<JS::Value> current(aCx->runtime(), RootKind::Value, args.thisv());
  // The class name is taken now because current moves along the prototype chain; the report after
  // the loop has to name the original receiver.
  const char* receiverClass = current.get().ToObjectOrNull()->isNative()
                                  ? current.get().ToObjectOrNull()->getClass()->name
                                  : NonNativeOps().className(aCx, current.get().ToObjectOrNull());
  while (current.get().IsObject()) {
    // Each object on the chain is unwrapped before its class is tested, so an error behind a
    // wrapper is found too. A refused unwrap throws instead of skipping the object.
    JSObject* object = CheckedUnwrapStatic(current.get().ToObjectOrNull());
    if (!object) {
      ReportAccessDenied(aCx);
      return false;
    }
    bool isPrototype = false;
    for (const JSClass& clasp : ErrorPrototypeClasses) isPrototype |= object->getClass() == &clasp;
    if (IsErrorObject(object) || isPrototype) {
      args.setResult(JS::StringValue(EmptyString(aCx)));
      return true;
    }
    JSObject* proto = nullptr;
    // The next prototype is asked of the object as found on the chain, not of the unwrapped one,
    // so the walk stays on the receiver's own chain.
    if (!GetPrototypeOfObject(aCx, current.get().ToObjectOrNull(), &proto)) return false;
    current.set(proto ? JS::ObjectValue(proto) : JS::NullValue());
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Error", "(get stack)",
                                receiverClass);
}

// Setting Error.prototype.stack gives the receiver an own data property.
bool ErrorStackSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.thisv().IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Error", "(set stack)",
                                  DescribeValueType(args.thisv()));
  }
  if (args.argc == 0) {
    return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, "(set stack)", "1", "", "0");
  }
  // The receiver need not be an error; any object gets the property. From then on a read finds
  // this own property and no longer reaches the getter.
  if (!DefineNamed(aCx, args.thisv().ToObjectOrNull(), "stack", args.arg(0), AttrEnumerate)) {
    return false;
  }
  args.setResult(JS::UndefinedValue());
  return true;
}

// Error.prototype.toString: name, ": " and message, or whichever is not empty.
bool ErrorToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.thisv().IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Error", "toString",
                                  DescribeValueType(args.thisv()));
  }
  JSObject* object = args.thisv().ToObjectOrNull();
  JS::Value nameValue;
  // The name is read and converted before the message is read, an order that script can see
  // through getters. A missing name counts as "Error" and a missing message as empty.
  if (!JS::GetObjectPropertyByName(aCx, object, "name", &nameValue)) return false;
  JSString* name = nameValue.IsUndefined() ? Atomize(aCx, "Error", 5)
                                           : ConvertValueToString(aCx, nameValue);
  if (!name) return false;
  Rooted<JS::Value> nameRoot(aCx->runtime(), RootKind::Value, JS::StringValue(name));
  JS::Value messageValue;
  if (!JS::GetObjectPropertyByName(aCx, object, "message", &messageValue)) return false;
  JSString* message = messageValue.IsUndefined() ? EmptyString(aCx)
                                                 : ConvertValueToString(aCx, messageValue);
  if (!message) return false;
  // Reading and converting the message can run script and collect garbage, so the name is taken
  // from its root again.
  name = nameRoot.get().ToString();
  // With name "TypeError" and message "x" the result is "TypeError: x". An empty name gives "x",
  // an empty message gives "TypeError", and if both are empty this branch returns the empty
  // message.
  if (name->Length() == 0) {
    args.setResult(JS::StringValue(message));
    return true;
  }
  if (message->Length() == 0) {
    args.setResult(JS::StringValue(name));
    return true;
  }
  StringBuilder sb(aCx);
  if (!sb.AppendValue(aCx, nameRoot.get()) || !sb.AppendLiteral(": ") || !sb.AppendValue(aCx, JS::StringValue(message))) {
    return false;
  }
  JSString* text = sb.FinishString();
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

// Error.isError: whether the value is an error instance, seen through wrappers (a wrapper whose
// policy refuses the unwrap answers false). Scripted proxies are not wrappers.
bool ErrorIsError(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JS::Value value = args.arg(0);
  // A value that is not an object, and a refused unwrap, both give null here and so the answer
  // false; no exception is thrown.
  JSObject* object = value.IsObject() ? CheckedUnwrapStatic(value.ToObjectOrNull()) : nullptr;
  args.setResult(JS::BooleanValue(object && IsErrorObject(object)));
  return true;
}

// Makes the error for a report raised by the engine and hands it the report copy. An error made
// this way carries its report from the start, so EnsureErrorReport() returns it without building
// one.
bool NewErrorObjectForReport(JSContext* aCx, int16_t aType, JS::ErrorReport* aReportCopy,
                             JS::Value* aOut) {
  // A type outside the tables becomes a plain Error. It is corrected before it serves as a key or
  // an index.
  if (aType < 0 || aType >= kErrorClassCount) aType = JS::JSEXN_ERR;
  auto toString = [&](const char* aText) {
    return NewStringCopyUTF8N(aCx, std::span<const char>(aText, strlen(aText)));
  };
  Rooted<JS::Value> message(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
  if (aReportCopy->message) {
    JSString* text = toString(aReportCopy->message);
    if (!text) return false;
    message.set(JS::StringValue(text));
  }
  JSString* fileName = nullptr;
  if (aReportCopy->fileName) {
    fileName = toString(aReportCopy->fileName);
    if (!fileName) return false;
  }
  // The class is made first, so that a failure leaves the report with the caller.
  Rooted<JS::Value> fileNameRoot(aCx->runtime(), RootKind::Value,
                                 fileName ? JS::StringValue(fileName) : JS::UndefinedValue());
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, kErrorKeyBase + aType);
  if (!proto) return false;
  // The report takes the corrected type, so that it agrees with the class of the error that will
  // own it.
  aReportCopy->exceptionType = aType;
  NativeObject* error = AllocateErrorObject(
      aCx, aType, nullptr, fileName, aReportCopy->sourceId, aReportCopy->lineNumber,
      aReportCopy->columnNumber, aReportCopy,
      message.get().IsString() ? message.get().ToString() : nullptr, nullptr, proto);
  // AllocateErrorObject() has destroyed the report by now. This failure path sets *aOut to
  // undefined; the earlier ones return without writing *aOut and leave the report with the caller.
  if (!error) {
    *aOut = JS::UndefinedValue();
    return false;
  }
  *aOut = JS::ObjectValue(error);
  return true;
}

// ---- Class description ----

namespace {

// Makes the constructor for one key: aKey minus kErrorKeyBase is the exception type, and the type
// picks the native function. nargs counts the leading parameters up to and including the message,
// which gives 1, 2 or 3.
JSObject* CreateErrorConstructor(JSContext* aCx, uint32_t aKey) {
  int16_t type = int16_t(aKey - kErrorKeyBase);
  Native native = ErrorConstructor;
  uint16_t nargs = 1;
  if (type == JS::JSEXN_AGGREGATEERR) {
    native = AggregateErrorConstructor;
    nargs = 2;
  } else if (type == JS::JSEXN_SUPPRESSEDERR) {
    native = SuppressedErrorConstructor;
    nargs = 3;
  }
  Rooted<JS::Value> errorCtor(aCx->runtime(), RootKind::Value, JS::NullValue());
  // The other constructors inherit from Error itself, so that members such as Error.isError are
  // found on TypeError too. Asking for the base constructor first makes sure that it exists.
  if (aKey != kErrorKeyBase) {
    JSObject* base = GetGlobalObjectHooks().standardConstructor(aCx, kErrorKeyBase);
    if (!base) return nullptr;
    errorCtor.set(JS::ObjectValue(base));
  }
  // The name is found by adding the key to a fixed index, so the common names of the classes must
  // stand in key order. The kExtended flag gives the function the slot that is filled below.
  NativeObject* ctor = NewNativeFunction(aCx, native, nargs, aCx->runtime()->commonNames[542 + aKey],
                                         fnflags::kConstructor | fnflags::kExtended);
  if (!ctor) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(ctor));
  if (errorCtor.get().IsObject() && !ctor->setPrototype(aCx, errorCtor.get().ToObjectOrNull())) {
    return nullptr;
  }
  // Both CalleeType() and FinishErrorInit() read the type from this slot, so it must be set before
  // the constructor is called or finished.
  SetFunctionExtendedSlot(ctor, 0, JS::Int32Value(type));
  return ctor;
}

// Error.prototype inherits from Object.prototype and every other error prototype from
// Error.prototype. This chain is how a TypeError finds toString and the stack accessor, which are
// defined once on Error.prototype.
JSObject* CreateErrorPrototype(JSContext* aCx, uint32_t aKey) {
  int16_t type = int16_t(aKey - kErrorKeyBase);
  if (aKey == kErrorKeyBase) {
    JSObject* objectProto = ClassInitObjectPrototype(aCx);
    if (!objectProto) return nullptr;
    return CreateBlankPrototypeWithProto(aCx, &ErrorPrototypeClasses[0], objectProto);
  }
  JSObject* errorProto = GetGlobalObjectHooks().standardPrototype(aCx, kErrorKeyBase);
  if (!errorProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &ErrorPrototypeClasses[type], errorProto);
}

// "message" and "name" on each prototype; the Error constructor's own members.
bool FinishErrorInit(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype) {
  // The class is not passed in, so its type is read back from the slot that
  // CreateErrorConstructor() filled.
  int16_t type = int16_t(FunctionExtendedSlot(aConstructor, 0).ToInt32());
  Rooted<JS::Value> ctor(aCx->runtime(), RootKind::Value, JS::ObjectValue(aConstructor));
  Rooted<JS::Value> proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  JSAtom* name = Atomize(aCx, kErrorNames[type], strlen(kErrorNames[type]));
  if (!name) return false;
  // The empty default is what a read of "message" finds on an error created without one.
  if (!DefineNamed(aCx, proto.get().ToObjectOrNull(), "message", JS::StringValue(EmptyString(aCx)),
                   kSlotPropertyAttrs) ||
      !DefineNamed(aCx, proto.get().ToObjectOrNull(), "name", JS::StringValue(name),
                   kSlotPropertyAttrs)) {
    return false;
  }
  // The remaining members go on the base class only; the other classes reach them through their
  // prototype chains.
  if (type == JS::JSEXN_ERR) {
    if (!JS::DefineFunctionByName(aCx, proto.get().ToObjectOrNull(), "toString",
                                  ErrorToStringNative, 0, 0)) {
      return false;
    }
    // The list is passed without a length. The second entry stays zeroed, and its null name ends
    // the list.
    JS::PropertySpec stack[2] = {};
    stack[0].name = "stack";
    stack[0].kind = JS::PropertySpec::NativeAccessorKind;
    stack[0].u.native.getter = {ErrorStackGetter, nullptr};
    stack[0].u.native.setter = {ErrorStackSetter, nullptr};
    if (!JS::DefinePropertiesFromSpecs(aCx, proto.get().ToObjectOrNull(), stack)) return false;
    if (GetEngineFeatureSettings().errorIsError &&
        !JS::DefineFunctionByName(aCx, ctor.get().ToObjectOrNull(), "isError", ErrorIsError, 1,
                                  0)) {
      return false;
    }
    // An ordinary writable data property, so script can change or delete it.
    // CurrentStackTraceLimit() reads it back under the same feature setting.
    if (GetEngineFeatureSettings().errorStackTraceLimit &&
        !DefineNamed(aCx, ctor.get().ToObjectOrNull(), "stackTraceLimit",
                     JS::Int32Value(kDefaultStackTraceLimit), AttrEnumerate)) {
      return false;
    }
  }
  return true;
}

}  // namespace

const StandardClassSpec kErrorClassSpec = {CreateErrorConstructor,
                                           CreateErrorPrototype,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           FinishErrorInit,
                                           0};
// Uses the same three hooks as kErrorClassSpec and differs only in its flags.
const StandardClassSpec kErrorClassSpecOffGlobal = {CreateErrorConstructor,
                                                    CreateErrorPrototype,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr,
                                                    FinishErrorInit,
                                                    kClassSpecDontDefineConstructor};

}  // namespace js
