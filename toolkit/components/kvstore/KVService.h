// The key-value service over the Vaulk store ("@halvane/key-value-service;1") and its databases.
// Every operation copies its arguments on the calling thread, runs on a background thread (the
// open on the shared pool, database work on the database's own serial queue "KeyValueDatabase")
// and answers on the calling thread. Environments are shared per directory through the library's
// registry and stay open after their database objects are gone.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_KVSERVICE_H_
#define TOOLKIT_COMPONENTS_KVSTORE_KVSERVICE_H_

#include <atomic>
#include <memory>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/TaskQueue.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "toolkit/components/kvstore/KVValues.h"
#include "toolkit/components/kvstore/bqIKeyValue.h"

namespace halvane::kvstore {

class KVService final : public bqIKeyValueService {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  // The registry's constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult GetOrCreate(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                       const bqACString& aName) override;
  bqresult GetOrCreateWithOptions(bqIKeyValueDatabaseCallback* aCallback, const bqAString& aDir,
                                  const bqACString& aName, uint8_t aStrategy) override;
  // Not built over this store: BQ_ERROR_NOT_IMPLEMENTED (BQ_ERROR_INVALID_ARG for a missing
  // argument).
  bqresult CreateImporter(const bqACString& aType, const bqAString& aPath,
                          bqIKeyValueImporter** aImporter) override;

 private:
  ~KVService() = default;
};

class KVDatabase final : public bqIKeyValueDatabase {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  KVDatabase(std::shared_ptr<vaulk::Environment> aEnv, vaulk::DatabaseId aStore,
             RefPtr<TaskQueue> aQueue);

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

 private:
  ~KVDatabase() = default;
  const std::shared_ptr<vaulk::Environment> mEnv;
  const vaulk::DatabaseId mStore;
  const RefPtr<TaskQueue> mQueue;
};

// One enumeration entry: a pair, or an error met while collecting.
struct EnumerationEntry {
  std::string mKey;
  OwnedValue mValue;
  std::optional<KVError> mError;
};

// A finished snapshot of an enumeration; getNext never touches the store. Calls on one
// enumerator must not overlap (an overlapping call fails with BQ_ERROR_UNEXPECTED).
class KVEnumerator final : public bqIKeyValueEnumerator {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  explicit KVEnumerator(std::vector<EnumerationEntry>&& aEntries)
      : mEntries(std::move(aEntries)) {}
  bqresult HasMoreElements(bool* aResult) override;
  bqresult GetNext(bqIKeyValuePair** aPair) override;

 private:
  ~KVEnumerator() = default;
  std::vector<EnumerationEntry> mEntries;
  size_t mPosition = 0;
  std::atomic<bool> mBorrowed{false};
};

class KVPair final : public bqIKeyValuePair {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  KVPair(std::string aKey, OwnedValue aValue) : mKey(std::move(aKey)), mValue(std::move(aValue)) {}
  bqresult GetKey(bqACString& aKey) override;
  bqresult GetValue(bqIVariant** aValue) override;

 private:
  ~KVPair() = default;
  const std::string mKey;
  const OwnedValue mValue;
};

}  // namespace halvane::kvstore

#endif  // TOOLKIT_COMPONENTS_KVSTORE_KVSERVICE_H_
