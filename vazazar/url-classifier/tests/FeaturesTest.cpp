// The features: lists from preferences, exact comparisons, exception lists, what each
// annotation writes and each protection blocks, the harmful add-on protection, and creation by
// name.
#include <gtest/gtest.h>

#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/url-classifier/ChannelClassifierService.h"
#include "vazazar/url-classifier/UrlClassifierExceptionList.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

namespace urlclassifiertest {
namespace {

using namespace halvane::net;
using CC = bqIClassifiedChannel;
namespace CBE = ContentBlockingEvent;

// Copies the items into standard strings so that whole lists can be compared, and printed by a
// failing check. The explicit length keeps the item complete even if it holds a null character.
std::vector<std::string> Strings(const bqCStringArray& aArray) {
  std::vector<std::string> out;
  for (const bqCString& item : aArray) {
    out.emplace_back(item.get(), item.Length());
  }
  return out;
}

class FeaturesTest : public UrlClassifierTest {
 protected:
  // Creation by name does not go through MaybeCreate and its channel conditions, so a test can get
  // a protection without preparing a channel or switching its preference on. The result is null
  // for a name that yields no feature.
  bqCOMPtr<bqIUrlClassifierFeature> ByName(const char* aName) {
    return UrlClassifierFeatureGetByName(bqDependentCString(aName));
  }
};

// The preference "b,,a,b" becomes {"a", "b"}: the empty part is dropped, the duplicate merged and
// the rest sorted.
TEST_F(FeaturesTest, ListsFollowTheirPreferences) {
  SetStringPref("urlclassifier.trackingTable", "b,,a,b");
  bqCOMPtr<bqIUrlClassifierFeature> feature = ByName("tracking-protection");
  ASSERT_TRUE(feature);
  bqCStringArray tables;
  ASSERT_EQ(BQ_OK, feature->GetTables(bqIUrlClassifierFeature::blocklist, tables));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Strings(tables));
  // The array still holds the blocklist tables, so the empty result also shows that GetTables
  // replaces the contents.
  ASSERT_EQ(BQ_OK, feature->GetTables(bqIUrlClassifierFeature::entitylist, tables));
  EXPECT_TRUE(tables.IsEmpty());
  // The same feature object sees the new value, so a changed preference takes effect without
  // creating the feature again.
  SetStringPref("urlclassifier.trackingTable", "c");
  ASSERT_EQ(BQ_OK, feature->GetTables(bqIUrlClassifierFeature::blocklist, tables));
  EXPECT_EQ((std::vector<std::string>{"c"}), Strings(tables));
}

// Table names and hosts are compared byte for byte. A different case does not match and neither
// does the beginning of a name, so the caller has to bring the host into the form used in the
// preference.
TEST_F(FeaturesTest, ComparisonsAreExactAndListTypesChecked) {
  SetStringPref("urlclassifier.trackingTable", "base-track-digest256");
  SetStringPref("urlclassifier.trackingWhitelistTable.testEntries", "allowed.example");
  bqCOMPtr<bqIUrlClassifierFeature> feature = ByName("tracking-protection");
  struct Row {
    const char* mTable;
    bool mExpected;
  } rows[] = {{"base-track-digest256", true}, {"Base-Track-Digest256", false}, {"base", false}};
  for (const Row& row : rows) {
    // Starts as the opposite of what the row expects, so a call that leaves it unwritten fails the
    // check.
    bool found = !row.mExpected;
    ASSERT_EQ(BQ_OK, feature->ContainsTable(bqDependentCString(row.mTable),
                                            bqIUrlClassifierFeature::blocklist, &found));
    EXPECT_EQ(row.mExpected, found) << row.mTable;
  }
  bqCString pseudo;
  bool found = false;
  ASSERT_EQ(BQ_OK,
            feature->LookupHostInPreferences(bqDependentCString("allowed.example"),
                                             bqIUrlClassifierFeature::entitylist, pseudo, &found));
  EXPECT_TRUE(found);
  // A host found in a preference has no real table, so the feature reports a pseudo-table name
  // that tells entity list and blocklist apart.
  EXPECT_STREQ("tracking-entitylist-pref", pseudo.get());
  ASSERT_EQ(BQ_OK,
            feature->LookupHostInPreferences(bqDependentCString("ALLOWED.example"),
                                             bqIUrlClassifierFeature::entitylist, pseudo, &found));
  EXPECT_FALSE(found);
  bqCStringArray tables;
  // The value 2 is neither blocklist nor entity list. The three calls that read lists refuse it.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, feature->GetTables(2, tables));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            feature->ContainsTable(bqDependentCString("base-track-digest256"), 2, &found));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            feature->LookupHostInPreferences(bqDependentCString("x"), 2, pseudo, &found));
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  uint8_t type = 0;
  bqCOMPtr<bqIURI> uri;
  // This call does not refuse the same value 2: it takes the entity-list path and reports the
  // pairwise type. A caller cannot rely on it to catch a bad list type.
  ASSERT_EQ(BQ_OK, feature->GetURIForListType(channel, 2, &type, getter_AddRefs(uri)));
  EXPECT_EQ(bqIUrlClassifierFeature::pairwiseEntitylistURI, type);
  RefPtr<UrlClassifierFeatureTableSet> set =
      UrlClassifierFeatureCreateWithTables(bqDependentCString("set"), Tables({"t"}), Tables({}));
  // A feature made from fixed table sets refuses the value too, but with the general failure code
  // and not with the invalid-argument one.
  EXPECT_EQ(BQ_ERROR_FAILURE, set->GetTables(2, tables));
}

// The feature hands out the very list that was delivered to it, not a copy. With web compatibility
// switched off it still succeeds but gives null, so callers must be ready for a missing list.
TEST_F(FeaturesTest, ExceptionListFollowsWebcompatPreference) {
  bqCOMPtr<bqIUrlClassifierFeature> feature = ByName("tracking-protection");
  RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
  ASSERT_TRUE(mExceptionLists->Deliver("tracking-protection", list));
  bqCOMPtr<bqIUrlClassifierExceptionList> got;
  ASSERT_EQ(BQ_OK, feature->GetExceptionList(getter_AddRefs(got)));
  EXPECT_EQ(list.get(), got.get());
  // The feature is not created again after this, so the preference is read when the list is asked
  // for.
  SetBoolPref("privacy.antitracking.enableWebcompat", false);
  ASSERT_EQ(BQ_OK, feature->GetExceptionList(getter_AddRefs(got)));
  EXPECT_FALSE(got);
}

// Flags of all matched tables are combined. With ads and content tables the result is 0x120 and
// the level 2 event, with the base table alone 0x10 and the level 1 event. Two social tables give
// 0x1400 with one event for both.
TEST_F(FeaturesTest, AnnotationsWriteTheirFlagsAndEvents) {
  struct Row {
    const char* mFeature;
    bqCStringArray mTables;
    uint32_t mFlags;
    // The consent-manager row has 0 here: its flag is written but no content-blocking event is
    // sent.
    uint32_t mEvent;  // 0: none
    // False for the social annotation, which sets flags and sends its event but leaves the matched
    // lists on the channel empty.
    bool mTrackingInfo;
  } rows[] = {
      {"tracking-annotation", Tables({"ads-track-digest256", "content-track-digest256"}), 0x120,
       CBE::STATE_LOADED_LEVEL_2_TRACKING_CONTENT, true},
      {"tracking-annotation", Tables({"base-track-digest256"}), 0x10,
       CBE::STATE_LOADED_LEVEL_1_TRACKING_CONTENT, true},
      {"socialtracking-annotation",
       Tables({"social-tracking-protection-facebook-digest256",
               "social-tracking-protection-twitter-digest256"}),
       0x1400, CBE::STATE_LOADED_SOCIALTRACKING_CONTENT, false},
      {"consentmanager-annotation", Tables({"any"}), CC::CLASSIFIED_CONSENTMANAGER, 0, true},
      {"cryptomining-annotation", Tables({"base-cryptomining-track-digest256"}),
       CC::CLASSIFIED_CRYPTOMINING, CBE::STATE_LOADED_CRYPTOMINING_CONTENT, true},
  };
  for (const Row& row : rows) {
    // The record is shared by all channels, and the row's check expects exactly one event or none.
    RecordedEvents().clear();
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
    // Starts as false, so the true below must come from ProcessChannel: an annotation lets the
    // remaining features run.
    bool goOn = false;
    ASSERT_EQ(BQ_OK, ByName(row.mFeature)->ProcessChannel(channel, row.mTables, Tables({}), &goOn));
    EXPECT_TRUE(goOn);
    EXPECT_EQ(row.mFlags, channel->mThirdPartyFlags) << row.mFeature;
    if (row.mEvent) {
      ASSERT_EQ(1u, RecordedEvents().size()) << row.mFeature;
      EXPECT_EQ(row.mEvent, RecordedEvents()[0].mEvent) << row.mFeature;
    } else {
      EXPECT_TRUE(RecordedEvents().empty()) << row.mFeature;
    }
    EXPECT_EQ(row.mTrackingInfo, !channel->mMatchedTrackingLists.empty()) << row.mFeature;
  }
}

// MaybeCreate decides from preferences and channel together. Anti-fraud annotation also needs
// fingerprinting protection, the fingerprinting features skip images and media but accept scripts,
// and tracking protection wants a third-party load. A private load gets tracking protection even
// with the general preference off.
TEST_F(FeaturesTest, CreationConditions) {
  struct Row {
    const char* mName;
    ChannelSetup mSetup;
    std::vector<std::pair<const char*, bool>> mPrefs;
    // A plain function pointer is enough because the lambdas capture nothing. It lets one table
    // hold the creation functions of different feature classes.
    RefPtr<bqIUrlClassifierFeature> (*mCreate)(bqIChannel*);
    bool mExpected;
  } rows[] = {
      {"anti-fraud without fingerprinting protection",
       {},
       {{"privacy.trackingprotection.antifraud.annotate_channels", true},
        {"privacy.trackingprotection.fingerprinting.enabled", false}},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         // MaybeCreate returns a pointer to its own class. The raw pointer is turned into a
         // base-class RefPtr, which takes its own reference before the temporary lets go of its
         // one.
         return UrlClassifierFeatureAntiFraudAnnotation::MaybeCreate(c).get();
       },
       false},
      {"anti-fraud with fingerprinting protection",
       {},
       {{"privacy.trackingprotection.antifraud.annotate_channels", true},
        {"privacy.trackingprotection.fingerprinting.enabled", true}},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         return UrlClassifierFeatureAntiFraudAnnotation::MaybeCreate(c).get();
       },
       true},
      {"fingerprinting protection for an image",
       {.mContentPolicyType = 3},
       {{"privacy.trackingprotection.fingerprinting.enabled", true}},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         return UrlClassifierFeatureFingerprintingProtection::MaybeCreate(c).get();
       },
       false},
      {"fingerprinting annotation for media",
       {.mContentPolicyType = 15},
       {},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         return UrlClassifierFeatureFingerprintingAnnotation::MaybeCreate(c).get();
       },
       false},
      {"fingerprinting protection for a script",
       {},
       {{"privacy.trackingprotection.fingerprinting.enabled", true}},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         return UrlClassifierFeatureFingerprintingProtection::MaybeCreate(c).get();
       },
       true},
      {"tracking protection, first party",
       {.mThirdParty = false},
       {},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         return UrlClassifierFeatureTrackingProtection::MaybeCreate(c).get();
       },
       false},
      {"tracking protection, private mode only",
       {.mPrivate = true},
       {{"privacy.trackingprotection.enabled", false}},
       [](bqIChannel* c) -> RefPtr<bqIUrlClassifierFeature> {
         return UrlClassifierFeatureTrackingProtection::MaybeCreate(c).get();
       },
       true},
  };
  for (const Row& row : rows) {
    for (const auto& [name, value] : row.mPrefs) {
      // Nothing in the loop undoes these, so a value lasts into later rows. Fingerprinting
      // protection, switched on in the second row, is still on in the media row, which sets no
      // preference itself.
      SetBoolPref(name, value);
    }
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make(row.mSetup);
    EXPECT_EQ(row.mExpected, row.mCreate(channel) != nullptr) << row.mName;
    // Drops the features this row created, so the next row's answer comes from its own preferences
    // and channel and not from an object made earlier.
    UrlClassifierFeatureShutdownAll();
  }
}

// The table match is the same in every row. What decides is the channel: allow-listed loads and
// loads already marked as consent manager go on with an unchanged status, the plain tracker is
// stopped.
TEST_F(FeaturesTest, ProtectionSparesAllowListedAndConsentManagers) {
  // Needed for the consent-manager row, where protection is skipped because of the flag.
  SetBoolPref("privacy.trackingprotection.consentmanager.skip.enabled", true);
  struct Row {
    const char* mName;
    bool mAllowListed;
    uint32_t mFlags;
    bool mBlocked;
  } rows[] = {
      {"plain tracker", false, 0, true},
      {"allow-listed", true, 0, false},
      {"consent manager", false, CC::CLASSIFIED_CONSENTMANAGER, false},
  };
  for (const Row& row : rows) {
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
    channel->mAllowListed = row.mAllowListed;
    // Puts the flag in place as if an annotation had run before, which is the order in a full
    // classification too.
    channel->mThirdPartyFlags = row.mFlags;
    // Set to the opposite of the expected answer, since a blocking feature stops the processing
    // and a sparing one lets it go on.
    bool goOn = row.mBlocked;
    ASSERT_EQ(BQ_OK,
              ByName("tracking-protection")
                  ->ProcessChannel(channel, Tables({"base-track-digest256"}), Tables({}), &goOn));
    EXPECT_EQ(!row.mBlocked, goOn) << row.mName;
    EXPECT_EQ(row.mBlocked ? BQ_ERROR_TRACKING_URI : BQ_OK, channel->mStatus) << row.mName;
  }
}

// This feature counts loads and does not block. The label is made of the table's level and the
// kind of page: a content table in a web app gives "content_email_webapp", a base table on an
// ordinary page "base_normal".
TEST_F(FeaturesTest, EmailTrackingDataCollectionCounts) {
  struct Row {
    const char* mName;
    bool mAlive;
    bool mWebApp;
    // With email protection on, the load is still counted but the loaded event is left out. The
    // last two rows differ in this field and in the event alone.
    bool mProtection;
    bqCStringArray mTables;
    const char* mLabel;  // null: nothing counted
    uint32_t mEvent;     // 0: none
  } rows[] = {
      {"discarded context", false, false, false, Tables({"content-email-track-digest256"}), nullptr,
       0},
      {"content level in a web app", true, true, false, Tables({"content-email-track-digest256"}),
       "content_email_webapp", CBE::STATE_LOADED_EMAILTRACKING_LEVEL_2_CONTENT},
      {"base level", true, false, false, Tables({"base-email-track-digest256"}), "base_normal",
       CBE::STATE_LOADED_EMAILTRACKING_LEVEL_1_CONTENT},
      {"base level with protection on", true, false, true, Tables({"base-email-track-digest256"}),
       "base_normal", 0},
  };
  for (const Row& row : rows) {
    SetBoolPref("privacy.trackingprotection.emailtracking.enabled", row.mProtection);
    // Events and telemetry are both kept across channels, so both are emptied before the row's own
    // load.
    RecordedEvents().clear();
    (void)TakeRecordedClassifierTelemetry();
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
    // A channel whose browsing context is gone is neither counted nor reported, even when its
    // table matches.
    channel->mBrowsingContextAlive = row.mAlive;
    channel->mWebApp = row.mWebApp;
    bool goOn = false;
    ASSERT_EQ(BQ_OK, ByName("emailtracking-data-collection")
                         ->ProcessChannel(channel, row.mTables, Tables({}), &goOn));
    EXPECT_TRUE(goOn);
    std::vector<ClassifierTelemetrySample> samples = TakeRecordedClassifierTelemetry();
    if (row.mLabel) {
      // An assertion and not an expectation, because the next line reads the first sample and must
      // not run on an empty list.
      ASSERT_EQ(1u, samples.size()) << row.mName;
      EXPECT_EQ(row.mLabel, samples[0].mDetail) << row.mName;
    } else {
      EXPECT_TRUE(samples.empty()) << row.mName;
    }
    EXPECT_EQ(row.mEvent ? 1u : 0u, RecordedEvents().size()) << row.mName;
    // The count above is an expectation and does not end the test, so the record is checked again
    // before its first item is read.
    if (row.mEvent && !RecordedEvents().empty()) {
      EXPECT_EQ(row.mEvent, RecordedEvents()[0].mEvent) << row.mName;
    }
  }
}

// Lets every channel load.
class Allowing final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char*, const char16_t*) override {
    bqCOMPtr<bqIUrlClassifierBlockedChannel> blocked;
    EXPECT_EQ(BQ_OK, CallQueryInterface(aSubject, getter_AddRefs(blocked)));
    // The result of Allow becomes the observer's own result, so a failed call is not hidden.
    return blocked->Allow();
  }

 private:
  ~Allowing() = default;
};
BQ_IMPL_ISUPPORTS(Allowing, bqIObserver)

class HarmfulAddonTest : public FeaturesTest {
 protected:
  // Makes a load that comes from an extension: the load mark and the policy are both set, with an
  // extension that is not recommended. The telemetry detail and the channel property checked later
  // are built from this policy's values.
  RefPtr<ClassifierTestChannel> AddonChannel(const char* aSpec = "https://cdn.tracker.example/x") {
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make({.mSpec = aSpec});
    channel->mAddonLoad = true;
    channel->mPolicy = ClassifierExtensionPolicy{bqCString("addon@example"), bqCString("Addon"),
                                                 bqCString("1.2"), false};
    return channel;
  }
};

// The feature is on throughout, so the channel decides. A page's load gets none, an extension's
// load does, and the same channel gets none once its extension is marked as recommended.
TEST_F(HarmfulAddonTest, OnlyExtensionLoadsOfUnrecommendedExtensions) {
  SetBoolPref("privacy.trackingprotection.harmfuladdon.enabled", true);
  RefPtr<ClassifierTestChannel> page = ClassifierTestChannel::Make();
  EXPECT_FALSE(UrlClassifierFeatureHarmfulAddonProtection::MaybeCreate(page));
  RefPtr<ClassifierTestChannel> addon = AddonChannel();
  EXPECT_TRUE(UrlClassifierFeatureHarmfulAddonProtection::MaybeCreate(addon));
  addon->mPolicy->mHasRecommendedState = true;
  EXPECT_FALSE(UrlClassifierFeatureHarmfulAddonProtection::MaybeCreate(addon));
}

// Blocking, the cancel status and the extension's name on the channel do not depend on the host.
// The telemetry event does: an IP address has no base domain to report, so that row blocks without
// a sample.
TEST_F(HarmfulAddonTest, BlockRecordsTelemetryAndNamesTheExtension) {
  struct Row {
    const char* mName;
    const char* mSpec;
    bool mEvent;
  } rows[] = {
      {"with a base domain", "https://cdn.tracker.example/x", true},
      {"without a base domain", "http://192.168.0.1/x", false},
  };
  for (const Row& row : rows) {
    (void)TakeRecordedClassifierTelemetry();
    RefPtr<ClassifierTestChannel> channel = AddonChannel(row.mSpec);
    // Starts as true, so the false below shows that the block stopped the processing.
    bool goOn = true;
    ASSERT_EQ(BQ_OK, ByName("harmfuladdon-protection")
                         ->ProcessChannel(channel, Tables({"harmful-addon-digest256"}), Tables({}),
                                          &goOn));
    EXPECT_FALSE(goOn);
    EXPECT_EQ(BQ_ERROR_HARMFULADDON_URI, channel->mStatus) << row.mName;
    // The request is canceled in the ordinary way here, unlike in tracking protection, which sets
    // this mark. Code that relies on the mark alone would not notice this block.
    EXPECT_FALSE(channel->mCanceledForClassifier) << "plain request cancel";
    EXPECT_EQ("Addon", channel->Property(u"blockedExtension")) << row.mName;
    std::vector<ClassifierTelemetrySample> samples = TakeRecordedClassifierTelemetry();
    ASSERT_EQ(row.mEvent ? 1u : 0u, samples.size()) << row.mName;
    if (row.mEvent) {
      // The detail joins extension, version, base domain and table in a fixed order. The host
      // cdn.tracker.example appears shortened to tracker.example.
      EXPECT_EQ(
          "addon_id=addon@example,addon_version=1.2,etld=tracker.example,"
          "table=harmful-addon-digest256",
          samples[0].mDetail);
    }
  }
}

// A listener's Allow comes before all side effects of the block: processing goes on, the status
// stays OK, and neither the property nor the telemetry is written.
TEST_F(HarmfulAddonTest, ListenersSuppressEventAndProperty) {
  RefPtr<Allowing> listener = new Allowing();
  RefPtr<ChannelClassifierService> service = ChannelClassifierService::GetSingleton();
  ASSERT_EQ(BQ_OK, service->AddListener(listener));
  (void)TakeRecordedClassifierTelemetry();
  RefPtr<ClassifierTestChannel> channel = AddonChannel();
  bool goOn = false;
  ASSERT_EQ(
      BQ_OK,
      ByName("harmfuladdon-protection")->ProcessChannel(channel, Tables({"t"}), Tables({}), &goOn));
  EXPECT_TRUE(goOn);
  EXPECT_EQ(BQ_OK, channel->mStatus);
  // An empty result here means that the property was not set, since a block would have put "Addon"
  // there.
  EXPECT_EQ("", channel->Property(u"blockedExtension"));
  EXPECT_TRUE(TakeRecordedClassifierTelemetry().empty());
  // The service is shared by all tests, so an allowing listener left behind would undo blocks that
  // later tests expect.
  ASSERT_EQ(BQ_OK, service->RemoveListener(listener));
}

// The preference decides whether a channel gets the feature, not whether it exists by name. Once
// created it listens for the daily idle notification, even while disabled.
TEST_F(HarmfulAddonTest, PresentByNameWhileDisabledWithItsIdleObserver) {
  SetBoolPref("privacy.trackingprotection.harmfuladdon.enabled", false);
  RefPtr<ClassifierTestChannel> channel = AddonChannel();
  EXPECT_FALSE(UrlClassifierFeatureHarmfulAddonProtection::MaybeCreate(channel));
  // The reference keeps the feature for the rest of the test, through the notification and the URI
  // request.
  bqCOMPtr<bqIUrlClassifierFeature> feature = ByName("harmfuladdon-protection");
  ASSERT_TRUE(feature);
  (void)TakeRecordedClassifierTelemetry();
  bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverService();
  ASSERT_EQ(BQ_OK, obs->NotifyObservers(nullptr, "idle-daily", nullptr));
  std::vector<ClassifierTelemetrySample> samples = TakeRecordedClassifierTelemetry();
  // One notification gives one sample. The samples were emptied after the feature was created, so
  // this one belongs to the notification.
  ASSERT_EQ(1u, samples.size());
  EXPECT_EQ("url-classifier-harmful-addon", samples[0].mName);
  uint8_t type = 0;
  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(BQ_OK, feature->GetURIForListType(channel, bqIUrlClassifierFeature::entitylist, &type,
                                              getter_AddRefs(uri)));
  // The type says pairwise, but the URI is the channel's own, with its https scheme and full path,
  // and not the page-and-resource form that the shared helper builds.
  EXPECT_EQ(bqIUrlClassifierFeature::pairwiseEntitylistURI, type);
  bqCString spec;
  ASSERT_EQ(BQ_OK, uri->GetSpec(spec));
  EXPECT_STREQ("https://cdn.tracker.example/x", spec.get());
}

// Reference counting itself checks the thread, so merely holding a feature elsewhere is enough to
// end the process.
TEST_F(FeaturesTest, FeaturesBelongToTheMainThread) {
  bqCOMPtr<bqIUrlClassifierFeature> feature = ByName("tracking-protection");
  // The raw pointer lets the block call AddRef by itself. The extra reference is not released,
  // which does not matter because the call ends the child process. The main-thread mark is taken
  // away in that child too, so the test process keeps it.
  bqIUrlClassifierFeature* raw = feature.get();
  EXPECT_DEATH(
      {
        halvane::detail::UnmarkCurrentThreadAsMain();  // as seen from another thread
        raw->AddRef();
      },
      "URL-classifier features live on the main thread");
}

// For names, a preference that is off has two outcomes: tracking protection is still handed out,
// while phishing is not. Names are compared with their case, and an unknown one gives null.
TEST_F(FeaturesTest, CreationByNameAndTheNames) {
  SetBoolPref("privacy.trackingprotection.enabled", false);
  SetBoolPref("browser.safebrowsing.phishing.enabled", false);
  struct Row {
    const char* mName;
    bool mExpected;
  } rows[] = {{"tracking-protection", true},  {"phishing", false},   {"malware", true},
              {"Tracking-Protection", false}, {"globalCache", true}, {"no-such-feature", false}};
  for (const Row& row : rows) {
    bqCOMPtr<bqIUrlClassifierFeature> feature = ByName(row.mName);
    EXPECT_EQ(row.mExpected, feature != nullptr) << row.mName;
    // Null is the expected answer for some rows, so the name is read back where a feature was
    // returned.
    if (feature) {
      bqCString name;
      ASSERT_EQ(BQ_OK, feature->GetName(name));
      EXPECT_STREQ(row.mName, name.get());
    }
  }
  SetBoolPref("browser.safebrowsing.malware.enabled", false);
  SetBoolPref("browser.safebrowsing.blockedURIs.enabled", false);
  bqCStringArray names;
  // The item put in beforehand must still be in front afterwards: the names are added to the array
  // and do not replace it.
  names.AppendElement(bqCString("first"));
  UrlClassifierFeatureGetNames(names);
  // The whole list is compared, so its order is fixed as well and a new feature has to be added
  // here in its place. Phishing, malware and blocked URIs are absent because their preferences are
  // off, while tracking protection is listed despite its own.
  EXPECT_EQ(
      (std::vector<std::string>{
          "first", "antifraud-annotation", "cryptomining-annotation", "cryptomining-protection",
          "consentmanager-annotation", "emailtracking-data-collection", "emailtracking-protection",
          "fingerprinting-annotation", "fingerprinting-protection", "globalCache",
          "socialtracking-annotation", "socialtracking-protection", "tracking-protection",
          "tracking-annotation", "harmfuladdon-protection"}),
      Strings(names));
  UrlClassifierFeatureShutdownAll();
  // The second call finds everything already gone and must do nothing, so shutting down twice is
  // allowed.
  UrlClassifierFeatureShutdownAll();
  // Shutdown has dropped the feature's instance, and the request by name that follows creates a
  // new one.
  EXPECT_FALSE(UrlClassifierFeatureTrackingProtection::IsAlive());
  EXPECT_TRUE(ByName("tracking-protection")) << "a later request starts afresh";
}

}  // namespace
}  // namespace urlclassifiertest
