/*
 * Collects the values a caller binds to a statement and later writes them onto the prepared SQLite
 * statement. A bind call turns its argument into a variant and stores it by position; the
 * asynchronous set also keeps names, which it resolves in bind, when a prepared statement exists.
 * Sets are made by a BindingParamsArray through its owning statement, filled, then handed back
 * with AddParams, which locks them. bind walks the stored variants in order and BindValue picks
 * the SQLite call from each variant's data type. The first failure ends the walk as an error
 * object.
 */
#include "storage/hlvStorageBindingParams.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/sqlite3_wardlock.h"
#include "storage/StorageBaseStatementInternal.h"
#include "storage/StorageResults.h"
#include "storage/Variant.h"
#include "storage/hlvStorageStatement.h"

namespace halvane::storage {

namespace {

// A blob length with this bit set would turn negative when BindValue casts it to the int SQLite
// takes. So 0x7FFFFFFF bytes (2147483647) still pass the checks below, and 0x80000000 is refused
// before a value is built.
constexpr uint32_t kTopBit = 0x80000000u;

const char kMismatchMessage[] = "Could not covert bqIVariant to SQLite type.";

// Given to SQLite as the destructor of a buffer from GetAsArray, which makes SQLite its owner;
// BindValue must not touch or free that buffer afterwards.
void FreeWithGeneralAllocator(void* aData) { free(aData); }

// Binds one value at SQLite parameter aParameter; an SQLite result code.
int BindValue(sqlite3_stmt* aStatement, int aParameter, bqIVariant* aValue) {
  // A null entry is a gap that storeAt filled in, so a position nobody bound becomes SQL NULL
  // rather than an error.
  if (!aValue) {
    return sqlite3_bind_null(aStatement, aParameter);
  }
  switch (aValue->GetDataType()) {
    // Types whose whole range fits int32, up to 65535 for DATA_UINT16. DATA_UINT32 can reach
    // 4294967295 and so goes with the 64-bit group below.
    case bqIDataType::DATA_INT8:
    case bqIDataType::DATA_INT16:
    case bqIDataType::DATA_INT32:
    case bqIDataType::DATA_UINT8:
    case bqIDataType::DATA_UINT16: {
      int32_t value = 0;
      if (BQ_FAILED(aValue->GetAsInt32(&value))) return SQLITE_MISMATCH;
      return sqlite3_bind_int(aStatement, aParameter, value);
    }
    case bqIDataType::DATA_INT64:
    case bqIDataType::DATA_UINT32:
    case bqIDataType::DATA_UINT64: {
      int64_t value = 0;
      if (BQ_FAILED(aValue->GetAsInt64(&value))) return SQLITE_MISMATCH;
      return sqlite3_bind_int64(aStatement, aParameter, value);
    }
    case bqIDataType::DATA_FLOAT:
    case bqIDataType::DATA_DOUBLE: {
      double value = 0;
      if (BQ_FAILED(aValue->GetAsDouble(&value))) return SQLITE_MISMATCH;
      return sqlite3_bind_double(aStatement, aParameter, value);
    }
    case bqIDataType::DATA_BOOL: {
      bool value = false;
      if (BQ_FAILED(aValue->GetAsBool(&value))) return SQLITE_MISMATCH;
      return sqlite3_bind_int(aStatement, aParameter, value ? 1 : 0);
    }
    case bqIDataType::DATA_CHAR:
    case bqIDataType::DATA_CHARS:
    case bqIDataType::DATA_SIZED_CHARS:
    case bqIDataType::DATA_UTF8_STRING:
    case bqIDataType::DATA_CSTRING: {
      bqCString value;
      if (BQ_FAILED(aValue->GetAsAUTF8String(value))) return SQLITE_MISMATCH;
      // SQLite takes its own copy (SQLITE_TRANSIENT), because value is destroyed when this block
      // returns, while the statement is stepped later.
      return sqlite3_bind_text(aStatement, aParameter, value.get(), int(value.Length()),
                               SQLITE_TRANSIENT);
    }
    case bqIDataType::DATA_WCHAR:
    case bqIDataType::DATA_WCHARS:
    case bqIDataType::DATA_SIZED_WCHARS:
    case bqIDataType::DATA_ASTRING: {
      bqString value;
      if (BQ_FAILED(aValue->GetAsAString(value))) return SQLITE_MISMATCH;
      // The length is in bytes and each UTF-16 unit has two, so a text of three units passes 6.
      return sqlite3_bind_text16(aStatement, aParameter, value.get(), int(value.Length() * 2),
                                 SQLITE_TRANSIENT);
    }
    case bqIDataType::DATA_VOID:
    case bqIDataType::DATA_EMPTY_ARRAY:
    case bqIDataType::DATA_EMPTY:
      return sqlite3_bind_null(aStatement, aParameter);
    case bqIDataType::DATA_ARRAY: {
      uint16_t type = 0;
      bqIID iid;
      uint32_t count = 0;
      void* data = nullptr;
      if (BQ_FAILED(aValue->GetAsArray(&type, &iid, &count, &data))) return SQLITE_MISMATCH;
      // Bytes become a blob and are tested first, so the empty-array rule below covers only the
      // other element types. From here SQLite owns data and frees it even when the bind fails.
      if (type == bqIDataType::DATA_UINT8) {
        return sqlite3_bind_blob(aStatement, aParameter, data, int(count),
                                 FreeWithGeneralAllocator);
      }
      if (count == 0) {
        free(data);
        return sqlite3_bind_null(aStatement, aParameter);
      }
      // carray exposes the buffer to the query as a table. Integers and doubles stay in that
      // buffer, which SQLite keeps until the binding is replaced or cleared.
      switch (type) {
        case bqIDataType::DATA_INT64:
          return sqlite3_carray_bind(aStatement, aParameter, data, int(count), CARRAY_INT64,
                                     FreeWithGeneralAllocator);
        case bqIDataType::DATA_DOUBLE:
          return sqlite3_carray_bind(aStatement, aParameter, data, int(count), CARRAY_DOUBLE,
                                     FreeWithGeneralAllocator);
        case bqIDataType::DATA_UTF8_STRING: {
          // With SQLITE_TRANSIENT the texts are copied during the call, so the buffer is not
          // needed after it and is freed whether or not the bind worked.
          int rc = sqlite3_carray_bind(aStatement, aParameter, data, int(count), CARRAY_TEXT,
                                       SQLITE_TRANSIENT);
          free(data);
          return rc;
        }
        default:
          // An element type with no case above, such as DATA_INT32. The buffer still belongs to
          // this function and has to go before the mismatch is reported.
          free(data);
          return SQLITE_MISMATCH;
      }
    }
    default:
      return SQLITE_MISMATCH;
  }
}

}  // namespace

// ---- BindingParams ----

BQ_IMPL_ISUPPORTS(BindingParams, hlvIStorageBindingParams, BindingParamsInternal)

BindingParams::BindingParams(BindingParamsArray* aOwningArray, Statement* aOwningStatement)
    : mOwningArray(aOwningArray), mOwningStatement(aOwningStatement) {
  // Without a statement, or when its count cannot be read, mParamCount stays 0 and BindByIndex
  // refuses every index.
  uint32_t count = 0;
  if (aOwningStatement && BQ_SUCCEEDED(aOwningStatement->GetParameterCount(&count))) {
    mParamCount = count;
    mParameters.SetCapacity(count);
  }
}

// Used for the asynchronous set, whose statement need not be prepared yet. AsyncBindingParams
// overrides both generic binds and does not consult mParamCount.
BindingParams::BindingParams(BindingParamsArray* aOwningArray) : mOwningArray(aOwningArray) {}

// Closes the set for binding and drops its owners. Clearing mOwningArray also breaks a reference
// cycle: AddParams has just made the array hold this set, and without this neither would be freed.
void BindingParams::lock() {
  mLocked = true;
  mOwningArray = nullptr;
  mOwningStatement = nullptr;
}

// Opens the set for binding again, with aOwningStatement for name lookups. mOwningArray stays
// null, so no array will accept the set through AddParams.
void BindingParams::unlock(Statement* aOwningStatement) {
  mLocked = false;
  mOwningStatement = aOwningStatement;
}

// Replaces an existing entry or extends the list up to aIndex. With one entry and aIndex 3, null
// holes are appended as entries 1 and 2 and the value then lands at 3, giving a length of 4.
void BindingParams::storeAt(uint32_t aIndex, bqIVariant* aValue) {
  if (aIndex < mParameters.Length()) {
    mParameters[aIndex] = aValue;
    return;
  }
  while (mParameters.Length() < aIndex) {
    mParameters.AppendElement(RefPtr<bqIVariant>());
  }
  mParameters.AppendElement(RefPtr<bqIVariant>(aValue));
}

bqresult BindingParams::BindByIndex(uint32_t aIndex, bqIVariant* aValue) {
  if (mLocked) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Indices are zero-based here: a statement with 2 parameters accepts 0 and 1. The check also
  // keeps storeAt from growing the list beyond what SQLite could bind.
  if (aIndex >= mParamCount) {
    return BQ_ERROR_INVALID_ARG;
  }
  // An argument for which ToStorageValue yields nothing is refused here, at the bind call, instead
  // of surfacing as an error at execution.
  RefPtr<bqIVariant> value = ToStorageValue(aValue);
  if (!value) {
    return BQ_ERROR_UNEXPECTED;
  }
  storeAt(aIndex, value);
  return BQ_OK;
}

bqresult BindingParams::BindByName(const bqACString& aName, bqIVariant* aValue) {
  // The name is resolved at once through the statement, so the lookup needs one; a locked set has
  // given its statement up.
  if (mLocked || !mOwningStatement) {
    return BQ_ERROR_UNEXPECTED;
  }
  uint32_t index = 0;
  bqresult rv = mOwningStatement->GetParameterIndex(aName, &index);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return BindByIndex(index, aValue);
}

RefPtr<hlvIStorageError> BindingParams::bind(sqlite3_stmt* aStatement) {
  // SQLite numbers parameters from 1, so entry 0 goes to parameter 1. Parameters past the end of
  // the list are not touched and keep what the statement has bound, which is NULL once its
  // bindings were cleared.
  for (uint32_t i = 0; i < mParameters.Length(); ++i) {
    const int rc = BindValue(aStatement, int(i + 1), mParameters[i]);
    if (rc != SQLITE_OK) {
      // BindValue returns SQLITE_MISMATCH for its own refusals without calling SQLite, so
      // sqlite3_errmsg would then describe some other call. The fixed text is used instead.
      const char* message =
          rc == SQLITE_MISMATCH ? kMismatchMessage : sqlite3_errmsg(sqlite3_db_handle(aStatement));
      return RefPtr<hlvIStorageError>(new StorageError(rc, message));
    }
  }
  return nullptr;
}

// The typed operations build their value and go through the virtual BindByName/BindByIndex.
#define TYPED_BIND(Suffix, Params, MakeValue)                                   \
  bqresult BindingParams::Bind##Suffix##ByName(const bqACString& aName Params) { \
    RefPtr<bqIVariant> value = MakeValue;                                       \
    return BindByName(aName, value);                                            \
  }                                                                             \
  bqresult BindingParams::Bind##Suffix##ByIndex(uint32_t aIndex Params) {       \
    RefPtr<bqIVariant> value = MakeValue;                                       \
    return BindByIndex(aIndex, value);                                          \
  }

// A macro argument cannot contain a bare comma, so each line passes its parameter declaration with
// COMMA in front. BindNull passes an empty argument, which leaves no trailing comma in its
// signature.
#define COMMA ,
// BindUTF8StringByName, for example, becomes a method that wraps aValue in a Utf8TextValue and
// calls BindByName, so the locked and range checks are written once for each class of set.
TYPED_BIND(UTF8String, COMMA const bqACString& aValue, new Utf8TextValue(aValue))
TYPED_BIND(String, COMMA const bqAString& aValue, new Utf16TextValue(aValue))
TYPED_BIND(Double, COMMA double aValue, new DoubleValue(aValue))
TYPED_BIND(Int32, COMMA int32_t aValue, new Int64Value(int64_t(aValue)))
TYPED_BIND(Int64, COMMA int64_t aValue, new Int64Value(aValue))
TYPED_BIND(Null, , new NullValue())
TYPED_BIND(ArrayOfIntegers, COMMA const bqTArray<int64_t>& aValue, new Int64ArrayValue(aValue))
TYPED_BIND(ArrayOfDoubles, COMMA const bqTArray<double>& aValue, new DoubleArrayValue(aValue))
#undef TYPED_BIND

bqresult BindingParams::BindBlobBufferByName(const bqACString& aName, const uint8_t* aData,
                                             uint32_t aLength) {
  if (aLength & kTopBit) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqIVariant> value = new BlobValue(aData, aLength);
  return BindByName(aName, value);
}

bqresult BindingParams::BindBlobBufferByIndex(uint32_t aIndex, const uint8_t* aData,
                                              uint32_t aLength) {
  if (aLength & kTopBit) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqIVariant> value = new BlobValue(aData, aLength);
  return BindByIndex(aIndex, value);
}

bqresult BindingParams::BindBlobByName(const bqACString& aName, const bqTArray<uint8_t>& aData) {
  return BindBlobBufferByName(aName, aData.Elements(), aData.Length());
}
bqresult BindingParams::BindBlobByIndex(uint32_t aIndex, const bqTArray<uint8_t>& aData) {
  return BindBlobBufferByIndex(aIndex, aData.Elements(), aData.Length());
}
// The blob is the UTF-16 units as they lie in memory, without conversion, two bytes each: a string
// of five units gives 10 bytes.
bqresult BindingParams::BindStringAsBlobByName(const bqACString& aName, const bqAString& aValue) {
  return BindBlobBufferByName(aName, reinterpret_cast<const uint8_t*>(aValue.Data()),
                              aValue.Length() * 2);
}
bqresult BindingParams::BindStringAsBlobByIndex(uint32_t aIndex, const bqAString& aValue) {
  return BindBlobBufferByIndex(aIndex, reinterpret_cast<const uint8_t*>(aValue.Data()),
                               aValue.Length() * 2);
}
bqresult BindingParams::BindUTF8StringAsBlobByName(const bqACString& aName,
                                                   const bqACString& aValue) {
  return BindBlobBufferByName(aName, reinterpret_cast<const uint8_t*>(aValue.Data()),
                              aValue.Length());
}
bqresult BindingParams::BindUTF8StringAsBlobByIndex(uint32_t aIndex, const bqACString& aValue) {
  return BindBlobBufferByIndex(aIndex, reinterpret_cast<const uint8_t*>(aValue.Data()),
                               aValue.Length());
}

// aData changes hands with the call, even when the length is refused, hence the free on that path.
// The buffer therefore has to come from malloc.
bqresult BindingParams::BindOwnedBlobByName(const bqACString& aName, uint8_t* aData,
                                            uint32_t aLength) {
  if (aLength & kTopBit) {
    free(aData);
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqIVariant> value = new OwnedBlobValue(aData, aLength);
  return BindByName(aName, value);
}

bqresult BindingParams::BindOwnedBlobByIndex(uint32_t aIndex, uint8_t* aData, uint32_t aLength) {
  if (aLength & kTopBit) {
    free(aData);
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqIVariant> value = new OwnedBlobValue(aData, aLength);
  return BindByIndex(aIndex, value);
}

namespace {

// Converts up front, so UTF-16 and UTF-8 lists both end as a Utf8TextArrayValue. A failed
// conversion crashes, so a caller never goes on with a list that lacks an element.
bqTArray<bqCString> ToUtf8Strings(const bqTArray<bqString>& aValues) {
  bqTArray<bqCString> result;
  for (const bqString& value : aValues) {
    bqCString utf8;
    if (!AppendUtf16AsUtf8(utf8, value.Data(), value.Length(), 0)) {
      HLV_CRASH("Out of memory converting a string array");
    }
    result.AppendElement(std::move(utf8));
  }
  return result;
}

// The caller keeps its const list, so the value is given a separate one that it can take over.
bqTArray<bqCString> CopyStrings(const bqTArray<bqCString>& aValues) {
  bqTArray<bqCString> result;
  for (const bqCString& value : aValues) {
    result.AppendElement(bqCString(value));
  }
  return result;
}

}  // namespace

bqresult BindingParams::BindArrayOfStringsByName(const bqACString& aName,
                                                 const bqTArray<bqString>& aValue) {
  RefPtr<bqIVariant> value = new Utf8TextArrayValue(ToUtf8Strings(aValue));
  return BindByName(aName, value);
}
bqresult BindingParams::BindArrayOfStringsByIndex(uint32_t aIndex,
                                                  const bqTArray<bqString>& aValue) {
  RefPtr<bqIVariant> value = new Utf8TextArrayValue(ToUtf8Strings(aValue));
  return BindByIndex(aIndex, value);
}
bqresult BindingParams::BindArrayOfUTF8StringsByName(const bqACString& aName,
                                                     const bqTArray<bqCString>& aValue) {
  RefPtr<bqIVariant> value = new Utf8TextArrayValue(CopyStrings(aValue));
  return BindByName(aName, value);
}
bqresult BindingParams::BindArrayOfUTF8StringsByIndex(uint32_t aIndex,
                                                      const bqTArray<bqCString>& aValue) {
  RefPtr<bqIVariant> value = new Utf8TextArrayValue(CopyStrings(aValue));
  return BindByIndex(aIndex, value);
}

// ---- AsyncBindingParams ----

bqresult AsyncBindingParams::BindByIndex(uint32_t aIndex, bqIVariant* aValue) {
  // No upper limit is tested, as the statement may not be prepared yet. Index 4 on a statement
  // with two parameters is stored, and bind then fails at parameter 3 with SQLite's range error.
  if (mLocked) {
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<bqIVariant> value = ToStorageValue(aValue);
  if (!value) {
    return BQ_ERROR_UNEXPECTED;
  }
  storeAt(aIndex, value);
  return BQ_OK;
}

bqresult AsyncBindingParams::BindByName(const bqACString& aName, bqIVariant* aValue) {
  if (mLocked) {
    return BQ_ERROR_UNEXPECTED;
  }
  RefPtr<bqIVariant> value = ToStorageValue(aValue);
  if (!value) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The name is kept without a leading colon. Binding it again replaces the earlier value, and a
  // name the statement lacks is noticed only in bind.
  mNamedParameters[std::string(aName.Data(), aName.Length())] = value;
  return BQ_OK;
}

RefPtr<hlvIStorageError> AsyncBindingParams::bind(sqlite3_stmt* aStatement) {
  // Moves each named value to its position and then lets the base class bind the list, so a name
  // overrides a value bound by index to the same parameter. The name "path" is looked up as
  // ":path"; if SQLite answers 2, the value is stored at entry 1.
  for (const auto& [name, value] : mNamedParameters) {
    const std::string parameter = ":" + name;
    const int index = sqlite3_bind_parameter_index(aStatement, parameter.c_str());
    // SQLite answers 0 for a name the statement does not have. Nothing has been written onto the
    // statement at that point, since the base bind runs after the loop.
    if (index == 0) {
      const std::string message = name + " is not a valid named parameter.";
      return RefPtr<hlvIStorageError>(new StorageError(SQLITE_RANGE, message.c_str()));
    }
    storeAt(uint32_t(index - 1), value);
  }
  return BindingParams::bind(aStatement);
}

// ---- BindingParamsArray ----

BQ_IMPL_ISUPPORTS(BindingParamsArray, hlvIStorageBindingParamsArray)

void BindingParamsArray::lock() {
  // A locked array neither makes nor takes sets. Dropping the statement here means a queued array
  // does not keep it alive through this reference.
  mLocked = true;
  mOwningStatement = nullptr;
}

bqresult BindingParamsArray::NewBindingParams(hlvIStorageBindingParams** aParams) {
  if (mLocked || !mOwningStatement) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Passing this array lets the set name it as its owner, the mark that AddParams looks for.
  RefPtr<BindingParams> params = mOwningStatement->createBindingParams(this);
  if (!params) {
    return BQ_ERROR_UNEXPECTED;
  }
  *aParams = static_cast<hlvIStorageBindingParams*>(params.forget());
  return BQ_OK;
}

bqresult BindingParamsArray::AddParams(hlvIStorageBindingParams* aParams) {
  if (mLocked || !aParams) {
    return BQ_ERROR_UNEXPECTED;
  }
  // The query succeeds for objects that implement BindingParamsInternal, so a foreign
  // implementation of the public interface is refused before the cast below.
  RefPtr<BindingParamsInternal> internal;
  if (BQ_FAILED(CallQueryInterface(aParams, getter_AddRefs(internal))) || !internal) {
    return BQ_ERROR_UNEXPECTED;
  }
  BindingParams* params = static_cast<BindingParams*>(internal.get());
  // A set is accepted only by the array that made it, and only once: lock clears the owner, so
  // adding the set a second time compares null with this and fails.
  if (params->getOwner() != this) {
    return BQ_ERROR_UNEXPECTED;
  }
  mArray.AppendElement(RefPtr<BindingParams>(params));
  // The caller may still hold the set, but can no longer change what execution will read.
  params->lock();
  return BQ_OK;
}

bqresult BindingParamsArray::GetLength(uint32_t* aLength) {
  *aLength = mArray.Length();
  return BQ_OK;
}

}  // namespace halvane::storage
