/*
 * Supplies the stand-by answers for the system-information hooks and the seam that holds them.
 * Hooks that return a bqresult answer BQ_ERROR_NOT_IMPLEMENTED, while the others give a neutral
 * result or do nothing. The seam is constinit, so it is ready before dynamic initializers run and
 * code there can already use it.
 */
#include "kelcom/services/SystemInfoHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane {

namespace {

bqresult NoOsTheme(bqACString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the look-and-feel (theme description)");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoLookAndFeelInt(int32_t, int32_t*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the look-and-feel (integer metrics)");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Nothing on this host runs with a package identity: this answer is a fact, not a guess.
bool NoPackageIdentity() { return false; }
void NoPackageFamilyName(bqAString& aName) { aName.Truncate(); }

// The masks are reset to their defaults, so mValid is false and a caller never sees leftovers from
// its own variable.
void NoHybridCoreMasks(HybridCoreMasks* aMasks) {
  HLV_NOTE_MISSING_NEIGHBOUR("the hybrid-core query of the IPC layer");
  *aMasks = HybridCoreMasks();
}

void NoCpuTelemetry(const ProcessInfo&, const HybridCoreMasks&, int32_t, int32_t, int32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry (CPU metrics)");
}

bqresult NoScriptAttribute(bqSystemInfoService*, SystemInfoAttribute, void*, void**) {
  HLV_NOTE_MISSING_NEIGHBOUR("the script engine (system-information promises)");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

constinit Seam<SystemInfoHooks> sSystemInfoSeam({
    .describeOsTheme = NoOsTheme,
    .lookAndFeelInt = NoLookAndFeelInt,
    .hasAppPackageIdentity = NoPackageIdentity,
    .packageFamilyName = NoPackageFamilyName,
    .hybridCoreMasks = NoHybridCoreMasks,
    .recordCpuTelemetry = NoCpuTelemetry,
    .scriptAttribute = NoScriptAttribute,
});

}  // namespace

Seam<SystemInfoHooks>& SystemInfoSeam() { return sSystemInfoSeam; }

}  // namespace halvane
