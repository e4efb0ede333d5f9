// The bytecode interpreter: js::Interpret runs one script or function call to completion. One
// invocation executes the entry frame and every interpreted function it calls on the context's
// interpreter stack, switching registers instead of recursing; natives and other callees go
// through the generic call path and come back with a result. Exceptions unwind through the
// script's try notes to catch and finally blocks; the interrupt word set by other threads is
// polled at backward jumps, returns, throws and after compiled calls.
//
// Runs on the thread that owns the context. What the interpreter needs of function objects, the
// JIT and the debugger comes through InterpreterHooks until those exist.
#ifndef JS_SRC_VM_INTERPRETER_H_
#define JS_SRC_VM_INTERPRETER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

struct JSContext;
class JSAtom;
class JSObject;

namespace js {

class JSScript;
struct JSClass;

// What the run-script entry hands to the interpreter; owned by the caller for the call.
struct RunRequest {
  enum class Kind : uint32_t { Execute = 0, Invoke = 1 };
  Kind kind = Kind::Execute;
  JSScript* script = nullptr;
  // Execute: the environment the script runs in, the frame a debugger evaluation runs in (or
  // null), and where the completion value goes.
  JSObject* environmentChain = nullptr;
  InterpreterFrame* evalInFrame = nullptr;
  JS::Value* result = nullptr;
  // Invoke: the call; the return value goes into its callee slot.
  CallArgs* args = nullptr;
};

// Answers of the JIT entry for a call.
enum class JitEntryResult : uint32_t { Error = 0, RanInJit = 1, NotCompiled = 2 };
// Answers of the tier-up check at a loop head.
enum class TierUpResult : uint32_t { Error = 0, Stay = 1, EnterBaseline = 3 };
// Answers of running a frame on in the baseline tier from a loop head: an error in this frame
// (handled here), or the frame finished there (its hooks and epilogue ran there too).
enum class BaselineLoopEntryResult : uint32_t { Error = 0, FinishedWithError = 1, FinishedOk = 2 };

struct InterpreterHooks {
  // Runs the call in compiled code when the callee has it (result in the callee slot); the
  // default has no JIT: NotCompiled.
  JitEntryResult (*maybeEnterJit)(JSContext* aCx, RunRequest* aRequest);
  // Whether the frame at a loop head moves to the baseline tier; the default has none: Stay.
  TierUpResult (*tierUpAtLoopHead)(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc);
  // Continues the frame in the baseline tier at the loop head; the frame's return value holds
  // the result when it finished. The default has no baseline tier and fails after reporting.
  BaselineLoopEntryResult (*enterBaselineAtLoopHead)(JSContext* aCx, InterpreterFrame* aFrame,
                                                     const uint8_t* aPc);
  // Debugger hooks; the defaults have no debugger and answer "continue".
  bool (*onEnterFrame)(JSContext* aCx, InterpreterFrame* aFrame);
  // Returns the frame's result, possibly changed.
  bool (*onLeaveFrame)(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc, bool aOk);
  bool (*onSingleStep)(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc);
  bool (*onExceptionUnwind)(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc);
  bool (*onDebuggerStatement)(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc);
  bool (*isDebuggeeRealm)(JSContext* aCx);
  // Whether a call of aCallee runs inline in the interpreter (an interpreted function that may
  // be called this way). The default has no function objects: every call is generic.
  bool (*isInterpretedCallee)(JSObject* aCallee, bool aConstructing);
  // Whether aCallee is the current realm's own eval function, and the direct eval of aSource
  // in the frame at aPc (the result into *aResult). Without a realm eval function no call is a
  // direct eval; the default direct eval reports that it cannot run.
  bool (*isRealmEvalFunction)(JSContext* aCx, JSObject* aCallee);
  bool (*directEval)(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aPc,
                     const JS::Value& aSource, JS::Value* aResult);
  // Constructs through a callee that is not run inline; the default knows no constructors and
  // reports the callee as not one.
  bool (*constructGeneric)(JSContext* aCx, const CallArgs& aArgs, JS::Value* aResult);
  // The function instructions: a closure of the canonical function aCanonical over aEnvironment
  // (aProto null: Function.prototype); a run-time name (aPrefix 0 none, 1 "get ", 2 "set ");
  // a method's home object and the home object of a callee (null when it has none); a built-in
  // constructor or prototype by the instruction's index; the realm's intrinsics. Without
  // function objects each reports that it cannot run.
  JSObject* (*createLambda)(JSContext* aCx, JSObject* aCanonical, JSObject* aEnvironment,
                            JSObject* aProto);
  bool (*setFunctionName)(JSContext* aCx, JSObject* aFunction, const JS::Value& aName,
                          uint8_t aPrefix);
  bool (*initHomeObject)(JSContext* aCx, JSObject* aFunction, JSObject* aHome);
  JSObject* (*homeObject)(JSObject* aCallee);
  JSObject* (*builtinObject)(JSContext* aCx, uint8_t aIndex);
  bool (*getIntrinsic)(JSContext* aCx, JSAtom* aName, JS::Value* aValue);
  bool (*setIntrinsic)(JSContext* aCx, JSAtom* aName, const JS::Value& aValue);
  // Async functions: a new pending result promise; the await of aValue that resumes the
  // generator from a promise job; the settling of the result promise. Without promises each
  // reports that it cannot run.
  JSObject* (*newAsyncPromise)(JSContext* aCx);
  bool (*asyncAwait)(JSContext* aCx, JSObject* aGenerator, const JS::Value& aValue);
  bool (*asyncSettle)(JSContext* aCx, JSObject* aPromise, const JS::Value& aValue,
                      bool aRejected);
  // Whether for-of, spread and destructuring may read aValue by index instead of iterating it:
  // a packed array that the realm's built-in array iterator would walk. Without the array
  // iterator every value is iterated.
  bool (*isPackedArrayForIteration)(JSContext* aCx, const JS::Value& aValue);
  // ToAsyncIter: the async-from-sync iterator over a sync iterator and its next method.
  bool (*createAsyncFromSyncIterator)(JSContext* aCx, const JS::Value& aIterator,
                                      const JS::Value& aNext, JS::Value* aResult);
  // The object one evaluation of a regular expression literal makes from the literal's own;
  // without the RegExp class it reports that it cannot run.
  JSObject* (*cloneRegExp)(JSContext* aCx, JSObject* aLiteral);
  // Modules: the value of an import binding of the module whose code runs in aEnv, its
  // import.meta object, and import() of a specifier with its options (a promise in *aResult);
  // aPhase is the instruction's operand, 0 for import.source() and 1 for import().
  // Without module records each reports that it cannot run.
  bool (*getImport)(JSContext* aCx, JSObject* aEnv, JSAtom* aName, JS::Value* aValue);
  bool (*importMeta)(JSContext* aCx, JSObject* aEnv, JS::Value* aValue);
  bool (*dynamicImport)(JSContext* aCx, JSScript* aScript, JSObject* aEnv, uint8_t aPhase,
                        const JS::Value& aSpecifier, const JS::Value& aOptions,
                        JS::Value* aResult);
};
halvane::Seam<InterpreterHooks>& InterpreterSeam();
inline const InterpreterHooks& GetInterpreterHooks() { return InterpreterSeam().Get(); }

// Arguments objects, made by the Arguments instruction. The formals of a function with a mapped
// arguments object live in the object's storage once it exists (Formal and SetFormal read and
// write them there); aForwardedSlots gives for each formal the slot of aCallObject it was moved
// to, or 0.
struct ArgumentsObjectHooks {
  JSObject* (*create)(JSContext* aCx, bool aMapped, JSObject* aCallee, const JS::Value* aArgv,
                      uint32_t aActuals, uint32_t aNumFormals, const uint32_t* aForwardedSlots,
                      JSObject* aCallObject);
  JS::Value (*formal)(JSObject* aArgsObj, uint32_t aIndex);
  void (*setFormal)(JSObject* aArgsObj, uint32_t aIndex, const JS::Value& aValue);
};
void SetArgumentsObjectHooks(const ArgumentsObjectHooks* aHooks);
// The script flags of functions with an arguments object, and of those whose formals it maps.
constexpr uint32_t kScriptFlagNeedsArgsObj = 0x4000000;
constexpr uint32_t kScriptFlagMappedArgsObj = 0x8000000;

// Hands the interpreter's frames the engine's arrays (rest parameters).
void InstallInterpreterArrays();

// Runs the request; true with the result stored, false with an exception, out of memory,
// over-recursion or an uncatchable termination pending.
[[nodiscard]] bool Interpret(JSContext* aCx, RunRequest& aRequest);

// The file name, line and column of the instruction the innermost interpreter frame of aCx on
// this thread is running; false when none runs.
bool InnermostScriptLocation(JSContext* aCx, const char** aFileName, uint32_t* aLine,
                             uint32_t* aColumn);
// The environment chain of that frame (self-hosted frames skipped as there), whose objects
// belong to the frame's realm; null when none runs.
JSObject* InnermostScriptEnvironment(JSContext* aCx);

// The most arguments a call may pass (spread calls beyond it report "too many function
// arguments").
constexpr uint32_t kMaxCallArgs = 500 * 1000;

// Formats into a 12-byte buffer, always terminated.
void FormatOpcodeNumber(char (&aBuffer)[12], const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));

// Generator objects: slot 0 the callee, 1 the environment at suspension, 2 the arguments
// object, 3 the saved slot and stack values, 4 the resume index (kGeneratorRunning while it
// runs), 5 the value of a return request in progress, 6 the formals' values at suspension, 7 an
// async function's result promise. A closed generator holds null in all.
extern const JSClass GeneratorObjectClass;
// The generator objects of async generator functions: the same slots, and in slot 7 the record of
// their request queue (kept when the generator closes).
extern const JSClass AsyncGeneratorObjectClass;
constexpr int32_t kGeneratorRunning = INT32_MAX;
bool IsGeneratorClosed(JSObject* aGenerator);
// With environments: slot 0 the enclosing environment, 1 the object of the with statement,
// 2 its this. Names are looked up on the object unless its Symbol.unscopables object marks them.
extern const JSClass WithEnvironmentClass;

// Resume kinds.
enum class GeneratorResumeKind : int32_t { Next = 0, Throw = 1, Return = 2 };

// Try notes: 16-byte records in the script's immutable data.
enum class TryNoteKind : uint8_t {
  Catch = 0,
  Finally = 1,
  ForIn = 2,
  Destructuring = 3,
  ForOf = 4,
  ForOfIterClose = 5,
  Loop = 6,
};
struct TryNote {
  uint8_t kind;
  uint32_t stackDepth;
  uint32_t start;
  uint32_t length;
};
TryNote ReadTryNote(const uint8_t* aRecord);

// The try notes that apply at a pc with the current stack depth, in table order; a for-of
// iterator-close region skips the notes up to and including its for-of note.
class TryNoteIter {
 public:
  TryNoteIter(const JSScript* aScript, const uint8_t* aPc, uint32_t aDepth);
  bool done() const { return mIndex >= mCount; }
  const TryNote& operator*() const { return mNote; }
  const TryNote* operator->() const { return &mNote; }
  void operator++();

 private:
  void settle();
  const JSScript* mScript;
  uint32_t mOffset;
  uint32_t mDepth;
  uint32_t mIndex = 0;
  uint32_t mCount;
  TryNote mNote{};
};

// The pc to which environments are unwound for a try note.
const uint8_t* TryNoteUnwindPc(const JSScript* aScript, const TryNote& aNote);
// Pops the frame's environments from the scope at aFromPc out to the innermost scope at aToPc.
void UnwindEnvironment(JSContext* aCx, InterpreterFrame* aFrame, const uint8_t* aFromPc,
                       const uint8_t* aToPc);

}  // namespace js

#endif  // JS_SRC_VM_INTERPRETER_H_
