/*
 * Decides, for one document, which principal a permission request is judged by and whether it is
 * refused outright, and keeps the top window's cached capability lists up to date. A fixed table
 * of rules drives it: a row gives the policy and the feature to check, and the row's position is
 * also the index into the cached lists. Init has to run before the queries, because it fetches the
 * manager and the document's principal. GetPermission then answers from the rules, from the cached
 * lists when the top document lives in another process, or from the manager.
 */
#include "extensions/permissions/PermissionDelegateHandler.h"

#include "extensions/permissions/PermissionManager.h"

namespace halvane::permissions {

namespace {

using PM = bqIPermissionManager;
using Handler = PermissionDelegateHandler;

// Row order is the layout of DelegatedList, so a row that moves changes the meaning of the cached
// lists. The row count must match kDelegateRowCount: a missing row would leave a null type for
// FindDelegateRule to compare with. A null feature skips the feature check, so "serial" is
// delegated to the top without one.
constexpr Handler::Rule kRules[kDelegateRowCount] = {
    {"geo", "geolocation", Handler::DelegateByFeaturePolicy},
    {"geolocation", "geolocation", Handler::DelegateByFeaturePolicy},
    {"desktop-notification", nullptr, Handler::DenyCrossOrigin},
    {"persistent-storage", nullptr, Handler::DenyCrossOrigin},
    {"vibration", nullptr, Handler::DenyCrossOrigin},
    {"midi", nullptr, Handler::UseFrameOrigin},
    {"midi-sysex", nullptr, Handler::UseFrameOrigin},
    {"serial", nullptr, Handler::DelegateByFeaturePolicy},
    {"storage-access", nullptr, Handler::UseFrameOrigin},
    {"camera", "camera", Handler::DelegateByFeaturePolicy},
    {"microphone", "microphone", Handler::DelegateByFeaturePolicy},
    {"screen", "display-capture", Handler::DelegateByFeaturePolicy},
    {"xr", "xr-spatial-tracking", Handler::DelegateByFeaturePolicy},
    {"loopback-network", "loopback-network", Handler::DelegateByFeaturePolicy},
    {"local-network", "local-network", Handler::DelegateByFeaturePolicy},
    {"screen-wake-lock", "screen-wake-lock", Handler::DelegateByFeaturePolicy},
};

// Same origin stands for "subsumes" until the principal code exists.
bool Subsumes(bqIPrincipal* aA, bqIPrincipal* aB) {
  // A null principal or an origin that cannot be read counts as different, so the caller treats
  // the frame as cross-origin.
  std::string a, b;
  return aA && aB && BQ_SUCCEEDED(aA->GetOrigin(a)) && BQ_SUCCEEDED(aB->GetOrigin(b)) && a == b;
}

}  // namespace

// The index is written only on a match, so callers test the returned pointer before they use it.
const Handler::Rule* Handler::FindDelegateRule(const std::string& aType, size_t* aIndex) {
  for (size_t i = 0; i < kDelegateRowCount; ++i) {
    if (aType == kRules[i].mType) {
      if (aIndex) *aIndex = i;
      return &kRules[i];
    }
  }
  return nullptr;
}

// Whatever cannot be compared counts as cross-origin: no browsing context, a top document in
// another process, or no top document at all. Types under DenyCrossOrigin are then refused instead
// of let through.
bool Handler::IsCrossOriginContentToTop(PermissionDocumentView& aDocument) {
  if (!aDocument.HasBrowsingContext() || !aDocument.TopIsInProcess()) return true;
  bqIPrincipal* top = aDocument.TopDocumentPrincipal();
  if (!top) return true;
  bqIPrincipal* mine = aDocument.NodePrincipal();
  // The same principal object settles the question without reading any origin.
  if (mine == top) return false;
  return !Subsumes(mine, top);
}

// Both DenyCrossOrigin and UseFrameOrigin give the frame's own principal. No feature or origin
// check happens here, and a type without a rule gives null.
bqIPrincipal* Handler::GetDelegatePrincipal(const std::string& aType, bqIPrincipal* aPrincipal,
                                            bqIPrincipal* aTopLevelPrincipal) {
  const Rule* rule = FindDelegateRule(aType);
  if (!rule) return nullptr;
  return rule->mPolicy == DelegateByFeaturePolicy ? aTopLevelPrincipal : aPrincipal;
}

bool Handler::Init() {
  mManager = PermissionManager::GetOrCreateInstance();
  if (!mManager) return false;
  mPrincipal = mDocument->NodePrincipal();
  return true;
}

// Only a DelegateByFeaturePolicy row that names a feature asks the document; every other row
// passes.
bool Handler::PassesFeatureCheck(const Rule& aRule) {
  return aRule.mPolicy != DelegateByFeaturePolicy || !aRule.mFeature ||
         mDocument->AllowsFeature(aRule.mFeature);
}

bool Handler::MaybeUnsafePermissionDelegate(const std::vector<std::string>& aTypes) {
  for (const std::string& type : aTypes) {
    const Rule* rule = FindDelegateRule(type);
    if (rule && rule->mFeature && mDocument->AllowsFeatureForAll(rule->mFeature)) return true;
  }
  return false;
}

// Tells whether the request may go on, without looking up a stored capability. GetPermission makes
// the same tests and answers DENY_ACTION where this gives false, so the two have to change
// together.
bool Handler::HasPermissionDelegated(const std::string& aType) {
  if (mPrincipal && mPrincipal->IsSystemPrincipal()) return true;
  const Rule* rule = FindDelegateRule(aType);
  if (!rule || !PassesFeatureCheck(*rule)) return false;
  if (rule->mPolicy == DenyCrossOrigin && !mDocument->IsTopLevelContentDocument() &&
      IsCrossOriginContentToTop(*mDocument)) {
    return false;
  }
  return true;
}

bqresult Handler::GetPermission(const std::string& aType, bool aExactHost, uint32_t* aCapability) {
  if (mPrincipal && mPrincipal->IsSystemPrincipal()) {
    *aCapability = PM::ALLOW_ACTION;
    return BQ_OK;
  }
  size_t index = 0;
  const Rule* rule = FindDelegateRule(aType, &index);
  // A type without a rule is an ordinary denial with BQ_OK, not an error.
  if (!rule || !PassesFeatureCheck(*rule) ||
      (rule->mPolicy == DenyCrossOrigin && !mDocument->IsTopLevelContentDocument() &&
       IsCrossOriginContentToTop(*mDocument))) {
    *aCapability = PM::DENY_ACTION;
    return BQ_OK;
  }
  bqIPrincipal* principal = mPrincipal;
  // The policies are compared by number: only DelegateByFeaturePolicy (1) lies below
  // DenyCrossOrigin (2), so just those types move on to the top-level document.
  if (rule->mPolicy < DenyCrossOrigin && mDocument->HasBrowsingContext() &&
      mDocument->HasTopWindowContext()) {
    // A top document in another process cannot be asked for its principal, so its synced list
    // answers at the row's index, which is 9 for "camera". The tab lookup below is not needed on
    // this path, since TopValue already folds the tab's answer into the lists.
    if (mDocument->TopWindowContextIsRemote()) {
      *aCapability = mDocument->TopDelegatedList(aExactHost)[index];
      return BQ_OK;
    }
    if (bqIPrincipal* top = mDocument->TopDocumentPrincipal()) principal = top;
  }
  if (!mManager) return BQ_ERROR_NOT_AVAILABLE;
  const bqDependentCString type(aType.c_str(), aType.size());
  BQ_TRY(aExactHost ? mManager->TestExactPermissionFromPrincipal(principal, type, aCapability)
                    : mManager->TestPermissionFromPrincipal(principal, type, aCapability));
  // A permission bound to the tab only fills a gap: it is asked for when the stored answer is
  // UNKNOWN_ACTION and there is a browser id other than 0.
  const uint64_t browserId = mDocument->HasBrowsingContext() ? mDocument->TopBrowserId() : 0;
  if (*aCapability == PM::UNKNOWN_ACTION && browserId) {
    uint32_t tab = PM::UNKNOWN_ACTION;
    if (BQ_SUCCEEDED(mManager->TestForBrowser(principal, type, browserId, &tab)) &&
        tab != PM::UNKNOWN_ACTION) {
      *aCapability = tab;
    }
  }
  return BQ_OK;
}

// Works out one cached value for this document's own principal: the stored answer first, then the
// tab's, as GetPermission does, but without the rule's policy or feature check. Readers of the
// list make those checks themselves.
uint32_t Handler::TopValue(const std::string& aType, bool aExact) {
  uint32_t value = PM::UNKNOWN_ACTION;
  if (!mManager || !mPrincipal) return value;
  const bqDependentCString type(aType.c_str(), aType.size());
  // A failing test leaves what it had set.
  (void)(aExact ? mManager->TestExactPermissionFromPrincipal(mPrincipal, type, &value)
                : mManager->TestPermissionFromPrincipal(mPrincipal, type, &value));
  const uint64_t browserId = mDocument->HasBrowsingContext() ? mDocument->TopBrowserId() : 0;
  if (value == PM::UNKNOWN_ACTION && browserId) {
    uint32_t tab = PM::UNKNOWN_ACTION;
    if (BQ_SUCCEEDED(mManager->TestForBrowser(mPrincipal, type, browserId, &tab)) &&
        tab != PM::UNKNOWN_ACTION) {
      value = tab;
    }
  }
  return value;
}

// Both lists are filled completely before the single commit, so no reader sees one half updated.
void Handler::PopulateAllDelegatedPermissions() {
  if (!mDocument->IsTopLevelContentDocument() || !mDocument->HasLiveWindowContext()) return;
  DelegatedList list{}, exact{};
  for (size_t i = 0; i < kDelegateRowCount; ++i) {
    list[i] = TopValue(kRules[i].mType, false);
    exact[i] = TopValue(kRules[i].mType, true);
  }
  mDocument->CommitDelegatedLists(&list, &exact);
}

// Recomputes one row in copies of both lists and commits only a list whose value really changed.
// Null tells the view to leave the other list as it is.
void Handler::UpdateDelegatedPermission(const std::string& aType) {
  if (!mDocument->IsTopLevelContentDocument() || !mDocument->HasLiveWindowContext()) return;
  size_t index = 0;
  if (!FindDelegateRule(aType, &index)) return;
  DelegatedList list = mDocument->TopDelegatedList(false);
  DelegatedList exact = mDocument->TopDelegatedList(true);
  const uint32_t value = TopValue(aType, false);
  const uint32_t exactValue = TopValue(aType, true);
  const bool listChanged = list[index] != value;
  const bool exactChanged = exact[index] != exactValue;
  list[index] = value;
  exact[index] = exactValue;
  if (listChanged || exactChanged) {
    mDocument->CommitDelegatedLists(listChanged ? &list : nullptr, exactChanged ? &exact : nullptr);
  }
}

}  // namespace halvane::permissions
