// A test's overlay file over the machine hive and the classes root it brings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/MachineOverlay.h"
#include "platform/win/posix/RegistryStore.h"

namespace {

// Covers a registry file laid over the machine hive, from its text on disk up to the public
// registry functions. Put writes keys into the file through a RegistryStore, and Read fetches them
// back with RegGetValueW, so a passing check shows that the two layers agree. The overlay and user
// file paths are set through free functions and outlive a test, so TearDown resets them before it
// removes the directory they point into.
class RegistryOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/winpal-overlay-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    mOverlay = mDir + "/machine.dat";
    winpal::SetRegistryFilePath(mDir + "/user.dat");
  }
  void TearDown() override {
    winpal::SetMachineOverlayPath("");
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  void Put(std::u16string_view aKey, std::u16string_view aName, std::u16string_view aText) {
    auto store = winpal::RegistryStore::OpenFile(mOverlay);
    // Creates the missing parents too, and a key that already exists is simply opened, so a second
    // Put on the same key still gets 0.
    ASSERT_EQ(store->CreateKey(u"", aKey, nullptr, nullptr), 0u);
    std::u16string data(aText);
    // The size is in bytes and counts the terminator: "App" is (3 + 1) * 2 = 8.
    ASSERT_EQ(store->SetValue(aKey, aName, REG_SZ, reinterpret_cast<const uint8_t*>(data.c_str()),
                              (data.size() + 1) * 2),
              0u);
  }

  // The string value, or "<error N>".
  static std::u16string Read(HKEY aRoot, const char16_t* aKey, const char16_t* aName) {
    char16_t buffer[128];
    DWORD size = sizeof(buffer);
    LSTATUS status = RegGetValueW(aRoot, aKey, aName, RRF_RT_REG_SZ, nullptr, buffer, &size);
    if (status != ERROR_SUCCESS) {
      std::string text = "<error " + std::to_string(status) + ">";
      // Copying char by char widens correctly because the text is plain ASCII.
      return std::u16string(text.begin(), text.end());
    }
    return buffer;
  }

  std::string mDir, mOverlay;
};

TEST_F(RegistryOverlay, AddsReadOnlyMachineKeysAndClasses) {
  const char16_t* kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App";
  Put(kUninstall, u"DisplayName", u"App");
  Put(u"SOFTWARE\\Classes\\CLSID\\{1}\\InProcServer32", u"", u"C:\\x\\a.dll");
  // The file already holds the key, but no overlay path is set yet, so the machine root does not
  // show it.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName"), u"<error 2>");

  winpal::SetMachineOverlayPath(mOverlay);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName"), u"App");
  // The computed keys stay beside the overlay's.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                 u"CurrentBuildNumber"),
            u"19045");
  // The value was put under SOFTWARE\Classes of the machine hive. The lower-case "clsid" checks
  // that case is ignored here too, and a null name asks for the key's unnamed value.
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"clsid\\{1}\\InProcServer32", nullptr), u"C:\\x\\a.dll");

  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ, &key), ERROR_SUCCESS);
  const uint8_t byte = 1;
  EXPECT_EQ(RegSetValueExW(key, u"DisplayName", 0, REG_BINARY, &byte, 1), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, u".txt", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
      ERROR_ACCESS_DENIED);

  // A rewritten overlay is seen; taking it away leaves the computed hive alone.
  Put(kUninstall, u"DisplayName", u"App 2");
  // The path is not set again, so the changed file contents alone must be noticed.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName"), u"App 2");
  winpal::SetMachineOverlayPath("");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName"), u"<error 2>");
  // The classes came from the overlay, so they go with it.
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, u"CLSID\\{1}\\InProcServer32", nullptr), u"<error 2>");
}

TEST_F(RegistryOverlay, MissingOverlayAddsNothing) {
  // An overlay path without a file is no error: the computed keys still answer and the classes
  // root stays without CLSID.
  winpal::SetMachineOverlayPath(mDir + "/absent.dat");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                 u"CurrentBuildNumber"),
            u"19045");
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
