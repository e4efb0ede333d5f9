// The service object: its faces, the branches it hands out, the registry's components and the
// module's unload, parsing text for an observer, observers by full name and object values.
#include <string>
#include <vector>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/PrefsModule.h"
#include "modules/libpref/store/bqIPrefService.h"
#include "modules/libpref/store/tests/PrefsServiceTestSupport.h"

namespace prefs_test {
namespace {

using halvane::components::StaticComponents;

// Drives the running preference service through its interfaces, the component registry and the
// static Preferences calls, and compares the outcome with literal values. Most tests get the
// service from the fixture's Service(), which creates it on demand. Two observer classes turn
// callbacks into strings, so a whole sequence can be compared at once, order included. Parse()
// hands text to the service and returns what its observer recorded. The sweep fixture does without
// the component manager and brings up threads, timers and the task controller itself. Tests that
// shut something down lean on the fixture's destructor to put process-wide state back.
class RecordingPrefObserver final : public bqIPrefObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStringPref(const char* aKind, const char* aName, const char* aValue, bool aSticky,
                        bool aLocked) override {
    // The prefix tells which callback ran: the text "5" gives "s:5" and the number 5 gives "i:5".
    // The pointer is appended to a std::string, so it must not be null.
    return Record(aKind, aName, std::string("s:") + aValue, aSticky, aLocked);
  }
  bqresult OnIntPref(const char* aKind, const char* aName, int32_t aValue, bool aSticky,
                     bool aLocked) override {
    return Record(aKind, aName, "i:" + std::to_string(aValue), aSticky, aLocked);
  }
  bqresult OnBoolPref(const char* aKind, const char* aName, bool aValue, bool aSticky,
                      bool aLocked) override {
    return Record(aKind, aName, aValue ? "b:true" : "b:false", aSticky, aLocked);
  }
  bqresult OnError(const char* aMessage) override {
    // Errors share the vector with the values, so a test sees where an error fell among the
    // definitions around it.
    mLines.push_back(std::string("error ") + aMessage);
    return BQ_OK;
  }

  std::vector<std::string> mLines;
  // Parsed from inside the first callback when set.
  const char* mNestedText = nullptr;

 private:
  // Private, so the object can live neither on the stack nor under a plain delete; the reference
  // count decides its end.
  ~RecordingPrefObserver() = default;
  // Builds one line from kind, name, prefixed value and flags, for example "Default p.s s:x
  // sticky". The line is stored before a nested parse starts, so the outer entry precedes whatever
  // the nested one adds.
  bqresult Record(const char* aKind, const char* aName, const std::string& aValue, bool aSticky,
                  bool aLocked) {
    mLines.push_back(std::string(aKind) + " " + aName + " " + aValue + (aSticky ? " sticky" : "") +
                     (aLocked ? " locked" : ""));
    if (const char* nested = mNestedText) {
      // Cleared before the nested parse, so only the first callback starts one; the second outer
      // definition finds null here and just records its line.
      mNestedText = nullptr;
      // A second observer keeps the inner definitions out of the outer list. Its own nested text
      // is null, so the recursion stops after one level.
      RefPtr<RecordingPrefObserver> inner = new RecordingPrefObserver();
      EXPECT_EQ(Preferences::Instance()->ParsePrefsFromBuffer(
                    std::span(reinterpret_cast<const uint8_t*>(nested), strlen(nested)), inner,
                    nullptr),
                BQ_OK);
      // Only the count goes back to the outer list. Errors would be counted too, as they are lines
      // like the others.
      mLines.push_back("inner saw " + std::to_string(inner->mLines.size()));
    }
    return BQ_OK;
  }
};
BQ_IMPL_ISUPPORTS(RecordingPrefObserver, bqIPrefObserver)

class WeakObserver final : public bqIObserver, public bqSupportsWeakReference {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char*, const char16_t* aData) override {
    // Subject and topic are ignored; the data argument carries the preference's name. Its length
    // is found by scanning for the terminator, so it must be non-null and terminated. UTF-8 lets
    // tests compare with narrow literals.
    bqCString name;
    (void)AppendUtf16AsUtf8(name, aData, std::char_traits<char16_t>::length(aData), 0);
    mNames.push_back(name.get());
    return BQ_OK;
  }
  std::vector<std::string> mNames;

 private:
  ~WeakObserver() = default;
};
BQ_IMPL_ISUPPORTS(WeakObserver, bqIObserver, bqISupportsWeakReference)

std::vector<std::string> Parse(const char* aText, const char* aLabel = nullptr) {
  RefPtr<RecordingPrefObserver> observer = new RecordingPrefObserver();
  // The span leaves out the terminating zero, and "" becomes an empty span. BQ_OK is expected even
  // for malformed text: syntax errors arrive through OnError and not through the result.
  EXPECT_EQ(Preferences::Instance()->ParsePrefsFromBuffer(
                std::span(reinterpret_cast<const uint8_t*>(aText), strlen(aText)), observer,
                aLabel),
            BQ_OK);
  // Returns a copy, because the observer may go away with the local reference.
  return observer->mLines;
}

using PrefsServiceFacesTest = PrefsServiceTest;

// The same name gets 7 as default and 9 as user value, so the number read back tells which layer
// the face reads.
TEST_F(PrefsServiceFacesTest, BranchFaceForwardsToTheUserRootBranch) {
  Preferences* service = Service();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(SetInt("faces.int", 7, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("faces.int", 9, PrefValueKind::User), BQ_OK);

  bqIPrefBranch* face = nullptr;
  // Starts from the bqIPrefService face, so that the branch face has to be reached by a query and
  // not by a C++ conversion.
  ASSERT_EQ(static_cast<bqIPrefService*>(service)->QueryInterface(BQ_GET_IID(bqIPrefBranch),
                                                                   reinterpret_cast<void**>(&face)),
            BQ_OK);
  // Pointer equality shows that the query returned the service object itself, not the separate
  // branch object behind RootBranch().
  EXPECT_EQ(face, static_cast<bqIPrefBranch*>(service)) << "the third face";
  int32_t viaFace = 0;
  int32_t viaRoot = 0;
  EXPECT_EQ(face->GetIntPref("faces.int", &viaFace), BQ_OK);
  EXPECT_EQ(service->RootBranch()->GetIntPref("faces.int", &viaRoot), BQ_OK);
  EXPECT_EQ(viaFace, 9);
  EXPECT_EQ(viaFace, viaRoot);

  bqISupports* identity = nullptr;
  ASSERT_EQ(face->QueryInterface(BQ_GET_IID(bqISupports), reinterpret_cast<void**>(&identity)),
            BQ_OK);
  // Under the COM identity rule a query for bqISupports gives the same pointer from whichever face
  // it starts. The cast goes through bqIPrefService because the object has more than one
  // bqISupports base.
  EXPECT_EQ(identity, static_cast<bqISupports*>(static_cast<bqIPrefService*>(service)));
  // Both pointers are raw, so the references taken by the two queries are given back by hand.
  identity->Release();
  face->Release();
}

// A null or empty root yields the service's own root branch on every call, while "a." yields a new
// object each time. The rows check this for user and default branches.
TEST_F(PrefsServiceFacesTest, RootBranchesAreSharedAndRootedOnesAreNew) {
  Preferences* service = Service();
  ASSERT_NE(service, nullptr);
  struct Row {
    const char* mName;
    bool mDefault;
    const char* mRoot;
    bool mShared;
  } rows[] = {{"user, null", false, nullptr, true},
              {"user, empty", false, "", true},
              {"user, rooted", false, "a.", false},
              {"default, null", true, nullptr, true},
              {"default, rooted", true, "a.", false}};
  for (const Row& row : rows) {
    // Both references are held together, so a second branch cannot reuse the first one's address
    // and pass for a shared one.
    bqCOMPtr<bqIPrefBranch> first;
    bqCOMPtr<bqIPrefBranch> second;
    auto get = [&](bqIPrefBranch** aOut) {
      return row.mDefault ? service->GetDefaultBranch(row.mRoot, aOut)
                          : service->GetBranch(row.mRoot, aOut);
    };
    ASSERT_EQ(get(getter_AddRefs(first)), BQ_OK) << row.mName;
    ASSERT_EQ(get(getter_AddRefs(second)), BQ_OK) << row.mName;
    // For the rooted rows this demands two different objects; for the others, one and the same.
    EXPECT_EQ(first == second, row.mShared) << row.mName;
    bqIPrefBranch* shared = row.mDefault ? service->DefaultRootBranch() : service->RootBranch();
    // Two calls could agree on some other object, so the result is also compared with the root
    // branch of the matching kind.
    EXPECT_EQ(first.get() == shared, row.mShared) << row.mName;
  }

  bqCOMPtr<bqIPrefBranch> defaults;
  ASSERT_EQ(service->GetDefaultBranch("faces.", getter_AddRefs(defaults)), BQ_OK);
  // The branch puts its root before the name, so "x" lands on "faces.x", and a default branch
  // writes the default layer only. The two checks below tell the layers apart.
  ASSERT_EQ(defaults->SetIntPref("x", 3), BQ_OK);
  EXPECT_TRUE(Preferences::HasDefaultValue("faces.x"));
  EXPECT_FALSE(Preferences::HasUserValue("faces.x"));
}

TEST_F(PrefsServiceFacesTest, StatsAreNotImplemented) {
  Preferences* service = Service();
  ASSERT_NE(service, nullptr);
  // The argument is null and the answer is still "not implemented", so the result does not depend
  // on a usable out pointer.
  EXPECT_EQ(service->ReadStats(nullptr), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(service->ResetStats(), BQ_ERROR_NOT_IMPLEMENTED);
}

TEST_F(PrefsServiceFacesTest, TheRegistryHandsOutTheServiceAndValueObjects) {
  bqresult rv = BQ_OK;
  // Service() is not called in this test, so it is the contract ID that has to lead to a running
  // service.
  bqCOMPtr<bqIPrefService> service =
      do_GetService("@halvane/preferences-service;1", &rv).As<bqIPrefService>();
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_TRUE(service);
  // The registry must hand out the singleton that the static calls use, or two stores would exist
  // side by side.
  EXPECT_EQ(service.get(), static_cast<bqIPrefService*>(Preferences::Instance()));
  EXPECT_TRUE(Preferences::IsServiceStarted());
  // Masks a single bit, so other module groups that happen to be started do not disturb the check.
  EXPECT_TRUE(StaticComponents::StartedModuleGroupsForTesting() & 2u) << "module marked used";

  bqCOMPtr<bqISupportsString> localized =
      do_CreateInstance("@halvane/pref-localizedstring;1", &rv).As<bqISupportsString>();
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_TRUE(localized);
  // Text with characters outside ASCII shows that the value object keeps UTF-16 units intact in
  // both directions.
  ASSERT_EQ(localized->SetData(bqString(u"Grüße")), BQ_OK);
  bqString back;
  ASSERT_EQ(localized->GetData(back), BQ_OK);
  EXPECT_TRUE(back.EqualsString(bqString(u"Grüße")));
  uint16_t type = 0;
  ASSERT_EQ(localized->GetType(&type), BQ_OK);
  EXPECT_EQ(type, bqISupportsPrimitive::TYPE_STRING);

  bqCOMPtr<bqIPrefOverrideMap> map =
      do_CreateInstance("@halvane/pref-override-map;1", &rv).As<bqIPrefOverrideMap>();
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_TRUE(map);
  // The downcast holds only as long as this contract ID creates a bqPrefOverrideMap; Count() is
  // read through the concrete class. A new map starts empty.
  EXPECT_EQ(static_cast<bqPrefOverrideMap*>(map.get())->Count(), 0u);
}

TEST_F(PrefsServiceFacesTest, ManagerShutdownUnloadsTheModule) {
  ASSERT_NE(Service(), nullptr);
  bqCOMPtr<bqIPrefService> service =
      do_GetService("@halvane/preferences-service;1").As<bqIPrefService>();
  ASSERT_TRUE(service);
  // The test's own reference goes first, so that it does not outlive the manager that handed it
  // out.
  service = nullptr;
  bqComponentManager::ShutdownGlobal();
  // From here to the category manager's Destroy() the test repeats steps of the fixture's
  // destructor, which skips its manager block once mManager is No.
  halvane::components::SetKelcomShuttingDown(false);
  // Keeps the destructor from shutting the manager down a second time.
  mManager = WithComponentManager::No;
  bqCategoryManager::Destroy();
  // Nothing here calls ShutdownService(), so this state shows that the manager's shutdown reached
  // the module.
  EXPECT_TRUE(Preferences::IsShutDown());
  EXPECT_EQ(Preferences::Instance(), nullptr);
  EXPECT_FALSE(Preferences::CreateService()) << "never again after shutdown";
}

// ---- parsePrefsFromBuffer --------------------------------------------------------------------

TEST_F(PrefsServiceFacesTest, ParsedDefinitionsReachTheObserverWithoutTouchingTheStore) {
  // The rows go from plain values to flags and a syntax error. Note that sticky_pref reports the
  // kind "Default" plus the sticky flag, not a kind of its own. In the last row the missing comma
  // costs one error line with label and line number, after which parsing resumes and still
  // delivers "p.after".
  ASSERT_NE(Service(), nullptr);
  struct Row {
    const char* mText;
    std::vector<std::string> mLines;
  } rows[] = {
      {"", {}},
      {"user_pref(\"p.int\", 5);", {"User p.int i:5"}},
      {"pref(\"p.bool\", true);", {"Default p.bool b:true"}},
      {"sticky_pref(\"p.s\", \"x\");", {"Default p.s s:x sticky"}},
      {"pref(\"p.l\", 1, locked);", {"Default p.l i:1 locked"}},
      {"pref(\"p.bad\" 1);\npref(\"p.after\", 2);",
       {"error label:1: prefs parse error: expected ',' after pref name",
        "Default p.after i:2"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Parse(row.mText, "label"), row.mLines) << row.mText;
  }
  // The name was parsed above as a user value of 5, yet it has no type in the store: definitions
  // went to the observer alone.
  EXPECT_EQ(Preferences::GetType("p.int"), Preferences::PREF_INVALID) << "store untouched";
  // With no label given, a fixed text takes its place in the message; the rest reads the same as
  // with "label".
  EXPECT_EQ(Parse("pref(\"p.bad\" 1);"),
            std::vector<std::string>{"error <ParsePrefsFromBuffer data>:1: prefs parse error: "
                                     "expected ',' after pref name"});
}

TEST_F(PrefsServiceFacesTest, ANestedParseKeepsTheOuterObserver) {
  ASSERT_NE(Service(), nullptr);
  RefPtr<RecordingPrefObserver> observer = new RecordingPrefObserver();
  observer->mNestedText = "pref(\"inner.a\", 1);";
  const char text[] = "pref(\"outer.a\", 1);\npref(\"outer.b\", 2);";
  ASSERT_EQ(Preferences::Instance()->ParsePrefsFromBuffer(
                std::span(reinterpret_cast<const uint8_t*>(text), strlen(text)), observer, nullptr),
            BQ_OK);
  // Traced: "outer.a" is recorded, its callback parses the inner text, whose single definition
  // gives "inner saw 1", and then "outer.b" arrives at the outer observer. Had the inner parse
  // left its own observer in place, the last line would be missing.
  EXPECT_EQ(observer->mLines, (std::vector<std::string>{"Default outer.a i:1", "inner saw 1",
                                                        "Default outer.b i:2"}));
}

// ---- Observers by full name ------------------------------------------------------------------

TEST_F(PrefsServiceFacesTest, ObserversByNameHearFullNames) {
  // Service() is not called first, so adding an observer has to work without it. Removal differs,
  // as the next test shows.
  RefPtr<WeakObserver> observer = new WeakObserver();
  // The list carries no length, so the null entry is what ends it.
  const char* const names[] = {"obs.a", "obs.b", nullptr};
  ASSERT_EQ(Preferences::AddWeakObservers(observer, names), BQ_OK);
  // The same object is registered weakly for two names and strongly for a third; both ways must
  // deliver the full name.
  ASSERT_EQ(Preferences::AddStrongObserver(observer, bqDependentCString("obs.c")), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("obs.a", 1), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("obs.c", 1), BQ_OK);
  // Nobody registered this name, so it must leave no entry even though it shares the "obs."
  // beginning.
  ASSERT_EQ(Preferences::SetIntValue("obs.other", 1), BQ_OK);
  EXPECT_EQ(observer->mNames, (std::vector<std::string>{"obs.a", "obs.c"}));

  ASSERT_EQ(Preferences::RemoveObservers(observer, names), BQ_OK);
  // The value moves from 1 to 2, a real change, so the count staying at two is due to the removal.
  ASSERT_EQ(Preferences::SetIntValue("obs.a", 2), BQ_OK);
  EXPECT_EQ(observer->mNames.size(), 2u);
  EXPECT_EQ(Preferences::AddStrongObserver(nullptr, bqDependentCString("obs.a")),
            BQ_ERROR_INVALID_ARG);
}

TEST_F(PrefsServiceFacesTest, RemovalsBeforeTheServiceAndAfterShutdown) {
  RefPtr<WeakObserver> observer = new WeakObserver();
  const char* const names[] = {"x", nullptr};
  // Before the service exists a removal reports that it is not available and does not start the
  // service.
  EXPECT_EQ(Preferences::RemoveObservers(observer, names), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::RemoveObserver(observer, bqDependentCString("x")), BQ_ERROR_NOT_AVAILABLE);
  ASSERT_NE(Service(), nullptr);
  Preferences::ShutdownService();
  // After shutdown a removal succeeds with nothing to do, so late clean-up code need not treat it
  // as an error. Adding is still refused.
  EXPECT_EQ(Preferences::RemoveObservers(observer, names), BQ_OK);
  EXPECT_EQ(Preferences::AddStrongObserver(observer, bqDependentCString("x")),
            BQ_ERROR_NOT_AVAILABLE);
}

// Sweeps are scheduled as idle tasks: a thread manager, timers and the task controller.
class PrefsServiceSweepTest : public PrefsServiceTest {
 protected:
  // The base constructor has run by now, so the directory service exists. Timers and the task
  // controller come after the thread manager, and the destructor takes them down in reverse.
  PrefsServiceSweepTest() : PrefsServiceTest(WithComponentManager::No) {
    EXPECT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
    EXPECT_EQ(halvane::bqTimerImpl::Startup(), BQ_OK);
    halvane::TaskController::Create();
  }
  // Runs before the base destructor, so tasks, timers and threads are gone by the time the
  // preferences are reset.
  ~PrefsServiceSweepTest() override {
    // Forgets a pending sweep while the machinery that would run it still exists.
    bqPrefBranch::ResetWeakSweepForTesting();
    halvane::TaskController::Stop();
    halvane::bqTimerImpl::Shutdown();
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    // The constructor's checks do not stop a failed set-up, so there may be no main thread to shut
    // down here.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
  }
};

TEST_F(PrefsServiceSweepTest, The512thWeakAdditionSchedulesOneSweep) {
  ASSERT_NE(Service(), nullptr);
  bqPrefBranch::ResetWeakSweepForTesting();
  // The loop starts from the current count instead of assuming zero. From 0 it adds 511 observers,
  // from 10 it adds 501; either way the count stands at 511 afterwards.
  const uint32_t start = Preferences::WeakObserverAddCountForTesting();
  // The registrations are weak, so this vector is what keeps the observers alive during the test.
  std::vector<RefPtr<WeakObserver>> observers;
  for (uint32_t i = start; i < 511; ++i) {
    observers.push_back(new WeakObserver());
    // The name is the same throughout, so the count goes by registrations and not by distinct
    // names.
    ASSERT_EQ(Preferences::AddWeakObserver(observers.back(), bqDependentCString("sweep.")), BQ_OK);
  }
  EXPECT_FALSE(bqPrefBranch::IsWeakSweepPendingForTesting());
  observers.push_back(new WeakObserver());
  // The 512th addition: it schedules the sweep and sets the count back to zero in the same step.
  ASSERT_EQ(Preferences::AddWeakObserver(observers.back(), bqDependentCString("sweep.")), BQ_OK);
  EXPECT_TRUE(bqPrefBranch::IsWeakSweepPendingForTesting());
  EXPECT_EQ(Preferences::WeakObserverAddCountForTesting(), 0u);
  // While the sweep is pending additions do not count.
  observers.push_back(new WeakObserver());
  ASSERT_EQ(Preferences::AddWeakObserver(observers.back(), bqDependentCString("sweep.")), BQ_OK);
  EXPECT_EQ(Preferences::WeakObserverAddCountForTesting(), 0u);
  // The test does not run the scheduled task, so the pending state is cleared by hand.
  bqPrefBranch::ResetWeakSweepForTesting();
}

// ---- Object values ---------------------------------------------------------------------------

TEST_F(PrefsServiceFacesTest, LocalizedStringsReplaceTheTextOrLeaveIt) {
  ASSERT_NE(Service(), nullptr);
  // A default of this sort holds the address of a properties file, whereas a user value holds the
  // text itself. The calls below depend on that difference.
  ASSERT_EQ(Preferences::SetCStringValue("intl.greeting", bqCString("chrome://x/greet.properties"),
                                         PrefValueKind::Default),
            BQ_OK);
  // A marker: a failed lookup must leave the caller's string as it was.
  bqCString text("old");
  // Without a user value the text comes from the string bundle the default names, and this test
  // wires no string bundles.
  EXPECT_EQ(Preferences::GetLocalizedUtf8("intl.greeting", text), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_TRUE(text.EqualsString(bqCString("old")));

  // With a user value present the text is returned directly and no bundle is asked.
  ASSERT_EQ(Preferences::SetCStringValue("intl.greeting", bqCString("Grüß dich")), BQ_OK);
  EXPECT_EQ(Preferences::GetLocalizedUtf8("intl.greeting", text), BQ_OK);
  EXPECT_TRUE(text.EqualsString(bqCString("Grüß dich")));

  EXPECT_EQ(Preferences::GetLocalizedUtf8("intl.greeting", text, PrefValueKind::Default),
            BQ_ERROR_NOT_IMPLEMENTED)
      << "the default branch always asks the bundle";

  // Starts from the current hooks and replaces one entry, so the others stay as they are.
  PrefsStringBundleHooks bundles = GetPrefsStringBundleHooks();
  bundles.getStringFromName = [](const bqACString& aUrl, const bqACString& aKey,
                                 bqAString& aValue) {
    // The bundle's address is the default's value, and the key within the bundle is the
    // preference's own name.
    EXPECT_TRUE(aUrl.EqualsString(bqCString("chrome://x/greet.properties")));
    EXPECT_TRUE(aKey.EqualsString(bqCString("intl.greeting")));
    aValue.AssignChars(u"Hallo");
    return BQ_OK;
  };
  halvane::AutoSeamOverride guard(PrefsStringBundleSeam(), bundles);
  // The user value "Grüß dich" is still set, yet "Hallo" comes back: asking for the default kind
  // passes the user value over.
  EXPECT_EQ(Preferences::GetLocalizedUtf8("intl.greeting", text, PrefValueKind::Default), BQ_OK);
  EXPECT_TRUE(text.EqualsString(bqCString("Hallo")));
}

TEST_F(PrefsServiceFacesTest, SettingALocalizedStringCountsUtf16Units) {
  Preferences* service = Service();
  ASSERT_NE(service, nullptr);
  bqCOMPtr<bqISupportsString> value =
      do_CreateInstance("@halvane/pref-localizedstring;1").As<bqISupportsString>();
  ASSERT_TRUE(value);
  bqString text;
  for (int i = 0; i < 3000; ++i) {
    text.AppendChar(u'é');  // 6,000 bytes as UTF-8, 3,000 units
  }
  ASSERT_EQ(value->SetData(text), BQ_OK);
  ASSERT_EQ(service->SetComplexValue("loc.long", BQ_GET_IID(bqIPrefLocalizedString), value),
            BQ_OK);
  bqCString stored;
  ASSERT_EQ(Preferences::GetCStringInto("loc.long", stored), BQ_OK);
  // The store holds UTF-8, so the length is 2 times 3,000 bytes, and nothing was cut off.
  EXPECT_EQ(stored.Length(), 6000u);
  // Two different refusals with one result: bqIObserver is not a type that preferences store,
  // while bqIFile is one, but the string object does not implement it.
  EXPECT_EQ(service->SetComplexValue("loc.x", BQ_GET_IID(bqIObserver), value),
            BQ_ERROR_NO_INTERFACE);
  EXPECT_EQ(service->SetComplexValue("loc.x", BQ_GET_IID(bqIFile), value), BQ_ERROR_NO_INTERFACE);
}

TEST_F(PrefsServiceFacesTest, FilesRoundTripPlainAndRelativeToAKey) {
  Preferences* service = Service();
  ASSERT_NE(service, nullptr);
  Write("profile/sub/data.txt", "x");
  // The key must point at a directory above the target before the relative value is stored, since
  // the stored text is worked out from it.
  ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", File(Path("profile"))), BQ_OK);
  bqCOMPtr<bqIFile> target = File(Path("profile/sub/data.txt"));

  ASSERT_EQ(service->SetComplexValue("file.plain", BQ_GET_IID(bqIFile), target), BQ_OK);
  bqCOMPtr<bqIFile> plain;
  ASSERT_EQ(service->GetComplexValue("file.plain", BQ_GET_IID(bqIFile),
                                     reinterpret_cast<void**>(getter_AddRefs(plain))),
            BQ_OK);
  bool same = false;
  // Reading builds a file object from the stored text, so the comparison is by path and not by
  // pointer.
  ASSERT_EQ(plain->Equals(target, &same), BQ_OK);
  EXPECT_TRUE(same);

  RefPtr<bqRelativeFilePrefValue> relative = new bqRelativeFilePrefValue();
  ASSERT_EQ(relative->SetFile(target), BQ_OK);
  ASSERT_EQ(relative->SetRelativeToKey(bqCString("ProfD")), BQ_OK);
  ASSERT_EQ(service->SetComplexValue("file.rel", BQ_GET_IID(bqIRelativeFilePref),
                                     static_cast<bqIRelativeFilePref*>(relative)),
            BQ_OK);
  bqCString stored;
  ASSERT_EQ(Preferences::GetCStringInto("file.rel", stored), BQ_OK);
  // The key stands in brackets, followed by the path below its directory: with "ProfD" at
  // "profile", "profile/sub/data.txt" shortens to "sub/data.txt".
  EXPECT_TRUE(stored.EqualsString(bqCString("[ProfD]sub/data.txt"))) << stored.get();

  bqCOMPtr<bqIRelativeFilePref> back;
  ASSERT_EQ(service->GetComplexValue("file.rel", BQ_GET_IID(bqIRelativeFilePref),
                                     reinterpret_cast<void**>(getter_AddRefs(back))),
            BQ_OK);
  bqCOMPtr<bqIFile> backFile;
  ASSERT_EQ(back->GetFile(getter_AddRefs(backFile)), BQ_OK);
  ASSERT_EQ(backFile->Equals(target, &same), BQ_OK);
  EXPECT_TRUE(same);
  bqCString key;
  ASSERT_EQ(back->GetRelativeToKey(key), BQ_OK);
  // The key comes back without its brackets, ready to be passed to SetRelativeToKey() again.
  EXPECT_TRUE(key.EqualsString(bqCString("ProfD")));
  EXPECT_EQ(back->GetFile(nullptr), BQ_ERROR_INVALID_ARG);

  struct Row {
    const char* mText;
    bqresult mResult;
  } rows[] = {{"ProfD]x", BQ_ERROR_FAILURE}, {"[ProfD x", BQ_ERROR_FAILURE}};
  // The first text lacks the opening bracket and the second the closing one. Either way no key can
  // be cut out, and the read fails instead of treating the text as a plain path.
  for (const Row& row : rows) {
    ASSERT_EQ(Preferences::SetCStringValue("file.bad", bqCString(row.mText)), BQ_OK);
    bqCOMPtr<bqIRelativeFilePref> bad;
    EXPECT_EQ(service->GetComplexValue("file.bad", BQ_GET_IID(bqIRelativeFilePref),
                                       reinterpret_cast<void**>(getter_AddRefs(bad))),
              row.mResult)
        << row.mText;
  }
  void* none = nullptr;
  // The preference exists and is readable as a file, so it is the requested type alone that is
  // refused.
  EXPECT_EQ(service->GetComplexValue("file.plain", BQ_GET_IID(bqIObserver), &none),
            BQ_ERROR_NO_INTERFACE);
}

}  // namespace
}  // namespace prefs_test
