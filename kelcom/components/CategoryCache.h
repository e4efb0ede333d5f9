// CategoryCacheObserver: keeps the services named by one category's entries and follows the
// category's changes, so that a consumer can walk the current services without asking the
// category manager each time. Main thread only; the owner reads GetHash() directly and may set a
// callback that is told when the table changed or the cache stopped following.
#ifndef KELCOM_COMPONENTS_CATEGORYCACHE_H_
#define KELCOM_COMPONENTS_CATEGORYCACHE_H_

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"

class CategoryCacheObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  using ListenerCallback = void (*)(void* aClosure);
  using ServiceTable =
      bqBaseHashtable<halvane::components::detail::OwnedCStringKey, RefPtr<bqISupports>>;

  explicit CategoryCacheObserver(const char* aCategory);

  void SetListener(ListenerCallback aCallback, void* aClosure) {
    mCallback = aCallback;
    mClosure = aClosure;
  }
  // Stops following the category and forgets the callback.
  void ListenerDied();

  ServiceTable& GetHash() { return mHash; }

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  ~CategoryCacheObserver() = default;
  void RemoveObservers();
  void Changed() {
    if (mCallback) {
      mCallback(mClosure);
    }
  }

  ServiceTable mHash;
  bqCString mCategory;
  ListenerCallback mCallback = nullptr;
  void* mClosure = nullptr;
  bool mObserversRemoved = false;
};

#endif  // KELCOM_COMPONENTS_CATEGORYCACHE_H_
