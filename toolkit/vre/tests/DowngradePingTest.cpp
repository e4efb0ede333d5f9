// The "downgrade" ping: its document, address and preconditions, and where it is left for the
// sender.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "toolkit/vre/DowngradePing.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/VREMain.h"

namespace {

namespace fs = std::filesystem;
using halvane::DowngradePing;
using halvane::testing::Narrow;

// One component model for the suite: the preference service starts once per process.
class DowngradePingTest : public halvane::testing::ScratchDirTest {
 protected:
  // Runs once before the first test. Asking for the preference service by its contract id is what
  // starts it; the pointer itself is not kept, as the tests use the static Preferences calls.
  static void SetUpTestSuite() {
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(::testing::TempDir()), nullptr),
              BQ_OK);
    bqCOMPtr<bqISupports> prefs;
    ASSERT_EQ(CallGetServiceByContractID("@halvane/preferences-service;1", bqISupports::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(prefs))),
              BQ_OK);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
    // Clears the state left by the shutdown, so that another suite in the same process can start
    // the component model again.
    halvane::detail::ResetKelcomForTesting();
  }
  void SetUp() override {
    ScratchDirTest::SetUp();
    halvane::SetAppDataString(&mAppData.vendor, "Halvane");
    halvane::SetAppDataString(&mAppData.name, "Quillfin");
    halvane::SetAppDataString(&mAppData.version, "3.0.3");
    halvane::SetAppDataString(&mAppData.buildID, "20261126091336");
    halvane::gEngineAppData = &mAppData;
    SetTelemetry(true);
  }
  void TearDown() override {
    // The global must not outlive the fixture, whose member it points to.
    halvane::gEngineAppData = nullptr;
    ScratchDirTest::TearDown();
  }
  // Writes every preference the ping reads in these tests, so each call gives the same state apart
  // from the upload switch. The quotes in the client id are there to make the writer escape
  // something.
  static void SetTelemetry(bool aUpload) {
    ASSERT_EQ(Preferences::SetBoolValue("datareporting.healthreport.uploadEnabled", aUpload),
              BQ_OK);
    ASSERT_EQ(Preferences::SetCStringValue("toolkit.telemetry.server",
                                           bqCString("https://telemetry.test")),
              BQ_OK);
    ASSERT_EQ(
        Preferences::SetCStringValue("toolkit.telemetry.cachedClientID", bqCString("client-\"1\"")),
        BQ_OK);
    ASSERT_EQ(Preferences::SetCStringValue("toolkit.telemetry.cachedProfileGroupID",
                                           bqCString("group-1")),
              BQ_OK);
  }

  halvane::EngineAppData mAppData;
};

TEST_F(DowngradePingTest, TheDocumentAndItsAddress) {
  DowngradePing ping;
  // Two flags are set and the rest left clear, so the document must show true for exactly these
  // two and false for the other flag members.
  const uint8_t flags = halvane::kBackgroundTaskMode | halvane::kRestartPidGiven;
  ASSERT_TRUE(halvane::BuildDowngradePing(bqCString("9.0_20300101000000/20300101000000"), true, 1,
                                          flags, &ping));
  const std::string id = Narrow(ping.mId);
  // A UUID without braces: 32 hex digits and four hyphens, the first of them at index 8. With
  // braces it would have 38 characters.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  // The path ends in name, version, channel and build id, and v=4 matches the document's own
  // version member.
  EXPECT_EQ(Narrow(ping.mAddress), "https://telemetry.test/submit/telemetry/" + id +
                                       "/downgrade/Quillfin/3.0.3/default/20261126091336?v=4");

  const std::string document = Narrow(ping.mDocument);
  // The members in their order, strings escaped by the writer.
  const char* const kInOrder[] = {
      "\"type\": \"downgrade\"",
      "\"id\": \"",
      "\"creationDate\": \"",
      "\"version\": 4",
      "\"clientId\": \"client-\\\"1\\\"\"",
      "\"profileGroupId\": \"group-1\"",
      "\"application\": {",
      "\"architecture\": \"",
      "\"buildId\": \"20261126091336\"",
      "\"name\": \"Quillfin\"",
      "\"version\": \"3.0.3\"",
      "\"displayVersion\": \"3.0.3\"",
      "\"vendor\": \"Halvane\"",
      "\"platformVersion\": \"153.7.0\"",
      "\"kelcomAbi\": \"x86_64-msvc\"",
      "\"channel\": \"default\"",
      "\"payload\": {",
      "\"lastVersion\": \"9.0\"",
      "\"lastBuildId\": \"20300101000000\"",
      "\"hasSync\": true",
      "\"button\": 1",
      "\"isMSIX\": false",
      "\"isBackgroundTaskModeRequested\": false",
      "\"isBackgroundTaskMode\": true",
      "\"hasRestartPidParameter\": true",
      "\"isRestartPidNotInteger\": false",
      "\"isRestartPidWaitTimeout\": false",
      "\"isRestartPidFailure\": false",
  };
  size_t at = 0;
  for (const char* member : kInOrder) {
    // Each search starts at the previous match, so a member that exists but stands too early is
    // reported as missing. The closing quote in each name keeps isBackgroundTaskMode from matching
    // isBackgroundTaskModeRequested.
    const size_t found = document.find(member, at);
    ASSERT_NE(found, std::string::npos) << member << " after " << at << " in\n" << document;
    at = found;
  }
  // 17 is the length of the searched text, which puts date on the first digit of the year. The 19
  // characters of a time such as 2030-01-01T00:00:00 follow, then the fixed milliseconds, the Z
  // and the closing quote.
  const size_t date = document.find("\"creationDate\": \"") + 17;
  EXPECT_EQ(document.substr(date + 19, 6), ".000Z\"") << document;
}

TEST_F(DowngradePingTest, NoPingWithoutItsPreconditions) {
  DowngradePing ping;
  // A very old build's version has no build id to report.
  EXPECT_FALSE(halvane::BuildDowngradePing(bqCString("9.0"), false, 0, 0, &ping));
  SetTelemetry(false);
  // The version string is the one accepted by the other tests, so only the disabled upload can be
  // the cause of the refusal.
  EXPECT_FALSE(halvane::BuildDowngradePing(bqCString("9.0_20300101000000/20300101000000"), false, 0,
                                           0, &ping));
  // Covers both refusals, since the same object was passed twice: neither left a half-built ping
  // behind.
  EXPECT_TRUE(ping.mId.IsEmpty());
}

TEST_F(DowngradePingTest, TheFileIsWrittenOnlyForAnExistingSender) {
  DowngradePing ping;
  ASSERT_TRUE(halvane::BuildDowngradePing(bqCString("9.0_20300101000000/20300101000000"), false, 0,
                                          0, &ping));
  fs::create_directories(Root() + "/appdata");
  fs::create_directories(Root() + "/bin");
  // With no sender in the bin directory the folder for pending pings is made but stays empty. This
  // call has to come before the one with a sender, or the empty check would mean nothing.
  halvane::SendDowngradePing(ping, halvane::testing::FileFor(Root() + "/appdata"),
                             halvane::testing::FileFor(Root() + "/bin"));
  const std::string pending = Root() + "/appdata/Pending Pings";
  EXPECT_TRUE(fs::is_directory(pending));
  EXPECT_TRUE(fs::is_empty(pending));

  // A sender that ends at once: the ping is left for it under its id.
  {
    // The block closes the stream before the script is started, so its text is on disk and no
    // write handle is open; Linux can refuse to execute a file that is open for writing.
    std::ofstream sender(Root() + "/bin/beaconer.exe");
    sender << "#!/bin/sh\nexit 0\n";
  }
  // A file made by a stream has no execute permission, and the sender could not be started without
  // it.
  fs::permissions(Root() + "/bin/beaconer.exe", fs::perms::owner_all);
  bqCOMPtr<bqIProcess> sender;
  halvane::SendDowngradePing(ping, halvane::testing::FileFor(Root() + "/appdata"),
                             halvane::testing::FileFor(Root() + "/bin"), getter_AddRefs(sender));
  ASSERT_TRUE(sender);
  EXPECT_TRUE(halvane::SpinEventLoopUntil("sender", [&] {
    bool running = true;
    // A failed query ends the wait as well; otherwise an error would leave running at true and the
    // loop would spin on.
    return BQ_FAILED(sender->GetIsRunning(&running)) || !running;
  }));
  std::ifstream file(pending + "/" + Narrow(ping.mId));
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, Narrow(ping.mDocument));
}

}  // namespace
