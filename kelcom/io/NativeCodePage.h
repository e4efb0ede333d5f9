// Conversions between the engine's strings and 8-bit text in the system's ANSI code page (the
// "native" charset of Windows interfaces).
#ifndef KELCOM_IO_NATIVECODEPAGE_H_
#define KELCOM_IO_NATIVECODEPAGE_H_

#include "kelcom/strings/bqString.h"

class bqIFile;

// Text the code page cannot decode gives an empty output and still succeeds.
bqresult ConvertNativeCodePageToWide(const bqACString& aInput, bqAString& aOutput);
// Characters the code page cannot represent become '_'.
bqresult ConvertWideToNativeCodePage(const bqAString& aInput, bqACString& aOutput);
// The file's path in UTF-8 (empty for a file without one).
bqCString ConvertUTF16ToUTF8String(bqIFile* aFile);

#endif  // KELCOM_IO_NATIVECODEPAGE_H_
