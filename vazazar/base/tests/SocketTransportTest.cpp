// Client socket transports against loopback listeners of the test: connection, data through
// the streams, status order, refusal, time-outs, fall-back to a further address, the options
// and attributes, and the error table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/LocalNetworkAccess.h"
#include "vazazar/base/bqSocketTransport.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"

namespace halvane::net::testing {
namespace {

// A listening loopback socket of the test.
struct Listener {
  // Binding to port 0 lets the system choose a free port, so listeners of several tests cannot
  // collide. A family other than KT_AF_INET6 gets the IPv4 loopback address. The checks are EXPECT
  // because gtest's ASSERT macros cannot be used in a constructor; after a failed one the
  // remaining steps still run.
  explicit Listener(int32_t aFamily, int32_t aBacklog = 8) {
    mFd = KT_OpenTCPSocket(aFamily);
    EXPECT_TRUE(mFd);
    NetAddr addr;
    EXPECT_EQ(ParseNetAddr(aFamily == KT_AF_INET6 ? "::1" : "127.0.0.1", 0, &addr), BQ_OK);
    KTNetAddr raw;
    addr.ToKTNetAddr(&raw);
    EXPECT_EQ(KT_Bind(mFd, &raw), KT_SUCCESS);
    EXPECT_EQ(KT_Listen(mFd, aBacklog), KT_SUCCESS);
    KTNetAddr bound;
    // The chosen port is known to the system alone until the bound name is read back. Clients of
    // the tests take it from mPort, in host order.
    EXPECT_EQ(KT_GetSockName(mFd, &bound), KT_SUCCESS);
    NetAddr boundAddr(bound);
    EXPECT_EQ(boundAddr.PortHostOrder(&mPort), BQ_OK);
  }
  ~Listener() {
    if (mFd) (void)KT_Close(mFd);  // end of the test
  }
  // Waits at most 60 seconds, so a client that does not come cannot hold the calling thread for
  // good. The caller owns the returned descriptor and must close it; the destructor closes just
  // the listening socket. Callers check the result for null before they use it.
  KTFileDesc* Accept() {
    KTNetAddr peer;
    return KT_Accept(mFd, &peer, KT_SecondsToInterval(60));
  }
  KTFileDesc* mFd = nullptr;
  uint16_t mPort = 0;
};

// A port that nothing listens on: bound, never listened, closed.
uint16_t RefusingPort() {
  // The port is copied into the return value before probe is destroyed, and the destructor closes
  // the socket, so the caller gets a number with no listener of this process behind it.
  Listener probe(KT_AF_INET);
  return probe.mPort;
}

// Lets a main thread that spins for a flag set elsewhere look at it again.
void WakeMain() {
  // A main thread that is gone has nothing to look at.
  (void)MainThreadObject()->Dispatch(NewRunnableFunction("WakeMain", [] {}),
                                     bqIEventTarget::DISPATCH_NORMAL);
}

// Accepts one connection on a thread of its own and writes aGreeting to it; the connection is
// closed with the peer.
struct Peer {
  // The task keeps raw pointers to this object and to the listener, and a copy of the greeting.
  // The listener must therefore be declared before the Peer, so that it is destroyed after the
  // Peer's destructor has shut the thread down.
  Peer(Listener* aListener, std::string aGreeting, bool aCloseAfterGreeting = false) {
    EXPECT_EQ(BQ_NewNamedThread(bqCString("Peer"), getter_AddRefs(mThread)), BQ_OK);
    EXPECT_EQ(
        mThread->Dispatch(NewRunnableFunction("Accept",
                                              [this, aListener, aGreeting, aCloseAfterGreeting] {
                                                KTFileDesc* fd = aListener->Accept();
                                                // An empty greeting sends nothing but keeps the
                                                // connection open, which gives the read time-out
                                                // test its silent server.
                                                if (fd && !aGreeting.empty()) {
                                                  (void)KT_Write(fd, aGreeting.data(),
                                                                 int32_t(aGreeting.size()));
                                                }
                                                if (fd && aCloseAfterGreeting) {
                                                  (void)KT_Close(fd);  // the peer's close
                                                  // Clearing fd makes mAccepted null, so the
                                                  // destructor does not close the same descriptor a
                                                  // second time.
                                                  fd = nullptr;
                                                }
                                                mAccepted = fd;
                                                mDone = true;
                                              }),
                          bqIEventTarget::DISPATCH_NORMAL),
        BQ_OK);
  }
  ~Peer() {
    // The thread is shut down first because its task writes mAccepted and uses this object.
    // Looking at mAccepted before that could miss a connection accepted late and leave it open.
    EXPECT_EQ(mThread->Shutdown(), BQ_OK);
    if (mAccepted) (void)KT_Close(mAccepted);  // end of the test
  }
  bqCOMPtr<bqIThread> mThread;
  // The connection owned by this object. It is null until the accept has returned, after a failed
  // accept, and when the greeting was followed by a close.
  std::atomic<KTFileDesc*> mAccepted{nullptr};
  std::atomic<bool> mDone{false};
};

// Records statuses and the thread they arrive on.
class StatusSink final : public bqITransportEventSink {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // A run of equal statuses is stored once: sending, sending, receiving, sending becomes sending,
  // receiving, sending. This lets a test compare the first entries by position however many
  // progress reports arrive.
  bqresult OnTransportStatus(bqITransport*, bqresult aStatus, int64_t, int64_t) override {
    detail::MutexAutoLock lock(mLock);
    if (!BQ_IsMainThread()) mOffThread = true;
    if (mStatuses.empty() || mStatuses.back() != aStatus) mStatuses.push_back(aStatus);
    return BQ_OK;
  }
  // Hands out a copy taken under the lock, so the caller can walk it while further statuses are
  // still being recorded.
  std::vector<bqresult> Statuses() {
    detail::MutexAutoLock lock(mLock);
    return mStatuses;
  }
  // Set once a status arrives off the main thread and not cleared again, so a single stray call is
  // enough to fail the test that checks it.
  bool mOffThread = false;

 private:
  // The private destructor forces the sink onto the heap under a RefPtr, since the transport may
  // hold references of its own beyond the scope of the test.
  ~StatusSink() = default;
  detail::MutexImpl mLock;
  std::vector<bqresult> mStatuses;
};
BQ_IMPL_ISUPPORTS(StatusSink, bqITransportEventSink)

// Wakes once with the stream's status.
class ReadyWaiter final : public bqIInputStreamCallback, public bqIOutputStreamCallback {
 public:
  // The class has two callback bases, which may lie at different addresses, so each interface
  // needs its own cast before it is stored in a void pointer. A request for bqISupports goes
  // through the output base, which gives one stable pointer for the object's identity. The
  // reference is added before the pointer is handed out.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqIInputStreamCallback::kIID)) {
      AddRef();
      *aResult = static_cast<bqIInputStreamCallback*>(this);
      return BQ_OK;
    }
    if (aIID.Equals(bqIOutputStreamCallback::kIID) || aIID.Equals(bqISupports::kIID)) {
      AddRef();
      *aResult = static_cast<bqIOutputStreamCallback*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    // The decision to delete uses the value this decrement returned. Reading mRefCnt again could
    // see another thread's change, or touch an object that thread has already deleted.
    const uint64_t count = --mRefCnt;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override {
    // The status is stored before mFired is set. The waiting test watches mFired and then reads
    // mStatus; in the other order it could read the initial BQ_OK in place of a failure.
    mStatus.store(aStream->StreamStatus());
    mFired = true;
    return BQ_OK;
  }
  bqresult OnOutputStreamReady(bqIAsyncOutputStream* aStream) override {
    mStatus.store(aStream->StreamStatus());
    mFired = true;
    return BQ_OK;
  }
  // Not reset after a wake-up, so a test that waits again must create a new ReadyWaiter; a used
  // one would end the wait at once.
  std::atomic<bool> mFired{false};
  std::atomic<bqresult> mStatus{BQ_OK};

 private:
  ~ReadyWaiter() = default;
  // Starts at zero, so the first RefPtr that takes the new object brings the count to one.
  std::atomic<uint64_t> mRefCnt{0};
};

class SocketClientTransportTest : public SocketTransportTest {
 public:
  void SetUp() override {
    SocketTransportTest::SetUp();
    StartService();
    // The process keeps one DNS service; each test gives it a resolver of its own.
    static bool sResolverStopped = false;
    RefPtr<DNSService> dns = DNSService::GetSingleton();
    // The first test of the process uses the DNS service as GetSingleton returns it. Later tests
    // find it shut down by the TearDown before them and must call Init again. The flag is static
    // because the fixture object is new for each test while the service stays.
    if (sResolverStopped) {
      ASSERT_EQ(dns->Init(), BQ_OK);
    }
    sResolverStopped = true;
  }
  // Undoes SetUp in reverse: the resolver overrides go first, so host names of one test do not
  // resolve in the next, then the DNS service, and the base fixture last.
  void TearDown() override {
    (void)NativeDNSResolverOverride::GetOverrideSingleton()->ClearOverrides();  // test's own
    EXPECT_EQ(DNSService::GetSingleton()->Shutdown(), BQ_OK);
    SocketTransportTest::TearDown();
  }

  // Builds a transport without socket types, and without a proxy unless one is passed. It calls
  // Init and nothing more, so the caller can still set time-outs, flags or a sink before opening a
  // stream.
  RefPtr<bqSocketTransport> Make(const char* aHost, uint16_t aPort, bqProxyInfo* aProxy = nullptr) {
    RefPtr<bqSocketTransport> transport = new bqSocketTransport();
    EXPECT_EQ(transport->Init({}, bqCString(aHost), aPort, bqCString(), 0, aProxy, nullptr), BQ_OK);
    return transport;
  }

  // Opens the unbuffered input stream and waits (spinning the main thread, which answers the
  // host lookup) until it wakes; the stream's status then.
  bqresult WaitForInput(bqSocketTransport* aTransport, RefPtr<bqIAsyncInputStream>* aStream) {
    // The stream is handed back through aStream even when the returned status is a failure, so the
    // caller can go on reading from it. The static_cast below has no run-time check and relies on
    // an unbuffered open giving an asynchronous stream.
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(aTransport->OpenInputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(in)),
              BQ_OK);
    *aStream = RefPtr<bqIAsyncInputStream>(static_cast<bqIAsyncInputStream*>(in.get()));
    RefPtr<ReadyWaiter> waiter = new ReadyWaiter();
    // The callback is sent to the main thread, the same thread that spins in the next step, so its
    // arrival is itself an event that makes the loop look at mFired again.
    EXPECT_EQ((*aStream)->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
    EXPECT_TRUE(SpinEventLoopUntil("input ready", [&] { return waiter->mFired.load(); }));
    return waiter->mStatus;
  }

  // Waits until the transport has failed with a final status.
  bqresult WaitForFailure(bqSocketTransport* aTransport) {
    // Call this just where a failure is expected, because a connection that stays healthy does not
    // fire the waiter. The result is the status the output stream ended with, whichever stage
    // failed: lookup, connect or time-out.
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(
        aTransport->OpenOutputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(out)),
        BQ_OK);
    // A borrowed pointer: out holds the reference and has to live until the wait is over.
    auto* async = static_cast<bqIAsyncOutputStream*>(out.get());
    RefPtr<ReadyWaiter> waiter = new ReadyWaiter();
    // Waiting for closure only: readiness of a healthy socket does not count.
    EXPECT_EQ(
        async->AsyncWait(waiter, bqIAsyncOutputStream::WAIT_CLOSURE_ONLY, 0, MainThreadObject()),
        BQ_OK);
    EXPECT_TRUE(SpinEventLoopUntil("failure", [&] { return waiter->mFired.load(); }));
    return waiter->mStatus;
  }

  // As WaitOnSTS, but the main thread keeps serving events (the socket thread asks it for the
  // DNS service while it resolves).
  bool SpinUntilOnSTS(std::function<bool()> aCondition) {
    // Each turn sends one event that evaluates the condition on the socket thread, then spins the
    // main loop until the answer is back. The turn limit turns a condition that stays false into a
    // result of false rather than an endless test.
    for (int turn = 0; turn < 100000; ++turn) {
      // The answer is -1 while pending, 0 for false and 1 for true. The event writes to this local
      // by reference, so the turn must wait for the answer before the variable goes out of scope.
      std::atomic<int> answer{-1};
      EXPECT_EQ(mService->Dispatch(NewRunnableFunction("SpinUntilOnSTS",
                                                       [&] {
                                                         answer = aCondition() ? 1 : 0;
                                                         // Comes after the answer is stored. The main loop
                                                         // may be asleep, and an atomic write alone does not
                                                         // wake it.
                                                         WakeMain();
                                                       }),
                                   bqIEventTarget::DISPATCH_NORMAL),
                BQ_OK);
      if (!SpinEventLoopUntil("socket thread", [&] { return answer.load() != -1; })) return false;
      if (answer == 1) return true;
    }
    return false;
  }

  // Closes on the caller's thread and waits until the socket thread let go of the transport.
  void CloseAndDrain(bqSocketTransport* aTransport) {
    // Close is expected to return BQ_OK on a transport that has already failed too, as several
    // tests call this after WaitForFailure. The state is read on the socket thread, the one that
    // changes it, so no lock is needed here.
    EXPECT_EQ(aTransport->Close(BQ_ERROR_ABORT), BQ_OK);
    // A closed transport is detached on the loop's next pass.
    EXPECT_TRUE(
        SpinUntilOnSTS([&] { return aTransport->State() == bqSocketTransport::STATE_CLOSED; }));
  }
};

// A byte of the test pattern at aOffset.
inline char PatternByte(uint64_t aOffset) { return char((aOffset * 131 + (aOffset >> 16)) & 0xff); }

// Sends 64 MiB through the transport to a peer that echoes it, once over IPv4 and once over IPv6,
// and compares each returned byte with the pattern for its offset. Lost, repeated or reordered
// data shows up as a mismatch or as a short count.
TEST_F(SocketClientTransportTest, MovesExactBytesBothWaysOverLoopback) {
  constexpr uint64_t kTotal = 64ull << 20;
  for (int32_t family : {KT_AF_INET, KT_AF_INET6}) {
    SCOPED_TRACE(family == KT_AF_INET ? "IPv4" : "IPv6");
    Listener listener(family);
    RefPtr<bqSocketTransport> transport =
        Make(family == KT_AF_INET ? "127.0.0.1" : "::1", listener.mPort);
    RefPtr<StatusSink> sink = new StatusSink();
    // The sink is set before the streams are opened, because the check further down expects the
    // resolving status as the very first entry.
    ASSERT_EQ(transport->SetEventSink(sink, MainThreadObject()), BQ_OK);
    bqCOMPtr<bqIOutputStream> out;
    bqCOMPtr<bqIInputStream> in;
    ASSERT_EQ(transport->OpenOutputStream(bqITransport::OPEN_BLOCKING, 0, 0, getter_AddRefs(out)),
              BQ_OK);
    ASSERT_EQ(transport->OpenInputStream(bqITransport::OPEN_BLOCKING, 0, 0, getter_AddRefs(in)),
              BQ_OK);

    // The peer echoes everything back; the writer and the reader are threads of their own so
    // that the main thread can answer the host lookup and receive the statuses.
    std::atomic<bool> echoed{false}, written{false}, read{false};
    std::atomic<uint64_t> mismatches{0}, received{0};
    bqCOMPtr<bqIThread> peer, writer, reader;
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Echo peer"), getter_AddRefs(peer)), BQ_OK);
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Writer"), getter_AddRefs(writer)), BQ_OK);
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Reader"), getter_AddRefs(reader)), BQ_OK);
    ASSERT_EQ(peer->Dispatch(
                  NewRunnableFunction("Echo",
                                      [&] {
                                        KTFileDesc* fd = listener.Accept();
                                        std::vector<char> buffer(65536);
                                        int32_t n;
                                        // The loop ends when the receive returns zero, after the
                                        // transport has closed its side, or a negative value on an
                                        // error. That is why the test waits for echoed after the
                                        // transport is closed and not before.
                                        while (fd && (n = KT_Recv(fd, buffer.data(), 65536, 0,
                                                                  KT_INTERVAL_NO_TIMEOUT)) > 0) {
                                          // A send may take fewer bytes than offered; off moves on
                                          // by what was taken and the rest is offered again.
                                          for (int32_t off = 0; off < n;) {
                                            int32_t w = KT_Send(fd, buffer.data() + off, n - off, 0,
                                                                KT_INTERVAL_NO_TIMEOUT);
                                            if (w <= 0) break;
                                            off += w;
                                          }
                                        }
                                        if (fd) (void)KT_Close(fd);  // test end
                                        echoed = true;
                                        WakeMain();
                                      }),
                  bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    ASSERT_EQ(writer->Dispatch(
                  NewRunnableFunction(
                      "Write",
                      [&] {
                        std::vector<char> chunk(100000);
                        uint64_t offset = 0;
                        while (offset < kTotal) {
                          // The last chunk is cut to the remainder. The total of 67,108,864 bytes
                          // makes 671 chunks of 100,000 and a last one of 8,864.
                          const uint32_t size =
                              uint32_t(std::min<uint64_t>(chunk.size(), kTotal - offset));
                          for (uint32_t i = 0; i < size; ++i) {
                            chunk[i] = PatternByte(offset + i);
                          }
                          uint32_t done = 0;
                          while (done < size) {
                            uint32_t n = 0;
                            if (BQ_FAILED(out->Write(chunk.data() + done, size - done, &n))) {
                              // The flag is set on failure as well, so the main thread does not
                              // wait for a writer that has given up. The loss then shows in the
                              // received count.
                              written = true;
                              WakeMain();
                              return;
                            }
                            done += n;
                          }
                          offset += size;
                        }
                        written = true;
                        WakeMain();
                      }),
                  bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    ASSERT_EQ(
        reader->Dispatch(
            NewRunnableFunction(
                "Read",
                [&] {
                  // The reader takes 70,000 bytes at a time, the writer 100,000 and the peer
                  // 65,536. The sizes differ on purpose of the check: block borders do not line
                  // up, so an error at a border cannot hide.
                  std::vector<char> chunk(70000);
                  uint64_t offset = 0;
                  while (offset < kTotal) {
                    uint32_t n = 0;
                    // A failure or an early end of data leaves the loop. Neither is reported here;
                    // offset then stays below kTotal and the comparison of received fails on the
                    // main thread.
                    if (BQ_FAILED(in->Read(chunk.data(), uint32_t(chunk.size()), &n)) || n == 0) {
                      break;
                    }
                    for (uint32_t i = 0; i < n; ++i) {
                      // The pattern gives 0, 131 and 6 for offsets 0, 1 and 2 (262 cut to eight
                      // bits). Offset 65,536 gives 1 and not 0, because of the shifted term, so
                      // data displaced by a whole 64 KiB block is noticed too.
                      if (chunk[i] != PatternByte(offset + i)) {
                        ++mismatches;
                      }
                    }
                    offset += n;
                  }
                  // The count is stored before the flag that lets the main thread read it.
                  received = offset;
                  read = true;
                  WakeMain();
                }),
            bqIEventTarget::DISPATCH_NORMAL),
        BQ_OK);
    // Spinning rather than blocking matters here: the main thread answers the host lookup and
    // receives the statuses, so the transfer could not begin if it slept.
    ASSERT_TRUE(SpinEventLoopUntil("transfer", [&] { return written && read; }));
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_FALSE(sink->mOffThread);
    // Resolving, resolved, connecting, connected, then sending and receiving interleaved.
    std::vector<bqresult> statuses = sink->Statuses();
    // Six is four connection steps plus at least one sending and one receiving entry. The sink
    // merges equal neighbours, so this also proves that the status changed during the transfer.
    ASSERT_GE(statuses.size(), 6u);
    const std::vector<bqresult> start(statuses.begin(), statuses.begin() + 4);
    EXPECT_EQ(start, (std::vector<bqresult>{bqISocketTransport::STATUS_RESOLVING,
                                            bqISocketTransport::STATUS_RESOLVED,
                                            bqISocketTransport::STATUS_CONNECTING_TO,
                                            bqISocketTransport::STATUS_CONNECTED_TO}));
    for (size_t i = 4; i < statuses.size(); ++i) {
      EXPECT_TRUE(statuses[i] == bqISocketTransport::STATUS_SENDING_TO ||
                  statuses[i] == bqISocketTransport::STATUS_RECEIVING_FROM);
    }
    ASSERT_EQ(out->Close(), BQ_OK);
    ASSERT_EQ(in->Close(), BQ_OK);
    CloseAndDrain(transport);
    // The echo task refers to the listener and the flags of this loop turn, so it has to finish
    // before they are destroyed.
    ASSERT_TRUE(SpinEventLoopUntil("echo end", [&] { return echoed.load(); }));
    EXPECT_EQ(writer->Shutdown(), BQ_OK);
    EXPECT_EQ(reader->Shutdown(), BQ_OK);
  }
}

TEST_F(SocketClientTransportTest, PeerCloseReadsZeroAndStaysHealthy) {
  Listener listener(KT_AF_INET);
  RefPtr<bqSocketTransport> transport = Make("127.0.0.1", listener.mPort);
  bqCOMPtr<bqIOutputStream> out;
  ASSERT_EQ(transport->OpenOutputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(out)),
            BQ_OK);
  RefPtr<bqIAsyncInputStream> in;
  Peer peer(&listener, "hi", /* aCloseAfterGreeting */ true);
  ASSERT_EQ(WaitForInput(transport, &in), BQ_OK);
  char buffer[8];
  uint32_t n = 0;
  std::string got;
  // The two bytes, then end of data as 0 bytes with success, again and again.
  for (int turn = 0; turn < 100000 && got.size() < 2; ++turn) {
    bqresult rv = in->Read(buffer, sizeof(buffer), &n);
    // Would-block means that no data is there yet and is not a failure. The test waits with a
    // fresh waiter and then reads again, since being woken does not promise that the bytes are
    // complete.
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      RefPtr<ReadyWaiter> waiter = new ReadyWaiter();
      ASSERT_EQ(in->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
      ASSERT_TRUE(SpinEventLoopUntil("more", [&] { return waiter->mFired.load(); }));
      continue;
    }
    ASSERT_EQ(rv, BQ_OK);
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "hi");
  bool sawEnd = false;
  // The end of data may arrive later than the two bytes, so this loop allows further waits. The
  // first read that does not block must succeed with zero bytes.
  for (int turn = 0; turn < 100000 && !sawEnd; ++turn) {
    bqresult rv = in->Read(buffer, sizeof(buffer), &n);
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      RefPtr<ReadyWaiter> waiter = new ReadyWaiter();
      ASSERT_EQ(in->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
      ASSERT_TRUE(SpinEventLoopUntil("end", [&] { return waiter->mFired.load(); }));
      continue;
    }
    EXPECT_EQ(rv, BQ_OK);
    EXPECT_EQ(n, 0u);
    sawEnd = true;
  }
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(in->Read(buffer, sizeof(buffer), &n), BQ_OK);
  EXPECT_EQ(n, 0u);
  // Starts as a failure so that the check below passes just when GetStatus has really written a
  // success. For the same reason alive starts as true and is expected to become false.
  bqresult status = BQ_ERROR_FAILURE;
  ASSERT_EQ(transport->GetStatus(&status), BQ_OK);
  EXPECT_TRUE(BQ_SUCCEEDED(status));
  bool alive = true;
  ASSERT_EQ(transport->IsAlive(&alive), BQ_OK);
  EXPECT_FALSE(alive) << "the peer closed";
  CloseAndDrain(transport);
}

TEST_F(SocketClientTransportTest, FailuresReachTheStreams) {
  struct Row {
    const char* name;
    // A function and not a finished transport, so that each transport and the resolver override it
    // needs are created in the row's own turn, after the previous one was drained.
    std::function<RefPtr<bqSocketTransport>(SocketClientTransportTest*)> make;
    bqresult expected;
  };
  const uint16_t refusing = RefusingPort();
  const Row rows[] = {
      {"refused", [&](SocketClientTransportTest* t) { return t->Make("127.0.0.1", refusing); },
       BQ_ERROR_CONNECTION_REFUSED},
      {"refused proxy",
       [&](SocketClientTransportTest* t) {
         // The refusal comes from the proxy's address, and the transport must report it as a proxy
         // error. The first row, refused directly on the same port, expects the plain code.
         RefPtr<bqProxyInfo> proxy = new bqProxyInfo("http", bqCString("127.0.0.1"), refusing, 0);
         return t->Make("example.test", 80, proxy);
       },
       BQ_ERROR_PROXY_CONNECTION_REFUSED},
      {"unresolvable http proxy",
       [&](SocketClientTransportTest* t) {
         // The entry "N/A" makes the lookup of this name fail. The failing name is the proxy's, so
         // the expected error is the one for an unknown proxy and not for an unknown host.
         EXPECT_EQ(NativeDNSResolverOverride::GetOverrideSingleton()->AddIPOverride(
                       bqCString("noproxy.test"), bqCString("N/A")),
                   BQ_OK);
         RefPtr<bqProxyInfo> proxy = new bqProxyInfo("http", bqCString("noproxy.test"), 3128, 0);
         return t->Make("example.test", 80, proxy);
       },
       BQ_ERROR_UNKNOWN_PROXY_HOST},
      {"254-character host behind a proxy",
       [&](SocketClientTransportTest* t) {
         // This proxy would refuse the connection, as in the second row. The unknown-host result
         // therefore shows that the over-long name is rejected before the proxy is tried.
         RefPtr<bqProxyInfo> proxy = new bqProxyInfo("http", bqCString("127.0.0.1"), refusing, 0);
         return t->Make(std::string(254, 'a').c_str(), 80, proxy);
       },
       BQ_ERROR_UNKNOWN_HOST},
      {"any address", [&](SocketClientTransportTest* t) { return t->Make("0.0.0.0", refusing); },
       BQ_ERROR_CONNECTION_REFUSED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RefPtr<bqSocketTransport> transport = row.make(this);
    EXPECT_EQ(WaitForFailure(transport), row.expected);
    CloseAndDrain(transport);
  }
}

// A reader thread blocks in Read while the main thread closes the transport. The read must return
// with the status given to Close, not hang and not report an ordinary end of data.
TEST_F(SocketClientTransportTest, CloseFromAnotherThreadEndsABlockedRead) {
  Listener listener(KT_AF_INET);
  RefPtr<bqSocketTransport> transport = Make("127.0.0.1", listener.mPort);
  Peer peer(&listener, "x");
  bqCOMPtr<bqIInputStream> in;
  ASSERT_EQ(transport->OpenInputStream(bqITransport::OPEN_BLOCKING, 0, 0, getter_AddRefs(in)),
            BQ_OK);
  std::atomic<bool> gotFirst{false}, ended{false};
  std::atomic<bqresult> endStatus{BQ_OK};
  bqCOMPtr<bqIThread> reader;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Reader"), getter_AddRefs(reader)), BQ_OK);
  ASSERT_EQ(reader->Dispatch(NewRunnableFunction(
                                 "Read until closed",
                                 [&] {
                                   char buffer[16];
                                   uint32_t n = 0;
                                   bqresult rv;
                                   // The loop goes on while data comes. After the one greeting
                                   // byte the next call blocks, and the close turns it into a
                                   // failure, which ends the loop with that status in rv.
                                   while (BQ_SUCCEEDED(rv = in->Read(buffer, sizeof(buffer), &n)) &&
                                          n > 0) {
                                     gotFirst = true;
                                     WakeMain();
                                   }
                                   endStatus.store(rv);
                                   ended = true;
                                   WakeMain();
                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // The reader took the greeting and blocks for more; the close comes from this thread.
  ASSERT_TRUE(SpinEventLoopUntil("first byte", [&] { return gotFirst.load(); }));
  // CloseAndDrain is not used here, because the test first has to see the reader's end status. The
  // wait for the closed state follows separately at the end.
  ASSERT_EQ(transport->Close(BQ_ERROR_ABORT), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("read ended", [&] { return ended.load(); }));
  EXPECT_EQ(endStatus.load(), BQ_ERROR_ABORT);
  EXPECT_EQ(reader->Shutdown(), BQ_OK);
  in = nullptr;
  EXPECT_TRUE(
      SpinUntilOnSTS([&] { return transport->State() == bqSocketTransport::STATE_CLOSED; }));
}

TEST_F(SocketClientTransportTest, NonLocalPeersAreRefusedWhileDisabled) {
  setenv("HLV_DISABLE_NONLOCAL_CONNECTIONS", "1", 1);
  // The page is reset after each change of the variable, here and at the end of the test, so that
  // the change takes effect and does not carry over into later tests.
  ReadOnlyPage::ResetForTesting();
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  // The address comes from a block reserved for documentation, so it is not a local one and no
  // real host is meant by it.
  ASSERT_EQ(table->AddIPOverride(bqCString("far.test"), bqCString("192.0.2.1")), BQ_OK);
  RefPtr<bqSocketTransport> transport = Make("far.test", 80);
  ::testing::internal::CaptureStderr();
  // Capturing starts before this wait because the message is printed while the transport tries to
  // connect, which happens during the wait.
  const bqresult status = WaitForFailure(transport);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, BQ_ERROR_NON_LOCAL_CONNECTION_REFUSED);
  // Searching backwards from position 0 is a test for a prefix: the result is 0 just when the
  // output starts with this text. Whatever follows the first line is left open. The message names
  // both the host and the address it resolved to.
  EXPECT_EQ(printed.rfind("FATAL ERROR: Non-local network connections are disabled and a "
                          "connection attempt to far.test (192.0.2.1) was made.\n",
                          0),
            0u)
      << printed;
  CloseAndDrain(transport);
  unsetenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
  ReadOnlyPage::ResetForTesting();
}

TEST_F(SocketClientTransportTest, HostAcceptance) {
  struct Row {
    std::string host;
    bool valid;
  };
  const Row rows[] = {
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"a-b_c$d+e.f", true},
      {"::1", true},
      {"2001:db8::9", true},
      {"a b", false},
      {"*", false},
      {"é.test", false},
  };
  for (const Row& row : rows) {
    // The longest accepted name has 253 characters; 254 is refused. IPv6 literals pass in spite of
    // their colons. The star is refused by this function, while the next test shows that a
    // transport behind an HTTP proxy takes it.
    EXPECT_EQ(IsValidHostName(bqCString(row.host.c_str())), row.valid) << row.host;
  }
}

TEST_F(SocketClientTransportTest, StarHostIsAcceptedBehindHttpProxy) {
  Listener proxyListener(KT_AF_INET);
  RefPtr<bqProxyInfo> proxy =
      new bqProxyInfo("http", bqCString("127.0.0.1"), proxyListener.mPort, 0);
  RefPtr<bqSocketTransport> transport = Make("*", 80, proxy);
  RefPtr<bqIAsyncInputStream> in;
  // Connecting to the proxy means the host passed the check.
  Peer peer(&proxyListener, "x");
  EXPECT_EQ(WaitForInput(transport, &in), BQ_OK);
  bqCString host;
  ASSERT_EQ(transport->GetHost(host), BQ_OK);
  EXPECT_TRUE(host.EqualsLiteral("127.0.0.1")) << "the socket host is the proxy";
  CloseAndDrain(transport);
}

TEST_F(SocketClientTransportTest, FallsBackToTheNextAddress) {
  Listener listener(KT_AF_INET);
  const uint16_t port = listener.mPort;
  // 127.0.0.2 refuses on that port; 127.0.0.1 listens.
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  // The refusing address is added first, so that it is tried first. In the other order the
  // connection would succeed at once and the fall-back would not be exercised.
  ASSERT_EQ(table->AddIPOverride(bqCString("twice.test"), bqCString("127.0.0.2")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("twice.test"), bqCString("127.0.0.1")), BQ_OK);
  RefPtr<bqSocketTransport> transport = Make("twice.test", port);
  Peer peer(&listener, "x");
  RefPtr<bqIAsyncInputStream> in;
  EXPECT_EQ(WaitForInput(transport, &in), BQ_OK);
  NetAddr peerAddr;
  // Input alone does not tell which address was used; the peer address proves that the second
  // entry was reached.
  ASSERT_EQ(transport->GetPeerAddr(&peerAddr), BQ_OK);
  std::string text;
  ASSERT_TRUE(peerAddr.ToAddressString(text));
  EXPECT_EQ(text, "127.0.0.1");
  CloseAndDrain(transport);
}

TEST_F(SocketClientTransportTest, ReadTimeoutAgainstASilentServer) {
  Listener listener(KT_AF_INET);
  RefPtr<bqSocketTransport> transport = Make("127.0.0.1", listener.mPort);
  // One second, set before the stream is opened so that it already holds when the connection comes
  // up. Connecting succeeds here, so the time-out is that of the idle connection.
  ASSERT_EQ(transport->SetTimeout(bqISocketTransport::TIMEOUT_READ_WRITE, 1), BQ_OK);
  bqCOMPtr<bqIInputStream> in;
  ASSERT_EQ(transport->OpenInputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(in)),
            BQ_OK);
  auto* async = static_cast<bqIAsyncInputStream*>(in.get());
  RefPtr<ReadyWaiter> waiter = new ReadyWaiter();
  ASSERT_EQ(async->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
  // The server accepts and says nothing; the wait ends with the time-out.
  Peer peer(&listener, "");
  ASSERT_TRUE(SpinEventLoopUntil("time-out", [&] { return waiter->mFired.load(); }));
  EXPECT_EQ(waiter->mStatus.load(), BQ_ERROR_NET_TIMEOUT);
  CloseAndDrain(transport);
}

// A listener whose one queue slot is taken and that never accepts drops further handshakes:
// the connect never finishes and its time-out ends it.
TEST_F(SocketClientTransportTest, ConnectTimeoutAgainstAFullBacklog) {
  Listener listener(KT_AF_INET, 0);
  KTFileDesc* filler = KT_OpenTCPSocket(KT_AF_INET);
  ASSERT_TRUE(filler);
  NetAddr addr;
  ASSERT_EQ(ParseNetAddr("127.0.0.1", listener.mPort, &addr), BQ_OK);
  KTNetAddr raw;
  addr.ToKTNetAddr(&raw);
  // The system completes this handshake without any accept, so the filler takes the queue slot. It
  // stays open until the transport has failed, to keep the slot taken.
  ASSERT_EQ(KT_Connect(filler, &raw, KT_SecondsToInterval(60)), KT_SUCCESS);

  RefPtr<bqSocketTransport> transport = Make("127.0.0.1", listener.mPort);
  ASSERT_EQ(transport->SetTimeout(bqISocketTransport::TIMEOUT_CONNECT, 1), BQ_OK);
  EXPECT_EQ(WaitForFailure(transport), BQ_ERROR_NET_TIMEOUT);
  CloseAndDrain(transport);
  (void)KT_Close(filler);  // end of the test
}

TEST_F(SocketClientTransportTest, OfflineKeepsLoopbackUnlessThePreferenceTakesIt) {
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  ASSERT_EQ(table->AddIPOverride(bqCString("far.test"), bqCString("192.0.2.1")), BQ_OK);
  struct Row {
    const char* host;
    bool disableLocalhost;
    bqresult expected;
  };
  // Offline mode alone leaves loopback usable; with the preference set loopback is refused as
  // well. A remote address is refused even while the preference is off.
  const Row rows[] = {
      {"127.0.0.1", false, BQ_OK},
      {"127.0.0.1", true, BQ_ERROR_OFFLINE},
      {"far.test", false, BQ_ERROR_OFFLINE},
  };
  ASSERT_EQ(mService->SetOffline(true), BQ_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.host) + (row.disableLocalhost ? " localhost off" : ""));
    ASSERT_EQ(Preferences::SetBoolValue("network.disable-localhost-when-offline",
                                        row.disableLocalhost),
              BQ_OK);
    // A new listener for each row, so that no connection left from an earlier row can be accepted
    // in a later one.
    Listener listener(KT_AF_INET);
    RefPtr<bqSocketTransport> transport = Make(row.host, listener.mPort);
    if (row.expected == BQ_OK) {
      // The peer is created just for the row that connects. In the others no connection would
      // come, and the peer's destructor would have to wait for an accept of up to 60 seconds.
      Peer peer(&listener, "up");
      RefPtr<bqIAsyncInputStream> in;
      EXPECT_EQ(WaitForInput(transport, &in), BQ_OK);
      char buffer[4];
      uint32_t n = 0;
      EXPECT_EQ(in->Read(buffer, sizeof(buffer), &n), BQ_OK);
      EXPECT_EQ(std::string(buffer, n), "up");
      CloseAndDrain(transport);
    } else {
      EXPECT_EQ(WaitForFailure(transport), row.expected);
      CloseAndDrain(transport);
    }
  }
  // The preference and the offline state outlast the loop, so both are set back for whatever runs
  // after it.
  ASSERT_EQ(Preferences::SetBoolValue("network.disable-localhost-when-offline", false), BQ_OK);
  ASSERT_EQ(mService->SetOffline(false), BQ_OK);
}

TEST_F(SocketClientTransportTest, CloseEndsRetries) {
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  const uint16_t refusing = RefusingPort();
  // Three addresses, none of them with a listener on this port, so there would be further ones to
  // try after a first refusal.
  ASSERT_EQ(table->AddIPOverride(bqCString("many.test"), bqCString("127.0.0.2")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("many.test"), bqCString("127.0.0.3")), BQ_OK);
  ASSERT_EQ(table->AddIPOverride(bqCString("many.test"), bqCString("127.0.0.4")), BQ_OK);
  RefPtr<bqSocketTransport> transport = Make("many.test", refusing);
  // The transport is closed before a stream is opened. The failure seen later must be the status
  // given here; a connection-refused result would mean that an address had still been tried.
  ASSERT_EQ(transport->Close(BQ_ERROR_ABORT), BQ_OK);
  EXPECT_EQ(WaitForFailure(transport), BQ_ERROR_ABORT);
  bool reset = true;
  ASSERT_EQ(transport->GetResetIPFamilyPreference(&reset), BQ_OK);
  // No change of address family took place, so none is to be reported. The variable starts as true
  // to make sure that the getter wrote it.
  EXPECT_FALSE(reset);
  CloseAndDrain(transport);
}

TEST_F(SocketClientTransportTest, FamilyFlipsOnceOnUnknownHost) {
  RefPtr<NativeDNSResolverOverride> table = NativeDNSResolverOverride::GetOverrideSingleton();
  ASSERT_EQ(table->AddIPOverride(bqCString("nowhere.test"), bqCString("N/A")), BQ_OK);
  RefPtr<bqSocketTransport> transport = Make("nowhere.test", 80);
  // The transport starts with IPv6 disabled and one retry allowed. The lookup fails, the flags
  // turn to IPv4 disabled with the retry bit gone, and the second failure is final. Without
  // clearing that bit the two families could alternate without end.
  ASSERT_EQ(transport->SetConnectionFlags(bqISocketTransport::RETRY_WITH_DIFFERENT_IP_FAMILY |
                                          bqISocketTransport::DISABLE_IPV6),
            BQ_OK);
  EXPECT_EQ(WaitForFailure(transport), BQ_ERROR_UNKNOWN_HOST);
  uint32_t flags = 0;
  ASSERT_EQ(transport->GetConnectionFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, bqISocketTransport::DISABLE_IPV4) << "flipped once, retry flag cleared";
  bool reset = false;
  ASSERT_EQ(transport->GetResetIPFamilyPreference(&reset), BQ_OK);
  // Reports that the family was switched, in contrast to the closed transport of the test before.
  EXPECT_TRUE(reset);
  CloseAndDrain(transport);
}

TEST_F(SocketClientTransportTest, OptionsAndAttributes) {
  // No stream is opened in this test, so there is no socket. It covers what can be stored in
  // advance and which calls need a connection.
  RefPtr<bqSocketTransport> transport = Make("127.0.0.1", 9);
  uint32_t seconds = 0;
  ASSERT_EQ(transport->SetTimeout(bqISocketTransport::TIMEOUT_CONNECT, 70000), BQ_OK);
  ASSERT_EQ(transport->GetTimeout(bqISocketTransport::TIMEOUT_CONNECT, &seconds), BQ_OK);
  // A time-out is held to 16 bits: 70,000 is cut to the maximum of 65,535, not wrapped round to
  // 4,464.
  EXPECT_EQ(seconds, 0xFFFFu);
  // The value 2 is neither of the two time-out kinds, and both the setter and the getter must
  // refuse it.
  EXPECT_EQ(transport->SetTimeout(2, 5), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(transport->GetTimeout(2, &seconds), BQ_ERROR_INVALID_ARG);

  struct KeepaliveRow {
    int32_t idle, retry;
    bqresult expected;
  };
  // The order of the rows matters. Zero and values above 32,767 are refused for either field. The
  // first valid pair is stored although the call fails for want of a socket, so the same pair in
  // the last row finds nothing to change and succeeds.
  const KeepaliveRow keepaliveRows[] = {
      {0, 5, BQ_ERROR_INVALID_ARG},
      {5, 40000, BQ_ERROR_INVALID_ARG},
      {5, 0, BQ_ERROR_INVALID_ARG},
      {32768, 1, BQ_ERROR_INVALID_ARG},
      {5, 5, BQ_ERROR_INVALID_ARG},  // valid values, but no socket to apply them to
      {5, 5, BQ_OK},                 // the same values again: already stored
  };
  for (const KeepaliveRow& row : keepaliveRows) {
    EXPECT_EQ(transport->SetKeepaliveVals(row.idle, row.retry), row.expected)
        << row.idle << "," << row.retry;
  }
  NetAddr addr;
  EXPECT_EQ(transport->GetPeerAddr(&addr), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(transport->GetSelfAddr(&addr), BQ_ERROR_NOT_AVAILABLE);
  uint32_t size = 0;
  EXPECT_EQ(transport->GetRecvBufferSize(&size), BQ_ERROR_NOT_CONNECTED);
  EXPECT_EQ(transport->SetSendBufferSize(4096), BQ_ERROR_NOT_CONNECTED);
  EXPECT_EQ(transport->Bind(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(SocketClientTransportTest, KeepaliveAppliedOnConnect) {
  ASSERT_EQ(Preferences::SetBoolValue("network.tcp.keepalive.enabled", true), BQ_OK);
  Listener listener(KT_AF_INET);
  RefPtr<bqSocketTransport> transport = Make("127.0.0.1", listener.mPort);
  // The call fails because there is no connection yet, but the wish is kept and applied when the
  // socket connects. The getter right after it shows the stored value.
  EXPECT_EQ(transport->SetKeepaliveEnabled(true), BQ_ERROR_NOT_INITIALIZED);
  bool enabled = false;
  ASSERT_EQ(transport->GetKeepaliveEnabled(&enabled), BQ_OK);
  EXPECT_TRUE(enabled) << "stored for the connection";
  ASSERT_EQ(transport->SetLinger(true, 3), BQ_OK);
  Peer peer(&listener, "x");
  RefPtr<bqIAsyncInputStream> in;
  ASSERT_EQ(WaitForInput(transport, &in), BQ_OK);

  // The host descriptor really carries the options.
  KTFileDesc* fd = nullptr;
  {
    // The descriptor is taken under the transport's lock and must be given back with
    // ReleaseFD_Locked, again under the lock. The lock is not held while the options are read in
    // between.
    detail::MutexAutoLock lock(transport->Lock());
    fd = transport->GetFD_Locked();
  }
  ASSERT_TRUE(fd);
  KTSocketOptionData opt;
  opt.option = KT_SockOpt_Keepalive;
  ASSERT_EQ(KT_GetSocketOption(fd, &opt), KT_SUCCESS);
  EXPECT_TRUE(opt.value.keep_alive);
  // The test does not ask for this option, yet it is expected to be on after the connection.
  opt.option = KT_SockOpt_NoDelay;
  ASSERT_EQ(KT_GetSocketOption(fd, &opt), KT_SUCCESS);
  EXPECT_TRUE(opt.value.no_delay);
  opt.option = KT_SockOpt_Linger;
  ASSERT_EQ(KT_GetSocketOption(fd, &opt), KT_SUCCESS);
  EXPECT_TRUE(opt.value.linger.polarity) << "closing resets instead of lingering";
  {
    detail::MutexAutoLock lock(transport->Lock());
    transport->ReleaseFD_Locked(fd);
  }
  ASSERT_EQ(transport->SetRecvBufferSize(65536), BQ_OK);
  uint32_t size = 0;
  ASSERT_EQ(transport->GetRecvBufferSize(&size), BQ_OK);
  // At least and not exactly, because a system may grant a larger buffer than requested; Linux,
  // for one, doubles the value.
  EXPECT_GE(size, 65536u);
  // With a connected socket to apply them to, new values succeed at once, unlike in the test
  // without a connection.
  EXPECT_EQ(transport->SetKeepaliveVals(30, 5), BQ_OK);

  // Addresses after the connection.
  NetAddr self, peerAddr;
  ASSERT_EQ(transport->GetSelfAddr(&self), BQ_OK);
  ASSERT_EQ(transport->GetPeerAddr(&peerAddr), BQ_OK);
  uint16_t port = 0;
  ASSERT_EQ(peerAddr.PortHostOrder(&port), BQ_OK);
  EXPECT_EQ(port, listener.mPort);
  bool alive = false;
  ASSERT_EQ(transport->IsAlive(&alive), BQ_OK);
  EXPECT_TRUE(alive) << "unread data";
  CloseAndDrain(transport);
}

TEST_F(SocketClientTransportTest, ErrorTableMapsEveryRuntimeError) {
  struct Row {
    int32_t in;
    bqresult out;
  };
  // Several runtime codes share one result, so the mapping cannot be turned back. The last three
  // rows, zero among them, give the general failure: a caller should ask for a mapping after a
  // call has failed, not to find out whether it did.
  const Row rows[] = {
      {-6000, BQ_ERROR_OUT_OF_MEMORY},
      {-5974, BQ_ERROR_OUT_OF_MEMORY},
      {-5971, BQ_ERROR_OUT_OF_MEMORY},
      {-5970, BQ_ERROR_OUT_OF_MEMORY},
      {-5998, BQ_BASE_STREAM_WOULD_BLOCK},
      {-5990, BQ_ERROR_NET_TIMEOUT},
      {-5979, BQ_ERROR_NET_TIMEOUT},
      {-5986, BQ_ERROR_CONNECTION_REFUSED},
      {-5981, BQ_ERROR_CONNECTION_REFUSED},
      {-5980, BQ_ERROR_CONNECTION_REFUSED},
      {-5966, BQ_ERROR_CONNECTION_REFUSED},
      {-5927, BQ_ERROR_CONNECTION_REFUSED},
      {-5985, BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED},
      {-5983, BQ_ERROR_UNKNOWN_HOST},
      {-5982, BQ_ERROR_SOCKET_ADDRESS_IN_USE},
      {-5961, BQ_ERROR_NET_RESET},
      {-5938, BQ_ERROR_NET_RESET},
      {-5928, BQ_ERROR_NET_RESET},
      {-5956, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {-5953, BQ_ERROR_FILE_IS_DIRECTORY},
      {-5952, BQ_ERROR_FILE_UNRESOLVABLE_SYMLINK},
      {-5951, BQ_ERROR_FILE_NAME_TOO_LONG},
      {-5950, BQ_ERROR_FILE_NOT_FOUND},
      {-5949, BQ_ERROR_FILE_NOT_DIRECTORY},
      {-5948, BQ_ERROR_FILE_READ_ONLY},
      {-5994, BQ_ERROR_FAILURE},
      {-5934, BQ_ERROR_FAILURE},
      {0, BQ_ERROR_FAILURE},
  };
  for (const Row& row : rows) EXPECT_EQ(ErrorAccordingToKerntime(row.in), row.out) << row.in;
}

TEST_F(SocketClientTransportTest, InitRefusals) {
  struct Row {
    const char* name;
    std::vector<bqCString> types;
    const char* proxyType;
    bqresult expected;
  };
  const Row rows[] = {
      {"socks without proxy info", {bqCString("socks")}, nullptr, BQ_ERROR_INVALID_ARG},
      {"socks4 without proxy info", {bqCString("socks4")}, nullptr, BQ_ERROR_INVALID_ARG},
      {"ssl has no provider yet", {bqCString("ssl")}, nullptr, BQ_ERROR_UNKNOWN_SOCKET_TYPE},
      {"starttls has no provider yet",
       {bqCString("starttls")},
       nullptr,
       BQ_ERROR_UNKNOWN_SOCKET_TYPE},
      {"http proxy adds no layer", {}, "http", BQ_OK},
      {"direct adds no layer", {}, "direct", BQ_OK},
  };
  // Init alone decides these cases; no stream is opened, so nothing is looked up or connected. A
  // row without a proxy type passes a null proxy, and the two socks types cannot do without that
  // information. The http and direct proxies succeed with an empty type list.
  for (const Row& row : rows) {
    RefPtr<bqProxyInfo> proxy =
        row.proxyType ? new bqProxyInfo(row.proxyType, bqCString("127.0.0.1"), 1080, 0) : nullptr;
    RefPtr<bqSocketTransport> transport = new bqSocketTransport();
    EXPECT_EQ(
        transport->Init(row.types, bqCString("example.test"), 80, bqCString(), 0, proxy, nullptr),
        row.expected)
        << row.name;
  }
}

TEST_F(SocketClientTransportTest, TRRConnectionEventsArePrioritised) {
  RefPtr<bqSocketTransport> plain = Make("127.0.0.1", 9);
  RefPtr<bqSocketTransport> trr = Make("127.0.0.1", 9);
  trr->SetIsTRRServiceChannel(true);
  EXPECT_TRUE(trr->HighPriorityEvents());
  EXPECT_FALSE(plain->HighPriorityEvents());
  // A time-out change is an event of the transport; the priority its event carries decides the
  // queue. Both reach the socket thread.
  ASSERT_EQ(trr->SetTimeout(bqISocketTransport::TIMEOUT_CONNECT, 3), BQ_OK);
  ASSERT_EQ(plain->SetTimeout(bqISocketTransport::TIMEOUT_CONNECT, 3), BQ_OK);
  // The poll time-out is read on the socket thread, where the events change it. Waiting for both
  // shows that neither the prioritised nor the ordinary event is lost; their relative order is not
  // checked.
  EXPECT_TRUE(WaitOnSTS([&] { return trr->mPollTimeout == 3 && plain->mPollTimeout == 3; }));
}

using SocketClientTransportDeathTest = SocketClientTransportTest;

TEST_F(SocketClientTransportDeathTest, DestroyingAnAttachedTransportStops) {
  // This style starts the test program anew for the child process instead of just forking, which
  // matters because the service already runs threads that a fork would not carry over. The
  // statement below runs in the child, so its broken reference counts do not reach other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KTFileDesc* pair[2];
        (void)KT_NewTCPSocketPair(pair);
        KTNetAddr raw;
        (void)KT_GetPeerName(pair[0], &raw);
        NetAddr addr(raw);
        RefPtr<bqSocketTransport> transport = new bqSocketTransport();
        (void)transport->InitWithConnectedSocket(pair[0], &addr);
        OnSTS([] {});  // the adoption event ran: the transport is attached
        // The service's list still holds the attached transport; let this be the last reference.
        OnSTS([&] {
          // The first release drops the reference taken out of the RefPtr, the second the one that
          // the service's list holds. The count reaches zero while the transport is still
          // attached, so its destructor runs on the socket thread and hits the assertion.
          bqSocketTransport* raw = transport.forget();
          raw->Release();
          raw->Release();
        });
      },
      "HLV_RELEASE_ASSERT\\(!mAttached\\)");
}

}  // namespace
}  // namespace halvane::net::testing
