/*
 * Implements one enumerator class that presents an owned list of strings through three interfaces:
 * 8-bit text, 16-bit text and objects. All of them advance the same index, so a string taken
 * through one is not returned by the others. The factory moves the caller's list in, which makes
 * the enumeration independent of later changes to the source.
 */
#include "kelcom/components/ComponentsInternal.h"

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::components::detail {

namespace {

class OwningCStringEnumerator final : public bqIUTF8StringEnumerator,
                                      public bqIStringEnumerator,
                                      public bqISimpleEnumerator {
  BQ_DECL_ISUPPORTS

 public:
  explicit OwningCStringEnumerator(bqTArray<bqCString>&& aStrings)
      : mStrings(std::move(aStrings)) {}

  bqresult HasMore(bool* aResult) override {
    *aResult = mIndex < mStrings.Length();
    return BQ_OK;
  }
  bqresult GetNext(bqACString& aResult) override {
    if (mIndex >= mStrings.Length()) {
      return BQ_ERROR_FAILURE;
    }
    aResult.AssignString(mStrings[mIndex++]);
    return BQ_OK;
  }
  bqresult GetNext(bqAString& aResult) override {
    if (mIndex >= mStrings.Length()) {
      return BQ_ERROR_FAILURE;
    }
    const bqCString& text = mStrings[mIndex++];
    // The conversion appends, so whatever the caller's string held has to be dropped first.
    aResult.Truncate();
    AppendUtf8AsUtf16(aResult, text.Data(), text.Length(), 0);
    return BQ_OK;
  }
  bqresult StringIterator(bqISupports**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult HasMoreElements(bool* aResult) override { return HasMore(aResult); }
  bqresult GetNext(bqISupports** aResult) override {
    if (mIndex >= mStrings.Length()) {
      return BQ_ERROR_FAILURE;
    }
    // The hook returns an object that already carries one reference, which goes to the caller as
    // it is, with no further AddRef.
    bqISupports* element = GetComponentsHooks().newCStringSupports(mStrings[mIndex]);
    if (!element) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    // Advances only once the object exists, so after an out-of-memory failure the next call tries
    // the same string again.
    ++mIndex;
    *aResult = element;
    return BQ_OK;
  }

 private:
  ~OwningCStringEnumerator() = default;
  bqTArray<bqCString> mStrings;
  uint32_t mIndex = 0;
};

BQ_IMPL_ISUPPORTS(OwningCStringEnumerator, bqIUTF8StringEnumerator, bqIStringEnumerator,
                  bqISimpleEnumerator)

}  // namespace

RefPtr<bqIUTF8StringEnumerator> NewOwningCStringEnumerator(bqTArray<bqCString>&& aStrings) {
  return new OwningCStringEnumerator(std::move(aStrings));
}

}  // namespace halvane::components::detail
