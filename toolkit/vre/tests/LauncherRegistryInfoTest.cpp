// The launcher's registry records: the state read from the start timestamps, the preferences
// mirrored into them, the prefetch experiment's mode and the read-ahead lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/LauncherRegistryInfo.h"

namespace halvane {
namespace {

// Stores registry values under HKEY_CURRENT_USER, runs the launcher code and checks the state, the
// preferences or the values that come out. A value's name starts with the program's full path from
// Program(); in the launcher key "|Browser", "|Launcher" or "|Telemetry" follows, in the prefetch
// key nothing. Put and PutQword write such values and Read fetches them. Preferences and the
// cached launcher state outlive a single test, so the fixture resets both before and after each
// one. The read-ahead test works on the system directory setting instead of the registry.
constexpr char16_t kLauncherKey[] = u"SOFTWARE\\Orlest\\Orlest\\Launcher";
constexpr char16_t kPrefetchKey[] = u"SOFTWARE\\Orlest\\Orlest\\DllPrefetchExperiment";

// The returned length leaves out the terminator, so none ends up in the middle of a name once a
// suffix is appended.
std::u16string Program() {
  char16_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  return std::u16string(path, length);
}

// A registry value as the test sees it: absent, a QWORD, a DWORD or a string.
struct Value {
  // REG_NONE marks absence, so a missing key and a missing value look the same to a test.
  DWORD mType = REG_NONE;
  uint64_t mNumber = 0;
  bool Present() const { return mType != REG_NONE; }
};

// Fetches one value without failing the test when it is not there, since several tests check
// exactly that. Data longer than the 64-byte buffer makes the query fail and so also counts as
// absent.
Value Read(const char16_t* aKey, const std::u16string& aName) {
  HKEY key = nullptr;
  Value value;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, aKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return value;
  }
  uint8_t data[64] = {};
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key, aName.c_str(), nullptr, &value.mType, data, &size) != ERROR_SUCCESS) {
    // Whatever type the query left behind is dropped, as Present() goes by the type alone.
    value.mType = REG_NONE;
  }
  // Copies at most 8 bytes into a number that starts at 0. A DWORD brings 4 bytes and fills the
  // low half on a little-endian machine; a longer string is cut and not written past the number.
  memcpy(&value.mNumber, data, std::min<size_t>(size, 8));
  (void)RegCloseKey(key);
  return value;
}

void Put(const char16_t* aKey, const std::u16string& aName, DWORD aType, const void* aData,
         DWORD aSize) {
  HKEY key = nullptr;
  // Opens the key or creates it, so a test can store values right after deleting the key. A
  // failing ASSERT here leaves Put and not the calling test.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, aKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, aName.c_str(), 0, aType, static_cast<const BYTE*>(aData), aSize),
            ERROR_SUCCESS);
  (void)RegCloseKey(key);
}

void PutQword(const std::u16string& aSuffix, uint64_t aValue) {
  Put(kLauncherKey, Program() + aSuffix, REG_QWORD, &aValue, sizeof(aValue));
}

class LauncherRegistryInfoTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The static is initialised once per process, so the thread is marked and logging started for
    // the first test and not again for later ones.
    static bool sLogging = [] {
      MarkCurrentThreadAsMain();
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    Preferences::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
    // Tests expect the cache to be empty until SetupLauncherProcessPref has succeeded, so a state
    // left by an earlier test must go.
    ResetLauncherProcessStateForTesting();
  }
  // Undoes the set-up in reverse order, with the base fixture last.
  void TearDown() override {
    ResetLauncherProcessStateForTesting();
    Preferences::ResetForTesting();
    ScratchDirTest::TearDown();
  }
};

TEST_F(LauncherRegistryInfoTest, TheStateFollowsTheTimestamps) {
  // An empty optional means that the value is not written. A launcher time of 10 before a browser
  // time of 20 counts as a good start, while 10 and 10 already counts as a failure. A single
  // timestamp is a failure too, except for a browser value of 0, which is the mark for "switched
  // off".
  struct Row {
    const char* mName;
    std::optional<uint64_t> mBrowser;
    std::optional<uint64_t> mLauncher;
    LauncherEnabledState mState;
  } rows[] = {
      {"both absent", std::nullopt, std::nullopt, LauncherEnabledState::kEnabled},
      {"launcher before browser", 20, 10, LauncherEnabledState::kEnabled},
      {"equal", 10, 10, LauncherEnabledState::kFailDisabled},
      {"launcher after browser", 10, 20, LauncherEnabledState::kFailDisabled},
      {"browser 0 alone", 0, std::nullopt, LauncherEnabledState::kForceDisabled},
      {"browser alone", 7, std::nullopt, LauncherEnabledState::kFailDisabled},
      {"launcher alone", std::nullopt, 7, LauncherEnabledState::kFailDisabled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    HKEY key = nullptr;
    (void)RegDeleteKeyW(HKEY_CURRENT_USER, kLauncherKey);  // absent the first time
    // The condition asks whether the row has a number, not whether it is nonzero; the row "browser
    // 0 alone" does write its 0.
    if (row.mBrowser) PutQword(u"|Browser", *row.mBrowser);
    if (row.mLauncher) PutQword(u"|Launcher", *row.mLauncher);
    (void)key;
    // A new object for each row, so nothing it may hold from an earlier row takes part.
    LauncherRegistryInfo info;
    LauncherEnabledState state;
    ASSERT_EQ(info.IsEnabled(&state), BQ_OK);
    EXPECT_EQ(state, row.mState);
  }
}

TEST_F(LauncherRegistryInfoTest, AStringTimestampFailsAndCachesNothing) {
  const char16_t text[] = u"soon";
  // A string where a QWORD belongs. sizeof counts bytes and includes the terminator: 5 units make
  // 10 bytes.
  Put(kLauncherKey, Program() + u"|Browser", REG_SZ, text, sizeof(text));
  LauncherRegistryInfo info;
  LauncherEnabledState state;
  EXPECT_EQ(info.IsEnabled(&state), bqresult(0x8007065D));
  SetupLauncherProcessPref();
  // The set-up met the same unreadable value and must leave no state behind, because the second
  // call below has to start over.
  EXPECT_FALSE(CachedLauncherProcessState());
  // Once readable, the next call does the whole set-up.
  PutQword(u"|Browser", 0);
  SetupLauncherProcessPref();
  ASSERT_TRUE(CachedLauncherProcessState());
  EXPECT_EQ(*CachedLauncherProcessState(), LauncherEnabledState::kForceDisabled);
  // The fallback is true, so false can come only from a preference that the set-up stored.
  EXPECT_FALSE(Preferences::GetBoolOr("browser.launcherProcess.enabled", true));
}

TEST_F(LauncherRegistryInfoTest, SetUpMirrorsThePreferencesAndFollowsTheirChanges) {
  SetupLauncherProcessPref();
  ASSERT_TRUE(CachedLauncherProcessState());
  EXPECT_EQ(*CachedLauncherProcessState(), LauncherEnabledState::kEnabled);
  // Here the fallback is false, the opposite of what is expected, for the same reason.
  EXPECT_TRUE(Preferences::GetBoolOr("browser.launcherProcess.enabled", false));
  // The type is checked beside the number because Read reports the number 0 for an absent value
  // too.
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Telemetry").mType, REG_DWORD);
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Telemetry").mNumber, 1u);

  // No launcher function is called after this; the registry value has to change from within
  // SetBoolValue, through what the set-up registered.
  ASSERT_EQ(Preferences::SetBoolValue("datareporting.healthreport.uploadEnabled", false), BQ_OK);
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Telemetry").mNumber, 0u);

  // Off: "|Browser" 0 and no "|Launcher"; back on: both gone.
  PutQword(u"|Launcher", 5);
  // The 5 stored just before gives the switch-off something to remove; without it the next check
  // would hold even if nothing were deleted.
  ASSERT_EQ(Preferences::SetBoolValue("browser.launcherProcess.enabled", false), BQ_OK);
  EXPECT_FALSE(Read(kLauncherKey, Program() + u"|Launcher").Present());
  // The type proves that a 0 was really written, as an absent value also reads as the number 0.
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Browser").mType, REG_QWORD);
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Browser").mNumber, 0u);
  ASSERT_EQ(Preferences::SetBoolValue("browser.launcherProcess.enabled", true), BQ_OK);
  EXPECT_FALSE(Read(kLauncherKey, Program() + u"|Launcher").Present());
  EXPECT_FALSE(Read(kLauncherKey, Program() + u"|Browser").Present());
}

TEST_F(LauncherRegistryInfoTest, AnUnchangedPreferenceWritesNothing) {
  // The records say enabled (launcher before browser); reflecting "enabled" keeps both values.
  PutQword(u"|Browser", 20);
  PutQword(u"|Launcher", 10);
  LauncherRegistryInfo info;
  // Had it written regardless, both values would be gone, as they are in the test above after
  // switching from off to on.
  EXPECT_EQ(info.ReflectPrefToRegistry(true), BQ_OK);
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Launcher").mNumber, 10u);
  EXPECT_EQ(Read(kLauncherKey, Program() + u"|Browser").mNumber, 20u);
}

TEST_F(LauncherRegistryInfoTest, ThePrefetchModeReadsOnlyKnownNumbers) {
  // The numbers 1 and 2 choose their own modes. 0, an unknown 7 and an absent value fall back to
  // the current list, and so does a 2 stored as a string, because the type counts as well.
  struct Row {
    std::optional<DWORD> mStored;
    bool mAsString;
    DllPrefetchMode mMode;
  } rows[] = {
      {std::nullopt, false, DllPrefetchMode::kCurrentList},
      {0, false, DllPrefetchMode::kCurrentList},
      {1, false, DllPrefetchMode::kNoReadAhead},
      {2, false, DllPrefetchMode::kAlteredList},
      {7, false, DllPrefetchMode::kCurrentList},
      {2, true, DllPrefetchMode::kCurrentList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mStored ? int(*row.mStored) : -1);
    (void)RegDeleteKeyW(HKEY_CURRENT_USER, kPrefetchKey);  // absent the first time
    if (row.mStored && row.mAsString) {
      // For this row mStored just says that something is to be stored; the value written is this
      // text.
      const char16_t text[] = u"2";
      Put(kPrefetchKey, Program(), REG_SZ, text, sizeof(text));
    } else if (row.mStored) {
      Put(kPrefetchKey, Program(), REG_DWORD, &*row.mStored, sizeof(DWORD));
    }
    DllPrefetchExperimentRegistryInfo info;
    EXPECT_EQ(info.GetAlteredDllPrefetchMode(), row.mMode);
  }
  ASSERT_EQ(Preferences::SetIntValue("startup.experiments.alteredDllPrefetch", 2), BQ_OK);
  // The handler is called directly, so the check does not depend on its being registered. The
  // preference has to be set first, as the handler gets its name and not its value.
  DllPrefetchExperimentRegistryInfo::OnAlteredPrefetchPrefChanged(
      "startup.experiments.alteredDllPrefetch", nullptr);
  EXPECT_EQ(Read(kPrefetchKey, Program()).mNumber, 2u);
}

TEST_F(LauncherRegistryInfoTest, TheReadAheadListsAndTheTask) {
  winpal::SetSystemDirectoryRoot(Root() + "/system32");
  // The expected prefix is the host path with backslashes and a drive in front, so /tmp/x/system32
  // becomes C:\tmp\x\system32.
  const std::u16string system = u"C:" + [this] {
    std::u16string out;
    for (char c : Root() + "/system32") out.push_back(c == '/' ? u'\\' : char16_t(c));
    return out;
  }();
  bqString voided;
  // A void string asks for the current list; a directory, as further down, asks for the altered
  // one.
  voided.SetVoid(true);
  std::vector<std::u16string> current;
  for (const bqString& path : DllReadAheadPaths(voided)) {
    current.emplace_back(path.get(), path.Length());
  }
  // The vectors are compared element by element, so the order of the list counts. None of these
  // files has been written yet: the list holds paths whether or not a file is there.
  EXPECT_EQ(current, (std::vector<std::u16string>{
                         system + u"\\DataExchange.dll", system + u"\\twinapi.appcore.dll",
                         system + u"\\twinapi.dll", system + u"\\ExplorerFrame.dll",
                         system + u"\\WinTypes.dll"}));
  std::vector<std::u16string> altered;
  for (const bqString& path : DllReadAheadPaths(bqString(u"C:\\engine"))) {
    altered.emplace_back(path.get(), path.Length());
  }
  // The first four come from the directory passed in, the last two from the system directory.
  EXPECT_EQ(altered, (std::vector<std::u16string>{
                         u"C:\\engine\\libegl.dll", u"C:\\engine\\libGLESv2.dll",
                         u"C:\\engine\\ciphrel3.dll", u"C:\\engine\\keymoss3.dll",
                         system + u"\\DWrite.dll", system + u"\\D3DCompiler_47.dll"}));
  // A system directory too long for a 260-character path leaves those libraries out.
  winpal::SetSystemDirectoryRoot("/" + std::string(300, 'd'));
  // All five libraries of the current list lie in the system directory, so leaving them out leaves
  // nothing.
  EXPECT_TRUE(DllReadAheadPaths(voided).empty());
  // The task reads what exists and skips the rest.
  winpal::SetSystemDirectoryRoot(Root() + "/system32");
  (void)Write("system32/WinTypes.dll", std::string(70000, 'w'));
  // Recording starts after the file has been written, so the list holds calls made while the task
  // runs.
  winpal::StartRecordingCalls();
  // Just WinTypes.dll was written, so the other four paths lead nowhere, and the task still has to
  // succeed.
  EXPECT_EQ(NewDllReadAheadTask(voided)->Run(), BQ_OK);
  const std::vector<std::string> calls = winpal::StopRecordingCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateFileW"), calls.end());
}

}  // namespace
}  // namespace halvane
