// Parameter sets and arrays of them. A set is filled on the caller's thread; once an array
// takes it (addParams) it is locked and only read, on the execution thread for asynchronous
// statements. bind writes a set onto a prepared statement and reports failure as an error object.
#ifndef STORAGE_HLVSTORAGEBINDINGPARAMS_H_
#define STORAGE_HLVSTORAGEBINDINGPARAMS_H_

#include <sqlite3.h>

#include <map>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/reflect/bqIVariant.h"
#include "storage/hlvIStorage.h"

namespace halvane::storage {

class BaseStatementInternal;
class BindingParamsArray;
class Statement;

// The side of a set that storage itself uses. AddParams queries for this interface to tell a set
// of this kind from a foreign object, and bind is here because callers of the public interface
// have no use for it.
class BindingParamsInternal : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4c43d33a, 0xc620, 0x41b8, {0xba, 0x1d, 0x50, 0xc5, 0xb1, 0xe9, 0x1a, 0x04}})
  // Null on success, else the error (a new reference).
  virtual RefPtr<hlvIStorageError> bind(sqlite3_stmt* aStatement) = 0;
};

// The typed operations of hlvIStorageBindingParams, each in terms of BindByName/BindByIndex.
#define HLV_STORAGE_TYPED_BIND_OPERATIONS                                                        \
  bqresult BindUTF8StringByName(const bqACString& aName, const bqACString& aValue) override;   \
  bqresult BindStringByName(const bqACString& aName, const bqAString& aValue) override;        \
  bqresult BindDoubleByName(const bqACString& aName, double aValue) override;                  \
  bqresult BindInt32ByName(const bqACString& aName, int32_t aValue) override;                  \
  bqresult BindInt64ByName(const bqACString& aName, int64_t aValue) override;                  \
  bqresult BindNullByName(const bqACString& aName) override;                                   \
  bqresult BindBlobBufferByName(const bqACString& aName, const uint8_t* aData,                 \
                                uint32_t aLength) override;                                    \
  bqresult BindBlobByName(const bqACString& aName, const bqTArray<uint8_t>& aData) override;   \
  bqresult BindStringAsBlobByName(const bqACString& aName, const bqAString& aValue) override;  \
  bqresult BindUTF8StringAsBlobByName(const bqACString& aName, const bqACString& aValue)       \
      override;                                                                                \
  bqresult BindOwnedBlobByName(const bqACString& aName, uint8_t* aData, uint32_t aLength)      \
      override;                                                                                \
  bqresult BindArrayOfIntegersByName(const bqACString& aName, const bqTArray<int64_t>& aValue) \
      override;                                                                                \
  bqresult BindArrayOfDoublesByName(const bqACString& aName, const bqTArray<double>& aValue)   \
      override;                                                                                \
  bqresult BindArrayOfStringsByName(const bqACString& aName, const bqTArray<bqString>& aValue) \
      override;                                                                                \
  bqresult BindArrayOfUTF8StringsByName(const bqACString& aName,                               \
                                        const bqTArray<bqCString>& aValue) override;           \
  bqresult BindUTF8StringByIndex(uint32_t aIndex, const bqACString& aValue) override;          \
  bqresult BindStringByIndex(uint32_t aIndex, const bqAString& aValue) override;               \
  bqresult BindDoubleByIndex(uint32_t aIndex, double aValue) override;                         \
  bqresult BindInt32ByIndex(uint32_t aIndex, int32_t aValue) override;                         \
  bqresult BindInt64ByIndex(uint32_t aIndex, int64_t aValue) override;                         \
  bqresult BindNullByIndex(uint32_t aIndex) override;                                          \
  bqresult BindBlobBufferByIndex(uint32_t aIndex, const uint8_t* aData, uint32_t aLength)      \
      override;                                                                                \
  bqresult BindBlobByIndex(uint32_t aIndex, const bqTArray<uint8_t>& aData) override;          \
  bqresult BindStringAsBlobByIndex(uint32_t aIndex, const bqAString& aValue) override;         \
  bqresult BindUTF8StringAsBlobByIndex(uint32_t aIndex, const bqACString& aValue) override;    \
  bqresult BindOwnedBlobByIndex(uint32_t aIndex, uint8_t* aData, uint32_t aLength) override;   \
  bqresult BindArrayOfIntegersByIndex(uint32_t aIndex, const bqTArray<int64_t>& aValue)        \
      override;                                                                                \
  bqresult BindArrayOfDoublesByIndex(uint32_t aIndex, const bqTArray<double>& aValue)          \
      override;                                                                                \
  bqresult BindArrayOfStringsByIndex(uint32_t aIndex, const bqTArray<bqString>& aValue)        \
      override;                                                                                \
  bqresult BindArrayOfUTF8StringsByIndex(uint32_t aIndex, const bqTArray<bqCString>& aValue)   \
      override;

// The set of a synchronous statement and the base of the asynchronous one. Values are checked
// against the statement's parameters as they are bound, so a bad index or name fails at the bind
// call and not at execution.
class BindingParams : public hlvIStorageBindingParams, public BindingParamsInternal {
  // The reference count is atomic because a set may be released on the execution thread while the
  // caller still holds it.
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // Reads the parameter count from aOwningStatement once; BindByIndex tests against that number
  // from then on.
  BindingParams(BindingParamsArray* aOwningArray, Statement* aOwningStatement);

  // The typed operations below all end in these two virtual methods, so a subclass that overrides
  // them changes how every kind of value is stored.
  bqresult BindByName(const bqACString& aName, bqIVariant* aValue) override;
  bqresult BindByIndex(uint32_t aIndex, bqIVariant* aValue) override;
  HLV_STORAGE_TYPED_BIND_OPERATIONS
  RefPtr<hlvIStorageError> bind(sqlite3_stmt* aStatement) override;

  // Called by the array when it takes the set. Binding then fails with BQ_ERROR_UNEXPECTED until
  // unlock.
  void lock();
  // Restores a statement for name lookups, but not the owning array.
  void unlock(Statement* aOwningStatement);
  // Null once the set is locked, which is how an array recognises a set that was already added.
  BindingParamsArray* getOwner() const { return mOwningArray; }

 protected:
  // For the subclass, which has no prepared statement to ask for a count.
  explicit BindingParams(BindingParamsArray* aOwningArray);
  virtual ~BindingParams() = default;
  // Puts aValue at aIndex, growing the list with holes (null, bound as NULL) as needed.
  void storeAt(uint32_t aIndex, bqIVariant* aValue);

  // Zero-based, so entry 0 is SQLite parameter 1. The list may be shorter than the statement's own
  // parameter list.
  bqTArray<RefPtr<bqIVariant>> mParameters;
  // Needs no atomic, since binding and locking both belong to the caller's thread.
  bool mLocked = false;
  // A counted reference, so the array outlives a set that is still being filled; lock clears it to
  // end the cycle that AddParams creates.
  RefPtr<BindingParamsArray> mOwningArray;
  // Not counted, so the statement has to outlive its use here; lock clears it when the set is
  // handed over.
  Statement* mOwningStatement = nullptr;
  // Upper bound for BindByIndex; 0 refuses every index.
  uint32_t mParamCount = 0;
};

// The set of an asynchronous statement: names are kept and resolved only when it is bound.
class AsyncBindingParams final : public BindingParams {
 public:
  explicit AsyncBindingParams(BindingParamsArray* aOwningArray) : BindingParams(aOwningArray) {}
  // Stores the value under its name without a lookup, so an unknown name is not an error yet.
  bqresult BindByName(const bqACString& aName, bqIVariant* aValue) override;
  // Takes an index without an upper limit; SQLite rejects one that is too large during bind.
  bqresult BindByIndex(uint32_t aIndex, bqIVariant* aValue) override;
  // Resolves the names, writes their values into mParameters over any bound by index, then runs
  // the base bind.
  RefPtr<hlvIStorageError> bind(sqlite3_stmt* aStatement) override;

 private:
  ~AsyncBindingParams() override = default;
  // Keys have no leading colon; bind adds it. Each name has one value, the last one bound.
  std::map<std::string, RefPtr<bqIVariant>> mNamedParameters;
};

// The parameter sets one statement runs with, one run for each set. NewBindingParams makes a set,
// AddParams takes it back and freezes it, and lock then freezes the array itself.
class BindingParamsArray final : public hlvIStorageBindingParamsArray {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit BindingParamsArray(BaseStatementInternal* aOwningStatement)
      : mOwningStatement(aOwningStatement) {}

  bqresult NewBindingParams(hlvIStorageBindingParams** aParams) override;
  bqresult AddParams(hlvIStorageBindingParams* aParams) override;
  bqresult GetLength(uint32_t* aLength) override;

  // Afterwards getOwner returns null and both NewBindingParams and AddParams fail, while length
  // and at go on working.
  void lock();
  bool locked() const { return mLocked; }
  BaseStatementInternal* getOwner() const { return mOwningStatement; }
  uint32_t length() const { return mArray.Length(); }
  // The pointer is borrowed from the array, and aIndex has to be below length().
  BindingParams* at(uint32_t aIndex) const { return mArray[aIndex].get(); }

 private:
  ~BindingParamsArray() = default;
  // Keeps the statement alive while sets are being made; lock drops it.
  RefPtr<BaseStatementInternal> mOwningStatement;
  // Each set in here is locked, since AddParams is the only way in.
  bqTArray<RefPtr<BindingParams>> mArray;
  bool mLocked = false;
};

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGEBINDINGPARAMS_H_
