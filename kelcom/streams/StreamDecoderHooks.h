// Decoders for the converter input stream beyond its own UTF-8 and UTF-16: the encoding
// converters install a factory at start-up that makes a decoder for any encoding label. Until
// then (and for labels the factory does not know) a label other than UTF-8 or UTF-16 gives
// BQ_ERROR_UCONV_NOCONV. The factory is installed before streams are created on other threads.
#ifndef KELCOM_STREAMS_STREAMDECODERHOOKS_H_
#define KELCOM_STREAMS_STREAMDECODERHOOKS_H_

#include <stdint.h>

#include "kelcom/streams/TextDecoder.h"

namespace halvane {

// One stream's decoder: byte-order-mark sniffing, state kept between calls, used by one thread.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Worst-case number of units that aByteCount bytes may decode to in one Decode call.
  virtual bool MaxUTF16Length(uint32_t aByteCount, uint32_t* aUnits) const = 0;
  // As detail::TextDecoder::Decode.
  virtual detail::DecodeResult Decode(const uint8_t* aSrc, uint32_t aSrcLength, char16_t* aDst,
                                      uint32_t aDstCapacity, bool aLast,
                                      detail::DecodeMode aMode) = 0;
};

// A new decoder (owned by the caller) for the encoding aLabel names, or null when it names none.
using NewStreamDecoderFn = StreamDecoder* (*)(const char* aLabel);

// Installs (or, with null, removes) the factory.
void SetStreamDecoderFactory(NewStreamDecoderFn aFactory);
NewStreamDecoderFn GetStreamDecoderFactory();

// Installs aFactory for a scope and puts the previous one back.
class ScopedStreamDecoderFactory {
 public:
  explicit ScopedStreamDecoderFactory(NewStreamDecoderFn aFactory)
      : mSaved(GetStreamDecoderFactory()) {
    SetStreamDecoderFactory(aFactory);
  }
  ~ScopedStreamDecoderFactory() { SetStreamDecoderFactory(mSaved); }
  ScopedStreamDecoderFactory(const ScopedStreamDecoderFactory&) = delete;
  ScopedStreamDecoderFactory& operator=(const ScopedStreamDecoderFactory&) = delete;

 private:
  NewStreamDecoderFn mSaved;
};

}  // namespace halvane

#endif  // KELCOM_STREAMS_STREAMDECODERHOOKS_H_
