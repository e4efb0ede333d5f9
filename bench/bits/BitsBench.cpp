// Ours: startDownload of 64 MiB from a loopback server, until onStopRequest and complete.
// Peer: the same GET over a plain socket, read(2) in a loop into the same kind of file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/bits.h"
#include "toolkit/components/bitsdownload/BitsService.h"
#include "vazazar/protocol/jar/bqJARChannel.h"

namespace {

using namespace halvane::bits;

constexpr uint64_t kSize = 64ull << 20;

// A forked server answering every GET with kSize bytes (ranges honoured), started before any
// thread exists.
pid_t gServer = 0;

uint16_t StartServer() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 16);
  gServer = fork();
  if (gServer == 0) {
    // The server goes with the benchmark, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(0);
    std::string chunk(1 << 20, 'x');
    while (true) {
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char head[8192];
      ssize_t got = recv(client, head, sizeof(head) - 1, 0);
      uint64_t from = 0;
      if (got > 0) {
        head[got] = 0;
        if (const char* range = strstr(head, "Range: bytes=")) from = strtoull(range + 13, nullptr, 10);
      }
      std::string answer = std::string(from ? "HTTP/1.1 206 Partial\r\n" : "HTTP/1.1 200 OK\r\n") +
                           "Content-Length: " + std::to_string(kSize - from) + "\r\n";
      if (from) {
        answer += "Content-Range: bytes " + std::to_string(from) + "-" +
                  std::to_string(kSize - 1) + "/" + std::to_string(kSize) + "\r\n";
      }
      answer += "Connection: close\r\n\r\n";
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      for (uint64_t sent = from; sent < kSize;) {
        size_t n = size_t(std::min<uint64_t>(chunk.size(), kSize - sent));
        if (send(client, chunk.data(), n, MSG_NOSIGNAL) <= 0) break;
        sent += n;
      }
      close(client);
    }
  }
  close(listener);
  return ntohs(address.sin_port);
}

uint16_t gPort = 0;
std::string gDirectory;

class StopObserver final : public bqIRequestObserver, public bqIProgressEventSink {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override {
    mStopped = true;
    return BQ_OK;
  }
  bqresult OnProgress(bqIRequest*, int64_t, int64_t) override {
    ++mProgress;
    return BQ_OK;
  }
  bool mStopped = false;
  int mProgress = 0;

 private:
  ~StopObserver() = default;
};
BQ_IMPL_ISUPPORTS(StopObserver, bqIRequestObserver, bqIProgressEventSink)

class NewRequest final : public bqIBitsNewRequestCallback, public bqIBitsCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Success(bqIBitsRequest* aRequest) override {
    mRequest = aRequest;
    mDone = true;
    return BQ_OK;
  }
  bqresult Success() override {
    mDone = true;
    return BQ_OK;
  }
  bqresult Failure(uint32_t, uint32_t, uint32_t) override { return Failed(); }
  bqresult FailureBqresult(uint32_t, uint32_t, uint32_t, bqresult) override { return Failed(); }
  bqresult FailureHresult(uint32_t, uint32_t, uint32_t, int32_t) override { return Failed(); }
  bqresult FailureString(uint32_t, uint32_t, uint32_t, const bqACString&) override {
    return Failed();
  }
  bqresult Failed() {
    mDone = mFailed = true;
    return BQ_OK;
  }
  bool mDone = false, mFailed = false;
  RefPtr<bqIBitsRequest> mRequest;

 private:
  ~NewRequest() = default;
};
BQ_IMPL_ISUPPORTS(NewRequest, bqIBitsNewRequestCallback, bqIBitsCallback)

void Spin(const bool& aDone) {
  while (!aDone) {
    if (!halvane::ProcessNextEventOn(nullptr, false)) usleep(100);
  }
}

void Setup() {
  static bool sDone = false;
  if (sDone) return;
  sDone = true;
  char pattern[] = "/tmp/bench-bits-XXXXXX";
  gDirectory = mkdtemp(pattern);
  setenv(kBitsStateDirectoryVariable, (gDirectory + "/jobs").c_str(), 1);
  halvane::LogModuleManager::Init(0, nullptr);
  halvane::MarkCurrentThreadAsMain();
  (void)halvane::bqThreadManager::get().Init();
}

void BM_ServiceDownload64MiB(benchmark::State& aState) {
  Setup();
  RefPtr<BitsService> service = new BitsService();
  (void)service->Init(bqCString("bench"), bqCString(gDirectory.c_str()), 600000);
  const std::string url = "http://127.0.0.1:" + std::to_string(gPort) + "/big";
  for (auto _ : aState) {
    RefPtr<StopObserver> observer = new StopObserver();
    RefPtr<NewRequest> started = new NewRequest();
    (void)service->StartDownload(bqCString(url.c_str()), bqCString("ours.bin"),
                                 bqIBits::PROXY_NONE, 60, 100, bqCString(""), observer, nullptr,
                                 started);
    Spin(started->mDone);
    if (started->mFailed) {
      aState.SkipWithError("start failed");
      break;
    }
    Spin(observer->mStopped);
    RefPtr<NewRequest> completed = new NewRequest();
    (void)started->mRequest->Complete(completed);
    Spin(completed->mDone);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * kSize));
}
BENCHMARK(BM_ServiceDownload64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGet64MiB(benchmark::State& aState) {
  Setup();
  std::vector<char> buffer(256 * 1024);
  for (auto _ : aState) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(gPort);
    connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    int file = open((gDirectory + "/peer.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool inBody = false;
    std::string head;
    ssize_t n;
    while ((n = read(sock, buffer.data(), buffer.size())) > 0) {
      if (!inBody) {
        head.append(buffer.data(), size_t(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        inBody = true;
        (void)!write(file, head.data() + end + 4, head.size() - end - 4);
        continue;
      }
      (void)!write(file, buffer.data(), size_t(n));
    }
    close(file);
    close(sock);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations() * kSize));
}
BENCHMARK(BM_PlainGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int aArgc, char** aArgv) {
  signal(SIGPIPE, SIG_IGN);
  gPort = StartServer();
  benchmark::Initialize(&aArgc, aArgv);
  benchmark::RunSpecifiedBenchmarks();
  kill(gServer, SIGTERM);
  waitpid(gServer, nullptr, 0);
  return 0;
}
