// Preference branches: names under the root, the typed accessors and their defaults, the float
// text rules, the string length limits and warning, flag queries, child lists, and observers
// held strongly or weakly.
#include <string>
#include <vector>

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/bqPrefBranch.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

// Uses bqPrefBranch objects as callers would and checks the effect both through the branch and
// directly through Preferences. This fixture creates the store and hands out branches; two derived
// ones add a component manager with its console for the length warnings, and threads, timers and a
// task controller for weak observers. A change travels from the store through the branch to an
// observer, which records a Notice for the test to compare. Dead weak registrations stay until an
// idle sweep, which the tests drive by hand.
class PrefBranchTest : public PrefsTest {
 protected:
  // The fatal ASSERT macros cannot be used in a constructor, hence EXPECT. The store exists before
  // the constructors of derived fixtures run.
  PrefBranchTest() { EXPECT_TRUE(Preferences::InitStaticMembers()); }
  static RefPtr<bqPrefBranch> Branch(const char* aRoot,
                                     PrefValueKind aKind = PrefValueKind::User) {
    // The returned reference lives to the end of the full expression, so a call such as
    // Branch("a.")->GetRoot(root) is sound on the temporary.
    return RefPtr<bqPrefBranch>(new bqPrefBranch(aRoot, aKind));
  }
};

TEST_F(PrefBranchTest, TheRootIsPrependedWithoutASeparator) {
  ASSERT_EQ(SetInt("a.b", 1, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("ab", 2, PrefValueKind::Default), BQ_OK);
  // Root and name are joined as they stand: "a." and "b" find a.b, while "a" and "b" find ab. A
  // caller who wants a dot has to put it in the root.
  struct Case {
    const char* mRoot;
    const char* mName;
    int32_t mExpected;
  } cases[] = {{"a.", "b", 1}, {"a", "b", 2}, {"", "a.b", 1}, {"", "ab", 2}};
  for (const Case& c : cases) {
    int32_t value = 0;
    EXPECT_EQ(Branch(c.mRoot)->GetIntPref(c.mName, &value), BQ_OK) << c.mRoot << c.mName;
    EXPECT_EQ(value, c.mExpected) << c.mRoot << c.mName;
  }
  bqCString root;
  EXPECT_EQ(Branch("a.")->GetRoot(root), BQ_OK);
  EXPECT_STREQ(root.get(), "a.");
}

TEST_F(PrefBranchTest, TheBranchKindChoosesDefaultOrUserValues) {
  RefPtr<bqPrefBranch> defaults = Branch("k.", PrefValueKind::Default);
  RefPtr<bqPrefBranch> user = Branch("k.");
  ASSERT_EQ(defaults->SetBoolPref("flag", true), BQ_OK);
  // The opposite of the default, so that each read below shows which of the two values it took.
  ASSERT_EQ(user->SetBoolPref("flag", false), BQ_OK);
  bool value = false;
  EXPECT_EQ(defaults->GetBoolPref("flag", &value), BQ_OK);
  EXPECT_TRUE(value);
  EXPECT_EQ(user->GetBoolPref("flag", &value), BQ_OK);
  EXPECT_FALSE(value);
  EXPECT_TRUE(Preferences::HasUserValue("k.flag"));
  EXPECT_TRUE(Preferences::HasDefaultValue("k.flag"));

  // Clearing takes away only the user value; the default of true shows through again on the same
  // branch.
  EXPECT_EQ(user->ClearUserPref("flag"), BQ_OK);
  EXPECT_EQ(user->GetBoolPref("flag", &value), BQ_OK);
  EXPECT_TRUE(value);
  uint32_t type = 0;
  EXPECT_EQ(user->GetPrefType("flag", &type), BQ_OK);
  EXPECT_EQ(type, bqIPrefBranch::PREF_BOOL);
}

TEST_F(PrefBranchTest, DefaultsAreGivenOnlyWhenTheReadFailsAndOneWasPassed) {
  RefPtr<bqPrefBranch> branch = Branch("d.");
  bool flag = false;
  // The third argument says whether a default was passed. With 1, a failed read yields the default
  // and BQ_OK; with 0, the error of the read comes through.
  EXPECT_EQ(branch->GetBoolPrefWithDefault("missing", true, 1, &flag), BQ_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(branch->GetBoolPrefWithDefault("missing", true, 0, &flag), BQ_ERROR_UNEXPECTED);
  int32_t number = 0;
  EXPECT_EQ(branch->GetIntPrefWithDefault("missing", 7, 1, &number), BQ_OK);
  EXPECT_EQ(number, 7);
  bqCString text;
  EXPECT_EQ(branch->GetCharPrefWithDefault("missing", bqDependentCString("dflt"), 1, text), BQ_OK);
  EXPECT_STREQ(text.get(), "dflt");
  EXPECT_EQ(branch->GetStringPref("missing", bqDependentCString("u"), 1, text), BQ_OK);
  EXPECT_STREQ(text.get(), "u");
  EXPECT_EQ(branch->GetStringPref("missing", bqDependentCString("u"), 0, text),
            BQ_ERROR_UNEXPECTED);

  // A present value wins over the default.
  ASSERT_EQ(branch->SetIntPref("n", 3), BQ_OK);
  EXPECT_EQ(branch->GetIntPrefWithDefault("n", 7, 1, &number), BQ_OK);
  EXPECT_EQ(number, 3);
  // A mismatched type is a failed read too.
  EXPECT_EQ(branch->GetBoolPref("n", &flag), BQ_ERROR_UNEXPECTED);
  // A null name is a bad argument, which is reported differently from a name that is not found.
  EXPECT_EQ(branch->GetBoolPref(nullptr, &flag), BQ_ERROR_INVALID_ARG);
}

TEST_F(PrefBranchTest, FloatsAreReadFromText) {
  struct Case {
    const char* mText;
    bqresult mResult;
    float mValue;
  } cases[] = {{"1.5", BQ_OK, 1.5f}, {"1.5x", BQ_ERROR_INVALID_ARG, 1.5f},
               {"", BQ_ERROR_INVALID_ARG, 0.0f}, {"-0.25", BQ_OK, -0.25f}};
  RefPtr<bqPrefBranch> branch = Branch("f.");
  for (const Case& c : cases) {
    ASSERT_EQ(branch->SetCharPref("v", bqDependentCString(c.mText)), BQ_OK);
    // 99 is in none of the rows, so it shows that a failed parse writes too: "1.5x" reports an
    // error and still leaves 1.5.
    float value = 99.0f;
    EXPECT_EQ(branch->GetFloatPref("v", &value), c.mResult) << c.mText;
    EXPECT_EQ(value, c.mValue) << c.mText;
  }
  float value = 0.0f;
  EXPECT_EQ(branch->GetFloatPrefWithDefault("none", 2.5f, 1, &value), BQ_OK);
  EXPECT_EQ(value, 2.5f);
}

TEST_F(PrefBranchTest, FlagQueriesAnswerFalseForUnknownNames) {
  ASSERT_EQ(SetInt("q.locked", 1, PrefValueKind::Default), BQ_OK);
  RefPtr<bqPrefBranch> branch = Branch("q.");
  ASSERT_EQ(branch->LockPref("locked"), BQ_OK);
  bool result = true;
  EXPECT_EQ(branch->PrefIsLocked("locked", &result), BQ_OK);
  EXPECT_TRUE(result);
  EXPECT_EQ(branch->PrefHasDefaultValue("locked", &result), BQ_OK);
  EXPECT_TRUE(result);
  EXPECT_EQ(branch->PrefHasUserValue("locked", &result), BQ_OK);
  EXPECT_FALSE(result);
  EXPECT_EQ(branch->PrefIsSanitized("locked", &result), BQ_OK);
  EXPECT_FALSE(result);
  EXPECT_EQ(branch->UnlockPref("locked"), BQ_OK);
  EXPECT_EQ(branch->PrefIsLocked("locked", &result), BQ_OK);
  EXPECT_FALSE(result);
  // Set back to true so that the false checked below must have been written by the query.
  result = true;
  // An unknown name is no error: the query succeeds and answers false.
  EXPECT_EQ(branch->PrefHasDefaultValue("unknown", &result), BQ_OK);
  EXPECT_FALSE(result);
  EXPECT_EQ(branch->PrefIsLocked("locked", nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(branch->PrefIsLocked(nullptr, &result), BQ_ERROR_INVALID_ARG);
}

TEST_F(PrefBranchTest, ChildListsDropTheRootAndMatchByBytes) {
  // The full prefix is "r.a", so r.a.x and r.ab match. r.b fails at its third character and ra.x
  // at its second.
  for (const char* name : {"r.a.x", "r.ab", "r.b", "ra.x"}) {
    ASSERT_EQ(SetInt(name, 1, PrefValueKind::Default), BQ_OK);
  }
  bqTArray<bqCString> children;
  ASSERT_EQ(Branch("r.")->GetChildList("a", children), BQ_OK);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < children.Length(); ++i) {
    names.emplace_back(children[i].get());
  }
  // Sorted because the test is about which names come back, not about their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.x", "ab"}));
  EXPECT_EQ(Branch("r.")->GetChildList(nullptr, children), BQ_ERROR_INVALID_ARG);
}

TEST_F(PrefBranchTest, DeleteBranchRemovesTheNameAndEverythingBelowIt) {
  // In the first row a.b takes a.b.c with it but spares a.bc, since the name has to end there or
  // go on with a dot. The one-character start x acts as a plain prefix and takes x1 and xy. The
  // third row joins to "a.b.", which still removes a.b itself. An empty start removes everything.
  struct Case {
    const char* mRoot;
    const char* mStart;
    std::vector<std::string> mLeft;
  } cases[] = {
      {"", "a.b", {"a.bc", "x1", "xy"}},
      {"", "x", {"a.b", "a.b.c", "a.bc"}},
      {"a.", "b.", {"a.bc", "x1", "xy"}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    // Written afresh for every row, as the row before has deleted some or all of them.
    for (const char* name : {"a.b", "a.b.c", "a.bc", "x1", "xy"}) {
      ASSERT_EQ(SetInt(name, 1, PrefValueKind::Default), BQ_OK);
    }
    ASSERT_EQ(Preferences::SetIntValue("a.b.c", 2), BQ_OK);
    EXPECT_EQ(Branch(c.mRoot)->DeleteBranch(c.mStart), BQ_OK) << c.mRoot << c.mStart;
    std::vector<std::string> left;
    // Looking up all five names in a fixed order keeps the result independent of the order of the
    // table.
    for (const char* name : {"a.b", "a.b.c", "a.bc", "x1", "xy"}) {
      if (Preferences::GetType(name) != Preferences::PREF_INVALID) {
        left.push_back(name);
      }
    }
    EXPECT_EQ(left, c.mLeft) << c.mRoot << c.mStart;
  }
  EXPECT_TRUE(Preferences::IsDirty());
  EXPECT_EQ(Branch("")->DeleteBranch(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(PrefBranchTest, DeleteBranchNeedsAStoreAndTheParent) {
  // Drops the store that the fixture created, so that the first call fails for want of one.
  Preferences::ResetForTesting();
  EXPECT_EQ(Branch("")->DeleteBranch("a"), BQ_ERROR_NOT_INITIALIZED);
  gProcessType = 2;
  // The store is still gone here, yet the error is a different one: the process type is checked
  // before the store.
  EXPECT_EQ(Branch("")->DeleteBranch("a"), BQ_ERROR_NOT_AVAILABLE);
}

// The length limits need the console service of a running component manager.
class PrefBranchLengthTest : public PrefBranchTest {
 protected:
  // The console service is reset before the manager starts, so messages from an earlier test
  // cannot be counted in this one.
  PrefBranchLengthTest() {
    halvane::services::detail::ResetConsoleServiceForTesting();
    EXPECT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
  }
  // Once the manager is down, the shutting-down flag and the console service are put back, because
  // later tests may run in the same process.
  ~PrefBranchLengthTest() override {
    bqComponentManager::ShutdownGlobal();
    halvane::components::SetKelcomShuttingDown(false);
    halvane::services::detail::ResetConsoleServiceForTesting();
  }
  // Returns the texts of all console messages so far, turned from UTF-16 into UTF-8. Reading does
  // not empty the console, so a later call returns the earlier messages again.
  static std::vector<std::string> ConsoleMessages() {
    std::vector<std::string> result;
    bqCOMPtr<bqIConsoleService> console = halvane::services::GetConsoleService();
    bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
    EXPECT_EQ(console->GetMessageArray(&messages), BQ_OK);
    for (const auto& message : messages) {
      bqString text;
      EXPECT_EQ(message->GetMessage(text), BQ_OK);
      bqCString narrow;
      EXPECT_TRUE(AppendUtf16AsUtf8(narrow, text.Data(), text.Length(), 0));
      result.emplace_back(narrow.get());
    }
    return result;
  }
};

TEST_F(PrefBranchLengthTest, LongValuesWarnAndOverlongOnesAreRefused) {
  RefPtr<bqPrefBranch> branch = Branch("big.");
  // 4096 bytes is the longest value that passes without a warning; 4097, used next, is the first
  // that brings one and is still stored.
  std::string quiet(4096, 'q');
  ASSERT_EQ(branch->SetCharPref("quiet", bqDependentCString(quiet.c_str())), BQ_OK);
  EXPECT_TRUE(ConsoleMessages().empty());

  std::string loud(4097, 'l');
  ASSERT_EQ(branch->SetStringPref("loud", bqDependentCString(loud.c_str())), BQ_OK);
  EXPECT_EQ(ConsoleMessages(),
            (std::vector<std::string>{
                "Warning: attempting to write 4097 bytes to preference big.loud. This is bad for "
                "general performance and memory usage. Such an amount of data should rather be "
                "written to an external file."}));
  EXPECT_EQ(Preferences::GetType("big.loud"), Preferences::PREF_STRING);

  // One byte more than 1 MiB, 1048577 in all. Such a value is refused outright: nothing is stored,
  // and the console still holds just the one message from before.
  std::string huge(1024 * 1024 + 1, 'h');
  EXPECT_EQ(branch->SetCharPref("huge", bqDependentCString(huge.c_str())), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(Preferences::GetType("big.huge"), Preferences::PREF_INVALID);
  EXPECT_EQ(ConsoleMessages().size(), 1u);
}

TEST_F(PrefBranchTest, AWarningWithoutAConsoleStoresNothing) {
  std::string loud(4097, 'l');
  // This fixture starts no component manager, so the warning has nowhere to go. The failure to
  // warn then fails the whole write, though 4097 bytes would otherwise be accepted.
  EXPECT_TRUE(BQ_FAILED(Branch("big.")->SetCharPref("loud", bqDependentCString(loud.c_str()))));
  EXPECT_EQ(Preferences::GetType("big.loud"), Preferences::PREF_INVALID);
}

// ---- Observers ------------------------------------------------------------------------------

struct Notice {
  // Held without a reference and meant for comparison only; it must not be followed once the
  // branch may be gone.
  bqISupports* mSubject;
  std::string mTopic;
  std::string mData;
};

// Keeps a copy of every notice in order of arrival. It does not offer the weak-reference
// interface, so a branch can hold it only by a strong registration.
class StrongObserver : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override {
    std::string data;
    // Takes each UTF-16 unit as one char, which is enough for the ASCII names used here. A null
    // aData gives an empty string.
    for (const char16_t* c = aData; c && *c; ++c) {
      data.push_back(static_cast<char>(*c));
    }
    mNotices.push_back({aSubject, aTopic, data});
    return BQ_OK;
  }
  std::vector<Notice> mNotices;

 protected:
  // Protected because the object is reference counted: it has to end with its last Release, not
  // with a delete from outside.
  virtual ~StrongObserver() = default;
};
BQ_IMPL_ISUPPORTS(StrongObserver, bqIObserver)

class WeakObserver final : public StrongObserver, public bqSupportsWeakReference {
 public:
  // Answers for the weak-reference interface here and leaves the others to the base class. AddRef
  // supplies the reference that a caller of QueryInterface receives and later releases.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(BQ_GET_IID(bqISupportsWeakReference))) {
      AddRef();
      *aResult = static_cast<bqISupportsWeakReference*>(this);
      return BQ_OK;
    }
    return StrongObserver::QueryInterface(aIID, aResult);
  }
  // Both bases bring their own AddRef and Release. Sending them to StrongObserver keeps a single
  // count, whichever interface the object is held through.
  uint32_t AddRef() override { return StrongObserver::AddRef(); }
  uint32_t Release() override { return StrongObserver::Release(); }
};

// Weak sweeps run in idle time: a thread manager, timers and the task controller.
class PrefBranchObserverTest : public PrefBranchTest {
 protected:
  // The destructor stops these three in the reverse order.
  PrefBranchObserverTest() {
    EXPECT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
    EXPECT_EQ(halvane::bqTimerImpl::Startup(), BQ_OK);
    halvane::TaskController::Create();
  }
  ~PrefBranchObserverTest() override {
    // The sweep and the observer service are reset first, while the task controller and the
    // threads are still there.
    bqPrefBranch::ResetWeakSweepForTesting();
    halvane::services::detail::ResetObserverServiceForTesting();
    halvane::TaskController::Stop();
    halvane::bqTimerImpl::Shutdown();
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    // The constructor only uses EXPECT, so this also runs when Init failed and there may be no
    // main thread to shut down.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
  }
  // Main-thread turns, with idle time, until the pending sweep ran (at most 3 s).
  static void RunUntilSwept() {
    const halvane::TimeStamp start = halvane::TimeStamp::Now();
    const int64_t limit = halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(3000);
    const int64_t budget = halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(20);
    // Each turn handles at most one event and then offers the task controller one task with an
    // idle deadline 20 ms ahead, which gives the sweep idle time to run in. After 3 s the loop
    // ends without a failure, so the caller has to check the pending flag itself.
    while (bqPrefBranch::IsWeakSweepPendingForTesting() &&
           halvane::TimeStamp::Now() - start < limit) {
      (void)halvane::ProcessNextEventOn(nullptr, false);  // nothing pending is fine
      halvane::TaskController::Get()->ExecuteNextTaskOnlyMainThread(halvane::TimeStamp::FromRawTicks(
          halvane::TimeStamp::Now().RawTicks() + uint64_t(budget)));
    }
  }
  static void Change(const char* aName) {
    // Shared by all calls, so each write stores a new number. Writing the same value again would
    // be no change and bring no notice.
    static int sValue = 0;
    ASSERT_EQ(Preferences::SetIntValue(aName, ++sValue), BQ_OK);
  }
};

TEST_F(PrefBranchObserverTest, ChangesArriveWithTheBranchAndTheRelativeName) {
  RefPtr<bqPrefBranch> branch = Branch("a.");
  RefPtr<StrongObserver> observer(new StrongObserver);
  // The observed name is a prefix under the root: "a." and "b" cover a.b.c and a.bx but not a.c,
  // so three changes give two notices.
  ASSERT_EQ(branch->AddObserver(bqDependentCString("b"), observer, false), BQ_OK);
  Change("a.b.c");
  Change("a.c");
  Change("a.bx");
  ASSERT_EQ(observer->mNotices.size(), 2u);
  // The cast selects the base through which the branch passes itself as the subject, so that the
  // two pointers can be compared.
  EXPECT_EQ(observer->mNotices[0].mSubject, static_cast<bqIPrefBranch*>(branch.get()));
  EXPECT_EQ(observer->mNotices[0].mTopic, "bqPref:changed");
  EXPECT_EQ(observer->mNotices[0].mData, "b.c");
  EXPECT_EQ(observer->mNotices[1].mData, "bx");
  EXPECT_EQ(branch->AddObserver(bqDependentCString("b"), nullptr, false), BQ_ERROR_INVALID_ARG);
}

TEST_F(PrefBranchObserverTest, DuplicatesRegisterOnceAndOneRemovalRemovesAll) {
  RefPtr<bqPrefBranch> branch = Branch("");
  RefPtr<StrongObserver> observer(new StrongObserver);
  ASSERT_EQ(branch->AddObserver(bqDependentCString("x"), observer, false), BQ_OK);
  ASSERT_EQ(branch->AddObserver(bqDependentCString("x"), observer, false), BQ_OK);
  // The same observer under the same name is a single entry. With two, the change below would give
  // two notices, and one removal would leave one behind.
  EXPECT_EQ(branch->ObserverCountForTesting(), 1u);
  Change("x");
  EXPECT_EQ(observer->mNotices.size(), 1u);
  EXPECT_EQ(branch->RemoveObserver(bqDependentCString("x"), observer), BQ_OK);
  Change("x");
  EXPECT_EQ(observer->mNotices.size(), 1u);
  EXPECT_EQ(branch->ObserverCountForTesting(), 0u);
  // Removing what is not registered is no error.
  EXPECT_EQ(branch->RemoveObserver(bqDependentCString("x"), observer), BQ_OK);
}

TEST_F(PrefBranchObserverTest, AStrongRegistrationReplacesOrOutranksAWeakOne) {
  // Runs both orders, weak then strong and strong then weak. The second call succeeds in either
  // case, and one registration with one notice per change is left.
  for (bool weakFirst : {true, false}) {
    RefPtr<bqPrefBranch> branch = Branch("");
    RefPtr<WeakObserver> observer(new WeakObserver);
    ASSERT_EQ(branch->AddObserver(bqDependentCString("w"), observer, weakFirst), BQ_OK);
    ASSERT_EQ(branch->AddObserver(bqDependentCString("w"), observer, !weakFirst), BQ_OK);
    EXPECT_EQ(branch->ObserverCountForTesting(), 1u) << weakFirst;
    Change("w");
    EXPECT_EQ(observer->mNotices.size(), 1u) << weakFirst;
    // What is left is the strong registration: it keeps the observer alive.
    ASSERT_EQ(branch->RemoveObserver(bqDependentCString("w"), observer), BQ_OK);
    EXPECT_EQ(branch->ObserverCountForTesting(), 0u) << weakFirst;
  }
}

TEST_F(PrefBranchObserverTest, WeakRegistrationsNeedWeakSupportAndDieWithTheirObserver) {
  RefPtr<bqPrefBranch> branch = Branch("");
  RefPtr<StrongObserver> plain(new StrongObserver);
  // This observer does not offer the weak-reference interface, so the weak registration is refused
  // at once instead of failing at the first change.
  EXPECT_EQ(branch->AddObserver(bqDependentCString("v"), plain, true), BQ_ERROR_INVALID_ARG);

  RefPtr<WeakObserver> weak(new WeakObserver);
  ASSERT_EQ(branch->AddObserver(bqDependentCString("v"), weak, true), BQ_OK);
  Change("v");
  EXPECT_EQ(weak->mNotices.size(), 1u);
  // A second observer under the same name shows that the sweep takes only the dead registration.
  RefPtr<WeakObserver> alive(new WeakObserver);
  ASSERT_EQ(branch->AddObserver(bqDependentCString("v"), alive, true), BQ_OK);
  // Drops the last reference. The registration does not own the observer, so it dies here, but the
  // branch finds out only when it next tries to deliver a change.
  weak = nullptr;
  EXPECT_FALSE(bqPrefBranch::IsWeakSweepPendingForTesting());
  Change("v");  // the dead registration only asks for the sweep
  EXPECT_TRUE(bqPrefBranch::IsWeakSweepPendingForTesting());
  Change("v");  // asks nothing new
  // The dead entry is still counted until the sweep runs. The live observer joined after the first
  // change, so it has seen two of the three.
  EXPECT_EQ(branch->ObserverCountForTesting(), 2u);
  EXPECT_EQ(alive->mNotices.size(), 2u);

  RunUntilSwept();
  EXPECT_FALSE(bqPrefBranch::IsWeakSweepPendingForTesting());
  EXPECT_EQ(branch->ObserverCountForTesting(), 1u);
  // Only the live observer's callback is left in the store.
  EXPECT_EQ(Preferences::UnregisterCallback(bqPrefBranch::NotifyObserver, bqDependentCString("v"),
                                            nullptr, CallbackMatch::Prefix),
            BQ_ERROR_FAILURE);
  Change("v");
  EXPECT_EQ(alive->mNotices.size(), 3u);
  ASSERT_EQ(branch->RemoveObserver(bqDependentCString("v"), alive), BQ_OK);
  EXPECT_EQ(branch->ObserverCountForTesting(), 0u);
}

// Removes its own registration from inside the notice, as observers do when they go.
class SelfRemovingObserver final : public StrongObserver {
 public:
  explicit SelfRemovingObserver(bqPrefBranch* aBranch) : mBranch(aBranch) {}
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override {
    // This runs while the branch is still delivering the notice, so delivery has to cope with a
    // registration that goes away under it. The test's own reference keeps this object alive for
    // the base call that follows.
    mRemoveResult = mBranch->RemoveObserver(bqDependentCString(""), this);
    return StrongObserver::Observe(aSubject, aTopic, aData);
  }
  // A plain pointer, because the branch holds its observers strongly and a reference back would
  // form a cycle. The test has to keep the branch alive.
  bqPrefBranch* mBranch;
  // Starts as an error, so BQ_OK in the test proves that the removal ran.
  bqresult mRemoveResult = BQ_ERROR_UNEXPECTED;
};

TEST_F(PrefBranchObserverTest, KelcomShutdownDropsEveryRegistration) {
  RefPtr<bqPrefBranch> branch = Branch("s.");
  RefPtr<StrongObserver> observer(new StrongObserver);
  // An empty name covers everything under the root, here each preference that begins with "s.".
  ASSERT_EQ(branch->AddObserver(bqDependentCString(""), observer, false), BQ_OK);
  RefPtr<SelfRemovingObserver> remover(new SelfRemovingObserver(branch));
  ASSERT_EQ(branch->AddObserver(bqDependentCString(""), remover, false), BQ_OK);
  Change("s.first");
  EXPECT_EQ(remover->mRemoveResult, BQ_OK);
  // The remover has taken itself out, so the plain observer is the one left for the shutdown to
  // drop.
  EXPECT_EQ(branch->ObserverCountForTesting(), 1u);

  bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService();
  ASSERT_TRUE(service);
  // The branch learns of the shutdown through the observer service and drops its registrations
  // during this call.
  ASSERT_EQ(service->NotifyObservers(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_EQ(branch->ObserverCountForTesting(), 0u);
  // The single notice is from s.first: the shutdown topic is not passed on to preference
  // observers, and the change after it no longer reaches them.
  ASSERT_EQ(observer->mNotices.size(), 1u);
  Change("s.any");
  EXPECT_EQ(observer->mNotices.size(), 1u);
  // Values still work after the tear-down.
  int32_t value = 0;
  EXPECT_EQ(branch->GetIntPref("any", &value), BQ_OK);
}

}  // namespace
}  // namespace prefs_test
