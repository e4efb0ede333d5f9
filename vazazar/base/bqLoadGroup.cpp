/*
 * Keeps a set of requests together so that they can be canceled, suspended, resumed and
 * reprioritized as one, and acts as a request itself so that groups nest. AddRequest merges group
 * flags and priority into a request, counts it if it is foreground and tells the observer. Removal
 * takes two steps in fixed order: DropRequest ends membership and gathers metrics, then
 * NotifyRequestRemoved undoes priority and count and tells the observer. The foreground count ties
 * the levels together: the group enters mLoadGroup when it reaches one and leaves at zero. Metrics
 * need a timed default request, and page totals go out when the table empties.
 */
#include "vazazar/base/bqLoadGroup.h"

#include <limits>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqILoadContext.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sLoadGroupLog("LoadGroup");
#define LGLOG(...) HLV_LOG(sLoadGroupLog, halvane::LogLevel::Debug, __VA_ARGS__)

constexpr const char* kLastPrivateContextExited = "last-pb-context-exited";
// The group flags passed on to requests other than the default one: background, bypass cache,
// from cache and the three validation modes.
constexpr uint32_t kInheritedFlags = 0x3E01;
// The default request's flags the group takes: the request flags without the HTML object-data
// and the cookie bits.
constexpr uint32_t kDefaultRequestFlagMask = 0xFFF9;

// A null request gives an empty name, and a failed GetName is cleared so that a partly written
// name is not logged.
bqCString NameOf(bqIRequest* aRequest) {
  bqCString name;
  if (aRequest && BQ_FAILED(aRequest->GetName(name))) {
    name.Truncate();  // only for the log line
  }
  return name;
}

bool IsBackground(uint32_t aFlags) { return aFlags & bqIRequest::LOAD_BACKGROUND; }

// a - b, saturated to the signed 64-bit range.
int64_t Duration(int64_t aEnd, int64_t aStart) {
  int64_t out = 0;
  // The sign of aStart is enough to pick the limit: subtracting a positive start can only overflow
  // downward, subtracting a negative one only upward. An end of 0 with the smallest int64 as start
  // gives the largest int64.
  if (__builtin_sub_overflow(aEnd, aStart, &out)) {
    return aStart > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

void Record(const char* aMetric, int64_t aValue, const char* aLabel = "") {
  GetRequestHooks().recordLoadMetric(aMetric, aLabel, aValue);
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqLoadGroup, bqILoadGroup, bqILoadGroupChild, bqIRequest, bqISupportsPriority,
                  bqISupportsWeakReference, bqIObserver)

bqLoadGroup::bqLoadGroup() { LGLOG("LOADGROUP [%p]: Created.\n", this); }

bqLoadGroup::~bqLoadGroup() {
  // A reason set earlier through SetCanceledReason wins; the destructor's own name is only the
  // fallback. It has to be in place before Cancel, which passes it to each request it cancels.
  if (mCanceledReason.IsEmpty()) {
    mCanceledReason.AssignLiteral("bqLoadGroup::~bqLoadGroup");
  }
  // The members' own cancel results do not matter to a group that goes away.
  (void)Cancel(BQ_BINDING_ABORTED);
  // Cleared only after Cancel, because DropRequest compares each departing request with it to
  // store the default request's final status.
  mDefaultLoadRequest = nullptr;
  if (mRegisteredForPrivateBrowsing) {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      // A registration the service already dropped is as good as removed.
      (void)obs->RemoveObserver(static_cast<bqIObserver*>(this), kLastPrivateContextExited);
    }
  }
  if (mPageSize) {
    Record("network.pageLoadSize", static_cast<int64_t>(mPageSize), "page");
  }
  if (mSubresourcesSize) {
    Record("network.pageLoadSize", static_cast<int64_t>(mSubresourcesSize), "subresources");
  }
  LGLOG("LOADGROUP [%p]: Destroyed.\n", this);
}

// Only a missing observer service makes this fail. A refused registration is tolerated: the flag
// stays false, the destructor then skips the removal, and the group works without hearing of the
// topic.
bqresult bqLoadGroup::Init() {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  if (!obs) {
    return BQ_ERROR_UNEXPECTED;
  }
  mRegisteredForPrivateBrowsing = BQ_SUCCEEDED(
      obs->AddObserver(static_cast<bqIObserver*>(this), kLastPrivateContextExited, true));
  return BQ_OK;
}

// ---- bqIRequest ---------------------------------------------------------------------------

bqresult bqLoadGroup::GetName(bqACString& aName) {
  // The group has no name of its own: it borrows the default request's, or answers an empty one
  // with success.
  if (mDefaultLoadRequest) {
    return mDefaultLoadRequest->GetName(aName);
  }
  aName.Truncate();
  return BQ_OK;
}

// Background requests do not make the group pending, so it can report false while the table still
// holds some.
bqresult bqLoadGroup::IsPending(bool* aPending) {
  *aPending = mForegroundCount > 0;
  return BQ_OK;
}

bqresult bqLoadGroup::GetStatus(bqresult* aStatus) {
  // mStatus holds a failure only while Cancel or CancelRequest runs with a failing status; both
  // put it back to BQ_OK. Otherwise the default request, if there is one, speaks for the group.
  if (BQ_SUCCEEDED(mStatus) && mDefaultLoadRequest) {
    return mDefaultLoadRequest->GetStatus(aStatus);
  }
  *aStatus = mStatus;
  return BQ_OK;
}

// Copies the members into an array that holds its own references, so that callers can call into
// requests that add or remove members meanwhile.
bqCOMArray<bqIRequest> bqLoadGroup::Snapshot() {
  bqCOMArray<bqIRequest> out;
  for (auto iter = mRequests.Iter(); !iter.Done(); iter.Next()) {
    out.AppendObject(iter.Data());
  }
  return out;
}

// Works in two passes: the first cancels and drops members, the second notifies for those that
// this call dropped itself. An emptied slot in the snapshot means the request is already dealt
// with. With members A, B and C, if canceling C makes C remove both itself and B, then C's
// DropRequest fails and B is no longer found; both slots are cleared, and only A is left for the
// second pass. One failing member does not stop the others; the first error is returned.
bqresult bqLoadGroup::Cancel(bqresult aStatus) {
  bqCOMArray<bqIRequest> requests = Snapshot();
  const int32_t count = requests.Count();
  bqresult firstError = BQ_OK;
  mStatus = aStatus;
  // Set before the first request is called, so that a load started in reaction to a cancel is
  // turned away by AddRequest instead of outliving the cancel.
  mCanceling = true;
  // Members may cancel or remove one another meanwhile: each is looked up again before use.
  for (int32_t i = count - 1; i >= 0; --i) {
    bqIRequest* request = requests[i];
    if (!mRequests.Contains(request)) {
      (void)requests.ReplaceObjectAt(nullptr, i);  // cannot fail for an index in range
      continue;
    }
    LGLOG("LOADGROUP [%p]: Canceling request %p %s.\n", this, request, NameOf(request).get());
    bqresult rv = request->CancelWithReason(aStatus, mCanceledReason);
    if (BQ_FAILED(rv) && BQ_SUCCEEDED(firstError)) {
      firstError = rv;
    }
    if (BQ_FAILED(DropRequest(request, aStatus))) {
      // The cancel removed it already and its observers have been told.
      (void)requests.ReplaceObjectAt(nullptr, i);
    }
  }
  // By now the snapshot's members are out of the table, so an observer that lists the group does
  // not find them. The foreground count still includes the ones notified here and falls one at a
  // time, so the group leaves its parent with the last foreground request, not before.
  for (int32_t i = count - 1; i >= 0; --i) {
    if (bqIRequest* request = requests[i]) {
      // An observer's failure to hear of the stop does not stop the cancel.
      (void)NotifyRequestRemoved(request, aStatus);
    }
  }
  mStatus = BQ_OK;
  mCanceling = false;
  // The reason serves one cancel only; a later one without its own reason must not inherit it.
  mCanceledReason.Truncate();
  return firstError;
}

// Forwards to the members present now and records nothing in the group: a request added later is
// not suspended by an earlier call. The remaining members are still suspended after a failure, and
// the first error is returned.
bqresult bqLoadGroup::Suspend() {
  bqCOMArray<bqIRequest> requests = Snapshot();
  bqresult firstError = BQ_OK;
  for (int32_t i = requests.Count() - 1; i >= 0; --i) {
    bqIRequest* request = requests[i];
    LGLOG("LOADGROUP [%p]: Suspending request %p %s.\n", this, request, NameOf(request).get());
    bqresult rv = request->Suspend();
    if (BQ_FAILED(rv) && BQ_SUCCEEDED(firstError)) {
      firstError = rv;
    }
  }
  return firstError;
}

// Mirrors Suspend over a fresh snapshot, so a request that joined after the Suspend is asked to
// resume as well.
bqresult bqLoadGroup::Resume() {
  bqCOMArray<bqIRequest> requests = Snapshot();
  bqresult firstError = BQ_OK;
  for (int32_t i = requests.Count() - 1; i >= 0; --i) {
    bqIRequest* request = requests[i];
    LGLOG("LOADGROUP [%p]: Resuming request %p %s.\n", this, request, NameOf(request).get());
    bqresult rv = request->Resume();
    if (BQ_FAILED(rv) && BQ_SUCCEEDED(firstError)) {
      firstError = rv;
    }
  }
  return firstError;
}

bqresult bqLoadGroup::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = bqCOMPtr<bqILoadGroup>(mLoadGroup).forget();
  return BQ_OK;
}

// Only stores the parent. The group becomes a member there from AddRequest, at its first
// foreground request, and stops being one in NotifyRequestRemoved.
bqresult bqLoadGroup::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}

bqresult bqLoadGroup::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = mLoadFlags;
  return BQ_OK;
}

// The stored flags reach requests only in AddRequest, only through kInheritedFlags, and only while
// another request is the default one. Requests already in the group are not updated.
bqresult bqLoadGroup::SetLoadFlags(uint32_t aLoadFlags) {
  mLoadFlags = aLoadFlags;
  return BQ_OK;
}

bqresult bqLoadGroup::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

bqresult bqLoadGroup::SetCanceledReason(const bqACString& aReason) {
  mCanceledReason.AssignString(aReason);
  return BQ_OK;
}

// ---- bqILoadGroup -------------------------------------------------------------------------

bqCOMPtr<bqIRequestObserver> bqLoadGroup::LiveObserver() {
  bqCOMPtr<bqIRequestObserver> observer;
  if (mGroupObserver && BQ_FAILED(QueryWeakReferent(mGroupObserver, getter_AddRefs(observer)))) {
    observer = nullptr;
  }
  return observer;
}

bqresult bqLoadGroup::GetGroupObserver(bqIRequestObserver** aObserver) {
  *aObserver = LiveObserver().forget();
  return BQ_OK;
}

// This form also switches background notifications off, even if an earlier call of the
// two-argument overload had turned them on.
bqresult bqLoadGroup::SetGroupObserver(bqIRequestObserver* aObserver) {
  SetGroupObserver(aObserver, false);
  return BQ_OK;
}

void bqLoadGroup::SetGroupObserver(bqIRequestObserver* aObserver, bool aIncludeBackground) {
  mGroupObserver = aObserver ? GetWeakReferenceViaQuery(aObserver) : nullptr;
  mObserveBackgroundRequests = aIncludeBackground;
}

bqresult bqLoadGroup::GetDefaultLoadRequest(bqIRequest** aRequest) {
  *aRequest = bqCOMPtr<bqIRequest>(mDefaultLoadRequest).forget();
  return BQ_OK;
}

// Takes over the request's flags and prepares the metrics, but does not add the request to the
// group. A null request clears only the pointer: flags, timed mark and creation time keep their
// values.
bqresult bqLoadGroup::SetDefaultLoadRequest(bqIRequest* aRequest) {
  LGLOG("bqLoadGroup::SetDefaultLoadRequest this=%p default-request=%p", this, aRequest);
  mDefaultLoadRequest = aRequest;
  if (aRequest) {
    // A request that cannot tell its flags leaves the group's as they were.
    (void)aRequest->GetLoadFlags(&mLoadFlags);
    // Applied to the whole value, so bits above the low sixteen go as well: 0x10007 becomes
    // 0x0001.
    mLoadFlags &= kDefaultRequestFlagMask;
    bqCOMPtr<bqITimedChannel> timed = QueryTo<bqITimedChannel>(aRequest);
    mDefaultRequestTimed = !!timed;
    if (timed && BQ_FAILED(timed->GetChannelCreation(&mDefaultRequestCreationTime))) {
      mDefaultRequestCreationTime = 0;
    }
  }
  return BQ_OK;
}

// Succeeds with the request tracked, and also when the observer refuses it, in which case it is
// not tracked. Refusal by the group itself, for a null request, a cancel in progress or flags that
// cannot be read or set, comes before the insertion and leaves the table as it was.
bqresult bqLoadGroup::AddRequest(bqIRequest* aRequest, bqISupports*) {
  if (!aRequest) {
    return BQ_ERROR_INVALID_ARG;
  }
  LGLOG("LOADGROUP [%p]: Adding request %p %s (count=%d).\n", this, aRequest,
        NameOf(aRequest).get(), static_cast<int>(mRequests.Count()));
  if (mCanceling) {
    LGLOG("LOADGROUP [%p]: AddChannel() ABORTED because LoadGroup is being canceled!!\n", this);
    return BQ_BINDING_ABORTED;
  }
  uint32_t flags = 0;
  BQ_TRY(aRequest->GetLoadFlags(&flags));
  uint32_t merged = flags | mDefaultLoadFlags;
  // The default request is left out because the group's flags were taken from it. For another
  // request with flags 0x0004, group flags 0x0208 add only 0x0200, since 0x0008 is outside the
  // mask; without default load flags the result is 0x0204.
  if (mDefaultLoadRequest && mDefaultLoadRequest != aRequest) {
    merged |= mLoadFlags & kInheritedFlags;
  }
  if (merged != flags) {
    BQ_TRY(aRequest->SetLoadFlags(merged));
  }
  mRequests.LookupOrInsert(aRequest) = aRequest;
  // The group's priority is applied as a delta on top of the request's own. A request at 5 in a
  // group at 10 goes to 15; if the group then moves to 7, it goes to 12, and removal takes off 7,
  // which restores 5.
  if (mPriority != 0) {
    if (bqCOMPtr<bqISupportsPriority> p = QueryTo<bqISupportsPriority>(aRequest)) {
      (void)p->AdjustPriority(mPriority);  // a request that refuses keeps its own priority
    }
  }
  // Judged by the merged flags, so a background bit inherited from the group keeps the request out
  // of the count.
  const bool foreground = !IsBackground(merged);
  if (foreground) {
    ++mForegroundCount;
  } else if (!mObserveBackgroundRequests) {
    // An unobserved background request stays in the table and takes part in cancel, suspend and
    // resume, but it causes no notification and does not make the group join its parent.
    return BQ_OK;
  }
  // The observer may release the last outside reference to the group during its callback, and
  // members are used afterwards.
  RefPtr<bqLoadGroup> kungFuDeathGrip = this;
  if (bqCOMPtr<bqIRequestObserver> observer = LiveObserver()) {
    LGLOG("LOADGROUP [%p]: Firing OnStartRequest for request %p.(foreground count=%d).\n", this,
          aRequest, static_cast<int>(mForegroundCount));
    if (BQ_FAILED(observer->OnStartRequest(aRequest))) {
      LGLOG("LOADGROUP [%p]: OnStartRequest for request %p FAILED.\n", this, aRequest);
      // The observer has canceled the load: the request is simply not tracked, and a refused
      // request must not make the group join its parent.
      (void)mRequests.Remove(aRequest);
      if (foreground) {
        --mForegroundCount;
      }
      return BQ_OK;
    }
  }
  // Only the step from zero to one foreground request joins the parent; further ones find the
  // group already there. The parent runs the same code with this group as the request, so the
  // change can travel up several levels.
  if (foreground && mForegroundCount == 1 && mLoadGroup) {
    // The parent's answer does not change this request's membership.
    (void)mLoadGroup->AddRequest(static_cast<bqILoadGroup*>(this), nullptr);
  }
  return BQ_OK;
}

bqresult bqLoadGroup::RemoveRequest(bqIRequest* aRequest, bqISupports*, bqresult aStatus) {
  // The table may hold the last reference. DropRequest releases it, while NotifyRequestRemoved
  // still needs the request. A request that is not a member ends at the failed drop, so its
  // observer is not told twice.
  bqCOMPtr<bqIRequest> kungFuDeathGrip = aRequest;
  BQ_TRY(DropRequest(aRequest, aStatus));
  return NotifyRequestRemoved(aRequest, aStatus);
}

// First half of a removal: ends membership and records metrics, but leaves priority, foreground
// count and observer alone. A successful call must be followed by NotifyRequestRemoved, or the
// group keeps counting the request. The failure for a non-member is how Cancel and CancelRequest
// learn that the request removed itself.
bqresult bqLoadGroup::DropRequest(bqIRequest* aRequest, bqresult aStatus) {
  if (!aRequest) {
    return BQ_ERROR_INVALID_ARG;
  }
  LGLOG("LOADGROUP [%p]: Removing request %p %s status %x (count=%d).\n", this, aRequest,
        NameOf(aRequest).get(), static_cast<unsigned>(aStatus),
        static_cast<int>(mRequests.Count()) - 1);
  // The extracted entry keeps the request alive to the end of this method, which still reads its
  // timings.
  std::optional<bqCOMPtr<bqIRequest>> entry = mRequests.Extract(aRequest);
  if (!entry) {
    LGLOG("LOADGROUP [%p]: Unable to remove request %p. Not in group!\n", this, aRequest);
    return BQ_ERROR_FAILURE;
  }
  // Stored before the page counts below, which are reported only if the default request succeeded.
  if (aRequest == mDefaultLoadRequest) {
    mDefaultRequestStatus = aStatus;
  }
  // Must come before the empty check, so that the last request to leave is part of the totals.
  RecordTimings(aRequest, aStatus);
  if (mRequests.IsEmpty()) {
    RecordPageCounts();
  }
  return BQ_OK;
}

// Second half of a removal, for a request already out of the table. It returns the observer's
// result, so a failing OnStopRequest is reported although the removal stands.
bqresult bqLoadGroup::NotifyRequestRemoved(bqIRequest* aRequest, bqresult aStatus) {
  if (!aRequest) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mPriority != 0) {
    if (bqCOMPtr<bqISupportsPriority> p = QueryTo<bqISupportsPriority>(aRequest)) {
      (void)p->AdjustPriority(-mPriority);  // as in AddRequest
    }
  }
  uint32_t flags = 0;
  // The flags are read again rather than remembered from AddRequest, so the count balances only if
  // the request's background bit has not changed since it joined. The check for a positive count
  // keeps it from going below zero.
  BQ_TRY(aRequest->GetLoadFlags(&flags));
  const bool foreground = !IsBackground(flags);
  if (foreground) {
    if (mForegroundCount > 0) {
      --mForegroundCount;
    }
  } else if (!mObserveBackgroundRequests) {
    return BQ_OK;
  }
  bqresult result = BQ_OK;
  RefPtr<bqLoadGroup> kungFuDeathGrip = this;
  if (bqCOMPtr<bqIRequestObserver> observer = LiveObserver()) {
    LGLOG("LOADGROUP [%p]: Firing OnStopRequest for request %p.(foreground count=%d).\n", this,
          aRequest, static_cast<int>(mForegroundCount));
    result = observer->OnStopRequest(aRequest, aStatus);
    if (BQ_FAILED(result)) {
      LGLOG("LOADGROUP [%p]: OnStopRequest for request %p FAILED.\n", this, aRequest);
    }
  }
  // The status of the last foreground request to leave becomes the status with which the whole
  // group leaves its parent.
  if (foreground && mForegroundCount == 0 && mLoadGroup) {
    // The group leaves its parent whatever the parent answers.
    (void)mLoadGroup->RemoveRequest(static_cast<bqILoadGroup*>(this), nullptr, aStatus);
  }
  return result;
}

// Enumerates a copy, so requests that come or go while the caller walks the list do not disturb
// it.
bqresult bqLoadGroup::GetRequests(bqISimpleEnumerator** aRequests) {
  bqCOMArray<bqISupports> snapshot;
  for (auto iter = mRequests.Iter(); !iter.Done(); iter.Next()) {
    snapshot.AppendObject(iter.Data());
  }
  *aRequests = MakeArrayEnumerator(snapshot, bqIRequest::kIID).forget();
  return BQ_OK;
}

bqresult bqLoadGroup::GetTotalKeepAliveBytes(uint64_t* aBytes) {
  *aBytes = mTotalKeepAliveBytes;
  return BQ_OK;
}

bqresult bqLoadGroup::SetTotalKeepAliveBytes(uint64_t aBytes) {
  mTotalKeepAliveBytes = aBytes;
  return BQ_OK;
}

// Counts foreground requests only. A request between DropRequest and NotifyRequestRemoved is still
// included.
bqresult bqLoadGroup::GetActiveCount(uint32_t* aCount) {
  *aCount = mForegroundCount;
  return BQ_OK;
}

bqresult bqLoadGroup::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  if (!aCallbacks) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aCallbacks = bqCOMPtr<bqIInterfaceRequestor>(mNotificationCallbacks).forget();
  return BQ_OK;
}

bqresult bqLoadGroup::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  mNotificationCallbacks = aCallbacks;
  return BQ_OK;
}

bqresult bqLoadGroup::GetRequestContextID(uint64_t*) {
  // Request contexts come with the HTTP scheduling code; until then no group has one.
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqLoadGroup::GetDefaultLoadFlags(uint32_t* aFlags) {
  *aFlags = mDefaultLoadFlags;
  return BQ_OK;
}

bqresult bqLoadGroup::SetDefaultLoadFlags(uint32_t aFlags) {
  mDefaultLoadFlags = aFlags;
  return BQ_OK;
}

bqresult bqLoadGroup::GetIsBrowsingContextDiscarded(bool* aDiscarded) {
  *aDiscarded = mBrowsingContextDiscarded;
  return BQ_OK;
}

// Cancels one request with the reason given here and leaves the group's stored reason alone.
// Membership is not required for the cancel itself, only for the notification.
bqresult bqLoadGroup::CancelRequest(bqIRequest* aRequest, const bqACString& aReason,
                                    bqresult aStatus) {
  if (!aRequest) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIRequest> kungFuDeathGrip = aRequest;
  mStatus = aStatus;
  // For the length of this one cancel the group turns away new requests, just as in a full Cancel.
  mCanceling = true;
  bqresult rv = aRequest->CancelWithReason(aStatus, aReason);
  // Fails when the request already removed itself during its cancel; its observer has then been
  // told through RemoveRequest.
  if (BQ_SUCCEEDED(DropRequest(aRequest, aStatus))) {
    (void)NotifyRequestRemoved(aRequest, aStatus);  // the cancel's result is what counts
  }
  mCanceling = false;
  mStatus = BQ_OK;
  return rv;
}

// ---- bqILoadGroupChild --------------------------------------------------------------------

bqresult bqLoadGroup::GetParentLoadGroup(bqILoadGroup** aGroup) {
  bqCOMPtr<bqILoadGroup> parent;
  if (mParentLoadGroup && BQ_FAILED(QueryWeakReferent(mParentLoadGroup, getter_AddRefs(parent)))) {
    parent = nullptr;
  }
  *aGroup = parent.forget();
  return BQ_OK;
}

bqresult bqLoadGroup::SetParentLoadGroup(bqILoadGroup* aGroup) {
  mParentLoadGroup = aGroup ? GetWeakReferenceViaQuery(aGroup) : nullptr;
  return BQ_OK;
}

bqresult bqLoadGroup::GetChildLoadGroup(bqILoadGroup** aGroup) {
  *aGroup = bqCOMPtr<bqILoadGroup>(static_cast<bqILoadGroup*>(this)).forget();
  return BQ_OK;
}

// Climbs first through the weak parent, then through mLoadGroup, and answers with the group itself
// when neither leads to a child-capable group. The recursion ends only if these links form no
// cycle.
bqresult bqLoadGroup::GetRootLoadGroup(bqILoadGroup** aGroup) {
  bqCOMPtr<bqILoadGroup> parent;
  BQ_TRY(GetParentLoadGroup(getter_AddRefs(parent)));
  if (bqCOMPtr<bqILoadGroupChild> child = QueryTo<bqILoadGroupChild>(parent)) {
    return child->GetRootLoadGroup(aGroup);
  }
  if (bqCOMPtr<bqILoadGroupChild> child = QueryTo<bqILoadGroupChild>(mLoadGroup)) {
    return child->GetRootLoadGroup(aGroup);
  }
  return GetChildLoadGroup(aGroup);
}

// ---- bqIObserver --------------------------------------------------------------------------

bqresult bqLoadGroup::Observe(bqISupports*, const char*, const char16_t*) {
  bqCOMPtr<bqILoadContext> context;
  if (mNotificationCallbacks &&
      BQ_FAILED(mNotificationCallbacks->GetInterface(
          BQ_GET_IID(bqILoadContext), reinterpret_cast<void**>(getter_AddRefs(context))))) {
    context = nullptr;
  }
  uint32_t privateId = 0;
  if (context && BQ_FAILED(context->GetPrivateBrowsingId(&privateId))) {
    privateId = 0;  // default origin attributes
  }
  if (privateId != 0) {
    mBrowsingContextDiscarded = true;
  }
  return BQ_OK;
}

// ---- bqISupportsPriority ------------------------------------------------------------------

bqresult bqLoadGroup::GetPriority(int32_t* aPriority) {
  *aPriority = mPriority;
  return BQ_OK;
}

// Expressed as a delta so that members keep their distance from one another: going from 10 to 7
// passes -3 to each member that supports priorities.
bqresult bqLoadGroup::SetPriority(int32_t aPriority) {
  return AdjustPriority(aPriority - mPriority);
}

// The group's own value moves together with the members', because NotifyRequestRemoved later takes
// off exactly mPriority. A member that is itself such a group hands the delta on to its own
// members.
bqresult bqLoadGroup::AdjustPriority(int32_t aDelta) {
  if (aDelta == 0) {
    return BQ_OK;
  }
  mPriority += aDelta;
  for (auto iter = mRequests.Iter(); !iter.Done(); iter.Next()) {
    if (bqCOMPtr<bqISupportsPriority> p = QueryTo<bqISupportsPriority>(iter.Data())) {
      (void)p->AdjustPriority(aDelta);  // a request that refuses keeps its own priority
    }
  }
  return BQ_OK;
}

// ---- page-load telemetry ------------------------------------------------------------------

void bqLoadGroup::RecordTimings(bqIRequest* aRequest, bqresult aStatus) {
  // Failed requests and groups without a timed default request add nothing to the counts or the
  // metrics.
  if (!mDefaultRequestTimed || BQ_FAILED(aStatus)) {
    return;
  }
  bqCOMPtr<bqITimedChannel> timed = QueryTo<bqITimedChannel>(aRequest);
  if (!timed) {
    return;
  }
  // Counted before the default request is split off below, so the page itself is part of the
  // per-page total.
  ++mTimedRequests;
  int64_t cacheReadStart = 0;
  // A time of zero means the event did not happen, so a non-zero cache read start marks the
  // request as served from the cache.
  if (BQ_SUCCEEDED(timed->GetCacheReadStart(&cacheReadStart)) && cacheReadStart != 0) {
    ++mCachedRequests;
  }
  if (aRequest == mDefaultLoadRequest) {
    RecordChannelTimings(timed, true);
    // Transfer sizes come from HTTP channels, which do not exist yet.
    mPageSize = 0;
    return;
  }
  int64_t asyncOpen = 0;
  if (BQ_SUCCEEDED(timed->GetAsyncOpen(&asyncOpen)) && asyncOpen != 0) {
    // Subresource latencies start at the default request's creation, not at the subresource's own,
    // so they show how late in the page load each one came.
    Record("http.subitemOpenLatencyTime", Duration(asyncOpen, mDefaultRequestCreationTime));
  }
  int64_t responseStart = 0;
  if (BQ_SUCCEEDED(timed->GetResponseStart(&responseStart)) && responseStart != 0) {
    Record("http.subitemFirstByteLatencyTime",
           Duration(responseStart, mDefaultRequestCreationTime));
  }
  RecordChannelTimings(timed, false);
}

void bqLoadGroup::RecordPageCounts() {
  // With a failed default request nothing is sent, but the counters are still reset.
  if (mDefaultRequestTimed && BQ_SUCCEEDED(mDefaultRequestStatus)) {
    Record("http.requestPerPage", mTimedRequests);
    // The total can be zero, for example when the requests that left had no timings, and must not
    // become a divisor. Multiplying first keeps the integer percentage: 3 cached out of 7 gives
    // 300 / 7 = 42.
    if (mTimedRequests > 0) {
      Record("http.requestPerPageFromCache", mCachedRequests * 100 / mTimedRequests);
    }
  }
  mTimedRequests = 0;
  mCachedRequests = 0;
  // Ends the measurement: requests that come later are not timed until SetDefaultLoadRequest names
  // a timed request again.
  mDefaultRequestTimed = false;
}

void bqLoadGroup::RecordChannelTimings(bqITimedChannel* aChannel, bool aPage) {
  // These have no initial values. The chain below returns unless every getter succeeded, so none
  // is read unset. It also returns when asyncOpen is zero, since most durations start there.
  int64_t asyncOpen, cacheReadStart, cacheReadEnd, dnsStart, dnsEnd, connectStart, secureStart,
      connectEnd, requestStart, responseStart, responseEnd;
  if (BQ_FAILED(aChannel->GetAsyncOpen(&asyncOpen)) ||
      BQ_FAILED(aChannel->GetCacheReadStart(&cacheReadStart)) ||
      BQ_FAILED(aChannel->GetCacheReadEnd(&cacheReadEnd)) ||
      BQ_FAILED(aChannel->GetDomainLookupStart(&dnsStart)) ||
      BQ_FAILED(aChannel->GetDomainLookupEnd(&dnsEnd)) ||
      BQ_FAILED(aChannel->GetConnectStart(&connectStart)) ||
      BQ_FAILED(aChannel->GetSecureConnectionStart(&secureStart)) ||
      BQ_FAILED(aChannel->GetConnectEnd(&connectEnd)) ||
      BQ_FAILED(aChannel->GetRequestStart(&requestStart)) ||
      BQ_FAILED(aChannel->GetResponseStart(&responseStart)) ||
      BQ_FAILED(aChannel->GetResponseEnd(&responseEnd)) || asyncOpen == 0) {
    return;
  }
  auto name = [aPage](const char* aPageName, const char* aSubName) {
    return aPage ? aPageName : aSubName;
  };
  if (dnsStart) {
    Record(name("network.dnsStart", "network.subDnsStart"), Duration(dnsStart, asyncOpen));
    if (dnsEnd) {
      // Carries the length of the lookup, not its offset from the open. With open at 1000, start
      // at 1200 and end at 1500, the two values are 200 and 300.
      Record(name("network.dnsEnd", "network.subDnsEnd"), Duration(dnsEnd, dnsStart));
    }
  }
  // Both durations end at connectEnd, so the connection time includes the TLS part: start 2000,
  // secure start 2400 and end 3000 give 1000 and 600.
  if (connectEnd) {
    if (connectStart) {
      Record(name("network.tcpConnection", "network.subTcpConnection"),
             Duration(connectEnd, connectStart));
    }
    if (secureStart) {
      Record(name("network.tlsHandshake", "network.subTlsHandshake"),
             Duration(connectEnd, secureStart));
    }
  }
  if (requestStart && responseEnd) {
    Record(name("network.openToFirstSent", "network.subOpenToFirstSent"),
           Duration(requestStart, asyncOpen));
    Record(name("network.firstSentToLastReceived", "network.subFirstSentToLastReceived"),
           Duration(responseEnd, requestStart));
    // Left out for a response read from the cache, whose first data is reported as firstFromCache
    // below.
    if (!cacheReadStart && responseStart) {
      Record(name("network.openToFirstReceived", "network.subOpenToFirstReceived"),
             Duration(responseStart, asyncOpen));
    }
  }
  if (cacheReadStart && cacheReadEnd) {
    Record(name("network.firstFromCache", "network.subFirstFromCache"),
           Duration(cacheReadStart, asyncOpen));
    Record(name("network.cacheReadTime", "network.subCacheReadTime"),
           Duration(cacheReadEnd, cacheReadStart));
    // A cached load that also went to the network counts as a revalidation. The value equals
    // firstSentToLastReceived above, reported again under its own name.
    if (requestStart && responseEnd) {
      Record(name("network.httpRevalidation", "network.subHttpRevalidation"),
             Duration(responseEnd, requestStart));
    }
  }
  // The end of the cache read takes precedence over the end of the response, so a revalidated load
  // counts as cached. Either way the same duration is sent twice, once to the overall metric and
  // once to the cached or network one.
  if (cacheReadEnd) {
    Record(name("network.completeLoad", "network.subCompleteLoad"),
           Duration(cacheReadEnd, asyncOpen));
    Record(name("network.completeLoadCached", "network.subCompleteLoadCached"),
           Duration(cacheReadEnd, asyncOpen));
  } else if (responseEnd) {
    Record(name("network.completeLoad", "network.subCompleteLoad"),
           Duration(responseEnd, asyncOpen));
    Record(name("network.completeLoadNet", "network.subCompleteLoadNet"),
           Duration(responseEnd, asyncOpen));
  }
  // The HTTP/3 and HTTPS-record splits need the HTTP channel's version answers, which arrive
  // with the HTTP channels.
}

// The result is null on each failure path up to QueryInterface. The group is held by a RefPtr
// before Init runs, because Init passes it to the observer service, and it is released again if
// Init or QueryInterface fails.
bqresult CreateLoadGroup(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqLoadGroup> group = new bqLoadGroup();
  BQ_TRY(group->Init());
  return group->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
