// kernel32's files, directories, attributes, times, mappings, volumes and drives over POSIX. Paths
// are translated by the layer's core (drive C: over the host root); every failure sets the Win32
// error that the same failure gives on Windows. The Windows rules the system relies on hold even
// for root: the read-only attribute blocks writing opens, deletion and replacement; delete-on-close
// and backup semantics are honoured; a move never replaces a directory. Share modes are accepted
// and not enforced (no sharing violations arise here).
#ifndef PLATFORM_WIN_KERNEL32_FILES_H_
#define PLATFORM_WIN_KERNEL32_FILES_H_

#include "platform/win/kernel32_handles.h"
#include "platform/win/wintypes.h"

// ---- CreateFileW -------------------------------------------------------------------------------

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// ---- MoveFileExW, CopyFileExW, ReplaceFile -----------------------------------------------------

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001u
#define COPY_FILE_ALLOW_DECRYPTED_DESTINATION 0x00000008u
#define COPY_FILE_NO_BUFFERING 0x00001000u

#define REPLACEFILE_WRITE_THROUGH 0x00000001u
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002u

// ---- Find, drives, volumes, mappings ---------------------------------------------------------

#define FILE_NAME_NORMALIZED 0x00000000u
#define VOLUME_NAME_DOS 0x00000000u

#define FIND_FIRST_EX_CASE_SENSITIVE 0x00000001u
#define FIND_FIRST_EX_LARGE_FETCH 0x00000002u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define SEC_IMAGE 0x01000000u
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_COPY 0x00000001u
#define FILE_MAP_WRITE 0x00000002u
#define FILE_MAP_READ 0x00000004u
#define FILE_MAP_EXECUTE 0x00000020u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u

extern "C" {

typedef enum _GET_FILEEX_INFO_LEVELS {
  GetFileExInfoStandard = 0,
  GetFileExMaxInfoLevel = 1,
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36, "WIN32_FILE_ATTRIBUTE_DATA x64 size");

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592, "WIN32_FIND_DATAW x64 size");

typedef enum _FINDEX_INFO_LEVELS {
  FindExInfoStandard = 0,
  FindExInfoBasic = 1,
} FINDEX_INFO_LEVELS;

typedef enum _FINDEX_SEARCH_OPS {
  FindExSearchNameMatch = 0,
  FindExSearchLimitToDirectories = 1,
  FindExSearchLimitToDevices = 2,
} FINDEX_SEARCH_OPS;

typedef DWORD(CALLBACK* LPPROGRESS_ROUTINE)(
    LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred, LARGE_INTEGER StreamSize,
    LARGE_INTEGER StreamBytesTransferred, DWORD dwStreamNumber, DWORD dwCallbackReason,
    HANDLE hSourceFile, HANDLE hDestinationFile, LPVOID lpData);

// Storage property query records (IOCTL_STORAGE_QUERY_PROPERTY), in their Windows x64 layouts.
typedef enum _STORAGE_PROPERTY_ID {
  StorageDeviceProperty = 0,
  StorageDeviceSeekPenaltyProperty = 7,
  StorageDeviceTrimProperty = 8,
} STORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
  PropertyStandardQuery = 0,
  PropertyExistsQuery = 1,
} STORAGE_QUERY_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY;
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY x64 size");

typedef struct _STORAGE_DESCRIPTOR_HEADER {
  DWORD Version;
  DWORD Size;
} STORAGE_DESCRIPTOR_HEADER;
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8, "STORAGE_DESCRIPTOR_HEADER x64 size");

typedef struct _STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  DWORD BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR;
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40, "STORAGE_DEVICE_DESCRIPTOR x64 size");

typedef struct _DEVICE_TRIM_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BOOLEAN TrimEnabled;
} DEVICE_TRIM_DESCRIPTOR;
static_assert(sizeof(DEVICE_TRIM_DESCRIPTOR) == 12, "DEVICE_TRIM_DESCRIPTOR x64 size");

typedef struct _DEVICE_SEEK_PENALTY_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BOOLEAN IncursSeekPenalty;
} DEVICE_SEEK_PENALTY_DESCRIPTOR;
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == 12, "DEVICE_SEEK_PENALTY_DESCRIPTOR size");

// ---- Opening, reading, writing -----------------------------------------------------------------

// Opens or creates a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a directory, read-only on the host
// whatever access was asked so that its times can be set). Opening a read-only file for writing,
// or truncating/replacing it, fails with ERROR_ACCESS_DENIED; CREATE_NEW over an existing name
// gives ERROR_FILE_EXISTS; OPEN_ALWAYS/CREATE_ALWAYS over an existing file succeed and set
// ERROR_ALREADY_EXISTS. FILE_ATTRIBUTE_READONLY on creation makes the new file read-only.
// Share mode 0 opens exclusively: while such a handle (or a duplicate) lives, every other open of
// the file, in this process or another, fails with ERROR_SHARING_VIOLATION before truncating
// anything, and an exclusive open fails the same beside an open that holds one. Other share
// modes are not enforced. Security attributes and the template file are ignored; descriptors are
// not inherited by child processes. "\\.\pipe\<name>" opens the client end of a named pipe
// (kernel32_pipes.h): ERROR_FILE_NOT_FOUND without a server, ERROR_PIPE_BUSY when its one client
// is already waiting.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads from the file position, or with an OVERLAPPED record from its offset. Overlapped reads of
// a file associated with a completion port behave as described at CreateIoCompletionPort; any
// other overlapped read completes before returning (the record's event is not signalled). A
// positioned read at the end fails with ERROR_HANDLE_EOF; a plain one succeeds with 0 bytes.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
// Writes at the file position (or at an OVERLAPPED record's offset, completing at once; a pipe end
// associated with a completion port writes as described there).
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// Flushes written data to the device.
BOOL FlushFileBuffers(HANDLE hFile);
// Moves the file position; a position before the start fails with ERROR_NEGATIVE_SEEK.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);
// Makes the current position the end of the file (grows or shrinks).
BOOL SetEndOfFile(HANDLE hFile);
// Only FileAllocationInfo: reserves disk space for the file without changing its size.
typedef enum _FILE_INFO_BY_HANDLE_CLASS { FileAllocationInfo = 5 } FILE_INFO_BY_HANDLE_CLASS;
typedef struct _FILE_ALLOCATION_INFO {
  LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFO;
BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD dwBufferSize);
// The file's size.
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Sets the times given; null pointers (and FILETIME {0xFFFFFFFF, 0xFFFFFFFF}) leave a time alone.
// The creation time cannot be set on this host and is ignored.
BOOL SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime, const FILETIME* lpLastAccessTime,
                 const FILETIME* lpLastWriteTime);
// The file's times (creation from the birth time when the file system keeps one, else 0).
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime);
// Cancels the overlapped reads and writes still outstanding on a handle (all of them, or the one
// of the given record): each completes through its port with ERROR_OPERATION_ABORTED. Nothing
// outstanding fails with ERROR_NOT_FOUND, as on Windows.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// ---- Completion ports ---------------------------------------------------------------------------

// Makes a completion port (FileHandle = INVALID_HANDLE_VALUE, no existing port), or associates a
// file with a port (a new one when ExistingCompletionPort is null) and returns the port. A file is
// associated once; the concurrency figure is ignored. A file opened with FILE_FLAG_OVERLAPPED and
// associated with a port reads as on Windows: a read that completes at once returns TRUE and
// still queues its completion; one that must wait (pipes, sockets) returns ERROR_IO_PENDING and
// completes later from the layer's I/O thread, with ERROR_BROKEN_PIPE when the peer has closed.
// Closing the file cancels what is outstanding (ERROR_OPERATION_ABORTED). Writes to such a stream
// (a pipe end) may be issued from any thread: one that cannot finish at once returns
// ERROR_IO_PENDING and completes from the I/O thread, after the earlier writes of that file; one
// that finishes at once returns TRUE and still queues its completion. A send never raises
// SIGPIPE; a peer that has gone gives ERROR_BROKEN_PIPE. Other writes complete at once.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
// Takes the next completion, waiting up to dwMilliseconds (INFINITE allowed). A completion of a
// failed operation returns FALSE with its error as the last error and the record set; a timeout
// returns FALSE with WAIT_TIMEOUT and a null record; closing the port's last handle ends the
// waits on it with ERROR_ABANDONED_WAIT_0 and a null record.
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds);
// The outcome of an overlapped operation from its record: TRUE with the byte count, FALSE with
// the operation's error, or while it is still outstanding FALSE with ERROR_IO_INCOMPLETE (or,
// with bWait, after waiting for it to complete). The record's event is reset when an operation
// starts and signalled when it completes. A closed port ends its waits with
// ERROR_ABANDONED_WAIT_0 (see GetQueuedCompletionStatus).
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                         LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Queues a completion of one's own (to wake the thread that takes them).
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);

// ---- Attributes, names, directories ------------------------------------------------------------

// Attributes: READONLY (no write bit, or a directory's stored bit), HIDDEN (a leaf starting with
// '.', or stored), SYSTEM and ARCHIVE (stored), DIRECTORY, REPARSE_POINT for a symbolic link,
// NORMAL when nothing else is set. INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
// Attributes, size and times in one record (only GetFileExInfoStandard).
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation);
// Sets READONLY (clears a file's write bits; sets the owner's write bit when cleared), HIDDEN,
// SYSTEM and ARCHIVE; a directory's READONLY is stored, its mode untouched. Other bits are
// ignored as Windows ignores them.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
// Deletes a file; a read-only file or a directory fails with ERROR_ACCESS_DENIED, a file held open
// without sharing (CreateFileW) with ERROR_SHARING_VIOLATION.
BOOL DeleteFileW(LPCWSTR lpFileName);
// Creates a directory (security attributes ignored); an existing name gives ERROR_ALREADY_EXISTS.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Removes an empty directory: non-empty gives ERROR_DIR_NOT_EMPTY, a file ERROR_DIRECTORY, a
// read-only directory ERROR_ACCESS_DENIED.
BOOL RemoveDirectoryW(LPCWSTR lpPathName);
// Renames; across drives gives ERROR_NOT_SAME_DEVICE unless MOVEFILE_COPY_ALLOWED (files only).
// An existing target fails with ERROR_ALREADY_EXISTS unless MOVEFILE_REPLACE_EXISTING; a target
// that is a directory or read-only is never replaced (ERROR_ACCESS_DENIED). With
// MOVEFILE_WRITE_THROUGH the directory (and a copied file) is synced before it returns.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// Copies data, the read-only state and the last-write time; overwrites the target unless
// COPY_FILE_FAIL_IF_EXISTS (a read-only target fails with ERROR_ACCESS_DENIED). The progress
// routine is not called and the cancel flag is read only once before copying;
// COPY_FILE_NO_BUFFERING and COPY_FILE_ALLOW_DECRYPTED_DESTINATION change nothing here.
BOOL CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                 LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                 DWORD dwCopyFlags);
// Replaces a file by another (the replacement takes the replaced name); no backup file and no
// merging of attributes or security (lpBackupFileName must be null, else ERROR_INVALID_PARAMETER).
BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                  LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                  LPVOID lpReserved);
// ReplaceFileW with ANSI-code-page names.
BOOL ReplaceFileA(LPCSTR lpReplacedFileName, LPCSTR lpReplacementFileName, LPCSTR lpBackupFileName,
                  DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved);

// Starts a listing of "dir\pattern" ('*' and '?' wildcards in the last component, matched without
// regard to ASCII case); "." and ".." are listed. Host names containing '\' are skipped. A missing
// directory gives ERROR_PATH_NOT_FOUND, a file in the directory position ERROR_DIRECTORY, an empty
// match ERROR_FILE_NOT_FOUND. cAlternateFileName is always empty (no short names).
HANDLE FindFirstFileExW(LPCWSTR lpFileName, FINDEX_INFO_LEVELS fInfoLevelId, LPVOID lpFindFileData,
                        FINDEX_SEARCH_OPS fSearchOp, LPVOID lpSearchFilter,
                        DWORD dwAdditionalFlags);
// FindFirstFileExW at the standard level.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// The next entry; ERROR_NO_MORE_FILES at the end.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
// Ends a listing.
BOOL FindClose(HANDLE hFindFile);

// Win32 full-path normalisation (no file system access). Returns the length without the
// terminator when it fits, else the needed size with the terminator; 0 on failure.
// lpFilePart points at the final component (null when the path ends with a separator).
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart);
// There are no short (8.3) names here: the short name of an existing path is the path itself, as
// on a volume with short names disabled. Missing paths fail with ERROR_FILE_NOT_FOUND/…PATH….
DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
// The long form of an existing path: the path itself (there are no short names to expand).
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
// The final path of an open file or directory, after every symbolic link: "\\?\X:\..." (only
// FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, flags 0, is served; others give ERROR_INVALID_PARAMETER).
// Returns the length without the terminator, or the size needed (with it) when it does not fit.
DWORD GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                DWORD dwFlags);
// The user's private temp directory, "X:\...\" with its trailing backslash: made 0700 under the
// temp root (HostSettings) on first use.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// ---- Times -------------------------------------------------------------------------------------

// Converts a UTC SYSTEMTIME (years 1601–30827) to FILETIME; out-of-range fields give
// ERROR_INVALID_PARAMETER. The day of the week is ignored, as on Windows.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// Converts a FILETIME below 0x8000000000000000 to a UTC SYSTEMTIME.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
// -1, 0 or 1 as the first time is earlier than, equal to or later than the second.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);
// The wall clock as FILETIME, at the host clock's resolution.
void GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

// ---- File mappings -----------------------------------------------------------------------------

// Makes a mapping of a file (a pagefile-backed mapping with hFile = INVALID_HANDLE_VALUE needs a
// size below 4 GiB, else ERROR_NOT_ENOUGH_MEMORY; its size cannot change once made). SEC_IMAGE maps the file as plain read-only data (no image loading). An empty file fails
// with ERROR_FILE_INVALID; a size larger than a read-only file fails with ERROR_NOT_ENOUGH_MEMORY.
// Named mappings are not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCWSTR lpName);
// Maps a view; the offset must be a multiple of 64 KiB, and a view reaching past the end of the
// mapping fails with ERROR_ACCESS_DENIED (never a later bus error). Size 0 maps to the end.
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
// MapViewOfFile at exactly lpBaseAddress when it is not null (ERROR_INVALID_ADDRESS when that
// range is taken); the hint comes from a reserve of VirtualAlloc released at once.
LPVOID MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                       DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap, LPVOID lpBaseAddress);
// Unmaps a view made by MapViewOfFile; any other address fails with ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

// ---- Drives and volumes ------------------------------------------------------------------------

// Bit n set for each mapped drive letter 'A' + n.
DWORD GetLogicalDrives();
// "A:\<NUL>C:\<NUL>...<NUL>": the length without the final NUL when it fits, else the size
// needed (with it).
DWORD GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
// The device name of a drive ("X:" → "\Device\HarddiskVolumeN", N = letter - 'A' + 1),
// terminated twice; a null name lists the drive names. ERROR_INSUFFICIENT_BUFFER when it does not
// fit, ERROR_FILE_NOT_FOUND for an unmapped drive.
DWORD QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);
// DRIVE_FIXED for a mapped drive's root (or a directory on it), DRIVE_REMOTE for UNC paths and
// network file systems, DRIVE_NO_ROOT_DIR otherwise.
UINT GetDriveTypeW(LPCWSTR lpRootPathName);
// Space of the file system holding the directory (statvfs).
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes);
// The mount point holding a path, in Windows form with a trailing backslash ("C:\" or
// "C:\mnt\data\"); ERROR_FILENAME_EXCED_RANGE when it does not fit.
BOOL GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength);
// Only IOCTL_STORAGE_QUERY_PROPERTY on a volume opened as "\\.\X:" (or "\\.\" + mount point),
// answered from the block device's /sys entry: device descriptor, trim and seek penalty. A volume
// without a block device (virtual file systems) fails with ERROR_INVALID_FUNCTION, any other code
// with ERROR_INVALID_FUNCTION as an unsupported request does on Windows.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

// ---- Byte-range locks ------------------------------------------------------------------------

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u

// A shared or exclusive lock on a byte range (offset from the OVERLAPPED record, which is
// required), held by the open file as Windows holds it by handle: an open-file-description lock
// (F_OFD_SETLK), so two handles of one process exclude each other as two processes do. With
// LOCKFILE_FAIL_IMMEDIATELY a conflicting lock fails with ERROR_LOCK_VIOLATION, else it waits.
// Departs from Windows in two ways: a handle's locks do not stack (locking a range it already
// holds replaces that lock, converting shared to exclusive), and a shared lock does not keep its
// own handle from writing.
BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped);
// Releases a range this handle locked; a range it does not hold fails with ERROR_NOT_LOCKED as on
// Windows (the handle remembers its ranges). Closing the handle drops its locks.
BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                  DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_FILES_H_
