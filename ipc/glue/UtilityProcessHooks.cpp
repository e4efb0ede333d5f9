/*
 * Supplies stand-by behaviour for the utility process's neighbours through one table of function
 * pointers behind a seam. Callers reach the table through UtilityProcessSeam, and installing
 * another table there redirects their later lookups. The fallbacks report absence by false, an
 * error code or empty data, except the script engine's start, which reports success.
 */
#include "ipc/glue/UtilityProcessHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::ipc {

namespace {

void NoAnnotation(const char*, const char*) { HLV_NOTE_MISSING_NEIGHBOUR("the crash reporter"); }
bool NoReleaseData() { return false; }
bool NoDllServices() { return false; }
bool NoProfiler(int32_t, UntypedEndpoint*) { return false; }
void NoQuit(uint32_t, int32_t) { HLV_NOTE_MISSING_NEIGHBOUR("application start-up (quit)"); }
const char* ScriptEngineStarts() { return nullptr; }
void NoScriptEngine() {}
void NoTelemetry(int32_t, const char*) {}
void NoHistogram(uint32_t, uint32_t) {}
void NoFlush(bqCString* aData) { aData->Truncate(); }
bool NoPluginService(bqCString*) { return false; }
HRESULT NoMediaFoundation() { return E_NOTIMPL; }
void NoMediaFoundationShutdown() {}

// Each member needs an entry: one left out would be null, and the host and manager call these
// pointers without testing them.
constinit halvane::Seam<UtilityProcessHooks> sUtilityProcessSeam({
    .annotateStaticText = NoAnnotation,
    .canRecordReleaseData = NoReleaseData,
    .dllServicesReadyForBackground = NoDllServices,
    .profilerEndpointForChild = NoProfiler,
    .quitApplication = NoQuit,
    .initScriptEngine = ScriptEngineStarts,
    .shutDownScriptEngine = NoScriptEngine,
    .childTelemetry = NoTelemetry,
    .accumulateHistogram = NoHistogram,
    .flushTelemetry = NoFlush,
    .widevineL1Path = NoPluginService,
    .mfStartup = NoMediaFoundation,
    .mfShutdown = NoMediaFoundationShutdown,
});

}  // namespace

halvane::Seam<UtilityProcessHooks>& UtilityProcessSeam() { return sUtilityProcessSeam; }

}  // namespace halvane::ipc
