/*
 * Translates between JSON text and SQLite's binary JSONB form, and supplies the SQL functions
 * jsonb, json and octet_length to SQLite libraries older than 3.45.0. Encoder checks the text and
 * writes JSONB in a single pass; Decode walks the elements recursively through ReadHeader and
 * writes text. The SQL functions are thin wrappers that pick a direction by the type of their
 * argument and raise "malformed JSON" when either side refuses the input. Numbers and string
 * bodies are carried over as spelled, without being evaluated.
 */
#include "toolkit/components/kvstore/skv/SkvJsonb.h"

#include <sqlite3.h>
#include <stdint.h>

namespace halvane::skv {

namespace {

// The low four bits of an element's first byte. The values belong to the stored format, and Decode
// relies on the text types 7 to 10 being consecutive when it checks object keys.
enum JsonbType : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt = 3,
  kInt5 = 4,
  kFloat = 5,
  kFloat5 = 6,
  kText = 7,
  kTextJ = 8,
  kText5 = 9,
  kTextRaw = 10,
  kArray = 11,
  kObject = 12,
};

// Shared by Encoder and Decode, which both count the outermost value as depth 0, so nesting that
// one accepts is not too deep for the other. It also bounds their recursion.
constexpr int kMaxDepth = 1000;

// The header of an element whose payload has aSize bytes, in the smallest form.
void AppendHeader(std::string* aOut, uint8_t aType, uint64_t aSize) {
  // The high four bits hold the size itself up to 11, and the codes 12 to 15 announce a size field
  // of 1, 2, 4 or 8 bytes. A text of 5 bytes gets the single byte 0x57.
  if (aSize <= 11) {
    aOut->push_back(static_cast<char>((aSize << 4) | aType));
    return;
  }
  int bytes = aSize <= 0xFF ? 1 : aSize <= 0xFFFF ? 2 : aSize <= 0xFFFFFFFFu ? 4 : 8;
  const uint8_t code = bytes == 1 ? 12 : bytes == 2 ? 13 : bytes == 4 ? 14 : 15;
  aOut->push_back(static_cast<char>((code << 4) | aType));
  // The size follows with its highest byte first, as ReadHeader expects. A text of 300 bytes gets
  // 0xD7 0x01 0x2C.
  for (int i = bytes - 1; i >= 0; --i) aOut->push_back(static_cast<char>((aSize >> (8 * i)) & 0xFF));
}

// A strict JSON text reader that writes JSONB as it goes. Containers are written with a
// placeholder header and patched once their size is known.
class Encoder {
 public:
  Encoder(std::string_view aText, std::string* aOut) : mText(aText), mOut(aOut) {}

  // Accepts exactly one value with optional blanks around it. The final comparison is what refuses
  // leftovers such as the second digit of "01" or the x of "truex", which the value readers simply
  // stop at.
  bool Run() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    return mPos == mText.size();
  }

 private:
  void SkipSpace() {
    while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t' ||
                                   mText[mPos] == '\n' || mText[mPos] == '\r')) {
      ++mPos;
    }
  }
  bool Literal(std::string_view aWord) {
    // Near the end of the text substr returns fewer characters, so a cut-off word like "tru"
    // compares unequal instead of reading too far.
    if (mText.substr(mPos, aWord.size()) != aWord) return false;
    mPos += aWord.size();
    return true;
  }
  bool Value(int aDepth) {
    // The position test refuses empty text and a missing value, and lets the code below read
    // mText[mPos] freely.
    if (aDepth > kMaxDepth || mPos >= mText.size()) return false;
    const char c = mText[mPos];
    if (c == '{' || c == '[') return Container(aDepth, c == '{');
    if (c == '"') return String();
    if (c == 't') return Literal("true") && (AppendHeader(mOut, kTrue, 0), true);
    if (c == 'f') return Literal("false") && (AppendHeader(mOut, kFalse, 0), true);
    if (c == 'n') return Literal("null") && (AppendHeader(mOut, kNull, 0), true);
    // Whatever starts no other value is tried as a number, and Number refuses it unless it begins
    // with a digit or a minus sign followed by one.
    return Number();
  }
  bool Number() {
    const size_t start = mPos;
    bool isFloat = false;
    if (mPos < mText.size() && mText[mPos] == '-') ++mPos;
    if (mPos >= mText.size() || !IsDigit(mText[mPos])) return false;
    // A leading zero stands alone, so in "012" the number ends after the 0 and the caller then
    // fails on the 1.
    if (mText[mPos] == '0') {
      ++mPos;
    } else {
      while (mPos < mText.size() && IsDigit(mText[mPos])) ++mPos;
    }
    if (mPos < mText.size() && mText[mPos] == '.') {
      isFloat = true;
      ++mPos;
      // At least one digit must follow the point, and likewise the exponent mark below, so "1."
      // and "1e" are refused.
      if (mPos >= mText.size() || !IsDigit(mText[mPos])) return false;
      while (mPos < mText.size() && IsDigit(mText[mPos])) ++mPos;
    }
    if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
      isFloat = true;
      ++mPos;
      if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) ++mPos;
      if (mPos >= mText.size() || !IsDigit(mText[mPos])) return false;
      while (mPos < mText.size() && IsDigit(mText[mPos])) ++mPos;
    }
    const std::string_view number = mText.substr(start, mPos - start);
    // The payload is the number's own text: "-3" becomes 0x23 0x2D 0x33, and 1.50 keeps its last
    // zero. A point or an exponent makes it a float, so 1e5 is one too.
    AppendHeader(mOut, isFloat ? kFloat : kInt, number.size());
    mOut->append(number);
    return true;
  }
  // Checks the escapes but does not decode them. The body is stored as it stands between the
  // quotes, and the type records whether it holds any escape.
  bool String() {
    ++mPos;  // the opening quote
    const size_t start = mPos;
    bool escaped = false;
    while (mPos < mText.size() && mText[mPos] != '"') {
      const unsigned char c = static_cast<unsigned char>(mText[mPos]);
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        // Steps onto the escaped character, so that the quote in \" is not taken for the end of
        // the string.
        if (++mPos >= mText.size()) return false;
        const char e = mText[mPos];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (mPos + i >= mText.size() || !IsHex(mText[mPos + i])) return false;
          }
          // Moves to the last of the four hex digits; the shared step at the end of the loop then
          // goes past it.
          mPos += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++mPos;
    }
    if (mPos >= mText.size()) return false;
    const std::string_view body = mText.substr(start, mPos - start);
    ++mPos;  // the closing quote
    AppendHeader(mOut, escaped ? kTextJ : kText, body.size());
    mOut->append(body);
    return true;
  }
  // JSONB puts the size before the content, so the members are gathered in a separate buffer and
  // the header is written once their total is known. For [1,2] the payload is 13 31 13 32 in hex,
  // four bytes, and the array becomes 4B 13 31 13 32.
  bool Container(int aDepth, bool aObject) {
    ++mPos;
    std::string payload;
    std::string* outer = mOut;
    // While the members are read, String and Value append to the payload through mOut. It has to
    // point back to the outer buffer before the return, since payload dies with this call.
    mOut = &payload;
    SkipSpace();
    const char close = aObject ? '}' : ']';
    bool ok = true;
    // The closing bracket is looked for without a value before it only here, ahead of the first
    // member. After a comma a member must follow, so [1,] fails.
    if (mPos < mText.size() && mText[mPos] == close) {
      ++mPos;
    } else {
      for (;;) {
        if (aObject) {
          if (mPos >= mText.size() || mText[mPos] != '"' || !String()) {
            ok = false;
            break;
          }
          SkipSpace();
          if (mPos >= mText.size() || mText[mPos] != ':') {
            ok = false;
            break;
          }
          ++mPos;
          SkipSpace();
        }
        if (!Value(aDepth + 1)) {
          ok = false;
          break;
        }
        SkipSpace();
        if (mPos < mText.size() && mText[mPos] == ',') {
          ++mPos;
          SkipSpace();
          continue;
        }
        if (mPos < mText.size() && mText[mPos] == close) {
          ++mPos;
          break;
        }
        ok = false;
        break;
      }
    }
    mOut = outer;
    if (!ok) return false;
    AppendHeader(mOut, aObject ? kObject : kArray, payload.size());
    mOut->append(payload);
    return true;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view mText;
  std::string* mOut;
  size_t mPos = 0;
};

// Reads one element's header at aPos: its type, where its payload starts and how long it is.
bool ReadHeader(std::string_view aBlob, size_t aPos, uint8_t* aType, size_t* aPayload,
                uint64_t* aSize) {
  // aPos is now inside the blob, so the subtraction below cannot wrap around.
  if (aPos >= aBlob.size()) return false;
  const uint8_t first = static_cast<uint8_t>(aBlob[aPos]);
  *aType = first & 0x0F;
  const uint8_t code = first >> 4;
  // A size field wider than needed is accepted as well: C7 05 means the same five bytes of text as
  // 57.
  size_t extra = code <= 11 ? 0 : code == 12 ? 1 : code == 13 ? 2 : code == 14 ? 4 : 8;
  if (aBlob.size() - aPos - 1 < extra) return false;
  uint64_t size = code <= 11 ? code : 0;
  for (size_t i = 0; i < extra; ++i) size = (size << 8) | static_cast<uint8_t>(aBlob[aPos + 1 + i]);
  *aPayload = aPos + 1 + extra;
  // Compared with the bytes that remain rather than added to the start, because an eight-byte size
  // could overflow the sum.
  if (size > aBlob.size() - *aPayload) return false;
  *aSize = size;
  return true;
}

// Writes the element at aPos as text and sets aEnd to the position just after it, so that the
// caller can go on there or check that nothing follows. On failure aOut may already hold part of
// the text, which is why callers that keep their output pass a local string.
bool Decode(std::string_view aBlob, size_t aPos, size_t* aEnd, std::string* aOut, int aDepth) {
  uint8_t type;
  size_t payload;
  uint64_t size;
  if (aDepth > kMaxDepth || !ReadHeader(aBlob, aPos, &type, &payload, &size)) return false;
  const std::string_view body = aBlob.substr(payload, size_t(size));
  *aEnd = payload + size_t(size);
  switch (type) {
    // These types have no content, so a payload of any length makes the element invalid.
    case kNull: aOut->append("null"); return size == 0;
    case kTrue: aOut->append("true"); return size == 0;
    case kFalse: aOut->append("false"); return size == 0;
    case kInt:
    case kFloat:
      if (body.empty()) return false;
      aOut->append(body);
      return true;
    // Encoder stores these bodies in the form they had between the quotes of the JSON text, so
    // they are copied back without escaping them a second time.
    case kText:
    case kTextJ:
      aOut->push_back('"');
      aOut->append(body);
      aOut->push_back('"');
      return true;
    // Raw text holds its characters unescaped, so the escaping happens here. Encoder does not
    // write this type, but a blob may contain it.
    case kTextRaw:
      aOut->push_back('"');
      for (char c : body) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          aOut->push_back('\\');
          aOut->push_back(c);
        } else if (u < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          aOut->append("\\u00");
          aOut->push_back(kHex[u >> 4]);
          aOut->push_back(kHex[u & 15]);
        } else {
          aOut->push_back(c);
        }
      }
      aOut->push_back('"');
      return true;
    case kArray:
    case kObject: {
      aOut->push_back(type == kArray ? '[' : '{');
      size_t pos = payload;
      bool first = true;
      // Object members lie in a flat row of key, value, key, value; wantKey tells which one comes
      // next. {"a":1} is 4C 17 61 13 31 in hex, where 17 61 is the key and 13 31 the value.
      bool wantKey = type == kObject;
      // Every header takes at least one byte, so pos grows with each element and the loop ends.
      while (pos < *aEnd) {
        if (!first) aOut->push_back(wantKey || type == kArray ? ',' : ':');
        // Cut at the end of this container, so that a child whose size reaches beyond its parent
        // is refused. The positions still count from the start of the whole blob.
        const std::string_view inner = aBlob.substr(0, *aEnd);
        size_t next;
        if (wantKey) {
          uint8_t keyType;
          size_t keyPayload;
          uint64_t keySize;
          // A look ahead at the header alone: Decode would accept any type here, but a JSON key
          // must be a string.
          if (!ReadHeader(inner, pos, &keyType, &keyPayload, &keySize) || keyType < kText ||
              keyType > kTextRaw || keyType == kText5) {
            return false;
          }
        }
        if (!Decode(inner, pos, &next, aOut, aDepth + 1)) return false;
        pos = next;
        first = false;
        if (type == kObject) wantKey = !wantKey;
      }
      if (type == kObject && !wantKey) return false;  // a key without its value
      aOut->push_back(type == kArray ? ']' : '}');
      return true;
    }
    default: return false;  // the JSON5 forms are never written by this store
  }
}

// Implements jsonb(X). Each break leads to the error at the end, while the successful paths return
// before it.
void JsonbFunction(sqlite3_context* aContext, int, sqlite3_value** aArgs) {
  sqlite3_value* arg = aArgs[0];
  switch (sqlite3_value_type(arg)) {
    case SQLITE_NULL: sqlite3_result_null(aContext); return;
    case SQLITE_BLOB: {
      const std::string_view blob(static_cast<const char*>(sqlite3_value_blob(arg)),
                                  size_t(sqlite3_value_bytes(arg)));
      std::string text;
      size_t end;
      // The decoded text is thrown away; the walk serves to check the blob, which is then returned
      // unchanged.
      if (!Decode(blob, 0, &end, &text, 0) || end != blob.size()) break;
      sqlite3_result_blob(aContext, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
      return;
    }
    // SQL numbers come here too and are read through their text form, so jsonb(5) gives the JSONB
    // integer 5.
    default: {
      const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(arg)),
                                  size_t(sqlite3_value_bytes(arg)));
      std::string out;
      if (!JsonTextToJsonb(text, &out)) break;
      // SQLite has to make its own copy, as out is destroyed on return.
      sqlite3_result_blob64(aContext, out.data(), out.size(), SQLITE_TRANSIENT);
      return;
    }
  }
  sqlite3_result_error(aContext, "malformed JSON", -1);
}

// Implements json(X) for both forms, so that a query can read a JSONB column as text through it.
void JsonFunction(sqlite3_context* aContext, int, sqlite3_value** aArgs) {
  sqlite3_value* arg = aArgs[0];
  std::string out;
  switch (sqlite3_value_type(arg)) {
    case SQLITE_NULL: sqlite3_result_null(aContext); return;
    case SQLITE_BLOB: {
      const std::string_view blob(static_cast<const char*>(sqlite3_value_blob(arg)),
                                  size_t(sqlite3_value_bytes(arg)));
      size_t end;
      if (!Decode(blob, 0, &end, &out, 0) || end != blob.size()) break;
      sqlite3_result_text64(aContext, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
    default: {
      const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(arg)),
                                  size_t(sqlite3_value_bytes(arg)));
      std::string blob;
      size_t end;
      // Going through JSONB and back checks the text and drops its blanks: [ 1.50 , "a" ] becomes
      // [1.50,"a"]. The end needs no test, because Encoder has just written exactly one element.
      if (!JsonTextToJsonb(text, &blob) || !Decode(blob, 0, &end, &out, 0)) break;
      sqlite3_result_text64(aContext, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
  }
  sqlite3_result_error(aContext, "malformed JSON", -1);
}

// Counts bytes, not characters: a text of one é gives 2 in UTF-8. NULL stays NULL.
void OctetLengthFunction(sqlite3_context* aContext, int, sqlite3_value** aArgs) {
  sqlite3_value* arg = aArgs[0];
  switch (sqlite3_value_type(arg)) {
    case SQLITE_NULL: sqlite3_result_null(aContext); return;
    case SQLITE_BLOB: sqlite3_result_int64(aContext, sqlite3_value_bytes(arg)); return;
    default:
      // Numbers count the bytes of their text form.
      (void)sqlite3_value_text(arg);
      sqlite3_result_int64(aContext, sqlite3_value_bytes(arg));
      return;
  }
}

}  // namespace

bool JsonTextToJsonb(std::string_view aText, std::string* aOut) {
  std::string out;
  // Encodes into a local string first, so aOut is extended only on success and keeps what it
  // already held.
  if (!Encoder(aText, &out).Run()) return false;
  aOut->append(out);
  return true;
}

bool JsonbToJsonText(std::string_view aBlob, std::string* aOut) {
  size_t end;
  std::string out;
  // The blob must be a single element that fills it completely; bytes after it are refused.
  if (!Decode(aBlob, 0, &end, &out, 0) || end != aBlob.size()) return false;
  aOut->append(out);
  return true;
}

int RegisterJsonFunctions(sqlite3* aDb) {
  // From 3.45.0 on SQLite has all three functions itself, and its own are used. On an older
  // library the json registered here replaces a built-in one that does not know JSONB.
  if (sqlite3_libversion_number() >= 3045000) return SQLITE_OK;
  // Deterministic lets SQLite reuse results and accept the functions in indexes; innocuous allows
  // them in views and triggers even where the schema is not trusted.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rv = sqlite3_create_function_v2(aDb, "jsonb", 1, flags, nullptr, JsonbFunction, nullptr,
                                      nullptr, nullptr);
  // SQLite keeps functions per connection, so this has to run on each one before its first query
  // that uses them. The first failure skips the rest and its code is returned.
  if (rv == SQLITE_OK) {
    rv = sqlite3_create_function_v2(aDb, "json", 1, flags, nullptr, JsonFunction, nullptr,
                                    nullptr, nullptr);
  }
  if (rv == SQLITE_OK) {
    rv = sqlite3_create_function_v2(aDb, "octet_length", 1, flags, nullptr, OctetLengthFunction,
                                    nullptr, nullptr, nullptr);
  }
  return rv;
}

}  // namespace halvane::skv
