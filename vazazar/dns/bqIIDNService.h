// The IDN service's interface: host names between their Unicode and ASCII ("xn--") forms, and
// the display form that keeps look-alike labels in ASCII. Callable from any thread.
#ifndef VAZAZAR_DNS_BQIIDNSERVICE_H_
#define VAZAZAR_DNS_BQIIDNSERVICE_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIIDNService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa592a60e, 0x3621, 0x4f19, {0xa3, 0x18, 0x2b, 0xf2, 0x33, 0xcf, 0xad, 0x3e}})

  virtual bqresult DomainToASCII(const bqACString& aInput, bqACString& aResult) = 0;
  // As DomainToASCII, but every visible ASCII character is kept.
  virtual bqresult ConvertUTF8toACE(const bqACString& aInput, bqACString& aResult) = 0;
  virtual bqresult DomainToDisplay(const bqACString& aInput, bqACString& aResult) = 0;
  virtual bqresult ConvertToDisplayIDN(const bqACString& aInput, bqACString& aResult) = 0;
  virtual bqresult ConvertACEtoUTF8(const bqACString& aInput, bqACString& aResult) = 0;

 protected:
  ~bqIIDNService() = default;
};

#endif  // VAZAZAR_DNS_BQIIDNSERVICE_H_
