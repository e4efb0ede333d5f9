// An asynchronous statement: holds the SQL text and the bindings collected so far; nothing is
// prepared on the caller's thread. The native statement is compiled on the connection's
// execution thread the first time an execution needs it and is reused afterwards.
#ifndef STORAGE_HLVSTORAGEASYNCSTATEMENT_H_
#define STORAGE_HLVSTORAGEASYNCSTATEMENT_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "storage/StorageBaseStatementInternal.h"
#include "storage/hlvIStorage.h"

#include "storage/StatementJSHelper.h"

namespace halvane::storage {

class AsyncStatement final : public hlvIStorageAsyncStatement, public BaseStatementInternal {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  AsyncStatement() = default;
  bqresult initialize(Connection* aDBConnection, sqlite3* aNativeConnection,
                      const bqACString& aSQLStatement);

  HLV_STORAGE_BIND_DECLARATIONS

  bqresult Finalize() override;

  // The script object of this statement (main thread); finalizing lets go of it.
  RefPtr<AsyncStatementParamsHolder> mStatementParamsHolder;

  bqresult BindParameters(hlvIStorageBindingParamsArray* aParameters) override;
  bqresult NewBindingParamsArray(hlvIStorageBindingParamsArray** aArray) override;
  bqresult ExecuteAsync(hlvIStorageStatementCallback* aCallback,
                        hlvIStoragePendingStatement** aPending) override;
  bqresult GetState(int32_t* aState) override;
  bqresult EscapeStringForLIKE(const bqAString& aValue, char16_t aEscapeChar,
                               bqAString& aResult) override;
  bqresult EscapeUTF8StringForLIKE(const bqACString& aValue, char aEscapeChar,
                                   bqACString& aResult) override;

  int ensureAsyncStatement(sqlite3_stmt** aStatement) override;
  bqresult takeQueuedStatement(QueuedStatement* aEntry) override;
  RefPtr<BindingParams> createBindingParams(BindingParamsArray* aOwner) override;

 private:
  ~AsyncStatement();
  hlvIStorageBindingParams* GetParams();
  bqresult GetParamsError() const {
    return mFinalized ? BQ_ERROR_UNEXPECTED : BQ_ERROR_OUT_OF_MEMORY;
  }

  bqCString mSQLString;
  RefPtr<BindingParamsArray> mParamsArray;
  bool mFinalized = false;
};

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGEASYNCSTATEMENT_H_
