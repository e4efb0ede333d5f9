/*
 * Holds a channel suspended while the URI classifier checks its principal, then acts on the
 * answer. Start runs StartInternal, which sorts out loads that need no check, asks the classifier,
 * suspends the channel and begins to watch for network teardown. The wait ends in
 * OnClassifyComplete or in Observe, whichever comes first. mSuspendedChannel records that a Resume
 * is owed, and both clear it before acting, so one suspension gets one Resume. The list of skipped
 * hosts is shared by all instances and follows its preference until shutdown.
 */
#include "vazazar/url-classifier/bqChannelClassifier.h"

#include <string_view>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/url-classifier/UrlClassifierCommon.h"
#include "vazazar/url-classifier/UrlClassifierLog.h"

namespace halvane::net {

namespace {

constexpr const char kClassifiedKey[] = "wirrel:classified";
constexpr const char kNetTeardown[] = "profile-change-net-teardown";
constexpr const char kSkipHostnamesPref[] = "urlclassifier.skipHostnames";

// The lower-cased "urlclassifier.skipHostnames", created on first use and freed at
// KelcomShutdownFinal.
bqCString* sSkipHostnames = nullptr;

// Replaces the whole list on a change, and a failed read empties it so that no stale hosts remain.
// It writes through sSkipHostnames without a null check, so the string must exist for as long as
// this callback is registered. Lower case matters because IsSkippedHost compares exactly and
// StartInternal lower-cases the host.
void OnSkipHostnamesChanged(const char*, void*) {
  if (BQ_FAILED(Preferences::GetCStringInto(kSkipHostnamesPref, *sSkipHostnames))) {
    sSkipHostnames->Truncate();
  }
  sSkipHostnames->ToLowerCaseASCIIInPlace();
}

class SkipHostnamesHolder final : public ShutdownListEntry {
 public:
  // The callback is unregistered before the string is deleted; in the other order a preference
  // change could write through a dangling pointer.
  void Shutdown() override {
    (void)Preferences::UnregisterCallback(OnSkipHostnamesChanged,
                                          bqDependentCString(kSkipHostnamesPref), nullptr,
                                          CallbackMatch::Exact);  // gone with the store
    delete sSkipHostnames;
    sSkipHostnames = nullptr;
  }
};

// The string is allocated before the callback is registered, since the callback dereferences it.
// The direct call then loads the current value, so the first caller already sees the list. The
// returned reference points at the shared string, whose contents change with the preference.
const bqCString& SkipHostnames() {
  if (!sSkipHostnames) {
    sSkipHostnames = new bqCString();
    (void)Preferences::RegisterCallback(OnSkipHostnamesChanged,
                                        bqDependentCString(kSkipHostnamesPref), nullptr,
                                        CallbackMatch::Exact);  // empty without a store
    OnSkipHostnamesChanged(kSkipHostnamesPref, nullptr);
    AddToShutdownPhaseList(new SkipHostnamesHolder(), ShutdownPhase::KelcomShutdownFinal);
  }
  return *sSkipHostnames;
}

bool IsSkippedHost(const bqCString& aList, const bqCString& aHost) {
  std::string_view list(aList.get(), aList.Length());
  std::string_view host(aHost.get(), aHost.Length());
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    const size_t first = entry.find_first_not_of("\t\n\r ");
    if (first != std::string_view::npos) {
      // The length is last - first + 1: for " ab " the first kept index is 1 and the last 2, which
      // gives 2 characters. The last index is always found here, because the check above has shown
      // that a non-blank character exists.
      entry = entry.substr(first, entry.find_last_not_of("\t\n\r ") - first + 1);
      if (entry == host) {
        return true;
      }
    }
    // Without a comma the entry was the whole remainder, so the list becomes empty and the loop
    // ends.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// Gives null when the channel does no caching or has no cache token to offer. Reading and writing
// the classified mark both go through here, so callers must check the result.
bqCOMPtr<bqICacheEntry> CacheEntryOf(bqIChannel* aChannel) {
  bqCOMPtr<bqICachingChannel> caching = QueryTo<bqICachingChannel>(aChannel);
  bqCOMPtr<bqISupports> token;
  if (!caching || BQ_FAILED(caching->GetCacheToken(getter_AddRefs(token)))) {
    return nullptr;
  }
  return QueryTo<bqICacheEntry>(token);
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqChannelClassifier, bqIURIClassifierCallback, bqIObserver)

bqChannelClassifier::bqChannelClassifier(bqIChannel* aChannel) : mChannel(aChannel) {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "bqChannelClassifier::bqChannelClassifier [this=%p]", this);
}

bqChannelClassifier::~bqChannelClassifier() {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "bqChannelClassifier::~bqChannelClassifier [this=%p]", this);
}

void bqChannelClassifier::Start() {
  // A failure is completed with BQ_OK so that a load which was not checked goes on. As
  // mSuspendedChannel is still false, OnClassifyComplete neither marks, cancels nor resumes, and
  // only lets go of the channel and the observer.
  if (BQ_FAILED(StartInternal())) {
    (void)OnClassifyComplete(BQ_OK, bqCString(), bqCString(), bqCString());  // drops the channel
  }
}

bool bqChannelClassifier::HasBeenClassified() {
  bqCOMPtr<bqICachingChannel> caching = QueryTo<bqICachingChannel>(mChannel);
  bool fromCache = false;
  // The mark counts only for a load served from the cache; a load from the network is classified
  // even if its entry carries a mark from before.
  if (!caching || BQ_FAILED(caching->IsFromCache(&fromCache)) || !fromCache) {
    return false;
  }
  bqCOMPtr<bqICacheEntry> entry = CacheEntryOf(mChannel);
  bqCString mark;
  return entry && BQ_SUCCEEDED(entry->GetMetaDataElement(kClassifiedKey, mark)) &&
         mark.EqualsLiteral("1");
}

bqresult bqChannelClassifier::StartInternal() {
  bqresult status = BQ_OK;
  bqresult rv = mChannel->GetStatus(&status);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A load that has already failed needs no check, and its own status is passed back as the error.
  if (BQ_FAILED(status)) {
    return status;
  }
  if (HasBeenClassified()) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIURI> uri;
  rv = mChannel->GetURI(getter_AddRefs(uri));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!uri) {
    return BQ_ERROR_UNEXPECTED;
  }
  bool isAbout = false;
  if (BQ_SUCCEEDED(uri->SchemeIs("about", &isAbout)) && isAbout) {
    return BQ_ERROR_UNEXPECTED;
  }
  // One of these flags is enough to leave the URI unchecked. A failure to read a flag also ends
  // the start, with that error.
  for (uint32_t flag :
       {bqIProtocolHandler::URI_DANGEROUS_TO_LOAD, bqIProtocolHandler::URI_IS_LOCAL_FILE,
        0x100u /* URI_IS_UI_RESOURCE */, 0x1000u /* URI_IS_LOCAL_RESOURCE */}) {
    bool has = false;
    rv = BQ_URIChainHasFlags(uri, flag, &has);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (has) {
      return BQ_ERROR_UNEXPECTED;
    }
  }
  const bqCString& skipHosts = SkipHostnames();
  if (!skipHosts.IsEmpty()) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "bqChannelClassifier::StartInternal - entitylisted hostnames = %s [this=%p]",
            skipHosts.get(), this);
    bqCString host;
    // A URI without a host cannot be on the list, so it goes on to classification instead of being
    // skipped.
    if (BQ_SUCCEEDED(uri->GetHost(host)) && !host.IsEmpty()) {
      host.ToLowerCaseASCIIInPlace();
      if (IsSkippedHost(skipHosts, host)) {
        HLV_LOG(gUrlClassifierLog, LogLevel::Info,
                "bqChannelClassifier::StartInternal - skipping %s (entitylisted) [this=%p]",
                host.get(), this);
        return BQ_ERROR_UNEXPECTED;
      }
    }
  }
  bqCOMPtr<bqIURIClassifier> classifier;
  rv = GetUrlClassifierHooks().getURIClassifier(getter_AddRefs(classifier));
  if (rv == BQ_ERROR_FACTORY_NOT_REGISTERED) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCOMPtr<permissions::bqIPrincipal> principal;
  rv = ChannelURIPrincipal(mChannel, getter_AddRefs(principal));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (HLV_LOG_TEST(gUrlClassifierLog, LogLevel::Info) ||
      HLV_LOG_TEST(gUrlClassifierLeakLog, LogLevel::Info)) {
    std::string spec;
    (void)principal->GetAsciiSpec(spec);  // only for the log line
    if (spec.size() > kMaxLoggedSpecLength) {
      spec.resize(kMaxLoggedSpecLength);
    }
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "bqChannelClassifier::StartInternal - classifying principal %s on channel %p "
            "[this=%p]",
            spec.c_str(), mChannel.get(), this);
  }
  bool expectCallback = false;
  rv = classifier->Classify(principal, this, &expectCallback);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Without a callback nobody would resume the channel, so this must return before Suspend is
  // called.
  if (!expectCallback) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Warning,
            "bqChannelClassifier::StartInternal - not expecting callback [this=%p]", this);
    return BQ_ERROR_FAILURE;
  }
  rv = mChannel->Suspend();
  if (BQ_FAILED(rv)) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Warning,
            "bqChannelClassifier::StartInternal - couldn't suspend channel [this=%p]", this);
    return rv;
  }
  // Set only once Suspend has succeeded. If Suspend fails, Start drops the channel, and a
  // classifier answer that still arrives finds nothing to resume.
  mSuspendedChannel = true;
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "bqChannelClassifier::StartInternal - suspended channel %p [this=%p]", mChannel.get(),
          this);
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->AddObserver(this, kNetTeardown, false);  // without it no teardown cancel
  }
  return BQ_OK;
}

// Leaves the entry untouched for classifier-blocking errors. Otherwise success writes "1", the
// only value HasBeenClassified accepts, and other failures pass null in its place. It uses
// mChannel unchecked, so it must run before the channel is dropped.
void bqChannelClassifier::MarkEntryClassified(bqresult aStatus) {
  if (UrlClassifierCommon::IsClassifierBlockingError(aStatus)) {
    return;
  }
  if (HLV_LOG_TEST(gUrlClassifierLog, LogLevel::Info) ||
      HLV_LOG_TEST(gUrlClassifierLeakLog, LogLevel::Info)) {
    bqCOMPtr<bqIURI> uri;
    (void)mChannel->GetURI(getter_AddRefs(uri));  // logged as failed when missing
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "bqChannelClassifier::MarkEntryClassified - result is 0x%08x for uri %s [this=%p, "
            "channel=%p]",
            static_cast<uint32_t>(aStatus), SpecForLog(uri).get(), this, mChannel.get());
  }
  if (bqCOMPtr<bqICacheEntry> entry = CacheEntryOf(mChannel)) {
    (void)entry->SetMetaDataElement(kClassifiedKey, BQ_SUCCEEDED(aStatus) ? "1" : nullptr);
  }
}

bqresult bqChannelClassifier::OnClassifyComplete(bqresult aErrorCode, const bqACString& aList,
                                                 const bqACString& aProvider,
                                                 const bqACString& aFullHash) {
  if (mSuspendedChannel && mChannel) {
    // Cleared before any call on the channel, so that a teardown notice or second answer arriving
    // during those calls does not cancel or resume it again. A failing answer cancels first and
    // resumes afterwards, so the load does not continue in between; BQ_OK goes straight to the
    // resume.
    mSuspendedChannel = false;
    MarkEntryClassified(aErrorCode);
    if (BQ_FAILED(aErrorCode)) {
      bqCOMPtr<bqIURI> uri;
      (void)mChannel->GetURI(getter_AddRefs(uri));  // logged as failed when missing
      HLV_LOG(gUrlClassifierLog, LogLevel::Info,
              "bqChannelClassifier::OnClassifyComplete - cancelling channel %p for %s with error "
              "code 0x%08x [this=%p]",
              mChannel.get(), SpecForLog(uri).get(), static_cast<uint32_t>(aErrorCode), this);
      (void)UrlClassifierCommon::MarkBlockedContent(mChannel, aErrorCode, aList, aProvider,
                                                    aFullHash);  // the cancel is what counts
      // Only these four codes lead to a threat report; other failures cancel the channel without
      // one.
      if (aErrorCode == BQ_ERROR_MALWARE_URI || aErrorCode == BQ_ERROR_PHISHING_URI ||
          aErrorCode == BQ_ERROR_UNWANTED_URI || aErrorCode == BQ_ERROR_HARMFUL_URI) {
        (void)SendThreatHitReport(mChannel, aProvider, aList, aFullHash);  // best effort
      }
      (void)mChannel->Cancel(aErrorCode);  // the channel keeps its status
    }
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "bqChannelClassifier::OnClassifyComplete - resuming channel %p [this=%p]",
            mChannel.get(), this);
    (void)mChannel->Resume();  // a failed resume leaves the channel to its owner
  }
  // Reached with or without a suspension, so it also cleans up after a failed start.
  mChannel = nullptr;
  RemoveShutdownObserver();
  return BQ_OK;
}

void bqChannelClassifier::RemoveShutdownObserver() {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->RemoveObserver(this, kNetTeardown);  // fails when it was never added
  }
}

bqresult bqChannelClassifier::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (std::string_view(aTopic) != kNetTeardown) {
    return BQ_OK;
  }
  // Removing the observer can release the last other reference to this object; the local one keeps
  // it alive until the method returns.
  RefPtr<bqChannelClassifier> kungFuDeathGrip = this;
  // Gives up on the pending answer: the channel is cancelled and then resumed, so that it is not
  // left suspended at teardown. The cache entry gets no mark, since no verdict was reached. An
  // answer that comes later finds the flag cleared and only repeats the cleanup.
  if (mChannel && mSuspendedChannel) {
    mSuspendedChannel = false;
    (void)mChannel->Cancel(BQ_ERROR_ABORT);  // the channel keeps its status
    (void)mChannel->Resume();                // a failed resume leaves it to its owner
    mChannel = nullptr;
  }
  RemoveShutdownObserver();
  return BQ_OK;
}

bqresult bqChannelClassifier::SendThreatHitReport(bqIChannel* aChannel, const bqACString& aProvider,
                                                  const bqACString& aList,
                                                  const bqACString& aFullHash) {
  if (!aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The preference is per provider: for "example" it is
  // "browser.safebrowsing.provider.example.dataSharing.enabled". When unset it counts as false, so
  // nothing is reported, and that is returned as BQ_OK because declining to share is not an error.
  bqCString pref("browser.safebrowsing.provider.");
  pref.AppendString(aProvider);
  pref.AppendChars(".dataSharing.enabled");
  if (!Preferences::GetBoolOr(pref.get(), false)) {
    bqCString provider(aProvider);
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "bqChannelClassifier::SendThreatHitReport - data sharing disabled for %s",
            provider.get());
    return BQ_OK;
  }
  bqCOMPtr<bqIURIClassifier> classifier;
  if (BQ_FAILED(GetUrlClassifierHooks().getURIClassifier(getter_AddRefs(classifier))) ||
      !classifier) {
    return BQ_ERROR_UNEXPECTED;
  }
  return classifier->SendThreatHitReport(aChannel, aProvider, aList, aFullHash);
}

}  // namespace halvane::net
