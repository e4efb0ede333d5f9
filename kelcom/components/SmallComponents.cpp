/*
 * Implements three small components whose methods delegate the real work: version comparison to
 * CompareVersionStrings, identifiers to bqID, and the message record to two string members.
 */
#include "kelcom/components/SmallComponents.h"

#include <stdlib.h>

#include "kelcom/components/VersionComparator.h"

BQ_IMPL_ISUPPORTS(bqVersionComparatorImpl, bqIVersionComparator)
BQ_IMPL_ISUPPORTS(bqUUIDGenerator, bqIUUIDGenerator)
BQ_IMPL_ISUPPORTS(bqSecurityConsoleMessage, bqISecurityConsoleMessage)

bqresult bqVersionComparatorImpl::Compare(const bqACString& aA, const bqACString& aB,
                                          int32_t* aResult) {
  // Terminated copies: the arguments may be substrings.
  const bqCString a(aA);
  // Both copies must outlive the comparison, which reads them through raw pointers up to their
  // NUL.
  const bqCString b(aB);
  *aResult = halvane::CompareVersionStrings(a.get(), b.get());
  return BQ_OK;
}

bqresult bqUUIDGenerator::GenerateUUID(bqID** aResult) {
  // Allocated with malloc because the caller releases it with free().
  auto* id = static_cast<bqID*>(malloc(sizeof(bqID)));
  if (!id) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  const bqresult rv = id->GenerateRandomInPlace();
  // The block is freed here since the caller never receives it; aResult is written only on
  // success.
  if (BQ_FAILED(rv)) {
    free(id);
    return rv;
  }
  *aResult = id;
  return BQ_OK;
}

// Fills storage the caller owns, so nothing has to be freed.
bqresult bqUUIDGenerator::GenerateUUIDInPlace(bqID* aID) { return aID->GenerateRandomInPlace(); }

bqresult bqSecurityConsoleMessage::GetTag(bqAString& aTag) {
  aTag.AssignString(mTag);
  return BQ_OK;
}

bqresult bqSecurityConsoleMessage::SetTag(const bqAString& aTag) {
  mTag.AssignString(aTag);
  return BQ_OK;
}

bqresult bqSecurityConsoleMessage::GetCategory(bqAString& aCategory) {
  aCategory.AssignString(mCategory);
  return BQ_OK;
}

bqresult bqSecurityConsoleMessage::SetCategory(const bqAString& aCategory) {
  mCategory.AssignString(aCategory);
  return BQ_OK;
}
