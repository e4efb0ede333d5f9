/*
 * Adapts the incremental Decoder to the StreamDecoder interface of the converter input stream. The
 * factory looks up the label and wraps a new decoder, which keeps its state between Decode calls,
 * so a stream has to feed one instance its chunks in order. Lengths cross the interface as 32-bit
 * values, and a byte count whose worst-case output does not fit is refused.
 */
#include "intl/encoding/StreamDecoders.h"

#include "intl/encoding/Encoding.h"

namespace halvane::encoding {

namespace {

class EncodingStreamDecoder final : public StreamDecoder {
 public:
  explicit EncodingStreamDecoder(const Encoding* aEncoding) : mDecoder(aEncoding->NewDecoder()) {}

  bool MaxUTF16Length(uint32_t aByteCount, uint32_t* aUnits) const override {
    std::optional<size_t> units = mDecoder->MaxUtf16BufferLength(aByteCount);
    if (!units || *units > UINT32_MAX) {
      return false;
    }
    *aUnits = uint32_t(*units);
    return true;
  }

  detail::DecodeResult Decode(const uint8_t* aSrc, uint32_t aSrcLength, char16_t* aDst,
                              uint32_t aDstCapacity, bool aLast,
                              detail::DecodeMode aMode) override {
    std::span<const uint8_t> src(aSrc, aSrcLength);
    std::span<char16_t> dst(aDst, aDstCapacity);
    DecodeResult r = aMode == detail::DecodeMode::Fatal
                         ? mDecoder->DecodeToUtf16WithoutReplacement(src, dst, aLast)
                         : mDecoder->DecodeToUtf16(src, dst, aLast);
    detail::DecodeResult result;
    result.mRead = uint32_t(r.mRead);
    result.mWritten = uint32_t(r.mWritten);
    result.mMalformed = r.mResult == CoderResult::Malformed;
    // The last chunk alone is not enough: if it filled aDst, the result is not InputEmpty and the
    // caller has to call again for the rest.
    result.mFinished = aLast && r.mResult == CoderResult::InputEmpty;
    return result;
  }

 private:
  std::unique_ptr<Decoder> mDecoder;
};

}  // namespace

StreamDecoder* NewStreamDecoder(const char* aLabel) {
  const Encoding* encoding = aLabel ? Encoding::ForLabelNoReplacement(aLabel) : nullptr;
  return encoding ? new EncodingStreamDecoder(encoding) : nullptr;
}

}  // namespace halvane::encoding
