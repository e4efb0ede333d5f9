/*
 * Checks the helpers that validate, normalize or split pieces of URL and header text, then the
 * ordered name and value list behind query strings. Tables hold input next to expected output, and
 * for helpers that return a result code a failure is turned into text so that it fits the same
 * column. The helper calls are independent of each other, whereas the lookup and update test of
 * URLQueryParams runs as one sequence in which each change builds on the list left by the previous
 * one.
 */
#include <gtest/gtest.h>

#include <string>

#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/URLQueryParams.h"
#include "vazazar/base/tests/URLTestSupport.h"

namespace halvane::net {
namespace {

using testing::ErrorText;
using testing::Str;

bqDependentCString S(const char* aText) { return bqDependentCString(aText); }

TEST(URLHelpers, AddressChecks) {
  struct Row {
    const char* text;
    bool ipv4;
    bool ipv6;
  } rows[] = {
      {"1.2.3.4", true, false},
      {"0.0.0.0", true, false},
      {"01.2.3.4", false, false},
      {"1.2.3.256", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.", false, false},
      {"::1", false, true},
      {"::", false, true},
      {":1", false, false},
      {"1::2::3", false, false},
      {"1:2:3:4:5:6:7:8", false, true},
      {"1:2:3:4:5:6:7", false, false},
      {"1:::2", false, false},
      {"::ffff:1.2.3.4", false, true},
      {"1:2:3:4:5:6:1.2.3.4", false, true},
      {"1:", false, false},
      {"g::1", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.ipv4, IsValidIPv4Address(row.text, uint32_t(strlen(row.text))));
    EXPECT_EQ(row.ipv6, IsValidIPv6Address(row.text, uint32_t(strlen(row.text))));
  }
}

// HostEndsInNumber decides whether a host has to be read as IPv4, and NormalizeIPv4Host then
// converts or rejects it. A numeric-looking last label is enough, so "a.09" answers true and then
// fails. Parts may be hex or octal (0300 is 192, 0250 is 168), and a short form lets the last part
// fill the remaining bytes: 127.1 becomes 127.0.0.1. A lone number may reach 4294967295, the
// largest 32-bit value.
TEST(URLHelpers, HostNumbers) {
  struct Row {
    const char* host;
    bool endsInNumber;
    const char* normalized;  // or an error
  } rows[] = {
      {"0x7f.1", true, "127.0.0.1"},           {"127.1", true, "127.0.0.1"},
      {"10.0.0.1.", true, "10.0.0.1"},         {"0300.0250.0.1", true, "192.168.0.1"},
      {"4294967295", true, "255.255.255.255"}, {"4294967296", true, "error 0x80004005"},
      {"1.2.3.256", true, "error 0x80004005"}, {"1.2.3.4.5", true, "error 0x80004005"},
      {"a.0x", true, "error 0x80004005"},      {"example.com", false, ""},
      {"a.09", true, "error 0x80004005"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(row.endsInNumber, HostEndsInNumber(S(row.host)));
    // Names that do not end in a number have no IPv4 form to compare.
    if (!row.endsInNumber) {
      continue;
    }
    bqCString out;
    const bqresult rv = NormalizeIPv4Host(S(row.host), out);
    EXPECT_EQ(row.normalized, BQ_FAILED(rv) ? ErrorText(rv) : Str(out));
  }
}

// The longest run of zero groups is collapsed: in 1:0:0:2:0:0:0:3 the run of three wins over the
// run of two. A dotted tail is rewritten in hex, where 1.2 becomes 102 and 3.4 becomes 304, and
// letters are lowered.
TEST(URLHelpers, BracketedHosts) {
  struct Row {
    const char* host;
    const char* expected;
  } rows[] = {
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"[ABCD::]", "[abcd::]"},
      {"[::1", "error 0x804B000A"},
      {"[1:2]", "error 0x804B000A"},
      {"[::1.2.3]", "error 0x804B000A"},
  };
  for (const Row& row : rows) {
    bqCString out;
    const bqresult rv = ParseBracketedHost(S(row.host), out);
    EXPECT_EQ(row.expected, BQ_FAILED(rv) ? ErrorText(rv) : Str(out)) << row.host;
  }
}

TEST(URLHelpers, ContentTypeHeaders) {
  struct Row {
    const char* header;
    bool strict;
    const char* type;
    const char* charset;
    bool hadCharset;
  } rows[] = {
      {"text/html; charset=UTF-8, */*", false, "text/html", "UTF-8", true},
      {"TEXT/Plain", false, "text/plain", "", false},
      {"text/html; charset=\"a\\\"b\"", false, "text/html", "a\"b", true},
      {"text/html; charset=utf-8, text/plain", false, "text/plain", "", true},
      {"text/html; charset=utf-8, TEXT/HTML", false, "text/html", "utf-8", true},
      {"text/html;charset=x", true, "text/html", "x", true},
      {"text/html, text/plain", true, "", "", false},
      {"text/html garbage", true, "", "", false},
      {"nonsense", false, "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    bqCString type, charset;
    bool hadCharset = false;
    if (row.strict) {
      ParseStrictContentType(S(row.header), type, charset, &hadCharset);
    } else {
      ParseContentTypeHeader(S(row.header), type, charset, &hadCharset);
    }
    EXPECT_EQ(row.type, Str(type));
    EXPECT_EQ(row.charset, Str(charset));
    EXPECT_EQ(row.hadCharset, hadCharset);
  }
  // The charset positions of a later type without a charset point at the end of the header.
  const char* header = "text/html; charset=utf-8, text/plain";
  bqCString type, charset;
  bool hadCharset = false;
  // Neither position can be -1 in the expected result, so the checks prove that the parser wrote
  // both.
  int32_t start = -1, end = -1;
  ParseContentTypeHeader(S(header), type, charset, &hadCharset, &start, &end);
  EXPECT_EQ(int32_t(strlen(header)), start);
  EXPECT_EQ(int32_t(strlen(header)), end);
}

TEST(URLHelpers, StatusTexts) {
  bqCString text;
  EXPECT_TRUE(StatusTextForCode(418, text));
  EXPECT_EQ("I'm a teapot", Str(text));
  EXPECT_TRUE(StatusTextForCode(203, text));
  EXPECT_EQ("Non Authoritative", Str(text));
  // An unknown code returns false but still fills in a usable fallback text, replacing the
  // previous one.
  EXPECT_FALSE(StatusTextForCode(299, text));
  EXPECT_EQ("No Reason Phrase", Str(text));
}

TEST(URLHelpers, FileURLs) {
  bqCString out;
  // Backslashes turn into slashes up to the "#"; the fragment keeps its own. The return value
  // tells whether anything had to change, so a URL already in order gives false.
  EXPECT_TRUE(NormalizeFileURLSlashes(S("file:///C:\\a\\b#x\\y"), out));
  EXPECT_EQ("file:///C:/a/b#x\\y", Str(out));
  EXPECT_FALSE(NormalizeFileURLSlashes(S("file:///C:/a"), out));

  // Host, query and fragment are left out of the parts, and the last dot splits the name, so
  // x.tar.gz has the extension gz. A scheme other than file and a missing scheme give different
  // errors.
  struct Row {
    const char* url;
    const char* result;
  } rows[] = {
      {"file:///C:/dir/name.ext?q#r", "/C:/dir/ | name | ext"},
      {"file://host/dir/a", "/dir/ | a | "},
      {"FILE:///x.tar.gz", "/ | x.tar | gz"},
      {"http://h/x", "error 0x8000FFFF"},
      {"no scheme", "error 0x804B000A"},
  };
  for (const Row& row : rows) {
    bqCString directory, baseName, extension;
    const bqresult rv = ParseFileURLParts(S(row.url), directory, baseName, extension);
    EXPECT_EQ(row.result, BQ_FAILED(rv)
                              ? ErrorText(rv)
                              : Str(directory) + " | " + Str(baseName) + " | " + Str(extension))
        << row.url;
  }
  testing::ScopedURLPrefs prefs;
  prefs::SetStandardURLMaxLength(8);
  bqCString directory, baseName, extension;
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI,
            ParseFileURLParts(S("file:///abc"), directory, baseName, extension));
}

// Leading blanks are skipped, an embedded tab is removed and letters are lowered, which makes "
// HT\tTP" into http. An embedded space is not removed and fails, as does a scheme that is empty or
// starts with a digit.
TEST(URLHelpers, SchemeExtraction) {
  struct Row {
    const char* spec;
    const char* scheme;
  } rows[] = {
      {"  HT\tTP:x", "http"},     {"a+b-c.d:", "a+b-c.d"},         {"1a:x", "error 0x804B000A"},
      {":x", "error 0x804B000A"}, {"nocolon", "error 0x804B000A"}, {"a b:x", "error 0x804B000A"},
  };
  for (const Row& row : rows) {
    bqCString scheme;
    const bqresult rv = ExtractSchemeText(S(row.spec), scheme);
    EXPECT_EQ(row.scheme, BQ_FAILED(rv) ? ErrorText(rv) : Str(scheme)) << row.spec;
  }
}

std::string Serialized(const URLQueryParams& aParams,
                       URLQueryParams::Encode aEncode = URLQueryParams::Encode::kYes) {
  bqCString out;
  aParams.Serialize(out, aEncode);
  return Str(out);
}

// Empty pieces between ampersands vanish, but an empty name or value survives, so "&&a&=x&" gives
// "a=&=x". Just the first "=" separates; later ones belong to the value. A broken escape stays
// literal and its percent sign is escaped on output, and the invalid byte FF is replaced by
// U+FFFD, written EF BF BD.
TEST(URLQueryParams, ParsingAndSerialising) {
  struct Row {
    const char* query;
    const char* serialized;
  } rows[] = {
      {"a=1&b=2", "a=1&b=2"},     {"&&a&=x&", "a=&=x"},     {"a+b=c%20d", "a+b=c+d"},
      {"x=%zz%4", "x=%25zz%254"}, {"n=%C3%A9", "n=%C3%A9"}, {"bad=%FF", "bad=%EF%BF%BD"},
      {"k=v=w", "k=v%3Dw"},
  };
  for (const Row& row : rows) {
    URLQueryParams params;
    params.ParseInput(S(row.query));
    EXPECT_EQ(row.serialized, Serialized(params)) << row.query;
  }
  URLQueryParams raw;
  raw.ParseInput(S("a=b c"));
  EXPECT_EQ("a=b c", Serialized(raw, URLQueryParams::Encode::kNo));
}

TEST(URLQueryParams, LookupAndUpdate) {
  URLQueryParams params;
  params.ParseInput(S("b=1&a=2&b=3&c=4"));
  bqCString value;
  params.Get(S("b"), value);
  EXPECT_EQ("1", Str(value));
  params.Get(S("zz"), value);
  // A missing name gives a void string, which callers can tell apart from a present but empty
  // value.
  EXPECT_TRUE(value.IsVoid());
  bqTArray<bqCString> all;
  params.GetAll(S("b"), all);
  ASSERT_EQ(2u, all.Length());
  EXPECT_EQ("3", Str(all[1]));
  EXPECT_TRUE(params.Has(S("a"), S("2")));
  EXPECT_FALSE(params.Has(S("a"), S("3")));
  // Set overwrites the first "b" in place and removes the later one, so the order of the remaining
  // entries holds.
  params.Set(S("b"), S("x"));
  EXPECT_EQ("b=x&a=2&c=4", Serialized(params));
  params.Append(S("a"), S("5"));
  // With a value given, Delete removes the matching pair alone and a=5 stays.
  params.Delete(S("a"), S("2"));
  EXPECT_EQ("b=x&c=4&a=5", Serialized(params));
  params.Delete(S("b"));
  // Setting an absent name appends it at the end.
  params.Set(S("new"), S("y"));
  EXPECT_EQ("c=4&a=5&new=y", Serialized(params));
  bqCString extracted;
  EXPECT_TRUE(URLQueryParams::Extract(S("x=1&y=a+b"), S("y"), extracted));
  EXPECT_EQ("a b", Str(extracted));
  EXPECT_FALSE(URLQueryParams::Extract(S("x=1"), S("y"), extracted));
  EXPECT_TRUE(extracted.IsVoid());
}

TEST(URLQueryParams, SortIsStableByUTF16Units) {
  URLQueryParams params;
  // U+FFFD sorts after U+1F600 in UTF-16 (a surrogate pair starts with 0xD83D).
  params.ParseInput(S("%EF%BF%BD=1&%F0%9F%98%80=2&b=3&a=4&b=5"));
  // Comparing UTF-8 bytes would put EF before F0 and reverse the last two names. The equal names
  // b=3 and b=5 keep their input order.
  params.Sort();
  EXPECT_EQ("a=4&b=3&b=5&%F0%9F%98%80=2&%EF%BF%BD=1", Serialized(params));
}

}  // namespace
}  // namespace halvane::net
