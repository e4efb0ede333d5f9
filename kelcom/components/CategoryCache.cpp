/*
 * Fills a table from entry name to service by walking one category, then keeps it in step through
 * observer notifications. Observe drops notifications about other categories, applies the rest to
 * the table and afterwards calls the listener, which therefore sees the new state. Shutdown and
 * ListenerDied both end in RemoveObservers, which unregisters the observer and gives the listener
 * a last call.
 */
#include "kelcom/components/CategoryCache.h"

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/services/bqIObserverService.h"

namespace {

// Registration and removal both walk this list, so a topic added here is covered by both; Observe
// needs a branch for it as well.
constexpr const char* kTopics[] = {"kelcom-shutdown", "kelcom-category-entry-added",
                                   "kelcom-category-entry-removed", "kelcom-category-cleared"};

// Compares a zero-terminated 16-bit string with an 8-bit name, unit by unit. For the category
// "abc" the data "abcd" passes the loop and fails the final check, because the unit at index 3 is
// not the terminator; the data "ab" already fails inside the loop.
bool DataIsCategory(const char16_t* aData, const bqCString& aCategory) {
  if (!aData) {
    return false;
  }
  uint32_t i = 0;
  for (; i < aCategory.Length(); ++i) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    if (aData[i] != char16_t(static_cast<unsigned char>(aCategory.get()[i]))) {
      return false;
    }
  }
  return aData[i] == 0;
}

}  // namespace

BQ_IMPL_ISUPPORTS(CategoryCacheObserver, bqIObserver)

CategoryCacheObserver::CategoryCacheObserver(const char* aCategory) : mCategory(aCategory) {
  RefPtr<bqICategoryManager> categories;
  if (BQ_FAILED(CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)))) {
    return;
  }
  RefPtr<bqISimpleEnumerator> entries;
  // On failure entries stays null and the loop below does not run.
  (void)categories->EnumerateCategory(mCategory, getter_AddRefs(entries));
  bool more = false;
  while (entries && BQ_SUCCEEDED(entries->HasMoreElements(&more)) && more) {
    RefPtr<bqISupports> element;
    if (BQ_FAILED(entries->GetNext(getter_AddRefs(element)))) {
      break;
    }
    RefPtr<bqICategoryEntry> entry;
    // An element that is not a category entry is skipped, whereas a failing GetNext ends the walk.
    if (BQ_FAILED(CallQueryInterface(element.get(), getter_AddRefs(entry)))) {
      continue;
    }
    bqCString name;
    bqCString contractID;
    // On failure the text stays empty, which the code below treats as unknown.
    (void)entry->GetEntry(name);
    (void)entry->GetValue(contractID);
    RefPtr<bqISupports> service;
    // Entries whose service cannot be obtained are left out, so the table can hold fewer names
    // than the category.
    if (BQ_SUCCEEDED(CallGetService(contractID.get(), getter_AddRefs(service)))) {
      mHash.InsertOrUpdate(name, std::move(service));
    }
  }
  if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverServiceInstance()) {
    for (const char* topic : kTopics) {
      // Best effort: without the registration only that notification is missed.
      (void)obs->AddObserver(this, topic, false);
    }
  }
}

void CategoryCacheObserver::RemoveObservers() {
  // Shutdown may be followed by ListenerDied; the flag keeps the second call from notifying and
  // unregistering again.
  if (mObserversRemoved) {
    return;
  }
  Changed();
  mObserversRemoved = true;
  if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverServiceInstance()) {
    for (const char* topic : kTopics) {
      // The observer may be gone already; there is nothing to undo.
      (void)obs->RemoveObserver(this, topic);
    }
  }
}

void CategoryCacheObserver::ListenerDied() {
  // This can still call the listener once, so the closure must be valid until ListenerDied
  // returns; the callback is cleared only afterwards.
  RemoveObservers();
  mCallback = nullptr;
  mClosure = nullptr;
}

bqresult CategoryCacheObserver::Observe(bqISupports* aSubject, const char* aTopic,
                                        const char16_t* aData) {
  const bqDependentCString topic(aTopic);
  if (topic.EqualsLiteral("kelcom-shutdown")) {
    // Emptied before RemoveObservers, so the listener's last call finds no services in the table.
    mHash.Clear();
    RemoveObservers();
    return BQ_OK;
  }
  if (!DataIsCategory(aData, mCategory)) {
    return BQ_OK;
  }
  bqCString entry;
  halvane::components::GetComponentsHooks().readCStringSupports(aSubject, entry);

  if (topic.EqualsLiteral("kelcom-category-entry-added")) {
    // A name already present keeps its service, and the listener is not called.
    if (mHash.Contains(entry)) {
      return BQ_OK;
    }
    RefPtr<bqICategoryManager> categories;
    if (BQ_FAILED(CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)))) {
      return BQ_OK;
    }
    bqCString contractID;
    if (BQ_SUCCEEDED(categories->GetCategoryEntry(mCategory, entry, contractID))) {
      RefPtr<bqISupports> service;
      if (BQ_SUCCEEDED(CallGetService(contractID.get(), getter_AddRefs(service)))) {
        mHash.InsertOrUpdate(entry, std::move(service));
      }
    }
    // Also reached when the contract or its service could not be obtained, so a call to the
    // listener does not promise a new entry.
    Changed();
  } else if (topic.EqualsLiteral("kelcom-category-entry-removed")) {
    mHash.Remove(entry);
    Changed();
  } else if (topic.EqualsLiteral("kelcom-category-cleared")) {
    mHash.Clear();
    Changed();
  }
  return BQ_OK;
}
