// The desktop's system colour, for the process; see user32.h.

#include <stdio.h>

#include <mutex>
#include <optional>

#include "platform/win/advapi32.h"
#include "platform/win/core/LastError.h"
#include "platform/win/user32.h"

namespace {

// Held across the first registry read as well as each access, so two first callers cannot both
// load the value.
std::mutex sColorLock;
std::optional<COLORREF> sDesktop;  // guarded by sColorLock; empty until first read

// Turns stored text such as "0 120 215" into a COLORREF with red in the low byte, here 0x00D77800.
// A value that is absent or malformed gives 0, black.
COLORREF StoredDesktopColor() {
  WCHAR text[32];
  DWORD size = sizeof(text);
  if (RegGetValueW(HKEY_CURRENT_USER, u"Control Panel\\Colors", u"Background", RRF_RT_REG_SZ,
                   nullptr, text, &size) != ERROR_SUCCESS) {
    return 0;
  }
  char narrow[32];
  size_t i = 0;
  for (; text[i] && i + 1 < sizeof(narrow); ++i) narrow[i] = text[i] < 0x80 ? char(text[i]) : '?';
  narrow[i] = '\0';
  unsigned red, green, blue;
  char rest;
  // The final %c detects leftovers: "1 2 3x" converts four items, not three, and is refused.
  if (sscanf(narrow, "%u %u %u%c", &red, &green, &blue, &rest) != 3 || red > 255 || green > 255 ||
      blue > 255) {
    return 0;
  }
  return COLORREF(red | (green << 8) | (blue << 16));
}

}  // namespace

extern "C" {

DWORD GetSysColor(int aIndex) {
  if (aIndex != COLOR_DESKTOP) return 0;
  std::lock_guard<std::mutex> guard(sColorLock);
  // Once filled, here or by SetSysColors, the value is not read from the registry again.
  if (!sDesktop) sDesktop = StoredDesktopColor();
  return *sDesktop;
}

BOOL SetSysColors(int aCount, const INT* aIndexes, const COLORREF* aColors) {
  if (aCount < 0 || (aCount > 0 && (!aIndexes || !aColors))) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every index is checked before the first store, so one bad entry leaves the colour unchanged.
  for (int i = 0; i < aCount; ++i) {
    if (aIndexes[i] != COLOR_DESKTOP) {
      winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  std::lock_guard<std::mutex> guard(sColorLock);
  // With repeated entries the last one wins; the mask clears the byte above blue.
  for (int i = 0; i < aCount; ++i) sDesktop = aColors[i] & 0x00FFFFFF;
  return TRUE;
}

}  // extern "C"
