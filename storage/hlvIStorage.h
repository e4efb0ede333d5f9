// The storage interfaces: the service that opens SQLite databases, connections, statements and
// their parameter sets, result rows and sets, errors and the callbacks through which asynchronous
// work reports back. Slots are in the order their type information lists them.
#ifndef STORAGE_HLVISTORAGE_H_
#define STORAGE_HLVISTORAGE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

// The chrome registry's file URL (kelcom/chrome/bqIFileURL.h).
namespace halvane::chrome {
// Declared in its own namespace and pulled into the global one by the using line below, so the
// signatures here can name it unqualified.
class bqIFileURL;
}
using halvane::chrome::bqIFileURL;

// Declarations are enough because the interfaces here only pass pointers or references to these
// types. Code that calls into one must include its full definition.
class bqIFile;
class bqIVariant;
class bqIEventTarget;
class hlvIStorageConnection;
class hlvIStorageAsyncConnection;
class hlvIStorageBindingParamsArray;
class hlvIStoragePendingStatement;
class hlvIStorageStatement;
class hlvIStorageAsyncStatement;
class hlvIStorageBaseStatement;
namespace halvane::storage {
class QuotaObject;
}

// Typed reading of a list of values by 0-based index. It serves two sides: result rows derive from
// it, and SQL functions receive their arguments as one. Each getter returns a status and delivers
// the value through its last parameters, so test the status before using the value.
class hlvIStorageValueArray : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x07b5b93e, 0x113c, 0x4150, {0x86, 0x3c, 0xd2, 0x47, 0xb0, 0x03, 0xa5, 0x5d}})
  static constexpr int32_t VALUE_TYPE_NULL = 0;
  // INTEGER to BLOB equal SQLite's own type codes 1 to 4, but NULL does not: SQLITE_NULL is 5 and
  // the constant here is 0. A raw SQLite type code therefore needs mapping before it is compared
  // with these.
  static constexpr int32_t VALUE_TYPE_INTEGER = 1;
  static constexpr int32_t VALUE_TYPE_FLOAT = 2;
  static constexpr int32_t VALUE_TYPE_TEXT = 3;
  static constexpr int32_t VALUE_TYPE_BLOB = 4;

  // Valid indexes run from 0 to this count minus 1.
  virtual bqresult GetNumEntries(uint32_t* aNumEntries) = 0;
  // The answer is one of the VALUE_TYPE constants above, not a bqIDataType as a variant reports.
  virtual bqresult GetTypeOfIndex(uint32_t aIndex, int32_t* aType) = 0;
  virtual bqresult GetInt32(uint32_t aIndex, int32_t* aValue) = 0;
  virtual bqresult GetInt64(uint32_t aIndex, int64_t* aValue) = 0;
  virtual bqresult GetDouble(uint32_t aIndex, double* aValue) = 0;
  virtual bqresult GetUTF8String(uint32_t aIndex, bqACString& aValue) = 0;
  virtual bqresult GetString(uint32_t aIndex, bqAString& aValue) = 0;
  // The buffer is the caller's (free); no buffer for an empty blob.
  virtual bqresult GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) = 0;
  virtual bqresult GetBlobAsString(uint32_t aIndex, bqAString& aValue) = 0;
  virtual bqresult GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) = 0;
  virtual bqresult GetIsNull(uint32_t aIndex, bool* aIsNull) = 0;
  // Borrowed from SQLite, valid until the row moves on; no checks.
  virtual bqresult GetSharedUTF8String(uint32_t aIndex, uint32_t* aByteLength,
                                       const char** aResult) = 0;
  // The length is in bytes even though the data is char16_t: a string of 3 units has a byte length
  // of 6, so halve it before using it as a unit count.
  virtual bqresult GetSharedString(uint32_t aIndex, uint32_t* aByteLength,
                                   const char16_t** aResult) = 0;
  virtual bqresult GetSharedBlob(uint32_t aIndex, uint32_t* aByteLength,
                                 const uint8_t** aResult) = 0;

 protected:
  // Protected and not virtual, here and in the interfaces below: nobody can delete an object
  // through an interface pointer. It ends through its reference count, and the concrete class does
  // the destruction.
  ~hlvIStorageValueArray() = default;
};

// A result row, which adds access as variants to the typed getters. The variant comes back through
// an out pointer that callers receive with getter_AddRefs, so the reference it carries is theirs
// to release.
class hlvIStorageRow : public hlvIStorageValueArray {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x62d1b6bd, 0xcbfe, 0x4f9b, {0xae, 0xe1, 0x0e, 0xad, 0x4a, 0xf4, 0xe6, 0xdc}})
  virtual bqresult GetResultByIndex(uint32_t aIndex, bqIVariant** aResult) = 0;
  // Finds the column by name instead of position, so it keeps working when the columns of the
  // SELECT are reordered.
  virtual bqresult GetResultByName(const bqACString& aName, bqIVariant** aResult) = 0;

 protected:
  ~hlvIStorageRow() = default;
};

// A forward-only cursor over rows: the interface offers neither a count nor a way back. Loop until
// the row comes back null, since a test of the status alone would never see the end.
class hlvIStorageResultSet : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x18dd7953, 0x076d, 0x4598, {0x81, 0x05, 0x3e, 0x32, 0xad, 0x26, 0xab, 0x24}})
  // Past the end: success without a row.
  virtual bqresult GetNextRow(hlvIStorageRow** aRow) = 0;

 protected:
  ~hlvIStorageResultSet() = default;
};

// One failure of asynchronous work, as handed to hlvIStorageStatementCallback::HandleError: a
// numeric code and a readable message.
class hlvIStorageError : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1f350f96, 0x7023, 0x434a, {0x88, 0x64, 0x40, 0xa1, 0xc4, 0x93, 0xaa, 0xc1}})
  static constexpr int32_t ERROR = 1;
  // The constants carry the values of SQLite's primary result codes, so the numbers must not be
  // changed or closed up. An extended code has to be masked with 0xFF before it is compared: 782 &
  // 0xFF is 14, CANTOPEN.
  static constexpr int32_t INTERNAL = 2;
  static constexpr int32_t PERM = 3;
  static constexpr int32_t ABORT = 4;
  static constexpr int32_t BUSY = 5;
  static constexpr int32_t LOCKED = 6;
  static constexpr int32_t NOMEM = 7;
  static constexpr int32_t READONLY = 8;
  static constexpr int32_t INTERRUPT = 9;
  static constexpr int32_t IOERR = 10;
  static constexpr int32_t CORRUPT = 11;
  // 12 is left out between CORRUPT and FULL, and 15 between CANTOPEN and EMPTY. A switch over
  // these constants needs a default branch for such codes.
  static constexpr int32_t FULL = 13;
  static constexpr int32_t CANTOPEN = 14;
  static constexpr int32_t EMPTY = 16;
  static constexpr int32_t SCHEMA = 17;
  static constexpr int32_t TOOBIG = 18;
  static constexpr int32_t CONSTRAINT = 19;
  static constexpr int32_t MISMATCH = 20;
  static constexpr int32_t MISUSE = 21;
  static constexpr int32_t NOLFS = 22;
  static constexpr int32_t AUTH = 23;
  static constexpr int32_t FORMAT = 24;
  static constexpr int32_t RANGE = 25;
  static constexpr int32_t NOTADB = 26;

  virtual bqresult GetResult(int32_t* aResult) = 0;
  virtual bqresult GetMessage(bqACString& aMessage) = 0;

 protected:
  ~hlvIStorageError() = default;
};

// Receives what a statement run with ExecuteAsync produces: rows, errors and the end of the work
// arrive through three separate methods, so an implementer has to keep whatever state it needs
// between the calls.
class hlvIStorageStatementCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x29383d00, 0xd8c4, 0x4ddd, {0x9f, 0x8b, 0xc2, 0xfe, 0xb0, 0xf2, 0xfc, 0xfa}})
  static constexpr uint16_t REASON_FINISHED = 0;
  static constexpr uint16_t REASON_CANCELED = 1;
  static constexpr uint16_t REASON_ERROR = 2;

  // The rows come as a set to be drained with GetNextRow until it yields no row.
  virtual bqresult HandleResult(hlvIStorageResultSet* aResultSet) = 0;
  virtual bqresult HandleError(hlvIStorageError* aError) = 0;
  // aReason is one of the REASON constants. REASON_ERROR says only that the work failed; the code
  // and message travel through HandleError.
  virtual bqresult HandleCompletion(uint16_t aReason) = 0;

 protected:
  ~hlvIStorageStatementCallback() = default;
};

// The single-result callback shared by opening, closing, cloning, vacuuming, backing up and
// loading an extension.
class hlvIStorageCompletionCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2b4a3f21, 0x5c3e, 0x4a6e, {0x8d, 0x0a, 0x64, 0x1b, 0x8d, 0x91, 0x0c, 0x7e}})
  virtual bqresult Complete(bqresult aStatus, bqISupports* aValue) = 0;

 protected:
  ~hlvIStorageCompletionCallback() = default;
};

// The handle an ExecuteAsync call gives out for the work it started. It offers cancelling only;
// rows and the outcome go to the callback, where REASON_CANCELED stands for a cancelled run.
class hlvIStoragePendingStatement : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x00da7d20, 0x3768, 0x4398, {0xbe, 0xdc, 0xe3, 0x10, 0xc3, 0x24, 0xb3, 0xf0}})
  virtual bqresult Cancel() = 0;

 protected:
  ~hlvIStoragePendingStatement() = default;
};

// A function implemented in native code and callable from SQL once registered with CreateFunction.
// Arguments are read with the same typed getters as a result row, and the result is returned as a
// variant.
class hlvIStorageFunction : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9ff02465, 0x21cb, 0x49f3, {0xb9, 0x75, 0x7d, 0x5b, 0x38, 0xce, 0xec, 0x73}})
  virtual bqresult OnFunctionCall(hlvIStorageValueArray* aArguments, bqIVariant** aResult) = 0;

 protected:
  ~hlvIStorageFunction() = default;
};

// Called back while a connection is working, after registration with SetProgressHandler. Setting
// aAbort to true asks for the running operation to be stopped.
class hlvIStorageProgressHandler : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa3a6fcd4, 0xbf89, 0x4208, {0xa8, 0x37, 0xbf, 0x2a, 0x73, 0xaf, 0xd3, 0x0c}})
  virtual bqresult OnProgress(hlvIStorageConnection* aConnection, bool* aAbort) = 0;

 protected:
  ~hlvIStorageProgressHandler() = default;
};

// One parameter set: by name (colon form, the name given without the colon) and by 0-based index.
class hlvIStorageBindingParams : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2d09f42f, 0x966e, 0x4663, {0xb4, 0xb3, 0xb0, 0xc8, 0x67, 0x6b, 0xf2, 0xbf}})
  virtual bqresult BindByName(const bqACString& aName, bqIVariant* aValue) = 0;
  // The UTF8String forms take 8-bit strings and the String forms UTF-16 ones. The StringAsBlob
  // forms take the same inputs but bind a blob, which matters in SQL because SQLite never treats a
  // blob as equal to a text with the same bytes.
  virtual bqresult BindUTF8StringByName(const bqACString& aName, const bqACString& aValue) = 0;
  virtual bqresult BindStringByName(const bqACString& aName, const bqAString& aValue) = 0;
  virtual bqresult BindDoubleByName(const bqACString& aName, double aValue) = 0;
  virtual bqresult BindInt32ByName(const bqACString& aName, int32_t aValue) = 0;
  virtual bqresult BindInt64ByName(const bqACString& aName, int64_t aValue) = 0;
  virtual bqresult BindNullByName(const bqACString& aName) = 0;
  // aData is const and stays the caller's to free. Only the BindOwnedBlob form takes a buffer
  // over, so passing the same allocation to the wrong one of the two leads to a leak or a double
  // free.
  virtual bqresult BindBlobBufferByName(const bqACString& aName, const uint8_t* aData,
                                        uint32_t aLength) = 0;
  virtual bqresult BindBlobByName(const bqACString& aName, const bqTArray<uint8_t>& aData) = 0;
  virtual bqresult BindStringAsBlobByName(const bqACString& aName, const bqAString& aValue) = 0;
  virtual bqresult BindUTF8StringAsBlobByName(const bqACString& aName,
                                              const bqACString& aValue) = 0;
  // Takes over aData (allocated with malloc), also on failure.
  virtual bqresult BindOwnedBlobByName(const bqACString& aName, uint8_t* aData,
                                       uint32_t aLength) = 0;
  // The whole array goes into one parameter, which the SQL reads as a table: BindFuzzer uses
  // carray(?1). The SQL text therefore stays the same for any number of elements, and the array
  // uses up only one of SQLite's limited variables.
  virtual bqresult BindArrayOfIntegersByName(const bqACString& aName,
                                             const bqTArray<int64_t>& aValue) = 0;
  virtual bqresult BindArrayOfDoublesByName(const bqACString& aName,
                                            const bqTArray<double>& aValue) = 0;
  virtual bqresult BindArrayOfStringsByName(const bqACString& aName,
                                            const bqTArray<bqString>& aValue) = 0;
  virtual bqresult BindArrayOfUTF8StringsByName(const bqACString& aName,
                                                const bqTArray<bqCString>& aValue) = 0;

  // The index counts from 0 while SQLite numbers parameters from 1, so index 0 binds ?1 and index
  // 2 binds ?3.
  virtual bqresult BindByIndex(uint32_t aIndex, bqIVariant* aValue) = 0;
  virtual bqresult BindUTF8StringByIndex(uint32_t aIndex, const bqACString& aValue) = 0;
  virtual bqresult BindStringByIndex(uint32_t aIndex, const bqAString& aValue) = 0;
  virtual bqresult BindDoubleByIndex(uint32_t aIndex, double aValue) = 0;
  virtual bqresult BindInt32ByIndex(uint32_t aIndex, int32_t aValue) = 0;
  virtual bqresult BindInt64ByIndex(uint32_t aIndex, int64_t aValue) = 0;
  virtual bqresult BindNullByIndex(uint32_t aIndex) = 0;
  virtual bqresult BindBlobBufferByIndex(uint32_t aIndex, const uint8_t* aData,
                                         uint32_t aLength) = 0;
  // An empty array ends up as NULL instead of a zero-length blob, as BindFuzzer relies on, so a
  // NOT NULL column would refuse it.
  virtual bqresult BindBlobByIndex(uint32_t aIndex, const bqTArray<uint8_t>& aData) = 0;
  virtual bqresult BindStringAsBlobByIndex(uint32_t aIndex, const bqAString& aValue) = 0;
  virtual bqresult BindUTF8StringAsBlobByIndex(uint32_t aIndex, const bqACString& aValue) = 0;
  virtual bqresult BindOwnedBlobByIndex(uint32_t aIndex, uint8_t* aData, uint32_t aLength) = 0;
  virtual bqresult BindArrayOfIntegersByIndex(uint32_t aIndex,
                                              const bqTArray<int64_t>& aValue) = 0;
  virtual bqresult BindArrayOfDoublesByIndex(uint32_t aIndex, const bqTArray<double>& aValue) = 0;
  virtual bqresult BindArrayOfStringsByIndex(uint32_t aIndex,
                                             const bqTArray<bqString>& aValue) = 0;
  virtual bqresult BindArrayOfUTF8StringsByIndex(uint32_t aIndex,
                                                 const bqTArray<bqCString>& aValue) = 0;

 protected:
  ~hlvIStorageBindingParams() = default;
};

// Several parameter sets for one statement, so that it can run once per set. Get a set from
// NewBindingParams, bind its values, put it in with AddParams, and give the finished array to the
// statement's BindParameters.
class hlvIStorageBindingParamsArray : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x67eea5c3, 0x4881, 0x41ff, {0xb0, 0xfe, 0x09, 0xf2, 0x35, 0x6a, 0xea, 0xdb}})
  virtual bqresult NewBindingParams(hlvIStorageBindingParams** aParams) = 0;
  // A separate step from NewBindingParams: creating a set does not by itself make it part of the
  // array.
  virtual bqresult AddParams(hlvIStorageBindingParams* aParams) = 0;
  virtual bqresult GetLength(uint32_t* aLength) = 0;

 protected:
  ~hlvIStorageBindingParamsArray() = default;
};

// What synchronous and asynchronous statements share. It derives from the parameter set interface,
// so a single set of values can be bound on the statement directly, and an array of sets is needed
// only for repeated runs.
class hlvIStorageBaseStatement : public hlvIStorageBindingParams {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x16ca67aa, 0x1325, 0x43e2, {0xaa, 0xc7, 0x85, 0x9a, 0xfd, 0x1f, 0x4d, 0xf7}})
  static constexpr int32_t HLV_STORAGE_STATEMENT_INVALID = 0;
  // READY and EXECUTING tell a statement at rest from one with a run under way. INVALID is 0, so a
  // plain truth test of the state separates unusable statements from the others.
  static constexpr int32_t HLV_STORAGE_STATEMENT_READY = 1;
  static constexpr int32_t HLV_STORAGE_STATEMENT_EXECUTING = 2;

  // Needed before the connection is closed: sqlite3_close refuses with SQLITE_BUSY while a
  // prepared statement is still open. DatabaseFileFuzzer finalizes each statement before it calls
  // Close for the same order.
  virtual bqresult Finalize() = 0;
  virtual bqresult BindParameters(hlvIStorageBindingParamsArray* aParameters) = 0;
  virtual bqresult NewBindingParamsArray(hlvIStorageBindingParamsArray** aArray) = 0;
  // Returns before the work is finished, so the status covers only the start. Later failures reach
  // aCallback.
  virtual bqresult ExecuteAsync(hlvIStorageStatementCallback* aCallback,
                                hlvIStoragePendingStatement** aPending) = 0;
  virtual bqresult GetState(int32_t* aState) = 0;
  // LIKE treats % and _ as wildcards, so literal text has to be escaped before it goes into a
  // pattern. The escaping takes effect only if the SQL names the same character, as in "x LIKE ?1
  // ESCAPE '/'"; without that clause SQLite matches the escape characters literally.
  virtual bqresult EscapeStringForLIKE(const bqAString& aValue, char16_t aEscapeChar,
                                       bqAString& aResult) = 0;
  virtual bqresult EscapeUTF8StringForLIKE(const bqACString& aValue, char aEscapeChar,
                                           bqACString& aResult) = 0;

 protected:
  ~hlvIStorageBaseStatement() = default;
};

// A statement the caller steps through itself, with the current row read from the statement. It
// repeats the getters of hlvIStorageValueArray without deriving from it, so a statement cannot be
// passed where a value array is expected, and a change to one list of getters has to be made in
// the other as well.
class hlvIStorageStatement : public hlvIStorageBaseStatement {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5f567c35, 0x6c32, 0x4140, {0x82, 0x8c, 0x68, 0x3e, 0xa4, 0x9c, 0xfd, 0x3a}})
  virtual bqresult Clone(hlvIStorageStatement** aResult) = 0;
  virtual bqresult GetParameterCount(uint32_t* aCount) = 0;
  virtual bqresult GetParameterName(uint32_t aIndex, bqACString& aName) = 0;
  // Gives the 0-based index that the ByIndex methods take, so a name used in a loop needs to be
  // looked up only once.
  virtual bqresult GetParameterIndex(const bqACString& aName, uint32_t* aIndex) = 0;
  virtual bqresult GetColumnCount(uint32_t* aCount) = 0;
  virtual bqresult GetColumnName(uint32_t aIndex, bqACString& aName) = 0;
  virtual bqresult GetColumnIndex(const bqACString& aName, uint32_t* aIndex) = 0;
  virtual bqresult Reset() = 0;
  // For statements whose rows are of no interest: it has no out parameter to announce one. Use
  // ExecuteStep to read rows.
  virtual bqresult Execute() = 0;
  // True means that a row is ready to be read now, not that another follows it. A SELECT with one
  // row gives true on the first step and false on the second, so loop while the call succeeds and
  // the flag is true, reading inside the loop.
  virtual bqresult ExecuteStep(bool* aHasMoreResults) = 0;
  virtual bqresult GetNumEntries(uint32_t* aNumEntries) = 0;
  virtual bqresult GetTypeOfIndex(uint32_t aIndex, int32_t* aType) = 0;
  // The value as a variant, for callers that do not know the column type beforehand.
  // DatabaseFileFuzzer reads whole tables of unknown schema this way.
  virtual bqresult GetVariant(uint32_t aIndex, bqIVariant** aResult) = 0;
  virtual bqresult GetInt32(uint32_t aIndex, int32_t* aValue) = 0;
  virtual bqresult GetInt64(uint32_t aIndex, int64_t* aValue) = 0;
  virtual bqresult GetDouble(uint32_t aIndex, double* aValue) = 0;
  virtual bqresult GetUTF8String(uint32_t aIndex, bqACString& aValue) = 0;
  virtual bqresult GetString(uint32_t aIndex, bqAString& aValue) = 0;
  virtual bqresult GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) = 0;
  virtual bqresult GetBlobAsString(uint32_t aIndex, bqAString& aValue) = 0;
  virtual bqresult GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) = 0;
  virtual bqresult GetIsNull(uint32_t aIndex, bool* aIsNull) = 0;
  // Stepping, resetting or finalizing the statement ends the life of the pointers that this and
  // the next two methods return. Copy the data if it is needed longer.
  virtual bqresult GetSharedUTF8String(uint32_t aIndex, uint32_t* aByteLength,
                                       const char** aResult) = 0;
  virtual bqresult GetSharedString(uint32_t aIndex, uint32_t* aByteLength,
                                   const char16_t** aResult) = 0;
  virtual bqresult GetSharedBlob(uint32_t aIndex, uint32_t* aByteLength,
                                 const uint8_t** aResult) = 0;

 protected:
  ~hlvIStorageStatement() = default;
};

// Adds no methods to the base: it can be bound and run with ExecuteAsync, but it has no stepping
// and no getters, so its rows are reachable only through the callback. Its own IID lets a query
// tell it from a synchronous statement.
class hlvIStorageAsyncStatement : public hlvIStorageBaseStatement {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x52e49370, 0x3b2e, 0x4a27, {0xa3, 0xfc, 0x79, 0xe2, 0x0a, 0xd4, 0x05, 0x6b}})

 protected:
  ~hlvIStorageAsyncStatement() = default;
};

// The operations of a connection that may be used from a thread that must not block.
class hlvIStorageAsyncConnection : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8bfd34d5, 0x4ddf, 0x4e4b, {0x89, 0xdd, 0x9b, 0x14, 0xf3, 0x35, 0x34, 0xc6}})
  static constexpr int32_t TRANSACTION_DEFAULT = -1;
  // DEFERRED, IMMEDIATE and EXCLUSIVE are SQLite's three ways to begin. A deferred transaction
  // takes no lock until its first read or write, so it may meet SQLITE_BUSY halfway; an immediate
  // one claims the write lock at the start and fails there instead.
  static constexpr int32_t TRANSACTION_DEFERRED = 0;
  static constexpr int32_t TRANSACTION_IMMEDIATE = 1;
  static constexpr int32_t TRANSACTION_EXCLUSIVE = 2;

  virtual bqresult GetDefaultTransactionType(int32_t* aType) = 0;
  virtual bqresult SetDefaultTransactionType(int32_t aType) = 0;
  // The limit on bound variables in one statement. Code that builds lists such as "IN (?, ?, ?)"
  // has to split them by this number, or bind an array as one parameter.
  virtual bqresult GetVariableLimit(int32_t* aLimit) = 0;
  virtual bqresult SetVariableLimit(int32_t aLimit) = 0;
  virtual bqresult GetTransactionInProgress(bool* aResult) = 0;
  virtual bqresult AsyncClose(hlvIStorageCompletionCallback* aCallback) = 0;
  virtual bqresult SpinningSynchronousClose() = 0;
  // There is no out parameter for the new connection. It can only arrive as aValue of Complete,
  // typed as bqISupports, and has to be queried for the connection interface.
  virtual bqresult AsyncClone(bool aReadOnly, hlvIStorageCompletionCallback* aCallback) = 0;
  virtual bqresult GetDatabaseFile(bqIFile** aFile) = 0;
  virtual bqresult Interrupt() = 0;
  // SQLite applies a new page size only when a full VACUUM rewrites the file. An incremental
  // vacuum just releases free pages, so aSetPageSize cannot take effect together with it.
  virtual bqresult AsyncVacuum(hlvIStorageCompletionCallback* aCallback, bool aUseIncremental,
                               int32_t aSetPageSize) = 0;
  virtual bqresult CreateAsyncStatement(const bqACString& aSQL,
                                        hlvIStorageAsyncStatement** aStatement) = 0;
  // Takes base statements, so synchronous and asynchronous ones can be mixed in a batch. The batch
  // has one callback and one pending handle, so cancelling applies to it as a whole and not to a
  // single statement.
  virtual bqresult ExecuteAsync(const bqTArray<RefPtr<hlvIStorageBaseStatement>>& aStatements,
                                hlvIStorageStatementCallback* aCallback,
                                hlvIStoragePendingStatement** aPending) = 0;
  virtual bqresult ExecuteSimpleSQLAsync(const bqACString& aSQL,
                                         hlvIStorageStatementCallback* aCallback,
                                         hlvIStoragePendingStatement** aPending) = 0;
  virtual bqresult LoadExtension(const bqACString& aName,
                                 hlvIStorageCompletionCallback* aCallback) = 0;
  // In SQLite a function is identified by its name together with its argument count, and a count
  // of -1 accepts any number of arguments. RemoveFunction takes the name alone.
  virtual bqresult CreateFunction(const bqACString& aName, int32_t aArgumentCount,
                                  hlvIStorageFunction* aFunction) = 0;
  virtual bqresult RemoveFunction(const bqACString& aName) = 0;
  // Hands back the handler that was installed before, so a caller that sets one for a limited time
  // can put the old one back afterwards.
  virtual bqresult SetProgressHandler(int32_t aGranularity, hlvIStorageProgressHandler* aHandler,
                                      hlvIStorageProgressHandler** aOldHandler) = 0;
  virtual bqresult RemoveProgressHandler(hlvIStorageProgressHandler** aOldHandler) = 0;
  // The copy is split so that the source is not held for its whole length: 1000 pages at 100 per
  // step take ten steps. Larger steps finish sooner but keep writers out longer each time.
  virtual bqresult BackupToFileAsync(bqIFile* aDestination,
                                     hlvIStorageCompletionCallback* aCallback, uint32_t aPagesPerStep,
                                     uint32_t aStepDelayMs) = 0;
  // The attached tables are addressed through aSchemaName, as in "other.t". SQLite does not allow
  // attaching inside a transaction.
  virtual bqresult AttachDatabase(const bqACString& aPath, const bqACString& aSchemaName,
                                  hlvIStorageStatementCallback* aCallback,
                                  hlvIStoragePendingStatement** aPending) = 0;

 protected:
  ~hlvIStorageAsyncConnection() = default;
};

class SQLiteMutex;

// A connection with the blocking operations added. It derives from the asynchronous interface, so
// it can be passed wherever that one is asked for; the other direction needs a query, which may
// fail.
class hlvIStorageConnection : public hlvIStorageAsyncConnection {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4aa2ac47, 0x8d24, 0x4004, {0x9b, 0x31, 0xec, 0x0b, 0xd8, 0x5f, 0x0c, 0xc3}})
  virtual bqresult Close() = 0;
  virtual bqresult Clone(bool aReadOnly, hlvIStorageConnection** aConnection) = 0;
  virtual bqresult GetDefaultPageSize(int32_t* aSize) = 0;
  virtual bqresult GetConnectionReady(bool* aReady) = 0;
  // SQLite keeps this value per connection, so an insert by other code on the same connection
  // replaces it. Read it directly after the insert it belongs to.
  virtual bqresult GetLastInsertRowID(int64_t* aRowID) = 0;
  virtual bqresult GetAffectedRows(int32_t* aRows) = 0;
  // This code and the text of GetLastErrorString describe the connection, not one statement. A
  // later call on the same connection can overwrite them, so fetch both before doing anything
  // else.
  virtual bqresult GetLastError(int32_t* aError) = 0;
  virtual bqresult GetLastErrorString(bqACString& aError) = 0;
  virtual bqresult GetSchemaVersion(int32_t* aVersion) = 0;
  virtual bqresult SetSchemaVersion(int32_t aVersion) = 0;
  virtual bqresult CreateStatement(const bqACString& aSQL, hlvIStorageStatement** aStatement) = 0;
  // Runs SQL without giving back rows or a statement, which suits commands such as CREATE TABLE.
  virtual bqresult ExecuteSimpleSQL(const bqACString& aSQL) = 0;
  // The name may carry a schema: DatabaseFileFuzzer accepts "t", "main.t" and "temp.t" as names of
  // its table. A schema that does not exist may make the call itself fail, so test the status
  // before trusting aExists.
  virtual bqresult TableExists(const bqACString& aName, bool* aExists) = 0;
  virtual bqresult IndexExists(const bqACString& aName, bool* aExists) = 0;
  // SQLite refuses a BEGIN inside an open transaction, so code that may run within a caller's
  // transaction should look at GetTransactionInProgress or the depth below first.
  virtual bqresult BeginTransaction() = 0;
  virtual bqresult CommitTransaction() = 0;
  virtual bqresult RollbackTransaction() = 0;
  virtual bqresult CreateTable(const char* aName, const char* aSchema) = 0;
  virtual bqresult SetGrowthIncrement(int32_t aChunkBytes, const bqACString& aDatabaseName) = 0;
  // Native callers only.
  virtual bqresult EnableVirtualTableModule(const bqACString& aName) = 0;
  virtual bqresult GetFileQuotaObjects(halvane::storage::QuotaObject** aDatabaseQuota,
                                       halvane::storage::QuotaObject** aJournalQuota) = 0;
  // Returned by reference and not counted: the caller does not release it and must not keep it
  // beyond the life of the connection.
  virtual SQLiteMutex& SharedDatabaseMutex() = 0;
  // The three depth methods return a plain number and no status. Each increase needs its matching
  // decrease, also on error paths, or later scopes see a nesting that no longer exists.
  virtual uint32_t TransactionDepth() = 0;
  virtual uint32_t IncreaseTransactionDepth() = 0;
  virtual uint32_t DecreaseTransactionDepth() = 0;

 protected:
  ~hlvIStorageConnection() = default;
};

class hlvIStorageService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x07b6b2f5, 0x6d97, 0x47b4, {0x94, 0x84, 0xe4, 0xe4, 0xc5, 0x2b, 0x8a, 0x9e}})
  static constexpr uint32_t OPEN_DEFAULT = 0;
  // The OPEN values are separate bits and can be combined: OPEN_SHARED | OPEN_READONLY is 3.
  static constexpr uint32_t OPEN_SHARED = 1;
  static constexpr uint32_t OPEN_READONLY = 2;
  static constexpr uint32_t OPEN_IGNORE_LOCKING_MODE = 4;
  static constexpr uint32_t OPEN_NOT_EXCLUSIVE = 8;
  static constexpr uint32_t CONNECTION_DEFAULT = 0;
  // Has the same value, 1, as OPEN_SHARED. Both sets are uint32_t, so the compiler does not notice
  // when the two flag arguments of OpenAsyncDatabase are swapped.
  static constexpr uint32_t CONNECTION_INTERRUPTIBLE = 1;

  // The only open method here that takes OPEN flags; the others accept connection flags alone. The
  // new connection is delivered as aValue of the callback's Complete.
  virtual bqresult OpenAsyncDatabase(bqIVariant* aDatabaseStore, uint32_t aOpenFlags,
                                     uint32_t aConnectionFlags,
                                     hlvIStorageCompletionCallback* aCallback) = 0;
  // For databases that are chosen by a key instead of a file. The fuzzers' OpenMemory passes
  // "memory" as aStorageKey.
  virtual bqresult OpenSpecialDatabase(const bqACString& aStorageKey, const bqACString& aName,
                                       uint32_t aConnectionFlags,
                                       hlvIStorageConnection** aConnection) = 0;
  virtual bqresult OpenDatabase(bqIFile* aDatabaseFile, uint32_t aConnectionFlags,
                                hlvIStorageConnection** aConnection) = 0;
  virtual bqresult OpenUnsharedDatabase(bqIFile* aDatabaseFile, uint32_t aConnectionFlags,
                                        hlvIStorageConnection** aConnection) = 0;
  virtual bqresult OpenDatabaseWithFileURL(bqIFileURL* aFileURL,
                                           const bqACString& aTelemetryFilename,
                                           uint32_t aConnectionFlags,
                                           hlvIStorageConnection** aConnection) = 0;

 protected:
  ~hlvIStorageService() = default;
};

// A component whose database the vacuum scheduler may compact once a day when the user is idle;
// registered in the category "vacuum-participant".
class hlvIStorageVacuumParticipant : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x585af883, 0xd857, 0x4f1a, {0x85, 0x43, 0x7e, 0x72, 0xc8, 0xb3, 0xe8, 0x84}})
  // The page size the database should have, or 0 (any other value keeps the current one).
  virtual bqresult GetExpectedDatabasePageSize(int32_t* aPageSize) = 0;
  // Together with the expected page size this supplies the two settings that AsyncVacuum takes.
  // SQLite page sizes are powers of two from 512 to 65536.
  virtual bqresult GetUseIncrementalVacuum(bool* aIncremental) = 0;
  // The asynchronous interface is all that is asked for, so a participant can offer either kind of
  // connection.
  virtual bqresult GetDatabaseConnection(hlvIStorageAsyncConnection** aConnection) = 0;
  // Whether the vacuum may start now.
  virtual bqresult OnBeginVacuum(bool* aGranted) = 0;
  // aSucceeded tells the outcome, so a participant that paused its own work in OnBeginVacuum can
  // resume it here in both cases.
  virtual bqresult OnEndVacuum(bool aSucceeded) = 0;

 protected:
  ~hlvIStorageVacuumParticipant() = default;
};

#endif  // STORAGE_HLVISTORAGE_H_
