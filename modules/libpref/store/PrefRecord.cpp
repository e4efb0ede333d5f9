/*
 * Keeps a preference's default and user value under one shared type stored in the flag word. Both
 * setters compare the incoming value with what is held, then release the old slot, copy the new
 * value and set the has-flag; they only ever set *aValueChanged to true, so the caller initialises
 * it. Because ReleaseValue looks at the current type to decide whether to free, a type change must
 * come after the release.
 */
#include "modules/libpref/store/PrefRecord.h"

#include <stdlib.h>
#include <string.h>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

bool PrefValueEquals(PrefType aType, PrefValue aLeft, PrefValue aRight) {
  switch (aType) {
    case PrefType::Bool:
      return (aLeft.mBoolVal & 1) == (aRight.mBoolVal & 1);
    case PrefType::Int:
      return aLeft.mIntVal == aRight.mIntVal;
    case PrefType::String:
      // A null string equals only another null, not an empty string, and strcmp never sees a null.
      if (!aLeft.mStringVal || !aRight.mStringVal) {
        return aLeft.mStringVal == aRight.mStringVal;
      }
      return strcmp(aLeft.mStringVal, aRight.mStringVal) == 0;
    case PrefType::None:
      break;
  }
  HLV_CRASH("Unhandled enum value");
}

void PrefValueAppendAsText(PrefValue aValue, PrefType aType, bqACString& aText) {
  switch (aType) {
    case PrefType::String:
      if (aValue.mStringVal) {
        aText.AppendChars(aValue.mStringVal);
      }
      return;
    case PrefType::Int:
      aText.AppendInt32(aValue.mIntVal);
      return;
    case PrefType::Bool:
      aText.AppendChars(aValue.mBoolVal ? "true" : "false");
      return;
    case PrefType::None:
      return;
  }
}

PrefRecord::PrefRecord(const char* aName, uint32_t aNameLength, PrefType aType)
    : mName(aName), mNameLength(aNameLength), mFlags(uint32_t(aType)) {}

PrefRecord::~PrefRecord() {
  ReleaseValue(mDefaultValue);
  ReleaseValue(mUserValue);
}

void PrefRecord::ReleaseValue(PrefValue& aSlot) {
  if (Type() == PrefType::String) {
    free(const_cast<char*>(aSlot.mStringVal));
  }
  aSlot = PrefValue();
}

PrefValue PrefRecord::CopyValue(PrefType aType, PrefValue aValue) {
  if (aType == PrefType::String && aValue.mStringVal) {
    return PrefValue::FromString(hlv_xstrdup(aValue.mStringVal));
  }
  return aValue;
}

bqresult PrefRecord::SetDefaultValue(PrefType aType, PrefValue aValue, bool aIsSticky,
                                     bool aIsLocked, bool* aValueChanged) {
  if (Type() != aType) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (IsLocked()) {
    return BQ_OK;
  }
  // The lock was tested above, so the write that sets it still stores its own value. A false
  // argument leaves an existing flag alone.
  if (aIsLocked) {
    SetFlag(kLocked, true);
  }
  if (aIsSticky) {
    SetFlag(kSticky, true);
  }
  if (HasDefaultValue() && PrefValueEquals(aType, mDefaultValue, aValue)) {
    return BQ_OK;
  }
  ReleaseValue(mDefaultValue);
  mDefaultValue = CopyValue(aType, aValue);
  SetFlag(kHasDefault, true);
  if (!HasUserValue()) {
    *aValueChanged = true;
  }
  return BQ_OK;
}

bqresult PrefRecord::SetUserValue(PrefType aType, PrefValue aValue, bool aFromInit,
                                  bool* aValueChanged) {
  if (HasDefaultValue()) {
    if (Type() != aType) {
      return BQ_ERROR_UNEXPECTED;
    }
    // With default 5 and user 7, writing 5 drops the user value and reports a change unless
    // locked; with no user value it does nothing.
    if (!IsSticky() && !aFromInit && PrefValueEquals(aType, mDefaultValue, aValue)) {
      if (HasUserValue()) {
        ClearUserValue();
        if (!IsLocked()) {
          *aValueChanged = true;
        }
      }
      return BQ_OK;
    }
  }
  if (HasUserValue() && Type() == aType && PrefValueEquals(aType, mUserValue, aValue)) {
    return BQ_OK;
  }
  // Without a default the type may change here, say from String to Int; releasing after SetType
  // would leak the old string.
  ReleaseValue(mUserValue);
  SetType(aType);
  mUserValue = CopyValue(aType, aValue);
  SetFlag(kHasUser, true);
  if (!IsLocked()) {
    *aValueChanged = true;
  }
  return BQ_OK;
}

void PrefRecord::ClearUserValue() {
  ReleaseValue(mUserValue);
  SetFlag(kHasUser, false);
}

void PrefRecord::ClearToPlaceholder() {
  ReleaseValue(mDefaultValue);
  ReleaseValue(mUserValue);
  SetFlag(kHasDefault, false);
  SetFlag(kHasUser, false);
  SetType(PrefType::None);
}
