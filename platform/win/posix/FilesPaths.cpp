// Path-name queries (full, short, long, temp) and the time conversions.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/posix/FilesInternal.h"

using namespace winpal;
using namespace winpal::detail;

namespace {

bool IsLeapYear(int64_t aYear) { return (aYear % 4 == 0 && aYear % 100 != 0) || aYear % 400 == 0; }

// aMonth indexes the table directly and must be 1 to 12; SystemTimeToFileTime tests the month
// before it calls this.
int DaysInMonth(int64_t aYear, int aMonth) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return aMonth == 2 && IsLeapYear(aYear) ? 29 : kDays[aMonth - 1];
}

// Days from 1601-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysSince1601(int64_t aYear, int aMonth, int aDay) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  int64_t y = aYear - (aMonth <= 2 ? 1 : 0);
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  // March becomes 0 and February 11. The next line turns that into the days before the month:
  // April, 1, gives (153 + 2) / 5 = 31, the length of March.
  int64_t mp = (aMonth + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + aDay - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t daysSince0000 = era * 146097 + doe;  // from 0000-03-01
  // 1601-01-01 counted the same way.
  constexpr int64_t k1601 = 4 * 146097 + 306;
  // For 1601-03-01, yoe is 1 and doy 0, so doe is 365, and 365 - 306 = 59 days: January's 31 plus
  // February's 28.
  return daysSince0000 - k1601;
}

// The private temp directory: made once, owned by us, not reachable by others.
bool PrivateTempDirectory(std::string& aOut) {
  std::string dir = GetTempRoot() + "/vornix-" + std::to_string(getuid());
  // A directory left by an earlier call is accepted here, so the checks below must run before the
  // path is handed out.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrnoAtPath(errno, dir);
    return false;
  }
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the directory test even when it
  // points to a directory.
  if (lstat(dir.c_str(), &st) != 0) {
    SetLastErrorFromErrnoAtPath(errno, dir);
    return false;
  }
  // Someone else's directory or a planted link under a shared root is not ours to use.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // An existing directory may carry group or other permission bits; they are removed, or the call
  // fails. aOut is set only after this.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  aOut = dir;
  return true;
}

// The existence check shared by the short/long name queries.
DWORD SameNameIfExists(LPCWSTR aPath, LPWSTR aBuffer, DWORD aCapacity) {
  if (!aPath) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ResolvedPath resolved;
  if (!WindowsPathToHost(aPath, resolved)) return 0;
  struct stat st;
  // A link counts as existing even if its target is gone, because lstat does not follow it.
  if (lstat(resolved.mHostPath.c_str(), &st) != 0) {
    SetLastErrorFromErrnoAtPath(errno, resolved.mHostPath);
    return 0;
  }
  // The caller's own spelling is returned, not the resolved host path; no short or long form is
  // worked out.
  return CopyToWideBuffer(WideView(aPath), aBuffer, aCapacity);
}

}  // namespace

extern "C" {

DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart) {
  // Cleared first, so each failure below leaves the caller with null rather than a stale pointer.
  if (lpFilePart) *lpFilePart = nullptr;
  std::u16string_view path = WideView(lpFileName);
  if (path.empty()) {
    SetThreadLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::u16string full;
  DWORD error = 0;
  if (!FullWindowsPath(path, full, error)) {
    SetThreadLastError(error);
    return 0;
  }
  // A trailing separator survives normalisation, as it does on Windows ("C:\a\" stays so).
  char16_t last = path.back();
  if ((last == u'\\' || last == u'/') && full.back() != u'\\') full.push_back(u'\\');
  DWORD result = CopyToWideBuffer(full, lpBuffer, nBufferLength);
  // A result below nBufferLength is taken to mean the whole path was copied; only then can a
  // pointer into lpBuffer be given out. A leaf offset equal to the path's length means there is no
  // file part, and the pointer is null.
  if (lpFilePart && lpBuffer && result < nBufferLength) {
    size_t leaf = WindowsLeafOffset(full);
    *lpFilePart = leaf < full.size() ? lpBuffer + leaf : nullptr;
  }
  return result;
}

DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  return SameNameIfExists(lpszLongPath, lpszShortPath, cchBuffer);
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
  return SameNameIfExists(lpszShortPath, lpszLongPath, cchBuffer);
}

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  // Asking for the path also creates the directory if needed, so the call can fail with a file
  // system error.
  if (FailIfInjected("GetTempPathW")) return 0;
  std::string dir;
  if (!PrivateTempDirectory(dir)) return 0;
  std::u16string path = HostPathToWindows(dir);
  // Callers of GetTempPathW append a file name directly, so the result must end in a separator.
  if (path.back() != u'\\') path.push_back(u'\\');
  return CopyToWideBuffer(path, lpBuffer, nBufferLength);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
  if (!lpSystemTime || !lpFileTime) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& t = *lpSystemTime;
  // The order matters: the month is checked before DaysInMonth uses it. wDayOfWeek is ignored.
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For 1601-01-02 00:00:01.500, days is 1, seconds 86401 and ticks 864015000000, in units of 100
  // ns.
  int64_t days = DaysSince1601(t.wYear, t.wMonth, t.wDay);
  int64_t seconds = days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
  uint64_t ticks =
      static_cast<uint64_t>(seconds) * 10000000 + static_cast<uint64_t>(t.wMilliseconds) * 10000;
  *lpFileTime = FiletimeFromValue(ticks);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
  // The null tests come before the value is read. Values with the top bit set are refused, so the
  // range is that of a non-negative signed 64-bit number.
  if (!lpFileTime || !lpSystemTime || FiletimeValue(*lpFileTime) >= 0x8000000000000000ull) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = FiletimeValue(*lpFileTime);
  int64_t seconds = static_cast<int64_t>(ticks / 10000000);
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  SYSTEMTIME& t = *lpSystemTime;
  t.wHour = static_cast<WORD>(rem / 3600);
  t.wMinute = static_cast<WORD>(rem % 3600 / 60);
  t.wSecond = static_cast<WORD>(rem % 60);
  // What is left below a millisecond is dropped, so converting back may give a slightly smaller
  // FILETIME.
  t.wMilliseconds = static_cast<WORD>(ticks % 10000000 / 10000);
  t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  // Civil date from days since 1601-01-01.
  constexpr int64_t k1601 = 4 * 146097 + 306;
  // The reverse of DaysSince1601, using the same March-based count and the same offset. Day 0
  // gives era 4 and doe 306, then yoe 0 and mp 10, which ends as 1601-01-01.
  int64_t z = days + k1601;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The divisions take out leap days before dividing by 365. The last term matters only on the
  // final day of an era, doe 146096, where it keeps yoe at 399 instead of 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous year, so they get it back here.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  return TRUE;
}

void GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (lpSystemTimeAsFileTime) {
    *lpSystemTimeAsFileTime = FiletimeFromNanoseconds(RealtimeNanoseconds());
  }
}

// Both pointers must be valid. The halves are joined into unsigned 64-bit values and compared, not
// subtracted, so a large difference cannot wrap the sign.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
  const uint64_t a = (uint64_t(lpFileTime1->dwHighDateTime) << 32) | lpFileTime1->dwLowDateTime;
  const uint64_t b = (uint64_t(lpFileTime2->dwHighDateTime) << 32) | lpFileTime2->dwLowDateTime;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Shares the precise clock, so times from the two functions can be compared directly.
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  GetSystemTimePreciseAsFileTime(lpSystemTimeAsFileTime);
}

}  // extern "C"
