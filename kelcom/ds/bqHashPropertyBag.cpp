/*
 * Keeps named 32-bit integers in a vector. Reads and writes alike go through Find, a linear search
 * for an exactly equal name, and null out pointers are refused before it.
 */
#include "kelcom/ds/bqHashPropertyBag.h"

BQ_IMPL_ISUPPORTS(bqHashPropertyBag, bqIWritablePropertyBag2, bqIPropertyBag2)

bqHashPropertyBag::Property* bqHashPropertyBag::Find(const bqAString& aName) {
  const std::u16string_view name(aName.BeginReading(), aName.Length());
  for (Property& property : mProperties) {
    if (property.mName == name) return &property;
  }
  return nullptr;
}

bqresult bqHashPropertyBag::GetPropertyAsInt32(const bqAString& aName, int32_t* aValue) {
  if (!aValue) return BQ_ERROR_INVALID_ARG;
  const Property* property = Find(aName);
  // *aValue is left untouched for an unknown name.
  if (!property) return BQ_ERROR_NOT_AVAILABLE;
  *aValue = property->mValue;
  return BQ_OK;
}

bqresult bqHashPropertyBag::HasKey(const bqAString& aName, bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = Find(aName) != nullptr;
  return BQ_OK;
}

bqresult bqHashPropertyBag::SetPropertyAsInt32(const bqAString& aName, int32_t aValue) {
  if (Property* property = Find(aName)) {
    property->mValue = aValue;
    return BQ_OK;
  }
  // Reached only when the name is absent, which keeps names unique. Growing the vector invalidates
  // pointers from earlier Find calls.
  mProperties.push_back({std::u16string(aName.BeginReading(), aName.Length()), aValue});
  return BQ_OK;
}
