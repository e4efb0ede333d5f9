// Whole-string conversion for script callers over the Encoding Standard converters.
#include <memory>

#include "intl/encoding/Encoding.h"
#include "intl/uconv/UconvComponents.h"
#include "intl/uconv/bqIScriptableUnicodeConverter.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::uconv {

namespace {

using encoding::CoderResult;
using encoding::Decoder;
using encoding::Encoder;
using encoding::Encoding;

// Room for the bytes that end an encoded text.
constexpr size_t kFinishBufferSize = 13;

// Holds an encoder and a decoder for one charset, both chosen by SetCharset, and keeps their state
// between calls so that text can be converted in chunks. Finish collects the encoder's ending
// bytes and restarts both. The decoder also records the charset: it exists exactly when one is
// set, while the encoder is absent for UTF-16 too.
class ScriptableUnicodeConverter final : public bqIScriptableUnicodeConverter {
  BQ_DECL_ISUPPORTS
 public:
  bqresult ConvertFromUnicode(const bqAString& aSrc, bqACString& aDst) override;
  bqresult Finish(bqACString& aDst) override;
  bqresult ConvertToUnicode(const bqACString& aSrc, bqAString& aDst) override;
  bqresult GetCharset(bqACString& aCharset) override;
  bqresult SetCharset(const bqACString& aCharset) override;
  bqresult GetIsInternal(bool* aIsInternal) override {
    *aIsInternal = mIsInternal;
    return BQ_OK;
  }
  bqresult SetIsInternal(bool aIsInternal) override {
    mIsInternal = aIsInternal;
    return BQ_OK;
  }

 private:
  ~ScriptableUnicodeConverter() = default;

  std::unique_ptr<Encoder> mEncoder;
  std::unique_ptr<Decoder> mDecoder;
  bool mIsInternal = false;
};

BQ_IMPL_ISUPPORTS(ScriptableUnicodeConverter, bqIScriptableUnicodeConverter)

bqresult ScriptableUnicodeConverter::SetCharset(const bqACString& aCharset) {
  // Dropped before the label is looked up, so an unknown label leaves no charset at all rather
  // than the previous one.
  mEncoder = nullptr;
  mDecoder = nullptr;
  const Encoding* encoding =
      Encoding::ForLabelNoReplacement(std::string_view(aCharset.Data(), aCharset.Length()));
  if (!encoding) {
    return BQ_ERROR_UCONV_NOCONV;
  }
  // UTF-16 can only be decoded here; without an encoder, ConvertFromUnicode fails for it.
  if (encoding != encoding::UTF_16BE_ENCODING && encoding != encoding::UTF_16LE_ENCODING) {
    mEncoder = encoding->NewEncoder();
  }
  mDecoder = encoding->NewDecoderWithBomRemoval();
  return BQ_OK;
}

bqresult ScriptableUnicodeConverter::GetCharset(bqACString& aCharset) {
  if (!mDecoder) {
    aCharset.Truncate();
    return BQ_OK;
  }
  // The canonical name may differ from the label given: "ISO-8859-1" reads back as "windows-1252".
  std::string_view name = mDecoder->GetEncoding()->Name();
  aCharset.AssignChars(name.data(), name.size());
  return BQ_OK;
}

bqresult ScriptableUnicodeConverter::ConvertFromUnicode(const bqAString& aSrc, bqACString& aDst) {
  if (!mEncoder) {
    return BQ_ERROR_FAILURE;
  }
  std::optional<size_t> needed =
      mEncoder->MaxBufferLengthFromUtf16WithoutReplacement(aSrc.Length());
  // The strings have 32-bit lengths, so a larger bound is treated like a failed allocation.
  if (!needed || *needed > UINT32_MAX || !aDst.SetLengthFallible(*needed)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  std::span<const char16_t> src(aSrc.Data(), aSrc.Length());
  std::span<char> dst(aDst.BeginWriting(), aDst.Length());
  size_t written = 0;
  for (;;) {
    // The last argument is false, so the encoder does not end the text; the closing bytes come
    // from Finish.
    encoding::EncodeResult result =
        mEncoder->EncodeFromUtf16WithoutReplacement(src, dst.subspan(written), false);
    // mRead covers the unmappable character too, so the next pass starts after it.
    src = src.subspan(result.mRead);
    written += result.mWritten;
    if (result.mResult == CoderResult::Unmappable) {
      HLV_RELEASE_ASSERT(written < dst.size(),
                         "Unmappables with one-byte replacement should not exceed mappable worst "
                         "case.");
      dst[written++] = '?';
      continue;
    }
    HLV_RELEASE_ASSERT(result.mResult == CoderResult::InputEmpty);
    break;
  }
  aDst.Truncate(uint32_t(written));
  return BQ_OK;
}

bqresult ScriptableUnicodeConverter::Finish(bqACString& aDst) {
  aDst.Truncate();
  if (mEncoder) {
    char buffer[kFinishBufferSize];
    // Empty input with the last flag true draws out only the ending bytes, such as ISO-2022-JP's
    // ESC ( B.
    encoding::EncodeResult result =
        mEncoder->EncodeFromUtf16WithoutReplacement(std::span<const char16_t>(), buffer, true);
    aDst.AssignChars(buffer, result.mWritten);
  }
  // A charset has been set: the decoder exists.
  HLV_RELEASE_ASSERT(mDecoder);
  // Read from the old decoder before it is replaced; no other member remembers the charset.
  const Encoding* encoding = mDecoder->GetEncoding();
  mDecoder = encoding->NewDecoderWithBomRemoval();
  // An encoder that was absent stays absent, which keeps UTF-16 decode-only.
  if (mEncoder) {
    mEncoder = encoding->NewEncoder();
  }
  return BQ_OK;
}

bqresult ScriptableUnicodeConverter::ConvertToUnicode(const bqACString& aSrc, bqAString& aDst) {
  if (!mDecoder) {
    return BQ_ERROR_FAILURE;
  }
  std::optional<size_t> needed = mDecoder->MaxUtf16BufferLength(aSrc.Length());
  if (!needed || *needed > UINT32_MAX || !aDst.SetLengthFallible(*needed)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(aSrc.Data()), aSrc.Length());
  std::span<char16_t> dst(aDst.BeginWriting(), aDst.Length());
  encoding::DecodeResult result;
  // UTF-8 alone is strict: malformed bytes fail the call and empty aDst. Other encodings put
  // U+FFFD in their place. In both branches the last flag is false, so a sequence cut off at the
  // end waits for the next call.
  if (mDecoder->GetEncoding() == encoding::UTF_8_ENCODING) {
    result = mDecoder->DecodeToUtf16WithoutReplacement(src, dst, false);
    if (result.mResult != CoderResult::InputEmpty) {
      aDst.Truncate();
      return BQ_ERROR_UDEC_ILLEGALINPUT;
    }
  } else {
    result = mDecoder->DecodeToUtf16(src, dst, false);
  }
  // The buffer was sized for the worst case; only the written units are kept.
  aDst.Truncate(uint32_t(result.mWritten));
  return BQ_OK;
}

}  // namespace

bqresult CreateScriptableUnicodeConverter(const bqIID& aIID, void** aResult) {
  RefPtr<ScriptableUnicodeConverter> converter = new ScriptableUnicodeConverter();
  return converter->QueryInterface(aIID, aResult);
}

}  // namespace halvane::uconv
