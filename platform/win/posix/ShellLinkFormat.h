// The ".lnk" file format of the shell link object: a shell link header, a link info structure
// carrying the target as a local base path (ANSI and UTF-16), the string data (description,
// relative path, working directory, arguments, icon location, all UTF-16) and an extra-data
// list with one property-store block for the application user model ID. The reader accepts what
// this writer and other link writers produce and skips blocks and item lists it does not use.
#ifndef PLATFORM_WIN_POSIX_SHELLLINKFORMAT_H_
#define PLATFORM_WIN_POSIX_SHELLLINKFORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace winpal {

struct ShellLinkData {
  std::u16string mTarget;
  std::u16string mArguments;
  std::u16string mWorkingDirectory;
  std::u16string mDescription;
  std::u16string mRelativePath;
  std::u16string mIconLocation;
  int32_t mIconIndex = 0;
  uint32_t mShowCommand = 1;  // SW_SHOWNORMAL
  uint16_t mHotkey = 0;
  std::u16string mAppUserModelId;  // empty: no property block
};

std::vector<uint8_t> SerializeShellLink(const ShellLinkData& aLink);
// False for anything that is not a well-formed link; aOut is then unspecified.
bool ParseShellLink(const uint8_t* aData, size_t aLength, ShellLinkData* aOut);

// Longest link file the reader loads; links are a few kilobytes.
constexpr size_t kMaxShellLinkFileSize = 1u << 20;

}  // namespace winpal

#endif  // PLATFORM_WIN_POSIX_SHELLLINKFORMAT_H_
