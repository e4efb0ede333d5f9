// The MIME input stream over string and pipe bodies, and the network-address object.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqMIMEInputStream.h"

namespace halvane::net {
namespace {

// Records headers as "name: value" strings in visiting order and can fail at a chosen header, to
// show how VisitHeaders treats a visitor's error.
class HeaderList final : public bqIHttpHeaderVisitor {
  BQ_DECL_ISUPPORTS
 public:
  bqresult VisitHeader(const bqACString& aName, const bqACString& aValue) override {
    mSeen.push_back(std::string(aName.BeginReading(), aName.Length()) + ": " +
                    std::string(aValue.BeginReading(), aValue.Length()));
    // The header is stored before the count is compared, so the one that fails is recorded too:
    // with mFailAt at 2 the list ends with two entries.
    return mSeen.size() == mFailAt ? BQ_ERROR_ABORT : BQ_OK;
  }
  std::vector<std::string> mSeen;
  // Counts from one. Zero never matches, because the list already holds at least one entry when it
  // is compared.
  size_t mFailAt = 0;

 private:
  // Private, because the object is reference counted and must be deleted by its last release, not
  // by a caller or by leaving a scope.
  ~HeaderList() = default;
};
BQ_IMPL_ISUPPORTS(HeaderList, bqIHttpHeaderVisitor)

class Ready final : public bqIInputStreamCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override {
    mFrom = aStream;
    return BQ_OK;
  }
  // Kept only to compare identity. It holds no reference, so it must not be used once the stream
  // may be gone.
  bqIAsyncInputStream* mFrom = nullptr;

 private:
  ~Ready() = default;
};
BQ_IMPL_ISUPPORTS(Ready, bqIInputStreamCallback)

RefPtr<bqIInputStream> StringBody(const char* aText) {
  // A failed creation is recorded as a test failure but doesn't stop the caller, which then
  // receives whatever pointer is held here.
  RefPtr<bqIInputStream> body;
  EXPECT_EQ(BQ_NewCStringInputStream(getter_AddRefs(body), bqCString(aText)), BQ_OK);
  return body;
}

// Walks one stream through its states: no data, open for headers, frozen by the first read, still
// frozen after a seek to the middle, and open again after a rewind to offset 0.
TEST(MimeInputStreamTest, HeadersFreezeOnceReadingStarts) {
  RefPtr<bqMIMEInputStream> mime = new bqMIMEInputStream();
  uint64_t available = 0;
  EXPECT_EQ(mime->Available(&available), BQ_ERROR_UNEXPECTED) << "no data yet";
  ASSERT_EQ(mime->AddHeader("Content-Type", "text/plain"), BQ_OK);
  ASSERT_EQ(mime->AddHeader("X-Twice", "1"), BQ_OK);
  ASSERT_EQ(mime->AddHeader("X-Twice", "2"), BQ_OK);
  ASSERT_EQ(mime->SetData(StringBody("body")), BQ_OK);

  char buffer[8];
  uint32_t n = 0;
  // Two of the four bytes are enough to count as started, and from here both AddHeader and SetData
  // are refused.
  ASSERT_EQ(mime->Read(buffer, 2, &n), BQ_OK);
  EXPECT_EQ(std::string(buffer, n), "bo");
  EXPECT_EQ(mime->AddHeader("Late", "x"), BQ_ERROR_FAILURE);
  EXPECT_EQ(mime->SetData(StringBody("other")), BQ_ERROR_FAILURE);
  // Moves from offset 2 to 3, which isn't the start, so the headers stay frozen.
  ASSERT_EQ(mime->Seek(BQ_SEEK_CUR, 1), BQ_OK);
  EXPECT_EQ(mime->AddHeader("Late", "x"), BQ_ERROR_FAILURE) << "a seek elsewhere keeps it frozen";
  ASSERT_EQ(mime->Seek(BQ_SEEK_SET, 0), BQ_OK);
  EXPECT_EQ(mime->AddHeader("Late", "x"), BQ_OK) << "rewound to the start";
  // The buffer has room for eight bytes but the body has four. Getting all of "body" shows that
  // the rewind moved the data as well as lifting the freeze.
  ASSERT_EQ(mime->Read(buffer, sizeof(buffer), &n), BQ_OK);
  EXPECT_EQ(std::string(buffer, n), "body");

  RefPtr<HeaderList> visitor = new HeaderList();
  ASSERT_EQ(mime->VisitHeaders(visitor), BQ_OK);
  // Headers come back in the order they were added, and a repeated name keeps both values. "Late"
  // appears once, so the two refused calls left nothing behind.
  EXPECT_EQ(visitor->mSeen, (std::vector<std::string>{"Content-Type: text/plain", "X-Twice: 1",
                                                      "X-Twice: 2", "Late: x"}));
  // The visitor's own error code is returned from VisitHeaders, and the remaining two headers
  // aren't visited.
  RefPtr<HeaderList> stopping = new HeaderList();
  stopping->mFailAt = 2;
  EXPECT_EQ(mime->VisitHeaders(stopping), BQ_ERROR_ABORT);
  EXPECT_EQ(stopping->mSeen.size(), 2u);
}

// Which interfaces the MIME stream answers to depends on its current body: a pipe makes it
// asynchronous but not seekable, and a string body put in its place makes it seekable.
TEST(MimeInputStreamTest, OptionalFacesFollowTheBody) {
  RefPtr<bqMIMEInputStream> mime = new bqMIMEInputStream();
  bqCOMPtr<bqIAsyncInputStream> pipeIn;
  bqCOMPtr<bqIAsyncOutputStream> pipeOut;
  BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true, true);
  ASSERT_EQ(mime->SetData(pipeIn), BQ_OK);
  bqCOMPtr<bqISeekableStream> seekable;
  EXPECT_EQ(
      CallQueryInterface(static_cast<bqIMIMEInputStream*>(mime.get()), getter_AddRefs(seekable)),
      BQ_NOINTERFACE);
  bqCOMPtr<bqIAsyncInputStream> async;
  EXPECT_EQ(CallQueryInterface(static_cast<bqIMIMEInputStream*>(mime.get()), getter_AddRefs(async)),
            BQ_OK);

  // One waiter at a time; the waiter hears of readiness with the MIME stream as the source.
  RefPtr<Ready> first = new Ready();
  RefPtr<Ready> second = new Ready();
  // The first waiter stays registered because the pipe is still empty. That is why a different
  // waiter is refused while the same one may ask again.
  ASSERT_EQ(async->AsyncWait(first, 0, 0, nullptr), BQ_OK);
  EXPECT_EQ(async->AsyncWait(second, 0, 0, nullptr), BQ_ERROR_FAILURE);
  EXPECT_EQ(async->AsyncWait(first, 0, 0, nullptr), BQ_OK) << "the same waiter again";
  uint32_t written = 0;
  // One byte makes the pipe readable. The test runs no event loop before the checks, so the
  // callback has to arrive during this call.
  ASSERT_EQ(pipeOut->Write("x", 1, &written), BQ_OK);
  // The waiter must see the outer MIME stream and not the pipe it wraps, or it would read past the
  // wrapper.
  EXPECT_EQ(first->mFrom, async.get());
  EXPECT_EQ(second->mFrom, nullptr);

  // Nothing has been read from the stream yet, so replacing the body is still allowed.
  ASSERT_EQ(mime->SetData(StringBody("seekable")), BQ_OK);
  EXPECT_EQ(
      CallQueryInterface(static_cast<bqIMIMEInputStream*>(mime.get()), getter_AddRefs(seekable)),
      BQ_OK);
}

TEST(MimeInputStreamTest, SegmentsAndClonesPresentTheMimeStream) {
  RefPtr<bqMIMEInputStream> mime = new bqMIMEInputStream();
  ASSERT_EQ(mime->AddHeader("A", "1"), BQ_OK);
  ASSERT_EQ(mime->SetData(StringBody("segment")), BQ_OK);
  struct Seen {
    bqIInputStream* source = nullptr;
    std::string data;
  } seen;
  // The lambda captures nothing, so it can serve as a plain function pointer, and its state
  // travels through aClosure. Reporting aCount as written tells the stream that the whole segment
  // was consumed.
  auto writer = [](bqIInputStream* aSource, void* aClosure, const char* aFrom, uint32_t,
                   uint32_t aCount, uint32_t* aWritten) -> bqresult {
    auto* seenIt = static_cast<Seen*>(aClosure);
    seenIt->source = aSource;
    seenIt->data.append(aFrom, aCount);
    *aWritten = aCount;
    return BQ_OK;
  };
  uint32_t n = 0;
  // The limit of 100 exceeds the seven bytes in the body, so the one call drains it. It also marks
  // the stream as started, which the clone checks below depend on.
  ASSERT_EQ(mime->ReadSegments(writer, &seen, 100, &n), BQ_OK);
  EXPECT_EQ(seen.data, "segment");
  EXPECT_EQ(seen.source, static_cast<bqIMIMEInputStream*>(mime.get()));

  bool cloneable = false;
  ASSERT_EQ(mime->GetCloneable(&cloneable), BQ_OK);
  ASSERT_TRUE(cloneable);
  bqCOMPtr<bqIInputStream> clone;
  ASSERT_EQ(mime->Clone(getter_AddRefs(clone)), BQ_OK);
  bqCOMPtr<bqIMIMEInputStream> cloneMime;
  ASSERT_EQ(CallQueryInterface(clone.get(), getter_AddRefs(cloneMime)), BQ_OK);
  EXPECT_EQ(cloneMime->AddHeader("B", "2"), BQ_ERROR_FAILURE) << "started-reading is copied";
  RefPtr<HeaderList> visitor = new HeaderList();
  ASSERT_EQ(cloneMime->VisitHeaders(visitor), BQ_OK);
  // The refused "B" header isn't in the list, and "A" came over from the original.
  EXPECT_EQ(visitor->mSeen, std::vector<std::string>{"A: 1"});
}

// For the local-domain row every checked getter fails except GetNetAddr. An IPv4 address has
// family, port and text but no flow, scope or mapped flag, and an IPv6 address has them all.
TEST(SocketNetAddrTest, AttributesByFamily) {
  struct Row {
    const char* text;  // null: a local-domain address
    // Expected from GetFamily, GetPort and GetAddress alike, since the three succeed or fail
    // together.
    bqresult family;
    uint16_t familyValue;
    bqresult v6Only;  // flow, scope and isV4Mapped
    bool mapped;
  };
  const Row rows[] = {
      {"192.0.2.7", BQ_OK, bqINetAddr::FAMILY_INET, BQ_ERROR_NOT_AVAILABLE, false},
      {"2001:db8::7", BQ_OK, bqINetAddr::FAMILY_INET6, BQ_OK, false},
      {"::ffff:192.0.2.7", BQ_OK, bqINetAddr::FAMILY_INET6, BQ_OK, true},
      {nullptr, BQ_ERROR_UNEXPECTED, 0, BQ_ERROR_UNEXPECTED, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "local");
    NetAddr addr;
    if (row.text) {
      ASSERT_EQ(ParseNetAddr(row.text, 8080, &addr), BQ_OK);
    } else {
      // There is no text form to parse for this family, so only the family field is set.
      addr.local.family = NetAddr::kFamilyLocal;
    }
    RefPtr<bqNetAddr> object = new bqNetAddr(addr);
    uint16_t family = 0;
    EXPECT_EQ(object->GetFamily(&family), row.family);
    if (BQ_SUCCEEDED(row.family)) {
      EXPECT_EQ(family, row.familyValue);
    }
    uint16_t port = 0;
    EXPECT_EQ(object->GetPort(&port), row.family);
    if (BQ_SUCCEEDED(row.family)) {
      EXPECT_EQ(port, 8080);
    }
    bqCString text;
    EXPECT_EQ(object->GetAddress(text), row.family);
    if (row.text) {
      EXPECT_TRUE(text.EqualsCStr(row.text)) << text.get();
    }
    uint32_t value = 1;
    EXPECT_EQ(object->GetFlow(&value), row.v6Only);
    EXPECT_EQ(object->GetScope(&value), row.v6Only);
    // Starts as the opposite of the expected value, so a getter that succeeds without writing is
    // caught.
    bool mapped = !row.mapped;
    EXPECT_EQ(object->GetIsV4Mapped(&mapped), row.v6Only);
    if (BQ_SUCCEEDED(row.v6Only)) {
      EXPECT_EQ(mapped, row.mapped);
    }
    NetAddr copy;
    ASSERT_EQ(object->GetNetAddr(&copy), BQ_OK);
    // Compares all the bytes of the structure, so a field that was dropped or converted on the way
    // through the object shows up even for the local family.
    EXPECT_EQ(memcmp(&copy, &addr, sizeof(addr)), 0);
  }
}

}  // namespace
}  // namespace halvane::net
