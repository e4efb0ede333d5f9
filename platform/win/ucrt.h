// The Windows C runtime's own functions that the system calls: 16-bit ("_w") path and string
// helpers, descriptors over Windows handles, and the bounds-checked extras.
//
// Strings are char16_t (WCHAR), never wchar_t. Failures set errno as the Windows runtime does;
// invalid arguments return EINVAL (or the function's failure value) instead of invoking an
// invalid-parameter handler, which would end the process on Windows. Streams have no text mode:
// 't' is accepted and means binary (no CRLF translation). Every descriptor is close-on-exec,
// which is what the "N" mode asks for.
#ifndef PLATFORM_WIN_UCRT_H_
#define PLATFORM_WIN_UCRT_H_

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "platform/win/wintypes.h"

typedef int errno_t;
typedef int64_t __time64_t;

constexpr int _O_RDONLY = 0x0000;
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_RDWR = 0x0002;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_NOINHERIT = 0x0080;
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;

constexpr int _S_IWRITE = 0x0080;
constexpr int _S_IREAD = 0x0100;

// strncpy_s's "copy as much as fits" count and its truncation result.
constexpr size_t _TRUNCATE = size_t(-1);
constexpr errno_t STRUNCATE = 80;

extern "C" {

// Opens a stream as CreateFileW does (so the read-only attribute and the path rules apply):
// "r", "w", "a" with "+", "x" (exclusive), "b"/"t", "N", "D" (delete on close); other characters
// are EINVAL. Null with errno from the Windows error (ENOENT, EACCES, EEXIST, ...).
FILE* _wfopen(const WCHAR* aPath, const WCHAR* aMode);
// Sets or clears the read-only attribute from _S_IWRITE alone, as the Windows runtime does.
int _wchmod(const WCHAR* aPath, int aMode);

// The current directory in Windows form into aBuffer (null: an allocated buffer of at least
// aCapacity units, freed with free); null with ERANGE when it does not fit.
WCHAR* _wgetcwd(WCHAR* aBuffer, int aCapacity);
// The current directory of drive aDrive (1 = A:, 0 = the current drive): the process's when it
// lies on that drive, else the drive's root. An unmapped drive is EACCES.
WCHAR* _wgetdcwd(int aDrive, WCHAR* aBuffer, int aCapacity);
// The absolute, normalised form of aPath (GetFullPathNameW's rules) into aBuffer of aCapacity
// units (null: allocated); null with ERANGE when it does not fit, EINVAL for an unusable path.
WCHAR* _wfullpath(WCHAR* aBuffer, const WCHAR* aPath, size_t aCapacity);

// Comparisons that ignore ASCII case only (as the runtime's "C" locale does).
int _wcsicmp(const WCHAR* aA, const WCHAR* aB);
int _wcsnicmp(const WCHAR* aA, const WCHAR* aB, size_t aCount);
// Replaces the trailing "XXXXXX" of a terminated template (aSize: its buffer in units) with
// random letters and digits. EINVAL for a template without it or a buffer too small.
errno_t _wmktemp_s(WCHAR* aTemplate, size_t aSize);

// A runtime descriptor that owns a file handle (closing the descriptor, or a stream on it,
// closes the handle); _O_APPEND makes writes append. -1 with EBADF for a handle that is not a
// file.
int _open_osfhandle(intptr_t aHandle, int aFlags);
// The handle a descriptor owns; -1 with EBADF for an unknown descriptor, -2 for the standard
// descriptors 0 to 2 (no handle is associated with them here).
intptr_t _get_osfhandle(int aFd);
// Closes a descriptor (and the handle it owns).
int _close(int aFd);
// A stream on a runtime descriptor; closing the stream closes the descriptor and its handle.
FILE* _fdopen(int aFd, const char* aMode);
// The descriptor of a stream from _fdopen or _wfopen (or of any host stream).
int _fileno(FILE* aStream);

// Local time of a 64-bit time; EINVAL for null arguments or a time before 1970 or after 3000.
errno_t _localtime64_s(struct tm* aOut, const __time64_t* aTime);
// Bounds-checked copy of at most aCount bytes (_TRUNCATE: as much as fits, then STRUNCATE);
// EINVAL for null or empty arguments, ERANGE when the text does not fit (aDest then empty).
errno_t strncpy_s(char* aDest, size_t aDestSize, const char* aSource, size_t aCount);
// A random 32-bit value from the host's random source.
errno_t rand_s(unsigned int* aValue);

// Starts aStart(aArgument) on a new thread through CreateThread; aInitFlag may only hold
// STACK_SIZE_PARAM_IS_A_RESERVATION (a stack size of 0 takes the host default). The thread id
// goes to *aThreadId when given. Returns the thread handle (closed with CloseHandle), or 0 with
// errno EAGAIN when no thread can be started and EINVAL for a bad argument. Security is ignored.
uintptr_t _beginthreadex(void* aSecurity, unsigned aStackSize, unsigned (*aStart)(void*),
                         void* aArgument, unsigned aInitFlag, unsigned* aThreadId);

}  // extern "C"

#endif  // PLATFORM_WIN_UCRT_H_
