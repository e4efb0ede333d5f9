// Ours (the socket thread, the UDP socket, the server socket and the TCP transport's streams)
// against a plain eventfd-woken thread, plain epoll loops and plain connect/accept, same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/BenchCheck.h"
#include "bench/NetworkBenchStartup.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/SyncRunnable.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/base/bqServerSocket.h"
#include "vazazar/base/bqSocketTransport.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/base/bqUDPSocket.h"

namespace {

using namespace halvane;
using namespace halvane::net;

// The exact size of each echoed message; EchoRoundTrips treats any other count from sendto or recv
// as a failure.
constexpr size_t kDatagram = 1200;

// Echoes every datagram back to its sender, on the socket thread.
class EchoListener final : public bqIUDPSocketSyncListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  void OnPacketReceived(bqUDPSocket* aSocket) override {
    NetAddr from;
    // The buffer is a member so that its storage can serve packet after packet; clearing it drops
    // the previous datagram's bytes before the next receive.
    mBuffer.clear();
    BENCH_CHECK(aSocket->RecvWithAddr(&from, mBuffer));
    uint32_t count = 0;
    BENCH_CHECK(aSocket->SendToNetAddr(&from, mBuffer.data(), uint32_t(mBuffer.size()), &count));
  }
  void OnStopListening(bqUDPSocket*, bqresult) override {}

 private:
  // Private, because the reference count ends the object's life; a listener on the stack or a
  // direct delete does not compile.
  ~EchoListener() = default;
  std::vector<uint8_t> mBuffer;
};
BQ_IMPL_ISUPPORTS(EchoListener, bqIUDPSocketSyncListener)

struct Environment {
  // The order matters: components and preferences come up first, then the socket service is
  // initialized, and only then is the echo socket opened and set listening on the socket thread.
  Environment() {
    bench::StartComponentsAndPreferences();
    sts = bqSocketTransportService::GetOrCreate();
    BENCH_CHECK(sts->Init());
    echo = new bqUDPSocket();
    BENCH_CHECK(echo->Init(0, bqUDPSocket::LoopbackOnly::Yes, bqUDPSocket::AddressReuse::No, 0));
    BENCH_CHECK(echo->ListenOnSocketThread(RefPtr<EchoListener>(new EchoListener())));
  }
  RefPtr<bqSocketTransportService> sts;
  RefPtr<bqUDPSocket> echo;
};

// Built on the first call and never deleted, so the service and the echo socket outlive every
// benchmark and no destructor runs for them at exit. The benchmarks call this before their loops,
// which keeps the start-up cost out of the timings.
Environment& Env() {
  static Environment* sEnv = new Environment();
  return *sEnv;
}

void BM_SocketThreadDispatchRoundTrip(benchmark::State& aState) {
  Environment& env = Env();
  // One empty runnable serves all iterations, so the loop times the dispatch and the wait for its
  // completion, not the allocation.
  RefPtr<bqIRunnable> empty = NewRunnableFunction("bench", [] {});
  for (auto _ : aState) {
    BENCH_CHECK(SyncRunnable::DispatchToThread(env.sts.get(), empty.get()));
  }
}
BENCHMARK(BM_SocketThreadDispatchRoundTrip);

// The peer: a thread blocked in poll on an eventfd runs the work and answers on another.
void BM_EventfdThreadRoundTrip(benchmark::State& aState) {
  // Two counters, one for each direction: wake carries the request to the worker and done carries
  // the answer back. With a single one, a thread could consume its own signal.
  int wake = eventfd(0, 0);
  int done = eventfd(0, 0);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    uint64_t value;
    // The read blocks until the counter is non-zero, then resets it to zero. The flag is tested
    // after the wake-up, so the last wake ends the loop without an answer on done.
    while (read(wake, &value, sizeof(value)) == sizeof(value) && !stop) {
      value = 1;
      if (write(done, &value, sizeof(value)) != sizeof(value)) abort();
    }
  });
  uint64_t one = 1, value;
  for (auto _ : aState) {
    if (write(wake, &one, sizeof(one)) != sizeof(one)) abort();
    if (read(done, &value, sizeof(value)) != sizeof(value)) abort();
  }
  // The flag has to be set before the final write. In the other order the worker could wake, still
  // see false, answer and block in read again, and join would never return.
  stop = true;
  if (write(wake, &one, sizeof(one)) != sizeof(one)) abort();
  worker.join();
  close(wake);
  close(done);
}
BENCHMARK(BM_EventfdThreadRoundTrip);

// Fills aTo with the loopback address and returns an unconnected socket, so each sendto has to
// name the destination. The caller closes the socket.
int PlainClient(sockaddr_in* aTo, uint16_t aPort) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  aTo->sin_family = AF_INET;
  aTo->sin_port = htons(aPort);
  aTo->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// Shared by both echo benchmarks, so the client side costs the same in each. A datagram is sent
// only after the previous echo has come back, so this measures round-trip time and not how many
// packets can be queued.
void EchoRoundTrips(benchmark::State& aState, uint16_t aPort) {
  sockaddr_in to = {};
  int client = PlainClient(&to, aPort);
  std::vector<char> out(kDatagram, 'u'), in(kDatagram);
  for (auto _ : aState) {
    if (sendto(client, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
        ssize_t(kDatagram)) {
      abort();
    }
    if (recv(client, in.data(), in.size(), 0) != ssize_t(kDatagram)) abort();
  }
  // Counts the payload in one direction only: 100,000 iterations of 1,200 bytes give 120,000,000
  // bytes, although each datagram crosses the loopback twice.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kDatagram));
  close(client);
}

void BM_UDPSocketEcho(benchmark::State& aState) {
  int32_t port = 0;
  // The echo socket was opened with port 0, so its real port has to be asked for.
  BENCH_CHECK(Env().echo->GetPort(&port));
  EchoRoundTrips(aState, uint16_t(port));
}
BENCHMARK(BM_UDPSocketEcho)->Iterations(100000);

// The peer: one thread with an epoll loop echoing on a plain UDP socket.
void BM_EpollEcho(benchmark::State& aState) {
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
  // below reads it back for the client.
  if (bind(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) abort();
  socklen_t length = sizeof(at);
  getsockname(server, reinterpret_cast<sockaddr*>(&at), &length);
  int stopFd = eventfd(0, 0);
  int epoll = epoll_create1(0);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = server;
  epoll_ctl(epoll, EPOLL_CTL_ADD, server, &event);
  // epoll_ctl copies the event, so the same struct can be changed and registered again without
  // touching the server's entry.
  event.data.fd = stopFd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, stopFd, &event);
  std::thread loop([&] {
    char buffer[65536];
    for (;;) {
      epoll_event ready[4];
      int n = epoll_wait(epoll, ready, 4, -1);
      for (int i = 0; i < n; ++i) {
        // The stop eventfd is watched by the same epoll set, so it also wakes a loop that is
        // blocked with no timeout.
        if (ready[i].data.fd == stopFd) return;
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        ssize_t got;
        // Drains the socket until recvfrom fails, which on this non-blocking socket happens once
        // the queue is empty. On a blocking one the thread would stay in here and never get back
        // to see stopFd.
        while ((got = recvfrom(server, buffer, sizeof(buffer), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength)) >= 0) {
          sendto(server, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
          // recvfrom overwrites the length with the size of the address it stored, so it is set
          // back to the full capacity before each call.
          fromLength = sizeof(from);
        }
      }
    }
  });
  EchoRoundTrips(aState, ntohs(at.sin_port));
  uint64_t one = 1;
  if (write(stopFd, &one, sizeof(one)) != sizeof(one)) abort();
  // The thread uses the descriptors by reference, so it has to end before they are closed.
  loop.join();
  close(epoll);
  close(stopFd);
  close(server);
}
BENCHMARK(BM_EpollEcho)->Iterations(100000);

constexpr uint64_t kStreamBytes = 256ull << 20;
constexpr int kConnections = 1000;

// A plain client on its own thread: connects to the loopback port and writes aBytes.
std::thread PlainWriter(uint16_t aPort, uint64_t aBytes) {
  // The port and size are captured by value because the thread runs on after this function has
  // returned. The caller has to join the thread, since destroying a joinable std::thread
  // terminates the program.
  return std::thread([aPort, aBytes] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(aPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) abort();
    std::vector<char> chunk(1 << 16, 's');
    for (uint64_t sent = 0; sent < aBytes;) {
      // The chunk is capped by what is left, so exactly aBytes are sent. A partial send needs no
      // offset into the chunk, because all its bytes are the same; only the count moves on.
      ssize_t n = send(s, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), aBytes - sent)), 0);
      if (n <= 0) abort();
      sent += uint64_t(n);
    }
    close(s);
  });
}

// Collects accepted transports on the main thread.
class AcceptingListener final : public bqIServerSocketListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Runs while the main thread spins its event loop. The waiting conditions read the fields on
  // that same thread, which is why they are plain and not atomic.
  bqresult OnSocketAccepted(bqIServerSocket*, bqISocketTransport* aTransport) override {
    ++mAccepted;
    if (mCloseAtOnce) {
      BENCH_CHECK(aTransport->Close(BQ_OK));
    } else {
      // Holds a reference, so the transport outlives this callback and the benchmark can open its
      // stream.
      mLast = aTransport;
    }
    return BQ_OK;
  }
  bqresult OnStopListening(bqIServerSocket*, bqresult) override {
    mStopped = true;
    return BQ_OK;
  }
  int mAccepted = 0;
  bool mCloseAtOnce = false;
  bool mStopped = false;
  RefPtr<bqISocketTransport> mLast;

 private:
  ~AcceptingListener() = default;
};
BQ_IMPL_ISUPPORTS(AcceptingListener, bqIServerSocketListener)

// Ours: the accepted transport's input stream (piped, blocking) takes 256 MiB.
void BM_TransportStreamReceive(benchmark::State& aState) {
  Env();
  std::vector<char> buffer(1 << 16);
  for (auto _ : aState) {
    RefPtr<bqServerSocket> server = new bqServerSocket();
    BENCH_CHECK(server->Init(-1, true, -1));
    int32_t port = 0;
    BENCH_CHECK(server->GetPort(&port));
    RefPtr<AcceptingListener> listener = new AcceptingListener();
    BENCH_CHECK(server->AsyncListen(listener));
    std::thread writer = PlainWriter(uint16_t(port), kStreamBytes);
    // The event loop has to be spun here, because the accept is reported on this thread and would
    // not arrive while it was blocked.
    if (!SpinEventLoopUntil("accept", [&] { return listener->mAccepted == 1; })) abort();
    bqCOMPtr<bqIInputStream> in;
    BENCH_CHECK(
        listener->mLast->OpenInputStream(bqITransport::OPEN_BLOCKING, 0, 0, getter_AddRefs(in)));
    uint64_t got = 0;
    while (got < kStreamBytes) {
      uint32_t n = 0;
      BENCH_CHECK(in->Read(buffer.data(), uint32_t(buffer.size()), &n));
      // A read may return less than a full buffer, but zero means the stream ended before all the
      // bytes came.
      if (n == 0) abort();
      got += n;
    }
    // Joined only after everything has been read: the writer blocks in send once the buffers are
    // full, so joining earlier could wait forever.
    writer.join();
    BENCH_CHECK(in->Close());
    BENCH_CHECK(listener->mLast->Close(BQ_OK));
    listener->mLast = nullptr;
    BENCH_CHECK(server->Close());
    // Waits for the stop notice, so that one iteration's server is finished before the next one
    // starts.
    if (!SpinEventLoopUntil("stop", [&] { return listener->mStopped; })) abort();
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kStreamBytes));
}
BENCHMARK(BM_TransportStreamReceive)->Iterations(3)->Unit(benchmark::kMillisecond);

// Returns a blocking listening socket on a loopback port of the kernel's choice and stores that
// port in aPort. The caller closes the socket.
int PlainListener(uint16_t* aPort) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) abort();
  if (listen(server, 128) != 0) abort();
  socklen_t length = sizeof(at);
  getsockname(server, reinterpret_cast<sockaddr*>(&at), &length);
  *aPort = ntohs(at.sin_port);
  return server;
}

// The peer: a plain epoll loop on a non-blocking accepted socket takes the same bytes.
void BM_EpollStreamReceive(benchmark::State& aState) {
  std::vector<char> buffer(1 << 16);
  for (auto _ : aState) {
    uint16_t port = 0;
    int server = PlainListener(&port);
    std::thread writer = PlainWriter(port, kStreamBytes);
    // The listening socket is blocking, so this waits for the writer to connect; only the accepted
    // socket is made non-blocking.
    int s = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
    int epoll = epoll_create1(0);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = s;
    epoll_ctl(epoll, EPOLL_CTL_ADD, s, &event);
    uint64_t got = 0;
    // Each wake-up drains the socket until recv has nothing more, then the total decides whether
    // to wait again. Testing it before epoll_wait keeps the loop from waiting for data after the
    // last byte.
    while (got < kStreamBytes) {
      epoll_event ready[1];
      if (epoll_wait(epoll, ready, 1, -1) != 1) abort();
      ssize_t n;
      while ((n = recv(s, buffer.data(), buffer.size(), 0)) > 0) got += uint64_t(n);
    }
    writer.join();
    close(epoll);
    close(s);
    close(server);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kStreamBytes));
}
BENCHMARK(BM_EpollStreamReceive)->Iterations(3)->Unit(benchmark::kMillisecond);

// A plain client thread that opens and closes aCount connections.
std::thread PlainConnector(uint16_t aPort, int aCount) {
  // Connections are made one after another. The kernel completes a connect from the listen
  // backlog, so the client does not wait for the accept call itself.
  return std::thread([aPort, aCount] {
    for (int i = 0; i < aCount; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(aPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) abort();
      close(s);
    }
  });
}

// Ours: 1,000 connections accepted by a server socket into transports.
void BM_ServerSocketAccept(benchmark::State& aState) {
  Env();
  for (auto _ : aState) {
    RefPtr<bqServerSocket> server = new bqServerSocket();
    // 128 is also what PlainListener passes to listen, so both accept benchmarks ask for the same
    // number.
    BENCH_CHECK(server->Init(-1, true, 128));
    int32_t port = 0;
    BENCH_CHECK(server->GetPort(&port));
    RefPtr<AcceptingListener> listener = new AcceptingListener();
    // Set before AsyncListen, so that the first accepted transport is already closed in the
    // callback instead of being kept in mLast.
    listener->mCloseAtOnce = true;
    BENCH_CHECK(server->AsyncListen(listener));
    std::thread connector = PlainConnector(uint16_t(port), kConnections);
    if (!SpinEventLoopUntil("accept", [&] { return listener->mAccepted == kConnections; })) {
      abort();
    }
    connector.join();
    BENCH_CHECK(server->Close());
    if (!SpinEventLoopUntil("stop", [&] { return listener->mStopped; })) abort();
  }
  // Counts connections, not iterations: 5 iterations of 1,000 give 5,000 items.
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kConnections);
}
BENCHMARK(BM_ServerSocketAccept)->Iterations(5)->Unit(benchmark::kMillisecond);

// The peer: plain blocking accept of the same connections.
void BM_PlainAccept(benchmark::State& aState) {
  for (auto _ : aState) {
    uint16_t port = 0;
    int server = PlainListener(&port);
    std::thread connector = PlainConnector(port, kConnections);
    // Has to match the count given to PlainConnector; one accept more would block with no client
    // left.
    for (int i = 0; i < kConnections; ++i) {
      int s = accept(server, nullptr, nullptr);
      if (s < 0) abort();
      close(s);
    }
    connector.join();
    close(server);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kConnections);
}
BENCHMARK(BM_PlainAccept)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
