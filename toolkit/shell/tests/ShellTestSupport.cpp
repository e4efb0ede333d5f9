/*
 * Gives each shell test its own user on disk and undoes it afterwards. SetUp creates a temporary
 * directory, points the registry file, three XDG variables and the shell environment callbacks
 * into it, and TearDown resets those before deleting the directory. The helpers share that
 * directory: they convert its paths between host and Windows form, write links and registry
 * strings there, and read files back. SetUp has to run first, because the path helpers build on
 * mDir.
 */
#include "toolkit/shell/tests/ShellTestSupport.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kelcom/tasks/BackgroundEventTarget.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"
#include "platform/win/ole32.h"
#include "platform/win/shobjidl.h"
#include "toolkit/shell/ShellShortcuts.h"
#include "toolkit/shell/bqWindowsShellService.h"

namespace halvane::shell::testing {

void ShellTest::SetUp() {
  ThreadSystemTest::SetUp();
  ASSERT_EQ(GetMainThreadInto(getter_AddRefs(mMain)), BQ_OK);
  ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/shell-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  mDir = dir;
  winpal::SetRegistryFilePath(mDir + "/registry.dat");
  auto set = [&](const char* aName, const std::string& aValue) {
    const char* old = getenv(aName);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // empty optional records that the variable was unset, which differs from being set to "".
    mSavedEnv.emplace_back(aName, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(aName, aValue.c_str(), 1);
  };
  set("XDG_CONFIG_HOME", mDir + "/config");
  set("XDG_DATA_HOME", mDir + "/data");
  set("XDG_DESKTOP_DIR", mDir + "/desktop");
  // mkdir makes one level at a time, so a parent such as "data" must stand before
  // "data/applications".
  for (const char* leaf :
       {"app", "data", "data/applications", "desktop", "updates", "updates/0123", "config"}) {
    ASSERT_EQ(mkdir(Host(leaf).c_str(), 0700), 0) << leaf;
  }
  mExecutable = Windows("app/orlest.exe");
  ShellEnvironment& environment = GetShellEnvironment();
  environment.getDirectory = [this](const char* aKey, std::u16string* aPath) {
    std::string key = aKey;
    if (key == "UpdRootD") {
      *aPath = Windows("updates/0123");
    } else if (key == "Progs") {
      *aPath = Windows("data/applications");
    } else if (key == "Desk") {
      *aPath = Windows("desktop");
    } else if (key == "ZreD") {
      *aPath = Windows("app");
    } else if (key == "VREExeF") {
      *aPath = mExecutable;
    } else {
      // A key outside the five above fails, so code under test that asks for another directory
      // gets an error and not a real user path.
      return BQ_ERROR_FAILURE;
    }
    return BQ_OK;
  };
  environment.getAppName = [](std::string* aName) {
    *aName = "Orlest";
    return BQ_OK;
  };
  environment.privateBrowsingShortcutText = [] { return std::u16string(u"Orlest Private"); };
  environment.executableLongPath = [this] { return mExecutable; };
}

void ShellTest::TearDown() {
  // The environment callbacks capture this fixture, so they are dropped while it still exists.
  ResetShellEnvironmentForTesting();
  ResetShellNeighboursForTesting();
  BackgroundEventTarget::ShutdownBackgroundPools();
  mMain = nullptr;
  // Undoing in reverse order means that if a name had been set twice, its earliest saved value
  // would be written last.
  for (auto it = mSavedEnv.rbegin(); it != mSavedEnv.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  winpal::ResetHostSettings();
  ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  ThreadSystemTest::TearDown();
}

std::u16string ShellTest::Windows(const std::string& aLeaf) const {
  return winpal::HostPathToWindows(aLeaf.empty() ? mDir : mDir + "/" + aLeaf);
}

// Startup and Taskbar lie below the directory given as XDG_CONFIG_HOME. Another name is taken as a
// literal leaf, so "desktop" gives mDir + "/desktop".
std::string ShellTest::FolderHost(const char* aWhich) const {
  std::string which = aWhich;
  if (which == "Startup") return mDir + "/config/Microsoft/Windows/Start Menu/Programs/Startup";
  if (which == "Taskbar") {
    return mDir + "/config/Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar";
  }
  return mDir + "/" + which;
}

void ShellTest::WriteLink(const std::u16string& aPath, const std::u16string& aTarget,
                          const std::u16string& aUserModelId) {
  IShellLinkW* link = nullptr;
  ASSERT_EQ(CreateShellLink(aTarget, {}, u"", &aTarget, 0, aUserModelId, &link), BQ_OK);
  IPersistFile* file = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  // EXPECT lets the function continue after a failed save, so both references are still released.
  EXPECT_EQ(file->Save(aPath.c_str(), TRUE), S_OK);
  file->Release();
  link->Release();
}

void ShellTest::SetUserString(const char16_t* aKey, const char16_t* aName,
                              const std::u16string& aValue) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, aKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator: a two-character value gives (2 + 1) * 2 = 6.
  ASSERT_EQ(RegSetValueExW(key, aName, 0, REG_SZ, reinterpret_cast<const BYTE*>(aValue.c_str()),
                           DWORD((aValue.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ShellTest::ReadFile(const std::string& aHostPath) const {
  std::ifstream in(aHostPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ShellTest::Exists(const std::string& aHostPath) const {
  struct stat info;
  return stat(aHostPath.c_str(), &info) == 0;
}

}  // namespace halvane::shell::testing
