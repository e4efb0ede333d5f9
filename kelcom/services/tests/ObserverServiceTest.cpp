/*
 * Exercises the observer service through its interface: registration, notification order, weak and
 * strong ownership, memory reports, shutdown and the main-thread rule. Most tests register
 * recording observers that append their names to one shared log, send a topic, and compare the log
 * with the expected order. Platform behaviour such as the process type, script blocking and
 * reporter registration is replaced through hooks, whose lambdas capture nothing and so keep their
 * results in statics. The last test creates a service of its own to follow its reporter from
 * creation to shutdown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqArray.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/services/tests/ServicesTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"

namespace halvane::testing {
namespace {

using Log = std::vector<std::string>;

class ObserverServiceTest : public ServicesTest {
 protected:
  // The returned reference is the only one to the new observer, so a later count of 1 means that
  // the service holds no strong reference to it.
  RefPtr<RecordingObserver> Make(const char* aName) { return new RecordingObserver(aName, &mLog); }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
  // checks.
  void Notify(const char* aTopic) {
    ASSERT_EQ(mObs->NotifyObservers(nullptr, aTopic, nullptr), BQ_OK);
  }
  // Collects names in the order the enumerator yields them. The cast at the end is valid only
  // while the topic holds nothing but RecordingObserver objects, so don't use it on a topic with a
  // StrongOnlyObserver.
  std::vector<std::string> Enumerate(const char* aTopic) {
    RefPtr<bqISimpleEnumerator> e;
    EXPECT_EQ(mObs->EnumerateObservers(aTopic, getter_AddRefs(e)), BQ_OK);
    std::vector<std::string> names;
    bool more = false;
    while (BQ_SUCCEEDED(e->HasMoreElements(&more)) && more) {
      bqCOMPtr<bqISupports> element;
      EXPECT_EQ(e->GetNext(getter_AddRefs(element)), BQ_OK);
      bqCOMPtr<bqIObserver> observer;
      EXPECT_EQ(CallQueryInterface(element.get(), getter_AddRefs(observer)), BQ_OK);
      names.push_back(static_cast<RecordingObserver*>(observer.get())->mName);
    }
    return names;
  }

  Log mLog;
};

TEST_F(ObserverServiceTest, NewestRegistrationIsNotifiedFirst) {
  RefPtr<RecordingObserver> a = Make("A"), b = Make("B"), c = Make("C");
  ASSERT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
  ASSERT_EQ(mObs->AddObserver(b, "t", true), BQ_OK);
  ASSERT_EQ(mObs->AddObserver(c, "t", false), BQ_OK);
  Notify("t");
  // B is weak and the others are strong, yet the order follows registration alone, newest first.
  EXPECT_EQ(mLog, (Log{"C", "B", "A"}));
  EXPECT_EQ(Enumerate("t"), (Log{"C", "B", "A"}));
  // A topic nobody registered for yields an empty enumerator and BQ_OK, not an error.
  EXPECT_TRUE(Enumerate("never").empty());
}

TEST_F(ObserverServiceTest, SubjectAndDataReachTheObserver) {
  RefPtr<RecordingObserver> a = Make("A");
  EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
  // The cast selects the base whose address is passed as subject; the check below uses the same
  // cast so that equal pointers are compared.
  ASSERT_EQ(mObs->NotifyObservers(static_cast<bqIObserver*>(a.get()), "t", u"payload"), BQ_OK);
  EXPECT_EQ(a->mLastSubject, static_cast<bqIObserver*>(a.get()));
  EXPECT_EQ(a->mLastData, u"payload");
  EXPECT_EQ(mObs->NotifyObservers(nullptr, "t", nullptr), BQ_OK);
  EXPECT_TRUE(a->mLastDataWasNull);
  EXPECT_EQ(mObs->NotifyObservers(nullptr, "nobody-listens", nullptr), BQ_OK);
}

TEST_F(ObserverServiceTest, DuplicatesAreKeptAndRemovedOneAtATime) {
  RefPtr<RecordingObserver> a = Make("A");
  EXPECT_EQ(mObs->AddObserver(a, "t", true), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
  Notify("t");
  EXPECT_EQ(mLog.size(), 2u);
  // The strong registration goes first, although the weak one is older.
  ASSERT_EQ(mObs->RemoveObserver(a, "t"), BQ_OK);
  // Only the test's own reference is left. Had the weak registration been removed instead, the
  // strong one would still hold A and the count would be 2.
  ASSERT_EQ(a->RefCountForTesting(), 1u);
  mLog.clear();
  Notify("t");
  EXPECT_EQ(mLog.size(), 1u);
  ASSERT_EQ(mObs->RemoveObserver(a, "t"), BQ_OK);
  // Two registrations allow two removals; the third finds the topic but no matching observer.
  EXPECT_EQ(mObs->RemoveObserver(a, "t"), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(mObs->HasObserversForTopic("t"));  // the entry outlives its last observer
}

TEST_F(ObserverServiceTest, RemovalAndAdditionDuringNotification) {
  RefPtr<RecordingObserver> a = Make("A"), b = Make("B"), c = Make("C"), late = Make("late");
  EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(b, "t", false), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(c, "t", false), BQ_OK);
  // C runs first and removes B and adds another: B still runs in this pass, "late" does not.
  c->mAction = [&] {
    EXPECT_EQ(mObs->RemoveObserver(b, "t"), BQ_OK);
    EXPECT_EQ(mObs->AddObserver(late, "t", false), BQ_OK);
    // Makes the action run once. In the second pass it would otherwise try to remove B again,
    // which fails, and register "late" a second time.
    c->mAction = nullptr;
  };
  Notify("t");
  EXPECT_EQ(mLog, (Log{"C", "B", "A"}));
  mLog.clear();
  Notify("t");
  EXPECT_EQ(mLog, (Log{"late", "C", "A"}));
}

TEST_F(ObserverServiceTest, ObserverDroppedByEveryoneElseLivesUntilThePassEnds) {
  RefPtr<RecordingObserver> a = Make("A"), b = Make("B");
  // A raw pointer adds no reference, so it can't be what keeps A alive during the pass.
  RecordingObserver* rawA = a.get();
  EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(b, "t", false), BQ_OK);
  b->mAction = [&] {
    EXPECT_EQ(mObs->RemoveObserver(rawA, "t"), BQ_OK);
    a = nullptr;  // only the pass's snapshot holds A now
  };
  Notify("t");
  // A is still notified after its registration and the test's reference are both gone, which works
  // only because the running pass owns a reference to it.
  EXPECT_EQ(mLog, (Log{"B", "A"}));
}

TEST_F(ObserverServiceTest, ReentrantNotificationBuildsItsOwnSnapshot) {
  RefPtr<RecordingObserver> a = Make("A"), inner = Make("inner");
  EXPECT_EQ(mObs->AddObserver(a, "outer", false), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(inner, "inner", false), BQ_OK);
  // Starts a second pass on another topic while the pass on "outer" is still running; the log
  // shows the nested pass reaching its own observer.
  a->mAction = [&] { EXPECT_EQ(mObs->NotifyObservers(nullptr, "inner", nullptr), BQ_OK); };
  Notify("outer");
  EXPECT_EQ(mLog, (Log{"A", "inner"}));
}

struct Report {
  std::string mPath;
  int64_t mAmount;
};

// Checks the fields that all the service's reports share and keeps path and amount, which differ.
// It is reference counted with a private destructor, so it has to live on the heap and be held
// through a RefPtr.
class CollectInto final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString&, bqISupports*) override {
    EXPECT_TRUE(aProcess.IsEmpty());
    EXPECT_EQ(aKind, bqIMemoryReporter::KIND_OTHER);
    EXPECT_EQ(aUnits, bqIMemoryReporter::UNITS_COUNT);
    mReports.push_back({std::string(aPath.get(), aPath.Length()), aAmount});
    return BQ_OK;
  }
  std::vector<Report> mReports;

 private:
  ~CollectInto() = default;
};
BQ_IMPL_ISUPPORTS(CollectInto, bqIHandleReportCallback)

std::vector<Report> Reports(bqIObserverService* aObs) {
  // Querying for the class's own IID yields the concrete service, needed because CollectReports is
  // called on it and not on bqIObserverService. The reference added by the query goes straight
  // into the RefPtr, which releases it.
  RefPtr<bqObserverService> service;
  EXPECT_EQ(aObs->QueryInterface(bqObserverService::kIID,
                                 reinterpret_cast<void**>(service.StartAssignment())),
            BQ_OK);
  RefPtr<CollectInto> collector = new CollectInto();
  // The callbacks have all run by the time this returns, since the collected list is read without
  // waiting.
  EXPECT_EQ(service->CollectReports(collector, nullptr, false), BQ_OK);
  // The reporter face answers a query too.
  bqCOMPtr<bqIMemoryReporter> reporter;
  EXPECT_EQ(aObs->QueryInterface(bqIMemoryReporter::kIID,
                                 reinterpret_cast<void**>(getter_AddRefs(reporter))),
            BQ_OK);
  return collector->mReports;
}

TEST_F(ObserverServiceTest, DeadWeakObserversAreSkippedAndPruned) {
  RefPtr<RecordingObserver> alive = Make("alive"), dying = Make("dying");
  EXPECT_EQ(mObs->AddObserver(alive, "t", true), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(dying, "t", true), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(alive, "t", false), BQ_OK);
  // Drops the only strong reference, so the registration now points at a dead object. It stays in
  // the list and is counted as dead until a notification passes over it.
  dying = nullptr;

  std::vector<Report> before = Reports(mObs);
  ASSERT_EQ(before.size(), 3u);
  // The three totals come in a fixed order: one strong registration of "alive", one weak
  // registration of "alive", and one weak registration of the observer just dropped.
  EXPECT_EQ(before[0].mPath, "observer-service/referent/strong");
  EXPECT_EQ(before[0].mAmount, 1);
  EXPECT_EQ(before[1].mPath, "observer-service/referent/weak/alive");
  EXPECT_EQ(before[1].mAmount, 1);
  EXPECT_EQ(before[2].mPath, "observer-service/referent/weak/dead");
  EXPECT_EQ(before[2].mAmount, 1);

  Notify("t");
  // "alive" is registered twice, once weakly and once strongly, and is called once for each.
  EXPECT_EQ(mLog, (Log{"alive", "alive"}));
  EXPECT_EQ(Reports(mObs)[2].mAmount, 0);  // the dead registration is gone
}

TEST_F(ObserverServiceTest, WeakRegistrationNeedsWeakReferenceSupport) {
  int calls = 0;
  RefPtr<StrongOnlyObserver> strongOnly = new StrongOnlyObserver(&calls);
  EXPECT_EQ(mObs->AddObserver(strongOnly, "t", true), BQ_NOINTERFACE);
  Notify("t");
  EXPECT_EQ(calls, 0);
  // The refused weak registration must leave nothing behind: no call during the notification above
  // and no extra reference here.
  EXPECT_EQ(strongOnly->RefCountForTesting(), 1u);
  ASSERT_EQ(mObs->AddObserver(strongOnly, "t", false), BQ_OK);
  Notify("t");
  EXPECT_EQ(calls, 1);
}

TEST_F(ObserverServiceTest, SuspectTopicsAboveOneHundredReferents) {
  std::vector<RefPtr<RecordingObserver>> observers;
  // Indices 0 to 99 go to "hundred" and index 100 goes to "other". That makes 101 referents in
  // total but only 100 on one topic, which shows that the limit is applied per topic.
  for (int i = 0; i < 101; ++i) {
    observers.push_back(Make("o"));
    EXPECT_EQ(mObs->AddObserver(observers.back(), i < 100 ? "hundred" : "other", false), BQ_OK);
  }
  EXPECT_EQ(Reports(mObs).size(), 3u);  // exactly 100 is not suspicious
  // The 101st referent of "hundred" is a weak one, so weak registrations count towards the limit
  // as well. The suspect report then comes before the three totals.
  EXPECT_EQ(mObs->AddObserver(observers.back(), "hundred", true), BQ_OK);
  std::vector<Report> reports = Reports(mObs);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].mPath, "observer-service-suspect/referent(topic=hundred)");
  EXPECT_EQ(reports[0].mAmount, 101);
}

TEST_F(ObserverServiceTest, ArgumentAndLookupErrors) {
  RefPtr<RecordingObserver> a = Make("A");
  bqCOMPtr<bqISimpleEnumerator> e;
  // The calls run in row order while the array is being built; the loop below only compares stored
  // results.
  struct {
    bqresult mGot;
    bqresult mWant;
  } cases[] = {
      {mObs->AddObserver(nullptr, "t", false), BQ_ERROR_INVALID_ARG},
      {mObs->AddObserver(a, nullptr, false), BQ_ERROR_INVALID_ARG},
      {mObs->NotifyObservers(nullptr, nullptr, nullptr), BQ_ERROR_INVALID_ARG},
      {mObs->EnumerateObservers(nullptr, getter_AddRefs(e)), BQ_ERROR_INVALID_ARG},
      {mObs->EnumerateObservers("t", nullptr), BQ_ERROR_INVALID_ARG},
      {mObs->RemoveObserver(a, "never-registered"), bqresult(0x80004005)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.mGot, c.mWant);
  }
  RefPtr<RecordingObserver> other = Make("other");
  EXPECT_EQ(mObs->AddObserver(other, "t", false), BQ_OK);
  // Here the topic exists but A isn't registered for it, which gives a different code from the
  // unknown topic in the table.
  EXPECT_EQ(mObs->RemoveObserver(a, "t"), bqresult(0x80070057));
}

TEST_F(ObserverServiceTest, EverythingFailsAfterShutdown) {
  RefPtr<RecordingObserver> a = Make("A");
  EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
  services::ShutdownObserverService();
  // The global accessor gives nothing after shutdown, but mObs still holds the object, so its
  // methods can be called and must answer with an error.
  EXPECT_FALSE(services::GetObserverServiceInstance());
  EXPECT_EQ(a->RefCountForTesting(), 1u);  // the registration was released
  bqCOMPtr<bqISimpleEnumerator> e;
  EXPECT_EQ(mObs->AddObserver(a, "t", false), bqresult(0x8046001E));
  EXPECT_EQ(mObs->RemoveObserver(a, "t"), bqresult(0x8046001E));
  EXPECT_EQ(mObs->NotifyObservers(nullptr, "t", nullptr), bqresult(0x8046001E));
  EXPECT_EQ(mObs->EnumerateObservers("t", getter_AddRefs(e)), bqresult(0x8046001E));
  EXPECT_EQ(mObs->UnmarkObserverScriptWrappers(), bqresult(0x8046001E));
  EXPECT_FALSE(mObs->HasObserversForTopic("t"));
  EXPECT_TRUE(mLog.empty());
}

uint32_t sProcessType = 0;
std::vector<std::string> sWarnings;

TEST_F(ObserverServiceTest, ContentProcessesRefuseMostHttpTopics) {
  ServicesHooks hooks = DefaultServicesHooks();
  hooks.currentProcessType = [] { return sProcessType; };
  hooks.logScriptWarning = [](const char* aMessage, const char* aCategory) {
    sWarnings.push_back(std::string(aCategory) + ": " + aMessage);
  };
  SetServicesHooks(hooks);
  RefPtr<RecordingObserver> a = Make("A");
  // With process type 2, topics starting with "http-on-" are refused unless the whole name is one
  // of the exceptions. So "http-on-stop-request" passes and "http-on-stop-request-x" does not,
  // while "http-onward" lacks the second hyphen and isn't covered. The row with type 0 must stay
  // last: its accepted registration creates an entry for "http-on-examine-response", and the first
  // row expects that topic to have none.
  struct {
    uint32_t mProcessType;
    const char* mTopic;
    bqresult mWant;
  } cases[] = {
      {2, "http-on-examine-response", bqresult(0x80004001)},
      {2, "http-on-opening-request", BQ_OK},
      {2, "http-on-stop-request", BQ_OK},
      {2, "http-on-resource-cache-response", BQ_OK},
      {2, "http-on-stop-request-x", bqresult(0x80004001)},
      {2, "http-onward", BQ_OK},
      {0, "http-on-examine-response", BQ_OK},
  };
  for (const auto& c : cases) {
    sProcessType = c.mProcessType;
    // The service remembers the process type, so without this reset the last row could still be
    // judged by the type 2 of the rows before it.
    services::detail::ResetProcessTypeCacheForTesting();
    sWarnings.clear();
    EXPECT_EQ(mObs->AddObserver(a, c.mTopic, false), c.mWant) << c.mTopic;
    if (c.mWant == BQ_OK) {
      EXPECT_TRUE(sWarnings.empty());
    } else {
      EXPECT_EQ(sWarnings, (std::vector<std::string>{
                               "chrome javascript: http-on-* observers only work in the parent "
                               "process"}));
      EXPECT_FALSE(mObs->HasObserversForTopic(c.mTopic));
    }
  }
}

// Owns the queued runnables, so they stay alive until the test runs them by hand.
std::vector<RefPtr<bqIRunnable>> sScriptRunners;
bool sScriptsBlocked = true;

TEST_F(ObserverServiceTest, NotifyWhenSafeForScriptWaitsForTheBlocker) {
  ServicesHooks hooks = DefaultServicesHooks();
  hooks.isSafeToRunScript = [] { return !sScriptsBlocked; };
  hooks.addScriptRunner = [](bqIRunnable* aRunnable) { sScriptRunners.emplace_back(aRunnable); };
  SetServicesHooks(hooks);
  RefPtr<RecordingObserver> a = Make("A");
  EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);

  sScriptsBlocked = true;
  bqObserverService::NotifyWhenSafeForScript(mObs, static_cast<bqIObserver*>(a.get()), "t",
                                             nullptr);
  // Passes an empty string, as opposed to the null above, to show that the queued notification
  // keeps the two apart.
  bqObserverService::NotifyWhenSafeForScript(mObs, nullptr, "t", u"");
  EXPECT_TRUE(mLog.empty());
  ASSERT_EQ(sScriptRunners.size(), 2u);
  EXPECT_EQ(sScriptRunners[0]->Run(), BQ_OK);
  EXPECT_EQ(a->mLastSubject, static_cast<bqIObserver*>(a.get()));
  EXPECT_TRUE(a->mLastDataWasNull);  // null data stays null, not empty
  EXPECT_EQ(sScriptRunners[1]->Run(), BQ_OK);
  EXPECT_FALSE(a->mLastDataWasNull);
  sScriptRunners.clear();

  sScriptsBlocked = false;
  bqObserverService::NotifyWhenSafeForScript(mObs, nullptr, "t", u"now");
  // Two entries come from the runners run by hand, and the third was logged directly because
  // script was no longer blocked.
  EXPECT_EQ(mLog.size(), 3u);
  EXPECT_EQ(a->mLastData, u"now");
}

std::vector<bqISupports*> sUnmarked;

TEST_F(ObserverServiceTest, UnmarkVisitsStrongObserversOnly) {
  ServicesHooks hooks = DefaultServicesHooks();
  hooks.unmarkGrayWrapper = [](bqISupports* aObserver) { sUnmarked.push_back(aObserver); };
  SetServicesHooks(hooks);
  RefPtr<RecordingObserver> strong = Make("strong"), weak = Make("weak");
  EXPECT_EQ(mObs->AddObserver(strong, "a", false), BQ_OK);
  EXPECT_EQ(mObs->AddObserver(weak, "b", true), BQ_OK);
  ASSERT_EQ(mObs->UnmarkObserverScriptWrappers(), BQ_OK);
  ASSERT_EQ(sUnmarked.size(), 1u);
  // The double cast gives the bqISupports address reached through bqIObserver, the one the hook is
  // expected to receive.
  EXPECT_EQ(sUnmarked[0], static_cast<bqISupports*>(static_cast<bqIObserver*>(strong.get())));
}

TEST_F(ObserverServiceTest, ClassIdQueryReachesTheConcreteService) {
  void* concrete = nullptr;
  ASSERT_EQ(mObs->QueryInterface(bqObserverService::kIID, &concrete), BQ_OK);
  // The query returns a void pointer, so casting it to the concrete class is valid only if the
  // service returned exactly that address. Casting back to the interface must lead to mObs again.
  EXPECT_EQ(static_cast<bqIObserverService*>(static_cast<bqObserverService*>(concrete)),
            mObs.get());
  // The query added a reference to a plain pointer, which nothing else would release.
  static_cast<bqObserverService*>(concrete)->Release();
}

using ObserverServiceDeathTest = ObserverServiceTest;

// Each statement runs in a child process, so unmarking the main thread doesn't affect the other
// tests. If the call returned instead of crashing, the child would survive and the expectation
// would fail. The doubled backslashes make the parentheses literal in the pattern.
TEST_F(ObserverServiceDeathTest, OffTheMainThreadStopsTheProcess) {
  RefPtr<RecordingObserver> a = Make("A");
  EXPECT_DEATH(
      {
        halvane::detail::UnmarkCurrentThreadAsMain();
        EXPECT_EQ(mObs->AddObserver(a, "t", false), BQ_OK);
      },
      "HLV_CRASH\\(Using observer service off the main thread!\\)");
  EXPECT_DEATH(
      {
        halvane::detail::UnmarkCurrentThreadAsMain();
        EXPECT_EQ(mObs->UnmarkObserverScriptWrappers(), BQ_OK);
      },
      "HLV_CRASH\\(Using observer service off the main thread!\\)");
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

std::vector<std::pair<std::string, bqIMemoryReporter*>>& ReporterCalls() {
  static std::vector<std::pair<std::string, bqIMemoryReporter*>> sCalls;
  return sCalls;
}

TEST_F(ServicesTest, TheServiceRegistersItsReporterWeaklyOnALaterTurn) {
  ReporterCalls().clear();
  // Starts from the hooks in force rather than the defaults, so only the two reporter hooks
  // differ.
  ServicesHooks hooks = GetServicesHooks();
  hooks.addWeakMemoryReporter = [](bqIMemoryReporter* aReporter) {
    ReporterCalls().push_back({"add", aReporter});
    return BQ_OK;
  };
  hooks.removeWeakMemoryReporter = [](bqIMemoryReporter* aReporter) {
    ReporterCalls().push_back({"remove", aReporter});
    return BQ_OK;
  };
  // Declared before the service, and therefore destroyed after it, so the recording hooks are
  // still in place when the service goes away.
  AutoSeamOverride guard(ServicesSeam(), hooks);
  RefPtr<bqObserverService> service;
  ASSERT_EQ(bqObserverService::Create(bqObserverService::kIID,
                                      reinterpret_cast<void**>(service.StartAssignment())),
            BQ_OK);
  EXPECT_TRUE(ReporterCalls().empty()) << "not while the service is being made";
  ProcessPendingMainThreadEvents();
  // The hooks receive the reporter base of the service, whose address may differ from that of the
  // service itself; this conversion gives the pointer to compare with.
  bqIMemoryReporter* face = service.get();
  // Other services of the test's process may register on the same turn.
  auto callsOfThisService = [&] {
    std::vector<std::string> calls;
    for (const auto& call : ReporterCalls()) {
      if (call.second == face) {
        calls.push_back(call.first);
      }
    }
    return calls;
  };
  EXPECT_EQ(callsOfThisService(), std::vector<std::string>{"add"});
  service->Shutdown();
  // A repeated shutdown must not unregister the reporter again, so the record holds a single
  // "remove".
  service->Shutdown();
  EXPECT_EQ(callsOfThisService(), (std::vector<std::string>{"add", "remove"}))
      << "unregistered once";
}

}  // namespace
}  // namespace halvane::testing
