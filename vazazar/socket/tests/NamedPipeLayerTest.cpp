// The named-pipe layer against a message pipe of the test: buffered reads and writes, peeks,
// polls, blocking mode, options, a peer that goes, and the completion service's loop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/win/kernel32.h"
#include "vazazar/socket/NamedPipeIOLayer.h"

namespace halvane::net {
namespace {

// 64 KiB serves as the pipe's quota in both directions, as the most ServerRead takes at once and
// as the most the layer is expected to accept in one write.
constexpr int32_t kBuffer = 65536;

class Environment final : public ::testing::Environment {
 public:
  // Logging comes first and the main thread is marked before the component and thread managers
  // start, so that all of it is in place before a test touches the completion service.
  void SetUp() override {
    unsetenv("HLV_LOG");
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();  // the service registers its shutdown observer here
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  }
  void TearDown() override {
    if (RefPtr<PipeCompletionService> service = PipeCompletionService::GetOrCreate()) {
      service->Shutdown();
    }
  }
};
// Registered during static initialization, before the tests run. The framework takes ownership of
// the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment());

// Spins until aCondition holds, or gives up after 60 seconds. The condition runs at least once and
// perhaps many times, so whatever it does, such as a poll or a read, is repeated on each pass.
bool WaitFor(const std::function<bool()>& aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The process id keeps test runs that go on side by side from opening each other's pipes; the tag
// separates the tests within one run.
std::string PipeName(const char* aTag) {
  return std::string("\\\\.\\pipe\\layer-") + aTag + "-" + std::to_string(getpid());
}

// Widens each char by itself, which is right only for ASCII text such as the names PipeName makes.
std::u16string Wide(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// A message pipe of the test and a layer descriptor connected to it.
class NamedPipeLayerTest : public ::testing::Test {
 public:
  void SetUp() override { Open("rw"); }
  // The layer's descriptor is closed while the server end still exists. A test that closes either
  // end itself must set the member to null, or it would be closed twice.
  void TearDown() override {
    if (mFd) {
      EXPECT_EQ(KT_Close(mFd), KT_SUCCESS);
    }
    if (mServer) CloseHandle(mServer);
  }

  // The server end must exist before KT_Connect, since a client can only open a pipe that has an
  // instance waiting. Each fixture makes a single instance, so one client fills it.
  void Open(const char* aTag) {
    const std::string name = PipeName(aTag);
    mServer = CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1,
                               kBuffer, kBuffer, 0, nullptr);
    ASSERT_NE(mServer, INVALID_HANDLE_VALUE);
    mFd = CreateNamedPipeLayer();
    ASSERT_TRUE(mFd);
    EXPECT_EQ(KT_GetLayersIdentity(mFd), NamedPipeLayerIdentity());
    KTNetAddr addr{};
    addr.local.family = KT_AF_LOCAL;
    memcpy(addr.local.path, name.c_str(), name.size() + 1);
    ASSERT_EQ(KT_Connect(mFd, &addr, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
    // The client got in between the creation of the pipe and this call. Windows reports that as a
    // failure with ERROR_PIPE_CONNECTED, although the connection is good.
    EXPECT_FALSE(ConnectNamedPipe(mServer, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
  }

  int16_t Poll(int16_t aFlags) {
    KTPollDesc desc{mFd, aFlags, 0};
    (void)KT_Poll(&desc, 1, KT_INTERVAL_NO_WAIT);  // a pipe answers from its own state
    return desc.out_flags;
  }

  // Blocks until the client has sent something, then trims the string to the bytes received. A
  // failed read gives an empty string, which the reader thread of the full-buffer test takes as
  // its signal to stop.
  std::string ServerRead() {
    std::string message(kBuffer, '\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(mServer, message.data(), DWORD(message.size()), &got, nullptr));
    message.resize(got);
    return message;
  }
  void ServerWrite(const std::string& aMessage) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(mServer, aMessage.data(), DWORD(aMessage.size()), &written, nullptr));
  }

  KTFileDesc* mFd = nullptr;
  HANDLE mServer = nullptr;
};

TEST_F(NamedPipeLayerTest, ReadsCollectThroughPollAndPeeksKeepTheBytes) {
  char buffer[64];
  // Nothing sent yet: the overlapped read waits and the call would block.
  EXPECT_EQ(KT_Read(mFd, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
  EXPECT_EQ(Poll(KT_POLL_READ), 0);

  ServerWrite("world");
  // The read that found nothing is still waiting in the pipe, so the message completes it on
  // another thread. That is why the poll is repeated instead of being checked once.
  EXPECT_TRUE(WaitFor([&] { return Poll(KT_POLL_READ) == KT_POLL_READ; }));
  EXPECT_EQ(KT_Available64(mFd), 5);
  // The second peek gives the same five bytes only if the first took none. The reads after it then
  // split "world" into 3 and 2, although the last one offers 64 bytes of room.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(KT_Recv(mFd, buffer, sizeof(buffer), KT_MSG_PEEK, KT_INTERVAL_NO_TIMEOUT), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
  }
  ASSERT_EQ(KT_Read(mFd, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "wor");
  ASSERT_EQ(KT_Recv(mFd, buffer, sizeof(buffer), 0, KT_INTERVAL_NO_TIMEOUT), 2);
  EXPECT_EQ(std::string(buffer, 2), "ld");
  // A flag that is neither 0 nor KT_MSG_PEEK is refused for itself: the buffer is empty by now,
  // yet the error is not would-block.
  EXPECT_EQ(KT_Recv(mFd, buffer, sizeof(buffer), 1, KT_INTERVAL_NO_TIMEOUT), -1);
  EXPECT_EQ(KT_GetError(), KT_UNKNOWN_ERROR);

  // Writes go out as they are accepted; an empty buffer polls writable at once.
  EXPECT_EQ(Poll(KT_POLL_WRITE), KT_POLL_WRITE);
  EXPECT_EQ(KT_Write(mFd, "hello", 5), 5);
  EXPECT_EQ(ServerRead(), "hello");
  EXPECT_TRUE(WaitFor([&] { return Poll(KT_POLL_WRITE) == KT_POLL_WRITE; }));
}

TEST_F(NamedPipeLayerTest, TheWriteBufferTakesWhatFitsAndRefusesWhenFull) {
  std::string chunk(70000, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, while
  // index 256 gives 1792 + 1, which is 1 as a byte. Lost or swapped blocks therefore show up in
  // the comparison.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7 + i / 251);
  std::string accepted;
  // The peer reads nothing: the pipe fills, then the 64 KiB buffer.
  int32_t first = KT_Write(mFd, chunk.data(), int32_t(chunk.size()));
  // Of the 70000 bytes offered, 65536 are taken and 4464 are left to the caller.
  EXPECT_EQ(first, kBuffer);
  accepted.append(chunk, 0, size_t(first));
  bool full = false;
  // Every pass offers the chunk from its start again, and accepted grows by just the part that was
  // taken, so it mirrors the expected stream. The limit of 10000 ends the test if the pipe never
  // fills.
  for (int i = 0; i < 10000 && !full; ++i) {
    int32_t n = KT_Write(mFd, chunk.data(), int32_t(chunk.size()));
    if (n < 0) {
      EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
      full = true;
    } else {
      EXPECT_LE(n, kBuffer);
      accepted.append(chunk, 0, size_t(n));
    }
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(Poll(KT_POLL_WRITE), 0);

  std::string received;
  // ServerRead blocks, so it runs on a thread of its own while this one polls. The loop counts
  // bytes and not messages, because the writes may arrive cut up differently from how they were
  // made.
  std::thread reader([&] {
    while (received.size() < accepted.size()) {
      std::string message = ServerRead();
      if (message.empty()) break;
      received += message;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return Poll(KT_POLL_WRITE) == KT_POLL_WRITE; }));
  reader.join();
  EXPECT_EQ(received.size(), accepted.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long binary strings.
  EXPECT_TRUE(received == accepted);
}

TEST_F(NamedPipeLayerTest, APeerThatGoesDisconnectsThePipe) {
  char buffer[16];
  // Leaves a read waiting in the pipe, which is what the closing of the server end then breaks.
  EXPECT_EQ(KT_Read(mFd, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
  CloseHandle(mServer);
  mServer = nullptr;
  // The read that collects the failed read still says would-block; later ones not connected.
  EXPECT_TRUE(WaitFor([&] {
    EXPECT_EQ(KT_Read(mFd, buffer, sizeof(buffer)), -1);
    return KT_GetError() != KT_WOULD_BLOCK_ERROR;
  }));
  EXPECT_EQ(KT_GetError(), KT_NOT_CONNECTED_ERROR);
  EXPECT_EQ(KT_Write(mFd, "x", 1), -1);
  EXPECT_EQ(KT_GetError(), KT_NOT_CONNECTED_ERROR);
  EXPECT_EQ(Poll(KT_POLL_READ), KT_POLL_ERR);
}

// A new descriptor is non-blocking, so the mode has to be switched first. The read then gives 4
// bytes whether the writer thread runs before it or after it.
TEST_F(NamedPipeLayerTest, BlockingModeReadsWaitForTheMessage) {
  KTSocketOptionData option{};
  option.option = KT_SockOpt_Nonblocking;
  option.value.non_blocking = 0;
  ASSERT_EQ(KT_SetSocketOption(mFd, &option), KT_SUCCESS);
  std::thread writer([&] { ServerWrite("late"); });
  char buffer[16];
  ASSERT_EQ(KT_Read(mFd, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  writer.join();
  EXPECT_EQ(KT_Write(mFd, "sync", 4), 4);
  EXPECT_EQ(ServerRead(), "sync");
  EXPECT_EQ(KT_Sync(mFd), KT_SUCCESS);
}

TEST_F(NamedPipeLayerTest, OnlyTheBlockingKeepaliveAndNoDelayOptionsAreServed) {
  struct Case {
    KTSockOption option;
    bool served;
  };
  for (const Case& c : {Case{KT_SockOpt_Nonblocking, true}, Case{KT_SockOpt_Keepalive, true},
                        Case{KT_SockOpt_NoDelay, true}, Case{KT_SockOpt_Linger, false},
                        Case{KT_SockOpt_RecvBufferSize, false},
                        Case{KT_SockOpt_SendBufferSize, false}}) {
    SCOPED_TRACE(int(c.option));
    KTSocketOptionData data{};
    data.option = c.option;
    if (c.served) {
      ASSERT_EQ(KT_GetSocketOption(mFd, &data), KT_SUCCESS);
      // Read through non_blocking whichever option was asked for, as the option values share
      // storage. The same value is then set again, so the descriptor stays non-blocking for the
      // cases that follow.
      EXPECT_EQ(data.value.non_blocking, 1);  // every served option reads as on
      EXPECT_EQ(KT_SetSocketOption(mFd, &data), KT_SUCCESS);
    } else {
      EXPECT_EQ(KT_GetSocketOption(mFd, &data), KT_FAILURE);
      EXPECT_EQ(KT_GetError(), -5996);
      EXPECT_EQ(KT_SetSocketOption(mFd, &data), KT_FAILURE);
      EXPECT_EQ(KT_GetError(), -5996);
    }
  }
}

// Not connected is the answer both before any connect and after a failed one, so the failure
// leaves no half-open pipe behind, and closing still succeeds.
TEST(NamedPipeLayer, ConnectWithoutAServerFailsAndTheDescriptorStillCloses) {
  KTFileDesc* fd = CreateNamedPipeLayer();
  ASSERT_TRUE(fd);
  char buffer[4];
  EXPECT_EQ(KT_Read(fd, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(KT_GetError(), KT_NOT_CONNECTED_ERROR);
  KTNetAddr addr{};
  addr.local.family = KT_AF_LOCAL;
  const std::string name = PipeName("nobody");
  memcpy(addr.local.path, name.c_str(), name.size() + 1);
  EXPECT_EQ(KT_Connect(fd, &addr, KT_INTERVAL_NO_TIMEOUT), KT_FAILURE);
  EXPECT_EQ(KT_Write(fd, "x", 1), -1);
  EXPECT_EQ(KT_GetError(), KT_NOT_CONNECTED_ERROR);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
}

TEST(NamedPipeService, TheLoopEndsWithTheLastPipeAndStartsWithTheNext) {
  RefPtr<PipeCompletionService> service = PipeCompletionService::GetOrCreate();
  ASSERT_TRUE(service);
  // The second pass shows that a loop which has ended can start again for a new pipe.
  for (const char* tag : {"first", "second"}) {
    SCOPED_TRACE(tag);
    const std::string name = PipeName(tag);
    HANDLE server = CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                     1, kBuffer, kBuffer, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    KTFileDesc* fd = CreateNamedPipeLayer();
    KTNetAddr addr{};
    addr.local.family = KT_AF_LOCAL;
    memcpy(addr.local.path, name.c_str(), name.size() + 1);
    ASSERT_EQ(KT_Connect(fd, &addr, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
    EXPECT_TRUE(service->IsLooping());
    EXPECT_FALSE(service->IsOnServiceThread());
    EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
    // The loop winds down on the service's own thread after the close, so its end has to be
    // awaited.
    EXPECT_TRUE(WaitFor([&] { return !service->IsLooping(); }));
    CloseHandle(server);
  }
  EXPECT_EQ(service->RegisterPipe(nullptr, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(service->RegisterPipe(INVALID_HANDLE_VALUE, nullptr), BQ_ERROR_INVALID_ARG);
}

}  // namespace
}  // namespace halvane::net
