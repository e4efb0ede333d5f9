/*
 * Checks the standard URL class mostly through tables: a row gives an input and the exact text, or
 * error text, expected back. URLs come either from NewSpec and MustNewURI or, where a test needs
 * the concrete class or a chosen type and default port, from MakeURL. Later tests send the parsed
 * state through parameters, binary streams and file objects, and check what is left when that
 * fails. Tests that change URL preferences hold a ScopedURLPrefs, and the last test breaks a URL
 * on purpose in a child process.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "vazazar/base/StandardURLMutator.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/bqStandardURL.h"
#include "vazazar/base/tests/URLTestSupport.h"

namespace halvane::net {
namespace {

using testing::ErrorText;
using testing::Get;
using testing::MustNewURI;
using testing::NewSpec;
using testing::Str;

// A standard URL of the authority type with the default port 80, built directly.
RefPtr<bqStandardURL> MakeURL(const char* aSpec, uint32_t aType = bqIStandardURL::URLTYPE_AUTHORITY,
                              int32_t aDefaultPort = 80) {
  // Type and default port come from the caller. A failed parse is reported with the spec, but the
  // object is still returned, so the test goes on.
  RefPtr<bqStandardURL> url = new bqStandardURL(false);
  EXPECT_EQ(BQ_OK,
            url->InitStandardURL(aType, aDefaultPort, bqDependentCString(aSpec), nullptr, nullptr))
      << aSpec;
  return url;
}

bqDependentCString S(const char* aText) { return bqDependentCString(aText); }

std::string SpecOf(bqStandardURL* aURL) {
  bqCString spec;
  EXPECT_EQ(BQ_OK, aURL->GetSpec(spec));
  return Str(spec);
}

TEST(StandardURL, SpecNormalisation) {
  // Path rows: ".." removes one segment, even an empty one, so "/a//../b" gives "/a/b", and at the
  // root it removes nothing. A final "." or ".." leaves the slash. Dots and backslashes after "?"
  // are kept. The literal "a\x01" "b" is split because a hex escape would take the "b" as another
  // digit.
  struct Row {
    const char* input;
    const char* expected;  // or "error 0x..."
  } rows[] = {
      {"HTTP://SERVER", "http://server/"},
      {"http://%41b/", "http://ab/"},
      {"http://host:80/", "http://host/"},
      {"http://host:8080/", "http://host:8080/"},
      {"http://@host/", "http://host/"},
      {"http://user:@host/", "http://user@host/"},
      {"http://:pw@host/", "http://:pw@host/"},
      {" http://h/a\tb\n ", "http://h/ab"},
      {"http://h\\a\\b?c\\d", "http://h/a/b?c\\d"},
      {"http://h/a b|c?it's#x#y", "http://h/a%20b|c?it%27s#x#y"},
      {"http://h/%41", "http://h/%41"},
      {"http://h/a\x01"
       "b",
       "http://h/a%01b"},
      {"http://h/a/b/../c/./d", "http://h/a/c/d"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a//../b", "http://h/a/b"},
      {"http://h/a/..x", "http://h/a/..x"},
      {"http://h/a/b/..?q/../r", "http://h/a/?q/../r"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::1/", "error 0x804B000A"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://1.2.3.256/", "error 0x80004005"},
      {"http://h?q", "http://h/?q"},
      {"http:/x", "http://x/"},
      {"http://", "error 0x804B000A"},
      {"http://h:65536/", "error 0x804B000A"},
      {"http://h:8a/", "error 0x804B000A"},
      {"http://a b/", "error 0x804B000A"},
      {"http://h\xc3\xa9/", "http://xn--h-bga/"},
      {"file:///C|/Windows", "file:///C:/Windows"},
      {"file:///C|", "file:///C:/"},
      {"file:///./C|/x", "file:///C:/x"},
      {"file://host/x", "file:///x"},
      {"https://h:443/p", "https://h/p"},
  };
  for (const Row& row : rows) {
    // NewSpec returns the spec or an error text, so one comparison covers both kinds of row.
    EXPECT_EQ(row.expected, NewSpec(row.input)) << row.input;
  }
}

TEST(StandardURL, ResourceHostsKeepTheirNumbers) {
  RefPtr<bqStandardURL> url = MakeURL("resource://0x7f.1/a", bqIStandardURL::URLTYPE_STANDARD, -1);
  EXPECT_EQ("resource://0x7f.1/a", SpecOf(url));
}

// An IPv6 host keeps its brackets wherever a port can follow, as in GetHostPort, and loses them in
// GetHost.
TEST(StandardURL, SegmentGetters) {
  bqCOMPtr<bqIURI> uri = MustNewURI("http://u:pw@[::1]:8080/p?q#r");
  ASSERT_TRUE(uri);
  EXPECT_EQ("u:pw", Get(uri.get(), &bqIURI::GetUserPass));
  EXPECT_EQ("[::1]:8080", Get(uri.get(), &bqIURI::GetHostPort));
  EXPECT_EQ("::1", Get(uri.get(), &bqIURI::GetHost));
  EXPECT_EQ("[::1]:8080", Get(uri.get(), &bqIURI::GetDisplayHostPort));
  EXPECT_EQ("http://u:pw@[::1]:8080", Get(uri.get(), &bqIURI::GetPrePath));
  EXPECT_EQ("http://u:pw@[::1]:8080/p?q", Get(uri.get(), &bqIURI::GetSpecIgnoringRef));
  EXPECT_EQ("/p?q#r", Get(uri.get(), &bqIURI::GetPathQueryRef));
  EXPECT_EQ("q", Get(uri.get(), &bqIURI::GetQuery));
  EXPECT_EQ("r", Get(uri.get(), &bqIURI::GetRef));
  int32_t port = 0;
  EXPECT_EQ(BQ_OK, uri->GetPort(&port));
  EXPECT_EQ(8080, port);
  RefPtr<bqStandardURL> url;
  // Asks for the concrete class, since GetSensitiveInfoHiddenSpec is called on bqStandardURL
  // itself. getter_AddRefs takes over the reference that QueryInterface adds.
  ASSERT_EQ(BQ_OK, uri->QueryInterface(bqStandardURL::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(url))));
  bqCString hidden;
  url->GetSensitiveInfoHiddenSpec(hidden);
  // "pw" comes back as four asterisks, so the mask does not show the password's length.
  EXPECT_EQ("http://u:****@[::1]:8080/p?q#r", Str(hidden));

  // A password without a user name still counts as user info, and the colon stays in GetUserPass
  // to tell it from a name.
  bqCOMPtr<bqIURI> noUser = MustNewURI("http://:pw@h/");
  bool hasUserPass = false;
  EXPECT_EQ(BQ_OK, noUser->GetHasUserPass(&hasUserPass));
  EXPECT_TRUE(hasUserPass);
  EXPECT_EQ("", Get(noUser.get(), &bqIURI::GetUsername));
  EXPECT_EQ(":pw", Get(noUser.get(), &bqIURI::GetUserPass));
}

// The last dot splits the name: "b.tar.gz" gives "b.tar" and "gz". A trailing dot splits nothing,
// so "b." is all base name with an empty extension.
TEST(StandardURL, FileNamePieces) {
  struct Row {
    const char* spec;
    const char* fileName;
    const char* baseName;
    const char* extension;
    const char* directory;
  } rows[] = {
      {"http://h/a/b.tar.gz", "b.tar.gz", "b.tar", "gz", "/a/"},
      {"http://h/a/b.", "b.", "b.", "", "/a/"},
      {"http://h/", "", "", "", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    bqCOMPtr<bqIURI> uri = MustNewURI(row.spec);
    bqCOMPtr<bqIURL> url;
    ASSERT_EQ(BQ_OK,
              uri->QueryInterface(bqIURL::kIID, reinterpret_cast<void**>(getter_AddRefs(url))));
    // Reused for all four getters, so they must replace its contents rather than append to them.
    bqCString text;
    EXPECT_EQ(BQ_OK, url->GetFileName(text));
    EXPECT_EQ(row.fileName, Str(text));
    EXPECT_EQ(BQ_OK, url->GetFileBaseName(text));
    EXPECT_EQ(row.baseName, Str(text));
    EXPECT_EQ(BQ_OK, url->GetFileExtension(text));
    EXPECT_EQ(row.extension, Str(text));
    EXPECT_EQ(BQ_OK, url->GetDirectory(text));
    EXPECT_EQ(row.directory, Str(text));
  }
}

TEST(StandardURL, CopyStateFromRefModes) {
  // Shared by the rows: the last one finds "#r" only if the earlier copies left the source alone.
  RefPtr<bqStandardURL> source = MakeURL("http://h/p#r");
  // The ref argument counts in kReplace alone; kHonor is given an empty one and still keeps the
  // source's "r".
  struct Row {
    bqStandardURL::RefHandling mode;
    const char* ref;
    const char* expected;
  } rows[] = {
      {bqStandardURL::RefHandling::kIgnore, "", "http://h/p"},
      {bqStandardURL::RefHandling::kReplace, "s", "http://h/p#s"},
      {bqStandardURL::RefHandling::kHonor, "", "http://h/p#r"},
  };
  for (const Row& row : rows) {
    RefPtr<bqStandardURL> copy = new bqStandardURL(false);
    copy->CopyStateFrom(*source, row.mode, bqDependentCString(row.ref), false);
    EXPECT_EQ(row.expected, SpecOf(copy));
  }
}

// Each row: a setter on a fresh URL, its result and the URL text after it.
TEST(StandardURL, Setters) {
  using Op = bqresult (*)(bqStandardURL*);
  // In the rows that expect an error, the expected text equals the start text: a refused setter
  // must leave the URL as it was. The operations are lambdas without captures, which is what lets
  // them convert to the plain function pointer Op.
  struct Row {
    // Ports: 443 is explicit under http and vanishes once https makes it the default, just as
    // setting 80 removes ":81". "g:abc" succeeds, changes the host and keeps port 81. "::1"
    // without brackets is refused, as its colons cannot be told from a port separator. SetPort
    // takes 65535, yet SetDefaultPortValue refuses it.
    const char* name;
    const char* start;
    // Empty and lone delimiters differ: SetQuery("") removes the query with its "?", while
    // SetQuery("?") leaves an empty query behind a "?". Likewise SetFilePath("") keeps "?q#r", but
    // SetPathQueryRef("") drops path, query and ref together. "b/../c?d" gains its leading slash
    // and is then resolved to "/c?d".
    Op op;
    bqresult result;
    const char* expected;
  } rows[] = {
      {"https drops 443", "http://h:443/",
       [](bqStandardURL* u) { return u->SetScheme(S("https")); }, BQ_OK, "https://h/"},
      {"ftp keeps port", "http://h:8080/", [](bqStandardURL* u) { return u->SetScheme(S("FTP")); },
       BQ_OK, "ftp://h:8080/"},
      {"scheme with space", "http://h/", [](bqStandardURL* u) { return u->SetScheme(S(" ftp")); },
       BQ_ERROR_UNEXPECTED, "http://h/"},
      {"clear userpass", "http://u:p@h/", [](bqStandardURL* u) { return u->SetUserPass(S("")); },
       BQ_OK, "http://h/"},
      {"add userpass", "http://h/", [](bqStandardURL* u) { return u->SetUserPass(S("u:p")); },
       BQ_OK, "http://u:p@h/"},
      {"clear password", "http://:pw@h/", [](bqStandardURL* u) { return u->SetPassword(S("")); },
       BQ_OK, "http://h/"},
      {"add password", "http://u@h/", [](bqStandardURL* u) { return u->SetPassword(S("x y")); },
       BQ_OK, "http://u:x%20y@h/"},
      {"set username", "http://h/", [](bqStandardURL* u) { return u->SetUsername(S("me")); }, BQ_OK,
       "http://me@h/"},
      {"hostport v6", "http://h/", [](bqStandardURL* u) { return u->SetHostPort(S("[::1]:8080")); },
       BQ_OK, "http://[::1]:8080/"},
      {"hostport two colons", "http://h/",
       [](bqStandardURL* u) { return u->SetHostPort(S("::1")); }, BQ_ERROR_MALFORMED_URI,
       "http://h/"},
      {"hostport bad port", "http://h:81/",
       [](bqStandardURL* u) { return u->SetHostPort(S("g:abc")); }, BQ_OK, "http://g:81/"},
      {"hostport path", "http://h/", [](bqStandardURL* u) { return u->SetHostPort(S("g:/x")); },
       BQ_OK, "http://g/"},
      {"host no bracket", "http://h/", [](bqStandardURL* u) { return u->SetHost(S("[::1")); },
       BQ_ERROR_MALFORMED_URI, "http://h/"},
      {"host upper", "http://h/p", [](bqStandardURL* u) { return u->SetHost(S("EXAMPLE.org")); },
       BQ_OK, "http://example.org/p"},
      {"host empty", "http://h/", [](bqStandardURL* u) { return u->SetHost(S("")); },
       BQ_ERROR_UNEXPECTED, "http://h/"},
      {"port 65536", "http://h/", [](bqStandardURL* u) { return u->SetPort(65536); },
       BQ_ERROR_MALFORMED_URI, "http://h/"},
      {"port -2", "http://h/", [](bqStandardURL* u) { return u->SetPort(-2); },
       BQ_ERROR_MALFORMED_URI, "http://h/"},
      {"port default", "http://h:81/", [](bqStandardURL* u) { return u->SetPort(80); }, BQ_OK,
       "http://h/"},
      {"port 65535", "http://h/", [](bqStandardURL* u) { return u->SetPort(65535); }, BQ_OK,
       "http://h:65535/"},
      {"default 65535", "http://h/", [](bqStandardURL* u) { return u->SetDefaultPortValue(65535); },
       BQ_ERROR_MALFORMED_URI, "http://h/"},
      {"lone ?", "http://h/p", [](bqStandardURL* u) { return u->SetQuery(S("?")); }, BQ_OK,
       "http://h/p?"},
      {"query", "http://h/p#r", [](bqStandardURL* u) { return u->SetQuery(S("a b'")); }, BQ_OK,
       "http://h/p?a%20b%27#r"},
      {"clear query", "http://h/p?q#r", [](bqStandardURL* u) { return u->SetQuery(S("")); }, BQ_OK,
       "http://h/p#r"},
      {"lone #", "http://h/p", [](bqStandardURL* u) { return u->SetRef(S("#")); }, BQ_OK,
       "http://h/p#"},
      {"ref", "http://h/p?q", [](bqStandardURL* u) { return u->SetRef(S("a<b")); }, BQ_OK,
       "http://h/p?q#a%3Cb"},
      {"empty filepath", "http://h/a/b?q#r", [](bqStandardURL* u) { return u->SetFilePath(S("")); },
       BQ_OK, "http://h/?q#r"},
      {"filepath", "http://h/a/b?q#r",
       [](bqStandardURL* u) { return u->SetFilePath(S("/x y/z.t")); }, BQ_OK,
       "http://h/x%20y/z.t?q#r"},
      {"empty pathqueryref", "http://h/a/b?q#r",
       [](bqStandardURL* u) { return u->SetPathQueryRef(S("")); }, BQ_OK, "http://h/"},
      {"pathqueryref", "http://h/a",
       [](bqStandardURL* u) { return u->SetPathQueryRef(S("b/../c?d")); }, BQ_OK, "http://h/c?d"},
      {"filename", "http://h/d/a.b?q",
       [](bqStandardURL* u) { return u->SetFileNameInternal(S("x.y")); }, BQ_OK,
       "http://h/d/x.y?q"},
      {"basename keeps ext", "http://h/d/a.b",
       [](bqStandardURL* u) { return u->SetFileBaseNameKeepingExtension(S("zz")); }, BQ_OK,
       "http://h/d/zz.b"},
      {"ext keeps base", "http://h/d/a.b",
       [](bqStandardURL* u) { return u->SetFileExtensionKeepingBaseName(S("html")); }, BQ_OK,
       "http://h/d/a.html"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh URL for each row, so no setter sees the effects of another.
    RefPtr<bqStandardURL> url = MakeURL(row.start);
    // Compared as text, so a mismatch prints readable errors.
    EXPECT_EQ(ErrorText(row.result), ErrorText(row.op(url)));
    EXPECT_EQ(row.expected, SpecOf(url));
  }
}

TEST(StandardURL, NoAuthorityURLsRefuseHostsAndPorts) {
  RefPtr<bqStandardURL> url = MakeURL("file:///a/b", bqIStandardURL::URLTYPE_NO_AUTHORITY, -1);
  // Clearing a host that is not there succeeds as a no-op; a real host, port or user is refused.
  EXPECT_EQ(BQ_OK, url->SetHost(S("")));
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, url->SetHost(S("h")));
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, url->SetPort(8));
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, url->SetUserPass(S("u")));
  // One check at the end covers all four calls: none may have touched the text.
  EXPECT_EQ("file:///a/b", SpecOf(url));
}

TEST(StandardURL, MaximumLengthLeavesTheOldState) {
  testing::ScopedURLPrefs prefs;
  RefPtr<bqStandardURL> url = MakeURL("http://h/p");
  // Set after the URL exists. Its spec has 10 characters, so the 16 of the next ref pass the limit
  // of 20 even unescaped.
  prefs::SetStandardURLMaxLength(20);
  // Too long before escaping: nothing changes.
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, url->SetRef(S("0123456789abcdef")));
  EXPECT_EQ("http://h/p", SpecOf(url));
  // Long enough only once escaped: the '#' stays, as the setter inserts it first.
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, url->SetRef(S("<<<<<<")));
  // Six "<" fit at first, 10 + 1 + 6 = 17, but each grows to "%3C": 11 + 18 = 29. The refusal
  // therefore comes after the "#" was written.
  EXPECT_EQ("http://h/p#", SpecOf(url));
  // SetSpec keeps the old URL on a too long input and on a too long result.
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, url->SetSpec(S("http://h/0123456789abcdef")));
  // Here 9 + 8 = 17 characters pass the input check and 9 + 24 = 33 fail the check on the result.
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, url->SetSpec(S("http://h/<<<<<<<<")));
  EXPECT_EQ("http://h/p#", SpecOf(url));
}

TEST(StandardURL, Resolution) {
  bqCOMPtr<bqIURI> base = MustNewURI("http://h/a/b/c?q#f");
  struct Row {
    const char* relative;
    const char* expected;
  } rows[] = {
      {"g", "http://h/a/b/g"},      {"/g", "http://h/g"},
      {"//x/y/../z", "http://x/z"}, {"?y", "http://h/a/b/c?y"},
      {"#s", "http://h/a/b/c?q#s"}, {"", "http://h/a/b/c?q"},
      {"../g", "http://h/a/g"},     {"../../../../g", "http://h/g"},
      {"http:g", "http://h/a/b/g"}, {"HTTP://x/./y", "HTTP://x/y"},
      {"ftp://x/y", "ftp://x/y"},   {"\\\\x\\y", "http://x/y"},
  };
  for (const Row& row : rows) {
    bqCString result;
    EXPECT_EQ(BQ_OK, base->Resolve(bqDependentCString(row.relative), result));
    EXPECT_EQ(row.expected, Str(result)) << row.relative;
  }
  // Resolve returns text that is not yet normalised: "D|" and "file:D:/y" come back as they were
  // written. The drive becomes "D:" when NewSpec parses the reference against the same base.
  bqCOMPtr<bqIURI> file = MustNewURI("file:///C:/dir/x");
  bqCString result;
  EXPECT_EQ(BQ_OK, file->Resolve(S("D|/y"), result));
  EXPECT_EQ("file:///D|/y", Str(result));
  EXPECT_EQ(BQ_OK, file->Resolve(S("file:D:/y"), result));
  EXPECT_EQ("file:D:/y", Str(result));
  EXPECT_EQ("file:///D:/y", NewSpec("D|/y", file));
}

// Equality is that of the normalised URLs: a default port or an upper-case host makes no
// difference, but "%41" and "A" in a path do, because path escapes are not decoded.
TEST(StandardURL, Comparison) {
  struct Row {
    const char* a;
    const char* b;
    bool equals;
    bool exceptRef;
  } rows[] = {
      {"http://h/%41", "http://h/A", false, false}, {"http://h/p#a", "http://h/p#b", false, true},
      {"http://h:80/p", "http://h/p", true, true},  {"http://H/p", "http://h/p", true, true},
      {"http://h/p", "https://h/p", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " " + row.b);
    bqCOMPtr<bqIURI> a = MustNewURI(row.a);
    bqCOMPtr<bqIURI> b = MustNewURI(row.b);
    // Starts as the opposite of the expected value, so an Equals that never writes its result
    // fails the row.
    bool result = !row.equals;
    EXPECT_EQ(BQ_OK, a->Equals(b, &result));
    EXPECT_EQ(row.equals, result);
    EXPECT_EQ(BQ_OK, a->EqualsExceptRef(b, &result));
    EXPECT_EQ(row.exceptRef, result);
  }
  bqCOMPtr<bqIURI> uri = MustNewURI("http://h/");
  // Starts true and must turn false, then true again, so both calls have to write it. The scheme
  // comparison is case-sensitive.
  bool is = true;
  EXPECT_EQ(BQ_OK, uri->SchemeIs("HTTP", &is));
  EXPECT_FALSE(is);
  EXPECT_EQ(BQ_OK, uri->SchemeIs("http", &is));
  EXPECT_TRUE(is);
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, uri->Equals(nullptr, &is));
}

// The common base ends at the last slash both paths share: "/a/b/c" and "/a/d" give "/a/". What
// remains of the first, "b/c", has one directory to leave, hence a single "../" before "d". With
// different hosts or drives no relative path exists, so the whole target spec comes back.
TEST(StandardURL, CommonBaseAndRelativeSpecs) {
  struct Row {
    const char* from;
    const char* to;
    const char* common;
    const char* relative;
  } rows[] = {
      {"http://h/a/b/c", "http://h/a/d", "http://h/a/", "../d"},
      {"http://h/a/b/c", "http://h/a/d/e", "http://h/a/", "../d/e"},
      {"http://h/a/b", "http://h/a/b", "http://h/a/b", ""},
      {"http://h/a", "http://g/a", "", "http://g/a"},
      {"file:///C:/a/b", "file:///D:/a/b", "file:///", "file:///D:/a/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.to);
    bqCOMPtr<bqIURI> from = MustNewURI(row.from);
    bqCOMPtr<bqIURI> to = MustNewURI(row.to);
    bqCOMPtr<bqIURL> url;
    ASSERT_EQ(BQ_OK,
              from->QueryInterface(bqIURL::kIID, reinterpret_cast<void**>(getter_AddRefs(url))));
    bqCString text;
    // Both calls start from the "from" URL: the relative spec leads from it to the other.
    EXPECT_EQ(BQ_OK, url->GetCommonBaseSpec(to, text));
    EXPECT_EQ(row.common, Str(text));
    EXPECT_EQ(BQ_OK, url->GetRelativeSpec(to, text));
    EXPECT_EQ(row.relative, Str(text));
  }
}

// A character the charset lacks turns into a decimal reference, which is then escaped: U+20AC is
// 8364, so "&#8364;" becomes "%26%238364%3B". U+1F600 gives 128512 in the same way, as one number
// and not two surrogates.
TEST(StandardURL, LegacyQueryCharset) {
  // In iso-2022-jp, U+3042 is the byte pair 24 22 between two escape sequences: "$" stays, the
  // quote becomes "%22" and each escape byte "%1B".
  struct Case {
    const char* mSpec;
    const char* mCharset;
    const char* mWant;
  };
  const Case cases[] = {
      // "é" is in ISO-8859-2, "€" (U+20AC) is not and becomes an escaped character reference.
      {"http://h/p?\xc3\xa9\xe2\x82\xacx", "iso-8859-2", "http://h/p?%E9%26%238364%3Bx"},
      {"http://h/p?\xc3\xa9\xe2\x82\xacx", " Latin2 ", "http://h/p?%E9%26%238364%3Bx"},
      // Two-byte and stateful encodings; astral characters come back as one reference.
      {"http://h/?\xe3\x81\x82", "Shift_JIS", "http://h/?%82%A0"},
      {"http://h/?\xe3\x81\x82", "iso-2022-jp", "http://h/?%1B$B$%22%1B(B"},
      {"http://h/?\xf0\x9f\x98\x80", "windows-1252", "http://h/?%26%23128512%3B"},
      // ISO-2022-JP's shift and escape bytes would change its state: refused as U+FFFD.
      {"http://h/?\x0e" "A", "iso-2022-jp", "http://h/?%26%2365533%3BA"},
      // The path stays UTF-8; ws: and other schemes never see the document charset.
      {"http://h/\xc3\xa9?\xc3\xa9", "windows-1252", "http://h/%C3%A9?%E9"},
      {"ws://h/?\xc3\xa9", "windows-1252", "ws://h/?%C3%A9"},
      // UTF-16 documents, the replacement encoding and unknown labels submit UTF-8.
      {"http://h/?\xc3\xa9", "utf-16le", "http://h/?%C3%A9"},
      {"http://h/?\xc3\xa9", "iso-2022-kr", "http://h/?%C3%A9"},
      {"http://h/?\xc3\xa9", "no-such-charset", "http://h/?%C3%A9"},
  };
  for (const Case& c : cases) {
    // The null is the base URL: these specs are absolute, and the third argument is the document
    // charset.
    EXPECT_EQ(c.mWant, NewSpec(c.mSpec, nullptr, c.mCharset)) << c.mSpec << " in " << c.mCharset;
  }
}

// Hosts are unescaped and mapped before they are converted or read as numbers. That is why
// "b%C3%BCcher" gives the same name as the raw letters, and fullwidth digits followed by ".1" end
// up as the address 127.0.0.1. A host already in "xn--" form passes through unchanged.
TEST(StandardURL, InternationalHostsConvert) {
  // Some literals are cut in two, as in "\xbc" "CHER", because the compiler would read the "C" as
  // part of the hex escape.
  struct Case {
    const char* mSpec;
    const char* mWant;
  };
  const Case cases[] = {
      {"http://\xd0\xb0.ru/", "http://xn--80a.ru/"},
      {"http://xn--80a.ru/", "http://xn--80a.ru/"},
      {"http://B\xc3\xbc" "CHER.de/", "http://xn--bcher-kva.de/"},
      {"http://\xef\xbc\xa5X.com/", "http://ex.com/"},          // fullwidth letters map
      {"http://b%C3%BCcher.de/", "http://xn--bcher-kva.de/"},       // escaped UTF-8 host
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1/", "http://127.0.0.1/"},  // fullwidth digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mWant, NewSpec(c.mSpec)) << c.mSpec;
  }
  // Hosts the conversion refuses: a fullwidth '%' maps to a forbidden '%', a bad "xn--" label,
  // a lone joiner.
  for (const char* spec : {"http://a\xef\xbc\x85" "b/", "http://xn--a.com/", "http://a\xe2\x80\x8d.com/"}) {
    EXPECT_EQ(ErrorText(BQ_ERROR_MALFORMED_URI), NewSpec(spec)) << spec;
  }
}

TEST(StandardURL, ParamsRoundTrip) {
  testing::ScopedURLPrefs prefs;
  // Both ways of reading the parameters must give an equal URL: parsing the spec again, or taking
  // the sent segments as they are.
  for (const bool reparse : {true, false}) {
    prefs::SetReparseDeserializedURI(reparse);
    for (const char* spec : {"http://u:p@h:81/d/f.e?q#r", "file:///C:/x/y.z", "https://[::1]/"}) {
      SCOPED_TRACE(std::string(spec) + (reparse ? " parsed again" : " taken as it is"));
      bqCOMPtr<bqIURI> uri = MustNewURI(spec);
      RefPtr<bqStandardURL> url;
      ASSERT_EQ(BQ_OK, uri->QueryInterface(bqStandardURL::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(url))));
      StandardURLParams params;
      url->SerializeToParams(params);
      // Starts empty, so whatever compares equal below came out of the parameters.
      RefPtr<bqStandardURL> copy = new bqStandardURL(false);
      ASSERT_TRUE(copy->InitFromParams(params));
      bool equal = false;
      EXPECT_EQ(BQ_OK, uri->Equals(static_cast<bqIFileURL*>(copy.get()), &equal));
      EXPECT_TRUE(equal);
    }
  }
}

TEST(StandardURL, ForgedParamsAreRefusedAndLeaveTheObjectEmpty) {
  RefPtr<bqStandardURL> url = MakeURL("http://h/p?q");
  StandardURLParams good;
  url->SerializeToParams(good);
  struct Row {
    const char* name;
    // A length of -1 marks an absent segment and is valid, so -2 is the first bad one. The
    // single-slash row shortens the text while the segments still describe the longer one.
    void (*forge)(StandardURLParams&);
  } rows[] = {
      {"type 0", [](StandardURLParams& p) { p.mURLType = 0; }},
      {"query not after ?", [](StandardURLParams& p) { p.mQuery.mPosition -= 1; }},
      {"out of range",
       [](StandardURLParams& p) {
         p.mRef = {100, 5};
       }},
      {"length -2", [](StandardURLParams& p) { p.mHost.mLength = -2; }},
      {"single slash", [](StandardURLParams& p) { p.mSpec.AssignLiteral("http:/h/p?q"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Copied afresh for each row, so the damage does not add up.
    StandardURLParams params = good;
    row.forge(params);
    RefPtr<bqStandardURL> copy = new bqStandardURL(false);
    EXPECT_FALSE(copy->InitFromParams(params));
    EXPECT_EQ("", SpecOf(copy));
    // The segments must be reset along with the text, or they would point into an empty string.
    EXPECT_EQ(-1, copy->Segment(0).mLen);
  }
}

TEST(StandardURL, StreamRoundTripAndBadRecords) {
  bqCOMPtr<bqIURI> uri = MustNewURI("http://u@h:81/d/f.e?q#r");
  RefPtr<bqStandardURL> url;
  ASSERT_EQ(BQ_OK, uri->QueryInterface(bqStandardURL::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(url))));
  // Writes a record to memory and reads it into a new URL. Type 0 asks for a genuine record; any
  // other value writes two bare words instead.
  auto roundTrip = [&](uint32_t aForgedType, RefPtr<bqStandardURL>& aOut) {
    RefPtr<bqIStorageStream> storage;
    EXPECT_EQ(BQ_OK, bqStorageStream::Create(1024, UINT32_MAX, getter_AddRefs(storage)));
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_OK, storage->GetOutputStream(0, getter_AddRefs(out)));
    RefPtr<bqBinaryOutputStream> writer = new bqBinaryOutputStream(out);
    if (aForgedType) {
      // The mask lets a caller forge type 0, which by itself would mean "genuine": 0x100 is
      // nonzero, yet its low byte is 0.
      EXPECT_EQ(BQ_OK, writer->Write32(aForgedType & 0xFF));
      EXPECT_EQ(BQ_OK, writer->Write32(0));
    } else {
      EXPECT_EQ(BQ_OK, url->WriteToStream(writer));
    }
    // Closed before the reader is opened, so the record is complete by then.
    EXPECT_EQ(BQ_OK, out->Close());
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(BQ_OK, storage->NewInputStream(0, getter_AddRefs(in)));
    RefPtr<bqBinaryInputStream> reader = new bqBinaryInputStream(in);
    // Replaced before the read, so the caller can inspect the object even when reading it failed.
    aOut = new bqStandardURL(false);
    return aOut->ReadFromStream(reader);
  };
  RefPtr<bqStandardURL> copy;
  ASSERT_EQ(BQ_OK, roundTrip(0, copy));
  bool equal = false;
  EXPECT_EQ(BQ_OK, uri->Equals(static_cast<bqIFileURL*>(copy.get()), &equal));
  EXPECT_TRUE(equal);
  EXPECT_EQ(BQ_ERROR_FAILURE, roundTrip(0x100, copy));  // type 0 in its low bits
  EXPECT_EQ("", SpecOf(copy));
  // Type 1 is written with one zero word and nothing more, so the record ends early. The exact
  // error is left open; what counts is the failure and the empty spec below.
  EXPECT_NE(BQ_OK, roundTrip(1, copy));  // a truncated record
  EXPECT_EQ("", SpecOf(copy));
}

// Backslashes become slashes and the space "%20". DirectoryURLSpec appends a slash though the name
// looks like a file's, so it is the caller's choice that makes it a directory.
TEST(StandardURL, FileObjectsBothWays) {
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(BQ_OK, BQ_NewLocalFileFromUTF8(S("C:\\dir\\a b.txt"), getter_AddRefs(file)));
  bqCString spec;
  ASSERT_EQ(BQ_OK, URLSpecFromActualFile(file, spec));
  EXPECT_EQ("file:///C:/dir/a%20b.txt", Str(spec));
  ASSERT_EQ(BQ_OK, DirectoryURLSpec(file, spec));
  EXPECT_EQ("file:///C:/dir/a%20b.txt/", Str(spec));

  // SetFile hands the mutator a file instead of text, and Finalize then yields the URL.
  RefPtr<StandardURLMutator> mutator = new StandardURLMutator();
  ASSERT_EQ(BQ_OK, mutator->SetFile(file));
  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(BQ_OK, mutator->Finalize(getter_AddRefs(uri)));
  bqCOMPtr<bqIFileURL> fileURL;
  ASSERT_EQ(BQ_OK, uri->QueryInterface(bqIFileURL::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(fileURL))));
  bqCOMPtr<bqIFile> back;
  ASSERT_EQ(BQ_OK, fileURL->GetFile(getter_AddRefs(back)));
  bool same = false;
  // Compared by value, as GetFile may return a different object for the same path.
  EXPECT_EQ(BQ_OK, back->Equals(file, &same));
  EXPECT_TRUE(same);
  // A file URL made from text names the same file.
  bqCOMPtr<bqIURI> parsed = MustNewURI("file:///C:/dir/a%20b.txt");
  ASSERT_EQ(BQ_OK, parsed->QueryInterface(bqIFileURL::kIID,
                                          reinterpret_cast<void**>(getter_AddRefs(fileURL))));
  ASSERT_EQ(BQ_OK, fileURL->GetFile(getter_AddRefs(back)));
  EXPECT_EQ(BQ_OK, back->Equals(file, &same));
  EXPECT_TRUE(same);
  // Only file URLs answer for files.
  bqCOMPtr<bqIURI> http = MustNewURI("http://h/");
  EXPECT_EQ(
      BQ_NOINTERFACE,
      http->QueryInterface(bqIFileURL::kIID, reinterpret_cast<void**>(getter_AddRefs(fileURL))));
}

TEST(StandardURL, AFailedAdoptFileRestoresTheParserOfItsType) {
  testing::ScopedURLPrefs prefs;
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(BQ_OK, BQ_NewLocalFileFromUTF8(S("C:\\x"), getter_AddRefs(file)));
  RefPtr<bqStandardURL> url = MakeURL("http://h/p");
  // Exactly as long as the file's spec: the URL text builder's estimate exceeds it.
  prefs::SetStandardURLMaxLength(sizeof("file:///C:/x") - 1);
  EXPECT_EQ(BQ_ERROR_MALFORMED_URI, url->AdoptFile(file));
  EXPECT_EQ("http://h/p", SpecOf(url));
  // The limit is lifted so that it cannot be the reason the next spec is refused.
  prefs::ResetToDefaults();
  // The authority type's parser is back: the host of a new spec is kept.
  ASSERT_EQ(BQ_OK, url->SetSpec(S("http://g/q")));
  EXPECT_EQ("http://g/q", SpecOf(url));
}

// Writes to stderr because that is the stream EXPECT_DEATH matches its pattern against.
void AnnotateToStderr(const char* aKey, const char* aValue) {
  fprintf(stderr, "annotation %s=%s\n", aKey, aValue);
}

// Runs in the child process of the death test, so the hooks set here do not reach the other tests.
void BreakSegmentsAndCheck() {
  ThreadsServiceHooks hooks;
  hooks.annotateCrashReport = AnnotateToStderr;
  SetThreadsServiceHooks(hooks);
  RefPtr<bqStandardURL> url = MakeURL("http://h/p");
  // Segment returns a const reference, but the URL itself is not const, so writing through the
  // cast is allowed. The death message shows number 11 as mRef; -2 is invalid, since -1 already
  // means absent.
  const_cast<bqStandardURL::URLSegment&>(url->Segment(11)) = {0, -2};
  url->SanityCheck();
}

TEST(StandardURLDeathTest, BrokenSegmentsStopTheProcess) {
  EXPECT_DEATH(BreakSegmentsAndCheck(),
               "annotation URLSegments=mLen:A, mScheme \\(0,4\\).*mRef \\(0,FFFFFFFE\\)(.|\n)*"
               "HLV_CRASH\\(bqStandardURL::SanityCheck failed\\)");
}

}  // namespace
}  // namespace halvane::net
