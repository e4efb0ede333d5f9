// 64 MiB from this process to a child, two ways in one program. Ours: a data pipe of the default
// 64 KiB ring whose receiver went to the benchmark child over the node controller (this process
// the broker); the child drains it and answers with the count. Peer: the same bytes written in
// 64 KiB chunks on a plain Unix socket to a forked child that reads them and answers.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/DataPipe.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

namespace glue = halvane::ipc;

// Compares moving a fixed amount of data to another process through a data pipe and through a Unix
// socket. Each peer is created once, with its child, and serves all iterations of its benchmark.
// An iteration sends the bytes and then waits for the child's count, so the time runs until the
// child has read everything and not just until the last write. A wrong count aborts the program.
// One round must be finished before the next begins, since both children answer once per round.
constexpr uint64_t kTotal = uint64_t(64) << 20;
constexpr uint32_t kChunk = 65536;

// Evaluates its argument in all build types, unlike assert, so calls with side effects can stand
// inside it.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

std::u16string CommandLine(const char* aProgram, HANDLE aClient) {
  std::u16string path = u"C:";
  for (char c : std::string(aProgram)) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return u"\"" + path + u"\" -ipcHandle " +
         winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(aClient))) +
         u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId()));
}

// Ours: the benchmark child behind a port of the broker.
class PipePeer {
 public:
  static PipePeer& Get() {
    static PipePeer* sPeer = new PipePeer();
    return *sPeer;
  }
  void Send64MiB() {
    RefPtr<glue::DataPipeSender> sender;
    RefPtr<glue::DataPipeReceiver> receiver;
    // The first argument, 0, asks for the default capacity.
    Require(BQ_SUCCEEDED(glue::CreateDataPipe(0, getter_AddRefs(sender), getter_AddRefs(receiver))),
            "CreateDataPipe");
    auto message = std::make_unique<IPC::Message>(glue::test::kTestRouting, glue::test::kPipeDrain);
    IPC::MessageWriter writer(*message);
    glue::WriteDataPipeReceiver(&writer, receiver);
    // The receiver has to leave before the writing starts. The ring holds 64 KiB, so 64 MiB fills
    // it 1024 times over, and without a reader the loop below would wait forever.
    Require(glue::test::SendCarrying(mPort, std::move(message)), "send receiver");
    uint64_t sent = 0;
    while (sent < kTotal) {
      uint32_t written = 0;
      // Passes the start of mChunk each time; its bytes are all alike, so no offset is needed.
      const bqresult rv = sender->Write(mChunk.data(), kChunk, &written);
      // A full ring is no failure. The loop waits for the callback that reports space and tries
      // again, with sent unchanged.
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        // A new counter for each wait, so a call that belonged to an earlier wait can't end this
        // one.
        RefPtr<glue::test::ReadyCounter> ready = new glue::test::ReadyCounter();
        Require(BQ_SUCCEEDED(sender->AsyncWait(ready, 0, 0, mMain)), "AsyncWait");
        // The callback is aimed at the main thread, which is this one, so its events must be run
        // while waiting.
        Require(halvane::SpinEventLoopUntil("space", [&] { return ready->Calls() > 0; }), "space");
        continue;
      }
      Require(BQ_SUCCEEDED(rv) && written > 0, "Write");
      sent += written;
    }
    // Ends the stream before the answer is awaited.
    Require(BQ_SUCCEEDED(sender->Close()), "Close");
    auto answer = glue::test::ReceiveCarrying(mPort);
    // The answer must be exactly one word, 67108864; a missing message fails as well.
    Require(answer && glue::test::WordsOf(*answer) == std::vector<uint64_t>{kTotal}, "count");
  }

 private:
  PipePeer() : mChunk(kChunk, 'p') {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    Require(BQ_SUCCEEDED(halvane::bqThreadManager::get().Init()), "thread manager");
    Require(BQ_SUCCEEDED(halvane::GetMainThreadInto(getter_AddRefs(mMain))), "main thread");
    glue::StartIpcIoThreadParent();
    RefPtr<glue::NodeController> controller = glue::NodeController::GetSingleton();
    IPC::ChannelHandle client;
    glue::OwnedPort port;
    RefPtr<glue::PeerChannel> peer;
    bool invited = false;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    // InviteChild runs on the I/O thread and fills locals captured by reference. The constructor
    // must therefore not go on, or return, until the task is done.
    glue::IpcIoThread::Get()->message_loop()->PostTask(
        halvane::NewRunnableFunction("invite",
                                     [&] {
                                       invited = controller->InviteChild({}, &client, &port, &peer);
                                       // Setting the flag under the lock means the waiter can't
                                       // miss it, and makes the results written before it visible
                                       // to the waiting thread.
                                       std::lock_guard<std::mutex> guard(lock);
                                       finished = true;
                                       done.notify_one();
                                     }),
        0);
    {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate covers a wakeup without cause and also a task that finished before the wait
      // began.
      done.wait(guard, [&] { return finished; });
    }
    Require(invited, "InviteChild");
    base::LaunchOptions options;
    options.mHandlesToInherit.push_back(client.get());
    base::LaunchError error;
    Require(base::LaunchProcess(CommandLine(DATA_PIPE_BENCH_CHILD, client.get()), options,
                                &mProcess, &error),
            "LaunchProcess");
    // Closed only now, because the launch needs it open to pass it on.
    client.reset();
    // The process id exists only after the launch, so the channel learns it here and not when the
    // invitation is made.
    peer->SetOtherPid(base::GetProcessIdOf(mProcess));
    mPort = glue::test::WaitedPort(std::move(port));
  }

  HANDLE mProcess = nullptr;
  glue::test::WaitedPort mPort;
  RefPtr<bqIThread> mMain;
  std::string mChunk;
};

// Peer: a forked child that reads everything from a socket and answers with 8 bytes.
class SocketCopyPeer {
 public:
  static SocketCopyPeer& Get() {
    static SocketCopyPeer* sPeer = new SocketCopyPeer();
    return *sPeer;
  }
  void Send64MiB() {
    uint64_t sent = 0;
    while (sent < kTotal) {
      const ssize_t n = write(mFd, mChunk.data(), kChunk);
      Require(n > 0, "write");
      sent += uint64_t(n);
    }
    uint64_t count = 0;
    // The child writes the count as raw bytes; both ends run on the same machine, so the byte
    // order agrees.
    Require(ReadAll(mFd, reinterpret_cast<char*>(&count), sizeof(count)), "read count");
    Require(count == kTotal, "count");
  }

 private:
  SocketCopyPeer() : mChunk(kChunk, 's') {
    int fds[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    const pid_t pid = fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      // If the child kept its copy of the parent's end, the socket would stay open after the
      // parent exits and the read below would never return 0.
      close(fds[0]);
      std::vector<char> buffer(kChunk);
      for (;;) {
        // Starts a new round. The parent sends nothing more until it has the count, so bytes of
        // two rounds can't mix.
        uint64_t total = 0;
        while (total < kTotal) {
          const ssize_t n = read(fds[1], buffer.data(), buffer.size());
          // Reached when the parent is gone. _exit skips the exit handlers and the buffered output
          // that fork copied from the parent.
          if (n <= 0) _exit(0);
          total += uint64_t(n);
        }
        if (write(fds[1], &total, sizeof(total)) != ssize_t(sizeof(total))) _exit(1);
      }
    }
    close(fds[1]);
    mFd = fds[0];
  }
  // Returns true only once aLength bytes have arrived; a stream may deliver the 8-byte count in
  // pieces. End of stream or an error gives false.
  static bool ReadAll(int aFd, char* aBuffer, size_t aLength) {
    while (aLength) {
      const ssize_t n = read(aFd, aBuffer, aLength);
      if (n <= 0) return false;
      aBuffer += n;
      aLength -= size_t(n);
    }
    return true;
  }

  int mFd = -1;
  std::string mChunk;
};

void BM_DataPipe_64MiB(benchmark::State& aState) {
  PipePeer& peer = PipePeer::Get();
  for (auto _ : aState) peer.Send64MiB();
  // Counts the payload once, as it travels one way; the small answer is left out.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_DataPipe_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnixSocket_64MiB(benchmark::State& aState) {
  SocketCopyPeer& peer = SocketCopyPeer::Get();
  for (auto _ : aState) peer.Send64MiB();
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_UnixSocket_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
