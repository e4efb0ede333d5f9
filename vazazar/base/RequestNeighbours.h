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
};

halvane::Seam<RequestHooks>& RequestSeam();
inline const RequestHooks& GetRequestHooks() { return RequestSeam().Get(); }

// The samples the default sink kept (at most the last 4096), oldest first; taking empties it.
std::vector<LoadMetricSample> TakeRecordedLoadMetrics();

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_REQUESTNEIGHBOURS_H_
