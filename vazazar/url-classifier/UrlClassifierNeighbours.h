// The neighbours URL classification calls that are not part of the tree yet: the classifier
// database service with its "URL Classifier" thread and the URI classifier, the browsing
// contexts and content-blocking log of the channel's window, the extension policies, the
// exception-list service (a script component), and telemetry. Installed by
// kelcom/build/NeighbourWiring.cpp as each neighbour lands; tests install doubles.
#ifndef VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERNEIGHBOURS_H_
#define VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERNEIGHBOURS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

// Declared only: the seam table includes this header beside families with their own URI type.
class bqIChannel;
class bqIEventTarget;
class bqIURI;
class bqIURIClassifier;
class bqIUrlClassifierExceptionListService;
namespace halvane::permissions {
class bqIPrincipal;
}

namespace halvane::net {

using ClassifierStringArray = bqTArray<bqCString>;

// One lookup result of a table: the complete hash that matched.
struct ClassifierLookupResult {
  uint8_t mCompleteHash[32] = {};
};

// What the extension policies say of an extension that made a load.
struct ClassifierExtensionPolicy {
  bqCString mId;
  bqCString mName;
  bqCString mVersion;
  bool mHasRecommendedState = false;
};

// One telemetry sample: kind "event", "counter", "timing" or "ping", the metric's name and its
// label, value or extras ("addon_id=a,addon_version=1,...").
struct ClassifierTelemetrySample {
  std::string mKind;
  std::string mName;
  std::string mDetail;
};

struct UrlClassifierHooks {
  // The classifier database service's "URL Classifier" thread; null without the service.
  // Default: null (noted once), so no classification can start.
  bqIEventTarget* (*classifierThread)();
  // Whether the database worker can be had (creating the service). Default: false.
  bool (*haveDatabaseWorker)();
  // Looks fragments up in one table (classifier thread). Default: BQ_ERROR_NOT_AVAILABLE.
  bqresult (*lookupFragmentsInTable)(const ClassifierStringArray& aFragments,
                                     const bqACString& aTable,
                                     bqTArray<ClassifierLookupResult>& aResults);
  // The lookup key of a URI (the classifier utilities). Default: BQ_ERROR_NOT_AVAILABLE.
  bqresult (*keyForURI)(bqIURI* aURI, bqACString& aKey);
  // The lookup fragments of a key spec, ordinary or of the pairwise entity-list form
  // (classifier thread). Default: the key alone.
  void (*computeLookupFragments)(const bqACString& aKey, bool aEntitylist,
                                 ClassifierStringArray& aFragments);
  // The URI classifier service. Default: BQ_ERROR_FACTORY_NOT_REGISTERED.
  bqresult (*getURIClassifier)(bqIURIClassifier** aResult);

  // The load info's isThirdPartyContextToTopWindow. Default: false (noted once).
  bool (*isThirdPartyContextToTopWindow)(bqIChannel* aChannel);
  // The URI of the document of the top window of the channel's browsing context.
  // Default: BQ_ERROR_FAILURE (no browsing contexts).
  bqresult (*topLevelWindowURI)(bqIChannel* aChannel, bqIURI** aURI);
  // Records a content-blocking event in the log of the channel's window. Default: noted once.
  void (*notifyContentBlockingEvent)(bqIChannel* aChannel, uint32_t aEvent, bool aFlag);
  // The cookie-jar settings' isOnContentBlockingAllowList. Default: false.
  bool (*isOnContentBlockingAllowList)(bqIChannel* aChannel);
  // Whether the user overrode content blocking for the principal's site.
  // Default: BQ_ERROR_NOT_AVAILABLE.
  bqresult (*isPrincipalOnContentBlockingAllowList)(permissions::bqIPrincipal* aPrincipal,
                                                    bool aPrivateBrowsing, bool* aResult);
  // The per-site scoped boolean preference of the channel's browsing context; false when it
  // cannot be had (the static preference is used then). Default: false.
  bool (*scopedBoolPref)(uint8_t aSelector, bqIChannel* aChannel, bool* aValue);
  // Whether the loading principal's extension may load aURI. Default: false.
  bool (*principalAddonAllowsLoad)(permissions::bqIPrincipal* aPrincipal, bqIURI* aURI);
  // Whether the triggering or loading principal is an (expanded) add-on principal.
  // Default: false.
  bool (*isAddonLoad)(bqIChannel* aChannel);
  // The extension policy behind the load; false when there is none. Default: false.
  bool (*extensionPolicyForChannel)(bqIChannel* aChannel, ClassifierExtensionPolicy& aPolicy);
  // Whether the channel's browsing context and its top window context are alive; when they
  // are, *aWebApp says whether the top document's principal is in aWebAppDomains.
  // Default: false (noted once).
  bool (*emailTrackingTopWindow)(bqIChannel* aChannel, const bqACString& aWebAppDomains,
                                 bool* aWebApp);
  // The exception-list service "@halvane/url-classifier/exception-list-service;1".
  // Default: the component manager's answer (the script component is not registered yet).
  bqresult (*getExceptionListService)(bqIUrlClassifierExceptionListService** aResult);
  // One telemetry sample. Default: kept in the recording sink below.
  void (*recordTelemetry)(const ClassifierTelemetrySample& aSample);
};

halvane::Seam<UrlClassifierHooks>& UrlClassifierSeam();
inline const UrlClassifierHooks& GetUrlClassifierHooks() { return UrlClassifierSeam().Get(); }

// The samples the default sink kept (at most the last 4096), oldest first; taking empties it.
std::vector<ClassifierTelemetrySample> TakeRecordedClassifierTelemetry();

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERNEIGHBOURS_H_
