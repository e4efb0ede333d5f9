// A character stream over a byte stream, decoding UTF-8 (a leading byte-order mark selects UTF-8,
// UTF-16LE or UTF-16BE and is not delivered). Malformed input is fatal: the units decoded ahead
// of it are still delivered, then every read fails with BQ_ERROR_UDEC_ILLEGALINPUT.
#ifndef KELCOM_DS_UTF8CONVERTERSTREAM_H_
#define KELCOM_DS_UTF8CONVERTERSTREAM_H_

#include <stdint.h>

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/streams/bqIInputStream.h"

namespace halvane::ds_detail {

// Consumes up to aCount units at aSegment (aToOffset units were taken before in this call) and
// stores how many it took; a failure or 0 taken ends the ReadSegments call.
using UnicharSegmentWriter = bqresult (*)(void* aClosure, const char16_t* aSegment,
                                          uint32_t aToOffset, uint32_t aCount,
                                          uint32_t* aWriteCount);

class UTF8ConverterStream {
 public:
  // aBufferSize bytes are read from the source at a time.
  UTF8ConverterStream(bqIInputStream* aSource, uint32_t aBufferSize);
  ~UTF8ConverterStream();
  UTF8ConverterStream(const UTF8ConverterStream&) = delete;
  UTF8ConverterStream& operator=(const UTF8ConverterStream&) = delete;

  // Offers the decoded units, at most aCount, to aWriter. 0 units read with success is the end
  // of the input; otherwise the source's failure or BQ_ERROR_UDEC_ILLEGALINPUT.
  bqresult ReadSegments(UnicharSegmentWriter aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount);

 private:
  enum class Encoding { Unknown, UTF8, UTF16LE, UTF16BE };

  // Refills the unit buffer; the number of units now readable.
  uint32_t Fill();
  // Decodes mBytes[0, mByteLength) into mUnits; keeps an incomplete tail unless aLast.
  void Decode(bool aLast);

  bqCOMPtr<bqIInputStream> mSource;
  bqTArray<uint8_t> mBytes;
  uint32_t mByteLength = 0;
  bqTArray<char16_t> mUnits;
  uint32_t mUnitOffset = 0;
  uint32_t mUnitLength = 0;
  Encoding mEncoding = Encoding::Unknown;
  bool mEnded = false;
  bool mMalformed = false;
  bqresult mLastResult = BQ_OK;
};

// The character stream that property files are read through: UTF-8 with an 8192-unit buffer.
bqresult NewUTF8ConverterInputStream(bqIInputStream* aSource,
                                     std::unique_ptr<UTF8ConverterStream>* aResult);

}  // namespace halvane::ds_detail

#endif  // KELCOM_DS_UTF8CONVERTERSTREAM_H_
