// Local file operations on real scratch directories: creation, removal, copy, move, rename,
// attributes, permissions, times, sizes, descriptors, links and listings, with the error each
// failure maps to. Every refusal checked here is the Windows layer's own rule, so the tests also
// hold when they run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_files.h"

namespace halvane::io::testing {
namespace {

using LocalFileOpsTest = ScratchTest;

// Runs the local file implementation against real files and checks both sides of an operation: the
// result code and object state seen through the interface, and the disk seen through the fixture's
// host helpers. Tests build a small tree, call one operation or a short chain, then look at what
// appeared, vanished or stayed. Mapped drives and injected faults provide a second drive and
// device failures. The helper here drains an enumerator into a set of leaf names, so comparisons
// do not depend on order, but a repeated name would go unseen.
std::set<std::string> Listing(bqIFile* aDirectory) {
  std::set<std::string> names;
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  EXPECT_EQ(aDirectory->GetDirectoryEntries(getter_AddRefs(entries)), BQ_OK);
  if (!entries) {
    return names;
  }
  bqCOMPtr<bqIFile> entry;
  while (BQ_SUCCEEDED(entries->GetNextFile(getter_AddRefs(entry))) && entry) {
    bqString leaf;
    EXPECT_EQ(entry->GetLeafName(leaf), BQ_OK);
    names.insert(Narrow(leaf));
  }
  return names;
}

TEST_F(LocalFileOpsTest, CreateMakesAncestorsUnlessAskedNotTo) {
  bqCOMPtr<bqIFile> file = File("a/b/c.txt");
  // With true as the last argument the missing parents "a" and "a/b" are an error, and nothing may
  // be left half made. The same call with false creates both and then the file.
  EXPECT_EQ(file->Create(bqIFile::NORMAL_FILE_TYPE, 0644, true), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(HostExists("a"));
  EXPECT_EQ(file->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false), BQ_OK);
  EXPECT_TRUE(HostExists("a/b/c.txt"));
  EXPECT_EQ(file->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false), BQ_ERROR_FILE_ALREADY_EXISTS);
  // The name is already taken at this point, yet the unknown type is what gets reported.
  EXPECT_EQ(file->Create(2, 0644, false), BQ_ERROR_FILE_UNKNOWN_TYPE);

  // A file over an existing directory, and a directory over an existing name.
  EXPECT_EQ(File("a/b")->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false),
            BQ_ERROR_FILE_ALREADY_EXISTS);
  EXPECT_EQ(File("a/b")->Create(bqIFile::DIRECTORY_TYPE, 0755, false),
            BQ_ERROR_FILE_ALREADY_EXISTS);

  // No write bits: the new file is read-only.
  bqCOMPtr<bqIFile> readOnly = File("ro.txt");
  ASSERT_EQ(readOnly->Create(bqIFile::NORMAL_FILE_TYPE, 0444, false), BQ_OK);
  // The read-only state is asked through the Windows-specific interface, so the object has to be
  // queried for it first.
  bqCOMPtr<bqILocalFileWin> win;
  EXPECT_EQ(CallQueryInterface(readOnly.get(), getter_AddRefs(win)), BQ_OK);
  bool isReadOnly = false;
  EXPECT_EQ(win->GetReadOnly(&isReadOnly), BQ_OK);
  EXPECT_TRUE(isReadOnly);
}

TEST_F(LocalFileOpsTest, CreateUniqueNumbersTakenNames) {
  Write("pic.jpg", "x");
  bqCOMPtr<bqIFile> file = File("pic.jpg");
  // The number goes before the extension, and the object afterwards names the file that was really
  // created.
  EXPECT_EQ(file->CreateUnique(bqIFile::NORMAL_FILE_TYPE, 0600), BQ_OK);
  bqString leaf;
  EXPECT_EQ(file->GetLeafName(leaf), BQ_OK);
  EXPECT_EQ(Narrow(leaf), "pic-1.jpg");
  // A fresh object is needed because the first one now names pic-1.jpg. With pic.jpg and pic-1.jpg
  // both taken, the next free name is pic-2.jpg.
  bqCOMPtr<bqIFile> again = File("pic.jpg");
  EXPECT_EQ(again->CreateUnique(bqIFile::NORMAL_FILE_TYPE, 0600), BQ_OK);
  EXPECT_EQ(again->GetLeafName(leaf), BQ_OK);
  EXPECT_EQ(Narrow(leaf), "pic-2.jpg");

  MakeDir("noext");
  bqCOMPtr<bqIFile> dir = File("noext");
  // Without an extension the number simply goes at the end, and directories are numbered the same
  // way as files.
  EXPECT_EQ(dir->CreateUnique(bqIFile::DIRECTORY_TYPE, 0700), BQ_OK);
  EXPECT_EQ(dir->GetLeafName(leaf), BQ_OK);
  EXPECT_EQ(Narrow(leaf), "noext-1");
  EXPECT_TRUE(HostExists("noext-1"));
}

TEST_F(LocalFileOpsTest, CreateUniqueShortensLongLeavesWithoutSplittingSurrogates) {
  // 300 units: a root of 149 pairs (298 units) plus ".t"; the cut falls between two units of a
  // pair and must move one unit back.
  bqString leaf;
  // Each round adds one high and one low surrogate, so the low units sit at odd indexes and a cut
  // after an odd number of units would split a pair.
  for (int i = 0; i < 149; ++i) {
    leaf.AppendChar(char16_t(0xD83D));
    leaf.AppendChar(char16_t(0xDE00));
  }
  leaf.AppendChars(u".t");
  bqCOMPtr<bqIFile> file = File();
  ASSERT_EQ(file->Append(leaf), BQ_OK);
  // This is the length of everything before the leaf: the directory path plus one separator.
  const uint32_t directoryLength = Win().Length() + 1;
  const bqresult rv = file->CreateUnique(bqIFile::NORMAL_FILE_TYPE, 0600);
  // The leaf is checked before rv is looked at, so the object must carry the shortened name even
  // when the host refuses to create it.
  bqString made;
  EXPECT_EQ(file->GetLeafName(made), BQ_OK);
  EXPECT_LE(made.Length() + 5, 255u);
  // Five units stay free in both limits. With a directory part of 40 units, for example, the leaf
  // may have at most 259 - 5 - 40 = 214 units, which is tighter than the 250 that the leaf limit
  // alone allows.
  EXPECT_LE(directoryLength + made.Length() + 5, 259u);
  // The extension ".t" takes the last two units, so the third from the end is the last unit of the
  // root. It must be a low surrogate, 0xDC00 to 0xDFFF.
  const char16_t lastOfRoot = made.Data()[made.Length() - 3];
  EXPECT_TRUE(lastOfRoot >= 0xDC00 && lastOfRoot <= 0xDFFF) << "ends on a whole pair";
  // The host may refuse the name (its limit is in bytes); either way nothing else was touched.
  if (BQ_SUCCEEDED(rv)) {
    bool exists = false;
    EXPECT_EQ(file->Exists(&exists), BQ_OK);
    EXPECT_TRUE(exists);
  }
}

TEST_F(LocalFileOpsTest, RemoveCountsRecursivelyAndRefusesNonEmpty) {
  MakeDir("tree");
  MakeDir("tree/sub");
  Write("tree/a", "1");
  Write("tree/sub/b", "2");
  bqCOMPtr<bqIFile> tree = File("tree");
  // Without recursion a directory with entries is refused as a whole; its files must still be
  // there afterwards.
  EXPECT_EQ(tree->Remove(false, nullptr), BQ_ERROR_FILE_DIR_NOT_EMPTY);
  EXPECT_TRUE(HostExists("tree/a"));
  uint32_t count = 0;
  EXPECT_EQ(tree->Remove(true, &count), BQ_OK);
  // The count covers files and directories, including the named one: a, sub/b, sub and tree make
  // 4.
  EXPECT_EQ(count, 4u);
  EXPECT_FALSE(HostExists("tree"));
  EXPECT_EQ(tree->Remove(false, nullptr), BQ_ERROR_FILE_NOT_FOUND);

  // A read-only file cannot be deleted; the failure is access denied.
  Write("locked", "x");
  bqCOMPtr<bqIFile> locked = File("locked");
  // Dropping all write bits sets the read-only state, which is what blocks the deletion below.
  ASSERT_EQ(locked->SetPermissions(0444), BQ_OK);
  EXPECT_EQ(locked->Remove(false, nullptr), BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_TRUE(HostExists("locked"));
}

TEST_F(LocalFileOpsTest, RecursiveRemoveNeverFollowsALinkOutOfTheTree) {
  MakeDir("outside");
  Write("outside/keep", "precious");
  MakeDir("victim");
  Write("victim/own", "x");
  ASSERT_EQ(symlink(Host("outside").c_str(), Host("victim/link").c_str()), 0);
  // The tree now holds a plain file, a link to a directory and a link to a file. Removing it must
  // delete the links themselves and leave both targets alone.
  ASSERT_EQ(symlink(Host("outside/keep").c_str(), Host("victim/filelink").c_str()), 0);

  // A link named directly is removed itself, whatever it points to.
  ASSERT_EQ(symlink(Host("outside").c_str(), Host("toplink").c_str()), 0);
  EXPECT_EQ(File("toplink")->Remove(true, nullptr), BQ_OK);
  EXPECT_FALSE(HostExists("toplink"));
  EXPECT_EQ(Read("outside/keep"), "precious");

  uint32_t count = 0;
  const bqresult rv = File("victim")->Remove(true, &count);
  // The outside file is read for its contents, so emptying it through the link would be noticed as
  // well as deleting it.
  EXPECT_EQ(Read("outside/keep"), "precious");
  EXPECT_TRUE(HostExists("outside"));
  EXPECT_EQ(rv, BQ_OK);
  EXPECT_FALSE(HostExists("victim"));
}

TEST_F(LocalFileOpsTest, CopyAndMoveTreesAndFiles) {
  MakeDir("src");
  MakeDir("src/inner");
  Write("src/one", "1");
  Write("src/inner/two", "22");
  bqCOMPtr<bqIFile> source = File("src");
  bqCOMPtr<bqIFile> destination = File("dest");

  // The destination directory does not exist yet and is made by the copy. An empty name keeps the
  // source's own leaf, so the tree lands in dest/src.
  EXPECT_EQ(source->CopyTo(destination, bqString()), BQ_OK);
  EXPECT_EQ(Read("dest/src/one"), "1");
  EXPECT_EQ(Read("dest/src/inner/two"), "22");
  EXPECT_TRUE(HostExists("src/one")) << "a copy leaves the source";

  // Into a non-empty directory of that name: refused; into an empty one: copied into it.
  EXPECT_EQ(source->CopyTo(destination, bqString()), BQ_ERROR_FILE_DIR_NOT_EMPTY);
  MakeDir("dest/empty");
  EXPECT_EQ(source->CopyTo(destination, U(u"empty")), BQ_OK);
  // The contents go straight into the named directory: the file is dest/empty/one, not
  // dest/empty/src/one.
  EXPECT_EQ(Read("dest/empty/one"), "1");

  // A file copied under a new name in its own directory, then over an existing file.
  bqCOMPtr<bqIFile> one = File("src/one");
  // A null parent stands for the source's own directory.
  EXPECT_EQ(one->CopyTo(nullptr, U(u"copy")), BQ_OK);
  EXPECT_EQ(Read("src/copy"), "1");
  Write("src/copy", "old");
  EXPECT_EQ(one->CopyTo(nullptr, U(u"copy")), BQ_OK);
  EXPECT_EQ(Read("src/copy"), "1");
  // With neither a parent nor a new name the target would be the source itself, so the call is
  // refused.
  EXPECT_EQ(one->CopyTo(nullptr, bqString()), BQ_ERROR_INVALID_ARG);

  // A move renames the directory and leaves the object naming the new place.
  EXPECT_EQ(source->MoveTo(destination, U(u"moved")), BQ_OK);
  EXPECT_FALSE(HostExists("src"));
  EXPECT_EQ(Read("dest/moved/inner/two"), "22");
  bqString path;
  // The same object is asked again: after the move it must give the new path, not the one it was
  // created with.
  EXPECT_EQ(source->GetPath(path), BQ_OK);
  EXPECT_EQ(Narrow(path), Narrow(Win("dest/moved")));

  // A parent that is a file is no destination.
  Write("plain", "x");
  EXPECT_EQ(File("dest/moved/one")->CopyTo(File("plain"), bqString()),
            BQ_ERROR_FILE_DESTINATION_NOT_DIR);
}

TEST_F(LocalFileOpsTest, MovesAcrossDrivesCopyAndDeleteButRenamesDoNot) {
  // Drive D: is a directory inside the scratch root, so both drives share one host file system. A
  // host rename could succeed between them; the refusal below therefore has to come from the drive
  // letters.
  const std::string other = Host("drive-d");
  MakeDir("drive-d");
  winpal::SetDriveMap({{'D', other}});
  Write("f", "data");
  bqCOMPtr<bqIFile> targetDir;
  ASSERT_EQ(BQ_NewLocalFile(U(u"D:\\"), getter_AddRefs(targetDir)), BQ_OK);

  bqCOMPtr<bqIFile> file = File("f");
  // A rename never falls back to copying, so it fails across drives and leaves the file where it
  // was.
  EXPECT_EQ(file->RenameTo(targetDir, bqString()), BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_TRUE(HostExists("f"));

  // A move of the same file succeeds: the data arrives on D:, the original is deleted and the
  // object takes the new path.
  EXPECT_EQ(file->MoveTo(targetDir, bqString()), BQ_OK);
  EXPECT_FALSE(HostExists("f"));
  EXPECT_EQ(Read("drive-d/f"), "data");
  bqString path;
  EXPECT_EQ(file->GetPath(path), BQ_OK);
  EXPECT_EQ(Narrow(path), "D:\\f");

  // A directory moves across drives entry by entry.
  MakeDir("dir");
  Write("dir/x", "x");
  bqCOMPtr<bqIFile> dir = File("dir");
  EXPECT_EQ(dir->MoveTo(targetDir, bqString()), BQ_OK);
  EXPECT_FALSE(HostExists("dir"));
  EXPECT_EQ(Read("drive-d/dir/x"), "x");
}

TEST_F(LocalFileOpsTest, RenameKeepsTheObjectsPath) {
  Write("old", "x");
  bqCOMPtr<bqIFile> file = File("old");
  EXPECT_EQ(file->RenameTo(nullptr, U(u"new")), BQ_OK);
  EXPECT_TRUE(HostExists("new"));
  EXPECT_FALSE(HostExists("old"));
  bqString leaf;
  EXPECT_EQ(file->GetLeafName(leaf), BQ_OK);
  // Unlike a move, a rename leaves the object on its old path. The next rename through it
  // therefore looks for "old" and finds nothing, although "new" exists.
  EXPECT_EQ(Narrow(leaf), "old");
  EXPECT_EQ(file->RenameTo(nullptr, U(u"again")), BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(LocalFileOpsTest, PermissionsFollowTheReadOnlyBitAndTheExtension) {
  // "d.exe." names the file "d.exe", as trailing dots are dropped when a path is resolved.
  struct Row {
    const char* mHostName;
    const char* mName;
    bool mReadOnly;
    uint32_t mPermissions;
  } rows[] = {
      {"a.exe", "a.exe", false, 0777}, {"a.txt", "a.txt", true, 0444},
      {"b.txt", "b.txt", false, 0666}, {"A2.EXE", "A2.EXE", false, 0777},
      {"c.bat", "c.bat", true, 0555},  {"d.exe", "d.exe.", false, 0777},
  };
  // The expected value is 0666, or 0444 when read-only, plus 0111 for an executable extension. So
  // c.bat gives 0444 + 0111 = 0555, and A2.EXE shows that the case of the extension does not
  // matter.
  for (const Row& row : rows) {
    Write(row.mHostName, "x");
    // The file is written under its host name but opened under the other spelling, which differs
    // only in the "d.exe." row.
    bqCOMPtr<bqIFile> file = File(row.mName);
    if (row.mReadOnly) {
      ASSERT_EQ(file->SetPermissions(0444), BQ_OK);
    }
    uint32_t permissions = 0;
    EXPECT_EQ(file->GetPermissions(&permissions), BQ_OK);
    EXPECT_EQ(permissions, row.mPermissions) << row.mName;
    bool executable = false;
    EXPECT_EQ(file->IsExecutable(&executable), BQ_OK);
    EXPECT_EQ(executable, row.mPermissions == 0777 || row.mPermissions == 0555) << row.mName;
  }
  MakeDir("dir.exe");
  uint32_t permissions = 0;
  EXPECT_EQ(File("dir.exe")->GetPermissions(&permissions), BQ_OK);
  // The extension counts for files only: a directory called dir.exe gets no execute bits.
  EXPECT_EQ(permissions, 0666u);

  // The loop left b.txt writable, so the first query must say true; after 0400, which has no write
  // bit, the same object must say false.
  bqCOMPtr<bqIFile> file = File("b.txt");
  bool writable = false;
  EXPECT_EQ(file->IsWritable(&writable), BQ_OK);
  EXPECT_TRUE(writable);
  ASSERT_EQ(file->SetPermissions(0400), BQ_OK);
  EXPECT_EQ(file->IsWritable(&writable), BQ_OK);
  EXPECT_FALSE(writable);
}

TEST_F(LocalFileOpsTest, TimesAndSizes) {
  Write("t", "12345");
  bqCOMPtr<bqIFile> file = File("t");
  int64_t size = 0;
  EXPECT_EQ(file->GetFileSize(&size), BQ_OK);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(file->SetFileSize(2), BQ_OK);
  // The size was already asked once, so this also shows that the object does not answer with the 5
  // it saw before the resize.
  EXPECT_EQ(file->GetFileSize(&size), BQ_OK);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(Read("t"), "12");

  // The value ends in 123 milliseconds, so a time rounded to whole seconds would not compare
  // equal.
  const int64_t stamp = 1500000000123;  // milliseconds
  EXPECT_EQ(file->SetLastModifiedTime(stamp), BQ_OK);
  int64_t modified = 0;
  EXPECT_EQ(file->GetLastModifiedTime(&modified), BQ_OK);
  EXPECT_EQ(modified, stamp);
  EXPECT_EQ(file->GetLastModifiedTimeOfLink(&modified), BQ_OK);
  EXPECT_EQ(modified, stamp);
  // The access time is set one second earlier than the modification time, so mixing up the two
  // would show.
  EXPECT_EQ(file->SetLastAccessedTime(stamp - 1000), BQ_OK);
  int64_t accessed = 0;
  EXPECT_EQ(file->GetLastAccessedTime(&accessed), BQ_OK);
  EXPECT_EQ(accessed, stamp - 1000);

  // 0 stamps the current time; directories take times too.
  const int64_t before = KT_Now() / 1000 - 2000;
  MakeDir("d");
  bqCOMPtr<bqIFile> dir = File("d");
  EXPECT_EQ(dir->SetLastModifiedTime(0), BQ_OK);
  EXPECT_EQ(dir->GetLastModifiedTime(&modified), BQ_OK);
  EXPECT_GE(modified, before);

  bqCOMPtr<bqIFile> missing = File("missing");
  EXPECT_EQ(missing->GetFileSize(&size), BQ_ERROR_FILE_NOT_FOUND);
  // For a missing file the two size queries fail with different codes, so a caller cannot treat
  // them alike.
  EXPECT_EQ(missing->GetFileSizeOfLink(&size), BQ_ERROR_FILE_INVALID_PATH);
  EXPECT_EQ(missing->SetLastModifiedTime(stamp), BQ_ERROR_FILE_NOT_FOUND);
  // The flag starts as true, so the check below passes only if Exists really writes its answer. A
  // missing file is a successful query with the answer false.
  bool exists = true;
  EXPECT_EQ(missing->Exists(&exists), BQ_OK);
  EXPECT_FALSE(exists);
  int64_t space = 0;
  EXPECT_EQ(File("t")->GetDiskSpaceAvailable(&space), BQ_OK);
  EXPECT_GT(space, 0);
}

TEST_F(LocalFileOpsTest, DescriptorsHonourExclusiveCreationAndDeleteOnClose) {
  Write("exists", "x");
  KTFileDesc* fd = nullptr;
  // With these flags an existing name is refused and fd stays null. The later open leaves out 0x80
  // and creates a new file.
  EXPECT_EQ(File("exists")->OpenKerntimeFileDesc(0x08 | 0x80 | 0x04, 0600, &fd),
            BQ_ERROR_FILE_ALREADY_EXISTS);
  EXPECT_EQ(fd, nullptr);
  EXPECT_EQ(File("nope")->OpenKerntimeFileDesc(0x01, 0600, &fd), BQ_ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(File("scratch")->OpenKerntimeFileDesc(
                static_cast<int32_t>(0x08 | 0x04 | bqIFile::DELETE_ON_CLOSE), 0600, &fd),
            BQ_OK);
  EXPECT_EQ(KT_Write(fd, "abc", 3), 3);
  // The name stays visible while the descriptor is open and disappears only when KT_Close runs.
  EXPECT_TRUE(HostExists("scratch"));
  KT_Close(fd);
  EXPECT_FALSE(HostExists("scratch"));

  FILE* stream = nullptr;
  EXPECT_EQ(File("exists")->OpenStdioFile("rb", &stream), BQ_OK);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fgetc(stream), 'x');
  fclose(stream);
  // The stdio variant reports a missing file with the general failure code, not with the "not
  // found" code of the descriptor variant.
  EXPECT_EQ(File("nope")->OpenStdioFile("rb", &stream), BQ_ERROR_FAILURE);
}

TEST_F(LocalFileOpsTest, LinksResolveForStatButAreNotReportedAsLinks) {
  Write("target", "12345678");
  ASSERT_EQ(symlink(Host("target").c_str(), Host("link").c_str()), 0);
  ASSERT_EQ(symlink(Host("gone").c_str(), Host("dangling").c_str()), 0);

  bqCOMPtr<bqIFile> link = File("link");
  int64_t size = 0;
  // The size is that of the target, eight bytes, not that of the link.
  EXPECT_EQ(link->GetFileSize(&size), BQ_OK);
  EXPECT_EQ(size, 8);
  bqString target;
  EXPECT_EQ(link->GetTarget(target), BQ_OK);
  EXPECT_EQ(Narrow(target), Narrow(Win("target")));
  // The flag starts as true so that the false answer must have been written by the call.
  bool isLink = true;
  EXPECT_EQ(link->IsSymlink(&isLink), BQ_OK);
  EXPECT_FALSE(isLink);

  bqCOMPtr<bqIFile> dangling = File("dangling");
  // A link whose target is missing gives the general failure code, unlike a name that does not
  // exist at all.
  EXPECT_EQ(dangling->GetFileSize(&size), BQ_ERROR_FAILURE);
  // The failure leaves the object stale, so a repaired link is seen next time.
  Write("gone", "xy");
  EXPECT_EQ(dangling->GetFileSize(&size), BQ_OK);
  EXPECT_EQ(size, 2);
}

TEST_F(LocalFileOpsTest, ListingsSkipDotsAndAcceptLooseSpellings) {
  MakeDir("list");
  Write("list/a", "");
  Write("list/.hidden", "");
  MakeDir("list/sub");
  // A leading dot hides nothing: .hidden is listed, and only the "." and ".." entries are left
  // out.
  EXPECT_EQ(Listing(File("list")), (std::set<std::string>{"a", ".hidden", "sub"}));

  bqCOMPtr<bqIFile> trailing;
  bqString path = Win("list");
  path.AppendChar(u'\\');
  ASSERT_EQ(BQ_NewLocalFile(path, getter_AddRefs(trailing)), BQ_OK);
  // A trailing backslash must neither break the search nor change its result, so the same three
  // entries are expected.
  EXPECT_EQ(Listing(trailing).size(), 3u);

  MakeDir("empty");
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  ASSERT_EQ(File("empty")->GetDirectoryEntries(getter_AddRefs(entries)), BQ_OK);
  bool more = true;
  EXPECT_EQ(entries->HasMoreElements(&more), BQ_OK);
  EXPECT_FALSE(more);
  bqCOMPtr<bqISupports> next;
  // Asking for an element past the end is an error here, not a success with a null result.
  EXPECT_EQ(entries->GetNext(getter_AddRefs(next)), BQ_ERROR_FAILURE);
  EXPECT_EQ(entries->Close(), BQ_OK);
  // Closing a second time is allowed and succeeds again.
  EXPECT_EQ(entries->Close(), BQ_OK);

  // Asking twice does not skip an entry.
  ASSERT_EQ(File("list")->GetDirectoryEntries(getter_AddRefs(entries)), BQ_OK);
  EXPECT_EQ(entries->HasMoreElements(&more), BQ_OK);
  EXPECT_EQ(entries->HasMoreElements(&more), BQ_OK);
  // A counter is used because a set would hide a repeated entry. The two queries above may look
  // ahead, but the entry they find must still be handed out, so all three arrive.
  int count = 0;
  bqCOMPtr<bqIFile> entry;
  while (BQ_SUCCEEDED(entries->GetNextFile(getter_AddRefs(entry))) && entry) {
    ++count;
  }
  EXPECT_EQ(count, 3);

  // A plain file and a missing name are told apart by their codes when a listing is asked for.
  EXPECT_EQ(File("list/a")->GetDirectoryEntries(getter_AddRefs(entries)),
            BQ_ERROR_FILE_NOT_DIRECTORY);
  EXPECT_EQ(File("nothing")->GetDirectoryEntries(getter_AddRefs(entries)), BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(LocalFileOpsTest, TheDriveListYieldsOneFilePerDrive) {
  // Only D: is mapped here, yet C: is expected in the list too, because the scratch directory's
  // own drive stays available.
  winpal::SetDriveMap({{'D', Host()}});
  bqCOMPtr<bqIFile> list;
  ASSERT_EQ(BQ_NewLocalFile(U(u"\\\\."), getter_AddRefs(list)), BQ_OK);
  EXPECT_EQ(Listing(list), (std::set<std::string>{"C:", "D:"}));

  bqCOMPtr<bqIFile> deviceList;
  ASSERT_EQ(CreateLocalFile(U(u"\\\\."), true, getter_AddRefs(deviceList)), BQ_OK);
  bqCOMPtr<bqIDirectoryEnumerator> drives;
  ASSERT_EQ(deviceList->GetDirectoryEntries(getter_AddRefs(drives)), BQ_OK);
  bqCOMPtr<bqIFile> first;
  ASSERT_EQ(drives->GetNextFile(getter_AddRefs(first)), BQ_OK);
  bqString path;
  EXPECT_EQ(first->GetPath(path), BQ_OK);
  EXPECT_EQ(Narrow(path), "\\\\?\\C:");
}

TEST_F(LocalFileOpsTest, FailuresMapToTheirResultCodes) {
  Write("file", "x");
  MakeDir("full");
  Write("full/x", "x");
  // 300 units exceed the 255 that Windows allows for one path component.
  std::string longName(300, 'n');
  // The operations run while the table is being filled, from top to bottom, and the loop only
  // compares the stored results. Each of them has to fail, so none changes the tree for the rows
  // after it.
  struct Row {
    const char* mWhat;
    bqresult mExpected;
    bqresult mActual;
  } rows[] = {
      {"not found", BQ_ERROR_FILE_NOT_FOUND, File("no/such")->Remove(false, nullptr)},
      {"already exists", BQ_ERROR_FILE_ALREADY_EXISTS,
       File("file")->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false)},
      {"not empty", BQ_ERROR_FILE_DIR_NOT_EMPTY, File("full")->Remove(false, nullptr)},
      {"name too long", BQ_ERROR_FILE_NAME_TOO_LONG,
       File(longName)->Create(bqIFile::NORMAL_FILE_TYPE, 0644, true)},
      {"not a directory", BQ_ERROR_FILE_NOT_FOUND,
       File("file/child")->Create(bqIFile::NORMAL_FILE_TYPE, 0644, true)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mActual, row.mExpected) << row.mWhat;
  }

  // Access denied: writing over a read-only file and deleting it.
  bqCOMPtr<bqIFile> readOnly = File("file");
  // The file is still there because the failed operations above did not touch it.
  ASSERT_EQ(readOnly->SetPermissions(0444), BQ_OK);
  KTFileDesc* fd = nullptr;
  EXPECT_EQ(readOnly->OpenKerntimeFileDesc(0x02, 0600, &fd), BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_EQ(readOnly->Remove(false, nullptr), BQ_ERROR_FILE_ACCESS_DENIED);
  EXPECT_EQ(Read("file"), "x");

  // An injected device failure of the system call surfaces as its mapped code.
  Write("movable", "m");
  // A sharing violation must be reported as "locked". The source stays and no target appears, so
  // this failure does not lead to a copy instead.
  winpal::InjectFault("MoveFileExW", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(File("movable")->MoveTo(nullptr, U(u"moved")), BQ_ERROR_FILE_IS_LOCKED);
  EXPECT_EQ(Read("movable"), "m");
  EXPECT_FALSE(HostExists("moved"));

  // A full disk during directory creation has its own code, and no directory may be left behind.
  winpal::InjectFault("CreateDirectoryW", ERROR_DISK_FULL);
  EXPECT_EQ(File("newdir")->Create(bqIFile::DIRECTORY_TYPE, 0755, true),
            BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_FALSE(HostExists("newdir"));
}

TEST_F(LocalFileOpsTest, RenameDestinationsAreCheckedLikeMoves) {
  Write("f", "x");
  Write("plain", "p");
  // The parent is an existing file, so the rename is refused before anything moves.
  EXPECT_EQ(File("f")->RenameTo(File("plain"), U(u"g")), BQ_ERROR_FILE_DESTINATION_NOT_DIR);
  EXPECT_EQ(File("f")->RenameTo(nullptr, bqString()), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(HostExists("f"));
  // A destination directory that does not exist yet is made.
  EXPECT_EQ(File("f")->RenameTo(File("made"), bqString()), BQ_OK);
  // The empty name keeps the leaf "f", so the file ends up inside the new directory.
  EXPECT_EQ(Read("made/f"), "x");
}

TEST_F(LocalFileOpsTest, BooleanQueriesCheckTheirOutputAndThePath) {
  using Query = bqresult (bqIFile::*)(bool*);
  // The four queries have the same signature, so one loop can call each through a member pointer
  // and hold them to the same rules.
  const Query queries[] = {&bqIFile::Exists, &bqIFile::IsReadable, &bqIFile::IsWritable,
                           &bqIFile::IsSymlink};
  bqCOMPtr<bqIFile> empty;
  // Creating an object without a path succeeds; the error appears only when the object is used.
  ASSERT_EQ(BQ_NewLocalFile(bqString(), getter_AddRefs(empty)), BQ_OK);
  Write("f", "x");
  bqCOMPtr<bqIFile> file = File("f");
  for (Query query : queries) {
    EXPECT_EQ((file.get()->*query)(nullptr), BQ_ERROR_INVALID_ARG);
    // The flag starts as true so that clearing it is visible even though the call fails.
    bool flag = true;
    EXPECT_EQ((empty.get()->*query)(&flag), BQ_ERROR_NOT_INITIALIZED);
    EXPECT_FALSE(flag) << "the answer is cleared before the path is checked";
  }
}

TEST_F(LocalFileOpsTest, DiskQueriesOfAFileAreThoseOfItsDirectory) {
  Write("f", "x");
  int64_t fileCapacity = 0;
  int64_t directoryCapacity = 0;
  int64_t available = 0;
  ASSERT_EQ(File("f")->GetDiskCapacity(&fileCapacity), BQ_OK);
  // The empty name stands for the scratch directory itself, which is the parent of "f".
  ASSERT_EQ(File("")->GetDiskCapacity(&directoryCapacity), BQ_OK);
  ASSERT_EQ(File("f")->GetDiskSpaceAvailable(&available), BQ_OK);
  EXPECT_GT(fileCapacity, 0);
  EXPECT_EQ(fileCapacity, directoryCapacity);
  // Free space can change between two calls, so it is only compared with the capacity as an upper
  // bound.
  EXPECT_LE(available, fileCapacity);
  EXPECT_EQ(File("f")->GetDiskCapacity(nullptr), BQ_ERROR_INVALID_ARG);
  // The free-space query clears its output before it fails; the capacity query leaves it.
  int64_t value = 7;
  EXPECT_EQ(File("missing")->GetDiskSpaceAvailable(&value), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 0);
  // The value is set again because the query before it cleared it; otherwise an untouched output
  // could not be recognised.
  value = 7;
  EXPECT_EQ(File("missing")->GetDiskCapacity(&value), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, 7);
}

TEST_F(LocalFileOpsTest, OperationsOnAnUninitialisedFileFailCleanly) {
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(BQ_NewLocalFile(bqString(), getter_AddRefs(file)), BQ_OK);
  bool flag = false;
  int64_t value = 0;
  EXPECT_EQ(file->Exists(&flag), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(file->Remove(true, nullptr), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(file->GetLastModifiedTime(&value), BQ_ERROR_NOT_INITIALIZED);
  // The size query reports a missing path with another code than the calls above, as does the copy
  // below, so a caller cannot rely on a single code for this state.
  EXPECT_EQ(file->GetFileSize(&value), BQ_ERROR_FILE_INVALID_PATH);
  EXPECT_EQ(file->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(file->CopyTo(File(), U(u"x")), BQ_ERROR_FILE_INVALID_PATH);
}

}  // namespace
}  // namespace halvane::io::testing
