// Lazy functions: a lazy compilation keeps the top level's bytecode and records every function
// without bytecode; compiling each one on its own later gives the bytecode, records and things an
// eager compilation gives it, and merging every such compilation gives the eager stencil.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/tests/LazyFunctionTestSupport.h"

namespace js::frontend {
namespace {

namespace fs = std::filesystem;
using test::BuildIdScope;
using test::Compiler;
using test::LazyOptions;
using test::ReadFile;

// Every function form whose bytecode depends on what surrounds it.
const char* const kScripts[] = {
    "function outer(a) { let k = 1; function inner(b) { return a + b + k; }\n"
    "  return inner(2) + 'text' + `t${k}` + /re+/g.source + 10n; }\n"
    "function other() { return 'other'; } outer(1);",
    // Block scopes with and without environments around closures, loops with per-iteration
    // bindings, catch parameters.
    "{ let a = 1; const b = 2; var f = function () { return a + b; }; }\n"
    "for (let i = 0; i < 3; i++) { setTimeout(() => i); }\n"
    "try { throw 1; } catch (e) { var g = () => e; }",
    // this, arguments and new.target reached from arrows; named lambdas; defaults with closures.
    "function f(x = () => y, y = 2) { var z = () => this.q + arguments.length + new.target;\n"
    "  return function named(n) { return n ? named(n - 1) : x(); }; }",
    // Generators, async functions and async arrows, with awaits and yields in closures.
    "function* gen(a) { yield a; yield* [1, 2]; const h = function* () { yield 3; }; }\n"
    "async function af(p) { await p; return async (q) => { await q; return p; }; }",
    // Classes: fields, static blocks, private methods, accessors, super, derived constructors.
    "class A { #p = 1; static s = 2; x = () => this.#p; #m() { return 1; }\n"
    "  get g() { return this.#m(); } static { this.t = 3; } constructor() { this.y = 1; } }\n"
    "class B extends A { constructor() { super(); this.z = () => super.g; } m() { return super.g; "
    "} }",
    // Object literal methods and accessors, computed keys, spread.
    "var o = { m() { return 1; }, get a() { return 2; }, set a(v) {}, ['k' + 1]: function () {},\n"
    "  async *ag() { yield 1; }, ...{ q: () => 0 } };",
    // Sloppy direct eval and with: names inside become dynamic.
    "function e(s) { var v = 1; eval(s); return function () { return v; }; }\n"
    "function w(o) { with (o) { return function () { return p; }; } }",
    // Block functions of sloppy code also bound as vars; labels; switch scopes.
    "function b() { { function inner() { return 1; } } return inner(); }\n"
    "function s(x) { switch (x) { case 1: let q = () => x; return q; } }",
    // Deep nesting, where the inner functions' enclosing scopes come from their parents'
    // compilations.
    "function l1() { let a = 1; return function l2() { let b = 2;\n"
    "  return function l3() { let c = 3; return () => a + b + c; }; }; }",
    "'use strict'; function strict(a, b) { return () => a + b; }",
};

// Compiles aText lazily and every lazy function on its own, then holds each against the eager
// compilation and the merge of all of them against the eager stencil.
void ExpectLazyMatchesEager(Compiler& aC, const char* aText) {
  SCOPED_TRACE(aText);
  StencilRef eager(aC.Utf8(aText));
  ASSERT_TRUE(eager) << "eager compile failed";
  StencilRef lazy(aC.Utf8(aText, LazyOptions()));
  ASSERT_TRUE(lazy);
  ASSERT_TRUE(lazy->lazyParsing);
  ASSERT_TRUE(lazy->Validate());
  ASSERT_EQ(lazy->ScriptCount(), eager->ScriptCount());
  // The top level is compiled as before.
  ASSERT_NE(lazy->items.sharedData.Get(0), nullptr);
  EXPECT_TRUE(
      lazy->items.sharedData.Get(0)->data->SameContents(*eager->items.sharedData.Get(0)->data));
  CompiledScriptData* data = CompiledScriptData::Create(&aC.cx, lazy.get());
  ASSERT_NE(data, nullptr);
  for (uint32_t i = 1; i < lazy->ScriptCount(); ++i) {
    const StencilScript& script = lazy->Script(i);
    if (script.scriptFlags & kScriptHasSharedData) continue;
    EXPECT_EQ(script.scriptFlags & kScriptWasEmittedWithEnclosing, kScriptWasEmittedWithEnclosing);
    DelazificationError error;
    CompilationStencil* d = DelazifyAndPublish(&aC.cx, data, i, &error);
    ASSERT_NE(d, nullptr) << "function " << i;
    EXPECT_EQ(error, DelazificationError::None);
    EXPECT_EQ(d->lazyFunctionKey, lazy->items.scriptExtras[i].sourceStart + 1);
    // Its inner functions are lazy again, and they are the lazy record's inner functions.
    for (uint32_t u = 1; u < d->ScriptCount(); ++u) {
      EXPECT_FALSE(d->Script(u).scriptFlags & kScriptHasSharedData);
    }
    test::ExpectSameFunction(*eager.get(), d->atoms, d->items, 0, false);
    // Asking again answers the published stencil.
    EXPECT_EQ(DelazifyAndPublish(&aC.cx, data, i, &error), d);
  }
  StencilRef merged(BuildMergedStencil(&aC.cx, data));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->Validate());
  ASSERT_EQ(merged->ScriptCount(), eager->ScriptCount());
  for (uint32_t i = 1; i < merged->ScriptCount(); ++i) {
    test::ExpectSameFunction(*eager.get(), merged->atoms, merged->items, i);
    EXPECT_FALSE(merged->Script(i).scriptFlags & kScriptHasLazyEnclosingScope);
  }
  JS::ReleaseCompiledScriptData(data);
}

TEST(LazyFunctions, EachFunctionCompiledOnItsOwnMatchesTheEagerCompilation) {
  BuildIdScope buildId;
  Compiler c;
  for (const char* text : kScripts) ExpectLazyMatchesEager(c, text);
}

TEST(LazyFunctions, ModulesAndUtf16) {
  BuildIdScope buildId;
  Compiler c;
  const char16_t kModule[] =
      u"import { a } from 'x'; export function f() { return () => a + g(); }\n"
      u"function g() { let \u00e9 = 1; return function () { return \u00e9; }; }";
  CompilationStencil* eager =
      CompileToStencil(&c.cx, {}, CompileTarget::Module, kModule, std::size(kModule) - 1);
  ASSERT_NE(eager, nullptr);
  CompilationStencil* lazy = CompileToStencil(&c.cx, LazyOptions(), CompileTarget::Module, kModule,
                                              std::size(kModule) - 1);
  ASSERT_NE(lazy, nullptr);
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, lazy);
  ASSERT_NE(data, nullptr);
  for (uint32_t i = 1; i < lazy->ScriptCount(); ++i) {
    DelazificationError error;
    CompilationStencil* d = DelazifyAndPublish(&c.cx, data, i, &error);
    ASSERT_NE(d, nullptr);
    test::ExpectSameFunction(*eager, d->atoms, d->items, 0, false);
  }
  StencilRef merged(BuildMergedStencil(&c.cx, data));
  ASSERT_TRUE(merged);
  for (uint32_t i = 1; i < merged->ScriptCount(); ++i) {
    test::ExpectSameFunction(*eager, merged->atoms, merged->items, i);
  }
  JS::ReleaseCompiledScriptData(data);
  ReleaseCompilationStencil(lazy);
  ReleaseCompilationStencil(eager);
}

TEST(LazyFunctions, WhatStaysEager) {
  BuildIdScope buildId;
  Compiler c;
  // A class with private accessors has them installed by its enclosing code, which stays
  // eager; eval code and the strategy that parses everything compile everything.
  StencilRef accessors(
      c.Utf8("function holder() { class C { get #a() { return 1; } m() { return this.#a; } } }\n"
             "function plain() { return 1; }",
             LazyOptions()));
  ASSERT_TRUE(accessors);
  ASSERT_TRUE(accessors->lazyParsing);
  uint32_t holder = test::ScriptsByStart(accessors->items).begin()->second;
  EXPECT_TRUE(accessors->Script(holder).scriptFlags & kScriptHasSharedData);
  EXPECT_FALSE(accessors->Script(accessors->ScriptCount() - 1).scriptFlags & kScriptHasSharedData);

  const char16_t kEval[] = u"function f() { return 1; }";
  StencilRef eval(
      CompileToStencil(&c.cx, LazyOptions(), CompileTarget::Eval, kEval, std::size(kEval) - 1));
  ASSERT_TRUE(eval);
  EXPECT_FALSE(eval->lazyParsing);
  EXPECT_TRUE(eval->Script(1).scriptFlags & kScriptHasSharedData);

  StencilRef eager(c.Utf8("function f() { return 1; }"));
  EXPECT_FALSE(eager->lazyParsing);
  EXPECT_TRUE(eager->Script(1).scriptFlags & kScriptHasSharedData);
}

TEST(LazyFunctions, DelazificationAnswers) {
  BuildIdScope buildId;
  Compiler c;
  // The top level has its bytecode in the initial stencil: that stencil is the answer.
  StencilRef lazy(c.Utf8("function f() { return 1; }", LazyOptions()));
  ASSERT_TRUE(lazy);
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, lazy.get());
  DelazificationError error;
  CompilationStencil* top = DelazifyFromStencil(&c.cx, data, 0, &error);
  EXPECT_EQ(top, lazy.get());
  ReleaseCompilationStencil(top);
  JS::ReleaseCompiledScriptData(data);

  // A text that is not kept (or that only the embedding can hand back) leaves nothing to
  // compile from later: such a script has no lazy functions.
  for (bool discarded : {true, false}) {
    CompileOptions notKept = LazyOptions();
    notKept.discardSource = discarded;
    notKept.sourceIsLazy = !discarded;
    StencilRef eager(c.Utf8("function f() { return 1; }", notKept));
    ASSERT_TRUE(eager);
    EXPECT_FALSE(eager->lazyParsing);
    EXPECT_TRUE(eager->Script(1).scriptFlags & kScriptHasSharedData);
  }

  // Without text there is nothing to compile from.
  StencilRef noText(c.Utf8("function f() { return 1; }", LazyOptions()));
  ASSERT_TRUE(noText);
  noText->source.data.SetRetrievableOrMissing(ScriptSourceDataKind::Missing);
  data = CompiledScriptData::Create(&c.cx, noText.get());
  EXPECT_EQ(DelazifyFromStencil(&c.cx, data, 1, &error), nullptr);
  EXPECT_EQ(error, DelazificationError::NoSourceText);
  EXPECT_FALSE(c.cx.HadErrors());
  JS::ReleaseCompiledScriptData(data);
}

// A lazy stencil read back from its serialised form compiles its functions as the original.
TEST(LazyFunctions, ASerialisedLazyStencilDelazifies) {
  BuildIdScope buildId;
  Compiler c;
  const char* text = kScripts[8];
  StencilRef eager(c.Utf8(text));
  StencilRef lazy(c.Utf8(text, LazyOptions()));
  ASSERT_TRUE(eager && lazy);
  TranscodeBuffer bytes;
  ASSERT_EQ(SerializeStencil(&c.cx, *lazy.get(), &bytes), TranscodeStatus::Ok);
  CompilationStencil* decoded = nullptr;
  ASSERT_EQ(DeserializeCompilationStencil(&c.cx, {}, bytes.Begin(), bytes.Length(), &decoded),
            TranscodeStatus::Ok);
  ASSERT_TRUE(decoded->lazyParsing);
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, decoded);
  ReleaseCompilationStencil(decoded);
  ASSERT_NE(data, nullptr);
  for (uint32_t i = 1; i < eager->ScriptCount(); ++i) {
    DelazificationError error;
    CompilationStencil* d = DelazifyAndPublish(&c.cx, data, i, &error);
    ASSERT_NE(d, nullptr);
    test::ExpectSameFunction(*eager.get(), d->atoms, d->items, 0, false);
  }
  JS::ReleaseCompiledScriptData(data);
}

TEST(LazyFunctions, DelazificationOutOfMemoryAtEveryAllocation) {
  BuildIdScope buildId;
  Compiler c;
  StencilRef lazy(c.Utf8("function f(a) { let b = [a, {c: 1}]; return () => b; }", LazyOptions()));
  ASSERT_TRUE(lazy);
  for (uint64_t n = 1;; ++n) {
    CompiledScriptData* data = CompiledScriptData::Create(&c.cx, lazy.get());
    ASSERT_NE(data, nullptr);
    c.cx.SetFailAllocationAtForTesting(n);
    DelazificationError error;
    CompilationStencil* d = DelazifyFromStencil(&c.cx, data, 1, &error);
    bool failed = c.cx.AllocationCountForTesting() >= n;
    c.cx.SetFailAllocationAtForTesting(0);
    if (d) ReleaseCompilationStencil(d);
    JS::ReleaseCompiledScriptData(data);
    if (!failed) {
      EXPECT_NE(d, nullptr);
      break;
    }
    if (!d) {
      EXPECT_EQ(error, DelazificationError::CompilationFailed);
      EXPECT_TRUE(c.cx.HadOutOfMemory()) << n;
    }
    c.cx.ClearErrors();
  }
}

// Holds every function the lazy compiler emits against the eager compilation.
class CompareSink final : public LazyFunctionSink {
 public:
  CompareSink(CompilationContext* aCx, const CompilationStencil& aEager,
              const ParserAtomTable& aAtoms)
      : mCx(aCx), mEager(aEager), mAtoms(aAtoms) {}
  GrowableCompilationStencil* StencilFor(size_t) override {
    mStencil.~GrowableCompilationStencil();
    new (&mStencil) GrowableCompilationStencil(mCx);
    return &mStencil;
  }
  bool Emitted(size_t, GrowableCompilationStencil* aStencil) override {
    test::ExpectSameFunction(mEager, mAtoms, *aStencil, 0, false);
    ++mCompared;
    return !::testing::Test::HasFatalFailure();
  }
  size_t Compared() const { return mCompared; }

 private:
  CompilationContext* mCx;
  const CompilationStencil& mEager;
  const ParserAtomTable& mAtoms;
  GrowableCompilationStencil mStencil{mCx};
  size_t mCompared = 0;
};

// Every function of the Octane programs, compiled on its own after a lazy compilation, has the
// eager compilation's bytecode. One parse per program serves all its functions.
TEST(LazyFunctions, OctaneFunctionsMatchTheEagerCompilation) {
  BuildIdScope buildId;
  fs::path dir = VORNIX_OCTANE_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no Octane sources";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".js") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string text = ReadFile(entry.path());
    Compiler c;
    StencilRef eager(c.Utf8(text.c_str()));
    if (!eager) continue;  // a file the engine does not compile yet
    ++files;
    StencilRef lazy(c.Utf8(text.c_str(), LazyOptions()));
    ASSERT_TRUE(lazy);
    ASSERT_EQ(lazy->ScriptCount(), eager->ScriptCount());
    EXPECT_TRUE(
        lazy->items.sharedData.Get(0)->data->SameContents(*eager->items.sharedData.Get(0)->data));
    std::vector<uint32_t> starts;
    for (uint32_t i = 1; i < lazy->ScriptCount(); ++i) {
      if (!(lazy->Script(i).scriptFlags & kScriptHasSharedData)) {
        starts.push_back(lazy->items.scriptExtras[i].sourceStart);
      }
    }
    StencilRef holder(CompilationStencil::Create());
    CompareSink sink(&c.cx, *eager.get(), holder->atoms);
    EmitOptions options;
    options.lazyFunctions = true;
    ASSERT_TRUE(CompileLazyFunctionsToStencils(
        &c.cx, &holder->atoms, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
        options, starts.data(), starts.size(), &sink));
    EXPECT_EQ(sink.Compared(), starts.size());
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace js::frontend
