// The operating system's DNS client (DnsQuery_A) against real servers on loopback ports: the
// system's test server (dnsmasq, started and stopped by the fixture) for the record types, the
// single-label path and the TTL step, and a scripted responder written here for alias chains,
// owner names and forged answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqProcess.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"
#include "platform/win/dnsapi.h"
#include "vazazar/dns/DNSPacket.h"
#include "vazazar/dns/GetAddrInfo.h"
#include "vazazar/dns/NativeHTTPSRecords.h"
#include "vazazar/dns/tests/DnsTestSupport.h"

namespace halvane::net {
namespace {

constexpr const char kDnsmasq[] = "/usr/sbin/dnsmasq";

// A loopback port that was free for UDP and TCP a moment ago.
std::string Hex(const std::vector<uint8_t>& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : aBytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Builds the RDATA of an HTTPS record: priority in network byte order, encoded target name, then
// the parameters byte for byte, so a test can also pass a bad list. An empty target encodes to the
// single zero byte of the root name: Https(1, "", {}) is 0, 1, 0.
std::vector<uint8_t> Https(uint16_t aPriority, const std::string& aTarget,
                           const std::vector<uint8_t>& aParams) {
  std::string name;
  EXPECT_EQ(DNSPacket::EncodeName(name, aTarget), BQ_OK);
  std::vector<uint8_t> rdata = {uint8_t(aPriority >> 8), uint8_t(aPriority)};
  rdata.insert(rdata.end(), name.begin(), name.end());
  rdata.insert(rdata.end(), aParams.begin(), aParams.end());
  return rdata;
}

class DnsClientTest : public testing::DnsTest {
 protected:
  // The server override is set through a free function and would outlast the fixture, leaving the
  // next test pointed at a port whose server is gone.
  void TearDown() override {
    winpal::SetDnsServer(std::nullopt);
    DnsTest::TearDown();
  }
};

// ---- dnsmasq -----------------------------------------------------------------------------------

class DnsmasqTest : public DnsClientTest {
 protected:
  // Starts dnsmasq on a free port, points DnsQuery_A at it and returns once it answers. GTEST_SKIP
  // and a failed ASSERT leave this method early; the test body is then skipped, but TearDown still
  // runs and must cope with a null mServer.
  void SetUp() override {
    DnsClientTest::SetUp();
    if (access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "tools/setup installs dnsmasq-base";
    mPort = testing::FreeLoopbackPort();
    ASSERT_NE(mPort, 0);
    // --keep-in-foreground stops dnsmasq from forking, so the process held in mServer is the
    // server itself and Kill reaches it. --conf-file, --no-resolv and --no-hosts keep the
    // machine's own set-up out of the answers. ttlhost has a different TTL for each address
    // family, so a test can tell which one a result took.
    std::vector<std::string> args = {
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--no-poll",
        "--listen-address=127.0.0.1",
        "--bind-interfaces",
        "--port=" + std::to_string(mPort),
        "--pid-file=",
        "--log-facility=-",
        "--host-record=single,192.0.2.50,2001:db8::50,300",
        "--host-record=ttlhost,192.0.2.60,30",
        "--host-record=ttlhost,2001:db8::60,20",
        "--host-record=ready.test,192.0.2.1",
        "--cname=alias.test,single",
        "--address=/nx.test/",
        "--local=/test/",
        "--dns-rr=svc.test,65," + Hex(Https(1, "", {0, 1, 0, 3, 2, 'h', '2'}))};
    // A set too large for one UDP answer: the client retries over TCP.
    for (int i = 1; i <= 20; ++i) {
      // One ALPN parameter: key 1, length 31, then an identifier of length 30 whose first letter
      // moves on with i ('b' for 1, 'c' for 2). The RDATA is 2 + 1 + 35 = 38 bytes, so 20 records
      // hold 760 bytes of data alone, above the classic UDP limit of 512.
      std::vector<uint8_t> alpn = {0, 1, 0, 31, 30};
      for (int c = 0; c < 30; ++c) alpn.push_back(uint8_t('a' + (i + c) % 26));
      args.push_back("--dns-rr=big.test,65," + Hex(Https(uint16_t(i), "", alpn)));
    }
    if (geteuid() == 0) args.push_back("--user=nobody");
    // argv points into the strings of args, so args must be complete here and stay unchanged until
    // Run has returned.
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const std::u16string path = winpal::HostPathToWindows(kDnsmasq);
    bqCOMPtr<bqIFile> executable;
    ASSERT_EQ(BQ_NewLocalFile(bqString(path.data(), path.size()), getter_AddRefs(executable)),
              BQ_OK);
    mServer = new bqProcess();
    ASSERT_EQ(mServer->Init(executable), BQ_OK);
    ASSERT_EQ(mServer->Run(false, argv.data(), uint32_t(argv.size())), BQ_OK);
    winpal::SetDnsServer(winpal::DnsServer{"127.0.0.1", mPort});
    // Ready when it answers; each refused attempt fails at once.
    const TimeStamp start = TimeStamp::Now();
    // Run does not wait for the server to be ready, so the query is repeated until it succeeds.
    // ready.test is one of the host records above, so status 0 means dnsmasq is listening with its
    // records loaded. After kHangMs / 1000 = 60 seconds the ASSERT ends the set-up.
    for (;;) {
      PDNS_RECORD records = nullptr;
      const DNS_STATUS status =
          DnsQuery_A("ready.test", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
      DnsFree(records, DnsFreeRecordList);
      if (status == 0) break;
      ASSERT_LT(TimeStamp::Now() - start, SecondsToTicks(testing::kHangMs / 1000))
          << "dnsmasq did not answer";
    }
  }
  void TearDown() override {
    if (mServer) (void)mServer->Kill();  // a server that already ended needs no stop
    mServer = nullptr;
    DnsClientTest::TearDown();
  }

  struct Answer {
    DNS_STATUS status;
    std::vector<std::string> texts;  // per answer record: type and data
  };
  Answer Query(const char* aName, WORD aType) {
    PDNS_RECORD records = nullptr;
    Answer answer{DnsQuery_A(aName, aType, DNS_QUERY_STANDARD, nullptr, &records, nullptr), {}};
    for (PDNS_RECORD r = records; r; r = r->pNext) {
      if (r->Flags.S.Section != DNSREC_ANSWER) continue;
      std::string text = std::string(r->pName) + " " + std::to_string(r->wType) + " ";
      NetAddr addr;
      if (r->wType == DNS_TYPE_A) {
        addr.inet.family = NetAddr::kFamilyInet;
        addr.inet.ip = r->Data.A.IpAddress;
      } else if (r->wType == DNS_TYPE_AAAA) {
        addr.inet6.family = NetAddr::kFamilyInet6;
        memcpy(addr.inet6.ip, r->Data.AAAA.Ip6Address, 16);
      }
      std::string value;
      if (addr.ToAddressString(value)) {
        text += value;
      } else if (r->wType == DNS_TYPE_CNAME) {
        text += r->Data.CNAME.pNameHost;
      } else {
        text += std::to_string(r->wDataLength) + " bytes";
      }
      answer.texts.push_back(text);
    }
    // The names belong to the record list, so the texts had to be copied into strings before this.
    DnsFree(records, DnsFreeRecordList);
    return answer;
  }

  uint16_t mPort = 0;
  RefPtr<bqProcess> mServer;
};

TEST_F(DnsmasqTest, RecordTypesAndStatuses) {
  // The 10 bytes of svc.test are 2 of priority, 1 of root target and 7 of ALPN parameter. The
  // vectors compare in order, so alias.test expects its CNAME before the address. The last two
  // rows tell empty answers apart: nx.test does not exist, while ready.test exists but has no AAAA
  // record.
  struct Row {
    const char* name;
    WORD type;
    DNS_STATUS status;
    std::vector<std::string> texts;
  } rows[] = {
      {"single", DNS_TYPE_A, 0, {"single 1 192.0.2.50"}},
      {"single", DNS_TYPE_AAAA, 0, {"single 28 2001:db8::50"}},
      {"alias.test", DNS_TYPE_A, 0, {"alias.test 5 single", "single 1 192.0.2.50"}},
      {"svc.test", DNS_TYPE_HTTPS, 0, {"svc.test 65 10 bytes"}},
      {"nx.test", DNS_TYPE_A, DNS_ERROR_RCODE_NAME_ERROR, {}},
      {"ready.test", DNS_TYPE_AAAA, DNS_INFO_NO_RECORDS, {}},
  };
  for (const Row& row : rows) {
    const Answer answer = Query(row.name, row.type);
    EXPECT_EQ(answer.status, row.status) << row.name << " " << row.type;
    EXPECT_EQ(answer.texts, row.texts) << row.name << " " << row.type;
  }
  const Answer big = Query("big.test", DNS_TYPE_HTTPS);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.texts.size(), 20u) << "the whole set, over TCP";
}

TEST_F(DnsmasqTest, SingleLabelPathAndTTLStep) {
  RefPtr<AddrInfo> result;
  ASSERT_EQ(Preferences::SetBoolValue("network.dns.dns_query_single_label", true), BQ_OK);
  ASSERT_EQ(GetAddrInfo("single", 0, RESOLVE_CANONICAL_NAME, &result, WantTTL::No), BQ_OK);
  ASSERT_EQ(result->Addresses().size(), 2u);
  EXPECT_EQ(result->CanonicalHostname(), "single");
  ASSERT_EQ(GetAddrInfo("single", 2, 0, &result, WantTTL::No), BQ_OK);
  EXPECT_EQ(result->Addresses().size(), 1u);
  EXPECT_EQ(GetAddrInfo("unknown", 0, 0, &result, WantTTL::No), BQ_ERROR_UNKNOWN_HOST);
  // result still held the answer of the lookup before, so this shows that a failed lookup clears
  // it.
  EXPECT_EQ(result, nullptr);

  // Family 2 is IPv4 and 23 is IPv6, the Windows values; 0 asks for both, and then the smaller TTL
  // counts: ttlhost has 30 for A and 20 for AAAA, which gives 20.
  struct Row {
    const char* host;
    uint16_t family;
    uint32_t ttl;
  } rows[] = {
      {"ttlhost", 0, 20}, {"ttlhost", 2, 30},       {"ttlhost", 23, 20},
      {"single", 0, 300}, {"192.0.2.7", 0, kNoTTL},  // no A/AAAA answer for the name: no TTL, still
                                                     // a success
  };
  for (const Row& row : rows) {
    ASSERT_EQ(GetAddrInfo(row.host, row.family, 0, &result, WantTTL::Yes), BQ_OK) << row.host;
    EXPECT_EQ(result->TTL(), row.ttl) << row.host << " " << row.family;
  }
}

TEST_F(DnsmasqTest, HttpsRecordsFromTheSystem) {
  ByTypeResults results;
  uint32_t ttl = 0;
  ASSERT_EQ(LookupHTTPSRecordFromSystem("svc.test", 0, results, ttl), BQ_OK);
  ASSERT_EQ(results.kind, ByTypeResults::Kind::HTTPS);
  ASSERT_EQ(results.https.size(), 1u);
  EXPECT_EQ(results.https[0].priority, 1);
  EXPECT_EQ(results.https[0].target, "svc.test");
  // The assignment inside the call empties results and passes the same object on, so records of
  // the earlier lookup are not counted.
  ASSERT_EQ(LookupHTTPSRecordFromSystem("big.test", 0, results = ByTypeResults(), ttl), BQ_OK);
  EXPECT_EQ(results.https.size(), 20u);
  EXPECT_EQ(LookupHTTPSRecordFromSystem("nx.test", 0, results = ByTypeResults(), ttl),
            BQ_ERROR_UNKNOWN_HOST);
}

// The reader refuses every truncation of a good answer and every forged length, and hands back
// nothing when it refuses (the address sanitizer watches for reads past the message).
TEST_F(DnsClientTest, TheAnswerReaderRefusesForgedMessages) {
  // A 56-byte reply for a.test, whose question name starts at byte 12. The CNAME record starts at
  // byte 24 with a pointer to 12; its data, bytes 36 to 39, is the label "b" and a pointer to byte
  // 14, which reads as b.test. The A record starts at byte 40 and its address fills bytes 52 to
  // 55. The table below patches bytes by these offsets, so both must change together.
  const std::vector<uint8_t> good = {
      0,    0,  0x81, 0x80, 0, 1,    0,  2, 0, 0, 0, 0,  1, 'a', 4,   't', 'e', 's', 't',
      0,    0,  1,    0,    1, 0xC0, 12, 0, 5, 0, 1, 0,  0, 0,   60,  0,   4,   1,   'b',
      0xC0, 14, 0xC0, 12,   0, 1,    0,  1, 0, 0, 0, 60, 0, 4,   192, 0,   2,   1};
  PDNS_RECORD records = nullptr;
  ASSERT_EQ(DnsParseAnswerMessage(good.data(), good.size(), &records), 0);
  ASSERT_NE(records, nullptr);
  EXPECT_STREQ(records->pName, "a.test");
  EXPECT_STREQ(records->Data.CNAME.pNameHost, "b.test");
  DnsFree(records, DnsFreeRecordList);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    // The cuts run from 0 to 55 bytes, so the complete message is not among them. At the first cut
    // records still holds the freed pointer, and the null check shows that the reader overwrites
    // it.
    EXPECT_NE(DnsParseAnswerMessage(good.data(), cut, &records), 0) << cut;
    EXPECT_EQ(records, nullptr) << cut;
  }
  // Byte 3 holds the response code and byte 7 the low half of the answer count. Byte 25 = 24 makes
  // the pointer at byte 24 point to itself. Byte 51 is the A record's length, which has to be 4.
  // Byte 35 = 1 leaves the CNAME one byte of data while its name takes four. 0x41 has the top bits
  // 01, which mark neither a plain label nor a pointer.
  struct Row {
    const char* what;
    size_t at;
    uint8_t value;
    DNS_STATUS status;
  } rows[] = {
      {"NXDOMAIN", 3, 0x83, DNS_ERROR_RCODE_NAME_ERROR},
      {"refused", 3, 0x85, DNS_ERROR_RCODE_REFUSED},
      {"no answers", 7, 0, DNS_INFO_NO_RECORDS},
      {"pointer loop", 25, 24, DNS_ERROR_BAD_PACKET},
      {"A of 5 bytes", 51, 5, DNS_ERROR_BAD_PACKET},
      {"CNAME past its RDATA", 35, 1, DNS_ERROR_BAD_PACKET},
      {"reserved label bits", 12, 0x41, DNS_ERROR_BAD_PACKET},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> forged = good;
    forged[row.at] = row.value;
    EXPECT_EQ(DnsParseAnswerMessage(forged.data(), forged.size(), &records), row.status)
        << row.what;
    EXPECT_EQ(records, nullptr) << row.what;
  }
}

// ---- The scripted responder ---------------------------------------------------------------------

// Answers every query, over UDP and TCP, with what the script returns for its name and type.
// An answer longer than 512 bytes goes out over UDP as a truncated header, so the client comes
// back over TCP.
class ScriptedServer {
 public:
  using Script =
      std::function<std::vector<uint8_t>(const std::string& aName, uint16_t aType, uint16_t aId)>;
  explicit ScriptedServer(Script aScript) : mScript(std::move(aScript)) {}

  bool Start() {
    mUdp = socket(AF_INET, SOCK_DGRAM, 0);
    mTcp = socket(AF_INET, SOCK_STREAM, 0);
    if (pipe(mWake) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Port 0 in address lets the system pick the UDP port. getsockname writes the pick back into
    // address and the TCP bind then asks for the same port, so the calls must keep this order.
    if (bind(mUdp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(mUdp, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        bind(mTcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mTcp, 8) != 0) {
      return false;
    }
    mPort = ntohs(address.sin_port);
    // The thread comes last: Serve reads the sockets and the pipe without a lock, so they must be
    // set before it runs.
    bqCOMPtr<bqIThread> thread;
    if (BQ_FAILED(BQ_NewNamedThread(bqCString("DNS responder"), getter_AddRefs(thread),
                                    NewRunnableFunction("Serve", [this] { Serve(); })))) {
      return false;
    }
    mThread = thread;
    return true;
  }

  ~ScriptedServer() {
    // Serve sleeps in poll without a timeout, so a byte in the pipe wakes it. The descriptors are
    // closed after Shutdown has waited for the thread; sooner, poll could work on closed or reused
    // numbers.
    if (mWake[1] >= 0) (void)!write(mWake[1], "x", 1);
    if (mThread) (void)mThread->Shutdown();  // waits for Serve to return
    for (int fd : {mUdp, mTcp, mWake[0], mWake[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  uint16_t Port() const { return mPort; }

 private:
  // Reads the first question of a query and asks the script for the reply. The result is empty
  // when the header is incomplete, the name cannot be read or type and class are cut off.
  std::vector<uint8_t> AnswerFor(const uint8_t* aQuery, size_t aLength) {
    if (aLength < 12) return {};
    std::string name;
    uint32_t index = 12;
    // ReadName moves index past the name, and type and class take the next 4 bytes. For a.test,
    // index goes from 12 to 20 and the query needs at least 24 bytes.
    if (BQ_FAILED(DNSPacket::ReadName(name, index, aQuery, uint32_t(aLength))) ||
        index + 4 > aLength) {
      return {};
    }
    const uint16_t type = uint16_t((aQuery[index] << 8) | aQuery[index + 1]);
    return mScript(name, type, uint16_t((aQuery[0] << 8) | aQuery[1]));
  }

  // One thread serves one datagram or connection at a time. A continue that skips the TCP part
  // loses nothing, since poll reports a waiting connection again on the next round.
  void Serve() {
    uint8_t buffer[4096];
    for (;;) {
      pollfd fds[3] = {{mUdp, POLLIN, 0}, {mTcp, POLLIN, 0}, {mWake[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      if (fds[0].revents) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof(peer);
        const ssize_t n = recvfrom(mUdp, buffer, sizeof(buffer), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (n <= 0) continue;
        std::vector<uint8_t> answer = AnswerFor(buffer, size_t(n));
        if (answer.size() > 512) {
          // The header with TC and no records, and the question, which the client matches.
          std::vector<uint8_t> truncated(answer.begin(), answer.begin() + 12);
          truncated[2] |= 0x02;
          for (int i = 6; i < 12; ++i) truncated[i] = 0;
          truncated.insert(truncated.end(), buffer + 12, buffer + n);
          answer = std::move(truncated);
        }
        (void)!sendto(mUdp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                      peerLength);
      }
      if (fds[1].revents) {
        const int client = accept(mTcp, nullptr, nullptr);
        if (client < 0) continue;
        uint8_t prefix[2];
        // TCP puts a two-byte length before each message. A read may return fewer bytes than asked
        // for, hence the loops here and below.
        size_t got = 0;
        while (got < 2) {
          const ssize_t n = read(client, prefix + got, 2 - got);
          if (n <= 0) break;
          got += size_t(n);
        }
        const size_t length = got == 2 ? size_t((prefix[0] << 8) | prefix[1]) : 0;
        // The underscore keeps the name from hiding the read function that the loop calls. A
        // length above 4096 does not enter the loop, so read_ stays 0 and the connection is closed
        // unanswered.
        size_t read_ = 0;
        while (read_ < length && length <= sizeof(buffer)) {
          const ssize_t n = read(client, buffer + read_, length - read_);
          if (n <= 0) break;
          read_ += size_t(n);
        }
        if (read_ == length && length) {
          std::vector<uint8_t> answer = AnswerFor(buffer, length);
          std::vector<uint8_t> framed = {uint8_t(answer.size() >> 8), uint8_t(answer.size())};
          framed.insert(framed.end(), answer.begin(), answer.end());
          (void)!write(client, framed.data(), framed.size());
        }
        close(client);
      }
    }
  }

  Script mScript;
  int mUdp = -1, mTcp = -1;
  int mWake[2] = {-1, -1};
  uint16_t mPort = 0;
  bqCOMPtr<bqIThread> mThread;
};

// An answer message: the question echoed, then the given answer records.
struct Reply {
  // A complete message after the constructor and after each Add, since Add also updates the answer
  // count in header bytes 6 and 7.
  std::vector<uint8_t> bytes;
  uint16_t count = 0;
  Reply(uint16_t aId, const std::string& aName, uint16_t aType) {
    bytes = {uint8_t(aId >> 8), uint8_t(aId), 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string name;
    EXPECT_EQ(DNSPacket::EncodeName(name, aName), BQ_OK);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), {uint8_t(aType >> 8), uint8_t(aType), 0, 1});
  }
  Reply& Add(const std::string& aOwner, uint16_t aType, uint32_t aTTL,
             const std::vector<uint8_t>& aData) {
    // Owner names are written in full, without compression: an alias from h10.test to h11.test
    // takes 10 bytes of owner, 10 of fixed fields and 12 of data.
    std::string owner;
    EXPECT_EQ(DNSPacket::EncodeName(owner, aOwner), BQ_OK);
    bytes.insert(bytes.end(), owner.begin(), owner.end());
    bytes.insert(bytes.end(), {uint8_t(aType >> 8), uint8_t(aType), 0, 1, uint8_t(aTTL >> 24),
                               uint8_t(aTTL >> 16), uint8_t(aTTL >> 8), uint8_t(aTTL),
                               uint8_t(aData.size() >> 8), uint8_t(aData.size())});
    bytes.insert(bytes.end(), aData.begin(), aData.end());
    count++;
    bytes[6] = uint8_t(count >> 8);
    bytes[7] = uint8_t(count);
    return *this;
  }
};

std::string Hop(int aIndex) { return "h" + std::to_string(aIndex) + ".test"; }

TEST_F(DnsClientTest, AliasChainsStopAfter62Hops) {
  // h0 -> h1 -> ... by alias records; the last name of the chain owns the service record.
  static std::atomic<int> sChain{0};
  ScriptedServer server([](const std::string& aName, uint16_t aType, uint16_t aId) {
    Reply reply(aId, aName, aType);
    const int hops = sChain.load();
    // Priority 0 makes a record an alias for its target. With hops = 2 the reply holds h0 to h1,
    // h1 to h2 and the service record of h2. A chain of 62 takes about 2000 bytes, so it also
    // exercises the truncated UDP reply and the retry over TCP.
    for (int i = 0; i < hops; ++i) reply.Add(Hop(i), 65, 600, Https(0, Hop(i + 1), {}));
    reply.Add(Hop(hops), 65, 90, Https(1, "", {}));
    return reply.bytes;
  });
  ASSERT_TRUE(server.Start());
  winpal::SetDnsServer(winpal::DnsServer{"127.0.0.1", server.Port()});
  // 62 hops still resolve and 63 fail, so the last two rows pin the limit from both sides.
  struct Row {
    int hops;
    bqresult expected;
  } rows[] = {{0, BQ_OK}, {1, BQ_OK}, {62, BQ_OK}, {63, BQ_ERROR_UNKNOWN_HOST}};
  for (const Row& row : rows) {
    sChain = row.hops;
    ByTypeResults results;
    uint32_t ttl = 0;
    EXPECT_EQ(LookupHTTPSRecordFromSystem(Hop(0), 0, results, ttl), row.expected) << row.hops;
    if (row.expected == BQ_OK) {
      ASSERT_EQ(results.https.size(), 1u);
      EXPECT_EQ(results.https[0].target, Hop(row.hops)) << "'.' names the record's owner";
      EXPECT_EQ(ttl, 90u) << "alias records do not lower the TTL";
    }
  }
}

TEST_F(DnsClientTest, OwnerNamesAndForgedAnswers) {
  // Static so that the script can use it without a capture, atomic because the test writes it and
  // the responder's thread reads it.
  static std::atomic<int> sCase{0};
  ScriptedServer server([](const std::string& aName, uint16_t aType, uint16_t aId) {
    Reply reply(aId, aName, aType);
    switch (sCase.load()) {
      case 0:  // the owner differs in letter case only
        reply.Add("Owner.test", 65, 30, Https(1, "", {}));
        break;
      case 1:  // a CNAME whose target owns the record; an upper-case target is lower-cased
        reply.Add(aName, 5, 40, {6, 'T', 'A', 'R', 'G', 'E', 'T', 4, 't', 'e', 's', 't', 0});
        reply.Add("target.test", 65, 50, Https(2, "", {}));
        break;
      case 2:  // a record whose parameters are out of order: the parse failure is returned
        // Key 3, the port, with value 1 * 256 + 187 = 443, stands before key 1, ALPN; keys have to
        // rise.
        reply.Add(aName, 65, 30, Https(1, "", {0, 3, 0, 2, 1, 187, 0, 1, 0, 3, 2, 'h', '2'}));
        break;
      case 3:  // a record whose RDATA is too short for a record at all
        reply.Add(aName, 65, 30, {0, 1});
        break;
    }
    return reply.bytes;
  });
  ASSERT_TRUE(server.Start());
  winpal::SetDnsServer(winpal::DnsServer{"127.0.0.1", server.Port()});
  // Scenario 0 fails because owner names are compared with their letter case. Scenario 1 takes the
  // smaller of the CNAME's 40 and the record's 50, so a CNAME does limit the TTL. The other two
  // fail as bad data, not as an unknown host.
  struct Row {
    int scenario;
    bqresult expected;
    uint32_t ttl;
  } rows[] = {{0, BQ_ERROR_UNKNOWN_HOST, 0},
              {1, BQ_OK, 40},
              {2, BQ_ERROR_UNEXPECTED, 0},
              {3, BQ_ERROR_UNEXPECTED, 0}};
  for (const Row& row : rows) {
    sCase = row.scenario;
    ByTypeResults results;
    uint32_t ttl = 0;
    EXPECT_EQ(LookupHTTPSRecordFromSystem("owner.test", 0, results, ttl), row.expected)
        << row.scenario;
    if (row.expected == BQ_OK) {
      EXPECT_EQ(ttl, row.ttl) << row.scenario;
    }
  }
}

}  // namespace
}  // namespace halvane::net
