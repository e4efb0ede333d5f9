// Processor, version, locale, package and debugger queries over sysconf, cpuid, /sys and /proc.
#include <cpuid.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/posix/ProcShared.h"

namespace {

using winpal::proc::SetError;

// One bit per processor in a 64-bit mask. The loops stop here, which keeps their shifts in range
// and leaves higher-numbered processors out.
constexpr int kMaxProcessors = 64;

// Both fields stay 0 when cpuid leaf 1 is not available. The revision holds the model in its high
// byte and the stepping in its low byte.
struct CpuIdentity {
  WORD mLevel = 0;
  WORD mRevision = 0;
};

// Unpacks the signature in eax of cpuid leaf 1. For example 0x000906EA has family 6, model 0xE
// with extended model 9, and stepping 0xA, so the level is 6 and the revision 0x9E0A.
CpuIdentity ReadCpuIdentity() {
  CpuIdentity id;
  unsigned int eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    unsigned int family = (eax >> 8) & 0xF;
    unsigned int model = (eax >> 4) & 0xF;
    unsigned int stepping = eax & 0xF;
    // The extended family counts only when the base field is full: 0xF with an extension of 8
    // gives 0x17. This comes before the model step, whose test uses the sum.
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model |= ((eax >> 16) & 0xF) << 4;
    id.mLevel = static_cast<WORD>(family);
    id.mRevision = static_cast<WORD>((model << 8) | stepping);
  }
  return id;
}

// Processors 0-63 this process may run on.
DWORD_PTR AffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Stays 0 if the affinity query fails.
  DWORD_PTR mask = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int i = 0; i < kMaxProcessors; ++i) {
      if (CPU_ISSET(i, &set)) mask |= DWORD_PTR(1) << i;
    }
  }
  return mask;
}

// A kernel cpu list ("0-3,8,10-11") as a mask of processors 0-63.
ULONG_PTR ParseCpuList(const std::string& aList) {
  ULONG_PTR mask = 0;
  const char* p = aList.c_str();
  while (*p) {
    char* end;
    long first = strtol(p, &end, 10);
    // Without digits strtol does not advance, so the loop would not end. What was gathered so far
    // is kept.
    if (end == p) break;
    long last = first;
    p = end;
    if (*p == '-') {
      last = strtol(p + 1, &end, 10);
      p = end;
    }
    // Both bounds keep the shift within 0 to 63. "0-3,8,10-11" sets bits 0 to 3, 8, 10 and 11,
    // which is 0xD0F.
    for (long i = first; i <= last && i < kMaxProcessors; ++i) {
      if (i >= 0) mask |= ULONG_PTR(1) << i;
    }
    if (*p != ',') break;
    ++p;
  }
  return mask;
}

// A file that is empty after trimming counts as a failure, just like one that cannot be read, so
// callers can fall back to a default in either case.
bool ReadTrimmed(const std::string& aPath, std::string& aOut) {
  if (!winpal::proc::ReadWholeFile(aPath.c_str(), aOut)) return false;
  while (!aOut.empty() && (aOut.back() == '\n' || aOut.back() == ' ')) aOut.pop_back();
  return !aOut.empty();
}

// Sizes in sysfs caches read "32K" or "8192K".
DWORD ParseCacheSize(const std::string& aText) {
  // "32K" becomes 32768 and "8192K" becomes 8388608. A number with no suffix is taken as bytes,
  // and an empty text gives 0.
  char* end;
  unsigned long long value = strtoull(aText.c_str(), &end, 10);
  if (*end == 'K') value <<= 10;
  if (*end == 'M') value <<= 20;
  return static_cast<DWORD>(value);
}

// Builds the records in two passes. The first visits each online processor and collects distinct
// core, package and cache masks, since processors that share a unit report the same one. The
// second emits cores, one NUMA node, caches and packages in that order. The result is empty if the
// list of online processors cannot be read.
std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> ReadTopology() {
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
  std::string root = winpal::proc::SysfsCpuRoot();
  std::string online;
  if (!ReadTrimmed(root + "/online", online)) return records;
  ULONG_PTR onlineMask = ParseCpuList(online);

  std::vector<ULONG_PTR> cores, packages;
  // Identifies one physical cache. Processors sharing it produce equal keys and so a single
  // record, while the type keeps the data and instruction caches of one level apart. The ordering
  // also sorts the cache records by level first.
  struct CacheKey {
    ULONG_PTR mMask;
    BYTE mLevel;
    PROCESSOR_CACHE_TYPE mType;
    bool operator<(const CacheKey& aOther) const {
      if (mLevel != aOther.mLevel) return mLevel < aOther.mLevel;
      if (mType != aOther.mType) return mType < aOther.mType;
      return mMask < aOther.mMask;
    }
  };
  std::map<CacheKey, CACHE_DESCRIPTOR> caches;
  for (int cpu = 0; cpu < kMaxProcessors; ++cpu) {
    if (!(onlineMask & (ULONG_PTR(1) << cpu))) continue;
    std::string base = root + "/cpu" + std::to_string(cpu);
    std::string list;
    // Without a siblings list the processor counts as a core of its own, and below, without a
    // package list, that core counts as a whole package.
    ULONG_PTR coreMask = ULONG_PTR(1) << cpu;
    if (ReadTrimmed(base + "/topology/thread_siblings_list", list)) coreMask = ParseCpuList(list);
    ULONG_PTR packageMask = coreMask;
    if (ReadTrimmed(base + "/topology/core_siblings_list", list)) packageMask = ParseCpuList(list);
    // Sibling lists can name processors that are offline. Dropping them keeps each record's mask
    // inside the online set.
    coreMask &= onlineMask;
    packageMask &= onlineMask;
    bool seen = false;
    for (ULONG_PTR m : cores) seen |= m == coreMask;
    if (!seen) cores.push_back(coreMask);
    seen = false;
    for (ULONG_PTR m : packages) seen |= m == packageMask;
    if (!seen) packages.push_back(packageMask);
    // The cache directories are numbered from 0 without a known count, so the first one lacking a
    // level ends the search.
    for (int index = 0;; ++index) {
      std::string cache = base + "/cache/index" + std::to_string(index);
      std::string level, type, size, line, ways, shared;
      if (!ReadTrimmed(cache + "/level", level)) break;
      ReadTrimmed(cache + "/type", type);
      ReadTrimmed(cache + "/size", size);
      ReadTrimmed(cache + "/coherency_line_size", line);
      ReadTrimmed(cache + "/ways_of_associativity", ways);
      // A cache without a sharing list is taken to be shared by the threads of one core.
      ULONG_PTR sharedMask = coreMask;
      if (ReadTrimmed(cache + "/shared_cpu_list", shared)) sharedMask = ParseCpuList(shared);
      CACHE_DESCRIPTOR d = {};
      d.Level = static_cast<BYTE>(atoi(level.c_str()));
      // Any other text, including a type that could not be read, is reported as unified.
      d.Type = type == "Data" ? CacheData : type == "Instruction" ? CacheInstruction : CacheUnified;
      d.Size = ParseCacheSize(size);
      d.LineSize = static_cast<WORD>(atoi(line.c_str()));
      d.Associativity = static_cast<BYTE>(atoi(ways.c_str()));
      // emplace keeps the first descriptor for a key, so later processors sharing the cache add
      // nothing.
      caches.emplace(CacheKey{sharedMask & onlineMask, d.Level, d.Type}, d);
    }
  }
  for (ULONG_PTR mask : cores) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r = {};
    r.ProcessorMask = mask;
    r.Relationship = RelationProcessorCore;
    // The flag marks a core that has more than one online thread: mask 0x3 gives 1, mask 0x1 gives
    // 0.
    r.ProcessorCore.Flags = __builtin_popcountll(mask) > 1 ? 1 : 0;
    records.push_back(r);
  }
  {
    // One node spans all online processors. No node layout is read, and the zeroed record makes it
    // node 0.
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r = {};
    r.ProcessorMask = onlineMask;
    r.Relationship = RelationNumaNode;
    records.push_back(r);
  }
  for (const auto& [key, descriptor] : caches) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r = {};
    r.ProcessorMask = key.mMask;
    r.Relationship = RelationCache;
    r.Cache = descriptor;
    records.push_back(r);
  }
  for (ULONG_PTR mask : packages) {
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION r = {};
    r.ProcessorMask = mask;
    r.Relationship = RelationProcessorPackage;
    records.push_back(r);
  }
  return records;
}

// The version reported by GetVersionExW and tested against by VerifyVersionInfoW. Both use these
// constants so that their answers agree.
constexpr DWORD kMajor = 10;
constexpr DWORD kMinor = 0;
constexpr DWORD kBuild = 19045;

// The system's value is the left operand, so VER_GREATER asks whether the system is newer than the
// caller's value. An unknown condition fails.
bool Compare(DWORD aActual, DWORD aWanted, BYTE aCondition) {
  switch (aCondition) {
    case VER_EQUAL:
      return aActual == aWanted;
    case VER_GREATER:
      return aActual > aWanted;
    case VER_GREATER_EQUAL:
      return aActual >= aWanted;
    case VER_LESS:
      return aActual < aWanted;
    case VER_LESS_EQUAL:
      return aActual <= aWanted;
    case VER_AND:
      // VER_AND needs every wanted bit to be present, while VER_OR is content with one of them.
      return (aActual & aWanted) == aWanted;
    case VER_OR:
      return (aActual & aWanted) != 0;
    default:
      return false;
  }
}

// Each type bit owns three bits of the mask, placed by the bit's position: VER_BUILDNUMBER is 4,
// bit 2, so its condition sits in bits 6 to 8. The type must not be 0, for which __builtin_ctz is
// undefined. A result of 0 means that no condition was set.
BYTE ConditionOf(DWORDLONG aMask, DWORD aType) {
  int index = __builtin_ctz(aType);
  return static_cast<BYTE>((aMask >> (index * 3)) & 7);
}

// The territory and language of the user's locale ("de_DE.UTF-8" → "de", "DE").
void UserLocale(std::string& aLanguage, std::string& aTerritory) {
  const char* value = nullptr;
  // The first variable that is set and not empty decides. Resetting the pointer makes an empty
  // LANG at the end count as no locale.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = getenv(name);
    if (value && *value) break;
    value = nullptr;
  }
  aLanguage.clear();
  aTerritory.clear();
  if (!value) return;
  const char* p = value;
  while (*p >= 'a' && *p <= 'z') aLanguage.push_back(*p++);
  if (*p == '_') {
    ++p;
    while (*p >= 'A' && *p <= 'Z') aTerritory.push_back(*p++);
  }
  // Names that are not language codes end up empty: "C" and "POSIX" start with a capital, so no
  // letters are collected. A malformed territory is dropped without losing the language.
  if (aLanguage.size() < 2 || aLanguage.size() > 3) aLanguage.clear();
  if (aTerritory.size() != 2) aTerritory.clear();
}

// GetUserDefaultLangID takes the first row that matches, so a language's rows with a territory
// must stand before its row with null, which matches any territory. Ids above 0xFF are complete;
// smaller ones still need their sub-language.
struct LangRow {
  const char* mLanguage;
  const char* mTerritory;  // null: the language's primary id with the default sub-language
  WORD mId;
};
// Common user locales; a language without a listed territory takes sub-language 1.
const LangRow kLanguages[] = {
    {"ar", nullptr, 0x01}, {"bg", nullptr, 0x02}, {"ca", nullptr, 0x03}, {"zh", "TW", 0x0404},
    {"zh", "CN", 0x0804},  {"zh", nullptr, 0x04}, {"cs", nullptr, 0x05}, {"da", nullptr, 0x06},
    {"de", "AT", 0x0C07},  {"de", "CH", 0x0807},  {"de", nullptr, 0x07}, {"el", nullptr, 0x08},
    {"en", "GB", 0x0809},  {"en", "AU", 0x0C09},  {"en", "CA", 0x1009},  {"en", nullptr, 0x09},
    {"es", "MX", 0x080A},  {"es", nullptr, 0x0A}, {"fi", nullptr, 0x0B}, {"fr", "BE", 0x080C},
    {"fr", "CA", 0x0C0C},  {"fr", "CH", 0x100C},  {"fr", nullptr, 0x0C}, {"he", nullptr, 0x0D},
    {"hu", nullptr, 0x0E}, {"is", nullptr, 0x0F}, {"it", nullptr, 0x10}, {"ja", nullptr, 0x11},
    {"ko", nullptr, 0x12}, {"nl", "BE", 0x0813},  {"nl", nullptr, 0x13}, {"nb", nullptr, 0x14},
    {"pl", nullptr, 0x15}, {"pt", "PT", 0x0816},  {"pt", nullptr, 0x16}, {"ro", nullptr, 0x18},
    {"ru", nullptr, 0x19}, {"hr", nullptr, 0x1A}, {"sk", nullptr, 0x1B}, {"sq", nullptr, 0x1C},
    {"sv", nullptr, 0x1D}, {"th", nullptr, 0x1E}, {"tr", nullptr, 0x1F}, {"uk", nullptr, 0x22},
    {"id", nullptr, 0x21}, {"sl", nullptr, 0x24}, {"et", nullptr, 0x25}, {"lv", nullptr, 0x26},
    {"lt", nullptr, 0x27}, {"vi", nullptr, 0x2A}, {"hi", nullptr, 0x39}, {"ga", nullptr, 0x3C},
};

// Text is written only while a tracer is attached, checked anew on each call, and is dropped
// otherwise. The flush makes it appear at once even where stderr has been given a buffer.
void WriteDebugText(const std::string& aUtf8) {
  if (!IsDebuggerPresent()) return;
  fwrite(aUtf8.data(), 1, aUtf8.size(), stderr);
  fflush(stderr);
}

}  // namespace

extern "C" {

// Fills the structure afresh on each call, except for the cpuid result, which is kept. The pointer
// must be valid, as it is not checked.
void GetSystemInfo(LPSYSTEM_INFO aInfo) {
  static const CpuIdentity sIdentity = ReadCpuIdentity();
  memset(aInfo, 0, sizeof(*aInfo));
  aInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  aInfo->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  aInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  aInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x00007FFFFFFEFFFFULL);
  aInfo->dwActiveProcessorMask = AffinityMask();
  // The count covers online processors while the mask above covers those this process may run on,
  // so a pinned process can see fewer mask bits than the count. A failed query is reported as one
  // processor.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  aInfo->dwNumberOfProcessors = static_cast<DWORD>(online > 0 ? online : 1);
  aInfo->dwProcessorType = PROCESSOR_AMD_X8664;
  aInfo->dwAllocationGranularity = 0x10000;
  aInfo->wProcessorLevel = sIdentity.mLevel;
  aInfo->wProcessorRevision = sIdentity.mRevision;
}

void GetNativeSystemInfo(LPSYSTEM_INFO aInfo) { GetSystemInfo(aInfo); }

// Meant to be called twice: first with a null or short buffer to learn the size, then with enough
// room. The topology is read again each time, so the needed size can change between calls and a
// caller should be ready to repeat.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION aBuffer,
                                    PDWORD aReturnedLength) {
  if (!aReturnedLength) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records = ReadTopology();
  // No records means that the processor list could not be read. Asking for a larger buffer would
  // not help, so this has its own error.
  if (records.empty()) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(records.size() * sizeof(records[0]));
  // The length is in bytes, not records, and is written here too so that the caller can allocate
  // and try again.
  if (!aBuffer || *aReturnedLength < needed) {
    *aReturnedLength = needed;
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(aBuffer, records.data(), needed);
  *aReturnedLength = needed;
  return TRUE;
}

// Writes one entry per online processor, in ascending order, for this process only; a null process
// handle means the same. Capacities are collected first, then ranked, and the ranks become the
// efficiency classes. The needed size is stored on success as well as when the buffer is too
// short.
BOOL GetSystemCpuSetInformation(PSYSTEM_CPU_SET_INFORMATION aInformation, ULONG aBufferLength,
                                PULONG aReturnedLength, HANDLE aProcess, ULONG aFlags) {
  if (!aReturnedLength || aFlags != 0 || (aProcess && !winpal::proc::IsCurrentProcess(aProcess))) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string root = winpal::proc::SysfsCpuRoot();
  std::string online;
  // The affinity mask stands in if the online list cannot be read.
  ULONG_PTR mask = ReadTrimmed(root + "/online", online) ? ParseCpuList(online) : AffinityMask();
  // Each processor's capacity as the scheduler sees it ("cpu_capacity"), or else its cpufreq
  // maximum; cores that differ get efficiency classes by rank, the faster ones the higher class
  // as on Windows, and a machine whose cores are all alike has the one class 0.
  std::vector<std::pair<int, unsigned long>> cpus;  // processor, capacity
  bool allCapacities = true;
  for (int cpu = 0; cpu < kMaxProcessors; ++cpu) {
    if (!(mask & (ULONG_PTR(1) << cpu))) continue;
    std::string text;
    unsigned long capacity = 0;
    if (ReadTrimmed(root + "/cpu" + std::to_string(cpu) + "/cpu_capacity", text)) {
      capacity = strtoul(text.c_str(), nullptr, 10);
    } else {
      allCapacities = false;
    }
    cpus.emplace_back(cpu, capacity);
  }
  // Capacity and frequency are on different scales, so one processor without a capacity makes all
  // of them switch to frequency. Without a frequency either, a processor keeps 0 and ranks lowest.
  if (!allCapacities) {
    for (auto& [cpu, capacity] : cpus) {
      std::string freq;
      capacity = 0;
      if (ReadTrimmed(root + "/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq", freq)) {
        capacity = strtoul(freq.c_str(), nullptr, 10);
      }
    }
  }
  // Distinct values sorted upwards, so that an index is a rank: capacities 446 and 1024 give
  // classes 0 and 1, and equal cores give one entry and class 0.
  std::vector<unsigned long> levels;
  for (auto& [cpu, capacity] : cpus) {
    if (std::find(levels.begin(), levels.end(), capacity) == levels.end()) {
      levels.push_back(capacity);
    }
  }
  std::sort(levels.begin(), levels.end());
  ULONG needed = static_cast<ULONG>(cpus.size() * sizeof(SYSTEM_CPU_SET_INFORMATION));
  *aReturnedLength = needed;
  if (!aInformation || aBufferLength < needed) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  for (size_t i = 0; i < cpus.size(); ++i) {
    SYSTEM_CPU_SET_INFORMATION& e = aInformation[i];
    memset(&e, 0, sizeof(e));
    e.Size = sizeof(e);
    e.Type = 0;
    // The id is the processor number plus 0x100, so processor 3 has id 0x103. It is not the same
    // as the index.
    e.CpuSet.Id = 0x100 + static_cast<DWORD>(cpus[i].first);
    e.CpuSet.LogicalProcessorIndex = static_cast<BYTE>(cpus[i].first);
    e.CpuSet.CoreIndex = static_cast<BYTE>(cpus[i].first);
    e.CpuSet.EfficiencyClass = static_cast<BYTE>(
        std::find(levels.begin(), levels.end(), cpus[i].second) - levels.begin());
  }
  return TRUE;
}

// The caller's size field tells which of the two structures was passed, and any other size is
// refused before anything is written.
BOOL GetVersionExW(LPOSVERSIONINFOW aVersionInfo) {
  if (winpal::FailIfInjected("GetVersionExW")) return FALSE;
  if (!aVersionInfo || (aVersionInfo->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                        aVersionInfo->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD size = aVersionInfo->dwOSVersionInfoSize;
  // Clears everything after the size field, which the caller supplied and which must survive. The
  // service pack text and numbers are left empty this way.
  memset(reinterpret_cast<char*>(aVersionInfo) + sizeof(DWORD), 0, size - sizeof(DWORD));
  aVersionInfo->dwMajorVersion = kMajor;
  aVersionInfo->dwMinorVersion = kMinor;
  aVersionInfo->dwBuildNumber = kBuild;
  aVersionInfo->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The product type exists only in the larger structure; writing it into the smaller one would
  // run past its end.
  if (size == sizeof(OSVERSIONINFOEXW)) {
    reinterpret_cast<LPOSVERSIONINFOEXW>(aVersionInfo)->wProductType = VER_NT_WORKSTATION;
  }
  return TRUE;
}

// Stores the condition in the three bits of each type named, the layout that ConditionOf reads
// back. VER_MAJORVERSION is bit 1, so VER_GREATER_EQUAL, 3, lands in bits 3 to 5 as 0x18.
ULONGLONG VerSetConditionMask(ULONGLONG aConditionMask, DWORD aTypeMask, BYTE aCondition) {
  for (int index = 0; index < 8; ++index) {
    if (aTypeMask & (1u << index)) {
      // Clearing first lets a later call replace a condition; merely OR-ing 3 over 4 would leave
      // 7.
      aConditionMask &= ~(ULONGLONG(7) << (index * 3));
      aConditionMask |= ULONGLONG(aCondition & 7) << (index * 3);
    }
  }
  return aConditionMask;
}

// Tests the version parts first as one ordered number, then build, platform, product type and
// suite each on its own, stopping at the first failure. A malformed request gives
// ERROR_BAD_ARGUMENTS and an unmet one ERROR_OLD_WIN_VERSION, so callers can tell them apart.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW aVersionInfo, DWORD aTypeMask,
                        DWORDLONG aConditionMask) {
  if (!aVersionInfo || !aTypeMask || (aTypeMask & ~0xFFu)) {
    SetError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  // Each type asked for needs a condition, otherwise the request is rejected before any
  // comparison.
  for (DWORD type = 1; type <= VER_PRODUCT_TYPE; type <<= 1) {
    if ((aTypeMask & type) && !ConditionOf(aConditionMask, type)) {
      SetError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  }
  bool ok = true;
  // Major, minor and service pack are one version: the first part that differs decides.
  const struct {
    DWORD mType;
    DWORD mActual;
    DWORD mWanted;
  } hierarchy[] = {
      {VER_MAJORVERSION, kMajor, aVersionInfo->dwMajorVersion},
      {VER_MINORVERSION, kMinor, aVersionInfo->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, 0, aVersionInfo->wServicePackMajor},
      {VER_SERVICEPACKMINOR, 0, aVersionInfo->wServicePackMinor},
  };
  // Remembers the condition of the last part examined, for the case where all of them are equal.
  // It stays 0 if no version part was asked for.
  BYTE lastCondition = 0;
  bool decided = false;
  for (const auto& level : hierarchy) {
    if (!(aTypeMask & level.mType)) continue;
    lastCondition = ConditionOf(aConditionMask, level.mType);
    // With "at least" on both parts, a wanted 6.1 is decided by 10 against 6 and the minor number
    // is not looked at. A wanted 10.1 passes over the equal major and fails on 0 against 1.
    if (level.mActual != level.mWanted) {
      ok = Compare(level.mActual, level.mWanted, lastCondition);
      decided = true;
      break;
    }
  }
  // Every part asked for was equal, so two equal numbers stand in for them: the conditions that
  // include equality pass, while VER_GREATER and VER_LESS fail.
  if (!decided && lastCondition) {
    ok = Compare(0, 0, lastCondition);
  }
  // The build is not part of the ordered version: it must meet its own condition even if a higher
  // major number has already decided the rest.
  if (ok && (aTypeMask & VER_BUILDNUMBER)) {
    ok = Compare(kBuild, aVersionInfo->dwBuildNumber, ConditionOf(aConditionMask, VER_BUILDNUMBER));
  }
  if (ok && (aTypeMask & VER_PLATFORMID)) {
    ok = Compare(VER_PLATFORM_WIN32_NT, aVersionInfo->dwPlatformId,
                 ConditionOf(aConditionMask, VER_PLATFORMID));
  }
  if (ok && (aTypeMask & VER_PRODUCT_TYPE)) {
    ok = Compare(VER_NT_WORKSTATION, aVersionInfo->wProductType,
                 ConditionOf(aConditionMask, VER_PRODUCT_TYPE));
  }
  // The system reports no suites, so its mask is 0.
  if (ok && (aTypeMask & VER_SUITENAME)) {
    ok = Compare(0, aVersionInfo->wSuiteMask, ConditionOf(aConditionMask, VER_SUITENAME));
  }
  if (!ok) {
    SetError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

// The pid is not used; looking it up only validates the handle. IMAGE_FILE_MACHINE_UNKNOWN is how
// the API says that a process does not run under WOW64. The native machine is optional.
BOOL IsWow64Process2(HANDLE aProcess, USHORT* aProcessMachine, USHORT* aNativeMachine) {
  int pid;
  if (!aProcessMachine || !winpal::proc::PidOfProcessHandle(aProcess, &pid)) {
    // An error is set here only for the null pointer. For a handle that fails the lookup, this
    // function adds none of its own.
    if (!aProcessMachine) SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *aProcessMachine = IMAGE_FILE_MACHINE_UNKNOWN;
  if (aNativeMachine) *aNativeMachine = IMAGE_FILE_MACHINE_AMD64;
  return TRUE;
}

// Validates like IsWow64Process2 and then answers FALSE for every process it can resolve.
BOOL IsWow64Process(HANDLE aProcess, PBOOL aWow64Process) {
  int pid;
  if (!aWow64Process || !winpal::proc::PidOfProcessHandle(aProcess, &pid)) {
    if (!aWow64Process) SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *aWow64Process = FALSE;
  return TRUE;
}

// Matches the user's locale against the table from the top: "de_AT" finds 0x0C07, while "de_LU"
// falls through to the general German row and gives 0x0407.
LANGID GetUserDefaultLangID() {
  std::string language, territory;
  UserLocale(language, territory);
  for (const LangRow& row : kLanguages) {
    if (language != row.mLanguage) continue;
    if (row.mTerritory && territory != row.mTerritory) continue;
    // 0x0400 is sub-language 1, since the sub-language starts at bit 10.
    return row.mId > 0xFF ? row.mId : static_cast<LANGID>(0x0400 | row.mId);
  }
  // Without a usable locale, or with a language not in the table, the answer is US English.
  return 0x0409;
}

// The id is made up from the two letters of the territory and is not a number from the Windows
// table. It is meant to be handed back to GetGeoInfoW, which unpacks it.
GEOID GetUserGeoID(GEOCLASS aGeoClass) {
  if (aGeoClass != GEOCLASS_NATION) return GEOID_NOT_AVAILABLE;
  std::string language, territory;
  UserLocale(language, territory);
  if (territory.empty()) return GEOID_NOT_AVAILABLE;
  // "DE" becomes 0x4445, the first letter in the high byte.
  return (static_cast<GEOID>(territory[0]) << 8) | territory[1];
}

// Supports only the two-letter code. The range checks on both bytes, and the one for bits above
// 16, reject ids that GetUserGeoID could not have built, GEOID_NOT_AVAILABLE included.
int GetGeoInfoW(GEOID aLocation, GEOTYPE aGeoType, LPWSTR aGeoData, int aDataLength, LANGID) {
  char first = static_cast<char>((aLocation >> 8) & 0xFF);
  char second = static_cast<char>(aLocation & 0xFF);
  if (aGeoType != GEO_ISO2 || (aLocation >> 16) || first < 'A' || first > 'Z' || second < 'A' ||
      second > 'Z' || aDataLength < 0 || (aDataLength && !aGeoData)) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of 0 asks for the size: two letters and the terminator. A successful copy returns the
  // same 3.
  if (aDataLength == 0) return 3;
  if (aDataLength < 3) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  aGeoData[0] = static_cast<WCHAR>(first);
  aGeoData[1] = static_cast<WCHAR>(second);
  aGeoData[2] = 0;
  return 3;
}

// Reports a process without package identity. The result is the error code itself, not a last
// error, and the buffer is left untouched.
LONG GetCurrentPackageId(UINT32* aBufferLength, BYTE*) {
  if (!aBufferLength) return ERROR_INVALID_PARAMETER;
  *aBufferLength = 0;
  return APPMODEL_ERROR_NO_PACKAGE;
}

// Answers in the same way as GetCurrentPackageId, with a length of 0.
LONG GetCurrentPackageFamilyName(UINT32* aPackageFamilyNameLength, PWSTR) {
  if (!aPackageFamilyNameLength) return ERROR_INVALID_PARAMETER;
  *aPackageFamilyNameLength = 0;
  return APPMODEL_ERROR_NO_PACKAGE;
}

// The kernel lists the pid of the tracing process, or 0 for none, so any ptrace user counts, a
// system call tracer too. If the status cannot be read, the answer is FALSE.
BOOL IsDebuggerPresent() {
  std::string status;
  if (!winpal::proc::ReadWholeFile("/proc/self/status", status)) return FALSE;
  // The leading newline ties the match to the start of a line.
  size_t at = status.find("\nTracerPid:");
  if (at == std::string::npos) return FALSE;
  // 11 is the length of the search text with its newline; strtol skips the tab before the number.
  return strtol(status.c_str() + at + 11, nullptr, 10) != 0 ? TRUE : FALSE;
}

// A tracer sees the signal as a breakpoint. With neither a tracer nor a handler, SIGTRAP ends the
// process.
void DebugBreak() { raise(SIGTRAP); }

// Null is ignored. Wide text is converted to UTF-8 even if WriteDebugText then drops it.
void OutputDebugStringW(LPCWSTR aText) {
  if (aText) WriteDebugText(winpal::proc::ToUtf8(aText));
}

// The bytes are passed on as they are, without conversion from a code page.
void OutputDebugStringA(LPCSTR aText) {
  if (aText) WriteDebugText(aText);
}

}  // extern "C"

// Derives each form from the host name, split at its first dot. "node7.example.org" gives "NODE7",
// "node7", "example.org" and the whole name, in the order of the cases.
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT aFormat, char* aBuffer, DWORD* aSize) {
  if (!aSize) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256];
  if (gethostname(host, sizeof(host)) != 0) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // gethostname need not terminate a name that it had to cut short.
  host[sizeof(host) - 1] = '\0';
  std::string full(host);
  const size_t dot = full.find('.');
  std::string name;
  switch (aFormat) {
    case ComputerNameNetBIOS:
      // NetBIOS names hold at most 15 characters. Without a dot the position is npos, so the limit
      // of 15 applies.
      name = full.substr(0, std::min<size_t>(dot, 15));
      for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = char(c - 32);
      }
      break;
    case ComputerNameDnsHostname:
      name = full.substr(0, dot);
      break;
    case ComputerNameDnsDomain:
      // A host name without a dot has an empty domain, which is a success with length 0. The test
      // is needed because npos + 1 wraps to 0 and would return the whole name.
      name = dot == std::string::npos ? std::string() : full.substr(dot + 1);
      break;
    case ComputerNameDnsFullyQualified:
      name = full;
      break;
    default:
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // The size has two meanings: on this failure it includes the terminator, to allocate by, and on
  // success it leaves the terminator out.
  if (!aBuffer || *aSize < name.size() + 1) {
    *aSize = DWORD(name.size() + 1);
    SetError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(aBuffer, name.c_str(), name.size() + 1);
  *aSize = DWORD(name.size());
  return TRUE;
}
