// The MIME header parameter service: a stateless bqIMIMEHeaderParam. Its count is not atomic, so
// one object serves one thread; make one per thread (or call the plain GetParameterHTTP form).
#ifndef VAZAZAR_MIME_BQMIMEHEADERPARAM_H_
#define VAZAZAR_MIME_BQMIMEHEADERPARAM_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/mime/bqIMIMEHeaderParam.h"

namespace halvane::net {

class bqMIMEHeaderParam final : public bqIMIMEHeaderParam {
 public:
  BQ_DECL_ISUPPORTS

  bqresult GetParameter(const bqACString& aHeaderVal, const char* aParamName,
                        const bqACString& aFallbackCharset, bool aTryLocaleCharset, char** aLang,
                        bqAString& aResult) override;
  bqresult GetParameterHTTP(const bqACString& aHeaderVal, const char* aParamName,
                            const bqACString& aFallbackCharset, bool aTryLocaleCharset,
                            char** aLang, bqAString& aResult) override;
  bqresult DecodeRFC5987Param(const bqACString& aParamVal, bqACString& aLang,
                              bqAString& aResult) override;
  bqresult GetParameterInternal(const bqACString& aHeaderVal, const char* aParamName,
                                char** aCharset, char** aLang, char** aResult) override;
  bqresult DecodeRFC2047Header(const char* aHeaderVal, const char* aDefaultCharset,
                               bool aOverrideCharset, bool aEatContinuations,
                               bqACString& aResult) override;
  bqresult DecodeParameter(const bqACString& aParamValue, const char* aCharset,
                           const char* aDefaultCharset, bool aOverrideCharset,
                           bqACString& aResult) override;

  static bqresult Create(const bqIID& aIID, void** aResult);

 private:
  ~bqMIMEHeaderParam() = default;
};

// The plain form used for file names: no fallback charset, no locale code page, no language.
bqresult GetParameterHTTP(const bqACString& aHeaderVal, const char* aParamName, bqAString& aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_MIME_BQMIMEHEADERPARAM_H_
