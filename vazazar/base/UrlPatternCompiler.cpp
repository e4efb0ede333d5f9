/*
 * Compiles URL patterns into one regular expression per URL component and prepares URLs for
 * matching. A pattern string is tokenized leniently and split into an Init by a state machine, and
 * ProcessInit merges in the base URL. Each field is then tokenized strictly, parsed into parts
 * whose literal text goes through the component's encoder, and written out as an expression and a
 * normalised pattern string. The protocol must be compiled before the pathname, because whether it
 * matches a special scheme picks the pathname's encoder and options. ProcessMatchInput yields the
 * component strings of a URL for the match side.
 */
#include "vazazar/base/UrlPatternCompiler.h"

#include <unicode/uchar.h>

#include <set>
#include <utility>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::companion::urlpattern {

// Maps a component to its field so that loops can run over component numbers. Hash leaves the
// switch and uses the final return, which also gives every path a result.
std::optional<std::string>& Init::Field(Component aComponent) {
  switch (aComponent) {
    case Component::Protocol:
      return protocol;
    case Component::Username:
      return username;
    case Component::Password:
      return password;
    case Component::Hostname:
      return hostname;
    case Component::Port:
      return port;
    case Component::Pathname:
      return pathname;
    case Component::Search:
      return search;
    case Component::Hash:
      break;
  }
  return hash;
}

// Casts const away only to share the switch; the other version changes nothing, and the result is
// const again.
const std::optional<std::string>& Init::Field(Component aComponent) const {
  return const_cast<Init*>(this)->Field(aComponent);
}

namespace {

using CodePoints = std::u32string;

// ---- Text helpers ----

CodePoints Decode(std::string_view aText) {
  // Decodes UTF-8 without ever failing: bytes that form no valid code point become U+FFFD. Token
  // positions and lengths below therefore count code points, not bytes.
  CodePoints out;
  out.reserve(aText.size());
  size_t i = 0;
  while (i < aText.size()) {
    const unsigned char lead = static_cast<unsigned char>(aText[i]);
    char32_t cp = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      cp = lead;
    } else {
      // The lead byte sets the number of continuation bytes: C2-DF one, E0-EF two, F0-F4 three.
      // C0, C1 and stray continuation bytes get none and end as U+FFFD.
      size_t need = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
      // The test for two bytes above also catches F5 to FF, which start no sequence.
      if (lead >= 0xF5) need = 0;
      char32_t value = need == 3 ? lead & 0x07 : need == 2 ? lead & 0x0F : lead & 0x1F;
      size_t k = 1;
      for (; k <= need && i + k < aText.size(); ++k) {
        const unsigned char next = static_cast<unsigned char>(aText[i + k]);
        if ((next & 0xC0) != 0x80) break;
        value = (value << 6) | (next & 0x3F);
      }
      // k ends one past the last good byte, so a cut sequence is skipped as a unit: for E2 82 41
      // the loop stops at k = 2, the first two bytes give a single U+FFFD, and 41 is then read as
      // 'A'.
      if (need > 0 && k == need + 1) {
        // Rejects values written with more bytes than they need, such as E0 80 AF for '/', and
        // surrogates, which are not characters. Such a sequence is replaced as a whole.
        const bool overlong = (need == 2 && value < 0x800) || (need == 3 && value < 0x10000);
        const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        if (!overlong && !surrogate && value <= 0x10FFFF) {
          cp = value;
          length = need + 1;
        } else {
          length = k;
        }
      } else {
        length = k > 1 ? k : 1;
      }
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Does no range check; what Decode produces is always in range. U+00E9 takes the second branch and
// gives C3 A9.
void AppendUTF8(std::string& aOut, char32_t aCp) {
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

// Covers the range from aStart up to but not including aEnd. The end is clamped to the text, and a
// start at or past it gives an empty string.
std::string Encode(const CodePoints& aText, size_t aStart = 0, size_t aEnd = CodePoints::npos) {
  std::string out;
  aEnd = std::min(aEnd, aText.size());
  for (size_t i = aStart; i < aEnd; ++i) AppendUTF8(out, aText[i]);
  return out;
}

bool IsASCIIDigit(char32_t aCp) { return aCp >= '0' && aCp <= '9'; }
// Setting bit 0x20 folds capitals onto small letters, so one range test serves both.
bool IsASCIIAlpha(char32_t aCp) { return (aCp | 0x20) >= 'a' && (aCp | 0x20) <= 'z'; }

std::string ASCIILower(std::string aText) {
  for (char& c : aText) {
    if (c >= 'A' && c <= 'Z') c = char(c + 0x20);
  }
  return aText;
}

// Digits may not come first, so a name written in a pattern can never equal one of the numbers
// that PatternParser gives to unnamed groups. The joiners U+200C and U+200D are likewise accepted
// only after the first code point.
bool IsValidNameCodePoint(char32_t aCp, bool aFirst) {
  if (aCp == '$' || aCp == '_') return true;
  if (aCp < 0x80) {
    return IsASCIIAlpha(aCp) || (!aFirst && IsASCIIDigit(aCp));
  }
  if (!aFirst && (aCp == 0x200C || aCp == 0x200D)) return true;
  return u_hasBinaryProperty(UChar32(aCp), aFirst ? UCHAR_ID_START : UCHAR_ID_CONTINUE);
}

// ---- Percent-encoding (the URL Standard's sets) ----

enum class EncodeSet : uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside 0x20-0x7E are encoded in every set, so non-ASCII characters always are. '%' is in
// none of the sets, which keeps escapes already in the text from being encoded twice.
bool InSet(unsigned char aByte, EncodeSet aSet) {
  if (aByte < 0x20 || aByte > 0x7E) return true;
  auto any = [aByte](const char* aChars) {
    for (const char* c = aChars; *c; ++c) {
      if (static_cast<unsigned char>(*c) == aByte) return true;
    }
    return false;
  };
  switch (aSet) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Tests the UTF-8 bytes one by one: U+00E9 becomes "%C3%A9".
void PercentEncodeInto(std::string& aOut, char32_t aCp, EncodeSet aSet) {
  std::string bytes;
  AppendUTF8(bytes, aCp);
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    if (InSet(b, aSet)) {
      aOut += '%';
      aOut += kHex[b >> 4];
      aOut += kHex[b & 0xF];
    } else {
      aOut += char(b);
    }
  }
}

// Goes through Decode, so ill-formed input comes out as an escaped U+FFFD, "%EF%BF%BD".
std::string PercentEncode(std::string_view aValue, EncodeSet aSet) {
  std::string out;
  for (char32_t cp : Decode(aValue)) PercentEncodeInto(out, cp, aSet);
  return out;
}

// ---- The tree's URL parser ----

struct ParsedURL {
  // The port is empty when the URL has none, and an IPv6 host carries its brackets, as hostname
  // patterns write it.
  std::string scheme, username, password, host, port, path, query, fragment;
  bool hasHost = false;
  bool opaquePath = false;
};

std::string Text(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

// aBase serves only as a flag: the base is parsed again from aBaseSpec, so both must come from the
// same string. Returns nothing when either text fails to parse.
std::optional<ParsedURL> ParseURL(std::string_view aSpec, const ParsedURL* aBase,
                                  std::string_view aBaseSpec) {
  bqCOMPtr<bqIURI> base;
  if (aBase) {
    bqCString baseSpec(aBaseSpec.data(), uint32_t(aBaseSpec.size()));
    if (BQ_FAILED(BQ_NewURI(getter_AddRefs(base), baseSpec))) return std::nullopt;
  }
  bqCOMPtr<bqIURI> uri;
  bqCString spec(aSpec.data(), uint32_t(aSpec.size()));
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec, nullptr, base))) return std::nullopt;
  ParsedURL out;
  bqCString text;
  if (BQ_FAILED(uri->GetScheme(text))) return std::nullopt;
  out.scheme = Text(text);
  // From here on a getter that fails leaves its field empty instead of failing the whole parse, as
  // a URL may lack these components.
  if (BQ_SUCCEEDED(uri->GetUsername(text))) out.username = Text(text);
  if (BQ_SUCCEEDED(uri->GetPassword(text))) out.password = Text(text);
  if (BQ_SUCCEEDED(uri->GetAsciiHost(text))) {
    out.host = Text(text);
    out.hasHost = true;
    // A host with a colon is an IPv6 address, and the brackets are put on here to agree with the
    // patterns.
    if (out.host.find(':') != std::string::npos) out.host = "[" + out.host + "]";
  }
  int32_t port = -1;
  if (BQ_SUCCEEDED(uri->GetPort(&port)) && port >= 0) out.port = std::to_string(port);
  if (BQ_SUCCEEDED(uri->GetFilePath(text))) out.path = Text(text);
  if (BQ_SUCCEEDED(uri->GetQuery(text))) out.query = Text(text);
  if (BQ_SUCCEEDED(uri->GetRef(text))) out.fragment = Text(text);
  // Opaque means a scheme that is not special, no host, and a path that does not start with '/'.
  // ProcessInit resolves no relative pathname against such a base, as there is no directory to
  // resolve it in.
  out.opaquePath = !halvane::net::IsSpecialScheme(bqCString(out.scheme.c_str())) &&
                   (out.path.empty() || out.path[0] != '/') && !out.hasHost;
  return out;
}

// ---- Canonicalisation of the components ----

using Encoder = bool (*)(std::string_view aValue, std::string* aOut);

// Both the literal test in IsSpecial and the pattern test in MatchesSpecialScheme go through this
// list.
constexpr const char* kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

bool IsSpecial(std::string_view aScheme) {
  for (const char* scheme : kSpecialSchemes) {
    if (aScheme == scheme) return true;
  }
  return false;
}

// Null for "file" as well as for schemes that are not special, so a port given with them is kept.
const char* DefaultPort(std::string_view aScheme) {
  if (aScheme == "http" || aScheme == "ws") return "80";
  if (aScheme == "https" || aScheme == "wss") return "443";
  if (aScheme == "ftp") return "21";
  return nullptr;
}

// Like the other encoders, this returns false for text its component cannot hold, and it must
// accept empty text, because PatternParser also encodes the empty prefix and suffix of a group.
bool CanonicalizeProtocol(std::string_view aValue, std::string* aOut) {
  if (aValue.empty()) {
    aOut->clear();
    return true;
  }
  if (!halvane::net::IsValidSchemeText(aValue.data(), uint32_t(aValue.size()))) return false;
  *aOut = ASCIILower(std::string(aValue));
  return true;
}

// Cannot fail, which is why ProcessInit ignores the result.
bool CanonicalizeUserinfo(std::string_view aValue, std::string* aOut) {
  *aOut = PercentEncode(aValue, EncodeSet::Userinfo);
  return true;
}

// '%' is not listed: an opaque host keeps it, and for other hosts CanonicalizeHost checks the
// escapes itself.
bool IsForbiddenHostCodePoint(char32_t aCp) {
  switch (aCp) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The host state of the URL parser with a hostname override, over a special (or, with
// aOpaque, a non-special) URL.
bool CanonicalizeHost(std::string_view aValue, bool aOpaque, std::string* aOut) {
  // Three kinds of host part ways below: a bracketed one goes to ParseBracketedHost, an opaque one
  // is only percent-encoded, and any other goes through the full URL parser, which may change its
  // spelling.
  if (aValue.empty()) {
    aOut->clear();
    return true;
  }
  const CodePoints input = Decode(aValue);
  CodePoints buffer;
  // Colons are accepted only between brackets, so "[::1]" gets through this loop and "a:80" fails.
  bool insideBrackets = false;
  for (char32_t cp : input) {
    if (cp == '\t' || cp == '\n' || cp == '\r') continue;  // the parser strips these
    if (cp == ':' && !insideBrackets) {
      return false;  // a port has no place in a hostname
    }
    // The host ends at the first delimiter and the rest is dropped: "a.b/x" gives "a.b". A
    // backslash counts as a slash only when the host is not opaque.
    if (cp == '/' || cp == '?' || cp == '#' || (!aOpaque && cp == '\\')) break;
    if (cp == '[') insideBrackets = true;
    if (cp == ']') insideBrackets = false;
    buffer.push_back(cp);
  }
  if (buffer.empty()) return aOpaque;
  const std::string host = Encode(buffer);
  if (buffer[0] == '[') {
    if (buffer.back() != ']') return false;
    bqCString result;
    if (BQ_FAILED(halvane::net::ParseBracketedHost(bqCString(host.c_str()), result))) return false;
    *aOut = ASCIILower(Text(result));
    return true;
  }
  if (aOpaque) {
    std::string out;
    for (char32_t cp : buffer) {
      if (IsForbiddenHostCodePoint(cp)) return false;
      PercentEncodeInto(out, cp, EncodeSet::C0Control);
    }
    *aOut = std::move(out);
    return true;
  }
  auto isHex = [](char32_t aCp) {
    return IsASCIIDigit(aCp) || ((aCp | 0x20) >= 'a' && (aCp | 0x20) <= 'f');
  };
  for (size_t i = 0; i < buffer.size(); ++i) {
    const char32_t cp = buffer[i];
    // Checked before the URL is put together, because an '@' in the text would change which part
    // of that URL is the host.
    if (IsForbiddenHostCodePoint(cp) || cp < 0x20 || cp == 0x7F) return false;
    // An escape may decode into an allowed code point (the parser decides); a bare "%" stays
    // a forbidden one.
    if (cp == '%' && (i + 2 >= buffer.size() || !isHex(buffer[i + 1]) || !isHex(buffer[i + 2]))) {
      return false;
    }
  }
  // Wrapping the host in a URL with a special scheme gives it the same form as the host of a URL
  // that is being matched.
  std::optional<ParsedURL> url = ParseURL("https://" + host + "/", nullptr, "");
  if (!url || !url->hasHost || url->host.empty()) return false;
  *aOut = url->host;
  return true;
}

// The form used for pattern text, which treats the host as that of a special URL.
bool CanonicalizeHostname(std::string_view aValue, std::string* aOut) {
  return CanonicalizeHost(aValue, false, aOut);
}

// An empty protocol counts as special here; only a known non-special one gives an opaque host.
bool CanonicalizeHostnameFor(std::string_view aValue, std::string_view aProtocol,
                             std::string* aOut) {
  return CanonicalizeHost(aValue, !aProtocol.empty() && !IsSpecial(aProtocol), aOut);
}

// The literal text of an IPv6 pattern comes in pieces around its groups, such as "[" and "]",
// which are no complete addresses. So only the characters are checked: hex digits, colons and
// brackets.
bool CanonicalizeIPv6Hostname(std::string_view aValue, std::string* aOut) {
  std::string out;
  for (char c : aValue) {
    const bool hex = IsASCIIDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    if (!hex && c != '[' && c != ']' && c != ':') return false;
    out += (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c;
  }
  *aOut = std::move(out);
  return true;
}

// The port state of the URL parser with a port override: digits up to the first other code
// point, the scheme's default port giving the empty port.
bool CanonicalizePortFor(std::string_view aValue, std::string_view aProtocol, std::string* aOut) {
  if (aValue.empty()) {
    aOut->clear();
    return true;
  }
  std::string digits;
  for (char c : aValue) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (!IsASCIIDigit(c)) break;
    digits += c;
  }
  if (digits.empty()) return false;
  uint32_t port = 0;
  for (char c : digits) {
    port = port * 10 + uint32_t(c - '0');
    // Testing inside the loop stops a long run of digits before the 32-bit value could wrap.
    if (port > 65535) return false;
  }
  // Printing the number again drops leading zeros: "0080" becomes "80", which for "http" is the
  // default and gives the empty port.
  const std::string text = std::to_string(port);
  const char* defaultPort = DefaultPort(aProtocol);
  *aOut = defaultPort && text == defaultPort ? std::string() : text;
  return true;
}

// No protocol is passed, so a default port stays as written. UrlPattern::Create blanks it
// beforehand when the protocol is a plain special scheme.
bool CanonicalizePort(std::string_view aValue, std::string* aOut) {
  return CanonicalizePortFor(aValue, "", aOut);
}

// A dot may also be written "%2e", in either case; IsDoubleDot accepts the mixed spellings too.
bool IsSingleDot(std::string_view aSegment) {
  return aSegment == "." || ASCIILower(std::string(aSegment)) == "%2e";
}

bool IsDoubleDot(std::string_view aSegment) {
  const std::string lower = ASCIILower(std::string(aSegment));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path state of a special URL with a path override.
std::string ParseSpecialPath(std::string_view aValue) {
  // Resolves dot segments while splitting at slashes and backslashes: for "/a/../b" it pushes "a",
  // drops it at "..", pushes "b" and returns "/b".
  std::vector<std::string> segments;
  std::string buffer;
  const CodePoints input = Decode(aValue);
  size_t i = 0;
  if (!input.empty() && (input[0] == '/' || input[0] == '\\')) i = 1;
  for (;; ++i) {
    const bool end = i >= input.size();
    const char32_t cp = end ? 0 : input[i];
    if (!end && (cp == '\t' || cp == '\n' || cp == '\r')) continue;
    if (end || cp == '/' || cp == '\\') {
      const bool slash = !end;
      if (IsDoubleDot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, so that the path keeps its final
        // slash: "/a/.." gives "/" and "/a/." gives "/a/".
        if (!slash) segments.emplace_back();
      } else if (IsSingleDot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    PercentEncodeInto(buffer, cp, EncodeSet::Path);
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out;
}

// Text without a leading slash is a piece from inside a path. The "/-" put in front keeps
// ParseSpecialPath from adding a slash to it or from reading its start as a dot segment, and is
// cut off again afterwards: "b/c" is parsed as "/-b/c" and comes back as "b/c".
bool CanonicalizePathname(std::string_view aValue, std::string* aOut) {
  if (aValue.empty()) {
    aOut->clear();
    return true;
  }
  const bool leadingSlash = aValue[0] == '/';
  std::string modified = leadingSlash ? std::string() : std::string("/-");
  modified += aValue;
  std::string result = ParseSpecialPath(modified);
  if (!leadingSlash) result = result.size() >= 2 ? result.substr(2) : std::string();
  *aOut = std::move(result);
  return true;
}

// Slashes and dot segments stay as they are, since this path is not split. Only control and
// non-ASCII characters are encoded, and tabs and line breaks are dropped.
bool CanonicalizeOpaquePathname(std::string_view aValue, std::string* aOut) {
  std::string out;
  for (char32_t cp : Decode(aValue)) {
    if (cp == '\t' || cp == '\n' || cp == '\r') continue;
    PercentEncodeInto(out, cp, EncodeSet::C0Control);
  }
  *aOut = std::move(out);
  return true;
}

// Uses the set for special schemes, which also encodes the apostrophe, whatever the protocol is.
bool CanonicalizeSearch(std::string_view aValue, std::string* aOut) {
  *aOut = PercentEncode(aValue, EncodeSet::SpecialQuery);
  return true;
}

bool CanonicalizeHash(std::string_view aValue, std::string* aOut) {
  *aOut = PercentEncode(aValue, EncodeSet::Fragment);
  return true;
}

// ---- Tokenizer ----

enum class TokenType : uint8_t {
  // Tokenize closes each list it completes with one End token, and makes InvalidChar only under
  // the lenient policy.
  Open,
  Close,
  RegExp,
  Name,
  Char,
  EscapedChar,
  OtherModifier,
  Asterisk,
  End,
  InvalidChar,
};

// index is where the token starts in the input, while value leaves out the syntax around the text:
// ":id" has the value "id", "(\d+)" the value "\d+" and "\*" the value "*".
struct Token {
  TokenType type;
  size_t index;
  CodePoints value;
};

enum class Policy : uint8_t { Strict, Lenient };

bool IsASCII(char32_t aCp) { return aCp < 0x80; }

// Each branch adds one token and moves index to the next unread code point. When this returns
// false, aError is set and aTokens may hold a partial list.
bool Tokenize(const CodePoints& aInput, Policy aPolicy, std::vector<Token>* aTokens,
              std::string* aError) {
  size_t index = 0;
  const size_t length = aInput.size();
  // The token records index as its start, so the push has to come before index moves.
  auto add = [&](TokenType aType, size_t aNext, size_t aValueStart, size_t aValueLength) {
    aTokens->push_back({aType, index, aInput.substr(aValueStart, aValueLength)});
    index = aNext;
  };
  auto addDefault = [&](TokenType aType, size_t aNext, size_t aValueStart) {
    add(aType, aNext, aValueStart, aNext - aValueStart);
  };
  // Returns true under the lenient policy after taking just one character, so the rest of a broken
  // group is read again as ordinary tokens.
  auto error = [&](size_t aNext, size_t aValueStart, const char* aWhy) {
    if (aPolicy == Policy::Strict) {
      *aError = aWhy;
      return false;
    }
    addDefault(TokenType::InvalidChar, aNext, aValueStart);
    return true;
  };
  while (index < length) {
    const char32_t cp = aInput[index];
    const size_t next = index + 1;
    if (cp == '*') {
      addDefault(TokenType::Asterisk, next, index);
      continue;
    }
    if (cp == '+' || cp == '?') {
      addDefault(TokenType::OtherModifier, next, index);
      continue;
    }
    if (cp == '\\') {
      if (index == length - 1) {
        if (!error(next, index, "a pattern ends with a backslash")) return false;
        continue;
      }
      // Steps over two code points but keeps only the second, which the parser then takes as text
      // and not as syntax.
      add(TokenType::EscapedChar, next + 1, next, 1);
      continue;
    }
    if (cp == '{') {
      addDefault(TokenType::Open, next, index);
      continue;
    }
    if (cp == '}') {
      addDefault(TokenType::Close, next, index);
      continue;
    }
    if (cp == ':') {
      // Takes the longest run of name characters: ":id.html" gives the name "id", as '.' cannot be
      // part of one. A ':' with no name after it, as in "a:80", is an error under Strict.
      size_t position = next;
      while (position < length && IsValidNameCodePoint(aInput[position], position == next)) {
        ++position;
      }
      if (position <= next) {
        if (!error(next, index, "a group name is missing after ':'")) return false;
        continue;
      }
      add(TokenType::Name, position, next, position - next);
      continue;
    }
    if (cp == '(') {
      // Finds the closing parenthesis by counting depth, stepping over escaped characters so that
      // "\)" does not close the group. Only this outline is checked; the syntax of the expression
      // is left to UrlPatternCompileRegExp.
      size_t depth = 1;
      size_t position = next;
      bool failed = false;
      const char* why = nullptr;
      while (position < length) {
        const char32_t c = aInput[position];
        if (!IsASCII(c)) {
          why = "a regular expression group holds a non-ASCII code point";
          failed = true;
          break;
        }
        // GenerateRegExp puts the value right after its own '(', so a leading '?' would turn that
        // capture into another kind of group and shift the captures against the list of names.
        if (position == next && c == '?') {
          why = "a regular expression group starts with '?'";
          failed = true;
          break;
        }
        if (c == '\\') {
          if (position == length - 1) {
            why = "a regular expression group ends with a backslash";
            failed = true;
            break;
          }
          if (!IsASCII(aInput[position + 1])) {
            why = "a regular expression group escapes a non-ASCII code point";
            failed = true;
            break;
          }
          position += 2;
          continue;
        }
        if (c == ')') {
          --depth;
          if (depth == 0) {
            ++position;
            break;
          }
        } else if (c == '(') {
          ++depth;
          if (position == length - 1) {
            why = "a regular expression group is not closed";
            failed = true;
            break;
          }
          // A nested plain group would add a capture that has no entry in the list of names. So
          // "(a(?:b))" passes and "(a(b))" fails.
          if (aInput[position + 1] != '?') {
            why = "a nested regular expression group must not capture";
            failed = true;
            break;
          }
        }
        ++position;
      }
      if (failed) {
        if (!error(next, index, why)) return false;
        continue;
      }
      if (depth != 0) {
        if (!error(next, index, "a regular expression group is not closed")) return false;
        continue;
      }
      // position is one past the ')': for "(ab)" at index 0, next is 1 and position is 4, so the
      // length is 2.
      const size_t regexpLength = position - next - 1;
      if (regexpLength == 0) {
        if (!error(next, index, "a regular expression group is empty")) return false;
        continue;
      }
      add(TokenType::RegExp, position, next, regexpLength);
      continue;
    }
    addDefault(TokenType::Char, next, index);
  }
  // Its index is the input length, so ConstructorStringParser can cut the last component up to
  // this token.
  addDefault(TokenType::End, index, index);
  return true;
}

// ---- Pattern parser ----

enum class PartType : uint8_t { FixedText, RegExp, SegmentWildcard, FullWildcard };
enum class Modifier : uint8_t { None, Optional, ZeroOrMore, OneOrMore };

// value is literal text for FixedText, the expression for RegExp, and empty for both wildcards;
// FixedText uses neither name, prefix nor suffix. Prefix and suffix belong to the group, so its
// modifier covers them as well: in the pathname "/:id?" the slash is optional together with the
// id.
struct Part {
  PartType type = PartType::FixedText;
  CodePoints value;
  Modifier modifier = Modifier::None;
  CodePoints name;
  CodePoints prefix;
  CodePoints suffix;
};

// delimiter is the character a bare ":name" cannot match across. prefix is the one character that
// joins a group standing right after it, without braces.
struct ComponentOptions {
  char32_t delimiter = 0;  // 0: none
  char32_t prefix = 0;     // 0: none
  bool ignoreCase = false;
};

const char16_t* ModifierText(Modifier aModifier) {
  switch (aModifier) {
    case Modifier::ZeroOrMore:
      return u"*";
    case Modifier::Optional:
      return u"?";
    case Modifier::OneOrMore:
      return u"+";
    case Modifier::None:
      break;
  }
  return u"";
}

// These signs mean the same in patterns and in regular expressions, so both generators use them.
CodePoints ModifierString(Modifier aModifier) {
  CodePoints out;
  for (const char16_t* c = ModifierText(aModifier); *c; ++c) out += char32_t(*c);
  return out;
}

// Makes literal text match itself: "a.b" becomes "a\.b", where a bare '.' would match other
// characters too.
CodePoints EscapeRegExp(const CodePoints& aText) {
  CodePoints out;
  for (char32_t cp : aText) {
    switch (cp) {
      case '.':
      case '+':
      case '*':
      case '?':
      case '^':
      case '$':
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
      case '|':
      case '/':
      case '\\':
        out += U'\\';
        break;
      default:
        break;
    }
    out += cp;
  }
  return out;
}

// Does the same for pattern syntax. ProcessBaseURLString relies on it too, so that a '?' or ':'
// from a base URL is not read as syntax.
CodePoints EscapePattern(const CodePoints& aText) {
  CodePoints out;
  for (char32_t cp : aText) {
    switch (cp) {
      case '+':
      case '*':
      case '?':
      case ':':
      case '{':
      case '}':
      case '(':
      case ')':
      case '\\':
        out += U'\\';
        break;
      default:
        break;
    }
    out += cp;
  }
  return out;
}

// Gives "[^\/]+?" for the delimiter '/'. With no delimiter it gives "[^]+?", which in JavaScript
// syntax matches any character. It is lazy, so it takes no more than the rest of the expression
// requires.
CodePoints SegmentWildcard(const ComponentOptions& aOptions) {
  CodePoints out = U"[^";
  if (aOptions.delimiter) out += EscapeRegExp(CodePoints(1, aOptions.delimiter));
  out += U"]+?";
  return out;
}

// Greedy, unlike the segment wildcard, and able to match nothing at all.
const CodePoints kFullWildcard = U".*";

// Turns the tokens of one component into parts. Plain text collects in mPending until a group or
// the end flushes it, so the encoder sees a run of literal text in one piece. An object serves one
// Parse call, which moves the parts out.
class PatternParser {
 public:
  PatternParser(std::vector<Token> aTokens, Encoder aEncoder, const ComponentOptions& aOptions)
      : mTokens(std::move(aTokens)),
        mEncoder(aEncoder),
        mOptions(aOptions),
        mSegmentWildcard(SegmentWildcard(aOptions)) {}

  // Each turn first looks for an optional character followed by a name, an expression or both;
  // only when neither follows is the character plain text. A TryConsume that does not fit leaves
  // mIndex alone, so the order of these attempts is what decides how a pattern is read.
  bool Parse(std::vector<Part>* aParts, std::string* aError) {
    while (mIndex < mTokens.size()) {
      const Token* charToken = TryConsume(TokenType::Char);
      const Token* nameToken = TryConsume(TokenType::Name);
      const Token* regexpOrWildcard = TryConsumeRegExpOrWildcard(nameToken);
      if (nameToken || regexpOrWildcard) {
        CodePoints prefix = charToken ? charToken->value : CodePoints();
        // Only the prefix character of the options may join the group. In a pathname "/:id" keeps
        // '/' as its prefix, while in "a:id" the 'a' goes to the pending text.
        if (!prefix.empty() && (prefix.size() != 1 || prefix[0] != mOptions.prefix)) {
          mPending += prefix;
          prefix.clear();
        }
        if (!FlushPending(aError)) return false;
        const Token* modifier = TryConsumeModifier();
        if (!AddPart(prefix, nameToken, regexpOrWildcard, CodePoints(), modifier, aError)) {
          return false;
        }
        continue;
      }
      const Token* fixed = charToken ? charToken : TryConsume(TokenType::EscapedChar);
      if (fixed) {
        mPending += fixed->value;
        continue;
      }
      // Inside braces the order is fixed: text, then a name, an expression or both, then text and
      // '}'. Nested braces therefore fail at the test for Close.
      if (TryConsume(TokenType::Open)) {
        const CodePoints prefix = ConsumeText();
        const Token* name = TryConsume(TokenType::Name);
        const Token* regexp = TryConsumeRegExpOrWildcard(name);
        const CodePoints suffix = ConsumeText();
        if (!TryConsume(TokenType::Close)) {
          *aError = "a '{' group is not closed";
          return false;
        }
        const Token* modifier = TryConsumeModifier();
        if (!AddPart(prefix, name, regexp, suffix, modifier, aError)) return false;
        continue;
      }
      // What is left is End or a token that nothing can take, such as a stray '}'. "a+" ends here
      // with an error too, because a modifier needs a group: "{a}+" is accepted.
      if (!FlushPending(aError)) return false;
      if (!TryConsume(TokenType::End)) {
        *aError = "unexpected token in the pattern";
        return false;
      }
    }
    *aParts = std::move(mParts);
    return true;
  }

 private:
  // The pointers lead into mTokens, which does not change during parsing, so Parse may hold
  // several at once.
  const Token* TryConsume(TokenType aType) {
    if (mIndex >= mTokens.size() || mTokens[mIndex].type != aType) return nullptr;
    return &mTokens[mIndex++];
  }
  const Token* TryConsumeModifier() {
    const Token* token = TryConsume(TokenType::OtherModifier);
    return token ? token : TryConsume(TokenType::Asterisk);
  }
  // Without a name, '*' is a wildcard. After a name it is left for TryConsumeModifier, so ":a*"
  // repeats the group; in "**" the first is the wildcard and the second its modifier.
  const Token* TryConsumeRegExpOrWildcard(const Token* aName) {
    const Token* token = TryConsume(TokenType::RegExp);
    if (!aName && !token) token = TryConsume(TokenType::Asterisk);
    return token;
  }
  CodePoints ConsumeText() {
    CodePoints out;
    for (;;) {
      const Token* token = TryConsume(TokenType::Char);
      if (!token) token = TryConsume(TokenType::EscapedChar);
      if (!token) break;
      out += token->value;
    }
    return out;
  }
  // Only literal text goes through the encoder; the expressions in a pattern are never
  // canonicalised. Text that the encoder refuses fails the whole pattern.
  bool EncodeText(const CodePoints& aText, CodePoints* aOut, std::string* aError) {
    std::string encoded;
    if (!mEncoder(Encode(aText), &encoded)) {
      *aError = "'" + Encode(aText) + "' is not valid in this component";
      return false;
    }
    *aOut = Decode(encoded);
    return true;
  }
  bool FlushPending(std::string* aError) {
    if (mPending.empty()) return true;
    Part part;
    if (!EncodeText(mPending, &part.value, aError)) return false;
    mPending.clear();
    mParts.push_back(std::move(part));
    return true;
  }
  // aName and aRegExp are both null for braces that hold only text. aSuffix is then empty, because
  // the first ConsumeText has already taken all the text as the prefix.
  bool AddPart(const CodePoints& aPrefix, const Token* aName, const Token* aRegExp,
               const CodePoints& aSuffix, const Token* aModifier, std::string* aError) {
    Modifier modifier = Modifier::None;
    if (aModifier) {
      modifier = aModifier->value == U"?"   ? Modifier::Optional
                 : aModifier->value == U"*" ? Modifier::ZeroOrMore
                                            : Modifier::OneOrMore;
    }
    // Braces with no group and no modifier change nothing, so "a{b}c" is collected as the plain
    // text "abc".
    if (!aName && !aRegExp && modifier == Modifier::None) {
      mPending += aPrefix;
      return true;
    }
    if (!FlushPending(aError)) return false;
    if (!aName && !aRegExp) {
      if (aPrefix.empty()) return true;
      Part part;
      if (!EncodeText(aPrefix, &part.value, aError)) return false;
      part.modifier = modifier;
      mParts.push_back(std::move(part));
      return true;
    }
    CodePoints regexpValue;
    // A name alone stands for the segment wildcard.
    if (!aRegExp) {
      regexpValue = mSegmentWildcard;
    } else if (aRegExp->type == TokenType::Asterisk) {
      regexpValue = kFullWildcard;
    } else {
      regexpValue = aRegExp->value;
    }
    Part part;
    part.type = PartType::RegExp;
    // Compares the text of the expression and not the way it was written, so "(.*)" and "*" become
    // the same kind of part. Neither then counts as a regular expression group.
    if (regexpValue == mSegmentWildcard) {
      part.type = PartType::SegmentWildcard;
      regexpValue.clear();
    } else if (regexpValue == kFullWildcard) {
      part.type = PartType::FullWildcard;
      regexpValue.clear();
    }
    if (aName) {
      part.name = aName->value;
    } else {
      // Unnamed groups are numbered from 0 in order of appearance; named ones use up no number.
      for (char c : std::to_string(mNextNumericName++)) part.name += char32_t(c);
    }
    // insert also reports whether the name was new, so the check and the recording are one step.
    if (!mNames.insert(part.name).second) {
      *aError = "the group name '" + Encode(part.name) + "' is used twice";
      return false;
    }
    if (!EncodeText(aPrefix, &part.prefix, aError) || !EncodeText(aSuffix, &part.suffix, aError)) {
      return false;
    }
    part.value = std::move(regexpValue);
    part.modifier = modifier;
    mParts.push_back(std::move(part));
    return true;
  }

  std::vector<Token> mTokens;
  Encoder mEncoder;
  ComponentOptions mOptions;
  // Kept as text because AddPart recognises the segment wildcard by comparison.
  CodePoints mSegmentWildcard;
  std::vector<Part> mParts;
  std::set<CodePoints> mNames;
  CodePoints mPending;
  size_t mIndex = 0;
  uint32_t mNextNumericName = 0;
};

// Builds an expression that must match the whole input, and adds a name for each group part in the
// order of the captures. In a pathname, "/foo/:id" gives "^\/foo(?:\/([^\/]+?))$".
CodePoints GenerateRegExp(const std::vector<Part>& aParts, const ComponentOptions& aOptions,
                          std::vector<std::string>* aNames) {
  CodePoints result = U"^";
  const CodePoints segmentWildcard = SegmentWildcard(aOptions);
  for (const Part& part : aParts) {
    const CodePoints modifier = ModifierString(part.modifier);
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += EscapeRegExp(part.value);
      } else {
        result += U"(?:" + EscapeRegExp(part.value) + U")" + modifier;
      }
      continue;
    }
    aNames->push_back(Encode(part.name));
    CodePoints value = part.value;
    if (part.type == PartType::SegmentWildcard) {
      value = segmentWildcard;
    } else if (part.type == PartType::FullWildcard) {
      value = kFullWildcard;
    }
    const bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
    // A repeated group has its repetition inside the capture, so that ":a+" captures the full run
    // and not just the last round.
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        result += U"(" + value + U")" + modifier;
      } else {
        result += U"((?:" + value + U")" + modifier + U")";
      }
      continue;
    }
    const CodePoints prefix = EscapeRegExp(part.prefix);
    const CodePoints suffix = EscapeRegExp(part.suffix);
    if (single) {
      result += U"(?:" + prefix + U"(" + value + U")" + suffix + U")" + modifier;
      continue;
    }
    // Between two values the suffix and the prefix must appear again. In a pathname "/:p+" gives
    // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", which takes "/a/b" and captures "a/b"; the first
    // prefix stays outside the capture.
    result += U"(?:" + prefix + U"((?:" + value + U")(?:" + suffix + prefix + U"(?:" + value +
              U"))*)" + suffix + U")";
    // The form above needs at least one value, so the '?' is what lets a '*' group be absent.
    if (part.modifier == Modifier::ZeroOrMore) result += U"?";
  }
  result += U"$";
  return result;
}

// Writes the parts back in a normal form: braces are added where a part would otherwise be read
// differently, and "(.*)" is shortened to "*" where this cannot be taken for a modifier.
CodePoints GeneratePatternString(const std::vector<Part>& aParts,
                                 const ComponentOptions& aOptions) {
  CodePoints result;
  const CodePoints segmentWildcard = SegmentWildcard(aOptions);
  for (size_t index = 0; index < aParts.size(); ++index) {
    const Part& part = aParts[index];
    const Part* previous = index > 0 ? &aParts[index - 1] : nullptr;
    const Part* next = index + 1 < aParts.size() ? &aParts[index + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += EscapePattern(part.value);
      } else {
        result += U"{" + EscapePattern(part.value) + U"}" + ModifierString(part.modifier);
      }
      continue;
    }
    // A name that starts with a digit was made up by AddPart and is not printed.
    const bool customName = !part.name.empty() && !IsASCIIDigit(part.name[0]);
    // A suffix, or any prefix other than the one character that joins by itself, needs braces:
    // "{a:id}" keeps them, while "/:id" in a pathname goes without.
    bool needsGrouping =
        !part.suffix.empty() ||
        (!part.prefix.empty() && (part.prefix.size() != 1 || part.prefix[0] != aOptions.prefix));
    // Text that could continue a name must be kept away from it: without braces "{:a}b" would come
    // out as ":ab", which is one longer name.
    if (!needsGrouping && customName && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        needsGrouping = !next->value.empty() && IsValidNameCodePoint(next->value[0], false);
      } else {
        // An unnamed group prints without a name, and right after ":a" its expression would be
        // read as belonging to that name.
        needsGrouping = !next->name.empty() && IsASCIIDigit(next->name[0]);
      }
    }
    // After text that ends in the prefix character, a group without a prefix would take that
    // character over when read again. So in a pathname "/{:id}" keeps its braces.
    if (!needsGrouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() &&
        previous->value.back() == aOptions.prefix) {
      needsGrouping = true;
    }
    if (needsGrouping) result += U"{";
    result += EscapePattern(part.prefix);
    if (customName) result += U":" + part.name;
    if (part.type == PartType::RegExp) {
      result += U"(" + part.value + U")";
    } else if (part.type == PartType::SegmentWildcard && !customName) {
      result += U"(" + segmentWildcard + U")";
    } else if (part.type == PartType::FullWildcard) {
      // Right after another group a '*' would be read as its modifier. The short form is therefore
      // used only at the start, after text or a modifier, in braces or behind a prefix; elsewhere
      // the wildcard is written "(.*)".
      if (!customName &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != Modifier::None || needsGrouping || !part.prefix.empty())) {
        result += U"*";
      } else {
        result += U"(" + kFullWildcard + U")";
      }
    }
    // The backslash ends the name: in "{:a\b}" the suffix "b" would otherwise become part of it.
    if (part.type == PartType::SegmentWildcard && customName && !part.suffix.empty() &&
        IsValidNameCodePoint(part.suffix[0], false)) {
      result += U"\\";
    }
    result += EscapePattern(part.suffix);
    if (needsGrouping) result += U"}";
    result += ModifierString(part.modifier);
  }
  return result;
}

// Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give
// D83D and whose lower ten bits give DE00.
std::u16string ToUTF16(const CodePoints& aText) {
  std::u16string out;
  for (char32_t cp : aText) {
    if (cp >= 0x10000) {
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

}  // namespace

// The component owns the expression that UrlPatternCompileRegExp made for it.
CompiledComponent::~CompiledComponent() { halvane::net::UrlPatternFreeRegExp(mRegExp); }

// Returns false without touching aMatched when there is no expression. The outcome of the match is
// reported apart from the return value, so a caller has to test both.
bool CompiledComponent::Match(std::string_view aInput, bool aTestOnly, bool* aMatched,
                              Captures* aCaptures) const {
  if (!mRegExp) return false;
  return halvane::net::UrlPatternMatchRegExp(mRegExp, aInput.data(), aInput.size(), aTestOnly,
                                             aMatched, aCaptures);
}

namespace {

// Tokenizes, parses, writes the expression and compiles it, in that order. The outputs may be
// partly filled when it returns false, so callers drop the component on failure.
bool CompileComponent(std::string_view aInput, Encoder aEncoder, const ComponentOptions& aOptions,
                      std::string* aPattern, std::string* aSource, std::vector<std::string>* aNames,
                      bool* aHasRegExpGroups, void** aRegExp, std::string* aError) {
  std::vector<Token> tokens;
  if (!Tokenize(Decode(aInput), Policy::Strict, &tokens, aError)) return false;
  std::vector<Part> parts;
  PatternParser parser(std::move(tokens), aEncoder, aOptions);
  if (!parser.Parse(&parts, aError)) return false;
  const CodePoints regexp = GenerateRegExp(parts, aOptions, aNames);
  const std::u16string source = ToUTF16(regexp);
  const std::u16string flags = aOptions.ignoreCase ? u"vi" : u"v";
  *aRegExp = halvane::net::UrlPatternCompileRegExp(source.data(), source.size(), flags.data(),
                                                   flags.size());
  if (!*aRegExp) {
    *aError = "the regular expression '" + Encode(regexp) + "' does not compile";
    return false;
  }
  *aSource = Encode(regexp);
  *aPattern = Encode(GeneratePatternString(parts, aOptions));
  *aHasRegExpGroups = false;
  for (const Part& part : parts) {
    if (part.type == PartType::RegExp) *aHasRegExpGroups = true;
  }
  return true;
}

}  // namespace

// Compiles one component into aComponent; a friend of CompiledComponent through UrlPattern.
struct ComponentBuilder {
  static bool Build(CompiledComponent& aComponent, std::string_view aInput, Encoder aEncoder,
                    const ComponentOptions& aOptions, std::string* aError) {
    return CompileComponent(aInput, aEncoder, aOptions, &aComponent.mPattern,
                            &aComponent.mRegExpSource, &aComponent.mNames,
                            &aComponent.mHasRegExpGroups, &aComponent.mRegExp, aError);
  }
};

namespace {

// Asks whether the pattern can match a special scheme, not whether it is one: "http{s}?" and "*"
// both can. A match that could not be run counts as no match.
bool MatchesSpecialScheme(const CompiledComponent& aProtocol) {
  for (const char* scheme : kSpecialSchemes) {
    bool matched = false;
    Captures captures;
    if (aProtocol.Match(scheme, true, &matched, &captures) && matched) return true;
  }
  return false;
}

// ---- Init processing ----

enum class InitType : uint8_t { Pattern, URL };

// Text from a base URL is literal, so in a pattern its syntax characters are escaped: the path
// "/a(b)" becomes "/a\(b\)". URL input is not read as a pattern and stays as it is.
std::string ProcessBaseURLString(const std::string& aInput, InitType aType) {
  if (aType != InitType::Pattern) return aInput;
  return Encode(EscapePattern(Decode(aInput)));
}

// A pattern may have its leading slash behind an escape or a brace, so "\/a" and "{/a}" count as
// absolute too.
bool IsAbsolutePathname(std::string_view aInput, InitType aType) {
  if (aInput.empty()) return false;
  if (aInput[0] == '/') return true;
  if (aType == InitType::URL) return false;
  if (aInput.size() < 2) return false;
  return (aInput[0] == '\\' || aInput[0] == '{') && aInput[1] == '/';
}

// Merges aInit with its base URL. For a pattern the given values stay raw, because the compile
// step encodes their literal text later; for a URL they are canonicalised here. aResult is written
// only on success.
bool ProcessInit(const Init& aInit, InitType aType, Init* aResult, std::string* aError) {
  Init result;
  // For a URL a missing component is the empty string. For a pattern it stays unset, and
  // UrlPattern::Create makes it "*".
  if (aType == InitType::URL) {
    for (size_t i = 0; i < kComponentCount; ++i) result.Field(Component(i)) = std::string();
  }
  std::optional<ParsedURL> baseURL;
  auto fail = [aError](const std::string& aWhy) {
    *aError = aWhy;
    return false;
  };
  if (aInit.baseURL) {
    baseURL = ParseURL(*aInit.baseURL, nullptr, "");
    if (!baseURL) return fail("the base URL '" + *aInit.baseURL + "' does not parse");
    // A component is inherited only when neither it nor an earlier one is given, in the order
    // protocol, hostname, port, pathname, search, hash. With just a pathname given, protocol,
    // hostname and port come from the base, while search and hash do not.
    const bool protocol = aInit.protocol.has_value();
    const bool hostname = aInit.hostname.has_value();
    const bool port = aInit.port.has_value();
    const bool pathname = aInit.pathname.has_value();
    const bool search = aInit.search.has_value();
    if (!protocol) result.protocol = ProcessBaseURLString(baseURL->scheme, aType);
    // Credentials are inherited for URL input only; a pattern leaves them unset and so accepts
    // any.
    if (aType != InitType::Pattern && !protocol && !hostname && !port && !aInit.username) {
      result.username = ProcessBaseURLString(baseURL->username, aType);
    }
    if (aType != InitType::Pattern && !protocol && !hostname && !port && !aInit.username &&
        !aInit.password) {
      result.password = ProcessBaseURLString(baseURL->password, aType);
    }
    if (!protocol && !hostname) {
      result.hostname = ProcessBaseURLString(baseURL->host, aType);
    }
    if (!protocol && !hostname && !port) result.port = baseURL->port;
    if (!protocol && !hostname && !port && !pathname) {
      result.pathname = ProcessBaseURLString(baseURL->path, aType);
    }
    if (!protocol && !hostname && !port && !pathname && !search) {
      result.search = ProcessBaseURLString(baseURL->query, aType);
    }
    if (!protocol && !hostname && !port && !pathname && !search && !aInit.hash) {
      result.hash = ProcessBaseURLString(baseURL->fragment, aType);
    }
  }
  const bool pattern = aType == InitType::Pattern;
  // Comes before the others because hostname, port and pathname below depend on result.protocol,
  // whether it was given or inherited.
  if (aInit.protocol) {
    std::string stripped = *aInit.protocol;
    // Accepts "https:" as well as "https", since the protocol property of a URL object carries the
    // colon.
    if (!stripped.empty() && stripped.back() == ':') stripped.pop_back();
    if (pattern) {
      result.protocol = stripped;
    } else {
      std::string out;
      if (!CanonicalizeProtocol(stripped, &out)) return fail("invalid protocol '" + stripped + "'");
      result.protocol = out;
    }
  }
  if (aInit.username) {
    std::string out = *aInit.username;
    if (!pattern) CanonicalizeUserinfo(*aInit.username, &out);
    result.username = out;
  }
  if (aInit.password) {
    std::string out = *aInit.password;
    if (!pattern) CanonicalizeUserinfo(*aInit.password, &out);
    result.password = out;
  }
  if (aInit.hostname) {
    std::string out = *aInit.hostname;
    if (!pattern && !CanonicalizeHostnameFor(*aInit.hostname, result.protocol.value_or(""), &out)) {
      return fail("invalid hostname '" + *aInit.hostname + "'");
    }
    result.hostname = out;
  }
  if (aInit.port) {
    std::string out = *aInit.port;
    if (!pattern && !CanonicalizePortFor(*aInit.port, result.protocol.value_or(""), &out)) {
      return fail("invalid port '" + *aInit.port + "'");
    }
    result.port = out;
  }
  if (aInit.pathname) {
    std::string pathname = *aInit.pathname;
    // A relative pathname replaces what follows the last slash of the base path: with the base
    // path "/a/b", "c" becomes "/a/c".
    if (baseURL && !baseURL->opaquePath && !IsAbsolutePathname(pathname, aType)) {
      const std::string basePath = ProcessBaseURLString(baseURL->path, aType);
      const size_t slash = basePath.rfind('/');
      if (slash != std::string::npos) pathname = basePath.substr(0, slash + 1) + pathname;
    }
    if (!pattern) {
      const std::string protocol = result.protocol.value_or("");
      std::string out;
      // An empty protocol is treated as special, as CanonicalizeHostnameFor does.
      if (protocol.empty() || IsSpecial(protocol)) {
        CanonicalizePathname(pathname, &out);
      } else {
        CanonicalizeOpaquePathname(pathname, &out);
      }
      pathname = out;
    }
    result.pathname = pathname;
  }
  if (aInit.search) {
    std::string stripped = *aInit.search;
    if (!stripped.empty() && stripped[0] == '?') stripped.erase(0, 1);
    // The copy keeps the text being read apart from the string being written.
    if (!pattern) CanonicalizeSearch(std::string(stripped), &stripped);
    result.search = stripped;
  }
  if (aInit.hash) {
    std::string stripped = *aInit.hash;
    if (!stripped.empty() && stripped[0] == '#') stripped.erase(0, 1);
    if (!pattern) CanonicalizeHash(std::string(stripped), &stripped);
    result.hash = stripped;
  }
  *aResult = std::move(result);
  return true;
}

// ---- Constructor strings ----

enum class State : uint8_t {
  Init,
  Protocol,
  Authority,
  Username,
  Password,
  Hostname,
  Port,
  Pathname,
  Search,
  Hash,
  Done,
};

// Splits a pattern string into component patterns without compiling any but the protocol. It walks
// the tokens, remembers where the current component began and, at a boundary, cuts the text out of
// mInput, so the pieces keep their original spelling. An object serves one Parse call.
class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::string_view aInput) : mInput(Decode(aInput)) {}

  bool Parse(Init* aResult, std::string* aError) {
    if (!Tokenize(mInput, Policy::Lenient, &mTokens, aError)) return false;
    while (mTokenIndex < mTokens.size()) {
      // Set again on every turn, because ChangeState and Rewind clear it after placing mTokenIndex
      // themselves.
      mTokenIncrement = 1;
      if (mTokens[mTokenIndex].type == TokenType::End) {
        // No ':' has ended a protocol, so the string is relative. It is read again from its start
        // as a hash, search or pathname, depending on the first token.
        if (mState == State::Init) {
          Rewind();
          if (IsHashPrefix()) {
            if (!ChangeState(State::Hash, 1, aError)) return false;
          } else if (IsSearchPrefix()) {
            if (!ChangeState(State::Search, 1, aError)) return false;
          } else {
            if (!ChangeState(State::Pathname, 0, aError)) return false;
          }
          mTokenIndex += mTokenIncrement;
          continue;
        }
        // Neither an '@' nor the start of a later component turned up, so everything after the
        // protocol is the hostname and is read again as such.
        if (mState == State::Authority) {
          RewindAndSetState(State::Hostname);
          mTokenIndex += mTokenIncrement;
          continue;
        }
        if (!ChangeState(State::Done, 0, aError)) return false;
        break;
      }
      // Tokens inside braces are skipped, so a ':' or '/' in a group does not split the string.
      if (mTokens[mTokenIndex].type == TokenType::Open) {
        ++mGroupDepth;
        mTokenIndex += mTokenIncrement;
        continue;
      }
      if (mGroupDepth > 0) {
        if (mTokens[mTokenIndex].type == TokenType::Close) {
          --mGroupDepth;
        } else {
          mTokenIndex += mTokenIncrement;
          continue;
        }
      }
      if (!Step(aError)) return false;
      mTokenIndex += mTokenIncrement;
    }
    // Without this, UrlPattern::Create would fill the port with "*", and a pattern that names a
    // host but no port would match on every port.
    if (mResult.hostname && !mResult.port) mResult.port = std::string();
    *aResult = std::move(mResult);
    return true;
  }

 private:
  // Checks whether the current token ends the current component. Returning true without a state
  // change lets Parse go one token on, so the component grows.
  bool Step(std::string* aError) {
    switch (mState) {
      case State::Init:
        // This only shows that there is a protocol; after the rewind the Protocol state reads it
        // again and stores it.
        if (IsNonSpecialPatternChar(mTokenIndex, ':')) RewindAndSetState(State::Protocol);
        return true;
      case State::Protocol:
        if (IsNonSpecialPatternChar(mTokenIndex, ':')) {
          // Has to run before ChangeState, as it reads the protocol text from mComponentStart up
          // to this ':'.
          if (!ComputeProtocolMatchesSpecialScheme(aError)) return false;
          State next = State::Pathname;
          // Skips the ':' alone or the three tokens of "://". Without the slashes, a protocol that
          // can match a special scheme still leads to an authority, while "data:foo" goes on to
          // the pathname.
          size_t skip = 1;
          if (NextIsAuthoritySlashes()) {
            next = State::Authority;
            skip = 3;
          } else if (mProtocolMatchesSpecialScheme) {
            next = State::Authority;
          }
          return ChangeState(next, skip, aError);
        }
        return true;
      case State::Authority:
        // The authority is scanned ahead to learn whether it holds credentials; the rewind then
        // starts it over as Username or as Hostname.
        if (IsNonSpecialPatternChar(mTokenIndex, '@')) {
          RewindAndSetState(State::Username);
        } else if (IsNonSpecialPatternChar(mTokenIndex, '/') || IsSearchPrefix() ||
                   IsHashPrefix()) {
          RewindAndSetState(State::Hostname);
        }
        return true;
      case State::Username:
        // A pattern has to escape this ':' before a password that starts like a name: in
        // "user:pass@" the tokenizer takes ":pass" as a group, and only "user\:pass@" splits here.
        if (IsNonSpecialPatternChar(mTokenIndex, ':'))
          return ChangeState(State::Password, 1, aError);
        if (IsNonSpecialPatternChar(mTokenIndex, '@'))
          return ChangeState(State::Hostname, 1, aError);
        return true;
      case State::Password:
        if (IsNonSpecialPatternChar(mTokenIndex, '@'))
          return ChangeState(State::Hostname, 1, aError);
        return true;
      case State::Hostname:
        // Brackets are counted so that the colons inside an IPv6 address do not start a port.
        if (IsNonSpecialPatternChar(mTokenIndex, '[')) {
          ++mIPv6Depth;
        } else if (IsNonSpecialPatternChar(mTokenIndex, ']')) {
          if (mIPv6Depth > 0) --mIPv6Depth;
        } else if (IsNonSpecialPatternChar(mTokenIndex, ':') && mIPv6Depth == 0) {
          return ChangeState(State::Port, 1, aError);
        } else if (IsNonSpecialPatternChar(mTokenIndex, '/')) {
          // The '/' is not skipped because it is part of the pathname, unlike '?' and '#', which
          // are left out of their components.
          return ChangeState(State::Pathname, 0, aError);
        } else if (IsSearchPrefix()) {
          return ChangeState(State::Search, 1, aError);
        } else if (IsHashPrefix()) {
          return ChangeState(State::Hash, 1, aError);
        }
        return true;
      case State::Port:
        if (IsNonSpecialPatternChar(mTokenIndex, '/'))
          return ChangeState(State::Pathname, 0, aError);
        if (IsSearchPrefix()) return ChangeState(State::Search, 1, aError);
        if (IsHashPrefix()) return ChangeState(State::Hash, 1, aError);
        return true;
      case State::Pathname:
        if (IsSearchPrefix()) return ChangeState(State::Search, 1, aError);
        if (IsHashPrefix()) return ChangeState(State::Hash, 1, aError);
        return true;
      case State::Search:
        if (IsHashPrefix()) return ChangeState(State::Hash, 1, aError);
        return true;
      case State::Hash:
      case State::Done:
        return true;
    }
    return true;
  }

  // Null for Init, Authority and Done, which have no component of their own, so ChangeState stores
  // nothing when it leaves them.
  std::optional<std::string>* FieldOf(State aState) {
    switch (aState) {
      case State::Protocol:
        return &mResult.protocol;
      case State::Username:
        return &mResult.username;
      case State::Password:
        return &mResult.password;
      case State::Hostname:
        return &mResult.hostname;
      case State::Port:
        return &mResult.port;
      case State::Pathname:
        return &mResult.pathname;
      case State::Search:
        return &mResult.search;
      case State::Hash:
        return &mResult.hash;
      default:
        return nullptr;
    }
  }

  // Stores the component that just ended, then passes aSkip separator tokens and starts the next
  // one there. Storing comes first because MakeComponentString needs the old start and index.
  bool ChangeState(State aNewState, size_t aSkip, std::string* /*aError*/) {
    if (std::optional<std::string>* field = FieldOf(mState)) *field = MakeComponentString();
    const auto in = [](State aState, std::initializer_list<State> aSet) {
      for (State s : aSet) {
        if (s == aState) return true;
      }
      return false;
    };
    // Components that were jumped over become empty and not unset, because UrlPattern::Create
    // would turn an unset one into "*". A skipped pathname becomes "/" when the protocol can match
    // a special scheme, as the path of such a URL is never empty.
    if (mState != State::Init && aNewState != State::Done) {
      if (in(mState, {State::Protocol, State::Authority, State::Username, State::Password}) &&
          in(aNewState, {State::Port, State::Pathname, State::Search, State::Hash}) &&
          !mResult.hostname) {
        mResult.hostname = std::string();
      }
      if (in(mState, {State::Protocol, State::Authority, State::Username, State::Password,
                      State::Hostname, State::Port}) &&
          in(aNewState, {State::Search, State::Hash}) && !mResult.pathname) {
        mResult.pathname = mProtocolMatchesSpecialScheme ? "/" : "";
      }
      if (in(mState, {State::Protocol, State::Authority, State::Username, State::Password,
                      State::Hostname, State::Port, State::Pathname}) &&
          aNewState == State::Hash && !mResult.search) {
        mResult.search = std::string();
      }
    }
    mState = aNewState;
    mTokenIndex += aSkip;
    mComponentStart = mTokenIndex;
    mTokenIncrement = 0;
    return true;
  }

  void Rewind() {
    mTokenIndex = mComponentStart;
    mTokenIncrement = 0;
  }
  // Stores nothing: the text read so far is read again by the new state.
  void RewindAndSetState(State aState) {
    Rewind();
    mState = aState;
  }
  // Looking past the end gives the End token, whose empty value equals no character.
  const Token& SafeToken(size_t aIndex) const {
    return aIndex < mTokens.size() ? mTokens[aIndex] : mTokens.back();
  }
  bool IsNonSpecialPatternChar(size_t aIndex, char32_t aValue) const {
    const Token& token = SafeToken(aIndex);
    if (token.value.size() != 1 || token.value[0] != aValue) return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }
  bool NextIsAuthoritySlashes() const {
    return IsNonSpecialPatternChar(mTokenIndex + 1, '/') &&
           IsNonSpecialPatternChar(mTokenIndex + 2, '/');
  }
  // A '?' after something that can take a modifier is one; anywhere else it starts the search. In
  // "/a?b" it follows a plain character and splits, in "/:id?" it makes the group optional, and an
  // escaped "\?" splits in either place.
  bool IsSearchPrefix() const {
    if (IsNonSpecialPatternChar(mTokenIndex, '?')) return true;
    if (mTokens[mTokenIndex].value != U"?") return false;
    if (mTokenIndex == 0) return true;
    const TokenType previous = SafeToken(mTokenIndex - 1).type;
    return previous != TokenType::Name && previous != TokenType::RegExp &&
           previous != TokenType::Close && previous != TokenType::Asterisk;
  }
  bool IsHashPrefix() const { return IsNonSpecialPatternChar(mTokenIndex, '#'); }
  // Cuts from mInput by position instead of joining token values, which have lost their
  // backslashes, colons and parentheses. The current token is not included.
  std::string MakeComponentString() const {
    const Token& token = mTokens[mTokenIndex];
    const size_t start = SafeToken(mComponentStart).index;
    return Encode(mInput, start, token.index);
  }
  // Compiles the protocol only to ask about special schemes and then drops it; UrlPattern::Create
  // compiles it again after ProcessInit.
  bool ComputeProtocolMatchesSpecialScheme(std::string* aError) {
    CompiledComponent protocol;
    if (!ComponentBuilder::Build(protocol, MakeComponentString(), CanonicalizeProtocol,
                                 ComponentOptions(), aError)) {
      return false;
    }
    mProtocolMatchesSpecialScheme = MatchesSpecialScheme(protocol);
    return true;
  }

  CodePoints mInput;
  std::vector<Token> mTokens;
  Init mResult;
  // An index into mTokens, not a position in mInput.
  size_t mComponentStart = 0;
  size_t mTokenIndex = 0;
  size_t mTokenIncrement = 1;
  size_t mGroupDepth = 0;
  size_t mIPv6Depth = 0;
  bool mProtocolMatchesSpecialScheme = false;
  State mState = State::Init;
};

// The '[' may stand behind a brace or a backslash, as in "{[". The answer picks the encoder that
// accepts pieces of an address.
bool HostnamePatternIsIPv6(std::string_view aInput) {
  if (aInput.size() < 2) return false;
  return aInput[0] == '[' || ((aInput[0] == '{' || aInput[0] == '\\') && aInput[1] == '[');
}

}  // namespace

// The base URL is attached after the string has been split, so it has no influence on where the
// string is cut.
std::unique_ptr<UrlPattern> UrlPattern::Create(std::string_view aInput, const std::string* aBaseURL,
                                               const Options& aOptions, std::string* aError) {
  Init init;
  ConstructorStringParser parser(aInput);
  if (!parser.Parse(&init, aError)) return nullptr;
  if (!aBaseURL && !init.protocol) {
    *aError = "a relative pattern needs a base URL";
    return nullptr;
  }
  if (aBaseURL) init.baseURL = *aBaseURL;
  return Create(init, aOptions, aError);
}

std::unique_ptr<UrlPattern> UrlPattern::Create(const Init& aInit, const Options& aOptions,
                                               std::string* aError) {
  Init processed;
  if (!ProcessInit(aInit, InitType::Pattern, &processed, aError)) return nullptr;
  for (size_t i = 0; i < kComponentCount; ++i) {
    std::optional<std::string>& field = processed.Field(Component(i));
    // A component that was neither given nor inherited matches anything. From here on each field
    // has a value, which the dereferences below rely on.
    if (!field) field = "*";
  }
  // Blanks a default port, as CanonicalizePortFor does for URL input: "https" with "443" gets the
  // empty port. The protocol is compared as plain text, so a pattern such as "http{s}?" keeps its
  // port.
  if (IsSpecial(*processed.protocol)) {
    const char* defaultPort = DefaultPort(*processed.protocol);
    if (defaultPort && *processed.port == defaultPort) processed.port = std::string();
  }
  std::unique_ptr<UrlPattern> pattern(new UrlPattern());
  auto build = [&](Component aComponent, Encoder aEncoder,
                   const ComponentOptions& aComponentOptions) {
    return ComponentBuilder::Build(pattern->mComponents[size_t(aComponent)],
                                   *processed.Field(aComponent), aEncoder, aComponentOptions,
                                   aError);
  };
  const ComponentOptions defaults;
  // With '.' as the delimiter a ":name" stays within one label, so ":sub.b" does not match
  // "x.y.b". No prefix is set, so a dot before a group remains plain text.
  ComponentOptions hostnameOptions;
  hostnameOptions.delimiter = '.';
  // ignoreCase reaches only the pathname, search and hash; the components built with the two
  // options above stay case-sensitive.
  ComponentOptions compileOptions;
  compileOptions.ignoreCase = aOptions.ignoreCase;
  ComponentOptions pathOptions;
  pathOptions.delimiter = '/';
  pathOptions.prefix = '/';
  pathOptions.ignoreCase = aOptions.ignoreCase;
  if (!build(Component::Protocol, CanonicalizeProtocol, defaults) ||
      !build(Component::Username, CanonicalizeUserinfo, defaults) ||
      !build(Component::Password, CanonicalizeUserinfo, defaults) ||
      !build(Component::Hostname,
             HostnamePatternIsIPv6(*processed.hostname) ? CanonicalizeIPv6Hostname
                                                        : CanonicalizeHostname,
             hostnameOptions) ||
      !build(Component::Port, CanonicalizePort, defaults)) {
    return nullptr;
  }
  // Needs the compiled protocol, so the pathname cannot join the chain above. When a special
  // scheme can match, '/' becomes delimiter and prefix and dot segments are resolved; otherwise a
  // ":name" may run across slashes.
  const bool special = MatchesSpecialScheme(pattern->Get(Component::Protocol));
  if (!build(Component::Pathname, special ? CanonicalizePathname : CanonicalizeOpaquePathname,
             special ? pathOptions : compileOptions) ||
      !build(Component::Search, CanonicalizeSearch, compileOptions) ||
      !build(Component::Hash, CanonicalizeHash, compileOptions)) {
    return nullptr;
  }
  return pattern;
}

bool UrlPattern::HasRegExpGroups() const {
  for (const CompiledComponent& component : mComponents) {
    if (component.HasRegExpGroups()) return true;
  }
  return false;
}

// Returns nothing when the URL or its base does not parse. The base is parsed here first, so that
// a bad one fails before the URL is looked at.
std::optional<ComponentStrings> ProcessMatchInput(std::string_view aURL,
                                                  const std::string* aBaseURL) {
  std::optional<ParsedURL> base;
  if (aBaseURL) {
    base = ParseURL(*aBaseURL, nullptr, "");
    if (!base) return std::nullopt;
  }
  std::optional<ParsedURL> url =
      ParseURL(aURL, base ? &*base : nullptr, aBaseURL ? *aBaseURL : std::string_view());
  if (!url) return std::nullopt;
  // The order must agree with the values of Component, by which the other overload fills the same
  // array.
  return ComponentStrings{url->scheme, url->username, url->password, url->host,
                          url->port,   url->path,     url->query,    url->fragment};
}

std::optional<ComponentStrings> ProcessMatchInput(const Init& aInit) {
  Init processed;
  // The reason for a failure is dropped; the empty result says only that the input makes no usable
  // URL.
  std::string error;
  if (!ProcessInit(aInit, InitType::URL, &processed, &error)) return std::nullopt;
  ComponentStrings out;
  for (size_t i = 0; i < kComponentCount; ++i) {
    out[i] = processed.Field(Component(i)).value_or(std::string());
  }
  return out;
}

}  // namespace halvane::companion::urlpattern
