/*
 * Gathers cookie row changes in a map with one entry per row and turns them into asynchronous
 * database batches. Add merges a change and arms the timer, the timer calls Flush, and Flush sorts
 * the entries into lists that WriteBatch binds and submits. BatchCompleted closes the circle by
 * arming the timer for what collected meanwhile. mInFlight must match the submitted batches
 * exactly, because no timer is armed until it is back at zero.
 */
#include "vazazar/cookie/CookieDBWriteQueue.h"

#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/cookie/CookieLogging.h"

namespace halvane::net {

namespace {

bqCString Text(const std::string& aText) { return bqCString(aText.data(), aText.size()); }

// These four values identify a row and are the same ones CookieRowKey joins; keep the two in step,
// or changes to different rows would merge.
void BindIdentity(hlvIStorageBindingParams* aParams, const Cookie& aCookie) {
  // A failed binding shows as a failed statement, which rebuilds the database.
  (void)aParams->BindUTF8StringByName(bqCString("name"), Text(aCookie.Name()));
  (void)aParams->BindUTF8StringByName(bqCString("host"), Text(aCookie.Host()));
  (void)aParams->BindUTF8StringByName(bqCString("path"), Text(aCookie.Path()));
  (void)aParams->BindUTF8StringByName(bqCString("originAttributes"),
                                      Text(aCookie.Attrs().CreateSuffix()));
}

void BindInsert(hlvIStorageBindingParams* aParams, const Cookie& aCookie) {
  BindIdentity(aParams, aCookie);
  // As in BindIdentity, a failure surfaces through the statement.
  (void)aParams->BindUTF8StringByName(bqCString("value"), Text(aCookie.Value()));
  (void)aParams->BindInt64ByName(bqCString("expiry"), aCookie.Expiry());
  (void)aParams->BindInt64ByName(bqCString("lastAccessed"), aCookie.LastAccessed());
  (void)aParams->BindInt64ByName(bqCString("creationTime"), aCookie.CreationTime());
  (void)aParams->BindInt32ByName(bqCString("isSecure"), aCookie.IsSecure());
  (void)aParams->BindInt32ByName(bqCString("isHttpOnly"), aCookie.IsHttpOnly());
  (void)aParams->BindInt32ByName(bqCString("sameSite"), aCookie.SameSite());
  (void)aParams->BindInt32ByName(bqCString("schemeMap"), aCookie.SchemeMap());
  (void)aParams->BindInt32ByName(bqCString("isPartitionedAttributeSet"),
                                 aCookie.RawIsPartitioned());
  (void)aParams->BindInt64ByName(bqCString("updateTime"), aCookie.UpdateTime());
}

// Besides the identity, lastAccessed is the one value bound, so an Update carries no other changed
// field to the database.
void BindUpdate(hlvIStorageBindingParams* aParams, const Cookie& aCookie) {
  BindIdentity(aParams, aCookie);
  (void)aParams->BindInt64ByName(bqCString("lastAccessed"), aCookie.LastAccessed());  // as above
}

}  // namespace

// The NULs keep field borders apart: without them host "a" with name "bc" and host "ab" with name
// "c" would give the same key.
std::string CookieRowKey(const Cookie& aCookie) {
  std::string key = aCookie.Host();
  key += '\0';
  key += aCookie.Name();
  key += '\0';
  key += aCookie.Path();
  key += '\0';
  key += aCookie.Attrs().CreateSuffix();
  return key;
}

void CookieDBWriteQueue::Add(Cookie* aCookie, OpType aOp) {
  const std::string key = CookieRowKey(*aCookie);
  auto it = mPending.find(key);
  if (it == mPending.end()) {
    mPending.emplace(key, Pending{aCookie, aOp});
    MaybeArmTimer();
    return;
  }
  if (uint8_t(aOp) > 3) HLV_CRASH("Unhandled OpType");
  Pending& pending = it->second;
  // Rows: the pending change; columns: the new one.
  static constexpr OpType kMerge[4][4] = {
      {OpType::Replace, OpType::Insert, OpType::Remove /* dropped */, OpType::Insert},
      {OpType::Replace, OpType::Update, OpType::Remove, OpType::Update},
      {OpType::Replace, OpType::Remove, OpType::Remove, OpType::Remove},
      {OpType::Replace, OpType::Replace, OpType::Remove, OpType::Replace},
  };
  // Handled before the table because the two cancel out and leave no entry. A timer already armed
  // still fires, and Flush returns at once if the map is empty.
  if (pending.mOp == OpType::Insert && aOp == OpType::Remove) {
    mPending.erase(it);  // the row never reached the database
    return;
  }
  // A pending Insert followed by Update stays Insert, as there is no row to update yet, and the
  // newer cookie supplies the values. Remove followed by Insert becomes Replace: the old row is
  // deleted and the new one inserted.
  pending.mOp = kMerge[uint8_t(pending.mOp)][uint8_t(aOp)];
  pending.mCookie = aCookie;
  MaybeArmTimer();
}

// aOp is left untouched when nothing is pending.
bool CookieDBWriteQueue::PendingOp(const Cookie& aCookie, OpType* aOp) const {
  auto it = mPending.find(CookieRowKey(aCookie));
  if (it == mPending.end()) return false;
  *aOp = it->second.mOp;
  return true;
}

void CookieDBWriteQueue::MaybeArmTimer() {
  // Allows one timer at a time, and none while a batch is running; BatchCompleted calls here again
  // afterwards.
  if (mPending.empty() || mTimer || mInFlight != 0) return;
  RefPtr<bqTimer> timer = new bqTimer(nullptr);
  // The closure holds a bare this, which is why the destructor cancels the timer. mTimer is
  // cleared before Flush so that a new timer can be armed later.
  bqTimerClosure flush = [this](bqITimer*) {
    mTimer = nullptr;
    Flush();
  };
  const int64_t delayMs = StaticPrefMirrors::network_cookie_db_flushIntervalMs();
  // The preference is in milliseconds and is scaled to nanoseconds: 10 becomes 10000000.
  if (BQ_FAILED(timer->InitWithClosureCallback(std::move(flush), delayMs * 1000000,
                                               bqITimer::TYPE_ONE_SHOT,
                                               "CookieDBWriteQueue::Flush"))) {
    Flush();  // without a timer the change is written at once
    return;
  }
  mTimer = timer;
}

void CookieDBWriteQueue::CancelTimer() {
  if (!mTimer) return;
  (void)mTimer->Cancel();  // a timer that already fired has nothing to cancel
  mTimer = nullptr;
}

void CookieDBWriteQueue::Flush() {
  if (mPending.empty()) return;
  std::vector<RefPtr<Cookie>> removals, insertions, updates;
  // A Replace goes into both removals and insertions. The map's order is arbitrary, which does no
  // harm since each row has one entry.
  for (const auto& [key, pending] : mPending) {
    if (pending.mOp == OpType::Remove || pending.mOp == OpType::Replace) {
      removals.push_back(pending.mCookie);
    }
    if (pending.mOp == OpType::Insert || pending.mOp == OpType::Replace) {
      insertions.push_back(pending.mCookie);
    }
    if (pending.mOp == OpType::Update) updates.push_back(pending.mCookie);
  }
  // Counted only when submitted, since a batch that was never handed over gets no completion to
  // count it down. The pending changes are cleared in either case.
  if (WriteBatch(removals, insertions, updates)) {
    ++mInFlight;
  } else {
    CookieLog::LogLine(LogLevel::Warning,
                       "CookieDBWriteQueue::Flush(): dropping " + std::to_string(mPending.size()) +
                           " changes, the database is unusable");
  }
  mPending.clear();
}

// All or nothing: any failure while binding returns before ExecuteAsync, so no part of the batch
// is submitted.
bool CookieDBWriteQueue::WriteBatch(const std::vector<RefPtr<Cookie>>& aRemovals,
                                    const std::vector<RefPtr<Cookie>>& aInsertions,
                                    const std::vector<RefPtr<Cookie>>& aUpdates) {
  if (!mDatabase || !mDatabase->mConnection) return false;
  bqTArray<RefPtr<hlvIStorageBaseStatement>> statements;
  auto bind = [&](hlvIStorageAsyncStatement* aStatement, const std::vector<RefPtr<Cookie>>& aList,
                  void (*aBind)(hlvIStorageBindingParams*, const Cookie&)) -> bool {
    // An empty list adds no statement and needs none prepared; a missing statement fails the batch
    // only when there are rows for it.
    if (aList.empty()) return true;
    if (!aStatement) return false;
    RefPtr<hlvIStorageBindingParamsArray> array;
    if (BQ_FAILED(aStatement->NewBindingParamsArray(getter_AddRefs(array)))) return false;
    for (const RefPtr<Cookie>& cookie : aList) {
      RefPtr<hlvIStorageBindingParams> params;
      if (BQ_FAILED(array->NewBindingParams(getter_AddRefs(params)))) return false;
      aBind(params, *cookie);
      if (BQ_FAILED(array->AddParams(params))) return false;
    }
    if (BQ_FAILED(aStatement->BindParameters(array))) return false;
    statements.AppendElement(RefPtr<hlvIStorageBaseStatement>(aStatement));
    return true;
  };
  // The delete must come before the insert, or a Replace would remove the row it had just written.
  if (!bind(mDatabase->mDelete, aRemovals, BindIdentity) ||
      !bind(mDatabase->mInsert, aInsertions, BindInsert) ||
      !bind(mDatabase->mUpdate, aUpdates, BindUpdate)) {
    return false;
  }
  RefPtr<hlvIStoragePendingStatement> handle;
  return BQ_SUCCEEDED(mDatabase->mConnection->ExecuteAsync(statements, mDatabase->mCompletion,
                                                           getter_AddRefs(handle)));
}

void CookieDBWriteQueue::BatchCompleted() {
  --mInFlight;
  // Flush can be called directly while a batch runs, so the count may exceed one; the last
  // completion arms the timer.
  if (mInFlight == 0) MaybeArmTimer();
}

}  // namespace halvane::net
