/*
 * Starts and stops the whole component runtime inside the test process and checks what its phases
 * did. Replacement hooks and a topic observer append names to one shared list, and the order of
 * that list is the main evidence. The fixture installs the hooks and writes a chrome manifest into
 * a scratch directory; a test adds an archive if it needs one, calls Start, uses a service and
 * shuts down on the same thread. Start-ups with a corrupt archive run in child processes, because
 * a failed start is not undone. The allocator test at the end needs no runtime.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "intl/hyphenation/HyphenDictionaryManager.h"
#include "intl/hyphenation/HyphenationCompiler.h"
#include "intl/idna/DomainNames.h"
#include "intl/strres/bqIStringBundle.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/chrome/bqIChromeRegistry.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/memory/tests/ReportCollector.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/SharedThreadPool.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/MemoryPressure.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/PrefsModule.h"

namespace halvane::testing {
namespace {

// The list has no lock, so entries must be added on the main thread. That is why the worker tests
// below dispatch a runnable that records instead of recording from the worker.
std::vector<std::string>& Events() {
  static std::vector<std::string> sEvents;
  return sEvents;
}
void Record(const char* aEvent) { Events().push_back(aEvent); }

// Begins with the default hooks, so those not replaced here keep their normal behaviour. The
// replaced ones only record: the cycle collector, for one, is not really started or shut down
// unless a test puts its default hooks back.
KelcomStartupHooks RecordingHooks() {
  KelcomStartupHooks hooks = DefaultKelcomStartupHooks();
  hooks.refcountLoggingInit = [] { Record("refcount-logging-init"); };
  hooks.refcountLoggingTerm = [] { Record("refcount-logging-term"); };
  hooks.setUpMainMessageLoop = [] { Record("message-loop"); };
  hooks.deleteMainMessageLoop = [] { Record("delete-message-loop"); };
  hooks.cycleCollectorStartup = [] { Record("cc-startup"); };
  // Uses two names so that a test can tell from the list whether shutdown asked for a collection.
  hooks.cycleCollectorShutdown = [](bool aCollect) {
    Record(aCollect ? "cc-shutdown-collect" : "cc-shutdown");
  };
  hooks.setIcuMemoryFunctions = [](IcuAllocFn, IcuReallocFn, IcuFreeFn) {
    Record("icu-hooks");
    // Answers success although no allocation functions were installed, so start-up carries on.
    return true;
  };
  hooks.createStartupCache = [] { Record("startup-cache"); };
  hooks.hangMonitorStartup = [] { Record("hang-monitor"); };
  hooks.shutdownLayersIPC = [] { Record("layers-ipc"); };
  hooks.releaseScriptExecutionManager = [] { Record("release-script-execution"); };
  hooks.deleteStartupCache = [] { Record("delete-startup-cache"); };
  hooks.shutdownTaskController = [] { Record("task-controller"); };
  return hooks;
}

// Records the shutdown topics it sees, with whether the subject was the service manager.
class TopicRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    std::string event = std::string("topic:") + aTopic;
    bqCOMPtr<bqIServiceManager> manager;
    if (aSubject && BQ_SUCCEEDED(BQ_GetServiceManager(getter_AddRefs(manager)))) {
      // Pointers to different interfaces of one object may differ in value. Only the bqISupports
      // pointers that QueryInterface returns identify the object, so both sides are asked for
      // theirs before the comparison.
      bqCOMPtr<bqISupports> a;
      bqCOMPtr<bqISupports> b;
      EXPECT_EQ(
          aSubject->QueryInterface(bqISupports::kIID, reinterpret_cast<void**>(getter_AddRefs(a))),
          BQ_OK);
      EXPECT_EQ(
          manager->QueryInterface(bqISupports::kIID, reinterpret_cast<void**>(getter_AddRefs(b))),
          BQ_OK);
      if (a == b) {
        event += " (service manager)";
      }
    }
    // The topic is recorded before the runnable below is posted, so the posted event must come
    // later in the list.
    Events().push_back(event);
    if (!strcmp(aTopic, "kelcom-shutdown")) {
      // Work posted while shutting down still runs before the main thread is let go.
      EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("PostedDuringShutdown",
                                                         [] { Record("posted-during-shutdown"); })),
                BQ_OK);
    }
    return BQ_OK;
  }

 private:
  // Private, so that an instance can only live on the heap and go away with its last reference.
  ~TopicRecorder() = default;
};
BQ_IMPL_ISUPPORTS(TopicRecorder, bqIObserver)

class KelcomStartupTest : public ScratchDirTest {
 public:
  // Hooks and manifest must be in place before Start. The manifest points into omni.ja, but the
  // archive itself is not written here: tests that need it write mArchive, and the others start
  // without one.
  void SetUp() override {
    ScratchDirTest::SetUp();
    Events().clear();
    SetKelcomStartupHooks(RecordingHooks());
    mArchive = MakeZip({{"chrome/global/a.js", "// a", true}, {"chrome/global/b.css", "b"}});
    // Maps both the content and the skin of the package "global" to the same archive directory.
    // Only the content line carries contentaccessible=yes.
    Write("chrome.manifest", "content global jar:" + FileURL("omni.ja") +
                                 "!/chrome/global/ contentaccessible=yes\n"
                                 "skin global classic/1.0 jar:" +
                                 FileURL("omni.ja") + "!/chrome/global/\n");
  }
  void TearDown() override {
    // Only a completed shutdown can be undone; a failed start leaves its state to the process.
    if (mStarted && KelcomMainThreadEventsAreDoomed()) {
      halvane::detail::ResetKelcomForTesting();
    }
    // The hooks are process-wide, so the defaults go back for whichever test runs next.
    SetKelcomStartupHooks(DefaultKelcomStartupHooks());
    SetServicesHooks(DefaultServicesHooks());
    ScratchDirTest::TearDown();
  }

  // Sets mStarted before the call, so TearDown also considers a start that failed. Its check for
  // doomed events then decides whether there is a completed shutdown to reset.
  bqresult Start(bqIServiceManager** aManager = nullptr) {
    mStarted = true;
    return BQ_InitKelcom(aManager, FileFor(Root()), nullptr);
  }

  // Gives the first position of an event. With the list {"a", "b"}, "b" gives 1, while "c" fails
  // the test and gives 2, the list's size. Callers only compare the result and must not index with
  // it.
  size_t IndexOf(const std::string& aEvent) const {
    const std::vector<std::string>& events = Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] == aEvent) {
        return i;
      }
    }
    ADD_FAILURE() << "no event " << aEvent;
    return events.size();
  }

  std::string mArchive;
  bool mStarted = false;
};

TEST_F(KelcomStartupTest, StartsAndShutsDownThroughThePhasesInOrder) {
  Write("omni.ja", mArchive);
  // This is handed back to BQ_ShutdownKelcom below; the other tests pass null there.
  bqIServiceManager* manager = nullptr;
  ASSERT_EQ(Start(&manager), BQ_OK);
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(BQ_IsMainThread());
  EXPECT_TRUE(Omnijar::GetReader(Omnijar::ZRE));
  EXPECT_TRUE(Omnijar::IsUnified());
  // Instantiation makes sources, scopes and scripts in the script core and function objects.
  const js::frontend::StencilInstantiationHooks& instantiation =
      js::frontend::GetStencilInstantiationHooks();
  // The defaults are the functions in force while the script core has not filled them in. Start-up
  // must have replaced them, and after shutdown they must be back.
  const js::frontend::StencilInstantiationHooks& waiting =
      js::frontend::StencilInstantiationSeam().Defaults();
  EXPECT_NE(instantiation.createSourceObject, waiting.createSourceObject);
  EXPECT_NE(instantiation.createScope, waiting.createScope);
  EXPECT_NE(instantiation.createScript, waiting.createScript);
  EXPECT_NE(instantiation.createFunction, waiting.createFunction);

  bqCOMPtr<bqIObserverService> obs = GetObserverServiceInstance();
  ASSERT_TRUE(obs);
  RefPtr<TopicRecorder> recorder = new TopicRecorder();
  for (const char* topic : {"kelcom-will-shutdown", "kelcom-shutdown", "kelcom-shutdown-threads"}) {
    ASSERT_EQ(obs->AddObserver(recorder, topic, false), BQ_OK);
  }
  // Drops the test's reference, which would otherwise keep the service alive beyond shutdown.
  obs = nullptr;

  // No event loop is turned between these dispatches and the shutdown call, so it is shutdown
  // itself that runs them, and it must do so before it announces kelcom-will-shutdown.
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_EQ(DispatchToMainThread(NewRunnableFunction(name, [name] { Record(name); })), BQ_OK);
  }

  EXPECT_EQ(BQ_ShutdownKelcom(manager), BQ_OK);
  EXPECT_EQ(js::frontend::GetStencilInstantiationHooks().createScript,
            js::frontend::StencilInstantiationSeam().Defaults().createScript);

  // Not a complete list: other events may fall between these, as posted-during-shutdown does. The
  // plain "cc-shutdown" means that no collection was asked for, which holds only while
  // HLV_CC_RUN_DURING_SHUTDOWN is unset.
  const std::vector<std::string> kInOrder = {
      "refcount-logging-init",
      "message-loop",
      "cc-startup",
      "icu-hooks",
      "startup-cache",
      "hang-monitor",
      "first",
      "second",
      "third",
      "topic:kelcom-will-shutdown",
      "topic:kelcom-shutdown (service manager)",
      "layers-ipc",
      "topic:kelcom-shutdown-threads",
      "release-script-execution",
      "cc-shutdown",
      "delete-startup-cache",
      "delete-message-loop",
      "task-controller",
      "refcount-logging-term",
  };
  size_t last = 0;
  for (const std::string& event : kInOrder) {
    // Each position must not lie before the previous one: if cc-startup were at 2 and icu-hooks at
    // 1, then 1 >= 2 fails. A missing event gives the list's size, so the events after it are
    // reported as out of order too.
    const size_t at = IndexOf(event);
    EXPECT_GE(at, last) << event << " out of order";
    last = at;
  }
  EXPECT_EQ(Events().back(), "refcount-logging-term");
  // Checked as a range, since the exact turn in which shutdown runs the posted work is not fixed.
  const size_t posted = IndexOf("posted-during-shutdown");
  EXPECT_GT(posted, IndexOf("topic:kelcom-shutdown (service manager)"));
  EXPECT_LT(posted, IndexOf("release-script-execution"));

  // Everything is gone: the archives, the caches, the component manager.
  EXPECT_FALSE(Omnijar::IsInitialized());
  EXPECT_FALSE(Omnijar::GetReader(Omnijar::ZRE));
  EXPECT_FALSE(GetObserverServiceInstance());
  bqCOMPtr<bqIServiceManager> after;
  // After shutdown the service manager is refused with its own error code, so late callers can
  // tell this from other failures.
  EXPECT_EQ(BQ_GetServiceManager(getter_AddRefs(after)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(KelcomMainThreadEventsAreDoomed());
}

TEST_F(KelcomStartupTest, MainThreadEventsAreTaskControllerTasks) {
  ASSERT_EQ(Start(), BQ_OK);
  TaskController* controller = TaskController::Get();
  ASSERT_NE(controller, nullptr);
  const uint32_t before = controller->PendingMainThreadTaskCount();
  bool ran = false;
  ASSERT_EQ(DispatchToMainThread(NewRunnableFunction("Turn", [&ran] { ran = true; })), BQ_OK);
  // The task has not run yet, because this thread has not turned its event loop since the
  // dispatch. The count therefore rises by exactly one.
  EXPECT_EQ(controller->PendingMainThreadTaskCount(), before + 1);
  bool processed = false;
  // Loops on the flag because other tasks may be ahead in the queue. The runnable writes to a
  // local by reference, so it has to run before the test returns.
  while (!ran) {
    ASSERT_EQ(MainThreadObject()->ProcessNextEvent(true, &processed), BQ_OK);
  }
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

// Neither the worker nor the pool is shut down by the test. Shutdown must let their queued work
// finish and then run the replies that this work posts back to the main thread.
TEST_F(KelcomStartupTest, WorkerThreadsAreShutDownAndTheirRepliesRun) {
  ASSERT_EQ(Start(), BQ_OK);
  bqCOMPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqDependentCString("Worker"), getter_AddRefs(worker)), BQ_OK);
  ASSERT_EQ(worker->Dispatch(NewRunnableFunction("Work",
                                                 [] {
                                                   EXPECT_EQ(
                                                       DispatchToMainThread(NewRunnableFunction(
                                                           "Reply", [] { Record("reply"); })),
                                                       BQ_OK);
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // Only the reference goes; ending the thread is left to BQ_ShutdownKelcom.
  worker = nullptr;
  // A shared pool made after start-up is shut down with the other threads.
  RefPtr<SharedThreadPool> pool = SharedThreadPool::Get(bqDependentCString("StartupTestPool"));
  ASSERT_EQ(pool->Dispatch(
                NewRunnableFunction("PoolWork",
                                    [] {
                                      EXPECT_EQ(DispatchToMainThread(NewRunnableFunction(
                                                    "PoolReply", [] { Record("pool-reply"); })),
                                                BQ_OK);
                                    }),
                bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  pool = nullptr;
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  // Both replies must come before script execution is released. Their order to each other depends
  // on two independent threads, so it is not checked.
  EXPECT_LT(IndexOf("reply"), IndexOf("release-script-execution"));
  EXPECT_LT(IndexOf("pool-reply"), IndexOf("release-script-execution"));
}

TEST_F(KelcomStartupTest, MemoryPressureReachesObserversOnTheMainThread) {
  ASSERT_EQ(Start(), BQ_OK);
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  ASSERT_TRUE(service);
  RefPtr<TopicRecorder> recorder = new TopicRecorder();
  ASSERT_EQ(service->AddObserver(recorder, "memory-pressure", false), BQ_OK);
  bqCOMPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqDependentCString("Watcher"), getter_AddRefs(worker)), BQ_OK);
  // A plain bool is enough: the worker only passes the reference on, and the flag is written and
  // read on the main thread.
  bool turned = false;
  ASSERT_EQ(worker->Dispatch(
                NewRunnableFunction("ReportPressure",
                                    [&turned] {
                                      // Set before the dispatch, so the pressure is already
                                      // pending when the "Turn" event reaches the main thread.
                                      SetPendingMemoryPressure(MemoryPressureState::LowMemory);
                                      EXPECT_EQ(DispatchToMainThread(NewRunnableFunction(
                                                    "Turn", [&turned] { turned = true; })),
                                                BQ_OK);
                                    }),
                bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  EXPECT_TRUE(SpinEventLoopUntil("memory pressure", [&] { return turned; }));
  // The pressure was set before that turn's event came; the next turn reports it at its start.
  bool next = false;
  EXPECT_EQ(DispatchToMainThread(NewRunnableFunction("Next", [&next] { next = true; })), BQ_OK);
  EXPECT_TRUE(SpinEventLoopUntil("next turn", [&] { return next; }));
  IndexOf("topic:memory-pressure");  // fails the test when the topic never came
  EXPECT_EQ(service->RemoveObserver(recorder, "memory-pressure"), BQ_OK);
  service = nullptr;
  worker = nullptr;
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

// Start-up gives the domain-name conversion the IDN service's judgement: a safe label is shown
// in Unicode, a Cyrillic look-alike under a Latin top-level domain stays in its ASCII form; after
// shutdown every label is shown in ASCII again.
TEST_F(KelcomStartupTest, HostsAreShownAsTheIDNServiceJudges) {
  // Turns a failed conversion into the word "refused", so that it shows up as a readable mismatch
  // instead of an empty string.
  auto display = [](const char* aHost) {
    bqCString source(aHost), shown, ascii;
    return BQ_SUCCEEDED(domain_to_display_and_ascii(&source, &shown, &ascii))
               ? std::string(shown.Data(), shown.Length())
               : std::string("refused");
  };
  ASSERT_EQ(Start(), BQ_OK);
  // The literal is split because a hex escape takes in as many hex digits as follow: joined, the
  // "c" of "cher" would become part of \xBC.
  EXPECT_EQ(display("xn--bcher-kva.de"), "b\xC3\xBC" "cher.de");
  // The input is the Cyrillic letters U+0430, U+0440 and U+0435 in UTF-8, which look like the
  // Latin word "ape".
  EXPECT_EQ(display("\xD0\xB0\xD1\x80\xD0\xB5.com"), "xn--80ak6a.com");
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  // The same host as in the first check, now without the service's judgement, so it stays in
  // ASCII.
  EXPECT_EQ(display("xn--bcher-kva.de"), "xn--bcher-kva.de");
}

// The directory service asks the providers listed in "kelcom-directory-providers"; entries whose
// service cannot be had are skipped.
class CategoryDirectoryProvider final : public bqIDirectoryServiceProvider {
  BQ_DECL_ISUPPORTS
 public:
  explicit CategoryDirectoryProvider(bqIFile* aDirectory) : mDirectory(aDirectory) {}
  // Answers a single key. Failure for any other key means "not mine", which leaves the lookup free
  // to try elsewhere.
  bqresult GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) override {
    if (strcmp(aKey, "CategoryTestD") != 0) {
      return BQ_ERROR_FAILURE;
    }
    *aPersistent = true;
    // Hands out a clone, so a caller that changes its file object does not change the provider's
    // directory.
    return mDirectory->Clone(aResult);
  }

 private:
  ~CategoryDirectoryProvider() = default;
  bqCOMPtr<bqIFile> mDirectory;
};
BQ_IMPL_ISUPPORTS(CategoryDirectoryProvider, bqIDirectoryServiceProvider)

class CategoryProviderFactory final : public bqIFactory {
  BQ_DECL_ISUPPORTS
 public:
  explicit CategoryProviderFactory(bqIFile* aDirectory) : mDirectory(aDirectory) {}
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    // The local reference keeps the new provider alive during QueryInterface. If the interface is
    // refused, the provider is freed on return; otherwise the caller's reference holds it.
    RefPtr<CategoryDirectoryProvider> provider = new CategoryDirectoryProvider(mDirectory);
    return provider->QueryInterface(aIID, aResult);
  }

 private:
  ~CategoryProviderFactory() = default;
  bqCOMPtr<bqIFile> mDirectory;
};
BQ_IMPL_ISUPPORTS(CategoryProviderFactory, bqIFactory)

TEST_F(KelcomStartupTest, DirectoryProvidersFromTheCategoryAreAsked) {
  ASSERT_EQ(Start(), BQ_OK);
  bqCOMPtr<bqIFile> directory = FileFor(Root());
  constexpr bqCID kProviderCID = {
      0x3d0c6a1e, 0x7b52, 0x4f0e, {0x91, 0x3a, 0x2c, 0x44, 0x5e, 0x6f, 0x70, 0x81}};
  RefPtr<bqIFactory> factory = new CategoryProviderFactory(directory);
  ASSERT_EQ(bqComponentManager::gComponentManager->RegisterFactory(
                kProviderCID, nullptr, "@halvane/test/category-dir-provider;1", factory),
            BQ_OK);
  bqCString old;
  // No factory is registered for the contract of "absent", so its service cannot be created. That
  // entry must not keep the provider of "present" from being registered.
  for (const auto& [entry, contract] :
       {std::pair{"absent", "@halvane/test/no-such-provider;1"},
        std::pair{"present", "@halvane/test/category-dir-provider;1"}}) {
    ASSERT_EQ(bqCategoryManager::GetSingleton()->AddCategoryEntry(
                  bqDependentCString("kelcom-directory-providers"), bqDependentCString(entry),
                  bqDependentCString(contract), false, true, old),
              BQ_OK);
  }
  bqCOMPtr<bqIFile> found;
  // Asks once before registration: adding category entries alone does not make the providers
  // known, so the later success must come from RegisterDirectoryCategoryProviders.
  EXPECT_NE(bqDirectoryService::gService->Get("CategoryTestD", BQ_GET_IID(bqIFile),
                                              reinterpret_cast<void**>(getter_AddRefs(found))),
            BQ_OK);
  RegisterDirectoryCategoryProviders();
  ASSERT_EQ(bqDirectoryService::gService->Get("CategoryTestD", BQ_GET_IID(bqIFile),
                                              reinterpret_cast<void**>(getter_AddRefs(found))),
            BQ_OK);
  bool same = false;
  // Compares the paths through Equals, because the provider returns a clone and the pointers
  // differ.
  ASSERT_EQ(found->Equals(directory, &same), BQ_OK);
  EXPECT_TRUE(same);
  ASSERT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

TEST_F(KelcomStartupTest, MinimalStartup) {
  // Set by hand because this variant does not go through Start; without it TearDown would skip the
  // reset.
  mStarted = true;
  ASSERT_EQ(BQ_InitMinimalKelcom(), BQ_OK);
  bqCOMPtr<bqIServiceManager> manager;
  EXPECT_EQ(BQ_GetServiceManager(getter_AddRefs(manager)), BQ_OK);
  manager = nullptr;
  // No archives, no directory service, no category services in this variant.
  EXPECT_FALSE(Omnijar::IsInitialized());
  EXPECT_EQ(bqDirectoryService::gService, nullptr);
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

TEST_F(KelcomStartupTest, SecondStartFails) {
  ASSERT_EQ(Start(), BQ_OK);
  // Calls the function directly for the second time. The refusal must leave the first start
  // intact, which the successful shutdown below confirms.
  EXPECT_EQ(BQ_InitKelcom(nullptr, FileFor(Root()), nullptr), BQ_ERROR_FAILURE);
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

// Without omni.ja the archive layer still counts as initialized, but it has no reader. Callers
// therefore have to check GetReader for null and not rely on IsInitialized.
TEST_F(KelcomStartupTest, MissingArchiveIsNoError) {
  ASSERT_EQ(Start(), BQ_OK);
  EXPECT_TRUE(Omnijar::IsInitialized());
  EXPECT_FALSE(Omnijar::GetReader(Omnijar::ZRE));
  EXPECT_TRUE(Omnijar::IsUnified());
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

TEST_F(KelcomStartupTest, ChromeManifestsReachTheRegistry) {
  Write("omni.ja", mArchive);
  ASSERT_EQ(Start(), BQ_OK);
  bqCOMPtr<bqIChromeRegistry> registry = GetChromeRegistryInstance();
  ASSERT_TRUE(registry);
  const struct {
    const char* mChrome;
    const char* mEntry;
  } kCases[] = {
      {"chrome://global/content/a.js", "chrome/global/a.js"},
      {"chrome://global/skin/b.css", "chrome/global/b.css"},
  };
  for (const auto& c : kCases) {
    bqCOMPtr<bqIURI> chromeURI;
    ASSERT_EQ(BQ_NewURI(getter_AddRefs(chromeURI), bqDependentCString(c.mChrome)), BQ_OK);
    bqCOMPtr<bqIURI> resolved;
    ASSERT_EQ(registry->ConvertChromeURL(chromeURI, getter_AddRefs(resolved)), BQ_OK) << c.mChrome;
    bqCString spec;
    EXPECT_EQ(resolved->GetSpec(spec), BQ_OK);
    EXPECT_EQ(Narrow(spec), "jar:" + FileURL("omni.ja") + "!/" + c.mEntry);
  }
  bqCOMPtr<bqIURI> chromeURI;
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(chromeURI), bqDependentCString("chrome://global/content/")),
            BQ_OK);
  bool allowed = false;
  // The answer comes from contentaccessible=yes on the manifest's content line.
  EXPECT_EQ(registry->AllowContentToAccess(chromeURI, &allowed), BQ_OK);
  EXPECT_TRUE(allowed);

  // Once the caches are shut down every getter answers null, even for a cached service.
  ShutdownServiceCaches();
  // The test still holds the registry here, so the object is alive. The null comes from the closed
  // cache, not from the object's destruction.
  EXPECT_FALSE(GetChromeRegistryInstance());
  EXPECT_FALSE(GetObserverServiceInstance());
  registry = nullptr;
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

// The string-bundle service reads chrome locale files out of the archive, and localized
// preference values come from it.
TEST_F(KelcomStartupTest, StringBundlesServeChromeLocalesAndLocalizedPrefs) {
  // Replaces the manifest from SetUp as well as adding an archive; both must be written before
  // Start reads them.
  Write("omni.ja", MakeZip({{"chrome/locale/app.properties", "greeting=Hallo\n"}}));
  Write("chrome.manifest",
        "locale global en-US jar:" + FileURL("omni.ja") + "!/chrome/locale/\n");
  ASSERT_EQ(Start(), BQ_OK);
  bqresult rv = BQ_OK;
  bqCOMPtr<bqIStringBundleService> service =
      do_GetService("@halvane/intl/stringbundle;1", &rv).As<bqIStringBundleService>();
  ASSERT_TRUE(service) << std::hex << uint32_t(rv);
  bqCOMPtr<bqIStringBundle> bundle;
  ASSERT_EQ(service->CreateBundle("chrome://global/locale/app.properties", getter_AddRefs(bundle)),
            BQ_OK);
  bqString value;
  ASSERT_EQ(bundle->GetStringFromName("greeting", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(bqString(u"Hallo")));
  // Empties the string, so the second check cannot pass on the value left by the first.
  value.Truncate();
  // Makes the same lookup through the hook that preferences use, which start-up must have
  // connected to the string-bundle service.
  EXPECT_EQ(GetPrefsStringBundleHooks().getStringFromName(
                bqCString("chrome://global/locale/app.properties"), bqCString("greeting"), value),
            BQ_OK);
  EXPECT_TRUE(value.EqualsString(bqString(u"Hallo")));
  bundle = nullptr;
  service = nullptr;
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

// Hyphenation dictionaries are found in the archive and then in the engine's "hyphenation"
// directory, the later one replacing the earlier for a locale; archive tables are used in place
// and one above 16 MiB is refused.
TEST_F(KelcomStartupTest, HyphenationDictionariesAreDiscoveredInOrder) {
  const char kPatterns[] = "UTF-8\nLEFTHYPHENMIN 1\nRIGHTHYPHENMIN 1\n1a1\n1b1\n";
  // The size leaves out the literal's terminating null, which is not part of the pattern text.
  std::optional<std::vector<uint8_t>> compiled = hyphenation::CompileBuffer(
      reinterpret_cast<const uint8_t*>(kPatterns), sizeof(kPatterns) - 1, false);
  ASSERT_TRUE(compiled);
  const std::string table(compiled->begin(), compiled->end());
  std::string huge = table;
  // One byte over the limit, with a compiled table at the front and zeros as padding, so the size
  // is what the refusal is about.
  huge.resize(hyphenation::kMaxDictionarySize + 1, '\0');
  Write("omni.ja", MakeZip({{"hyphenation/hyph_de.hyf", table},
                            {"hyphenation/hyph_fr.hyf", table},
                            {"hyphenation/hyph_xx.hyf", huge}}));
  // German now exists twice, as a compiled table in the archive and as pattern source in the
  // directory. The directory is searched later, so its file must win; French exists only in the
  // archive.
  Write("hyphenation/hyph_de.dic", kPatterns);
  ASSERT_EQ(Start(), BQ_OK);
  hyphenation::HyphenDictionaryManager* manager = hyphenation::HyphenDictionaryManager::Instance();
  EXPECT_EQ(manager->DictionaryFor("de"), FileURL("hyphenation/hyph_de.dic"));
  EXPECT_EQ(manager->DictionaryFor("fr"), "jar:" + FileURL("omni.ja") + "!/hyphenation/hyph_fr.hyf");
  RefPtr<hyphenation::WordHyphenator> french = manager->HyphenatorFor("fr");
  ASSERT_TRUE(french);
  // The two kinds show where the tables live: French reads the archive's bytes in place, while the
  // loose German file is reached through a shared handle.
  EXPECT_EQ(french->DictionaryKind(), hyphenation::WordHyphenator::Kind::ArchiveBytes);
  RefPtr<hyphenation::WordHyphenator> german = manager->HyphenatorFor("de");
  ASSERT_TRUE(german);
  EXPECT_EQ(german->DictionaryKind(), hyphenation::WordHyphenator::Kind::SharedHandle);
  EXPECT_FALSE(manager->HyphenatorFor("xx")) << "above 16 MiB";
  // The hyphenators are released before the manager and the runtime go, since the French one works
  // on bytes that belong to the archive.
  french = nullptr;
  german = nullptr;
  hyphenation::HyphenDictionaryManager::Shutdown();
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

TEST_F(KelcomStartupTest, CorruptArchiveFailsTheParentStartup) {
  // A zip's central directory stands at its end, so the first half of the file lacks it and cannot
  // be opened as an archive.
  Write("omni.ja", mArchive.substr(0, mArchive.size() / 2));
  // In a child of the test, since a failed start-up leaves what it did in place.
  EXPECT_EXIT(exit(BQ_InitKelcom(nullptr, FileFor(Root()), nullptr) == BQ_ERROR_OMNIJAR_CORRUPT &&
                           Omnijar::IsInitialized()
                       ? 0
                       : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(KelcomStartupTest, CorruptArchiveStopsTheApplicationWithTheMessage) {
  Write("omni.ja", "a corrupt archive: these bytes are no zip");
  mStarted = true;
  // The pattern between the two parts accepts any text, line breaks included, so other output may
  // stand between the message and the crash line.
  EXPECT_DEATH(HandleOmnijarCorrupt(BQ_InitKelcom(nullptr, FileFor(Root()), nullptr)),
               "The installation seems to be corrupt.\nPlease check your hardware and disk "
               "setup\nand/or re-install.\n(.|\n)*HLV_CRASH\\(BQ_ERROR_OMNIJAR_CORRUPT\\)");
}

TEST_F(KelcomStartupTest, CorruptArchiveStopsAChildProcess) {
  Write("omni.ja", "a corrupt archive: these bytes are no zip");
  ServicesHooks services = DefaultServicesHooks();
  // Makes start-up take this process for a child. In that case a corrupt archive stops the process
  // inside BQ_InitKelcom, where the parent case returns an error. TearDown puts the default hooks
  // back.
  services.currentProcessType = [] { return uint32_t(2); };
  SetServicesHooks(services);
  mStarted = true;
  EXPECT_DEATH((void)BQ_InitKelcom(nullptr, FileFor(Root()), nullptr),
               "HLV_CRASH\\(Omnijar::Init\\(\\)\\)");
}

TEST_F(KelcomStartupTest, ShutdownOffTheMainThreadStops) {
  ASSERT_EQ(Start(), BQ_OK);
  // The main-thread mark is removed only in the death test's child. The parent keeps its own, so
  // the shutdown after it still succeeds.
  EXPECT_DEATH(
      {
        halvane::detail::UnmarkCurrentThreadAsMain();
        EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
      },
      "HLV_CRASH\\(Shutdown on wrong thread\\)");
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

TEST_F(KelcomStartupTest, EmptyCollectDuringShutdownVariableCounts) {
  ASSERT_EQ(Start(), BQ_OK);
  // The value is empty but the variable exists, and existing is what counts.
  setenv("HLV_CC_RUN_DURING_SHUTDOWN", "", 1);
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  // Removed again because the environment outlives the test, and the phase-order test expects a
  // shutdown without a collection.
  unsetenv("HLV_CC_RUN_DURING_SHUTDOWN");
  EXPECT_NE(std::find(Events().begin(), Events().end(), "cc-shutdown-collect"), Events().end());
}

// Two of these that hold each other are garbage only the cycle collector can free.
class CyclicHolder final : public bqISupports {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  // The counter is held by address and must outlive the object, which may be freed as late as
  // shutdown.
  explicit CyclicHolder(int* aDestroyed) : mDestroyed(aDestroyed) {}
  RefPtr<CyclicHolder> mOther;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    // Tells the collector the object's reference count and the one reference it holds. With two
    // objects in a ring, each has a count of 1, and the other's edge accounts for it. No reference
    // from outside remains, so both are garbage.
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      CyclicHolder* self = Self(aObject);
      aCallback.DescribeCountedNode(uint32_t(self->mRefCnt.get()), "CyclicHolder");
      CycleCollectionNoteChild(aCallback, self->mOther.get(), "mOther");
      return BQ_OK;
    }
    // Breaks the ring by dropping this object's reference to the other.
    void Unlink(void* aObject) override { Self(aObject)->mOther = nullptr; }
    const char* ClassName() override { return "CyclicHolder"; }
    // The destructor is private, but a nested class has access to it.
    void DeleteCollectable(void* aObject) override { delete Self(aObject); }
    static CyclicHolder* Self(void* aObject) {
      // The void pointer stands for the object's bqISupports part, so it is cast to that first. A
      // direct cast to CyclicHolder would skip any adjustment between the two.
      return static_cast<CyclicHolder*>(static_cast<bqISupports*>(aObject));
    }
  };
  static Participant sParticipant;

 private:
  ~CyclicHolder() { ++*mDestroyed; }
  int* mDestroyed;
};
CyclicHolder::Participant CyclicHolder::sParticipant;
BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(CyclicHolder, CyclicHolder::sParticipant,
                                                    bqISupports)

TEST_F(KelcomStartupTest, ShutdownRunsACollectionWhenAsked) {
  // Puts the real cycle collector back over the recording hooks, otherwise no collection could
  // happen. This has to be set before Start, which calls the start-up hooks.
  KelcomStartupHooks hooks = RecordingHooks();
  const KelcomStartupHooks defaults = DefaultKelcomStartupHooks();
  hooks.cycleCollectorInit = defaults.cycleCollectorInit;
  hooks.cycleCollectorStartup = defaults.cycleCollectorStartup;
  hooks.cycleCollectorShutdown = defaults.cycleCollectorShutdown;
  SetKelcomStartupHooks(hooks);
  ASSERT_EQ(Start(), BQ_OK);
  int destroyed = 0;
  {
    // Inside the block each object has two references, the local and the other's member. When the
    // locals go, the count falls from 2 to 1 and never reaches zero by itself.
    RefPtr<CyclicHolder> a = new CyclicHolder(&destroyed);
    RefPtr<CyclicHolder> b = new CyclicHolder(&destroyed);
    a->mOther = b;
    b->mOther = a;
  }
  setenv("HLV_CC_RUN_DURING_SHUTDOWN", "1", 1);
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  unsetenv("HLV_CC_RUN_DURING_SHUTDOWN");
  // Both destructors must have run during shutdown, as nothing else could free the pair.
  EXPECT_EQ(destroyed, 2);
}

TEST_F(KelcomStartupTest, StartUpRegistersTheCountingAllocatorReporters) {
  ASSERT_EQ(Start(), BQ_OK);
  {
    bqCOMPtr<bqIMemoryReporterManager> manager;
    ASSERT_EQ(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                         bqIMemoryReporterManager::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(manager))),
              BQ_OK);
    // The block around this releases the manager and the collector before shutdown.
    RefPtr<testing::ReportCollector> reports = new testing::ReportCollector();
    ASSERT_EQ(manager->GetReports(reports, nullptr, reports, nullptr, false), BQ_OK);
    // Waits for the finish signal, since the reports need not be complete when GetReports returns.
    ASSERT_TRUE(SpinEventLoopUntil("test", [&] { return reports->mFinished == 1; }));
    for (const char* path : {"explicit/icu", "explicit/media/libogg"}) {
      EXPECT_TRUE(reports->Has(path)) << path;
    }
    EXPECT_EQ(reports->WithPath("explicit/icu")[0].mKind, bqIMemoryReporter::KIND_HEAP);
  }
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
}

TEST(CountingAllocators, TrackTheBytesHeld) {
  // The counters cover the whole process, so the checks use the difference from this starting
  // value.
  const int64_t ogg = OggAllocatedBytes();
  void* a = OggCountingMalloc(100);
  void* b = OggCountingCalloc(10, 30);
  // 100 + 10 * 30 = 400 bytes were asked for. It is a lower bound, which leaves room for an
  // allocator that hands out larger blocks.
  EXPECT_GE(OggAllocatedBytes() - ogg, 400);
  a = OggCountingRealloc(a, 1000);
  // The first block is now 1000 bytes in place of 100, and with the other 300 that makes 1300. If
  // the old size were not subtracted, the exact check after the frees would fail.
  EXPECT_GE(OggAllocatedBytes() - ogg, 1300);
  OggCountingFree(b);
  // A reallocation to zero bytes that gives null frees the block.
  if (!OggCountingRealloc(a, 0)) {
    EXPECT_EQ(OggAllocatedBytes(), ogg);
  } else {
    ADD_FAILURE() << "this allocator keeps zero-byte blocks";
  }
  // Freeing null must leave the counter alone.
  OggCountingFree(nullptr);
  EXPECT_EQ(OggAllocatedBytes(), ogg);

  const int64_t icu = IcuAllocatedBytes();
  void* c = IcuCountingAlloc(nullptr, 64);
  c = IcuCountingRealloc(nullptr, c, 640);
  EXPECT_GE(IcuAllocatedBytes() - icu, 640);
  IcuCountingFree(nullptr, c);
  EXPECT_EQ(IcuAllocatedBytes(), icu);
  // Shrinking to nothing frees the block; it is no out-of-memory stop.
  void* d = IcuCountingAlloc(nullptr, 32);
  // Either answer is accepted here: a returned block is freed by the test, and null means that the
  // old one is already released. In both cases the counter must return to its start.
  if (void* e = IcuCountingRealloc(nullptr, d, 0)) {
    IcuCountingFree(nullptr, e);
  }
  EXPECT_EQ(IcuAllocatedBytes(), icu);
}

}  // namespace
}  // namespace halvane::testing
