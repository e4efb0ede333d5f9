// bqIPersistentProperties: a table of 8-bit keys to 16-bit values loaded from ".properties" text
// (key=value or key:value lines, "#" and "!" comments, backslash escapes and continuations).
// bqIPropertyElement is one key and value of it, as Enumerate hands them out.
#ifndef KELCOM_DS_BQIPERSISTENTPROPERTIES_H_
#define KELCOM_DS_BQIPERSISTENTPROPERTIES_H_

#include <stddef.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIDirectoryService.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;
class bqIOutputStream;
class bqISimpleEnumerator;

class bqIPropertyElement : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x61443f19, 0xd871, 0x4fcf, {0x91, 0x5f, 0x8c, 0x74, 0x93, 0x7b, 0xac, 0x64}})

  virtual bqresult GetKey(bqACString& aKey) = 0;
  virtual bqresult SetKey(const bqACString& aKey) = 0;
  virtual bqresult GetValue(bqAString& aValue) = 0;
  virtual bqresult SetValue(const bqAString& aValue) = 0;

 protected:
  ~bqIPropertyElement() = default;
};

class bqIPersistentProperties : public bqIProperties {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf21c1d46, 0x5c95, 0x4aea, {0xb8, 0xac, 0xc3, 0x44, 0x2f, 0x74, 0x10, 0x50}})

  // Adds the pairs of the stream's text (UTF-8) to the table.
  virtual bqresult Load(bqIInputStream* aInput) = 0;
  // Not provided: BQ_ERROR_NOT_IMPLEMENTED.
  virtual bqresult Save(bqIOutputStream* aOutput, const bqACString& aHeader) = 0;
  // One bqIPropertyElement per pair, in table order.
  virtual bqresult Enumerate(bqISimpleEnumerator** aResult) = 0;
  // BQ_ERROR_FAILURE for an absent key; aValue is then left alone.
  virtual bqresult GetStringProperty(const bqACString& aKey, bqAString& aValue) = 0;
  // aOldValue receives the previous value, or the empty string.
  virtual bqresult SetStringProperty(const bqACString& aKey, const bqAString& aValue,
                                     bqAString& aOldValue) = 0;
  virtual size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) = 0;

 protected:
  ~bqIPersistentProperties() = default;
};

#endif  // KELCOM_DS_BQIPERSISTENTPROPERTIES_H_
