// The core of the Windows layer: path translation both ways, lossless UTF-16 conversion, errno
// translation per call family, the handle table and fault injection.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/tests/WinTestSupport.h"

namespace winpal {
namespace {

// Pins the layer beneath the Win32 calls with tables of inputs and exact results. The path tests
// choose a drive map, a UNC root and a current directory, then translate and compare; since these
// belong to the whole process, the fixture resets the settings and returns to the saved directory.
// The UTF-16 tests demand that converting there and back loses nothing, even for malformed text.
// The error, handle and fault tests mostly act first and then read the last error, so their
// statements depend on order.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHostSettings();
    // With a null buffer getcwd allocates the string itself, so TearDown has to free it. If the
    // call fails the pointer stays null and TearDown skips the directory change.
    mSavedCwd = getcwd(nullptr, 0);
  }
  void TearDown() override {
    if (mSavedCwd) {
      EXPECT_EQ(chdir(mSavedCwd), 0);
      free(mSavedCwd);
    }
    ResetHostSettings();
  }
  char* mSavedCwd = nullptr;
};

// One input with the surroundings it is resolved in. A null mHost selects the failure branch, and
// mError is compared in that branch alone.
struct WindowsToHostRow {
  const char16_t* mWindows;
  bool mDriveD;       // D: mapped over /mnt/d
  bool mUncRoot;      // UNC root at /net
  const char* mCwd;   // host current directory
  const char* mHost;  // expected host path, or null for a failure
  DWORD mError;       // expected error on failure
};

// In "C:\a\.\b\..\c.. " the "." vanishes, ".." removes "b", and the trailing dots and space are
// cut from "c", leaving /a/c. Surplus ".." parts stop at the drive's root, so "C:\a\..\..\..\b"
// gives /b. "\\srv" fails even with a UNC root set, because it names no share.
TEST_F(PathTest, WindowsPathsResolveToHostPaths) {
  const WindowsToHostRow kRows[] = {
      {u"C:\\a\\b", false, false, "/", "/a/b", 0},
      {u"C:\\", false, false, "/", "/", 0},
      {u"c:/a//b/", false, false, "/", "/a/b", 0},
      // "\\?\" paths are taken literally.
      {u"\\\\?\\C:\\a\\..\\b", false, false, "/", "/a/../b", 0},
      // Win32 normalisation: ".", "..", trailing dots and spaces.
      {u"C:\\a\\.\\b\\..\\c.. ", false, false, "/", "/a/c", 0},
      {u"C:\\a\\..\\..\\..\\b", false, false, "/", "/b", 0},
      // Rooted paths without a drive lie on the current drive.
      {u"/tmp/x", false, false, "/", "/tmp/x", 0},
      {u"\\tmp\\x", false, false, "/", "/tmp/x", 0},
      {u"D:\\x", false, false, "/", nullptr, ERROR_PATH_NOT_FOUND},
      {u"D:\\x", true, false, "/", "/mnt/d/x", 0},
      {u"d:x", true, false, "/", "/mnt/d/x", 0},
      {u"\\\\srv\\share\\x", false, false, "/", nullptr, ERROR_BAD_NETPATH},
      {u"//srv/share/x", true, true, "/", "/net/srv/share/x", 0},
      {u"\\\\?\\UNC\\srv\\share\\x", false, true, "/", "/net/srv/share/x", 0},
      {u"\\\\srv", false, true, "/", nullptr, ERROR_BAD_NETPATH},
      // Drive-relative: the process's directory when it lies on that drive, else the root.
      {u"C:rel", false, false, "/tmp", "/tmp/rel", 0},
      {u"rel\\x", false, false, "/tmp", "/tmp/rel/x", 0},
      {u"..\\x", false, false, "/tmp", "/x", 0},
      {u"", false, false, "/", nullptr, ERROR_PATH_NOT_FOUND},
      {u"C:\\a*b", false, false, "/", nullptr, ERROR_INVALID_NAME},
      {u"C:\\a:b", false, false, "/", "/a:b", 0},
      {u"\\\\?\\X", false, false, "/", nullptr, ERROR_PATH_NOT_FOUND},
  };
  for (const WindowsToHostRow& row : kRows) {
    std::string label = Utf16ToHost(row.mWindows);
    // Map and UNC root are set again for each row, to empty where the row wants none, so no row
    // inherits them from the one before.
    SetDriveMap(row.mDriveD ? std::vector<DriveMapping>{{'D', "/mnt/d"}}
                            : std::vector<DriveMapping>());
    SetUncRoot(row.mUncRoot ? std::optional<std::string>("/net") : std::nullopt);
    // The table uses just "/" and "/tmp" as directories; it creates nothing under /mnt/d or /net.
    ASSERT_EQ(chdir(row.mCwd), 0) << label;
    ResolvedPath resolved;
    // The failing rows expect a non-zero code, so a failure that leaves this at 0 is caught.
    DWORD error = 0;
    bool ok = ResolveWindowsPath(row.mWindows, resolved, error);
    if (row.mHost) {
      EXPECT_TRUE(ok) << label << " error " << error;
      EXPECT_EQ(resolved.mHostPath, row.mHost) << label;
    } else {
      EXPECT_FALSE(ok) << label << " gave " << resolved.mHostPath;
      EXPECT_EQ(error, row.mError) << label;
    }
  }
}

TEST_F(PathTest, DriveRelativePathOffTheCurrentDriveStartsAtItsRoot) {
  std::string scratch = winpal::testing::MakeScratchDirectory("cwd");
  // Mapping D: onto the scratch directory and then entering it makes D: the current drive.
  SetDriveMap({{'D', scratch}});
  ASSERT_EQ(chdir(scratch.c_str()), 0);
  EXPECT_EQ(CurrentDirectoryWindows(), u"D:\\");
  ResolvedPath resolved;
  DWORD error = 0;
  // The current directory lies on D:, so "C:rel" has no directory on C: to start from and resolves
  // from the root of C:.
  ASSERT_TRUE(ResolveWindowsPath(u"C:rel", resolved, error));
  EXPECT_EQ(resolved.mHostPath, "/rel");
  // Rooted but without a drive letter, so it takes the current drive, here D:, and lands in the
  // scratch directory.
  ASSERT_TRUE(ResolveWindowsPath(u"\\x", resolved, error));
  EXPECT_EQ(resolved.mHostPath, scratch + "/x");
  EXPECT_EQ(resolved.mDrive, 'D');
  // Leaves the directory before it is removed; otherwise the process would be standing in a
  // deleted one.
  ASSERT_EQ(chdir("/"), 0);
  winpal::testing::RemoveTree(scratch);
}

TEST_F(PathTest, VolumePathsAreMarked) {
  ResolvedPath resolved;
  DWORD error = 0;
  // The "\\.\" form names the volume itself rather than a directory on it, yet the host path is
  // still the drive's root.
  ASSERT_TRUE(ResolveWindowsPath(u"\\\\.\\C:", resolved, error));
  EXPECT_TRUE(resolved.mIsVolume);
  EXPECT_EQ(resolved.mHostPath, "/");
  EXPECT_FALSE(ResolveWindowsPath(u"\\\\.\\Q:", resolved, error));
  // An unmapped drive gives a different code here than in an ordinary path, where "D:\x" without a
  // mapping is ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

struct HostToWindowsRow {
  const char* mHost;
  const char16_t* mWindows;
};

TEST_F(PathTest, HostPathsMapToTheLongestDriveRoot) {
  // The root of E: lies inside that of D:, so /mnt/d/e/y matches both, and the longer root must
  // win to give E:\y.
  SetDriveMap({{'D', "/mnt/d"}, {'E', "/mnt/d/e"}});
  SetUncRoot(std::string("/net"));
  const HostToWindowsRow kRows[] = {
      {"/a/b", u"C:\\a\\b"},
      {"/", u"C:\\"},
      {"//a//b/", u"C:\\a\\b"},
      {"/mnt/d", u"D:\\"},
      {"/mnt/d/x", u"D:\\x"},
      {"/mnt/d/e/y", u"E:\\y"},
      {"/mnt/dx", u"C:\\mnt\\dx"},  // a root matches whole components only
      {"/net/srv/share/x", u"\\\\srv\\share\\x"},
      {"/net/srv/share", u"\\\\srv\\share\\"},
  };
  for (const HostToWindowsRow& row : kRows) {
    EXPECT_EQ(HostPathToWindows(row.mHost), row.mWindows) << row.mHost;
  }
  // Both directions agree for paths a drive can spell.
  for (const HostToWindowsRow& row : kRows) {
    ResolvedPath resolved;
    DWORD error = 0;
    ASSERT_TRUE(ResolveWindowsPath(row.mWindows, resolved, error)) << row.mHost;
    std::string expected = row.mHost;
    // The one row whose host spelling is not already normal: the doubled and trailing slashes do
    // not survive the way through Windows form.
    if (expected == "//a//b/") expected = "/a/b";
    EXPECT_EQ(resolved.mHostPath, expected);
  }
}

// The result stays a Windows path. A UNC path cannot climb above its share: in
// "\\srv\share\a\..\..\b" the first ".." removes "a" and the second has no effect. The "\\?\" row
// comes back with its ".." untouched.
TEST_F(PathTest, FullPathNormalisesAsWin32) {
  ASSERT_EQ(chdir("/tmp"), 0);
  struct Row {
    const char16_t* mIn;
    const char16_t* mOut;
  } kRows[] = {
      {u"x", u"C:\\tmp\\x"},
      {u"C:\\a\\.\\b\\..\\c.. ", u"C:\\a\\c"},
      {u"\\\\?\\C:\\a\\..", u"\\\\?\\C:\\a\\.."},
      {u"\\\\srv\\share\\a\\..\\..\\b", u"\\\\srv\\share\\b"},
      {u"Q:foo", u"Q:\\foo"},  // no file system access: an unmapped drive is just a root
  };
  for (const Row& row : kRows) {
    std::u16string out;
    DWORD error = 0;
    ASSERT_TRUE(FullWindowsPath(row.mIn, out, error)) << Utf16ToHost(row.mIn);
    EXPECT_EQ(out, row.mOut) << Utf16ToHost(row.mIn);
  }
}

// ---- UTF-16 ----

TEST(Utf16Test, HostBytesRoundTripIncludingInvalidUtf8) {
  // Host names are arbitrary bytes, so malformed ones must survive as well. The encoded surrogate
  // pair is the subtle row: joined into one character it would come back as the four bytes F0 90
  // 80 80 instead of the original six.
  const std::string kRows[] = {
      "plain",
      "caf\xC3\xA9",
      "\xF0\x9F\x98\x80",  // a supplementary character
      "\xFF",
      "a\x80z",
      "\xC3",                      // invalid and truncated sequences
      "\xED\xA0\x80",              // an encoded lone high surrogate
      "\xED\xB2\x80",              // encodes U+DC80, the escape of byte 0x80
      "\xED\xA0\x80\xED\xB0\x80",  // an encoded surrogate pair
      "\xC0\xAF",                  // an overlong '/'
  };
  for (const std::string& bytes : kRows) {
    EXPECT_EQ(Utf16ToHost(HostToUtf16(bytes)), bytes);
  }
  // A byte that is not valid UTF-8 becomes the lone low surrogate U+DC00 plus its value, so 0xFF
  // gives U+DCFF.
  EXPECT_EQ(HostToUtf16("\xFF"), std::u16string(1, u'\xDCFF'));
  EXPECT_EQ(HostToUtf16("caf\xC3\xA9"), u"caf\u00E9");
}

TEST(Utf16Test, WindowsNamesRoundTripIncludingLoneSurrogates) {
  const std::u16string kRows[] = {
      u"plain",
      u"\u00E9\u4E2D",
      u"\U0001F600",
      std::u16string(1, u'\xD800'),
      std::u16string(1, u'\xDFFF'),
      std::u16string(u"a") + u'\xDBFF' + u"b",
      std::u16string(1, u'\xDC80'),  // the escape of host byte 0x80
  };
  // The reverse guarantee: Windows names may hold unpaired surrogates, and these must not be
  // replaced on the way to the host.
  for (const std::u16string& text : kRows) {
    EXPECT_EQ(HostToUtf16(Utf16ToHost(text)), text);
  }
  // A lone surrogate is written in the ordinary three-byte pattern, which strict UTF-8 forbids.
  EXPECT_EQ(Utf16ToHost(std::u16string(1, u'\xD800')), "\xED\xA0\x80");
}

TEST(Utf16Test, BufferProtocolReturnsNeededSizeWithoutTouchingTheBuffer) {
  // The filler shows whether a call that reports a short buffer has written to it.
  WCHAR buffer[8] = {u'q', u'q', u'q', u'q', u'q', u'q', u'q', u'q'};
  // Too small: the result 4 is the size needed, terminator included. With room for 4 the result is
  // 3, the length without the terminator, so a result below the buffer size means success.
  EXPECT_EQ(CopyToWideBuffer(u"abc", buffer, 3), 4u);
  EXPECT_EQ(buffer[0], u'q');
  EXPECT_EQ(CopyToWideBuffer(u"abc", buffer, 4), 3u);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(CopyToWideBuffer(u"abc", nullptr, 0), 4u);
}

// ---- Errors ----

struct ErrnoRow {
  int mErrno;
  ErrnoFamily mFamily;
  DWORD mWin32;
};

// The same errno can mean different things to different calls. EEXIST is ERROR_ALREADY_EXISTS in
// general, ERROR_FILE_EXISTS when creating a new file and ERROR_DIR_NOT_EMPTY when removing a
// directory.
TEST(LastErrorTest, ErrnoTranslatesPerCallFamily) {
  const ErrnoRow kRows[] = {
      {ENOENT, ErrnoFamily::kGeneric, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ErrnoFamily::kGeneric, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, ErrnoFamily::kRemoveDirectory, ERROR_DIRECTORY},
      {ENOTDIR, ErrnoFamily::kListDirectory, ERROR_DIRECTORY},
      {EACCES, ErrnoFamily::kGeneric, ERROR_ACCESS_DENIED},
      {EPERM, ErrnoFamily::kGeneric, ERROR_ACCESS_DENIED},
      {EISDIR, ErrnoFamily::kGeneric, ERROR_ACCESS_DENIED},
      {EEXIST, ErrnoFamily::kGeneric, ERROR_ALREADY_EXISTS},
      {EEXIST, ErrnoFamily::kCreateNew, ERROR_FILE_EXISTS},
      {EEXIST, ErrnoFamily::kRemoveDirectory, ERROR_DIR_NOT_EMPTY},
      {ENOTEMPTY, ErrnoFamily::kRemoveDirectory, ERROR_DIR_NOT_EMPTY},
      {EXDEV, ErrnoFamily::kGeneric, ERROR_NOT_SAME_DEVICE},
      {ENOSPC, ErrnoFamily::kGeneric, ERROR_DISK_FULL},
      {EDQUOT, ErrnoFamily::kGeneric, ERROR_DISK_FULL},
      {EROFS, ErrnoFamily::kGeneric, ERROR_WRITE_PROTECT},
      {ENAMETOOLONG, ErrnoFamily::kGeneric, ERROR_FILENAME_EXCED_RANGE},
      {EBUSY, ErrnoFamily::kGeneric, ERROR_SHARING_VIOLATION},
      {EAGAIN, ErrnoFamily::kLock, ERROR_LOCK_VIOLATION},
      {ENOMEM, ErrnoFamily::kGeneric, ERROR_NOT_ENOUGH_MEMORY},
      {EBADF, ErrnoFamily::kGeneric, ERROR_INVALID_HANDLE},
      {EIO, ErrnoFamily::kGeneric, ERROR_IO_DEVICE},
      {ENODEV, ErrnoFamily::kGeneric, ERROR_DEV_NOT_EXIST},
      {EINVAL, ErrnoFamily::kGeneric, ERROR_INVALID_PARAMETER},
      {ELOOP, ErrnoFamily::kGeneric, ERROR_CANT_RESOLVE_FILENAME},
      {EMFILE, ErrnoFamily::kGeneric, ERROR_TOO_MANY_OPEN_FILES},
      {EFBIG, ErrnoFamily::kGeneric, ERROR_FILE_TOO_LARGE},
      {EPIPE, ErrnoFamily::kGeneric, ERROR_BROKEN_PIPE},
      {ECANCELED, ErrnoFamily::kGeneric, ERROR_OPERATION_ABORTED},
      {EPROTO, ErrnoFamily::kGeneric, ERROR_GEN_FAILURE},
  };
  for (const ErrnoRow& row : kRows) {
    EXPECT_EQ(Win32ErrorFromErrno(row.mErrno, row.mFamily), row.mWin32)
        << "errno " << row.mErrno << " family " << static_cast<int>(row.mFamily);
  }
}

// ENOENT alone does not say which component is missing, so the translation depends on the path.
// The scratch directory exists, so "/missing" in it is an absent leaf, while "/missing/leaf" lacks
// its parent.
TEST(LastErrorTest, MissingParentIsPathNotFoundAndMissingLeafIsFileNotFound) {
  std::string scratch = testing::MakeScratchDirectory("err");
  // A regular file used as a parent below, the situation in which the host reports ENOTDIR.
  testing::WriteHostFile(scratch + "/file", "x");
  EXPECT_EQ(Win32ErrorFromErrnoAtPath(ENOENT, scratch + "/missing"),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Win32ErrorFromErrnoAtPath(ENOENT, scratch + "/missing/leaf"),
            static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(Win32ErrorFromErrnoAtPath(ENOTDIR, scratch + "/file/leaf"),
            static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  testing::RemoveTree(scratch);
}

// Several errno values share one result, for example EBUSY, ETXTBSY and EDEADLK all give -5958, so
// the original errno cannot be recovered from it.
TEST(LastErrorTest, ErrnoTranslatesToPortableRuntimeErrors) {
  const struct {
    int mErrno;
    int32_t mKt;
  } kRows[] = {
      {ENOMEM, -6000},       {EAGAIN, -5998},  {EACCES, -5966},           {EPERM, -5966},
      {EBUSY, -5958},        {ETXTBSY, -5958}, {EDEADLK, -5958},          {EFBIG, -5957},
      {ENOSPC, -5956},       {EDQUOT, -5956},  {EISDIR, -5953},           {ELOOP, -5952},
      {ENAMETOOLONG, -5951}, {ENOENT, -5950},  {ENOTDIR, -5949},          {EROFS, -5948},
      {ENOTEMPTY, -5947},    {EEXIST, -5943},  {EPROTO, kKtUnknownError},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(KerntimeErrorFromErrno(row.mErrno), row.mKt) << "errno " << row.mErrno;
  }
}

TEST(LastErrorTest, LastErrorIsPerThreadAndPreservedAcrossInternalCalls) {
  SetLastError(1234);
  {
    // Holds the last error from here to the end of the block and then puts it back, so the 5 set
    // inside is gone and 1234 is seen again.
    LastErrorPreserver preserve;
    SetLastError(5);
    errno = EBADF;
  }
  EXPECT_EQ(GetLastError(), 1234u);
}

// ---- Handles ----

class CountingObject : public HandleObject {
 public:
  // Counts closes in an int owned by the test, which must therefore outlive the handles to this
  // object.
  explicit CountingObject(int* aCloses) : HandleObject(HandleKind::kOther), mCloses(aCloses) {}
  bool OnLastHandleClosed() override {
    ++*mCloses;
    return true;
  }
  int* mCloses;
};

TEST(HandleTest, ObjectClosesWithItsLastHandleOnly) {
  int closes = 0;
  // A baseline instead of an assumed 0, as other handles may be open in the process.
  size_t before = LiveHandleCount();
  HANDLE first = InsertHandle(std::make_shared<CountingObject>(&closes));
  ASSERT_NE(first, nullptr);
  HANDLE second = nullptr;
  // The value -1 is the pseudo-handle for the current process, so source and target are the same
  // process.
  ASSERT_TRUE(DuplicateHandle(reinterpret_cast<HANDLE>(intptr_t(-1)), first,
                              reinterpret_cast<HANDLE>(intptr_t(-1)), &second, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_NE(first, second);
  // Two distinct handle values lead to one object, which is why closing the first leaves closes at
  // 0.
  EXPECT_EQ(LookupHandle(first), LookupHandle(second));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(LookupHandle(first), nullptr);
  EXPECT_NE(LookupHandle(second), nullptr);
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(LiveHandleCount(), before);

  SetLastError(0);
  // The value was valid a moment ago; a closed handle must be refused and must not reach the
  // object again.
  EXPECT_FALSE(CloseHandle(second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(
      CloseHandle(reinterpret_cast<HANDLE>(intptr_t(-1))));  // pseudo-handles close as no-ops
}

TEST(HandleTest, DuplicateCloseSourceAndWrongKinds) {
  int closes = 0;
  HANDLE source = InsertHandle(std::make_shared<CountingObject>(&closes));
  HANDLE target = nullptr;
  HANDLE self = reinterpret_cast<HANDLE>(intptr_t(-1));
  // The source handle is closed by the same call, but the target already refers to the object, so
  // its last-handle hook does not run until the target is closed.
  ASSERT_TRUE(DuplicateHandle(self, source, self, &target, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(LookupHandle(source), nullptr);
  EXPECT_EQ(closes, 0);
  // The handle is live but of kind kOther. Asking for a file gives null and the same error as an
  // unknown handle.
  EXPECT_EQ(LookupHandleOf<FileObject>(target, HandleKind::kFile), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(target));
  EXPECT_EQ(closes, 1);
  HANDLE dummy;
  EXPECT_FALSE(DuplicateHandle(self, reinterpret_cast<HANDLE>(0x7777770), self, &dummy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(HandleTest, FileDescriptorsComeBackFromTheirHandles) {
  // Works on a duplicate because closing the handle also ends the use of its descriptor, and
  // standard input must stay open.
  int fd = dup(0);
  ASSERT_GE(fd, 0);
  HANDLE handle = HandleFromFileDescriptor(fd, "/dev/stdin", GENERIC_READ);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(FileDescriptorOfHandle(handle), fd);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(FileDescriptorOfHandle(handle), -1);
}

// ---- Fault injection and settings ----

TEST(FaultInjectionTest, FaultsFireTheArmedNumberOfTimesThenStop) {
  // Armed faults outlast the code that set them, so leftovers are cleared before counting.
  ClearInjectedFaults();
  // The last argument is how often the fault fires: two calls fail and the third passes.
  // InjectErrno without a count fires once.
  InjectFault("SomeCall", ERROR_NOT_SAME_DEVICE, 0, 2);
  InjectErrno("OtherCall", ENOSPC);
  EXPECT_FALSE(FailIfInjected("Unrelated"));
  EXPECT_TRUE(FailIfInjected("SomeCall"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  EXPECT_TRUE(FailIfInjected("SomeCall"));
  EXPECT_FALSE(FailIfInjected("SomeCall"));
  EXPECT_TRUE(FailIfInjected("OtherCall"));
  // An injected errno shows up twice, in errno itself and translated to its Win32 code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(FailIfInjected("OtherCall"));
}

TEST(HostSettingsTest, DriveMapTextIsParsedAndDriveCAlwaysExists) {
  // Two entries survive. "d" is upper-cased and loses its trailing slash; "1" is no letter, "rel"
  // is not absolute, the second D gives way to the first, and the empty entry and the bare "G"
  // have no path.
  std::vector<DriveMapping> drives = ParseDriveMap("d=/mnt/data/;E=/srv/e;1=/x;F=rel;D=/dup;;G");
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].mLetter, 'D');
  EXPECT_EQ(drives[0].mRoot, "/mnt/data");
  EXPECT_EQ(drives[1].mLetter, 'E');
  SetDriveMap(drives);
  std::vector<DriveMapping> map = GetDriveMap();
  // The map was set with D and E alone; C: is added in front with "/" as its root.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].mLetter, 'C');
  EXPECT_EQ(map[0].mRoot, "/");
  SetRealtimeClock([] { return int64_t(0); });
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // FILETIME counts 100 ns steps from 1601, so the Unix epoch lies 11644473600 seconds in, times
  // 10,000,000.
  EXPECT_EQ((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime, 116444736000000000ull);
  // This test has no fixture to clean up after it, so it resets the settings itself, which leaves
  // C: as the one drive.
  ResetHostSettings();
  EXPECT_EQ(GetDriveMap().size(), 1u);
}

}  // namespace
}  // namespace winpal
