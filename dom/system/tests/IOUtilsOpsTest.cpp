// The blocking operations, run off the main thread on real scratch directories.
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "dom/system/IOUtilsOps.h"
#include "dom/system/SystemErrors.h"
#include "dom/system/tests/SystemTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/wardlock3/pk11pub.h"

namespace halvane::dom {
namespace {

using namespace ioutils;
using halvane::io::testing::Narrow;
using halvane::io::testing::U;
using testing::RunOffMain;

// A buffer without data may hand out a null pointer, which std::string must not be built from, so
// an empty literal takes its place. The explicit length keeps zero bytes inside the content.
std::string Text(const ScriptBuffer& aBuffer) {
  return std::string(aBuffer.Data() ? aBuffer.Data() : "", size_t(aBuffer.Length()));
}
std::string Message(const IOUtilsError& aError) {
  return std::string(aError.Message().get(), aError.Message().Length());
}
// The exception name and message a script would see.
std::string Seen(const IOUtilsError& aError) {
  // Takes the same route as a real rejection, so a comparison covers the mapped exception name and
  // the code suffix as well as the text. Message returns the text alone, without either.
  DOMErrorResult error;
  ThrowIOUtilsError(aError, error);
  return std::string(error.Name()) + ": " +
         std::string(error.Message().get(), error.Message().Length());
}
std::string Container(const std::string& aPlain) {
  std::string out;
  RunOffMain([&] {
    IOResult<bqTArray<uint8_t>> packed =
        CompressToContainer(std::span<const char>(aPlain.data(), aPlain.size()));
    // An ASSERT returns only from the lambda it stands in, so a failed compression is recorded and
    // Container still returns, with an empty string.
    ASSERT_TRUE(packed.IsOk());
    out.assign(reinterpret_cast<const char*>(packed.Value().Elements()), packed.Value().Length());
  });
  return out;
}

class IOUtilsOpsTest : public halvane::io::testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ASSERT_EQ(WL_SUCCESS, Wardlock_NoDB_Init(nullptr));
  }
  // The Windows form of a scratch name as narrow text. The operations quote paths in this form, so
  // expected messages can be put together from literals around it.
  std::string P(const std::string& aName) { return Narrow(Win(aName)); }
};

// Runs offset and maximum pairs over one ten-byte file. The capacity column shows how the buffer
// is sized: without a maximum it is what lies beyond the offset, 10 - 4 = 6, and with one it is
// the maximum itself, so reading at 8 with a maximum of 10 returns 2 bytes in a buffer of 10.
TEST_F(IOUtilsOpsTest, ReadRangesAndKinds) {
  Write("f", "0123456789");
  struct Row {
    const char* mName;
    uint64_t mOffset;
    std::optional<uint32_t> mMax;
    const char* mExpected;
    uint64_t mCapacity;
  } rows[] = {
      {"whole", 0, std::nullopt, "0123456789", 10},
      {"offset", 4, std::nullopt, "456789", 6},
      {"offset and max", 2, 3, "234", 3},
      {"max beyond the end", 8, 10, "89", 10},
      {"offset at the end", 10, std::nullopt, "", 0},
      {"offset past the end with max", 50, 4, "", 4},
  };
  for (const Row& row : rows) {
    RunOffMain([&] {
      IOResult<ScriptBuffer> read =
          DoRead(File("f"), row.mOffset, row.mMax, false, BufferKind::Uint8Array);
      ASSERT_TRUE(read.IsOk()) << row.mName << ": " << Message(read.Error());
      EXPECT_EQ(row.mExpected, Text(read.Value())) << row.mName;
      EXPECT_EQ(row.mCapacity, read.Value().Capacity()) << row.mName;
      EXPECT_EQ(BufferKind::Uint8Array, read.Value().Kind());
    });
  }
}

TEST_F(IOUtilsOpsTest, ReadFailuresCarryTheirCodesAndTexts) {
  MakeDir("dir");
  Write("empty", "");
  Write("plain", "not a container");
  // The first twelve characters fill the container header exactly, so the size test passes and the
  // magic number is what gets refused. The message then lists those bytes in hex, from 30 for '0'
  // to 42 for 'B'.
  Write("digits", "0123456789AB and more");
  RunOffMain([&] {
    IOResult<ScriptBuffer> missing =
        DoRead(File("missing"), 0, std::nullopt, false, BufferKind::Uint8Array);
    ASSERT_TRUE(missing.IsErr());
    EXPECT_EQ("NotFoundError: Could not open `" + P("missing") +
                  "': file does not exist (BQ_ERROR_FILE_NOT_FOUND)",
              Seen(missing.Error()));

    // 1 << 63 is one more than the largest int64_t. The file does not exist either, yet the error
    // speaks of the offset, so the offset has to be checked before the file is opened.
    IOResult<ScriptBuffer> offset =
        DoRead(File("missing"), uint64_t(1) << 63, std::nullopt, false, BufferKind::Uint8Array);
    ASSERT_TRUE(offset.IsErr());
    EXPECT_EQ("DataError: Could not read `" + P("missing") +
                  "': requested offset is too large (9223372036854775808 > 9223372036854775807) "
                  "(BQ_ERROR_UDEC_ILLEGALINPUT)",
              Seen(offset.Error()));

    // Only the failure itself is asserted here; the code and the text for reading a directory are
    // left open.
    IOResult<ScriptBuffer> directory =
        DoRead(File("dir"), 0, std::nullopt, false, BufferKind::Uint8Array);
    EXPECT_TRUE(directory.IsErr());

    // With decompression asked for, an empty file is an error, because its 0 bytes cannot hold the
    // 12-byte header; a plain read has no such lower limit.
    IOResult<ScriptBuffer> empty =
        DoRead(File("empty"), 0, std::nullopt, true, BufferKind::Uint8Array);
    ASSERT_TRUE(empty.IsErr());
    EXPECT_EQ("Could not read `" + P("empty") + "': could not decompress file: buffer is too small",
              Message(empty.Error()));

    IOResult<ScriptBuffer> magic =
        DoRead(File("digits"), 0, std::nullopt, true, BufferKind::Uint8Array);
    ASSERT_TRUE(magic.IsErr());
    EXPECT_EQ("NotReadableError: Could not read `" + P("digits") +
                  "': could not decompress file: invalid LZ4 header: wrong magic number: "
                  "`30 31 32 33 34 35 36 37 38 39 41 42' (BQ_ERROR_FILE_CORRUPTED)",
              Seen(magic.Error()));
  });
}

TEST_F(IOUtilsOpsTest, ContainerRoundTripAndCorruptBlocks) {
  const std::string text(5000, 'x');
  const std::string packed = Container(text);
  // The magic is eight bytes long and its last byte is zero, so it is compared by length and not
  // as a C string.
  EXPECT_EQ(0, memcmp(packed.data(), "hlvLz40\0", 8));
  // Empty input packs to the bare header: eight bytes of magic and four bytes of declared length,
  // with no block behind them.
  EXPECT_EQ(Container("").size(), 12u);
  Write("packed", packed);
  RunOffMain([&] {
    IOResult<ScriptBuffer> read = DoRead(File("packed"), 0, std::nullopt, true, BufferKind::String);
    ASSERT_TRUE(read.IsOk()) << Message(read.Error());
    EXPECT_EQ(text, Text(read.Value()));
    EXPECT_EQ(BufferKind::String, read.Value().Kind());

    // A declared length of 0 ignores whatever follows the header.
    std::string zero = packed;
    // Bytes 8 to 11 hold the declared length. Clearing them declares zero bytes of output while
    // the compressed block stays in place.
    memset(zero.data() + 8, 0, 4);
    IOResult<ScriptBuffer> nothing =
        DecompressContainer(std::span<const char>(zero.data(), zero.size()), BufferKind::String);
    ASSERT_TRUE(nothing.IsOk());
    EXPECT_EQ(0u, nothing.Value().Length());

    // A block that produces more than declared is corrupt.
    std::string shortDeclared = packed;
    // The length is stored low byte first, so 5000, which is 0x1388, reads 88 13 00 00. Setting
    // the first two bytes to 10 and 0 declares 10 bytes, while the block still expands to 5000.
    shortDeclared[8] = 10;
    shortDeclared[9] = 0;
    IOResult<ScriptBuffer> corrupt = DecompressContainer(
        std::span<const char>(shortDeclared.data(), shortDeclared.size()), BufferKind::String);
    ASSERT_TRUE(corrupt.IsErr());
    EXPECT_EQ("could not decompress file: the file may be corrupt", Message(corrupt.Error()));
  });
}

TEST_F(IOUtilsOpsTest, ReadUTF8ChecksTheWholeText) {
  Write("bom", "\xEF\xBB\xBFok");
  // C3 opens a two-byte sequence, but '(' is not a continuation byte, so the text is invalid
  // although it begins with plain ASCII. A check that looked only at the start would let it
  // through.
  Write("bad", "ok\xC3(");
  RunOffMain([&] {
    IOResult<ScriptBuffer> bom = DoReadUTF8(File("bom"), false);
    ASSERT_TRUE(bom.IsOk());
    EXPECT_EQ("\xEF\xBB\xBFok", Text(bom.Value()));  // the mark goes in the conversion
    IOResult<ScriptBuffer> bad = DoReadUTF8(File("bad"), false);
    ASSERT_TRUE(bad.IsErr());
    EXPECT_EQ("NotReadableError: Could not read `" + P("bad") +
                  "': file is not UTF-8 encoded (BQ_ERROR_FILE_CORRUPTED)",
              Seen(bad.Error()));
  });
}

// Each row writes "new" over the content in mBefore and states the content expected afterwards.
// The temporary file matters to the result: append through one keeps the old content and gives
// "oldnew", while appendOrCreate through one gives just "new".
TEST_F(IOUtilsOpsTest, WriteModes) {
  struct Row {
    const char* mName;
    const char* mBefore;  // null: no file
    WriteMode mMode;
    bool mTemp;
    const char* mAfter;  // null: the write fails
    bqresult mError;
  } rows[] = {
      {"overwrite", "old", WriteMode::Overwrite, false, "new", BQ_OK},
      {"overwrite creates", nullptr, WriteMode::Overwrite, false, "new", BQ_OK},
      {"append", "old", WriteMode::Append, false, "oldnew", BQ_OK},
      {"append to nothing", nullptr, WriteMode::Append, false, nullptr, BQ_ERROR_FILE_NOT_FOUND},
      {"append through a temporary file", "old", WriteMode::Append, true, "oldnew", BQ_OK},
      {"append through a temporary file to nothing", nullptr, WriteMode::Append, true, nullptr,
       BQ_ERROR_FILE_NOT_FOUND},
      {"appendOrCreate", "old", WriteMode::AppendOrCreate, false, "oldnew", BQ_OK},
      {"appendOrCreate creates", nullptr, WriteMode::AppendOrCreate, false, "new", BQ_OK},
      {"appendOrCreate through a temporary file replaces", "old", WriteMode::AppendOrCreate, true,
       "new", BQ_OK},
      {"create", nullptr, WriteMode::Create, false, "new", BQ_OK},
      {"create on an existing file", "old", WriteMode::Create, false, nullptr,
       BQ_ERROR_FILE_ALREADY_EXISTS},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A file name of its own for each row, w0, w1 and so on, keeps what one row leaves behind from
    // counting as existing content for the next.
    const std::string name = "w" + std::to_string(n++);
    if (row.mBefore) Write(name, row.mBefore);
    WriteSettings settings;
    settings.mMode = row.mMode;
    if (row.mTemp) settings.mTempFile = File(name + ".tmp");
    RunOffMain([&] {
      IOResult<uint32_t> written = DoWrite(File(name), std::span<const char>("new", 3), settings);
      if (row.mAfter) {
        ASSERT_TRUE(written.IsOk()) << row.mName << ": " << Message(written.Error());
        // The value counts the bytes handed in, not the size of the file: appending to "old"
        // leaves six bytes there and still reports 3.
        EXPECT_EQ(3u, written.Value()) << row.mName;
      } else {
        ASSERT_TRUE(written.IsErr()) << row.mName;
        EXPECT_EQ(row.mError, written.Error().Code())
            << row.mName << ": " << Message(written.Error());
      }
    });
    if (row.mAfter) {
      EXPECT_EQ(row.mAfter, Read(name)) << row.mName;
    } else if (row.mBefore) {
      // A refused write must leave the earlier content alone. Among these rows that is create on
      // an existing file, which has to go on reading "old".
      EXPECT_EQ(row.mBefore, Read(name)) << row.mName;
    }
    // A successful write must not leave its temporary file lying next to the destination; rows
    // that fail are not checked for one.
    if (row.mAfter && row.mTemp) {
      EXPECT_FALSE(HostExists(name + ".tmp")) << row.mName;
    }
  }
}

TEST_F(IOUtilsOpsTest, BackupsFlushAndCompression) {
  Write("doc", "version 1");
  WriteSettings settings;
  // The backup has to receive what the destination held before the write, so afterwards "version
  // 1" is expected in doc.bak and "version 2" in doc.
  settings.mBackupFile = File("doc.bak");
  settings.mFlush = true;
  RunOffMain([&] {
    ASSERT_TRUE(DoWrite(File("doc"), std::span<const char>("version 2", 9), settings).IsOk());
  });
  EXPECT_EQ("version 1", Read("doc.bak"));
  EXPECT_EQ("version 2", Read("doc"));

  // Without a destination no backup is made.
  WriteSettings fresh;
  fresh.mBackupFile = File("new.bak");
  RunOffMain(
      [&] { ASSERT_TRUE(DoWrite(File("new"), std::span<const char>("a", 1), fresh).IsOk()); });
  EXPECT_FALSE(HostExists("new.bak"));

  // Three thousand equal bytes shrink far more than the 12-byte header adds, so the check below
  // that the container is smaller than its input can hold.
  const std::string text(3000, 'y');
  WriteSettings compress;
  compress.mCompress = true;
  RunOffMain([&] {
    IOResult<uint32_t> written =
        DoWrite(File("packed"), std::span<const char>(text.data(), text.size()), compress);
    ASSERT_TRUE(written.IsOk());
    // The value is the container's length, not the input's.
    EXPECT_EQ(Read("packed").size(), written.Value());
    EXPECT_LT(written.Value(), text.size());
    IOResult<ScriptBuffer> back =
        DoRead(File("packed"), 0, std::nullopt, true, BufferKind::Uint8Array);
    ASSERT_TRUE(back.IsOk());
    EXPECT_EQ(text, Text(back.Value()));
  });
}

TEST_F(IOUtilsOpsTest, AFailedReplaceLeavesTheOldFileByteForByte) {
  std::string fixture;
  // Because 7 is odd, i * 7 + 3 passes through all 256 byte values in every 256 steps, zero and
  // line ends included. Any text conversion, or a cut at a zero byte, would show up in the
  // comparison.
  for (int i = 0; i < 4096; ++i) fixture.push_back(char(i * 7 + 3));
  Write("keep", fixture);
  MakeDir("adir");
  const std::string before = Read("keep");
  // The temporary file lies in a directory that cannot be made: a regular file is in the way.
  WriteSettings settings;
  // The file under test serves as the obstacle too: the temporary path would need keep to be a
  // directory, so the write fails while keep is both its destination and the thing in the way.
  settings.mTempFile = File("keep/sub.tmp");
  RunOffMain([&] {
    IOResult<uint32_t> written = DoWrite(File("keep"), std::span<const char>("x", 1), settings);
    EXPECT_TRUE(written.IsErr());
  });
  EXPECT_EQ(before, Read("keep"));

  // A directory as destination with a temporary file: refused after the temporary file is
  // written, which stays behind.
  WriteSettings toDirectory;
  toDirectory.mTempFile = File("adir.tmp");
  RunOffMain([&] {
    IOResult<uint32_t> written = DoWrite(File("adir"), std::span<const char>("x", 1), toDirectory);
    ASSERT_TRUE(written.IsErr());
    EXPECT_EQ("NotAllowedError: Could not write to `" + P("adir") +
                  "': file is a directory (BQ_ERROR_FILE_ACCESS_DENIED)",
              Seen(written.Error()));
    // Default settings name no temporary file, so this is the direct route to the same directory;
    // it has to end in the same code as the route through the temporary file.
    IOResult<uint32_t> direct = DoWrite(File("adir"), std::span<const char>("x", 1), {});
    ASSERT_TRUE(direct.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_ACCESS_DENIED, direct.Error().Code());
  });
  EXPECT_TRUE(HostExists("adir.tmp"));
}

TEST_F(IOUtilsOpsTest, MoveAndCopy) {
  Write("a", "A");
  Write("b", "B");
  MakeDir("tree");
  MakeDir("tree/sub");
  Write("tree/sub/leaf", "L");
  MakeDir("into");
  // The steps build on one another and their order matters. The refused move must leave a and b in
  // place, because a is copied next and b is moved after that, and the last step brings the copy
  // back over a.
  RunOffMain([&] {
    // noOverwrite refuses before anything is touched.
    IOResult<IOOk> refused = DoMove(File("a"), File("b"), Overwrite::kRefuse);
    ASSERT_TRUE(refused.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_ALREADY_EXISTS, refused.Error().Code());
    // A missing parent is made.
    EXPECT_TRUE(DoCopy(File("a"), File("new/deeper/a"), Overwrite::kAllow, Recursion::kNo).IsOk());
    // Onto an existing directory: inside it under the source's own name.
    EXPECT_TRUE(DoMove(File("b"), File("into"), Overwrite::kAllow).IsOk());
    // A directory needs recursive, even when the destination does not exist.
    IOResult<IOOk> flat = DoCopy(File("tree"), File("copy"), Overwrite::kAllow, Recursion::kNo);
    ASSERT_TRUE(flat.IsErr());
    EXPECT_EQ("Refused to copy directory `" + P("tree") + "' to `" + P("copy") +
                  "': `recursive' is false\n",
              Message(flat.Error()));
    // The check after the lambda looks for copy/sub/leaf, so the contents of tree must lie
    // directly under the new name and not in a tree directory inside it.
    EXPECT_TRUE(DoCopy(File("tree"), File("copy"), Overwrite::kAllow, Recursion::kYes).IsOk());
    // A directory onto a regular file.
    IOResult<IOOk> ontoFile = DoCopy(File("tree"), File("a"), Overwrite::kAllow, Recursion::kYes);
    // Copying leaves its source alone, so a is still a regular file at this point; allowing both
    // overwriting and recursion does not let a directory replace it.
    ASSERT_TRUE(ontoFile.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_DESTINATION_NOT_DIR, ontoFile.Error().Code());
    IOResult<IOOk> missing = DoMove(File("nothing"), File("x"), Overwrite::kAllow);
    ASSERT_TRUE(missing.IsErr());
    EXPECT_EQ("NotFoundError: Could not move `" + P("nothing") + "' to `" + P("x") +
                  "': source file does not exist (BQ_ERROR_FILE_NOT_FOUND)",
              Seen(missing.Error()));
    // Without noOverwrite the destination file is replaced.
    EXPECT_TRUE(DoMove(File("new/deeper/a"), File("a"), Overwrite::kAllow).IsOk());
  });
  EXPECT_EQ("A", Read("a"));
  // The destination into already existed as a directory, so b keeps its own name inside it. That b
  // is gone from the top level shows it was moved and not copied.
  EXPECT_EQ("B", Read("into/b"));
  EXPECT_EQ("L", Read("copy/sub/leaf"));
  EXPECT_FALSE(HostExists("b"));
}

TEST_F(IOUtilsOpsTest, RemoveAndMakeDirectory) {
  MakeDir("full");
  Write("full/x", "x");
  Write("file", "f");
  RunOffMain([&] {
    // Absent::kIgnore turns a missing target into success; the same call with Absent::kFail right
    // after it reports the missing file.
    EXPECT_TRUE(DoRemove(File("gone"), Absent::kIgnore, Recursion::kNo, RetryReadonly::kNo).IsOk());
    IOResult<IOOk> absent =
        DoRemove(File("gone"), Absent::kFail, Recursion::kNo, RetryReadonly::kNo);
    ASSERT_TRUE(absent.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_NOT_FOUND, absent.Error().Code());
    // Both retry settings must give the same answer. Retrying is meant for read-only entries, so
    // it must neither empty the directory nor change the error.
    for (RetryReadonly retry : {RetryReadonly::kNo, RetryReadonly::kYes}) {
      IOResult<IOOk> full = DoRemove(File("full"), Absent::kFail, Recursion::kNo, retry);
      ASSERT_TRUE(full.IsErr());
      EXPECT_EQ("OperationError: Could not remove `" + P("full") +
                    "': the directory is not empty (BQ_ERROR_FILE_DIR_NOT_EMPTY)",
                Seen(full.Error()));
    }
    // The refusals above have to leave full and its file in place; the same removal now succeeds
    // only because recursion is allowed.
    EXPECT_TRUE(DoRemove(File("full"), Absent::kFail, Recursion::kYes, RetryReadonly::kNo).IsOk());

    // As the calls here show, the first flag makes missing ancestors and the second accepts a
    // directory that already exists. With the first one off, p/q fails because p is missing, and
    // the second flag does not help.
    EXPECT_TRUE(DoMakeDirectory(File("m/n/o"), true, false, 0755).IsOk());
    IOResult<IOOk> noAncestors = DoMakeDirectory(File("p/q"), false, true, 0755);
    EXPECT_TRUE(noAncestors.IsErr());
    EXPECT_TRUE(DoMakeDirectory(File("m/n/o"), true, true, 0755).IsOk());
    IOResult<IOOk> existing = DoMakeDirectory(File("m/n/o"), true, false, 0755);
    ASSERT_TRUE(existing.IsErr());
    EXPECT_EQ("Could not create directory `" + P("m/n/o") + "': directory already exists",
              Message(existing.Error()));
    // Accepting what already exists covers directories only; a regular file of that name is still
    // refused, with a code of its own.
    IOResult<IOOk> inTheWay = DoMakeDirectory(File("file"), true, true, 0755);
    ASSERT_TRUE(inTheWay.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_NOT_DIRECTORY, inTheWay.Error().Code());
    // An existing drive root.
    bqCOMPtr<bqIFile> root;
    ASSERT_EQ(BQ_OK, BQ_NewLocalFile(U(u"C:\\"), getter_AddRefs(root)));
    // The root exists and the flag that accepts existing directories is off, yet the call must
    // succeed: a drive root is exempt from the refusal that m/n/o met above.
    EXPECT_TRUE(DoMakeDirectory(root, true, false, 0755).IsOk());
  });
  EXPECT_FALSE(HostExists("full"));
  EXPECT_TRUE(HostExists("m/n/o"));
}

TEST_F(IOUtilsOpsTest, StatTimesListingsAndPermissions) {
  Write("f", "12345");
  MakeDir("d");
  MakeDir("empty");
  Write("d/one", "1");
  Write("d/two", "2");
  RunOffMain([&] {
    IOResult<StatRecord> file = DoStat(File("f"));
    ASSERT_TRUE(file.IsOk());
    EXPECT_EQ(EntryKind::Regular, file.Value().mType);
    EXPECT_EQ(5, file.Value().mSize);
    EXPECT_EQ(Narrow(Win("f")), Narrow(file.Value().mPath));
    IOResult<StatRecord> dir = DoStat(File("d"));
    ASSERT_TRUE(dir.IsOk());
    EXPECT_EQ(EntryKind::Directory, dir.Value().mType);
    // A directory has no content length to report, so its record carries -1, which cannot be
    // mistaken for the size of an empty file.
    EXPECT_EQ(-1, dir.Value().mSize);
    IOResult<StatRecord> missing = DoStat(File("nothing"));
    ASSERT_TRUE(missing.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_NOT_FOUND, missing.Error().Code());

    const int64_t when = 1500000000000;
    IOResult<int64_t> set = DoSetTime(File("f"), FileTime::LastModified, when);
    ASSERT_TRUE(set.IsOk());
    EXPECT_EQ(when, set.Value());
    EXPECT_EQ(when, DoStat(File("f")).Value().mLastModified);
    // The access time gets a value 1000 higher than the modification time, so a record that
    // returned one in place of the other would not match.
    ASSERT_TRUE(DoSetTime(File("f"), FileTime::LastAccessed, when + 1000).IsOk());
    EXPECT_EQ(when + 1000, DoStat(File("f")).Value().mLastAccessed);
    for (FileTime which : {FileTime::LastAccessed, FileTime::LastModified}) {
      IOResult<int64_t> zero = DoSetTime(File("f"), which, 0);
      ASSERT_TRUE(zero.IsErr());
      EXPECT_EQ(BQ_ERROR_INVALID_ARG, zero.Error().Code());
      // A find result of 0 ties the text to the start of the message; the path and whatever
      // follows it are left open.
      EXPECT_EQ(0u, Message(zero.Error()).find("Refusing to set modification time of `"));
    }
    EXPECT_EQ(BQ_ERROR_FILE_NOT_FOUND,
              DoSetTime(File("nothing"), FileTime::LastModified, when).Error().Code());

    IOResult<std::vector<bqString>> children = DoGetChildren(File("d"), Absent::kFail);
    ASSERT_TRUE(children.IsOk());
    // The names are sorted before the comparison, so the test does not depend on the order in
    // which the directory is listed. The entries are full paths, not bare leaf names.
    std::vector<std::string> names;
    for (const bqString& child : children.Value()) names.push_back(Narrow(child));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{P("d/one"), P("d/two")}), names);
    EXPECT_TRUE(DoGetChildren(File("empty"), Absent::kFail).Value().empty());
    EXPECT_TRUE(DoGetChildren(File("nothing"), Absent::kIgnore).Value().empty());
    IOResult<std::vector<bqString>> ofFile = DoGetChildren(File("f"), Absent::kFail);
    ASSERT_TRUE(ofFile.IsErr());
    EXPECT_EQ("Could not get children of `" + P("f") + "': file is not a directory",
              Message(ofFile.Error()));
    // The same missing directory gave an empty list under Absent::kIgnore above; here it is an
    // error, so a caller who must tell missing from empty has to ask for kFail.
    EXPECT_EQ(BQ_ERROR_FILE_NOT_FOUND,
              DoGetChildren(File("nothing"), Absent::kFail).Error().Code());

    EXPECT_TRUE(DoHasChildren(File("d"), Absent::kFail).Value());
    EXPECT_FALSE(DoHasChildren(File("empty"), Absent::kFail).Value());
    // An ignored missing directory answers false, exactly like the existing empty one in the line
    // before.
    EXPECT_FALSE(DoHasChildren(File("nothing"), Absent::kIgnore).Value());

    EXPECT_TRUE(DoExists(File("f")).Value());
    EXPECT_FALSE(DoExists(File("nothing")).Value());

    // Windows permissions know only whether the owner may write.
    ASSERT_TRUE(DoSetPermissions(File("f"), 0444).IsOk());
    EXPECT_EQ(0444u, DoStat(File("f")).Value().mPermissions & 0777);
    ASSERT_TRUE(DoSetPermissions(File("f"), 0644).IsOk());
    // 0644 comes back as 0666, since only the owner's write bit is kept and it is then reported
    // for group and others too. 0444 has no write bit and comes back unchanged. The mask leaves
    // just the nine permission bits.
    EXPECT_EQ(0666u, DoStat(File("f")).Value().mPermissions & 0777);
  });
}

TEST_F(IOUtilsOpsTest, UniqueEntriesDigestsAndAttributes) {
  Write("hashed", "the quick brown fox\n");
  Write("empty", "");
  MakeDir("ro");
  Write("ro/x", "x");
  RunOffMain([&] {
    bqCOMPtr<bqIFile> first = File("u.txt");
    bqCOMPtr<bqIFile> second = File("u.txt");
    // Two requests for the same name must end in two different paths. Which name the second one
    // gets is left open.
    IOResult<bqString> a = DoCreateUnique(first, bqIFile::NORMAL_FILE_TYPE, 0644);
    IOResult<bqString> b = DoCreateUnique(second, bqIFile::NORMAL_FILE_TYPE, 0644);
    ASSERT_TRUE(a.IsOk() && b.IsOk());
    EXPECT_NE(Narrow(a.Value()), Narrow(b.Value()));
    IOResult<bqString> dir = DoCreateUnique(File("ud"), bqIFile::DIRECTORY_TYPE, 0755);
    ASSERT_TRUE(dir.IsOk());
    // Nothing else uses the name ud, so the directory is expected under exactly the name asked
    // for, and the stat relies on that.
    EXPECT_EQ(EntryKind::Directory, DoStat(File("ud")).Value().mType);

    IOResult<bqCString> empty256 = DoComputeHexDigest(File("empty"), HashAlgorithm::Sha256);
    ASSERT_TRUE(empty256.IsOk());
    // The SHA-256 digest of no input at all is a fixed, widely known value, so it can be spelled
    // out here.
    EXPECT_STREQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                 empty256.Value().get());
    // Two hex digits stand for each byte: 384 bits are 48 bytes and 96 digits, 512 bits are 64
    // bytes and 128 digits.
    EXPECT_EQ(96u, DoComputeHexDigest(File("empty"), HashAlgorithm::Sha384).Value().Length());
    EXPECT_EQ(128u, DoComputeHexDigest(File("empty"), HashAlgorithm::Sha512).Value().Length());
    EXPECT_EQ(BQ_ERROR_FILE_NOT_FOUND,
              DoComputeHexDigest(File("nothing"), HashAlgorithm::Sha256).Error().Code());

    // Attributes go to the platform layer's side store; read-only then blocks removal until
    // retryReadonly clears it.
    ASSERT_TRUE(DoSetWindowsAttributes(File("ro"), 0x1 | 0x2, 0, Recursion::kYes).IsOk());
    // On Windows 0x1 is read-only and 0x2 is hidden. They were set on ro, and the recursive call
    // must carry them to the file inside. The mask 0x7 leaves out other bits, such as archive,
    // that the test does not control.
    EXPECT_EQ(0x3u, DoGetWindowsAttributes(File("ro/x")).Value() & 0x7);
    ASSERT_TRUE(DoSetWindowsAttributes(File("ro"), 0, 0x2, Recursion::kNo).IsOk());
    // The third argument names the bits to clear: 0x3 without 0x2 leaves 0x1 on ro. Without
    // recursion the file inside keeps 0x3, which the next check confirms.
    EXPECT_EQ(0x1u, DoGetWindowsAttributes(File("ro")).Value() & 0x7);
    EXPECT_EQ(0x3u, DoGetWindowsAttributes(File("ro/x")).Value() & 0x7);
    IOResult<IOOk> denied =
        DoRemove(File("ro/x"), Absent::kFail, Recursion::kNo, RetryReadonly::kNo);
    ASSERT_TRUE(denied.IsErr());
    EXPECT_EQ(BQ_ERROR_FILE_ACCESS_DENIED, denied.Error().Code());
    // Both ro and the file in it are still read-only here, so the retry has to deal with the child
    // as well as with the directory itself.
    IOResult<IOOk> retried =
        DoRemove(File("ro"), Absent::kFail, Recursion::kYes, RetryReadonly::kYes);
    EXPECT_TRUE(retried.IsOk()) << Message(retried.Error());
  });
  EXPECT_FALSE(HostExists("ro"));

  // The digest matches the system's own tool.
  std::string sum;
  FILE* tool = popen(("sha256sum '" + Host("hashed") + "'").c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[256] = {};
  // The tool prints the 64 hex digits first and the file name after them, so the first 64
  // characters are the digest. If it prints nothing, sum stays empty and the comparison below
  // fails.
  if (fgets(line, sizeof(line), tool)) sum.assign(line, 64);
  (void)pclose(tool);
  RunOffMain([&] {
    IOResult<bqCString> digest = DoComputeHexDigest(File("hashed"), HashAlgorithm::Sha256);
    ASSERT_TRUE(digest.IsOk());
    EXPECT_EQ(sum, std::string(digest.Value().get()));
  });
}

TEST_F(IOUtilsOpsTest, BlockingOperationsRefuseTheMainThread) {
  Write("f", "x");
  // The calls below run directly on this thread, without RunOffMain, and the mark makes the
  // operations take it for the main thread they must refuse.
  MarkCurrentThreadAsMain();
  struct Row {
    const char* mName;
    std::function<void()> mCall;
  } rows[] = {
      {"read", [&] { (void)DoRead(File("f"), 0, std::nullopt, false, BufferKind::String); }},
      {"write", [&] { (void)DoWrite(File("f"), std::span<const char>("x", 1), {}); }},
      {"stat", [&] { (void)DoStat(File("f")); }},
      {"remove",
       [&] { (void)DoRemove(File("f"), Absent::kIgnore, Recursion::kNo, RetryReadonly::kNo); }},
      {"digest", [&] { (void)DoComputeHexDigest(File("f"), HashAlgorithm::Sha256); }},
  };
  for (const Row& row : rows) {
    // A death test runs the call in a child process, so one row's abort does not keep the next
    // from running. The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(row.mCall(), "HLV_RELEASE_ASSERT\\(!BQ_IsMainThread\\(\\)\\)") << row.mName;
  }
  // Left in place, the mark would carry over to whatever test runs next on this thread.
  halvane::detail::UnmarkCurrentThreadAsMain();
}

}  // namespace
}  // namespace halvane::dom
