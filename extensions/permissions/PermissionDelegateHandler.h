// PermissionDelegateHandler: one per document; decides whether a frame's permission request is
// delegated to the top-level document, denied, or judged on the frame's own origin, and asks the
// permission manager with the principal that answers. Main thread.
//
// Documents, browsing contexts, window contexts and feature policy are not part of the tree yet:
// the handler sees them through PermissionDocumentView, which the document implements. Where it
// departs from the real objects: the view answers the few questions the handler asks, and the
// top window context's cached lists are read and committed through it as whole arrays.
#ifndef EXTENSIONS_PERMISSIONS_PERMISSIONDELEGATEHANDLER_H_
#define EXTENSIONS_PERMISSIONS_PERMISSIONDELEGATEHANDLER_H_

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::permissions {

class PermissionManager;

inline constexpr size_t kDelegateRowCount = 16;
using DelegatedList = std::array<uint32_t, kDelegateRowCount>;

// What the handler needs of its document and the browsing context tree around it.
class PermissionDocumentView {
 public:
  virtual ~PermissionDocumentView() = default;
  virtual bqIPrincipal* NodePrincipal() = 0;
  virtual bool IsTopLevelContentDocument() = 0;
  virtual bool HasBrowsingContext() = 0;
  // The top browsing context: hosted in this process, its document's principal (null without a
  // document), its browser id (0: none).
  virtual bool TopIsInProcess() = 0;
  virtual bqIPrincipal* TopDocumentPrincipal() = 0;
  virtual uint64_t TopBrowserId() = 0;
  // The top window context: whether there is one, whether it lives in another process, and its
  // two synced lists.
  virtual bool HasTopWindowContext() = 0;
  virtual bool TopWindowContextIsRemote() = 0;
  virtual const DelegatedList& TopDelegatedList(bool aExactHost) = 0;
  // Top-level documents: still in their docshell with a live window context; commits the lists
  // in one transaction (a null list stays as it is).
  virtual bool HasLiveWindowContext() = 0;
  virtual void CommitDelegatedLists(const DelegatedList* aList, const DelegatedList* aExact) = 0;
  // Feature policy of the document.
  virtual bool AllowsFeature(const char* aFeature) = 0;
  virtual bool AllowsFeatureForAll(const char* aFeature) = 0;
};

class PermissionDelegateHandler {
 public:
  enum Policy : uint32_t { DelegateByFeaturePolicy = 1, DenyCrossOrigin = 2, UseFrameOrigin = 3 };
  struct Rule {
    const char* mType;
    const char* mFeature;  // null: none
    Policy mPolicy;
  };
  // The rule of a type (exact, case-sensitive) and its index in the cached lists, or null.
  static const Rule* FindDelegateRule(const std::string& aType, size_t* aIndex = nullptr);
  static bool IsCrossOriginContentToTop(PermissionDocumentView& aDocument);
  // For permission prompts: the principal a request of aType is judged by.
  static bqIPrincipal* GetDelegatePrincipal(const std::string& aType, bqIPrincipal* aPrincipal,
                                            bqIPrincipal* aTopLevelPrincipal);

  explicit PermissionDelegateHandler(PermissionDocumentView* aDocument) : mDocument(aDocument) {}
  // False without a permission manager.
  bool Init();

  bool MaybeUnsafePermissionDelegate(const std::vector<std::string>& aTypes);
  bool HasPermissionDelegated(const std::string& aType);
  bqresult GetPermission(const std::string& aType, bool aExactHost, uint32_t* aCapability);
  bqresult GetPermissionForPermissionsAPI(const std::string& aType, uint32_t* aCapability) {
    return GetPermission(aType, false, aCapability);
  }
  void PopulateAllDelegatedPermissions();
  void UpdateDelegatedPermission(const std::string& aType);

 private:
  bool PassesFeatureCheck(const Rule& aRule);
  uint32_t TopValue(const std::string& aType, bool aExact);

  PermissionDocumentView* mDocument;  // the owner
  bqCOMPtr<bqIPrincipal> mPrincipal;
  RefPtr<PermissionManager> mManager;
};

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_PERMISSIONDELEGATEHANDLER_H_
