// Reading an origin-attributes pattern from its JSON text: one object whose members name the
// attributes to match. Members this pattern does not know are read and ignored, as a dictionary
// does; every read goes through one cursor with a nesting limit.
#include <stdint.h>

#include "extensions/permissions/bqIPrincipal.h"

namespace halvane::permissions {

namespace {

// Bounds the recursion of SkipValue, so nested input cannot use up the stack.
constexpr int kMaxDepth = 32;

// Reads forward only: a read that returns false may leave mPos part-way through a token, so the
// caller has to give up the whole text instead of trying another read. The view is not copied, and
// the text must outlive the cursor.
class JsonCursor {
 public:
  explicit JsonCursor(std::u16string_view aText) : mText(aText) {}

  void SkipSpace() {
    while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t' ||
                                   mText[mPos] == '\n' || mText[mPos] == '\r')) {
      ++mPos;
    }
  }
  bool AtEnd() const { return mPos >= mText.size(); }
  // Gives 0 at the end, which matches none of the characters the callers look for, so they need no
  // end check of their own.
  char16_t Peek() const { return AtEnd() ? 0 : mText[mPos]; }
  // Skips white space even when the character then does not match.
  bool Consume(char16_t aChar) {
    SkipSpace();
    if (Peek() != aChar) return false;
    ++mPos;
    return true;
  }
  // Unlike Consume it skips no white space, which matters for the second half of a surrogate pair:
  // it must follow the first directly.
  bool ConsumeWord(std::u16string_view aWord) {
    if (mText.substr(mPos, aWord.size()) != aWord) return false;
    mPos += aWord.size();
    return true;
  }

  // A string as UTF-8; escapes \uXXXX included (surrogate pairs joined, lone ones refused).
  bool ReadString(std::string& aOut) {
    aOut.clear();
    if (!Consume(u'"')) return false;
    while (!AtEnd()) {
      char16_t c = mText[mPos++];
      if (c == u'"') return true;
      // Tests the raw unit, so a bare line feed is refused while the escape \n still yields one.
      if (c < 0x20) return false;
      uint32_t cp = c;
      if (c == u'\\') {
        if (AtEnd()) return false;
        const char16_t e = mText[mPos++];
        switch (e) {
          case u'"':
            cp = '"';
            break;
          case u'\\':
            cp = '\\';
            break;
          case u'/':
            cp = '/';
            break;
          case u'b':
            cp = '\b';
            break;
          case u'f':
            cp = '\f';
            break;
          case u'n':
            cp = '\n';
            break;
          case u'r':
            cp = '\r';
            break;
          case u't':
            cp = '\t';
            break;
          case u'u':
            if (!ReadHex4(cp)) return false;
            break;
          default:
            return false;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        // Both halves must be written the same way: an escaped high surrogate needs an escaped low
        // one, a raw one needs a raw one.
        if (c == u'\\') {
          if (!ConsumeWord(u"\\u") || !ReadHex4(low)) return false;
        } else {
          if (AtEnd()) return false;
          low = mText[mPos++];
        }
        if (low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;
      }
      AppendUTF8(aOut, cp);
    }
    // The text ended before the closing quote.
    return false;
  }

  // A non-negative integer that fits 32 bits (a pattern's ids).
  bool ReadUint32(uint32_t& aValue) {
    SkipSpace();
    uint64_t value = 0;
    const size_t start = mPos;
    while (!AtEnd() && Peek() >= u'0' && Peek() <= u'9') {
      value = value * 10 + (Peek() - u'0');
      // Checked after each digit, so value stays far below the 64-bit limit however many digits
      // follow; 4294967295 passes and 4294967296 does not.
      if (value > UINT32_MAX) return false;
      ++mPos;
    }
    // Refuses a missing number, which includes "-1" since no digit comes first, and leading zeros:
    // "0" is accepted, "07" is not.
    if (mPos == start || (mPos - start > 1 && mText[start] == u'0')) return false;
    // Without this, "1.5" would be stored as 1 before the caller stumbled over the rest.
    if (Peek() == u'.' || Peek() == u'e' || Peek() == u'E') return false;
    aValue = uint32_t(value);
    return true;
  }

  // Steps over one value of whatever kind, calling itself for members and elements. InitFromJSON
  // starts at depth 1, so a value at depth 33 makes the text fail.
  bool SkipValue(int aDepth) {
    if (aDepth > kMaxDepth) return false;
    SkipSpace();
    const char16_t c = Peek();
    std::string ignored;
    if (c == u'"') return ReadString(ignored);
    if (c == u'{' || c == u'[') {
      const char16_t close = c == u'{' ? u'}' : u']';
      ++mPos;
      // Empty containers end here, because the loop below demands a value first and thereby also
      // refuses a trailing comma.
      if (Consume(close)) return true;
      do {
        if (c == u'{' && (!ReadString(ignored) || !Consume(u':'))) return false;
        if (!SkipValue(aDepth + 1)) return false;
      } while (Consume(u','));
      return Consume(close);
    }
    if (ConsumeWord(u"true") || ConsumeWord(u"false") || ConsumeWord(u"null")) return true;
    const size_t start = mPos;
    if (Peek() == u'-') ++mPos;
    while (!AtEnd() && ((Peek() >= u'0' && Peek() <= u'9') || Peek() == u'.' || Peek() == u'e' ||
                        Peek() == u'E' || Peek() == u'+' || Peek() == u'-')) {
      ++mPos;
    }
    // Needs at least one character, and more than a lone minus sign. The value is dropped, so its
    // form is not examined further.
    return mPos > start && !(mPos == start + 1 && mText[start] == u'-');
  }

 private:
  bool ReadHex4(uint32_t& aValue) {
    // Checked up front so that the loop can index without an end test.
    if (mPos + 4 > mText.size()) return false;
    aValue = 0;
    for (int i = 0; i < 4; ++i) {
      const char16_t h = mText[mPos++];
      aValue <<= 4;
      if (h >= u'0' && h <= u'9')
        aValue |= h - u'0';
      else if (h >= u'a' && h <= u'f')
        aValue |= h - u'a' + 10;
      else if (h >= u'A' && h <= u'F')
        aValue |= h - u'A' + 10;
      else
        return false;
    }
    return true;
  }
  // Expects a code point that is no surrogate, which ReadString ensures. For example, 0xE9 becomes
  // the two bytes C3 A9.
  static void AppendUTF8(std::string& aOut, uint32_t aCp) {
    if (aCp < 0x80) {
      aOut += char(aCp);
    } else if (aCp < 0x800) {
      aOut += char(0xC0 | (aCp >> 6));
      aOut += char(0x80 | (aCp & 0x3F));
    } else if (aCp < 0x10000) {
      aOut += char(0xE0 | (aCp >> 12));
      aOut += char(0x80 | ((aCp >> 6) & 0x3F));
      aOut += char(0x80 | (aCp & 0x3F));
    } else {
      aOut += char(0xF0 | (aCp >> 18));
      aOut += char(0x80 | ((aCp >> 12) & 0x3F));
      aOut += char(0x80 | ((aCp >> 6) & 0x3F));
      aOut += char(0x80 | (aCp & 0x3F));
    }
  }

  std::u16string_view mText;
  size_t mPos = 0;
};

}  // namespace

// Starts from a default pattern, so nothing of an earlier one survives. On false the members read
// up to the error may already be set, and the pattern must not be used.
bool OriginAttributesPattern::InitFromJSON(std::u16string_view aJSON) {
  *this = OriginAttributesPattern();
  JsonCursor cursor(aJSON);
  if (!cursor.Consume(u'{')) return false;
  if (!cursor.Consume(u'}')) {
    do {
      std::string name;
      if (!cursor.ReadString(name) || !cursor.Consume(u':')) return false;
      bool ok;
      // Names are compared after their escapes are decoded. If a name is repeated, the later value
      // replaces the earlier one.
      if (name == "userContextId") {
        ok = cursor.ReadUint32(mUserContextId);
        // The flag keeps an attribute given as 0 or "" apart from one that was not given.
        mHasUserContextId = true;
      } else if (name == "privateBrowsingId") {
        ok = cursor.ReadUint32(mPrivateBrowsingId);
        mHasPrivateBrowsingId = true;
      } else if (name == "firstPartyDomain") {
        cursor.SkipSpace();
        ok = cursor.ReadString(mFirstPartyDomain);
        mHasFirstPartyDomain = true;
      } else if (name == "partitionKey") {
        cursor.SkipSpace();
        ok = cursor.ReadString(mPartitionKey);
        mHasPartitionKey = true;
      } else {
        ok = cursor.SkipValue(1);
      }
      if (!ok) return false;
    } while (cursor.Consume(u','));
    if (!cursor.Consume(u'}')) return false;
  }
  // Only white space may follow the closing brace.
  cursor.SkipSpace();
  return cursor.AtEnd();
}

}  // namespace halvane::permissions
