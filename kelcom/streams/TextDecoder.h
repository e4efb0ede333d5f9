// The byte-to-UTF-16 decoders behind the converter input stream: UTF-8 and UTF-16LE/BE, with
// byte-order-mark sniffing, fed one buffer at a time. A decoder keeps an incomplete sequence
// from one buffer to the next, so input split anywhere decodes as it does whole.
#ifndef KELCOM_STREAMS_TEXTDECODER_H_
#define KELCOM_STREAMS_TEXTDECODER_H_

#include <stdint.h>

namespace halvane::detail {

enum class TextEncoding : uint8_t { None, UTF8, UTF16LE, UTF16BE };

// Fatal stops at the first malformed sequence; Replace writes U+FFFD for each maximal
// malformed subpart and goes on.
enum class DecodeMode : uint8_t { Fatal, Replace };

struct DecodeResult {
  uint32_t mRead = 0;       // bytes consumed
  uint32_t mWritten = 0;    // units written
  bool mMalformed = false;  // fatal mode only: decoding stopped at malformed input
  bool mFinished = false;   // the last input is consumed and the decoder has flushed
};

// The encoding that an encoding label names (ASCII case-insensitive, surrounding ASCII
// whitespace ignored); None for labels this decoder does not handle.
TextEncoding LookUpEncodingLabel(const char* aLabel);

class TextDecoder {
 public:
  // Worst-case number of units that aByteCount bytes may decode to in one Decode call.
  static bool MaxUTF16Length(uint32_t aByteCount, uint32_t* aUnits);

  // Starts a new decoder for aEncoding; a byte-order mark at the start of the input overrides it.
  void Start(TextEncoding aEncoding);
  // Drops the decoder: Exists() becomes false.
  void Stop() { mEncoding = TextEncoding::None; }
  bool Exists() const { return mEncoding != TextEncoding::None; }

  // Decodes aSrc into aDst (room for aDstCapacity units) until the input is used up or the
  // output is nearly full; unconsumed bytes are to be offered again. With aLast, an incomplete
  // sequence at the end is malformed.
  DecodeResult Decode(const uint8_t* aSrc, uint32_t aSrcLength, char16_t* aDst,
                      uint32_t aDstCapacity, bool aLast, DecodeMode aMode);

 private:
  void Step(uint8_t aByte);
  void ResetUTF8();
  // Decodes whole UTF-8 sequences from aSrc[aIndex] on; the index of the first byte left.
  uint32_t DecodeWholeUTF8(const uint8_t* aSrc, uint32_t aIndex, uint32_t aLength,
                           uint32_t aDstCapacity);
  void StepUTF8(uint8_t aByte);
  void StepUTF16(uint8_t aByte);
  void UTF16Unit(uint16_t aUnit);
  void Sniff(uint8_t aByte);
  void EndSniffing(TextEncoding aEncoding, bool aReplay);
  void Flush();
  void Emit(uint32_t aCodePoint);
  void Error();

  TextEncoding mEncoding = TextEncoding::None;
  TextEncoding mLabelEncoding = TextEncoding::None;
  bool mSniffing = false;
  bool mMalformed = false;
  uint8_t mSniffed[3] = {};
  uint8_t mSniffedLength = 0;
  // UTF-8 state.
  uint32_t mCodePoint = 0;
  uint8_t mBytesSeen = 0;
  uint8_t mBytesNeeded = 0;
  uint8_t mLowerBoundary = 0x80;
  uint8_t mUpperBoundary = 0xBF;
  // UTF-16 state.
  int16_t mLeadByte = -1;
  uint16_t mLeadSurrogate = 0;
  // The output of the current Decode call.
  DecodeMode mMode = DecodeMode::Fatal;
  char16_t* mOut = nullptr;
  uint32_t mOutLength = 0;
};

}  // namespace halvane::detail

#endif  // KELCOM_STREAMS_TEXTDECODER_H_
