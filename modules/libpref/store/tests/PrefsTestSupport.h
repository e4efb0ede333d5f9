// Shared fixtures of the preference-store tests: a process that never used preferences, a
// marker sink, a telemetry recorder and a process-type switch.
#ifndef MODULES_LIBPREF_STORE_TESTS_PREFSTESTSUPPORT_H_
#define MODULES_LIBPREF_STORE_TESTS_PREFSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsHooks.h"
#include "modules/libpref/store/PrefsStore.h"

namespace prefs_test {

// Recording hooks turn what the store reports into plain values in global vectors, which a test
// can compare with ==. The PrefsTest constructor installs those hooks, resets the store and the
// shutdown phase and empties the vectors, so a test sees just its own events. Its destructor
// resets the store and the phase again and puts the old services hooks back. The Set helpers
// create the store when needed and then write through pref_SetPref, while a test that needs a
// missing store must avoid them.
struct RecordedMarker {
  std::string mMarkerName;
  uint32_t mCategoryPair;
  std::string mPrefName;
  std::string mKind;
  std::string mType;
  std::string mValue;
  bool operator==(const RecordedMarker&) const = default;
};

struct RecordedEvent {
  uint32_t mMetricId;
  std::string mMetricName;
  std::string mValue;
  bool operator==(const RecordedEvent&) const = default;
};

inline std::vector<RecordedMarker> gMarkers;
inline std::vector<RecordedEvent> gEvents;
inline std::vector<std::string> gParseErrorMetrics;
inline bool gProfilerOn = false;

inline void RecordMarker(const char* aMarkerName, uint32_t aCategoryPair,
                         const PreferenceMarker& aPayload) {
  // Copies the texts out of the payload, the value by its explicit length, so the record does not
  // depend on the payload after the hook returns.
  gMarkers.push_back({aMarkerName, aCategoryPair, aPayload.mPrefName,
                      PreferenceMarkerKindText(aPayload.mPrefKind),
                      PreferenceMarkerTypeText(aPayload.mPrefType),
                      std::string(aPayload.mPrefValue.Data(), aPayload.mPrefValue.Length())});
}

inline void RecordEvent(uint32_t aMetricId, const char* aMetricName, const char* aValue) {
  // A std::string cannot be built from a null pointer, so a null value is recorded as "(none)".
  gEvents.push_back({aMetricId, aMetricName, aValue ? aValue : "(none)"});
}

inline void RecordParseErrorMetric(const char* aText) { gParseErrorMetrics.push_back(aText); }

inline std::vector<std::string> gBooleanMetrics;  // "name=true"
inline void RecordBooleanMetric(const char* aName, bool aValue) {
  gBooleanMetrics.push_back(std::string(aName) + (aValue ? "=true" : "=false"));
}

inline uint32_t gProcessType = 0;
inline uint32_t TestProcessType() { return gProcessType; }

// Each test starts from a process without a store, in the parent, with recording hooks and the
// profiler off; everything is put back afterwards.
class PrefsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and mOldServicesHooks takes its copy before the
  // body below replaces the process-type hook.
  PrefsTest()
      : mHooks({.threadRecordsMarkers = [] { return gProfilerOn; },
                .addPreferenceMarker = RecordMarker},
               {.recordEvent = RecordEvent,
                .setFirstParseError = RecordParseErrorMetric,
                .setBooleanMetric = RecordBooleanMetric}),
        mOldServicesHooks(halvane::GetServicesHooks()) {
    // A function-local static is initialised once per process, so later tests skip the main-thread
    // mark and the logging start.
    static bool sLoggingReady = [] {
      halvane::MarkCurrentThreadAsMain();
      halvane::LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLoggingReady;
    // The store is reset before the vectors are emptied, so a report made during the reset could
    // not leak into the test.
    Preferences::ResetForTesting();
    halvane::detail::ResetAppShutdownForTesting();
    gMarkers.clear();
    gEvents.clear();
    gParseErrorMetrics.clear();
    gBooleanMetrics.clear();
    gProfilerOn = false;
    gProcessType = 0;
    // Starts from the present hooks and replaces one member, which leaves the other services hooks
    // as they were.
    halvane::ServicesHooks hooks = halvane::GetServicesHooks();
    hooks.currentProcessType = TestProcessType;
    halvane::SetServicesHooks(hooks);
  }
  // Members are destroyed after this body, so mHooks still exists while the store is reset.
  ~PrefsTest() override {
    Preferences::ResetForTesting();
    halvane::detail::ResetAppShutdownForTesting();
    halvane::SetServicesHooks(mOldServicesHooks);
  }

  // Sets a default or user value as a file would, or at run time (aFromInit false).
  static bqresult SetInt(const char* aName, int32_t aValue, PrefValueKind aKind,
                         bool aSticky = false, bool aLocked = false, bool aFromInit = false) {
    // EXPECT is used because ASSERT needs a function returning void. The write's result goes back
    // to the caller, which may expect a refusal.
    EXPECT_TRUE(Preferences::InitStaticMembers());
    return pref_SetPref(aName, PrefType::Int, aKind, PrefValue::FromInt(aValue), aSticky, aLocked,
                        aFromInit);
  }
  static bqresult SetBool(const char* aName, bool aValue, PrefValueKind aKind) {
    EXPECT_TRUE(Preferences::InitStaticMembers());
    return pref_SetPref(aName, PrefType::Bool, aKind, PrefValue::FromBool(aValue), false, false,
                        false);
  }
  static bqresult SetString(const char* aName, const char* aValue, PrefValueKind aKind) {
    EXPECT_TRUE(Preferences::InitStaticMembers());
    return pref_SetPref(aName, PrefType::String, aKind, PrefValue::FromString(aValue), false, false,
                        false);
  }

 private:
  ScopedPrefsHooks mHooks;
  halvane::ServicesHooks mOldServicesHooks;
};

}  // namespace prefs_test

#endif  // MODULES_LIBPREF_STORE_TESTS_PREFSTESTSUPPORT_H_
