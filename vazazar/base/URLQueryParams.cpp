/*
 * Turns a form-encoded query into an ordered list of pairs and back. ParseNextPair cuts one pair
 * at a time, both for ParseInput, which fills the list, and for Extract, which searches a query
 * without building one. Lookups and edits scan the list from the front and compare decoded text,
 * so an escaped name and its plain form are the same name. Serialize writes the pairs in list
 * order, escaping them again when asked.
 */
#include "vazazar/base/URLQueryParams.h"

#include <string.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::net {
namespace {

// Gives 0 to 15, or -1 when the character is no hex digit. Setting bit 0x20 folds 'A'-'F' onto
// 'a'-'f', so 'F' gives 15.
int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') {
    return aChar - '0';
  }
  const char lower = char(aChar | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The characters SerializeString writes unchanged; '~' is not among them and becomes "%7E".
bool IsFormSafe(char aChar) {
  return aChar == '*' || aChar == '-' || aChar == '.' || aChar == '_' ||
         (aChar >= '0' && aChar <= '9') || (aChar >= 'a' && aChar <= 'z') ||
         (aChar >= 'A' && aChar <= 'Z');
}

}  // namespace

void URLQueryParams::RepairUTF8(const bqACString& aInput, bqACString& aOutput) {
  // The input may be the output: convert from a copy.
  bqAutoString wide;
  AssignUtf8AsUtf16(wide, std::span<const char>(aInput.Data(), aInput.Length()));
  bqAutoCString repaired;
  if (!AppendUtf16AsUtf8(repaired, wide.Data(), wide.Length(), 0)) {
    HLV_CRASH("Out of memory when converting URL params.");
  }
  aOutput.AssignString(repaired);
}

// The repair comes last because escapes may spell one character over several bytes: "%C3%A9" is
// valid only as a pair, while a lone "%FF" becomes U+FFFD. An incomplete or non-hex escape such as
// "%4" or "%zz" stays as it is.
void URLQueryParams::DecodeString(const bqACString& aInput, bqACString& aOutput) {
  bqAutoCString decoded;
  const char* p = aInput.BeginReading();
  const char* const end = aInput.EndReading();
  for (; p < end; ++p) {
    if (*p == '+') {
      decoded.AppendChar(' ');
    } else if (*p == '%' && end - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      decoded.AppendChar(char(HexValue(p[1]) * 16 + HexValue(p[2])));
      p += 2;
    } else {
      decoded.AppendChar(*p);
    }
  }
  RepairUTF8(decoded, aOutput);
}

// The cursor moves before the empty-pair test, so a caller's loop advances even on "&&". The first
// '=' splits: "a=b=c" gives "a" and "b=c", "a" alone has an empty value, and "=" is a pair of two
// empty strings.
bool URLQueryParams::ParseNextPair(const char*& aCursor, const char* aEnd, Decode aDecode,
                                   bqACString& aName, bqACString& aValue) {
  const char* amp = static_cast<const char*>(memchr(aCursor, '&', size_t(aEnd - aCursor)));
  const char* pairEnd = amp ? amp : aEnd;
  const char* const start = aCursor;
  aCursor = amp ? amp + 1 : aEnd;
  if (pairEnd == start) {
    return false;
  }
  const char* eq = static_cast<const char*>(memchr(start, '=', size_t(pairEnd - start)));
  const bqDependentCString name(start, uint32_t((eq ? eq : pairEnd) - start));
  const bqDependentCString value(eq ? eq + 1 : pairEnd, uint32_t(eq ? pairEnd - eq - 1 : 0));
  if (aDecode == Decode::kYes) {
    DecodeString(name, aName);
    DecodeString(value, aValue);
  } else {
    RepairUTF8(name, aName);
    RepairUTF8(value, aValue);
  }
  return true;
}

// A leading '?' is not removed: "?a=1" yields the name "?a", so the query must be passed without
// it.
void URLQueryParams::ParseInput(const bqACString& aQuery) {
  mParams.Clear();
  const char* cursor = aQuery.BeginReading();
  const char* const end = aQuery.EndReading();
  while (cursor < end) {
    Param param;
    if (ParseNextPair(cursor, end, Decode::kYes, param.mName, param.mValue)) {
      mParams.AppendElement(std::move(param));
    }
  }
}

bool URLQueryParams::Extract(const bqACString& aQuery, const bqACString& aName,
                             bqACString& aValue) {
  aValue.SetVoid(true);
  const char* cursor = aQuery.BeginReading();
  const char* const end = aQuery.EndReading();
  while (cursor < end) {
    bqAutoCString name;
    bqAutoCString value;
    if (ParseNextPair(cursor, end, Decode::kYes, name, value) && name.EqualsString(aName)) {
      aValue.AssignString(value);
      return true;
    }
  }
  return false;
}

bool URLQueryParams::Has(const bqACString& aName) const {
  for (const Param& param : mParams) {
    if (param.mName.EqualsString(aName)) {
      return true;
    }
  }
  return false;
}

bool URLQueryParams::Has(const bqACString& aName, const bqACString& aValue) const {
  for (const Param& param : mParams) {
    if (param.mName.EqualsString(aName) && param.mValue.EqualsString(aValue)) {
      return true;
    }
  }
  return false;
}

void URLQueryParams::Get(const bqACString& aName, bqACString& aValue) const {
  aValue.SetVoid(true);
  for (const Param& param : mParams) {
    if (param.mName.EqualsString(aName)) {
      aValue.AssignString(param.mValue);
      return;
    }
  }
}

void URLQueryParams::GetAll(const bqACString& aName, bqTArray<bqCString>& aValues) const {
  aValues.Clear();
  for (const Param& param : mParams) {
    if (param.mName.EqualsString(aName)) {
      aValues.AppendElement(param.mValue);
    }
  }
}

void URLQueryParams::Append(const bqACString& aName, const bqACString& aValue) {
  Param* param = mParams.AppendElement();
  param->mName.AssignString(aName);
  param->mValue.AssignString(aValue);
}

// The index stays put after a removal because the next pair slides into its place.
void URLQueryParams::Set(const bqACString& aName, const bqACString& aValue) {
  bool found = false;
  for (uint32_t i = 0; i < mParams.Length();) {
    if (!mParams[i].mName.EqualsString(aName)) {
      ++i;
      continue;
    }
    if (!found) {
      mParams[i].mValue.AssignString(aValue);
      found = true;
      ++i;
    } else {
      mParams.RemoveElementAt(i);
    }
  }
  if (!found) {
    Append(aName, aValue);
  }
}

void URLQueryParams::Delete(const bqACString& aName) {
  for (uint32_t i = 0; i < mParams.Length();) {
    if (mParams[i].mName.EqualsString(aName)) {
      mParams.RemoveElementAt(i);
    } else {
      ++i;
    }
  }
}

void URLQueryParams::Delete(const bqACString& aName, const bqACString& aValue) {
  for (uint32_t i = 0; i < mParams.Length();) {
    if (mParams[i].mName.EqualsString(aName) && mParams[i].mValue.EqualsString(aValue)) {
      mParams.RemoveElementAt(i);
    } else {
      ++i;
    }
  }
}

// This order differs from that of the UTF-8 bytes: U+1F600 starts with the unit D83D and sorts
// before U+FF5E, though its first byte, F0, is higher than EF.
void URLQueryParams::Sort() {
  // Names compare as UTF-16 code units, so each is converted once.
  struct Keyed {
    bqString mKey;
    Param mParam;
  };
  bqTArray<Keyed> keyed;
  for (Param& param : mParams) {
    Keyed* entry = keyed.AppendElement();
    AssignUtf8AsUtf16(entry->mKey, std::span<const char>(param.mName.Data(), param.mName.Length()));
    entry->mParam = std::move(param);
  }
  keyed.StableSort([](const Keyed& aA, const Keyed& aB) {
    const uint32_t n = std::min(aA.mKey.Length(), aB.mKey.Length());
    for (uint32_t i = 0; i < n; ++i) {
      if (aA.mKey.CharAt(i) != aB.mKey.CharAt(i)) {
        return aA.mKey.CharAt(i) < aB.mKey.CharAt(i);
      }
    }
    return aA.mKey.Length() < aB.mKey.Length();
  });
  for (uint32_t i = 0; i < keyed.Length(); ++i) {
    mParams[i] = std::move(keyed[i].mParam);
  }
}

// Appends without clearing aOutput, which lets Serialize build the whole query in one string. "a
// b&" becomes "a+b%26", and a literal '+' becomes "%2B" so that decoding does not turn it into a
// space.
void URLQueryParams::SerializeString(const bqACString& aInput, bqACString& aOutput) {
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < aInput.Length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aInput.CharAt(i));
    if (IsFormSafe(char(c))) {
      aOutput.AppendChar(char(c));
    } else if (c == ' ') {
      aOutput.AppendChar('+');
    } else {
      aOutput.AppendChar('%');
      aOutput.AppendChar(kHex[c >> 4]);
      aOutput.AppendChar(kHex[c & 0xF]);
    }
  }
}

// Without encoding, a '&' or '=' inside a name or value goes out bare, and parsing the result can
// split it differently.
void URLQueryParams::Serialize(bqACString& aOut, Encode aEncode) const {
  aOut.Truncate();
  for (uint32_t i = 0; i < mParams.Length(); ++i) {
    if (i) {
      aOut.AppendChar('&');
    }
    if (aEncode == Encode::kYes) {
      SerializeString(mParams[i].mName, aOut);
      aOut.AppendChar('=');
      SerializeString(mParams[i].mValue, aOut);
    } else {
      aOut.AppendString(mParams[i].mName);
      aOut.AppendChar('=');
      aOut.AppendString(mParams[i].mValue);
    }
  }
}

}  // namespace halvane::net
