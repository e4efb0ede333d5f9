/*
 * Serves an asynchronous key-value store in which each operation is a task with a background step
 * and an answering step. The public methods check their arguments, copy keys and values into owned
 * data and dispatch a task: opens go to the background target, database operations to the queue of
 * their KVDatabase. The run step works on the storage environment and leaves a success or a
 * KVError in the task, which the done step turns into Resolve or Reject. Problems found before
 * dispatch are returned to the caller and the callback stays silent; later ones reach only the
 * callback. The environment is shared by reference count among databases and pending tasks, and an
 * enumeration is copied out in full before its enumerator exists.
 */
#include "toolkit/components/kvstore/KVService.h"

#include <variant>

#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/companion/ThreadBoundCallback.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "toolkit/components/kvstore/skv/SkvStore.h"

namespace halvane::kvstore {

namespace {

using companion::TaskRunnable;
using companion::ThreadBoundCallback;
using vaulk::VaulkError;

LazyLogModuleHandle sSafeModeLog("vaulk::backend::impl_safe::environment");

bqCString ToCString(const std::string& aText) {
  bqCString out;
  out.AssignCountedChars(aText.data(), aText.size());
  return out;
}

// Copies by length, so NUL bytes inside a key are kept, and the task no longer depends on the
// caller's string.
std::string ToStd(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

// Success type of operations that have no value to report; it gives the result variant an
// alternative other than KVError.
struct Nothing {};

// The task pattern of every operation: a callback bound to the calling thread, a result slot
// filled by the run step, and a done step that answers exactly once on the calling thread.
template <class Callback, class Success>
class KVTask : public companion::Task {
 public:
  explicit KVTask(Callback* aCallback) : mCallback(aCallback) {}

  // Taking the callback out of the task is what limits it to one answer: a further call finds none
  // and returns BQ_ERROR_FAILURE.
  bqresult Done() override {
    RefPtr<Callback> callback = mCallback.Take();
    if (!callback) return BQ_ERROR_FAILURE;
    std::optional<std::variant<Success, KVError>> result = std::move(mResult);
    // Moving from an optional leaves it engaged, so the slot has to be emptied explicitly.
    mResult.reset();
    // Run ended without calling Fail or Succeed; the caller still gets an answer.
    if (!result) return callback->Reject(ToCString("unexpected"));
    if (auto* error = std::get_if<KVError>(&*result)) {
      return callback->Reject(ToCString(error->Text()));
    }
    return Resolve(callback, std::get<Success>(*result));
  }

 protected:
  // Called from Done with a success that Done owns, so an override may move out of it. It may
  // still reject when the answer object cannot be built.
  virtual bqresult Resolve(Callback* aCallback, Success& aSuccess) = 0;
  // Returns void so that a run step can write "return Fail(...)" to store the error and stop in
  // one statement.
  void Fail(const KVError& aError) { mResult.emplace(aError); }
  void Succeed(Success&& aSuccess) { mResult.emplace(std::move(aSuccess)); }

 private:
  ThreadBoundCallback<Callback> mCallback;
  // Empty until the run step stores an outcome. No lock guards it, so Run has to be finished
  // before Done reads it.
  std::optional<std::variant<Success, KVError>> mResult;
};

// ---- Opening ----------------------------------------------------------------------------------

struct Opened {
  // Shared ownership: the opened database and each of its tasks hold the environment too.
  std::shared_ptr<vaulk::Environment> mEnv;
  vaulk::DatabaseId mStore;
};

// Opens or reuses the environment of a directory and creates the named store in it, all in the
// background. The KVDatabase itself is only built in the done step.
class GetOrCreateTask final : public KVTask<bqIKeyValueDatabaseCallback, Opened> {
 public:
  GetOrCreateTask(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                  const bqACString& aName, uint8_t aStrategy)
      : KVTask(aCallback), mDir(aDir), mName(ToStd(aName)), mStrategy(aStrategy) {}

  void Run() override {
    vaulk::EnvironmentManager& manager = vaulk::EnvironmentManager::Get();
    // Held until Run returns, so it covers the path lookup, the environment and CreateDb.
    // GetOrCreate takes the lock object as an argument, so it cannot be called without one.
    vaulk::EnvironmentManager::AutoLock held(manager);
    std::u16string path;
    // A nonzero return is the failure code; it travels in the Io error. The canonical path, not
    // the caller's spelling, is what the manager gets.
    if (uint32_t code = skv::CanonicalDirectory(std::u16string(mDir.Data(), mDir.Length()), &path)) {
      KVError error = KVError::Of(KVError::Io);
      error.mIo.mCode = code;
      return Fail(error);
    }
    vaulk::EnvironmentOptions options;
    // The cast needs the strategy constants and CorruptionPolicy to share their numbering. The
    // values that arrive are ERROR or one already checked to be at most RENAME.
    options.mPolicy = static_cast<vaulk::CorruptionPolicy>(mStrategy);
    Opened opened;
    if (auto error = manager.GetOrCreate(held, path, options, &opened.mEnv)) {
      return Fail(KVError::FromStore(*error));
    }
    HLV_LOG(sSafeModeLog, LogLevel::Warning,
            "`load_ratio()` is irrelevant for this storage backend.");
    // The name is checked after the environment is open, so a malformed name rejects the open but
    // does not undo the work on the directory.
    if (auto error = CheckUtf8(mName)) return Fail(*error);
    if (auto error = opened.mEnv->CreateDb(mName, &opened.mStore)) {
      return Fail(KVError::FromStore(*error));
    }
    Succeed(std::move(opened));
  }

 protected:
  bqresult Resolve(bqIKeyValueDatabaseCallback* aCallback, Opened& aOpened) override {
    // Each successful open gets a queue of its own. Two KVDatabase objects for the same store
    // therefore do not share an order of operations.
    RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("KeyValueDatabase");
    if (!queue) {
      // Every open answers: without a queue the database cannot run anything.
      return aCallback->Reject(ToCString(KVError::FromCode(BQ_ERROR_FAILURE).Text()));
    }
    RefPtr<KVDatabase> database = new KVDatabase(std::move(aOpened.mEnv), aOpened.mStore,
                                                 std::move(queue));
    return aCallback->Resolve(database);
  }

 private:
  const bqString mDir;
  const std::string mName;
  const uint8_t mStrategy;
};

// BQ_OK only says that the open was handed over; whether it worked is told through the callback.
bqresult StartOpen(const char* aLabel, bqIKeyValueDatabaseCallback* aCallback,
                   const bqAString& aDir, const bqACString& aName, uint8_t aStrategy) {
  RefPtr<GetOrCreateTask> task = new GetOrCreateTask(aCallback, aDir, aName, aStrategy);
  TaskRunnable::DispatchBackground(aLabel, task);
  return BQ_OK;
}

// ---- Database tasks ---------------------------------------------------------------------------

// A commit that fails for any reason is reported, "not found" (the directory was deleted)
// included: the change is in memory only.
std::optional<KVError> Commit(std::unique_ptr<vaulk::WriteTransaction> aTxn) {
  // The transaction is passed by value down to here, so the caller cannot use it again whatever
  // the outcome.
  if (auto error = vaulk::WriteTransaction::Commit(std::move(aTxn))) {
    return KVError::FromStore(*error);
  }
  return std::nullopt;
}

// What the database tasks share: the environment, the store and the key.
template <class Callback, class Success>
class DatabaseTask : public KVTask<Callback, Success> {
 public:
  DatabaseTask(Callback* aCallback, std::shared_ptr<vaulk::Environment> aEnv,
               vaulk::DatabaseId aStore)
      : KVTask<Callback, Success>(aCallback), mEnv(std::move(aEnv)), mStore(aStore) {}

 protected:
  // Keeps the environment alive for a pending task even when the KVDatabase that created it has
  // been released.
  const std::shared_ptr<vaulk::Environment> mEnv;
  const vaulk::DatabaseId mStore;
};

class VoidTask : public DatabaseTask<bqIKeyValueVoidCallback, Nothing> {
 public:
  using DatabaseTask::DatabaseTask;

 protected:
  bqresult Resolve(bqIKeyValueVoidCallback* aCallback, Nothing&) override {
    return aCallback->Resolve();
  }
  // Turns the outcome of Commit into the task's result: an empty optional is success.
  void Finish(std::optional<KVError> aError) {
    if (aError) return Fail(*aError);
    Succeed(Nothing{});
  }
};

// Writes one pair in a transaction of its own; any return before Commit drops that transaction
// unwritten.
class PutTask final : public VoidTask {
 public:
  PutTask(bqIKeyValueVoidCallback* aCallback, std::shared_ptr<vaulk::Environment> aEnv,
          vaulk::DatabaseId aStore, std::string aKey, OwnedValue aValue)
      : VoidTask(aCallback, std::move(aEnv), aStore),
        mKey(std::move(aKey)),
        mValue(std::move(aValue)) {}
  void Run() override {
    // Keys are checked here and not in KVDatabase::Put, so a malformed key shows up as a rejection
    // and not as a return value.
    if (auto error = CheckUtf8(mKey)) return Fail(*error);
    auto txn = mEnv->BeginWrite();
    if (auto error = txn->Put(mStore, mKey, vaulk::EncodeValue(mValue))) {
      return Fail(KVError::FromStore(*error));
    }
    Finish(Commit(std::move(txn)));
  }

 private:
  const std::string mKey;
  const OwnedValue mValue;
};

using PairList = std::vector<std::pair<std::string, std::optional<OwnedValue>>>;

// Applies the pairs in list order within one transaction and commits once. For a repeated key the
// last pair counts: "a" with 1 followed by "a" without a value leaves "a" absent.
class WriteManyTask final : public VoidTask {
 public:
  WriteManyTask(bqIKeyValueVoidCallback* aCallback, std::shared_ptr<vaulk::Environment> aEnv,
                vaulk::DatabaseId aStore, PairList&& aPairs)
      : VoidTask(aCallback, std::move(aEnv), aStore), mPairs(std::move(aPairs)) {}
  void Run() override {
    auto txn = mEnv->BeginWrite();
    for (const auto& [key, value] : mPairs) {
      // The first failure drops the transaction: nothing of the list is written.
      if (auto error = CheckUtf8(key)) return Fail(*error);
      // A pair without a value is a removal. Removing a key that is not there is no error, so such
      // a pair does not spoil the rest of the list.
      if (value) {
        if (auto error = txn->Put(mStore, key, vaulk::EncodeValue(*value))) {
          return Fail(KVError::FromStore(*error));
        }
      } else if (auto error = txn->Remove(mStore, key);
                 error && error->mKind != VaulkError::KeyValuePairNotFound) {
        return Fail(KVError::FromStore(*error));
      }
    }
    Finish(Commit(std::move(txn)));
  }

 private:
  const PairList mPairs;
};

class DeleteTask final : public VoidTask {
 public:
  DeleteTask(bqIKeyValueVoidCallback* aCallback, std::shared_ptr<vaulk::Environment> aEnv,
             vaulk::DatabaseId aStore, std::string aKey)
      : VoidTask(aCallback, std::move(aEnv), aStore), mKey(std::move(aKey)) {}
  void Run() override {
    if (auto error = CheckUtf8(mKey)) return Fail(*error);
    auto txn = mEnv->BeginWrite();
    // An absent key is already in the wanted state, so the task goes on to commit and resolves
    // like a real removal.
    if (auto error = txn->Remove(mStore, mKey);
        error && error->mKind != VaulkError::KeyValuePairNotFound) {
      return Fail(KVError::FromStore(*error));
    }
    Finish(Commit(std::move(txn)));
  }

 private:
  const std::string mKey;
};

// Empties the store named by mStore; the environment stays open and the database remains usable.
class ClearTask final : public VoidTask {
 public:
  using VoidTask::VoidTask;
  void Run() override {
    auto txn = mEnv->BeginWrite();
    if (auto error = txn->ClearDb(mStore)) return Fail(KVError::FromStore(*error));
    Finish(Commit(std::move(txn)));
  }
};

// Looks aKey up in a fresh read transaction: the decoded value, nothing when absent, or the
// store error of a value that does not decode.
std::optional<KVError> Lookup(vaulk::Environment& aEnv, vaulk::DatabaseId aStore,
                              const std::string& aKey, std::optional<OwnedValue>* aOut) {
  auto txn = aEnv.BeginRead();
  // A view that owns nothing, so the bytes must be decoded while the transaction above is still
  // open.
  std::string_view bytes;
  if (auto error = txn->Get(aStore, aKey, &bytes)) {
    // Absence is reported as no error with *aOut untouched; callers tell it from a hit by whether
    // their optional was filled.
    if (error->mKind == VaulkError::KeyValuePairNotFound) return std::nullopt;
    return KVError::FromStore(*error);
  }
  // Decoded into a local first, so *aOut is written only once decoding has succeeded.
  OwnedValue value;
  if (auto error = vaulk::DecodeValue(bytes, &value)) {
    return KVError::FromStore(VaulkError::FromData(*error));
  }
  *aOut = std::move(value);
  return std::nullopt;
}

// The success type is itself optional: an empty one is a valid answer, meaning neither a stored
// value nor a default, and becomes a null variant.
class GetTask final
    : public DatabaseTask<bqIKeyValueVariantCallback, std::optional<OwnedValue>> {
 public:
  GetTask(bqIKeyValueVariantCallback* aCallback, std::shared_ptr<vaulk::Environment> aEnv,
          vaulk::DatabaseId aStore, std::string aKey, std::optional<OwnedValue> aDefault)
      : DatabaseTask(aCallback, std::move(aEnv), aStore),
        mKey(std::move(aKey)),
        mDefault(std::move(aDefault)) {}
  void Run() override {
    if (auto error = CheckUtf8(mKey)) return Fail(*error);
    std::optional<OwnedValue> value;
    if (auto error = Lookup(*mEnv, mStore, mKey, &value)) return Fail(*error);
    // The default stands in for an absent key only. With a default of 5, a missing key gives 5,
    // while a stored value that does not decode has already rejected above.
    Succeed(value ? std::move(value) : std::optional<OwnedValue>(mDefault));
  }

 protected:
  bqresult Resolve(bqIKeyValueVariantCallback* aCallback,
                   std::optional<OwnedValue>& aValue) override {
    if (!aValue) return aCallback->Resolve(NewNullVariant());
    RefPtr<bqIVariant> variant;
    // Variants are built here in the done step, not in the background; a value that cannot be
    // converted becomes a rejection.
    if (auto error = OwnedValueToVariant(*aValue, &variant)) {
      return aCallback->Reject(ToCString(error->Text()));
    }
    return aCallback->Resolve(variant);
  }

 private:
  const std::string mKey;
  const std::optional<OwnedValue> mDefault;
};

// Goes through the same Lookup as GetTask, so the value is decoded as well: a key whose value does
// not decode rejects instead of answering true.
class HasTask final : public DatabaseTask<bqIKeyValueVariantCallback, bool> {
 public:
  HasTask(bqIKeyValueVariantCallback* aCallback, std::shared_ptr<vaulk::Environment> aEnv,
          vaulk::DatabaseId aStore, std::string aKey)
      : DatabaseTask(aCallback, std::move(aEnv), aStore), mKey(std::move(aKey)) {}
  void Run() override {
    if (auto error = CheckUtf8(mKey)) return Fail(*error);
    std::optional<OwnedValue> value;
    if (auto error = Lookup(*mEnv, mStore, mKey, &value)) return Fail(*error);
    Succeed(value.has_value());
  }

 protected:
  bqresult Resolve(bqIKeyValueVariantCallback* aCallback, bool& aFound) override {
    return aCallback->Resolve(NewBooleanVariant(aFound));
  }

 private:
  const std::string mKey;
};

// Copies the range from mFrom inclusive to mTo exclusive into a vector. With the keys a, b and c,
// "b" to "c" gives only b. Writes made after Run do not show up in the enumerator.
class EnumerateTask final
    : public DatabaseTask<bqIKeyValueEnumeratorCallback, std::vector<EnumerationEntry>> {
 public:
  EnumerateTask(bqIKeyValueEnumeratorCallback* aCallback,
                std::shared_ptr<vaulk::Environment> aEnv, vaulk::DatabaseId aStore,
                std::string aFrom, std::string aTo)
      : DatabaseTask(aCallback, std::move(aEnv), aStore),
        mFrom(std::move(aFrom)),
        mTo(std::move(aTo)) {}
  void Run() override {
    auto txn = mEnv->BeginRead();
    if (auto error = CheckUtf8(mFrom)) return Fail(*error);
    if (auto error = CheckUtf8(mTo)) return Fail(*error);
    // Points at data reached through the transaction, so txn has to outlive the loop.
    const vaulk::KeyValueMap* map;
    if (auto error = txn->Map(mStore, &map)) return Fail(KVError::FromStore(*error));
    std::vector<EnumerationEntry> entries;
    // Only a starting capacity; the vector grows past it.
    entries.reserve(4);
    // An empty lower bound means from the first key. Otherwise the walk starts at the first key
    // not less than mFrom, which need not exist itself.
    for (auto it = mFrom.empty() ? map->begin() : map->lower_bound(mFrom); it != map->end();
         ++it) {
      // A malformed key is not compared with the end bound, so it cannot end the walk; it becomes
      // an error entry and the loop continues.
      const std::optional<KVError> badKey = CheckUtf8(it->first);
      // The end bound is checked before the value is decoded, so that values past the range
      // never become error entries.
      if (!mTo.empty() && !badKey && it->first >= mTo) break;
      EnumerationEntry entry;
      // Failures are kept per entry, so one unreadable value does not reject the whole
      // enumeration. If key and value are both bad, the value's error is the one stored.
      if (auto error = vaulk::DecodeValue(it->second, &entry.mValue)) {
        entry.mError = KVError::FromStore(VaulkError::FromData(*error));
      } else if (badKey) {
        entry.mError = badKey;
      } else {
        entry.mKey = it->first;
      }
      entries.push_back(std::move(entry));
    }
    Succeed(std::move(entries));
  }

 protected:
  bqresult Resolve(bqIKeyValueEnumeratorCallback* aCallback,
                   std::vector<EnumerationEntry>& aEntries) override {
    RefPtr<KVEnumerator> enumerator = new KVEnumerator(std::move(aEntries));
    return aCallback->Resolve(enumerator);
  }

 private:
  const std::string mFrom;
  const std::string mTo;
};

}  // namespace

// ---- KVService --------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(KVService, bqIKeyValueService)

bqresult KVService::Create(const bqIID& aIID, void** aResult) {
  // The local reference is dropped on return, so the service lives on only through the reference
  // that a successful QueryInterface hands out.
  RefPtr<KVService> service = new KVService();
  return service->QueryInterface(aIID, aResult);
}

// The same open as GetOrCreateWithOptions with the strategy fixed to ERROR.
bqresult KVService::GetOrCreate(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                                const bqACString& aName) {
  // Void strings are refused, but empty ones pass and are left to the task to judge.
  if (!aCallback || aDir.IsVoid() || aName.IsVoid()) return BQ_ERROR_INVALID_ARG;
  return StartOpen("KVService::GetOrCreate", aCallback, aDir, aName, ERROR);
}

bqresult KVService::GetOrCreateWithOptions(bqIKeyValueDatabaseCallback* aCallback,
                                           const bqAString& aDir, const bqACString& aName,
                                           uint8_t aStrategy) {
  if (!aCallback || aDir.IsVoid() || aName.IsVoid()) return BQ_ERROR_INVALID_ARG;
  // Bounds the value before the task casts it to an enum; RENAME is the highest strategy accepted.
  if (aStrategy > RENAME) return BQ_ERROR_FAILURE;
  return StartOpen("KVService::GetOrCreateWithOptions", aCallback, aDir, aName, aStrategy);
}

bqresult KVService::CreateImporter(const bqACString& aType, const bqAString& aPath,
                                   bqIKeyValueImporter** aImporter) {
  if (aType.IsVoid() || aPath.IsVoid() || !aImporter) return BQ_ERROR_INVALID_ARG;
  *aImporter = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// ---- KVDatabase -------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(KVDatabase, bqIKeyValueDatabase)

KVDatabase::KVDatabase(std::shared_ptr<vaulk::Environment> aEnv, vaulk::DatabaseId aStore,
                       RefPtr<TaskQueue> aQueue)
    : mEnv(std::move(aEnv)), mStore(aStore), mQueue(std::move(aQueue)) {}

bqresult KVDatabase::IsEmpty(bqIKeyValueVariantCallback* aCallback) {
  return aCallback ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_INVALID_ARG;
}

bqresult KVDatabase::Count(bqIKeyValueVariantCallback* aCallback) {
  return aCallback ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_INVALID_ARG;
}

bqresult KVDatabase::Size(bqIKeyValueVariantCallback* aCallback) {
  return aCallback ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_INVALID_ARG;
}

bqresult KVDatabase::DeleteRange(bqIKeyValueVoidCallback* aCallback, const bqACString& aFromKey,
                                 const bqACString& aToKey) {
  if (!aCallback || aFromKey.IsVoid() || aToKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult KVDatabase::Close(bqIKeyValueVoidCallback* aCallback) {
  return aCallback ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_INVALID_ARG;
}

// The variant is converted on the calling thread, so the task carries plain owned data and never
// touches the caller's object.
bqresult KVDatabase::Put(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey,
                         bqIVariant* aValue) {
  if (!aCallback || aKey.IsVoid() || !aValue) return BQ_ERROR_INVALID_ARG;
  std::optional<OwnedValue> value;
  if (auto error = VariantToOwnedValue(aValue, &value)) return error->ToResultCode();
  // A variant that converts to no value is refused here, whereas WriteMany takes it as a request
  // to remove the key.
  if (!value) return BQ_ERROR_UNEXPECTED;
  RefPtr<PutTask> task = new PutTask(aCallback, mEnv, mStore, ToStd(aKey), std::move(*value));
  TaskRunnable::Dispatch("KVDatabase::Put", task, mQueue);
  return BQ_OK;
}

// Converts the whole list before dispatching anything. A bad pair makes the call return an error
// with nothing queued and the callback unused; an empty list is still dispatched.
bqresult KVDatabase::WriteMany(bqIKeyValueVoidCallback* aCallback,
                               const bqTArray<RefPtr<bqIKeyValuePair>>& aPairs) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  PairList pairs;
  for (const RefPtr<bqIKeyValuePair>& pair : aPairs) {
    if (!pair) return BQ_ERROR_UNEXPECTED;
    bqCString key;
    BQ_TRY(pair->GetKey(key));
    // Empty keys are refused in a list, although Put, Get, Has and Delete let them through.
    if (key.IsEmpty()) return BQ_ERROR_UNEXPECTED;
    RefPtr<bqIVariant> variant;
    BQ_TRY(pair->GetValue(getter_AddRefs(variant)));
    // A pair that reports success without a value is a broken caller, not a deletion.
    if (!variant) return BQ_ERROR_UNEXPECTED;
    std::optional<OwnedValue> value;
    if (auto error = VariantToOwnedValue(variant, &value)) return error->ToResultCode();
    // The value may be an empty optional here; WriteManyTask reads that as a removal.
    pairs.emplace_back(ToStd(key), std::move(value));
  }
  RefPtr<WriteManyTask> task = new WriteManyTask(aCallback, mEnv, mStore, std::move(pairs));
  TaskRunnable::Dispatch("KVDatabase::WriteMany", task, mQueue);
  return BQ_OK;
}

// A null aDefault is allowed and leads to a null variant for an absent key.
bqresult KVDatabase::Get(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey,
                         bqIVariant* aDefault) {
  if (!aCallback || aKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  std::optional<OwnedValue> fallback;
  if (aDefault) {
    // The default is converted up front, so one that cannot be converted fails the call even if
    // the key exists.
    if (auto error = VariantToOwnedValue(aDefault, &fallback)) return error->ToResultCode();
  }
  RefPtr<GetTask> task = new GetTask(aCallback, mEnv, mStore, ToStd(aKey), std::move(fallback));
  TaskRunnable::Dispatch("KVDatabase::Get", task, mQueue);
  return BQ_OK;
}

// Answers with a boolean variant through the callback; the return value only covers the arguments.
bqresult KVDatabase::Has(bqIKeyValueVariantCallback* aCallback, const bqACString& aKey) {
  if (!aCallback || aKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  RefPtr<HasTask> task = new HasTask(aCallback, mEnv, mStore, ToStd(aKey));
  TaskRunnable::Dispatch("KVDatabase::Has", task, mQueue);
  return BQ_OK;
}

// Resolves for an absent key too, so a caller cannot learn from it whether something was removed.
bqresult KVDatabase::Delete(bqIKeyValueVoidCallback* aCallback, const bqACString& aKey) {
  if (!aCallback || aKey.IsVoid()) return BQ_ERROR_INVALID_ARG;
  RefPtr<DeleteTask> task = new DeleteTask(aCallback, mEnv, mStore, ToStd(aKey));
  TaskRunnable::Dispatch("KVDatabase::Delete", task, mQueue);
  return BQ_OK;
}

bqresult KVDatabase::Clear(bqIKeyValueVoidCallback* aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  RefPtr<ClearTask> task = new ClearTask(aCallback, mEnv, mStore);
  TaskRunnable::Dispatch("KVDatabase::Clear", task, mQueue);
  return BQ_OK;
}

// Both bounds are optional: a void bound becomes an empty string, which the task treats as no
// bound on that side.
bqresult KVDatabase::Enumerate(bqIKeyValueEnumeratorCallback* aCallback,
                               const bqACString& aFromKey, const bqACString& aToKey) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  RefPtr<EnumerateTask> task =
      new EnumerateTask(aCallback, mEnv, mStore, aFromKey.IsVoid() ? "" : ToStd(aFromKey),
                        aToKey.IsVoid() ? "" : ToStd(aToKey));
  TaskRunnable::Dispatch("KVDatabase::Enumerate", task, mQueue);
  return BQ_OK;
}

// ---- KVEnumerator and KVPair ------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(KVEnumerator, bqIKeyValueEnumerator)

bqresult KVEnumerator::HasMoreElements(bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  // The flag marks the enumerator as in use. A call that overlaps another one fails at once
  // instead of waiting, and must not clear the flag it did not set.
  if (mBorrowed.exchange(true, std::memory_order_acquire)) return BQ_ERROR_UNEXPECTED;
  *aResult = mPosition < mEntries.size();
  // The release pairs with the acquire in the next exchange, so the next user sees the position
  // and entries as this one left them.
  mBorrowed.store(false, std::memory_order_release);
  return BQ_OK;
}

// Hands out the entries in order, each once. An error entry returns its code with a null pair and
// is passed over, so the next call continues behind it.
bqresult KVEnumerator::GetNext(bqIKeyValuePair** aPair) {
  if (!aPair) return BQ_ERROR_INVALID_ARG;
  *aPair = nullptr;
  if (mBorrowed.exchange(true, std::memory_order_acquire)) return BQ_ERROR_UNEXPECTED;
  // The answer when the position is already at the end.
  bqresult rv = BQ_ERROR_FAILURE;
  if (mPosition < mEntries.size()) {
    EnumerationEntry& entry = mEntries[mPosition++];
    if (entry.mError) {
      rv = entry.mError->ToResultCode();
    } else {
      // Moves key and value out of the entry, which is fine because the position has already
      // advanced and does not go back.
      RefPtr<KVPair> pair = new KVPair(std::move(entry.mKey), std::move(entry.mValue));
      *aPair = pair.forget();
      rv = BQ_OK;
    }
  }
  // Reached by success, error entry and end alike; a return added above without this store would
  // make every later call fail.
  mBorrowed.store(false, std::memory_order_release);
  return rv;
}

BQ_IMPL_ISUPPORTS(KVPair, bqIKeyValuePair)

bqresult KVPair::GetKey(bqACString& aKey) {
  // Copies by length, so a key with NUL bytes inside comes back whole.
  aKey.AssignCountedChars(mKey.data(), mKey.size());
  return BQ_OK;
}

// Builds a new variant from the kept value on each call, so it can be asked repeatedly. The output
// is nulled first and stays null if the conversion fails.
bqresult KVPair::GetValue(bqIVariant** aValue) {
  if (!aValue) return BQ_ERROR_INVALID_ARG;
  *aValue = nullptr;
  RefPtr<bqIVariant> variant;
  if (auto error = OwnedValueToVariant(mValue, &variant)) return error->ToResultCode();
  *aValue = variant.forget();
  return BQ_OK;
}

}  // namespace halvane::kvstore
