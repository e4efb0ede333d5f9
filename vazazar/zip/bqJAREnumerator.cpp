/*
 * Turns a pull-style archive search into a has-more/get-next enumerator by holding one name of
 * lookahead: HasMore fetches a name and parks it, and GetNext hands out the parked name, or
 * searches for itself when HasMore was not called first.
 */
#include "vazazar/zip/bqJAREnumerator.h"

#include <span>

#include "kelcom/strings/bqEncoding.h"

BQ_IMPL_ISUPPORTS(bqJAREnumerator, bqIUTF8StringEnumerator, bqIStringEnumerator)

bqJAREnumerator::bqJAREnumerator(bqZipFind* aFind) : mFind(aFind) {}

bqresult bqJAREnumerator::HasMore(bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mName) {
    bqresult rv = mFind ? mFind->FindNext(&mName, &mNameLen) : BQ_ERROR_FILE_NOT_FOUND;
    if (rv == BQ_ERROR_FILE_NOT_FOUND) {
      *aResult = false;
      return BQ_OK;
    }
    if (BQ_FAILED(rv)) {
      return BQ_ERROR_FAILURE;
    }
  }
  *aResult = true;
  return BQ_OK;
}

bqresult bqJAREnumerator::GetNext(bqACString& aResult) {
  if (!mName) {
    if (!mFind || BQ_FAILED(mFind->FindNext(&mName, &mNameLen))) {
      return BQ_ERROR_FAILURE;
    }
  }
  aResult.AssignChars(mName, mNameLen);
  // Clearing the pending name makes the next HasMore or GetNext search on; left set, it would
  // yield this entry again.
  mName = nullptr;
  mNameLen = 0;
  return BQ_OK;
}

bqresult bqJAREnumerator::GetNext(bqAString& aResult) {
  bqCString name;
  bqresult rv = GetNext(name);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  AssignUtf8AsUtf16(aResult, std::span<const char>(name.get(), name.Length()));
  return BQ_OK;
}

bqresult bqJAREnumerator::StringIterator(bqISupports** aResult) {
  // Script iteration objects are made by the script bridge, which this library does not have.
  *aResult = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}
