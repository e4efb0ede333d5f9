// The update root of the directory provider: the installation's directory below the shared
// application data folder, named by the install hash recorded for the task bar or computed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "platform/win/advapi32.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "toolkit/vre/InstallHash.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace {

namespace fs = std::filesystem;

// Asks the directory provider for its update roots and compares the answers with paths below a
// scratch program data folder. SetUp redirects that folder and the registry first, then computes
// the install hash from the executable's directory, as the expected paths end in it. Answers pass
// through this helper, which turns backslashes into slashes and keeps one byte per unit, so it
// suits ASCII paths only. The tests cover the current form, the legacy form and an identity
// recorded in the registry.
std::string Narrow16(const std::u16string& aText) {
  std::string out;
  for (char16_t c : aText) {
    out.push_back(c == u'\\' ? '/' : char(c));
  }
  return out;
}

class UpdateDirectoryTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Both redirections come before the first question to the provider, so it works on scratch
    // data from the start.
    setenv("VORNIX_WIN_PROGRAMDATA", (Root() + "/programdata").c_str(), 1);
    winpal::SetRegistryFilePath(Root() + "/registry");
    bqCOMPtr<bqIFile> exe;
    bool persistent = false;
    // The install path is the parent of the provider's own executable path. The registry test also
    // uses it as a value name, so it stays in Windows form.
    ASSERT_EQ(mProvider.GetFile("VREExeF", &persistent, getter_AddRefs(exe)), BQ_OK);
    bqCOMPtr<bqIFile> dir;
    ASSERT_EQ(exe->GetParent(getter_AddRefs(dir)), BQ_OK);
    bqString path;
    ASSERT_EQ(dir->GetPath(path), BQ_OK);
    mInstallPath.assign(path.get(), path.Length());
    char16_t* hash = nullptr;
    // The hash comes back in a buffer the caller has to free, so it is copied first.
    ASSERT_TRUE(halvane::vre::GetInstallHash(mInstallPath.c_str(), &hash));
    mHash = hash;
    free(hash);
  }
  void TearDown() override {
    unsetenv("VORNIX_WIN_PROGRAMDATA");
    winpal::SetRegistryFilePath(std::string());
    ScratchDirTest::TearDown();
  }
  // Success without a file gives "(none)". Otherwise "C:\\tmp\\x" is returned as "/tmp/x", the
  // drive prefix being cut off after the slashes are turned.
  std::string Answer(const char* aKey) {
    bqCOMPtr<bqIFile> file;
    bool persistent = false;
    EXPECT_EQ(mProvider.GetFile(aKey, &persistent, getter_AddRefs(file)), BQ_OK);
    if (!file) {
      return "(none)";
    }
    bqString path;
    EXPECT_EQ(file->GetPath(path), BQ_OK);
    return Narrow16(std::u16string(path.get(), path.Length())).substr(2);
  }

  bqVREDirProvider mProvider;
  std::u16string mInstallPath;
  std::u16string mHash;
};

// The buffer starts at the largest possible size and is cut to what was written, because the
// caller compares both length and bytes.
std::vector<unsigned char> SidOf(WELL_KNOWN_SID_TYPE aType) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = DWORD(sid.size());
  EXPECT_TRUE(CreateWellKnownSid(aType, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

TEST_F(UpdateDirectoryTest, CurrentFormCreatesItsVendorDirectoryForAllUsers) {
  const std::string vendor = Root() + "/programdata/Halvane-1de4eec8-1241-4177-a864-e594e8d1fb38";
  // Recording has to be on before the request, as the directory gets its access list when it is
  // created.
  winpal::StartRecordingDirectoryAccessLists();
  EXPECT_EQ(Answer("UpdRootD"), vendor + "/updates/" + Narrow16(mHash));
  const std::vector<winpal::DirectoryAccessList> lists =
      winpal::StopRecordingDirectoryAccessLists();
  EXPECT_TRUE(fs::is_directory(vendor));
  EXPECT_FALSE(fs::exists(vendor + "/updates")) << "the update directory itself is not made";
  // Exactly one directory was made with an access list, the vendor directory.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(Narrow16(lists[0].mPath).substr(2), vendor);
  // Users, Administrators and LocalSystem, each with every file right, inherited below.
  const std::vector<unsigned char>& acl = lists[0].mAcl;
  ASSERT_GE(acl.size(), 8u);
  // An access list begins with an 8-byte header that holds the number of entries in bytes 4 and 5,
  // low byte first.
  EXPECT_EQ(acl[4] | (acl[5] << 8), 3);
  size_t at = 8;
  for (WELL_KNOWN_SID_TYPE type :
       {WinBuiltinUsersSid, WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
    SCOPED_TRACE(int(type));
    // Each entry has 8 fixed bytes, with the type at 0, flags at 1, size at 2 and 3 and mask at 4
    // to 7. The identifier follows.
    ASSERT_LE(at + 8, acl.size());
    EXPECT_EQ(acl[at], 0) << "an allow entry";
    EXPECT_EQ(acl[at + 1], 3) << "inherited by sub-containers and objects";
    uint32_t mask;
    // Copied out because a position in a byte vector need not be aligned for a 32-bit read.
    memcpy(&mask, &acl[at + 4], sizeof(mask));
    EXPECT_EQ(mask, 0x1F01FFu);
    const std::vector<unsigned char> sid = SidOf(type);
    const size_t size = acl[at + 2] | (acl[at + 3] << 8);
    ASSERT_EQ(size, 8 + sid.size());
    EXPECT_EQ(std::vector<unsigned char>(acl.begin() + at + 8, acl.begin() + at + size), sid);
    // The size covers the fixed bytes and the identifier. The two built-in groups take 8 + 16 = 24
    // bytes each and LocalSystem 8 + 12 = 20, so the offset runs 8, 32, 56, 76.
    at += size;
  }
  // An existing vendor directory is accepted as it is.
  EXPECT_EQ(Answer("UpdRootD"), vendor + "/updates/" + Narrow16(mHash));
}

// The legacy folder name has no identifier suffix, and asking for it must leave the disk
// untouched.
TEST_F(UpdateDirectoryTest, LegacyFormCreatesNothing) {
  EXPECT_EQ(Answer("OldUpdRootD"), Root() + "/programdata/Halvane/updates/" + Narrow16(mHash));
  EXPECT_FALSE(fs::exists(Root() + "/programdata/Halvane"));
}

TEST_F(UpdateDirectoryTest, ARecordedTaskBarIdentityNamesTheDirectory) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Halvane\\Orlest\\TaskBarIDs", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The value is stored under the install path, so it applies to this installation only. Its size
  // includes the terminator: 9 units, 18 bytes.
  const char16_t value[] = u"0123ABCD";
  ASSERT_EQ(RegSetValueExW(key, mInstallPath.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value), sizeof(value)),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The recorded text takes the place of the computed hash.
  EXPECT_EQ(Answer("OldUpdRootD"), Root() + "/programdata/Halvane/updates/0123ABCD");
}

}  // namespace
