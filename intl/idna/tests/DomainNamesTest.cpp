// Domain-name conversion: fast paths, deny lists, the display decision, Punycode, the URL
// Standard's toascii rows and the UTS 46 conformance rows of the same archive.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "intl/idna/DomainNames.h"
#include "intl/idna/Punycode.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"

using namespace halvane::idna;

namespace {

// The explicit length carries NUL bytes and invalid UTF-8 through unchanged, which the conformance
// inputs may contain.
bqCString C(const std::string& aText) {
  bqCString s;
  s.AssignChars(aText.data(), aText.size());
  return s;
}
std::string Str(const bqACString& aString) { return std::string(aString.Data(), aString.Length()); }

struct Converted {
  bqresult rv;
  std::string out;
};

// The destination starts as "old", so a row that expects an empty string on failure also proves
// that the conversion cleared the previous contents instead of leaving or extending them.
Converted ToAscii(const std::string& aSource, bool aGlyphful = false) {
  bqCString src = C(aSource), dst = C("old");
  bqresult rv = domain_to_ascii(&src, aGlyphful, &dst);
  return {rv, Str(dst)};
}
Converted ToUnicode(const std::string& aSource, bool aGlyphful = false) {
  bqCString src = C(aSource), dst = C("old");
  bqresult rv = domain_to_unicode(&src, aGlyphful, &dst);
  return {rv, Str(dst)};
}

// Each source goes through both conversions, and a refused row must give an empty output as well
// as the error code. String literals are split after a hex escape when the next character is
// itself a hex digit: in "\xBC" followed by "c" the compiler would otherwise read one longer
// escape.
TEST(DomainNames, Conversions) {
  struct Row {
    const char* source;
    bqresult asciiRv;
    const char* ascii;
    bqresult unicodeRv;
    const char* unicode;
  } rows[] = {
      {"example.com", BQ_OK, "example.com", BQ_OK, "example.com"},
      {"ExAmple.COM", BQ_OK, "example.com", BQ_OK, "example.com"},
      {"b\xC3\xBC"
       "cher.de",
       BQ_OK, "xn--bcher-kva.de", BQ_OK,
       "b\xC3\xBC"
       "cher.de"},
      {"xn--bcher-kva.de", BQ_OK, "xn--bcher-kva.de", BQ_OK,
       "b\xC3\xBC"
       "cher.de"},
      {"XN--BCHER-KVA.de", BQ_OK, "xn--bcher-kva.de", BQ_OK,
       "b\xC3\xBC"
       "cher.de"},
      {"fa\xC3\x9F.de", BQ_OK, "xn--fa-hia.de", BQ_OK, "fa\xC3\x9F.de"},  // nontransitional
      {"a\xE3\x80\x82"
       "b",
       BQ_OK, "a.b", BQ_OK, "a.b"},  // ideographic full stop
      {"a b.com", BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},
      {"a%b.com", BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},
      {"a\xEF\xBC\x85"
       "b.com",
       BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},  // fullwidth %
      {"a\"b.com", BQ_OK, "a\"b.com", BQ_OK, "a\"b.com"},
      {"-x.y--z", BQ_OK, "-x.y--z", BQ_OK, "-x.y--z"},  // hyphens are not checked
      {"a..b", BQ_OK, "a..b", BQ_OK, "a..b"},           // nor empty labels
      {"xn--a.com", BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},
      {"a\xE2\x80\x8D"
       "b",
       BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},  // ZWJ
      {"\xD7\x90"
       "1.com",
       BQ_OK, "xn--1-zhc.com", BQ_OK,
       "\xD7\x90"
       "1.com"},
      {"1\xD7\x90.com", BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},  // bidi rule
      {"", BQ_OK, "", BQ_OK, ""},
      {"a\xFF"
       "b",
       BQ_ERROR_MALFORMED_URI, "", BQ_ERROR_MALFORMED_URI, ""},  // not UTF-8
  };
  for (const Row& row : rows) {
    Converted ascii = ToAscii(row.source);
    EXPECT_EQ(ascii.rv, row.asciiRv) << row.source;
    EXPECT_EQ(ascii.out, row.ascii) << row.source;
    Converted unicode = ToUnicode(row.source);
    EXPECT_EQ(unicode.rv, row.unicodeRv) << row.source;
    EXPECT_EQ(unicode.out, row.unicode) << row.source;
  }
}

// Each source is tried against three sets of refused characters: the URL one (aGlyphful false),
// the glyphful one and the display one. They differ, so a row needs three flags: "a/b" passes only
// the glyphful check, while a double quote is refused only for display.
TEST(DomainNames, DenyLists) {
  struct Row {
    const char* source;
    bool urlRefuses;
    bool glyphfulRefuses;
    bool displayRefuses;
  } rows[] = {
      {"a b", true, true, true},
      {"a%b", true, false, true},
      {"a\x7F"
       "b",
       true, true, true},
      {"a\x01"
       "b",
       true, true, true},
      {"a/b", true, false, true},
      {"a@b", true, false, true},
      {"a\"b", false, false, true},
      {"a*b", false, false, true},
      {"a!b", false, false, false},
      {"a_b", false, false, false},
  };
  // Comparing "is malformed" with the flag tests refusal in both directions, so a character that
  // is wrongly refused fails just like one wrongly let through.
  for (const Row& row : rows) {
    EXPECT_EQ(ToAscii(row.source, false).rv == BQ_ERROR_MALFORMED_URI, row.urlRefuses)
        << row.source;
    EXPECT_EQ(ToAscii(row.source, true).rv == BQ_ERROR_MALFORMED_URI, row.glyphfulRefuses)
        << row.source;
    EXPECT_EQ(ToUnicode(row.source, true).rv == BQ_ERROR_MALFORMED_URI, row.glyphfulRefuses)
        << row.source;
    bqCString src = C(row.source), display, ascii;
    EXPECT_EQ(domain_to_display_and_ascii(&src, &display, &ascii) == BQ_ERROR_MALFORMED_URI,
              row.displayRefuses)
        << row.source;
  }
}

// SafeOnlyFor is a plain function and can capture nothing, so the one label it accepts reaches it
// through this global, which has to be set before the conversion runs.
std::u32string gSafeLabel;
// The label arrives as code points, not in its "xn--" form. The top-level label must be "com" even
// for the source that ends in "com.", so the trailing dot does not count as an empty last label.
bool SafeOnlyFor(const char32_t* aLabel, size_t aLength, const char32_t* aTld, size_t aTldLength) {
  EXPECT_EQ(std::u32string(aTld, aTldLength), U"com");
  return std::u32string(aLabel, aLength) == gSafeLabel;
}

// The row with two non-ASCII labels shows that the display decision is made label by label: the
// first equals gSafeLabel and stays in Unicode, the second does not and appears as "xn--caf-dma".
// The ASCII output is the same whatever the hook answers.
TEST(DomainNames, DisplayAndAscii) {
  struct Row {
    const char* source;
    const char* display;
    const char* ascii;
  } rows[] = {
      {"example.com", "example.com", "example.com"},
      {"Example.COM", "example.com", "example.com"},
      {"b%C3%BCcher.com",
       "b\xC3\xBC"
       "cher.com",
       "xn--bcher-kva.com"},  // percent-decoded
      {"b\xC3\xBC"
       "cher.caf\xC3\xA9.com.",
       "b\xC3\xBC"
       "cher.xn--caf-dma.com.",
       "xn--bcher-kva.xn--caf-dma.com."},
      {"%zz", nullptr, nullptr},  // left as it is, then refused for its "%"
  };
  gSafeLabel = U"b\u00FCcher";
  // The override is a local object, so it is confined to this test; the next test depends on the
  // default judgement being in force.
  halvane::AutoSeamOverride hooks(IdnaSeam(), IdnaHooks{.isLabelSafe = SafeOnlyFor});
  for (const Row& row : rows) {
    bqCString src = C(row.source), display = C("old"), ascii = C("old");
    bqresult rv = domain_to_display_and_ascii(&src, &display, &ascii);
    // A null display marks a source that must be refused. Both outputs start as "old" and have to
    // come back empty.
    if (!row.display) {
      EXPECT_EQ(rv, BQ_ERROR_MALFORMED_URI) << row.source;
      EXPECT_EQ(Str(display), "");
      EXPECT_EQ(Str(ascii), "");
      continue;
    }
    EXPECT_EQ(rv, BQ_OK) << row.source;
    EXPECT_EQ(Str(display), row.display) << row.source;
    EXPECT_EQ(Str(ascii), row.ascii) << row.source;
  }
}

// Until the IDN service installs its judgement no label is safe to show in Unicode.
TEST(DomainNames, DefaultShowsEveryNonAsciiLabelInAsciiForm) {
  bqCString src =
                C("b\xC3\xBC"
                  "cher.de"),
            display, ascii;
  EXPECT_EQ(domain_to_display_and_ascii(&src, &display, &ascii), BQ_OK);
  EXPECT_EQ(Str(display), "xn--bcher-kva.de");
}

// 3855 code points is one more than kMaxPunycodeLabelLength, and the limit counts code points, not
// the two UTF-8 bytes each of them takes. The label of 100 passes although its encoded form is
// longer than the 63 bytes DNS allows, so that limit is not applied here.
TEST(DomainNames, OverlongLabelIsMalformed) {
  std::string label;
  for (int i = 0; i < 3855; i++) label += "\xC3\xBC";
  EXPECT_EQ(ToAscii(label + ".com").rv, BQ_ERROR_MALFORMED_URI);
  std::string fits;
  for (int i = 0; i < 100; i++) fits += "\xC3\xBC";
  EXPECT_EQ(ToAscii(fits + ".com").rv, BQ_OK);
}

// Labels are decoded one at a time, and one that cannot be decoded is copied through unchanged
// without failing the call. In the overflow row every digit is worth 35 and the place weights run
// 1, 35, 1225, then grow tenfold, so the eighth digit adds 35 * 122500000 and takes the sum past
// 32 bits.
TEST(DomainNames, DecodePunycodeLabels) {
  struct Row {
    const char* source;
    const char* expected;
  } rows[] = {
      {"xn--bcher-kva.de",
       "b\xC3\xBC"
       "cher.de"},
      {"XN--bcher-kva.de", "XN--bcher-kva.de"},  // only the lower-case prefix
      {"xn--BCHER-KVA.de",
       "B\xC3\xBC"
       "CHER.de"},                                 // digits in either case
      {"xn--bcher-kv!.de", "xn--bcher-kv!.de"},    // invalid digit
      {"xn--99999999999.a", "xn--99999999999.a"},  // overflow
      {"xn--.a", ".a"},                            // decodes to nothing
      {"xn--mnchen-3ya", "m\xC3\xBCnchen"},
      {"a.xn--ls8h", "a.\xF0\x9F\x92\xA9"},
      {"xn--", ""},
      {"xn-", "xn-"},
      {"..", ".."},
  };
  for (const Row& row : rows) {
    // The destination starts with ">" because this function appends, unlike the other conversions,
    // which replace what was there.
    bqCString src = C(row.source), dst = C(">");
    decode_punycode_labels(&src, &dst);
    EXPECT_EQ(Str(dst), std::string(">") + row.expected) << row.source;
  }
}

// The last row can be followed by hand. U+1F4A9 lies 128041 above the starting point 0x80, and the
// digits l, s, 8, h are worth 11, 18, 34 and 7 with weights 1, 35, 1225 and 12250: 11 + 630 +
// 41650 + 85750 = 128041.
TEST(Punycode, Rfc3492Samples) {
  struct Row {
    std::u32string text;
    const char* encoded;
  } rows[] = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       U"\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {U"\U0001F4A9", "ls8h"},
  };
  for (const Row& row : rows) {
    // PunycodeEncode appends, so each row needs a fresh string.
    std::string encoded;
    ASSERT_TRUE(PunycodeEncode(std::span(row.text.data(), row.text.size()), encoded));
    EXPECT_EQ(encoded, row.encoded);
    std::u32string decoded;
    ASSERT_TRUE(PunycodeDecode(row.encoded, decoded)) << row.encoded;
    EXPECT_EQ(decoded, row.text);
  }
  std::u32string out;
  EXPECT_FALSE(PunycodeDecode("\xC3\xA9-a", out));  // non-ASCII basic part
  EXPECT_FALSE(PunycodeDecode("9", out));           // ends inside a number
  EXPECT_FALSE(PunycodeDecode("zzzzzzzzz", out));   // beyond 32 bits
}

// Returns false when no directory is configured, the file cannot be opened or the text does not
// parse; the caller skips its test in each case.
bool ReadJson(const std::string& aFile, Json::Value& aRoot) {
  std::string dir = VORNIX_WPT_URL_DIR;
  if (dir.empty()) return false;
  std::ifstream in(dir + "/tests/wpt/" + aFile);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // UTF-8 cannot hold a lone surrogate: such an escape is read as U+FFFD, which is refused the
  // same way.
  auto unitAt = [&text](size_t aAt) -> int {
    // Gives -1 unless a whole six-character escape starts here, and -1 falls outside both
    // surrogate ranges tested below.
    if (aAt + 6 > text.size() || text[aAt] != '\\' || text[aAt + 1] != 'u') return -1;
    return int(strtol(text.substr(aAt + 2, 4).c_str(), nullptr, 16));
  };
  for (size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
    if (at > 0 && text[at - 1] == '\\') continue;
    int unit = unitAt(at);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = unitAt(at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 6;
        continue;
      }
    }
    // The replacement is also six characters long, so the positions of the text that follows do
    // not shift.
    if (unit >= 0xD800 && unit <= 0xDFFF) text.replace(at, 6, "\\ufffd");
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &aRoot, &errors);
}

// Builds the key under which a difference is listed. The list has one entry per line with a tab as
// separator, so control characters must not appear raw: a tab becomes \x09. The backslash is
// escaped too, which keeps a literal "\x09" in the input distinct. The unsigned loop variable
// keeps UTF-8 bytes from comparing as below 0x20.
std::string Escaped(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText) {
    if (c < 0x20 || c == '\\' || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Runs domain_to_ascii (URL deny list) over the rows of a conformance file of the URL test suite.
// The files follow a later UTS 46 revision than the platform mapper (Unicode 15.0); every row on
// which we differ is listed in tests/data with its reason, and the list must be exact.
void CheckConformanceRows(const char* aFile, const char* aDifferences) {
  Json::Value rows;
  // GTEST_SKIP and the ASSERT macros return from the enclosing function, which is why this helper
  // returns void.
  if (!ReadJson(aFile, rows)) GTEST_SKIP() << "the URL test suite is not unpacked";
  std::map<std::string, std::string> expectedDifferences;
  std::ifstream list(std::string(VORNIX_TEST_DATA_DIR) + "/" + aDifferences);
  ASSERT_TRUE(list) << aDifferences;
  std::string line;
  while (std::getline(list, line)) {
    // Blank lines and lines starting with "#" are left out; any other line is an escaped input, a
    // tab and a reason that may not be empty.
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    ASSERT_FALSE(line.substr(tab + 1).empty()) << "a difference without its reason: " << line;
    expectedDifferences[line.substr(0, tab)] = line.substr(tab + 1);
  }
  std::map<std::string, bool> seen;
  int agreed = 0;
  for (const Json::Value& row : rows) {
    // Entries that are not objects have no "input" or "output" to read.
    if (!row.isObject()) continue;
    std::string input = row["input"].asString();
    Converted got = ToAscii(input);
    // A null output means the name must be refused. That counts as agreement only with
    // BQ_ERROR_MALFORMED_URI, not with some other failure code.
    bool failureExpected = row["output"].isNull();
    bool agrees = failureExpected ? got.rv == BQ_ERROR_MALFORMED_URI
                                  : got.rv == BQ_OK && got.out == row["output"].asString();
    std::string key = Escaped(input);
    if (agrees) {
      EXPECT_EQ(expectedDifferences.count(key), 0u) << "listed but agrees: " << key;
      agreed++;
      continue;
    }
    seen[key] = true;
    // The message starts with the escaped key in the form the list uses, followed by the expected
    // and the actual result.
    EXPECT_TRUE(expectedDifferences.count(key))
        << "unexpected difference:\t" << key << "\t"
        << (failureExpected ? "(failure)" : row["output"].asString()) << "\t"
        << (BQ_FAILED(got.rv) ? "(failure)" : got.out);
  }
  // Catches stale entries: a listed input that no row produced as a difference fails the test.
  for (const auto& [key, reason] : expectedDifferences) {
    EXPECT_TRUE(seen.count(key)) << "listed difference not met: " << key;
  }
  // Without this an empty array would pass, since no row would have been compared.
  EXPECT_GT(agreed, 0);
}

TEST(DomainNames, UrlStandardToAsciiRows) {
  CheckConformanceRows("toascii.json", "toascii-differences.tsv");
}

TEST(DomainNames, Uts46Rows) {
  CheckConformanceRows("IdnaTestV2.json", "IdnaTestV2-differences.tsv");
}

// Networking and the parsers convert names on their own threads at once.
TEST(DomainNames, ConcurrentCallers) {
  struct Work {
    std::vector<std::string> expected;
    std::atomic<int> failures{0};
  } work;
  // The expected names are computed on this thread before any other starts, from lower-case
  // sources. The threads convert the same names with a capital "B", so their results also depend
  // on case mapping.
  for (int i = 0; i < 50; i++) {
    work.expected.push_back(ToAscii("b\xC3\xBC"
                                    "cher" +
                                    std::to_string(i) + ".de")
                                .out);
  }
  // The thread entry point is a lambda without captures so that it can be passed as a function
  // pointer; its state comes in through the void pointer. Mismatches are only counted there,
  // atomically, and judged after the join.
  auto body = [](void* aWork) {
    Work* w = static_cast<Work*>(aWork);
    for (int round = 0; round < 4; round++) {
      for (int i = 0; i < 50; i++) {
        Converted a = ToAscii(
            "B\xC3\xBC"
            "cher" +
            std::to_string(i) + ".de");
        Converted u = ToUnicode("xn--bcher-kva.example");
        bqCString src = C("caf\xC3\xA9.com"), display, ascii;
        bqresult rv = domain_to_display_and_ascii(&src, &display, &ascii);
        bqCString puny = C("xn--mnchen-3ya"), decoded;
        decode_punycode_labels(&puny, &decoded);
        if (a.out != w->expected[i] ||
            u.out !=
                "b\xC3\xBC"
                "cher.example" ||
            rv != BQ_OK || Str(ascii) != "xn--caf-dma.com" || Str(decoded) != "m\xC3\xBCnchen") {
          w->failures++;
        }
      }
    }
  };
  std::vector<KTThread*> threads;
  for (int i = 0; i < 4; i++) {
    threads.push_back(KT_CreateThread(KT_USER_THREAD, body, &work, KT_PRIORITY_NORMAL,
                                      KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0));
    ASSERT_NE(threads.back(), nullptr);
  }
  // The threads use the local work object, so they must finish before its counter is read and
  // before it goes out of scope.
  for (KTThread* thread : threads) KT_JoinThread(thread);
  EXPECT_EQ(work.failures.load(), 0);
  // Ties the computed expectations to a literal, as a conversion that is wrong in the same way
  // everywhere would pass otherwise. The digits 3, y, a give 29 + 24 * 35 = 869, which is 124 * 7
  // + 1: 124 above 0x80, seven possible positions, inserted at index 1.
  EXPECT_EQ(work.expected[0], "xn--bcher0-3ya.de");
}

}  // namespace
