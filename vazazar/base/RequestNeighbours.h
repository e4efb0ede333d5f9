// The neighbours the request machinery calls: the telemetry metrics of page loads, the
// content security manager's redirect check, the "net-channel-event-sinks" and
// "net-content-sniffers" categories. Installed by kelcom/build/NeighbourWiring.cpp as each
// neighbour lands.
#ifndef VAZAZAR_BASE_REQUESTNEIGHBOURS_H_
#define VAZAZAR_BASE_REQUESTNEIGHBOURS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

// Declared only: the seam table includes this header beside families with their own URI type.
class bqIChannel;
class bqIRequest;
class bqIStreamListener;
class bqIChannelEventSink;

namespace halvane::net {

// One sample of a page-load metric ("http.requestPerPage"); aLabel is empty for unlabeled
// metrics.
struct LoadMetricSample {
  std::string mMetric;
  std::string mLabel;
  int64_t mValue = 0;
};

struct RequestHooks {
  // Records one sample of a telemetry metric. Default: kept in the recording sink below until
  // the telemetry subsystem installs its own.
  void (*recordLoadMetric)(const char* aMetric, const char* aLabel, int64_t aValue);
  // The content security manager's check of a channel being opened (aListener null for a
  // synchronous open); a failure refuses the load. Default: without the security manager no load
  // can be checked, so every one is refused with BQ_ERROR_NOT_IMPLEMENTED (noted once).
  bqresult (*checkChannelSecurity)(bqIChannel* aChannel, bqIStreamListener* aListener);
  // The unknown-type sniffer: the MIME type of the first bytes of a response.
  // Default: BQ_ERROR_NOT_IMPLEMENTED (no sniffer), and the type stays unknown.
  bqresult (*sniffUnknownType)(bqIRequest* aRequest, const uint8_t* aData, uint32_t aLength,
                               bqACString& aType);
  // The content sniffers of the "net-content-sniffers" category, asked in order; an empty
  // answer when none knows. Default: no sniffer is registered, empty.
  void (*sniffContent)(bqIRequest* aRequest, const uint8_t* aData, uint32_t aLength,
                       bqACString& aType);
  // The global redirect observers, in asking order: the content security manager
  // ("@halvane/contentsecuritymanager;1"), then the "net-channel-event-sinks" category's
  // members. Writes at most aMax sinks (each with a reference) and returns their number.
  // Default: none; the missing security manager is noted once.
  uint32_t (*globalRedirectSinks)(bqIChannelEventSink** aSinks, uint32_t aMax);
};

halvane::Seam<RequestHooks>& RequestSeam();
inline const RequestHooks& GetRequestHooks() { return RequestSeam().Get(); }

// The samples the default sink kept (at most the last 4096), oldest first; taking empties it.
std::vector<LoadMetricSample> TakeRecordedLoadMetrics();

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_REQUESTNEIGHBOURS_H_
