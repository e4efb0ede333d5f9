/*
 * Pushes text through the deflate converter by hand, in the order start, data in chunks, stop, and
 * inflates what reaches a recording listener with zlib itself. A shared fixture does the round
 * trip and reports the first failing result. The tests then compare the inflated output with the
 * input, check which wrapping a target type selects, and go through the refusals: calls in the
 * wrong order, a stream shorter than announced, and a listener that rejects data.
 */
#include <zlib.h>

#include <string>

#include "gtest/gtest.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/zip/bqDeflateConverter.h"

namespace {

using halvane::net::bqDeflateConverter;
using requesttest::RecordingListener;

// The generator starts from a fixed state and wraps at 32 bits, so each run compresses the same
// bytes. The final resize cuts the last piece to land exactly on aLength.
std::string Text(size_t aLength) {
  std::string text;
  uint32_t state = 3;
  while (text.size() < aLength) {
    state = state * 1103515245u + 12345u;
    text += std::to_string(state % 7919) + (state & 0x100 ? " words " : "\n");
  }
  text.resize(aLength);
  return text;
}

// The inflated form of aData with the given window bits, or "<error>".
std::string Inflate(const std::string& aData, int aWindowBits) {
  // zlib reads the wrapping from the window bits: 15 expects a zlib header, 31 (15 + 16) a gzip
  // header, and -15 raw deflate data with no header at all.
  z_stream stream{};
  if (inflateInit2(&stream, aWindowBits) != Z_OK) return "<error>";
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  stream.avail_in = uInt(aData.size());
  int code;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    code = inflate(&stream, Z_NO_FLUSH);
    // Appended before the code is looked at, so the output of the call that returns Z_STREAM_END
    // is kept too. Input that stops early ends the loop with another code and becomes "<error>".
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  } while (code == Z_OK);
  inflateEnd(&stream);
  return code == Z_STREAM_END ? out : "<error>";
}

class DeflateConverter : public requesttest::RequestTest {
 protected:
  // Runs aPlain through a converter to aToType in 1000-byte chunks.
  RefPtr<RecordingListener> Compress(const char* aToType, const std::string& aPlain,
                                     int32_t aLevel = 6, bqresult* aResult = nullptr) {
    RefPtr<bqDeflateConverter> converter = new bqDeflateConverter(aLevel);
    RefPtr<RecordingListener> listener = new RecordingListener();
    EXPECT_EQ(converter->AsyncConvertData("uncompressed", aToType, listener.get(), nullptr), BQ_OK);
    RefPtr<requesttest::FakeRequest> request = new requesttest::FakeRequest("entry", &mLog);
    bqresult rv = converter->OnStartRequest(request);
    // 2500 bytes go in as 1000, 1000 and 500. Empty input makes no data call at all, only start
    // and stop.
    for (size_t offset = 0; offset < aPlain.size() && BQ_SUCCEEDED(rv); offset += 1000) {
      uint32_t length = uint32_t(std::min<size_t>(1000, aPlain.size() - offset));
      bqCOMPtr<bqIInputStream> stream;
      EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aPlain.data() + offset, length,
                                      bqAssignmentType::Copy),
                BQ_OK);
      rv = converter->OnDataAvailable(request, stream, offset, length);
    }
    // The stop is sent even after a failed chunk and carries that failure along; aResult then
    // reports the earlier error rather than the answer to the stop.
    bqresult stop = converter->OnStopRequest(request, rv);
    if (aResult) *aResult = BQ_FAILED(rv) ? rv : stop;
    return listener;
  }
  std::vector<std::string> mLog;
};

TEST_F(DeflateConverter, WrappingFollowsTheTargetType) {
  const std::string plain = Text(100000);
  // Case is ignored, a type that merely begins with "deflate" gets the zlib wrapping, and an
  // unrelated type falls back to raw deflate.
  struct Row {
    const char* mType;
    int mWindowBits;
  } const kRows[] = {
      {"deflate", 15}, {"DEFLATE", 15}, {"deflated-anything", 15}, {"gzip", 31},
      {"x-gzip", 31},  {"X-GZIP", 31},  {"rawdeflate", -15},       {"text/plain", -15},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mType);
    RefPtr<RecordingListener> out = Compress(row.mType, plain);
    EXPECT_TRUE(out->Faults().empty());
    EXPECT_TRUE(Inflate(out->Data(), row.mWindowBits) == plain);
    // Every block but the last ones of the stop is exactly 4095 bytes.
    std::vector<std::string> calls = out->Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1], "data 0 4095");
  }
}

TEST_F(DeflateConverter, EmptyLevelZeroAndFailures) {
  RefPtr<RecordingListener> empty = Compress("rawdeflate", "");
  EXPECT_EQ(Inflate(empty->Data(), -15), "");
  EXPECT_FALSE(empty->Data().empty());  // the final block is still written

  const std::string plain = Text(20000);
  RefPtr<RecordingListener> stored = Compress("gzip", plain, 0);
  EXPECT_TRUE(Inflate(stored->Data(), 31) == plain);
  // Level 0 stores without compressing, so block headers and the gzip wrapping make the output
  // longer than the input.
  EXPECT_GT(stored->Data().size(), plain.size());

  RefPtr<bqDeflateConverter> converter = new bqDeflateConverter();
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(converter->OnStartRequest(nullptr), BQ_ERROR_NOT_INITIALIZED);
  // The refused null listener leaves the converter unset, which is why the same call with a
  // listener succeeds next and only the one after that is a repeat.
  EXPECT_EQ(converter->AsyncConvertData("a", "b", nullptr, nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(converter->AsyncConvertData("a", "b", listener.get(), nullptr), BQ_OK);
  EXPECT_EQ(converter->AsyncConvertData("a", "b", listener.get(), nullptr),
            BQ_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(converter->CheckListenerChain(), BQ_NOINTERFACE);

  // A stream that announces more than it holds.
  bqCOMPtr<bqIInputStream> shortStream;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(shortStream), "abc", 3, bqAssignmentType::Copy),
            BQ_OK);
  ASSERT_EQ(converter->OnStartRequest(nullptr), BQ_OK);
  EXPECT_EQ(converter->OnDataAvailable(nullptr, shortStream, 0, 10), BQ_ERROR_FAILURE);
}

TEST_F(DeflateConverter, AFailingListenerEndsTheStream) {
  RefPtr<bqDeflateConverter> converter = new bqDeflateConverter(0);
  RefPtr<RecordingListener> listener = new RecordingListener();
  listener->mDataAnswer = BQ_ERROR_ABORT;
  ASSERT_EQ(converter->AsyncConvertData("uncompressed", "rawdeflate", listener.get(), nullptr),
            BQ_OK);
  ASSERT_EQ(converter->OnStartRequest(nullptr), BQ_OK);
  // Stored blocks leave the deflater once its 64 KiB window is full.
  const std::string plain = Text(200000);
  // 200000 bytes are about three windows of 65536, so output reaches the listener, and its refusal
  // comes back, within this single data call.
  bqCOMPtr<bqIInputStream> stream;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), plain.data(), plain.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  EXPECT_EQ(converter->OnDataAvailable(nullptr, stream, 0, uint32_t(plain.size())), BQ_ERROR_ABORT);
  // At the stop a failing push returns at once; the listener hears no stop from it.
  EXPECT_EQ(converter->OnStopRequest(nullptr, BQ_OK), BQ_ERROR_ABORT);
  EXPECT_FALSE(listener->Stopped());
}

}  // namespace
