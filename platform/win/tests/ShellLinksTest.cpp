// The shell link object and its ".lnk" files, the classes root's merged view, the association
// registration object and the Start-menu known folders.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"
#include "platform/win/ole32.h"
#include "platform/win/posix/ShellLinkFormat.h"
#include "platform/win/shell32.h"
#include "platform/win/shobjidl.h"

namespace {

// Tests shell links, the merged classes root, default associations and Start-menu folders against
// a throwaway directory. The fixture points the registry file and XDG_CONFIG_HOME into that
// directory before each of its tests, and puts the environment back and deletes the directory
// afterwards. Registry tests first write per-user keys through a helper and then read them back
// through the interface under test. Link tests go through a real file on disk or, for damaged
// input, straight through the serializer and parser on byte vectors.
class ShellLinksTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The registry path and the configuration variable must be
  // set before the test body makes its first registry or folder call, or that call would work on
  // the user's own data.
  void SetUp() override {
    char dir[] = "/tmp/winpal-links-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    // The old value is copied into a string because the pointer from getenv may no longer hold
    // once setenv changes the variable. The separate flag tells a variable that was unset from one
    // that was set but empty.
    const char* old = getenv("XDG_CONFIG_HOME");
    if (old) mOldConfig = old;
    mHadConfig = old != nullptr;
    setenv("XDG_CONFIG_HOME", (mDir + "/config").c_str(), 1);
  }
  // Restores the variable to its old value, or removes it if it was not set before. The host
  // settings are reset before the directory goes, so they no longer name a registry file inside
  // it.
  void TearDown() override {
    if (mHadConfig) {
      setenv("XDG_CONFIG_HOME", mOldConfig.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }
  // Takes a name relative to the temporary directory and gives the Windows form of its full host
  // path.
  std::u16string Windows(const std::string& aLeaf) {
    return winpal::HostPathToWindows(mDir + "/" + aLeaf);
  }
  // Creates the key below the current user if needed and stores one string value. An ASSERT here
  // ends only this helper, not the test that called it; the test then fails on the recorded
  // failure.
  void SetUserString(const char16_t* aKey, const char16_t* aName, std::u16string_view aValue) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, aKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: the 10 units of "C:\o.exe" with its quotes
    // give (10 + 1) * 2 = 22. The view must therefore be followed by a terminator in memory, which
    // holds for the literals passed here.
    ASSERT_EQ(RegSetValueExW(key, aName, 0, REG_SZ, reinterpret_cast<const BYTE*>(aValue.data()),
                             DWORD((aValue.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::string mDir;
  std::string mOldConfig;
  bool mHadConfig = false;
};

// Fills a link through its interfaces, saves it, then loads the file into a second object and
// compares each field. The second object matters: reading back from the first would pass even if
// nothing reached the file.
TEST_F(ShellLinksTest, LinkSavedAndLoadedKeepsEveryField) {
  IShellLinkW* link = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  const std::u16string target = u"C:\\Program Files\\Orlest\\orlest.exe";
  ASSERT_EQ(link->SetPath(target.c_str()), S_OK);
  ASSERT_EQ(link->SetArguments(u"\"-profile\" \"a b\" "), S_OK);
  ASSERT_EQ(link->SetDescription(u"Orlest \u00e9"), S_OK);
  ASSERT_EQ(link->SetWorkingDirectory(u"C:\\Program Files\\Orlest"), S_OK);
  ASSERT_EQ(link->SetIconLocation(target.c_str(), 3), S_OK);
  IPropertyStore* store = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)), S_OK);
  PROPVARIANT value = {};
  value.vt = VT_LPWSTR;
  // The variant's field is not const, hence the cast. This value points at a literal, so it must
  // not go to PropVariantClear, which would try to free it.
  value.pwszVal = const_cast<LPWSTR>(u"Quillfin-308046B0AF4A39CB");
  ASSERT_EQ(store->SetValue(PKEY_AppUserModel_ID, value), S_OK);
  ASSERT_EQ(store->Commit(), S_OK);
  store->Release();
  IPersistFile* file = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  const std::u16string path = Windows("Orlest.lnk");
  ASSERT_EQ(file->Save(path.c_str(), TRUE), S_OK);
  file->Release();
  link->Release();

  std::ifstream in(mDir + "/Orlest.lnk", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // 76 is 0x4C, the fixed header size, so the indexed reads below stay inside the vector.
  ASSERT_GE(bytes.size(), 76u);
  EXPECT_EQ(bytes[0], 0x4C);  // the shell link header's size
  EXPECT_EQ(bytes[4], 0x01);  // the link class ID begins 01 14 02 00
  EXPECT_EQ(bytes[5], 0x14);

  // This time the object is asked for its file interface first, and the link interface is queried
  // from it after loading. Both pointers were released above and are reused here.
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                             reinterpret_cast<void**>(&file)),
            S_OK);
  ASSERT_EQ(file->Load(path.c_str(), STGM_READ), S_OK);
  ASSERT_EQ(file->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&link)), S_OK);
  WCHAR text[MAX_PATH];
  ASSERT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
  EXPECT_EQ(std::u16string(text), target);
  ASSERT_EQ(link->GetArguments(text, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(text), u"\"-profile\" \"a b\" ");
  ASSERT_EQ(link->GetDescription(text, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(text), u"Orlest \u00e9");
  ASSERT_EQ(link->GetWorkingDirectory(text, MAX_PATH), S_OK);
  EXPECT_EQ(std::u16string(text), u"C:\\Program Files\\Orlest");
  int index = 0;
  ASSERT_EQ(link->GetIconLocation(text, MAX_PATH, &index), S_OK);
  EXPECT_EQ(std::u16string(text), target);
  EXPECT_EQ(index, 3);
  // A short buffer gets the cut, terminated text.
  ASSERT_EQ(link->GetPath(text, 3, nullptr, 0), S_OK);
  // Three units hold two characters and the terminator, so only the drive is left of the target.
  EXPECT_EQ(std::u16string(text), u"C:");
  ASSERT_EQ(file->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)), S_OK);
  ASSERT_EQ(store->GetValue(PKEY_AppUserModel_ID, &value), S_OK);
  ASSERT_EQ(value.vt, VT_LPWSTR);
  EXPECT_EQ(std::u16string(value.pwszVal), u"Quillfin-308046B0AF4A39CB");
  // GetValue returned a string that the caller owns. Clearing the variant frees it and sets the
  // type back to empty.
  PropVariantClear(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  store->Release();
  link->Release();
  file->Release();
}

TEST_F(ShellLinksTest, LoadFailsForMissingAndForeignFiles) {
  IPersistFile* file = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                             reinterpret_cast<void**>(&file)),
            S_OK);
  EXPECT_EQ(file->Load(Windows("missing.lnk").c_str(), STGM_READ),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // Load reads it.
  std::ofstream(mDir + "/text.lnk") << "not a link";
  EXPECT_EQ(file->Load(Windows("text.lnk").c_str(), STGM_READ), E_FAIL);
  IShellLinkW* link = nullptr;
  ASSERT_EQ(file->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&link)), S_OK);
  WCHAR text[8];
  EXPECT_EQ(link->GetPath(text, 8, nullptr, 0), S_FALSE);  // still the empty link
  link->Release();
  file->Release();
}

TEST(ShellLinkFormatTest, EveryCutOrDamagedLinkIsRefusedWithoutHarm) {
  winpal::ShellLinkData data;
  data.mTarget = u"C:\\a\\b.exe";
  data.mArguments = u"-x";
  data.mDescription = u"d";
  data.mIconLocation = u"C:\\a\\b.exe";
  data.mAppUserModelId = u"Quillfin-1";
  std::vector<uint8_t> bytes = winpal::SerializeShellLink(data);
  winpal::ShellLinkData out;
  ASSERT_TRUE(winpal::ParseShellLink(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(out.mTarget, data.mTarget);
  EXPECT_EQ(out.mAppUserModelId, data.mAppUserModelId);
  // Every prefix that cuts into the header, the link info or the strings fails; a cut in the
  // extra data never yields a user model ID. A link without the terminal block is read.
  winpal::ShellLinkData plain = data;
  // Serializing the same data without the ID gives a link whose extra data is just the 4-byte
  // terminal block. Its size less 4 is thus the offset where the strings end, and the full link
  // has the same layout up to there.
  plain.mAppUserModelId.clear();
  const size_t stringsEnd = winpal::SerializeShellLink(plain).size() - 4;
  // Stops before the length that lacks exactly the terminal block, which is checked on its own
  // after the loop. For a link of 300 bytes the loop would try 0 to 295, and 296 would follow
  // below.
  for (size_t length = 0; length + 4 < bytes.size(); ++length) {
    bool parsed = winpal::ParseShellLink(bytes.data(), length, &out);
    if (length < stringsEnd) {
      EXPECT_FALSE(parsed) << length;
    } else if (parsed) {
      // The output still held the ID from the full parse above when the loop began, so this also
      // shows that a successful parse does not leave an old ID behind.
      EXPECT_TRUE(out.mAppUserModelId.empty()) << length;
    }
  }
  ASSERT_TRUE(winpal::ParseShellLink(bytes.data(), bytes.size() - 4, &out));
  EXPECT_EQ(out.mAppUserModelId, data.mAppUserModelId);
  // Each entry overwrites one byte. The link info starts at offset 76, right after the header, and
  // its own header size field is 4 bytes further on.
  struct Damage {
    size_t mOffset;
    uint8_t mValue;
  } damages[] = {
      {0, 0x4D},   // header size
      {4, 0x02},   // link class ID
      {76, 0xFF},  // link info size beyond the file
      {80, 0x10},  // link info header smaller than its fields
  };
  for (const Damage& damage : damages) {
    // A fresh copy for each entry keeps the damages apart, so each one must be refused by itself.
    std::vector<uint8_t> copy = bytes;
    copy[damage.mOffset] = damage.mValue;
    EXPECT_FALSE(winpal::ParseShellLink(copy.data(), copy.size(), &out)) << damage.mOffset;
  }
}

// A class written below the current user's Software\Classes must be visible through the classes
// root, with the key name matched without regard to case. Writing, opening for write and creating
// through the classes root are all denied.
TEST_F(ShellLinksTest, ClassesRootMergesUserAndMachineClasses) {
  SetUserString(u"Software\\Classes\\QuillfinURL-1\\shell\\open\\command", u"", u"\"C:\\o.exe\"");
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_CLASSES_ROOT, u"quillfinurl-1\\shell\\open\\command", 0, KEY_READ, &key),
      ERROR_SUCCESS);
  WCHAR value[64];
  // The size goes in as bytes, not characters: 64 units are 128 bytes.
  DWORD size = sizeof(value);
  ASSERT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(value), u"\"C:\\o.exe\"");
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"y"), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"QuillfinHTML-1", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // The key exists, as the read above showed, so the error is about the requested access and not a
  // missing key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"QuillfinURL-1", 0, KEY_WRITE, &key),
            ERROR_ACCESS_DENIED);
  // Creation is refused even though only read access is asked for.
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CLASSES_ROOT, u"New", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
      ERROR_ACCESS_DENIED);
}

TEST_F(ShellLinksTest, CurrentDefaultComesFromTheUserChoice) {
  SetUserString(
      u"SOFTWARE\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice",
      u"ProgId", u"QuillfinURL-1");
  SetUserString(
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.html\\UserChoice",
      u"ProgId", u"QuillfinHTML-1");
  IApplicationAssociationRegistration* registration = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ApplicationAssociationRegistration, nullptr,
                             CLSCTX_INPROC_SERVER, IID_IApplicationAssociationRegistration,
                             reinterpret_cast<void**>(&registration)),
            S_OK);
  // A null mProgId means that no string may come back. The .html entry appears twice to show that
  // the type picks the registry branch: as a file extension it is found, as a protocol it is not.
  struct Case {
    const char16_t* mName;
    ASSOCIATIONTYPE mType;
    HRESULT mResult;
    const char16_t* mProgId;
  } cases[] = {
      {u"https", AT_URLPROTOCOL, S_OK, u"QuillfinURL-1"},
      {u".html", AT_FILEEXTENSION, S_OK, u"QuillfinHTML-1"},
      {u".html", AT_URLPROTOCOL, HRESULT_NO_ASSOCIATION, nullptr},
      {u"mailto", AT_URLPROTOCOL, HRESULT_NO_ASSOCIATION, nullptr},
      {u"text/html", AT_MIMETYPE, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    LPWSTR progId = nullptr;
    EXPECT_EQ(registration->QueryCurrentDefault(c.mName, c.mType, AL_EFFECTIVE, &progId),
              c.mResult);
    if (c.mProgId) {
      // Ends the test on a null pointer, because building the string below from one would crash.
      ASSERT_NE(progId, nullptr);
      EXPECT_EQ(std::u16string(progId), c.mProgId);
    } else {
      EXPECT_EQ(progId, nullptr);
    }
    // The returned string belongs to the caller. In the failing cases the pointer is null, which
    // CoTaskMemFree accepts.
    CoTaskMemFree(progId);
  }
  registration->Release();
  void* none = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_ApplicationActivationManager, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IApplicationAssociationRegistration, &none),
            REGDB_E_CLASSNOTREG);
}

// The fixture has set XDG_CONFIG_HOME, so each expected host path starts in the temporary
// directory. The common and public folders are expected to be reported as not found.
TEST_F(ShellLinksTest, StartMenuFoldersLieBelowRoamingAppData) {
  const std::string config = mDir + "/config";
  struct Case {
    const KNOWNFOLDERID* mId;
    std::string mHost;  // empty: the folder does not exist here
  } cases[] = {
      {&FOLDERID_StartMenu, config + "/Microsoft/Windows/Start Menu"},
      {&FOLDERID_Startup, config + "/Microsoft/Windows/Start Menu/Programs/Startup"},
      {&FOLDERID_UserPinned, config + "/Microsoft/Internet Explorer/Quick Launch/User Pinned"},
      {&FOLDERID_CommonPrograms, ""},
      {&FOLDERID_CommonStartMenu, ""},
      {&FOLDERID_PublicDesktop, ""},
  };
  for (const Case& c : cases) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(*c.mId, KF_FLAG_DEFAULT, nullptr, &path);
    if (c.mHost.empty()) {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(std::u16string(path), winpal::HostPathToWindows(c.mHost));
    CoTaskMemFree(path);
  }
}

}  // namespace

namespace {

TEST(ShellExecuteUrlTest, SettingsPagesHaveNoHandlerHere) {
  for (const char16_t* url :
       {u"ms-settings:defaultapps?registeredAppUser=Quillfin-1", u"https://example.invalid/"}) {
    SHELLEXECUTEINFOW info = {};
    // The structure must state its own size before the call, or it is refused for that reason and
    // the check below would see another error.
    info.cbSize = sizeof(info);
    info.lpFile = url;
    info.nShow = 1;
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_ASSOCIATION));
  }
}

}  // namespace
