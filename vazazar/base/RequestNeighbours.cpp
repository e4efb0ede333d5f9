/*
 * Holds the table of hooks through which request code reaches its neighbours, filled here with
 * defaults. Most defaults refuse or answer with nothing, while the metric default keeps samples in
 * a queue that TakeRecordedLoadMetrics empties. Recording and taking share one lock, so they may
 * run on different threads.
 */
#include "vazazar/base/RequestNeighbours.h"

#include <deque>

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::net {

namespace {

// Bounds the memory used when nobody takes the samples: with 4096 held, the next one pushes out
// the oldest.
constexpr size_t kMaxRecordedSamples = 4096;

halvane::detail::MutexImpl& SinkLock() {
  static halvane::detail::MutexImpl sLock;
  return sLock;
}

std::deque<LoadMetricSample>& Sink() {
  static std::deque<LoadMetricSample> sSamples;
  return sSamples;
}

void RecordInSink(const char* aMetric, const char* aLabel, int64_t aValue) {
  halvane::detail::MutexAutoLock guard(SinkLock());
  if (Sink().size() == kMaxRecordedSamples) {
    Sink().pop_front();
  }
  // The sample copies both texts into strings, so the caller's pointers need not outlive the call.
  // A null label becomes "" because a std::string must not be built from null.
  Sink().push_back({aMetric, aLabel ? aLabel : "", aValue});
}

bqresult RefuseWithoutSecurityManager(bqIChannel*, bqIStreamListener*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content security manager");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoUnknownTypeSniffer(bqIRequest*, const uint8_t*, uint32_t, bqACString&) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoContentSniffers(bqIRequest*, const uint8_t*, uint32_t, bqACString& aType) {
  aType.Truncate();
}

uint32_t NoGlobalRedirectSinks(bqIChannelEventSink**, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content security manager's redirect check");
  return 0;
}

// constinit has the table initialised at compile time, so static initialisers elsewhere can
// already use it.
constinit halvane::Seam<RequestHooks> sRequestSeam({
    .recordLoadMetric = RecordInSink,
    .checkChannelSecurity = RefuseWithoutSecurityManager,
    .sniffUnknownType = NoUnknownTypeSniffer,
    .sniffContent = NoContentSniffers,
    .globalRedirectSinks = NoGlobalRedirectSinks,
});

}  // namespace

halvane::Seam<RequestHooks>& RequestSeam() { return sRequestSeam; }

std::vector<LoadMetricSample> TakeRecordedLoadMetrics() {
  halvane::detail::MutexAutoLock guard(SinkLock());
  std::vector<LoadMetricSample> out(Sink().begin(), Sink().end());
  Sink().clear();
  return out;
}

}  // namespace halvane::net
