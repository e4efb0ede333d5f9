// The telemetry ping uploader: the telemetry SDK hands it each ping that is ready to go, on its
// upload thread, and acts on the result. Pings are sent only when the test port preference or a
// debug tag asks for it; otherwise the uploader reports success without sending anything. The
// HTTP request library, the URL parser and the oblivious-HTTP upload are reached through
// TelemetryUploadHooks.
#ifndef TOOLKIT_COMPONENTS_TELEMETRY_CULVANEUPLOADER_H_
#define TOOLKIT_COMPONENTS_TELEMETRY_CULVANEUPLOADER_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace murkel {

// The SDK's upload request, taken over by the uploader for the call.
struct PingUploadRequest {
  std::string url;
  std::vector<uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool body_has_info_sections = false;
  std::string ping_name;
  std::vector<std::string> uploader_capabilities;
};

struct UploadResult {
  enum class Kind { RecoverableFailure, UnrecoverableFailure, Incapable, HttpStatus, Done };
  Kind kind;
  int32_t code = 0;  // HttpStatus only

  static UploadResult Recoverable() { return {Kind::RecoverableFailure}; }
  static UploadResult Unrecoverable() { return {Kind::UnrecoverableFailure}; }
  static UploadResult Incapable() { return {Kind::Incapable}; }
  static UploadResult Status(int32_t aCode) { return {Kind::HttpStatus, aCode}; }
  static UploadResult Done() { return {Kind::Done}; }
  bool operator==(const UploadResult&) const = default;
};

// The HTTP request library's error kinds, in the order of their numbers.
enum class CulvaneErrorKind {
  RequestHeaderError,
  BackendError,
  NetworkError,
  BackendAlreadyInitialized,
  BackendNotInitialized,
  SetBackendError,
  UrlError,
  NonTlsUrl,
  OhttpChannelNotConfigured,
  OhttpConfigFetchFailed,
  OhttpRequestError,
  OhttpResponseError,
  OhttpNotSupported,
};

UploadResult ResultForError(CulvaneErrorKind aKind);

// The request the uploader builds: POST, the parsed URL (as the URL library's debug rendering
// of it), the body and the headers in insertion order, names in lower case.
struct CulvaneRequest {
  std::string method = "POST";
  std::string url;
  std::string urlDebug;
  std::vector<uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The name in ASCII lower case; false when a byte is not an RFC 7230 token character.
  static bool validate_header_name(const std::string& aName, std::string* aLowerName);
};

class CulvaneUploader {
 public:
  static const char* DebugDescription() { return "CulvaneUploader"; }
  UploadResult upload_ping(PingUploadRequest aRequest) const;
};

}  // namespace murkel

#endif  // TOOLKIT_COMPONENTS_TELEMETRY_CULVANEUPLOADER_H_
