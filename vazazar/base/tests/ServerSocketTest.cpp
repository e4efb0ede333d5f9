// The listening socket: binding forms, listening, accepting into transports, closing and the
// wait at the socket limit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqServerSocket.h"
#include "vazazar/base/bqSocketTransport.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"

namespace halvane::net::testing {
namespace {

// Records, on the main thread, the accepted transports and the stop statuses.
class RecordingListener final : public bqIServerSocketListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnSocketAccepted(bqIServerSocket*, bqISocketTransport* aTransport) override {
    EXPECT_TRUE(BQ_IsMainThread());
    // Takes a reference of its own, so the transport outlives the callback and the test can go on
    // to read from it and close it.
    mAccepted.push_back(RefPtr<bqISocketTransport>(aTransport));
    return BQ_OK;
  }
  bqresult OnStopListening(bqIServerSocket*, bqresult aStatus) override {
    EXPECT_TRUE(BQ_IsMainThread());
    mStops.push_back(aStatus);
    return BQ_OK;
  }
  // No lock guards these vectors: the callbacks are expected on the main thread, which is also
  // where the tests read them.
  std::vector<RefPtr<bqISocketTransport>> mAccepted;
  std::vector<bqresult> mStops;

 private:
  ~RecordingListener() = default;
};
BQ_IMPL_ISUPPORTS(RecordingListener, bqIServerSocketListener)

// Wakes once when the stream is readable.
class InputWaiter final : public bqIInputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    mFired = true;
    return BQ_OK;
  }
  // Set once and not reset, so each wait needs a new InputWaiter.
  bool mFired = false;

 private:
  ~InputWaiter() = default;
};
BQ_IMPL_ISUPPORTS(InputWaiter, bqIInputStreamCallback)

// A blocking client socket connected to the loopback port of aFamily.
KTFileDesc* Connect(int32_t aFamily, int32_t aPort) {
  KTFileDesc* fd = KT_OpenTCPSocket(aFamily);
  EXPECT_TRUE(fd);
  NetAddr addr;
  EXPECT_EQ(ParseNetAddr(aFamily == KT_AF_INET6 ? "::1" : "127.0.0.1", uint16_t(aPort), &addr),
            BQ_OK);
  KTNetAddr raw;
  addr.ToKTNetAddr(&raw);
  EXPECT_EQ(KT_Connect(fd, &raw, KT_SecondsToInterval(60)), KT_SUCCESS);
  return fd;
}

class ServerSocketTest : public SocketTransportTest {
 protected:
  void SetUp() override {
    SocketTransportTest::SetUp();
    StartService();
  }

  // Reads what the accepted transport received until it has aWanted bytes.
  std::string ReadFrom(bqISocketTransport* aTransport, size_t aWanted) {
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(aTransport->OpenInputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(in)),
              BQ_OK);
    auto* async = static_cast<bqIAsyncInputStream*>(in.get());
    std::string got;
    // The bound on turns keeps a stream that reports ready but delivers nothing from looping
    // forever.
    for (int turn = 0; turn < 100000 && got.size() < aWanted; ++turn) {
      char buffer[64];
      uint32_t n = 0;
      const bqresult rv = async->Read(buffer, sizeof(buffer), &n);
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        // A wait answers once, so every blocked read registers a fresh waiter. The loop then reads
        // again, because being ready says nothing about how many bytes there are.
        RefPtr<InputWaiter> waiter = new InputWaiter();
        EXPECT_EQ(async->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
        EXPECT_TRUE(SpinEventLoopUntil("readable", [&] { return waiter->mFired; }));
        continue;
      }
      // An error and the end of the stream both just stop the reading. The caller notices through
      // its comparison of the returned text.
      if (BQ_FAILED(rv) || n == 0) break;
      got.append(buffer, n);
    }
    return got;
  }
};

TEST_F(ServerSocketTest, BindingForms) {
  // One way to bind, with the answers IsLocal and KeepWhenOffline should give afterwards.
  struct Row {
    const char* name;
    std::function<bqresult(bqServerSocket*)> init;
    bool local;
    bool keep;
  };
  const Row rows[] = {
      {"loopback IPv4", [](bqServerSocket* s) { return s->Init(-1, true, -1); }, true, false},
      {"any IPv4", [](bqServerSocket* s) { return s->Init(-7, false, 3); }, false, false},
      {"kept when offline",
       [](bqServerSocket* s) {
         return s->InitSpecialConnection(
             -1, bqIServerSocket::LoopbackOnly | bqIServerSocket::KeepWhenOffline, -1);
       },
       true, true},
      {"loopback IPv6", [](bqServerSocket* s) { return s->InitIPv6(-1, true, -1); }, true, false},
      {"dual stack", [](bqServerSocket* s) { return s->InitDualStack(-1, -1); }, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RefPtr<bqServerSocket> server = new bqServerSocket();
    ASSERT_EQ(row.init(server), BQ_OK);
    int32_t port = 0;
    ASSERT_EQ(server->GetPort(&port), BQ_OK);
    EXPECT_GT(port, 0) << "a negative port takes a free one";
    // Starts as the opposite of the expected answer, so a getter that leaves its result alone
    // fails the check. For a loopback row it starts as false and must become true.
    bool local = !row.local;
    server->IsLocal(&local);
    EXPECT_EQ(local, row.local);
    bool keep = !row.keep;
    server->KeepWhenOffline(&keep);
    EXPECT_EQ(keep, row.keep);
    // A bound socket refuses another binding, whether through the same form or a different one.
    EXPECT_EQ(server->Init(-1, true, -1), BQ_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(server->InitDualStack(-1, -1), BQ_ERROR_ALREADY_INITIALIZED);
    ASSERT_EQ(server->Close(), BQ_OK);
  }
  RefPtr<bqServerSocket> server = new bqServerSocket();
  // The two refused forms leave this object unbound, which the port and listen checks below rely
  // on.
  EXPECT_EQ(server->InitWithFilename("/tmp/x", 0600, -1), BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED);
  EXPECT_EQ(server->InitWithAbstractAddress(bqCString("x"), -1),
            BQ_ERROR_SOCKET_ADDRESS_NOT_SUPPORTED);
  int32_t port = 0;
  EXPECT_EQ(server->GetPort(&port), BQ_ERROR_FAILURE) << "not bound";
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(server->AsyncListen(listener), BQ_ERROR_NOT_INITIALIZED);

  // A port in use is refused and leaves the socket unbound.
  RefPtr<bqServerSocket> first = new bqServerSocket();
  ASSERT_EQ(first->Init(-1, true, -1), BQ_OK);
  ASSERT_EQ(first->GetPort(&port), BQ_OK);
  RefPtr<bqServerSocket> second = new bqServerSocket();
  EXPECT_EQ(second->Init(port, true, -1), BQ_ERROR_SOCKET_ADDRESS_IN_USE);
  // The same object binds again after its failure, this time to a free port.
  EXPECT_EQ(second->Init(-1, true, -1), BQ_OK) << "the failed bind closed its descriptor";
  EXPECT_EQ(first->Close(), BQ_OK);
  EXPECT_EQ(second->Close(), BQ_OK);
}

TEST_F(ServerSocketTest, DualStackAcceptsAnIPv4ClientIntoATransport) {
  RefPtr<bqServerSocket> server = new bqServerSocket();
  ASSERT_EQ(server->InitDualStack(-1, -1), BQ_OK);
  int32_t port = 0;
  ASSERT_EQ(server->GetPort(&port), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(server->AsyncListen(listener), BQ_OK);
  // The first listener stays registered, and the accept below is reported to it.
  EXPECT_EQ(server->AsyncListen(listener), BQ_ERROR_IN_PROGRESS);

  KTFileDesc* client = Connect(KT_AF_INET, port);
  // Sent before the server side has accepted. The bytes wait in the socket until ReadFrom fetches
  // them from the transport.
  ASSERT_EQ(KT_Write(client, "ping", 4), 4);
  ASSERT_TRUE(SpinEventLoopUntil("accepted", [&] { return !listener->mAccepted.empty(); }));
  RefPtr<bqISocketTransport> accepted = listener->mAccepted[0];
  EXPECT_EQ(ReadFrom(accepted, 4), "ping");
  NetAddr peer, self;
  ASSERT_EQ(accepted->GetPeerAddr(&peer), BQ_OK);
  ASSERT_EQ(accepted->GetSelfAddr(&self), BQ_OK);
  uint16_t selfPort = 0;
  ASSERT_EQ(self.PortHostOrder(&selfPort), BQ_OK);
  // An accepted connection keeps the listening socket's port as its local port.
  EXPECT_EQ(selfPort, uint16_t(port));
  RefPtr<bqINetAddr> peerObject;
  ASSERT_EQ(static_cast<bqSocketTransport*>(accepted.get())
                ->GetScriptablePeerAddr(getter_AddRefs(peerObject)),
            BQ_OK);
  bqCString peerText;
  ASSERT_EQ(peerObject->GetAddress(peerText), BQ_OK);
  // The dual-stack socket is an IPv6 one, so an IPv4 client shows up in the mapped form, with its
  // address after ::ffff:.
  EXPECT_TRUE(peerText.EqualsLiteral("::ffff:127.0.0.1"))
      << "an IPv4 client of a dual-stack socket";
  EXPECT_EQ(accepted->Close(BQ_OK), BQ_OK);
  (void)KT_Close(client);  // test end

  ASSERT_EQ(server->Close(), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("stopped", [&] { return !listener->mStops.empty(); }));
  // A second close and a few more turns bring no second notification.
  EXPECT_EQ(server->Close(), BQ_OK);
  // An empty task run on the socket thread lets what the second close may have queued there go
  // first. The main thread's pending events are then run, so an extra stop would already be in
  // mStops at the check.
  OnSTS([] {});
  (void)ProcessPendingEventsFor(nullptr, 0xffffffff);  // whatever the socket thread sent
  // Compares the whole vector, so both a second stop and a different status would fail.
  EXPECT_EQ(listener->mStops, std::vector<bqresult>{BQ_BINDING_ABORTED});
  listener->mAccepted.clear();
}

TEST_F(ServerSocketTest, CloseBeforeListeningTellsNobody) {
  RefPtr<bqServerSocket> server = new bqServerSocket();
  ASSERT_EQ(server->Init(-1, true, -1), BQ_OK);
  ASSERT_EQ(server->Close(), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  // Close on a socket without a listener has already given up the binding, so AsyncListen answers
  // as it does for one that was never bound.
  EXPECT_EQ(server->AsyncListen(listener), BQ_ERROR_NOT_INITIALIZED) << "closed at once";
  EXPECT_TRUE(listener->mStops.empty());
}

TEST_F(ServerSocketTest, ListeningWaitsForAFreeSlot) {
  // With room for a single socket, the filler attached next takes the only slot and the server has
  // to wait.
  bqSocketTransportService::SetMaxSocketCountForTesting(1);
  RefPtr<TestSocketHandler> filler = Attach("filler", 0);
  RefPtr<bqServerSocket> server = new bqServerSocket();
  ASSERT_EQ(server->Init(-1, true, -1), BQ_OK);
  int32_t port = 0;
  ASSERT_EQ(server->GetPort(&port), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(server->AsyncListen(listener), BQ_OK);
  size_t attached = 0;
  // Counted on the socket thread, which owns the lists. Active and idle are added up because a
  // waiting server must be in neither.
  OnSTS([&] { attached = mService->ActiveCount() + mService->IdleCount(); });
  EXPECT_EQ(attached, 1u) << "only the filler";

  KTFileDesc* client = Connect(KT_AF_INET, port);  // the backlog takes it meanwhile
  // A failed condition makes the service drop the filler and so frees the slot. It is set on the
  // socket thread, where the service looks at it. The server can then attach and accept the client
  // that was already connected.
  OnSTS([&] { filler->mCondition = BQ_ERROR_ABORT; });
  ASSERT_TRUE(SpinEventLoopUntil("accepted", [&] { return !listener->mAccepted.empty(); }));
  EXPECT_TRUE(filler->mDetached);
  EXPECT_EQ(listener->mAccepted[0]->Close(BQ_OK), BQ_OK);
  // Drops the listener's references here, while the service is still running, instead of leaving
  // them to the listener's destruction.
  listener->mAccepted.clear();
  (void)KT_Close(client);  // test end
  ASSERT_EQ(server->Close(), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("stopped", [&] { return !listener->mStops.empty(); }));
}

}  // namespace
}  // namespace halvane::net::testing
