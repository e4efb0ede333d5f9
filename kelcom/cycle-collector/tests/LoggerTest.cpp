/*
 * Checks what the cycle collector's logger writes, when it writes, and what it passes to a
 * handler. The environment variables are set before the collector or sink is created, and the
 * resulting files are read back from a scratch directory made for the test. Addresses differ from
 * run to run, so they are replaced by node names before the comparison with a golden file. The
 * later tests use the listener without files and the sink without a collector.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "kelcom/cycle-collector/CCLogger.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

// A scratch directory for the logs, and the log variables set for one test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cc-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
    // The variable holds a Windows path: the host root is drive C:.
    std::string windowsPath = "C:" + mDirectory;
    // A directory /tmp/cc-log-test-x becomes C:\tmp\cc-log-test-x, while mDirectory keeps the host
    // form for reading the files back.
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    setenv("HLV_CC_LOG_DIRECTORY", windowsPath.c_str(), 1);
    // Values inherited from the environment of the test run would change which collections are
    // logged, so they are removed.
    for (const char* name : {"HLV_CC_LOG_ALL", "HLV_CC_LOG_SHUTDOWN", "HLV_CC_LOG_SHUTDOWN_SKIP",
                             "HLV_CC_DISABLE_GC_LOG", "HLV_CC_LOG_THREAD", "HLV_CC_ALL_TRACES"}) {
      unsetenv(name);
    }
  }
  // The locals of the test body, its collector included, are gone by now, so a log written during
  // shutdown is removed as well. The error code keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(mDirectory, ignored);
    unsetenv("HLV_CC_LOG_DIRECTORY");
  }

  std::vector<std::string> LogFiles(const std::string& aPrefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mDirectory)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(aPrefix)) {
        names.push_back(name);
      }
    }
    // Directory iteration has no fixed order, so the names are sorted to make comparisons stable.
    // An empty prefix lists all entries, unfinished logs included.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& aName) {
    std::ifstream in(mDirectory + "/" + aName);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string mDirectory;
  Journal mJournal;
};

// A file that cannot be opened gives an empty string, which shows up as a mismatch in the
// comparison.
std::string ReadGolden(const char* aName) {
  std::ifstream in(std::string(CC_TEST_DATA_DIR) + "/" + aName);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces each address with the name of its node.
std::string WithNames(std::string aText, const std::map<std::string, std::string>& aNames) {
  std::regex address("0x[0-9a-f]+");
  std::string result;
  std::sregex_iterator end;
  size_t last = 0;
  for (std::sregex_iterator it(aText.begin(), aText.end(), address); it != end; ++it) {
    // Copies the text between the previous address and this one; last then moves past the address.
    // The tail after the final match is added on return.
    result += aText.substr(last, it->position() - last);
    auto found = aNames.find(it->str());
    // An address without a name becomes a fixed marker, so an unexpected node shows in the
    // comparison instead of passing as some number.
    result += found == aNames.end() ? "<unknown>" : found->second;
    last = it->position() + it->length();
  }
  return result + aText.substr(last);
}

std::string AddressText(const void* aPointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", aPointer);
  return text;
}

TEST_F(LoggerTest, LogAllWritesTheEdgesOfAFixedGraph) {
  setenv("HLV_CC_LOG_ALL", "1", 1);
  setenv("HLV_CC_DISABLE_GC_LOG", "1", 1);
  ScopedCollector collector;
  std::map<std::string, std::string> names;
  RefPtr<TestNode> root = new TestNode(&mJournal, "root");
  {
    RefPtr<TestNode> child = new TestNode(&mJournal, "child");
    RefPtr<TestNode> g1 = new TestNode(&mJournal, "g1");
    RefPtr<TestNode> g2 = new TestNode(&mJournal, "g2");
    root->AddChild(child);
    child->AddChild(root);
    g1->AddChild(g2);
    g2->AddChild(g1);
    for (TestNode* node : {root.get(), child.get(), g1.get(), g2.get()}) {
      // The address is taken through bqISupports, the same pointer form that the participant's
      // FromCanonical expects.
      names[AddressText(static_cast<bqISupports*>(node))] = node->Name();
    }
    RefPtr<TestNode>(root).get();  // purple: a root of the next collection
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  const std::vector<std::string> logs = LogFiles("");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0], std::regex("cc-edges\\.[0-9]+\\.log"))) << logs[0];
  EXPECT_EQ(WithNames(Read(logs[0]), names), ReadGolden("cc-edges-fixed-graph.txt"));
  // Root and child still hold each other, and the collector's destructor does not collect, so the
  // cycle is broken by hand.
  root->ClearChildren();
}

TEST_F(LoggerTest, LogThreadWorkerKeepsTheMainThreadSilent) {
  setenv("HLV_CC_LOG_ALL", "1", 1);
  setenv("HLV_CC_LOG_THREAD", "worker", 1);
  ScopedCollector collector;
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->AddChild(a);
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  // The collection itself ran and freed the node; the thread setting silences both kinds of log
  // here, although all collections were asked for.
  EXPECT_TRUE(LogFiles("").empty());
}

TEST_F(LoggerTest, ShutdownSkipLogsOnlyTheLaterShutdownCollections) {
  setenv("HLV_CC_LOG_SHUTDOWN_SKIP", "2", 1);
  setenv("HLV_CC_DISABLE_GC_LOG", "1", 1);
  ScopedCollector collector;
  // An ordinary collection is not logged.
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    a->AddChild(a);
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_TRUE(LogFiles("").empty());
  // Shutdown collections free gen2, gen1 and gen0, then nothing: four in all, the last two logged.
  Spawner spawner(&mJournal, 3);
  collector.Shutdown(true);
  // Four collections minus the two skipped. A log that is still open has a name starting with
  // incomplete-, so this prefix counts finished ones.
  EXPECT_EQ(LogFiles("cc-edges").size(), 2u);
  EXPECT_EQ(spawner.Unreached(), 0u);
}

// Counts what a handler is handed.
class CountingHandler final : public bqICycleCollectorHandler {
  BQ_DECL_ISUPPORTS

 public:
  bqresult NoteRefCountedObject(const bqACString&, uint32_t, const bqACString&) override {
    ++mCounts["refcounted"];
    return BQ_OK;
  }
  bqresult NoteGCedObject(const bqACString&, bool, const bqACString&,
                          const bqACString&) override {
    ++mCounts["gced"];
    return BQ_OK;
  }
  bqresult NoteEdge(const bqACString& aFrom, const bqACString& aTo,
                    const bqACString& aName) override {
    ++mCounts["edge"];
    // Joined into one string, for example 0x10>0x20 mChildren[i], so that a test can match the
    // whole edge with one pattern.
    mEdges.push_back(std::string(aFrom.get()) + ">" + aTo.get() + " " + aName.get());
    return BQ_OK;
  }
  bqresult NoteWeakMapEntry(const bqACString&, const bqACString&, const bqACString&,
                            const bqACString&) override {
    ++mCounts["weakmap"];
    return BQ_OK;
  }
  bqresult DescribeRoot(const bqACString&, uint32_t) override {
    ++mCounts["root"];
    return BQ_OK;
  }
  bqresult DescribeGarbage(const bqACString&) override {
    ++mCounts["garbage"];
    return BQ_OK;
  }
  std::map<std::string, int> mCounts;
  std::vector<std::string> mEdges;

 private:
  ~CountingHandler() = default;
};
BQ_IMPL_ISUPPORTS(CountingHandler, bqICycleCollectorHandler)

TEST_F(LoggerTest, HandlerGetsEveryRecordAndNoFileIsWritten) {
  ScopedCollector collector;
  // The logger arrives with a reference that belongs to the caller; it is taken over without
  // adding another, which would leak it.
  RefPtr<bqICycleCollectorListener> listener = RefPtr<bqICycleCollectorListener>::dont_AddRef(
      CreateCCLogger());
  // With the file output off and later processing on, the records are kept in the listener until
  // ProcessNext hands them out.
  ASSERT_EQ(listener->SetDisableLog(true), BQ_OK);
  ASSERT_EQ(listener->SetWantAfterProcessing(true), BQ_OK);
  RefPtr<CountingHandler> handler = new CountingHandler();
  bool more = true;
  // A null handler is refused with an error.
  EXPECT_EQ(listener->ProcessNext(nullptr, &more), BQ_ERROR_UNEXPECTED);
  {
    RefPtr<TestNode> a = new TestNode(&mJournal, "a");
    RefPtr<TestNode> b = new TestNode(&mJournal, "b");
    a->AddChild(b);
    b->AddChild(a);
  }
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, listener));
  uint32_t calls = 0;
  do {
    ASSERT_EQ(listener->ProcessNext(handler, &more), BQ_OK);
    // Each call delivers one record, and the bound of 100 ends the loop should the flag stay true.
    ++calls;
  } while (more && calls < 100);
  // Two objects, two edges and two garbage entries make six. The flag turns false with the last
  // record, so no extra call is needed to find the end.
  EXPECT_EQ(calls, 6u);
  EXPECT_EQ(handler->mCounts["refcounted"], 2);
  EXPECT_EQ(handler->mCounts["edge"], 2);
  EXPECT_EQ(handler->mCounts["garbage"], 2);
  EXPECT_EQ(handler->mCounts["root"], 0);
  for (const std::string& edge : handler->mEdges) {
    // The array flag given to CycleCollectionNoteChild in Traverse is what turns the name
    // mChildren into mChildren[i].
    EXPECT_TRUE(std::regex_match(edge, std::regex("0x[0-9a-f]+>0x[0-9a-f]+ mChildren\\[i\\]")))
        << edge;
  }
  // An empty list answers false.
  ASSERT_EQ(listener->ProcessNext(handler, &more), BQ_OK);
  EXPECT_FALSE(more);
  EXPECT_TRUE(LogFiles("").empty());
}

TEST_F(LoggerTest, SinkNamesFilesByProcessAndIdentifier) {
  RefPtr<bqICycleCollectorLogSink> sink =
      RefPtr<bqICycleCollectorLogSink>::dont_AddRef(bqCycleCollector_newLogSink(false));
  ASSERT_EQ(sink->SetProcessIdentifier(1234), BQ_OK);
  ASSERT_EQ(sink->SetFilenameIdentifier(bqString(u"abc")), BQ_OK);
  // Starts as a non-null dummy, which is not dereferenced, to prove that Open overwrites it with
  // null when no GC log is wanted.
  FILE* gcLog = reinterpret_cast<FILE*>(1);
  FILE* ccLog = nullptr;
  ASSERT_EQ(sink->Open(&gcLog, &ccLog), BQ_OK);
  EXPECT_EQ(gcLog, nullptr);
  ASSERT_NE(ccLog, nullptr);
  // While the log is open its name carries the prefix incomplete-; closing renames it. Process
  // identifier and filename identifier follow in that order.
  EXPECT_EQ(LogFiles(""), std::vector<std::string>{"incomplete-cc-edges.1234.abc.log"});
  // A second Open before the first log is closed is refused, and the open log stays usable for the
  // write below.
  EXPECT_EQ(sink->Open(&gcLog, &ccLog), BQ_ERROR_UNEXPECTED);
  fputs("x\n", ccLog);
  EXPECT_EQ(sink->CloseGCLog(), BQ_OK);  // no GC log wanted
  EXPECT_EQ(sink->CloseCCLog(), BQ_OK);
  // Closing is not repeatable for the CC log, unlike the GC log close above, which succeeds with
  // nothing open.
  EXPECT_EQ(sink->CloseCCLog(), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(LogFiles(""), std::vector<std::string>{"cc-edges.1234.abc.log"});
  EXPECT_EQ(Read("cc-edges.1234.abc.log"), "x\n");
}

}  // namespace
}  // namespace halvane::testing
