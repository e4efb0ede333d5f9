// Principals to PrincipalInfo and back, the checks of a received principal and the comparisons
// of infos, over the stand-in principals of the permission code.
#include <gtest/gtest.h>

#include <string>

#include "ipc/generated/PrincipalParam.h"
#include "ipc/glue/PrincipalInfoUtils.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::ipc {
namespace {

using permissions::bqIPrincipal;
using permissions::OriginAttributes;

// gtest runs SetUp once before the first test. The thread is marked as main only while the
// component manager initialises and is unmarked right after, so the tests below start on a thread
// without that mark.
class PrincipalEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    // URIs are made by the component manager's protocol handlers.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// Registration has to happen before RUN_ALL_TESTS, which a namespace-scope initialiser ensures.
// gtest takes ownership of the environment, so the pointer is never deleted here.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrincipalEnvironment());

// A void string is not the same as an empty one. As a base domain, void means there is nothing to
// compare, while an empty string is compared and refused, as the rows of the first test show.
bqCString Void() {
  bqCString text;
  text.SetVoid(true);
  return text;
}

// Origin and spec are passed separately so that a row can pair a spec with an origin that does not
// belong to it. The private browsing id goes into the attributes alone and leaves the origin text
// as given. The optional domain is always absent.
ContentPrincipalInfo Content(const char* aSpec, const char* aOrigin, const bqCString& aBaseDomain,
                             uint32_t aPrivateBrowsingId = 0) {
  OriginAttributes attrs;
  attrs.mPrivateBrowsingId = aPrivateBrowsingId;
  return ContentPrincipalInfo(attrs, bqCString(aOrigin), bqCString(aSpec), std::nullopt,
                              aBaseDomain);
}

PrincipalInfo Expanded(std::vector<PrincipalInfo> aList) {
  return ExpandedPrincipalInfo(OriginAttributes(), std::move(aList));
}

// The URIs go through BQ_NewURI, so the environment above must have run first. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value. Without aDomain the
// domain pointer stays null and is passed on as such.
bqCOMPtr<bqIPrincipal> ContentPrincipal(const char* aSpec, const OriginAttributes& aAttrs = {},
                                        const char* aDomain = nullptr) {
  bqCOMPtr<bqIURI> uri, domain;
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec)));
  if (aDomain) {
    EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(domain), bqCString(aDomain)));
  }
  bqCOMPtr<bqIPrincipal> principal;
  EXPECT_EQ(BQ_OK, permissions::CreateContentPrincipalWithDomain(uri, aAttrs, domain,
                                                                 getter_AddRefs(principal)));
  return principal;
}

// Each row converts one info and pins both the result code and whether a principal came out.
TEST(PrincipalInfo, InfoToPrincipalAcceptsOrRefuses) {
  // The stand-in principal must give a base domain, or the compared rows cannot fail for the
  // right reason.
  std::string base;
  ASSERT_EQ(BQ_OK, ContentPrincipal("https://www.example.com/")->GetBaseDomain(base));
  ASSERT_EQ("example.com", base);

  struct Row {
    const char* name;
    PrincipalInfo info;
    bqresult expected;
  };
  // The codes tell the reasons apart: a mismatch in a content info gives BQ_ERROR_FAILURE, a null
  // info of a foreign scheme gives BQ_ERROR_INVALID_ARG. An expanded info fails as a whole with
  // the code of its bad entry: a good first entry followed by a null info with an https spec gives
  // BQ_ERROR_INVALID_ARG, a system entry followed by a mismatched content info gives
  // BQ_ERROR_FAILURE.
  const Row rows[] = {
      {"content, void base domain",
       Content("https://www.example.com/a", "https://www.example.com", Void()), BQ_OK},
      {"content, matching base domain",
       Content("https://www.example.com/a", "https://www.example.com", bqCString("example.com")),
       BQ_OK},
      {"content, origin not of the URI spec",
       Content("https://www.example.com/a", "https://evil.example", Void()), BQ_ERROR_FAILURE},
      {"content, empty base domain is compared",
       Content("https://www.example.com/", "https://www.example.com", bqCString("")),
       BQ_ERROR_FAILURE},
      {"content, other base domain",
       Content("https://www.example.com/", "https://www.example.com", bqCString("example.org")),
       BQ_ERROR_FAILURE},
      {"system", SystemPrincipalInfo(), BQ_OK},
      {"null of its own scheme",
       NullPrincipalInfo(OriginAttributes(), bqCString("hlv-nullprincipal:{1234}")), BQ_OK},
      {"null of another scheme",
       NullPrincipalInfo(OriginAttributes(), bqCString("https://www.example.com/")),
       BQ_ERROR_INVALID_ARG},
      {"expanded with a bad second entry",
       Expanded({Content("https://a.example.com/", "https://a.example.com", Void()),
                 NullPrincipalInfo(OriginAttributes(), bqCString("https://b.example.com/"))}),
       BQ_ERROR_INVALID_ARG},
      {"expanded with a mismatched second entry",
       Expanded({SystemPrincipalInfo(),
                 Content("https://b.example.com/", "https://c.example.com", Void())}),
       BQ_ERROR_FAILURE},
      {"empty union", PrincipalInfo(), BQ_ERROR_FAILURE},
  };
  for (const Row& row : rows) {
    // A fresh pointer for each row, so that a principal from an earlier row cannot satisfy the
    // check below.
    bqCOMPtr<bqIPrincipal> principal;
    EXPECT_EQ(row.expected, PrincipalInfoToPrincipal(row.info, getter_AddRefs(principal)))
        << row.name;
    // The out pointer must agree with the code: set on BQ_OK, still null on either error.
    EXPECT_EQ(row.expected == BQ_OK, bool(principal)) << row.name;
  }

  // Spec and origin are equal here, so a mismatch between them cannot be the cause; the text does
  // not parse as a URI. Only failure is required, not a particular code.
  bqCOMPtr<bqIPrincipal> principal;
  EXPECT_TRUE(BQ_FAILED(PrincipalInfoToPrincipal(
      Content("no scheme at all", "no scheme at all", Void()), getter_AddRefs(principal))));
}

// Goes from principal to info, back to a principal, and to an info again. The origins of the two
// principals and the two infos are then compared.
TEST(PrincipalInfo, RoundTripGivesAnEqualPrincipalForEveryKind) {
  // Two fields differ from their defaults, since a conversion that dropped default attributes
  // would go unnoticed.
  OriginAttributes attrs;
  attrs.mUserContextId = 3;
  attrs.mFirstPartyDomain = "example.org";
  bqCOMPtr<bqIURI> nullURI;
  ASSERT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(nullURI), bqCString("hlv-nullprincipal:{5}")));
  struct Row {
    const char* name;
    bqCOMPtr<bqIPrincipal> principal;
  };
  const Row rows[] = {
      {"content", ContentPrincipal("https://www.example.com:8443/p?q", attrs)},
      {"content with a domain",
       ContentPrincipal("https://a.example.com/", {}, "https://example.com/")},
      {"system", permissions::SystemPrincipal()},
      {"null", permissions::CreateNullPrincipalFromURI(nullURI, attrs)},
      {"fresh null", permissions::CreateNullPrincipal()},
      {"expanded",
       permissions::CreateExpandedPrincipal(
           {ContentPrincipal("https://a.example.com/"), permissions::SystemPrincipal()}, attrs)},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(row.principal) << row.name;
    PrincipalInfo info;
    ASSERT_EQ(BQ_OK, PrincipalInfoFromPrincipal(row.principal, &info)) << row.name;
    bqCOMPtr<bqIPrincipal> back;
    ASSERT_EQ(BQ_OK, PrincipalInfoToPrincipal(info, getter_AddRefs(back))) << row.name;
    EXPECT_EQ(row.principal->GetKind(), back->GetKind()) << row.name;
    std::string before, after;
    // The origin is compared between the principals themselves, because something lost in the
    // first conversion would be absent from both infos and leave them equal.
    ASSERT_EQ(BQ_OK, row.principal->GetOrigin(before));
    ASSERT_EQ(BQ_OK, back->GetOrigin(after));
    EXPECT_EQ(before, after) << row.name;
    // The second info covers what an origin does not show, such as the path and query in /p?q of
    // the first row.
    PrincipalInfo again;
    ASSERT_EQ(BQ_OK, PrincipalInfoFromPrincipal(back, &again)) << row.name;
    EXPECT_EQ(info, again) << row.name;
  }
}

TEST(PrincipalInfo, ContentInfoCarriesBaseDomainUnlessSkipped) {
  bqCOMPtr<bqIPrincipal> principal =
      ContentPrincipal("https://www.example.com/", {}, "https://example.com/");
  PrincipalInfo info;
  ASSERT_EQ(BQ_OK, PrincipalInfoFromPrincipal(principal, &info));
  // This refers into info, which the second conversion below overwrites. The later check therefore
  // fetches the content info again instead of using this reference.
  const ContentPrincipalInfo& content = info.get_ContentPrincipalInfo();
  EXPECT_TRUE(content.baseDomain().EqualsLiteral("example.com"));
  EXPECT_TRUE(content.originNoSuffix().EqualsLiteral("https://www.example.com"));
  ASSERT_TRUE(content.domain());
  EXPECT_TRUE(content.domain()->EqualsLiteral("https://example.com/"));

  ASSERT_EQ(BQ_OK, PrincipalInfoFromPrincipal(principal, &info, BaseDomain::Skip));
  EXPECT_TRUE(info.get_ContentPrincipalInfo().baseDomain().IsVoid());
}

// Walks through four states in order: no validator, a typed validator with a test hook, the same
// validator without the hook, and the same validator with a void type. The validator is
// process-wide, so each step builds on the one before.
TEST(PrincipalInfo, ValidationInThisProcess) {
  const PrincipalInfo good = Content("https://www.example.com/", "https://www.example.com", Void());
  const PrincipalInfo bad = NullPrincipalInfo(OriginAttributes(), bqCString("https://x.example/"));

  // The parent has no validator of its own: anything convertible passes.
  SetProcessRemoteTypeValidator(nullptr);
  EXPECT_TRUE(ValidatePrincipalInfoInThisProcess(good, kPrincipalValidationDefault));
  EXPECT_FALSE(ValidatePrincipalInfoInThisProcess(bad, kPrincipalValidationDefault));

  // The hook captures nothing, so statics are its only way to hand out what it was given.
  static PrincipalValidationOptions sSeenOptions;
  static std::string sSeenType;
  RemoteTypeValidatorHooks hooks = GetRemoteTypeValidatorHooks();
  hooks.validatePrincipal = [](const bqCString& aType, bqIPrincipal* aPrincipal,
                               PrincipalValidationOptions aOptions) {
    sSeenOptions = aOptions;
    sSeenType.assign(aType.BeginReading(), aType.Length());
    // The hook refuses the system principal whatever the options say, which makes the refusals
    // below easy to attribute.
    return !aPrincipal->IsSystemPrincipal();
  };
  RefPtr<RemoteTypeValidator> validator = new RemoteTypeValidator(bqCString("web"));
  SetProcessRemoteTypeValidator(validator);
  {
    // The hooks are replaced only inside this block; the check after it runs with the previous
    // ones restored.
    halvane::AutoSeamOverride guard(RemoteTypeValidatorSeam(), hooks);
    EXPECT_TRUE(ValidatePrincipalInfoInThisProcess(good, kPrincipalValidationAllowSystem));
    EXPECT_EQ(kPrincipalValidationAllowSystem, sSeenOptions);
    EXPECT_EQ("web", sSeenType);
    EXPECT_FALSE(ValidatePrincipalInfoInThisProcess(SystemPrincipalInfo(), 0));
    // The hook would accept this one, as it is not a system principal. The refusal comes from the
    // info not converting to a principal.
    EXPECT_FALSE(ValidatePrincipalInfoInThisProcess(bad, 0));
  }
  // Without the content-process code a typed process's principals are refused.
  EXPECT_FALSE(ValidatePrincipalInfoInThisProcess(good, 0));
  // The void remote type is the parent's: always accepted.
  bqCString voidType;
  voidType.SetVoid(true);
  // The validator is already installed, so changing its type in place is enough for the next
  // check.
  validator->SetRemoteType(voidType);
  EXPECT_TRUE(ValidatePrincipalInfoInThisProcess(good, 0));
  // Clears the process-wide validator so that later tests do not inherit it.
  SetProcessRemoteTypeValidator(nullptr);
}

TEST(PrincipalInfo, OriginEqualsAndPrivateBrowsing) {
  const PrincipalInfo a = Content("https://a.example/x", "https://a.example", Void());
  struct Row {
    const char* name;
    PrincipalInfo left, right;
    bool equal;
  };
  // Spec and base domain do not count, but attributes do: the third row has the same spec and
  // origin as a, and differs only in private browsing id 1 against 0.
  const Row rows[] = {
      {"same origin, other spec and base domain", a,
       Content("https://a.example/y", "https://a.example", bqCString("a.example")), true},
      {"other origin", a, Content("https://b.example/", "https://b.example", Void()), false},
      {"other attributes", a, Content("https://a.example/x", "https://a.example", Void(), 1),
       false},
      {"system and content", SystemPrincipalInfo(), a, false},
      {"two system", SystemPrincipalInfo(), SystemPrincipalInfo(), true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.equal, PrincipalInfoOriginEquals(row.left, row.right)) << row.name;
  }
  EXPECT_FALSE(PrincipalInfoIsPrivateBrowsing(a));
  EXPECT_TRUE(PrincipalInfoIsPrivateBrowsing(
      Content("https://a.example/", "https://a.example", Void(), 1)));
  // The id alone does not decide: a content info with id 1 is private, a null info with the same
  // id is not.
  OriginAttributes pb;
  pb.mPrivateBrowsingId = 1;
  EXPECT_FALSE(
      PrincipalInfoIsPrivateBrowsing(NullPrincipalInfo(pb, bqCString("hlv-nullprincipal:{1}"))));
}

// EXPECT_DEATH runs the statement in a child process and matches its error output against a
// regular expression, hence the escaped parentheses and bars. Each side is checked by itself: a
// null info on the left names aLeft, on the right aRight.
TEST(PrincipalInfoDeathTest, OriginEqualsStopsOnOtherKinds) {
  const PrincipalInfo content = Content("https://a.example/", "https://a.example", Void());
  const PrincipalInfo null =
      NullPrincipalInfo(OriginAttributes(), bqCString("hlv-nullprincipal:{1}"));
  EXPECT_DEATH(
      (void)PrincipalInfoOriginEquals(null, content),
      "HLV_RELEASE_ASSERT\\(aLeft.type\\(\\) == PrincipalInfo::TContentPrincipalInfo \\|\\| "
      "aLeft.type\\(\\) == PrincipalInfo::TSystemPrincipalInfo\\)");
  EXPECT_DEATH((void)PrincipalInfoOriginEquals(content, null), "aRight.type\\(\\)");
}

}  // namespace
}  // namespace halvane::ipc
