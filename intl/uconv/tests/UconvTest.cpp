// The character-set conversion components: converter streams, the scriptable converter and the
// URI-text service.
#include <gtest/gtest.h>

#include <string>

#include "intl/encoding/StreamDecoders.h"
#include "intl/uconv/UconvComponents.h"
#include "intl/uconv/bqIConverterOutputStream.h"
#include "intl/uconv/bqIScriptableUnicodeConverter.h"
#include "intl/uconv/bqITextToSubURI.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqConverterInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/streams/bqStringInputStream.h"

using namespace halvane;
using namespace halvane::uconv;

namespace {

// Tests the conversion components through their interfaces: each is made by its factory function,
// fed small byte or text samples, and checked for exact output and result code. The converter
// streams read from in-memory byte streams and write to a recording sink, which can be told to
// take short writes. The URI tests swap in a small blocklist where display escaping is wanted, and
// leave the default hook where its failure is what is tested. Local helpers build strings, streams
// and objects so that the tests hold little more than inputs and expected values.
template <class T>
RefPtr<T> Make(bqresult (*aCreate)(const bqIID&, void**)) {
  RefPtr<T> object;
  EXPECT_EQ(aCreate(T::kIID, reinterpret_cast<void**>(getter_AddRefs(object))), BQ_OK);
  return object;
}

// Takes std::string rather than a C string so that samples with embedded zero bytes, such as
// UTF-16 text, keep their full length.
bqCString C(const std::string& aText) {
  bqCString s;
  s.AssignChars(aText.data(), aText.size());
  return s;
}
std::string Str(const bqACString& aString) { return std::string(aString.Data(), aString.Length()); }
std::u16string Str(const bqAString& aString) {
  return std::u16string(aString.Data(), aString.Length());
}

// The stream copies the bytes, so it may outlive a temporary passed as aBytes.
RefPtr<bqIInputStream> Bytes(const std::string& aBytes) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aBytes.data(), aBytes.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

// Reads a converter input stream to its end.
std::u16string ReadAll(bqIConverterInputStream* aStream, bqresult* aResult) {
  std::u16string out;
  // Small on purpose of covering several reads: text longer than seven units must be joined from
  // more than one call.
  char16_t buffer[7];
  for (;;) {
    uint32_t read = 0;
    *aResult = aStream->Read(buffer, 7, &read);
    // Success with zero units is the end of the stream; on failure the text read so far is still
    // returned, with the error in *aResult.
    if (BQ_FAILED(*aResult) || read == 0) return out;
    out.append(buffer, read);
  }
}

TEST(ConverterInputStream, EncodingsThroughTheInstalledFactory) {
  // Installed for this scope, so the legacy encodings in the table can be found.
  ScopedStreamDecoderFactory factory(encoding::NewStreamDecoder);
  // The rows cover byte order marks that override the charset, a label with surrounding spaces, a
  // lone Shift_JIS lead byte, and an unassigned EUC-KR pair with and without a replacement
  // character. A replacement of 0 asks for an error instead of U+FFFD.
  struct Row {
    const char* charset;
    std::string bytes;
    char16_t replacement;
    std::u16string expected;
    bqresult rv;
  } rows[] = {
      {nullptr,
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       0xFFFD, u"A", BQ_OK},  // the mark selects UTF-16LE
      {"Shift_JIS",
       "\x82\xA0"
       "a",
       0xFFFD, u"\u3042a", BQ_OK},
      {" shift_jis ", "\x82", 0xFFFD, u"\uFFFD", BQ_OK},
      {"windows-1252",
       "\xEF\xBB\xBF"
       "A",
       0xFFFD, u"A", BQ_OK},                           // sniffing sees the UTF-8 mark
      {"EUC-KR", "\xC9\xA1", u'?', u"\uFFFD", BQ_OK},  // any replacement character means U+FFFD
      {"EUC-KR", "\xC9\xA1", 0, u"", BQ_ERROR_UDEC_ILLEGALINPUT},
  };
  for (const Row& row : rows) {
    RefPtr<bqIConverterInputStream> stream =
        Make<bqIConverterInputStream>(CreateConverterInputStream);
    ASSERT_EQ(stream->Init(Bytes(row.bytes), row.charset, 0, row.replacement), BQ_OK)
        << (row.charset ? row.charset : "null");
    bqresult rv;
    EXPECT_EQ(ReadAll(stream, &rv), row.expected) << (row.charset ? row.charset : "null");
    EXPECT_EQ(rv, row.rv);
  }
  RefPtr<bqIConverterInputStream> stream =
      Make<bqIConverterInputStream>(CreateConverterInputStream);
  // The Encoding Standard maps this label to its "replacement" encoding, which is refused just
  // like an unknown label.
  EXPECT_EQ(stream->Init(Bytes("a"), "iso-2022-kr", 0, 0xFFFD), BQ_ERROR_UCONV_NOCONV);
  EXPECT_EQ(stream->Init(Bytes("a"), "nonsense", 0, 0xFFFD), BQ_ERROR_UCONV_NOCONV);
}

TEST(ConverterInputStream, WithoutTheFactoryOnlyUnicodeIsKnown) {
  ScopedStreamDecoderFactory none(nullptr);
  RefPtr<bqIConverterInputStream> stream =
      Make<bqIConverterInputStream>(CreateConverterInputStream);
  EXPECT_EQ(stream->Init(Bytes("a"), "Shift_JIS", 0, 0xFFFD), BQ_ERROR_UCONV_NOCONV);
  // UTF-16LE needs no factory, unlike Shift_JIS above.
  EXPECT_EQ(stream->Init(Bytes("a"), "utf-16le", 0, 0xFFFD), BQ_OK);
}

// A byte sink that takes at most mLimit bytes per write.
class RecordingStream final : public bqIOutputStream {
  BQ_DECL_ISUPPORTS
 public:
  std::string mBytes;
  // Unlimited by default; a smaller value makes Write accept less than it was offered while still
  // returning success.
  uint32_t mLimit = UINT32_MAX;
  bool mClosed = false;
  bqresult Close() override {
    mClosed = true;
    return BQ_OK;
  }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override {
    *aWritten = std::min(aCount, mLimit);
    // Records only the accepted part, so mBytes shows what really reached the sink.
    mBytes.append(aBuf, *aWritten);
    return BQ_OK;
  }
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~RecordingStream() = default;
};
BQ_IMPL_ISUPPORTS(RecordingStream, bqIOutputStream)

TEST(ConverterOutputStream, EncodesAndEndsTheText) {
  RefPtr<RecordingStream> sink = new RecordingStream();
  RefPtr<bqIConverterOutputStream> stream =
      Make<bqIConverterOutputStream>(CreateConverterOutputStream);
  bool success = false;
  // No Init yet, so there is no output stream and the write is refused as closed.
  EXPECT_EQ(stream->Write(1, u"a", &success), BQ_BASE_STREAM_CLOSED);
  ASSERT_EQ(stream->Init(sink, "ISO-2022-JP"), BQ_OK);
  // One ASCII unit, one that needs a JIS escape, and one that ISO-2022-JP cannot encode.
  bqString text;
  text.AssignChars(u"a\u3042\u00E9", 3);
  EXPECT_EQ(stream->WriteString(text, &success), BQ_OK);
  EXPECT_TRUE(success);
  EXPECT_EQ(stream->Close(), BQ_OK);
  EXPECT_TRUE(sink->mClosed);
  // ESC $ B switches to two-byte mode for U+3042, and ESC ( B returns to ASCII before the
  // reference for U+00E9 (233). The text already ends in ASCII, so closing adds nothing.
  EXPECT_EQ(sink->mBytes, "a\x1B$B\x24\x22\x1B(B&#233;");

  // More than one 4096-byte piece.
  RefPtr<RecordingStream> big = new RecordingStream();
  // The closed stream is initialised again; a null charset means UTF-8.
  ASSERT_EQ(stream->Init(big, nullptr), BQ_OK);
  // U+00E9 takes two UTF-8 bytes, so 3000 units give 6000 bytes and need at least two passes
  // through the write buffer.
  std::u16string many(3000, u'\u00E9');
  EXPECT_EQ(stream->Write(many.size(), many.data(), &success), BQ_OK);
  EXPECT_TRUE(success);
  EXPECT_EQ(big->mBytes.size(), 6000u);

  // A short write is reported as no success with the stream's own result.
  RefPtr<RecordingStream> shortSink = new RecordingStream();
  shortSink->mLimit = 1;
  ASSERT_EQ(stream->Init(shortSink, "windows-1252"), BQ_OK);
  // Three bytes are offered and the sink takes one, so written differs from the length although
  // the sink returns BQ_OK.
  EXPECT_EQ(stream->Write(3, u"abc", &success), BQ_OK);
  EXPECT_FALSE(success);

  // UTF-16 is refused for output, and iso-2022-kr has no usable encoder under the Encoding
  // Standard.
  EXPECT_EQ(stream->Init(big, "UTF-16LE"), BQ_ERROR_UCONV_NOCONV);
  EXPECT_EQ(stream->Init(big, "iso-2022-kr"), BQ_ERROR_UCONV_NOCONV);
}

TEST(ScriptableUnicodeConverter, Conversions) {
  RefPtr<bqIScriptableUnicodeConverter> converter =
      Make<bqIScriptableUnicodeConverter>(CreateScriptableUnicodeConverter);
  bqCString bytes;
  bqString text;
  // Before SetCharset neither converter exists, so both directions fail.
  EXPECT_EQ(converter->ConvertFromUnicode(text, bytes), BQ_ERROR_FAILURE);
  EXPECT_EQ(converter->ConvertToUnicode(bytes, text), BQ_ERROR_FAILURE);

  ASSERT_EQ(converter->SetCharset(C("ISO-8859-1")), BQ_OK);
  bqCString name;
  EXPECT_EQ(converter->GetCharset(name), BQ_OK);
  // The Encoding Standard treats ISO-8859-1 as a label of windows-1252, and the canonical name is
  // returned.
  EXPECT_EQ(Str(name), "windows-1252");
  text.AssignChars(u"a\u4E00b", 3);
  EXPECT_EQ(converter->ConvertFromUnicode(text, bytes), BQ_OK);
  EXPECT_EQ(Str(bytes), "a?b");
  text.AssignChars(u"\u20AC", 1);
  EXPECT_EQ(converter->ConvertFromUnicode(text, bytes), BQ_OK);
  // 0x80 is the euro sign in windows-1252; real ISO-8859-1 has no euro sign, so this also shows
  // which table is in use.
  EXPECT_EQ(Str(bytes), "\x80");

  ASSERT_EQ(converter->SetCharset(C("ISO-2022-JP")), BQ_OK);
  text.AssignChars(u"\u3042", 1);
  EXPECT_EQ(converter->ConvertFromUnicode(text, bytes), BQ_OK);
  // No return to ASCII yet: the encoder stays in two-byte mode until Finish, which hands over ESC
  // ( B below.
  EXPECT_EQ(Str(bytes), "\x1B$B\x24\x22");
  EXPECT_EQ(converter->Finish(bytes), BQ_OK);
  EXPECT_EQ(Str(bytes), "\x1B(B");

  // An incomplete sequence waits in the decoder for the next call.
  ASSERT_EQ(converter->SetCharset(C("UTF-8")), BQ_OK);
  // 0xC3 starts a two-byte sequence, so the call succeeds with no output; 0xA9 in the next call
  // completes U+00E9.
  EXPECT_EQ(converter->ConvertToUnicode(C("\xC3"), text), BQ_OK);
  EXPECT_EQ(Str(text), u"");
  EXPECT_EQ(converter->ConvertToUnicode(C("\xA9"), text), BQ_OK);
  EXPECT_EQ(Str(text), u"\u00E9");
  // 0xFF can never occur in UTF-8, and UTF-8 decoding here fails instead of replacing.
  EXPECT_EQ(converter->ConvertToUnicode(C("\xFF"), text), BQ_ERROR_UDEC_ILLEGALINPUT);

  ASSERT_EQ(converter->SetCharset(C("windows-1252")), BQ_OK);
  // 0x81 has no printable character in windows-1252, but the Encoding Standard maps it to U+0081,
  // so nothing is replaced.
  EXPECT_EQ(converter->ConvertToUnicode(C("\x81\xFF"), text), BQ_OK);
  EXPECT_EQ(Str(text), u"\u0081\u00FF");

  ASSERT_EQ(converter->SetCharset(C("UTF-16LE")), BQ_OK);
  // UTF-16 sets up a decoder without an encoder.
  EXPECT_EQ(converter->ConvertFromUnicode(text, bytes), BQ_ERROR_FAILURE);
  EXPECT_EQ(converter->ConvertToUnicode(C(std::string("\xFF\xFE"
                                                      "A\0",
                                                      4)),
                                        text),
            BQ_OK);
  EXPECT_EQ(Str(text), u"A");  // its own mark is removed

  // The failed call has dropped the UTF-16LE converters, so the name that follows is empty, not
  // "UTF-16LE".
  EXPECT_EQ(converter->SetCharset(C("iso-2022-kr")), BQ_ERROR_UCONV_NOCONV);
  EXPECT_EQ(converter->GetCharset(name), BQ_OK);
  EXPECT_EQ(Str(name), "");
  bool internal = true;
  EXPECT_EQ(converter->SetIsInternal(true), BQ_OK);
  EXPECT_EQ(converter->GetIsInternal(&internal), BQ_OK);
  EXPECT_TRUE(internal);
}

// Sorted, as the lookup requires. The service removes U+0020 and U+3000, so the first range
// vanishes, the last shrinks to 0x3001-0x3002 and the middle one stays whole.
bqresult SmallBlocklist(bqTArray<BlocklistRange>& aRanges) {
  aRanges.AppendElement(BlocklistRange{0x0020, 0x0020});
  aRanges.AppendElement(BlocklistRange{0x2000, 0x200B});
  aRanges.AppendElement(BlocklistRange{0x3000, 0x3002});
  return BQ_OK;
}

TEST(TextToSubURI, Fragments) {
  AutoSeamOverride hooks(UconvSeam(), UconvHooks{.initIdnBlocklist = SmallBlocklist});
  RefPtr<bqITextToSubURI> service = Make<bqITextToSubURI>(CreateTextToSubURI);
  bqString out;
  EXPECT_EQ(service->UnEscapeURIForUI(C("a%20b"), false, out), BQ_OK);
  EXPECT_EQ(Str(out), u"a b");  // the space is taken out of the blocklist
  EXPECT_EQ(service->UnEscapeURIForUI(C("%01"), false, out), BQ_OK);
  EXPECT_EQ(Str(out), u"%01");  // control escapes stay
  // The bytes E2 80 8B are U+200B and E3 80 81 are U+3001; both lie in the remaining ranges and
  // come back in %uXXXX form.
  EXPECT_EQ(service->UnEscapeURIForUI(C("a%E2%80%8Bb%E3%80%81"), false, out), BQ_OK);
  EXPECT_EQ(Str(out), u"a%u200Bb%u3001");
  // With aDontEscape true the same U+200B is left as a raw character.
  EXPECT_EQ(service->UnEscapeURIForUI(C("a%E2%80%8Bb"), true, out), BQ_OK);
  EXPECT_EQ(Str(out), u"a\u200Bb");
  EXPECT_EQ(service->UnEscapeURIForUI(C("%FFa"), true, out), BQ_OK);
  EXPECT_EQ(Str(out), u"%FFa");  // not UTF-8 once unescaped: the escaped fragment

  // E9 alone is not UTF-8, and UTF-16 fragments of that kind are returned still escaped.
  EXPECT_EQ(service->UnEscapeNonAsciiURI(C("UTF-16"), C("%E9"), out), BQ_OK);
  EXPECT_EQ(Str(out), u"%E9");
  // Only escapes of non-ASCII bytes are undone, so %E9 is decoded and %20 stays.
  EXPECT_EQ(service->UnEscapeNonAsciiURI(C("windows-1252"), C("%E9%20"), out), BQ_OK);
  EXPECT_EQ(Str(out), u"\u00E9%20");
  // A lone lead byte is an error in this method; UnEscapeAndConvert below gives U+FFFD for the
  // same byte.
  EXPECT_EQ(service->UnEscapeNonAsciiURI(C("Shift_JIS"), C("%82"), out),
            BQ_ERROR_UDEC_ILLEGALINPUT);

  bqCString escaped;
  bqString text;
  text.AssignChars(u"caf\u00E9 *-._~", 10);
  EXPECT_EQ(service->ConvertAndEscape(C("windows-1252"), text, escaped), BQ_OK);
  // In this escape mode the space becomes "+" and "~" becomes %7E, while * - . _ pass through.
  EXPECT_EQ(Str(escaped), "caf%E9+*-._%7E");
  text.AssignChars(u"\u4E00", 1);
  EXPECT_EQ(service->ConvertAndEscape(C("windows-1252"), text, escaped), BQ_OK);
  // 0x4E00 is 19968: the numeric reference "&#19968;" is written first, then its &, # and ; are
  // escaped.
  EXPECT_EQ(Str(escaped), "%26%2319968%3B");
  EXPECT_EQ(service->ConvertAndEscape(C("bogus"), text, escaped), BQ_ERROR_UCONV_NOCONV);
  // The failure empties the result, so the earlier text does not linger.
  EXPECT_EQ(Str(escaped), "");

  // 82 A0 is a full pair for U+3042; the trailing 82 has no second byte and becomes U+FFFD, with
  // the call still returning BQ_OK.
  EXPECT_EQ(service->UnEscapeAndConvert(C("Shift_JIS"), C("%82%A0%82"), out), BQ_OK);
  EXPECT_EQ(Str(out), u"\u3042\uFFFD");
  EXPECT_EQ(service->UnEscapeAndConvert(C("bogus"), C("a"), out), BQ_ERROR_UCONV_NOCONV);
}

// ISO-2022-JP's ASCII bytes go through its decoder: an escape there is not ASCII text.
TEST(TextToSubURI, StatefulCharsetsSkipTheAsciiShortcut) {
  RefPtr<bqITextToSubURI> service = Make<bqITextToSubURI>(CreateTextToSubURI);
  bqString out;
  // These bytes are all below 0x80, so the ASCII shortcut would have returned the escape sequence
  // as text.
  EXPECT_EQ(service->UnEscapeNonAsciiURI(C("ISO-2022-JP"), C("\x1B$B\x24\x22"), out), BQ_OK);
  EXPECT_EQ(Str(out), u"\u3042");
  // E9 is neither ASCII nor UTF-8, so the charset is needed and an empty one is an invalid
  // argument.
  EXPECT_EQ(service->UnEscapeNonAsciiURI(C(""), C("%E9"), out), BQ_ERROR_INVALID_ARG);
}

TEST(TextToSubURI, WithoutTheIdnBlocklistDisplayEscapingFails) {
  RefPtr<bqITextToSubURI> service = Make<bqITextToSubURI>(CreateTextToSubURI);
  bqString out;
  // Fails even though "a" needs no escaping, because the blocklist is fetched before the text is
  // examined.
  EXPECT_EQ(service->UnEscapeURIForUI(C("a"), false, out), BQ_ERROR_NOT_IMPLEMENTED);
  // With aDontEscape true the hook is never called.
  EXPECT_EQ(service->UnEscapeURIForUI(C("a"), true, out), BQ_OK);
}

}  // namespace
