// Module trust from real files on this host: PE images with version resources built in the
// test, placed in the system directory or beside a stand-in program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/io/tests/PeFixtures.h"
#include "platform/win/core/HostSettings.h"
#include "toolkit/vre/ModuleEvaluator.h"

namespace halvane {
namespace {

using testing::Bytes;
using testing::PeWithVersionStrings;

constexpr uint64_t kProgramVersion = (uint64_t(0x0002000A) << 32) | 0x00030004;

// With aTranslation false the image keeps its company name but lacks the translation entry through
// which that name is looked up.
Bytes Pe(const std::u16string& aCompany, uint64_t aVersion, bool aTranslation = true) {
  return PeWithVersionStrings(u"040904b0", {{u"CompanyName", aCompany}}, aVersion, aTranslation);
}

class ModuleEvaluatorTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    winpal::SetSystemDirectoryRoot(Root() + "/system");
    // A value inherited from the shell would change the flags of JITPI.DLL, so each test starts
    // and ends without the variable.
    unsetenv("JS_LOAD_VTUNE_LIB");
    Put("app/program.exe", Pe(u"Halvane", kProgramVersion));
  }
  void TearDown() override {
    unsetenv("JS_LOAD_VTUNE_LIB");
    ScratchDirTest::TearDown();
  }
  void Put(const std::string& aRelative, const Bytes& aBytes) {
    (void)Write(aRelative, std::string(aBytes.begin(), aBytes.end()));
  }
  bqString NtPath(const std::string& aRelative) {
    bqString path;
    EXPECT_EQ(testing::FileFor(Root() + "/" + aRelative)->GetPath(path), BQ_OK);
    bqString nt(u"\\??\\");
    nt.AppendString(path);
    return nt;
  }
  // An empty result means that no evaluation was possible, which differs from 0, an evaluation
  // that found no flag to set. The program's image must already be on disk, since its version is
  // what modules are compared with.
  std::optional<uint32_t> Flags(const std::string& aRelative) {
    ModuleEvaluator evaluator(testing::FileFor(Root() + "/app/program.exe"));
    EXPECT_TRUE(evaluator.IsUsable());
    RefPtr<ModuleRecord> record = ModuleRecord::Create(NtPath(aRelative));
    return evaluator.EvaluateTrust(*record);
  }
};

TEST_F(ModuleEvaluatorTest, FlagsFromWhereTheFileLiesAndItsVersionResource) {
  Put("system/msvendor.dll", Pe(u"Microsoft Corporation", 1));
  Put("system/other.dll", Pe(u"Someone", 1));
  Put("app/same.dll", Pe(u"Halvane", kProgramVersion));
  // One below the program's version: the directory flag stays, but the version flag needs an exact
  // match.
  Put("app/older.dll", Pe(u"Halvane", kProgramVersion - 1));
  // The texts below are split after \x7f because the E of "ELF" is itself a hexadecimal digit and
  // would be taken into the escape.
  Put("app/zero.dll", Pe(u"Halvane", 0));
  (void)Write("app/plain.so",
              "\x7f"
              "ELF not a PE image");
  (void)Write("elsewhere/JITPI.DLL",
              "\x7f"
              "ELF");
  struct Row {
    const char* mFile;
    uint32_t mFlags;
  } rows[] = {
      {"system/msvendor.dll", kSystemDirectory | kMicrosoftVersionInfo},
      {"system/other.dll", kSystemDirectory},
      {"app/same.dll", kAppDirectory | kAppDirectoryAndVersion},
      {"app/older.dll", kAppDirectory},
      {"app/zero.dll", kAppDirectory},
      {"app/plain.so", kAppDirectory},
      {"elsewhere/JITPI.DLL", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mFile);
    EXPECT_EQ(Flags(row.mFile), std::optional<uint32_t>(row.mFlags));
  }
  // Nothing but the variable changes: the same file that gave 0 in the table now gives
  // kJitProfiler.
  setenv("JS_LOAD_VTUNE_LIB", "1", 1);
  EXPECT_EQ(Flags("elsewhere/JITPI.DLL"), std::optional<uint32_t>(kJitProfiler));
}

TEST_F(ModuleEvaluatorTest, RecordsCarryVersionAndVendorButNoSigner) {
  // The company name is a mere string in the resource, so it yields a vendor whose source is
  // kVersionInfo and no signature.
  Put("app/same.dll", Pe(u"Microsoft Corporation", kProgramVersion));
  Put("app/zero.dll", Pe(u"", 0));
  (void)Write("app/plain.so",
              "\x7f"
              "ELF");
  RefPtr<ModuleRecord> same = ModuleRecord::Create(NtPath("app/same.dll"));
  ASSERT_TRUE(same->mVersion);
  EXPECT_EQ(*same->mVersion, kProgramVersion);
  ASSERT_TRUE(same->mVendorInfo);
  EXPECT_EQ(same->mVendorInfo->mSource, VendorSource::kVersionInfo);
  EXPECT_FALSE(same->mVendorInfo->mHasOSSignature);
  EXPECT_TRUE(same->mSanitizedDllName.EqualsString(bqString(u"same.dll")));
  // A version of 0 and an empty company name are reported as absent and not as a zero and an empty
  // vendor.
  RefPtr<ModuleRecord> zero = ModuleRecord::Create(NtPath("app/zero.dll"));
  EXPECT_FALSE(zero->mVersion);
  EXPECT_FALSE(zero->mVendorInfo);
  RefPtr<ModuleRecord> plain = ModuleRecord::Create(NtPath("app/plain.so"));
  EXPECT_FALSE(plain->mVersion);
  // A file that is no PE image still resolves to a file; it just has no version to offer.
  EXPECT_TRUE(plain->mResolvedDosFile);
  // No file behind a path: no answer.
  RefPtr<ModuleRecord> nothing = ModuleRecord::Create(bqString(u"not a path"));
  ModuleEvaluator evaluator(testing::FileFor(Root() + "/app/program.exe"));
  EXPECT_FALSE(evaluator.EvaluateTrust(*nothing));
}

TEST_F(ModuleEvaluatorTest, VersionResourcesWithoutTranslationsAndTheRealProgram) {
  Put("notrans.dll", Pe(u"Microsoft Corporation", 7, false));
  VersionResourceInfo info;
  bqString path;
  ASSERT_EQ(testing::FileFor(Root() + "/notrans.dll")->GetPath(path), BQ_OK);
  ASSERT_TRUE(ReadVersionInfo(path, info));
  // The fixed version number is read without a translation entry; the company name is not, and
  // stays empty.
  EXPECT_EQ(info.mFileVersion, 7u);
  EXPECT_TRUE(info.mCompanyName.IsEmpty());
  ASSERT_EQ(testing::FileFor(Root() + "/app/program.exe")->GetPath(path), BQ_OK);
  // info still holds the first file's result, so this also shows that a second read replaces it.
  ASSERT_TRUE(ReadVersionInfo(path, info));
  EXPECT_TRUE(info.mCompanyName.EqualsString(bqString(u"Halvane")));
  // The test program is an ELF file without a version resource: no evaluation is possible.
  EXPECT_FALSE(ModuleEvaluator().IsUsable());
}

}  // namespace
}  // namespace halvane
