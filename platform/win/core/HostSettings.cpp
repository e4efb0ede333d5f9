// Host settings, read from the environment on first use and overridable by tests.
#include "platform/win/core/HostSettings.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace winpal {

namespace {

// The one process-wide record behind every getter and setter in this file except the SSPI provider
// pointer. Each access holds SettingsLock(), and getters hand out copies, so no caller keeps a
// reference into it after the lock is released.
struct Settings {
  // False until LoadDefaults has run once. LockedSettings() tests it so that the environment is
  // read on the first access, whether that access is a getter or a setter.
  bool mLoaded = false;
  std::vector<DriveMapping> mDrives;
  std::optional<std::string> mUncRoot;
  std::string mTempRoot;
  std::string mRegistryFile;
  std::string mSystemDirectory;
  std::string mPowerSupplyRoot;
  // This initial value and the code page below are overwritten by LoadDefaults before any getter
  // can see them, so a changed default has to be changed there.
  uint32_t mPowerPollMs = 2000;
  UINT mAnsiCodePage = 65001;
  std::function<int64_t()> mRealtime;
  std::function<int64_t()> mMonotonic;
  uint32_t mMultimediaOffsetMs = 0;
  LocaleEnvironment mLocale;
  // Keyed by the exact pair of locale name and item number. Names are compared byte by byte, so
  // "de-DE" and "de-de" are separate entries.
  std::map<std::pair<std::string, uint32_t>, std::u16string> mLocaleInfo;
  std::optional<DnsServer> mDnsServer;
  std::optional<std::string> mProgramPath;
};

// The lock and the record are function-local statics, built on first call, so code running in
// another file's static initializer can already use the settings.
std::mutex& SettingsLock() {
  static std::mutex sLock;
  return sLock;
}

// Gives the record without loading it. Only LockedSettings() and ResetHostSettings() go through
// here, both with the lock held.
Settings& RawSettings() {
  static Settings sSettings;
  return sSettings;
}

// The size test keeps the root itself: "/mnt//" becomes "/mnt", "//" becomes "/", and an empty
// string stays empty.
std::string TrimTrailingSlashes(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == '/') aPath.pop_back();
  return aPath;
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* aName, const char* aFallback) {
  const char* value = getenv(aName);
  return value && *value ? value : aFallback;
}

// Gives the map its two guarantees: an entry for C: exists and the entries are sorted by letter.
// C: is added over "/" only when the list has none, so D and B come out as B, C, D, while a
// caller's own C: keeps its root. Letters must already be upper case, because the test is for 'C'
// alone.
std::vector<DriveMapping> WithDriveC(std::vector<DriveMapping> aDrives) {
  bool hasC = std::any_of(aDrives.begin(), aDrives.end(),
                          [](const DriveMapping& aDrive) { return aDrive.mLetter == 'C'; });
  if (!hasC) aDrives.push_back({'C', "/"});
  std::sort(aDrives.begin(), aDrives.end(),
            [](const DriveMapping& a, const DriveMapping& b) { return a.mLetter < b.mLetter; });
  return aDrives;
}

// Fills the record from the environment; the caller holds SettingsLock(). It serves both the first
// load and ResetHostSettings(), so it assigns every field, including those with no variable behind
// them. A new field left out here would keep a test's value across a reset.
void LoadDefaults(Settings& aSettings) {
  aSettings.mDnsServer.reset();
  aSettings.mProgramPath.reset();
  const char* drives = getenv(kDriveMapVariable);
  aSettings.mDrives = WithDriveC(drives ? ParseDriveMap(drives) : std::vector<DriveMapping>());
  const char* unc = getenv(kUncRootVariable);
  // Only an absolute path is taken. An unset, empty or relative value leaves no UNC root.
  if (unc && unc[0] == '/') {
    aSettings.mUncRoot = TrimTrailingSlashes(unc);
  } else {
    aSettings.mUncRoot.reset();
  }
  aSettings.mTempRoot = TrimTrailingSlashes(EnvOr("TMPDIR", "/tmp"));
  const char* registry = getenv(kRegistryFileVariable);
  if (registry && *registry) {
    aSettings.mRegistryFile = registry;
  } else {
    std::string config = EnvOr("XDG_CONFIG_HOME", "");
    // An empty result means XDG_CONFIG_HOME is unset or empty. The file is then under
    // $HOME/.config, or under /tmp/.config when HOME is missing as well.
    if (config.empty()) config = EnvOr("HOME", "/tmp") + "/.config";
    aSettings.mRegistryFile = config + "/vornix/registry.dat";
  }
  aSettings.mSystemDirectory = "/usr/lib";
  aSettings.mPowerSupplyRoot = "/sys/class/power_supply";
  aSettings.mPowerPollMs = 2000;
  aSettings.mAnsiCodePage = 65001;
  if (const char* acp = getenv(kAnsiCodePageVariable)) {
    long value = strtol(acp, nullptr, 10);
    // strtol gives 0 for text with no leading number and clamps a huge one, and both fall outside
    // the range. "1252" is taken; "abc" and "70000" leave 65001 in place.
    if (value > 0 && value < 65536) aSettings.mAnsiCodePage = static_cast<UINT>(value);
  }
  // An empty function selects the host clock in RealtimeNanoseconds() and MonotonicNanoseconds().
  aSettings.mRealtime = nullptr;
  aSettings.mMonotonic = nullptr;
  aSettings.mMultimediaOffsetMs = 0;
  aSettings.mLocale = {EnvOr("LANGUAGE", ""), EnvOr("LC_ALL", ""), EnvOr("LC_MESSAGES", ""),
                       EnvOr("LC_TIME", ""), EnvOr("LANG", "")};
  aSettings.mLocaleInfo.clear();
  // Set last, so that if a first load is cut short by an exception the next access loads again.
  aSettings.mLoaded = true;
}

// The settings, loaded on first use; the caller holds SettingsLock().
Settings& LockedSettings() {
  Settings& settings = RawSettings();
  // Setters come through here too. Without the load first, a later getter would find mLoaded false
  // and overwrite the value just set with the defaults.
  if (!settings.mLoaded) LoadDefaults(settings);
  return settings;
}

int64_t ClockNanoseconds(clockid_t aClock) {
  struct timespec ts;
  clock_gettime(aClock, &ts);
  // The seconds are widened to 64 bits before the multiplication: 1 s and 500000000 ns give
  // 1500000000.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Splits the text at ';' and keeps the well-formed entries in their order of appearance; C: and
// the sorting are left to WithDriveC. "d=/mnt/data/;D=/x;E=srv" gives only D over "/mnt/data": the
// second D is a duplicate and "srv" is not absolute.
std::vector<DriveMapping> ParseDriveMap(const std::string& aText) {
  std::vector<DriveMapping> drives;
  size_t start = 0;
  while (start <= aText.size()) {
    size_t end = aText.find(';', start);
    // The last entry needs no ';' after it. Moving start to size + 1 is what then ends the loop.
    if (end == std::string::npos) end = aText.size();
    std::string entry = aText.substr(start, end - start);
    start = end + 1;
    // The shortest valid entry is three characters, such as "D=/". The length test comes first so
    // that the two index reads stay inside the string.
    if (entry.size() < 3 || entry[1] != '=' || entry[2] != '/') continue;
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') continue;
    bool duplicate = std::any_of(drives.begin(), drives.end(), [&](const DriveMapping& aDrive) {
      return aDrive.mLetter == letter;
    });
    // The first entry for a letter wins.
    if (duplicate) continue;
    // The root starts at index 2, after the letter and '='.
    drives.push_back({letter, TrimTrailingSlashes(entry.substr(2))});
  }
  return drives;
}

std::vector<DriveMapping> GetDriveMap() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mDrives;
}

// Normalizes letters and roots as ParseDriveMap does and skips entries with a bad letter or a root
// that is not absolute. The new list is built before the lock is taken and replaces the whole map,
// so drives absent from aDrives are gone, except C:, which WithDriveC puts back.
void SetDriveMap(const std::vector<DriveMapping>& aDrives) {
  std::vector<DriveMapping> drives;
  for (const DriveMapping& drive : aDrives) {
    char letter = drive.mLetter;
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z' || drive.mRoot.empty() || drive.mRoot[0] != '/') continue;
    drives.push_back({letter, TrimTrailingSlashes(drive.mRoot)});
  }
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mDrives = WithDriveC(std::move(drives));
}

std::optional<std::string> GetUncRoot() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mUncRoot;
}

void SetUncRoot(std::optional<std::string> aRoot) {
  // nullopt passes through and turns UNC resolution off.
  if (aRoot) *aRoot = TrimTrailingSlashes(*aRoot);
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mUncRoot = std::move(aRoot);
}

std::string GetTempRoot() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mTempRoot;
}

void SetTempRoot(const std::string& aRoot) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mTempRoot = TrimTrailingSlashes(aRoot);
}

std::string GetRegistryFilePath() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mRegistryFile;
}

void SetRegistryFilePath(const std::string& aPath) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mRegistryFile = aPath;
}

std::optional<std::string> GetProgramPathOverride() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mProgramPath;
}

void SetProgramPath(std::optional<std::string> aPath) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mProgramPath = std::move(aPath);
}

std::string GetSystemDirectoryRoot() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mSystemDirectory;
}

void SetSystemDirectoryRoot(const std::string& aPath) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mSystemDirectory = TrimTrailingSlashes(aPath);
}

std::string GetPowerSupplyRoot() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mPowerSupplyRoot;
}

void SetPowerSupplyRoot(const std::string& aPath) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mPowerSupplyRoot = TrimTrailingSlashes(aPath);
}

uint32_t GetPowerPollInterval() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mPowerPollMs;
}

void SetPowerPollInterval(uint32_t aMilliseconds) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mPowerPollMs = aMilliseconds ? aMilliseconds : 1;
}

UINT GetAnsiCodePage() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mAnsiCodePage;
}

void SetAnsiCodePage(UINT aCodePage) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mAnsiCodePage = aCodePage;
}

// The function is copied under the lock and called after it is released. The mutex is not
// recursive, so a test clock that reads a setting would otherwise deadlock. A clock replaced
// meanwhile may still finish a call through the copy.
int64_t RealtimeNanoseconds() {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(SettingsLock());
    clock = LockedSettings().mRealtime;
  }
  return clock ? clock() : ClockNanoseconds(CLOCK_REALTIME);
}

int64_t MonotonicNanoseconds() {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(SettingsLock());
    clock = LockedSettings().mMonotonic;
  }
  return clock ? clock() : ClockNanoseconds(CLOCK_MONOTONIC);
}

void SetRealtimeClock(std::function<int64_t()> aClock) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mRealtime = std::move(aClock);
}

void SetMonotonicClock(std::function<int64_t()> aClock) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mMonotonic = std::move(aClock);
}

uint32_t GetMultimediaTimerOffset() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mMultimediaOffsetMs;
}

void SetMultimediaTimerOffset(uint32_t aOffsetMs) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mMultimediaOffsetMs = aOffsetMs;
}

std::optional<DnsServer> GetDnsServer() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mDnsServer;
}

void SetDnsServer(std::optional<DnsServer> aServer) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mDnsServer = std::move(aServer);
}

// Uses RawSettings() because LockedSettings() would load the defaults twice when nothing has been
// read yet. The environment is read afresh, so variables changed since the first load take effect
// here.
void ResetHostSettings() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LoadDefaults(RawSettings());
}

LocaleEnvironment GetLocaleEnvironment() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return LockedSettings().mLocale;
}

void SetLocaleEnvironment(const LocaleEnvironment& aEnvironment) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  LockedSettings().mLocale = aEnvironment;
}

// nullopt means no override is stored, which differs from an override whose text is empty.
std::optional<std::u16string> GetLocaleInfoOverride(const std::string& aLocaleName, uint32_t aItem) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  const auto& table = LockedSettings().mLocaleInfo;
  auto it = table.find({aLocaleName, aItem});
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void SetLocaleInfoOverride(const std::string& aLocaleName, uint32_t aItem,
                           std::optional<std::u16string> aText) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  auto& table = LockedSettings().mLocaleInfo;
  if (aText) {
    // Assignment through the index adds the entry or replaces an earlier text for the same pair.
    table[{aLocaleName, aItem}] = std::move(*aText);
  } else {
    table.erase({aLocaleName, aItem});
  }
}

namespace {
// Held outside Settings and read without the lock. ResetHostSettings() does not touch it, so an
// installed provider stays until SetSspiProvider(nullptr).
std::atomic<const SspiProvider*> sSspiProvider{nullptr};
}  // namespace

void SetSspiProvider(const SspiProvider* aProvider) { sSspiProvider = aProvider; }

const SspiProvider* GetSspiProvider() { return sSspiProvider.load(); }

}  // namespace winpal
