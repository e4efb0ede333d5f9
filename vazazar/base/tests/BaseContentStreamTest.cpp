/*
 * Checks how a content stream answers reads, closes and waits, then how a Base64 encoder and an
 * authentication holder treat what they are given. The stream cases walk a table: a stream is
 * built in one blocking mode, optionally closed with a status, and then asked to read, report its
 * length and hand out its asynchronous interface. The wait case depends on the event loop, because
 * the callback must arrive after the waiting call has returned. The last two tests feed an object
 * and look at the text it gives back.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelcom/threads/TailDispatch.h"
#include "vazazar/base/bqBaseContentStream.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqAuthInformationHolder;
using halvane::net::bqBase64Encoder;
using halvane::net::bqBaseContentStream;

// The destructor is private, so instances live on the heap and die through their reference count.
// The test holds its own reference and can read the count after the callback has run.
class ReadyCounter final : public bqIInputStreamCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    ++mCalls;
    return BQ_OK;
  }
  int mCalls = 0;

 private:
  ~ReadyCounter() = default;
};

BQ_IMPL_ISUPPORTS(ReadyCounter, bqIInputStreamCallback)

using BaseChannelContentStreamTest = RequestTest;

TEST_F(BaseChannelContentStreamTest, ReadsFollowTheStatusAndTheBlockingMode) {
  struct Case {
    const char* name;
    bool nonBlocking;
    bqresult closeWith;  // BQ_OK: left open
    bqresult read;
  };
  const Case cases[] = {
      {"open, non-blocking", true, BQ_OK, BQ_BASE_STREAM_WOULD_BLOCK},
      {"open, blocking", false, BQ_OK, BQ_OK},
      {"closed", true, BQ_BASE_STREAM_CLOSED, BQ_OK},
      {"failed", true, BQ_ERROR_FILE_CORRUPTED, BQ_ERROR_FILE_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqBaseContentStream> stream = new bqBaseContentStream(c.nonBlocking);
    // A refused close must leave the stream open: the open rows still get their open results
    // below.
    EXPECT_EQ(stream->CloseWithStatus(BQ_OK), BQ_ERROR_INVALID_ARG);
    if (c.closeWith != BQ_OK) {
      ASSERT_EQ(stream->CloseWithStatus(c.closeWith), BQ_OK);
      // The second close succeeds without replacing the stored status, so the failed row still
      // reads BQ_ERROR_FILE_CORRUPTED rather than BQ_ERROR_ABORT.
      EXPECT_EQ(stream->CloseWithStatus(BQ_ERROR_ABORT), BQ_OK) << "closed once";
    }
    char buf[4];
    // Starting from a nonzero count proves that Read stores zero even when it returns an error.
    uint32_t read = 7;
    EXPECT_EQ(stream->Read(buf, sizeof(buf), &read), c.read);
    EXPECT_EQ(read, 0u);
    uint64_t avail = 9;
    // Unlike Read, which turns a plain close into a successful read of zero bytes, Available
    // passes the closing status through.
    EXPECT_EQ(stream->Available(&avail), c.closeWith);
    EXPECT_EQ(avail, 0u);
    bqCOMPtr<bqIAsyncInputStream> async;
    EXPECT_EQ(stream->QueryInterface(bqIAsyncInputStream::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(async))),
              c.nonBlocking ? BQ_OK : BQ_NOINTERFACE);
  }
}

TEST_F(BaseChannelContentStreamTest, AWaitOnAClosedStreamIsAnsweredLater) {
  RefPtr<bqBaseContentStream> stream = new bqBaseContentStream(true);
  ASSERT_EQ(stream->Close(), BQ_OK);
  RefPtr<ReadyCounter> counter = new ReadyCounter();
  ASSERT_EQ(stream->AsyncWait(counter, 0, 0, halvane::CallerSerialEventTarget()), BQ_OK);
  EXPECT_EQ(counter->mCalls, 0) << "never inside AsyncWait";
  // The callback needs the current thread's events to run, hence the spin.
  ASSERT_TRUE(SpinUntil([&] { return counter->mCalls == 1; }));
}

TEST(Base64EncoderTest, FinishHandsOutTheTextAndEmptiesTheEncoder) {
  RefPtr<bqBase64Encoder> encoder = new bqBase64Encoder();
  uint32_t written = 0;
  // The explicit length carries the embedded zero byte; 61 00 63 in hex encodes to YQBj without
  // padding.
  ASSERT_EQ(encoder->Write("a\0c", 3, &written), BQ_OK);
  EXPECT_EQ(written, 3u);
  bqCString text;
  ASSERT_EQ(encoder->Finish(text), BQ_OK);
  EXPECT_EQ(std::string(text.get(), text.Length()), "YQBj");
  ASSERT_EQ(encoder->Finish(text), BQ_OK);
  EXPECT_TRUE(text.IsEmpty());
}

TEST(AuthInformationHolderTest, ThePromptsFlagsDecideWhatItMayFillIn) {
  struct Case {
    uint32_t flags;
    const char16_t* user;
    const char16_t* domain;
  };
  // The username is dropped under ONLY_PASSWORD and the domain is kept only under NEED_DOMAIN,
  // while the password is stored in all three rows.
  const Case cases[] = {
      {0, u"user", u""},
      {bqAuthInformationHolder::ONLY_PASSWORD, u"", u""},
      {bqAuthInformationHolder::NEED_DOMAIN, u"user", u"CORP"},
  };
  for (const Case& c : cases) {
    RefPtr<bqAuthInformationHolder> holder =
        new bqAuthInformationHolder(c.flags, bqString(u"realm"), bqCString("basic"));
    holder->SetUsername(bqString(u"user"));
    holder->SetDomain(bqString(u"CORP"));
    holder->SetPassword(bqString(u"secret"));
    EXPECT_EQ(std::u16string(holder->Username().get(), holder->Username().Length()), c.user);
    EXPECT_EQ(std::u16string(holder->Domain().get(), holder->Domain().Length()), c.domain);
    EXPECT_EQ(holder->Password().Length(), 6u);
  }
}

}  // namespace
}  // namespace requesttest
