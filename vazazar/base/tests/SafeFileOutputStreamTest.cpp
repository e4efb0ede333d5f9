// The safe file output stream and the buffered output stream: the target changes only when a
// Finish saw every write, the flush and the replacement succeed; no temporary file stays behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/wintypes.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"

namespace {

struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class SafeFileOutputStreamTest : public ::testing::Test {
 protected:
  SafeFileOutputStreamTest() { mScratch.SetUp(); }
  ~SafeFileOutputStreamTest() override {
    winpal::ClearInjectedFaults();
    mScratch.TearDown();
  }

  std::string Read(const std::string& aLeaf) {
    std::ifstream in(mScratch.Root() + "/" + aLeaf, std::ios::binary);
    if (!in) {
      return "(missing)";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Leaves() {
    std::vector<std::string> leaves;
    for (const auto& entry : std::filesystem::directory_iterator(mScratch.Root())) {
      if (entry.is_regular_file()) {
        leaves.push_back(entry.path().filename().string());
      }
    }
    std::sort(leaves.begin(), leaves.end());
    return leaves;
  }
  // Writes aText through a buffered safe stream of 4-byte buffers and finishes.
  bqresult Save(const std::string& aText) {
    bqCOMPtr<bqIOutputStream> safe;
    bqresult rv = BQ_OpenSafeFileOutputStream(getter_AddRefs(safe),
                                              halvane::testing::FileFor(Target()), -1, 0600, 0);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_CreateBufferedOutputStream(getter_AddRefs(out), safe, 4), BQ_OK);
    uint32_t written = 0;
    // Failures are remembered for Finish.
    (void)out->Write(aText.data(), uint32_t(aText.size()), &written);
    bqCOMPtr<bqISafeOutputStream> commit;
    EXPECT_EQ(CallQueryInterface(out.get(), getter_AddRefs(commit)), BQ_OK);
    return commit->Finish();
  }
  std::string Target() const { return mScratch.Root() + "/prefs.js"; }

  Scratch mScratch;
};

TEST_F(SafeFileOutputStreamTest, FinishCreatesAndThenReplacesTheTarget) {
  ASSERT_EQ(Save("first contents"), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "first contents");
  ASSERT_EQ(Save("second"), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "second");
  EXPECT_EQ(Leaves(), std::vector<std::string>{"prefs.js"});
}

TEST_F(SafeFileOutputStreamTest, AFailureAtAnyStepKeepsTheOldFileWhole) {
  // Every call of the function fails, so whichever step uses it cannot succeed.
  struct Row {
    const char* mFunction;
    bool mTargetExists;
  } rows[] = {{"CreateFileW", true},  {"WriteFile", true},        {"FlushFileBuffers", true},
              {"MoveFileExW", true},  {"CreateFileW", false},     {"WriteFile", false},
              {"FlushFileBuffers", false}};
  for (const Row& row : rows) {
    remove(Target().c_str());
    if (row.mTargetExists) {
      ASSERT_EQ(Save("old contents"), BQ_OK);
    }
    winpal::InjectFault(row.mFunction, ERROR_DISK_FULL, 0, 100);
    EXPECT_TRUE(BQ_FAILED(Save("new contents that would replace them"))) << row.mFunction;
    winpal::ClearInjectedFaults();
    EXPECT_EQ(Read("prefs.js"), row.mTargetExists ? "old contents" : "(missing)")
        << row.mFunction;
    EXPECT_EQ(Leaves().size(), row.mTargetExists ? 1u : 0u) << row.mFunction << ": no leftovers";
  }
}

TEST_F(SafeFileOutputStreamTest, CloseWithoutFinishDiscards) {
  ASSERT_EQ(Save("kept"), BQ_OK);
  bqCOMPtr<bqIOutputStream> safe;
  ASSERT_EQ(BQ_OpenSafeFileOutputStream(getter_AddRefs(safe), halvane::testing::FileFor(Target()),
                                        -1, 0600, 0),
            BQ_OK);
  uint32_t written = 0;
  ASSERT_EQ(safe->Write("dropped", 7, &written), BQ_OK);
  ASSERT_EQ(safe->Close(), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "kept");
  EXPECT_EQ(Leaves(), std::vector<std::string>{"prefs.js"});
}

TEST_F(SafeFileOutputStreamTest, ATakenTemporaryNameIsSteppedOver) {
  mScratch.Write("prefs.js.tmp", "someone else's");
  ASSERT_EQ(Save("contents"), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "contents");
  EXPECT_EQ(Read("prefs.js.tmp"), "someone else's");
}

// A writer that goes back to patch what it wrote: the buffered stream writes its buffer out
// before it moves, and Tell counts what is still buffered.
TEST_F(SafeFileOutputStreamTest, BufferedWritesCanBePatchedAndCutBeforeFinish) {
  // An existing target: the new content goes beside it until Finish (a missing target is
  // written in place).
  mScratch.Write("prefs.js", "old");
  bqCOMPtr<bqIOutputStream> safe;
  ASSERT_EQ(BQ_OpenSafeFileOutputStream(getter_AddRefs(safe), halvane::testing::FileFor(Target()),
                                        -1, 0600, 0),
            BQ_OK);
  bqCOMPtr<bqIOutputStream> out;
  ASSERT_EQ(BQ_CreateBufferedOutputStream(getter_AddRefs(out), safe, 4), BQ_OK);
  bqCOMPtr<bqISeekableStream> seekable;
  ASSERT_EQ(CallQueryInterface(out.get(), getter_AddRefs(seekable)), BQ_OK);
  uint32_t written = 0;
  int64_t position = 0;
  ASSERT_EQ(out->Write("0123456789", 10, &written), BQ_OK);
  EXPECT_EQ(seekable->Tell(&position), BQ_OK);
  EXPECT_EQ(position, 10);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 2), BQ_OK);
  ASSERT_EQ(out->Write("ab", 2, &written), BQ_OK);
  EXPECT_EQ(seekable->Tell(&position), BQ_OK);
  EXPECT_EQ(position, 4);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 8), BQ_OK);
  ASSERT_EQ(seekable->SetEOF(), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "old") << "nothing reaches the target before Finish";
  bqCOMPtr<bqISafeOutputStream> commit;
  ASSERT_EQ(CallQueryInterface(out.get(), getter_AddRefs(commit)), BQ_OK);
  ASSERT_EQ(commit->Finish(), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "01ab4567");
}

}  // namespace
