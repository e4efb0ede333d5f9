/*
 * Stores one value of many possible types as a tag, mType, plus a field in u, and converts it when
 * it is read as another type. Numeric reads go through Normalise, which reduces numbers and number
 * texts to three kinds, and text reads go through a TextView that borrows or formats the
 * characters. Setters call Cleanup before they store and write the tag last, so the tag tells
 * truly what u owns. The component classes wrap this data with a writable flag, and bqVariantCC
 * also reports its held references to the cycle collector.
 */
#include "kelcom/reflect/bqVariant.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/wardlock3/kerntime.h"

using T = bqIDataType;

namespace {

// Every numeric conversion goes through one of these three.
enum class NumberKind { kInt32, kUint32, kDouble };

// A new terminated buffer of aLength units from hlv_xmalloc. Narrowing keeps the low byte of
// each unit; widening zero-extends each byte.
template <class To, class From>
To* NewUnitBuffer(const From* aData, size_t aLength) {
  // One extra unit is reserved for the terminator, so 3 units of char16_t take (3 + 1) * 2 = 8
  // bytes. Callers hand the buffer on or release it with free.
  To* buffer = static_cast<To*>(hlv_xmalloc((aLength + 1) * sizeof(To)));
  // Equal unit types are copied as one block. The length test keeps memcpy from being called with
  // a null source when the text is empty.
  if constexpr (std::is_same_v<To, From>) {
    if (aLength) {
      memcpy(buffer, aData, aLength * sizeof(To));
    }
  } else {
    for (size_t i = 0; i < aLength; ++i) {
      // The detour through the unsigned type stops sign extension: the byte 0xE9 widens to 0x00E9,
      // where a signed char would give 0xFFE9. Narrowing goes the other way, and 0x20AC becomes
      // 0xAC.
      buffer[i] = static_cast<To>(static_cast<std::make_unsigned_t<From>>(aData[i]));
    }
  }
  buffer[aLength] = 0;
  return buffer;
}

// Counts units before the terminator, not characters, so a surrogate pair counts as 2. Null counts
// as an empty text, which lets callers pass stored pointers unchecked.
template <class Char>
size_t MeasureTerminated(const Char* aText) {
  size_t length = 0;
  if (aText) {
    while (aText[length]) {
      ++length;
    }
  }
  return length;
}

// Parses the leading decimal number of aText as the portable runtime does, whatever the locale.
bqresult ParseNumber(const char* aText, double* aResult) {
  char* end = nullptr;
  const double value = KT_strtod(aText, &end);
  // An end pointer that did not move means that no number was found, as with an empty text or
  // "abc". Text after a number is ignored, so "12px" gives 12.
  if (end == aText) {
    return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
  *aResult = value;
  return BQ_OK;
}

// The low byte of every 16-bit unit, terminated, in a temporary buffer; null when out of memory.
char* NarrowToTemporary(const char16_t* aText, size_t aLength) {
  char* buffer = static_cast<char*>(malloc(aLength + 1));
  if (!buffer) {
    return nullptr;
  }
  for (size_t i = 0; i < aLength; ++i) {
    buffer[i] = static_cast<char>(aText[i]);
  }
  buffer[aLength] = '\0';
  return buffer;
}

// Copies an array of terminated strings, each into a new buffer; null elements stay null.
template <class Char>
void CloneTextElements(Char* const* aFrom, Char** aTo, uint32_t aCount) {
  for (uint32_t i = 0; i < aCount; ++i) {
    aTo[i] = aFrom[i] ? NewUnitBuffer<Char>(aFrom[i], MeasureTerminated(aFrom[i])) : nullptr;
  }
}

// Gives the stride of an array element. IDs, terminated strings and interfaces are held in arrays
// as pointers, which is why they fall to the default. A wrong size here would make
// CloneVariantArray copy too little or read past the source.
size_t ElementSize(uint16_t aType) {
  switch (aType) {
    case T::DATA_INT8:
    case T::DATA_UINT8:
    case T::DATA_BOOL:
    case T::DATA_CHAR:
      return 1;
    case T::DATA_INT16:
    case T::DATA_UINT16:
    case T::DATA_WCHAR:
      return 2;
    case T::DATA_INT32:
    case T::DATA_UINT32:
    case T::DATA_FLOAT:
      return 4;
    case T::DATA_INT64:
    case T::DATA_UINT64:
    case T::DATA_DOUBLE:
      return 8;
    default:
      return sizeof(void*);
  }
}

}  // namespace

// A stored value reduced to a form that the conversions can range-check. Normalise fills mKind and
// just the field that goes with it; the others stay uninitialised and must not be read.
struct bqVariantData::NormalisedNumber {
  NumberKind mKind;
  int32_t mInt32;
  uint32_t mUint32;
  double mDouble;
};

// Reduces numbers, characters, bools and number texts to one of the three kinds without changing
// the variant. Values that have no numeric reading, such as IDs, interfaces, arrays, void and
// empty, fail, and the caller must not look at aNumber then.
bqresult bqVariantData::Normalise(NormalisedNumber* aNumber) const {
  auto setInt32 = [&](int32_t aValue) {
    aNumber->mKind = NumberKind::kInt32;
    aNumber->mInt32 = aValue;
  };
  auto setDouble = [&](double aValue) {
    aNumber->mKind = NumberKind::kDouble;
    aNumber->mDouble = aValue;
  };
  auto parseWide = [&](const char16_t* aText, size_t aLength) -> bqresult {
    char* narrow = NarrowToTemporary(aText, aLength);
    if (!narrow) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    double value;
    // The temporary is released before the result is examined, so the failing and the successful
    // path both free it.
    const bqresult rv = ParseNumber(narrow, &value);
    free(narrow);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    setDouble(value);
    return BQ_OK;
  };
  auto parseNarrow = [&](const char* aText) -> bqresult {
    double value;
    // A null pointer is read as an empty text, which holds no number and therefore fails to
    // convert.
    const bqresult rv = ParseNumber(aText ? aText : "", &value);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    setDouble(value);
    return BQ_OK;
  };

  switch (mType) {
    case T::DATA_INT8:
      setInt32(u.mInt8Value);
      return BQ_OK;
    case T::DATA_CHAR:
      // The explicit signed char makes the reading the same on platforms where char is unsigned:
      // the byte 0xE9 gives -23, which an unsigned target then rejects as out of range.
      setInt32(static_cast<signed char>(u.mCharValue));
      return BQ_OK;
    case T::DATA_INT16:
      setInt32(u.mInt16Value);
      return BQ_OK;
    case T::DATA_INT32:
      setInt32(u.mInt32Value);
      return BQ_OK;
    // Unsigned types of up to 16 bits fit in an int32, so they share that kind; uint32 needs its
    // own because 4294967295 would not fit.
    case T::DATA_UINT8:
      setInt32(u.mUint8Value);
      return BQ_OK;
    case T::DATA_BOOL:
      setInt32(u.mBoolValue ? 1 : 0);
      return BQ_OK;
    case T::DATA_UINT16:
      setInt32(u.mUint16Value);
      return BQ_OK;
    case T::DATA_WCHAR:
      setInt32(u.mWCharValue);
      return BQ_OK;
    case T::DATA_UINT32:
      aNumber->mKind = NumberKind::kUint32;
      aNumber->mUint32 = u.mUint32Value;
      return BQ_OK;
    // A double holds integers exactly only up to 2^53, so 9007199254740993 arrives as
    // 9007199254740992. ConvertTo64 handles the two 64-bit tags before it gets here and so keeps
    // full precision.
    case T::DATA_INT64:
    case T::DATA_UINT64:
      // Both read as signed: an unsigned value of 2^63 or more comes out negative.
      setDouble(static_cast<double>(u.mInt64Value));
      return BQ_OK;
    case T::DATA_FLOAT:
      setDouble(u.mFloatValue);
      return BQ_OK;
    case T::DATA_DOUBLE:
      setDouble(u.mDoubleValue);
      return BQ_OK;
    case T::DATA_CHARS:
    // The stored length is not used: the parse runs to the first terminator, so a number after an
    // embedded zero is not seen.
    case T::DATA_SIZED_CHARS:
      return parseNarrow(u.u_str.mStringValue);
    case T::DATA_UTF8_STRING:
    case T::DATA_CSTRING:
      return parseNarrow(u.mCStringValue->get());
    case T::DATA_WCHARS:
      return parseWide(u.u_wstr.mWStringValue, MeasureTerminated(u.u_wstr.mWStringValue));
    case T::DATA_SIZED_WCHARS:
      return parseWide(u.u_wstr.mWStringValue, u.u_wstr.mWStringLength);
    case T::DATA_ASTRING:
      return parseWide(u.mAStringValue->get(), u.mAStringValue->Length());
    default:
      return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
}

// Shared body of the conversions to types of up to 32 bits. The callers supply their own tag and
// the inclusive range of the target. A value outside the range fails and leaves aResult untouched,
// so nothing is wrapped or clamped.
template <class Out>
bqresult bqVariantData::ConvertToBounded(uint16_t aOwnType, int64_t aMin, int64_t aMax,
                                         Out* aResult) const {
  // A value already of the wanted type is copied as raw bytes from the start of u, with no parsing
  // or range check. This relies on Out being the type stored under aOwnType.
  if (mType == aOwnType) {
    memcpy(aResult, &u, sizeof(Out));
    return BQ_OK;
  }
  NormalisedNumber number;
  const bqresult rv = Normalise(&number);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  switch (number.mKind) {
    case NumberKind::kInt32:
      // For a uint8 target the range is 0 to 255, so a stored -1 fails the first test and 300
      // fails the second, while 200 passes and is cast.
      if (number.mInt32 < aMin || number.mInt32 > aMax) {
        return BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
      }
      *aResult = static_cast<Out>(number.mInt32);
      return BQ_OK;
    case NumberKind::kUint32:
      // An unsigned source cannot be below zero, so the lower bound needs no test. The comparison
      // is done in 64 bits, where neither side can wrap.
      if (number.mUint32 > aMax) {
        return BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
      }
      *aResult = static_cast<Out>(number.mUint32);
      return BQ_OK;
    case NumberKind::kDouble: {
      const double value = number.mDouble;
      // The bounds apply before truncation; a NaN fails both comparisons.
      if (!(value >= static_cast<double>(aMin) && value <= static_cast<double>(aMax))) {
        return BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
      }
      // A dropped fraction still counts as success but under a different code: 3.7 gives 3 with
      // the insignificant-loss result, and 3.0 gives plain BQ_OK. With a uint8 target 255.5 has
      // already failed above, although its whole part would fit.
      const double truncated = trunc(value);
      *aResult = static_cast<Out>(static_cast<int64_t>(truncated));
      return truncated != value ? BQ_SUCCESS_LOSS_OF_INSIGNIFICANT_DATA : BQ_OK;
    }
  }
  return BQ_ERROR_CANNOT_CONVERT_DATA;
}

// The wrappers from here to ConvertToUint32 differ in tag and range alone. A stored int8 going to
// char takes the checked path, because the tag and not the size decides the shortcut.
bqresult bqVariantData::ConvertToInt8(int8_t* aResult) const {
  return ConvertToBounded(T::DATA_INT8, -128, 127, aResult);
}
bqresult bqVariantData::ConvertToChar(char* aResult) const {
  return ConvertToBounded(T::DATA_CHAR, -128, 127, aResult);
}
bqresult bqVariantData::ConvertToInt16(int16_t* aResult) const {
  return ConvertToBounded(T::DATA_INT16, -32768, 32767, aResult);
}
bqresult bqVariantData::ConvertToInt32(int32_t* aResult) const {
  return ConvertToBounded(T::DATA_INT32, INT32_MIN, INT32_MAX, aResult);
}
bqresult bqVariantData::ConvertToUint8(uint8_t* aResult) const {
  return ConvertToBounded(T::DATA_UINT8, 0, 255, aResult);
}
bqresult bqVariantData::ConvertToUint16(uint16_t* aResult) const {
  return ConvertToBounded(T::DATA_UINT16, 0, 65535, aResult);
}
bqresult bqVariantData::ConvertToWChar(char16_t* aResult) const {
  return ConvertToBounded(T::DATA_WCHAR, 0, 65535, aResult);
}
bqresult bqVariantData::ConvertToUint32(uint32_t* aResult) const {
  // Every int32 source above the limit is negative, so one range serves all three sources.
  return ConvertToBounded(T::DATA_UINT32, 0, UINT32_MAX, aResult);
}

// Shared by the signed and unsigned 64-bit reads, which differ just in how the caller interprets
// the bits. There is no range check between the two: a stored int64 of -1 reads as
// 18446744073709551615 when asked for as unsigned.
bqresult bqVariantData::ConvertTo64(uint64_t* aBits) const {
  if (mType == T::DATA_INT64 || mType == T::DATA_UINT64) {
    *aBits = u.mUint64Value;
    return BQ_OK;
  }
  NormalisedNumber number;
  const bqresult rv = Normalise(&number);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  switch (number.mKind) {
    // Sign extension comes first, so -2 yields the bits 0xFFFFFFFFFFFFFFFE and reads back as -2
    // through ConvertToInt64.
    case NumberKind::kInt32:
      *aBits = static_cast<uint64_t>(static_cast<int64_t>(number.mInt32));
      return BQ_OK;
    case NumberKind::kUint32:
      *aBits = number.mUint32;
      return BQ_OK;
    // The fraction is cut toward zero and the result is plain BQ_OK, so 2.9 becomes 2 without the
    // loss code that ConvertToBounded would return. NaN has no integer reading and is the one
    // double rejected here.
    case NumberKind::kDouble: {
      const double value = number.mDouble;
      if (isnan(value)) {
        return BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
      }
      // Outside the signed range the machine's conversion gives the "indefinite" -2^63.
      if (value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        *aBits = uint64_t(1) << 63;
      } else {
        *aBits = static_cast<uint64_t>(static_cast<int64_t>(value));
      }
      return BQ_OK;
    }
  }
  return BQ_ERROR_CANNOT_CONVERT_DATA;
}

// The output is written only after success, because bits is uninitialised when ConvertTo64 fails.
bqresult bqVariantData::ConvertToInt64(int64_t* aResult) const {
  uint64_t bits;
  const bqresult rv = ConvertTo64(&bits);
  if (BQ_SUCCEEDED(rv)) {
    *aResult = static_cast<int64_t>(bits);
  }
  return rv;
}

bqresult bqVariantData::ConvertToUint64(uint64_t* aResult) const { return ConvertTo64(aResult); }

// Converts to float or double without a range or precision check, so rounding is not reported: an
// int32 of 16777217 read as float becomes 16777216 with BQ_OK.
template <class Out>
bqresult bqVariantData::ConvertToFloating(uint16_t aOwnType, Out* aResult) const {
  if (mType == aOwnType) {
    memcpy(aResult, &u, sizeof(Out));
    return BQ_OK;
  }
  NormalisedNumber number;
  const bqresult rv = Normalise(&number);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  switch (number.mKind) {
    case NumberKind::kInt32:
      *aResult = static_cast<Out>(number.mInt32);
      break;
    case NumberKind::kUint32:
      *aResult = static_cast<Out>(number.mUint32);
      break;
    case NumberKind::kDouble:
      *aResult = static_cast<Out>(number.mDouble);
      break;
  }
  return BQ_OK;
}

bqresult bqVariantData::ConvertToFloat(float* aResult) const {
  return ConvertToFloating(T::DATA_FLOAT, aResult);
}

bqresult bqVariantData::ConvertToDouble(double* aResult) const {
  return ConvertToFloating(T::DATA_DOUBLE, aResult);
}

// Other types are judged by their numeric value. The text "0.5" is therefore true and "0" false,
// while the text "true" holds no number and fails with the error of the parse.
bqresult bqVariantData::ConvertToBool(bool* aResult) const {
  if (mType == T::DATA_BOOL) {
    *aResult = u.mBoolValue;
    return BQ_OK;
  }
  double value;
  const bqresult rv = ConvertToDouble(&value);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // 0, -0 and NaN are false.
  *aResult = value < 0.0 || value > 0.0;
  return BQ_OK;
}

// Parses into a local ID and writes aResult only when that worked, so a failed attempt leaves the
// caller's value alone. Wide text is narrowed into a small stack buffer first because the parser
// takes char text.
bool bqVariantData::ParseIDFromString(bqID* aResult) const {
  bqID id;
  bool parsed = false;
  switch (mType) {
    case T::DATA_CHARS:
    case T::DATA_SIZED_CHARS:
      parsed = id.ParseBraced(u.u_str.mStringValue);
      break;
    case T::DATA_UTF8_STRING:
    case T::DATA_CSTRING:
      parsed = id.ParseBraced(u.mCStringValue->get());
      break;
    case T::DATA_WCHARS:
    case T::DATA_SIZED_WCHARS:
    case T::DATA_ASTRING: {
      const char16_t* text =
          mType == T::DATA_ASTRING ? u.mAStringValue->get() : u.u_wstr.mWStringValue;
      const size_t length = mType == T::DATA_SIZED_WCHARS ? u.u_wstr.mWStringLength
                            : mType == T::DATA_ASTRING    ? u.mAStringValue->Length()
                                                          : MeasureTerminated(text);
      // An ID is 38 characters at most; the parser stops at the first that does not fit.
      char narrow[40];
      // At most 39 units are kept so that the terminator still fits in the 40 bytes; a text of 100
      // units is cut to 39.
      const size_t kept = length < sizeof(narrow) - 1 ? length : sizeof(narrow) - 1;
      for (size_t i = 0; i < kept; ++i) {
        narrow[i] = static_cast<char>(text[i]);
      }
      narrow[kept] = '\0';
      parsed = id.ParseBraced(narrow);
      break;
    }
    default:
      return false;
  }
  if (parsed) {
    *aResult = id;
  }
  return parsed;
}

// An interface value answers with the IID it is held under, not with anything identifying the
// object itself. Text is parsed, and the remaining types, numbers included, do not convert.
bqresult bqVariantData::ConvertToID(bqID* aResult) const {
  switch (mType) {
    case T::DATA_ID:
      *aResult = u.mIDValue;
      return BQ_OK;
    case T::DATA_INTERFACE:
      *aResult = bqISupports::kIID;
      return BQ_OK;
    case T::DATA_INTERFACE_WITH_IID:
      *aResult = u.u_interface.mInterfaceID;
      return BQ_OK;
    case T::DATA_CHARS:
    case T::DATA_WCHARS:
    case T::DATA_SIZED_CHARS:
    case T::DATA_SIZED_WCHARS:
    case T::DATA_UTF8_STRING:
    case T::DATA_CSTRING:
    case T::DATA_ASTRING:
      return ParseIDFromString(aResult) ? BQ_OK : BQ_ERROR_CANNOT_CONVERT_DATA;
    default:
      return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
}

// Formats values that are not stored as text. Its callers try ViewStoredText first, so of the tags
// in the void group below, DATA_VOID and DATA_EMPTY are the ones that get here from them.
// Interfaces and arrays have no text form and fail.
bqresult bqVariantData::ToText(bqACString& aOutString) const {
  aOutString.Truncate();
  switch (mType) {
    case T::DATA_INT8:
      AppendPrintfText(aOutString, "%d", int(u.mInt8Value));
      return BQ_OK;
    case T::DATA_INT16:
      AppendPrintfText(aOutString, "%d", int(u.mInt16Value));
      return BQ_OK;
    case T::DATA_INT32:
      AppendPrintfText(aOutString, "%d", u.mInt32Value);
      return BQ_OK;
    case T::DATA_UINT8:
      AppendPrintfText(aOutString, "%u", unsigned(u.mUint8Value));
      return BQ_OK;
    case T::DATA_UINT16:
      AppendPrintfText(aOutString, "%u", unsigned(u.mUint16Value));
      return BQ_OK;
    case T::DATA_UINT32:
      AppendPrintfText(aOutString, "%u", u.mUint32Value);
      return BQ_OK;
    case T::DATA_INT64:
      AppendPrintfText(aOutString, "%lld", static_cast<long long>(u.mInt64Value));
      return BQ_OK;
    case T::DATA_UINT64:
      AppendPrintfText(aOutString, "%llu", static_cast<unsigned long long>(u.mUint64Value));
      return BQ_OK;
    case T::DATA_BOOL:
      // A bool prints as 1 or 0, which ParseNumber can read back; bqSupportsScalar prints true and
      // false instead.
      AppendPrintfText(aOutString, "%d", u.mBoolValue ? 1 : 0);
      return BQ_OK;
    case T::DATA_CHAR:
      aOutString.AppendChar(u.mCharValue);
      return BQ_OK;
    case T::DATA_FLOAT:
      aOutString.AppendFloatText(u.mFloatValue);
      return BQ_OK;
    case T::DATA_DOUBLE:
      aOutString.AppendDoubleText(u.mDoubleValue);
      return BQ_OK;
    // The length is passed explicitly, so the result has a fixed size and does not depend on a
    // terminator in the buffer.
    case T::DATA_ID: {
      bqID::BracedBuffer text;
      u.mIDValue.FormatBraced(text);
      aOutString.AssignChars(text, bqID::kBracedLength);
      return BQ_OK;
    }
    case T::DATA_WCHAR:
    case T::DATA_VOID:
    case T::DATA_CHARS:
    case T::DATA_WCHARS:
    case T::DATA_SIZED_CHARS:
    case T::DATA_SIZED_WCHARS:
    case T::DATA_UTF8_STRING:
    case T::DATA_CSTRING:
    case T::DATA_ASTRING:
    case T::DATA_EMPTY:
      aOutString.SetVoid(true);
      return BQ_OK;
    default:
      return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
}

// A borrowed look at a value's characters. The pointers lead into the variant or into the view's
// own strings, so they are good only while the view exists and the variant is not changed. mIsWide
// says which of the two pointers to use.
struct bqVariantData::TextView {
  bool mIsWide = false;
  const char* mNarrow = nullptr;  // Latin-1, when !mIsWide
  const char16_t* mWide = nullptr;
  size_t mLength = 0;
  // What the view points into when the value's own characters are in neither form.
  bqAutoString mDecoded;
  bqAutoCString mFormatted;
};

// Fills the view for types that already hold text and returns false for the rest. Most cases just
// point at the stored characters; UTF-8 has to be decoded because the view can express only
// Latin-1 and UTF-16.
bool bqVariantData::ViewStoredText(TextView* aView) const {
  auto narrow = [&](const char* aText, size_t aLength) {
    aView->mIsWide = false;
    aView->mNarrow = aText;
    aView->mLength = aLength;
  };
  auto wide = [&](const char16_t* aText, size_t aLength) {
    aView->mIsWide = true;
    aView->mWide = aText;
    aView->mLength = aLength;
  };
  switch (mType) {
    case T::DATA_WCHAR:
      // The view points at the character inside u itself; it has no terminator, so the length of 1
      // must be respected.
      wide(&u.mWCharValue, 1);
      return true;
    case T::DATA_CHARS:
      // A null pointer is shown as an empty text, which spares the users of the view a null test.
      narrow(u.u_str.mStringValue ? u.u_str.mStringValue : "",
             MeasureTerminated(u.u_str.mStringValue));
      return true;
    case T::DATA_SIZED_CHARS:
      narrow(u.u_str.mStringValue, u.u_str.mStringLength);
      return true;
    case T::DATA_CSTRING:
      narrow(u.mCStringValue->get(), u.mCStringValue->Length());
      return true;
    case T::DATA_WCHARS:
      wide(u.u_wstr.mWStringValue ? u.u_wstr.mWStringValue : u"",
           MeasureTerminated(u.u_wstr.mWStringValue));
      return true;
    case T::DATA_SIZED_WCHARS:
      wide(u.u_wstr.mWStringValue, u.u_wstr.mWStringLength);
      return true;
    case T::DATA_ASTRING:
      wide(u.mAStringValue->get(), u.mAStringValue->Length());
      return true;
    case T::DATA_UTF8_STRING:
      // The decoded string lives in the view and not in a local, since the pointer set on the next
      // line must outlast this method.
      AssignUtf8AsUtf16(aView->mDecoded, u.mCStringValue->AsSpan());
      wide(aView->mDecoded.get(), aView->mDecoded.Length());
      return true;
    default:
      return false;
  }
}

// Adds formatted numbers and IDs to what ViewStoredText covers. A view has no way to say void, so
// void and empty values come out as a text of length 0.
bqresult bqVariantData::ViewText(TextView* aView) const {
  if (ViewStoredText(aView)) {
    return BQ_OK;
  }
  const bqresult rv = ToText(aView->mFormatted);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aView->mIsWide = false;
  aView->mNarrow = aView->mFormatted.get();
  aView->mLength = aView->mFormatted.Length();
  return BQ_OK;
}

bqresult bqVariantData::ConvertToAString(bqAString& aResult) const {
  // Clears a void mark that the caller's string may carry from earlier use, so that it cannot
  // survive into the new result.
  aResult.SetVoid(false);
  if (mType == T::DATA_ASTRING) {
    aResult.AssignString(*u.mAStringValue);
    return BQ_OK;
  }
  TextView text;
  const bqresult rv = ViewText(&text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (text.mIsWide) {
    aResult.AssignChars(text.mWide, text.mLength);
  } else {
    aResult.AssignNarrowText(text.mNarrow, text.mLength);
  }
  return BQ_OK;
}

// Gives single-byte text, with wide characters reduced to Latin-1. It calls ViewStoredText and
// ToText itself rather than ViewText, so that the void mark set by ToText reaches the caller's
// string.
bqresult bqVariantData::ConvertToACString(bqACString& aResult) const {
  aResult.SetVoid(false);
  switch (mType) {
    case T::DATA_WCHAR:
      // Keeps the low byte only, so 0x00E9 survives as 0xE9 while a character above 0xFF changes.
      aResult.AssignChar(static_cast<char>(u.mWCharValue));
      return BQ_OK;
    case T::DATA_CSTRING:
      aResult.AssignString(*u.mCStringValue);
      return BQ_OK;
    default:
      break;
  }
  TextView text;
  if (!ViewStoredText(&text)) {
    // Unlike the other text conversions, a void or empty value stays void here.
    return ToText(aResult);
  }
  if (!text.mIsWide) {
    aResult.AssignChars(text.mNarrow, text.mLength);
    return BQ_OK;
  }
  aResult.Truncate();
  if (!AppendUtf16AsLatin1(aResult, text.mWide, text.mLength, 0, ShrinkPolicy::kAllowShrinking)) {
    // Running out of memory ends the process here and is not returned as an error, so callers
    // never see a partly converted text.
    halvane::AbortOnOutOfMemory(text.mLength);
  }
  return BQ_OK;
}

bqresult bqVariantData::ConvertToAUTF8String(bqACString& aResult) const {
  aResult.SetVoid(false);
  // Stored UTF-8 is assigned directly, which avoids decoding it to UTF-16 for the view and
  // encoding it again.
  if (mType == T::DATA_UTF8_STRING) {
    aResult.AssignString(*u.mCStringValue);
    return BQ_OK;
  }
  TextView text;
  const bqresult rv = ViewText(&text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aResult.Truncate();
  if (text.mIsWide) {
    if (!AppendUtf16AsUtf8(aResult, text.mWide, text.mLength, 0)) {
      // One UTF-16 unit takes at most 3 bytes in UTF-8, so the size reported for 10 units is 30.
      halvane::AbortOnOutOfMemory(text.mLength * 3);
    }
  } else if (AppendLatin1AsUtf8Impl(aResult, text.mNarrow, text.mLength, 0)) {
    halvane::AbortOnOutOfMemory(text.mLength * 2);
  }
  return BQ_OK;
}

// Produces a new terminated buffer that the caller frees. aSize counts units without the
// terminator. Wide text asked for as char is cut to the low byte of each unit, not encoded. Void
// and empty values give an allocated buffer of length 0, not null, and a failure leaves both
// outputs unset.
template <class Char>
bqresult bqVariantData::ConvertToBuffer(uint32_t* aSize, Char** aResult) const {
  TextView text;
  const bqresult rv = ViewText(&text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = text.mIsWide ? NewUnitBuffer<Char>(text.mWide, text.mLength)
                          : NewUnitBuffer<Char>(text.mNarrow, text.mLength);
  *aSize = static_cast<uint32_t>(text.mLength);
  return BQ_OK;
}

bqresult bqVariantData::ConvertToStringWithSize(uint32_t* aSize, char** aResult) const {
  return ConvertToBuffer(aSize, aResult);
}

bqresult bqVariantData::ConvertToWStringWithSize(uint32_t* aSize, char16_t** aResult) const {
  return ConvertToBuffer(aSize, aResult);
}

// The length is dropped, so a text with embedded zeros looks shorter to a caller of this form;
// ConvertToStringWithSize keeps it.
bqresult bqVariantData::ConvertToString(char** aResult) const {
  uint32_t ignored;
  return ConvertToStringWithSize(&ignored, aResult);
}

bqresult bqVariantData::ConvertToWString(char16_t** aResult) const {
  uint32_t ignored;
  return ConvertToWStringWithSize(&ignored, aResult);
}

// Hands out a new reference obtained through QueryInterface. A held null is a valid value and
// gives null with BQ_OK, unlike a value that is no interface at all.
bqresult bqVariantData::ConvertToISupports(bqISupports** aResult) const {
  if (mType != T::DATA_INTERFACE && mType != T::DATA_INTERFACE_WITH_IID) {
    return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
  if (!u.u_interface.mInterfaceValue) {
    *aResult = nullptr;
    return BQ_OK;
  }
  return u.u_interface.mInterfaceValue->QueryInterface(bqISupports::kIID,
                                                       reinterpret_cast<void**>(aResult));
}

// Returns the object under the IID it was stored with, plus a heap copy of that IID. The copy is
// made before the query, so it belongs to the caller even when the query fails, and it must be
// freed on both outcomes.
bqresult bqVariantData::ConvertToInterface(bqIID** aIID, void** aResult) const {
  const bqIID* iid;
  if (mType == T::DATA_INTERFACE) {
    iid = &bqISupports::kIID;
  } else if (mType == T::DATA_INTERFACE_WITH_IID) {
    iid = &u.u_interface.mInterfaceID;
  } else {
    return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
  *aIID = iid->CopyToHeap();
  if (!u.u_interface.mInterfaceValue) {
    *aResult = nullptr;
    return BQ_OK;
  }
  return u.u_interface.mInterfaceValue->QueryInterface(*iid, aResult);
}

// The caller receives a deep copy with its own elements and references. The variant's array stays
// as it was, so the two can be freed in either order.
bqresult bqVariantData::ConvertToArray(uint16_t* aType, bqIID* aIID, uint32_t* aCount,
                                       void** aPtr) const {
  if (mType != T::DATA_ARRAY) {
    return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
  return halvane::detail::CloneVariantArray(u.u_array.mArrayType, &u.u_array.mArrayInterfaceID,
                                            u.u_array.mArrayCount, u.u_array.mArrayValue, aType,
                                            aIID, aCount, aPtr);
}

namespace halvane::detail {

// Copies an array so that source and result share no owned memory: IDs and strings are duplicated,
// interfaces gain a reference and plain values are copied as bytes. FreeVariantArray has to undo
// just these steps, so a new element type needs a case in both. A rejected type returns before an
// output is written.
bqresult CloneVariantArray(uint16_t aType, const bqIID* aIID, uint32_t aCount, void* aValue,
                           uint16_t* aOutType, bqIID* aOutIID, uint32_t* aOutCount,
                           void** aOutValue) {
  if (aType > T::DATA_INTERFACE_WITH_IID || aType == T::DATA_VOID) {
    return BQ_ERROR_CANNOT_CONVERT_DATA;
  }
  const size_t elementSize = ElementSize(aType);
  void* buffer = hlv_xmalloc(elementSize * aCount);
  *aOutValue = buffer;
  switch (aType) {
    case T::DATA_ID: {
      auto** from = static_cast<bqID**>(aValue);
      auto** to = static_cast<bqID**>(buffer);
      for (uint32_t i = 0; i < aCount; ++i) {
        // The array holds pointers to IDs, so each ID gets its own heap block; copying the
        // pointers alone would lead to two frees of the same block.
        to[i] = from[i] ? from[i]->CopyToHeap() : nullptr;
      }
      break;
    }
    case T::DATA_CHARS:
      CloneTextElements(static_cast<char**>(aValue), static_cast<char**>(buffer), aCount);
      break;
    case T::DATA_WCHARS:
      CloneTextElements(static_cast<char16_t**>(aValue), static_cast<char16_t**>(buffer), aCount);
      break;
    case T::DATA_INTERFACE_WITH_IID:
      // The IID applies to the whole array and is passed on for this type alone; for other element
      // types aOutIID is left as the caller had it. Both pointers are optional.
      if (aOutIID && aIID) {
        *aOutIID = *aIID;
      }
      [[fallthrough]];
    case T::DATA_INTERFACE: {
      auto** from = static_cast<bqISupports**>(aValue);
      auto** to = static_cast<bqISupports**>(buffer);
      for (uint32_t i = 0; i < aCount; ++i) {
        // The pointer is shared and the count is raised once per element, so an object that
        // appears twice in the array gains two references.
        to[i] = from[i];
        if (to[i]) {
          to[i]->AddRef();
        }
      }
      break;
    }
    default:
      if (aCount) {
        memcpy(buffer, aValue, elementSize * aCount);
      }
      break;
  }
  *aOutType = aType;
  *aOutCount = aCount;
  return BQ_OK;
}

// Takes apart what CloneVariantArray built: the elements go first, because their pointers are
// stored in the buffer that is freed last. Null IDs and strings need no test since free ignores
// null, while a null interface must be skipped.
void FreeVariantArray(uint16_t aType, uint32_t aCount, void* aValue) {
  switch (aType) {
    case T::DATA_ID:
    case T::DATA_CHARS:
    case T::DATA_WCHARS: {
      auto** elements = static_cast<void**>(aValue);
      for (uint32_t i = 0; i < aCount; ++i) {
        free(elements[i]);
      }
      break;
    }
    case T::DATA_INTERFACE:
    case T::DATA_INTERFACE_WITH_IID: {
      auto** elements = static_cast<bqISupports**>(aValue);
      for (uint32_t i = 0; i < aCount; ++i) {
        if (elements[i]) {
          elements[i]->Release();
        }
      }
      break;
    }
    default:
      break;
  }
  free(aValue);
}

}  // namespace halvane::detail

// Gives back what the tag says is owned and leaves the variant as DATA_EMPTY, so calling it again
// does nothing. Memory from hlv_xmalloc goes to free and string objects made with new go to
// delete; the tag decides which, so a setter must never pair a tag with the other kind of storage.
void bqVariantData::Cleanup() {
  switch (mType) {
    case T::DATA_CHARS:
    case T::DATA_SIZED_CHARS:
      free(u.u_str.mStringValue);
      break;
    case T::DATA_WCHARS:
    case T::DATA_SIZED_WCHARS:
      free(u.u_wstr.mWStringValue);
      break;
    case T::DATA_INTERFACE:
    case T::DATA_INTERFACE_WITH_IID:
      if (bqISupports* held = u.u_interface.mInterfaceValue) {
        // The field is cleared before Release, because dropping the last reference may run code
        // that returns to this variant while its tag still says interface. It then finds null and
        // not a dying object.
        u.u_interface.mInterfaceValue = nullptr;
        held->Release();
      }
      break;
    case T::DATA_ARRAY:
      halvane::detail::FreeVariantArray(u.u_array.mArrayType, u.u_array.mArrayCount,
                                        u.u_array.mArrayValue);
      break;
    case T::DATA_UTF8_STRING:
    case T::DATA_CSTRING:
      delete u.mCStringValue;
      break;
    case T::DATA_ASTRING:
      delete u.mAStringValue;
      break;
    default:
      break;
  }
  mType = T::DATA_EMPTY;
}

// Stores a plain value. Cleanup has to run first, because writing the member would overwrite an
// owned pointer in u and leak it.
#define BQ_VARIANT_SET_SCALAR(Name, Type, Member, Tag) \
  void bqVariantData::SetFrom##Name(Type aValue) {     \
    Cleanup();                                         \
    u.Member = aValue;                                 \
    mType = T::Tag;                                    \
  }
BQ_VARIANT_SET_SCALAR(Int8, int8_t, mInt8Value, DATA_INT8)
BQ_VARIANT_SET_SCALAR(Int16, int16_t, mInt16Value, DATA_INT16)
BQ_VARIANT_SET_SCALAR(Int32, int32_t, mInt32Value, DATA_INT32)
BQ_VARIANT_SET_SCALAR(Int64, int64_t, mInt64Value, DATA_INT64)
BQ_VARIANT_SET_SCALAR(Uint8, uint8_t, mUint8Value, DATA_UINT8)
BQ_VARIANT_SET_SCALAR(Uint16, uint16_t, mUint16Value, DATA_UINT16)
BQ_VARIANT_SET_SCALAR(Uint32, uint32_t, mUint32Value, DATA_UINT32)
BQ_VARIANT_SET_SCALAR(Uint64, uint64_t, mUint64Value, DATA_UINT64)
BQ_VARIANT_SET_SCALAR(Float, float, mFloatValue, DATA_FLOAT)
BQ_VARIANT_SET_SCALAR(Double, double, mDoubleValue, DATA_DOUBLE)
BQ_VARIANT_SET_SCALAR(Bool, bool, mBoolValue, DATA_BOOL)
BQ_VARIANT_SET_SCALAR(Char, char, mCharValue, DATA_CHAR)
BQ_VARIANT_SET_SCALAR(WChar, char16_t, mWCharValue, DATA_WCHAR)
#undef BQ_VARIANT_SET_SCALAR

void bqVariantData::SetFromID(const bqID& aValue) {
  Cleanup();
  u.mIDValue = aValue;
  mType = T::DATA_ID;
}

void bqVariantData::SetFromAString(const bqAString& aValue) {
  Cleanup();
  // u keeps only a pointer to the string object, so the variant owns a separate allocation that
  // Cleanup deletes.
  u.mAStringValue = new bqString(aValue);
  mType = T::DATA_ASTRING;
}

void bqVariantData::SetFromACString(const bqACString& aValue) {
  Cleanup();
  u.mCStringValue = new bqCString(aValue);
  mType = T::DATA_CSTRING;
}

void bqVariantData::SetFromAUTF8String(const bqACString& aValue) {
  Cleanup();
  // Uses the same field as SetFromACString; the tag alone records that these bytes are UTF-8, and
  // the text conversions depend on it.
  u.mCStringValue = new bqCString(aValue);
  mType = T::DATA_UTF8_STRING;
}

// Null is an error, yet the variant has already been emptied by then, so the old value is gone. A
// real text is stored under DATA_SIZED_CHARS: "abc" is measured as 3 and kept in a 4-byte buffer.
bqresult bqVariantData::SetFromString(const char* aValue) {
  Cleanup();
  if (!aValue) {
    return BQ_ERROR_INVALID_ARG;
  }
  return SetFromStringWithSize(static_cast<uint32_t>(strlen(aValue)), aValue);
}

bqresult bqVariantData::SetFromWString(const char16_t* aValue) {
  Cleanup();
  if (!aValue) {
    return BQ_ERROR_INVALID_ARG;
  }
  return SetFromWStringWithSize(static_cast<uint32_t>(MeasureTerminated(aValue)), aValue);
}

// The size is trusted to match the source, and zeros inside that range are copied like other
// bytes. A size of 0 with a non-null pointer is a valid empty text.
bqresult bqVariantData::SetFromStringWithSize(uint32_t aSize, const char* aValue) {
  Cleanup();
  if (!aValue) {
    return BQ_ERROR_INVALID_ARG;
  }
  u.u_str.mStringValue = NewUnitBuffer<char>(aValue, aSize);
  u.u_str.mStringLength = aSize;
  mType = T::DATA_SIZED_CHARS;
  return BQ_OK;
}

bqresult bqVariantData::SetFromWStringWithSize(uint32_t aSize, const char16_t* aValue) {
  Cleanup();
  if (!aValue) {
    return BQ_ERROR_INVALID_ARG;
  }
  u.u_wstr.mWStringValue = NewUnitBuffer<char16_t>(aValue, aSize);
  u.u_wstr.mWStringLength = aSize;
  mType = T::DATA_SIZED_WCHARS;
  return BQ_OK;
}

// Lets the caller write the text straight into the variant. Only the terminator is set, so the
// caller must fill all aLength units before the value is read. The variant keeps ownership, and
// the pointer dies with the next setter or Cleanup.
char16_t* bqVariantData::AllocateWStringWithSize(uint32_t aLength) {
  Cleanup();
  // The length is widened before 1 is added; with a 64-bit size_t a length of 4294967295 then does
  // not wrap round to 0.
  char16_t* buffer = static_cast<char16_t*>(hlv_xmalloc((size_t(aLength) + 1) * sizeof(char16_t)));
  buffer[aLength] = 0;
  u.u_wstr.mWStringValue = buffer;
  u.u_wstr.mWStringLength = aLength;
  mType = T::DATA_SIZED_WCHARS;
  return buffer;
}

void bqVariantData::SetFromISupports(bqISupports* aValue) {
  SetFromInterface(bqISupports::kIID, aValue);
}

// The pointer is stored as given, without asking the object whether it supports aIID; a mismatch
// shows up later, when ConvertToInterface queries for it. Null is accepted and still makes an
// interface value.
void bqVariantData::SetFromInterface(const bqIID& aIID, bqISupports* aValue) {
  // Take the new reference before the cleanup: the old value may hold the only other one.
  if (aValue) {
    aValue->AddRef();
  }
  Cleanup();
  u.u_interface.mInterfaceValue = aValue;
  u.u_interface.mInterfaceID = aIID;
  mType = T::DATA_INTERFACE_WITH_IID;
}

// Stores a deep copy, so the caller keeps its array. A null or zero-length array is refused, with
// the old value already dropped; SetToEmptyArray is the way to store an array without elements.
bqresult bqVariantData::SetFromArray(uint16_t aType, const bqIID* aIID, uint32_t aCount,
                                     void* aPtr) {
  Cleanup();
  if (!aPtr || !aCount) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The clone writes directly into u while the tag is still DATA_EMPTY. If it fails the tag stays
  // that way, and a later Cleanup does not try to free half-set fields.
  const bqresult rv = halvane::detail::CloneVariantArray(
      aType, aIID, aCount, aPtr, &u.u_array.mArrayType, &u.u_array.mArrayInterfaceID,
      &u.u_array.mArrayCount, &u.u_array.mArrayValue);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mType = T::DATA_ARRAY;
  return BQ_OK;
}

void bqVariantData::SetToVoid() {
  Cleanup();
  mType = T::DATA_VOID;
}

void bqVariantData::SetToEmpty() { Cleanup(); }

// An empty array is a tag with no buffer behind it, so ConvertToArray, which accepts DATA_ARRAY
// alone, reports that it cannot convert it.
void bqVariantData::SetToEmptyArray() {
  Cleanup();
  mType = T::DATA_EMPTY_ARRAY;
}

// Copies through the public getters, so the source can be some other implementation of bqIVariant.
// The old value is dropped first, and a getter that fails leaves this variant empty.
bqresult bqVariantData::SetFromVariant(bqIVariant* aValue) {
  Cleanup();
  const uint16_t type = aValue->GetDataType();
  bqresult rv = BQ_OK;

// Asks for the value in the source's own type and stores it only on success, so the tag never
// describes a field that was not filled.
#define BQ_VARIANT_COPY_SCALAR(Tag, Type, Getter, Member) \
  case T::Tag: {                                          \
    Type value;                                           \
    rv = aValue->Getter(&value);                          \
    if (BQ_SUCCEEDED(rv)) {                               \
      u.Member = value;                                   \
      mType = T::Tag;                                     \
    }                                                     \
    return rv;                                            \
  }

  switch (type) {
    BQ_VARIANT_COPY_SCALAR(DATA_INT8, int8_t, GetAsInt8, mInt8Value)
    BQ_VARIANT_COPY_SCALAR(DATA_INT16, int16_t, GetAsInt16, mInt16Value)
    BQ_VARIANT_COPY_SCALAR(DATA_INT32, int32_t, GetAsInt32, mInt32Value)
    BQ_VARIANT_COPY_SCALAR(DATA_INT64, int64_t, GetAsInt64, mInt64Value)
    BQ_VARIANT_COPY_SCALAR(DATA_UINT8, uint8_t, GetAsUint8, mUint8Value)
    BQ_VARIANT_COPY_SCALAR(DATA_UINT16, uint16_t, GetAsUint16, mUint16Value)
    BQ_VARIANT_COPY_SCALAR(DATA_UINT32, uint32_t, GetAsUint32, mUint32Value)
    BQ_VARIANT_COPY_SCALAR(DATA_UINT64, uint64_t, GetAsUint64, mUint64Value)
    BQ_VARIANT_COPY_SCALAR(DATA_FLOAT, float, GetAsFloat, mFloatValue)
    BQ_VARIANT_COPY_SCALAR(DATA_DOUBLE, double, GetAsDouble, mDoubleValue)
    BQ_VARIANT_COPY_SCALAR(DATA_BOOL, bool, GetAsBool, mBoolValue)
    BQ_VARIANT_COPY_SCALAR(DATA_CHAR, char, GetAsChar, mCharValue)
    BQ_VARIANT_COPY_SCALAR(DATA_WCHAR, char16_t, GetAsWChar, mWCharValue)
    BQ_VARIANT_COPY_SCALAR(DATA_ID, bqID, GetAsID, mIDValue)
#undef BQ_VARIANT_COPY_SCALAR

    case T::DATA_CHARS:
    // Both narrow forms are stored as DATA_SIZED_CHARS. The buffer returned by the getter is taken
    // over without another copy, and Cleanup frees it later.
    case T::DATA_SIZED_CHARS: {
      uint32_t size;
      char* text;
      rv = aValue->GetAsStringWithSize(&size, &text);
      if (BQ_SUCCEEDED(rv)) {
        u.u_str.mStringValue = text;
        u.u_str.mStringLength = size;
        mType = T::DATA_SIZED_CHARS;
      }
      return rv;
    }
    // The three wide forms end up as one string object, so a copy of a DATA_SIZED_WCHARS value
    // reports DATA_ASTRING as its type.
    case T::DATA_WCHARS:
    case T::DATA_SIZED_WCHARS:
    case T::DATA_ASTRING: {
      auto* text = new bqString();
      rv = aValue->GetAsAString(*text);
      if (BQ_FAILED(rv)) {
        // Ownership has not passed to u yet, so the new string must be deleted here or it would
        // leak.
        delete text;
        return rv;
      }
      u.mAStringValue = text;
      mType = T::DATA_ASTRING;
      return BQ_OK;
    }
    case T::DATA_UTF8_STRING:
    case T::DATA_CSTRING: {
      auto* text = new bqCString();
      // The getter must match the encoding, since the original tag is kept: UTF-8 bytes stored as
      // DATA_CSTRING would later be read as Latin-1.
      rv = type == T::DATA_UTF8_STRING ? aValue->GetAsAUTF8String(*text)
                                       : aValue->GetAsACString(*text);
      if (BQ_FAILED(rv)) {
        delete text;
        return rv;
      }
      u.mCStringValue = text;
      mType = type;
      return BQ_OK;
    }
    case T::DATA_INTERFACE:
    case T::DATA_INTERFACE_WITH_IID: {
      bqIID* iid = nullptr;
      void* object = nullptr;
      rv = aValue->GetAsInterface(&iid, &object);
      if (BQ_SUCCEEDED(rv)) {
        // The getter's reference becomes the held one.
        u.u_interface.mInterfaceValue = static_cast<bqISupports*>(object);
        u.u_interface.mInterfaceID = *iid;
        mType = T::DATA_INTERFACE_WITH_IID;
      }
      // Runs on both outcomes because the getter may have made the IID copy before it failed. The
      // pointer starts as null, so freeing it is harmless if nothing was made.
      free(iid);
      return rv;
    }
    case T::DATA_ARRAY:
      // The getter's array becomes this variant's own and is released by Cleanup; the fields count
      // as filled only once the tag is set below.
      rv = aValue->GetAsArray(&u.u_array.mArrayType, &u.u_array.mArrayInterfaceID,
                              &u.u_array.mArrayCount, &u.u_array.mArrayValue);
      if (BQ_SUCCEEDED(rv)) {
        mType = T::DATA_ARRAY;
      }
      return rv;
    // These three types carry no data, so copying the tag copies the whole value.
    case T::DATA_VOID:
    case T::DATA_EMPTY_ARRAY:
    case T::DATA_EMPTY:
      mType = type;
      return BQ_OK;
    default:
      return BQ_ERROR_FAILURE;
  }
}

// Reports each reference that this value holds, one call per array element, so that the collector
// can match them against the objects' counts. Other types hold no interface and report nothing. A
// new type that stores references must be added here, or cycles through it would not be found.
void bqVariantData::Traverse(CCTraversalCallback& aCallback) const {
  if (mType == T::DATA_INTERFACE || mType == T::DATA_INTERFACE_WITH_IID) {
    CycleCollectionNoteChild(aCallback, u.u_interface.mInterfaceValue, "mData");
    return;
  }
  if (mType == T::DATA_ARRAY && (u.u_array.mArrayType == T::DATA_INTERFACE ||
                                 u.u_array.mArrayType == T::DATA_INTERFACE_WITH_IID)) {
    auto** elements = static_cast<bqISupports**>(u.u_array.mArrayValue);
    for (uint32_t i = 0; i < u.u_array.mArrayCount; ++i) {
      CycleCollectionNoteChild(aCallback, elements[i], "mData", CycleCollectionEdgeNameArrayFlag);
    }
  }
}

// ---- The component classes ----

bqresult bqVariantBase::GetWritable(bool* aWritable) {
  *aWritable = mWritable;
  return BQ_OK;
}

// Freezing is one-way: a variant set to false cannot be made writable again, so its readers can
// rely on the value staying put. Setting the state it already has succeeds.
bqresult bqVariantBase::SetWritable(bool aWritable) {
  if (!mWritable && aWritable) {
    return BQ_ERROR_FAILURE;
  }
  mWritable = aWritable;
  return BQ_OK;
}

// Every setter refuses to touch a frozen variant.
#define BQ_VARIANT_ENSURE_WRITABLE()       \
  do {                                     \
    if (!mWritable) {                      \
      return BQ_ERROR_OBJECT_IS_IMMUTABLE; \
    }                                      \
  } while (0)

// Covers the setters whose data call cannot report an error. The writable check comes first, so a
// refused call leaves the old value in place.
#define BQ_VARIANT_SETTER(Name, Type)                \
  bqresult bqVariantBase::SetAs##Name(Type aValue) { \
    BQ_VARIANT_ENSURE_WRITABLE();                    \
    mData.SetFrom##Name(aValue);                     \
    return BQ_OK;                                    \
  }
BQ_VARIANT_SETTER(Int8, int8_t)
BQ_VARIANT_SETTER(Int16, int16_t)
BQ_VARIANT_SETTER(Int32, int32_t)
BQ_VARIANT_SETTER(Int64, int64_t)
BQ_VARIANT_SETTER(Uint8, uint8_t)
BQ_VARIANT_SETTER(Uint16, uint16_t)
BQ_VARIANT_SETTER(Uint32, uint32_t)
BQ_VARIANT_SETTER(Uint64, uint64_t)
BQ_VARIANT_SETTER(Float, float)
BQ_VARIANT_SETTER(Double, double)
BQ_VARIANT_SETTER(Bool, bool)
BQ_VARIANT_SETTER(Char, char)
BQ_VARIANT_SETTER(WChar, char16_t)
BQ_VARIANT_SETTER(ID, const bqID&)
BQ_VARIANT_SETTER(AString, const bqAString&)
BQ_VARIANT_SETTER(ACString, const bqACString&)
BQ_VARIANT_SETTER(AUTF8String, const bqACString&)
BQ_VARIANT_SETTER(ISupports, bqISupports*)
#undef BQ_VARIANT_SETTER

bqresult bqVariantBase::SetAsString(const char* aValue) {
  // The macro may return from this method. Past it, the result of the data call is passed on,
  // because a null text is an error.
  BQ_VARIANT_ENSURE_WRITABLE();
  return mData.SetFromString(aValue);
}

bqresult bqVariantBase::SetAsWString(const char16_t* aValue) {
  BQ_VARIANT_ENSURE_WRITABLE();
  return mData.SetFromWString(aValue);
}

bqresult bqVariantBase::SetAsInterface(const bqIID& aIID, void* aValue) {
  BQ_VARIANT_ENSURE_WRITABLE();
  // The cast from void* does not adjust the address, so the caller has to pass a pointer that
  // really points at the object's bqISupports part.
  mData.SetFromInterface(aIID, static_cast<bqISupports*>(aValue));
  return BQ_OK;
}

bqresult bqVariantBase::SetAsArray(uint16_t aType, const bqIID* aIID, uint32_t aCount, void* aPtr) {
  BQ_VARIANT_ENSURE_WRITABLE();
  // Errors from the copy are returned, but the previous value has been dropped by then, unlike
  // when the writable check refuses.
  return mData.SetFromArray(aType, aIID, aCount, aPtr);
}

bqresult bqVariantBase::SetAsStringWithSize(uint32_t aSize, const char* aValue) {
  BQ_VARIANT_ENSURE_WRITABLE();
  return mData.SetFromStringWithSize(aSize, aValue);
}

bqresult bqVariantBase::SetAsWStringWithSize(uint32_t aSize, const char16_t* aValue) {
  BQ_VARIANT_ENSURE_WRITABLE();
  return mData.SetFromWStringWithSize(aSize, aValue);
}

bqresult bqVariantBase::SetAsVoid() {
  BQ_VARIANT_ENSURE_WRITABLE();
  mData.SetToVoid();
  return BQ_OK;
}

bqresult bqVariantBase::SetAsEmpty() {
  // Emptying counts as a change too, so a frozen variant refuses it and keeps its value.
  BQ_VARIANT_ENSURE_WRITABLE();
  mData.SetToEmpty();
  return BQ_OK;
}

bqresult bqVariantBase::SetAsEmptyArray() {
  BQ_VARIANT_ENSURE_WRITABLE();
  mData.SetToEmptyArray();
  return BQ_OK;
}

bqresult bqVariantBase::SetFromVariant(bqIVariant* aValue) {
  // This check precedes the self-copy test, so copying a frozen variant onto itself is reported as
  // an error rather than quietly accepted.
  BQ_VARIANT_ENSURE_WRITABLE();
  // The copy empties this variant before it reads the source: a copy from itself would lose
  // the value.
  if (aValue == static_cast<bqIVariant*>(this)) {
    return BQ_OK;
  }
  return mData.SetFromVariant(aValue);
}
#undef BQ_VARIANT_ENSURE_WRITABLE

BQ_IMPL_ISUPPORTS(bqVariant, bqIWritableVariant, bqIVariant)

bqVariantCC::Participant bqVariantCC::sParticipant;

BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(bqVariantCC, bqVariantCC::sParticipant,
                                                    bqIWritableVariant, bqIVariant)

void bqVariantCC::Traverse(CCTraversalCallback& aCallback) const {
  // The node's own count is reported before its edges; the collector compares it with the
  // references found by traversal to see whether something outside the cycle still holds this
  // object.
  aCallback.DescribeCountedNode(uint32_t(mRefCnt.get()), "bqVariantCC");
  mData.Traverse(aCallback);
}

namespace {
// Undoes the conversion to bqISupports one base at a time. The cast from void* changes no address,
// so aObject must be the bqISupports pointer reached through bqIWritableVariant; one reached
// through another base would give a wrong object address.
bqVariantCC* VariantFromCanonical(void* aObject) {
  return static_cast<bqVariantCC*>(
      static_cast<bqIWritableVariant*>(static_cast<bqISupports*>(aObject)));
}
}  // namespace

bqresult bqVariantCC::Participant::Traverse(void* aObject, CCTraversalCallback& aCallback) {
  VariantFromCanonical(aObject)->Traverse(aCallback);
  return BQ_OK;
}

void bqVariantCC::Participant::Unlink(void* aObject) { VariantFromCanonical(aObject)->Unlink(); }

// Called by the collector with the same canonical pointer as the other hooks. Deletion is left to
// the object, which first gives up its value.
void bqVariantCC::Participant::DeleteCollectable(void* aObject) {
  VariantFromCanonical(aObject)->DeleteCycleCollectable();
}

void bqVariantCC::DeleteCycleCollectable() {
  // Releases the held value while the object is still whole. Cleanup leaves the data empty, so a
  // second Cleanup during destruction would find nothing to release.
  mData.Cleanup();
  delete this;
}
