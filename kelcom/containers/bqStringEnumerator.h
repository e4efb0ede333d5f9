// Enumerators of 8-bit and 16-bit strings: the interfaces, the shared base of enumerators that
// produce UTF-8, and the constructors of the array enumerator bqStringEnumerator (implemented
// with the supports primitives in kelcom/reflect, which a user of the constructors links).
#ifndef KELCOM_CONTAINERS_BQSTRINGENUMERATOR_H_
#define KELCOM_CONTAINERS_BQSTRINGENUMERATOR_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

// The script iteration entry shared by both string faces.
class bqIStringEnumeratorBase : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf5213d15, 0xa4d1, 0x4fb7, {0x8a, 0x48, 0xd6, 0x9c, 0xcb, 0x7f, 0xb0, 0xeb}})
  // The iterator object that script iteration uses (a bqIJSEnumerator that yields 16-bit
  // strings).
  virtual bqresult StringIterator(bqISupports** aResult) = 0;

 protected:
  ~bqIStringEnumeratorBase() = default;
};

class bqIUTF8StringEnumerator : public bqIStringEnumeratorBase {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9bdf1010, 0x3695, 0x4907, {0x95, 0xed, 0x83, 0xd0, 0x41, 0x0e, 0xc3, 0x07}})
  virtual bqresult HasMore(bool* aResult) = 0;
  // BQ_ERROR_UNEXPECTED past the end.
  virtual bqresult GetNext(bqACString& aResult) = 0;

 protected:
  ~bqIUTF8StringEnumerator() = default;
};

class bqIStringEnumerator : public bqIStringEnumeratorBase {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x50d3ef6c, 0x9380, 0x4f06, {0x9f, 0xb2, 0x95, 0x48, 0x8f, 0x7d, 0x14, 0x1c}})
  virtual bqresult HasMore(bool* aResult) = 0;
  // BQ_ERROR_UNEXPECTED past the end.
  virtual bqresult GetNext(bqAString& aResult) = 0;

 protected:
  ~bqIStringEnumerator() = default;
};

// The base of enumerators that produce UTF-8 strings: a subclass writes HasMore and the UTF-8
// GetNext, and gets the 16-bit face (GetNext decoding from UTF-8, script iteration) from here.
class bqUTF8StringEnumeratorBase : public bqIUTF8StringEnumerator, public bqIStringEnumerator {
 public:
  using bqIUTF8StringEnumerator::GetNext;
  bqresult GetNext(bqAString& aResult) override;
  bqresult StringIterator(bqISupports** aResult) override;

 protected:
  ~bqUTF8StringEnumeratorBase() = default;
};

// Each returns BQ_ERROR_INVALID_ARG when aResult or aArray is null, otherwise a new enumerator
// with one reference.
// Borrows aArray; aOwner (null allowed) is held until the enumerator dies and must keep the
// array alive.
bqresult NewUTF8StringEnumerator(bqIUTF8StringEnumerator** aResult,
                                 const bqTArray<bqCString>* aArray, bqISupports* aOwner);
// Take ownership of a heap array (allocated with new).
bqresult NewAdoptingStringEnumerator(bqIStringEnumerator** aResult, bqTArray<bqString>* aArray);
bqresult NewAdoptingUTF8StringEnumerator(bqIUTF8StringEnumerator** aResult,
                                         bqTArray<bqCString>* aArray);

#endif  // KELCOM_CONTAINERS_BQSTRINGENUMERATOR_H_
