// The neighbours of the system-information service that this tree does not hold yet: the
// widget layer's look-and-feel and package identity, the IPC layer's hybrid-core masks, CPU
// telemetry, and the script side of the four promise attributes (DOM promises and the
// global-bound request holder).
#ifndef KELCOM_SERVICES_SYSTEMINFOHOOKS_H_
#define KELCOM_SERVICES_SYSTEMINFOHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqSystemInfoService;
struct ProcessInfo;

namespace halvane {

struct HybridCoreMasks {
  bool mValid = false;
  uint64_t mPerformance = 0;
  uint64_t mMedium = 0;
  uint64_t mEfficiency = 0;
};

enum class SystemInfoAttribute { DiskInfo, CountryCode, OsInfo, ProcessInfo };

struct SystemInfoHooks {
  // The theme description of the look-and-feel; BQ_ERROR_NOT_IMPLEMENTED without it.
  bqresult (*describeOsTheme)(bqACString& aDescription);
  // A look-and-feel integer metric; BQ_ERROR_NOT_IMPLEMENTED without the look-and-feel.
  bqresult (*lookAndFeelInt)(int32_t aMetric, int32_t* aValue);
  // Whether the process runs with a package identity, and the package family name.
  bool (*hasAppPackageIdentity)();
  void (*packageFamilyName)(bqAString& aName);
  // The performance, medium and efficiency core masks of the processor; mValid false when
  // unknown.
  void (*hybridCoreMasks)(HybridCoreMasks* aMasks);
  // Records the CPU facts as telemetry (parent process).
  void (*recordCpuTelemetry)(const ProcessInfo& aInfo, const HybridCoreMasks& aMasks,
                             int32_t aSpeed, int32_t aLogicalCount, int32_t aPhysicalCores);
  // Builds the script promise of an attribute from the service's cached promise;
  // BQ_ERROR_NOT_IMPLEMENTED without the script engine.
  bqresult (*scriptAttribute)(bqSystemInfoService* aService, SystemInfoAttribute aAttribute,
                              void* aScriptContext, void** aPromise);
};

Seam<SystemInfoHooks>& SystemInfoSeam();
inline const SystemInfoHooks& GetSystemInfoHooks() { return SystemInfoSeam().Get(); }

}  // namespace halvane

#endif  // KELCOM_SERVICES_SYSTEMINFOHOOKS_H_
