/*
 * Checks the logging code from its parsers up to the process-wide manager. The first tests call
 * the argument, module list and file name helpers directly, with tables of inputs and expected
 * results. The DiagLogState tests then build their own LogState objects on the fake runtime: they
 * set variables or preferences, call Configure, write lines and compare the log file's exact text,
 * which the fixed clock and process id make predictable. The last tests use LogModuleManager,
 * whose state lasts for the whole process, so they depend on whether Init has already run.
 */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/diagnostics/LogState.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/diagnostics/tests/DiagnosticsTestSupport.h"
#include "platform/wardlock3/kerntime.h"

using halvane::LogLevel;
using halvane::LogModule;
using halvane::detail::LogState;
using halvane::testing::DiagnosticsTest;
using halvane::testing::Fake;
using halvane::testing::FakeThread;
using halvane::testing::ReadFile;
using halvane::testing::TempDir;
using halvane::testing::WriteFile;

namespace {

// Runs the scanner over aArgs with a program name put in front, as main would receive them, and
// returns the settings in the order they were reported.
std::vector<std::string> ScanArguments(std::vector<const char*> aArgs) {
  std::vector<std::string> settings;
  aArgs.insert(aArgs.begin(), "orlest");
  halvane::detail::ScanLoggingArguments(
      int(aArgs.size()), const_cast<char**>(aArgs.data()),
      [](char* aSetting, void* aClosure) {
        static_cast<std::vector<std::string>*>(aClosure)->push_back(aSetting);
        // The callback owns the setting it is given, so it frees the text once the vector holds a
        // copy.
        free(aSetting);
      },
      &settings);
  return settings;
}

// A setting is taken with one or two leading dashes, and its value either follows '=' or is the
// next argument. The result is "NAME=value" without the dashes.
TEST(DiagLogArguments, Scan) {
  using Args = std::vector<const char*>;
  using Settings = std::vector<std::string>;
  struct Case {
    Args mArgs;
    Settings mExpected;
  } kCases[] = {
      {{"-HLV_LOG", "a:5"}, {"HLV_LOG=a:5"}},
      {{"--HLV_LOG=b:4"}, {"HLV_LOG=b:4"}},
      {{"-HLV_LOG=b:4", "-HLV_LOG_FILE", "/tmp/x"}, {"HLV_LOG=b:4", "HLV_LOG_FILE=/tmp/x"}},
      // A pending setting followed by an option is dropped; the option is examined as usual.
      {{"-HLV_LOG", "-HLV_LOG_FILE=f"}, {"HLV_LOG_FILE=f"}},
      {{"-HLV_LOG", "-foreground", "c:1"}, {}},
      // A word that runs on is not the setting's word.
      {{"-HLV_LOGx=1", "-HLV_LOG_FILEX=2", "-HLV_LOG-x", "---HLV_LOG=3"}, {}},
      {{"HLV_LOG=a", "-HLV_LOG"}, {}},
      {{"-HLV_LOG="}, {"HLV_LOG="}},
      {{"-hlv_log=a"}, {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScanArguments(c.mArgs), c.mExpected) << c.mArgs.size() << " " << c.mArgs[0];
  }
  std::vector<std::string> none;
  // With a count of zero neither the argument array nor the callback may be touched, so both can
  // be null.
  halvane::detail::ScanLoggingArguments(0, nullptr, nullptr, &none);
  EXPECT_TRUE(none.empty());
}

// One reported entry. mLevel is the number limited to 0 through 5 and mRaw is the number as
// written, or 0 when the entry has none. The defaulted comparison lets whole vectors be compared.
struct Item {
  std::string mName;
  int mLevel;
  int32_t mRaw;
  bool operator==(const Item&) const = default;
};

std::vector<Item> Parse(const char* aList) {
  std::vector<Item> items;
  halvane::detail::ParseLogModuleList(
      aList,
      [](const char* aName, size_t aLength, LogLevel aLevel, int32_t aRaw, void* aClosure) {
        // The name is a pointer and a length into the list, not a terminated string, so the length
        // must be used for the copy.
        static_cast<std::vector<Item>*>(aClosure)->push_back(
            {std::string(aName, aLength), int(aLevel), aRaw});
      },
      &items);
  return items;
}

// A bare name gets level 1. The raw number is reported beside the limited level because some
// entries need it: "rotate:10" has level 5 but raw value 10. Parsing stops at the first character
// that fits neither a name nor a separator, and the entries before it are kept, so "ok;bad" yields
// just "ok".
TEST(DiagLogModuleList, Parse) {
  struct Case {
    const char* mList;
    std::vector<Item> mExpected;
  } kCases[] = {
      {"foo, bar:5 baz:-1", {{"foo", 1, 0}, {"bar", 5, 5}, {"baz", 0, -1}}},
      {"a:3,,  ,b", {{"a", 3, 3}, {"b", 1, 0}}},
      {"big:99,neg:-7", {{"big", 5, 99}, {"neg", 0, -7}}},
      {"x:2147483647", {{"x", 5, 2147483647}}},
      // Out of range: no number, and the ':' stops the list.
      {"x:2147483648,y", {{"x", 1, 0}}},
      {"x:-2147483648,y", {{"x", 1, 0}}},
      {"x:5q,y", {{"x", 1, 0}}},
      {"app::net::http:4,z", {{"app::net::http", 4, 4}, {"z", 1, 0}}},
      {"a.b-c*_d:2", {{"a.b-c*_d", 2, 2}}},
      {"rotate:10 maxsize:2", {{"rotate", 5, 10}, {"maxsize", 2, 2}}},
      {"ok;bad", {{"ok", 1, 0}}},
      {"", {}},
      {":5", {}},
      {"tab\tx", {{"tab", 1, 0}}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Parse(c.mList), c.mExpected) << c.mList;
  }
}

// The first "%PID" becomes "-main.1234" or "-child.1234" by process role, and a second one stays
// as text. The suffix ".hlv_log" is added unless the name already ends with it, so an empty name
// becomes ".hlv_log".
TEST(DiagLogFilePath, Expand) {
  struct Case {
    const char* mName;
    bool mParent;
    const char* mExpected;
  } kCases[] = {
      {"log%PID.txt", true, "log-main.1234.txt.hlv_log"},
      {"log%PID.txt", false, "log-child.1234.txt.hlv_log"},
      {"/tmp/a%PID.hlv_log", true, "/tmp/a-main.1234.hlv_log"},
      {"/tmp/a%PID%PID", true, "/tmp/a-main.1234%PID.hlv_log"},
      {"/tmp/plain", true, "/tmp/plain.hlv_log"},
      {"/tmp/done.hlv_log", false, "/tmp/done.hlv_log"},
      {"", true, ".hlv_log"},
  };
  for (const Case& c : kCases) {
    char result[halvane::detail::kLogFilePathBufferSize];
    halvane::detail::ExpandLogFilePath(c.mName, c.mParent, 1234, result);
    EXPECT_STREQ(result, c.mExpected) << c.mName;
  }
  // A name too long for the buffer is cut, and the result is still terminated.
  std::string huge(5000, 'p');
  char result[halvane::detail::kLogFilePathBufferSize];
  halvane::detail::ExpandLogFilePath(huge.c_str(), true, 1, result);
  EXPECT_EQ(strlen(result), 2047u);
}

// Gives each test a LogState of its own, separate from the process-wide manager, together with a
// temporary directory for its files.
class DiagLogState : public DiagnosticsTest {
 protected:
  // Puts a program name in front, so the arguments a test lists start at index 1.
  void Configure(std::vector<const char*> aArgs = {}) {
    aArgs.insert(aArgs.begin(), "orlest");
    mState->Configure(int(aArgs.size()), const_cast<char**>(aArgs.data()));
  }
  // Asking for an unknown module creates it at level 0, so a result of 0 covers both a disabled
  // module and one that was not configured.
  int LevelOf(const char* aName) { return int(mState->GetModule(aName)->Level()); }
  // Turns variable arguments into the va_list that PrintLine takes. The format attribute counts
  // the implicit this as argument 1, which makes aFormat number 4 and the first value number 5.
  void Print(const char* aName, LogLevel aLevel, const char* aFormat, ...)
      __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, aFormat);
    mState->PrintLine(aName, aLevel, aFormat, args);
    va_end(args);
  }
  // Configures with the log file in the temp directory and returns its expanded path.
  std::string ConfigureWithFile(const char* aModules, const char* aFileName = "out") {
    // The caller gets this path with the suffix added by hand, so aFileName must contain neither
    // "%PID" nor the suffix itself.
    mLogPath = mDir.Path(aFileName);
    SetEnv("HLV_LOG", aModules);
    SetEnv("HLV_LOG_FILE", mLogPath.c_str());
    Configure();
    return mLogPath + ".hlv_log";
  }

  // Created after the fake runtime is installed, so its main thread is the fake one.
  void SetUp() override {
    DiagnosticsTest::SetUp();
    mState.emplace();
  }
  // The state goes first, so whatever its destructor does still meets the fake hooks and not the
  // defaults.
  void TearDown() override {
    mState.reset();
    DiagnosticsTest::TearDown();
  }

  TempDir mDir;
  std::string mLogPath;
  // Optional, so that SetUp and TearDown decide when the state is built and destroyed.
  std::optional<LogState> mState;
};

// The first variable with a non-empty value supplies the whole list: HLV_LOG, then
// HLV_LOG_MODULES, then KERNTIME_LOG_MODULES. The lists are not merged, so in the first case "a"
// gets level 5 while "b" and "c" stay at 0. An empty value counts as unset.
TEST_F(DiagLogState, ModuleListSourcesInOrder) {
  struct Case {
    const char* mHlvLog;
    const char* mModules;
    const char* mKerntime;
    const char* mEnabled;
  } kCases[] = {
      {"a:5", "b:5", "c:5", "a"},
      {"", "b:5", "c:5", "b"},
      {nullptr, "", "c:5", "c"},
      {nullptr, nullptr, "c:5", "c"},
  };
  for (const Case& c : kCases) {
    // Variables from the previous case would otherwise remain, since a null entry in the table
    // sets nothing.
    Fake().mEnv.clear();
    if (c.mHlvLog) SetEnv("HLV_LOG", c.mHlvLog);
    if (c.mModules) SetEnv("HLV_LOG_MODULES", c.mModules);
    if (c.mKerntime) SetEnv("KERNTIME_LOG_MODULES", c.mKerntime);
    LogState state;
    state.Configure(0, nullptr);
    for (const char* name : {"a", "b", "c"}) {
      bool enabled = strcmp(name, c.mEnabled) == 0;
      EXPECT_EQ(int(state.GetModule(name)->Level()), enabled ? 5 : 0)
          << name << " with " << c.mEnabled;
    }
  }
}

// The argument is written into the environment as "HLV_LOG=cmd:4", replacing the earlier value, so
// the module "env" is not configured at all. The unrelated "-url" is skipped.
TEST_F(DiagLogState, CommandLineOverridesTheEnvironment) {
  SetEnv("HLV_LOG", "env:5");
  Configure({"-url", "-HLV_LOG", "cmd:4"});
  EXPECT_EQ(LevelOf("cmd"), 4);
  EXPECT_EQ(LevelOf("env"), 0);
  EXPECT_EQ(Fake().mSetEnvCalls, std::vector<std::string>{"HLV_LOG=cmd:4"});
  EXPECT_EQ(Fake().mEnv["HLV_LOG"], "cmd:4");
}

// Option words in the list switch on behaviour and may be mixed freely with modules. Options that
// are not listed stay off, and a rotate limit of 0 means no rotation.
TEST_F(DiagLogState, Options) {
  SetEnv("HLV_LOG", "sync,raw,jsstacks,profilerstacks,appendx,Verbose:5,x::y:3,app::net::http:4");
  Configure();
  EXPECT_TRUE(mState->IsSync());
  EXPECT_TRUE(mState->IsRaw());
  EXPECT_TRUE(mState->CaptureJSStacks());
  EXPECT_TRUE(mState->CaptureProfilerStacks());
  EXPECT_FALSE(mState->AddTimestamp());
  EXPECT_EQ(mState->RotateLimit(), 0);
  // A misspelt option is a module; "::" names also reach the companion library.
  EXPECT_EQ(LevelOf("appendx"), 1);
  EXPECT_EQ(LevelOf("Verbose"), 5);
  EXPECT_EQ(LevelOf("x::y"), 3);
  EXPECT_EQ(LevelOf("app::net::http"), 4);
  EXPECT_EQ(Fake().mCompanionLevels, (std::vector<std::string>{"x::y=3", "app::net::http=4"}));
}

TEST_F(DiagLogState, RotateForcesTimestamps) {
  SetEnv("HLV_LOG", "rotate:10");
  Configure();
  // The ten megabytes are shared by four files: 10 * 1048576 / 4 = 2621440 bytes for each.
  EXPECT_EQ(mState->RotateLimit(), 2621440);
  EXPECT_TRUE(mState->AddTimestamp());
}

// Callers may keep a LogModule pointer, so it must stay the same while other modules are added.
// The 200 extra names make the table grow before the pointer is compared again.
TEST_F(DiagLogState, GetModuleIsStable) {
  LogModule* module = mState->GetModule("stable");
  EXPECT_EQ(mState->GetModule("stable"), module);
  EXPECT_NE(mState->GetModule("stable2"), module);
  EXPECT_STREQ(module->Name(), "stable");
  EXPECT_EQ(module->Level(), LogLevel::Disabled);
  for (int i = 0; i < 200; ++i) {
    mState->GetModule(("m" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(mState->GetModule("stable"), module);
}

TEST_F(DiagLogState, LineFormats) {
  struct Case {
    const char* mModules;
    const char* mExpected;
  } kCases[] = {
      {"", "[Parent 4242: Main Thread]: D/proxy hello 7\n"},
      {"raw", "hello 7\n"},
      {"timestamp",
       "2026-03-14 15:09:26.535897 UTC - [Parent 4242: Main Thread]: D/proxy hello 7\n"},
      // Timestamps win over raw.
      {"raw,timestamp",
       "2026-03-14 15:09:26.535897 UTC - [Parent 4242: Main Thread]: D/proxy hello 7\n"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    SetEnv("HLV_LOG", c.mModules);
    SetEnv("HLV_LOG_FILE", dir.Path("f").c_str());
    {
      LogState state;
      state.Configure(0, nullptr);
      // PrintLine takes a va_list, which only a variadic function can make, so this lambda stands
      // between the call and the state.
      auto print = [&](const char* aFormat, ...) {
        va_list args;
        va_start(args, aFormat);
        state.PrintLine("proxy", LogLevel::Debug, aFormat, args);
        va_end(args);
      };
      print("hello %d", 7);
    }
    // The state has already been destroyed at the end of the inner scope, so the file holds
    // everything it wrote.
    EXPECT_EQ(ReadFile(dir.Path("f.hlv_log")), c.mExpected) << c.mModules;
  }
}

// A line ends with exactly one newline: "w\n" gets no second one, and an empty message still
// produces a line. The main thread is shown as "Main Thread", not by its fake name "Main", and
// other threads by their own name, or by address if they have none.
TEST_F(DiagLogState, ThreadLabelsAndLevels) {
  std::string path = ConfigureWithFile("");
  FakeThread named{"Socket Thread"};
  FakeThread unnamed{nullptr};
  Print("m", LogLevel::Error, "e");
  Fake().mCurrentThread = &named;
  Print("m", LogLevel::Warning, "w\n");
  Fake().mCurrentThread = &unnamed;
  Print("m", LogLevel::Info, "%s", "");
  Fake().mCurrentThread = &Fake().mMainThread;
  mState->PrintFmtLine("m", LogLevel::Verbose, "{}-{}", fmt::make_format_args("a", 5));
  mState->PrintFmtLine("m", LogLevel::Debug, "done\n", fmt::make_format_args());
  // The label is looked up for each line, so a change shows in the next line without a new
  // Configure.
  bqDebugService::SetProcessLabel("GPU");
  Print("m", LogLevel::Error, "gpu");

  // The text that %p gives depends on the platform, so the expected label is made with the same
  // conversion.
  char unnamedLabel[64];
  snprintf(unnamedLabel, sizeof(unnamedLabel), "Unnamed thread %p",
           static_cast<const void*>(&unnamed));
  EXPECT_EQ(ReadFile(path), std::string("[Parent 4242: Main Thread]: E/m e\n"
                                        "[Parent 4242: Socket Thread]: W/m w\n"
                                        "[Parent 4242: ") +
                                unnamedLabel +
                                "]: I/m \n"
                                "[Parent 4242: Main Thread]: V/m a-5\n"
                                "[Parent 4242: Main Thread]: D/m done\n"
                                "[GPU 4242: Main Thread]: E/m gpu\n");
}

// Messages of 1022, 1023 and 5000 characters must come out whole through both the printf and the
// fmt path. With five newlines the file holds 13073 bytes. The comparison is made inside
// EXPECT_TRUE, so a failure does not print both texts.
TEST_F(DiagLogState, LongMessages) {
  std::string path = ConfigureWithFile("raw");
  std::string stack(1022, 's');
  std::string heap(1023, 'h');
  std::string huge(5000, 'g');
  Print("m", LogLevel::Error, "%s", stack.c_str());
  Print("m", LogLevel::Error, "%s", heap.c_str());
  Print("m", LogLevel::Error, "%s", huge.c_str());
  mState->PrintFmtLine("m", LogLevel::Error, "{}", fmt::make_format_args(heap));
  mState->PrintFmtLine("m", LogLevel::Error, "{}", fmt::make_format_args(huge));
  EXPECT_TRUE(ReadFile(path) ==
              stack + "\n" + heap + "\n" + huge + "\n" + heap + "\n" + huge + "\n");
}

// A message that cannot be formatted is not lost: the format string itself becomes the line. The
// argument given for "%n" is null, so nothing may be stored through it.
TEST_F(DiagLogState, BadFormatLogsTheFormat) {
  std::string path = ConfigureWithFile("raw");
  const char* format = "count %n here";
  mState->WriteLine("m", LogLevel::Error, "", "x", 1);
  Print("m", LogLevel::Error, format, nullptr);
  EXPECT_EQ(ReadFile(path), "x\ncount %n here\n");
}

TEST_F(DiagLogState, PrependHeaderOnlyInTheParent) {
  std::string path = ConfigureWithFile("prependheader");
  EXPECT_EQ(ReadFile(path), "\n***\n\n[Parent 4242: Main Thread]: I/Logger Opening log\n");

  TempDir dir;
  // HLV_LOG still holds "prependheader" from the call above, so the process role is what makes the
  // difference for this second state.
  Fake().mIsParent = false;
  SetEnv("HLV_LOG_FILE", dir.Path("c%PID").c_str());
  LogState child;
  child.Configure(0, nullptr);
  EXPECT_EQ(ReadFile(dir.Path("c-child.4242.hlv_log")), "");
}

// A marker carries the bare message without the line prefix. Warning appears as 2, and "stack"
// comes from the "profilerstacks" option.
TEST_F(DiagLogState, MarkersMirrorLines) {
  Fake().mWantsMarkers = true;
  std::string path = ConfigureWithFile("profilerstacks");
  Print("net", LogLevel::Warning, "m%d", 1);
  EXPECT_EQ(Fake().mLogMarkers, std::vector<std::string>{"net|2|m1|stack"});
}

using DiagLogStateDeathTest = DiagLogState;

// Each statement runs in a child process, so mState is unharmed here and can be used again. The
// pattern is a regular expression matched against the child's standard error, hence the escaped
// parentheses.
TEST_F(DiagLogStateDeathTest, BadLevelsStop) {
  EXPECT_DEATH(mState->WriteLine("m", LogLevel::Disabled, "", "x", 1),
               "HLV_CRASH\\(Invalid log level\\.\\)");
  // Verbose is 5, so 6 is the first value above the valid range.
  EXPECT_DEATH(mState->WriteLine("m", LogLevel(6), "", "x", 1),
               "HLV_CRASH\\(Invalid log level\\.\\)");
  // With markers wanted, the same bad level is stopped with a different message.
  Fake().mWantsMarkers = true;
  EXPECT_DEATH(mState->WriteLine("m", LogLevel(6), "", "x", 1),
               "HLV_CRASH\\(Unexpected log level\\)");
}

// The file name already ends in ".hlv_log", so it is used unchanged. In the second half no line is
// written: Configure alone empties the file when "append" is absent.
TEST_F(DiagLogState, AppendKeepsAndTruncatesOtherwise) {
  std::string path = mDir.Path("keep.hlv_log");
  WriteFile(path, "old\n");
  SetEnv("HLV_LOG", "append,raw");
  SetEnv("HLV_LOG_FILE", path.c_str());
  {
    LogState state;
    state.Configure(0, nullptr);
    state.WriteLine("m", LogLevel::Error, "", "new", 3);
  }
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  SetEnv("HLV_LOG", "raw");
  {
    LogState state;
    state.Configure(0, nullptr);
  }
  EXPECT_EQ(ReadFile(path), "");
}

// A log of 3 MiB opened with "append,maxsize:2" is cut to its last 1 MiB or a little less, because
// a line that the cut would split is dropped whole.
TEST_F(DiagLogState, AppendWithMaxSizeTrimsToWholeLines) {
  std::string path = mDir.Path("trim.hlv_log");
  std::string contents;
  // The varying line lengths keep the cut from falling on a line boundary merely by a regular
  // pattern.
  for (int i = 0; contents.size() < 3 * 1024 * 1024; ++i) {
    contents += "line " + std::to_string(i) + " " + std::string(i % 90, 'x') + "\n";
  }
  WriteFile(path, contents);
  SetEnv("HLV_LOG", "append,maxsize:2,raw");
  SetEnv("HLV_LOG_FILE", path.c_str());
  {
    LogState state;
    state.Configure(0, nullptr);
  }
  std::string trimmed = ReadFile(path);
  EXPECT_LE(trimmed.size(), 1024u * 1024u);
  // The longest line here is 101 bytes, so dropping one partial line stays well within the margin
  // of 200.
  EXPECT_GT(trimmed.size(), 1024u * 1024u - 200);
  // Only whole lines survive, and they are the last ones.
  ASSERT_EQ(contents.substr(contents.size() - trimmed.size()), trimmed);
  // The byte just before the kept tail is a newline, which shows that the tail starts at the
  // beginning of a line.
  EXPECT_EQ(contents[contents.size() - trimmed.size() - 1], '\n');
  // No temporary file is left behind.
  size_t files = 0;
  // Path with an empty name gives the directory itself.
  for (const auto& entry : std::filesystem::directory_iterator(mDir.Path(""))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A file already within the limit, here 3 MiB against 4 MiB, counts as success and is left
// unchanged. A missing file gives false and is not created.
TEST_F(DiagLogState, MaxSizeWithoutAppendDoesNotTrim) {
  std::string path = mDir.Path("t.hlv_log");
  WriteFile(path, std::string(3 * 1024 * 1024, 'a'));
  EXPECT_TRUE(halvane::detail::TrimFileToTail(path.c_str(), 4 * 1024 * 1024));
  EXPECT_EQ(ReadFile(path).size(), 3u * 1024 * 1024);
  EXPECT_FALSE(halvane::detail::TrimFileToTail(mDir.Path("missing").c_str(), 10));
  EXPECT_FALSE(halvane::testing::FileExists(mDir.Path("missing")));
}

TEST_F(DiagLogState, RotationOverFourFiles) {
  std::string base = mDir.Path("rot.hlv_log");
  // Files from an earlier run are removed at start.
  WriteFile(base, "stale");
  WriteFile(base + ".3", "stale");
  SetEnv("HLV_LOG", "rotate:1,maxsize:5,prependheader");
  SetEnv("HLV_LOG_FILE", base.c_str());
  Configure();
  // Rotation writes to names ending in ".0" through ".3", so the plain name must not exist
  // afterwards either.
  EXPECT_FALSE(halvane::testing::FileExists(base));
  EXPECT_FALSE(halvane::testing::FileExists(base + ".3"));
  // One megabyte over four files gives 1048576 / 4 = 262144 bytes for each; "maxsize:5" has no say
  // in this.
  ASSERT_EQ(mState->RotateLimit(), 262144);
  // "prependheader" is dropped with rotation.
  mState->SetIsSync(true);
  EXPECT_EQ(ReadFile(base + ".0"), "");

  std::string chunk(1000, 'r');
  const std::string line =
      "2026-03-14 15:09:26.535897 UTC - [Parent 4242: Main Thread]: E/m " + chunk + "\n";
  // A file moves on after the line that takes it past the limit.
  const size_t linesPerFile = 262144 / line.size() + 1;
  // A line is 65 + 1000 + 1 = 1066 bytes, so 262144 / 1066 + 1 = 246 lines take a file past its
  // limit, at 262236 bytes. The loop prints 984 lines, enough for all four files.
  for (size_t i = 0; i < 4 * linesPerFile; ++i) {
    Print("m", LogLevel::Error, "%s", chunk.c_str());
  }
  // File 0 is left out because the last line printed takes file 3 past its limit, and the ring
  // then returns to file 0.
  for (int file = 1; file < 4; ++file) {
    std::string name = base + "." + std::to_string(file);
    EXPECT_EQ(ReadFile(name).size(), linesPerFile * line.size()) << name;
  }
  // The fifth switch reuses file 0 from the start.
  Print("m", LogLevel::Error, "%s", "again");
  EXPECT_EQ(ReadFile(base + ".0"),
            "2026-03-14 15:09:26.535897 UTC - [Parent 4242: Main Thread]: E/m again\n");
  // The ring stays at four files, so no fifth name may appear.
  EXPECT_FALSE(halvane::testing::FileExists(base + ".4"));
}

// A thread function receives a single pointer, so its inputs are bundled here. The struct and the
// state it points to must outlive the thread.
struct WriterArgs {
  LogState* mState;
  int mThread;
};

// The thread number picks both the module name and the payload letter: thread 2 logs as "w2" with
// 150 times 'c'. A line mixed from two writers would therefore not match itself. GetModule is also
// called from several threads at once.
void WriteManyLines(void* aArgs) {
  auto* args = static_cast<WriterArgs*>(aArgs);
  std::string payload(150, char('a' + args->mThread));
  LogModule* module = args->mState->GetModule(("w" + std::to_string(args->mThread)).c_str());
  for (int i = 0; i < 3000; ++i) {
    args->mState->WriteLine(module->Name(), LogLevel::Error, "", payload.c_str(), payload.size());
  }
}

// Writers on several threads while the ring turns over: every line that survives is whole.
TEST_F(DiagLogState, ConcurrentWritersAcrossRotation) {
  std::string base = mDir.Path("conc.hlv_log");
  SetEnv("HLV_LOG", "rotate:1");
  SetEnv("HLV_LOG_FILE", base.c_str());
  Configure();
  constexpr int kThreads = 4;
  WriterArgs args[kThreads];
  KTThread* threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    args[t] = {&*mState, t};
    threads[t] = KT_CreateThread(KT_USER_THREAD, WriteManyLines, &args[t], KT_PRIORITY_NORMAL,
                                 KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
    ASSERT_NE(threads[t], nullptr);
  }
  // The threads use args and mState, so they are joined before the files are read and before the
  // test can end normally.
  for (KTThread* thread : threads) {
    EXPECT_EQ(KT_JoinThread(thread), KT_SUCCESS);
  }
  // Every writer appears as "Main Thread" because the fake current thread is one shared field,
  // which the writers only read. The prefix stops after "w", just before the thread number.
  const std::string prefix = "2026-03-14 15:09:26.535897 UTC - [Parent 4242: Main Thread]: E/w";
  size_t lines = 0;
  for (int file = 0; file < 4; ++file) {
    std::string contents = ReadFile(base + "." + std::to_string(file));
    size_t start = 0;
    while (start < contents.size()) {
      size_t end = contents.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "a line was cut";
      std::string line = contents.substr(start, end - start);
      // After the prefix come the thread digit and a space, then the 150 payload characters.
      ASSERT_EQ(line.size(), prefix.size() + 2 + 150) << line;
      ASSERT_EQ(line.substr(0, prefix.size()), prefix);
      char thread = line[prefix.size()];
      // The expected letter is worked out from the digit: '2' gives 'a' + 2, which is 'c'.
      ASSERT_EQ(line.substr(prefix.size() + 2), std::string(150, char('a' + thread - '0')));
      ++lines;
      start = end + 1;
    }
  }
  // A line takes 217 bytes with its newline, so a file moves on after 1209 lines. The 12000 lines
  // turn the ring more than twice, and the three full files alone keep 3627, so the check cannot
  // pass on a nearly empty ring.
  EXPECT_GT(lines, 3000u);
}

// A path set at run time is expanded like one from the environment, and setting another moves
// later lines to the new file.
TEST_F(DiagLogState, SetLogFilePath) {
  Configure();
  std::string first = mDir.Path("first");
  mState->SetLogFilePath(first.c_str());
  mState->WriteLine("m", LogLevel::Error, "", "one", 3);
  char copy[4096];
  EXPECT_EQ(mState->CopyLogFilePath(copy, sizeof(copy)), first.size() + 8);
  EXPECT_EQ(std::string(copy), first + ".hlv_log");
  // The suffix adds 8 characters and the terminator one more. A buffer of size() + 8 is one byte
  // short and gives 0; size() + 9 is just enough. The returned length leaves out the terminator.
  EXPECT_EQ(mState->CopyLogFilePath(copy, first.size() + 8), 0u);
  EXPECT_EQ(mState->CopyLogFilePath(copy, first.size() + 9), first.size() + 8);

  std::string second = mDir.Path("second%PID");
  mState->SetLogFilePath(second.c_str());
  mState->WriteLine("m", LogLevel::Error, "", "two", 3);
  // The first file keeps its single line; the notice about the switch goes to the second file.
  EXPECT_EQ(ReadFile(first + ".hlv_log"), "[Parent 4242: Main Thread]: E/m one\n");
  EXPECT_EQ(ReadFile(mDir.Path("second-main.4242.hlv_log")),
            "[Parent 4242: Main Thread]: I/Logger Flushing old log files\n"
            "[Parent 4242: Main Thread]: E/m two\n");
}

// Once the file name has come from the environment, SetLogFilePath has no effect: the other file
// is not even created, and lines keep going to the first.
TEST_F(DiagLogState, EnvironmentFileIsFinal) {
  std::string path = ConfigureWithFile("", "env");
  EXPECT_TRUE(mState->SetFromEnvironment());
  mState->SetLogFilePath(mDir.Path("other").c_str());
  mState->WriteLine("m", LogLevel::Error, "", "kept", 4);
  EXPECT_FALSE(halvane::testing::FileExists(mDir.Path("other.hlv_log")));
  EXPECT_EQ(ReadFile(path), "[Parent 4242: Main Thread]: E/m kept\n");
}

// An empty HLV_LOG_FILE counts as unset, so KERNTIME_LOG_FILE supplies the name, with the same
// suffix added.
TEST_F(DiagLogState, KerntimeLogFileBacksUp) {
  SetEnv("HLV_LOG_FILE", "");
  SetEnv("KERNTIME_LOG_FILE", mDir.Path("k").c_str());
  Configure();
  mState->WriteLine("m", LogLevel::Error, "", "k", 1);
  EXPECT_EQ(ReadFile(mDir.Path("k.hlv_log")), "[Parent 4242: Main Thread]: E/m k\n");
}

TEST_F(DiagLogState, UnopenableFileFallsBackToStandardError) {
  // The parent directories do not exist, so opening the file fails.
  SetEnv("HLV_LOG_FILE", mDir.Path("no/such/dir/f").c_str());
  Configure();
  ::testing::internal::CaptureStderr();
  // Capturing starts after Configure, so the comparison covers this line alone.
  mState->WriteLine("m", LogLevel::Error, "", "to stderr", 9);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Parent 4242: Main Thread]: E/m to stderr\n");
}

// The module name is what follows "logging.". Numbers are limited to 0 through 5, so 77 gives 5
// and -3 gives 0, and words match in either case. An unknown word, a boolean or an absent
// preference disables the module.
TEST_F(DiagLogState, LevelPreferences) {
  Configure();
  Fake().mIntPrefs = {{"logging.num", 4}, {"logging.big", 77}, {"logging.neg", -3}};
  Fake().mStringPrefs = {
      {"logging.word", "WaRnInG"}, {"logging.bad", "loud"}, {"logging.verb", "verbose"}};
  Fake().mBoolPrefs = {{"logging.flag", true}};
  struct Case {
    const char* mPref;
    const char* mModule;
    int mLevel;
  } kCases[] = {
      {"logging.num", "num", 4},   {"logging.big", "big", 5},   {"logging.neg", "neg", 0},
      {"logging.word", "word", 2}, {"logging.bad", "bad", 0},   {"logging.verb", "verb", 5},
      {"logging.flag", "flag", 0}, {"logging.none", "none", 0},
  };
  for (const Case& c : kCases) {
    // No case expects Error, so the check passes only if the preference really changed the level.
    mState->GetModule(c.mModule)->SetLevel(LogLevel::Error);
    mState->ApplyLoggingPref(c.mPref);
    EXPECT_EQ(LevelOf(c.mModule), c.mLevel) << c.mPref;
  }
  // Other names are not ours.
  mState->ApplyLoggingPref("browser.num");
  EXPECT_EQ(LevelOf("browser.num"), 0);
}

// Names under "logging.config." set options and do not name modules. A boolean preference that is
// absent leaves its option off.
TEST_F(DiagLogState, ConfigPreferences) {
  Configure();
  Fake().mBoolPrefs = {{"logging.config.add_timestamp", true}, {"logging.config.sync", true}};
  mState->ApplyLoggingPref("logging.config.add_timestamp");
  mState->ApplyLoggingPref("logging.config.sync");
  mState->ApplyLoggingPref("logging.config.profilerstacks");
  EXPECT_TRUE(mState->AddTimestamp());
  EXPECT_TRUE(mState->IsSync());
  EXPECT_FALSE(mState->CaptureProfilerStacks());

  // "%PID" is added to a file name without one.
  Fake().mStringPrefs["logging.config.LOG_FILE"] = mDir.Path("pref");
  mState->ApplyLoggingPref("logging.config.LOG_FILE");
  char path[4096];
  ASSERT_GT(mState->CopyLogFilePath(path, sizeof(path)), 0u);
  EXPECT_EQ(std::string(path), mDir.Path("pref-main.4242.hlv_log"));
  // A name that has "%PID" already gets no second one. The new value also replaces the path set by
  // the earlier preference.
  Fake().mStringPrefs["logging.config.LOG_FILE"] = mDir.Path("x%PID.log");
  mState->ApplyLoggingPref("logging.config.LOG_FILE");
  mState->CopyLogFilePath(path, sizeof(path));
  EXPECT_EQ(std::string(path), mDir.Path("x-main.4242.log.hlv_log"));
}

// A file name from the environment also takes precedence over the one in the preference, so the
// path stays as configured.
TEST_F(DiagLogState, EnvironmentFileWinsOverPreference) {
  std::string path = ConfigureWithFile("", "env");
  Fake().mStringPrefs["logging.config.LOG_FILE"] = mDir.Path("pref");
  mState->ApplyLoggingPref("logging.config.LOG_FILE");
  char copy[4096];
  mState->CopyLogFilePath(copy, sizeof(copy));
  EXPECT_EQ(std::string(copy), path);
}

// The attribute sits on a separate declaration because GCC does not accept it in this position on
// a definition.
std::string HeapText(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
// Returns the formatted text as a string and frees the heap copy, or "<null>" when formatting
// failed and there is nothing to free.
std::string HeapText(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  char* text = halvane::PrintfIntoHeapText(aFormat, args);
  va_end(args);
  if (!text) {
    return "<null>";
  }
  std::string result(text);
  free(text);
  return result;
}

TEST(DiagPrintfIntoHeapText, Formats) {
  EXPECT_EQ(HeapText("%s", ""), "");
  EXPECT_EQ(HeapText("a%db", 12), "a12b");
  std::string big(10000, 'z');
  EXPECT_EQ(HeapText("<%s|%s>", big.c_str(), "t"), "<" + big + "|t>");
  // Exactly 31 and 32 characters: the terminator needs its own growth step.
  EXPECT_EQ(HeapText("%s", std::string(31, 'a').c_str()), std::string(31, 'a'));
  EXPECT_EQ(HeapText("%s", std::string(32, 'b').c_str()), std::string(32, 'b'));
  const char* bad = "%n";
  // A format that is refused yields null, not partial text.
  EXPECT_EQ(HeapText(bad, nullptr), "<null>");
}

// The process-wide manager, configured once per test process.
class DiagLogModuleManager : public DiagnosticsTest {};

// Only the first Init in a process reads the settings, so this test needs a process in which no
// other test has called it.
TEST_F(DiagLogModuleManager, HandlesAndFiltering) {
  TempDir dir;
  SetEnv("HLV_LOG", "shown:3,raw");
  SetEnv("HLV_LOG_FILE", dir.Path("g").c_str());
  halvane::LogModuleManager::Init(0, nullptr);
  // A second Init changes nothing.
  SetEnv("HLV_LOG", "hidden:5");
  halvane::LogModuleManager::Init(0, nullptr);

  static halvane::LazyLogModuleHandle sShown("shown");
  static halvane::LazyLogModuleHandle sHidden("hidden");
  EXPECT_EQ(sShown.get(), halvane::LogModuleManager::GetModule("shown"));
  // The counter rises only when an argument is evaluated. "shown" is at 3, so Info and Error pass
  // while Debug does not, and "hidden" stays disabled. That makes two evaluations, printed as
  // "info 1" and "fmt 2".
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  HLV_LOG(sShown, LogLevel::Info, "info %d", count());
  HLV_LOG(sShown, LogLevel::Debug, "debug %d", count());
  HLV_LOG(sHidden, LogLevel::Error, "hidden %d", count());
  HLV_LOG_FMT(sShown, LogLevel::Error, "fmt {}", count());
  halvane::LogTextToModule("shown", LogLevel::Warning, "text");
  halvane::LogTextToModule("shown", LogLevel::Verbose, "quiet");
  EXPECT_EQ(evaluated, 2) << "a disabled call evaluates no arguments";
  EXPECT_FALSE(halvane::LogModuleManager::CaptureJSStacks());
  EXPECT_EQ(ReadFile(dir.Path("g.hlv_log")), "info 1\nfmt 2\ntext\n");
}

using DiagLogModuleManagerDeathTest = DiagLogModuleManager;

// GoogleTest runs suites whose names end in "DeathTest" before the others, so this child process
// starts before the test above has called Init.
TEST_F(DiagLogModuleManagerDeathTest, UseBeforeInitStops) {
  EXPECT_DEATH(halvane::LogModuleManager::GetModule("early"),
               "logging is used before LogModuleManager::Init");
}

}  // namespace

namespace halvane {
namespace {

// Both calls in the test below go through this one use of the macro.
void AskTheMissingNeighbour() { HLV_NOTE_MISSING_NEIGHBOUR("the test neighbour"); }

// A default that stands in for a missing neighbour says so once, in the "Neighbours" module.
TEST_F(DiagnosticsTest, AMissingNeighbourIsNotedOnce) {
  LogModuleManager::Init(0, nullptr);
  LogModule* module = LogModuleManager::GetModule("Neighbours");
  // The module belongs to the process-wide manager and outlives the test, so its level is saved
  // here and put back afterwards.
  const LogLevel before = module->Level();
  module->SetLevel(LogLevel::Warning);
  ::testing::internal::CaptureStderr();
  AskTheMissingNeighbour();
  AskTheMissingNeighbour();
  const std::string written = ::testing::internal::GetCapturedStderr();
  module->SetLevel(before);
  const std::string line = "W/Neighbours the test neighbour is not part of this build\n";
  ASSERT_NE(written.find(line), std::string::npos) << written;
  // The first and last places where the text is found are the same only if it occurs once.
  EXPECT_EQ(written.find(line), written.rfind(line)) << "noted once: " << written;
}

}  // namespace
}  // namespace halvane
