// The conversion glue: picks the decoder variant, sizes the destination from the converters'
// worst cases, takes the fast paths for input that needs no conversion, and leaves the failure
// marker when a conversion fails after room was reserved.
#include "intl/encoding/EncodingGlue.h"

#include <string.h>

#include <optional>
#include <string_view>

#include "platform/hlvglue/Assertions.h"

using halvane::encoding::CoderResult;
using halvane::encoding::Decoder;
using halvane::encoding::DecodeResult;
using halvane::encoding::Encoder;
using halvane::encoding::EncodeResult;
using halvane::encoding::ISO_2022_JP_ENCODING;
using halvane::encoding::REPLACEMENT_ENCODING;
using halvane::encoding::UTF_16BE_ENCODING;
using halvane::encoding::UTF_16LE_ENCODING;
using halvane::encoding::UTF_8_ENCODING;

namespace {

// Converts whole buffers between byte encodings and UTF-16 or UTF-8 strings. The entry points
// settle any byte-order mark first and then use decoders that ignore marks, so a mark is never
// handled twice. Decoding to UTF-16 runs once into worst-case room; decoding to UTF-8 copies the
// prefix that is already valid and converts only the rest. Replacing conversions to 8-bit strings
// start with a smaller guess and grow when the converter reports OutputFull. The last function is
// separate: it finds the encoding named in an XML declaration.
std::span<const uint8_t> Bytes(const uint8_t* aSrc, size_t aLength) {
  return aLength ? std::span<const uint8_t>(aSrc, aLength) : std::span<const uint8_t>();
}

// The span borrows the string's buffer, so it is good only while aSrc stays unchanged.
std::span<const uint8_t> Bytes(const bqACString& aSrc) {
  return Bytes(reinterpret_cast<const uint8_t*>(aSrc.Data()), aSrc.Length());
}

// The 8-bit failure marker, written into the room already reserved.
void SetFailureMarker(bqACString* aDst, uint32_t aCapacity) {
  if (aCapacity == 0) {
    return;
  }
  char* data = aDst->BulkWriteData();
  // U+FFFD takes three bytes in UTF-8 and must not be cut, so one or two bytes of room get a
  // single ASCII byte instead.
  if (aCapacity >= 3) {
    memcpy(data, "\xEF\xBF\xBD", 3);
    aDst->CloseBulkWrite(3);
  } else {
    data[0] = 0x1A;
    aDst->CloseBulkWrite(1);
  }
}

// Grows a bulk write that ran out of room by aMore bytes past the aWritten already written. On
// failure the failure marker replaces the text and false comes back.
bool GrowBulkWrite(bqACString* aDst, size_t aWritten, std::optional<size_t> aMore,
                   uint32_t* aCapacity) {
  size_t grown;
  // A missing worst case, a sum that wraps and a size beyond the string's 32-bit length all count
  // as the same failure.
  if (!aMore || __builtin_add_overflow(aWritten, *aMore, &grown) || grown > UINT32_MAX) {
    SetFailureMarker(aDst, *aCapacity);
    return false;
  }
  bqresult rv;
  // aWritten is passed on so that the text so far survives the reopening. The buffer may move,
  // which is why callers fetch BulkWriteData() again before they go on.
  const uint32_t newCapacity =
      aDst->OpenBulkWrite(grown, uint32_t(aWritten), ShrinkPolicy::kKeepCapacity, &rv);
  if (BQ_FAILED(rv)) {
    // *aCapacity changes only on success, so here it still describes the room held before the
    // attempt.
    SetFailureMarker(aDst, *aCapacity);
    return false;
  }
  *aCapacity = newCapacity;
  return true;
}

bqresult DecodeToUtf16(const Encoding* aEncoding, std::span<const uint8_t> aSrc, bqAString* aDst,
                       bool aReplace) {
  std::unique_ptr<Decoder> decoder = aEncoding->NewDecoderWithoutBomHandling();
  std::optional<size_t> needed = decoder->MaxUtf16BufferLength(aSrc.size());
  // Tested before the bulk write opens, so this failure leaves aDst as it was.
  if (!needed || *needed > UINT32_MAX) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv;
  uint32_t capacity = aDst->OpenBulkWrite(*needed, 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  std::span<char16_t> room(aDst->BulkWriteData(), capacity);
  DecodeResult result = aReplace ? decoder->DecodeToUtf16(aSrc, room, true)
                                 : decoder->DecodeToUtf16WithoutReplacement(aSrc, room, true);
  // Only the call without replacement gets here. The marker takes the place of whatever was
  // decoded before the bad bytes.
  if (result.mResult == CoderResult::Malformed) {
    room[0] = 0xFFFD;
    aDst->CloseBulkWrite(1);
    return BQ_ERROR_UDEC_ILLEGALINPUT;
  }
  // The room was sized for the worst case, so OutputFull would mean that the estimate was wrong.
  // Stopping here keeps cut-off text from passing as a full result.
  HLV_RELEASE_ASSERT(result.mResult == CoderResult::InputEmpty && result.mWritten <= capacity);
  aDst->CloseBulkWrite(uint32_t(result.mWritten));
  return result.mHadReplacements ? BQ_OK_HAD_REPLACEMENTS : BQ_OK;
}

// How many leading bytes need no conversion, and whether that is all of them.
size_t ValidPrefix(const Encoding* aEncoding, std::span<const uint8_t> aSrc) {
  if (aEncoding == UTF_8_ENCODING) {
    return halvane::encoding::Utf8ValidUpTo(aSrc);
  }
  // Low bytes prove nothing in these encodings: 41 00 is a single character in UTF-16LE although
  // both bytes are below 0x80.
  if (aEncoding == UTF_16LE_ENCODING || aEncoding == UTF_16BE_ENCODING ||
      aEncoding == REPLACEMENT_ENCODING) {
    return 0;
  }
  // An escape can switch the meaning of the ASCII bytes after it, so the prefix has to end at the
  // first one.
  if (aEncoding == ISO_2022_JP_ENCODING) {
    return halvane::encoding::Iso2022JpAsciiValidUpTo(aSrc);
  }
  // The prefix ends between characters, so a fresh decoder can start right after it.
  return halvane::encoding::AsciiValidUpTo(aSrc);
}

bqresult AssignUnchanged(const bqACString* aSrc, bqACString* aDst) {
  return aDst->AssignStringFallible(*aSrc) ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
}

// The first aAlreadyValid bytes must be valid UTF-8 that means the same in aEncoding and ends
// between characters, because they are copied unchecked and the decoder never sees them.
bqresult DecodeFromOffset(const Encoding* aEncoding, std::span<const uint8_t> aSrc,
                          bqACString* aDst, size_t aAlreadyValid) {
  if (aSrc.size() > UINT32_MAX) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (aSrc.empty()) {
    aDst->Truncate();
    return BQ_OK;
  }
  bqresult rv;
  // The source size is a first guess, not the worst case. In windows-1252 "caf" followed by E9 is
  // 4 bytes but needs 5 in UTF-8, and the loop below then asks for more.
  uint32_t capacity = aDst->OpenBulkWrite(aSrc.size(), 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  memcpy(aDst->BulkWriteData(), aSrc.data(), aAlreadyValid);
  std::unique_ptr<Decoder> decoder = aEncoding->NewDecoderWithoutBomHandling();
  size_t read = aAlreadyValid, written = aAlreadyValid;
  bool hadReplacements = false;
  for (;;) {
    std::span<char> room(aDst->BulkWriteData() + written, capacity - written);
    // aLast is true on each round because the source is complete. After OutputFull the same
    // decoder goes on with the unread rest, so its state carries over.
    DecodeResult result = decoder->DecodeToUtf8(aSrc.subspan(read), room, true);
    read += result.mRead;
    written += result.mWritten;
    hadReplacements |= result.mHadReplacements;
    if (result.mResult == CoderResult::InputEmpty) {
      aDst->CloseBulkWrite(uint32_t(written));
      return hadReplacements ? BQ_OK_HAD_REPLACEMENTS : BQ_OK;
    }
    // Asks for the worst case of the unread bytes only, on top of what is already written.
    if (!GrowBulkWrite(aDst, written, decoder->MaxUtf8BufferLength(aSrc.size() - read),
                       &capacity)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
}

// Reserves the worst case up front instead of growing, so one decoder call settles the result.
bqresult DecodeWithoutReplacement(const Encoding* aEncoding, std::span<const uint8_t> aSrc,
                                  bqACString* aDst, size_t aAlreadyValid) {
  std::unique_ptr<Decoder> decoder = aEncoding->NewDecoderWithoutBomHandling();
  std::optional<size_t> rest =
      decoder->MaxUtf8BufferLengthWithoutReplacement(aSrc.size() - aAlreadyValid);
  size_t needed;
  if (!rest || __builtin_add_overflow(aAlreadyValid, *rest, &needed) || needed > UINT32_MAX) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv;
  uint32_t capacity = aDst->OpenBulkWrite(needed, 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  memcpy(aDst->BulkWriteData(), aSrc.data(), aAlreadyValid);
  std::span<char> room(aDst->BulkWriteData() + aAlreadyValid, capacity - aAlreadyValid);
  DecodeResult result =
      decoder->DecodeToUtf8WithoutReplacement(aSrc.subspan(aAlreadyValid), room, true);
  // The marker replaces the whole text, the copied prefix included, so no partial result is left.
  if (result.mResult == CoderResult::Malformed) {
    SetFailureMarker(aDst, capacity);
    return BQ_ERROR_UDEC_ILLEGALINPUT;
  }
  HLV_RELEASE_ASSERT(result.mResult == CoderResult::InputEmpty);
  aDst->CloseBulkWrite(uint32_t(aAlreadyValid + result.mWritten));
  return BQ_OK;
}

}  // namespace

extern "C" {

// A mark overrides the caller's encoding, and *aEncoding tells the caller which one was used.
// Without a mark it keeps its value.
bqresult encoding_decode_to_utf16(const Encoding** aEncoding, const uint8_t* aSrc, size_t aLength,
                                  bqAString* aDst) {
  std::span<const uint8_t> src = Bytes(aSrc, aLength);
  size_t bomLength;
  if (const Encoding* bom = Encoding::ForBom(src, &bomLength)) {
    *aEncoding = bom;
    src = src.subspan(bomLength);
  }
  return DecodeToUtf16(*aEncoding, src, aDst, true);
}

bqresult encoding_decode_to_utf16_with_bom_removal(const Encoding* aEncoding, const uint8_t* aSrc,
                                                   size_t aLength, bqAString* aDst) {
  std::span<const uint8_t> src = Bytes(aSrc, aLength);
  size_t bomLength;
  // Only the mark of aEncoding itself is dropped. FF FE in front of UTF-8 input stays in the
  // source and is decoded as malformed bytes.
  if (Encoding::ForBom(src, &bomLength) == aEncoding) {
    src = src.subspan(bomLength);
  }
  return DecodeToUtf16(aEncoding, src, aDst, true);
}

bqresult encoding_decode_to_utf16_without_bom_handling(const Encoding* aEncoding,
                                                       const uint8_t* aSrc, size_t aLength,
                                                       bqAString* aDst) {
  return DecodeToUtf16(aEncoding, Bytes(aSrc, aLength), aDst, true);
}

// A leading mark is not removed here either; it reaches the decoder as ordinary input.
bqresult encoding_decode_to_utf16_without_replacement(const Encoding* aEncoding,
                                                      const uint8_t* aSrc, size_t aLength,
                                                      bqAString* aDst) {
  return DecodeToUtf16(aEncoding, Bytes(aSrc, aLength), aDst, false);
}

bqresult encoding_decode_to_utf8(const Encoding** aEncoding, const bqACString* aSrc,
                                 bqACString* aDst) {
  std::span<const uint8_t> src = Bytes(*aSrc);
  size_t bomLength;
  const Encoding* bom = Encoding::ForBom(src, &bomLength);
  // A UTF-8 mark counts only with something after it.
  if (bom && !(bom == UTF_8_ENCODING && src.size() == 3)) {
    *aEncoding = bom;
    std::span<const uint8_t> rest = src.subspan(bomLength);
    // The text now starts after the mark, so the source string cannot be assigned whole, even when
    // the rest is valid. A UTF-16 mark with nothing after it gives an empty string.
    return DecodeFromOffset(bom, rest, aDst, ValidPrefix(bom, rest));
  }
  // A source of just EF BB BF comes here too. If *aEncoding is UTF-8, those three bytes are valid
  // and are assigned unchanged.
  return encoding_decode_to_utf8_without_bom_handling(*aEncoding, aSrc, aDst);
}

bqresult encoding_decode_to_utf8_without_bom_handling(const Encoding* aEncoding,
                                                      const bqACString* aSrc, bqACString* aDst) {
  std::span<const uint8_t> src = Bytes(*aSrc);
  size_t valid = ValidPrefix(aEncoding, src);
  // ValidPrefix gives 0 for the three excluded encodings, which equals the size only for an empty
  // source. That case goes to DecodeFromOffset, which empties aDst.
  if (valid == src.size() && aEncoding != UTF_16LE_ENCODING && aEncoding != UTF_16BE_ENCODING &&
      aEncoding != REPLACEMENT_ENCODING) {
    return AssignUnchanged(aSrc, aDst);
  }
  return DecodeFromOffset(aEncoding, src, aDst, valid);
}

bqresult encoding_decode_to_utf8_from_offset(const Encoding* aEncoding, const uint8_t* aSrc,
                                             size_t aLength, bqACString* aDst,
                                             size_t aAlreadyValid) {
  // Checks the range only. That the prefix is valid and ends between characters is the caller's
  // promise.
  HLV_RELEASE_ASSERT(aAlreadyValid <= aLength);
  return DecodeFromOffset(aEncoding, Bytes(aSrc, aLength), aDst, aAlreadyValid);
}

bqresult encoding_decode_to_utf8_without_replacement(const Encoding* aEncoding,
                                                     const bqACString* aSrc, bqACString* aDst) {
  std::span<const uint8_t> src = Bytes(*aSrc);
  size_t valid = ValidPrefix(aEncoding, src);
  bool noFastPath = aEncoding == UTF_16LE_ENCODING || aEncoding == UTF_16BE_ENCODING ||
                    aEncoding == REPLACEMENT_ENCODING;
  if (valid == src.size() && !noFastPath) {
    return AssignUnchanged(aSrc, aDst);
  }
  // For UTF-8 a prefix shorter than the source already proves malformed or cut-off input, so no
  // decoder is needed. aDst is left untouched here, whereas DecodeWithoutReplacement writes the
  // failure marker.
  if (aEncoding == UTF_8_ENCODING) {
    return BQ_ERROR_UDEC_ILLEGALINPUT;
  }
  return DecodeWithoutReplacement(aEncoding, src, aDst, valid);
}

bqresult encoding_encode_from_utf16(const Encoding** aEncoding, const char16_t* aSrc,
                                    size_t aLength, bqACString* aDst) {
  // The caller learns the real output encoding even if the conversion fails later: asking for
  // UTF-16LE reports UTF-8.
  const Encoding* output = (*aEncoding)->OutputEncoding();
  *aEncoding = output;
  std::unique_ptr<Encoder> encoder = output->NewEncoder();
  std::span<const char16_t> src =
      aLength ? std::span<const char16_t>(aSrc, aLength) : std::span<const char16_t>();
  // Leaves room for one numeric reference. Text with many can still outgrow it: ten U+2603 in
  // windows-1252 become ten times "&#9731;", 70 bytes, and the loop grows the buffer for the
  // unread units.
  std::optional<size_t> needed = encoder->MaxBufferLengthFromUtf16IfNoUnmappables(src.size());
  if (!needed || *needed > UINT32_MAX) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  bqresult rv;
  uint32_t capacity = aDst->OpenBulkWrite(*needed, 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  size_t read = 0, written = 0;
  bool hadReplacements = false;
  for (;;) {
    std::span<char> room(aDst->BulkWriteData() + written, capacity - written);
    // The one encoder serves each round, so a shift state or waiting surrogate survives a growth
    // step.
    EncodeResult result = encoder->EncodeFromUtf16(src.subspan(read), room, true);
    read += result.mRead;
    written += result.mWritten;
    hadReplacements |= result.mHadReplacements;
    if (result.mResult == CoderResult::InputEmpty) {
      aDst->CloseBulkWrite(uint32_t(written));
      return hadReplacements ? BQ_OK_HAD_REPLACEMENTS : BQ_OK;
    }
    if (!GrowBulkWrite(aDst, written,
                       encoder->MaxBufferLengthFromUtf16IfNoUnmappables(src.size() - read),
                       &capacity)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
}

const Encoding* xml_declaration_encoding(const uint8_t* aSrc, size_t aLength) {
  std::string_view text(reinterpret_cast<const char*>(aSrc), aSrc ? aLength : 0);
  // The match is exact and at the very start, so leading blanks or a byte-order mark give null.
  if (text.size() <= 5 || !text.starts_with("<?xml")) {
    return nullptr;
  }
  // Limits the search to the declaration, so an "encoding" later in the document is not picked up.
  // "<?xml>" has nothing between and gives null.
  size_t close = text.find('>', 5);
  if (close == std::string_view::npos || close == 5) {
    return nullptr;
  }
  std::string_view declaration = text.substr(5, close - 5);
  constexpr std::string_view kEncoding = "encoding";
  size_t after = std::string_view::npos;
  size_t previous = 0;
  // Jumps from one 'g' to the next and compares the eight bytes that end there. In ' encoding="x"'
  // the 'g' is at 8, so the match starts at 1 and after becomes 9. The first test keeps the
  // subtraction from wrapping when a 'g' comes early.
  for (size_t g = declaration.find('g'); g != std::string_view::npos;
       g = declaration.find('g', g + 1)) {
    if (g + 1 >= kEncoding.size() && g + 1 - kEncoding.size() >= previous &&
        declaration.substr(g + 1 - kEncoding.size(), kEncoding.size()) == kEncoding) {
      after = g + 1;
      break;
    }
    previous = g + 1;
  }
  if (after == std::string_view::npos) {
    return nullptr;
  }
  std::string_view rest = declaration.substr(after);
  auto skipBlanks = [&rest]() {
    // The cast keeps bytes from 0x80 up from comparing as negative and being skipped as blanks
    // where char is signed.
    while (!rest.empty() && uint8_t(rest.front()) < 0x21) {
      rest.remove_prefix(1);
    }
  };
  skipBlanks();
  if (rest.empty() || rest.front() != '=') {
    return nullptr;
  }
  rest.remove_prefix(1);
  skipBlanks();
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
    return nullptr;
  }
  // The label must close with the same kind of quote, and before the '>' found above.
  char quote = rest.front();
  rest.remove_prefix(1);
  size_t end = rest.find(quote);
  if (end == std::string_view::npos) {
    return nullptr;
  }
  std::string_view label = rest.substr(0, end);
  // ForLabel would trim blanks around the label, but here even those reject it: " utf-8" gives
  // null.
  for (char c : label) {
    if (uint8_t(c) < 0x21) {
      return nullptr;
    }
  }
  const Encoding* encoding = Encoding::ForLabel(label);
  // The declaration was just read as single ASCII bytes, so the document cannot really be UTF-16,
  // whatever it claims.
  if (encoding == UTF_16LE_ENCODING || encoding == UTF_16BE_ENCODING) {
    return UTF_8_ENCODING;
  }
  return encoding;
}

}  // extern "C"
