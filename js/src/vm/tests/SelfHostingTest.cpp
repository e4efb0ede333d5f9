// The self-hosted library over a running engine: its functions called from script through
// built-in function tables, the intrinsics they reach, lazy cloning into realms, the stops for
// faults of the library itself, and its frames kept out of error locations.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "js/src/frontend/StencilXDR.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/FrameIter.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SelfHosting.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "platform/hlvglue/Assertions.h"

namespace js {
namespace {

// Built-in rows naming library functions, as the class tables do.
const JS::FunctionSpec kLibraryRows[] = {
    {"hasOwn", nullptr, nullptr, 2, 0, "ObjectHasOwn"},
    {"ownProp", nullptr, nullptr, 1, 0, "Object_hasOwnProperty"},
    {"protoOf", nullptr, nullptr, 1, 0, "ObjectGetPrototypeOf"},
    {"errorText", nullptr, nullptr, 0, 0, "ErrorToString"},
    {"localeText", nullptr, nullptr, 0, 0, "Object_toLocaleString"},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

class SelfHostingTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_TRUE(DefineFunctionsFromSpec(cx(), global(), kLibraryRows));
  }

  JS::Value Global(NativeObject* aGlobal, const char* aName) {
    JS::Value value;
    EXPECT_TRUE(NativeGetPropertyNoGC(aGlobal, AtomToPropertyKey(Atom(aName)), &value));
    return value;
  }
  // The text of aExpression's value, or the printed report of what it threw.
  std::string Eval(const std::string& aExpression) {
    std::string report = Run(("var result = '' + (" + aExpression + ");").c_str());
    if (!report.empty()) return report;
    JS::Value value = Global(global(), "result");
    return value.IsString() ? StringToUtf8(value.ToString()) : "(not a string)";
  }
  // The intrinsics holder's entry for aName (undefined when it has none).
  JS::Value Cached(NativeObject* aGlobal, const char* aName) {
    JS::Value value;
    if (!NativeGetPropertyNoGC(GlobalIntrinsicsHolder(aGlobal), AtomToPropertyKey(Atom(aName)),
                               &value)) {
      return JS::UndefinedValue();
    }
    return value;
  }
  // Calls the intrinsic aName of the current global.
  bool CallIntrinsic(const char* aName, std::initializer_list<JS::Value> aArgs, JS::Value* aOut) {
    Rooted<JS::Value> callee(cx()->runtime(), RootKind::Value);
    EXPECT_TRUE(GetIntrinsicValue(cx(), global(), Atom(aName), &callee.get()));
    return CallFunctionValue(cx(), callee.get(), JS::UndefinedValue(), aArgs.begin(),
                             uint32_t(aArgs.size()), aOut);
  }
  std::string PendingReport() {
    FILE* file = tmpfile();
    EXPECT_TRUE(PrintAndClearPendingException(cx(), file));
    rewind(file);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
  }
};

TEST_F(SelfHostingTest, LibraryFunctionsAnswerScript) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const Case kCases[] = {
      {"hasOwn({a: 1}, 'a')", "true"},
      {"hasOwn({a: 1}, 'b')", "false"},
      {"hasOwn({a: 1}, 'toString')", "false"},
      {"hasOwn([1][0] === 1 ? {0: 'x'} : {}, 0)", "true"},
      {"ownProp.call({x: 2}, 'x')", "true"},
      {"ownProp.call(Object.create ? {} : {}, 'y')", "false"},
      {"protoOf({}) === Object.prototype", "true"},
      {"protoOf(1) === Number.prototype", "true"},
      {"errorText.call(new TypeError('x'))", "TypeError: x"},
      {"errorText.call({message: 'm'})", "Error: m"},
      {"errorText.call({name: '', message: 'm'})", "m"},
      {"errorText.call({name: 'N', message: ''})", "N"},
      {"errorText.call({name: 1, message: 2})", "1: 2"},
      // The functions carry the names and lengths of their rows and no prototype.
      {"hasOwn.name + '/' + hasOwn.length", "hasOwn/2"},
      {"ownProp.name + '/' + ownProp.length", "ownProp/1"},
      {"typeof hasOwn.prototype", "undefined"},
      {"typeof hasOwn", "function"},
      // Number's statics and the global isNaN and isFinite are library functions.
      {"Number.isInteger(5) + ',' + Number.isInteger(5.5) + ',' + Number.isInteger(Infinity)",
       "true,false,false"},
      {"Number.isSafeInteger(9007199254740991) + ',' + Number.isSafeInteger(9007199254740992)",
       "true,false"},
      {"Number.isNaN(NaN) + ',' + Number.isNaN('x') + ',' + isNaN('x') + ',' + isNaN('1')",
       "true,false,true,false"},
      {"Number.isFinite('1') + ',' + isFinite('1') + ',' + isFinite(-Infinity)",
       "false,true,false"},
      {"Number.isNaN.name + '/' + Number.isNaN.length + '/' + isFinite.name", "isNaN/1/isFinite"},
      {"Number.isNaN === isNaN", "false"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
  }
}

// Ordinary code reaches a few intrinsics through the instructions the compiler emits for it.
TEST_F(SelfHostingTest, IntrinsicsBehindOrdinaryCode) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const Case kCases[] = {
      {"(function () { var o = {a: 1, ...{b: 2, get c() { return 3; }}, ...null, ...undefined};"
       " var k = ''; for (var x in o) k += x + o[x]; return k; })()",
       "a1b2c3"},
      {"(function () { var {a, ...rest} = {a: 1, b: 2, c: 3}; var k = '';"
       " for (var x in rest) k += x; return a + k; })()",
       "1bc"},
      // Only own enumerable properties are copied.
      {"(function () { var o = {...Object.prototype}; var n = 0; for (var x in o) n++;"
       " return n; })()",
       "0"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Eval(c.expression), c.expected) << c.expression;
  }
  std::string report = Run("class C { set #x(v) {} read() { return this.#x; } }\nnew C().read();");
  EXPECT_NE(report.find("TypeError: getting private setter-only property"), std::string::npos)
      << report;
}

TEST_F(SelfHostingTest, LibraryFunctionsShowNoSource) {
  std::string text = Eval("hasOwn.toString()");
  EXPECT_NE(text.find("[native code]"), std::string::npos) << text;
  EXPECT_EQ(text.find("ToObject"), std::string::npos) << text;
}

TEST_F(SelfHostingTest, ErrorsThrownInLibraryCodeReachScript) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case kCases[] = {
      {"hasOwn(null, 'a')", "TypeError"},
      {"protoOf(undefined)", "TypeError"},
      {"errorText.call(1)", "TypeError: Error.prototype.toString called on incompatible value"},
      {"new hasOwn({}, 'a')", "is not a constructor"},
  };
  for (const Case& c : kCases) {
    std::string report = Run(c.source);
    EXPECT_NE(report.find(c.expected), std::string::npos) << c.source << "\n" << report;
    // The report is located in the caller's script, never in the library.
    EXPECT_EQ(report.rfind("t.js:1:", 0), 0u) << c.source << "\n" << report;
    EXPECT_EQ(report.find("self-hosted"), std::string::npos) << c.source << "\n" << report;
  }
  // A script catches them like any other error.
  EXPECT_EQ(Eval("(function () { try { hasOwn(null, 'a'); } catch (e) { return e instanceof "
                 "TypeError; } })()"),
            "true");
}

TEST_F(SelfHostingTest, ErrorLocationSkipsLibraryFrames) {
  std::string report = Run("var x = 1;\n\nerrorText.call(1);");
  EXPECT_EQ(report.rfind("t.js:3:", 0), 0u) << report;
  // An error object made while library code runs records the caller's line too.
  EXPECT_EQ(Eval("(function () { try { errorText.call(2); } catch (e) { return e.lineNumber "
                 "+ ':' + e.fileName; } })()"),
            "1:t.js");
}

TEST_F(SelfHostingTest, IntrinsicsAreCachedPerGlobal) {
  EXPECT_TRUE(Cached(global(), "ToObject").IsUndefined());
  EXPECT_EQ(Eval("hasOwn({a: 1}, 'a')"), "true");
  // The natives the library function reached are the global's now, marked self-hosted.
  for (const char* name : {"ToObject", "ToPropertyKey"}) {
    JS::Value native = Cached(global(), name);
    ASSERT_TRUE(native.IsObject()) << name;
    EXPECT_TRUE(FunctionIsNative(native.ToObjectOrNull())) << name;
    EXPECT_TRUE(FunctionFlags(native.ToObjectOrNull()) & fnflags::kSelfHosted) << name;
  }
  // The row's function is the global's clone under its self-hosted name.
  JS::Value clone = Cached(global(), "ObjectHasOwn");
  EXPECT_TRUE(IsSelfHostedFunctionWithName(clone, Atom("ObjectHasOwn")));
  EXPECT_FALSE(IsSelfHostedFunctionWithName(clone, Atom("ObjectGetPrototypeOf")));
  EXPECT_EQ(GetClonedSelfHostedFunctionName(clone.ToObjectOrNull()), Atom("ObjectHasOwn"));
  EXPECT_EQ(clone.AsRawBits(), Global(global(), "hasOwn").AsRawBits());
  // Asking again hands out the same objects.
  Rooted<JS::Value> again(cx()->runtime(), RootKind::Value);
  ASSERT_TRUE(GetIntrinsicValue(cx(), global(), Atom("ToObject"), &again.get()));
  EXPECT_EQ(again.get().AsRawBits(), Cached(global(), "ToObject").AsRawBits());
}

TEST_F(SelfHostingTest, LibraryFunctionsCallEachOtherThroughIntrinsics) {
  ASSERT_EQ(Run("var e = new RangeError('r');"), "");
  EXPECT_TRUE(Cached(global(), "ErrorToStringWithTrailingNewline").IsUndefined());
  Rooted<JS::Value> result(cx()->runtime(), RootKind::Value);
  ASSERT_TRUE(CallSelfHostedFunction(cx(), "ErrorToStringWithTrailingNewline",
                                     Global(global(), "e"), nullptr, 0, &result.get()));
  ASSERT_TRUE(result.get().IsString());
  EXPECT_EQ(StringToUtf8(result.get().ToString()), "RangeError: r\n");
  EXPECT_TRUE(IsSelfHostedFunctionWithName(Cached(global(), "ErrorToStringWithTrailingNewline"),
                                           Atom("ErrorToStringWithTrailingNewline")));
}

TEST_F(SelfHostingTest, IntrinsicNatives) {
  JS::Value out;
  // ToInteger: -0 becomes +0, NaN 0, and a value beyond int32 stays a double.
  ASSERT_TRUE(CallIntrinsic("ToInteger", {DoubleValue(-0.0)}, &out));
  EXPECT_TRUE(out.IsInt32() && out.ToInt32() == 0);
  ASSERT_TRUE(CallIntrinsic("ToInteger", {DoubleValue(NAN)}, &out));
  EXPECT_TRUE(out.IsInt32() && out.ToInt32() == 0);
  ASSERT_TRUE(CallIntrinsic("ToInteger", {DoubleValue(2147483648.0)}, &out));
  EXPECT_TRUE(out.IsDouble() && out.ToDouble() == 2147483648.0);
  ASSERT_TRUE(CallIntrinsic("ToInteger", {DoubleValue(-3.7)}, &out));
  EXPECT_TRUE(out.IsInt32() && out.ToInt32() == -3);
  // ToLength clamps to [0, 2^53 - 1].
  ASSERT_TRUE(CallIntrinsic("ToLength", {JS::Int32Value(-5)}, &out));
  EXPECT_TRUE(out.IsInt32() && out.ToInt32() == 0);
  ASSERT_TRUE(CallIntrinsic("ToLength", {DoubleValue(INFINITY)}, &out));
  EXPECT_EQ(out.ToNumber(), 9007199254740991.0);
  // ToPropertyKey: index strings become int32 values.
  ASSERT_TRUE(CallIntrinsic("ToPropertyKey", {JS::StringValue(Atom("7"))}, &out));
  EXPECT_TRUE(out.IsInt32() && out.ToInt32() == 7);
  ASSERT_TRUE(CallIntrinsic("ToPropertyKey", {DoubleValue(1.5)}, &out));
  ASSERT_TRUE(out.IsString());
  EXPECT_EQ(StringToUtf8(out.ToString()), "1.5");
  ASSERT_TRUE(CallIntrinsic("SameValue", {DoubleValue(NAN), DoubleValue(NAN)}, &out));
  EXPECT_TRUE(out.IsBoolean() && out.ToBoolean());
  ASSERT_TRUE(CallIntrinsic("SameValue", {DoubleValue(-0.0), JS::Int32Value(0)}, &out));
  EXPECT_TRUE(out.IsBoolean() && !out.ToBoolean());
  ASSERT_TRUE(CallIntrinsic("IsCallable", {Global(global(), "hasOwn")}, &out));
  EXPECT_TRUE(out.IsBoolean() && out.ToBoolean());
  ASSERT_TRUE(CallIntrinsic("IsConstructor", {Global(global(), "hasOwn")}, &out));
  EXPECT_TRUE(out.IsBoolean() && !out.ToBoolean());
}

TEST_F(SelfHostingTest, ThrowersTakeTheKindOfTheirMessage) {
  JS::Value out;
  EXPECT_FALSE(CallIntrinsic(
      "ThrowRangeError", {JS::Int32Value(JSMSG_NOT_FUNCTION), JS::StringValue(Atom("x"))}, &out));
  std::string report = PendingReport();
  EXPECT_NE(report.find("TypeError: x is not a function"), std::string::npos) << report;
  EXPECT_FALSE(CallIntrinsic("ThrowTypeError",
                             {JS::Int32Value(JSMSG_INCOMPATIBLE_PROTO), JS::Int32Value(12),
                              JS::StringValue(Atom("m")), JS::NullValue()},
                             &out));
  report = PendingReport();
  EXPECT_NE(report.find("TypeError: 12.prototype.m called on incompatible null"), std::string::npos)
      << report;
}

TEST_F(SelfHostingTest, IntrinsicTableIsSortedForBisection) {
  const JS::FunctionSpec* specs = IntrinsicSpecs();
  for (size_t i = 0; specs[i].name; ++i) {
    if (i > 0) {
      EXPECT_LT(strcmp(specs[i - 1].name, specs[i].name), 0) << specs[i].name;
    }
    EXPECT_EQ(FindIntrinsicSpec(Atom(specs[i].name)), &specs[i]) << specs[i].name;
    EXPECT_EQ(specs[i].selfHostedName, nullptr) << specs[i].name;
  }
  EXPECT_EQ(FindIntrinsicSpec(Atom("ToObjec")), nullptr);
  EXPECT_EQ(FindIntrinsicSpec(Atom("ToObjectX")), nullptr);
  EXPECT_EQ(FindIntrinsicSpec(Atom("")), nullptr);
}

TEST_F(SelfHostingTest, RealmsCloneLibraryFunctionsLazily) {
  // Defining the rows made lazy functions only: no script, and no library in the realm yet.
  JS::Value lazy = Cached(global(), "ObjectHasOwn");
  ASSERT_TRUE(lazy.IsObject());
  EXPECT_TRUE(FunctionFlags(lazy.ToObjectOrNull()) & fnflags::kSelfHostedLazy);
  EXPECT_EQ(FunctionScript(lazy.ToObjectOrNull()), nullptr);
  EXPECT_EQ(GlobalSelfHostedLibrary(global()), nullptr);
  // The first call instantiates the library in the realm and gives the function its script.
  EXPECT_EQ(Eval("hasOwn({a: 1}, 'a')"), "true");
  EXPECT_NE(GlobalSelfHostedLibrary(global()), nullptr);
  JSObject* first = Cached(global(), "ObjectHasOwn").ToObjectOrNull();
  EXPECT_EQ(first, lazy.ToObjectOrNull());
  EXPECT_FALSE(FunctionFlags(first) & fnflags::kSelfHostedLazy);
  ASSERT_NE(FunctionScript(first), nullptr);
  // Other rows stay lazy until they are called.
  EXPECT_EQ(FunctionScript(Cached(global(), "ErrorToString").ToObjectOrNull()), nullptr);

  Realm* realm = NewRealmWithGlobal(cx());
  ASSERT_NE(realm, nullptr);
  {
    AutoRealm entered(cx(), realm);
    NativeObject* second = realm->global;
    // Nothing of the library exists in a realm that asked for none of it.
    EXPECT_EQ(GlobalSelfHostedLibrary(second), nullptr);
    EXPECT_TRUE(Cached(second, "ObjectHasOwn").IsUndefined());
    JSObject* clone =
        GetSelfHostedFunctionForGlobal(cx(), second, Atom("ObjectHasOwn"), Atom("hasOwn"));
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, first);
    EXPECT_EQ(GetSelfHostedFunctionForGlobal(cx(), second, Atom("ObjectHasOwn"), nullptr), clone);
    // Functions not asked for are not cloned.
    EXPECT_TRUE(Cached(second, "ErrorToString").IsUndefined());
    // Called, the clone gets the second realm's own script and runs against its globals.
    ASSERT_TRUE(DefineFunctionsFromSpec(cx(), second, kLibraryRows));
    ASSERT_EQ(Run("var result = '' + (protoOf({}) === Object.prototype) + hasOwn({q: 1}, 'q');"),
              "");
    EXPECT_EQ(StringToUtf8(Global(second, "result").ToString()), "truetrue");
    EXPECT_NE(GlobalSelfHostedLibrary(second), nullptr);
    ASSERT_NE(FunctionScript(clone), nullptr);
    EXPECT_NE(FunctionScript(clone), FunctionScript(first));
  }
  // A lazy function of the second realm called from the first is instantiated in its own realm.
  Realm* third = NewRealmWithGlobal(cx());
  ASSERT_NE(third, nullptr);
  Rooted<JS::Value> foreign(cx()->runtime(), RootKind::Value);
  {
    AutoRealm entered(cx(), third);
    JSObject* made =
        GetSelfHostedFunctionForGlobal(cx(), third->global, Atom("ObjectHasOwn"), nullptr);
    ASSERT_NE(made, nullptr);
    foreign.set(JS::ObjectValue(made));
  }
  ASSERT_TRUE(DelazifySelfHostedFunction(cx(), foreign.get().ToObjectOrNull()));
  EXPECT_NE(GlobalSelfHostedLibrary(third->global), nullptr);
  EXPECT_NE(FunctionScript(foreign.get().ToObjectOrNull()), FunctionScript(first));
  DestroyRealm(cx(), third);
  DestroyRealm(cx(), realm);
}

// The file names of the frames each iterator sees from inside a native.
std::string sAllFrames;
std::string sVisibleFrames;
bool RecordFrames(JSContext* aCx, unsigned, JS::Value* aVp) {
  sAllFrames.clear();
  sVisibleFrames.clear();
  for (StackFrameIter iter(aCx); !iter.done(); ++iter)
    sAllFrames += std::string(iter.filename()) + " ";
  for (NonBuiltinFrameIter iter(aCx); !iter.done(); ++iter) {
    sVisibleFrames += std::string(iter.filename()) + " ";
  }
  aVp[0] = JS::StringValue(reinterpret_cast<JSString*>(aCx->runtime()->emptyString));
  return true;
}

TEST_F(SelfHostingTest, LibraryFramesAreHiddenFromTheNonBuiltinIterator) {
  NativeObject* probe = NewNativeFunction(cx(), RecordFrames, 0, Atom("probe"));
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), AtomToPropertyKey(Atom("probe")),
                                     JS::ObjectValue(probe), 0));
  // Object.prototype.toLocaleString's library function calls the object's toString.
  ASSERT_EQ(Run("function outer() { return localeText.call({toString: probe}); } outer();"), "");
  EXPECT_EQ(sAllFrames, "self-hosted t.js t.js ");
  EXPECT_EQ(sVisibleFrames, "t.js t.js ");
}

using SelfHostingDeathTest = SelfHostingTest;

TEST_F(SelfHostingDeathTest, UnknownIntrinsicStops) {
  JS::Value value;
  EXPECT_DEATH((void)GetIntrinsicValue(cx(), global(), Atom("NoSuchIntrinsic"), &value),
               "SelfHosted intrinsic not found");
}

TEST_F(SelfHostingDeathTest, GlobalsNeedTheLibrary) {
  EXPECT_DEATH(
      {
        cx()->runtime()->selfHostingInitialized = false;
        (void)NewRealmWithGlobal(cx());
      },
      "Must call JS::InitSelfHostedCode\\(\\) before creating a global");
}

TEST_F(SelfHostingDeathTest, MisTypedIntrinsicArgumentStops) {
  JS::Value out;
  EXPECT_DEATH((void)CallIntrinsic("ThrowTypeError", {JS::StringValue(Atom("x"))}, &out),
               "HLV_RELEASE_ASSERT\\(args\\[0\\]\\.isInt32\\(\\)\\)");
  EXPECT_DEATH((void)CallIntrinsic("ToObject", {}, &out), "HLV_RELEASE_ASSERT\\(i < argc_\\)");
}

TEST_F(SelfHostingDeathTest, BrokenLibraryIsPrintedAndStops) {
  // A runtime whose library does not compile prints the compiler's report and stops where the
  // embedding gives up (the runtime's own library is dropped first, in the dying child only).
  EXPECT_DEATH(
      {
        JSRuntime* runtime = cx()->runtime();
        runtime->finishSelfHosting(runtime);
        const char kBroken[] = "function Fine() {}\nfunction Broken( {}\n";
        if (!InitSelfHostingFromSource(cx(), kBroken, strlen(kBroken))) {
          HLV_CRASH("InitSelfHostedCode failed");
        }
      },
      "self-hosted:3:1 missing \\) after formal parameters(.|\n)*InitSelfHostedCode failed");
}

bool TestBuildId(frontend::BuildIdVector* aOut) { return aOut->Append("self-hosting-test", 17); }

std::vector<uint8_t> sWritten;
void KeepEncoded(const uint8_t* aBytes, size_t aLength) {
  sWritten.assign(aBytes, aBytes + aLength);
}

// Loads the library again on the fixture's runtime and exits with 0 when it succeeded with
// aCount top-level functions (run in a child: the realm keeps what the first load made).
[[noreturn]] void ReloadAndExit(JSContext* aCx, const uint8_t* aCache, size_t aLength,
                                void (*aWriter)(const uint8_t*, size_t), size_t aCount) {
  JS::SetProcessBuildIdOp(TestBuildId);
  JSRuntime* runtime = aCx->runtime();
  runtime->finishSelfHosting(runtime);
  bool ok = InitSelfHostingFromCache(aCx, aCache, aLength, aWriter);
  size_t count = SelfHostedFunctionCount(runtime);
  fprintf(stderr, "loaded=%d functions=%zu written=%zu\n", ok, count, sWritten.size());
  _exit(ok && count == aCount ? 0 : 1);
}

TEST_F(SelfHostingDeathTest, EncodedLibraryIsWrittenAndDecoded) {
  size_t count = SelfHostedFunctionCount(cx()->runtime());
  // Without a copy the source is compiled, and the writer receives the encoded result.
  EXPECT_EXIT(ReloadAndExit(cx(), nullptr, 0, KeepEncoded, count), testing::ExitedWithCode(0),
              "loaded=1 functions=[0-9]+ written=[1-9]");
  // An encoded copy is decoded instead of compiling.
  sWritten.clear();
  EXPECT_EXIT(
      {
        JS::SetProcessBuildIdOp(TestBuildId);
        JSRuntime* runtime = cx()->runtime();
        runtime->finishSelfHosting(runtime);
        if (!InitSelfHostingFromCache(cx(), nullptr, 0, KeepEncoded)) _exit(2);
        std::vector<uint8_t> copy = sWritten;
        sWritten.clear();
        // A damaged copy is not an error: the source is compiled again.
        std::vector<uint8_t> damaged = copy;
        damaged[damaged.size() / 2] ^= 0x5A;
        runtime->finishSelfHosting(runtime);
        if (!InitSelfHostingFromCache(cx(), damaged.data(), damaged.size(), nullptr)) _exit(3);
        if (SelfHostedFunctionCount(runtime) != count) _exit(4);
        ReloadAndExit(cx(), copy.data(), copy.size(), nullptr, count);
      },
      testing::ExitedWithCode(0), "loaded=1 functions=[0-9]+ written=0");
}

TEST_F(SelfHostingTest, EmbeddedLibraryListsItsTopLevelFunctions) {
  EXPECT_GE(SelfHostedFunctionCount(cx()->runtime()), 10u);
  for (const char* name : {"ObjectHasOwn", "Object_valueOf", "ErrorToString", "NullFunction"}) {
    EXPECT_TRUE(IsSelfHostedFunctionName(cx(), Atom(name))) << name;
  }
  EXPECT_FALSE(IsSelfHostedFunctionName(cx(), Atom("ToObject")));
}

TEST_F(SelfHostingTest, LibraryNamesArePermanentAtoms) {
  // Function names, intrinsic names and property keys of the library are shared by every realm.
  for (const char* name : {"ObjectHasOwn", "ErrorToStringWithTrailingNewline", "ToPropertyKey",
                           "std_Reflect_getPrototypeOf"}) {
    EXPECT_TRUE(reinterpret_cast<JSString*>(Atom(name))->IsPermanentAtom()) << name;
  }
  EXPECT_FALSE(reinterpret_cast<JSString*>(Atom("notALibraryName"))->IsPermanentAtom());
}

}  // namespace
}  // namespace js
