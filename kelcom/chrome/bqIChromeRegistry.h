// The chrome registry's interface: "chrome://package/provider/path" URLs of the browser's own user
// interface mapped to the files that hold them, and what the packages allow.
#ifndef KELCOM_CHROME_BQICHROMEREGISTRY_H_
#define KELCOM_CHROME_BQICHROMEREGISTRY_H_

#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

#define BQ_CHROMEREGISTRY_CONTRACTID "@halvane/chrome/chrome-registry;1"

class bqIChromeRegistry : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x249fb5ad, 0xae29, 0x4e2c, {0xa7, 0x28, 0xba, 0x5c, 0xf4, 0x64, 0xd1, 0x88}})
  // The file or "jar:" URI behind a chrome URI (an override first); BQ_ERROR_FILE_NOT_FOUND for
  // an unregistered package.
  virtual bqresult ConvertChromeURL(bqIURI* aChromeURI, bqIURI** aResult) = 0;
  // Forgets every registration and reads the chrome manifests again.
  virtual bqresult CheckForNewChrome() = 0;
  virtual bqresult IsLocaleRTL(const bqACString& aPackage, bool* aResult) = 0;
  virtual bqresult AllowScriptsForPackage(bqIURI* aURI, bool* aResult) = 0;
  virtual bqresult AllowContentToAccess(bqIURI* aURI, bool* aResult) = 0;
  // The locale names of a package, newest registration first.
  virtual bqresult GetLocalesForPackage(const bqACString& aPackage,
                                        bqTArray<bqCString>& aResult) = 0;
};

#endif  // KELCOM_CHROME_BQICHROMEREGISTRY_H_
