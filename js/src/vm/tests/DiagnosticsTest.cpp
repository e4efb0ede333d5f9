// The diagnostic JSON printer, slot names, backtraces and the heap dump.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "js/src/vm/HeapDump.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/JSONPrinter.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/ScriptStackDump.h"
#include "js/src/vm/SlotNames.h"
#include "js/src/vm/tests/RealmFixture.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js::test {
namespace {

// These tests compare the text made by the diagnostic printers with exact expected output. The
// JSON tests need no more than a StringPrinter, while the others build a realm, run small scripts
// and inspect the objects or frames that result. Stacks exist only while a script runs, so native
// functions installed on the global format them from inside the call and leave the text in gFrames
// or gStack for the test to read afterwards. Addresses and columns are matched loosely or replaced
// by fixed words before comparison. Logging is initialised once, ahead of the tests.
class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The variable exists for its initialiser, which registers the environment before main starts.
// Googletest takes ownership of the object and deletes it.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// A null Text() becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string Printed(const StringPrinter& aOut) { return aOut.Text() ? aOut.Text() : ""; }

// A file that can't be opened gives an empty string, so a missing golden file shows up as a failed
// comparison.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- JSON printer ----------------------------------------------------------------------------

TEST(JSONTextPrinterTest, EmptyObjectAndListHaveNothingInside) {
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  JSONTextPrinter json(out);
  json.openObject();
  json.openListProperty("a");
  json.closeList();
  json.openObjectProperty("b");
  json.closeObject();
  json.closeObject();
  // A second value at the top level is separated from the first by a comma, as the expected text
  // shows.
  json.openList();
  json.closeList();
  EXPECT_EQ(Printed(out), R"({"a":[],"b":{}},[])");
}

TEST(JSONTextPrinterTest, CompactRecordOfEveryScalarKind) {
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  JSONTextPrinter json(out);
  json.openObject();
  json.writeProperty("slice", uint32_t(3));
  json.writeProperty("pause", TickDuration{1500000}, JSONTimePrecision::Milliseconds);
  json.openListProperty("counts");
  json.writeValue(4);
  json.writeValue(5);
  json.closeList();
  json.writeProperty("delta", int32_t(-7));
  // 1 << 40 is 1099511627776, which does not fit in 32 bits, so a narrowing on the way to the
  // output would show.
  json.writeProperty("major_gc_number", uint64_t(1) << 40);
  json.writeProperty("reason", "ALLOC_TRIGGER");
  // The text goes straight to the printer returned here, and closeStringProperty has to follow
  // before anything else is written.
  json.openStringProperty("file").put("a.js");
  json.closeStringProperty();
  json.closeObject();
  EXPECT_EQ(Printed(out), R"({"slice":3,"pause":1.500,"counts":[4,5],"delta":-7,)"
                          R"("major_gc_number":1099511627776,"reason":"ALLOC_TRIGGER",)"
                          R"("file":"a.js"})");
}

TEST(JSONTextPrinterTest, IndentedOutputLinesUpClosingBrackets) {
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  JSONTextPrinter json(out, /* aIndent = */ true);
  json.openObject();
  json.writeProperty("x", int32_t(1));
  json.openListProperty("l");
  json.writeValue(2);
  json.closeList();
  json.closeObject();
  // The output begins with a newline, and each level adds two spaces: the list item, two levels
  // deep, gets four.
  EXPECT_EQ(Printed(out), "\n{\n  \"x\": 1,\n  \"l\": [\n    2\n  ]\n}");
}

// Fractions are cut, not rounded: 2345678901 ticks are 2.345678901 seconds and print as 2.345, and
// 1.5 milliseconds print as 0.001 seconds. Microseconds are written as a whole number.
TEST(JSONTextPrinterTest, DurationsInEachPrecision) {
  struct Case {
    int64_t ticks;
    JSONTimePrecision precision;
    const char* expected;
  };
  // Ticks are nanoseconds of the monotonic clock.
  const Case cases[] = {
      {1500000, JSONTimePrecision::Seconds, R"({"t":0.001})"},
      {1500000, JSONTimePrecision::Milliseconds, R"({"t":1.500})"},
      {1500000, JSONTimePrecision::Microseconds, R"({"t":1500})"},
      {2345678901, JSONTimePrecision::Seconds, R"({"t":2.345})"},
      {2345678901, JSONTimePrecision::Milliseconds, R"({"t":2345.678})"},
      {0, JSONTimePrecision::Milliseconds, R"({"t":0.000})"},
  };
  for (const Case& c : cases) {
    // The expected texts hold only if 1000000000 ticks make one second, so this is checked before
    // the duration is printed.
    ASSERT_EQ(halvane::BaseTimeDurationPlatformUtils::ToSeconds(1000000000), 1.0);
    StringPrinter out;
    ASSERT_TRUE(out.Init());
    JSONTextPrinter json(out);
    json.openObject();
    json.writeProperty("t", TickDuration{c.ticks}, c.precision);
    json.closeObject();
    EXPECT_EQ(Printed(out), c.expected) << c.ticks << " " << uint32_t(c.precision);
  }
}

TEST(JSONTextPrinterTest, NamesAndTextAreWrittenUnescaped) {
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  JSONTextPrinter json(out);
  json.openObject();
  json.writeProperty("a\"b", "c\\d");
  json.closeObject();
  EXPECT_EQ(Printed(out), "{\"a\"b\":\"c\\d\"}");
}

// ---- Slot names and backtraces ---------------------------------------------------------------

class DiagnosticsRealmTest : public RealmTest {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so the tests can use mGlobal
  // without checking it again.
  void SetUp() override {
    RealmTest::SetUp();
    mGlobal = NewGlobal();
    ASSERT_NE(mGlobal, nullptr);
  }

  // Looks up a property of mGlobal and returns null, with a failure recorded, if its value is no
  // object. The checks are EXPECT because ASSERT can't be used in a function that returns a value.
  NativeObject* GlobalObjectNamed(const char* aName) {
    JS::Value value;
    JSAtom* key = Atomize(mCx, aName, strlen(aName));
    EXPECT_TRUE(NativeGetProperty(mCx, mGlobal, JS::ObjectValue(mGlobal), AtomToPropertyKey(key),
                                  &value));
    EXPECT_TRUE(value.IsObject());
    return value.IsObject() ? value.ToObjectOrNull()->asNative() : nullptr;
  }

  // The slot of the property whose key is aKey.
  static uint32_t SlotOf(NativeObject* aObject, PropertyKey aKey) {
    // lookupPure returns the map that holds the key and sets index to the position within it; the
    // slot number comes from that entry. A missing key records a failure and gives 0, which is
    // also a valid slot.
    uint32_t index = 0;
    PropMap* map = aObject->shape()->lookupPure(aKey, &index);
    EXPECT_NE(map, nullptr);
    return map ? map->getPropertyInfo(index).slot() : 0;
  }

  // With aDynamic set, aSlot counts from the first dynamic slot rather than from the start of the
  // object.
  static std::string SlotName(NativeObject* aObject, uint32_t aSlot, bool aDynamic = false) {
    char buffer[128];
    size_t length = PrintObjectSlotName({aObject, aDynamic, aSlot}, buffer, sizeof buffer);
    // The returned length equals the text length only if nothing was cut, so names here must stay
    // under 128 characters.
    EXPECT_EQ(length, strlen(buffer));
    return buffer;
  }

  NativeObject* mGlobal = nullptr;
};

TEST_F(DiagnosticsRealmTest, PropertySlotsAreNamedByTheirKey) {
  // The closing 1 gives the script a known result, so the assertion also shows that it ran to its
  // end. Key 7 is an accessor, which covers a slot that does not hold a plain value.
  ASSERT_EQ(Run("globalThis.sym = Symbol('s'); globalThis.o = {x: 1, [sym]: 2, '1e3': 3,"
                " 'tab\\there': 4}; Object.defineProperty(o, 7, {get() {}, configurable: true});"
                " 1"),
            "1");
  NativeObject* o = GlobalObjectNamed("o");
  ASSERT_NE(o, nullptr);
  JS::Value sym;
  ASSERT_TRUE(NativeGetProperty(mCx, mGlobal, JS::ObjectValue(mGlobal),
                                AtomToPropertyKey(Atomize(mCx, "sym", 3)), &sym));
  struct Case {
    PropertyKey key;
    const char* expected;
  };
  // The tab key is eight characters long, and its tab is printed as a backslash and a t. The
  // string 1e3 keeps its spelling and is not turned into the number 1000.
  const Case cases[] = {
      {AtomToPropertyKey(Atomize(mCx, "x", 1)), "x"},
      {PropertyKey::Symbol(sym.ToSymbol()), "**SYMBOL KEY**"},
      {AtomToPropertyKey(Atomize(mCx, "1e3", 3)), "1e3"},
      {AtomToPropertyKey(Atomize(mCx, "tab\there", 8)), "tab\\there"},
      {PropertyKey::Int(7), "7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlotName(o, SlotOf(o, c.key)), c.expected);
  }
}

TEST_F(DiagnosticsRealmTest, DynamicSlotsCountAfterTheFixedOnes) {
  NativeObject* o = NewPlainObjectWithAllocKind(mCx, gc::AllocKind::Object4);
  ASSERT_NE(o, nullptr);
  // Six properties in an object with four fixed slots push e and f into dynamic slots 0 and 1.
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    ASSERT_TRUE(DefineDataPropertyById(mCx, o, AtomToPropertyKey(Atomize(mCx, name, 1)),
                                       JS::Int32Value(1), AttrEnumerate));
  }
  uint32_t fixed = o->numFixedSlots();
  ASSERT_EQ(fixed, 4u);
  // Properties take slots in order, so slot 4 (dynamic slot 0) is the fifth one.
  EXPECT_EQ(SlotName(o, 0, /* aDynamic = */ true), "e");
  EXPECT_EQ(SlotName(o, 1, /* aDynamic = */ true), "f");
  // Slot 4 without the flag and dynamic slot 0 are the same place, so both give e.
  EXPECT_EQ(SlotName(o, 4), "e");
  EXPECT_EQ(SlotName(o, 3), "d");
}

TEST_F(DiagnosticsRealmTest, GlobalAndEnvironmentSlotsWithoutProperties) {
  // These slots belong to no property, so the name comes from the class whose constructor the slot
  // holds. A number that fits neither case falls back to the unknown text, as slot 200 does.
  EXPECT_EQ(SlotName(mGlobal, 2), "CLASS_OBJECT(Function)");
  EXPECT_EQ(SlotName(mGlobal, 1), "CLASS_OBJECT(Object)");
  EXPECT_EQ(SlotName(mGlobal, 200), "**UNKNOWN SLOT 200**");

  // The declaration gives the global lexical environment a binding, yet its slot 1 still has no
  // name; slot 0 is named by its role.
  ASSERT_EQ(Run("let z = 1; z"), "1");
  JSObject* lexical = CurrentRealm(mCx)->environments.globalLexical.get().ToObjectOrNull();
  ASSERT_NE(lexical, nullptr);
  EXPECT_EQ(SlotName(lexical->asNative(), 0), "enclosing_environment");
  EXPECT_EQ(SlotName(lexical->asNative(), 1), "**UNKNOWN SLOT 1**");

  NativeObject* with = NewWithEnvironment(mCx, mGlobal, lexical, /* aHonoursUnscopables = */ true);
  ASSERT_NE(with, nullptr);
  // Object serves as the callee because the call object needs a function; the checks below look at
  // slot names, not at its value.
  NativeObject* call = NewCallObjectDebugPlaceholder(mCx, GlobalObjectNamed("Object"));
  ASSERT_NE(call, nullptr);
  NativeObject* vars = NewNonSyntacticVariablesObject(mCx);
  ASSERT_NE(vars, nullptr);
  struct Case {
    NativeObject* env;
    uint32_t slot;
    const char* expected;
  };
  // Environment slots are named by position, depending on the kind: three names for a with
  // environment, two checked for a call object, one for a variables object. Slot 3 of the first
  // and slot 1 of the last show the fallback.
  const Case cases[] = {
      {with, 0, "enclosing_environment"}, {with, 1, "with_object"},
      {with, 2, "with_this"},             {with, 3, "**UNKNOWN SLOT 3**"},
      {call, 0, "enclosing_environment"}, {call, 1, "callee_slot"},
      {vars, 0, "enclosing_environment"}, {vars, 1, "**UNKNOWN SLOT 1**"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlotName(c.env, c.slot), c.expected) << c.env->getClass()->name << " " << c.slot;
  }
}

TEST_F(DiagnosticsRealmTest, SlotNamesAreCutToTheBuffer) {
  ASSERT_EQ(Run("globalThis.o = {abcdefghij: 1}; 1"), "1");
  NativeObject* o = GlobalObjectNamed("o");
  // Five bytes hold four characters and the terminator. The function still returns the full length
  // of 10, so a caller can tell that text was cut when the result is not below the buffer size.
  char buffer[5];
  size_t length = PrintObjectSlotName(
      {o, false, SlotOf(o, AtomToPropertyKey(Atomize(mCx, "abcdefghij", 10)))}, buffer,
      sizeof buffer);
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(buffer, "abcd");
}

// A native function has a fixed signature with no room for test state, so the result goes through
// a global.
std::string gFrames;

// Runs as frames() inside the script, while the calling frames are still on the stack. Returning
// false reports a failure to the engine.
bool RecordFrames(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  (void)aArgc;
  StringPrinter out;
  if (!out.Init()) return false;
  PrintStackFrames(aCx, out);
  gFrames = Printed(out);
  // The first element of aVp takes the return value of the call.
  aVp[0] = JS::UndefinedValue();
  return true;
}

TEST_F(DiagnosticsRealmTest, BacktraceNamesEveryInterpreterFrame) {
  ASSERT_NE(DefineFunctionProperty(mCx, mGlobal, AtomToPropertyKey(Atomize(mCx, "frames", 6)),
                                   RecordFrames, 0, 0),
            nullptr);
  gFrames.clear();
  ASSERT_EQ(Run("function f() {\n  frames();\n}\nf(); 1"), "1");
  std::istringstream lines(gFrames);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first)) << gFrames;
  ASSERT_TRUE(std::getline(lines, second)) << gFrames;
  EXPECT_FALSE(std::getline(lines, extra)) << gFrames;
  // The groups capture the frame number and the source line; the address and the bytecode position
  // are matched only by their form, as their values are not fixed.
  const std::regex frameLine(R"(#(\d) +0x[0-9a-f]+ i   test\.js:(\d+) \(0x[0-9a-f]+ @ \d+\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, frameLine)) << first;
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(m[2], "2");
  ASSERT_TRUE(std::regex_match(second, m, frameLine)) << second;
  EXPECT_EQ(m[1], "1");
  EXPECT_EQ(m[2], "4");
}

TEST_F(DiagnosticsRealmTest, BacktraceOfAnIdleContextIsEmpty) {
  StringPrinter out;
  ASSERT_TRUE(out.Init());
  PrintStackFrames(mCx, out);
  EXPECT_EQ(Printed(out), "");
}

// ---- Script stack dump ----------------------------------------------------------------------

std::string gStack;

// stack(withArgs, withLocals, withThisProps) records the formatted stack.
bool RecordStack(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  // Arguments left out stay false, so stack(true) asks for call arguments alone.
  bool flags[3] = {false, false, false};
  // Arguments start at index 2, after the callee and this. The raw bits are compared, so a flag is
  // set by the boolean true and not by a truthy value such as 1.
  for (unsigned i = 0; i < aArgc && i < 3; ++i) flags[i] = aVp[2 + i].AsRawBits() == JS::BooleanValue(true).AsRawBits();
  char* text = FormatScriptStack(aCx, flags[0], flags[1], flags[2]);
  if (!text) return false;
  gStack = text;
  // The caller owns the text, which is released once gStack has its copy.
  js_free(text);
  aVp[0] = JS::UndefinedValue();
  return true;
}

TEST_F(DiagnosticsRealmTest, StackOfAnIdleContextIsEmpty) {
  char* text = FormatScriptStack(mCx, true, true, true);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "JavaScript stack is empty\n");
  js_free(text);
}

TEST_F(DiagnosticsRealmTest, StackDumpFrames) {
  ASSERT_NE(DefineFunctionProperty(mCx, mGlobal, AtomToPropertyKey(Atomize(mCx, "stack", 5)),
                                   RecordStack, 3, 0),
            nullptr);
  struct Case {
    const char* script;
    const char* expected;  // columns replaced by C
  };
  // Strings appear with their own quotes inside the outer pair, and arguments beyond the declared
  // parameters are listed too: f(a) called with four values shows four. A getter that throws
  // becomes a message line, and the script still finishes with 1. The arrow function gets no this
  // line although the flag asks for one.
  const Case cases[] = {
      {"stack(true); 1", "0 <TOP LEVEL> [\"test.js\":1:C]\n"},
      {"function f(a, b) { stack(true); }\nf(1, 'x'); 1",
       "0 f(\"1\", \"\"x\"\") [\"test.js\":1:C]\n1 <TOP LEVEL> [\"test.js\":2:C]\n"},
      {"function f(a, b) { stack(false); }\nf(1, 'x'); 1",
       "0 f() [\"test.js\":1:C]\n1 <TOP LEVEL> [\"test.js\":2:C]\n"},
      {"function f(a) { stack(true); }\nf(1, 2, f, undefined); 1",
       "0 f(\"1\", \"2\", [function], \"undefined\") [\"test.js\":1:C]\n"
       "1 <TOP LEVEL> [\"test.js\":2:C]\n"},
      {"(function () { stack(true); })(); 1",
       "0 anonymous() [\"test.js\":1:C]\n1 <TOP LEVEL> [\"test.js\":1:C]\n"},
      {"var o = {m() { stack(false, true, true); }, k: 'v', get bad() { throw 1; }};\n"
       "o.m(); 1",
       "0 m() [\"test.js\":1:C]\n    this = [object Object]\n"
       "    this.\"m\" = [function]\n    this.\"k\" = \"\"v\"\"\n"
       "    <Failed to fetch property while inspecting stack frame>\n"
       "1 <TOP LEVEL> [\"test.js\":2:C]\n"},
      {"var o = {m: () => { stack(false, true, true); }}; o.m(); 1",
       "0 m() [\"test.js\":1:C]\n1 <TOP LEVEL> [\"test.js\":1:C]\n"},
  };
  for (const Case& c : cases) {
    // Clearing first keeps the text of an earlier case from passing for this one if stack() is
    // never reached.
    gStack.clear();
    ASSERT_EQ(Run(c.script), "1") << c.script;
    // The pattern needs a line, a column and a closing bracket, so :1:20] becomes :1:C] and the
    // line number stays checked.
    std::string got = std::regex_replace(gStack, std::regex(R"(:(\d+):\d+\])"), ":$1:C]");
    EXPECT_EQ(got, c.expected) << c.script;
  }
}

// ---- Heap dump -------------------------------------------------------------------------------

// The dump with every address replaced by ADDR.
std::string HeapDumpText(JSContext* aCx, SizeOfHeapBlock aSizeOf) {
  FILE* out = tmpfile();
  WriteHeapDump(aCx, out, DumpHeapNurseryBehaviour::IgnoreNursery, aSizeOf);
  // The dump leaves the stream at its end, so it must be rewound before reading.
  rewind(out);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  // Closing a stream made by tmpfile also deletes the file.
  fclose(out);
  // A null pointer may be printed as (nil) instead of a hex number, so both forms are replaced.
  return std::regex_replace(text, std::regex("0x[0-9a-f]+|\\(nil\\)"), "ADDR");
}

// The section headers and realm lines, then the lines of the cells whose description contains
// aMarker, each with its edges.
std::string DumpExtract(const std::string& aDump, const std::string& aMarker) {
  std::istringstream lines(aDump);
  std::string line, out;
  bool inCell = false;
  while (std::getline(lines, line)) {
    bool edge = line.compare(0, 2, "> ") == 0;
    // An edge line belongs to the last cell line above it, so any other line ends the current
    // cell.
    if (!edge) inCell = false;
    if (line == "# Roots." || line == "# Weak maps." || line == "==========" ||
        line.compare(0, 8, "# realm ") == 0) {
      out += line + "\n";
    } else if (!edge && line.compare(0, 1, "#") != 0 && line.find(aMarker) != std::string::npos) {
      // The marker is looked for in cell lines alone; an edge that mentions it does not select its
      // cell.
      inCell = true;
      out += line + "\n";
    } else if (edge && inCell) {
      out += line + "\n";
    }
  }
  return out;
}

// A constant size keeps the golden file independent of what the allocator really hands out.
size_t SixtyFour(const void*) { return 64; }

TEST_F(DiagnosticsRealmTest, HeapDumpMatchesTheRecordedFormat) {
  ASSERT_EQ(Run("globalThis.marked = ['heap-dump-marker-string']; 1"), "1");
  struct Case {
    SizeOfHeapBlock sizeOf;
    const char* golden;
  };
  const Case cases[] = {
      {nullptr, "heap-dump.txt"},
      {SixtyFour, "heap-dump-sizes.txt"},
  };
  // The same heap is dumped with and without a size callback, each against its own golden file.
  for (const Case& c : cases) {
    std::string dump = HeapDumpText(mCx, c.sizeOf);
    std::string extract = DumpExtract(dump, "heap-dump-marker-string");
    std::string golden = ReadFile(std::string(DIAGNOSTICS_TEST_DATA) + "/" + c.golden);
    EXPECT_EQ(extract, golden) << c.golden;
    // Without a collection nothing is marked, and every cell line ends at its description or
    // its size.
    std::istringstream lines(dump.substr(dump.find("==========\n")));
    std::string line;
    size_t cells = 0;
    while (std::getline(lines, line)) {
      // What is left after headings, separators, edges and blank lines are skipped are the cell
      // lines.
      if (line.empty() || line[0] == '#' || line[0] == '=' || line[0] == '>') continue;
      EXPECT_EQ(line.compare(0, 7, "ADDR W "), 0) << line;
      ++cells;
      bool sized = line.find(" SIZE:: ") != std::string::npos;
      // Sizes must appear on all cell lines or on none, depending on whether a callback was given.
      EXPECT_EQ(sized, c.sizeOf != nullptr) << line;
    }
    // Without this, a dump with no cells would pass, since the loop would have checked nothing.
    EXPECT_GT(cells, 0u);
  }
}

TEST_F(DiagnosticsRealmTest, HeapDumpListsWeakMapEntries) {
  // The keys are also properties of the global, which keeps them alive, so both entries are still
  // there at the dump.
  ASSERT_EQ(Run("globalThis.wm = new WeakMap(); globalThis.k1 = {}; globalThis.k2 = {};"
                " wm.set(k1, {}); wm.set(k2, {}); 1"),
            "1");
  std::string dump = HeapDumpText(mCx, nullptr);
  size_t weak = dump.find("# Weak maps.\n");
  size_t cells = dump.find("==========\n");
  // A missing weak map heading gives npos, the largest size_t, and fails here before substr is
  // called with it.
  ASSERT_LT(weak, cells);
  std::string section = dump.substr(weak, cells - weak);
  size_t entries = 0;
  // The first search needs the complete line, which checks its format; later ones look for the
  // first word and just count.
  for (size_t at = section.find("WeakMapEntry map=ADDR key=ADDR keyDelegate=ADDR value=ADDR\n");
       at != std::string::npos; at = section.find("WeakMapEntry", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << section;
}

TEST_F(DiagnosticsRealmTest, HeapDumpSectionsComeInOrder) {
  std::string dump = HeapDumpText(mCx, nullptr);
  size_t roots = dump.find("# Roots.\n");
  size_t weak = dump.find("# Weak maps.\n");
  size_t cells = dump.find("==========\n");
  ASSERT_EQ(roots, 0u);
  // The npos checks come first because a missing heading would otherwise satisfy the less-than
  // comparison with the one before it.
  ASSERT_NE(weak, std::string::npos);
  ASSERT_NE(cells, std::string::npos);
  EXPECT_LT(roots, weak);
  EXPECT_LT(weak, cells);
  // The search starts at the separator, so the zone line has to come after it.
  EXPECT_NE(dump.find("# zone ADDR\n", cells), std::string::npos);
  EXPECT_NE(dump.find("# arena allockind="), std::string::npos);
  EXPECT_NE(dump.find("# realm <unknown> [in compartment ADDR, zone ADDR]\n"), std::string::npos);
}

}  // namespace
}  // namespace js::test
