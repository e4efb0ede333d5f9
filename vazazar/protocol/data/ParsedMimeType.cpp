/*
 * Turns MIME type text into a record of lower-case type, subtype and ordered parameters, and
 * answers look-ups on it. Parse() trims the text and moves one Cursor forward through type,
 * subtype and each parameter. A bad type or subtype fails the whole parse, while a bad parameter
 * is just dropped. Names are lowered when stored and again when looked up, so both sides must keep
 * doing it for the plain string comparison to match.
 */
#include "vazazar/protocol/data/ParsedMimeType.h"

#include <string_view>

namespace halvane::net {
namespace {

bool IsHTTPWhitespace(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\n' || aChar == '\r';
}

bool IsTokenChar(char aChar) {
  const unsigned char c = static_cast<unsigned char>(aChar);
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(aChar) != std::string_view::npos;
}

// Bytes from 0x80 up pass, so UTF-8 values are kept; control characters other than tab, and 0x7F,
// do not. The cast matters where char is signed: 0xC3 would otherwise be negative and fail the
// last test.
bool IsQuotedStringChar(char aChar) {
  const unsigned char c = static_cast<unsigned char>(aChar);
  return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

// True for empty text, so Parse() tests type, subtype and name for emptiness on its own. An empty
// quoted value passes.
bool AllOf(std::string_view aText, bool (*aTest)(char)) {
  for (char c : aText) {
    if (!aTest(c)) return false;
  }
  return true;
}

std::string Lowered(std::string_view aText) {
  std::string result(aText);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  }
  return result;
}

std::string_view TrimTrailing(std::string_view aText) {
  while (!aText.empty() && IsHTTPWhitespace(aText.back())) aText.remove_suffix(1);
  return aText;
}

// A cursor over the text; every read is bounded by its end.
class Cursor {
 public:
  explicit Cursor(std::string_view aText) : mText(aText) {}
  bool AtEnd() const { return mPos >= mText.size(); }
  // Makes no check itself: callers must know that AtEnd() is false.
  char Peek() const { return mText[mPos]; }
  void Skip() { ++mPos; }
  void SkipWhitespace() {
    while (!AtEnd() && IsHTTPWhitespace(Peek())) ++mPos;
  }
  // Leaves the cursor on the stop character, or at the end when none is found, so the caller still
  // has to look at it and skip it.
  std::string_view CollectUntil(std::string_view aStops) {
    const size_t start = mPos;
    while (!AtEnd() && aStops.find(Peek()) == std::string_view::npos) ++mPos;
    return mText.substr(start, mPos - start);
  }

 private:
  std::string_view mText;
  size_t mPos = 0;
};

// The quoted string at the cursor (which stands on '"'), unquoted.
std::string CollectQuotedValue(Cursor& aCursor) {
  std::string value;
  aCursor.Skip();
  while (true) {
    // Takes plain runs whole and stops only at a quote or a backslash. For "q\"t" the runs are q
    // and t, and the escaped quote is added between them, giving q"t. Without a closing quote the
    // rest of the text is the value.
    value.append(aCursor.CollectUntil("\"\\"));
    if (aCursor.AtEnd()) break;
    const char quoteOrBackslash = aCursor.Peek();
    aCursor.Skip();
    if (quoteOrBackslash == '\\') {
      if (aCursor.AtEnd()) {
        // A backslash with nothing after it stands for itself.
        value.push_back('\\');
        break;
      }
      value.push_back(aCursor.Peek());
      aCursor.Skip();
    } else {
      break;
    }
  }
  return value;
}

}  // namespace

ParsedMimeType::ParsedMimeType(const bqACString& aType, const bqACString& aSubtype)
    : mType(Lowered(std::string_view(aType.Data(), aType.Length()))),
      mSubtype(Lowered(std::string_view(aSubtype.Data(), aSubtype.Length()))) {}

RefPtr<ParsedMimeType> ParsedMimeType::Parse(const bqACString& aText) {
  std::string_view text(aText.Data(), aText.Length());
  while (!text.empty() && IsHTTPWhitespace(text.front())) text.remove_prefix(1);
  text = TrimTrailing(text);
  Cursor cursor(text);
  const std::string_view type = cursor.CollectUntil("/");
  // Reaching the end here means there was no '/', so "nonsense" is refused.
  if (type.empty() || !AllOf(type, IsTokenChar) || cursor.AtEnd()) {
    return nullptr;
  }
  cursor.Skip();
  const std::string_view subtype = TrimTrailing(cursor.CollectUntil(";"));
  if (subtype.empty() || !AllOf(subtype, IsTokenChar)) {
    return nullptr;
  }
  RefPtr<ParsedMimeType> result = new ParsedMimeType(bqCString(), bqCString());
  result->mType = Lowered(type);
  result->mSubtype = Lowered(subtype);
  // Each round starts with the cursor on a ';' or at the end. The continue statements below rely
  // on this, since the next round skips one character unseen.
  while (!cursor.AtEnd()) {
    cursor.Skip();  // the ';'
    cursor.SkipWhitespace();
    const std::string name = Lowered(cursor.CollectUntil(";="));
    if (!cursor.AtEnd()) {
      // A name without '=' is dropped: in "a;b=1" only b is kept. The ';' stays unread for the
      // next round.
      if (cursor.Peek() == ';') continue;
      cursor.Skip();  // the '='
    }
    if (cursor.AtEnd()) break;
    std::string value;
    if (cursor.Peek() == '"') {
      value = CollectQuotedValue(cursor);
      (void)cursor.CollectUntil(";");  // what follows the closing quote is dropped
    } else {
      value = std::string(TrimTrailing(cursor.CollectUntil(";")));
      // Only an unquoted empty value is dropped here; a="" goes on and is stored as empty.
      if (value.empty()) continue;
    }
    if (name.empty() || !AllOf(name, IsTokenChar) || !AllOf(value, IsQuotedStringChar)) {
      continue;
    }
    bool known = false;
    for (const auto& parameter : result->mParameters) {
      known = known || parameter.first == name;
    }
    // The first of a name wins: Charset="UTF-8";charset=latin1 keeps UTF-8.
    if (!known) {
      result->mParameters.emplace_back(name, std::move(value));
    }
  }
  return result;
}

void ParsedMimeType::Essence(bqACString& aEssence) const {
  aEssence.AssignChars(mType.data(), mType.size());
  aEssence.AppendChar('/');
  aEssence.AppendChars(mSubtype.data(), mSubtype.size());
}

// An absent parameter and one stored with an empty value both give an empty aValue.
void ParsedMimeType::ParameterValue(const bqACString& aName, bqACString& aValue) const {
  const std::string name = Lowered(std::string_view(aName.Data(), aName.Length()));
  for (const auto& parameter : mParameters) {
    if (parameter.first == name) {
      aValue.AssignChars(parameter.second.data(), parameter.second.size());
      return;
    }
  }
  aValue.Truncate();
}

// The name is lowered to match those Parse() stored; the value keeps its case.
void ParsedMimeType::SetParameterValue(const bqACString& aName, const bqACString& aValue) {
  const std::string name = Lowered(std::string_view(aName.Data(), aName.Length()));
  std::string value(aValue.Data(), aValue.Length());
  for (auto& parameter : mParameters) {
    if (parameter.first == name) {
      parameter.second = std::move(value);
      return;
    }
  }
  mParameters.emplace_back(name, std::move(value));
}

}  // namespace halvane::net
