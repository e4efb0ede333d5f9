// The language-tag record: tokenizer and parsers, canonical orders, the variant list, the
// sign-language and extension-type alias tables, serialisation.
#include "intl/components/Locale.h"

#include <algorithm>

#include <unicode/uloc.h>

#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

namespace {

// Turns hyphen-separated tag text into a Locale record and back, and holds the alias tables that
// map older subtags to current ones. LocaleParser reads one token ahead: the base-name step fills
// language, script, region and variants, then TryParse continues from the token left over and cuts
// out extensions and private use as written. Canonicalize works on that record afterwards, base
// name before extensions. The sorted-variant methods and the alias lookups compare bytes exactly,
// so they need text already in canonical case, and the variants already in order. ToString joins
// the stored fields without changing them.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

template <typename C>
bool AllOf(std::basic_string_view<C> aText, bool (*aTest)(char)) {
  // The range check comes before the narrowing cast. Without it U+0161 would shrink to 0x61 and
  // pass as the letter "a". An empty text passes, so callers test the length themselves.
  for (C c : aText) {
    if (c > 0x7F || !aTest(char(c))) return false;
  }
  return true;
}

template <typename C>
bool IsLanguageT(std::basic_string_view<C> t) {
  size_t n = t.size();
  // Four letters are left out because that length belongs to a script: "de" and "gsw" pass, "latn"
  // does not.
  return ((n >= 2 && n <= 3) || (n >= 5 && n <= 8)) && AllOf(t, IsAlpha);
}
template <typename C>
bool IsScriptT(std::basic_string_view<C> t) {
  return t.size() == 4 && AllOf(t, IsAlpha);
}
template <typename C>
bool IsRegionT(std::basic_string_view<C> t) {
  return (t.size() == 2 && AllOf(t, IsAlpha)) || (t.size() == 3 && AllOf(t, IsDigit));
}
template <typename C>
bool IsVariantT(std::basic_string_view<C> t) {
  if (!AllOf(t, IsAlnum)) return false;
  // A four-character variant must start with a digit, which keeps it distinct from a script:
  // "1996" is a variant, "Latn" is not. The first character is read only once the length is known
  // to be 4.
  return (t.size() >= 5 && t.size() <= 8) || (t.size() == 4 && IsDigit(char(t[0])));
}

// Byte order with the shorter first on a common prefix: the order of variants and attributes.
bool TextLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // Only the common prefix is compared, as unsigned bytes; if it is equal the length decides, so
  // "abcd" sorts before "abcde".
  int c = memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// One row of a lookup table. Both strings are literals, so a pointer returned from a table stays
// valid for the whole run.
struct Alias {
  const char* mFrom;
  const char* mTo;
};

// Binary search for an exact match, so the table must be sorted by mFrom in byte order and the key
// must have the table's letter case. The search stops at the first row not less than the key, and
// the equality test rejects a mere neighbour: "DE" gives "gsg", while "AA" stops at "BR" and gives
// null.
const char* LookUp(const Alias* aBegin, const Alias* aEnd, std::string_view aKey) {
  const Alias* it = std::lower_bound(aBegin, aEnd, aKey, [](const Alias& a, std::string_view k) {
    return std::string_view(a.mFrom) < k;
  });
  return (it != aEnd && std::string_view(it->mFrom) == aKey) ? it->mTo : nullptr;
}

// Sorted by region.
constexpr Alias kSignLanguageLetters[] = {
    {"BR", "bzs"}, {"CO", "csn"}, {"DD", "gsg"}, {"DE", "gsg"}, {"DK", "dsl"}, {"ES", "ssp"},
    {"FR", "fsl"}, {"FX", "fsl"}, {"GB", "bfi"}, {"GR", "gss"}, {"IE", "isg"}, {"IT", "ise"},
    {"JP", "jsl"}, {"MX", "mfs"}, {"NI", "ncs"}, {"NL", "dse"}, {"NO", "nsi"}, {"PT", "psr"},
    {"SE", "swl"}, {"UK", "bfi"}, {"US", "ase"}, {"ZA", "sfs"},
};
// The same mapping for three-digit region codes, also sorted. "276" and "DE" both lead to "gsg",
// so a change to one table usually needs its counterpart here.
constexpr Alias kSignLanguageDigits[] = {
    {"076", "bzs"}, {"170", "csn"}, {"208", "dsl"}, {"249", "fsl"}, {"250", "fsl"},
    {"276", "gsg"}, {"278", "gsg"}, {"280", "gsg"}, {"300", "gss"}, {"372", "isg"},
    {"380", "ise"}, {"392", "jsl"}, {"484", "mfs"}, {"528", "dse"}, {"558", "ncs"},
    {"578", "nsi"}, {"620", "psr"}, {"710", "sfs"}, {"724", "ssp"}, {"752", "swl"},
    {"826", "bfi"}, {"840", "ase"},
};

// Must stay sorted by the first string, in lower case, or LookUp misses rows. No target appears as
// a source, so one lookup gives the final value. The A macro also serves the time zone table below
// and is undefined after it.
constexpr Alias kSubdivisionAliases[] = {
#define A(f, t) {f, t},
    A("cn11", "cnbj") A("cn12", "cntj") A("cn13", "cnhe") A("cn14", "cnsx") A("cn15", "cnmn")
    A("cn21", "cnln") A("cn22", "cnjl") A("cn23", "cnhl") A("cn31", "cnsh") A("cn32", "cnjs")
    A("cn33", "cnzj") A("cn34", "cnah") A("cn35", "cnfj") A("cn36", "cnjx") A("cn37", "cnsd")
    A("cn41", "cnha") A("cn42", "cnhb") A("cn43", "cnhn") A("cn44", "cngd") A("cn45", "cngx")
    A("cn46", "cnhi") A("cn50", "cncq") A("cn51", "cnsc") A("cn52", "cngz") A("cn53", "cnyn")
    A("cn54", "cnxz") A("cn61", "cnsn") A("cn62", "cngs") A("cn63", "cnqh") A("cn64", "cnnx")
    A("cn65", "cnxj") A("cn71", "twzzzz") A("cn91", "hkzzzz") A("cn92", "mozzzz")
    A("cz10a", "cz110") A("cz10b", "cz111") A("cz10c", "cz112") A("cz10d", "cz113")
    A("cz10e", "cz114") A("cz10f", "cz115") A("cz611", "cz663") A("cz612", "cz632")
    A("cz613", "cz633") A("cz614", "cz634") A("cz615", "cz635") A("cz621", "cz641")
    A("cz622", "cz642") A("cz623", "cz643") A("cz624", "cz644") A("cz626", "cz646")
    A("cz627", "cz647") A("czjc", "cz31") A("czjm", "cz64") A("czka", "cz41") A("czkr", "cz52")
    A("czli", "cz51") A("czmo", "cz80") A("czol", "cz71") A("czpa", "cz53") A("czpl", "cz32")
    A("czpr", "cz10") A("czst", "cz20") A("czus", "cz42") A("czvy", "cz63") A("czzl", "cz72")
    A("fi01", "axzzzz") A("fra", "frges") A("frb", "frnaq") A("frbl", "blzzzz")
    A("frc", "frara") A("frcp", "cpzzzz") A("frd", "frbfc") A("fre", "frbre") A("frf", "frcvl")
    A("frg", "frges") A("frgf", "gfzzzz") A("frgp", "gpzzzz") A("frgua", "gpzzzz")
    A("frh", "frcor") A("fri", "frbfc") A("frj", "fridf") A("frk", "frocc") A("frl", "frnaq")
    A("frlre", "rezzzz") A("frm", "frges") A("frmay", "ytzzzz") A("frmf", "mfzzzz")
    A("frmq", "mqzzzz") A("frn", "frocc") A("frnc", "nczzzz") A("fro", "frhdf")
    A("frp", "frnor") A("frpf", "pfzzzz") A("frpm", "pmzzzz") A("frq", "frnor")
    A("frr", "frpdl") A("frre", "rezzzz") A("frs", "frhdf") A("frt", "frnaq")
    A("frtf", "tfzzzz") A("fru", "frpac") A("frv", "frara") A("frwf", "wfzzzz")
    A("fryt", "ytzzzz") A("laxn", "laxs") A("lud", "lucl") A("lug", "luec") A("lul", "luca")
    A("mrnkc", "mr13") A("nlaw", "awzzzz") A("nlcw", "cwzzzz") A("nlsx", "sxzzzz")
    A("no23", "no50") A("nzn", "nzauk") A("nzs", "nzcan") A("omba", "ombj") A("omsh", "omsj")
    A("plds", "pl02") A("plkp", "pl04") A("pllb", "pl08") A("plld", "pl10") A("pllu", "pl06")
    A("plma", "pl12") A("plmz", "pl14") A("plop", "pl16") A("plpd", "pl20") A("plpk", "pl18")
    A("plpm", "pl22") A("plsk", "pl26") A("plsl", "pl24") A("plwn", "pl28") A("plwp", "pl30")
    A("plzp", "pl32") A("shta", "tazzzz") A("tteto", "tttob") A("ttrcm", "ttmrc")
    A("ttwto", "tttob") A("twkhq", "twkhh") A("twtnq", "twtnn") A("twtpq", "twnwt")
    A("twtxq", "twtxg") A("usas", "aszzzz") A("usgu", "guzzzz") A("usmp", "mpzzzz")
    A("uspr", "przzzz") A("usum", "umzzzz") A("usvi", "vizzzz")
};

// Sorted lower-case sources under the same rules as the subdivision table. A prefix goes before
// its longer forms, as "est" before "est5edt" and "mst" before "mst7mdt".
constexpr Alias kTimeZoneAliases[] = {
    A("aqams", "aqmcm") A("aukns", "auhba") A("caffs", "cawnp") A("camtr", "cator")
    A("canpg", "cator") A("capnt", "caiql") A("cathu", "cator") A("cayzf", "caedm")
    A("cet", "bebru") A("cnckg", "cnsha") A("cnhrb", "cnsha") A("cnkhg", "cnurc")
    A("cst6cdt", "uschi") A("cuba", "cuhav") A("eet", "grath") A("egypt", "egcai")
    A("eire", "iedub") A("est", "papty") A("est5edt", "usnyc") A("factory", "unk")
    A("gaza", "gazastrp") A("gmt0", "gmt") A("hongkong", "hkhkg") A("hst", "ushnl")
    A("iceland", "isrey") A("iran", "irthr") A("israel", "jeruslm") A("jamaica", "jmkin")
    A("japan", "jptyo") A("libya", "lytip") A("met", "bebru") A("mncoq", "mnuln")
    A("mst", "usphx") A("mst7mdt", "usden") A("mxstis", "mxtij") A("navajo", "usden")
    A("poland", "plwaw") A("portugal", "ptlis") A("prc", "cnsha") A("pst8pdt", "uslax")
    A("roc", "twtpe") A("rok", "krsel") A("turkey", "trist") A("uaozh", "uaiev")
    A("uauzh", "uaiev") A("uct", "utc") A("umjon", "ushnl") A("usnavajo", "usden")
    A("wet", "ptlis") A("zulu", "utc")
#undef A
};

// Guards against a row lost or added by accident; the count changes together with the table. It
// does not check the order of the rows.
static_assert(std::size(kSubdivisionAliases) == 147);
static_assert(std::size(kTimeZoneAliases) == 50);

}  // namespace

template <uint8_t N>
void LanguageTagSubtag<N>::ToLowerCase() {
  for (uint8_t i = 0; i < mLength; ++i) mChars[i] = ToLower(mChars[i]);
}
template <uint8_t N>
void LanguageTagSubtag<N>::ToUpperCase() {
  for (uint8_t i = 0; i < mLength; ++i) mChars[i] = ToUpper(mChars[i]);
}
template <uint8_t N>
void LanguageTagSubtag<N>::ToTitleCase() {
  // Only the first character is raised, the rest are lowered: "LATN" and "latn" both become
  // "Latn".
  for (uint8_t i = 0; i < mLength; ++i) mChars[i] = i == 0 ? ToUpper(mChars[i]) : ToLower(mChars[i]);
}
// The case methods are defined in this source file, so other files can link only against the
// capacities instantiated here. A subtag type with a new capacity needs its own line.
template class LanguageTagSubtag<8>;
template class LanguageTagSubtag<4>;
template class LanguageTagSubtag<3>;

// A duplicate variant loses its identity here and becomes an internal error; a caller that must
// tell the two apart has to look at the CanonicalizationError first.
ICUError ToICUError(CanonicalizationError aError) {
  switch (aError) {
    case CanonicalizationError::DuplicateVariant:
    case CanonicalizationError::InternalError:
      return ICUError::InternalError;
    case CanonicalizationError::OutOfMemory:
      return ICUError::OutOfMemory;
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  HLV_CRASH("Unexpected canonicalization error");
}

bool IsLanguageSubtag(std::string_view t) { return IsLanguageT(t); }
bool IsScriptSubtag(std::string_view t) { return IsScriptT(t); }
bool IsRegionSubtag(std::string_view t) { return IsRegionT(t); }
bool IsVariantSubtag(std::string_view t) { return IsVariantT(t); }
bool IsLanguageSubtag(std::u16string_view t) { return IsLanguageT(t); }
bool IsScriptSubtag(std::u16string_view t) { return IsScriptT(t); }
bool IsRegionSubtag(std::u16string_view t) { return IsRegionT(t); }
bool IsVariantSubtag(std::u16string_view t) { return IsVariantT(t); }

bool VariantLess(const VariantSubtag& a, const VariantSubtag& b) {
  return TextLess(a.View(), b.View());
}

void Locale::Clear() {
  mLanguage.Clear();
  mScript.Clear();
  mRegion.Clear();
  mVariants.Clear();
  mExtensions.Clear();
  mPrivateUse.Truncate();
}

// The key is cut to eight characters by Set, so a longer text would be looked up by its first
// eight. The result points into the variant array and must not be kept across an insertion or
// removal.
const VariantSubtag* Locale::FindVariant(std::string_view aVariant) const {
  VariantSubtag key;
  key.Set(aVariant);
  const VariantSubtag* begin = mVariants.begin();
  const VariantSubtag* end = mVariants.end();
  const VariantSubtag* it = std::lower_bound(begin, end, key, VariantLess);
  return (it != end && *it == key) ? it : nullptr;
}

void Locale::InsertVariantSorted(std::string_view aVariant) {
  if (FindVariant(aVariant)) return;
  VariantSubtag key;
  key.Set(aVariant);
  // The first variant not less than the key marks the insertion point: "posix" goes to index 1
  // between "fonipa" and "scouse". The key is a local copy, so it does not depend on the array
  // while elements move.
  const VariantSubtag* it = std::lower_bound(mVariants.begin(), mVariants.end(), key, VariantLess);
  mVariants.InsertElementAt(size_t(it - mVariants.begin()), key);
}

void Locale::EraseVariant(uint32_t aIndex) {
  HLV_RELEASE_ASSERT(aIndex < mVariants.Length());
  mVariants.RemoveElementAt(aIndex);
}

// The indices must differ. With equal ones the second removal would take the element that moved
// into the gap, or stop the process if the gap was at the end. For distinct indices, a later index
// in range means the earlier one is still in range after the first removal.
void Locale::EraseVariants(uint32_t aFirst, uint32_t aSecond) {
  uint32_t later = std::max(aFirst, aSecond);
  uint32_t earlier = std::min(aFirst, aSecond);
  EraseVariant(later);
  EraseVariant(earlier);
}

std::string_view Locale::FindUExtension() const {
  for (const bqCString& ext : mExtensions) {
    // The singleton is lowered for the test because a parsed tag that is not yet canonical may
    // hold "U-CA-...". The view refers to the stored extension, so it lasts only while that
    // extension is unchanged.
    if (!ext.IsEmpty() && ToLower(ext[0]) == 'u') return {ext.get(), ext.Length()};
  }
  return {};
}

// The text is stored verbatim, so it must include the leading "u-".
void Locale::ReplaceUExtension(std::string_view aExtension) {
  for (bqCString& ext : mExtensions) {
    if (!ext.IsEmpty() && ToLower(ext[0]) == 'u') {
      ext.AssignChars(aExtension.data(), aExtension.size());
      return;
    }
  }
  mExtensions.AppendElement()->AssignChars(aExtension.data(), aExtension.size());
}

CanonResult Locale::Canonicalize() {
  CanonResult base = CanonicalizeBaseName();
  // On failure the extensions are left as they were.
  if (base.isErr()) return base;
  return CanonicalizeExtensions();
}

// Each part after the language costs its length plus one hyphen: "en-Latn-US" is 2 + 5 + 3 = 10.
// It has to count the same parts as ToString, which reserves its buffer from this number.
uint32_t Locale::TagLength() const {
  uint32_t length = mLanguage.Length();
  if (mScript.Present()) length += 1 + mScript.Length();
  if (mRegion.Present()) length += 1 + mRegion.Length();
  for (const VariantSubtag& v : mVariants) length += 1 + v.Length();
  for (const bqCString& e : mExtensions) length += 1 + e.Length();
  if (!mPrivateUse.IsEmpty()) length += 1 + mPrivateUse.Length();
  return length;
}

void Locale::ToString(bqACString& aOut) const {
  aOut.Truncate();
  aOut.ReserveCapacity(TagLength());
  // The language is written without a test or a leading hyphen, so it must be present; otherwise
  // the text would begin with "-".
  aOut.AppendChars(mLanguage.Chars(), mLanguage.Length());
  auto part = [&](const char* aChars, size_t aLength) {
    aOut.AppendChar('-');
    aOut.AppendChars(aChars, aLength);
  };
  if (mScript.Present()) part(mScript.Chars(), mScript.Length());
  if (mRegion.Present()) part(mRegion.Chars(), mRegion.Length());
  for (const VariantSubtag& v : mVariants) part(v.Chars(), v.Length());
  for (const bqCString& e : mExtensions) part(e.get(), e.Length());
  if (!mPrivateUse.IsEmpty()) part(mPrivateUse.get(), mPrivateUse.Length());
}

// Splits off the next run of letters and digits and moves mIndex past the hyphen behind it. For
// "de-1996" it returns start 0 length 2 as Alpha, then start 3 length 4 as Digit, then None. An
// error leaves mIndex alone, so asking again gives the error again.
LocaleParser::Token LocaleParser::NextToken() {
  const uint32_t n = uint32_t(mText.size());
  uint32_t i = mIndex;
  if (i >= n) {
    mIndex = i + 1;
    return {i, 0, TokenKind::None};
  }
  // Bits collect the character classes seen: 1 for letters, 2 for digits, both giving 3, which is
  // AlphaDigit. At least one character is read before a token is returned, so a real token cannot
  // have the kind None.
  uint8_t kind = 0;
  uint32_t j = i;
  for (; j < n; ++j) {
    char c = mText[j];
    if (IsAlpha(c)) {
      kind |= 1;
    } else if (IsDigit(c)) {
      kind |= 2;
    } else if (c == '-') {
      // A hyphen needs a character before it in this token and one after it in the text. This
      // rejects leading, doubled and trailing hyphens.
      if (j > i && j + 1 < n) {
        mIndex = j + 1;
        return {i, j - i, TokenKind(kind)};
      }
      return {0, 0, TokenKind::Error};
    } else {
      return {0, 0, TokenKind::Error};
    }
  }
  // One past the end, as if a hyphen followed the last token, so the next call reports None.
  mIndex = n + 1;
  return {i, j - i, TokenKind(kind)};
}

// The order of the steps is the syntax: a subtag out of place is not taken but left in aToken for
// the caller to reject, as "Latn" in "en-US-Latn". An error token is left the same way, so success
// here does not mean the whole text is valid. The tag is not cleared first and may be partly
// filled on failure, so callers should pass an empty one.
ParseResult LocaleParser::ParseBaseName(Locale& aTag, Token& aToken) {
  auto len = aToken.mLength;
  if (!aToken.IsAlpha() || !((len >= 2 && len <= 3) || (len >= 5 && len <= 8))) {
    return TagParseError::NotParseable;
  }
  aTag.Language().Set(TokenText(aToken));
  aToken = NextToken();
  if (aToken.IsAlpha() && aToken.mLength == 4) {
    aTag.Script().Set(TokenText(aToken));
    aToken = NextToken();
  }
  if ((aToken.IsAlpha() && aToken.mLength == 2) || (aToken.IsDigit() && aToken.mLength == 3)) {
    aTag.Region().Set(TokenText(aToken));
    aToken = NextToken();
  }
  while (!aToken.IsError() && !aToken.IsNone() &&
         ((aToken.mLength >= 5 && aToken.mLength <= 8) ||
          (aToken.mLength == 4 && IsDigit(FirstChar(aToken))))) {
    // Variants are kept in written order and repeats are not rejected at this stage. The tokenizer
    // has already limited the characters to ASCII letters and digits, so the length and first
    // character suffice.
    VariantSubtag variant;
    variant.Set(TokenText(aToken));
    aTag.Variants().AppendElement(variant);
    aToken = NextToken();
  }
  return {};
}

ParseResult LocaleParser::TryParseBaseName(std::span<const char> aText, Locale& aTag) {
  LocaleParser parser(aText);
  Token token = parser.NextToken();
  ParseResult result = parser.ParseBaseName(aTag, token);
  if (result.isErr()) return result;
  // Anything left over, including an extension or an error token, makes the text more than a base
  // name.
  if (!token.IsNone()) return TagParseError::NotParseable;
  return {};
}

ParseResult LocaleParser::CanParseUnicodeExtensionType(std::string_view aText) {
  if (aText.empty()) return {};
  size_t segment = 0;
  // Runs one step past the end so that the end closes the last segment just as a hyphen does.
  // "islamic-civil" closes segments of 7 and 5; a trailing or doubled hyphen closes one of 0 and
  // fails.
  for (size_t i = 0; i <= aText.size(); ++i) {
    if (i == aText.size() || aText[i] == '-') {
      if (segment < 3 || segment > 8) return TagParseError::NotParseable;
      segment = 0;
    } else if (IsAlnum(aText[i])) {
      ++segment;
    } else {
      return TagParseError::NotParseable;
    }
  }
  return {};
}

ParseResult LocaleParser::TryParse(std::span<const char> aText, Locale& aTag) {
  LocaleParser parser(aText);
  Token token = parser.NextToken();
  ParseResult base = parser.ParseBaseName(aTag, token);
  if (base.isErr()) return base;

  // Singletons are lowered first, so "U" and "u" share a bit. Digits take bits 0 to 9 and letters
  // 10 to 35, with "u" at 30, which is why 32 bits would not be enough.
  uint64_t seen = 0;  // one bit per singleton "0"-"9", "a"-"z"
  while (!token.IsNone()) {
    // Each round must begin at a singleton. Tokens that the base name or the previous extension
    // could not take end up here and fail.
    if (token.IsError() || token.mLength != 1) return TagParseError::NotParseable;
    char singleton = ToLower(parser.FirstChar(token));
    // Private use runs to the end of the text, and its subtags may be a single character, so a
    // later "u" or "t" belongs to it and starts no extension. At least one subtag must follow the
    // "x".
    if (singleton == 'x') {
      Token first = token;
      token = parser.NextToken();
      if (token.IsNone()) return TagParseError::NotParseable;
      while (!token.IsNone()) {
        if (token.IsError() || token.mLength < 1 || token.mLength > 8) {
          return TagParseError::NotParseable;
        }
        token = parser.NextToken();
      }
      aTag.SetPrivateUse(parser.RestFrom(first));
      return {};
    }
    uint32_t bit = IsDigit(singleton) ? uint32_t(singleton - '0') : uint32_t(singleton - 'a' + 10);
    if (seen & (uint64_t(1) << bit)) return TagParseError::NotParseable;
    seen |= uint64_t(1) << bit;

    const uint32_t start = token.mStart;
    uint32_t end = start + 1;
    token = parser.NextToken();
    auto take = [&]() {
      // The end is taken from the current token before moving on, so it excludes the hyphen that
      // follows. In "de-u-co-phonebk" start is 3 and end finishes at 15, which cuts out
      // "u-co-phonebk".
      end = token.mStart + token.mLength;
      token = parser.NextToken();
    };
    auto isSingleton = [&]() { return !token.IsNone() && !token.IsError() && token.mLength == 1; };
    if (singleton == 'u') {
      uint32_t count = 0;
      while (!token.IsNone() && !token.IsError() && !isSingleton()) {
        std::string_view t = parser.TokenText(token);
        // Two characters with a letter second form a key; 3 to 8 characters form an attribute or
        // part of a type. Keys may lack a type, and repeated keys are not rejected here.
        bool key = t.size() == 2 && IsAlpha(t[1]);
        bool type = t.size() >= 3 && t.size() <= 8;
        if (!key && !type) return TagParseError::NotParseable;
        take();
        ++count;
      }
      if (count == 0) return TagParseError::NotParseable;
    } else if (singleton == 't') {
      bool any = false;
      // The optional language part must be all letters, which separates "en" from a field key such
      // as "m0". Script, region and variants are accepted only after a language, in that order.
      if (token.IsAlpha() && IsLanguageSubtag(parser.TokenText(token))) {
        any = true;
        take();
        if (token.IsAlpha() && token.mLength == 4) take();
        if ((token.IsAlpha() && token.mLength == 2) || (token.IsDigit() && token.mLength == 3)) {
          take();
        }
        while (!token.IsNone() && !token.IsError() && IsVariantSubtag(parser.TokenText(token))) {
          take();
        }
      }
      // A field key is a letter and a digit and needs at least one value of 3 to 8 characters. The
      // length is tested before the second character is read.
      while (!token.IsNone() && !token.IsError() && token.mLength == 2 &&
             IsAlpha(parser.FirstChar(token)) && IsDigit(parser.TokenText(token)[1])) {
        take();
        uint32_t values = 0;
        while (!token.IsNone() && !token.IsError() && token.mLength >= 3 && token.mLength <= 8) {
          take();
          ++values;
        }
        if (values == 0) return TagParseError::NotParseable;
        any = true;
      }
      if (!any) return TagParseError::NotParseable;
    } else {
      // Other singletons have no inner structure checked beyond one or more subtags of 2 to 8
      // characters.
      uint32_t count = 0;
      while (!token.IsNone() && !token.IsError() && token.mLength >= 2 && token.mLength <= 8) {
        take();
        ++count;
      }
      if (count == 0) return TagParseError::NotParseable;
    }
    // Stored from its singleton on, in written case and order. Extensions appended before a later
    // failure remain in the tag, so it is meaningful only on success.
    aTag.Extensions().AppendElement()->AssignChars(parser.Range(start, end).data(), end - start);
  }
  return {};
}

// The caller must first check that the language is "sgn", as this looks only at the region. The
// region's length selects the table; a missing region finds no row and returns false. The region
// itself is not cleared, so "sgn" with "DE" yields "gsg" and still holds "DE".
bool SignLanguageMapping(LanguageSubtag& aLanguage, const RegionSubtag& aRegion) {
  const char* to = aRegion.Length() == 2
                       ? LookUp(std::begin(kSignLanguageLetters), std::end(kSignLanguageLetters),
                                aRegion.View())
                       : LookUp(std::begin(kSignLanguageDigits), std::end(kSignLanguageDigits),
                                aRegion.View());
  if (!to) return false;
  aLanguage.Set(to);
  return true;
}

const char* ReplaceSubdivisionType(std::string_view aType) {
  return LookUp(std::begin(kSubdivisionAliases), std::end(kSubdivisionAliases), aType);
}

const char* ReplaceTimeZoneType(std::string_view aType) {
  return LookUp(std::begin(kTimeZoneAliases), std::end(kTimeZoneAliases), aType);
}

// Key and type must be in lower case, and the type must be whole, with its hyphens, for
// "ethiopic-amete-alem" to match. Null means keep the type. A replacement may have a different
// number of segments, as "islamicc" becomes "islamic-civil".
const char* UExtensionTypeAlias(std::string_view aKey, std::string_view aType) {
  if (aKey == "ca") {
    if (aType == "islamicc") return "islamic-civil";
    if (aType == "ethiopic-amete-alem") return "ethioaa";
    return nullptr;
  }
  if (aKey == "kb" || aKey == "kc" || aKey == "kh" || aKey == "kk" || aKey == "kn") {
    return aType == "yes" ? "true" : nullptr;
  }
  if (aKey == "ks") {
    if (aType == "primary") return "level1";
    if (aType == "tertiary") return "level3";
    return nullptr;
  }
  if (aKey == "ms") return aType == "imperial" ? "uksystem" : nullptr;
  if (aKey == "rg" || aKey == "sd") return ReplaceSubdivisionType(aType);
  if (aKey == "tz") return ReplaceTimeZoneType(aType);
  return nullptr;
}

// The value is likewise the field's full hyphenated text, so "ies-jes" is matched as one string
// and becomes "iesjes".
const char* TExtensionValueAlias(std::string_view aKey, std::string_view aValue) {
  if (aKey == "d0") return aValue == "name" ? "charname" : nullptr;
  if (aKey == "m0") {
    if (aValue == "names") return "prprname";
    if (aValue == "ies-jes") return "iesjes";
    if (aValue == "beta-metsehaf") return "betamets";
    if (aValue == "tekie-alibekit") return "tekieali";
  }
  return nullptr;
}

ICUResult LocaleIdToLanguageTag(const char* aLocaleId, bqACString& aTag) {
  char inlineBuffer[64];
  UErrorCode status = U_ZERO_ERROR;
  // A result of exactly 64 characters fits without a terminator, which ICU reports as a warning
  // and not a failure; the copy below goes by length and does not need one.
  int32_t length = uloc_toLanguageTag(aLocaleId, inlineBuffer, sizeof inlineBuffer, true, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU calls return at once when entered with a failed status, so the overflow must be reset.
    // The reported length leaves out the terminator: a tag of 65 characters gets 66 bytes and is
    // then trimmed to 65.
    status = U_ZERO_ERROR;
    aTag.SetLength(uint32_t(length) + 1);
    length = uloc_toLanguageTag(aLocaleId, aTag.BeginWriting(), length + 1, true, &status);
    if (U_FAILURE(status)) return ToICUError(status);
    aTag.SetLength(uint32_t(length));
  } else if (U_FAILURE(status)) {
    return ToICUError(status);
  } else {
    aTag.AssignChars(inlineBuffer, size_t(length));
  }
  for (char c : std::string_view(aTag.get(), aTag.Length())) {
    // The cast makes the test work where char is signed. The output has already been written by
    // now, so aTag may be used only when the result is Ok.
    if (static_cast<unsigned char>(c) >= 0x80) return ICUError::InternalError;
  }
  return ICUResult::Ok();
}

}  // namespace halvane::intl
