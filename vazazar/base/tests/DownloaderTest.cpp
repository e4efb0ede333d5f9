/*
 * Tests that a downloader writes what it receives to a file and reports that file to its observer:
 * either one it picks itself, gone once the downloader is destroyed, or one given by the caller,
 * which stays. A pump feeds a byte stream into the downloader, and the helper spins the event loop
 * until the observer has been called. The fixture brings up the main thread mark, the thread
 * manager and the directory service in that order, and takes them down in reverse.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqDownloader.h"
#include "vazazar/base/bqInputStreamPump.h"

namespace requesttest {
namespace {

class CompletionObserver final : public bqIDownloadObserver {
  BQ_DECL_ISUPPORTS
 public:
  // mDone is set last, as it is what the event loop waits for. mFile holds a reference to the file
  // object, so a test can still ask about the file after the downloader is gone.
  bqresult OnDownloadComplete(bqIDownloader*, bqIRequest*, bqresult aStatus,
                              bqIFile* aResult) override {
    mStatus = aStatus;
    mFile = aResult;
    mDone = true;
    return BQ_OK;
  }
  // A code that no test expects, so a completion that did not come cannot pass for a success.
  bqresult mStatus = BQ_ERROR_UNEXPECTED;
  bqCOMPtr<bqIFile> mFile;
  bool mDone = false;

 private:
  ~CompletionObserver() = default;
};

BQ_IMPL_ISUPPORTS(CompletionObserver, bqIDownloadObserver)

class DownloaderListenerTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
    bqDirectoryService::Create();
  }
  void TearDown() override {
    bqDirectoryService::Shutdown();
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
    manager.ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
    ScratchDirTest::TearDown();
  }
  // Pumps aData (or a failure) into a downloader and returns the file it reported.
  bqCOMPtr<bqIFile> Download(bqIFile* aLocation, const std::string& aData, bool aCancel) {
    // The downloader and the pump are held by locals here, so returning lets go of them; the
    // caller then sees what became of the file.
    RefPtr<halvane::net::bqDownloader> downloader = new halvane::net::bqDownloader();
    RefPtr<CompletionObserver> observer = new CompletionObserver();
    EXPECT_EQ(downloader->Init(observer, aLocation), BQ_OK);
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), aData.data(),
                                    static_cast<uint32_t>(aData.size()), bqAssignmentType::Copy),
              BQ_OK);
    RefPtr<halvane::net::bqInputStreamPump> pump;
    EXPECT_EQ(halvane::net::bqInputStreamPump::Create(getter_AddRefs(pump), in, 0, 0, true), BQ_OK);
    EXPECT_EQ(pump->AsyncRead(downloader), BQ_OK);
    // Cancelled before this function has spun the loop. The completion must still arrive, with the
    // abort code, and the caller checks that it names a file.
    if (aCancel) {
      EXPECT_EQ(pump->Cancel(BQ_ERROR_ABORT), BQ_OK);
    }
    EXPECT_TRUE(halvane::SpinEventLoopUntil("download", [&] { return observer->mDone; }));
    EXPECT_EQ(observer->mStatus, aCancel ? BQ_ERROR_ABORT : BQ_OK);
    if (observer->mFile) {
      bool exists = false;
      EXPECT_EQ(observer->mFile->Exists(&exists), BQ_OK);
      EXPECT_TRUE(exists) << "the file is there while the downloader lives";
    }
    return observer->mFile;
  }
  // A failed query counts as not there.
  static bool Exists(bqIFile* aFile) {
    bool exists = false;
    return BQ_SUCCEEDED(aFile->Exists(&exists)) && exists;
  }
};

TEST_F(DownloaderListenerTest, ATemporaryFileGoesWithTheDownloaderAndAGivenOneStays) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    bqCOMPtr<bqIFile> temp = Download(nullptr, "temporary bytes", cancel);
    ASSERT_TRUE(temp);
    EXPECT_FALSE(Exists(temp)) << "no temporary file is left behind";
  }
  const std::string path = Root() + "/kept.bin";
  bqCOMPtr<bqIFile> location = halvane::testing::FileFor(path);
  bqCOMPtr<bqIFile> kept = Download(location, "kept bytes", false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(Exists(kept));
  // Read back with stdio, independently of the file classes under test.
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  const size_t n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "kept bytes");
}

}  // namespace
}  // namespace requesttest
