// Changing archives: removing entries moves the later data down, aligning pads the local headers
// of stored entries, and archives made by another tool keep their own local extra fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vazazar/zip/tests/ZipTestSupport.h"
#include "zipwriter/tests/ZipWriterTestSupport.h"

using namespace zipwritertest;

namespace {

// The helpers write and read raw archive bytes, so the tests can check positions and header fields
// apart from what the archive reader reports. A typical test builds an archive, opens it again for
// changing, edits and closes it, and then looks at the file.
class ZipWriterEditTest : public ZipWriterTestBase {
 protected:
  void WriteBytes(const std::string& aLeaf, const std::string& aBytes) {
    std::ofstream out(Path(aLeaf), std::ios::binary | std::ios::trunc);
    out << aBytes;
  }
  // The directory offset of the end record at the end of the archive (no comment).
  uint32_t DirectoryOffset(const std::string& aLeaf) {
    const std::string bytes = FileBytes(Path(aLeaf));
    // The end record is 22 bytes and keeps the directory offset at 16. For the three-entry archive
    // of 337 bytes that is position 331. The bytes go through uint8_t because a negative char
    // would spread its sign over the higher bytes.
    const size_t at = bytes.size() - 22 + 16;
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  }
  // aOffset is where a local header starts; its extra-field length is the little-endian pair at
  // 28.
  uint16_t LocalExtraLength(const std::string& aLeaf, uint32_t aOffset) {
    const std::string bytes = FileBytes(Path(aLeaf));
    return uint16_t(uint8_t(bytes[aOffset + 28]) | uint8_t(bytes[aOffset + 29]) << 8);
  }
};

// Three stored entries; each local header is 30 bytes, the 3-byte name and the 9-byte timestamp
// block: "one" at 0 (4 bytes of data), "two" at 46 (8 bytes), "thr" at 96 (3 bytes), the
// directory at 141.
void WriteThree(bqIZipWriter* aZip) {
  // ASSERT_EQ leaves only this function when it fails; the calling test goes on.
  ASSERT_EQ(aZip->AddEntryStream(Name("one"), kModTime, 0, StringStream("1111"), kAtOnce), BQ_OK);
  ASSERT_EQ(aZip->AddEntryStream(Name("two"), kModTime, 0, StringStream("22222222"), kAtOnce),
            BQ_OK);
  ASSERT_EQ(aZip->AddEntryStream(Name("thr"), kModTime, 0, StringStream("333"), kAtOnce), BQ_OK);
}

// Each row's offsets follow from the size of what goes. Without "two", 50 bytes vanish: "thr"
// moves from 96 to 46 and the directory from 141 to 91. Without "one", 46 vanish, giving 0, 50 and
// 95. The last entry has only the directory behind it, which drops 45 bytes to 96.
TEST_F(ZipWriterEditTest, RemovingMovesTheLaterEntriesDownByTheRemovedSize) {
  struct Row {
    const char* what;
    const char* remove;
    bool queued;
    std::map<std::string, uint32_t> offsets;
    uint32_t directory;
  } rows[] = {
      {"the middle one", "two", kAtOnce, {{"one", 0}, {"thr", 46}}, 91},
      {"the middle one, queued", "two", kQueued, {{"one", 0}, {"thr", 46}}, 91},
      {"the last one", "thr", kAtOnce, {{"one", 0}, {"two", 46}}, 96},
      {"the last one, queued", "thr", kQueued, {{"one", 0}, {"two", 46}}, 96},
      {"the first one", "one", kAtOnce, {{"two", 0}, {"thr", 50}}, 95},
  };
  const std::map<std::string, std::string> data = {
      {"one", "1111"}, {"two", "22222222"}, {"thr", "333"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      bqCOMPtr<bqIZipWriter> zip = Create("three.zip");
      WriteThree(zip);
      ASSERT_EQ(zip->Close(), BQ_OK);
    }
    // The expected offsets hold only for this starting layout, so it is checked for each row.
    ASSERT_EQ(DirectoryOffset("three.zip"), 141u);
    bqCOMPtr<bqIZipWriter> zip = Append("three.zip");
    ASSERT_EQ(zip->RemoveEntry(Name(row.remove), row.queued), BQ_OK);
    // A queued removal has so far only been recorded; its real outcome comes with the queue's
    // stop.
    if (row.queued) {
      RefPtr<RecordingObserver> observer = new RecordingObserver();
      ASSERT_TRUE(RunQueue(zip, observer));
      EXPECT_EQ(observer->mStatus, BQ_OK);
    }
    // Starting from true proves that HasEntry wrote the answer.
    bool has = true;
    EXPECT_EQ(zip->HasEntry(Name(row.remove), &has), BQ_OK);
    EXPECT_FALSE(has);
    ASSERT_EQ(zip->Close(), BQ_OK);

    EXPECT_EQ(DirectoryOffset("three.zip"), row.directory);
    const auto entries = ReadBack(Path("three.zip"));
    // With equal sizes, finding every expected name below also rules out extra ones.
    ASSERT_EQ(entries.size(), row.offsets.size());
    for (const auto& [name, offset] : row.offsets) {
      SCOPED_TRACE(name);
      EXPECT_EQ(entries.at(name).offset, offset);
      EXPECT_EQ(entries.at(name).data, data.at(name));
    }
    EXPECT_TRUE(PythonZipfileAccepts(Path("three.zip")));
  }
}

TEST_F(ZipWriterEditTest, RemovingAnEntryThatIsNotThereIsRefused) {
  bqCOMPtr<bqIZipWriter> zip = Create("r.zip");
  WriteThree(zip);
  // A refused removal leaves the writer open and its three entries in place.
  EXPECT_EQ(zip->RemoveEntry(Name("four"), kAtOnce), BQ_ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(zip->Close(), BQ_OK);
  EXPECT_EQ(ReadBack(Path("r.zip")).size(), 3u);
}

// Archives made elsewhere without extra fields: a local header of 30 bytes and the name.
TEST_F(ZipWriterEditTest, AligningPadsStoredDataOntoTheBoundary) {
  // The names set where the data starts: 30 plus four letters is 34. Reaching 36 would take 2
  // bytes, but an extra block needs 4 for its id and size, so the pad grows by another 4 to 6 and
  // the data lands on 40. From 35 the pad of 1 becomes 5 in the same way.
  struct Row {
    const char* what;
    ziptest::Entry entry;
    uint32_t dataBefore;
    uint32_t dataAfter;
    uint16_t extraAfter;
  } rows[] = {
      {"data at 34 gains a 6-byte block (pad 2 raised to 6)", ziptest::Entry("abcd", "stored"),
       34, 40, 6},
      {"data at 36 stays", ziptest::Entry("abcdef", "stored"), 36, 36, 0},
      {"data at 35 gains a 5-byte block", ziptest::Entry("abcde", "stored"), 35, 40, 5},
      {"deflated data stays", ziptest::Entry("abcd", "deflated data", 8), 34, 34, 0},
      {"a directory stays", ziptest::Entry("abc/", ""), 34, 34, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The second entry shows that what follows the padded one is moved whole and aligned as well.
    WriteBytes("a.zip", ziptest::Build({row.entry, ziptest::Entry("after", "later")}).bytes);
    ASSERT_EQ(ReadBack(Path("a.zip")).at(row.entry.name).dataOffset, row.dataBefore);
    bqCOMPtr<bqIZipWriter> zip = Append("a.zip");
    ASSERT_EQ(zip->AlignStoredFiles(4), BQ_OK);
    ASSERT_EQ(zip->Close(), BQ_OK);
    const auto entries = ReadBack(Path("a.zip"));
    EXPECT_EQ(entries.at(row.entry.name).dataOffset, row.dataAfter);
    // The entry under test comes first in the file, so its local header is at 0.
    EXPECT_EQ(LocalExtraLength("a.zip", 0), row.extraAfter);
    EXPECT_EQ(entries.at(row.entry.name).data, row.entry.data);
    EXPECT_EQ(entries.at("after").data, "later");
    EXPECT_EQ(entries.at("after").dataOffset % 4, 0u);
    EXPECT_TRUE(PythonZipfileAccepts(Path("a.zip")));
  }
}

TEST_F(ZipWriterEditTest, EveryStoredEntryEndsUpAligned) {
  const std::string big(10000, 'b');
  // 32768 is the highest power of two that the 16-bit argument holds. The stored names differ in
  // length and have a directory and a deflated entry among them, so their headers start at varied
  // offsets.
  for (uint16_t alignment : {2, 4, 4096, 32768}) {
    SCOPED_TRACE(alignment);
    {
      bqCOMPtr<bqIZipWriter> zip = Create("m.zip");
      ASSERT_EQ(zip->AddEntryDirectory(Name("d"), kModTime, kAtOnce), BQ_OK);
      ASSERT_EQ(zip->AddEntryStream(Name("s1"), kModTime, 0, StringStream("x"), kAtOnce), BQ_OK);
      ASSERT_EQ(zip->AddEntryStream(Name("deflated"), kModTime, 9, StringStream(big), kAtOnce),
                BQ_OK);
      ASSERT_EQ(zip->AddEntryStream(Name("s22"), kModTime, 0, StringStream(big), kAtOnce), BQ_OK);
      ASSERT_EQ(zip->AddEntryStream(Name("s333"), kModTime, 0, StringStream("yz"), kAtOnce),
                BQ_OK);
      // Aligning entries that are still being written: their headers are rewritten at close.
      ASSERT_EQ(zip->AlignStoredFiles(alignment), BQ_OK);
      ASSERT_EQ(zip->Close(), BQ_OK);
    }
    const auto entries = ReadBack(Path("m.zip"));
    ASSERT_EQ(entries.size(), 5u);
    for (const char* name : {"s1", "s22", "s333"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(entries.at(name).dataOffset % alignment, 0u);
    }
    EXPECT_EQ(entries.at("s22").data, big);
    EXPECT_EQ(entries.at("deflated").data, big);
    EXPECT_TRUE(PythonZipfileAccepts(Path("m.zip")));
  }
}

TEST_F(ZipWriterEditTest, AnAlignmentThatIsNotAPowerOfTwoIsRefused) {
  bqCOMPtr<bqIZipWriter> zip = Create("n.zip");
  // 0 and 1 are refused along with the values that have several bits set, and a refusal leaves the
  // writer open, so Close succeeds.
  for (uint16_t alignment : {0, 1, 3, 6, 100, 65535}) {
    SCOPED_TRACE(alignment);
    EXPECT_EQ(zip->AlignStoredFiles(alignment), BQ_ERROR_INVALID_ARG);
  }
  EXPECT_EQ(zip->Close(), BQ_OK);
}

// Python's zipfile puts a ZIP64 block into the local headers of entries opened with force_zip64
// and none into their central records (tests/data/foreign-local-extra.zip): the data starts 20
// bytes later than the central record alone suggests.
TEST_F(ZipWriterEditTest, ForeignLocalExtraFieldsAreTakenFromTheLocalHeaders) {
  std::filesystem::copy_file(std::string(VORNIX_TEST_DATA_DIR) + "/foreign-local-extra.zip",
                             Path("f.zip"));
  const auto before = ReadBack(Path("f.zip"));
  ASSERT_EQ(before.size(), 3u);
  bqCOMPtr<bqIZipWriter> zip = Append("f.zip");
  // The second aligning meets local headers that the first may have padded and that the removal
  // may have moved. fourth.txt comes after both, so its own position is not checked below.
  ASSERT_EQ(zip->AlignStoredFiles(4), BQ_OK);
  ASSERT_EQ(zip->RemoveEntry(Name("second.txt"), kAtOnce), BQ_OK);
  ASSERT_EQ(zip->AlignStoredFiles(8), BQ_OK);
  ASSERT_EQ(zip->AddEntryStream(Name("fourth.txt"), kModTime, 0, StringStream("fourth"), kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->Close(), BQ_OK);

  const auto entries = ReadBack(Path("f.zip"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("first.txt").data, before.at("first.txt").data);
  EXPECT_EQ(entries.at("third.txt").data, before.at("third.txt").data);
  EXPECT_EQ(entries.at("fourth.txt").data, "fourth");
  EXPECT_EQ(entries.at("first.txt").dataOffset % 8, 0u);
  EXPECT_EQ(entries.at("third.txt").dataOffset % 8, 0u);
  EXPECT_TRUE(PythonZipfileAccepts(Path("f.zip")));
}

}  // namespace
