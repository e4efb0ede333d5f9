// The hash property bags: names (16-bit strings) to variant values, behind both generations of
// the bag interfaces. bqHashPropertyBag has an atomic count and a lock around its table, so it
// may be shared between threads; its values are released on the main thread even when its last
// reference goes elsewhere. bqHashPropertyBagCC lives on the main thread and is freed by the
// cycle collector, which sees every stored value.
#ifndef KELCOM_DS_BQHASHPROPERTYBAG_H_
#define KELCOM_DS_BQHASHPROPERTYBAG_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "kelcom/reflect/bqIVariant.h"
#include "platform/hlvglue/Locks.h"

// The shared table and every bag operation; subclasses add the count and the locking.
class bqHashPropertyBagBase : public bqIWritablePropertyBag, public bqIWritablePropertyBag2 {
 public:
  bqresult GetEnumerator(bqISimpleEnumerator** aResult) override;
  bqresult GetProperty(const bqAString& aName, bqIVariant** aResult) override;
  bqresult SetProperty(const bqAString& aName, bqIVariant* aValue) override;
  bqresult DeleteProperty(const bqAString& aName) override;

  bqresult GetPropertyAsInt32(const bqAString& aName, int32_t* aResult) override;
  bqresult GetPropertyAsUint32(const bqAString& aName, uint32_t* aResult) override;
  bqresult GetPropertyAsInt64(const bqAString& aName, int64_t* aResult) override;
  bqresult GetPropertyAsUint64(const bqAString& aName, uint64_t* aResult) override;
  bqresult GetPropertyAsDouble(const bqAString& aName, double* aResult) override;
  bqresult GetPropertyAsAString(const bqAString& aName, bqAString& aResult) override;
  bqresult GetPropertyAsACString(const bqAString& aName, bqACString& aResult) override;
  bqresult GetPropertyAsAUTF8String(const bqAString& aName, bqACString& aResult) override;
  bqresult GetPropertyAsBool(const bqAString& aName, bool* aResult) override;
  bqresult GetPropertyAsInterface(const bqAString& aName, const bqIID& aIID,
                                  void** aResult) override;
  bqresult Get(const bqAString& aName, bqIVariant** aResult) override;
  bqresult HasKey(const bqAString& aName, bool* aResult) override;

  bqresult SetPropertyAsInt32(const bqAString& aName, int32_t aValue) override;
  bqresult SetPropertyAsUint32(const bqAString& aName, uint32_t aValue) override;
  bqresult SetPropertyAsInt64(const bqAString& aName, int64_t aValue) override;
  bqresult SetPropertyAsUint64(const bqAString& aName, uint64_t aValue) override;
  bqresult SetPropertyAsDouble(const bqAString& aName, double aValue) override;
  bqresult SetPropertyAsAString(const bqAString& aName, const bqAString& aValue) override;
  bqresult SetPropertyAsACString(const bqAString& aName, const bqACString& aValue) override;
  bqresult SetPropertyAsAUTF8String(const bqAString& aName, const bqACString& aValue) override;
  bqresult SetPropertyAsBool(const bqAString& aName, bool aValue) override;
  bqresult SetPropertyAsInterface(const bqAString& aName, bqISupports* aValue) override;

  uint32_t CountForTesting();

 protected:
  bqHashPropertyBagBase();
  ~bqHashPropertyBagBase() = default;

  // The two interface tables and bqISupports (through the first); null and BQ_NOINTERFACE else.
  bqresult QueryBagInterface(const bqIID& aIID, void** aResult);
  // The thread-safe bag locks its table; the main-thread bag does not. Taken only through
  // TableGuard, and never held while a value's code runs.
  virtual void LockTable() {}
  virtual void UnlockTable() {}
  friend class TableGuard;

  // A new reference to the named value, or null.
  RefPtr<bqIVariant> Find(const bqAString& aName);
  // Runs aRead on the named value (null when absent) with the table held, so that threads of a
  // shared bag never race on a value's count; the variant conversions it runs call nothing else.
  template <class Read>
  bqresult ReadValue(const bqAString& aName, Read&& aRead);
  // The variant a typed setter fills: one with an atomic count for the shared bag, the
  // cycle-collected kind for the main-thread bag.
  virtual RefPtr<bqIWritableVariant> NewValue() = 0;
  template <class Setter>
  bqresult SetTyped(const bqAString& aName, Setter&& aSetter);

  bqEntryHashTable mTable;
};

// Not final: services that are also bags (system information) derive from it.
class bqHashPropertyBag : public bqHashPropertyBagBase {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqHashPropertyBag() = default;
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

 protected:
  void LockTable() override { mLock.lock(); }
  RefPtr<bqIWritableVariant> NewValue() override;
  void UnlockTable() override { mLock.unlock(); }
  virtual ~bqHashPropertyBag();

 private:
  halvane::detail::MutexImpl mLock;  // guards mTable
};

class bqHashPropertyBagCC final : public bqHashPropertyBagBase {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  bqHashPropertyBagCC() = default;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override;
    void Unlink(void* aObject) override;
    const char* ClassName() override { return "bqHashPropertyBagCC"; }
    void DeleteCollectable(void* aObject) override;
  };
  static Participant sParticipant;

 protected:
  RefPtr<bqIWritableVariant> NewValue() override;

 private:
  ~bqHashPropertyBagCC() = default;
};

// A new thread-safe bag with one reference.
RefPtr<bqIWritablePropertyBag> NewHashPropertyBag();
// Copies every property of aSource into aDestination (nothing when either is null); the results
// of the single writes are ignored.
void CopyPropertyBag(bqIWritablePropertyBag* aDestination, bqIPropertyBag* aSource);
// getPropertyAsInterface on aBag; BQ_ERROR_ILLEGAL_VALUE and null for a null bag. The code is
// also stored in *aStoredResult when given.
bqresult PropertyBagQuery(bqIPropertyBag2* aBag, const bqAString& aName, const bqIID& aIID,
                          void** aResult, bqresult* aStoredResult = nullptr);

#define BQ_HASH_PROPERTY_BAG_CONTRACTID "@halvane/hash-property-bag;1"
#define BQ_HASH_PROPERTY_BAG_CID                                                   \
  {                                                                                \
    0x6a480f3f, 0x93f7, 0x4c0d, { 0xa0, 0x1a, 0x9c, 0x5f, 0xc4, 0x2d, 0x13, 0xf9 } \
  }

#endif  // KELCOM_DS_BQHASHPROPERTYBAG_H_
