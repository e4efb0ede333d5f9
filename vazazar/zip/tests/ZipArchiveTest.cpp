// Reading well-formed archives: entries by name and by search, implied directories, times,
// package headers, the read-ahead layout, nested archives, mapped files and extraction.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <deque>
#include <set>
#include <string>

#include "vazazar/zip/bqZipArchive.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

using namespace ziptest;

namespace {

// Caller memory must outlive the archive: the bytes are kept, as exact heap copies, for the
// program's life.
RefPtr<bqZipArchive> OpenMemory(const std::string& aBytes, bool aIsOmnijar = false,
                                bqresult* aResult = nullptr) {
  // A deque is used because growing it at the end leaves existing elements where they are, so a
  // reference to an earlier buffer stays valid while later calls add more.
  static std::deque<ExactBuffer> sKept;
  const ExactBuffer& buffer = sKept.emplace_back(aBytes);
  RefPtr<bqZipHandle> handle;
  bqresult rv = bqZipHandle::Init(buffer.Data(), buffer.Size(), getter_AddRefs(handle));
  if (BQ_FAILED(rv)) {
    // Either step can fail. A failed Init is reported here, and later failures are written by
    // OpenArchive through the same pointer, so callers see one result code for both.
    if (aResult) {
      *aResult = rv;
    }
    return nullptr;
  }
  return bqZipArchive::OpenArchive(handle, nullptr, aIsOmnijar, aResult);
}

// Reads a whole entry through bqZipItemPtr and copies it out, so the result outlives the entry's
// buffer. A missing or unreadable entry gives "<null>", which keeps it distinct from an empty
// entry, whose result is "".
std::string Contents(bqZipArchive* aZip, const char* aName, bool aDoCRC = true) {
  bqZipItemPtr entry(aZip, aName, aDoCRC);
  if (!entry.Buffer()) {
    return "<null>";
  }
  return std::string(reinterpret_cast<const char*>(entry.Buffer()), entry.Length());
}

// Collects the names a search yields; a null pattern lists everything. The set drops the order of
// the listing, so callers compare contents only, and the insert check below still catches a name
// reported twice.
std::set<std::string> AllNames(bqZipArchive* aZip, const char* aPattern = nullptr) {
  std::set<std::string> names;
  bqZipFind* find = nullptr;
  EXPECT_EQ(aZip->FindInit(aPattern, &find), BQ_OK);
  const char* name;
  uint16_t length;
  while (find && find->FindNext(&name, &length) == BQ_OK) {
    // The name is built from pointer and length, so nothing here depends on a terminating NUL.
    EXPECT_TRUE(names.insert(std::string(name, length)).second) << "listed twice";
  }
  // The caller owns the search object. Deleting null is harmless, which covers a FindInit that
  // failed.
  delete find;
  return names;
}

// Widens one char at a time, which is correct for ASCII only; multi-byte text would come out
// wrong.
std::u16string Widen(const char* aAscii) {
  std::u16string out;
  for (; *aAscii; ++aAscii) {
    out.push_back(char16_t(*aAscii));
  }
  return out;
}

// Turns a wall-clock time in the process's current zone into microseconds since 1970, the unit of
// LastModTime. Example: 2019, 7, 14 becomes tm_year 119, tm_mon 6, tm_mday 14, because struct tm
// counts years from 1900 and months from 0.
int64_t LocalMicroseconds(int aYear, int aMonth, int aDay, int aHour, int aMin, int aSec) {
  struct tm t = {};
  t.tm_year = aYear - 1900;
  t.tm_mon = aMonth - 1;
  t.tm_mday = aDay;
  t.tm_hour = aHour;
  t.tm_min = aMin;
  t.tm_sec = aSec;
  // A negative value makes mktime work out for itself whether daylight time applies on that date;
  // 0 would force standard time and shift summer dates by an hour.
  t.tm_isdst = -1;
  return int64_t(mktime(&t)) * 1000000;
}

// 5000 + 4 + 3000 = 8004 bytes. The long runs deflate well, and the distinct middle and ending
// make lost or reordered output show up in a comparison.
const std::string kLong = std::string(5000, 'x') + "tail" + std::string(3000, 'y');

// Covers both methods, each with and without data, plus a stored directory. Because "docs/" has an
// entry of its own, "docs/read.me" does not cause a synthetic one. Several tests look entries up
// by these names, and one relies on "stored.txt" being first.
std::vector<Entry> MixedEntries() {
  return {
      Entry("stored.txt", "plain stored text"),
      Entry("deflated.txt", kLong, 8),
      Entry("empty-stored", ""),
      Entry("empty-deflated", "", 8),
      Entry("docs/", "").WithModeLow(0xED),
      Entry("docs/read.me", "read me", 8),
  };
}

}  // namespace

// Runs the same checks over all four combinations of file layout and omnijar flag, since neither
// may change what a caller reads.
TEST(ZipArchive, ReadsStoredDeflatedEmptyAndDirectoryEntries) {
  for (Layout layout : {Layout::Normal, Layout::ReadAhead}) {
    for (bool omnijar : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "read-ahead " << (layout == Layout::ReadAhead) << " omnijar " << omnijar);
      const std::string bytes = Build(MixedEntries(), layout).bytes;
      RefPtr<bqZipArchive> zip = OpenMemory(bytes, omnijar);
      ASSERT_TRUE(zip);
      for (const Entry& e : MixedEntries()) {
        SCOPED_TRACE(e.name);
        bqZipItem* item = zip->GetItem(e.name.c_str());
        ASSERT_TRUE(item);
        EXPECT_FALSE(item->IsSynthetic());
        EXPECT_EQ(item->RealSize(), e.data.size());
        EXPECT_EQ(item->Compression(), e.method);
        EXPECT_EQ(item->CRC32(), Crc(e.data));
        EXPECT_EQ(item->IsDirectory(), e.name.back() == '/');
        EXPECT_EQ(Contents(zip, e.name.c_str()), e.data);
        EXPECT_EQ(zip->Test(e.name.c_str()), BQ_OK);
      }
      // An empty name is accepted although no entry is called that, while a name that is merely
      // absent is an error.
      EXPECT_EQ(zip->Test(""), BQ_OK);
      EXPECT_EQ(zip->Test("missing"), BQ_ERROR_FILE_NOT_FOUND);
    }
  }
}

TEST(ZipArchive, StoredEntriesAreHandedOutInPlace) {
  const Built built = Build(MixedEntries());
  RefPtr<bqZipArchive> zip = OpenMemory(built.bytes);
  ASSERT_TRUE(zip);
  bqZipItem* item = zip->GetItem("stored.txt");
  const uint32_t offset = zip->GetDataOffset(item);
  // Data follows the 30-byte fixed part of the local header and the name. For "stored.txt" that is
  // 30 + 10 = 40 bytes past the header's start, as this entry has no local extra field.
  EXPECT_EQ(offset, built.localStarts[0] + 30 + strlen("stored.txt"));
  EXPECT_EQ(zip->GetData(item), zip->GetFD()->mFileData + offset);
  EXPECT_EQ(memcmp(zip->GetData(item), "plain stored text", 17), 0);
  bqZipItemPtr entry(zip, "stored.txt", true);
  // Pointer equality, not just equal bytes: a stored entry must come back as a view into the
  // archive's memory without a copy.
  EXPECT_EQ(entry.Buffer(), zip->GetData(item));
}

// The ten extra bytes exist only in the local header, so the data offset has to come from the
// lengths stored there: 30 + 5 + 10 = 45. Using the central directory's lengths would give 35 and
// start reading inside the extra field.
TEST(ZipArchive, LocalHeaderMayDifferFromCentral) {
  std::vector<Entry> entries = {Entry("a.txt", "payload").WithLocalExtra("0123456789")};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Contents(zip, "a.txt"), "payload");
}

TEST(ZipArchive, CopyModeReadsThroughTheCallersBuffer) {
  RefPtr<bqZipArchive> zip = OpenMemory(Build(MixedEntries()).bytes);
  ASSERT_TRUE(zip);
  for (const char* name : {"stored.txt", "deflated.txt"}) {
    bqZipItem* item = zip->GetItem(name);
    // The buffer holds the full uncompressed size, so a single Copy call can deliver the whole
    // entry.
    std::string buffer(item->RealSize(), '\0');
    bqZipCursor cursor(item, zip, reinterpret_cast<uint8_t*>(buffer.data()),
                       uint32_t(buffer.size()), true);
    uint32_t count = 0;
    const uint8_t* block = cursor.Copy(&count);
    // Stored data could be handed out in place, but in copy mode the returned block must be the
    // caller's buffer for both methods.
    ASSERT_EQ(block, reinterpret_cast<const uint8_t*>(buffer.data())) << name;
    EXPECT_EQ(count, item->RealSize());
  }
  // Deflated data in small steps: the CRC is compared when the data ends.
  bqZipItem* item = zip->GetItem("deflated.txt");
  // Much smaller than the entry: 8004 bytes at no more than 100 per call need at least 81 reads,
  // so inflate state has to carry over between calls.
  uint8_t small[100];
  bqZipCursor cursor(item, zip, small, sizeof(small), true);
  std::string out;
  uint32_t count = 0;
  const uint8_t* block;
  // The loop stops on a null block, which is a failure, or on a count of zero, which is the end of
  // the data. The check after it tells the two apart.
  while ((block = cursor.Read(&count)) && count > 0) {
    out.append(reinterpret_cast<const char*>(block), count);
  }
  EXPECT_TRUE(block);
  EXPECT_EQ(out, kLong);
}

TEST(ZipArchive, LaterDuplicateWins) {
  std::vector<Entry> entries = {Entry("same", "first"), Entry("same", "second")};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Contents(zip, "same"), "second");
}

TEST(ZipArchive, ImpliedDirectoriesAreSynthesised) {
  // With the packing used in ModificationTimes, 0x5000 is 10 << 11, or 10:00, and 0x21 is 1
  // January 1980. The directories below are expected at midnight, so they do not inherit the time
  // of the file that implies them.
  std::vector<Entry> entries = {Entry("a/b/c.txt", "c").WithDosTime(0x5000, 0x21)};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  // A directory is found only with its trailing slash, and the root gets no entry.
  EXPECT_FALSE(zip->GetItem("a"));
  EXPECT_FALSE(zip->GetItem(""));
  for (const char* dir : {"a/", "a/b/"}) {
    SCOPED_TRACE(dir);
    bqZipItem* item = zip->GetItem(dir);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->IsSynthetic());
    EXPECT_TRUE(item->IsDirectory());
    EXPECT_EQ(item->NameLength(), strlen(dir));
    EXPECT_EQ(item->Size(), 0u);
    EXPECT_EQ(item->RealSize(), 0u);
    EXPECT_EQ(item->Mode(), 0755);
    EXPECT_EQ(item->LastModTime(), LocalMicroseconds(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(zip->Test(dir), BQ_OK);
  }
  EXPECT_EQ(AllNames(zip), (std::set<std::string>{"a/", "a/b/", "a/b/c.txt"}));
}

// Unlike "a/b/c.txt", where each slash ends a directory, the empty component between two slashes
// yields none of its own.
TEST(ZipArchive, DoubleSlashMakesOnlyTheFullPrefix) {
  std::vector<Entry> entries = {Entry("a//b", "b")};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->GetItem("a//"));
  EXPECT_FALSE(zip->GetItem("a/"));
}

TEST(ZipArchive, StoredDirectoriesAreNotDuplicated) {
  std::vector<Entry> entries = {Entry("d/", ""), Entry("d/e/f", "f")};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  EXPECT_FALSE(zip->GetItem("d/")->IsSynthetic());
  EXPECT_TRUE(zip->GetItem("d/e/")->IsSynthetic());
  // AllNames also fails if "d/" is listed twice, once as stored and once as implied by "d/e/f".
  EXPECT_EQ(AllNames(zip), (std::set<std::string>{"d/", "d/e/", "d/e/f"}));
}

TEST(ZipArchive, FindByPlainNameAndWildcard) {
  std::vector<Entry> entries = {Entry("x/one.txt", "1"), Entry("x/two.txt", "2"),
                                Entry("x/three.js", "3"), Entry("ONE.TXT", "4")};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  struct Row {
    const char* pattern;
    std::set<std::string> expected;
  } rows[] = {
      {"x/one.txt", {"x/one.txt"}},
      {"x/one", {}},
      {"*.txt", {"x/one.txt", "x/two.txt"}},
      {"x/*", {"x/one.txt", "x/two.txt", "x/three.js", "x/"}},
      {"x/t*~*.js", {"x/two.txt"}},
      {"x/(one|three).*", {"x/one.txt", "x/three.js"}},
      {"*/[ot]??.txt", {"x/one.txt", "x/two.txt"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AllNames(zip, row.pattern), row.expected) << row.pattern;
  }
  // Starts as a non-null junk value to prove that a failing FindInit resets it; a caller that
  // deletes the result unconditionally, as AllNames does, depends on that.
  bqZipFind* find = reinterpret_cast<bqZipFind*>(1);
  EXPECT_EQ(zip->FindInit("[abc", &find), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(find, nullptr);
  EXPECT_EQ(zip->FindInit(nullptr, nullptr), BQ_ERROR_INVALID_ARG);
}

TEST(ZipArchive, ExhaustedSearchStaysExhaustedAndReleasesTheArchive) {
  RefPtr<bqZipArchive> zip = OpenMemory(Build(MixedEntries()).bytes);
  ASSERT_TRUE(zip);
  bqZipFind* find = nullptr;
  // A pattern that matches nothing is not an error here; the search reports it on the first
  // FindNext.
  ASSERT_EQ(zip->FindInit("nothing-matches", &find), BQ_OK);
  zip = nullptr;  // the find keeps the archive alive
  const char* name;
  uint16_t length;
  EXPECT_EQ(find->FindNext(&name, &length), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(find->FindNext(&name, &length), BQ_ERROR_FILE_NOT_FOUND);
  // Arguments are checked even once the search is exhausted, so this gives a different code from
  // the calls above.
  EXPECT_EQ(find->FindNext(nullptr, &length), BQ_ERROR_INVALID_ARG);
  delete find;
}

// 1024 bytes is the longest accepted name. One byte more makes opening the whole archive fail,
// rather than just hiding that entry.
TEST(ZipArchive, NameLengthLimits) {
  const std::string longest(1024, 'n');
  RefPtr<bqZipArchive> zip = OpenMemory(Build({Entry(longest, "ok")}).bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Contents(zip, longest.c_str()), "ok");
  bqresult rv = BQ_OK;
  EXPECT_FALSE(OpenMemory(Build({Entry(longest + "n", "no")}).bytes, false, &rv));
  EXPECT_EQ(rv, BQ_ERROR_FILE_CORRUPTED);
}

TEST(ZipArchive, ModificationTimes) {
  // DOS date: years since 1980 from bit 9, month from bit 5, day below. Here (39 << 9) + (7 << 5)
  // + 14 = 20206, or 0x4EEE.
  const uint16_t date = uint16_t(((2019 - 1980) << 9) | (7 << 5) | 14);
  // DOS time: hours from bit 11, minutes from bit 5, then seconds halved. Only even seconds
  // survive, hence 58, stored as 29.
  const uint16_t time = uint16_t((13 << 11) | (45 << 5) | (58 / 2));
  const int64_t dos = LocalMicroseconds(2019, 7, 14, 13, 45, 58);
  // A usable timestamp block overrides the DOS time, and blocks with other ids are skipped to
  // reach it. The first timestamp block decides: with its flag clear, the valid one behind it is
  // not consulted. The last row declares 9 bytes of data but has 2; its explicit length of 6 is
  // needed because the literal contains a NUL.
  struct Row {
    const char* what;
    std::string extra;
    int64_t expected;
  } rows[] = {
      {"no extra field", "", dos},
      {"timestamp wins", Timestamp(1, 1600000000), 1600000000LL * 1000000},
      {"after another block", Extra(0x7875, "abc") + Timestamp(7, 42), 42LL * 1000000},
      {"flag clear", Timestamp(0, 1600000000) + Timestamp(1, 5), dos},
      {"too short", Timestamp(1, std::nullopt), dos},
      {"block longer than the field", std::string("\x55\x54\x09\x00\x01\x02", 6), dos},
  };
  for (const Row& row : rows) {
    std::vector<Entry> entries = {
        Entry("t", "t").WithCentralExtra(row.extra).WithDosTime(time, date)};
    RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
    ASSERT_TRUE(zip) << row.what;
    bqZipItem* item = zip->GetItem("t");
    EXPECT_EQ(item->LastModTime(), row.expected) << row.what;
    // The raw DOS fields are reported unchanged even when LastModTime came from the extra field.
    EXPECT_EQ(item->Date(), date);
    EXPECT_EQ(item->Time(), time);
    EXPECT_EQ(item->Mode(), 0644);
  }
}

// DOS times are local wall-clock times; near a change of offset the offset in force at the result
// counts, not the one at the same wall-clock reading taken as UTC.
TEST(ZipArchive, DosTimesFollowTheLocalZoneRule) {
  // Restores the zone in its destructor, so the ASSERT in the loop, which returns early, cannot
  // leak the changed zone into later tests.
  struct ZoneRule {
    ZoneRule() {
      const char* old = getenv("TZ");
      mHad = old != nullptr;
      // Copied because a later setenv may invalidate the pointer from getenv. mHad keeps a
      // variable that was unset apart from one that was set but empty.
      mOld = old ? old : "";
      // Five hours behind UTC in standard time, four in daylight time, which runs from the second
      // Sunday in March to the first Sunday in November.
      setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
      tzset();
    }
    ~ZoneRule() {
      if (mHad) {
        setenv("TZ", mOld.c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }
    bool mHad;
    std::string mOld;
  } zone;
  // Expected values are literal UTC seconds, independent of mktime. On 10 March 01:58 and 03:00
  // are only 120 seconds apart, as the hour from 02:00 is skipped. Taking 03:00 as UTC to pick the
  // offset would find standard time still in force and give a result one hour late.
  struct Row {
    int year, month, day, hour, min, sec;
    int64_t utcSeconds;
  } rows[] = {
      {1980, 1, 1, 0, 0, 0, 315550800},        // standard time
      {2019, 7, 14, 13, 45, 58, 1563126358},   // daylight time
      {2019, 3, 10, 1, 58, 0, 1552201080},     // the last minutes of standard time
      {2019, 3, 10, 3, 0, 0, 1552201200},      // the first hour of daylight time
      {2019, 11, 3, 3, 0, 0, 1572768000},      // back on standard time
      {2019, 12, 31, 23, 59, 58, 1577854798},  // a local date a day behind UTC's
  };
  for (const Row& row : rows) {
    const uint16_t date = uint16_t(((row.year - 1980) << 9) | (row.month << 5) | row.day);
    const uint16_t time = uint16_t((row.hour << 11) | (row.min << 5) | (row.sec / 2));
    RefPtr<bqZipArchive> zip = OpenMemory(Build({Entry("t", "t").WithDosTime(time, date)}).bytes);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->GetItem("t")->LastModTime(), row.utcSeconds * 1000000)
        << row.year << "-" << row.month << "-" << row.day << " " << row.hour << ":" << row.min;
  }
}

TEST(ZipArchive, PackageHeaders) {
  const std::string zipBytes = Build(MixedEntries()).bytes;
  // Versions below 3 carry two sizes, for a 16-byte fixed part; later ones carry one, for 12
  // bytes. The padding stands for the variable part those sizes describe, e.g. 5 + 7 = 12 for
  // version 2.
  auto crx = [](uint32_t aVersion, uint32_t aFirst, uint32_t aSecond, size_t aPadding) {
    std::string h = "Cr24";
    PutLE32(h, aVersion);
    PutLE32(h, aFirst);
    if (aVersion < 3) {
      PutLE32(h, aSecond);
    }
    return h + std::string(aPadding, 'k');
  };
  // The overflow row adds 0xFFFFFFF0 and 0x20, which wraps to 0x10 in 32 bits and would look like
  // a plausible small header. In the row after it the header is 12 + 8 = 20 bytes and so is the
  // buffer, leaving no room for an archive.
  struct Row {
    const char* what;
    std::string bytes;
    bqresult expected;
  } rows[] = {
      {"version 2", crx(2, 5, 7, 12) + zipBytes, BQ_OK},
      {"version 0", crx(0, 0, 0, 0) + zipBytes, BQ_OK},
      {"version 3", crx(3, 9, 0, 9) + zipBytes, BQ_OK},
      {"version 4", crx(4, 0, 0, 0) + zipBytes, BQ_ERROR_FILE_CORRUPTED},
      {"sizes overflow", crx(2, 0xFFFFFFF0, 0x20, 0) + zipBytes, BQ_ERROR_FILE_CORRUPTED},
      {"header as long as the buffer", crx(3, 20 - 12, 0, 8), BQ_ERROR_FILE_CORRUPTED},
      {"header past the buffer", crx(3, 0x10000, 0, 8) + zipBytes, BQ_ERROR_FILE_CORRUPTED},
  };
  for (const Row& row : rows) {
    bqresult rv = BQ_OK;
    RefPtr<bqZipArchive> zip = OpenMemory(row.bytes, false, &rv);
    EXPECT_EQ(rv, row.expected) << row.what;
    // Only accepted rows yield an archive. Reading an entry then proves that offsets count from
    // the end of the package header, not from the start of the buffer.
    if (zip) {
      EXPECT_EQ(Contents(zip, "deflated.txt"), kLong) << row.what;
    }
  }
  // Below 17 bytes the magic is not looked at.
  RefPtr<bqZipHandle> handle;
  const std::string shortBuffer = "Cr24" + std::string(12, '\0');
  ASSERT_EQ(bqZipHandle::Init(reinterpret_cast<const uint8_t*>(shortBuffer.data()), 16,
                              getter_AddRefs(handle)),
            BQ_OK);
  // Equal pointers mean that no header was skipped.
  EXPECT_EQ(handle->mFileData, handle->mFileStart);
}

TEST(ZipArchive, WithoutEndRecordTheDirectoryStartsAtFour) {
  // The read-ahead layout matters: with the end record's signature overwritten, nothing gives the
  // directory's offset, so it has to be at the fixed place the reader falls back to.
  Built built = Build(MixedEntries(), Layout::ReadAhead);
  // Drop the end record and put a zip64 terminator in its place.
  SetLE32(built.bytes, built.endStart, 0x06064B50);
  RefPtr<bqZipArchive> zip = OpenMemory(built.bytes);
  ASSERT_TRUE(zip);
  EXPECT_EQ(Contents(zip, "docs/read.me"), "read me");
}

TEST(ZipArchive, NestedArchives) {
  const std::string inner = Build(MixedEntries()).bytes;
  // A stored inner archive and a deflated one are both tried, since only the latter has to be
  // inflated before it can be opened.
  for (uint16_t method : {uint16_t(0), uint16_t(8)}) {
    std::vector<Entry> outerEntries = {Entry("omni.ja", inner, method), Entry("other", "x")};
    RefPtr<bqZipArchive> outer = OpenMemory(Build(outerEntries).bytes);
    ASSERT_TRUE(outer);
    RefPtr<bqZipHandle> handle;
    ASSERT_EQ(bqZipHandle::Init(outer, "omni.ja", getter_AddRefs(handle)), BQ_OK);
    EXPECT_EQ(handle->OuterArchive(), outer.get());
    EXPECT_STREQ(handle->EntryPath().get(), "omni.ja");
    RefPtr<bqZipArchive> nested = bqZipArchive::OpenArchive(handle, nullptr, false);
    ASSERT_TRUE(nested);
    // Drops the test's own references before reading, so the nested archive alone must keep its
    // bytes alive. The checks against outer have to come before this.
    outer = nullptr;  // the nested handle keeps what it needs
    handle = nullptr;
    EXPECT_EQ(Contents(nested, "deflated.txt"), kLong);
    EXPECT_EQ(nested->Test(""), BQ_OK);
  }
}

TEST(ZipArchive, NestedEntrySizeLimit) {
  const std::string inner = Build(MixedEntries()).bytes;
  // The limit is compared with the uncompressed size, so n itself still passes and n - 1 is the
  // first value that refuses the deflated entry. A limit of 0 turns the check off.
  const uint32_t n = uint32_t(inner.size());
  RefPtr<bqZipArchive> outer =
      OpenMemory(Build({Entry("inner.zip", inner, 8), Entry("stored.zip", inner)}).bytes);
  ASSERT_TRUE(outer);
  struct Row {
    uint32_t limit;
    const char* entry;
    bqresult expected;
  } rows[] = {
      {0, "inner.zip", BQ_OK},
      {n, "inner.zip", BQ_OK},
      {n - 1, "inner.zip", BQ_ERROR_OUT_OF_MEMORY},
      {n - 1, "stored.zip", BQ_OK},  // only deflated entries are limited
      {0, "missing.zip", BQ_ERROR_UNEXPECTED},
      {0, "", BQ_ERROR_UNEXPECTED},
  };
  // The limit is process-wide and must be put back for other tests. The loop uses EXPECT rather
  // than ASSERT so that a failing row cannot return before the restore.
  const uint32_t saved = ZipMaxNestedEntrySize();
  for (const Row& row : rows) {
    SetZipMaxNestedEntrySize(row.limit);
    RefPtr<bqZipHandle> handle;
    EXPECT_EQ(bqZipHandle::Init(outer, row.entry, getter_AddRefs(handle)), row.expected)
        << row.entry << " limit " << row.limit;
    EXPECT_EQ(bool(handle), row.expected == BQ_OK);
  }
  SetZipMaxNestedEntrySize(saved);
}

TEST(ZipArchive, FixtureWrittenByAnotherTool) {
  const std::u16string path = Widen(VORNIX_TEST_DATA_DIR "/mixed.zip");
  // Starts as a failure, so the check below also proves that a successful open writes BQ_OK.
  bqresult rv = BQ_ERROR_FAILURE;
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(path.c_str(), false, &rv);
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->GetFD()->FilePath().Length(), path.size());
  EXPECT_EQ(Contents(zip, "stored.txt"), "stored bytes\n");
  std::string deflated;
  for (int i = 0; i < 200; ++i) {
    deflated += "deflate me ";
  }
  EXPECT_EQ(Contents(zip, "deflated.txt"), deflated);
  EXPECT_EQ(Contents(zip, "dir/sub/file.txt"), "");
  EXPECT_EQ(zip->GetItem("deflated.txt")->Mode(), 0600);
  EXPECT_EQ(zip->GetItem("stored.txt")->LastModTime(), LocalMicroseconds(2020, 5, 17, 10, 30, 44));
  EXPECT_FALSE(zip->GetItem("dir/")->IsSynthetic());
  EXPECT_TRUE(zip->GetItem("dir/sub/")->IsSynthetic());
  EXPECT_EQ(zip->Test(""), BQ_OK);
}

// One result variable serves all four cases. Each expected code differs from the one before it, so
// a value left over from the previous case cannot pass; keep that in mind when reordering or
// adding cases.
TEST(ZipArchive, MappingFailures) {
  bqresult rv = BQ_OK;
  EXPECT_FALSE(bqZipArchive::OpenArchive(u"/nonexistent-dir/none.zip", false, &rv));
  EXPECT_EQ(rv, BQ_ERROR_FILE_NOT_FOUND);

  TempFile empty(u"zip-empty.zip", "");
  EXPECT_FALSE(bqZipArchive::OpenArchive(empty.Path(), false, &rv));
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);

  // One byte above the largest mapped size, made sparse so nothing is written.
  TempFile big(u"zip-big.zip", "");
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(big.Path()), GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  size.QuadPart = LONGLONG(kZipMaxFileSize + 1);
  // Moving the pointer past the end does not grow the file; SetEndOfFile then sets the size at
  // that position.
  ASSERT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  // The handle was opened without sharing, so it must be closed before OpenArchive opens the same
  // path.
  CloseHandle(h);
  EXPECT_FALSE(bqZipArchive::OpenArchive(big.Path(), false, &rv));
  EXPECT_EQ(rv, BQ_ERROR_FILE_TOO_BIG);

  TempFile junk(u"zip-junk.zip", "not an archive at all, just some text");
  EXPECT_FALSE(bqZipArchive::OpenArchive(junk.Path(), false, &rv));
  EXPECT_EQ(rv, BQ_ERROR_FILE_CORRUPTED);
}

TEST(ZipArchive, ExtractsToAFile) {
  TempFile archive(u"zip-extract.zip", Build(MixedEntries()).bytes);
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(archive.Path(), false);
  ASSERT_TRUE(zip);
  TempFile target(u"zip-extract.out", "old contents that are longer than the entry");
  HANDLE fd = CreateFileW(reinterpret_cast<LPCWSTR>(target.Path()), GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(fd, INVALID_HANDLE_VALUE);
  // The test does not close fd, which was opened without sharing. Reading the file back by path
  // relies on ExtractFile being done with the handle.
  EXPECT_EQ(zip->ExtractFile(zip->GetItem("deflated.txt"), target.Path(), fd), BQ_OK);
  EXPECT_EQ(ReadWholeFile(target.Path()), kLong);
  EXPECT_EQ(zip->ExtractFile(nullptr, nullptr, HANDLE(nullptr)), BQ_ERROR_INVALID_ARG);
}

TEST(ZipArchive, FailedExtractionRemovesTheTarget) {
  // The data inflates correctly and only the recorded CRC is wrong, so the mismatch shows up at
  // the end of the data, when output may already have been written.
  std::vector<Entry> entries = {Entry("bad", kLong, 8).WithCrc(1234)};
  RefPtr<bqZipArchive> zip = OpenMemory(Build(entries).bytes);
  ASSERT_TRUE(zip);
  TempFile target(u"zip-extract-bad.out", "");
  HANDLE fd = CreateFileW(reinterpret_cast<LPCWSTR>(target.Path()), GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(fd, INVALID_HANDLE_VALUE);
  EXPECT_EQ(zip->ExtractFile(zip->GetItem("bad"), target.Path(), fd), BQ_ERROR_FILE_CORRUPTED);
  // ReadWholeFile returns this marker when there is no file, so the target must be deleted, not
  // just emptied.
  EXPECT_EQ(ReadWholeFile(target.Path()), "<missing>");
}

// Kept outside the anonymous namespace: a class inside it would be a distinct type that no other
// file could name, for instance in a friend declaration.
class ZipArchiveTestAccess {
 public:
  static void BreakCanary(bqZipArchive* aZip) { aZip->mCanary = 0; }
};

TEST(ZipArchiveDeathTest, DamagedCanaryStopsTheProcess) {
  const std::string bytes = Build(MixedEntries()).bytes;
  // The statement runs in a child process, so the damaged archive never affects this one. The
  // canary is checked when the last reference goes, which is why the pointer is cleared
  // explicitly. The backslashes make the parentheses literal in the regular expression.
  EXPECT_DEATH(
      {
        RefPtr<bqZipArchive> zip = OpenMemory(bytes);
        ZipArchiveTestAccess::BreakCanary(zip);
        zip = nullptr;
      },
      "HLV_CRASH\\(Canary check failed, check lifetime\\)");
}
