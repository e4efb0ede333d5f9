/*
 * Feeds specs to the URI creation functions and compares the resulting spec text, or an error
 * rendered as text, with what is expected. NewSpec returns either form as one string, so a single
 * table column can hold successes and failures. Tests that alter preferences or factory hooks
 * create a scoped object before they depend on the change. The last test passes created URIs on to
 * the effective TLD service to get their sites.
 */
#include <gtest/gtest.h>

#include <string>

#include "intl/encoding/Encoding.h"
#include "vazazar/base/tests/URLTestSupport.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {
namespace {

using testing::ErrorText;
using testing::Get;
using testing::MustNewURI;
using testing::NewSpec;
using testing::Str;

// Schemes match without regard to case, and a default port such as 443 for wss or 21 for ftp is
// dropped. With the base, "c" replaces the last path segment and the query, giving /a/c, while
// "#frag" keeps both. The rows ending in 80040154 have a scheme but no factory for it; relative
// text without a base fails differently.
TEST(NewURI, DispatchesBySchemeAndResolvesAgainstTheBase) {
  bqCOMPtr<bqIURI> base = MustNewURI("http://h/a/b?q");
  struct Row {
    const char* spec;
    bool withBase;
    const char* expected;
  } rows[] = {
      {"HTTPS://H/x", false, "https://h/x"},
      {"WSS://h:443/", false, "wss://h/"},
      {"ftp://h:21/", false, "ftp://h/"},
      {"FILE:///c:/a", false, "file:///c:/a"},
      {"indexeddb://h/x", false, "indexeddb://h/x"},
      {"hlv:Foo", false, "hlv:Foo"},
      {"c", true, "http://h/a/c"},
      {"#frag", true, "http://h/a/b?q#frag"},
      {"relative", false, "error 0x804B000A"},
      {"", false, "error 0x804B000A"},
      {"data:text/plain,x", false, "error 0x80040154"},
      {"about:blank", false, "error 0x80040154"},
      {"view-source:http://h/", false, "error 0x80040154"},
      {"resource://gre/x", false, "error 0x80040154"},
      {"jar:file:///a!/b", false, "error 0x80040154"},
      {"javascript:1", false, "error 0x80040154"},
      {"blob:http://h/1", false, "error 0x80040154"},
      {"foo://Host/a/../b", false, "foo://Host/b"},
      {"foo:opaque path", false, "foo:opaque path"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.expected, NewSpec(row.spec, row.withBase ? base.get() : nullptr)) << row.spec;
  }
}

// An opaque base has no path to resolve against, yet a fragment can still be attached. The second
// check guards the base itself, which must stay unmodified because other holders may share it.
TEST(NewURI, FragmentOnlySpecCopiesTheBase) {
  bqCOMPtr<bqIURI> base = MustNewURI("foo:opaque");
  EXPECT_EQ("foo:opaque#x", NewSpec("#x", base));
  EXPECT_EQ("foo:opaque", Get(base.get(), &bqIURI::GetSpec));
}

TEST(NewURI, UnknownSchemesFollowThePreferences) {
  testing::ScopedURLPrefs prefs;
  // The default URI keeps a host; the simple URI keeps the text.
  EXPECT_EQ("foo://h/a", NewSpec("foo://h/./a"));
  // The list is split at commas and the blank before "foo" is ignored, so foo now keeps its "/./".
  prefs::SetSimpleURIUnknownSchemes(bqDependentCString("bar, foo"));
  EXPECT_EQ("foo://h/./a", NewSpec("foo://h/./a"));
  // The switch overrides the list: foo is still listed, but its path is normalized again.
  prefs::SetSimpleURIUnknownSchemesEnabled(false);
  EXPECT_EQ("foo://h/a", NewSpec("foo://h/./a"));
  // With the default URI off, unlisted unknown schemes keep their text too. ssh and ipfs do not
  // follow this preference and still gain the trailing slash.
  prefs::SetUseDefaultURI(false);
  EXPECT_EQ("foo://h/./a", NewSpec("foo://h/./a"));
  EXPECT_EQ("ssh://h:2/", NewSpec("ssh://h:2"));
  EXPECT_EQ("ipfs://h/", NewSpec("ipfs://h"));
}

TEST(NewURI, MaximumLength) {
  testing::ScopedURLPrefs prefs;
  prefs::SetUrlMaxLength(12);
  EXPECT_EQ("http://h/abc", NewSpec("http://h/abc"));
  EXPECT_EQ(ErrorText(BQ_ERROR_MALFORMED_URI), NewSpec("http://h/abcd"));
  // Zero means no limit, so the 13 characters refused above are accepted.
  prefs::SetUrlMaxLength(0);
  EXPECT_EQ("http://h/abcd", NewSpec("http://h/abcd"));
}

// A factory that nests BQ_NewURI once more for every call, as a nested URI's factory does.
bqresult NestingFactory(const bqACString& aSpec, const char*, bqIURI*, bqIURI** aResult) {
  // sizeof counts the terminating null, hence the minus one, which leaves 12. aSpec must be at
  // least that long or the unsigned subtraction wraps; the hook meets this because it is installed
  // for view-source specs.
  constexpr uint32_t kPrefix = sizeof("view-source:") - 1;
  return BQ_NewURI(aResult, bqDependentCString(aSpec.Data() + kPrefix, aSpec.Length() - kPrefix));
}

TEST(NewURI, TheFiftyFirstNestedCallFails) {
  URIFactoryHooks hooks = DefaultURIFactoryHooks();
  // Starting from the default hooks leaves the other schemes with their usual factories, so
  // javascript still fails as unregistered at the innermost level.
  hooks.viewSource = NestingFactory;
  ScopedURIFactoryHooks guard(hooks);
  std::string spec;
  for (int i = 0; i < 49; ++i) {
    spec += "view-source:";
  }
  // 49 factories and the innermost scheme: 50 calls.
  EXPECT_EQ(ErrorText(BQ_ERROR_FACTORY_NOT_REGISTERED), NewSpec((spec + "javascript:1").c_str()));
  // One more prefix makes 51 calls. The differing error shows that the depth limit stopped the
  // last call before its scheme was looked up, and the factories pass that error outwards
  // unchanged.
  EXPECT_EQ(ErrorText(BQ_ERROR_MALFORMED_URI),
            NewSpec(("view-source:" + spec + "javascript:1").c_str()));
  // The counter is back at zero afterwards.
  EXPECT_EQ("http://h/", NewSpec("http://h"));
}

TEST(NewURI, URIWithRef) {
  bqCOMPtr<bqIURI> uri = MustNewURI("http://h/p#a");
  bqCOMPtr<bqIURI> same;
  ASSERT_EQ(BQ_OK, BQ_URIWithRef(uri, bqDependentCString("#a"), getter_AddRefs(same)));
  // Setting the ref a URI already has returns the same object, hence the pointer comparison; a
  // different ref yields another URI.
  EXPECT_EQ(uri.get(), same.get());
  bqCOMPtr<bqIURI> other;
  ASSERT_EQ(BQ_OK, BQ_URIWithRef(uri, bqDependentCString("#b"), getter_AddRefs(other)));
  EXPECT_EQ("http://h/p#b", Get(other.get(), &bqIURI::GetSpec));
  bqCOMPtr<bqIURI> none;
  ASSERT_EQ(BQ_OK, BQ_URIWithoutRef(uri, getter_AddRefs(none)));
  EXPECT_EQ("http://h/p", Get(none.get(), &bqIURI::GetSpec));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, BQ_URIWithoutRef(nullptr, getter_AddRefs(none)));
}

TEST(NewURI, UTF16Specs) {
  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(BQ_OK, BQ_NewURIFromUTF16(getter_AddRefs(uri), bqDependentString(u"http://h/\u00e9")));
  EXPECT_EQ("http://h/%C3%A9", Get(uri.get(), &bqIURI::GetSpec));
}

// An encoding object names the query charset; null and UTF-16 documents submit UTF-8.
TEST(NewURI, WithEncoding) {
  using encoding::Encoding;
  struct Case {
    const Encoding* mEncoding;
    const char* mWant;
  };
  // The path is UTF-8 in each row and the encoding affects the query alone. In windows-1252 U+00E9
  // is the byte E9. koi8-r lacks that character, so it becomes the reference &#233; with its
  // punctuation escaped as %26%23 and %3B.
  const Case cases[] = {
      {nullptr, "http://h/%C3%A9?%C3%A9"},
      {Encoding::ForLabel("windows-1252"), "http://h/%C3%A9?%E9"},
      {Encoding::ForLabel("koi8-r"), "http://h/%C3%A9?%26%23233%3B"},
      {Encoding::ForLabel("utf-16be"), "http://h/%C3%A9?%C3%A9"},
  };
  for (const Case& c : cases) {
    bqCOMPtr<bqIURI> uri;
    ASSERT_EQ(BQ_OK, BQ_NewURIWithEncoding(getter_AddRefs(uri), bqDependentCString("http://h/\xc3\xa9?\xc3\xa9"),
                                           c.mEncoding));
    EXPECT_EQ(c.mWant, Get(uri.get(), &bqIURI::GetSpec));
    // The UTF-16 entry point must agree with the UTF-8 one for the same encoding.
    ASSERT_EQ(BQ_OK, BQ_NewURIFromUTF16WithEncoding(getter_AddRefs(uri),
                                                    bqDependentString(u"http://h/\u00e9?\u00e9"),
                                                    c.mEncoding));
    EXPECT_EQ(c.mWant, Get(uri.get(), &bqIURI::GetSpec));
  }
}

TEST(NewURI, SitesOfURIs) {
  RefPtr<bqIEffectiveTLDService> service;
  ASSERT_EQ(BQ_OK,
            EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(service))));
  struct Row {
    const char* spec;
    const char* site;
  } rows[] = {
      {"https://www.example.co.uk/a", "https://example.co.uk"},
      {"file:///C:/a/b", "file://"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1"},
      {"http://[::1]/", "http://[::1]"},
      {"http://localhost/", "http://localhost"},
  };
  for (const Row& row : rows) {
    bqCString site;
    EXPECT_EQ(BQ_OK, service->GetSite(MustNewURI(row.spec), site)) << row.spec;
    EXPECT_EQ(row.site, Str(site)) << row.spec;
  }
  bqCString site;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, service->GetSite(nullptr, site));
}

}  // namespace
}  // namespace halvane::net
