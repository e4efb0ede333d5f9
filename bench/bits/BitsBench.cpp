// Ours: startDownload of 64 MiB from a loopback server, until onStopRequest and complete.
// Peer: the same GET over a plain socket, read(2) in a loop into the same kind of file.
//
// Ours: a monitor polling with interval 0 a job whose server has stalled mid-body: one round is
// the status read on the monitor thread, the hand-off to the main thread and onProgress there.
// Peer: a plain thread reading the same status of a job stalled the same way and handing it to
// the main thread through a mutex and condition variable, which hands the turn back the same way.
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

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// 67108864 bytes; the server's Content-Length and both throughput figures are derived from it.
constexpr uint64_t kSize = 64ull << 20;

// A forked server answering every GET with kSize bytes (ranges honoured), started before any
// thread exists.
pid_t gServer = 0;

// Returns the port in host byte order. The address leaves the port at 0, so the kernel picks a
// free one and getsockname reads it back. The socket already listens before the fork, so a client
// that connects right after the return waits in the backlog even if the child has not reached
// accept.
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
    // If the parent died before prctl took effect, no signal would ever come; being a child of
    // process 1 shows that case.
    if (getppid() == 1) _exit(0);
    std::string chunk(1 << 20, 'x');
    while (true) {
      // Clients are served one after another. A connection that stays open keeps all later ones
      // waiting in the backlog.
      int client = accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char head[8192];
      // One byte is held back for the terminator that the string searches below need.
      ssize_t got = recv(client, head, sizeof(head) - 1, 0);
      uint64_t from = 0;
      if (got > 0) {
        head[got] = 0;
        // The prefix is 13 characters long, so parsing starts at the first digit and stops at the
        // dash: "Range: bytes=1048576-" gives 1048576. The end of a range is not read; the answer
        // runs to the end of the body.
        if (const char* range = strstr(head, "Range: bytes=")) from = strtoull(range + 13, nullptr, 10);
        if (strstr(head, "GET /stall ")) {
          // A length, one byte of body, then nothing until the client goes.
          std::string stall = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                              "\r\nConnection: close\r\n\r\nx";
          send(client, stall.data(), stall.size(), MSG_NOSIGNAL);
          // Blocks until the client closes its end. No other request is answered meanwhile, so a
          // benchmark that uses /stall has to drop its job before the next one can download.
          while (recv(client, head, sizeof(head), 0) > 0) {
          }
          close(client);
          continue;
        }
      }
      // Resuming at 1048576 gives status 206, a Content-Length of 66060288 and the range
      // 1048576-67108863/67108864. A start of 0 gets the plain 200 answer.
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
        // send may take fewer than n bytes, so only its count is added. Starting again at the
        // front of the chunk is fine because every byte is the same.
        if (send(client, chunk.data(), n, MSG_NOSIGNAL) <= 0) break;
        sent += n;
      }
      close(client);
    }
  }
  // The child has its own copy of the listening socket, so closing this one does not stop the
  // server.
  close(listener);
  return ntohs(address.sin_port);
}

uint16_t gPort = 0;
std::string gDirectory;

// Records the callbacks in plain fields that the waiting loops poll. No lock or atomic is used, so
// the callbacks must arrive on the thread that runs those loops. The private destructor leaves
// deletion to the reference count.
class StopObserver final : public bqIRequestObserver, public bqIProgressEventSink {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest*) override {
    mStarted = true;
    return BQ_OK;
  }
  bqresult OnStopRequest(bqIRequest*, bqresult) override {
    // The status is ignored: a failed download sets this too, so waiting for it cannot tell
    // success from failure.
    mStopped = true;
    return BQ_OK;
  }
  bqresult OnProgress(bqIRequest*, int64_t, int64_t) override {
    ++mProgress;
    return BQ_OK;
  }
  bool mStarted = false;
  bool mStopped = false;
  int mProgress = 0;

 private:
  ~StopObserver() = default;
};
BQ_IMPL_ISUPPORTS(StopObserver, bqIRequestObserver, bqIProgressEventSink)

class NewRequest final : public bqIBitsNewRequestCallback, public bqIBitsCallback {
 public:
  // One class serves both callback interfaces: starting a download reports through the Success
  // that carries a request, completing or cancelling through the one without arguments. All the
  // failure forms end in Failed.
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
    // mDone is set on failure as well, so that Spin returns. mRequest stays null then, which is
    // why callers test mFailed before using it.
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
  // The flag is a reference into an object that the events themselves change, so the caller must
  // keep that object alive. There is no timeout. The short sleep when no event ran avoids a busy
  // loop, at the cost of noticing a new event up to about 100 microseconds late.
  while (!aDone) {
    if (!halvane::ProcessNextEventOn(nullptr, false)) usleep(100);
  }
}

// Every benchmark calls this first, and only the first call does anything. The job directory
// variable is set before a service or manager is created.
void Setup() {
  static bool sDone = false;
  if (sDone) return;
  sDone = true;
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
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
    // New callback objects each round, since their flags are never reset.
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
    // Completion is part of the timed round, and waiting for it keeps this job from overlapping
    // the next.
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
    // Without a Range header the server sends the whole body. Since it closes the connection
    // afterwards, read returning 0 marks the end and Content-Length need not be parsed.
    std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    int file = open((gDirectory + "/peer.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool inBody = false;
    std::string head;
    ssize_t n;
    while ((n = read(sock, buffer.data(), buffer.size())) > 0) {
      if (!inBody) {
        // Header bytes are collected until the blank line shows up, so a separator split over two
        // reads is still found. Whatever follows it is body: with the separator at offset 80,
        // writing starts at 84. Later reads go straight to the file.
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

// Waits for one more onProgress, blocking in the main thread's event loop.
void WaitForProgress(const StopObserver& aObserver, int aCount) {
  // aCount is a total since the observer was made, not a number of further reports. A stopped
  // download also ends the wait, so callers that need to know check mStopped afterwards.
  while (aObserver.mProgress < aCount && !aObserver.mStopped) {
    (void)halvane::ProcessNextEventOn(nullptr, true);
  }
}

void BM_MonitorStatusToMainThread(benchmark::State& aState) {
  Setup();
  RefPtr<BitsService> service = new BitsService();
  (void)service->Init(bqCString("bench"), bqCString(gDirectory.c_str()), 600000);
  const std::string url = "http://127.0.0.1:" + std::to_string(gPort) + "/stall";
  RefPtr<StopObserver> observer = new StopObserver();
  RefPtr<NewRequest> started = new NewRequest();
  (void)service->StartDownload(bqCString(url.c_str()), bqCString("stalled.bin"),
                               bqIBits::PROXY_NONE, 600, 0, bqCString(""), observer, nullptr,
                               started);
  Spin(started->mDone);
  if (started->mFailed) {
    aState.SkipWithError("start failed");
    return;
  }
  // Reports flow once the job transfers.
  WaitForProgress(*observer, 1);
  for (auto _ : aState) {
    // Asks for one report beyond those counted so far, so each iteration spans at least one full
    // hand-off.
    WaitForProgress(*observer, observer->mProgress + 1);
    if (observer->mStopped) {
      aState.SkipWithError("the download stopped");
      break;
    }
  }
  RefPtr<NewRequest> cancelled = new NewRequest();
  (void)started->mRequest->CancelAsync(BQ_ERROR_ABORT, cancelled);
  // Both waits matter: the first for the answer to the cancel call, the second for the end of the
  // download itself. The server stays with this connection until it closes.
  Spin(cancelled->mDone);
  Spin(observer->mStopped);
}
BENCHMARK(BM_MonitorStatusToMainThread)->UseRealTime();

// What the monitor reads of a job on each poll.
struct PlainStatus {
  BG_JOB_STATE mState = BG_JOB_STATE_QUEUED;
  BG_JOB_PROGRESS mProgress{};
  ULONG mErrors = 0;
  BG_JOB_TIMES mTimes{};
  std::u16string mUrl;
};

// Connects to the manager anew on each call and releases every interface it obtained, on failure
// too. Returns false if the manager, the job or one of the status calls fails; a missing file
// entry only leaves mUrl empty.
bool ReadStatus(const GUID& aId, PlainStatus& aStatus) {
  IBackgroundCopyManager* manager = nullptr;
  if (FAILED(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager)))) {
    return false;
  }
  IBackgroundCopyJob* job = nullptr;
  bool ok = SUCCEEDED(manager->GetJob(aId, &job));
  IEnumBackgroundCopyFiles* files = nullptr;
  // The chain stops at the first failure, so job is not touched when GetJob failed, and files
  // stays null unless EnumFiles was reached.
  ok = ok && SUCCEEDED(job->GetState(&aStatus.mState)) &&
       SUCCEEDED(job->GetProgress(&aStatus.mProgress)) &&
       SUCCEEDED(job->GetErrorCount(&aStatus.mErrors)) &&
       SUCCEEDED(job->GetTimes(&aStatus.mTimes)) && SUCCEEDED(job->EnumFiles(&files));
  IBackgroundCopyFile* file = nullptr;
  ULONG fetched = 0;
  // Next returns S_FALSE, which counts as success, when it has fewer items than asked for; only
  // the fetched count shows that file was set.
  if (ok && SUCCEEDED(files->Next(1, &file, &fetched)) && fetched == 1) {
    LPWSTR remote = nullptr;
    if (SUCCEEDED(file->GetRemoteName(&remote))) aStatus.mUrl = remote;
    // The name is allocated for the caller, who must free it. CoTaskMemFree accepts null, so the
    // failure path needs no test.
    CoTaskMemFree(remote);
    file->Release();
  }
  if (files) files->Release();
  if (job) job->Release();
  manager->Release();
  return ok;
}

void BM_CondVarStatusToMainThread(benchmark::State& aState) {
  Setup();
  // A job of the same shape, started directly through the manager.
  IBackgroundCopyManager* manager = nullptr;
  (void)CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                         IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager));
  GUID id{};
  IBackgroundCopyJob* job = nullptr;
  if (!manager || FAILED(manager->CreateJob(u"bench", BG_JOB_TYPE_DOWNLOAD, &id, &job))) {
    aState.SkipWithError("no job");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(gPort) + "/stall";
  // Widens byte by byte, which is right for this ASCII text.
  std::u16string wideUrl(url.begin(), url.end());
  std::string target = gDirectory + "/peer-stalled.bin";
  std::u16string wideTarget(target.begin(), target.end());
  (void)job->AddFile(wideUrl.c_str(), wideTarget.c_str());
  (void)job->Resume();
  // Like ours, the transfer has reached the stalled body before the rounds start.
  BG_JOB_STATE jobState = BG_JOB_STATE_QUEUED;
  // Polls for up to 10000 rounds of a millisecond, about ten seconds, and then gives up.
  for (int i = 0; i < 10000 && jobState != BG_JOB_STATE_TRANSFERRING; ++i) {
    if (FAILED(job->GetState(&jobState))) break;
    if (jobState != BG_JOB_STATE_TRANSFERRING) usleep(1000);
  }
  if (jobState != BG_JOB_STATE_TRANSFERRING) {
    aState.SkipWithError("the job did not transfer");
    (void)job->Cancel();
    job->Release();
    manager->Release();
    return;
  }

  std::mutex lock;
  std::condition_variable condition;
  // full says whose turn it is: while true, the slot belongs to the main thread; while false, the
  // worker may fill it. These flags and the slot are touched only under the lock once the worker
  // runs.
  bool full = false, done = false, failed = false;
  PlainStatus slot;
  std::thread worker([&] {
    while (true) {
      PlainStatus status;
      // Read before taking the lock, so the main thread is not shut out during the manager calls.
      bool ok = ReadStatus(id, status);
      std::unique_lock<std::mutex> guard(lock);
      slot = std::move(status);
      failed = !ok;
      full = true;
      condition.notify_all();
      // Waiting releases the lock, which lets the main thread take the slot. Testing done here
      // keeps the worker from sleeping forever once no further round will clear full.
      condition.wait(guard, [&] { return !full || done; });
      if (done) return;
    }
  });
  uint64_t seen = 0;
  for (auto _ : aState) {
    std::unique_lock<std::mutex> guard(lock);
    condition.wait(guard, [&] { return full; });
    // Uses the status, so the hand-off delivers something the main thread really reads.
    seen += slot.mProgress.BytesTotal + slot.mUrl.size();
    bool bad = failed;
    // Gives the turn back. The worker can go on only when the guard is released at the end of this
    // round.
    full = false;
    condition.notify_all();
    if (bad) {
      aState.SkipWithError("status read failed");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so the worker cannot test its condition and fall asleep between the
    // change and the notification. It may still finish one more read before it sees the flag.
    done = true;
    condition.notify_all();
  }
  // The worker refers to the locals of this function, so it has to end before they do.
  worker.join();
  benchmark::DoNotOptimize(seen);
  (void)job->Cancel();
  job->Release();
  manager->Release();
}
BENCHMARK(BM_CondVarStatusToMainThread)->UseRealTime();

}  // namespace

int main(int aArgc, char** aArgv) {
  // Makes a write to a closed connection return an error instead of ending the process. The server
  // inherits this through the fork.
  signal(SIGPIPE, SIG_IGN);
  // The fork comes before the benchmark library and the thread manager are set up, and gPort is in
  // place before any benchmark builds a URL.
  gPort = StartServer();
  benchmark::Initialize(&aArgc, aArgv);
  benchmark::RunSpecifiedBenchmarks();
  kill(gServer, SIGTERM);
  // Collects the server's exit status, so that no zombie process is left while this one is still
  // running.
  waitpid(gServer, nullptr, 0);
  return 0;
}
