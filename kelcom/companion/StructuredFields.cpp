/*
 * Reads structured header fields by recursive descent over one shared cursor and writes the values
 * back as text. A public parse call puts a Reader on the field, and the helpers consume it with
 * one character of lookahead. They never rewind, so a failure in a helper has to end the whole
 * parse, and a public call succeeds only if the cursor ends up at the end of the field.
 * Serialising runs the other way, with helpers appending to one output string.
 */
#include "kelcom/companion/StructuredFields.h"

#include <math.h>
#include <stdio.h>

struct SfDictionaryHandle {
  halvane::companion::sfv::Dictionary mValue;
};
struct SfInnerListHandle {
  halvane::companion::sfv::InnerList mValue;
};
struct SfItemHandle {
  halvane::companion::sfv::Item mValue;
};

namespace halvane::companion::sfv {

namespace {

bool IsDigit(char aChar) { return aChar >= '0' && aChar <= '9'; }
bool IsLcAlpha(char aChar) { return aChar >= 'a' && aChar <= 'z'; }
bool IsAlpha(char aChar) { return IsLcAlpha(aChar) || (aChar >= 'A' && aChar <= 'Z'); }
bool IsTChar(char aChar) {
  return IsAlpha(aChar) || IsDigit(aChar) ||
         (aChar != 0 && std::string_view("!#$%&'*+-.^_`|~").find(aChar) != std::string_view::npos);
}

int Base64Value(char aChar) {
  if (aChar >= 'A' && aChar <= 'Z') return aChar - 'A';
  if (aChar >= 'a' && aChar <= 'z') return aChar - 'a' + 26;
  if (IsDigit(aChar)) return aChar - '0' + 52;
  if (aChar == '+') return 62;
  if (aChar == '/') return 63;
  return -1;
}

// The field text with a read position; every read is checked against the end.
class Reader {
 public:
  explicit Reader(std::string_view aText) : mText(aText) {}
  bool AtEnd() const { return mPos >= mText.size(); }
  // '\0' stands for the end, but a NUL inside the field looks the same. Only AtEnd tells them
  // apart, so the public parse functions have to finish by asking it, or text after a NUL would be
  // ignored.
  char Peek() const { return AtEnd() ? '\0' : mText[mPos]; }
  char Next() { return AtEnd() ? '\0' : mText[mPos++]; }
  void SkipSpaces() {
    while (Peek() == ' ') ++mPos;
  }
  void SkipOws() {
    while (Peek() == ' ' || Peek() == '\t') ++mPos;
  }

 private:
  std::string_view mText;
  size_t mPos = 0;
};

// Entries stay in order of first appearance: x=1, y=2, x=3 leaves x=3 ahead of y=2. aKey is moved
// from only on the append path, once the loop has finished comparing against it.
template <class Entries, class Value>
void Overwrite(Entries& aEntries, std::string&& aKey, Value&& aValue) {
  for (auto& entry : aEntries) {
    if (entry.first == aKey) {
      entry.second = std::forward<Value>(aValue);
      return;
    }
  }
  aEntries.emplace_back(std::move(aKey), std::forward<Value>(aValue));
}

// Digits, '_', '-' and '.' are accepted only from the second character on. An uppercase letter
// ends the key, so 'aB' yields 'a' and the caller then fails on the 'B'.
std::optional<std::string> ParseKey(Reader& aReader) {
  char first = aReader.Peek();
  if (!IsLcAlpha(first) && first != '*') return std::nullopt;
  std::string key;
  for (char c = aReader.Peek();
       IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == '*';
       c = aReader.Peek()) {
    key.push_back(aReader.Next());
  }
  return key;
}

// The number counts as an Integer until a dot turns it into a Decimal. A second dot simply ends
// it, so '1.2.3' leaves '.3' behind for the caller to reject.
std::optional<BareItem> ParseNumber(Reader& aReader) {
  BareItem item;
  item.mKind = BareKind::Integer;
  bool negative = false;
  if (aReader.Peek() == '-') {
    aReader.Next();
    negative = true;
  }
  if (!IsDigit(aReader.Peek())) return std::nullopt;
  std::string digits;
  size_t dot = std::string::npos;
  while (!aReader.AtEnd()) {
    char c = aReader.Peek();
    if (IsDigit(c)) {
      digits.push_back(aReader.Next());
    } else if (c == '.' && item.mKind == BareKind::Integer) {
      // At the first dot, digits holds the integer part alone, so this limits that part to 12
      // digits.
      if (digits.size() > 12) return std::nullopt;
      digits.push_back(aReader.Next());
      dot = digits.size() - 1;
      item.mKind = BareKind::Decimal;
    } else {
      break;
    }
    // Fifteen digits fit easily in int64_t, which is why the sum below needs no overflow check.
    // For a Decimal the limit of 16 counts the dot as well.
    if (item.mKind == BareKind::Integer && digits.size() > 15) return std::nullopt;
    if (item.mKind == BareKind::Decimal && digits.size() > 16) return std::nullopt;
  }
  if (item.mKind == BareKind::Integer) {
    int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    item.mInteger = negative ? -value : value;
    return item;
  }
  // '1.' gives a fraction of 0 and '1.2345' one of 4; both fail.
  size_t fraction = digits.size() - dot - 1;
  if (fraction < 1 || fraction > 3) return std::nullopt;
  double value = 0;
  // Builds a whole number and divides once: '-1.50' gives 150, fraction is 2, and the result is
  // -1.5. With at most 15 digits the whole number is exact in a double, so only the division
  // rounds.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != dot) value = value * 10 + (digits[i] - '0');
  }
  value /= pow(10.0, double(fraction));
  item.mDecimal = negative ? -value : value;
  return item;
}

std::optional<BareItem> ParseString(Reader& aReader) {
  aReader.Next();  // the opening quote
  BareItem item;
  item.mKind = BareKind::String;
  while (!aReader.AtEnd()) {
    char c = aReader.Next();
    if (c == '\\') {
      // A backslash at the very end makes Next return '\0', which fails the test below like any
      // other bad escape.
      char escaped = aReader.Next();
      if (escaped != '"' && escaped != '\\') return std::nullopt;
      item.mText.push_back(escaped);
    } else if (c == '"') {
      return item;
    } else if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E) {
      return std::nullopt;
    } else {
      item.mText.push_back(c);
    }
  }
  return std::nullopt;
}

// The first character is taken unchecked because ParseBareItem has already found it to be a letter
// or '*'.
std::optional<BareItem> ParseToken(Reader& aReader) {
  BareItem item;
  item.mKind = BareKind::Token;
  item.mText.push_back(aReader.Next());
  for (char c = aReader.Peek(); IsTChar(c) || c == ':' || c == '/'; c = aReader.Peek()) {
    item.mText.push_back(aReader.Next());
  }
  return item;
}

std::optional<BareItem> ParseByteSequence(Reader& aReader) {
  aReader.Next();  // the opening colon
  std::string encoded;
  for (;;) {
    if (aReader.AtEnd()) return std::nullopt;
    char c = aReader.Next();
    if (c == ':') break;
    if (Base64Value(c) < 0 && c != '=') return std::nullopt;
    encoded.push_back(c);
  }
  // Padding may be left out; what is there must stand only at the end.
  size_t padding = encoded.find('=');
  // Padding that is present must bring the length to a multiple of four. It is then cut off so
  // that the decoder sees only real digits: 'aGk=' becomes 'aGk'.
  if (padding != std::string::npos) {
    if (encoded.find_first_not_of('=', padding) != std::string::npos || encoded.size() % 4) {
      return std::nullopt;
    }
    encoded.resize(padding);
  }
  // Tested after the cut, so that 'a===' is caught too. A single leftover digit carries six bits,
  // too few for a byte.
  if (encoded.size() % 4 == 1) return std::nullopt;
  BareItem item;
  item.mKind = BareKind::ByteSequence;
  // count tells how many low bits of the word are still unwritten. For 'aGk' (26, 6, 36) it goes
  // to 6, then 12, back to 4 after writing 'h', then 10, and back to 2 after 'i'; those last two
  // bits are dropped. Older bits shift out of the top of the unsigned word, and the mask hides the
  // rest.
  uint32_t bits = 0;
  int count = 0;
  for (char c : encoded) {
    bits = (bits << 6) | uint32_t(Base64Value(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      item.mText.push_back(char((bits >> count) & 0xFF));
    }
  }
  return item;
}

// The first character alone decides the type. It is only peeked at, so the chosen function still
// finds its sign, quote or colon in place.
std::optional<BareItem> ParseBareItem(Reader& aReader) {
  char c = aReader.Peek();
  if (c == '-' || IsDigit(c)) return ParseNumber(aReader);
  if (c == '"') return ParseString(aReader);
  if (IsAlpha(c) || c == '*') return ParseToken(aReader);
  if (c == ':') return ParseByteSequence(aReader);
  if (c == '?') {
    aReader.Next();
    char value = aReader.Next();
    if (value != '0' && value != '1') return std::nullopt;
    BareItem item;
    item.mKind = BareKind::Boolean;
    item.mBoolean = value == '1';
    return item;
  }
  return std::nullopt;
}

BareItem TrueItem() {
  BareItem item;
  item.mKind = BareKind::Boolean;
  item.mBoolean = true;
  return item;
}

// Finding no ';' is success with an empty result. Spaces are skipped after a ';' but not before
// it, so 'a ;b' stops after 'a' and the caller rejects the rest.
std::optional<Parameters> ParseParameters(Reader& aReader) {
  Parameters params;
  while (aReader.Peek() == ';') {
    aReader.Next();
    aReader.SkipSpaces();
    std::optional<std::string> key = ParseKey(aReader);
    if (!key) return std::nullopt;
    BareItem value = TrueItem();
    if (aReader.Peek() == '=') {
      aReader.Next();
      std::optional<BareItem> bare = ParseBareItem(aReader);
      if (!bare) return std::nullopt;
      value = std::move(*bare);
    }
    Overwrite(params, std::move(*key), std::move(value));
  }
  return params;
}

std::optional<Item> ParseItemAt(Reader& aReader) {
  std::optional<BareItem> bare = ParseBareItem(aReader);
  if (!bare) return std::nullopt;
  std::optional<Parameters> params = ParseParameters(aReader);
  if (!params) return std::nullopt;
  return Item{std::move(*bare), std::move(*params)};
}

// A leading '(' selects an inner list, anything else a single item. The list's entries go through
// ParseItemAt, which does not accept '(', so inner lists cannot nest.
std::optional<Member> ParseMember(Reader& aReader) {
  if (aReader.Peek() != '(') {
    std::optional<Item> item = ParseItemAt(aReader);
    if (!item) return std::nullopt;
    return Member(std::move(*item));
  }
  aReader.Next();
  InnerList list;
  while (!aReader.AtEnd()) {
    aReader.SkipSpaces();
    if (aReader.Peek() == ')') {
      aReader.Next();
      std::optional<Parameters> params = ParseParameters(aReader);
      if (!params) return std::nullopt;
      list.mParams = std::move(*params);
      return Member(std::move(list));
    }
    std::optional<Item> item = ParseItemAt(aReader);
    if (!item) return std::nullopt;
    list.mItems.push_back(std::move(*item));
    // Without this test, two quoted strings written back to back would be read as two entries with
    // nothing between them.
    if (aReader.Peek() != ' ' && aReader.Peek() != ')') return std::nullopt;
  }
  return std::nullopt;
}

// After a member: the end, or a comma followed by another member.
enum class Continue : uint8_t { kDone, kMore, kFail };
// Moves past the separator to the next member: 'a, b' gives kMore with the cursor on 'b'. 'a,'
// gives kFail, because a comma must be followed by another member.
Continue AfterMember(Reader& aReader) {
  aReader.SkipOws();
  if (aReader.AtEnd()) return Continue::kDone;
  if (aReader.Next() != ',') return Continue::kFail;
  aReader.SkipOws();
  return aReader.AtEnd() ? Continue::kFail : Continue::kMore;
}

void SerializeKey(const std::string& aKey, std::string& aOut) { aOut += aKey; }

void SerializeBare(const BareItem& aItem, std::string& aOut) {
  switch (aItem.mKind) {
    case BareKind::Integer:
      aOut += std::to_string(aItem.mInteger);
      break;
    case BareKind::Decimal: {
      // Three places match the parser's limit on fraction digits. Zeros are then trimmed, but one
      // digit stays after the dot: 1.5 goes from '1.500' to '1.5', and 2 from '2.000' to '2.0',
      // which still reads back as a Decimal.
      char buffer[40];
      snprintf(buffer, sizeof(buffer), "%.3f", aItem.mDecimal);
      std::string text(buffer);
      while (text.size() > 2 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
      aOut += text;
      break;
    }
    case BareKind::String:
      aOut.push_back('"');
      for (char c : aItem.mText) {
        if (c == '"' || c == '\\') aOut.push_back('\\');
        aOut.push_back(c);
      }
      aOut.push_back('"');
      break;
    case BareKind::Token:
      aOut += aItem.mText;
      break;
    case BareKind::ByteSequence: {
      static const char kAlphabet[] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      aOut.push_back(':');
      size_t i = 0;
      const std::string& bytes = aItem.mText;
      // Three bytes make 24 bits, written as four digits from the top down. The uint8_t casts keep
      // bytes from 0x80 up from being sign-extended over their neighbours.
      for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                     uint8_t(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) aOut.push_back(kAlphabet[(v >> shift) & 63]);
      }
      // A remainder is padded to a full group even if the parsed text had no padding. For 'hi', v
      // is 0x686900, whose digits 26, 6 and 36 give 'aGk='.
      if (bytes.size() - i == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        aOut.push_back(kAlphabet[(v >> 18) & 63]);
        aOut.push_back(kAlphabet[(v >> 12) & 63]);
        aOut += "==";
      } else if (bytes.size() - i == 2) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        aOut.push_back(kAlphabet[(v >> 18) & 63]);
        aOut.push_back(kAlphabet[(v >> 12) & 63]);
        aOut.push_back(kAlphabet[(v >> 6) & 63]);
        aOut.push_back('=');
      }
      aOut.push_back(':');
      break;
    }
    case BareKind::Boolean:
      aOut += aItem.mBoolean ? "?1" : "?0";
      break;
  }
}

void SerializeParams(const Parameters& aParams, std::string& aOut) {
  for (const auto& [key, value] : aParams) {
    aOut.push_back(';');
    SerializeKey(key, aOut);
    // True is written as the bare key, matching the default that ParseParameters fills in; false
    // has to be written out as '=?0'.
    if (value.mKind == BareKind::Boolean && value.mBoolean) continue;
    aOut.push_back('=');
    SerializeBare(value, aOut);
  }
}

void SerializeItem(const Item& aItem, std::string& aOut) {
  SerializeBare(aItem.mBare, aOut);
  SerializeParams(aItem.mParams, aOut);
}

void SerializeMember(const Member& aMember, std::string& aOut) {
  if (const Item* item = std::get_if<Item>(&aMember)) {
    SerializeItem(*item, aOut);
    return;
  }
  const InnerList& list = std::get<InnerList>(aMember);
  aOut.push_back('(');
  for (size_t i = 0; i < list.mItems.size(); ++i) {
    if (i) aOut.push_back(' ');
    SerializeItem(list.mItems[i], aOut);
  }
  aOut.push_back(')');
  SerializeParams(list.mParams, aOut);
}

}  // namespace

std::optional<Item> ParseItem(std::string_view aField) {
  Reader reader(aField);
  reader.SkipSpaces();
  std::optional<Item> item = ParseItemAt(reader);
  reader.SkipSpaces();
  if (!item || !reader.AtEnd()) return std::nullopt;
  return item;
}

std::optional<List> ParseList(std::string_view aField) {
  Reader reader(aField);
  reader.SkipSpaces();
  List list;
  while (!reader.AtEnd()) {
    std::optional<Member> member = ParseMember(reader);
    if (!member) return std::nullopt;
    list.push_back(std::move(*member));
    Continue next = AfterMember(reader);
    if (next == Continue::kFail) return std::nullopt;
    if (next == Continue::kDone) break;
  }
  reader.SkipSpaces();
  if (!reader.AtEnd()) return std::nullopt;
  return list;
}

std::optional<Dictionary> ParseDictionary(std::string_view aField) {
  Reader reader(aField);
  reader.SkipSpaces();
  Dictionary dictionary;
  while (!reader.AtEnd()) {
    std::optional<std::string> key = ParseKey(reader);
    if (!key) return std::nullopt;
    Member member;
    if (reader.Peek() == '=') {
      reader.Next();
      std::optional<Member> parsed = ParseMember(reader);
      if (!parsed) return std::nullopt;
      member = std::move(*parsed);
    } else {
      // A key without '=' may still carry parameters: 'a;x=1' makes a true, with x set to 1.
      std::optional<Parameters> params = ParseParameters(reader);
      if (!params) return std::nullopt;
      member = Item{TrueItem(), std::move(*params)};
    }
    Overwrite(dictionary, std::move(*key), std::move(member));
    Continue next = AfterMember(reader);
    if (next == Continue::kFail) return std::nullopt;
    if (next == Continue::kDone) break;
  }
  reader.SkipSpaces();
  if (!reader.AtEnd()) return std::nullopt;
  return dictionary;
}

std::string Serialize(const Item& aItem) {
  std::string out;
  SerializeItem(aItem, out);
  return out;
}

std::string Serialize(const List& aList) {
  std::string out;
  for (size_t i = 0; i < aList.size(); ++i) {
    if (i) out += ", ";
    SerializeMember(aList[i], out);
  }
  return out;
}

std::string Serialize(const Dictionary& aDictionary) {
  std::string out;
  for (size_t i = 0; i < aDictionary.size(); ++i) {
    if (i) out += ", ";
    const auto& [key, member] = aDictionary[i];
    SerializeKey(key, out);
    const Item* item = std::get_if<Item>(&member);
    // For an inner list item is null, so it takes the other branch, as does any value but true.
    // 'a=?1;x' is therefore written as 'a;x', while 'a=?0' stays as it is.
    if (item && item->mBare.mKind == BareKind::Boolean && item->mBare.mBoolean) {
      SerializeParams(item->mParams, out);
    } else {
      out.push_back('=');
      SerializeMember(member, out);
    }
  }
  return out;
}

// The pointer refers into aParams, so it is good only until that vector is changed or destroyed.
const BareItem* FindParam(const Parameters& aParams, std::string_view aKey) {
  for (const auto& [key, value] : aParams) {
    if (key == aKey) return &value;
  }
  return nullptr;
}

const Member* FindMember(const Dictionary& aDictionary, std::string_view aKey) {
  for (const auto& [key, member] : aDictionary) {
    if (key == aKey) return &member;
  }
  return nullptr;
}

const Dictionary& DictionaryOf(const SfDictionaryHandle* aHandle) { return aHandle->mValue; }
const InnerList& InnerListOf(const SfInnerListHandle* aHandle) { return aHandle->mValue; }
const Item& ItemOf(const SfItemHandle* aHandle) { return aHandle->mValue; }
SfInnerListHandle* NewInnerListHandle(const InnerList& aList) {
  return new SfInnerListHandle{aList};
}
SfItemHandle* NewItemHandle(const Item& aItem) { return new SfItemHandle{aItem}; }

}  // namespace halvane::companion::sfv

extern "C" {

// aLength bounds the read, so aField needs no terminating NUL. An empty field is not a failure
// here: it gives a handle to an empty dictionary, whereas sf_parse_item returns null for it.
SfDictionaryHandle* sf_parse_dictionary(const char* aField, uint32_t aLength) {
  auto parsed = halvane::companion::sfv::ParseDictionary(std::string_view(aField, aLength));
  return parsed ? new SfDictionaryHandle{std::move(*parsed)} : nullptr;
}

SfItemHandle* sf_parse_item(const char* aField, uint32_t aLength) {
  auto parsed = halvane::companion::sfv::ParseItem(std::string_view(aField, aLength));
  return parsed ? new SfItemHandle{std::move(*parsed)} : nullptr;
}

// Deletion has to happen in this file, where the handle types are complete; the header only
// declares them.
void sf_free_dictionary(SfDictionaryHandle* aHandle) { delete aHandle; }
void sf_free_inner_list(SfInnerListHandle* aHandle) { delete aHandle; }
void sf_free_item(SfItemHandle* aHandle) { delete aHandle; }

}  // extern "C"
