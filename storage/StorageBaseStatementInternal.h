// The part shared by synchronous and asynchronous statements: the connection, the native
// database, and the native copy of the statement that runs on the connection's execution
// thread (prepared there on first use, finalized there too).
#ifndef STORAGE_STORAGEBASESTATEMENTINTERNAL_H_
#define STORAGE_STORAGEBASESTATEMENTINTERNAL_H_

#include <sqlite3.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "storage/hlvIStorage.h"
#include "storage/hlvStorageBindingParams.h"

namespace halvane::storage {

// A declaration is enough for the pointers, references and RefPtr types below. A source file that
// makes a RefPtr<Connection> or RefPtr<BindingParams> take or drop a reference still needs the
// full class, so it must include that class's own header.
class Connection;
class BindingParamsArray;
class BindingParams;
struct QueuedStatement;

// The three pure virtual methods are where the two statement kinds differ; the rest is common. The
// implicit destructor here releases mDBConnection but does nothing for the raw mAsyncStatement, so
// a derived class has to call finalizeAsyncStatementOnDestroy while its own destruction runs, or
// the native copy outlives its owner. The class adds no reference counting of its own and leaves
// the bqISupports methods to the derived class.
class BaseStatementInternal : public bqISupports {
 public:
  // The id identifies this internal base among interfaces, so no other interface may carry the
  // same one. A class derived from this one needs an id of its own if it is to be told apart from
  // the base.
  BQ_DECLARE_STATIC_IID(
      {0xd18856c9, 0xbf07, 0x4ae2, {0x94, 0x5b, 0x1a, 0xdd, 0x49, 0x19, 0x55, 0x2a}})

  // The native copy for the execution thread, prepared on first use; an SQLite result code.
  virtual int ensureAsyncStatement(sqlite3_stmt** aStatement) = 0;
  // What the executor needs to run this statement once; the bindings move into it.
  virtual bqresult takeQueuedStatement(QueuedStatement* aEntry) = 0;
  // A new parameter set for aOwner (null when the statement can take none).
  virtual RefPtr<BindingParams> createBindingParams(BindingParamsArray* aOwner) = 0;

  // Lends the pointer without adding a reference. It stays valid as long as this statement holds
  // mDBConnection; a caller that keeps it longer must take its own reference. It is null until a
  // derived class sets the member.
  Connection* connection() const { return mDBConnection; }
  // Also lent: the caller must not close the handle, and must not use it once the connection has
  // closed it. Null until a derived class sets it.
  sqlite3* nativeConnection() const { return mNativeConnection; }

 protected:
  // The friend reaches the protected members, mAsyncStatement included, so code that goes through
  // it is bound by the same execution thread rule as the methods here.
  friend class BaseStatementAccess;
  // Dispatches the finalization of the native copy to the execution thread, if it still exists.
  void finalizeAsyncStatement();
  // The same when the statement object dies: on the execution thread it happens at once.
  void finalizeAsyncStatementOnDestroy();
  // Shared operations of both statement kinds.
  bqresult executeAsyncShared(hlvIStorageStatementCallback* aCallback,
                              hlvIStoragePendingStatement** aPending);
  // In a LIKE pattern % and _ are wildcards, so text meant literally needs the escape character
  // before each of them and before the escape character itself. With / as escape, 50%_a has to
  // read 50/%/_a. The query must name the same character in its ESCAPE clause, or the added
  // characters are matched as text. Static, because no statement state is involved.
  static void escapeForLIKE(const bqAString& aValue, char16_t aEscapeChar, bqAString& aResult);
  // The byte string form. The escape is one char, so it has to be an ASCII character: SQLite wants
  // exactly one character after ESCAPE, and a single byte of a longer UTF-8 sequence is none.
  static void escapeForLIKE(const bqACString& aValue, char aEscapeChar, bqACString& aResult);

  // The strong reference keeps the connection object alive for as long as any statement on it
  // exists, which is what lets connection() return a bare pointer.
  RefPtr<Connection> mDBConnection;
  // Not owned: nothing in this class closes it. SQLite's plain sqlite3_close refuses with
  // SQLITE_BUSY while prepared statements remain on the handle, so the native copy has to be
  // finalized before the connection can close.
  sqlite3* mNativeConnection = nullptr;
  // Touched only on the execution thread.
  sqlite3_stmt* mAsyncStatement = nullptr;
};

}  // namespace halvane::storage


// Defines the 32 operations of hlvIStorageBindingParams on a statement class as forwards to its
// current parameter set: Class::GetParams() returns the set or null, and GetParamsError() the
// result when it is null.
#define HLV_STORAGE_BIND_PROXY(Class, Name, Decl, Args)   \
  bqresult Class::Name Decl {                             \
    hlvIStorageBindingParams* params = GetParams();       \
    if (!params) {                                        \
      return GetParamsError();                            \
    }                                                     \
    return params->Name Args;                             \
  }

// Expands to 30 member definitions, 15 by name and the same 15 by index; the two owned blob
// operations come from the macro after it, which makes up the 32. The parentheses around each
// parameter list keep its commas inside one macro argument. For example (uint32_t i, int32_t v)
// with (i, v) becomes Class::BindInt32ByIndex(uint32_t i, int32_t v), calling
// params->BindInt32ByIndex(i, v). GetParams() is asked on each call, so a replaced parameter set
// takes effect at once. These are definitions outside the class, so use the macro in one source
// file per class.
#define HLV_STORAGE_BIND_PROXIES(Class)                                                          \
  HLV_STORAGE_BIND_PROXY(Class, BindByName, (const bqACString& a, bqIVariant* v), (a, v))        \
  HLV_STORAGE_BIND_PROXY(Class, BindUTF8StringByName, (const bqACString& a, const bqACString& v), \
                         (a, v))                                                                 \
  HLV_STORAGE_BIND_PROXY(Class, BindStringByName, (const bqACString& a, const bqAString& v),     \
                         (a, v))                                                                 \
  HLV_STORAGE_BIND_PROXY(Class, BindDoubleByName, (const bqACString& a, double v), (a, v))       \
  HLV_STORAGE_BIND_PROXY(Class, BindInt32ByName, (const bqACString& a, int32_t v), (a, v))       \
  HLV_STORAGE_BIND_PROXY(Class, BindInt64ByName, (const bqACString& a, int64_t v), (a, v))       \
  HLV_STORAGE_BIND_PROXY(Class, BindNullByName, (const bqACString& a), (a))                      \
  HLV_STORAGE_BIND_PROXY(Class, BindBlobBufferByName,                                            \
                         (const bqACString& a, const uint8_t* d, uint32_t l), (a, d, l))         \
  HLV_STORAGE_BIND_PROXY(Class, BindBlobByName, (const bqACString& a, const bqTArray<uint8_t>& v), \
                         (a, v))                                                                 \
  HLV_STORAGE_BIND_PROXY(Class, BindStringAsBlobByName, (const bqACString& a, const bqAString& v), \
                         (a, v))                                                                 \
  HLV_STORAGE_BIND_PROXY(Class, BindUTF8StringAsBlobByName,                                      \
                         (const bqACString& a, const bqACString& v), (a, v))                     \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfIntegersByName,                                       \
                         (const bqACString& a, const bqTArray<int64_t>& v), (a, v))              \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfDoublesByName,                                        \
                         (const bqACString& a, const bqTArray<double>& v), (a, v))               \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfStringsByName,                                        \
                         (const bqACString& a, const bqTArray<bqString>& v), (a, v))             \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfUTF8StringsByName,                                    \
                         (const bqACString& a, const bqTArray<bqCString>& v), (a, v))            \
  HLV_STORAGE_BIND_PROXY(Class, BindByIndex, (uint32_t i, bqIVariant* v), (i, v))                \
  HLV_STORAGE_BIND_PROXY(Class, BindUTF8StringByIndex, (uint32_t i, const bqACString& v), (i, v)) \
  HLV_STORAGE_BIND_PROXY(Class, BindStringByIndex, (uint32_t i, const bqAString& v), (i, v))     \
  HLV_STORAGE_BIND_PROXY(Class, BindDoubleByIndex, (uint32_t i, double v), (i, v))               \
  HLV_STORAGE_BIND_PROXY(Class, BindInt32ByIndex, (uint32_t i, int32_t v), (i, v))               \
  HLV_STORAGE_BIND_PROXY(Class, BindInt64ByIndex, (uint32_t i, int64_t v), (i, v))               \
  HLV_STORAGE_BIND_PROXY(Class, BindNullByIndex, (uint32_t i), (i))                              \
  HLV_STORAGE_BIND_PROXY(Class, BindBlobBufferByIndex, (uint32_t i, const uint8_t* d, uint32_t l), \
                         (i, d, l))                                                              \
  HLV_STORAGE_BIND_PROXY(Class, BindBlobByIndex, (uint32_t i, const bqTArray<uint8_t>& v), (i, v)) \
  HLV_STORAGE_BIND_PROXY(Class, BindStringAsBlobByIndex, (uint32_t i, const bqAString& v), (i, v)) \
  HLV_STORAGE_BIND_PROXY(Class, BindUTF8StringAsBlobByIndex, (uint32_t i, const bqACString& v),  \
                         (i, v))                                                                 \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfIntegersByIndex,                                      \
                         (uint32_t i, const bqTArray<int64_t>& v), (i, v))                       \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfDoublesByIndex, (uint32_t i, const bqTArray<double>& v), \
                         (i, v))                                                                 \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfStringsByIndex,                                       \
                         (uint32_t i, const bqTArray<bqString>& v), (i, v))                      \
  HLV_STORAGE_BIND_PROXY(Class, BindArrayOfUTF8StringsByIndex,                                   \
                         (uint32_t i, const bqTArray<bqCString>& v), (i, v))

// The owned blob frees its buffer also when no parameter set takes it.
#define HLV_STORAGE_BIND_OWNED_BLOB_PROXIES(Class)                                  \
  bqresult Class::BindOwnedBlobByName(const bqACString& a, uint8_t* d, uint32_t l) {      \
    hlvIStorageBindingParams* params = GetParams();                                       \
    if (!params) {                                                                        \
      free(d);                                                                            \
      return GetParamsError();                                                            \
    }                                                                                     \
    return params->BindOwnedBlobByName(a, d, l);                                          \
  }                                                                                       \
  bqresult Class::BindOwnedBlobByIndex(uint32_t i, uint8_t* d, uint32_t l) {              \
    hlvIStorageBindingParams* params = GetParams();                                       \
    if (!params) {                                                                        \
      free(d);                                                                            \
      return GetParamsError();                                                            \
    }                                                                                     \
    return params->BindOwnedBlobByIndex(i, d, l);                                         \
  }

// For the inside of the class body. HLV_STORAGE_TYPED_BIND_OPERATIONS is expanded where this macro
// is used, so it must be defined by then. Each operation declared here needs a definition, from
// the two proxy macros or written by hand, and override turns a signature that drifts from the
// interface into a compile error.
#define HLV_STORAGE_BIND_DECLARATIONS                                     \
  bqresult BindByName(const bqACString& aName, bqIVariant* aValue) override; \
  bqresult BindByIndex(uint32_t aIndex, bqIVariant* aValue) override;     \
  HLV_STORAGE_TYPED_BIND_OPERATIONS

#endif  // STORAGE_STORAGEBASESTATEMENTINTERNAL_H_
