/*
 * Runs the networking side of a process: it maps URI schemes to protocol handlers, opens channels
 * through them, decides which ports may be used, tracks whether the process is offline or without
 * connectivity, and supervises a separate socket process. Init loads the defaults, hooks up
 * preferences and observer topics, publishes the instance and goes online; later changes arrive
 * through PrefsChanged and Observe. Offline and connectivity are separate flags, and both feed the
 * same offline and online notifications. Port, scheme, handler and domain tables are guarded by
 * mLock, and preference readers build new contents before taking it to swap them in. Work for the
 * socket process is queued until a launch is reported. Once mShutdown is set, going online and
 * registering handlers are refused.
 */
#include "vazazar/base/bqIOService.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/base/bqSocketTransport.h"
#include "vazazar/base/bqSuspendableChannelWrapper.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sIOLog("bqIOService");
#define IOLOG(...) HLV_LOG(sIOLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Holds no reference. Init sets it once the members are filled, and the destructor clears it, so
// code that reads it has to cope with null.
std::atomic<bqIOService*> gIOServiceInstance{nullptr};

// Starting values, kept until a preference supplies a number inside the range that PrefsChanged
// accepts.
std::atomic<uint32_t> sDefaultSegmentCount{24};
std::atomic<uint32_t> sDefaultSegmentSize{4096};
// Last value read from the captive portal preference. SetConnectivityInternal consults it when
// connectivity comes back, without reading the preference again.
std::atomic<bool> sCaptivePortalEnabled{false};

// Written on the main thread; the decision is read elsewhere only after it was made there.
std::atomic<uint32_t> sSocketProcessCrashCount{0};
// While this is true, UseSocketProcess answers from the cached sUseSocketProcess. Clearing it
// makes the next call decide afresh, which is how reaching the crash limit takes effect.
std::atomic<bool> sUseSocketProcessChecked{false};
std::atomic<bool> sUseSocketProcess{false};

// These have to match the numbers that currentProcessType() reports, since the helpers below
// compare them directly.
constexpr uint32_t kProcessTypeContent = 2;
constexpr uint32_t kProcessTypeSocket = 8;

bool IsContentProcess() {
  return halvane::GetServicesHooks().currentProcessType() == kProcessTypeContent;
}
bool IsSocketProcess() {
  return halvane::GetServicesHooks().currentProcessType() == kProcessTypeSocket;
}
bool IsParentProcess() { return halvane::IsParentProcessType(); }

// Holds the shared side of the lock for one scope. Copying is deleted because a second object
// would unlock the same lock again.
class ReadLock {
 public:
  explicit ReadLock(halvane::RWLock& aLock) : mLock(aLock) { mLock.readLock(); }
  ~ReadLock() { mLock.readUnlock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  halvane::RWLock& mLock;
};

// Exclusive counterpart of ReadLock. Keep its scope short: lookups made from other threads wait
// for it.
class WriteLock {
 public:
  explicit WriteLock(halvane::RWLock& aLock) : mLock(aLock) { mLock.writeLock(); }
  ~WriteLock() { mLock.writeUnlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  halvane::RWLock& mLock;
};

const char16_t* BoolText(bool aValue) { return aValue ? u"true" : u"false"; }

bool IsPrefWhitespace(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\n' || aChar == '\f' || aChar == '\r';
}

// Removes whitespace everywhere, not just at the ends, so "60 00" becomes "6000" and "6000 - 6002"
// becomes "6000-6002" before the port parsers see it.
std::string StripWhitespace(std::string_view aText) {
  std::string out;
  for (char c : aText) {
    if (!IsPrefWhitespace(c)) out.push_back(c);
  }
  return out;
}

// Keeps empty items: "a,,b" yields three entries and an empty text yields one empty entry. Callers
// for which an empty entry matters have to filter it, as ParseSkipDomains does.
std::vector<std::string> SplitAtCommas(const bqACString& aText) {
  std::vector<std::string> items;
  std::string_view text(aText.Data(), aText.Length());
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // For the last item comma is npos, so the length is larger than what is left and substr simply
    // runs to the end. After a trailing comma start equals the size, which substr accepts and
    // answers with an empty view.
    items.push_back(StripWhitespace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Folds ASCII letters only and ignores the locale, so a scheme gives the same key on every system.
// Registration and lookup both use it, which makes scheme matching independent of case.
std::string Lowered(const bqACString& aScheme) {
  std::string out(aScheme.Data(), aScheme.Length());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Reads a whole item as a decimal number of at most 65535.
bool ParsePort(std::string_view aText, int32_t* aPort) {
  // Ten characters at most keep the running value at 9999999999 or below, far from overflowing the
  // 64-bit sum.
  if (aText.empty() || aText.size() > 10) return false;
  size_t i = 0;
  bool negative = false;
  if (aText[0] == '-' || aText[0] == '+') {
    negative = aText[0] == '-';
    i = 1;
  }
  // A sign with no digits after it is not a number.
  if (i == aText.size()) return false;
  int64_t value = 0;
  for (; i < aText.size(); ++i) {
    if (aText[i] < '0' || aText[i] > '9') return false;
    value = value * 10 + (aText[i] - '0');
  }
  if (negative) value = -value;
  // The upper limit is the port range, but a signed entry such as "-5" parses as -5. It has no
  // effect on AllowPort, which answers for ports of zero or less before it searches the list.
  if (value > 65535 || value < INT32_MIN) return false;
  *aPort = int32_t(value);
  return true;
}

// "begin-end" with both numbers below 65536.
bool ParsePortRange(const std::string& aItem, int32_t* aBegin, int32_t* aEnd) {
  int begin = 0;
  int end = 0;
  int consumed = 0;
  // sscanf counts only the two numbers, not %n. A single port such as "80" therefore gives 1 and
  // is refused here, and the caller then tries ParsePort.
  if (sscanf(aItem.c_str(), "%d-%d%n", &begin, &end, &consumed) != 2) return false;
  if (begin >= 65536 || end >= 65536) return false;
  *aBegin = begin;
  *aEnd = end;
  return true;
}

// Ports refused unless the protocol handler allows them. Init copies the table into mBannedPorts,
// and the two port preferences then add to that copy or remove from it.
constexpr int32_t kDefaultBannedPorts[] = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
    42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
    111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
    465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
    587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 4190,
    5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};

// Matched as prefixes and ended by the null entry. "network.security.ports." covers both the
// banned list and its override. A preference that PrefsChanged handles must be covered here, or
// later changes to it go unnoticed.
const char* const kObservedPrefs[] = {"network.security.ports.",
                                      "network.manage-offline-status",
                                      "network.buffer.cache.count",
                                      "network.buffer.cache.size",
                                      "network.captive-portal-service.enabled",
                                      "network.protocol-handler.external.",
                                      "network.url.simple_uri_unknown_schemes",
                                      "network.lna.address_space.public.override",
                                      "network.lna.address_space.private.override",
                                      "network.lna.address_space.local.override",
                                      "network.lna.skip-domains",
                                      nullptr};

// Prefixes of the preferences whose changes are passed on to the socket process. The same array is
// used to register in LaunchSocketProcess and to unregister in DestroySocketProcess, so the two
// calls stay matched.
const char* const kSocketProcessPrefs[] = {
    "media.peerconnection.",
    "network.dns.",
    "media.webrtc.enable_pq_hybrid_kex",
    "media.webrtc.send_mlkem_keyshare",
    "network.send_ODA_to_content_directly",
    "network.trr.",
    "doh-rollout.",
    "network.dns.disableIPv6",
    "network.offline-mirrors-connectivity",
    "network.disable-localhost-when-offline",
    "network.proxy.parse_pac_on_socket_process",
    "network.proxy.allow_hijacking_localhost",
    "network.proxy.testing_localhost_is_secure_when_hijacked",
    "network.connectivity-service.",
    "network.captive-portal-service.testMode",
    "network.socket.ip_addr_any.disabled",
    "network.socket.attach_mock_network_layer",
    "network.lna.enabled",
    "network.lna.blocking",
    "network.lna.address_space.private.override",
    "network.lna.address_space.public.override",
    "network.lna.websocket.enabled",
    "network.lna.local-network-to-localhost.skip-checks",
    "network.socket.forcePort",
    nullptr};

// Copied into mNeverForwardTopics by Init. AddObserver declines to set up forwarding for these
// topics.
constexpr const char* kNeverForwarded[] = {"kelcom-will-shutdown", "kelcom-shutdown",
                                           "kelcom-shutdown-threads", "profile-do-change",
                                           "network:socket-process-crashed"};

// What follows the prefix in a preference name is the scheme itself:
// "network.protocol-handler.external.foo" set to true forces "foo" to the external handler.
constexpr std::string_view kExternalPrefix = "network.protocol-handler.external.";

// Compares identity rather than pointer values. One object can be reached through several
// interface pointers with different addresses, and querying each for bqISupports gives the one
// pointer that stands for the object. Null, or a failed query, counts as different.
bool SameObject(bqISupports* aA, bqISupports* aB) {
  bqCOMPtr<bqISupports> a;
  bqCOMPtr<bqISupports> b;
  if (!aA || !aB || BQ_FAILED(CallQueryInterface(aA, getter_AddRefs(a))) ||
      BQ_FAILED(CallQueryInterface(aB, getter_AddRefs(b)))) {
    return false;
  }
  return a.get() == b.get();
}

// The address literal that aURI's innermost URI names as its host; false for a name.
bqresult InnermostHostAddress(bqIURI* aURI, NetAddr* aAddr, bool* aIsAddress) {
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  *aIsAddress = false;
  // A nested URI carries the host in its innermost part, so the wrappers are peeled off first.
  bqCOMPtr<bqIURI> innermost = BQ_GetInnermostURI(aURI);
  if (!innermost) return BQ_ERROR_INVALID_ARG;
  bqCString host;
  // Failing to read the host is an error for the caller, while a host that does not parse as an
  // address is an ordinary answer of false. Port 0 is passed on because only the address is
  // wanted.
  BQ_TRY(innermost->GetAsciiHost(host));
  *aIsAddress = BQ_SUCCEEDED(ParseNetAddr(std::string(host.Data(), host.Length()), 0, aAddr));
  return BQ_OK;
}

// Shared body of the HostnameIs... methods. The result is set to false up front, so a failure
// leaves a defined value, and aTest runs only when a literal was parsed, because addr is not
// filled in for a host name. No name lookup takes place.
template <typename Test>
bqresult HostAddressIs(bqIURI* aURI, bool* aResult, Test&& aTest) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = false;
  NetAddr addr;
  bool isAddress = false;
  BQ_TRY(InnermostHostAddress(aURI, &addr, &isAddress));
  *aResult = isAddress && aTest(addr);
  return BQ_OK;
}

}  // namespace

// ---- Creation and start-up

bqIOService::bqIOService()
    : mLastOfflineChange(KT_IntervalNow()),
      mLastConnectivityChange(KT_IntervalNow()),
      mLastLinkChange(KT_IntervalNow()) {}

bqIOService::~bqIOService() {
  // Cleared before anything else is torn down, so the static callbacks and the launch listener
  // find null from here on.
  gIOServiceInstance = nullptr;
  // The callback, list, closure and match kind repeat those given to RegisterCallbacks in Init;
  // all four identify the registration being withdrawn.
  if (Preferences::IsServiceAvailable()) {
    // Not registered when Init stopped early or the store went first.
    (void)Preferences::UnregisterCallbacks(PrefsChangedCallback, kObservedPrefs, this,
                                           CallbackMatch::Prefix);
  }
}

// The weak-reference interface is needed because Init registers this object with the observer
// service as a weakly held observer.
BQ_IMPL_QUERY_INTERFACE(bqIOService, bqIIOService, bqIObserver, bqINetUtil,
                        bqISupportsWeakReference, bqIIOServicePrivate, bqIObserverService)
BQ_IMPL_ADDREF(bqIOService)
BQ_IMPL_RELEASE(bqIOService)

RefPtr<bqIOService> bqIOService::GetInstance() {
  // Hands out a strong reference. The global itself keeps nothing alive, so the service lasts as
  // long as its holders do.
  if (bqIOService* existing = gIOServiceInstance) {
    return RefPtr<bqIOService>(existing);
  }
  // The reference is held before Init runs, because Init passes this object to other services,
  // which may add and drop references of their own.
  RefPtr<bqIOService> service = new bqIOService();
  // The instance is handed out whatever Init said, as the component constructor does.
  (void)service->Init();
  return service;
}

// Ownership of the reference moves to the caller. The cast goes through bqIIOService because the
// class has several interface bases, and the conversion to bqISupports has to name one of them.
bqISupports* bqIOService::GetForRegistry() {
  RefPtr<bqIOService> service = GetInstance();
  return static_cast<bqIIOService*>(service.forget());
}

// Borrowed pointer, and nothing is created here. It is null until Init has published the instance
// and again after destruction, so a caller that keeps it should take a reference.
bqIOService* bqIOService::Instance() { return gIOServiceInstance; }

// The order matters: built-in values first, then preferences that modify them, then observers,
// then publishing the instance, and finally the link state and going online, both of which can
// notify others.
bqresult bqIOService::Init() {
  // The TLS session-token cache is set up by its own owner once it exists.
  if (IsParentProcess() && GetNetworkHooks().hasCaptivePortalService()) {
    GetNetworkHooks().startCaptivePortal();
  }
  // Has to come before PrefsChanged, since the port preferences are applied on top of whatever
  // mBannedPorts holds.
  mBannedPorts.assign(std::begin(kDefaultBannedPorts), std::end(kDefaultBannedPorts));
  mSortedBannedPorts = mBannedPorts;
  // AllowPort searches this copy with binary_search, which needs ascending order. mBannedPorts
  // keeps the order in which ports were added.
  std::sort(mSortedBannedPorts.begin(), mSortedBannedPorts.end());

  if (Preferences::IsServiceAvailable() || Preferences::InitStaticMembers()) {
    // Without a store the defaults above stay.
    (void)Preferences::RegisterCallbacks(PrefsChangedCallback, kObservedPrefs, this,
                                         CallbackMatch::Prefix);
  }
  // A null name stands for every preference, so this one call loads them all. The
  // offline-management branch additionally waits for mLinkServiceLookedUp.
  PrefsChanged(nullptr);

  for (const char* topic : kNeverForwarded) mNeverForwardTopics.insert(topic);

  mObserverService = services::GetObserverService();
  if (mObserverService) {
    const char* topics[] = {"profile-change-net-teardown",
                            "profile-change-net-restore",
                            "profile-do-change",
                            "kelcom-shutdown",
                            "network:link-status-changed",
                            "network:networkid-changed",
                            "wake_notification"};
    // This is the class's own AddObserver. In the parent process it recognises this object and
    // records the topic in mOwnTopics, so a later forwarding request for the same topic does not
    // register it twice.
    for (const char* topic : topics) {
      (void)AddObserver(this, topic, true);  // the service works without any of them
    }
    if (IsParentProcess()) {
      (void)AddObserver(this, "profile-initial-state", true);
      (void)AddObserver(this, "sleep_notification", true);
    }
  }

  // Published before the two calls below because they can send notifications. An observer that
  // asked GetInstance for the service while this was still null would create a second one.
  gIOServiceInstance = this;
  // Done before going online, because ApplyOfflineState announces "online" only when mConnectivity
  // is set.
  InitNetworkLinkService();
  // Going online can only fail after shutdown, which cannot have happened yet.
  (void)ApplyOfflineState(false, true);
  // The DNS service is made soon after start-up rather than by the first lookup; refused only
  // during shutdown, when it is not needed.
  (void)DispatchToCurrentThreadQueue(NewRunnableFunction(
      "bqIOService::InitDNSService", [] { GetNetworkHooks().createDNSService(); }));
  return BQ_OK;
}

// ---- Preferences

void bqIOService::PrefsChangedCallback(const char* aPrefName, void* aData) {
  // aData is the this pointer that Init registered; the destructor withdraws that registration.
  static_cast<bqIOService*>(aData)->PrefsChanged(aPrefName);
}

// Applies one changed preference, or all of them for a null name. Values that cannot be read or
// fall outside their range leave the current setting in place for the scalar settings, while the
// list settings are rebuilt and become empty.
void bqIOService::PrefsChanged(const char* aPrefName) {
  const std::string_view name = aPrefName ? aPrefName : "";
  // Both helpers accept everything for a null name. The first needs the exact name; the second
  // accepts a changed name that begins with the given text, and a shorter name simply compares
  // unequal.
  auto whole = [&](std::string_view aPref) { return !aPrefName || name == aPref; };
  auto prefix = [&](std::string_view aPref) {
    return !aPrefName || name.substr(0, aPref.size()) == aPref;
  };

  // On a full load the banned list is applied before the override, so the override can take out
  // ports that the first preference has just added.
  if (whole("network.security.ports.banned")) {
    ReadPortListPref("network.security.ports.banned", false);
  }
  if (whole("network.security.ports.banned.override")) {
    ReadPortListPref("network.security.ports.banned.override", true);
  }
  // Ignored until the link service lookup is settled. The startup branch of Observe sets the flag
  // and then calls PrefsChanged with this name, so the value is picked up at that point.
  if (whole("network.manage-offline-status") && mLinkServiceLookedUp) {
    bool manage = false;
    if (BQ_SUCCEEDED(Preferences::GetBoolInto("network.manage-offline-status", &manage))) {
      IOLOG("bqIOService::PrefsChanged ManageOfflineStatus manage=%d\n", manage);
      (void)SetManageOfflineStatus(manage);  // always succeeds
    }
  }
  if (whole("network.buffer.cache.count")) {
    int32_t count = 0;
    // Checked for being positive before the cast, as a negative count would turn into a huge
    // unsigned one.
    if (BQ_SUCCEEDED(Preferences::GetIntInto("network.buffer.cache.count", &count)) && count > 0) {
      sDefaultSegmentCount = uint32_t(count);
    }
  }
  if (whole("network.buffer.cache.size")) {
    int32_t size = 0;
    // The size must stay below 1 MiB: 1048575 is accepted, while 1048576 leaves the old size in
    // place.
    if (BQ_SUCCEEDED(Preferences::GetIntInto("network.buffer.cache.size", &size)) && size > 0 &&
        size < 1024 * 1024) {
      sDefaultSegmentSize = uint32_t(size);
    }
  }
  if (whole("network.captive-portal-service.enabled")) {
    bool enabled = false;
    if (BQ_SUCCEEDED(
            Preferences::GetBoolInto("network.captive-portal-service.enabled", &enabled))) {
      sCaptivePortalEnabled = enabled;
      // The service is started or stopped at once, besides the value being remembered for later
      // connectivity changes.
      if (GetNetworkHooks().hasCaptivePortalService()) {
        if (enabled) {
          GetNetworkHooks().startCaptivePortal();
        } else {
          GetNetworkHooks().stopCaptivePortal();
        }
      }
    }
  }
  // A change to one entry rebuilds the whole list from all children of the prefix, so an entry
  // that was removed or set to false disappears without being tracked on its own. A name equal to
  // the bare prefix has no scheme in it and is skipped.
  if (prefix(kExternalPrefix) && Preferences::Instance()) {
    std::vector<std::string> schemes;
    bqTArray<bqCString> children;
    if (BQ_SUCCEEDED(Preferences::Instance()->GetChildList(std::string(kExternalPrefix).c_str(),
                                                           children))) {
      for (const bqCString& child : children) {
        bool value = false;
        if (BQ_SUCCEEDED(Preferences::GetBoolInto(child.get(), &value)) && value &&
            child.Length() > kExternalPrefix.size()) {
          schemes.emplace_back(child.Data() + kExternalPrefix.size(),
                               child.Length() - kExternalPrefix.size());
        }
      }
    }
    // Taken only for the swap; the preference reads above run without the lock.
    WriteLock lock(mLock);
    mForcedExternalSchemes = std::move(schemes);
  }
  if (prefix("network.url.simple_uri_unknown_schemes")) {
    // The scheme list itself is read by URI creation from the preference each time.
    IOLOG("simple_uri_unknown_schemes pref changed, updating the scheme list");
  }
  if (prefix("network.lna.address_space.public.override")) {
    ParseOverrideList("network.lna.address_space.public.override", mPublicAddressSpaceOverrides);
  }
  if (prefix("network.lna.address_space.private.override")) {
    ParseOverrideList("network.lna.address_space.private.override", mPrivateAddressSpaceOverrides);
  }
  if (prefix("network.lna.address_space.local.override")) {
    ParseOverrideList("network.lna.address_space.local.override", mLocalAddressSpaceOverrides);
  }
  if (prefix("network.lna.skip-domains")) {
    ParseSkipDomains();
  }
}

// Adds the listed ports to the banned list, or takes them out when aRemove is set. Items that are
// neither a range nor a number are skipped, and the rest of the list still counts.
void bqIOService::ReadPortListPref(const char* aPrefName, bool aRemove) {
  // The list is rebuilt from a copy: readers keep seeing the old list, never an empty one,
  // until the new one is swapped in.
  std::vector<int32_t> ports;
  {
    ReadLock lock(mLock);
    // Starting from the current list means that a changed preference builds on what earlier values
    // left there.
    ports = mBannedPorts;
  }
  bqCString value;
  if (BQ_SUCCEEDED(Preferences::GetCStringInto(aPrefName, value))) {
    auto apply = [&](int32_t aPort) {
      if (aRemove) {
        // Takes out one occurrence; a port that is not in the list is ignored.
        auto found = std::find(ports.begin(), ports.end(), aPort);
        if (found != ports.end()) ports.erase(found);
      } else {
        ports.push_back(aPort);
      }
    };
    for (const std::string& item : SplitAtCommas(value)) {
      int32_t begin = 0;
      int32_t end = 0;
      int32_t port = 0;
      // The range form is tried first. "6000-6002" applies 6000, 6001 and 6002.
      if (ParsePortRange(item, &begin, &end)) {
        // Both ends are included. With the ends reversed, as in "90-80", the loop does not run.
        for (int32_t p = begin; p <= end; ++p) apply(p);
      } else if (ParsePort(item, &port)) {
        apply(port);
      }
    }
  }
  // Sorted before the lock is taken, then swapped in together with the unsorted list, so a reader
  // under the lock finds the two in agreement.
  std::vector<int32_t> sorted = ports;
  std::sort(sorted.begin(), sorted.end());
  WriteLock lock(mLock);
  mBannedPorts = std::move(ports);
  mSortedBannedPorts = std::move(sorted);
}

// aList must be a member guarded by mLock, since it is replaced under that lock here. When the
// preference cannot be read the list becomes empty, which removes the earlier overrides.
void bqIOService::ParseOverrideList(const char* aPrefName, std::vector<std::string>& aList) {
  bqCString value;
  std::vector<std::string> items;
  if (BQ_SUCCEEDED(Preferences::GetCStringInto(aPrefName, value))) {
    items = SplitAtCommas(value);
  }
  WriteLock lock(mLock);
  aList = std::move(items);
}

// Unlike ParseOverrideList this drops empty items. An empty preference splits into one empty item,
// and IsLNASkipDomain would match that against an empty host.
void bqIOService::ParseSkipDomains() {
  bqCString value;
  std::vector<std::string> items;
  if (BQ_SUCCEEDED(Preferences::GetCStringInto("network.lna.skip-domains", value))) {
    for (std::string& item : SplitAtCommas(value)) {
      if (!item.empty()) items.push_back(std::move(item));
    }
  }
  WriteLock lock(mLock);
  mLNASkipDomains = std::move(items);
}

uint32_t bqIOService::DefaultSegmentCount() { return sDefaultSegmentCount; }
uint32_t bqIOService::DefaultSegmentSize() { return sDefaultSegmentSize; }

// ---- Ports and the local-network lists

bqresult bqIOService::AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) {
  if (!aAllowed) return BQ_ERROR_INVALID_ARG;
  // -1 is let through without looking at the list.
  if (aPort == -1) {
    *aAllowed = true;
    return BQ_OK;
  }
  // Numbers that cannot be a port are an ordinary refusal, not an error: 0 and 65536 both give
  // false with BQ_OK.
  if (aPort <= 0 || aPort > 65535) {
    *aAllowed = false;
    return BQ_OK;
  }
  bool banned = false;
  {
    // Searched in place: the handler below is asked with the lock released.
    ReadLock lock(mLock);
    // Relies on mSortedBannedPorts being in ascending order.
    banned = std::binary_search(mSortedBannedPorts.begin(), mSortedBannedPorts.end(), aPort);
  }
  if (!banned) {
    *aAllowed = true;
    return BQ_OK;
  }
  *aAllowed = false;
  // For a banned port the scheme's handler has the last word, but it is asked only on the main
  // thread and only when a scheme is given; otherwise the refusal stands. GetProtocolHandler takes
  // mLock itself, which is another reason for the lock to be released by now.
  if (aScheme && BQ_IsMainThread()) {
    bqCOMPtr<bqIProtocolHandler> handler;
    BQ_TRY(GetProtocolHandler(aScheme, getter_AddRefs(handler)));
    return handler->AllowPort(aPort, aScheme, aAllowed);
  }
  return BQ_OK;
}

// Returns a copy in the order of insertion, duplicates included.
std::vector<int32_t> bqIOService::BannedPortsForTesting() {
  ReadLock lock(mLock);
  return mBannedPorts;
}

// Hosts are compared exactly as given, with no change of case. An entry is either "*" for every
// host, "*." followed by a domain, or a full host name.
bool bqIOService::IsLNASkipDomain(const bqACString& aHost) {
  const std::string_view host(aHost.Data(), aHost.Length());
  ReadLock lock(mLock);
  for (const std::string& item : mLNASkipDomains) {
    if (item == "*") return true;
    if (item.size() >= 2 && item[0] == '*' && item[1] == '.') {
      // For "*.a.test" bare is "a.test" and dotted is ".a.test". The host "a.test" matches the
      // first and "x.a.test" ends in the second, while "xa.test" matches neither because the dot
      // is part of the comparison.
      const std::string_view bare = std::string_view(item).substr(2);
      const std::string_view dotted = std::string_view(item).substr(1);
      if (host == bare ||
          (host.size() >= dotted.size() && host.substr(host.size() - dotted.size()) == dotted)) {
        return true;
      }
    }
    if (host == item) return true;
  }
  return false;
}

// Finds out whether an address and port have been assigned to an address space by preference.
// BQ_ERROR_FAILURE means that no override applies, which is the usual outcome, and aSpace is then
// left untouched.
bqresult bqIOService::GetOverriddenIPAddressSpace(IPAddressSpace* aSpace,
                                                  const bqACString& aAddressAndPort) {
  if (!StaticPrefMirrors::network_lna_enabled()) return BQ_ERROR_FAILURE;
  {
    ReadLock lock(mLock);
    // Quick way out for the case without overrides, before a key string is built.
    if (mPublicAddressSpaceOverrides.empty() && mPrivateAddressSpaceOverrides.empty() &&
        mLocalAddressSpaceOverrides.empty()) {
      return BQ_ERROR_FAILURE;
    }
  }
  // List entries had all their whitespace removed when they were parsed, so the key gets the same
  // treatment to compare equal.
  const std::string key =
      StripWhitespace(std::string_view(aAddressAndPort.Data(), aAddressAndPort.Length()));
  // The lists may have been replaced since the first check, so this search stands by itself;
  // holding the lock across all three gives one consistent view.
  ReadLock lock(mLock);
  auto holds = [&](const std::vector<std::string>& aList) {
    return std::find(aList.begin(), aList.end(), key) != aList.end();
  };
  // An entry named in more than one list takes the first match in the order public, private,
  // local.
  if (holds(mPublicAddressSpaceOverrides)) {
    *aSpace = IPAddressSpace::Public;
  } else if (holds(mPrivateAddressSpaceOverrides)) {
    *aSpace = IPAddressSpace::Private;
  } else if (holds(mLocalAddressSpaceOverrides)) {
    *aSpace = IPAddressSpace::Local;
  } else {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

// ---- Offline, connectivity and the link

bqresult bqIOService::GetOffline(bool* aOffline) {
  if (!aOffline) return BQ_ERROR_INVALID_ARG;
  // With this preference on, a lost connection is reported as offline as well: mOffline false and
  // mConnectivity false give true.
  if (StaticPrefMirrors::network_offline_mirrors_connectivity()) {
    *aOffline = mOffline || !mConnectivity;
  } else {
    *aOffline = mOffline;
  }
  return BQ_OK;
}

// Requests made here are also passed to the socket process, whereas the profile and shutdown paths
// in Observe pass false for that argument.
bqresult bqIOService::SetOffline(bool aOffline) { return ApplyOfflineState(aOffline, true); }

bqresult bqIOService::GetConnectivity(bool* aConnectivity) {
  if (!aConnectivity) return BQ_ERROR_INVALID_ARG;
  *aConnectivity = mConnectivity;
  return BQ_OK;
}

// Skips the parent-process refusal in SetConnectivity, so a test can set the state in any process.
bqresult bqIOService::SetConnectivityForTesting(bool aConnectivity) {
  return SetConnectivityInternal(aConnectivity);
}

bqresult bqIOService::SetConnectivity(bool aConnectivity) {
  IOLOG("bqIOService::SetConnectivity aConnectivity=%d\n", aConnectivity);
  // The parent works out connectivity from link events, so a value from outside is refused there;
  // other processes take the value they are given.
  if (IsParentProcess()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return SetConnectivityInternal(aConnectivity);
}

// Widens aData one character at a time, which suits the ASCII literals passed by the callers here.
// Null stays null, so observers can tell "no data" from an empty string.
void bqIOService::Notify(bqISupports* aSubject, const char* aTopic, const char* aData) {
  if (!mObserverService) return;
  std::u16string data;
  if (aData) {
    for (const char* c = aData; *c; ++c) data.push_back(char16_t(*c));
  }
  (void)mObserverService->NotifyObservers(aSubject, aTopic,
                                          aData ? data.c_str() : nullptr);  // always succeeds
}

// Moves the process offline or online and tolerates being called again from its own notifications.
// A nested call only records its wish in mRequestedOffline and returns, and the outer loop keeps
// going until mOffline agrees with the last wish. For example, an observer that calls
// SetOffline(false) while "offline" is being announced causes one more pass, which goes online.
bqresult bqIOService::ApplyOfflineState(bool aOffline, bool aNotifySocketProcess) {
  IOLOG("bqIOService::SetOffline offline=%d\n", aOffline);
  // Only going online can be refused; going offline is accepted in every state, which the teardown
  // and shutdown paths depend on.
  if (!aOffline && (mShutdown || mOfflineForProfileChange)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mRequestedOffline = aOffline;
  if (mSettingOffline) {
    return BQ_OK;
  }
  mSettingOffline = true;
  bqISupports* subject = static_cast<bqIIOService*>(this);
  if (IsParentProcess()) {
    if (mObserverService) {
      (void)mObserverService->NotifyObservers(nullptr, "ipc:network:set-offline",
                                              BoolText(aOffline));  // always succeeds
    }
    // Teardown passes false here, so the socket process is not sent an offline message for it.
    if (aNotifySocketProcess && mHasSocketProcess && GetNetworkHooks().socketProcessConnected()) {
      GetNetworkHooks().sendSocketProcessOffline(aOffline);
    }
  }
  while (mRequestedOffline != mOffline) {
    if (mRequestedOffline) {
      // Set before the first notification, so an observer that asks for the state already sees it
      // as offline. The transport is switched between the two notifications: about-to-go-offline
      // is sent while it still works, status-changed after it has been stopped.
      mOffline = true;
      Notify(subject, "network:offline-about-to-go-offline", "offline");
      if (mSocketTransportStarted) GetNetworkHooks().setSocketTransportOffline(true);
      mLastOfflineChange = KT_IntervalNow();
      Notify(subject, "network:offline-status-changed", "offline");
    } else {
      // A socket transport service that cannot start does not keep the process offline.
      (void)InitializeSocketTransportService();
      // Changed only after the transport had its chance to start, so sockets can be used by the
      // time "online" is announced.
      mOffline = false;
      mLastOfflineChange = KT_IntervalNow();
      // Without connectivity nothing is announced yet; SetConnectivityInternal sends "online" when
      // connectivity returns.
      if (mConnectivity) {
        Notify(subject, "network:offline-status-changed", "online");
      }
    }
  }
  // The transport is shut down only for a profile change or for shutdown, not for an ordinary
  // SetOffline(true). After a profile change mSocketTransportStarted stays set, and going online
  // runs the initialisation again. At shutdown it is cleared, so a second call does not shut the
  // transport down twice.
  if ((mShutdown || mOfflineForProfileChange) && mOffline && mSocketTransportStarted) {
    GetNetworkHooks().shutdownSocketTransport(mShutdown);
    if (mShutdown) mSocketTransportStarted = false;
  }
  mSettingOffline = false;
  return BQ_OK;
}

bqresult bqIOService::InitializeSocketTransportService() {
  // Keeps a late request from bringing the transport back up once the application is closing.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    IOLOG("bqIOService aborting InitializeSocketTransportService because of app shutdown");
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  const bqresult rv = GetNetworkHooks().initSocketTransport();
  if (BQ_FAILED(rv)) return rv;
  // Set only after a successful start, because the offline paths use it to decide whether there is
  // a transport to talk to.
  mSocketTransportStarted = true;
  GetNetworkHooks().setSocketTransportOffline(false);
  return rv;
}

// Records whether the network is reachable, separately from mOffline, and informs the captive
// portal service, the other processes and the observers in that order.
bqresult bqIOService::SetConnectivityInternal(bool aConnectivity) {
  IOLOG("bqIOService::SetConnectivityInternal aConnectivity=%d\n", aConnectivity);
  // An unchanged value stops here, so repeated "up" events do not produce repeated notifications.
  if (mConnectivity == aConnectivity) return BQ_OK;
  mConnectivity = aConnectivity;
  mLastConnectivityChange = KT_IntervalNow();
  if (GetNetworkHooks().hasCaptivePortalService()) {
    // The portal service runs only while there is connectivity and the preference allows it.
    if (aConnectivity && sCaptivePortalEnabled) {
      GetNetworkHooks().startCaptivePortal();
    } else {
      GetNetworkHooks().stopCaptivePortal();
    }
  }
  if (!mObserverService) return BQ_OK;
  if (IsParentProcess()) {
    (void)mObserverService->NotifyObservers(nullptr, "ipc:network:set-connectivity",
                                            BoolText(aConnectivity));  // always succeeds
    if (mHasSocketProcess && GetNetworkHooks().socketProcessConnected()) {
      GetNetworkHooks().sendSocketProcessConnectivity(aConnectivity);
    }
  }
  // While mOffline is set the observers have already been told "offline", so a change of
  // connectivity stays silent until the process goes online.
  if (!mOffline) {
    bqISupports* subject = static_cast<bqIIOService*>(this);
    if (aConnectivity) {
      Notify(subject, "network:offline-status-changed", "online");
    } else {
      Notify(subject, "network:offline-about-to-go-offline", "offline");
      Notify(subject, "network:offline-status-changed", "offline");
    }
  }
  return BQ_OK;
}

bqresult bqIOService::GetManageOfflineStatus(bool* aManage) {
  if (!aManage) return BQ_ERROR_INVALID_ARG;
  *aManage = mManageLinkStatus;
  return BQ_OK;
}

// With management off the link is no longer followed and connectivity is assumed to be there. With
// management on, the "unknown" event makes OnNetworkLinkEvent ask the link service for the present
// state.
bqresult bqIOService::SetManageOfflineStatus(bool aManage) {
  IOLOG("bqIOService::SetManageOfflineStatus aManage=%d\n", aManage);
  mManageLinkStatus = aManage;
  if (!aManage) {
    (void)SetConnectivityInternal(true);  // always succeeds
    return BQ_OK;
  }
  InitNetworkLinkService();
  // Without a link service there is nothing to follow; the answer is the same either way.
  (void)OnNetworkLinkEvent("unknown");
  return BQ_OK;
}

void bqIOService::InitNetworkLinkService() {
  // Does its work on the main thread of the parent, and does nothing more once a link service has
  // been found or startup has closed the matter.
  if (mLinkServiceLookedUp || !BQ_IsMainThread() || !IsParentProcess()) return;
  // If the service is not there yet, mLinkServiceLookedUp stays unset and a later call tries
  // again.
  if (GetNetworkHooks().hasNetworkLinkService()) {
    mHasLinkService = true;
    mLinkServiceLookedUp = true;
  }
  // Fails without a link service, which leaves connectivity as it is.
  (void)OnNetworkLinkEvent("unknown");
}

// Turns a link event into a change of connectivity. aData must not be null, since it is viewed as
// a string below; words that match no branch are accepted and change nothing.
bqresult bqIOService::OnNetworkLinkEvent(const char* aData) {
  if (IsContentProcess() || IsSocketProcess()) return BQ_OK;
  if (mShutdown) return BQ_ERROR_NOT_AVAILABLE;
  // Content processes are told before the checks below, so they hear of the event even when this
  // process does not manage its own state from the link.
  GetNetworkHooks().notifyContentProcessesOfLink(aData);
  IOLOG("bqIOService::OnNetworkLinkEvent data:%s\n", aData);
  if (!mHasLinkService) return BQ_ERROR_FAILURE;
  if (!mManageLinkStatus) {
    IOLOG("bqIOService::OnNetworkLinkEvent mManageLinkStatus=false\n");
    return BQ_OK;
  }
  const std::string_view data = aData;
  // "changed" says nothing about up or down, so connectivity is left alone and only the portal
  // check is repeated.
  if (data == "changed") {
    mLastLinkChange = KT_IntervalNow();
    RequestCaptivePortalRecheck();
  } else if (data == "down") {
    return SetConnectivityInternal(false);
  } else if (data == "up") {
    return SetConnectivityInternal(true);
  } else if (data == "unknown") {
    // If the link service cannot answer, the error is returned and connectivity stays as it was.
    bool up = true;
    BQ_TRY(GetNetworkHooks().networkLinkIsUp(&up));
    return SetConnectivityInternal(up);
  }
  return BQ_OK;
}

// Records an earlier start of the teardown than the observer topic would give. Observe sees
// mHttpTeardownNoted, keeps this time instead of taking a new one, and clears the flag. Calls
// during shutdown or a profile change are ignored, because the time has been taken by then.
void bqIOService::NoteHttpTeardownStarted() {
  if (!mShutdown && !mOfflineForProfileChange) {
    mNetTeardownStart = KT_IntervalNow();
    mHttpTeardownNoted = true;
  }
}

// Handed to the main thread, so callers do not have to be on it.
void bqIOService::RequestCaptivePortalRecheck() {
  if (!GetNetworkHooks().hasCaptivePortalService()) return;
  // Refused only during shutdown, when a recheck no longer matters.
  (void)DispatchToMainThread(NewRunnableFunction("bqIOService::RequestCaptivePortalRecheck",
                                                 [] { GetNetworkHooks().recheckCaptivePortal(); }));
}

bqresult bqIOService::RecheckPortalOnLocalRedirect(bqIChannel* aChannel) {
  if (!GetNetworkHooks().hasCaptivePortalService()) return BQ_OK;
  if (!aChannel) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(aChannel->GetURI(getter_AddRefs(uri)));
  if (!uri) return BQ_ERROR_FAILURE;
  bqCString host;
  BQ_TRY(uri->GetHost(host));
  NetAddr addr;
  // Only a literal address counts. A host name does not parse, and the method then returns BQ_OK
  // without asking for a recheck.
  if (BQ_SUCCEEDED(ParseNetAddr(std::string(host.Data(), host.Length()), 0, &addr)) &&
      addr.IsLocalRange()) {
    RequestCaptivePortalRecheck();
  }
  return BQ_OK;
}

bqresult bqIOService::RunWakeNotifications() {
  // Init registered this object for the same topic, so the notification also comes back through
  // Observe to OnNetworkLinkEvent. That path rechecks the portal only when a link service is
  // present and being followed; the request below does not depend on either.
  if (StaticPrefMirrors::network_notify_changed() && mObserverService) {
    (void)mObserverService->NotifyObservers(nullptr, "network:link-status-changed",
                                            u"changed");  // always succeeds
  }
  RequestCaptivePortalRecheck();
  return BQ_OK;
}

// Entry point for the topics registered in Init and for those that AddObserver registered merely
// to forward. The latter are sent on and then match no branch below.
bqresult bqIOService::Observe(bqISupports*, const char* aTopic, const char16_t* aData) {
  if (ForwardTopic(aTopic)) {
    GetNetworkHooks().sendSocketProcessObserver(aTopic, aData);
  }
  const std::string_view topic = aTopic;
  if (topic == "profile-change-net-teardown") {
    // Keeps the time from NoteHttpTeardownStarted if one was noted.
    if (!mHttpTeardownNoted) mNetTeardownStart = KT_IntervalNow();
    mHttpTeardownNoted = false;
    // If the process is offline already, the flag stays unset, and net-restore will not bring
    // online a process that was offline for another reason.
    if (!mOffline) {
      // Set before the call because ApplyOfflineState reads it to decide whether the transport
      // must be shut down.
      mOfflineForProfileChange = true;
      (void)ApplyOfflineState(true, false);  // going offline always succeeds
    }
  } else if (topic == "profile-change-net-restore") {
    if (mOfflineForProfileChange) {
      // Cleared first, as ApplyOfflineState refuses to go online while it is set.
      mOfflineForProfileChange = false;
      (void)ApplyOfflineState(false, false);  // fails only after shutdown, which keeps it off
    }
  } else if (topic == "profile-do-change") {
    if (aData && std::u16string_view(aData) == u"startup") {
      InitNetworkLinkService();
      // Set even when no link service was found. It ends the search and opens the branch in
      // PrefsChanged that the next line relies on.
      mLinkServiceLookedUp = true;
      PrefsChanged("network.manage-offline-status");
      // Starting the cookie service early lets it read its database; it may not exist yet.
      bqCOMPtr<bqISupports> cookies;
      (void)CallGetService("@halvane/cookieService;1", getter_AddRefs(cookies));
    }
  } else if (topic == "kelcom-shutdown") {
    // Has to be set before ApplyOfflineState, which then shuts the transport down for good instead
    // of leaving it ready for a restore.
    mShutdown = true;
    // During a profile change the start time was already taken by the teardown topic.
    if (!mHttpTeardownNoted && !mOfflineForProfileChange) mNetTeardownStart = KT_IntervalNow();
    mHttpTeardownNoted = false;
    (void)ApplyOfflineState(true, false);  // going offline always succeeds
    if (GetNetworkHooks().hasCaptivePortalService()) GetNetworkHooks().stopCaptivePortal();
    DestroySocketProcess();
    // RegisterProtocolHandler refuses new entries once mShutdown is set.
    WriteLock lock(mLock);
    mRuntimeHandlers.clear();
  } else if (topic == "network:link-status-changed") {
    std::string data;
    if (aData) {
      // Link events are plain ASCII words, so cutting each unit to one byte loses nothing. Null
      // data ends up as an empty string, which OnNetworkLinkEvent can safely view and matches to
      // no event.
      for (const char16_t* c = aData; *c; ++c) data.push_back(char(*c));
    }
    (void)OnNetworkLinkEvent(data.c_str());  // a missing link service leaves things as they are
  } else if (topic == "network:networkid-changed") {
    IOLOG("bqIOService::OnNetworkLinkEvent Network id changed");
  } else if (topic == "wake_notification") {
    // The captured reference keeps the service alive until the task has run.
    RefPtr<bqIOService> self = this;
    // Refused only during shutdown.
    (void)DispatchToMainThread(NewRunnableFunction("bqIOService::RunWakeNotifications",
                                                   [self] { (void)self->RunWakeNotifications(); }));
    mSleeping = false;
  } else if (topic == "sleep_notification") {
    mSleeping = true;
  }
  return BQ_OK;
}

// ---- Protocol handlers

uint32_t bqIOService::HandlerInfo::StaticFlags() const {
  switch (mKind) {
    case Kind::Static:
      return mStatic.mProtocolFlags;
    case Kind::Runtime:
      return mRuntime.mProtocolFlags;
    case Kind::None:
      break;
  }
  // No handler means no flags, so a check for a particular flag fails.
  return 0;
}

int32_t bqIOService::HandlerInfo::DefaultPort() const {
  switch (mKind) {
    case Kind::Static:
      return mStatic.mDefaultPort;
    case Kind::Runtime:
      return mRuntime.mDefaultPort;
    case Kind::None:
      break;
  }
  return -1;
}

// Hands the caller its own reference. A static entry is resolved through the network hooks, while
// a runtime entry returns the object that was registered.
bqresult bqIOService::HandlerInfo::GetHandler(bqIProtocolHandler** aResult) const {
  switch (mKind) {
    case Kind::Static:
      return GetNetworkHooks().getStaticHandler(mStatic, aResult);
    case Kind::Runtime: {
      // Copied so that forget() gives away this extra reference and mRuntime keeps its own.
      bqCOMPtr<bqIProtocolHandler> handler = mRuntime.mHandler;
      *aResult = handler.forget();
      return BQ_OK;
    }
    case Kind::None:
      break;
  }
  return BQ_ERROR_UNKNOWN_PROTOCOL;
}

bqresult bqIOService::HandlerInfo::DynamicFlags(bqIURI* aURI, uint32_t* aFlags) const {
  if (mKind == Kind::None) return BQ_ERROR_UNKNOWN_PROTOCOL;
  // Flags that do not depend on the URI can be answered from the table without obtaining the
  // handler.
  if (mKind == Kind::Static && !mStatic.mHasDynamicFlags) {
    *aFlags = mStatic.mProtocolFlags;
    return BQ_OK;
  }
  bqCOMPtr<bqIProtocolHandler> handler;
  BQ_TRY(GetHandler(getter_AddRefs(handler)));
  bqCOMPtr<bqIProtocolHandlerWithDynamicFlags> dynamic;
  // Runtime handlers get here whether or not they compute flags per URI; those without the
  // interface fall back to the flags given at registration.
  if (BQ_SUCCEEDED(CallQueryInterface(handler.get(), getter_AddRefs(dynamic)))) {
    return dynamic->GetFlagsForURI(aURI, aFlags);
  }
  *aFlags = StaticFlags();
  return BQ_OK;
}

// Expects a lower-case scheme and a caller that holds mLock, because mForcedExternalSchemes is
// read here without locking.
bool bqIOService::UsesExternalProtocolHandler(const bqACString& aScheme) {
  const std::string_view scheme(aScheme.Data(), aScheme.Length());
  // Checked before the preference list, so a preference cannot send these schemes to the external
  // handler.
  if (scheme == "file" || scheme == "chrome" || scheme == "resource" || scheme == "hlv-src") {
    return false;
  }
  if (scheme == "place" || scheme == "fake-favicon-uri" || scheme == "favicon" ||
      scheme == "hlv-nullprincipal") {
    return true;
  }
  return std::find(mForcedExternalSchemes.begin(), mForcedExternalSchemes.end(), scheme) !=
         mForcedExternalSchemes.end();
}

// Picks the handler entry for a scheme: forced external schemes go to the "default" entry, then
// come the static table, the runtime table and finally "default" again for unknown schemes. The
// result is a copy, so callers can obtain the handler after the lock has been released.
bqIOService::HandlerInfo bqIOService::LookupProtocolHandler(const bqACString& aScheme) {
  const std::string lowered = Lowered(aScheme);
  // Refers to the characters of lowered without copying them, so lowered has to stay alive and
  // unchanged for as long as this is used.
  const bqDependentCString scheme(lowered.c_str(), uint32_t(lowered.size()));
  HandlerInfo info;
  auto defaultEntry = [&] {
    if (GetNetworkHooks().lookupStaticHandler(bqDependentCString("default"), &info.mStatic)) {
      info.mKind = HandlerInfo::Kind::Static;
    }
  };
  ReadLock lock(mLock);
  if (UsesExternalProtocolHandler(scheme)) {
    defaultEntry();
    return info;
  }
  // Asked before the runtime table, so a built-in scheme has precedence.
  if (GetNetworkHooks().lookupStaticHandler(scheme, &info.mStatic)) {
    info.mKind = HandlerInfo::Kind::Static;
    return info;
  }
  auto found = mRuntimeHandlers.find(lowered);
  if (found != mRuntimeHandlers.end()) {
    info.mKind = HandlerInfo::Kind::Runtime;
    // Copies the record together with its handler reference, so it stays usable even if the scheme
    // is unregistered right after the lock is released.
    info.mRuntime = found->second;
    return info;
  }
  defaultEntry();
  return info;
}

bqresult bqIOService::GetProtocolHandler(const char* aScheme, bqIProtocolHandler** aResult) {
  if (!aScheme || !aResult) return BQ_ERROR_INVALID_ARG;
  return LookupProtocolHandler(bqDependentCString(aScheme)).GetHandler(aResult);
}

// An unknown scheme is not an error: it reports the flags of the "default" entry, or 0 when there
// is none.
bqresult bqIOService::GetProtocolFlags(const char* aScheme, uint32_t* aFlags) {
  if (!aScheme || !aFlags) return BQ_ERROR_INVALID_ARG;
  *aFlags = LookupProtocolHandler(bqDependentCString(aScheme)).StaticFlags();
  return BQ_OK;
}

bqresult bqIOService::GetDynamicProtocolFlags(bqIURI* aURI, uint32_t* aFlags) {
  if (!aURI || !aFlags) return BQ_ERROR_INVALID_ARG;
  bqCString scheme;
  BQ_TRY(aURI->GetScheme(scheme));
  return LookupProtocolHandler(scheme).DynamicFlags(aURI, aFlags);
}

bqresult bqIOService::GetDefaultPort(const char* aScheme, int32_t* aPort) {
  if (!aScheme || !aPort) return BQ_ERROR_INVALID_ARG;
  *aPort = LookupProtocolHandler(bqDependentCString(aScheme)).DefaultPort();
  return BQ_OK;
}

bqresult bqIOService::RegisterProtocolHandler(const bqACString& aScheme,
                                              bqIProtocolHandler* aHandler, uint32_t aProtocolFlags,
                                              int32_t aDefaultPort) {
  if (mShutdown) return BQ_ERROR_NOT_AVAILABLE;
  if (aScheme.IsEmpty() || !aHandler) return BQ_ERROR_INVALID_ARG;
  // Stored in lower case because LookupProtocolHandler searches with a lower-case key.
  const std::string lowered = Lowered(aScheme);
  StaticHandlerInfo ignored;
  // Held from the check to the insertion, so two threads registering the same scheme cannot both
  // succeed.
  WriteLock lock(mLock);
  if (mRuntimeHandlers.count(lowered) ||
      GetNetworkHooks().lookupStaticHandler(
          bqDependentCString(lowered.c_str(), uint32_t(lowered.size())), &ignored)) {
    return BQ_ERROR_FACTORY_EXISTS;
  }
  RuntimeHandler record;
  record.mHandler = aHandler;
  record.mProtocolFlags = aProtocolFlags;
  record.mDefaultPort = aDefaultPort;
  mRuntimeHandlers.emplace(lowered, std::move(record));
  return BQ_OK;
}

bqresult bqIOService::UnregisterProtocolHandler(const bqACString& aScheme) {
  // Succeeds after shutdown because the table is emptied there as a whole, and an owner that
  // cleans up late has nothing left to remove.
  if (mShutdown) return BQ_OK;
  if (aScheme.IsEmpty()) return BQ_ERROR_INVALID_ARG;
  const std::string lowered = Lowered(aScheme);
  RuntimeHandler removed;
  {
    WriteLock lock(mLock);
    auto found = mRuntimeHandlers.find(lowered);
    if (found == mRuntimeHandlers.end()) return BQ_ERROR_FACTORY_NOT_REGISTERED;
    removed = std::move(found->second);  // released outside the lock
    mRuntimeHandlers.erase(found);
  }
  return BQ_OK;
}

bqresult bqIOService::AddEssentialDomainMapping(const bqACString& aDomain,
                                                const bqACString& aFallback) {
  // A second mapping for the same domain replaces the first.
  WriteLock lock(mLock);
  mEssentialDomains[std::string(aDomain.Data(), aDomain.Length())] =
      std::string(aFallback.Data(), aFallback.Length());
  return BQ_OK;
}

bqresult bqIOService::ClearEssentialDomainMapping() {
  WriteLock lock(mLock);
  mEssentialDomains.clear();
  return BQ_OK;
}

// Matches the domain exactly, including case. When there is no mapping aFallback is not touched.
bool bqIOService::GetFallbackDomain(const bqACString& aDomain, bqACString& aFallback) {
  ReadLock lock(mLock);
  auto found = mEssentialDomains.find(std::string(aDomain.Data(), aDomain.Length()));
  if (found == mEssentialDomains.end()) return false;
  aFallback.AssignChars(found->second.data(), uint32_t(found->second.size()));
  return true;
}

// True only if all bits in aFlags are set: asking for 5 (4 and 1) of a handler that has 4 gives
// false. Asking for 0 gives true.
bqresult bqIOService::ProtocolHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) {
  if (!aURI || !aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = false;
  bqCString scheme;
  BQ_TRY(aURI->GetScheme(scheme));
  const HandlerInfo info = LookupProtocolHandler(scheme);
  uint32_t flags = 0;
  // As soon as one requested bit may depend on the URI, all flags come from the handler; otherwise
  // the table entry is enough.
  if (aFlags & bqIProtocolHandler::DYNAMIC_URI_FLAGS) {
    BQ_TRY(info.DynamicFlags(aURI, &flags));
  } else {
    flags = info.StaticFlags();
  }
  *aResult = (flags & aFlags) == aFlags;
  return BQ_OK;
}

// Tests the URI and then each inner URI in turn, stopping at the first that has all the flags.
// Flags are not added up across levels, so one bit on the outer URI and another on the inner one
// do not make a match.
bqresult bqIOService::URIChainHasFlags(bqIURI* aURI, uint32_t aFlags, bool* aResult) {
  BQ_TRY(ProtocolHasFlags(aURI, aFlags, aResult));
  if (*aResult) return BQ_OK;
  bqCOMPtr<bqIURI> current = aURI;
  bqCOMPtr<bqINestedURI> nested;
  // Ends at the first URI that is not nested, which is the innermost one.
  while (BQ_SUCCEEDED(CallQueryInterface(current.get(), getter_AddRefs(nested)))) {
    bqCOMPtr<bqIURI> inner;
    BQ_TRY(nested->GetInnerURI(getter_AddRefs(inner)));
    BQ_TRY(ProtocolHasFlags(inner, aFlags, aResult));
    if (*aResult) return BQ_OK;
    current = inner;
  }
  *aResult = false;
  return BQ_OK;
}

bqresult bqIOService::ExtractScheme(const bqACString& aURL, bqACString& aScheme) {
  return ExtractSchemeText(aURL, aScheme);
}

bqresult bqIOService::EscapeString(const bqACString& aString, uint32_t aType, bqACString& aResult) {
  // Rejects anything above the highest accepted mask value.
  if (aType > ESCAPE_URL_PATH) return BQ_ERROR_INVALID_ARG;
  size_t length = 0;
  char* escaped = EscapeWithMask(aString.Data(), aString.Length(), &length, aType);
  if (!escaped) return BQ_ERROR_OUT_OF_MEMORY;
  aResult.AssignChars(escaped, length);
  // The escaped text arrives in a separate buffer that belongs to this method once it has been
  // returned.
  free(escaped);
  return BQ_OK;
}

bqresult bqIOService::EscapeURL(const bqACString& aString, uint32_t aFlags, bqACString& aResult) {
  aResult.Truncate();
  bool appended = false;
  // The copy flag asks for the text to be written even when nothing needs escaping. Since aResult
  // was emptied above, it then holds the complete text and appended need not be looked at.
  return EscapeURLSpan(aString.Data(), aString.Length(), aFlags | ESCAPE_URL_ALWAYS_COPY, nullptr,
                       aResult, &appended);
}

bqresult bqIOService::UnescapeString(const bqACString& aString, uint32_t aFlags,
                                     bqACString& aResult) {
  aResult.Truncate();
  bool appended = false;
  return UnescapeURLFallible(aString.Data(), aString.Length(), aFlags | ESCAPE_URL_ALWAYS_COPY,
                             aResult, &appended);
}

bqresult bqIOService::HostnameIsLocalIPAddress(bqIURI* aURI, bool* aResult) {
  return HostAddressIs(aURI, aResult, [](const NetAddr& aAddr) { return aAddr.IsLocalRange(); });
}

bqresult bqIOService::HostnameIsSharedIPAddress(bqIURI* aURI, bool* aResult) {
  return HostAddressIs(aURI, aResult, [](const NetAddr& aAddr) { return aAddr.IsSharedRange(); });
}

bqresult bqIOService::HostnameIsIPAddressAny(bqIURI* aURI, bool* aResult) {
  return HostAddressIs(aURI, aResult, [](const NetAddr& aAddr) { return aAddr.IsUnspecified(); });
}

bqresult bqIOService::IsValidHostname(const bqACString& aHost, bool* aValid) {
  if (!aValid) return BQ_ERROR_INVALID_ARG;
  // The tests go from general to specific: the characters must be valid, a name that does not end
  // in a number is then accepted, and one that does must be a real address.
  if (!IsValidHostName(aHost)) {
    *aValid = false;
  } else if (!HostEndsInNumber(aHost)) {
    *aValid = true;
  } else if (IsValidIPv6Address(aHost.Data(), aHost.Length())) {
    *aValid = true;
  } else {
    // A host whose last part is numeric is treated as an IPv4 address, so it is valid only if it
    // can be normalised as one; the normalised text itself is not needed.
    bqCString normalized;
    *aValid = BQ_SUCCEEDED(NormalizeIPv4Host(aHost, normalized));
  }
  return BQ_OK;
}

// ---- URIs and channels

bqresult bqIOService::NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                             bqIURI** aResult) {
  return BQ_NewURI(aResult, aSpec, aCharset, aBase);
}

bqresult bqIOService::NewFileURI(bqIFile* aFile, bqIURI** aResult) {
  if (!aFile || !aResult) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqIProtocolHandler> handler;
  // UsesExternalProtocolHandler exempts "file" from the preference list, so the lookup cannot be
  // diverted by it. The handler must also offer the file interface, or the query below fails.
  BQ_TRY(GetProtocolHandler("file", getter_AddRefs(handler)));
  bqCOMPtr<bqIFileProtocolHandler> fileHandler;
  BQ_TRY(CallQueryInterface(handler.get(), getter_AddRefs(fileHandler)));
  return fileHandler->NewFileURI(aFile, aResult);
}

bqresult bqIOService::CreateExposableURI(bqIURI* aURI, bqIURI** aResult) {
  if (!aURI || !aResult) return BQ_ERROR_INVALID_ARG;
  bool hasUserPass = false;
  // A URI without a user name or password is returned as the same object, with one more reference.
  // Otherwise a changed copy is made through the mutator, and aURI itself stays as it was.
  if (BQ_SUCCEEDED(aURI->GetHasUserPass(&hasUserPass)) && hasUserPass) {
    bqCOMPtr<bqIURIMutator> mutator;
    if (BQ_SUCCEEDED(aURI->Mutate(getter_AddRefs(mutator))) &&
        BQ_SUCCEEDED(mutator->SetUserPass(bqCString()))) {
      return mutator->Finalize(aResult);
    }
  }
  bqCOMPtr<bqIURI> same = aURI;
  *aResult = same.forget();
  return BQ_OK;
}

// All channel-creating methods of this class end here. It finds the handler for the scheme, lets
// it make the channel, and checks the result before handing it out, so aResult is written only on
// success.
bqresult bqIOService::NewChannelInternal(bqIURI* aURI, bqIURI* aProxyURI, uint32_t aProxyFlags,
                                         bqILoadInfo* aLoadInfo, bqIChannel** aResult) {
  if (!aURI || !aLoadInfo || !aResult) return BQ_ERROR_INVALID_ARG;
  bqCString scheme;
  BQ_TRY(aURI->GetScheme(scheme));
  bqCOMPtr<bqIProtocolHandler> handler;
  BQ_TRY(GetProtocolHandler(scheme.get(), getter_AddRefs(handler)));
  bqCOMPtr<bqIChannel> channel;
  bqCOMPtr<bqIProxiedProtocolHandler> proxied;
  // Only handlers with the proxy interface receive the proxy URI and flags; for the others these
  // two arguments have no effect.
  if (BQ_SUCCEEDED(CallQueryInterface(handler.get(), getter_AddRefs(proxied)))) {
    BQ_TRY(proxied->NewProxiedChannel(aURI, nullptr, aProxyFlags, aProxyURI, aLoadInfo,
                                      getter_AddRefs(channel)));
  } else {
    BQ_TRY(handler->NewChannel(aURI, aLoadInfo, getter_AddRefs(channel)));
  }
  if (!channel) return BQ_ERROR_UNEXPECTED;
  bqCOMPtr<bqILoadInfo> channelInfo;
  // The channel has to carry the very same load info object, compared by pointer. The load info
  // holds the principals and security flags of the request, so a handler that dropped or replaced
  // it would open the channel under different terms.
  if (BQ_FAILED(channel->GetLoadInfo(getter_AddRefs(channelInfo))) ||
      channelInfo.get() != aLoadInfo) {
    return BQ_ERROR_UNEXPECTED;
  }
  // A handler may have given the channel an owner. It is removed for a sandboxed load, which must
  // not take on that owner's identity.
  if (aLoadInfo->IsSandboxed()) {
    BQ_TRY(channel->SetOwner(nullptr));
  }
  *aResult = channel.forget();
  return BQ_OK;
}

bqresult bqIOService::NewChannelFromURI(bqIURI* aURI, Principal* aLoadingPrincipal,
                                        Principal* aTriggeringPrincipal, uint32_t aSecurityFlags,
                                        uint32_t aContentPolicyType, bqIChannel** aResult) {
  // Same as the longer form with no sandbox flags.
  return NewChannelFromURIWithClient(aURI, aLoadingPrincipal, aTriggeringPrincipal, aSecurityFlags,
                                     aContentPolicyType, 0, aResult);
}

bqresult bqIOService::NewChannelFromURIWithClient(bqIURI* aURI, Principal* aLoadingPrincipal,
                                                  Principal* aTriggeringPrincipal,
                                                  uint32_t aSecurityFlags,
                                                  uint32_t aContentPolicyType,
                                                  uint32_t aSandboxFlags, bqIChannel** aResult) {
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  LoadInfoArgs args;
  args.mLoadingPrincipal = aLoadingPrincipal;
  args.mTriggeringPrincipal = aTriggeringPrincipal;
  args.mSecurityFlags = aSecurityFlags;
  // Stored in eight bits, so the policy type has to fit into 0 to 255.
  args.mContentPolicyType = uint8_t(aContentPolicyType);
  args.mSandboxFlags = aSandboxFlags;
  bqCOMPtr<bqILoadInfo> loadInfo;
  BQ_TRY(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)));
  return NewChannelInternal(aURI, nullptr, 0, loadInfo, aResult);
}

bqresult bqIOService::NewChannelFromURIWithLoadInfo(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                    bqIChannel** aResult) {
  // The caller's load info goes in unchanged, and NewChannelInternal checks that the channel still
  // carries it.
  return NewChannelInternal(aURI, nullptr, 0, aLoadInfo, aResult);
}

bqresult bqIOService::NewChannel(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                 Principal* aLoadingPrincipal, Principal* aTriggeringPrincipal,
                                 uint32_t aSecurityFlags, uint32_t aContentPolicyType,
                                 bqIChannel** aResult) {
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), aSpec, aCharset, aBase));
  return NewChannelFromURI(uri, aLoadingPrincipal, aTriggeringPrincipal, aSecurityFlags,
                           aContentPolicyType, aResult);
}

bqresult bqIOService::NewSuspendableChannelWrapper(bqIChannel* aChannel,
                                                   bqISuspendableChannelWrapper** aResult) {
  if (!aChannel || !aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<SuspendableChannelWrapper> wrapper = new SuspendableChannelWrapper(aChannel);
  *aResult = wrapper.forget();
  return BQ_OK;
}

// ---- The socket process

bool bqIOService::UseSocketProcess(bool aForce) {
  // The decision is made once and then reused, so a changed preference or environment does not
  // switch modes midway. aForce makes it again.
  if (!aForce && sUseSocketProcessChecked) return sUseSocketProcess;
  sUseSocketProcessChecked = true;
  bool use = false;
  // The order sets the priority: the disabling variable beats everything, too many crashes beat
  // the forcing variable, and the two preferences count only after that, both having to be on.
  // Only the presence of a variable is tested, so setting it to "0" works like any other value.
  if (getenv("HLV_DISABLE_SOCKET_PROCESS")) {
    use = false;
  } else if (TooManySocketProcessCrashes()) {
    IOLOG("TooManySocketProcessCrash");
    use = false;
  } else if (getenv("HLV_FORCE_USE_SOCKET_PROCESS")) {
    use = true;
  } else if (!StaticPrefMirrors::network_process_enabled()) {
    use = false;
  } else {
    use = StaticPrefMirrors::network_http_network_access_on_socket_process_enabled();
  }
  sUseSocketProcess = use;
  return use;
}

bool bqIOService::TooManySocketProcessCrashes() {
  const int32_t limit = StaticPrefMirrors::network_max_socket_process_failed_count();
  // A negative limit switches the check off. With a limit of 3 the third crash makes this true,
  // and with 0 it is true from the start.
  return limit >= 0 && sSocketProcessCrashCount >= uint32_t(limit);
}

void bqIOService::IncreaseSocketProcessCrashCount() { ++sSocketProcessCrashCount; }

// Resets the crash count along with the cached answer, since a leftover count could turn the next
// decision to false.
void bqIOService::ResetSocketProcessDecisionForTesting() {
  sUseSocketProcessChecked = false;
  sUseSocketProcess = false;
  sSocketProcessCrashCount = 0;
}

bqresult bqIOService::LaunchSocketProcess() {
  // Not being the parent, or already closing, is no error; there is simply nothing to launch.
  if (!IsParentProcess() || AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    return BQ_OK;
  }
  if (mHasSocketProcess) return BQ_OK;
  if (getenv("HLV_DISABLE_SOCKET_PROCESS")) {
    IOLOG("bqIOService skipping LaunchSocketProcess because of the env");
    return BQ_OK;
  }
  if (!StaticPrefMirrors::network_process_enabled()) {
    IOLOG("bqIOService skipping LaunchSocketProcess because of the pref");
    return BQ_OK;
  }
  // Without a store there is nothing to forward.
  (void)Preferences::RegisterCallbacks(NotifySocketProcessPrefsChanged, kSocketProcessPrefs,
                                       nullptr, CallbackMatch::Prefix);
  // Set before the launch because DestroySocketProcess does nothing without it, and the failure
  // path below needs that call to withdraw the preference callbacks. IsSocketProcessReady also
  // needs it when the launch report comes in.
  mHasSocketProcess = true;
  IOLOG("bqIOService::LaunchSocketProcess");
  if (BQ_FAILED(GetNetworkHooks().launchSocketProcess(&mLaunchListener))) {
    DestroySocketProcess();
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

void bqIOService::DestroySocketProcess() {
  IOLOG("bqIOService::DestroySocketProcess");
  // Safe to repeat: after the first call the flag is unset and later calls return here.
  if (!IsParentProcess() || !mHasSocketProcess) return;
  // Not registered when the store went first.
  (void)Preferences::UnregisterCallbacks(NotifySocketProcessPrefsChanged, kSocketProcessPrefs,
                                         nullptr, CallbackMatch::Prefix);
  GetNetworkHooks().shutdownSocketProcess();
  mHasSocketProcess = false;
}

bool bqIOService::IsSocketProcessReady() {
  // A launched process is not ready until its connection is up, so both are needed.
  return mHasSocketProcess && GetNetworkHooks().socketProcessConnected();
}

uint64_t bqIOService::SocketProcessPid() {
  // 0 stands for "no connected process".
  return IsSocketProcessReady() ? GetNetworkHooks().socketProcessPid() : 0;
}

bqresult bqIOService::GetSocketProcessLaunched(bool* aLaunched) {
  if (!aLaunched) return BQ_ERROR_INVALID_ARG;
  *aLaunched = IsSocketProcessReady();
  return BQ_OK;
}

bqresult bqIOService::GetSocketProcessId(uint64_t* aPid) {
  if (!aPid) return BQ_ERROR_INVALID_ARG;
  *aPid = SocketProcessPid();
  return BQ_OK;
}

// Runs aCall at once if the process is up; otherwise keeps it and makes sure that a launch has
// been asked for. Kept calls run in the order they were added when OnProcessLaunchComplete reports
// success, and are dropped when it reports failure.
void bqIOService::RunWhenSocketProcessReady(std::function<void()>&& aCall) {
  // Checked here, where the caller is still on the stack; an empty function would otherwise throw
  // much later, when the queue is run.
  HLV_RELEASE_ASSERT(bool(aCall));
  if (mSocketProcessLaunched && IsSocketProcessReady()) {
    aCall();
    return;
  }
  // Queued before launching, so a report that arrives during the launch already finds it.
  mPendingSocketProcessCalls.push_back(std::move(aCall));
  (void)LaunchSocketProcess();  // the calls wait for the next launch report either way
}

void bqIOService::OnProcessLaunchComplete(bool aSucceeded) {
  IOLOG("bqIOService::OnProcessLaunchComplete aSucceeded=%d\n", aSucceeded);
  mSocketProcessLaunched = aSucceeded;
  // Moved to a local list because a call may queue another one, which would change the member
  // vector while it was being walked.
  std::vector<std::function<void()>> pending = std::move(mPendingSocketProcessCalls);
  // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
  mPendingSocketProcessCalls.clear();
  // Returning here discards the pending calls together with the local list; they are not kept for
  // another launch.
  if (mShutdown || !IsSocketProcessReady() || !aSucceeded) return;
  for (auto& call : pending) call();
}

// Cleans up after a crash, counts it, and relaunches unless the limit is reached. With a limit of
// 3, the first two crashes lead to a new launch; the third drops the cached decision, switches DNS
// to its backup, and the second UseSocketProcess call then answers false.
void bqIOService::OnProcessUnexpectedShutdown() {
  IOLOG("bqIOService::OnProcessUnexpectedShutdown\n");
  // Comes first because it clears mHasSocketProcess, without which LaunchSocketProcess would take
  // the process for running and return.
  DestroySocketProcess();
  mPendingSocketProcessCalls.clear();
  if (!UseSocketProcess()) return;
  ++sSocketProcessCrashCount;
  if (TooManySocketProcessCrashes()) {
    // Without this the cached answer would stay true and the check further down would relaunch in
    // spite of the limit.
    sUseSocketProcessChecked = false;
    GetNetworkHooks().switchDNSToBackup();
  }
  Notify(nullptr, "network:socket-process-crashed", nullptr);
  if (UseSocketProcess()) {
    // Relaunched from a fresh task rather than from inside the shutdown report, with the captured
    // reference keeping the service alive until then.
    RefPtr<bqIOService> self = this;
    // A refused dispatch means shutdown, when relaunching no longer matters.
    (void)DispatchToMainThread(NewRunnableFunction("bqIOService::LaunchSocketProcess",
                                                   [self] { (void)self->LaunchSocketProcess(); }));
  }
}

void bqIOService::LaunchListener::OnLaunchComplete(bool aSucceeded) {
  // Goes through the global pointer, so a report that arrives after the service is gone is
  // dropped.
  if (bqIOService* service = gIOServiceInstance) service->OnProcessLaunchComplete(aSucceeded);
}

void bqIOService::LaunchListener::OnUnexpectedShutdown() {
  if (bqIOService* service = gIOServiceInstance) service->OnProcessUnexpectedShutdown();
}

// Registered with a null closure, which is why the service is looked up through the global
// pointer.
void bqIOService::NotifySocketProcessPrefsChanged(const char* aPrefName, void*) {
  bqIOService* service = gIOServiceInstance;
  if (!service || !IsParentProcess() || !StaticPrefMirrors::network_process_enabled()) return;
  // Copied because the call may wait in the queue until the process is up, by which time aPrefName
  // may no longer be valid.
  std::string name = aPrefName;
  service->RunWhenSocketProcessReady(
      [name] { GetNetworkHooks().sendSocketProcessPreference(name.c_str()); });
}

bqresult bqIOService::SocketProcessTelemetryPing() {
  // Before the process is ready this queues the ping and asks for a launch, so BQ_OK means
  // accepted, not sent.
  RunWhenSocketProcessReady([] { GetNetworkHooks().sendSocketProcessTelemetryPing(); });
  return BQ_OK;
}

bool bqIOService::ForwardTopic(const char* aTopic) {
  // All three must hold: the socket process is wanted, it is connected, and somebody subscribed to
  // the topic through AddObserver.
  return UseSocketProcess() && IsSocketProcessReady() && mForwardedTopics.count(aTopic);
}

// ---- The observer facade

bqresult bqIOService::AddObserver(bqIObserver* aObserver, const char* aTopic, bool aOwnsWeak) {
  if (!mObserverService) return BQ_ERROR_FAILURE;
  // The local registration is made first and stands, whatever the forwarding steps below return.
  BQ_TRY(mObserverService->AddObserver(aObserver, aTopic, aOwnsWeak));
  // Only the parent has a socket process to forward to.
  if (!IsParentProcess()) return BQ_OK;
  // Registrations by this object itself are noted and go no further, as they are not requests for
  // forwarding. SameObject is used because the pointers may belong to different interfaces.
  if (SameObject(aObserver, static_cast<bqIObserver*>(this))) {
    mOwnTopics.insert(aTopic);
    return BQ_OK;
  }
  if (!UseSocketProcess()) return BQ_OK;
  if (mNeverForwardTopics.count(aTopic) || mForwardedTopics.count(aTopic)) {
    return BQ_ERROR_FAILURE;
  }
  mForwardedTopics.insert(aTopic);
  // The topic is marked for forwarding by now, and this object already observes it, so Observe
  // will pass it on; registering again would deliver it twice.
  if (mOwnTopics.count(aTopic)) return BQ_ERROR_FAILURE;
  // Calls the observer service directly. Going through this method again would take the branch for
  // own topics and record it there.
  return mObserverService->AddObserver(this, aTopic, true);
}

bool bqIOService::HasObserversForTopic(const char* aTopic) {
  return mObserverService && mObserverService->HasObserversForTopic(aTopic);
}

bqresult bqIOService::EnumerateObservers(const char* aTopic, bqISimpleEnumerator** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  if (!mObserverService) return BQ_ERROR_FAILURE;
  return mObserverService->EnumerateObservers(aTopic, aResult);
}

// ---- Free functions

bqCOMPtr<bqIIOService> GetIOService() {
  // An existing instance can be had on any thread, but creating one is left to the main thread, so
  // callers elsewhere must expect null.
  if (bqIOService* existing = bqIOService::Instance()) {
    return bqCOMPtr<bqIIOService>(existing);
  }
  if (!BQ_IsMainThread()) return nullptr;
  bqCOMPtr<bqIIOService> service;
  if (BQ_FAILED(CallGetService(BQ_IOSERVICE_CONTRACTID, getter_AddRefs(service)))) {
    return nullptr;
  }
  return service;
}

bool IsIOServiceOffline() {
  // Only a live instance is asked: off the main thread nothing may create it.
  RefPtr<bqIOService> service = bqIOService::Instance();
  // No service, or one that cannot answer, counts as offline.
  if (!service) return true;
  bool offline = true;
  bool connectivity = false;
  if (BQ_FAILED(service->GetOffline(&offline)) ||
      BQ_FAILED(service->GetConnectivity(&connectivity))) {
    return true;
  }
  // Connectivity is checked here as well because GetOffline includes it only when the mirroring
  // preference is on.
  return offline || !connectivity;
}

}  // namespace halvane::net
