// The registry functions over the hive stores: the predefined roots, a table of open key handles
// (apart from the kernel handle table, as on Windows) and the Win32 buffer protocols.

#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/MachineOverlay.h"
#include "platform/win/posix/RegistryHives.h"
#include "platform/win/posix/RegistryOverlay.h"

namespace winpal {

namespace {

using namespace regerr;

// ClassesRoot occurs only for the predefined root itself: a key opened below it is recorded under
// CurrentUser or LocalMachine, whichever hive held it.
enum class Hive { ClassesRoot, CurrentUser, LocalMachine };

// Asking for one of these rights on a read-only hive makes OpenOrCreate refuse the open.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr REGSAM kGenericRead = GENERIC_READ, kGenericWrite = GENERIC_WRITE,
                 kGenericExecute = GENERIC_EXECUTE, kGenericAll = GENERIC_ALL,
                 kMaximumAllowed = 0x02000000;

// What an open handle stands for. It names a hive and a path, not a store, so each operation finds
// the store again through StoreOf. A handle into the user's hive therefore follows a change of the
// configured registry file.
struct KeyHandle {
  Hive mHive;
  std::u16string mPath;  // as stored, relative to the hive root
  REGSAM mAccess;
};

// The state behind all the functions here. mMutex guards the handle table and the creation of
// stores, but it is released before a store is used, so stores must not be destroyed or replaced
// once handed out.
struct Registry {
  std::mutex mMutex;
  std::unordered_map<uintptr_t, KeyHandle> mHandles;
  uintptr_t mNextId = 1;
  // One store per registry file ever used; kept so that a caller still working in a store
  // while a test switches files never sees it go.
  std::unordered_map<std::string, std::unique_ptr<RegistryStore>> mUserStores;
  std::unique_ptr<RegistryStore> mMachine;
  std::unique_ptr<RegistryStore> mClasses;
  // The hives under a test's machine overlay, one pair per overlay file and version.
  std::unordered_map<std::string, OverlaidHives> mOverlays;
};

Registry& GetRegistry() {
  static Registry* sRegistry = new Registry();  // lives as long as the process
  return *sRegistry;
}

// Handle values are never reused and are 4 modulo 8, so never one of the predefined roots.
uintptr_t HandleValue(uintptr_t aId) { return 0x1004 + aId * 8; }

// Accepts a root constant both zero-extended and sign-extended to 64 bits: 0x80000001 and
// 0xFFFFFFFF80000001 both mean the current user. On failure aHive is left unset.
bool PredefinedHive(HKEY aKey, Hive* aHive) {
  uintptr_t value = reinterpret_cast<uintptr_t>(aKey);
  uint64_t high = uint64_t(value) >> 32;
  if (high != 0 && high != 0xFFFFFFFFu) return false;
  switch (uint32_t(value)) {
    case 0x80000000u:
      *aHive = Hive::ClassesRoot;
      return true;
    case 0x80000001u:
      *aHive = Hive::CurrentUser;
      return true;
    case 0x80000002u:
      *aHive = Hive::LocalMachine;
      return true;
  }
  return false;
}

// The store of a hive; the user's store follows the configured file.
RegistryStore& StoreOf(Hive aHive) {
  // Takes the registry mutex, which is not recursive, so callers must not hold it. The returned
  // reference outlives the lock because map entries are not erased and the stores sit behind
  // unique_ptr, which a rehash does not move.
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> guard(registry.mMutex);
  switch (aHive) {
    case Hive::CurrentUser: {
      std::unique_ptr<RegistryStore>& store = registry.mUserStores[GetRegistryFilePath()];
      if (!store) store = RegistryStore::OpenFile(GetRegistryFilePath());
      return *store;
    }
    case Hive::LocalMachine:
    case Hive::ClassesRoot:
      break;
  }
  // Built on first use and then kept, so the host's facts are read once. It is also the base on
  // which each overlay is built.
  if (!registry.mMachine) {
    registry.mMachine =
        BuildMachineHive(ReadMachineFacts("/proc/cpuinfo", "/sys/class/dmi/id/product_name"));
  }
  if (std::string overlay = GetMachineOverlayPath(); !overlay.empty()) {
    // Keyed by the file's version too: a test that rewrites the overlay sees the new contents.
    OverlaidHives& hives = registry.mOverlays[overlay + '\n' + FileVersionStamp(overlay)];
    // An empty mMachine marks a slot the map has just created; the machine and classes hives of an
    // overlay are then built as a pair.
    if (!hives.mMachine) hives = BuildOverlaidHives(*registry.mMachine, overlay);
    return aHive == Hive::LocalMachine ? *hives.mMachine : *hives.mClasses;
  }
  if (aHive == Hive::LocalMachine) return *registry.mMachine;
  // This empty store serves only operations on the predefined classes root itself, since keys
  // opened below it lead to the other two hives.
  if (!registry.mClasses) {
    registry.mClasses = RegistryStore::InMemory();
    registry.mClasses->Seal();
  }
  return *registry.mClasses;
}

bool IsReadOnlyHive(Hive aHive) { return aHive != Hive::CurrentUser; }

// Turns requested access into specific registry rights. The WOW64 bits are dropped, so both views
// reach the same keys. Generic bits add their expansion and are then removed.
REGSAM MapAccess(REGSAM aDesired, Hive aHive) {
  REGSAM access = aDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (access & kGenericRead) access |= KEY_READ;
  if (access & kGenericExecute) access |= KEY_EXECUTE;
  if (access & kGenericWrite) access |= KEY_WRITE;
  if (access & kGenericAll) access |= KEY_ALL_ACCESS;
  // "As much as possible" becomes KEY_READ on a read-only hive, so such a request succeeds there,
  // whereas an explicit KEY_ALL_ACCESS is refused by OpenOrCreate.
  if (access & kMaximumAllowed) access |= IsReadOnlyHive(aHive) ? KEY_READ : KEY_ALL_ACCESS;
  return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
}

// Resolves aKey to its hive, path and granted access.
uint32_t Lookup(HKEY aKey, KeyHandle* aOut) {
  // Predefined roots have no table entry and get the full access their hive allows. For other
  // handles the entry is copied out, so the caller can go on working if another thread closes the
  // handle meanwhile.
  Hive hive;
  if (PredefinedHive(aKey, &hive)) {
    *aOut = {hive, std::u16string(), IsReadOnlyHive(hive) ? KEY_READ : KEY_ALL_ACCESS};
    return kOk;
  }
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> guard(registry.mMutex);
  auto it = registry.mHandles.find(reinterpret_cast<uintptr_t>(aKey));
  if (it == registry.mHandles.end()) return 6;  // ERROR_INVALID_HANDLE
  *aOut = it->second;
  return kOk;
}

// Records the key and returns its new handle, which stays in the table until RegCloseKey. With
// mNextId starting at 1, the first value is 0x1004 + 8 = 0x100C.
HKEY NewHandle(KeyHandle aKey) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> guard(registry.mMutex);
  uintptr_t value = HandleValue(registry.mNextId++);
  registry.mHandles.emplace(value, std::move(aKey));
  return reinterpret_cast<HKEY>(value);
}

// Null is read as empty text, so a null value name selects the same value as an empty one.
std::u16string_view View(LPCWSTR aText) {
  return aText ? std::u16string_view(aText) : std::u16string_view();
}

// Copies a name under the units-with-terminator protocol of the enumeration functions.
uint32_t CopyName(const std::u16string& aName, LPWSTR aBuffer, LPDWORD aLength) {
  // The length counts the terminator on the way in but not on the way out: a name of 4 units needs
  // at least 5 and reports 4. On failure neither the buffer nor the length is changed.
  if (aName.size() + 1 > *aLength) return kMoreData;
  memcpy(aBuffer, aName.data(), aName.size() * sizeof(char16_t));
  aBuffer[aName.size()] = u'\0';
  *aLength = DWORD(aName.size());
  return kOk;
}

// Copies value data under the bytes protocol (no buffer: size query).
uint32_t CopyData(const std::vector<uint8_t>& aData, LPBYTE aBuffer, LPDWORD aSize) {
  if (!aSize) return kOk;
  DWORD offered = *aSize;
  *aSize = DWORD(aData.size());
  if (!aBuffer) return kOk;
  if (aData.size() > offered) return kMoreData;
  if (!aData.empty()) memcpy(aBuffer, aData.data(), aData.size());
  return kOk;
}

// Shared path of opening and creating. The result is cleared first, so later failures leave a null
// handle, and a handle is made only once the store has found or created the key.
LSTATUS OpenOrCreate(HKEY aKey, LPCWSTR aSubKey, DWORD aOptions, REGSAM aDesired, bool aCreate,
                     PHKEY aResult, LPDWORD aDisposition) {
  if (!aResult) return LSTATUS(kInvalidParameter);
  *aResult = nullptr;
  KeyHandle parent;
  uint32_t rv = Lookup(aKey, &parent);
  if (rv != kOk) return LSTATUS(rv);
  REGSAM access = MapAccess(aDesired, parent.mHive);
  // Checked against the parent's hive before any key is looked up. Write access through the
  // classes root is thus refused even where the key would be found in the user's hive.
  if (IsReadOnlyHive(parent.mHive) && (access & kWriteRights)) return LSTATUS(kAccessDenied);
  if (parent.mHive == Hive::ClassesRoot) {
    // The classes root is the merged view of the user's and the machine's "Software\Classes":
    // a key is opened in the user's hive when it exists there, else in the machine's.
    if (aCreate) return LSTATUS(kAccessDenied);
    std::u16string sub = u"Software\\Classes";
    // With no sub-key the merged "Software\Classes" key itself is opened.
    if (aSubKey && *aSubKey) sub.append(u"\\").append(View(aSubKey));
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
      KeyHandle key{hive, std::u16string(), access};
      rv = StoreOf(hive).OpenKey(std::u16string_view(), sub, &key.mPath);
      if (rv == kOk) {
        *aResult = NewHandle(std::move(key));
        return LSTATUS(kOk);
      }
      // Only a missing key moves the search on to the machine's hive; another error in the user's
      // hive is reported, not hidden by a machine key of the same name.
      if (rv != kFileNotFound) return LSTATUS(rv);
    }
    return LSTATUS(kFileNotFound);
  }
  RegistryStore& store = StoreOf(parent.mHive);
  KeyHandle key{parent.mHive, std::u16string(), access};
  if (aCreate) {
    if (aOptions & REG_OPTION_VOLATILE) return 50;  // ERROR_NOT_SUPPORTED
    // Making a key needs the right to create sub-keys; opening an existing one does not.
    rv = store.OpenKey(parent.mPath, View(aSubKey), &key.mPath);
    bool created = false;
    if (rv == kFileNotFound) {
      if (!(parent.mAccess & KEY_CREATE_SUB_KEY)) return LSTATUS(kAccessDenied);
      rv = store.CreateKey(parent.mPath, View(aSubKey), &created, &key.mPath);
    }
    if (rv != kOk) return LSTATUS(rv);
    // created is still false when the first OpenKey succeeded, which gives the "opened existing"
    // disposition.
    if (aDisposition) *aDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  } else {
    rv = store.OpenKey(parent.mPath, View(aSubKey), &key.mPath);
    if (rv != kOk) return LSTATUS(rv);
  }
  *aResult = NewHandle(std::move(key));
  return LSTATUS(kOk);
}

}  // namespace

}  // namespace winpal

using namespace winpal;
using namespace winpal::regerr;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY aKey, LPCWSTR aSubKey, DWORD aOptions, REGSAM aDesired, PHKEY aResult) {
  return OpenOrCreate(aKey, aSubKey, aOptions, aDesired, /* aCreate */ false, aResult, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY aKey, LPCWSTR aSubKey, DWORD, LPWSTR, DWORD aOptions, REGSAM aDesired,
                        void*, PHKEY aResult, LPDWORD aDisposition) {
  // A null sub-key is refused only for creation; RegOpenKeyExW passes it on. The unnamed
  // parameters have no effect.
  if (!aSubKey) return LSTATUS(kInvalidParameter);
  return OpenOrCreate(aKey, aSubKey, aOptions, aDesired, /* aCreate */ true, aResult, aDisposition);
}

LSTATUS RegQueryValueExW(HKEY aKey, LPCWSTR aValueName, LPDWORD aReserved, LPDWORD aType,
                         LPBYTE aData, LPDWORD aDataSize) {
  // A buffer without a size is refused because its capacity would be unknown. Both may be null
  // when the caller wants only the type or to learn whether the value exists.
  if (aReserved || (aData && !aDataSize)) return LSTATUS(kInvalidParameter);
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  if (!(key.mAccess & KEY_QUERY_VALUE)) return LSTATUS(kAccessDenied);
  RegistryValue value;
  rv = StoreOf(key.mHive).QueryValue(key.mPath, View(aValueName), &value);
  if (rv != kOk) return LSTATUS(rv);
  // Set before the data is copied, so the type is also known after a size query or a kMoreData
  // result.
  if (aType) *aType = value.mType;
  return LSTATUS(CopyData(value.mData, aData, aDataSize));
}

LSTATUS RegSetValueExW(HKEY aKey, LPCWSTR aValueName, DWORD, DWORD aType, const BYTE* aData,
                       DWORD aSize) {
  if (!aData && aSize) return LSTATUS(kInvalidParameter);
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  // This also protects the read-only hives: their roots carry KEY_READ, and OpenOrCreate grants no
  // write rights below them.
  if (!(key.mAccess & KEY_SET_VALUE)) return LSTATUS(kAccessDenied);
  return LSTATUS(StoreOf(key.mHive).SetValue(key.mPath, View(aValueName), aType, aData, aSize));
}

// Callers count aIndex up from 0 until an error is returned. They must reset *aNameLength to the
// buffer's capacity before each call, because success overwrites it with the length of the name.
LSTATUS RegEnumKeyExW(HKEY aKey, DWORD aIndex, LPWSTR aName, LPDWORD aNameLength, LPDWORD aReserved,
                      LPWSTR aClass, LPDWORD aClassLength, FILETIME* aLastWriteTime) {
  if (!aName || !aNameLength || aReserved) return LSTATUS(kInvalidParameter);
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  if (!(key.mAccess & KEY_ENUMERATE_SUB_KEYS)) return LSTATUS(kAccessDenied);
  std::u16string name;
  uint64_t writeTime = 0;
  rv = StoreOf(key.mHive).EnumKey(key.mPath, aIndex, &name, &writeTime);
  if (rv != kOk) return LSTATUS(rv);
  rv = CopyName(name, aName, aNameLength);
  if (rv != kOk) return LSTATUS(rv);
  if (aClass && aClassLength) {
    // Keys report an empty class, so one unit for the terminator is enough. The name has already
    // been written at this point.
    if (*aClassLength < 1) return LSTATUS(kMoreData);
    aClass[0] = u'\0';
    *aClassLength = 0;
  }
  if (aLastWriteTime) {
    aLastWriteTime->dwLowDateTime = DWORD(writeTime);
    aLastWriteTime->dwHighDateTime = DWORD(writeTime >> 32);
  }
  return LSTATUS(kOk);
}

LSTATUS RegEnumValueW(HKEY aKey, DWORD aIndex, LPWSTR aValueName, LPDWORD aValueNameLength,
                      LPDWORD aReserved, LPDWORD aType, LPBYTE aData, LPDWORD aDataSize) {
  if (!aValueName || !aValueNameLength || aReserved || (aData && !aDataSize)) {
    return LSTATUS(kInvalidParameter);
  }
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  if (!(key.mAccess & KEY_QUERY_VALUE)) return LSTATUS(kAccessDenied);
  RegistryValue value;
  rv = StoreOf(key.mHive).EnumValue(key.mPath, aIndex, &value);
  if (rv != kOk) return LSTATUS(rv);
  // The name is copied first: if it does not fit, neither type nor data is written. If only the
  // data is too large, the name and type are already filled in and the data size tells what is
  // needed.
  rv = CopyName(value.mName, aValueName, aValueNameLength);
  if (rv != kOk) return LSTATUS(rv);
  if (aType) *aType = value.mType;
  return LSTATUS(CopyData(value.mData, aData, aDataSize));
}

LSTATUS RegQueryInfoKeyW(HKEY aKey, LPWSTR aClass, LPDWORD aClassLength, LPDWORD aReserved,
                         LPDWORD aSubKeys, LPDWORD aMaxSubKeyLength, LPDWORD aMaxClassLength,
                         LPDWORD aValues, LPDWORD aMaxValueNameLength, LPDWORD aMaxValueLength,
                         LPDWORD aSecurityDescriptorSize, FILETIME* aLastWriteTime) {
  if (aReserved || (aClass && !aClassLength)) return LSTATUS(kInvalidParameter);
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  if (!(key.mAccess & KEY_QUERY_VALUE)) return LSTATUS(kAccessDenied);
  RegistryKeyInfo info;
  rv = StoreOf(key.mHive).QueryInfo(key.mPath, &info);
  if (rv != kOk) return LSTATUS(rv);
  if (aClass) {
    // Tested before the other outputs are written, so this failure leaves the counts and lengths
    // untouched.
    if (*aClassLength < 1) return LSTATUS(kMoreData);
    aClass[0] = u'\0';
  }
  if (aClassLength) *aClassLength = 0;
  if (aSubKeys) *aSubKeys = info.mSubKeys;
  if (aMaxSubKeyLength) *aMaxSubKeyLength = info.mMaxSubKeyNameLength;
  if (aMaxClassLength) *aMaxClassLength = 0;
  if (aValues) *aValues = info.mValues;
  if (aMaxValueNameLength) *aMaxValueNameLength = info.mMaxValueNameLength;
  if (aMaxValueLength) *aMaxValueLength = info.mMaxValueDataLength;
  if (aSecurityDescriptorSize) *aSecurityDescriptorSize = 0;
  if (aLastWriteTime) {
    aLastWriteTime->dwLowDateTime = DWORD(info.mLastWriteTime);
    aLastWriteTime->dwHighDateTime = DWORD(info.mLastWriteTime >> 32);
  }
  return LSTATUS(kOk);
}

LSTATUS RegDeleteKeyW(HKEY aKey, LPCWSTR aSubKey) {
  if (!aSubKey) return LSTATUS(kInvalidParameter);
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  // The parent handle's rights are not consulted here; the result is the one the store's DeleteKey
  // gives.
  return LSTATUS(StoreOf(key.mHive).DeleteKey(key.mPath, aSubKey));
}

LSTATUS RegDeleteValueW(HKEY aKey, LPCWSTR aValueName) {
  KeyHandle key;
  uint32_t rv = Lookup(aKey, &key);
  if (rv != kOk) return LSTATUS(rv);
  if (!(key.mAccess & KEY_SET_VALUE)) return LSTATUS(kAccessDenied);
  return LSTATUS(StoreOf(key.mHive).DeleteValue(key.mPath, View(aValueName)));
}

LSTATUS RegCloseKey(HKEY aKey) {
  Hive hive;
  // Closing a predefined root succeeds and does nothing, so the root stays usable.
  if (PredefinedHive(aKey, &hive)) return LSTATUS(kOk);
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> guard(registry.mMutex);
  // A second close finds no entry and returns the invalid-handle code; as values are not reused,
  // it cannot close somebody else's key.
  return registry.mHandles.erase(reinterpret_cast<uintptr_t>(aKey)) ? LSTATUS(kOk) : LSTATUS(6);
}

LSTATUS RegGetValueW(HKEY aKey, LPCWSTR aSubKey, LPCWSTR aValue, DWORD aFlags, LPDWORD aType,
                     PVOID aData, LPDWORD aDataSize) {
  // Only plain string queries are supported: the flags must be exactly RRF_RT_REG_SZ, and adding
  // another type or option fails.
  if ((aFlags & ~RRF_RT_REG_SZ) != 0 || !(aFlags & RRF_RT_REG_SZ) || (aData && !aDataSize)) {
    return ERROR_INVALID_PARAMETER;
  }
  HKEY key = aKey;
  // Without a sub-key the caller's own handle is queried. The comparison of key with aKey further
  // down keeps that handle from being closed.
  if (aSubKey && *aSubKey) {
    const LSTATUS opened = RegOpenKeyExW(aKey, aSubKey, 0, KEY_READ, &key);
    if (opened != ERROR_SUCCESS) return opened;
  }
  DWORD type = 0;
  DWORD stored = 0;
  // The first query gets type and size only, so a value of the wrong type is rejected before a
  // buffer is allocated.
  LSTATUS status = RegQueryValueExW(key, aValue, nullptr, &type, nullptr, &stored);
  std::u16string text;
  if (status == ERROR_SUCCESS && type != REG_SZ) status = ERROR_UNSUPPORTED_TYPE;
  if (status == ERROR_SUCCESS) {
    // Rounded up so that an odd byte count fits: 5 bytes get 3 units. After the read, the division
    // rounds down to 2 and drops the incomplete unit.
    text.resize((stored + 1) / 2);
    status = RegQueryValueExW(key, aValue, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()),
                              &stored);
    text.resize(stored / 2);
    // One stored terminator is removed and c_str supplies it again below, so the result is
    // terminated either way. "ab" stored as 4 bytes without a terminator or as 6 with one gives
    // needed = 6.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
  }
  // Closed before the status is examined, so failed queries release the temporary handle too.
  if (key != aKey) (void)RegCloseKey(key);  // opened for reading only
  if (status != ERROR_SUCCESS) return status;
  if (aType) *aType = REG_SZ;
  const DWORD needed = DWORD((text.size() + 1) * sizeof(char16_t));
  if (!aDataSize) return aData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (!aData) {
    *aDataSize = needed;
    return ERROR_SUCCESS;
  }
  // The needed size, in bytes with the terminator, is reported and nothing is copied, so no
  // truncated text is returned.
  if (*aDataSize < needed) {
    *aDataSize = needed;
    return ERROR_MORE_DATA;
  }
  memcpy(aData, text.c_str(), needed);
  *aDataSize = needed;
  return ERROR_SUCCESS;
}

}  // extern "C"
