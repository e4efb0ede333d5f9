/*
 * Exercises interpreter frames without running bytecode: pushing and popping, argument layout,
 * constructor returns, rest arrays, tracing, profiler entry and environment changes. A driver
 * replaces the frame code's hooks with lambdas that look up scripts and functions in global maps,
 * so a test describes a script by a few numbers and then drives the frame methods by hand. Further
 * hook sets are layered on top of the driver's where a test needs to record calls or make them
 * fail. Frames must be popped newest first, and a driver clears the shared globals when it is
 * destroyed, so the tests use one at a time.
 */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js {
namespace {

using test::StringHeap;

// The test driver's scripts and functions: script and object cells with their descriptions on
// the side, standing in for the bytecode side's own.
struct TestScript {
  // Number of slots reserved for locals; operands start right after them, so with nfixed 3 the
  // first operand is slots()[3].
  uint32_t nfixed = 0;
  uint32_t nslots = 0;
  bool isFunction = false;
  // How many of the fixed slots, counted from the first, still hold live locals. Tracing visits
  // these and resets the remaining fixed slots to undefined.
  uint32_t liveFixed = 0;
};
struct TestFunction {
  BaseScript* script;
  // Declared parameters, counting a rest parameter as one.
  uint32_t formals;
};
// Keyed by cell address. The hooks are lambdas without captures, so these tables have to be
// global. Looking up an unknown cell with [] adds a default description and does not fail.
std::map<BaseScript*, TestScript> sScripts;
std::map<JSObject*, TestFunction> sFunctions;
// Answer of the trusted-realm hook; it raises the frame limit from 50000 to 51000.
bool sTrusted = false;
// Element counts of the arrays requested through the hook, in the order of the requests.
std::vector<size_t> sArrayLengths;

// Installs the test hooks for its own lifetime and owns the interpreter stack. It keeps a
// reference to the heap, so the heap must be declared first and outlive it.
class FrameDriver {
 public:
  explicit FrameDriver(StringHeap& aHeap) : mHeap(aHeap), mGuard(InterpreterFrameSeam(), Hooks()) {}
  ~FrameDriver() {
    sScripts.clear();
    sFunctions.clear();
    sTrusted = false;
    sArrayLengths.clear();
  }
  BaseScript* script(TestScript aInfo) {
    auto* cell =
        reinterpret_cast<BaseScript*>(gc::AllocateTenuredCell(mHeap.cx(), gc::AllocKind::Script));
    // The cell is bare memory and no script is ever constructed in it. Clearing it keeps leftover
    // bytes from being read as fields.
    memset(static_cast<void*>(cell), 0, gc::ThingSize(gc::AllocKind::Script));
    sScripts[cell] = aInfo;
    return cell;
  }
  JSObject* function(uint32_t aFormals, TestScript aInfo) {
    // Set here whatever the caller passed, so a function's script cannot be described as a
    // top-level one.
    aInfo.isFunction = true;
    auto* cell =
        reinterpret_cast<JSObject*>(gc::AllocateTenuredCell(mHeap.cx(), gc::AllocKind::Object0));
    memset(static_cast<void*>(cell), 0, gc::ThingSize(gc::AllocKind::Object0));
    sFunctions[cell] = {script(aInfo), aFormals};
    return cell;
  }
  InterpreterStack stack;

 private:
  static InterpreterFrameHooks Hooks() {
    // Starts from the hooks in force and replaces some of them; those not named below keep their
    // behaviour.
    InterpreterFrameHooks hooks = GetInterpreterFrameHooks();
    hooks.fixedSlots = [](BaseScript* s) { return sScripts[s].nfixed; };
    hooks.slotCount = [](BaseScript* s) { return sScripts[s].nslots; };
    hooks.isFunctionScript = [](BaseScript* s) { return sScripts[s].isFunction; };
    hooks.needsFunctionEnvironment = [](BaseScript*) { return false; };
    hooks.liveFixedSlots = [](BaseScript* s, const uint8_t*) { return sScripts[s].liveFixed; };
    hooks.calleeScript = [](JSObject* f) { return sFunctions[f].script; };
    hooks.calleeFormalCount = [](JSObject* f) { return sFunctions[f].formals; };
    hooks.newDenseArray = [](JSContext*, const JS::Value*, size_t aCount) -> JSObject* {
      sArrayLengths.push_back(aCount);
      // A made-up address that only tells success from null. It must not be dereferenced or handed
      // to the collector.
      return reinterpret_cast<JSObject*>(uintptr_t(0x1000));
    };
    hooks.inTrustedRealm = [](JSContext*) { return sTrusted; };
    return hooks;
  }
  StringHeap& mHeap;
  halvane::AutoSeamOverride<InterpreterFrameHooks> mGuard;
};

// Fills the stack to its limit in both kinds of realm. The push after the last allowed one must
// return null, report the error and leave the count alone: with 50000 frames present it stays at
// 50000. Popping everything brings the count back to 0, so the second round starts even.
TEST(Frame, CountLimitReportsOverRecursion) {
  StringHeap heap;
  FrameDriver driver(heap);
  BaseScript* script = driver.script({.nfixed = 1, .nslots = 2});
  for (bool trusted : {false, true}) {
    sTrusted = trusted;
    size_t limit = trusted ? 51000 : 50000;
    std::vector<InterpreterFrame*> frames;
    for (size_t i = 0; i < limit; ++i) {
      InterpreterFrame* fp = driver.stack.pushExecuteFrame(heap.cx(), script, nullptr, nullptr);
      ASSERT_NE(fp, nullptr) << i;
      frames.push_back(fp);
    }
    EXPECT_EQ(driver.stack.pushExecuteFrame(heap.cx(), script, nullptr, nullptr), nullptr);
    EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_OVER_RECURSED));
    EXPECT_EQ(driver.stack.frameCount(), limit);
    // Frames are released in stack order, so the newest goes first.
    while (!frames.empty()) {
      driver.stack.popFrame(frames.back());
      frames.pop_back();
    }
    EXPECT_EQ(driver.stack.frameCount(), 0u);
  }
}

// Covers both places where a frame's arguments can live. With at least as many actuals as the
// three formals the frame points into the caller's values; with fewer it needs its own copy,
// padded with undefined.
TEST(Frame, ArgumentVectors) {
  StringHeap heap;
  FrameDriver driver(heap);
  JSObject* f = driver.function(3, {.nfixed = 0, .nslots = 1});
  // Laid out as a call site leaves it: callee, this, then the arguments. For a constructing call
  // new.target follows the last argument.
  JS::Value caller[8];
  caller[0] = JS::ObjectValue(f);
  caller[1] = JS::UndefinedValue();
  for (int i = 0; i < 5; ++i) caller[2 + i] = JS::Int32Value(10 + i);

  InterpreterFrame* few = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, 1, false});
  ASSERT_NE(few, nullptr);
  // One argument for three formals: the caller's vector is too short, so argv points elsewhere and
  // reads 10, undefined, undefined.
  EXPECT_NE(few->argv(), caller + 2);
  EXPECT_EQ(few->argv()[0], JS::Int32Value(10));
  EXPECT_TRUE(few->argv()[1].IsUndefined());
  EXPECT_TRUE(few->argv()[2].IsUndefined());
  EXPECT_EQ(few->callee(), f);
  driver.stack.popFrame(few);

  InterpreterFrame* many = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, 5, false});
  ASSERT_NE(many, nullptr);
  // Five arguments cover the three formals, so nothing is copied and the two extra ones stay
  // reachable.
  EXPECT_EQ(many->argv(), caller + 2);
  EXPECT_EQ(many->numActualArgs(), 5u);
  driver.stack.popFrame(many);

  // Constructing with fewer arguments: new.target follows the formals.
  caller[3] = JS::Int32Value(99);  // new.target after one argument
  InterpreterFrame* ctor = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, 1, true});
  ASSERT_NE(ctor, nullptr);
  EXPECT_TRUE(ctor->isConstructing());
  // In the copy the formals take indexes 0 to 2, so new.target moves from index 1 in the caller's
  // vector to index 3 here.
  EXPECT_EQ(ctor->argv()[3], JS::Int32Value(99));
  driver.stack.popFrame(ctor);
}

// Checks what a derived constructor yields. A returned object wins over this; undefined or no
// return gives this, which must have been initialized by then. Another returned value, such as 42,
// is an error.
TEST(Frame, DerivedConstructorReturnCheck) {
  StringHeap heap;
  FrameDriver driver(heap);
  JSObject* f = driver.function(0, {.nslots = 1});
  // This and the next one are never called; they serve as two distinct objects to tell the results
  // apart.
  JSObject* thisObject = driver.function(0, {});
  JSObject* other = driver.function(0, {});
  JS::Value caller[3] = {JS::ObjectValue(f), JS::ObjectValue(thisObject), JS::UndefinedValue()};
  struct Case {
    bool hasReturn;
    JS::Value rval;
    JS::Value thisValue;
    bool ok;
    JS::Value result;
    // Zero means that no error is expected.
    uint32_t error;
  };
  const Case cases[] = {
      {true, JS::ObjectValue(other), JS::ObjectValue(thisObject), true, JS::ObjectValue(other), 0},
      {true, JS::Int32Value(42), JS::ObjectValue(thisObject), false, {}, JSMSG_BAD_DERIVED_RETURN},
      {true, JS::UndefinedValue(), JS::ObjectValue(thisObject), true, JS::ObjectValue(thisObject),
       0},
      {false, {}, JS::ObjectValue(thisObject), true, JS::ObjectValue(thisObject), 0},
      {false, {}, UninitializedLexicalValue(), false, {}, JSMSG_UNINITIALIZED_THIS},
  };
  for (const Case& c : cases) {
    InterpreterFrame* fp = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, 0, true});
    ASSERT_NE(fp, nullptr);
    // Skipped where the script never returned explicitly, so the frame's return flag stays unset
    // and the check has to fall back on this.
    if (c.hasReturn) fp->setReturnValue(c.rval);
    JS::Value result;
    EXPECT_EQ(fp->checkReturn(heap.cx(), c.thisValue, &result), c.ok);
    if (c.ok) {
      EXPECT_EQ(result, c.result);
    }
    // Taking the error also removes it, so one case cannot leak into the next.
    EXPECT_EQ(heap.takeError(), c.error);
    driver.stack.popFrame(fp);
  }
  // An ordinary constructor returning 42 yields its this object.
  InterpreterFrame* fp = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, 0, true});
  fp->setReturnValue(JS::Int32Value(42));
  // For an ordinary constructor the epilogue does the replacement: 42 is not an object, so the
  // frame's this, caller[1], becomes the return value.
  fp->epilogue(heap.cx(), nullptr);
  EXPECT_EQ(fp->returnValue(), JS::ObjectValue(thisObject));
  driver.stack.popFrame(fp);
}

// The rest parameter is one of the two formals, so the array starts at argument 1. Four actuals
// leave three elements. With 0 or 1 actual the array is empty, and the subtraction must not wrap
// below zero.
TEST(Frame, RestParameter) {
  StringHeap heap;
  FrameDriver driver(heap);
  JSObject* f = driver.function(2, {.nslots = 1});  // function f(a, ...rest)
  JS::Value caller[6] = {JS::ObjectValue(f), JS::UndefinedValue(), JS::Int32Value(1),
                         JS::Int32Value(2),  JS::Int32Value(3),    JS::Int32Value(4)};
  for (uint32_t argc : {0u, 1u, 4u}) {
    InterpreterFrame* fp = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, argc, false});
    ASSERT_NE(fp->createRestParameter(heap.cx()), nullptr);
    driver.stack.popFrame(fp);
  }
  EXPECT_EQ(sArrayLengths, (std::vector<size_t>{0, 0, 3}));
}

// Collects the names of traced edges without marking anything. FormatEdgeName adds the index for
// edges that belong to a range, giving for example "fp argv[1]".
class NameRecorder : public CallbackTracer {
 public:
  explicit NameRecorder(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  void onChild(JS::GCCellPtr, const char* aName) override {
    char buffer[64];
    gc::FormatEdgeName(this, aName, buffer, sizeof(buffer));
    names.push_back(buffer);
  }
  std::vector<std::string> names;
};

// Gives a frame four strings, one each as an argument, live local, dead local and operand, and
// expects all but the dead local to survive a mark. The activation is traced twice: first to
// record edge names, then as a root of the collector.
TEST(Frame, TracingKeepsFrameValuesAlive) {
  StringHeap heap;
  FrameDriver driver(heap);
  JSObject* f = driver.function(1, {.nfixed = 3, .nslots = 5, .liveFixed = 1});
  JSString* argument = heap.latin1("an argument held by the caller");
  JSString* local = heap.latin1("a local held in a fixed slot");
  JSString* dead = heap.latin1("a local whose block has ended");
  JSString* operand = heap.latin1("an operand on the stack");
  JS::Value caller[4] = {JS::ObjectValue(f), JS::UndefinedValue(), JS::StringValue(argument),
                         JS::StringValue(argument)};
  // Two actuals for one formal, so the arguments stay in the caller's vector; tracing still has to
  // cover the surplus one.
  InterpreterFrame* fp = driver.stack.pushInvokeFrame(heap.cx(), CallArgs{caller, 2, false});
  ASSERT_NE(fp, nullptr);
  fp->slots()[0] = JS::StringValue(local);
  fp->slots()[2] = JS::StringValue(dead);
  fp->slots()[3] = JS::StringValue(operand);
  // The stack pointer is one past the top operand: slot 3 is in use and slot 4 is not, so tracing
  // stops before it.
  InterpreterRegs regs{fp, nullptr, fp->slots() + 4};
  InterpreterActivation activation(fp, regs);

  NameRecorder names(heap.rt());
  activation.trace(&names);
  // The name vm_stack[0] appears twice because live locals and operands are traced as two ranges,
  // each counted from 0. For callee and this only index 0 shows up, since this is undefined and no
  // edge.
  EXPECT_EQ(names.names, (std::vector<std::string>{"script", "fp callee and this[0]", "fp argv[0]",
                                                   "fp argv[1]", "vm_stack[0]", "vm_stack[0]"}));
  EXPECT_TRUE(fp->slots()[2].IsUndefined());  // the dead local

  // The tracer is a plain function, so the activation reaches it through the data pointer.
  ASSERT_TRUE(AddBlackRootTracer(
      heap.rt(),
      [](Tracer* aTrc, void* aData) { static_cast<InterpreterActivation*>(aData)->trace(aTrc); },
      &activation));
  heap.markAll();
  for (JSString* s : {argument, local, operand}) EXPECT_TRUE(test::IsMarkedBlack(s));
  // The recording pass has already overwritten the dead slot, and no other traced value refers to
  // this string.
  EXPECT_FALSE(test::IsMarkedBlack(dead));
  heap.finishMark();
  driver.stack.popFrame(fp);
}

// What the profiler and environment hooks of the driver saw.
struct Recorded {
  bool profilerOn = false;
  bool failEntry = false;
  std::vector<std::string> calls;
};
Recorded sRecorded;

TEST(Frame, ProfilerEntryIsLeftAtTheEpilogue) {
  StringHeap heap;
  FrameDriver driver(heap);
  // Read after the driver was set up, so this copy includes its hooks. The new override is
  // declared later and therefore undone first, which brings the driver's set back.
  InterpreterFrameHooks hooks = GetInterpreterFrameHooks();
  hooks.profilerEnabled = [](JSContext*) { return sRecorded.profilerOn; };
  hooks.profilerEnterScript = [](JSContext* aCx, BaseScript*) {
    sRecorded.calls.push_back("enter");
    // Reports like a real failing hook, so the frame code sees a false result together with a
    // pending error.
    if (sRecorded.failEntry) aCx->ReportOutOfMemory();
    return !sRecorded.failEntry;
  };
  hooks.profilerExitScript = [](JSContext*) { sRecorded.calls.push_back("exit"); };
  halvane::AutoSeamOverride<InterpreterFrameHooks> profiler(InterpreterFrameSeam(), hooks);
  BaseScript* script = driver.script({.nfixed = 0, .nslots = 1});
  struct Case {
    bool on;
    bool failEntry;
    bool prologue;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {false, false, true, {}},
      {true, false, true, {"enter", "exit"}},
      {true, true, false, {"enter"}},  // a failed entry leaves nothing to leave
  };
  for (const Case& c : cases) {
    sRecorded = Recorded{.profilerOn = c.on, .failEntry = c.failEntry, .calls = {}};
    InterpreterFrame* fp = driver.stack.pushExecuteFrame(heap.cx(), script, nullptr, nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->prologue(heap.cx()), c.prologue);
    // The flag records that an entry was made, so it must be set only when the hook succeeded. The
    // epilogue relies on it to call the exit hook exactly for those frames.
    EXPECT_EQ((fp->flags() & InterpreterFrame::kHasPushedProfilerFrame) != 0, c.on && c.prologue);
    if (c.prologue) fp->epilogue(heap.cx(), nullptr);
    // Clears the out-of-memory error left by the failing case before the next frame is pushed.
    heap.takeError();
    EXPECT_EQ(sRecorded.calls, c.calls);
    driver.stack.popFrame(fp);
  }
}

// Runs the five environment operations, first succeeding and then failing. Each must hand the
// current chain to the hook as the enclosing environment and install the result only if there is
// one.
TEST(Frame, EnvironmentPushesReplaceTheChain) {
  StringHeap heap;
  FrameDriver driver(heap);
  // Made-up addresses that are compared and never dereferenced, so no real environment objects are
  // needed.
  static JSObject* const kOuter = reinterpret_cast<JSObject*>(uintptr_t(0x2000));
  static JSObject* const kInner = reinterpret_cast<JSObject*>(uintptr_t(0x3000));
  InterpreterFrameHooks hooks = GetInterpreterFrameHooks();
  hooks.newEnvironment = [](JSContext* aCx, InterpreterFrameHooks::EnvironmentKind aKind,
                            void* aScope, JSObject* aEnclosing) -> JSObject* {
    // Indexed by the numeric value of the kind, so the order must follow the enumeration; a new
    // kind needs a name here.
    static const char* const kNames[] = {"var", "lexical", "class body", "freshen", "recreate"};
    EXPECT_EQ(aEnclosing, kOuter);
    // The suffix shows whether a scope was passed. Freshen and recreate pass none, as they work
    // from the environment already on the chain.
    sRecorded.calls.push_back(std::string(kNames[int(aKind)]) + (aScope ? " scope" : ""));
    if (sRecorded.failEntry) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    return kInner;
  };
  halvane::AutoSeamOverride<InterpreterFrameHooks> environments(InterpreterFrameSeam(), hooks);
  BaseScript* script = driver.script({.nfixed = 0, .nslots = 1});
  void* scope = reinterpret_cast<void*>(uintptr_t(0x4000));
  using Push = bool (*)(InterpreterFrame*, JSContext*, void*);
  struct Case {
    Push push;
    const char* call;
  };
  // The lambdas give five methods of differing signature one common shape; the last two leave the
  // scope unused.
  const Case cases[] = {
      {[](InterpreterFrame* f, JSContext* cx, void* s) { return f->pushVarEnvironment(cx, s); },
       "var scope"},
      {[](InterpreterFrame* f, JSContext* cx, void* s) { return f->pushLexicalEnvironment(cx, s); },
       "lexical scope"},
      {[](InterpreterFrame* f, JSContext* cx, void* s) {
         return f->pushClassBodyEnvironment(cx, s);
       },
       "class body scope"},
      {[](InterpreterFrame* f, JSContext* cx, void*) { return f->freshenLexicalEnvironment(cx); },
       "freshen"},
      {[](InterpreterFrame* f, JSContext* cx, void*) { return f->recreateLexicalEnvironment(cx); },
       "recreate"},
  };
  for (bool fail : {false, true}) {
    for (const Case& c : cases) {
      sRecorded = Recorded{.profilerOn = false, .failEntry = fail, .calls = {}};
      InterpreterFrame* fp = driver.stack.pushExecuteFrame(heap.cx(), script, kOuter, nullptr);
      ASSERT_NE(fp, nullptr);
      EXPECT_EQ(c.push(fp, heap.cx(), scope), !fail) << c.call;
      // After a failed operation the frame must still have its old chain, so that unwinding sees a
      // valid environment and not null.
      EXPECT_EQ(fp->environmentChain(), fail ? kOuter : kInner) << c.call;
      EXPECT_EQ(sRecorded.calls, std::vector<std::string>{c.call});
      driver.stack.popFrame(fp);
    }
  }
}

}  // namespace
}  // namespace js
