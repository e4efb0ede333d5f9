// The log bridge: which records reach an engine module (and under which name and text), which
// the fallback logger gets, what the facade drops, and the graphics critical notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/companion/LogBridge.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/Logging.h"

namespace halvane::companion {
namespace {

// The recording hooks are lambdas without captures, so they reach the record through this shared
// static. The fixture clears it around each test.
std::vector<std::string>& Calls() {
  static std::vector<std::string> sCalls;
  return sCalls;
}

// Starts from the hooks now in place and replaces three of them with recorders, which prefix each
// entry with the route it took.
CompanionLogHooks RecordingHooks() {
  CompanionLogHooks hooks = GetCompanionLogHooks();
  hooks.logToModule = [](const char* aName, int32_t aLevel, const char* aText) {
    Calls().push_back("module " + std::string(aName) + " " + std::to_string(aLevel) + " " + aText);
  };
  hooks.graphicsCriticalNote = [](const char* aText) {
    Calls().push_back("gfx " + std::string(aText));
  };
  hooks.writeFallbackLine = [](const char* aLine) {
    // The line's head names the process and thread; the level letter and name follow "]: ".
    std::string line(aLine);
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    Calls().push_back("fallback " + line.substr(line.find("]: ") + 3));
  };
  return hooks;
}

void Log(CompanionLevel aLevel, std::string_view aTarget, const char* aPath,
         std::string_view aMessage) {
  const CompanionLogRecord record{
      aLevel,          aTarget.data(), aTarget.size(), aPath, aPath ? strlen(aPath) : 0,
      aMessage.data(), aMessage.size()};
  companion_log(&record);
}

// Returns the calls since the last Take, joined by ' | ', and forgets them, so each expectation
// covers only its own records. An empty string means that nothing got through.
std::string Take() {
  std::string joined;
  for (const std::string& call : Calls()) joined += (joined.empty() ? "" : " | ") + call;
  Calls().clear();
  return joined;
}

// The bridge's levels outlive a test, hence the reset on both sides. mHooks is a member, so it is
// constructed before SetUp and destroyed after TearDown, and the recorders cover both.
class LogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogBridgeForTesting();
    ConfigureFallbackLogger("all:1");
    Calls().clear();
  }
  void TearDown() override {
    ResetLogBridgeForTesting();
    Calls().clear();
  }
  AutoSeamOverride<CompanionLogHooks> mHooks{CompanionLogSeam(), RecordingHooks()};
};

using L = CompanionLevel;

TEST_F(LogBridgeTest, BeforeAnyLevelEverythingGoesToTheFallback) {
  ConfigureFallbackLogger("all:5");
  Log(L::Debug, "a::b", "a::b", "one");
  Log(L::Error, "gfx", nullptr, "two");
  EXPECT_EQ(Take(), "fallback D/a::b one | fallback E/gfx two");
}

// The steps share one bridge and build on each other, so their order matters. The entry a::b at 4
// holds the maximum there until t is set to 5, and again once t drops to 1. Entries are looked up
// by the record's path, while the fallback prints its target.
TEST_F(LogBridgeTest, Routes) {
  struct Step {
    const char* mName;
    const char* mSetName;  // null: no level set in this step
    uint8_t mSetLevel;
    CompanionLevel mLevel;
    const char* mTarget;
    const char* mPath;
    const char* mExpected;
    uint8_t mMaxAfter;
  } steps[] = {
      {"parent entry, own name", "a::b", 4, L::Debug, "a::b::c", "a::b::c",
       "module a::b::c 4 hello", 4},
      {"above the entry's filter", nullptr, 0, L::Trace, "a::b::c", "a::b::c", "", 4},
      {"prefix entry", "q::*", 3, L::Info, "q::r", "q::r", "module q::* 3 [q::r] hello", 4},
      {"no entry: fallback filter", nullptr, 0, L::Error, "zz", "zz::y", "fallback E/zz hello", 4},
      {"entry at level 0", "off", 0, L::Error, "off", "off", "fallback E/off hello", 4},
      {"record without a path", nullptr, 0, L::Error, "a::b", nullptr, "fallback E/a::b hello", 4},
      {"paintway error is noted and routed", nullptr, 0, L::Error, "paintway::wr", "a::b",
       "gfx hello | module a::b 1 hello", 4},
      {"paintway warning is only routed", nullptr, 0, L::Warn, "xpaintwayx", "a::b",
       "module a::b 2 hello", 4},
      {"a higher entry raises the maximum", "t", 5, L::Trace, "t", "t", "module t 5 hello", 5},
      {"replacing it lowers the maximum", "t", 1, L::Debug, "t", "a::b", "module a::b 4 hello", 4},
      {"levels above 5 are off", "t", 9, L::Error, "t", "t", "fallback E/t hello", 4},
  };
  // SCOPED_TRACE adds the step's name to a failure, which would otherwise point at the same line
  // for every step.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mName);
    if (s.mSetName) set_companion_log_level(s.mSetName, s.mSetLevel);
    Log(s.mLevel, s.mTarget, s.mPath, "hello");
    EXPECT_EQ(Take(), s.mExpected);
    EXPECT_EQ(companion_log_max_level(), s.mMaxAfter);
  }
}

// The maximum comes from the bridge's entries, not from the fallback filter: with a::* at 3 a
// Debug record is lost even though the fallback is set to 5. Raising the unrelated z lets it pass
// the maximum, and since a::* still does not take it, the fallback gets it. A sole entry at 0
// silences even errors, unlike having no entry at all.
TEST_F(LogBridgeTest, TheFacadeMaximumDropsRecords) {
  set_companion_log_level("a::*", 3);
  ConfigureFallbackLogger("all:5");
  Log(L::Debug, "a::b", "a::b", "dropped");
  EXPECT_EQ(Take(), "");
  set_companion_log_level("z", 5);
  Log(L::Debug, "a::b", "a::b", "reaches");
  EXPECT_EQ(Take(), "fallback D/a::b reaches");

  ResetLogBridgeForTesting();
  set_companion_log_level("a", 0);
  EXPECT_EQ(companion_log_max_level(), 0);
  Log(L::Error, "a", "a", "none");
  EXPECT_EQ(Take(), "");
  set_companion_log_level("b", 1);
  Log(L::Error, "a", "a", "fallback");
  EXPECT_EQ(Take(), "fallback E/a fallback");
}

// The more specific entry wins, so net::dns admits errors only, although net admits Debug.
// 'network' matches neither entry because names match by whole '::' segments, and without an entry
// even an error is dropped.
TEST_F(LogBridgeTest, FallbackFilterTakesTheModuleSyntax) {
  ConfigureFallbackLogger("net:4,net::dns:1");
  Log(L::Debug, "net::http", nullptr, "a");
  Log(L::Debug, "net::dns", nullptr, "b");
  Log(L::Error, "network", nullptr, "c");
  Log(L::Error, "net::dns::cache", nullptr, "d");
  EXPECT_EQ(Take(), "fallback D/net::http a | fallback E/net::dns::cache d");
}

TEST_F(LogBridgeTest, TextsAreCutAtANul) {
  set_companion_log_level("a::b", 5);
  // The explicit lengths are needed: without them std::string would stop at the NUL itself and the
  // test would prove nothing.
  const std::string path("a::b\0::c", 8);
  const std::string message("before\0after", 12);
  const CompanionLogRecord record{L::Info,        "t",           1, path.data(), path.size(),
                                  message.data(), message.size()};
  companion_log(&record);
  EXPECT_EQ(Take(), "module a::b 3 before");
}

// 'x::y::z::w' has no entry of its own and falls back to its ancestor x::y, so matched is 4.
// 'x::q' is caught by x::*, where matched counts just the 'x'. The lookups are asserted, not
// expected, because the outputs start uninitialised and are read right after.
TEST_F(LogBridgeTest, ModulePathLookupTriesParents) {
  set_companion_log_level("x::y", 2);
  set_companion_log_level("x::*", 5);
  CompanionLevel level;
  bool prefix;
  size_t matched;
  ASSERT_TRUE(LookupModulePath("x::y::z::w", 10, &level, &prefix, &matched));
  EXPECT_EQ(level, L::Warn);
  EXPECT_FALSE(prefix);
  EXPECT_EQ(matched, 4u);
  ASSERT_TRUE(LookupModulePath("x::q", 4, &level, &prefix, &matched));
  EXPECT_TRUE(prefix);
  EXPECT_EQ(matched, 1u);
  EXPECT_FALSE(LookupModulePath("xx::y", 5, &level, &prefix, &matched));
  set_companion_log_level("::*", 1);
  ASSERT_TRUE(LookupModulePath("", 0, &level, &prefix, &matched));
  EXPECT_TRUE(prefix);
}

// The two levels are set before the hook is installed, so only ForwardCompanionLevels can carry
// them over. 'plain' stays behind, having no '::' in its name. guard has to live to the end of the
// test, because the late::* setting travels through the same hook.
TEST_F(LogBridgeTest, EngineModulesConfiguredEarlierAreForwarded) {
  LogModuleManager::Init(0, nullptr);
  LogModuleManager::GetModule("early::path")->SetLevel(LogLevel::Debug);
  LogModuleManager::GetModule("plain")->SetLevel(LogLevel::Verbose);
  DiagnosticsCompanionHooks hooks = GetDiagnosticsCompanionHooks();
  hooks.setCompanionLogLevel = [](const char* aName, LogLevel aLevel) {
    set_companion_log_level(aName, uint8_t(aLevel));
  };
  AutoSeamOverride guard(DiagnosticsCompanionSeam(), hooks);
  LogModuleManager::ForwardCompanionLevels();
  CompanionLevel level;
  bool prefix;
  size_t matched;
  ASSERT_TRUE(LookupModulePath("early::path::x", 14, &level, &prefix, &matched));
  EXPECT_EQ(level, L::Debug);
  EXPECT_FALSE(LookupModulePath("plain", 5, &level, &prefix, &matched));
  // Later settings go straight through.
  LogModuleManager::GetModule("late::*")->SetLevel(LogLevel::Info);
  ASSERT_TRUE(LookupModulePath("late::q", 7, &level, &prefix, &matched));
  EXPECT_TRUE(prefix);
}

}  // namespace
}  // namespace halvane::companion
