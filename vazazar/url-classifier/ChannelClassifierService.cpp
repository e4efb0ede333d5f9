/*
 * Gives registered observers a say before a protection feature blocks a channel. DecideBeforeBlock
 * is the way in: when the singleton exists and has listeners, it wraps the channel, a reason code
 * and the matched tables in one BlockedChannelInfo and passes that object to the listeners in
 * registration order. They answer by calling Replace or Allow on the object, and its state after
 * the last listener becomes the result. The singleton sits in a file-level pointer that
 * GetSingleton fills and a shutdown entry clears, so a decision asked for before creation or after
 * that clearing is plain Block.
 */
#include "vazazar/url-classifier/ChannelClassifierService.h"

#include <span>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqIIdentChannel.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"
#include "vazazar/url-classifier/UrlClassifierLog.h"

namespace halvane::net {

namespace {

// Null until GetSingleton creates the service, and null again once ServiceClearer has run;
// DecideBeforeBlock answers Block in both states.
RefPtr<ChannelClassifierService> sChannelClassifierService;

// Added to the shutdown list when the service is created. Dropping this reference frees the
// service and its listener references, unless some caller still holds the service.
class ServiceClearer final : public ShutdownListEntry {
 public:
  void Shutdown() override { sChannelClassifierService = nullptr; }
};

// A failed GetSpec is not reported to the caller: aOut then holds the bracketed placeholder, so
// the result need not parse as a URL.
void AssignSpecAsUtf16(bqIURI* aURI, bqAString& aOut) {
  bqCString spec;
  if (BQ_FAILED(aURI->GetSpec(spec))) {
    spec.AssignLiteral("[bqIURI::GetSpec failed]");
  }
  AssignUtf8AsUtf16(aOut, std::span<const char>(spec.get(), spec.Length()));
}

// The tests run in order and the first match wins. A name that none of the four features claims is
// reported as TRACKING_PROTECTION, so a further feature needs its own test here to be told apart.
uint8_t ReasonForFeature(const bqACString& aFeatureName) {
  if (UrlClassifierFeatureTrackingProtection::IsFeatureName(aFeatureName)) {
    return bqIUrlClassifierBlockedChannel::TRACKING_PROTECTION;
  }
  if (UrlClassifierFeatureSocialTrackingProtection::IsFeatureName(aFeatureName)) {
    return bqIUrlClassifierBlockedChannel::SOCIAL_TRACKING_PROTECTION;
  }
  if (UrlClassifierFeatureFingerprintingProtection::IsFeatureName(aFeatureName)) {
    return bqIUrlClassifierBlockedChannel::FINGERPRINTING_PROTECTION;
  }
  if (UrlClassifierFeatureCryptominingProtection::IsFeatureName(aFeatureName)) {
    return bqIUrlClassifierBlockedChannel::CRYPTOMINING_PROTECTION;
  }
  return bqIUrlClassifierBlockedChannel::TRACKING_PROTECTION;
}

}  // namespace

// ---- BlockedChannelInfo -----------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(BlockedChannelInfo, bqIUrlClassifierBlockedChannel)

BlockedChannelInfo::BlockedChannelInfo(bqIChannel* aChannel, uint8_t aReason,
                                       const bqACString& aTables)
    : mChannel(aChannel), mReason(aReason), mTables(aTables) {}

bqresult BlockedChannelInfo::GetReason(uint8_t* aReason) {
  if (!aReason) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aReason = mReason;
  return BQ_OK;
}

bqresult BlockedChannelInfo::GetTables(bqACString& aTables) {
  aTables.AssignString(mTables);
  return BQ_OK;
}

bqresult BlockedChannelInfo::GetUrl(bqAString& aUrl) {
  bqCOMPtr<bqIURI> uri;
  if (BQ_SUCCEEDED(mChannel->GetURI(getter_AddRefs(uri))) && uri) {
    AssignSpecAsUtf16(uri, aUrl);
  }
  return BQ_OK;
}

// Tab and browser ids belong to the browsing contexts, which this tree does not have yet.
bqresult BlockedChannelInfo::GetTabId(uint64_t* aTabId) {
  return aTabId ? BQ_ERROR_FAILURE : BQ_ERROR_INVALID_ARG;
}

bqresult BlockedChannelInfo::GetChannelId(uint64_t* aChannelId) {
  if (!aChannelId) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aChannelId = 0;
  if (bqCOMPtr<bqIIdentChannel> ident = QueryTo<bqIIdentChannel>(mChannel)) {
    (void)ident->GetChannelId(aChannelId);  // 0 stays when it has none
  }
  return BQ_OK;
}

bqresult BlockedChannelInfo::GetIsPrivateBrowsing(bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = ChannelUsesPrivateBrowsing(mChannel);
  return BQ_OK;
}

bqresult BlockedChannelInfo::GetTopLevelUrl(bqAString& aUrl) {
  bqCOMPtr<bqIURI> top;
  // No top-level URI is an error here, whereas GetUrl returns BQ_OK and leaves its argument
  // untouched when the channel yields no URI.
  if (BQ_FAILED(UrlClassifierCommon::GetTopLevelWindowURI(mChannel, getter_AddRefs(top))) || !top) {
    return BQ_ERROR_FAILURE;
  }
  AssignSpecAsUtf16(top, aUrl);
  return BQ_OK;
}

bqresult BlockedChannelInfo::GetBrowserId(uint64_t* aBrowserId) {
  return aBrowserId ? BQ_ERROR_FAILURE : BQ_ERROR_INVALID_ARG;
}

bqresult BlockedChannelInfo::GetChannel(bqIChannel** aChannel) {
  if (!aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The copy takes its own reference and forget() hands that one to the caller, who must release
  // it; mChannel stays set for later calls.
  bqCOMPtr<bqIChannel> channel = mChannel;
  *aChannel = channel.forget();
  return BQ_OK;
}

bqresult BlockedChannelInfo::Replace() {
  HLV_LOG(gUrlClassifierLog, LogLevel::Info, "ChannelClassifierService: replace channel %p",
          mChannel.get());
  // Overwrites any earlier answer, as Allow does, so the last call on the object wins.
  mDecision = BlockDecision::Replace;
  return BQ_OK;
}

bqresult BlockedChannelInfo::Allow() {
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "ChannelClassifierService: allow loading the channel %p", mChannel.get());
  mDecision = BlockDecision::Allow;
  return BQ_OK;
}

// ---- ChannelClassifierService -----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ChannelClassifierService, bqIChannelClassifierService)

RefPtr<ChannelClassifierService> ChannelClassifierService::GetSingleton() {
  // Checked before the pointer, since the clearer has reset it by the end of this phase and a late
  // call would otherwise build a new service.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownFinal)) {
    return nullptr;
  }
  if (!sChannelClassifierService) {
    sChannelClassifierService = new ChannelClassifierService();
    // Inside the creation branch, so one clearer is registered for each instance created.
    AddToShutdownPhaseList(new ServiceClearer(), ShutdownPhase::KelcomShutdownFinal);
  }
  return sChannelClassifierService;
}

bqresult ChannelClassifierService::Create(const bqIID& aIID, void** aResult) {
  RefPtr<ChannelClassifierService> service = GetSingleton();
  if (!service) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return service->QueryInterface(aIID, aResult);
}

bqresult ChannelClassifierService::AddListener(bqIObserver* aObserver) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Duplicates are not filtered: an observer added twice is notified twice and needs two
  // RemoveListener calls.
  mListeners.AppendElement(bqCOMPtr<bqIObserver>(aObserver));
  return BQ_OK;
}

// Removes the first match only. An unknown or null observer matches nothing and still gives BQ_OK.
bqresult ChannelClassifierService::RemoveListener(bqIObserver* aObserver) {
  for (uint32_t i = 0; i < mListeners.Length(); ++i) {
    if (mListeners[i] == aObserver) {
      mListeners.RemoveElementAt(i);
      break;
    }
  }
  return BQ_OK;
}

BlockDecision ChannelClassifierService::DecideBeforeBlock(bqIChannel* aChannel,
                                                          const bqACString& aFeatureName,
                                                          const bqACString& aTables) {
  // No instance is created here: without one nobody can be listening.
  RefPtr<ChannelClassifierService> service = sChannelClassifierService;
  // The local reference taken above keeps the service alive while listeners run, even if the
  // global pointer is cleared meanwhile.
  if (!service || service->mListeners.IsEmpty()) {
    return BlockDecision::Block;
  }
  return service->Notify(aChannel, aFeatureName, aTables);
}

BlockDecision ChannelClassifierService::Notify(bqIChannel* aChannel, const bqACString& aFeatureName,
                                               const bqACString& aTables) {
  RefPtr<BlockedChannelInfo> info =
      new BlockedChannelInfo(aChannel, ReasonForFeature(aFeatureName), aTables);
  // The listeners registered when the notification starts; a listener may add or remove
  // listeners while it runs.
  bqTArray<bqCOMPtr<bqIObserver>> listeners;
  listeners.AppendElements(mListeners.Elements(), mListeners.Length());
  BlockDecision decision = BlockDecision::Block;
  for (const bqCOMPtr<bqIObserver>& listener : listeners) {
    (void)listener->Observe(static_cast<bqIUrlClassifierBlockedChannel*>(info.get()),
                            "urlclassifier-before-block-channel",
                            nullptr);  // the decision is read from the object
    // All listeners share one info object, so a later one sees and can override an earlier answer.
    // If the first calls Allow and the second does nothing, the result is Allow; if the second
    // calls Replace, it is Replace.
    decision = info->Decision();
  }
  return decision;
}

}  // namespace halvane::net
