// Gives the converter input stream of kelcom/streams decoders for every Encoding Standard label
// (a label of the replacement encoding counts as unknown). Installed once at start-up.
#ifndef INTL_ENCODING_STREAMDECODERS_H_
#define INTL_ENCODING_STREAMDECODERS_H_

#include "kelcom/streams/StreamDecoderHooks.h"

namespace halvane::encoding {

// The factory itself: a decoder with byte-order-mark sniffing, or null for an unknown label.
StreamDecoder* NewStreamDecoder(const char* aLabel);

inline void InstallStreamDecoderFactory() { SetStreamDecoderFactory(NewStreamDecoder); }

}  // namespace halvane::encoding

#endif  // INTL_ENCODING_STREAMDECODERS_H_
