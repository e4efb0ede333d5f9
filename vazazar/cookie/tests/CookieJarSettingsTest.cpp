/*
 * Checks how CookieJarSettings picks its behaviour from preferences, which flags follow from it,
 * how permission answers are cached and how the object passes through a binary stream. The fixture
 * swaps the testCookiePermission hook for a fake that answers from a table and logs each origin it
 * is asked about, so a test can tell a cached answer from a new question. Table, log and forced
 * result are file-level variables shared with that free function, and SetUp resets them before
 * each test. The stream tests serialise with Bytes or build input by hand with Stream, load it
 * with ReadInto and compare caches through Cached.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/cookie/CookieJarSettings.h"
#include "vazazar/cookie/tests/CookieTestSupport.h"

namespace halvane::net::testing {
namespace {

using permissions::bqIPrincipal;
using B = bqICookieJarSettings;

// The permission manager as the settings see it: answers per origin, and every question counted.
std::map<std::string, uint32_t> sAnswers;
std::vector<std::string> sAsked;
// While this holds a failure code, FakeManager returns it without looking at sAnswers.
bqresult sManagerResult = BQ_OK;

// The origin is logged before the forced failure is checked, so a failed question counts as asked.
// On that failure aCapability is left unwritten, so whatever the caller finds in its variable
// afterwards did not come from here.
bqresult FakeManager(bqIPrincipal* aPrincipal, uint32_t* aCapability) {
  std::string origin;
  if (BQ_FAILED(aPrincipal->GetOrigin(origin))) origin = "(no origin)";
  sAsked.push_back(origin);
  if (BQ_FAILED(sManagerResult)) return sManagerResult;
  auto it = sAnswers.find(origin);
  *aCapability = it == sAnswers.end() ? 0 : it->second;
  return BQ_OK;
}

class CookieJarSettingsTest : public CookieTest {
 protected:
  void SetUp() override {
    CookieTest::SetUp();
    sAnswers.clear();
    sAsked.clear();
    sManagerResult = BQ_OK;
    // Starting from the current hooks, after the base SetUp has run, keeps every other hook as it
    // was; only the permission question is redirected.
    CookieHooks hooks = GetCookieHooks();
    hooks.testCookiePermission = FakeManager;
    mManager.emplace(CookieSeam(), hooks);
  }
  void TearDown() override {
    // The override ends before the base class tears down, the reverse of the order in SetUp.
    mManager.reset();
    CookieTest::TearDown();
  }

  // A failed creation is recorded as a test failure but still returns, possibly with null, because
  // gtest's ASSERT macros cannot be used in a function that returns a value. The other helpers
  // here use EXPECT for the same reason.
  static bqCOMPtr<bqIPrincipal> Principal(const char* aURL,
                                          const OriginAttributes& aAttrs = OriginAttributes()) {
    bqCOMPtr<bqIPrincipal> principal;
    EXPECT_EQ(BQ_OK, permissions::CreateContentPrincipalFromSpec(aURL, aAttrs,
                                                                 getter_AddRefs(principal)));
    return principal;
  }

  static uint32_t Behavior(CookieJarSettings* aSettings) {
    // 99 is none of the behaviours used in these tests, so a getter that reports success without
    // writing shows up as a mismatch.
    uint32_t behavior = 99;
    EXPECT_EQ(BQ_OK, aSettings->GetCookieBehavior(&behavior));
    return behavior;
  }

  // Writes the settings into a storage stream in memory and reads back all that arrived. aExpected
  // is the result Write has to give; the bytes are returned whichever result it gave.
  static std::string Bytes(CookieJarSettings* aSettings, bqresult aExpected = BQ_OK) {
    RefPtr<bqIStorageStream> storage;
    EXPECT_EQ(BQ_OK, bqStorageStream::Create(1024, UINT32_MAX, getter_AddRefs(storage)));
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_OK, storage->GetOutputStream(0, getter_AddRefs(out)));
    RefPtr<bqBinaryOutputStream> writer = new bqBinaryOutputStream(out);
    EXPECT_EQ(aExpected, aSettings->Write(writer));
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(BQ_OK, storage->NewInputStream(0, getter_AddRefs(in)));
    uint64_t available = 0;
    EXPECT_EQ(BQ_OK, in->Available(&available));
    std::string bytes(available, '\0');
    uint32_t read = 0;
    EXPECT_EQ(BQ_OK, in->Read(bytes.data(), uint32_t(available), &read));
    // Read may deliver less than was asked for; trimming to the count keeps zero padding out of
    // comparisons between two results.
    bytes.resize(read);
    return bytes;
  }

  // Hands back the result of Read instead of checking it, because the damaged-stream tests expect
  // failures. The target is passed in and not created here, so a test can see what a read leaves
  // of the earlier state.
  static bqresult ReadInto(CookieJarSettings* aSettings, const std::string& aBytes) {
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(BQ_OK, BQ_NewByteInputStream(getter_AddRefs(in), aBytes.data(), aBytes.size(),
                                           bqAssignmentType::Copy));
    RefPtr<bqBinaryInputStream> reader = new bqBinaryInputStream(in);
    return aSettings->Read(reader);
  }

  // Flattens the cache into origin and capability pairs in cache order, so comparing two results
  // checks the order of entries as well as their content.
  static std::vector<std::pair<std::string, uint32_t>> Cached(CookieJarSettings* aSettings) {
    std::vector<std::pair<std::string, uint32_t>> result;
    for (const auto& permission : aSettings->CookiePermissions()) {
      bqCOMPtr<bqIPrincipal> principal;
      std::string origin;
      uint32_t capability = 0;
      EXPECT_EQ(BQ_OK, permission->GetPrincipal(getter_AddRefs(principal)));
      if (BQ_FAILED(principal->GetOrigin(origin))) origin = "(no origin)";
      EXPECT_EQ(BQ_OK, permission->GetCapability(&capability));
      result.emplace_back(origin, capability);
    }
    return result;
  }

  static RefPtr<CookieJarSettings> Regular() {
    return CookieJarSettings::Create(CookieJarSettings::eRegular, false);
  }

  // Optional because the override can only be built in SetUp, once the base class is ready, and
  // has to be destroyed at a chosen point in TearDown.
  std::optional<halvane::AutoSeamOverride<CookieHooks>> mManager;
};

TEST_F(CookieJarSettingsTest, BehaviourFromPreferences) {
  // -1: the preference keeps its default.
  struct Case {
    int32_t regular, privateMode;
    bool isolate, isPrivate;
    uint32_t expected;
  } cases[] = {
      {-1, -1, false, false, B::BEHAVIOR_ACCEPT},
      {1, -1, false, false, B::BEHAVIOR_REJECT_FOREIGN},
      {1, 3, false, false, B::BEHAVIOR_REJECT_FOREIGN},
      // Private contexts: a user value of the regular preference wins over the private default,
      // a user value of the private preference wins over both.
      {1, -1, false, true, B::BEHAVIOR_REJECT_FOREIGN},
      {1, 3, false, true, B::BEHAVIOR_LIMIT_FOREIGN},
      {-1, 2, false, true, B::BEHAVIOR_REJECT},
      {-1, -1, false, true, B::BEHAVIOR_ACCEPT},
      // Partitioning gives way to tracker rejection under first-party isolation.
      {5, -1, true, false, B::BEHAVIOR_REJECT_TRACKER},
      {5, -1, false, false, B::BEHAVIOR_PARTITION_FOREIGN},
      {-1, 5, true, true, B::BEHAVIOR_REJECT_TRACKER},
      {3, -1, true, false, B::BEHAVIOR_LIMIT_FOREIGN},
  };
  // Both preferences are cleared first so that -1 really means "no user value". The fourth row,
  // {1, -1, false, true}, follows one that set the private preference to 3; without the clearing
  // it would yield 3 instead of the expected 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.regular << " " << c.privateMode << " " << c.isolate
                                      << " " << c.isPrivate);
    (void)Preferences::ClearUser("network.cookie.cookieBehavior");  // may have no user value
    (void)Preferences::ClearUser("network.cookie.cookieBehavior.pbmode");
    if (c.regular >= 0) {
      ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.cookie.cookieBehavior", c.regular));
    }
    if (c.privateMode >= 0) {
      ASSERT_EQ(BQ_OK,
                Preferences::SetIntValue("network.cookie.cookieBehavior.pbmode", c.privateMode));
    }
    ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("privacy.firstparty.isolate", c.isolate));
    EXPECT_EQ(c.expected, CookieJarSettings::GetCookieBehavior(c.isPrivate));
    RefPtr<CookieJarSettings> settings = CookieJarSettings::Create(
        c.isPrivate ? CookieJarSettings::ePrivate : CookieJarSettings::eRegular, false);
    EXPECT_EQ(c.expected, Behavior(settings));
    // Starts as the opposite of the expected value, so the check fails if the getter writes
    // nothing.
    bool isolated = !c.isolate;
    EXPECT_EQ(BQ_OK, settings->GetIsFirstPartyIsolated(&isolated));
    EXPECT_EQ(c.isolate, isolated);
    EXPECT_EQ(CookieJarSettings::State::Progressive, settings->GetState());

    // Setting partitioning on never overrides first-party isolation.
    EXPECT_EQ(BQ_OK, settings->SetPartitionForeign(true));
    // Without isolation the behaviour becomes 5 whatever it was, even from reject in the {-1, 2,
    // false, true} row. With isolation it stays put: {5, -1, true, false} was turned into 4 and is
    // still 4 after the call.
    EXPECT_EQ(c.isolate ? c.expected : B::BEHAVIOR_PARTITION_FOREIGN, Behavior(settings));
  }
}

// Behaviours 1 and 3 block all third-party contexts, while 2 sets the separate block-all flag and
// not the third-party one. The limitForeign preference matters only together with behaviour 5: it
// turns the limit flag on in the {5, true} row and changes nothing for {4, true}. Behaviour 3
// limits foreign contexts without it.
TEST_F(CookieJarSettingsTest, FlagsDerivedFromBehaviour) {
  struct Case {
    uint32_t behavior;
    bool limitForeignPref;
    bool rejectThirdParty, limitForeign, blockAllThirdParty, blockAll, partitionForeign;
  } cases[] = {
      {0, false, false, false, false, false, false},
      {1, false, false, false, true, false, false},
      {2, false, false, false, false, true, false},
      {3, false, false, true, true, false, false},
      {4, false, true, false, false, false, false},
      {5, false, true, false, false, false, true},
      {5, true, true, true, false, false, true},
      {4, true, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.behavior << " " << c.limitForeignPref);
    ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("privacy.dynamic_firstparty.limitForeign",
                                               c.limitForeignPref));
    // The behaviour is handed in directly, so these rows do not depend on the cookieBehavior
    // preferences.
    RefPtr<CookieJarSettings> settings =
        CookieJarSettings::Create(c.behavior, bqString(), false, false, false);
    // The slots follow the column order of the table; a new flag needs its getter, its column and
    // its check at the same position.
    bool v[5] = {};
    EXPECT_EQ(BQ_OK, settings->GetRejectThirdPartyContexts(&v[0]));
    EXPECT_EQ(BQ_OK, settings->GetLimitForeignContexts(&v[1]));
    EXPECT_EQ(BQ_OK, settings->GetBlockingAllThirdPartyContexts(&v[2]));
    EXPECT_EQ(BQ_OK, settings->GetBlockingAllContexts(&v[3]));
    EXPECT_EQ(BQ_OK, settings->GetPartitionForeign(&v[4]));
    EXPECT_EQ(c.rejectThirdParty, v[0]);
    EXPECT_EQ(c.limitForeign, v[1]);
    EXPECT_EQ(c.blockAllThirdParty, v[2]);
    EXPECT_EQ(c.blockAll, v[3]);
    EXPECT_EQ(c.partitionForeign, v[4]);
  }
}

// Both calls return one object, so the argument of the second has no effect. The last check needs
// that object to have been made by a call with true; one already made by GetBlockingAll(false)
// would report false.
TEST_F(CookieJarSettingsTest, BlockingAllIsSharedAndFixed) {
  RefPtr<CookieJarSettings> first = CookieJarSettings::GetBlockingAll(true);
  RefPtr<CookieJarSettings> second = CookieJarSettings::GetBlockingAll(false);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(B::BEHAVIOR_REJECT, Behavior(first));
  EXPECT_EQ(CookieJarSettings::State::Fixed, first->GetState());
  bool resist = false;
  EXPECT_EQ(BQ_OK, second->GetShouldResistFingerprinting(&resist));
  EXPECT_TRUE(resist);  // the flag of the first call
}

TEST_F(CookieJarSettingsTest, ComponentMakesRegularSettings) {
  // The two preferences differ so that the result shows which one was used: 4 means regular
  // settings, 2 would mean private ones.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.cookie.cookieBehavior", 4));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.cookie.cookieBehavior.pbmode", 2));
  bqCOMPtr<bqICookieJarSettings> settings;
  ASSERT_EQ(BQ_OK, CallCreateInstanceByContractID("@halvane/cookieJarSettings;1",
                                                  bqICookieJarSettings::kIID,
                                                  reinterpret_cast<void**>(
                                                      getter_AddRefs(settings))));
  uint32_t behavior = 0;
  EXPECT_EQ(BQ_OK, settings->GetCookieBehavior(&behavior));
  EXPECT_EQ(B::BEHAVIOR_REJECT_TRACKER, behavior);
  bool resist = true;
  EXPECT_EQ(BQ_OK, settings->GetShouldResistFingerprinting(&resist));
  EXPECT_FALSE(resist);
  bqCOMPtr<bqISerializable> serializable;
  EXPECT_EQ(BQ_OK, settings->QueryInterface(bqISerializable::kIID,
                                            reinterpret_cast<void**>(
                                                getter_AddRefs(serializable))));
  EXPECT_NE(nullptr, serializable.get());
}

TEST_F(CookieJarSettingsTest, InitWithURITakesBehaviourAndSiteKey) {
  RefPtr<CookieJarSettings> settings = Regular();
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, settings->InitWithURI(nullptr, false));
  EXPECT_FALSE(settings->ToBeMerged());
  // The preference changes after the settings were created, so finding 5 afterwards shows that
  // InitWithURI takes the behaviour anew.
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.cookie.cookieBehavior", 5));
  EXPECT_EQ(BQ_OK, settings->InitWithURI(URI("https://www.example.com:8443/a"), false));
  EXPECT_EQ(B::BEHAVIOR_PARTITION_FOREIGN, Behavior(settings));
  bqString key;
  EXPECT_EQ(BQ_OK, settings->GetPartitionKey(key));
  EXPECT_EQ("(https,example.com)", Narrow(std::u16string(key.BeginReading(), key.Length())));
  EXPECT_TRUE(settings->ToBeMerged());
}

TEST_F(CookieJarSettingsTest, CookiePermissionIsAskedOnceAndCached) {
  sAnswers["https://a.example"] = 1;
  RefPtr<CookieJarSettings> settings = Regular();
  // 7 is not an answer the fake gives here, so a capability that was never written is noticed.
  uint32_t capability = 7;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, settings->CookiePermission(nullptr, &capability));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, settings->CookiePermission(Principal("https://a.example"),
                                                             nullptr));
  // Null arguments are turned away before the manager is consulted.
  EXPECT_TRUE(sAsked.empty());

  // An answer of 0 (no decision) is cached as well; a subdomain matches the cached site.
  const char* questions[] = {"https://a.example", "https://b.example", "https://a.example",
                             "https://b.example", "https://sub.a.example"};
  const uint32_t answers[] = {1, 0, 1, 0, 1};
  for (size_t i = 0; i < std::size(questions); ++i) {
    capability = 7;
    EXPECT_EQ(BQ_OK, settings->CookiePermission(Principal(questions[i]), &capability));
    EXPECT_EQ(answers[i], capability) << questions[i];
  }
  EXPECT_EQ((std::vector<std::string>{"https://a.example", "https://b.example"}), sAsked);
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"https://a.example", 1},
                                                           {"https://b.example", 0}}),
            Cached(settings));
  EXPECT_TRUE(settings->ToBeMerged());

  // A failing manager is reported and nothing is cached.
  sManagerResult = BQ_ERROR_FAILURE;
  // capability still holds 1 from the last question and the fake does not write on failure, so the
  // 0 expected next is set by CookiePermission itself.
  EXPECT_EQ(BQ_ERROR_FAILURE, settings->CookiePermission(Principal("https://c.example"),
                                                         &capability));
  EXPECT_EQ(0u, capability);
  EXPECT_EQ(2u, settings->CookiePermissions().Length());
}

TEST_F(CookieJarSettingsTest, StreamRoundTrip) {
  bqString key;
  key.AssignChars(u"(https,example.com,f)", 21);
  RefPtr<CookieJarSettings> settings = CookieJarSettings::Create(5, key, false, true, true);
  settings->SetFingerprintingRandomizationKey({1, 2, 3});
  settings->SetWindowId(42);
  // The container's suffix is part of the origin, so the entry must come back from the stream with
  // its attributes for the caches to match. The second principal has no entry and is cached with
  // 0.
  sAnswers["https://a.example^userContextId=2"] = 2;
  uint32_t capability = 0;
  OriginAttributes container;
  container.mUserContextId = 2;
  ASSERT_EQ(BQ_OK,
            settings->CookiePermission(Principal("https://a.example", container), &capability));
  ASSERT_EQ(BQ_OK, settings->CookiePermission(Principal("http://b.example:8080"), &capability));
  const std::string bytes = Bytes(settings);

  RefPtr<CookieJarSettings> copy = Regular();
  ASSERT_EQ(BQ_OK, ReadInto(copy, bytes));
  EXPECT_EQ(5u, Behavior(copy));
  bool flag = false;
  EXPECT_EQ(BQ_OK, copy->GetIsOnContentBlockingAllowList(&flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(BQ_OK, copy->GetShouldResistFingerprinting(&flag));
  EXPECT_TRUE(flag);
  // flag is still true from the check before, so the getter has to write false for the next line
  // to hold.
  EXPECT_EQ(BQ_OK, copy->GetIsFirstPartyIsolated(&flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(CookieJarSettings::State::Progressive, copy->GetState());
  bqString copiedKey;
  EXPECT_EQ(BQ_OK, copy->GetPartitionKey(copiedKey));
  EXPECT_TRUE(copiedKey.EqualsString(key));
  EXPECT_EQ(Cached(settings), Cached(copy));
  // The fingerprinting key and the window travel only with the process-to-process form.
  bqTArray<uint8_t> fpKey;
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, copy->GetFingerprintingRandomizationKey(fpKey));
  EXPECT_EQ(0u, copy->WindowId());
  // Writing the copy again gives identical bytes, so whatever the stream carries survives the
  // read, including the order of the entries.
  EXPECT_EQ(bytes, Bytes(copy));

  // The fixed state travels too.
  RefPtr<CookieJarSettings> fixed = Regular();
  ASSERT_EQ(BQ_OK, ReadInto(fixed, Bytes(CookieJarSettings::GetBlockingAll(false))));
  EXPECT_EQ(CookieJarSettings::State::Fixed, fixed->GetState());
  EXPECT_EQ(B::BEHAVIOR_REJECT, Behavior(fixed));
}

TEST_F(CookieJarSettingsTest, PermissionsWithoutATextFormAreLeftOut) {
  // Principals that cannot report a text that reads back (system, null) are left out, and the
  // count says how many entries follow.
  RefPtr<CookieJarSettings> settings = Regular();
  uint32_t capability = 0;
  ASSERT_EQ(BQ_OK, settings->CookiePermission(permissions::SystemPrincipal(), &capability));
  sAnswers["https://a.example"] = 1;
  ASSERT_EQ(BQ_OK, settings->CookiePermission(Principal("https://a.example"), &capability));
  ASSERT_EQ(BQ_OK, settings->CookiePermission(permissions::CreateNullPrincipal(), &capability));
  // All three answers are in the cache, so the two missing from the copy were dropped on the way
  // through the stream and not when they were cached.
  ASSERT_EQ(3u, settings->CookiePermissions().Length());

  RefPtr<CookieJarSettings> copy = Regular();
  ASSERT_EQ(BQ_OK, ReadInto(copy, Bytes(settings)));
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"https://a.example", 1}}),
            Cached(copy));
}

// A stream written by hand: header fields, then the given permission entries.
std::string Stream(uint32_t aCount, const std::vector<std::pair<std::string, uint32_t>>& aEntries) {
  // Most significant byte first: 1 becomes 00 00 00 01.
  auto be32 = [](std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += char((v >> shift) & 0xFF);
  };
  std::string s;
  be32(s, 1);                        // behaviour
  // The explicit length is needed because the literal begins with a zero byte and would otherwise
  // make an empty string. The third byte is 1, which is why settings read from this header end up
  // Fixed.
  s += std::string("\0\0\1\0", 4);   // isolated, fingerprinting, fixed, allow list
  be32(s, 0);                        // empty partition key
  // The count is written as given and not derived from aEntries, so a test can announce more
  // entries than follow.
  be32(s, aCount);
  for (const auto& [text, capability] : aEntries) {
    be32(s, uint32_t(text.size()));
    s += text;
    be32(s, capability);
  }
  return s;
}

TEST_F(CookieJarSettingsTest, ReadOfDamagedStreams) {
  // Makes fresh settings with one cached entry whose origin appears in none of the streams below,
  // so a kept cache cannot be confused with a replaced one.
  auto withCache = [&] {
    RefPtr<CookieJarSettings> settings = Regular();
    sAnswers["https://kept.example"] = 2;
    uint32_t capability = 0;
    EXPECT_EQ(BQ_OK, settings->CookiePermission(Principal("https://kept.example"), &capability));
    return settings;
  };
  const std::vector<std::pair<std::string, uint32_t>> kept = {{"https://kept.example", 2}};

  // Entries whose text is no principal are skipped; the others replace the cache.
  RefPtr<CookieJarSettings> settings = withCache();
  ASSERT_EQ(BQ_OK, ReadInto(settings, Stream(4, {{"not a principal", 1},
                                                 {"https://a.example", 1},
                                                 {"", 2},
                                                 {"https://b.example/path", 2}})));
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"https://a.example", 1}}),
            Cached(settings));
  EXPECT_EQ(B::BEHAVIOR_REJECT_FOREIGN, Behavior(settings));
  EXPECT_EQ(CookieJarSettings::State::Fixed, settings->GetState());

  // A count of 0 keeps the cache; entries that are all skipped empty it.
  settings = withCache();
  ASSERT_EQ(BQ_OK, ReadInto(settings, Stream(0, {})));
  EXPECT_EQ(kept, Cached(settings));
  settings = withCache();
  // A URL that spells out the default port is skipped too, like the one with a path above. The
  // count was not 0, so the old entry goes even though nothing replaces it.
  ASSERT_EQ(BQ_OK, ReadInto(settings, Stream(1, {{"https://a.example:443", 1}})));
  EXPECT_TRUE(Cached(settings).empty());

  // Every cut of a stream ends the read with an error and leaves the cache as it was.
  const std::string whole = Stream(2, {{"https://a.example", 1}, {"https://b.example", 2}});
  // The whole stream is 16 + 2 * 25 = 66 bytes, so cuts run from 0 to 65. From cut 41 on the first
  // entry is complete, yet it must not show up in the cache: entries take effect together after
  // the last one is read, or not at all.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // New settings for each cut, because only the cache is checked to survive a failed read, not
    // the header fields.
    settings = withCache();
    EXPECT_TRUE(BQ_FAILED(ReadInto(settings, whole.substr(0, cut))));
    EXPECT_EQ(kept, Cached(settings));
  }
  // A count larger than the entries present is a cut too.
  settings = withCache();
  // One entry is read, the second is missing and the read fails. Reserving room for the announced
  // count up front would mean over four billion slots here.
  EXPECT_TRUE(BQ_FAILED(ReadInto(settings, Stream(0xFFFFFFFF, {{"https://a.example", 1}}))));
  EXPECT_EQ(kept, Cached(settings));
}

}  // namespace
}  // namespace halvane::net::testing
