/*
 * Runs key-value operations off the calling thread and answers on it. A public method checks its
 * arguments, packs the work into a Job and the reply into an Answer, and hands both to
 * StartOperation, where a Pending carries the Outcome from one to the other. The process-wide
 * Coordinator keeps a tree of client keys and the stores those clients use. Releasing a key aborts
 * the waiting operations of its whole subtree and closes stores left without a user, which is how
 * both Close and profile shutdown work. A client has to be attached before it can look up a store.
 */
#include "toolkit/components/kvstore/skv/SkvService.h"

#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "storage/Variant.h"
#include "toolkit/components/kvstore/skv/SkvImporter.h"

namespace halvane::skv {

using companion::ThreadBoundCallback;
using service_detail::Answer;
using service_detail::Job;
using service_detail::MakeAnswer;
using service_detail::Outcome;
using service_detail::ToCString;

namespace {

constexpr char kServiceClient[] = "skv:KeyValueService";
constexpr char kDatabaseClient[] = "skv:KeyValueDatabase";
constexpr uint32_t kPriorityNormal = 4;

LazyLogModuleHandle sServiceLog("skv::service");

::halvane::detail::MutexImpl sDispatcherLock;
// guarded by sDispatcherLock
std::function<bool(const char*, RefPtr<bqIRunnable>&)>* sDispatcher = nullptr;

// Offers the job to the test hook first; a hook that returns true has taken it over, and false
// lets it go on to the background pool. The hook runs with sDispatcherLock held, so it cannot be
// replaced and deleted while it is being called.
void DispatchJob(const char* aName, RefPtr<bqIRunnable> aJob) {
  {
    ::halvane::detail::MutexAutoLock held(sDispatcherLock);
    if (sDispatcher && (*sDispatcher)(aName, aJob)) return;
  }
  companion::AsyncTaskDescription description;
  description.mName = aName;
  description.mPriority = kPriorityNormal;
  // Jobs do store work, hence the blocking flag. A fallible dispatch may drop the runnable, and
  // JobGuard turns that into an error answer.
  description.mFlags = bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK | bqIEventTarget::DISPATCH_FALLIBLE;
  companion::ScheduleAsyncTask(description, std::move(aJob));
}

std::string Std(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

// One operation between its job and its completion task.
class Pending final : public AbortWaiter {
 public:
  // aOrigin is the thread the operation was started on. Wake sends the completion there, whichever
  // thread the job or the abort ran on.
  Pending(RefPtr<bqIEventTarget> aOrigin, std::string aResponseName)
      : mOrigin(std::move(aOrigin)), mResponseName(std::move(aResponseName)) {}
  // The count starts at zero, so the first RefPtr takes ownership. The job's guard, the completion
  // and the abort registry may each hold a reference, on different threads, which is why it is
  // atomic.
  void AddRef() override { ++mRefCnt; }
  void Release() override {
    if (--mRefCnt == 0) delete this;
  }
  // Has to be called before the object is subscribed or its job dispatched, since Wake moves the
  // completion out without a lock. The completion refers back to this object, and that cycle is
  // broken only when Wake takes it, so each operation has to reach Wake.
  void SetCompletion(RefPtr<bqIRunnable> aCompletion) { mCompletion = std::move(aCompletion); }

  // Dispatches the completion the first time either side is ready.
  void Wake() override {
    // Finish and an abort can race here from two threads. The exchange lets just one of them past,
    // so mCompletion is moved once and the caller gets one answer. An abort coming through Wake
    // sets no flag: if the job finishes before the completion runs, Settle still delivers its
    // outcome.
    if (mFired.exchange(true)) return;
    RefPtr<bqIRunnable> completion = std::move(mCompletion);
    companion::AsyncTaskDescription description;
    description.mName = mResponseName.c_str();
    description.mTarget = mOrigin;
    description.mPriority = kPriorityNormal;
    companion::ScheduleAsyncTask(description, std::move(completion));
  }
  // The client was aborted before the operation started: it answers as aborted, whatever the
  // job would find.
  void AbortNow() {
    {
      ::halvane::detail::MutexAutoLock held(mLock);
      // Set before waking, so that the queued job sees Cancelled() and skips its work, and a late
      // Finish drops its result. Settle then finds no outcome, which means aborted.
      mCancelled = true;
    }
    Wake();
  }
  bool Cancelled() {
    ::halvane::detail::MutexAutoLock held(mLock);
    return mCancelled;
  }
  void Finish(Outcome aOutcome) {
    {
      ::halvane::detail::MutexAutoLock held(mLock);
      if (mCancelled) return;  // the caller was answered as aborted
      // Stored before Wake, because the completion may run on the origin thread at once and reads
      // it through Settle. The lock is given up first, as Settle takes the same one.
      mOutcome = std::move(aOutcome);
    }
    Wake();
  }
  // On the calling thread: the job's outcome when it is there, else none and the job is
  // cancelled.
  std::optional<Outcome> Settle() {
    ::halvane::detail::MutexAutoLock held(mLock);
    if (mOutcome) return std::move(mOutcome);
    // Decided under the same lock as Finish: either the outcome was stored first and is returned,
    // or the flag is set first and the outcome is discarded. A job that has not started yet is
    // then skipped altogether.
    mCancelled = true;
    return std::nullopt;
  }
  // Zero means not subscribed. It is written in StartOperation and read in the completion, both on
  // the origin thread, so it needs no lock.
  uint64_t mSubscription = 0;

 private:
  ~Pending() override = default;
  std::atomic<uint32_t> mRefCnt{0};
  const RefPtr<bqIEventTarget> mOrigin;
  const std::string mResponseName;
  std::atomic<bool> mFired{false};
  RefPtr<bqIRunnable> mCompletion;     // until fired
  ::halvane::detail::MutexImpl mLock;  // guards mOutcome and mCancelled
  std::optional<Outcome> mOutcome;
  bool mCancelled = false;
};

Outcome Failed(KeyValueError aError) {
  Outcome outcome;
  outcome.mError = std::move(aError);
  return outcome;
}

// A StoreResult holds a value when the call failed, and is empty on success. Such failures get the
// Database kind, while a location that cannot be resolved is reported by GetOrCreate with the
// Store kind.
Outcome FromStoreResult(StoreResult aResult) {
  if (aResult) return Failed(KeyValueError::FromStore(KeyValueError::Database, *aResult));
  return Outcome();
}

// The store of a database, or the coordinator's refusal, found on the calling thread.
struct StoreLookup {
  // Valid only when mError is empty; OnStore tests the error before it dereferences this.
  std::shared_ptr<Store> mStore;
  std::optional<KeyValueError> mError;
};

// Registers the client as a user of the store right away, on the calling thread, not when the job
// runs. A refusal is kept in the result, so the caller hears of it through its callback like any
// other failure.
StoreLookup LookUpStore(const CoordinatorClient& aClient, const StorageLocation& aLocation) {
  StoreLookup lookup;
  lookup.mError = Coordinator::Get().StoreFor(aClient, aLocation, &lookup.mStore);
  return lookup;
}

// A job that fails with the lookup's error or runs aWork on the store.
Job OnStore(StoreLookup aLookup, std::function<Outcome(Store&)> aWork) {
  // The closure owns a shared reference, so the Store object outlives its removal from the
  // Coordinator for as long as the job is queued or running.
  return [lookup = std::move(aLookup), work = std::move(aWork)]() -> Outcome {
    if (lookup.mError) return Failed(*lookup.mError);
    return work(*lookup.mStore);
  };
}

RefPtr<bqIVariant> NewBool(bool aValue) { return new storage::BooleanValue(aValue); }
RefPtr<bqIVariant> NewInt(int64_t aValue) { return new storage::Int64Value(aValue); }

bqresult ResolveVoid(bqIKeyValueVoidCallback* aCallback, Outcome&) { return aCallback->Resolve(); }

// ---- Shutdown ---------------------------------------------------------------------------------

class ShutdownBlocker final : public bqIAsyncShutdownBlocker {
 public:
  BQ_DECL_ISUPPORTS
  explicit ShutdownBlocker(CoordinatorClient aService) : mService(std::move(aService)) {}

  bqresult GetName(bqAString& aName) override {
    aName.AssignLiteral(u"KeyValueService: shutdown");
    return BQ_OK;
  }
  bqresult GetState(bqIPropertyBag2** aState) override {
    // The bag stays empty: the blocker reports no state of its own.
    RefPtr<bqHashPropertyBag> bag = new bqHashPropertyBag();
    *aState = bqCOMPtr<bqIPropertyBag2>(bag.get()).forget();
    return BQ_OK;
  }
  // Releases the service's root key on a background thread, which takes all databases and
  // importers below it along, and then removes the blocker from the barrier on the main thread.
  // Returning BQ_OK only means that this has begun; the barrier holds until RemoveBlocker.
  bqresult BlockShutdown(bqIAsyncShutdownClient* aClient) override {
    if (!aClient) return BQ_ERROR_INVALID_ARG;
    if (!BQ_IsMainThread()) HLV_CRASH("blockShutdown called off the main thread");
    RefPtr<bqIEventTarget> origin = BQ_GetCurrentThread();
    bqCOMPtr<bqIAsyncShutdownClient> client(aClient);
    RefPtr<ShutdownBlocker> self(this);
    auto done = std::make_shared<ThreadBoundCallback<bqIAsyncShutdownClient>>(aClient);
    auto blocker = std::make_shared<ThreadBoundCallback<ShutdownBlocker>>(this);
    // No abort registry is passed: the job itself aborts the service's registries, and a
    // subscribed operation could be answered before the stores were closed.
    service_detail::StartOperation(
        "skv:KeyValueServiceShutdownBlocker:BlockShutdown", nullptr,
        [key = mService.mKey]() {
          Coordinator::Get().Release(key);
          return Outcome();
        },
        [done, blocker](Outcome*) {
          // The outcome is ignored on purpose. A job dropped without running also ends up here
          // through JobGuard, so shutdown does not wait for a release that will not happen.
          RefPtr<bqIAsyncShutdownClient> barrier = done->Take();
          RefPtr<ShutdownBlocker> self = blocker->Take();
          // A barrier that no longer knows the blocker has nothing left to wait for.
          if (barrier && self) (void)barrier->RemoveBlocker(self);
        });
    return BQ_OK;
  }

 private:
  ~ShutdownBlocker() = default;
  const CoordinatorClient mService;
};
BQ_IMPL_ISUPPORTS(ShutdownBlocker, bqIAsyncShutdownBlocker)

void RegisterShutdownBlocker(const CoordinatorClient& aService) {
  // The service may be created on another thread, while the barrier is dealt with on the main
  // thread, so registration is dispatched there. The task carries a copy of the client and does
  // not refer to the service object.
  bqThread* main = MainThreadObject();
  if (!main) return;  // without a main thread nothing can shut the service down
  RefPtr<bqIRunnable> task =
      NewRunnableFunction("skv:KeyValueServiceShutdownBlocker:Register", [service = aService]() {
        bqCOMPtr<bqIAsyncShutdownService> shutdown = GetNativeAsyncShutdownService();
        if (!shutdown) return;
        bqCOMPtr<bqIAsyncShutdownClient> client;
        // Without a barrier the service still works, but its stores are then not released by this
        // blocker.
        if (BQ_FAILED(shutdown->GetProfileBeforeChange(getter_AddRefs(client))) || !client) {
          return;
        }
        RefPtr<ShutdownBlocker> blocker = new ShutdownBlocker(service);
        bqString file, stack;
        file.AssignLiteral(u"toolkit/components/kvstore/skv/SkvService.cpp");
        if (BQ_FAILED(client->AddBlocker(blocker, file, 761, stack))) {
          HLV_LOG(sServiceLog, LogLevel::Warning, "cannot add the key-value shutdown blocker");
        }
      });
  companion::AsyncTaskDescription description;
  description.mName = "skv:KeyValueServiceShutdownBlocker:Register";
  description.mTarget = main;
  description.mPriority = kPriorityNormal;
  companion::ScheduleAsyncTask(description, std::move(task));
}

}  // namespace

// ---- Operations -------------------------------------------------------------------------------

namespace {

// A job that is dropped without running (its dispatch failed, or the pool went away with it
// queued) still answers its caller, with an error.
struct JobGuard {
  explicit JobGuard(RefPtr<Pending> aPending) : mPending(std::move(aPending)) {}
  // Moving leaves the source with a null mPending, so its destructor does nothing. Without that,
  // putting the guard into the runnable's closure would already report the job as dropped.
  JobGuard(JobGuard&& aOther) noexcept : mPending(std::move(aOther.mPending)), mRan(aOther.mRan) {}
  JobGuard(const JobGuard&) = delete;
  ~JobGuard() {
    // Finish does nothing when the operation was cancelled, so a job dropped after an abort does
    // not change the answer.
    if (mPending && !mRan) {
      KeyValueError error = KeyValueError::Of(KeyValueError::ResultCode);
      error.mCode = BQ_ERROR_NOT_AVAILABLE;
      mPending->Finish(Failed(error));
    }
  }
  RefPtr<Pending> mPending;
  bool mRan = false;
};

}  // namespace

namespace service_detail {

bqCString ToCString(const std::string& aText) {
  bqCString out;
  out.AssignCountedChars(aText.data(), aText.size());
  return out;
}

// Starts one operation and returns at once. aJob runs in the background and its Outcome is parked
// in the Pending; aAnswer then runs on the calling thread, with a null pointer when the operation
// was aborted. aRegistry may be null for work that closing its client must not interrupt. A thread
// without a current event target crashes, since there would be nowhere to answer.
void StartOperation(const char* aOp, const std::shared_ptr<AbortRegistry>& aRegistry, Job aJob,
                    Answer aAnswer) {
  RefPtr<bqIEventTarget> origin = BQ_GetCurrentThread();
  if (!origin) HLV_CRASH("cannot get current thread");
  const std::string op = aOp;
  RefPtr<Pending> pending = new Pending(origin, op + ":Response");
  std::shared_ptr<AbortRegistry> registry = aRegistry;
  pending->SetCompletion(NewRunnableFunction(
      "skv:Response", [pending, registry, answer = std::move(aAnswer)]() mutable {
        std::optional<Outcome> outcome = pending->Settle();
        // Drops the registry's reference to the Pending. After an abort the registry has let go of
        // it already and this finds nothing.
        if (registry && pending->mSubscription) registry->Unsubscribe(pending->mSubscription);
        answer(outcome ? &*outcome : nullptr);
        answer = nullptr;  // the callback goes on this thread
      }));
  RefPtr<bqIRunnable> job = NewRunnableFunction(
      "skv:Request", [guard = JobGuard(pending), job = std::move(aJob)]() mutable {
        // Set first, even for a cancelled job. If it stayed false, ~JobGuard would call Finish a
        // second time and could replace a real outcome with BQ_ERROR_NOT_AVAILABLE before it was
        // settled.
        guard.mRan = true;
        if (guard.mPending->Cancelled()) return;  // aborted before it started
        guard.mPending->Finish(job());
      });
  if (registry) {
    // Subscribing precedes the dispatch, so a client released while the job is queued can wake the
    // caller. Should the abort strike before the id is stored, the completion still has to wait
    // for this thread, and by then the id is set.
    pending->mSubscription = registry->Subscribe(pending);
    if (pending->mSubscription == 0) pending->AbortNow();  // the client is gone already
  }
  // Dispatched even after AbortNow: the job sees the cancellation and returns. The name is a
  // temporary that lives only for this call, so a test hook has to copy it if it wants to keep it.
  DispatchJob((op + ":Request").c_str(), std::move(job));
}

}  // namespace service_detail

namespace detail {

void SetJobDispatcherForTesting(
    std::function<bool(const char* aName, RefPtr<bqIRunnable>& aJob)> aDispatcher) {
  ::halvane::detail::MutexAutoLock held(sDispatcherLock);
  // The previous hook is deleted under the lock that DispatchJob holds while calling it. An empty
  // function removes the hook and brings back normal dispatch.
  delete sDispatcher;
  sDispatcher =
      aDispatcher
          ? new std::function<bool(const char*, RefPtr<bqIRunnable>&)>(std::move(aDispatcher))
          : nullptr;
}

std::string DecodeUtf8(const bqACString& aText) { return LossyUtf8(Std(aText)); }

}  // namespace detail

// ---- Errors -----------------------------------------------------------------------------------

std::string ImporterError::Text() const {
  switch (mKind) {
    case SkvStore:
      return "skv store: " + mStore.Text();
    case VaulkStore:
      return "vaulk store: " + mVaulk.Message();
    case Sqlite:
      return "sqlite: " + mSqlite.Text();
    case VaulkKey:
      // With mErrorLen 1 and mValidUpTo 3 this reads "vaulk key: invalid utf-8 sequence of 1 bytes
      // from index 3".
      return "vaulk key: invalid utf-8 sequence of " + std::to_string(mUtf8.mErrorLen) +
             " bytes from index " + std::to_string(mUtf8.mValidUpTo);
    case UnsupportedVaulkValueType:
      return "unsupported vaulk value type";
    case UnnamedDatabase:
      return "unnamed database";
  }
  return "unknown";
}

// Sets the kind alone. The caller fills in the one detail field that Text() reads for that kind,
// such as mCode for ResultCode or mClientName for Coordinator.
KeyValueError KeyValueError::Of(Kind aKind) {
  KeyValueError error;
  error.mKind = aKind;
  return error;
}

KeyValueError KeyValueError::FromStore(Kind aKind, StoreError aError) {
  KeyValueError error = Of(aKind);
  error.mStore = std::move(aError);
  return error;
}

KeyValueError KeyValueError::FromImporter(ImporterError aError) {
  KeyValueError error = Of(Importer);
  error.mImporter = std::move(aError);
  return error;
}

std::string KeyValueError::Text() const {
  switch (mKind) {
    case Coordinator:
      return "coordinator: `" + mClientName + "` invalidated";
    case Aborted:
      return "operation aborted";
    case Database:
      // An SQLite failure is printed straight after the database prefix, "database: sqlite: ...",
      // without the "store:" level that the other store errors get.
      if (mStore.mKind == StoreError::Sqlite) return "database: sqlite: " + mStore.mSqlite.Text();
      return "database: store: " + mStore.Text();
    case Store:
      return "store: " + mStore.Text();
    case Value:
      return "value: to variant";
    case UnsupportedVariant:
      return mVariant.Text();
    case VaulkStore:
      return "vaulk store: " + mVaulk.Message();
    case Importer:
      return "importer: " + mImporter.Text();
    case Io:
      return "I/O: " + mIo.Display();
    case ResultCode: {
      bqCString name;
      ResultCodeToName(mCode, name);
      return "error code: " + Std(name);
    }
  }
  return "unknown";
}

// ---- Coordinator ------------------------------------------------------------------------------

uint64_t AbortRegistry::Subscribe(AbortWaiter* aWaiter) {
  ::halvane::detail::MutexAutoLock held(mLock);
  // Zero in mNext marks the registry as aborted for good, so zero is never a valid id and tells
  // StartOperation that the client has gone.
  if (mNext == 0) return 0;
  const uint64_t id = mNext++;
  mWaiters.emplace(id, RefPtr<AbortWaiter>(aWaiter));
  return id;
}

void AbortRegistry::Unsubscribe(uint64_t aId) {
  RefPtr<AbortWaiter> waiter;
  ::halvane::detail::MutexAutoLock held(mLock);
  auto it = mWaiters.find(aId);
  // Normal after an abort, which empties the map before the completions get to unsubscribe.
  if (it == mWaiters.end()) return;
  waiter = std::move(it->second);
  mWaiters.erase(it);
  ::halvane::detail::MutexAutoUnlock unlocked(held);  // the waiter goes outside the lock
  waiter = nullptr;
}

void AbortRegistry::Abort() {
  std::map<uint64_t, RefPtr<AbortWaiter>> waiters;
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    // Marking and swapping happen under one lock, so a concurrent Subscribe either lands in the
    // swapped map and is woken, or gets zero. The wake-ups come after the lock is released,
    // because a completion on another thread may already be calling Unsubscribe.
    mNext = 0;
    waiters.swap(mWaiters);
  }
  for (auto& [id, waiter] : waiters) waiter->Wake();
}

bool AbortRegistry::Aborted() {
  ::halvane::detail::MutexAutoLock held(mLock);
  return mNext == 0;
}

Coordinator& Coordinator::Get() {
  static Coordinator* sCoordinator = new Coordinator();  // lives as long as the process
  return *sCoordinator;
}

CoordinatorClient Coordinator::NewRoot(const char* aName) {
  ::halvane::detail::MutexAutoLock held(mLock);
  // Keys sort lexicographically, so the last one belongs to the highest root. With {1}, {1,1} and
  // {2} registered, the last key starts with 2 and the new root is {3}.
  uint64_t root = 1;
  if (!mClients.empty()) root = mClients.rbegin()->first[0] + 1;
  CoordinatorClient client{aName, ClientKey{root}, std::make_shared<AbortRegistry>()};
  mClients.emplace(client.mKey, client.mRegistry);
  return client;
}

std::optional<KeyValueError> Coordinator::Attach(const CoordinatorClient& aParent,
                                                 const char* aName, CoordinatorClient* aOut) {
  ::halvane::detail::MutexAutoLock held(mLock);
  // A released parent takes no new children, so nothing can be opened under a service that has
  // shut down.
  if (!mClients.count(aParent.mKey)) {
    KeyValueError error = KeyValueError::Of(KeyValueError::Coordinator);
    error.mClientName = aParent.mName;
    return error;
  }
  // Picks one more than the highest direct child. Descendants follow their parent directly in the
  // map, so the walk ends at the first key without the parent's prefix. For parent {1} and keys
  // {1,1}, {1,1,4}, {1,3}, {2}: child becomes 2, the grandchild is skipped for its length, {1,3}
  // makes it 4, and {2} ends the loop. The new key is {1,4}.
  uint64_t child = 1;
  for (auto it = mClients.upper_bound(aParent.mKey); it != mClients.end(); ++it) {
    const ClientKey& key = it->first;
    if (key.size() <= aParent.mKey.size() ||
        !std::equal(aParent.mKey.begin(), aParent.mKey.end(), key.begin())) {
      break;
    }
    if (key.size() == aParent.mKey.size() + 1) child = std::max(child, key.back() + 1);
  }
  CoordinatorClient client{aName, aParent.mKey, std::make_shared<AbortRegistry>()};
  client.mKey.push_back(child);
  mClients.emplace(client.mKey, client.mRegistry);
  *aOut = std::move(client);
  return std::nullopt;
}

std::optional<KeyValueError> Coordinator::StoreFor(const CoordinatorClient& aClient,
                                                   const StorageLocation& aLocation,
                                                   std::shared_ptr<Store>* aOut) {
  ::halvane::detail::MutexAutoLock held(mLock);
  // Tested under the same lock that Release uses to remove clients, so a released client cannot
  // slip back in as a user of a store.
  if (!mClients.count(aClient.mKey)) {
    KeyValueError error = KeyValueError::Of(KeyValueError::Coordinator);
    error.mClientName = aClient.mName;
    return error;
  }
  // Creates an empty entry for a location seen for the first time. Databases at equal locations
  // share one Store, and as the users form a set, repeated lookups by one client count once.
  InUseStore& entry = mStores[aLocation];
  if (!entry.mStore) entry.mStore = std::make_shared<Store>(aLocation);
  entry.mClients.insert(aClient.mKey);
  *aOut = entry.mStore;
  return std::nullopt;
}

// Removes the client and all its descendants. Releasing {1} also removes {1,1} and {1,1,4}, but
// not {2}. A key that is no longer registered matches nothing.
void Coordinator::Release(const ClientKey& aKey) {
  std::vector<std::shared_ptr<AbortRegistry>> released;
  std::vector<std::shared_ptr<Store>> unused;
  {
    ::halvane::detail::MutexAutoLock held(mLock);
    std::set<ClientKey> keys;
    // lower_bound includes aKey itself, unlike the upper_bound in Attach, which looks only at
    // descendants. The subtree is one contiguous run, so the first key without the prefix ends it.
    for (auto it = mClients.lower_bound(aKey); it != mClients.end();) {
      if (it->first.size() < aKey.size() ||
          !std::equal(aKey.begin(), aKey.end(), it->first.begin())) {
        break;
      }
      keys.insert(it->first);
      released.push_back(std::move(it->second));
      it = mClients.erase(it);
    }
    for (auto it = mStores.begin(); it != mStores.end();) {
      for (const ClientKey& key : keys) it->second.mClients.erase(key);
      // The last user has gone. The entry is erased now, so a later StoreFor for this location
      // makes a new Store, and the old one is kept in unused to be closed below.
      if (it->second.mClients.empty()) {
        unused.push_back(std::move(it->second.mStore));
        it = mStores.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done outside mLock, so waking callers and closing stores do not hold up other clients.
  // Aborting comes first: waiting callers get woken without having to wait for the stores to
  // close.
  for (auto& registry : released) registry->Abort();
  for (auto& store : unused) store->Close();
}

// ---- Service ----------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(KeyValueService, bqIKeyValueService)

KeyValueService::KeyValueService() : mClient(Coordinator::Get().NewRoot(kServiceClient)) {
  // Each service has its own root key and its own blocker, so shutdown releases exactly the
  // clients attached below this instance.
  RegisterShutdownBlocker(mClient);
}

bqresult KeyValueService::Create(const bqIID& aIID, void** aResult) {
  // The local reference keeps the new object alive across QueryInterface; if that fails, the
  // service is destroyed on return.
  RefPtr<KeyValueService> service = new KeyValueService();
  return service->QueryInterface(aIID, aResult);
}

namespace {

struct Opened {
  CoordinatorClient mClient;
  StorageLocation mLocation;
};

}  // namespace

bqresult KeyValueService::GetOrCreate(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                                      const bqACString& aName) {
  // Bad arguments are refused through the return value and the callback is not used. Failures
  // found later, in the job, are reported through the callback.
  if (!aCallback || aDir.IsVoid() || aName.IsVoid()) return BQ_ERROR_INVALID_ARG;
  // Carries the result from the job to the answer, since Outcome has no field for it. It is filled
  // only on success, so the answer may dereference it only for an outcome without an error.
  auto opened = std::make_shared<std::optional<Opened>>();
  std::u16string dir(aDir.Data(), aDir.Length());
  Job job = [service = mClient, dir, opened]() -> Outcome {
    Opened result;
    if (auto error = Coordinator::Get().Attach(service, kDatabaseClient, &result.mClient)) {
      return Failed(*error);
    }
    if (auto error = ResolveStorageLocation(dir, &result.mLocation)) {
      // The client is attached by now, but no database exists yet that could release it, so it has
      // to be released here.
      Coordinator::Get().Release(result.mClient.mKey);
      return Failed(KeyValueError::FromStore(KeyValueError::Store, *error));
    }
    *opened = std::move(result);
    return Outcome();
  };
  std::string name = detail::DecodeUtf8(aName);
  // No registry is passed, as the database's own client is made only inside the job. If the
  // service is released first, Attach refuses and the caller gets a coordinator error. No store is
  // looked up here; the first operation on the database does that.
  service_detail::StartOperation(
      "skv:KeyValueService:GetOrCreate", nullptr, std::move(job),
      MakeAnswer<bqIKeyValueDatabaseCallback>(
          aCallback, "getOrCreate: aborted",
          [opened, name](bqIKeyValueDatabaseCallback* aCallback, Outcome&) {
            RefPtr<KeyValueDatabase> database = new KeyValueDatabase(
                std::move((*opened)->mClient), std::move((*opened)->mLocation), name);
            return aCallback->Resolve(database);
          }));
  return BQ_OK;
}

bqresult KeyValueService::GetOrCreateWithOptions(bqIKeyValueDatabaseCallback* aCallback,
                                                 const bqAString& aDir, const bqACString& aName,
                                                 uint8_t) {
  if (!aCallback || aDir.IsVoid() || aName.IsVoid()) return BQ_ERROR_INVALID_ARG;
  // Valid arguments still get a plain refusal, and the callback is not called.
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult KeyValueService::CreateImporter(const bqACString& aType, const bqAString& aPath,
                                         bqIKeyValueImporter** aImporter) {
  if (aType.IsVoid() || aPath.IsVoid() || !aImporter) return BQ_ERROR_INVALID_ARG;
  *aImporter = nullptr;
  // The only importer type accepted; the comparison is exact.
  if (detail::DecodeUtf8(aType) != "vaulk-safe-mode") return BQ_ERROR_INVALID_ARG;
  CoordinatorClient client;
  // Attaches on the calling thread, unlike GetOrCreate. The importer's client is a child of the
  // service, so releasing the service reaches it as well.
  if (Coordinator::Get().Attach(mClient, kImporterClient, &client)) return BQ_ERROR_FAILURE;
  RefPtr<VaulkSafeModeKeyValueImporter> importer = new VaulkSafeModeKeyValueImporter(
      std::move(client), std::u16string(aPath.Data(), aPath.Length()));
  *aImporter = RefPtr<bqIKeyValueImporter>(importer.get()).forget();
  return BQ_OK;
}

// ---- Database ---------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(KeyValueDatabase, bqIKeyValueDatabase)

namespace {

// For results that become a single variant. aMake runs inside the answer, so the variant is
// created on the calling thread and not in the job.
Answer VariantAnswer(bqIKeyValueVariantCallback* aCallback, const char* aAbort,
                     std::function<RefPtr<bqIVariant>(Outcome&)> aMake) {
  return MakeAnswer<bqIKeyValueVariantCallback>(
      aCallback, aAbort, [make = std::move(aMake)](bqIKeyValueVariantCallback* aCb, Outcome& aOut) {
        RefPtr<bqIVariant> value = make(aOut);
        return aCb->Resolve(value);
      });
}

}  // namespace

bqresult KeyValueDatabase::IsEmpty(bqIKeyValueVariantCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  // The pattern of the operations below: the store is looked up while the arguments are evaluated,
  // on the calling thread, and the job captures copies instead of this, so the database object may
  // go away while the job is queued.
  service_detail::StartOperation("skv:KeyValueDatabase:IsEmpty", mClient.mRegistry,
                                 OnStore(LookUpStore(mClient, mLocation),
                                         [name = mName](Store& aStore) {
                                           Outcome outcome;
                                           if (auto error = aStore.IsEmpty(name, &outcome.mBool)) {
                                             return FromStoreResult(error);
                                           }
                                           return outcome;
                                         }),
                                 VariantAnswer(aCallback, "isEmpty: aborted",
                                               [](Outcome& aOut) { return NewBool(aOut.mBool); }));
  return BQ_OK;
}

bqresult KeyValueDatabase::Count(bqIKeyValueVariantCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  service_detail::StartOperation("skv:KeyValueDatabase:Count", mClient.mRegistry,
                                 OnStore(LookUpStore(mClient, mLocation),
                                         [name = mName](Store& aStore) {
                                           Outcome outcome;
                                           if (auto error = aStore.Count(name, &outcome.mInteger)) {
                                             return FromStoreResult(error);
                                           }
                                           return outcome;
                                         }),
                                 VariantAnswer(aCallback, "count: aborted", [](Outcome& aOut) {
                                   return NewInt(aOut.mInteger);
                                 }));
  return BQ_OK;
}

bqresult KeyValueDatabase::Size(bqIKeyValueVariantCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  service_detail::StartOperation("skv:KeyValueDatabase:Size", mClient.mRegistry,
                                 OnStore(LookUpStore(mClient, mLocation),
                                         [name = mName](Store& aStore) {
                                           Outcome outcome;
                                           if (auto error = aStore.Size(name, &outcome.mInteger)) {
                                             return FromStoreResult(error);
                                           }
                                           return outcome;
                                         }),
                                 VariantAnswer(aCallback, "size: aborted", [](Outcome& aOut) {
                                   return NewInt(aOut.mInteger);
                                 }));
  return BQ_OK;
}

namespace {

// A write request: puts, then deletes; or the error met while collecting it.
struct WriteRequest {
  std::vector<std::pair<std::string, JsonValue>> mPuts;
  std::vector<std::string> mDeletes;
  std::optional<KeyValueError> mError;
  // An absent value means delete. Order is kept within each list, but not between a put and a
  // delete of the same batch.
  void Add(std::string aKey, std::optional<JsonValue> aValue) {
    if (aValue) {
      mPuts.emplace_back(std::move(aKey), std::move(*aValue));
    } else {
      mDeletes.push_back(std::move(aKey));
    }
  }
};

// Success can leave aOut empty; Add then turns the entry into a delete of the key, so a put can
// remove one.
std::optional<KeyValueError> Convert(bqIVariant* aVariant, std::optional<JsonValue>* aOut) {
  if (auto refused = VariantToJsonValue(aVariant, aOut)) {
    KeyValueError error = KeyValueError::Of(KeyValueError::UnsupportedVariant);
    error.mVariant = *refused;
    return error;
  }
  return std::nullopt;
}

Job WriteJob(StoreLookup aLookup, std::string aName, WriteRequest aRequest) {
  // One bad entry fails the whole request: the store is not touched, not even for pairs converted
  // before it.
  if (aRequest.mError) {
    return [error = *aRequest.mError]() { return Failed(error); };
  }
  return OnStore(std::move(aLookup),
                 [name = std::move(aName), request = std::move(aRequest)](Store& aStore) {
                   return FromStoreResult(aStore.Write(name, request.mPuts, request.mDeletes));
                 });
}

KeyValueError CodeError(bqresult aCode) {
  KeyValueError error = KeyValueError::Of(KeyValueError::ResultCode);
  error.mCode = aCode;
  return error;
}

}  // namespace

bqresult KeyValueDatabase::Put(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey,
                               bqIVariant* aValue) {
  if (!aCallback || aKey.IsVoid() || !aValue) return BQ_ERROR_INVALID_ARG;
  StoreLookup lookup = LookUpStore(mClient, mLocation);
  WriteRequest request;
  // The variant is the caller's object, so it is converted here and only the plain JsonValue
  // travels to the job. After a failed lookup the conversion is skipped, and OnStore reports the
  // lookup's error.
  if (!lookup.mError) {
    std::optional<JsonValue> value;
    request.mError = Convert(aValue, &value);
    if (!request.mError) request.Add(detail::DecodeUtf8(aKey), std::move(value));
  }
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Put", mClient.mRegistry,
      WriteJob(std::move(lookup), mName, std::move(request)),
      MakeAnswer<bqIKeyValueVoidCallback>(aCallback, "put: aborted", ResolveVoid));
  return BQ_OK;
}

bqresult KeyValueDatabase::WriteMany(bqIKeyValueVoidCallback* aCallback,
                                     const bqTArray<RefPtr<bqIKeyValuePair>>& aPairs) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  StoreLookup lookup = LookUpStore(mClient, mLocation);
  WriteRequest request;
  // Stops at the first error, whether from the lookup, a getter or a conversion. Null pairs are
  // skipped and do not count as errors.
  for (size_t i = 0; !lookup.mError && !request.mError && i < aPairs.Length(); ++i) {
    bqIKeyValuePair* pair = aPairs[i];
    if (!pair) continue;
    bqCString key;
    if (bqresult rv = pair->GetKey(key); BQ_FAILED(rv)) {
      request.mError = CodeError(rv);
      break;
    }
    RefPtr<bqIVariant> variant;
    if (bqresult rv = pair->GetValue(getter_AddRefs(variant)); BQ_FAILED(rv) || !variant) {
      request.mError = CodeError(BQ_FAILED(rv) ? rv : BQ_OK);
      break;
    }
    std::optional<JsonValue> value;
    request.mError = Convert(variant, &value);
    if (!request.mError) request.Add(detail::DecodeUtf8(key), std::move(value));
  }
  // An empty array, or one of null pairs only, still goes through Store::Write with two empty
  // lists and is answered like any other write.
  service_detail::StartOperation(
      "skv:KeyValueDatabase:WriteMany", mClient.mRegistry,
      WriteJob(std::move(lookup), mName, std::move(request)),
      MakeAnswer<bqIKeyValueVoidCallback>(aCallback, "writeMany: aborted", ResolveVoid));
  return BQ_OK;
}

bqresult KeyValueDatabase::Get(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey,
                               bqIVariant* aDefault) {
  if (!aCallback || aKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  auto fallback = std::make_shared<ThreadBoundCallback<bqIVariant>>(aDefault);
  auto holder = std::make_shared<ThreadBoundCallback<bqIKeyValueVariantCallback>>(aCallback);
  // Answers by hand and not through VariantAnswer, because a key without a value resolves with the
  // caller's default, which may be null, and a stored value that cannot become a variant has to be
  // rejected.
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Get", mClient.mRegistry,
      OnStore(LookUpStore(mClient, mLocation),
              [name = mName, key = detail::DecodeUtf8(aKey)](Store& aStore) {
                Outcome outcome;
                if (auto error = aStore.Get(name, key, &outcome.mValue)) {
                  return FromStoreResult(error);
                }
                return outcome;
              }),
      [holder, fallback](Outcome* aOutcome) {
        // Both holders are emptied before the early return, so the callback and the default value
        // are let go on this thread.
        RefPtr<bqIKeyValueVariantCallback> callback = holder->Take();
        RefPtr<bqIVariant> defaultValue = fallback->Take();
        if (!callback) return;
        // The callback's own result goes nowhere: the caller was answered.
        if (!aOutcome) {
          (void)callback->Reject(ToCString("get: aborted"));
        } else if (aOutcome->mError) {
          (void)callback->Reject(ToCString(aOutcome->mError->Text()));
        } else if (!aOutcome->mValue) {
          (void)callback->Resolve(defaultValue);
        } else if (RefPtr<bqIVariant> value = JsonValueToVariant(*aOutcome->mValue)) {
          (void)callback->Resolve(value);
        } else {
          (void)callback->Reject(ToCString(KeyValueError::Of(KeyValueError::Value).Text()));
        }
      });
  return BQ_OK;
}

bqresult KeyValueDatabase::Has(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey) {
  if (!aCallback || aKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Has", mClient.mRegistry,
      OnStore(LookUpStore(mClient, mLocation),
              [name = mName, key = detail::DecodeUtf8(aKey)](Store& aStore) {
                Outcome outcome;
                if (auto error = aStore.Has(name, key, &outcome.mBool)) {
                  return FromStoreResult(error);
                }
                return outcome;
              }),
      VariantAnswer(aCallback, "has: aborted", [](Outcome& aOut) { return NewBool(aOut.mBool); }));
  return BQ_OK;
}

bqresult KeyValueDatabase::Delete(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey) {
  if (!aCallback || aKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  StoreLookup lookup = LookUpStore(mClient, mLocation);
  WriteRequest request;
  // A delete is a write request with one key and no value, so it shares the path of Put and
  // WriteMany.
  request.Add(detail::DecodeUtf8(aKey), std::nullopt);
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Delete", mClient.mRegistry,
      WriteJob(std::move(lookup), mName, std::move(request)),
      MakeAnswer<bqIKeyValueVoidCallback>(aCallback, "delete: aborted", ResolveVoid));
  return BQ_OK;
}

bqresult KeyValueDatabase::DeleteRange(bqIKeyValueVoidCallback* aCallback,
                                       const bqACString& aFromKey, const bqACString& aToKey) {
  // Only void keys are refused. An empty key passes, and what it means as a bound is up to
  // KeyRange::FromTo.
  if (!aCallback || aFromKey.IsVoid() || aToKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  service_detail::StartOperation(
      "skv:KeyValueDatabase:DeleteRange", mClient.mRegistry,
      OnStore(LookUpStore(mClient, mLocation),
              [name = mName,
               range = KeyRange::FromTo(detail::DecodeUtf8(aFromKey), detail::DecodeUtf8(aToKey))](
                  Store& aStore) { return FromStoreResult(aStore.DeleteRange(name, range)); }),
      MakeAnswer<bqIKeyValueVoidCallback>(aCallback, "deleteRange: aborted", ResolveVoid));
  return BQ_OK;
}

bqresult KeyValueDatabase::Clear(bqIKeyValueVoidCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Clear", mClient.mRegistry,
      OnStore(LookUpStore(mClient, mLocation),
              [name = mName](Store& aStore) { return FromStoreResult(aStore.Clear(name)); }),
      MakeAnswer<bqIKeyValueVoidCallback>(aCallback, "clear: aborted", ResolveVoid));
  return BQ_OK;
}

bqresult KeyValueDatabase::Enumerate(bqIKeyValueEnumeratorCallback* aCallback,
                                     const bqACString& aFromKey, const bqACString& aToKey) {
  if (!aCallback || aFromKey.IsVoid() || aToKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Enumerate", mClient.mRegistry,
      OnStore(LookUpStore(mClient, mLocation),
              [name = mName, range = KeyRange::FromTo(detail::DecodeUtf8(aFromKey),
                                                      detail::DecodeUtf8(aToKey))](Store& aStore) {
                Outcome outcome;
                // The job reads the whole range into memory, so the enumerator is a snapshot:
                // later writes do not show up in it, and a large range costs memory accordingly.
                if (auto error = aStore.Enumerate(name, range, &outcome.mPairs)) {
                  return FromStoreResult(error);
                }
                return outcome;
              }),
      MakeAnswer<bqIKeyValueEnumeratorCallback>(
          aCallback, "enumerate: aborted", [](bqIKeyValueEnumeratorCallback* aCb, Outcome& aOut) {
            RefPtr<KeyValueEnumerator> enumerator = new KeyValueEnumerator(std::move(aOut.mPairs));
            return aCb->Resolve(enumerator);
          }));
  return BQ_OK;
}

bqresult KeyValueDatabase::Close(bqIKeyValueVoidCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  // Passes no registry, since releasing the key aborts this database's own registry and would
  // answer the close as aborted. Other waiting operations are woken by it. Operations started once
  // the release has run get a coordinator error.
  service_detail::StartOperation(
      "skv:KeyValueDatabase:Close", nullptr,
      [key = mClient.mKey]() {
        Coordinator::Get().Release(key);
        return Outcome();
      },
      MakeAnswer<bqIKeyValueVoidCallback>(aCallback, "close: aborted", ResolveVoid));
  return BQ_OK;
}

// ---- Enumerator and pair ----------------------------------------------------------------------

namespace {
// The top bit of mUse means that GetNext is running; the bits below it count the HasMoreElements
// calls in progress.
constexpr uint32_t kWriting = 0x80000000u;
}  // namespace

BQ_IMPL_ISUPPORTS(KeyValueEnumerator, bqIKeyValueEnumerator)

bqresult KeyValueEnumerator::HasMoreElements(bool* aResult) {
  // fetch_add returns the value from before: 1 means another reader, which is fine, while
  // 0x80000000 means that GetNext is moving the cursor, which crashes. The acquire here pairs with
  // the release in GetNext, so a call on another thread sees the advanced cursor.
  if (mUse.fetch_add(1, std::memory_order_acquire) & kWriting) {
    HLV_CRASH("enumerator used by overlapping calls");
  }
  *aResult = mCursor < mPairs.size();
  mUse.fetch_sub(1, std::memory_order_release);
  return BQ_OK;
}

bqresult KeyValueEnumerator::GetNext(bqIKeyValuePair** aPair) {
  uint32_t expected = 0;
  // Succeeds only from zero, so a running reader or another GetNext makes it crash.
  if (!mUse.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    HLV_CRASH("enumerator used by overlapping calls");
  }
  bqresult rv = BQ_ERROR_FAILURE;
  if (mCursor < mPairs.size()) {
    // Moves the strings and the value out of the list, so each pair can be handed out once; the
    // cursor does not go back.
    auto& [key, value] = mPairs[mCursor++];
    RefPtr<KeyValuePair> pair = new KeyValuePair(std::move(key), std::move(value));
    *aPair = RefPtr<bqIKeyValuePair>(pair.get()).forget();
    rv = BQ_OK;
  }
  // Also reached at the end of the list, where the call returns BQ_ERROR_FAILURE and leaves aPair
  // as it was. Without this store the next call would crash.
  mUse.store(0, std::memory_order_release);
  return rv;
}

BQ_IMPL_ISUPPORTS(KeyValuePair, bqIKeyValuePair)

bqresult KeyValuePair::GetKey(bqACString& aKey) {
  aKey.AssignCountedChars(mKey.data(), mKey.size());
  return BQ_OK;
}

bqresult KeyValuePair::GetValue(bqIVariant** aValue) {
  // Makes the variant anew on each call and leaves mValue in place, so it can be asked for
  // repeatedly. A value that cannot be converted fails without writing aValue.
  RefPtr<bqIVariant> variant = JsonValueToVariant(mValue);
  if (!variant) return BQ_ERROR_FAILURE;
  *aValue = variant.forget();
  return BQ_OK;
}

}  // namespace halvane::skv
