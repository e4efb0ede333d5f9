// The preference service's start-up: the default files of an engine directory and of archives
// built here, their order, "HLV_DEFAULT_PREFS", the start-up notice, the reset and shutdown, and
// the neighbours whose preference hooks the service fills.
#include <stdlib.h>

#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/LoggingPrefObserver.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/TimerThread.h"
#include "modules/libpref/store/PrefsNeighbours.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"
#include "vazazar/zip/bqJARInputStream.h"
#include "vazazar/zip/bqZipArchive.h"

namespace prefs_test {
namespace {

using halvane::testing::FileFor;
using halvane::testing::MakeZip;

// Creates the preference service over default files, zip archives and an environment variable,
// then reads the store to see which source won. A later definition replaces an earlier one, so
// several sources set the same name and the surviving value reveals the load order. Files and
// archives must therefore be in place before CreateService() runs. PrefNeighboursTest creates the
// service in its constructor and checks that other modules follow or read the preferences through
// their hooks. The destructor detaches those hooks and resets the store, so each test starts from
// nothing.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class CountingObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    // Repeated topics are kept, so a second notice would show up as a second entry.
    mTopics.push_back(aTopic);
    return BQ_OK;
  }
  std::vector<std::string> mTopics;

 private:
  ~CountingObserver() = default;
};
BQ_IMPL_ISUPPORTS(CountingObserver, bqIObserver)

class PrefsStartupTest : public PrefsTest {
 protected:
  // Stops short of creating the service, which leaves a test time to write its default files or
  // register callbacks first.
  PrefsStartupTest() {
    mScratch.SetUp();
    bqDirectoryService::Create();
    mScratch.Write("gre/.keep", "");
    mScratch.Write("defaults/.keep", "");
    EXPECT_EQ(bqDirectoryService::gService->Set("ZreD", FileFor(mScratch.Root() + "/gre")), BQ_OK);
    EXPECT_EQ(bqDirectoryService::gService->Set("PrfDef", FileFor(mScratch.Root() + "/defaults")),
              BQ_OK);
    StaticPrefMirrors::ResetForTesting();
  }
  ~PrefsStartupTest() override {
    // The hooks go before the store they read from.
    RemovePreferenceNeighbours();
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    halvane::ResetOmnijarForTesting();
    bqDirectoryService::Shutdown();
    // The environment belongs to the process, so a value left here would reach the next test's
    // start-up.
    unsetenv("HLV_DEFAULT_PREFS");
    mScratch.TearDown();
  }

  void Write(const std::string& aRelative, const std::string& aText) {
    mScratch.Write(aRelative, aText);
  }
  // Writes the archive to disk, opens it as the given kind and marks the archives as initialized.
  // It may be called once for each kind. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  void OpenArchive(const std::string& aRelative, halvane::Omnijar::Type aType,
                   const std::vector<halvane::testing::ZipEntry>& aEntries) {
    Write(aRelative, MakeZip(aEntries));
    ASSERT_EQ(halvane::Omnijar::OpenOneArchive(FileFor(mScratch.Root() + "/" + aRelative), aType),
              BQ_OK);
    halvane::Omnijar::SetInitialized();
  }
  // Gives "(none)" where the read fails, which keeps a missing preference apart from an empty
  // string.
  static std::string Str(const char* aName) {
    bqCString text;
    if (BQ_FAILED(Preferences::GetCStringInto(aName, text))) {
      return "(none)";
    }
    return std::string(text.get(), text.Length());
  }

  Scratch mScratch;
};

// Callbacks are plain function pointers, so the count lives in a global, and a test zeroes it
// before use.
int gCallbackRunsEarly = 0;
void CountEarlyRuns(const char*, void*) { ++gCallbackRunsEarly; }

// "t.step" is "zre" after the engine file and "b" after the defaults directory. There the files
// are read in descending name order, "b.js" and then "a.js", so "t.group" ends as "a"; "c.txt" is
// passed over for its extension.
TEST_F(PrefsStartupTest, DirectoryFilesLoadInStepOrderAndFirstNameLast) {
  Write("gre/zreprefs.js",
        "pref(\"t.step\", \"zre\");\npref(\"layout.css.vestry-work-unit-size\", 32);\n");
  Write("defaults/b.js", "pref(\"t.step\", \"b\");\npref(\"t.group\", \"b\");\n");
  Write("defaults/a.js", "pref(\"t.group\", \"a\");\n");
  Write("defaults/c.txt", "pref(\"t.group\", \"txt\");\n");
  ASSERT_TRUE(Preferences::CreateService());
  EXPECT_EQ(Str("t.step"), "b") << "the defaults directory comes after \"zreprefs.js\"";
  EXPECT_EQ(Str("t.group"), "a") << "the name that sorts first is read last";
  // The static table came first, and the mirrors were registered after the files.
  EXPECT_EQ(StaticPrefMirrors::layout_css_vestry_work_unit_size(), 32);
  // No file sets this name and the fallback is false, so the true comes from the static table.
  EXPECT_TRUE(Preferences::GetBoolOr("splinta.autostart", false));
}

TEST_F(PrefsStartupTest, AnEarlyRegistrationSurvivesTheStart) {
  gCallbackRunsEarly = 0;
  // Registered while no service exists. Exactly one call is expected after the change below, so
  // the start neither drops the registration nor doubles it.
  ASSERT_EQ(Preferences::RegisterCallback(CountEarlyRuns, bqDependentCString("t.early"), nullptr,
                                          CallbackMatch::Exact),
            BQ_OK);
  ASSERT_TRUE(Preferences::CreateService());
  ASSERT_EQ(Preferences::SetIntValue("t.early", 1), BQ_OK);
  EXPECT_EQ(gCallbackRunsEarly, 1);
}

TEST_F(PrefsStartupTest, MissingZrePrefsIsFatalOnlyWithAnArchive) {
  ASSERT_TRUE(Preferences::CreateService()) << "no archive: the file is optional";
  // Takes the first service away completely, so that the second creation goes through the start-up
  // again.
  RemovePreferenceNeighbours();
  Preferences::ResetForTesting();

  // This archive has no "zreprefs.js", which turns the missing file from optional into a failure.
  OpenArchive("gre/omni.ja", halvane::Omnijar::ZRE, {{"other.txt", "x"}});
  EXPECT_FALSE(Preferences::CreateService());
  EXPECT_FALSE(Preferences::IsServiceAvailable()) << "a failed creation leaves no store";
}

// "t.step" passes through three sources: "zre" from the engine file, "pref" from the archive's
// "defaults/pref" entries, and "dir" from the defaults directory, which comes last. "t.pref" ends
// as "a" because "b.js" is read before "a.js".
TEST_F(PrefsStartupTest, ArchiveEntriesLoadInDescendingNameOrder) {
  OpenArchive("gre/omni.ja", halvane::Omnijar::ZRE,
              {{"zreprefs.js", "pref(\"t.zre\", 1);\npref(\"t.step\", \"zre\");\n"},
               {"defaults/pref/b.js", "pref(\"t.pref\", \"b\");\n", true},
               {"defaults/pref/a.js", "pref(\"t.pref\", \"a\");\npref(\"t.step\", \"pref\");\n"},
               {"defaults/pref/sub/z.txt", "pref(\"t.pref\", \"txt\");\n"}});
  // A second archive of the other kind; its defaults lie under "defaults/preferences" and are
  // loaded as well.
  OpenArchive("app/omni.ja", halvane::Omnijar::APP,
              {{"defaults/preferences/x.js", "pref(\"t.app\", true);\n"}});
  Write("defaults/d.js", "pref(\"t.step\", \"dir\");\n");
  ASSERT_TRUE(Preferences::CreateService());
  EXPECT_EQ(Preferences::GetIntOr("t.zre", 0), 1);
  EXPECT_EQ(Str("t.pref"), "a");
  EXPECT_EQ(Str("t.step"), "dir");
  EXPECT_TRUE(Preferences::GetBoolOr("t.app", false));
}

TEST_F(PrefsStartupTest, EnvironmentDefaultsAreParsedWithTheirLabel) {
  // The first definition is sound and the second lacks its value, so one text covers both the
  // loading and the error report.
  setenv("HLV_DEFAULT_PREFS", "pref(\"t.env\", 5);\npref(\"t.broken\", );\n", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Preferences::CreateService());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Preferences::GetIntOr("t.env", 0), 5);
  EXPECT_FALSE(Preferences::HasUserValue("t.env")) << "a default, not a user value";
  // Looks only for the label, so the wording of the message may change.
  EXPECT_NE(errors.find("$HLV_DEFAULT_PREFS"), std::string::npos) << errors;
}

TEST_F(PrefsStartupTest, AfterAppDefaultsIsNotifiedOnce) {
  bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService();
  ASSERT_TRUE(observers);
  RefPtr<CountingObserver> observer = new CountingObserver();
  // Must precede CreateService(), as the notice is sent while the service starts.
  ASSERT_EQ(observers->AddObserver(observer, "prefservice:after-app-defaults", false), BQ_OK);
  ASSERT_TRUE(Preferences::CreateService());
  ASSERT_TRUE(Preferences::CreateService()) << "a second request finds the running service";
  // Two creation requests leave one entry, so the second did not repeat the start-up.
  EXPECT_EQ(observer->mTopics, std::vector<std::string>{"prefservice:after-app-defaults"});
  ASSERT_EQ(observers->RemoveObserver(observer, "prefservice:after-app-defaults"), BQ_OK);
}

int gCallbackRuns = 0;
void CountRuns(const char*, void*) { ++gCallbackRuns; }

// Four values are overridden first: one from a file, one with no default at all, a mirror that
// freezes on first read, and a mirror that follows its preference. Each comes out of the reset
// differently.
TEST_F(PrefsStartupTest, ResetReloadsDefaultsAndDropsUserValuesSilently) {
  Write("defaults/a.js", "pref(\"t.file\", 1);\n");
  ASSERT_TRUE(Preferences::CreateService());
  EXPECT_TRUE(StaticPrefMirrors::layers_gpu_process_enabled());  // frozen now
  ASSERT_EQ(Preferences::SetIntValue("t.file", 9), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("t.user", 9), BQ_OK);
  ASSERT_EQ(Preferences::SetBoolValue("layers.gpu-process.enabled", false), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("layout.css.vestry-work-unit-size", 8), BQ_OK);
  gCallbackRuns = 0;
  // Dropping a user value announces nothing; only the defaults set again are changes.
  ASSERT_EQ(Preferences::RegisterCallback(CountRuns, bqDependentCString("t.user"), nullptr,
                                          CallbackMatch::Exact),
            BQ_OK);
  // Drops the user values and loads the defaults again: "t.file" goes from 9 back to 1, while
  // "t.user" had nothing but its user value and disappears.
  ASSERT_EQ(Preferences::Instance()->ResetPrefs(), BQ_OK);
  EXPECT_EQ(gCallbackRuns, 0);
  EXPECT_EQ(Preferences::GetIntOr("t.file", 0), 1);
  EXPECT_FALSE(Preferences::HasUserValue("t.file"));
  EXPECT_EQ(Preferences::GetType("t.user"), Preferences::PREF_INVALID);
  EXPECT_TRUE(StaticPrefMirrors::layers_gpu_process_enabled()) << "a once value stays frozen";
  // Back from 8 to the static table's 16, as no file in this test sets the name.
  EXPECT_EQ(StaticPrefMirrors::layout_css_vestry_work_unit_size(), 16);
  // The mirrors' callbacks stay in force after a reset.
  ASSERT_EQ(Preferences::SetIntValue("layout.css.vestry-work-unit-size", 4), BQ_OK);
  EXPECT_EQ(StaticPrefMirrors::layout_css_vestry_work_unit_size(), 4);

  // With this process type the reset is refused. The global is put back right after the check,
  // since later code reads it too.
  gProcessType = 2;
  EXPECT_EQ(Preferences::Instance()->ResetPrefs(), BQ_ERROR_NOT_AVAILABLE);
  gProcessType = 0;
}

TEST_F(PrefsStartupTest, NoServiceAfterShutdown) {
  ASSERT_TRUE(Preferences::CreateService());
  // Gives the string mirror a non-empty value, so the empty text read after shutdown cannot be a
  // leftover default.
  ASSERT_EQ(Preferences::SetCStringValue("network.socket.allowed_nonlocal_domains",
                                         bqDependentCString("a.test")),
            BQ_OK);
  Preferences::ShutdownService();
  EXPECT_FALSE(Preferences::CreateService());
  // The implicit way of starting the service is closed as well, not just the explicit one.
  EXPECT_FALSE(Preferences::InitStaticMembers());
  EXPECT_FALSE(Preferences::IsServiceAvailable());
  bqCString text;
  // The mirror can still be called after shutdown and hands back an empty string, not the "a.test"
  // set above.
  StaticPrefMirrors::network_socket_allowed_nonlocal_domains(text);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(halvane::GetObservablePreferences(), nullptr);
}

// ---- The neighbours' preference hooks -------------------------------------------------------

class PrefNeighboursTest : public PrefsStartupTest {
 protected:
  // The base constructor has set up the directories by now. None of them holds a default file, so
  // values start from the static table.
  PrefNeighboursTest() { EXPECT_TRUE(Preferences::CreateService()); }
};

TEST_F(PrefNeighboursTest, SettersFollowTheirPreferences) {
  ASSERT_EQ(Preferences::SetCStringValue("timer.maximum_firing_delay_tolerance_ms",
                                         bqDependentCString("250.0")),
            BQ_OK);
  // The preference is a decimal text in milliseconds and a tick is a nanosecond: 250.0 becomes
  // 250,000,000.
  EXPECT_EQ(halvane::TimerPrefs::MaxToleranceTicks(), int64_t(250) * 1000000);
  ASSERT_EQ(Preferences::SetBoolValue("timer.ignore_sleep_wake_notifications", true), BQ_OK);
  EXPECT_TRUE(halvane::TimerPrefs::IgnoreSleepWake());

  ASSERT_EQ(Preferences::SetIntValue("network.jar.max_available_size", 1234), BQ_OK);
  EXPECT_EQ(ZipMaxAvailableSize(), 1234u);
  ASSERT_EQ(Preferences::SetIntValue("network.jar.max_entry_size", 77), BQ_OK);
  EXPECT_EQ(ZipMaxNestedEntrySize(), 77u);

  ASSERT_EQ(Preferences::SetIntValue("memory.lazypurge.maximum_delay", 42), BQ_OK);
  EXPECT_EQ(halvane::GetLazyPurgePrefs().mMaximumDelayMs, 42u);

  // With the escapes resolved this reads \\server\share\file, a UNC path. The same path is tried
  // with the preference on and off.
  const bqString unc(u"\\\\server\\share\\file");
  ASSERT_EQ(Preferences::SetBoolValue("network.file.disable_unc_paths", true), BQ_OK);
  EXPECT_TRUE(halvane::FilePathPolicy::IsBlockedUncPath(unc));
  ASSERT_EQ(Preferences::SetBoolValue("network.file.disable_unc_paths", false), BQ_OK);
  EXPECT_FALSE(halvane::FilePathPolicy::IsBlockedUncPath(unc));

  // Put the process-wide settings back for the tests that follow.
  ASSERT_EQ(Preferences::ClearUser("timer.maximum_firing_delay_tolerance_ms"), BQ_OK);
  ASSERT_EQ(Preferences::ClearUser("timer.ignore_sleep_wake_notifications"), BQ_OK);
  ASSERT_EQ(Preferences::ClearUser("network.jar.max_available_size"), BQ_OK);
  ASSERT_EQ(Preferences::ClearUser("network.jar.max_entry_size"), BQ_OK);
  ASSERT_EQ(Preferences::ClearUser("memory.lazypurge.maximum_delay"), BQ_OK);
  // The default of 10,000 ms is 10,000,000,000 ticks, which does not fit 32 bits, so the factor is
  // widened before multiplying.
  EXPECT_EQ(halvane::TimerPrefs::MaxToleranceTicks(), int64_t(10000) * 1000000);
}

TEST_F(PrefNeighboursTest, HookTablesReadTheStore) {
  ASSERT_EQ(Preferences::SetIntValue("toolkit.shutdown.fastShutdownStage", 3), BQ_OK);
  // Where the settings above are pushed out on a change, these hooks ask the store when called.
  // The fallback is 0, so the 3 must come from the store.
  EXPECT_EQ(halvane::GetAppShutdownHooks().getIntPref("toolkit.shutdown.fastShutdownStage", 0), 3);
  ASSERT_EQ(
      Preferences::SetCStringValue("chrome.override_package.global", bqDependentCString("other")),
      BQ_OK);
  bqCString text;
  EXPECT_TRUE(halvane::chrome::GetChromeRegistryHooks().getStringPref(
      "chrome.override_package.global", text));
  EXPECT_TRUE(text.EqualsLiteral("other"));
  // The hook hands over an allocated copy, which the caller releases with free().
  char* copy = nullptr;
  ASSERT_TRUE(
      halvane::GetDiagnosticsPreferenceHooks().getString("chrome.override_package.global", &copy));
  EXPECT_STREQ(copy, "other");
  free(copy);
  int32_t value = 0;
  // A missing preference is reported through the return value, so the caller can keep its own
  // default.
  EXPECT_FALSE(halvane::GetDiagnosticsPreferenceHooks().getInt("t.missing", &value));

  // The store still holds 3; only the hooks are gone, so the fallback of 0 comes back. The
  // destructor makes this call again, so it has to bear repeating.
  RemovePreferenceNeighbours();
  EXPECT_EQ(halvane::GetAppShutdownHooks().getIntPref("toolkit.shutdown.fastShutdownStage", 0), 0)
      << "the defaults are back once the service goes";
}

TEST_F(PrefNeighboursTest, LoggingLevelsFollowLoggingPreferences) {
  ASSERT_NE(halvane::GetObservablePreferences(), nullptr);
  // What follows "logging." is the log module's name, and the number sets its level: 4 is Debug
  // and 1 is Error.
  ASSERT_EQ(Preferences::SetIntValue("logging.PrefsStartupFoo", 4), BQ_OK);
  EXPECT_EQ(halvane::LogModuleManager::GetModule("PrefsStartupFoo")->Level(),
            halvane::LogLevel::Debug);
  // A second change shows that the level keeps following the preference and is not read just once.
  ASSERT_EQ(Preferences::SetIntValue("logging.PrefsStartupFoo", 1), BQ_OK);
  EXPECT_EQ(halvane::LogModuleManager::GetModule("PrefsStartupFoo")->Level(),
            halvane::LogLevel::Error);
}

}  // namespace
}  // namespace prefs_test
