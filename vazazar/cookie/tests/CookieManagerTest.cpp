#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/tests/CookieRequestSupport.h"

namespace halvane::net::testing {
namespace {

class CookieManagerTest : public CookieRequestTest {
 protected:
  static CookieService::AddArgs Args(const std::string& aName, int64_t aExpiryMs) {
    CookieService::AddArgs args;
    args.mHost = "www.example.com";
    args.mPath = "/";
    args.mName = aName;
    args.mValue = "v";
    args.mExpiry = aExpiryMs;
    args.mSameSite = SAMESITE_LAX;
    return args;
  }
  // A failed ASSERT here leaves just this helper, so the calling test carries on.
  void AddOK(const std::string& aName, int64_t aExpiryMs,
             const OriginAttributes& aAttrs = OriginAttributes()) {
    RefPtr<CookieValidationRecord> validation;
    ASSERT_EQ(mService->AddNative(nullptr, Args(aName, aExpiryMs), &aAttrs, true, nullptr,
                                  &validation),
              BQ_OK);
  }
  int64_t NowMs() const { return sNow / 1000; }
  std::vector<std::string> Names() {
    std::vector<RefPtr<Cookie>> cookies;
    EXPECT_EQ(mService->GetCookies(cookies), BQ_OK);
    std::vector<std::string> names;
    for (const RefPtr<Cookie>& cookie : cookies) names.push_back(cookie->Name());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CookieManagerTest, AddReportsValidationAndArgumentErrors) {
  OriginAttributes attrs;
  RefPtr<CookieValidationRecord> validation;
  // Add returns BQ_OK even for a cookie it turns down; the refusal shows in the validation record.
  // AddNative reports the same bad name through its return code as well. The escape \x01 ends
  // before the n because n is no hex digit; a letter from a to f there would be read as part of
  // it.
  EXPECT_EQ(mService->Add(Args("bad\x01name", NowMs() + 1000), attrs, &validation), BQ_OK);
  ASSERT_TRUE(validation);
  EXPECT_EQ(validation->Result(), uint32_t(eRejectedInvalidCharName));

  validation = nullptr;
  EXPECT_EQ(mService->AddNative(nullptr, Args("bad\x01name", NowMs() + 1000), &attrs, true,
                                nullptr, &validation),
            bqresult(0x80070057));
  ASSERT_TRUE(validation);
  EXPECT_NE(validation->Result(), uint32_t(eOK));
  EXPECT_EQ(mService->AddNative(nullptr, Args("a", NowMs() + 1000), nullptr, true, nullptr,
                                &validation),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->AddNative(nullptr, Args("a", NowMs() + 1000), &attrs, true, nullptr,
                                nullptr),
            BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(Names().empty());

  EXPECT_EQ(mService->Add(Args("good", NowMs() + 1000), attrs, &validation), BQ_OK);
  EXPECT_EQ(validation->Result(), uint32_t(eOK));
  EXPECT_EQ(Names(), std::vector<std::string>{"good"});
  bool exists = false;
  EXPECT_EQ(mService->CookieExistsNative("www.example.com", "/", "good", &attrs, &exists), BQ_OK);
  EXPECT_TRUE(exists);
  // RemoveNative takes host, name, path, while CookieExistsNative above takes host, path, name. A
  // swap would still compile.
  EXPECT_EQ(mService->RemoveNative("www.example.com", "good", "/", &attrs, true, nullptr), BQ_OK);
  EXPECT_TRUE(Names().empty());
}

TEST_F(CookieManagerTest, ExpiredStoredCookiesCountButDoNotMakeASiteHaveCookies) {
  OriginAttributes attrs;
  AddOK("old", NowMs() + 1000);
  // Adds 2,000,000 microseconds, or 2 seconds, which passes the expiry set 1000 ms ahead.
  sNow += 2000 * 1000;  // the cookie is expired now, still stored
  uint32_t count = 0;
  EXPECT_EQ(mService->CountCookiesFromHostNative("www.example.com", &attrs, &count), BQ_OK);
  EXPECT_EQ(count, 1u);
  bool has = true;
  EXPECT_EQ(mService->HasCookiesForSite("example.com", u"{}", &has), BQ_OK);
  EXPECT_FALSE(has);
  AddOK("fresh", NowMs() + 1000);
  EXPECT_EQ(mService->HasCookiesForSite("example.com", u"{}", &has), BQ_OK);
  EXPECT_TRUE(has);
  EXPECT_EQ(mService->HasCookiesForSite("example.com", u"not json", &has), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->CountCookiesFromHostNative("www.example.com", nullptr, &count),
            BQ_ERROR_INVALID_ARG);
}

TEST_F(CookieManagerTest, SinceBoundaryAndTheBatchedRemoval) {
  std::vector<int64_t> created;
  for (int i = 0; i < 25; ++i) {
    AddOK("c" + std::to_string(100 + i), NowMs() + 100000);
  }
  std::vector<RefPtr<Cookie>> cookies;
  ASSERT_EQ(mService->GetCookies(cookies), BQ_OK);
  for (const RefPtr<Cookie>& cookie : cookies) created.push_back(cookie->CreationTime());
  std::sort(created.begin(), created.end());

  // Creation times t0..t24; since t4 includes t4 when listing, keeps it when removing.
  std::vector<RefPtr<Cookie>> since;
  // 25 cookies less t0 to t3 leaves 21. This needs t3 and t4 to differ, since equal times would
  // let a 22nd cookie in.
  ASSERT_EQ(mService->GetCookiesSince(created[4], since), BQ_OK);
  ASSERT_EQ(since.size(), 21u);
  EXPECT_EQ(since.front()->CreationTime(), created[4]);
  EXPECT_TRUE(std::is_sorted(since.begin(), since.end(), CookieOrder::Creation));

  // The batch walks the table's order, so remove by the creation times of that order.
  cookies.clear();
  ASSERT_EQ(mService->GetCookies(cookies), BQ_OK);
  const int64_t sinceUs = cookies[4]->CreationTime();
  // Works out what each batch of 10 should leave. Only cookies newer than the cutoff go, so if the
  // table were in creation order, the cutoff would be t4 and the three turns would leave 20, 10
  // and 5.
  size_t expectedLeft = 25;
  std::vector<size_t> leftAfterTurn;
  for (size_t turn = 0; turn * 10 < cookies.size(); ++turn) {
    for (size_t i = turn * 10; i < std::min(cookies.size(), turn * 10 + 10); ++i) {
      if (cookies[i]->CreationTime() > sinceUs) --expectedLeft;
    }
    leftAfterTurn.push_back(expectedLeft);
  }
  ASSERT_EQ(leftAfterTurn.size(), 3u);

  RefPtr<GenericPromise> promise;
  ASSERT_EQ(mService->RemoveAllSince(sinceUs, &promise), BQ_OK);
  bool resolved = false;
  promise->Then(
      BQ_GetCurrentThread(), "test", [&](bool) { resolved = true; }, [&](bqresult) {});
  // The first batch has run inside RemoveAllSince, before any event is processed. Each single
  // event below runs one further batch, so another event queued in between would upset the counts.
  EXPECT_EQ(Names().size(), leftAfterTurn[0]);
  ASSERT_TRUE(ProcessNextEventOn(nullptr, false));
  EXPECT_EQ(Names().size(), leftAfterTurn[1]);
  EXPECT_FALSE(resolved);
  ASSERT_TRUE(ProcessNextEventOn(nullptr, false));
  EXPECT_EQ(Names().size(), leftAfterTurn[2]);
  // Delivering the resolution may take more events; the limit of 100 and the non-waiting call keep
  // a lost resolution from hanging the test.
  for (int i = 0; i < 100 && !resolved && ProcessNextEventOn(nullptr, false); ++i) {
  }
  EXPECT_TRUE(resolved);
  bool exists = false;
  OriginAttributes attrs;
  // The cookie created exactly at the cutoff survives, because the removal takes only later ones.
  EXPECT_EQ(mService->CookieExistsNative("www.example.com", "/", cookies[4]->Name(), &attrs,
                                         &exists),
            BQ_OK);
  EXPECT_TRUE(exists);
}

TEST_F(CookieManagerTest, ExpiryCap) {
  int64_t capped = 0;
  // int64_t(300) makes the whole product 64-bit; 9,460,800,000,000 ms would overflow a 32-bit int.
  const int64_t centuries = NowMs() + int64_t(300) * 365 * 24 * 3600 * 1000;
  EXPECT_EQ(CookieService::MaybeCapExpiry(centuries, &capped), BQ_OK);
  // 34,560,000 seconds are 400 days, counted from the current time.
  EXPECT_EQ(capped, NowMs() + int64_t(34560000) * 1000);
  EXPECT_EQ(CookieService::MaybeCapExpiry(NowMs() + 5, &capped), BQ_OK);
  EXPECT_EQ(capped, NowMs() + 5);
  // A cap of 0 switches capping off, so the 300-year expiry comes back unchanged.
  ASSERT_EQ(Preferences::SetIntValue("network.cookie.maxageCap", 0), BQ_OK);
  EXPECT_EQ(CookieService::MaybeCapExpiry(centuries, &capped), BQ_OK);
  EXPECT_EQ(capped, centuries);
  EXPECT_EQ(CookieService::MaybeCapExpiry(centuries, nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(CookieManagerTest, ExceptionListKeys) {
  ThirdPartyCookieExceptions& exceptions = mService->Exceptions();
  // An entry is a first-party and a third-party site joined by a comma, with * standing for any
  // first party.
  mService->AddThirdPartyCookieBlockingExceptions(
      {"*,https://tracker.com", "https://first.com,https://embedded.com"});
  bqIEffectiveTLDService* tld = mService->TLDService();
  struct Row {
    const char* mFirst;
    const char* mThird;
    bool mMatches;
  };
  // Subdomains match their site on both sides, but the scheme counts too: the last row differs
  // from the second only in using http for the embedded address.
  const Row rows[] = {
      {"https://anything.org/", "https://cdn.tracker.com/x", true},
      {"https://www.first.com/", "https://a.embedded.com/", true},
      {"https://other.com/", "https://a.embedded.com/", false},
      {"https://www.first.com/", "http://a.embedded.com/", false},
  };
  // Until the list is marked initialized nothing matches, not even this pair, which matches in the
  // loop below.
  EXPECT_FALSE(exceptions.MatchesURIs(tld, URI(rows[0].mFirst), URI(rows[0].mThird)));
  exceptions.SetInitialized(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mFirst) + " " + row.mThird);
    EXPECT_EQ(exceptions.MatchesURIs(tld, URI(row.mFirst), URI(row.mThird)), row.mMatches);
  }
  mService->RemoveThirdPartyCookieBlockingExceptions({"*,https://tracker.com"});
  std::vector<std::string> keys;
  mService->TestGet3PCBExceptions(keys);
  EXPECT_EQ(keys, std::vector<std::string>{"https://first.com,https://embedded.com"});
  // Shutting down ends matching even for rows[1], whose entry was still listed just above.
  mService->ShutDownExceptionList();
  EXPECT_FALSE(exceptions.MatchesURIs(tld, URI(rows[1].mFirst), URI(rows[1].mThird)));
}

TEST_F(CookieManagerTest, PrivateCookiesStayOutOfListingAndRemoveAll) {
  OriginAttributes priv;
  // A nonzero private browsing id keeps the cookie out of reach of GetCookies and RemoveAll; a
  // count with the same attributes still finds it.
  priv.mPrivateBrowsingId = 1;
  AddOK("normal", NowMs() + 100000);
  AddOK("private", NowMs() + 100000, priv);
  EXPECT_EQ(Names(), std::vector<std::string>{"normal"});
  EXPECT_EQ(mService->RemoveAll(), BQ_OK);
  EXPECT_TRUE(Names().empty());
  uint32_t count = 0;
  EXPECT_EQ(mService->CountCookiesFromHostNative("www.example.com", &priv, &count), BQ_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(CookieManagerTest, WithoutStorageOperationsAreNotAvailable) {
  ASSERT_EQ(mService->TestCloseCookieDB(), BQ_OK);
  OriginAttributes attrs;
  std::vector<RefPtr<Cookie>> cookies;
  uint32_t count = 0;
  EXPECT_EQ(mService->RemoveAll(), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mService->GetCookies(cookies), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mService->CountCookiesFromHostNative("example.com", &attrs, &count),
            BQ_ERROR_NOT_AVAILABLE);
  // Unlike the calls around it, GetCookiesSince reports success with the store closed, so its
  // result can't be used to detect that state.
  EXPECT_EQ(mService->GetCookiesSince(0, cookies), BQ_OK);
  EXPECT_EQ(mService->RunInTransaction([] { return BQ_OK; }), BQ_ERROR_NOT_AVAILABLE);
  ASSERT_EQ(mService->TestOpenCookieDB(), BQ_OK);
  EXPECT_EQ(mService->GetCookies(cookies), BQ_OK);
}

// Turns each report into one text line joined with |, and keeps the amount apart because it varies
// while the text must match exactly.
class RecordingReport final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString& aDescription,
                    bqISupports*) override {
    mLines.push_back(std::string(aProcess.BeginReading(), aProcess.Length()) + "|" +
                     std::string(aPath.BeginReading(), aPath.Length()) + "|" +
                     std::to_string(aKind) + "|" + std::to_string(aUnits) + "|" +
                     std::string(aDescription.BeginReading(), aDescription.Length()));
    mAmounts.push_back(aAmount);
    return BQ_OK;
  }
  std::vector<std::string> mLines;
  std::vector<int64_t> mAmounts;

 private:
  ~RecordingReport() = default;
};
BQ_IMPL_ISUPPORTS(RecordingReport, bqIHandleReportCallback)

TEST_F(CookieManagerTest, MemoryReportGrowsWithTheCookies) {
  RefPtr<RecordingReport> report = new RecordingReport();
  ASSERT_EQ(mService->CollectReports(report, nullptr, false), BQ_OK);
  for (int i = 0; i < 50; ++i) {
    AddOK("a-long-enough-cookie-name-" + std::to_string(i), NowMs() + 100000);
  }
  ASSERT_EQ(mService->CollectReports(report, nullptr, false), BQ_OK);
  ASSERT_EQ(report->mLines.size(), 2u);
  // The line begins with | because the process name is empty.
  EXPECT_EQ(report->mLines[0],
            "|explicit/cookie-service|1|0|Memory used by the cookie service.");
  EXPECT_GT(report->mAmounts[0], 0);
  // Growth has to exceed 50 bare Cookie objects, so memory beyond the objects themselves must be
  // counted too.
  EXPECT_GT(report->mAmounts[1], report->mAmounts[0] + 50 * int64_t(sizeof(Cookie)));
}

}  // namespace
}  // namespace halvane::net::testing
