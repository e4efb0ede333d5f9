// The runtime's sockets, poll and I/O layers on loopback.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/wardlock3/detail/KTErrors.h"
#include "platform/wardlock3/kerntime.h"

namespace {

// The interval tests below expect 10 seconds to convert to 10000, so one interval is a millisecond
// and this is 30 seconds. It goes to calls that should complete; calls expected to find nothing
// use no wait or 1 ms, so a passing run never sits out the guard.
constexpr KTIntervalTime kHangGuard = 30000;  // only catches hangs

// Takes the port in host order and stores it in network order. The tests compare port fields of
// two addresses directly, which works because both sides are in network order. Port 0 lets the
// system choose a free port at bind time.
KTNetAddr Loopback4(uint16_t aPort) {
  KTNetAddr addr;
  EXPECT_EQ(KT_StringToNetAddr("127.0.0.1", &addr), KT_SUCCESS);
  addr.inet.port = KT_htons(aPort);
  return addr;
}

// Owns one descriptor and closes it on scope exit, which also covers the early return of a failed
// ASSERT. Give each descriptor to one Closer only, and set fd to null after closing by hand, or it
// is closed twice.
struct Closer {
  KTFileDesc* fd = nullptr;
  ~Closer() {
    if (fd) {
      (void)KT_Close(fd);  // end of the test: nothing to report
    }
  }
};

// A listening TCP socket on a free loopback port.
KTFileDesc* Listen(KTNetAddr* aBound) {
  // Returns null only when the socket cannot be opened. A failing bind, listen or name lookup is
  // recorded as a test failure but the descriptor is still handed back, and the caller must close
  // it.
  KTFileDesc* fd = KT_OpenTCPSocket(KT_AF_INET);
  if (!fd) return nullptr;
  KTNetAddr any = Loopback4(0);
  EXPECT_EQ(KT_Bind(fd, &any), KT_SUCCESS);
  EXPECT_EQ(KT_Listen(fd, 16), KT_SUCCESS);
  // The bind asked for port 0, so the port to connect to is known only by asking the socket
  // afterwards.
  EXPECT_EQ(KT_GetSockName(fd, aBound), KT_SUCCESS);
  return fd;
}

// The ASSERT inside returns from this helper only, so a failure here marks the test as failed but
// the caller carries on.
void SetNonBlocking(KTFileDesc* aFd, bool aOn) {
  KTSocketOptionData option;
  option.option = KT_SockOpt_Nonblocking;
  option.value.non_blocking = aOn;
  ASSERT_EQ(KT_SetSocketOption(aFd, &option), KT_SUCCESS);
}

TEST(KerntimeSockets, ConnectToAClosedPortIsRefused) {
  // Bind a port, then close it so that nothing listens there.
  KTNetAddr bound;
  KTFileDesc* listener = Listen(&bound);
  ASSERT_TRUE(listener);
  // The close must come before the connect: it frees the port whose number is still in bound, so
  // the connect finds no listener there.
  ASSERT_EQ(KT_Close(listener), KT_SUCCESS);

  Closer client{KT_OpenTCPSocket(KT_AF_INET)};
  ASSERT_TRUE(client.fd);
  EXPECT_EQ(KT_Connect(client.fd, &bound, kHangGuard), KT_FAILURE);
  // Both views of the same failure are checked, the runtime's own code and the raw errno. No other
  // runtime call may come between the connect and these two reads, as it could replace the stored
  // error.
  EXPECT_EQ(KT_GetError(), KT_CONNECT_REFUSED_ERROR);
  EXPECT_EQ(KT_GetOSError(), ECONNREFUSED);
}

TEST(KerntimeSockets, NonBlockingConnectFinishesWithConnectContinueAndAccepts) {
  KTNetAddr bound;
  Closer listener{Listen(&bound)};
  ASSERT_TRUE(listener.fd);
  Closer client{KT_OpenTCPSocket(KT_AF_INET)};
  ASSERT_TRUE(client.fd);
  SetNonBlocking(client.fd, true);

  // A loopback connect may finish at once even on a non-blocking socket, so success is accepted as
  // well. Only a failure takes the branch below, and there the only allowed reason is that the
  // connect is in progress.
  KTStatus status = KT_Connect(client.fd, &bound, KT_INTERVAL_NO_WAIT);
  if (status == KT_FAILURE) {
    ASSERT_EQ(KT_GetError(), KT_IN_PROGRESS_ERROR);
    // Before any poll answer the connect is still going on.
    EXPECT_EQ(KT_ConnectContinue(client.fd, 0), KT_FAILURE);
    EXPECT_EQ(KT_GetError(), KT_IN_PROGRESS_ERROR);
    // Write readiness tells that the connect has ended, and the except flag is asked for so that a
    // failed connect wakes the poll too.
    KTPollDesc pd = {client.fd, KT_POLL_WRITE | KT_POLL_EXCEPT, 0};
    ASSERT_EQ(KT_Poll(&pd, 1, kHangGuard), 1);
    // The flags that poll returned are the input here. The earlier call passed 0, meaning no
    // answer yet, and got the in-progress error; with the real flags the connect is completed.
    EXPECT_EQ(KT_ConnectContinue(client.fd, pd.out_flags), KT_SUCCESS);
  }

  KTNetAddr peer;
  Closer accepted{KT_Accept(listener.fd, &peer, kHangGuard)};
  ASSERT_TRUE(accepted.fd);
  EXPECT_EQ(KT_GetDescType(accepted.fd), KT_DESC_SOCKET_TCP);
  KTNetAddr clientName;
  ASSERT_EQ(KT_GetSockName(client.fd, &clientName), KT_SUCCESS);
  // The client never bound a port, so the system chose one. The address that accept reports must
  // carry that same port.
  EXPECT_EQ(peer.inet.port, clientName.inet.port);
  KTNetAddr serverSide;
  ASSERT_EQ(KT_GetPeerName(accepted.fd, &serverSide), KT_SUCCESS);
  // Despite its name, serverSide holds the client's address: it is the peer as seen from the
  // accepted socket. It is therefore compared with the client's port and not with the listening
  // one.
  EXPECT_EQ(serverSide.inet.port, clientName.inet.port);

  // Read and write go through the method table for sockets as for files.
  ASSERT_EQ(KT_Write(accepted.fd, "ping", 4), 4);
  // Zeroed and larger than the message: 4 bytes are read into 8, so a zero follows "ping" and the
  // string comparison below is valid.
  char buffer[8] = {};
  KTPollDesc readable = {client.fd, KT_POLL_READ, 0};
  // Waits for the bytes to arrive, since the client is non-blocking and a read made too early
  // would fail with would-block. Available is asked before the read, while all 4 bytes are still
  // queued.
  ASSERT_EQ(KT_Poll(&readable, 1, kHangGuard), 1);
  EXPECT_EQ(readable.out_flags & KT_POLL_READ, KT_POLL_READ);
  EXPECT_EQ(KT_Available(client.fd), 4);
  EXPECT_EQ(KT_Read(client.fd, buffer, sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "ping");
}

TEST(KerntimeSockets, PeerThatClosesReadsAsEndAndWouldBlockBeforeIt) {
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  // Only the reading end gets a Closer, because the test closes pair[1] itself further down.
  Closer reader{pair[0]};
  SetNonBlocking(reader.fd, true);
  char buffer[4];
  // An open connection without data gives -1 and would-block. After the peer's close the same
  // descriptor gives 0, so callers can tell "nothing yet" from "end of stream".
  EXPECT_EQ(KT_Recv(reader.fd, buffer, sizeof(buffer), 0, KT_INTERVAL_NO_WAIT), -1);
  EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
  ASSERT_EQ(KT_Close(pair[1]), KT_SUCCESS);
  EXPECT_EQ(KT_Read(reader.fd, buffer, sizeof(buffer)), 0);
}

TEST(KerntimeSockets, PeekLeavesTheDataInPlace) {
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  Closer reader{pair[0]}, writer{pair[1]};
  SetNonBlocking(reader.fd, true);
  char c = 0;
  // Peeking at an empty socket must fail like a normal receive and not return 0, which would look
  // like the end of the stream.
  EXPECT_EQ(KT_Recv(reader.fd, &c, 1, KT_MSG_PEEK, KT_INTERVAL_NO_WAIT), -1);
  EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
  ASSERT_EQ(KT_Write(writer.fd, "ab", 2), 2);
  KTPollDesc readable = {reader.fd, KT_POLL_READ, 0};
  ASSERT_EQ(KT_Poll(&readable, 1, kHangGuard), 1);
  EXPECT_EQ(KT_Recv(reader.fd, &c, 1, KT_MSG_PEEK, KT_INTERVAL_NO_WAIT), 1);
  EXPECT_EQ(c, 'a');
  char buffer[4] = {};
  // Asks for 4 bytes and gets the 2 that were written. A result of 1 would mean that the peek had
  // consumed the 'a'.
  EXPECT_EQ(KT_Read(reader.fd, buffer, sizeof(buffer)), 2);
  EXPECT_STREQ(buffer, "ab") << "the peeked byte is read again";
}

TEST(KerntimeSockets, FullSendBufferWouldBlock) {
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  Closer a{pair[0]}, b{pair[1]};
  SetNonBlocking(a.fd, true);
  KTSocketOptionData size;
  size.option = KT_SockOpt_SendBufferSize;
  // A small send buffer makes the would-block state come after fewer writes.
  size.value.send_buffer_size = 4096;
  ASSERT_EQ(KT_SetSocketOption(a.fd, &size), KT_SUCCESS);
  // Each chunk is 65536 bytes, far more than the 4096 asked for as send buffer, so a send may take
  // only a part. That is why the loop adds the returned count and not the chunk size.
  std::vector<char> chunk(65536, 'x');
  // Cannot overflow: at most 10000 sends of 65536 bytes give 655,360,000, below the int32_t limit
  // of 2,147,483,647.
  int32_t sent = 0;
  int32_t n = 0;
  // Nobody reads b, so the buffers fill; a bounded number of writes gets there.
  for (int i = 0; i < 10000 && (n = KT_Send(a.fd, chunk.data(), int32_t(chunk.size()), 0,
                                            KT_INTERVAL_NO_WAIT)) > 0;
       ++i) {
    sent += n;
  }
  // Shows that the loop ended on a failed send and not on its limit of 10000 rounds, where n would
  // still be positive.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
  EXPECT_GT(sent, 0);
  // Polling for write now answers nothing at once.
  KTPollDesc pd = {a.fd, KT_POLL_WRITE, 0};
  EXPECT_EQ(KT_Poll(&pd, 1, KT_INTERVAL_NO_WAIT), 0);
}

TEST(KerntimeSockets, DatagramsTravelWithTheirSender) {
  Closer server{KT_OpenUDPSocket(KT_AF_INET)};
  Closer client{KT_OpenUDPSocket(KT_AF_INET)};
  ASSERT_TRUE(server.fd && client.fd);
  EXPECT_EQ(KT_GetDescType(server.fd), KT_DESC_SOCKET_UDP);
  KTNetAddr any = Loopback4(0), serverAddr, clientAddr;
  ASSERT_EQ(KT_Bind(server.fd, &any), KT_SUCCESS);
  // The client is bound explicitly too, so its port can be read before it sends anything and
  // compared with the sender of each datagram. With port 0 in the shared address, each socket gets
  // a port of its own.
  ASSERT_EQ(KT_Bind(client.fd, &any), KT_SUCCESS);
  ASSERT_EQ(KT_GetSockName(server.fd, &serverAddr), KT_SUCCESS);
  ASSERT_EQ(KT_GetSockName(client.fd, &clientAddr), KT_SUCCESS);

  // The lengths include both ends of the range. An empty datagram is a real message whose send and
  // receive both return 0, and 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of
  // IP header and 8 of UDP header.
  for (size_t length : {size_t(0), size_t(1), size_t(1200), size_t(65507)}) {
    SCOPED_TRACE(length);
    std::vector<char> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = char(i * 7);
    ASSERT_EQ(KT_SendTo(client.fd, out.data(), int32_t(length), 0, &serverAddr, kHangGuard),
              int32_t(length));
    // Larger than any datagram sent, so nothing is cut off and the returned count is the true
    // message length.
    std::vector<char> in(65536);
    KTNetAddr from;
    ASSERT_EQ(KT_RecvFrom(server.fd, in.data(), int32_t(in.size()), 0, &from, kHangGuard),
              int32_t(length));
    // The empty case skips memcmp, as data() of an empty vector may be null.
    EXPECT_TRUE(length == 0 || memcmp(in.data(), out.data(), length) == 0);
    EXPECT_EQ(from.inet.port, clientAddr.inet.port);
  }
}

TEST(KerntimeSockets, OptionsReadBack) {
  Closer fd{KT_OpenTCPSocket(KT_AF_INET)};
  ASSERT_TRUE(fd.fd);
  KTSocketOptionData set, get;
  // The option must be named in both structures: set carries the value in, while get only says
  // which option to read and has its value filled in by the call.
  set.option = get.option = KT_SockOpt_NoDelay;
  set.value.no_delay = 1;
  ASSERT_EQ(KT_SetSocketOption(fd.fd, &set), KT_SUCCESS);
  ASSERT_EQ(KT_GetSocketOption(fd.fd, &get), KT_SUCCESS);
  EXPECT_TRUE(get.value.no_delay);

  set.option = get.option = KT_SockOpt_Keepalive;
  set.value.keep_alive = 1;
  ASSERT_EQ(KT_SetSocketOption(fd.fd, &set), KT_SUCCESS);
  ASSERT_EQ(KT_GetSocketOption(fd.fd, &get), KT_SUCCESS);
  EXPECT_TRUE(get.value.keep_alive);

  set.option = get.option = KT_SockOpt_Linger;
  // The linger time is an interval, not a number of seconds: 3 seconds go in as 3000 and are
  // converted back before the comparison.
  set.value.linger = {1, KT_SecondsToInterval(3)};
  ASSERT_EQ(KT_SetSocketOption(fd.fd, &set), KT_SUCCESS);
  ASSERT_EQ(KT_GetSocketOption(fd.fd, &get), KT_SUCCESS);
  EXPECT_TRUE(get.value.linger.polarity);
  EXPECT_EQ(KT_IntervalToSeconds(get.value.linger.linger), 3u);

  set.option = get.option = KT_SockOpt_Nonblocking;
  set.value.non_blocking = 1;
  ASSERT_EQ(KT_SetSocketOption(fd.fd, &set), KT_SUCCESS);
  ASSERT_EQ(KT_GetSocketOption(fd.fd, &get), KT_SUCCESS);
  EXPECT_TRUE(get.value.non_blocking);

  // Socket calls on a file descriptor stack fail as on a non-socket.
  EXPECT_EQ(KT_SetSocketOption(nullptr, &set), KT_FAILURE);
  EXPECT_EQ(KT_GetError(), KT_BAD_DESCRIPTOR_ERROR);
}

// ---- Layers ----

struct CountingLayer {
  // The counters are static because the method table and dtor hold plain function pointers, so the
  // lambdas stored there cannot capture anything. The test resets each counter just before the
  // step it measures.
  static inline std::atomic<int> sReads{0};
  static inline std::atomic<int> sDtors{0};
};

TEST(KerntimeLayers, PushedLayersAreFoundByIdentityAndSeeEveryCall) {
  KTDescIdentity first = KT_GetUniqueIdentity("Test layer A");
  KTDescIdentity second = KT_GetUniqueIdentity("Test layer B");
  ASSERT_NE(first, KT_INVALID_IO_LAYER);
  EXPECT_NE(first, second);
  EXPECT_STREQ(KT_GetNameForIdentity(first), "Test layer A");

  // Starts from the default table and replaces one entry, so every other call keeps its default
  // handling. Being static, the table outlives every descriptor that may refer to it.
  static KTIOMethods methods = *KT_GetDefaultIOMethods();
  methods.read = [](KTFileDesc* aFd, void* aBuf, int32_t aAmount) -> int32_t {
    ++CountingLayer::sReads;
    // Each method must be given the descriptor of its own level, so the lower layer's read gets
    // aFd->lower and not aFd.
    return aFd->lower->methods->read(aFd->lower, aBuf, aAmount);
  };
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  Closer top{pair[0]}, other{pair[1]};
  KTFileDesc* original = top.fd;

  KTFileDesc* layerA = KT_CreateIOLayerStub(first, &methods);
  ASSERT_TRUE(layerA);
  // The replacement takes over freeing the layer as well as counting, hence the delete.
  layerA->dtor = [](KTFileDesc* aFd) {
    ++CountingLayer::sDtors;
    delete aFd;
  };
  ASSERT_EQ(KT_PushIOLayer(top.fd, KT_TOP_IO_LAYER, layerA), KT_SUCCESS);
  KTFileDesc* layerB = KT_CreateIOLayerStub(second, KT_GetDefaultIOMethods());
  ASSERT_EQ(KT_PushIOLayer(top.fd, KT_TOP_IO_LAYER, layerB), KT_SUCCESS);

  // The caller's pointer stays the top of the stack.
  EXPECT_EQ(top.fd, original);
  // The pointer is unchanged but now answers with layer B's identity: a push on top alters what
  // the caller's descriptor is, not where it is. Layer A must then be looked up by identity, as it
  // lies further down.
  EXPECT_EQ(KT_GetLayersIdentity(top.fd), second);
  EXPECT_EQ(KT_GetIdentitiesLayer(top.fd, KT_TOP_IO_LAYER), top.fd);
  KTFileDesc* foundA = KT_GetIdentitiesLayer(top.fd, first);
  ASSERT_TRUE(foundA);
  EXPECT_EQ(foundA->identity, first);
  KTFileDesc* base = KT_GetIdentitiesLayer(top.fd, KT_NSPR_IO_LAYER);
  ASSERT_TRUE(base);
  EXPECT_EQ(KT_GetDescType(base), KT_DESC_SOCKET_TCP);
  // Layered descriptors say so; the base one says what it is.
  EXPECT_EQ(KT_GetDescType(top.fd), KT_DESC_LAYERED);

  ASSERT_EQ(KT_Write(other.fd, "ab", 2), 2);
  char buffer[2];
  CountingLayer::sReads = 0;
  // The read enters at layer B, whose default methods pass it down to layer A, where it is counted
  // once, and then to the socket.
  ASSERT_EQ(KT_Read(top.fd, buffer, 2), 2);
  EXPECT_EQ(CountingLayer::sReads.load(), 1);
  EXPECT_NE(KT_FileDesc2NativeHandle(top.fd), nullptr);

  CountingLayer::sDtors = 0;
  EXPECT_EQ(KT_Close(top.fd), KT_SUCCESS);
  // The close above took down the whole stack, so the Closer must not see this pointer again.
  top.fd = nullptr;
  EXPECT_EQ(CountingLayer::sDtors.load(), 1);
}

TEST(KerntimeLayers, StubWithoutHostSocketIsPolledThroughItsMethodAlone) {
  KTDescIdentity identity = KT_GetUniqueIdentity("Test pipe layer");
  // Static so that the captureless poll lambda below can read it.
  static std::atomic<bool> sReady{false};
  static KTIOMethods methods = *KT_GetDefaultIOMethods();
  methods.poll = [](KTFileDesc*, int16_t aInFlags, int16_t* aOutFlags) -> int16_t {
    *aOutFlags = sReady ? (aInFlags & KT_POLL_READ) : 0;
    // A poll method answers twice: aOutFlags receives what is ready now, and the return value says
    // what to wait for below. With sReady false, a request to read gives 0 in aOutFlags and read
    // as the thing to wait for.
    return aInFlags;
  };
  // There is no layer below to pass the close on to, so this one frees the stub itself. The Closer
  // reaches it through KT_Close.
  methods.close = [](KTFileDesc* aFd) -> KTStatus {
    delete aFd;
    return KT_SUCCESS;
  };
  Closer stub{KT_CreateIOLayerStub(identity, &methods)};
  ASSERT_TRUE(stub.fd);
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  Closer a{pair[0]}, b{pair[1]};

  // Not ready: the socket alone decides, and it has nothing to read.
  KTPollDesc pds[2] = {{stub.fd, KT_POLL_READ, 0}, {a.fd, KT_POLL_READ, 0}};
  sReady = false;
  EXPECT_EQ(KT_Poll(pds, 2, KT_MillisecondsToInterval(1)), 0);
  // Ready by its method: answered at once, and the host poll does not wait.
  sReady = true;
  // With no timeout, this call would hang if the method's answer did not count, as the socket has
  // nothing to read.
  EXPECT_EQ(KT_Poll(pds, 2, KT_INTERVAL_NO_TIMEOUT), 1);
  EXPECT_EQ(pds[0].out_flags, KT_POLL_READ);
  EXPECT_EQ(pds[1].out_flags, 0);
}

TEST(KerntimePoll, HangUpAndWriteReadinessAreReported) {
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  Closer a{pair[0]};
  KTPollDesc pd = {a.fd, KT_POLL_WRITE, 0};
  ASSERT_EQ(KT_Poll(&pd, 1, kHangGuard), 1);
  EXPECT_EQ(pd.out_flags, KT_POLL_WRITE);
  // Closing the other end must wake a reader. Either hang-up or read readiness is accepted below,
  // since a read that returns end of stream also counts as readable.
  ASSERT_EQ(KT_Close(pair[1]), KT_SUCCESS);
  pd = {a.fd, KT_POLL_READ, 0};
  ASSERT_EQ(KT_Poll(&pd, 1, kHangGuard), 1);
  EXPECT_TRUE(pd.out_flags & (KT_POLL_HUP | KT_POLL_READ));
  // A null descriptor is skipped.
  KTPollDesc none = {nullptr, KT_POLL_READ, 7};
  EXPECT_EQ(KT_Poll(&none, 1, KT_INTERVAL_NO_WAIT), 0);
  // The field started at 7, so 0 shows that the skipped entry's flags were cleared and not just
  // left alone.
  EXPECT_EQ(none.out_flags, 0);
}

// A layer that must read from the host before it can serve a write (a handshake reply): the
// host's read readiness is reported to the caller as the write it asked for.
TEST(KerntimePoll, LayerNeedsAreReportedAsTheRequestTheyServe) {
  KTDescIdentity identity = KT_GetUniqueIdentity("Test handshake layer");
  static KTIOMethods methods = *KT_GetDefaultIOMethods();
  methods.poll = [](KTFileDesc*, int16_t, int16_t* aOutFlags) -> int16_t {
    *aOutFlags = 0;
    // Whatever the caller asks for, this layer says it is not ready and needs the host to become
    // readable.
    return KT_POLL_READ;
  };
  KTFileDesc* pair[2];
  ASSERT_EQ(KT_NewTCPSocketPair(pair), KT_SUCCESS);
  Closer top{pair[0]}, other{pair[1]};
  KTFileDesc* layer = KT_CreateIOLayerStub(identity, &methods);
  ASSERT_TRUE(layer);
  ASSERT_EQ(KT_PushIOLayer(top.fd, KT_TOP_IO_LAYER, layer), KT_SUCCESS);

  // The host is writable but has nothing to read: the write the caller asked for must wait.
  KTPollDesc pd = {top.fd, KT_POLL_WRITE, 0};
  EXPECT_EQ(KT_Poll(&pd, 1, KT_MillisecondsToInterval(1)), 0);
  ASSERT_EQ(KT_Write(other.fd, "r", 1), 1);
  ASSERT_EQ(KT_Poll(&pd, 1, kHangGuard), 1);
  // The host became readable, but the caller asked only for write, so write is what it must see.
  EXPECT_EQ(pd.out_flags, KT_POLL_WRITE);

  // Asked for both, the one host readiness serves both requests.
  pd = {top.fd, KT_POLL_READ | KT_POLL_WRITE, 0};
  // The byte sent above has not been read, so the host is still readable and no second write is
  // needed.
  ASSERT_EQ(KT_Poll(&pd, 1, kHangGuard), 1);
  EXPECT_EQ(pd.out_flags, KT_POLL_READ | KT_POLL_WRITE);
}

TEST(KerntimeErrors, SocketRows) {
  struct Row {
    int err;
    KTErrorCode expected;
  } rows[] = {
      {ECONNREFUSED, KT_CONNECT_REFUSED_ERROR},
      {EINPROGRESS, KT_IN_PROGRESS_ERROR},
      {EALREADY, KT_ALREADY_INITIATED_ERROR},
      {ETIMEDOUT, KT_CONNECT_TIMEOUT_ERROR},
      {ECONNRESET, KT_CONNECT_RESET_ERROR},
      {EPIPE, KT_CONNECT_RESET_ERROR},
      {ENOTCONN, KT_NOT_CONNECTED_ERROR},
      {EADDRINUSE, KT_ADDRESS_IN_USE_ERROR},
      {EADDRNOTAVAIL, KT_ADDRESS_NOT_AVAILABLE_ERROR},
      {ENETUNREACH, KT_NETWORK_UNREACHABLE_ERROR},
      {EHOSTUNREACH, KT_HOST_UNREACHABLE_ERROR},
      {ECONNABORTED, KT_CONNECT_ABORTED_ERROR},
      {ENOTSOCK, KT_NOT_SOCKET_ERROR},
      {EAFNOSUPPORT, KT_ADDRESS_NOT_SUPPORTED_ERROR},
      {EISCONN, KT_IS_CONNECTED_ERROR},
      {EINTR, KT_PENDING_INTERRUPT_ERROR},
      {EMFILE, KT_INSUFFICIENT_RESOURCES_ERROR},
      {EWOULDBLOCK, KT_WOULD_BLOCK_ERROR},
  };
  // Several errno values may share a code, as ECONNRESET and EPIPE do, so the mapping cannot be
  // reversed. Each code must also have a name.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(wardlock::detail::ErrorFromErrno(row.err), row.expected);
    EXPECT_NE(KT_ErrorToName(row.expected), nullptr);
  }
}

TEST(KerntimeIntervals, ConversionsAndTestClock) {
  EXPECT_EQ(KT_SecondsToInterval(10), 10000u);
  EXPECT_EQ(KT_SecondsToInterval(0xffffffffu), 0xffffffffu);  // saturates
  // Conversion to a coarser unit rounds down: 2999 / 1000 gives 2.
  EXPECT_EQ(KT_IntervalToSeconds(KT_MillisecondsToInterval(2999)), 2u);
  EXPECT_EQ(KT_IntervalToMilliseconds(KT_SecondsToInterval(7)), 7000u);

  // Starts the test clock 0x10 ticks before the 32-bit counter wraps. Advancing by 0x20 leaves it
  // at 0x10, and 0x10 - 0xfffffff0 in 32-bit unsigned arithmetic is 0x20 again. Code that compares
  // two interval times directly, without subtracting, would go wrong here.
  KT_SetIntervalClockForTesting(1, 0xfffffff0u);
  KTIntervalTime start = KT_IntervalNow();
  KT_AdvanceIntervalForTesting(0x20);
  // Differences survive the wrap.
  EXPECT_EQ(KTIntervalTime(KT_IntervalNow() - start), 0x20u);
  KT_SetIntervalClockForTesting(0, 0);
}

// These are globals because the function given to KT_CallOnce captures nothing, so it can reach
// its counter only this way.
KTCallOnceType gOnce;
std::atomic<int> gOnceRuns{0};

TEST(KerntimeCallOnce, RunsOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (KT_CallOnce(&gOnce, [] {
            ++gOnceRuns;
            return KT_SUCCESS;
          }) == KT_SUCCESS) {
        // Threads that find the work done, or wait for it, must also get the function's result, so
        // all 8 count as successes although it ran once.
        ++ok;
      }
    });
  }
  // The threads hold a reference to ok, so they must all be joined before it is read or goes out
  // of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(gOnceRuns.load(), 1);
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
