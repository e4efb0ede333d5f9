// The uploader's seam to what sends a ping: the URL parser, the HTTP request library's send and
// the telemetry glue's oblivious-HTTP upload. Networking and the telemetry glue install them;
// until then the URL parser and the sender answer BackendNotInitialized (a failure the SDK
// retries) and the oblivious-HTTP path OhttpNotSupported.
#ifndef TOOLKIT_COMPONENTS_TELEMETRY_TELEMETRYUPLOADHOOKS_H_
#define TOOLKIT_COMPONENTS_TELEMETRY_TELEMETRYUPLOADHOOKS_H_

#include <optional>
#include <string>

#include "kelcom/base/Seam.h"
#include "toolkit/components/telemetry/CulvaneUploader.h"

namespace murkel {

// A send's outcome: a response status, or a library error.
struct SendOutcome {
  std::optional<uint16_t> status;
  CulvaneErrorKind error = CulvaneErrorKind::BackendError;
};

// The oblivious-HTTP upload's outcome: the SDK's result, a library error, or another failure.
struct OhttpOutcome {
  enum class Kind { Result, LibraryError, OtherFailure };
  Kind kind;
  UploadResult result = UploadResult::Unrecoverable();
  CulvaneErrorKind error = CulvaneErrorKind::BackendError;
};

struct TelemetryUploadHooks {
  // Parses aUrl; on success fills *aDebugRendering and answers nothing, else the error kind
  // (UrlError for a URL that does not parse; BackendNotInitialized without a URL parser).
  std::optional<CulvaneErrorKind> (*parseUrl)(const std::string& aUrl,
                                              std::string* aDebugRendering);
  // Sends the request on the calling thread and waits for the answer; BackendNotInitialized
  // without the HTTP request library.
  SendOutcome (*send)(CulvaneRequest&& aRequest);
  // Sends the ping through an oblivious-HTTP relay; OhttpNotSupported without the glue.
  OhttpOutcome (*ohttpUpload)(PingUploadRequest&& aRequest);
};

halvane::Seam<TelemetryUploadHooks>& TelemetryUploadSeam();
inline const TelemetryUploadHooks& GetTelemetryUploadHooks() { return TelemetryUploadSeam().Get(); }

}  // namespace murkel

#endif  // TOOLKIT_COMPONENTS_TELEMETRY_TELEMETRYUPLOADHOOKS_H_
