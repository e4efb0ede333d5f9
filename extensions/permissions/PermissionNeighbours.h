// The permission manager's seam to neighbours that are not part of the tree yet: the content
// processes and their protocol, the browsing history (host-to-origin conversion), and the
// telemetry metric API. Main thread, except addCounter (any thread).
#ifndef EXTENSIONS_PERMISSIONS_PERMISSIONNEIGHBOURS_H_
#define EXTENSIONS_PERMISSIONS_PERMISSIONNEIGHBOURS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"

class bqISupports;

namespace halvane::permissions {

// One permission as the content protocol carries it.
struct IPCPermission {
  std::string mOrigin;
  std::string mType;
  uint32_t mCapability = 0;
  uint32_t mExpireType = 0;
  int64_t mExpireTime = 0;
  bool operator==(const IPCPermission&) const = default;
};

struct PermissionHooks {
  // The ids of the live content processes (ContentParent::CollectLiveProcesses); none while
  // there are no content processes.
  void (*collectLiveProcesses)(std::vector<uint64_t>& aProcesses);
  // Whether the content process has been sent the permission key (ContentParent::HasPermissionKey).
  bool (*hasPermissionKey)(uint64_t aProcess, const std::string& aKey);
  // "Msg_AddPermission" to a content process.
  bqresult (*sendAddPermission)(uint64_t aProcess, const IPCPermission& aPermission);
  // "Msg_RemoveAllPermissions" to a content process.
  bqresult (*sendRemoveAllPermissions)(uint64_t aProcess);
  // The visited page URIs whose host lies under aBaseDomain; BQ_ERROR_NOT_AVAILABLE without a
  // history service.
  bqresult (*queryHistoryURIs)(const std::string& aBaseDomain, std::vector<std::string>& aURIs);
  // The browser id of the browsing context a "browsing-context-discarded" subject stands for
  // (bqILoadContext); BQ_ERROR_NO_INTERFACE while there are no browsing contexts.
  bqresult (*browserIdOfDiscardedContext)(bqISupports* aSubject, uint64_t* aBrowserId);
  // The content process hosting the tab aBrowserId; false for tabs in the parent or unknown.
  bool (*hostingProcessOfBrowser)(uint64_t aBrowserId, uint64_t* aProcess);
  // "Msg_SetBrowserPermission" to a content process.
  bqresult (*sendSetBrowserPermission)(uint64_t aProcess, const std::string& aOrigin,
                                       const std::string& aType, uint32_t aCapability,
                                       uint64_t aBrowserId, bool aIsDeleted);
  // "Msg_ClearBrowserPermissions" to a content process.
  bqresult (*sendClearBrowserPermissions)(uint64_t aProcess, uint64_t aBrowserId,
                                          uint32_t aCapability);
  // Adds aAmount to the counter metric aName.
  void (*addCounter)(const char* aName, uint32_t aAmount);
  // Adds one sample to the custom distribution metric aName.
  void (*accumulateDistribution)(const char* aName, int64_t aSample);
  // Adds aAmount to the label aLabel of the labelled counter metric aName.
  void (*addLabelledCounter)(const char* aName, const std::string& aLabel, uint32_t aAmount);
};

halvane::Seam<PermissionHooks>& PermissionSeam();
inline const PermissionHooks& GetPermissionHooks() { return PermissionSeam().Get(); }

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_PERMISSIONNEIGHBOURS_H_
