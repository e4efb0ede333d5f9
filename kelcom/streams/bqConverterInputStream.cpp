/*
 * Turns a byte stream into UTF-16 text that callers read as units, segments, strings or lines.
 * Init picks a decoder by label and must succeed before anything can be read. The read methods
 * drain one shared character buffer and call Fill when it is empty; Fill pulls bytes from the
 * source, decodes them and records the outcome that the readers return. ReadLine sits on top of
 * Read and keeps a second buffer of its own. Close drops the source, the decoder and all buffers,
 * after which reads report a closed stream.
 */
#include "kelcom/streams/bqConverterInputStream.h"

#include <string.h>

#include <atomic>
#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/StreamDecoderHooks.h"
#include "kelcom/streams/TextDecoder.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"

namespace halvane {

namespace {
// Atomic because it is the one piece of state shared by all streams. Init loads it once, so a new
// factory affects later Init calls and leaves decoders already made alone.
std::atomic<NewStreamDecoderFn> sStreamDecoderFactory{nullptr};
}  // namespace

void SetStreamDecoderFactory(NewStreamDecoderFn aFactory) { sStreamDecoderFactory.store(aFactory); }
NewStreamDecoderFn GetStreamDecoderFactory() { return sStreamDecoderFactory.load(); }

namespace {

constexpr uint32_t kDefaultBufferSize = 8192;
constexpr uint32_t kLineBufferSize = 4096;

// The units ReadLine has taken from the stream but not handed out yet.
struct LineBuffer {
  char16_t mUnits[kLineBufferSize];
  uint32_t mStart = 0;
  uint32_t mEnd = 0;
};

// Holds no lock around its buffers and offsets, so calls on one stream must not overlap.
class bqConverterInputStream final : public bqIConverterInputStream,
                                     public bqIUnicharLineInputStream {
  BQ_DECL_ISUPPORTS
 public:
  bqConverterInputStream() = default;

  bqresult Init(bqIInputStream* aStream, const char* aCharset, int32_t aBufferSize,
                char16_t aReplacementChar) override;
  bqresult Read(char16_t* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteUnicharSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult ReadString(uint32_t aCount, bqAString& aString, uint32_t* aReadCount) override;
  bqresult Close() override;
  bqresult ReadLine(bqAString& aLine, bool* aMore) override;

 private:
  ~bqConverterInputStream() { delete mLineBuffer; }

  uint32_t Unread() const { return mUnicharDataLength - mUnicharDataOffset; }
  // Decodes the next bytes into the character buffer; the number of units made readable.
  uint32_t Fill();
  bool RefillLineBuffer(bqresult* aResult);
  bool DecoderExists() const { return mExternalDecoder || mDecoder.Exists(); }
  void StopDecoder() {
    mExternalDecoder.reset();
    mDecoder.Stop();
  }

  detail::TextDecoder mDecoder;  // Exists() is false before Init and after the end of input
  // The installed factory's decoder, for the encodings other than UTF-8 and UTF-16.
  std::unique_ptr<StreamDecoder> mExternalDecoder;
  // Its length is the number of bytes held for decoding, whereas mUnicharData keeps a fixed length
  // as output room and mUnicharDataLength says how much of it is text.
  bqTArray<uint8_t> mByteData;
  bqTArray<char16_t> mUnicharData;
  RefPtr<bqIInputStream> mInput;
  // Outcome of the latest Fill. A failure other than BQ_BASE_STREAM_WOULD_BLOCK stays until the
  // next Init.
  bqresult mLastResult = BQ_OK;
  // Bytes at the end of mByteData that the decoder has not consumed; the next Fill offers them
  // again.
  uint32_t mLeftOverBytes = 0;
  // Never exceeds mUnicharDataLength, or the subtraction in Unread would wrap.
  uint32_t mUnicharDataOffset = 0;
  uint32_t mUnicharDataLength = 0;
  bool mErrorsAreFatal = false;
  // Created by the first ReadLine. The other read methods do not look in it, so after a ReadLine
  // they continue behind up to 4096 units that only ReadLine can still return.
  LineBuffer* mLineBuffer = nullptr;
};

BQ_IMPL_ISUPPORTS(bqConverterInputStream, bqIConverterInputStream, bqIUnicharInputStream,
                  bqIUnicharLineInputStream)

bqresult bqConverterInputStream::Init(bqIInputStream* aStream, const char* aCharset,
                                      int32_t aBufferSize, char16_t aReplacementChar) {
  // Cleared first and set again only at the end, so a failed Init leaves a stream whose reads
  // report BQ_BASE_STREAM_CLOSED.
  mInput = nullptr;
  mByteData.ClearAndRelease();
  mUnicharData.ClearAndRelease();
  mLastResult = BQ_OK;
  mLeftOverBytes = 0;
  mUnicharDataOffset = 0;
  mUnicharDataLength = 0;
  // Units that ReadLine took from the previous source must not reach the new one's lines.
  if (mLineBuffer) {
    mLineBuffer->mStart = mLineBuffer->mEnd = 0;
  }

  StopDecoder();
  const char* label = aCharset ? aCharset : "UTF-8";
  const detail::TextEncoding encoding = detail::LookUpEncodingLabel(label);
  // The built-in decoder takes precedence; the factory is asked only about labels it does not
  // handle. The stream owns what the factory returns, and null means the label is unsupported.
  if (encoding != detail::TextEncoding::None) {
    mDecoder.Start(encoding);
  } else if (NewStreamDecoderFn factory = GetStreamDecoderFactory()) {
    mExternalDecoder.reset(factory(label));
  }
  if (!DecoderExists()) {
    return BQ_ERROR_UCONV_NOCONV;
  }

  uint32_t byteCapacity = kDefaultBufferSize;
  uint32_t unitCapacity = kDefaultBufferSize;
  // A positive size sets the byte buffer and derives a character buffer for the worst case. Zero
  // or less keeps 8192 for both, which still works because Decode stops when its output is nearly
  // full and the rest stays in mLeftOverBytes.
  if (aBufferSize > 0) {
    byteCapacity = uint32_t(aBufferSize);
    bool fits = mExternalDecoder ? mExternalDecoder->MaxUTF16Length(byteCapacity, &unitCapacity)
                                 : detail::TextDecoder::MaxUTF16Length(byteCapacity, &unitCapacity);
    if (!fits) {
      StopDecoder();
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  if (!mByteData.SetCapacity(byteCapacity, fallible) ||
      !mUnicharData.SetCapacity(unitCapacity, fallible)) {
    mByteData.ClearAndRelease();
    mUnicharData.ClearAndRelease();
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Fill passes this length to Decode as the output capacity, so it must be set before the first
  // read.
  mUnicharData.SetLength(unitCapacity);
  mInput = aStream;
  // The replacement character serves only as a switch: any value but ERRORS_ARE_FATAL selects
  // Replace mode, and the character itself is not passed to the decoder.
  mErrorsAreFatal = aReplacementChar == ERRORS_ARE_FATAL;
  return BQ_OK;
}

// Overwrites the character buffer, so call it only when Unread() is 0. A return of 0 with
// mLastResult still BQ_OK means the end of input.
uint32_t bqConverterInputStream::Fill() {
  if (!mInput) {
    mLastResult = BQ_BASE_STREAM_CLOSED;
    return 0;
  }
  // A source that had nothing yet is asked again; any other failure is final.
  if (BQ_FAILED(mLastResult) && mLastResult != BQ_BASE_STREAM_WOULD_BLOCK) {
    return 0;
  }
  mLastResult = BQ_OK;
  mUnicharDataOffset = 0;
  mUnicharDataLength = 0;
  // Loops because a pass may consume bytes and produce no units, for instance when it gets just a
  // byte-order mark or the first byte of a longer sequence. Returning 0 then would look like the
  // end.
  while (DecoderExists()) {
    uint32_t newBytes = 0;
    const bqresult rv = BQ_FillArray(mByteData, mInput, mLeftOverBytes, &newBytes);
    if (BQ_FAILED(rv)) {
      mLastResult = rv;
      // Everything still in the array counts as left over, so a retry after
      // BQ_BASE_STREAM_WOULD_BLOCK loses no bytes.
      mLeftOverBytes = mByteData.Length();
      return 0;
    }
    // A successful read of no bytes marks the end of the source, and tells the decoder to treat an
    // incomplete sequence as malformed.
    const bool last = newBytes == 0;
    const detail::DecodeMode mode =
        mErrorsAreFatal ? detail::DecodeMode::Fatal : detail::DecodeMode::Replace;
    const detail::DecodeResult result =
        mExternalDecoder
            ? mExternalDecoder->Decode(mByteData.Elements(), mByteData.Length(),
                                       mUnicharData.Elements(), mUnicharData.Length(), last, mode)
            : mDecoder.Decode(mByteData.Elements(), mByteData.Length(), mUnicharData.Elements(),
                              mUnicharData.Length(), last, mode);
    mLeftOverBytes = mByteData.Length() - result.mRead;
    mUnicharDataLength = result.mWritten;
    // Tested instead of last, since a last pass may run out of output room first. The decoder then
    // stays, and the next Fill carries on with the remaining bytes.
    if (result.mFinished) {
      StopDecoder();
    }
    if (result.mMalformed) {
      // The units ahead of the bad bytes are still handed out; every read after them fails.
      StopDecoder();
      mLastResult = BQ_ERROR_ILLEGAL_INPUT;
      return mUnicharDataLength;
    }
    if (mUnicharDataLength > 0) {
      break;
    }
  }
  return mUnicharDataLength;
}

bqresult bqConverterInputStream::Read(char16_t* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  uint32_t unread = Unread();
  // One call refills at most once and only from empty, so a short count is normal. A failure is
  // returned only when there are no units to hand out.
  if (unread == 0) {
    unread = Fill();
    if (unread == 0) {
      *aReadCount = 0;
      return mLastResult;
    }
  }
  const uint32_t count = aCount < unread ? aCount : unread;
  if (count) {
    memcpy(aBuf, mUnicharData.Elements() + mUnicharDataOffset, count * sizeof(char16_t));
  }
  mUnicharDataOffset += count;
  *aReadCount = count;
  return BQ_OK;
}

bqresult bqConverterInputStream::ReadSegments(bqWriteUnicharSegmentFun aWriter, void* aClosure,
                                              uint32_t aCount, uint32_t* aReadCount) {
  uint32_t unread = Unread();
  if (unread == 0) {
    unread = Fill();
    if (unread == 0) {
      *aReadCount = 0;
      return mLastResult;
    }
  }
  uint32_t offered = aCount < unread ? aCount : unread;
  uint32_t total = 0;
  while (offered > 0) {
    uint32_t taken = 0;
    // Here total is the offset of this segment within the current call, not within the stream.
    const bqresult rv = aWriter(this, aClosure, mUnicharData.Elements() + mUnicharDataOffset, total,
                                offered, &taken);
    // A writer that takes nothing would be offered the same units for ever.
    if (BQ_FAILED(rv) || taken == 0) {
      break;
    }
    // Guards the offsets against a writer that claims too much: with 10 offered and 12 claimed, 10
    // are counted, so offered cannot wrap below zero.
    if (taken > offered) {
      taken = offered;
    }
    mUnicharDataOffset += taken;
    total += taken;
    offered -= taken;
  }
  *aReadCount = total;
  return BQ_OK;
}

bqresult bqConverterInputStream::ReadString(uint32_t aCount, bqAString& aString,
                                            uint32_t* aReadCount) {
  uint32_t unread = Unread();
  if (unread == 0) {
    unread = Fill();
    if (unread == 0) {
      aString.Truncate();
      *aReadCount = 0;
      return mLastResult;
    }
  }
  const uint32_t count = aCount < unread ? aCount : unread;
  aString.AssignChars(mUnicharData.Elements() + mUnicharDataOffset, count);
  mUnicharDataOffset += count;
  *aReadCount = count;
  return BQ_OK;
}

bqresult bqConverterInputStream::Close() {
  // The source's own result is returned, but the stream is torn down whatever it says. A second
  // Close finds no source and returns BQ_OK.
  const bqresult rv = mInput ? mInput->Close() : BQ_OK;
  delete mLineBuffer;
  mLineBuffer = nullptr;
  mInput = nullptr;
  StopDecoder();
  mByteData.ClearAndRelease();
  mUnicharData.ClearAndRelease();
  mLeftOverBytes = 0;
  mUnicharDataOffset = 0;
  mUnicharDataLength = 0;
  return rv;
}

// Reads the next run of units into the line buffer; false when nothing came (*aResult says
// whether that is the end or a failure).
bool bqConverterInputStream::RefillLineBuffer(bqresult* aResult) {
  uint32_t read = 0;
  *aResult = Read(mLineBuffer->mUnits, kLineBufferSize, &read);
  // The old run is overwritten, so callers refill only when mStart has reached mEnd.
  mLineBuffer->mStart = 0;
  mLineBuffer->mEnd = BQ_SUCCEEDED(*aResult) ? read : 0;
  return mLineBuffer->mEnd > 0;
}

bqresult bqConverterInputStream::ReadLine(bqAString& aLine, bool* aMore) {
  aLine.Truncate();
  if (!mLineBuffer) {
    mLineBuffer = new LineBuffer();
  }
  LineBuffer& buffer = *mLineBuffer;
  bqresult rv = BQ_OK;
  for (;;) {
    // Input that ends without a line break gets here with the last line already in aLine, so aMore
    // is false although aLine may hold text.
    if (buffer.mStart == buffer.mEnd && !RefillLineBuffer(&rv)) {
      *aMore = false;
      return rv;
    }
    const char16_t* units = buffer.mUnits;
    uint32_t end = buffer.mStart;
    while (end < buffer.mEnd && units[end] != u'\r' && units[end] != u'\n') {
      ++end;
    }
    aLine.AppendChars(units + buffer.mStart, end - buffer.mStart);
    // No break in this run: the line goes on in the next one, so its length is not bounded by
    // kLineBufferSize.
    if (end == buffer.mEnd) {
      buffer.mStart = end;
      continue;
    }
    // Copied out because the refill below overwrites the units.
    const char16_t brk = units[end];
    buffer.mStart = end + 1;
    // The other half of a CR LF or LF CR pair may be the first unit of the next run.
    if (buffer.mStart == buffer.mEnd && !RefillLineBuffer(&rv)) {
      *aMore = false;
      return rv;
    }
    const char16_t partner = brk == u'\r' ? u'\n' : u'\r';
    // Only the opposite character completes a pair. "a\r\nb" gives "a" and "b", while "a\n\nb"
    // gives "a", an empty line and "b".
    if (buffer.mUnits[buffer.mStart] == partner) {
      ++buffer.mStart;
    }
    *aMore = true;
    return BQ_OK;
  }
}

}  // namespace

bqresult CreateConverterInputStream(const bqIID& aIID, void** aResult) {
  // The local reference keeps the object alive through QueryInterface and is dropped on return, so
  // an unsupported interface leaves nothing behind. The caller still has to call Init.
  RefPtr<bqConverterInputStream> stream = new bqConverterInputStream();
  return stream->QueryInterface(aIID, aResult);
}

static bqresult NewConverterInputStream(bqIInputStream* aStream, const char* aCharset,
                                        int32_t aBufferSize, char16_t aReplacementChar,
                                        bqIUnicharInputStream** aResult) {
  *aResult = nullptr;
  // On failure the reference held here frees the stream and the caller's pointer stays null; on
  // success forget() hands that reference to the caller.
  RefPtr<bqConverterInputStream> stream = new bqConverterInputStream();
  const bqresult rv = stream->Init(aStream, aCharset, aBufferSize, aReplacementChar);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = static_cast<bqIConverterInputStream*>(stream.forget());
  return BQ_OK;
}

bqresult NewUTF8ConverterInputStream(bqIInputStream* aStream, bqIUnicharInputStream** aResult) {
  return NewConverterInputStream(aStream, "UTF-8", int32_t(kDefaultBufferSize),
                                 bqIConverterInputStream::ERRORS_ARE_FATAL, aResult);
}

}  // namespace halvane

bqresult BQ_NewUnicharInputStream(bqIInputStream* aStream, bqIUnicharInputStream** aResult) {
  // Malformed input ends the reads with BQ_ERROR_ILLEGAL_INPUT instead of being replaced. UTF-8 is
  // only the starting choice, as a byte-order mark in the input overrides it.
  return halvane::NewConverterInputStream(aStream, "UTF-8", 8192,
                                          bqIConverterInputStream::ERRORS_ARE_FATAL, aResult);
}
