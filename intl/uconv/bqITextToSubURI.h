// Escaping and unescaping URI fragments in a given encoding, and the display form of an escaped
// fragment. The service may be used from any thread that owns it; its blocklist is built on the
// first display escape and then only read.
#ifndef INTL_UCONV_BQITEXTTOSUBURI_H_
#define INTL_UCONV_BQITEXTTOSUBURI_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqITextToSubURI : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xba8e98aa, 0x4777, 0x40f4, {0x90, 0xe0, 0x66, 0x0d, 0x94, 0xcb, 0x65, 0x8f}})

  virtual bqresult ConvertAndEscape(const bqACString& aCharset, const bqAString& aText,
                                    bqACString& aResult) = 0;
  virtual bqresult UnEscapeAndConvert(const bqACString& aCharset, const bqACString& aText,
                                      bqAString& aResult) = 0;
  virtual bqresult UnEscapeURIForUI(const bqACString& aURIFragment, bool aDontEscape,
                                    bqAString& aResult) = 0;
  virtual bqresult UnEscapeNonAsciiURI(const bqACString& aCharset, const bqACString& aURIFragment,
                                       bqAString& aResult) = 0;

 protected:
  ~bqITextToSubURI() = default;
};

#endif  // INTL_UCONV_BQITEXTTOSUBURI_H_
