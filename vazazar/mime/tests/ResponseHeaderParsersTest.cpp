/*
 * Feeds literal header values to the response header parsers and the structured field parsers, and
 * compares results, out parameters and error codes. TestEnvironment brings up logging, the
 * component manager and the preferences once, before the first test. The tests share that state,
 * so one that changes a preference or its mirror has to put it back. In the tables, SCOPED_TRACE
 * names the header of a failing row, and RecordingSink takes the place of a request to note the
 * headers set on it.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/base/StructuredFieldHeaders.h"
#include "vazazar/mime/ResponseHeaderParsers.h"

namespace halvane::net {
namespace {

// GoogleTest runs SetUp once, and a fatal failure in it keeps the tests from running, so a broken
// start is not reported as many failing parsers.
class TestEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    // The file-name display form comes from the text-to-URI service of the registry.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    Preferences::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
  }
};
// Registration happens during static initialisation, before main can start the tests. GoogleTest
// takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestEnvironment());

bqCString C(const char* aText) {
  bqCString s;
  s.AssignChars(aText);
  return s;
}

// Copying by length keeps a NUL inside the text, so a stray one would show up in a comparison.
std::string Utf8(const bqAString& aText) {
  bqCString out;
  EXPECT_TRUE(AppendUtf16AsUtf8(out, aText.Data(), aText.Length(), 0));
  return std::string(out.Data(), out.Length());
}

// A header that starts with its parameters has no type and counts as inline, while an empty header
// or an unknown type such as "form-data" counts as an attachment.
TEST(ResponseHeaderParsers, Disposition) {
  struct Row {
    const char* mHeader;
    uint32_t mDisposition;
  } const kRows[] = {
      {"inline", DISPOSITION_INLINE},
      {"INLINE; filename=a", DISPOSITION_INLINE},
      {"attachment; filename=a", DISPOSITION_ATTACHMENT},
      {"filename=a.txt", DISPOSITION_INLINE},
      {"filename*=UTF-8''a", DISPOSITION_INLINE},
      {"; filename=a.txt", DISPOSITION_INLINE},
      {"form-data; name=x", DISPOSITION_ATTACHMENT},
      {"", DISPOSITION_ATTACHMENT},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mHeader);
    EXPECT_EQ(BQ_GetContentDispositionFromHeader(C(row.mHeader)), row.mDisposition);
  }
}

// The same name goes through all four calls, so the last check shows that it ends empty after the
// failures and does not keep "plain.txt". An empty filename and an absent one give different
// errors.
TEST(ResponseHeaderParsers, FilenameFromDisposition) {
  bqString name;
  ASSERT_EQ(BQ_GetFilenameFromDisposition(name, C("attachment; filename=\"my%20file.txt\"")),
            BQ_OK);
  EXPECT_EQ(Utf8(name), "my file.txt");
  ASSERT_EQ(BQ_GetFilenameFromDisposition(name, C("attachment; filename=plain.txt")), BQ_OK);
  EXPECT_EQ(Utf8(name), "plain.txt");
  EXPECT_EQ(BQ_GetFilenameFromDisposition(name, C("attachment; filename=\"\"")),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(BQ_GetFilenameFromDisposition(name, C("attachment")), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(name.IsEmpty());
}

// The header is a single item that must be a token. Parameters after it are ignored, but the
// quoted form is a string and a trailing comma does not belong in a single item, so both end as
// EMBEDDER_POLICY_NULL.
TEST(ResponseHeaderParsers, EmbedderPolicy) {
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("require-corp"), false), EMBEDDER_POLICY_REQUIRE_CORP);
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("require-corp; report-to=\"e\""), false),
            EMBEDDER_POLICY_REQUIRE_CORP);
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("\"require-corp\""), false), EMBEDDER_POLICY_NULL);
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("require-corp,"), false), EMBEDDER_POLICY_NULL);
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("credentialless"), false), EMBEDDER_POLICY_NULL);
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("credentialless"), true),
            EMBEDDER_POLICY_CREDENTIALLESS);
  // With the argument false, the preference alone has to make "credentialless" acceptable.
  ASSERT_EQ(Preferences::SetBoolValue("browser.tabs.remote.coep.credentialless", true), BQ_OK);
  EXPECT_EQ(BQ_GetEmbedderPolicyFromHeader(C("credentialless"), false),
            EMBEDDER_POLICY_CREDENTIALLESS);
  // The check above is an EXPECT, so this line is reached even when it fails and later tests do
  // not see the changed preference.
  ASSERT_EQ(Preferences::ClearUser("browser.tabs.remote.coep.credentialless"), BQ_OK);
}

// In a structured dictionary a bare key means true, so the first header equals
// "force-load-at-top=?1". The integer 1 is not a boolean, and "=" without a value does not parse,
// so both give false.
TEST(ResponseHeaderParsers, ForceLoadAtTopAndDictionaries) {
  EXPECT_TRUE(BQ_GetForceLoadAtTop(C("force-load-at-top")));
  EXPECT_TRUE(BQ_GetForceLoadAtTop(C("a=1, force-load-at-top=?1")));
  EXPECT_FALSE(BQ_GetForceLoadAtTop(C("force-load-at-top=?0")));
  EXPECT_FALSE(BQ_GetForceLoadAtTop(C("force-load-at-top=1")));
  EXPECT_FALSE(BQ_GetForceLoadAtTop(C("force-load-at-top=")));

  // Members of the wrong kind are treated by key: id=7 is passed over and leaves the id empty, and
  // so is type="other" because it is a string, while the token type=other refuses the header.
  // match has to be a non-empty string and match-dest a list of strings.
  struct Row {
    const char* mHeader;
    bool mResult;
    const char* mMatch;
    std::vector<std::string> mDest;
    const char* mId;
  } const kRows[] = {
      {"match=\"/app/*\", match-dest=(\"document\" \"frame\"), id=\"v1\", type=raw",
       true,
       "/app/*",
       {"document", "frame"},
       "v1"},
      {"match=\"/a\"", true, "/a", {}, ""},
      {"match=\"/a\", id=7", true, "/a", {}, ""},
      {"match=\"/a\", type=\"other\"", true, "/a", {}, ""},
      {"match=\"/a\", type=other", false, "/a", {}, ""},
      {"match=\"/a\", match-dest=\"document\"", false, "/a", {}, ""},
      {"match=\"/a\", match-dest=(document)", false, "/a", {}, ""},
      {"match=\"\"", false, "", {}, ""},
      {"match=/a", false, "", {}, ""},
      {"match=\"/a\",", false, "", {}, ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mHeader);
    bqCString match, id, type;
    bqTArray<bqCString> dest;
    EXPECT_EQ(BQ_ParseUseAsDictionary(C(row.mHeader), match, dest, id, type), row.mResult);
    // For a refused header the out parameters are not checked, so the remaining columns of such a
    // row have no effect.
    if (!row.mResult) continue;
    EXPECT_EQ(std::string(match.get()), row.mMatch);
    // A wrong length must stop the test here, because the loop indexes dest up to the expected
    // size.
    ASSERT_EQ(dest.Length(), row.mDest.size());
    for (size_t i = 0; i < row.mDest.size(); ++i)
      EXPECT_EQ(std::string(dest[i].get()), row.mDest[i]);
    EXPECT_EQ(std::string(id.get()), row.mId);
  }
}

// "retry" needs allowed-origin as the token * or as a string; the token foo and the number 1 are
// refused. The failing rows come back as kLoad with an empty origin, so mKind alone cannot tell
// them from a real "load" and mStatus has to be read as well.
TEST(ResponseHeaderParsers, StorageAccessActivation) {
  struct Row {
    const char* mHeader;
    uint32_t mKind;
    const char* mOrigin;
    bqresult mStatus;
  } const kRows[] = {
      {"load", StorageAccessActivation::kLoad, "", BQ_OK},
      {"retry; allowed-origin=*", StorageAccessActivation::kRetryAny, "", BQ_OK},
      {"retry; allowed-origin=\"https://a.example\"", StorageAccessActivation::kRetryOrigin,
       "https://a.example", BQ_OK},
      {"retry; allowed-origin=foo", StorageAccessActivation::kLoad, "", BQ_ERROR_FAILURE},
      {"retry", StorageAccessActivation::kLoad, "", BQ_ERROR_FAILURE},
      {"retry; allowed-origin=1", StorageAccessActivation::kLoad, "", BQ_ERROR_FAILURE},
      {"\"load\"", StorageAccessActivation::kLoad, "", BQ_ERROR_FAILURE},
      {"other", StorageAccessActivation::kLoad, "", BQ_ERROR_FAILURE},
      {"load;", StorageAccessActivation::kLoad, "", BQ_ERROR_FAILURE},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mHeader);
    StorageAccessActivation result = BQ_ParseStorageAccessActivation(C(row.mHeader));
    EXPECT_EQ(result.mKind, row.mKind);
    EXPECT_EQ(std::string(result.mOrigin.get()), row.mOrigin);
    EXPECT_EQ(result.mStatus, row.mStatus);
  }
}

// Notes each header as name=value, with a "+" when merging was asked for, and can refuse one
// chosen call.
class RecordingSink final : public RequestHeaderSink {
 public:
  bqresult SetRequestHeader(const bqACString& aName, const bqACString& aValue,
                            bool aMerge) override {
    mCalls.push_back(std::string(aName.get()) + "=" + aValue.get() + (aMerge ? "+" : ""));
    // The call is recorded first, so the size is its number counted from 1: with mFailAt 1 the
    // first call fails but still stands in mCalls. The default 0 matches no call, since the size
    // is at least 1 here.
    return mCalls.size() == mFailAt ? BQ_ERROR_INVALID_ARG : BQ_OK;
  }
  std::vector<std::string> mCalls;
  size_t mFailAt = 0;
};

TEST(ResponseHeaderParsers, RequestHeadersFromBlock) {
  RecordingSink sink;
  // Blanks around names and values are dropped, and so is the "\b" after 2. "C: 3" does not end in
  // CRLF and is therefore not set.
  EXPECT_EQ(BQ_SetRequestHeadersFromBlock(sink, C(" A : 1 \r\nB:\t2\b\r\nC: 3"), true), BQ_OK);
  EXPECT_EQ(sink.mCalls, (std::vector<std::string>{"A=1+", "B=2+"}));

  // A line without a colon ends the walk with BQ_OK: "A" stays set and "B" is not reached.
  RecordingSink stopping;
  EXPECT_EQ(BQ_SetRequestHeadersFromBlock(stopping, C("A: 1\r\nno colon\r\nB: 2\r\n"), false),
            BQ_OK);
  EXPECT_EQ(stopping.mCalls, (std::vector<std::string>{"A=1"}));

  // The sink's error is handed back at once, so "B" is not tried.
  RecordingSink failing;
  failing.mFailAt = 1;
  EXPECT_EQ(BQ_SetRequestHeadersFromBlock(failing, C("A: 1\r\nB: 2\r\n"), false),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(failing.mCalls.size(), 1u);
}

// The answer is the preference's mirror (compiled default true), read without a lookup.
TEST(StructuredFieldHeaders, StrictFileOriginPolicyReadsItsMirror) {
  EXPECT_TRUE(StrictFileOriginPolicy());
  // Writing to the mirror directly, past the preference store, shows that the answer comes from
  // the mirror.
  StaticPrefMirrors::gStaticMirror_security_fileuri_strict_origin_policy.store(0);
  EXPECT_FALSE(StrictFileOriginPolicy());
  // This also puts the default back for later tests.
  StaticPrefMirrors::gStaticMirror_security_fileuri_strict_origin_policy.store(1);
  EXPECT_TRUE(StrictFileOriginPolicy());
}

// The error tells the cause: BQ_ERROR_FAILURE for text that does not parse, BQ_ERROR_UNEXPECTED
// for a valid value of another kind, BQ_ERROR_NOT_AVAILABLE for an empty holder and
// BQ_ERROR_INVALID_ARG for a null key.
TEST(StructuredFieldHeaders, HoldersAnswerByKind) {
  bqCString token;
  EXPECT_EQ(ParseStructuredFieldToken(C("abc"), token), BQ_OK);
  EXPECT_EQ(std::string(token.get()), "abc");
  bool flag = false;
  EXPECT_EQ(ParseStructuredFieldBoolean(C("abc"), &flag), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(ParseStructuredFieldBoolean(C("?1"), &flag), BQ_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(ParseStructuredFieldToken(C("?1"), token), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(ParseStructuredFieldToken(C("a b"), token), BQ_ERROR_FAILURE);
  EXPECT_EQ(ParseStructuredFieldBoolean(C("?x"), &flag), BQ_ERROR_FAILURE);

  // A dictionary that does not parse comes back as an empty holder, and its getters can still be
  // called.
  StructuredFieldDictionary failed = ParseStructuredFieldDictionary(C("a=,"));
  EXPECT_TRUE(failed.IsEmpty());
  EXPECT_EQ(failed.GetBoolean("a", &flag), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(failed.GetToken("a", token), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(failed.GetInnerList("a").IsEmpty());
  bqTArray<bqCString> keys;
  EXPECT_EQ(failed.GetKeys(keys), BQ_ERROR_NOT_AVAILABLE);
  // Default-made holders answer too, and an index past the end gives an empty item.
  StructuredFieldInnerList noList;
  EXPECT_EQ(noList.Length(), 0u);
  EXPECT_TRUE(noList.ItemAt(0).IsEmpty());
  StructuredFieldItem noItem;
  EXPECT_EQ(noItem.GetParamString("p", token), BQ_ERROR_NOT_AVAILABLE);

  // One member for each kind: boolean, token, string, inner list and integer. Inside l, the
  // parameter p belongs to "y" and z to the list itself.
  StructuredFieldDictionary dictionary =
      ParseStructuredFieldDictionary(C("b=?0, t=tok, s=\"str\", l=(x \"y\";p=q);z, n=1"));
  ASSERT_FALSE(dictionary.IsEmpty());
  EXPECT_EQ(dictionary.GetBoolean("b", &flag), BQ_OK);
  EXPECT_FALSE(flag);
  EXPECT_EQ(dictionary.GetBoolean("t", &flag), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(dictionary.GetToken("s", token), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(dictionary.GetString("s", token), BQ_OK);
  EXPECT_EQ(std::string(token.get()), "str");
  // In a filled dictionary an absent key gives the same error as a value of the wrong kind, so the
  // code does not tell them apart.
  EXPECT_EQ(dictionary.GetString("missing", token), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(dictionary.GetToken("n", token), BQ_ERROR_UNEXPECTED);
  EXPECT_TRUE(dictionary.GetInnerList("t").IsEmpty());

  StructuredFieldInnerList list = dictionary.GetInnerList("l");
  ASSERT_EQ(list.Length(), 2u);
  EXPECT_EQ(list.ItemAt(0).GetToken(token), BQ_OK);
  EXPECT_EQ(std::string(token.get()), "x");
  StructuredFieldItem second = list.ItemAt(1);
  EXPECT_EQ(second.GetString(token), BQ_OK);
  EXPECT_EQ(std::string(token.get()), "y");
  EXPECT_EQ(second.GetParamToken("p", token), BQ_OK);
  EXPECT_EQ(std::string(token.get()), "q");
  EXPECT_EQ(second.GetParamString("p", token), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(second.GetParamToken(nullptr, token), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(list.ItemAt(2).IsEmpty());

  // GetKeys appends: "kept" stays in front and the five keys follow in header order.
  keys.AppendElement(C("kept"));
  ASSERT_EQ(dictionary.GetKeys(keys), BQ_OK);
  std::vector<std::string> names;
  for (const bqCString& key : keys) names.emplace_back(key.get());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "b", "t", "s", "l", "n"}));

  // The move hands the parsed content over and leaves the source empty, which the next line relies
  // on.
  StructuredFieldDictionary moved = std::move(dictionary);
  EXPECT_TRUE(dictionary.IsEmpty());
  EXPECT_EQ(moved.GetBoolean("b", &flag), BQ_OK);
}

}  // namespace
}  // namespace halvane::net
