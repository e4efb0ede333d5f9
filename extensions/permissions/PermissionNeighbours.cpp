/*
 * Holds the hook table through which permission code reaches content processes, browsing history
 * and metrics, filled with defaults that act as if none of these existed. Queries report nothing
 * found, sends return an error code, and metric calls only leave a diagnostic note. Callers read
 * the table through the one seam object defined here.
 */
#include "extensions/permissions/PermissionNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::permissions {

namespace {

void NoLiveProcesses(std::vector<uint64_t>& aProcesses) { aProcesses.clear(); }
bool NoPermissionKey(uint64_t, const std::string&) { return false; }
bqresult NoContentProtocol(uint64_t, const IPCPermission&) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult NoContentProtocolClear(uint64_t) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult NoHistory(const std::string&, std::vector<std::string>& aURIs) {
  aURIs.clear();
  return BQ_ERROR_NOT_AVAILABLE;
}
bqresult NoBrowsingContexts(bqISupports*, uint64_t*) { return BQ_ERROR_NO_INTERFACE; }
// On false the out parameter stays unwritten, so a caller may read the process id only after a
// true result.
bool NoHostingProcess(uint64_t, uint64_t*) { return false; }
bqresult NoSetBrowserPermission(uint64_t, const std::string&, const std::string&, uint32_t,
                                uint64_t, bool) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult NoClearBrowserPermissions(uint64_t, uint64_t, uint32_t) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
void NoMetrics(const char*, uint32_t) { HLV_NOTE_MISSING_NEIGHBOUR("the telemetry metric API"); }
void NoDistribution(const char*, int64_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the telemetry metric API");
}
void NoLabelledCounter(const char*, const std::string&, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the telemetry metric API");
}

// constinit rules out run-time initialisation, so the table is ready even for other static
// constructors. The designated initialisers must keep the member order of PermissionHooks.
constinit halvane::Seam<PermissionHooks> sPermissionSeam({
    .collectLiveProcesses = NoLiveProcesses,
    .hasPermissionKey = NoPermissionKey,
    .sendAddPermission = NoContentProtocol,
    .sendRemoveAllPermissions = NoContentProtocolClear,
    .queryHistoryURIs = NoHistory,
    .browserIdOfDiscardedContext = NoBrowsingContexts,
    .hostingProcessOfBrowser = NoHostingProcess,
    .sendSetBrowserPermission = NoSetBrowserPermission,
    .sendClearBrowserPermissions = NoClearBrowserPermissions,
    .addCounter = NoMetrics,
    .accumulateDistribution = NoDistribution,
    .addLabelledCounter = NoLabelledCounter,
});

}  // namespace

halvane::Seam<PermissionHooks>& PermissionSeam() { return sPermissionSeam; }

}  // namespace halvane::permissions
