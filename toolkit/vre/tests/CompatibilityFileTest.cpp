// The profile's compatibility record, the unfinished-start-up marker, the start-up cache purge and
// the database encryption check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "toolkit/vre/CompatibilityFile.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/VREMain.h"

namespace {

namespace fs = std::filesystem;
using halvane::testing::FileFor;

// Checks what start-up learns from a profile on disk. WriteCompatibilityFile records the version,
// ABI and directories of a build, and ReadCompatibilityFile compares that record with the running
// build. It answers in several ways at once: whether they match, whether the caches may be kept,
// whether this is a downgrade, and, through globals, the previous version and the encryption flag.
// The other tests cover the marker file, the cache purge and the encryption check, which draws on
// that same flag. Because state passes through globals, the fixture sets them up again for each
// test.
constexpr char kVersion[] = "3.0.3_20261126091336/20261126091336";

// Binary mode keeps the "\r\n" pairs as they are, which the exact comparison of the written file
// depends on.
std::string Slurp(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CompatibilityFileTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(Root() + "/profile");
    fs::create_directories(Root() + "/local");
    fs::create_directories(Root() + "/engine");
    fs::create_directories(Root() + "/app");
    mProfile = FileFor(Root() + "/profile");
    mLocal = FileFor(Root() + "/local");
    mEngine = FileFor(Root() + "/engine");
    mApp = FileFor(Root() + "/app");
    // Reading a record can turn this global on, so it is cleared here before each test.
    halvane::gProfileDatabasesEncrypted = false;
    halvane::SetAppDataString(&mAppData.version, "3.0.3");
    halvane::SetAppDataString(&mAppData.buildID, "20261126091336");
    halvane::gEngineAppData = &mAppData;
  }
  void TearDown() override {
    // The global points at a member of this fixture and would dangle once the fixture is
    // destroyed.
    halvane::gEngineAppData = nullptr;
    ScratchDirTest::TearDown();
  }

  // Compares the record with kVersion, the current ABI and mEngine. aAppDir and aFlag may be null,
  // meaning that no application directory is asked for and no flag file is looked at.
  bool Read(bqIFile* aAppDir, bqIFile* aFlag, bool* aCachesOK, bool* aDowngrade,
            std::string* aLast = nullptr) {
    bqCString last;
    bool same = halvane::ReadCompatibilityFile(mProfile, bqCString(kVersion), halvane::kOSABI,
                                               mEngine, aAppDir, aFlag, aCachesOK, aDowngrade,
                                               last);
    if (aLast) *aLast = halvane::testing::Narrow(last);
    return same;
  }

  std::string Descriptor(bqIFile* aDir) {
    bqCString descriptor;
    EXPECT_EQ(aDir->GetPersistentDescriptor(descriptor), BQ_OK);
    return halvane::testing::Narrow(descriptor);
  }

  halvane::EngineAppData mAppData;
  bqCOMPtr<bqIFile> mProfile, mLocal, mEngine, mApp;
};

TEST_F(CompatibilityFileTest, WrittenFileHasTheExactLinesAndReadsBackAsThisBuild) {
  halvane::WriteCompatibilityFile(mProfile, bqCString(kVersion), halvane::kOSABI, mEngine, mApp,
                                  false);
  const std::string path = Root() + "/profile/compatibility.ini";
  // Each line ends in "\r\n" and a blank line closes the section. The directories are stored as
  // persistent descriptors, so the expected text is built from the same call.
  EXPECT_EQ(Slurp(path), "[Compatibility]\r\nLastVersion=" + std::string(kVersion) +
                             "\r\nLastOSABI=WINNT_x86_64-msvc\r\nLastPlatformDir=" +
                             Descriptor(mEngine) + "\r\nLastAppDir=" + Descriptor(mApp) +
                             "\r\n\r\n");

  // Both start at the opposite of the expected answer, so a value left unwritten would be noticed.
  bool cachesOK = false, downgrade = true;
  EXPECT_TRUE(Read(mApp, nullptr, &cachesOK, &downgrade));
  EXPECT_TRUE(cachesOK);
  EXPECT_FALSE(downgrade);

  // Optional lines, and a rewrite that drops them again.
  halvane::gProfileDatabasesEncrypted = true;
  // The null directory drops the LastAppDir line, the last argument adds InvalidateCaches=1, and
  // the global set above adds EncryptedDatabases=1.
  halvane::WriteCompatibilityFile(mProfile, bqCString(kVersion), halvane::kOSABI, mEngine, nullptr,
                                  true);
  const std::string text = Slurp(path);
  EXPECT_EQ(text.find("LastAppDir"), std::string::npos);
  EXPECT_NE(text.find("\r\nInvalidateCaches=1\r\nEncryptedDatabases=1\r\n\r\n"),
            std::string::npos);
  // Cleared first, so that the true seen after the read must come from the EncryptedDatabases
  // line.
  halvane::gProfileDatabasesEncrypted = false;
  EXPECT_TRUE(Read(nullptr, nullptr, &cachesOK, &downgrade));
  // The build still matches; the InvalidateCaches line alone is what rules the caches out.
  EXPECT_FALSE(cachesOK);
  EXPECT_TRUE(halvane::gProfileDatabasesEncrypted);
}

TEST_F(CompatibilityFileTest, MismatchesAndThePreviousVersion) {
  const std::string engine = Descriptor(mEngine);
  struct Case {
    const char* mWhat;
    std::string mText;
    bool mSame;
    bool mDowngrade;
    // Void means that no version was recorded. A version recorded without a build ID gives an
    // empty build string that is not void.
    const char* mPreviousVersion;  // null: void
    const char* mPreviousBuild;
  };
  // The version ends at the underscore and the build ID at the slash, so
  // "2.9_20250101000000/20250101000000" gives "2.9" and "20250101000000". With no underscore ahead
  // of the slash the whole text is the version and the build ID is empty. That is why "9/1_2"
  // stays whole, and it counts as a downgrade because it ranks above 3.0.3. A differing ABI or
  // directory alone is a mismatch but no downgrade.
  const Case kCases[] = {
      {"no LastVersion", "[Compatibility]\nLastOSABI=WINNT_x86_64-msvc\n", false, false, nullptr,
       nullptr},
      {"other ABI",
       "[Compatibility]\nLastVersion=" + std::string(kVersion) +
           "\nLastOSABI=Linux_x86_64-gcc3\nLastPlatformDir=" + engine + "\n",
       false, false, "3.0.3", "20261126091336"},
      {"other engine directory",
       "[Compatibility]\nLastVersion=" + std::string(kVersion) +
           "\nLastOSABI=WINNT_x86_64-msvc\nLastPlatformDir=" + Descriptor(mApp) + "\n",
       false, false, "3.0.3", "20261126091336"},
      {"older build", "[Compatibility]\nLastVersion=2.9_20250101000000/20250101000000\n", false,
       false, "2.9", "20250101000000"},
      {"newer build", "[Compatibility]\r\nLastVersion=4.0_20270101000000/20270101000000\r\n",
       false, true, "4.0", "20270101000000"},
      {"no underscore", "[Compatibility]\nLastVersion=Safe Mode\n", false, false, "Safe Mode", ""},
      {"slash before underscore", "[Compatibility]\nLastVersion=9/1_2\n", false, true, "9/1_2",
       ""},
  };
  for (const Case& c : kCases) {
    Write("profile/compatibility.ini", c.mText);
    // Each starts at the wrong answer for its row, so the read has to set both even when it finds
    // no LastVersion.
    bool cachesOK = true, downgrade = !c.mDowngrade;
    EXPECT_EQ(Read(nullptr, nullptr, &cachesOK, &downgrade), c.mSame) << c.mWhat;
    EXPECT_FALSE(cachesOK) << c.mWhat;
    EXPECT_EQ(downgrade, c.mDowngrade) << c.mWhat;
    if (!c.mPreviousVersion) {
      EXPECT_TRUE(halvane::gPreviousAppVersion.IsVoid()) << c.mWhat;
      EXPECT_TRUE(halvane::gPreviousAppBuildID.IsVoid()) << c.mWhat;
      continue;
    }
    EXPECT_EQ(halvane::testing::Narrow(halvane::gPreviousAppVersion), c.mPreviousVersion)
        << c.mWhat;
    EXPECT_FALSE(halvane::gPreviousAppBuildID.IsVoid()) << c.mWhat;
    EXPECT_EQ(halvane::testing::Narrow(halvane::gPreviousAppBuildID), c.mPreviousBuild)
        << c.mWhat;
  }
}

TEST_F(CompatibilityFileTest, MissingFileAndFlagFileAndInvalidatedCaches) {
  bool cachesOK = true, downgrade = true;
  // A missing record is neither a match nor a downgrade, and it leaves no caches to keep.
  EXPECT_FALSE(Read(nullptr, nullptr, &cachesOK, &downgrade));
  EXPECT_FALSE(cachesOK);
  EXPECT_FALSE(downgrade);
  EXPECT_TRUE(halvane::gPreviousAppVersion.IsVoid());

  halvane::WriteCompatibilityFile(mProfile, bqCString(kVersion), halvane::kOSABI, mEngine, nullptr,
                                  false);
  Write("app/.purgecaches", "");
  bqCOMPtr<bqIFile> flag = FileFor(Root() + "/app/.purgecaches");
  // The record matches this build, so the mere existence of the empty flag file is what rules the
  // caches out.
  EXPECT_TRUE(Read(nullptr, flag, &cachesOK, &downgrade));
  EXPECT_FALSE(cachesOK);
  // Matching build, but an application directory was asked for and never recorded.
  EXPECT_FALSE(Read(mApp, nullptr, &cachesOK, &downgrade));
}

TEST_F(CompatibilityFileTest, MarkerIsCreatedOnceAndTheCachePurgeTakesAMissingDirectory) {
  // The result tells whether a marker was there beforehand: the first call creates it and returns
  // false, the second finds it and returns true. A null directory also gives true.
  EXPECT_FALSE(halvane::CreateIncompleteStartupMarker(mLocal));
  EXPECT_TRUE(fs::exists(Root() + "/local/.startup-incomplete"));
  EXPECT_TRUE(halvane::CreateIncompleteStartupMarker(mLocal));  // left by an unfinished start
  EXPECT_TRUE(halvane::CreateIncompleteStartupMarker(nullptr));

  // Nothing has created startupCache yet, and a missing directory counts as purged. Below, one
  // with a file in it is removed whole, while a null profile directory makes the call fail.
  EXPECT_TRUE(halvane::RemoveStartupCacheDirectory(mProfile, mLocal));
  Write("local/startupCache/startupCache.8.little", "x");
  EXPECT_TRUE(halvane::RemoveStartupCacheDirectory(mProfile, mLocal));
  EXPECT_FALSE(fs::exists(Root() + "/local/startupCache"));
  EXPECT_FALSE(halvane::RemoveStartupCacheDirectory(nullptr, mLocal));
}

TEST_F(CompatibilityFileTest, EncryptionMismatchFromTheRecordOrTheDatabaseHeaders) {
  // Lays out the start of an SQLite header: the page size at bytes 16 and 17, high byte first, and
  // the reserved bytes per page at 20. A size of 4096 is stored as 10 00, and 8192 as 20 00.
  auto header = [](unsigned aPageSize, unsigned char aReserved) {
    std::string bytes(24, '\0');
    bytes[16] = char(aPageSize >> 8);
    bytes[17] = char(aPageSize & 0xFF);
    bytes[20] = char(aReserved);
    return bytes;
  };
  // No database decides: neither mismatch.
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, true), 0);
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, false), 0);
  Write("profile/places.sqlite", header(4096, 0));
  // 2 stands for a plain database where encryption is asked for, and 1, further down, for an
  // encrypted one where it is not. 0 means that the two agree.
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, true), 2);
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, false), 0);
  // The first existing database decides, and too short a header does not.
  Write("profile/cookies.sqlite", header(8192, 32));
  // cookies.sqlite is looked at before places.sqlite, so its header, 8192 with 32 reserved bytes,
  // now decides although the plain database is still there.
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, false), 1);
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, true), 0);
  Write("profile/cookies.sqlite", "short");
  // The header of cookies.sqlite is cut short, so places.sqlite decides again and the answer is
  // back to 2.
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, true), 2);
  halvane::gProfileDatabasesEncrypted = true;
  // The flag from the record outweighs the files: going by the plain places.sqlite, this call
  // would give 0.
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, false), 1);
  EXPECT_EQ(halvane::ProfileEncryptionMismatch(mProfile, true), 0);
  halvane::gProfileDatabasesEncrypted = false;
}

}  // namespace
