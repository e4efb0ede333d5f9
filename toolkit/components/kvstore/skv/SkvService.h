// The script-facing SQLite key-value service ("@halvane/sqlite-key-value-service;1") and its
// database objects. Nothing touches SQLite on the calling thread: every operation runs as a job
// on the shared background pool and answers its callback from a completion task on the calling
// thread, which races the job against the abort of the database's client. The process-wide
// coordinator keeps the clients (a service is a root, its databases and importers are children)
// and one store per location while any client that used it remains; releasing a client aborts
// its pending operations and closes the stores nobody else has used.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSERVICE_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSERVICE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelcom/companion/ThreadBoundCallback.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/hlvglue/Locks.h"
#include "storage/vaulk/VaulkError.h"
#include "toolkit/components/kvstore/bqIKeyValue.h"
#include "toolkit/components/kvstore/skv/SkvJsonValue.h"
#include "toolkit/components/kvstore/skv/SkvStore.h"

namespace halvane::skv {

struct ImporterError {
  enum Kind : uint8_t {
    SkvStore,
    VaulkStore,
    Sqlite,
    VaulkKey,
    UnsupportedVaulkValueType,
    UnnamedDatabase
  };
  Kind mKind = UnsupportedVaulkValueType;
  StoreError mStore;
  vaulk::VaulkError mVaulk;
  SqliteError mSqlite;
  vaulk::Utf8Error mUtf8;
  std::string Text() const;
};

// The error of every operation; its text is the reject message.
struct KeyValueError {
  enum Kind : uint16_t {
    Coordinator,
    Aborted,
    Database,
    Store,
    Value,
    UnsupportedVariant,
    VaulkStore,
    Importer,
    Io,
    ResultCode
  };
  Kind mKind = Aborted;
  std::string mClientName;  // Coordinator
  StoreError mStore;        // Database (a Sqlite store error shows as the binding's), Store
  skv::UnsupportedVariant mVariant;
  vaulk::VaulkError mVaulk;
  ImporterError mImporter;
  vaulk::IoError mIo;
  bqresult mCode = BQ_OK;  // ResultCode

  static KeyValueError Of(Kind aKind);
  static KeyValueError FromStore(Kind aKind, StoreError aError);
  static KeyValueError FromImporter(ImporterError aError);
  std::string Text() const;
};

using ClientKey = std::vector<uint64_t>;  // the root number, then the path of child numbers

// Wakes the completion task of one pending operation.
class AbortWaiter {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual void Wake() = 0;

 protected:
  virtual ~AbortWaiter() = default;
};

// A client's abort signal: the completion tasks waiting on it, and whether it fired.
class AbortRegistry {
 public:
  // The waiter's number, or 0 when the client was aborted already.
  uint64_t Subscribe(AbortWaiter* aWaiter);
  void Unsubscribe(uint64_t aId);
  void Abort();
  bool Aborted();

 private:
  detail::MutexImpl mLock;  // guards mNext and mWaiters
  uint64_t mNext = 1;       // 0 once aborted
  std::map<uint64_t, RefPtr<AbortWaiter>> mWaiters;
};

struct CoordinatorClient {
  const char* mName = "";
  ClientKey mKey;
  std::shared_ptr<AbortRegistry> mRegistry;
};

// One per process. Its lock is never held while a client is aborted or a store is closed.
class Coordinator {
 public:
  static Coordinator& Get();
  CoordinatorClient NewRoot(const char* aName);
  // Coordinator error naming aParent when it was released.
  std::optional<KeyValueError> Attach(const CoordinatorClient& aParent, const char* aName,
                                      CoordinatorClient* aOut);
  std::optional<KeyValueError> StoreFor(const CoordinatorClient& aClient,
                                        const StorageLocation& aLocation,
                                        std::shared_ptr<Store>* aOut);
  // Takes out aKey and its descendants, aborts them and closes the stores left unused.
  void Release(const ClientKey& aKey);

 private:
  struct InUseStore {
    std::shared_ptr<Store> mStore;
    std::set<ClientKey> mClients;
  };
  detail::MutexImpl mLock;  // guards mClients and mStores
  std::map<ClientKey, std::shared_ptr<AbortRegistry>> mClients;
  std::map<StorageLocation, InUseStore> mStores;
};

class KeyValueService final : public bqIKeyValueService {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  static bqresult Create(const bqIID& aIID, void** aResult);
  KeyValueService();

  bqresult GetOrCreate(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                       const bqACString& aName) override;
  // Not offered by this store: BQ_ERROR_NOT_IMPLEMENTED.
  bqresult GetOrCreateWithOptions(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                                  const bqACString& aName, uint8_t aStrategy) override;
  bqresult CreateImporter(const bqACString& aType, const bqAString& aPath,
                          bqIKeyValueImporter** aImporter) override;
  const CoordinatorClient& Client() const { return mClient; }

 private:
  ~KeyValueService() = default;
  const CoordinatorClient mClient;
};

class KeyValueDatabase final : public bqIKeyValueDatabase {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  KeyValueDatabase(CoordinatorClient aClient, StorageLocation aLocation, std::string aName)
      : mClient(std::move(aClient)), mLocation(std::move(aLocation)), mName(std::move(aName)) {}

  bqresult IsEmpty(bqIKeyValueVariantCallback* aCallback) override;
  bqresult Count(bqIKeyValueVariantCallback* aCallback) override;
  bqresult Size(bqIKeyValueVariantCallback* aCallback) override;
  bqresult Put(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey,
               bqIVariant* aValue) override;
  bqresult WriteMany(bqIKeyValueVoidCallback* aCallback,
                     const bqTArray<RefPtr<bqIKeyValuePair>>& aPairs) override;
  bqresult Get(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey,
               bqIVariant* aDefault) override;
  bqresult Has(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey) override;
  bqresult Delete(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey) override;
  bqresult DeleteRange(bqIKeyValueVoidCallback* aCallback, const bqACString& aFromKey,
                       const bqACString& aToKey) override;
  bqresult Clear(bqIKeyValueVoidCallback* aCallback) override;
  bqresult Enumerate(bqIKeyValueEnumeratorCallback* aCallback, const bqACString& aFromKey,
                     const bqACString& aToKey) override;
  bqresult Close(bqIKeyValueVoidCallback* aCallback) override;

  const CoordinatorClient& Client() const { return mClient; }

 private:
  ~KeyValueDatabase() = default;
  const CoordinatorClient mClient;
  const StorageLocation mLocation;
  const std::string mName;
};

// The pairs of one enumeration, fetched before it answered; overlapping calls stop the process.
class KeyValueEnumerator final : public bqIKeyValueEnumerator {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  explicit KeyValueEnumerator(std::vector<std::pair<std::string, JsonValue>> aPairs)
      : mPairs(std::move(aPairs)) {}
  bqresult HasMoreElements(bool* aResult) override;
  bqresult GetNext(bqIKeyValuePair** aPair) override;

 private:
  ~KeyValueEnumerator() = default;
  std::vector<std::pair<std::string, JsonValue>> mPairs;
  size_t mCursor = 0;
  std::atomic<uint32_t> mUse{0};  // readers, or kWriting
};

class KeyValuePair final : public bqIKeyValuePair {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  KeyValuePair(std::string aKey, JsonValue aValue)
      : mKey(std::move(aKey)), mValue(std::move(aValue)) {}
  bqresult GetKey(bqACString& aKey) override;
  // A new variant at each read; BQ_ERROR_FAILURE for a value without variant form.
  bqresult GetValue(bqIVariant** aValue) override;

 private:
  ~KeyValuePair() = default;
  const std::string mKey;
  const JsonValue mValue;
};

namespace detail {
// Jobs are offered to aDispatcher by name first (null restores the pool); one it takes (returning
// true) does not go to the pool, so a test can hold it back until something else happened.
void SetJobDispatcherForTesting(
    std::function<bool(const char* aName, RefPtr<bqIRunnable>& aJob)> aDispatcher);
// The lossy UTF-8 form used for keys and names.
std::string DecodeUtf8(const bqACString& aText);
}  // namespace detail

// What the importer shares with the operations.
namespace service_detail {
struct Outcome {
  std::optional<KeyValueError> mError;
  bool mBool = false;
  int64_t mInteger = 0;
  std::optional<JsonValue> mValue;
  std::vector<std::pair<std::string, JsonValue>> mPairs;
};
using Job = std::function<Outcome()>;
// Answers the callback on the calling thread; a null outcome means the client aborted first.
using Answer = std::function<void(Outcome* aOutcome)>;

bqCString ToCString(const std::string& aText);

// The answer of an operation whose callback has the usual resolve/reject pair: reject with
// aAbortText when aborted, with the error's text on failure, else aResolve.
template <class Callback>
Answer MakeAnswer(Callback* aCallback, const char* aAbortText,
                  std::function<bqresult(Callback*, Outcome&)> aResolve) {
  auto holder = std::make_shared<companion::ThreadBoundCallback<Callback>>(aCallback);
  return [holder, aAbortText, resolve = std::move(aResolve)](Outcome* aOutcome) {
    RefPtr<Callback> callback = holder->Take();
    if (!callback) return;
    // The callback's own result goes nowhere: the caller was answered.
    if (!aOutcome) {
      (void)callback->Reject(ToCString(aAbortText));
    } else if (aOutcome->mError) {
      (void)callback->Reject(ToCString(aOutcome->mError->Text()));
    } else {
      (void)resolve(callback, *aOutcome);
    }
  };
}

// Dispatches aJob to the pool as "<aOp>:Request" and, on the calling thread, a completion
// "<aOp>:Response" that waits for the job or for aRegistry's abort (null: no abort race),
// whichever comes first; when both are ready the job's outcome wins. An aborted job that has
// not started never runs.
void StartOperation(const char* aOp, const std::shared_ptr<AbortRegistry>& aRegistry, Job aJob,
                    Answer aAnswer);
}  // namespace service_detail

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSERVICE_H_
