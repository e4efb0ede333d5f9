/*
 * Decides what happens to a telemetry ping and, where it is to be sent, builds the HTTP request.
 * upload_ping first rules out unknown capabilities, late shutdown and pings that only need a
 * pretended success; what is left goes to the oblivious-HTTP hook or to DirectUpload. DirectUpload
 * parses the URL, adds the headers and calls the send hook. Library errors from either route pass
 * through ResultForError, which settles whether the SDK may try again.
 */
#include "toolkit/components/telemetry/CulvaneUploader.h"

#include <string.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "toolkit/components/telemetry/TelemetryUploadHooks.h"

namespace murkel {

namespace {

halvane::LazyLogModuleHandle sLog("murkel::net::uploader");

bool TooLateToSend() {
  return halvane::AppShutdown::HasReachedPhase(halvane::ShutdownPhase::AppShutdownNetTeardown);
}

bool IsTokenChar(unsigned char aChar) {
  if ((aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') ||
      (aChar >= '0' && aChar <= '9')) {
    return true;
  }
  // strchr also matches the terminating zero of its string, so a zero byte has to be excluded
  // separately.
  return strchr("!#$%&'*+-.^_`|~", aChar) != nullptr && aChar != 0;
}

// Printable ASCII or a tab.
bool IsValidHeaderValue(const std::string& aValue) {
  for (unsigned char c : aValue) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string TrimWhitespace(const std::string& aValue) {
  static const char kWhitespace[] = " \t\n\v\f\r";
  const size_t start = aValue.find_first_not_of(kWhitespace);
  // Text made up of whitespace alone has no first character to keep and becomes empty.
  if (start == std::string::npos) return std::string();
  const size_t end = aValue.find_last_not_of(kWhitespace);
  return aValue.substr(start, end - start + 1);
}

bool EqualsIgnoringAsciiCase(const std::string& aA, const std::string& aB) {
  return aA.size() == aB.size() && strncasecmp(aA.data(), aB.data(), aA.size()) == 0;
}

// Adds the ping's headers in order; the error when a value is not allowed.
std::optional<CulvaneErrorKind> AddHeaders(
    CulvaneRequest& aRequest, std::vector<std::pair<std::string, std::string>>&& aHeaders) {
  // Names match without regard to case, and a repeat replaces the value in place: "X-A: 1"
  // followed by "x-a: 2" leaves one header, x-a with value 2, at its first position.
  for (auto& [name, value] : aHeaders) {
    auto existing = aRequest.headers.begin();
    for (; existing != aRequest.headers.end(); ++existing) {
      if (EqualsIgnoringAsciiCase(existing->first, name)) break;
    }
    if (existing != aRequest.headers.end()) {
      // A repeated header is checked before trimming, so a trailing newline is an error here,
      // while a first occurrence is trimmed before its check.
      if (!IsValidHeaderValue(value)) return CulvaneErrorKind::RequestHeaderError;
      existing->second = TrimWhitespace(value);
      continue;
    }
    std::string lowerName;
    if (!CulvaneRequest::validate_header_name(name, &lowerName)) {
      // The SDK only hands over token names; anything else is a broken caller.
      HLV_CRASH_UNSAFE_PRINTF("Illegal locally specified header %s",
                              ("RequestHeaderError(" + name + ")").c_str());
    }
    std::string trimmed = TrimWhitespace(value);
    if (!IsValidHeaderValue(trimmed)) return CulvaneErrorKind::RequestHeaderError;
    aRequest.headers.emplace_back(std::move(lowerName), std::move(trimmed));
  }
  return std::nullopt;
}

UploadResult DirectUpload(PingUploadRequest&& aPing) {
  const TelemetryUploadHooks& hooks = GetTelemetryUploadHooks();
  CulvaneRequest request;
  // Parsing comes before the URL is moved into the request, since the hook reads it from the ping;
  // it also fills the text that the log line prints.
  if (std::optional<CulvaneErrorKind> error = hooks.parseUrl(aPing.url, &request.urlDebug)) {
    return ResultForError(*error);
  }
  HLV_LOG(sLog, halvane::LogLevel::Info, "Murkel culvane uploader uploading to %s",
          request.urlDebug.c_str());
  request.url = std::move(aPing.url);
  request.body = std::move(aPing.body);
  if (std::optional<CulvaneErrorKind> error = AddHeaders(request, std::move(aPing.headers))) {
    return ResultForError(*error);
  }
  const SendOutcome outcome = hooks.send(std::move(request));
  // A status counts as an answer whatever its value, so a 500 is passed on as a status and not as
  // a failure. The error field matters only without one.
  if (outcome.status) {
    return UploadResult::Status(int32_t(*outcome.status));
  }
  return ResultForError(outcome.error);
}

}  // namespace

// Recoverable failures may be tried again. Unrecoverable ones are those that the same ping would
// meet again, such as a URL that does not parse.
UploadResult ResultForError(CulvaneErrorKind aKind) {
  switch (aKind) {
    case CulvaneErrorKind::RequestHeaderError:
    case CulvaneErrorKind::BackendError:
    case CulvaneErrorKind::NetworkError:
    case CulvaneErrorKind::BackendNotInitialized:
    case CulvaneErrorKind::SetBackendError:
    case CulvaneErrorKind::OhttpConfigFetchFailed:
    case CulvaneErrorKind::OhttpRequestError:
    case CulvaneErrorKind::OhttpResponseError:
      return UploadResult::Recoverable();
    case CulvaneErrorKind::BackendAlreadyInitialized:
    case CulvaneErrorKind::UrlError:
    case CulvaneErrorKind::NonTlsUrl:
    case CulvaneErrorKind::OhttpChannelNotConfigured:
    case CulvaneErrorKind::OhttpNotSupported:
      return UploadResult::Unrecoverable();
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind is not sorted into a group.
  return UploadResult::Unrecoverable();
}

bool CulvaneRequest::validate_header_name(const std::string& aName, std::string* aLowerName) {
  std::string lower;
  lower.reserve(aName.size());
  for (unsigned char c : aName) {
    if (!IsTokenChar(c)) return false;
    lower.push_back(char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  *aLowerName = std::move(lower);
  return true;
}

UploadResult CulvaneUploader::upload_ping(PingUploadRequest aRequest) const {
  // Everything the request holds is released when it goes out of scope, on every path.
  PingUploadRequest ping = std::move(aRequest);
  bool wantsOhttp = false;
  if (!ping.uploader_capabilities.empty()) {
    // The only capability understood is a single "ohttp"; a second entry makes the ping Incapable
    // even if "ohttp" is among them.
    if (ping.uploader_capabilities.size() != 1 || ping.uploader_capabilities[0] != "ohttp") {
      return UploadResult::Incapable();
    }
    wantsOhttp = true;
  }
  if (TooLateToSend()) {
    return UploadResult::Done();
  }
  bool debugTagged = false;
  for (const auto& header : ping.headers) {
    // The name is compared exactly, so "x-debug-id" does not count as a tag.
    if (header.first == "X-Debug-ID") {
      debugTagged = true;
      break;
    }
  }
  const int32_t port = StaticPrefMirrors::telemetry_murkel_test_localhost_port();
  // A negative port always fakes success, 0 sends only tagged pings, and a positive port sends
  // every ping that gets this far.
  if (port < 0 || (port == 0 && !debugTagged)) {
    HLV_LOG(sLog, halvane::LogLevel::Info, "Murkel Ping uploader faking success");
    return UploadResult::Status(200);
  }
  // Oblivious HTTP applies only at port 0, which here means a tagged ping. With a test port, or
  // with info sections in the body, the ping goes out directly.
  if (port == 0 && wantsOhttp && !ping.body_has_info_sections) {
    OhttpOutcome outcome = GetTelemetryUploadHooks().ohttpUpload(std::move(ping));
    // The ping has been moved from, so every kind must return here and not fall through to
    // DirectUpload.
    switch (outcome.kind) {
      case OhttpOutcome::Kind::Result:
        return outcome.result;
      case OhttpOutcome::Kind::LibraryError:
        return ResultForError(outcome.error);
      case OhttpOutcome::Kind::OtherFailure:
        return UploadResult::Unrecoverable();
    }
  }
  return DirectUpload(std::move(ping));
}

}  // namespace murkel
