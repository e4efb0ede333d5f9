/*
 * Holds the uploader's shared hooks, with defaults that note the absent dependency and answer with
 * an error instead of sending anything.
 */
#include "toolkit/components/telemetry/TelemetryUploadHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace murkel {

namespace {

std::optional<CulvaneErrorKind> NoUrlParser(const std::string&, std::string*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the URL parser");
  return CulvaneErrorKind::BackendNotInitialized;
}

SendOutcome NoHttpLibrary(CulvaneRequest&&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the HTTP request library");
  return {std::nullopt, CulvaneErrorKind::BackendNotInitialized};
}

OhttpOutcome NoOhttp(PingUploadRequest&&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the telemetry glue's oblivious-HTTP upload");
  // The LibraryError kind makes upload_ping read the error and ignore the result beside it.
  return {OhttpOutcome::Kind::LibraryError, UploadResult::Unrecoverable(),
          CulvaneErrorKind::OhttpNotSupported};
}

// Constant initialisation makes the defaults available even to code that runs during static
// initialisation.
constinit halvane::Seam<TelemetryUploadHooks> sTelemetryUploadSeam({
    .parseUrl = NoUrlParser,
    .send = NoHttpLibrary,
    .ohttpUpload = NoOhttp,
});

}  // namespace

halvane::Seam<TelemetryUploadHooks>& TelemetryUploadSeam() { return sTelemetryUploadSeam; }

}  // namespace murkel
