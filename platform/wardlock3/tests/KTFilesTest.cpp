// Descriptors over the Windows layer's file handles, and library loading through its loader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/wardlock3/kerntime.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

// Windows uses -1 as the pseudo-handle of the current process. It has the same bits as
// INVALID_HANDLE_VALUE, so only the call that receives it can tell which is meant.
HANDLE CurrentProcess() { return reinterpret_cast<HANDLE>(intptr_t(-1)); }

// Gives each test a new directory and the path of one file in it, which Create writes through the
// host and opens through the Windows layer. Contents reads it back through the host again, so a
// test can compare what a descriptor reports with what is really in the file.
class KTFiles : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wardlock3-files-XXXXXX";
    // mkdtemp replaces the X characters in place, so the directory name is taken from the pattern
    // only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    mPath = mDir + "/data";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first. A test that made no file just
    // has this call fail, which does no harm.
    unlink(mPath.c_str());
    rmdir(mDir.c_str());
  }

  // The file with the given contents, opened by CreateFileW at position 0.
  HANDLE Create(const std::string& aContents, DWORD aAccess = GENERIC_READ | GENERIC_WRITE) {
    {
      // The inner scope closes the stream and so flushes it; otherwise the handle opened next
      // could see an empty file.
      std::ofstream out(mPath, std::ios::binary | std::ios::trunc);
      out << aContents;
    }
    std::u16string path = winpal::HostToUtf16(mPath);
    HANDLE handle =
        CreateFileW(reinterpret_cast<const WCHAR*>(path.c_str()), aAccess,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    return handle;
  }

  // Reads the file by its path and not through a handle, so no handle's position moves. It is also
  // called while descriptors are open, so their writes must already have reached the file.
  std::string Contents() const {
    std::ifstream in(mPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string mDir;
  std::string mPath;
};

TEST_F(KTFiles, ReadSeekAndInfoThroughTheDescriptor) {
  HANDLE handle = Create("0123456789");
  KTFileDesc* fd = KT_ImportFile(handle);
  ASSERT_NE(fd, nullptr);
  // The descriptor wraps the very handle it was given and not a duplicate.
  EXPECT_EQ(KT_FileDesc2NativeHandle(fd), handle);

  char buf[16] = {};
  EXPECT_EQ(KT_Read(fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Moving by 0 from the current position just reports it: 4 after the first read, then 4 + 2 = 6.
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_CUR), 4);
  EXPECT_EQ(KT_Seek64(fd, 2, KT_SEEK_CUR), 6);
  // Of the 16 bytes asked for only 10 - 6 = 4 are left. A short read is a success, and the next
  // one returns 0 for the end of the file.
  EXPECT_EQ(KT_Read(fd, buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(KT_Read(fd, buf, sizeof(buf)), 0);
  // A null buffer is allowed when nothing is to be read; with a positive count it is an error, as
  // the next test shows.
  EXPECT_EQ(KT_Read(fd, nullptr, 0), 0);
  // Positions from the end count from the file size: 10 - 3 = 7.
  EXPECT_EQ(KT_Seek64(fd, -3, KT_SEEK_END), 7);
  EXPECT_EQ(KT_Seek64(fd, 1, KT_SEEK_SET), 1);

  KTFileInfo64 info;
  ASSERT_EQ(KT_GetOpenFileInfo64(fd, &info), KT_SUCCESS);
  EXPECT_EQ(info.type, KT_FILE_FILE);
  EXPECT_EQ(info.size, 10);
  EXPECT_GT(info.modifyTime, 0);
  EXPECT_GT(info.creationTime, 0);

  // The wrapped handle is the live one: truncating through it shows in the descriptor.
  EXPECT_EQ(KT_Seek64(fd, 3, KT_SEEK_SET), 3);
  // SetEndOfFile cuts at the handle's current position, so the seek to 3 through the descriptor
  // decides the new size. This works only because both share one position.
  ASSERT_TRUE(SetEndOfFile(KT_FileDesc2NativeHandle(fd)));
  ASSERT_EQ(KT_GetOpenFileInfo64(fd, &info), KT_SUCCESS);
  EXPECT_EQ(info.size, 3);

  // The descriptor owned the handle: closing it closes the handle.
  size_t before = winpal::LiveHandleCount();
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
  EXPECT_EQ(winpal::LiveHandleCount(), before - 1);
  // A second close must fail, which shows that the descriptor really closed the handle and did not
  // merely let go of it.
  EXPECT_FALSE(CloseHandle(handle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(KTFiles, FailuresSetTheErrorSlot) {
  KTFileDesc* fd = KT_ImportFile(Create("0123456789"));
  ASSERT_NE(fd, nullptr);
  using Call = int64_t (*)(KTFileDesc*);
  // Each case is a captureless lambda, so that it converts to a plain function pointer. The
  // explicit int64_t return types bring calls with other result types to that one signature.
  const struct {
    const char* mWhat;
    Call mCall;
    KTErrorCode mError;
    int32_t mOSError;
  } kCases[] = {
      {"seek before the start", [](KTFileDesc* f) { return KT_Seek64(f, -5, KT_SEEK_SET); },
       KT_UNKNOWN_ERROR, ERROR_NEGATIVE_SEEK},
      {"bad whence", [](KTFileDesc* f) { return KT_Seek64(f, 0, static_cast<KTSeekWhence>(3)); },
       KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER},
      {"negative read",
       [](KTFileDesc* f) -> int64_t {
         char buf[4];
         return KT_Read(f, buf, -1);
       },
       KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER},
      {"read into null", [](KTFileDesc* f) -> int64_t { return KT_Read(f, nullptr, 4); },
       KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER},
      {"negative write", [](KTFileDesc* f) -> int64_t { return KT_Write(f, "x", -1); },
       KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER},
      {"info into null", [](KTFileDesc* f) -> int64_t { return KT_GetOpenFileInfo64(f, nullptr); },
       KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER},
      {"null read",
       [](KTFileDesc*) -> int64_t {
         char buf[4];
         return KT_Read(nullptr, buf, 4);
       },
       KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE},
      {"null write", [](KTFileDesc*) -> int64_t { return KT_Write(nullptr, "x", 1); },
       KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE},
      {"null seek", [](KTFileDesc*) { return KT_Seek64(nullptr, 0, KT_SEEK_SET); },
       KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE},
      {"null info",
       [](KTFileDesc*) -> int64_t {
         KTFileInfo64 info;
         return KT_GetOpenFileInfo64(nullptr, &info);
       },
       KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE},
      {"null append", [](KTFileDesc*) -> int64_t { return KT_SetFileDescAppend(nullptr, 1); },
       KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE},
      {"null close", [](KTFileDesc*) -> int64_t { return KT_Close(nullptr); },
       KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : kCases) {
    // Clears the slot, so that an error left by the previous case cannot pass for this one.
    KT_SetError(0, 0);
    EXPECT_EQ(c.mCall(fd), -1) << c.mWhat;
    EXPECT_EQ(KT_GetError(), c.mError) << c.mWhat;
    EXPECT_EQ(KT_GetOSError(), c.mOSError) << c.mWhat;
  }
  EXPECT_EQ(KT_FileDesc2NativeHandle(nullptr), nullptr);
  // None of the failures moved the position.
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_CUR), 0);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
}

// Goes through values that are no open file: null, a number that was never handed out, a live
// event, a file handle already closed, and the process pseudo-handle. All must give the same pair
// of errors.
TEST_F(KTFiles, ImportRefusesWhatIsNoOpenFile) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE closed = Create("x");
  ASSERT_TRUE(CloseHandle(closed));
  const HANDLE kHandles[] = {
      nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(intptr_t(0x7777770)), event,
      closed,  CurrentProcess()};
  for (HANDLE handle : kHandles) {
    KT_SetError(0, 0);
    EXPECT_EQ(KT_ImportFile(handle), nullptr) << handle;
    EXPECT_EQ(KT_GetError(), KT_BAD_DESCRIPTOR_ERROR) << handle;
    EXPECT_EQ(KT_GetOSError(), ERROR_INVALID_HANDLE) << handle;
  }
  // A refused handle stays the caller's.
  EXPECT_TRUE(CloseHandle(event));
}

// Importing does not look at the access rights: a write-only handle is accepted, and the refusal
// comes with the first read. The rights are those given to CreateFileW.
TEST_F(KTFiles, FailedReadOrWriteReportsTheWindowsError) {
  KTFileDesc* writeOnly = KT_ImportFile(Create("abc", GENERIC_WRITE));
  ASSERT_NE(writeOnly, nullptr);
  char buf[4];
  KT_SetError(0, 0);
  EXPECT_EQ(KT_Read(writeOnly, buf, 4), -1);
  EXPECT_EQ(KT_GetError(), KT_NO_ACCESS_RIGHTS_ERROR);
  EXPECT_EQ(KT_GetOSError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(KT_Close(writeOnly), KT_SUCCESS);

  KTFileDesc* readOnly = KT_ImportFile(Create("abc", GENERIC_READ));
  ASSERT_NE(readOnly, nullptr);
  KT_SetError(0, 0);
  EXPECT_EQ(KT_Write(readOnly, "z", 1), -1);
  EXPECT_EQ(KT_GetError(), KT_NO_ACCESS_RIGHTS_ERROR);
  EXPECT_EQ(KT_GetOSError(), ERROR_ACCESS_DENIED);
  // Append mode does not make a read-only descriptor writable either.
  ASSERT_EQ(KT_SetFileDescAppend(readOnly, 1), KT_SUCCESS);
  EXPECT_EQ(KT_Write(readOnly, "z", 1), -1);
  EXPECT_EQ(KT_Close(readOnly), KT_SUCCESS);
  EXPECT_EQ(Contents(), "abc");
}

// Starting from "abc", the write in append mode ignores the seek to 0 and gives "abcXY". With the
// mode off, the same seek counts and "Z" replaces the "a".
TEST_F(KTFiles, AppendModeWritesAtTheEnd) {
  KTFileDesc* fd = KT_ImportFile(Create("abc"));
  ASSERT_NE(fd, nullptr);
  ASSERT_EQ(KT_SetFileDescAppend(fd, 1), KT_SUCCESS);
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_SET), 0);
  EXPECT_EQ(KT_Write(fd, "XY", 2), 2);
  // An appending write leaves the position behind what it wrote: 3 + 2 = 5.
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_CUR), 5);
  ASSERT_EQ(KT_SetFileDescAppend(fd, 0), KT_SUCCESS);
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_SET), 0);
  EXPECT_EQ(KT_Write(fd, "Z", 1), 1);
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_SET), 0);
  char buf[16] = {};
  EXPECT_EQ(KT_Read(fd, buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "ZbcXY");
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
  EXPECT_EQ(Contents(), "ZbcXY");
}

// Two descriptors over duplicated handles name one open file (and, as on Windows, share its
// position), but the append mode is each descriptor's own: it must not leak into the other's
// writes, plain or positioned.
TEST_F(KTFiles, AppendModeStaysWithItsDescriptor) {
  HANDLE original = Create("abcdef");
  HANDLE duplicate = nullptr;
  // With DUPLICATE_SAME_ACCESS the access argument is ignored, so the 0 does not mean a handle
  // without rights.
  ASSERT_TRUE(DuplicateHandle(CurrentProcess(), original, CurrentProcess(), &duplicate, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  KTFileDesc* appending = KT_ImportFile(duplicate);
  ASSERT_NE(appending, nullptr);
  ASSERT_EQ(KT_SetFileDescAppend(appending, 1), KT_SUCCESS);
  EXPECT_EQ(KT_Write(appending, "+", 1), 1);
  EXPECT_EQ(Contents(), "abcdef+");

  KTFileDesc* plain = KT_ImportFile(original);
  ASSERT_NE(plain, nullptr);
  // The position is shared and the append left it at the end, so the plain descriptor has to seek
  // before it can overwrite byte 1.
  EXPECT_EQ(KT_Seek64(plain, 1, KT_SEEK_SET), 1);
  EXPECT_EQ(KT_Write(plain, "B", 1), 1);
  EXPECT_EQ(Contents(), "aBcdef+");

  OVERLAPPED at = {};
  // The offset in the structure decides where this write goes, not the shared position: byte 3,
  // the "d", is replaced.
  at.u.s.Offset = 3;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(KT_FileDesc2NativeHandle(plain), "D", 1, &written, &at));
  EXPECT_EQ(Contents(), "aBcDef+");

  // The other descriptor's writes have moved the shared position, yet this one still goes to the
  // end, growing the file from 7 to 8 bytes.
  EXPECT_EQ(KT_Write(appending, "!", 1), 1);
  EXPECT_EQ(Contents(), "aBcDef+!");
  EXPECT_EQ(KT_Close(appending), KT_SUCCESS);
  EXPECT_EQ(KT_Close(plain), KT_SUCCESS);
}

TEST_F(KTFiles, DirectoryHandleIsADirectory) {
  std::u16string path = winpal::HostToUtf16(mDir);
  // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The import accepts such a
  // handle and its type can be asked for, but reading from it fails.
  HANDLE handle = CreateFileW(reinterpret_cast<const WCHAR*>(path.c_str()), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  KTFileDesc* fd = KT_ImportFile(handle);
  ASSERT_NE(fd, nullptr);
  KTFileInfo64 info;
  ASSERT_EQ(KT_GetOpenFileInfo64(fd, &info), KT_SUCCESS);
  EXPECT_EQ(info.type, KT_FILE_DIRECTORY);
  char buf[4];
  EXPECT_EQ(KT_Read(fd, buf, 4), -1);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
}

// ---- Libraries ----

TEST(KTLibraries, LoadFindAndUnload) {
  // The specs hold bare pointers into these strings, which therefore have to live until the last
  // load.
  std::u16string fullPath = winpal::HostToUtf16(VORNIX_DIST_DIR "/libwinpal.so");
  std::string hostPath = VORNIX_DIST_DIR "/libwinpal.so";
  KTLibSpec specs[3];
  specs[0].type = KT_LibSpec_PathnameU;
  specs[0].value.pathname_u = fullPath.c_str();
  specs[1].type = KT_LibSpec_PathnameU;
  specs[1].value.pathname_u = u"winpal.dll";  // found beside the layer's own library
  specs[2].type = KT_LibSpec_Pathname;
  specs[2].value.pathname = hostPath.c_str();
  // Whichever way the library is named, the symbol found must have the address this program itself
  // uses. A second copy of the library loaded beside the first would give another address.
  for (const KTLibSpec& spec : specs) {
    KTLibrary* library = KT_LoadLibraryWithFlags(spec, 0);
    ASSERT_NE(library, nullptr) << KT_GetOSError();
    EXPECT_EQ(KT_FindSymbol(library, "CreateFileW"), reinterpret_cast<void*>(&CreateFileW));
    // Clears the slot, so that ERROR_PROC_NOT_FOUND below can come only from the failed lookups.
    KT_SetError(0, 0);
    EXPECT_EQ(KT_FindSymbol(library, "NoSuchFunctionAnywhere"), nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(KT_FindFunctionSymbol(library, "CreateFileW")),
              reinterpret_cast<void*>(&CreateFileW));
    EXPECT_EQ(KT_FindFunctionSymbol(library, "NoSuchFunctionAnywhere"), nullptr);
    EXPECT_EQ(KT_GetOSError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(KT_FindSymbol(library, nullptr), nullptr);
    EXPECT_EQ(KT_UnloadLibrary(library), KT_SUCCESS);
  }
  KT_SetError(0, 0);
  // This spec loaded above with flags 0, so the flag alone is the reason for the refusal.
  EXPECT_EQ(KT_LoadLibraryWithFlags(specs[0], 1), nullptr);
  EXPECT_EQ(KT_GetError(), KT_INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(KT_FindSymbol(nullptr, "CreateFileW"), nullptr);
  EXPECT_EQ(KT_UnloadLibrary(nullptr), KT_FAILURE);
}

TEST(KTLibraries, MissingLibraryGivesNull) {
  const char16_t* kMissing[] = {u"C:\\no\\such\\directory\\library.dll", u"nosuchlibrary.dll", u""};
  for (const char16_t* name : kMissing) {
    KTLibSpec spec;
    spec.type = KT_LibSpec_PathnameU;
    spec.value.pathname_u = name;
    KT_SetError(0, 0);
    EXPECT_EQ(KT_LoadLibraryWithFlags(spec, 0), nullptr);
    // Only a non-zero error is asked for, because these names may fail for different reasons.
    EXPECT_NE(KT_GetError(), 0);
    EXPECT_NE(KT_GetOSError(), 0);
  }
  // A null name counts as a bad argument and not as a missing library, so here the exact code is
  // checked.
  KTLibSpec none;
  none.type = KT_LibSpec_PathnameU;
  none.value.pathname_u = nullptr;
  KT_SetError(0, 0);
  EXPECT_EQ(KT_LoadLibraryWithFlags(none, 0), nullptr);
  EXPECT_EQ(KT_GetError(), KT_INVALID_ARGUMENT_ERROR);
}

}  // namespace
