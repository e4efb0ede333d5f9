// A synchronous statement: prepared by the connection's createStatement, bound, stepped and read
// on one caller thread at a time. The same object can run asynchronously too; a second native
// copy then runs on the connection's execution thread.
#ifndef STORAGE_HLVSTORAGESTATEMENT_H_
#define STORAGE_HLVSTORAGESTATEMENT_H_

#include <sqlite3.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "storage/StorageBaseStatementInternal.h"
#include "storage/hlvIStorage.h"

#include "storage/StatementJSHelper.h"

namespace halvane::storage {

// Usable between a successful initialize and Finalize, in cycles of binding, stepping, reading and
// Reset. It is reached through several interface bases, so one object has different base pointers;
// the implementation casts to the intended base before handing itself out or comparing owners.
class Statement final : public hlvIStorageStatement,
                        public hlvIStorageValueArray,
                        public BaseStatementInternal {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  Statement() = default;

  bqresult initialize(Connection* aDBConnection, sqlite3* aNativeConnection,
                      const bqACString& aSQLStatement);

  // hlvIStorageBindingParams
  HLV_STORAGE_BIND_DECLARATIONS

  // hlvIStorageBaseStatement
  bqresult Finalize() override;
  bqresult BindParameters(hlvIStorageBindingParamsArray* aParameters) override;
  bqresult NewBindingParamsArray(hlvIStorageBindingParamsArray** aArray) override;
  bqresult ExecuteAsync(hlvIStorageStatementCallback* aCallback,
                        hlvIStoragePendingStatement** aPending) override;
  bqresult GetState(int32_t* aState) override;
  bqresult EscapeStringForLIKE(const bqAString& aValue, char16_t aEscapeChar,
                               bqAString& aResult) override;
  bqresult EscapeUTF8StringForLIKE(const bqACString& aValue, char aEscapeChar,
                                   bqACString& aResult) override;

  // hlvIStorageStatement and hlvIStorageValueArray
  bqresult Clone(hlvIStorageStatement** aResult) override;
  bqresult GetParameterCount(uint32_t* aCount) override;
  bqresult GetParameterName(uint32_t aIndex, bqACString& aName) override;
  bqresult GetParameterIndex(const bqACString& aName, uint32_t* aIndex) override;
  bqresult GetColumnCount(uint32_t* aCount) override;
  bqresult GetColumnName(uint32_t aIndex, bqACString& aName) override;
  bqresult GetColumnIndex(const bqACString& aName, uint32_t* aIndex) override;
  bqresult Reset() override;
  bqresult Execute() override;
  bqresult ExecuteStep(bool* aHasMoreResults) override;
  bqresult GetNumEntries(uint32_t* aNumEntries) override;
  bqresult GetTypeOfIndex(uint32_t aIndex, int32_t* aType) override;
  bqresult GetVariant(uint32_t aIndex, bqIVariant** aResult) override;
  bqresult GetInt32(uint32_t aIndex, int32_t* aValue) override;
  bqresult GetInt64(uint32_t aIndex, int64_t* aValue) override;
  bqresult GetDouble(uint32_t aIndex, double* aValue) override;
  bqresult GetUTF8String(uint32_t aIndex, bqACString& aValue) override;
  bqresult GetString(uint32_t aIndex, bqAString& aValue) override;
  bqresult GetBlob(uint32_t aIndex, uint32_t* aLength, uint8_t** aData) override;
  bqresult GetBlobAsString(uint32_t aIndex, bqAString& aValue) override;
  bqresult GetBlobAsUTF8String(uint32_t aIndex, bqACString& aValue) override;
  bqresult GetIsNull(uint32_t aIndex, bool* aIsNull) override;
  bqresult GetSharedUTF8String(uint32_t aIndex, uint32_t* aByteLength,
                               const char** aResult) override;
  bqresult GetSharedString(uint32_t aIndex, uint32_t* aByteLength,
                           const char16_t** aResult) override;
  bqresult GetSharedBlob(uint32_t aIndex, uint32_t* aByteLength,
                         const uint8_t** aResult) override;

  // BaseStatementInternal
  int ensureAsyncStatement(sqlite3_stmt** aStatement) override;
  bqresult takeQueuedStatement(QueuedStatement* aEntry) override;
  RefPtr<BindingParams> createBindingParams(BindingParamsArray* aOwner) override;

  // Borrowed pointer: this object keeps ownership, and the value is null once the statement is
  // finalized.
  sqlite3_stmt* nativeStatement() const { return mDBStatement; }

  // The script objects of this statement (main thread); finalizing lets go of them.
  RefPtr<StatementParamsHolder> mStatementParamsHolder;
  RefPtr<StatementRowHolder> mStatementRowHolder;

 private:
  // Private because lifetime is reference counted; the last Release destroys the object, so it
  // cannot live on the stack.
  ~Statement();
  hlvIStorageBindingParams* GetParams();
  // Explains a null from GetParams. With a native statement present, what failed was building the
  // array or its row, which is reported as out of memory.
  bqresult GetParamsError() const {
    return mDBStatement ? BQ_ERROR_OUT_OF_MEMORY : BQ_ERROR_NOT_INITIALIZED;
  }
  // Checks shared by the value getters: a native statement, a column index, a current row.
  bqresult checkRowAccess(uint32_t aIndex) const;
  bqresult finalizeInternal(bool aDestructing);

  // Null before initialize and after finalization; most methods test it first and answer
  // BQ_ERROR_NOT_INITIALIZED.
  sqlite3_stmt* mDBStatement = nullptr;
  uint32_t mParamCount = 0;
  uint32_t mResultColumnCount = 0;
  // Copies of the names in column order, so GetColumnIndex can search without calling SQLite.
  bqTArray<bqCString> mColumnNames;
  // True only while the last step left a row to read; GetState reports it as executing.
  bool mExecuting = false;
  // Set when the current run's error has gone to the connection, and cleared by Reset or
  // finalization so that the next run is counted separately.
  bool mQueryStatusRecorded = false;
  // Set by a step whatever its result, and cleared by Reset. Without it, resetting a statement
  // that never ran would count as a successful query.
  bool mHasExecuted = false;
  // Values waiting to be bound, either from single bind calls or from BindParameters. Null when
  // nothing is pending; a synchronous step releases it after binding, and an asynchronous run
  // takes it over.
  RefPtr<BindingParamsArray> mParamsArray;
};

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGESTATEMENT_H_
