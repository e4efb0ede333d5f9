// The bytecode interpreter against duktape's in the same run: a counting loop of 100,000 turns
// (for (i = 0; i < n; i++) s += i, locals and a fused compare-and-branch) and a recursion of
// 1,000 calls deep (f(n) = n === 0 ? 0 : f(n - 1) + 1), ours hand-assembled and duktape's
// compiled once from the same source and called each iteration; ratio ours / peer.
#include <benchmark/benchmark.h>
#include <string.h>

#include <map>
#include <vector>

#include "bench/jsvm/BenchEngine.h"
#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/SharedImmutableStrings.h"

#ifdef VORNIX_BENCH_DUKTAPE
#include <duktape.h>
#endif

namespace {

using bench::jsvm::Engine;
using js::JSOp;

// Assembles two small bytecode programs by hand and times the interpreter on them. Code collects
// the bytes, ScriptMaker wraps them in scripts and function objects, and Run executes one script
// per iteration; assembly and setup stay outside the timed loops. ScriptMaker keeps its function
// map in a static and installs process-wide hooks, so only one may be alive at a time. It must be
// declared after its Engine, so that it is destroyed while the engine still exists.
constexpr int32_t kLoopTurns = 100000;
constexpr int32_t kRecursionDepth = 1000;

// Opcodes take one byte and operands follow with the low byte first: u24(0x012345) appends 45 23
// 01. The methods return the object itself so that a whole instruction reads as one chain.
struct Code {
  std::vector<uint8_t> bytes;
  Code& op(JSOp aOp) {
    bytes.push_back(uint8_t(aOp));
    return *this;
  }
  Code& u8(uint8_t aValue) {
    bytes.push_back(aValue);
    return *this;
  }
  Code& u16(uint16_t aValue) { return u8(uint8_t(aValue)).u8(uint8_t(aValue >> 8)); }
  Code& u24(uint32_t aValue) { return u16(uint16_t(aValue)).u8(uint8_t(aValue >> 16)); }
  Code& u32(uint32_t aValue) { return u16(uint16_t(aValue)).u16(uint16_t(aValue >> 16)); }
  Code& jump(JSOp aOp, size_t aTarget) {
    // Offsets count from the jump's own opcode byte, so the position is read before the opcode is
    // appended. In LoopCode the Goto at byte 57 goes back to the head at 12 with offset -45.
    size_t at = bytes.size();
    return op(aOp).u32(uint32_t(int32_t(aTarget) - int32_t(at)));
  }
  // A forward jump patched later.
  size_t forward(JSOp aOp) {
    size_t at = bytes.size();
    op(aOp).u32(0);
    return at;
  }
  // Points a jump from forward() at the next byte to be appended, so it must be called just before
  // the target is emitted. The + 1 skips the opcode. In LoopCode the exit jump at byte 28 lands at
  // 62 and gets offset 34.
  void land(size_t aJump) { js::SET_UINT32_AT(&bytes[aJump + 1], uint32_t(bytes.size() - aJump)); }
};

// Scripts, scopes and function objects of the benchmark's engine.
class ScriptMaker {
 public:
  explicit ScriptMaker(Engine& aEngine) : mEngine(aEngine) {
    // The cache is one per process and the destructor leaves it in place, so a later ScriptMaker
    // finds it already made.
    if (!js::SharedImmutableStringsCache::hasSingleton()) {
      BENCH_REQUIRE(js::SharedImmutableStringsCache::initSingleton());
    }
    js::InstallScriptFrameQueries();
    // The current hooks are copied and only some entries replaced, so the others keep their values
    // when the table is installed again.
    js::InterpreterFrameHooks frames = js::GetInterpreterFrameHooks();
    // Captureless lambdas can reach the map only because it is static. at() throws for an object
    // that function() did not register; isInterpretedCallee below answers false for such an
    // object.
    frames.calleeScript = [](JSObject* f) -> js::BaseScript* { return sFunctions.at(f); };
    // One formal matches the single argument that both Call instructions pass and that
    // CountdownCode reads with GetArg 0.
    frames.calleeFormalCount = [](JSObject*) -> uint32_t { return 1; };
    frames.calleeEnvironment = [](JSObject*) -> JSObject* { return nullptr; };
    js::InterpreterFrameSeam().Install(frames);
    js::InterpreterHooks hooks = js::GetInterpreterHooks();
    hooks.isInterpretedCallee = [](JSObject* f, bool) { return sFunctions.count(f) != 0; };
    js::InterpreterSeam().Install(hooks);
  }
  ~ScriptMaker() {
    for (js::BaseScript* s : mScripts) {
      s->finalize();
      js_free(s->data());
    }
    for (uintptr_t* data : mScopeData) js_free(data);
    for (js::SharedBytecodeData* shared : mShared) shared->Release();
    // The keys are objects of this engine's heap, so they must not outlive it in the static map.
    sFunctions.clear();
    js::InterpreterFrameSeam().Reset();
    js::InterpreterSeam().Reset();
  }
  js::JSScript* script(const Code& aCode, uint32_t aFixed, bool aFunction) {
    js::BytecodeDataInit init;
    init.code = aCode.bytes.data();
    init.codeLength = aCode.bytes.size();
    init.nfixed = aFixed;
    // Eight slots beyond the locals hold the operand stack. The deepest point here is in
    // CountdownCode before Sub, with four values: callee, this, n and 1.
    init.nslots = aFixed + 8;
    init.isFunction = aFunction;
    js::SharedBytecodeData* shared =
        js::SharedBytecodeData::create(js::ScriptBytecodeData::create(init));
    BENCH_REQUIRE(shared);
    mShared.push_back(shared);
    // A scope cell filled in by hand: word 0 points to its zeroed data block, word 1 holds the
    // scope kind. The block comes from js_calloc, so mScopeData keeps it for the destructor to
    // free.
    auto* cell = reinterpret_cast<uintptr_t*>(
        js::gc::AllocateTenuredCell(mEngine.cx(), js::gc::AllocKind::Scope));
    BENCH_REQUIRE(cell);
    auto* data = static_cast<uintptr_t*>(js_calloc(8 * 4));
    mScopeData.push_back(data);
    cell[0] = uintptr_t(data);
    cell[1] = uintptr_t(aFunction ? js::ScopeKind::Function : js::ScopeKind::Global);
    cell[2] = 0;
    cell[3] = 0;
    JS::GCCellPtr things[] = {JS::GCCellPtr(reinterpret_cast<js::gc::Cell*>(cell))};
    js::CompiledScriptData compiled;
    compiled.immutableFlags = aFunction ? js::BaseScript::kIsFunction : 0;
    compiled.sharedData = shared;
    compiled.gcThings = things;
    compiled.gcThingCount = 1;
    js::JSScript* result = js::JSScript::fromCompiledData(mEngine.cx(), compiled);
    BENCH_REQUIRE(result);
    mScripts.push_back(result);
    return result;
  }
  // The result is a bare native object; its entry in sFunctions is what makes the hooks treat it
  // as callable and find its script.
  JSObject* function(const Code& aCode) {
    static const js::JSClass kFunctionClass = {"Function", 0, nullptr};
    js::NativeObject* f = js::NativeObject::Create(mEngine.cx(), &kFunctionClass, nullptr,
                                                   js::gc::AllocKind::Object2);
    BENCH_REQUIRE(f);
    sFunctions[f] = script(aCode, 0, true);
    return f;
  }

 private:
  static inline std::map<JSObject*, js::JSScript*> sFunctions;
  Engine& mEngine;
  std::vector<js::BaseScript*> mScripts;
  std::vector<uintptr_t*> mScopeData;
  std::vector<js::SharedBytecodeData*> mShared;
};

JS::Value Run(Engine& aEngine, js::JSScript* aScript, JSObject* aEnvironment) {
  js::RunRequest request;
  request.kind = js::RunRequest::Kind::Execute;
  request.script = aScript;
  request.environmentChain = aEnvironment;
  JS::Value result;
  request.result = &result;
  BENCH_REQUIRE(js::Interpret(aEngine.cx(), request));
  return result;
}

// s = 0; for (i = 0; i < n; i++) s += i; return s  (locals 0 and 1)
Code LoopCode() {
  Code c;
  // SetLocal leaves its value on the stack, so a Pop follows to keep the depth the same on each
  // turn.
  c.op(JSOp::Zero).op(JSOp::SetLocal).u24(0).op(JSOp::Pop);
  c.op(JSOp::Zero).op(JSOp::SetLocal).u24(1).op(JSOp::Pop);
  size_t head = c.bytes.size();
  c.op(JSOp::LoopHead).u32(0).u8(0);
  c.op(JSOp::GetLocal).u24(1).op(JSOp::Int32).u32(uint32_t(kLoopTurns)).op(JSOp::Lt);
  size_t exit = c.forward(JSOp::JumpIfFalse);
  c.op(JSOp::GetLocal).u24(0).op(JSOp::GetLocal).u24(1).op(JSOp::Add);
  c.op(JSOp::SetLocal).u24(0).op(JSOp::Pop);
  c.op(JSOp::GetLocal).u24(1).op(JSOp::Inc).op(JSOp::SetLocal).u24(1).op(JSOp::Pop);
  c.jump(JSOp::Goto, head);
  c.land(exit);
  c.op(JSOp::JumpTarget).u32(0).op(JSOp::GetLocal).u24(0).op(JSOp::Return);
  return c;
}

// f(n) = n === 0 ? 0 : f(n - 1) + 1
Code CountdownCode() {
  Code f;
  // When n is not 0 the jump skips the two instructions that return 0. The addition comes after
  // the inner call returns, so the frames stay live down to f(0), and f(1000) gives 1000.
  f.op(JSOp::GetArg).u16(0).op(JSOp::Zero).op(JSOp::StrictEq);
  size_t recurse = f.forward(JSOp::JumpIfFalse);
  f.op(JSOp::Zero).op(JSOp::Return);
  f.land(recurse);
  f.op(JSOp::JumpTarget).u32(0).op(JSOp::Callee).op(JSOp::Undefined).op(JSOp::GetArg).u16(0);
  f.op(JSOp::One).op(JSOp::Sub).op(JSOp::Call).u16(1).op(JSOp::One).op(JSOp::Add);
  f.op(JSOp::Return);
  return f;
}

void BM_Interpreter_Loop_Ours(benchmark::State& aState) {
  Engine engine;
  ScriptMaker maker(engine);
  // Two fixed slots for the sum and the counter, locals 0 and 1.
  js::JSScript* script = maker.script(LoopCode(), 2, false);
  JSObject* global = js::NativeObject::Create(engine.cx(), &js::PlainObjectClass, nullptr,
                                              js::gc::AllocKind::Object4);
  BENCH_REQUIRE(global);
  for (auto _ : aState) {
    JS::Value result = Run(engine, script, global);
    // The sum is 4,999,950,000, beyond int32 range (it passes the limit when i = 65,536 is added),
    // so the check asks for a number and not for an int32.
    BENCH_REQUIRE(result.IsNumber());
    benchmark::DoNotOptimize(result);
  }
  aState.SetItemsProcessed(aState.iterations() * kLoopTurns);
}

void BM_Interpreter_Calls_Ours(benchmark::State& aState) {
  Engine engine;
  ScriptMaker maker(engine);
  JSObject* f = maker.function(CountdownCode());
  // The caller keeps f in slot 1 of its environment.
  js::NativeObject* global = js::NativeObject::Create(engine.cx(), &js::PlainObjectClass, nullptr,
                                                      js::gc::AllocKind::Object4);
  BENCH_REQUIRE(global);
  global->initSlot(1, JS::ObjectValue(f));
  Code caller;
  // Reads f from slot 1, then pushes undefined as this and the depth as the one argument, the
  // order Call expects.
  caller.op(JSOp::GetAliasedVar).u16(0).u24(1).op(JSOp::Undefined);
  caller.op(JSOp::Int32).u32(uint32_t(kRecursionDepth)).op(JSOp::Call).u16(1).op(JSOp::Return);
  js::JSScript* script = maker.script(caller, 0, false);
  for (auto _ : aState) {
    JS::Value result = Run(engine, script, global);
    BENCH_REQUIRE(result.IsInt32() && result.ToInt32() == kRecursionDepth);
  }
  aState.SetItemsProcessed(aState.iterations() * kRecursionDepth);
}

#ifdef VORNIX_BENCH_DUKTAPE
// Compiles the source once into a function and calls it each iteration.
void RunDuktape(benchmark::State& aState, const char* aSource, int64_t aItems) {
  duk_context* ctx = duk_create_heap_default();
  BENCH_REQUIRE(ctx);
  BENCH_REQUIRE(duk_pcompile_string(ctx, DUK_COMPILE_FUNCTION, aSource) == 0);
  for (auto _ : aState) {
    // duk_pcall replaces the function with its result, so a copy is called and the compiled
    // original stays on the stack for the next iteration.
    duk_dup(ctx, -1);
    BENCH_REQUIRE(duk_pcall(ctx, 0) == DUK_EXEC_SUCCESS);
    benchmark::DoNotOptimize(duk_get_number(ctx, -1));
    duk_pop(ctx);
  }
  duk_destroy_heap(ctx);
  aState.SetItemsProcessed(aState.iterations() * aItems);
}

void BM_Interpreter_Loop_Duktape(benchmark::State& aState) {
  // The literals 100000 here and 1000 in the calls benchmark must follow kLoopTurns and
  // kRecursionDepth, which set the item counts.
  RunDuktape(aState,
             "function () { var s = 0; for (var i = 0; i < 100000; i++) s += i; return s; }",
             kLoopTurns);
}

void BM_Interpreter_Calls_Duktape(benchmark::State& aState) {
  RunDuktape(aState,
             "function () { function f(n) { return n === 0 ? 0 : f(n - 1) + 1; }"
             " return f(1000); }",
             kRecursionDepth);
}
BENCHMARK(BM_Interpreter_Loop_Duktape);
BENCHMARK(BM_Interpreter_Calls_Duktape);
#endif

BENCHMARK(BM_Interpreter_Loop_Ours);
BENCHMARK(BM_Interpreter_Calls_Ours);

}  // namespace

BENCHMARK_MAIN();
