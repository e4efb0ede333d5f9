// Background saves on the "WritePrefFile" queue while the main thread goes on changing values
// and flushing: every flush leaves a whole file holding the values of the last save.
#include <fstream>
#include <sstream>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsSaving.h"
#include "modules/libpref/store/PrefsStore.h"
#include "modules/libpref/store/StaticPrefMirrors.h"

namespace {

// One test lets background saves overlap with changes on the main thread and reads prefs.js back
// after a flush. SetUp starts the background pools, points "PrefF" at a file in a scratch
// directory, creates the store and turns on the off-thread write preference before it loads user
// preferences. TearDown flushes first, so that no write is left when the store, the directory
// service and the pools go. Scratch defines an empty TestBody only to be usable as a member, since
// gtest declares that method pure virtual.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class SavingThreadsTest : public halvane::testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    static bool sLoggingReady = [] {
      halvane::LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLoggingReady;
    mScratch.SetUp();
    ASSERT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    bqDirectoryService::Create();
    mScratch.Write("profile/.keep", "");
    ASSERT_EQ(bqDirectoryService::gService->Set(
                  "PrefF", halvane::testing::FileFor(mScratch.Root() + "/profile/prefs.js")),
              BQ_OK);
    ASSERT_TRUE(Preferences::InitStaticMembers());
    // Written as a default value from start-up loading, so it does not set the unsaved mark a user
    // value would.
    ASSERT_EQ(pref_SetPref("preferences.allow.omt-write", PrefType::Bool, PrefValueKind::Default,
                           PrefValue::FromBool(true), false, false, true),
              BQ_OK);
    Preferences::LoadUserPrefs();
  }
  void TearDown() override {
    PreferencesWriter::Flush();
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    bqDirectoryService::Shutdown();
    // The pools stop before the scratch directory is removed, and the thread system they were
    // started on ends last.
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    mScratch.TearDown();
    ThreadSystemTest::TearDown();
  }
  // Reads the file in binary mode, so line ends stay as written. A file that cannot be opened
  // gives an empty string, which fails the searches in the test.
  std::string Saved() {
    std::ifstream in(mScratch.Root() + "/profile/prefs.js", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Scratch mScratch;
};

TEST_F(SavingThreadsTest, BackgroundSavesWhileTheMainThreadChangesAndFlushes) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Preferences::SetIntValue("threads.counter", i), BQ_OK);
    ASSERT_EQ(Preferences::SetCStringValue("threads.text", bqCString(std::to_string(i).c_str())),
              BQ_OK);
    ASSERT_EQ(Preferences::SaveUserPrefs(nullptr, Preferences::WriteMode::Background), BQ_OK);
    // True for i = 9, 19, 29, 39 and 49, so ten saves are requested between two flushes.
    if (i % 10 == 9) {
      PreferencesWriter::Flush();
      const std::string text = Saved();
      // The search text includes the closing ");", so the value must match to its last digit: a
      // file holding 4 does not pass for 49, nor the reverse.
      EXPECT_NE(text.find("user_pref(\"threads.counter\", " + std::to_string(i) + ");"),
                std::string::npos)
          << i;
      EXPECT_NE(text.find("user_pref(\"threads.text\", \"" + std::to_string(i) + "\");"),
                std::string::npos)
          << i;
    }
  }
  // The last round, i = 49, ended with a flush, so no write may be pending here.
  EXPECT_EQ(PreferencesWriter::PendingWriteTasks(), 0);
}

}  // namespace
