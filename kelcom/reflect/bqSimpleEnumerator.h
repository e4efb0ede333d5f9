// The machinery behind component enumerators: bqSimpleEnumerator, the base that makes any
// bqISimpleEnumerator iterable from script; bqStringEnumerator, which enumerates an array of 8-bit
// or 16-bit strings through all three enumerator interfaces; and the script iterators
// (bqScriptEnumerator, bqScriptStringEnumerator) that produce the script's iterator results.
#ifndef KELCOM_REFLECT_BQSIMPLEENUMERATOR_H_
#define KELCOM_REFLECT_BQSIMPLEENUMERATOR_H_

#include <stdint.h>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/containers/bqTArray.h"

struct JSContext;

// A script value as the script engine passes it: one 64-bit word.
using bqScriptValueBits = uint64_t;

// The script side of iteration, supplied by the script bridge when it starts. Until then
// bqIJSEnumerator::Next answers BQ_ERROR_NOT_AVAILABLE.
struct ScriptIteratorHooks {
  // Wraps aObject as a script object typed as aIID.
  bqresult (*mWrapNative)(JSContext* aCx, bqISupports* aObject, const bqIID& aIID,
                          bqScriptValueBits* aValue);
  // A script string; false when memory runs out.
  bool (*mStringToValue)(JSContext* aCx, const bqAString& aString, bqScriptValueBits* aValue);
  // The iterator result object {value, done}; aValue null means undefined. False on failure.
  bool (*mMakeIteratorResult)(JSContext* aCx, bool aDone, const bqScriptValueBits* aValue,
                              bqScriptValueBits* aResult);
};
// Installs the hooks (null removes them); returns the previous ones.
const ScriptIteratorHooks* SetScriptIteratorHooks(const ScriptIteratorHooks* aHooks);

class bqIJSEnumerator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4432e8ae, 0xd4d1, 0x42a6, {0xa4, 0xd1, 0x82, 0x9f, 0x1c, 0x29, 0x51, 0x2b}})
  // The script symbol-iterator operation: the iterator itself.
  virtual bqresult Iterator(bqIJSEnumerator** aResult) = 0;
  // The next iterator result; an enumerator failure ends the iteration (done true).
  virtual bqresult Next(JSContext* aCx, bqScriptValueBits* aResult) = 0;

 protected:
  ~bqIJSEnumerator() = default;
};

// The base of component enumerators. Script iteration wraps elements as DefaultInterface()
// (Iterator) or as a given interface (Entries).
class bqSimpleEnumerator : public bqISimpleEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Iterator(bqIJSEnumerator** aResult);
  bqresult Entries(const bqIID& aIID, bqIJSEnumerator** aResult);
  virtual const bqIID& DefaultInterface() { return bqISupports::kIID; }

 protected:
  bqSimpleEnumerator() = default;
  virtual ~bqSimpleEnumerator() = default;
};

// Enumerates a string array as 16-bit strings, UTF-8 strings and supports strings at once.
class bqStringEnumerator final : public bqSimpleEnumerator,
                                 public bqIStringEnumerator,
                                 public bqIUTF8StringEnumerator {
 public:
  // Borrowing forms (aOwner keeps the array alive, may be null) and adopting forms.
  bqStringEnumerator(const bqTArray<bqString>* aArray, bqISupports* aOwner, bool aOwnsArray);
  bqStringEnumerator(const bqTArray<bqCString>* aArray, bqISupports* aOwner, bool aOwnsArray);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqSimpleEnumerator::AddRef(); }
  uint32_t Release() override { return bqSimpleEnumerator::Release(); }

  bqresult HasMoreElements(bool* aResult) override;
  bqresult GetNext(bqISupports** aResult) override;
  bqresult HasMore(bool* aResult) override;
  bqresult GetNext(bqAString& aResult) override;
  bqresult GetNext(bqACString& aResult) override;
  bqresult StringIterator(bqISupports** aResult) override;
  const bqIID& DefaultInterface() override;

 private:
  ~bqStringEnumerator() override;
  uint32_t Count() const;

  union {
    const bqTArray<bqString>* mArray;
    const bqTArray<bqCString>* mCArray;
  };
  uint32_t mIndex = 0;
  RefPtr<bqISupports> mOwner;
  bool mOwnsArray;
  bool mIsUnicode;
};

// Script iteration over a simple enumerator: elements wrapped as mIID.
class bqScriptEnumerator final : public bqIJSEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  bqScriptEnumerator(bqISimpleEnumerator* aEnumerator, const bqIID& aIID);
  bqresult Iterator(bqIJSEnumerator** aResult) override;
  bqresult Next(JSContext* aCx, bqScriptValueBits* aResult) override;
  const bqIID& ElementInterface() const { return mIID; }

 private:
  ~bqScriptEnumerator() = default;
  RefPtr<bqISimpleEnumerator> mEnumerator;
  bqIID mIID;
};

// Script iteration over a string enumerator: always 16-bit strings.
class bqScriptStringEnumerator final : public bqIJSEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  explicit bqScriptStringEnumerator(bqIStringEnumerator* aEnumerator);
  bqresult Iterator(bqIJSEnumerator** aResult) override;
  bqresult Next(JSContext* aCx, bqScriptValueBits* aResult) override;

 private:
  ~bqScriptStringEnumerator() = default;
  RefPtr<bqIStringEnumerator> mEnumerator;
};

#endif  // KELCOM_REFLECT_BQSIMPLEENUMERATOR_H_
