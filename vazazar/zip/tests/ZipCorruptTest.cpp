// Damaged archives: every bad offset, size, count and checksum gives the reader's error and no
// read outside the archive's bytes (the buffers are exact heap copies, watched by the sanitizer).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "vazazar/zip/bqZipArchive.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

using namespace ziptest;

namespace {

// Damages valid zip images in memory and checks how the archive reader answers. The table test
// edits an entry before Build or the finished bytes after it, opens the result through OpenExact,
// and compares the open result, the Test results and the returned buffers with the row. A second
// test spoils the prefetch length of a read-ahead image, and a third makes random edits and reads
// whatever still opens. In each test the ExactBuffer is declared ahead of the archive, so it is
// destroyed after it.
RefPtr<bqZipArchive> OpenExact(const ExactBuffer& aBuffer, bqresult* aResult) {
  RefPtr<bqZipHandle> handle;
  *aResult = bqZipHandle::Init(aBuffer.Data(), aBuffer.Size(), getter_AddRefs(handle));
  // Either stage can refuse the bytes. Both report through aResult, so a caller gets a null
  // archive together with the error that caused it.
  if (BQ_FAILED(*aResult)) {
    return nullptr;
  }
  return bqZipArchive::OpenArchive(handle, nullptr, false, aResult);
}

// 45 bytes of text and 3000 of one letter, 3045 in all. The long run deflates to far less than
// that, so compressed and real sizes cannot be mistaken for each other.
const std::string kData = "The quick brown fox jumps over the lazy dog. " + std::string(3000, 'z');

// Overwrites two existing bytes, low byte first, and never grows the string: aAt + 1 must already
// be inside it.
void SetLE16(std::string& aOut, size_t aAt, uint16_t aValue) {
  aOut[aAt] = char(aValue & 0xFF);
  aOut[aAt + 1] = char(aValue >> 8);
}

// Central record of the victim (the second entry): the first record is "good" (46 + 4 bytes).
constexpr size_t kVictimCentral = 46 + 4;

}  // namespace

// Each row spoils one thing and leaves the rest consistent. For example, the victim's central
// record is 46 + 6 bytes and ends where the 22-byte end record starts. A comment length of 22
// therefore makes the record swallow the end record exactly, and the walk reaches the end of the
// file without a terminator.
TEST(ZipCorrupt, DamagedArchivesAreRefused) {
  using EntryEdit = std::function<void(Entry&)>;
  using ByteEdit = std::function<void(Built&)>;
  // An entry edit runs before Build, so the builder lays out the archive around the wrong value. A
  // byte edit runs afterwards and can use the offsets recorded in Built. A row that needs one kind
  // passes a no-op for the other.
  const EntryEdit none = [](Entry&) {};
  const ByteEdit same = [](Built&) {};
  struct Row {
    const char* what;
    EntryEdit entryEdit;
    ByteEdit byteEdit;
    bqresult openResult;
    bqresult testResult;  // of the victim, when the archive opens
  } rows[] = {
      {"intact", none, same, BQ_OK, BQ_OK},
      {"end record truncated", none, [](Built& b) { b.bytes.resize(b.bytes.size() - 10); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"no end record and nothing at 4", none, [](Built& b) { b.bytes.resize(b.endStart); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"central directory past the end", none,
       [](Built& b) { SetLE32(b.bytes, b.endStart + 16, 0x7FFFFFF0); }, BQ_ERROR_FILE_CORRUPTED,
       BQ_OK},
      {"central offset 0", none, [](Built& b) { SetLE32(b.bytes, b.endStart + 16, 0); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"central offset into the data", none, [](Built& b) { SetLE32(b.bytes, b.endStart + 16, 7); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      // The entry count is not trusted: the records themselves are walked to the terminator.
      {"entry count larger than the directory", none,
       [](Built& b) {
         // The end record holds the count twice, at 8 and 10. Both are changed, so the two fields
         // still agree with each other.
         SetLE16(b.bytes, b.endStart + 8, 500);
         SetLE16(b.bytes, b.endStart + 10, 500);
       },
       BQ_OK, BQ_OK},
      {"central record cut short", none,
       [](Built& b) { b.bytes.resize(b.centralStart + kVictimCentral + 30); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"name length past the end", none,
       [](Built& b) { SetLE16(b.bytes, b.centralStart + kVictimCentral + 28, 1000); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"extra length past the end", none,
       [](Built& b) { SetLE16(b.bytes, b.centralStart + kVictimCentral + 30, 0xFFFF); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"comment length reaching the end", none,
       [](Built& b) { SetLE16(b.bytes, b.centralStart + kVictimCentral + 32, 22); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"name length 0", none,
       [](Built& b) { SetLE16(b.bytes, b.centralStart + kVictimCentral + 28, 0); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"unknown record in the directory", none,
       [](Built& b) { SetLE32(b.bytes, b.centralStart + kVictimCentral, 0x12345678); },
       BQ_ERROR_FILE_CORRUPTED, BQ_OK},
      {"local header out of bounds", [](Entry& e) { e.localOffset = 0x7FFFFF00; }, same, BQ_OK,
       BQ_ERROR_FILE_CORRUPTED},
      {"local header at the last bytes", [](Entry& e) { e.localOffset = 0xFFFFFFFF; }, same, BQ_OK,
       BQ_ERROR_FILE_CORRUPTED},
      {"local signature wrong", none, [](Built& b) { SetLE32(b.bytes, b.localStarts[1], 0); },
       BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"local name length past the end", none,
       [](Built& b) { SetLE16(b.bytes, b.localStarts[1] + 26, 0xFFFF); }, BQ_OK,
       BQ_ERROR_FILE_CORRUPTED},
      {"compressed size past the mapping", [](Entry& e) { e.compressedSize = 0x7FFFFFFF; }, same,
       BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"compressed size just past the end", none,
       [](Built& b) {
         // The victim's data follows its 30-byte local header and 6-byte name; there is no local
         // extra. The size written below is the number of bytes from there to the end of the file
         // plus one, the smallest value that overruns.
         const uint32_t dataOffset = uint32_t(b.localStarts[1] + 30 + 6);
         SetLE32(b.bytes, b.centralStart + kVictimCentral + 20,
                 uint32_t(b.bytes.size()) - dataOffset + 1);
       },
       BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"bad CRC (deflated)", [](Entry& e) { e.crc = 0xDEADBEEF; }, same, BQ_OK,
       BQ_ERROR_FILE_CORRUPTED},
      {"bad CRC (stored)",
       [](Entry& e) {
         // With method 0 the builder stores the data as it is, so the checksum is the one thing
         // wrong here. Build writes this crc into both the local and the central header.
         e.method = 0;
         e.crc = 0xDEADBEEF;
       },
       same, BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"inflate error", [](Entry& e) { e.payload = std::string("\xff\xfe\xfd\xfc garbage", 12); },
       same, BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"deflate stream cut short", [](Entry& e) { e.payload = RawDeflate(e.data).substr(0, 20); },
       same, BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"inflates to more than declared", [](Entry& e) { e.realSize = uint32_t(e.data.size() - 1); },
       same, BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"inflates to less than declared",
       [](Entry& e) { e.realSize = uint32_t(e.data.size() + 100); }, same, BQ_OK,
       BQ_ERROR_FILE_CORRUPTED},
      {"stored sizes differ",
       [](Entry& e) {
         // A stored entry must have equal sizes. Here the central record says 3045 bytes
         // compressed and 3046 real.
         e.method = 0;
         e.realSize = uint32_t(e.data.size() + 1);
       },
       same, BQ_OK, BQ_ERROR_FILE_CORRUPTED},
      {"unknown method", [](Entry& e) { e.method = 12; }, same, BQ_OK, BQ_ERROR_FILE_CORRUPTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Entry> entries = {Entry("good", "fine"), Entry("victim", kData, 8)};
    // The second entry is the victim; "good" stays untouched so that the checks below can show
    // that damage does not spread.
    row.entryEdit(entries[1]);
    Built built = Build(entries);
    row.byteEdit(built);
    ExactBuffer buffer(built.bytes);
    bqresult rv = BQ_OK;
    RefPtr<bqZipArchive> zip = OpenExact(buffer, &rv);
    EXPECT_EQ(rv, row.openResult);
    // The pointer and the result code must agree: an archive comes back exactly when the open
    // result is BQ_OK. An assertion is used because the code below depends on it.
    ASSERT_EQ(bool(zip), row.openResult == BQ_OK);
    if (!zip) {
      continue;
    }
    EXPECT_EQ(zip->Test("victim"), row.testResult);
    // The empty name tests the whole archive. "good" is intact, so the answer must be the
    // victim's.
    EXPECT_EQ(zip->Test(""), row.testResult);
    bqZipItemPtr victim(zip, "victim", true);
    // A damaged entry must give no buffer at all, not a partly filled one. This includes the rows
    // where just the checksum is wrong.
    EXPECT_EQ(victim.Buffer() != nullptr, row.testResult == BQ_OK);
    bqZipItemPtr good(zip, "good", true);
    // Whatever happened to the victim, its neighbour in the same archive must still be readable.
    ASSERT_TRUE(good.Buffer());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(good.Buffer()), good.Length()), "fine");
  }
}

// Only the leading length is wrong; the central directory at 4 and the data are intact. The reader
// must therefore limit the prefetch and open the archive normally, not refuse it.
TEST(ZipCorrupt, ReadAheadLayoutWithBadLengthIsBounded) {
  std::vector<Entry> entries = {Entry("a", kData, 8)};
  Built built = Build(entries, Layout::ReadAhead);
  SetLE32(built.bytes, 0, 0xFFFFFFF0);  // prefetch length far past the end
  ExactBuffer buffer(built.bytes);
  RefPtr<bqZipHandle> handle;
  ASSERT_EQ(bqZipHandle::Init(buffer.Data(), buffer.Size(), getter_AddRefs(handle)), BQ_OK);
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(handle, nullptr, true);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->Test(""), BQ_OK);
}

// Random damage to a valid archive must never crash or read outside it, whatever the reader
// then answers.
TEST(ZipCorrupt, MutatedArchivesNeverCrash) {
  // A complete archive used as an entry of the outer one, so that damage can also reach the nested
  // open at the end of each round.
  const std::string inner = Build({Entry("in/x", kData, 8), Entry("in/y", "y")}).bytes;
  std::vector<Entry> entries = {
      Entry("stored.txt", "stored"),
      Entry("deep/er/deflated.txt", kData, 8),
      Entry("dir/", ""),
      Entry("stamped", "t").WithCentralExtra(Timestamp(1, 99) + Extra(1, "zz")),
      Entry("inner.zip", inner, 8),
      Entry("empty", "", 8),
  };
  const Built base = Build(entries);
  // A damaged nested entry may claim any size; keep the whole-entry buffers small.
  const uint32_t savedLimit = ZipMaxNestedEntrySize();
  SetZipMaxNestedEntrySize(1u << 20);
  // The fixed seed makes every run produce the same 3000 damaged archives, so a failing round can
  // be repeated. Adding or removing a call to random changes all the rounds after it.
  std::mt19937 random(20261219);
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from a fresh copy, so damage does not pile up from one round to the next.
    std::string bytes = base.bytes;
    const int edits = 1 + int(random() % 8);
    for (int i = 0; i < edits; ++i) {
      // Half the edits go to the central directory and end record, where the structure is.
      size_t at = (random() & 1) ? base.centralStart + random() % (bytes.size() - base.centralStart)
                                 : random() % bytes.size();
      // The new byte may equal the old one, so a round can leave the archive unchanged.
      bytes[at] = char(random());
    }
    // About one round in sixteen also cuts the file, to any length from 0 up to one byte less than
    // the full size.
    if (random() % 16 == 0) {
      bytes.resize(random() % bytes.size());
    }
    ExactBuffer buffer(bytes);
    bqresult rv;
    RefPtr<bqZipArchive> zip = OpenExact(buffer, &rv);
    // Being refused is a valid answer here; the round has then done its work.
    if (!zip) {
      continue;
    }
    bqZipFind* find = nullptr;
    if (zip->FindInit(nullptr, &find) == BQ_OK) {
      const char* name;
      uint16_t length;
      while (find->FindNext(&name, &length) == BQ_OK) {
        // FindNext gives a pointer and a length, while GetItem takes a terminated string, hence
        // the copy. A name with a NUL inside is cut at that byte in the lookup and may not be
        // found.
        std::string copy(name, length);
        bqZipItem* item = zip->GetItem(copy.c_str());
        if (!item) {
          continue;  // names with a NUL byte
        }
        (void)item->LastModTime();
        (void)item->Mode();
        (void)zip->GetDataOffset(item);
        if (item->RealSize() <= (1u << 20)) {
          bqZipItemPtr entry(zip, copy.c_str(), true);
          // Reading the last byte proves that the buffer really is as long as Length claims. The
          // volatile keeps the compiler from dropping the read.
          if (entry.Buffer() && entry.Length()) {
            volatile uint8_t last = entry.Buffer()[entry.Length() - 1];
            (void)last;
          }
        } else {
          // A damaged size may claim gigabytes: stream it rather than allocate it.
          uint8_t small[4096];
          bqZipCursor cursor(item, zip, small, sizeof(small), true);
          uint32_t count = 0;
          const uint8_t* block;
          // A null block means an error and a zero count means the end; either one stops the loop.
          // The output goes through the 4096-byte buffer whatever size the entry claims.
          while ((block = cursor.Copy(&count)) && count > 0) {
          }
        }
      }
      // FindInit hands the search to its caller, who has to delete it.
      delete find;
    }
    (void)zip->Test("");
    RefPtr<bqZipHandle> nested;
    // The nested open may fail for a damaged entry or one above the limit set earlier. Both are
    // accepted.
    if (BQ_SUCCEEDED(bqZipHandle::Init(zip, "inner.zip", getter_AddRefs(nested)))) {
      RefPtr<bqZipArchive> innerZip = bqZipArchive::OpenArchive(nested, nullptr, false);
      if (innerZip) {
        (void)innerZip->Test("");
      }
    }
  }
  // The loop above has no early return, so the saved limit is always put back. An ASSERT macro
  // added there would return from the test and skip this line.
  SetZipMaxNestedEntrySize(savedLimit);
}
