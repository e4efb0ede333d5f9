// Conversion of the line breaks of 8-bit and 16-bit text from one convention to another, into
// a new buffer or in place. A length of kLinebreakMeasure converts the terminated text together
// with its terminator (which stays at the end and is counted in the output length).
//
//   int32_t length;
//   char* unix = ConvertLineBreaks8(text, LinebreakType::kAny, LinebreakType::kUnix,
//                                   kLinebreakMeasure, &length);
//   free(unix);
#ifndef KELCOM_ENCODING_BQLINEBREAKCONVERTER_H_
#define KELCOM_ENCODING_BQLINEBREAKCONVERTER_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

enum class LinebreakType : uint8_t {
  // As a source only: CR LF, a lone LF and a lone CR are each one break.
  kAny = 0,
  kPlatform = 1,  // CR LF
  kContent = 2,   // LF
  kNet = 3,       // CR LF
  kMac = 4,       // CR
  kUnix = 5,      // LF
  kWindows = 6,   // CR LF
  kSpace = 7,     // a space
};

inline constexpr int32_t kLinebreakMeasure = -1;

// New buffers come from malloc (free them with free); null for null text, an invalid type or
// allocation failure. *aOutLength (when given) receives the converted length.
char* ConvertLineBreaks8(const char* aSrc, LinebreakType aSrcBreaks, LinebreakType aDestBreaks,
                         int32_t aSrcLength = kLinebreakMeasure, int32_t* aOutLength = nullptr);
char16_t* ConvertLineBreaks16(const char16_t* aSrc, LinebreakType aSrcBreaks,
                              LinebreakType aDestBreaks, int32_t aSrcLength = kLinebreakMeasure,
                              int32_t* aOutLength = nullptr);

// Converts in place when both breaks are one character; otherwise *aIoBuffer is pointed at a new
// buffer from malloc and the old one stays the caller's to free.
bqresult ConvertLineBreaksInPlace8(char** aIoBuffer, LinebreakType aSrcBreaks,
                                   LinebreakType aDestBreaks,
                                   int32_t aSrcLength = kLinebreakMeasure,
                                   int32_t* aOutLength = nullptr);
bqresult ConvertLineBreaksInPlace16(char16_t** aIoBuffer, LinebreakType aSrcBreaks,
                                    LinebreakType aDestBreaks,
                                    int32_t aSrcLength = kLinebreakMeasure,
                                    int32_t* aOutLength = nullptr);

bqresult ConvertStringLineBreaks(bqAString& aString, LinebreakType aSrcBreaks,
                                 LinebreakType aDestBreaks);

#endif  // KELCOM_ENCODING_BQLINEBREAKCONVERTER_H_
