// The compile drivers and the finished stencil: both unit types, errors on a JS context, the
// allocation-failure walk, cloning and the source forms kept with a stencil.
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/frontend/BytecodeDisassembler.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/tests/StencilTestSupport.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/TestCells.h"

namespace js::frontend {
namespace {

using test::Compiler;

// Compiles short scripts through the drivers and checks both what comes back and what is left on
// the context that was used. The stencil tests give each compilation a fresh Compiler unless the
// shared context is the point, while the last tests use a JSContext that their fixture makes and
// destroys. A null result is read together with the context, which tells a syntax error, exhausted
// memory and unused extra bindings apart. Widen turns each byte into one UTF-16 unit, which
// matches decoding only for ASCII, so texts passed to it must stay ASCII.
std::u16string Widen(const char* aText) {
  std::u16string out;
  for (const char* p = aText; *p; ++p) out += char16_t(uint8_t(*p));
  return out;
}

// The allocation-failure walk picks entry 2 by index, so inserting or reordering entries changes
// what that walk covers.
const char* const kScripts[] = {
    "var a = 1; function f(x) { return x + a; } f(2);",
    "let o = {p: [1, 2n, /re/g], get q() { return `t${this.p}`; }};",
    "class C { #x = 1; m() { return this.#x; } } for (const k of [1]) { try { k(); } catch {} }",
    "function* g() { yield* [1]; } async function h() { await 0; }",
};

// Both encodings are compiled on one context, so the single error check covers both runs.
TEST(CompileDriver, Utf8AndUtf16GiveTheSameStencil) {
  for (const char* text : kScripts) {
    SCOPED_TRACE(text);
    Compiler c;
    StencilRef narrow(c.Utf8(text));
    StencilRef wide(c.Utf16(Widen(text)));
    ASSERT_TRUE(narrow && wide);
    EXPECT_FALSE(c.cx.HadErrors());
    // This must hold although the source kinds checked below differ, so the comparison cannot
    // depend on the form in which the text is kept.
    EXPECT_TRUE(narrow->SameContents(*wide.get()));
    EXPECT_TRUE(narrow->Validate());
    EXPECT_EQ(narrow->source.data.Kind(), ScriptSourceDataKind::UncompressedUtf8);
    EXPECT_EQ(wide->source.data.Kind(), ScriptSourceDataKind::UncompressedUtf16);
    EXPECT_EQ(narrow->source.data.Length(), strlen(text));
  }
}

TEST(CompileDriver, SourceFormFollowsTheOptions) {
  struct Row {
    const char* name;
    bool lazy, discard;
    ScriptSourceDataKind kind;
  } rows[] = {
      {"kept", false, false, ScriptSourceDataKind::UncompressedUtf8},
      {"retrievable", true, false, ScriptSourceDataKind::RetrievableUtf8},
      {"discarded", false, true, ScriptSourceDataKind::Missing},
  };
  // Each row sets at most one of the two flags, so nothing here fixes which one wins when both are
  // set.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Compiler c;
    CompileOptions options;
    options.sourceIsLazy = row.lazy;
    options.discardSource = row.discard;
    options.fileName = "a.js";
    // This is 2147483648, above the largest column expected below, 1073741823 (2^30 - 1).
    options.column = 0x80000000;
    StencilRef s(c.Utf8("x;", options));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->source.data.Kind(), row.kind);
    EXPECT_STREQ(s->source.fileName, "a.js");
    // A start column past the limit is clamped, in the source and in the top level.
    EXPECT_EQ(s->source.startColumn, 0x3FFFFFFFu);
    EXPECT_EQ(s->items.scriptExtras[0].column, 0x3FFFFFFFu);
  }
}

TEST(CompileDriver, ErrorsStayOnTheCallersContext) {
  Compiler c;
  CompileOptions options;
  options.fileName = "bad.js";
  options.lineno = 10;
  EXPECT_EQ(c.Utf8("var x = ;", options), nullptr);
  ASSERT_TRUE(c.cx.HasError());
  EXPECT_STREQ(c.cx.Error()->fileName, "bad.js");
  EXPECT_EQ(c.cx.Error()->lineNumber, 10u);
  // Columns count from 1: in "var x = ;" the equals sign is at 7, the space at 8 and the
  // unexpected semicolon at 9.
  EXPECT_EQ(c.cx.Error()->columnNumber, 9u);
}

// Failing each allocation in turn ends every compilation cleanly: a stencil, or out of memory
// and nothing else. The address sanitizer checks that nothing leaks on the way out.
TEST(CompileDriver, EveryAllocationFailureEndsInOutOfMemory) {
  const char* text = kScripts[2];
  Compiler counting;
  // No run reaches this index, so nothing fails and the run serves to count allocations and to
  // give the reference stencil.
  counting.cx.SetFailAllocationAtForTesting(UINT64_MAX);
  StencilRef reference(counting.Utf8(text));
  ASSERT_TRUE(reference);
  uint64_t total = counting.cx.AllocationCountForTesting();
  // A counter that stayed at zero would shrink the loop below to a single run and let the test
  // pass without trying much.
  ASSERT_GT(total, 10u);
  // With a total of 500, n would run from 1 to 501; the extra step asks for a failure just past
  // the last counted allocation.
  for (uint64_t n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE(n);
    Compiler c;
    c.cx.SetFailAllocationAtForTesting(n);
    StencilRef s(c.Utf8(text));
    // A stencil may come back even though an allocation was made to fail, but then it must be
    // complete and no error may be recorded.
    if (s) {
      EXPECT_FALSE(c.cx.HadErrors());
      EXPECT_TRUE(s->SameContents(*reference.get()));
    } else {
      EXPECT_TRUE(c.cx.HadOutOfMemory());
      // Running out of memory is recorded apart from ordinary errors, so no error record may exist
      // beside it.
      EXPECT_FALSE(c.cx.HasError());
    }
  }
}

TEST(CompilationStencil, CloneIsEqualAndIndependent) {
  Compiler c;
  // The string, the names and the regular expression make sure that the atom and thing tables have
  // entries to clone.
  StencilRef original(c.Utf8("var someLongName = 'a string value'; /x+/y.test(anotherName);"));
  ASSERT_TRUE(original);
  StencilRef copy(CompilationStencil::Create());
  ASSERT_TRUE(copy);
  ASSERT_TRUE(CloneStencil(*original.get(), copy.get()));
  EXPECT_TRUE(copy->SameContents(*original.get()));
  ASSERT_GT(copy->atoms.Count(), 0u);
  // The records are pointers, so different addresses show that the copy has atoms of its own and
  // does not borrow the original's.
  EXPECT_NE(copy->atoms.Records()[0], original->atoms.Records()[0]);
  // Flipping a bit in the copy must make the two differ. If they shared storage, the original
  // would change as well and they would still compare equal.
  copy->items.gcThings[0] ^= 1;
  EXPECT_FALSE(copy->SameContents(*original.get()));
}

TEST(CompilationStencil, ValidateRejectsIndexesOutOfRange) {
  struct Row {
    const char* name;
    void (*spoil)(CompilationStencil*);
  } rows[] = {
      {"thing list past the end",
       [](CompilationStencil* s) { s->items.scripts[0].gcThingsLength += 1000; }},
      {"function index",
       [](CompilationStencil* s) { s->items.gcThings[0] = kThingFunctionTag | 999; }},
      {"scope index", [](CompilationStencil* s) { s->items.gcThings[0] = kThingScopeTag | 999; }},
      {"atom index", [](CompilationStencil* s) { s->items.gcThings[0] = kTableAtomBase + 99999; }},
      {"unknown thing kind", [](CompilationStencil* s) { s->items.gcThings[0] = 0x90000000; }},
      {"enclosing scope",
       [](CompilationStencil* s) {
         // The index has a meaning only while the flag is set, so the flag is forced on to make
         // sure that the bad index is looked at.
         s->items.scopes[0].flags |= kScopeHasEnclosing;
         s->items.scopes[0].enclosingScopeIndex = 999;
       }},
      {"scope kind", [](CompilationStencil* s) { s->items.scopes[0].kind = ScopeKind(40); }},
      {"bad opcode",
       [](CompilationStencil* s) { s->items.sharedData.Get(0)->data->code[0] = 0xFF; }},
      {"lazy enclosing scope",
       [](CompilationStencil* s) {
         // As with the enclosing scope, the flag is what brings the field into use.
         s->items.scripts[1].scriptFlags |= kScriptHasLazyEnclosingScope;
         s->items.scripts[1].lazyEnclosingScope = kThingScopeTag | 999;
       }},
      {"source extent", [](CompilationStencil* s) { s->items.scriptExtras[1].sourceStart = ~0u; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Compiler c;
    StencilRef s(c.Utf8("function f() { let a = 1; return () => a; } f();"));
    // The stencil must be valid before it is spoiled, so that the rejection below can come only
    // from the row's change.
    ASSERT_TRUE(s && s->Validate());
    // The rows write to element 0 of these tables without checking, so both must have entries.
    ASSERT_FALSE(s->items.gcThings.Empty());
    ASSERT_FALSE(s->items.scopes.Empty());
    row.spoil(s.get());
    EXPECT_FALSE(s->Validate());
  }
}

TEST(CompiledScriptData, HoldsItsStencilUntilTheLastRelease) {
  Compiler c;
  StencilRef u(c.Utf8("1;"));
  ASSERT_TRUE(u);
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, u.get());
  ASSERT_NE(data, nullptr);
  // One reference belongs to u and the other was added by the new holder.
  EXPECT_EQ(u->RefCountForTesting(), 2u);
  JS::AddRefCompiledScriptData(data);
  JS::ReleaseCompiledScriptData(data);
  // The holder has a count of its own: adding and dropping a reference to it leaves the stencil's
  // count at 2.
  EXPECT_EQ(u->RefCountForTesting(), 2u);
  // This is the holder's last reference. It gives up its share of the stencil, and data must not
  // be used afterwards.
  JS::ReleaseCompiledScriptData(data);
  EXPECT_EQ(u->RefCountForTesting(), 1u);
}

std::string Listing(const CompilationStencil& aStencil) {
  EngineVector<char, 256> out;
  EXPECT_TRUE(DisassembleStencil(aStencil.items, aStencil.atoms, &out));
  // The length is passed explicitly, so the buffer needs no terminating zero.
  return std::string(out.Begin(), out.Length());
}

TEST(CompileDriver, ExtraBindingsAreLookedUpThroughTheEnvironment) {
  const char* names[] = {"extra", "another"};
  Compiler c;
  std::u16string text = u"var local = 1; extra + local + notBound;";
  // The text never mentions "another", yet the compilation must succeed: one used name out of
  // those given is enough.
  StencilRef s(CompileGlobalScriptWithBindings(&c.cx, {}, text.data(), text.size(), names, 2));
  ASSERT_TRUE(s);
  std::string listing = Listing(*s.get());
  EXPECT_NE(listing.find("JSOp::GetName \"extra\""), std::string::npos) << listing;
  // A name that is not among the extra bindings is looked up in the same way, because the script
  // has no Global scope to assume.
  EXPECT_NE(listing.find("JSOp::GetName \"notBound\""), std::string::npos) << listing;
  EXPECT_EQ(listing.find("JSOp::GetGName \"extra\""), std::string::npos) << listing;
  for (const StencilScope& scope : s->items.scopes) EXPECT_NE(scope.kind, ScopeKind::Global);
}

TEST(CompileDriver, WhichExtraBindingsCountAsUsed) {
  const char* names[] = {"extra"};
  struct Row {
    const char16_t* text;
    bool used;
  } rows[] = {
      {u"extra;", true},
      {u"function f() { return extra; }", true},
      {u"eval('ex' + 'tra');", true},     // a direct eval may name any binding
      {u"var extra = 1; extra;", false},  // the script's own declaration shadows it
      {u"var extra = 1; eval('extra');", false},
      {u"other.extra;", false},  // a property of that name is no use of the binding
  };
  // The rows with a declaration show that it hides the extra binding even from a direct eval,
  // which would otherwise count as a use.
  for (const Row& row : rows) {
    std::u16string text = row.text;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    Compiler c;
    StencilRef s(CompileGlobalScriptWithBindings(&c.cx, {}, text.data(), text.size(), names, 1));
    EXPECT_EQ(bool(s), row.used);
    // This flag is what tells a null result for unused bindings from a failed compilation.
    EXPECT_EQ(c.cx.ExtraBindingsUnused(), !row.used);
  }
}

TEST(CompileDriver, UnusedExtraBindingsCompileAnOrdinaryGlobal) {
  const char* names[] = {"extra"};
  Compiler c;
  // The old "//@" form draws a warning, which gives the test something to count after each
  // attempt.
  std::u16string text = u"//@ sourceURL=x.js\nnotBound + 1;";
  EXPECT_EQ(CompileGlobalScriptWithBindings(&c.cx, {}, text.data(), text.size(), names, 1),
            nullptr);
  EXPECT_TRUE(c.cx.ExtraBindingsUnused());
  EXPECT_FALSE(c.cx.HasError());
  // The flag and the recorded warning outlive the first attempt, so both are reset before the
  // context is used again.
  c.cx.SetExtraBindingsUnused(false);
  c.cx.ClearErrors();

  // It starts as true so that the false expected below must have been written by the call.
  bool used = true;
  StencilRef s(CompileWithExtraBindings(&c.cx, {}, text.data(), text.size(), names, 1, &used));
  ASSERT_TRUE(s);
  EXPECT_FALSE(used);
  EXPECT_FALSE(c.cx.HadErrors());
  // The first attempt's warning was cleared: only the second compilation's remains.
  EXPECT_EQ(c.cx.WarningCount(), 1u);
  // Compiled as an ordinary global, the unbound name uses GetGName, where the compilation with
  // bindings uses GetName.
  EXPECT_NE(Listing(*s.get()).find("JSOp::GetGName \"notBound\""), std::string::npos);
}

// The JS-context entries: the pending exception carries the file, line and column.
class CompileOnContextTest : public testing::Test {
 protected:
  void SetUp() override {
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
    // The reporter is a plain function pointer, so the lambda can capture nothing and has to
    // collect into a static string.
    mCx->runtime()->warningReporter = [](JSContext*, JS::ErrorReport* aReport) {
      sWarnings += aReport->message;
      // The separator ends each message, so comparing the whole string also shows how many
      // warnings came.
      sWarnings += "|";
    };
    // The string is static and outlives each fixture, so text from an earlier test has to be
    // removed.
    sWarnings.clear();
  }
  void TearDown() override { JS::DestroyContext(mCx); }

  // As a member it is built before SetUp makes the context and destroyed after TearDown has ended
  // it.
  js::test::TestCellScope mCells;
  JSContext* mCx = nullptr;
  static std::string sWarnings;
};
std::string CompileOnContextTest::sWarnings;

TEST_F(CompileOnContextTest, SyntaxErrorBecomesThePendingException) {
  CompileOptions options;
  options.fileName = "page.js";
  options.lineno = 3;
  std::u16string text = u"x = 1;\nif (;";
  EXPECT_EQ(CompileGlobalToCompiledData(mCx, options, text.data(), text.size()), nullptr);
  ASSERT_TRUE(mCx->IsExceptionPending());
  js::test::TestErrorObject* error = js::test::AsTestError(mCx->UnwrappedException());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->exceptionType, JS::JSEXN_SYNTAXERR);
  EXPECT_STREQ(error->report->fileName, "page.js");
  EXPECT_EQ(error->report->lineNumber, 4u);
  EXPECT_EQ(error->report->columnNumber, 5u);
  mCx->ClearExceptionIfThrowing();
}

TEST_F(CompileOnContextTest, WarningsReachTheReporter) {
  const char* text = "//@ sourceURL=x.js\n1;";
  // The cast selects the overload for UTF-8 bytes; the test above goes through the char16_t one.
  CompiledScriptData* data = CompileGlobalToCompiledData(
      mCx, {}, reinterpret_cast<const unsigned char*>(text), strlen(text));
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(mCx->IsExceptionPending());
  EXPECT_EQ(sWarnings, "Using //@ to indicate sourceURL pragmas is deprecated. Use //# instead|");
  // The caller owns the returned reference and drops it while the context still exists.
  JS::ReleaseCompiledScriptData(data);
}

}  // namespace
}  // namespace js::frontend
