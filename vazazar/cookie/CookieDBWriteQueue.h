// Coalesces the database changes of the persistent cookie storage per cookie row and writes them
// in batches: each Add merges into the pending change of the same row, a one-shot timer flushes
// after "network.cookie.db.flushIntervalMs", and a flush hands one batch of up to three
// statements (delete, insert, update, in that order) to the connection's asynchronous thread.
// Main thread only; while a batch is in flight new changes collect without arming the timer.
#ifndef VAZAZAR_COOKIE_COOKIEDBWRITEQUEUE_H_
#define VAZAZAR_COOKIE_COOKIEDBWRITEQUEUE_H_

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "storage/hlvIStorage.h"
#include "vazazar/cookie/Cookie.h"

namespace halvane::net {

enum class OpType : uint8_t { Insert = 0, Update = 1, Remove = 2, Replace = 3 };

// Host, name, path and origin-attributes suffix, each of the first three followed by a NUL.
std::string CookieRowKey(const Cookie& aCookie);

// The database side the queue writes through; the persistent storage fills it.
struct CookieDBStatements {
  RefPtr<hlvIStorageAsyncConnection> mConnection;
  RefPtr<hlvIStorageAsyncStatement> mDelete;
  RefPtr<hlvIStorageAsyncStatement> mInsert;
  RefPtr<hlvIStorageAsyncStatement> mUpdate;
  RefPtr<hlvIStorageStatementCallback> mCompletion;
};

class CookieDBWriteQueue final {
 public:
  explicit CookieDBWriteQueue(CookieDBStatements* aDatabase) : mDatabase(aDatabase) {}
  ~CookieDBWriteQueue() { CancelTimer(); }

  void Add(Cookie* aCookie, OpType aOp);
  void Flush();
  // The storage's completion handler calls this once per finished batch.
  void BatchCompleted();
  void CancelTimer();
  // Drops everything pending (the database is being closed or rebuilt).
  void Clear() { mPending.clear(); }

  bool HasPending() const { return !mPending.empty(); }
  bool TimerArmed() const { return mTimer != nullptr; }
  int32_t InFlight() const { return mInFlight; }
  size_t PendingCount() const { return mPending.size(); }
  // The pending change of aCookie's row, if any.
  bool PendingOp(const Cookie& aCookie, OpType* aOp) const;

 private:
  struct Pending {
    RefPtr<Cookie> mCookie;
    OpType mOp;
  };
  void MaybeArmTimer();
  bool WriteBatch(const std::vector<RefPtr<Cookie>>& aRemovals,
                  const std::vector<RefPtr<Cookie>>& aInsertions,
                  const std::vector<RefPtr<Cookie>>& aUpdates);

  CookieDBStatements* mDatabase;  // owned by the storage, which owns the queue
  std::unordered_map<std::string, Pending> mPending;
  RefPtr<bqTimer> mTimer;
  int32_t mInFlight = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIEDBWRITEQUEUE_H_
