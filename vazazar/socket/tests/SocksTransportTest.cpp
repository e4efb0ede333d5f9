// Socket transports through a scripted SOCKS proxy on loopback: the proxy of the test checks
// the exact request bytes, answers, and then speaks for the destination.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/base/bqSocketTransport.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/socket/SocketProviderService.h"

namespace halvane::net::testing {
namespace {

// Runs real socket transports against small proxies that serve from their own threads, over TCP or
// a named pipe. A test gives its proxy the answers, calls ReadGreeting on the main thread to
// connect and read until the stream ends, and in most cases then compares what the proxy received.
// The proxy thread fills its record first, sets mDone next and posts an empty runnable last, so a
// main thread spinning on mDone wakes and looks again. Because of that order the record can be
// read once mDone has been seen.
void WakeMain() {
  // A main thread that is gone has nothing to look at.
  (void)MainThreadObject()->Dispatch(NewRunnableFunction("WakeMain", [] {}),
                                     bqIEventTarget::DISPATCH_NORMAL);
}

std::string Bytes(std::initializer_list<int> aBytes) {
  std::string out;
  for (int b : aBytes) out.push_back(char(b));
  return out;
}

// A loopback proxy: accepts one connection, reads exactly the request lengths it is given,
// keeping what arrived, writes each answer after its request, then closes.
class ScriptedProxy {
 public:
  // An empty answer sends nothing, and the proxy goes straight on to the next request.
  struct Step {
    size_t requestLength;
    std::string answer;
  };

  // Port 0 lets the system choose a free port, which is read back into mPort. The socket listens
  // from here on, so a client can connect before the thread has reached its accept.
  ScriptedProxy() {
    mListen = KT_OpenTCPSocket(KT_AF_INET);
    EXPECT_TRUE(mListen);
    NetAddr addr;
    EXPECT_EQ(ParseNetAddr("127.0.0.1", 0, &addr), BQ_OK);
    KTNetAddr raw;
    addr.ToKTNetAddr(&raw);
    EXPECT_EQ(KT_Bind(mListen, &raw), KT_SUCCESS);
    EXPECT_EQ(KT_Listen(mListen, 4), KT_SUCCESS);
    KTNetAddr bound;
    EXPECT_EQ(KT_GetSockName(mListen, &bound), KT_SUCCESS);
    EXPECT_EQ(NetAddr(bound).PortHostOrder(&mPort), BQ_OK);
  }
  // The thread is shut down first because Serve uses mListen. A proxy that never ran has no thread
  // and just stops listening.
  ~ScriptedProxy() {
    if (mThread) {
      EXPECT_EQ(mThread->Shutdown(), BQ_OK);
    }
    (void)KT_Close(mListen);  // end of the test
  }

  void Run(std::vector<Step> aSteps) {
    ASSERT_EQ(BQ_NewNamedThread(bqCString("SOCKS proxy"), getter_AddRefs(mThread)), BQ_OK);
    // The steps move into the runnable, which also holds a bare this, so the proxy has to stay
    // alive until the destructor has shut the thread down.
    ASSERT_EQ(mThread->Dispatch(NewRunnableFunction("Serve",
                                                    [this, steps = std::move(aSteps)] {
                                                      Serve(steps);
                                                      mDone = true;
                                                      WakeMain();
                                                    }),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  }

  uint16_t mPort = 0;
  std::string mReceived;  // read after mDone
  std::atomic<bool> mDone{false};

 private:
  void Serve(const std::vector<Step>& aSteps) {
    KTNetAddr peer;
    // Waits at most 60 seconds. If no client comes, Serve returns with nothing received, and mDone
    // is still set.
    KTFileDesc* fd = KT_Accept(mListen, &peer, KT_SecondsToInterval(60));
    if (!fd) return;
    for (const Step& step : aSteps) {
      std::string request(step.requestLength, '\0');
      size_t got = 0;
      // TCP may deliver a request in pieces, so reads are added up until the length is reached.
      // Asking for no more than the remainder leaves later bytes for the next step.
      while (got < request.size()) {
        int32_t n = KT_Recv(fd, &request[got], int32_t(request.size() - got), 0,
                            KT_SecondsToInterval(60));
        if (n <= 0) break;
        got += size_t(n);
      }
      mReceived += request.substr(0, got);
      // A request cut short by a close, an error or the timeout stays in mReceived but gets no
      // answer, and the remaining steps are skipped.
      if (got < request.size()) break;
      if (!step.answer.empty()) {
        (void)KT_Send(fd, step.answer.data(), int32_t(step.answer.size()), 0,
                      KT_SecondsToInterval(60));  // a short send shows as a wrong read
      }
    }
    (void)KT_Close(fd);  // the proxy's side is done
  }

  KTFileDesc* mListen = nullptr;
  bqCOMPtr<bqIThread> mThread;
};

// A SOCKS proxy at a named pipe: a message pipe whose requests arrive one message each.
class ScriptedPipeProxy {
 public:
  // Widens the name character by character, which suits the ASCII names used here. The pipe exists
  // from now on, so a client can open it before the thread waits for one.
  explicit ScriptedPipeProxy(const std::string& aName) : mName(aName) {
    std::u16string wide(aName.begin(), aName.end());
    mPipe = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 4096, 4096,
                             0, nullptr);
    EXPECT_NE(mPipe, INVALID_HANDLE_VALUE);
  }
  ~ScriptedPipeProxy() {
    if (mThread) {
      EXPECT_EQ(mThread->Shutdown(), BQ_OK);
    }
    // Serve clears the handle after closing the pipe, so this closes it where Serve did not get
    // that far.
    if (mPipe) CloseHandle(mPipe);
  }

  // Each answer follows one request message; then the pipe is closed.
  void Run(std::vector<std::string> aAnswers) {
    ASSERT_EQ(BQ_NewNamedThread(bqCString("SOCKS pipe proxy"), getter_AddRefs(mThread)), BQ_OK);
    ASSERT_EQ(mThread->Dispatch(NewRunnableFunction("Serve",
                                                    [this, answers = std::move(aAnswers)] {
                                                      Serve(answers);
                                                      mDone = true;
                                                      WakeMain();
                                                    }),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
  }

  std::vector<std::string> mRequests;  // read after mDone
  std::atomic<bool> mDone{false};

 private:
  void Serve(const std::vector<std::string>& aAnswers) {
    // A client that opened the pipe before this call makes it fail with ERROR_PIPE_CONNECTED,
    // which counts as connected.
    if (!ConnectNamedPipe(mPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    for (const std::string& answer : aAnswers) {
      std::string request(600, '\0');
      DWORD got = 0;
      if (!ReadFile(mPipe, request.data(), DWORD(request.size()), &got, nullptr) || !got) break;
      request.resize(got);
      mRequests.push_back(request);
      DWORD written = 0;
      if (!WriteFile(mPipe, answer.data(), DWORD(answer.size()), &written, nullptr)) break;
    }
    CloseHandle(mPipe);  // the end of the destination's data
    mPipe = nullptr;
  }

  std::string mName;
  HANDLE mPipe = nullptr;
  bqCOMPtr<bqIThread> mThread;
};

// mFired is set and not cleared, so a waiter serves a single wait. The private destructor leaves
// deletion to the reference count.
class ReadyWaiter final : public bqIInputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override {
    mStatus.store(aStream->StreamStatus());
    mFired = true;
    return BQ_OK;
  }
  std::atomic<bool> mFired{false};
  std::atomic<bqresult> mStatus{BQ_OK};

 private:
  ~ReadyWaiter() = default;
};
BQ_IMPL_ISUPPORTS(ReadyWaiter, bqIInputStreamCallback)

class SocksTransportTest : public SocketTransportTest {
 public:
  void SetUp() override {
    SocketTransportTest::SetUp();
    StartService();
    // The first test does not call Init. Its TearDown shuts the resolver down, so later tests must
    // start it again; the flag can be set here already because that TearDown will follow.
    static bool sResolverStopped = false;
    RefPtr<DNSService> dns = DNSService::GetSingleton();
    if (sResolverStopped) {
      ASSERT_EQ(dns->Init(), BQ_OK);
    }
    sResolverStopped = true;
  }
  void TearDown() override {
    EXPECT_EQ(DNSService::GetSingleton()->Shutdown(), BQ_OK);
    SocketTransportTest::TearDown();
  }

  // Connects through the proxy and reads what the destination says first; the stream status
  // when it fails.
  bqresult ReadGreeting(bqProxyInfo* aProxy, const char* aHost, uint16_t aPort,
                        std::string* aGreeting) {
    RefPtr<bqSocketTransport> transport = new bqSocketTransport();
    EXPECT_EQ(transport->Init({}, bqCString(aHost), aPort, bqCString(), 0, aProxy, nullptr),
              BQ_OK);
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(transport->OpenInputStream(bqITransport::OPEN_UNBUFFERED, 0, 0, getter_AddRefs(in)),
              BQ_OK);
    auto* async = static_cast<bqIAsyncInputStream*>(in.get());
    bqresult result = BQ_OK;
    // Each round waits with a new waiter, then reads at most 64 bytes. BQ_BASE_STREAM_WOULD_BLOCK
    // leads to another wait, a success with 0 bytes is the orderly end and returns BQ_OK, and
    // another failure is returned as it is. Text read before a failure stays in aGreeting.
    while (true) {
      RefPtr<ReadyWaiter> waiter = new ReadyWaiter();
      EXPECT_EQ(async->AsyncWait(waiter, 0, 0, MainThreadObject()), BQ_OK);
      EXPECT_TRUE(SpinEventLoopUntil("input ready", [&] { return waiter->mFired.load(); }));
      char buf[64];
      uint32_t n = 0;
      result = in->Read(buf, sizeof(buf), &n);
      if (result == BQ_BASE_STREAM_WOULD_BLOCK) continue;
      if (BQ_FAILED(result) || n == 0) break;
      aGreeting->append(buf, n);
    }
    EXPECT_EQ(transport->Close(BQ_ERROR_ABORT), BQ_OK);
    // Close may return before the transport is closed, so the state is awaited before the
    // transport is let go.
    EXPECT_TRUE(WaitOnSTS([&] { return transport->State() == bqSocketTransport::STATE_CLOSED; }));
    return result;
  }

  halvane::AutoSeamOverride<SocketProviderHooks> mProviders{SocketProviderSeam(),
                                                            RealSocketProviderHooks()};
};

TEST_F(SocksTransportTest, Socks5ProxyResolvesTheHost) {
  ScriptedProxy proxy;
  // Address type 3 is a host name and 9 is its length, so the request is 5 + 9 + 2 = 16 bytes.
  const std::string connect = Bytes({5, 1, 0, 3, 9}) + "dest.test" + Bytes({0, 80});
  // The greeting is sent in one piece with the ten bytes of the reply, so the layer has to stop
  // reading exactly where the reply ends.
  proxy.Run({{3, Bytes({5, 0})},
             {connect.size(), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}) + "hello"}});
  RefPtr<bqProxyInfo> info =
      new bqProxyInfo("socks", bqCString("127.0.0.1"), proxy.mPort,
                      bqProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST);
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "dest.test", 80, &greeting), BQ_OK);
  EXPECT_EQ(greeting, "hello");
  ASSERT_TRUE(SpinEventLoopUntil("proxy done", [&] { return proxy.mDone.load(); }));
  EXPECT_EQ(proxy.mReceived, Bytes({5, 1, 0}) + connect);
}

TEST_F(SocksTransportTest, Socks5WithUserNameAndPassword) {
  ScriptedProxy proxy;
  const std::string credentials = Bytes({1, 3}) + "bob" + Bytes({2}) + "pw";
  const std::string connect = Bytes({5, 1, 0, 3, 9}) + "dest.test" + Bytes({0x01, 0xbb});
  // The proxy picks method 2, so the 8 bytes of credentials come before the connect request, where
  // 0x01bb is port 443.
  proxy.Run({{3, Bytes({5, 2})},
             {credentials.size(), Bytes({1, 0})},
             {connect.size(), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}) + "hi"}});
  RefPtr<bqProxyInfo> info =
      new bqProxyInfo("socks", bqCString("127.0.0.1"), proxy.mPort,
                      bqProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST, bqCString("bob"),
                      bqCString("pw"));
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "dest.test", 443, &greeting), BQ_OK);
  EXPECT_EQ(greeting, "hi");
  ASSERT_TRUE(SpinEventLoopUntil("proxy done", [&] { return proxy.mDone.load(); }));
  EXPECT_EQ(proxy.mReceived, Bytes({5, 1, 2}) + credentials + connect);
}

TEST_F(SocksTransportTest, Socks4WithALocallyResolvedAddress) {
  ScriptedProxy proxy;
  // The request is 8 fixed bytes and the zero that ends an empty user name, hence 9. Nothing has
  // to listen at the destination, as the proxy speaks for it.
  proxy.Run({{9, Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}) + "v4"}});
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks4", bqCString("127.0.0.1"), proxy.mPort, 0);
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "127.0.0.5", 8080, &greeting), BQ_OK);
  EXPECT_EQ(greeting, "v4");
  ASSERT_TRUE(SpinEventLoopUntil("proxy done", [&] { return proxy.mDone.load(); }));
  EXPECT_EQ(proxy.mReceived, Bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 5, 0}));
}

// An IPv6 destination goes out as a SOCKS 5 address of type 4, over an IPv6 socket that reaches
// the IPv4 proxy.
TEST_F(SocksTransportTest, IPv6DestinationThroughAnIPv4Proxy) {
  ScriptedProxy proxy;
  const std::string connect =
      Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90});
  proxy.Run({{3, Bytes({5, 0})},
             {connect.size(), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}) + "six"}});
  // The proxy is configured as socks4, yet the expected bytes are SOCKS 5: a SOCKS 4 request has
  // room for a 4-byte address, not for 16.
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks4", bqCString("127.0.0.1"), proxy.mPort, 0);
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "::1", 8080, &greeting), BQ_OK);
  EXPECT_EQ(greeting, "six");
  ASSERT_TRUE(SpinEventLoopUntil("proxy done", [&] { return proxy.mDone.load(); }));
  EXPECT_EQ(proxy.mReceived, Bytes({5, 1, 0}) + connect);
}

// A handshake failure carries the proxy's answer as the secondary error: the destination was
// refused, not the proxy.
TEST_F(SocksTransportTest, ProxyRefusalReachesTheStream) {
  ScriptedProxy proxy;
  proxy.Run({{9, Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})}});
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks4", bqCString("127.0.0.1"), proxy.mPort, 0);
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "127.0.0.5", 80, &greeting), BQ_ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(greeting, "");
}

TEST_F(SocksTransportTest, ProxyClosingMidReply) {
  ScriptedProxy proxy;
  // A connect request with an IPv4 address is 4 + 4 + 2 = 10 bytes. After three bytes of the reply
  // the steps are used up and the proxy closes, which the stream reports as the destination's
  // refusal, not the proxy's.
  proxy.Run({{3, Bytes({5, 0})}, {10, Bytes({5, 0, 0})}});
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks", bqCString("127.0.0.1"), proxy.mPort, 0);
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "127.0.0.5", 80, &greeting), BQ_ERROR_CONNECTION_REFUSED);
}

TEST_F(SocksTransportTest, Socks5ThroughANamedPipeProxy) {
  // The process id keeps the name apart from that of a test process running at the same time.
  const std::string name = "\\\\.\\pipe\\socks-" + std::to_string(getpid());
  ScriptedPipeProxy proxy(name);
  const std::string connect = Bytes({5, 1, 0, 3, 9}) + "dest.test" + Bytes({0, 80});
  proxy.Run({Bytes({5, 0}), Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}) + "piped"});
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks", bqCString(name.c_str()), 0,
                                             bqProxyInfo::TRANSPARENT_PROXY_RESOLVES_HOST);
  std::string greeting;
  // A pipe whose far end has closed is broken rather than at its end: the stream fails after
  // the greeting.
  EXPECT_EQ(ReadGreeting(info, "dest.test", 80, &greeting), BQ_ERROR_FAILURE);
  EXPECT_EQ(greeting, "piped");
  ASSERT_TRUE(SpinEventLoopUntil("proxy done", [&] { return proxy.mDone.load(); }));
  ASSERT_EQ(proxy.mRequests.size(), 2u);
  EXPECT_EQ(proxy.mRequests[0], Bytes({5, 1, 0}));
  EXPECT_EQ(proxy.mRequests[1], connect);
}

TEST_F(SocksTransportTest, ANamedPipeProxyWithoutAServerIsRefused) {
  const std::string name = "\\\\.\\pipe\\nobody-" + std::to_string(getpid());
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks", bqCString(name.c_str()), 0, 0);
  std::string greeting;
  // Opening the pipe itself fails, before any handshake, so the error names the proxy rather than
  // the destination.
  EXPECT_EQ(ReadGreeting(info, "127.0.0.5", 80, &greeting), BQ_ERROR_PROXY_CONNECTION_REFUSED);
}

// A proxy that nothing listens on is the proxy's refusal.
TEST_F(SocksTransportTest, RefusedProxy) {
  uint16_t port = 0;
  {
    // Takes a free port and gives it up at the end of the block. The number is copied out first,
    // because the proxy object is gone when the transport connects.
    ScriptedProxy closed;
    port = closed.mPort;
  }
  RefPtr<bqProxyInfo> info = new bqProxyInfo("socks", bqCString("127.0.0.1"), port, 0);
  std::string greeting;
  EXPECT_EQ(ReadGreeting(info, "127.0.0.5", 80, &greeting), BQ_ERROR_PROXY_CONNECTION_REFUSED);
}

}  // namespace
}  // namespace halvane::net::testing
