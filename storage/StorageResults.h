// The small objects that carry results and failures across the wrapper: the error object of
// asynchronous failures, result rows and batches filled on the execution thread and read on the
// caller's, the argument array of a SQL function call, the one mapping from SQLite result codes
// to result codes, and the runnable that reports plain success to a completion callback.
#ifndef STORAGE_STORAGERESULTS_H_
#define STORAGE_STORAGERESULTS_H_

#include <sqlite3.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/threads/RunnableBase.h"
#include "storage/hlvIStorage.h"

namespace halvane::storage {

// SQLite result code (extended codes map as their primary code) to result code.
bqresult convertResultCode(int aSqliteCode);

// aText with the value of every "?key=" and "&key=" URI parameter replaced, so that no database
// key leaves the storage code in a message, a log line or a report.
bqCString RedactKeys(const char* aText);
void RedactKeysInPlace(bqACString& aText);
// True when the low byte is neither 0, 100 nor 101.
bool isErrorCode(int aSqliteCode);

class StorageError final : public hlvIStorageError {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  StorageError(int32_t aResult, const char* aMessage)
      : mResult(aResult), mMessage(RedactKeys(aMessage)) {}
  bqresult GetResult(int32_t* aResult) override;
  bqresult GetMessage(bqACString& aMessage) override;

 private:
  ~StorageError() = default;
  const int32_t mResult;
  const bqCString mMessage;
};

// The column names of a prepared statement, shared by the rows read from it: a name finds the
// last column that has it; a column without a name ends the table.
class ResultColumnNames final {
 public:
  static RefPtr<ResultColumnNames> FromStatement(sqlite3_stmt* aStatement);
  // The index of the last column named aName, or -1.
  int32_t Find(const bqACString& aName) const;

  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }

 private:
  ResultColumnNames() = default;
  ~ResultColumnNames() = default;
  std::atomic<uint32_t> mRefCnt{0};
  bqTArray<bqCString> mNames;
};

// One row, copied out of the statement, so it stays valid after the statement moves on.
class ResultRow final : public hlvIStorageRow {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // Fills the row from the statement's current row; aNames, when given, are the statement's
  // column names read once for all its rows.
  bqresult initialize(sqlite3_stmt* aStatement, ResultColumnNames* aNames = nullptr);

  bqresult GetNumEntries(uint32_t* aNumEntries) override;
  bqresult GetTypeOfIndex(uint32_t aIndex, int32_t* aType) override;
  bqresult GetInt32(uint32_t aIndex, int32_t* aValue) override;
  bqresult GetInt64(uint32_t aIndex, int64_t* aValue) override;
  bqresult GetDouble(uint32_t aIndex, double* aValue) override;
  bqresult GetUTF8String(uint32_t aIndex, bqACString& aValue) override;
  bqresult GetString(uint32_t aIndex, bqAString& aValue) override;
  bqresult GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) override;
  bqresult GetBlobAsString(uint32_t aIndex, bqAString& aValue) override;
  bqresult GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) override;
  bqresult GetIsNull(uint32_t aIndex, bool* aIsNull) override;
  bqresult GetSharedUTF8String(uint32_t, uint32_t*, const char**) override;
  bqresult GetSharedString(uint32_t, uint32_t*, const char16_t**) override;
  bqresult GetSharedBlob(uint32_t, uint32_t*, const uint8_t**) override;
  bqresult GetResultByIndex(uint32_t aIndex, bqIVariant** aResult) override;
  bqresult GetResultByName(const bqACString& aName, bqIVariant** aResult) override;

 private:
  ~ResultRow() = default;
  // The value at aIndex, or null when the row holds none there.
  bqIVariant* ValueAt(uint32_t aIndex) const;

  uint32_t mColumnCount = 0;
  bqTArray<RefPtr<bqIVariant>> mValues;
  RefPtr<ResultColumnNames> mNames;
};

// One batch of rows, read once from the start.
class ResultSet final : public hlvIStorageResultSet {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult add(hlvIStorageRow* aRow);
  uint32_t rows() const { return mRows.Length(); }
  bqresult GetNextRow(hlvIStorageRow** aRow) override;

 private:
  ~ResultSet() = default;
  int32_t mCurrentIndex = 0;
  bqTArray<RefPtr<hlvIStorageRow>> mRows;
};

// The arguments of one SQL function call, borrowed from SQLite for the call.
class ArgumentValueArray final : public hlvIStorageValueArray {
  BQ_DECL_ISUPPORTS

 public:
  ArgumentValueArray(int32_t aArgc, sqlite3_value** aArgv) : mArgc(aArgc), mArgv(aArgv) {}

  bqresult GetNumEntries(uint32_t* aNumEntries) override;
  bqresult GetTypeOfIndex(uint32_t aIndex, int32_t* aType) override;
  bqresult GetInt32(uint32_t aIndex, int32_t* aValue) override;
  bqresult GetInt64(uint32_t aIndex, int64_t* aValue) override;
  bqresult GetDouble(uint32_t aIndex, double* aValue) override;
  bqresult GetUTF8String(uint32_t aIndex, bqACString& aValue) override;
  bqresult GetString(uint32_t aIndex, bqAString& aValue) override;
  bqresult GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) override;
  bqresult GetBlobAsString(uint32_t aIndex, bqAString& aValue) override;
  bqresult GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) override;
  bqresult GetIsNull(uint32_t aIndex, bool* aIsNull) override;
  bqresult GetSharedUTF8String(uint32_t, uint32_t*, const char**) override;
  bqresult GetSharedString(uint32_t, uint32_t*, const char16_t**) override;
  bqresult GetSharedBlob(uint32_t, uint32_t*, const uint8_t**) override;

 private:
  ~ArgumentValueArray() = default;
  const int32_t mArgc;
  sqlite3_value** const mArgv;
};

// Calls the callback's Complete with success and no value.
class CompletionOkNotice final : public RunnableBase {
 public:
  explicit CompletionOkNotice(hlvIStorageCompletionCallback* aCallback) : mCallback(aCallback) {}
  bqresult Run() override;

 private:
  RefPtr<hlvIStorageCompletionCallback> mCallback;
};

// Calls the callback's Complete with a result and a value, then drops both.
class CompletionNotice final : public RunnableBase {
 public:
  CompletionNotice(bqresult aStatus, bqISupports* aValue, hlvIStorageCompletionCallback* aCallback)
      : mStatus(aStatus), mValue(aValue), mCallback(aCallback) {}
  bqresult Run() override;

 private:
  const bqresult mStatus;
  RefPtr<bqISupports> mValue;
  RefPtr<hlvIStorageCompletionCallback> mCallback;
};

}  // namespace halvane::storage

#endif  // STORAGE_STORAGERESULTS_H_
