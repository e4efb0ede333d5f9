// The runtime's string, directory, time and random helpers.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/ucrt.h"

namespace {

// Provides path, comparison, time, copy and random functions of the Windows C runtime on POSIX.
// The path functions obtain a Windows path as UTF-16 text and pass it to DeliverPath, which
// applies the same buffer rules for all of them. Temporary names and random numbers both draw on
// FillRandom, and the two wide comparisons fold case through LowerAscii, which leaves letters
// outside ASCII alone.
char16_t LowerAscii(char16_t aUnit) {
  return aUnit >= u'A' && aUnit <= u'Z' ? char16_t(aUnit + 0x20) : aUnit;
}

bool FillRandom(void* aBuffer, size_t aLength) {
  auto* bytes = static_cast<uint8_t*>(aBuffer);
  size_t filled = 0;
  while (filled < aLength) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what is already filled.
    ssize_t n = getrandom(bytes + filled, aLength - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += size_t(n);
  }
  return true;
}

// Hands aText out in the caller's buffer, or in an allocated one when aBuffer is null.
WCHAR* DeliverPath(const std::u16string& aText, WCHAR* aBuffer, size_t aCapacity) {
  // Sizes count UTF-16 units including the terminator. "C:\dir" needs 7: a caller's buffer of 6
  // fails with ERANGE, while a null buffer with capacity 0 gets a malloc block of 7 that the
  // caller must free.
  size_t needed = aText.size() + 1;
  if (!aBuffer) {
    size_t size = aCapacity > needed ? aCapacity : needed;
    aBuffer = static_cast<WCHAR*>(malloc(size * sizeof(WCHAR)));
    if (!aBuffer) {
      errno = ENOMEM;
      return nullptr;
    }
  } else if (needed > aCapacity) {
    errno = ERANGE;
    return nullptr;
  }
  memcpy(aBuffer, aText.c_str(), needed * sizeof(WCHAR));
  return aBuffer;
}

}  // namespace

extern "C" {

WCHAR* _wgetcwd(WCHAR* aBuffer, int aCapacity) {
  if (aCapacity < 0 || (aBuffer && aCapacity == 0)) {
    errno = EINVAL;
    return nullptr;
  }
  return DeliverPath(winpal::CurrentDirectoryWindows(), aBuffer, size_t(aCapacity));
}

WCHAR* _wgetdcwd(int aDrive, WCHAR* aBuffer, int aCapacity) {
  if (aDrive < 0 || aDrive > 26 || aCapacity < 0 || (aBuffer && aCapacity == 0)) {
    errno = EINVAL;
    return nullptr;
  }
  if (aDrive == 0) return _wgetcwd(aBuffer, aCapacity);
  // Drives count from 1, so 3 gives 'A' + 3 - 1 = 'C'; 0 was handled above as the current drive.
  const char16_t drive[] = {char16_t(u'A' + aDrive - 1), u':'};
  bool mapped = false;
  for (const winpal::DriveMapping& mapping : winpal::GetDriveMap()) {
    if (mapping.mLetter == char(drive[0])) mapped = true;
  }
  std::u16string full;
  DWORD error;
  if (!mapped || !winpal::FullWindowsPath(std::u16string_view(drive, 2), full, error)) {
    errno = EACCES;
    return nullptr;
  }
  return DeliverPath(full, aBuffer, size_t(aCapacity));
}

WCHAR* _wfullpath(WCHAR* aBuffer, const WCHAR* aPath, size_t aCapacity) {
  // With no path the result is the current directory. The capacity is capped because _wgetcwd
  // takes an int, and a larger value could turn negative and be refused.
  if (!aPath || !*aPath)
    return _wgetcwd(aBuffer, int(aCapacity > INT32_MAX ? INT32_MAX : aCapacity));
  std::u16string full;
  DWORD error;
  if (!winpal::FullWindowsPath(winpal::WideView(aPath), full, error)) {
    errno = EINVAL;
    return nullptr;
  }
  return DeliverPath(full, aBuffer, aCapacity);
}

int _wcsicmp(const WCHAR* aA, const WCHAR* aB) {
  for (;; ++aA, ++aB) {
    char16_t a = LowerAscii(*aA), b = LowerAscii(*aB);
    // Equal units continue until the shared terminator, which returns 0. Otherwise the sign gives
    // the order: "a" against "B" is 97 - 98 = -1.
    if (a != b || !a) return int(a) - int(b);
  }
}

int _wcsnicmp(const WCHAR* aA, const WCHAR* aB, size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) {
    char16_t a = LowerAscii(aA[i]), b = LowerAscii(aB[i]);
    if (a != b || !a) return int(a) - int(b);
  }
  return 0;
}

errno_t _wmktemp_s(WCHAR* aTemplate, size_t aSize) {
  if (!aTemplate || aSize == 0) return errno = EINVAL;
  size_t length = 0;
  while (length < aSize && aTemplate[length]) ++length;
  // Rejects text with no terminator within aSize and text too short for the six X's. "logXXXXXX"
  // has length 9, so units 3 to 8 are replaced.
  if (length == aSize || length < 6) return errno = EINVAL;
  for (size_t i = length - 6; i < length; ++i) {
    if (aTemplate[i] != u'X') return errno = EINVAL;
  }
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[6];
  if (!FillRandom(random, sizeof(random))) return errno = EEXIST;
  for (size_t i = 0; i < 6; ++i) {
    aTemplate[length - 6 + i] = char16_t(kAlphabet[random[i] % 36]);
  }
  return 0;
}

errno_t _localtime64_s(struct tm* aOut, const __time64_t* aTime) {
  if (!aOut) return EINVAL;
  // Setting all bytes to 0xFF makes each int field -1, which is what a caller sees after a
  // rejected time.
  memset(aOut, 0xFF, sizeof(*aOut));  // the runtime marks the result invalid first
  // The runtime's range: 1970-01-01 to 3000-12-31 23:59:59 UTC.
  if (!aTime || *aTime < 0 || *aTime > 32535215999LL) return EINVAL;
  time_t time = time_t(*aTime);
  if (!localtime_r(&time, aOut)) return EINVAL;
  return 0;
}

errno_t strncpy_s(char* aDest, size_t aDestSize, const char* aSource, size_t aCount) {
  if (aCount == 0 && !aDest && aDestSize == 0) return 0;
  if (!aDest || aDestSize == 0) return EINVAL;
  if (aCount == 0) {
    aDest[0] = '\0';
    return 0;
  }
  if (!aSource) {
    aDest[0] = '\0';
    return EINVAL;
  }
  // The scan is bounded, so aSource needs no terminator within the limit. For "abcdef" and a
  // 4-byte buffer, a count of 3 copies "abc"; a count of 5 gives length 5, empties the buffer and
  // returns ERANGE; _TRUNCATE gives length 4, keeps "abc" and returns STRUNCATE.
  size_t length = strnlen(aSource, aCount == _TRUNCATE ? aDestSize : aCount);
  if (length >= aDestSize) {
    if (aCount == _TRUNCATE) {
      memcpy(aDest, aSource, aDestSize - 1);
      aDest[aDestSize - 1] = '\0';
      return STRUNCATE;
    }
    aDest[0] = '\0';
    return ERANGE;
  }
  memcpy(aDest, aSource, length);
  aDest[length] = '\0';
  return 0;
}

errno_t rand_s(unsigned int* aValue) {
  if (!aValue) return EINVAL;
  if (!FillRandom(aValue, sizeof(*aValue))) {
    *aValue = 0;
    return ENOMEM;
  }
  return 0;
}

}  // extern "C"
