/*
 * Sends each record either to a configured engine log module or to a fallback line writer, after a
 * cheap check against an atomic maximum level. set_companion_log_level fills a map of module
 * paths, which companion_log searches from the full path upwards; what the map does not accept is
 * judged by the fallback filter. Map and filter each have their own lock, and the atomic maxima
 * are derived from them, so a change to either table must be followed by recomputing its maximum.
 * Output leaves through replaceable hooks, called with neither lock held.
 */
#include "kelcom/companion/LogBridge.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/LogState.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::companion {

namespace {

using std::string_view;

// The map key is the path without "::*", so "a::b" and "a::b::*" share one entry and the later
// setting replaces the earlier.
struct Entry {
  CompanionLevel mFilter = CompanionLevel::Off;
  bool mPrefix = false;
};

// The configured module paths. The lock guards sEntries; nothing is called out while holding it.
detail::RWLockImpl& RegistryLock() {
  // Allocated and never freed, so a thread that logs while static objects are being destroyed
  // still finds a usable lock. The other function-local tables here do the same.
  static detail::RWLockImpl* sLock = new detail::RWLockImpl();
  return *sLock;
}
// std::less<> lets find() take a string_view directly, so a lookup builds no temporary string.
std::map<std::string, Entry, std::less<>>& Entries() {
  static auto* sEntries = new std::map<std::string, Entry, std::less<>>();
  return *sEntries;
}

// Written once from false to true by the first level setting; before that the registry is never
// read.
std::atomic<bool> sBridgeActive{false};
// Starts at Error to agree with the initial fallback filter, so errors get through before anything
// is configured.
std::atomic<uint8_t> sMaxLevel{uint8_t(CompanionLevel::Error)};
// The fallback filter's highest level, so that most records it would drop skip its lock.
std::atomic<uint8_t> sFallbackMax{uint8_t(CompanionLevel::Error)};

// The fallback logger's filter: names with their level, and the level of "all".
struct FallbackFilter {
  std::vector<std::pair<std::string, CompanionLevel>> mNames;
  CompanionLevel mAll = CompanionLevel::Off;
};
detail::MutexImpl& FallbackLock() {
  static detail::MutexImpl* sLock = new detail::MutexImpl();
  return *sLock;
}
FallbackFilter& Fallback() {
  // Sets the level for all names to Error explicitly, since the struct's own default is Off.
  static FallbackFilter* sFilter = new FallbackFilter{{}, CompanionLevel::Error};
  return *sFilter;
}

CompanionLevel LevelFromEngine(int64_t aLevel) {
  // Out-of-range levels are not clamped: 6 or -1 turns the module off instead of selecting the
  // nearest level.
  return aLevel >= 1 && aLevel <= 5 ? CompanionLevel(aLevel) : CompanionLevel::Off;
}

// Text cut at its first NUL.
string_view Cut(const char* aText, size_t aLength) {
  // The null check comes first so that memchr never gets a null pointer. The five bytes "ab\0cd"
  // yield "ab".
  if (!aText) return {};
  const void* nul = memchr(aText, '\0', aLength);
  return string_view(aText, nul ? size_t(static_cast<const char*>(nul) - aText) : aLength);
}

// Whether a filter name covers aName: the name itself or a "::" path below it.
bool Covers(string_view aFilterName, string_view aName) {
  // "a::b" covers "a::b" and "a::b::c" but not "a::bc". If aName is the shorter one, the first
  // comparison fails, so the second substr never starts past its end, which would throw.
  return aName.substr(0, aFilterName.size()) == aFilterName &&
         (aName.size() == aFilterName.size() || aName.substr(aFilterName.size(), 2) == "::");
}

CompanionLevel FallbackLevelFor(string_view aName) {
  detail::MutexAutoLock lock(FallbackLock());
  const FallbackFilter& filter = Fallback();
  CompanionLevel level = filter.mAll;
  size_t best = 0;
  for (const auto& [name, nameLevel] : filter.mNames) {
    // The longest covering name wins wherever it stands in the list: with "a:2,a::b:5", "a::b::c"
    // gets 5 and "a::x" gets 2. Because of >=, the later of two equal names wins.
    if (name.size() >= best && Covers(name, aName)) {
      best = name.size();
      level = nameLevel;
    }
  }
  return level;
}

bool FallbackEnabled(CompanionLevel aLevel, string_view aName) {
  // The maximum is just an upper bound that saves taking the lock; the exact filter below still
  // decides.
  if (uint8_t(aLevel) > sFallbackMax.load(std::memory_order_relaxed)) return false;
  const CompanionLevel filter = FallbackLevelFor(aName);
  return filter != CompanionLevel::Off && uint8_t(aLevel) <= uint8_t(filter);
}

uint8_t FallbackMaximum() {
  detail::MutexAutoLock lock(FallbackLock());
  uint8_t max = uint8_t(Fallback().mAll);
  for (const auto& item : Fallback().mNames) max = std::max(max, uint8_t(item.second));
  return max;
}

void WriteFallback(CompanionLevel aLevel, string_view aName, string_view aMessage) {
  // Indexed by level. companion_log turns away Off and anything above Trace, so the index stays
  // within 1 to 5.
  static constexpr char kLetters[] = {'\0', 'E', 'W', 'I', 'D', 'V'};
  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  const void* thread = runtime.currentThread();
  const char* threadName = runtime.isMainThread() ? "Main Thread" : runtime.threadName(thread);
  const std::string threadLabel = threadName ? threadName : "Unnamed thread";
  char head[256];
  // snprintf cuts an overlong label to fit head and still terminates it. Name and message are
  // appended to the string afterwards, so they are not cut here.
  snprintf(head, sizeof(head), "[%s %ld: %s]: %c/", bqDebugService::GetProcessLabel(),
           long(runtime.processId()), threadLabel.c_str(), kLetters[uint8_t(aLevel)]);
  std::string line = head;
  line.append(aName.data(), aName.size());
  line.push_back(' ');
  line.append(aMessage.data(), aMessage.size());
  line.push_back('\n');
  GetCompanionLogHooks().writeFallbackLine(line.c_str());
}

void DefaultLogToModule(const char* aName, int32_t aLevel, const char* aText) {
  LogTextToModule(aName, LogLevel(aLevel), aText);
}
void NoGraphicsLog(const char*) { HLV_NOTE_MISSING_NEIGHBOUR("the graphics critical log"); }
void WriteToStandardError(const char* aLine) { fputs(aLine, stderr); }

// constinit has the defaults in place before any dynamic initialiser runs, so early logging finds
// valid hooks.
constinit Seam<CompanionLogHooks> sCompanionLogSeam({
    .logToModule = DefaultLogToModule,
    .graphicsCriticalNote = NoGraphicsLog,
    .writeFallbackLine = WriteToStandardError,
});

// Called once per parsed list item. The closure is ConfigureFallbackLogger's local filter, not the
// shared one, so no lock is needed.
void ParseFallbackItem(const char* aName, size_t aNameLength, LogLevel aLevel, int32_t,
                       void* aClosure) {
  auto* filter = static_cast<FallbackFilter*>(aClosure);
  const CompanionLevel level = LevelFromEngine(int32_t(aLevel));
  const string_view name(aName, aNameLength);
  if (name == "all") {
    filter->mAll = level;
  } else {
    filter->mNames.emplace_back(std::string(name), level);
  }
}

// The facade's maximum after the registry changed: the highest filter (under the write lock).
void UpdateMaxLevelLocked() {
  // Recomputed from every entry because a setting may also lower a level: with filters 5 and 2,
  // changing the 5 to 1 must give 2.
  uint8_t max = 0;
  for (const auto& item : Entries()) max = std::max(max, uint8_t(item.second.mFilter));
  sMaxLevel.store(max, std::memory_order_relaxed);
}

}  // namespace

Seam<CompanionLogHooks>& CompanionLogSeam() { return sCompanionLogSeam; }

void ConfigureFallbackLogger(const char* aFilter) {
  const char* text = aFilter;
  // Only null falls back to the environment; an empty string is parsed as a list. A list without
  // "all" leaves the remaining names Off, whereas no list at all means errors.
  if (!text) {
    text = GetDiagnosticsRuntime().getEnv("COMPANION_LOG");
  }
  FallbackFilter filter;
  if (text) {
    detail::ParseLogModuleList(text, ParseFallbackItem, &filter);
  } else {
    filter.mAll = CompanionLevel::Error;
  }
  {
    detail::MutexAutoLock lock(FallbackLock());
    Fallback() = std::move(filter);
  }
  // Runs after the block above because FallbackMaximum takes the same lock itself.
  sFallbackMax.store(FallbackMaximum(), std::memory_order_relaxed);
  // Once a module level has been set, the registry alone determines sMaxLevel.
  if (!sBridgeActive.load(std::memory_order_acquire)) {
    sMaxLevel.store(FallbackMaximum(), std::memory_order_relaxed);
  }
}

void ResetLogBridgeForTesting() {
  RegistryLock().writeLock();
  Entries().clear();
  RegistryLock().writeUnlock();
  // Must precede the call below, which restores sMaxLevel only while the bridge is inactive.
  sBridgeActive.store(false, std::memory_order_release);
  ConfigureFallbackLogger(nullptr);
}

bool LookupModulePath(const char* aPath, size_t aLength, CompanionLevel* aLevel, bool* aPrefix,
                      size_t* aMatchedLength) {
  string_view path = Cut(aPath, aLength);
  RegistryLock().readLock();
  bool found = false;
  // "a::b::c" is tried as itself, then "a::b", then "a". The outputs are written only on a match,
  // and the matched length is that of the key found.
  for (;;) {
    auto it = Entries().find(path);
    if (it != Entries().end()) {
      *aLevel = it->second.mFilter;
      *aPrefix = it->second.mPrefix;
      *aMatchedLength = path.size();
      found = true;
      break;
    }
    const size_t joint = path.rfind("::");
    if (joint == string_view::npos) break;
    path = path.substr(0, joint);
  }
  RegistryLock().readUnlock();
  return found;
}

}  // namespace halvane::companion

using namespace halvane::companion;

extern "C" void set_companion_log_level(const char* aName, uint8_t aLevel) {
  if (!aName) return;
  std::string name(aName);
  Entry entry{LevelFromEngine(aLevel), false};
  // "a::*" is stored as "a" with the prefix flag set; the size check keeps the subtraction from
  // wrapping on shorter names.
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, "::*") == 0) {
    name.resize(name.size() - 3);
    entry.mPrefix = true;
  }
  sBridgeActive.store(true, std::memory_order_release);
  RegistryLock().writeLock();
  Entries()[name] = entry;
  // Done under the write lock so that two concurrent settings cannot leave a maximum from an
  // outdated map.
  UpdateMaxLevelLocked();
  RegistryLock().writeUnlock();
}

extern "C" uint8_t companion_log_max_level() { return sMaxLevel.load(std::memory_order_relaxed); }

extern "C" void companion_log(const CompanionLogRecord* aRecord) {
  if (!aRecord || aRecord->mLevel == CompanionLevel::Off ||
      uint8_t(aRecord->mLevel) > uint8_t(CompanionLevel::Trace) ||
      uint8_t(aRecord->mLevel) > companion_log_max_level()) {
    return;
  }
  const std::string_view target = Cut(aRecord->mTarget, aRecord->mTargetLength);
  const std::string_view message = Cut(aRecord->mMessage, aRecord->mMessageLength);
  // The copy is an extra: the record still continues on its normal route below.
  if (aRecord->mLevel == CompanionLevel::Error &&
      target.find("paintway") != std::string_view::npos) {
    GetCompanionLogHooks().graphicsCriticalNote(std::string(message).c_str());
  }
  if (sBridgeActive.load(std::memory_order_acquire) && aRecord->mModulePath) {
    const std::string_view path = Cut(aRecord->mModulePath, aRecord->mModulePathLength);
    CompanionLevel filter;
    bool prefix = false;
    size_t matched = 0;
    // filter has no initial value and is read only when the lookup succeeds, which && guarantees.
    if (LookupModulePath(path.data(), path.size(), &filter, &prefix, &matched) &&
        filter != CompanionLevel::Off && uint8_t(filter) >= uint8_t(aRecord->mLevel)) {
      if (prefix) {
        // For the entry "a::*" and the path "a::b", the module is "a::*" and the text starts with
        // "[a::b] ", since the module name alone would not show the real origin.
        const std::string module = std::string(path.substr(0, matched)) + "::*";
        std::string text = "[";
        text.append(path).append("] ").append(message);
        GetCompanionLogHooks().logToModule(module.c_str(), int32_t(aRecord->mLevel), text.c_str());
      } else {
        GetCompanionLogHooks().logToModule(std::string(path).c_str(), int32_t(aRecord->mLevel),
                                           std::string(message).c_str());
      }
      // A printed record stops here, so it does not appear twice. One whose entry is too strict
      // goes on to the fallback filter instead of being dropped.
      return;
    }
  }
  const std::string_view name =
      aRecord->mModulePath ? Cut(aRecord->mModulePath, aRecord->mModulePathLength) : target;
  // The target is the name that is filtered and printed; the module path stands in when the target
  // is empty.
  if (FallbackEnabled(aRecord->mLevel, target.empty() ? name : target)) {
    WriteFallback(aRecord->mLevel, target.empty() ? name : target, message);
  }
}
