// The DNS request protocol between two actors of one thread under a test top-level protocol:
// the answer's wire form as golden bytes, answers and cancellations in both directions, the
// deletion, and hostile messages handed straight to a side's dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/DNSRequestTypes.h"
#include "ipc/generated/PDNSRequestChild.h"
#include "ipc/generated/PDNSRequestParent.h"
#include "ipc/generated/PNativeDNSResolverOverrideChild.h"
#include "ipc/generated/PTRRServiceChild.h"
#include "ipc/generated/PTestManyChildAllocsChild.h"
#include "ipc/generated/PTestManyChildAllocsParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/dns/DNSFlags.h"

namespace halvane::net {
namespace {

using ::halvane::ipc::DestroyReason;
using Bytes = std::vector<uint8_t>;
constexpr uint8_t P = 0xBF;  // the filler of a 4-byte slot's unused bytes
using IPC::testing::MessageWithPayload;
using IPC::testing::Payload;

// Registered once for the test binary, so the log modules and the actor layer are set up before
// the first test and not again for each fixture.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    ::halvane::ipc::InstallActorLayer();
  }
};
// googletest takes ownership of the environment and deletes it, so the raw new is not matched by a
// delete here. The constant exists so that the registration runs during static initialization,
// before the tests start.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Keeps a void string apart from an empty one: void gives "(void)", empty gives "". The length is
// passed explicitly, so a zero byte inside the text is kept.
std::string Text(const bqCString& aText) {
  if (aText.IsVoid()) return "(void)";
  return std::string(aText.BeginReading(), aText.Length());
}
bqCString CText(const char* aText) {
  bqCString text;
  text.AssignChars(aText, strlen(aText));
  return text;
}

// Flattens a reply into one line that tests can compare. Just the named fields take part: the TRR
// mode, the last update and the two fetch durations are left out, so two records that differ in
// those look equal here.
std::string Describe(const DNSRequestResponse& aReply) {
  switch (aReply.type()) {
    case DNSRequestResponse::TDNSRecord: {
      const DNSRecord& r = aReply.get_DNSRecord();
      return "record " + Text(r.canonicalName()) + " addrs=" + std::to_string(r.addrs().size()) +
             " trr=" + std::to_string(r.isTRR()) + " ttl=" + std::to_string(r.ttl());
    }
    case DNSRequestResponse::TIPCTypeRecord:
      return "typed ttl=" + std::to_string(aReply.get_IPCTypeRecord().ttl) +
             " trr=" + std::to_string(aReply.get_IPCTypeRecord().isTRR);
    case DNSRequestResponse::Tbqresult:
      return "status " + std::to_string(uint32_t(aReply.get_bqresult()));
    // A reply that holds none of the three variants ends up here.
    default:
      return "none";
  }
}

// One template serves both ends of the protocol, since the parent and child bases take the same
// handlers. Each handler adds a line to a log that belongs to the manager, so the manager must
// live as long as its requests can still receive something.
template <class Base>
class RecordingRequest : public Base {
 public:
  explicit RecordingRequest(std::vector<std::string>* aLog) : mLog(aLog) {}
  typename Base::IPCResult RecvCancelDNSRequest(const bqCString& aHost, const bqCString& aServer,
                                                const int32_t& aPort, const uint16_t& aType,
                                                const DNSOriginAttributes& aAttrs,
                                                const DNSFlags& aFlags,
                                                const bqresult& aReason) override {
    // The fields are joined with single spaces, so an empty field shows up as two spaces in a row.
    // With an empty server and suffix the line reads "cancel a.test  -1 0  pb=0 0 2147500036".
    mLog->push_back("cancel " + Text(aHost) + " " + Text(aServer) + " " + std::to_string(aPort) +
                    " " + std::to_string(aType) + " " + aAttrs.suffix + " pb=" +
                    std::to_string(aAttrs.privateBrowsingId) + " " +
                    std::to_string(uint32_t(aFlags)) + " " + std::to_string(uint32_t(aReason)));
    return Base::IPCResult::Ok();
  }
  typename Base::IPCResult Recv__delete__() override {
    mLog->push_back("delete");
    return Base::IPCResult::Ok();
  }
  typename Base::IPCResult RecvLookupCompleted(const DNSRequestResponse& aReply) override {
    mLog->push_back(Describe(aReply));
    // The answer is logged before the result is chosen, so a handler told to fail still leaves its
    // line in the log.
    return mFail ? Base::IPCResult::Fail() : Base::IPCResult::Ok();
  }
  void ActorDestroy(DestroyReason aReason) override {
    // The reason is logged as its number; the deletion test waits for "destroyed 1".
    mLog->push_back("destroyed " + std::to_string(uint32_t(aReason)));
  }
  // Not owned: it points at the mLog of the manager that made the request or for which the test
  // made it.
  std::vector<std::string>* mLog;
  bool mFail = false;
};
using RequestParent = RecordingRequest<PDNSRequestParent>;
using RequestChild = RecordingRequest<PDNSRequestChild>;

class ManagerParent final : public test::PTestManyChildAllocsParent {
 public:
  // Runs when a child's constructor message arrives. The "request" line it logs is what Start
  // waits for, so a test may use mLast as soon as Start has returned.
  RefPtr<PDNSRequestParent> AllocPDNSRequestParent(const bqCString& aHost, const bqCString&,
                                                   const int32_t&, const uint16_t&,
                                                   const DNSOriginAttributes&,
                                                   const DNSFlags&) override {
    mLog.push_back("request " + Text(aHost));
    // Kept with its concrete type so that tests can send from it and set mFail. A further request
    // replaces the reference, so mLast is the newest one.
    mLast = new RequestParent(&mLog);
    return RefPtr<PDNSRequestParent>(mLast.get());
  }
  // Collects the texts of fatal errors, so a test can assert that an exchange raised none.
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  std::vector<std::string> mLog;
  std::vector<std::string> mFatal;
  RefPtr<RequestParent> mLast;
};

class ManagerChild final : public test::PTestManyChildAllocsChild {
 public:
  RefPtr<PDNSRequestChild> AllocPDNSRequestChild(const bqCString&, const bqCString&,
                                                 const int32_t&, const uint16_t&,
                                                 const DNSOriginAttributes&,
                                                 const DNSFlags&) override {
    // Start does not come through here: it creates its actor itself and hands it to the
    // constructor call.
    return new RequestChild(&mLog);
  }
  RefPtr<PTRRServiceChild> AllocPTRRServiceChild(const bool&, const bool&,
                                                 const std::vector<bqCString>&) override {
    return nullptr;  // no TRR service actors here
  }
  RefPtr<PNativeDNSResolverOverrideChild> AllocPNativeDNSResolverOverrideChild() override {
    return nullptr;  // no resolver-override actors here
  }
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  std::vector<std::string> mLog;
  std::vector<std::string> mFatal;
};

// Opens a parent and a child manager on the same thread. A message sent by one end reaches the
// other when the event loop runs, which is why the tests wait for a log line after sending.
// TearDown takes things down in the reverse order of SetUp: actors, I/O thread, thread manager,
// main-thread mark.
class DNSRequestProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ::halvane::ipc::StartIpcIoThreadParent();
    mParent = new ManagerParent();
    mChild = new ManagerChild();
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ::halvane::ipc::ParentSide));
  }
  void TearDown() override {
    mParent->Close();
    // Closing the parent is seen by the child through the event loop, so the loop has to run until
    // the child can no longer send. Dropping the references earlier would leave the close half
    // done.
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    mParent->mLast = nullptr;  // the request holds its manager
    mParent = nullptr;
    mChild = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // drains the closing tasks
    ::halvane::ipc::StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    // SetUp calls Init on the same manager object for the next test, so its state has to go back
    // to the start.
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  static bool Contains(const std::vector<std::string>& aLog, const std::string& aLine) {
    for (const std::string& line : aLog) {
      if (line == aLine) return true;
    }
    return false;
  }
  // Matches a whole line anywhere in the log. The log is not cleared within a test, so a line that
  // was there before the call satisfies the wait too.
  bool WaitFor(std::vector<std::string>& aLog, const std::string& aLine) {
    return SpinEventLoopUntil("wait", [&] { return Contains(aLog, aLine); });
  }
  // A child-side request whose parent end exists.
  RefPtr<RequestChild> Start(const char* aHost) {
    RefPtr<RequestChild> actor = new RequestChild(&mChild->mLog);
    DNSOriginAttributes attrs;
    attrs.suffix = "^privateBrowsingId=1";
    attrs.privateBrowsingId = 1;
    // The constructor call returns the actor it was given, so a different pointer means that the
    // request was not sent.
    EXPECT_EQ(mChild->SendPDNSRequestConstructor(actor, CText(aHost), bqCString(), -1, 0, attrs,
                                                 DNSFlags(RESOLVE_CANONICAL_NAME)),
              actor.get());
    // Without this wait mParent->mLast could still be null when the test reads it, as the parent
    // end is made while the loop runs.
    EXPECT_TRUE(WaitFor(mParent->mLog, std::string("request ") + aHost));
    return actor;
  }

  RefPtr<ManagerParent> mParent;
  RefPtr<ManagerChild> mChild;
};

// Fixed values whose encoding is easy to recognize. The ticks 0x0102030405060708 come out as 8, 7,
// 6 and so on down to 1, which shows the byte order.
DNSRecord Record() {
  NetAddr v4;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this function
  // returns a record.
  EXPECT_EQ(BQ_OK, ParseNetAddr("192.0.2.7", 0, &v4));
  DNSRecord record;
  record.canonicalName().SetVoid(true);
  record.addrs().push_back(v4);
  record.isTRR() = true;
  record.effectiveTRRMode() = TRRMode::TRRModeFirst;
  record.lastUpdate() = TimeStamp::FromRawTicks(0x0102030405060708ull);
  // 1.5 and 0.25 are exact in binary, so their bytes can be compared without rounding.
  record.trrFetchDuration() = 1.5;
  record.trrFetchDurationNetworkOnly() = 0.25;
  record.ttl() = 60;
  return record;
}

// Checks both directions against the same literal bytes: the writer must produce them, and the
// reader gets the literal and not the writer's output. A mistake made alike in writer and reader
// would therefore still be caught.
TEST(DNSRequestWire, AnswersAsGoldenBytes) {
  IPCTypeRecord empty;
  empty.ttl = 7;
  // The two durations travel as one 16-byte block in the machine's own representation of double,
  // so the expected bytes are copied from real doubles.
  const Bytes doubles = [] {
    Bytes b(16);
    const double d[2] = {1.5, 0.25};
    memcpy(b.data(), d, 16);
    return b;
  }();
  Bytes record = {1, 0, 0, 0,          // tag: DNSRecord
                  1, 0, 0, 0,          // void canonical name: the void flag, no length
                  1, 0, 0, 0,          // one address
                  2, 0, P, P, 0, 0, P, P, 192, 0, 2, 7,
                  1, 0, 0, 0,          // isTRR
                  2, 0, 0, 0,          // TRR mode
                  8, 7, 6, 5, 4, 3, 2, 1};
  record.insert(record.end(), doubles.begin(), doubles.end());
  record.insert(record.end(), {60, 0, 0, 0});
  // The failure row is the tag 3 followed by the status in little-endian order: 1E 00 4B 80 is
  // 0x804B001E. In the by-type row a one-byte value is padded with three fillers, and the 7
  // further on is the TTL set above.
  const struct {
    const char* name;
    DNSRequestResponse reply;
    Bytes bytes;
  } cases[] = {
      {"address record", DNSRequestResponse(Record()), record},
      {"by-type record without results", DNSRequestResponse(empty),
       {2, 0, 0, 0, 0, P, P, P, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"failure", DNSRequestResponse(bqresult(BQ_ERROR_UNKNOWN_HOST)),
       {3, 0, 0, 0, 0x1E, 0x00, 0x4B, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPC::Message message(1, 1);
    IPC::MessageWriter writer(message);
    IPC::WriteParam(&writer, c.reply);
    EXPECT_EQ(c.bytes, Payload(message));
    std::unique_ptr<IPC::Message> in(MessageWithPayload(c.bytes));
    IPC::MessageReader reader(*in);
    DNSRequestResponse read;
    // ASSERT leaves the test at the first reply that cannot be read, as comparing an unread reply
    // would say nothing.
    ASSERT_TRUE(IPC::ReadParam(&reader, &read));
    EXPECT_EQ(Describe(c.reply), Describe(read));
  }
}

// Each row must be refused and must leave exactly the listed reports. They are compared in order,
// with the report on the inner field before the one on the union variant around it.
TEST(DNSRequestWire, RefusedAnswers) {
  // The rows stop at different depths. Tag 4 lies past the three variants. The second row is well
  // formed up to the TRR mode, after a void name, no addresses and isTRR 0. The third has 28
  // bytes: five slots and the 8-byte last update, so the data ends where the two durations should
  // begin. The last holds 01 00 70 80, which is the status 0x80700001.
  const struct {
    const char* name;
    Bytes bytes;
    std::vector<std::string> reports;
  } cases[] = {
      {"unknown union tag", {4, 0, 0, 0}, {"unknown variant of union DNSRequestResponse"}},
      {"TRR mode of 4",
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
       {"Error deserializing 'effectiveTRRMode' (TRRMode) member of 'DNSRecord'",
        "Error deserializing variant TDNSRecord of union DNSRequestResponse"}},
      {"record without its bulk fields",
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {"Error bulk reading fields from double",
        "Error deserializing variant TDNSRecord of union DNSRequestResponse"}},
      {"failure code of the error-result module",
       {3, 0, 0, 0, 1, 0, 0x70, 0x80},
       {"Error deserializing variant Tbqresult of union DNSRequestResponse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the reader, which gets its actor, so it also outlives the reader.
    IPC::testing::ReportCollector collector;
    std::unique_ptr<IPC::Message> in(MessageWithPayload(c.bytes));
    IPC::MessageReader reader(*in, collector.Actor());
    DNSRequestResponse read;
    EXPECT_FALSE(IPC::ReadParam(&reader, &read));
    EXPECT_EQ(c.reports, collector.mReports);
  }
}

TEST_F(DNSRequestProtocolTest, AnswerThenDeletion) {
  RefPtr<RequestChild> child = Start("example.test");
  // A reference of the test's own, taken once Start has seen the parent end constructed.
  RefPtr<RequestParent> parent = mParent->mLast;
  ASSERT_TRUE(parent->SendLookupCompleted(DNSRequestResponse(Record())));
  EXPECT_TRUE(WaitFor(mChild->mLog, "record (void) addrs=1 trr=1 ttl=60"));
  // The sending side is finished at once, as the next check shows, while the parent learns of the
  // deletion when the loop runs. A second deletion of the same actor returns false and, by the
  // last two checks, raises no fatal error on either end.
  ASSERT_TRUE(PDNSRequestChild::Send__delete__(child));
  EXPECT_FALSE(child->CanSend());
  EXPECT_TRUE(WaitFor(mParent->mLog, "destroyed 1"));
  EXPECT_FALSE(PDNSRequestChild::Send__delete__(child));
  EXPECT_TRUE(mParent->mFatal.empty());
  EXPECT_TRUE(mChild->mFatal.empty());
}

TEST_F(DNSRequestProtocolTest, CancellationCarriesTheRequestBothWays) {
  RefPtr<RequestChild> child = Start("a.test");
  ASSERT_TRUE(child->SendCancelDNSRequest(CText("a.test"), CText("https://doh.test/q"), 443, 65,
                                          DNSOriginAttributes{"^privateBrowsingId=1", 1},
                                          DNSFlags(RESOLVE_SPECULATE | RESOLVE_OFFLINE),
                                          bqresult(BQ_ERROR_ABORT)));
  // The two flags combined print as 80, and the abort status 0x80004004 prints as 2147500036 in
  // decimal.
  EXPECT_TRUE(WaitFor(mParent->mLog, "cancel a.test https://doh.test/q 443 65 "
                                     "^privateBrowsingId=1 pb=1 80 2147500036"));
  ASSERT_TRUE(mParent->mLast->SendCancelDNSRequest(CText("a.test"), bqCString(), -1, 0,
                                                   DNSOriginAttributes{}, DNSFlags(0),
                                                   bqresult(BQ_ERROR_ABORT)));
  // The server here is empty and not void, so it prints as nothing between two spaces and not as
  // "(void)".
  EXPECT_TRUE(WaitFor(mChild->mLog, "cancel a.test  -1 0  pb=0 0 2147500036"));
}

// The messages go directly into the manager's HandleMessage, which passes them to the request by
// its route id. The result comes back from the call itself, so no event loop has to run.
TEST_F(DNSRequestProtocolTest, HostileMessagesToTheParent) {
  RefPtr<RequestChild> child = Start("h.test");
  RefPtr<RequestParent> parent = mParent->mLast;
  const ::halvane::ipc::ActorId route = parent->Id();
  // Writes the parameters in the order in which RecvCancelDNSRequest takes them. Flags and reason
  // are written as plain 32-bit numbers, so values that the typed parameters would not carry can
  // be put on the wire.
  auto cancel = [&](uint32_t aFlags, uint32_t aReason) {
    auto message = std::make_unique<IPC::Message>(route, PDNSRequestParent::Msg_CancelDNSRequest__ID,
                                                  0, 1);
    IPC::MessageWriter w(*message);
    IPC::WriteParam(&w, CText("h.test"));
    IPC::WriteParam(&w, bqCString());
    IPC::WriteParam(&w, int32_t(-1));
    IPC::WriteParam(&w, uint16_t(0));
    IPC::WriteParam(&w, DNSOriginAttributes{});
    (void)w.WriteUInt32(aFlags);
    (void)w.WriteUInt32(aReason);
    return message;
  };
  // The first two rows sit on either side of the flag check: the full set of legal bits is
  // processed, while 0x80000, a single bit outside it, is a value error. The reason 0x80700001 is
  // the same status that RefusedAnswers reads from bytes.
  const struct {
    const char* name;
    std::unique_ptr<IPC::Message> message;
    int32_t result;
  } rows[] = {
      {"flags at the legal limit", cancel(ALL_DNSFLAGS_BITS, 0), ::halvane::ipc::MsgProcessed},
      {"flags of 0x80000", cancel(0x80000, 0), ::halvane::ipc::MsgValueError},
      {"reason of the error-result module", cancel(0, 0x80700001), ::halvane::ipc::MsgValueError},
      {"reply of the deletion",
       std::make_unique<IPC::Message>(route, PDNSRequestParent::Reply___delete____ID, 0, 1),
       ::halvane::ipc::MsgProcessed},
      {"a type of another protocol", std::make_unique<IPC::Message>(route, 0xA70001, 0, 1),
       ::halvane::ipc::MsgNotKnown},
  };
  // Taken by reference, as a row owns its message through a unique_ptr and cannot be copied.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mParent->HandleMessage(*row.message), row.result);
  }
  // A failing answer handler is a processing error.
  parent->mFail = true;
  auto answer = std::make_unique<IPC::Message>(route, PDNSRequestParent::Msg_LookupCompleted__ID,
                                               0, 1);
  IPC::MessageWriter w(*answer);
  IPC::WriteParam(&w, DNSRequestResponse(bqresult(BQ_ERROR_UNKNOWN_HOST)));
  EXPECT_EQ(mParent->HandleMessage(*answer), ::halvane::ipc::MsgProcessingError);
}

}  // namespace
}  // namespace halvane::net
