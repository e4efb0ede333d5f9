/*
 * Checks how PermissionDelegateHandler answers for a document in a tab: from the top level, from
 * the frame's own principal, or by refusing. FakeDocument supplies the principals, the policy's
 * allowed features and the cached lists, while the permissions come from the real manager that
 * Start() sets up. The first test goes through the rules by type; the second covers the check for
 * unsafe delegation and when the cached lists are committed.
 */
#include <gtest/gtest.h>

#include <set>

#include "extensions/permissions/PermissionDelegateHandler.h"
#include "extensions/permissions/tests/PermissionTestSupport.h"

namespace halvane::permissions::testing {
namespace {

using PM = bqIPermissionManager;

// A frame's document in a tab whose top-level document is in this process.
class FakeDocument final : public PermissionDocumentView {
 public:
  bqIPrincipal* NodePrincipal() override { return mPrincipal; }
  // Compares pointers and not origins, so a document counts as top level only if both members hold
  // the same principal object.
  bool IsTopLevelContentDocument() override { return mPrincipal == mTop; }
  bool HasBrowsingContext() override { return true; }
  bool TopIsInProcess() override { return true; }
  bqIPrincipal* TopDocumentPrincipal() override { return mTop; }
  // The id under which the first test stores its tab-scoped geo allow.
  uint64_t TopBrowserId() override { return 9; }
  bool HasTopWindowContext() override { return true; }
  bool TopWindowContextIsRemote() override { return false; }
  const DelegatedList& TopDelegatedList(bool aExact) override { return aExact ? mExact : mList; }
  bool HasLiveWindowContext() override { return true; }
  // A null argument means that this list stays as it is. The counter goes up on each call, which
  // lets a test see that an update was skipped.
  void CommitDelegatedLists(const DelegatedList* aList, const DelegatedList* aExact) override {
    if (aList) mList = *aList;
    if (aExact) mExact = *aExact;
    ++mCommits;
  }
  // Looks up policy feature names, which can differ from permission types: type "geo" goes with
  // feature "geolocation".
  bool AllowsFeature(const char* aFeature) override { return mAllowed.count(aFeature); }
  bool AllowsFeatureForAll(const char* aFeature) override { return mAllowed.count(aFeature); }

  bqCOMPtr<bqIPrincipal> mPrincipal;
  bqCOMPtr<bqIPrincipal> mTop;
  std::set<std::string> mAllowed;
  DelegatedList mList{}, mExact{};
  int mCommits = 0;
};

using PermissionDelegateTest = PermissionTest;

TEST_F(PermissionDelegateTest, FramesAskTheTopLevel) {
  Start();
  auto add = [&](const char* aSpec, const char* aType, uint32_t aCap) {
    ASSERT_EQ(mManager->AddFromPrincipal(P(aSpec), bqDependentCString(aType), aCap, 0, 0), BQ_OK);
  };
  add("https://top.com", "desktop-notification", PM::ALLOW_ACTION);
  add("https://top.com", "camera", PM::ALLOW_ACTION);
  // Stored for the frame and not for the top level, so that the midi row can tell whose permission
  // is read.
  add("https://frame.com", "midi", PM::DENY_ACTION);
  ASSERT_EQ(mManager->AddFromPrincipalForBrowser(P("https://top.com"), bqDependentCString("geo"),
                                                 PM::ALLOW_ACTION, 9, 0),
            BQ_OK);
  // The two results are separate: midi counts as delegated although the answer is a deny, because
  // there the deny is the frame's stored permission and not a refusal to delegate.
  struct Row {
    const char* mName;
    const char* mFrame;
    const char* mType;
    bool mCameraAllowed;
    uint32_t mExpected;
    bool mDelegated;
  } rows[] = {
      {"cross-origin notification", "https://frame.com", "desktop-notification", true,
       PM::DENY_ACTION, false},
      {"same-origin notification", "https://top.com", "desktop-notification", true,
       PM::ALLOW_ACTION, true},
      {"camera allowed by policy", "https://frame.com", "camera", true, PM::ALLOW_ACTION, true},
      {"camera refused by policy", "https://frame.com", "camera", false, PM::DENY_ACTION, false},
      {"midi on the frame's own", "https://frame.com", "midi", true, PM::DENY_ACTION, true},
      {"type without a rule", "https://frame.com", "cookie", true, PM::DENY_ACTION, false},
      {"geolocation refused by policy", "https://frame.com", "geo", false, PM::DENY_ACTION, false},
  };
  for (const Row& row : rows) {
    FakeDocument document;
    document.mPrincipal = P(row.mFrame);
    // Shares the one principal object when the frame is top.com, so that row runs as the top-level
    // document itself.
    document.mTop =
        std::string(row.mFrame) == "https://top.com" ? document.mPrincipal : P("https://top.com");
    // When the flag is off the set stays empty, so geolocation is refused along with camera.
    if (row.mCameraAllowed) document.mAllowed = {"camera", "geolocation"};
    // The handler gets a pointer to the document, which is therefore declared first and outlives
    // it.
    PermissionDelegateHandler handler(&document);
    ASSERT_TRUE(handler.Init());
    uint32_t capability = 99;
    ASSERT_EQ(handler.GetPermission(row.mType, false, &capability), BQ_OK) << row.mName;
    EXPECT_EQ(capability, row.mExpected) << row.mName;
    EXPECT_EQ(handler.HasPermissionDelegated(row.mType), row.mDelegated) << row.mName;
  }
  // The tab-scoped allow of the top browser answers when the policy lets geolocation through.
  FakeDocument document;
  document.mPrincipal = P("https://frame.com");
  document.mTop = P("https://top.com");
  document.mAllowed = {"geolocation"};
  PermissionDelegateHandler handler(&document);
  ASSERT_TRUE(handler.Init());
  uint32_t capability = 0;
  ASSERT_EQ(handler.GetPermission("geo", false, &capability), BQ_OK);
  // Neither frame.com nor the permanent entries hold a geo permission, so this allow can come only
  // from top.com in browser 9.
  EXPECT_EQ(capability, PM::ALLOW_ACTION);
}

TEST_F(PermissionDelegateTest, UnsafeDelegatesAndCachedLists) {
  Start();
  FakeDocument document;
  document.mPrincipal = document.mTop = P("https://top.com");
  document.mAllowed = {"camera"};
  PermissionDelegateHandler handler(&document);
  ASSERT_TRUE(handler.Init());
  EXPECT_FALSE(handler.MaybeUnsafePermissionDelegate({"desktop-notification", "midi", "cookie"}));
  // One type that the policy allows for all is enough: camera makes the list unsafe, while midi
  // alone did not.
  EXPECT_TRUE(handler.MaybeUnsafePermissionDelegate({"midi", "camera"}));

  ASSERT_EQ(mManager->AddFromPrincipal(P("https://top.com"), bqDependentCString("camera"), 1, 0, 0),
            BQ_OK);
  handler.PopulateAllDelegatedPermissions();
  size_t camera = 0;
  // The index of a rule is also its slot in both cached lists.
  ASSERT_TRUE(PermissionDelegateHandler::FindDelegateRule("camera", &camera));
  EXPECT_EQ(document.mList[camera], PM::ALLOW_ACTION);
  // Filling all slots takes a single commit.
  EXPECT_EQ(document.mCommits, 1);
  // The manager still gives the cached value, so the document is not asked to commit again.
  handler.UpdateDelegatedPermission("camera");
  EXPECT_EQ(document.mCommits, 1);  // nothing changed
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://top.com"), bqDependentCString("camera"), 2, 0, 0),
            BQ_OK);
  handler.UpdateDelegatedPermission("camera");
  EXPECT_EQ(document.mCommits, 2);
  // The new deny must reach the exact list too, not just the one read above.
  EXPECT_EQ(document.mExact[camera], PM::DENY_ACTION);
}

}  // namespace
}  // namespace halvane::permissions::testing
