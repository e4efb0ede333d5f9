// bqIVariant and bqIWritableVariant: one value of any of the data types below, read through
// typed getters that convert it, and written through typed setters. The data types are the
// discriminant of bqVariantData (kelcom/reflect/bqVariant.h).
#ifndef KELCOM_REFLECT_BQIVARIANT_H_
#define KELCOM_REFLECT_BQIVARIANT_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

// The integer types are numbered by width, signed from 0 and unsigned from 4, so the low two bits
// give the size: DATA_UINT32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes.
struct bqIDataType {
  static constexpr uint16_t DATA_INT8 = 0;
  static constexpr uint16_t DATA_INT16 = 1;
  static constexpr uint16_t DATA_INT32 = 2;
  static constexpr uint16_t DATA_INT64 = 3;
  static constexpr uint16_t DATA_UINT8 = 4;
  static constexpr uint16_t DATA_UINT16 = 5;
  static constexpr uint16_t DATA_UINT32 = 6;
  static constexpr uint16_t DATA_UINT64 = 7;
  static constexpr uint16_t DATA_FLOAT = 8;
  static constexpr uint16_t DATA_DOUBLE = 9;
  static constexpr uint16_t DATA_BOOL = 10;
  static constexpr uint16_t DATA_CHAR = 11;
  static constexpr uint16_t DATA_WCHAR = 12;
  static constexpr uint16_t DATA_VOID = 13;
  static constexpr uint16_t DATA_ID = 14;
  static constexpr uint16_t DATA_CHARS = 15;
  static constexpr uint16_t DATA_WCHARS = 16;
  static constexpr uint16_t DATA_INTERFACE = 17;
  static constexpr uint16_t DATA_INTERFACE_WITH_IID = 18;
  static constexpr uint16_t DATA_ARRAY = 19;
  static constexpr uint16_t DATA_SIZED_CHARS = 20;
  static constexpr uint16_t DATA_SIZED_WCHARS = 21;
  // 22 and 23 are reserved: never stored, never converted.
  static constexpr uint16_t DATA_UTF8_STRING = 24;
  static constexpr uint16_t DATA_CSTRING = 25;
  static constexpr uint16_t DATA_ASTRING = 26;
  // The two empty kinds stand at the top of the byte range, well apart from the types that carry a
  // value.
  static constexpr uint16_t DATA_EMPTY_ARRAY = 254;
  static constexpr uint16_t DATA_EMPTY = 255;
};

// The order of the virtual methods fixes their slots in the vtable, so inserting or moving one
// breaks every implementer and caller that is not rebuilt with it.
class bqIVariant : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x81e4c2de, 0xacac, 0x4ad6, {0x90, 0x1a, 0xb5, 0xfb, 0x1b, 0x85, 0x1a, 0x0d}})

  virtual uint16_t GetDataType() = 0;
  // The getters return a status and pass the value through the pointer, so the status has to be
  // checked before the value is used.
  virtual bqresult GetAsInt8(int8_t* aResult) = 0;
  virtual bqresult GetAsInt16(int16_t* aResult) = 0;
  virtual bqresult GetAsInt32(int32_t* aResult) = 0;
  virtual bqresult GetAsInt64(int64_t* aResult) = 0;
  virtual bqresult GetAsUint8(uint8_t* aResult) = 0;
  virtual bqresult GetAsUint16(uint16_t* aResult) = 0;
  virtual bqresult GetAsUint32(uint32_t* aResult) = 0;
  virtual bqresult GetAsUint64(uint64_t* aResult) = 0;
  virtual bqresult GetAsFloat(float* aResult) = 0;
  virtual bqresult GetAsDouble(double* aResult) = 0;
  virtual bqresult GetAsBool(bool* aResult) = 0;
  virtual bqresult GetAsChar(char* aResult) = 0;
  virtual bqresult GetAsWChar(char16_t* aResult) = 0;
  virtual bqresult GetAsID(bqID* aResult) = 0;
  // The string getters that take a reference fill an object the caller already has, which leaves
  // no buffer to free.
  virtual bqresult GetAsAString(bqAString& aResult) = 0;
  virtual bqresult GetAsACString(bqACString& aResult) = 0;
  // Takes the same parameter type as GetAsACString, so the compiler cannot catch a mix-up of the
  // two; the choice of method alone tells which encoding is wanted.
  virtual bqresult GetAsAUTF8String(bqACString& aResult) = 0;
  // New buffers that the caller frees with free().
  virtual bqresult GetAsString(char** aResult) = 0;
  virtual bqresult GetAsWString(char16_t** aResult) = 0;
  virtual bqresult GetAsISupports(bqISupports** aResult) = 0;
  // The script bridge's own variant fills this slot; the value is the bridge's script value.
  virtual bqresult GetAsScriptValue(void* aResult) = 0;
  // *aIID is a new copy that the caller frees.
  virtual bqresult GetAsInterface(bqIID** aIID, void** aResult) = 0;
  // A deep copy of the elements that the caller owns.
  virtual bqresult GetAsArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount, void** aPtr) = 0;
  // The separate size lets text contain zero characters, which the bare pointer from GetAsString
  // cannot convey.
  virtual bqresult GetAsStringWithSize(uint32_t* aSize, char** aResult) = 0;
  virtual bqresult GetAsWStringWithSize(uint32_t* aSize, char16_t** aResult) = 0;

 protected:
  // Protected, so nobody can delete a variant through this interface; its lifetime runs through
  // the reference count.
  ~bqIVariant() = default;
};

// Inherits the getters, so a writable variant can be passed wherever a bqIVariant is read. Its own
// methods take the slots after the inherited ones, so adding one to bqIVariant shifts all of
// these.
class bqIWritableVariant : public bqIVariant {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5586a590, 0x8c82, 0x11d5, {0x90, 0xf3, 0x00, 0x10, 0xa4, 0xe7, 0x3d, 0x9a}})

  virtual bqresult GetWritable(bool* aWritable) = 0;
  virtual bqresult SetWritable(bool aWritable) = 0;
  virtual bqresult SetAsInt8(int8_t aValue) = 0;
  virtual bqresult SetAsInt16(int16_t aValue) = 0;
  virtual bqresult SetAsInt32(int32_t aValue) = 0;
  virtual bqresult SetAsInt64(int64_t aValue) = 0;
  virtual bqresult SetAsUint8(uint8_t aValue) = 0;
  virtual bqresult SetAsUint16(uint16_t aValue) = 0;
  virtual bqresult SetAsUint32(uint32_t aValue) = 0;
  virtual bqresult SetAsUint64(uint64_t aValue) = 0;
  virtual bqresult SetAsFloat(float aValue) = 0;
  virtual bqresult SetAsDouble(double aValue) = 0;
  virtual bqresult SetAsBool(bool aValue) = 0;
  virtual bqresult SetAsChar(char aValue) = 0;
  virtual bqresult SetAsWChar(char16_t aValue) = 0;
  virtual bqresult SetAsID(const bqID& aValue) = 0;
  virtual bqresult SetAsAString(const bqAString& aValue) = 0;
  virtual bqresult SetAsACString(const bqACString& aValue) = 0;
  virtual bqresult SetAsAUTF8String(const bqACString& aValue) = 0;
  virtual bqresult SetAsString(const char* aValue) = 0;
  virtual bqresult SetAsWString(const char16_t* aValue) = 0;
  virtual bqresult SetAsISupports(bqISupports* aValue) = 0;
  // The pointer is untyped, so the compiler cannot check that it really is the interface aIID
  // names; the caller must make sure of it.
  virtual bqresult SetAsInterface(const bqIID& aIID, void* aValue) = 0;
  // aType tells how to read the untyped aPtr: three elements of DATA_INT16 span 6 bytes. The IID
  // is a pointer rather than a reference, so a call can pass null where the elements are not
  // interfaces.
  virtual bqresult SetAsArray(uint16_t aType, const bqIID* aIID, uint32_t aCount, void* aPtr) = 0;
  virtual bqresult SetAsStringWithSize(uint32_t aSize, const char* aValue) = 0;
  virtual bqresult SetAsWStringWithSize(uint32_t aSize, const char16_t* aValue) = 0;
  // These three setters take no value because the data type is the whole content: void, empty and
  // empty array are distinct states.
  virtual bqresult SetAsVoid() = 0;
  virtual bqresult SetAsEmpty() = 0;
  virtual bqresult SetAsEmptyArray() = 0;
  // The source is not const because the getters that read it are not const methods.
  virtual bqresult SetFromVariant(bqIVariant* aValue) = 0;

 protected:
  ~bqIWritableVariant() = default;
};

#endif  // KELCOM_REFLECT_BQIVARIANT_H_
