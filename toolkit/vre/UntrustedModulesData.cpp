/*
 * Turns queued module loads into processed events and keeps one process's record of untrusted
 * modules within bounds. A ProcessedModuleLoadEvent takes over a QueuedModuleLoad and converts its
 * clock ticks to milliseconds; AddNewLoads appends such events with their stacks, and the Merge
 * functions fold one record into another. Events and stacks are dropped from the oldest end beyond
 * kMaxModuleLoadEvents, but the module map is not trimmed with them. No function here takes a
 * lock, so a record must stay with one thread at a time.
 */
#include "toolkit/vre/UntrustedModulesData.h"

#include <stdlib.h>

#include <bit>

#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane {

namespace {

// Folds only A to Z on both sides, so the locale plays no part. aAscii must be plain ASCII, as its
// chars are widened directly for the comparison.
bool EqualsIgnoringAsciiCase(const bqString& aText, const char* aAscii) {
  const size_t length = strlen(aAscii);
  if (aText.Length() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t c = aText.BeginReading()[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    char a = aAscii[i];
    if (a >= 'A' && a <= 'Z') a = char(a + 32);
    if (c != char16_t(a)) return false;
  }
  return true;
}

// The performance counter of this host is the monotonic clock in nanoseconds; the process began
// when the host says it did.
constexpr double kTicksPerMillisecond = 1e6;

// Places the process's creation on the monotonic scale: its age in FILETIME units of 100 ns
// becomes nanoseconds and is subtracted from the counter. An age of 20,000,000 units is
// 2,000,000,000 ns, two seconds before now. The static keeps one origin for all events, and a
// failed query stays cached as -1.
int64_t ProcessCreationTicks() {
  static const int64_t sCreation = [] {
    FILETIME creation, exitTime, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user)) {
      return int64_t(-1);
    }
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    auto value = [](const FILETIME& aTime) {
      return int64_t((uint64_t(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime);
    };
    const int64_t counter = int64_t(TimeStamp::Now().RawTicks());
    return counter - (value(now) - value(creation)) * 100;
  }();
  return sCreation;
}

}  // namespace

// A module without evaluated flags is untrusted. Without a signer or profiler flag, two flags are
// needed: kSystemDirectory alone scores 50 and fails, while kAppDirectory with
// kAppDirectoryAndVersion scores 100 and passes.
bool IsTrustedModule(const ModuleRecord* aModule) {
  if (!aModule || !aModule->mTrustFlags || *aModule->mTrustFlags == 0) return false;
  const uint32_t flags = *aModule->mTrustFlags;
  if (flags & (kHalvaneSigned | kMicrosoftSigned | kJitProfiler)) return true;
  uint32_t threshold = 100;
  const char* testProfile = getenv("KBRSHELL_TEST_PROFILE_DIR");
  if (testProfile && *testProfile && !aModule->mFileLeafName.IsEmpty() &&
      EqualsIgnoringAsciiCase(aModule->mFileLeafName, "modules-test.dll")) {
    // Out of reach for the score, since 32 flag bits give at most 1600.
    threshold = 99999;
  }
  return 50u * uint32_t(std::popcount(flags)) >= threshold;
}

// Only the current thread's name can be asked for here, so a load from another thread leaves
// mThreadName empty.
QueuedModuleLoad::QueuedModuleLoad(ModuleLoadInfo&& aInfo) : mInfo(std::move(aInfo)) {
  if (mInfo.mThreadId == GetCurrentThreadId()) {
    if (const char* name = KT_GetThreadName(KT_GetCurrentThread())) mThreadName.AssignChars(name);
  }
}

ProcessedModuleLoadEvent::ProcessedModuleLoadEvent(QueuedModuleLoad&& aLoad,
                                                   RefPtr<ModuleRecord> aModule) {
  const int64_t creation = ProcessCreationTicks();
  // The load's start comes from a record that may have crossed processes: a start before the
  // process began counts as 0 rather than overflowing.
  const int64_t begin = aLoad.mInfo.mLoadBegin;
  // The division drops the fraction: a load 2,500,000 ticks after creation gives 2 ms. An unknown
  // creation time also gives 0.
  mProcessUptimeMS = creation < 0 || begin < creation
                         ? 0
                         : (uint64_t(begin) - uint64_t(creation)) / uint64_t(kTicksPerMillisecond);
  // A zero duration leaves the optional empty instead of reporting 0 ms.
  if (aLoad.mInfo.mLoadDurationTicks != 0) {
    mLoadDurationMS = double(aLoad.mInfo.mLoadDurationTicks) / kTicksPerMillisecond;
  }
  mThreadID = aLoad.mInfo.mThreadId;
  mThreadName = std::move(aLoad.mThreadName);
  mBaseAddress = aLoad.mInfo.mBaseAddress;
  mIsDependent = aLoad.mInfo.mIsDependent;
  mLoadStatus = aLoad.mInfo.mLoadStatus;
  // Must be set before the IsValid test below, which reads mModule.
  mModule = std::move(aModule);
  if (IsValid() && aLoad.mInfo.mRequestedDllName.Buffer) {
    // The path sanitiser of the widget layer is not in this build; the name is kept as loaded.
    mRequestedDllName.AssignChars(aLoad.mInfo.mRequestedDllName.Buffer,
                                  aLoad.mInfo.mRequestedDllName.Length / 2);
  }
}

// An existing entry for the path wins, because emplace does not replace it. Keys compare exactly,
// so paths that differ in case are separate modules.
void UntrustedModulesData::AddModuleIfAbsent(ModulesMap& aModules,
                                             const RefPtr<ModuleRecord>& aModule) {
  const bqString& key = aModule->mResolvedNtName;
  aModules.emplace(std::u16string(key.BeginReading(), key.Length()), aModule);
}

void UntrustedModulesData::AddStack(LoadStack&& aStack) {
  mStacks.push_back(std::move(aStack));
  if (mStacks.size() > kMaxModuleLoadEvents) mStacks.erase(mStacks.begin());
}

// mNumEvents grows by the number of stacks, so callers must pass exactly one stack per event to
// keep it equal to the length of mEvents.
void UntrustedModulesData::AddNewLoads(const ModulesMap& aNewModules,
                                       std::list<ProcessedModuleLoadEvent>&& aNewEvents,
                                       std::vector<LoadStack>&& aNewStacks) {
  for (const auto& [path, module] : aNewModules) {
    if (!IsTrustedModule(module.get())) AddModuleIfAbsent(mModules, module);
  }
  mNumEvents += uint32_t(aNewStacks.size());
  mEvents.splice(mEvents.end(), aNewEvents);
  for (LoadStack& stack : aNewStacks) AddStack(std::move(stack));
  Truncate(false);
}

// With 48 events and 5 added, the count is 53 and the three oldest go. Stacks need no trimming
// here because AddStack already bounds them.
void UntrustedModulesData::Truncate(bool aDropStacks) {
  if (aDropStacks) mStacks.clear();
  while (mNumEvents > kMaxModuleLoadEvents && !mEvents.empty()) {
    mEvents.pop_front();
    --mNumEvents;
  }
}

// Points the events of aOther at the record already held for the same path, so one path keeps one
// record. It must run before the events are spliced away, since it walks aOther.mEvents.
void UntrustedModulesData::MergeModules(UntrustedModulesData& aOther) {
  for (ProcessedModuleLoadEvent& event : aOther.mEvents) {
    if (!event.mModule) continue;
    const bqString& key = event.mModule->mResolvedNtName;
    auto [entry, inserted] =
        mModules.emplace(std::u16string(key.BeginReading(), key.Length()), event.mModule);
    if (!inserted) event.mModule = entry->second;
  }
}

void UntrustedModulesData::Merge(UntrustedModulesData&& aOther) {
  // With no events of its own, this record can take the other's containers whole, without matching
  // modules.
  if (mEvents.empty()) {
    mModules = std::move(aOther.mModules);
    mNumEvents = aOther.mNumEvents;
    mEvents = std::move(aOther.mEvents);
    mStacks = std::move(aOther.mStacks);
    return;
  }
  MergeModules(aOther);
  mNumEvents += aOther.mNumEvents;
  mEvents.splice(mEvents.end(), aOther.mEvents);
  for (LoadStack& stack : aOther.mStacks) AddStack(std::move(stack));
  Truncate(false);
}

// Drops the stacks of both sides: those of aOther are not taken, and Truncate(true) clears the
// ones held here.
void UntrustedModulesData::MergeWithoutStacks(UntrustedModulesData&& aOther) {
  if (!mEvents.empty()) {
    MergeModules(aOther);
  } else {
    mModules = std::move(aOther.mModules);
  }
  mNumEvents += aOther.mNumEvents;
  mEvents.splice(mEvents.end(), aOther.mEvents);
  Truncate(true);
}

}  // namespace halvane
