// The first byte picks the encoding and the second a split point; the rest is the input. Checks
// that the output stays within the worst-case bound, that a split does not change it, that the
// replacement report agrees with decoding without replacement, and that the text re-encodes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "intl/encoding/Encoding.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 2) return 0;
  const Encoding* encoding = Encoding::ForId(EncodingId(aData[0] % tables::kEncodingCount));
  std::span<const uint8_t> input(aData + 2, aSize - 2);
  // Modulo size plus one allows both ends: three input bytes give splits 0 to 3, and 3 leaves an
  // empty final chunk for the second call.
  size_t split = input.empty() ? 0 : aData[1] % (input.size() + 1);

  std::unique_ptr<Decoder> whole = encoding->NewDecoder();
  size_t bound = *whole->MaxUtf16BufferLength(input.size());
  std::vector<char16_t> out(bound);
  DecodeResult r = whole->DecodeToUtf16(input, out, true);
  HLV_RELEASE_ASSERT(r.mResult == CoderResult::InputEmpty && r.mWritten <= bound);
  out.resize(r.mWritten);

  std::unique_ptr<Decoder> parts = encoding->NewDecoder();
  std::vector<char16_t> again(bound);
  // aLast is false, so a sequence cut by the split stays pending in the decoder; its bytes still
  // count as read, which the assertion on first.mRead checks.
  DecodeResult first = parts->DecodeToUtf16(input.first(split), again, false);
  DecodeResult second = parts->DecodeToUtf16(input.subspan(first.mRead),
                                             std::span(again).subspan(first.mWritten), true);
  HLV_RELEASE_ASSERT(first.mRead == split && second.mResult == CoderResult::InputEmpty);
  again.resize(first.mWritten + second.mWritten);
  HLV_RELEASE_ASSERT(again == out);
  HLV_RELEASE_ASSERT((first.mHadReplacements || second.mHadReplacements) == r.mHadReplacements);

  std::unique_ptr<Decoder> strict = encoding->NewDecoder();
  std::vector<char16_t> strictOut(bound);
  DecodeResult s = strict->DecodeToUtf16WithoutReplacement(input, strictOut, true);
  // Strict decoding stops at the first malformed sequence, so it must report one exactly when the
  // replacing decoder wrote at least one U+FFFD for bad input.
  HLV_RELEASE_ASSERT((s.mResult == CoderResult::Malformed) == r.mHadReplacements);

  std::vector<char> utf8(*whole->MaxUtf8BufferLength(input.size()));
  std::unique_ptr<Decoder> narrow = encoding->NewDecoder();
  DecodeResult n = narrow->DecodeToUtf8(input, utf8, true);
  HLV_RELEASE_ASSERT(n.mResult == CoderResult::InputEmpty && n.mWritten <= utf8.size());

  // The encoding is asked for after decoding, because a byte-order mark in the input may have
  // switched the decoder away from the one picked.
  std::unique_ptr<Encoder> encoder = whole->GetEncoding()->NewEncoder();
  std::span<const char16_t> text(out);
  std::vector<char> bytes(*encoder->MaxBufferLengthFromUtf16IfNoUnmappables(text.size()));
  size_t written = 0;
  for (;;) {
    EncodeResult e = encoder->EncodeFromUtf16(text, std::span(bytes).subspan(written), true);
    text = text.subspan(e.mRead);
    written += e.mWritten;
    if (e.mResult == CoderResult::InputEmpty) break;
    HLV_RELEASE_ASSERT(e.mResult == CoderResult::OutputFull);
    // The bound leaves out numeric character references, so unmappable text can fill the buffer.
    // Bytes already written are kept, and room for the remaining text is added behind them.
    bytes.resize(written + *encoder->MaxBufferLengthFromUtf16IfNoUnmappables(text.size()));
  }
  return 0;
}
