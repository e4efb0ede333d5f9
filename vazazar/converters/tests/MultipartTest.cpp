/*
 * Feeds hand-written multipart bodies through bqMultiMixedConv and compares a text log of what the
 * listener behind it receives. MultipartChannel supplies the Content-Type in which the converter
 * looks for its boundary, PartsListener turns the start, data and stop calls into strings, and
 * Split wires the three together and returns the log. The listener joins data calls that follow on
 * from each other, so one expected log can be compared however the body was cut into chunks.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/converters/bqMultiMixedConv.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace convertertest {
namespace {

using halvane::net::bqMultiMixedConv;
using halvane::net::bqMultipartPartChannel;

// The multipart response: its Content-Type is the whole header value.
class MultipartChannel final : public halvane::net::bqBaseChannel {
 public:
  // Both URIs are set here, before the converter sees the channel. A failed expectation is
  // recorded against the running test but does not stop the construction.
  explicit MultipartChannel(const char* aContentType) {
    mHeader.AssignChars(aContentType);
    bqCOMPtr<bqIURI> uri;
    bqCString spec;
    spec.AssignChars("http://example.com/multi");
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), spec), BQ_OK);
    SetURI(uri);
    EXPECT_EQ(SetOriginalURI(uri), BQ_OK);
  }
  // Hands out the header with its parameters still attached, because the boundary is one of them.
  bqresult GetContentType(bqACString& aType) override {
    aType.AssignString(mHeader);
    return BQ_OK;
  }

 protected:
  // The tests push the body in through Feed, so the channel has no stream of its own to open.
  bqresult OpenContentStream(bool, bqIInputStream**, bqIChannel**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  bqCString mHeader;
};

// Writes every part's calls: "start <id> <type> [first] [range a-b] [length n]",
// "data <id> <offset> <bytes>", "stop <id> <status> [last]".
class PartsListener final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest* aRequest) override {
    // The interface query tells a part from the response as a whole: a request that is not a
    // bqIMultiPartChannel is the outer response. BoundaryRules relies on this to see that a
    // refused header produces no parts.
    bqCOMPtr<bqIMultiPartChannel> part;
    if (BQ_FAILED(CallQueryInterface(aRequest, getter_AddRefs(part)))) {
      mLog.push_back("start of the response");
      return BQ_OK;
    }
    uint32_t id = 0;
    bool first = false;
    EXPECT_EQ(part->GetPartID(&id), BQ_OK);
    EXPECT_EQ(part->GetIsFirstPart(&first), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(CallQueryInterface(aRequest, getter_AddRefs(channel)), BQ_OK);
    bqCString type;
    EXPECT_EQ(channel->GetContentType(type), BQ_OK);
    std::string line = "start " + std::to_string(id) + " " + type.get();
    if (first) line += " first";
    bqCOMPtr<bqIByteRangeRequest> range;
    bool isRange = false;
    // The range is written only when the part both has the interface and says it is a range. An
    // ordinary part leaves it out of the line instead of logging zeros.
    if (BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(range))) &&
        BQ_SUCCEEDED(range->GetIsByteRangeRequest(&isRange)) && isRange) {
      int64_t start = 0, end = 0;
      EXPECT_EQ(range->GetStartRange(&start), BQ_OK);
      EXPECT_EQ(range->GetEndRange(&end), BQ_OK);
      line += " range " + std::to_string(start) + "-" + std::to_string(end);
    }
    // A negative length means that none is known, and it is left out of the line.
    int64_t length = -1;
    EXPECT_EQ(channel->GetContentLength(&length), BQ_OK);
    if (length >= 0) line += " length " + std::to_string(length);
    mLog.push_back(line);
    return BQ_OK;
  }
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override {
    // The buffer is sized for the announced count and then cut to what Read delivered, so a short
    // read shows up in the log as missing bytes and not as padding.
    std::string bytes(aCount, '\0');
    uint32_t read = 0;
    EXPECT_EQ(aStream->Read(bytes.data(), aCount, &read), BQ_OK);
    bytes.resize(read);
    // Runs of one part are merged, so that the log does not depend on the chunking.
    std::string prefix = "data " + std::to_string(PartID(aRequest)) + " ";
    // Bytes are joined to the last line only if they belong to the same part and start exactly
    // where it ended. For example "fir" at offset 0 followed by "st" at offset 3 gives "data 0 0
    // first", while a gap or a repeated offset opens a new line and fails the comparison. The
    // space that ends the prefix keeps part 1 from matching part 10.
    if (!mLog.empty() && mLog.back().starts_with(prefix) && aOffset == mPartBytes) {
      mLog.back() += bytes;
    } else {
      mLog.push_back(prefix + std::to_string(aOffset) + " " + bytes);
    }
    mPartBytes = aOffset + read;
    return BQ_OK;
  }
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override {
    bqCOMPtr<bqIMultiPartChannel> part;
    if (BQ_FAILED(CallQueryInterface(aRequest, getter_AddRefs(part)))) {
      mLog.push_back("stop of the response " + requesttest::Hex(aStatus));
      return BQ_OK;
    }
    bool last = false;
    EXPECT_EQ(part->GetIsLastPart(&last), BQ_OK);
    mLog.push_back("stop " + std::to_string(PartID(aRequest)) + " " + requesttest::Hex(aStatus) +
                   (last ? " last" : ""));
    // Offsets count from the start of each part, so the next one begins at 0 again.
    mPartBytes = 0;
    return BQ_OK;
  }
  static uint32_t PartID(bqIRequest* aRequest) {
    bqCOMPtr<bqIMultiPartChannel> part;
    // A request that is not a part keeps this value, so data delivered for the response itself
    // would be logged under 99, an id that no expected log contains.
    uint32_t id = 99;
    if (BQ_SUCCEEDED(CallQueryInterface(aRequest, getter_AddRefs(part)))) {
      EXPECT_EQ(part->GetPartID(&id), BQ_OK);
    }
    return id;
  }
  std::vector<std::string> mLog;
  uint64_t mPartBytes = 0;

 private:
  // Private, so that the listener cannot live on the stack or be deleted from outside: its
  // lifetime is left to the reference count.
  ~PartsListener() = default;
};

BQ_IMPL_ISUPPORTS(PartsListener, bqIStreamListener, bqIRequestObserver)

class Multipart : public ConverterTest {
 protected:
  // The parts' log of aBody under aContentType, fed in aChunking; aResult gets the first
  // failure of the feed.
  std::vector<std::string> Split(const char* aContentType, const std::string& aBody,
                                 Chunking aChunking, bqresult* aResult = nullptr) {
    RefPtr<MultipartChannel> channel = new MultipartChannel(aContentType);
    RefPtr<bqMultiMixedConv> converter = new bqMultiMixedConv();
    RefPtr<PartsListener> listener = new PartsListener();
    // The listener has to be attached before the feed starts, because the feed already delivers
    // the first calls.
    EXPECT_EQ(converter->AsyncConvertData("multipart/mixed", "*/*", listener.get(), nullptr),
              BQ_OK);
    bqresult rv = Feed(converter.get(), static_cast<bqIChannel*>(channel.get()), aBody,
                       ChunkLengths(aBody.size(), aChunking));
    if (aResult) *aResult = rv;
    // The log is returned after a failed feed too, which lets a test check what the listener saw
    // up to the failure.
    return listener->mLog;
  }
};

using Log = std::vector<std::string>;

// One body covers several rules at once: the preamble and epilogue are dropped, an unknown header
// is skipped, header names match in either case, and parameters such as charset are cut from the
// type. Lines may end in a bare line feed.
TEST_F(Multipart, PartsInEveryChunking) {
  const std::string body =
      "preamble text\r\n"
      "--XyZ\r\n"
      "Content-Type: text/plain\r\n"
      "X-Some Header: ignored\r\n"
      "\r\n"
      "first part\r\nwith two lines\r\n"
      "--XyZ\r\n"
      "CONTENT-TYPE: text/html; charset=utf-8\r\n"
      "Set-Cookie: a=b\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "0123456789\r\n"
      "--XyZ\n"
      "Content-Type: application/octet-stream\n"
      "\n"
      "\n"
      "--XyZ--\r\n"
      "epilogue never seen";
  // The line break before a delimiter belongs to the delimiter, so part 0 keeps its inner break
  // but loses the last one, and part 2 is empty and gets no data call. In part 1 the
  // Content-Length of 5 cuts "0123456789" down to "01234".
  const Log expected = {
      "start 0 text/plain first",
      "data 0 0 first part\r\nwith two lines",
      "stop 0 00000000",
      "start 1 text/html length 5",
      "data 1 0 01234",
      "stop 1 00000000",
      "start 2 application/octet-stream",
      "stop 2 00000000 last",
  };
  // Feeding single bytes splits the delimiters and header lines across calls, so the converter has
  // to carry unfinished pieces over from one call to the next.
  for (Chunking chunking : {Chunking::kWhole, Chunking::kOneByte, Chunking::kRandom}) {
    SCOPED_TRACE(int(chunking));
    EXPECT_EQ(Split("multipart/mixed; boundary=\"XyZ\"", body, chunking), expected);
  }
}

TEST_F(Multipart, BoundaryRules) {
  bqresult rv = BQ_OK;
  // Only the first parameter can name the boundary.
  EXPECT_EQ(Split("multipart/mixed; charset=utf-8; boundary=b", "--b\r\n\r\nx\r\n--b--",
                  Chunking::kWhole, &rv),
            (Log{"start of the response", "stop of the response 804b001d"}));
  EXPECT_EQ(rv, BQ_ERROR_CORRUPTED_CONTENT);
  // Without a boundary, or with an empty quoted one, there is no delimiter to look for. Split
  // overwrites rv on each call that passes it, so an earlier failure cannot satisfy a later check.
  Split("multipart/mixed", "x", Chunking::kWhole, &rv);
  EXPECT_EQ(rv, BQ_ERROR_CORRUPTED_CONTENT);
  Split("multipart/mixed; boundary=\"\"", "x", Chunking::kWhole, &rv);
  EXPECT_EQ(rv, BQ_ERROR_CORRUPTED_CONTENT);

  // Delimiters without the leading dashes, when the first one has none either.
  EXPECT_EQ(Split("multipart/mixed;boundary=sep",
                  "sep\r\nContent-Type: a/b\r\n\r\nA\r\nsep\r\n"
                  "Content-Type: c/d\r\n\r\nB\r\nsep--",
                  Chunking::kRandom),
            (Log{"start 0 a/b first", "data 0 0 A", "stop 0 00000000", "start 1 c/d", "data 1 0 B",
                 "stop 1 00000000 last"}));
  // A boundary not followed by a line break.
  Split("multipart/mixed; boundary=b", "--b junk\r\n\r\nx", Chunking::kWhole, &rv);
  EXPECT_EQ(rv, BQ_ERROR_CORRUPTED_CONTENT);
  // A stray word between a known header's name and its colon.
  Split("multipart/mixed; boundary=b", "--b\r\nContent-Typex: a/b\r\n\r\nx", Chunking::kWhole, &rv);
  EXPECT_EQ(rv, BQ_ERROR_CORRUPTED_CONTENT);
}

// The length of a range part comes from its header and not from its bytes: 100-199 gives 199 - 100
// + 1 = 100 although "hundred" has 7 bytes. The form with a star has no positions, stays at 0-0
// and so reports a length of 1.
TEST_F(Multipart, RangesAndUnfinishedBodies) {
  const std::string ranges =
      "--r\r\nContent-Type: text/plain\r\nContent-Range: bytes 100-199/1000\r\n\r\n"
      "hundred\r\n"
      "--r\r\nContent-Type: text/plain\r\nContent-Range: bytes */1000\r\n\r\n"
      "s\r\n--r--";
  EXPECT_EQ(Split("multipart/byteranges; boundary=r", ranges, Chunking::kRandom),
            (Log{"start 0 text/plain first range 100-199 length 100", "data 0 0 hundred",
                 "stop 0 00000000", "start 1 text/plain range 0-0 length 1", "data 1 0 s",
                 "stop 1 00000000 last"}));
  bqresult rv = BQ_OK;
  Split("multipart/byteranges; boundary=r", "--r\r\nContent-Range: bytes 9-3/10\r\n\r\nx",
        Chunking::kWhole, &rv);
  // The range ends at 3, before its start at 9, and is refused as corrupted content.
  EXPECT_EQ(rv, BQ_ERROR_CORRUPTED_CONTENT);

  // No closing "--": the last part ends at the stop with everything it had.
  EXPECT_EQ(Split("multipart/mixed; boundary=b", "--b\r\nContent-Type: a/b\r\n\r\ntail\r\n--",
                  Chunking::kOneByte),
            (Log{"start 0 a/b first", "data 0 0 tail\r\n--", "stop 0 00000000 last"}));
}

// Neither part has a Content-Type, so the type is taken from the leading bytes: "%PDF-" gives
// application/pdf and "<html>" gives text/html. The bytes looked at must still reach the listener,
// which is why the data is expected from offset 0.
TEST_F(Multipart, UntypedPartsAreSniffed) {
  EXPECT_EQ(
      Split("multipart/mixed; boundary=b",
            "--b\r\n\r\n%PDF-1.5 body\r\n--b\r\n\r\n<html>x</html>\r\n--b--", Chunking::kRandom),
      (Log{"start 0 application/pdf first", "data 0 0 %PDF-1.5 body", "stop 0 00000000",
           "start 1 text/html", "data 1 0 <html>x</html>", "stop 1 00000000 last"}));
}

}  // namespace
}  // namespace convertertest
