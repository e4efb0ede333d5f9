// Shared set-up of the host-resolution tests: a main thread with an event loop and timers, the
// preference service, a controllable clock, a scripted native resolver whose answers can be held
// back, and a listener that records each completion.
#ifndef VAZAZAR_DNS_TESTS_DNSTESTSUPPORT_H_
#define VAZAZAR_DNS_TESTS_DNSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/bqHostResolver.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net::testing {

// Long enough to catch only hangs.
constexpr uint32_t kHangMs = 60000;

// Runs the calling thread's events until aDone holds (false when that takes a hang's time).
bool SpinUntil(const std::function<bool()>& aDone);

// A loopback port free for both UDP and TCP, for a test DNS server; 0 when none was found.
uint16_t FreeLoopbackPort();

// A DNS response for aHost holding one HTTPS record per (priority, target) pair, each offering
// "h2" ("" as target: the owner, written "."), with aTtl.
std::vector<uint8_t> HTTPSAnswerMessage(
    const std::string& aHost, const std::vector<std::pair<uint16_t, std::string>>& aRecords,
    uint32_t aTtl);

// The test clock: starts at a fixed stamp and moves only when told.
void AdvanceClockSeconds(int64_t aSeconds);

// The scripted resolver behind the native seam. Every lookup is counted; while the gate is
// closed lookups wait on it. Answers come from the override-style table of literal addresses
// set with Answer(); a host without an answer fails with BQ_ERROR_UNKNOWN_HOST.
class ScriptedResolver {
 public:
  static ScriptedResolver& Get();
  void Reset();
  void Answer(const std::string& aHost, std::vector<std::string> aLiterals);
  void CloseGate();
  void OpenGate();
  // Waits until aCount lookups have entered the resolver (blocked or not).
  bool WaitForCalls(uint32_t aCount);
  uint32_t Calls();
  std::vector<uint16_t> Families();
  static bqresult Lookup(const std::string& aHost, uint16_t aFamily, uint32_t aFlags,
                         RefPtr<AddrInfo>* aResult, WantTTL aGetTtl);

 private:
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondition;
  bool mGateOpen = true;
  uint32_t mCalls = 0;
  std::vector<uint16_t> mFamilies;
  std::vector<std::pair<std::string, std::vector<std::string>>> mAnswers;
};

// Records every completion: the status, the addresses of the record and the thread it ran on.
class RecordingListener final : public bqIDNSListener {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                            bqresult aStatus) override;

  // Waits (running the calling thread's events) until aCount completions arrived.
  bool WaitFor(uint32_t aCount);
  uint32_t Count();
  bqresult Status(uint32_t aIndex);
  std::vector<std::string> Addresses(uint32_t aIndex);
  bool RanOn(uint32_t aIndex, bqIEventTarget* aTarget);
  RefPtr<bqIDNSRecord> Record(uint32_t aIndex);

 private:
  ~RecordingListener() = default;
  struct Completion {
    bqresult status;
    RefPtr<bqIDNSRecord> record;
    std::vector<std::string> addresses;
    halvane::bqThread* thread;
  };
  std::atomic<uint64_t> mRefCnt{0};
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondition;
  std::vector<Completion> mCompletions;
};

// A main thread, timers, fresh preferences, the test clock and the scripted resolver.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_DNS_TESTS_DNSTESTSUPPORT_H_
