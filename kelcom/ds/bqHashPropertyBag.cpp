#include "kelcom/ds/bqHashPropertyBag.h"

#include <new>

#include "kelcom/containers/bqArray.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace {

struct PropertyEntry {
  bqString mName;
  bqIVariant* mValue;  // owned reference
};

bqEntryHashNumber HashName(const void* aKey) {
  const auto* name = static_cast<const bqAString*>(aKey);
  uint32_t hash = 0;
  for (uint32_t i = 0; i < name->Length(); ++i) {
    hash = (((hash << 5) | (hash >> 27)) ^ uint16_t((*name)[i])) * 0x9E3779B9u;
  }
  return hash;
}

bool MatchName(const void* aEntry, const void* aKey) {
  return static_cast<const PropertyEntry*>(aEntry)->mName.EqualsString(
      *static_cast<const bqAString*>(aKey));
}

void MoveEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  auto* from = const_cast<PropertyEntry*>(static_cast<const PropertyEntry*>(aFrom));
  new (aTo) PropertyEntry{std::move(from->mName), from->mValue};
  from->~PropertyEntry();
}

void ClearEntry(bqEntryHashTable*, void* aEntry) {
  auto* entry = static_cast<PropertyEntry*>(aEntry);
  if (entry->mValue) {
    entry->mValue->Release();
  }
  entry->~PropertyEntry();
}

const bqEntryHashTableOps kPropertyOps = {HashName, MatchName, MoveEntry, ClearEntry, nullptr};

// The element of a bag's enumeration: a copy of the name and a reference to the value.
class bqPropertyPair final : public bqIProperty {
  BQ_DECL_ISUPPORTS

 public:
  bqPropertyPair(const bqAString& aName, bqIVariant* aValue) : mName(aName), mValue(aValue) {}
  bqresult GetName(bqAString& aName) override {
    aName.AssignString(mName);
    return BQ_OK;
  }
  bqresult GetValue(bqIVariant** aValue) override {
    *aValue = RefPtr<bqIVariant>(mValue).forget();
    return BQ_OK;
  }

 private:
  ~bqPropertyPair() = default;
  bqString mName;
  RefPtr<bqIVariant> mValue;
};

BQ_IMPL_ISUPPORTS(bqPropertyPair, bqIProperty)

// The values the shared bag makes: enumerations hand them to several threads, so their count
// is atomic.
class bqThreadSafeVariant final : public bqVariantBase {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqThreadSafeVariant() = default;

 private:
  ~bqThreadSafeVariant() = default;
};

BQ_IMPL_ISUPPORTS(bqThreadSafeVariant, bqIWritableVariant, bqIVariant)

}  // namespace

class TableGuard {
 public:
  explicit TableGuard(bqHashPropertyBagBase* aBag) : mBag(aBag) { mBag->LockTable(); }
  ~TableGuard() { mBag->UnlockTable(); }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

 private:
  bqHashPropertyBagBase* mBag;
};

bqHashPropertyBagBase::bqHashPropertyBagBase() : mTable(&kPropertyOps, sizeof(PropertyEntry)) {}

bqresult bqHashPropertyBagBase::QueryBagInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIWritablePropertyBag::kIID) || aIID.Equals(bqIPropertyBag::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    *aResult = static_cast<bqIWritablePropertyBag*>(this);
  } else if (aIID.Equals(bqIWritablePropertyBag2::kIID) || aIID.Equals(bqIPropertyBag2::kIID)) {
    *aResult = static_cast<bqIWritablePropertyBag2*>(this);
  } else {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  static_cast<bqISupports*>(*aResult)->AddRef();
  return BQ_OK;
}

RefPtr<bqIVariant> bqHashPropertyBagBase::Find(const bqAString& aName) {
  TableGuard guard(this);
  const auto* entry = static_cast<const PropertyEntry*>(mTable.Lookup(&aName));
  return entry ? RefPtr<bqIVariant>(entry->mValue) : nullptr;
}

uint32_t bqHashPropertyBagBase::CountForTesting() {
  TableGuard guard(this);
  return mTable.EntryCount();
}

bqresult bqHashPropertyBagBase::GetEnumerator(bqISimpleEnumerator** aResult) {
  RefPtr<bqIMutableArray> array = NewMutableArray(BQ_IsMainThread());
  {
    // Pairs are plain objects; appending them runs no value code.
    TableGuard guard(this);
    for (bqEntryHashTable::Iterator it(&mTable); !it.Done(); it.Next()) {
      const auto* entry = static_cast<const PropertyEntry*>(it.Get());
      RefPtr<bqIProperty> pair = new bqPropertyPair(entry->mName, entry->mValue);
      const bqresult rv = array->AppendElement(pair);
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
  }
  *aResult = MakeArrayEnumerator(array, &bqIProperty::kIID).forget();
  return BQ_OK;
}

bqresult bqHashPropertyBagBase::GetProperty(const bqAString& aName, bqIVariant** aResult) {
  RefPtr<bqIVariant> value = Find(aName);
  *aResult = value.forget();
  return *aResult ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqHashPropertyBagBase::SetProperty(const bqAString& aName, bqIVariant* aValue) {
  if (!aValue) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  aValue->AddRef();
  bqIVariant* old = nullptr;
  {
    TableGuard guard(this);
    std::optional<bqEntryHashTable::SlotHandle> slot = mTable.AddFallible(&aName);
    if (!slot) {
      aValue->Release();
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    if (slot->HasEntry()) {
      auto* entry = static_cast<PropertyEntry*>(slot->Entry());
      old = entry->mValue;
      entry->mValue = aValue;
    } else {
      slot->FillSlot();
      new (slot->Entry()) PropertyEntry{bqString(aName), aValue};
    }
  }
  if (old) {
    old->Release();  // outside the lock: the value's destructor is foreign code
  }
  return BQ_OK;
}

bqresult bqHashPropertyBagBase::DeleteProperty(const bqAString& aName) {
  bqIVariant* old = nullptr;
  {
    TableGuard guard(this);
    auto* entry = static_cast<PropertyEntry*>(mTable.Lookup(&aName));
    if (!entry) {
      return BQ_ERROR_FAILURE;
    }
    old = entry->mValue;
    entry->mValue = nullptr;
    mTable.DeleteEntry(entry);
  }
  old->Release();
  return BQ_OK;
}

template <class Read>
bqresult bqHashPropertyBagBase::ReadValue(const bqAString& aName, Read&& aRead) {
  TableGuard guard(this);
  const auto* entry = static_cast<const PropertyEntry*>(mTable.Lookup(&aName));
  return aRead(entry ? entry->mValue : nullptr);
}

#define BQ_BAG_TYPED_GETTER(Method, Type, VariantGetter)                             \
  bqresult bqHashPropertyBagBase::Method(const bqAString& aName, Type aResult) {     \
    return ReadValue(aName, [&](bqIVariant* aValue) {                                \
      return aValue ? aValue->VariantGetter(aResult) : BQ_ERROR_NOT_AVAILABLE;       \
    });                                                                              \
  }

BQ_BAG_TYPED_GETTER(GetPropertyAsInt32, int32_t*, GetAsInt32)
BQ_BAG_TYPED_GETTER(GetPropertyAsUint32, uint32_t*, GetAsUint32)
BQ_BAG_TYPED_GETTER(GetPropertyAsInt64, int64_t*, GetAsInt64)
BQ_BAG_TYPED_GETTER(GetPropertyAsUint64, uint64_t*, GetAsUint64)
BQ_BAG_TYPED_GETTER(GetPropertyAsDouble, double*, GetAsDouble)
BQ_BAG_TYPED_GETTER(GetPropertyAsAString, bqAString&, GetAsAString)
BQ_BAG_TYPED_GETTER(GetPropertyAsACString, bqACString&, GetAsACString)
BQ_BAG_TYPED_GETTER(GetPropertyAsAUTF8String, bqACString&, GetAsAUTF8String)
BQ_BAG_TYPED_GETTER(GetPropertyAsBool, bool*, GetAsBool)

#undef BQ_BAG_TYPED_GETTER

bqresult bqHashPropertyBagBase::GetPropertyAsInterface(const bqAString& aName, const bqIID& aIID,
                                                       void** aResult) {
  RefPtr<bqISupports> held;
  const bqresult rv = ReadValue(aName, [&](bqIVariant* aValue) {
    return aValue ? aValue->GetAsISupports(getter_AddRefs(held)) : BQ_ERROR_NOT_AVAILABLE;
  });
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!held) {
    *aResult = nullptr;
    return BQ_OK;
  }
  return held->QueryInterface(aIID, aResult);
}

bqresult bqHashPropertyBagBase::Get(const bqAString& aName, bqIVariant** aResult) {
  *aResult = Find(aName).forget();
  return BQ_OK;
}

bqresult bqHashPropertyBagBase::HasKey(const bqAString& aName, bool* aResult) {
  TableGuard guard(this);
  *aResult = mTable.Lookup(&aName) != nullptr;
  return BQ_OK;
}

template <class Setter>
bqresult bqHashPropertyBagBase::SetTyped(const bqAString& aName, Setter&& aSetter) {
  RefPtr<bqIWritableVariant> variant = NewValue();
  const bqresult rv = aSetter(variant.get());
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return SetProperty(aName, variant);
}

#define BQ_BAG_TYPED_SETTER(Method, Type, VariantSetter)                                  \
  bqresult bqHashPropertyBagBase::Method(const bqAString& aName, Type aValue) {           \
    return SetTyped(aName, [&](bqIWritableVariant* aVariant) {                            \
      return aVariant->VariantSetter(aValue);                                             \
    });                                                                                   \
  }

BQ_BAG_TYPED_SETTER(SetPropertyAsInt32, int32_t, SetAsInt32)
BQ_BAG_TYPED_SETTER(SetPropertyAsUint32, uint32_t, SetAsUint32)
BQ_BAG_TYPED_SETTER(SetPropertyAsInt64, int64_t, SetAsInt64)
BQ_BAG_TYPED_SETTER(SetPropertyAsUint64, uint64_t, SetAsUint64)
BQ_BAG_TYPED_SETTER(SetPropertyAsDouble, double, SetAsDouble)
BQ_BAG_TYPED_SETTER(SetPropertyAsAString, const bqAString&, SetAsAString)
BQ_BAG_TYPED_SETTER(SetPropertyAsACString, const bqACString&, SetAsACString)
BQ_BAG_TYPED_SETTER(SetPropertyAsAUTF8String, const bqACString&, SetAsAUTF8String)
BQ_BAG_TYPED_SETTER(SetPropertyAsBool, bool, SetAsBool)
BQ_BAG_TYPED_SETTER(SetPropertyAsInterface, bqISupports*, SetAsISupports)

#undef BQ_BAG_TYPED_SETTER

// ---- The thread-safe bag ----

bqresult bqHashPropertyBag::QueryInterface(const bqIID& aIID, void** aResult) {
  return QueryBagInterface(aIID, aResult);
}

bqresult bqHashPropertyBag::ComponentConstructor(const bqIID& aIID, void** aResult) {
  RefPtr<bqHashPropertyBag> bag = new bqHashPropertyBag();
  return bag->QueryInterface(aIID, aResult);
}

RefPtr<bqIWritableVariant> bqHashPropertyBag::NewValue() {
  return RefPtr<bqIWritableVariant>(new bqThreadSafeVariant());
}

BQ_IMPL_ADDREF(bqHashPropertyBag)
BQ_IMPL_RELEASE(bqHashPropertyBag)

bqHashPropertyBag::~bqHashPropertyBag() {
  if (BQ_IsMainThread() || mTable.EntryCount() == 0) {
    return;
  }
  // Values may be main-thread objects: they die there. The bag's own (now empty) table is then
  // destroyed here as usual.
  bqEntryHashTable table(&kPropertyOps, sizeof(PropertyEntry));
  table.MoveAssign(mTable);
  const bqresult rv =
      halvane::DispatchToMainThread(halvane::NewRunnableFunction(
          "bqHashPropertyBag::~bqHashPropertyBag",
          [table = std::move(table)]() mutable { table.ClearAll(); }));
  // Without a main thread (after shutdown) the runnable and the values it holds are released
  // here instead; nothing else could run them.
  (void)rv;
}

// ---- The cycle-collected bag ----

bqHashPropertyBagCC::Participant bqHashPropertyBagCC::sParticipant;

bqresult bqHashPropertyBagCC::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqCycleCollectionParticipantQuery::kIID)) {
    *aResult = static_cast<bqCycleCollectionParticipant*>(&sParticipant);
    return BQ_OK;
  }
  if (aIID.Equals(bqCycleCollectionISupports::kIID)) {
    *aResult = static_cast<bqISupports*>(static_cast<bqIWritablePropertyBag*>(this));
    return BQ_OK;
  }
  return QueryBagInterface(aIID, aResult);
}

uint32_t bqHashPropertyBagCC::AddRef() {
  return mRefCnt.incr(static_cast<bqISupports*>(static_cast<bqIWritablePropertyBag*>(this)));
}

uint32_t bqHashPropertyBagCC::Release() {
  return mRefCnt.decr(static_cast<bqISupports*>(static_cast<bqIWritablePropertyBag*>(this)));
}

RefPtr<bqIWritableVariant> bqHashPropertyBagCC::NewValue() {
  return RefPtr<bqIWritableVariant>(new bqVariantCC());
}

namespace {
bqHashPropertyBagCC* BagFromCanonical(void* aObject) {
  return static_cast<bqHashPropertyBagCC*>(
      static_cast<bqIWritablePropertyBag*>(static_cast<bqISupports*>(aObject)));
}
}  // namespace

bqresult bqHashPropertyBagCC::Participant::Traverse(void* aObject,
                                                     CCTraversalCallback& aCallback) {
  bqHashPropertyBagCC* bag = BagFromCanonical(aObject);
  aCallback.DescribeCountedNode(uint32_t(bag->mRefCnt.get()), "bqHashPropertyBagCC");
  for (bqEntryHashTable::Iterator it(&bag->mTable); !it.Done(); it.Next()) {
    CycleCollectionNoteChild(aCallback, static_cast<PropertyEntry*>(it.Get())->mValue,
                             "mPropertyHash");
  }
  return BQ_OK;
}

void bqHashPropertyBagCC::Participant::Unlink(void* aObject) {
  BagFromCanonical(aObject)->mTable.ClearAll();
}

void bqHashPropertyBagCC::Participant::DeleteCollectable(void* aObject) {
  delete BagFromCanonical(aObject);
}

// ---- Helpers ----

RefPtr<bqIWritablePropertyBag> NewHashPropertyBag() {
  return RefPtr<bqIWritablePropertyBag>(new bqHashPropertyBag());
}

void CopyPropertyBag(bqIWritablePropertyBag* aDestination, bqIPropertyBag* aSource) {
  if (!aDestination || !aSource) {
    return;
  }
  RefPtr<bqISimpleEnumerator> enumerator;
  if (BQ_FAILED(aSource->GetEnumerator(getter_AddRefs(enumerator)))) {
    return;
  }
  for (;;) {
    RefPtr<bqISupports> element;
    if (BQ_FAILED(enumerator->GetNext(getter_AddRefs(element)))) {
      return;
    }
    RefPtr<bqIProperty> property;
    if (BQ_FAILED(element->QueryInterface(bqIProperty::kIID,
                                          reinterpret_cast<void**>(getter_AddRefs(property))))) {
      return;
    }
    bqString name;
    RefPtr<bqIVariant> value;
    if (BQ_FAILED(property->GetName(name)) || BQ_FAILED(property->GetValue(getter_AddRefs(value)))) {
      return;
    }
    (void)aDestination->SetProperty(name, value);  // a failed single write does not stop the copy
  }
}

bqresult PropertyBagQuery(bqIPropertyBag2* aBag, const bqAString& aName, const bqIID& aIID,
                          void** aResult, bqresult* aStoredResult) {
  bqresult rv = BQ_ERROR_ILLEGAL_VALUE;
  *aResult = nullptr;
  if (aBag) {
    rv = aBag->GetPropertyAsInterface(aName, aIID, aResult);
  }
  if (aStoredResult) {
    *aStoredResult = rv;
  }
  return rv;
}
