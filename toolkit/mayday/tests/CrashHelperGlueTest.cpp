// Child-process crashes: the handle values children are given, the child's installation from
// its options, and the browser's take of a child's dump from a stand-in helper.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/win/bcryptprimitives.h"
#include "platform/win/core/Paths.h"
#include "toolkit/mayday/CrashHelperGlue.h"
#include "toolkit/mayday/ExceptionHandler.h"
#include "toolkit/mayday/crash_helper_client/CrashHelperClient.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"
#include "toolkit/mayday/tests/MaydayTestSupport.h"
#include "toolkit/mayday/tests/MinidumpReader.h"

namespace Mayday {
namespace {

namespace fs = std::filesystem;
using testing::Member;
using testing::ReadAll;
using testing::Wide;

TEST(WreckaidOptions, HandleValues) {
  struct {
    const char* mText;
    std::optional<uint32_t> mValue;
  } rows[] = {
      {"12", 12u},
      {"0", 0u},
      {"4294967297", 1u},  // the low 32 bits of a 64-bit value
      {"18446744073709551615", 0xFFFFFFFFu},
      {"18446744073709551616", std::nullopt},  // above 64 bits
      {"12x", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mText);
    EXPECT_EQ(ParseHandleValue(row.mText), row.mValue);
  }
  EXPECT_EQ(ParseHandleValue(nullptr), std::nullopt);
}

class ChildOptions : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// Runs SetRemoteExceptionHandler over aArgs in a child and ends with the argument count left.
[[noreturn]] void InstallWith(std::vector<std::string> aArgs) {
  std::vector<char*> argv;
  for (std::string& arg : aArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = int(aArgs.size());
  (void)SetRemoteExceptionHandler(argc, argv.data());
  _exit(argc);
}

TEST_F(ChildOptions, AcceptedSpellingsAndStops) {
  struct {
    const char* mName;
    std::vector<std::string> mArgs;
  } accepted[] = {
      {"plain", {"orlest", "-mayday", "\\\\.\\pipe\\p.1", "-wreckaid", "12", "-wreckaidPid", "9"}},
      {"two hyphens and equals", {"orlest", "--mayday=p", "--wreckaid=12"}},
      {"slash, capitals, next argument", {"orlest", "/MAYDAY", "p", "/WreckAid", "12"}},
  };
  for (const auto& row : accepted) {
    SCOPED_TRACE(row.mName);
    EXPECT_EXIT(InstallWith(row.mArgs), ::testing::ExitedWithCode(1), "");  // only argv[0] left
  }
  struct {
    const char* mName;
    std::vector<std::string> mArgs;
  } stops[] = {
      {"no wreckaid", {"orlest", "-mayday", "p", "-wreckaidPid", "9"}},
      {"bad wreckaid", {"orlest", "-mayday", "p", "-wreckaid", "12x"}},
      {"empty wreckaid", {"orlest", "-mayday", "p", "-wreckaid="}},
      {"no mayday", {"orlest", "-wreckaid", "12"}},
  };
  for (const auto& row : stops) {
    SCOPED_TRACE(row.mName);
    EXPECT_DEATH(InstallWith(row.mArgs), "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
  }
}

void WriteFile(const std::string& aPath, const std::string& aText) {
  std::ofstream out(aPath, std::ios::binary);
  out << aText;
}

// In a child: a browser with a helper takes three children's dumps; the exit code names the
// first check that failed.
[[noreturn]] void TakeDumps(const std::string& aRoot) {
  std::string engine = aRoot + "/engine", dumps = aRoot + "/dumps", appData = aRoot + "/appdata";
  setenv("MAYDAY_HELPER_RECORD", (aRoot + "/helper-record").c_str(), 1);
  if (LaunchWreckaid(Wide(engine)) != BQ_OK) _exit(10);
  if (SetExceptionHandler(Wide(engine), Force::No) != BQ_OK) _exit(11);
  SetupAppDataCrashDirs(Wide(appData));
  if (ChangeDumpDirectory(Wide(dumps)) != BQ_OK) _exit(12);
  (void)RecordAnnotationCString(Annotation::Version, "150.0");
  WriteFile(dumps + "/77.dmp", "MDMP");
  WriteFile(dumps + "/77.extra", R"({"ProductName":"Child","BuildID":"1"})");
  WriteFile(dumps + "/78.dmp", "MDMP");
  WriteFile(dumps + "/78.extra", "");
  WriteFile(dumps + "/13.dmp", "MDMP");
  WriteFile(dumps + "/13.extra", R"({"BuildID":"1"})");

  bqString id;
  if (!CompleteLoneChildMinidump(77, "tab", &id)) _exit(20);
  if (!id.EqualsCStr(u"77")) _exit(21);
  std::string pending = appData + "/Crash Reports/pending";
  if (!fs::exists(pending + "/77.dmp") || fs::exists(dumps + "/77.dmp")) _exit(22);
  std::string merged = ReadAll(pending + "/77.extra");
  if (merged.find(Member("ProductName", "Child")) == std::string::npos ||
      merged.find(Member("Version", "150.0")) == std::string::npos ||
      merged.find(Member("ProcessType", "tab")) == std::string::npos) {
    _exit(23);
  }
  AnnotationValueTable table;
  bqString dump;
  if (TakeChildMinidump(78, dump, table)) _exit(30);
  if (fs::exists(pending + "/78.extra") || fs::exists(dumps + "/78.extra")) _exit(31);
  if (!TakeChildMinidump(13, dump, table)) _exit(40);
  if (!table[Annotation::DumperError].EqualsCStr("late")) _exit(41);
  if (TakeChildMinidump(0, dump, table)) _exit(50);  // the helper has none
  StopWreckaid();
  if (TakeChildMinidump(77, dump, table)) _exit(51);
  _exit(0);
}

TEST_F(ChildOptions, BrowserTakesChildDumpsFromTheHelper) {
  testing::ScratchDir root;
  fs::create_directories(root.File("engine"));
  fs::create_directories(root.File("dumps"));
  fs::create_directories(root.File("appdata"));
  fs::copy_file(MAYDAY_TEST_HELPER, root.File("engine/wreckaid"));
  EXPECT_EXIT(TakeDumps(root.Path()), ::testing::ExitedWithCode(0), "");
  std::string record = ReadAll(root.File("helper-record"));
  EXPECT_NE(record.find("message 1 handles 0"), std::string::npos) << record;
}

}  // namespace
}  // namespace Mayday

namespace Mayday {
namespace {

[[noreturn]] void FilterTwice() {
  crash_helper_rendezvous(reinterpret_cast<HANDLE>(uintptr_t(0x99)), 1, nullptr);
  EXCEPTION_RECORD record{};
  CONTEXT context{};
  EXCEPTION_POINTERS pointers = {&record, &context};
  record.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO;
  if (ChildCrashFilter(nullptr, &pointers) != 2) _exit(10);
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  if (ChildCrashFilter(nullptr, &pointers) != 0) _exit(11);  // the first gets a dump
  if (ChildCrashFilter(nullptr, &pointers) != 1) _exit(12);  // a second ends without one
  _exit(0);
}

TEST_F(ChildOptions, ChildFilterDumpsOnceAndPassesFloatingPointOn) {
  EXPECT_EXIT(FilterTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Mayday

namespace Mayday {
namespace {

// A real access violation, past the sanitizers' own checks.
__attribute__((no_sanitize("address", "undefined"), noinline)) void TouchBadAddress() {
  *reinterpret_cast<volatile int*>(uintptr_t(16)) = 1;
}

// In a child: installs the child's handler on aPipe as its start-up would and crashes.
[[noreturn]] void InstallAndCrashChild(HANDLE aPipe) {
  std::vector<std::string> args = {"orlest", "-mayday", "\\\\.\\pipe\\p.1", "-wreckaid",
                                   std::to_string(uint64_t(reinterpret_cast<uintptr_t>(aPipe)))};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = int(args.size());
  if (!SetRemoteExceptionHandler(argc, argv.data())) _exit(20);
  (void)RecordAnnotationCString(Annotation::ProductName, "Child");
  TouchBadAddress();
  _exit(21);
}

TEST(ChildOwnDump, ChildWritesItsDumpAndTellsTheHelperWhere) {
  GTEST_FLAG_SET(death_test_style, "fast");
  uint64_t number = 0;
  (void)ProcessPrng(reinterpret_cast<PBYTE>(&number), sizeof(number));  // never fails
  std::string error;
  auto channel = crash_helper::IPCChannel::Create(
      "\\\\.\\pipe\\ostrel-test-child-dump." + std::to_string(number), &error);
  ASSERT_TRUE(channel) << error;
  HANDLE childEnd = channel->mClient.TakeHandle();
  // However the crashed child ends, what counts is what it left.
  EXPECT_EXIT(InstallAndCrashChild(childEnd), [](int) { return true; }, "");

  std::vector<uint8_t> payload;
  ASSERT_FALSE(
      channel->mServer.ReceiveMessage(crash_helper::MessageKind::TransferMinidumpReply, payload));
  crash_helper::TransferMinidumpReply reply;
  ASSERT_FALSE(crash_helper::DecodeTransferMinidumpReply(payload, false, reply));
  EXPECT_FALSE(reply.mError);
  std::u16string wide = reply.mPath;
  ASSERT_GT(wide.size(), 4u);
  EXPECT_EQ(wide.substr(wide.size() - 4), u".dmp");
  std::string dumpPath;
  ASSERT_TRUE(winpal::WindowsPathToHost(wide.c_str(), dumpPath));
  std::string extraPath = dumpPath.substr(0, dumpPath.size() - 3) + "extra";
  EXPECT_EQ(fs::path(dumpPath).stem().string().size(), 36u);

  testing::ParsedDump dump = testing::ParseMinidump(ReadAll(dumpPath));
  EXPECT_EQ(dump.mError, "");
  EXPECT_TRUE(dump.mHasException);
  EXPECT_EQ(dump.mExceptionCode, uint32_t(EXCEPTION_ACCESS_VIOLATION));
  ASSERT_FALSE(dump.mThreads.empty());
  EXPECT_EQ(dump.mThreads[0].mId, dump.mExceptionThread);
  std::string extra = ReadAll(extraPath);
  EXPECT_NE(extra.find(Member("ProductName", "Child")), std::string::npos) << extra;
  EXPECT_NE(extra.find("\"CrashTime\""), std::string::npos) << extra;
  std::error_code ignored;
  fs::remove(dumpPath, ignored);
  fs::remove(extraPath, ignored);
}

// The crashing child of CrashAChildAndReport: it takes its command line and the handle for
// "-wreckaid" from the browser over aFromBrowser, installs its handler from them and crashes.
[[noreturn]] void ChildFromBrowser(crash_helper::IPCConnector& aFromBrowser) {
  std::vector<uint8_t> header, body;
  std::vector<HANDLE> handles;
  for (int attempt = 0; attempt < 60; ++attempt) {
    header.clear();
    auto error = aFromBrowser.Receive(crash_helper::kHeaderSize, header);
    if (!error) break;
    if (error->mCode != 258) _exit(22);
  }
  crash_helper::HeaderResult decoded = crash_helper::DecodeHeader(header);
  uint32_t length = 0;
  if (!decoded.mHeader || !decoded.mHeader->BodyLength(&length)) _exit(23);
  if (aFromBrowser.Receive(length, body, &handles) || handles.size() != 1) _exit(24);
  std::vector<std::string> args = {""};
  for (size_t i = crash_helper::kBodyPrefixSize; i < body.size(); ++i) {
    if (body[i] == '\n') {
      args.emplace_back();
    } else {
      args.back().push_back(char(body[i]));
    }
  }
  args.pop_back();
  // The browser's value of the handle means nothing here: this process's own goes in its place.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-wreckaid") {
      args[i + 1] = std::to_string(uint64_t(reinterpret_cast<uintptr_t>(handles[0])));
    }
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = int(args.size());
  if (!SetRemoteExceptionHandler(argc, argv.data())) _exit(20);
  (void)RecordAnnotationCString(Annotation::ProductName, "Child");
  TouchBadAddress();
  _exit(21);
}

// In a child: a browser with a helper starts a child with the helper's options; the child
// installs its handler from them and crashes, and the browser makes a report of the dump the
// helper passes on. The exit code names the first check that failed. The child is forked before
// the browser starts any thread (a fork copies no other thread, so none can hold a lock the child
// needs) and gets its options over a pipe, as a launched child gets them on its command line.
[[noreturn]] void CrashAChildAndReport(const std::string& aRoot) {
  std::string engine = aRoot + "/engine", dumps = aRoot + "/dumps", appData = aRoot + "/appdata";
  uint64_t number = 0;
  (void)ProcessPrng(reinterpret_cast<PBYTE>(&number), sizeof(number));  // never fails
  std::string error;
  auto channel = crash_helper::IPCChannel::Create(
      "\\\\.\\pipe\\ostrel-test-child-args." + std::to_string(number), &error);
  if (!channel) _exit(9);
  pid_t child = fork();
  if (child < 0) _exit(14);
  if (child == 0) ChildFromBrowser(channel->mClient);
  setenv("MAYDAY_HELPER_RECORD", (aRoot + "/helper-record").c_str(), 1);
  if (LaunchWreckaid(Wide(engine)) != BQ_OK) _exit(10);
  if (SetExceptionHandler(Wide(engine), Force::No) != BQ_OK) _exit(11);
  SetupAppDataCrashDirs(Wide(appData));
  if (ChangeDumpDirectory(Wide(dumps)) != BQ_OK) _exit(12);
  (void)RecordAnnotationCString(Annotation::Version, "150.0");
  std::vector<std::string> args = {"orlest"};
  std::vector<HANDLE> inherited;
  if (!AddWreckaidChildArgs(args, 7, inherited) || inherited.size() != 1) _exit(13);
  crash_helper::EncodedMessage options;
  options.mBody.assign(crash_helper::kBodyPrefixSize, 0);
  for (const std::string& arg : args) {
    options.mBody.insert(options.mBody.end(), arg.begin(), arg.end());
    options.mBody.push_back('\n');
  }
  uint64_t payloadSize = options.mBody.size() - crash_helper::kBodyPrefixSize;
  options.mHeader[0] = uint8_t(crash_helper::MessageKind::RegisterChildProcess);
  for (int i = 0; i < 8; ++i) options.mHeader[1 + i] = uint8_t(payloadSize >> (8 * i));
  if (channel->mServer.SendMessage(options, inherited[0])) _exit(17);
  (void)CloseHandle(inherited[0]);  // the child holds its own copy
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, DWORD(child));
  if (!RegisterChildWithWreckaid(7, uint32_t(child), process)) _exit(15);
  int status = 0;
  if (waitpid(child, &status, 0) != child) _exit(16);
  bqString id;
  if (!CompleteLoneChildMinidump(uint32_t(child), "tab", &id)) _exit(30);
  bqCString narrowId;
  (void)AppendUtf16AsUtf8(narrowId, id.Data(), id.Length(), 0);  // hexadecimal digits
  std::string pending = appData + "/Crash Reports/pending/" + narrowId.get();
  testing::ParsedDump dump = testing::ParseMinidump(ReadAll(pending + ".dmp"));
  if (!dump.mError.empty() || !dump.mHasException ||
      dump.mExceptionCode != uint32_t(EXCEPTION_ACCESS_VIOLATION) ||
      dump.mExceptionThread != uint32_t(child)) {
    _exit(31);
  }
  // The child's crash-time annotations merged with the browser's.
  std::string merged = ReadAll(pending + ".extra");
  if (merged.find(Member("ProductName", "Child")) == std::string::npos ||
      merged.find(Member("Version", "150.0")) == std::string::npos ||
      merged.find(Member("ProcessType", "tab")) == std::string::npos) {
    _exit(32);
  }
  StopWreckaid();
  (void)CloseHandle(process);  // the test ends here
  _exit(0);
}

TEST(ChildOwnDump, BrowserReportsACrashedChildsOwnDumpThroughTheHelper) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::ScratchDir root;
  fs::create_directories(root.File("engine"));
  fs::create_directories(root.File("dumps"));
  fs::create_directories(root.File("appdata"));
  fs::copy_file(MAYDAY_TEST_HELPER, root.File("engine/wreckaid"));
  EXPECT_EXIT(CrashAChildAndReport(root.Path()), ::testing::ExitedWithCode(0), "");
  std::string record = ReadAll(root.File("helper-record"));
  EXPECT_NE(record.find(" replied\n"), std::string::npos) << record;
}

}  // namespace
}  // namespace Mayday
