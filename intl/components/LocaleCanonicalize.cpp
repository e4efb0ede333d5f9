// Canonical form of a language tag: the base name after the CLDR alias data (legacy
// language-and-variant pairs, language, script, region and variant aliases, regions that split
// into several successors), the extensions with their type aliases, and the likely subtags.
#include <algorithm>

#include <unicode/uloc.h>

#include "intl/components/Locale.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

namespace {

// One replacement in the sorted tables below: the subtag mFrom becomes mTo. Both are string
// literals, so a pointer taken from a table stays valid for the life of the program.
struct Alias {
  const char* mFrom;
  const char* mTo;
};

// Binary search by mFrom, so the table must be in ascending byte order; a row out of place can
// make its own or other keys unfindable. Returns null when the key has no row. With kLanguages2,
// "jw" gives "jv".
const char* LookUp(const Alias* aBegin, const Alias* aEnd, std::string_view aKey) {
  const Alias* it = std::lower_bound(aBegin, aEnd, aKey, [](const Alias& a, std::string_view k) {
    return std::string_view(a.mFrom) < k;
  });
  // lower_bound stops at the first row not less than the key, which may be a different row or the
  // end, so the exact match has to be tested. For "ix" it stops at "ji", and the result is null.
  return (it != aEnd && std::string_view(it->mFrom) == aKey) ? it->mTo : nullptr;
}

// Keys are lower case and sorted. A replacement may differ in length from its key: "tl" becomes
// the three-letter "fil".
constexpr Alias kLanguages2[] = {{"bh", "bho"}, {"in", "id"}, {"iw", "he"}, {"ji", "yi"},
                                 {"jw", "jv"},  {"mo", "ro"}, {"tl", "fil"}, {"tw", "ak"}};

// Upper-case keys, sorted. "AN", "NT", "PC" and "SU" are left out because they have several
// successors and live in kRegionSplits; a row here would win over that table.
constexpr Alias kRegions2[] = {
    {"BU", "MM"}, {"CS", "RS"}, {"CT", "KI"}, {"DD", "DE"}, {"DY", "BJ"}, {"FQ", "AQ"},
    {"FX", "FR"}, {"HV", "BF"}, {"JT", "UM"}, {"MI", "UM"}, {"NH", "VU"}, {"NQ", "AQ"},
    {"PU", "UM"}, {"PZ", "PA"}, {"QU", "EU"}, {"RH", "ZW"}, {"TP", "TL"}, {"UK", "GB"},
    {"VD", "VN"}, {"WK", "UM"}, {"YD", "YE"}, {"YU", "RS"}, {"ZR", "CD"},
};

// Three-letter codes with a plain language replacement. "cnr", "drw", "hbs", "prs", "swc" and
// "tnf" are absent on purpose of the lookup order: a hit here would stop ApplyComplexLanguageAlias
// from adding their script or region.
constexpr Alias kLanguages3[] = {
    {"aam", "aas"}, {"aar", "aa"}, {"abk", "ab"}, {"adp", "dz"}, {"afr", "af"}, {"agp", "apf"},
    {"ais", "ami"}, {"ajp", "apc"}, {"ajt", "aeb"}, {"aju", "jrb"}, {"aka", "ak"}, {"alb", "sq"},
    {"als", "sq"}, {"amh", "am"}, {"ara", "ar"}, {"arb", "ar"}, {"arg", "an"}, {"arm", "hy"},
    {"asd", "snz"}, {"asm", "as"}, {"aue", "ktz"}, {"ava", "av"}, {"ave", "ae"}, {"aym", "ay"},
    {"ayr", "ay"}, {"ayx", "nun"}, {"aze", "az"}, {"azj", "az"}, {"bak", "ba"}, {"bam", "bm"},
    {"baq", "eu"}, {"baz", "nvo"}, {"bcc", "bal"}, {"bcl", "bik"}, {"bel", "be"}, {"ben", "bn"},
    {"bgm", "bcg"}, {"bhk", "fbl"}, {"bic", "bir"}, {"bih", "bho"}, {"bis", "bi"}, {"bjd", "drl"},
    {"bjq", "bzc"}, {"bkb", "ebk"}, {"blg", "iba"}, {"bod", "bo"}, {"bos", "bs"}, {"bre", "br"},
    {"btb", "beb"}, {"bul", "bg"}, {"bur", "my"}, {"bxk", "luy"}, {"bxr", "bua"}, {"cat", "ca"},
    {"ccq", "rki"}, {"ces", "cs"}, {"cha", "ch"}, {"che", "ce"}, {"chi", "zh"}, {"chu", "cu"},
    {"chv", "cv"}, {"cjr", "mom"}, {"cka", "cmr"}, {"cld", "syr"}, {"cls", "sa"}, {"cmk", "xch"},
    {"cmn", "zh"}, {"cor", "kw"}, {"cos", "co"}, {"coy", "pij"}, {"cqu", "quh"}, {"cre", "cr"},
    {"cwd", "cr"}, {"cym", "cy"}, {"cze", "cs"}, {"daf", "dnj"}, {"dan", "da"}, {"dap", "njz"},
    {"dek", "sqm"}, {"deu", "de"}, {"dgo", "doi"}, {"dhd", "mwr"}, {"dik", "din"}, {"diq", "zza"},
    {"dit", "dif"}, {"div", "dv"}, {"djl", "dze"}, {"dkl", "aqd"}, {"drh", "mn"}, {"drr", "kzk"},
    {"dud", "uth"}, {"duj", "dwu"}, {"dut", "nl"}, {"dwl", "dbt"}, {"dzo", "dz"}, {"ekk", "et"},
    {"ell", "el"}, {"elp", "amq"}, {"emk", "man"}, {"eng", "en"}, {"epo", "eo"}, {"esk", "ik"},
    {"est", "et"}, {"eus", "eu"}, {"ewe", "ee"}, {"fao", "fo"}, {"fas", "fa"}, {"fat", "ak"},
    {"fij", "fj"}, {"fin", "fi"}, {"fra", "fr"}, {"fre", "fr"}, {"fry", "fy"}, {"fuc", "ff"},
    {"ful", "ff"}, {"gav", "dev"}, {"gaz", "om"}, {"gbc", "wny"}, {"gbo", "grb"}, {"geo", "ka"},
    {"ger", "de"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"ggo", "esg"}, {"ggr", "gtu"}, {"gio", "aou"},
    {"gla", "gd"}, {"gle", "ga"}, {"glg", "gl"}, {"gli", "kzk"}, {"glv", "gv"}, {"gno", "gon"},
    {"gom", "kok"}, {"gre", "el"}, {"grn", "gn"}, {"gti", "nyc"}, {"gug", "gn"}, {"guj", "gu"},
    {"guv", "duz"}, {"gya", "gba"}, {"hat", "ht"}, {"hau", "ha"}, {"hdn", "hai"}, {"hea", "hmn"},
    {"heb", "he"}, {"her", "hz"}, {"him", "srx"}, {"hin", "hi"}, {"hmo", "ho"}, {"hrr", "jal"},
    {"hrv", "hr"}, {"hun", "hu"}, {"hye", "hy"}, {"ibi", "opa"}, {"ibo", "ig"}, {"ice", "is"},
    {"ido", "io"}, {"iii", "ii"}, {"ike", "iu"}, {"iku", "iu"}, {"ile", "ie"}, {"ill", "ilm"},
    {"ilw", "gal"}, {"ina", "ia"}, {"ind", "id"}, {"ipk", "ik"}, {"isl", "is"}, {"ita", "it"},
    {"izi", "eza"}, {"jar", "jgk"}, {"jav", "jv"}, {"jeg", "oyb"}, {"jpn", "ja"}, {"kal", "kl"},
    {"kan", "kn"}, {"kas", "ks"}, {"kat", "ka"}, {"kau", "kr"}, {"kaz", "kk"}, {"kdv", "zkd"},
    {"kgc", "tdf"}, {"kgd", "ncq"}, {"kgh", "kml"}, {"kgm", "plu"}, {"khk", "mn"}, {"khm", "km"},
    {"kik", "ki"}, {"kin", "rw"}, {"kir", "ky"}, {"kmr", "ku"}, {"knc", "kr"}, {"kng", "kg"},
    {"koj", "kwv"}, {"kom", "kv"}, {"kon", "kg"}, {"kor", "ko"}, {"kpp", "jkm"}, {"kpv", "kv"},
    {"krm", "bmf"}, {"ktr", "dtp"}, {"kua", "kj"}, {"kur", "ku"}, {"kvs", "gdj"}, {"kwq", "yam"},
    {"kxe", "tvd"}, {"kxl", "kru"}, {"kzh", "dgl"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lak", "ksp"},
    {"lao", "lo"}, {"lat", "la"}, {"lav", "lv"}, {"lbk", "bnc"}, {"leg", "enl"}, {"lii", "raq"},
    {"lim", "li"}, {"lin", "ln"}, {"lit", "lt"}, {"llo", "ngt"}, {"lmm", "rmx"}, {"ltz", "lb"},
    {"lub", "lu"}, {"lug", "lg"}, {"lvs", "lv"}, {"mac", "mk"}, {"mah", "mh"}, {"mal", "ml"},
    {"mao", "mi"}, {"mar", "mr"}, {"may", "ms"}, {"meg", "cir"}, {"mgx", "jbk"}, {"mhr", "chm"},
    {"mkd", "mk"}, {"mlg", "mg"}, {"mlt", "mt"}, {"mnt", "wnn"}, {"mof", "xnt"}, {"mol", "ro"},
    {"mon", "mn"}, {"mri", "mi"}, {"msa", "ms"}, {"mst", "mry"}, {"mup", "raj"}, {"mwd", "dmw"},
    {"mwj", "vaj"}, {"mya", "my"}, {"myd", "aog"}, {"myt", "mry"}, {"nad", "xny"}, {"nau", "na"},
    {"nav", "nv"}, {"nbf", "nru"}, {"nbl", "nr"}, {"nbx", "gll"}, {"ncp", "kdz"}, {"nde", "nd"},
    {"ndo", "ng"}, {"nep", "ne"}, {"nld", "nl"}, {"nln", "azd"}, {"nlr", "nrk"}, {"nno", "nn"},
    {"nns", "nbr"}, {"nnx", "ngv"}, {"nob", "nb"}, {"nom", "cbr"}, {"noo", "dtd"}, {"nor", "no"},
    {"npi", "ne"}, {"nte", "eko"}, {"nts", "pij"}, {"nxu", "bpp"}, {"nya", "ny"}, {"oci", "oc"},
    {"ojg", "oj"}, {"oji", "oj"}, {"ori", "or"}, {"orm", "om"}, {"ory", "or"}, {"oss", "os"},
    {"oun", "vaj"}, {"pan", "pa"}, {"pat", "kxr"}, {"pbu", "ps"}, {"pcr", "adx"}, {"per", "fa"},
    {"pes", "fa"}, {"pli", "pi"}, {"plt", "mg"}, {"pmc", "huw"}, {"pmk", "crr"}, {"pmu", "phr"},
    {"pnb", "lah"}, {"pol", "pl"}, {"por", "pt"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"prp", "gu"},
    {"pry", "prt"}, {"pus", "ps"}, {"puz", "pub"}, {"que", "qu"}, {"quz", "qu"}, {"rmr", "emx"},
    {"rmy", "rom"}, {"roh", "rm"}, {"ron", "ro"}, {"rum", "ro"}, {"run", "rn"}, {"rus", "ru"},
    {"sag", "sg"}, {"san", "sa"}, {"sap", "aqt"}, {"sca", "hle"}, {"scc", "sr"}, {"scr", "hr"},
    {"sgl", "isk"}, {"sin", "si"}, {"skk", "oyb"}, {"slk", "sk"}, {"slo", "sk"}, {"slv", "sl"},
    {"smd", "kmb"}, {"sme", "se"}, {"smo", "sm"}, {"sna", "sn"}, {"snb", "iba"}, {"snd", "sd"},
    {"som", "so"}, {"sot", "st"}, {"spa", "es"}, {"spy", "kln"}, {"sqi", "sq"}, {"src", "sc"},
    {"srd", "sc"}, {"srp", "sr"}, {"ssw", "ss"}, {"sul", "sgd"}, {"sum", "ulw"}, {"sun", "su"},
    {"swa", "sw"}, {"swe", "sv"}, {"swh", "sw"}, {"szd", "umi"}, {"tah", "ty"}, {"tam", "ta"},
    {"tat", "tt"}, {"tdu", "dtp"}, {"tel", "te"}, {"tgg", "bjp"}, {"tgk", "tg"}, {"tgl", "fil"},
    {"tha", "th"}, {"thc", "tpo"}, {"thw", "ola"}, {"thx", "oyb"}, {"tib", "bo"}, {"tid", "itd"},
    {"tie", "ras"}, {"tir", "ti"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmk", "tdg"}, {"tmp", "tyj"},
    {"tne", "kak"}, {"ton", "to"}, {"tpw", "tpn"}, {"tsf", "taj"}, {"tsn", "tn"}, {"tso", "ts"},
    {"ttq", "tmh"}, {"tuk", "tk"}, {"tur", "tr"}, {"twi", "ak"}, {"uig", "ug"}, {"ukr", "uk"},
    {"umu", "del"}, {"unp", "wro"}, {"uok", "ema"}, {"urd", "ur"}, {"uzb", "uz"}, {"uzn", "uz"},
    {"ven", "ve"}, {"vie", "vi"}, {"vol", "vo"}, {"wel", "cy"}, {"wgw", "wgb"}, {"wit", "nol"},
    {"wiw", "nwo"}, {"wln", "wa"}, {"wol", "wo"}, {"xba", "cax"}, {"xho", "xh"}, {"xia", "acn"},
    {"xkh", "waw"}, {"xpe", "kpe"}, {"xrq", "dmw"}, {"xsj", "suj"}, {"xsl", "den"}, {"xss", "zko"},
    {"ybd", "rki"}, {"ydd", "yi"}, {"yen", "ynq"}, {"yid", "yi"}, {"yiy", "yrm"}, {"yma", "lrr"},
    {"ymt", "mtm"}, {"yor", "yo"}, {"yos", "zom"}, {"yuu", "yug"}, {"zai", "zap"}, {"zha", "za"},
    {"zho", "zh"}, {"zir", "scv"}, {"zkb", "kjh"}, {"zsm", "ms"}, {"zul", "zu"}, {"zyb", "za"},
};

// Numeric codes, compared as text, so the leading zeros matter. A replacement is usually a
// two-letter code, but "062" becomes another number, "034". Codes with several successors, such as
// "172" and "810", are in kRegionSplits instead.
constexpr Alias kRegions3[] = {
    {"004", "AF"}, {"008", "AL"}, {"010", "AQ"}, {"012", "DZ"}, {"016", "AS"}, {"020", "AD"},
    {"024", "AO"}, {"028", "AG"}, {"031", "AZ"}, {"032", "AR"}, {"036", "AU"}, {"040", "AT"},
    {"044", "BS"}, {"048", "BH"}, {"050", "BD"}, {"051", "AM"}, {"052", "BB"}, {"056", "BE"},
    {"060", "BM"}, {"062", "034"}, {"064", "BT"}, {"068", "BO"}, {"070", "BA"}, {"072", "BW"},
    {"074", "BV"}, {"076", "BR"}, {"084", "BZ"}, {"086", "IO"}, {"090", "SB"}, {"092", "VG"},
    {"096", "BN"}, {"100", "BG"}, {"104", "MM"}, {"108", "BI"}, {"112", "BY"}, {"116", "KH"},
    {"120", "CM"}, {"124", "CA"}, {"132", "CV"}, {"136", "KY"}, {"140", "CF"}, {"144", "LK"},
    {"148", "TD"}, {"152", "CL"}, {"156", "CN"}, {"158", "TW"}, {"162", "CX"}, {"166", "CC"},
    {"170", "CO"}, {"174", "KM"}, {"175", "YT"}, {"178", "CG"}, {"180", "CD"}, {"184", "CK"},
    {"188", "CR"}, {"191", "HR"}, {"192", "CU"}, {"196", "CY"}, {"203", "CZ"}, {"204", "BJ"},
    {"208", "DK"}, {"212", "DM"}, {"214", "DO"}, {"218", "EC"}, {"222", "SV"}, {"226", "GQ"},
    {"230", "ET"}, {"231", "ET"}, {"232", "ER"}, {"233", "EE"}, {"234", "FO"}, {"238", "FK"},
    {"239", "GS"}, {"242", "FJ"}, {"246", "FI"}, {"248", "AX"}, {"249", "FR"}, {"250", "FR"},
    {"254", "GF"}, {"258", "PF"}, {"260", "TF"}, {"262", "DJ"}, {"266", "GA"}, {"268", "GE"},
    {"270", "GM"}, {"275", "PS"}, {"276", "DE"}, {"278", "DE"}, {"280", "DE"}, {"288", "GH"},
    {"292", "GI"}, {"296", "KI"}, {"300", "GR"}, {"304", "GL"}, {"308", "GD"}, {"312", "GP"},
    {"316", "GU"}, {"320", "GT"}, {"324", "GN"}, {"328", "GY"}, {"332", "HT"}, {"334", "HM"},
    {"336", "VA"}, {"340", "HN"}, {"344", "HK"}, {"348", "HU"}, {"352", "IS"}, {"356", "IN"},
    {"360", "ID"}, {"364", "IR"}, {"368", "IQ"}, {"372", "IE"}, {"376", "IL"}, {"380", "IT"},
    {"384", "CI"}, {"388", "JM"}, {"392", "JP"}, {"398", "KZ"}, {"400", "JO"}, {"404", "KE"},
    {"408", "KP"}, {"410", "KR"}, {"414", "KW"}, {"417", "KG"}, {"418", "LA"}, {"422", "LB"},
    {"426", "LS"}, {"428", "LV"}, {"430", "LR"}, {"434", "LY"}, {"438", "LI"}, {"440", "LT"},
    {"442", "LU"}, {"446", "MO"}, {"450", "MG"}, {"454", "MW"}, {"458", "MY"}, {"462", "MV"},
    {"466", "ML"}, {"470", "MT"}, {"474", "MQ"}, {"478", "MR"}, {"480", "MU"}, {"484", "MX"},
    {"492", "MC"}, {"496", "MN"}, {"498", "MD"}, {"499", "ME"}, {"500", "MS"}, {"504", "MA"},
    {"508", "MZ"}, {"512", "OM"}, {"516", "NA"}, {"520", "NR"}, {"524", "NP"}, {"528", "NL"},
    {"531", "CW"}, {"533", "AW"}, {"534", "SX"}, {"535", "BQ"}, {"540", "NC"}, {"548", "VU"},
    {"554", "NZ"}, {"558", "NI"}, {"562", "NE"}, {"566", "NG"}, {"570", "NU"}, {"574", "NF"},
    {"578", "NO"}, {"580", "MP"}, {"581", "UM"}, {"583", "FM"}, {"584", "MH"}, {"585", "PW"},
    {"586", "PK"}, {"591", "PA"}, {"598", "PG"}, {"600", "PY"}, {"604", "PE"}, {"608", "PH"},
    {"612", "PN"}, {"616", "PL"}, {"620", "PT"}, {"624", "GW"}, {"626", "TL"}, {"630", "PR"},
    {"634", "QA"}, {"638", "RE"}, {"642", "RO"}, {"643", "RU"}, {"646", "RW"}, {"652", "BL"},
    {"654", "SH"}, {"659", "KN"}, {"660", "AI"}, {"662", "LC"}, {"663", "MF"}, {"666", "PM"},
    {"670", "VC"}, {"674", "SM"}, {"678", "ST"}, {"682", "SA"}, {"686", "SN"}, {"688", "RS"},
    {"690", "SC"}, {"694", "SL"}, {"702", "SG"}, {"703", "SK"}, {"704", "VN"}, {"705", "SI"},
    {"706", "SO"}, {"710", "ZA"}, {"716", "ZW"}, {"720", "YE"}, {"724", "ES"}, {"728", "SS"},
    {"729", "SD"}, {"732", "EH"}, {"736", "SD"}, {"740", "SR"}, {"744", "SJ"}, {"748", "SZ"},
    {"752", "SE"}, {"756", "CH"}, {"760", "SY"}, {"762", "TJ"}, {"764", "TH"}, {"768", "TG"},
    {"772", "TK"}, {"776", "TO"}, {"780", "TT"}, {"784", "AE"}, {"788", "TN"}, {"792", "TR"},
    {"795", "TM"}, {"796", "TC"}, {"798", "TV"}, {"800", "UG"}, {"804", "UA"}, {"807", "MK"},
    {"818", "EG"}, {"826", "GB"}, {"830", "JE"}, {"831", "GG"}, {"832", "JE"}, {"833", "IM"},
    {"834", "TZ"}, {"840", "US"}, {"850", "VI"}, {"854", "BF"}, {"858", "UY"}, {"860", "UZ"},
    {"862", "VE"}, {"876", "WF"}, {"882", "WS"}, {"886", "YE"}, {"887", "YE"}, {"891", "RS"},
    {"894", "ZM"}, {"958", "AA"}, {"959", "QM"}, {"960", "QN"}, {"962", "QP"}, {"963", "QQ"},
    {"964", "QR"}, {"965", "QS"}, {"966", "QT"}, {"967", "EU"}, {"968", "QV"}, {"969", "QW"},
    {"970", "QX"}, {"971", "QY"}, {"972", "QZ"}, {"973", "XA"}, {"974", "XB"}, {"975", "XC"},
    {"976", "XD"}, {"977", "XE"}, {"978", "XF"}, {"979", "XG"}, {"980", "XH"}, {"981", "XI"},
    {"982", "XJ"}, {"983", "XK"}, {"984", "XL"}, {"985", "XM"}, {"986", "XN"}, {"987", "XO"},
    {"988", "XP"}, {"989", "XQ"}, {"990", "XR"}, {"991", "XS"}, {"992", "XT"}, {"993", "XU"},
    {"994", "XV"}, {"995", "XW"}, {"996", "XX"}, {"997", "XY"}, {"998", "XZ"}, {"999", "ZZ"},
};

// Fails the build when a row is lost or added by accident; change the number together with the
// table. Neither assertion checks the sort order that LookUp needs.
static_assert(std::size(kLanguages3) == 420);
static_assert(std::size(kRegions3) == 300);


// Successors of the regions that split, the default first.
struct RegionSplit {
  // A two-letter or numeric code, matched exactly and in upper case.
  const char* mRegion;
  // Unused slots are null, as aggregate initialization clears them. The longest lists, for "810"
  // and "SU", fill 15 of the 16 slots.
  const char* mSuccessors[16];
};
// Order between the rows is free, since FindRegionSplit scans them one by one. Order inside a row
// matters in its first place, which is the fallback when the likely region is not among the
// successors.
constexpr RegionSplit kRegionSplits[] = {
    {"172", {"RU", "AM", "AZ", "BY", "GE", "KG", "KZ", "MD", "TJ", "TM", "UA", "UZ"}},
    {"200", {"CZ", "SK"}},
    {"530", {"CW", "SX"}},
    {"532", {"CW", "SX"}},
    {"536", {"SA", "IQ"}},
    {"582", {"FM", "MH", "MP", "PW"}},
    {"810",
     {"RU", "AM", "AZ", "BY", "EE", "GE", "KG", "KZ", "LT", "LV", "MD", "TJ", "TM", "UA", "UZ"}},
    {"890", {"RS", "BA", "HR", "MK", "SI"}},
    {"AN", {"CW", "SX"}},
    {"NT", {"SA", "IQ"}},
    {"PC", {"FM", "MH", "MP", "PW"}},
    {"SU",
     {"RU", "AM", "AZ", "BY", "EE", "GE", "KG", "KZ", "LT", "LV", "MD", "TJ", "TM", "UA", "UZ"}},
};

// Returns a pointer into the static table, or null when the region did not split.
// IsComplexRegionAlias and ApplyComplexRegionAlias share it, so the test and the replacement agree
// on which regions count.
const RegionSplit* FindRegionSplit(std::string_view aRegion) {
  for (const RegionSplit& split : kRegionSplits) {
    if (aRegion == split.mRegion) return &split;
  }
  return nullptr;
}

// The region that ICU's likely-subtags data gives the language with the tag's script ("und"
// with the script when the language is "und"); empty when it has none.
void LikelyRegion(const Locale& aTag, char (&aRegion)[8]) {
  aRegion[0] = '\0';
  char id[32];
  std::string_view lang = aTag.Language().View();
  size_t n = 0;
  memcpy(id, lang.data(), lang.size());
  n = lang.size();
  if (aTag.Script().Present()) {
    // ICU locale ids join their parts with underscores, so "az" with "Cyrl" becomes "az_Cyrl".
    id[n++] = '_';
    memcpy(id + n, aTag.Script().Chars(), aTag.Script().Length());
    n += aTag.Script().Length();
  }
  id[n] = '\0';
  char maximized[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_addLikelySubtags(id, maximized, sizeof maximized, &status);
  if (U_FAILURE(status)) return;
  // A successful call may still leave a warning code in status; clearing it lets the next check
  // speak for uloc_getCountry alone.
  status = U_ZERO_ERROR;
  uloc_getCountry(maximized, aRegion, sizeof aRegion, &status);
  // The buffer may hold part of a result after a failure, so it is emptied again to keep the
  // promise that no region means an empty string.
  if (U_FAILURE(status)) aRegion[0] = '\0';
}

}  // namespace

// The subtag's length picks the table; languages of other lengths are left alone. The result tells
// CanonicalizeBaseName whether a plain replacement was made, and only when it was not does the
// script-or-region group get its turn.
bool ApplyLanguageAlias(Locale& aTag) {
  LanguageSubtag& language = aTag.Language();
  const char* to = nullptr;
  if (language.Length() == 2) {
    to = LookUp(std::begin(kLanguages2), std::end(kLanguages2), language.View());
  } else if (language.Length() == 3) {
    to = LookUp(std::begin(kLanguages3), std::end(kLanguages3), language.View());
  }
  if (!to) return false;
  language.Set(to);
  return true;
}

// These languages map to a language plus a default script or region, which the Alias tables can't
// express. The list must match the branches of ApplyComplexLanguageAlias, which does nothing for a
// code it doesn't know.
bool IsComplexLanguageAlias(const LanguageSubtag& aLanguage) {
  std::string_view l = aLanguage.View();
  return l == "sh" || l == "cnr" || l == "drw" || l == "hbs" || l == "prs" || l == "swc" ||
         l == "tnf";
}

// The default script or region fills a gap and does not override the tag: "sh" becomes "sr-Latn",
// while "sh-Cyrl" becomes "sr-Cyrl". Likewise "cnr" gives "sr-ME" but "cnr-BA" gives "sr-BA".
void ApplyComplexLanguageAlias(Locale& aTag) {
  // Read l only before the language is set. The else-if chain does so: one branch is taken, and it
  // doesn't look at l again.
  std::string_view l = aTag.Language().View();
  if (l == "sh" || l == "hbs") {
    aTag.Language().Set("sr");
    if (aTag.Script().Missing()) aTag.Script().Set("Latn");
  } else if (l == "cnr") {
    aTag.Language().Set("sr");
    if (aTag.Region().Missing()) aTag.Region().Set("ME");
  } else if (l == "drw" || l == "prs" || l == "tnf") {
    aTag.Language().Set("fa");
    if (aTag.Region().Missing()) aTag.Region().Set("AF");
  } else if (l == "swc") {
    aTag.Language().Set("sw");
    if (aTag.Region().Missing()) aTag.Region().Set("CD");
  }
}

// A region that isn't two characters long goes to the numeric table. Returns false for a region
// with no single successor, which leaves split regions to ApplyComplexRegionAlias.
bool ApplyRegionAlias(Locale& aTag) {
  RegionSubtag& region = aTag.Region();
  const char* to = region.Length() == 2
                       ? LookUp(std::begin(kRegions2), std::end(kRegions2), region.View())
                       : LookUp(std::begin(kRegions3), std::end(kRegions3), region.View());
  if (!to) return false;
  region.Set(to);
  return true;
}

bool IsComplexRegionAlias(const RegionSubtag& aRegion) {
  return FindRegionSplit(aRegion.View()) != nullptr;
}

// Picks the successor where the language is most likely used, if it is one of the region's
// successors. "uk-SU" has the likely region "UA", which is listed, and becomes "uk-UA"; "en-SU"
// has "US", which is not, and takes the first entry, "RU".
void ApplyComplexRegionAlias(Locale& aTag) {
  const RegionSplit* split = FindRegionSplit(aTag.Region().View());
  if (!split) return;
  char likely[8];
  // Depends on the tag's language and script, so both must already be canonical;
  // CanonicalizeBaseName replaces them before it handles the region.
  LikelyRegion(aTag, likely);
  const char* chosen = split->mSuccessors[0];
  for (const char* successor : split->mSuccessors) {
    // Skips the null slots at the end of the list, and matches nothing when no likely region was
    // found.
    if (successor && likely[0] && strcmp(successor, likely) == 0) {
      chosen = successor;
      break;
    }
  }
  aTag.Region().Set(chosen);
}

namespace {

// Position of the variant in the tag's array, or -1 when it is absent. Any insertion or removal
// can make a position stale, so use it before the array changes.
int32_t VariantIndex(const Locale& aTag, std::string_view aVariant) {
  const VariantSubtag* found = aTag.FindVariant(aVariant);
  return found ? int32_t(found - aTag.Variants().begin()) : -1;
}

// The result says whether the variant was there, which lets removeAndSet change the language only
// for a pair that really occurred.
bool RemoveVariant(Locale& aTag, std::string_view aVariant) {
  int32_t index = VariantIndex(aTag, aVariant);
  if (index < 0) return false;
  aTag.EraseVariant(uint32_t(index));
  return true;
}

}  // namespace

// Handles aliases that depend on two subtags together. It runs before ApplyLanguageAlias and
// ApplyVariantAliases, so it compares against the old language codes as well and still finds
// variants that the later step deletes.
void ApplyLegacyAliases(Locale& aTag) {
  std::string_view lang = aTag.Language().View();
  // Each rule below needs a variant, apart from the one for "sgn", which looks at the region.
  if (lang != "sgn" && aTag.Variants().IsEmpty()) return;

  int32_t hepburn = VariantIndex(aTag, "hepburn");
  int32_t heploc = VariantIndex(aTag, "heploc");
  // The two variants together stand for one, so both go and "alalc97" comes in at its sorted
  // place. A "heploc" without "hepburn" is left for ApplyVariantAliases, which gives it the same
  // replacement.
  if (hepburn >= 0 && heploc >= 0) {
    aTag.EraseVariants(uint32_t(hepburn), uint32_t(heploc));
    aTag.InsertVariantSorted("alalc97");
  }

  // Language and variant merge into one language code, as "art-lojban" becomes "jbo". Without the
  // variant the language is left as it is and the result is false.
  auto removeAndSet = [&](std::string_view aVariant, const char* aLanguage) {
    if (RemoveVariant(aTag, aVariant)) {
      aTag.Language().Set(aLanguage);
      return true;
    }
    return false;
  };
  if (lang == "sgn") {
    // The region is dropped only when SignLanguageMapping reports a mapping for it; otherwise
    // "sgn" keeps its region and goes through the ordinary region aliases.
    if (aTag.Region().Present() && SignLanguageMapping(aTag.Language(), aTag.Region())) {
      aTag.Region().Clear();
    }
  } else if (lang == "aa" || lang == "aar") {
    // "aar" is accepted next to "aa" because the three-letter code has not been shortened yet at
    // this point. The other branches list their longer codes for the same reason.
    removeAndSet("saaho", "ssy");
  } else if (lang == "hy" || lang == "arm" || lang == "hye") {
    removeAndSet("arevmda", "hyw");
  } else if (lang == "art") {
    removeAndSet("lojban", "jbo");
  } else if (lang == "cel") {
    removeAndSet("gaulish", "xtg");
  } else if (lang == "no" || lang == "nor") {
    // "bokmal" wins when both variants are present. "no-bokmal-nynorsk" becomes "nb-nynorsk" here,
    // and ApplyVariantAliases then deletes the leftover, giving "nb".
    if (!removeAndSet("bokmal", "nb")) removeAndSet("nynorsk", "nn");
  } else if (lang == "zh" || lang == "chi" || lang == "cmn" || lang == "zho") {
    // All three positions are taken before anything is erased. They stay usable because a single
    // branch runs and makes one erase call.
    int32_t guoyu = VariantIndex(aTag, "guoyu");
    int32_t hakka = VariantIndex(aTag, "hakka");
    int32_t xiang = VariantIndex(aTag, "xiang");
    // Pairs are tested before single variants; otherwise "zh-guoyu-hakka" would stop at the lone
    // "guoyu" case and end up as "zh" instead of "hak". If "xiang" is present as well, it remains
    // here and ApplyVariantAliases deletes it.
    if (guoyu >= 0 && hakka >= 0) {
      aTag.EraseVariants(uint32_t(guoyu), uint32_t(hakka));
      aTag.Language().Set("hak");
    } else if (guoyu >= 0 && xiang >= 0) {
      aTag.EraseVariants(uint32_t(guoyu), uint32_t(xiang));
      aTag.Language().Set("hsn");
    } else if (guoyu >= 0) {
      aTag.EraseVariant(uint32_t(guoyu));
      aTag.Language().Set("zh");
    } else if (hakka >= 0) {
      aTag.EraseVariant(uint32_t(hakka));
      aTag.Language().Set("hak");
    } else if (xiang >= 0) {
      aTag.EraseVariant(uint32_t(xiang));
      aTag.Language().Set("hsn");
    }
  }
}

// Variants with a meaning of their own, whatever the language. Those in the first group are simply
// deleted, so a "hakka" that no legacy pair consumed disappears: "en-hakka" becomes "en". "guoyu"
// is not in the group and stays on a language other than Chinese.
void ApplyVariantAliases(Locale& aTag) {
  bqTArray<VariantSubtag>& variants = aTag.Variants();
  // The index moves on only past a variant that is kept, because erasing slides the next one into
  // the same slot. An insertion may shift one that was already seen back under the index; looking
  // at it again is harmless. The loop ends because neither "alalc97" nor "polyton" is itself
  // replaced.
  for (uint32_t i = 0; i < variants.Length();) {
    std::string_view v = variants[i].View();
    if (v == "hakka" || v == "saaho" || v == "xiang" || v == "bokmal" || v == "lojban" ||
        v == "arevela" || v == "arevmda" || v == "nynorsk") {
      aTag.EraseVariant(i);
    } else if (v == "aaland") {
      aTag.EraseVariant(i);
      // Replaces a region that is already there: "sv-FI-aaland" becomes "sv-AX". The region step
      // has run by now, so this value is not looked up again.
      aTag.Region().Set("AX");
    } else if (v == "heploc") {
      aTag.EraseVariant(i);
      aTag.InsertVariantSorted("alalc97");
    } else if (v == "polytoni") {
      aTag.EraseVariant(i);
      aTag.InsertVariantSorted("polyton");
    } else {
      ++i;
    }
  }
}

// The order of steps is part of the result. Case comes first, then sorting and the duplicate
// check, the pairs, the language, the script, the region and last the lone variants. On a
// duplicate the tag is left with its case and variant order already changed.
CanonResult Locale::CanonicalizeBaseName() {
  // The alias tables and string comparisons match exact bytes, so "IW" would miss the "iw" row
  // without this.
  mLanguage.ToLowerCase();
  mScript.ToTitleCase();
  mRegion.ToUpperCase();
  for (VariantSubtag& v : mVariants) v.ToLowerCase();

  mVariants.StableSort([](const VariantSubtag& a, const VariantSubtag& b) {
    return VariantLess(a, b);
  });
  for (uint32_t i = 1; i < mVariants.Length(); ++i) {
    // Looking at neighbours is enough, since sorting has brought equal variants together.
    if (mVariants[i - 1] == mVariants[i]) return CanonicalizationError::DuplicateVariant;
  }

  // Must come before the lone variants are handled: "zh-xiang" becomes "hsn" here, but would
  // shrink to plain "zh" if "xiang" were deleted first.
  ApplyLegacyAliases(*this);
  if (!ApplyLanguageAlias(*this) && IsComplexLanguageAlias(mLanguage)) {
    ApplyComplexLanguageAlias(*this);
  }
  // The one script alias. It is applied ahead of the region because LikelyRegion passes the script
  // to ICU.
  if (mScript.EqualTo("Qaai")) mScript.Set("Zinh");
  // The plain table is tried first, and a split region is considered only when that finds nothing.
  // An absent region is skipped altogether.
  if (mRegion.Present() && !ApplyRegionAlias(*this) && IsComplexRegionAlias(mRegion)) {
    ApplyComplexRegionAlias(*this);
  }
  ApplyVariantAliases(*this);
  return {};
}

namespace {

// A piece of an extension, as an offset and length into its text. For a keyword in
// CanonicalizeUExtension it covers several subtags and the hyphens between them.
struct SubtagRange {
  uint32_t mStart;
  uint32_t mLength;
};

// Splits at "-"; false for an empty piece.
bool SplitSubtags(std::string_view aText, AutoTArray<SubtagRange, 8>& aOut) {
  uint32_t start = 0;
  for (uint32_t i = 0; i <= aText.size(); ++i) {
    if (i == aText.size() || aText[i] == '-') {
      if (i == start) return false;
      aOut.AppendElement(SubtagRange{start, i - start});
      start = i + 1;
    }
  }
  return true;
}

// Expects lower-case text that starts with the singleton. Attributes and keywords are sorted,
// repeats dropped and type aliases applied in a separate string; the ranges point into aExtension,
// so it must not be written before the end.
CanonResult CanonicalizeUExtension(bqCString& aExtension) {
  std::string_view ext(aExtension.get(), aExtension.Length());
  AutoTArray<SubtagRange, 8> parts;
  if (!SplitSubtags(ext, parts) || parts.IsEmpty()) return CanonicalizationError::InternalError;
  auto text = [&](const SubtagRange& r) { return ext.substr(r.mStart, r.mLength); };

  // Attributes come before the first key; a keyword spans its key and its types.
  AutoTArray<SubtagRange, 8> attributes;
  AutoTArray<SubtagRange, 8> keywords;
  // Piece 0 is the singleton "u" itself. The first piece of two characters is a key and ends the
  // attributes.
  uint32_t i = 1;
  for (; i < parts.Length() && parts[i].mLength != 2; ++i) {
    if (parts[i].mLength < 3 || parts[i].mLength > 8) return CanonicalizationError::InternalError;
    attributes.AppendElement(parts[i]);
  }
  while (i < parts.Length()) {
    if (parts[i].mLength != 2) return CanonicalizationError::InternalError;
    SubtagRange keyword = parts[i];
    ++i;
    while (i < parts.Length() && parts[i].mLength != 2) {
      // Stretches the keyword to the end of this type subtag. In "u-ca-islamic-civil" the key
      // starts at 2, so the length grows from 2 to 5 + 7 - 2 = 10 and then 13 + 5 - 2 = 16, which
      // is "ca-islamic-civil".
      keyword.mLength = parts[i].mStart + parts[i].mLength - keyword.mStart;
      ++i;
    }
    keywords.AppendElement(keyword);
  }
  attributes.StableSort([&](const SubtagRange& a, const SubtagRange& b) {
    std::string_view x = text(a), y = text(b);
    size_t n = std::min(x.size(), y.size());
    int c = memcmp(x.data(), y.data(), n);
    // When one attribute is a prefix of the other, the shorter sorts first.
    return c != 0 ? c < 0 : x.size() < y.size();
  });
  // Compares keys alone and relies on the sort being stable: of two keywords with the same key,
  // the one written first stays first, and that is the one kept below.
  keywords.StableSort([&](const SubtagRange& a, const SubtagRange& b) {
    return text(a).substr(0, 2) < text(b).substr(0, 2);
  });

  bqCString out;
  out.AppendChar('u');
  std::string_view previous;
  for (const SubtagRange& a : attributes) {
    // The empty starting value matches no attribute, as they have at least three characters. Equal
    // ones are neighbours after the sort.
    if (text(a) == previous) continue;
    previous = text(a);
    out.AppendChar('-');
    out.AppendChars(previous.data(), previous.size());
  }
  std::string_view previousKey;
  for (const SubtagRange& k : keywords) {
    std::string_view whole = text(k);
    std::string_view key = whole.substr(0, 2);
    // A later keyword with the same key is dropped together with its type: "nu-latn" followed by
    // "nu-arab" leaves "nu-latn".
    if (key == previousKey) continue;
    previousKey = key;
    out.AppendChar('-');
    out.AppendChars(key.data(), key.size());
    // A bare key has two characters; anything longer has a hyphen at index 2, and its type,
    // possibly of several subtags, starts at index 3.
    if (whole.size() > 3) {
      std::string_view type = whole.substr(3);
      const char* alias = UExtensionTypeAlias(key, type);
      std::string_view value = alias ? std::string_view(alias) : type;
      // A type of "true" is implied by the key alone, so "kn-true" is written as "kn". The test
      // follows the alias lookup, so a type whose alias is "true" is left out as well.
      if (value != "true") {
        out.AppendChar('-');
        out.AppendChars(value.data(), value.size());
      }
    }
  }
  if (!(std::string_view(out.get(), out.Length()) == ext)) aExtension.AssignString(out);
  return {};
}

// An optional language tag followed by fields, each a key and its value. The tag goes through the
// same CanonicalizeBaseName as a whole locale, and the fields are sorted by key. Like the "u" form
// it needs lower-case input and replaces aExtension only at the end.
CanonResult CanonicalizeTExtension(bqCString& aExtension) {
  std::string_view ext(aExtension.get(), aExtension.Length());
  AutoTArray<SubtagRange, 8> parts;
  if (!SplitSubtags(ext, parts) || parts.IsEmpty()) return CanonicalizationError::InternalError;
  auto text = [&](uint32_t i) { return ext.substr(parts[i].mStart, parts[i].mLength); };
  // A field key is a letter and then a digit, such as "m0". The digit tells it apart from a
  // two-letter language or region, so "en" is not taken for a key.
  auto isFieldKey = [&](uint32_t i) {
    std::string_view t = text(i);
    return t.size() == 2 && t[0] >= 'a' && t[0] <= 'z' && t[1] >= '0' && t[1] <= '9';
  };

  uint32_t i = 1;
  bqCString out;
  out.AppendChar('t');
  if (i < parts.Length() && !isFieldKey(i)) {
    uint32_t langStart = parts[i].mStart;
    uint32_t langEnd = langStart;
    // Collects everything up to the first field key as one stretch of text, hyphens included, for
    // the parser.
    while (i < parts.Length() && !isFieldKey(i)) {
      langEnd = parts[i].mStart + parts[i].mLength;
      ++i;
    }
    Locale tag;
    if (LocaleParser::TryParseBaseName(
            std::span<const char>(ext.data() + langStart, langEnd - langStart), tag)
            .isErr()) {
      return CanonicalizationError::InternalError;
    }
    CanonResult canon = tag.CanonicalizeBaseName();
    // Passes the error on as it is, so a repeated variant inside the embedded tag is reported as
    // DuplicateVariant, while text that doesn't parse gives InternalError.
    if (canon.isErr()) return canon;
    bqCString written;
    tag.ToString(written);
    // Canonical case puts capitals in the script and region, but extension text is lower case
    // throughout: "sr-Latn-RS" is written as "sr-latn-rs".
    written.ToLowerCaseASCIIInPlace();
    out.AppendChar('-');
    out.AppendString(written);
  }
  // Both views point into the original extension text, which stays unchanged until the output is
  // complete.
  struct Field {
    std::string_view mKey;
    std::string_view mValue;
  };
  AutoTArray<Field, 8> fields;
  while (i < parts.Length()) {
    if (!isFieldKey(i)) return CanonicalizationError::InternalError;
    Field field{text(i), {}};
    ++i;
    uint32_t valueStart = i < parts.Length() ? parts[i].mStart : 0;
    uint32_t valueEnd = valueStart;
    while (i < parts.Length() && !isFieldKey(i)) {
      valueEnd = parts[i].mStart + parts[i].mLength;
      ++i;
    }
    // A key must have a value. Start and end are equal both when the key is the last piece, as in
    // "t-m0", and when another key follows at once.
    if (valueEnd == valueStart) return CanonicalizationError::InternalError;
    field.mValue = ext.substr(valueStart, valueEnd - valueStart);
    fields.AppendElement(field);
  }
  // Stable, so fields with equal keys keep their written order. In contrast to the "u" keywords,
  // nothing is dropped afterwards, and a value of "true" is written out.
  fields.StableSort([](const Field& a, const Field& b) { return a.mKey < b.mKey; });
  for (const Field& f : fields) {
    out.AppendChar('-');
    out.AppendChars(f.mKey.data(), f.mKey.size());
    const char* alias = TExtensionValueAlias(f.mKey, f.mValue);
    std::string_view value = alias ? std::string_view(alias) : f.mValue;
    out.AppendChar('-');
    out.AppendChars(value.data(), value.size());
  }
  if (!(std::string_view(out.get(), out.Length()) == ext)) aExtension.AssignString(out);
  return {};
}

}  // namespace

// Lower-cases and sorts the extensions, then rewrites "t" and "u"; other singletons get no further
// change. An error stops the loop, leaving earlier extensions already rewritten and the
// private-use part untouched.
CanonResult Locale::CanonicalizeExtensions() {
  for (bqCString& ext : mExtensions) ext.ToLowerCaseASCIIInPlace();
  // Each extension starts with its singleton, so this orders them by it. Sorting before the
  // rewriting works because the "t" and "u" functions put the same first letter back.
  mExtensions.StableSort([](const bqCString& a, const bqCString& b) {
    return strcmp(a.get(), b.get()) < 0;
  });
  for (bqCString& ext : mExtensions) {
    if (ext.IsEmpty()) continue;
    // Stays at its default, a success, for singletons with no rules of their own.
    CanonResult result;
    if (ext[0] == 't') {
      result = CanonicalizeTExtension(ext);
    } else if (ext[0] == 'u') {
      result = CanonicalizeUExtension(ext);
    }
    if (result.isErr()) return result;
  }
  mPrivateUse.ToLowerCaseASCIIInPlace();
  return {};
}

namespace {

enum class LikelySubtags : bool { Add, Remove };

// Adding and removing share all but the early exits and the ICU call. Only language, script and
// region go to ICU and come back; variants and extensions stay on aTag. The tag is untouched when
// ICU or the parser fails.
ICUResult ApplyLikelySubtags(Locale& aTag, LikelySubtags aWhich) {
  const bool und = aTag.Language().EqualTo("und");
  if (aWhich == LikelySubtags::Add) {
    // With three real subtags there is nothing to add. "und", "Zzzz" and "ZZ" mean unknown, so a
    // tag with one of them still goes to ICU to have it filled in.
    if (!und && aTag.Script().Present() && !aTag.Script().EqualTo("Zzzz") &&
        aTag.Region().Present() && !aTag.Region().EqualTo("ZZ")) {
      return ICUResult::Ok();
    }
  } else if (!und && aTag.Script().Missing() && aTag.Region().Missing()) {
    return ICUResult::Ok();
  }

  char id[32];
  size_t n = 0;
  auto put = [&](std::string_view aPart) {
    memcpy(id + n, aPart.data(), aPart.size());
    n += aPart.size();
  };
  put(aTag.Language().View());
  if (aTag.Script().Present()) {
    put("_");
    put(aTag.Script().View());
  }
  if (aTag.Region().Present()) {
    put("_");
    put(aTag.Region().View());
  }
  id[n] = '\0';

  char result[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = aWhich == LikelySubtags::Add
                       ? uloc_addLikelySubtags(id, result, sizeof result, &status)
                       : uloc_minimizeSubtags(id, result, sizeof result, &status);
  // The warning means the text filled the buffer exactly and left no room for the terminating
  // zero. It doesn't count as a failure in ICU, so it is tested separately and reported as an
  // overflow.
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
    return ToICUError(status == U_STRING_NOT_TERMINATED_WARNING ? U_BUFFER_OVERFLOW_ERROR
                                                                : status);
  }
  bqCString text;
  // ICU may leave an unknown language empty, while the parser needs one. A result of "_Latn_US"
  // becomes "und_Latn_US", and an empty one becomes "und".
  if (length == 0 || result[0] == '_') text.AssignLiteral("und");
  text.AppendChars(result, size_t(length));
  // The parser is given the hyphens of a language tag in place of ICU's underscores.
  text.ReplaceCharInPlace('_', '-');

  Locale temporary;
  ParseResult parsed =
      LocaleParser::TryParseBaseName(std::span<const char>(text.get(), text.Length()), temporary);
  if (parsed.isErr()) {
    switch (parsed.unwrapErr()) {
      case TagParseError::OutOfMemory:
        return ICUError::OutOfMemory;
      case TagParseError::NotParseable:
        return ICUError::InternalError;
    }
    // Reached only for an error value that neither case names, since both of them return.
    HLV_CRASH("Unexpected parser error");
  }
  // Copies absent subtags too, which is how removal takes effect: for "en-Latn-US" ICU returns
  // "en", and the empty script and region replace the old ones.
  aTag.Language() = temporary.Language();
  aTag.Script() = temporary.Script();
  aTag.Region() = temporary.Region();
  // Puts ICU's answer through the same alias tables, so the tag is again in the form the other
  // methods leave it in. At this point an error is returned with the new subtags already in place.
  CanonResult canon = aTag.CanonicalizeBaseName();
  if (canon.isErr()) return ToICUError(canon.unwrapErr());
  return ICUResult::Ok();
}

}  // namespace

// Fills in what the tag leaves open, for example "zh-TW" to "zh-Hant-TW".
ICUResult Locale::AddLikelySubtags() { return ApplyLikelySubtags(*this, LikelySubtags::Add); }
// The reverse direction: drops a script or region that ICU would add back, so "zh-Hant-TW" becomes
// "zh-TW".
ICUResult Locale::RemoveLikelySubtags() {
  return ApplyLikelySubtags(*this, LikelySubtags::Remove);
}

}  // namespace halvane::intl
