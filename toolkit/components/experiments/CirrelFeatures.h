// Experiment features for engine code: a feature variable read as a bool from the preferences the
// experiment platform keeps in sync ("cirrel.syncdatastore." for enrollments and rollouts,
// "cirrel.syncdefaultsstore." for defaults, then the setting's older preference), the enrollment
// of a feature, and the exposure events. Main thread only; the only state is the set of features
// already exposed.
//
//   if (CirrelFeatures::GetBool("aboutwelcome"_ns, "enabled"_ns, true)) { ... }
//   (void)CirrelFeatures::RecordExposureEvent("aboutwelcome"_ns, true);  // at most once
#ifndef TOOLKIT_COMPONENTS_EXPERIMENTS_CIRRELFEATURES_H_
#define TOOLKIT_COMPONENTS_EXPERIMENTS_CIRRELFEATURES_H_

#include <stddef.h>

#include <optional>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

// One extra of a telemetry event: a key and its 8-bit value.
struct CirrelEventExtra {
  const char* mKey;
  const char* mValue;
};

// The telemetry events of exposures, until the telemetry service records them.
struct CirrelTelemetryHooks {
  // Records the event aName ("category.name") with its extras in member order. Default: one note
  // that telemetry is missing; the event is dropped.
  void (*recordEvent)(const char* aName, const CirrelEventExtra* aExtras, size_t aCount);
};

Seam<CirrelTelemetryHooks>& CirrelTelemetrySeam();
inline const CirrelTelemetryHooks& GetCirrelTelemetryHooks() { return CirrelTelemetrySeam().Get(); }

class CirrelFeatures {
 public:
  // The variable's value: the synced data, the synced defaults (each only with a user value),
  // the older preference of the fallback table, or aDefault.
  static bool GetBool(const bqACString& aFeatureId, const bqACString& aVariable, bool aDefault);
  // The slug and branch of the feature's enrollment; BQ_ERROR_UNEXPECTED for an empty or
  // malformed enrollment, the read's failure when there is none.
  static bqresult GetEnrollmentMetadata(const bqACString& aFeatureId, bqACString& aSlug,
                                        bqACString& aBranch);
  // Records both exposure events. With aOnce, a feature already exposed in this process gives
  // BQ_ERROR_ABORT and nothing is recorded.
  static bqresult RecordExposureEvent(const bqACString& aFeatureId, bool aOnce);

  // aPrefix, the feature and, for a non-empty variable, "." and the variable.
  static void GetPrefName(const char* aPrefix, const bqACString& aFeatureId,
                          const bqACString& aVariable, bqACString& aName);
  // The older preference of "feature_variable", if the table has one.
  static std::optional<const char*> GetFallbackPrefName(const bqACString& aFeatureId,
                                                        const bqACString& aVariable);

  // Forgets the exposed features; tests only.
  static void ResetExposuresForTesting();
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_EXPERIMENTS_CIRRELFEATURES_H_
