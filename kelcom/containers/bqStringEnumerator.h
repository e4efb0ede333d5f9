// Enumerators of 8-bit and 16-bit strings.
#ifndef KELCOM_CONTAINERS_BQSTRINGENUMERATOR_H_
#define KELCOM_CONTAINERS_BQSTRINGENUMERATOR_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIUTF8StringEnumerator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9bdf1010, 0x3695, 0x4907, {0x95, 0xed, 0x83, 0xd0, 0x41, 0x0e, 0xc3, 0x07}})
  virtual bqresult HasMore(bool* aResult) = 0;
  virtual bqresult GetNext(bqACString& aResult) = 0;
  // The iterator object that script iteration uses.
  virtual bqresult StringIterator(bqISupports** aResult) = 0;
};

class bqIStringEnumerator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x50d3ef6c, 0x9380, 0x4f06, {0x9f, 0xb2, 0x95, 0x48, 0x8f, 0x7d, 0x14, 0x1c}})
  virtual bqresult HasMore(bool* aResult) = 0;
  virtual bqresult GetNext(bqAString& aResult) = 0;
  virtual bqresult StringIterator(bqISupports** aResult) = 0;
};

#endif  // KELCOM_CONTAINERS_BQSTRINGENUMERATOR_H_
