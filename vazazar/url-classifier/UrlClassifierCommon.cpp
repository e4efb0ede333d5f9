/*
 * Carries out what follows once a channel has been classified: it stores flags and matched lists
 * on the channel, forwards them to its parent channel, reports content-blocking events, and
 * cancels or slows down the load. A block runs through MaybeBlockChannel, which first asks the
 * channel classifier service and, if the answer is Block, marks the channel and then cancels it.
 * An annotation sets flags first and then, for third-party loads, may send an event and lower the
 * priority. The code keeps no state of its own: facts are read from the channel, its load info,
 * preferences and the URL-classifier hooks, and optional channel interfaces are queried and
 * skipped when absent.
 */
#include "vazazar/url-classifier/UrlClassifierCommon.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIIdentChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/url-classifier/ChannelClassifierService.h"
#include "vazazar/url-classifier/UrlClassifierLog.h"
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"

namespace halvane::net {

namespace CBE = ContentBlockingEvent;

namespace {

// Compared with InternalContentPolicyType(), so these must stay equal to the numbers the load info
// uses. ContentPolicyTypeOf gives 0 without load info, which equals none of them.
constexpr uint8_t kTypeImage = 3;
constexpr uint8_t kTypeDocument = 6;
constexpr uint8_t kTypeMedia = 15;

// The blocking table: error code, load-info blocking reason, content-blocking event (0 for the
// codes that report the unsafe-content event).
struct BlockingErrorRow {
  bqresult mError;
  uint32_t mReason;
  // Zero does not mean silence: MarkBlockedContent replaces it with STATE_BLOCKED_UNSAFE_CONTENT,
  // and IsClassifierBlockingError uses it to leave the row out.
  uint32_t mEvent;
};
// Looked up by error code alone, so row order is free but each code may appear only once. Any code
// that can reach MarkBlockedContent needs a row, because a missing one crashes there.
constexpr BlockingErrorRow kClassifierBlockingErrorTable[] = {
    {BQ_ERROR_MALWARE_URI, 2001, 0},
    {BQ_ERROR_PHISHING_URI, 2002, 0},
    {BQ_ERROR_TRACKING_URI, 2004, CBE::STATE_BLOCKED_TRACKING_CONTENT},
    {BQ_ERROR_UNWANTED_URI, 2003, 0},
    {BQ_ERROR_BLOCKED_URI, 2005, 0},
    {BQ_ERROR_HARMFUL_URI, 2006, 0},
    {BQ_ERROR_FINGERPRINTING_URI, 2008, CBE::STATE_BLOCKED_FINGERPRINTING_CONTENT},
    {BQ_ERROR_CRYPTOMINING_URI, 2007, CBE::STATE_BLOCKED_CRYPTOMINING_CONTENT},
    {BQ_ERROR_SOCIALTRACKING_URI, 2009, CBE::STATE_BLOCKED_SOCIALTRACKING_CONTENT},
    {BQ_ERROR_EMAILTRACKING_URI, 2010, CBE::STATE_BLOCKED_EMAILTRACKING_CONTENT},
    {BQ_ERROR_HARMFULADDON_URI, 2011, 0},
};

// The pointer refers to the constant table and stays valid for the life of the process; null means
// that the code is not listed.
const BlockingErrorRow* FindBlockingRow(bqresult aError) {
  for (const BlockingErrorRow& row : kClassifierBlockingErrorTable) {
    if (row.mError == aError) {
      return &row;
    }
  }
  return nullptr;
}

// Private and normal browsing have separate preferences, and neither falls back to the other.
bool StrictListEnabled(bool aIsPrivate) {
  return aIsPrivate ? StaticPrefMirrors::privacy_annotate_channels_strict_list_pbmode_enabled()
                    : StaticPrefMirrors::privacy_annotate_channels_strict_list_enabled();
}

uint8_t ContentPolicyTypeOf(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel);
  return info ? info->InternalContentPolicyType() : 0;
}

}  // namespace

// A null channel and a failing getter both come back as null, so callers have a single case to
// test.
bqCOMPtr<bqILoadInfo> LoadInfoOf(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadInfo> info;
  if (!aChannel || BQ_FAILED(aChannel->GetLoadInfo(getter_AddRefs(info)))) {
    return nullptr;
  }
  return info;
}

// Without load info the load counts as not private.
bool ChannelUsesPrivateBrowsing(bqIChannel* aChannel) {
  bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel);
  return info && info->PrivateBrowsingId() != 0;
}

// ---- UrlClassifierCommon ----------------------------------------------------------------------

void UrlClassifierCommon::SetClassificationFlags(bqIChannel* aChannel, uint32_t aFlags,
                                                 bool aIsThirdParty) {
  // The flags go to two places, the parent channel if one is found and the channel itself if it is
  // an HTTP channel. Either may be absent without affecting the other.
  bqCOMPtr<bqIParentChannel> parent;
  FindParentChannel(aChannel, getter_AddRefs(parent));
  if (parent) {
    (void)parent->NotifyClassificationFlags(aFlags, aIsThirdParty);  // forwarding only
  }
  if (bqCOMPtr<bqIHttpChannelInternal> http = QueryTo<bqIHttpChannelInternal>(aChannel)) {
    http->AddClassificationFlags(aFlags, aIsThirdParty);
  }
}

void UrlClassifierCommon::AnnotateQuietly(bqIChannel* aChannel, uint32_t aFlags) {
  bqCOMPtr<bqIURI> uri;
  if (!aChannel || BQ_FAILED(aChannel->GetURI(getter_AddRefs(uri)))) {
    return;
  }
  const bool thirdParty = GetUrlClassifierHooks().isThirdPartyContextToTopWindow(aChannel);
  SetClassificationFlags(aChannel, aFlags, thirdParty);
  // First-party loads get their flags but keep their priority.
  if (thirdParty && StaticPrefMirrors::privacy_trackingprotection_lower_network_priority()) {
    ChannelClassifierUtils::LowerPriorityHelper(aChannel);
  }
}

// Differs from AnnotateQuietly in the event. The flags are stored in every case that passes the
// URI check, while aEvent is sent only when the flags count as valid and the load is third-party.
void UrlClassifierCommon::AnnotateAndNotify(bqIChannel* aChannel, uint32_t aFlags,
                                            uint32_t aEvent) {
  bqCOMPtr<bqIURI> uri;
  if (!aChannel || BQ_FAILED(aChannel->GetURI(getter_AddRefs(uri)))) {
    return;
  }
  const bool thirdParty = GetUrlClassifierHooks().isThirdPartyContextToTopWindow(aChannel);
  SetClassificationFlags(aChannel, aFlags, thirdParty);
  const bool isPrivate = ChannelUsesPrivateBrowsing(aChannel);
  // Some flags count only under a preference. CLASSIFIED_CRYPTOMINING is enough by itself, but
  // CLASSIFIED_CRYPTOMINING_CONTENT needs the strict list to be enabled for this browsing mode;
  // without it that flag is stored and no event is sent on its account.
  const bool valid = IsTrackingFlag(aFlags, isPrivate) ||
                     (aFlags & bqIClassifiedChannel::CLASSIFIED_CRYPTOMINING) ||
                     ((aFlags & bqIClassifiedChannel::CLASSIFIED_CRYPTOMINING_CONTENT) &&
                      StrictListEnabled(isPrivate));
  if (valid && thirdParty) {
    GetUrlClassifierHooks().notifyContentBlockingEvent(aChannel, aEvent, true);
  }
  if (thirdParty && StaticPrefMirrors::privacy_trackingprotection_lower_network_priority()) {
    ChannelClassifierUtils::LowerPriorityHelper(aChannel);
  }
}

// Basic tracking flags always count. Strict ones need the strict-list preference for the browsing
// mode, and social ones need the social-tracking cookie preference. One group that qualifies is
// enough, whatever other bits are set.
bool UrlClassifierCommon::IsTrackingFlag(uint32_t aFlags, bool aIsPrivate) {
  return ((aFlags & bqIClassifiedChannel::CLASSIFIED_ANY_STRICT_TRACKING) &&
          StrictListEnabled(aIsPrivate)) ||
         ((aFlags & bqIClassifiedChannel::CLASSIFIED_ANY_SOCIAL_TRACKING) &&
          StaticPrefMirrors::privacy_socialtracking_block_cookies_enabled()) ||
         (aFlags & bqIClassifiedChannel::CLASSIFIED_ANY_BASIC_TRACKING);
}

bool UrlClassifierCommon::IsSocialTrackingFlag(uint32_t aFlags) {
  return aFlags & bqIClassifiedChannel::CLASSIFIED_ANY_SOCIAL_TRACKING;
}

bool UrlClassifierCommon::IsImageOrMediaLoad(bqIChannel* aChannel) {
  const uint8_t type = ContentPolicyTypeOf(aChannel);
  return type == kTypeImage || type == kTypeMedia;
}

// Gathers the flags of all tables with OR: two tables whose rows carry 0x1 and 0x4 give 0x5. The
// default is used when the result is 0, which covers an empty table list as well as names that
// match no prefix.
uint32_t UrlClassifierCommon::FlagsFromTables(
    const bqCStringArray& aTables, const std::vector<ClassificationPrefixFlag>& aPrefixes,
    uint32_t aDefaultFlag) {
  uint32_t flags = 0;
  for (const bqCString& table : aTables) {
    for (const ClassificationPrefixFlag& row : aPrefixes) {
      if (table.StartsWithString(bqDependentCString(row.mPrefix))) {
        flags |= row.mFlag;
        // Only the first matching row counts for a table. With rows "ab" then "abc", the table
        // "abc-x" gets the flag of "ab", so longer prefixes must be listed before shorter ones
        // that they begin with.
        break;
      }
    }
  }
  return flags ? flags : aDefaultFlag;
}

// Discards what aResult held and puts commas only between names: "a" and "b" give "a,b", and an
// empty list gives an empty string. Commas inside a name are not escaped.
void UrlClassifierCommon::JoinTables(const bqCStringArray& aTables, bqACString& aResult) {
  aResult.Truncate();
  for (uint32_t i = 0; i < aTables.Length(); ++i) {
    if (i) {
      aResult.AppendChar(',');
    }
    aResult.AppendString(aTables[i]);
  }
}

// At least one table is required, but the hash list may be empty. The channel receives the arrays,
// while the parent channel receives the same data as comma-joined strings.
bqresult UrlClassifierCommon::RecordMatchedTrackingInfo(bqIChannel* aChannel,
                                                        const bqCStringArray& aTables,
                                                        const bqCStringArray& aFullHashes) {
  if (aTables.IsEmpty() || !aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (bqCOMPtr<bqIClassifiedChannel> classified = QueryTo<bqIClassifiedChannel>(aChannel)) {
    (void)classified->SetMatchedTrackingInfo(aTables, aFullHashes);  // bookkeeping only
  }
  bqCOMPtr<bqIParentChannel> parent;
  FindParentChannel(aChannel, getter_AddRefs(parent));
  if (parent) {
    bqCString tables, hashes;
    JoinTables(aTables, tables);
    JoinTables(aFullHashes, hashes);
    (void)parent->SetClassifierMatchedTrackingInfo(tables, hashes);  // forwarding only
  }
  return BQ_OK;
}

uint32_t UrlClassifierCommon::BlockingReasonOf(bqresult aError) {
  const BlockingErrorRow* row = FindBlockingRow(aError);
  return row ? row->mReason : 0;
}

// True only for listed codes that have an event of their own. BQ_ERROR_TRACKING_URI qualifies;
// BQ_ERROR_MALWARE_URI has reason 2001 but event 0 and gives false, so use BlockingReasonOf to ask
// whether a code is listed at all.
bool UrlClassifierCommon::IsClassifierBlockingError(bqresult aError) {
  const BlockingErrorRow* row = FindBlockingRow(aError);
  return row && row->mEvent != 0;
}

// Records why the channel is blocked but does not stop it; MaybeBlockChannel cancels afterwards.
// An empty list name returns before the error code is looked up, so nothing is recorded or
// reported then.
bqresult UrlClassifierCommon::MarkBlockedContent(bqIChannel* aChannel, bqresult aErrorCode,
                                                 const bqACString& aList,
                                                 const bqACString& aProvider,
                                                 const bqACString& aFullHash) {
  if (aList.IsEmpty() || !aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  const BlockingErrorRow* row = FindBlockingRow(aErrorCode);
  // The row is dereferenced below, so an unlisted code must not get past this point.
  if (!row) {
    HLV_CRASH("Missing bqILoadInfo::BLOCKING_REASON* for the classification error");
  }
  if (bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel)) {
    info->SetRequestBlockingReason(row->mReason);
  }
  if (bqCOMPtr<bqIClassifiedChannel> classified = QueryTo<bqIClassifiedChannel>(aChannel)) {
    (void)classified->SetMatchedInfo(aList, aProvider, aFullHash);  // bookkeeping only
  }
  // Forwarding and the content-blocking event happen in the parent process only; the load-info
  // reason and the matched info above are set in either kind of process.
  if (VRE_IsParentProcess()) {
    bqCOMPtr<bqIParentChannel> parent;
    FindParentChannel(aChannel, getter_AddRefs(parent));
    if (parent) {
      (void)parent->SetClassifierMatchedInfo(aList, aProvider, aFullHash);  // forwarding only
    }
    // BQ_ERROR_PHISHING_URI has event 0 and so reports the unsafe-content event, while
    // BQ_ERROR_TRACKING_URI reports STATE_BLOCKED_TRACKING_CONTENT.
    const uint32_t event = row->mEvent ? row->mEvent : CBE::STATE_BLOCKED_UNSAFE_CONTENT;
    GetUrlClassifierHooks().notifyContentBlockingEvent(aChannel, event, true);
    return BQ_OK;
  }
  // A content process reports to the web console of the top-level document.
  HLV_NOTE_MISSING_NEIGHBOUR("the web console of content documents (blocked-content warnings)");
  return BQ_OK;
}

bqresult UrlClassifierCommon::GetTopLevelWindowURI(bqIChannel* aChannel, bqIURI** aURI) {
  if (!aChannel || !aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aURI = nullptr;
  bqresult rv = GetUrlClassifierHooks().topLevelWindowURI(aChannel, aURI);
  // A hook that succeeds without a URI is turned into a failure, so success from this method means
  // that *aURI is set.
  if (BQ_SUCCEEDED(rv) && !*aURI) {
    rv = BQ_ERROR_FAILURE;
  }
  return rv;
}

// Asks the channel's own notification callbacks first and those of its load group second. The
// caller owns the reference it receives; null means that neither supplied a parent channel, which
// is no error. aParent itself must not be null.
void UrlClassifierCommon::FindParentChannel(bqIChannel* aChannel, bqIParentChannel** aParent) {
  *aParent = nullptr;
  if (!aChannel) {
    return;
  }
  bqCOMPtr<bqIInterfaceRequestor> callbacks;
  if (BQ_SUCCEEDED(aChannel->GetNotificationCallbacks(getter_AddRefs(callbacks))) && callbacks &&
      BQ_SUCCEEDED(callbacks->GetInterface(BQ_GET_IID(bqIParentChannel),
                                           reinterpret_cast<void**>(aParent))) &&
      *aParent) {
    return;
  }
  *aParent = nullptr;
  bqCOMPtr<bqILoadGroup> group;
  if (BQ_FAILED(aChannel->GetLoadGroup(getter_AddRefs(group))) || !group) {
    return;
  }
  // Drops the channel's callbacks, so that the test below can only see what the load group
  // supplies.
  callbacks = nullptr;
  if (BQ_SUCCEEDED(group->GetNotificationCallbacks(getter_AddRefs(callbacks))) && callbacks &&
      BQ_FAILED(callbacks->GetInterface(BQ_GET_IID(bqIParentChannel),
                                        reinterpret_cast<void**>(aParent)))) {
    *aParent = nullptr;
  }
}

// Each test can only rule protection out, and true is left for HTTP channels that pass them all. A
// channel without load info skips the add-on test and has type 0, so it is not taken for a
// top-level document.
bool UrlClassifierCommon::ShouldEnableProtectionForChannel(bqIChannel* aChannel) {
  bqCOMPtr<bqIURI> uri;
  if (!aChannel || BQ_FAILED(aChannel->GetURI(getter_AddRefs(uri))) || !uri) {
    return false;
  }
  bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel);
  // An add-on principal that may load this URI is exempt; without a loading principal there is
  // nothing to ask the hook about.
  if (info && info->LoadingPrincipal() &&
      GetUrlClassifierHooks().principalAddonAllowsLoad(info->LoadingPrincipal(), uri)) {
    return false;
  }
  if (!QueryTo<bqIHttpChannelInternal>(aChannel)) {
    return false;
  }
  if (ContentPolicyTypeOf(aChannel) == kTypeDocument) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
            "UrlClassifierCommon::ShouldEnableProtectionForChannel - skipping top-level load for "
            "channel %p",
            aChannel);
    return false;
  }
  return true;
}

// Relies on flags already stored on the channel, so annotation has to come before this call for
// the two exemptions to work.
bool UrlClassifierCommon::ShouldProcessWithProtectionFeature(bqIChannel* aChannel) {
  const bool isPrivate = ChannelUsesPrivateBrowsing(aChannel);
  bqCOMPtr<bqIClassifiedChannel> classified = QueryTo<bqIClassifiedChannel>(aChannel);
  // A channel that cannot carry classification flags cannot be exempt by them.
  if (!classified) {
    return true;
  }
  uint32_t flags = 0;
  (void)classified->GetClassificationFlags(&flags);  // a failure leaves no flags
  bool result = true;
  // The general preference skips in both browsing modes and the pbmode one adds private browsing
  // only. With the general one off and the pbmode one on, a normal load is processed and a private
  // load is skipped.
  if ((flags & bqIClassifiedChannel::CLASSIFIED_CONSENTMANAGER) &&
      (StaticPrefMirrors::privacy_trackingprotection_consentmanager_skip_enabled() ||
       (isPrivate &&
        StaticPrefMirrors::privacy_trackingprotection_consentmanager_skip_pbmode_enabled()))) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
            "UrlClassifierCommon::ShouldProcessWithProtectionFeature - Skipping channel %p because "
            "annotated as a consent manager",
            aChannel);
    result = false;
  }
  // Tested independently of the consent-manager case: either one is enough to skip, and a channel
  // with both flags logs both reasons.
  if ((flags & bqIClassifiedChannel::CLASSIFIED_ANTIFRAUD) &&
      (StaticPrefMirrors::privacy_trackingprotection_antifraud_skip_enabled() ||
       (isPrivate &&
        StaticPrefMirrors::privacy_trackingprotection_antifraud_skip_pbmode_enabled()))) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
            "UrlClassifierCommon::ShouldProcessWithProtectionFeature - Skipping channel %p because "
            "it is annotated as anti-fraud",
            aChannel);
    result = false;
  }
  return result;
}

bqresult UrlClassifierCommon::CreatePairwiseEntityListURI(bqIChannel* aChannel, bqIURI** aURI) {
  if (!aChannel || !aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aURI = nullptr;
  if (!QueryTo<bqIHttpChannelInternal>(aChannel)) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIURI> topURI;
  // Without a top-level window the loading principal's URI stands for the page. If that is missing
  // too, the method ends below with BQ_OK and no URI.
  if (BQ_FAILED(GetTopLevelWindowURI(aChannel, getter_AddRefs(topURI))) || !topURI) {
    // Workers' clients come with the client records; until then the loading principal serves.
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "UrlClassifierCommon::CreatePairwiseEntityListURI - no top-level window associated "
            "with channel %p, get uri from loading principal",
            aChannel);
    bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel);
    if (info && info->LoadingPrincipal()) {
      (void)info->LoadingPrincipal()->GetURI(getter_AddRefs(topURI));  // null stays null
    }
  }
  if (!topURI) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "UrlClassifierCommon::CreatePairwiseEntityListURI - fail to get top-level window uri "
            "for channel %p",
            aChannel);
    return BQ_OK;
  }
  // This principal is for the resource being loaded, not the page; only its base domain is used,
  // as the second half of the key.
  bqCOMPtr<permissions::bqIPrincipal> principal;
  bqresult rv = ChannelURIPrincipal(aChannel, getter_AddRefs(principal));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString pageHost;
  if (BQ_FAILED(topURI->GetHost(pageHost)) || pageHost.IsEmpty()) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "UrlClassifierCommon::CreatePairwiseEntityListURI - cannot get host from the top-level "
            "uri %s of channel %p",
            SpecForLog(topURI).get(), aChannel);
    return BQ_OK;
  }
  std::string domain;
  rv = principal->GetBaseDomain(domain);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The scheme is fixed whatever the page or channel uses, so http and https pages on one host
  // share the same entry.
  bqCString entry("http://");
  entry.AppendString(pageHost);
  entry.AppendChars("/?resource=");
  entry.AppendChars(domain.data(), domain.size());
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "UrlClassifierCommon::CreatePairwiseEntityListURI - looking for %s in the entitylist on "
          "channel %p",
          entry.get(), aChannel);
  return BQ_NewURI(aURI, entry);
}

// aChannel must not be null, as it is used before any test. Without load info the principal keeps
// the default origin attributes.
bqresult ChannelURIPrincipal(bqIChannel* aChannel, permissions::bqIPrincipal** aPrincipal) {
  bqCOMPtr<bqIURI> uri;
  bqresult rv = aChannel->GetURI(getter_AddRefs(uri));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!uri) {
    return BQ_ERROR_FAILURE;
  }
  permissions::OriginAttributes attrs;
  if (bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel)) {
    attrs.mPrivateBrowsingId = info->PrivateBrowsingId();
  }
  return permissions::CreateContentPrincipal(uri, attrs, aPrincipal);
}

// ---- ChannelClassifierUtils -------------------------------------------------------------------

bool ChannelClassifierUtils::IsAllowListed(bqIChannel* aChannel) {
  // Only HTTP channels can be allow-listed.
  if (!QueryTo<bqIHttpChannelInternal>(aChannel)) {
    return false;
  }
  bool result = false;
  // With this preference on, the answer depends on whether the example host is on the allow list,
  // not on the channel's own page; the channel contributes only its private-browsing state.
  if (StaticPrefMirrors::channelclassifier_allowlist_example()) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
            "ChannelClassifierUtils::IsAllowListed - check allowlisting test domain on channel %p",
            aChannel);
    bqCString spec("http://");
    spec.AppendChars(kAllowListExampleHost);
    bqCOMPtr<bqIURI> uri;
    if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec))) {
      return false;
    }
    permissions::OriginAttributes attrs;
    if (bqCOMPtr<bqILoadInfo> info = LoadInfoOf(aChannel)) {
      attrs.mPrivateBrowsingId = info->PrivateBrowsingId();
    }
    bqCOMPtr<permissions::bqIPrincipal> principal;
    // A failure to build the principal or to query the list counts as not allow-listed.
    if (BQ_FAILED(permissions::CreateContentPrincipal(uri, attrs, getter_AddRefs(principal))) ||
        BQ_FAILED(GetUrlClassifierHooks().isPrincipalOnContentBlockingAllowList(
            principal, ChannelUsesPrivateBrowsing(aChannel), &result))) {
      return false;
    }
  } else {
    result = GetUrlClassifierHooks().isOnContentBlockingAllowList(aChannel);
  }
  if (result) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
            "ChannelClassifierUtils::IsAllowListed - user override on channel %p", aChannel);
  }
  return result;
}

// aErrorCode must be in the blocking table, because a Block decision with a non-empty aTables
// leads to MarkBlockedContent, which crashes on unlisted codes. aDecision must not be null.
bqresult ChannelClassifierUtils::MaybeBlockChannel(bqIChannel* aChannel,
                                                   const bqACString& aFeatureName,
                                                   const bqACString& aTables, bqresult aErrorCode,
                                                   uint32_t aReplacedEvent, uint32_t aAllowedEvent,
                                                   BlockDecision* aDecision) {
  *aDecision = ChannelClassifierService::DecideBeforeBlock(aChannel, aFeatureName, aTables);
  // Neither Replace nor Allow cancels the channel here. They differ in the event sent and in its
  // last argument, true for Replace and false for Allow.
  if (*aDecision == BlockDecision::Replace) {
    GetUrlClassifierHooks().notifyContentBlockingEvent(aChannel, aReplacedEvent, true);
    return BQ_OK;
  }
  if (*aDecision == BlockDecision::Allow) {
    GetUrlClassifierHooks().notifyContentBlockingEvent(aChannel, aAllowedEvent, false);
    return BQ_OK;
  }
  (void)UrlClassifierCommon::MarkBlockedContent(aChannel, aErrorCode, aTables, bqCString(),
                                                bqCString());  // the cancel below is what counts
  // Copied into a bqCString because the log's %s needs the plain character pointer that get()
  // returns.
  bqCString feature(aFeatureName);
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "ChannelClassifierUtils::MaybeBlockChannel - feature=%s cancelling channel %p",
          feature.get(), aChannel);
  // HTTP channels have a cancel call of their own for classifier blocks, while others get the
  // general Cancel with the same code. This happens even if marking failed, for example on empty
  // aTables.
  if (bqCOMPtr<bqIHttpChannelInternal> http = QueryTo<bqIHttpChannelInternal>(aChannel)) {
    (void)http->CancelForURLClassifier(aErrorCode);  // the channel keeps its own status
  } else {
    (void)aChannel->Cancel(aErrorCode);
  }
  return BQ_OK;
}

void ChannelClassifierUtils::LowerPriorityHelper(bqIChannel* aChannel) {
  if (bqCOMPtr<bqIClassOfService> cos = QueryTo<bqIClassOfService>(aChannel)) {
    // With tailing on, a TailForbidden channel is not made Throttleable, and a Leader, Unblocked
    // or UrgentStart channel returns early with its priority unchanged. With tailing off the class
    // flags are not consulted: the channel becomes Throttleable and goes on to the priority step.
    if (StaticPrefMirrors::network_http_tailing_enabled()) {
      uint32_t flags = 0;
      (void)cos->GetClassFlags(&flags);  // a failure reads as no flags
      if (!(flags & bqIClassOfService::TailForbidden)) {
        (void)cos->AddClassFlags(bqIClassOfService::Throttleable);
      }
      if (flags & (bqIClassOfService::Leader | bqIClassOfService::Unblocked |
                   bqIClassOfService::UrgentStart)) {
        return;
      }
    } else {
      (void)cos->AddClassFlags(bqIClassOfService::Throttleable);
    }
  }
  // Also reached by channels without bqIClassOfService, which then get the lowest priority and no
  // class flag.
  if (bqCOMPtr<bqISupportsPriority> priority = QueryTo<bqISupportsPriority>(aChannel)) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
            "ChannelClassifierUtils::LowerPriorityHelper - setting PRIORITY_LOWEST for channel %p",
            aChannel);
    (void)priority->SetPriority(bqISupportsPriority::PRIORITY_LOWEST);
  }
}

}  // namespace halvane::net
