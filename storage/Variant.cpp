/*
 * Implements the typed values that statements exchange with their callers. The base class refuses
 * every typed getter, and each value class overrides just the conversions it can answer.
 * ToStorageValue passes the wrapper's own values through and rebuilds other variants by their data
 * type, while the flat C functions at the end create values directly. Array getters give the
 * caller a malloc'ed block to free; OwnedBlobValue is the one class whose getter changes the
 * value, because it gives its buffer away.
 */
#include "storage/Variant.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::storage {

BQ_IMPL_ADDREF(StorageValue)
BQ_IMPL_RELEASE(StorageValue)
BQ_IMPL_QUERY_INTERFACE(StorageValue, bqIVariant, bqIInterfaceRequestor)

bqresult StorageValue::GetInterface(const bqIID& aIID, void** aResult) {
  // The marker is answered here and not in the QueryInterface list, so a caller has to go through
  // bqIInterfaceRequestor to learn that a variant is a storage value.
  if (aIID.Equals(kStorageValueMarkerIID) || aIID.Equals(bqIVariant::kIID)) {
    AddRef();
    *aResult = static_cast<bqIVariant*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

// Defines a getter that fails and leaves its output parameters untouched, so callers must check
// the result before reading them.
#define STORAGE_VALUE_REFUSES(Getter, ...) \
  bqresult StorageValue::Getter(__VA_ARGS__) { return BQ_ERROR_CANNOT_CONVERT_DATA; }

// Every GetAs method the base class declares needs a line here; one declared without a definition
// breaks the link.
STORAGE_VALUE_REFUSES(GetAsInt8, int8_t*)
STORAGE_VALUE_REFUSES(GetAsInt16, int16_t*)
STORAGE_VALUE_REFUSES(GetAsInt32, int32_t*)
STORAGE_VALUE_REFUSES(GetAsInt64, int64_t*)
STORAGE_VALUE_REFUSES(GetAsUint8, uint8_t*)
STORAGE_VALUE_REFUSES(GetAsUint16, uint16_t*)
STORAGE_VALUE_REFUSES(GetAsUint32, uint32_t*)
STORAGE_VALUE_REFUSES(GetAsUint64, uint64_t*)
STORAGE_VALUE_REFUSES(GetAsFloat, float*)
STORAGE_VALUE_REFUSES(GetAsDouble, double*)
STORAGE_VALUE_REFUSES(GetAsBool, bool*)
STORAGE_VALUE_REFUSES(GetAsChar, char*)
STORAGE_VALUE_REFUSES(GetAsWChar, char16_t*)
STORAGE_VALUE_REFUSES(GetAsID, bqID*)
STORAGE_VALUE_REFUSES(GetAsAString, bqAString&)
STORAGE_VALUE_REFUSES(GetAsACString, bqACString&)
STORAGE_VALUE_REFUSES(GetAsAUTF8String, bqACString&)
STORAGE_VALUE_REFUSES(GetAsString, char**)
STORAGE_VALUE_REFUSES(GetAsWString, char16_t**)
STORAGE_VALUE_REFUSES(GetAsISupports, bqISupports**)
STORAGE_VALUE_REFUSES(GetAsScriptValue, void*)
STORAGE_VALUE_REFUSES(GetAsInterface, bqIID**, void**)
STORAGE_VALUE_REFUSES(GetAsArray, uint16_t*, bqIID*, uint32_t*, void**)
STORAGE_VALUE_REFUSES(GetAsStringWithSize, uint32_t*, char**)
STORAGE_VALUE_REFUSES(GetAsWStringWithSize, uint32_t*, char16_t**)

#undef STORAGE_VALUE_REFUSES

bqresult NullValue::GetAsAString(bqAString& aResult) {
  // A void string lets the caller tell a null from an empty text.
  aResult.SetVoid(true);
  return BQ_OK;
}

bqresult NullValue::GetAsAUTF8String(bqACString& aResult) {
  aResult.SetVoid(true);
  return BQ_OK;
}

bqresult BooleanValue::GetAsBool(bool* aResult) {
  *aResult = mValue;
  return BQ_OK;
}

bqresult Int64Value::GetAsInt32(int32_t* aResult) {
  // Narrows and widens again to see whether the number survives. 2147483648 comes back as
  // -2147483648, differs and is refused, while 2147483647 passes.
  if (int64_t(int32_t(mValue)) != mValue) {
    return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
  *aResult = int32_t(mValue);
  return BQ_OK;
}

bqresult Int64Value::GetAsInt64(int64_t* aResult) {
  *aResult = mValue;
  return BQ_OK;
}

// Never refuses, but a double holds only 53 significant bits: 9007199254740993 comes out as
// 9007199254740992.
bqresult Int64Value::GetAsDouble(double* aResult) {
  *aResult = double(mValue);
  return BQ_OK;
}

bqresult DoubleValue::GetAsDouble(double* aResult) {
  *aResult = mValue;
  return BQ_OK;
}

bqresult Utf8TextValue::GetAsAUTF8String(bqACString& aResult) {
  aResult.AssignString(mValue);
  return BQ_OK;
}

bqresult Utf8TextValue::GetAsAString(bqAString& aResult) {
  // Running out of memory ends the process here instead of returning an error, as it does in the
  // other copying getters.
  if (!AppendUtf8AsUtf16(aResult, mValue.Data(), mValue.Length(), 0)) {
    HLV_CRASH("Out of memory converting a storage value");
  }
  return BQ_OK;
}

bqresult Utf16TextValue::GetAsAString(bqAString& aResult) {
  aResult.AssignString(mValue);
  return BQ_OK;
}

bqresult Utf16TextValue::GetAsAUTF8String(bqACString& aResult) {
  if (!AppendUtf16AsUtf8(aResult, mValue.Data(), mValue.Length(), 0)) {
    HLV_CRASH("Out of memory converting a storage value");
  }
  return BQ_OK;
}

namespace {

// A malloc'ed copy the caller frees; no buffer for an empty array.
void* CopyOut(const void* aData, size_t aBytes) {
  // Returning early keeps malloc(0), whose result varies between platforms, out of the contract:
  // an empty array is null with a count of 0.
  if (aBytes == 0) {
    return nullptr;
  }
  void* copy = malloc(aBytes);
  if (!copy) {
    HLV_CRASH("Out of memory copying a storage value");
  }
  memcpy(copy, aData, aBytes);
  return copy;
}

}  // namespace

BlobValue::BlobValue(const uint8_t* aData, uint32_t aLength) {
  // With a length of 0 the pointer is not used, so it may be null.
  if (aLength) {
    mData.AppendElements(aData, aLength);
  }
}

bqresult BlobValue::GetAsArray(uint16_t* aType, bqIID*, uint32_t* aCount, void** aPtr) {
  *aType = bqIDataType::DATA_UINT8;
  *aCount = mData.Length();
  *aPtr = CopyOut(mData.Elements(), mData.Length());
  return BQ_OK;
}

// Frees the buffer if no getter took it; after a hand-over the pointer is null and free does
// nothing.
OwnedBlobValue::~OwnedBlobValue() { free(mData.load()); }

bqresult OwnedBlobValue::GetAsArray(uint16_t* aType, bqIID*, uint32_t* aCount, void** aPtr) {
  // Taking the pointer and clearing it is one atomic step. For a 16-byte blob the first caller
  // gets the buffer and a count of 16 and must free it; later callers still get BQ_OK, with null
  // and a count of 0.
  uint8_t* data = mData.exchange(nullptr);
  *aType = bqIDataType::DATA_UINT8;
  *aCount = data ? mLength : 0;
  *aPtr = data;
  return BQ_OK;
}

// The count is in elements while the copy is in bytes: three values give a count of 3 and a block
// of 24 bytes.
bqresult Int64ArrayValue::GetAsArray(uint16_t* aType, bqIID*, uint32_t* aCount, void** aPtr) {
  *aType = bqIDataType::DATA_INT64;
  *aCount = mValues.Length();
  *aPtr = CopyOut(mValues.Elements(), mValues.Length() * sizeof(int64_t));
  return BQ_OK;
}

bqresult DoubleArrayValue::GetAsArray(uint16_t* aType, bqIID*, uint32_t* aCount, void** aPtr) {
  *aType = bqIDataType::DATA_DOUBLE;
  *aCount = mValues.Length();
  *aPtr = CopyOut(mValues.Elements(), mValues.Length() * sizeof(double));
  return BQ_OK;
}

bqresult Utf8TextArrayValue::GetAsArray(uint16_t* aType, bqIID*, uint32_t* aCount, void** aPtr) {
  *aType = bqIDataType::DATA_UTF8_STRING;
  *aCount = mValues.Length();
  if (mValues.IsEmpty()) {
    *aPtr = nullptr;
    return BQ_OK;
  }
  // The caller frees this table but not the strings, which stay with the value. The value must
  // therefore be kept alive for as long as the pointers are used.
  const char** table = static_cast<const char**>(malloc(mValues.Length() * sizeof(char*)));
  if (!table) {
    HLV_CRASH("Out of memory copying a storage value");
  }
  for (uint32_t i = 0; i < mValues.Length(); ++i) {
    table[i] = mValues[i].get();
  }
  *aPtr = table;
  return BQ_OK;
}

// Two results look alike but differ: a NullValue object is a storable null, while a null pointer
// means that the variant was refused or could not be read.
RefPtr<bqIVariant> ToStorageValue(bqIVariant* aVariant) {
  if (!aVariant) {
    return RefPtr<bqIVariant>(new NullValue());
  }
  // This check must come before the switch. The wrapper's own integer, double and text arrays pass
  // through unchanged, though the switch takes only byte arrays, and a BooleanValue would fail
  // there because it refuses GetAsInt64.
  RefPtr<bqIInterfaceRequestor> requestor;
  if (BQ_SUCCEEDED(CallQueryInterface(aVariant, getter_AddRefs(requestor))) && requestor) {
    RefPtr<bqIVariant> own;
    if (BQ_SUCCEEDED(requestor->GetInterface(kStorageValueMarkerIID,
                                             reinterpret_cast<void**>(getter_AddRefs(own)))) &&
        own) {
      return own;
    }
  }
  switch (aVariant->GetDataType()) {
    case bqIDataType::DATA_INT8:
    case bqIDataType::DATA_INT16:
    case bqIDataType::DATA_INT32:
    case bqIDataType::DATA_INT64:
    case bqIDataType::DATA_UINT8:
    case bqIDataType::DATA_UINT16:
    case bqIDataType::DATA_UINT32:
    case bqIDataType::DATA_UINT64:
    // A boolean from another variant class is stored as an integer and does not become a
    // BooleanValue.
    case bqIDataType::DATA_BOOL: {
      int64_t value = 0;
      if (BQ_FAILED(aVariant->GetAsInt64(&value))) {
        return nullptr;
      }
      return RefPtr<bqIVariant>(new Int64Value(value));
    }
    case bqIDataType::DATA_FLOAT:
    case bqIDataType::DATA_DOUBLE: {
      double value = 0;
      if (BQ_FAILED(aVariant->GetAsDouble(&value))) {
        return nullptr;
      }
      return RefPtr<bqIVariant>(new DoubleValue(value));
    }
    case bqIDataType::DATA_CHAR:
    case bqIDataType::DATA_CHARS:
    case bqIDataType::DATA_SIZED_CHARS:
    case bqIDataType::DATA_UTF8_STRING:
    case bqIDataType::DATA_CSTRING: {
      bqCString value;
      if (BQ_FAILED(aVariant->GetAsAUTF8String(value))) {
        return nullptr;
      }
      return RefPtr<bqIVariant>(new Utf8TextValue(value));
    }
    case bqIDataType::DATA_WCHAR:
    case bqIDataType::DATA_WCHARS:
    case bqIDataType::DATA_SIZED_WCHARS:
    case bqIDataType::DATA_ASTRING: {
      bqString value;
      if (BQ_FAILED(aVariant->GetAsAString(value))) {
        return nullptr;
      }
      return RefPtr<bqIVariant>(new Utf16TextValue(value));
    }
    // An empty array of unstated type becomes a null, not an empty blob.
    case bqIDataType::DATA_VOID:
    case bqIDataType::DATA_EMPTY_ARRAY:
    case bqIDataType::DATA_EMPTY:
      return RefPtr<bqIVariant>(new NullValue());
    case bqIDataType::DATA_ARRAY: {
      uint16_t type = 0;
      bqIID iid;
      uint32_t count = 0;
      void* data = nullptr;
      if (BQ_FAILED(aVariant->GetAsArray(&type, &iid, &count, &data))) {
        return nullptr;
      }
      if (type != bqIDataType::DATA_UINT8) {
        // Only byte arrays are storable this way; the elements of other arrays would leak.
        free(data);
        return nullptr;
      }
      // The new value takes over the buffer that GetAsArray returned, so the bytes are not copied
      // again and must not be freed here.
      return RefPtr<bqIVariant>(new OwnedBlobValue(static_cast<uint8_t*>(data), count));
    }
    default:
      return nullptr;
  }
}

}  // namespace halvane::storage

namespace {

// The AddRef is the reference the caller owns and has to release. The same pointer goes out both
// ways, and aResult is written without a check, so it must not be null.
bqIVariant* HandOut(bqIVariant* aValue, bqIVariant** aResult) {
  aValue->AddRef();
  *aResult = aValue;
  return aValue;
}

}  // namespace

extern "C" {

bqIVariant* createNullStorageValue(bqIVariant** aResult) {
  return HandOut(new halvane::storage::NullValue(), aResult);
}

bqIVariant* createBooleanStorageValue(bool aValue, bqIVariant** aResult) {
  return HandOut(new halvane::storage::BooleanValue(aValue), aResult);
}

bqIVariant* createIntegerStorageValue(int64_t aValue, bqIVariant** aResult) {
  return HandOut(new halvane::storage::Int64Value(aValue), aResult);
}

bqIVariant* createDoubleStorageValue(double aValue, bqIVariant** aResult) {
  return HandOut(new halvane::storage::DoubleValue(aValue), aResult);
}

// The string comes as a pointer to suit the C interface and is dereferenced at once, so it must
// not be null; a null value is made with createNullStorageValue.
bqIVariant* createTextStorageValue(const bqAString* aValue, bqIVariant** aResult) {
  return HandOut(new halvane::storage::Utf16TextValue(*aValue), aResult);
}

bqIVariant* createUtf8TextStorageValue(const bqACString* aValue, bqIVariant** aResult) {
  return HandOut(new halvane::storage::Utf8TextValue(*aValue), aResult);
}

}  // extern "C"
