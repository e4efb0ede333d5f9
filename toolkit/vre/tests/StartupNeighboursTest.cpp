// Version comparison, option matching and local files of the start-up road.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/vre/StartupNeighbours.h"

using namespace halvane::vre::neighbours;

namespace {

int Sign(int32_t aValue) { return aValue < 0 ? -1 : aValue > 0 ? 1 : 0; }

TEST(VersionCompare, OrdersVersionStrings) {
  struct Case {
    const char* mA;
    const char* mB;
    int mSign;
  };
  const Case kCases[] = {
      {"1", "1.0.0", 0},        {"1.0", "1.0.0", 0},    {"1.0", "1.1", -1},
      {"1.0", "1.0pre", 1},     {"2.0a1", "2.0b1", -1}, {"1.5+", "1.6pre", 0},
      {"1.5+", "1.6", -1},      {"3.*", "3.99", 1},     {"1.0a", "1.0b", -1},
      {"1.0a2", "1.0a10", -1},  {"1.*", "153.7.0", -1}, {"153.7.0", "153.7.0", 0},
      {"153.*", "153.7.0", 1},  {"", "0", 0},           {"99999999999.1", "0.1", 0},
      {"1.0a1b", "1.0a1c", -1}, {"1.0a1", "1.0a1b", 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Sign(CompareVersions(c.mA, c.mB)), c.mSign) << c.mA << " vs " << c.mB;
    EXPECT_EQ(Sign(CompareVersions(c.mB, c.mA)), -c.mSign) << c.mB << " vs " << c.mA;
  }
}

// An argument vector the matcher may edit, with the program name first and a null at the end.
struct Arguments {
  explicit Arguments(std::vector<std::string> aArgs) : mStorage(std::move(aArgs)) {
    mStorage.insert(mStorage.begin(), "orlest");
    for (std::string& arg : mStorage) mArgv.push_back(arg.data());
    mArgv.push_back(nullptr);
    mArgc = int(mStorage.size());
  }
  std::vector<std::string> Remaining() const {
    std::vector<std::string> result;
    for (int i = 1; i < mArgc; ++i) result.emplace_back(mArgv[i]);
    return result;
  }

  std::vector<std::string> mStorage;
  std::vector<char*> mArgv;
  int mArgc;
};

TEST(MatchCommandLineOption, FindsTakesAndRemovesOptions) {
  struct Case {
    std::vector<std::string> mArgs;
    const char* mName;
    bool mWantValue;
    OptionMatch mResult;
    const char* mValue;
    std::vector<std::string> mRemaining;
  };
  const Case kCases[] = {
      {{"-override", "a.ini", "x"}, "override", true, OptionMatch::Found, "a.ini", {"x"}},
      {{"--OVERRIDE=a.ini", "x"}, "override", true, OptionMatch::Found, "a.ini", {"x"}},
      {{"/override", "a.ini"}, "override", true, OptionMatch::Found, "a.ini", {}},
      {{"-override"}, "override", true, OptionMatch::Bad, nullptr, {"-override"}},
      {{"-override", "-v"}, "override", true, OptionMatch::Bad, nullptr, {"-override", "-v"}},
      {{"-override", "/x"}, "override", true, OptionMatch::Bad, nullptr, {"-override", "/x"}},
      {{"-headless=1"}, "headless", false, OptionMatch::Bad, nullptr, {"-headless=1"}},
      {{"a", "-Headless", "b"}, "headless", false, OptionMatch::Found, nullptr, {"a", "b"}},
      {{"-headlessly"}, "headless", false, OptionMatch::Absent, nullptr, {"-headlessly"}},
      {{"headless"}, "headless", false, OptionMatch::Absent, nullptr, {"headless"}},
      {{"---headless"}, "headless", false, OptionMatch::Absent, nullptr, {"---headless"}},
      {{"-p", "one", "-p", "two"}, "p", true, OptionMatch::Found, "one", {"-p", "two"}},
  };
  for (const Case& c : kCases) {
    Arguments args(c.mArgs);
    const char* value = nullptr;
    OptionMatch result = MatchCommandLineOption(&args.mArgc, args.mArgv.data(), c.mName,
                                                c.mWantValue ? &value : nullptr, kOptionRemove);
    SCOPED_TRACE(c.mArgs.empty() ? std::string() : c.mArgs[0]);
    EXPECT_EQ(result, c.mResult);
    if (c.mValue) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.mValue);
    }
    EXPECT_EQ(args.Remaining(), c.mRemaining);
    EXPECT_EQ(args.mArgv[args.mArgc], nullptr) << "the vector stays terminated";
  }
}

TEST(MatchCommandLineOption, LeavesTheVectorAloneWithoutTheRemoveFlag) {
  Arguments args({"-app", "x.ini"});
  const char* value = nullptr;
  EXPECT_EQ(MatchCommandLineOption(&args.mArgc, args.mArgv.data(), "app", &value, 0),
            OptionMatch::Found);
  EXPECT_STREQ(value, "x.ini");
  EXPECT_EQ(args.mArgc, 3);
}

std::string Narrow(const bqString& aText) {
  std::string result;
  for (uint32_t i = 0; i < aText.Length(); ++i) result.push_back(char(aText.get()[i]));
  return result;
}

bqString Wide(const char* aText) {
  bqString result;
  for (const char* c = aText; *c; ++c) result.AppendChar(char16_t(*c));
  return result;
}

TEST(LocalFile, TakesOnlyAbsolutePathsAndWalksThem) {
  RefPtr<LocalFile> file;
  EXPECT_EQ(LocalFile::Create(Wide("relative\\x"), &file), BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  EXPECT_EQ(LocalFile::Create(Wide(""), &file), BQ_ERROR_FILE_UNRECOGNIZED_PATH);

  ASSERT_EQ(LocalFile::Create(Wide("C:\\apps\\quillfin\\application.ini"), &file), BQ_OK);
  RefPtr<LocalFile> parent;
  ASSERT_EQ(file->GetParent(&parent), BQ_OK);
  EXPECT_EQ(Narrow(parent->Path()), "C:\\apps\\quillfin");
  RefPtr<LocalFile> root;
  ASSERT_EQ(parent->GetParent(&root), BQ_OK);
  ASSERT_EQ(root->GetParent(&root), BQ_OK);
  EXPECT_EQ(Narrow(root->Path()), "C:\\");
  EXPECT_EQ(root->GetParent(&parent), BQ_ERROR_FILE_UNRECOGNIZED_PATH);

  RefPtr<LocalFile> copy = file->Clone();
  ASSERT_EQ(copy->GetParent(&copy), BQ_OK);
  EXPECT_EQ(copy->AppendRelativeNativePath("browser/./chrome"), BQ_OK);
  EXPECT_EQ(Narrow(copy->Path()), "C:\\apps\\quillfin\\browser\\chrome");
  EXPECT_EQ(Narrow(file->Path()), "C:\\apps\\quillfin\\application.ini") << "clones are apart";
  for (const char* bad : {"../etc", "a/../../b", "/rooted", "\\rooted", "D:x", ""}) {
    EXPECT_EQ(copy->AppendRelativeNativePath(bad), BQ_ERROR_FILE_UNRECOGNIZED_PATH) << bad;
  }
  EXPECT_EQ(Narrow(copy->Path()), "C:\\apps\\quillfin\\browser\\chrome");
}

}  // namespace
