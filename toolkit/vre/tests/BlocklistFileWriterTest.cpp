// The user's DLL blocklist file: its byte layout, the launcher record naming it, a write that
// fails half-way, and the one pending writer; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/BlocklistFileWriter.h"

namespace halvane {
namespace {

// Checks the writer against three things: the bytes it leaves on disk, the registry value that
// names the file, and the promise it settles. The main fixture borrows a scratch directory by
// holding this struct as a member, the empty TestBody being what lets a gtest class be created by
// hand. Expected bytes are put together from little-endian fields and compared with the file read
// back. Asynchronous results land in an Outcome on the main thread, so a test has to spin the
// event loop before it looks at one.
struct Scratch : testing::ScratchDirTest {
  void TestBody() override {}
};

std::string ReadAll(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Emits the low aSize bytes, least significant first, so Le(74, 4) is 4A 00 00 00. The shift works
// on 64 bits, so aSize may be at most 8.
std::string Le(uint64_t aValue, int aSize) {
  std::string out;
  for (int i = 0; i < aSize; ++i) out.push_back(char(aValue >> (8 * i)));
  return out;
}

std::string Utf16(const std::u16string& aText) {
  std::string out;
  for (char16_t c : aText) out += Le(c, 2);
  return out;
}

class BlocklistFileWriterTest : public testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    // The static's initialiser runs once per process, however many tests set up this fixture.
    static bool sLogging = [] {
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    mScratch.SetUp();
    mPath = mScratch.Root() + "/blocklist";
  }
  void TearDown() override {
    // The pools go first, so that no background write is still under way when the scratch
    // directory is removed.
    BackgroundEventTarget::ShutdownBackgroundPools();
    mScratch.TearDown();
    ThreadSystemTest::TearDown();
  }
  bqString WindowsPath(const std::string& aHost) {
    bqString path;
    EXPECT_EQ(testing::FileFor(aHost)->GetPath(path), BQ_OK);
    return path;
  }
  // Writes on the calling thread, with no promise to settle, then reads the file back. Repeated
  // calls share one path, so a later result also shows that the earlier file was replaced.
  std::string Written(const std::vector<bqString>& aNames) {
    BlocklistFileWriter writer(nullptr, aNames);
    EXPECT_EQ(writer.WriteBlocklistFile(WindowsPath(mPath)), BQ_OK);
    return ReadAll(mPath);
  }
  // Settles on the main thread: true resolved, false rejected (with the code kept).
  struct Outcome {
    // Empty until the promise settles, which keeps a rejection (false) apart from "not yet".
    std::optional<bool> mResolved;
    bqresult mCode = BQ_OK;
  };
  // The callbacks hold a reference to aOutcome, so it must outlive the settling.
  RefPtr<GenericPromise::Private> Watch(Outcome& aOutcome) {
    RefPtr<GenericPromise::Private> promise = new GenericPromise::Private("test");
    promise->Then(
        BQ_GetCurrentThread(), "test", [&](bool) { aOutcome.mResolved = true; },
        [&](bqresult aCode) {
          aOutcome.mResolved = false;
          aOutcome.mCode = aCode;
        });
    return promise;
  }

  Scratch mScratch;
  std::string mPath;
};

TEST_F(BlocklistFileWriterTest, TheFileLayout) {
  // The last four of the 12 leading bytes give the length of what follows. With no names that is a
  // closing entry of 32 zero bytes, so 44 in all.
  const std::string header44 = "LBFF" + Le(1, 4) + Le(32, 4) + std::string(32, '\0');
  EXPECT_EQ(Written({}), header44);
  // The test DLL's name is left out of the file, so listing it alone gives the same bytes as an
  // empty list.
  EXPECT_EQ(Written({bqString(kTestBlocklistDllName)}), header44);
  const std::string one = Written({bqString(u"a.dll"), bqString(kTestBlocklistDllName)});
  // The fields add up to 2+2+4+8+8+4+4 = 32 bytes. The first is the name's size in bytes (5 × 2 =
  // 10). The fourth is the name's offset, counted from the end of the 12-byte header: this entry
  // and the closing one make 64. Adding the name gives the 74 in the header.
  const std::string entry =
      Le(10, 2) + Le(0, 2) + Le(0, 4) + Le(64, 8) + Le(~uint64_t(0), 8) + Le(0, 4) + Le(0, 4);
  EXPECT_EQ(one, "LBFF" + Le(1, 4) + Le(74, 4) + entry + std::string(32, '\0') + Utf16(u"a.dll"));
  const std::string two = Written({bqString(u"ab.dll"), bqString(u"c.dll")});
  // The second name starts after the entries (3 × 32) and the first name's 12 bytes.
  EXPECT_EQ(two.substr(12 + 32 + 8, 8), Le(96 + 12, 8));
  // The names follow one another with nothing between them, so a reader depends on each entry's
  // size and offset to tell them apart.
  EXPECT_EQ(two.substr(12 + 96), Utf16(u"ab.dll") + Utf16(u"c.dll"));
}

TEST_F(BlocklistFileWriterTest, AFailedWriteKeepsTheOldFileAndRejects) {
  (void)mScratch.Write("blocklist", "old contents");
  // The launcher's record names the file for this program.
  char16_t program[4096];
  const DWORD length = GetModuleFileNameW(nullptr, program, 4096);
  std::u16string valueName = std::u16string(program, length) + u"|Blocklist";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Orlest\\Orlest\\Launcher", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const bqString target = WindowsPath(mPath);
  // The size of REG_SZ data is in bytes and includes the terminating null, hence the extra
  // character and the factor of two.
  ASSERT_EQ(RegSetValueExW(key, valueName.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(target.get()), (target.Length() + 1) * 2),
            ERROR_SUCCESS);
  (void)RegCloseKey(key);
  bqString found;
  ASSERT_TRUE(GetBlocklistFilePath(found));
  EXPECT_TRUE(found.EqualsString(target));

  Outcome outcome;
  BlocklistFileWriter writer(Watch(outcome), {bqString(u"evil.dll")});
  // The fault is armed around this one call, so the write has to be tried inside it; what the
  // event loop brings later is the rejection.
  winpal::InjectFault("WriteFile", ERROR_DISK_FULL);
  writer.WriteBlocklistInBackground();
  winpal::ClearInjectedFaults();
  ASSERT_TRUE(SpinEventLoopUntil("settled", [&] { return outcome.mResolved.has_value(); }));
  EXPECT_FALSE(*outcome.mResolved);
  EXPECT_TRUE(BQ_FAILED(outcome.mCode));
  EXPECT_EQ(ReadAll(mPath), "old contents");
}

TEST_F(BlocklistFileWriterTest, TheDefaultPathIsStoredInTheLauncherRecord) {
  bqString path;
  ASSERT_TRUE(GetBlocklistFilePath(path));
  const std::u16string text(path.get(), path.Length());
  EXPECT_NE(text.find(u"\\Orlest\\Orlest\\blocklist-"), std::u16string::npos);
  bqString again;
  ASSERT_TRUE(GetBlocklistFilePath(again));
  EXPECT_TRUE(again.EqualsString(path));
}

TEST_F(BlocklistFileWriterTest, ANewerWriterCancelsThePendingOne) {
  // Without background pools the first writers wait in the slot; each newer one cancels it.
  Outcome first, second, third;
  ScheduleBlocklistWrite(
      std::make_unique<BlocklistFileWriter>(Watch(first), std::vector<bqString>{}));
  ScheduleBlocklistWrite(
      std::make_unique<BlocklistFileWriter>(Watch(second), std::vector<bqString>{}));
  ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  ScheduleBlocklistWrite(
      std::make_unique<BlocklistFileWriter>(Watch(third), std::vector<bqString>{}));
  // An optional that holds false still counts as settled here, so the two rejections satisfy the
  // condition. Waiting for all three also keeps the locals alive until the callbacks have run.
  ASSERT_TRUE(SpinEventLoopUntil(
      "settled", [&] { return first.mResolved && second.mResolved && third.mResolved; }));
  EXPECT_FALSE(*first.mResolved);
  EXPECT_EQ(first.mCode, BQ_ERROR_ABORT);
  EXPECT_FALSE(*second.mResolved);
  EXPECT_EQ(second.mCode, BQ_ERROR_ABORT);
  EXPECT_TRUE(*third.mResolved);
}

}  // namespace
}  // namespace halvane
