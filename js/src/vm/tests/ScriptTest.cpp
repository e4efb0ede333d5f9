// Scripts over the collector's heap: creation from compiled data and lazily, the warm-up word,
// scope and formal queries over scope cells, lines from source notes, execution counts, and the
// script source objects they point to.
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/SourceNotes.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js {
namespace {

using test::ObjectTestHeap;

// Instruction lengths of the test bytecode: opcode 5 is five bytes long, every other one byte.
uint32_t TestLength(uint8_t aOp) { return aOp == 5 ? 5 : 1; }

// Fixture that builds scripts by hand from scope cells, bytecode and thing lists, without a
// compiler. Scope() lays out a cell and its binding data, Bytecode() makes the shared code and
// notes, and Script() joins them through fromCompiledData. Cells live in mHeap, but binding data,
// private script data and shared bytecode lie outside it, so each helper records what it made in a
// vector. TearDown walks those vectors to give everything back, and a test that calls the engine's
// create functions directly adds its results to them itself.
class ScriptTest : public ::testing::Test {
 protected:
  // The cache is one per process and outlives a test, so just the first test to run creates it;
  // the later ones find it in place.
  void SetUp() override {
    if (!SharedImmutableStringsCache::hasSingleton()) {
      ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
    }
  }
  void TearDown() override {
    // Finalizing drops a script's reference on its bytecode but leaves its private data, which is
    // freed here afterwards. data() is null for a lazy script without things and after relazify.
    // The fixture's own bytecode references go last, so no script is finalized after its bytecode
    // is gone.
    for (BaseScript* script : mScripts) {
      script->finalize();
      js_free(script->data());
    }
    for (uintptr_t* data : mScopeData) js_free(data);
    for (SharedBytecodeData* shared : mShared) shared->Release();
  }

  JSContext* cx() { return mHeap.cx(); }

  // A scope cell of aKind with binding data {names, next frame slot}.
  gc::Cell* Scope(ScopeKind aKind, uint32_t aNextFrameSlot, gc::Cell* aEnclosing = nullptr,
                  std::vector<uintptr_t> aNames = {}, uint8_t aFunctionFlags = 0,
                  bool aEnvironment = false) {
    // A scope cell is four words: binding data, kind, environment, enclosing scope. Scope queries
    // read these words directly, so this layout must match the one the engine expects.
    auto* cell = reinterpret_cast<uintptr_t*>(gc::AllocateTenuredCell(cx(), gc::AllocKind::Scope));
    // Zeroed, so words not set below read as 0. The size leaves room for the three words before
    // the names and one spare: three names take 7 words and fill indices 3 to 5.
    auto* data = static_cast<uintptr_t*>(js_calloc(8 * (4 + aNames.size())));
    mScopeData.push_back(data);
    // The name count sits in the low 32 bits and the next frame slot in the high 32: no names and
    // slot 5 give 0x500000000.
    data[0] = uintptr_t(aNames.size()) | uintptr_t(aNextFrameSlot) << 32;
    if (aKind == ScopeKind::Function) {
      // Function data also packs its flags in the low bits and the number of positional formals
      // from bit 16, so three formals without flags give 0x30000.
      data[1] = uintptr_t(aFunctionFlags) | uintptr_t(aNames.size()) << 16;
      for (size_t i = 0; i < aNames.size(); ++i) data[3 + i] = aNames[i];
    }
    cell[0] = uintptr_t(data);
    cell[1] = uintptr_t(aKind);
    cell[2] = aEnvironment ? uintptr_t(Scope(ScopeKind::With, 0)) : 0;  // any cell will do
    cell[3] = uintptr_t(aEnclosing);
    return reinterpret_cast<gc::Cell*>(cell);
  }

  SharedBytecodeData* Bytecode(const std::vector<uint8_t>& aCode,
                               const std::vector<uint8_t>& aNotes,
                               const std::vector<ScopeNote>& aScopeNotes = {},
                               uint32_t aMainOffset = 0, uint32_t aNfixed = 0,
                               uint32_t aBodyScope = 0) {
    BytecodeDataInit init;
    init.code = aCode.data();
    init.codeLength = aCode.size();
    init.notes = aNotes.data();
    init.notesLength = aNotes.size();
    init.scopeNotes = aScopeNotes.data();
    init.scopeNoteCount = aScopeNotes.size();
    init.mainOffset = aMainOffset;
    init.nfixed = aNfixed;
    init.bodyScopeThingIndex = aBodyScope;
    SharedBytecodeData* shared = SharedBytecodeData::create(ScriptBytecodeData::create(init));
    // The fixture keeps the reference that creation returned. A fresh block therefore counts 1,
    // and 2 once a script uses it, which the refCount checks in the tests rely on.
    mShared.push_back(shared);
    return shared;
  }

  // The order of aThings matters: scope notes name scopes by index into it, and with the default
  // body scope index of 0 the first entry is the script's body scope. The last two numbers of the
  // extent are the starting line and column.
  JSScript* Script(SharedBytecodeData* aShared, std::vector<gc::Cell*> aThings, uint32_t aFlags = 0,
                   SourceExtent aExtent = {0, 10, 0, 10, 7, 3}) {
    std::vector<JS::GCCellPtr> things;
    for (gc::Cell* thing : aThings) things.push_back(JS::GCCellPtr(thing));
    CompiledScriptData data;
    data.extent = aExtent;
    data.immutableFlags = aFlags;
    data.sharedData = aShared;
    data.gcThings = things.data();
    data.gcThingCount = uint32_t(things.size());
    JSScript* script = JSScript::fromCompiledData(cx(), data);
    // A failed creation returns null and is not recorded, since TearDown calls finalize on each
    // entry without checking it.
    if (script) mScripts.push_back(script);
    return script;
  }

  ObjectTestHeap mHeap;
  std::vector<BaseScript*> mScripts;
  // Memory the scope cells point to in their first word. The heap owns the cells but knows nothing
  // of these blocks.
  std::vector<uintptr_t*> mScopeData;
  std::vector<SharedBytecodeData*> mShared;
};

TEST_F(ScriptTest, LazyScriptsAndTheirDelazification) {
  SourceExtent extent{5, 50, 5, 50, 2, 1};
  BaseScript* plain = BaseScript::createLazy(cx(), 0, nullptr, nullptr, extent, 0);
  ASSERT_NE(plain, nullptr);
  mScripts.push_back(plain);
  EXPECT_EQ(plain->data(), nullptr);
  EXPECT_TRUE(plain->isLazy());
  EXPECT_EQ(plain->warmUpState(), 3u);
  // This flag makes createLazy allocate private data even with no things to hold; the script
  // above, without it, has none.
  BaseScript* withInitializers =
      BaseScript::createLazy(cx(), 0, nullptr, nullptr, extent, BaseScript::kUseMemberInitializers);
  mScripts.push_back(withInitializers);
  ASSERT_NE(withInitializers->data(), nullptr);
  EXPECT_EQ(withInitializers->data()->thingCount, 0u);

  gc::Cell* outer = Scope(ScopeKind::Global, 0);
  BaseScript* lazy = BaseScript::createLazy(cx(), 2, nullptr, nullptr, extent, 0);
  mScripts.push_back(lazy);
  lazy->setEnclosingScope(outer);
  // Kept to show that a failed initialisation puts back the very same block, not a fresh copy.
  PrivateScriptData* lazyData = lazy->data();
  // A failing full initialisation (a GC-thing list too long to allocate) keeps it lazy.
  CompiledScriptData tooBig;
  // At one eight-byte word per thing this asks for 4 GiB. The list pointer itself is not set, so
  // the failure has to come before any thing is read.
  tooBig.gcThingCount = 0x20000000;
  tooBig.sharedData = Bytecode({1, 2, 3}, {});
  EXPECT_FALSE(JSScript::fullyInitFromCompiledData(cx(), lazy, tooBig));
  (void)mHeap.takeErrorNumber();
  EXPECT_EQ(lazy->enclosingScope(), outer);  // read from the warm-up word
  EXPECT_EQ(lazy->data(), lazyData);
  EXPECT_TRUE(lazy->isLazy());

  gc::Cell* body = Scope(ScopeKind::Lexical, 0, outer);
  CompiledScriptData full;
  full.sharedData = tooBig.sharedData;
  JS::GCCellPtr things[] = {JS::GCCellPtr(body)};
  full.gcThings = things;
  full.gcThingCount = 1;
  ASSERT_TRUE(JSScript::fullyInitFromCompiledData(cx(), lazy, full));
  EXPECT_FALSE(lazy->isLazy());
  // The word no longer holds the scope and reads 3 again, as for a script that never had one. From
  // here the enclosing scope has to come from the things.
  EXPECT_EQ(lazy->warmUpState(), 3u);
  // One reference from the fixture and one from the script. A count of 3 would mean that the
  // failed attempt above, which used the same bytecode, had leaked its reference.
  EXPECT_EQ(full.sharedData->refCount(), 2u);
  auto* script = static_cast<JSScript*>(lazy);
  EXPECT_EQ(script->enclosingScope(), outer);  // the first thing's enclosing scope

  // Relazifying drops the things, through which the enclosing scope was found, so the scope must
  // be saved back into the warm-up word first. The script's bytecode reference goes too.
  script->relazify();
  EXPECT_TRUE(script->isLazy());
  EXPECT_EQ(script->data(), nullptr);
  EXPECT_EQ(script->enclosingScope(), outer);
  EXPECT_EQ(full.sharedData->refCount(), 1u);
}

TEST_F(ScriptTest, WarmUpCountsAndResetCounterSaturate) {
  JSScript* script = Script(Bytecode({0}, {}), {Scope(ScopeKind::Global, 0)});
  ASSERT_NE(script, nullptr);
  // From the second round on, the count climbs from 1 to 4 and is cut back to 1. Each round lowers
  // the count, so each one also bumps the reset counter.
  for (int i = 0; i < 300; ++i) {
    for (int j = 0; j < 3; ++j) script->incWarmUpCount();
    script->delayOptimizedWarmUp(1);
  }
  // The counter stops at its maximum; an eight-bit counter that wrapped would read 300 - 256 = 44.
  EXPECT_EQ(script->warmUpResetCount(), 255);
  EXPECT_EQ(script->warmUpCount(), 1u);
  script->delayOptimizedWarmUp(0xFFFFFFFF);  // not above: unchanged
  EXPECT_EQ(script->warmUpCount(), 1u);
  // The count goes from 1 to 6, which is above 2, so the delay takes effect.
  for (int j = 0; j < 5; ++j) script->incWarmUpCount();
  script->delayOptimizedWarmUp(2);
  EXPECT_EQ(script->warmUpCount(), 2u);
}

TEST_F(ScriptTest, ScopesByPositionOverNestedNotes) {
  gc::Cell* global = Scope(ScopeKind::Global, 0);
  gc::Cell* outer = Scope(ScopeKind::Lexical, 3, global);
  gc::Cell* inner = Scope(ScopeKind::Lexical, 5, outer);
  gc::Cell* with = Scope(ScopeKind::With, 0, inner);
  // Each note is a thing index, a start, a length and a parent note. Note 0 covers 0 to 99 with
  // outer, and the other three lie inside it and name it as parent.
  std::vector<ScopeNote> notes = {
      {1, 0, 100, ScopeNote::kNoParent},
      {2, 10, 10, 0},
      {ScopeNote::kNoScopeIndex, 40, 5, 0},
      {3, 60, 5, 0},
  };
  // The frame has 8 fixed slots, more than any scope's next slot, so the live slot counts below
  // must come from the scopes and not from the frame size. The 120 code bytes leave positions
  // beyond note 0.
  JSScript* script =
      Script(Bytecode(std::vector<uint8_t>(120, 0), {}, notes, 0, 8), {global, outer, inner, with});
  ASSERT_NE(script, nullptr);
  struct Case {
    uint32_t offset;
    gc::Cell* scope;
    gc::Cell* innermost;
    uint32_t liveFixed;
  };
  // At 15 notes 0 and 1 both match and the nested one wins. At 25 note 1 is over (10 + 10 = 20),
  // so its parent answers. A note's start is inside its range and its end is not: 0 finds outer,
  // 100 finds nothing. When the lookup finds nothing, innermostScope falls back to the body scope,
  // global.
  const Case cases[] = {
      {15, inner, inner, 5},     {25, outer, outer, 3},
      {100, nullptr, global, 0}, {42, nullptr, global, 0},  // a note without a scope
      {62, with, with, 5},  // a with-scope counts its enclosing lexical scope
      {0, outer, outer, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const uint8_t* pc = script->code() + c.offset;
    EXPECT_EQ(script->lookupScope(pc), c.scope);
    EXPECT_EQ(script->innermostScope(pc), c.innermost);
    EXPECT_EQ(script->liveFixedSlots(pc), c.liveFixed);
  }
  EXPECT_TRUE(script->innerScopesNeedEnvironment());  // the with scope
  // None of the things is a function body var scope, and asking for one that is missing is fatal,
  // not a null result. The crash happens in a child process, so the test goes on.
  EXPECT_DEATH((void)script->functionExtraBodyVarScope(),
               "HLV_CRASH\\(Function extra body var scope not found\\)");
}

TEST_F(ScriptTest, BodyScopeQueries) {
  struct Case {
    ScopeKind kind;
    bool global;
    bool module;
  };
  // A non-syntactic scope counts as a global body, while a strict eval scope is neither global nor
  // module. None of these is a function scope, so there are no formals to report.
  const Case cases[] = {{ScopeKind::Global, true, false},
                        {ScopeKind::NonSyntactic, true, false},
                        {ScopeKind::StrictEval, false, false},
                        {ScopeKind::Module, false, true}};
  for (const Case& c : cases) {
    JSScript* script = Script(Bytecode({0}, {}), {Scope(c.kind, 0)});
    EXPECT_EQ(script->hasGlobalBodyScope(), c.global);
    EXPECT_EQ(script->isModule(), c.module);
    EXPECT_EQ(script->numPositionalFormals(), 0u);
    EXPECT_FALSE(script->hasParameterExpressions());
  }
  // Formals: names 0 and 2 closed over (bit 0).
  gc::Cell* function = Scope(ScopeKind::Function, 3, nullptr, {0x1001, 0x2000, 0x3001});
  gc::Cell* bodyVar = Scope(ScopeKind::FunctionBodyVar, 4, function);
  // With both flags set, a formal that is not closed over lives in the arguments object: formal 1
  // does, while formal 2 is aliased and does not.
  uint32_t argsFlags = BaseScript::kArgumentsHasVarBinding | BaseScript::kAlwaysNeedsArgsObj;
  JSScript* script = Script(Bytecode({0}, {}), {function, bodyVar}, argsFlags);
  EXPECT_EQ(script->numPositionalFormals(), 3u);
  EXPECT_TRUE(script->formalIsAliased(0));
  EXPECT_FALSE(script->formalIsAliased(1));
  EXPECT_TRUE(script->anyFormalIsForwarded());
  EXPECT_TRUE(script->formalLivesInArgumentsObject(1));
  EXPECT_FALSE(script->formalLivesInArgumentsObject(2));
  EXPECT_EQ(script->functionExtraBodyVarScope(), bodyVar);
  // Three formals occupy slots 0 to 2, so 3 is the first index out of range.
  EXPECT_DEATH((void)script->formalIsAliased(3), "HLV_CRASH\\(Argument slot not found\\)");

  // The final 1 is the function flag for parameter expressions. The name has its closed-over bit
  // set, yet with that flag formalIsAliased answers false.
  gc::Cell* withDefaults = Scope(ScopeKind::Function, 1, nullptr, {0x1001}, 1);
  JSScript* defaults = Script(Bytecode({0}, {}), {withDefaults});
  EXPECT_TRUE(defaults->hasParameterExpressions());
  EXPECT_FALSE(defaults->formalIsAliased(0));

  // A direct eval whose scopes reach a function scope.
  JSScript* eval =
      Script(Bytecode({0}, {}), {Scope(ScopeKind::Eval, 0, function)}, BaseScript::kIsForEval);
  // The eval's body scope is not a function scope itself; the function is found by following its
  // enclosing link.
  EXPECT_TRUE(eval->isDirectEvalInFunction());
  // The body scope index 0 is checked against an empty thing list. The script is created inside
  // the death statement, so it exists in the child process alone and the fixture here does not
  // record it.
  EXPECT_DEATH(
      {
        JSScript* empty = Script(Bytecode({0}, {}), {}, 0);
        (void)empty->bodyScope();
      },
      "HLV_RELEASE_ASSERT\\(idx < storage_.size\\(\\)\\)");
}

// A note byte holds its type in the upper five bits and the distance from the previous note in the
// lower three: 0x12 is type 2, two bytes on. Longer distances need an xdelta first. An operand is
// one byte, or four when its top bit is set, with that bit dropped: 0x81000005 reads as
// 0x01000005.
TEST_F(ScriptTest, LinesAndColumnsFromSourceNotes) {
  // setline 0 at 0; newline at 2; colspan -1 at 4; setline 0x01000005 at 6; xdelta 5 then
  // newlinecolumn 9 at 11.
  const std::vector<uint8_t> stream = {
      0x30, 0x00,                    // setline +0 at offset 0
      0x12,                          // newline at 2
      0x02, 0xFF, 0xFF, 0xFF, 0xFF,  // colspan 0x7FFFFFFF (-1) at 4
      0x32, 0x81, 0x00, 0x00, 0x05,  // setline 0x01000005 at 6
      0x85,                          // xdelta 5: offset 11
      0x20, 0x09,                    // newlinecolumn 9 at 11
  };
  SourceExtent extent{0, 10, 0, 10, 7, 3};
  JSScript* script = Script(Bytecode(std::vector<uint8_t>(20, 0), stream),
                            {Scope(ScopeKind::Global, 0)}, 0, extent);
  // The scanner stops as soon as it reaches an offset, so notes sitting exactly at it wait for
  // the next advance; it is compared only where that makes no difference.
  struct Case {
    uint32_t offset;
    uint32_t line, column;
    bool scanned;
  };
  const Case cases[] = {
      {0, 7, 1, false},
      {1, 7, 1, true},
      {2, 8, 1, true},
      {3, 8, 1, true},
      {4, 8, 0, true},
      {6, 7 + 0x01000005, 1, true},
      {10, 7 + 0x01000005, 1, true},
      {11, 8 + 0x01000005, 9, false},
      {19, 8 + 0x01000005, 9, true},
  };
  // One scanner serves all cases and moves forward only, so the offsets in the table must ascend.
  NoteLineScanner scanner(script->notes(), script->notesEnd(), script->code(), 7, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    uint32_t column = 0;
    EXPECT_EQ(script->lineAtPC(script->code() + c.offset, &column), c.line);
    EXPECT_EQ(column, c.column);
    scanner.advanceTo(script->code() + c.offset);
    if (c.scanned) {
      EXPECT_EQ(scanner.line(), c.line);
      EXPECT_EQ(scanner.column(), c.column);
    }
  }
  uint32_t column = 42;
  EXPECT_EQ(script->lineAtPC(nullptr, &column), 0u);
  EXPECT_EQ(column, 42u);
  // The extent counts both the first and the last line: the last is 8 + 0x01000005 and the first
  // 7, so the difference plus one is 0x01000005 + 2.
  EXPECT_EQ(script->lineExtent(&column), 0x01000005u + 2);
  EXPECT_EQ(column, 9u);

  JSScript* empty = Script(Bytecode({0, 0}, {}), {Scope(ScopeKind::Global, 0)}, 0, extent);
  EXPECT_EQ(empty->lineAtPC(empty->code() + 1, &column), 7u);
  EXPECT_EQ(column, 3u);
  EXPECT_EQ(empty->lineExtent(nullptr), 1u);
}

// The scanner is driven directly here. The code array serves as the base address for offsets; only
// the notes affect the line.
TEST(NoteLineScanner, AdvancesForwardOnly) {
  // Two notes at offset 0 (setline 2, setline 4), then newline at 3; then the end.
  const uint8_t notes[] = {0x30, 0x02, 0x30, 0x04, 0x13, 0x80, 0x11};
  const uint8_t code[8] = {};
  NoteLineScanner scanner(notes, notes + sizeof(notes), code, 10, 5);
  scanner.advanceTo(code);  // offset 0: nothing applied
  EXPECT_EQ(scanner.line(), 10u);
  EXPECT_EQ(scanner.column(), 5u);
  scanner.advanceTo(code + 1);  // both offset-0 notes
  // Each setline is relative to the starting line, so the second replaces the first: 10 + 4 = 14,
  // not 10 + 2 + 4 = 16.
  EXPECT_EQ(scanner.line(), 14u);
  scanner.advanceTo(code + 2);  // the newline lies beyond: left for later
  EXPECT_EQ(scanner.line(), 14u);
  // Looking at a note that lies too far on must not consume its distance, or the next advance
  // would place it wrongly.
  EXPECT_EQ(scanner.offset(), 0);
  scanner.advanceTo(code + 3);
  EXPECT_EQ(scanner.line(), 15u);
  scanner.advanceTo(code + 3);
  EXPECT_EQ(scanner.line(), 15u);
  scanner.advanceTo(code + 7);  // the end byte stops the scan
  EXPECT_EQ(scanner.line(), 15u);
  EXPECT_EQ(scanner.offset(), 3);
}

TEST_F(ScriptTest, ExecutionCountsAtCountedPositions) {
  // Counting has to walk the code instruction by instruction, so it needs lengths. The override
  // holds until the end of the test.
  halvane::AutoSeamOverride<ScriptBytecodeHooks> lengths(ScriptBytecodeSeam(),
                                                         ScriptBytecodeHooks{TestLength});
  std::vector<uint8_t> code(70, 0);
  code[5] = 5;  // five bytes: 5 to 9
  code[25] = kOpJumpTarget;
  code[40] = kOpLoopHead;
  code[60] = kOpAfterYield;
  code[7] = kOpLoopHead;  // inside the five-byte instruction: not an instruction
  JSScript* script = Script(Bytecode(code, {}, {}, 10), {Scope(ScopeKind::Global, 0)});
  ASSERT_TRUE(script->initScriptCounts(cx()));
  EXPECT_TRUE(script->hasScriptCounts());
  ScriptCounts& counts = script->getScriptCounts();
  std::vector<uint64_t> offsets;
  for (const PCCount& c : counts.pcCounts) offsets.push_back(c.pcOffset);
  // The main entry at 10 is counted even though its opcode is an ordinary one. The others are the
  // jump target, the loop head and the resume point, in ascending order.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{10, 25, 40, 60}));
  // The lookup wants an exact offset; 30 lies between the counted 25 and 40 and finds nothing.
  EXPECT_EQ(counts.findPCCounts(30), nullptr);

  // A main entry that is itself counted is recorded once.
  code[10] = kOpLoopHead;
  JSScript* loop = Script(Bytecode(code, {}, {}, 10), {Scope(ScopeKind::Global, 0)});
  ASSERT_TRUE(loop->initScriptCounts(cx()));
  EXPECT_EQ(loop->getScriptCounts().pcCounts.Length(), 4u);

  // Hits with {10: 8, 25: 5} and throws {12: 2, 20: 1, 30: 4}.
  counts.pcCounts[0].count = 8;
  counts.pcCounts[1].count = 5;
  // Added out of order, yet hitCount below must still apply them by position.
  for (uint32_t offset : {30u, 12u, 20u}) {
    ASSERT_NE(script->getOrAddThrowCounts(script->code() + offset), nullptr);
  }
  // Asking again for a known offset returns the existing entry, so the list stays at three.
  PCCount* again = script->getOrAddThrowCounts(script->code() + 12);
  EXPECT_EQ(again, counts.findThrowCounts(12));
  EXPECT_EQ(counts.throwCounts.Length(), 3u);
  counts.findThrowCounts(12)->count = 2;
  counts.findThrowCounts(20)->count = 1;
  counts.findThrowCounts(30)->count = 4;
  // A position takes the nearest count at or before it, less the throws from there up to and
  // including itself. At 20 that is 8 - 2 - 1 = 5. At 25 a new count begins and the earlier throws
  // no longer matter, so 30 gives 5 - 4 = 1. Position 4 lies before the first count and uses that
  // one, 8.
  const struct {
    uint32_t offset;
    uint64_t hits;
  } hits[] = {{4, 8}, {10, 8}, {12, 6}, {15, 6}, {20, 5}, {24, 5}, {25, 5}, {30, 1}, {35, 1}};
  for (const auto& h : hits) {
    SCOPED_TRACE(h.offset);
    EXPECT_EQ(script->hitCount(script->code() + h.offset), h.hits);
  }
  // This zeroes the numbers but keeps the counts object, so the reference taken above is still
  // good for the checks that follow.
  script->resetScriptCounts();
  EXPECT_EQ(script->hitCount(script->code() + 10), 0u);

  auto* first = static_cast<OptimizedScriptCounts*>(js_calloc(sizeof(OptimizedScriptCounts)));
  auto* second = static_cast<OptimizedScriptCounts*>(js_calloc(sizeof(OptimizedScriptCounts)));
  script->addOptimizedBlockCounts(first);
  script->addOptimizedBlockCounts(second);
  // The newest block becomes the head and links back to the older one through previous.
  EXPECT_EQ(counts.optimizedCounts, second);
  EXPECT_EQ(second->previous, first);

  // The counts reference points at what this destroys, so it must not be used after this line.
  script->destroyScriptCounts();
  EXPECT_FALSE(script->hasScriptCounts());
}

TEST_F(ScriptTest, CountsFailWithoutInstructionLengthsAndTheMapStays) {
  JSScript* script = Script(Bytecode({0, 0, 0}, {}), {Scope(ScopeKind::Global, 0)});
  {
    // The inner block limits the override: once it closes, the default hooks are back and the
    // second attempt below has no lengths.
    halvane::AutoSeamOverride<ScriptBytecodeHooks> lengths(ScriptBytecodeSeam(),
                                                           ScriptBytecodeHooks{TestLength});
    ASSERT_TRUE(script->initScriptCounts(cx()));
    script->destroyScriptCounts();
  }
  // Destroying a script's counts removes its entry but not the zone's map, which the later failure
  // must leave in place as well.
  EXPECT_NE(script->zoneHeap()->scriptCounts, nullptr);
  EXPECT_FALSE(script->initScriptCounts(cx()));  // the default knows no lengths
  (void)mHeap.takeErrorNumber();
  EXPECT_FALSE(script->hasScriptCounts());
  EXPECT_NE(script->zoneHeap()->scriptCounts, nullptr);
}

TEST_F(ScriptTest, FinalizeReleasesTheSharedBytecode) {
  SharedBytecodeData* shared = Bytecode({1, 2}, {});
  JSScript* script = Script(shared, {Scope(ScopeKind::Global, 0)});
  EXPECT_EQ(shared->refCount(), 2u);
  // TearDown finalizes this script a second time. That works because the shared pointer is null by
  // then, so the reference is not dropped twice.
  script->finalize();
  EXPECT_EQ(shared->refCount(), 1u);
  EXPECT_EQ(script->sharedData(), nullptr);
}

TEST_F(ScriptTest, SourceTextBecomesStrings) {
  ScriptSource* empty = ScriptSource::New();  // missing: an empty range never reads the text
  // The result is the runtime's own empty string, compared by identity, not a new string of length
  // 0.
  EXPECT_EQ(empty->textSubstring(cx(), nullptr, 5, 5),
            reinterpret_cast<JSString*>(mHeap.rt()->emptyString));
  empty->Release();

  // Short enough for inline strings (this heap frees no string buffers).
  std::u16string wide = u"f(a)\u00e9\u4e2d";
  // setOwnedText takes over this buffer, so it comes from the engine's allocator and is not freed
  // here.
  auto* units = static_cast<char16_t*>(js_malloc(wide.size() * 2));
  memcpy(units, wide.data(), wide.size() * 2);
  ScriptSource* source = ScriptSource::New();
  ASSERT_TRUE(source->setOwnedText(units, wide.size()));
  struct Case {
    size_t start, stop;
    bool deflate;
    bool latin1;
  };
  // The first four units fit in one byte each, so deflating gives a Latin-1 string, and the same
  // range without deflating stays two-byte. The whole text stays two-byte even when deflating is
  // allowed, because U+4E2D does not fit in a byte.
  const Case cases[] = {{0, 4, true, true}, {0, 4, false, false}, {0, wide.size(), true, false}};
  for (const Case& c : cases) {
    JSString* text = c.deflate ? source->textSubstring(cx(), nullptr, c.start, c.stop)
                               : source->textSubstringNoDeflate(cx(), nullptr, c.start, c.stop);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Length(), c.stop - c.start);
    EXPECT_EQ(bool(text->Flags() & JSString::kLatin1CharsBit), c.latin1);
  }
  source->Release();
}

TEST_F(ScriptTest, TheCollectorTracesAndFinalizesScriptsThroughTheScriptModel) {
  // Both guards start from the hooks now in force and restore the previous ones at the end, so
  // what InstallScriptModel sets does not reach later tests.
  halvane::AutoSeamOverride<gc::ObjectModelHooks> model(gc::ObjectModelSeam(),
                                                        gc::GetObjectModelHooks());
  halvane::AutoSeamOverride<gc::CellSweepingHooks> sweeping(gc::CellSweepingSeam(),
                                                            gc::GetCellSweepingHooks());
  InstallScriptModel();
  gc::Cell* global = Scope(ScopeKind::Global, 0);
  gc::Cell* body = Scope(ScopeKind::Lexical, 0, global);
  SharedBytecodeData* shared = Bytecode({0}, {});
  // The second entry is a null thing; the tracer must pass over it, which is why one
  // script-gcthing edge is expected and not two.
  JS::GCCellPtr things[] = {JS::GCCellPtr(body), JS::GCCellPtr()};
  CompiledScriptData data;
  data.sharedData = shared;
  data.gcThings = things;
  data.gcThingCount = 2;
  data.sourceObject = mHeap.newPlain();
  JSScript* script = JSScript::fromCompiledData(cx(), data);
  ASSERT_NE(script, nullptr);
  BaseScript* lazy = BaseScript::createLazy(cx(), 0, nullptr, nullptr, SourceExtent(), 0);
  mScripts.push_back(lazy);
  lazy->setEnclosingScope(global);

  test::EdgeRecorder edges(mHeap.rt());
  gc::TraceCellChildren(&edges, JS::GCCellPtr(script));
  EXPECT_EQ(edges.names, (std::vector<std::string>{"sourceObject", "script-gcthing"}));
  test::EdgeRecorder lazyEdges(mHeap.rt());
  gc::TraceCellChildren(&lazyEdges, JS::GCCellPtr(lazy));
  // This script has no source object, function or things, so the scope in its warm-up word is the
  // one edge. Were it not traced, the collector could free a scope the script still needs.
  EXPECT_EQ(lazyEdges.names, std::vector<std::string>{"enclosingScope"});

  EXPECT_EQ(shared->refCount(), 2u);
  gc::GetCellSweepingHooks().finalizeScript(script);
  EXPECT_EQ(shared->refCount(), 1u);
}

TEST_F(ScriptTest, DirectEvalCallersAndFileNames) {
  ScriptSource* source = ScriptSource::New();
  ASSERT_TRUE(source->setFileName(strdup("caller.js")));
  ScriptSourceObject* object = ScriptSourceObject::create(cx(), source);
  // Eval (3 bytes) then Lineno 0x01020304; StrictSpreadEval (1 byte) then Lineno 9.
  std::vector<uint8_t> code = {0, 124, 0, 1, 237, 4, 3, 2, 1, 127, 237, 9, 0, 0, 0};
  // Built by hand because Script() has no parameter for a source object, which is where the file
  // name is found.
  BytecodeDataInit init;
  init.code = code.data();
  init.codeLength = code.size();
  SharedBytecodeData* shared = SharedBytecodeData::create(ScriptBytecodeData::create(init));
  mShared.push_back(shared);
  CompiledScriptData data;
  data.sharedData = shared;
  data.sourceObject = object;
  JSScript* script = JSScript::fromCompiledData(cx(), data);
  mScripts.push_back(script);
  EXPECT_STREQ(ScriptFileName(script), "caller.js");
  // The eval at 1 is three bytes long, so the Lineno opcode is at 4 and its operand at 5 to 8,
  // lowest byte first: 4, 3, 2, 1 is 0x01020304. The spread form at 9 is one byte, so its operand
  // is at 11 to 14. The caller's line comes from this operand, not from source notes.
  DirectEvalCaller eval = DescribeDirectEvalCaller(script, script->code() + 1);
  EXPECT_STREQ(eval.fileName, "caller.js");
  EXPECT_EQ(eval.line, 0x01020304u);
  EXPECT_EQ(eval.pcOffset, 1u);
  DirectEvalCaller spread = DescribeDirectEvalCaller(script, script->code() + 9);
  EXPECT_EQ(spread.line, 9u);
  EXPECT_EQ(spread.pcOffset, 9u);
  // The script still points at this object, so file name queries have to come before it. The
  // object gives up its own reference to the source, and the next line drops the test's.
  ScriptSourceObject::finalize(object);
  source->Release();

  ScriptOptionFlags options;
  options.option4 = true;
  options.isRunOnce = true;
  // The old 0x28 is cleared in both calls, while the bits above the low byte pass through
  // unchanged. The last argument decides whether 0x80 is set beside 0x10.
  EXPECT_EQ(CopyOptionFlags(options, 0xFFFFFF00u | 0x28, true), 0xFFFFFF00u | 0x90);
  EXPECT_EQ(CopyOptionFlags(options, 0x28, false), 0x10u);
}

// ---- Source objects ----------------------------------------------------------------------------

std::vector<std::string> gHookCalls;

TEST_F(ScriptTest, SourceObjectsHoldTheirSourceAndThePrivateValue) {
  ScriptSourceEmbedderHooks hooks = GetScriptSourceEmbedderHooks();
  // The hooks capture nothing and write to a global log, which is why it is cleared before use.
  hooks.privateAddRef = [](const JS::Value& aValue) {
    gHookCalls.push_back("addref " + std::to_string(aValue.ToInt32()));
  };
  hooks.privateRelease = [](const JS::Value* aValue) {
    gHookCalls.push_back("release " + std::to_string(aValue->ToInt32()));
  };
  hooks.validateFileName = [](JSContext*, const char* aName) { return aName[0] != 'x'; };
  halvane::AutoSeamOverride<ScriptSourceEmbedderHooks> guard(ScriptSourceEmbedderSeam(), hooks);
  gHookCalls.clear();

  ScriptSource* source = ScriptSource::New();
  ScriptSourceObject* object = ScriptSourceObject::create(cx(), source);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(source->refCount(), 2u);
  EXPECT_EQ(ScriptSourceObject::sourceOf(object), source);
  // Until initialisation a slot holds this marker, which keeps "not set yet" distinct from
  // undefined.
  EXPECT_EQ(object->elementAttributeName().AsRawBits(), ScriptSourceObject::kUninitialisedMagic);
  object->setPrivate(JS::Int32Value(4));
  object->setPrivate(JS::Int32Value(4));
  // The first call replaces an undefined value and releases nothing. The second releases the old
  // value before adding the new one, even though they are equal.
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"addref 4", "release 4", "addref 4"}));

  SourceObjectInstantiateOptions defer;
  defer.deferDebugMetadata = true;
  ASSERT_TRUE(ScriptSourceObject::initFromInstantiateOptions(cx(), object, defer));
  EXPECT_EQ(object->introductionScript().AsRawBits(), ScriptSourceObject::kUninitialisedMagic);
  // A deferred initialisation leaves the slots open, so a later full one may still fill them, here
  // with undefined.
  ASSERT_TRUE(ScriptSourceObject::initFromInstantiateOptions(cx(), object, {}));
  EXPECT_TRUE(object->introductionScript().IsUndefined());
  EXPECT_TRUE(object->elementAttributeName().IsUndefined());

  ScriptSourceObject::finalize(object);
  EXPECT_EQ(gHookCalls.back(), "release 4");
  EXPECT_EQ(source->refCount(), 1u);
  gHookCalls.clear();
  ScriptSourceObject* unused = ScriptSourceObject::create(cx(), source);
  ScriptSourceObject::finalize(unused);  // undefined private: no release
  EXPECT_TRUE(gHookCalls.empty());
  source->Release();
}

TEST_F(ScriptTest, RefusedFileNamesAreReportedAsUnsafe) {
  ScriptSourceEmbedderHooks hooks = GetScriptSourceEmbedderHooks();
  hooks.validateFileName = [](JSContext*, const char* aName) { return aName[0] != 'x'; };
  halvane::AutoSeamOverride<ScriptSourceEmbedderHooks> guard(ScriptSourceEmbedderSeam(), hooks);
  struct Case {
    const char* name;
    bool skip;
    bool ok;
  };
  // The second name is valid UTF-8 and the third is not; both must end in the same error, so
  // reporting has to cope with malformed bytes. Skipping validation lets the malformed name
  // through.
  const Case cases[] = {{"ok.js", false, true},
                        {"x\xC3\xA9.js", false, false},
                        {"x\xFF.js", false, false},
                        {"x\xFF.js", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptSource* source = ScriptSource::New();
    ASSERT_TRUE(source->setFileName(strdup(c.name)));
    ScriptSourceObject* object = ScriptSourceObject::create(cx(), source);
    SourceObjectInstantiateOptions options;
    options.skipFileNameValidation = c.skip;
    EXPECT_EQ(ScriptSourceObject::initFromInstantiateOptions(cx(), object, options), c.ok);
    // Taking the number also clears it, so one case's error does not show up in the next; 0 means
    // that none was reported.
    EXPECT_EQ(mHeap.takeErrorNumber(), c.ok ? 0u : uint32_t(JSMSG_UNSAFE_FILENAME));
    ScriptSourceObject::finalize(object);
    source->Release();
  }
}

}  // namespace
}  // namespace js
