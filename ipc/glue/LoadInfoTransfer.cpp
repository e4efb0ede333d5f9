/*
 * Turns a LoadInfoData into message arguments and back, so that a load can be described to another
 * process. ToLoadInfoArgs and FromLoadInfoArgs carry the whole description; the two forwarder
 * pairs carry later changes, one from the parent and one from the child, onto a LoadInfoData the
 * receiver already holds. Principals, URIs and redirect entries need real conversion, done by the
 * helpers at the top, and the other fields are mostly copied as they are. Lookups of browsing
 * contexts and the merging of cookie-jar settings go through hooks.
 */
#include "ipc/glue/LoadInfoTransfer.h"

#include <algorithm>
#include <string>

#include "ipc/generated/PrincipalParam.h"
#include "ipc/generated/URIUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane::ipc {

using permissions::bqIPrincipal;

namespace {

// Default hook: after its false, FromLoadInfoArgs keeps the principals it rebuilt from the
// message.
bool NoBrowsingContext(uint64_t, bqCOMPtr<bqIPrincipal>*, bqCOMPtr<bqIPrincipal>*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the browsing contexts of document loading");
  return false;
}
bool NoCanonicalBrowsingContext(uint64_t, std::vector<bqCOMPtr<bqIPrincipal>>*,
                                std::vector<uint64_t>*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the canonical browsing contexts of document loading");
  return false;
}
// Default hook: its error makes ApplyParentForwarder fail, but only when the message carries
// cookie-jar settings; without them the hook is not called.
bqresult NoCookieJarSettings(const CookieJarSettingsArgs&, const CookieJarSettingsArgs&,
                             CookieJarSettingsArgs*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the cookie-jar settings of the cookie service");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// constinit has the defaults in place before any dynamic initialiser runs, so their use does not
// depend on start-up order.
constinit halvane::Seam<LoadInfoTransferHooks> sLoadInfoTransferSeam(
    {.currentWindowPrincipals = NoBrowsingContext,
     .canonicalAncestors = NoCanonicalBrowsingContext,
     .mergeCookieJarSettings = NoCookieJarSettings});

// Process type 0 is the parent and 2 a content process; for another type both tests are false.
bool IsParentProcess() { return halvane::startup::sChildProcessType == 0; }
bool IsContentProcess() { return halvane::startup::sChildProcessType == 2; }

// The overload for a required principal: null is an error. The type of the target field settles
// which overload runs, so triggeringPrincipalInfo and a redirect entry's principalInfo must have a
// principal, while the optional fields may lack one.
bqresult ToInfo(bqIPrincipal* aPrincipal, PrincipalInfo* aInfo) {
  if (!aPrincipal) return BQ_ERROR_FAILURE;
  return GetPrincipalInfoHooks().principalToPrincipalInfo(aPrincipal, aInfo);
}

// The overload for an optional principal: null succeeds and leaves the field empty. The field is
// reset first and filled only after the conversion worked, so a failure leaves it empty too, not
// holding an earlier value.
bqresult ToInfo(bqIPrincipal* aPrincipal, std::optional<PrincipalInfo>* aInfo) {
  aInfo->reset();
  if (!aPrincipal) return BQ_OK;
  PrincipalInfo info;
  BQ_TRY(ToInfo(aPrincipal, &info));
  *aInfo = std::move(info);
  return BQ_OK;
}

// A hook that reports success but yields no principal counts as a failure, so after BQ_OK the
// caller has a non-null principal. On failure *aPrincipal keeps its former value.
bqresult ToPrincipal(const PrincipalInfo& aInfo, bqCOMPtr<bqIPrincipal>* aPrincipal) {
  bqCOMPtr<bqIPrincipal> principal;
  BQ_TRY(GetPrincipalInfoHooks().principalInfoToPrincipal(aInfo, getter_AddRefs(principal)));
  if (!principal) return BQ_ERROR_FAILURE;
  *aPrincipal = std::move(principal);
  return BQ_OK;
}

// The same principal: same kind and the same origin.
bool SamePrincipal(bqIPrincipal* aFirst, bqIPrincipal* aSecond) {
  // Null matches nothing, not even another null, so FromLoadInfoArgs cannot replace a principal
  // with a missing one or fill in one the message left out.
  if (!aFirst || !aSecond) return false;
  if (aFirst == aSecond) return true;
  if (aFirst->GetKind() != aSecond->GetKind()) return false;
  std::string first, second;
  // An origin that cannot be read makes the two differ; two failures do not pass as equal empty
  // strings.
  return BQ_SUCCEEDED(aFirst->GetOrigin(first)) && BQ_SUCCEEDED(aSecond->GetOrigin(second)) &&
         first == second;
}

void ToURIParams(bqIURI* aURI, std::optional<URIParams>* aParams) {
  aParams->reset();
  if (aURI) SerializeURI(aURI, *aParams);
}

// A URI that is present in the args must rebuild.
bqresult FromURIParams(const std::optional<URIParams>& aParams, RefPtr<bqIURI>* aURI) {
  *aURI = nullptr;
  // Absent is success with a null URI; only a URI that was sent and does not rebuild gives the
  // error below.
  if (!aParams) return BQ_OK;
  *aURI = DeserializeURI(*aParams);
  return *aURI ? BQ_OK : BQ_ERROR_UNEXPECTED;
}

// Order is kept and each entry must have a principal: one without it fails the whole chain. aInfos
// may then hold the entries before it, which ToLoadInfoArgs drops with its local args.
bqresult ToEntries(const std::vector<RedirectHistoryEntry>& aEntries,
                   std::vector<RedirectHistoryEntryInfo>* aInfos) {
  aInfos->clear();
  for (const RedirectHistoryEntry& entry : aEntries) {
    RedirectHistoryEntryInfo info;
    info.remoteAddress() = entry.remoteAddress;
    ToURIParams(entry.referrerUri, &info.referrerUri());
    BQ_TRY(ToInfo(entry.principal, &info.principalInfo()));
    aInfos->push_back(std::move(info));
  }
  return BQ_OK;
}

// Rebuilds a chain in order. One principal that does not rebuild refuses the whole chain, and
// whatever error the hook gave becomes BQ_ERROR_UNEXPECTED.
bqresult FromEntries(const std::vector<RedirectHistoryEntryInfo>& aInfos,
                     std::vector<RedirectHistoryEntry>* aEntries) {
  aEntries->clear();
  for (const RedirectHistoryEntryInfo& info : aInfos) {
    RedirectHistoryEntry entry;
    if (BQ_FAILED(ToPrincipal(info.principalInfo(), &entry.principal))) {
      return BQ_ERROR_UNEXPECTED;
    }
    // The referrer is not checked as FromURIParams would: when it comes back null, the entry stays
    // in the chain without one.
    if (info.referrerUri()) entry.referrerUri = DeserializeURI(*info.referrerUri());
    entry.remoteAddress = info.remoteAddress();
    aEntries->push_back(std::move(entry));
  }
  return BQ_OK;
}

}  // namespace

halvane::Seam<LoadInfoTransferHooks>& LoadInfoTransferSeam() { return sLoadInfoTransferSeam; }

// Builds everything in a local and moves it out at the end, so on an error *aArgs is untouched.
// Failures come only from converting principals: the load's own, those in redirect chains, the
// interception's or the ancestors'.
bqresult ToLoadInfoArgs(const LoadInfoData& aInfo, LoadInfoArgs* aArgs) {
  LoadInfoArgs args;
  BQ_TRY(ToInfo(aInfo.loadingPrincipal, &args.requestingPrincipalInfo()));
  // The only one of the four with no optional target: a load without a triggering principal cannot
  // be sent.
  BQ_TRY(ToInfo(aInfo.triggeringPrincipal, &args.triggeringPrincipalInfo()));
  BQ_TRY(ToInfo(aInfo.principalToInherit, &args.principalToInheritInfo()));
  BQ_TRY(ToInfo(aInfo.topLevelPrincipal, &args.topLevelPrincipalInfo()));
  ToURIParams(aInfo.resultPrincipalURI, &args.resultPrincipalURI());
  ToURIParams(aInfo.unstrippedURI, &args.unstrippedURI());
  args.triggeringRemoteType() = aInfo.triggeringRemoteType;
  BQ_TRY(ToEntries(aInfo.redirectChainIncludingInternalRedirects,
                   &args.redirectChainIncludingInternalRedirects()));
  BQ_TRY(ToEntries(aInfo.redirectChain, &args.redirectChain()));
  args.reservedClientInfo() = aInfo.reservedClientInfo;
  args.initialClientInfo() = aInfo.initialClientInfo;
  args.cookieJarSettings() = aInfo.cookieJarSettings;
  // The whole argument stays absent without interception data. Inside it the triggering principal
  // may be missing, but each entry of its redirect chain must have one.
  if (aInfo.interceptionInfo) {
    InterceptionInfoArg interception;
    BQ_TRY(
        ToInfo(aInfo.interceptionInfo->triggeringPrincipal, &interception.triggeringPrincipal()));
    interception.contentPolicyType() = aInfo.interceptionInfo->contentPolicyType;
    BQ_TRY(ToEntries(aInfo.interceptionInfo->redirectChain, &interception.redirectChain()));
    interception.fromThirdParty() = aInfo.interceptionInfo->fromThirdParty;
    args.interceptionInfo() = std::move(interception);
  }
  for (bqIPrincipal* ancestor : aInfo.ancestorPrincipals) {
    std::optional<PrincipalInfo> origin;
    // A null ancestor becomes an empty element and is not skipped, so positions survive:
    // principals A, null, B give three elements, the middle one empty. Only principals are sent;
    // the ancestors' browsing context ids are not written here and come from the receiving
    // parent's hook.
    if (ancestor) BQ_TRY(ToInfo(ancestor, &origin));
    args.ancestorOrigins().push_back(std::move(origin));
  }
  // From here on each field is copied under its own name, and FromLoadInfoArgs reads each of them
  // back. A new field needs a line in both functions, or the receiver silently keeps the default
  // from LoadInfoData.
  args.sandboxedNullPrincipalID() = aInfo.sandboxedNullPrincipalID;
  args.triggeringStorageAccess() = aInfo.triggeringStorageAccess;
  args.contentPolicyType() = aInfo.contentPolicyType;
  args.blockAllMixedContent() = aInfo.blockAllMixedContent;
  args.upgradeInsecureRequests() = aInfo.upgradeInsecureRequests;
  args.browserUpgradeInsecureRequests() = aInfo.browserUpgradeInsecureRequests;
  args.browserDidUpgradeInsecureRequests() = aInfo.browserDidUpgradeInsecureRequests;
  args.browserWouldUpgradeInsecureRequests() = aInfo.browserWouldUpgradeInsecureRequests;
  args.forceAllowDataURI() = aInfo.forceAllowDataURI;
  args.allowInsecureRedirectToDataURI() = aInfo.allowInsecureRedirectToDataURI;
  args.forceMediaDocument() = aInfo.forceMediaDocument;
  args.skipContentPolicyCheckForWebRequest() = aInfo.skipContentPolicyCheckForWebRequest;
  args.originalFrameSrcLoad() = aInfo.originalFrameSrcLoad;
  args.forceInheritPrincipalDropped() = aInfo.forceInheritPrincipalDropped;
  args.initialSecurityCheckDone() = aInfo.initialSecurityCheckDone;
  args.isInThirdPartyContext() = aInfo.isInThirdPartyContext;
  args.isThirdPartyContextToTopWindow() = aInfo.isThirdPartyContextToTopWindow;
  args.isOn3PCBExceptionList() = aInfo.isOn3PCBExceptionList;
  args.isFormSubmission() = aInfo.isFormSubmission;
  args.isGETRequest() = aInfo.isGETRequest;
  args.sendCSPViolationEvents() = aInfo.sendCSPViolationEvents;
  args.originAttributes() = aInfo.originAttributes;
  args.hasInjectedCookieForCookieBannerHandling() = aInfo.hasInjectedCookieForCookieBannerHandling;
  args.schemelessInput() = aInfo.schemelessInput;
  args.httpsUpgradeTelemetry() = aInfo.httpsUpgradeTelemetry;
  args.clientInfo() = aInfo.clientInfo;
  args.controller() = aInfo.controller;
  args.corsUnsafeHeaders() = aInfo.corsUnsafeHeaders;
  args.forcePreflight() = aInfo.forcePreflight;
  args.isPreflight() = aInfo.isPreflight;
  args.loadTriggeredFromExternal() = aInfo.loadTriggeredFromExternal;
  args.serviceWorkerTaintingSynthesized() = aInfo.serviceWorkerTaintingSynthesized;
  args.documentHasUserInteracted() = aInfo.documentHasUserInteracted;
  args.allowListFutureDocumentsCreatedFromThisRedirectChain() =
      aInfo.allowListFutureDocumentsCreatedFromThisRedirectChain;
  args.needForCheckingAntiTrackingHeuristic() = aInfo.needForCheckingAntiTrackingHeuristic;
  args.cspNonce() = aInfo.cspNonce;
  args.integrityMetadata() = aInfo.integrityMetadata;
  args.skipContentSniffing() = aInfo.skipContentSniffing;
  args.isNewWindowTarget() = aInfo.isNewWindowTarget;
  args.containerFeaturePolicyInfo() = aInfo.containerFeaturePolicyInfo;
  args.userNavigationInvolvement() = aInfo.userNavigationInvolvement;
  args.originTrialCoepCredentiallessEnabledForTopLevel() =
      aInfo.originTrialCoepCredentiallessEnabledForTopLevel;
  args.loadingEmbedderPolicy() = aInfo.loadingEmbedderPolicy;
  args.isMetaRefresh() = aInfo.isMetaRefresh;
  args.overriddenFingerprintingSettings() = aInfo.overriddenFingerprintingSettings;
  args.ipAddressSpace() = aInfo.ipAddressSpace;
  args.parentIPAddressSpace() = aInfo.parentIPAddressSpace;
  args.storagePermission() = aInfo.storagePermission;
  args.policyContainerToInherit() = aInfo.policyContainerToInherit;
  args.isMediaInitialRequest() = aInfo.isMediaInitialRequest;
  args.isMediaRequest() = aInfo.isMediaRequest;
  args.isFromProcessingFrameAttributes() = aInfo.isFromProcessingFrameAttributes;
  args.requestMode() = aInfo.requestMode;
  args.parserCreatedScript() = aInfo.parserCreatedScript;
  args.isInDevToolsContext() = aInfo.isInDevToolsContext;
  args.allowDeprecatedSystemRequests() = aInfo.allowDeprecatedSystemRequests;
  args.textDirectiveUserActivation() = aInfo.textDirectiveUserActivation;
  args.hasValidUserGestureActivation() = aInfo.hasValidUserGestureActivation;
  args.hstsStatus() = aInfo.hstsStatus;
  args.triggeringWindowId() = aInfo.triggeringWindowId;
  args.innerWindowID() = aInfo.innerWindowID;
  args.browsingContextID() = aInfo.browsingContextID;
  args.associatedBrowsingContextID() = aInfo.associatedBrowsingContextID;
  args.frameBrowsingContextID() = aInfo.frameBrowsingContextID;
  args.securityFlags() = aInfo.securityFlags;
  args.sandboxFlags() = aInfo.sandboxFlags;
  args.triggeringSandboxFlags() = aInfo.triggeringSandboxFlags;
  args.triggeringFirstPartyClassificationFlags() = aInfo.triggeringFirstPartyClassificationFlags;
  args.triggeringThirdPartyClassificationFlags() = aInfo.triggeringThirdPartyClassificationFlags;
  args.tainting() = aInfo.tainting;
  args.httpsOnlyStatus() = aInfo.httpsOnlyStatus;
  args.requestBlockingReason() = aInfo.requestBlockingReason;
  *aArgs = std::move(args);
  return BQ_OK;
}

// Rebuilds the description in a local, so *aInfo changes only on success. Principals come first
// because they must exist before they can be compared with those of the browsing context.
// aRemoteType replaces the triggering remote type in the message when it is non-empty and
// different; when it is empty, the message's value stands.
bqresult FromLoadInfoArgs(const LoadInfoArgs& aArgs, const bqACString& aRemoteType,
                          std::optional<LoadInfoData>* aInfo) {
  LoadInfoData info;
  if (aArgs.requestingPrincipalInfo()) {
    BQ_TRY(ToPrincipal(*aArgs.requestingPrincipalInfo(), &info.loadingPrincipal));
  }
  BQ_TRY(ToPrincipal(aArgs.triggeringPrincipalInfo(), &info.triggeringPrincipal));
  if (aArgs.principalToInheritInfo()) {
    BQ_TRY(ToPrincipal(*aArgs.principalToInheritInfo(), &info.principalToInherit));
  }
  // A content process keeps the very principal objects its browsing context recorded.
  if (IsContentProcess()) {
    // The frame's id wins when it is not 0: frame 9 with context 7 looks up 9, frame 0 with
    // context 7 looks up 7.
    const uint64_t id =
        aArgs.frameBrowsingContextID() ? aArgs.frameBrowsingContextID() : aArgs.browsingContextID();
    bqCOMPtr<bqIPrincipal> first, second;
    if (GetLoadInfoTransferHooks().currentWindowPrincipals(id, &first, &second)) {
      // The swap needs an equal principal, so it changes which object is held but not its kind or
      // origin; if the context recorded another origin, the rebuilt principal stays.
      if (SamePrincipal(second, info.triggeringPrincipal)) info.triggeringPrincipal = second;
      // The principal to inherit is swapped only for loads with kSecFlagForceInheritPrincipal set.
      // It is compared with the first recorded principal, the triggering one with the second.
      if ((aArgs.securityFlags() & kSecFlagForceInheritPrincipal) &&
          SamePrincipal(first, info.principalToInherit)) {
        info.principalToInherit = first;
      }
    }
  }
  if (aArgs.topLevelPrincipalInfo()) {
    BQ_TRY(ToPrincipal(*aArgs.topLevelPrincipalInfo(), &info.topLevelPrincipal));
  }
  BQ_TRY(FromURIParams(aArgs.resultPrincipalURI(), &info.resultPrincipalURI));
  BQ_TRY(FromURIParams(aArgs.unstrippedURI(), &info.unstrippedURI));
  // The sender cannot choose its own remote type: ours for it wins.
  info.triggeringRemoteType = !aRemoteType.IsEmpty() && aRemoteType != aArgs.triggeringRemoteType()
                                  ? bqCString(aRemoteType)
                                  : aArgs.triggeringRemoteType();
  BQ_TRY(FromEntries(aArgs.redirectChainIncludingInternalRedirects(),
                     &info.redirectChainIncludingInternalRedirects));
  BQ_TRY(FromEntries(aArgs.redirectChain(), &info.redirectChain));
  // Only the parent, and only for loads that are not documents, takes ancestors from the hook; the
  // ancestorOrigins in the message are then ignored. Document loads in the parent, and all loads
  // in other processes, use the list in the message.
  if (IsParentProcess() && aArgs.contentPolicyType() != kContentPolicyTypeDocument) {
    // What a child says of a frame's ancestors is not trusted: the parent knows them.
    (void)GetLoadInfoTransferHooks().canonicalAncestors(  // false: no ancestors
        aArgs.browsingContextID(), &info.ancestorPrincipals, &info.ancestorBrowsingContextIDs);
  } else {
    for (const std::optional<PrincipalInfo>& origin : aArgs.ancestorOrigins()) {
      bqCOMPtr<bqIPrincipal> ancestor;
      // An ancestor that does not rebuild becomes null and does not fail the load, unlike a
      // principal in a redirect chain. It still takes its place in the list, so later ancestors do
      // not move up.
      if (origin && BQ_FAILED(ToPrincipal(*origin, &ancestor))) ancestor = nullptr;
      info.ancestorPrincipals.push_back(std::move(ancestor));
    }
  }
  // A load arrives with a reserved client or an initial one, not both; a message with the two is
  // refused. ApplyChildForwarder applies the same test to its own message.
  if (aArgs.reservedClientInfo() && aArgs.initialClientInfo()) return BQ_ERROR_UNEXPECTED;
  info.reservedClientInfo = aArgs.reservedClientInfo();
  info.initialClientInfo = aArgs.initialClientInfo();
  info.cookieJarSettings = aArgs.cookieJarSettings();
  if (aArgs.interceptionInfo()) {
    const InterceptionInfoArg& arg = *aArgs.interceptionInfo();
    InterceptionInfo interception;
    if (arg.triggeringPrincipal()) {
      BQ_TRY(ToPrincipal(*arg.triggeringPrincipal(), &interception.triggeringPrincipal));
    }
    interception.contentPolicyType = arg.contentPolicyType();
    if (BQ_FAILED(FromEntries(arg.redirectChain(), &interception.redirectChain))) {
      return BQ_ERROR_UNEXPECTED;
    }
    interception.fromThirdParty = arg.fromThirdParty();
    info.interceptionInfo = std::move(interception);
  }
  // The plain copies of ToLoadInfoArgs in reverse. triggeringRemoteType is not among them: it was
  // settled above, and assigning it again here would undo the receiver's choice.
  info.sandboxedNullPrincipalID = aArgs.sandboxedNullPrincipalID();
  info.triggeringStorageAccess = aArgs.triggeringStorageAccess();
  info.contentPolicyType = aArgs.contentPolicyType();
  info.blockAllMixedContent = aArgs.blockAllMixedContent();
  info.upgradeInsecureRequests = aArgs.upgradeInsecureRequests();
  info.browserUpgradeInsecureRequests = aArgs.browserUpgradeInsecureRequests();
  info.browserDidUpgradeInsecureRequests = aArgs.browserDidUpgradeInsecureRequests();
  info.browserWouldUpgradeInsecureRequests = aArgs.browserWouldUpgradeInsecureRequests();
  info.forceAllowDataURI = aArgs.forceAllowDataURI();
  info.allowInsecureRedirectToDataURI = aArgs.allowInsecureRedirectToDataURI();
  info.forceMediaDocument = aArgs.forceMediaDocument();
  info.skipContentPolicyCheckForWebRequest = aArgs.skipContentPolicyCheckForWebRequest();
  info.originalFrameSrcLoad = aArgs.originalFrameSrcLoad();
  info.forceInheritPrincipalDropped = aArgs.forceInheritPrincipalDropped();
  info.initialSecurityCheckDone = aArgs.initialSecurityCheckDone();
  info.isInThirdPartyContext = aArgs.isInThirdPartyContext();
  info.isThirdPartyContextToTopWindow = aArgs.isThirdPartyContextToTopWindow();
  info.isOn3PCBExceptionList = aArgs.isOn3PCBExceptionList();
  info.isFormSubmission = aArgs.isFormSubmission();
  info.isGETRequest = aArgs.isGETRequest();
  info.sendCSPViolationEvents = aArgs.sendCSPViolationEvents();
  info.originAttributes = aArgs.originAttributes();
  info.hasInjectedCookieForCookieBannerHandling = aArgs.hasInjectedCookieForCookieBannerHandling();
  info.schemelessInput = aArgs.schemelessInput();
  info.httpsUpgradeTelemetry = aArgs.httpsUpgradeTelemetry();
  info.clientInfo = aArgs.clientInfo();
  info.controller = aArgs.controller();
  info.corsUnsafeHeaders = aArgs.corsUnsafeHeaders();
  info.forcePreflight = aArgs.forcePreflight();
  info.isPreflight = aArgs.isPreflight();
  info.loadTriggeredFromExternal = aArgs.loadTriggeredFromExternal();
  info.serviceWorkerTaintingSynthesized = aArgs.serviceWorkerTaintingSynthesized();
  info.documentHasUserInteracted = aArgs.documentHasUserInteracted();
  info.allowListFutureDocumentsCreatedFromThisRedirectChain =
      aArgs.allowListFutureDocumentsCreatedFromThisRedirectChain();
  info.needForCheckingAntiTrackingHeuristic = aArgs.needForCheckingAntiTrackingHeuristic();
  info.cspNonce = aArgs.cspNonce();
  info.integrityMetadata = aArgs.integrityMetadata();
  info.skipContentSniffing = aArgs.skipContentSniffing();
  info.isNewWindowTarget = aArgs.isNewWindowTarget();
  info.containerFeaturePolicyInfo = aArgs.containerFeaturePolicyInfo();
  info.userNavigationInvolvement = aArgs.userNavigationInvolvement();
  info.originTrialCoepCredentiallessEnabledForTopLevel =
      aArgs.originTrialCoepCredentiallessEnabledForTopLevel();
  info.loadingEmbedderPolicy = aArgs.loadingEmbedderPolicy();
  info.isMetaRefresh = aArgs.isMetaRefresh();
  info.overriddenFingerprintingSettings = aArgs.overriddenFingerprintingSettings();
  info.ipAddressSpace = aArgs.ipAddressSpace();
  info.parentIPAddressSpace = aArgs.parentIPAddressSpace();
  info.storagePermission = aArgs.storagePermission();
  info.policyContainerToInherit = aArgs.policyContainerToInherit();
  info.isMediaInitialRequest = aArgs.isMediaInitialRequest();
  info.isMediaRequest = aArgs.isMediaRequest();
  info.isFromProcessingFrameAttributes = aArgs.isFromProcessingFrameAttributes();
  info.requestMode = aArgs.requestMode();
  info.parserCreatedScript = aArgs.parserCreatedScript();
  info.isInDevToolsContext = aArgs.isInDevToolsContext();
  info.allowDeprecatedSystemRequests = aArgs.allowDeprecatedSystemRequests();
  info.textDirectiveUserActivation = aArgs.textDirectiveUserActivation();
  info.hasValidUserGestureActivation = aArgs.hasValidUserGestureActivation();
  info.hstsStatus = aArgs.hstsStatus();
  info.triggeringWindowId = aArgs.triggeringWindowId();
  info.innerWindowID = aArgs.innerWindowID();
  info.browsingContextID = aArgs.browsingContextID();
  info.associatedBrowsingContextID = aArgs.associatedBrowsingContextID();
  info.frameBrowsingContextID = aArgs.frameBrowsingContextID();
  info.securityFlags = aArgs.securityFlags();
  info.sandboxFlags = aArgs.sandboxFlags();
  info.triggeringSandboxFlags = aArgs.triggeringSandboxFlags();
  info.triggeringFirstPartyClassificationFlags = aArgs.triggeringFirstPartyClassificationFlags();
  info.triggeringThirdPartyClassificationFlags = aArgs.triggeringThirdPartyClassificationFlags();
  info.tainting = aArgs.tainting();
  info.httpsOnlyStatus = aArgs.httpsOnlyStatus();
  info.requestBlockingReason = aArgs.requestBlockingReason();
  *aInfo = std::move(info);
  return BQ_OK;
}

// Collects the parent's values for ApplyParentForwarder to lay over the child's copy. They are
// current values, not differences, and only cookieJarSettings depends on a change mark. A field
// added here has no effect until ApplyParentForwarder reads it.
bqresult ToParentForwarder(const LoadInfoData& aInfo, ParentLoadInfoForwarderArgs* aArgs) {
  ParentLoadInfoForwarderArgs args;
  args.allowInsecureRedirectToDataURI() = aInfo.allowInsecureRedirectToDataURI;
  args.controller() = aInfo.controller;
  args.tainting() = aInfo.tainting;
  args.skipContentSniffing() = aInfo.skipContentSniffing;
  args.httpsOnlyStatus() = aInfo.httpsOnlyStatus;
  args.schemelessInput() = aInfo.schemelessInput;
  args.httpsUpgradeTelemetry() = aInfo.httpsUpgradeTelemetry;
  args.hstsStatus() = aInfo.hstsStatus;
  args.hasValidUserGestureActivation() = aInfo.hasValidUserGestureActivation;
  args.textDirectiveUserActivation() = aInfo.textDirectiveUserActivation;
  args.allowDeprecatedSystemRequests() = aInfo.allowDeprecatedSystemRequests;
  args.isInDevToolsContext() = aInfo.isInDevToolsContext;
  args.parserCreatedScript() = aInfo.parserCreatedScript;
  args.requestMode() = aInfo.requestMode;
  args.triggeringSandboxFlags() = aInfo.triggeringSandboxFlags;
  args.triggeringWindowId() = aInfo.triggeringWindowId;
  args.triggeringStorageAccess() = aInfo.triggeringStorageAccess;
  args.serviceWorkerTaintingSynthesized() = aInfo.serviceWorkerTaintingSynthesized;
  args.documentHasUserInteracted() = aInfo.documentHasUserInteracted;
  args.allowListFutureDocumentsCreatedFromThisRedirectChain() =
      aInfo.allowListFutureDocumentsCreatedFromThisRedirectChain;
  args.containerFeaturePolicyInfo() = aInfo.containerFeaturePolicyInfo;
  args.requestBlockingReason() = aInfo.requestBlockingReason;
  args.storagePermission() = aInfo.storagePermission;
  args.overriddenFingerprintingSettings() = aInfo.overriddenFingerprintingSettings;
  args.isMetaRefresh() = aInfo.isMetaRefresh;
  args.isThirdPartyContextToTopWindow() = aInfo.isThirdPartyContextToTopWindow;
  args.isInThirdPartyContext() = aInfo.isInThirdPartyContext;
  args.isOn3PCBExceptionList() = aInfo.isOn3PCBExceptionList;
  args.userNavigationInvolvement() = aInfo.userNavigationInvolvement;
  // Sent only when marked as changed. Otherwise the field stays absent, and the receiver keeps its
  // settings without calling the merge hook.
  if (aInfo.cookieJarSettingsChanged) args.cookieJarSettings() = aInfo.cookieJarSettings;
  ToURIParams(aInfo.unstrippedURI, &args.unstrippedURI());
  *aArgs = std::move(args);
  return BQ_OK;
}

// Lays the parent's values over aInfo in place. Absent optionals do not all mean the same: a
// missing controller or unstrippedURI clears the field, while missing cookie-jar settings,
// fingerprinting overrides or container policy leave the present value. An error from the cookie
// merge or the URI comes after earlier fields were written, so a caller cannot take aInfo as
// unchanged on failure.
bqresult ApplyParentForwarder(const ParentLoadInfoForwarderArgs& aArgs, LoadInfoData* aInfo) {
  aInfo->allowInsecureRedirectToDataURI = aArgs.allowInsecureRedirectToDataURI();
  aInfo->controller.reset();
  if (aArgs.controller()) aInfo->controller = aArgs.controller();
  // Only a tainting synthesized by a service worker may lower the present one. With 2 held and 1
  // received, the synthesized case gives 1 and the other keeps 2; with 3 received both give 3. The
  // flag is set here but not cleared, so a later message without it leaves it true.
  if (aArgs.serviceWorkerTaintingSynthesized()) {
    aInfo->tainting = aArgs.tainting();
    aInfo->serviceWorkerTaintingSynthesized = true;
  } else {
    aInfo->tainting = std::max(aInfo->tainting, aArgs.tainting());  // never lowered
  }
  aInfo->textDirectiveUserActivation = aArgs.textDirectiveUserActivation();
  aInfo->skipContentSniffing = aArgs.skipContentSniffing();
  aInfo->httpsOnlyStatus = aArgs.httpsOnlyStatus();
  aInfo->schemelessInput = aArgs.schemelessInput();
  aInfo->httpsUpgradeTelemetry = aArgs.httpsUpgradeTelemetry();
  aInfo->hstsStatus = aArgs.hstsStatus();
  aInfo->triggeringSandboxFlags = aArgs.triggeringSandboxFlags();
  aInfo->triggeringWindowId = aArgs.triggeringWindowId();
  aInfo->triggeringStorageAccess = aArgs.triggeringStorageAccess();
  aInfo->hasValidUserGestureActivation = aArgs.hasValidUserGestureActivation();
  aInfo->allowDeprecatedSystemRequests = aArgs.allowDeprecatedSystemRequests();
  aInfo->isInDevToolsContext = aArgs.isInDevToolsContext();
  aInfo->parserCreatedScript = aArgs.parserCreatedScript();
  aInfo->requestMode = aArgs.requestMode();
  aInfo->documentHasUserInteracted = aArgs.documentHasUserInteracted();
  aInfo->allowListFutureDocumentsCreatedFromThisRedirectChain =
      aArgs.allowListFutureDocumentsCreatedFromThisRedirectChain();
  // Taken even when it is 0, so the parent can clear a reason; ApplyChildForwarder ignores 0.
  aInfo->requestBlockingReason = aArgs.requestBlockingReason();
  if (aArgs.cookieJarSettings()) {
    // The merge goes to a local, and aInfo's settings are replaced only when the hook succeeds.
    // The hook gets the present settings first and the received ones second.
    CookieJarSettingsArgs merged;
    BQ_TRY(GetLoadInfoTransferHooks().mergeCookieJarSettings(aInfo->cookieJarSettings,
                                                             *aArgs.cookieJarSettings(), &merged));
    aInfo->cookieJarSettings = std::move(merged);
  }
  aInfo->storagePermission = aArgs.storagePermission();
  aInfo->isMetaRefresh = aArgs.isMetaRefresh();
  if (aArgs.overriddenFingerprintingSettings()) {
    aInfo->overriddenFingerprintingSettings = aArgs.overriddenFingerprintingSettings();
  }
  // Reset to unknown first: an absent value means the parent does not know it either.
  aInfo->isThirdPartyContextToTopWindow = aArgs.isThirdPartyContextToTopWindow();
  aInfo->isInThirdPartyContext = aArgs.isInThirdPartyContext();
  aInfo->isOn3PCBExceptionList = aArgs.isOn3PCBExceptionList();
  // FromURIParams clears the target before it looks at the message, so an absent URI removes the
  // one held; one that does not rebuild removes it as well and returns the error.
  BQ_TRY(FromURIParams(aArgs.unstrippedURI(), &aInfo->unstrippedURI));
  if (aArgs.containerFeaturePolicyInfo()) {
    aInfo->containerFeaturePolicyInfo = aArgs.containerFeaturePolicyInfo();
  }
  aInfo->userNavigationInvolvement = aArgs.userNavigationInvolvement();
  return BQ_OK;
}

// The child's way back is narrow: these four fields are all that ApplyChildForwarder can change in
// the parent's copy. There is nothing here to convert, so it has no error path.
bqresult ToChildForwarder(const LoadInfoData& aInfo, ChildLoadInfoForwarderArgs* aArgs) {
  ChildLoadInfoForwarderArgs args;
  args.reservedClientInfo() = aInfo.reservedClientInfo;
  args.initialClientInfo() = aInfo.initialClientInfo;
  args.controller() = aInfo.controller;
  args.requestBlockingReason() = aInfo.requestBlockingReason;
  *aArgs = std::move(args);
  return BQ_OK;
}

// Both refusals come before the first write, so on an error aInfo is unchanged. Naming no client
// is accepted only when the load has none yet: with a reserved client held, a message with neither
// is refused, while one that names a reserved client replaces it.
bqresult ApplyChildForwarder(const ChildLoadInfoForwarderArgs& aArgs, LoadInfoData* aInfo) {
  const bool reserved = aArgs.reservedClientInfo().has_value();
  const bool initial = aArgs.initialClientInfo().has_value();
  if (reserved && initial) return BQ_ERROR_FAILURE;
  // The child cannot take away a client the load already has.
  if (!reserved && !initial && (aInfo->reservedClientInfo || aInfo->initialClientInfo)) {
    return BQ_ERROR_FAILURE;
  }
  if (reserved) {
    aInfo->reservedClientInfo = aArgs.reservedClientInfo();
  } else if (initial) {
    aInfo->initialClientInfo = aArgs.initialClientInfo();
  }
  // None sent means none kept: the child can remove a controller, though it cannot remove a
  // client.
  aInfo->controller.reset();
  if (aArgs.controller()) aInfo->controller = aArgs.controller();
  // 0 leaves the present reason alone, so the child can set or change one but not clear it: with 5
  // held, 0 keeps 5 and 3 gives 3.
  if (aArgs.requestBlockingReason() != 0) {
    aInfo->requestBlockingReason = aArgs.requestBlockingReason();
  }
  return BQ_OK;
}

}  // namespace halvane::ipc
