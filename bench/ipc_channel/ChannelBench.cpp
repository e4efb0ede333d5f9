// Ours: an IPC::Channel on an I/O thread talking to the channel test child over a named pipe.
// Peer: a forked child echoing length-prefixed frames over a Unix socket pair, read and written
// with blocking calls. Both sides run in the same program, one benchmark after the other.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench/SocketPeer.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

using namespace IPC;
using namespace IPC::test;

// Measures messages between this process and an echo child, over an IPC channel and over a socket
// pair, as round trips and as one-way bursts. ChannelPeer launches its child and connects once, on
// first use, and the channel benchmarks then share that connection. Each call leaves no reply
// outstanding, which lets the next one match its wait to its own echo. A failed step aborts the
// program through Require.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

// The channel to one echo child, made once for all benchmarks.
class ChannelPeer {
 public:
  static ChannelPeer& Get() {
    static ChannelPeer* sPeer = new ChannelPeer();
    return *sPeer;
  }

  void RoundTrip(uint32_t aSize) {
    // Sends one message and blocks until one has come back. The reply is then taken out of the
    // listener, so it can't satisfy the wait of the next round.
    Require(mChannel->Send(PatternMessage(kEcho, aSize, 1)), "Send");
    Require(mListener.WaitForMessages(1), "echo");
    (void)mListener.Take();
  }
  void OneWay(uint32_t aSize, int aCount) {
    // Send returns without waiting for the child, so the burst alone would time only the queueing.
    // The empty echo that follows makes the time include delivery.
    for (int i = 0; i < aCount; ++i) Require(mChannel->Send(PatternMessage(kSink, aSize, 1)), "Send");
    RoundTrip(0);  // all of them were taken before this echo
  }

 private:
  ChannelPeer() {
    halvane::LogModuleManager::Init(0, nullptr);
    ChannelHandle server, client;
    Require(Channel::CreateRawPipe(&server, &client), "CreateRawPipe");
    base::LaunchOptions options;
    // The child receives the handle by inheritance and learns its number from the command line. An
    // inherited handle has the same value in the child, so the number holds there.
    options.mHandlesToInherit.push_back(client.get());
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) + u" echo";
    base::LaunchError error;
    Require(base::LaunchProcess(commandLine, options, &mProcess, &error), "LaunchProcess");
    // Must follow the launch, since the handle has to be open to be inherited. After this the
    // child holds the client end alone.
    client.reset();
    // The channel is made after the launch because it needs the child's process id, and on the I/O
    // thread that serves it.
    mIo.Run([&] {
      mChannel = Channel::Create(std::move(server), ChannelHandleMode::kBroker,
                                 base::GetProcessIdOf(mProcess));
      Require(mChannel->Connect(&mListener), "Connect");
    });
    Require(mListener.WaitForConnect(), "hello");
  }

  IOThread mIo{"IPC I/O Parent"};
  HANDLE mProcess = nullptr;
  RefPtr<Channel> mChannel;
  RecordingListener mListener;
};

void BM_ChannelRoundTrip(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.RoundTrip(size);
  // The payload goes out and comes back, so 4096 bytes count as 8192 per iteration.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * 2);
}

void BM_SocketRoundTrip(benchmark::State& aState) {
  bench::SocketPeer& peer = bench::SocketPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.RoundTrip(size);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * 2);
}

constexpr int kBurst = 64;

void BM_ChannelOneWay(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.OneWay(size, kBurst);
  // Each payload counts once: 64 messages of 4096 bytes make 262144 per iteration. The closing
  // echo has no payload and adds nothing.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * kBurst);
}

void BM_SocketOneWay(benchmark::State& aState) {
  bench::SocketPeer& peer = bench::SocketPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.OneWay(size, kBurst);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * kBurst);
}

// Wall time, because much of each round is spent waiting for another process.
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ChannelOneWay)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SocketOneWay)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
