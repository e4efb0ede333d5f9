/*
 * Replaces the I/O service's network surroundings with scripted functions that count or log their
 * calls in gNeighbours, or answer from values a test puts there. IOServiceTest::SetUp resets that
 * shared log and the process-wide services, then installs the functions as hook overrides. A test
 * scripts gNeighbours, calls Start, drives the service and reads back the log. TearDown undoes
 * this in an order that lets the service go away while the scripted hooks are still in place.
 */
#include "vazazar/base/tests/IOServiceTestSupport.h"

#include <stdlib.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/URICreation.h"

namespace halvane::net::testing {

// SetUp assigns a fresh log over this one, so values must be scripted after SetUp and, where they
// affect startup, before Start. It has no lock.
NeighbourLog gNeighbours;

namespace {

// Runs once per process, before the first test. The environment variables are cleared so that
// settings in the developer's shell cannot change the results.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    unsetenv("HLV_DISABLE_SOCKET_PROCESS");
    unsetenv("HLV_FORCE_USE_SOCKET_PROCESS");
    LogModuleManager::Init(0, nullptr);
    // The thread is marked as main only around InitGlobal, because IOServiceTest marks and unmarks
    // it again for each test.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// The initializer registers the environment before main runs. gtest takes ownership of the object,
// so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment());

// Keeps the low byte of each UTF-16 unit, so only Latin-1 text survives: U+0141 becomes 0x41, "A".
// Null gives an empty string.
std::string Narrow(const char16_t* aText) {
  std::string out;
  for (const char16_t* c = aText; c && *c; ++c) out.push_back(char(*c));
  return out;
}

bool HasLink() { return gNeighbours.mLinkService; }
bqresult LinkIsUp(bool* aUp) {
  ++gNeighbours.mLinkQueries;
  *aUp = gNeighbours.mLinkUp;
  return BQ_OK;
}
bqresult InitTransport() {
  ++gNeighbours.mTransportInits;
  return BQ_OK;
}
void TransportOffline(bool aOffline) { gNeighbours.mTransportOffline.push_back(aOffline); }
void TransportShutdown(bool) { ++gNeighbours.mTransportShutdowns; }
// The listener is stored even when the launch is scripted to fail. A launch does not set
// mConnected; a test sets that itself when it wants the process to count as connected.
bqresult Launch(SocketProcessListener* aListener) {
  ++gNeighbours.mLaunches;
  gNeighbours.mListener = aListener;
  return gNeighbours.mLaunchFails ? BQ_ERROR_FAILURE : BQ_OK;
}
void ShutdownProcess() {
  ++gNeighbours.mProcessShutdowns;
  gNeighbours.mConnected = false;
}
bool Connected() { return gNeighbours.mConnected; }
uint64_t Pid() { return 4242; }
// All messages to the socket process go into one list, so tests can check their order across
// kinds. Going offline adds "offline 1".
void SendOffline(bool aOffline) {
  gNeighbours.mToSocketProcess.push_back(std::string("offline ") + (aOffline ? "1" : "0"));
}
void SendConnectivity(bool aValue) {
  gNeighbours.mToSocketProcess.push_back(std::string("connectivity ") + (aValue ? "1" : "0"));
}
void SendObserver(const char* aTopic, const char16_t* aData) {
  std::string line = std::string("observe ") + aTopic;
  // Null data adds nothing, while empty data still leaves a trailing space after the topic.
  if (aData) line += " " + Narrow(aData);
  gNeighbours.mToSocketProcess.push_back(line);
}
void SendPreference(const char* aName) {
  gNeighbours.mToSocketProcess.push_back(std::string("pref ") + aName);
}
void SendPing() { gNeighbours.mToSocketProcess.push_back("ping"); }
void SwitchDNS() { ++gNeighbours.mDNSBackups; }

}  // namespace

void RunOnOtherThread(std::function<void()> aBody) {
  // The thread gets the address of the parameter itself, which stays valid because the join below
  // comes before this function returns.
  KTThread* thread = KT_CreateThread(
      KT_USER_THREAD, [](void* aArg) { (*static_cast<std::function<void()>*>(aArg))(); }, &aBody,
      KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(KT_SUCCESS, KT_JoinThread(thread));
}

// ---- RecordingObserver

BQ_IMPL_ISUPPORTS(RecordingObserver, bqIObserver)

bqresult RecordingObserver::Observe(bqISupports*, const char* aTopic, const char16_t* aData) {
  std::string line = aTopic;
  if (aData) line += " " + Narrow(aData);
  // Recorded before the reaction runs, so notifications that the reaction triggers land after this
  // one in mSeen.
  mSeen.push_back(line);
  if (mReaction) mReaction(aTopic);
  return BQ_OK;
}

// ---- TestChannel

BQ_IMPL_ISUPPORTS(TestChannel, bqIChannel, bqIRequest)

bqresult TestChannel::GetName(bqACString& aName) { return mURI->GetSpec(aName); }
bqresult TestChannel::IsPending(bool* aPending) {
  *aPending = false;
  return BQ_OK;
}
bqresult TestChannel::GetStatus(bqresult* aStatus) {
  *aStatus = BQ_OK;
  return BQ_OK;
}
bqresult TestChannel::Cancel(bqresult) { return BQ_OK; }
bqresult TestChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  // The local copy takes its own reference and forget() hands that one to the caller. Calling
  // forget() on the member would empty the channel's field. The other object getters follow the
  // same pattern.
  bqCOMPtr<bqILoadGroup> group = mLoadGroup;
  *aLoadGroup = group.forget();
  return BQ_OK;
}
bqresult TestChannel::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  // A refused call leaves the previous load group in place.
  if (mFailLoadGroup) return BQ_ERROR_ILLEGAL_VALUE;
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}
bqresult TestChannel::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = mLoadFlags;
  return BQ_OK;
}
bqresult TestChannel::SetLoadFlags(uint32_t aLoadFlags) {
  mLoadFlags = aLoadFlags;
  return BQ_OK;
}
bqresult TestChannel::GetCanceledReason(bqACString& aReason) {
  aReason.Truncate();
  return BQ_OK;
}
bqresult TestChannel::SetCanceledReason(const bqACString&) { return BQ_OK; }
bqresult TestChannel::GetOriginalURI(bqIURI** aURI) {
  // Until SetOriginalURI stores a non-null value, the channel's own URI is reported.
  bqCOMPtr<bqIURI> uri = mOriginalURI ? mOriginalURI : mURI;
  *aURI = uri.forget();
  return BQ_OK;
}
bqresult TestChannel::SetOriginalURI(bqIURI* aURI) {
  mOriginalURI = aURI;
  return BQ_OK;
}
bqresult TestChannel::GetURI(bqIURI** aURI) {
  bqCOMPtr<bqIURI> uri = mURI;
  *aURI = uri.forget();
  return BQ_OK;
}
bqresult TestChannel::GetOwner(bqISupports** aOwner) {
  bqCOMPtr<bqISupports> owner = mOwner;
  *aOwner = owner.forget();
  return BQ_OK;
}
bqresult TestChannel::SetOwner(bqISupports* aOwner) {
  // Reflects the latest call only. NewChannel writes mOwner directly, so a true flag means that
  // someone called SetOwner with null.
  mOwnerCleared = !aOwner;
  mOwner = aOwner;
  return BQ_OK;
}
bqresult TestChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  bqCOMPtr<bqIInterfaceRequestor> callbacks = mCallbacks;
  *aCallbacks = callbacks.forget();
  return BQ_OK;
}
bqresult TestChannel::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  mCallbacks = aCallbacks;
  return BQ_OK;
}
bqresult TestChannel::GetContentType(bqACString& aContentType) {
  aContentType.AssignString(mContentType);
  return BQ_OK;
}
bqresult TestChannel::SetContentType(const bqACString& aContentType) {
  mContentType.AssignString(aContentType);
  return BQ_OK;
}
bqresult TestChannel::GetContentCharset(bqACString& aCharset) {
  aCharset.Truncate();
  return BQ_OK;
}
bqresult TestChannel::SetContentCharset(const bqACString&) { return BQ_OK; }
bqresult TestChannel::GetContentLength(int64_t* aLength) {
  *aLength = -1;
  return BQ_OK;
}
bqresult TestChannel::SetContentLength(int64_t) { return BQ_OK; }
bqresult TestChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  bqCOMPtr<bqILoadInfo> info = mLoadInfo;
  *aLoadInfo = info.forget();
  return BQ_OK;
}
bqresult TestChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  mLoadInfo = aLoadInfo;
  return BQ_OK;
}

// ---- TestProtocolHandler

BQ_IMPL_ISUPPORTS(TestProtocolHandler, bqIProtocolHandler)

bqresult TestProtocolHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignString(mScheme);
  return BQ_OK;
}

bqresult TestProtocolHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                         bqIChannel** aResult) {
  bqCOMPtr<bqILoadInfo> info = aLoadInfo;
  // The caller's load info is replaced by a new one from the hooks, so a test can see how the
  // service treats a channel that ignored what it was given.
  if (mSwapLoadInfo) {
    BQ_TRY(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(info)));
  }
  RefPtr<TestChannel> channel = new TestChannel(aURI, info);
  channel->mFailLoadGroup = mFailLoadGroup;
  channel->mOwner = aURI;  // any owner; a sandboxed load must lose it
  // Shares the object returned to the caller, so a test can inspect it afterwards. Each new
  // channel replaces the last.
  mLastChannel = channel;
  *aResult = channel.forget();
  return BQ_OK;
}

bqresult TestProtocolHandler::AllowPort(int32_t aPort, const char*, bool* aAllowed) {
  *aAllowed = aPort == mDefaultPort;
  return BQ_OK;
}

// ---- IOServiceTest

void IOServiceTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  // These stores outlive a single test, so they are emptied and rebuilt here rather than inherited
  // from the previous one.
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  bqIOService::ResetSocketProcessDecisionForTesting();
  gNeighbours = NeighbourLog();
  // Starts from the current hooks, so entries not overwritten below, such as newLoadInfo, keep
  // working.
  NetworkHooks hooks = GetNetworkHooks();
  hooks.hasNetworkLinkService = HasLink;
  hooks.networkLinkIsUp = LinkIsUp;
  hooks.initSocketTransport = InitTransport;
  hooks.setSocketTransportOffline = TransportOffline;
  hooks.shutdownSocketTransport = TransportShutdown;
  hooks.launchSocketProcess = Launch;
  hooks.shutdownSocketProcess = ShutdownProcess;
  hooks.socketProcessConnected = Connected;
  hooks.socketProcessPid = Pid;
  hooks.sendSocketProcessOffline = SendOffline;
  hooks.sendSocketProcessConnectivity = SendConnectivity;
  hooks.sendSocketProcessObserver = SendObserver;
  hooks.sendSocketProcessPreference = SendPreference;
  hooks.sendSocketProcessTelemetryPing = SendPing;
  hooks.switchDNSToBackup = SwitchDNS;
  hooks.createDNSService = [] { ++gNeighbours.mDNSCreations; };
  hooks.hasCaptivePortalService = [] { return gNeighbours.mCaptivePortal; };
  hooks.startCaptivePortal = [] {};
  hooks.stopCaptivePortal = [] {};
  hooks.recheckCaptivePortal = [] { ++gNeighbours.mPortalRechecks; };
  mHooks.emplace(NetworkSeam(), hooks);
}

void IOServiceTest::TearDown() {
  // Queued events may hold references to the service, so they run before the fixture drops its
  // own.
  RunPendingEvents();
  mService = nullptr;
  // Fails if the service instance outlives the fixture's reference, for example through a leaked
  // one.
  EXPECT_EQ(nullptr, bqIOService::Instance());
  services::detail::ResetObserverServiceForTesting();
  RunPendingEvents();
  // The hooks stay until the service is released, so calls made during its destruction still reach
  // the log.
  mHooks.reset();
  // A test may have set these variables; they are cleared before the cached decision is reset so
  // neither carries over.
  unsetenv("HLV_FORCE_USE_SOCKET_PROCESS");
  unsetenv("HLV_DISABLE_SOCKET_PROCESS");
  bqIOService::ResetSocketProcessDecisionForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqThreadManager& manager = bqThreadManager::get();
  // gtest runs TearDown even after a fatal failure in SetUp, so the main thread may not exist.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

RefPtr<bqIOService> IOServiceTest::Start() {
  // Kept in mService so the instance lasts until TearDown, even if the test ignores the return
  // value.
  mService = bqIOService::GetInstance();
  EXPECT_TRUE(mService);
  return mService;
}

RefPtr<RecordingObserver> IOServiceTest::Record(std::initializer_list<const char*> aTopics) {
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  EXPECT_TRUE(obs);
  for (const char* topic : aTopics) {
    EXPECT_EQ(BQ_OK, obs->AddObserver(observer, topic, false));
  }
  return observer;
}

void IOServiceTest::Notify(const char* aTopic, const char16_t* aData) {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_TRUE(obs);
  ASSERT_EQ(BQ_OK, obs->NotifyObservers(nullptr, aTopic, aData));
}

void IOServiceTest::RunPendingEvents() {
  // The cap keeps an event that reposts itself from looping forever; after 1000 turns the rest
  // stay queued.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
}

bqCOMPtr<bqIURI> IOServiceTest::URI(const char* aSpec) {
  bqCOMPtr<bqIURI> uri;
  // A bad spec is a non-fatal failure that prints the spec, and the caller carries on with
  // whatever uri holds.
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec))) << aSpec;
  return uri;
}

}  // namespace halvane::net::testing
