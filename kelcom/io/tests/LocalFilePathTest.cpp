// The local file as a path: validation, building, normalisation, names, parents, comparison,
// descriptors and the Windows error mapping.
#include <gtest/gtest.h>

#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/io/tests/IoTestSupport.h"

namespace halvane::io::testing {
namespace {

// Creates a local file and hands its result code back through aResult when the caller asks for it.
// Callers that leave aResult out expect a valid path, and for them a refused path shows only as a
// null pointer.
bqCOMPtr<bqIFile> NewFile(const char16_t* aPath, bqresult* aResult = nullptr) {
  bqCOMPtr<bqIFile> file;
  const bqresult rv = BQ_NewLocalFile(U(aPath), getter_AddRefs(file));
  if (aResult) {
    *aResult = rv;
  }
  return file;
}

// Turns a null file into the text "<null>", so a creation that failed shows up as a readable
// mismatch in the comparison instead of a crash on the dereference below.
std::string PathOf(bqIFile* aFile) {
  if (!aFile) {
    return "<null>";
  }
  bqString path;
  EXPECT_EQ(aFile->GetPath(path), BQ_OK);
  return Narrow(path);
}

// Accepted forms start with a drive letter or a double backslash; forward slashes, rooted paths
// without a drive and relative paths are refused. A trailing backslash is dropped, so "C:\" is
// stored as "C:". The reserved names count only as a whole component directly below a root,
// whatever their case: "C:\$mft\x" is refused, while "C:\dir\$MFT" and "C:\$MFTx" pass.
TEST(LocalFilePathTest, InitWithPathAcceptsOnlyAbsoluteWindowsForms) {
  struct Row {
    const char16_t* mPath;
    bqresult mResult;
    // Compared only when the creation succeeds, so the refused rows leave it empty.
    const char* mStored;
  } rows[] = {
      {u"foo", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"1:\\x", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"c:/x", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"\\x", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"..\\..\\etc\\passwd", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"C:\\", BQ_OK, "C:"},
      {u"C:\\a\\b", BQ_OK, "C:\\a\\b"},
      {u"\\\\srv\\share\\", BQ_OK, "\\\\srv\\share"},
      {u"\\\\?\\C:\\x", BQ_OK, "\\\\?\\C:\\x"},
      {u"\\\\.", BQ_OK, "\\\\."},
      {u"C:\\$MFT", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"C:\\$mft\\x", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"\\\\srv\\D$\\$Boot", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"C:\\x:$DATA", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"C:\\$Extend\\$Quota", BQ_ERROR_FILE_UNRECOGNIZED_PATH, ""},
      {u"C:\\dir\\$MFT", BQ_OK, "C:\\dir\\$MFT"},
      {u"C:\\$MFTx", BQ_OK, "C:\\$MFTx"},
      {u"C:\\x$", BQ_OK, "C:\\x$"},
  };
  for (const Row& row : rows) {
    bqresult rv;
    bqCOMPtr<bqIFile> file = NewFile(row.mPath, &rv);
    EXPECT_EQ(rv, row.mResult) << Narrow(U(row.mPath));
    if (BQ_SUCCEEDED(rv)) {
      EXPECT_EQ(PathOf(file), row.mStored);
    }
  }

  // A failed initialisation keeps the previous path.
  bqCOMPtr<bqIFile> file = NewFile(u"C:\\keep");
  EXPECT_EQ(file->InitWithPath(U(u"relative")), BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  // An empty path fails with a different code from a malformed one, and both leave the stored path
  // alone.
  EXPECT_EQ(file->InitWithPath(bqString()), BQ_ERROR_FAILURE);
  EXPECT_EQ(PathOf(file), "C:\\keep");
}

// Append takes exactly one component, so a separator in it is an error, while AppendRelativePath
// takes several. In both, ".." is refused only as a whole component: "a\..b" and "..a" are
// ordinary names. "$MFT" is accepted here because it lands below C:\base and not directly at a
// root.
TEST(LocalFilePathTest, AppendRefusesEscapesAndKeepsThePath) {
  struct Row {
    const char16_t* mNode;
    bool mMultiple;
    bqresult mResult;
  } rows[] = {
      {u"..", false, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"a\\b", false, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"\\a", false, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"a/b", false, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"a\\b", true, BQ_OK},
      {u"a\\..", true, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"a\\..\\b", true, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"..\\a", true, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"..", true, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"a\\..b", true, BQ_OK},
      {u"..a", false, BQ_OK},
      {u"$MFT", false, BQ_OK},
      {u"x:$DATA", false, BQ_ERROR_FILE_UNRECOGNIZED_PATH},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh file, since a successful append changes the path and would shift the
    // starting point of the next row.
    bqCOMPtr<bqIFile> file = NewFile(u"C:\\base");
    const bqresult rv =
        row.mMultiple ? file->AppendRelativePath(U(row.mNode)) : file->Append(U(row.mNode));
    EXPECT_EQ(rv, row.mResult) << Narrow(U(row.mNode)) << " multiple=" << row.mMultiple;
    if (BQ_FAILED(rv)) {
      // A refused node must leave nothing behind, not even its valid first part: after "a\..\b"
      // the path is still C:\base and not C:\base\a.
      EXPECT_EQ(PathOf(file), "C:\\base") << Narrow(U(row.mNode));
    } else {
      EXPECT_EQ(PathOf(file), "C:\\base\\" + Narrow(U(row.mNode)));
    }
  }
  // Appending to an uninitialised file gives a rooted node.
  bqCOMPtr<bqIFile> empty;
  // Creating a file from an empty string succeeds and gives an object without a path, whereas
  // InitWithPath refuses the same empty string.
  ASSERT_EQ(BQ_NewLocalFile(bqString(), getter_AddRefs(empty)), BQ_OK);
  EXPECT_EQ(empty->Append(U(u"node")), BQ_OK);
  EXPECT_EQ(PathOf(empty), "\\node");
}

// Components are folded from left to right. In the first row "." is dropped, "b" is removed again
// by the ".." after it, and "c.. " loses its trailing dots and space, which leaves C:\a\c. A
// component made only of dots, such as "...", disappears in the same way, but leading dots stay,
// as in "..x" and ".y". Any ".." that would climb past the root is ignored, and for a network path
// the root includes the share: \\srv\share\..\..\y ends as \\srv\share\y.
TEST(LocalFilePathTest, NormalizeFoldsDotsWithoutClimbingAboveTheRoot) {
  struct Row {
    const char16_t* mPath;
    const char* mNormalized;
  } rows[] = {
      {u"C:\\a\\.\\b\\..\\c.. ", "C:\\a\\c"},
      {u"C:\\..\\x", "C:\\x"},
      {u"C:\\..\\..\\..\\x", "C:\\x"},
      {u"C:\\a\\\\b\\...\\..x\\.y", "C:\\a\\b\\..x\\.y"},
      {u"\\\\srv\\share\\x\\..\\y", "\\\\srv\\share\\y"},
      {u"\\\\srv\\share\\..\\..\\y", "\\\\srv\\share\\y"},
      {u"C:\\a\\..", "C:"},
      {u"\\\\srv", "\\\\srv"},
  };
  for (const Row& row : rows) {
    bqCOMPtr<bqIFile> file = NewFile(row.mPath);
    // Has to stop the test on failure, because the lines below dereference the file.
    ASSERT_TRUE(file) << Narrow(U(row.mPath));
    EXPECT_EQ(file->Normalize(), BQ_OK);
    EXPECT_EQ(PathOf(file), row.mNormalized) << Narrow(U(row.mPath));
  }
}

// "C:" without a backslash means the current directory on that drive, not its root. The expected
// value is therefore read at run time, as it depends on where the test is started.
TEST(LocalFilePathTest, NormalizeOfABareDriveUsesItsCurrentDirectory) {
  bqCOMPtr<bqIFile> drive = NewFile(u"C:");
  ASSERT_EQ(drive->Normalize(), BQ_OK);
  const std::u16string cwd = winpal::CurrentDirectoryWindows();
  EXPECT_EQ(PathOf(drive), Narrow(bqString(cwd.data(), cwd.size())));

  // "Q:" is well formed, so the creation succeeds and the problem appears only in Normalize, which
  // must then keep the path as it was. The test relies on the host having no Q: drive.
  bqCOMPtr<bqIFile> missing = NewFile(u"Q:");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Normalize(), BQ_ERROR_FILE_INVALID_PATH);
  EXPECT_EQ(PathOf(missing), "Q:");
}

TEST(LocalFilePathTest, ParentsAndLeafNames) {
  struct Row {
    const char16_t* mPath;
    const char* mParent;  // null: no parent
  } rows[] = {
      {u"C:\\a", "C:"},           {u"C:", nullptr},
      {u"\\\\srv", nullptr},      {u"\\\\srv\\share", "\\\\srv"},
      {u"C:\\a\\b.txt", "C:\\a"},
  };
  for (const Row& row : rows) {
    bqCOMPtr<bqIFile> file = NewFile(row.mPath);
    bqCOMPtr<bqIFile> parent;
    // Having no parent is not an error: for "C:" and "\\srv" the call returns BQ_OK with a null
    // pointer, so callers must test the pointer and not just the result.
    EXPECT_EQ(file->GetParent(getter_AddRefs(parent)), BQ_OK);
    if (row.mParent) {
      ASSERT_TRUE(parent) << Narrow(U(row.mPath));
      EXPECT_EQ(PathOf(parent), row.mParent);
    } else {
      EXPECT_FALSE(parent) << Narrow(U(row.mPath));
    }
  }
  // A path such as '\x' (made by appending to nothing) has the drive list as its parent.
  bqCOMPtr<bqIFile> rooted;
  ASSERT_EQ(BQ_NewLocalFile(bqString(), getter_AddRefs(rooted)), BQ_OK);
  EXPECT_EQ(rooted->Append(U(u"x")), BQ_OK);
  bqCOMPtr<bqIFile> list;
  ASSERT_EQ(rooted->GetParent(getter_AddRefs(list)), BQ_OK);
  // "\\." is the same path that InitWithPath accepts as it stands, so the drive list can also be
  // opened directly.
  EXPECT_EQ(PathOf(list), "\\\\.");

  bqCOMPtr<bqIFile> file = NewFile(u"C:\\a\\b.txt");
  bqString leaf;
  EXPECT_EQ(file->GetLeafName(leaf), BQ_OK);
  EXPECT_EQ(Narrow(leaf), "b.txt");
  // Only the last component is replaced, so C:\a\b.txt becomes C:\a\c and the parent stays.
  EXPECT_EQ(file->SetLeafName(U(u"c")), BQ_OK);
  EXPECT_EQ(PathOf(file), "C:\\a\\c");
  EXPECT_EQ(file->SetLeafName(U(u"$MFT")), BQ_OK) << "not at a root: allowed";
  // Here the new leaf would give C:\$MFT, directly below the root, so the reserved name is refused
  // and the old path is kept.
  bqCOMPtr<bqIFile> atRoot = NewFile(u"C:\\a");
  EXPECT_EQ(atRoot->SetLeafName(U(u"$MFT")), BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  EXPECT_EQ(PathOf(atRoot), "C:\\a");
  // "C:" holds no backslash, so the new leaf replaces the whole string and the result has no drive
  // any more.
  bqCOMPtr<bqIFile> drive = NewFile(u"C:");
  EXPECT_EQ(drive->SetLeafName(U(u"leaf")), BQ_OK);
  EXPECT_EQ(PathOf(drive), "leaf");

  // A file without a path has neither leaf name nor parent, but the two calls fail with different
  // codes. Unlike a drive, it makes GetParent fail instead of returning a null parent.
  bqCOMPtr<bqIFile> blank;
  ASSERT_EQ(BQ_NewLocalFile(bqString(), getter_AddRefs(blank)), BQ_OK);
  EXPECT_EQ(blank->GetLeafName(leaf), BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  bqCOMPtr<bqIFile> none;
  EXPECT_EQ(blank->GetParent(getter_AddRefs(none)), BQ_ERROR_NOT_INITIALIZED);
}

TEST(LocalFilePathTest, DeviceSyntaxEqualsAndContains) {
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(CreateLocalFile(U(u"C:\\A"), true, getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(PathOf(file), "\\\\?\\C:\\A");
  bqCOMPtr<bqIFile> plain = NewFile(u"c:\\a");
  bool equal = false;
  // Equality ignores both the prefix and the case of letters. It is checked in both directions
  // because either side may be the one that carries the prefix.
  EXPECT_EQ(file->Equals(plain, &equal), BQ_OK);
  EXPECT_TRUE(equal);
  EXPECT_EQ(plain->Equals(file, &equal), BQ_OK);
  EXPECT_TRUE(equal);

  // The syntax switch belongs to the Windows interface. Both pointers lead to the same object, so
  // a change made through win shows in the path read through file.
  bqCOMPtr<bqILocalFileWin> win;
  ASSERT_EQ(CallQueryInterface(file.get(), getter_AddRefs(win)), BQ_OK);
  EXPECT_EQ(win->SetUseDOSDevicePathSyntax(false), BQ_OK);
  EXPECT_EQ(PathOf(file), "C:\\A");
  // The parent inherits the syntax choice.
  EXPECT_EQ(win->SetUseDOSDevicePathSyntax(true), BQ_OK);
  bqCOMPtr<bqIFile> parent;
  // The path is now \\?\C:\A\b, and its parent must come back with the prefix still in place.
  EXPECT_EQ(file->Append(U(u"b")), BQ_OK);
  ASSERT_EQ(file->GetParent(getter_AddRefs(parent)), BQ_OK);
  EXPECT_EQ(PathOf(parent), "\\\\?\\C:\\A");

  // Containment is strict and goes by whole components, ignoring case: a directory does not
  // contain itself, and C:\ab is not inside C:\a although the text begins the same way.
  struct Row {
    const char16_t* mMine;
    const char16_t* mTheirs;
    bool mContains;
  } rows[] = {
      {u"c:\\a", u"C:\\A\\b", true},
      {u"C:\\a", u"C:\\a", false},
      {u"C:\\a", u"C:\\ab", false},
      {u"C:\\a\\b", u"C:\\a", false},
  };
  for (const Row& row : rows) {
    // Starts as the opposite of the expected answer, so a call that leaves its output unwritten
    // fails the row.
    bool contains = !row.mContains;
    EXPECT_EQ(NewFile(row.mMine)->Contains(NewFile(row.mTheirs), &contains), BQ_OK);
    EXPECT_EQ(contains, row.mContains) << Narrow(U(row.mMine)) << " / " << Narrow(U(row.mTheirs));
  }
}

TEST(LocalFilePathTest, RelativeAndPersistentDescriptors) {
  bqCOMPtr<bqIFile> file = NewFile(u"C:\\a\\b\\c");
  bqCString descriptor;
  // The common part, C:\a, is found without regard to case. One step up leaves "x" and the rest of
  // the path goes down again, which gives "../b/c". Descriptors use forward slashes on Windows
  // too.
  EXPECT_EQ(file->GetRelativeDescriptor(NewFile(u"C:\\A\\x"), descriptor), BQ_OK);
  EXPECT_EQ(std::string(descriptor.get()), "../b/c");

  bqCOMPtr<bqIFile> target;
  // The way back: ".." climbs from C:\a\x to C:\a, then "b" and "c" are appended.
  ASSERT_EQ(
      NewLocalFileFromRelative(NewFile(u"C:\\a\\x"), bqCString("../b/c"), getter_AddRefs(target)),
      BQ_OK);
  EXPECT_EQ(PathOf(target), "C:\\a\\b\\c");
  // Climbing past the drive leaves no parent.
  EXPECT_EQ(
      NewLocalFileFromRelative(NewFile(u"C:\\a"), bqCString("../../../x"), getter_AddRefs(target)),
      BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  // Pieces that would escape are refused one by one ('..' is no component to append).
  ASSERT_EQ(
      NewLocalFileFromRelative(NewFile(u"C:\\a"), bqCString("b/..\\x/c"), getter_AddRefs(target)),
      BQ_OK);
  // The descriptor is split at forward slashes only, so its pieces are "b", "..\x" and "c". The
  // middle one is refused and skipped without failing the call, and the other two are still
  // appended.
  EXPECT_EQ(PathOf(target), "C:\\a\\b\\c");

  bqCOMPtr<bqIFile> unicode;
  ASSERT_EQ(BQ_NewLocalFile(U(u"C:\\\u00e9t\u00e9\\\u65e5"), getter_AddRefs(unicode)), BQ_OK);
  bqCString persistent;
  EXPECT_EQ(unicode->GetPersistentDescriptor(persistent), BQ_OK);
  // The persistent form is UTF-8: U+00E9 becomes the bytes C3 A9 and U+65E5 becomes E6 97 A5. The
  // string literals are split by escapes, so the expected text does not depend on the encoding of
  // this source.
  EXPECT_EQ(std::string(persistent.get()), "C:\\\xc3\xa9t\xc3\xa9\\\xe6\x97\xa5");
  bqCOMPtr<bqIFile> back;
  ASSERT_EQ(NewLocalFileFromPersistent(persistent, getter_AddRefs(back)), BQ_OK);
  bool equal = false;
  EXPECT_EQ(back->Equals(unicode, &equal), BQ_OK);
  EXPECT_TRUE(equal);
}

// Several Windows errors share one result, so the original number cannot be recovered from a
// mapped code. Zero must stay BQ_OK.
TEST(LocalFilePathTest, ConvertWinErrorMapsEveryListedError) {
  struct Row {
    uint32_t mError;
    bqresult mResult;
  } rows[] = {
      {0, BQ_OK},
      {1, BQ_ERROR_FILE_DEVICE_FAILURE},
      {55, BQ_ERROR_FILE_DEVICE_FAILURE},
      {483, BQ_ERROR_FILE_DEVICE_FAILURE},
      {1117, BQ_ERROR_FILE_DEVICE_FAILURE},
      {1167, BQ_ERROR_FILE_DEVICE_FAILURE},
      {2, BQ_ERROR_FILE_NOT_FOUND},
      {3, BQ_ERROR_FILE_NOT_FOUND},
      {15, BQ_ERROR_FILE_NOT_FOUND},
      {5, BQ_ERROR_FILE_ACCESS_DENIED},
      {17, BQ_ERROR_FILE_ACCESS_DENIED},
      {82, BQ_ERROR_FILE_ACCESS_DENIED},
      {1296, BQ_ERROR_FILE_ACCESS_DENIED},
      {6, BQ_ERROR_FILE_INVALID_HANDLE},
      {7, BQ_ERROR_FILE_INVALID_HANDLE},
      {9, BQ_ERROR_FILE_INVALID_HANDLE},
      {8, BQ_ERROR_OUT_OF_MEMORY},
      {1450, BQ_ERROR_OUT_OF_MEMORY},
      {16, BQ_ERROR_FILE_DIR_NOT_EMPTY},
      {145, BQ_ERROR_FILE_DIR_NOT_EMPTY},
      {19, BQ_ERROR_FILE_READ_ONLY},
      {21, BQ_ERROR_FILE_DEVICE_TEMPORARY_FAILURE},
      {32, BQ_ERROR_FILE_IS_LOCKED},
      {33, BQ_ERROR_FILE_IS_LOCKED},
      {39, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {112, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {80, BQ_ERROR_FILE_ALREADY_EXISTS},
      {183, BQ_ERROR_FILE_ALREADY_EXISTS},
      {123, BQ_ERROR_FILE_INVALID_PATH},
      {206, BQ_ERROR_FILE_NAME_TOO_LONG},
      {267, BQ_ERROR_FILE_NOT_DIRECTORY},
      {1392, BQ_ERROR_FILE_FS_CORRUPTED},
      {1393, BQ_ERROR_FILE_FS_CORRUPTED},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(bqLocalFile::ConvertWinError(row.mError), row.mResult) << row.mError;
  }
  ::testing::internal::CaptureStderr();
  // An unlisted error keeps its number in the low 16 bits: 999 is 0x3E7, hence 0x807103E7. The
  // conversion also writes a warning, so capturing has to begin before this call.
  EXPECT_EQ(bqLocalFile::ConvertWinError(999), bqresult(0x807103E7u));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ConvertWinError received an unrecognized WinError: 0x3e7\n");
}

// A name is reserved whatever its case and whatever follows the first dot, so "com1.txt" and
// "prn." both count. The part before the dot must match in full: "COM10", "console" and "AUXX"
// only begin like a reserved name and are free to use.
TEST(LocalFilePathTest, ReservedDeviceNames) {
  struct Row {
    const char16_t* mName;
    bool mReserved;
  } rows[] = {{u"NUL", true},    {u"com1.txt", true}, {u"Clock$", true}, {u"lpt9", true},
              {u"COM10", false}, {u"console", false}, {u"nul_x", false}, {u"AUXX", false},
              {u"prn.", true},   {u"", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(bqLocalFile::IsReservedDeviceName(U(row.mName)), row.mReserved)
        << Narrow(U(row.mName));
  }
}

TEST(LocalFilePathTest, StatPathRefusesWildcardsButNotTheDevicePrefix) {
  bqLocalFile::StatRecord stat;
  EXPECT_EQ(bqLocalFile::StatPath(U(u"C:\\a*b"), stat), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(bqLocalFile::StatPath(U(u"C:\\a?b"), stat), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(bqLocalFile::StatPath(bqString(), stat), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(bqLocalFile::StatPath(U(u"\\\\?\\C:\\"), stat), BQ_OK);
  EXPECT_EQ(stat.type, 2u);
}

TEST(FilePathPolicyTest, UncBlockingAndItsAllowedDirectories) {
  using namespace halvane::FilePathPolicy;
  // The policy is shared by the whole process, so the test starts from a known state instead of
  // trusting what ran before it.
  ClearAllowedDirectories();
  SetBlockUncPaths(false);
  EXPECT_FALSE(IsBlockedUncPath(U(u"\\\\server\\share")));

  SetBlockUncPaths(true);
  AllowDirectory(U(u"\\\\srv\\prof"));
  struct Row {
    const char16_t* mPath;
    bool mBlocked;
  } rows[] = {
      {u"C:\\dir", false},
      {u"\\\\?\\C:\\dir", false},
      {u"\\\\?\\UNC\\server\\share", true},
      {u"\\\\server\\share", true},
      {u"\\\\srv\\prof", false},
      {u"\\\\srv\\prof\\a", false},
      {u"\\\\srv\\profx", true},
      {u"\\\\srv\\prof\\..\\other", true},
      {u"\\\\srv\\.\\prof\\a", false},
      {u"\\\\..\\x", true},
      {u"\\\\srv\\\\prof", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsBlockedUncPath(U(row.mPath)), row.mBlocked) << Narrow(U(row.mPath));
  }
  // A local file refuses a blocked path outright.
  bqCOMPtr<bqIFile> file;
  EXPECT_EQ(BQ_NewLocalFile(U(u"\\\\server\\share\\x"), getter_AddRefs(file)),
            BQ_ERROR_FILE_ACCESS_DENIED);
  // Leaving the block on would make later tests that create network paths fail with an access
  // error, for instance when the tests run repeatedly or in another order.
  SetBlockUncPaths(false);
  ClearAllowedDirectories();

  // The prefix is a letter, a colon and a backslash together, so a bare "c:" does not have it.
  EXPECT_TRUE(HasDrivePrefix(U(u"c:\\")));
  EXPECT_FALSE(HasDrivePrefix(U(u"c:")));
  EXPECT_FALSE(HasDrivePrefix(U(u"1:\\")));
}

}  // namespace
}  // namespace halvane::io::testing
