/*
 * Configures the reference-count trace logs from a fake environment, then checks what is printed,
 * which files appear and what the dumped tables hold. The fixture overrides two seams, so
 * variables come from Env(), the process id is 4242 and the process kind follows IsParent(). Tests
 * fill Env() before Configure(), then look at the state through the detail functions or at files
 * in a temporary directory. A separate test at the end covers the cache of CodeAddressService.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"

namespace halvane {
namespace {

// The hook lambdas capture nothing, so they reach the fake environment through this static. It
// outlives each test, which is why SetUp clears it.
std::map<std::string, std::string>& Env() {
  static std::map<std::string, std::string> sEnv;
  return sEnv;
}
bool& IsParent() {
  static bool sParent = true;
  return sParent;
}

class TraceRefcntTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env().clear();
    IsParent() = true;
    // Starts from the current runtime and replaces two members, so the others keep their
    // behaviour.
    DiagnosticsRuntime runtime = GetDiagnosticsRuntime();
    // An unset name gives null, as getenv does. The pointer returned for a set one points into the
    // map and lasts until that entry is changed or cleared.
    runtime.getEnv = [](const char* aName) -> const char* {
      auto it = Env().find(aName);
      return it == Env().end() ? nullptr : it->second.c_str();
    };
    runtime.processId = [] { return uint32_t(4242); };
    mRuntime.emplace(DiagnosticsRuntimeSeam(), runtime);
    TraceRefcntHooks hooks = GetTraceRefcntHooks();
    hooks.isParentProcess = [] { return IsParent(); };
    hooks.processTypeName = [] { return IsParent() ? "default" : "tab"; };
    mHooks.emplace(TraceRefcntSeam(), hooks);
    const char* tmp = getenv("TMPDIR");
    // mkdtemp needs six trailing X characters and writes the real name over them, so it gets the
    // string's own buffer. An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trace-logs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    // Forgets any earlier configuration; without this, Configure() would not read the new test's
    // variables.
    detail::ResetTraceLogsForTesting();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the logs are reset while both overrides still stand, and the
    // directory goes last.
    detail::ResetTraceLogsForTesting();
    mHooks.reset();
    mRuntime.reset();
    std::string command = "rm -rf '" + mDir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // A file that cannot be opened also reads as "", so an empty result does not prove that the file
  // exists.
  std::string Read(const std::string& aName) {
    std::ifstream in(mDir + "/" + aName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& aName) {
    struct stat st;
    return stat((mDir + "/" + aName).c_str(), &st) == 0;
  }
  // Runs the configuration, returning what it printed on standard output.
  std::string Configure() {
    ::testing::internal::CaptureStdout();
    InitTraceLogsFromEnvironment();
    return ::testing::internal::GetCapturedStdout();
  }

  std::optional<AutoSeamOverride<DiagnosticsRuntime>> mRuntime;
  std::optional<AutoSeamOverride<TraceRefcntHooks>> mHooks;
  std::string mDir;
};

// Expected above the rows of a table. A bloat log prints it even with no rows; a leaks-only log
// with an empty table leaves it out.
const char kHeader[] =
    "\n     |<----------------Class--------------->|<-----Bytes------>|<----Objects---->|\n"
    "     |                                      | Per-Inst   Leaked|   Total      Rem|\n";

TEST_F(TraceRefcntTest, Configuration) {
  struct Case {
    const char* mName;
    // A value starting with "@/" stands for a path in the test's directory, whose name is known
    // only at run time.
    std::map<std::string, std::string> mEnv;
    bool mParent;
    const char* mStdout;  // expected output, or null to skip the check
    const char* mFile;    // a log file that must exist, or null
    // These rows expect 1 for a bloat or leak log, 2 for a reference-count log and 0 where no log
    // is usable.
    int mLevel;
    bool mLeaksOnly;
  };
  const std::string pid = "4242";
  // In a child process the type and id go before a final ".log", or at the very end without one:
  // "bloat.log" becomes "bloat_tab_pid4242.log". In the list "3-5,9,0-2,7-,x" the range gives 3, 4
  // and 5, the single item gives 9, and the last three items add nothing. Class names are echoed
  // as given, duplicates included.
  const Case cases[] = {
      {"bloat log to standard output",
       {{"KELCOM_MEM_BLOAT_LOG", "1"}},
       true,
       "### KELCOM_MEM_BLOAT_LOG defined -- logging bloat/leaks to stdout\n",
       nullptr,
       1,
       false},
      {"a content process's log name",
       {{"KELCOM_MEM_BLOAT_LOG", "@/bloat.log"}},
       false,
       "",
       "bloat_tab_pid4242.log",
       1,
       false},
      {"a name without the .log ending",
       {{"KELCOM_MEM_BLOAT_LOG", "@/bloat"}},
       false,
       "",
       "bloat_tab_pid4242",
       1,
       false},
      {"the parent keeps the name",
       {{"KELCOM_MEM_BLOAT_LOG", "@/b.log"}},
       true,
       "",
       "b.log",
       1,
       false},
      {"the bloat log wins over the leak log",
       {{"KELCOM_MEM_BLOAT_LOG", "@/bloat.log"}, {"KELCOM_MEM_LEAK_LOG", "@/leak.log"}},
       true,
       "",
       "bloat.log",
       1,
       false},
      {"the leak log alone means leaks only",
       {{"KELCOM_MEM_LEAK_LOG", "2"}},
       true,
       "### KELCOM_MEM_LEAK_LOG defined -- logging leaks to stderr\n",
       nullptr,
       1,
       true},
      {"objects without a reference-count log",
       {{"KELCOM_MEM_LOG_OBJECTS", "3-5"}},
       true,
       "### KELCOM_MEM_LOG_OBJECTS defined -- but none of KELCOM_MEM_(REFCNT|ALLOC|COMPTR)_LOG is "
       "defined\n",
       nullptr,
       0,
       false},
      {"objects, items and ranges",
       {{"KELCOM_MEM_LOG_OBJECTS", "3-5,9,0-2,7-,x"}, {"KELCOM_MEM_REFCNT_LOG", "1"}},
       true,
       "### KELCOM_MEM_REFCNT_LOG defined -- logging refcounts to stdout\n"
       "### KELCOM_MEM_LOG_OBJECTS defined -- only logging these objects: 3 4 5 9 \n",
       nullptr,
       2,
       false},
      {"classes and the other words",
       {{"KELCOM_MEM_LOG_CLASSES", "A,B,A"},
        {"KELCOM_MEM_COMPTR_LOG", "1"},
        {"KELCOM_MEM_LOG_JS_STACK", "1"}},
       true,
       "### KELCOM_MEM_COMPTR_LOG defined -- but it will not work without dynamic_cast\n"
       "### KELCOM_MEM_LOG_CLASSES defined -- only logging these classes: A B A \n"
       "### KELCOM_MEM_LOG_JS_STACK defined\n",
       nullptr,
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    // Configuration is read once per reset, so without this every row after the first would print
    // nothing.
    detail::ResetTraceLogsForTesting();
    Env().clear();
    for (const auto& [name, value] : c.mEnv) {
      std::string v = value;
      if (v.rfind("@/", 0) == 0) {
        // Drops just the "@": "@/b.log" becomes mDir followed by "/b.log".
        v = mDir + v.substr(1);
      }
      Env()[name] = v;
    }
    IsParent() = c.mParent;
    const std::string out = Configure();
    if (c.mStdout) {
      EXPECT_EQ(out, c.mStdout);
    }
    if (c.mFile) {
      // The rows share one directory, so each expected file name must be unique or a file left by
      // an earlier row would satisfy this. Nothing has been dumped yet, so configuration itself
      // must create the file.
      EXPECT_TRUE(Exists(c.mFile)) << c.mFile;
    }
    EXPECT_EQ(detail::LoggingLevelForTesting(), c.mLevel);
    EXPECT_EQ(detail::LeakLogOnlyForTesting(), c.mLeaksOnly);
  }
  int64_t objects[8];
  // The row before the last one did set objects, so a count of 0 shows that the reset dropped
  // them.
  EXPECT_EQ(detail::ObjectsToLogForTesting(objects, 8), 0u) << "the last case set none";
}

TEST_F(TraceRefcntTest, ObjectItemsAddEveryNumber) {
  Env()["KELCOM_MEM_LOG_OBJECTS"] = "3-5,9";
  Env()["KELCOM_MEM_ALLOC_LOG"] = "2";
  Configure();
  int64_t objects[8];
  // Asserted rather than expected, because the next line reads four entries of the buffer.
  ASSERT_EQ(detail::ObjectsToLogForTesting(objects, 8), 4u);
  EXPECT_EQ(std::vector<int64_t>(objects, objects + 4), (std::vector<int64_t>{3, 4, 5, 9}));
}

TEST_F(TraceRefcntTest, ConfigurationIsReadOnce) {
  Env()["KELCOM_MEM_BLOAT_LOG"] = "1";
  EXPECT_NE(Configure(), "");
  // Env() is unchanged and there was no reset in between, so silence means the variable was not
  // handled again.
  EXPECT_EQ(Configure(), "");
}

TEST_F(TraceRefcntTest, AnUnopenableLogStaysOff) {
  // The "missing" directory is never created, so opening the log has to fail.
  Env()["KELCOM_MEM_BLOAT_LOG"] = mDir + "/missing/bloat.log";
  ::testing::internal::CaptureStderr();
  Configure();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("### KELCOM_MEM_BLOAT_LOG defined -- unable to log bloat/leaks to "),
            std::string::npos)
      << err;
  EXPECT_EQ(detail::LoggingLevelForTesting(), 0);
  EXPECT_EQ(bqTraceRefcnt::DumpStatistics(), BQ_ERROR_FAILURE);
}

TEST_F(TraceRefcntTest, Dumps) {
  struct Case {
    const char* mName;
    const char* mVariable;
    // Class name, instance size, objects created and objects destroyed, in the order
    // AddBloatRecordForTesting takes them.
    std::vector<std::tuple<const char*, double, uint64_t, uint64_t>> mRecords;
    std::string mExpected;
  };
  const std::string view =
      "\n== BloatView: ALL (cumulative) LEAK AND BLOAT STATISTICS, default process 4242\n";
  const std::string leakView =
      "\n== BloatView: ALL (cumulative) LEAK STATISTICS, default process 4242\n";
  // Zeta has 10 - 8 = 2 objects left, so 2 * 16 = 32 bytes leaked. TOTAL shows the average size
  // over all 13 objects, (16 * 10 + 40 * 3) / 13, cut to 21. Totals and the entry count include
  // classes whose rows are left out: Unused in the third case, Alpha in the fourth.
  const Case cases[] = {
      {"empty table",
       "KELCOM_MEM_BLOAT_LOG",
       {},
       view + kHeader + "\n" + "bqTraceRefcnt::DumpStatistics: 0 entries\n"},
      {"empty table, leaks only",
       "KELCOM_MEM_LEAK_LOG",
       {},
       leakView + "bqTraceRefcnt::DumpStatistics: 0 entries\n"},
      {"rows sorted by class, unused classes left out",
       "KELCOM_MEM_BLOAT_LOG",
       {{"Zeta", 16, 10, 8}, {"Alpha", 40, 3, 3}, {"Unused", 8, 0, 0}},
       view + kHeader +
           "   0 |TOTAL                                 |       21       32|      13        2|\n"
           "   1 |Alpha                                 |       40        0|       3        0|\n"
           "   2 |Zeta                                  |       16       32|      10        2|\n"
           "\nbqTraceRefcnt::DumpStatistics: 3 entries\n"},
      {"leaks only shows the leaking classes",
       "KELCOM_MEM_LEAK_LOG",
       {{"Zeta", 16, 10, 8}, {"Alpha", 40, 3, 3}},
       leakView + kHeader +
           "   0 |TOTAL                                 |       21       32|      13        2|\n"
           "   1 |Zeta                                  |       16       32|      10        2|\n"
           "\nbqTraceRefcnt::DumpStatistics: 2 entries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    detail::ResetTraceLogsForTesting();
    Env().clear();
    // Every case writes the same file and compares its whole content, so each run must start it
    // afresh.
    Env()[c.mVariable] = mDir + "/dump.log";
    ::testing::internal::CaptureStderr();
    Configure();
    (void)::testing::internal::GetCapturedStderr();
    for (const auto& [name, size, creates, destroys] : c.mRecords) {
      ASSERT_TRUE(detail::AddBloatRecordForTesting(name, size, creates, destroys));
    }
    ASSERT_EQ(bqTraceRefcnt::DumpStatistics(), BQ_OK);
    // The file is read back only after shutdown, when the dump should be complete on disk.
    ShutdownTraceLogs();
    EXPECT_EQ(Read("dump.log"), c.mExpected);
  }
}

TEST_F(TraceRefcntTest, TheLastStopDumpsAndCloses) {
  Env()["KELCOM_MEM_BLOAT_LOG"] = mDir + "/last.log";
  // Two starts need two stops: the first stop must leave the file empty, and the second dumps the
  // table and closes the log.
  StartRefcountLogging();
  StartRefcountLogging();
  ::testing::internal::CaptureStderr();
  Configure();
  (void)::testing::internal::GetCapturedStderr();
  StopRefcountLogging();
  EXPECT_EQ(Read("last.log"), "") << "not the last user";
  StopRefcountLogging();
  EXPECT_NE(Read("last.log").find("bqTraceRefcnt::DumpStatistics: 0 entries\n"), std::string::npos);
  EXPECT_EQ(bqTraceRefcnt::DumpStatistics(), BQ_ERROR_FAILURE) << "the log is closed";
}

// Kept out of line, with an empty asm statement as its body, so that there is a real function
// whose address can be looked up.
[[gnu::noinline]] void SomeCode() { asm volatile(""); }

TEST(CodeAddressServiceTest, CachesDescriptions) {
  CodeAddressService service;
  char line[CodeAddressService::kLineSize];
  const void* pc = reinterpret_cast<const void*>(&SomeCode);
  service.GetLocation(3, pc, line, sizeof(line));
  const std::string first = line;
  service.GetLocation(3, pc, line, sizeof(line));
  EXPECT_EQ(std::string(line), first);
  // Both calls ask for the same address, so the first is the one miss and the second the one hit.
  // The frame number 3 is printed with two digits, as "#03: ".
  EXPECT_EQ(service.Misses(), 1u);
  EXPECT_EQ(service.Hits(), 1u);
  EXPECT_EQ(first.rfind("#03: ", 0), 0u) << first;
}

}  // namespace
}  // namespace halvane
