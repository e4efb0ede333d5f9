// The permission interfaces: bqIPermission, one immutable permission handed to callers and
// observers, and bqIPermissionManager, the process's store of per-origin permissions
// ("@halvane/permissionmanager;1"). Main thread only. In a content process the manager answers
// tests from what the parent sent and refuses changes with BQ_ERROR_NOT_AVAILABLE.
#ifndef EXTENSIONS_PERMISSIONS_BQIPERMISSIONMANAGER_H_
#define EXTENSIONS_PERMISSIONS_BQIPERMISSIONMANAGER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

// Declares the abstract contract between the permission store and its callers; no behaviour lives
// here. Methods return a bqresult that reports on the call itself, while the answer travels
// through an out-parameter, so callers check both. One group of manager calls works on stored
// permissions, identified by principal and type, with bulk forms that select by type, time or
// attributes pattern. The ForBrowser group adds a browser id to that identity. Both groups hand
// permissions back as bqIPermission objects, and one of those can be passed to RemovePermission.
class bqIURI;

namespace halvane::permissions {
// A declaration is enough because this header only passes principals by pointer; code that calls
// methods on one has to include bqIPrincipal.h itself.
class bqIPrincipal;
}

class bqIPermission : public bqISupports {
 public:
  // The id stands for this exact method table. Adding, removing or reordering a virtual method
  // calls for a new id, otherwise code built against the old layout still obtains the interface
  // and calls the wrong slot.
  BQ_DECLARE_STATIC_IID(
      {0xbb409a51, 0x2371, 0x4fea, {0x9d, 0xc9, 0xb7, 0x28, 0x6a, 0x45, 0x8b, 0x8c}})
  virtual bqresult GetPrincipal(halvane::permissions::bqIPrincipal** aPrincipal) = 0;
  virtual bqresult GetType(bqACString& aType) = 0;
  virtual bqresult GetCapability(uint32_t* aCapability) = 0;
  virtual bqresult GetExpireType(uint32_t* aExpireType) = 0;
  virtual bqresult GetExpireTime(int64_t* aExpireTime) = 0;
  virtual bqresult GetModificationTime(int64_t* aModificationTime) = 0;
  virtual bqresult GetBrowserId(uint64_t* aBrowserId) = 0;
  // A mismatch is an ordinary answer given in aResult, not an error code, so test the bqresult
  // first and the flag second.
  virtual bqresult Matches(halvane::permissions::bqIPrincipal* aPrincipal, bool aExactHost,
                           bool* aResult) = 0;
  virtual bqresult MatchesURI(bqIURI* aURI, bool aExactHost, bool* aResult) = 0;
};

using PermissionArray = bqTArray<bqCOMPtr<bqIPermission>>;
using TypeList = std::vector<std::string>;

class bqIPermissionManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4dcb3851, 0xeba2, 0x4e42, {0x84, 0x36, 0x13, 0x12, 0x8b, 0x6a, 0x96, 0xc1}})
  using Principal = halvane::permissions::bqIPrincipal;

  // Zero, so a capability variable initialised to 0 reads as undecided and not as ALLOW_ACTION.
  static constexpr uint32_t UNKNOWN_ACTION = 0;
  static constexpr uint32_t ALLOW_ACTION = 1;
  static constexpr uint32_t DENY_ACTION = 2;
  static constexpr uint32_t PROMPT_ACTION = 3;
  // Equal to the highest action above, giving a valid range of 0 to 3. A new action numbered 4
  // falls outside it until this constant is raised as well.
  static constexpr uint32_t MAX_VALID_ACTION = 3;
  // Expire types are numbered independently of actions: 2 is DENY_ACTION as a capability but
  // EXPIRE_TIME here. Both are plain uint32_t parameters, so the compiler accepts them in the
  // wrong order.
  static constexpr uint32_t EXPIRE_NEVER = 0;
  static constexpr uint32_t EXPIRE_SESSION = 1;
  static constexpr uint32_t EXPIRE_TIME = 2;
  static constexpr uint32_t EXPIRE_POLICY = 3;
  static constexpr uint32_t EXPIRE_SESSION_TAB = 4;

  // The array's smart pointers hold a reference to each permission, so entries stay alive for as
  // long as the caller keeps the array.
  virtual bqresult GetAllForPrincipal(Principal* aPrincipal, PermissionArray& aResult) = 0;
  virtual bqresult GetAllWithTypePrefix(const bqACString& aPrefix, PermissionArray& aResult) = 0;
  virtual bqresult GetAllByTypes(const TypeList& aTypes, PermissionArray& aResult) = 0;
  virtual bqresult GetAllByTypeSince(const bqACString& aType, int64_t aSince,
                                     PermissionArray& aResult) = 0;
  virtual bqresult AddFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                    uint32_t aCapability, uint32_t aExpireType,
                                    int64_t aExpireTime) = 0;
  // The last argument is a modification time, whereas the int64_t that ends AddFromPrincipal is an
  // expiry time; the shared type means a mix-up compiles.
  virtual bqresult TestAddFromPrincipalByTime(Principal* aPrincipal, const bqACString& aType,
                                              uint32_t aCapability, int64_t aModificationTime) = 0;
  // Takes no expire type or time, so a caller who needs a limited lifetime cannot ask for it
  // through this call.
  virtual bqresult AddFromPrincipalAndPersistInPrivateBrowsing(Principal* aPrincipal,
                                                               const bqACString& aType,
                                                               uint32_t aCapability) = 0;
  virtual bqresult AddDefaultFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                           uint32_t aCapability) = 0;
  virtual bqresult RemoveFromPrincipal(Principal* aPrincipal, const bqACString& aType) = 0;
  virtual bqresult RemovePermission(bqIPermission* aPermission) = 0;
  virtual bqresult RemoveAll() = 0;
  virtual bqresult RemoveAllSince(int64_t aSince) = 0;
  virtual bqresult RemoveByType(const bqACString& aType) = 0;
  virtual bqresult RemoveAllExceptTypes(const TypeList& aTypeExceptions) = 0;
  virtual bqresult RemoveByTypeSince(const bqACString& aType, int64_t aSince) = 0;
  virtual bqresult RemoveAllSinceWithTypeExceptions(int64_t aSince,
                                                    const TypeList& aTypeExceptions) = 0;
  // A successful bqresult does not mean the permission is granted; compare *aCapability with
  // ALLOW_ACTION, since a denial is also a successful answer.
  virtual bqresult TestPermissionFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                               uint32_t* aCapability) = 0;
  virtual bqresult TestExactPermissionFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                                    uint32_t* aCapability) = 0;
  virtual bqresult TestExactPermanentPermission(Principal* aPrincipal, const bqACString& aType,
                                                uint32_t* aCapability) = 0;
  virtual bqresult GetPermissionObject(Principal* aPrincipal, const bqACString& aType,
                                       bool aExactHost, bqIPermission** aResult) = 0;
  virtual bqresult GetAll(PermissionArray& aResult) = 0;
  // aPattern: the JSON text of an origin-attributes pattern.
  virtual bqresult RemovePermissionsWithAttributes(const bqAString& aPattern,
                                                   const TypeList& aTypeInclusions,
                                                   const TypeList& aTypeExceptions) = 0;
  virtual bqresult UpdateLastInteractionForPrincipal(Principal* aPrincipal) = 0;
  // The bqresult covers only the call; completion is reported through the promise placed in
  // aResult.
  virtual bqresult RemoveOrphanedInteractionRecords(RefPtr<halvane::GenericPromise>* aResult) = 0;
  // Settles once every database task queued before the call has run.
  virtual bqresult TestFlushPendingWrites(RefPtr<halvane::GenericPromise>* aResult) = 0;
  // Tab-scoped permissions: memory only, per browser id, optionally expiring aExpiryMs after
  // they were set (0: never).
  virtual bqresult AddFromPrincipalForBrowser(Principal* aPrincipal, const bqACString& aType,
                                              uint32_t aCapability, uint64_t aBrowserId,
                                              int64_t aExpiryMs) = 0;
  virtual bqresult RemoveFromPrincipalForBrowser(Principal* aPrincipal, const bqACString& aType,
                                                 uint64_t aBrowserId) = 0;
  virtual bqresult RemoveAllForBrowser(uint64_t aBrowserId) = 0;
  // The browser id comes before the capability here. Both are integers and convert implicitly, so
  // swapped arguments compile and select the wrong entries.
  virtual bqresult RemoveByActionForBrowser(uint64_t aBrowserId, uint32_t aCapability) = 0;
  virtual bqresult TestForBrowser(Principal* aPrincipal, const bqACString& aType,
                                  uint64_t aBrowserId, uint32_t* aCapability) = 0;
  virtual bqresult GetForBrowser(Principal* aPrincipal, const bqACString& aType,
                                 uint64_t aBrowserId, bqIPermission** aResult) = 0;
  // Takes the array by pointer, unlike the other array getters, which take a reference.
  virtual bqresult GetAllForBrowser(Principal* aPrincipal, uint64_t aBrowserId,
                                    PermissionArray* aResult) = 0;
  // Both ids have the same type and the source comes first: (7, 9) reads from browser 7 and writes
  // to browser 9.
  virtual bqresult CopyBrowserPermissions(uint64_t aSourceId, uint64_t aDestinationId) = 0;
};

#endif  // EXTENSIONS_PERMISSIONS_BQIPERMISSIONMANAGER_H_
