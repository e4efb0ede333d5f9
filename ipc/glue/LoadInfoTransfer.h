// A network load's information across processes. A channel opened in one process and served in
// another sends its whole load info when it opens (LoadInfoArgs); during the load the parent
// forwards back what it changed (ParentLoadInfoForwarderArgs) and the child what it changed
// (ChildLoadInfoForwarderArgs). LoadInfoData is what these conversions read and write of a load
// info: its attributes under their own names, which the networking layer's load-info object
// hands over and takes back. Every conversion stops at its first failure and returns its code.
#ifndef IPC_GLUE_LOADINFOTRANSFER_H_
#define IPC_GLUE_LOADINFOTRANSFER_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "ipc/generated/LoadInfoTypes.h"
#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

namespace halvane::ipc {

// One step of a load's redirect history.
struct RedirectHistoryEntry {
  bqCOMPtr<permissions::bqIPrincipal> principal;
  RefPtr<bqIURI> referrerUri;  // null without a referrer
  bqCString remoteAddress;
};

// What a service worker intercepting the load recorded of it.
struct InterceptionInfo {
  bqCOMPtr<permissions::bqIPrincipal> triggeringPrincipal;  // may be null
  uint32_t contentPolicyType = 0;
  std::vector<RedirectHistoryEntry> redirectChain;
  bool fromThirdParty = false;
};

// Bit of securityFlags: the load inherits the principal to inherit.
constexpr uint32_t kSecFlagForceInheritPrincipal = 0x80;
// The external content-policy type of a top-level document load.
constexpr uint32_t kContentPolicyTypeDocument = 6;

struct LoadInfoData {
  bqCOMPtr<permissions::bqIPrincipal> loadingPrincipal;  // null for a top-level load
  bqCOMPtr<permissions::bqIPrincipal> triggeringPrincipal;
  bqCOMPtr<permissions::bqIPrincipal> principalToInherit;
  bqCOMPtr<permissions::bqIPrincipal> topLevelPrincipal;
  RefPtr<bqIURI> resultPrincipalURI;
  RefPtr<bqIURI> unstrippedURI;
  bqCString triggeringRemoteType;
  std::vector<RedirectHistoryEntry> redirectChainIncludingInternalRedirects;
  std::vector<RedirectHistoryEntry> redirectChain;
  std::optional<IPCClientInfo> reservedClientInfo;
  std::optional<IPCClientInfo> initialClientInfo;
  std::optional<InterceptionInfo> interceptionInfo;
  // Entries may be null: an ancestor whose principal is not known.
  std::vector<bqCOMPtr<permissions::bqIPrincipal>> ancestorPrincipals;
  std::vector<uint64_t> ancestorBrowsingContextIDs;
  CookieJarSettingsArgs cookieJarSettings;
  bool cookieJarSettingsChanged = false;  // marked for forwarding to the child
  bqID sandboxedNullPrincipalID{};
  bool triggeringStorageAccess = false;
  uint32_t contentPolicyType = 0;
  bool blockAllMixedContent = false;
  bool upgradeInsecureRequests = false;
  bool browserUpgradeInsecureRequests = false;
  bool browserDidUpgradeInsecureRequests = false;
  bool browserWouldUpgradeInsecureRequests = false;
  bool forceAllowDataURI = false;
  bool allowInsecureRedirectToDataURI = false;
  bool forceMediaDocument = false;
  bool skipContentPolicyCheckForWebRequest = false;
  bool originalFrameSrcLoad = false;
  bool forceInheritPrincipalDropped = false;
  bool initialSecurityCheckDone = false;
  bool isInThirdPartyContext = false;
  std::optional<bool> isThirdPartyContextToTopWindow;
  bool isOn3PCBExceptionList = false;
  bool isFormSubmission = false;
  bool isGETRequest = false;
  bool sendCSPViolationEvents = false;
  permissions::OriginAttributes originAttributes;
  bool hasInjectedCookieForCookieBannerHandling = false;
  uint32_t schemelessInput = 0;
  uint32_t httpsUpgradeTelemetry = 0;
  std::optional<IPCClientInfo> clientInfo;
  std::optional<IPCServiceWorkerDescriptor> controller;
  std::vector<bqCString> corsUnsafeHeaders;
  bool forcePreflight = false;
  bool isPreflight = false;
  bool loadTriggeredFromExternal = false;
  bool serviceWorkerTaintingSynthesized = false;
  bool documentHasUserInteracted = false;
  bool allowListFutureDocumentsCreatedFromThisRedirectChain = false;
  bool needForCheckingAntiTrackingHeuristic = false;
  bqString cspNonce;
  bqString integrityMetadata;
  bool skipContentSniffing = false;
  bool isNewWindowTarget = false;
  std::optional<FeaturePolicyInfo> containerFeaturePolicyInfo;
  uint32_t userNavigationInvolvement = 0;
  bool originTrialCoepCredentiallessEnabledForTopLevel = false;
  uint32_t loadingEmbedderPolicy = 0;
  bool isMetaRefresh = false;
  std::optional<RFPTargetSet> overriddenFingerprintingSettings;
  IPAddressSpace ipAddressSpace = IPAddressSpace::Invalid;
  IPAddressSpace parentIPAddressSpace = IPAddressSpace::Invalid;
  uint32_t storagePermission = 0;
  std::optional<PolicyContainerArgs> policyContainerToInherit;
  bool isMediaInitialRequest = false;
  bool isMediaRequest = false;
  bool isFromProcessingFrameAttributes = false;
  std::optional<uint32_t> requestMode;
  bool parserCreatedScript = false;
  bool isInDevToolsContext = false;
  bool allowDeprecatedSystemRequests = false;
  bool textDirectiveUserActivation = false;
  bool hasValidUserGestureActivation = false;
  bool hstsStatus = false;
  uint64_t triggeringWindowId = 0;
  uint64_t innerWindowID = 0;
  uint64_t browsingContextID = 0;
  uint64_t associatedBrowsingContextID = 0;
  uint64_t frameBrowsingContextID = 0;
  uint32_t securityFlags = 0;
  uint32_t sandboxFlags = 0;
  uint32_t triggeringSandboxFlags = 0;
  uint32_t triggeringFirstPartyClassificationFlags = 0;
  uint32_t triggeringThirdPartyClassificationFlags = 0;
  uint32_t tainting = 0;
  uint32_t httpsOnlyStatus = 0;
  uint32_t requestBlockingReason = 0;
};

// The browsing contexts and cookie-jar settings the conversions consult.
struct LoadInfoTransferHooks {
  // The two principals the browsing context aId records for its current window; false when
  // there is no such browsing context in this process.
  bool (*currentWindowPrincipals)(uint64_t aId, bqCOMPtr<permissions::bqIPrincipal>* aFirst,
                                  bqCOMPtr<permissions::bqIPrincipal>* aSecond);
  // The ancestor principals and browsing-context ids of the canonical browsing context aId,
  // nearest first; false when there is none.
  bool (*canonicalAncestors)(uint64_t aId,
                             std::vector<bqCOMPtr<permissions::bqIPrincipal>>* aPrincipals,
                             std::vector<uint64_t>* aIds);
  // New settings from aCurrent with the forwarded ones merged in.
  bqresult (*mergeCookieJarSettings)(const CookieJarSettingsArgs& aCurrent,
                                     const CookieJarSettingsArgs& aForwarded,
                                     CookieJarSettingsArgs* aMerged);
};
halvane::Seam<LoadInfoTransferHooks>& LoadInfoTransferSeam();
inline const LoadInfoTransferHooks& GetLoadInfoTransferHooks() {
  return LoadInfoTransferSeam().Get();
}

[[nodiscard]] bqresult ToLoadInfoArgs(const LoadInfoData& aInfo, LoadInfoArgs* aArgs);
// aRemoteType: the remote type of the process that sent the args, or empty. On failure aInfo
// is left as it was.
[[nodiscard]] bqresult FromLoadInfoArgs(const LoadInfoArgs& aArgs, const bqACString& aRemoteType,
                                        std::optional<LoadInfoData>* aInfo);

[[nodiscard]] bqresult ToParentForwarder(const LoadInfoData& aInfo,
                                         ParentLoadInfoForwarderArgs* aArgs);
[[nodiscard]] bqresult ApplyParentForwarder(const ParentLoadInfoForwarderArgs& aArgs,
                                            LoadInfoData* aInfo);

[[nodiscard]] bqresult ToChildForwarder(const LoadInfoData& aInfo,
                                        ChildLoadInfoForwarderArgs* aArgs);
[[nodiscard]] bqresult ApplyChildForwarder(const ChildLoadInfoForwarderArgs& aArgs,
                                           LoadInfoData* aInfo);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_LOADINFOTRANSFER_H_
