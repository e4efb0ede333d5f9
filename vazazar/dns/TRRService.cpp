/*
 * Decides whether lookups may use DNS-over-HTTPS, picks the server address, keeps the names that
 * must not use it, and probes the server to confirm it works. Init, preference changes, network
 * notices and repeated failures feed HandleInput, which resets or advances the confirmation state;
 * a probe's answer comes back through CompleteLookup and OnProbeResult, and Enabled turns state
 * and mode into a yes or no. mServiceLock covers the active address, the exclusion sets and the
 * confirmation steps, mBlocklistLock the temporary blocklist. Where both are held, mServiceLock is
 * taken first. Init must come first, and "kelcom-shutdown-threads" undoes its registrations.
 */
#include "vazazar/dns/TRRService.h"

#include <stdio.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/HostsFileParser.h"
#include "vazazar/dns/TRR.h"
#include "vazazar/dns/TRRQuery.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sTRRServiceLog("bqHostResolver");
#define LOG(...) HLV_LOG(sTRRServiceLog, halvane::LogLevel::Debug, __VA_ARGS__)

// A plain pointer that holds no reference. Init stores the service here, and shutdown clears the
// slot only if it still holds that same service, so an instance that has since taken over stays in
// place.
std::atomic<TRRService*> sInstance{nullptr};
// Shared by all instances, so the hosts file is requested once per process however often the mode
// changes or a service is created; only the testing reset permits another load.
std::atomic<bool> sHostsFileRequested{false};
// Row and column select the telemetry label. The row follows the mode; the column is 0 for an
// unlisted host, or the index in kProviderHosts plus one. ProviderLabel reads them without a lock,
// hence the atomics.
std::atomic<uint32_t> sLabelRow{0};
std::atomic<uint32_t> sLabelColumn{0};

// The null entry ends the list, because RegisterCallbacks is given no count. These names need
// their own registration since the "network.trr." prefix does not cover them.
const char* const kObservedNames[] = {"doh-rollout.uri", "doh-rollout.mode", nullptr};

// Preference changes arrive as the "bqPref:changed" notification with the name as data.
void OnTRRPrefChanged(const char* aPrefName, void* aService) {
  // Widens the name one character at a time; Observe narrows it back the same way before ReadPrefs
  // compares it, so the round trip keeps plain ASCII names intact.
  std::u16string name(aPrefName, aPrefName + strlen(aPrefName));
  (void)static_cast<TRRService*>(aService)->Observe(nullptr, "bqPref:changed", name.c_str());
}

bqIEventTarget* NoSocketThread() { return nullptr; }
// A negative value means the state is not known: Init then leaves mCaptiveIsPassed false, and
// Observe does not overwrite mPortalState.
int32_t NoCaptivePortal() { return -1; }
// Returning false tells callers that the output arguments were not filled, so the current suffix
// list and network ID stay as they are.
bool NoNetworkLink(std::vector<std::string>*, std::string*) { return false; }
// Fails without calling the callback. That is what the caller relies on when it deletes the
// closure itself after a failure.
bqresult NoProxyLookup(const std::string&, void (*)(void*, bqresult, const std::string&), void*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
void NoEvent(const char* aName, const std::vector<TRREventExtra>&) {
  (void)aName;
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry events");
}
// With this default ResultLetter never reports 'o', and goes on to classify a failure by its
// status.
bool AssumeConnectivity() { return true; }
void NoContentProcesses(const std::string&) {}
bool NoParentalControls(bool) {
  HLV_NOTE_MISSING_NEIGHBOUR("the HTTP layer (parental-control state)");
  return false;
}

// constinit makes the table ready at compile time, so a hook can be read before any dynamic
// initializer has run. Each slot has a default, so callers need no null checks.
constinit halvane::Seam<TRRHooks> sTRRSeam({
    .socketThread = NoSocketThread,
    .captivePortalState = NoCaptivePortal,
    .networkLinkInfo = NoNetworkLink,
    .proxyConfigLookup = NoProxyLookup,
    .recordEvent = NoEvent,
    .hasConnectivity = AssumeConnectivity,
    .sendTRRDomain = NoContentProcesses,
    .parentalControlsEnabled = NoParentalControls,
});

// A preference that cannot be read gives an empty string, so callers treat it just like one that
// is set to empty.
std::string ReadString(const char* aPref) {
  bqCString value;
  if (BQ_FAILED(Preferences::GetCStringInto(aPref, value))) return std::string();
  return std::string(value.get(), value.Length());
}

// The cast makes negative values huge, so -1 fails the range test like 6 does and maps to
// MODE_TRROFF. 1 and 4 map there too; 0, 2, 3 and 5 pass through unchanged.
uint32_t MapMode(int32_t aValue) {
  const uint32_t v = uint32_t(aValue);
  if (v == 1 || v == 4 || v > 5) return MODE_TRROFF;
  return v;
}

// Text made only of blanks becomes empty. The test for npos has to come first, since substr would
// throw on that position.
std::string Trim(const std::string& aText) {
  const char* kSpace = " \t\r\n";
  const size_t begin = aText.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  const size_t end = aText.find_last_not_of(kSpace);
  return aText.substr(begin, end - begin + 1);
}

std::atomic<int32_t (*)()> sBlocklistClock{nullptr};

// Whole seconds, taken from the testing clock if one is set. KT_Now counts microseconds, hence the
// division. Blocklist entries are stored and compared in this unit.
int32_t NowSeconds() {
  if (int32_t(*clock)() = sBlocklistClock.load()) return clock();
  return int32_t(KT_Now() / 1000000);
}

// The order of the names must match the numeric values of ConfirmationState, since the state is
// used directly as the index; a value above 5 gives an empty name.
const char* StateName(uint32_t aState) {
  static const char* const kNames[] = {
      "CONFIRM_OFF",    "CONFIRM_TRYING_OK",     "CONFIRM_OK",
      "CONFIRM_FAILED", "CONFIRM_TRYING_FAILED", "CONFIRM_DISABLED"};
  return aState <= 5 ? kNames[aState] : "";
}

// Carries the state by value to the main thread. Several changes in a row therefore notify
// observers of each state, not several times of the latest one.
class NotifyConfirmationState final : public RunnableBase {
 public:
  explicit NotifyConfirmationState(uint32_t aState) : mState(aState) {}
  bqresult Run() override {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      const std::string name = StateName(mState);
      const std::u16string data(name.begin(), name.end());
      (void)obs->NotifyObservers(nullptr, "network:trr-confirmation", data.c_str());
    }
    return BQ_OK;
  }

 private:
  uint32_t mState;
};

}  // namespace

halvane::Seam<TRRHooks>& TRRSeam() { return sTRRSeam; }

// The label table's provider hosts: six public DNS-over-HTTPS resolvers, the default first.
const char* const TRRService::kProviderHosts[6] = {
    "dns.quad9.net",       "dns.google",      "doh.opendns.com",
    "dns.adguard-dns.com", "doh.mullvad.net", "dns.nextdns.io",
};

TRRService::TRRService() = default;

// Shutdown also unregisters; doing it here covers a service that is destroyed without having
// received that notification.
TRRService::~TRRService() {
  LOG("Exiting TRRService\n");
  Unregister(this);
}

bqresult NewTRRService(RefPtr<ResolverTRRService>* aService) {
  *aService = new TRRService();
  return BQ_OK;
}

// Both accepted identifiers yield the same bqIObserver pointer, with a reference added that the
// caller must release. Any other identifier sets the result to null.
bqresult TRRService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIObserver::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIObserver*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t TRRService::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

// The decision uses the value returned by fetch_sub; reading mRefCnt again could let two threads
// both see zero. Acquire-release ordering makes other threads' earlier writes visible before the
// delete.
uint32_t TRRService::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

TRRService* TRRService::Instance() { return sInstance.load(); }

void TRRService::SetBlocklistClockForTesting(int32_t (*aNow)()) { sBlocklistClock = aNow; }

void TRRService::ResetHostsFileRequestedForTesting() { sHostsFileRequested = false; }

// A second call returns BQ_OK and does nothing, so observers and callbacks are registered once per
// service. mStarted is not reset by shutdown, so a service cannot be started again.
bqresult TRRService::Init(bool aNativeHTTPSQueries) {
  if (mStarted) return BQ_OK;
  mStarted = true;
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    for (const char* topic :
         {"network:captive-portal-connectivity", "captive-portal-login", "clear-private-data",
          "browser:purge-session-history", "network:link-status-changed",
          "network:dns-suffix-list-updated", "kelcom-shutdown-threads", "application-foreground"}) {
      (void)obs->AddObserver(this, topic, false);  // a refused topic is only not heard
    }
  }
  // The registrations are dropped again on "kelcom-shutdown-threads".
  (void)Preferences::RegisterCallback(OnTRRPrefChanged, bqDependentCString("network.trr."), this,
                                      CallbackMatch::Prefix);  // no store: nothing to observe
  (void)Preferences::RegisterCallbacks(OnTRRPrefChanged, kObservedNames, this,
                                       CallbackMatch::Exact);
  // Whatever thread runs Init is taken as the main thread: state notifications and
  // InitTRRConnectionInfo are dispatched to it later.
  mMainThread = BQ_GetCurrentThread();
  // The instance slot and mNativeHTTPSQueries must be set before ReadPrefs. ApplyModePrefs tests
  // that flag when it decides on loading the hosts file, and the loader's callback finds the
  // service through Instance().
  TRRService* previous = sInstance.exchange(this);
  (void)previous;
  Register(this);
  mNativeHTTPSQueries = aNativeHTTPSQueries;
  ReadPrefs(nullptr);
  {
    // ReadPrefs ran with mConfirmationStarted still false, so choosing the address started no
    // probe. The first one starts here, once mode, address and confirmation name are all known.
    halvane::detail::MutexAutoLock lock(mServiceLock);
    mConfirmationStarted = true;
    HandleInput(ConfirmationInput::ContextInit);
  }
  const int32_t portal = GetTRRHooks().captivePortalState();
  // If the portal already counts as passed, the next connectivity notice does not feed
  // PortalConnectivity into the confirmation.
  mCaptiveIsPassed = portal == 1 || portal == 2;
  mParentalControls = GetTRRHooks().parentalControlsEnabled(false);
  std::vector<std::string> suffixes;
  std::string networkID;
  if (GetTRRHooks().networkLinkInfo(&suffixes, &networkID)) ReplaceSuffixList(suffixes);
  if (!StaticPrefMirrors::network_trr_parse_on_socket_thread()) {
    bqCOMPtr<bqIThread> thread;
    if (BQ_FAILED(BQ_NewNamedThread(bqDependentCString("TRR Background"), getter_AddRefs(thread),
                                    nullptr))) {
      return BQ_ERROR_FAILURE;
    }
    mBackgroundThread = thread.get();
  }
  LOG("Initialized TRRService\n");
  return BQ_OK;
}

// Rereads only the settings that depend on aName. A null name matches every group, which is how
// Init loads everything at once.
void TRRService::ReadPrefs(const char* aName) {
  auto named = [&](std::initializer_list<const char*> aNames) {
    if (!aName) return true;
    for (const char* name : aNames) {
      if (strcmp(name, aName) == 0) return true;
    }
    return false;
  };
  bool clearCache = false;
  if (named({"network.trr.mode", "doh-rollout.mode"})) {
    const uint32_t old = mMode;
    ApplyModePrefs();
    const uint32_t now = mMode;
    // Only a move from a mode that uses the service to MODE_NATIVEONLY or MODE_TRROFF counts; a
    // switch between those two leaves the cache alone. The old mode is read before ApplyModePrefs
    // overwrites it.
    clearCache = (now == MODE_NATIVEONLY || now == MODE_TRROFF) && old != MODE_NATIVEONLY &&
                 old != MODE_TRROFF;
  }
  if (named({"network.trr.uri", "network.trr.default_provider_uri", "doh-rollout.uri",
             "network.trr.ohttp.uri", "network.trr.use_ohttp"})) {
    ReloadURIPrefs();
  }
  if (named({"network.trr.credentials"})) {
    halvane::detail::MutexAutoLock lock(mServiceLock);
    mCredentials = ReadString("network.trr.credentials");
  }
  if (named({"network.trr.confirmationNS"})) {
    halvane::detail::MutexAutoLock lock(mServiceLock);
    std::string ns = ReadString("network.trr.confirmationNS");
    // At startup an empty preference keeps the name the member already has. When the preference
    // itself changes to empty, the name falls back to "example.com".
    if (!ns.empty() || aName) mConfirmationNS = ns.empty() ? "example.com" : ns;
    LOG("confirmationNS = %s", mConfirmationNS.c_str());
  }
  if (named({"network.trr.bootstrapAddr"})) {
    halvane::detail::MutexAutoLock lock(mServiceLock);
    mBootstrapAddress = ReadString("network.trr.bootstrapAddr");
    // Answers cached under the old bootstrap address may be stale, but the first load at startup
    // has nothing to invalidate.
    if (aName) clearCache = true;
  }
  if (named({"network.trr.excluded-domains", "network.trr.builtin-excluded-domains"})) {
    halvane::detail::MutexAutoLock lock(mServiceLock);
    mPrefExcluded.clear();
    AddExcludedDomainsFromPref("network.trr.excluded-domains");
    AddExcludedDomainsFromPref("network.trr.builtin-excluded-domains");
    clearCache = true;
  }
  if (named({"network.trr.force_http3_first"})) {
    std::string uri;
    CurrentURI(uri);
    AsyncCreateTRRConnectionInfo(uri);
  }
  // The exclusion branch sets clearCache at startup too; the test of aName keeps that first pass
  // from clearing anything.
  if (aName && clearCache && StaticPrefMirrors::network_trr_clear_cache_on_pref_change()) {
    ClearDNSCache();
  }
}

void TRRService::ClearDNSCache() {
  if (RefPtr<DNSService> dns = DNSService::GetDNSServiceAnyThread()) {
    (void)dns->ClearCache(true);  // a service without a resolver holds nothing to clear
  }
}

void TRRService::NotifyTopic(const char* aTopic) {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(nullptr, aTopic, nullptr);  // observers' failures are theirs
  }
}

// network.trr.mode decides unless it is absent or 0, in which case doh-rollout.mode does. For
// example, 3 with a rollout of 2 gives 3, while 0 with a rollout of 2 gives 2.
void TRRService::ApplyModePrefs() {
  int32_t value = 0;
  if (BQ_FAILED(Preferences::GetIntInto("network.trr.mode", &value))) value = 0;
  const uint32_t prefMode = MapMode(value);
  uint32_t newMode = prefMode;
  if (prefMode == 0) {
    int32_t rollout = 0;
    if (BQ_FAILED(Preferences::GetIntInto("doh-rollout.mode", &rollout))) rollout = 0;
    newMode = MapMode(rollout);
  }
  if (newMode != mMode) {
    LOG("TRR Mode changed from %d to %d", mMode.load(), newMode);
    mMode = newMode;
    NotifyTopic("network:trr-mode-changed");
    // The label takes prefMode, not the effective mode, so a mode that came from doh-rollout.mode
    // carries no suffix.
    SetLabelMode(prefMode);
  }
  const uint32_t mode = mMode;
  // Runs even when the mode is unchanged, because native HTTPS queries alone are enough to need
  // the hosts file names. The flag is set before loading so that later calls skip it.
  if (!sHostsFileRequested &&
      (mode == MODE_TRRFIRST || mode == MODE_TRRONLY || mNativeHTTPSQueries)) {
    sHostsFileRequested = true;
    LoadHostsFile();
  }
}

// Turns each subscribed notification into settings, exclusions or a confirmation input. Methods
// that take mServiceLock themselves, such as ReadPrefs and ReselectPrefURI, are called outside the
// locked blocks.
bqresult TRRService::Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) {
  (void)aSubject;
  LOG("TRR::Observe() topic=%s\n", aTopic);
  const std::string data =
      aData ? std::string(aData, aData + std::char_traits<char16_t>::length(aData)) : std::string();
  if (strcmp(aTopic, "bqPref:changed") == 0) {
    // MaybeSetPrivateURI sets this flag when an address change has replaced the probe. PrefChanged
    // is then skipped, so one preference change does not restart the confirmation twice.
    mURIChangeTouchedConfirmation = false;
    ReadPrefs(data.c_str());
    halvane::detail::MutexAutoLock lock(mServiceLock);
    // Closing comes before PrefChanged because it clears the trigger, network ID and first-attempt
    // time, which MaybeConfirm then fills in for the new context.
    CloseContext("pref-change");
    if (!mURIChangeTouchedConfirmation) HandleInput(ConfirmationInput::PrefChanged);
  } else if (strcmp(aTopic, "captive-portal-login") == 0) {
    LOG("TRRservice in captive portal\n");
    mCaptiveIsPassed = false;
    halvane::detail::MutexAutoLock lock(mServiceLock);
    mPortalState = 3;
  } else if (strcmp(aTopic, "network:captive-portal-connectivity") == 0) {
    LOG("TRRservice captive portal was %s\n", data.c_str());
    const int32_t portal = GetTRRHooks().captivePortalState();
    halvane::detail::MutexAutoLock lock(mServiceLock);
    if (portal >= 0) mPortalState = uint32_t(portal);
    // Only the first connectivity notice after a login page, or after a start without a passed
    // portal, counts. Repeated notices find the flag set and leave a running probe alone.
    if (!mCaptiveIsPassed) HandleInput(ConfirmationInput::PortalConnectivity);
    mCaptiveIsPassed = true;
  } else if (strcmp(aTopic, "clear-private-data") == 0 ||
             strcmp(aTopic, "browser:purge-session-history") == 0) {
    ClearBlocklist();
  } else if (strcmp(aTopic, "network:dns-suffix-list-updated") == 0 ||
             strcmp(aTopic, "network:link-status-changed") == 0) {
    std::vector<std::string> suffixes;
    std::string networkID;
    if (GetTRRHooks().networkLinkInfo(&suffixes, &networkID)) ReplaceSuffixList(suffixes);
    if (strcmp(aTopic, "network:link-status-changed") == 0) {
      {
        // The block ends before ReselectPrefURI because MaybeSetPrivateURI takes mServiceLock
        // again.
        halvane::detail::MutexAutoLock lock(mServiceLock);
        if (data == "down") CloseContext("network-down");
        if (data == "changed") CloseContext("network-change");
      }
      // A detected address belongs to the network it was found on, so a link change returns to the
      // choice made by preferences. This precedes NetworkUp, so a probe started there is for the
      // reselected address.
      if (mURIFromDetection) ReselectPrefURI();
      if (data == "up") {
        halvane::detail::MutexAutoLock lock(mServiceLock);
        HandleInput(ConfirmationInput::NetworkUp);
      }
    }
  } else if (strcmp(aTopic, "kelcom-shutdown-threads") == 0) {
    // Set first, so that a late suffix update through ReplaceSuffixList is ignored from here on.
    mShuttingDown = true;
    {
      halvane::detail::MutexAutoLock lock(mServiceLock);
      CloseContext("shutdown");
      // With mTask null, a probe that still answers fails the comparison in OnProbeResult and
      // changes nothing.
      mTask = nullptr;
      if (mRetryTimer) (void)mRetryTimer->Cancel();  // nothing may fire after shutdown
      mRetryTimer = nullptr;
    }
    // The thread is shut down after mServiceLock is released, since work still running on it, such
    // as a probe ending in OnProbeResult, may need that lock.
    if (RefPtr<bqIEventTarget> thread = std::move(mBackgroundThread)) {
      if (bqCOMPtr<bqIThread> asThread = QueryTo<bqIThread>(thread.get())) {
        (void)asThread->Shutdown();  // a thread that is already gone needs no shutdown
      }
    }
    TRRService* self = this;
    (void)sInstance.compare_exchange_strong(self, nullptr);  // only our own slot is cleared
    Unregister(this);
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
      for (const char* topic : {"network:captive-portal-connectivity", "captive-portal-login",
                                "clear-private-data", "browser:purge-session-history",
                                "network:link-status-changed", "network:dns-suffix-list-updated",
                                "kelcom-shutdown-threads", "application-foreground"}) {
        (void)obs->RemoveObserver(this, topic);  // an unknown registration is nothing to undo
      }
    }
    (void)Preferences::UnregisterCallback(OnTRRPrefChanged, bqDependentCString("network.trr."),
                                          this, CallbackMatch::Prefix);  // gone with the store
    (void)Preferences::UnregisterCallbacks(OnTRRPrefChanged, kObservedNames, this,
                                           CallbackMatch::Exact);
  }
  return BQ_OK;
}

// The first matching rule wins. A disabled request or MODE_TRROFF always refuses; a TRR_ONLY_MODE
// request passes whatever the confirmation says; the remaining requests depend on the state, which
// is read once so that all tests see the same value.
bool TRRService::Enabled(uint32_t aRequestMode) {
  const uint32_t state = mState.load();
  if (aRequestMode == TRR_DISABLED_MODE || mMode == MODE_TRROFF) {
    LOG("TRR service not enabled - off or disabled");
    return false;
  }
  if (aRequestMode == TRR_ONLY_MODE || state == CONFIRM_OK) {
    LOG("TRR service enabled - confirmed or trr_only request");
    return true;
  }
  // A request may ask for TRR first even though the service's own mode is different. No
  // confirmation result is required then.
  if (aRequestMode == TRR_FIRST_MODE && mMode != MODE_TRRFIRST) {
    LOG("TRR service enabled - trr_first request");
    return true;
  }
  if (state == CONFIRM_DISABLED) {
    LOG("TRRService service enabled - confirmation is disabled");
    return true;
  }
  LOG("TRRService::Enabled mConfirmation.mState=%d mCaptiveIsPassed=%d\n", state,
      int(mCaptiveIsPassed.load()));
  // CONFIRM_OK has already returned true above, so with this preference on, all cases that get
  // here are refused until a probe succeeds.
  if (StaticPrefMirrors::network_trr_wait_for_confirmation()) return state == CONFIRM_OK;
  if (StaticPrefMirrors::network_trr_attempt_when_retrying_confirmation()) {
    return state == CONFIRM_OK || state == CONFIRM_TRYING_OK || state == CONFIRM_TRYING_FAILED;
  }
  // A probe that started from a good state still lets requests through, while one that started
  // from CONFIRM_FAILED does not, unless the preference above allows it.
  return state == CONFIRM_OK || state == CONFIRM_TRYING_OK;
}

void TRRService::CurrentURI(std::string& aURI) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  aURI = mActiveURI;
}

bqresult TRRService::CurrentCredentials(std::string& aCredentials) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  aCredentials = mCredentials;
  return BQ_OK;
}

// MODE_TRRONLY is tested first, so strict fallback has no effect on the timeout in that mode.
uint32_t TRRService::RequestTimeoutMs() {
  if (mMode == MODE_TRRONLY) {
    return uint32_t(StaticPrefMirrors::network_trr_request_timeout_mode_trronly_ms());
  }
  if (StaticPrefMirrors::network_trr_strict_native_fallback()) {
    return uint32_t(StaticPrefMirrors::network_trr_strict_fallback_request_timeout_ms());
  }
  return uint32_t(StaticPrefMirrors::network_trr_request_timeout_ms());
}

// Can return null, for example when the socket thread hook has no thread. Callers still build the
// request then, but do not dispatch it.
RefPtr<bqIEventTarget> TRRService::TaskTargetThread(bool aWithLock) {
  (void)aWithLock;  // the thread fields are written before the service is shared
  if (mUseMainThread) return mMainThread;
  if (StaticPrefMirrors::network_trr_parse_on_socket_thread()) {
    return RefPtr<bqIEventTarget>(GetTRRHooks().socketThread());
  }
  return mBackgroundThread;
}

// The request runs on the thread it was created with, not on the current TaskTargetThread, so a
// preference change in between does not move it. A null request or thread is returned as an error.
bqresult TRRService::DispatchRequest(TRR* aRequest) {
  if (!aRequest) return BQ_ERROR_INVALID_ARG;
  bqIEventTarget* target = aRequest->TaskThread();
  if (!target) return BQ_ERROR_FAILURE;
  return target->Dispatch(RefPtr<bqIRunnable>(aRequest), bqIEventTarget::DISPATCH_NORMAL);
}

// ---- Provider label

std::string TRRService::ProviderLabel() {
  // Column 2 with row 2 gives "dns.google_3": the column is one above the table index, and row 2
  // stands for mode 3. Column 0 gives "(other)", with the same suffixes.
  const uint32_t row = sLabelRow.load();
  const uint32_t column = sLabelColumn.load();
  std::string label = column == 0 ? "(other)" : kProviderHosts[column - 1];
  if (row == 1) label += "_2";
  if (row == 2) label += "_3";
  return label;
}

void TRRService::SetLabelMode(uint32_t aMode) { sLabelRow = aMode == 2 ? 1 : aMode == 3 ? 2 : 0; }

void TRRService::SetLabelProvider(const std::string& aHost) {
  uint32_t column = 0;
  for (uint32_t i = 0; i < 6; ++i) {
    if (aHost == kProviderHosts[i]) column = i + 1;
  }
  // A host that matches no entry leaves column 0, so the label goes back to "(other)" instead of
  // keeping the previous provider.
  sLabelColumn = column;
}

// ---- Exclusions and the temporary blocklist

void TRRService::AddExcludedDomainsFromPref(const char* aPref) {
  // The caller holds mServiceLock and has cleared mPrefExcluded, because two preferences add to
  // the same set. "a.com, b.com" is cut at index 5, giving "a.com", then from index 6, giving
  // "b.com" after trimming. A trailing comma adds an empty name, which never matches since lookups
  // only try non-empty candidates.
  const std::string value = ReadString(aPref);
  size_t start = 0;
  while (start <= value.size() && !value.empty()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string piece = Trim(value.substr(start, comma - start));
    LOG("TRRService::ReadPrefs %s host:[%s]\n", aPref, piece.c_str());
    mPrefExcluded.insert(piece);
    start = comma + 1;
  }
}

void TRRService::ReplaceSuffixList(const std::vector<std::string>& aSuffixes) {
  if (!StaticPrefMirrors::network_trr_split_horizon_mitigations() || mShuttingDown) return;
  halvane::detail::MutexAutoLock lock(mServiceLock);
  // The new list replaces the old one entirely, so suffixes of a network that was left stop
  // applying.
  mSuffixExcluded.clear();
  for (const std::string& suffix : aSuffixes) {
    LOG("TRRService adding %s to suffix list", suffix.c_str());
    mSuffixExcluded.insert(suffix);
  }
}

// Names are only added here, whereas the preference and suffix sets are cleared and rebuilt.
void TRRService::AddHostsFileNames(const std::vector<std::string>& aNames) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  for (const std::string& name : aNames) {
    LOG("Adding %s from /etc/hosts to excluded domains", name.c_str());
    mHostsFileExcluded.insert(name);
  }
}

// The read finishes in the background, possibly after shutdown, so the callback captures nothing
// and looks the service up again. It returns false if there is none.
void TRRService::LoadHostsFile() {
  ReadHostsFileInBackground([](const std::vector<std::string>& aNames) {
    TRRService* service = TRRService::Instance();
    if (!service) return false;
    service->AddHostsFileNames(aNames);
    return true;
  });
}

bool TRRService::IsExcluded(const std::string& aHost, uint32_t aRequestMode) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  return IsExcludedLocked(aHost, aRequestMode);
}

// Needs mServiceLock held. Tries the host and then each parent domain: "a.b.com" is looked up as
// "a.b.com", "b.com" and "com", so excluding "b.com" covers its subdomains but not "ab.com".
bool TRRService::IsExcludedLocked(const std::string& aHost, uint32_t aRequestMode) {
  bool checkSuffixes = true;
  if (aRequestMode == TRR_ONLY_MODE ||
      (aRequestMode == TRR_DEFAULT_MODE && mMode == MODE_TRRONLY)) {
    // When only TRR may answer, a network's DNS suffixes are honoured only if this preference says
    // so. The preference and hosts file sets apply regardless.
    checkSuffixes = StaticPrefMirrors::network_trr_exclude_dns_suffix_in_mode_trronly();
  }
  size_t start = 0;
  while (start < aHost.size()) {
    const std::string candidate = aHost.substr(start);
    if (mPrefExcluded.count(candidate)) {
      LOG("Subdomain [%s] of host [%s] Is Excluded From TRR via pref\n", candidate.c_str(),
          aHost.c_str());
      return true;
    }
    if (checkSuffixes && mSuffixExcluded.count(candidate)) {
      LOG("Subdomain [%s] of host [%s] Is Excluded From TRR via DNSSuffix domains\n",
          candidate.c_str(), aHost.c_str());
      return true;
    }
    if (mHostsFileExcluded.count(candidate)) {
      LOG("Subdomain [%s] of host [%s] Is Excluded From TRR by /etc/hosts\n", candidate.c_str(),
          aHost.c_str());
      return true;
    }
    const size_t dot = aHost.find('.', start + 1);
    if (dot == std::string::npos) return false;
    start = dot + 1;
  }
  return false;
}

// Entries are keyed by name plus origin suffix, so a block for one origin suffix does not affect
// another. With a duration of 60, an entry made at second 1000 blocks through 1059; a query at
// 1060 finds it expired and erases it.
bool TRRService::IsBlocklistedExact(const std::string& aName, const std::string& aOriginSuffix) {
  halvane::detail::MutexAutoLock lock(mBlocklistLock);
  if (mTempBlocklist.empty()) return false;
  auto entry = mTempBlocklist.find(aName + aOriginSuffix);
  if (entry == mTempBlocklist.end()) return false;
  if (NowSeconds() <
      entry->second + int32_t(StaticPrefMirrors::network_trr_temp_blocklist_duration_sec())) {
    LOG("Host [%s] is TRR blocklisted\n", aName.c_str());
    return true;
  }
  mTempBlocklist.erase(entry);
  return false;
}

// Nothing is blocked in MODE_TRRONLY. Otherwise "a.b.com" is blocked if it or "b.com" or "com" has
// a live entry. aParentsToo matters only for names without a dot.
bool TRRService::IsTemporarilyBlocked(const std::string& aHost, const std::string& aOriginSuffix,
                                      bool aPrivateBrowsing, bool aParentsToo) {
  (void)aPrivateBrowsing;
  if (!StaticPrefMirrors::network_trr_temp_blocklist()) {
    LOG("TRRService::IsTemporarilyBlocked temp blocklist disabled by pref");
    return false;
  }
  if (mMode == MODE_TRRONLY) return false;
  LOG("Checking if host [%s] is blocklisted", aHost.c_str());
  size_t dot = aHost.find('.');
  // A single-label name counts as blocked without any entry when the caller passes aParentsToo.
  if (dot == std::string::npos && aParentsToo) return true;
  if (IsBlocklistedExact(aHost, aOriginSuffix)) return true;
  std::string name = aHost;
  while (dot != std::string::npos) {
    name = name.substr(dot + 1);
    if (IsBlocklistedExact(name, aOriginSuffix)) return true;
    dot = name.find('.');
  }
  return false;
}

void TRRService::AddToBlocklist(const std::string& aHost, const std::string& aOriginSuffix,
                                bool aPrivateBrowsing, bool aParentsToo) {
  if (!StaticPrefMirrors::network_trr_temp_blocklist()) {
    LOG("TRRService::AddToBlocklist temp blocklist disabled by pref");
    return;
  }
  LOG("TRR blocklist %s\n", aHost.c_str());
  {
    halvane::detail::MutexAutoLock lock(mBlocklistLock);
    mTempBlocklist[aHost + aOriginSuffix] = NowSeconds();
  }
  const size_t dot = aHost.find('.');
  if (!aParentsToo || StaticPrefMirrors::network_trr_skip_check_for_blocked_host() ||
      dot == std::string::npos) {
    return;
  }
  const std::string parent = aHost.substr(dot + 1);
  // An already blocked parent needs no new query. aParentsToo is false here, so a single-label
  // parent such as "com" is not taken as blocked just because it has no dot.
  if (IsTemporarilyBlocked(parent, aOriginSuffix, false, false)) return;
  LOG("TRR: verify if '%s' resolves as NS\n", parent.c_str());
  RefPtr<bqIEventTarget> target = TaskTargetThread(true);
  RefPtr<TRR> check =
      new TRR(this, parent, 2, aOriginSuffix, aPrivateBrowsing, false, target.get());
  // The role makes CompleteLookup treat the answer as a verdict on the parent. A failure there
  // calls AddToBlocklist with aParentsToo false, so the check climbs one level and stops.
  check->SetRole(TRRRequestRole::BlocklistCheck);
  if (target) (void)DispatchRequest(check);  // an undispatched check leaves the parent as is
}

void TRRService::ClearBlocklist() {
  halvane::detail::MutexAutoLock lock(mBlocklistLock);
  mTempBlocklist.clear();
}

// ---- Endpoint

void TRRService::ReloadURIPrefs() {
  mUserURI = ReadString("network.trr.uri");
  mRolloutURI = ReadString("doh-rollout.uri");
  mDefaultProviderURI = ReadString("network.trr.default_provider_uri");
  mObliviousURI = ReadString("network.trr.ohttp.uri");
  ReselectPrefURI();
}

// Priority is oblivious address if enabled, user, rollout, then default provider. The detection
// flag is cleared because the address now comes from preferences.
void TRRService::ReselectPrefURI() {
  mURIFromDetection = false;
  if (StaticPrefMirrors::network_trr_use_ohttp() && !mObliviousURI.empty()) {
    (void)MaybeSetPrivateURI(mObliviousURI);
  } else if (!mUserURI.empty()) {
    (void)MaybeSetPrivateURI(mUserURI);
  } else if (!mRolloutURI.empty()) {
    (void)MaybeSetPrivateURI(mRolloutURI);
  } else {
    (void)MaybeSetPrivateURI(mDefaultProviderURI);
  }
}

// A user address or oblivious mode takes precedence over detection. The flag records whether the
// detected address actually changed the active one, so that a link change can drop it.
void TRRService::SetDetectedTrrURI(const std::string& aURI) {
  LOG("SetDetectedTrrURI(%s", aURI.c_str());
  if (!mUserURI.empty()) {
    LOG("Already has user value. Not setting URI");
    return;
  }
  if (StaticPrefMirrors::network_trr_use_ohttp()) {
    LOG("No autodetection when using OHTTP");
    return;
  }
  mURIFromDetection = MaybeSetPrivateURI(aURI);
}

// Turns a URI template into a plain address, in place. An address that is not https, or whose
// scheme cannot be read, becomes empty and is therefore not used.
void TRRService::StripURITemplate(std::string& aURI) {
  if (aURI.empty()) return;
  std::string scheme;
  if (bqIOService* io = bqIOService::Instance()) {
    bqCString extracted;
    if (BQ_SUCCEEDED(io->ExtractScheme(bqDependentCString(aURI.c_str()), extracted))) {
      scheme.assign(extracted.get(), extracted.Length());
    }
  } else {
    // Without the I/O service the scheme is read the way it would: letters up to the colon.
    const size_t colon = aURI.find(':');
    if (colon != std::string::npos) scheme = aURI.substr(0, colon);
    for (char& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
  }
  if (scheme != "https") {
    LOG("TRRService TRR URI %s is not https. Not used.\n", aURI.c_str());
    aURI.clear();
    return;
  }
  std::string working = aURI;
  for (;;) {
    const size_t open = working.find('{');
    const std::string prefix = Trim(working.substr(0, open));
    std::string rest;
    if (open != std::string::npos) {
      const size_t next = working.find('{', open + 1);
      rest = Trim(working.substr(open + 1,
                                 next == std::string::npos ? std::string::npos : next - open - 1));
    }
    if (rest.empty()) break;
    const size_t close = rest.find('}');
    std::string suffix;
    if (close != std::string::npos) {
      const size_t second = rest.find('}', close + 1);
      suffix = Trim(rest.substr(
          close + 1, second == std::string::npos ? std::string::npos : second - close - 1));
    }
    working = prefix + suffix;
  }
  aURI = working;
}

// Returns true only if the active address changed. The label, the active address and the restarted
// confirmation are updated under one lock, so no other holder of mServiceLock sees the new address
// with the old confirmation.
bool TRRService::MaybeSetPrivateURI(const std::string& aURI) {
  std::string newURI = aURI;
  LOG("MaybeSetPrivateURI(%s)", newURI.c_str());
  StripURITemplate(newURI);
  bool hadURI = false;
  std::string host;
  {
    halvane::detail::MutexAutoLock lock(mServiceLock);
    if (mActiveURI == newURI) return false;
    hadURI = !mActiveURI.empty();
    if (hadURI) {
      LOG("TRRService clearing blocklist because of change in uri service\n");
      // Entries recorded against the previous server say nothing about the new one.
      ClearBlocklist();
    }
    bqCOMPtr<bqIURI> uri;
    if (!newURI.empty() &&
        BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(newURI.c_str())))) {
      bqCString text;
      if (BQ_SUCCEEDED(uri->GetHost(text))) host.assign(text.get(), text.Length());
    }
    SetLabelProvider(host);
    mActiveURI = newURI;
    GetTRRHooks().sendTRRDomain(host);
    if (mConfirmationStarted) {
      TRR* before = mTask.get();
      HandleInput(ConfirmationInput::URIChanged);
      mURIChangeTouchedConfirmation = mTask.get() != before;
    }
  }
  // These steps wait until mServiceLock is released, since an observer of the notification may
  // call back into a method that takes it, such as CurrentURI.
  if (hadURI && StaticPrefMirrors::network_trr_clear_cache_on_pref_change()) ClearDNSCache();
  NotifyTopic("network:trr-uri-changed");
  AsyncCreateTRRConnectionInfo(newURI);
  return true;
}

// Gives the configured address for the DoH server's own name, which could not be resolved through
// that server before it is reachable. Any other host returns false with aAddress untouched.
bool TRRService::MaybeBootstrap(const std::string& aHost, std::string& aAddress) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  if (mMode == MODE_TRROFF || mBootstrapAddress.empty()) return false;
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(NewStandardURL(bqDependentCString(mActiveURI.c_str()), nullptr, nullptr, 443,
                               getter_AddRefs(uri)))) {
    LOG("TRRService::MaybeBootstrap failed to create URI!\n");
    return false;
  }
  bqCString host;
  if (BQ_FAILED(uri->GetHost(host))) return false;
  if (aHost != std::string(host.get(), host.Length())) return false;
  LOG("TRRService::MaybeBootstrap: use %s instead of %s\n", mBootstrapAddress.c_str(),
      aHost.c_str());
  aAddress = mBootstrapAddress;
  return true;
}

// Before the first successful build there is nothing to refresh, so changes are ignored until
// InitTRRConnectionInfo has started one.
void TRRService::AsyncCreateTRRConnectionInfo(const std::string& aURI) {
  LOG("TRRServiceBase::AsyncCreateTRRConnectionInfo mTRRConnectionInfoInited=%d",
      int(mTRRConnectionInfoInited.load()));
  if (mTRRConnectionInfoInited) AsyncCreateTRRConnectionInfoInternal(aURI);
}

namespace {

// Keeps the service alive and remembers the address while the proxy lookup is pending.
struct ProxyLookupClosure {
  RefPtr<TRRService> service;
  std::string uri;
};

}  // namespace

void TRRService::AsyncCreateTRRConnectionInfoInternal(const std::string& aURI) {
  // Cleared first, so that requests made during the lookup do not get connection information for
  // the previous address.
  SetDefaultTRRConnectionInfo(nullptr);
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aURI.c_str())))) return;
  auto* closure = new ProxyLookupClosure{this, aURI};
  // A started lookup passes ownership of the closure to OnProxyLookupDone. A hook that returns
  // failure must therefore not call the callback as well, or the closure would be freed twice.
  if (BQ_FAILED(GetTRRHooks().proxyConfigLookup(aURI, OnProxyLookupDone, closure))) {
    delete closure;  // no lookup started: the connection information stays null
  }
}

void TRRService::OnProxyLookupDone(void* aClosure, bqresult aStatus, const std::string& aProxy) {
  // Takes back ownership, so each of the returns below frees the closure and drops its reference
  // to the service.
  std::unique_ptr<ProxyLookupClosure> closure(static_cast<ProxyLookupClosure*>(aClosure));
  TRRService* self = closure->service;
  if (BQ_FAILED(aStatus)) {
    self->SetDefaultTRRConnectionInfo(nullptr);
    return;
  }
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(closure->uri.c_str())))) {
    self->SetDefaultTRRConnectionInfo(nullptr);
    return;
  }
  bqCString scheme, host, username;
  int32_t port = -1;
  if (BQ_FAILED(uri->GetScheme(scheme)) || BQ_FAILED(uri->GetAsciiHost(host)) ||
      BQ_FAILED(uri->GetPort(&port))) {
    self->SetDefaultTRRConnectionInfo(nullptr);
    return;
  }
  if (BQ_FAILED(uri->GetUsername(username))) {
    LOG("Failed to get username for aURI(%s)", closure->uri.c_str());
  }
  const bool https = std::string(scheme.get(), scheme.Length()) == "https";
  if (port == -1) port = https ? 443 : 80;
  // The alternative-service mapping (HTTP/2 or HTTP/3 first) belongs to the HTTP connection
  // layer; without it there is no mapping, and the plain information is the answer.
  RefPtr<bqHttpConnectionInfo> info =
      RefPtr<bqHttpConnectionInfo>::dont_AddRef(bqHttpConnectionInfo::Create(
          std::string(host.get(), host.Length()), port, "",
          std::string(username.get(), username.Length()), aProxy, https, false));
  self->SetDefaultTRRConnectionInfo(info);
  // Set only after a successful build; after a failure, InitTRRConnectionInfo without aForce will
  // still try again.
  self->mTRRConnectionInfoInited = true;
}

void TRRService::SetDefaultTRRConnectionInfo(bqHttpConnectionInfo* aInfo) {
  LOG("TRRService::SetDefaultTRRConnectionInfo aConnInfo=%s",
      aInfo ? aInfo->HashKey().c_str() : "none");
  halvane::detail::MutexAutoLock lock(mConnInfoLock);
  mConnectionInfo = aInfo;
}

RefPtr<bqHttpConnectionInfo> TRRService::DefaultConnectionInfo() {
  halvane::detail::MutexAutoLock lock(mConnInfoLock);
  return mConnectionInfo;
}

void TRRService::InitTRRConnectionInfo(bool aForce) {
  if (!aForce && mTRRConnectionInfoInited) return;
  // Away from the main thread the call is repeated there, with a reference that keeps the service
  // alive until it runs. The check above is then made again, so two queued calls without aForce
  // need not both build.
  if (mMainThread && !mMainThread->IsOnCurrentThread()) {
    RefPtr<TRRService> self = this;
    (void)mMainThread->Dispatch(
        RefPtr<bqIRunnable>(
            NewRunnableFunction("TRRService::InitTRRConnectionInfo",
                                [self, aForce] { self->InitTRRConnectionInfo(aForce); })),
        bqIEventTarget::DISPATCH_NORMAL);  // a main thread in shutdown builds nothing
    return;
  }
  LOG("TRRServiceBase::InitTRRConnectionInfo");
  std::string uri;
  CurrentURI(uri);
  AsyncCreateTRRConnectionInfoInternal(uri);
}

void TRRService::OnProxyConfigChanged() {
  LOG("TRRService::OnProxyConfigChanged");
  std::string uri;
  CurrentURI(uri);
  AsyncCreateTRRConnectionInfo(uri);
}

bool TRRService::GetHttp3FirstForServer(const std::string& aServer) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  // find is used instead of the index operator, which would add an entry for each server asked
  // about. An unknown server gives false.
  auto entry = mH3FirstServers.find(aServer);
  const bool result = entry != mH3FirstServers.end() && entry->second;
  LOG("GetHttp3FirstForServer %s %d", aServer.c_str(), int(result));
  return result;
}

void TRRService::SetHttp3FirstForServer(const std::string& aServer, bool aValue) {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  LOG("SetHttp3FirstForServer %s %d", aServer.c_str(), int(aValue));
  mH3FirstServers[aServer] = aValue;
}

// ---- Confirmation

char TRRService::ResultLetter(bqresult aLookupStatus, bqresult aChannelStatus) {
  // '+' and '-' mean the channel worked and the lookup succeeded or failed. Without connectivity
  // the letter is 'o' whatever the status; then come 't' for a timeout, 'd' for an unknown host,
  // 'n' for the matching status module, and '?' for the rest.
  if (BQ_SUCCEEDED(aChannelStatus)) return BQ_SUCCEEDED(aLookupStatus) ? '+' : '-';
  if (!GetTRRHooks().hasConnectivity()) return 'o';
  if (aChannelStatus == BQ_ERROR_NET_TIMEOUT_EXTERNAL) return 't';
  if (aChannelStatus == BQ_ERROR_UNKNOWN_HOST) return 'd';
  if (((uint32_t(aChannelStatus) >> 16) & 0x1FFF) == 0x4B) return 'n';
  return '?';
}

// The new state is visible to Enabled at once, while observers hear of it later, on the main
// thread.
void TRRService::SetState(ConfirmationState aState) {
  LOG("ConfirmationContext::SetState %u", uint32_t(aState));
  mState = aState;
  if (mMainThread) {
    (void)mMainThread->Dispatch(RefPtr<bqIRunnable>(new NotifyConfirmationState(aState)),
                                bqIEventTarget::DISPATCH_NORMAL);  // no observers at shutdown
  }
}

// Forgets the probe, timer, delay and failure count, then derives the starting state from mode and
// preferences. Needs mServiceLock held. An outstanding probe is not cancelled; its answer no
// longer matches mTask and is dropped.
void TRRService::ResetState() {
  mTask = nullptr;
  if (bqCOMPtr<bqITimer> timer = std::move(mRetryTimer)) {
    (void)timer->Cancel();  // a fired timer has nothing left to cancel
  }
  mArmedDelayMs = 0;
  mRetryDelayMs = uint32_t(StaticPrefMirrors::network_trr_retry_timeout_ms());
  mFailureCount = 0;
  const uint32_t mode = mMode;
  ConfirmationState state;
  if (mode == MODE_NATIVEONLY || mode == MODE_TRROFF) {
    LOG("TRR is disabled. mConfirmation.mState -> CONFIRM_OFF");
    state = CONFIRM_OFF;
  } else if (mode == MODE_TRRONLY) {
    LOG("TRR_ONLY_MODE. mConfirmation.mState -> CONFIRM_DISABLED");
    state = CONFIRM_DISABLED;
  } else if (mConfirmationNS == "skip") {
    LOG("mConfirmationNS == skip. mConfirmation.mState -> CONFIRM_DISABLED");
    state = CONFIRM_DISABLED;
  } else if (StaticPrefMirrors::network_trr_start_confirmation_in_failed_state()) {
    LOG("mConfirmation.mState -> CONFIRM_FAILED");
    state = CONFIRM_FAILED;
  } else {
    LOG("mConfirmation.mState -> CONFIRM_OK");
    state = CONFIRM_OK;
  }
  SetState(state);
}

// Starts a probe unless confirmation is off, disabled or already running, so at most one is
// current. Needs mServiceLock held. CONFIRM_FAILED becomes CONFIRM_TRYING_FAILED and other states
// become CONFIRM_TRYING_OK, which Enabled treats differently.
void TRRService::MaybeConfirm(const char* aReason) {
  const uint32_t mode = mMode;
  if (mode == MODE_NATIVEONLY || mode == MODE_TRROFF || mState == CONFIRM_DISABLED || mTask) {
    LOG("TRRService:MaybeConfirm(%s) mode=%d, mTask=%p mState=%d\n", aReason, mode, mTask.get(),
        mState.load());
    return;
  }
  LOG("maybeConfirm(%s) starting confirmation test %s %s\n", aReason, mActiveURI.c_str(),
      mConfirmationNS.c_str());
  if (mState == CONFIRM_FAILED) {
    LOG("mConfirmation.mState -> CONFIRM_TRYING_FAILED");
    SetState(CONFIRM_TRYING_FAILED);
  } else {
    LOG("mConfirmation.mState -> CONFIRM_TRYING_OK");
    SetState(CONFIRM_TRYING_OK);
  }
  if (bqCOMPtr<bqITimer> timer = std::move(mRetryTimer)) {
    (void)timer->Cancel();  // a fired timer has nothing left to cancel
  }
  mArmedDelayMs = 0;
  RefPtr<bqIEventTarget> target = TaskTargetThread(false);
  const bool fresh = mState == CONFIRM_TRYING_FAILED ||
                     StaticPrefMirrors::network_trr_retry_on_recoverable_errors();
  mTask = new TRR(this, mConfirmationNS, 2, std::string(), false, fresh, target.get());
  mTask->SetTimeoutMs(uint32_t(StaticPrefMirrors::network_trr_confirmation_timeout_ms()));
  mTask->SetRole(TRRRequestRole::Confirmation);
  std::vector<std::string> suffixes;
  std::string networkID;
  if (GetTRRHooks().networkLinkInfo(&suffixes, &networkID)) mNetworkID = networkID;
  // Time and trigger are kept from the first attempt, so the report covers all retries of one
  // context. CloseContext clears both.
  if (mFirstAttemptTime.IsNull()) mFirstAttemptTime = DNSNow();
  if (mTriggerReason.empty()) mTriggerReason = aReason;
  LOG("Dispatching confirmation task: %p", mTask.get());
  if (target) (void)DispatchRequest(mTask);  // an undispatched probe waits for the next reset
}

// The one place that maps events to confirmation steps; callers hold mServiceLock. Inputs that
// make the old result meaningless reset first and then probe, while retries keep the present
// state.
void TRRService::HandleInput(ConfirmationInput aInput) {
  switch (aInput) {
    case ConfirmationInput::ContextInit:
      ResetState();
      MaybeConfirm("context-init");
      break;
    case ConfirmationInput::PrefChanged:
      ResetState();
      MaybeConfirm("pref-change");
      break;
    case ConfirmationInput::RetryTimerFired:
      if (mState == CONFIRM_FAILED) MaybeConfirm("confirmation-retry");
      break;
    case ConfirmationInput::TooManyFailures: {
      // Set outright because MaybeConfirm fills in the trigger only when it is empty. CloseContext
      // adds the failure letters to its report only for this trigger.
      mTriggerReason = "failed-lookups";
      const uint32_t count = mFailureCount % 32;
      mFailedLookupsText.assign(mFailureLetters, count);
      MaybeConfirm("failed-lookups");
      break;
    }
    case ConfirmationInput::RetryRequested:
      MaybeConfirm("retry-trr");
      break;
    case ConfirmationInput::URIChanged:
      ResetState();
      MaybeConfirm("uri-change");
      break;
    case ConfirmationInput::PortalConnectivity:
      // Only a failed or unfinished confirmation is worth repeating after a portal; CONFIRM_OK
      // stays, as do the off and disabled states.
      if (mState == CONFIRM_FAILED || mState == CONFIRM_TRYING_FAILED ||
          mState == CONFIRM_TRYING_OK) {
        ResetState();
        MaybeConfirm("cp-connectivity");
      }
      break;
    case ConfirmationInput::NetworkUp:
      if (mState != CONFIRM_OK) {
        ResetState();
        MaybeConfirm("network-up");
      }
      break;
    case ConfirmationInput::ProbeSucceeded:
      mRetryDelayMs = uint32_t(StaticPrefMirrors::network_trr_retry_timeout_ms());
      SetState(CONFIRM_OK);
      mTask = nullptr;
      break;
    case ConfirmationInput::ProbeFailed:
      SetState(CONFIRM_FAILED);
      mTask = nullptr;
      LOG("Setting timer to reconfirm %u", mRetryDelayMs);
      // The timer is armed before the delay is doubled, so the first retry uses the base value.
      // With a base of 100 and a maximum of 350, successive failures wait 100, 200, 350 and 350
      // ms.
      ArmRetryTimer();
      {
        const uint32_t doubled = mRetryDelayMs * 2;
        const uint32_t max = uint32_t(StaticPrefMirrors::network_trr_max_retry_timeout_ms());
        mRetryDelayMs = max < doubled ? max : doubled;
      }
      break;
  }
}

void TRRService::ArmRetryTimer() {
  if (bqCOMPtr<bqITimer> old = std::move(mRetryTimer)) {
    (void)old->Cancel();  // replaced by the new one
  }
  mArmedDelayMs = mRetryDelayMs;
  RefPtr<bqTimer> timer = NewTimerObject();
  if (timer && BQ_SUCCEEDED(timer->InitWithNamedFuncCallback(OnRetryTimer, this, mRetryDelayMs,
                                                             bqITimer::TYPE_ONE_SHOT,
                                                             "TRRService::ConfirmationContext"))) {
    mRetryTimer = timer.get();
  }
}

// Takes mServiceLock itself, so it must not be called with the lock held.
void TRRService::OnRetryTimer(bqITimer* aTimer, void* aClosure) {
  auto* self = static_cast<TRRService*>(aClosure);
  halvane::detail::MutexAutoLock lock(self->mServiceLock);
  // A timer that was replaced or cancelled while its callback waited for the lock no longer
  // matches and must not start a probe.
  if (aTimer != self->mRetryTimer.get()) return;
  self->mRetryTimer = nullptr;
  self->mArmedDelayMs = 0;
  if (self->mState == CONFIRM_FAILED) self->MaybeConfirm("confirmation-retry");
}

// Reports the attempts made since the last close, if there were any, and starts a new context.
// Needs mServiceLock held.
void TRRService::CloseContext(const char* aReason) {
  if (mAttempts != 0) {
    std::string results;
    // The letters form a ring of 32. After 34 attempts start is 2: slots 2 to 31 hold attempts 3
    // to 32 and slots 0 and 1 hold 33 and 34, so joining the two parts lists them oldest first.
    if (mAttempts > 32) {
      const uint32_t start = mAttempts % 32;
      results.assign(mAttemptLetters + start, 32 - start);
      results.append(mAttemptLetters, start);
    } else {
      results.assign(mAttemptLetters, mAttempts);
    }
    char portal[16];
    snprintf(portal, sizeof(portal), "%i", int(mPortalState));
    char time[64];
    snprintf(time, sizeof(time), "%f",
             mFirstAttemptTime.IsNull() ? 0.0 : double(DNSNow() - mFirstAttemptTime) / 1e6);
    std::vector<TRREventExtra> extras = {
        {"attemptCount", std::to_string(mAttempts)},
        {"captivePortal", portal},
        {"contextReason", mContextReason},
    };
    if (mTriggerReason == "failed-lookups") {
      extras.push_back({"failedLookups", mFailedLookupsText});
    }
    extras.push_back({"networkID", mNetworkID});
    extras.push_back({"results", results});
    extras.push_back({"time", time});
    extras.push_back({"trigger", mTriggerReason});
    extras.push_back({"value", std::to_string(mState.load())});
    GetTRRHooks().recordEvent("networkDns.trrConfirmationContext", extras);
  }
  mAttempts = 0;
  mNetworkID.clear();
  mFirstAttemptTime = TimeStamp();
  // Stored for the next report: contextReason there says why that context began, not why it ended.
  mContextReason = aReason;
  mTriggerReason.clear();
  mFailedLookupsText.clear();
  mRetryDelayMs = uint32_t(StaticPrefMirrors::network_trr_retry_timeout_ms());
}

// Accepts only the answer of the current probe in a trying state, so a late answer from before a
// reset has no effect.
void TRRService::OnProbeResult(bqresult aStatus, TRR* aRequest) {
  bool confirmed = false;
  {
    halvane::detail::MutexAutoLock lock(mServiceLock);
    if (aRequest != mTask.get() ||
        (mState != CONFIRM_TRYING_OK && mState != CONFIRM_TRYING_FAILED)) {
      return;
    }
    // Everything needed from the request is read before HandleInput, which drops the service's
    // reference to it.
    const char letter = ResultLetter(aStatus, aRequest->ChannelStatus());
    mAttemptLetters[mAttempts % 32] = letter;
    ++mAttempts;
    mLastSkipReason = aRequest->SkipReason();
    mLastStatus = uint32_t(aRequest->ChannelStatus());
    HandleInput(BQ_FAILED(aStatus) ? ConfirmationInput::ProbeFailed
                                   : ConfirmationInput::ProbeSucceeded);
    confirmed = mState == CONFIRM_OK;
    // Closed after the input is handled, so the report carries CONFIRM_OK. A failed probe leaves
    // the context open, and its retries add to the same report.
    if (confirmed) CloseContext("success");
    LOG("TRRService finishing confirmation test %s %d %X\n", mActiveURI.c_str(), mState.load(),
        uint32_t(aStatus));
  }
  // A newly confirmed server gets a fresh chance for hosts that failed before. The lock is already
  // released here.
  if (confirmed) ClearBlocklist();
  GetDNSHooks().accumulate("dns.trrNsVerfified", ProviderLabel().c_str(),
                           confirmed ? "true" : "false", 1);
}

// Counts failed requests in a row and asks for a new confirmation when there are too many. Only
// the channel status matters: a server that replies that a name does not exist is still working.
void TRRService::RecordTRRStatus(TRR* aRequest) {
  const bqresult channelStatus = aRequest->ChannelStatus();
  const char* label = BQ_SUCCEEDED(channelStatus)                      ? "Fine"
                      : channelStatus == BQ_ERROR_NET_TIMEOUT_EXTERNAL ? "Timeout"
                                                                       : "Bad";
  GetDNSHooks().accumulate("dns.trrSuccess", ProviderLabel().c_str(), label, 1);

  const uint32_t mode = mMode;
  // No confirmation runs in MODE_TRRONLY, so the last reason and status are taken from ordinary
  // requests instead.
  if (mode == MODE_TRRONLY) {
    mLastSkipReason = aRequest->SkipReason();
    mLastStatus = uint32_t(channelStatus);
  }
  if (BQ_SUCCEEDED(channelStatus)) {
    LOG("TRRService::RecordTRRStatus channel success");
    mFailureCount = 0;
    return;
  }
  // Failures matter only while the server is believed good. Once the limit starts a probe the
  // state leaves CONFIRM_OK, so further failures are not counted while it runs.
  if (mode != MODE_TRRFIRST || mState != CONFIRM_OK) return;
  if (StaticPrefMirrors::network_trr_retry_on_recoverable_errors()) {
    LOG("TRRService not counting failures when retry is enabled");
    return;
  }
  mFailureLetters[mFailureCount % 32] = ResultLetter(BQ_OK, channelStatus);
  const uint32_t fails = ++mFailureCount;
  LOG("TRRService::RecordTRRStatus fails=%u", fails);
  if (fails >= uint32_t(StaticPrefMirrors::network_trr_max_fails())) {
    LOG("TRRService had %u failures in a row\n", fails);
    halvane::detail::MutexAutoLock lock(mServiceLock);
    HandleInput(ConfirmationInput::TooManyFailures);
  }
}

// Leaves any state but CONFIRM_OK alone, since the others are off, disabled, probing or waiting
// for the retry timer. It does not reset, so the failure count and delay are kept.
void TRRService::RetryTRRConfirm() {
  if (mState != CONFIRM_OK) return;
  LOG("TRRService::RetryTRRConfirm triggering confirmation");
  halvane::detail::MutexAutoLock lock(mServiceLock);
  MaybeConfirm("retry-trr");
}

// Works on a copy of the address, so no lock is held while parsing. An empty or unusable address
// gives an empty host.
std::string TRRService::CurrentURIHost() {
  std::string current;
  CurrentURI(current);
  bqCOMPtr<bqIURI> uri;
  bqCString host;
  if (current.empty() ||
      BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(current.c_str()))) ||
      BQ_FAILED(uri->GetHost(host))) {
    return std::string();
  }
  return std::string(host.get(), host.Length());
}

void TRRService::ReloadParentalControlEnabled() {
  mParentalControls = GetTRRHooks().parentalControlsEnabled(true);
}

bqresult TRRService::StartQuery(HostResolverCallbacks* aResolver, HostRecord* aRecord,
                                TRR* aPushed, RefPtr<TRRQueryBase>* aQuery) {
  RefPtr<TRRQuery> query = new TRRQuery(aResolver, aRecord);
  // Returns early with the error if the lookup does not start; aQuery is then left unchanged and
  // the local reference frees the query.
  BQ_TRY(query->StartLookup(aPushed));
  *aQuery = query.get();
  return BQ_OK;
}

bqresult TRRService::RequestChannelStatus(TRR* aRequest) {
  return aRequest ? aRequest->ChannelStatus() : BQ_OK;
}

uint32_t TRRService::LastConfirmationSkipReason() { return mLastSkipReason.load(); }
bqresult TRRService::LastConfirmationStatus() { return bqresult(mLastStatus.load()); }

// Receives answers only to the service's own requests, the blocklist check and the probe; the role
// set before dispatch tells them apart.
uint32_t TRRService::CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                                    bool aPrivateBrowsing, const std::string& aOriginSuffix,
                                    uint32_t aSkipReason, TRR* aRequest) {
  (void)aRecord, (void)aSkipReason;
  switch (aRequest->Role()) {
    case TRRRequestRole::BlocklistCheck: {
      // A failed query may come without address data, so the name is then taken from the request.
      const std::string name = aAddrInfo ? aAddrInfo->Hostname() : aRequest->Host();
      if (BQ_FAILED(aStatus)) {
        LOG("TRR says %s doesn't resolve as NS!\n", name.c_str());
        AddToBlocklist(name, aOriginSuffix, aPrivateBrowsing, false);
      } else {
        LOG("TRR verified %s to be fine!\n", name.c_str());
      }
      break;
    }
    case TRRRequestRole::Confirmation:
      OnProbeResult(aStatus, aRequest);
      break;
    case TRRRequestRole::Lookup:
      break;
  }
  return 0;
}

uint32_t TRRService::RetryDelayMsForTesting() {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  return mRetryDelayMs;
}

uint32_t TRRService::ArmedRetryDelayMsForTesting() {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  return mArmedDelayMs;
}

void TRRService::FireRetryTimerForTesting() {
  bqCOMPtr<bqITimer> timer;
  {
    // The timer is copied under the lock, which is released before OnRetryTimer takes it again.
    // Passing the current timer satisfies that method's identity check.
    halvane::detail::MutexAutoLock lock(mServiceLock);
    timer = mRetryTimer;
  }
  if (timer) OnRetryTimer(timer, this);
}

RefPtr<TRR> TRRService::ConfirmationTaskForTesting() {
  halvane::detail::MutexAutoLock lock(mServiceLock);
  return mTask;
}

}  // namespace halvane::net
