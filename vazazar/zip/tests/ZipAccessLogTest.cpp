// The access log: which entries the parent process looks up, as "<archive below ZreD> <entry>"
// lines. The log file is named once per process by "HLV_JAR_LOG_FILE", so each case runs in a
// process of its own (a re-executed death-test child) that shares a scratch directory with the
// test through the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "platform/hlvglue/StartupState.h"
#include "vazazar/zip/bqZipArchive.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

using namespace ziptest;

namespace {

std::u16string Widen(const std::string& aText) {
  return std::u16string(aText.begin(), aText.end());
}

bool MakeDirectory(const std::u16string& aPath) {
  return CreateDirectoryW(reinterpret_cast<LPCWSTR>(aPath.c_str()), nullptr) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

void WriteFileBytes(const std::u16string& aPath, const std::string& aBytes) {
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(aPath.c_str()), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, aBytes.data(), DWORD(aBytes.size()), &written, nullptr));
  CloseHandle(h);
}

// The scratch directory of this test: made by the test process, inherited by its child.
std::u16string ScratchDirectory(const char* aCase) {
  const std::string variable = std::string("ZIP_ACCESS_LOG_TEST_DIR_") + aCase;
  if (const char* inherited = getenv(variable.c_str())) {
    return Widen(inherited);
  }
  char16_t temp[1024];
  DWORD n = GetTempPathW(1024, reinterpret_cast<LPWSTR>(temp));
  std::u16string dir(temp, n);
  dir +=
      Widen(std::string("zip-access-log-") + aCase + "-" + std::to_string(GetCurrentProcessId()));
  EXPECT_TRUE(MakeDirectory(dir));
  std::string narrow(dir.begin(), dir.end());
  setenv(variable.c_str(), narrow.c_str(), 1);
  return dir;
}

// In the child: "gre" is the engine directory; archives below it and one outside it are read,
// and the log goes to a file whose directory does not exist yet.
[[noreturn]] void ReadArchivesAndExit(const std::u16string& aDir, bool aAsChildProcess) {
  if (aAsChildProcess) {
    halvane::startup::sChildProcessType = 2;
  }
  const std::string nested = Build({{"inner.txt", "x"}}).bytes;
  const std::string archive = Build({{"chrome.manifest", "content\n"},
                                     {"res/a.css", std::string(500, 'a'), 8},
                                     {"nested.zip", nested}})
                                  .bytes;
  MakeDirectory(aDir + u"\\gre");
  MakeDirectory(aDir + u"\\gre\\browser");
  WriteFileBytes(aDir + u"\\gre\\browser\\omni.ja", archive);
  WriteFileBytes(aDir + u"\\outside.ja", archive);

  std::string log(aDir.begin(), aDir.end());
  log += "\\logs\\access.txt";
  setenv("HLV_JAR_LOG_FILE", log.c_str(), 1);

  bqDirectoryService::Create();
  bqCOMPtr<bqIFile> gre;
  std::u16string greDir = aDir + u"\\gre";
  if (BQ_FAILED(BQ_NewLocalFile(bqString(greDir.c_str()), getter_AddRefs(gre))) ||
      BQ_FAILED(bqDirectoryService::gService->Set("ZreD", gre))) {
    _exit(3);
  }

  {
    const std::u16string inside = aDir + u"\\gre\\browser\\omni.ja";
    const std::u16string outsidePath = aDir + u"\\outside.ja";
    RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(inside.c_str(), false);
    RefPtr<bqZipArchive> outside = bqZipArchive::OpenArchive(outsidePath.c_str(), false);
    if (!zip || !outside) {
      _exit(4);
    }
    (void)zip->GetItem("res/a.css");
    (void)zip->GetItem("missing.txt");          // not found: not logged
    (void)outside->GetItem("chrome.manifest");  // outside "ZreD": not logged
    (void)zip->GetItem("chrome.manifest");

    // A nested archive is logged under its entry path. Opening it looks the entry up twice
    // (the size check and the whole-entry read).
    RefPtr<bqZipHandle> handle;
    if (BQ_FAILED(bqZipHandle::Init(zip, "nested.zip", getter_AddRefs(handle)))) {
      _exit(5);
    }
    RefPtr<bqZipArchive> inner = bqZipArchive::OpenArchive(handle, nullptr, false);
    if (!inner || !inner->GetItem("inner.txt")) {
      _exit(6);
    }
  }
  bqDirectoryService::Shutdown();
  _exit(0);
}

std::string LogContents(const std::u16string& aDir) {
  return ReadWholeFile((aDir + u"\\logs\\access.txt").c_str());
}

void RemoveScratch(const std::u16string& aDir) {
  for (const char16_t* file :
       {u"\\logs\\access.txt", u"\\gre\\browser\\omni.ja", u"\\outside.ja"}) {
    DeleteFileW(reinterpret_cast<LPCWSTR>((aDir + file).c_str()));
  }
  for (const char16_t* dir : {u"\\logs", u"\\gre\\browser", u"\\gre", u""}) {
    RemoveDirectoryW(reinterpret_cast<LPCWSTR>((aDir + dir).c_str()));
  }
}

class ZipAccessLog : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ZipAccessLog, ParentProcessLogsFoundEntriesOfArchivesBelowTheEngineDirectory) {
  const std::u16string dir = ScratchDirectory("PARENT");
  EXPECT_EXIT(ReadArchivesAndExit(dir, false), ::testing::ExitedWithCode(0), "");
  const std::string oneRun =
      "browser/omni.ja res/a.css\n"
      "browser/omni.ja chrome.manifest\n"
      "browser/omni.ja nested.zip\n"
      "browser/omni.ja nested.zip\n"
      "nested.zip inner.txt\n";
  EXPECT_EQ(LogContents(dir), oneRun);

  // A second run appends to the same log.
  EXPECT_EXIT(ReadArchivesAndExit(dir, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(LogContents(dir), oneRun + oneRun);
  RemoveScratch(dir);
}

TEST_F(ZipAccessLog, ChildProcessesWriteNothing) {
  const std::u16string dir = ScratchDirectory("CHILD");
  EXPECT_EXIT(ReadArchivesAndExit(dir, true), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(LogContents(dir), "<missing>");
  RemoveScratch(dir);
}

}  // namespace
