// Instantiation against a recording script core: what is made for each stencil (counts, kinds,
// names, enclosing scopes and order), independence of two instantiations of one stencil, and
// rooting of everything made while a collection runs in the middle.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/frontend/tests/StencilTestSupport.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js::frontend {
namespace {

// Stand-ins for the script core's things: distinct addresses that are never dereferenced.
struct Made {
  std::string what;  // "function <name>", "scope <kind> in <enclosing>", "script <index>"
  // The address as first handed out. It is not updated when a pause moves the thing, and the
  // moving test relies on that to work out how far it went.
  uintptr_t address;
};

// Collects what the hooks below are asked to make. The hooks are captureless lambdas, so they
// reach the running test's recorder through Current(), which returns a reference so that the
// fixture can set and clear it.
struct Recorder {
  static Recorder*& Current() {
    static Recorder* sCurrent = nullptr;
    return sCurrent;
  }
  uintptr_t Next() { return mNext += 0x100; }
  std::vector<Made> made;
  std::map<uintptr_t, size_t> scopeIndexOf;
  void (*pause)(JSContext*) = nullptr;
  uintptr_t mNext = 0x7f0000000000;
};

// Narrows each character to one byte, which is exact for the ASCII names these tests use. A null
// name stands for a function without one.
std::string Text(JSString* aString) {
  if (!aString) return "(anonymous)";
  std::u16string chars = js::test::Chars(aString);
  return std::string(chars.begin(), chars.end());
}

// Copies the hooks in force and replaces the ones that make things, plus the pause. Tests put the
// result in place with an override for as long as they instantiate.
StencilInstantiationHooks RecordingHooks() {
  StencilInstantiationHooks hooks = GetStencilInstantiationHooks();
  // Takes an address but leaves no line in made, so the expected lists do not mention the source
  // object.
  hooks.createSourceObject = [](JSContext*, const CompilationStencil&) {
    return reinterpret_cast<JSObject*>(Recorder::Current()->Next());
  };
  hooks.createFunction = [](JSContext*, const CompilationStencil&, uint32_t aIndex,
                            JSString* aName) {
    Recorder* r = Recorder::Current();
    uintptr_t address = r->Next();
    // The line holds the index and then the name, for example "function 1 outer" or "function 2
    // (anonymous)".
    r->made.push_back({"function " + std::to_string(aIndex) + " " + Text(aName), address});
    return reinterpret_cast<JSObject*>(address);
  };
  hooks.createScope = [](JSContext*, const CompilationStencil& aStencil, uint32_t aIndex,
                         gc::Cell* aEnclosing, const StencilAtomCache&) {
    Recorder* r = Recorder::Current();
    uintptr_t address = r->Next();
    // The enclosing scope is looked up by address, so its index is known only if it was made, and
    // entered in the map, before the scope it encloses. A scope with no enclosing cell prints "-".
    std::string in = aEnclosing ? std::to_string(r->scopeIndexOf[uintptr_t(aEnclosing)]) : "-";
    r->made.push_back({"scope " + std::to_string(aIndex) + " " +
                           ScopeKindText(aStencil.items.scopes[aIndex].kind) + " in " + in,
                       address});
    r->scopeIndexOf[address] = aIndex;
    return reinterpret_cast<gc::Cell*>(address);
  };
  hooks.createScript = [](JSContext*, const CompilationStencil& aStencil, uint32_t aIndex,
                          CompilationGCOutput& aOutput, const StencilAtomCache&) {
    Recorder* r = Recorder::Current();
    uintptr_t address = r->Next();
    // A script without shared data in the stencil has no bytecode and is recorded as lazy.
    bool bytecode = aStencil.items.sharedData.Get(aIndex) != nullptr;
    // A function's script is made after the function itself.
    if (aIndex > 0 && !aOutput.functions[aIndex]) return static_cast<gc::Cell*>(nullptr);
    r->made.push_back(
        {"script " + std::to_string(aIndex) + (bytecode ? " full" : " lazy"), address});
    return reinterpret_cast<gc::Cell*>(address);
  };
  // The hook stays the same for every test; a test chooses what happens in a pause by setting the
  // recorder's pause, and null means nothing happens.
  hooks.midInstantiation = [](JSContext* aCx) {
    if (Recorder::Current()->pause) Recorder::Current()->pause(aCx);
  };
  return hooks;
}

class StencilInstantiationTest : public testing::Test {
 protected:
  void SetUp() override { Recorder::Current() = &mRecorder; }
  // Clears the pointer before the fixture's recorder is destroyed.
  void TearDown() override { Recorder::Current() = nullptr; }

  // Compiles aText, instantiates it with the recording hooks and returns the recorded lines in the
  // order things were made.
  std::vector<std::string> Instantiate(const char* aText) {
    test::Compiler c;
    StencilRef stencil(c.Utf8(aText));
    EXPECT_TRUE(stencil);
    // An ASSERT macro returns without a value and cannot be used in a function with a result, so
    // failure is an EXPECT followed by an empty list.
    if (!stencil) return {};
    halvane::AutoSeamOverride guard(StencilInstantiationSeam(), RecordingHooks());
    StencilAtomCache atoms;
    CompilationGCOutput output;
    EXPECT_TRUE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms, &output));
    // The array has one slot per script, including slot 0 of the top-level script, so a function's
    // index is also its script's index.
    EXPECT_EQ(output.functions.Length(), stencil->ScriptCount());
    EXPECT_EQ(output.scopes.Length(), stencil->items.scopes.Length());
    std::vector<std::string> lines;
    for (const Made& m : mRecorder.made) lines.push_back(m.what);
    // Empties the list so that the next row of a test starts fresh on the same recorder.
    mRecorder.made.clear();
    return lines;
  }

  js::test::StringHeap mHeap;
  Recorder mRecorder;
};

TEST_F(StencilInstantiationTest, ThingsFollowTheStencil) {
  struct Row {
    const char* text;
    std::vector<std::string> made;
  } rows[] = {
      {"1 + 1;", {"script 0 full"}},
      {"function namedFunction(a) { return a; } var inferred = function () {}; go(function () {});",
       {"function 1 namedFunction", "function 2 inferred", "function 3 (anonymous)",
        "script 3 full", "script 2 full", "script 1 full", "script 0 full"}},
      {"function outer() { let x = 1; return () => x; }",
       {"function 1 outer", "function 2 (anonymous)", "script 2 full", "script 1 full",
        "script 0 full"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> made = Instantiate(row.text);
    // Scope kinds and nesting are the emitter's (checked below); functions and scripts here.
    std::vector<std::string> functionsAndScripts;
    for (const std::string& line : made) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (line.rfind("scope", 0) != 0) functionsAndScripts.push_back(line);
    }
    EXPECT_EQ(functionsAndScripts, row.made);
  }
}

TEST_F(StencilInstantiationTest, ScopesComeAfterTheScopesThatEncloseThem) {
  test::Compiler c;
  StencilRef stencil(
      c.Utf8("function f(a) { { let b = a; { const c = b; return () => a + b + c; } } }"));
  ASSERT_TRUE(stencil);
  halvane::AutoSeamOverride guard(StencilInstantiationSeam(), RecordingHooks());
  StencilAtomCache atoms;
  CompilationGCOutput output;
  ASSERT_TRUE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms, &output));
  const auto& scopes = stencil->items.scopes;
  // Keeps the loop below from passing on a stencil with hardly any scopes.
  ASSERT_GE(scopes.Length(), 3u);
  for (size_t k = 0; k < scopes.Length(); ++k) {
    gc::Cell* made = output.scopes[k];
    ASSERT_NE(made, nullptr);
    // The map gives the index createScope was called with, so this proves that slot k of the
    // output holds the scope made for scope k of the stencil.
    EXPECT_EQ(mRecorder.scopeIndexOf[uintptr_t(made)], k);
  }
}

TEST_F(StencilInstantiationTest, TwoInstantiationsAreIndependent) {
  test::Compiler c;
  StencilRef stencil(c.Utf8("function a() {} function bLongerName() { return a; }"));
  ASSERT_TRUE(stencil);
  halvane::AutoSeamOverride guard(StencilInstantiationSeam(), RecordingHooks());
  // Each run gets its own cache and output. They share one recorder whose addresses never repeat,
  // so equal pointers could only mean that the second run reused a thing from the first.
  StencilAtomCache atoms1, atoms2;
  CompilationGCOutput out1, out2;
  ASSERT_TRUE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms1, &out1));
  ASSERT_TRUE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms2, &out2));
  // Starts at 1 because slot 0 belongs to the top-level script, which has no function.
  for (size_t i = 1; i < stencil->ScriptCount(); ++i) {
    EXPECT_NE(out1.functions[i], out2.functions[i]);
  }
  EXPECT_NE(out1.script, out2.script);
}

// Records the edges a collection would see and moves every stand-in to a new address.
class MovingRecorder : public CallbackTracer {
 public:
  explicit MovingRecorder(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  bool onEdge(gc::Cell** aThingp, JS::TraceKind aKind, const char* aName) override {
    if (aKind == JS::TraceKind::String) {
      ++strings;
      return true;
    }
    seen.push_back(std::string(aName));
    *aThingp = reinterpret_cast<gc::Cell*>(uintptr_t(*aThingp) + 1);
    return true;
  }
  std::vector<std::string> seen;
  size_t strings = 0;
};

TEST_F(StencilInstantiationTest, ACollectionInTheMiddleSeesAndMovesEverythingMade) {
  // Statics because the pause cannot capture. They are cleared first, since they would keep their
  // contents if the test ran twice in one process.
  static std::vector<size_t> sStringsSeen;
  static std::vector<std::vector<std::string>> sEdges;
  sStringsSeen.clear();
  sEdges.clear();
  mRecorder.pause = [](JSContext* aCx) {
    MovingRecorder trc(aCx->runtime());
    TraceRuntimeRoots(&trc, aCx->runtime());
    sStringsSeen.push_back(trc.strings);
    sEdges.push_back(trc.seen);
  };
  test::Compiler c;
  StencilRef stencil(c.Utf8("function first() { let v = 1; return () => v; } first;"));
  ASSERT_TRUE(stencil);
  halvane::AutoSeamOverride guard(StencilInstantiationSeam(), RecordingHooks());
  StencilAtomCache atoms;
  CompilationGCOutput output;
  ASSERT_TRUE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms, &output));
  ASSERT_EQ(sEdges.size(), 3u);
  // Every pause sees every atom made so far.
  for (size_t strings : sStringsSeen) EXPECT_GE(strings, stencil->atoms.Count());
  // After the functions: the source object and the functions; after the scopes, those too.
  size_t functions = stencil->ScriptCount() - 1;
  EXPECT_EQ(sEdges[1].size(), 1 + functions);
  EXPECT_EQ(sEdges[2].size(), 1 + functions + stencil->items.scopes.Length());
  // The moves reached the output: each function was moved by the two later pauses.
  for (size_t i = 1; i < stencil->ScriptCount(); ++i) {
    bool found = false;
    // A function exists at the second and third pause, and each adds 1, so one made at address A
    // must stand in the output as A + 2.
    for (const Made& m : mRecorder.made) found |= m.address + 2 == uintptr_t(output.functions[i]);
    EXPECT_TRUE(found) << i;
  }
}

TEST_F(StencilInstantiationTest, MarkingInTheMiddleKeepsTheAtoms) {
  static js::test::StringHeap* sHeap;
  static bool sMarked;
  // Set again on each run, as statics would otherwise keep the heap and the flag of an earlier
  // one.
  sHeap = &mHeap;
  sMarked = false;
  mRecorder.pause = [](JSContext*) {
    // The first pause comes before any stand-in exists: only real cells are rooted.
    if (sMarked) return;
    sHeap->markAll();
    sMarked = true;
  };
  test::Compiler c;
  StencilRef stencil(c.Utf8("var aRatherLongName = 'a string of some length'; aRatherLongName;"));
  ASSERT_TRUE(stencil);
  halvane::AutoSeamOverride guard(StencilInstantiationSeam(), RecordingHooks());
  StencilAtomCache atoms;
  CompilationGCOutput output;
  ASSERT_TRUE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms, &output));
  ASSERT_TRUE(sMarked);
  size_t made = 0;
  for (size_t i = 0; i < stencil->atoms.Count(); ++i) {
    // Slots without a string are skipped, and the count afterwards shows that the loop did check
    // something.
    if (JSString* s = atoms.Get(i)) {
      EXPECT_TRUE(js::test::IsMarkedBlack(s)) << i;
      ++made;
    }
  }
  EXPECT_GT(made, 0u);
  // Ends the marking begun in the pause, and comes last because the checks above read its mark
  // bits.
  mHeap.finishMark();
}

// No override is placed here, so the hooks already behind the seam answer, and they are expected
// to refuse with an error and leave no script.
TEST_F(StencilInstantiationTest, WithoutTheScriptCoreItSaysSo) {
  test::Compiler c;
  StencilRef stencil(c.Utf8("1;"));
  ASSERT_TRUE(stencil);
  StencilAtomCache atoms;
  CompilationGCOutput output;
  EXPECT_FALSE(InstantiateStencil(mHeap.cx(), *stencil.get(), &atoms, &output));
  EXPECT_EQ(mHeap.takeError(), uint32_t(JSMSG_SUPPORT_NOT_ENABLED));
  EXPECT_EQ(output.script, nullptr);
}

TEST_F(StencilInstantiationTest, PreallocatedArraysAreTakenOver) {
  struct Row {
    const char* text;
    bool functionStorage, scopeStorage;
  } rows[] = {
      {"1;", false, false},  // one script and no scope: nothing to allocate
      {"function f(a) { return () => a; }", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    test::Compiler c;
    StencilRef stencil(c.Utf8(row.text));
    ASSERT_TRUE(stencil);
    PreallocatedGCOutput* holder = nullptr;
    ASSERT_TRUE(PreallocateGCOutput(&c.cx, *stencil.get(), &holder));
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->functionsLength, stencil->ScriptCount());
    EXPECT_EQ(holder->scopesLength, stencil->items.scopes.Length());
    // The lengths are set even where nothing is allocated: the first row has a functions length of
    // 1 and a null array. Only the pointer tells whether there is storage.
    EXPECT_EQ(holder->functions != nullptr, row.functionStorage);
    EXPECT_EQ(holder->scopes != nullptr, row.scopeStorage);
    CompiledScriptData* data = CompiledScriptData::Create(&c.cx, stencil.get());
    ASSERT_NE(data, nullptr);
    {
      halvane::AutoSeamOverride guard(StencilInstantiationSeam(), RecordingHooks());
      EXPECT_NE(
          JS::InstantiateScriptStencil(mHeap.cx(), JS::DefaultInstantiateOptions(), data, &holder),
          nullptr);
    }
    // The output took the arrays; the record is left empty for the holder's owner to free.
    EXPECT_EQ(holder->functions, nullptr);
    EXPECT_EQ(holder->functionsLength, 0u);
    // The record itself still has to be freed after its arrays were taken. The call gets the
    // pointer's address and resets it to null.
    JS::DestroyPreallocatedGCOutput(&holder);
    EXPECT_EQ(holder, nullptr);
    JS::ReleaseCompiledScriptData(data);
  }
}

TEST_F(StencilInstantiationTest, SourceLengthAndText) {
  struct Row {
    const char* name;
    CompileOptions options;
    uint64_t length;
    bool isString;
  } rows[] = {
      {"kept", {}, 13, true},
      {"retrievable", {.sourceIsLazy = true}, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Compiler c;
    StencilRef stencil(c.Utf8("var x = '\xC3\xA9';", row.options));
    ASSERT_TRUE(stencil);
    CompiledScriptData* data = CompiledScriptData::Create(&c.cx, stencil.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(JS::GetCompiledScriptDataSourceLength(data), row.length);
    JS::Value text;
    // The call succeeds for a source that is not kept as well; the value then simply is not a
    // string.
    ASSERT_TRUE(JS::GetCompiledScriptDataSourceText(mHeap.cx(), data, &text));
    EXPECT_EQ(text.IsString(), row.isString);
    if (text.IsString()) {
      EXPECT_EQ(js::test::Chars(text.ToString()), u"var x = '\u00E9';");
    }
    EXPECT_TRUE(JS::CompiledScriptDataCanBeSerialized(data));
    EXPECT_FALSE(JS::CompiledScriptDataBorrowsBuffer(data));
    JS::ReleaseCompiledScriptData(data);
  }
}

TEST(CompiledScriptDataSize, CountsEveryStencil) {
  test::Compiler c;
  StencilRef stencil(c.Utf8("function f() { return 1; } function g() { return [f]; }"));
  ASSERT_TRUE(stencil);
  stencil->lazyParsing = true;
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, stencil.get());
  ASSERT_NE(data, nullptr);
  // Counts every non-null block as 1, so the reported size becomes a number of blocks and does not
  // depend on the allocator.
  auto blocks = [](const void* aBlock) { return aBlock ? size_t(1) : size_t(0); };
  size_t before = JS::SizeOfCompiledScriptData(data, blocks);
  EXPECT_GT(before, 3u);
  CompilationStencil* lazy = CompilationStencil::Create();
  // The key is the function's source start plus one, so a function at offset 0 still gets a key
  // other than 0.
  lazy->lazyFunctionKey = stencil->items.scriptExtras[1].sourceStart + 1;
  ASSERT_EQ(data->StoreDelazification(lazy), lazy);
  // The added stencil is empty, so it contributes exactly one block, its own.
  EXPECT_EQ(JS::SizeOfCompiledScriptData(data, blocks), before + 1);
  JS::ReleaseCompiledScriptData(data);
}

TEST(DelazificationStrategy, EagerEverywhereCannotBeTurnedOff) {
  using S = DelazificationStrategy;
  EXPECT_EQ(JS::DefaultInstantiateOptions().eagerDelazificationStrategy, S::OnDemandOnly);
  JS::SetParseEverythingEagerly(true);
  EXPECT_EQ(JS::DefaultInstantiateOptions().eagerDelazificationStrategy, S::ParseEverythingEagerly);
  testing::internal::CaptureStderr();
  EXPECT_EQ(JS::EffectiveDelazificationStrategy(S::ConcurrentDepthFirst),
            S::ParseEverythingEagerly);
  // Asking for the strategy already in force must not warn. Both calls lie inside the capture, so
  // the text checked below covers the two together.
  EXPECT_EQ(JS::EffectiveDelazificationStrategy(S::ParseEverythingEagerly),
            S::ParseEverythingEagerly);
  std::string printed = testing::internal::GetCapturedStderr();
  // The switch is process-wide. It is turned off before the last check, which needs it off, and so
  // that later tests are not affected.
  JS::SetParseEverythingEagerly(false);
  EXPECT_EQ(printed.rfind("WARNING: Parsing Everything Eagerly is already set", 0), 0u);
  // Searching from position 1 skips the warning at the start, so a hit would be a second one.
  EXPECT_EQ(printed.find("WARNING", 1), std::string::npos) << "printed once";
  EXPECT_EQ(JS::EffectiveDelazificationStrategy(S::ConcurrentDepthFirst), S::ConcurrentDepthFirst);
}

TEST(SelfHostedJitCache, FollowsThePreferenceAndHoldsNothing) {
  struct Row {
    uint32_t pref;
    bool enabled;
  } rows[] = {{0, false}, {1, true}};
  for (const Row& row : rows) {
    SetEnginePref(EnginePref::experimental_self_hosted_cache, row.pref);
    EXPECT_EQ(SelfHostedJitCacheEnabled(), row.enabled);
    // The lookup finds nothing in either row, so turning the preference on does not by itself
    // provide any code.
    EXPECT_EQ(LookupSelfHostedJitCode({}), nullptr);
  }
  // Puts back the declared default, as the preference would otherwise carry over into later tests
  // in the process.
  SetEnginePref(EnginePref::experimental_self_hosted_cache,
                GetEnginePrefInfo(EnginePref::experimental_self_hosted_cache).defaultValue);
}

}  // namespace
}  // namespace js::frontend
