// bqVariantData is the discriminated union behind every variant: it owns what it points to and
// converts its value to each data type with the range rules and result codes of the variant.
// bqVariant (plain count) and bqVariantCC (cycle-collected count, "@halvane/variant;1") wrap it
// behind bqIWritableVariant.
#ifndef KELCOM_REFLECT_BQVARIANT_H_
#define KELCOM_REFLECT_BQVARIANT_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/strings/bqString.h"

class bqVariantData {
 public:
  bqVariantData() : mType(bqIDataType::DATA_EMPTY) {}
  ~bqVariantData() { Cleanup(); }
  bqVariantData(const bqVariantData&) = delete;
  bqVariantData& operator=(const bqVariantData&) = delete;

  uint16_t GetType() const { return mType; }

  // Conversions; a failure leaves the out-parameters as they were unless stated otherwise.
  bqresult ConvertToInt8(int8_t* aResult) const;
  bqresult ConvertToInt16(int16_t* aResult) const;
  bqresult ConvertToInt32(int32_t* aResult) const;
  bqresult ConvertToInt64(int64_t* aResult) const;
  bqresult ConvertToUint8(uint8_t* aResult) const;
  bqresult ConvertToUint16(uint16_t* aResult) const;
  bqresult ConvertToUint32(uint32_t* aResult) const;
  bqresult ConvertToUint64(uint64_t* aResult) const;
  bqresult ConvertToFloat(float* aResult) const;
  bqresult ConvertToDouble(double* aResult) const;
  bqresult ConvertToBool(bool* aResult) const;
  bqresult ConvertToChar(char* aResult) const;
  bqresult ConvertToWChar(char16_t* aResult) const;
  bqresult ConvertToID(bqID* aResult) const;
  bqresult ConvertToAString(bqAString& aResult) const;
  bqresult ConvertToACString(bqACString& aResult) const;
  bqresult ConvertToAUTF8String(bqACString& aResult) const;
  bqresult ConvertToString(char** aResult) const;
  bqresult ConvertToWString(char16_t** aResult) const;
  bqresult ConvertToStringWithSize(uint32_t* aSize, char** aResult) const;
  bqresult ConvertToWStringWithSize(uint32_t* aSize, char16_t** aResult) const;
  bqresult ConvertToISupports(bqISupports** aResult) const;
  bqresult ConvertToInterface(bqIID** aIID, void** aResult) const;
  bqresult ConvertToArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) const;

  // The text form of a value that is not a string; string, void and empty values give the void
  // string.
  bqresult ToText(bqACString& aOutString) const;
  // The ID written in the held text (8-bit, or 16-bit narrowed to its low bytes).
  bool ParseIDFromString(bqID* aResult) const;

  // Setters: each releases the old value first.
  void SetFromInt8(int8_t aValue);
  void SetFromInt16(int16_t aValue);
  void SetFromInt32(int32_t aValue);
  void SetFromInt64(int64_t aValue);
  void SetFromUint8(uint8_t aValue);
  void SetFromUint16(uint16_t aValue);
  void SetFromUint32(uint32_t aValue);
  void SetFromUint64(uint64_t aValue);
  void SetFromFloat(float aValue);
  void SetFromDouble(double aValue);
  void SetFromBool(bool aValue);
  void SetFromChar(char aValue);
  void SetFromWChar(char16_t aValue);
  void SetFromID(const bqID& aValue);
  void SetFromAString(const bqAString& aValue);
  void SetFromACString(const bqACString& aValue);
  void SetFromAUTF8String(const bqACString& aValue);
  // BQ_ERROR_INVALID_ARG for null text (the value is then empty).
  bqresult SetFromString(const char* aValue);
  bqresult SetFromWString(const char16_t* aValue);
  bqresult SetFromStringWithSize(uint32_t aSize, const char* aValue);
  bqresult SetFromWStringWithSize(uint32_t aSize, const char16_t* aValue);
  void SetFromISupports(bqISupports* aValue);
  void SetFromInterface(const bqIID& aIID, bqISupports* aValue);
  bqresult SetFromArray(uint16_t aType, const bqIID* aIID, uint32_t aCount, void* aPtr);
  // Copies another variant through its own getters.
  bqresult SetFromVariant(bqIVariant* aValue);
  void SetToVoid();
  void SetToEmpty();
  void SetToEmptyArray();
  // A new buffer of aLength + 1 units ending in zero, typed DATA_SIZED_WCHARS, for the caller to
  // fill.
  char16_t* AllocateWStringWithSize(uint32_t aLength);

  void Cleanup();
  // Reports the held interface references (a single one as "mData", array elements as
  // "mData[i]").
  // Notes the interfaces the value holds (one, or each element of an interface array).
  void Traverse(CCTraversalCallback& aCallback) const;

 private:
  struct NormalisedNumber;
  bqresult Normalise(NormalisedNumber* aNumber) const;
  template <class T>
  bqresult ConvertToBounded(uint16_t aOwnType, int64_t aMin, int64_t aMax, T* aResult) const;
  bqresult ConvertTo64(uint64_t* aBits) const;
  template <class T>
  bqresult ConvertToFloating(uint16_t aOwnType, T* aResult) const;

  // The characters of a text value, one byte (Latin-1) or two bytes a unit.
  struct TextView;
  // Views the text types and a single wide character (UTF-8 decoded first); false for every
  // other type.
  bool ViewStoredText(TextView* aView) const;
  // As ViewStoredText, and for the other types the text ToText writes.
  bqresult ViewText(TextView* aView) const;
  // The value as a new terminated buffer of narrow or wide units, and its length.
  template <class Char>
  bqresult ConvertToBuffer(uint32_t* aSize, Char** aResult) const;

  union {
    int8_t mInt8Value;
    int16_t mInt16Value;
    int32_t mInt32Value;
    int64_t mInt64Value;
    uint8_t mUint8Value;
    uint16_t mUint16Value;
    uint32_t mUint32Value;
    uint64_t mUint64Value;
    float mFloatValue;
    double mDoubleValue;
    bool mBoolValue;
    char mCharValue;
    char16_t mWCharValue;
    bqID mIDValue;
    bqCString* mCStringValue;  // DATA_UTF8_STRING, DATA_CSTRING
    bqString* mAStringValue;   // DATA_ASTRING
    struct {
      bqISupports* mInterfaceValue;
      bqIID mInterfaceID;
    } u_interface;
    struct {
      bqIID mArrayInterfaceID;
      void* mArrayValue;
      uint32_t mArrayCount;
      uint16_t mArrayType;
    } u_array;
    struct {
      char* mStringValue;
      uint32_t mStringLength;
    } u_str;
    struct {
      char16_t* mWStringValue;
      uint32_t mWStringLength;
    } u_wstr;
  } u;
  uint16_t mType;
};

namespace halvane::detail {
// Deep copy of an array value (elements of types 0 to 18 except 13); the out buffer is the
// caller's.
bqresult CloneVariantArray(uint16_t aType, const bqIID* aIID, uint32_t aCount, void* aValue,
                           uint16_t* aOutType, bqIID* aOutIID, uint32_t* aOutCount,
                           void** aOutValue);
// Releases or frees every element of an array value, then the buffer.
void FreeVariantArray(uint16_t aType, uint32_t aCount, void* aValue);
}  // namespace halvane::detail

// The shared implementation of both variant classes: the value, the writable flag, and every
// getter and setter. The classes add their reference counts after these fields.
class bqVariantBase : public bqIWritableVariant {
 public:
  uint16_t GetDataType() override { return mData.GetType(); }
  bqresult GetAsInt8(int8_t* aResult) override { return mData.ConvertToInt8(aResult); }
  bqresult GetAsInt16(int16_t* aResult) override { return mData.ConvertToInt16(aResult); }
  bqresult GetAsInt32(int32_t* aResult) override { return mData.ConvertToInt32(aResult); }
  bqresult GetAsInt64(int64_t* aResult) override { return mData.ConvertToInt64(aResult); }
  bqresult GetAsUint8(uint8_t* aResult) override { return mData.ConvertToUint8(aResult); }
  bqresult GetAsUint16(uint16_t* aResult) override { return mData.ConvertToUint16(aResult); }
  bqresult GetAsUint32(uint32_t* aResult) override { return mData.ConvertToUint32(aResult); }
  bqresult GetAsUint64(uint64_t* aResult) override { return mData.ConvertToUint64(aResult); }
  bqresult GetAsFloat(float* aResult) override { return mData.ConvertToFloat(aResult); }
  bqresult GetAsDouble(double* aResult) override { return mData.ConvertToDouble(aResult); }
  bqresult GetAsBool(bool* aResult) override { return mData.ConvertToBool(aResult); }
  bqresult GetAsChar(char* aResult) override { return mData.ConvertToChar(aResult); }
  bqresult GetAsWChar(char16_t* aResult) override { return mData.ConvertToWChar(aResult); }
  bqresult GetAsID(bqID* aResult) override { return mData.ConvertToID(aResult); }
  bqresult GetAsAString(bqAString& aResult) override { return mData.ConvertToAString(aResult); }
  bqresult GetAsACString(bqACString& aResult) override { return mData.ConvertToACString(aResult); }
  bqresult GetAsAUTF8String(bqACString& aResult) override {
    return mData.ConvertToAUTF8String(aResult);
  }
  bqresult GetAsString(char** aResult) override { return mData.ConvertToString(aResult); }
  bqresult GetAsWString(char16_t** aResult) override { return mData.ConvertToWString(aResult); }
  bqresult GetAsISupports(bqISupports** aResult) override {
    return mData.ConvertToISupports(aResult);
  }
  bqresult GetAsScriptValue(void*) override { return BQ_ERROR_CANNOT_CONVERT_DATA; }
  bqresult GetAsInterface(bqIID** aIID, void** aResult) override {
    return mData.ConvertToInterface(aIID, aResult);
  }
  bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) override {
    return mData.ConvertToArray(aType, aIID, aCount, aPtr);
  }
  bqresult GetAsStringWithSize(uint32_t* aSize, char** aResult) override {
    return mData.ConvertToStringWithSize(aSize, aResult);
  }
  bqresult GetAsWStringWithSize(uint32_t* aSize, char16_t** aResult) override {
    return mData.ConvertToWStringWithSize(aSize, aResult);
  }

  bqresult GetWritable(bool* aWritable) override;
  bqresult SetWritable(bool aWritable) override;
  bqresult SetAsInt8(int8_t aValue) override;
  bqresult SetAsInt16(int16_t aValue) override;
  bqresult SetAsInt32(int32_t aValue) override;
  bqresult SetAsInt64(int64_t aValue) override;
  bqresult SetAsUint8(uint8_t aValue) override;
  bqresult SetAsUint16(uint16_t aValue) override;
  bqresult SetAsUint32(uint32_t aValue) override;
  bqresult SetAsUint64(uint64_t aValue) override;
  bqresult SetAsFloat(float aValue) override;
  bqresult SetAsDouble(double aValue) override;
  bqresult SetAsBool(bool aValue) override;
  bqresult SetAsChar(char aValue) override;
  bqresult SetAsWChar(char16_t aValue) override;
  bqresult SetAsID(const bqID& aValue) override;
  bqresult SetAsAString(const bqAString& aValue) override;
  bqresult SetAsACString(const bqACString& aValue) override;
  bqresult SetAsAUTF8String(const bqACString& aValue) override;
  bqresult SetAsString(const char* aValue) override;
  bqresult SetAsWString(const char16_t* aValue) override;
  bqresult SetAsISupports(bqISupports* aValue) override;
  bqresult SetAsInterface(const bqIID& aIID, void* aValue) override;
  bqresult SetAsArray(uint16_t aType, const bqIID* aIID, uint32_t aCount, void* aPtr) override;
  bqresult SetAsStringWithSize(uint32_t aSize, const char* aValue) override;
  bqresult SetAsWStringWithSize(uint32_t aSize, const char16_t* aValue) override;
  bqresult SetAsVoid() override;
  bqresult SetAsEmpty() override;
  bqresult SetAsEmptyArray() override;
  bqresult SetFromVariant(bqIVariant* aValue) override;

 protected:
  bqVariantBase() = default;
  ~bqVariantBase() = default;

  bqVariantData mData;
  bool mWritable = true;
};

class bqVariant final : public bqVariantBase {
  BQ_DECL_ISUPPORTS

 public:
  bqVariant() = default;

 private:
  ~bqVariant() = default;
};

// The variant the component manager hands out: its count takes part in cycle collection, so the
// collector (not Release) frees it, through DeleteCycleCollectable.
class bqVariantCC final : public bqVariantBase {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  static constexpr bqCID kCID = {
      0x0d6ea1d0, 0x879c, 0x11d5, {0x90, 0xef, 0x00, 0x10, 0xa4, 0xe7, 0x3d, 0x9a}};
  static constexpr const char* kContractID = "@halvane/variant;1";

  bqVariantCC() = default;

  // The collector's participant operations.
  void Traverse(CCTraversalCallback& aCallback) const;
  void Unlink() { mData.Cleanup(); }
  void DeleteCycleCollectable();

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override;
    void Unlink(void* aObject) override;
    const char* ClassName() override { return "bqVariantCC"; }
    void DeleteCollectable(void* aObject) override;
  };
  static Participant sParticipant;

 private:
  ~bqVariantCC() = default;
};

#endif  // KELCOM_REFLECT_BQVARIANT_H_
