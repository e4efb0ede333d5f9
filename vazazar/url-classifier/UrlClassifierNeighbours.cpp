/*
 * Supplies the default table of hooks through which URL classification reaches the services around
 * it, and hands out the seam that holds this table. The defaults for lookups, policies and windows
 * refuse or answer false or null, so a caller gets an ordinary failure path and needs no null
 * check on the hook itself. Telemetry is the exception: its default stores samples in a bounded
 * queue, shared under one mutex by the recording hook and TakeRecordedClassifierTelemetry.
 */
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"

#include <deque>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/url-classifier/UrlClassifierInterfaces.h"

namespace halvane::net {

namespace {

constexpr size_t kMaxRecordedSamples = 4096;

// A function-local static is built on the first call, and C++ makes that first call thread-safe.
// Hold this lock around each use of TelemetrySink, since the deque has no locking of its own.
halvane::detail::MutexImpl& TelemetryLock() {
  static halvane::detail::MutexImpl sLock;
  return sLock;
}

std::deque<ClassifierTelemetrySample>& TelemetrySink() {
  static std::deque<ClassifierTelemetrySample> sSamples;
  return sSamples;
}

void RecordTelemetryInSink(const ClassifierTelemetrySample& aSample) {
  halvane::detail::MutexAutoLock guard(TelemetryLock());
  // Makes room before adding: with 4096 samples held, the next one pushes out the oldest and the
  // size stays 4096. Testing for equality is enough because samples are added only here, one at a
  // time under the lock.
  if (TelemetrySink().size() == kMaxRecordedSamples) {
    TelemetrySink().pop_front();
  }
  TelemetrySink().push_back(aSample);
}

bqIEventTarget* NoClassifierThread() {
  HLV_NOTE_MISSING_NEIGHBOUR("the URL-classifier database service");
  return nullptr;
}
bool NoDatabaseWorker() { return false; }
bqresult NoTableLookup(const bqCStringArray&, const bqACString&,
                       bqTArray<ClassifierLookupResult>&) {
  return BQ_ERROR_NOT_AVAILABLE;
}
bqresult NoKeyForURI(bqIURI*, bqACString&) { return BQ_ERROR_NOT_AVAILABLE; }
// Ignores the entity-list flag and appends to aFragments without clearing it, so whatever the
// caller already put there stays.
void KeyAsOnlyFragment(const bqACString& aKey, bool, bqCStringArray& aFragments) {
  aFragments.AppendElement(bqCString(aKey));
}
bqresult NoURIClassifier(bqIURIClassifier**) { return BQ_ERROR_FACTORY_NOT_REGISTERED; }
bool NoThirdPartyAnswer(bqIChannel*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the load info's third-party state (HTTP channels)");
  return false;
}
bqresult NoTopLevelWindow(bqIChannel*, bqIURI**) { return BQ_ERROR_FAILURE; }
void NoContentBlockingLog(bqIChannel*, uint32_t, bool) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content-blocking log of windows");
}
bool NotAllowListed(bqIChannel*) { return false; }
bqresult NoAllowList(permissions::bqIPrincipal*, bool, bool*) { return BQ_ERROR_NOT_AVAILABLE; }
bool NoScopedPref(uint8_t, bqIChannel*, bool*) { return false; }
bool NoAddonAllowance(permissions::bqIPrincipal*, bqIURI*) { return false; }
bool NotAnAddonLoad(bqIChannel*) { return false; }
bool NoExtensionPolicy(bqIChannel*, ClassifierExtensionPolicy&) { return false; }
bool NoBrowsingContext(bqIChannel*, const bqACString&, bool*) {
  HLV_NOTE_MISSING_NEIGHBOUR("browsing contexts (e-mail tracker counting)");
  return false;
}
bqresult ExceptionListServiceByContract(bqIUrlClassifierExceptionListService** aResult) {
  return CallGetService("@halvane/url-classifier/exception-list-service;1", aResult);
}

// constinit has the table initialised at compile time, so code running during static
// initialisation can already use it. Designated initialisers must follow the member order of
// UrlClassifierHooks, and a hook left out here would be a null function pointer.
constinit halvane::Seam<UrlClassifierHooks> sUrlClassifierSeam({
    .classifierThread = NoClassifierThread,
    .haveDatabaseWorker = NoDatabaseWorker,
    .lookupFragmentsInTable = NoTableLookup,
    .keyForURI = NoKeyForURI,
    .computeLookupFragments = KeyAsOnlyFragment,
    .getURIClassifier = NoURIClassifier,
    .isThirdPartyContextToTopWindow = NoThirdPartyAnswer,
    .topLevelWindowURI = NoTopLevelWindow,
    .notifyContentBlockingEvent = NoContentBlockingLog,
    .isOnContentBlockingAllowList = NotAllowListed,
    .isPrincipalOnContentBlockingAllowList = NoAllowList,
    .scopedBoolPref = NoScopedPref,
    .principalAddonAllowsLoad = NoAddonAllowance,
    .isAddonLoad = NotAnAddonLoad,
    .extensionPolicyForChannel = NoExtensionPolicy,
    .emailTrackingTopWindow = NoBrowsingContext,
    .getExceptionListService = ExceptionListServiceByContract,
    .recordTelemetry = RecordTelemetryInSink,
});

}  // namespace

halvane::Seam<UrlClassifierHooks>& UrlClassifierSeam() { return sUrlClassifierSeam; }

std::vector<ClassifierTelemetrySample> TakeRecordedClassifierTelemetry() {
  // One lock covers both the copy and the clear; a sample recorded between them would otherwise be
  // erased without being returned.
  halvane::detail::MutexAutoLock guard(TelemetryLock());
  std::vector<ClassifierTelemetrySample> out(TelemetrySink().begin(), TelemetrySink().end());
  TelemetrySink().clear();
  return out;
}

}  // namespace halvane::net
