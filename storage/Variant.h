// Storage values: the immutable, thread-safe variants that carry every value bound to or read
// from a statement. A value is fixed at construction, so it may be shared between threads and
// released on any of them. ToStorageValue turns any variant into one (or refuses it).
#ifndef STORAGE_VARIANT_H_
#define STORAGE_VARIANT_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/strings/bqString.h"

namespace halvane::storage {

// The marker through which ToStorageValue recognises the wrapper's own values.
inline constexpr bqIID kStorageValueMarkerIID = {
    0x78888042, 0x0fa3, 0x4f7a, {0x8b, 0x19, 0x79, 0x96, 0xf9, 0x9b, 0xf1, 0xaa}};

// The shared base: every getter fails with BQ_ERROR_CANNOT_CONVERT_DATA unless a value class
// answers it.
class StorageValue : public bqIVariant, public bqIInterfaceRequestor {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult GetInterface(const bqIID& aIID, void** aResult) override;

  bqresult GetAsInt8(int8_t*) override;
  bqresult GetAsInt16(int16_t*) override;
  bqresult GetAsInt32(int32_t*) override;
  bqresult GetAsInt64(int64_t*) override;
  bqresult GetAsUint8(uint8_t*) override;
  bqresult GetAsUint16(uint16_t*) override;
  bqresult GetAsUint32(uint32_t*) override;
  bqresult GetAsUint64(uint64_t*) override;
  bqresult GetAsFloat(float*) override;
  bqresult GetAsDouble(double*) override;
  bqresult GetAsBool(bool*) override;
  bqresult GetAsChar(char*) override;
  bqresult GetAsWChar(char16_t*) override;
  bqresult GetAsID(bqID*) override;
  bqresult GetAsAString(bqAString&) override;
  bqresult GetAsACString(bqACString&) override;
  bqresult GetAsAUTF8String(bqACString&) override;
  bqresult GetAsString(char**) override;
  bqresult GetAsWString(char16_t**) override;
  bqresult GetAsISupports(bqISupports**) override;
  bqresult GetAsScriptValue(void*) override;
  bqresult GetAsInterface(bqIID**, void**) override;
  bqresult GetAsArray(uint16_t*, bqIID*, uint32_t*, void**) override;
  bqresult GetAsStringWithSize(uint32_t*, char**) override;
  bqresult GetAsWStringWithSize(uint32_t*, char16_t**) override;

 protected:
  virtual ~StorageValue() = default;
};

class NullValue final : public StorageValue {
 public:
  uint16_t GetDataType() override { return bqIDataType::DATA_EMPTY; }
  bqresult GetAsAString(bqAString& aResult) override;
  bqresult GetAsAUTF8String(bqACString& aResult) override;
};

class BooleanValue final : public StorageValue {
 public:
  explicit BooleanValue(bool aValue) : mValue(aValue) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_BOOL; }
  bqresult GetAsBool(bool* aResult) override;

 private:
  const bool mValue;
};

class Int64Value final : public StorageValue {
 public:
  explicit Int64Value(int64_t aValue) : mValue(aValue) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_INT64; }
  bqresult GetAsInt32(int32_t* aResult) override;
  bqresult GetAsInt64(int64_t* aResult) override;
  bqresult GetAsDouble(double* aResult) override;

 private:
  const int64_t mValue;
};

class DoubleValue final : public StorageValue {
 public:
  explicit DoubleValue(double aValue) : mValue(aValue) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_DOUBLE; }
  bqresult GetAsDouble(double* aResult) override;

 private:
  const double mValue;
};

class Utf8TextValue final : public StorageValue {
 public:
  explicit Utf8TextValue(const bqACString& aValue) : mValue(aValue) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_UTF8_STRING; }
  bqresult GetAsAUTF8String(bqACString& aResult) override;
  bqresult GetAsAString(bqAString& aResult) override;

 private:
  const bqCString mValue;
};

class Utf16TextValue final : public StorageValue {
 public:
  explicit Utf16TextValue(const bqAString& aValue) : mValue(aValue) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_ASTRING; }
  bqresult GetAsAString(bqAString& aResult) override;
  bqresult GetAsAUTF8String(bqACString& aResult) override;

 private:
  const bqString mValue;
};

// A copy of the bytes; the array getter hands out a fresh copy each time.
class BlobValue final : public StorageValue {
 public:
  BlobValue(const uint8_t* aData, uint32_t aLength);
  uint16_t GetDataType() override { return bqIDataType::DATA_ARRAY; }
  bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) override;

 private:
  bqTArray<uint8_t> mData;
};

// Takes over a malloc'ed buffer; the first array request gives it away.
class OwnedBlobValue final : public StorageValue {
 public:
  OwnedBlobValue(uint8_t* aData, uint32_t aLength) : mData(aData), mLength(aLength) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_ARRAY; }
  bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) override;

 private:
  ~OwnedBlobValue() override;
  // Hand-over is a single exchange, so two threads cannot both take the buffer.
  std::atomic<uint8_t*> mData;
  uint32_t mLength;
};

class Int64ArrayValue final : public StorageValue {
 public:
  explicit Int64ArrayValue(const bqTArray<int64_t>& aValues) {
    mValues.AppendElements(aValues.Elements(), aValues.Length());
  }
  uint16_t GetDataType() override { return bqIDataType::DATA_ARRAY; }
  bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) override;

 private:
  bqTArray<int64_t> mValues;
};

class DoubleArrayValue final : public StorageValue {
 public:
  explicit DoubleArrayValue(const bqTArray<double>& aValues) {
    mValues.AppendElements(aValues.Elements(), aValues.Length());
  }
  uint16_t GetDataType() override { return bqIDataType::DATA_ARRAY; }
  bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) override;

 private:
  bqTArray<double> mValues;
};

// The array getter hands out a table of pointers into the strings the value keeps.
class Utf8TextArrayValue final : public StorageValue {
 public:
  explicit Utf8TextArrayValue(bqTArray<bqCString>&& aValues) : mValues(std::move(aValues)) {}
  uint16_t GetDataType() override { return bqIDataType::DATA_ARRAY; }
  bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) override;

 private:
  bqTArray<bqCString> mValues;
};

// A storage value for aVariant (the same object when it is one already), a NullValue for null,
// or null when the variant cannot be stored.
RefPtr<bqIVariant> ToStorageValue(bqIVariant* aVariant);

}  // namespace halvane::storage

// The flat constructors of the companion library: each makes one value with one reference owned
// by the caller, stores it in *aResult and returns it.
extern "C" {
bqIVariant* createNullStorageValue(bqIVariant** aResult);
bqIVariant* createBooleanStorageValue(bool aValue, bqIVariant** aResult);
bqIVariant* createIntegerStorageValue(int64_t aValue, bqIVariant** aResult);
bqIVariant* createDoubleStorageValue(double aValue, bqIVariant** aResult);
bqIVariant* createTextStorageValue(const bqAString* aValue, bqIVariant** aResult);
bqIVariant* createUtf8TextStorageValue(const bqACString* aValue, bqIVariant** aResult);
}

#endif  // STORAGE_VARIANT_H_
