// bqILoadGroup: the requests that load together (a page and its subresources) as one request of
// their own. Canceling, suspending or resuming the group does so to every member; the group is
// pending while a foreground member runs, and it tells its observer when members start and stop.
// bqILoadGroupChild ties a group to the group of its parent document.
#ifndef VAZAZAR_BASE_BQILOADGROUP_H_
#define VAZAZAR_BASE_BQILOADGROUP_H_

#include <stdint.h>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/threads/bqThread.h"  // bqISupportsPriority
#include "vazazar/base/bqIRequest.h"

class bqILoadGroup : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf0c87725, 0x7a35, 0x463c, {0x9c, 0xeb, 0x2c, 0x07, 0xf2, 0x34, 0x06, 0xcc}})

  // Null when the observer has gone away.
  virtual bqresult GetGroupObserver(bqIRequestObserver** aObserver) = 0;
  // Held weakly; background members are not reported to it.
  virtual bqresult SetGroupObserver(bqIRequestObserver* aObserver) = 0;
  virtual bqresult GetDefaultLoadRequest(bqIRequest** aRequest) = 0;
  virtual bqresult SetDefaultLoadRequest(bqIRequest* aRequest) = 0;
  // aContext is not used.
  virtual bqresult AddRequest(bqIRequest* aRequest, bqISupports* aContext) = 0;
  virtual bqresult RemoveRequest(bqIRequest* aRequest, bqISupports* aContext, bqresult aStatus) = 0;
  // A snapshot of the members, enumerated as bqIRequest.
  virtual bqresult GetRequests(bqISimpleEnumerator** aRequests) = 0;
  virtual bqresult GetTotalKeepAliveBytes(uint64_t* aBytes) = 0;
  virtual bqresult SetTotalKeepAliveBytes(uint64_t aBytes) = 0;
  // The number of foreground members.
  virtual bqresult GetActiveCount(uint32_t* aCount) = 0;
  virtual bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) = 0;
  virtual bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) = 0;
  virtual bqresult GetRequestContextID(uint64_t* aID) = 0;
  // Flags forced onto every request added.
  virtual bqresult GetDefaultLoadFlags(uint32_t* aFlags) = 0;
  virtual bqresult SetDefaultLoadFlags(uint32_t aFlags) = 0;
  virtual bqresult GetIsBrowsingContextDiscarded(bool* aDiscarded) = 0;
  // Cancels one member and tells the observer; the result is the member's cancel result.
  virtual bqresult CancelRequest(bqIRequest* aRequest, const bqACString& aReason,
                                 bqresult aStatus) = 0;

 protected:
  ~bqILoadGroup() = default;
};

class bqILoadGroupChild : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x02efe8e2, 0xfbbc, 0x4718, {0xa2, 0x99, 0xb8, 0xa0, 0x9c, 0x60, 0xbf, 0x6b}})
  // Held weakly: null once the parent has gone.
  virtual bqresult GetParentLoadGroup(bqILoadGroup** aGroup) = 0;
  virtual bqresult SetParentLoadGroup(bqILoadGroup* aGroup) = 0;
  virtual bqresult GetChildLoadGroup(bqILoadGroup** aGroup) = 0;
  // The group at the top of the parent chain.
  virtual bqresult GetRootLoadGroup(bqILoadGroup** aGroup) = 0;

 protected:
  ~bqILoadGroupChild() = default;
};

#endif  // VAZAZAR_BASE_BQILOADGROUP_H_
