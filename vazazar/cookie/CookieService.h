// The parent process's cookie service object: its one instance, the storages it owns for normal
// and private browsing, the one-time migration of the old lifetime preference, the swap to an
// empty storage at AppShutdown, the private storage's reset when the last private window closes,
// and the start of the third-party cookie blocking exception list. Main thread only; cookie
// requests and the manager interface build on the storages it hands out.
#ifndef VAZAZAR_COOKIE_COOKIESERVICE_H_
#define VAZAZAR_COOKIE_COOKIESERVICE_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/cookie/CookieStorage.h"

class bqIEffectiveTLDService;

namespace halvane::net {

class CookieService final : public bqIObserver, public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  // The instance, made and initialised on first use; null when initialisation failed (the next
  // call tries again) or after KelcomShutdownFinal released it.
  static RefPtr<CookieService> GetSingleton();
  static void ResetForTesting();

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Waits for the persistent storage's read before handing it out.
  CookieStorage* PersistentStorage();
  CookieStorage* PrivateStorage() { return mPrivateStorage; }
  CookieStorage* RetiredStorageForTesting() { return mRetiredStorage; }
  bool ExceptionListInitialized() const { return mExceptionListInitialized; }

  // Moves the persistent storage aside and puts an empty one in its place (AppShutdown).
  void RetirePersistentStorage();

 private:
  CookieService() = default;
  ~CookieService();

  bqresult Init();
  void InitCookieStorages();
  void StartExceptionList();

  RefPtr<bqIEffectiveTLDService> mTLDService;
  RefPtr<CookieStorage> mPersistentStorage;
  RefPtr<CookieStorage> mPrivateStorage;
  RefPtr<CookieStorage> mRetiredStorage;
  bool mExceptionListInitialized = false;
  bool mExceptionListStarted = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIESERVICE_H_
