/*
 * Answers which value an experiment gives a feature's variable, and reports that a user was
 * exposed to a feature. Both sides rest on preferences: a lookup goes through two stores of named
 * values, then a table of older preferences, then the caller's default, while an exposure first
 * reads the enrollment JSON kept under the feature's own name. Events leave through a replaceable
 * telemetry hook. The set of features already reported is shared by the whole process and has no
 * lock, so calls that touch it must not overlap.
 */
#include "toolkit/components/experiments/CirrelFeatures.h"

#include <json/json.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "kelcom/base/JsonNesting.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane {

namespace {

// Searched before the defaults store. Besides variables it holds the enrollment JSON:
// "cirrel.syncdatastore.X" is the JSON of feature X and "cirrel.syncdatastore.X.enabled" one of
// its variables.
constexpr char kSyncDataPrefix[] = "cirrel.syncdatastore.";
constexpr char kSyncDefaultsPrefix[] = "cirrel.syncdefaultsstore.";

// mKey is the feature id, an underscore and the variable name, exactly as GetFallbackPrefName
// joins them.
struct FallbackRow {
  const char* mKey;
  const char* mPref;
};

// Features whose settings lived in ordinary preferences before the feature existed.
constexpr FallbackRow kFallbacks[] = {
    {"testFeature_testInt", "cirrel.testing.testInt"},
    {"aboutwelcome_enabled", "browser.aboutwelcome.enabled"},
    {"aboutwelcome_screens", "browser.aboutwelcome.screens"},
    {"aboutwelcome_languageMismatchEnabled",
     "intl.multilingual.aboutWelcome.languageMismatchEnabled"},
    {"aboutwelcome_backdrop", "browser.aboutwelcome.backdrop"},
    {"preonboarding_enabled", "browser.preonboarding.enabled"},
    {"preonboarding_screens", "browser.preonboarding.screens"},
    {"preonboarding_requireAction", "browser.preonboarding.requireAction"},
    {"preonboarding_currentVersion", "termsofuse.currentVersion"},
    {"preonboarding_minimumVersion", "termsofuse.minimumVersion"},
    {"preonboarding_firstRunURL", "datareporting.policy.firstRunURL"},
    {"newtab_customizationMenuEnabled", "browser.newtabpage.hearthfeed.customizationMenu.enabled"},
    {"newtab_topSitesTilvarEnabled", "browser.topsites.tilvar.enabled"},
    {"stowletNewtab_tilvarTopsitesPositions",
     "browser.newtabpage.hearthfeed.discoverystream.tilvar-topsites-positions"},
    {"stowletNewtab_spocAdTypes", "browser.newtabpage.hearthfeed.discoverystream.spocAdTypes"},
    {"stowletNewtab_spocZoneIds", "browser.newtabpage.hearthfeed.discoverystream.spocZoneIds"},
    {"stowletNewtab_spocSiteId", "browser.newtabpage.hearthfeed.discoverystream.spocSiteId"},
    {"stowletNewtab_widgetPositions",
     "browser.newtabpage.hearthfeed.discoverystream.widget-positions"},
    {"stowletNewtab_hybridLayout",
     "browser.newtabpage.hearthfeed.discoverystream.hybridLayout.enabled"},
    {"stowletNewtab_hideCardBackground",
     "browser.newtabpage.hearthfeed.discoverystream.hideCardBackground.enabled"},
    {"stowletNewtab_fourCardLayout",
     "browser.newtabpage.hearthfeed.discoverystream.fourCardLayout.enabled"},
    {"stowletNewtab_newFooterSection",
     "browser.newtabpage.hearthfeed.discoverystream.newFooterSection.enabled"},
    {"stowletNewtab_hideDescriptions",
     "browser.newtabpage.hearthfeed.discoverystream.hideDescriptions.enabled"},
    {"stowletNewtab_hideDescriptionsRegions",
     "browser.newtabpage.hearthfeed.discoverystream.hideDescriptionsRegions"},
    {"stowletNewtab_compactGrid",
     "browser.newtabpage.hearthfeed.discoverystream.compactGrid.enabled"},
    {"stowletNewtab_compactImages",
     "browser.newtabpage.hearthfeed.discoverystream.compactImages.enabled"},
    {"stowletNewtab_imageGradient",
     "browser.newtabpage.hearthfeed.discoverystream.imageGradient.enabled"},
    {"stowletNewtab_titleLines", "browser.newtabpage.hearthfeed.discoverystream.titleLines"},
    {"stowletNewtab_descLines", "browser.newtabpage.hearthfeed.discoverystream.descLines"},
    {"stowletNewtab_readTime", "browser.newtabpage.hearthfeed.discoverystream.readTime.enabled"},
    {"stowletNewtab_newSponsoredLabel",
     "browser.newtabpage.hearthfeed.discoverystream.newSponsoredLabel.enabled"},
    {"stowletNewtab_ctaButtonSponsors",
     "browser.newtabpage.hearthfeed.discoverystream.ctaButtonSponsors"},
    {"stowletNewtab_ctaButtonVariant",
     "browser.newtabpage.hearthfeed.discoverystream.ctaButtonVariant"},
    {"stowletNewtab_regionStoriesConfig",
     "browser.newtabpage.hearthfeed.discoverystream.region-stories-config"},
    {"stowletNewtab_brevraProviderEndpoint",
     "browser.newtabpage.hearthfeed.discoverystream.brevra-provider.endpoint"},
    {"stowletNewtab_regionStoriesBlock",
     "browser.newtabpage.hearthfeed.discoverystream.region-stories-block"},
    {"stowletNewtab_localeListConfig",
     "browser.newtabpage.hearthfeed.discoverystream.locale-list-config"},
    {"stowletNewtab_regionSpocsConfig",
     "browser.newtabpage.hearthfeed.discoverystream.region-spocs-config"},
    {"stowletNewtab_stowletFeedParameters",
     "browser.newtabpage.hearthfeed.discoverystream.stowlet-feed-parameters"},
    {"upgradeDialog_enabled", "browser.startup.upgradeDialog.enabled"},
};
// Adding or removing a row means changing this number too, so a row lost by accident stops the
// build.
static_assert(sizeof(kFallbacks) / sizeof(kFallbacks[0]) == 40);

// Built on first use, so it does not depend on the order in which static objects are initialised.
std::set<std::string>& ExposedFeatures() {
  static std::set<std::string> sExposed;
  return sExposed;
}

// Stands in until a real hook is installed: the event is dropped and only the absence is noted, so
// callers need no null check.
void NoTelemetry(const char*, const CirrelEventExtra*, size_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry (experiment exposure events)");
}

// constinit demands initialisation at compile time, so the seam can be used even from other static
// initialisers.
constinit Seam<CirrelTelemetryHooks> sCirrelTelemetrySeam({.recordEvent = NoTelemetry});

// A required dictionary member read as a string, as the script engine converts primitives.
bool MemberAsString(const Json::Value& aObject, const char* aName, std::string& aOut) {
  // This lookup returns null for an absent member, which keeps a missing name apart from one whose
  // value is JSON null.
  const Json::Value* member = aObject.find(aName, aName + strlen(aName));
  if (!member) return false;
  switch (member->type()) {
    case Json::stringValue:
      aOut = member->asString();
      return true;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
    case Json::nullValue: {
      // Other primitives become their JSON text: 5 gives "5", true gives "true" and null gives
      // "null". Strings are handled above because writing them here would add quotes. Arrays and
      // objects are refused.
      Json::StreamWriterBuilder builder;
      aOut = Json::writeString(builder, *member);
      return true;
    }
    default:
      return false;
  }
}

// The bool of a preference's user value; aDefault when it is not a bool.
bool UserBoolOr(const bqACString& aName, bool aDefault) {
  bool value = aDefault;
  return BQ_SUCCEEDED(Preferences::GetBoolInto(aName.get(), &value)) ? value : aDefault;
}

}  // namespace

Seam<CirrelTelemetryHooks>& CirrelTelemetrySeam() { return sCirrelTelemetrySeam; }

// Overwrites aName. With the data prefix, "aboutwelcome" and "enabled" give
// "cirrel.syncdatastore.aboutwelcome.enabled"; an empty variable leaves out the dot as well, which
// names the feature's own preference.
void CirrelFeatures::GetPrefName(const char* aPrefix, const bqACString& aFeatureId,
                                 const bqACString& aVariable, bqACString& aName) {
  aName.AssignChars(aPrefix);
  aName.AppendString(aFeatureId);
  if (!aVariable.IsEmpty()) {
    aName.AppendChar('.');
    aName.AppendString(aVariable);
  }
}

// Compares the joined key exactly, case included, so "newtab" and "topSitesTilvarEnabled" find
// "browser.topsites.tilvar.enabled". Only the joined text counts, so a new row must not match
// another feature and variable that join to the same key. The result points to a literal in the
// table and is never freed.
std::optional<const char*> CirrelFeatures::GetFallbackPrefName(const bqACString& aFeatureId,
                                                               const bqACString& aVariable) {
  std::string key(aFeatureId.Data(), aFeatureId.Length());
  key += "_";
  key.append(aVariable.Data(), aVariable.Length());
  for (const FallbackRow& row : kFallbacks) {
    if (key == row.mKey) return row.mPref;
  }
  return std::nullopt;
}

bool CirrelFeatures::GetBool(const bqACString& aFeatureId, const bqACString& aVariable,
                             bool aDefault) {
  for (const char* prefix : {kSyncDataPrefix, kSyncDefaultsPrefix}) {
    bqCString name;
    GetPrefName(prefix, aFeatureId, aVariable, name);
    // The first store with a user value decides. If that value is not a bool the answer is
    // aDefault; neither the next store nor the fallback is tried.
    if (Preferences::HasUserValue(name.get())) {
      return UserBoolOr(name, aDefault);
    }
  }
  // Reached only when neither store has a user value, so an experiment's setting beats the older
  // preference.
  if (std::optional<const char*> fallback = GetFallbackPrefName(aFeatureId, aVariable)) {
    return Preferences::GetBoolOr(*fallback, aDefault);
  }
  return aDefault;
}

// The outputs are cleared first and assigned only after both members have been read, so any
// failure leaves both empty and never a slug without its branch.
bqresult CirrelFeatures::GetEnrollmentMetadata(const bqACString& aFeatureId, bqACString& aSlug,
                                               bqACString& aBranch) {
  aSlug.Truncate();
  aBranch.Truncate();
  bqCString name;
  GetPrefName(kSyncDataPrefix, aFeatureId, bqCString(), name);
  bqCString value;
  // A failed read returns its own error code; the checks below report everything else as
  // unexpected.
  BQ_TRY(Preferences::GetCStringInto(name.get(), value));
  if (value.IsEmpty()) {
    return BQ_ERROR_UNEXPECTED;
  }
  Json::CharReaderBuilder builder;
  // The three settings hold the parser to strict JSON. Without this one, text after the closing
  // brace, as in {"slug":"a"} x, would be ignored.
  builder["failIfExtra"] = true;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value metadata;
  std::string error;
  // The order matters: the depth is measured on the raw text first, because the parser recurses
  // for each level and must not be given text nested too deeply. The object test comes last, as
  // MemberAsString looks members up by name.
  if (halvane::JsonNestingDepth(std::string_view(value.Data(), value.Length())) >
          halvane::kJsonMaxNesting ||
      !reader->parse(value.Data(), value.Data() + value.Length(), &metadata, &error) ||
      !metadata.isObject()) {
    return BQ_ERROR_UNEXPECTED;
  }
  std::string slug;
  std::string branch;
  if (!MemberAsString(metadata, "branch", branch) || !MemberAsString(metadata, "slug", slug)) {
    return BQ_ERROR_UNEXPECTED;
  }
  aSlug.AssignChars(slug.data(), slug.size());
  aBranch.AssignChars(branch.data(), branch.size());
  return BQ_OK;
}

// Sends two events for an enrolled feature. With aOnce, a feature already in the set gives
// BQ_ERROR_ABORT and sends nothing; without it, each call reports again.
bqresult CirrelFeatures::RecordExposureEvent(const bqACString& aFeatureId, bool aOnce) {
  const std::string feature(aFeatureId.Data(), aFeatureId.Length());
  // The insert comes before the enrollment is read, so a call that fails further down, or one
  // without aOnce, also marks the feature, and a later call with aOnce then aborts.
  const bool isNew = ExposedFeatures().insert(feature).second;
  if (aOnce && !isNew) {
    return BQ_ERROR_ABORT;
  }
  bqCString slug;
  bqCString branch;
  BQ_TRY(GetEnrollmentMetadata(aFeatureId, slug, branch));
  // Metadata can parse well and still hold empty strings, for instance "slug": "", which would
  // make an event that names no experiment.
  if (slug.IsEmpty() || branch.IsEmpty()) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The entries borrow their text from the local strings, which outlive both recordEvent calls; a
  // hook that keeps the text longer has to copy it. The count passed along must match the array.
  const CirrelEventExtra vellmark[] = {
      {"branchSlug", branch.get()}, {"featureId", feature.c_str()}, {"value", slug.get()}};
  GetCirrelTelemetryHooks().recordEvent("vellmark.exposeCirrelExperiment", vellmark, 3);
  // The same three facts under other key names: the slug, called "value" above, is "experiment"
  // here.
  const CirrelEventExtra cirrel[] = {
      {"branch", branch.get()}, {"experiment", slug.get()}, {"feature_id", feature.c_str()}};
  GetCirrelTelemetryHooks().recordEvent("cirrelEvents.exposure", cirrel, 3);
  return BQ_OK;
}

// Empties the set, so the next call with aOnce reports a feature as if for the first time.
void CirrelFeatures::ResetExposuresForTesting() { ExposedFeatures().clear(); }

}  // namespace halvane
