// bqIMIMEHeaderParam: reads one named parameter out of a structured header value (Content-Type,
// Content-Disposition) and decodes it into text: quoted strings, extended values
// (charset'language'percent-bytes), numbered continuations and encoded words
// ("=?charset?Q|B?text?="). Out C strings are allocated with the string allocator and owned by the
// caller (free()).
#ifndef VAZAZAR_MIME_BQIMIMEHEADERPARAM_H_
#define VAZAZAR_MIME_BQIMIMEHEADERPARAM_H_

#include "kelcom/containers/bqID.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqTSubstring.h"

#define BQ_MIMEHEADERPARAM_CONTRACTID "@halvane/network/mime-hdrparam;1"

class bqIMIMEHeaderParam : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9c9252a1, 0xfdaf, 0x40a2, {0x9c, 0x2b, 0xa3, 0xdc, 0x45, 0xe2, 0x8d, 0xde}})

  // The decoded value of aParamName (the first field when aParamName is null or empty). A
  // non-empty aFallbackCharset is tried on the UTF-8 result; aTryLocaleCharset reads bytes that
  // are not UTF-8 in the system code page, else they are read as Latin-1. aLang may be null.
  virtual bqresult GetParameter(const bqACString& aHeaderVal, const char* aParamName,
                                const bqACString& aFallbackCharset, bool aTryLocaleCharset,
                                char** aLang, bqAString& aResult) = 0;
  virtual bqresult GetParameterHTTP(const bqACString& aHeaderVal, const char* aParamName,
                                    const bqACString& aFallbackCharset, bool aTryLocaleCharset,
                                    char** aLang, bqAString& aResult) = 0;
  // A "utf-8'language'percent-bytes" value.
  virtual bqresult DecodeRFC5987Param(const bqACString& aParamVal, bqACString& aLang,
                                      bqAString& aResult) = 0;
  // The raw bytes of the parameter with the charset and language it declared (null when none).
  virtual bqresult GetParameterInternal(const bqACString& aHeaderVal, const char* aParamName,
                                        char** aCharset, char** aLang, char** aResult) = 0;
  // Decodes the encoded words of a whole header into UTF-8.
  virtual bqresult DecodeRFC2047Header(const char* aHeaderVal, const char* aDefaultCharset,
                                       bool aOverrideCharset, bool aEatContinuations,
                                       bqACString& aResult) = 0;
  // Decodes a raw parameter value (from GetParameterInternal) into UTF-8.
  virtual bqresult DecodeParameter(const bqACString& aParamValue, const char* aCharset,
                                   const char* aDefaultCharset, bool aOverrideCharset,
                                   bqACString& aResult) = 0;

 protected:
  ~bqIMIMEHeaderParam() = default;
};

#endif  // VAZAZAR_MIME_BQIMIMEHEADERPARAM_H_
