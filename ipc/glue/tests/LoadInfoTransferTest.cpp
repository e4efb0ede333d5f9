// A load's information across processes, over a principal table standing in for the principal
// conversions: the whole record round-trips through a message, and the merge rules hold for what
// each side forwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/generated/PrincipalParam.h"
#include "ipc/generated/URIUtils.h"
#include "ipc/glue/LoadInfoTransfer.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane::ipc::test {
namespace {

using permissions::bqIPrincipal;

// Converts LoadInfoData to its message forms and back, and applies forwarded state to a record on
// the other side. The fixture installs principal hooks backed by a shared table and sets the
// process type to 0, the parent. Tests start from Basic, change the fields they are about, and
// compare what FromLoadInfoArgs or an Apply function leaves behind. Overrides made inside a test
// end before TearDown removes the fixture's own. The table, the ancestor list and the process type
// are globals, so TearDown has to reset them for the next test.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Principals travel as "p<index>" into this table.
std::vector<bqCOMPtr<bqIPrincipal>> sPrincipals;

// Looks the principal up by pointer, so P(2) travels as "p2". One that is not in the table fails
// the conversion.
bqresult TableToInfo(bqIPrincipal* aPrincipal, PrincipalInfo* aInfo) {
  for (size_t i = 0; i < sPrincipals.size(); ++i) {
    if (sPrincipals[i] == aPrincipal) {
      *aInfo = NullPrincipalInfo({}, bqCString(("p" + std::to_string(i)).c_str()));
      return BQ_OK;
    }
  }
  return BQ_ERROR_FAILURE;
}

bqresult TableToPrincipal(const PrincipalInfo& aInfo, bqIPrincipal** aPrincipal) {
  // Any other kind is refused, system principals included; the refusal test below relies on that
  // for its unknown triggering principal.
  if (aInfo.type() != PrincipalInfo::TNullPrincipalInfo) return BQ_ERROR_FAILURE;
  const bqCString& spec = aInfo.get_NullPrincipalInfo().spec();
  // Skips the leading "p" and reads the rest as the index: "p99" gives 99, which is past the four
  // entries and is refused.
  const size_t index = strtoul(spec.get() + 1, nullptr, 10);
  if (index >= sPrincipals.size()) return BQ_ERROR_FAILURE;
  // The extra reference is handed to the caller through forget, while the table keeps its own.
  RefPtr<bqIPrincipal> principal = sPrincipals[index];
  *aPrincipal = principal.forget();
  return BQ_OK;
}

// Kept outside the test because the canonicalAncestors hook that reads it captures nothing.
std::vector<bqCOMPtr<bqIPrincipal>> sCanonicalAncestors;

class LoadInfoTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before it is overwritten, since TearDown restores from this copy.
    mSavedProcessType = startup::sChildProcessType;
    startup::sChildProcessType = 0;
    sPrincipals.clear();
    // Four separate objects, so a comparison by pointer tells which principal came back.
    for (int i = 0; i < 4; ++i) sPrincipals.push_back(permissions::CreateNullPrincipal());
    mPrincipals = std::make_unique<AutoSeamOverride<PrincipalInfoHooks>>(
        PrincipalInfoSeam(), PrincipalInfoHooks{.principalToPrincipalInfo = TableToInfo,
                                                .principalInfoToPrincipal = TableToPrincipal});
  }
  void TearDown() override {
    // The hooks go first, so no conversion can run against a table that is already empty.
    mPrincipals = nullptr;
    sPrincipals.clear();
    sCanonicalAncestors.clear();
    startup::sChildProcessType = mSavedProcessType;
  }
  bqIPrincipal* P(size_t aIndex) { return sPrincipals[aIndex]; }
  // A document load with little more than a triggering principal. Tests set only what they are
  // about, so an unexpected result points to that field.
  LoadInfoData Basic() {
    LoadInfoData info;
    info.triggeringPrincipal = P(0);
    info.triggeringRemoteType = bqCString("web");
    info.contentPolicyType = kContentPolicyTypeDocument;
    return info;
  }
  LoadInfoArgs ArgsOf(const LoadInfoData& aInfo) {
    LoadInfoArgs args;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(ToLoadInfoArgs(aInfo, &args), BQ_OK);
    return args;
  }

  int32_t mSavedProcessType = 0;
  std::unique_ptr<AutoSeamOverride<PrincipalInfoHooks>> mPrincipals;
};

TEST_F(LoadInfoTransferTest, ALoadRoundTripsThroughAMessageWithWhatItHolds) {
  LoadInfoData info = Basic();
  info.principalToInherit = P(1);
  info.securityFlags = 0x81;
  info.browsingContextID = 12;
  info.tainting = 2;
  // An explicit false, to show that it does not arrive as unknown, which is the unset state of
  // this field.
  info.isThirdPartyContextToTopWindow = false;
  info.cspNonce = bqString(u"nonce");
  info.redirectChain.push_back({P(2), nullptr, bqCString("10.0.0.1")});
  info.reservedClientInfo = IPCClientInfo();
  // The table refuses system principals, so the client's principal cannot depend on the conversion
  // hooks succeeding.
  info.reservedClientInfo->principalInfo() = SystemPrincipalInfo();
  info.reservedClientInfo->url() = bqCString("https://a.test/");
  info.ancestorPrincipals = {P(3), nullptr};
  info.cookieJarSettings.cookieBehavior() = 5;
  LoadInfoArgs args = ArgsOf(info);
  EXPECT_FALSE(args.requestingPrincipalInfo());  // no loading principal, none sent

  IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
  {
    // The inner scope ends the writer before the reader opens the same message.
    IPC::MessageWriter writer(message);
    IPC::WriteParam(&writer, args);
  }
  IPC::MessageReader reader(message);
  LoadInfoArgs received;
  ASSERT_TRUE(IPC::ReadParam(&reader, &received));

  std::optional<LoadInfoData> back;
  ASSERT_EQ(FromLoadInfoArgs(received, bqCString(), &back), BQ_OK);
  EXPECT_FALSE(back->loadingPrincipal);
  // Equality by pointer holds because both conversions go through the same table and give back the
  // same object.
  EXPECT_EQ(back->triggeringPrincipal, P(0));
  EXPECT_EQ(back->principalToInherit, P(1));
  EXPECT_EQ(back->securityFlags, 0x81u);
  EXPECT_EQ(back->browsingContextID, 12u);
  EXPECT_EQ(back->tainting, 2u);
  EXPECT_EQ(back->isThirdPartyContextToTopWindow, std::optional<bool>(false));
  EXPECT_TRUE(back->cspNonce.EqualsCStr(u"nonce"));
  ASSERT_EQ(back->redirectChain.size(), 1u);
  EXPECT_EQ(back->redirectChain[0].principal, P(2));
  EXPECT_TRUE(back->redirectChain[0].remoteAddress.EqualsCStr("10.0.0.1"));
  ASSERT_TRUE(back->reservedClientInfo);
  EXPECT_TRUE(back->reservedClientInfo->url().EqualsCStr("https://a.test/"));
  // A client that was not sent has to stay absent and not turn into a default one.
  EXPECT_FALSE(back->initialClientInfo);
  // A document load: the ancestors come from the args, an unknown one as an empty entry.
  EXPECT_EQ(back->ancestorPrincipals, (std::vector<bqCOMPtr<bqIPrincipal>>{P(3), nullptr}));
  EXPECT_EQ(back->cookieJarSettings.cookieBehavior(), 5u);
}

TEST_F(LoadInfoTransferTest, TheSendersOwnRemoteTypeLosesToTheOneWeKnowForIt) {
  // The row with equal types cannot show which one was used. The last one does: "web" is sent,
  // "file" is known for the sender, and "file" comes out.
  struct Case {
    const char* mSent;
    const char* mKnown;
    const char* mResult;
  } cases[] = {{"web", "", "web"}, {"web", "web", "web"}, {"web", "file", "file"}};
  for (const Case& c : cases) {
    LoadInfoData info = Basic();
    info.triggeringRemoteType = bqCString(c.mSent);
    std::optional<LoadInfoData> back;
    ASSERT_EQ(FromLoadInfoArgs(ArgsOf(info), bqCString(c.mKnown), &back), BQ_OK);
    EXPECT_TRUE(back->triggeringRemoteType.EqualsCStr(c.mResult)) << c.mKnown;
  }
}

TEST_F(LoadInfoTransferTest, RefusedArgsLeaveNoLoadInfo) {
  // With this hook no URI can be rebuilt. Its BQ_ERROR_NOT_IMPLEMENTED does not reach the caller:
  // the first case expects BQ_ERROR_UNEXPECTED.
  bqresult (*noMutator)(URIParams::Type, const URIParams&, bqIURIMutator**) =
      [](URIParams::Type, const URIParams&, bqIURIMutator**) -> bqresult {
    return BQ_ERROR_NOT_IMPLEMENTED;
  };
  AutoSeamOverride<URIMutatorHooks> mutators(URIMutatorSeam(),
                                             URIMutatorHooks{.createMutator = noMutator});
  struct Case {
    const char* mName;
    void (*mSpoil)(LoadInfoArgs&);
    // The code depends on which field is refused, not only on the cause: the same failing
    // principal conversion gives BQ_ERROR_UNEXPECTED for a redirect and BQ_ERROR_FAILURE for the
    // triggering principal.
    bqresult mResult;
  } cases[] = {
      {"a result principal URI that cannot be rebuilt",
       [](LoadInfoArgs& a) { a.resultPrincipalURI() = URIParams(SimpleURIParams(bqCString("x:y"))); },
       BQ_ERROR_UNEXPECTED},
      {"both a reserved and an initial client",
       [](LoadInfoArgs& a) {
         // The round trip above passes with a reserved client alone, so it is the pair that is
         // refused here.
         a.reservedClientInfo() = IPCClientInfo();
         a.initialClientInfo() = IPCClientInfo();
       },
       BQ_ERROR_UNEXPECTED},
      {"a redirect whose principal is unknown",
       [](LoadInfoArgs& a) {
         a.redirectChain().push_back(RedirectHistoryEntryInfo());
         a.redirectChain().back().principalInfo() = NullPrincipalInfo({}, bqCString("p99"));
       },
       BQ_ERROR_UNEXPECTED},
      {"an unknown triggering principal",
       [](LoadInfoArgs& a) { a.triggeringPrincipalInfo() = SystemPrincipalInfo(); },
       BQ_ERROR_FAILURE},
  };
  for (const Case& c : cases) {
    LoadInfoArgs args = ArgsOf(Basic());
    c.mSpoil(args);
    // Made anew for each case, so the check for emptiness cannot be upset by an earlier one.
    std::optional<LoadInfoData> back;
    EXPECT_EQ(FromLoadInfoArgs(args, bqCString(), &back), c.mResult) << c.mName;
    EXPECT_FALSE(back) << c.mName;
  }
}

TEST_F(LoadInfoTransferTest, TheParentRecomputesAncestorsOfEverythingButDocuments) {
  LoadInfoTransferHooks hooks = GetLoadInfoTransferHooks();
  hooks.canonicalAncestors = [](uint64_t aId, std::vector<bqCOMPtr<bqIPrincipal>>* aPrincipals,
                                std::vector<uint64_t>* aIds) {
    // Only context 12 is known. For 13 the expected list is empty: in the parent a failed lookup
    // does not fall back to what the child claims.
    if (aId != 12) return false;
    *aPrincipals = sCanonicalAncestors;
    *aIds = {40};
    return true;
  };
  AutoSeamOverride<LoadInfoTransferHooks> contexts(LoadInfoTransferSeam(), hooks);
  sCanonicalAncestors = {P(2)};
  // The child claims P(1) and the canonical list holds P(2), so the principal that comes out tells
  // which source was used. Documents keep the sent list even in the parent, and so does everything
  // in a content process.
  struct Case {
    const char* mName;
    int32_t mProcessType;
    uint32_t mPolicyType;
    uint64_t mContext;
    std::vector<bqCOMPtr<bqIPrincipal>> mExpected;
  } cases[] = {
      {"a subresource in the parent", 0, 7, 12, {P(2)}},
      {"a subresource in the parent, no canonical context", 0, 7, 13, {}},
      {"a document in the parent", 0, kContentPolicyTypeDocument, 12, {P(1)}},
      {"a subresource in a content process", 2, 7, 12, {P(1)}},
  };
  for (const Case& c : cases) {
    // Changed for each row; TearDown restores it even when an ASSERT leaves the loop early.
    startup::sChildProcessType = c.mProcessType;
    LoadInfoData info = Basic();
    info.contentPolicyType = c.mPolicyType;
    info.browsingContextID = c.mContext;
    info.ancestorPrincipals = {P(1)};  // what the child claims
    std::optional<LoadInfoData> back;
    ASSERT_EQ(FromLoadInfoArgs(ArgsOf(info), bqCString(), &back), BQ_OK) << c.mName;
    EXPECT_EQ(back->ancestorPrincipals, c.mExpected) << c.mName;
  }
}

TEST_F(LoadInfoTransferTest, ForwardedParentStateReplacesTheChildsAndNeverLowersTainting) {
  // The higher tainting wins, so 2 against a forwarded 1 stays 2 and 1 against 2 becomes 2. A
  // synthesized tainting is the exception: it is taken as it is, and 2 drops to 0.
  struct Case {
    uint32_t mChild;
    uint32_t mParent;
    bool mSynthesized;
    uint32_t mResult;
  } cases[] = {{2, 1, false, 2}, {1, 2, false, 2}, {2, 0, true, 0}};
  for (const Case& c : cases) {
    LoadInfoData parent = Basic();
    parent.tainting = c.mParent;
    parent.serviceWorkerTaintingSynthesized = c.mSynthesized;
    parent.isThirdPartyContextToTopWindow = std::nullopt;
    parent.requestBlockingReason = 3;
    parent.triggeringWindowId = 77;
    ParentLoadInfoForwarderArgs args;
    ASSERT_EQ(ToParentForwarder(parent, &args), BQ_OK);
    EXPECT_FALSE(args.cookieJarSettings());  // not marked as changed

    LoadInfoData child = Basic();
    child.tainting = c.mChild;
    // The child starts with a context flag and a controller that the parent lacks. If absent
    // values were skipped and not copied, both would survive and the checks below would fail.
    child.isThirdPartyContextToTopWindow = true;
    child.controller = IPCServiceWorkerDescriptor();
    ASSERT_EQ(ApplyParentForwarder(args, &child), BQ_OK);
    EXPECT_EQ(child.tainting, c.mResult) << c.mChild << " " << c.mParent;
    EXPECT_EQ(child.serviceWorkerTaintingSynthesized, c.mSynthesized);
    EXPECT_FALSE(child.isThirdPartyContextToTopWindow);  // reset to unknown
    EXPECT_FALSE(child.controller);                      // the parent has none
    EXPECT_EQ(child.requestBlockingReason, 3u);
    EXPECT_EQ(child.triggeringWindowId, 77u);
  }
}

TEST_F(LoadInfoTransferTest, ChangedCookieJarSettingsNeedTheCookieServiceToMerge) {
  LoadInfoData parent = Basic();
  parent.cookieJarSettings.cookieBehavior() = 4;
  // The flag decides whether the settings travel at all; without it the forwarder carries none, as
  // the test above checks.
  parent.cookieJarSettingsChanged = true;
  ParentLoadInfoForwarderArgs args;
  ASSERT_EQ(ToParentForwarder(parent, &args), BQ_OK);
  ASSERT_TRUE(args.cookieJarSettings());
  LoadInfoData child = Basic();
  // Settings that arrive with no merge hook are an error, not silently dropped. The same child is
  // used again below, once the hook is there.
  EXPECT_EQ(ApplyParentForwarder(args, &child), BQ_ERROR_NOT_IMPLEMENTED);

  LoadInfoTransferHooks hooks = GetLoadInfoTransferHooks();
  // This merge returns the forwarded settings whole, so the 4 found in the child afterwards shows
  // that the hook's output is what gets stored.
  hooks.mergeCookieJarSettings = [](const CookieJarSettingsArgs&,
                                    const CookieJarSettingsArgs& aForwarded,
                                    CookieJarSettingsArgs* aMerged) {
    *aMerged = aForwarded;
    return BQ_OK;
  };
  AutoSeamOverride<LoadInfoTransferHooks> merge(LoadInfoTransferSeam(), hooks);
  ASSERT_EQ(ApplyParentForwarder(args, &child), BQ_OK);
  EXPECT_EQ(child.cookieJarSettings.cookieBehavior(), 4u);
}

TEST_F(LoadInfoTransferTest, TheChildMayAddOneClientButNeverTwoNorTakeOneAway) {
  IPCClientInfo client;
  // Filled in so that this client differs from the default one the parent may already hold.
  client.url() = bqCString("https://b.test/");
  client.principalInfo() = SystemPrincipalInfo();
  struct Case {
    const char* mName;
    bool mSendReserved;
    bool mSendInitial;
    // Whether the parent already has an initial client. Sending neither is refused only then,
    // since it would take that client away; with none held it changes nothing.
    bool mHeld;
    bqresult mResult;
  } cases[] = {
      {"both", true, true, false, BQ_ERROR_FAILURE},
      {"neither while one is held", false, false, true, BQ_ERROR_FAILURE},
      {"neither while none is held", false, false, false, BQ_OK},
      {"a reserved one", true, false, false, BQ_OK},
      {"an initial one", false, true, true, BQ_OK},
  };
  for (const Case& c : cases) {
    LoadInfoData child = Basic();
    if (c.mSendReserved) child.reservedClientInfo = client;
    if (c.mSendInitial) child.initialClientInfo = client;
    // The reason is sent as 9 together with a reserved client and as 0 otherwise, so one table
    // covers both the replaced and the kept value.
    child.requestBlockingReason = c.mSendReserved ? 9 : 0;
    ChildLoadInfoForwarderArgs args;
    // Packing succeeds even with both clients set; the refusal comes from ApplyChildForwarder on
    // the receiving side.
    ASSERT_EQ(ToChildForwarder(child, &args), BQ_OK);

    LoadInfoData parent = Basic();
    parent.requestBlockingReason = 5;
    if (c.mHeld) parent.initialClientInfo = IPCClientInfo();
    EXPECT_EQ(ApplyChildForwarder(args, &parent), c.mResult) << c.mName;
    // For a refused message only the result is checked, not the state the parent is left in.
    if (c.mResult != BQ_OK) continue;
    EXPECT_EQ(parent.reservedClientInfo.has_value(), c.mSendReserved) << c.mName;
    if (c.mSendInitial) {
      // In this row the parent held a default client before, so equality shows that the sent one
      // replaced it.
      EXPECT_EQ(parent.initialClientInfo, client) << c.mName;
    }
    // 0 leaves the parent's reason alone.
    EXPECT_EQ(parent.requestBlockingReason, c.mSendReserved ? 9u : 5u) << c.mName;
  }
}

}  // namespace
}  // namespace halvane::ipc::test
