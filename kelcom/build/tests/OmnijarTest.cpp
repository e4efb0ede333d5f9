#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/io/bqDirectoryService.h"

namespace halvane::testing {
namespace {

struct SwitchCase {
  std::vector<const char*> mArgs;  // after the program name
  bool mWantValue;
  uint32_t mFlags;
  ArgResult mExpected;
  const char* mValue;                   // expected value, or null
  std::vector<const char*> mRemaining;  // argv after the call, program name excluded
};

TEST(CheckCommandLineSwitch, Forms) {
  const SwitchCase kCases[] = {
      {{"-greomni", "C:\\a\\omni.ja"},
       true,
       0,
       ArgResult::Found,
       "C:\\a\\omni.ja",
       {"-greomni", "C:\\a\\omni.ja"}},
      {{"-GREOMNI", "x"}, true, 0, ArgResult::Found, "x", {"-GREOMNI", "x"}},
      {{"/greomni", "x"}, true, 0, ArgResult::Found, "x", {"/greomni", "x"}},
      {{"--greomni=C:\\b"}, true, 0, ArgResult::Found, "C:\\b", {"--greomni=C:\\b"}},
      {{"--greomni=C:\\b"}, false, 0, ArgResult::Bad, nullptr, {"--greomni=C:\\b"}},
      {{"-greomni", "-appomni", "y"},
       true,
       0,
       ArgResult::Bad,
       nullptr,
       {"-greomni", "-appomni", "y"}},
      {{"-greomni"}, true, 0, ArgResult::Bad, nullptr, {"-greomni"}},
      {{"-greomni", "/x"}, true, 0, ArgResult::Bad, nullptr, {"-greomni", "/x"}},
      {{"---greomni"}, false, 0, ArgResult::NotFound, nullptr, {"---greomni"}},
      {{"-greomni"}, false, 0, ArgResult::Found, nullptr, {"-greomni"}},
      {{"greomni", "x"}, true, 0, ArgResult::NotFound, nullptr, {"greomni", "x"}},
      {{"-greomnix", "x"}, true, 0, ArgResult::NotFound, nullptr, {"-greomnix", "x"}},
      {{"-greomn", "x"}, true, 0, ArgResult::NotFound, nullptr, {"-greomn", "x"}},
      // Removal takes the switch and its value out; later arguments move down.
      {{"a", "-greomni", "x", "b"}, true, kCheckArgRemove, ArgResult::Found, "x", {"a", "b"}},
      {{"--greomni=x", "b"}, true, kCheckArgRemove, ArgResult::Found, "x", {"b"}},
      {{"-greomni", "b"}, false, kCheckArgRemove, ArgResult::Found, nullptr, {"b"}},
      // A malformed switch stays removed; the following switch is left alone.
      {{"-greomni", "-x"}, true, kCheckArgRemove, ArgResult::Bad, nullptr, {"-x"}},
      // Only the first match counts.
      {{"-greomni", "1", "-greomni", "2"},
       true,
       kCheckArgRemove,
       ArgResult::Found,
       "1",
       {"-greomni", "2"}},
  };
  for (const SwitchCase& c : kCases) {
    std::vector<std::string> storage;
    storage.push_back("prog");
    for (const char* arg : c.mArgs) {
      storage.push_back(arg);
    }
    std::vector<char*> argv;
    for (std::string& s : storage) {
      argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    int argc = int(argv.size()) - 1;
    const char* value = nullptr;
    const ArgResult result = CheckCommandLineSwitch(argc, argv.data(), "greomni",
                                                    c.mWantValue ? &value : nullptr, c.mFlags);
    const std::string label = c.mArgs.empty() ? "" : c.mArgs[0];
    EXPECT_EQ(result, c.mExpected) << label;
    if (c.mValue) {
      ASSERT_NE(value, nullptr) << label;
      EXPECT_STREQ(value, c.mValue) << label;
    }
    ASSERT_EQ(argc, int(c.mRemaining.size()) + 1) << label;
    for (size_t i = 0; i < c.mRemaining.size(); ++i) {
      EXPECT_STREQ(argv[i + 1], c.mRemaining[i]) << label;
    }
    EXPECT_EQ(argv[argc], nullptr) << label;
  }
}

class OmnijarTest : public ScratchDirTest {
 public:
  void SetUp() override {
    ScratchDirTest::SetUp();
    bqDirectoryService::Create();
  }
  void TearDown() override {
    ResetOmnijarForTesting();
    bqDirectoryService::Shutdown();
    ScratchDirTest::TearDown();
  }
  // Points "ZreD" and "XCurProcD" at directories below the scratch directory.
  void SetDirectories(const std::string& aZre, const std::string& aApp) {
    Write(aZre + "/.keep", "");
    Write(aApp + "/.keep", "");
    EXPECT_EQ(bqDirectoryService::gService->Set("ZreD", FileFor(Root() + "/" + aZre)), BQ_OK);
    EXPECT_EQ(bqDirectoryService::gService->Set("XCurProcD", FileFor(Root() + "/" + aApp)), BQ_OK);
  }
  std::string PlainArchive() {
    return MakeZip({{"chrome.manifest", "content global chrome/global/\n"},
                    {"chrome/global/a.js", std::string(3000, 'a'), true}});
  }
};

TEST_F(OmnijarTest, PlainArchivesGiveJarURIsAndReaders) {
  SetDirectories("gre", "app");
  Write("gre/omni.ja", PlainArchive());
  Write("app/omni.ja", MakeZip({{"app.txt", "app"}}));
  ASSERT_EQ(Omnijar::OpenOneArchive(nullptr, Omnijar::ZRE), BQ_OK);
  ASSERT_EQ(Omnijar::OpenOneArchive(nullptr, Omnijar::APP), BQ_OK);
  EXPECT_FALSE(Omnijar::IsUnified());

  bqCString uri;
  ASSERT_EQ(Omnijar::GetURIString(Omnijar::ZRE, uri), BQ_OK);
  EXPECT_EQ(Narrow(uri), "jar:" + FileURL("gre/omni.ja") + "!/");
  ASSERT_EQ(Omnijar::GetURIString(Omnijar::APP, uri), BQ_OK);
  EXPECT_EQ(Narrow(uri), "jar:" + FileURL("app/omni.ja") + "!/");

  RefPtr<bqZipArchive> zre = Omnijar::GetReader(FileFor(Root() + "/gre/omni.ja"));
  ASSERT_TRUE(zre);
  EXPECT_NE(zre->GetItem("chrome.manifest"), nullptr);
  EXPECT_EQ(zre->Test(""), BQ_OK);
  EXPECT_TRUE(Omnijar::GetReader(FileFor(Root() + "/app/omni.ja")));
  EXPECT_FALSE(Omnijar::GetReader(FileFor(Root() + "/app/other.ja")));
  EXPECT_FALSE(
      Omnijar::GetInnerReader(FileFor(Root() + "/gre/omni.ja"), bqDependentCString("omni.ja")));

  Omnijar::CleanUp();
  EXPECT_FALSE(Omnijar::IsInitialized());
  EXPECT_FALSE(Omnijar::GetReader(FileFor(Root() + "/gre/omni.ja")));
  EXPECT_FALSE(Omnijar::GetReader(Omnijar::ZRE));
}

TEST_F(OmnijarTest, NestedArchiveKeepsOuterAndInnerReaders) {
  SetDirectories("gre", "app");
  Write("gre/omni.ja", MakeZip({{"omni.ja", PlainArchive(), true}, {"outer.txt", "o"}}));
  ASSERT_EQ(Omnijar::OpenOneArchive(nullptr, Omnijar::ZRE), BQ_OK);

  bqCString uri;
  ASSERT_EQ(Omnijar::GetURIString(Omnijar::ZRE, uri), BQ_OK);
  EXPECT_EQ(Narrow(uri), "jar:jar:" + FileURL("gre/omni.ja") + "!/omni.ja!/");

  const bqCOMPtr<bqIFile> file = FileFor(Root() + "/gre/omni.ja");
  RefPtr<bqZipArchive> outer = Omnijar::GetReader(file);
  RefPtr<bqZipArchive> inner = Omnijar::GetInnerReader(file, bqDependentCString("omni.ja"));
  ASSERT_TRUE(outer);
  ASSERT_TRUE(inner);
  EXPECT_NE(outer->GetItem("outer.txt"), nullptr);
  EXPECT_NE(inner->GetItem("chrome/global/a.js"), nullptr);
  EXPECT_EQ(inner.get(), Omnijar::GetReader(Omnijar::ZRE).get());
  EXPECT_FALSE(Omnijar::GetInnerReader(file, bqDependentCString("other.ja")));
}

TEST_F(OmnijarTest, UnifiedApplication) {
  // No application archive and the same directory for both: the application uses the engine's.
  SetDirectories("gre", "gre");
  Write("gre/omni.ja", PlainArchive());
  // The application is looked at first here, with no engine archive recorded yet.
  ASSERT_EQ(Omnijar::OpenOneArchive(FileFor(Root() + "/gre/none.ja"), Omnijar::APP), BQ_OK);
  EXPECT_TRUE(Omnijar::IsUnified());
  bqCString uri;
  ASSERT_EQ(Omnijar::GetURIString(Omnijar::APP, uri), BQ_OK);
  EXPECT_TRUE(uri.IsEmpty());
}

TEST_F(OmnijarTest, SameArchiveForBothIsOpenedOnce) {
  SetDirectories("gre", "app");
  Write("gre/omni.ja", PlainArchive());
  const bqCOMPtr<bqIFile> file = FileFor(Root() + "/gre/omni.ja");
  ASSERT_EQ(Omnijar::OpenOneArchive(file, Omnijar::ZRE), BQ_OK);
  ASSERT_EQ(Omnijar::OpenOneArchive(file, Omnijar::APP), BQ_OK);
  EXPECT_TRUE(Omnijar::IsUnified());
  EXPECT_FALSE(Omnijar::GetPath(Omnijar::APP));
  EXPECT_FALSE(Omnijar::GetReader(Omnijar::APP));
}

TEST_F(OmnijarTest, MissingArchiveUsesTheDirectory) {
  SetDirectories("gre", "app");
  ASSERT_EQ(Omnijar::OpenOneArchive(nullptr, Omnijar::ZRE), BQ_OK);
  ASSERT_EQ(Omnijar::OpenOneArchive(nullptr, Omnijar::APP), BQ_OK);
  EXPECT_FALSE(Omnijar::IsUnified());
  EXPECT_FALSE(Omnijar::GetReader(Omnijar::ZRE));
  bqCString uri;
  ASSERT_EQ(Omnijar::GetURIString(Omnijar::APP, uri), BQ_OK);
  EXPECT_EQ(Narrow(uri), FileURL("app") + "/");
}

TEST_F(OmnijarTest, CorruptArchivesAreRefused) {
  SetDirectories("gre", "app");
  const std::string good = PlainArchive();
  const struct {
    const char* mLabel;
    std::string mBytes;
  } kCases[] = {
      {"not a zip", std::string(200, 'x')},
      {"truncated central directory", good.substr(0, good.size() - 30)},
      {"nested omni.ja that is no archive", MakeZip({{"omni.ja", "garbage garbage"}})},
  };
  for (const auto& c : kCases) {
    Write("gre/omni.ja", c.mBytes);
    EXPECT_EQ(Omnijar::OpenOneArchive(nullptr, Omnijar::ZRE), BQ_ERROR_FILE_CORRUPTED) << c.mLabel;
    EXPECT_FALSE(Omnijar::GetReader(Omnijar::ZRE)) << c.mLabel;
  }
}

TEST_F(OmnijarTest, InitFromCommandLine) {
  SetDirectories("gre", "app");
  const std::string zrePath = Write("gre/omni.ja", PlainArchive());
  std::string zreArg = std::string("C:") + zrePath;
  for (char& c : zreArg) {
    c = c == '/' ? '\\' : c;
  }
  {
    // Only the application's switch: nothing is opened, the switch is still taken out.
    std::string prog = "prog", sw = "-appomni", value = zreArg;
    char* argv[] = {prog.data(), sw.data(), value.data(), nullptr};
    int argc = 3;
    Omnijar::InitFromCommandLine(argc, argv);
    EXPECT_EQ(argc, 1);
    EXPECT_FALSE(Omnijar::IsInitialized());
    EXPECT_FALSE(Omnijar::GetReader(Omnijar::ZRE));
  }
  {
    std::string prog = "prog", sw = "-greomni", value = zreArg, rest = "-other";
    char* argv[] = {prog.data(), sw.data(), value.data(), rest.data(), nullptr};
    int argc = 4;
    Omnijar::InitFromCommandLine(argc, argv);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "-other");
    EXPECT_TRUE(Omnijar::IsInitialized());
    EXPECT_TRUE(Omnijar::GetReader(Omnijar::ZRE));
    // The application takes the engine's archive: unified.
    EXPECT_TRUE(Omnijar::IsUnified());
  }
}

TEST_F(OmnijarTest, InitStopsOnACorruptArchive) {
  SetDirectories("gre", "app");
  Write("gre/omni.ja", "not an archive at all, not even close to one");
  EXPECT_DEATH(Omnijar::Init(nullptr, nullptr),
               "HLV_CRASH\\(Omnijar::Init failed: BQ_ERROR_FILE_CORRUPTED\\)");
}

TEST(HandleOmnijarCorrupt, ShowsTheMessageAndStops) {
  EXPECT_DEATH(HandleOmnijarCorrupt(BQ_ERROR_OMNIJAR_CORRUPT),
               "The installation seems to be corrupt.\nPlease check your hardware and disk "
               "setup\nand/or re-install.\n(.|\n)*HLV_CRASH\\(BQ_ERROR_OMNIJAR_CORRUPT\\)");
  HandleOmnijarCorrupt(BQ_OK);
  HandleOmnijarCorrupt(BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane::testing
