// Stencils instantiated into the script core: the real source object, scope cells and
// JSScripts of function-free global scripts (bytecode, things, lines and columns, source text),
// the refusals for what the core cannot make yet, and a collection in the middle that finds
// everything made so far.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "js/src/frontend/ScriptInstantiation.h"
#include "js/src/frontend/tests/StencilTestSupport.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::frontend {
namespace {

// Latin-1 characters are widened one by one through the iterator-range constructor, so a text
// compares equal whichever way its string is stored.
std::u16string Chars(const JSString* aString) {
  if (aString->HasLatin1Chars()) {
    const Latin1Char* chars = aString->Latin1Chars();
    return std::u16string(chars, chars + aString->Length());
  }
  return std::u16string(aString->TwoByteChars(), aString->Length());
}

// Runs stencils through the script core on a real test heap and keeps a record of the scripts,
// strings and atom caches that result, because TearDown has to finalize them by hand. A test that
// makes a string itself must add it to mStrings, as SourceText does.
class ScriptInstantiationTest : public testing::Test {
 public:
  // Public because the pause callback of the collection test reaches it through a plain fixture
  // pointer. It needs at least one call to Instantiate before it; during a pause it is the cache
  // being filled.
  StencilAtomCache& LastAtoms() { return mAtoms.back().cache; }

 protected:
  void SetUp() override {
    // The cache is one per process and outlives a single test, so it is created only when no
    // earlier test has done so.
    if (!SharedImmutableStringsCache::hasSingleton()) {
      ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
    }
    InstallScriptModel();
    InstallStringFinalizer();
  }
  // The test heap does not sweep at teardown: what the tests made is finalized here.
  void TearDown() override {
    // TearDown runs before the members are destroyed, so these are still the hooks SetUp installed
    // and the cells are still there to finalize.
    const gc::CellSweepingHooks& sweeping = gc::GetCellSweepingHooks();
    for (BaseScript* script : mScripts) sweeping.finalizeScript(script);
    for (auto& atoms : mAtoms) {
      // A slot may be null, for instance when instantiation stopped early. Strings that carry the
      // atom bit are left out, and the rest join the strings the tests made.
      for (size_t i = 0; i < atoms.count; ++i) {
        JSString* string = atoms.cache.Get(i);
        if (string && !(string->Flags() & JSString::kAtomBit)) mStrings.push_back(string);
      }
    }
    for (JSString* string : mStrings) sweeping.finalizeString(string);
  }

  // Instantiates aStencil with the script core's hooks (aPause runs between the steps), with a
  // fresh atom cache.
  bool Instantiate(
      const CompilationStencil& aStencil, CompilationGCOutput* aOutput,
      void (*aPause)(JSContext*) = [](JSContext*) {}) {
    // Starts from the script core's own hooks and replaces just the pause. The pause is a plain
    // function pointer, so a lambda passed here cannot capture, and its state has to travel
    // through a static.
    StencilInstantiationHooks hooks = ScriptCoreInstantiationHooks();
    hooks.midInstantiation = aPause;
    // The override lasts until this function returns, so code after the call sees the previous
    // hooks again.
    halvane::AutoSeamOverride guard(StencilInstantiationSeam(), hooks);
    mAtoms.emplace_back();
    // The count is stored before instantiation starts, so TearDown can walk the cache even when
    // the call fails.
    mAtoms.back().count = aStencil.atoms.Count();
    bool ok = InstantiateStencil(mHeap.cx(), aStencil, &mAtoms.back().cache, aOutput);
    // Depends on the pointer and not on ok, so a script that exists is finalized whatever the
    // result was.
    if (aOutput->script) mScripts.push_back(static_cast<BaseScript*>(aOutput->script));
    return ok;
  }

  // Reads the part of the source that the script's extent covers, sourceStart up to sourceEnd. For
  // a global script that is the whole text. A failed read gives "(none)", which shows up as a
  // plain mismatch in the caller's comparison.
  std::u16string SourceText(const JSScript* aScript) {
    ScriptSource* source = ScriptSourceObject::sourceOf(aScript->sourceObject());
    JSString* text = source->textSubstringNoDeflate(
        mHeap.cx(), nullptr, aScript->extent().sourceStart, aScript->extent().sourceEnd);
    if (!text) return u"(none)";
    mStrings.push_back(text);
    return Chars(text);
  }

  // Restored after each test: the script model installs its own tracing and finalization.
  halvane::AutoSeamOverride<gc::ObjectModelHooks> mModel{gc::ObjectModelSeam(),
                                                         gc::GetObjectModelHooks()};
  halvane::AutoSeamOverride<gc::CellSweepingHooks> mSweeping{gc::CellSweepingSeam(),
                                                             gc::GetCellSweepingHooks()};
  js::test::ObjectTestHeap mHeap;
  struct Atoms {
    StencilAtomCache cache;
    size_t count = 0;
  };
  // A deque, because adding a cache at the end leaves the earlier ones where they are and
  // references to them stay valid.
  std::deque<Atoms> mAtoms;
  std::vector<BaseScript*> mScripts;
  std::vector<JSString*> mStrings;
};

// The line and column of the first instruction of each line the script's notes give.
struct LineColumn {
  uint32_t line;
  uint32_t column;
};

TEST_F(ScriptInstantiationTest, GlobalScriptsBecomeScriptsOfTheirStencils) {
  struct Row {
    std::u16string text;
    bool utf16;
    uint32_t lastLine;
  } rows[] = {
      {u"1 + 2;", false, 1},
      {u"print('hello');", false, 1},
      {u"a = 1;\nb = a + 2;\n\nc(b);", false, 4},
      {u"if (x) {\n  y();\n} else {\n  z();\n}", false, 4},
      {u"for (;;) { if (done()) break; }", false, 1},
      {u"say('\u00e9t\u00e9 \u2603');\nsay(2);", true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
    test::Compiler c;
    std::string utf8;
    // Narrowing is exact for ASCII. For the UTF-16 row the result is garbled but goes unused,
    // since both the compile and the length check take row.text there.
    for (char16_t u : row.text) utf8.push_back(char(u));  // ASCII rows only
    StencilRef stencil(row.utf16 ? c.Utf16(row.text) : c.Utf8(utf8.c_str()));
    ASSERT_TRUE(stencil);
    // Without functions the top-level script at index 0 is the only one, which is why index 0 is
    // used for the bytecode and the things below.
    ASSERT_EQ(stencil->ScriptCount(), 1u);
    CompilationGCOutput output;
    ASSERT_TRUE(Instantiate(*stencil.get(), &output)) << mHeap.takeErrorNumber();
    auto* script = static_cast<JSScript*>(static_cast<BaseScript*>(output.script));
    ASSERT_NE(script, nullptr);
    EXPECT_FALSE(script->isLazy());
    EXPECT_EQ(script->function(), nullptr);
    EXPECT_EQ(script->sourceObject(), output.sourceObject);

    const ImmutableScriptData& image = *stencil->items.sharedData.Get(0)->data;
    EXPECT_EQ(script->codeLength(), image.code.Length());
    EXPECT_EQ(memcmp(script->code(), image.code.Begin(), image.code.Length()), 0);
    EXPECT_EQ(script->nfixed(), image.nfixed);
    // Called for the count it writes; the returned span itself is not needed.
    uint32_t thingCount = 0;
    (void)stencil->GCThingSpan(0, &thingCount);
    EXPECT_EQ(script->data()->thingCount, thingCount);
    // The body scope is the global scope the stencil describes.
    ASSERT_NE(script->bodyScope(), nullptr);
    EXPECT_EQ(ScopeView(script->bodyScope()).kind(), ScopeKind::Global);

    // Lines from the notes: the first instruction on line 1, the last on the last line.
    uint32_t column = 0;
    EXPECT_EQ(script->lineAtPC(script->code(), &column), 1u);
    EXPECT_EQ(column, 1u);
    const uint8_t* last = script->code() + script->codeLength() - 1;
    EXPECT_EQ(script->lineAtPC(last, &column), row.lastLine);

    EXPECT_EQ(SourceText(script), row.text);
    ScriptSource* source = ScriptSourceObject::sourceOf(script->sourceObject());
    // Length is in units of the stored encoding, bytes for UTF-8 and char16_t for UTF-16. The last
    // row has 14 units up to and including its newline and 7 after it, so 21.
    EXPECT_EQ(source->length(), row.utf16 ? row.text.size() : utf8.size());
  }
}

TEST_F(ScriptInstantiationTest, TheSourceKeepsTheStencilsNamesAndPosition) {
  test::Compiler c;
  CompileOptions options;
  options.fileName = "https://example.test/app.js";
  options.lineno = 7;
  options.column = 3;
  StencilRef stencil(c.Utf8("go();", options));
  ASSERT_TRUE(stencil);
  CompilationGCOutput output;
  ASSERT_TRUE(Instantiate(*stencil.get(), &output));
  ScriptSource* source = ScriptSourceObject::sourceOf(output.sourceObject);
  EXPECT_STREQ(source->filename(), "https://example.test/app.js");
  EXPECT_EQ(source->startLine(), 7u);
  EXPECT_EQ(source->startColumn(), 3u);
  uint32_t column = 0;
  auto* script = static_cast<JSScript*>(static_cast<BaseScript*>(output.script));
  EXPECT_EQ(script->lineAtPC(script->code(), &column), 7u);
  EXPECT_EQ(column, 3u);
}

TEST_F(ScriptInstantiationTest, EveryFormOfTheStencilsTextBecomesTheSameFormOfTheSource) {
  struct Row {
    const char* name;
    bool compress;
    bool sourceIsLazy;
    bool discardSource;
    bool twoByte;
    ScriptSource::Tag tag;
  } rows[] = {
      {"plain UTF-8", false, false, false, false, ScriptSource::UncompressedUtf8},
      {"plain UTF-16", false, false, false, true, ScriptSource::UncompressedUtf16},
      // The stencil's single deflate stream arrives inflated; the source compresses on its own.
      {"compressed UTF-8", true, false, false, false, ScriptSource::UncompressedUtf8},
      {"compressed UTF-16", true, false, false, true, ScriptSource::UncompressedUtf16},
      {"retrievable UTF-8", false, true, false, false, ScriptSource::RetrievableUtf8},
      {"retrievable UTF-16", false, true, false, true, ScriptSource::RetrievableUtf16},
      {"missing", false, false, true, false, ScriptSource::Missing},
  };
  const std::u16string text = u"check(\u00e9l\u00e8ve);\nnext(1);";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Compiler c;
    CompileOptions options;
    options.sourceIsLazy = row.sourceIsLazy;
    options.discardSource = row.discardSource;
    // The same text as above in UTF-8. The letters after the escapes, l and v, are not hex digits,
    // so each escape ends where it should without splitting the literal.
    std::string utf8 = "check(\xc3\xa9l\xc3\xa8ve);\nnext(1);";
    StencilRef stencil(row.twoByte ? c.Utf16(text, options) : c.Utf8(utf8.c_str(), options));
    ASSERT_TRUE(stencil);
    if (row.compress) {
      ASSERT_TRUE(stencil->source.data.Compress(stencil->Storage()));
      // Makes sure the row really starts from compressed text; otherwise it would just repeat the
      // plain row.
      ASSERT_TRUE(stencil->source.data.IsCompressed());
    }
    CompilationGCOutput output;
    ASSERT_TRUE(Instantiate(*stencil.get(), &output)) << mHeap.takeErrorNumber();
    ScriptSource* source = ScriptSourceObject::sourceOf(output.sourceObject);
    EXPECT_EQ(source->tag(), row.tag);
    // Retrievable and missing sources hold no text to compare, so for them the tag is the whole
    // check.
    if (source->hasSourceText()) {
      EXPECT_EQ(SourceText(static_cast<JSScript*>(static_cast<BaseScript*>(output.script))), text);
      // The two accented letters take two bytes each in UTF-8, so the same text is 22 units long
      // in UTF-16 and 24 in UTF-8.
      EXPECT_EQ(source->length(), row.twoByte ? text.size() : utf8.size());
    }
  }
}

TEST_F(ScriptInstantiationTest, ScriptsWithEqualBytecodeShareOneBlock) {
  test::Compiler c;
  StencilRef first(c.Utf8("tick();"));
  StencilRef second(c.Utf8("tick();"));
  ASSERT_TRUE(first && second);
  CompilationGCOutput a, b;
  ASSERT_TRUE(Instantiate(*first.get(), &a));
  ASSERT_TRUE(Instantiate(*second.get(), &b));
  auto* sa = static_cast<BaseScript*>(a.script);
  auto* sb = static_cast<BaseScript*>(b.script);
  EXPECT_NE(sa, sb);
  EXPECT_NE(a.sourceObject, b.sourceObject);
  // Compares addresses, not contents: two separate compilations of the same text must end up
  // pointing at one block, while the scripts and source objects stay distinct.
  EXPECT_EQ(sa->sharedData(), sb->sharedData());
}

TEST_F(ScriptInstantiationTest, WhatTheCoreCannotMakeYetFailsWithTheSeamsMessage) {
  const char* texts[] = {
      "function f() {}",           // function objects
      "go(() => 1);",              // an arrow is a function too
      "let x = 1;",                // a scope with bindings
      "{ const y = 2; use(y); }",  // the same inside a block
      "var r = /ab+c/;",           // regular expressions
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    test::Compiler c;
    StencilRef stencil(c.Utf8(text));
    // These texts compile without trouble. The refusal comes from instantiation, so a failure to
    // compile would be a different problem and stops the test.
    ASSERT_TRUE(stencil);
    CompilationGCOutput output;
    EXPECT_FALSE(Instantiate(*stencil.get(), &output));
    // Taking the error inside the loop ties it to its own row, as the rows share one heap and
    // context.
    EXPECT_EQ(mHeap.takeErrorNumber(), uint32_t(JSMSG_SUPPORT_NOT_ENABLED));
    EXPECT_EQ(output.script, nullptr);
  }
}

TEST_F(ScriptInstantiationTest, ACollectionInTheMiddleFindsEverythingMadeSoFar) {
  struct Seen {
    js::test::ObjectTestHeap* heap;
    CompilationGCOutput* output;
    ScriptInstantiationTest* fixture;
    size_t atomCount;
    // What was found unmarked is collected by name and compared after the run, so a failure lists
    // every missed thing at once.
    std::vector<std::string> unmarked;
    int pauses = 0;
  };
  // The pause callback cannot capture, so it finds the test's state through this static.
  static Seen* sSeen = nullptr;
  test::Compiler c;
  // The blocks declare nothing, so no scope needs bindings, which the core would refuse. The
  // string and the three names give the stencil several atoms to check.
  StencilRef stencil(c.Utf8("{ first(); }\n{ second('some long string', third); }"));
  ASSERT_TRUE(stencil);
  CompilationGCOutput output;
  Seen seen{&mHeap, &output, this, stencil->atoms.Count(), {}, 0};
  sSeen = &seen;
  bool ok = Instantiate(*stencil.get(), &output, [](JSContext*) {
    Seen& s = *sSeen;
    ++s.pauses;
    // The marks are read between markAll and finishCollection, while they still describe this
    // collection.
    s.heap->markAll();
    auto check = [&s](const gc::Cell* aCell, const std::string& aWhat) {
      // Null entries are things not made yet at an early pause and do not count as missed.
      if (aCell && !gc::IsMarkedBlack(aCell)) s.unmarked.push_back(aWhat);
    };
    check(s.output->sourceObject, "source object");
    for (size_t i = 0; i < s.output->scopes.Length(); ++i) {
      check(s.output->scopes[i], "scope " + std::to_string(i));
    }
    for (size_t i = 0; i < s.atomCount; ++i) {
      check(reinterpret_cast<const gc::Cell*>(s.fixture->LastAtoms().Get(i)),
            "atom " + std::to_string(i));
    }
    s.heap->finishCollection();
  });
  // The state is a local of this test, so the static must not keep pointing at it.
  sSeen = nullptr;
  ASSERT_TRUE(ok) << mHeap.takeErrorNumber();
  EXPECT_EQ(seen.pauses, 3);
  EXPECT_EQ(seen.unmarked, std::vector<std::string>{});
  // The script reaches its source object and every thing of its list.
  auto* script = static_cast<JSScript*>(static_cast<BaseScript*>(output.script));
  js::test::EdgeRecorder edges(mHeap.rt());
  gc::TraceCellChildren(&edges, JS::GCCellPtr(script));
  uint32_t thingCount = 0;
  (void)stencil->GCThingSpan(0, &thingCount);
  // One edge for the source object plus one per listed thing. An exact count also catches an edge
  // that is traced twice or should not exist.
  ASSERT_EQ(edges.names.size(), 1 + thingCount);
  EXPECT_EQ(edges.names[0], "sourceObject");
  EXPECT_EQ(edges.things[0].asCell(), output.sourceObject);
}

}  // namespace
}  // namespace js::frontend
