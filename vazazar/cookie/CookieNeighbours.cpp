/*
 * Fills the cookie hook table with its default functions and owns the one seam object that holds
 * it. Cookie code reads the table through CookieSeam() or GetCookieHooks(). Slots with no service
 * behind them note the call and return an error or drop the sample, so callers must cope with
 * failure. The trust check, the clock and the cookie permission give real answers.
 */
#include "vazazar/cookie/CookieNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/strings/bqString.h"
#include "extensions/permissions/PermissionManager.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::net {

namespace {

bqresult NoStringBundle(const char*, const char*, const std::vector<std::u16string>&,
                        std::u16string&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the string bundle service (cookie console texts)");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// The least of the web security policies' rule: secure schemes, files and loopback hosts.
bool SchemeAndLoopbackTrustworthy(bqIURI* aURI) {
  // Fails closed: a null URI, an unreadable scheme or an unreadable host all count as not
  // trustworthy.
  bqAutoCString scheme, host;
  if (!aURI || BQ_FAILED(aURI->GetScheme(scheme))) return false;
  std::string_view s(scheme.BeginReading(), scheme.Length());
  // These schemes are accepted before the host is looked at; only http and ws go on to the
  // loopback test.
  if (s == "https" || s == "wss" || s == "file") return true;
  if (s != "http" && s != "ws") return false;
  if (BQ_FAILED(aURI->GetAsciiHost(host))) return false;
  std::string_view h(host.BeginReading(), host.Length());
  static constexpr std::string_view kLocal = ".localhost";
  // The size test demands a label before the suffix: "app.localhost" passes, while ".localhost"
  // alone does not.
  return h == "localhost" || h == "::1" || h == "[::1]" || h.starts_with("127.") ||
         (h.size() > kLocal.size() && h.substr(h.size() - kLocal.size()) == kLocal);
}

bqresult NoThirdPartyUtil() {
  HLV_NOTE_MISSING_NEIGHBOUR("the third-party utility");
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult NoExceptionList(void (*)(void*, bool, bqresult), void*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the third-party cookie blocking exception list");
  return BQ_ERROR_NOT_AVAILABLE;
}

void NoExceptionListShutdown() {}

void NoDistribution(const char*, int64_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the telemetry metric API");
}
void NoLabelledCounter(const char*, const char*, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the telemetry metric API");
}
void NoQuantity(const char*, int64_t) { HLV_NOTE_MISSING_NEIGHBOUR("the telemetry metric API"); }
int64_t RuntimeNow() { return KT_Now(); }

bqresult ManagerCookiePermission(permissions::bqIPrincipal* aPrincipal, uint32_t* aCapability) {
  RefPtr<permissions::PermissionManager> manager =
      permissions::PermissionManager::GetOrCreateInstance();
  if (!manager) return BQ_ERROR_FAILURE;
  // The length 6 counts "cookie" without its terminating null.
  return manager->TestPermissionFromPrincipal(aPrincipal, bqDependentCString("cookie", 6),
                                              aCapability);
}

// constinit rules out dynamic initialisation, so the table is ready before any static constructor
// can ask for it.
constinit halvane::Seam<CookieHooks> sCookieSeam({
    .formatLocalizedString = NoStringBundle,
    .isTrustworthyURI = SchemeAndLoopbackTrustworthy,
    .getThirdPartyUtil = NoThirdPartyUtil,
    .initExceptionList = NoExceptionList,
    .shutdownExceptionList = NoExceptionListShutdown,
    .accumulateDistribution = NoDistribution,
    .addLabelledCounter = NoLabelledCounter,
    .setQuantity = NoQuantity,
    .nowMicros = RuntimeNow,
    .testCookiePermission = ManagerCookiePermission,
});

}  // namespace

halvane::Seam<CookieHooks>& CookieSeam() { return sCookieSeam; }

}  // namespace halvane::net
