/*
 * Gives host-resolution tests a clock moved by hand, a scripted native lookup and a listener that
 * stores results. DnsTest::SetUp starts threads, timers and preferences and then installs clock
 * and lookup; TearDown opens the gate first and takes it all down again. A lookup is counted,
 * waits while the gate is closed and is answered from the table; its completion reaches
 * RecordingListener. Resolver and listener each guard their state with a mutex and wake waiters
 * through a condition. The waiting limits use real time, not the test clock.
 */
#include "vazazar/dns/tests/DnsTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"

namespace halvane::net::testing {

namespace {

class LoggingEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    LogModuleManager::Init(0, nullptr);
    // URIs (for prefetches) are made through the component manager's services.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
    // The mark served InitGlobal; each test's SetUp marks the thread again and its TearDown
    // removes the mark.
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

constexpr uint64_t kClockStart = 1000000000000ULL;
// Atomic, so that other threads can read the clock while a test advances it.
std::atomic<uint64_t> sClockTicks{kClockStart};
TimeStamp TestClock() { return TimeStamp::FromRawTicks(sClockTicks.load()); }

constexpr int64_t kPollTicks = 10 * 1000 * 1000;  // how often a waiter also runs its events

}  // namespace

std::vector<uint8_t> HTTPSAnswerMessage(
    const std::string& aHost, const std::vector<std::pair<uint16_t, std::string>>& aRecords,
    uint32_t aTtl) {
  auto u16 = [](std::vector<uint8_t>& aOut, uint32_t aValue) {
    aOut.push_back(uint8_t(aValue >> 8));
    aOut.push_back(uint8_t(aValue));
  };
  auto name = [](std::vector<uint8_t>& aOut, const std::string& aName) {
    size_t start = 0;
    // Each round writes one label after its length: "a.test" gives 1 a 4 t e s t and then the
    // closing 0, while "" gives the 0 alone.
    while (start < aName.size()) {
      size_t dot = aName.find('.', start);
      if (dot == std::string::npos) dot = aName.size();
      aOut.push_back(uint8_t(dot - start));
      aOut.insert(aOut.end(), aName.begin() + start, aName.begin() + dot);
      start = dot + 1;
    }
    aOut.push_back(0);
  };
  std::vector<uint8_t> message = {0, 0, 0x81, 0x80, 0, 0};
  u16(message, uint32_t(aRecords.size()));
  message.insert(message.end(), {0, 0, 0, 0});
  for (const auto& [priority, target] : aRecords) {
    std::vector<uint8_t> data;
    u16(data, priority);
    name(data, target);
    data.insert(data.end(), {0, 1, 0, 3, 2, 'h', '2'});  // alpn "h2"
    name(message, aHost);
    u16(message, 65);
    u16(message, 1);
    // The TTL goes out as two 16-bit halves, high half first: 300 gives 0, 0, 1, 44.
    u16(message, aTtl >> 16);
    u16(message, aTtl & 0xFFFF);
    u16(message, uint32_t(data.size()));
    message.insert(message.end(), data.begin(), data.end());
  }
  return message;
}

bool SpinUntil(const std::function<bool()>& aDone) {
  const TimeStamp start = TimeStamp::Now();
  // The limit is checked between events, so aDone has to depend on something that posts an event
  // to this thread.
  while (!aDone()) {
    if (TimeStamp::Now() - start > SecondsToTicks(kHangMs / 1000)) return false;
    // Waits for the next event; the completions this waits for arrive as events.
    (void)ProcessNextEventOn(nullptr, true);
  }
  return true;
}

uint16_t FreeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    // The UDP socket is still open, so the TCP bind tries the very port it holds. Port 0 means the
    // UDP step failed, and binding it would let the system pick some other port. Both sockets are
    // closed before returning, so that the caller can bind the port.
    const bool tcpFree =
        port && bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(tcp);
    close(udp);
    if (tcpFree && port > 1024) return port;
  }
  return 0;
}

void AdvanceClockSeconds(int64_t aSeconds) { sClockTicks += uint64_t(SecondsToTicks(aSeconds)); }

ScriptedResolver& ScriptedResolver::Get() {
  // Not deleted at exit, so a lookup thread that still runs then finds a live object.
  static ScriptedResolver* sResolver = new ScriptedResolver();
  return *sResolver;
}

// Also lets go of lookups held at the gate; they carry on with the emptied table.
void ScriptedResolver::Reset() {
  halvane::detail::MutexAutoLock lock(mMutex);
  mGateOpen = true;
  mCalls = 0;
  mFamilies.clear();
  mAnswers.clear();
  mCondition.notify_all();
}

void ScriptedResolver::Answer(const std::string& aHost, std::vector<std::string> aLiterals) {
  halvane::detail::MutexAutoLock lock(mMutex);
  // Entries add up: for a host given twice, Lookup takes the later one.
  mAnswers.emplace_back(aHost, std::move(aLiterals));
}

void ScriptedResolver::CloseGate() {
  halvane::detail::MutexAutoLock lock(mMutex);
  mGateOpen = false;
}

void ScriptedResolver::OpenGate() {
  halvane::detail::MutexAutoLock lock(mMutex);
  mGateOpen = true;
  mCondition.notify_all();
}

bool ScriptedResolver::WaitForCalls(uint32_t aCount) {
  const TimeStamp start = TimeStamp::Now();
  halvane::detail::MutexAutoLock lock(mMutex);
  while (mCalls < aCount) {
    if (TimeStamp::Now() - start > SecondsToTicks(kHangMs / 1000)) return false;
    (void)mCondition.wait_for(mMutex, kPollTicks);  // the loop re-checks the count
  }
  return true;
}

uint32_t ScriptedResolver::Calls() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mCalls;
}

std::vector<uint16_t> ScriptedResolver::Families() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mFamilies;
}

// Counts and announces the call before it waits, so WaitForCalls can see a lookup that the gate
// holds. The table is read after the gate opens, so answers added meanwhile count. The family is
// recorded but filters nothing: an IPv4 request can get IPv6 literals.
bqresult ScriptedResolver::Lookup(const std::string& aHost, uint16_t aFamily, uint32_t,
                                  RefPtr<AddrInfo>* aResult, WantTTL) {
  ScriptedResolver& self = Get();
  std::vector<std::string> literals;
  bool known = false;
  {
    halvane::detail::MutexAutoLock lock(self.mMutex);
    self.mCalls++;
    self.mFamilies.push_back(aFamily);
    self.mCondition.notify_all();
    while (!self.mGateOpen) self.mCondition.wait(self.mMutex);
    for (auto& [host, answer] : self.mAnswers) {
      if (host == aHost) {
        literals = answer;
        known = true;
      }
    }
  }
  if (!known) return BQ_ERROR_UNKNOWN_HOST;
  std::vector<NetAddr> addresses;
  for (const std::string& literal : literals) {
    NetAddr addr;
    // Literals that do not parse are dropped; if none is left, the host counts as unknown.
    if (BQ_SUCCEEDED(ParseNetAddr(literal, 0, &addr))) addresses.push_back(addr);
  }
  if (addresses.empty()) return BQ_ERROR_UNKNOWN_HOST;
  *aResult = new AddrInfo(aHost, ResolverType::Native, 0, std::move(addresses), kNoTTL);
  return BQ_OK;
}

bqresult RecordingListener::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSListener::kIID)) {
    AddRef();
    *aResult = static_cast<bqIDNSListener*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
uint32_t RecordingListener::AddRef() { return uint32_t(++mRefCnt); }
uint32_t RecordingListener::Release() {
  // The count comes from the decrement itself. Reading mRefCnt again could see another thread's
  // change, and two threads might both delete.
  const uint64_t count = --mRefCnt;
  if (count == 0) delete this;
  return uint32_t(count);
}

bqresult RecordingListener::OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord,
                                             bqresult aStatus) {
  Completion completion{aStatus, aRecord, {}, GetCurrentThreadIfRegistered()};
  RefPtr<bqIDNSAddrRecord> addrRecord;
  // A completion without a record, or with one that has no address interface, is stored with an
  // empty address list.
  if (aRecord &&
      BQ_SUCCEEDED(aRecord->QueryInterface(bqIDNSAddrRecord::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(addrRecord))))) {
    std::vector<NetAddr> addrs;
    if (BQ_SUCCEEDED(addrRecord->GetAddresses(&addrs))) {
      for (const NetAddr& addr : addrs) {
        std::string text;
        if (addr.ToAddressString(text)) completion.addresses.push_back(text);
      }
    }
  }
  // Taken after the calls on the record, so that none of them runs under the lock.
  halvane::detail::MutexAutoLock lock(mMutex);
  mCompletions.push_back(std::move(completion));
  mCondition.notify_all();
  return BQ_OK;
}

// A thread without an event loop sleeps on the condition. One with a loop runs its events with
// mMutex released, because OnLookupComplete may run right there and takes that lock.
bool RecordingListener::WaitFor(uint32_t aCount) {
  const TimeStamp start = TimeStamp::Now();
  for (;;) {
    {
      halvane::detail::MutexAutoLock lock(mMutex);
      if (mCompletions.size() >= aCount) return true;
      if (TimeStamp::Now() - start > SecondsToTicks(kHangMs / 1000)) return false;
      if (!GetCurrentThreadIfRegistered()) {
        (void)mCondition.wait_for(mMutex, kPollTicks);  // the loop re-checks the count
        continue;
      }
    }
    // A thread with an event loop may be the delivery target: run its events between looks.
    if (!ProcessNextEventOn(nullptr, false)) {
      halvane::detail::MutexAutoLock lock(mMutex);
      // The count is checked again under the lock: a completion stored just before has signalled
      // already, and the wait would miss it.
      if (mCompletions.size() < aCount) (void)mCondition.wait_for(mMutex, kPollTicks);
    }
  }
}

uint32_t RecordingListener::Count() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return uint32_t(mCompletions.size());
}

bqresult RecordingListener::Status(uint32_t aIndex) {
  halvane::detail::MutexAutoLock lock(mMutex);
  return aIndex < mCompletions.size() ? mCompletions[aIndex].status : BQ_ERROR_UNEXPECTED;
}

std::vector<std::string> RecordingListener::Addresses(uint32_t aIndex) {
  halvane::detail::MutexAutoLock lock(mMutex);
  return aIndex < mCompletions.size() ? mCompletions[aIndex].addresses : std::vector<std::string>();
}

bool RecordingListener::RanOn(uint32_t aIndex, bqIEventTarget* aTarget) {
  halvane::detail::MutexAutoLock lock(mMutex);
  return aIndex < mCompletions.size() &&
         static_cast<bqIEventTarget*>(mCompletions[aIndex].thread) == aTarget;
}

RefPtr<bqIDNSRecord> RecordingListener::Record(uint32_t aIndex) {
  halvane::detail::MutexAutoLock lock(mMutex);
  return aIndex < mCompletions.size() ? mCompletions[aIndex].record : nullptr;
}

void DnsTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  // Clock and resolver go back to their start before they are installed, so nothing of an earlier
  // test shows through.
  sClockTicks = kClockStart;
  SetDNSClockForTesting(TestClock);
  ScriptedResolver::Get().Reset();
  SetNativeLookupForTesting(ScriptedResolver::Lookup);
}

void DnsTest::TearDown() {
  // Comes first: a lookup still held at the gate would keep its thread from ending during the
  // shutdown below.
  ScriptedResolver::Get().OpenGate();
  SetNativeLookupForTesting(nullptr);
  SetDNSClockForTesting(nullptr);
  NativeDNSResolverOverride::ReleaseSingleton();
  // Runs what is already queued, without waiting, before timers and preferences are taken down.
  // The bound of 1000 ends the loop even when events keep posting new ones.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqTimerImpl::Shutdown();
  bqThreadManager& manager = bqThreadManager::get();
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

}  // namespace halvane::net::testing
