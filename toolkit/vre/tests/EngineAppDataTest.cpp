// Reading "application.ini" and "override.ini" into the application-data record.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/win/winnls.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/VREMain.h"

using namespace halvane;

namespace {

// Feeds ini files through ReadEngineAppData and checks which fields of the record they fill, leave
// alone or change. Each fixture test gets its own new directory under /tmp, where WriteFile places
// a text, and FileFor turns a host path into the bqIFile that the reader takes. Two tests read
// application.ini from the test data directory instead, and one uses no file and copies
// compiled-in data with CopyFrom. FileFromEnvironment is checked on the value of a variable alone.
class EngineAppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vre-appdata-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
  }
  void TearDown() override {
    // The removal is recursive because a test may leave a directory here, as the failure test does
    // under the name application.ini.
    std::string command = "rm -rf '" + mDirectory + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // Binary mode writes the text byte for byte and replaces a file of the same name, which lets the
  // boolean test use "flags.ini" again for each row. The file is closed before it is handed on, so
  // the reader finds the buffered bytes in it.
  bqCOMPtr<bqIFile> WriteFile(const char* aName, const std::string& aText) {
    std::string path = mDirectory + "/" + aName;
    FILE* file = fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    fwrite(aText.data(), 1, aText.size(), file);
    fclose(file);
    return FileFor(path);
  }
  static bqCOMPtr<bqIFile> FileFor(const std::string& aHostPath) {
    bqCOMPtr<bqIFile> file;
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so do not compile in
    // a function that returns one. The path need not exist: the failure test passes a missing file
    // and still expects BQ_OK here.
    EXPECT_EQ(PathArgumentToFile(aHostPath.c_str(), &file), BQ_OK);
    return file;
  }

  std::string mDirectory;
};

TEST_F(EngineAppDataTest, ReadsEveryKeyOfTheFixture) {
  EngineAppData data;
  ASSERT_EQ(ReadEngineAppData(FileFor(VORNIX_TEST_DATA_DIR "/application.ini"), data), BQ_OK);
  EXPECT_STREQ(data.vendor, "Halvane");
  EXPECT_STREQ(data.name, "Quillfin");
  EXPECT_STREQ(data.version, "3.0.3");
  EXPECT_STREQ(data.buildID, "20261126091336");
  EXPECT_STREQ(data.profile, "Halvane/Quillfin");
  EXPECT_STREQ(data.minVersion, "153.7.0");
  EXPECT_STREQ(data.maxVersion, "153.*");
  EXPECT_STREQ(data.crashServerURL, "https://reports.example/submit");
  ASSERT_NE(data.copyright, nullptr) << "a key with an empty value gives the empty string";
  EXPECT_STREQ(data.copyright, "");
  EXPECT_EQ(data.remotingName, nullptr);
  EXPECT_EQ(data.UAName, nullptr);
  // An exact comparison, so a further bit set by mistake fails as well.
  EXPECT_EQ(data.flags,
            EngineAppData::kEnableCrashReporter | EngineAppData::kEnableProfileMigrator);
}

TEST_F(EngineAppDataTest, OverrideChangesOnlyWhatItNames) {
  EngineAppData data;
  ASSERT_EQ(ReadEngineAppData(FileFor(VORNIX_TEST_DATA_DIR "/application.ini"), data), BQ_OK);
  // The second read goes into the record that the first one filled. The text names just Name in
  // [App], so vendor, build ID and flags have to survive from application.ini.
  ASSERT_EQ(ReadEngineAppData(WriteFile("override.ini", "[App]\nName=Other\n"), data), BQ_OK);
  EXPECT_STREQ(data.name, "Other");
  EXPECT_STREQ(data.vendor, "Halvane");
  EXPECT_STREQ(data.buildID, "20261126091336");
  EXPECT_EQ(data.flags,
            EngineAppData::kEnableCrashReporter | EngineAppData::kEnableProfileMigrator);
}

TEST_F(EngineAppDataTest, BooleanKeysGoByTheirFirstCharacter) {
  // The flags before and after let a row tell "sets", "clears" and "leaves alone" apart: "yes"
  // runs once from 0 and once from kBit and must end where it began.
  struct Case {
    const char* mValue;
    uint32_t mFlagsBefore;
    uint32_t mFlagsAfter;
  };
  constexpr uint32_t kBit = EngineAppData::kEnableCrashReporter;
  // 1, t and T set the bit and 0, f and F clear it, whatever follows: "truthfully" sets it,
  // "falsehood" clears it. The empty value has no first character and leaves the bit as it was.
  const Case kCases[] = {
      {"1", 0, kBit},   {"t", 0, kBit},          {"True", 0, kBit},      {"0", kBit, 0},
      {"f", kBit, 0},   {"FALSE", kBit, 0},      {"yes", 0, 0},          {"yes", kBit, kBit},
      {"", kBit, kBit}, {"truthfully", 0, kBit}, {"falsehood", kBit, 0},
  };
  for (const Case& c : kCases) {
    EngineAppData data;
    data.flags = c.mFlagsBefore;
    std::string text = std::string("[Mayday]\nEnabled=") + c.mValue + "\n";
    ASSERT_EQ(ReadEngineAppData(WriteFile("flags.ini", text), data), BQ_OK);
    EXPECT_EQ(data.flags, c.mFlagsAfter) << "Enabled=" << c.mValue;
  }
}

TEST_F(EngineAppDataTest, FailuresOfTheFileComeBack) {
  EngineAppData data;
  // The missing argument has a fixed error code; for the other failures the test asks just for
  // some failing code.
  EXPECT_EQ(ReadEngineAppData(nullptr, data), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(BQ_FAILED(ReadEngineAppData(FileFor(mDirectory + "/missing.ini"), data)));
  // A directory in the file's place cannot be read, even by a privileged user.
  ASSERT_EQ(mkdir((mDirectory + "/application.ini").c_str(), 0700), 0);
  EXPECT_TRUE(BQ_FAILED(ReadEngineAppData(FileFor(mDirectory + "/application.ini"), data)));
  // Three failed reads in a row have left the name unset.
  EXPECT_EQ(data.name, nullptr);
}

// Every string of compiled-in data lands in its own field as an owned copy, and copying data
// without a string clears it.
TEST(EngineAppData, CopyFromTakesEveryStringAndTheFlags) {
  const StaticEngineAppData data = {"vendor",    "name",    "remoting", "version", "build",
                                    "id",        "copy",    7,          "min",     "max",
                                    "crash-url", "profile", "ua-name",  "source",  "update"};
  EngineAppData record;
  record.CopyFrom(data);
  const std::pair<const char*, const char*> fields[] = {
      {record.vendor, "vendor"},         {record.name, "name"},
      {record.remotingName, "remoting"}, {record.version, "version"},
      {record.buildID, "build"},         {record.ID, "id"},
      {record.copyright, "copy"},        {record.minVersion, "min"},
      {record.maxVersion, "max"},        {record.crashServerURL, "crash-url"},
      {record.profile, "profile"},       {record.UAName, "ua-name"},
      {record.sourceURL, "source"},      {record.updateURL, "update"},
  };
  for (const auto& [field, expected] : fields) {
    SCOPED_TRACE(expected);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, expected);
  }
  // This compares the pointers and not the text: the record must hold its own copy.
  EXPECT_NE(record.vendor, data.vendor);
  EXPECT_EQ(record.flags, 7u);

  // Empty braces make the strings null and the flags 0. Copying this over the filled record shows
  // that old strings are dropped and not kept.
  const StaticEngineAppData empty = {};
  record.CopyFrom(empty);
  EXPECT_EQ(record.vendor, nullptr);
  EXPECT_EQ(record.updateURL, nullptr);
  EXPECT_EQ(record.flags, 0u);
}

TEST_F(EngineAppDataTest, FileFromEnvironmentNeedsAShortAbsolutePath) {
  constexpr const char* kVariable = "VRE_TEST_APPDATA_FILE";
  unsetenv(kVariable);
  EXPECT_EQ(FileFromEnvironment(kVariable), nullptr);
  setenv(kVariable, "", 1);
  EXPECT_EQ(FileFromEnvironment(kVariable), nullptr);
  setenv(kVariable, "relative/path", 1);
  EXPECT_EQ(FileFromEnvironment(kVariable), nullptr);
  // The test creates no such file, so the form of the path is what counts here.
  setenv(kVariable, "C:\\apps\\application.ini", 1);
  EXPECT_NE(FileFromEnvironment(kVariable), nullptr);
  // "C:\" takes 3 characters and the letters 256, so with the terminator the path fills 260 units
  // exactly.
  std::string longPath = "C:\\" + std::string(256, 'a');  // 259 characters: fits with its end
  setenv(kVariable, longPath.c_str(), 1);
  EXPECT_NE(FileFromEnvironment(kVariable), nullptr);
  longPath += 'a';  // 260 characters: no room for the terminator
  setenv(kVariable, longPath.c_str(), 1);
  EXPECT_EQ(FileFromEnvironment(kVariable), nullptr);
  unsetenv(kVariable);
}

}  // namespace
