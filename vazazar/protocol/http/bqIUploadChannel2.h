// The upload face of a channel: a request body with its content type, length and method.
#ifndef VAZAZAR_PROTOCOL_HTTP_BQIUPLOADCHANNEL2_H_
#define VAZAZAR_PROTOCOL_HTTP_BQIUPLOADCHANNEL2_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;

class bqIUploadChannel2 : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xbf776c54, 0xc7e9, 0x44f8, {0x9b, 0xf0, 0x08, 0xe8, 0x7c, 0xfc, 0x98, 0xdc}})

  // aStreamHasHeaders: the stream begins with request headers of its own.
  virtual bqresult ExplicitSetUploadStream(bqIInputStream* aStream, const bqACString& aContentType,
                                           int64_t aContentLength, const bqACString& aMethod,
                                           bool aStreamHasHeaders) = 0;

 protected:
  ~bqIUploadChannel2() = default;
};

#endif  // VAZAZAR_PROTOCOL_HTTP_BQIUPLOADCHANNEL2_H_
