// The Encoding Standard's encodings and their streaming converters. Encodings are static
// objects compared by identity; labels are looked up with the standard's get-an-encoding. A
// Decoder or Encoder keeps the state of one stream between calls and is used by one thread at a
// time; the tables behind them are constant, so any number of converters run at once.
//
// Every conversion call takes a source and a destination span and reports how much of each it
// used. OutputFull asks for more room (call again with the rest of the source); with aLast the
// end of the stream is handled once the source is used up. The Max... functions give room that
// is always enough for a whole source of that length, or nothing when it does not fit in size_t.
#ifndef INTL_ENCODING_ENCODING_H_
#define INTL_ENCODING_ENCODING_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "intl/encoding/EncodingTables.h"

namespace halvane::encoding {

class Decoder;
class Encoder;

enum class EncodingId : uint8_t {
#define HALVANE_ENCODING_ID(ident, name) ident,
  HALVANE_ENCODING_LIST(HALVANE_ENCODING_ID)
#undef HALVANE_ENCODING_ID
};

class Encoding {
 public:
  // get-an-encoding: ASCII white space around the label is ignored, letters in any case.
  static const Encoding* ForLabel(std::string_view aLabel);
  // As ForLabel, but a label of the replacement encoding counts as unknown.
  static const Encoding* ForLabelNoReplacement(std::string_view aLabel);
  // A byte-order mark at the start of aBuffer: its encoding and length, or null and 0.
  static const Encoding* ForBom(std::span<const uint8_t> aBuffer, size_t* aBomLength);
  static const Encoding* ForId(EncodingId aId);

  EncodingId Id() const { return mId; }
  // The canonical name ("UTF-8", "Shift_JIS", "windows-1252").
  std::string_view Name() const;
  // Whether ASCII bytes always stand for ASCII characters (not UTF-16, replacement, ISO-2022-JP).
  bool IsAsciiCompatible() const;
  bool IsSingleByte() const;
  // The encoding an encoder writes: UTF-8 for UTF-16LE, UTF-16BE and replacement.
  const Encoding* OutputEncoding() const;

  // Decoders that sniff a byte-order mark (any of the three selects its encoding and is
  // removed), that remove only this encoding's own mark, or that decode every byte as it is.
  std::unique_ptr<Decoder> NewDecoder() const;
  std::unique_ptr<Decoder> NewDecoderWithBomRemoval() const;
  std::unique_ptr<Decoder> NewDecoderWithoutBomHandling() const;
  // An encoder of OutputEncoding().
  std::unique_ptr<Encoder> NewEncoder() const;

  constexpr explicit Encoding(EncodingId aId) : mId(aId) {}
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

 private:
  EncodingId mId;
};

#define HALVANE_ENCODING_CONSTANT(ident, name) extern const Encoding* const ident##_ENCODING;
HALVANE_ENCODING_LIST(HALVANE_ENCODING_CONSTANT)
#undef HALVANE_ENCODING_CONSTANT

enum class CoderResult : uint8_t {
  InputEmpty,  // the source is used up (and with aLast, the end of the stream handled)
  OutputFull,  // call again with more room
  Malformed,   // decoding without replacement met malformed input
  Unmappable,  // encoding without replacement met a character the encoding cannot write
};

struct DecodeResult {
  CoderResult mResult;
  size_t mRead;
  size_t mWritten;
  bool mHadReplacements;
};

struct EncodeResult {
  CoderResult mResult;
  size_t mRead;
  size_t mWritten;
  bool mHadReplacements;
  char32_t mUnmappable;  // with CoderResult::Unmappable: the character, already consumed
};

class Decoder {
 public:
  enum class BomHandling : uint8_t { Sniff, Remove, None };
  Decoder(const Encoding* aEncoding, BomHandling aBom);

  // The encoding being decoded; after a sniffed byte-order mark, the mark's encoding.
  const Encoding* GetEncoding() const;

  std::optional<size_t> MaxUtf16BufferLength(size_t aByteLength) const;
  std::optional<size_t> MaxUtf8BufferLength(size_t aByteLength) const;
  std::optional<size_t> MaxUtf8BufferLengthWithoutReplacement(size_t aByteLength) const {
    return MaxUtf8BufferLength(aByteLength);
  }

  // With replacement malformed input becomes U+FFFD and mHadReplacements is set.
  DecodeResult DecodeToUtf16(std::span<const uint8_t> aSrc, std::span<char16_t> aDst, bool aLast);
  DecodeResult DecodeToUtf16WithoutReplacement(std::span<const uint8_t> aSrc,
                                               std::span<char16_t> aDst, bool aLast);
  DecodeResult DecodeToUtf8(std::span<const uint8_t> aSrc, std::span<char> aDst, bool aLast);
  DecodeResult DecodeToUtf8WithoutReplacement(std::span<const uint8_t> aSrc, std::span<char> aDst,
                                              bool aLast);

  // The state of one stream; see Decoder.cpp.
  struct State;
  ~Decoder();

 private:
  template <class Sink>
  DecodeResult Run(std::span<const uint8_t> aSrc, Sink& aSink, bool aLast, bool aReplace);

  std::unique_ptr<State> mState;
};

class Encoder {
 public:
  explicit Encoder(const Encoding* aEncoding);
  ~Encoder();

  const Encoding* GetEncoding() const { return mEncoding; }

  // Room for aUnits of UTF-16 when every character is mappable (with the bytes that end the
  // stream). The IfNoUnmappables form adds room for one numeric character reference, so that a
  // caller growing its buffer by it for the rest of the input always makes progress.
  std::optional<size_t> MaxBufferLengthFromUtf16WithoutReplacement(size_t aUnits) const;
  std::optional<size_t> MaxBufferLengthFromUtf16IfNoUnmappables(size_t aUnits) const {
    std::optional<size_t> length = MaxBufferLengthFromUtf16WithoutReplacement(aUnits);
    if (!length || *length > SIZE_MAX - kMaxReferenceLength) return std::nullopt;
    return *length + kMaxReferenceLength;
  }
  // "&#1114111;" after an escape back to ASCII.
  static constexpr size_t kMaxReferenceLength = 16;

  // Lone surrogates are encoded as U+FFFD. With replacement an unmappable character becomes
  // "&#" decimal digits ";" (never split across calls); without, the call stops after it with
  // CoderResult::Unmappable.
  EncodeResult EncodeFromUtf16(std::span<const char16_t> aSrc, std::span<char> aDst, bool aLast);
  EncodeResult EncodeFromUtf16WithoutReplacement(std::span<const char16_t> aSrc,
                                                 std::span<char> aDst, bool aLast);

 private:
  EncodeResult Run(std::span<const char16_t> aSrc, std::span<char> aDst, bool aLast, bool aReplace);
  struct Bytes;
  // Puts the bytes of aCodePoint (or of the end of the stream, for kEndOfStream) into aOut;
  // false when the character is unmappable (aOut may then hold a state change to write first).
  bool EncodeOne(char32_t aCodePoint, Bytes& aOut);

  const Encoding* mEncoding;
  char16_t mHighSurrogate = 0;  // a high surrogate waiting for its pair across calls
  uint8_t mIso2022State = 0;    // ISO-2022-JP: 0 ASCII, 1 Roman, 2 jis0208
};

// The length of the longest prefix of aBytes that is valid UTF-8 (ending at a character end).
size_t Utf8ValidUpTo(std::span<const uint8_t> aBytes);
// The length of the ASCII prefix of aBytes.
size_t AsciiValidUpTo(std::span<const uint8_t> aBytes);
// As AsciiValidUpTo, but ESC, SO and SI end the prefix too (ISO-2022-JP's safe bytes).
size_t Iso2022JpAsciiValidUpTo(std::span<const uint8_t> aBytes);

}  // namespace halvane::encoding

#endif  // INTL_ENCODING_ENCODING_H_
