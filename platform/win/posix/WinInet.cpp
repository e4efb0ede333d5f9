// The wininet stand-in over the current user's Internet Settings values and the host's
// interfaces.

#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/win/advapi32.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/wininet.h"

namespace winpal {
namespace {

constexpr char16_t kInternetSettingsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The defaults describe a direct connection, and the direct flag stays set when proxy flags are
// added. The mHas fields tell a value that is absent from one that is present but empty.
struct InternetSettings {
  DWORD mFlags = PROXY_TYPE_DIRECT;
  bool mHasServer = false, mHasBypass = false, mHasConfigUrl = false;
  std::u16string mServer, mBypass, mConfigUrl;
};

// Asks for the size first, then for the data. A value that grows between the two calls makes the
// second fail, and aOut is then left unchanged.
bool ReadString(HKEY aKey, const char16_t* aName, std::u16string* aOut) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(aKey, aName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // Sizes are in bytes, and an odd one is rounded up so that the buffer holds them all: 7 bytes
  // take 4 units. Stored terminators are stripped afterwards, as the registry may hold none or
  // several.
  std::u16string text((size + 1) / 2, u'\0');
  if (RegQueryValueExW(aKey, aName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  *aOut = std::move(text);
  return true;
}

// A missing value, a failed read and a wrong type all give 0, so the switch counts as off.
DWORD ReadDword(HKEY aKey, const char16_t* aName) {
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExW(aKey, aName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return 0;
  }
  return value;
}

InternetSettings ReadInternetSettings() {
  InternetSettings settings;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return settings;
  }
  settings.mHasServer = ReadString(key, u"ProxyServer", &settings.mServer);
  settings.mHasBypass = ReadString(key, u"ProxyOverride", &settings.mBypass);
  // An empty configuration URL counts as absent, while an empty server or bypass list is still
  // reported as present.
  settings.mHasConfigUrl =
      ReadString(key, u"AutoConfigURL", &settings.mConfigUrl) && !settings.mConfigUrl.empty();
  // The flag follows ProxyEnable alone; a stored server is returned even while the proxy is
  // switched off.
  if (ReadDword(key, u"ProxyEnable")) settings.mFlags |= PROXY_TYPE_PROXY;
  if (settings.mHasConfigUrl) settings.mFlags |= PROXY_TYPE_AUTO_PROXY_URL;
  if (ReadDword(key, u"AutoDetect")) settings.mFlags |= PROXY_TYPE_AUTO_DETECT;
  RegCloseKey(key);
  return settings;
}

// The copy belongs to the caller, who releases it with GlobalFree. An absent value becomes null
// rather than an empty string.
LPWSTR CopyToGlobal(bool aPresent, const std::u16string& aText) {
  if (!aPresent) return nullptr;
  auto* copy = static_cast<LPWSTR>(GlobalAlloc(0, (aText.size() + 1) * sizeof(WCHAR)));
  if (!copy) return nullptr;
  memcpy(copy, aText.c_str(), (aText.size() + 1) * sizeof(WCHAR));
  return copy;
}

bool HasLanInterfaceUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* entry = list; entry && !up; entry = entry->ifa_next) {
    // Loopback is left out because it is up even on a host without a network. The first match ends
    // the walk.
    up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING) &&
         !(entry->ifa_flags & IFF_LOOPBACK);
  }
  freeifaddrs(list);
  return up;
}

}  // namespace
}  // namespace winpal

using namespace winpal;

extern "C" {

// The returned handle is the address itself, which CopyToGlobal writes through directly, so
// moveable memory, which would need locking, is refused.
HGLOBAL GlobalAlloc(UINT aFlags, SIZE_T aBytes) {
  constexpr UINT kMoveable = 0x2, kZeroInit = 0x40;
  if (aFlags & kMoveable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A request for 0 bytes allocates 1, so that null can only mean failure.
  void* block = (aFlags & kZeroInit) ? calloc(1, aBytes ? aBytes : 1) : malloc(aBytes ? aBytes : 1);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

// Takes blocks from GlobalAlloc above, or null, which free ignores. Null is the success result.
HGLOBAL GlobalFree(HGLOBAL aMemory) {
  free(aMemory);
  return nullptr;
}

BOOL InternetQueryOptionW(HINTERNET aInternet, DWORD aOption, LPVOID aBuffer, LPDWORD aLength) {
  if (aInternet || aOption != INTERNET_OPTION_PER_CONNECTION_OPTION || !aBuffer || !aLength ||
      *aLength < sizeof(INTERNET_PER_CONN_OPTION_LISTW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(aBuffer);
  if (list->dwSize < sizeof(INTERNET_PER_CONN_OPTION_LISTW) ||
      (list->dwOptionCount && !list->pOptions)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every option is checked before any is filled in, so a refused list has no strings allocated
  // for it, and dwOptionError gives the index of the entry at fault.
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    DWORD option = list->pOptions[i].dwOption;
    if (option < INTERNET_PER_CONN_FLAGS ||
        (option > INTERNET_PER_CONN_AUTODISCOVERY_FLAGS && option != INTERNET_PER_CONN_FLAGS_UI)) {
      list->dwOptionError = i;
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  // One read serves the whole list, so its entries come from the same settings.
  InternetSettings settings = ReadInternetSettings();
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    INTERNET_PER_CONN_OPTIONW& entry = list->pOptions[i];
    switch (entry.dwOption) {
      case INTERNET_PER_CONN_FLAGS:
      case INTERNET_PER_CONN_FLAGS_UI:
        entry.Value.dwValue = settings.mFlags;
        break;
      case INTERNET_PER_CONN_PROXY_SERVER:
        entry.Value.pszValue = CopyToGlobal(settings.mHasServer, settings.mServer);
        break;
      case INTERNET_PER_CONN_PROXY_BYPASS:
        entry.Value.pszValue = CopyToGlobal(settings.mHasBypass, settings.mBypass);
        break;
      case INTERNET_PER_CONN_AUTOCONFIG_URL:
        entry.Value.pszValue = CopyToGlobal(settings.mHasConfigUrl, settings.mConfigUrl);
        break;
      case INTERNET_PER_CONN_AUTODISCOVERY_FLAGS:
        entry.Value.dwValue = 0;
        break;
    }
  }
  return TRUE;
}

BOOL InternetGetConnectedStateExW(LPDWORD aFlags, LPWSTR aConnectionName, DWORD aNameLength,
                                  DWORD) {
  bool lan = HasLanInterfaceUp();
  if (aFlags) {
    *aFlags = lan ? (INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_CONFIGURED)
                  : INTERNET_CONNECTION_OFFLINE;
  }
  if (aConnectionName && aNameLength) {
    const char16_t* name = lan ? u"LAN" : u"";
    size_t length = std::char_traits<char16_t>::length(name);
    // A short buffer gets a cut but terminated name: with room for 3 characters "LAN" becomes
    // "LA".
    if (length >= aNameLength) length = aNameLength - 1;
    memcpy(aConnectionName, name, length * sizeof(WCHAR));
    aConnectionName[length] = u'\0';
  }
  return lan ? TRUE : FALSE;
}

}  // extern "C"
