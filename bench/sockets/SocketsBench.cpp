// Ours (the socket thread, the UDP socket) against a plain eventfd-woken thread and a plain
// epoll UDP echo loop, same run. Each iteration is one round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/SyncRunnable.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/base/bqUDPSocket.h"

namespace {

using namespace halvane;
using namespace halvane::net;

constexpr size_t kDatagram = 1200;

// Echoes every datagram back to its sender, on the socket thread.
class EchoListener final : public bqIUDPSocketSyncListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  void OnPacketReceived(bqUDPSocket* aSocket) override {
    NetAddr from;
    mBuffer.clear();
    BENCH_CHECK(aSocket->RecvWithAddr(&from, mBuffer));
    uint32_t count = 0;
    BENCH_CHECK(aSocket->SendToNetAddr(&from, mBuffer.data(), uint32_t(mBuffer.size()), &count));
  }
  void OnStopListening(bqUDPSocket*, bqresult) override {}

 private:
  ~EchoListener() = default;
  std::vector<uint8_t> mBuffer;
};
BQ_IMPL_ISUPPORTS(EchoListener, bqIUDPSocketSyncListener)

struct Environment {
  Environment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    BENCH_CHECK(bqComponentManager::InitGlobal());
    (void)Preferences::InitStaticMembers();
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    sts = bqSocketTransportService::GetOrCreate();
    BENCH_CHECK(sts->Init());
    echo = new bqUDPSocket();
    BENCH_CHECK(echo->Init(0, bqUDPSocket::LoopbackOnly::Yes, bqUDPSocket::AddressReuse::No, 0));
    BENCH_CHECK(echo->ListenOnSocketThread(RefPtr<EchoListener>(new EchoListener())));
  }
  RefPtr<bqSocketTransportService> sts;
  RefPtr<bqUDPSocket> echo;
};

Environment& Env() {
  static Environment* sEnv = new Environment();
  return *sEnv;
}

void BM_SocketThreadDispatchRoundTrip(benchmark::State& aState) {
  Environment& env = Env();
  RefPtr<bqIRunnable> empty = NewRunnableFunction("bench", [] {});
  for (auto _ : aState) {
    BENCH_CHECK(SyncRunnable::DispatchToThread(env.sts.get(), empty.get()));
  }
}
BENCHMARK(BM_SocketThreadDispatchRoundTrip);

// The peer: a thread blocked in poll on an eventfd runs the work and answers on another.
void BM_EventfdThreadRoundTrip(benchmark::State& aState) {
  int wake = eventfd(0, 0);
  int done = eventfd(0, 0);
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    uint64_t value;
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
  stop = true;
  if (write(wake, &one, sizeof(one)) != sizeof(one)) abort();
  worker.join();
  close(wake);
  close(done);
}
BENCHMARK(BM_EventfdThreadRoundTrip);

int PlainClient(sockaddr_in* aTo, uint16_t aPort) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  aTo->sin_family = AF_INET;
  aTo->sin_port = htons(aPort);
  aTo->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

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
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kDatagram));
  close(client);
}

void BM_UDPSocketEcho(benchmark::State& aState) {
  int32_t port = 0;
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
  if (bind(server, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) abort();
  socklen_t length = sizeof(at);
  getsockname(server, reinterpret_cast<sockaddr*>(&at), &length);
  int stopFd = eventfd(0, 0);
  int epoll = epoll_create1(0);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = server;
  epoll_ctl(epoll, EPOLL_CTL_ADD, server, &event);
  event.data.fd = stopFd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, stopFd, &event);
  std::thread loop([&] {
    char buffer[65536];
    for (;;) {
      epoll_event ready[4];
      int n = epoll_wait(epoll, ready, 4, -1);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == stopFd) return;
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        ssize_t got;
        while ((got = recvfrom(server, buffer, sizeof(buffer), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength)) >= 0) {
          sendto(server, buffer, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
          fromLength = sizeof(from);
        }
      }
    }
  });
  EchoRoundTrips(aState, ntohs(at.sin_port));
  uint64_t one = 1;
  if (write(stopFd, &one, sizeof(one)) != sizeof(one)) abort();
  loop.join();
  close(epoll);
  close(stopFd);
  close(server);
}
BENCHMARK(BM_EpollEcho)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
