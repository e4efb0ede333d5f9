// The SOCKS layer against an in-memory lower layer: the bytes of every request, the replies it
// accepts and refuses with their errors, proxy address fall-back and the handshake's states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/socket/SOCKSIOLayer.h"
#include "vazazar/socket/tests/ScriptedLowerLayer.h"

namespace halvane::net {
namespace {

using testing::FakeAddrRecord;
using testing::LowerScript;
using testing::NewScriptedSocket;

// Checks the SOCKS layer without a network: a scripted lower layer plays the proxy, hands out
// prepared reply bytes and records what the layer sends and where it connects. The table tests
// pass a Handshake to RunHandshake, which makes one blocking connect and returns an Outcome to
// compare. The SocksLayerSteps tests keep the socket open instead, so they can change the script
// between calls and look at polling, fall-back and later data. A script is handed over by address
// and has to outlive its socket. Logging is started before the first test, through a GoogleTest
// environment.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The registration runs while statics are initialised, and GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const sLogging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

constexpr KTErrorCode kBadAddress = -5983;

// A text that does not parse is reported, but the function still returns, since the fatal
// assertion macros need a void function.
KTNetAddr Addr(const char* aText, uint16_t aPort) {
  KTNetAddr addr;
  EXPECT_EQ(KT_StringToNetAddr(aText, &addr), KT_SUCCESS) << aText;
  addr.inet.port = KT_htons(aPort);  // the same place for both families
  return addr;
}

// Taking ints lets a list hold zeros and values above 127 such as 0x90. A string made from a plain
// literal would end at its first zero byte.
std::string Bytes(std::initializer_list<int> aBytes) {
  std::string out;
  for (int b : aBytes) out.push_back(char(b));
  return out;
}

struct Outcome {
  KTStatus status = KT_FAILURE;
  KTErrorCode error = 0;
  int32_t osError = 0;
  std::string sent;
  KTNetAddr self{};
};

struct Handshake {
  int32_t version = 5;
  uint32_t flags = 0;
  std::string user = std::string();
  std::string password = std::string();
  std::string host = "dest.test";
  const char* destination = "1.2.3.4";
  std::string replies = std::string();
  bool closeAfterReplies = false;
};

// Runs one whole handshake and copies the results before closing. The script lives in this stack
// frame, so the socket must be closed before the return.
Outcome RunHandshake(const Handshake& aSetup) {
  LowerScript script;
  script.replies = aSetup.replies;
  script.closeAfterReplies = aSetup.closeAfterReplies;
  KTFileDesc* fd = NewScriptedSocket(&script);
  EXPECT_NE(fd, nullptr);
  RefPtr<bqProxyInfo> proxy =
      new bqProxyInfo("socks", bqCString("proxy.test"), 1080, aSetup.flags,
                      bqCString(aSetup.user.c_str()), bqCString(aSetup.password.c_str()));
  KTNetAddr dest = Addr(aSetup.destination, 80);
  EXPECT_EQ(bqSOCKSIOLayerAddToSocket(dest.raw.family, bqCString(aSetup.host.c_str()), 80, proxy,
                                      aSetup.version, aSetup.flags, 0, fd),
            BQ_OK);
  // The layer takes the proxy's address from this record, so proxy.test is not looked up.
  RefPtr<FakeAddrRecord> record = new FakeAddrRecord({"127.0.0.1"});
  EXPECT_EQ(SOCKSIOLayerSetProxyRecord(fd, record), BQ_OK);
  Outcome out;
  out.status = KT_Connect(fd, &dest, KT_INTERVAL_NO_TIMEOUT);
  // The codes are read right after the connect, because later library calls may replace them. A
  // success is stored as 0, so an old code is not mistaken for a new one.
  out.error = out.status == KT_SUCCESS ? 0 : KT_GetError();
  out.osError = out.status == KT_SUCCESS ? 0 : KT_GetOSError();
  out.sent = script.sent;
  EXPECT_EQ(KT_GetSockName(fd, &out.self), KT_SUCCESS);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
  EXPECT_TRUE(script.closed);
  return out;
}

// A SOCKS 4 reply is eight bytes and begins with 0, not with 4; 0x5a means granted, and the last
// six hold a port and an address.
const std::string kV4Granted = Bytes({0, 0x5a, 0, 0, 0, 0, 0, 0});
const std::string kV5NoAuth = Bytes({5, 0});
const std::string kV5Bound = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
const std::string kV5Methods = Bytes({5, 1, 0});
const std::string kV5ConnectV4 = Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80});

TEST(SocksLayer, RequestsAndReplies) {
  struct Row {
    const char* name;
    Handshake setup;
    std::string sent;
    KTErrorCode secondary;  // 0: the handshake succeeds
  };
  const std::string v6Dest = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Row rows[] = {
      {"socks4", {.version = 4, .replies = kV4Granted}, Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), 0},
      {"socks4 with a user name",
       {.version = 4, .user = "bob", .replies = kV4Granted},
       Bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "bob" + Bytes({0}),
       0},
      {"socks4a sends the host",
       {.version = 4, .flags = bqISocketProvider::PROXY_RESOLVES_HOST, .replies = kV4Granted},
       Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "dest.test" + Bytes({0}),
       0},
      {"socks4 refused",
       {.version = 4, .replies = Bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})},
       Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}),
       KT_CONNECT_REFUSED_ERROR},
      {"socks4 reply of another version",
       {.version = 4, .replies = Bytes({4, 0x5a, 0, 0, 0, 0, 0, 0})},
       Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}),
       KT_CONNECT_REFUSED_ERROR},
      {"socks4 for an IPv6 destination speaks socks5",
       {.version = 4, .destination = "2001:db8::1", .replies = kV5NoAuth + kV5Bound},
       kV5Methods + Bytes({5, 1, 0, 4}) + v6Dest + Bytes({0, 80}),
       0},
      {"socks5 without authentication",
       {.replies = kV5NoAuth + kV5Bound},
       kV5Methods + kV5ConnectV4,
       0},
      {"socks5 with user name and password",
       {.user = "bob", .password = "secret", .replies = Bytes({5, 2, 1, 0}) + kV5Bound},
       Bytes({5, 1, 2, 1, 3}) + "bob" + Bytes({6}) + "secret" + kV5ConnectV4,
       0},
      {"socks5 method 0 refused while a user name is set",
       {.user = "bob", .replies = kV5NoAuth},
       Bytes({5, 1, 2}),
       KT_CONNECT_REFUSED_ERROR},
      {"socks5 method 2 refused without a user name",
       {.replies = Bytes({5, 2})},
       kV5Methods,
       KT_CONNECT_REFUSED_ERROR},
      {"socks5 method reply of another version",
       {.replies = Bytes({4, 0})},
       kV5Methods,
       KT_CONNECT_REFUSED_ERROR},
      {"socks5 credentials refused",
       {.user = "bob", .password = "x", .replies = Bytes({5, 2, 1, 1})},
       Bytes({5, 1, 2, 1, 3}) + "bob" + Bytes({1}) + "x",
       KT_CONNECT_REFUSED_ERROR},
      {"socks5 credentials reply of another version",
       {.user = "bob", .password = "x", .replies = Bytes({5, 2, 2, 0})},
       Bytes({5, 1, 2, 1, 3}) + "bob" + Bytes({1}) + "x",
       KT_CONNECT_REFUSED_ERROR},
      {"socks5 lets the proxy resolve",
       {.flags = bqISocketProvider::PROXY_RESOLVES_HOST, .replies = kV5NoAuth + kV5Bound},
       kV5Methods + Bytes({5, 1, 0, 3, 9}) + "dest.test" + Bytes({0, 80}),
       0},
      {"socks5 IPv4-mapped destination sent as IPv4",
       {.destination = "::ffff:1.2.3.4", .replies = kV5NoAuth + kV5Bound},
       kV5Methods + kV5ConnectV4,
       0},
      {"socks5 reply with an IPv6 bound address",
       {.replies = kV5NoAuth + Bytes({5, 0, 0, 4}) + v6Dest + Bytes({0, 81})},
       kV5Methods + kV5ConnectV4,
       0},
      {"socks5 reply of an unknown address type",
       {.replies = kV5NoAuth + Bytes({5, 0, 0, 5, 0})},
       kV5Methods + kV5ConnectV4,
       kBadAddress},
      {"socks5 reply of another version",
       {.replies = kV5NoAuth + Bytes({4, 0, 0, 1, 0})},
       kV5Methods + kV5ConnectV4,
       KT_CONNECT_REFUSED_ERROR},
      {"proxy closes in the middle of a reply",
       {.replies = kV5NoAuth + Bytes({5, 0, 0}), .closeAfterReplies = true},
       kV5Methods + kV5ConnectV4,
       KT_CONNECT_REFUSED_ERROR},
  };
  for (const Row& row : rows) {
    Outcome out = RunHandshake(row.setup);
    EXPECT_EQ(out.sent, row.sent) << row.name;
    if (row.secondary == 0) {
      EXPECT_EQ(out.status, KT_SUCCESS) << row.name << " error " << out.error;
    } else {
      EXPECT_EQ(out.status, KT_FAILURE) << row.name;
      // The primary code is the same for every failing row; the row's own cause is in the OS
      // error.
      EXPECT_EQ(out.error, KT_UNKNOWN_ERROR) << row.name;
      EXPECT_EQ(out.osError, row.secondary) << row.name;
    }
  }
}

TEST(SocksLayer, ConnectReplyCodes) {
  struct Row {
    int code;
    KTErrorCode secondary;
  };
  // Each row pairs the second byte of the connect reply with its error. 0x42, which the protocol
  // does not assign, ends as a refusal.
  const Row rows[] = {{1, KT_CONNECT_REFUSED_ERROR},  {2, KT_CONNECT_REFUSED_ERROR},
                      {3, KT_NETWORK_UNREACHABLE_ERROR}, {4, kBadAddress},
                      {5, KT_CONNECT_REFUSED_ERROR},  {6, KT_CONNECT_TIMEOUT_ERROR},
                      {7, KT_CONNECT_REFUSED_ERROR},  {8, kBadAddress},
                      {0x42, KT_CONNECT_REFUSED_ERROR}};
  for (const Row& row : rows) {
    // Five bytes, without a full address or a port, are enough here: the layer has to fail on the
    // code without waiting for the rest.
    Outcome out = RunHandshake({.replies = kV5NoAuth + Bytes({5, row.code, 0, 1, 0})});
    EXPECT_EQ(out.status, KT_FAILURE) << row.code;
    EXPECT_EQ(out.error, KT_UNKNOWN_ERROR) << row.code;
    EXPECT_EQ(out.osError, row.secondary) << row.code;
  }
}

TEST(SocksLayer, BoundAddressOfTheReply) {
  Outcome v4 = RunHandshake({.replies = kV5NoAuth + kV5Bound});
  ASSERT_EQ(v4.status, KT_SUCCESS);
  EXPECT_EQ(v4.self.raw.family, KT_AF_INET);
  // The reply ends in 0x1f, 0x90, and 0x1f90 is 8080.
  EXPECT_EQ(v4.self.inet.port, KT_htons(8080));
  char text[64];
  ASSERT_EQ(KT_NetAddrToString(&v4.self, text, sizeof(text)), KT_SUCCESS);
  EXPECT_STREQ(text, "10.0.0.1");

  // A name of length 0: two more bytes (the port), and the address stays IPv4 with its bytes.
  Outcome named = RunHandshake({.replies = kV5NoAuth + Bytes({5, 0, 0, 3, 0, 0x12, 0x34})});
  ASSERT_EQ(named.status, KT_SUCCESS);
  EXPECT_EQ(named.self.raw.family, KT_AF_INET);
  // A bound address given as a name yields no number, so the IP is zero while the port is still
  // taken from the reply.
  EXPECT_EQ(named.self.inet.ip, 0u);
  EXPECT_EQ(named.self.inet.port, KT_htons(0x1234));
}

TEST(SocksLayer, NameLengthLimits) {
  const std::string name255(255, 'u');
  const std::string name256(256, 'u');
  const std::string host255(255, 'h');

  Outcome fits = RunHandshake({.version = 4, .user = name255, .replies = kV4Granted});
  EXPECT_EQ(fits.status, KT_SUCCESS);
  // Nine bytes go with the name: version, command, two of port, four of address and the closing
  // zero.
  EXPECT_EQ(fits.sent.size(), 9u + 255u);

  // SOCKS 4a with the longest user name and host fills the buffer exactly.
  Outcome full = RunHandshake({.version = 4,
                               .flags = bqISocketProvider::PROXY_RESOLVES_HOST,
                               .user = name255,
                               .host = host255,
                               .replies = kV4Granted});
  EXPECT_EQ(full.status, KT_SUCCESS);
  // 8 fixed bytes, then 255 of user name and its zero, then 255 of host and its zero: 8 + 256 +
  // 256 = 520.
  EXPECT_EQ(full.sent.size(), 520u);

  struct Row {
    const char* name;
    Handshake setup;
    std::string sent;
    KTErrorCode secondary;
  };
  // The protocol decides what has gone out when the limit is met. SOCKS 4 puts the names in its
  // first request, so nothing is sent. SOCKS 5 has already sent its three method bytes, but no
  // part of the credentials or of the connect request may follow. A long host gives kBadAddress, a
  // long user name or password KT_UNKNOWN_ERROR.
  const Row rows[] = {
      {"socks4 user name of 256", {.version = 4, .user = name256}, "", KT_UNKNOWN_ERROR},
      {"socks4a host of 256",
       {.version = 4, .flags = bqISocketProvider::PROXY_RESOLVES_HOST,
        .host = std::string(256, 'h')},
       "",
       kBadAddress},
      {"socks5 user name of 256", {.user = name256, .replies = Bytes({5, 2})}, Bytes({5, 1, 2}),
       KT_UNKNOWN_ERROR},
      {"socks5 password of 256",
       {.user = "bob", .password = name256, .replies = Bytes({5, 2})},
       Bytes({5, 1, 2}),
       KT_UNKNOWN_ERROR},
      {"socks5 host of 256",
       {.flags = bqISocketProvider::PROXY_RESOLVES_HOST, .host = std::string(256, 'h'),
        .replies = kV5NoAuth},
       kV5Methods,
       kBadAddress},
  };
  for (const Row& row : rows) {
    Outcome out = RunHandshake(row.setup);
    EXPECT_EQ(out.sent, row.sent) << row.name;
    if (row.secondary != 0) {
      EXPECT_EQ(out.status, KT_FAILURE) << row.name;
      EXPECT_EQ(out.osError, row.secondary) << row.name;
    }
  }
}

// Keeps one socket open across calls, so a test can drive the handshake in steps. TearDown closes
// it while the members still exist; a test that closes it earlier must set mFd to null, or it
// would be closed twice.
class SocksLayerSteps : public ::testing::Test {
 protected:
  // The socket gets the address of mScript, so tests may fill in replies and connect errors after
  // this call.
  void Open(int32_t aVersion, std::vector<std::string> aProxyAddresses,
            const char* aProxyHost = "proxy.test", int32_t aFamily = KT_AF_INET) {
    mFd = NewScriptedSocket(&mScript);
    ASSERT_NE(mFd, nullptr);
    mProxy = new bqProxyInfo("socks", bqCString(aProxyHost), 1080, 0);
    ASSERT_EQ(bqSOCKSIOLayerAddToSocket(aFamily, bqCString("dest.test"), 80, mProxy, aVersion, 0,
                                        0, mFd),
              BQ_OK);
    mRecord = new FakeAddrRecord(std::move(aProxyAddresses));
    ASSERT_EQ(SOCKSIOLayerSetProxyRecord(mFd, mRecord), BQ_OK);
  }
  void TearDown() override {
    if (mFd) {
      EXPECT_EQ(KT_Close(mFd), KT_SUCCESS);
    }
  }
  // Asks the layer through its method table which events it wants. Starting out at -1 shows that
  // the layer wrote the 0 rather than leaving the variable alone.
  int16_t PollFlags() {
    int16_t out = -1;
    int16_t flags = mFd->methods->poll(mFd, KT_POLL_READ | KT_POLL_WRITE, &out);
    EXPECT_EQ(out, 0);
    return flags;
  }

  LowerScript mScript;
  KTFileDesc* mFd = nullptr;
  RefPtr<bqProxyInfo> mProxy;
  RefPtr<FakeAddrRecord> mRecord;
  const KTNetAddr mDest = Addr("1.2.3.4", 80);
};

TEST_F(SocksLayerSteps, RefusedProxyAddressMovesToTheNext) {
  Open(5, {"127.0.0.2", "127.0.0.1"});
  // One error for two addresses: the first attempt takes it, and the second finds none left and
  // succeeds.
  mScript.connectErrors = {KT_CONNECT_REFUSED_ERROR};
  mScript.replies = kV5NoAuth + kV5Bound;
  ASSERT_EQ(KT_Connect(mFd, &mDest, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
  ASSERT_EQ(mScript.connectedTo.size(), 2u);
  char text[64];
  ASSERT_EQ(KT_NetAddrToString(&mScript.connectedTo[1], text, sizeof(text)), KT_SUCCESS);
  EXPECT_STREQ(text, "127.0.0.1");
  // The port comes from the proxy info, as the record was given addresses without one.
  EXPECT_EQ(mScript.connectedTo[1].inet.port, KT_htons(1080));
  EXPECT_EQ(mRecord->mUnusable, std::vector<std::string>{"127.0.0.2:1080"});
  // The peer the transport sees is the destination, not the proxy.
  KTNetAddr peer;
  ASSERT_EQ(KT_GetPeerName(mFd, &peer), KT_SUCCESS);
  EXPECT_EQ(peer.inet.ip, mDest.inet.ip);
}

// A socket opened for an IPv6 destination reaches an IPv4 proxy through the proxy's
// IPv4-mapped form.
TEST_F(SocksLayerSteps, IPv6SocketReachesAnIPv4Proxy) {
  Open(5, {"127.0.0.1"}, "proxy.test", KT_AF_INET6);
  mScript.replies = kV5NoAuth + kV5Bound;
  const KTNetAddr dest = Addr("2001:db8::1", 80);
  ASSERT_EQ(KT_Connect(mFd, &dest, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
  ASSERT_EQ(mScript.connectedTo.size(), 1u);
  char text[64];
  ASSERT_EQ(KT_NetAddrToString(&mScript.connectedTo[0], text, sizeof(text)), KT_SUCCESS);
  EXPECT_STREQ(text, "::ffff:127.0.0.1");
  EXPECT_EQ(mScript.connectedTo[0].ipv6.port, KT_htons(1080));
}

TEST_F(SocksLayerSteps, EveryProxyAddressRefused) {
  Open(5, {"127.0.0.2", "127.0.0.3"});
  mScript.connectErrors = {KT_CONNECT_REFUSED_ERROR, KT_CONNECT_REFUSED_ERROR};
  EXPECT_EQ(KT_Connect(mFd, &mDest, KT_INTERVAL_NO_TIMEOUT), KT_FAILURE);
  EXPECT_EQ(mScript.connectedTo.size(), 2u);
  // No handshake byte may go out before a connect has succeeded.
  EXPECT_EQ(mScript.sent, "");
}

TEST_F(SocksLayerSteps, NonBlockingStepsRepeatUntilTheReplyArrives) {
  Open(5, {"127.0.0.1"});
  mScript.connectErrors = {KT_IN_PROGRESS_ERROR};
  EXPECT_EQ(KT_Connect(mFd, &mDest, KT_INTERVAL_NO_TIMEOUT), KT_FAILURE);
  EXPECT_EQ(KT_GetError(), KT_IN_PROGRESS_ERROR);
  // While the lower connect is pending, the layer waits for writability or an exceptional
  // condition.
  EXPECT_EQ(PollFlags(), KT_POLL_WRITE | KT_POLL_EXCEPT);

  // Connected to the proxy: the methods go out, the reply is not there yet.
  EXPECT_EQ(KT_ConnectContinue(mFd, KT_POLL_WRITE), KT_FAILURE);
  EXPECT_EQ(KT_GetError(), KT_WOULD_BLOCK_ERROR);
  // One call finished the lower connect and went on to send the methods, before stopping at the
  // missing reply.
  EXPECT_EQ(mScript.connectContinues, 1);
  EXPECT_EQ(mScript.sent, kV5Methods);
  // The wanted event has changed with the state, so a caller must ask again after a step.
  EXPECT_EQ(PollFlags(), KT_POLL_READ);

  // One byte at a time is still one reply.
  mScript.replies = Bytes({5});
  EXPECT_EQ(KT_ConnectContinue(mFd, KT_POLL_READ), KT_FAILURE);
  // This replaces the script's replies. The 5 has already been taken, so the layer must have kept
  // it to complete {5, 0}. The ten bytes that follow answer the connect request, so this single
  // call also sends that request and finishes.
  mScript.replies = Bytes({0}) + kV5Bound;
  EXPECT_EQ(KT_ConnectContinue(mFd, KT_POLL_READ), KT_SUCCESS);
  EXPECT_EQ(mScript.sent, kV5Methods + kV5ConnectV4);

  // Connected: the layer below answers polls, and another handshake call fails.
  int16_t out = 0;
  EXPECT_EQ(mFd->methods->poll(mFd, KT_POLL_READ, &out), KT_POLL_READ);
  EXPECT_EQ(KT_ConnectContinue(mFd, KT_POLL_READ), KT_FAILURE);
  EXPECT_EQ(KT_GetError(), KT_UNKNOWN_ERROR);
  EXPECT_EQ(KT_GetOSError(), KT_IS_CONNECTED_ERROR);
  // After the rejected call the layer asks for no events, though the same socket answered
  // KT_POLL_READ just before it.
  EXPECT_EQ(PollFlags(), 0);
}

TEST_F(SocksLayerSteps, DataPassesThroughOnceConnected) {
  Open(4, {"127.0.0.1"});
  // The data follows the reply without a gap: the layer must take eight bytes and leave the other
  // seven for the first read.
  mScript.replies = kV4Granted + "payload";
  ASSERT_EQ(KT_Connect(mFd, &mDest, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
  char buf[16] = {};
  EXPECT_EQ(KT_Read(mFd, buf, sizeof(buf)), 7);
  EXPECT_STREQ(buf, "payload");
  mScript.sent.clear();
  EXPECT_EQ(KT_Write(mFd, "abc", 3), 3);
  EXPECT_EQ(mScript.sent, "abc");
}

TEST_F(SocksLayerSteps, NamedPipeProxyPathLimit) {
  // The prefix is nine characters, so 95 and 94 letters bring the two paths to 104 and 103 bytes.
  const std::string prefix = "\\\\.\\pipe\\";
  // 104 bytes: refused before any connect.
  Open(5, {}, (prefix + std::string(104 - prefix.size(), 'p')).c_str());
  EXPECT_EQ(KT_Connect(mFd, &mDest, KT_INTERVAL_NO_TIMEOUT), KT_FAILURE);
  EXPECT_TRUE(mScript.connectedTo.empty());
  EXPECT_EQ(KT_Close(mFd), KT_SUCCESS);
  mFd = nullptr;

  // 103 bytes: the lower layer is asked to connect to the local path.
  LowerScript pipeScript;
  // This half has its own script and sets no proxy record, since a local path needs no address
  // lookup.
  pipeScript.replies = kV5NoAuth + kV5Bound;
  KTFileDesc* fd = NewScriptedSocket(&pipeScript);
  const std::string path = prefix + std::string(103 - prefix.size(), 'p');
  RefPtr<bqProxyInfo> proxy = new bqProxyInfo("socks", bqCString(path.c_str()), 0, 0);
  ASSERT_EQ(bqSOCKSIOLayerAddToSocket(KT_AF_INET, bqCString("dest.test"), 80, proxy, 5, 0, 0, fd),
            BQ_OK);
  EXPECT_EQ(KT_Connect(fd, &mDest, KT_INTERVAL_NO_TIMEOUT), KT_SUCCESS);
  ASSERT_EQ(pipeScript.connectedTo.size(), 1u);
  EXPECT_EQ(pipeScript.connectedTo[0].raw.family, KT_AF_LOCAL);
  EXPECT_EQ(std::string(pipeScript.connectedTo[0].local.path), path);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
}

TEST(SocksLayerAdd, RefusesVersionsOtherThanFourAndFive) {
  LowerScript script;
  KTFileDesc* fd = NewScriptedSocket(&script);
  RefPtr<bqProxyInfo> proxy = new bqProxyInfo("socks", bqCString("proxy.test"), 1080, 0);
  EXPECT_EQ(bqSOCKSIOLayerAddToSocket(KT_AF_INET, bqCString("d"), 80, proxy, 3, 0, 0, fd),
            BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(KT_GetLayersIdentity(fd), KT_GetLayersIdentity(fd->lower ? fd->lower : fd));
  // The refused call must leave no SOCKS layer in the stack, and the caller still has to close the
  // socket.
  EXPECT_EQ(KT_GetIdentitiesLayer(fd, SOCKSLayerIdentity()), nullptr);
  EXPECT_EQ(KT_Close(fd), KT_SUCCESS);
}

}  // namespace
}  // namespace halvane::net
