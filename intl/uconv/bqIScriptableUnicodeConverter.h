// Whole-string conversion between 16-bit text and an encoding, for script callers. Decoding keeps
// an incomplete trailing sequence for the next call until Finish; encoding writes "?" for
// unmappable characters. Plain reference count.
#ifndef INTL_UCONV_BQISCRIPTABLEUNICODECONVERTER_H_
#define INTL_UCONV_BQISCRIPTABLEUNICODECONVERTER_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIScriptableUnicodeConverter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xbeda5551, 0xc0e4, 0x4a21, {0x9f, 0xe2, 0xab, 0x5f, 0xcf, 0x82, 0xe3, 0x29}})

  virtual bqresult ConvertFromUnicode(const bqAString& aSrc, bqACString& aDst) = 0;
  // The bytes that end the encoded text; then both converters start afresh.
  virtual bqresult Finish(bqACString& aDst) = 0;
  virtual bqresult ConvertToUnicode(const bqACString& aSrc, bqAString& aDst) = 0;
  // The canonical name of the decoder's encoding; empty before a charset is set.
  virtual bqresult GetCharset(bqACString& aCharset) = 0;
  virtual bqresult SetCharset(const bqACString& aCharset) = 0;
  virtual bqresult GetIsInternal(bool* aIsInternal) = 0;
  virtual bqresult SetIsInternal(bool aIsInternal) = 0;

 protected:
  ~bqIScriptableUnicodeConverter() = default;
};

#endif  // INTL_UCONV_BQISCRIPTABLEUNICODECONVERTER_H_
