// bqCategoryManager: the process-wide category manager behind "@halvane/categorymanager;1". It
// lives from first use until Destroy at the end of shutdown and ignores reference counting. All
// strings and nodes come from its own arena; strings handed in as static literals are kept by
// pointer. Changes are announced asynchronously on the main thread, so entries may be added from
// any thread.
#ifndef KELCOM_COMPONENTS_BQCATEGORYMANAGER_H_
#define KELCOM_COMPONENTS_BQCATEGORYMANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/components/bqICategoryManager.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::components::detail {

// Keys that borrow a NUL-terminated string kept elsewhere (in the arena or a literal).
class BorrowedCStringKey {
 public:
  using KeyType = const char*;
  using KeyTypePointer = const char*;
  explicit BorrowedCStringKey(KeyTypePointer aKey) : mKey(aKey) {}
  BorrowedCStringKey(BorrowedCStringKey&& aOther) = default;
  KeyType GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const;
  static KeyTypePointer KeyToPointer(KeyType aKey) { return aKey; }
  static uint32_t HashKey(KeyTypePointer aKey);

 private:
  const char* mKey;
};

// Chunks of 8192 bytes handed out in multiples of 8; freed only all at once.
class CategoryArena {
 public:
  static constexpr uint32_t kCanary = 0x0F0B0F0B;
  static constexpr size_t kChunkSize = 8192;

  CategoryArena() = default;
  ~CategoryArena();
  CategoryArena(const CategoryArena&) = delete;
  CategoryArena& operator=(const CategoryArena&) = delete;

  // Null when memory runs out.
  void* Allocate(size_t aSize);
  char* Strdup(const char* aText);
  size_t SizeOfIncludingChunks() const;
  // Stops the process when a canary word was overwritten.
  void CheckCanaries() const;

 private:
  struct Chunk {
    uint32_t mCanary;
    char* mPosition;
    char* mEnd;
    Chunk* mNext;
  };

  uint32_t mCanary = kCanary;
  Chunk* mCurrent = nullptr;
  Chunk* mChunks = nullptr;
};

struct CategoryNode {
  bqBaseHashtable<BorrowedCStringKey, const char*> mEntries;
  halvane::detail::MutexImpl mLock;  // guards mEntries
};

}  // namespace halvane::components::detail

class bqCategoryManager final : public bqICategoryManager, public bqIMemoryReporter {
 public:
  enum ReplaceMode : bool { kDontReplace = false, kReplace = true };
  enum StringLifetime : bool { kCopyStrings = false, kStaticStrings = true };

  // The singleton, created on first use.
  static bqCategoryManager* GetSingleton();
  // The component constructor of "@halvane/categorymanager;1".
  static bqresult Create(const bqIID& aIID, void** aResult);
  // Frees the singleton and everything it keeps (end of shutdown).
  static void Destroy();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  bqresult GetCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                            bqACString& aValue) override;
  bqresult AddCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                            const bqACString& aValue, bool aPersist, bool aReplace,
                            bqACString& aOldValue) override;
  bqresult DeleteCategoryEntry(const bqACString& aCategory, const bqACString& aEntry,
                               bool aPersist) override;
  bqresult DeleteCategory(const bqACString& aCategory) override;
  bqresult EnumerateCategory(const bqACString& aCategory, bqISimpleEnumerator** aResult) override;
  bqresult EnumerateCategories(bqISimpleEnumerator** aResult) override;

  // The add used by the component manager and the manifest "category" directive. Fails with
  // BQ_ERROR_ILLEGAL_VALUE when the entry has a value and aReplace is not given.
  bqresult AddCategoryEntry(const char* aCategory, const char* aEntry, const char* aValue,
                            ReplaceMode aReplace, bqACString& aOldValue,
                            StringLifetime aLifetime = kCopyStrings);

  void SuppressNotifications(bool aSuppress) { mSuppressNotifications = aSuppress; }

  // The memory of the manager, its arena and its tables, as one heap report.
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

  // Gets the service named by every entry of the category and, with a topic, calls its Observe.
  void InstantiateCategoryServices(const char* aCategory, bqISupports* aOrigin, const char* aTopic,
                                   const char16_t* aData = nullptr);

 private:
  bqCategoryManager() = default;
  ~bqCategoryManager();

  halvane::components::detail::CategoryNode* FindNode(const char* aCategory);
  void NotifyObservers(const char* aTopic, const bqACString& aCategory, const bqACString& aEntry);

  halvane::components::detail::CategoryArena mArena;
  bqBaseHashtable<halvane::components::detail::BorrowedCStringKey,
                  halvane::components::detail::CategoryNode*>
      mTable;
  mutable halvane::detail::MutexImpl mLock;  // guards mArena and mTable; taken before a node's lock
  bool mSuppressNotifications = false;
};

#endif  // KELCOM_COMPONENTS_BQCATEGORYMANAGER_H_
