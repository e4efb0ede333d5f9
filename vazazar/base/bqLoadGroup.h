// bqLoadGroup: the requests of one load (a document and its subresources) as one request. It
// passes its load flags on to the requests it receives, tells one observer when they start and
// stop, joins its own parent group while it has foreground requests, adjusts its members'
// priorities and measures the page when its default request is a timed channel. Main thread
// only.
#ifndef VAZAZAR_BASE_BQLOADGROUP_H_
#define VAZAZAR_BASE_BQLOADGROUP_H_

#include <stdint.h>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqITimedChannel.h"

namespace halvane::net {

class bqLoadGroup final : public bqILoadGroup,
                          public bqILoadGroupChild,
                          public bqIObserver,
                          public bqISupportsPriority,
                          public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS
 public:
  bqLoadGroup();

  // Registers for the end of private browsing; BQ_ERROR_UNEXPECTED without an observer
  // service. No request-context service exists here, so the group has no request context.
  bqresult Init();
  // The document loader's form: aIncludeBackground also reports background requests.
  void SetGroupObserver(bqIRequestObserver* aObserver, bool aIncludeBackground);

  // bqIRequest
  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aLoadFlags) override;
  bqresult SetLoadFlags(uint32_t aLoadFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;

  // bqILoadGroup
  bqresult GetGroupObserver(bqIRequestObserver** aObserver) override;
  bqresult SetGroupObserver(bqIRequestObserver* aObserver) override;
  bqresult GetDefaultLoadRequest(bqIRequest** aRequest) override;
  bqresult SetDefaultLoadRequest(bqIRequest* aRequest) override;
  bqresult AddRequest(bqIRequest* aRequest, bqISupports* aContext) override;
  bqresult RemoveRequest(bqIRequest* aRequest, bqISupports* aContext, bqresult aStatus) override;
  bqresult GetRequests(bqISimpleEnumerator** aRequests) override;
  bqresult GetTotalKeepAliveBytes(uint64_t* aBytes) override;
  bqresult SetTotalKeepAliveBytes(uint64_t aBytes) override;
  bqresult GetActiveCount(uint32_t* aCount) override;
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override;
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override;
  bqresult GetRequestContextID(uint64_t* aID) override;
  bqresult GetDefaultLoadFlags(uint32_t* aFlags) override;
  bqresult SetDefaultLoadFlags(uint32_t aFlags) override;
  bqresult GetIsBrowsingContextDiscarded(bool* aDiscarded) override;
  bqresult CancelRequest(bqIRequest* aRequest, const bqACString& aReason,
                         bqresult aStatus) override;

  // bqILoadGroupChild
  bqresult GetParentLoadGroup(bqILoadGroup** aGroup) override;
  bqresult SetParentLoadGroup(bqILoadGroup* aGroup) override;
  bqresult GetChildLoadGroup(bqILoadGroup** aGroup) override;
  bqresult GetRootLoadGroup(bqILoadGroup** aGroup) override;

  // bqIObserver: "last-pb-context-exited".
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // bqISupportsPriority
  bqresult GetPriority(int32_t* aPriority) override;
  bqresult SetPriority(int32_t aPriority) override;
  bqresult AdjustPriority(int32_t aDelta) override;

 private:
  ~bqLoadGroup();

  using RequestTable = bqBaseHashtable<bqPtrHashKey<bqIRequest>, bqCOMPtr<bqIRequest>>;

  bqCOMArray<bqIRequest> Snapshot();
  bqCOMPtr<bqIRequestObserver> LiveObserver();
  bqresult DropRequest(bqIRequest* aRequest, bqresult aStatus);
  bqresult NotifyRequestRemoved(bqIRequest* aRequest, bqresult aStatus);
  void RecordTimings(bqIRequest* aRequest, bqresult aStatus);
  void RecordPageCounts();
  void RecordChannelTimings(bqITimedChannel* aChannel, bool aPage);

  bqCString mCanceledReason;
  uint32_t mForegroundCount = 0;
  uint32_t mLoadFlags = 0;
  uint32_t mDefaultLoadFlags = 0;
  int32_t mPriority = 0;
  bqCOMPtr<bqILoadGroup> mLoadGroup;
  bqCOMPtr<bqIInterfaceRequestor> mNotificationCallbacks;
  bqCOMPtr<bqIRequest> mDefaultLoadRequest;
  RequestTable mRequests{8};
  bqCOMPtr<bqIWeakReference> mGroupObserver;
  bqCOMPtr<bqIWeakReference> mParentLoadGroup;
  bqresult mStatus = BQ_OK;
  bqresult mDefaultRequestStatus = BQ_OK;
  bool mCanceling = false;
  bool mDefaultRequestTimed = false;
  bool mBrowsingContextDiscarded = false;
  bool mObserveBackgroundRequests = false;
  bool mRegisteredForPrivateBrowsing = false;
  uint64_t mTotalKeepAliveBytes = 0;
  int64_t mDefaultRequestCreationTime = 0;
  uint32_t mTimedRequests = 0;
  uint32_t mCachedRequests = 0;
  uint64_t mPageSize = 0;
  uint64_t mSubresourcesSize = 0;
};

// The registry's constructor: a new group after Init.
bqresult CreateLoadGroup(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQLOADGROUP_H_
