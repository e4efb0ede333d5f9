// Change callbacks: order of priority and ordinary registrations, matching, removal (also from
// inside a running walk), nested walks and the freeing of dead registrations.
#include <algorithm>

#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

// Calls in the order they ran, each as "tag:preference". Named and Acting both append here.
std::vector<std::string> gCalls;

void Named(const char* aPrefName, void* aData) {
  gCalls.push_back(std::string(static_cast<const char*>(aData)) + ":" + aPrefName);
}

bqresult Register(const char* aDomain, const char* aTag, CallbackMatch aMatch,
                  CallbackPriority aPriority = CallbackPriority::Normal) {
  return Preferences::RegisterCallback(Named, bqDependentCString(aDomain), const_cast<char*>(aTag),
                                       aMatch, aPriority);
}

bqresult Unregister(const char* aDomain, const char* aTag, CallbackMatch aMatch) {
  return Preferences::UnregisterCallback(Named, bqDependentCString(aDomain),
                                         const_cast<char*>(aTag), aMatch);
}

class CallbacksTest : public PrefsTest {
 protected:
  // Sets a user value that no earlier call has set, since the counter is static and only grows, so
  // each call is a real change. Afterwards the log holds just the calls of this change.
  void Change(const char* aName) {
    static int sValue = 0;
    gCalls.clear();
    ASSERT_EQ(SetInt(aName, ++sValue, PrefValueKind::User), BQ_OK);
  }
};

// The list is walked from its head. Priority nodes go to the head and ordinary ones directly
// behind the last priority node, so the list grows as C, then A C, then B A C, then B A D C.
TEST_F(CallbacksTest, PriorityFirstThenOrdinaryNewestFirst) {
  ASSERT_EQ(Register("x", "C", CallbackMatch::Exact), BQ_OK);  // ordinary, no priority yet
  ASSERT_EQ(Register("x", "A", CallbackMatch::Exact, CallbackPriority::Priority), BQ_OK);
  ASSERT_EQ(Register("x", "B", CallbackMatch::Exact, CallbackPriority::Priority), BQ_OK);
  ASSERT_EQ(Register("x", "D", CallbackMatch::Exact), BQ_OK);
  Change("x");
  EXPECT_EQ(gCalls, (std::vector<std::string>{"B:x", "A:x", "D:x", "C:x"}));

  // Removing the oldest priority node makes the one before it the end of the section.
  ASSERT_EQ(Unregister("x", "A", CallbackMatch::Exact), BQ_OK);
  // With A gone, B alone is the priority section, so E has to land between B and D. An insertion
  // point still tied to A would refer to a removed node.
  ASSERT_EQ(Register("x", "E", CallbackMatch::Exact), BQ_OK);
  Change("x");
  EXPECT_EQ(gCalls, (std::vector<std::string>{"B:x", "E:x", "D:x", "C:x"}));
}

// Prefix matching compares characters and gives dots no meaning: "x.y" takes in "x.yz" but not the
// shorter "x.". An empty prefix takes in every name, while a list with no names registers with
// success and takes in none.
TEST_F(CallbacksTest, Matching) {
  static const char* const kList[] = {"a.b", "c.d", nullptr};
  static const char* const kEmpty[] = {nullptr};
  ASSERT_EQ(Register("x.y", "prefix", CallbackMatch::Prefix), BQ_OK);
  ASSERT_EQ(Register("x.y", "exact", CallbackMatch::Exact), BQ_OK);
  ASSERT_EQ(Register("", "all", CallbackMatch::Prefix), BQ_OK);
  ASSERT_EQ(
      Preferences::RegisterCallbacks(Named, kList, const_cast<char*>("list"), CallbackMatch::Exact),
      BQ_OK);
  ASSERT_EQ(Preferences::RegisterCallbacks(Named, kList, const_cast<char*>("listprefix"),
                                           CallbackMatch::Prefix),
            BQ_OK);
  ASSERT_EQ(Preferences::RegisterCallbacks(Named, kEmpty, const_cast<char*>("empty"),
                                           CallbackMatch::Prefix),
            BQ_OK);
  struct {
    const char* mName;
    std::vector<std::string> mCalls;
  } const kCases[] = {
      {"x.y", {"all:x.y", "exact:x.y", "prefix:x.y"}},
      {"x.y.z", {"all:x.y.z", "prefix:x.y.z"}},
      {"x.yz", {"all:x.yz", "prefix:x.yz"}},
      {"x.", {"all:x."}},
      {"c.d", {"listprefix:c.d", "list:c.d", "all:c.d"}},
      {"c.d.e", {"listprefix:c.d.e", "all:c.d.e"}},
  };
  for (const auto& row : kCases) {
    Change(row.mName);
    // Which registrations run; their order is the subject of another test.
    std::vector<std::string> expected = row.mCalls;
    // The expected calls of a row are all different, so an equal count together with finding each
    // one proves that nothing else ran.
    EXPECT_EQ(gCalls.size(), expected.size()) << row.mName;
    for (const std::string& call : expected) {
      EXPECT_NE(std::find(gCalls.begin(), gCalls.end(), call), gCalls.end())
          << row.mName << " " << call;
    }
  }
}

TEST_F(CallbacksTest, UnregisterNeedsTheSameRegistration) {
  static const char* const kList[] = {"a", nullptr};
  static const char* const kSameNames[] = {"a", nullptr};
  ASSERT_EQ(Register("a", "one", CallbackMatch::Exact), BQ_OK);
  // Equal registrations are not merged: each one is called, so "one" shows up twice per change.
  ASSERT_EQ(Register("a", "one", CallbackMatch::Exact), BQ_OK);
  ASSERT_EQ(
      Preferences::RegisterCallbacks(Named, kList, const_cast<char*>("l"), CallbackMatch::Exact),
      BQ_OK);
  Change("a");
  EXPECT_EQ(gCalls, (std::vector<std::string>{"l:a", "one:a", "one:a"}));

  // Each attempt differs from a live registration in a single part: match kind, tag, name and,
  // last, the array. kSameNames has the same text as kList at another address, so a list must be
  // removed with the very array it was registered with.
  EXPECT_EQ(Unregister("a", "one", CallbackMatch::Prefix), BQ_ERROR_FAILURE);
  EXPECT_EQ(Unregister("a", "two", CallbackMatch::Exact), BQ_ERROR_FAILURE);
  EXPECT_EQ(Unregister("ab", "one", CallbackMatch::Exact), BQ_ERROR_FAILURE);
  EXPECT_EQ(Preferences::UnregisterCallbacks(Named, kSameNames, const_cast<char*>("l"),
                                             CallbackMatch::Exact),
            BQ_ERROR_FAILURE);
  Change("a");
  EXPECT_EQ(gCalls.size(), 3u);

  // One call removes both equal registrations.
  EXPECT_EQ(Unregister("a", "one", CallbackMatch::Exact), BQ_OK);
  EXPECT_EQ(
      Preferences::UnregisterCallbacks(Named, kList, const_cast<char*>("l"), CallbackMatch::Exact),
      BQ_OK);
  Change("a");
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Unregister("a", "one", CallbackMatch::Exact), BQ_ERROR_FAILURE);
}

TEST_F(CallbacksTest, RegistrationRefusals) {
  EXPECT_EQ(Preferences::RegisterCallback(nullptr, bqDependentCString("a"), nullptr,
                                          CallbackMatch::Exact),
            BQ_ERROR_INVALID_ARG);
  // Removal does not create the store.
  EXPECT_EQ(Unregister("a", "x", CallbackMatch::Exact), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(Preferences::IsServiceAvailable());
  // Registration does.
  EXPECT_EQ(Register("a", "x", CallbackMatch::Exact), BQ_OK);
  EXPECT_TRUE(Preferences::IsServiceAvailable());

  // After shutdown the two calls part ways: registering is refused, while removing reports
  // success. Before the store existed, the same removal gave BQ_ERROR_NOT_AVAILABLE.
  Preferences::Shutdown();
  EXPECT_EQ(Register("a", "x", CallbackMatch::Exact), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Unregister("a", "x", CallbackMatch::Exact), BQ_OK);
}

// The Add forms run the callback once per name during the call itself, in list order and without
// any change, then leave it registered. The later change of "n.2" therefore reaches only the list.
TEST_F(CallbacksTest, AddFormsCallAtOnce) {
  static const char* const kList[] = {"n.1", "n.2", nullptr};
  static const char* const kEmpty[] = {nullptr};
  ASSERT_EQ(Preferences::AddChangeCallbackForName(Named, bqDependentCString("n.0"),
                                                  const_cast<char*>("one"), CallbackMatch::Exact),
            BQ_OK);
  ASSERT_EQ(Preferences::AddChangeCallbacksForNames(Named, kList, const_cast<char*>("list")),
            BQ_OK);
  ASSERT_EQ(Preferences::AddChangeCallbacksForNames(Named, kEmpty, const_cast<char*>("none")),
            BQ_OK);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"one:n.0", "list:n.1", "list:n.2"}));
  Change("n.2");
  EXPECT_EQ(gCalls, (std::vector<std::string>{"list:n.2"}));
}

// ---- Changes of the list during a walk ----

struct WalkAction {
  const char* mTag;
  void (*mAction)();
};
// Each test below assigns this before its first change. An action must not alter it, because
// Acting is iterating over it while the action runs.
std::vector<WalkAction> gActions;

// Logs first and acts second, so the calls of a nested walk appear after the call that started it.
// Actions run for "w" only; setting another name from an action is logged but sets off no further
// action.
void Acting(const char* aPrefName, void* aData) {
  const char* tag = static_cast<const char*>(aData);
  gCalls.push_back(std::string(tag) + ":" + aPrefName);
  for (const WalkAction& action : gActions) {
    if (strcmp(action.mTag, tag) == 0 && strcmp(aPrefName, "w") == 0) {
      action.mAction();
    }
  }
}

bqresult RegisterActing(const char* aDomain, const char* aTag,
                        CallbackPriority aPriority = CallbackPriority::Normal) {
  return Preferences::RegisterCallback(Acting, bqDependentCString(aDomain), const_cast<char*>(aTag),
                                       CallbackMatch::Prefix, aPriority);
}

bqresult UnregisterActing(const char* aDomain, const char* aTag) {
  return Preferences::UnregisterCallback(Acting, bqDependentCString(aDomain),
                                         const_cast<char*>(aTag), CallbackMatch::Prefix);
}

TEST_F(CallbacksTest, RemovalsDuringAWalkMarkNodesDeadUntilTheWalkEnds) {
  gActions = {
      {"first",
       [] {
         // Unregisters itself and a node the walk has yet to reach.
         EXPECT_EQ(UnregisterActing("", "first"), BQ_OK);
         EXPECT_EQ(UnregisterActing("", "later"), BQ_OK);
       }},
  };
  // The walk order will be first, last, later, as ordinary nodes run newest first behind the
  // priority node. So "later" is still ahead when "first" removes it, and "last" shows that the
  // walk goes on past a node that removed itself.
  ASSERT_EQ(RegisterActing("", "later"), BQ_OK);
  ASSERT_EQ(RegisterActing("", "last"), BQ_OK);
  ASSERT_EQ(RegisterActing("", "first", CallbackPriority::Priority), BQ_OK);
  gCalls.clear();
  ASSERT_EQ(SetInt("w", 1, PrefValueKind::User), BQ_OK);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"first:w", "last:w"}));
  gCalls.clear();
  ASSERT_EQ(SetInt("w", 2, PrefValueKind::User), BQ_OK);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"last:w"}));
  // The dead nodes were freed: unregistering them again finds nothing.
  EXPECT_EQ(UnregisterActing("", "first"), BQ_ERROR_FAILURE);
  EXPECT_EQ(UnregisterActing("", "later"), BQ_ERROR_FAILURE);
}

TEST_F(CallbacksTest, NestedWalkLeavesCleanupToTheOutermost) {
  gActions = {
      {"setter",
       [] {
         // Removes itself and "victim", then starts a nested walk by setting another
         // preference: the outer walk still stands on this node when the nested one ends.
         EXPECT_EQ(UnregisterActing("", "setter"), BQ_OK);
         EXPECT_EQ(UnregisterActing("", "victim"), BQ_OK);
         EXPECT_EQ(SetInt("nested", 1, PrefValueKind::User), BQ_OK);
         // After the nested walk the dead node still exists (only marked): removing it again
         // finds nothing live.
         EXPECT_EQ(UnregisterActing("", "victim"), BQ_ERROR_FAILURE);
       }},
  };
  ASSERT_EQ(RegisterActing("", "after"), BQ_OK);
  ASSERT_EQ(RegisterActing("", "victim"), BQ_OK);
  ASSERT_EQ(RegisterActing("", "setter"), BQ_OK);
  gCalls.clear();
  ASSERT_EQ(SetInt("w", 1, PrefValueKind::User), BQ_OK);
  // The nested walk starts at the head and skips the two dead nodes, so only "after" hears
  // "nested". The outer walk then continues from the dead setter node, which works only because
  // the nested walk did not free it.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"setter:w", "after:nested", "after:w"}));
  EXPECT_EQ(UnregisterActing("", "setter"), BQ_ERROR_FAILURE);
}

TEST_F(CallbacksTest, NodeAddedDuringAWalkRunsOnlyWhenBehindTheCurrentNode) {
  gActions = {
      {"prio",
       [] {
         // An ordinary node goes behind the priority section, ahead of the walk.
         EXPECT_EQ(RegisterActing("", "added.ordinary"), BQ_OK);
         // A priority node goes to the head, behind the walk.
         EXPECT_EQ(RegisterActing("", "added.prio", CallbackPriority::Priority), BQ_OK);
       }},
  };
  ASSERT_EQ(RegisterActing("", "prio", CallbackPriority::Priority), BQ_OK);
  ASSERT_EQ(RegisterActing("", "ordinary"), BQ_OK);
  gCalls.clear();
  ASSERT_EQ(SetInt("w", 1, PrefValueKind::User), BQ_OK);
  // While the walk stood on prio, the list became added.prio, prio, added.ordinary, ordinary. So
  // added.ordinary already hears the change that was under way when it was registered, and
  // added.prio misses it.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"prio:w", "added.ordinary:w", "ordinary:w"}));
}

// The new value is in the store before callbacks run: the read gives 5, not the fallback 0. The
// log is checked too, since without a call the expectation inside the action would never be
// evaluated.
TEST_F(CallbacksTest, CallbackReadsTheNotifiedPreference) {
  gCalls.clear();
  gActions = {{"reader", [] { EXPECT_EQ(Preferences::GetIntOr("w", 0), 5); }}};
  ASSERT_EQ(RegisterActing("w", "reader"), BQ_OK);
  ASSERT_EQ(SetInt("w", 5, PrefValueKind::User), BQ_OK);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"reader:w"}));
}

}  // namespace
}  // namespace prefs_test
