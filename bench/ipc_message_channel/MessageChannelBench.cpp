// Ours: a parent-side message channel on the main thread, with the whole stack below it (port
// link, node controller, peer channel, named pipe on the IPC I/O thread), talking to the message
// channel test child. Peer: a forked child echoing length-prefixed frames over a Unix socket pair
// with blocking calls. Both run in the same program, one benchmark after the other.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bench/BenchCheck.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/tests/MessageChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

using namespace halvane;
using namespace halvane::ipc;
using namespace halvane::ipc::test;
using MessagePtr = std::unique_ptr<IPC::Message>;

void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// Counts the child's answers; runs on the main thread only.
class AnswerListener final : public MessageListener {
 public:
  int32_t HandleMessage(const IPC::Message&) override {
    ++mAnswers;
    return MsgProcessed;
  }
  int32_t HandleSyncMessage(const IPC::Message&, MessagePtr*) override { return MsgNotAllowed; }
  void OnChannelClose() override {}
  void OnChannelError() override {}
  uint64_t mAnswers = 0;
};

class ChannelPeer {
 public:
  static ChannelPeer& Get() {
    static ChannelPeer* sPeer = new ChannelPeer();
    return *sPeer;
  }

  void AsyncRoundTrip() {
    uint64_t seen = mListener.mAnswers;
    Require(mChannel->Send(Make(kChildPing, {seen})), "Send");
    Require(SpinEventLoopUntil("answer", [&] { return mListener.mAnswers > seen; }), "answer");
  }
  void SyncRoundTrip() {
    MessagePtr reply;
    Require(mChannel->Send(Make(kSync, {3}, 1 | IPC::Message::SYNC_BIT), &reply), "sync Send");
  }
  void OneWay(uint32_t aSize, int aCount) {
    std::string payload(aSize, 'x');
    for (int i = 0; i < aCount; ++i) {
      auto message = std::make_unique<IPC::Message>(kTestRoute, kChildSink);
      message->WriteBytes(payload.data(), aSize);
      Require(mChannel->Send(std::move(message)), "Send");
    }
    AsyncRoundTrip();  // all of them were taken before this answer
  }

 private:
  ChannelPeer() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    BENCH_CHECK(bqThreadManager::get().Init());
    StartIpcIoThreadParent();
    RefPtr<NodeController> controller = NodeController::GetSingleton();
    IPC::ChannelHandle client;
    OwnedPort port;
    RefPtr<PeerChannel> peer;
    bool invited = false, done = false;
    BENCH_CHECK(IpcIoThread::Get()->GetEventTarget()->Dispatch(
        NewRunnableFunction("invite",
                            [&] {
                              invited = controller->InviteChild({}, &client, &port, &peer);
                              done = true;
                              (void)DispatchToMainThread(NewRunnableFunction("wake", [] {}));
                            }),
        bqIEventTarget::DISPATCH_NORMAL));
    Require(SpinEventLoopUntil("invite", [&] { return done; }) && invited, "InviteChild");
    base::LaunchOptions options;
    options.mHandlesToInherit.push_back(client.get());
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId()));
    base::LaunchError error;
    Require(base::LaunchProcess(commandLine, options, &mProcess, &error), "LaunchProcess");
    client.reset();
    peer->SetOtherPid(base::GetProcessIdOf(mProcess));
    mChannel = std::make_unique<MessageChannel>("PChannelBench", &mListener);
    Require(mChannel->Open(std::move(port), ParentSide, bqID{}), "Open");
  }

  HANDLE mProcess = nullptr;
  AnswerListener mListener;
  std::unique_ptr<MessageChannel> mChannel;
};

bool ReadAll(int aFd, char* aBuffer, size_t aSize) {
  while (aSize > 0) {
    ssize_t got = read(aFd, aBuffer, aSize);
    if (got <= 0) return false;
    aBuffer += got;
    aSize -= size_t(got);
  }
  return true;
}

bool WriteAll(int aFd, const char* aBuffer, size_t aSize) {
  while (aSize > 0) {
    ssize_t put = send(aFd, aBuffer, aSize, MSG_NOSIGNAL);
    if (put <= 0) return false;
    aBuffer += put;
    aSize -= size_t(put);
  }
  return true;
}

// Frames of [32-bit length][bytes]; the child echoes frames whose length has the top bit clear
// and only takes the others.
class SocketPeer {
 public:
  static SocketPeer& Get() {
    static SocketPeer* sPeer = new SocketPeer();
    return *sPeer;
  }

  void RoundTrip(uint32_t aSize) {
    Send(aSize, false);
    uint32_t length = 0;
    Require(ReadAll(mFd, reinterpret_cast<char*>(&length), 4), "read length");
    mBuffer.resize(length);
    Require(ReadAll(mFd, mBuffer.data(), length), "read frame");
  }
  void OneWay(uint32_t aSize, int aCount) {
    for (int i = 0; i < aCount; ++i) Send(aSize, true);
    RoundTrip(0);
  }

 private:
  SocketPeer() {
    int fds[2];
    Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    pid_t pid = fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      close(fds[0]);
      std::string frame;
      for (;;) {
        uint32_t length = 0;
        if (!ReadAll(fds[1], reinterpret_cast<char*>(&length), 4)) _exit(0);
        const bool sink = length & 0x80000000u;
        length &= 0x7FFFFFFFu;
        frame.resize(length);
        if (!ReadAll(fds[1], frame.data(), length)) _exit(0);
        if (sink) continue;
        if (!WriteAll(fds[1], reinterpret_cast<char*>(&length), 4) ||
            !WriteAll(fds[1], frame.data(), length)) {
          _exit(0);
        }
      }
    }
    close(fds[1]);
    mFd = fds[0];
  }
  void Send(uint32_t aSize, bool aSink) {
    mFrame.assign(aSize, 'x');
    uint32_t length = aSize | (aSink ? 0x80000000u : 0);
    Require(WriteAll(mFd, reinterpret_cast<char*>(&length), 4), "write length");
    Require(WriteAll(mFd, mFrame.data(), aSize), "write frame");
  }

  int mFd = -1;
  std::string mFrame;
  std::string mBuffer;
};

// The request and the answer of a round trip are small messages on both sides.
constexpr uint32_t kSmall = 64;

void BM_ChannelAsyncRoundTrip(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  for (auto _ : aState) peer.AsyncRoundTrip();
}

void BM_ChannelSyncRoundTrip(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  for (auto _ : aState) peer.SyncRoundTrip();
}

void BM_SocketRoundTrip(benchmark::State& aState) {
  SocketPeer& peer = SocketPeer::Get();
  for (auto _ : aState) peer.RoundTrip(kSmall);
}

constexpr int kBurst = 16;

void BM_ChannelOneWay(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.OneWay(size, kBurst);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * kBurst);
}

void BM_SocketOneWay(benchmark::State& aState) {
  SocketPeer& peer = SocketPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.OneWay(size, kBurst);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * kBurst);
}

BENCHMARK(BM_ChannelAsyncRoundTrip)->UseRealTime();
BENCHMARK(BM_ChannelSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip)->UseRealTime();
BENCHMARK(BM_ChannelOneWay)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SocketOneWay)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace
