// The HTTP face of a channel, as far as the code around HTTP channels uses it so far: the
// response headers, the main-document mark and the request's method and status. The HTTP
// channels implement it; wrappers of channels (view-source) forward it.
#ifndef VAZAZAR_PROTOCOL_HTTP_BQIHTTPCHANNEL_H_
#define VAZAZAR_PROTOCOL_HTTP_BQIHTTPCHANNEL_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"

class bqIHttpHeaderVisitor : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x35412859, 0xb9d9, 0x423c, {0x8e, 0xc6, 0x21, 0xa9, 0x04, 0x68, 0x2f, 0x7d}})
  virtual bqresult VisitHeader(const bqACString& aHeader, const bqACString& aValue) = 0;

 protected:
  ~bqIHttpHeaderVisitor() = default;
};

class bqIHttpChannel : public bqIChannel {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc5a4a073, 0x4539, 0x49c7, {0xa3, 0xf2, 0xce, 0xc3, 0xf0, 0x61, 0x9c, 0x6c}})

  virtual bqresult GetRequestMethod(bqACString& aMethod) = 0;
  virtual bqresult GetResponseStatus(uint32_t* aStatus) = 0;
  virtual bqresult GetIsMainDocumentChannel(bool* aValue) = 0;
  virtual bqresult SetIsMainDocumentChannel(bool aValue) = 0;
  // BQ_ERROR_NOT_AVAILABLE when the response has no such header.
  virtual bqresult GetResponseHeader(const bqACString& aHeader, bqACString& aValue) = 0;
  virtual bqresult SetResponseHeader(const bqACString& aHeader, const bqACString& aValue,
                                     bool aMerge) = 0;
  virtual bqresult VisitResponseHeaders(bqIHttpHeaderVisitor* aVisitor) = 0;
  virtual bqresult GetOriginalResponseHeader(const bqACString& aHeader,
                                             bqIHttpHeaderVisitor* aVisitor) = 0;
  virtual bqresult VisitOriginalResponseHeaders(bqIHttpHeaderVisitor* aVisitor) = 0;

  // The request side. Channels without a request of their own (wrappers, test doubles that do
  // not need it) keep these answers; HTTP channels override them.
  virtual bqresult SetRequestMethod(const bqACString& aMethod) {
    (void)aMethod;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // Sets (aMerge false) or appends to (aMerge true) a request header; an empty value removes it.
  virtual bqresult SetRequestHeader(const bqACString& aHeader, const bqACString& aValue,
                                    bool aMerge) {
    (void)aHeader, (void)aValue, (void)aMerge;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // Sends aHeader with an empty value.
  virtual bqresult SetEmptyRequestHeader(const bqACString& aHeader) {
    (void)aHeader;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 protected:
  ~bqIHttpChannel() = default;
};

#endif  // VAZAZAR_PROTOCOL_HTTP_BQIHTTPCHANNEL_H_
