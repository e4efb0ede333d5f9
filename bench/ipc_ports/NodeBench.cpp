// Round trips between this process and a child, three ways in one program. Ours: a message sent
// on a port through the node controller (this process the broker, with its IPC I/O thread) to the
// node test child, which answers on the same port. Peers: the same exchange on a bare named-pipe
// channel with the channel test child, and a plain Unix-socket ping-pong with a forked child.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bench/SocketPeer.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/tests/NodeTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

namespace glue = halvane::ipc;

// Stops at the first failed step and names it; a round trip that went wrong must not end up in the
// timings.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aWhat);
    abort();
  }
}

// Builds the quoted program path, the pipe handle and this process's id as decimal numbers, and
// the mode as the last argument. A path such as "/tmp/child" turns into "C:\tmp\child". An empty
// mode leaves just a trailing space.
std::u16string CommandLine(const char* aProgram, HANDLE aClient, const char* aMode) {
  std::u16string path = u"C:";
  for (char c : std::string(aProgram)) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return u"\"" + path + u"\" -ipcHandle " +
         winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(aClient))) +
         u" -parentPid " + winpal::HostToUtf16(std::to_string(GetCurrentProcessId())) + u" " +
         winpal::HostToUtf16(aMode);
}

// Both peers call this, and a run may use one or both. The static makes the setup happen on the
// first call only; the comma expression is there to give it a value.
void Init() {
  static bool sDone = (halvane::LogModuleManager::Init(0, nullptr), true);
  (void)sDone;
}

// Ours: the node test child behind a port of the broker.
class PortPeer {
 public:
  // Made on first use and never deleted, so the child and its port last until the process ends.
  static PortPeer& Get() {
    static PortPeer* sPeer = new PortPeer();
    return *sPeer;
  }
  // A size of 0 sends a ping with no payload, which the constructor uses for its first exchange.
  // Building the message and its payload is part of every measured trip.
  void RoundTrip(uint32_t aSize) {
    auto message = std::make_unique<IPC::Message>(glue::test::kTestRouting, glue::test::kPing);
    if (aSize) {
      std::string bytes(aSize, 'x');
      message->WriteBytes(bytes.data(), aSize);
    }
    Require(mPort.Send(std::move(message)), "SendUserMessage");
    auto answer = mPort.Receive();
    // Tests for a missing answer before looking at its type, so a lost child is reported as a
    // failed "pong" step.
    Require(answer && answer->type() == glue::test::kPong, "pong");
  }

 private:
  PortPeer() {
    Init();
    glue::StartIpcIoThreadParent();
    RefPtr<glue::NodeController> controller = glue::NodeController::GetSingleton();
    IPC::ChannelHandle client;
    glue::OwnedPort port;
    RefPtr<glue::PeerChannel> peer;
    bool invited = false;
    // The lock and the condition carry the result back from the I/O thread, so no event loop is
    // needed on this one. All these locals are used by the task, and the wait below keeps them
    // alive until it is done.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    glue::IpcIoThread::Get()->message_loop()->PostTask(
        halvane::NewRunnableFunction("invite",
                                     [&] {
                                       // Written before the lock is taken and read after the wait
                                       // has returned, so the lock also makes the result and the
                                       // three outputs visible to the waiting thread.
                                       invited = controller->InviteChild({}, &client, &port, &peer);
                                       std::lock_guard<std::mutex> guard(lock);
                                       finished = true;
                                       // Notifies while still holding the lock, so the constructor
                                       // cannot move on and destroy the condition while this call
                                       // is using it.
                                       done.notify_one();
                                     }),
        0);
    {
      std::unique_lock<std::mutex> guard(lock);
      // The condition covers the case where the task finished before the wait began; the
      // notification alone would then have been missed.
      done.wait(guard, [&] { return finished; });
    }
    Require(invited, "InviteChild");
    base::LaunchOptions options;
    options.mHandlesToInherit.push_back(client.get());
    base::LaunchError error;
    Require(base::LaunchProcess(CommandLine(IPC_NODE_TEST_CHILD, client.get(), ""), options,
                                &mProcess, &error),
            "LaunchProcess");
    // The child holds an inherited copy. Closing this one leaves the child as the sole owner of
    // the client end, so its exit breaks the pipe.
    client.reset();
    // The process id is known only after the launch, so the peer channel, created with the
    // invitation, gets it here.
    peer->SetOtherPid(base::GetProcessIdOf(mProcess));
    // The wrapper adds the blocking Receive that RoundTrip depends on, so it must be in place
    // before the first exchange.
    mPort = glue::test::WaitedPort(std::move(port));
    RoundTrip(0);  // the child is up and has accepted its invitation
  }

  HANDLE mProcess = nullptr;
  glue::test::WaitedPort mPort;
};

// Peer: the bare channel with the channel test child, which echoes.
class ChannelPeer {
 public:
  static ChannelPeer& Get() {
    static ChannelPeer* sPeer = new ChannelPeer();
    return *sPeer;
  }
  void RoundTrip(uint32_t aSize) {
    Require(mChannel->Send(IPC::test::PatternMessage(IPC::test::kEcho, aSize, 1)), "Send");
    // One echo is awaited, and it is then taken out of the listener, so that the next trip's wait
    // cannot be met by this one.
    Require(mListener.WaitForMessages(1), "echo");
    (void)mListener.Take();
  }

 private:
  // Launches the child first, since creating the channel needs the child's process id. The channel
  // is then created and connected on the I/O thread, and the wait for the hello keeps the
  // connection setup out of the first timed trip.
  ChannelPeer() {
    Init();
    IPC::ChannelHandle server, client;
    Require(IPC::Channel::CreateRawPipe(&server, &client), "CreateRawPipe");
    base::LaunchOptions options;
    options.mHandlesToInherit.push_back(client.get());
    base::LaunchError error;
    Require(base::LaunchProcess(CommandLine(IPC_CHANNEL_TEST_CHILD, client.get(), "echo"), options,
                                &mProcess, &error),
            "LaunchProcess");
    client.reset();
    // The server handle is moved into the channel here, so this process keeps no other owner of
    // it.
    mIo.Run([&] {
      mChannel = IPC::Channel::Create(std::move(server), IPC::ChannelHandleMode::kBroker,
                                      base::GetProcessIdOf(mProcess));
      Require(mChannel->Connect(&mListener), "Connect");
    });
    Require(mListener.WaitForConnect(), "hello");
  }

  IPC::test::IOThread mIo{"IPC I/O Bench"};
  HANDLE mProcess = nullptr;
  RefPtr<IPC::Channel> mChannel;
  IPC::test::RecordingListener mListener;
};

void BM_PortRoundTrip(benchmark::State& aState) {
  PortPeer& peer = PortPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.RoundTrip(size);
  // Counts the size once for each direction, so an iteration at 64 bytes adds 128. The other two
  // benchmarks use the same sum, which keeps the rates comparable.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * 2);
}

void BM_ChannelRoundTrip(benchmark::State& aState) {
  ChannelPeer& peer = ChannelPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.RoundTrip(size);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * 2);
}

// The floor for the comparison: the same sizes over a plain socket, with neither ports nor pipe
// channels in between.
void BM_SocketRoundTrip(benchmark::State& aState) {
  bench::SocketPeer& peer = bench::SocketPeer::Get();
  const uint32_t size = uint32_t(aState.range(0));
  for (auto _ : aState) peer.RoundTrip(size);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * size * 2);
}

// The three benchmarks run the same three sizes, so their rows can be compared one to one.
// Wall-clock time is used because the child's share of a trip is not in this process's CPU time.
BENCHMARK(BM_PortRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
