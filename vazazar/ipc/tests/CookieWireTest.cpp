// The cookie protocol's records on the wire: the member order and bulk groups of a cookie, void
// strings kept apart from empty ones, the operation identifier's padded form, the message
// numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/PCookieService.h"
#include "ipc/generated/PCookieServiceChild.h"
#include "ipc/generated/PCookieServiceParent.h"
#include "kelcom/diagnostics/Logging.h"

namespace halvane::net::wire {
namespace {

// Logging is initialised once, before the first test runs, because gtest sets up global
// environments ahead of all tests.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// Registering from a namespace-scope initialiser gets this done before the tests start without a
// custom main. gtest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

using Bytes = std::vector<uint8_t>;
using IPC::testing::MessageWithPayload;
using IPC::testing::Payload;

// Gives the payload alone, without the message header, so offsets in the tests count from the
// first byte of the value.
template <class T>
Bytes Write(const T& aValue) {
  IPC::Message message(0, 1);
  IPC::MessageWriter writer(message);
  IPC::WriteParam(&writer, aValue);
  return Payload(message);
}

template <class T>
IPC::ReadResult<T> Read(const Bytes& aBytes, IPC::testing::ReportCollector& aReports) {
  std::unique_ptr<IPC::Message> message(MessageWithPayload(aBytes));
  IPC::MessageReader reader(*message, aReports.Actor());
  return IPC::ReadParam<T>(&reader);
}

// The values are picked to be told apart on the wire: an empty value beside a void host, an expiry
// whose eight bytes all differ, and a negative time. The session and partitioned flags are left at
// their defaults, which the layout test expects to be 0.
CookieStruct Sample() {
  CookieStruct cookie;
  cookie.name().AssignLiteral("n");
  cookie.value().Truncate();  // empty, not void
  cookie.host().SetVoid(true);
  cookie.path().AssignLiteral("/");
  cookie.isHttpOnly() = true;
  cookie.isSecure() = true;
  cookie.expiry() = 0x0102030405060708;
  cookie.lastAccessed() = -1;
  cookie.creationTime() = 7;
  cookie.updateTime() = 8;
  cookie.sameSite() = 256;
  cookie.schemeMap() = 2;
  return cookie;
}

TEST(CookieWire, CookieKeepsVoidAndEmptyStringsApart) {
  IPC::testing::ReportCollector reports;
  const CookieStruct cookie = Sample();
  IPC::ReadResult<CookieStruct> back = Read<CookieStruct>(Write(cookie), reports);
  ASSERT_TRUE(back.mOk);
  EXPECT_EQ(back.mValue, cookie);
  EXPECT_TRUE(back.mValue.host().IsVoid());
  EXPECT_FALSE(back.mValue.value().IsVoid());
  EXPECT_TRUE(back.mValue.value().IsEmpty());
  // A good record must also leave no error report behind, not merely read successfully.
  EXPECT_TRUE(reports.mReports.empty());
}

TEST(CookieWire, CookieMemberOrderAndBulkGroups) {
  const Bytes bytes = Write(Sample());
  // Four strings, four bools, 32 bytes of times, sameSite, then one padded byte.
  auto word = [&](size_t aOffset) {
    // Assembles four bytes with the lowest first, independent of the byte order of the machine
    // running the test.
    return uint32_t(bytes[aOffset]) | uint32_t(bytes[aOffset + 1]) << 8 |
           uint32_t(bytes[aOffset + 2]) << 16 | uint32_t(bytes[aOffset + 3]) << 24;
  };
  // "n": not void, length 1, one byte padded; "": not void, length 0; void host; "/".
  size_t at = 0;
  EXPECT_EQ(word(at), 0u);
  EXPECT_EQ(word(at + 4), 1u);
  // The name took 4 bytes of void flag, 4 of length and its one character padded to 4.
  at += 12;
  EXPECT_EQ(word(at), 0u);
  EXPECT_EQ(word(at + 4), 0u);
  // An empty string has its flag and length but no character bytes, hence 8.
  at += 8;
  EXPECT_EQ(word(at), 1u);  // void
  // A void string is its flag alone, with no length after it, so the path starts 4 bytes on.
  at += 4;
  EXPECT_EQ(word(at + 4), 1u);
  at += 12;
  EXPECT_EQ(word(at), 1u);       // httpOnly
  EXPECT_EQ(word(at + 4), 0u);   // session
  EXPECT_EQ(word(at + 8), 1u);   // secure
  EXPECT_EQ(word(at + 12), 0u);  // partitioned
  at += 16;
  // The times are 8 bytes each, low half first: 0x0102030405060708 gives 0x05060708 and then
  // 0x01020304. Creation and update time follow at offsets 16 and 24.
  EXPECT_EQ(word(at), 0x05060708u);
  EXPECT_EQ(word(at + 4), 0x01020304u);
  EXPECT_EQ(word(at + 16), 7u);
  EXPECT_EQ(word(at + 24), 8u);
  at += 32;
  EXPECT_EQ(word(at), 256u);
  EXPECT_EQ(bytes[at + 4], 2u);
  // The scheme map's single byte is padded to 4, so the record ends 8 bytes after the times: 36 of
  // strings, 16 of bools, 32 of times and 8 here make 92.
  EXPECT_EQ(bytes.size(), at + 8);
}

TEST(CookieWire, TruncatedRecordsFailTheirRead) {
  const Bytes whole = Write(std::vector<CookieStructTable>{
      CookieStructTable(permissions::OriginAttributes(), {Sample(), Sample()})});
  // The cuts range from an empty payload to one that lacks only its last 4 bytes. Reading the
  // whole payload afterwards shows that the failures come from the cut and not from the record.
  for (size_t cut : {size_t(0), size_t(4), whole.size() / 2, whole.size() - 4}) {
    SCOPED_TRACE(cut);
    IPC::testing::ReportCollector reports;
    Bytes part(whole.begin(), whole.begin() + ptrdiff_t(cut));
    EXPECT_FALSE(Read<std::vector<CookieStructTable>>(part, reports).mOk);
  }
  IPC::testing::ReportCollector reports;
  EXPECT_TRUE(Read<std::vector<CookieStructTable>>(whole, reports).mOk);
}

TEST(CookieWire, OperationIdIsFortyFourBytes) {
  bqID id{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Bytes bytes = Write(id);
  // The identifier has eleven parts: one of 32 bits, two of 16 bits and eight single bytes. Each
  // fills a 4-byte slot, so 11 * 4 = 44 rather than the 16 bytes it holds in memory.
  EXPECT_EQ(bytes.size(), 44u);
  IPC::testing::ReportCollector reports;
  IPC::ReadResult<bqID> back = Read<bqID>(bytes, reports);
  ASSERT_TRUE(back.mOk);
  EXPECT_TRUE(back.mValue.Equals(id));
}

// Both processes must agree on these numbers, so they are pinned here. A reply uses a number of
// its own: Reply_GetCookieList is 3 in the low half and __delete__ follows with 4.
TEST(CookieWire, MessageNumbers) {
  EXPECT_EQ(uint32_t(PCookieServiceChild::Msg_SetCookies__ID), 0x3C0001u);
  EXPECT_EQ(uint32_t(PCookieServiceChild::Reply_GetCookieList__ID), 0x3C0003u);
  EXPECT_EQ(uint32_t(PCookieServiceChild::Msg___delete____ID), 0x3C0004u);
  EXPECT_EQ(uint32_t(PCookieServiceParent::Msg_TrackCookiesLoad__ID), 0x3C0006u);
  EXPECT_EQ(uint32_t(PCookieServiceParent::Msg_AddCookie__ID), 0x3C000Au);
}

}  // namespace
}  // namespace halvane::net::wire
