// The credential store: round trips, the missing-credential error, the private file and its
// refusals, and injected faults.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/win/advapi32.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"

namespace {

// Exercises the credential store through its Windows-style calls, with the store kept in a scratch
// directory per test. SetUp makes the directory and points the registry file into a subdirectory
// of it, and the tests then find the credentials file beside that path. Write and Read wrap the
// calls so that a test can compare one string, which is either the blob or an error marker.
// Injected faults and host settings live outside the fixture object, so TearDown resets them
// before it deletes the directory.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/winpal-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The subdirectory is named here but not created. The first write has to make it, which lets
    // the umask test check the mode it was given.
    mDir = std::string(dir) + "/user";
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    mRoot = dir;
  }
  void TearDown() override {
    winpal::ClearInjectedFaults();
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mRoot + "'").c_str()), 0);
  }

  static BOOL Write(const char* aTarget, const std::string& aBlob) {
    CREDENTIALA credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<char*>(aTarget);
    // The blob travels as pointer and size, so zero bytes inside it count as data. The casts are
    // needed because the structure's fields are not const.
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(aBlob.data()));
    credential.CredentialBlobSize = DWORD(aBlob.size());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = const_cast<char*>("user");
    return CredWriteA(&credential, 0);
  }
  // The blob, or "<error N>".
  static std::string Read(const char* aTarget) {
    PCREDENTIALA credential = nullptr;
    if (!CredReadA(aTarget, CRED_TYPE_GENERIC, 0, &credential)) {
      // The code is read straight after the failed call. The tests compare it as text: 1168 is
      // ERROR_NOT_FOUND and 5 is ERROR_ACCESS_DENIED.
      return "<error " + std::to_string(GetLastError()) + ">";
    }
    // The copy must be made before CredFree releases the memory, and by size, because a blob has
    // no terminator to stop at.
    std::string blob(reinterpret_cast<char*>(credential->CredentialBlob),
                     credential->CredentialBlobSize);
    EXPECT_STREQ(credential->TargetName, aTarget);
    EXPECT_STREQ(credential->UserName, "user");
    CredFree(credential);
    return blob;
  }
  std::string StoreFile() const { return mDir + "/credentials.dat"; }

  std::string mRoot;
  std::string mDir;
};

TEST_F(CredentialsTest, WrittenCredentialsReadBackUntilDeleted) {
  EXPECT_EQ(Read("a"), "<error 1168>") << "no store yet";
  // The length 6 is given because the first byte is zero; built from the pointer alone, the string
  // would be empty and the test would prove nothing.
  const std::string binary("\0\x01\xff\n \x7f", 6);
  ASSERT_TRUE(Write("a", binary));
  ASSERT_TRUE(Write("b target", "second"));
  EXPECT_EQ(Read("a"), binary);
  // A second write to the same target replaces the blob, and the neighbouring target has to keep
  // its own.
  ASSERT_TRUE(Write("a", "replaced"));
  EXPECT_EQ(Read("a"), "replaced");
  EXPECT_EQ(Read("b target"), "second");
  ASSERT_TRUE(CredDeleteA("a", CRED_TYPE_GENERIC, 0));
  EXPECT_EQ(Read("a"), "<error 1168>");
  EXPECT_FALSE(CredDeleteA("a", CRED_TYPE_GENERIC, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  EXPECT_EQ(Read("b target"), "second");
}

TEST_F(CredentialsTest, TheStoreIsPrivateWhateverTheUmask) {
  // With a umask of 0 the host strips no bits from new files, so 0600 and 0700 below can come only
  // from modes the store asks for. The old mask is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t saved = umask(0);
  const BOOL written = Write("a", "secret");
  umask(saved);
  ASSERT_TRUE(written);
  struct stat info;
  ASSERT_EQ(stat(StoreFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(mDir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The blob is not in the file as it was written.
  FILE* file = fopen(StoreFile().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char buffer[4096];
  const size_t length = fread(buffer, 1, sizeof(buffer), file);
  fclose(file);
  EXPECT_EQ(std::string(buffer, length).find("secret"), std::string::npos);
}

TEST_F(CredentialsTest, RefusesAStoreOthersCouldReachOrReplace) {
  ASSERT_TRUE(Write("a", "secret"));
  // A row breaks one condition and then mends it, so the next row starts from a store that can be
  // read again.
  struct Row {
    const char* mName;
    std::function<void()> mBreak;
    std::function<void()> mMend;
  } rows[] = {
      {"file open to others", [&] { chmod(StoreFile().c_str(), 0644); },
       [&] { chmod(StoreFile().c_str(), 0600); }},
      {"directory open to others", [&] { chmod(mDir.c_str(), 0755); },
       [&] { chmod(mDir.c_str(), 0700); }},
      {"file is a symbolic link",
       [&] {
         // The real file moves out of the store's directory with its contents and mode unchanged,
         // so the link in its place is the one thing left to refuse.
         ASSERT_EQ(rename(StoreFile().c_str(), (mRoot + "/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink((mRoot + "/elsewhere").c_str(), StoreFile().c_str()), 0);
       },
       [&] {
         unlink(StoreFile().c_str());
         ASSERT_EQ(rename((mRoot + "/elsewhere").c_str(), StoreFile().c_str()), 0);
       }},
  };
  for (const Row& row : rows) {
    row.mBreak();
    EXPECT_EQ(Read("a"), "<error 5>") << row.mName;
    // The refused write must also leave the store alone: after the mend the blob is still "secret"
    // and not "other".
    EXPECT_FALSE(Write("a", "other")) << row.mName;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << row.mName;
    row.mMend();
    EXPECT_EQ(Read("a"), "secret") << row.mName;
  }
  // Giving a file to another user needs root, so other runs skip this. It comes last because the
  // owner is not put back.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(StoreFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(Read("a"), "<error 5>") << "another owner";
  }
}

TEST_F(CredentialsTest, BadArgumentsAndInjectedFaults) {
  EXPECT_FALSE(Write("", "x"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // One byte over the limit, which is the smallest size that has to be refused.
  EXPECT_FALSE(Write("a", std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x')));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  PCREDENTIALA credential = nullptr;
  EXPECT_FALSE(CredReadA("a", 2, 0, &credential));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

  ASSERT_TRUE(Write("a", "secret"));
  // An injected fault is used up by one call: the first Read reports error 5 and the second gets
  // the blob.
  winpal::InjectFault("CredReadA", ERROR_ACCESS_DENIED);
  EXPECT_EQ(Read("a"), "<error 5>");
  EXPECT_EQ(Read("a"), "secret");
  winpal::InjectFault("CredWriteA", ERROR_NOT_ENOUGH_MEMORY);
  // The failed write must leave the earlier blob in place, as the next read shows.
  EXPECT_FALSE(Write("a", "lost"));
  EXPECT_EQ(Read("a"), "secret");
}

}  // namespace
