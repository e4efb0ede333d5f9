// Writing archives: entries from streams, files and channels, stored and deflated, directories,
// times, permissions, the refusals that come before anything is written, and opening archives
// that exist already.
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <string>

#include "platform/win/core/FaultInjection.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/zip/ZipSpanReader.h"
#include "vazazar/zip/tests/ZipTestSupport.h"
#include "zipwriter/ZipEntryHeader.h"
#include "zipwriter/tests/ZipWriterTestSupport.h"

using namespace zipwritertest;

namespace {

// The tests mainly drive the writer with direct calls, whose result is the outcome itself, and
// then judge the file by reading it back, through Python's zipfile or by its raw bytes. A writer
// must be opened first and takes no more work once closed; where a call is refused, the tests
// often check what it left behind too.
class ZipWriterTest : public ZipWriterTestBase {};

// The running number makes each line different while the text still deflates well: "a" twice gives
// "a0" and "a1", each with its newline.
std::string Repeated(const std::string& aLine, int aTimes) {
  std::string out;
  for (int i = 0; i < aTimes; ++i) {
    out += aLine + std::to_string(i) + "\n";
  }
  return out;
}

TEST_F(ZipWriterTest, EntriesOfEverySourceReadBackWithTheirCrc) {
  const std::string text = Repeated("a line of text that deflates well ", 2000);
  Write("plain.txt", text);
  // The length is given because the data starts with a zero byte, where a plain literal would end.
  Write("small.bin", std::string("\0\1\2\3", 4));
  RefPtr<ChannelDouble> channel = new ChannelDouble(text + "from a channel");

  bqCOMPtr<bqIZipWriter> zip = Create("all.zip");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->AddEntryDirectory(Name("dir"), kModTime, kAtOnce), BQ_OK);
  ASSERT_EQ(zip->AddEntryStream(Name("dir/stored.txt"), kModTime, bqIZipWriter::COMPRESSION_NONE,
                                StringStream(text), kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->AddEntryStream(Name("dir/deflated.txt"), kModTime,
                                bqIZipWriter::COMPRESSION_BEST, StringStream(text), kAtOnce),
            BQ_OK);
  // An entry without data keeps the method its level asks for: 8 is expected below, not 0.
  ASSERT_EQ(zip->AddEntryStream(Name("empty"), kModTime, bqIZipWriter::COMPRESSION_DEFAULT,
                                StringStream(""), kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->AddEntryFile(Name("file.txt"), bqIZipWriter::COMPRESSION_FASTEST,
                              File("plain.txt"), kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->AddEntryFile(Name("file.bin"), bqIZipWriter::COMPRESSION_NONE, File("small.bin"),
                              kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->AddEntryChannel(Name("channel.txt"), kModTime, bqIZipWriter::COMPRESSION_DEFAULT,
                                 channel, kAtOnce),
            BQ_OK);
  EXPECT_EQ(channel->mOpens, 1);
  ASSERT_EQ(zip->SetComment(Name("the archive's comment")), BQ_OK);
  ASSERT_EQ(zip->Close(), BQ_OK);

  struct Row {
    const char* name;
    std::string data;
    uint16_t method;
  } rows[] = {
      {"dir/stored.txt", text, 0},
      {"dir/deflated.txt", text, 8},
      {"empty", "", 8},
      {"file.txt", text, 8},
      {"file.bin", std::string("\0\1\2\3", 4), 0},
      {"channel.txt", text + "from a channel", 8},
  };
  const auto entries = ReadBack(Path("all.zip"));
  // The directory was added as "dir"; the writer appends the slash that marks it.
  ASSERT_TRUE(entries.count("dir/"));
  EXPECT_TRUE(entries.at("dir/").isDirectory);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(entries.count(row.name));
    EXPECT_EQ(entries.at(row.name).method, row.method);
    EXPECT_TRUE(entries.at(row.name).data == row.data);
  }
  EXPECT_TRUE(PythonZipfileAccepts(Path("all.zip")));
  const std::string bytes = FileBytes(Path("all.zip"));
  EXPECT_EQ(bytes.substr(bytes.size() - 21), "the archive's comment");
}

TEST_F(ZipWriterTest, TheEntryInterfaceDescribesWhatWasWritten) {
  bqCOMPtr<bqIZipWriter> zip = Create("e.zip");
  const std::string data = Repeated("xyz", 300);
  ASSERT_EQ(zip->AddEntryStream(Name("d.txt"), kModTime, 9, StringStream(data), kAtOnce), BQ_OK);
  bqCOMPtr<bqIZipEntry> entry;
  // The entry is asked for before Close, so sizes and CRC must already be filled in when the
  // direct call returns.
  ASSERT_EQ(zip->GetEntry(Name("d.txt"), getter_AddRefs(entry)), BQ_OK);
  ASSERT_TRUE(entry);
  uint16_t method = 0;
  uint32_t size = 0, realSize = 0, crc = 0;
  int64_t time = 0;
  // The flags start with the opposite of what is expected, so a getter that writes nothing fails
  // the checks.
  bool isDirectory = true, isSynthetic = true, has = false;
  EXPECT_EQ(entry->GetCompression(&method), BQ_OK);
  EXPECT_EQ(entry->GetSize(&size), BQ_OK);
  EXPECT_EQ(entry->GetRealSize(&realSize), BQ_OK);
  EXPECT_EQ(entry->GetCRC32(&crc), BQ_OK);
  EXPECT_EQ(entry->GetLastModifiedTime(&time), BQ_OK);
  EXPECT_EQ(entry->GetIsDirectory(&isDirectory), BQ_OK);
  EXPECT_EQ(entry->GetIsSynthetic(&isSynthetic), BQ_OK);
  EXPECT_EQ(method, 8);
  // Size is the deflated length and real size the original one; the CRC is that of the original
  // data.
  EXPECT_LT(size, realSize);
  EXPECT_EQ(realSize, data.size());
  EXPECT_EQ(crc, ziptest::Crc(data));
  EXPECT_EQ(time, kModTime);
  EXPECT_FALSE(isDirectory);
  EXPECT_FALSE(isSynthetic);
  EXPECT_EQ(zip->HasEntry(Name("d.txt"), &has), BQ_OK);
  EXPECT_TRUE(has);
  EXPECT_EQ(zip->HasEntry(Name("other"), &has), BQ_OK);
  EXPECT_FALSE(has);
  bqCOMPtr<bqIZipEntry> missing;
  // A missing name is no error here: the call succeeds and gives null, whereas RemoveEntry reports
  // a missing file.
  EXPECT_EQ(zip->GetEntry(Name("other"), getter_AddRefs(missing)), BQ_OK);
  EXPECT_FALSE(missing);
  EXPECT_EQ(zip->Close(), BQ_OK);
}

// A directory name gets its slash before the names are compared, so "a/" and "a" collide. A
// refused second call leaves the writer usable, and the closed archive holds one entry.
TEST_F(ZipWriterTest, ANameTakenOnceIsRefusedTheSecondTime) {
  struct Row {
    const char* what;
    std::function<bqresult(bqIZipWriter*)> first;
    std::function<bqresult(bqIZipWriter*)> second;
  } rows[] = {
      {"directory a/ then a",
       [](bqIZipWriter* z) { return z->AddEntryDirectory(Name("a/"), kModTime, kAtOnce); },
       [](bqIZipWriter* z) { return z->AddEntryDirectory(Name("a"), kModTime, kAtOnce); }},
      {"stream twice",
       [](bqIZipWriter* z) {
         return z->AddEntryStream(Name("s"), kModTime, 0, StringStream("1"), kAtOnce);
       },
       [](bqIZipWriter* z) {
         return z->AddEntryStream(Name("s"), kModTime, 0, StringStream("2"), kAtOnce);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bqCOMPtr<bqIZipWriter> zip = Create("dup.zip");
    ASSERT_EQ(row.first(zip), BQ_OK);
    EXPECT_EQ(row.second(zip), BQ_ERROR_FILE_ALREADY_EXISTS);
    ASSERT_EQ(zip->Close(), BQ_OK);
    EXPECT_EQ(ReadBack(Path("dup.zip")).size(), 1u);
  }
}

TEST_F(ZipWriterTest, PermissionsAreThoseOfTheSource) {
  Write("mine.txt", "content");
  uint32_t ownPermissions = 0;
  // The file's mode depends on the environment it is created in, so it is asked for and not
  // assumed.
  ASSERT_EQ(File("mine.txt")->GetPermissions(&ownPermissions), BQ_OK);

  bqCOMPtr<bqIZipWriter> zip = Create("p.zip");
  ASSERT_EQ(zip->AddEntryDirectory(Name("d/"), kModTime, kAtOnce), BQ_OK);
  ASSERT_EQ(zip->AddEntryStream(Name("s"), kModTime, 0, StringStream("x"), kAtOnce), BQ_OK);
  RefPtr<ChannelDouble> channel = new ChannelDouble("y");
  ASSERT_EQ(zip->AddEntryChannel(Name("c"), kModTime, 0, channel, kAtOnce), BQ_OK);
  ASSERT_EQ(zip->AddEntryFile(Name("f"), 0, File("mine.txt"), kAtOnce), BQ_OK);

  struct Row {
    const char* name;
    uint32_t permissions;
  } rows[] = {{"d/", 0755}, {"s", 0644}, {"c", 0644}, {"f", ownPermissions}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bqCOMPtr<bqIZipEntry> entry;
    ASSERT_EQ(zip->GetEntry(Name(row.name), getter_AddRefs(entry)), BQ_OK);
    ASSERT_TRUE(entry);
    uint32_t permissions = 0;
    EXPECT_EQ(entry->GetPermissions(&permissions), BQ_OK);
    // The owner's read bit is expected whatever the source says. 0755 and 0644 have it already, so
    // it can matter only for the file.
    EXPECT_EQ(permissions, row.permissions | 0400);
  }
  ASSERT_EQ(zip->Close(), BQ_OK);
  const auto entries = ReadBack(Path("p.zip"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(entries.at(row.name).mode & 0777, row.permissions | 0400);
  }
}

// The extended-timestamp block holds whole seconds since 1970; without a usable one the DOS
// fields count, read as local time.
TEST_F(ZipWriterTest, LastModifiedTimeComesFromTheTimestampBlockOrTheDosFields) {
  // DOS dates hold the years since 1980, the month and the day: 39, 7 and 21 make 20213. Times
  // count seconds in twos, so 13:45:30 is stored with 15 and makes 28079.
  const uint16_t dosDate = (2019 - 1980) << 9 | 7 << 5 | 21;
  const uint16_t dosTime = 13 << 11 | 45 << 5 | 30 / 2;
  struct tm local = {};
  local.tm_year = 2019 - 1900;
  local.tm_mon = 6;
  local.tm_mday = 21;
  local.tm_hour = 13;
  local.tm_min = 45;
  local.tm_sec = 30;
  // -1 lets mktime find out whether daylight saving time applied; a fixed 0 would be an hour off
  // where July has it.
  local.tm_isdst = -1;
  const int64_t dosMicroseconds = int64_t(mktime(&local)) * 1000000;

  // A usable block needs bit 0 of its flags and the four time bytes within the field. 1 and 3 have
  // the bit, 2 has not. The whole block is 9 bytes: 4 for id and size, 1 of flags, 4 of time; cut
  // to 7, it declares 5 bytes and has 3. Without a usable block the header still parses and the
  // DOS fields give the time. The row with another block in front makes the search step over it by
  // its size.
  struct Row {
    const char* what;
    std::string centralExtra;
    int64_t expected;
  } rows[] = {
      {"timestamp with its flag", ziptest::Timestamp(1, 1600000000u), 1600000000LL * 1000000},
      {"after another block", ziptest::Extra(0x7875, "abc") + ziptest::Timestamp(3, 1600000000u),
       1600000000LL * 1000000},
      {"flag bit 0 clear", ziptest::Timestamp(2, 1600000000u), dosMicroseconds},
      {"flags alone", ziptest::Timestamp(1, std::nullopt), dosMicroseconds},
      {"block past the field's end", ziptest::Timestamp(1, 1600000000u).substr(0, 7),
       dosMicroseconds},
      {"no extra field", "", dosMicroseconds},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ziptest::Entry e("t.txt", "data");
    e.WithCentralExtra(row.centralExtra).WithDosTime(dosTime, dosDate);
    const ziptest::Built built = ziptest::Build({e});
    // Parsing starts at the first central record, so the header is tested without a writer or a
    // file.
    const std::string central = built.bytes.substr(built.centralStart);
    halvane::zip_detail::ZipSpanReader reader(reinterpret_cast<const uint8_t*>(central.data()),
                                              central.size());
    RefPtr<ZipEntryHeader> header = new ZipEntryHeader();
    ASSERT_EQ(header->ReadCDSHeader(reader), BQ_OK);
    int64_t time = 0;
    EXPECT_EQ(header->GetLastModifiedTime(&time), BQ_OK);
    EXPECT_EQ(time, row.expected);
  }
}

TEST_F(ZipWriterTest, ATimeBefore1980IsRefused) {
  Write("keep.zip", "");
  {
    bqCOMPtr<bqIZipWriter> zip = Create("keep.zip");
    ASSERT_EQ(zip->AddEntryStream(Name("old"), kModTime, 0, StringStream("old"), kAtOnce), BQ_OK);
    ASSERT_EQ(zip->Close(), BQ_OK);
  }
  const std::string before = FileBytes(Path("keep.zip"));

  bqCOMPtr<bqIZipWriter> zip = Append("keep.zip");
  // A stream only fails; the archive stays open.
  EXPECT_EQ(zip->AddEntryStream(Name("s"), k1979, 0, StringStream("x"), kAtOnce),
            BQ_ERROR_INVALID_ARG);
  bool has = true;
  EXPECT_EQ(zip->HasEntry(Name("s"), &has), BQ_OK);
  EXPECT_FALSE(has);
  // This addition succeeds and is then lost: the refused directory gives up the whole session, so
  // the file must equal what it was before Append.
  ASSERT_EQ(zip->AddEntryStream(Name("new"), kModTime, 0, StringStream("new"), kAtOnce), BQ_OK);
  // A directory closes the archive, which keeps what it held before it was opened.
  EXPECT_EQ(zip->AddEntryDirectory(Name("d"), k1979, kAtOnce), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(zip->Close(), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(zip->AddEntryDirectory(Name("e"), kModTime, kAtOnce), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(FileBytes(Path("keep.zip")) == before);
  EXPECT_EQ(ReadBack(Path("keep.zip")).size(), 1u);
}

TEST_F(ZipWriterTest, OpenRefusesBadArguments) {
  Write("exists.zip", "");
  struct Row {
    const char* what;
    const char* leaf;  // null: no file
    int32_t flags;
    bqresult expected;
  } rows[] = {
      {"no file", nullptr, BQ_FILE_RDWR, BQ_ERROR_INVALID_ARG},
      {"read-only", "exists.zip", BQ_FILE_RDONLY, BQ_ERROR_FAILURE},
      {"missing without create", "missing.zip", BQ_FILE_RDWR, BQ_ERROR_FILE_NOT_FOUND},
      {"an empty file is no archive", "exists.zip", BQ_FILE_RDWR, BQ_ERROR_FILE_CORRUPTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bqCOMPtr<bqIZipWriter> zip = NewWriter();
    // The temporary from File lives until the whole call has ended, so the raw pointer stays valid
    // during Open. A refused Open leaves the writer as if never opened, which the Close below
    // shows.
    EXPECT_EQ(zip->Open(row.leaf ? File(row.leaf).get() : nullptr, row.flags), row.expected);
    EXPECT_EQ(zip->Close(), BQ_ERROR_NOT_INITIALIZED);
  }
  EXPECT_EQ(FileBytes(Path("exists.zip")), "");

  bqCOMPtr<bqIZipWriter> zip = Create("new.zip");
  // A second Open is refused while the first is in force, and the first is not disturbed: Close
  // still succeeds.
  EXPECT_EQ(zip->Open(File("other.zip"), BQ_FILE_RDWR | BQ_FILE_CREATE_FILE),
            BQ_ERROR_ALREADY_INITIALIZED);
  bqCString comment;
  EXPECT_EQ(zip->Close(), BQ_OK);
  EXPECT_EQ(zip->GetComment(comment), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(zip->AddEntryStream(Name("x"), kModTime, 0, StringStream("x"), kAtOnce),
            BQ_ERROR_NOT_INITIALIZED);
  bqCOMPtr<bqIFile> file;
  EXPECT_EQ(zip->GetFile(getter_AddRefs(file)), BQ_OK);  // the file stays after close
}

// The writer's own empty archive is the 22-byte end record, and it opens again.
TEST_F(ZipWriterTest, TheEmptyArchiveIs22BytesAndOpensAgain) {
  {
    bqCOMPtr<bqIZipWriter> zip = Create("empty.zip");
    ASSERT_EQ(zip->Close(), BQ_OK);
  }
  // 22 bytes are an end record that counts no entries. A file of 0 bytes, by contrast, is refused
  // as corrupted.
  EXPECT_EQ(FileBytes(Path("empty.zip")).size(), 22u);
  EXPECT_TRUE(PythonZipfileAccepts(Path("empty.zip")));
  bqCOMPtr<bqIZipWriter> zip = Append("empty.zip");
  ASSERT_EQ(zip->AddEntryStream(Name("first"), kModTime, 6, StringStream("first"), kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->Close(), BQ_OK);
  EXPECT_EQ(ReadBack(Path("empty.zip")).at("first").data, "first");
}

// Without ZIP64 the 16-bit fields would wrap: such names, comments and entries are refused
// before a byte is written.
TEST_F(ZipWriterTest, NamesAndCommentsPastSixteenBitsAreRefused) {
  // 65536 is the first length that 16 bits cannot hold, and dropping one letter gives the longest
  // allowed, 65535. That length passes for a stream but not for a directory, whose slash brings it
  // back to 65536.
  const std::string longName(65536, 'n');
  bqCOMPtr<bqIZipWriter> zip = Create("limits.zip");
  EXPECT_EQ(zip->AddEntryStream(Name(longName), kModTime, 0, StringStream("x"), kAtOnce),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(zip->AddEntryDirectory(Name(longName), kModTime, kAtOnce), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(zip->AddEntryDirectory(Name(longName.substr(1)), kModTime, kAtOnce),
            BQ_ERROR_INVALID_ARG);  // 65536 with its "/"
  EXPECT_EQ(zip->SetComment(Name(std::string(65536, 'c'))), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(zip->SetComment(Name(std::string(65535, 'c'))), BQ_OK);
  ASSERT_EQ(zip->AddEntryStream(Name(longName.substr(1)), kModTime, 0, StringStream("x"),
                                kAtOnce),
            BQ_OK);
  ASSERT_EQ(zip->Close(), BQ_OK);
  // The archive reader takes names of at most 1024 bytes; Python's zipfile reads any.
  EXPECT_TRUE(PythonZipfileAccepts(Path("limits.zip")));
  const std::string bytes = FileBytes(Path("limits.zip"));
  // The local header, name, timestamp block and one data byte take 65575 bytes, the central record
  // 65590 and the end record with its comment 65557, 196722 together. An entry left over from the
  // refused calls would make the file larger.
  EXPECT_EQ(bytes.size(), 30 + 65535 + 9 + 1 + 46 + 65535 + 9 + 22 + 65535u);
}

TEST_F(ZipWriterTest, TheEntryCountStopsAtSixteenBits) {
  bqCOMPtr<bqIZipWriter> zip = Create("many.zip");
  ASSERT_EQ(zip->AddEntryStream(Name("0"), kModTime, 0, StringStream("x"), kAtOnce), BQ_OK);
  // With "0" already there, 1 to 65534 bring the count to 65535, the most that 16 bits can hold.
  for (int i = 1; i < 65535; ++i) {
    ASSERT_EQ(zip->AddEntryDirectory(Name(std::to_string(i)), kModTime, kAtOnce), BQ_OK) << i;
  }
  // Both kinds of entry are refused at the limit, and the full archive can still be closed.
  EXPECT_EQ(zip->AddEntryDirectory(Name("one more"), kModTime, kAtOnce), BQ_ERROR_FILE_TOO_BIG);
  EXPECT_EQ(zip->AddEntryStream(Name("and another"), kModTime, 0, StringStream("x"), kAtOnce),
            BQ_ERROR_FILE_TOO_BIG);
  ASSERT_EQ(zip->Close(), BQ_OK);
  EXPECT_EQ(ReadBack(Path("many.zip")).size(), 65535u);
}

// An existing archive is outside input: whatever it claims is checked against the file, and a
// refused one stays as it was.
TEST_F(ZipWriterTest, BrokenArchivesAreRefusedAndLeftAlone) {
  // The stored entries carry no extra fields: "a" takes bytes 0 to 35, "b" 36 to 70, the directory
  // starts at 71 and the end record at 165.
  const ziptest::Built good =
      ziptest::Build({ziptest::Entry("a", "alpha"), ziptest::Entry("b", "beta")});
  auto patched = [&](size_t aAt, uint32_t aValue) {
    std::string bytes = good.bytes;
    ziptest::SetLE32(bytes, aAt, aValue);
    return bytes;
  };
  const size_t end = good.endStart;
  // The first central record is 46 fixed bytes and a one-letter name. Within a record the stored
  // size is at 20 and the local header's offset at 42; within the end record the entry count is at
  // 10, the directory offset at 16 and the comment length at 20.
  const size_t secondCentral = good.centralStart + 46 + 1;
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"21 bytes", good.bytes.substr(good.bytes.size() - 21)},
      {"no end record", good.bytes.substr(0, end)},
      {"directory offset past the end record", patched(end + 16, uint32_t(end + 1))},
      {"more entries than records", [&] {
         std::string b = good.bytes;
         b[end + 10] = 3;
         return b;
       }()},
      {"comment past the end", [&] {
         std::string b = good.bytes;
         b[end + 20] = 9;
         return b;
       }()},
      {"local header past the directory", patched(secondCentral + 42, uint32_t(end))},
      {"entries overlapping", patched(secondCentral + 42, 10)},
      {"no local header there", patched(secondCentral + 42, 1)},
      {"data past the next entry", patched(good.centralStart + 20, 100)},
      {"the same name twice", [&] {
         std::string b = good.bytes;
         b[secondCentral - 1 + 46] = 'a';  // second central name
         b[good.localStarts[1] + 30] = 'a';
         return b;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      std::ofstream out(Path("broken.zip"), std::ios::binary | std::ios::trunc);
      out << row.bytes;
    }
    bqCOMPtr<bqIZipWriter> zip = NewWriter();
    EXPECT_EQ(zip->Open(File("broken.zip"), BQ_FILE_RDWR), BQ_ERROR_FILE_CORRUPTED);
    EXPECT_TRUE(FileBytes(Path("broken.zip")) == row.bytes);
  }
  {
    std::ofstream out(Path("good.zip"), std::ios::binary | std::ios::trunc);
    out << good.bytes;
  }
  // The unpatched archive opens, so the refusals above come from the changed bytes and not from
  // the way the archive is built.
  bqCOMPtr<bqIZipWriter> zip = Append("good.zip");
  bool has = false;
  EXPECT_EQ(zip->HasEntry(Name("b"), &has), BQ_OK);
  EXPECT_TRUE(has);
}

// Failures on the way to the disk leave the archive as it was.
TEST_F(ZipWriterTest, AFailedCloseKeepsTheOldArchive) {
  {
    bqCOMPtr<bqIZipWriter> zip = Create("keep.zip");
    ASSERT_EQ(zip->AddEntryStream(Name("old"), kModTime, 6, StringStream("old"), kAtOnce), BQ_OK);
    ASSERT_EQ(zip->Close(), BQ_OK);
  }
  const std::string before = FileBytes(Path("keep.zip"));
  // Each pass opens the file that the previous failure must have left whole: removing "old"
  // succeeds only if it is still there.
  for (const char* call : {"MoveFileExW", "FlushFileBuffers"}) {
    SCOPED_TRACE(call);
    bqCOMPtr<bqIZipWriter> zip = Append("keep.zip");
    ASSERT_EQ(zip->RemoveEntry(Name("old"), kAtOnce), BQ_OK);
    ASSERT_EQ(zip->AddEntryStream(Name("new"), kModTime, 6, StringStream("new"), kAtOnce), BQ_OK);
    // The fault is set after the edits, so it is Close that runs into it.
    winpal::InjectFault(call, ERROR_ACCESS_DENIED);
    // The check asks only for some failure, not for a certain code. It is non-fatal, so the fault
    // is cleared even when the check fails; otherwise the next pass would inherit it.
    EXPECT_NE(zip->Close(), BQ_OK);
    winpal::ClearInjectedFaults();
    EXPECT_TRUE(FileBytes(Path("keep.zip")) == before);
  }
  const auto entries = ReadBack(Path("keep.zip"));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("old").data, "old");
}

}  // namespace
