// The preloaded stream over a pipe: the prefix comes first, readiness names the wrapper, and a
// writer that stops or takes nothing ends ReadSegments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "vazazar/base/PrefixedAsyncInputStream.h"
#include "vazazar/base/bqBufferedStreams.h"

namespace halvane::net {
namespace {

// Holds raw pointers without taking references, which is enough because the tests compare
// addresses: the vector's size counts the callbacks and each entry tells which stream a callback
// named.
class ReadyRecorder final : public bqIInputStreamCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override {
    mStreams.push_back(aStream);
    return BQ_OK;
  }
  std::vector<bqIAsyncInputStream*> mStreams;

 private:
  ~ReadyRecorder() = default;
};
BQ_IMPL_ISUPPORTS(ReadyRecorder, bqIInputStreamCallback)

struct Prefixed {
  explicit Prefixed(const char* aPrefix) {
    // The tests write and read on one thread, so an empty pipe has to answer WOULD_BLOCK; a read
    // that waited for data would hang the test.
    BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
    // The length comes from strlen, so a prefix here ends at its first NUL, and "" gives a wrapper
    // with nothing in front of the pipe.
    stream = new PrefixedAsyncInputStream(in, aPrefix, uint32_t(strlen(aPrefix)));
  }
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  RefPtr<PrefixedAsyncInputStream> stream;
};

TEST(PrefixedAsyncInputStream, TenBytesInTwoReadsThenTheInnerStream) {
  Prefixed p("0123456789");
  uint64_t avail = 0;
  EXPECT_EQ(BQ_OK, p.stream->Available(&avail));
  EXPECT_EQ(10u, avail);
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(BQ_OK, p.stream->Read(buf, 6, &n));
  EXPECT_EQ("012345", std::string(buf, n));
  // Six of the ten bytes are gone, so a request for 8 yields the remaining 4 and n reports the
  // short count.
  EXPECT_EQ(BQ_OK, p.stream->Read(buf, 8, &n));
  EXPECT_EQ("6789", std::string(buf, n));
  // The prefix is used up and the pipe is empty but still open. BQ_OK with n == 0 would mean end
  // of stream, so the status has to differ.
  EXPECT_EQ(BQ_BASE_STREAM_WOULD_BLOCK, p.stream->Read(buf, 8, &n));
  uint32_t written = 0;
  ASSERT_EQ(BQ_OK, p.out->Write("ab", 2, &written));
  EXPECT_EQ(BQ_OK, p.stream->Read(buf, 8, &n));
  EXPECT_EQ("ab", std::string(buf, n));
}

bqresult FailingWriter(bqIInputStream*, void*, const char*, uint32_t, uint32_t,
                       uint32_t* aWritten) {
  *aWritten = 0;
  return BQ_ERROR_FAILURE;
}
bqresult ZeroWriter(bqIInputStream*, void*, const char*, uint32_t, uint32_t, uint32_t* aWritten) {
  *aWritten = 0;
  return BQ_OK;
}
// Takes at most three bytes a call, so the ten-byte prefix arrives as 3, 3, 3 and 1, and
// ReadSegments must keep calling until it is used up.
bqresult ThreeAtATime(bqIInputStream*, void* aClosure, const char* aFrom, uint32_t, uint32_t aCount,
                      uint32_t* aWritten) {
  *aWritten = std::min(aCount, 3u);
  static_cast<std::string*>(aClosure)->append(aFrom, *aWritten);
  return BQ_OK;
}

TEST(PrefixedAsyncInputStream, ReadSegmentsStopsWithTheWriter) {
  struct {
    bqWriteSegmentFun writer;
    uint32_t expected;
  } cases[] = {{FailingWriter, 0}, {ZeroWriter, 0}, {ThreeAtATime, 10}};
  for (const auto& c : cases) {
    Prefixed p("0123456789");
    uint32_t written = 0;
    // Five bytes wait in the pipe, so a ReadSegments that ran past the prefix would report 15
    // instead of 10.
    ASSERT_EQ(BQ_OK, p.out->Write("inner", 5, &written));
    std::string got;
    // Starts at a value no row expects, so a call that leaves the count unset fails the rows
    // expecting 0.
    uint32_t n = 99;
    // The status is BQ_OK even for FailingWriter: the writer's error ends the loop but is not
    // passed to the caller.
    EXPECT_EQ(BQ_OK, p.stream->ReadSegments(c.writer, &got, 100, &n));
    EXPECT_EQ(c.expected, n);
    if (c.expected) {
      EXPECT_EQ("0123456789", got) << "never runs on into the inner stream";
    }
  }
}

TEST(PrefixedAsyncInputStream, ReadinessReportsTheWrapper) {
  Prefixed p("xy");
  RefPtr<ReadyRecorder> ready = new ReadyRecorder();
  EXPECT_EQ(BQ_OK, p.stream->AsyncWait(ready, 0, 0, nullptr));
  ASSERT_EQ(1u, ready->mStreams.size()) << "called before AsyncWait returns";
  EXPECT_EQ(p.stream.get(), ready->mStreams[0]);

  char buf[4];
  uint32_t n = 0;
  EXPECT_EQ(BQ_OK, p.stream->Read(buf, 4, &n));
  // With the prefix read, this wait depends on the pipe, so the count stays at 1 until the write
  // below. No event target is given, and the callback arrives during Write without an event loop
  // running.
  EXPECT_EQ(BQ_OK, p.stream->AsyncWait(ready, 0, 0, nullptr));
  EXPECT_EQ(1u, ready->mStreams.size());
  uint32_t written = 0;
  ASSERT_EQ(BQ_OK, p.out->Write("z", 1, &written));
  ASSERT_EQ(2u, ready->mStreams.size());
  EXPECT_EQ(p.stream.get(), ready->mStreams[1]);
}

TEST(PrefixedAsyncInputStream, CloseDropsThePrefix) {
  Prefixed p("0123456789");
  EXPECT_EQ(BQ_OK, p.stream->Close());
  uint64_t avail = 0;
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, p.stream->Available(&avail));
  char buf[4];
  uint32_t n = 0;
  // Either an error or an end of stream is accepted; what matters is that no byte is delivered.
  const bqresult rv = p.stream->Read(buf, 4, &n);
  EXPECT_TRUE(BQ_FAILED(rv) || n == 0) << "no prefix byte after Close";
}

// A buffered stream offers the async face only over an async source, and readiness of the
// source comes back naming the buffered stream.
TEST(BufferedInputStream, AsyncFaceOverAnAsyncSource) {
  Prefixed p("");
  bqCOMPtr<bqIInputStream> buffered;
  // Wraps the pipe's own input end, not p.stream, so the prefix wrapper plays no part in this
  // test.
  ASSERT_EQ(BQ_OK, BQ_NewBufferedInputStream(getter_AddRefs(buffered), p.in, 16));
  bqCOMPtr<bqIAsyncInputStream> async;
  ASSERT_EQ(BQ_OK, CallQueryInterface(buffered.get(), getter_AddRefs(async)));
  RefPtr<ReadyRecorder> ready = new ReadyRecorder();
  RefPtr<ReadyRecorder> other = new ReadyRecorder();
  EXPECT_EQ(BQ_OK, async->AsyncWait(ready, 0, 0, nullptr));
  // One wait is already pending, so a different callback is refused, and the first one must still
  // be called after the write.
  EXPECT_EQ(BQ_ERROR_FAILURE, async->AsyncWait(other, 0, 0, nullptr));
  uint32_t written = 0;
  ASSERT_EQ(BQ_OK, p.out->Write("q", 1, &written));
  ASSERT_EQ(1u, ready->mStreams.size());
  EXPECT_EQ(async.get(), ready->mStreams[0]);
}

}  // namespace
}  // namespace halvane::net
