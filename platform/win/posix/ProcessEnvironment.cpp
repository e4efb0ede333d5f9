// The process's command line and environment in their Windows forms.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/posix/ProcessCommandLine.h"

extern char** environ;

using namespace winpal;
using namespace winpal::proc;
using winpal::detail::JoinCommandLine;

namespace {

// Environment reads and writes are serialised here; the C library's own getenv/setenv are not
// safe against each other either.
std::mutex sEnvironmentLock;

// Folds only a to z, so other bytes, including those of non-ASCII letters, must match exactly.
bool AsciiEqualNoCase(std::string_view aLeft, std::string_view aRight) {
  if (aLeft.size() != aRight.size()) return false;
  for (size_t i = 0; i < aLeft.size(); ++i) {
    char l = aLeft[i], r = aRight[i];
    if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 32);
    if (r >= 'a' && r <= 'z') r = static_cast<char>(r - 32);
    if (l != r) return false;
  }
  return true;
}

// Windows names are case-insensitive: an exact match first, then one ignoring ASCII case.
const char* FindVariableLocked(const std::string& aName) {
  // The caller holds sEnvironmentLock, and the result points into the environment's own storage,
  // so it must be copied before the lock is released.
  if (const char* exact = getenv(aName.c_str())) return exact;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (equals && AsciiEqualNoCase(std::string_view(*entry, equals - *entry), aName)) {
      return equals + 1;
    }
  }
  return nullptr;
}

// The kernel ends each argument with a NUL, so "a\0\0b\0" gives a, an empty argument and b. The
// last NUL adds no extra argument because start then equals the size. If the file can't be opened,
// the line is empty.
std::u16string ReadCommandLine() {
  std::string raw;
  std::vector<std::u16string> args;
  if (ReadWholeFile("/proc/self/cmdline", raw)) {
    size_t start = 0;
    while (start < raw.size()) {
      size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      args.push_back(HostToUtf16(std::string_view(raw).substr(start, end - start)));
      start = end + 1;
    }
  }
  return JoinCommandLine(args);
}

}  // namespace

std::vector<std::string> winpal::proc::EnvironmentSnapshot() {
  std::lock_guard<std::mutex> lock(sEnvironmentLock);
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

extern "C" {

LPWSTR GetCommandLineW() {
  // Built on the first call and never freed, so the returned pointer stays valid for the life of
  // the process and later calls return the same buffer.
  static std::u16string* sLine = new std::u16string(ReadCommandLine());
  return sLine->data();
}

// Returns the length needed in UTF-16 units, terminator included, whether or not the text was
// copied. A caller sees that its buffer was too small when the result exceeds aSize.
DWORD ExpandEnvironmentStringsW(LPCWSTR aSource, LPWSTR aDestination, DWORD aSize) {
  if (!aSource) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view source = WideView(aSource);
  std::u16string out;
  {
    std::lock_guard<std::mutex> lock(sEnvironmentLock);
    size_t i = 0;
    while (i < source.size()) {
      size_t close = source[i] == u'%' ? source.find(u'%', i + 1) : std::u16string_view::npos;
      // A percent sign with no partner, or directly followed by another, is copied as text and the
      // scan moves on by one unit. In "%%A%" the first sign is therefore literal and the second
      // opens the name A.
      if (close == std::u16string_view::npos || close == i + 1) {
        out.push_back(source[i++]);
        continue;
      }
      std::string name = Utf16ToHost(source.substr(i + 1, close - i - 1));
      if (const char* value = FindVariableLocked(name)) {
        out += HostToUtf16(value);
      } else {
        // An unknown name stays in the output with both its percent signs.
        out.append(source.substr(i, close - i + 1));
      }
      i = close + 1;
    }
  }
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (aDestination && aSize >= needed) {
    memcpy(aDestination, out.c_str(), needed * sizeof(WCHAR));
  }
  return needed;
}

BOOL SetEnvironmentVariableW(LPCWSTR aName, LPCWSTR aValue) {
  std::u16string_view name = WideView(aName);
  if (name.empty() || name.find(u'=') != std::u16string_view::npos) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string hostName = Utf16ToHost(name);
  std::lock_guard<std::mutex> lock(sEnvironmentLock);
  // Replace a variable spelled in another case rather than adding a second one.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (equals && AsciiEqualNoCase(std::string_view(*entry, equals - *entry), hostName)) {
      // Takes over the existing spelling for the call below, so setting "Path" while "PATH" exists
      // updates "PATH", and a removal also finds it.
      hostName.assign(*entry, equals - *entry);
      break;
    }
  }
  // A null value removes the variable, while an empty one sets it to empty text.
  int result =
      aValue ? setenv(hostName.c_str(), ToUtf8(aValue).c_str(), 1) : unsetenv(hostName.c_str());
  if (result != 0) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR aName, LPWSTR aBuffer, DWORD aSize) {
  std::u16string value;
  {
    std::lock_guard<std::mutex> lock(sEnvironmentLock);
    const char* found = aName ? FindVariableLocked(ToUtf8(aName)) : nullptr;
    if (!found) {
      SetError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    // Copied while the lock is held, since a later setenv or unsetenv could invalidate the
    // pointer.
    value = HostToUtf16(found);
  }
  return CopyToWideBuffer(value, aBuffer, aSize);
}

}  // extern "C"
