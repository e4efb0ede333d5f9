/*
 * Serves sequences of elements to native callers and to script. Entries and StringIterator wrap an
 * enumerator in a script iterator, whose Next pulls one element with GetNext, turns it into a
 * script value through the installed hooks and packs it into a result object. The iterators hold
 * no position of their own, so several over one enumerator share its progress. In
 * bqStringEnumerator the three GetNext overloads likewise advance one mIndex.
 */
#include "kelcom/reflect/bqSimpleEnumerator.h"

#include <atomic>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// The table is borrowed, so it must stay valid while a Next may be using it. Next loads the
// pointer once, which keeps a call on a single table even if another is installed meanwhile.
std::atomic<const ScriptIteratorHooks*> gScriptIteratorHooks{nullptr};

// Steps 3 and 4 of an iterator's Next once the element is known (aValue) or the enumerator has
// ended (aValue null).
bqresult FinishIteratorResult(const ScriptIteratorHooks* aHooks, JSContext* aCx,
                              const bqScriptValueBits* aValue, bqScriptValueBits* aResult) {
  if (!aHooks->mMakeIteratorResult(aCx, !aValue, aValue, aResult)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_OK;
}

}  // namespace

const ScriptIteratorHooks* SetScriptIteratorHooks(const ScriptIteratorHooks* aHooks) {
  return gScriptIteratorHooks.exchange(aHooks);
}

// ---- bqSimpleEnumerator ----

BQ_IMPL_ISUPPORTS(bqSimpleEnumerator, bqISimpleEnumerator)

bqresult bqSimpleEnumerator::Iterator(bqIJSEnumerator** aResult) {
  return Entries(DefaultInterface(), aResult);
}

// The new iterator holds a reference to this enumerator, so script can go on iterating after the
// native caller has let go.
bqresult bqSimpleEnumerator::Entries(const bqIID& aIID, bqIJSEnumerator** aResult) {
  RefPtr<bqScriptEnumerator> iterator = new bqScriptEnumerator(this, aIID);
  *aResult = iterator.forget();
  return BQ_OK;
}

// ---- Script iterators ----

BQ_IMPL_ISUPPORTS(bqScriptEnumerator, bqIJSEnumerator)

bqScriptEnumerator::bqScriptEnumerator(bqISimpleEnumerator* aEnumerator, const bqIID& aIID)
    : mEnumerator(aEnumerator), mIID(aIID) {}

bqresult bqScriptEnumerator::Iterator(bqIJSEnumerator** aResult) {
  AddRef();
  *aResult = this;
  return BQ_OK;
}

// HasMoreElements is not asked, as a failing GetNext is itself the end signal. A failed wrap is
// returned as an error instead, with the element already taken from the enumerator.
bqresult bqScriptEnumerator::Next(JSContext* aCx, bqScriptValueBits* aResult) {
  const ScriptIteratorHooks* hooks = gScriptIteratorHooks.load();
  if (!hooks) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  RefPtr<bqISupports> element;
  bqISupports* raw = nullptr;
  if (BQ_FAILED(mEnumerator->GetNext(&raw))) {
    // A failing enumerator ends the iteration instead of throwing.
    return FinishIteratorResult(hooks, aCx, nullptr, aResult);
  }
  // GetNext hands over a reference; adopting it without another AddRef gets it released on every
  // later path out, including a failed wrap.
  element = RefPtr<bqISupports>::dont_AddRef(raw);
  bqScriptValueBits value = 0;
  const bqresult rv = hooks->mWrapNative(aCx, element.get(), mIID, &value);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return FinishIteratorResult(hooks, aCx, &value, aResult);
}

BQ_IMPL_ISUPPORTS(bqScriptStringEnumerator, bqIJSEnumerator)

bqScriptStringEnumerator::bqScriptStringEnumerator(bqIStringEnumerator* aEnumerator)
    : mEnumerator(aEnumerator) {}

bqresult bqScriptStringEnumerator::Iterator(bqIJSEnumerator** aResult) {
  AddRef();
  *aResult = this;
  return BQ_OK;
}

bqresult bqScriptStringEnumerator::Next(JSContext* aCx, bqScriptValueBits* aResult) {
  const ScriptIteratorHooks* hooks = gScriptIteratorHooks.load();
  if (!hooks) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqAutoString text;
  if (BQ_FAILED(mEnumerator->GetNext(text))) {
    return FinishIteratorResult(hooks, aCx, nullptr, aResult);
  }
  bqScriptValueBits value = 0;
  if (!hooks->mStringToValue(aCx, text, &value)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return FinishIteratorResult(hooks, aCx, &value, aResult);
}

// ---- The shared base of UTF-8 string enumerators ----

bqresult bqUTF8StringEnumeratorBase::GetNext(bqAString& aResult) {
  bqAutoCString utf8;
  // The cast picks the 8-bit GetNext. If that fails, aResult is left as it was.
  const bqresult rv = static_cast<bqIUTF8StringEnumerator*>(this)->GetNext(utf8);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  AssignUtf8AsUtf16(aResult, utf8.AsSpan());
  return BQ_OK;
}

bqresult bqUTF8StringEnumeratorBase::StringIterator(bqISupports** aResult) {
  RefPtr<bqScriptStringEnumerator> iterator =
      new bqScriptStringEnumerator(static_cast<bqIStringEnumerator*>(this));
  *aResult = static_cast<bqIJSEnumerator*>(iterator.forget());
  return BQ_OK;
}

// ---- bqStringEnumerator ----

bqStringEnumerator::bqStringEnumerator(const bqTArray<bqString>* aArray, bqISupports* aOwner,
                                       bool aOwnsArray)
    : mArray(aArray), mOwner(aOwner), mOwnsArray(aOwnsArray), mIsUnicode(true) {}

// A false mIsUnicode marks mCArray as the union member in use; code that touches the array must
// test the flag first.
bqStringEnumerator::bqStringEnumerator(const bqTArray<bqCString>* aArray, bqISupports* aOwner,
                                       bool aOwnsArray)
    : mCArray(aArray), mOwner(aOwner), mOwnsArray(aOwnsArray), mIsUnicode(false) {}

// An adopted array is deleted through the pointer type it was stored as. mOwner is released after
// this body, with the other members.
bqStringEnumerator::~bqStringEnumerator() {
  if (mOwnsArray) {
    if (mIsUnicode) {
      delete mArray;
    } else {
      delete mCArray;
    }
  }
}

// Each cast adjusts the pointer to the base that was asked for. The AddRef below covers just the
// two IDs matched here, since others return straight from the base class.
bqresult bqStringEnumerator::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIStringEnumerator::kIID)) {
    *aResult = static_cast<bqIStringEnumerator*>(this);
  } else if (aIID.Equals(bqIUTF8StringEnumerator::kIID)) {
    *aResult = static_cast<bqIUTF8StringEnumerator*>(this);
  } else {
    return bqSimpleEnumerator::QueryInterface(aIID, aResult);
  }
  AddRef();
  return BQ_OK;
}

// Read from the array at each call, so a change in a borrowed array's length shows up. With 3
// elements mIndex runs from 0 to 3, and 3 means the end.
uint32_t bqStringEnumerator::Count() const {
  return mIsUnicode ? mArray->Length() : mCArray->Length();
}

bqresult bqStringEnumerator::HasMoreElements(bool* aResult) {
  *aResult = mIndex < Count();
  return BQ_OK;
}

bqresult bqStringEnumerator::HasMore(bool* aResult) { return HasMoreElements(aResult); }

bqresult bqStringEnumerator::GetNext(bqISupports** aResult) {
  if (mIndex >= Count()) {
    return BQ_ERROR_FAILURE;
  }
  const uint32_t index = mIndex++;
  if (mIsUnicode) {
    RefPtr<bqSupportsString> box = new bqSupportsString();
    // A copy that cannot be allocated leaves the box empty; the call still succeeds.
    (void)box->SetData(mArray->ElementAt(index));
    *aResult = static_cast<bqISupportsString*>(box.forget());
  } else {
    RefPtr<bqSupportsCString> box = new bqSupportsCString();
    (void)box->SetData(mCArray->ElementAt(index));
    *aResult = static_cast<bqISupportsCString*>(box.forget());
  }
  return BQ_OK;
}

bqresult bqStringEnumerator::GetNext(bqAString& aResult) {
  // The end is BQ_ERROR_UNEXPECTED here but BQ_ERROR_FAILURE in the object overload; the script
  // iterators treat both alike.
  if (mIndex >= Count()) {
    return BQ_ERROR_UNEXPECTED;
  }
  const uint32_t index = mIndex++;
  if (mIsUnicode) {
    aResult.AssignString(mArray->ElementAt(index));
  } else {
    AssignUtf8AsUtf16(aResult, mCArray->ElementAt(index).AsSpan());
  }
  return BQ_OK;
}

bqresult bqStringEnumerator::GetNext(bqACString& aResult) {
  if (mIndex >= Count()) {
    return BQ_ERROR_UNEXPECTED;
  }
  const uint32_t index = mIndex++;
  if (mIsUnicode) {
    const bqString& element = mArray->ElementAt(index);
    // AppendUtf16AsUtf8 adds to existing text, so the caller's old content has to go first.
    aResult.Truncate();
    if (!AppendUtf16AsUtf8(aResult, element.get(), element.Length(), 0)) {
      // Three bytes per unit is the worst case: U+20AC takes one unit and 3 bytes, a surrogate
      // pair two units and 4 bytes.
      halvane::AbortOnOutOfMemory(size_t(element.Length()) * 3);
    }
  } else {
    aResult.AssignString(mCArray->ElementAt(index));
  }
  return BQ_OK;
}

// The cast selects the 16-bit interface, so script gets converted strings even over an 8-bit
// array.
bqresult bqStringEnumerator::StringIterator(bqISupports** aResult) {
  RefPtr<bqScriptStringEnumerator> iterator =
      new bqScriptStringEnumerator(static_cast<bqIStringEnumerator*>(this));
  *aResult = static_cast<bqIJSEnumerator*>(iterator.forget());
  return BQ_OK;
}

// Must match the box that GetNext creates for the same mIsUnicode, because Iterator has the
// elements wrapped as this interface.
const bqIID& bqStringEnumerator::DefaultInterface() {
  return mIsUnicode ? bqISupportsString::kIID : bqISupportsCString::kIID;
}

// ---- Constructors ----

bqresult NewUTF8StringEnumerator(bqIUTF8StringEnumerator** aResult,
                                 const bqTArray<bqCString>* aArray, bqISupports* aOwner) {
  if (!aResult || !aArray) {
    return BQ_ERROR_INVALID_ARG;
  }
  // With false the enumerator never deletes the array; if aOwner is null, the caller must keep it
  // alive while the enumerator is in use.
  RefPtr<bqStringEnumerator> enumerator = new bqStringEnumerator(aArray, aOwner, false);
  *aResult = static_cast<bqIUTF8StringEnumerator*>(enumerator.forget());
  return BQ_OK;
}

// Ownership passes only on success: after BQ_ERROR_INVALID_ARG the caller still has the array. It
// must come from new, as the destructor uses delete.
bqresult NewAdoptingStringEnumerator(bqIStringEnumerator** aResult, bqTArray<bqString>* aArray) {
  if (!aResult || !aArray) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqStringEnumerator> enumerator = new bqStringEnumerator(aArray, nullptr, true);
  *aResult = static_cast<bqIStringEnumerator*>(enumerator.forget());
  return BQ_OK;
}

bqresult NewAdoptingUTF8StringEnumerator(bqIUTF8StringEnumerator** aResult,
                                         bqTArray<bqCString>* aArray) {
  if (!aResult || !aArray) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The flag true hands the array to the destructor, which deletes it through mCArray.
  RefPtr<bqStringEnumerator> enumerator = new bqStringEnumerator(aArray, nullptr, true);
  *aResult = static_cast<bqIUTF8StringEnumerator*>(enumerator.forget());
  return BQ_OK;
}
