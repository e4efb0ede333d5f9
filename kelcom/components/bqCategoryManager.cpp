/*
 * Maps category names to tables of entry names and values, announces changes to observers, and can
 * start the services a category lists. Adding works in two steps: under the manager's lock the
 * category's node is found or made and the strings are copied into the arena, then under the
 * node's own lock the value is stored. Nodes and copied strings stay in place until the manager is
 * destroyed, so a node found under the first lock can be used after that lock is released. Where
 * both locks are held, the manager's is taken first. Enumerations work on snapshots, and
 * notifications are posted to the main thread after the locks are released.
 */
#include "kelcom/components/bqCategoryManager.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/ManifestParser.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMArray.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

using halvane::components::detail::CategoryArena;
using halvane::components::detail::CategoryNode;

namespace halvane::components::detail {

bool BorrowedCStringKey::KeyEquals(KeyTypePointer aKey) const { return strcmp(aKey, mKey) == 0; }

// Must agree with KeyEquals: both read the text up to its terminator, so equal texts at different
// addresses hash alike and find the same slot.
uint32_t BorrowedCStringKey::HashKey(KeyTypePointer aKey) {
  return StaticHash(aKey, strlen(aKey), 0x811C9DC5u);
}

// Frees raw memory only; objects built inside the chunks must have had their destructors run
// before. The canaries are checked first, so a damaged chunk list crashes here instead of being
// walked and freed.
CategoryArena::~CategoryArena() {
  CheckCanaries();
  Chunk* chunk = mChunks;
  while (chunk) {
    // The link lies inside the chunk, so it has to be read before the chunk is freed.
    Chunk* next = chunk->mNext;
    free(chunk);
    chunk = next;
  }
}

void CategoryArena::CheckCanaries() const {
  if (mCanary != kCanary) {
    HLV_CRASH("Canary check failed, check lifetime");
  }
  for (const Chunk* chunk = mChunks; chunk; chunk = chunk->mNext) {
    if (chunk->mCanary != kCanary) {
      HLV_CRASH("Canary check failed, check lifetime");
    }
  }
}

// Hands out uninitialised memory from the current chunk, or from a new one when the rest is too
// small. Single pieces cannot be given back; they go with the arena. Null means malloc failed, and
// the arena is then unchanged.
void* CategoryArena::Allocate(size_t aSize) {
  // Rounds up to a multiple of 8 so that the next piece starts aligned too: 13 becomes 16, and 16
  // stays 16.
  const size_t size = (aSize + 7) & ~size_t(7);
  if (mCurrent && size_t(mCurrent->mEnd - mCurrent->mPosition) >= size) {
    void* result = mCurrent->mPosition;
    mCurrent->mPosition += size;
    return result;
  }
  // The header shares the chunk with the data, so a request of exactly kChunkSize - sizeof(Chunk)
  // still fits an ordinary chunk, and one 8 bytes larger gets its own.
  const bool large = size > kChunkSize - sizeof(Chunk);
  const size_t chunkSize = large ? size + sizeof(Chunk) : kChunkSize;
  auto* chunk = static_cast<Chunk*>(malloc(chunkSize));
  if (!chunk) {
    return nullptr;
  }
  chunk->mCanary = kCanary;
  chunk->mPosition = reinterpret_cast<char*>(chunk + 1);
  chunk->mEnd = reinterpret_cast<char*>(chunk) + chunkSize;
  chunk->mNext = mChunks;
  mChunks = chunk;
  void* result = chunk->mPosition;
  chunk->mPosition += size;
  // A chunk of its own for a large request does not become the current one.
  if (!large) {
    // The tail of the previous current chunk is given up here. A large chunk is full from the
    // start, so making it current would waste the room still left in the ordinary one.
    mCurrent = chunk;
  }
  return result;
}

// The copy includes the terminator and lives as long as the arena; null when the arena cannot
// grow.
char* CategoryArena::Strdup(const char* aText) {
  const size_t length = strlen(aText) + 1;
  char* copy = static_cast<char*>(Allocate(length));
  if (copy) {
    memcpy(copy, aText, length);
  }
  return copy;
}

// Counts whole chunks with their headers, including room not handed out yet, because that is what
// was taken from malloc.
size_t CategoryArena::SizeOfIncludingChunks() const {
  size_t total = sizeof(*this);
  for (const Chunk* chunk = mChunks; chunk; chunk = chunk->mNext) {
    total += size_t(chunk->mEnd - reinterpret_cast<const char*>(chunk));
  }
  return total;
}

}  // namespace halvane::components::detail

namespace {

// Owned here: made by GetSingleton, deleted by Destroy.
bqCategoryManager* sSingleton = nullptr;

// One entry as seen at the time of the enumeration. It borrows both texts, which outlast the
// removal or replacement of the entry in the table, so it keeps answering with the old value; it
// must not be used once the manager is destroyed.
class CategoryEntry final : public bqICategoryEntry {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  CategoryEntry(const char* aEntry, const char* aValue) : mEntry(aEntry), mValue(aValue) {}
  bqresult GetEntry(bqACString& aEntry) override {
    aEntry.AssignChars(mEntry);
    return BQ_OK;
  }
  bqresult GetValue(bqACString& aValue) override {
    aValue.AssignChars(mValue);
    return BQ_OK;
  }
  // bqISupportsCString: the entry name, read-only.
  bqresult GetType(uint16_t* aType) override {
    *aType = bqISupportsPrimitive::TYPE_CSTRING;
    return BQ_OK;
  }
  bqresult GetData(bqACString& aData) override { return GetEntry(aData); }
  bqresult SetData(const bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  // The caller receives a new copy of the name and owns it.
  bqresult ToString(char** aResult) override {
    if (!aResult) {
      return BQ_ERROR_INVALID_ARG;
    }
    *aResult = CopyToNewCStringFallible(bqDependentCString(mEntry));
    return *aResult ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
  }

 private:
  ~CategoryEntry() = default;
  const char* mEntry;
  const char* mValue;
};

BQ_IMPL_ISUPPORTS(CategoryEntry, bqICategoryEntry, bqISupportsCString, bqISupportsPrimitive)

// The snapshot of one category's entries, in name order.
class CategoryEntryEnumerator final : public bqISimpleEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  CategoryEntryEnumerator() = default;
  bqresult HasMoreElements(bool* aResult) override {
    *aResult = mIndex < mEntries.Length();
    return BQ_OK;
  }
  // The caller gets a reference of its own beside the one the array holds. Past the end the index
  // stays put, so further calls keep failing with a null result.
  bqresult GetNext(bqISupports** aResult) override {
    if (mIndex >= mEntries.Length()) {
      *aResult = nullptr;
      return BQ_ERROR_FAILURE;
    }
    *aResult = mEntries[int32_t(mIndex++)];
    (*aResult)->AddRef();
    return BQ_OK;
  }

  // Filled by EnumerateCategory before the enumerator is handed out.
  bqCOMArray<bqISupports> mEntries;

 private:
  ~CategoryEntryEnumerator() = default;
  uint32_t mIndex = 0;
};

BQ_IMPL_ISUPPORTS(CategoryEntryEnumerator, bqISimpleEnumerator)

// Tells the observer service about one change, on the main thread.
class CategoryNotificationRunnable final : public halvane::RunnableBase {
 public:
  // Takes the subject's only reference from the caller: a supports C string counts its
  // references without atomics, so no other thread may release it once the runnable is posted.
  CategoryNotificationRunnable(RefPtr<bqISupports>&& aSubject, const char* aTopic,
                               const bqACString& aCategory)
      : mSubject(std::move(aSubject)), mTopic(aTopic) {
    // Converted at once, because the caller's category text may be gone by the time the runnable
    // runs.
    AppendUtf8AsUtf16(mData, aCategory.Data(), aCategory.Length(), 0);
  }
  // Without an observer service the notification is dropped, and that still counts as success.
  bqresult Run() override {
    if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverServiceInstance()) {
      // An observer's failure does not concern the notifier.
      (void)obs->NotifyObservers(mSubject, mTopic, mData.get());
    }
    return BQ_OK;
  }

 private:
  RefPtr<bqISupports> mSubject;
  const char* mTopic;  // one of the static topic literals
  bqString mData;
};

// A terminated copy of a counted string.
bqCString Terminated(const bqACString& aText) { return bqCString(aText); }

}  // namespace

// A call after Destroy makes a new, empty manager.
bqCategoryManager* bqCategoryManager::GetSingleton() {
  // Created on the main thread during the component manager's Init, before other threads ask.
  if (!sSingleton) {
    sSingleton = new bqCategoryManager();
  }
  return sSingleton;
}

bqresult bqCategoryManager::Create(const bqIID& aIID, void** aResult) {
  return GetSingleton()->QueryInterface(aIID, aResult);
}

// The reporter is unregistered before the delete so that a memory report cannot reach a dead
// object. Calling this again, or without a manager, does nothing.
void bqCategoryManager::Destroy() {
  if (sSingleton) {
    // Gone already when the reporter manager has shut down before.
    (void)halvane::RemoveWeakMemoryReporter(sSingleton);
  }
  delete sSingleton;
  sSingleton = nullptr;
}

// The nodes were built with placement new in arena memory, so their destructors must be called by
// hand; their storage goes with the arena. The table is cleared straight after, as its pointers
// then lead to destroyed nodes.
bqCategoryManager::~bqCategoryManager() {
  for (auto iter = mTable.Iter(); !iter.Done(); iter.Next()) {
    iter.Data()->~CategoryNode();
  }
  mTable.Clear();
}

// Adds no reference, unlike the usual contract: the object's life ends in Destroy, whatever
// pointers are still held. A request for bqISupports is answered through bqICategoryManager, so it
// gives the same address each time.
bqresult bqCategoryManager::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqICategoryManager::kIID) || aIID.Equals(bqISupports::kIID)) {
    *aResult = static_cast<bqICategoryManager*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIMemoryReporter::kIID)) {
    *aResult = static_cast<bqIMemoryReporter*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// Sums the memory under the locks, but calls back only after releasing them, so the callback may
// use the manager without deadlock.
bqresult bqCategoryManager::CollectReports(bqIHandleReportCallback* aHandleReport,
                                           bqISupports* aData, bool) {
  size_t amount = hlv_malloc_size_of(this);
  mLock.lock();
  amount += mArena.SizeOfIncludingChunks() +
            mTable.RawTable().ShallowSizeOfExcludingThis(hlv_malloc_size_of);
  for (auto iter = mTable.Iter(); !iter.Done(); iter.Next()) {
    CategoryNode* node = iter.Data();
    node->mLock.lock();
    // The node itself and its copied strings lie in the arena and are counted there; only the
    // table's separate storage is added.
    amount += node->mEntries.RawTable().ShallowSizeOfExcludingThis(hlv_malloc_size_of);
    node->mLock.unlock();
  }
  mLock.unlock();
  return aHandleReport->Callback(bqCString(), bqCString("explicit/kelcom/category-manager"),
                                 KIND_HEAP, UNITS_BYTES, int64_t(amount),
                                 bqCString("Memory used for the Kelcom category manager."), aData);
}

// Null for an unknown category. The result stays valid after the lock is released because nodes
// leave the table only in the destructor; the node's entries still need the node's own lock.
CategoryNode* bqCategoryManager::FindNode(const char* aCategory) {
  halvane::detail::MutexAutoLock lock(mLock);
  CategoryNode* const* node = mTable.Lookup(aCategory);
  CategoryNode* result = node ? *node : nullptr;
  return result;
}

// Fails with BQ_ERROR_ILLEGAL_VALUE when the entry has a value and aReplace does not allow
// replacing it. aOldValue is void unless a value was replaced. Without kCopyStrings the pointers
// are stored as they are, so the caller's texts must outlive the manager.
bqresult bqCategoryManager::AddCategoryEntry(const char* aCategory, const char* aEntry,
                                             const char* aValue, ReplaceMode aReplace,
                                             bqACString& aOldValue, StringLifetime aLifetime) {
  aOldValue.SetVoid(true);
  const bool copy = aLifetime == kCopyStrings;

  // The arena belongs to the manager's lock: every copy this add may need is made here.
  CategoryNode* node;
  const char* entryCopy;
  const char* valueCopy;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (CategoryNode* const* found = mTable.Lookup(aCategory)) {
      node = *found;
    } else {
      void* storage = mArena.Allocate(sizeof(CategoryNode));
      const char* name = copy ? mArena.Strdup(aCategory) : aCategory;
      // Checked before the table is touched, so a failed allocation leaves no half-built category
      // behind. Whatever was allocated stays unused in the arena.
      if (!storage || !name) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      node = new (storage) CategoryNode();
      mTable.InsertOrUpdate(name, node);
    }
    // Made before it is known whether they are needed: if the add is refused, both copies lie
    // unused in the arena, and if the entry exists, its old key stays and only the value copy is
    // used.
    entryCopy = copy ? mArena.Strdup(aEntry) : aEntry;
    valueCopy = copy ? mArena.Strdup(aValue) : aValue;
  }
  // A category made just above stays in the table without entries; EnumerateCategories leaves such
  // categories out.
  if (!entryCopy || !valueCopy) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }

  bool replaced = false;
  {
    halvane::detail::MutexAutoLock lock(node->mLock);
    const char** slot = node->mEntries.Lookup(aEntry);
    if (!slot) {
      // The key must be the lasting copy, not the caller's aEntry. The null stored next marks the
      // slot as new, so it passes the refusal below and gets its value before the lock is
      // released.
      slot = &node->mEntries.LookupOrInsert(entryCopy);
      *slot = nullptr;
    }
    if (*slot && !aReplace) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (*slot) {
      aOldValue.AssignChars(*slot);
      replaced = true;
    }
    *slot = valueCopy;
  }

  const bqDependentCString category(aCategory);
  const bqDependentCString entry(aEntry);
  // Replacing is told as a removal followed by an addition, even if the value is the same, so an
  // observer drops the old entry before it takes the new one.
  if (replaced) {
    NotifyObservers("kelcom-category-entry-removed", category, entry);
  }
  NotifyObservers("kelcom-category-entry-added", category, entry);
  return BQ_OK;
}

// An unknown category and an unknown entry give the same error, and aValue is then left untouched.
bqresult bqCategoryManager::GetCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                                             bqACString& aValue) {
  CategoryNode* node = FindNode(Terminated(aCategory).get());
  if (!node) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult rv = BQ_ERROR_NOT_AVAILABLE;
  // Held until the value has been read, since another thread may replace or remove the entry.
  halvane::detail::MutexAutoLock lock(node->mLock);
  const char** value = node->mEntries.Lookup(Terminated(aEntry).get());
  if (value && *value) {
    aValue.AssignChars(*value);
    rv = BQ_OK;
  }
  return rv;
}

bqresult bqCategoryManager::AddCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                                             const bqACString& aValue, bool aPersist, bool aReplace,
                                             bqACString& aOldValue) {
  // Entries live in memory only, so a request to persist one is refused, the one failure this form
  // reports.
  if (aPersist) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // The interface form answers success whatever became of the entry, as its callers expect.
  (void)AddCategoryEntry(Terminated(aCategory).get(), Terminated(aEntry).get(),
                         Terminated(aValue).get(), ReplaceMode(aReplace), aOldValue);
  return BQ_OK;
}

// An unknown category is a silent success. In a known one the removal is announced even if the
// entry was not there. The removed texts stay in the arena, so pointers taken by earlier
// enumerations remain readable.
bqresult bqCategoryManager::DeleteCategoryEntry(const bqACString& aCategory,
                                                const bqACString& aEntry, bool) {
  const bqCString category(aCategory);
  CategoryNode* node = FindNode(category.get());
  if (!node) {
    return BQ_OK;
  }
  const bqCString entry(aEntry);
  {
    halvane::detail::MutexAutoLock lock(node->mLock);
    node->mEntries.Remove(entry.get());
  }
  NotifyObservers("kelcom-category-entry-removed", category, entry);
  return BQ_OK;
}

bqresult bqCategoryManager::DeleteCategory(const bqACString& aCategory) {
  const bqCString category(aCategory);
  CategoryNode* node = FindNode(category.get());
  if (!node) {
    return BQ_OK;
  }
  {
    halvane::detail::MutexAutoLock lock(node->mLock);
    // Only the entries go. The node stays in the table, because another thread may just have got
    // it from FindNode, and later adds use it again.
    node->mEntries.Clear();
  }
  NotifyObservers("kelcom-category-cleared", category, bqCString());
  return BQ_OK;
}

// An unknown category gives an empty enumerator, not an error. Later changes to the category do
// not show in the result.
bqresult bqCategoryManager::EnumerateCategory(const bqACString& aCategory,
                                              bqISimpleEnumerator** aResult) {
  RefPtr<CategoryEntryEnumerator> enumerator = new CategoryEntryEnumerator();
  CategoryNode* node = FindNode(Terminated(aCategory).get());
  if (!node) {
    *aResult = enumerator.forget();
    return BQ_OK;
  }
  struct Pair {
    const char* mEntry;
    const char* mValue;
  };
  // Holding bare pointers is enough, as the texts outlive the entries; the sorting and the
  // creation of objects can thus happen outside the lock.
  bqTArray<Pair> pairs;
  {
    halvane::detail::MutexAutoLock lock(node->mLock);
    for (auto iter = node->mEntries.Iter(); !iter.Done(); iter.Next()) {
      if (iter.Data()) {
        pairs.AppendElement(Pair{iter.Key(), iter.Data()});
      }
    }
  }
  // The table has no useful order of its own. Names are compared byte by byte, so "a10" comes
  // before "a2"; they are unique within a category, so no ties arise.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& aA, const Pair& aB) { return strcmp(aA.mEntry, aB.mEntry) < 0; });
  for (const Pair& pair : pairs) {
    RefPtr<bqISupports> entry =
        static_cast<bqICategoryEntry*>(new CategoryEntry(pair.mEntry, pair.mValue));
    enumerator->mEntries.AppendObject(entry);
  }
  *aResult = enumerator.forget();
  return BQ_OK;
}

// Lists only categories that have entries at that moment, in the table's order, not sorted.
bqresult bqCategoryManager::EnumerateCategories(bqISimpleEnumerator** aResult) {
  if (!aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  bqTArray<bqCString> names;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    for (auto iter = mTable.Iter(); !iter.Done(); iter.Next()) {
      CategoryNode* node = iter.Data();
      bool hasEntries;
      {
        // Taken while the manager's lock is held, the same order as in CollectReports. Code
        // holding a node's lock must not ask for the manager's, or the two could deadlock.
        halvane::detail::MutexAutoLock lock(node->mLock);
        hasEntries = !node->mEntries.IsEmpty();
      }
      if (hasEntries) {
        names.AppendElement(bqCString(iter.Key()));
      }
    }
  }
  RefPtr<bqIUTF8StringEnumerator> enumerator;
  bqresult rv = NewAdoptingUTF8StringEnumerator(getter_AddRefs(enumerator),
                                                new bqTArray<bqCString>(std::move(names)));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return CallQueryInterface(enumerator.get(), aResult);
}

// Posts one change to the main thread. The subject is the entry name as a supports string, or the
// manager itself when the name is empty, as for a cleared category. Observers may run after
// further changes, so the table need not match what they are told.
void bqCategoryManager::NotifyObservers(const char* aTopic, const bqACString& aCategory,
                                        const bqACString& aEntry) {
  if (mSuppressNotifications) {
    return;
  }
  RefPtr<bqISupports> subject;
  if (!aEntry.IsEmpty()) {
    subject = RefPtr<bqISupports>::dont_AddRef(
        halvane::components::GetComponentsHooks().newCStringSupports(aEntry));
    // Without a subject the observers could not tell which entry changed, so the notification is
    // dropped; the change itself stands.
    if (!subject) {
      return;
    }
  } else {
    subject = static_cast<bqICategoryManager*>(this);
  }
  RefPtr<halvane::RunnableBase> runnable =
      new CategoryNotificationRunnable(std::move(subject), aTopic, aCategory);
  halvane::DispatchToMainThreadQueue(runnable);
}

// Gets the service named by each entry's value, in entry-name order, and passes aTopic to those
// that are observers. It walks a snapshot, so a service may change the category while it starts
// without disturbing the loop. One bad entry is logged or skipped and the rest go on.
void bqCategoryManager::InstantiateCategoryServices(const char* aCategory, bqISupports* aOrigin,
                                                    const char* aTopic, const char16_t* aData) {
  RefPtr<bqISimpleEnumerator> entries;
  if (BQ_FAILED(EnumerateCategory(bqDependentCString(aCategory), getter_AddRefs(entries)))) {
    return;
  }
  bool more = false;
  while (BQ_SUCCEEDED(entries->HasMoreElements(&more)) && more) {
    RefPtr<bqISupports> element;
    if (BQ_FAILED(entries->GetNext(getter_AddRefs(element)))) {
      break;
    }
    RefPtr<bqICategoryEntry> entry;
    if (BQ_FAILED(CallQueryInterface(element.get(), getter_AddRefs(entry)))) {
      continue;
    }
    bqCString name;
    bqCString contractID;
    // On failure the text stays empty, which the code below treats as unknown.
    (void)entry->GetEntry(name);
    (void)entry->GetValue(contractID);
    RefPtr<bqISupports> service;
    if (BQ_FAILED(CallGetService(contractID.get(), getter_AddRefs(service)))) {
      halvane::components::LogMessage(
          "While creating services from category '%s', could not create service for entry "
          "'%s', contract ID '%s'",
          aCategory, name.get(), contractID.get());
      continue;
    }
    // With no topic, creating the service was the whole task, and it need not implement
    // bqIObserver.
    if (!aTopic) {
      continue;
    }
    RefPtr<bqIObserver> observer;
    if (BQ_FAILED(CallQueryInterface(service.get(), getter_AddRefs(observer)))) {
      halvane::components::LogMessage(
          "While creating services from category '%s', service for entry '%s', contract ID "
          "'%s' does not implement bqIObserver.",
          aCategory, name.get(), contractID.get());
      continue;
    }
    // A callback's failure is its own; the caller has nothing to undo.
    (void)observer->Observe(aOrigin, aTopic, aData ? aData : u"");
  }
}
