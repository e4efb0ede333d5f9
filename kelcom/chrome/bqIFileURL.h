// A "file:" URL: a URI that names a local file. Its query is what follows "?" (without it and
// without any "#" part).
#ifndef KELCOM_CHROME_BQIFILEURL_H_
#define KELCOM_CHROME_BQIFILEURL_H_

#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqCOMPtr.h"

class bqIFile;

// The stand-in has a namespace of its own: networking's file-URL interface has the same name and
// other bases, and in one library their type information would merge into one.
namespace halvane::chrome {

class bqIFileURL : public bqIURI {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe91ac988, 0x27c2, 0x448b, {0xb1, 0xa1, 0x3e, 0xa8, 0x90, 0x23, 0xd4, 0x2c}})
  virtual bqresult GetFile(bqIFile** aFile) = 0;
  virtual bqresult GetQuery(bqACString& aQuery) = 0;

 protected:
  ~bqIFileURL() = default;
};

// Parses a "file:" URL ("file:///C:/dir/name?query", "file:/C:/...", or a host path after
// "file://"); BQ_ERROR_MALFORMED_URI when it is not one.
bqresult BQ_NewFileURL(const bqACString& aSpec, bqIFileURL** aResult);
// The "file:" URL of a local file, with an optional query (without the "?").
bqresult BQ_NewFileURLFromFile(bqIFile* aFile, const bqACString& aQuery, bqIFileURL** aResult);

}  // namespace halvane::chrome

using halvane::chrome::bqIFileURL;
using halvane::chrome::BQ_NewFileURL;
using halvane::chrome::BQ_NewFileURLFromFile;

#endif  // KELCOM_CHROME_BQIFILEURL_H_
