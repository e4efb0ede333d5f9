/*
 * Turns one failed or empty archive load into at most one telemetry event. RecordZeroLengthEvent
 * drops the load early when recording is off or its tab is gone, shortens the spec to the
 * archive's name plus entry path, and lets ChooseMetric pick a metric from the suffix, the status
 * and the archive. A null metric drops the event; otherwise it goes out through the archive
 * protocol hooks. No state is kept between calls.
 */
#include "vazazar/protocol/jar/ZeroByteLoadTelemetry.h"

#include <string>
#include <string_view>

#include "kelcom/containers/ResultCodes.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"

namespace halvane::net {
namespace {

// Each kind has one constant of static lifetime, so ChooseMetric can hand out its address and use
// null for "skip".
struct Metric {
  const char* mName;
  uint32_t mId;
};
constexpr Metric kCss = {"load_css", 4502};
constexpr Metric kDtd = {"load_dtd", 4503};
constexpr Metric kFtl = {"load_ftl", 4504};
constexpr Metric kHtml = {"load_html", 4505};
constexpr Metric kJs = {"load_js", 4506};
constexpr Metric kJson = {"load_json", 4507};
constexpr Metric kOthers = {"load_others", 4508};
constexpr Metric kPng = {"load_png", 4509};
constexpr Metric kProperties = {"load_properties", 4510};
constexpr Metric kSvg = {"load_svg", 4511};
constexpr Metric kXhtml = {"load_xhtml", 4512};
constexpr Metric kXml = {"load_xml", 4513};

bool EndsWith(std::string_view aText, std::string_view aSuffix) {
  // The size test must come first: for a text shorter than the suffix the unsigned subtraction
  // would wrap around.
  return aText.size() >= aSuffix.size() &&
         aText.compare(aText.size() - aSuffix.size(), aSuffix.size(), aSuffix) == 0;
}

// The archive's own file name followed by the entry path: "omni.ja!/chrome/x.ftl".
std::string FileNameOf(std::string_view aSpec) {
  const size_t delimiter = aSpec.find("!/");
  if (delimiter == std::string_view::npos) {
    return std::string(aSpec);
  }
  const size_t slash = aSpec.rfind('/', delimiter);
  return std::string(aSpec.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

// The metric of a file name, or null when its kind's rule skips the event.
const Metric* ChooseMetric(const std::string& aName, bqresult aStatus) {
  const bool isTest = aName.find("test_empty_file.zip!") != std::string::npos;
  // rfind with position 0 can match only at the start, so another archive that holds an omni.ja
  // entry does not count.
  const bool inOmni = aName.rfind("omni.ja!", 0) == 0;
  if (EndsWith(aName, ".ftl")) {
    // A missing .ftl is dropped, except in the test archive: "omni.ja!/x.ftl" with
    // BQ_ERROR_FILE_NOT_FOUND gives null, "test_empty_file.zip!/x.ftl" gives kFtl.
    return aStatus == BQ_ERROR_FILE_NOT_FOUND && !isTest ? nullptr : &kFtl;
  }
  if (EndsWith(aName, ".dtd")) {
    return !isTest && aName.rfind("omni.ja!/res/dtd", 0) == 0 ? nullptr : &kDtd;
  }
  if (EndsWith(aName, ".properties")) {
    return &kProperties;
  }
  if (EndsWith(aName, ".js") || EndsWith(aName, ".mjs")) {
    return !isTest && !inOmni ? nullptr : &kJs;
  }
  if (EndsWith(aName, ".xml")) {
    return &kXml;
  }
  if (EndsWith(aName, ".xhtml")) {
    // Unlike the .js rule, this one makes no exception for the test archive: entries outside
    // omni.ja are dropped.
    return aStatus == BQ_ERROR_PARSED_DATA_CACHED || !inOmni ? nullptr : &kXhtml;
  }
  if (EndsWith(aName, ".css")) {
    return aStatus == BQ_BINDING_ABORTED || (!inOmni && aStatus == BQ_ERROR_CORRUPTED_CONTENT)
               ? nullptr
               : &kCss;
  }
  if (EndsWith(aName, ".json")) {
    return aStatus == BQ_ERROR_FILE_NOT_FOUND && !isTest ? nullptr : &kJson;
  }
  if (EndsWith(aName, ".html")) {
    return !inOmni || (aStatus == BQ_ERROR_FAILURE &&
                       aName ==
                           "omni.ja!/chrome/browser/res/newtab/prerendered/"
                           "hearthfeed-noscripts.html")
               ? nullptr
               : &kHtml;
  }
  if (EndsWith(aName, ".png")) {
    return aStatus == BQ_BINDING_ABORTED || !inOmni ? nullptr : &kPng;
  }
  if (EndsWith(aName, ".svg")) {
    return aStatus == BQ_BINDING_ABORTED || !inOmni ? nullptr : &kSvg;
  }
  // Names without a listed suffix count within omni.ja, save an aborted .ico; the test archive
  // overrides both limits.
  const bool skip =
      !isTest && (!inOmni || (aStatus == BQ_BINDING_ABORTED && EndsWith(aName, ".ico")));
  return skip ? nullptr : &kOthers;
}

}  // namespace

void RecordZeroLengthEvent(bool aIsSync, const bqACString& aSpec, bqresult aStatus, bool aCanceled,
                           const bqACString& aCancelReason, bqILoadInfo* aLoadInfo) {
  if (!JarRecordFailureReason()) {
    return;
  }
  const ArchiveProtocolHooks& hooks = GetArchiveProtocolHooks();
  if (aCanceled && hooks.isTargetBrowsingContextDiscarded(aLoadInfo)) {
    return;  // the tab went away; its loads' failures say nothing about the archive
  }
  const std::string fileName = FileNameOf(std::string_view(aSpec.Data(), aSpec.Length()));
  const Metric* metric = ChooseMetric(fileName, aStatus);
  if (!metric) {
    return;
  }
  bqAutoCString status;
  ResultCodeToName(aStatus, status);
  ZeroByteLoadEvent event;
  event.mMetric = metric->mName;
  event.mMetricId = metric->mId;
  event.mExtras = {
      {"cancel_reason", std::string(aCancelReason.Data(), aCancelReason.Length())},
      {"cancelled", aCanceled ? "true" : "false"},
      {"file_name", fileName},
      {"status", std::string(status.Data(), status.Length())},
      {"sync", aIsSync ? "true" : "false"},
  };
  hooks.recordZeroByteLoad(event);
}

}  // namespace halvane::net
