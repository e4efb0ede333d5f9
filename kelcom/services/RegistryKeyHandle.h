// RegistryKeyHandle: an owned, open registry key with typed reads. The thin wrapper over the
// registry calls that the Windows widget layer and the registry-key component share: it closes
// its key when it goes away, and its reads answer "nothing" instead of error codes. One handle
// belongs to one thread at a time.
#ifndef KELCOM_SERVICES_REGISTRYKEYHANDLE_H_
#define KELCOM_SERVICES_REGISTRYKEYHANDLE_H_

#include <stdint.h>

#include <optional>

#include "kelcom/strings/bqString.h"
#include "platform/win/advapi32.h"

namespace halvane::widget {

class RegistryKeyHandle {
 public:
  // Forms ReadString accepts, and whether it expands environment references.
  enum StringForm : uint32_t {
    kString = 1 << 0,
    kExpandableString = 1 << 1,
    kMultiString = 1 << 2,
    kExpandEnvironment = 1 << 3,
    kAnyString = kString | kExpandableString | kMultiString | kExpandEnvironment,
  };

  RegistryKeyHandle() = default;
  explicit RegistryKeyHandle(HKEY aKey) : mKey(aKey) {}
  RegistryKeyHandle(RegistryKeyHandle&& aOther) : mKey(aOther.mKey) { aOther.mKey = nullptr; }
  RegistryKeyHandle& operator=(RegistryKeyHandle&& aOther);
  RegistryKeyHandle(const RegistryKeyHandle&) = delete;
  RegistryKeyHandle& operator=(const RegistryKeyHandle&) = delete;
  ~RegistryKeyHandle() { Close(); }

  // The key aPath below aRoot opened (or created) with aMode; a null handle on failure.
  static RegistryKeyHandle Open(HKEY aRoot, const char16_t* aPath, REGSAM aMode);
  static RegistryKeyHandle Create(HKEY aRoot, const char16_t* aPath, REGSAM aMode);

  explicit operator bool() const { return mKey != nullptr; }
  HKEY get() const { return mKey; }
  void Close();

  // The value's type, or nothing when it cannot be queried.
  std::optional<DWORD> ValueType(const char16_t* aName) const;
  // The text of a string value of an accepted form. The stored terminator (and the second one
  // ending a multi-string) is dropped when present; a value stored without one keeps its last
  // character. An odd byte length is refused.
  std::optional<bqString> ReadString(const char16_t* aName, uint32_t aForms) const;
  std::optional<uint32_t> ReadDword(const char16_t* aName) const;
  std::optional<uint64_t> ReadQword(const char16_t* aName) const;
  // The bytes of a REG_BINARY value into aBytes; false (aBytes unchanged) when it is missing or of
  // another type, or when aBytes cannot grow (then *aOutOfMemory is set).
  bool ReadBinary(const char16_t* aName, bqACString& aBytes, bool* aOutOfMemory) const;

 private:
  HKEY mKey = nullptr;
};

}  // namespace halvane::widget

#endif  // KELCOM_SERVICES_REGISTRYKEYHANDLE_H_
