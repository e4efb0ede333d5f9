// The cookie code's seam to neighbours that are not part of the tree yet: the request's console
// and the networking string bundle, the trustworthiness of an origin (web security policies), the
// third-party utility and the third-party cookie blocking exception list (privacy protections),
// the telemetry metric API, the clock and the permission manager's cookie answers.
// Main thread, except nowMicros and the metric slots (any thread that handles cookies).
#ifndef VAZAZAR_COOKIE_COOKIENEIGHBOURS_H_
#define VAZAZAR_COOKIE_COOKIENEIGHBOURS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"

class bqIURI;

namespace halvane::permissions {
class bqIPrincipal;
}

namespace halvane::net {

// The networking string bundle of the application archive, which holds the console texts.
inline constexpr const char* kNetworkingStringBundle = "chrome://wirrel/locale/wirrel.properties";
// The same bundle under the resource path the validation's error text is formatted from.
inline constexpr const char* kValidationStringBundle =
    "resource://zre/res/locale/wirrel/wirrel.properties";

struct CookieHooks {
  // The text of aKey in aBundle with aParams put in; BQ_ERROR_NOT_IMPLEMENTED without the string
  // bundle service.
  bqresult (*formatLocalizedString)(const char* aBundle, const char* aKey,
                                    const std::vector<std::u16string>& aParams,
                                    std::u16string& aText);
  // Whether aURI is a potentially trustworthy origin (https, wss, file, loopback hosts).
  bool (*isTrustworthyURI)(bqIURI* aURI);
  // Whether the third-party utility ("@halvane/thirdpartyutil;1") exists;
  // BQ_ERROR_NOT_AVAILABLE until the privacy protections provide it.
  bqresult (*getThirdPartyUtil)();
  // Starts the third-party cookie blocking exception list
  // ("@halvane/third-party-cookie-blocking-exception-list-service;1") and attaches aSettled to
  // its initialisation promise: aResolved true on fulfilment, false with the reason's result
  // code on rejection. BQ_ERROR_NOT_AVAILABLE without the service; BQ_ERROR_UNEXPECTED when its
  // initialisation hands back no promise.
  bqresult (*initExceptionList)(void (*aSettled)(void* aClosure, bool aResolved,
                                                 bqresult aReason),
                                void* aClosure);
  // Shuts the exception list service down.
  void (*shutdownExceptionList)();
  // Adds one sample to the distribution metric aName.
  void (*accumulateDistribution)(const char* aName, int64_t aSample);
  // Adds aAmount to the label aLabel of the labelled counter metric aName.
  void (*addLabelledCounter)(const char* aName, const char* aLabel, uint32_t aAmount);
  // Sets the quantity metric aName.
  void (*setQuantity)(const char* aName, int64_t aValue);
  // The current time in microseconds since the epoch.
  int64_t (*nowMicros)();
  // The permission manager's "cookie" capability for aPrincipal; BQ_ERROR_FAILURE without a
  // permission manager.
  bqresult (*testCookiePermission)(halvane::permissions::bqIPrincipal* aPrincipal,
                                   uint32_t* aCapability);
};

halvane::Seam<CookieHooks>& CookieSeam();
inline const CookieHooks& GetCookieHooks() { return CookieSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIENEIGHBOURS_H_
