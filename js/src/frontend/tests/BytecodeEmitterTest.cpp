// The bytecode emitter: golden listings of small scripts, the stack-depth checker over every
// listing, number encodings, source positions, limits, and the stencil's rewinding and shared
// bytecode.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeDisassembler.h"
#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/BytecodeUtil.h"
#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/tests/BytecodeCheck.h"
#include "js/src/vm/ErrorReporting.h"

namespace js::frontend {
namespace {

namespace fs = std::filesystem;
using testing::CheckStack;
using testing::DecodeNotes;

// The outcome of one Compilation::Run, copied out of the context so that tests need not query it.
// The listing is filled only on success, the error fields only on failure. errorNumber stays 0
// when the failure left no error record.
struct Compiled {
  bool ok = false;
  std::string listing;
  unsigned errorNumber = 0;
  std::string message;
  uint32_t errorLine = 0;
  bool overRecursed = false;
  bool outOfMemory = false;
};

// A failed disassembly is recorded as a test failure but does not stop the caller, which then gets
// whatever text was written.
std::string Listing(const GrowableCompilationStencil& aStencil, const ParserAtomTable& aAtoms) {
  EngineVector<char, 256> text;
  EXPECT_TRUE(DisassembleStencil(aStencil, aAtoms, &text));
  return std::string(text.Begin(), text.Length());
}

// Every script of the stencil passes the stack checker with the depth the emitter recorded.
void ExpectStackAgrees(const GrowableCompilationStencil& aStencil, const std::string& aWhat) {
  for (size_t i = 0; i < aStencil.scripts.Length(); ++i) {
    SharedImmutableScriptData* shared = aStencil.sharedData.Get(uint32_t(i));
    // The assertion returns from this helper only; the calling test goes on. Scripts and their
    // bytecode images share one index, so script i is checked through image i.
    ASSERT_TRUE(shared) << aWhat;
    const ImmutableScriptData& data = *shared->data;
    // CheckScript answers with an empty string when all is well, so comparing with "" prints the
    // problem itself on failure.
    EXPECT_EQ(testing::CheckScript(data), "") << aWhat << " script " << i;
  }
}

// Owns the context, atoms and stencil that a compilation works on. Run may be called more than
// once: the scripts of a later run are added after those of the earlier one, which the tests of
// rewinding and of failed emission depend on. Tests that use fixed script indexes after one run
// take a fresh object, where script 0 is the top level.
class Compilation {
 public:
  // The limit is an address below a local of this constructor, 1 MiB by default, for a stack that
  // grows downwards. It is fixed here, so Run should be called from a frame near the one that
  // built the object.
  explicit Compilation(uintptr_t aStackLimitBelow = 1024 * 1024)
      : mAtoms(&mCx), mStencil(&mCx) {
    char here = 0;
    mCx.SetStackLimit(uintptr_t(&here) - aStackLimitBelow);
  }
  // Compiles aSource as UTF-8 into the shared stencil and reports the outcome. The length is
  // passed explicitly, so the text need not end in a NUL. The options are built anew for each
  // call, while the context, atoms and stencil carry over.
  Compiled Run(const std::string& aSource, bool aStrict = false, uint32_t aStartLine = 1,
               bool aSelfHosted = false, bool aNoScriptRval = false) {
    EmitOptions options;
    options.noScriptRval = aNoScriptRval;
    options.isRunOnce = runOnce;
    options.strict = aStrict;
    options.selfHosted = aSelfHosted;
    options.startLine = aStartLine;
    Compiled out;
    out.ok = CompileScriptToStencil(&mCx, &mAtoms,
                                    reinterpret_cast<const unsigned char*>(aSource.data()),
                                    aSource.size(), options, &mStencil);
    if (out.ok) {
      // The listing is made from the whole stencil, so after a second run it takes in the scripts
      // of the first as well.
      out.listing = Listing(mStencil, mAtoms);
      EXPECT_FALSE(mCx.HadErrors());
    } else {
      out.overRecursed = mCx.HadOverRecursed();
      out.outOfMemory = mCx.HadOutOfMemory();
      // There may be no record even though compilation failed, as the separate flags for memory
      // and recursion allow; the number, message and line then keep their defaults.
      if (const CompileErrorRecord* e = mCx.Error()) {
        out.errorNumber = e->errorNumber;
        out.message = e->message ? e->message : "";
        out.errorLine = e->lineNumber;
      }
    }
    return out;
  }
  GrowableCompilationStencil& stencil() { return mStencil; }
  ParserAtomTable& atoms() { return mAtoms; }
  // Read by Run when it fills the options, so a test must set it before calling Run.
  bool runOnce = false;
  CompilationContext& cx() { return mCx; }

 private:
  // The context is declared first because the atoms and the stencil are built with its address; it
  // is also destroyed last, after both of them.
  CompilationContext mCx;
  ParserAtomTable mAtoms;
  GrowableCompilationStencil mStencil;
};

// Reads in binary mode so that line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string, not a failure, so callers check for existence where that matters.
std::string ReadFile(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Golden listings ------------------------------------------------------------------------------

// Each tests/data/bytecode/NAME.js has its expected listing in NAME.txt; a first line
// "// strict" compiles it as strict code, "// self-hosted" as the engine's own (strict) library. VORNIX_REWRITE_BYTECODE_GOLDEN=1 rewrites the
// listings for review instead of comparing.
TEST(BytecodeGolden, ListingsMatchAndStackAgrees) {
  const fs::path dir = fs::path(VORNIX_BYTECODE_GOLDEN_DIR);
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".js") sources.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the order of the failures the same on
  // every run.
  std::sort(sources.begin(), sources.end());
  // Without this an empty directory would pass with nothing compared.
  ASSERT_FALSE(sources.empty());
  const char* rewrite = getenv("VORNIX_REWRITE_BYTECODE_GOLDEN");
  for (const fs::path& source : sources) {
    std::string text = ReadFile(source);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the marker
    // must be the first characters of the file, with no blank line or space before it.
    bool strict = text.rfind("// strict", 0) == 0;
    bool selfHosted = text.rfind("// self-hosted", 0) == 0;
    Compilation comp;
    // The self-hosted marker also turns strict on, so such a file needs no second marker. The
    // start line stays 1.
    Compiled out = comp.Run(text, strict || selfHosted, 1, selfHosted);
    // A source that does not compile ends the whole test here, so the files sorted after it are
    // not looked at.
    ASSERT_TRUE(out.ok) << source.filename() << ": " << out.message;
    ExpectStackAgrees(comp.stencil(), source.filename().string());
    fs::path expected = source;
    expected.replace_extension(".txt");
    // Only a value that begins with 1 rewrites; an unset, empty or 0 variable compares. The
    // listing is written in binary, matching how ReadFile reads it back.
    if (rewrite && *rewrite == '1') {
      std::ofstream(expected, std::ios::binary) << out.listing;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected;
    EXPECT_EQ(out.listing, ReadFile(expected)) << source.filename();
  }
}


// The instruction lines of a listing, without offsets.
std::vector<std::string> Instructions(const std::string& aListing) {
  std::vector<std::string> out;
  std::istringstream in(aListing);
  std::string line;
  while (std::getline(in, line)) {
    // Lines without this mark, such as script headers, are dropped. Skipping two characters passes
    // the colon and the space, so the result starts at "JSOp::" and keeps the operands. The
    // instructions of all scripts end up in one flat list.
    size_t colon = line.find(": JSOp::");
    if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
  }
  return out;
}

// Numbers ---------------------------------------------------------------------------------------

TEST(BytecodeEmitter, NumbersTakeTheirShortestForm) {
  // The rows sit on both sides of each limit: 127 is the last Int8 and 128 the first Uint16, 65535
  // and 65536 part Uint16 from Uint24, and 16777215 is the last Uint24. Negative numbers below
  // -128 go straight to Int32, as the forms between are unsigned. Above 2147483647 only Double is
  // left, and -0 needs Double too because an integer zero has no sign.
  const struct {
    const char* literal;
    const char* instruction;
  } cases[] = {
      {"1", "JSOp::One"},           {"0", "JSOp::Zero"},
      {"-0", "JSOp::Double -0"},    {"127", "JSOp::Int8 127"},
      {"-128", "JSOp::Int8 -128"},  {"128", "JSOp::Uint16 128"},
      {"-129", "JSOp::Int32 -129"}, {"65535", "JSOp::Uint16 65535"},
      {"65536", "JSOp::Uint24 65536"}, {"16777215", "JSOp::Uint24 16777215"},
      {"16777216", "JSOp::Int32 16777216"}, {"2147483647", "JSOp::Int32 2147483647"},
      {"-2147483648", "JSOp::Int32 -2147483648"}, {"0.5", "JSOp::Double 0.5"},
      {"2147483648", "JSOp::Double 2147483648"},
  };
  for (const auto& c : cases) {
    Compilation comp;
    Compiled out = comp.Run(std::string("f(") + c.literal + ");");
    ASSERT_TRUE(out.ok) << c.literal;
    std::vector<std::string> ops = Instructions(out.listing);
    ASSERT_GE(ops.size(), 3u);
    // Instructions 0 and 1 push the callee and the undefined this value, so the literal, as the
    // only argument, is instruction 2.
    EXPECT_EQ(ops[2], c.instruction) << c.literal;
  }
}

TEST(BytecodeEmitter, ScriptsKeepTheirCompletionValueUnlessTheEmbeddingDropsIt) {
  // In a script each expression statement may be the completion value, so the result of f() is
  // kept and 1 is stored with SetRval. With noScriptRval the call may ignore its result and the
  // lone 1 vanishes altogether. The last row shows that a function body is treated that way even
  // without the option.
  const struct {
    const char* source;
    bool noScriptRval;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"f(); 1;", false, {"JSOp::Call argc 0", "JSOp::One", "JSOp::SetRval"},
       {"JSOp::CallIgnoresRv argc 0"}},
      {"f(); 1;", true, {"JSOp::CallIgnoresRv argc 0", "JSOp::Pop"},
       {"JSOp::SetRval", "JSOp::One"}},
      {"try { f() } finally { g() }", true, {"JSOp::Finally"}, {"JSOp::GetRval"}},
      {"function h() { f(); 1; }", false, {"JSOp::CallIgnoresRv argc 0"},
       {"JSOp::One", "JSOp::SetRval"}},
  };
  for (const auto& c : cases) {
    Compilation comp;
    Compiled out = comp.Run(c.source, false, 1, false, c.noScriptRval);
    ASSERT_TRUE(out.ok) << c.source << ": " << out.message;
    std::vector<std::string> ops = Instructions(out.listing);
    for (const std::string& op : c.present) {
      // Whole instructions are compared, operands included, so "JSOp::Call argc 0" is not
      // satisfied by "JSOp::CallIgnoresRv argc 0".
      EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end()) << c.source << ": " << op;
    }
    for (const std::string& op : c.absent) {
      EXPECT_EQ(std::find(ops.begin(), ops.end(), op), ops.end()) << c.source << ": " << op;
    }
  }
}

// Object and array literals become templates where they qualify: whole constant objects and
// arrays only in code that runs once, shapes of known keys everywhere else.
TEST(BytecodeEmitter, LiteralsBecomeTemplatesWhereTheyQualify) {
  // Builds one literal with 257 distinct constant keys. Its row expects no template, although
  // every value is constant, and a count of 255 on NewInit.
  std::string wide = "({";
  for (int i = 0; i < 257; ++i) wide += "k" + std::to_string(i) + ": 1,";
  wide += "})";
  // A whole constant object can be handed out only where the literal is evaluated once, since each
  // evaluation must give a new object; the loop and function rows therefore fall back to a shape.
  // The count is of properties as written: {a: 1, b: 2, a: 3} counts 3, with the flag set for the
  // repeat. In {1: 2, a: x} the index key stays out of the shape, leaving 1 property and no flag.
  const struct {
    const char* name;
    std::string source;
    bool runOnce;
    const char* op;      // the instruction that makes the literal
    int kind;            // the template's kind, -1 without one
    uint32_t count;      // its property count
    bool indexOrRepeat;  // its general-path flag
  } cases[] = {
      {"constants at the top of a run-once script", "({a: 1, b: 'x'})", true, "JSOp::Object", 2, 2,
       false},
      {"the same without run-once", "({a: 1, b: 'x'})", false, "JSOp::NewObject", 3, 2, false},
      {"inside a loop", "for (;;) ({a: 1, b: 'x'})", true, "JSOp::NewObject", 3, 2, false},
      {"inside a function", "function f() { return {a: 1}; }", true, "JSOp::NewObject", 3, 1,
       false},
      {"a computed value", "({a: x, b: 2})", true, "JSOp::NewObject", 3, 2, false},
      {"index keys are left to the member code of a shape", "({1: 2, a: x})", true,
       "JSOp::NewObject", 3, 1, false},
      {"index keys in a whole object", "({1: 2, a: 3})", true, "JSOp::Object", 2, 2, true},
      {"a repeated name", "({a: 1, b: 2, a: 3})", true, "JSOp::Object", 2, 3, true},
      {"the empty literal", "({})", true, "JSOp::NewObject", 3, 0, false},
      {"a computed key", "({[k]: 1})", true, "JSOp::NewInit 1", -1, 0, false},
      {"a getter", "({get g() { return 1; }})", true, "JSOp::NewInit 1", -1, 0, false},
      {"a spread", "({...o})", true, "JSOp::NewInit 1", -1, 0, false},
      {"a prototype", "({__proto__: null, a: 1})", true, "JSOp::NewInit 2", -1, 0, false},
      {"a fractional key", "({1.5: 1})", true, "JSOp::NewInit 1", -1, 0, false},
      {"257 members", wide, true, "JSOp::NewInit 255", -1, 0, false},
      {"a constant array", "[1, 'two', true, null]", true, "JSOp::Object", 0, 4, false},
      {"an array with a hole", "[1, , 3]", true, "JSOp::NewArray 3", -1, 0, false},
      {"an array with a name", "[1, x]", true, "JSOp::NewArray 2", -1, 0, false},
      {"a constant array without run-once", "[1, 2]", false, "JSOp::NewArray 2", -1, 0, false},
      {"a tagged template", "tag`a${1}b`", false, "JSOp::CallSiteObj", 1, 4, false},
  };
  for (const auto& c : cases) {
    Compilation comp;
    comp.runOnce = c.runOnce;
    Compiled out = comp.Run(c.source);
    ASSERT_TRUE(out.ok) << c.name << ": " << out.message;
    std::vector<std::string> ops = Instructions(out.listing);
    // Only the start of the instruction is compared, because an instruction that names a template
    // prints operands which the table leaves out.
    bool found = std::any_of(ops.begin(), ops.end(),
                             [&](const std::string& op) { return op.rfind(c.op, 0) == 0; });
    EXPECT_TRUE(found) << c.name << "\n" << out.listing;
    const GrowableCompilationStencil& st = comp.stencil();
    // A negative kind means that the literal is built by member code alone, so the stencil must
    // hold no template and there is no record to inspect.
    if (c.kind < 0) {
      EXPECT_TRUE(st.objectTemplates.Empty()) << c.name;
      continue;
    }
    // Each source has one literal that qualifies, so its template must be the only one, at index
    // 0.
    ASSERT_EQ(st.objectTemplates.Length(), 1u) << c.name;
    const ObjectTemplate& record = st.objectTemplates[0];
    EXPECT_EQ(int(record.kind()), c.kind) << c.name;
    EXPECT_EQ(record.propertyCount, c.count) << c.name;
    EXPECT_EQ(bool(record.flags() & kTemplateHasIndexOrDuplicateKey), c.indexOrRepeat) << c.name;
    ExpectStackAgrees(st, c.name);
  }
}

TEST(BytecodeEmitter, NaNIsWrittenCanonicalAndGlobalConstantsAreFolded) {
  Compilation comp;
  Compiled out = comp.Run("f(NaN, 0/0, undefined, Infinity);");
  ASSERT_TRUE(out.ok);
  std::vector<std::string> ops = Instructions(out.listing);
  // The callee and this come first, so the four arguments are instructions 2 to 5 and the call is
  // the seventh.
  ASSERT_GE(ops.size(), 7u);
  EXPECT_EQ(ops[4], "JSOp::Undefined");
  EXPECT_EQ(ops[5], "JSOp::Double inf");
  // A listing would not tell one NaN bit pattern from another, so the encoded bytes of script 0
  // are searched instead.
  const ImmutableScriptData& data = *comp.stencil().sharedData.Get(0)->data;
  // Both NaNs: opcode Double, then 0x7FF8000000000000 little-endian.
  const uint8_t canonical[] = {uint8_t(JSOp::Double), 0, 0, 0, 0, 0, 0, 0xF8, 0x7F};
  int found = 0;
  // The sum is on the left so that code shorter than the pattern ends the loop at once;
  // subtracting from the unsigned length would wrap round.
  for (size_t i = 0; i + sizeof canonical <= data.code.Length(); ++i) {
    if (memcmp(data.code.Begin() + i, canonical, sizeof canonical) == 0) ++found;
  }
  // One match is for the name NaN and one for 0/0, which shows that the division was folded to the
  // same constant.
  EXPECT_EQ(found, 2);
}

// Stack depth -----------------------------------------------------------------------------------

TEST(BytecodeEmitter, DepthNeverDecreasesAndCallsCountTheirOperands) {
  // The recorded depth is the maximum over the script, not a sum: in "x; y; z;" each value is
  // popped before the next is pushed, so three statements still need only 1.
  const struct {
    const char* source;
    uint32_t depth;
  } cases[] = {
      {"f(1, 2, 3);", 5},            // callee, this, three arguments
      {"new C(1, 2);", 5},           // callee, IsConstructing, two arguments, new.target
      {"a = b + (c * (d - e));", 5},  // the bound environment and four operands
      {"x; y; z;", 1},
  };
  for (const auto& c : cases) {
    Compilation comp;
    Compiled out = comp.Run(c.source);
    ASSERT_TRUE(out.ok) << c.source;
    EXPECT_EQ(comp.stencil().sharedData.Get(0)->data->MaxStackDepth(), c.depth) << c.source;
    ExpectStackAgrees(comp.stencil(), c.source);
  }
}

TEST(BytecodeStackChecker, FindsUnderflowAndUnequalJoins) {
  // Pop on an empty stack.
  const uint8_t underflow[] = {uint8_t(JSOp::Pop), uint8_t(JSOp::RetRval)};
  // Pop uses one value while the entry depth is 0, so the checker must refuse the first
  // instruction.
  EXPECT_FALSE(CheckStack(underflow, sizeof underflow).ok);
  // A jump over a push joins depth 0 with depth 1.
  const uint8_t join[] = {uint8_t(JSOp::True),  uint8_t(JSOp::JumpIfTrue), 6, 0, 0, 0,
                          uint8_t(JSOp::Zero), uint8_t(JSOp::RetRval)};
  // JumpIfTrue at offset 1 jumps by 6 to RetRval at 7 and arrives with depth 0, as True has been
  // popped. Falling through runs Zero at 6 first and arrives at 7 with depth 1.
  testing::StackCheck check = CheckStack(join, sizeof join);
  EXPECT_FALSE(check.ok);
  // Looking for the word makes sure that the code is refused for its unequal depths and not for
  // some other reason, such as a bad jump.
  EXPECT_NE(check.problem.find("join"), std::string::npos) << check.problem;
}

TEST(BytecodeStackChecker, FollowsCatchHandlersAndSkipsUnreachableCode) {
  // Try; Goto over the handler; the handler (reached only through its try note) pushes the
  // exception; code after the Goto that nothing reaches is not looked at.
  const uint8_t code[] = {uint8_t(JSOp::Try),       uint8_t(JSOp::Goto), 7, 0, 0, 0,
                          uint8_t(JSOp::Exception), uint8_t(JSOp::Pop),  uint8_t(JSOp::RetRval)};
  // The note has kind 0, stack depth 0, start 1 and length 5, so the handler begins at 1 + 5 = 6,
  // where Exception stands. The Goto at 1 jumps by 7 to RetRval at 8, past the handler.
  std::vector<TryNote> notes = {TryNote{0, {0, 0, 0}, 0, 1, 5}};
  testing::StackCheck check = CheckStack(code, sizeof code, {}, notes);
  EXPECT_TRUE(check.ok) << check.problem;
  // The one value is the exception, pushed and popped inside the handler; the path through the
  // Goto stays at 0.
  EXPECT_EQ(check.maxDepth, 1u);
  // Without the note the handler is dead code and the stack never grows.
  EXPECT_EQ(CheckStack(code, sizeof code).maxDepth, 0u);
}

TEST(BytecodeStackChecker, TablesNameTheirTargets) {
  const char* source = "function* g() { try { yield 1; } finally { for (const x of y) yield x; } }";
  Compilation comp;
  ASSERT_TRUE(comp.Run(source).ok);
  // Script 1 is the generator; script 0 is the top level that declares it.
  const ImmutableScriptData& good = *comp.stencil().sharedData.Get(1)->data;
  EXPECT_EQ(testing::CheckScript(good), "");
  // The faults below index resume offsets 0 and 1 and try note 0, so the tables must be long
  // enough before they are touched.
  ASSERT_GE(good.resumeOffsets.Length(), 2u);
  ASSERT_GE(good.tryNotes.Length(), 2u);
  // Each row breaks one table of a good script and names the words the checker must answer with.
  // CheckScript runs CheckStack first, and that follows the ends of try notes of kind 0 and 1, so
  // lengthening note 0 gives the expected words only while note 0 has another kind; otherwise the
  // stack walk would report a jump out of the code.
  const struct {
    const char* fault;
    void (*spoil)(ImmutableScriptData*);
    const char* problem;
  } cases[] = {
      {"a resume offset off its after-yield",
       [](ImmutableScriptData* aData) { aData->resumeOffsets[1] += 1; }, "resume index 1"},
      {"two resume offsets swapped",
       [](ImmutableScriptData* aData) {
         // Both offsets still name valid targets after the swap, so the plain target test passes;
         // only the test that ties each yield to the instruction after it can notice.
         std::swap(aData->resumeOffsets[0], aData->resumeOffsets[1]);
       },
       "does not resume"},
      {"a try note past the end",
       [](ImmutableScriptData* aData) { aData->tryNotes[0].length = 1u << 20; },
       "does not lie on the code"},
      {"a try note that starts before another and ends inside it",
       [](ImmutableScriptData* aData) {
         for (const TryNote& inner : aData->tryNotes) {
           // The end of the first instruction in the inner note is an instruction boundary, so the
           // new note passes the boundary test and reaches the nesting test.
           uint32_t inside = inner.start + CodeSpec(JSOp(aData->code[inner.start])).length;
           // The new note spans 0 to inside. If the inner one runs from 10 to 30 and its first
           // instruction has length 1, that is 0 to 11: they overlap from 10 to 11 and neither
           // contains the other. An inner note starting at 0 would nest instead.
           if (inner.start > 0 && inside < inner.start + inner.length) {
             // Kind 6 is not followed as a handler by CheckStack, so the stack walk is unaffected.
             // The return has to come straight after, as Append may move the elements that the
             // loop is walking.
             ASSERT_TRUE(aData->tryNotes.Append(TryNote{6, {0, 0, 0}, 0, 0, inside}));
             return;
           }
         }
         FAIL() << "no try note longer than one instruction";
       },
       "overlap without nesting"},
  };
  for (const auto& c : cases) {
    // The fault is written into the script data itself, so every row compiles its own copy and
    // leaves the others unspoilt.
    Compilation copy;
    ASSERT_TRUE(copy.Run(source).ok);
    ImmutableScriptData* data = copy.stencil().sharedData.Get(1)->data;
    c.spoil(data);
    EXPECT_NE(testing::CheckScript(*data).find(c.problem), std::string::npos)
        << c.fault << ": " << testing::CheckScript(*data);
  }
}

// Every abrupt exit that leaves a for-of loop closes its iterator once on its way out; running out
// of values and continue to the loop itself do not; an exception closes it in the loop's handler.
TEST(BytecodeEmitter, ForOfExitsCloseTheIteratorOnce) {
  // The counts are of instructions in the code, not of closes at run time. "continue o" leaves
  // only the inner loop, hence 1, while "break o" and the return leave both, hence 2. A break
  // inside a switch leaves just the switch, hence 0. There is one throw close for each for-of
  // loop; the for-in loop in the last row adds none.
  const struct {
    const char* source;
    size_t normalCloses;
    size_t throwCloses;
  } cases[] = {
      {"for (x of a) ;", 0, 1},
      {"for (x of a) { break; }", 1, 1},
      {"for (x of a) { continue; }", 0, 1},
      {"function f() { for (x of a) for (y of b) return; }", 2, 2},
      {"o: for (x of a) { for (y of b) continue o; }", 1, 2},
      {"o: for (x of a) { for (y of b) break o; }", 2, 2},
      {"for (x of a) { try { break; } finally { g(); } }", 1, 1},
      {"for (x of a) { try { g(); } finally { break; } }", 1, 1},
      {"for (x of a) { switch (x) { case 1: break; default: continue; } }", 0, 1},
      {"for (var k in o) { for (x of a) break; }", 1, 1},
  };
  for (const auto& c : cases) {
    Compilation comp;
    Compiled out = comp.Run(c.source);
    ASSERT_TRUE(out.ok) << c.source << ": " << out.message;
    std::vector<std::string> ops = Instructions(out.listing);
    // The operand separates the two uses: 0 is counted as the close on a normal exit, 2 as the
    // close in the handler for exceptions.
    EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), "JSOp::CloseIter 0")), c.normalCloses)
        << c.source << "\n" << out.listing;
    EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), "JSOp::CloseIter 2")), c.throwCloses)
        << c.source;
    ExpectStackAgrees(comp.stencil(), c.source);
  }
}

// Source positions ------------------------------------------------------------------------------

struct Located {
  // The bare name, without "JSOp::" or operands, unlike the strings that Instructions returns.
  std::string instruction;
  uint32_t line, column;
  bool stepSeparator;
};

// Pairs every instruction of one script with its source position. The start line and column must
// be those that the script's notes count from, because the decoder adds line operands to the start
// line.
std::vector<Located> Locate(Compilation& aComp, uint32_t aScript, uint32_t aStartLine,
                            uint32_t aStartColumn) {
  const ImmutableScriptData& data = *aComp.stencil().sharedData.Get(aScript)->data;
  auto notes = DecodeNotes(data.notes.Begin(), data.notes.Length(), aStartLine, aStartColumn);
  std::vector<Located> out;
  uint32_t line = aStartLine, column = aStartColumn;
  for (size_t off = 0; off < data.code.Length();) {
    // A position holds until the next note, so an instruction without one inherits the line and
    // column of its predecessor. The step flag is reset each time and belongs only to the offset
    // that the note names.
    bool step = false;
    auto it = notes.find(uint32_t(off));
    if (it != notes.end()) {
      line = it->second.line;
      column = it->second.column;
      step = it->second.stepSeparator;
    }
    JSOp op = OpAt(data.code.Begin() + off);
    out.push_back({CodeName(op), line, column, step});
    off += CodeSpec(op).length;
  }
  return out;
}

TEST(BytecodeSourceNotes, InstructionsMapToTheirLinesAndColumns) {
  // Only the first instruction with the given name counts. In "x;\n\n\n  g();" Undefined is the
  // this value of g(), so it is found at 4:3; the step separator is not on it, since the callee is
  // pushed before it.
  const struct {
    const char* source;
    const char* instruction;  // the first instruction of this name
    uint32_t line, column;
    bool stepSeparator;
  } cases[] = {
      {"f();\ng();", "Call", 1, 1, false},
      {"f();\n\n\n  g();", "GetGName", 1, 1, true},
      {"x;\n\n\n  g();\n", "Undefined", 4, 3, false},
      {"if (a)\n  b();\nelse\n  c();", "JumpIfFalse", 1, 1, false},
      {"var v =\n  1 +\n  w;", "GetGName", 3, 1, false},
      {"var v =\n  1 +\n  w;", "BindUnqualifiedGName", 1, 5, false},
      {"a;\nreturn_ = 1;\ndebugger;", "Debugger", 3, 1, true},
  };
  for (const auto& c : cases) {
    Compilation comp;
    Compiled out = comp.Run(c.source);
    ASSERT_TRUE(out.ok) << c.source << ": " << out.message;
    std::vector<Located> located = Locate(comp, 0, 1, 1);
    bool seen = false;
    for (const Located& l : located) {
      if (l.instruction != c.instruction) continue;
      EXPECT_EQ(l.line, c.line) << c.source;
      EXPECT_EQ(l.column, c.column) << c.source;
      EXPECT_EQ(l.stepSeparator, c.stepSeparator) << c.source;
      // Recording the hit keeps a row from passing when its instruction is not emitted at all.
      seen = true;
      break;
    }
    EXPECT_TRUE(seen) << c.source;
  }
}

TEST(BytecodeSourceNotes, FunctionsCountLinesFromTheScriptStart) {
  Compilation comp;
  Compiled out = comp.Run("\n\nfunction f() {\n  return 1 +\n    g();\n}", false, 10);
  ASSERT_TRUE(out.ok) << out.message;
  std::vector<Located> located = Locate(comp, 1, 12, 1);
  bool sawCall = false;
  for (const Located& l : located) {
    if (l.instruction == "Call") {
      EXPECT_EQ(l.line, 14u);
      sawCall = true;
    }
    if (l.instruction == "One") {
      EXPECT_EQ(l.line, 13u);
    }
  }
  EXPECT_TRUE(sawCall);
}

// Limits and constructs still to come -----------------------------------------------------------

TEST(BytecodeEmitter, SeventyThousandLocalsKeepTheirSlots) {
  // 70000 is more than 16 bits can count, so a slot number cut to that width would come out wrong.
  // The initial values repeat from 0 to 99, which keeps each constant small.
  std::string source = "function f() { let ";
  for (int i = 0; i < 70000; ++i) {
    source += "a" + std::to_string(i) + " = " + std::to_string(i % 100) + (i + 1 < 70000 ? ", " : ";");
  }
  source += " return a69999 + a0; }";
  Compilation comp;
  Compiled out = comp.Run(source);
  ASSERT_TRUE(out.ok) << out.message;
  // The last variable must have the last slot. The newline in the pattern fixes the end of the
  // number, so a longer one would not match.
  EXPECT_NE(out.listing.find("JSOp::GetLocal local 69999\n"), std::string::npos);
  EXPECT_EQ(comp.stencil().sharedData.Get(1)->data->nfixed, 70000u);
  ExpectStackAgrees(comp.stencil(), "70000 locals");
}

TEST(BytecodeEmitter, TwentyMegabyteStraightLineBody) {
  // Twenty assignments each hold a string of 1048576 characters, 20971520 in all, so offsets and
  // notes are tested against a very long source while the code stays short.
  std::string chunk(1 << 20, 'a');
  std::string source;
  for (int i = 0; i < 20; ++i) source += "x" + std::to_string(i) + " = \"" + chunk + "\";\n";
  Compilation comp;
  Compiled out = comp.Run(source);
  ASSERT_TRUE(out.ok) << out.message;
  ExpectStackAgrees(comp.stencil(), "20 MB body");
}

TEST(BytecodeEmitter, TooManyArgumentsIsReportedNotTruncated) {
  std::string source = "f(";
  // The loop writes 70000 arguments and the line after it one more. If the count were cut to 16
  // bits it would read 70001 - 65536 = 4465, so the test demands an error and an empty stencil.
  for (int i = 0; i < 70000; ++i) source += "0,";
  source += "0);";
  Compilation comp;
  Compiled out = comp.Run(source);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.errorNumber, unsigned(JSMSG_TOO_MANY_ARGUMENTS)) << out.message;
  EXPECT_TRUE(comp.stencil().scripts.Empty());
}

TEST(BytecodeEmitter, SelfHostedCodeRefusesWhatScriptCouldChange) {
  struct Case {
    const char* source;
    unsigned error;
    uint32_t line;
  };
  const Case kCases[] = {
      {"function F() {}\nclass C {}", JSMSG_SELFHOSTED_CLASS, 2},
      {"function F() {\n  let x = 1;\n}", JSMSG_SELFHOSTED_LEXICAL, 2},
      {"function F() { const x = 1; }", JSMSG_SELFHOSTED_LEXICAL, 1},
      {"function F(o) {\n\n  return o.m(1);\n}", JSMSG_SELFHOSTED_METHOD_CALL, 3},
      {"function F(o) { return o['m'](); }", JSMSG_SELFHOSTED_METHOD_CALL, 1},
  };
  for (const Case& c : kCases) {
    Compilation comp;
    // Strict is passed along with selfHosted, so the second compilation below differs in the
    // self-hosted flag alone.
    Compiled out = comp.Run(c.source, true, 1, true);
    EXPECT_FALSE(out.ok) << c.source;
    EXPECT_EQ(out.errorNumber, c.error) << c.source << ": " << out.message;
    EXPECT_EQ(out.errorLine, c.line) << c.source;
    // Ordinary code may use every one of them.
    Compilation plain;
    EXPECT_TRUE(plain.Run(c.source, true).ok) << c.source;
  }
}

TEST(BytecodeEmitter, LongPropertyChainsDoNotRecurse) {
  std::string source = "a";
  // Each .b wraps the expression before it, giving a tree 10000 levels deep on its left side.
  // Emitting it with one native call per level could reach the stack limit set by Compilation.
  for (int i = 0; i < 10000; ++i) source += ".b";
  source += ";";
  Compilation comp;
  Compiled out = comp.Run(source);
  ASSERT_TRUE(out.ok) << out.message << " " << out.overRecursed;
  EXPECT_EQ(Instructions(out.listing).size(), 10003u);  // GetGName, 10000 gets, Pop, RetRval
}

TEST(BytecodeEmitter, FailedEmissionLeavesTheStencilAsItWas) {
  // Failures found only while emitting, after earlier scripts of the emission were written.
  std::string manyArguments = "function inner() { f(";
  for (int i = 0; i < 70000; ++i) manyArguments += "0,";
  manyArguments += "0); }";
  const struct {
    std::string source;
    unsigned errorNumber;
  } cases[] = {
      {"function first() {} " + manyArguments, unsigned(JSMSG_TOO_MANY_ARGUMENTS)},
      {"try { g(); } finally { " + manyArguments + " }", unsigned(JSMSG_TOO_MANY_ARGUMENTS)},
  };
  for (const auto& c : cases) {
    Compilation comp;
    // A good compilation first gives the stencil contents that must survive: the top level and one
    // function.
    ASSERT_TRUE(comp.Run("function before() { return 1; }").ok);
    size_t scripts = comp.stencil().scripts.Length();
    size_t things = comp.stencil().gcThings.Length();
    // The context is shared by both runs, so it is cleared to make sure that the error read below
    // comes from the second.
    comp.cx().ClearErrors();
    Compiled out = comp.Run(c.source);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.errorNumber, c.errorNumber) << out.message;
    // The failed run must take back its own scripts and things, including those of functions
    // already emitted, and nothing from the run before it.
    EXPECT_EQ(comp.stencil().scripts.Length(), scripts);
    EXPECT_EQ(comp.stencil().gcThings.Length(), things);
  }
}

size_t CountOf(const std::string& aText, const std::string& aPart) {
  size_t n = 0;
  // Counts plain substrings, moving on by one character after each hit, so the part may match
  // inside a longer word unless it carries its own end.
  for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1)) ++n;
  return n;
}

// The listing of script aIndex alone.
std::string ScriptListing(const std::string& aListing, int aIndex) {
  // The space after the number keeps script 1 from matching the header of script 10.
  std::string head = "script " + std::to_string(aIndex) + " ";
  size_t at = aListing.find(head);
  // A script that is not there gives an empty text, in which every part is counted 0 times.
  if (at == std::string::npos) return "";
  // The text ends where the next header line begins, or at the end of the listing for the last
  // script.
  size_t end = aListing.find("\nscript ", at);
  return aListing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(BytecodeEmitter, ClassMembersGetTheSetupTheyNeed) {
  std::string many = "class Many {";
  // 300 fields without initial values; the matching row expects the count on NewInit to stop at
  // 255.
  for (int i = 0; i < 300; ++i) many += " f" + std::to_string(i) + ";";
  many += " }";
  const struct {
    std::string source;
    // Scripts are numbered in the order of the listing. A class with an instance field has one
    // more script, for the initialiser, which moves the constructor from 1 to 2.
    int script;  // -1: the whole listing
    // Matched as a substring: the newline in "CheckThis\n" is what keeps CheckThisReinit from
    // being counted with it.
    const char* part;
    size_t count;
  } cases[] = {
      // Only static fields: the constructor runs no initialisers and has no array of them.
      {"class A { static x = 1; }", 1, "CallIgnoresRv", 0},
      {"class A { static x = 1; }", 0, "PushLexicalEnv scope 2", 0},
      // (The initialiser is emitted before the constructor.)
      {"class A { x = 1; }", 2, "CallIgnoresRv", 1},
      // A private method shares the brand; a private getter has a name of its own as well.
      {"class A { #m() {} }", 0, "NewPrivateName", 1},
      {"class A { get #g() {} }", 0, "NewPrivateName", 2},
      {"class A { get #g() {} set #g(v) {} }", 0, "NewPrivateName", 2},
      {"class A { #m() {} }", 1, "InitHiddenElem", 1},
      {"(class { #m() {} });", 0, "NewPrivateName \"anonymous\"", 1},
      {"(class Named { #m() {} });", 0, "NewPrivateName \"Named\"", 1},
      // An anonymous class takes the name of the binding it initialises.
      {"var C = class { #m() {} };", 0, "NewPrivateName \"C\"", 1},
      {"let C = class {};", -1, "script 1 \"C\"", 1},
      // The prototype's property count is capped.
      {many, 0, "NewInit 255", 1},
      // A derived constructor's this: unset at entry, checked on use, set once by super().
      {"class B extends A { constructor() { this.x; super(); } }", 1, "CheckThis\n", 1},
      {"class B extends A { constructor() { super(); super(); } }", 1, "CheckThisReinit", 2},
      {"class B extends A { constructor() { super(); } }", 1, "CheckReturn", 1},
      {"class B extends A { #m() {} constructor() { super(); } }", 1,
       "CheckPrivateField 0 4", 1},
      // Static members leave the stack as they found it: one Dup2 and one Pop apiece.
      {"class A { static m() {} static get g() {} }", 0, "Dup2", 3},
      // Methods that read super get the prototype (or the constructor) as home object.
      {"class A { m() { return super.m; } static s() { super.s; } n() {} }", 0,
       "InitHomeObject", 2},
  };
  for (const auto& c : cases) {
    Compilation comp;
    Compiled out = comp.Run(c.source);
    ASSERT_TRUE(out.ok) << c.source << ": " << out.message;
    ExpectStackAgrees(comp.stencil(), c.source);
    std::string text = c.script < 0 ? out.listing : ScriptListing(out.listing, c.script);
    EXPECT_EQ(CountOf(text, c.part), c.count) << c.source << " / " << c.part << "\n" << text;
  }
}

TEST(BytecodeEmitter, PrivateAccessesCheckBrandOrField) {
  // The members are put into a class that has a field #x and a method #p. A private method cannot
  // be assigned to, and the language makes that an error at run time, so "o.#p = 1" still compiles
  // and emits a throw.
  const struct {
    const char* member;
    const char* part;
  } cases[] = {
      {"m(o) { return o.#x; }", "CheckPrivateField 1 5"},
      {"m(o) { o.#x = 1; }", "CheckPrivateField 1 6"},
      {"m(o) { o.#x += 1; }", "CheckPrivateField 1 5"},
      {"m(o) { return #x in o; }", "CheckPrivateField 2 3"},
      {"m(o) { return o.#p(); }", "CheckPrivateField 1 5"},
      {"m(o) { o.#p = 1; }", "ThrowMsg 7"},
  };
  for (const auto& c : cases) {
    std::string source = std::string("class A { #x = 0; #p() {} ") + c.member + " }";
    Compilation comp;
    Compiled out = comp.Run(source);
    ASSERT_TRUE(out.ok) << source << ": " << out.message;
    ExpectStackAgrees(comp.stencil(), source);
    // The count runs over all scripts of the class, so the checks that set up #x and #p must print
    // differently from the one looked for.
    EXPECT_EQ(CountOf(out.listing, c.part), 1u) << source << "\n" << out.listing;
  }
}

TEST(BytecodeEmitter, OutOfMemoryFailsWithoutAnError) {
  Compilation comp;
  // Switched on only after the constructor has built the context, atoms and stencil, so the
  // failure falls inside the compilation.
  comp.cx().SetAllocationsFailForTesting(true);
  Compiled out = comp.Run("f(1);");
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.outOfMemory);
}

// Stencil ---------------------------------------------------------------------------------------

TEST(CompilationStencil, FunctionsWithIdenticalBytecodeShareOneImage) {
  Compilation comp;
  // The names x and y do not show in the code, as parameters are read by position; a and b
  // therefore have the same bytes, while c adds an operation.
  Compiled out = comp.Run("function a(x) { return x; } function b(y) { return y; }"
                          "function c(z) { return z + 1; }");
  ASSERT_TRUE(out.ok);
  SharedDataContainer& shared = comp.stencil().sharedData;
  // Checked before the reference count is read, which would otherwise go through a null pointer.
  ASSERT_TRUE(shared.Get(1) && shared.Get(2) && shared.Get(3));
  EXPECT_EQ(shared.Get(1), shared.Get(2));
  EXPECT_NE(shared.Get(1), shared.Get(3));
  EXPECT_EQ(shared.Get(1)->refCount, 2u);
  // Four scripts give three images: the top level, the one shared by a and b, and that of c.
  EXPECT_EQ(shared.DistinctImageCount(), 3u);
}

TEST(CompilationStencil, RewindingToAMarkDropsWhatCameAfter) {
  Compilation comp;
  ASSERT_TRUE(comp.Run("function a(x) { return x; }").ok);
  GrowableCompilationStencil& st = comp.stencil();
  GrowableCompilationStencil::Mark mark = st.TakeMark();
  // The first run made scripts 0 and 1, this one adds 2 for its top level and 3 for b. The body of
  // b equals that of a, so the two share an image, and the regular expression makes that table
  // grow too.
  ASSERT_TRUE(comp.Run("function b(y) { return y; } let q = /re/g;").ok);
  EXPECT_GT(st.scripts.Length(), mark.scripts);
  // Taken before rewinding, so that the test can tell whether the image of a is the same object
  // afterwards.
  SharedImmutableScriptData* kept = st.sharedData.Get(1);
  st.Rewind(mark);
  EXPECT_EQ(st.scripts.Length(), mark.scripts);
  EXPECT_EQ(st.gcThings.Length(), mark.gcThings);
  EXPECT_EQ(st.regExps.Length(), mark.regExps);
  EXPECT_EQ(st.sharedData.Get(3), nullptr);
  // The shared image of the kept function lost the reference the rewound one held.
  EXPECT_EQ(st.sharedData.Get(1), kept);
  EXPECT_EQ(kept->refCount, 1u);
}

TEST(CompilationStencil, ScopeKindsAndThingTags) {
  EXPECT_STREQ(ScopeKindText(ScopeKind::Function), "function");
  EXPECT_STREQ(ScopeKindText(ScopeKind::Catch), "catch");
  EXPECT_STREQ(ScopeKindText(ScopeKind::WasmFunction), "wasm function");
  // Image hashes scramble with the golden ratio, as the engine's hash tables do.
  EXPECT_EQ(AddToHash(0, 1), 0x9E3779B9u);
  Compilation comp;
  ASSERT_TRUE(comp.Run("function f() { let a = 1; return () => a; }").ok);
  const GrowableCompilationStencil& st = comp.stencil();
  bool sawScope = false, sawFunction = false;
  // The two tags are told apart over all things of the stencil: 6 is taken as a scope and 7 as a
  // function, and one of each is enough.
  for (ScriptThingRef ref : st.gcThings) {
    sawScope |= ThingKind(ref) == 6;
    sawFunction |= ThingKind(ref) == 7;
  }
  EXPECT_TRUE(sawScope && sawFunction);
  // The function's scope holds a, closed over, in an environment.
  bool closed = false;
  for (size_t i = 0; i < st.scopes.Length(); ++i) {
    // Function 1 is f, after the top level at 0; the arrow function inside it has an index and
    // scope of its own.
    if (st.scopes[i].kind == ScopeKind::Function && st.scopes[i].functionIndex == 1) {
      // The arrow function may be called after f has returned, so a cannot live only in the frame
      // of f.
      EXPECT_TRUE(st.scopes[i].flags & kScopeHasEnvironment);
      // scopeBindingStarts gives where the bindings of scope i begin, and the first of them is a,
      // the only variable in f.
      closed = st.scopeBindings[st.scopeBindingStarts[i]] & kBindingClosedOver;
    }
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace js::frontend
