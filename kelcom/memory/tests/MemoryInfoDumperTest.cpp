/*
 * Exercises the memory info dumper end to end against real files: memory reports written as
 * gzipped JSON, and the garbage and cycle collector logs. The base fixture brings up threads,
 * timers and components in that order, hides the existing reporters and registers one with known
 * output, so a dump's contents can be compared exactly. Report dumps finish asynchronously, so
 * those tests pump the event loop until a callback count or a directory listing shows the end.
 * Collector-log dumps do their work inside the call and need the derived fixture, which starts a
 * cycle collector on the same thread.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/cycle-collector/CCLogger.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/memory/MemoryReportingHooks.h"
#include "kelcom/memory/bqMemoryInfoDumper.h"
#include "kelcom/memory/bqMemoryReporterManager.h"
#include "kelcom/memory/tests/MemoryTestSupport.h"
#include "kelcom/memory/tests/ReportCollector.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

using testing::FunctionReporter;
using testing::ParseJson;
using testing::ReadGzipFile;
using testing::RunEventsUntil;

// Counts completion callbacks instead of storing a flag, so a test can tell one notification from
// none or from a repeated one.
class FinishFlag final : public bqIFinishDumpingCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Callback(bqISupports*) override {
    ++mCalls;
    return BQ_OK;
  }
  int mCalls = 0;

 private:
  // Private because the object is reference counted: it has to be held in a RefPtr and is
  // destroyed through its release, not by a direct delete.
  ~FinishFlag() = default;
};
BQ_IMPL_ISUPPORTS(FinishFlag, bqIFinishDumpingCallback)

class MemoryInfoDumperTest : public io::testing::ScratchTest {
 protected:
  // The order matters: the thread is marked as main before the thread manager starts, and the
  // component manager has to be up before the two services can be looked up by contract ID.
  // ASSERT_EQ returns at the first failure, so later members may still be null when TearDown runs.
  void SetUp() override {
    ScratchTest::SetUp();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
    components::StaticComponents::ResetForTesting();
    ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
    ASSERT_EQ(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                         bqMemoryReporterManager::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(mManager))),
              BQ_OK);
    ASSERT_EQ(
        CallGetServiceByContractID(BQ_MEMORY_INFO_DUMPER_CONTRACTID, bqIMemoryInfoDumper::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(mDumper))),
        BQ_OK);
    // Only the test's own reporter, so that the file's contents are known.
    ASSERT_EQ(mManager->BlockRegistrationAndHideExistingReporters(), BQ_OK);
    // Two reports cover the cases the writer must handle. The first has an empty process name, an
    // amount too large for 32 bits and a description mixing a quote, a backslash, a tab, the
    // control byte 0x01 and a two-byte UTF-8 character. The second names its own process and has a
    // negative amount.
    mReporter = new FunctionReporter([](bqIHandleReportCallback* aCb, bqISupports* aData) {
      (void)aCb->Callback(bqCString(), bqCString("explicit/test/a"), bqIMemoryReporter::KIND_HEAP,
                          bqIMemoryReporter::UNITS_BYTES, 1234567890123,
                          bqCString("quote \" backslash \\ tab \t one \x01 \xc3\xa9"), aData);
      (void)aCb->Callback(bqCString("Web Content (pid 9)"), bqCString("child/b"),
                          bqIMemoryReporter::KIND_OTHER, bqIMemoryReporter::UNITS_COUNT, -1,
                          bqCString("from a child"), aData);
    });
    // Ordinary registration is refused after the block above, so the reporter goes in through the
    // call that bypasses it.
    ASSERT_EQ(mManager->RegisterStrongReporterEvenIfBlocked(mReporter), BQ_OK);
  }
  void TearDown() override {
    // Null when SetUp stopped before fetching the service; in that case there is no block to undo.
    if (mManager) {
      EXPECT_EQ(mManager->UnblockRegistrationAndRestoreOriginalReporters(), BQ_OK);
    }
    mManager = nullptr;
    mDumper = nullptr;
    mReporter = nullptr;
    // References are dropped first, then queued events are drained while components, timers and
    // threads still exist. Anything left in the queue would otherwise run or be released after the
    // services it uses are gone.
    RunEventsUntil([] { return !HasPendingEventsOn(nullptr); }, 1000);
    bqComponentManager::ShutdownGlobal();
    components::SetKelcomShuttingDown(false);
    components::StaticComponents::ResetForTesting();
    services::detail::ResetObserverServiceForTesting();
    services::detail::ResetConsoleServiceForTesting();
    bqTimerImpl::Shutdown();
    bqThreadManager& threads = bqThreadManager::get();
    // SetUp may have failed before a main thread existed, so the thread shutdown steps are skipped
    // when there is none.
    if (threads.MainThread()) {
      threads.Shutdown();
      threads.FinishMainThread();
      threads.DropMainThread();
    }
    threads.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
    ScratchTest::TearDown();
  }

  // The files of the process's private temporary directory, under the test's temp root.
  std::string TempDir() {
    // Returns the last entry whose name does not start with a dot, which is enough because one
    // private directory is expected there. The result is empty if the root cannot be opened or
    // holds no such entry.
    std::string found;
    if (DIR* root = opendir(Host("temp").c_str())) {
      while (dirent* entry = readdir(root)) {
        if (entry->d_name[0] != '.') {
          found = Host("temp") + "/" + entry->d_name;
        }
      }
      closedir(root);
    }
    return found;
  }
  // Lists the names without their directory, sorted because readdir gives no defined order and
  // tests compare the whole list. A directory that does not exist yet gives an empty list, so this
  // can be polled before anything is written.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    DIR* dir = opendir(TempDir().c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      if (entry->d_name[0] != '.') {
        names.push_back(entry->d_name);
      }
    }
    if (dir) {
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the console's messages as UTF-8 in the order the service hands them out; a caller
  // looking for the latest one takes the last element.
  std::vector<std::string> ConsoleMessages() {
    std::vector<std::string> result;
    bqCOMPtr<bqIConsoleService> console = services::GetConsoleService();
    bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
    EXPECT_EQ(console->GetMessageArray(&messages), BQ_OK);
    for (const auto& message : messages) {
      bqString text;
      EXPECT_EQ(message->GetMessage(text), BQ_OK);
      bqCString narrow;
      EXPECT_TRUE(AppendUtf16AsUtf8(narrow, text.Data(), text.Length(), 0));
      result.emplace_back(narrow.get());
    }
    return result;
  }

  RefPtr<bqMemoryReporterManager> mManager;
  bqCOMPtr<bqIMemoryInfoDumper> mDumper;
  RefPtr<FunctionReporter> mReporter;
};

TEST_F(MemoryInfoDumperTest, NamedFileLayoutAndEscaping) {
  RefPtr<FinishFlag> finished = new FinishFlag();
  // BQ_OK here means just that the dump has started. The file is complete once the callback has
  // been counted, so nothing is read before the wait below.
  ASSERT_EQ(
      mDumper->DumpMemoryReportsToNamedFile(Win("report.json.gz"), finished, nullptr, false, false),
      BQ_OK);
  ASSERT_TRUE(RunEventsUntil([&] { return finished->mCalls == 1; }));
  std::string text;
  ASSERT_TRUE(ReadGzipFile(Host("report.json.gz"), &text));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  // Both searches must land on the same offset: the first object indented by two spaces has to be
  // one that opens with "process" at three spaces. This pins the layout of the text, which a JSON
  // parser would ignore.
  EXPECT_EQ(text.find("\n  {\n   \"process\": "), text.find("\n  {")) << "reports at depth 2";
  EXPECT_NE(text.find("quote \\\" backslash \\\\ tab \\t one \\u0001 \xc3\xa9"), std::string::npos)
      << text;

  Json::Value root;
  std::string error;
  ASSERT_TRUE(ParseJson(text, &root, &error)) << error;
  EXPECT_EQ(root["version"].asInt(), 1);
  EXPECT_TRUE(root["hasHlvMallocUsableSize"].isBool());
  ASSERT_EQ(root["reports"].size(), 2u);
  const Json::Value& first = root["reports"][0];
  const std::string pid = std::to_string(getpid());
  // The reporter passed an empty process name; the dumper fills in the main process with its pid.
  // The second report's own name is kept as given.
  EXPECT_EQ(first["process"].asString(), "Main Process (pid " + pid + ")");
  EXPECT_EQ(first["path"].asString(), "explicit/test/a");
  // Kind and units are stored as plain numbers, so KIND_HEAP must read back as 1 and UNITS_BYTES
  // as 0. Changing these values would change the file format.
  EXPECT_EQ(first["kind"].asInt(), 1);
  EXPECT_EQ(first["units"].asInt(), 0);
  // Read as 64 bits, since 1234567890123 is far above the 32-bit limit of 4294967295.
  EXPECT_EQ(first["amount"].asInt64(), 1234567890123);
  EXPECT_EQ(first["description"].asString(), "quote \" backslash \\ tab \t one \x01 \xc3\xa9");
  EXPECT_EQ(root["reports"][1]["process"].asString(), "Web Content (pid 9)");
  EXPECT_EQ(root["reports"][1]["amount"].asInt64(), -1);
  std::vector<std::string> members;
  for (const auto& name : first.getMemberNames()) {
    members.push_back(name);
  }
  // The six members are process, path, kind, units, amount and description; an extra field in the
  // output fails here even if these are right.
  EXPECT_EQ(members.size(), 6u);
}

// The error has to come from the call itself. A failed dump neither runs the reporter nor notifies
// the finish callback, so a caller must not wait for one.
TEST_F(MemoryInfoDumperTest, AMissingDirectoryFailsBeforeAnyReport) {
  RefPtr<FinishFlag> finished = new FinishFlag();
  const bqresult rv = mDumper->DumpMemoryReportsToNamedFile(Win("missing/report.json.gz"), finished,
                                                            nullptr, false, false);
  EXPECT_TRUE(BQ_FAILED(rv));
  // Pumps events for a while so that a callback or reporter run queued by mistake would show up in
  // the two counts below.
  testing::RunEventsFor(20);
  EXPECT_EQ(finished->mCalls, 0);
  EXPECT_EQ(mReporter->mRuns, 0);
}

// Follows one file through its two names: it carries the "incomplete-" prefix while being written
// and loses it when whole, so a reader can go by the name. No events run between the call and the
// first listing, which is why the early name can be observed.
TEST_F(MemoryInfoDumperTest, TempDirDumpIsRenamedWhenWholeAndNamedOnTheConsole) {
  ASSERT_EQ(mDumper->DumpMemoryInfoToTempDir(bqString(), false, false), BQ_OK);
  const std::string pid = std::to_string(getpid());
  std::vector<std::string> during = TempFiles();
  ASSERT_EQ(during.size(), 1u);
  // rfind with position 0 matches just at the start, so a result of 0 means "begins with"; the
  // same idiom recurs in the tests below.
  EXPECT_EQ(during[0].rfind("incomplete-unified-memory-report-", 0), 0u) << during[0];
  EXPECT_NE(during[0].find("-" + pid + ".json.gz"), std::string::npos) << during[0];
  // Dropping the 11 characters of "incomplete-" gives the expected final name.
  const std::string finalName = during[0].substr(strlen("incomplete-"));

  // Comparing the whole listing proves a rename and not a copy: the final name must be the single
  // entry left.
  ASSERT_TRUE(RunEventsUntil([&] { return TempFiles() == std::vector<std::string>{finalName}; }));
  std::string text;
  ASSERT_TRUE(ReadGzipFile(TempDir() + "/" + finalName, &text));
  Json::Value root;
  EXPECT_TRUE(ParseJson(text, &root));
  const std::vector<std::string> console = ConsoleMessages();
  ASSERT_FALSE(console.empty());
  const std::string& message = console.back();
  EXPECT_EQ(message.rfind("bqIMemoryInfoDumper dumped reports to ", 0), 0u) << message;
  EXPECT_NE(message.find(finalName), std::string::npos) << message;
}

TEST_F(MemoryInfoDumperTest, TwoDumpsWithOneIdentifierGetDistinctNames) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(mDumper->DumpMemoryInfoToTempDir(bqString(u"same"), false, false), BQ_OK);
    // The first round waits for one file and the second for two, with no "incomplete-" name among
    // them. Waiting for the rename matters, since the second dump can then collide with the first
    // one's final name.
    ASSERT_TRUE(RunEventsUntil([&] {
      const auto files = TempFiles();
      return files.size() == size_t(i + 1) &&
             std::none_of(files.begin(), files.end(),
                          [](const std::string& f) { return f.rfind("incomplete-", 0) == 0; });
    }));
  }
  const std::vector<std::string> files = TempFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
  const std::string expected =
      "unified-memory-report-same-" + std::to_string(getpid()) + ".json.gz";
  // One dump gets the plain name and the other some different one. The listing is sorted by name,
  // not by age, so either position may hold the plain name.
  EXPECT_TRUE(files[0] == expected || files[1] == expected) << files[0] << " " << files[1];
}

// Records what the collector-log dump tells, in order.
class LogsJournal final : public bqIDumpGCAndCCLogsCallback {
  BQ_DECL_ISUPPORTS
 public:
  // Keeps references to both log files, so that a test can ask for their names after the dump has
  // returned.
  bqresult OnDump(bqIFile* aGCLog, bqIFile* aCCLog, bool aIsParent) override {
    mEvents.push_back(std::string("dump") + (aIsParent ? " parent" : " child"));
    mGCLog = aGCLog;
    mCCLog = aCCLog;
    return BQ_OK;
  }
  bqresult OnFinish() override {
    mEvents.push_back("finish");
    return BQ_OK;
  }
  std::vector<std::string> mEvents;
  bqCOMPtr<bqIFile> mGCLog;
  bqCOMPtr<bqIFile> mCCLog;

 private:
  ~LogsJournal() = default;
};
BQ_IMPL_ISUPPORTS(LogsJournal, bqIDumpGCAndCCLogsCallback)

std::string LeafName(bqIFile* aFile) {
  bqString leaf;
  EXPECT_EQ(aFile->GetLeafName(leaf), BQ_OK);
  bqCString narrow;
  EXPECT_TRUE(AppendUtf16AsUtf8(narrow, leaf.Data(), leaf.Length(), 0));
  return narrow.get();
}

// Reads in binary chunks until fread returns 0. A file that cannot be opened gives an empty
// string, which then fails the caller's comparison.
std::string ReadAll(const std::string& aPath) {
  std::string text;
  if (FILE* f = fopen(aPath.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// A collector on the test's (main) thread for the collector-log dumps.
class CollectorLogsTest : public MemoryInfoDumperTest {
 protected:
  // The collector starts after the base fixture has marked this thread as main, and TearDown stops
  // it before the base takes the threads and services down.
  void SetUp() override {
    MemoryInfoDumperTest::SetUp();
    (void)bqCycleCollector_init();  // always true
    bqCycleCollector_startThread();
  }
  void TearDown() override {
    bqCycleCollector_shutdown(false);
    MemoryInfoDumperTest::TearDown();
  }
};

TEST_F(CollectorLogsTest, ThisProcessLogsBothFilesThenFinishes) {
  const std::string pid = std::to_string(getpid());
  for (bool allTraces : {false, true}) {
    RefPtr<LogsJournal> journal = new LogsJournal();
    const char16_t* identifier = allTraces ? u"all" : u"some";
    ASSERT_EQ(mDumper->DumpGCAndCCLogsToFile(bqString(identifier), allTraces, false, journal),
              BQ_OK);
    // No events were pumped, so both notifications must have arrived during the call: first the
    // dump of this process, then the end.
    EXPECT_EQ(journal->mEvents, (std::vector<std::string>{"dump parent", "finish"}));
    ASSERT_TRUE(journal->mGCLog && journal->mCCLog);
    // The identifier comes after the pid, as in gc-edges.<pid>.some.log.
    EXPECT_EQ(LeafName(journal->mGCLog),
              "gc-edges." + pid + (allTraces ? ".all" : ".some") + ".log");
    // "cc-edges." is nine characters long.
    EXPECT_EQ(LeafName(journal->mCCLog).substr(0, 9), "cc-edges.");
    const std::string ccText = ReadAll(TempDir() + "/" + LeafName(journal->mCCLog));
    EXPECT_EQ(ccText.rfind(allTraces ? "# WantAllTraces=true\n" : "# WantAllTraces=false\n", 0), 0u)
        << ccText;
    // No "incomplete-" file stays behind.
    for (const std::string& name : TempFiles()) {
      EXPECT_NE(name.rfind("incomplete-", 0), 0u) << name;
    }
  }
}

TEST_F(CollectorLogsTest, AnEmptyIdentifierIsTheTimeInSeconds) {
  RefPtr<LogsJournal> journal = new LogsJournal();
  // Dividing by 1000000 turns the clock's reading into whole seconds. Taking it before and after
  // the dump brackets the value in the file name, so the test holds even when a second boundary
  // passes in between.
  const long long before = (long long)(KT_Now() / 1000000);
  ASSERT_EQ(mDumper->DumpGCAndCCLogsToFile(bqString(), false, false, journal), BQ_OK);
  const long long after = (long long)(KT_Now() / 1000000);
  ASSERT_TRUE(journal->mGCLog);
  const std::string name = LeafName(journal->mGCLog);  // gc-edges.<pid>.<seconds>.log
  const std::string prefix = "gc-edges." + std::to_string(getpid()) + ".";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  // stoll stops at the first character that is not a digit, so the trailing ".log" is ignored.
  const long long seconds = std::stoll(name.substr(prefix.size()));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

// The content processes' part: the end is told when the last process lets go of the callback.
bqIDumpGCAndCCLogsCallback* sHeldByAChild = nullptr;

TEST_F(CollectorLogsTest, TheEndWaitsForTheContentProcesses) {
  // Starts from the current hooks and replaces just one, so the rest of the reporting behaviour
  // stays as it was.
  MemoryReportingHooks hooks = GetMemoryReportingHooks();
  hooks.dumpContentProcessCollectorLogs = [](const bqAString& aIdentifier, bool aAllTraces,
                                             bqIDumpGCAndCCLogsCallback* aCallback) {
    EXPECT_TRUE(aIdentifier.EqualsCharsZ("many"));
    EXPECT_TRUE(aAllTraces);
    // Stands in for a child process that keeps the callback after the hook has returned. This
    // extra reference is what holds back the end, and the Release below balances it.
    aCallback->AddRef();
    sHeldByAChild = aCallback;
  };
  AutoSeamOverride guard(MemoryReportingSeam(), hooks);
  RefPtr<LogsJournal> journal = new LogsJournal();
  ASSERT_EQ(mDumper->DumpGCAndCCLogsToFile(bqString(u"many"), true, true, journal), BQ_OK);
  // This process is done, but "finish" must be missing while the reference is held.
  EXPECT_EQ(journal->mEvents, std::vector<std::string>{"dump parent"});
  ASSERT_NE(sHeldByAChild, nullptr);
  (void)sHeldByAChild->OnDump(nullptr, nullptr, false);
  // Giving up the held reference delivers "finish" at once, without any event being run.
  sHeldByAChild->Release();
  sHeldByAChild = nullptr;
  EXPECT_EQ(journal->mEvents, (std::vector<std::string>{"dump parent", "dump child", "finish"}));
}

TEST_F(CollectorLogsTest, ASinkOfTheCallerGetsTheCollectorLog) {
  // The factory returns a reference that is already counted; dont_AddRef adopts it, where a plain
  // assignment would add another and leak the sink.
  bqCOMPtr<bqICycleCollectorLogSink> sink =
      bqCOMPtr<bqICycleCollectorLogSink>::dont_AddRef(bqCycleCollector_newLogSink(false));
  ASSERT_EQ(sink->SetFilenameIdentifier(bqString(u"sink")), BQ_OK);
  ASSERT_EQ(mDumper->DumpGCAndCCLogsToSink(true, sink), BQ_OK);
  bqCOMPtr<bqIFile> gcLog, ccLog;
  ASSERT_EQ(sink->GetGcLog(getter_AddRefs(gcLog)), BQ_OK);
  ASSERT_EQ(sink->GetCcLog(getter_AddRefs(ccLog)), BQ_OK);
  EXPECT_FALSE(gcLog);  // this sink did not want it
  ASSERT_TRUE(ccLog);
  // The sink was created with false, yet the log says true: the choice for this log comes from the
  // argument of the dump call.
  EXPECT_EQ(ReadAll(TempDir() + "/" + LeafName(ccLog)).rfind("# WantAllTraces=true\n", 0), 0u);
  EXPECT_EQ(mDumper->DumpGCAndCCLogsToSink(false, nullptr), BQ_ERROR_INVALID_ARG);
}

// Uses the base fixture on purpose, since it starts no collector on this thread.
TEST_F(MemoryInfoDumperTest, CollectorLogsNeedACollectorOnTheThread) {
  RefPtr<LogsJournal> journal = new LogsJournal();
  EXPECT_EQ(mDumper->DumpGCAndCCLogsToFile(bqString(u"none"), false, false, journal),
            BQ_ERROR_NOT_AVAILABLE);
  // Nothing was dumped, and the caller still hears of the end.
  EXPECT_EQ(journal->mEvents, std::vector<std::string>{"finish"});
}

}  // namespace
}  // namespace halvane
