#include "kelcom/io/WinFileUtils.h"

#include <vector>

#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"

namespace halvane {

namespace {

LPCWSTR W(const char16_t* aText) { return reinterpret_cast<LPCWSTR>(aText); }

// Compares without regard to case for the letters a to z only, by subtracting 32 ('c', 99, becomes
// 'C', 67). Other characters must match exactly. A text shorter than the prefix fails before any
// character is read.
bool StartsWithFolded(const bqAString& aText, const char16_t* aPrefix, size_t aLength) {
  if (aText.Length() < aLength) {
    return false;
  }
  for (size_t i = 0; i < aLength; ++i) {
    char16_t a = aText[uint32_t(i)];
    char16_t b = aPrefix[i];
    a = (a >= u'a' && a <= u'z') ? char16_t(a - 32) : a;
    b = (b >= u'a' && b <= u'z') ? char16_t(b - 32) : b;
    if (a != b) {
      return false;
    }
  }
  return true;
}

bool StartsWith(const bqAString& aText, std::u16string_view aPrefix) {
  return StartsWithFolded(aText, aPrefix.data(), aPrefix.size());
}

uint32_t ArchitectureOfMachine(uint16_t aMachine) {
  switch (aMachine) {
    case 0x014C:
      return kArchitectureX86;
    case 0x8664:
      return kArchitectureX64;
    case 0x01C0:
    case 0x01C2:
    case 0x01C4:
      return kArchitectureArm;
    case 0xAA64:
      return kArchitectureArm64;
    default:
      return kArchitectureUnknown;
  }
}

// Little-endian fields of outside bytes, read only within the span.
bool ReadLE(const uint8_t* aData, size_t aLength, size_t aOffset, size_t aSize, uint32_t* aOut) {
  // Written as a subtraction because aOffset + aSize could wrap around for a huge offset. Four
  // bytes at offset 60 pass with a length of 64 and fail with 63.
  if (aOffset > aLength || aLength - aOffset < aSize) {
    return false;
  }
  uint32_t value = 0;
  for (size_t i = 0; i < aSize; ++i) {
    // The lowest byte comes first: the bytes 64 86 (hex) give 0x8664.
    value |= uint32_t(aData[aOffset + i]) << (8 * i);
  }
  *aOut = value;
  return true;
}

}  // namespace

bool NtPathToDosPath(const bqAString& aNtPath, bqAString& aDosPath) {
  aDosPath.Truncate();
  if (aNtPath.IsEmpty()) {
    return true;
  }
  if (aNtPath.Length() >= 6 && aNtPath[5] == u':' && StartsWith(aNtPath, u"\\??\\")) {
    aDosPath.AssignChars(aNtPath.BeginReading() + 4, aNtPath.Length() - 4);
    return true;
  }
  std::vector<char16_t> drives(64);
  for (;;) {
    const DWORD needed = GetLogicalDriveStringsW(DWORD(drives.size()), reinterpret_cast<LPWSTR>(drives.data()));
    if (needed == 0) {
      return false;
    }
    // When the buffer is too small the call returns the size it needs, so only a result below the
    // buffer size is a complete list.
    if (needed < drives.size()) {
      break;
    }
    drives.resize(needed + 1);
  }
  // The list is a run of null-terminated strings closed by an empty one; each step skips a string
  // and its terminator.
  for (const char16_t* drive = drives.data(); *drive; drive += std::u16string_view(drive).size() + 1) {
    const char16_t name[3] = {drive[0], u':', 0};
    std::vector<char16_t> device(260);
    DWORD length = 0;
    for (;;) {
      length = QueryDosDeviceW(W(name), reinterpret_cast<LPWSTR>(device.data()), DWORD(device.size()));
      // Only a buffer that is too small is worth another try, with double the size. Any other
      // error leaves the length at 0 and the drive is skipped.
      if (length != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        break;
      }
      device.resize(device.size() * 2);
    }
    if (length == 0) {
      continue;
    }
    // The answer can hold several null-separated names; the view stops at the first, which is the
    // current mapping.
    const std::u16string_view deviceName(device.data());
    // The backslash check stops "\Device\HarddiskVolume1" from matching
    // "\Device\HarddiskVolume10\x".
    if (!StartsWith(aNtPath, deviceName) || aNtPath.Length() <= deviceName.size() ||
        aNtPath[uint32_t(deviceName.size())] != u'\\') {
      continue;
    }
    bqString shortPath;
    shortPath.AssignChars(name, 2);
    shortPath.AppendChars(aNtPath.BeginReading() + deviceName.size(),
                          aNtPath.Length() - deviceName.size());
    std::vector<char16_t> longPath(shortPath.Length() + 1);
    for (;;) {
      const DWORD result = GetLongPathNameW(W(shortPath.get()),
                                            reinterpret_cast<LPWSTR>(longPath.data()),
                                            DWORD(longPath.size()));
      // Zero means the long form could not be obtained, for instance because the file does not
      // exist. The whole conversion then fails without trying further drives.
      if (result == 0) {
        return false;
      }
      if (result < longPath.size()) {
        aDosPath.AssignChars(longPath.data(), result);
        return true;
      }
      longPath.resize(result + 1);
    }
  }
  static constexpr std::u16string_view kMup = u"\\Device\\Mup\\";
  static constexpr std::u16string_view kLanman = u"\\Device\\LanmanRedirector\\";
  for (std::u16string_view prefix : {kMup, kLanman}) {
    if (StartsWith(aNtPath, prefix)) {
      aDosPath.AssignChars(u"\\\\", 2);
      aDosPath.AppendChars(aNtPath.BeginReading() + prefix.size(),
                           aNtPath.Length() - prefix.size());
      return true;
    }
  }
  return false;
}

uint32_t GetFileArchitectureOfBytes(const uint8_t* aData, size_t aLength) {
  uint32_t peOffset = 0;
  uint32_t machine = 0;
  // The four bytes at 60 hold the offset of the PE header, and the machine field follows its
  // 4-byte signature. An offset of 128 puts the machine at bytes 132 and 133.
  if (!ReadLE(aData, aLength, 60, 4, &peOffset) ||
      !ReadLE(aData, aLength, size_t(peOffset) + 4, 2, &machine)) {
    return kArchitectureUnknown;
  }
  return ArchitectureOfMachine(uint16_t(machine));
}

uint32_t GetFileArchitecture(const char16_t* aPath) {
  HANDLE file = CreateFileW(W(aPath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return kArchitectureUnknown;
  }
  // 64 bytes are just enough to include the offset field at 60 to 63, so a shorter file gives the
  // unknown architecture.
  uint8_t header[64];
  DWORD read = 0;
  uint32_t result = kArchitectureUnknown;
  uint32_t peOffset = 0;
  if (ReadFile(file, header, sizeof(header), &read, nullptr) &&
      ReadLE(header, read, 60, 4, &peOffset)) {
    LARGE_INTEGER position;
    position.QuadPart = int64_t(peOffset) + 4;
    uint8_t machine[2];
    if (SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
        ReadFile(file, machine, sizeof(machine), &read, nullptr) && read == sizeof(machine)) {
      result = ArchitectureOfMachine(uint16_t(machine[0] | machine[1] << 8));
    }
  }
  (void)CloseHandle(file);  // opened for reading only
  return result;
}

}  // namespace halvane
