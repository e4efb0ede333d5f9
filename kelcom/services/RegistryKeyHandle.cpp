/*
 * Wraps Win32 registry calls in a handle that owns at most one key. Open and Create produce
 * handles, Close and move assignment give the key up, and the read methods query values by name
 * and report failure as an empty optional or false. The variable-length reads query twice, first
 * for type and size and then for the data, and check the type again because the value can change
 * in between.
 */
#include "kelcom/services/RegistryKeyHandle.h"

#include "kelcom/strings/Fallible.h"
#include "platform/win/kernel32_process.h"

namespace halvane::widget {

// The key held so far is closed before the new one is taken over, and the source is left null so
// that its destructor does not close the same key. Without the self check, Close would destroy the
// very key being assigned.
RegistryKeyHandle& RegistryKeyHandle::operator=(RegistryKeyHandle&& aOther) {
  if (this != &aOther) {
    Close();
    mKey = aOther.mKey;
    aOther.mKey = nullptr;
  }
  return *this;
}

RegistryKeyHandle RegistryKeyHandle::Open(HKEY aRoot, const char16_t* aPath, REGSAM aMode) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(aRoot, reinterpret_cast<LPCWSTR>(aPath), 0, aMode, &key) != ERROR_SUCCESS) {
    return RegistryKeyHandle();
  }
  return RegistryKeyHandle(key);
}

// RegCreateKeyExW also opens a key that already exists. The disposition argument is null, so the
// caller cannot tell which of the two happened.
RegistryKeyHandle RegistryKeyHandle::Create(HKEY aRoot, const char16_t* aPath, REGSAM aMode) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(aRoot, reinterpret_cast<LPCWSTR>(aPath), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, aMode, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return RegistryKeyHandle();
  }
  return RegistryKeyHandle(key);
}

void RegistryKeyHandle::Close() {
  if (mKey) {
    (void)RegCloseKey(mKey);  // nothing to do about a failing close of a key we are done with
    // Nulling the member makes a second Close, or the destructor after an explicit Close, do
    // nothing.
    mKey = nullptr;
  }
}

std::optional<DWORD> RegistryKeyHandle::ValueType(const char16_t* aName) const {
  DWORD type = REG_NONE;
  if (RegQueryValueExW(mKey, reinterpret_cast<LPCWSTR>(aName), nullptr, &type, nullptr,
                       nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return type;
}

namespace {

// kExpandEnvironment is not a form of its own: passed alone it accepts no type at all.
bool FormAccepts(uint32_t aForms, DWORD aType) {
  switch (aType) {
    case REG_SZ:
      return aForms & RegistryKeyHandle::kString;
    case REG_EXPAND_SZ:
      return aForms & RegistryKeyHandle::kExpandableString;
    case REG_MULTI_SZ:
      return aForms & RegistryKeyHandle::kMultiString;
    default:
      return false;
  }
}

}  // namespace

std::optional<bqString> RegistryKeyHandle::ReadString(const char16_t* aName,
                                                      uint32_t aForms) const {
  const LPCWSTR name = reinterpret_cast<LPCWSTR>(aName);
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(mKey, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      !FormAccepts(aForms, type)) {
    return std::nullopt;
  }
  bqString text;
  // A value with no data is a present, empty string, which is distinct from the nothing returned
  // for a missing one.
  if (size == 0) {
    return text;
  }
  if (size % 2 != 0) {
    return std::nullopt;
  }
  // One unit more than the value needs, so that a value stored without a terminator still fits.
  const size_t units = size / 2;
  if (!text.SetLength(units + 1, halvane::fallible)) {
    return std::nullopt;
  }
  // The buffer size is given in bytes. "ab" stored with its terminator has size 6, so units is 3
  // and the buffer offers 8 bytes. A value that grew past that since the first query fails here
  // and reads as nothing.
  DWORD readSize = DWORD((units + 1) * 2);
  if (RegQueryValueExW(mKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.BeginWriting()),
                       &readSize) != ERROR_SUCCESS ||
      !FormAccepts(aForms, type) || readSize % 2 != 0) {
    return std::nullopt;
  }
  size_t length = readSize / 2;
  // At most two trailing nulls go, whatever the type. A multi-string of a, null, b, null, null
  // shrinks from 5 units to 3 and keeps the null between its entries.
  for (int terminators = 0; terminators < 2 && length > 0 && text[length - 1] == 0;
       ++terminators) {
    --length;
  }
  text.SetLength(length);
  if (type == REG_EXPAND_SZ && (aForms & kExpandEnvironment)) {
    // The first call only measures, and its count includes the terminator. Text that expands to
    // "abc" needs 4 units, and the length set at the end is 3.
    const DWORD needed = ExpandEnvironmentStringsW(reinterpret_cast<LPCWSTR>(text.get()),
                                                   nullptr, 0);
    if (needed == 0) {
      return std::nullopt;
    }
    bqString expanded;
    if (needed > 1) {
      if (!expanded.SetLength(needed, halvane::fallible)) {
        return std::nullopt;
      }
      const DWORD written =
          ExpandEnvironmentStringsW(reinterpret_cast<LPCWSTR>(text.get()),
                                    reinterpret_cast<LPWSTR>(expanded.BeginWriting()), needed);
      // A result above needed means the environment grew between the two calls and the buffer was
      // too small.
      if (written == 0 || written > needed) {
        return std::nullopt;
      }
      expanded.SetLength(written - 1);
    }
    return expanded;
  }
  return text;
}

std::optional<uint32_t> RegistryKeyHandle::ReadDword(const char16_t* aName) const {
  uint32_t value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  // The size check is needed besides the type check, because the registry does not force REG_DWORD
  // data to be four bytes long. A shorter value would fill only part of the variable.
  if (RegQueryValueExW(mKey, reinterpret_cast<LPCWSTR>(aName), nullptr, &type,
                       reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> RegistryKeyHandle::ReadQword(const char16_t* aName) const {
  uint64_t value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(mKey, reinterpret_cast<LPCWSTR>(aName), nullptr, &type,
                       reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS ||
      type != REG_QWORD || size != sizeof(value)) {
    return std::nullopt;
  }
  return value;
}

bool RegistryKeyHandle::ReadBinary(const char16_t* aName, bqACString& aBytes,
                                   bool* aOutOfMemory) const {
  *aOutOfMemory = false;
  const LPCWSTR name = reinterpret_cast<LPCWSTR>(aName);
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(mKey, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return false;
  }
  bqCString bytes;
  if (!bytes.SetLength(size, halvane::fallible)) {
    *aOutOfMemory = true;
    return false;
  }
  // The data goes into a local string first, so that aBytes is touched only once everything has
  // been read. A value that shrank since the first query is trimmed to readSize.
  DWORD readSize = size;
  if (RegQueryValueExW(mKey, name, nullptr, &type, reinterpret_cast<LPBYTE>(bytes.BeginWriting()),
                       &readSize) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return false;
  }
  bytes.SetLength(readSize);
  if (!aBytes.Assign(bytes, halvane::fallible)) {
    *aOutOfMemory = true;
    return false;
  }
  return true;
}

}  // namespace halvane::widget
