/*
 * Runs the cookie service singleton through start-up, preference migration, the end of private
 * browsing, app shutdown and exception-list set-up, on top of the base fixture's database. The
 * fixture replaces two hooks before GetSingleton can build the service, so the third-party lookup
 * succeeds and the exception list stays pending until a test settles it. Tests then act through
 * preferences, observer topics or shutdown phases and look at the storages the service hands out.
 * TearDown has to settle, close, reset and drain in that order before the hooks go back.
 */
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/CookieService.h"
#include "vazazar/cookie/tests/CookieDatabaseSupport.h"

namespace halvane::net::testing {
namespace {

bqresult ThirdPartyUtilPresent() { return BQ_OK; }

// Holds the callback and closure of the latest start, so a test decides when and how it settles. A
// null mSettled means that nothing is outstanding.
struct ExceptionList {
  void (*mSettled)(void*, bool, bqresult) = nullptr;
  void* mClosure = nullptr;
  int mStarts = 0;
};
ExceptionList sExceptionList;

// Returns success without calling back, which leaves the start pending. A later start overwrites
// the stored pair and raises the count.
bqresult RecordExceptionListStart(void (*aSettled)(void*, bool, bqresult), void* aClosure) {
  sExceptionList.mSettled = aSettled;
  sExceptionList.mClosure = aClosure;
  ++sExceptionList.mStarts;
  return BQ_OK;
}

class CookieServiceTest : public CookieDatabaseTest {
 protected:
  void SetUp() override {
    CookieDatabaseTest::SetUp();
    // The record is static and outlives a test, so a count or closure from the previous one has to
    // be wiped here.
    sExceptionList = ExceptionList();
    CookieHooks hooks = GetCookieHooks();
    hooks.getThirdPartyUtil = ThirdPartyUtilPresent;
    hooks.initExceptionList = RecordExceptionListStart;
    mServiceHooks.emplace(CookieSeam(), hooks);
  }
  void TearDown() override {
    // Settles a start that is still pending while the service exists. Tests that settle it
    // themselves null the pointer, so the closure is not called twice.
    if (sExceptionList.mSettled) sExceptionList.mSettled(sExceptionList.mClosure, true, BQ_OK);
    if (RefPtr<CookieService> service = CookieService::GetSingleton()) {
      // After a shutdown swap the service has two storages, the retired one and its replacement,
      // and both are closed before the reset.
      if (CookieStorage* retired = service->RetiredStorageForTesting()) retired->Close();
      if (CookieStorage* persistent = service->PersistentStorage()) persistent->Close();
    }
    CookieService::ResetForTesting();
    // Runs queued events without waiting for new ones. The bound of 1000 stops teardown from
    // hanging on events that keep queueing others.
    for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
    }
    halvane::detail::ResetAppShutdownForTesting();
    mServiceHooks.reset();
    CookieDatabaseTest::TearDown();
  }
  void Add(CookieStorage* aStorage, const std::string& aName, const OriginAttributes& aAttrs) {
    RefPtr<Cookie> cookie = Make(aName, "v", "www.example.com", "/", aAttrs);
    aStorage->AddCookie(nullptr, "example.com", aAttrs, cookie, sNow, CookieAddContext());
  }
  std::optional<halvane::AutoSeamOverride<CookieHooks>> mServiceHooks;
};

TEST_F(CookieServiceTest, InitNeedsTheThirdPartyUtility) {
  CookieHooks hooks = GetCookieHooks();
  hooks.getThirdPartyUtil = CookieSeam().Defaults().getThirdPartyUtil;
  {
    // The override lasts only for this block. Its end brings the fixture's working lookup back, so
    // the call below can succeed.
    halvane::AutoSeamOverride<CookieHooks> missing(CookieSeam(), hooks);
    EXPECT_FALSE(CookieService::GetSingleton());
  }
  EXPECT_TRUE(CookieService::GetSingleton());  // the next call tries again
}

TEST_F(CookieServiceTest, LifetimePolicyMigratesToTheSanitizer) {
  struct Row {
    bool mSanitizing;
    bool mHistoryAfter;
  };
  // With sanitizing off, the migration turns it on and history goes from true to false. With it
  // already on, history stays true.
  const Row rows[] = {{false, false}, {true, true}};
  for (const Row& row : rows) {
    CookieService::ResetForTesting();
    ASSERT_EQ(Preferences::SetIntValue("network.cookie.lifetimePolicy", 2), BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("privacy.sanitize.sanitizeOnShutdown", row.mSanitizing),
              BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("privacy.clearOnShutdown.history", true), BQ_OK);
    ASSERT_TRUE(CookieService::GetSingleton());
    EXPECT_TRUE(Preferences::GetBoolOr("privacy.sanitize.sanitizeOnShutdown", false));
    // The fallback is true, so the first row passes only if false was really stored. The checks
    // for true use a false fallback for the same reason.
    EXPECT_EQ(Preferences::GetBoolOr("privacy.clearOnShutdown.history", true),
              row.mHistoryAfter);
    for (const char* name :
         {"privacy.clearOnShutdown.cookies", "privacy.clearOnShutdown.cache",
          "privacy.clearOnShutdown.offlineApps", "privacy.clearOnShutdown_v2.cookiesAndStorage",
          "privacy.clearOnShutdown_v2.cache"}) {
      EXPECT_TRUE(Preferences::GetBoolOr(name, false)) << name;
    }
    EXPECT_FALSE(Preferences::HasUserValue("network.cookie.lifetimePolicy"));
    // The next round resets the service, and TearDown reaches only the last one, so each round
    // closes its own storage.
    if (CookieStorage* persistent = CookieService::GetSingleton()->PersistentStorage()) {
      persistent->Close();
    }
  }
}

TEST_F(CookieServiceTest, NoPersistentStorageWritesNothing) {
  ASSERT_EQ(Preferences::SetBoolValue("network.cookie.noPersistentStorage", true), BQ_OK);
  RefPtr<CookieService> service = CookieService::GetSingleton();
  ASSERT_TRUE(service);
  Add(service->PersistentStorage(), "a", OriginAttributes());
  EXPECT_EQ(service->PersistentStorage()->CookieCount(), 1u);
  // Gives a queued database write the chance to run before the file is looked for.
  for (int i = 0; i < 100 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  EXPECT_NE(access(DbPath().c_str(), F_OK), 0);
  EXPECT_EQ(service->PersistentStorage()->RunInTransaction([] { return BQ_OK; }), BQ_OK);
}

TEST_F(CookieServiceTest, LastPrivateWindowClearsPrivateCookies) {
  RefPtr<CookieService> service = CookieService::GetSingleton();
  ASSERT_TRUE(service);
  OriginAttributes privateAttrs;
  privateAttrs.mPrivateBrowsingId = 1;
  // The strong reference keeps the old storage alive after the service replaces it, so its emptied
  // count can still be read.
  RefPtr<CookieStorage> before = service->PrivateStorage();
  Add(before, "p", privateAttrs);
  ClearTopics();
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_EQ(obs->NotifyObservers(nullptr, "last-pb-context-exited", nullptr), BQ_OK);
  EXPECT_EQ(before->CookieCount(), 0u);
  EXPECT_NE(service->PrivateStorage(), before);
  EXPECT_EQ(service->PrivateStorage()->CookieCount(), 0u);
}

TEST_F(CookieServiceTest, CookiesSetAfterAppShutdownStayInMemory) {
  RefPtr<CookieService> service = CookieService::GetSingleton();
  ASSERT_TRUE(service);
  CookieStorage* persistent = service->PersistentStorage();
  Add(persistent, "before", OriginAttributes());
  RunShutdownPhaseLists(ShutdownPhase::AppShutdown);
  EXPECT_EQ(service->RetiredStorageForTesting(), persistent);
  CookieStorage* dummy = service->PersistentStorage();
  ASSERT_NE(dummy, persistent);
  EXPECT_STREQ(dummy->ChangeTopic(), "dummy-cookie-changed");
  Add(dummy, "after", OriginAttributes());
  EXPECT_EQ(dummy->CookieCount(), 1u);
  // The reference must be taken before the second swap, which puts the placeholder in the retired
  // slot. From then on TearDown cannot reach this storage, hence the explicit Close at the end.
  RefPtr<CookiePersistentStorage> retired =
      static_cast<CookiePersistentStorage*>(service->RetiredStorageForTesting());
  Flush(retired);
  EXPECT_EQ(Query("SELECT name FROM hlv_cookies"), std::vector<std::string>{"before"});
  service->RetirePersistentStorage();  // a second swap retires the placeholder
  EXPECT_EQ(service->RetiredStorageForTesting(), dummy);
  retired->Close();
}

TEST_F(CookieServiceTest, ExceptionListStartsOnceAndSettles) {
  RefPtr<CookieService> service = CookieService::GetSingleton();
  ASSERT_TRUE(service);
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_EQ(obs->NotifyObservers(nullptr, "browser-delayed-startup-finished", nullptr), BQ_OK);
  ASSERT_EQ(sExceptionList.mStarts, 1);
  // A failed settlement leaves the list uninitialised, so the next notification starts it again
  // and the count reaches 2.
  sExceptionList.mSettled(sExceptionList.mClosure, false, BQ_ERROR_FAILURE);
  sExceptionList.mSettled = nullptr;
  EXPECT_FALSE(service->ExceptionListInitialized());
  ASSERT_EQ(obs->NotifyObservers(nullptr, "browser-delayed-startup-finished", nullptr), BQ_OK);
  ASSERT_EQ(sExceptionList.mStarts, 2);
  sExceptionList.mSettled(sExceptionList.mClosure, true, BQ_OK);
  sExceptionList.mSettled = nullptr;
  EXPECT_TRUE(service->ExceptionListInitialized());
  ASSERT_EQ(obs->NotifyObservers(nullptr, "browser-delayed-startup-finished", nullptr), BQ_OK);
  EXPECT_EQ(sExceptionList.mStarts, 2);  // already initialised
}

}  // namespace
}  // namespace halvane::net::testing
