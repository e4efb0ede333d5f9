// Every host-dependent setting of the Windows layer, in one place so that a test can override it
// in-process: the drive map, the UNC root, the temp root, the registry file, the ANSI code page and
// the clocks, the user's locale environment, the program's own path. Defaults come from the environment at first use; Reset returns to them.
#ifndef PLATFORM_WIN_CORE_HOSTSETTINGS_H_
#define PLATFORM_WIN_CORE_HOSTSETTINGS_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/secur32.h"
#include "platform/win/wintypes.h"

namespace winpal {

// Environment variable listing extra drives, inherited by child processes so that every process
// agrees: "D=/mnt/data;E=/srv/e" (letter '=' absolute host directory, ';'-separated).
constexpr const char kDriveMapVariable[] = "VORNIX_WIN_DRIVES";
// Environment variable giving a host directory under which "\\server\share\..." resolves as
// "<root>/server/share/...". Without it UNC paths fail with ERROR_BAD_NETPATH.
constexpr const char kUncRootVariable[] = "VORNIX_WIN_UNC_ROOT";
// Environment variable overriding the ANSI code page (a number, 65001 or 1252).
constexpr const char kAnsiCodePageVariable[] = "VORNIX_WIN_ACP";
// Environment variable naming the registry file of the current user.
constexpr const char kRegistryFileVariable[] = "VORNIX_WIN_REGISTRY";

struct DriveMapping {
  char mLetter;       // upper-case 'A'..'Z'
  std::string mRoot;  // absolute host directory, no trailing '/' except for "/" itself
};

// The drive map, sorted by letter. Drive C: over the host root "/" is always present.
std::vector<DriveMapping> GetDriveMap();
// Replaces the extra drives (C: is kept over "/" unless the list maps C: itself).
void SetDriveMap(const std::vector<DriveMapping>& aDrives);
// Parses a kDriveMapVariable text; bad entries are skipped.
std::vector<DriveMapping> ParseDriveMap(const std::string& aText);

// Host directory standing in for the UNC namespace, if any.
std::optional<std::string> GetUncRoot();
void SetUncRoot(std::optional<std::string> aRoot);

// Directory under which the private per-user temp directory is made ($TMPDIR, else "/tmp").
std::string GetTempRoot();
void SetTempRoot(const std::string& aRoot);

// The file that backs HKEY_CURRENT_USER ($XDG_CONFIG_HOME/vornix/registry.dat by default).
std::string GetRegistryFilePath();
void SetRegistryFilePath(const std::string& aPath);

// The host directory standing in for the Windows system directory, which GetSystemDirectoryW
// and the "System" known folder answer ("/usr/lib" by default).
std::string GetSystemDirectoryRoot();
void SetSystemDirectoryRoot(const std::string& aPath);

// The power-supply class directory of sysfs ("/sys/class/power_supply" by default) that
// GetSystemPowerStatus and the power-setting watcher read.
std::string GetPowerSupplyRoot();
void SetPowerSupplyRoot(const std::string& aPath);
// How often, in milliseconds, the power-setting watcher reads the power supplies (2000 by
// default; 0 is taken as 1).
uint32_t GetPowerPollInterval();
void SetPowerPollInterval(uint32_t aMilliseconds);
// The host path GetModuleFileNameW answers for the program itself (a null module); nullopt (the
// default) answers the running executable. A test program sets it to the browser's program so
// that the children it launches start from that program, as the browser's own children do.
std::optional<std::string> GetProgramPathOverride();
void SetProgramPath(std::optional<std::string> aPath);

// The ANSI code page CP_ACP stands for (65001 by default).
UINT GetAnsiCodePage();
void SetAnsiCodePage(UINT aCodePage);

// Clocks, in nanoseconds: the wall clock (since 1970-01-01 UTC) and the monotonic clock. A test can
// replace either; an empty function restores the host clock.
int64_t RealtimeNanoseconds();
int64_t MonotonicNanoseconds();
void SetRealtimeClock(std::function<int64_t()> aClock);
void SetMonotonicClock(std::function<int64_t()> aClock);

// Milliseconds added to the monotonic clock's count before timeGetTime cuts it to 32 bits
// (0 by default).
uint32_t GetMultimediaTimerOffset();
void SetMultimediaTimerOffset(uint32_t aOffsetMs);

// The user's locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LC_TIME and LANG as the
// process's environment gives them); the globalization calls of winnls.h read it.
struct LocaleEnvironment {
  std::string mLanguage;
  std::string mLcAll;
  std::string mLcMessages;
  std::string mLcTime;
  std::string mLang;
};
LocaleEnvironment GetLocaleEnvironment();
void SetLocaleEnvironment(const LocaleEnvironment& aEnvironment);

// A fixed text for one GetLocaleInfoEx item of one locale name ("de-DE"), consulted before the
// C library's locale data; nullopt removes it.
std::optional<std::u16string> GetLocaleInfoOverride(const std::string& aLocaleName, uint32_t aItem);
void SetLocaleInfoOverride(const std::string& aLocaleName, uint32_t aItem,
                           std::optional<std::u16string> aText);

// The DNS server the DNS client queries (DnsQuery_A): an IPv4 address and a port. nullopt (the
// default) uses the host's resolver configuration.
struct DnsServer {
  std::string mAddress;  // numeric IPv4
  uint16_t mPort = 53;
};
std::optional<DnsServer> GetDnsServer();
void SetDnsServer(std::optional<DnsServer> aServer);

// Returns every setting to its environment default.
void ResetHostSettings();

// The security packages of this host: none, unless a test installs a provider whose functions
// answer in place of the SSPI calls of secur32.h (each slot may be null: that call then answers as
// without packages). The provider must outlive its installation; null removes it.
struct SspiProvider {
  decltype(&::QuerySecurityPackageInfoW) queryPackageInfo = nullptr;
  decltype(&::FreeContextBuffer) freeContextBuffer = nullptr;
  decltype(&::AcquireCredentialsHandleW) acquireCredentials = nullptr;
  decltype(&::FreeCredentialsHandle) freeCredentials = nullptr;
  decltype(&::InitializeSecurityContextW) initializeContext = nullptr;
  decltype(&::DeleteSecurityContext) deleteContext = nullptr;
  decltype(&::QueryContextAttributesW) queryAttributes = nullptr;
  decltype(&::EncryptMessage) encrypt = nullptr;
  decltype(&::DecryptMessage) decrypt = nullptr;
};
void SetSspiProvider(const SspiProvider* aProvider);
const SspiProvider* GetSspiProvider();

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_HOSTSETTINGS_H_
