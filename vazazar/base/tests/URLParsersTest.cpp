/*
 * Runs the three shared URL parsers on sample texts and checks the positions and lengths they
 * report. Parser picks an instance by letter, the parser writes into the fields of Seg values, and
 * Text turns each one back into a piece of the input for comparison. That lets the tables tell a
 * part that is absent from one that is present but empty, a difference the parsers keep. A length
 * of -1 passed in has the parser take the whole null-terminated text.
 */
#include <gtest/gtest.h>

#include <string>

#include "vazazar/base/URLParsers.h"
#include "vazazar/base/tests/URLTestSupport.h"

namespace halvane::net {
namespace {

struct Seg {
  uint32_t pos = 0;
  int32_t len = -1;
  bool operator==(const Seg&) const = default;
};

std::string Text(const char* aBase, Seg aSeg) {
  // The sign test has to come first, since a negative length cast to size_t would become a huge
  // count.
  return aSeg.len < 0 ? "<absent>" : std::string(aBase + aSeg.pos, size_t(aSeg.len));
}

bqIURLParser* Parser(char aKind) {
  // Runs before each lookup so that the shared instances exist whichever test comes first. Letters
  // other than 'n' and 'y' select the standard parser; the tables use 'm' for it.
  EnsureURLParsers();
  return aKind == 'n' ? NoAuthURLParser() : aKind == 'y' ? AuthURLParser() : StdURLParser();
}

TEST(URLParsers, SharedInstancesExistAndAnswerOnlyTheirInterface) {
  for (char kind : {'n', 'y', 'm'}) {
    bqIURLParser* parser = Parser(kind);
    ASSERT_NE(parser, nullptr);
    void* other = nullptr;
    EXPECT_EQ(BQ_NOINTERFACE, parser->QueryInterface(bqIURI::kIID, &other));
    EXPECT_EQ(BQ_ERROR_INVALID_ARG,
              parser->ParseURL(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }
}

// An "@" or "[" ahead of the first colon means there is no scheme, so the whole text becomes the
// authority. A semicolon ends the authority as a slash would. The no-authority parser treats "c:"
// after two slashes as a drive and starts the path at the slash before it, but skips a real host
// and reports it absent. The authority parser finds a host even without slashes, as in "http:h/p".
TEST(URLParsers, ParseURLSplitsSchemeAuthorityAndPath) {
  struct Row {
    char parser;
    const char* spec;
    bqresult result;
    const char* scheme;
    const char* authority;
    const char* path;
  } rows[] = {
      {'m', "  s://u:p@h:80/a/b.c?q#r ", BQ_OK, "s", "u:p@h:80", "/a/b.c?q#r"},
      {'m', "1ab:foo", BQ_ERROR_MALFORMED_URI, "", "", ""},
      {'m', "foo@bar:baz", BQ_OK, "<absent>", "foo@bar:baz", "<absent>"},
      {'m', "[::1]:80", BQ_OK, "<absent>", "[::1]:80", "<absent>"},
      {'m', " \t ", BQ_OK, "<absent>", "", ""},
      {'m', "s:/x", BQ_OK, "s", "<absent>", "/x"},
      {'m', "s:////x", BQ_OK, "s", "", "//x"},
      {'m', "s://a;b/c", BQ_OK, "s", "a", ";b/c"},
      {'n', "file:///c:/x", BQ_OK, "file", "", "/c:/x"},
      {'n', "file://c:/x", BQ_OK, "file", "", "/c:/x"},
      {'n', "file://host/x", BQ_OK, "file", "<absent>", "/x"},
      {'n', "file://host", BQ_OK, "file", "<absent>", "<absent>"},
      {'y', "http:h/p", BQ_OK, "http", "h", "/p"},
      {'y', "http://h?q", BQ_OK, "http", "h", "?q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    Seg scheme, authority, path;
    const bqresult rv = Parser(row.parser)
                            ->ParseURL(row.spec, -1, &scheme.pos, &scheme.len, &authority.pos,
                                       &authority.len, &path.pos, &path.len);
    ASSERT_EQ(row.result, rv);
    // The text columns of a failing row are fillers and are not compared.
    if (BQ_FAILED(rv)) {
      continue;
    }
    EXPECT_EQ(row.scheme, Text(row.spec, scheme));
    EXPECT_EQ(row.authority, Text(row.spec, authority));
    EXPECT_EQ(row.path, Text(row.spec, path));
  }
}

TEST(URLParsers, SchemeOfLeadingBlanksIsShifted) {
  Seg scheme;
  ASSERT_EQ(BQ_OK, Parser('m')->ParseURL("  s://h/", -1, &scheme.pos, &scheme.len, nullptr, nullptr,
                                         nullptr, nullptr));
  // The offset counts from the start of the caller's text, including the two blanks, not from the
  // trimmed text. The null arguments show that unwanted parts may be left out.
  EXPECT_EQ((Seg{2, 1}), scheme);
}

// The last "@" ends the user info and the first colon within it splits off the password, so
// "a:b@c@d" gives a, b@c and d. An empty port means -1, the mark for no port, and 65536 is one
// past the largest allowed. With nothing before its colon, ":80" is taken as a host. Empty user
// info is reported as absent.
TEST(URLParsers, ServerInfoAndAuthority) {
  struct Row {
    const char* text;
    bool authority;  // ParseAuthority, else ParseServerInfo
    bqresult result;
    const char* user;
    const char* password;
    const char* host;
    int32_t port;
  } rows[] = {
      {"host:", false, BQ_OK, "", "", "host", -1},
      {"host:8a", false, BQ_ERROR_MALFORMED_URI, "", "", "", 0},
      {"host:65536", false, BQ_ERROR_MALFORMED_URI, "", "", "", 0},
      {"host:-1", false, BQ_ERROR_MALFORMED_URI, "", "", "", 0},
      {"ho st", false, BQ_ERROR_MALFORMED_URI, "", "", "", 0},
      {"[::1]:8080", false, BQ_OK, "", "", "[::1]", 8080},
      {"[zz]", false, BQ_ERROR_MALFORMED_URI, "", "", "", 0},
      {":80", false, BQ_OK, "", "", ":80", -1},
      {"u:p@h:80", true, BQ_OK, "u", "p", "h", 80},
      {"u:p@", true, BQ_ERROR_MALFORMED_URI, "", "", "", 0},
      {"@host", true, BQ_OK, "<absent>", "<absent>", "host", -1},
      {"a:b@c@d", true, BQ_OK, "a", "b@c", "d", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Seg user, password, host;
    // Starting at 0 rather than -1 shows that the parser itself stores -1 when no port is given.
    int32_t port = 0;
    const bqresult rv =
        row.authority
            ? Parser('y')->ParseAuthority(row.text, -1, &user.pos, &user.len, &password.pos,
                                          &password.len, &host.pos, &host.len, &port)
            : Parser('y')->ParseServerInfo(row.text, -1, &host.pos, &host.len, &port);
    ASSERT_EQ(row.result, rv);
    if (BQ_FAILED(rv)) {
      continue;
    }
    if (row.authority) {
      EXPECT_EQ(row.user, Text(row.text, user));
      EXPECT_EQ(row.password, Text(row.text, password));
    }
    EXPECT_EQ(row.host, Text(row.text, host));
    EXPECT_EQ(row.port, port);
  }
}

// ParsePath cuts at the first "#" before looking for "?", so the question mark in "#a?b" belongs
// to the ref. ParseFilePath keeps the trailing slash in the directory, splits the name at its last
// dot and counts ".." as directory. A leading or trailing dot starts no extension, as in
// ".profile" and "a.". For the no-authority parser a bare drive such as "c:" is all directory.
TEST(URLParsers, PathFilePathAndFileName) {
  struct Row {
    const char* text;
    char op;  // 'p' ParsePath, 'f' ParseFilePath, 'n' ParseFileName, 'd' no-auth ParseFilePath
    const char* first;
    const char* second;
    const char* third;
  } rows[] = {
      {"/a/b.c?q#r", 'p', "/a/b.c", "q", "r"},
      {"#a?b", 'p', "<absent>", "<absent>", "a?b"},
      {"?#", 'p', "<absent>", "", ""},
      {"/a?b?c", 'p', "/a", "b?c", "<absent>"},
      {"/a/b.c", 'f', "/a/", "b", "c"},
      {"/a/..", 'f', "/a/..", "", "<absent>"},
      {"a.b.c", 'f', "<absent>", "a.b", "c"},
      {"", 'f', "<absent>", "", "<absent>"},
      {".profile", 'n', ".profile", "<absent>", ""},
      {"a.", 'n', "a.", "<absent>", ""},
      {"/c|", 'd', "/c|", "<absent>", "<absent>"},
      {"c:", 'd', "c:", "<absent>", "<absent>"},
      {"/c:/x.y", 'd', "/c:/", "x", "y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Seg a, b, c;
    bqresult rv = BQ_OK;
    // These letters are not the ones Parser takes: 'n' here means ParseFileName on the standard
    // parser, while 'd' uses the no-authority one.
    switch (row.op) {
      case 'p':
        rv = Parser('m')->ParsePath(row.text, -1, &a.pos, &a.len, &b.pos, &b.len, &c.pos, &c.len);
        break;
      case 'f':
        rv = Parser('m')->ParseFilePath(row.text, -1, &a.pos, &a.len, &b.pos, &b.len, &c.pos,
                                        &c.len);
        break;
      case 'd':
        rv = Parser('n')->ParseFilePath(row.text, -1, &a.pos, &a.len, &b.pos, &b.len, &c.pos,
                                        &c.len);
        break;
      case 'n':
        rv = Parser('m')->ParseFileName(row.text, -1, &a.pos, &a.len, &b.pos, &b.len);
        break;
    }
    ASSERT_EQ(BQ_OK, rv);
    EXPECT_EQ(row.first, Text(row.text, a));
    EXPECT_EQ(row.second, Text(row.text, b));
    // ParseFileName reports two parts, so the third column is unused for it.
    if (row.op != 'n') {
      EXPECT_EQ(row.third, Text(row.text, c));
    }
  }
}

// ParseAuthority is refused outright, whereas the user and server info calls succeed and report
// nothing found. Callers therefore have to look at the lengths and the port, not just at the
// result.
TEST(URLParsers, NoAuthorityParserHasNoAuthority) {
  bqIURLParser* parser = Parser('n');
  Seg user, host;
  int32_t port = 0;
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, parser->ParseAuthority("h", 1, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr));
  EXPECT_EQ(BQ_OK, parser->ParseUserInfo("u:p", 3, &user.pos, &user.len, nullptr, nullptr));
  EXPECT_EQ(-1, user.len);
  EXPECT_EQ(BQ_OK, parser->ParseServerInfo("h:1", 3, &host.pos, &host.len, &port));
  EXPECT_EQ(-1, host.len);
  EXPECT_EQ(-1, port);
}

}  // namespace
}  // namespace halvane::net
