// Fixtures of the socket-thread tests: a main thread with the observer and preference services,
// the socket transport service started on it, synchronous round trips to the socket thread, and
// a socket handler over one end of a socket pair that records what the loop tells it.
#ifndef VAZAZAR_BASE_TESTS_SOCKETTRANSPORTTESTSUPPORT_H_
#define VAZAZAR_BASE_TESTS_SOCKETTRANSPORTTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/bqSocketTransportService.h"

namespace halvane::net::testing {

// What every handler saw, in order, across handlers: "ready <name> <flags>", "detached <name>".
class EventLog {
 public:
  void Add(std::string aLine);
  std::vector<std::string> Take();

 private:
  detail::MutexImpl mLock;
  std::vector<std::string> mLines;
};

class TestSocketHandler final : public bqSocketHandler {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Opens a socket pair; the handler owns one end, the test writes to the other.
  TestSocketHandler(const char* aName, EventLog* aLog);
  // Takes two connected sockets instead (closed with the handler).
  TestSocketHandler(const char* aName, EventLog* aLog, KTFileDesc* aFd, KTFileDesc* aPeer);

  void OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) override;
  void OnSocketDetached(KTFileDesc* aFd) override;
  void IsLocal(bool* aIsLocal) override { *aIsLocal = mLocal; }
  void KeepWhenOffline(bool* aKeep) override { *aKeep = mKeepWhenOffline; }
  bqresult GetPeerAddr(NetAddr*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint64_t ByteCountSent() override { return 3; }
  uint64_t ByteCountReceived() override { return mReceived; }

  // Makes the handler's end readable.
  void Poke();

  KTFileDesc* mFD = nullptr;    // the handler's end, closed when detached
  KTFileDesc* mPeer = nullptr;  // the test's end
  std::string mName;
  EventLog* mLog;
  bool mLocal = false;
  bool mKeepWhenOffline = false;
  bool mFailWhenReady = false;
  std::atomic<int> mReadyCount{0};
  std::atomic<int> mTimeouts{0};
  std::atomic<bool> mDetached{false};
  uint64_t mReceived = 0;

 private:
  ~TestSocketHandler() override;
};

class SocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes and starts the service (after the test set what it wanted).
  void StartService();
  // Runs aBody on the socket thread and waits for it.
  void OnSTS(std::function<void()> aBody);
  // Round trips to the socket thread until aCondition holds there; false when it never did
  // within a generous bound of turns (a hang guard, not a time).
  bool WaitOnSTS(std::function<bool()> aCondition);
  // Attaches a new handler on the socket thread with the given flags and time-out.
  RefPtr<TestSocketHandler> Attach(const char* aName, uint16_t aFlags,
                                   uint16_t aTimeout = bqSocketHandler::kNoTimeout);
  void Notify(const char* aTopic);

  RefPtr<bqSocketTransportService> mService;
  EventLog mLog;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_BASE_TESTS_SOCKETTRANSPORTTESTSUPPORT_H_
