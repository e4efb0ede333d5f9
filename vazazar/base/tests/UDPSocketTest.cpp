// The datagram socket on loopback, attached to a running socket thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/base/bqUDPSocket.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"

namespace halvane::net::testing {
namespace {

// Runs a datagram socket against real loopback traffic while a live socket thread polls it.
// Incoming data takes one of two paths: an asynchronous listener is called on the thread that
// registered it with a finished message, while a synchronous one is called on the socket thread
// and fetches the datagram itself. Plain runtime sockets play the other end. Tests wait for the
// socket to become active before they send, then spin the main event loop or poll the socket
// thread, depending on the path. Preferences, environment variables and hooks are process-wide, so
// tests that change them put them back.
class RecordingListener final : public bqIUDPSocketListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnPacketReceived(bqUDPSocket*, bqIUDPMessage* aMessage) override {
    EXPECT_TRUE(BQ_IsMainThread());
    mPackets.push_back(aMessage->GetDataAsTArray());
    NetAddr from;
    EXPECT_EQ(aMessage->GetFromAddr(&from), BQ_OK);
    mFrom = from;
    return BQ_OK;
  }
  bqresult OnStopListening(bqUDPSocket*, bqresult aStatus) override {
    mStopped = true;
    mStatus = aStatus;
    return BQ_OK;
  }
  std::vector<std::vector<uint8_t>> mPackets;
  NetAddr mFrom;
  // The status starts as BQ_OK, so it says something only once this flag is set. Tests wait for
  // the flag first.
  bool mStopped = false;
  bqresult mStatus = BQ_OK;

 private:
  ~RecordingListener() = default;
};
BQ_IMPL_ISUPPORTS(RecordingListener, bqIUDPSocketListener)

// Answers every datagram through its reply stream with the datagram reversed.
class ReplyingListener final : public bqIUDPSocketListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The reply names no address: the stream obtained from the message already leads back to the
  // sender.
  bqresult OnPacketReceived(bqUDPSocket*, bqIUDPMessage* aMessage) override {
    RefPtr<bqIOutputStream> reply;
    EXPECT_EQ(aMessage->GetOutputStream(getter_AddRefs(reply)), BQ_OK);
    EXPECT_EQ(aMessage->GetOutputStream(nullptr), BQ_ERROR_INVALID_ARG);
    // An EXPECT does not end the function, so this check keeps a failed call from leading to a
    // write through null.
    if (!reply) return BQ_OK;
    std::vector<uint8_t> data = aMessage->GetDataAsTArray();
    std::string reversed(data.rbegin(), data.rend());
    uint32_t written = 0;
    EXPECT_EQ(reply->Write(reversed.data(), uint32_t(reversed.size()), &written), BQ_OK);
    EXPECT_EQ(written, reversed.size());
    // Counted last, so a test that sees the count knows that the write has returned.
    ++mAnswered;
    return BQ_OK;
  }
  bqresult OnStopListening(bqUDPSocket*, bqresult) override { return BQ_OK; }
  int mAnswered = 0;

 private:
  ~ReplyingListener() = default;
};
BQ_IMPL_ISUPPORTS(ReplyingListener, bqIUDPSocketListener)

class SyncListener final : public bqIUDPSocketSyncListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The call carries no data. The listener has to take the datagram from the socket here, on the
  // socket thread.
  void OnPacketReceived(bqUDPSocket* aSocket) override {
    EXPECT_TRUE(OnSocketThread());
    NetAddr from;
    std::vector<uint8_t> data;
    EXPECT_EQ(aSocket->RecvWithAddr(&from, data), BQ_OK);
    // The lock is taken only after the receive, since it guards the list and not the socket.
    detail::MutexAutoLock lock(mLock);
    mPackets.push_back(std::move(data));
  }
  void OnStopListening(bqUDPSocket*, bqresult aStatus) override {
    detail::MutexAutoLock lock(mLock);
    mStopped = true;
    mStatus = aStatus;
  }
  size_t Count() {
    detail::MutexAutoLock lock(mLock);
    return mPackets.size();
  }
  detail::MutexImpl mLock;
  std::vector<std::vector<uint8_t>> mPackets;
  bool mStopped = false;
  bqresult mStatus = BQ_OK;

 private:
  ~SyncListener() = default;
};
BQ_IMPL_ISUPPORTS(SyncListener, bqIUDPSocketSyncListener)

// A plain runtime socket that sends to the socket under test.
struct Sender {
  // A constructor cannot use a fatal assertion, so a failed open is only recorded and the
  // destructor has to allow for a null descriptor.
  Sender() {
    fd = KT_OpenUDPSocket(KT_AF_INET);
    EXPECT_TRUE(fd);
  }
  ~Sender() {
    if (fd) (void)KT_Close(fd);
  }
  // Sends to the address the socket is bound to, so the socket must have been initialized. The
  // method returns void because the ASSERT macros leave through a plain return.
  void SendTo(bqUDPSocket* aSocket, const std::vector<uint8_t>& aData) {
    NetAddr to;
    ASSERT_EQ(aSocket->CopyNetAddr(&to), BQ_OK);
    KTNetAddr kt;
    to.ToKTNetAddr(&kt);
    ASSERT_EQ(KT_SendTo(fd, aData.data(), int32_t(aData.size()), 0, &kt, 30000),
              int32_t(aData.size()));
  }
  // The next datagram sent to this socket; empty after a long silence.
  std::vector<uint8_t> Receive(NetAddr* aFrom = nullptr) {
    // Larger than the biggest datagram in these tests, 65,507 bytes, so nothing received here is
    // cut short.
    std::vector<uint8_t> buffer(65536);
    KTNetAddr from;
    int32_t n = KT_RecvFrom(fd, buffer.data(), int32_t(buffer.size()), 0, &from,
                            KT_MillisecondsToInterval(60000));
    // A failed or timed-out receive looks the same as an empty datagram. Tests that use this
    // method therefore expect only datagrams with content.
    if (n < 0) return {};
    if (aFrom) *aFrom = NetAddr(from);
    buffer.resize(size_t(n));
    return buffer;
  }
  // The port in the result is usable only after the socket has been bound, see BindLoopback.
  NetAddr Address() {
    KTNetAddr self;
    EXPECT_EQ(KT_GetSockName(fd, &self), KT_SUCCESS);
    return NetAddr(self);
  }
  KTFileDesc* fd;
};

// Binds a plain socket to a free loopback port so that it can be sent to.
void BindLoopback(Sender& aSender) {
  NetAddr any;
  // Port 0 leaves the choice to the system; Address() then reports the port that was picked.
  ASSERT_EQ(ParseNetAddr("127.0.0.1", 0, &any), BQ_OK);
  KTNetAddr bind;
  any.ToKTNetAddr(&bind);
  ASSERT_EQ(KT_Bind(aSender.fd, &bind), KT_SUCCESS);
}

// Byte i is (i * 31 + 7) modulo 256: 7, 38, 69 and so on, with i = 9 wrapping from 286 to 30.
// Because 31 is odd, the values repeat only after 256 bytes, so lost or shifted data shows up in a
// comparison. Patterns of different lengths share their beginning.
std::vector<uint8_t> Pattern(size_t aLength) {
  std::vector<uint8_t> data(aLength);
  for (size_t i = 0; i < aLength; ++i) data[i] = uint8_t(i * 31 + 7);
  return data;
}

// The ends of the range matter most: an empty datagram must still reach the listener, and 65,507
// is the most an IPv4 datagram can carry, 65,535 less 20 bytes of IP header and 8 of UDP header.
const size_t kSizes[] = {0, 1, 1200, 65507};

class UDPSocketTest : public SocketTransportTest {
 protected:
  // Returns a socket bound to loopback but with no listener yet. The negative port makes Init pick
  // a free one, so tests do not compete for a fixed number.
  RefPtr<bqUDPSocket> Bound() {
    RefPtr<bqUDPSocket> socket = new bqUDPSocket();
    EXPECT_EQ(socket->Init(-5, bqUDPSocket::LoopbackOnly::Yes, bqUDPSocket::AddressReuse::No, 0),
              BQ_OK);
    return socket;
  }
};

TEST_F(UDPSocketTest, UdpInitBindsAFreePortOnce) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  int32_t port = 0;
  ASSERT_EQ(socket->GetPort(&port), BQ_OK);
  EXPECT_GT(port, 0);
  EXPECT_EQ(socket->Init(0, bqUDPSocket::LoopbackOnly::Yes, bqUDPSocket::AddressReuse::No, 0),
            BQ_ERROR_ALREADY_INITIALIZED);
  RefPtr<bqUDPSocket> fresh = new bqUDPSocket();
  // Listening needs a bound socket, so the call is refused before Init.
  EXPECT_EQ(fresh->AsyncListen(RefPtr<RecordingListener>(new RecordingListener())),
            BQ_ERROR_NOT_INITIALIZED);
  // An empty address counts as a bad argument, while text that does not parse is a general
  // failure.
  EXPECT_EQ(fresh->Init2(bqCString(""), 0, bqUDPSocket::AddressReuse::No, 0), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(fresh->Init2(bqCString("not an address"), 0, bqUDPSocket::AddressReuse::No, 0),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(socket->Close(), BQ_OK);
  // No listener was attached, so the descriptor is gone as soon as Close returns and no wait is
  // needed.
  EXPECT_TRUE(socket->IsSocketGone());
}

TEST_F(UDPSocketTest, UdpDatagramsArriveIntactThroughTheAsyncListener) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(socket->AsyncListen(listener), BQ_OK);
  // A socket takes one listener in total. The same listener again and one of the other kind are
  // both refused.
  EXPECT_EQ(socket->AsyncListen(listener), BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(socket->ListenOnSocketThread(RefPtr<SyncListener>(new SyncListener())),
            BQ_ERROR_IN_PROGRESS);
  // Attaching happens on the socket thread after AsyncListen has returned, so the test waits until
  // the service counts the socket as active.
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  Sender sender;
  for (size_t size : kSizes) sender.SendTo(socket, Pattern(size));
  // This listener is called on the main thread, so the packets arrive only while the main event
  // loop is being run.
  ASSERT_TRUE(SpinEventLoopUntil("UDP packets", [&] { return listener->mPackets.size() == 4; }));
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kSizes[i]);
    EXPECT_EQ(listener->mPackets[i], Pattern(kSizes[i]));
  }
  EXPECT_TRUE(listener->mFrom.IsLoopback());

  // Closing with a listener reports the abort to it.
  ASSERT_EQ(socket->Close(), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("UDP stop", [&] { return listener->mStopped; }));
  EXPECT_EQ(listener->mStatus, BQ_BINDING_ABORTED);
  // With a listener attached the descriptor is closed on the socket thread, which may come later
  // than the stop notification.
  EXPECT_TRUE(WaitOnSTS([&] { return socket->IsSocketGone(); }));
}

// Stands in for the listening thread: notes the queue priority of each listener call and runs
// it on the main thread.
class PriorityNotingTarget final : public bqISerialEventTarget {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = BQ_IsMainThread();
    return BQ_OK;
  }
  bool IsOnCurrentThreadInfallible() override { return BQ_IsMainThread(); }
  // The priority is read before the runnable is moved on, because the move leaves the argument
  // empty. The calls come from the socket thread while the test reads the list, hence the lock,
  // which is released again before dispatching.
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) override {
    {
      detail::MutexAutoLock lock(mLock);
      mPriorities.push_back(GetRunnablePriority(aRunnable));
    }
    return DispatchToMainThread(std::move(aRunnable));
  }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  uint32_t GetFeatures() override { return SUPPORTS_BASE; }
  std::vector<uint32_t> Priorities() {
    detail::MutexAutoLock lock(mLock);
    return mPriorities;
  }

 private:
  ~PriorityNotingTarget() = default;
  detail::MutexImpl mLock;
  std::vector<uint32_t> mPriorities;
};
BQ_IMPL_ISUPPORTS(PriorityNotingTarget, bqIEventTarget, bqISerialEventTarget)

// The listener calls of a high-priority socket reach the listening thread at priority 5 only
// while "network.trr.high_priority_events" is on; every other socket's calls stay normal.
TEST_F(UDPSocketTest, UdpListenerCallsCarryTheSocketsPriority) {
  StartService();
  struct Row {
    bool mPref;
    bool mHighPriority;
    uint32_t mExpected;
  } const rows[] = {
      {true, true, bqIRunnablePriority::PRIORITY_MEDIUMHIGH},
      {true, false, bqIRunnablePriority::PRIORITY_NORMAL},
      {false, true, bqIRunnablePriority::PRIORITY_NORMAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "pref " << row.mPref << " high " << row.mHighPriority);
    ASSERT_EQ(Preferences::SetBoolValue("network.trr.high_priority_events", row.mPref), BQ_OK);
    RefPtr<bqUDPSocket> socket = Bound();
    if (row.mHighPriority) socket->MarkHighPriorityEvents();
    RefPtr<PriorityNotingTarget> target = new PriorityNotingTarget();
    RefPtr<RecordingListener> listener = new RecordingListener();
    bqISerialEventTarget* previous = GetCurrentSerialEventTargetSlot();
    // AsyncListen uses the current thread's event target for the listener calls, so the noting
    // target is put in its place for just that call. The previous one goes back at once, since the
    // rest of the test runs on the real main thread.
    SetCurrentSerialEventTargetSlot(target);
    ASSERT_EQ(socket->AsyncListen(listener), BQ_OK);
    SetCurrentSerialEventTargetSlot(previous);
    ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
    Sender sender;
    sender.SendTo(socket, Pattern(20));
    ASSERT_TRUE(SpinEventLoopUntil("UDP packet", [&] { return listener->mPackets.size() == 1; }));
    ASSERT_EQ(socket->Close(), BQ_OK);
    ASSERT_TRUE(SpinEventLoopUntil("UDP stop", [&] { return listener->mStopped; }));
    // The datagram, then the stop; the listener's release may follow at normal priority.
    std::vector<uint32_t> priorities = target->Priorities();
    // The size is checked first, because resize would otherwise pad a short list with zeros.
    ASSERT_GE(priorities.size(), 2u);
    priorities.resize(2);
    EXPECT_EQ(priorities, std::vector<uint32_t>(2, row.mExpected));
    // The next row waits for an active count of 1, and a socket left over from this row would
    // satisfy that too early.
    ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 0; }));
  }
  ASSERT_EQ(Preferences::ClearUser("network.trr.high_priority_events"), BQ_OK);
}

TEST_F(UDPSocketTest, UdpDatagramsArriveIntactThroughTheSocketThreadListener) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  RefPtr<SyncListener> listener = new SyncListener();
  ASSERT_EQ(socket->ListenOnSocketThread(listener), BQ_OK);
  EXPECT_EQ(socket->AsyncListen(RefPtr<RecordingListener>(new RecordingListener())),
            BQ_ERROR_IN_PROGRESS);
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  Sender sender;
  for (size_t size : kSizes) sender.SendTo(socket, Pattern(size));
  // The datagrams are taken on the socket thread, so the test polls for them and does not depend
  // on main-thread events.
  ASSERT_TRUE(WaitOnSTS([&] { return listener->Count() == 4; }));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(listener->mPackets[i], Pattern(kSizes[i]));
  uint64_t received = 0;
  // The byte counter is read on the socket thread, where the receiving takes place.
  OnSTS([&] { received = socket->ByteCountReceived(); });
  // The empty datagram adds nothing, which leaves 1 + 1200 + 65507 = 66708.
  EXPECT_EQ(received, 1u + 1200u + 65507u);
}

TEST_F(UDPSocketTest, UdpHangUpDetachesAndAnErrorFlagAloneDoesNot) {
  StartService();
  struct Row {
    int16_t flags;
    bool detaches;
  } rows[] = {{KT_POLL_HUP, true}, {KT_POLL_NVAL, true}, {KT_POLL_ERR, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags);
    RefPtr<bqUDPSocket> socket = Bound();
    RefPtr<SyncListener> listener = new SyncListener();
    // The socket-thread listener would read; an asynchronous one shows the same rule.
    RefPtr<RecordingListener> async = new RecordingListener();
    ASSERT_EQ(socket->AsyncListen(async), BQ_OK);
    ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
    // The poll result is made up and passed in directly on the socket thread, so no real hang-up
    // has to be provoked.
    OnSTS([&] { socket->OnSocketReady(nullptr, row.flags); });
    if (row.detaches) {
      ASSERT_TRUE(SpinEventLoopUntil("UDP detach", [&] { return async->mStopped; }));
      // A detach caused by poll flags has a status of its own; an ordinary Close reports
      // BQ_BINDING_ABORTED.
      EXPECT_EQ(async->mStatus, BQ_ERROR_UNEXPECTED);
    } else {
      // Ten round trips through the socket thread give an unwanted detach time to take effect
      // before the count is checked.
      for (int i = 0; i < 10; ++i) OnSTS([] {});
      EXPECT_EQ(mService->ActiveCount(), 1u);
      ASSERT_EQ(socket->Close(), BQ_OK);
      ASSERT_TRUE(SpinEventLoopUntil("UDP stop", [&] { return async->mStopped; }));
    }
    ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 0; }));
  }
}

// Covers two kinds of refusal, IPv6 loopback by preference and remote hosts by environment
// variable, and then the difference between sending from the socket thread and from any other.
TEST_F(UDPSocketTest, UdpSendRules) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  NetAddr v6loop;
  ASSERT_EQ(ParseNetAddr("::1", 9, &v6loop), BQ_OK);
  uint8_t byte = 1;
  uint32_t count = 7;
  ASSERT_EQ(Preferences::SetBoolValue("network.http.http3.block_loopback_ipv6_addr", true), BQ_OK);
  EXPECT_EQ(socket->SendToNetAddr(&v6loop, &byte, 1, &count), BQ_ERROR_CONNECTION_REFUSED);
  ASSERT_EQ(Preferences::SetBoolValue("network.http.http3.block_loopback_ipv6_addr", false), BQ_OK);

  setenv("HLV_DISABLE_NONLOCAL_CONNECTIONS", "1", 1);
  // The reset follows each change of the variable, so that the socket takes the new setting into
  // account and not an earlier one.
  bqUDPSocket::ResetNonLocalConnectionsForTesting();
  NetAddr remote, self;
  ASSERT_EQ(ParseNetAddr("192.0.2.1", 9, &remote), BQ_OK);
  ASSERT_EQ(socket->CopyNetAddr(&self), BQ_OK);
  EXPECT_EQ(socket->SendToNetAddr(&remote, &byte, 1, &count), BQ_ERROR_CONNECTION_REFUSED);
  unsetenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
  bqUDPSocket::ResetNonLocalConnectionsForTesting();

  // Off the socket thread a send reports the full length at once, even when the socket goes.
  EXPECT_EQ(socket->SendToNetAddr(&self, &byte, 1, &count), BQ_OK);
  // The count started at 7, so a 1 shows that the call wrote it.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(socket->Close(), BQ_OK);
  EXPECT_EQ(socket->SendToNetAddr(&self, &byte, 1, &count), BQ_OK);
  EXPECT_EQ(count, 1u);
  // On the socket thread the send is carried out directly, so the closed socket shows in the
  // result.
  OnSTS([&] { EXPECT_EQ(socket->SendToNetAddr(&self, &byte, 1, &count), BQ_ERROR_FAILURE); });
}

TEST_F(UDPSocketTest, UdpReplyStreamAnswersTheSender) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  RefPtr<ReplyingListener> listener = new ReplyingListener();
  ASSERT_EQ(socket->AsyncListen(listener), BQ_OK);
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  Sender sender;
  const std::vector<uint8_t> question = {'a', 'b', 'c', 'd'};
  // The sender was not bound explicitly. Its first send gives it a port, and the reply comes back
  // to that port.
  sender.SendTo(socket, question);
  ASSERT_TRUE(SpinEventLoopUntil("UDP reply", [&] { return listener->mAnswered == 1; }));
  NetAddr from, bound;
  EXPECT_EQ(sender.Receive(&from), (std::vector<uint8_t>{'d', 'c', 'b', 'a'}));
  ASSERT_EQ(socket->CopyNetAddr(&bound), BQ_OK);
  // The reply must leave through the same socket, so the sender sees the bound address and not
  // some other port.
  EXPECT_EQ(from, bound);
  uint64_t sent = 0;
  OnSTS([&] { sent = socket->ByteCountSent(); });
  // Only the four reply bytes count as sent; the question was received.
  EXPECT_EQ(sent, 4u);
}

TEST_F(UDPSocketTest, UdpSendWithAddressObjectsAndStreams) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  Sender peer;
  // The peer has to be bound before its address is read, or there would be no port to send to.
  BindLoopback(peer);
  NetAddr to = peer.Address();

  // The local address object carries the bound address.
  RefPtr<bqINetAddr> local;
  ASSERT_EQ(socket->GetLocalAddr(getter_AddRefs(local)), BQ_OK);
  EXPECT_EQ(socket->GetLocalAddr(nullptr), BQ_ERROR_INVALID_ARG);
  NetAddr localAddr, bound;
  ASSERT_EQ(local->GetNetAddr(&localAddr), BQ_OK);
  ASSERT_EQ(socket->CopyNetAddr(&bound), BQ_OK);
  EXPECT_EQ(localAddr, bound);

  RefPtr<bqINetAddr> target = new bqNetAddr(to);
  uint32_t count = 0;
  // The target and the count pointer are both required. These refused calls send nothing, so the
  // 300-byte datagram is the first to reach the peer.
  EXPECT_EQ(socket->SendWithAddr(nullptr, Pattern(3), &count), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(socket->SendWithAddr(target, Pattern(3), nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(socket->SendWithAddr(target, Pattern(300), &count), BQ_OK);
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(peer.Receive(), Pattern(300));

  // A stream leaves in datagrams of at most 1400 bytes, in order.
  const std::vector<uint8_t> body = Pattern(3000);
  RefPtr<bqIInputStream> stream;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), reinterpret_cast<const char*>(body.data()),
                                  body.size(), bqAssignmentType::Copy),
            BQ_OK);
  EXPECT_EQ(socket->SendBinaryStreamToNetAddr(nullptr, stream), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(socket->SendBinaryStreamToNetAddr(&to, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(socket->SendBinaryStream(bqCString("localhost"), 9, nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(socket->SendBinaryStreamToNetAddr(&to, stream), BQ_OK);
  std::vector<uint8_t> received;
  std::vector<size_t> sizes;
  while (received.size() < body.size()) {
    std::vector<uint8_t> datagram = peer.Receive();
    // Receive returns an empty buffer after its timeout, and without this check the loop would go
    // on waiting for bytes that do not come.
    ASSERT_FALSE(datagram.empty());
    sizes.push_back(datagram.size());
    received.insert(received.end(), datagram.begin(), datagram.end());
  }
  EXPECT_EQ(received, body);
  // 3000 bytes split into 1400 + 1400 + 200. The exact sizes also show that the last piece is not
  // padded.
  EXPECT_EQ(sizes, (std::vector<size_t>{1400, 1400, 200}));

  // Once the descriptor is gone a stream send is refused.
  ASSERT_EQ(socket->Close(), BQ_OK);
  EXPECT_EQ(socket->SendBinaryStreamToNetAddr(&to, stream), BQ_BASE_STREAM_CLOSED);
}

// The hook below captures nothing, so it counts its calls in a global.
std::atomic<int> gMockLayerAttaches{0};

// The mock network layer goes on a bound socket only while the preference asks for it and
// non-local connections are disabled; a layer that cannot be pushed leaves the socket usable.
TEST_F(UDPSocketTest, UdpMockNetworkLayerOnlyWhenAskedAndNonLocalIsDisabled) {
  StartService();
  struct Row {
    bool mPref;
    bool mNonLocalDisabled;
    bool mAttached;
  } const rows[] = {
      {true, true, true},
      {true, false, false},
      {false, true, false},
  };
  // Starts from the hooks in force and replaces a single one; the guard puts the old set back when
  // the test ends.
  SocketProviderHooks hooks = GetSocketProviderHooks();
  hooks.attachMockNetworkLayer = [](KTFileDesc* aFd) {
    EXPECT_NE(aFd, nullptr);
    ++gMockLayerAttaches;
    // The failure is deliberate: each attached row then also shows that the socket still has a
    // port and closes normally.
    return BQ_ERROR_FAILURE;
  };
  AutoSeamOverride<SocketProviderHooks> guard(SocketProviderSeam(), hooks);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "pref " << row.mPref << " disabled " << row.mNonLocalDisabled);
    ASSERT_EQ(Preferences::SetBoolValue("network.socket.attach_mock_network_layer", row.mPref),
              BQ_OK);
    if (row.mNonLocalDisabled) {
      setenv("HLV_DISABLE_NONLOCAL_CONNECTIONS", "1", 1);
    } else {
      unsetenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
    }
    bqUDPSocket::ResetNonLocalConnectionsForTesting();
    gMockLayerAttaches = 0;
    RefPtr<bqUDPSocket> socket = Bound();
    // The layer is attached during Init, so the count is final as soon as Bound returns.
    EXPECT_EQ(gMockLayerAttaches, row.mAttached ? 1 : 0);
    int32_t port = 0;
    EXPECT_EQ(socket->GetPort(&port), BQ_OK);
    EXPECT_GT(port, 0);
    EXPECT_EQ(socket->Close(), BQ_OK);
  }
  unsetenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
  bqUDPSocket::ResetNonLocalConnectionsForTesting();
  ASSERT_EQ(Preferences::ClearUser("network.socket.attach_mock_network_layer"), BQ_OK);
}

// The checks have a fixed order: shutdown, connectivity change, link change, offline, and
// otherwise normal. When several changes are recent the earlier kind wins, as the second row
// shows. The times on either side, 59 and 61 seconds, place the limit for a recent change at about
// a minute.
TEST(UDPSocketCloseTiming, MetricFollowsTheLatestKindOfChange) {
  const KTIntervalTime now = KT_SecondsToInterval(1000);
  const KTIntervalTime recent = now - KT_SecondsToInterval(59);
  const KTIntervalTime old = now - KT_SecondsToInterval(61);
  struct Row {
    bool tearingDown;
    KTIntervalTime connectivity, link, offline;
    const char* metric;
  } rows[] = {
      {true, recent, recent, recent, "networking.prcloseUdpBlockingTimeShutdown"},
      {false, recent, recent, recent, "networking.prcloseUdpBlockingTimeConnectivityChange"},
      {false, old, recent, recent, "networking.prcloseUdpBlockingTimeLinkChange"},
      {false, old, old, recent, "networking.prcloseUdpBlockingTimeOffline"},
      {false, old, old, old, "networking.prcloseUdpBlockingTimeNormal"},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(UDPCloseTimingMetric(row.tearingDown, now, row.connectivity, row.link, row.offline),
                 row.metric);
  }
}

std::vector<std::string> gCloseSamples;

TEST_F(UDPSocketTest, UdpCloseIsTimedOnlyWhileTelemetryRecordsAndTheThreadIsAwake) {
  StartService();
  gCloseSamples.clear();
  NetworkHooks hooks = GetNetworkHooks();
  // Recording has to be switched on here, as a close is timed only when telemetry can record.
  hooks.telemetryCanRecord = [] { return true; };
  hooks.accumulateTimingMs = [](const char* aMetric, uint32_t) {
    gCloseSamples.push_back(aMetric);
  };
  AutoSeamOverride<NetworkHooks> guard(NetworkSeam(), hooks);
  ASSERT_EQ(Bound()->Close(), BQ_OK);
  // Without a listener the close happens inside the call, so its one sample is there when Close
  // returns.
  EXPECT_EQ(gCloseSamples, std::vector<std::string>{"networking.prcloseUdpBlockingTimeNormal"});

  Notify("sleep_notification");
  ASSERT_EQ(Bound()->Close(), BQ_OK);
  // The size is still 1 from the first close: the one made after the sleep notification adds no
  // sample.
  EXPECT_EQ(gCloseSamples.size(), 1u);
}

TEST_F(UDPSocketTest, UdpMulticastArgumentsAndGetters) {
  StartService();
  RefPtr<bqUDPSocket> socket = Bound();
  // An empty group is a bad argument. A group or an interface that does not parse gives a general
  // failure, so the two cases stay apart for callers.
  EXPECT_EQ(socket->JoinMulticast(bqCString(""), bqCString("")), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(socket->JoinMulticast(bqCString("not-a-group"), bqCString("")), BQ_ERROR_FAILURE);
  EXPECT_EQ(socket->JoinMulticast(bqCString("239.1.2.3"), bqCString("bad")), BQ_ERROR_FAILURE);
  bool b;
  int32_t i;
  bqCString text;
  NetAddr addr;
  EXPECT_EQ(socket->GetMulticastLoopback(&b), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(socket->GetMulticastInterface(text), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(socket->GetMulticastInterfaceNetAddr(&addr), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(socket->GetRecvBufferSize(&i), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(socket->GetSendBufferSize(&i), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(socket->GetDontFragment(&b), BQ_ERROR_NOT_IMPLEMENTED);
}

TEST_F(UDPSocketTest, UdpMulticastOnLoopbackArrives) {
  StartService();
  RefPtr<bqUDPSocket> receiver = new bqUDPSocket();
  // The receiver is not limited to loopback, because it has to accept datagrams addressed to a
  // group.
  ASSERT_EQ(receiver->Init(-1, bqUDPSocket::LoopbackOnly::No, bqUDPSocket::AddressReuse::Yes, 1),
            BQ_OK);
  RefPtr<SyncListener> listener = new SyncListener();
  ASSERT_EQ(receiver->ListenOnSocketThread(listener), BQ_OK);
  ASSERT_TRUE(WaitOnSTS([&] { return mService->ActiveCount() == 1; }));
  bqresult joined = BQ_ERROR_FAILURE;
  OnSTS([&] { joined = receiver->JoinMulticast(bqCString("239.1.2.3"), bqCString("127.0.0.1")); });
  // Whether loopback can join a group depends on the host, so a refusal skips the test and does
  // not fail it.
  if (BQ_FAILED(joined)) GTEST_SKIP() << "this host's loopback takes no multicast membership";

  RefPtr<bqUDPSocket> sender = Bound();
  bqresult loop = BQ_ERROR_FAILURE, iface = BQ_ERROR_FAILURE;
  // Both options are set on the socket thread before the send. Multicast loopback lets the sending
  // host receive its own datagrams, and the interface decides where they go out; here it has to
  // match the one the receiver joined on.
  OnSTS([&] {
    loop = sender->SetMulticastLoopback(true);
    iface = sender->SetMulticastInterface(bqCString("127.0.0.1"));
  });
  ASSERT_EQ(loop, BQ_OK);
  ASSERT_EQ(iface, BQ_OK);
  int32_t port = 0;
  ASSERT_EQ(receiver->GetPort(&port), BQ_OK);
  NetAddr group;
  // The datagram goes to the group address but needs the receiver's own port, which was chosen
  // freely at Init.
  ASSERT_EQ(ParseNetAddr("239.1.2.3", uint16_t(port), &group), BQ_OK);
  std::vector<uint8_t> payload = Pattern(100);
  uint32_t count = 0;
  bqresult sent = BQ_ERROR_FAILURE;
  // Sent on the socket thread so that the result is the real outcome. From another thread the call
  // would report success at once, and the skip below could not work.
  OnSTS([&] { sent = sender->SendToNetAddr(&group, payload.data(), 100, &count); });
  if (BQ_FAILED(sent)) GTEST_SKIP() << "this host routes no multicast over loopback";
  ASSERT_TRUE(WaitOnSTS([&] { return listener->Count() == 1; }));
  EXPECT_EQ(listener->mPackets[0], payload);
  OnSTS([&] {
    // Leaving names the same group and interface as the join, since a membership belongs to that
    // pair.
    EXPECT_EQ(receiver->LeaveMulticast(bqCString("239.1.2.3"), bqCString("127.0.0.1")), BQ_OK);
  });
}

}  // namespace
}  // namespace halvane::net::testing
