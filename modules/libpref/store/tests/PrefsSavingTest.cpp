// The user preference files: loading a profile's "prefs.js" and "user.js", the saved text against
// a golden file, saves that fail at every step of the file output, blocking and background
// saves, backups, and the profile's end.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/PrefsModule.h"
#include "modules/libpref/store/PrefsSaving.h"
#include "modules/libpref/store/tests/PrefsServiceTestSupport.h"
#include "platform/win/core/FaultInjection.h"

namespace prefs_test {
namespace {

// Drives the preference store against real files in a temporary profile and compares the bytes on
// disk, the dirty flag and the returned codes. A test usually writes the input files, loads the
// profile, changes values, saves, and reads the result back as Header() plus the expected lines.
// The base fixture turns background writes off, so a save is finished when the call returns. The
// derived fixture starts threads, timers and task pools and turns them on; there a test must flush
// the writer before it reads a file, and run main-thread events before it sees a completion.
// Injected faults and the writer's state are shared by the process, so the fixture clears them at
// the end.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) {
    // A marker rather than an empty string, so that a missing file does not compare equal to an
    // empty one.
    return "(missing)";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Header() {
  uint32_t length = 0;
  const char* text = PrefsJsPreamble(&length);
  // Built from the reported length, so the text is not assumed to end at a terminator.
  return std::string(text, length);
}

// Topics and subjects are stored at the same index. The subjects are raw pointers without a
// reference, fit for comparing identity but not for use after the notification.
class TopicRecorder final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    mTopics.push_back(aTopic);
    mSubjects.push_back(aSubject);
    return BQ_OK;
  }
  std::vector<std::string> mTopics;
  std::vector<bqISupports*> mSubjects;

 private:
  ~TopicRecorder() = default;
};
BQ_IMPL_ISUPPORTS(TopicRecorder, bqIObserver)

int gNotified = 0;
void CountNotification(const char*, void*) { ++gNotified; }

class PrefsSavingTest : public PrefsServiceTest {
 protected:
  explicit PrefsSavingTest(WithComponentManager aManager = WithComponentManager::No)
      : PrefsServiceTest(aManager) {
    // The profile directory and the preference file are registered before the Service() call
    // below, so that a later load finds them in this test's own directory.
    EXPECT_EQ(bqDirectoryService::gService->Set("PrefD", File(Path("profile"))), BQ_OK);
    EXPECT_EQ(bqDirectoryService::gService->Set("PrefF", File(PrefsJs())), BQ_OK);
    // Saves run on the calling thread unless a test asks for the background queue.
    EXPECT_NE(Service(), nullptr);
    EXPECT_EQ(SetBool("preferences.allow.omt-write", false, PrefValueKind::Default), BQ_OK);
  }
  // Runs before the base fixture's teardown. A fault left armed or a writer left with state would
  // otherwise reach the next test in the process.
  ~PrefsSavingTest() override {
    winpal::ClearInjectedFaults();
    PreferencesWriter::ResetForTesting();
  }

  std::string PrefsJs() const { return Path("profile/prefs.js"); }
  // The service started and the profile's files read.
  void LoadProfile() {
    ASSERT_NE(Service(), nullptr);
    Preferences::LoadUserPrefs();
  }
  // Gives the text that a save would write for one preference. The marker covers both a name that
  // is not found and a preference that SaveTextForPref declines.
  static std::string Line(const char* aName) {
    std::optional<FoundPref> pref = LookupPref(aName);
    bqCString line;
    if (!pref || !SaveTextForPref(*pref, nullptr, line)) {
      return "(not saved)";
    }
    return line.get();
  }
};

// ---- The saved text --------------------------------------------------------------------------

TEST_F(PrefsSavingTest, SavedFileMatchesTheGoldenFile) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetInt("B.upper", 1, PrefValueKind::User), BQ_OK);
  // Holds a quote, a backslash, a carriage return, a line feed and a tab, characters that could
  // end or split the quoted string if they were written carelessly. The same value is read back at
  // the end of the test.
  ASSERT_EQ(SetString("a.b", "q\"b\\c\r\n\tt", PrefValueKind::User), BQ_OK);
  ASSERT_EQ(SetBool("a.b.c", true, PrefValueKind::User), BQ_OK);
  ASSERT_EQ(SetBool("bool.off", false, PrefValueKind::User), BQ_OK);
  // The lowest int32 has no positive counterpart in the type, so a reader that parses the digits
  // first and negates afterwards would overflow.
  ASSERT_EQ(SetInt("int.min", INT32_MIN, PrefValueKind::User), BQ_OK);
  // Non-ASCII UTF-8 in both the name and the value, two bytes for each character.
  ASSERT_EQ(SetString("utf8.\xc3\xa9", "\xc3\xbc", PrefValueKind::User), BQ_OK);
  // A user value equal to a default is saved only when the preference is sticky.
  ASSERT_EQ(SetInt("sticky.same", 3, PrefValueKind::Default, /*aSticky=*/true), BQ_OK);
  // Equal to the default of 3 but sticky. The plain.same pair below has the same shape with 5 and
  // no sticky flag, so only the first of the two belongs in the file.
  ASSERT_EQ(SetInt("sticky.same", 3, PrefValueKind::User, false, false, /*aFromInit=*/true), BQ_OK);
  ASSERT_EQ(SetInt("plain.same", 5, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("plain.same", 5, PrefValueKind::User, false, false, /*aFromInit=*/true), BQ_OK);
  ASSERT_EQ(SetInt("default.only", 9, PrefValueKind::Default), BQ_OK);

  const std::string target = Path("profile/explicit.js");
  ASSERT_EQ(Preferences::Instance()->SavePrefFile(File(target)), BQ_OK);
  EXPECT_EQ(ReadFile(target), ReadFile(std::string(PREFS_TEST_DATA_DIR) + "/saved-prefs.js"));
  EXPECT_FALSE(std::filesystem::exists(PrefsJs())) << "the explicit file only";

  // What was saved reads back as the same user values.
  Preferences::ResetForTesting();
  // The store starts over without the values set above, so those checked below come from the file
  // just written.
  ASSERT_TRUE(Preferences::InitStaticMembers());
  ASSERT_EQ(Preferences::ReadPrefFile(File(target), PrefValueKind::User), BQ_OK);
  bqCString text;
  ASSERT_EQ(Preferences::GetCStringInto("a.b", text), BQ_OK);
  EXPECT_STREQ(text.get(), "q\"b\\c\r\n\tt");
  EXPECT_EQ(Preferences::GetIntOr("int.min", 0), INT32_MIN);
}

TEST_F(PrefsSavingTest, LinesThatAreNotSaved) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetInt("x.default", 1, PrefValueKind::Default), BQ_OK);
  // Creates a record that has neither a type nor a value, a state the setters used elsewhere here
  // do not produce.
  PrefRecord* placeholder = pref_LookupOrCreateRecord("x.none");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(Line("x.default"), "(not saved)");
  // The record is found only because typeless ones are asked for. SaveTextForPref must then return
  // false and leave the line empty, not half written.
  std::optional<FoundPref> none = LookupPref("x.none", IncludeTypeNone::Yes);
  ASSERT_TRUE(none);
  bqCString line;
  EXPECT_FALSE(SaveTextForPref(*none, nullptr, line)) << "no type: no line the parser refuses";
  EXPECT_TRUE(line.IsEmpty());
}

TEST_F(PrefsSavingTest, UserValuesEqualToTheirDefaultsGiveExactlyTheHeader) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetInt("same.a", 5, PrefValueKind::Default), BQ_OK);
  // The user value 5 equals the default 5 and is not sticky, so the save has no line to write. The
  // file is still created and holds the header alone.
  ASSERT_EQ(SetInt("same.a", 5, PrefValueKind::User, false, false, true), BQ_OK);
  const std::string target = Path("profile/empty.js");
  ASSERT_EQ(Preferences::Instance()->SavePrefFile(File(target)), BQ_OK);
  EXPECT_EQ(ReadFile(target), Header());
  bqCString preamble;
  ASSERT_EQ(Preferences::Instance()->GetPrefsJsPreamble(preamble), BQ_OK);
  EXPECT_EQ(std::string(preamble.get(), preamble.Length()), Header());
  // Pins the exact length, so any edit to the preamble text must change this number and the offset
  // below. The last four bytes, from 371 to 374, are two CRLF pairs: the end of the last line and
  // an empty line.
  EXPECT_EQ(Header().size(), 375u);
  // Searching backwards from position 0 can only match at the start, which makes this a test for
  // the prefix.
  EXPECT_EQ(Header().rfind("// Halvane User Preferences\r\n", 0), 0u);
  EXPECT_EQ(Header().substr(371), "\r\n\r\n");
}

// ---- Loading the profile's files -------------------------------------------------------------

TEST_F(PrefsSavingTest, ProfileFilesLoadAfterUserValuesAreCleared) {
  // p.shared stands in both files with different values, so the value that remains shows which
  // file was read last.
  Write("profile/prefs.js",
        "user_pref(\"p.a\", 1);\nuser_pref(\"p.shared\", \"prefs\");\n");
  Write("profile/user.js", "user_pref(\"p.shared\", \"user\");\n");
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(Preferences::SetIntValue("p.early", 7), BQ_OK);
  // Zeroed after p.early was set and before the callback is registered. The single notification
  // expected below is therefore the clearing of p.early, and the exact match keeps p.a and
  // p.shared from adding to it.
  gNotified = 0;
  ASSERT_EQ(Preferences::RegisterCallback(CountNotification, bqDependentCString("p.early"),
                                          nullptr, CallbackMatch::Exact),
            BQ_OK);
  RefPtr<TopicRecorder> recorder = new TopicRecorder();
  bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService();
  ASSERT_EQ(observers->AddObserver(recorder, "prefservice:before-read-userprefs", false), BQ_OK);

  Preferences::LoadUserPrefs();
  // The recorder must be registered by now. Exactly one topic is expected from the load and this
  // call together.
  Preferences::NotifyBeforeReadUserPrefs();

  EXPECT_EQ(Preferences::GetType("p.early"), Preferences::PREF_INVALID) << "cleared first";
  EXPECT_EQ(gNotified, 1);
  EXPECT_EQ(Preferences::GetIntOr("p.a", 0), 1);
  bqCString shared;
  ASSERT_EQ(Preferences::GetCStringInto("p.shared", shared), BQ_OK);
  EXPECT_STREQ(shared.get(), "user") << "user.js is read after prefs.js";
  // Clearing p.early and reading both files count as loading, not as changes that need a save.
  EXPECT_FALSE(Preferences::IsDirty());
  bool same = false;
  ASSERT_NE(Preferences::CurrentFile(), nullptr);
  ASSERT_EQ(Preferences::CurrentFile()->Equals(File(PrefsJs()), &same), BQ_OK);
  EXPECT_TRUE(same);
  int64_t modified = 0;
  ASSERT_EQ(Preferences::Instance()->GetUserPrefsFileLastModifiedAtStartup(&modified), BQ_OK);
  EXPECT_NE(modified, 0);
  ASSERT_EQ(recorder->mTopics, std::vector<std::string>{"prefservice:before-read-userprefs"});
  // The cast goes through bqIPrefService to name one particular bqISupports base. An object with
  // several interfaces can have several such bases at different addresses, and a pointer to
  // another one would not compare equal.
  EXPECT_EQ(recorder->mSubjects[0],
            static_cast<bqISupports*>(static_cast<bqIPrefService*>(Preferences::Instance())));
  EXPECT_TRUE(gBooleanMetrics.empty());
  ASSERT_EQ(observers->RemoveObserver(recorder, "prefservice:before-read-userprefs"), BQ_OK);
}

// The second line lacks the comma after the name. The line before it still takes effect, the older
// Invalidprefs.js is overwritten by the broken text, and one metric is recorded. The file stays
// adopted as the current one.
TEST_F(PrefsSavingTest, ABrokenPrefsFileIsCopiedAsideAndReported) {
  Write("profile/prefs.js", "user_pref(\"p.good\", 2);\nuser_pref(\"p.bad\" 3);\n");
  Write("profile/Invalidprefs.js", "an older copy");
  LoadProfile();
  EXPECT_EQ(Preferences::GetIntOr("p.good", 0), 2) << "what parsed stays";
  EXPECT_EQ(ReadFile(Path("profile/Invalidprefs.js")), ReadFile(PrefsJs()));
  EXPECT_EQ(gBooleanMetrics, std::vector<std::string>{"preferences.prefs_file_was_invalid=true"});
  EXPECT_NE(Preferences::CurrentFile(), nullptr) << "the next save writes it anew";
}

// With no prefs.js on disk the load reports nothing and makes no copy, but still adopts the path
// as the current file. That is why the first save can create it.
TEST_F(PrefsSavingTest, AMissingPrefsFileIsNormal) {
  LoadProfile();
  EXPECT_TRUE(gBooleanMetrics.empty());
  EXPECT_FALSE(std::filesystem::exists(Path("profile/Invalidprefs.js")));
  ASSERT_NE(Preferences::CurrentFile(), nullptr);
  ASSERT_EQ(Preferences::SetIntValue("p.new", 1), BQ_OK);
  ASSERT_EQ(Preferences::SaveUserPrefsNow(), BQ_OK);
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.new\", 1);\r\n");
}

// ---- Blocking saves ----------------------------------------------------------------------------

TEST_F(PrefsSavingTest, EveryFailingStepLeavesTheOldFileAndTheStoreDirty) {
  Write("profile/prefs.js", "user_pref(\"p.v\", 1);\n");
  LoadProfile();
  ASSERT_EQ(Preferences::SetIntValue("p.v", 2), BQ_OK);
  // The file holds 1 while the store holds 2, so any partial or early replacement shows up as a
  // difference from this text.
  const std::string before = ReadFile(PrefsJs());
  // Every call of the function fails, whichever step of the save makes it.
  for (const char* function : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW"}) {
    winpal::InjectFault(function, ERROR_DISK_FULL, 0, 1000);
    EXPECT_TRUE(BQ_FAILED(Preferences::SaveUserPrefs(nullptr, Preferences::WriteMode::Blocking)))
        << function;
    // Cleared before the next round, so that just one function fails at a time.
    winpal::ClearInjectedFaults();
    EXPECT_EQ(ReadFile(PrefsJs()), before) << function;
    // The dirty flag must survive each failure. Were it cleared, the next save would find nothing
    // to write and return success, and the changed value would never reach the disk.
    EXPECT_TRUE(Preferences::IsDirty()) << function;
  }
  // The same change now goes through without being set again, which shows that four failed
  // attempts left the store able to save.
  ASSERT_EQ(Preferences::SaveUserPrefs(nullptr, Preferences::WriteMode::Blocking), BQ_OK);
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.v\", 2);\r\n");
  EXPECT_FALSE(Preferences::IsDirty());
  std::vector<std::string> leaves;
  for (const auto& entry : std::filesystem::directory_iterator(Path("profile"))) {
    leaves.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so the names are sorted before the comparison.
  // Since the whole list is compared, a temporary file left by one of the failed rounds would
  // appear as an extra name.
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ(leaves, (std::vector<std::string>{".keep", "prefs.js"})) << "no temporary files";
}

TEST_F(PrefsSavingTest, NothingChangedWritesNothingAndTheProfileEndStopsSaving) {
  LoadProfile();
  // A null file means the current one. The store is clean after the load, so the call succeeds
  // without creating prefs.js.
  ASSERT_EQ(Preferences::Instance()->SavePrefFile(nullptr), BQ_OK);
  EXPECT_FALSE(std::filesystem::exists(PrefsJs()));

  ASSERT_EQ(Preferences::SetIntValue("p.last", 1), BQ_OK);
  // This topic marks the end of the profile and writes the pending change before it returns, as
  // the file check right after needs.
  ASSERT_EQ(Preferences::Instance()->Observe(nullptr, "profile-before-change-telemetry", nullptr),
            BQ_OK);
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.last\", 1);\r\n");
  // The value is still set in memory, but the store is no longer marked dirty. The save of the
  // current file that follows therefore succeeds with nothing to do, and p.after shows up only in
  // the explicit copy.
  ASSERT_EQ(Preferences::SetIntValue("p.after", 1), BQ_OK);
  EXPECT_FALSE(Preferences::IsDirty()) << "no marking after the profile's end";
  EXPECT_EQ(Preferences::Instance()->SavePrefFile(nullptr), BQ_OK);
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.last\", 1);\r\n");
  // Explicit files are still written.
  ASSERT_EQ(Preferences::Instance()->SavePrefFile(File(Path("profile/copy.js"))), BQ_OK);
  EXPECT_NE(ReadFile(Path("profile/copy.js")).find("p.after"), std::string::npos);
}

TEST_F(PrefsSavingTest, AFailedLastSaveRefusesLaterOnes) {
  LoadProfile();
  ASSERT_EQ(Preferences::SetIntValue("p.last", 1), BQ_OK);
  // A first save writes the new file in place, so the write is what fails.
  winpal::InjectFault("WriteFile", ERROR_DISK_FULL, 0, 1000);
  // Observe reports success although the write failed. The dirty flag checked below is what
  // remains of the failure.
  ASSERT_EQ(Preferences::Instance()->Observe(nullptr, "profile-before-change-telemetry", nullptr),
            BQ_OK);
  winpal::ClearInjectedFaults();
  EXPECT_TRUE(Preferences::IsDirty());
  // The refusal depends on the store still being dirty. After a last save that worked, as in the
  // test before, the same call returns BQ_OK.
  EXPECT_EQ(Preferences::Instance()->SavePrefFile(nullptr), BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
}

TEST_F(PrefsSavingTest, ChildProcessesNeitherReadNorSave) {
  ASSERT_NE(Service(), nullptr);
  // Process-wide state: while it is set, reading, saving and even the suspend notification are
  // refused. It goes back to 0 before the checks below, which need the parent's behaviour.
  gProcessType = 2;
  EXPECT_EQ(Preferences::Instance()->ReadUserPrefsFromFile(File(PrefsJs())),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::Instance()->SavePrefFile(nullptr), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::Instance()->Observe(nullptr, "suspend_process_notification", nullptr),
            BQ_ERROR_NOT_AVAILABLE);
  gProcessType = 0;
  // Unlike SavePrefFile, reading has no default file, so null is an invalid argument here.
  EXPECT_EQ(Preferences::Instance()->ReadUserPrefsFromFile(nullptr), BQ_ERROR_INVALID_ARG);
  Write("profile/other.js", "user_pref(\"o.v\", 4);\n");
  ASSERT_EQ(Preferences::Instance()->ReadUserPrefsFromFile(File(Path("profile/other.js"))), BQ_OK);
  EXPECT_EQ(Preferences::GetIntOr("o.v", 0), 4);
  EXPECT_EQ(Preferences::CurrentFile(), nullptr) << "reading a file does not adopt it";
}

// ---- Background saves --------------------------------------------------------------------------

class PrefsBackgroundSavingTest : public PrefsSavingTest {
 protected:
  // The pools and timers need the thread manager, so it is started first. The base constructor has
  // already started the preference service with background writes off.
  PrefsBackgroundSavingTest() {
    EXPECT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
    EXPECT_EQ(halvane::bqTimerImpl::Startup(), BQ_OK);
    halvane::TaskController::Create();
    EXPECT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  }
  ~PrefsBackgroundSavingTest() override {
    // Flush waits for the writes, and their completions then arrive as main-thread events, so the
    // events are run second. Both must happen while the pools and the main thread still exist.
    // After the store is reset, the services are stopped in the reverse order of their start.
    PreferencesWriter::Flush();
    RunMainThreadEvents();
    Preferences::ResetForTesting();
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    halvane::TaskController::Stop();
    halvane::bqTimerImpl::Shutdown();
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    // Skipped when there is no main thread to take down. The manager's own reset below runs in
    // either case.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
  }

  void LoadProfileWithBackgroundWrites() {
    Write("profile/prefs.js", "user_pref(\"p.v\", 1);\n");
    ASSERT_NE(Service(), nullptr);
    // Overrides the false set by the base fixture. It is done before the profile is loaded, and
    // the last line confirms that the store took it up.
    ASSERT_EQ(SetBool("preferences.allow.omt-write", true, PrefValueKind::Default), BQ_OK);
    Preferences::LoadUserPrefs();
    ASSERT_TRUE(Preferences::OffMainThreadWritesAllowed());
  }
  static void RunMainThreadEvents() {
    // Does not wait for new events: the loop ends as soon as none is ready, so a timer that is not
    // yet due stays pending.
    while (halvane::ProcessNextEventOn(nullptr, false)) {
    }
  }
};

TEST_F(PrefsBackgroundSavingTest, ABackgroundSaveIsOnTheDiskAfterTheFlush) {
  LoadProfileWithBackgroundWrites();
  ASSERT_EQ(Preferences::SetIntValue("p.v", 2), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("p.w", 3), BQ_OK);
  ASSERT_EQ(Preferences::SaveUserPrefs(nullptr, Preferences::WriteMode::Background), BQ_OK);
  // Until this returns, the file may still hold the old value, since the save above returns once
  // the work is handed over.
  PreferencesWriter::Flush();
  EXPECT_EQ(PreferencesWriter::PendingWriteTasks(), 0);
  EXPECT_EQ(ReadFile(PrefsJs()),
            Header() + "user_pref(\"p.v\", 2);\r\nuser_pref(\"p.w\", 3);\r\n");
  EXPECT_FALSE(Preferences::IsDirty());
}

TEST_F(PrefsBackgroundSavingTest, AChangeSchedulesOneDeferredSave) {
  LoadProfileWithBackgroundWrites();
  ASSERT_EQ(Preferences::SetIntValue("p.v", 5), BQ_OK);
  // The second change arrives while the save for the first is still waiting, so one save covers
  // both and writes only the final 6.
  ASSERT_EQ(Preferences::SetIntValue("p.v", 6), BQ_OK);
  // The deferred save runs 500 ms later on this thread.
  EXPECT_TRUE(halvane::SpinEventLoopUntil("test", [&] { return !Preferences::IsDirty(); }));
  // The store turns clean when the save is handed to the writer, not when the file is finished, so
  // the flush is still needed.
  PreferencesWriter::Flush();
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.v\", 6);\r\n");
}

TEST_F(PrefsBackgroundSavingTest, AnotherFileIsWrittenWithItsOwnLinesWhileOthersArePending) {
  LoadProfileWithBackgroundWrites();
  ASSERT_EQ(Preferences::SetIntValue("p.v", 2), BQ_OK);
  ASSERT_EQ(Preferences::SaveUserPrefs(nullptr, Preferences::WriteMode::Background), BQ_OK);
  // Changed after the save of 2 was handed over. The two writes now carry different values for the
  // same preference, so the writer must keep the lines of each file apart.
  ASSERT_EQ(Preferences::SetIntValue("p.v", 3), BQ_OK);
  const std::string other = Path("profile/other.js");
  ASSERT_EQ(Preferences::WritePrefFile(File(other), Preferences::WriteMode::Background), BQ_OK);
  PreferencesWriter::Flush();
  EXPECT_EQ(ReadFile(other), Header() + "user_pref(\"p.v\", 3);\r\n");
  // On a slow machine the change's deferred save (500 ms) can come due while Flush waits; it
  // then wrote the new value, and the store is clean again.
  const char* saved = Preferences::IsDirty() ? "2" : "3";
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.v\", " + saved + ");\r\n");
}

TEST_F(PrefsBackgroundSavingTest, ADiskThatKeepsFailingIsAskedLessOften) {
  LoadProfileWithBackgroundWrites();
  // Since prefs.js already exists, the new text is moved over it as a last step. Failing that step
  // leaves the old file whole.
  winpal::InjectFault("MoveFileExW", ERROR_DISK_FULL, 0, 1000);
  ASSERT_EQ(Preferences::SetIntValue("p.v", 2), BQ_OK);
  const std::string before = ReadFile(PrefsJs());
  std::vector<uint32_t> delays;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Preferences::SaveUserPrefs(nullptr, Preferences::WriteMode::Background), BQ_OK);
    // The flush only waits for the write. The failure is reported in an event on this thread, so
    // the loop below has to run before the delay is read, and the next round needs the store dirty
    // again to have something to save.
    PreferencesWriter::Flush();
    // The completion comes back to this thread and makes the store dirty again.
    EXPECT_TRUE(halvane::SpinEventLoopUntil("test", [] { return Preferences::IsDirty(); }));
    delays.push_back(PreferencesWriter::SaveRetryDelayMs());
  }
  // Each failure at least doubles the wait (a retry that came due in between doubles it again).
  EXPECT_GE(delays[0], 1000u);
  EXPECT_GE(delays[1], 2 * delays[0]);
  // The wait is capped at 60000 ms. From the starting 500 the three failures give at least 1000,
  // 2000 and 4000; had extra retries raised the second delay to 40000, the third would be held to
  // 60000 rather than 80000.
  EXPECT_GE(delays[2], std::min(2 * delays[1], 60000u));
  EXPECT_LE(delays[2], 60000u);
  EXPECT_EQ(ReadFile(PrefsJs()), before);
  winpal::ClearInjectedFaults();
  ASSERT_EQ(Preferences::SetIntValue("p.v", 3), BQ_OK);
  EXPECT_EQ(PreferencesWriter::SaveRetryDelayMs(), 500u) << "a change starts over";
  ASSERT_EQ(Preferences::SaveUserPrefsNow(), BQ_OK);
  // The write has to finish before its completion can be queued, so the flush comes before the
  // events.
  PreferencesWriter::Flush();
  RunMainThreadEvents();
  EXPECT_EQ(ReadFile(PrefsJs()), Header() + "user_pref(\"p.v\", 3);\r\n");
}

TEST_F(PrefsBackgroundSavingTest, BackupsSettleTheirPromiseAndFollowTheOverrides) {
  LoadProfileWithBackgroundWrites();
  ASSERT_EQ(Preferences::SetIntValue("p.v", 2), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("p.gone", 1), BQ_OK);
  ASSERT_EQ(SetString("p.s", "live", PrefValueKind::User), BQ_OK);
  RefPtr<bqPrefOverrideMap> map = new bqPrefOverrideMap();
  // A null override leaves the preference out of the backup, although it has the live value 1. The
  // entry below replaces a value instead, with a non-ASCII character to check the encoding.
  ASSERT_EQ(map->AddEntry("p.gone", PrefScriptNull{}), BQ_OK);
  ASSERT_EQ(map->AddEntry("p.s", bqCString("backed \xe2\x9c\x93")), BQ_OK);
  // Three ways to be refused: a preference that does not exist, a value of an unsupported type,
  // and a bool for a preference that holds an int.
  struct Refused {
    const char* mName;
    PrefScriptValue mValue;
    bqresult mResult;
  } refused[] = {{"p.unknown", int32_t(1), BQ_ERROR_DOM_NOT_FOUND_ERR},
                 {"p.v", PrefScriptOther{}, BQ_ERROR_DOM_TYPE_MISMATCH_ERR},
                 {"p.v", true, BQ_ERROR_DOM_TYPE_MISMATCH_ERR}};
  for (const Refused& row : refused) {
    EXPECT_EQ(map->AddEntry(row.mName, row.mValue), row.mResult) << row.mName;
  }
  PrefScriptValue back;
  ASSERT_EQ(map->GetEntry("p.s", &back), BQ_OK);
  EXPECT_STREQ(std::get<bqCString>(back).get(), "backed \xe2\x9c\x93");
  // The refused rows for p.v left nothing behind in the map, so the backup below takes its live
  // value.
  EXPECT_EQ(map->GetEntry("p.v", &back), BQ_ERROR_INVALID_ARG) << "no entry";

  RefPtr<BackupPrefFilePromise> promise;
  EXPECT_EQ(Preferences::Instance()->BackupPrefFile(File(PrefsJs()), map, &promise),
            BQ_ERROR_INVALID_ARG)
      << "never over the live file";
  const std::string backup = Path("profile/backup.js");
  ASSERT_EQ(Preferences::Instance()->BackupPrefFile(File(backup), map, &promise), BQ_OK);
  ASSERT_TRUE(promise);
  // Both variables are captured by reference, so the wait below must end before they go out of
  // scope. The outcome starts as an error, so only the resolve callback can turn it into BQ_OK.
  bool settled = false;
  bqresult outcome = BQ_ERROR_UNEXPECTED;
  promise->Then(
      halvane::MainThreadObject(), "test",
      [&](bool) {
        settled = true;
        outcome = BQ_OK;
      },
      [&](bqresult aError) {
        settled = true;
        outcome = aError;
      });
  EXPECT_TRUE(halvane::SpinEventLoopUntil("test", [&] { return settled; }));
  EXPECT_EQ(outcome, BQ_OK);
  // p.gone is absent, p.s carries the override instead of "live", and p.v, which has no override,
  // keeps its live 2.
  EXPECT_EQ(ReadFile(backup), Header() + "user_pref(\"p.s\", \"backed \xe2\x9c\x93\");\r\n" +
                                  "user_pref(\"p.v\", 2);\r\n");
}

}  // namespace
}  // namespace prefs_test
