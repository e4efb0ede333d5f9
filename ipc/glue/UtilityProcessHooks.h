// What the utility process code asks of neighbours that are not in the tree yet: the crash
// reporter's static annotations, telemetry, the profiler's child actor, application start-up's
// quit, the script engine of the generic kind, the media plug-in service and Media Foundation.
#ifndef IPC_GLUE_UTILITYPROCESSHOOKS_H_
#define IPC_GLUE_UTILITYPROCESSHOOKS_H_

#include <stdint.h>

#include "ipc/glue/Endpoint.h"
#include "kelcom/base/Seam.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/wintypes.h"

namespace halvane::ipc {

struct UtilityProcessHooks {
  // Records a static crash annotation (such as "UtilityProcessStatus"); without the crash
  // reporter it is noted as missing and dropped.
  void (*annotateStaticText)(const char* aName, const char* aValue);
  // Whether telemetry may record release data; false without telemetry.
  bool (*canRecordReleaseData)();
  // Whether the process-wide DLL services are ready for background processing; false without
  // them.
  bool (*dllServicesReadyForBackground)();
  // The profiler's top-level actor for the child aPid: false (and no endpoint) without a
  // profiler.
  bool (*profilerEndpointForChild)(int32_t aPid, UntypedEndpoint* aEndpoint);
  // Asks application start-up to quit in aMode with aExitCode; without it, noted as missing.
  void (*quitApplication)(uint32_t aMode, int32_t aExitCode);
  // Starts the script engine of the generic kind: null on success, else the failure text. Until
  // the script engine exists it does nothing and succeeds.
  const char* (*initScriptEngine)();
  void (*shutDownScriptEngine)();
  // Telemetry's intake of what a child sent (aWhat names the message); without telemetry,
  // dropped (nothing acts on it).
  void (*childTelemetry)(int32_t aProcessId, const char* aWhat);
  // The child's test probe: a sample into a legacy histogram; without telemetry, dropped.
  void (*accumulateHistogram)(uint32_t aId, uint32_t aSample);
  // The child's flushed telemetry data; empty without telemetry.
  void (*flushTelemetry)(bqCString* aData);
  // The Widevine L1 directory of the media plug-in service: false without the service.
  bool (*widevineL1Path)(bqCString* aPath);
  // MFStartup through its loader; E_NOTIMPL here, where the loader finds nothing.
  HRESULT (*mfStartup)();
  void (*mfShutdown)();
};
halvane::Seam<UtilityProcessHooks>& UtilityProcessSeam();
inline const UtilityProcessHooks& GetUtilityProcessHooks() { return UtilityProcessSeam().Get(); }

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSHOOKS_H_
