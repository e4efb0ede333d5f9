/*
 * Translates between SQLite and the wrapper's own types: result codes become bqresult values, key
 * parameters are cut out of text, and rows and argument values are read through value interfaces.
 * A ResultRow reads all columns once, in initialize, and later answers from its stored values; a
 * ResultSet hands out rows in the order they were added. ArgumentValueArray keeps no values and
 * goes back to the sqlite3_value pointers on each call, so it is usable only while those live. The
 * notices at the end pass a result to a callback.
 */
#include "storage/StorageResults.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "storage/Variant.h"

namespace halvane::storage {

// Works on its own copy, so the caller's text stays as it was; null gives an empty string.
bqCString RedactKeys(const char* aText) {
  bqCString text;
  if (aText) {
    text.AssignChars(aText);
    RedactKeysInPlace(text);
  }
  return text;
}

// Replaces the value of each key parameter and keeps the rest: file:x?key=ab&m=1 becomes
// file:x?key=[redacted]&m=1. The match is case-sensitive and needs ? or & directly before key=, so
// ?mykey=ab is left alone. An empty value gets the replacement too, and a second pass changes
// nothing.
void RedactKeysInPlace(bqACString& aText) {
  static const char kReplacement[] = "[redacted]";
  const char* begin = aText.BeginReading();
  const uint32_t length = aText.Length();
  bool found = false;
  // A first pass only looks, so text without a key is neither copied nor rewritten. The bound is
  // written as i + 5 <= length because length - 5 would wrap around for a text shorter than five
  // characters.
  for (uint32_t i = 0; i + 5 <= length; ++i) {
    if ((begin[i] == '?' || begin[i] == '&') && !memcmp(begin + i + 1, "key=", 4)) {
      found = true;
      break;
    }
  }
  if (!found) {
    return;
  }
  bqCString out;
  uint32_t i = 0;
  while (i < length) {
    if (i + 5 <= length && (begin[i] == '?' || begin[i] == '&') &&
        !memcmp(begin + i + 1, "key=", 4)) {
      out.AppendChars(begin + i, 5);
      out.AppendChars(kReplacement);
      i += 5;
      // Skips the value up to a character that can end it: the next parameter, a fragment, a
      // closing quote, a space or a line end. That character is not consumed here; the outer loop
      // copies it.
      while (i < length && begin[i] != '&' && begin[i] != '#' && begin[i] != '\'' &&
             begin[i] != '"' && begin[i] != ' ' && begin[i] != '\n') {
        ++i;
      }
      continue;
    }
    out.AppendChar(begin[i]);
    ++i;
  }
  // The old buffer held a key: clear it before it is dropped.
  explicit_bzero(aText.BeginWriting(), aText.Length());
  // Only now is aText assigned: begin points into its old buffer, which the loop above was still
  // reading.
  aText.AssignString(out);
}

bqresult convertResultCode(int aSqliteCode) {
  // The low byte is the primary code and the higher bits refine it, so extended codes need no
  // cases of their own: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19,
  // SQLITE_CONSTRAINT.
  switch (aSqliteCode & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return BQ_OK;
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return BQ_ERROR_FILE_ACCESS_DENIED;
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
      return BQ_ERROR_ABORT;
    case SQLITE_BUSY:
    case SQLITE_PROTOCOL:
      return BQ_ERROR_STORAGE_BUSY;
    case SQLITE_LOCKED:
      return BQ_ERROR_FILE_IS_LOCKED;
    case SQLITE_NOMEM:
      return BQ_ERROR_OUT_OF_MEMORY;
    case SQLITE_READONLY:
      return BQ_ERROR_FILE_READ_ONLY;
    case SQLITE_IOERR:
      return BQ_ERROR_STORAGE_IOERR;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return BQ_ERROR_FILE_CORRUPTED;
    case SQLITE_FULL:
    case SQLITE_TOOBIG:
    case SQLITE_NOLFS:
      return BQ_ERROR_FILE_NO_DEVICE_SPACE;
    case SQLITE_CONSTRAINT:
      return BQ_ERROR_STORAGE_CONSTRAINT;
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return BQ_ERROR_UNEXPECTED;
    // Plain SQLITE_ERROR, which a syntax error in the SQL gives, ends here as well.
    default:
      return BQ_ERROR_FAILURE;
  }
}

// ROW and DONE are normal answers of sqlite3_step, not failures. Agrees with convertResultCode,
// which maps the same three codes to BQ_OK.
bool isErrorCode(int aSqliteCode) {
  const int primary = aSqliteCode & 0xFF;
  return primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE;
}

// ---- StorageError ----

BQ_IMPL_ISUPPORTS(StorageError, hlvIStorageError)

bqresult StorageError::GetResult(int32_t* aResult) {
  *aResult = mResult;
  return BQ_OK;
}

bqresult StorageError::GetMessage(bqACString& aMessage) {
  aMessage.AssignString(mMessage);
  return BQ_OK;
}

// ---- ResultRow ----

BQ_IMPL_ISUPPORTS(ResultRow, hlvIStorageRow, hlvIStorageValueArray)

RefPtr<ResultColumnNames> ResultColumnNames::FromStatement(sqlite3_stmt* aStatement) {
  RefPtr<ResultColumnNames> names = new ResultColumnNames();
  const int count = sqlite3_column_count(aStatement);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(aStatement, i);
    // Stops instead of skipping, so that a position in mNames always equals the column index. The
    // table may then be shorter than the column count.
    if (!name) {
      break;
    }
    names->mNames.AppendElement(bqCString(name));
  }
  return names;
}

int32_t ResultColumnNames::Find(const bqACString& aName) const {
  // Searches from the end, so of several columns with the same name the last one wins: for a, b, a
  // the name a gives 2. The index is kept one too high in the loop because an unsigned counter
  // could not go below 0 to end it.
  for (uint32_t i = mNames.Length(); i > 0; --i) {
    if (mNames[i - 1].EqualsString(aName)) {
      return int32_t(i - 1);
    }
  }
  return -1;
}

// The statement must be standing on a row. Rows of one result can share a name table through
// aNames; with null the row builds its own. After a failure the row may hold fewer values than
// mColumnCount says.
bqresult ResultRow::initialize(sqlite3_stmt* aStatement, ResultColumnNames* aNames) {
  mNames = aNames ? RefPtr<ResultColumnNames>(aNames) : ResultColumnNames::FromStatement(aStatement);
  mColumnCount = uint32_t(sqlite3_column_count(aStatement));
  for (uint32_t i = 0; i < mColumnCount; ++i) {
    RefPtr<bqIVariant> value;
    // The type is asked before any value is read, since SQLite leaves it undefined once a read has
    // converted the column.
    switch (sqlite3_column_type(aStatement, int(i))) {
      case SQLITE_INTEGER:
        value = new Int64Value(sqlite3_column_int64(aStatement, int(i)));
        break;
      case SQLITE_FLOAT:
        value = new DoubleValue(sqlite3_column_double(aStatement, int(i)));
        break;
      case SQLITE_TEXT: {
        const char16_t* text =
            static_cast<const char16_t*>(sqlite3_column_text16(aStatement, int(i)));
        // Asked after the text16 call, which does the conversion to UTF-16. The count is in bytes,
        // so 10 bytes are 5 units.
        const uint32_t units = uint32_t(sqlite3_column_bytes16(aStatement, int(i))) / 2;
        bqString string;
        string.AssignChars(text, units);
        value = new Utf16TextValue(string);
        break;
      }
      case SQLITE_BLOB: {
        const uint8_t* data = static_cast<const uint8_t*>(sqlite3_column_blob(aStatement, int(i)));
        value = new BlobValue(data, uint32_t(sqlite3_column_bytes(aStatement, int(i))));
        break;
      }
      case SQLITE_NULL:
        value = new NullValue();
        break;
      default:
        return BQ_ERROR_UNEXPECTED;
    }
    // A column without a name is not in the name table; the columns after it are still filled,
    // so that every index below the column count holds a value.
    if (!mValues.AppendElement(std::move(value), halvane::fallible)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  return BQ_OK;
}

// Null for an index out of range, which the getters turn into BQ_ERROR_INVALID_ARG. Both bounds
// are checked because initialize sets mColumnCount before it fills mValues and can stop in
// between.
bqIVariant* ResultRow::ValueAt(uint32_t aIndex) const {
  return aIndex < mColumnCount && aIndex < mValues.Length() ? mValues[aIndex].get() : nullptr;
}

bqresult ResultRow::GetNumEntries(uint32_t* aNumEntries) {
  *aNumEntries = mColumnCount;
  return BQ_OK;
}

bqresult ResultRow::GetTypeOfIndex(uint32_t aIndex, int32_t* aType) {
  bqIVariant* value = ValueAt(aIndex);
  if (!value) {
    return BQ_ERROR_INVALID_ARG;
  }
  switch (value->GetDataType()) {
    case bqIDataType::DATA_INT32:
    case bqIDataType::DATA_INT64:
      *aType = VALUE_TYPE_INTEGER;
      break;
    case bqIDataType::DATA_DOUBLE:
      *aType = VALUE_TYPE_FLOAT;
      break;
    case bqIDataType::DATA_ASTRING:
      *aType = VALUE_TYPE_TEXT;
      break;
    case bqIDataType::DATA_ARRAY:
      *aType = VALUE_TYPE_BLOB;
      break;
    // Whatever is not a number, text or an array is reported as null.
    default:
      *aType = VALUE_TYPE_NULL;
      break;
  }
  return BQ_OK;
}

#define ROW_GETTER(Name, Type, Getter)                  \
  bqresult ResultRow::Name(uint32_t aIndex, Type aOut) { \
    bqIVariant* value = ValueAt(aIndex);                \
    if (!value) {                                       \
      return BQ_ERROR_INVALID_ARG;                      \
    }                                                   \
    return value->Getter(aOut);                         \
  }

// These only find the value; converting it, and failing when it cannot be converted, is left to
// the variant, whose result is passed on.
ROW_GETTER(GetInt32, int32_t*, GetAsInt32)
ROW_GETTER(GetInt64, int64_t*, GetAsInt64)
ROW_GETTER(GetDouble, double*, GetAsDouble)
ROW_GETTER(GetUTF8String, bqACString&, GetAsAUTF8String)
ROW_GETTER(GetString, bqAString&, GetAsAString)

#undef ROW_GETTER

bqresult ResultRow::GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) {
  bqIVariant* value = ValueAt(aIndex);
  if (!value) {
    return BQ_ERROR_INVALID_ARG;
  }
  uint16_t type = 0;
  bqIID iid;
  void* data = nullptr;
  // On success the buffer belongs to the caller, who releases it with free(), as the two methods
  // below do. The element type and interface id are not looked at.
  bqresult rv = value->GetAsArray(&type, &iid, aLength, &data);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aData = static_cast<uint8_t*>(data);
  return BQ_OK;
}

bqresult ResultRow::GetBlobAsString(uint32_t aIndex, bqAString& aValue) {
  uint32_t length = 0;
  uint8_t* data = nullptr;
  bqresult rv = GetBlob(aIndex, &length, &data);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The bytes are taken as UTF-16 units in the machine's byte order. An odd last byte is dropped:
  // 7 bytes give 3 units.
  aValue.AssignChars(reinterpret_cast<const char16_t*>(data), length / 2);
  free(data);
  return BQ_OK;
}

bqresult ResultRow::GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) {
  uint32_t length = 0;
  uint8_t* data = nullptr;
  bqresult rv = GetBlob(aIndex, &length, &data);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aValue.AssignChars(reinterpret_cast<const char*>(data), length);
  free(data);
  return BQ_OK;
}

bqresult ResultRow::GetIsNull(uint32_t aIndex, bool* aIsNull) {
  bqIVariant* value = ValueAt(aIndex);
  if (!value) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aIsNull = value->GetDataType() == bqIDataType::DATA_EMPTY;
  return BQ_OK;
}

bqresult ResultRow::GetSharedUTF8String(uint32_t, uint32_t*, const char**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult ResultRow::GetSharedString(uint32_t, uint32_t*, const char16_t**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult ResultRow::GetSharedBlob(uint32_t, uint32_t*, const uint8_t**) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult ResultRow::GetResultByIndex(uint32_t aIndex, bqIVariant** aResult) {
  bqIVariant* value = ValueAt(aIndex);
  if (!value) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The caller gets a reference of its own, so the value may outlive the row.
  value->AddRef();
  *aResult = value;
  return BQ_OK;
}

bqresult ResultRow::GetResultByName(const bqACString& aName, bqIVariant** aResult) {
  // An unknown name gives BQ_ERROR_NOT_AVAILABLE, unlike an index out of range, which gives
  // BQ_ERROR_INVALID_ARG.
  const int32_t index = mNames ? mNames->Find(aName) : -1;
  if (index < 0) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return GetResultByIndex(uint32_t(index), aResult);
}

// ---- ResultSet ----

BQ_IMPL_ISUPPORTS(ResultSet, hlvIStorageResultSet)

bqresult ResultSet::add(hlvIStorageRow* aRow) {
  if (!mRows.AppendElement(RefPtr<hlvIStorageRow>(aRow), halvane::fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_OK;
}

bqresult ResultSet::GetNextRow(hlvIStorageRow** aRow) {
  if (!aRow) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mCurrentIndex >= 0 && uint32_t(mCurrentIndex) < mRows.Length()) {
    // The copy adds a reference that forget() hands to the caller, while the set keeps its own.
    // After the last row the result is still BQ_OK and *aRow is not written, so the caller should
    // set it to null before the call and test it afterwards.
    RefPtr<hlvIStorageRow> row = mRows[uint32_t(mCurrentIndex++)];
    *aRow = row.forget();
  }
  return BQ_OK;
}

// ---- ArgumentValueArray ----

BQ_IMPL_ISUPPORTS(ArgumentValueArray, hlvIStorageValueArray)

bqresult ArgumentValueArray::GetNumEntries(uint32_t* aNumEntries) {
  *aNumEntries = uint32_t(mArgc);
  return BQ_OK;
}

// Returns from the method that uses it, so it must stand before mArgv is indexed.
#define CHECK_ARGUMENT(aIndex)             \
  if ((aIndex) >= uint32_t(mArgc)) {       \
    return BQ_ERROR_INVALID_ARG;           \
  }

bqresult ArgumentValueArray::GetTypeOfIndex(uint32_t aIndex, int32_t* aType) {
  CHECK_ARGUMENT(aIndex);
  switch (sqlite3_value_type(mArgv[aIndex])) {
    case SQLITE_INTEGER:
      *aType = VALUE_TYPE_INTEGER;
      return BQ_OK;
    case SQLITE_FLOAT:
      *aType = VALUE_TYPE_FLOAT;
      return BQ_OK;
    case SQLITE_TEXT:
      *aType = VALUE_TYPE_TEXT;
      return BQ_OK;
    case SQLITE_BLOB:
      *aType = VALUE_TYPE_BLOB;
      return BQ_OK;
    case SQLITE_NULL:
      *aType = VALUE_TYPE_NULL;
      return BQ_OK;
    default:
      return BQ_ERROR_FAILURE;
  }
}

// SQLite converts as needed: the text '42' gives 42 and NULL gives 0. A larger integer keeps only
// its low 32 bits, so 4294967297 gives 1.
bqresult ArgumentValueArray::GetInt32(uint32_t aIndex, int32_t* aValue) {
  CHECK_ARGUMENT(aIndex);
  *aValue = sqlite3_value_int(mArgv[aIndex]);
  return BQ_OK;
}

bqresult ArgumentValueArray::GetInt64(uint32_t aIndex, int64_t* aValue) {
  CHECK_ARGUMENT(aIndex);
  *aValue = sqlite3_value_int64(mArgv[aIndex]);
  return BQ_OK;
}

bqresult ArgumentValueArray::GetDouble(uint32_t aIndex, double* aValue) {
  CHECK_ARGUMENT(aIndex);
  *aValue = sqlite3_value_double(mArgv[aIndex]);
  return BQ_OK;
}

bqresult ArgumentValueArray::GetUTF8String(uint32_t aIndex, bqACString& aValue) {
  CHECK_ARGUMENT(aIndex);
  // SQLite returns a null pointer as the text of NULL, so it is handled first; the void flag keeps
  // NULL apart from an empty string.
  if (sqlite3_value_type(mArgv[aIndex]) == SQLITE_NULL) {
    aValue.SetVoid(true);
    return BQ_OK;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(mArgv[aIndex]));
  // The length comes after the text call, so it counts the bytes of the UTF-8 form.
  aValue.AssignChars(text, size_t(sqlite3_value_bytes(mArgv[aIndex])));
  return BQ_OK;
}

bqresult ArgumentValueArray::GetString(uint32_t aIndex, bqAString& aValue) {
  CHECK_ARGUMENT(aIndex);
  if (sqlite3_value_type(mArgv[aIndex]) == SQLITE_NULL) {
    aValue.SetVoid(true);
    return BQ_OK;
  }
  const char16_t* text = static_cast<const char16_t*>(sqlite3_value_text16(mArgv[aIndex]));
  aValue.AssignChars(text, size_t(sqlite3_value_bytes16(mArgv[aIndex])) / 2);
  return BQ_OK;
}

bqresult ArgumentValueArray::GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) {
  CHECK_ARGUMENT(aIndex);
  const int length = sqlite3_value_bytes(mArgv[aIndex]);
  const void* blob = sqlite3_value_blob(mArgv[aIndex]);
  *aLength = uint32_t(length);
  *aData = nullptr;
  // An empty blob and NULL both give length 0 and a null pointer with BQ_OK. Otherwise the caller
  // owns the malloc copy and must free() it.
  if (length > 0) {
    *aData = static_cast<uint8_t*>(malloc(size_t(length)));
    if (!*aData) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    memcpy(*aData, blob, size_t(length));
  }
  return BQ_OK;
}

bqresult ArgumentValueArray::GetBlobAsString(uint32_t aIndex, bqAString& aValue) {
  uint32_t length = 0;
  uint8_t* data = nullptr;
  bqresult rv = GetBlob(aIndex, &length, &data);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aValue.AssignChars(reinterpret_cast<const char16_t*>(data), length / 2);
  free(data);
  return BQ_OK;
}

bqresult ArgumentValueArray::GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) {
  uint32_t length = 0;
  uint8_t* data = nullptr;
  bqresult rv = GetBlob(aIndex, &length, &data);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aValue.AssignChars(reinterpret_cast<const char*>(data), length);
  free(data);
  return BQ_OK;
}

bqresult ArgumentValueArray::GetIsNull(uint32_t aIndex, bool* aIsNull) {
  int32_t type = 0;
  // The index check happens in GetTypeOfIndex, whose error is passed on.
  bqresult rv = GetTypeOfIndex(aIndex, &type);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aIsNull = type == VALUE_TYPE_NULL;
  return BQ_OK;
}

#undef CHECK_ARGUMENT

// Lends SQLite's own buffer: the caller must not free it, and reading the same value in another
// encoding can invalidate it.
bqresult ArgumentValueArray::GetSharedUTF8String(uint32_t aIndex, uint32_t* aByteLength,
                                                 const char** aResult) {
  *aResult = reinterpret_cast<const char*>(sqlite3_value_text(mArgv[aIndex]));
  if (aByteLength) {
    *aByteLength = uint32_t(sqlite3_value_bytes(mArgv[aIndex]));
  }
  return BQ_OK;
}

bqresult ArgumentValueArray::GetSharedString(uint32_t aIndex, uint32_t* aByteLength,
                                             const char16_t** aResult) {
  *aResult = static_cast<const char16_t*>(sqlite3_value_text16(mArgv[aIndex]));
  // The length is optional and, unlike in GetString, stays in bytes: three units give 6.
  if (aByteLength) {
    *aByteLength = uint32_t(sqlite3_value_bytes16(mArgv[aIndex]));
  }
  return BQ_OK;
}

bqresult ArgumentValueArray::GetSharedBlob(uint32_t aIndex, uint32_t* aByteLength,
                                           const uint8_t** aResult) {
  *aResult = static_cast<const uint8_t*>(sqlite3_value_blob(mArgv[aIndex]));
  if (aByteLength) {
    *aByteLength = uint32_t(sqlite3_value_bytes(mArgv[aIndex]));
  }
  return BQ_OK;
}

// ---- Completion notices ----

bqresult CompletionOkNotice::Run() {
  (void)mCallback->Complete(BQ_OK, nullptr);  // the callback's own failure has nobody to go to
  mCallback = nullptr;
  return BQ_OK;
}

bqresult CompletionNotice::Run() {
  // Without a callback the notice does nothing but drop its value. Both members are cleared at the
  // end, so a second Run calls nobody.
  if (mCallback) {
    (void)mCallback->Complete(mStatus, mValue);  // nobody to report the callback's failure to
  }
  mValue = nullptr;
  mCallback = nullptr;
  return BQ_OK;
}

}  // namespace halvane::storage
