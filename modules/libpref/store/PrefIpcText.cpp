/*
 * Converts preference values to text and back for the hand-over between processes. The text
 * carries no type, so the reader must ask for the same PrefType the writer used.
 * PrefValueTryParseIpcText works on a local position and creates or fills the result only once the
 * whole value has been accepted; PrefValueParseIpcText builds on it and turns a failure into a
 * stop.
 */
#include "modules/libpref/store/PrefIpcText.h"

#include <string.h>

#include "platform/hlvglue/Assertions.h"

bool PrefIpcValue::operator==(const PrefIpcValue& aOther) const {
  if (mType != aOther.mType) {
    return false;
  }
  // Only the member chosen by mType counts; the others may still hold data from an earlier use of
  // the same object.
  switch (mType) {
    case PrefType::String:
      return mString.EqualsString(aOther.mString);
    case PrefType::Int:
      return mInt == aOther.mInt;
    case PrefType::Bool:
      return mBool == aOther.mBool;
    case PrefType::None:
      return true;
  }
  return false;
}

void PrefValueAppendIpcText(PrefValue aValue, PrefType aType, bqACString& aText) {
  switch (aType) {
    case PrefType::String: {
      size_t length = strlen(aValue.mStringVal);
      // The string abc becomes 3/abc. With the length in front, the bytes may themselves contain
      // '/' or digits. strlen needs a non-null string.
      aText.AppendUint64(length);
      aText.AppendChar('/');
      aText.AppendChars(aValue.mStringVal, length);
      return;
    }
    case PrefType::Int:
      // Nothing marks the end of the number, so whatever the caller appends next must not begin
      // with a digit.
      aText.AppendInt32(aValue.mIntVal);
      return;
    case PrefType::Bool:
      aText.AppendChar(aValue.mBoolVal ? 'T' : 'F');
      return;
    case PrefType::None:
      break;
  }
  HLV_CRASH();
}

void PrefValueToIpcValue(PrefValue aValue, PrefType aType, PrefIpcValue& aIpcValue) {
  switch (aType) {
    case PrefType::String:
      aIpcValue.mString.AssignChars(aValue.mStringVal);
      break;
    case PrefType::Int:
      aIpcValue.mInt = aValue.mIntVal;
      break;
    case PrefType::Bool:
      aIpcValue.mBool = aValue.mBoolVal;
      break;
    case PrefType::None:
      HLV_CRASH();
  }
  aIpcValue.mType = aType;
}

namespace {

// Reads a run of decimal digits at *aPos no larger than aLimit; nullopt for no digit or a larger
// value.
std::optional<uint64_t> ReadDecimal(std::span<const char> aText, size_t* aPos, uint64_t aLimit) {
  size_t pos = *aPos;
  uint64_t value = 0;
  while (pos < aText.size() && aText[pos] >= '0' && aText[pos] <= '9') {
    value = value * 10 + uint64_t(aText[pos] - '0');
    // Checking after each digit keeps value at no more than ten times the limit plus nine, far
    // below the 64-bit maximum for the limits used here.
    if (value > aLimit) {
      return std::nullopt;
    }
    ++pos;
  }
  if (pos == *aPos) {
    return std::nullopt;
  }
  *aPos = pos;
  return value;
}

PrefIpcValue& Emplace(std::optional<PrefIpcValue>& aValue, PrefType aType) {
  if (!aValue) {
    aValue.emplace();
  }
  aValue->mType = aType;
  return *aValue;
}

}  // namespace

std::optional<size_t> PrefValueTryParseIpcText(PrefType aType, std::span<const char> aText,
                                               size_t aPos, std::optional<PrefIpcValue>& aValue) {
  if (aPos > aText.size()) {
    return std::nullopt;
  }
  size_t pos = aPos;
  switch (aType) {
    case PrefType::String: {
      std::optional<uint64_t> length = ReadDecimal(aText, &pos, 0x7FFFFFFE);
      if (!length || pos >= aText.size() || aText[pos] != '/') {
        return std::nullopt;
      }
      ++pos;
      // pos is at most aText.size() here, so the subtraction cannot wrap.
      if (*length > aText.size() - pos) {
        return std::nullopt;
      }
      Emplace(aValue, aType).mString.AssignChars(aText.data() + pos, size_t(*length));
      return pos + size_t(*length);
    }
    case PrefType::Int: {
      bool negative = pos < aText.size() && aText[pos] == '-';
      if (negative) {
        ++pos;
      }
      // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not. The
      // negation below is done in 64 bits, where that magnitude still fits.
      std::optional<uint64_t> magnitude =
          ReadDecimal(aText, &pos, negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX));
      if (!magnitude) {
        return std::nullopt;
      }
      Emplace(aValue, aType).mInt = negative ? int32_t(-int64_t(*magnitude)) : int32_t(*magnitude);
      return pos;
    }
    case PrefType::Bool:
      if (pos >= aText.size()) {
        return std::nullopt;
      }
      Emplace(aValue, aType).mBool = aText[pos] == 'T';
      return pos + 1;
    case PrefType::None:
      break;
  }
  HLV_CRASH();
}

size_t PrefValueParseIpcText(PrefType aType, std::span<const char> aText, size_t aPos,
                             std::optional<PrefIpcValue>& aValue) {
  std::optional<size_t> end = PrefValueTryParseIpcText(aType, aText, aPos, aValue);
  if (!end) {
    HLV_CRASH_UNSAFE_PRINTF("Malformed preference value text at position %zu", aPos);
  }
  return *end;
}
