// The per-locale default tables. Every function reads its locale with ReadLocaleTag and takes
// its fallback when that fails.
#include "intl/locale/LocaleDefaults.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "intl/locale/LocaleNegotiation.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using halvane::intl::Locale;

// Answers per-locale questions by reading the locale into its subtags and looking those up in
// constant tables or short comparisons. The larger tables are binary-searched, which ties them to
// byte order and to the letter case that reading produces. Font group and text direction depend on
// the script, which is inferred from language and region when the tag names none. The string views
// taken along the way point into the local parsed locale, so they must not outlive it. Nothing is
// kept between calls.
struct Entry {
  const char* mLanguage;
  const char* mList;
};

// Lists that still need the English tail, which the caller appends. Rows must stay sorted by
// language in byte order because Find does a binary search; a misplaced row can make itself or
// others unreachable.
constexpr Entry kTableA[] = {
    {"ace", "ace, id"},
    {"ach", "ach, en-GB"},
    {"af", "af, en-ZA, en-GB"},
    {"ak", "ak, ak-GH"},
    {"an", "an, es-ES, es, ca"},
    {"ast", "ast, es-ES, es"},
    {"az", "az-AZ, az"},
    {"bo", "bo-CN, bo-IN, bo"},
    {"br", "br, fr-FR, fr"},
    {"brx", "brx, as"},
    {"bs", "bs-BA, bs"},
    {"cak", "cak, kaq, es"},
    {"crh", "tr-TR, tr"},
    {"cs", "cs, sk"},
    {"csb", "csb, csb-PL, pl"},
    {"cy", "cy-GB, cy"},
    {"dsb", "dsb, hsb, de"},
    {"el", "el-GR, el"},
    {"et", "et, et-EE"},
    {"fa", "fa-IR, fa"},
    {"ff", "ff, fr-FR, fr, en-GB"},
    {"fi", "fi-FI, fi"},
    {"fr", "fr, fr-FR"},
    {"frp", "frp, fr-FR, fr"},
    {"fur", "fur-IT, fur, it-IT, it"},
    {"fy", "fy-NL, fy, nl"},
    {"ga", "ga-IE, ga, en-IE, en-GB"},
    {"gd", "gd-GB, gd, en-GB"},
    {"gl", "gl-ES, gl"},
    {"gn", "gn, es"},
    {"gv", "gv, en-GB"},
    {"he", "he, he-IL"},
    {"hr", "hr, hr-HR"},
    {"hsb", "hsb, dsb, de"},
    {"hto", "es-MX, es-ES, es, es-AR, es-CL"},
    {"hu", "hu-HU, hu"},
    {"hye", "hye, hy"},
    {"ilo", "ilo-PH, ilo"},
    {"it", "it-IT, it"},
    {"ixl", "ixl, es-MX, es"},
    {"ja", "ja"},
    {"ka", "ka-GE, ka"},
    {"kab", "kab-DZ, kab, fr-FR, fr"},
    {"kk", "kk, ru, ru-RU"},
    {"kn", "kn-IN, kn"},
    {"ko", "ko-KR, ko"},
    {"lb", "lb, de-DE, de"},
    {"lg", "lg, en-GB"},
    {"lij", "lij, it"},
    {"ltg", "ltg, lv"},
    {"mai", "mai, hi-IN, en"},
    {"meh", "meh, es-MX, es"},
    {"mix", "mix, es-MX, es"},
    {"mk", "mk-MK, mk"},
    {"ml", "ml-IN, ml"},
    {"mr", "mr-IN, mr"},
    {"nb", "nb-NO, nb, no-NO, no, nn-NO, nn"},
    {"nn", "nn-NO, nn, no-NO, no, nb-NO, nb"},
    {"nr", "nr-ZA, nr, en-ZA, en-GB"},
    {"nso", "nso-ZA, nso, en-ZA, en-GB"},
    {"oc", "oc, ca, fr, es, it"},
    {"pa", "pa, pa-IN"},
    {"ppl", "ppl, es-MX, es"},
    {"rm", "rm, rm-CH, de-CH, de"},
    {"ru", "ru-RU, ru"},
    {"sah", "sah, ru-RU, ru"},
    {"sc", "sc, it-IT, it"},
    {"scn", "scn, it-IT, it"},
    {"si", "si-LK, si"},
    {"sk", "sk, cs"},
    {"son", "son, son-ML, fr"},
    {"sq", "sq, sq-AL"},
    {"sr", "sr-RS, sr"},
    {"st", "st-ZA, st, en-ZA, en-GB"},
    {"ta", "ta-IN, ta"},
    {"te", "te-IN, te"},
    {"tl", "tl-PH, tl"},
    {"tr", "tr-TR, tr"},
    {"trs", "trs, es-MX, es"},
    {"ts", "ts-ZA, ts, en-ZA, en-GB"},
    {"uk", "uk-UA, uk"},
    {"ur", "ur-PK, ur"},
    {"uz", "uz, ru"},
    {"ve", "ve-ZA, ve, en-ZA, en-GB"},
    {"vi", "vi-VN, vi"},
    {"xcl", "xcl, hy"},
    {"xh", "xh-ZA, xh"},
    {"zam", "zam, es-MX, es"},
};
// Complete lists: these already place English themselves, in "lt" even ahead of other languages,
// so no tail is added. The same sort order is required.
constexpr Entry kTableB[] = {
    {"lt", "lt, en-US, en, ru, pl"},
    {"my", "my, en-GB, en"},
    {"ro", "ro-RO, ro-GB, en"},
    {"sco", "sco, en-GB, en"},
    {"sl", "sl, en-GB, en"},
    {"szl", "szl, pl-PL, pl, en, de"},
};
// Sorted in byte order and title-cased for Contains. Codes can differ by one letter across the two
// script tables: "Lydi" is here, "Lyci" among the left-to-right ones.
constexpr const char* kRtlScripts[] = {
    "Adlm", "Arab", "Armi", "Avst", "Chrs", "Cprt", "Elym", "Gara", "Hatr", "Hebr", "Hung", "Khar",
    "Lydi", "Mand", "Mani", "Mend", "Merc", "Mero", "Narb", "Nbat", "Nkoo", "Orkh", "Ougr", "Palm",
    "Phli", "Phlp", "Phnx", "Prti", "Rohg", "Samr", "Sarb", "Sidt", "Sogd", "Sogo", "Syrc", "Thaa",
    "Yezi",
};
constexpr const char* kLtrScripts[] = {
    "Aghb", "Ahom", "Armn", "Bali", "Bamu", "Bass", "Batk", "Beng", "Berf", "Bhks", "Bopo", "Brah",
    "Bugi", "Buhd", "Cakm", "Cans", "Cari", "Cham", "Cher", "Copt", "Cpmn", "Cyrl", "Deva", "Diak",
    "Dogr", "Dsrt", "Dupl", "Egyp", "Elba", "Ethi", "Geor", "Glag", "Gong", "Gonm", "Goth", "Gran",
    "Grek", "Gujr", "Gukh", "Guru", "Hanb", "Hang", "Hani", "Hano", "Hans", "Hant", "Hira", "Hluw",
    "Hmng", "Hmnp", "Ital", "Jamo", "Java", "Jpan", "Kali", "Kana", "Kawi", "Khmr", "Khoj", "Kits",
    "Knda", "Kore", "Krai", "Kthi", "Lana", "Laoo", "Latn", "Lepc", "Limb", "Lina", "Linb", "Lisu",
    "Lyci", "Mahj", "Maka", "Marc", "Medf", "Mlym", "Modi", "Mong", "Mroo", "Mtei", "Mult", "Mymr",
    "Nagm", "Nand", "Newa", "Nshu", "Ogam", "Olck", "Onao", "Orya", "Osge", "Osma", "Pauc", "Perm",
    "Phag", "Plrd", "Rjng", "Runr", "Saur", "Sgnw", "Shaw", "Shrd", "Sidd", "Sind", "Sinh", "Sora",
    "Soyo", "Sund", "Sunu", "Sylo", "Tagb", "Takr", "Tale", "Talu", "Taml", "Tang", "Tavt", "Tayo",
    "Telu", "Tfng", "Tglg", "Thai", "Tibt", "Tirh", "Tnsa", "Todr", "Tols", "Toto", "Tutg", "Ugar",
    "Vaii", "Vith", "Wara", "Wcho", "Xpeo", "Xsux", "Yiii", "Zanb",
};
// The counts catch a row dropped or added by accident, but not one out of order.
static_assert(std::size(kTableA) == 88);
static_assert(std::size(kRtlScripts) == 37);
static_assert(std::size(kLtrScripts) == 140);

// The search yields the first row not less than the key, which need not be equal: "fra" lands on
// "frp", so the comparison afterwards turns that into null.
const char* Find(const Entry* aBegin, const Entry* aEnd, std::string_view aLanguage) {
  const Entry* it = std::lower_bound(aBegin, aEnd, aLanguage, [](const Entry& e, std::string_view k) {
    return std::string_view(e.mLanguage) < k;
  });
  return (it != aEnd && aLanguage == it->mLanguage) ? it->mList : nullptr;
}

// The comparison is case-sensitive; "arab" would not be found, which is why scripts have to arrive
// title-cased.
bool Contains(const char* const* aBegin, const char* const* aEnd, std::string_view aScript) {
  const char* const* it = std::lower_bound(
      aBegin, aEnd, aScript, [](const char* s, std::string_view k) { return std::string_view(s) < k; });
  return it != aEnd && aScript == *it;
}

bool Read(const char* aLocale, size_t aLength, Locale& aId) {
  return aLocale && halvane::intl::ReadLocaleTag(std::string_view(aLocale, aLength), aId);
}

void Assign(bqACString* aOut, std::string_view aText) { aOut->AssignChars(aText.data(), aText.size()); }

// The script after the likely-subtags data when the tag has none; empty when there is none.
std::string_view LikelyScript(Locale& aId) {
  // The result is written back into aId because the returned view points there; a view into the
  // local copy would dangle. A script given in the tag is kept, so "az-Arab" stays Arab.
  if (aId.Script().Missing()) {
    Locale copy;
    copy.Language() = aId.Language();
    // A tag without a language can still be resolved through its region, with "und" standing for
    // the unknown language.
    if (copy.Language().Missing()) copy.Language().Set("und");
    copy.Region() = aId.Region();
    // On failure the script stays missing and the caller gets an empty view.
    if (copy.AddLikelySubtags().isOk()) aId.Script() = copy.Script();
  }
  return aId.Script().View();
}

}  // namespace

extern "C" {

void localeservice_default_accept_languages(const char* aLocale, uint32_t aLength,
                                            bqACString* aOut) {
  Locale id;
  // An unreadable or null locale gets the same list as plain English.
  if (!Read(aLocale, aLength, id)) return Assign(aOut, "en-US, en");
  std::string_view language = id.Language().View();
  std::string_view region = id.Region().View();
  if (language == "en") {
    if (region == "CA") return Assign(aOut, "en-CA, en-US, en");
    if (region == "GB") return Assign(aOut, "en-GB, en");
    if (region == "ZA") return Assign(aOut, "en-ZA, en-GB, en-US, en");
    // Other English regions, and English without one, share this list: "en-AU" does not get an
    // entry of its own.
    return Assign(aOut, "en-US, en");
  }
  constexpr std::string_view kTail = ", en-US, en";
  if (language == "zh" && region == "CN") {
    Assign(aOut, "zh-CN, zh, zh-TW, zh-HK");
    aOut->AppendChars(kTail.data(), kTail.size());
    return;
  }
  // Only the first variant is looked at. Other Catalan tags are in neither table and reach the
  // general case, so "ca-ES" gives "ca-ES, ca, en-US, en".
  if (language == "ca" && !id.Variants().IsEmpty() && id.Variants()[0].EqualTo("valencia")) {
    Assign(aOut, "ca-valencia, ca");
    aOut->AppendChars(kTail.data(), kTail.size());
    return;
  }
  // The region plays no part once the language has a row: "fr-CA" gives "fr, fr-FR, en-US, en".
  if (const char* list = Find(std::begin(kTableA), std::end(kTableA), language)) {
    Assign(aOut, list);
    aOut->AppendChars(kTail.data(), kTail.size());
    return;
  }
  if (const char* list = Find(std::begin(kTableB), std::end(kTableB), language)) {
    return Assign(aOut, list);
  }
  // What follows appends, unlike the assignments above, so the caller's old text has to go first.
  // "pt-BR" yields "pt-BR, pt, en-US, en" and plain "pt" yields "pt, en-US, en".
  aOut->Truncate();
  if (!region.empty()) {
    aOut->AppendChars(language.data(), language.size());
    aOut->AppendChar('-');
    aOut->AppendChars(region.data(), region.size());
    aOut->AppendChars(", ", 2);
  }
  aOut->AppendChars(language.data(), language.size());
  aOut->AppendChars(kTail.data(), kTail.size());
}

void localeservice_default_font_language_group(const char* aLocale, uint32_t aLength,
                                               bqACString* aOut) {
  Locale id;
  if (!Read(aLocale, aLength, id)) return Assign(aOut, "x-western");
  std::string_view l = id.Language().View();
  // Language rules come before the script and override even an explicit one: "az-Cyrl" gives
  // "x-unicode", not "x-cyrillic".
  if (l == "mai" || l == "sat" || l == "az" || l == "vi") return Assign(aOut, "x-unicode");
  if (l == "ckb" || l == "skr") return Assign(aOut, "ar");
  if (l == "hye" || l == "xcl") return Assign(aOut, "x-armn");
  if (l == "bo") return Assign(aOut, "x-tibt");
  struct ScriptGroup {
    const char* mScript;
    const char* mGroup;
  };
  // Scripts without a row, Latin among them, end up as "x-western". Lao shares the Thai group.
  static constexpr ScriptGroup kGroups[] = {
      {"Arab", "ar"},        {"Armn", "x-armn"},   {"Beng", "x-beng"}, {"Cyrl", "x-cyrillic"},
      {"Deva", "x-devanagari"}, {"Grek", "el"},    {"Gujr", "x-gujr"}, {"Guru", "x-guru"},
      {"Hans", "zh-CN"},     {"Hant", "zh-TW"},    {"Hebr", "he"},     {"Jpan", "ja"},
      {"Knda", "x-knda"},    {"Kore", "ko"},       {"Laoo", "th"},     {"Thai", "th"},
      {"Mlym", "x-mlym"},    {"Sinh", "x-sinh"},   {"Telu", "x-telu"}, {"Tibt", "x-tibt"},
  };
  // For Chinese the region decides through the inferred script: "zh-TW" becomes Hant and so
  // "zh-TW", while plain "zh" becomes Hans and so "zh-CN".
  std::string_view script = LikelyScript(id);
  for (const ScriptGroup& row : kGroups) {
    if (script == row.mScript) return Assign(aOut, row.mGroup);
  }
  Assign(aOut, "x-western");
}

void localeservice_default_url_fixup_suffix(const char* aLocale, uint32_t aLength,
                                            bqACString* aOut) {
  Locale id;
  // A failed read leaves an empty language, which matches none of the tests and falls through to
  // ".com". The region is not consulted.
  std::string_view l = Read(aLocale, aLength, id) ? id.Language().View() : std::string_view();
  if (l == "be") return Assign(aOut, ".by");
  if (l == "cs") return Assign(aOut, ".cz");
  if (l == "da") return Assign(aOut, ".dk");
  if (l == "nb" || l == "nn") return Assign(aOut, ".no");
  if (l == "sk") return Assign(aOut, ".sk");
  Assign(aOut, ".com");
}

void localeservice_ellipsis(const char* aLocale, uint32_t aLength, bqAString* aOut) {
  Locale id;
  bool ja = Read(aLocale, aLength, id) && id.Language().EqualTo("ja");
  bqCString utf8;
  // Japanese gets three ASCII full stops; other languages, and locales that can't be read, get the
  // single character U+2026, written here as its three UTF-8 bytes.
  utf8.AssignChars(ja ? "..." : "\xE2\x80\xA6");
  if (!AppendUtf8AsUtf16(*aOut, utf8.get(), utf8.Length(), 0)) HLV_CRASH("Out of memory");
}

bool localeservice_always_append_accesskeys(const char* aLocale, uint32_t aLength) {
  Locale id;
  // The two access-key rules fail in opposite directions: an unreadable locale gives false here
  // and true for the separator, the answers most languages get.
  if (!Read(aLocale, aLength, id)) return false;
  std::string_view l = id.Language().View();
  // The region must be in the tag, as none is inferred: "zh-TW" qualifies, plain "zh" does not.
  return l == "as" || l == "ja" || (l == "zh" && id.Region().EqualTo("TW"));
}

bool localeservice_insert_separator_before_accesskeys(const char* aLocale, uint32_t aLength) {
  Locale id;
  if (!Read(aLocale, aLength, id)) return true;
  std::string_view l = id.Language().View();
  // The languages differ from those of the append rule: Korean and "zh-CN" drop the separator
  // without forcing the key, "zh-TW" forces the key but keeps the separator, and Japanese does
  // both.
  return !(l == "ja" || l == "ko" || (l == "zh" && id.Region().EqualTo("CN")));
}

uint8_t locale_script_direction(const char* aTag, size_t aLength) {
  Locale id;
  if (!aTag || !halvane::intl::ReadLocaleTag(std::string_view(aTag, aLength), id)) return 0;
  // Direction follows the script, not the language: "ar" is inferred as Arab and gives 2, "en" as
  // Latn and gives 1.
  std::string_view script = LikelyScript(id);
  if (script.empty()) return 0;
  // No script is in both tables, so the order of the two searches doesn't affect the result. A
  // script in neither gives 0, like an unreadable tag.
  if (Contains(std::begin(kLtrScripts), std::end(kLtrScripts), script)) return 1;
  if (Contains(std::begin(kRtlScripts), std::end(kRtlScripts), script)) return 2;
  return 0;
}

}  // extern "C"
