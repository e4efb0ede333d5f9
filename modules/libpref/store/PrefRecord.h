// One preference held in the process's own table: its name (a view into the name arena), its
// type and flags, and a default and a user value. The record owns its string values (heap
// copies); every write goes through SetDefaultValue and SetUserValue, which decide whether the
// write is a change readers can see. Main thread only.
#ifndef MODULES_LIBPREF_STORE_PREFRECORD_H_
#define MODULES_LIBPREF_STORE_PREFRECORD_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/parser/PrefValue.h"

// Equality of two values of one type: bool on the lowest bit, integers on 32 bits, strings by
// bytes with two nulls equal. Any other type stops the process.
bool PrefValueEquals(PrefType aType, PrefValue aLeft, PrefValue aRight);

// Appends the value as text: a string itself, an integer in decimal, "true" or "false"; a value
// of no type appends nothing.
void PrefValueAppendAsText(PrefValue aValue, PrefType aType, bqACString& aText);

class PrefRecord {
 public:
  // aName lives in the name arena (or is otherwise kept alive by the caller); the record does not
  // own it. The record starts with the given type, no flags and both values zero.
  PrefRecord(const char* aName, uint32_t aNameLength, PrefType aType);
  PrefRecord(const PrefRecord&) = delete;
  PrefRecord& operator=(const PrefRecord&) = delete;
  ~PrefRecord();

  const char* Name() const { return mName; }
  uint32_t NameLength() const { return mNameLength; }

  PrefType Type() const { return PrefType(mFlags & kTypeMask); }
  bool IsSticky() const { return mFlags & kSticky; }
  bool IsLocked() const { return mFlags & kLocked; }
  bool IsSanitized() const { return mFlags & kSanitized; }
  bool HasDefaultValue() const { return mFlags & kHasDefault; }
  bool HasUserValue() const { return mFlags & kHasUser; }
  bool IsSkippedByIteration() const { return mFlags & kSkippedByIteration; }
  uint32_t FlagWord() const { return mFlags; }

  void SetIsLocked(bool aLocked) { SetFlag(kLocked, aLocked); }
  // Set on records handed to a content process with their values withheld.
  void SetIsSanitized(bool aSanitized) { SetFlag(kSanitized, aSanitized); }
  void SetIsSkippedByIteration(bool aSkipped) { SetFlag(kSkippedByIteration, aSkipped); }

  // The default-value rules: a default of another type is refused (BQ_ERROR_UNEXPECTED); a
  // locked record ignores the write; aIsSticky and aIsLocked are applied, then the value unless
  // it equals the present default. *aValueChanged is set when readers see a new value.
  bqresult SetDefaultValue(PrefType aType, PrefValue aValue, bool aIsSticky, bool aIsLocked,
                           bool* aValueChanged);
  // The user-value rules: with a default, a value of another type is refused and a value equal
  // to the default (not sticky, not from start-up loading) clears the user value instead. A
  // record without a default takes the type of the value. Changes of a locked record are stored
  // but not reported.
  bqresult SetUserValue(PrefType aType, PrefValue aValue, bool aFromInit, bool* aValueChanged);
  // Frees the user value and clears has-user.
  void ClearUserValue();
  // Turns the record into a placeholder: type None, no values.
  void ClearToPlaceholder();
  // Drops both values and gives the record aType (its lock and sanitize flags stay): a record
  // about to take values handed over from another process.
  void ResetToType(PrefType aType) {
    ClearToPlaceholder();
    SetType(aType);
  }

  // The slot of the asked kind; the caller has chosen a kind the record holds.
  bool BoolValue(PrefValueKind aKind) const { return ValueOf(aKind).mBoolVal; }
  int32_t IntValue(PrefValueKind aKind) const { return ValueOf(aKind).mIntVal; }
  const char* StringValue(PrefValueKind aKind) const { return ValueOf(aKind).mStringVal; }
  PrefValue ValueOf(PrefValueKind aKind) const {
    return aKind == PrefValueKind::Default ? mDefaultValue : mUserValue;
  }

 private:
  static constexpr uint32_t kTypeMask = 0x3;
  static constexpr uint32_t kSticky = 1u << 2;
  static constexpr uint32_t kLocked = 1u << 3;
  static constexpr uint32_t kSanitized = 1u << 4;
  static constexpr uint32_t kHasDefault = 1u << 5;
  static constexpr uint32_t kHasUser = 1u << 6;
  static constexpr uint32_t kSkippedByIteration = 1u << 7;

  void SetFlag(uint32_t aFlag, bool aOn) { mFlags = aOn ? (mFlags | aFlag) : (mFlags & ~aFlag); }
  void SetType(PrefType aType) { mFlags = (mFlags & ~kTypeMask) | uint32_t(aType); }
  // Frees a string slot when the record's type is String, then zeroes it.
  void ReleaseValue(PrefValue& aSlot);
  static PrefValue CopyValue(PrefType aType, PrefValue aValue);

  const char* mName;
  uint32_t mNameLength;
  uint32_t mFlags = 0;
  PrefValue mDefaultValue;
  PrefValue mUserValue;
};

#endif  // MODULES_LIBPREF_STORE_PREFRECORD_H_
