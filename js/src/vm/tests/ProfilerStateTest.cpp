// Profile strings, the frames pushed for entered scripts and the profiled-source set, with this
// thread standing in for the profiler's sampler.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ProfilerState.h"
#include "js/src/vm/ProfilingStack.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Compiles small scripts in the engine fixture and checks the text built for each, the frames that
// entering them puts on a profiling stack, and the sources recorded on the way. The string tests
// need only Compile, FunctionNamed and Text. The others build a RuntimeProfilerState, a
// ContextProfilerState on top of it and a ProfilingStack, hand the stack over, enable profiling
// and then enter scripts, leaving each one again with exitScript. The final test does this while a
// second thread reads the recorded sources.
class ProfilerState : public EngineFixture {
 protected:
  JSScript* Compile(const char* aFile, const char* aSource) {
    JS::CompileOptions options;
    options.fileName = aFile;
    JSScript* script = JS::CompileScriptUtf8(cx(), options, aSource, strlen(aSource));
    EXPECT_NE(script, nullptr);
    return script;
  }
  // The script of the global function aName after running aScript.
  BaseScript* FunctionNamed(JSScript* aScript, const char* aName) {
    // Running the script is what defines its functions on the global, so this must come before the
    // property read; the completion value is not needed.
    JS::Value ignored;
    EXPECT_TRUE(JS::ExecuteScript(cx(), aScript, &ignored));
    JS::Value value;
    EXPECT_TRUE(NativeGetProperty(cx(), global(), JS::ObjectValue(global()),
                                  PropertyKey::FromAtom(Atom(aName)), &value));
    EXPECT_TRUE(value.IsObject());
    // ASSERT macros cannot return from a function with a result, so a wrong value is reported
    // above and becomes null here for the caller's own ASSERT to stop at.
    return value.IsObject() ? FunctionScript(value.ToObjectOrNull()) : nullptr;
  }
  static std::string Text(BaseScript* aScript) {
    // The caller owns the built string, so it is copied before js_free. A null result becomes
    // "<oom>", as std::string cannot be built from a null pointer.
    char* text = BuildProfileString(aScript);
    std::string out = text ? text : "<oom>";
    js_free(text);
    return out;
  }
};

TEST_F(ProfilerState, ProfileStringsNameTheScript) {
  // Lines and columns count from 1. Two newlines and nine spaces put f at 3:10, and "var g = [" is
  // also nine characters, so the second function is at 4:10. The array keeps that function
  // anonymous; assigned directly, it would take the name g.
  const char* source = "\n\n         function f() {}\nvar g = [function () {}];";
  JSScript* top = Compile("a.js", source);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Text(top), "a.js");
  BaseScript* f = FunctionNamed(top, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->extent().lineno, 3u);
  EXPECT_EQ(f->extent().column, 10u);
  EXPECT_EQ(Text(f), "f (a.js:3:10)");

  JS::Value array;
  ASSERT_TRUE(NativeGetProperty(cx(), global(), JS::ObjectValue(global()),
                                PropertyKey::FromAtom(Atom("g")), &array));
  JS::Value anonymous;
  ASSERT_TRUE(NativeGetProperty(cx(), array.ToObjectOrNull()->asNative(), array,
                                PropertyKey::Int(0), &anonymous));
  // Without a function name the location stands alone, with no parentheses.
  EXPECT_EQ(Text(FunctionScript(anonymous.ToObjectOrNull())), "a.js:4:10");
}

TEST_F(ProfilerState, FileNamesMissingOrLong) {
  JSScript* unnamed = Compile(nullptr, "1");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(Text(unnamed), "(null)");
  // 253 characters go in and the first 200 come out, so the ".js" ending is lost as well.
  std::string longName(250, 'x');
  longName += ".js";
  JSScript* cut = Compile(longName.c_str(), "1");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(Text(cut), std::string(200, 'x'));
}

TEST_F(ProfilerState, EnteringPushesFramesAndRecordsSources) {
  RuntimeProfilerState runtime;
  ContextProfilerState context(&runtime);
  ProfilingStack stack;
  context.setProfilingStack(&stack);
  // A stack that has been set is not handed out until profiling is enabled.
  EXPECT_EQ(context.enabledProfilingStack(), nullptr);
  context.enableProfiling(true);
  EXPECT_EQ(context.enabledProfilingStack(), &stack);

  JSScript* first = Compile("one.js", "1");
  JSScript* second = Compile("two.js", "2");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(context.enterScript(cx(), first));
  // Kept as a pointer, so that the later entry can be checked for reusing this very string and not
  // just an equal one.
  const char* cached = stack.frame(0).dynamicString;
  EXPECT_STREQ(cached, "one.js");
  EXPECT_STREQ(stack.frame(0).label, "");
  EXPECT_EQ(stack.frame(0).flags, 0x110004u);
  EXPECT_EQ(stack.frame(0).pcOffset, 0);
  ASSERT_TRUE(context.enterScript(cx(), second));
  EXPECT_EQ(stack.depth(), 2u);
  context.exitScript();
  context.exitScript();
  // Entering again reuses the cached string.
  ASSERT_TRUE(context.enterScript(cx(), first));
  EXPECT_EQ(stack.frame(0).dynamicString, cached);
  // Three entries of two different scripts leave two strings.
  EXPECT_EQ(runtime.profileStringCountForTesting(), 2u);
  context.exitScript();

  {
    ProfiledSourceList sources = runtime.profiledSources();
    ASSERT_EQ(sources.entries.Length(), 2u);
    std::string names;
    for (const ProfiledSourceEntry& entry : sources.entries) {
      // The name is taken with its stored length, without relying on a terminator.
      names += std::string(entry.fileName, entry.fileNameLength) + ";";
      EXPECT_EQ(entry.kind, ProfiledSourceEntry::Kind::Unavailable);
    }
    // The set promises no order, so both are accepted.
    EXPECT_TRUE(names == "one.js;two.js;" || names == "two.js;one.js;") << names;
  }

  // Enabling twice changes nothing; a switch empties the set.
  runtime.setEnabled(true);
  // enableProfiling on the context had already switched the runtime on, so this was the second
  // enabling and both sources stay.
  EXPECT_EQ(runtime.profiledSourceCountForTesting(), 2u);
  context.enableProfiling(false);
  EXPECT_EQ(runtime.profiledSourceCountForTesting(), 0u);
  // While profiling is off, entered sources are not recorded.
  ASSERT_TRUE(context.enterScript(cx(), first));
  context.exitScript();
  EXPECT_EQ(runtime.profiledSourceCountForTesting(), 0u);
}

// A reader thread standing in for the sampler reads the set while this thread adds to it.
TEST_F(ProfilerState, SamplerReadsWhileScriptsRun) {
  RuntimeProfilerState runtime;
  ContextProfilerState context(&runtime);
  ProfilingStack stack;
  context.setProfilingStack(&stack);
  context.enableProfiling(true);
  // Compiled before the reader starts, so only entering and leaving scripts overlaps with its
  // reads.
  JSScript* scripts[] = {Compile("a.js", "1"), Compile("b.js", "2"), Compile("c.js", "3")};
  std::atomic<bool> done{false};
  std::atomic<size_t> largest{0};
  std::thread sampler([&] {
    while (!done.load()) {
      ProfiledSourceList list = runtime.profiledSources();
      size_t n = list.entries.Length();
      if (n > largest.load()) largest.store(n);
    }
  });
  bool entered = true;
  // The first round adds the three sources; the other 199 enter the same scripts again and must
  // not make the set grow.
  for (int round = 0; round < 200 && entered; ++round) {
    for (JSScript* script : scripts) {
      // A failure is remembered instead of asserted, because returning early would destroy a
      // thread that is still joinable and end the process.
      entered = entered && context.enterScript(cx(), script);
      if (entered) context.exitScript();
    }
  }
  // The reader loops until it sees this, so it must be set before the join.
  done.store(true);
  sampler.join();
  EXPECT_TRUE(entered);
  EXPECT_LE(largest.load(), 3u);
  EXPECT_EQ(runtime.profiledSources().entries.Length(), 3u);
}

}  // namespace
}  // namespace js
