/*
 * Feeds bodies to bqUnknownContentSniffer and checks the type it sets on the channel and the exact
 * calls it passes on. Sniff wires a sniffer between a fake channel and a recording listener, runs
 * the body through and collects both results; TypeOf keeps only the type. The sniffer holds back
 * the start of a body until it can decide, so the recorded offsets and counts matter as much as
 * the type. One test puts a gzip decoder into the path through the converter hooks.
 */
#include <string>

#include "gtest/gtest.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/converters/bqHTTPCompressConv.h"
#include "vazazar/converters/bqUnknownContentSniffer.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace convertertest {
namespace {

using halvane::net::bqUnknownContentSniffer;
using requesttest::RecordingListener;

// A channel that is never opened: it only carries the type the sniffer sets.
class SniffedChannel final : public halvane::net::bqBaseChannel {
 public:
  explicit SniffedChannel(const char* aSpec) {
    bqCOMPtr<bqIURI> uri;
    bqCString spec;
    spec.AssignChars(aSpec);
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), spec), BQ_OK);
    SetURI(uri);
    EXPECT_EQ(SetOriginalURI(uri), BQ_OK);
  }

 protected:
  bqresult OpenContentStream(bool, bqIInputStream**, bqIChannel**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
};

struct Sniffed {
  std::string mType;
  std::string mData;
  std::vector<std::string> mCalls;
};

class ContentSniffer : public ConverterTest {
 protected:
  // The lengths in aChunks are given by the caller because some tests depend on exactly where the
  // body is split.
  Sniffed Sniff(const std::string& aBody, const std::vector<uint32_t>& aChunks) {
    RefPtr<SniffedChannel> channel = new SniffedChannel("http://example.com/file");
    RefPtr<bqUnknownContentSniffer> sniffer = new bqUnknownContentSniffer();
    RefPtr<RecordingListener> listener = new RecordingListener();
    EXPECT_EQ(sniffer->AsyncConvertData("application/x-unknown-content-type", "*/*", listener.get(),
                                        nullptr),
              BQ_OK);
    // The channel itself plays the request, which is how the type chosen by the sniffer can be
    // read back from it afterwards.
    EXPECT_EQ(Feed(sniffer.get(), static_cast<bqIChannel*>(channel.get()), aBody, aChunks), BQ_OK);
    for (const std::string& fault : listener->Faults()) ADD_FAILURE() << fault;
    bqCString type;
    // Read only after Feed has returned: a short body is typed at its stop, not when its bytes
    // arrive.
    EXPECT_EQ(channel->GetContentType(type), BQ_OK);
    return {std::string(type.Data(), type.Length()), listener->Data(), listener->Calls()};
  }
  // Random chunks can split a signature, so the types in the table must not depend on how the
  // bytes arrive.
  std::string TypeOf(const std::string& aBody) {
    return Sniff(aBody, ChunkLengths(aBody.size(), Chunking::kRandom)).mType;
  }
};

// The bodies with the s suffix keep everything after a zero byte: "abc\0def"s has seven bytes,
// while the plain literal would end at "abc" and lose the byte that makes it binary. A byte order
// mark outweighs such bytes, so the two marked rows stay text. "<htmlx>" shows that a tag name has
// to end where the known tag ends.
TEST_F(ContentSniffer, TypesTable) {
  using namespace std::string_literals;
  struct Row {
    const char* mName;
    std::string mBody;
    const char* mType;
  } const kRows[] = {
      {"pdf", "%PDF-1.7 short", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"mbox", "From someone", "text/plain"},
      {"script text", "#!/bin/sh\necho", "text/plain"},
      {"script binary", "#!\x01\x02"s, "application/octet-stream"},
      {"xml declaration", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"xml after spaces", "  <?xml version=\"1.0\"?>", "text/xml"},
      {"html upper case after spaces", " \r\n <HTML><body>", "text/html"},
      {"doctype", "<!DOCTYPE html>", "text/html"},
      {"tag prefix only", "<htmlx>", "text/plain"},
      {"bold", "<b>bold</b>", "text/html"},
      {"image without extra tags", "<img src=x>", "text/plain"},
      {"comment then letter", "<!--x-->", "text/html"},
      {"comment then space", "<!-- x -->", "text/html"},
      {"nul byte", "abc\0def"s, "application/octet-stream"},
      {"utf-16 mark", "\xFF\xFE\x00\x01"s, "text/plain"},
      {"utf-8 mark", "\xEF\xBB\xBF\x01 text"s, "text/plain"},
      {"empty", "", "text/plain"},
      {"plain text", "just words", "text/plain"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mName);
    EXPECT_EQ(TypeOf(row.mBody), row.mType);
  }
}

// The same two bodies get other types in the table above, where neither preference is touched. The
// first preference adds "img" to the tags that count as HTML. The second, once off, demands more
// than "<!--" alone, so a comment with a space after the dashes still passes and one with a letter
// does not.
TEST_F(ContentSniffer, PreferencesChangeTheHtmlRules) {
  ASSERT_EQ(Preferences::SetBoolValue("network.mimesniff.extra_hlv_html_tags", true), BQ_OK);
  EXPECT_EQ(TypeOf("<img src=x>"), "text/html");
  ASSERT_EQ(Preferences::SetBoolValue("network.mimesniff.non_standard_html_comment", false), BQ_OK);
  EXPECT_EQ(TypeOf("<!--x-->"), "text/plain");
  EXPECT_EQ(TypeOf("<!-- x -->"), "text/html");
}

TEST_F(ContentSniffer, HeldBytesAreReplayedFromTheStart) {
  // A short PDF in one chunk: typed at the stop and replayed whole at offset 0.
  Sniffed pdf = Sniff("%PDF-1.4 tiny", {13});
  EXPECT_EQ(pdf.mType, "application/pdf");
  // Data entries read "data", offset, count, and the stop entry ends in the status in hex, with
  // zeros for success.
  EXPECT_EQ(pdf.mCalls, (std::vector<std::string>{"start", "data 0 13", "stop 00000000"}));

  // Exactly 512 bytes fill the sniffer's buffer without overflowing it, so one data call carries
  // them all.
  const std::string exact(512, 'x');
  Sniffed full = Sniff(exact, {512});
  EXPECT_EQ(full.mCalls, (std::vector<std::string>{"start", "data 0 512", "stop 00000000"}));

  // One byte more than the buffer holds: the first 512 are replayed from offset 0, and the
  // remaining "z" follows in its own call at offset 512.
  const std::string over = std::string(512, 'y') + "z";
  Sniffed overflow = Sniff(over, {513});
  EXPECT_EQ(overflow.mCalls,
            (std::vector<std::string>{"start", "data 0 512", "data 512 1", "stop 00000000"}));
  EXPECT_EQ(overflow.mData, over);

  // The tag sits at offset 3000, far beyond the 512 bytes that are held back, so it must not
  // influence the type.
  const std::string body = std::string(3000, 'w') + "<html>";
  Sniffed split = Sniff(body, ChunkLengths(body.size(), Chunking::kRandom));
  EXPECT_EQ(split.mData, body);
  EXPECT_EQ(split.mType, "text/plain");
}

TEST_F(ContentSniffer, EncodedBodiesAreSniffedDecoded) {
  halvane::net::ConverterHooks hooks = halvane::net::GetConverterHooks();
  hooks.applyContentConversions = [](bqIRequest*, bqIStreamListener* aListener,
                                     bqIStreamListener** aNew) {
    // Puts a decoder in front of the listener it is given, so encoded bytes enter the decoder and
    // plain ones come out to that listener.
    RefPtr<halvane::net::bqHTTPCompressConv> decoder = new halvane::net::bqHTTPCompressConv();
    BQ_TRY(decoder->AsyncConvertData("gzip", "uncompressed", aListener, nullptr));
    *aNew = decoder.forget();
    // By now forget() has handed the decoder's reference to the caller; the local pointer no
    // longer owns it.
    return BQ_OK;
  };
  halvane::AutoSeamOverride guard(halvane::net::ConverterSeam(), hooks);
  const std::string html = "<html><body>" + SampleText(2000) + "</body></html>";
  Sniffed out = Sniff(Gzip(html), ChunkLengths(Gzip(html).size(), Chunking::kRandom));
  // The raw body starts with the gzip magic, so "text/html" can only come from looking at decoded
  // bytes.
  EXPECT_EQ(out.mType, "text/html");
  // The listener behind received the decoded body through the channel's decoder.
  EXPECT_TRUE(out.mData == html);
}

TEST_F(ContentSniffer, ContentSnifferInterface) {
  RefPtr<bqUnknownContentSniffer> sniffer = new bqUnknownContentSniffer();
  bqCString type;
  const uint8_t pdf[] = "%PDF-1.0";
  // The array is nine bytes with its closing zero; passing 8 leaves the zero out. No request is
  // needed for this call.
  EXPECT_EQ(sniffer->GetMIMETypeFromContent(nullptr, pdf, 8, type), BQ_OK);
  EXPECT_EQ(std::string(type.get()), "application/pdf");
  // With length 0 the PDF signature must be ignored even though the pointer still leads to it; the
  // answer is that of an empty body.
  EXPECT_EQ(sniffer->GetMIMETypeFromContent(nullptr, pdf, 0, type), BQ_OK);
  EXPECT_EQ(std::string(type.get()), "text/plain");

  RefPtr<halvane::net::bqBinaryContentDetector> detector =
      new halvane::net::bqBinaryContentDetector();
  // Not an HTTP channel: the detector has nothing to say.
  EXPECT_EQ(detector->GetMIMETypeFromContent(nullptr, pdf, 8, type), BQ_ERROR_NOT_AVAILABLE);

  // Without a listener the sniffer refuses the request.
  RefPtr<bqUnknownContentSniffer> alone = new bqUnknownContentSniffer();
  // AsyncConvertData was never called on this sniffer, and that is the call that supplies the
  // listener.
  EXPECT_EQ(alone->OnStartRequest(nullptr), BQ_ERROR_FAILURE);
  EXPECT_EQ(alone->CheckListenerChain(), BQ_NOINTERFACE);
}

}  // namespace
}  // namespace convertertest
