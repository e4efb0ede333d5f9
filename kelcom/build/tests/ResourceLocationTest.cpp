/*
 * Checks how a resource location names, resolves and reads its target in three forms: a plain
 * file, an entry of an archive file, and an entry of an archive that is itself stored inside
 * another. The fixture writes the files and opens the outer and nested archives once per test, and
 * the cases build locations on top of them. Reading goes from the location to a data object, which
 * gives first the size and then the bytes, and errors from each stage are compared with exact
 * result codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/build/ResourceLocation.h"
#include "kelcom/build/tests/BuildTestSupport.h"

namespace halvane::testing {
namespace {

// Provides one inner archive in two places: as plain.ja on disk and as the entry omni.ja inside
// the file omni.ja. The same content can thus be reached directly or through nesting.
class ResourceLocationTest : public ScratchDirTest {
 public:
  void SetUp() override {
    ScratchDirTest::SetUp();
    mInner = MakeZip(
        {{"chrome/a.manifest", "content a a/\n"}, {"big.txt", std::string(5000, 'q'), true}});
    Write("omni.ja", MakeZip({{"omni.ja", mInner}, {"top.txt", "top level", true}}));
    Write("plain.ja", mInner);
    Write("dir/file.txt", "plain bytes");
    mOuter = bqZipArchive::OpenArchive(WindowsPath(Root() + "/omni.ja").c_str(), false);
    ASSERT_TRUE(mOuter);
    RefPtr<bqZipHandle> handle;
    // The nested archive is opened from a handle on an entry of the outer one, so mOuter has to be
    // open first.
    ASSERT_EQ(bqZipHandle::Init(mOuter, "omni.ja", getter_AddRefs(handle)), BQ_OK);
    mNested = bqZipArchive::OpenArchive(handle, nullptr, false);
    ASSERT_TRUE(mNested);
  }
  void TearDown() override {
    // The archives are let go, inner before outer, ahead of the base class's own teardown; as
    // members they would otherwise live on until the fixture is destroyed.
    mNested = nullptr;
    mOuter = nullptr;
    ScratchDirTest::TearDown();
  }

  // Opens, sizes and copies in turn, and skips the remaining steps after the first failure. With
  // aResult the caller judges the code; without it any failure fails the test. The returned bytes
  // mean something only on success.
  std::string ReadAll(const ResourceLocation& aLocation, bqresult* aResult = nullptr) {
    ResourceData data;
    bqresult rv = aLocation.OpenData(data);
    uint32_t size = 0;
    if (BQ_SUCCEEDED(rv)) {
      rv = data.GetSize(&size);
    }
    std::string bytes(size, '\0');
    if (BQ_SUCCEEDED(rv)) {
      rv = data.CopyTo(bytes.data(), size);
    }
    if (aResult) {
      *aResult = rv;
    } else {
      EXPECT_EQ(rv, BQ_OK);
    }
    return bytes;
  }

  std::string mInner;
  RefPtr<bqZipArchive> mOuter;
  RefPtr<bqZipArchive> mNested;
};

TEST_F(ResourceLocationTest, RelativeLocations) {
  // The relative path replaces what follows the last slash of the entry, so "chrome/a.manifest"
  // with "b.manifest" gives "chrome/b.manifest". An entry without a slash is replaced whole, and
  // an empty relative path keeps the source entry unchanged.
  const struct {
    const char* mEntry;
    const char* mRelative;
    const char* mExpected;
  } kCases[] = {
      {"chrome/a.manifest", "b.manifest", "chrome/b.manifest"},
      {"a.manifest", "b.manifest", "b.manifest"},
      {"chrome/a.manifest", "sub/c.manifest", "chrome/sub/c.manifest"},
      {"chrome/a.manifest", "", "chrome/a.manifest"},
  };
  for (const auto& c : kCases) {
    ResourceLocation source(mNested, c.mEntry);
    ResourceLocation target;
    target.InitRelative(source, bqDependentCString(c.mRelative));
    EXPECT_EQ(Narrow(target.EntryPath()), c.mExpected) << c.mEntry << " + " << c.mRelative;
    EXPECT_EQ(target.BaseZip(), mNested.get());
    EXPECT_EQ(target.BaseFile(), nullptr);
  }

  // A plain file: the path goes below the file's directory, with backslashes.
  ResourceLocation file(FileFor(Root() + "/dir/file.txt"));
  ResourceLocation sibling;
  sibling.InitRelative(file, bqDependentCString("sub/x.manifest"));
  ASSERT_TRUE(sibling.BaseFile());
  bqString path;
  EXPECT_EQ(sibling.BaseFile()->GetPath(path), BQ_OK);
  const std::u16string expected = WindowsPath(Root() + "/dir/sub/x.manifest");
  EXPECT_TRUE(path.EqualsString(bqString(expected.data(), uint32_t(expected.size()))));
  EXPECT_FALSE(sibling.IsZip());
}

TEST_F(ResourceLocationTest, UriTexts) {
  bqCString text;
  ResourceLocation(FileFor(Root() + "/dir/file.txt")).GetUriText(text);
  EXPECT_EQ(Narrow(text), FileURL("dir/file.txt"));

  // Emptied before each use so that no expectation depends on text left by the previous call.
  text.Truncate();
  ResourceLocation(FileFor(Root() + "/plain.ja"), "chrome/a.manifest").GetUriText(text);
  EXPECT_EQ(Narrow(text), "jar:" + FileURL("plain.ja") + "!/chrome/a.manifest");

  text.Truncate();
  ResourceLocation(mNested, "chrome/a.manifest").GetUriText(text);
  // Each archive level adds one "jar:" in front and one "!/" behind, so two levels give two of
  // both.
  EXPECT_EQ(Narrow(text), "jar:jar:" + FileURL("omni.ja") + "!/omni.ja!/chrome/a.manifest");

  // Characters a URL cannot carry are escaped.
  Write("a b;c.txt", "x");
  text.Truncate();
  ResourceLocation(FileFor(Root() + "/a b;c.txt")).GetUriText(text);
  // The space becomes %20 and the semicolon %3b, with lower-case hexadecimal digits.
  EXPECT_EQ(Narrow(text), FileURL("a%20b%3bc.txt"));
}

TEST_F(ResourceLocationTest, BaseFiles) {
  // For a nested entry the base file is the outermost archive on disk. A default-constructed
  // location has none and gives null.
  bqCOMPtr<bqIFile> base = ResourceLocation(mNested, "chrome/a.manifest").GetBaseFile();
  ASSERT_TRUE(base);
  bool same = false;
  ASSERT_EQ(base->Equals(FileFor(Root() + "/omni.ja"), &same), BQ_OK);
  EXPECT_TRUE(same);
  EXPECT_FALSE(ResourceLocation().GetBaseFile());
}

TEST_F(ResourceLocationTest, ReadsFilesAndEntries) {
  EXPECT_EQ(ReadAll(ResourceLocation(FileFor(Root() + "/dir/file.txt"))), "plain bytes");
  EXPECT_EQ(ReadAll(ResourceLocation(mNested, "big.txt")), std::string(5000, 'q'));
  EXPECT_EQ(ReadAll(ResourceLocation(mOuter, "top.txt")), "top level");
  // An archive opened on demand from its file.
  EXPECT_EQ(ReadAll(ResourceLocation(FileFor(Root() + "/plain.ja"), "chrome/a.manifest")),
            "content a a/\n");
}

TEST_F(ResourceLocationTest, ReadFailures) {
  bqresult rv = BQ_OK;
  ReadAll(ResourceLocation(mNested, "missing.txt"), &rv);
  EXPECT_EQ(rv, BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  // Naming an entry inside a file that is not an archive gives the same code as a missing entry,
  // whereas a missing plain file has its own code.
  ReadAll(ResourceLocation(FileFor(Root() + "/dir/file.txt"), "x"), &rv);
  EXPECT_EQ(rv, BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  ReadAll(ResourceLocation(FileFor(Root() + "/dir/none.txt")), &rv);
  EXPECT_EQ(rv, BQ_ERROR_FILE_NOT_FOUND);

  ResourceData empty;
  uint32_t size = 0;
  EXPECT_EQ(empty.GetSize(&size), BQ_ERROR_NOT_INITIALIZED);
  char buffer[4];
  EXPECT_EQ(empty.CopyTo(buffer, sizeof(buffer)), BQ_ERROR_NOT_INITIALIZED);

  // A stored entry whose bytes no longer match its CRC.
  std::string zip = MakeZip({{"x.txt", "hello world"}});
  // The entry name does not contain "hello", so the search lands in the stored data. Changing one
  // byte keeps all lengths and offsets valid and leaves only the checksum wrong.
  zip[zip.find("hello")] = 'j';
  Write("bad.ja", zip);
  ReadAll(ResourceLocation(FileFor(Root() + "/bad.ja"), "x.txt"), &rv);
  EXPECT_EQ(rv, BQ_ERROR_FILE_CORRUPTED);

  // A file that is shorter than the length asked for.
  ResourceData data;
  ASSERT_EQ(ResourceLocation(FileFor(Root() + "/dir/file.txt")).OpenData(data), BQ_OK);
  char big[64];
  // The file holds 11 bytes and 64 are asked for; a short read must be reported as an error and
  // not as a partial success.
  EXPECT_EQ(data.CopyTo(big, sizeof(big)), BQ_ERROR_FILE_CORRUPTED);
}

TEST_F(ResourceLocationTest, CopiesAndMovesKeepTheirParts) {
  ResourceLocation original(mNested, "chrome/a.manifest");
  ResourceLocation copy(original);
  EXPECT_EQ(copy.BaseZip(), mNested.get());
  EXPECT_EQ(Narrow(copy.EntryPath()), "chrome/a.manifest");
  ResourceLocation moved(std::move(copy));
  EXPECT_EQ(moved.BaseZip(), mNested.get());
  // The moved-from object is inspected on purpose: a move must leave it without archive and entry
  // path.
  EXPECT_EQ(copy.BaseZip(), nullptr);
  EXPECT_TRUE(copy.EntryPath().IsEmpty());
  // Initialising again with a plain file must drop the archive held before, or IsZip would still
  // answer true.
  moved.Init(FileFor(Root() + "/dir/file.txt"));
  EXPECT_EQ(moved.BaseZip(), nullptr);
  EXPECT_FALSE(moved.IsZip());
}

}  // namespace
}  // namespace halvane::testing
