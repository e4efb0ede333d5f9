// Files, directories, attributes, times, listings, mappings, volumes and drives, checked against
// the Windows behaviour the engine relies on. Runs as root in CI: every refusal tested here is the
// layer's own (read-only emulation, move and delete rules) or injected, never a host permission.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/tests/WinTestSupport.h"

namespace winpal {
namespace {

using testing::HostExists;
using testing::ReadHostFile;
using testing::WriteHostFile;

// Drives the file layer through its Windows calls and checks the outcome on the host side, or the
// other way round. Ticks and FromTicks turn the two halves of a FILETIME into one number and back,
// so times can be compared and calculated. The fixture offers short helpers for opening files and
// preparing directories, and W and Host spell the same scratch name as a Windows path and as a
// host path. Tables of rows cover errors, attributes, dates and buffer sizes, while the longer
// tests follow one handle, port or section through its life.
uint64_t Ticks(const FILETIME& aTime) {
  return (uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime;
}

// The inverse of Ticks. For example 116444736000000000 is 0x019DB1DED53E8000, which gives the high
// half 0x019DB1DE and the low half 0xD53E8000.
FILETIME FromTicks(uint64_t aTicks) {
  return FILETIME{static_cast<DWORD>(aTicks & 0xFFFFFFFFu), static_cast<DWORD>(aTicks >> 32)};
}

// The helpers are public because the error table's lambdas call them through a FilesTest
// reference, which protected access would not allow from a derived test class.
class FilesTest : public testing::ScratchTest {
 public:
  HANDLE Open(const std::u16string& aPath, DWORD aAccess, DWORD aDisposition, DWORD aFlags = 0) {
    return CreateFileW(aPath.c_str(), aAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       aDisposition, aFlags, nullptr);
  }
  // A failed ASSERT inside a helper returns from the helper alone; the test is marked as failed
  // but carries on.
  void MakeDir(const std::string& aName) { ASSERT_EQ(mkdir(Host(aName).c_str(), 0777), 0); }
  void MakeReadOnly(const std::string& aName) {
    ASSERT_TRUE(SetFileAttributesW(W(aName).c_str(), FILE_ATTRIBUTE_READONLY));
  }
};

// ---- Error paths ----

struct ErrorRow {
  const char* mName;
  // Takes the fixture as an argument, so a row uses the scratch directory that is current when it
  // runs.
  std::function<bool(FilesTest&)> mFails;  // set-up and the call; true when the call failed
  DWORD mError;
};

TEST_F(FilesTest, FailuresSetTheWindowsError) {
  // Closes a handle that should not have been given out, so a failing row does not keep a file
  // open during the next ones.
  auto failed = [](HANDLE aHandle) {
    if (aHandle == INVALID_HANDLE_VALUE) return true;
    CloseHandle(aHandle);
    return false;
  };
  const ErrorRow kRows[] = {
      {"CreateDirectoryW on an existing name",
       [](FilesTest& t) {
         t.MakeDir("d");
         return !CreateDirectoryW(t.W("d").c_str(), nullptr);
       },
       ERROR_ALREADY_EXISTS},
      {"CreateDirectoryW with a missing parent",
       [](FilesTest& t) { return !CreateDirectoryW(t.W("no\\d").c_str(), nullptr); },
       ERROR_PATH_NOT_FOUND},
      {"CreateFileW CREATE_NEW on an existing file",
       [&](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         return failed(t.Open(t.W("f"), GENERIC_WRITE, CREATE_NEW));
       },
       ERROR_FILE_EXISTS},
      {"CreateFileW of a missing leaf",
       [&](FilesTest& t) { return failed(t.Open(t.W("missing"), GENERIC_READ, OPEN_EXISTING)); },
       ERROR_FILE_NOT_FOUND},
      {"CreateFileW under a missing parent",
       [&](FilesTest& t) { return failed(t.Open(t.W("no\\f"), GENERIC_READ, OPEN_EXISTING)); },
       ERROR_PATH_NOT_FOUND},
      {"CreateFileW for writing a read-only file (even as root)",
       [&](FilesTest& t) {
         WriteHostFile(t.Host("ro"), "x");
         t.MakeReadOnly("ro");
         return failed(t.Open(t.W("ro"), GENERIC_WRITE, OPEN_EXISTING));
       },
       ERROR_ACCESS_DENIED},
      {"CreateFileW CREATE_ALWAYS over a read-only file",
       [&](FilesTest& t) {
         WriteHostFile(t.Host("ro"), "x");
         t.MakeReadOnly("ro");
         // Only read access is requested, but CREATE_ALWAYS would throw the contents away, so the
         // read-only attribute still forbids it.
         return failed(t.Open(t.W("ro"), GENERIC_READ, CREATE_ALWAYS));
       },
       ERROR_ACCESS_DENIED},
      {"CreateFileW of a directory without backup semantics",
       [&](FilesTest& t) {
         t.MakeDir("d");
         // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS, which the directory
         // time test below passes.
         return failed(t.Open(t.W("d"), GENERIC_READ, OPEN_EXISTING));
       },
       ERROR_ACCESS_DENIED},
      {"CreateFileW of a FIFO, which would block until a writer came",
       [&](FilesTest& t) {
         // If the set-up fails, the row returns false and counts as failed, so it cannot pass
         // without having tried the call.
         if (mkfifo(t.Host("fifo").c_str(), 0600) != 0) return false;
         return failed(t.Open(t.W("fifo"), GENERIC_READ, OPEN_EXISTING));
       },
       ERROR_ACCESS_DENIED},
      {"CreateFileW OPEN_ALWAYS for writing through a link to a FIFO",
       [&](FilesTest& t) {
         if (mkfifo(t.Host("fifo").c_str(), 0600) != 0 ||
             symlink(t.Host("fifo").c_str(), t.Host("link").c_str()) != 0) {
           return false;
         }
         // The check has to look at what the link leads to, since the link itself is not a FIFO.
         return failed(t.Open(t.W("link"), GENERIC_WRITE, OPEN_ALWAYS));
       },
       ERROR_ACCESS_DENIED},
      {"RemoveDirectoryW on a non-empty directory",
       [](FilesTest& t) {
         t.MakeDir("d");
         WriteHostFile(t.Host("d/f"), "x");
         return !RemoveDirectoryW(t.W("d").c_str());
       },
       ERROR_DIR_NOT_EMPTY},
      {"RemoveDirectoryW on a file",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         // The name exists but is no directory, which gives a different error from a name that is
         // not there.
         return !RemoveDirectoryW(t.W("f").c_str());
       },
       ERROR_DIRECTORY},
      {"RemoveDirectoryW on a read-only directory",
       [](FilesTest& t) {
         t.MakeDir("d");
         t.MakeReadOnly("d");
         return !RemoveDirectoryW(t.W("d").c_str());
       },
       ERROR_ACCESS_DENIED},
      {"DeleteFileW on a read-only file (even as root)",
       [](FilesTest& t) {
         WriteHostFile(t.Host("ro"), "x");
         t.MakeReadOnly("ro");
         return !DeleteFileW(t.W("ro").c_str());
       },
       ERROR_ACCESS_DENIED},
      {"DeleteFileW on a directory",
       [](FilesTest& t) {
         t.MakeDir("d");
         return !DeleteFileW(t.W("d").c_str());
       },
       ERROR_ACCESS_DENIED},
      {"DeleteFileW of a missing file",
       [](FilesTest& t) { return !DeleteFileW(t.W("missing").c_str()); }, ERROR_FILE_NOT_FOUND},
      {"MoveFileExW replacing a directory",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         t.MakeDir("d");
         // MOVEFILE_REPLACE_EXISTING covers files only; a directory in the way is refused even
         // when it is empty, as this one is.
         return !MoveFileExW(t.W("f").c_str(), t.W("d").c_str(), MOVEFILE_REPLACE_EXISTING);
       },
       ERROR_ACCESS_DENIED},
      {"MoveFileExW replacing a read-only file",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         WriteHostFile(t.Host("ro"), "y");
         t.MakeReadOnly("ro");
         return !MoveFileExW(t.W("f").c_str(), t.W("ro").c_str(), MOVEFILE_REPLACE_EXISTING);
       },
       ERROR_ACCESS_DENIED},
      {"MoveFileExW onto an existing file without REPLACE_EXISTING",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         WriteHostFile(t.Host("g"), "y");
         return !MoveFileExW(t.W("f").c_str(), t.W("g").c_str(), 0);
       },
       ERROR_ALREADY_EXISTS},
      {"MoveFileExW to another drive",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         // MOVEFILE_COPY_ALLOWED is not passed, so a move between drives has to fail and leave the
         // copying to the caller.
         return !MoveFileExW(t.W("f").c_str(), u"D:\\f", MOVEFILE_REPLACE_EXISTING);
       },
       ERROR_NOT_SAME_DEVICE},
      {"MoveFileExW failing with an injected EXDEV",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         // This injects a host errno and not a Windows error, so the row also checks the
         // translation from EXDEV. Both names are on one drive, so without the injection the move
         // would succeed.
         InjectErrno("MoveFileExW", EXDEV);
         return !MoveFileExW(t.W("f").c_str(), t.W("g").c_str(), MOVEFILE_REPLACE_EXISTING);
       },
       ERROR_NOT_SAME_DEVICE},
      {"CopyFileExW onto a read-only file",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         WriteHostFile(t.Host("ro"), "y");
         t.MakeReadOnly("ro");
         return !CopyFileExW(t.W("f").c_str(), t.W("ro").c_str(), nullptr, nullptr, nullptr, 0);
       },
       ERROR_ACCESS_DENIED},
      {"FindFirstFileExW in a missing directory",
       [](FilesTest& t) {
         // This row and the next two separate three ways of finding nothing: the directory is
         // absent, the name before the pattern is a file, or the directory exists but holds no
         // match.
         WIN32_FIND_DATAW data;
         return FindFirstFileExW(t.W("missing\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0) == INVALID_HANDLE_VALUE;
       },
       ERROR_PATH_NOT_FOUND},
      {"FindFirstFileExW listing a file",
       [](FilesTest& t) {
         WriteHostFile(t.Host("f"), "x");
         WIN32_FIND_DATAW data;
         return FindFirstFileExW(t.W("f\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, 0) == INVALID_HANDLE_VALUE;
       },
       ERROR_DIRECTORY},
      {"FindFirstFileExW with nothing matching",
       [](FilesTest& t) {
         WIN32_FIND_DATAW data;
         return FindFirstFileExW(t.W("*.none").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0) == INVALID_HANDLE_VALUE;
       },
       ERROR_FILE_NOT_FOUND},
      {"GetFileAttributesW of a UNC path without a UNC root",
       [](FilesTest&) {
         return GetFileAttributesW(u"\\\\srv\\share\\f") == INVALID_FILE_ATTRIBUTES;
       },
       ERROR_BAD_NETPATH},
  };
  for (const ErrorRow& row : kRows) {
    SCOPED_TRACE(row.mName);
    // The rows reuse names such as "f", "d" and "ro", so each one needs a fresh scratch directory.
    // gtest has already called SetUp once, hence TearDown comes first, and the last SetUp is
    // paired with gtest's own TearDown.
    TearDown();
    SetUp();
    // Cleared so that a row cannot pass on the error left by the row before it or by its set-up.
    SetLastError(0);
    EXPECT_TRUE(row.mFails(*this));
    EXPECT_EQ(GetLastError(), row.mError);
  }
}

TEST_F(FilesTest, CrossDriveMoveFallsBackToCopyAndDelete) {
  WriteHostFile(Host("f"), "payload");
  // The first entry leaves the access time alone and the second sets the write time to a fixed
  // second in the past, so a copy stamped with the current time would be noticed.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Host("f").c_str(), times, 0), 0);
  // The refused move must leave the source where it is, because the copy that follows still reads
  // it.
  ASSERT_FALSE(MoveFileExW(W("f").c_str(), u"D:\\moved", MOVEFILE_REPLACE_EXISTING));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
  // What the local file does next: copy, then delete the source.
  ASSERT_TRUE(CopyFileExW(W("f").c_str(), u"D:\\moved", nullptr, nullptr, nullptr,
                          COPY_FILE_ALLOW_DECRYPTED_DESTINATION));
  ASSERT_TRUE(DeleteFileW(W("f").c_str()));
  EXPECT_EQ(ReadHostFile(mDriveD + "/moved"), "payload");
  struct stat copied;
  ASSERT_EQ(stat((mDriveD + "/moved").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1000000000);  // the copy keeps the last-write time
  EXPECT_FALSE(HostExists(Host("f")));
  // MOVEFILE_COPY_ALLOWED does both at once.
  ASSERT_TRUE(MoveFileExW(u"D:\\moved", W("back").c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(ReadHostFile(Host("back")), "payload");
  EXPECT_FALSE(HostExists(mDriveD + "/moved"));
}

TEST_F(FilesTest, UnbufferedCopyRefusalIsRetriedBuffered) {
  WriteHostFile(Host("src"), "data");
  // The old text is 12 characters long and the new one 4, so a copy that did not cut the target
  // would leave a visible tail.
  WriteHostFile(Host("dst"), "old contents");
  // The fault hits the first copy only. The second call, without the unbuffered flag, then has to
  // succeed on the same files.
  InjectFault("CopyFileExW", ERROR_INVALID_PARAMETER);
  DWORD flags = COPY_FILE_ALLOW_DECRYPTED_DESTINATION | COPY_FILE_NO_BUFFERING;
  ASSERT_FALSE(CopyFileExW(W("src").c_str(), W("dst").c_str(), nullptr, nullptr, nullptr, flags));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(CopyFileExW(W("src").c_str(), W("dst").c_str(), nullptr, nullptr, nullptr,
                          COPY_FILE_ALLOW_DECRYPTED_DESTINATION));
  EXPECT_EQ(ReadHostFile(Host("dst")), "data");  // overwritten, not appended
}

TEST_F(FilesTest, MoveReplacesFilesAndRenamesDirectories) {
  WriteHostFile(Host("a"), "new");
  WriteHostFile(Host("b"), "old");
  ASSERT_TRUE(MoveFileExW(W("a").c_str(), W("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadHostFile(Host("b")), "new");
  MakeDir("dir");
  ASSERT_TRUE(MoveFileExW(W("dir").c_str(), W("dir2").c_str(), 0));
  EXPECT_TRUE(HostExists(Host("dir2")));
  // A read-only file may itself be renamed, but not replaced.
  MakeReadOnly("b");
  // The rename carries the read-only attribute to "c", which serves further down as the target
  // that must not be replaced.
  EXPECT_TRUE(MoveFileExW(W("b").c_str(), W("c").c_str(), 0));

  WriteHostFile(Host("log"), "whole log");
  WriteHostFile(Host("log.tmp"), "tail");
  // ReplaceFileA takes narrow strings, so the Windows paths are converted first; they still name
  // drives and use backslashes.
  std::string log = Utf16ToHost(W("log")), temp = Utf16ToHost(W("log.tmp"));
  // The second file takes over the name of the first, and its own name disappears.
  ASSERT_TRUE(ReplaceFileA(log.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(ReadHostFile(Host("log")), "tail");
  EXPECT_FALSE(HostExists(Host("log.tmp")));
  // The replacement file is made again, so the refusal below comes from the read-only target and
  // not from an absent source.
  WriteHostFile(Host("log.tmp"), "again");
  std::string readOnly = Utf16ToHost(W("c"));
  EXPECT_FALSE(ReplaceFileA(readOnly.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FilesTest, OpenDispositionsReportWhetherTheFileExisted) {
  // An odd value is planted to show that a successful OPEN_ALWAYS really sets the last error: 0
  // for a new file, ERROR_ALREADY_EXISTS for an old one. A caller has no other sign of which case
  // it got.
  SetLastError(1234);
  HANDLE created = Open(W("f"), GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(created);
  HANDLE opened = Open(W("f"), GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(opened);
  WriteHostFile(Host("f"), "contents");
  HANDLE truncated = Open(W("f"), GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(truncated, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds and empties the file, yet still reports that there was one before.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(truncated);
  EXPECT_EQ(ReadHostFile(Host("f")), "");
  // A read-only creation makes a read-only file.
  HANDLE readOnly = Open(W("ro"), GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(readOnly, "x", 1, &written, nullptr));  // the creating handle may write
  CloseHandle(readOnly);
  EXPECT_TRUE(GetFileAttributesW(W("ro").c_str()) & FILE_ATTRIBUTE_READONLY);
}

// ---- Reading, writing, length ----

TEST_F(FilesTest, ReadWriteSeekAndLength) {
  HANDLE file = Open(W("f"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 0;
  // The write leaves the file pointer at 11, so it has to be moved before the length is changed.
  ASSERT_TRUE(WriteFile(file, "hello world", 11, &count, nullptr));
  EXPECT_EQ(count, 11u);
  LARGE_INTEGER to, now;
  to.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(file, to, &now, FILE_BEGIN));
  // SetEndOfFile cuts at the file pointer, which is at 5, so "hello" is what remains of the 11
  // bytes.
  ASSERT_TRUE(SetEndOfFile(file));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 5);
  to.QuadPart = 4096;
  ASSERT_TRUE(SetFilePointerEx(file, to, &now, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));  // grows
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 4096);
  // The pointer is at 4096, so this would lead to -904. The call must fail with the seek error and
  // not stop at 0.
  to.QuadPart = -5000;
  EXPECT_FALSE(SetFilePointerEx(file, to, &now, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  to.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(file, to, &now, FILE_BEGIN));
  char buffer[8] = {};
  // The first five bytes must have survived both the cut to 5 and the growth to 4096.
  ASSERT_TRUE(ReadFile(file, buffer, 5, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "hello");
  CloseHandle(file);

  HANDLE readOnly = Open(W("f"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(readOnly, "x", 1, &count, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Changing the length is a kind of writing, so a handle opened for reading is refused here too.
  EXPECT_FALSE(SetEndOfFile(readOnly));
  CloseHandle(readOnly);
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
  HANDLE file =
      Open(W("temp"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &count, nullptr));
  // The value -1 is the pseudo handle for the current process, the one GetCurrentProcess returns.
  HANDLE self = reinterpret_cast<HANDLE>(intptr_t(-1));
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(self, file, self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(HostExists(Host("temp")));
  // The duplicate still refers to the open file, so closing the first handle must not delete it
  // yet.
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_TRUE(HostExists(Host("temp")));
  ASSERT_TRUE(CloseHandle(duplicate));
  EXPECT_FALSE(HostExists(Host("temp")));
  // Renamed while open, the file still goes on close, and a newcomer to its old name stays.
  HANDLE moved = Open(W("temp"), GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(moved, INVALID_HANDLE_VALUE);
  // The deletion has to follow the open file to its new name. Deleting by the name used at opening
  // would remove the file written on the next line.
  ASSERT_TRUE(MoveFileExW(W("temp").c_str(), W("renamed").c_str(), 0));
  WriteHostFile(Host("temp"), "someone else's");
  ASSERT_TRUE(CloseHandle(moved));
  EXPECT_FALSE(HostExists(Host("renamed")));
  EXPECT_EQ(ReadHostFile(Host("temp")), "someone else's");
  // A read-only file cannot be opened for deletion.
  WriteHostFile(Host("ro"), "x");
  MakeReadOnly("ro");
  // The refusal comes at the open. Waiting until the close would be too late to report it to the
  // caller.
  EXPECT_EQ(Open(W("ro"), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(HostExists(Host("ro")));
}

// ---- Overlapped reads and completion ports ----

TEST_F(FilesTest, OverlappedStreamReadsCompleteThroughTheirPort) {
  // One end of the pair becomes the overlapped stream and the other plays the peer with plain host
  // writes, so the test decides when data arrives.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  HANDLE stream =
      HandleFromFileDescriptor(pair[0], "", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(stream, nullptr);
  // INVALID_HANDLE_VALUE asks for a new port with no file attached; the stream is attached in a
  // separate step.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(port, nullptr);
  // Attaching returns the same port, and the key 42 comes back with the stream's completions so
  // that their source can be told.
  ASSERT_EQ(CreateIoCompletionPort(stream, port, 42, 0), port);
  EXPECT_EQ(CreateIoCompletionPort(stream, port, 43, 0), nullptr);  // associated once

  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED done = nullptr;
  // A timeout of 0 only looks at the queue. A false result with a null pointer means nothing was
  // taken out, while false with a pointer means a failed read was.
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(done, nullptr);

  // Nothing to read yet: the read waits, and completes once data arrives.
  char buffer[16] = {};
  // Buffer and structure must stay alive until the completion arrives, and the structure's address
  // identifies the read, so the reads get one each.
  OVERLAPPED first = {};
  EXPECT_FALSE(ReadFile(stream, buffer, sizeof(buffer), nullptr, &first));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_EQ(write(pair[1], "ping", 4), 4);
  // The 5000 milliseconds are an upper limit; the call returns as soon as the completion is
  // queued.
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
  EXPECT_EQ(done, &first);
  EXPECT_EQ(key, 42u);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::string(buffer, bytes), "ping");

  // Data already there: the read succeeds at once and still queues its completion.
  ASSERT_EQ(write(pair[1], "pong", 4), 4);
  OVERLAPPED second = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(stream, buffer, sizeof(buffer), &read, &second));
  EXPECT_EQ(read, 4u);
  // A caller that treated the immediate success as final would leave this entry in the queue,
  // where the next wait would find it.
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
  EXPECT_EQ(done, &second);

  // A cancelled read still completes, with ERROR_OPERATION_ABORTED.
  OVERLAPPED third = {};
  EXPECT_FALSE(ReadFile(stream, buffer, sizeof(buffer), nullptr, &third));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(CancelIoEx(stream, &third));
  // The call returns false although it did take an entry out: the read failed, and done names
  // which one.
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(done, &third);
  // The cancelled read was the only one waiting, so there is nothing left to cancel and the call
  // says so.
  EXPECT_FALSE(CancelIoEx(stream, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  // The peer closing completes a waiting read as a broken pipe.
  OVERLAPPED fourth = {};
  EXPECT_FALSE(ReadFile(stream, buffer, sizeof(buffer), nullptr, &fourth));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // Closing the peer is what completes the read, with no bytes and an error in place of a plain
  // end of file.
  close(pair[1]);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(done, &fourth);
  EXPECT_EQ(bytes, 0u);

  // Closing the handle cancels what is still waiting.
  int again[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
  HANDLE other = HandleFromFileDescriptor(again[0], "", GENERIC_READ, FILE_FLAG_OVERLAPPED);
  // The second stream shares the port under key 7, which shows below that the aborted read was its
  // own.
  ASSERT_EQ(CreateIoCompletionPort(other, port, 7, 0), port);
  OVERLAPPED fifth = {};
  EXPECT_FALSE(ReadFile(other, buffer, sizeof(buffer), nullptr, &fifth));
  // The read is still waiting when its handle is closed, and its completion must reach the port
  // all the same.
  ASSERT_TRUE(CloseHandle(other));
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 5000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(key, 7u);
  close(again[1]);

  // A posted entry belongs to no file and carries a null structure. It is queued at once, so the
  // wait below needs no time.
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 9, 99, nullptr));
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
  EXPECT_EQ(key, 99u);
  EXPECT_TRUE(CloseHandle(stream));
  EXPECT_TRUE(CloseHandle(port));
}

TEST_F(FilesTest, OverlappedFileReadsCompleteAtOnce) {
  WriteHostFile(Host("f"), "0123456789");
  HANDLE file = Open(W("f"), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // With a null port the call creates one and attaches the file to it in a single step.
  HANDLE port = CreateIoCompletionPort(file, nullptr, 5, 0);
  ASSERT_NE(port, nullptr);
  char buffer[4];
  OVERLAPPED at = {};
  // The position comes from the structure and not from a file pointer: offset 6 in a file of 10
  // bytes leaves exactly the four bytes "6789".
  at.u.s.Offset = 6;
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof(buffer), &read, &at));
  EXPECT_EQ(std::string(buffer, read), "6789");
  DWORD bytes;
  ULONG_PTR key;
  LPOVERLAPPED done;
  // The read already succeeded, but its completion is queued as well and can be fetched without
  // waiting.
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
  EXPECT_EQ(done, &at);
  EXPECT_EQ(key, 5u);
  // Offset 10 is the end of the file, so there is nothing to read and the call fails straight
  // away.
  at.u.s.Offset = 10;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &read, &at));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_FALSE(
      GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));  // a failure queues nothing
  CloseHandle(file);
  CloseHandle(port);
}

// ---- Attributes ----

TEST_F(FilesTest, AttributeMasksRoundTripOnFilesAndDirectories) {
  WriteHostFile(Host("f"), "x");
  MakeDir("d");
  const DWORD kMasks[] = {
      FILE_ATTRIBUTE_READONLY,
      FILE_ATTRIBUTE_HIDDEN,
      FILE_ATTRIBUTE_SYSTEM,
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN,
      FILE_ATTRIBUTE_NORMAL,
  };
  for (DWORD mask : kMasks) {
    SCOPED_TRACE(mask);
    ASSERT_TRUE(SetFileAttributesW(W("f").c_str(), mask));
    // The masks are set one after the other on the same file, so an exact match shows that a new
    // mask replaces the old one and adds nothing to it.
    EXPECT_EQ(GetFileAttributesW(W("f").c_str()), mask);
    ASSERT_TRUE(SetFileAttributesW(W("d").c_str(), mask));
    // FILE_ATTRIBUTE_NORMAL stands for no attributes and is not combined with others. On a
    // directory it leaves just the directory bit, while HIDDEN gives HIDDEN plus DIRECTORY.
    DWORD dirMask = (mask == FILE_ATTRIBUTE_NORMAL ? 0 : mask) | FILE_ATTRIBUTE_DIRECTORY;
    EXPECT_EQ(GetFileAttributesW(W("d").c_str()), dirMask);
  }
  // A directory's read-only bit never takes its write bits: files can still be made inside.
  ASSERT_TRUE(SetFileAttributesW(W("d").c_str(), FILE_ATTRIBUTE_READONLY));
  struct stat st;
  ASSERT_EQ(stat(Host("d").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  HANDLE inside = Open(W("d\\g"), GENERIC_WRITE, CREATE_NEW);
  EXPECT_NE(inside, INVALID_HANDLE_VALUE);
  CloseHandle(inside);
  // Clearing read-only on a file lets it be deleted again.
  ASSERT_TRUE(SetFileAttributesW(W("f").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(W("f").c_str()));
  ASSERT_TRUE(SetFileAttributesW(W("f").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(W("f").c_str()));
}

TEST_F(FilesTest, DotFilesAreHiddenAndLinksAreReparsePoints) {
  WriteHostFile(Host(".profile"), "x");
  MakeDir("d");
  WriteHostFile(Host("f"), "x");
  ASSERT_EQ(symlink(Host("f").c_str(), Host("file-link").c_str()), 0);
  ASSERT_EQ(symlink(Host("d").c_str(), Host("dir-link").c_str()), 0);
  // The target "gone" is not created, so this link leads nowhere.
  ASSERT_EQ(symlink(Host("gone").c_str(), Host("dangling").c_str()), 0);
  // The attributes describe the link and not its target, except that a link to a directory also
  // carries the directory bit. The dot name is hidden without an attribute having been set.
  struct Row {
    const char* mName;
    DWORD mAttributes;
  } kRows[] = {
      {".profile", FILE_ATTRIBUTE_HIDDEN},
      {"f", FILE_ATTRIBUTE_NORMAL},
      {"d", FILE_ATTRIBUTE_DIRECTORY},
      {"file-link", FILE_ATTRIBUTE_REPARSE_POINT},
      {"dir-link", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(GetFileAttributesW(W(row.mName).c_str()), row.mAttributes) << row.mName;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(W("file-link").c_str(), GetFileExInfoStandard, &data));
  // The target holds one byte, so a size of 0 shows that the link itself was measured.
  EXPECT_EQ(data.nFileSizeLow, 0u);
  // Opening through a dangling link fails as a missing file.
  EXPECT_EQ(Open(W("dangling"), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---- Times ----

TEST_F(FilesTest, SystemTimeConvertsToFiletimeAndBack) {
  // The SYSTEMTIME fields run year, month, day of week, day, then the time. The inputs leave the
  // day of week at 0 and conversion ignores it; the way back has to fill it in, with 0 for Sunday.
  // Ticks are 100 nanoseconds from the start of 1601, so 1970 is 11644473600 seconds times
  // 10000000. The 2038 row lies one second beyond what a signed 32-bit time can hold.
  struct Row {
    SYSTEMTIME mTime;
    uint64_t mTicks;
    WORD mDayOfWeek;
  } kRows[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0, 1},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ull, 4},
      {{2000, 2, 0, 29, 12, 34, 56, 789}, 125963012967890000ull, 2},
      {{2038, 1, 0, 19, 3, 14, 8, 0}, 137919572480000000ull, 2},
      {{30827, 12, 0, 31, 23, 59, 59, 999}, 9223149887999990000ull, 5},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mTime.wYear);
    FILETIME time;
    ASSERT_TRUE(SystemTimeToFileTime(&row.mTime, &time));
    EXPECT_EQ(Ticks(time), row.mTicks);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&time, &back));
    EXPECT_EQ(back.wYear, row.mTime.wYear);
    EXPECT_EQ(back.wMonth, row.mTime.wMonth);
    EXPECT_EQ(back.wDay, row.mTime.wDay);
    EXPECT_EQ(back.wHour, row.mTime.wHour);
    EXPECT_EQ(back.wSecond, row.mTime.wSecond);
    EXPECT_EQ(back.wMilliseconds, row.mTime.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, row.mDayOfWeek);
  }
  // Each entry breaks one limit: a year before 1601, 29 February outside a leap year, month 13,
  // hour 24, 1000 milliseconds and 31 April. They must be refused and not carried over into the
  // next unit.
  const SYSTEMTIME kInvalid[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0},   {2000, 13, 0, 1, 0, 0, 0, 0},
      {2000, 1, 0, 1, 24, 0, 0, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000}, {2000, 4, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& time : kInvalid) {
    FILETIME out;
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&time, &out)) << time.wYear << "-" << time.wMonth;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(FilesTest, SetFileTimeChangesOnlyTheChosenTime) {
  WriteHostFile(Host("f"), "x");
  HANDLE file = Open(W("f"), GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 2001-09-09 01:46:40 UTC, and one second before 1970 to check the sign handling.
  const uint64_t kWrite = 116444736000000000ull + 10000000000ull * 1000;
  const uint64_t kAccess = 116444736000000000ull - 10000000ull;
  FILETIME before, write = FromTicks(kWrite), access = FromTicks(kAccess);
  // Null pointers mark the times that are not wanted. The access time is kept to compare with
  // after the write time has changed.
  ASSERT_TRUE(GetFileTime(file, nullptr, &before, nullptr));
  // Passing null for the access time must leave it alone, although the host call sets both times
  // together.
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &write));
  FILETIME gotAccess, gotWrite;
  ASSERT_TRUE(GetFileTime(file, nullptr, &gotAccess, &gotWrite));
  EXPECT_EQ(Ticks(gotWrite), kWrite);
  EXPECT_EQ(Ticks(gotAccess), Ticks(before));
  ASSERT_TRUE(SetFileTime(file, nullptr, &access, nullptr));
  ASSERT_TRUE(GetFileTime(file, nullptr, &gotAccess, &gotWrite));
  EXPECT_EQ(Ticks(gotAccess), kAccess);
  EXPECT_EQ(Ticks(gotWrite), kWrite);
  CloseHandle(file);

  // The time is read again by path, so the change is seen to be on the file and not merely in the
  // handle.
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(W("f").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(Ticks(data.ftLastWriteTime), kWrite);
  // No birth time means creation 0 (the reader then takes the modify time); a birth time is never
  // after the last status change we caused.
  EXPECT_TRUE(Ticks(data.ftCreationTime) == 0 || Ticks(data.ftCreationTime) > kWrite);

  // Setting times needs write access on the handle, whoever owns the file.
  HANDLE reader = Open(W("f"), GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(SetFileTime(reader, nullptr, nullptr, &write));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

TEST_F(FilesTest, DirectoryTimesAreSetThroughBackupSemantics) {
  MakeDir("d");
  HANDLE dir = Open(W("d"), GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  const uint64_t kWrite = 130000000000000000ull;
  FILETIME write = FromTicks(kWrite);
  ASSERT_TRUE(SetFileTime(dir, nullptr, nullptr, &write));
  CloseHandle(dir);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(W("d").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(Ticks(data.ftLastWriteTime), kWrite);
  // Setting the time must not add an attribute such as read-only or archive to the directory.
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

// ---- Listings ----

TEST_F(FilesTest, ListingReturnsDotEntriesAndSkipsUnspellableNames) {
  WriteHostFile(Host("a.txt"), "abc");
  WriteHostFile(Host("B.TXT"), "");
  WriteHostFile(Host(".hidden"), "");
  // On the host this is one name with a backslash in it. In a Windows path it would read as a
  // directory and a file, so the listing has to leave it out.
  WriteHostFile(Host("back\\slash"), "");
  WriteHostFile(Host("bad\xFFname"), "raw");  // not UTF-8: listed and opened by its escape
  MakeDir("sub");
  // Gathers the names in a set because the order of a listing is not fixed, and checks the
  // attributes of known entries on the way.
  auto list = [&](const std::u16string& aPattern) {
    std::set<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((W("") + aPattern).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // No match gives an empty set, which then fails the comparison in the caller.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = Utf16ToHost(data.cFileName);
      names.insert(name);
      if (name == "a.txt") {
        EXPECT_EQ(data.nFileSizeLow, 3u);
        EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
      }
      if (name == "sub") {
        EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
      }
      if (name == ".hidden") {
        EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
      }
    } while (FindNextFileW(find, &data));
    // The loop must have ended because the entries ran out; another error here would mean the
    // listing broke off early.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
  };
  EXPECT_EQ(list(u"\\*"),
            (std::set<std::string>{".", "..", "a.txt", "B.TXT", ".hidden", "bad\xFFname", "sub"}));
  // The byte 0xFF is not UTF-8 and is carried as 0xDC00 plus the byte, so 0xDCFF. A lone low
  // surrogate does not occur in proper UTF-16, which lets the path turn back into the same host
  // byte.
  HANDLE raw = Open(W("") + u"\\bad" + char16_t(0xDCFF) + u"name", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  char buffer[4] = {};
  DWORD count = 0;
  EXPECT_TRUE(ReadFile(raw, buffer, 3, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "raw");
  CloseHandle(raw);
  // Patterns ignore case, so "B.TXT" matches as well. In the next one the question mark takes
  // exactly one character, the "a" or the "B".
  EXPECT_EQ(list(u"\\*.txt"), (std::set<std::string>{"a.txt", "B.TXT"}));
  EXPECT_EQ(list(u"\\?.TXT"), (std::set<std::string>{"a.txt", "B.TXT"}));
  // Without a wildcard the entry itself is found, not the contents of the directory.
  EXPECT_EQ(list(u"\\sub"), (std::set<std::string>{"sub"}));
}

// ---- Mappings ----

TEST_F(FilesTest, MappedViewsAreBoundedByTheSection) {
  WriteHostFile(Host("short"), "0123456789");
  WriteHostFile(Host("exact"), std::string(64, 'e'));
  WriteHostFile(Host("empty"), "");
  auto mapping = [&](const char* aName) {
    HANDLE file = Open(W(aName), GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    // A maximum size of 0 in both halves makes the section as long as the file, which is why an
    // empty file cannot have one.
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // The caller reads the last error of a failed mapping after this call, so a successful close
    // has to leave that error as it was.
    CloseHandle(file);  // the section keeps the file
    return section;
  };
  HANDLE shortSection = mapping("short");
  ASSERT_NE(shortSection, nullptr);
  // The 64 bytes would fit in the page behind the file, but the section ends after 10, and the
  // section is what counts.
  EXPECT_EQ(MapViewOfFile(shortSection, FILE_MAP_READ, 0, 0, 64), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The length is right this time; the refusal comes from asking to write through a PAGE_READONLY
  // section.
  EXPECT_EQ(MapViewOfFile(shortSection, FILE_MAP_WRITE, 0, 0, 10), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(shortSection);

  HANDLE exactSection = mapping("exact");
  ASSERT_NE(exactSection, nullptr);
  auto* view = static_cast<const char*>(MapViewOfFile(exactSection, FILE_MAP_READ, 0, 0, 64));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 64), std::string(64, 'e'));
  // The offset 4096 also lies beyond the 64 bytes of the section, but the alignment is what gets
  // reported.
  EXPECT_EQ(MapViewOfFile(exactSection, FILE_MAP_READ, 0, 4096, 1), nullptr);
  EXPECT_EQ(GetLastError(), 1132u);  // offsets are multiples of the allocation granularity
  CloseHandle(exactSection);
  EXPECT_EQ(view[63], 'e');  // the view outlives the section handle
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The first call ended the view, so its address no longer belongs to one.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));

  EXPECT_EQ(mapping("empty"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
}

// ---- Buffer-size protocols ----

struct BufferRow {
  const char* mName;
  // Some of these functions take the size before the buffer and others after it. The lambdas bring
  // them to one order so that a single loop can test them.
  std::function<DWORD(WCHAR*, DWORD)> mCall;
};

// The common Win32 protocol: a buffer too small gets the size needed (with the terminator) and
// is left alone; a buffer that fits gets the text and the length without the terminator.
TEST_F(FilesTest, SizeQueriesFollowTheWin32Protocol) {
  WriteHostFile(Host("file"), "x");
  const std::u16string file = W("file");
  const BufferRow kRows[] = {
      {"GetTempPathW", [](WCHAR* aBuffer, DWORD aSize) { return GetTempPathW(aSize, aBuffer); }},
      {"GetFullPathNameW",
       [&](WCHAR* aBuffer, DWORD aSize) {
         return GetFullPathNameW(file.c_str(), aSize, aBuffer, nullptr);
       }},
      {"GetShortPathNameW",
       [&](WCHAR* aBuffer, DWORD aSize) {
         return GetShortPathNameW(file.c_str(), aBuffer, aSize);
       }},
      {"GetLongPathNameW",
       [&](WCHAR* aBuffer, DWORD aSize) { return GetLongPathNameW(file.c_str(), aBuffer, aSize); }},
      {"GetLogicalDriveStringsW",
       [](WCHAR* aBuffer, DWORD aSize) { return GetLogicalDriveStringsW(aSize, aBuffer); }},
  };
  for (const BufferRow& row : kRows) {
    SCOPED_TRACE(row.mName);
    // The filler shows afterwards which cells a call has written to.
    std::vector<WCHAR> large(1024, u'#');
    DWORD length = row.mCall(large.data(), static_cast<DWORD>(large.size()));
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, large.size());
    EXPECT_EQ(large[length], 0);
    // A null buffer of size 0 is the usual way to ask for the size. The drive list of C: and D:
    // has length 8, for instance, so the answer is 9.
    EXPECT_EQ(row.mCall(nullptr, 0), length + 1);
    // One cell short: the text would fit but its terminator would not, so the call must report the
    // size and write nothing.
    std::vector<WCHAR> small(length, u'#');
    EXPECT_EQ(row.mCall(small.data(), length), length + 1);
    EXPECT_EQ(small[0], u'#');
    // The smallest buffer that works. The comparison also covers the terminator in the last cell.
    std::vector<WCHAR> exact(length + 1, u'#');
    EXPECT_EQ(row.mCall(exact.data(), length + 1), length);
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), large.begin()));
  }
}

TEST_F(FilesTest, TempPathIsAPrivateDirectoryWithATrailingBackslash) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, buffer);
  ASSERT_GT(length, 0u);
  std::u16string path(buffer, length);
  EXPECT_EQ(path.back(), u'\\');
  std::string host;
  ASSERT_TRUE(WindowsPathToHost(path.c_str(), host));
  // A search limited to position 0 tests for a prefix, so this says that the directory lies under
  // the scratch root.
  EXPECT_EQ(host.rfind(mRoot, 0), 0u);
  struct stat st;
  ASSERT_EQ(lstat(host.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory of that name that is not ours (here: a planted link) is refused.
  testing::RemoveTree(host);
  // The link leads to a real directory, so following it would hide the difference; the layer has
  // to examine the link itself.
  ASSERT_EQ(symlink(mRoot.c_str(), host.c_str()), 0);
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FilesTest, FullPathNameGivesTheFilePart) {
  WCHAR buffer[MAX_PATH];
  WCHAR* filePart = nullptr;
  // The path is worked out as text: the single dot drops out and "b" is cancelled by the two dots
  // after it. None of these names is created by the test.
  DWORD length = GetFullPathNameW(u"C:\\a\\.\\b\\..\\leaf.txt", MAX_PATH, buffer, &filePart);
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\a\\leaf.txt");
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(std::u16string(filePart), u"leaf.txt");
  length = GetFullPathNameW(u"C:\\a\\dir\\", MAX_PATH, buffer, &filePart);
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\a\\dir\\");
  // A path that ends in a backslash has no file part, so the pointer left by the call before must
  // be set to null.
  EXPECT_EQ(filePart, nullptr);
  EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, buffer, nullptr), 0u);
  // Unlike the full path, the short one is given only for a file that exists.
  EXPECT_EQ(GetShortPathNameW(W("missing").c_str(), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---- Drives and volumes ----

TEST_F(FilesTest, DrivesAndVolumes) {
  // Bit 0 stands for A:, so C: and D: are bits 2 and 3, together 12.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
  WCHAR drives[16];
  DWORD length = GetLogicalDriveStringsW(16, drives);
  // The length 8 is needed because each drive string ends in its own zero, and a plain literal
  // would stop after "C:\". The extra zero that closes the list is not counted and is checked on
  // the next line.
  EXPECT_EQ(std::u16string(drives, length), std::u16string(u"C:\\\0D:\\\0", 8));
  EXPECT_EQ(drives[length], 0);

  WCHAR device[64];
  DWORD stored = QueryDosDeviceW(u"d:", device, 64);
  // The count includes two zeros, one for the string and one for the list, so a useful answer is
  // longer than 2.
  ASSERT_GT(stored, 2u);
  EXPECT_EQ(device[stored - 1], 0);
  EXPECT_EQ(device[stored - 2], 0);
  EXPECT_EQ(std::u16string(device).rfind(u"\\Device\\", 0), 0u);
  // One cell less than needed has to fail with an error; this function does not report the
  // required size as the path functions above do.
  EXPECT_EQ(QueryDosDeviceW(u"d:", device, stored - 1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(QueryDosDeviceW(u"Q:", device, 64), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(u"\\\\srv\\share\\"), DRIVE_REMOTE);

  ULARGE_INTEGER available, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExW(W("").c_str(), &available, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(available.QuadPart, total.QuadPart);

  WCHAR volume[MAX_PATH];
  // The volume is found from the path alone; no file of that name is made.
  ASSERT_TRUE(GetVolumePathNameW(u"D:\\some\\file", volume, MAX_PATH));
  EXPECT_EQ(std::u16string(volume), u"D:\\");
  ASSERT_TRUE(GetVolumePathNameW(W("file").c_str(), volume, MAX_PATH));
  EXPECT_EQ(std::u16string(volume).back(), u'\\');
  // The text "D:\" takes three characters and its terminator a fourth, so a buffer of 3 is just
  // too small.
  EXPECT_FALSE(GetVolumePathNameW(u"D:\\x", volume, 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(FilesTest, StorageQueriesAnswerOrFailCleanly) {
  // This form names the volume itself and not its root directory. No access rights are needed to
  // query it.
  HANDLE volume = CreateFileW(u"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  STORAGE_PROPERTY_QUERY query = {StorageDeviceProperty, PropertyStandardQuery, {0}};
  // The query runs in two steps: the small header first tells how large the whole descriptor is,
  // then a buffer of that size is filled.
  STORAGE_DESCRIPTOR_HEADER header = {};
  DWORD returned = 0;
  if (DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header,
                      sizeof(header), &returned, nullptr)) {
    EXPECT_EQ(returned, sizeof(header));
    EXPECT_GE(header.Size, sizeof(STORAGE_DEVICE_DESCRIPTOR));
    std::vector<uint8_t> full(header.Size);
    ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                                full.data(), header.Size, &returned, nullptr));
    STORAGE_DEVICE_DESCRIPTOR descriptor;
    // Copied out because the byte vector holds no descriptor object that could be read in place.
    memcpy(&descriptor, full.data(), sizeof(descriptor));
    for (DWORD offset : {descriptor.VendorIdOffset, descriptor.ProductIdOffset}) {
      // An offset of 0 means the device gave no such string. Otherwise the string must start
      // inside the buffer and also end there, so that a reader looking for its zero stays within
      // it.
      if (offset) {
        ASSERT_LT(offset, header.Size);
        EXPECT_NE(memchr(full.data() + offset, 0, header.Size - offset), nullptr);
      }
    }
  } else {
    // No block device behind the root (containers, virtual file systems).
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  }
  // An unknown control code gets the same error as a query with no device behind it, so callers
  // need to handle one case.
  EXPECT_FALSE(DeviceIoControl(volume, 0x12345, &query, sizeof(query), &header, sizeof(header),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(volume);
}

}  // namespace
}  // namespace winpal
