// The property-bag interfaces: named variant values, read and written either as variants
// (bqIPropertyBag, bqIWritablePropertyBag) or through typed conversions (bqIPropertyBag2,
// bqIWritablePropertyBag2). bqIProperty is one name and value of a bag's enumeration.
#ifndef KELCOM_DS_BQIPROPERTYBAG_H_
#define KELCOM_DS_BQIPROPERTYBAG_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqISimpleEnumerator;
class bqIVariant;

class bqIProperty : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6dcf9030, 0xa49f, 0x11d5, {0x91, 0x0d, 0x00, 0x10, 0xa4, 0xe7, 0x3d, 0x9a}})
  virtual bqresult GetName(bqAString& aName) = 0;
  virtual bqresult GetValue(bqIVariant** aValue) = 0;

 protected:
  ~bqIProperty() = default;
};

class bqIPropertyBag : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd3797045, 0x2660, 0x4028, {0xb6, 0xd4, 0xbc, 0x67, 0x89, 0xdf, 0x1a, 0x20}})
  // A snapshot of the bag: one bqIProperty per entry.
  virtual bqresult GetEnumerator(bqISimpleEnumerator** aResult) = 0;
  // BQ_ERROR_FAILURE (and null) when absent.
  virtual bqresult GetProperty(const bqAString& aName, bqIVariant** aResult) = 0;

 protected:
  ~bqIPropertyBag() = default;
};

class bqIWritablePropertyBag : public bqIPropertyBag {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7440f6b4, 0x6a77, 0x4a48, {0xad, 0x3a, 0x01, 0xf0, 0x71, 0x32, 0xbf, 0x78}})
  // BQ_ERROR_ILLEGAL_VALUE for a null value (an entry already there is kept).
  virtual bqresult SetProperty(const bqAString& aName, bqIVariant* aValue) = 0;
  // BQ_ERROR_FAILURE when absent.
  virtual bqresult DeleteProperty(const bqAString& aName) = 0;

 protected:
  ~bqIWritablePropertyBag() = default;
};

// Each typed getter returns the value's own conversion result, or BQ_ERROR_NOT_AVAILABLE when
// the name is absent.
class bqIPropertyBag2 : public bqIPropertyBag {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x625cfd1e, 0xda1e, 0x4417, {0x9e, 0xe9, 0xdb, 0xc8, 0xe0, 0xb3, 0xfd, 0x79}})
  virtual bqresult GetPropertyAsInt32(const bqAString& aName, int32_t* aResult) = 0;
  virtual bqresult GetPropertyAsUint32(const bqAString& aName, uint32_t* aResult) = 0;
  virtual bqresult GetPropertyAsInt64(const bqAString& aName, int64_t* aResult) = 0;
  virtual bqresult GetPropertyAsUint64(const bqAString& aName, uint64_t* aResult) = 0;
  virtual bqresult GetPropertyAsDouble(const bqAString& aName, double* aResult) = 0;
  virtual bqresult GetPropertyAsAString(const bqAString& aName, bqAString& aResult) = 0;
  virtual bqresult GetPropertyAsACString(const bqAString& aName, bqACString& aResult) = 0;
  virtual bqresult GetPropertyAsAUTF8String(const bqAString& aName, bqACString& aResult) = 0;
  virtual bqresult GetPropertyAsBool(const bqAString& aName, bool* aResult) = 0;
  // A value holding a null interface gives null and BQ_OK.
  virtual bqresult GetPropertyAsInterface(const bqAString& aName, const bqIID& aIID,
                                          void** aResult) = 0;
  // The value or null; always BQ_OK.
  virtual bqresult Get(const bqAString& aName, bqIVariant** aResult) = 0;
  virtual bqresult HasKey(const bqAString& aName, bool* aResult) = 0;

 protected:
  ~bqIPropertyBag2() = default;
};

class bqIWritablePropertyBag2 : public bqIPropertyBag2 {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x524f43d3, 0xedbd, 0x4372, {0x88, 0xdd, 0x13, 0x73, 0x47, 0x6f, 0xb2, 0x80}})
  virtual bqresult SetPropertyAsInt32(const bqAString& aName, int32_t aValue) = 0;
  virtual bqresult SetPropertyAsUint32(const bqAString& aName, uint32_t aValue) = 0;
  virtual bqresult SetPropertyAsInt64(const bqAString& aName, int64_t aValue) = 0;
  virtual bqresult SetPropertyAsUint64(const bqAString& aName, uint64_t aValue) = 0;
  virtual bqresult SetPropertyAsDouble(const bqAString& aName, double aValue) = 0;
  virtual bqresult SetPropertyAsAString(const bqAString& aName, const bqAString& aValue) = 0;
  virtual bqresult SetPropertyAsACString(const bqAString& aName, const bqACString& aValue) = 0;
  virtual bqresult SetPropertyAsAUTF8String(const bqAString& aName, const bqACString& aValue) = 0;
  virtual bqresult SetPropertyAsBool(const bqAString& aName, bool aValue) = 0;
  virtual bqresult SetPropertyAsInterface(const bqAString& aName, bqISupports* aValue) = 0;

 protected:
  ~bqIWritablePropertyBag2() = default;
};

#endif  // KELCOM_DS_BQIPROPERTYBAG_H_
