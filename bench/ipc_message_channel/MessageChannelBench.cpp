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
#include "bench/SocketPeer.h"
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

// Ends the process with the name of the failed step, since the timings mean nothing after a
// failure.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

// Puts the drive in front and turns the slashes round, so "/tmp/child" becomes "C:\tmp\child".
// Every byte becomes one UTF-16 unit, which suits ASCII paths.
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
  // Only ever grows. Waiters compare it with a value noted earlier, so it needs no reset between
  // round trips.
  uint64_t mAnswers = 0;
};

// Owns the child process and the channel to it. One instance serves all channel benchmarks; it is
// made on the first Get() and never deleted, so the child is launched once however often a
// benchmark function is entered.
class ChannelPeer {
 public:
  static ChannelPeer& Get() {
    static ChannelPeer* sPeer = new ChannelPeer();
    return *sPeer;
  }

  void AsyncRoundTrip() {
    // Noted before the ping goes out, so that only an answer arriving later can end the wait.
    uint64_t seen = mListener.mAnswers;
    Require(mChannel->Send(Make(kChildPing, {seen})), "Send");
    // The listener runs on this same thread, so the wait has to process events; blocking here
    // would keep the answer from being counted.
    Require(SpinEventLoopUntil("answer", [&] { return mListener.mAnswers > seen; }), "answer");
  }
  // Send with a reply argument returns once the answer is there, so no event loop is spun here.
  // SYNC_BIT marks the message as one that expects a reply.
  void SyncRoundTrip() {
    MessagePtr reply;
    Require(mChannel->Send(Make(kSync, {3}, 1 | IPC::Message::SYNC_BIT), &reply), "sync Send");
  }
  // Sends the whole burst without waiting, then makes one round trip to learn that the child has
  // got through it. That trip is timed but not counted in the bytes.
  void OneWay(uint32_t aSize, int aCount) {
    std::string payload(aSize, 'x');
    for (int i = 0; i < aCount; ++i) {
      // Send takes ownership of the message, so each one has to be built anew and the copy of its
      // payload is measured.
      auto message = std::make_unique<IPC::Message>(kTestRoute, kChildSink);
      message->WriteBytes(payload.data(), aSize);
      Require(mChannel->Send(std::move(message)), "Send");
    }
    AsyncRoundTrip();  // all of them were taken before this answer
  }

 private:
  // The order matters: the threads must be up before the invitation, the invitation yields the
  // handle that the child is started with, and the child must exist before its process id can be
  // set and the channel opened.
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
    // The invitation is made on the I/O thread. The task refers to locals of this constructor,
    // which stay alive because the wait below does not go on until done is set.
    BENCH_CHECK(IpcIoThread::Get()->GetEventTarget()->Dispatch(
        NewRunnableFunction("invite",
                            [&] {
                              invited = controller->InviteChild({}, &client, &port, &peer);
                              // Set before the empty "wake" task is sent. That task gives the main
                              // thread's event loop something to process, so the loop tests its
                              // condition again.
                              done = true;
                              (void)DispatchToMainThread(NewRunnableFunction("wake", [] {}));
                            }),
        bqIEventTarget::DISPATCH_NORMAL));
    Require(SpinEventLoopUntil("invite", [&] { return done; }) && invited, "InviteChild");
    base::LaunchOptions options;
    // The handle is passed in two ways: this list lets the child inherit it, and the command line
    // tells the child its number, which is the same in both processes for an inherited handle.
    options.mHandlesToInherit.push_back(client.get());
    std::u16string commandLine =
        u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" -ipcHandle " +
        winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(client.get()))) +
        u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId()));
    base::LaunchError error;
    Require(base::LaunchProcess(commandLine, options, &mProcess, &error), "LaunchProcess");
    // The child has its own copy by now. Keeping this one open would hold the client end alive
    // after the child is gone, and its exit would go unnoticed on the pipe.
    client.reset();
    peer->SetOtherPid(base::GetProcessIdOf(mProcess));
    mChannel = std::make_unique<MessageChannel>("PChannelBench", &mListener);
    // Comes last, as messages can reach mListener from here on. The port is moved into the
    // channel.
    Require(mChannel->Open(std::move(port), ParentSide, bqID{}), "Open");
  }

  HANDLE mProcess = nullptr;
  AnswerListener mListener;
  std::unique_ptr<MessageChannel> mChannel;
};

// The request and the answer of a round trip are small messages on both sides.
constexpr uint32_t kSmall = 64;

// Get() is called ahead of the loop, so launching the child on first use is not measured. The
// other benchmarks do the same.
void BM_ChannelAsyncRoundTrip(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  for (auto _ : aState) peer.AsyncRoundTrip();
}

void BM_ChannelSyncRoundTrip(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  for (auto _ : aState) peer.SyncRoundTrip();
}

void BM_SocketRoundTrip(benchmark::State& aState) {
  bench::SocketPeer& peer = bench::SocketPeer::Get();
  for (auto _ : aState) peer.RoundTrip(kSmall);
}

// Spreads the cost of the closing round trip over several messages: at 4096 bytes, one answer
// covers 65536 bytes sent.
constexpr int kBurst = 16;

void BM_ChannelOneWay(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.OneWay(size, kBurst);
  // The iteration count is widened first, so the product is worked out in 64 bits; at 1 MiB each
  // iteration adds 16 MiB.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * kBurst);
}

void BM_SocketOneWay(benchmark::State& aState) {
  bench::SocketPeer& peer = bench::SocketPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.OneWay(size, kBurst);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * kBurst);
}

// Wall-clock time, because much of a round trip is spent in another thread and another process,
// which this thread's CPU time would leave out.
BENCHMARK(BM_ChannelAsyncRoundTrip)->UseRealTime();
BENCHMARK(BM_ChannelSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip)->UseRealTime();
BENCHMARK(BM_ChannelOneWay)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SocketOneWay)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace
