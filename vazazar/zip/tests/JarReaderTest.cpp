// The reader component: opening on files, nested entries and memory, entry snapshots, searches,
// tests and extraction, and the states a reader moves through.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "kelcom/containers/bqStringEnumerator.h"
#include "vazazar/zip/tests/JarTestSupport.h"

using namespace ziptest;

namespace {

constexpr uint32_t kJan2008 = 1199620800;  // 2008-01-06 12:00:00 UTC, a Sunday

// Makes 4000 lines, 123560 bytes in all. The numbers change from line to line while the words
// repeat, so the text shrinks well under deflate but still takes many output blocks.
std::string BigText() {
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    text += "line " + std::to_string(i * 7919 % 1000) + " of the deflated entry\n";
  }
  return text;
}

// Holds one stored and one deflated entry, so reading a nested archive covers both methods;
// "deep/" exists only by implication.
std::string InnerArchive() {
  return Build({Entry("inner.txt", "inside"), Entry("deep/y", "yy", 8)}).bytes;
}

// "dir/" is a real directory entry, while "d/" and "dir/sub/" are only implied by the files below
// them. Many expectations in the tests spell out these names, sizes and times, so a change here
// has to be carried over to them.
std::vector<Entry> SampleEntries() {
  return {Timed(Entry("a.txt", "0123456789"), kJan2008),
          Timed(Entry("d/x", BigText(), 8), kJan2008 + 60),
          Entry("dir/", "").WithModeLow(0xED),
          Entry("dir/f one.txt", "f").WithModeLow(0x24),
          Entry("dir/sub/g", "g", 8),
          Entry("nested.zip", InnerArchive()),
          Entry("nested8.zip", InnerArchive(), 8),
          Entry("plain.txt", "not an archive")};
}

// Collecting into a set makes the comparison independent of the order in which names come; a name
// delivered twice would not be noticed either.
std::set<std::string> Names(bqIUTF8StringEnumerator* aNames) {
  std::set<std::string> names;
  bool more = false;
  while (BQ_SUCCEEDED(aNames->HasMore(&more)) && more) {
    bqCString name;
    // The expectation does not stop the loop; only HasMore ends it.
    EXPECT_EQ(aNames->GetNext(name), BQ_OK);
    names.insert(std::string(name.get(), name.Length()));
  }
  return names;
}

class JarReaderTest : public JarTest {
 protected:
  void SetUp() override {
    JarTest::SetUp();
    mArchive = std::make_unique<ArchiveFile>(u"jar-reader.zip", Build(SampleEntries()).bytes);
    mJar = new bqJAR();
    ASSERT_EQ(mJar->Open(mArchive->file), BQ_OK);
  }

  // Declared before mJar, so it is destroyed after it: the fixture's reference to the reader goes
  // first, then the archive file object.
  std::unique_ptr<ArchiveFile> mArchive;
  RefPtr<bqJAR> mJar;
};

}  // namespace

TEST_F(JarReaderTest, OpenRemembersTheFileAndRefusesASecondOpen) {
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(mJar->GetFile(getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(file.get(), mArchive->file.get());
  // The reader is still open from SetUp, so even the same file is refused.
  EXPECT_EQ(mJar->Open(mArchive->file), BQ_ERROR_FAILURE);
  // The argument is checked before the state: an open reader answers null with
  // BQ_ERROR_INVALID_ARG, not with the failure for being open.
  EXPECT_EQ(mJar->Open(nullptr), BQ_ERROR_INVALID_ARG);
  bool has = false;
  EXPECT_EQ(mJar->HasEntry(CStr("a.txt"), &has), BQ_OK);
  EXPECT_TRUE(has);

  // Closing keeps the file; the reader may then be opened again.
  EXPECT_EQ(mJar->Close(), BQ_OK);
  // Close reports whether there was something to close. Other tests use this to find out that a
  // reader is closed.
  EXPECT_EQ(mJar->Close(), BQ_ERROR_FAILURE);
  ASSERT_EQ(mJar->GetFile(getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(file.get(), mArchive->file.get());
  EXPECT_EQ(mJar->Open(mArchive->file), BQ_OK);
}

TEST_F(JarReaderTest, EveryOperationOfAClosedReaderFails) {
  // "a.txt" does exist in the archive, so the failures below come from the closed state and not
  // from a missing name, which would give BQ_ERROR_FILE_NOT_FOUND.
  ASSERT_EQ(mJar->Close(), BQ_OK);
  bool has = false;
  bqCOMPtr<bqIZipEntry> entry;
  bqCOMPtr<bqIUTF8StringEnumerator> names;
  bqCOMPtr<bqIInputStream> stream;
  bqCOMPtr<bqIFile> target = FileFor(TempPath(u"jar-closed-target").c_str());
  EXPECT_EQ(mJar->Test(CStr("")), BQ_ERROR_FAILURE);
  EXPECT_EQ(mJar->HasEntry(CStr("a.txt"), &has), BQ_ERROR_FAILURE);
  EXPECT_EQ(mJar->GetEntry(CStr("a.txt"), getter_AddRefs(entry)), BQ_ERROR_FAILURE);
  EXPECT_EQ(mJar->FindEntries(CStr(""), getter_AddRefs(names)), BQ_ERROR_FAILURE);
  EXPECT_EQ(mJar->GetInputStream(CStr("a.txt"), getter_AddRefs(stream)), BQ_ERROR_FAILURE);
  EXPECT_EQ(mJar->Extract(CStr("a.txt"), target), BQ_ERROR_FAILURE);
}

TEST_F(JarReaderTest, OpenFailuresLeaveTheReaderClosed) {
  ArchiveFile notZip(u"jar-not-a-zip.zip", "plain text, no central directory");
  RefPtr<bqJAR> jar = new bqJAR();
  EXPECT_EQ(jar->Open(notZip.file), BQ_ERROR_FAILURE);
  // A failing Close shows that the failed Open left no archive behind.
  EXPECT_EQ(jar->Close(), BQ_ERROR_FAILURE);
  bqCOMPtr<bqIFile> missing = FileFor(TempPath(u"jar-missing.zip").c_str());
  EXPECT_EQ(jar->Open(missing), BQ_ERROR_FAILURE);
  EXPECT_EQ(jar->Close(), BQ_ERROR_FAILURE);
}

TEST_F(JarReaderTest, OpenMemoryReadsCallerBytesWithoutAFile) {
  // Static storage keeps the bytes in place until the process ends, so they outlast any reader or
  // stream that still refers to them.
  static const ExactBuffer sBytes(Build({Entry("m.txt", "memory", 8)}).bytes);
  RefPtr<bqJAR> jar = new bqJAR();
  EXPECT_EQ(jar->OpenMemory(nullptr, 10), BQ_ERROR_INVALID_ARG);
  // Succeeds right after the refused null pointer, so that refusal left the reader closed and
  // usable.
  ASSERT_EQ(jar->OpenMemory(sBytes.Data(), sBytes.Size()), BQ_OK);
  EXPECT_EQ(jar->OpenMemory(sBytes.Data(), sBytes.Size()), BQ_ERROR_FAILURE);
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(jar->GetFile(getter_AddRefs(file)), BQ_OK);
  // A reader opened on memory has no file to report; GetFile still succeeds and gives null.
  EXPECT_FALSE(file);
  bqCOMPtr<bqIInputStream> stream;
  ASSERT_EQ(jar->GetInputStream(CStr("m.txt"), getter_AddRefs(stream)), BQ_OK);
  std::string text;
  EXPECT_EQ(ReadAll(stream, 2, &text), BQ_OK);
  EXPECT_EQ(text, "memory");

  // Bytes that hold no archive, and a truncated one.
  static const ExactBuffer sJunk(std::string("PK\x05\x06 but nothing else"));
  RefPtr<bqJAR> other = new bqJAR();
  // The junk begins with the signature of an end record but is 21 bytes long, one short of the 22
  // such a record needs at least.
  EXPECT_EQ(other->OpenMemory(sJunk.Data(), sJunk.Size()), BQ_ERROR_FAILURE);
  // 40 bytes do not reach the central directory: the local header takes 30, the name 5 and the
  // data 6, which makes 41 before it can begin.
  static const ExactBuffer sCut(Build({Entry("m.txt", "memory")}).bytes.substr(0, 40));
  EXPECT_EQ(other->OpenMemory(sCut.Data(), sCut.Size()), BQ_ERROR_FAILURE);
}

TEST_F(JarReaderTest, OpenInnerReadsStoredAndDeflatedNestedArchives) {
  for (const char* name : {"nested.zip", "nested8.zip"}) {
    SCOPED_TRACE(name);
    RefPtr<bqJAR> inner = new bqJAR();
    ASSERT_EQ(inner->OpenInner(mJar, CStr(name)), BQ_OK);
    bqCOMPtr<bqIFile> file;
    ASSERT_EQ(inner->GetFile(getter_AddRefs(file)), BQ_OK);
    // A nested reader reports the file of its outer reader, since the entry has no file of its
    // own.
    EXPECT_EQ(file.get(), mArchive->file.get());
    bqCString key;
    ASSERT_EQ(inner->GetFullJarPath(key), BQ_OK);
    bqCString descriptor;
    EXPECT_EQ(mArchive->file->GetPersistentDescriptor(descriptor), BQ_OK);
    // The path is built from "jar:", the persistent descriptor of the outer file, "!/" and the
    // entry name.
    EXPECT_EQ(std::string(key.get()), "jar:" + std::string(descriptor.get()) + "!/" + name);

    bqCOMPtr<bqIInputStream> stream;
    ASSERT_EQ(inner->GetInputStream(CStr("deep/y"), getter_AddRefs(stream)), BQ_OK);
    std::string text;
    // One byte per read through a deflated entry of an archive that may itself be a deflated
    // entry.
    EXPECT_EQ(ReadAll(stream, 1, &text), BQ_OK);
    EXPECT_EQ(text, "yy");
    // The nested archive lives on without the outer reader being open.
    EXPECT_EQ(inner->Test(CStr("")), BQ_OK);
  }
}

TEST_F(JarReaderTest, OpenInnerFailures) {
  RefPtr<bqJAR> inner = new bqJAR();
  EXPECT_EQ(inner->OpenInner(nullptr, CStr("nested.zip")), BQ_ERROR_INVALID_ARG);
  // The same inner reader serves for all the failures. Each attempt must leave it closed, or the
  // next would fail for being open instead of for its own reason.
  EXPECT_EQ(inner->OpenInner(mJar, CStr("absent.zip")), BQ_ERROR_FILE_NOT_FOUND);
  // This entry exists, so the lookup succeeds and the failure comes from its content, hence a
  // different code than for the absent name.
  EXPECT_EQ(inner->OpenInner(mJar, CStr("plain.txt")), BQ_ERROR_FAILURE);
  RefPtr<bqJAR> closed = new bqJAR();
  EXPECT_EQ(inner->OpenInner(closed, CStr("nested.zip")), BQ_ERROR_FAILURE);
  EXPECT_EQ(inner->Close(), BQ_ERROR_FAILURE);
}

TEST_F(JarReaderTest, EntrySnapshotsOfRealAndImpliedEntries) {
  struct Row {
    const char* name;
    uint16_t compression;
    uint32_t size;  // 0xFFFFFFFF: the compressed size is not known here, only that it is smaller
    uint32_t realSize;
    uint32_t crc;
    uint32_t permissions;
    bool isDirectory;
    bool isSynthetic;
    int64_t time;  // 0: not checked
  };
  // Kept in a variable because the "d/x" row needs both its length and its checksum.
  const std::string big = BigText();
  // The sample entries set only the low mode byte: 0xED and 0x24 come back as 0755 (0x1ED) and
  // 0444 (0x124), so the owner read bit 0x100 is always added in these rows. In 0644 it is already
  // present.
  const Row rows[] = {
      {"a.txt", 0, 10, 10, Crc("0123456789"), 0644 | 0x100, false, false,
       int64_t(kJan2008) * 1000000},
      {"d/x", 8, 0xFFFFFFFF, uint32_t(big.size()), Crc(big), 0644 | 0x100, false, false,
       int64_t(kJan2008 + 60) * 1000000},
      {"dir/", 0, 0, 0, Crc(""), 0755, true, false, 0},
      {"dir/f one.txt", 0, 1, 1, Crc("f"), 0444, false, false, 0},
      // 1980-01-01 00:00 in the (UTC) local time zone.
      {"dir/sub/", 0, 0, 0, 0, 0755, true, true, int64_t(315532800) * 1000000},
      {"d/", 0, 0, 0, 0, 0755, true, true, int64_t(315532800) * 1000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bqCOMPtr<bqIZipEntry> entry;
    ASSERT_EQ(mJar->GetEntry(CStr(row.name), getter_AddRefs(entry)), BQ_OK);
    // 99 is not the compression of any row, so a getter that succeeds without writing is noticed.
    uint16_t compression = 99;
    uint32_t size = 0, realSize = 0, crc = 0, permissions = 0;
    bool isDirectory = false, isSynthetic = false;
    int64_t time = 0;
    ASSERT_EQ(entry->GetCompression(&compression), BQ_OK);
    ASSERT_EQ(entry->GetSize(&size), BQ_OK);
    ASSERT_EQ(entry->GetRealSize(&realSize), BQ_OK);
    ASSERT_EQ(entry->GetCRC32(&crc), BQ_OK);
    ASSERT_EQ(entry->GetPermissions(&permissions), BQ_OK);
    ASSERT_EQ(entry->GetIsDirectory(&isDirectory), BQ_OK);
    ASSERT_EQ(entry->GetIsSynthetic(&isSynthetic), BQ_OK);
    ASSERT_EQ(entry->GetLastModifiedTime(&time), BQ_OK);
    EXPECT_EQ(compression, row.compression);
    if (row.size == 0xFFFFFFFF) {
      // The exact compressed size depends on the deflater, so the test only asks that it is
      // smaller than the text and not zero.
      EXPECT_LT(size, realSize);
      EXPECT_GT(size, 0u);
    } else {
      EXPECT_EQ(size, row.size);
    }
    EXPECT_EQ(realSize, row.realSize);
    EXPECT_EQ(crc, row.crc);
    EXPECT_EQ(permissions, row.permissions);
    EXPECT_EQ(isDirectory, row.isDirectory);
    EXPECT_EQ(isSynthetic, row.isSynthetic);
    if (row.time) {
      // Entry times are in microseconds since 1970, which is why the rows multiply seconds by
      // 1000000.
      EXPECT_EQ(time, row.time);
    }
  }
  bqCOMPtr<bqIZipEntry> entry;
  EXPECT_EQ(mJar->GetEntry(CStr("absent"), getter_AddRefs(entry)), BQ_ERROR_FILE_NOT_FOUND);
  // An implied directory is found only under its name with the slash, just as with HasEntry.
  EXPECT_EQ(mJar->GetEntry(CStr("dir/sub"), getter_AddRefs(entry)), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mJar->GetEntry(CStr("a.txt"), nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarReaderTest, EntryGettersRejectNullOutPointers) {
  bqCOMPtr<bqIZipEntry> entry;
  // A single real entry is enough here: each getter has to check its pointer before writing
  // through it.
  ASSERT_EQ(mJar->GetEntry(CStr("a.txt"), getter_AddRefs(entry)), BQ_OK);
  EXPECT_EQ(entry->GetCompression(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetSize(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetRealSize(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetCRC32(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetIsDirectory(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetLastModifiedTime(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetIsSynthetic(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(entry->GetPermissions(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarReaderTest, HasEntryFindsImpliedDirectoriesOnlyWithTheirSlash) {
  const struct {
    const char* name;
    bool expected;
  } rows[] = {{"a.txt", true},    {"dir/", true},     {"dir", false},
              {"dir/sub/", true}, {"dir/sub", false}, {"d/", true},
              {"A.TXT", false},   {"absent", false},  {"", false}};
  for (const auto& row : rows) {
    // Starts as the opposite of the expected answer, so the call must write the result in each
    // row.
    bool has = !row.expected;
    // A name that is not there is a successful call with the answer false, whereas GetEntry turns
    // it into an error. Names are compared with their case, so "A.TXT" is not found.
    EXPECT_EQ(mJar->HasEntry(CStr(row.name), &has), BQ_OK) << row.name;
    EXPECT_EQ(has, row.expected) << row.name;
  }
  EXPECT_EQ(mJar->HasEntry(CStr("a.txt"), nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarReaderTest, FindEntriesByPattern) {
  const struct {
    const char* pattern;
    std::set<std::string> expected;
  } rows[] = {
      {"",
       {"a.txt", "d/", "d/x", "dir/", "dir/f one.txt", "dir/sub/", "dir/sub/g", "nested.zip",
        "nested8.zip", "plain.txt"}},
      {"*.txt", {"a.txt", "dir/f one.txt", "plain.txt"}},
      {"dir/*", {"dir/", "dir/f one.txt", "dir/sub/", "dir/sub/g"}},
      {"nested?.zip", {"nested8.zip"}},
      {"*~*/*", {"a.txt", "nested.zip", "nested8.zip", "plain.txt"}},
      {"a.txt", {"a.txt"}},
      {"absent", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    bqCOMPtr<bqIUTF8StringEnumerator> names;
    ASSERT_EQ(mJar->FindEntries(CStr(row.pattern), getter_AddRefs(names)), BQ_OK);
    EXPECT_EQ(Names(names), row.expected);
  }
  bqCOMPtr<bqIUTF8StringEnumerator> names;
  // An unfinished character range is a bad pattern and is reported at once, unlike a valid pattern
  // without matches, which gives an empty enumeration.
  EXPECT_EQ(mJar->FindEntries(CStr("[a-"), getter_AddRefs(names)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mJar->FindEntries(CStr(""), nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarReaderTest, TestChecksOneEntryOrAll) {
  EXPECT_EQ(mJar->Test(CStr("")), BQ_OK);
  EXPECT_EQ(mJar->Test(CStr("d/x")), BQ_OK);
  // An implied directory has no data to check and passes, though it has no entry in the archive.
  EXPECT_EQ(mJar->Test(CStr("dir/sub/")), BQ_OK);
  EXPECT_EQ(mJar->Test(CStr("absent")), BQ_ERROR_FILE_NOT_FOUND);

  ArchiveFile bad(u"jar-bad-crc.zip",
                  Build({Entry("good", "fine"), Entry("bad", "broken", 8).WithCrc(1234)}).bytes);
  RefPtr<bqJAR> jar = new bqJAR();
  ASSERT_EQ(jar->Open(bad.file), BQ_OK);
  EXPECT_EQ(jar->Test(CStr("good")), BQ_OK);
  // The stored checksum 1234 does not belong to the data. Only this entry fails on its own; "good"
  // in the same archive still passes.
  EXPECT_EQ(jar->Test(CStr("bad")), BQ_ERROR_FILE_CORRUPTED);
  EXPECT_EQ(jar->Test(CStr("")), BQ_ERROR_FILE_CORRUPTED);
}

// Adds a target path to the opened sample reader and removes whatever is there before and after
// each test, so one test cannot find the output of another.
class JarExtractTest : public JarReaderTest {
 protected:
  void SetUp() override {
    JarReaderTest::SetUp();
    mTargetPath = TempPath(u"jar-extract-target");
    mTarget = FileFor(mTargetPath.c_str());
    // Left over from an earlier run, or not there at all.
    (void)mTarget->Remove(true);
  }
  void TearDown() override {
    // Not every test makes the target.
    (void)mTarget->Remove(true);
    // The base class is torn down last, in the reverse order of SetUp.
    JarReaderTest::TearDown();
  }

  std::u16string mTargetPath;
  bqCOMPtr<bqIFile> mTarget;
};

TEST_F(JarExtractTest, FileEntriesReplaceWhatIsThereAndKeepTheEntryTime) {
  // A plain file in the way is replaced.
  TempFile existing(UniqueLeaf(u"jar-extract-target"), "old contents that are longer");
  // Both entries go to the same path, so the second extraction also replaces the first one's
  // output: 10 bytes take the place of a longer file, then the big text takes the place of those
  // 10.
  for (const char* name : {"a.txt", "d/x"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mJar->Extract(CStr(name), mTarget), BQ_OK);
    EXPECT_EQ(ReadWholeFile(mTargetPath.c_str()),
              std::string(name) == "a.txt" ? std::string("0123456789") : BigText());
  }
  int64_t time = 0;
  // A new file object is used, so the answer cannot come from anything mTarget may have remembered
  // from before the extraction.
  bqCOMPtr<bqIFile> fresh = FileFor(mTargetPath.c_str());
  ASSERT_EQ(fresh->GetLastModifiedTime(&time), BQ_OK);
  // File times are in milliseconds, entry times in microseconds, hence the factor 1000 here. The
  // time is that of "d/x", the last entry extracted.
  EXPECT_EQ(time, int64_t(kJan2008 + 60) * 1000);
}

TEST_F(JarExtractTest, DirectoryEntriesBecomeDirectories) {
  // The second round finds the empty directory of the first in its way and has to replace it.
  for (const char* name : {"dir/", "dir/sub/"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mJar->Extract(CStr(name), mTarget), BQ_OK);
    bool isDirectory = false;
    bqCOMPtr<bqIFile> fresh = FileFor(mTargetPath.c_str());
    ASSERT_EQ(fresh->IsDirectory(&isDirectory), BQ_OK);
    EXPECT_TRUE(isDirectory);
  }
  // An empty directory in the way goes; one that holds something stays and stops the extraction.
  bqCOMPtr<bqIFile> child = FileFor((mTargetPath + u"\\child").c_str());
  // The target is still the directory made by the last round; this file makes it non-empty, so the
  // next extraction has to stop without deleting anything.
  ASSERT_EQ(child->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false), BQ_OK);
  EXPECT_EQ(mJar->Extract(CStr("a.txt"), mTarget), BQ_ERROR_FILE_DIR_NOT_EMPTY);
  bool exists = false;
  ASSERT_EQ(child->Exists(&exists), BQ_OK);
  EXPECT_TRUE(exists);
}

TEST_F(JarExtractTest, FailuresLeaveNoHalfWrittenFile) {
  EXPECT_EQ(mJar->Extract(CStr("absent"), mTarget), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mJar->Extract(CStr("a.txt"), nullptr), BQ_ERROR_INVALID_ARG);

  // The deflated data is sound and only its checksum is wrong, so the mismatch can be known only
  // after all of the text has been inflated.
  ArchiveFile bad(u"jar-extract-bad.zip", Build({Entry("bad", BigText(), 8).WithCrc(77)}).bytes);
  RefPtr<bqJAR> jar = new bqJAR();
  ASSERT_EQ(jar->Open(bad.file), BQ_OK);
  EXPECT_EQ(jar->Extract(CStr("bad"), mTarget), BQ_ERROR_FILE_CORRUPTED);
  bool exists = true;
  bqCOMPtr<bqIFile> fresh = FileFor(mTargetPath.c_str());
  ASSERT_EQ(fresh->Exists(&exists), BQ_OK);
  // SetUp removed the target and no extraction in this test succeeded, so any file found here
  // would be a leftover of the failed one.
  EXPECT_FALSE(exists);
}

TEST_F(JarReaderTest, ComponentConstructorsAnswerTheirInterfaces) {
  bqCOMPtr<bqIZipReader> reader;
  ASSERT_EQ(halvane::zip::CreateZipReader(BQ_GET_IID(bqIZipReader),
                                          reinterpret_cast<void**>(getter_AddRefs(reader))),
            BQ_OK);
  // A newly made reader is closed, so this failure is the expected answer of a working object.
  EXPECT_EQ(reader->Close(), BQ_ERROR_FAILURE);
  bqCOMPtr<bqIZipReaderCache> cache;
  ASSERT_EQ(halvane::zip::CreateZipReaderCache(BQ_GET_IID(bqIZipReaderCache),
                                               reinterpret_cast<void**>(getter_AddRefs(cache))),
            BQ_OK);
  bqCOMPtr<bqIZipEntry> notAnEntry;
  // Asks the reader's constructor for an interface that a reader does not have.
  EXPECT_EQ(halvane::zip::CreateZipReader(BQ_GET_IID(bqIZipEntry),
                                          reinterpret_cast<void**>(getter_AddRefs(notAnEntry))),
            BQ_NOINTERFACE);
}

namespace {

// The process's own archives as the start-up code would install them: one outer archive, held
// in memory, standing for the file sOmnijarFile, with "omni.ja" nested in it.
bqIFile* sOmnijarFile = nullptr;
RefPtr<bqZipArchive> sOmnijarOuter;
RefPtr<bqZipArchive> sOmnijarInner;

// Files are compared with Equals and not by address. A null file, a failed comparison or a
// different file all give null, which means there is no shared archive to offer.
RefPtr<bqZipArchive> TestReaderFor(bqIFile* aFile) {
  bool same = false;
  return aFile && BQ_SUCCEEDED(aFile->Equals(sOmnijarFile, &same)) && same ? sOmnijarOuter
                                                                           : nullptr;
}

RefPtr<bqZipArchive> TestInnerReaderFor(bqIFile* aFile, const char* aEntry) {
  // The name is checked first, then the outer file: the nested archive is given out only for
  // "omni.ja" inside the very file that stands for the outer one.
  return strcmp(aEntry, "omni.ja") == 0 ? TestReaderFor(aFile) ? sOmnijarInner : nullptr : nullptr;
}

constexpr halvane::zip::OmnijarArchives kTestOmnijar = {TestReaderFor, TestInnerReaderFor};

}  // namespace

TEST_F(JarReaderTest, TheProcessArchivesAreSharedNotMappedAgain) {
  static const ExactBuffer sOuter(
      Build({Entry("outer.txt", "o"), Entry("omni.ja", InnerArchive())}).bytes);
  RefPtr<bqZipHandle> handle;
  ASSERT_EQ(bqZipHandle::Init(sOuter.Data(), sOuter.Size(), getter_AddRefs(handle)), BQ_OK);
  // The handle made from memory becomes the outer archive, and the next handle is made from an
  // entry of that archive, so the two must be set up in this order.
  sOmnijarOuter = bqZipArchive::OpenArchive(handle, nullptr, true);
  RefPtr<bqZipHandle> nested;
  ASSERT_EQ(bqZipHandle::Init(sOmnijarOuter, "omni.ja", getter_AddRefs(nested)), BQ_OK);
  sOmnijarInner = bqZipArchive::OpenArchive(nested, nullptr, true);
  // The file itself does not exist: only sharing can open it.
  bqCOMPtr<bqIFile> file = FileFor(TempPath(u"omni-outer.ja").c_str());
  // This pointer holds no reference. The local variable keeps the file alive, and the pointer is
  // cleared again before the test ends.
  sOmnijarFile = file;
  halvane::zip::SetOmnijarArchives(&kTestOmnijar);

  RefPtr<bqJAR> outer = new bqJAR();
  // Succeeds without a file on disk, because the installed functions recognise it and supply the
  // archive already in memory.
  EXPECT_EQ(outer->Open(file), BQ_OK);
  bool has = false;
  EXPECT_EQ(outer->HasEntry(CStr("outer.txt"), &has), BQ_OK);
  EXPECT_TRUE(has);
  RefPtr<bqJAR> inner = new bqJAR();
  // "inner.txt" is found next, so the reader really works on the nested archive and not on the
  // outer one.
  EXPECT_EQ(inner->OpenInner(outer, CStr("omni.ja")), BQ_OK);
  EXPECT_EQ(inner->HasEntry(CStr("inner.txt"), &has), BQ_OK);
  EXPECT_TRUE(has);
  // Sharing needs a closed reader.
  EXPECT_EQ(inner->OpenInner(outer, CStr("omni.ja")), BQ_ERROR_FAILURE);
  // Other files are opened as usual.
  RefPtr<bqJAR> other = new bqJAR();
  EXPECT_EQ(other->Open(mArchive->file), BQ_OK);

  // The table is taken out before the statics it reads are cleared, so its functions are not
  // consulted while half of them are gone.
  halvane::zip::SetOmnijarArchives(nullptr);
  sOmnijarFile = nullptr;
  sOmnijarInner = nullptr;
  sOmnijarOuter = nullptr;
  RefPtr<bqJAR> unshared = new bqJAR();
  // The same file that opened before now fails, which shows that the earlier success came from
  // sharing alone.
  EXPECT_EQ(unshared->Open(file), BQ_ERROR_FAILURE);
}
