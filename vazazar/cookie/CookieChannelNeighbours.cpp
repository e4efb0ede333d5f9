/*
 * Supplies the default answers behind GetCookieChannelHooks, held in a single seam. They treat
 * requests as first-party and same-site, and derive storage attributes from the load info alone.
 */
#include "vazazar/cookie/CookieChannelNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/cookie/CookieValidation.h"

namespace halvane::net {

namespace {

// The reject reason is optional; when given, it is cleared so the caller never reads a stale one.
uint32_t EveryRequestFirstParty(bqIChannel*, bqIURI*, uint32_t* aRejectReason) {
  HLV_NOTE_MISSING_NEIGHBOUR("the third-party analysis of channels");
  if (aRejectReason) *aRejectReason = 0;
  return 0;
}

// Attributes are reset before the kind is checked, so the caller's old values are gone even when
// this returns false. A null channel or one without load info still returns true, with default
// attributes.
bool LoadPrivateBrowsingOnly(bqIChannel* aChannel, StorageAttributesKind aKind,
                             OriginAttributes& aAttrs) {
  aAttrs = OriginAttributes();
  if (aKind == StorageAttributesKind::Partitioned) return false;
  bqCOMPtr<bqILoadInfo> loadInfo;
  if (aChannel && BQ_SUCCEEDED(aChannel->GetLoadInfo(getter_AddRefs(loadInfo))) && loadInfo) {
    aAttrs.mPrivateBrowsingId = loadInfo->PrivateBrowsingId();
  }
  return true;
}

bool NeverCrossSite(bqIChannel*, bqIURI*, bool* aCrossSiteRedirected) {
  HLV_NOTE_MISSING_NEIGHBOUR("the SameSite cross-site test of document loads");
  if (aCrossSiteRedirected) *aCrossSiteRedirected = false;
  return false;
}

bool NeverThirdParty(bqIChannel*, bqIURI*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the third-party utility");
  return false;
}

void NoDecisionReports(bqIChannel*, bool, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the content-blocking decision log");
}

bool NotOnExceptionList(bqIChannel*) { return false; }

RefPtr<CookieConsoleCollector> NoCollector(bqIChannel*) { return nullptr; }

// constinit guarantees static initialization, so code running during other objects' dynamic
// initialization already finds the hooks filled in.
constinit halvane::Seam<CookieChannelHooks> sCookieChannelSeam({
    .classifyChannel = EveryRequestFirstParty,
    .storageOriginAttributes = LoadPrivateBrowsingOnly,
    .isCrossSiteForSameSite = NeverCrossSite,
    .isThirdPartyForSet = NeverThirdParty,
    .notifyBlockingDecision = NoDecisionReports,
    .isOn3PCBExceptionList = NotOnExceptionList,
    .consoleCollector = NoCollector,
});

}  // namespace

halvane::Seam<CookieChannelHooks>& CookieChannelSeam() { return sCookieChannelSeam; }

}  // namespace halvane::net
