/*
 * Creates the process's one cookie service on first request and decides which storage stands
 * behind normal and private browsing at each stage of its life. GetSingleton runs Init, which gets
 * the services it depends on, makes the storages, migrates an old preference, and registers for
 * notifications and shutdown. Observe later starts the exception list and replaces the private
 * storage. At AppShutdown the persistent storage moves to a retired slot and a dummy takes its
 * place; the destructor closes whichever storages are still held.
 */
#include "vazazar/cookie/CookieService.h"

#include "kelcom/base/bqError.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookiePersistentStorage.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {

namespace {

// The process's instance; a plain global of the main thread.
CookieService* sInstance = nullptr;
LazyLogModuleHandle gExceptionListLog("3pcbexception");

class ReleaseInstance final : public ShutdownListEntry {
 public:
  void Shutdown() override { CookieService::ResetForTesting(); }
};

// Holds a strong reference, so the service cannot be destroyed while this entry exists, even if
// the global instance has already been released.
class RetireAtAppShutdown final : public ShutdownListEntry {
 public:
  explicit RetireAtAppShutdown(CookieService* aService) : mService(aService) {}
  void Shutdown() override {
    if (mService) mService->RetirePersistentStorage();
  }

 private:
  RefPtr<CookieService> mService;
};

class ExceptionListShutdown final : public ShutdownListEntry {
 public:
  explicit ExceptionListShutdown(CookieService* aService) : mService(aService) {}
  void Shutdown() override {
    if (mService) mService->ShutDownExceptionList();
  }

 private:
  RefPtr<CookieService> mService;
};

void SetPref(const char* aName, bool aValue) {
  // The sanitizer reads what was written; a failed write leaves the old choice in place.
  (void)Preferences::SetBoolValue(aName, aValue);
}

}  // namespace

BQ_IMPL_ISUPPORTS(CookieService, bqIObserver, bqISupportsWeakReference, bqIMemoryReporter)

RefPtr<CookieService> CookieService::GetSingleton() {
  if (sInstance) return sInstance;
  RefPtr<CookieService> service = new CookieService();
  // On failure the local reference is dropped and sInstance stays null, so no caller sees a
  // half-initialised service.
  if (BQ_FAILED(service->Init())) return nullptr;
  // The reference passes to the raw global here; ResetForTesting gives it back with the matching
  // Release.
  sInstance = service.forget();
  AddToShutdownPhaseList(new ReleaseInstance(), ShutdownPhase::KelcomShutdownFinal);
  return sInstance;
}

void CookieService::ResetForTesting() {
  if (CookieService* instance = sInstance) {
    // Cleared before Release, because that call may run the destructor and nothing reached from
    // there should find the dying instance.
    sInstance = nullptr;
    instance->Release();
  }
}

CookieService::~CookieService() {
  (void)RemoveWeakMemoryReporter(this);  // absent when it was never registered
  for (RefPtr<CookieStorage>* slot : {&mPersistentStorage, &mPrivateStorage, &mRetiredStorage}) {
    if (*slot) (*slot)->Close();
    *slot = nullptr;
  }
}

bqresult CookieService::Init() {
  BQ_TRY(EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                          reinterpret_cast<void**>(getter_AddRefs(mTLDService))));
  BQ_TRY(GetCookieHooks().getThirdPartyUtil());
  InitCookieStorages();

  // "Keep cookies until the browser closes" became the shutdown sanitizer's cookie choice.
  if (Preferences::GetIntOr("network.cookie.lifetimePolicy", 0) == 2) {
    // Switching the sanitizer on would also activate its other clearing choices, so those are
    // turned off first-hand here. A profile that already sanitizes at shutdown keeps its own
    // choices.
    if (!Preferences::GetBoolOr("privacy.sanitize.sanitizeOnShutdown", false)) {
      SetPref("privacy.sanitize.sanitizeOnShutdown", true);
      for (const char* name :
           {"privacy.clearOnShutdown.history", "privacy.clearOnShutdown.formdata",
            "privacy.clearOnShutdown.downloads", "privacy.clearOnShutdown.sessions",
            "privacy.clearOnShutdown.siteSettings",
            "privacy.clearOnShutdown_v2.browsingHistoryAndDownloads",
            "privacy.clearOnShutdown_v2.siteSettings"}) {
        SetPref(name, false);
      }
    }
    for (const char* name :
         {"privacy.clearOnShutdown.cookies", "privacy.clearOnShutdown.cache",
          "privacy.clearOnShutdown.offlineApps", "privacy.clearOnShutdown_v2.cookiesAndStorage",
          "privacy.clearOnShutdown_v2.cache"}) {
      SetPref(name, true);
    }
    (void)Preferences::ClearUser("network.cookie.lifetimePolicy");  // absent user value: done
  }

  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  if (!obs) return BQ_ERROR_UNEXPECTED;
  BQ_TRY(obs->AddObserver(this, "last-pb-context-exited", true));
  BQ_TRY(obs->AddObserver(this, "browser-delayed-startup-finished", true));
  AddToShutdownPhaseList(new RetireAtAppShutdown(this), ShutdownPhase::AppShutdown);
  (void)AddWeakMemoryReporter(this);  // without a reporter manager nobody asks for the report
  return BQ_OK;
}

void CookieService::InitCookieStorages() {
  // Past AppShutdown no database may be started any more, so the service begins with the dummy
  // that RetirePersistentStorage would otherwise install.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdown)) {
    mPersistentStorage = CookieDummyStorage::Create().get();
  } else if (StaticPrefMirrors::network_cookie_noPersistentStorage()) {
    mPersistentStorage = CookiePrivateStorage::Create().get();
  } else {
    RefPtr<CookiePersistentStorage> persistent = CookiePersistentStorage::Create();
    persistent->StartDatabase();
    mPersistentStorage = persistent.get();
  }
  mPrivateStorage = CookiePrivateStorage::Create().get();
}

CookieStorage* CookieService::PersistentStorage() {
  if (mPersistentStorage) mPersistentStorage->EnsureReadComplete();
  return mPersistentStorage;
}

void CookieService::RetirePersistentStorage() {
  if (!mPersistentStorage) return;
  // The old storage is only set aside, not closed; the destructor does that. Installing a dummy
  // keeps mPersistentStorage non-null, so StorageFor and its callers go on working during
  // shutdown.
  mRetiredStorage = std::move(mPersistentStorage);
  mPersistentStorage = CookieDummyStorage::Create().get();
}

bqresult CookieService::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (strcmp(aTopic, "browser-delayed-startup-finished") == 0) {
    StartExceptionList();
    // The topic may arrive again and StartExceptionList may retry, but the shutdown entry is added
    // once.
    if (!mExceptionListStarted) {
      mExceptionListStarted = true;
      AddToShutdownPhaseList(new ExceptionListShutdown(this), ShutdownPhase::KelcomShutdownFinal);
    }
  } else if (strcmp(aTopic, "last-pb-context-exited") == 0) {
    permissions::OriginAttributesPattern pattern;
    pattern.mHasPrivateBrowsingId = true;
    pattern.mPrivateBrowsingId = 1;
    if (mPersistentStorage && mPrivateStorage) {
      mPrivateStorage->RemoveCookiesWithOriginAttributes(pattern, std::string());
    }
    // Runs even when the removal above was skipped. Removing first matters to holders of the old
    // storage object, which would otherwise still find the private cookies in it.
    mPrivateStorage = CookiePrivateStorage::Create().get();
  }
  return BQ_OK;
}

void CookieService::ShutDownExceptionList() {
  GetCookieHooks().shutdownExceptionList();
  mExceptions.SetInitialized(false);
}

void CookieService::StartExceptionList() {
  if (mExceptions.Initialized()) return;
  // This reference keeps the service alive until the callback runs. If the start succeeds,
  // ownership passes to the callback, which adopts it through dont_AddRef; if it fails, self
  // releases it on return. A failing start must therefore not call the callback as well.
  RefPtr<CookieService> self = this;
  auto settled = [](void* aClosure, bool aResolved, bqresult aReason) {
    RefPtr<CookieService> service =
        RefPtr<CookieService>::dont_AddRef(static_cast<CookieService*>(aClosure));
    if (aResolved) {
      service->mExceptions.SetInitialized(true);
      return;
    }
    // Results of the engine's internal error module stand for an invalid state.
    if ((uint32_t(aReason) & 0xFFFFFF00u) == 0x80700000u) aReason = bqresult(0x8053000Bu);
    // The name can be null for a code the table does not know, hence the fallback in the log call.
    const char* name = ResultCodeNameTable(aReason);
    HLV_LOG(gExceptionListLog, LogLevel::Error,
            "Failed to initialize 3PCB exception service: %s", name ? name : "unknown");
  };
  const bqresult rv = GetCookieHooks().initExceptionList(settled, self.get());
  if (rv == BQ_ERROR_UNEXPECTED) {
    HLV_LOG(gExceptionListLog, LogLevel::Error,
            "Failed to initialize 3PCB exception service: no init promise");
  }
  if (BQ_SUCCEEDED(rv)) (void)self.forget();  // the settlement callback takes the reference
}

}  // namespace halvane::net
