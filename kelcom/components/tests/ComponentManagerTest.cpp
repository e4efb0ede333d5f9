/*
 * Exercises the process-wide component manager through its public calls: creating objects by class
 * ID, contract ID and module ID, registering factories at run time, refusing work during shutdown
 * and reporting memory. The fixture starts a manager before each body; a test then registers
 * factories that forward to plain functions and checks the result codes and objects that come
 * back. State reaches such a function through a raw closure pointer to the test's stack, so no
 * factory may run after its test body ends. Some bodies shut the manager down themselves, and the
 * base TearDown then does so a second time.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "extensions/permissions/PermissionManager.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/memory/tests/ReportCollector.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/ReentrantMonitor.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/BootstrapImpl.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/cookie/CookieNeighbours.h"

namespace halvane::testing {
namespace {

// The manager, observer service and category manager IDs belong to static classes, so tests look
// them up without registering them. kTestCID and kOtherCID are free for run-time registration.
constexpr bqCID kManagerCID = {
    0x91775d60, 0xd5dc, 0x11d2, {0x92, 0xfb, 0x00, 0xe0, 0x98, 0x05, 0x57, 0x0f}};
constexpr bqCID kObserverServiceCID = {
    0xd07f5195, 0xe3d1, 0x11d2, {0x8a, 0xcd, 0x00, 0x10, 0x5a, 0x1b, 0x88, 0x60}};
constexpr bqCID kCategoryManagerCID = {
    0x47f7902c, 0x2cc1, 0x4c14, {0x93, 0x57, 0x81, 0x51, 0x1b, 0x1f, 0xa5, 0xe5}};
constexpr bqCID kTestCID = {
    0x0e1c5a2b, 0x4f7d, 0x4c3a, {0x9b, 0x21, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0xa2}};
constexpr bqCID kOtherCID = {
    0x1f2d6b3c, 0x5a8e, 0x4d4b, {0xac, 0x32, 0x6e, 0x7f, 0x80, 0x91, 0xa2, 0xb3}};
constexpr char kTestContract[] = "@halvane/test/service;1";

class ComponentManagerTest : public ComponentsTest {
 protected:
  // The base goes first because it installs the hooks and resets the environment that InitManager
  // starts from. If InitManager fails its assertion here, GoogleTest skips the test body.
  void SetUp() override {
    ComponentsTest::SetUp();
    InitManager();
  }

  // Returns the factory because UnregisterFactory wants the same object back. A null aContract
  // registers the class ID alone. aClosure is kept as a raw pointer, so the caller's object must
  // outlive each creation. EXPECT is used since ASSERT cannot appear in a function that returns a
  // value.
  RefPtr<FunctionFactory> RegisterTestFactory(const bqCID& aCID, const char* aContract,
                                              FunctionFactory::Function aFunction,
                                              void* aClosure = nullptr) {
    RefPtr<FunctionFactory> factory = new FunctionFactory(aFunction, aClosure);
    EXPECT_EQ(BQ_OK, Manager()->RegisterFactory(aCID, nullptr, aContract, factory));
    return factory;
  }
};

TEST_F(ComponentManagerTest, CreatesByClassIDAndByContractID) {
  RegisterTestFactory(kTestCID, kTestContract, NewTestService);

  RefPtr<bqIObserver> byCID;
  ASSERT_EQ(BQ_OK, Manager()->CreateInstance(kTestCID, bqIObserver::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(byCID))));
  RefPtr<bqIObserver> byContract;
  ASSERT_EQ(BQ_OK, CallCreateInstance(kTestContract, getter_AddRefs(byContract)));
  ASSERT_TRUE(byCID && byContract);
  // Instances are new every time.
  EXPECT_NE(byCID.get(), byContract.get());

  // The static table: the category manager by contract ID, the manager by its own class ID.
  RefPtr<bqICategoryManager> categories;
  ASSERT_EQ(BQ_OK, CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(categories)));
  // GetSingleton gives the concrete class, so the cast turns it into the same interface pointer
  // that the service call returned before the two are compared.
  EXPECT_EQ(static_cast<bqICategoryManager*>(bqCategoryManager::GetSingleton()), categories.get());
  RefPtr<bqIServiceManager> self;
  ASSERT_EQ(BQ_OK, CallGetService(kManagerCID, bqIServiceManager::kIID,
                                  reinterpret_cast<void**>(getter_AddRefs(self))));
  EXPECT_EQ(static_cast<bqIServiceManager*>(Manager()), self.get());
  // The observer service is the process's one, by class ID too.
  RefPtr<bqIObserverService> obs;
  ASSERT_EQ(BQ_OK, CallGetService(kObserverServiceCID, bqIObserverService::kIID,
                                  reinterpret_cast<void**>(getter_AddRefs(obs))));
  EXPECT_EQ(services::GetObserverServiceInstance().get(), obs.get());
}

TEST_F(ComponentManagerTest, UnknownAndNullIDsFailWithTheirCodes) {
  // A non-null marker, so that the null check after the first call proves the manager cleared the
  // pointer on failure.
  void* result = reinterpret_cast<void*>(1);
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->CreateInstance(kOtherCID, bqISupports::kIID, &result));
  EXPECT_EQ(nullptr, result);
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED, Manager()->CreateInstanceByContractID(
                                                 "@halvane/nothing;1", bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->GetService(kOtherCID, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->GetServiceByContractID("@halvane/nothing;1", bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->GetClassObject(kOtherCID, bqIFactory::kIID, &result));
  // A contract ID of the registry whose component does not exist yet is unknown as well.
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->GetServiceByContractID("@halvane/network/oblivious-http-service;1", bqISupports::kIID,
                                              &result));
  bqCID* cid = nullptr;
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->ContractIDToCID("@halvane/nothing;1", &cid));
  EXPECT_EQ(nullptr, cid);

  // kOtherCID is not registered either, so getting ILLEGAL_VALUE instead of FACTORY_NOT_REGISTERED
  // shows that the null out pointer takes precedence over the failed lookup.
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            Manager()->CreateInstance(kOtherCID, bqISupports::kIID, nullptr));
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            Manager()->CreateInstanceByContractID(nullptr, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            Manager()->GetClassObjectByContractID(nullptr, bqIFactory::kIID, &result));
  bool registered = true;
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE, Manager()->IsContractIDRegistered(nullptr, &registered));
}

// Creates a service that blocks until the test lets it go, counting its runs.
struct SlowServiceState {
  // Guards mEntered and mRelease. The constructor and the test wait on this one monitor for
  // different flags, so each rechecks its own flag in a loop after waking.
  ReentrantMonitor mMonitor{"SlowServiceState"};
  bool mEntered = false;
  bool mRelease = false;
  // Atomic because the constructor counts its run before it enters the monitor.
  std::atomic<int> mRuns{0};
};

bqresult NewSlowService(void* aClosure, const bqIID& aIID, void** aResult) {
  auto* state = static_cast<SlowServiceState*>(aClosure);
  // Counted before blocking, so a second thread that wrongly got in here would be seen even while
  // the first is still held.
  ++state->mRuns;
  {
    ReentrantMonitorAutoEnter lock(state->mMonitor);
    state->mEntered = true;
    state->mMonitor.NotifyAll();
    while (!state->mRelease) {
      // Wait gives up the monitor while it sleeps, which is what lets the test enter it and set
      // mRelease.
      lock.Wait();
    }
  }
  // Passes null, not aClosure: NewTestService takes its closure for a string log, and a
  // SlowServiceState must not be read as one.
  return NewTestService(nullptr, aIID, aResult);
}

// One thread's request and its outcome. mResult starts as a failure, so a thread that never made
// its call cannot pass the BQ_OK check.
struct ServiceRequest {
  bqresult mResult = BQ_ERROR_FAILURE;
  RefPtr<bqIObserver> mService;
  std::atomic<bool> mCalling{false};
};

void RequestService(void* aArg) {
  auto* request = static_cast<ServiceRequest*>(aArg);
  // Set before the call, because the call may not return until the test releases the constructor,
  // and the test does that only after seeing this flag. Setting it afterwards could leave both
  // sides waiting for each other.
  request->mCalling = true;
  request->mResult = CallGetService(kTestContract, getter_AddRefs(request->mService));
}

KTThread* StartThread(ServiceRequest* aRequest) {
  // Joinable, so the test can wait for the thread before reading the request, which lives on the
  // test's stack.
  return KT_CreateThread(KT_USER_THREAD, RequestService, aRequest, KT_PRIORITY_NORMAL,
                         KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
}

// Holds the first thread inside the constructor, starts a second request, then releases the
// constructor. Both requests must end with one object from one run.
TEST_F(ComponentManagerTest, ServiceIsCreatedOnceWhenTwoThreadsAskAtOnce) {
  SlowServiceState state;
  RegisterTestFactory(kTestCID, kTestContract, NewSlowService, &state);

  ServiceRequest first;
  ServiceRequest second;
  KTThread* firstThread = StartThread(&first);
  ASSERT_TRUE(firstThread);
  {
    // Waits until the constructor has been entered, which fixes which request comes first before
    // the second thread starts.
    ReentrantMonitorAutoEnter lock(state.mMonitor);
    while (!state.mEntered) {
      lock.Wait();
    }
  }
  // The first thread is inside the constructor; the second asks while it is.
  KTThread* secondThread = StartThread(&second);
  ASSERT_TRUE(secondThread);
  // Spins until the second thread is about to make its call. It may not have reached the manager
  // yet, but whether it arrives during the construction or after it, one run is the expected
  // count.
  while (!second.mCalling) {
  }
  {
    // The flag changes under the monitor so that the constructor cannot check it, miss the
    // notification and then sleep for good.
    ReentrantMonitorAutoEnter lock(state.mMonitor);
    state.mRelease = true;
    state.mMonitor.NotifyAll();
  }
  // mResult and mService are plain fields written by the threads; joining both makes them safe to
  // read below.
  KT_JoinThread(firstThread);
  KT_JoinThread(secondThread);

  EXPECT_EQ(BQ_OK, first.mResult);
  EXPECT_EQ(BQ_OK, second.mResult);
  ASSERT_TRUE(first.mService);
  EXPECT_EQ(first.mService.get(), second.mService.get());
  EXPECT_EQ(1, state.mRuns.load());

  // Later callers get the stored object without another run.
  RefPtr<bqIObserver> later;
  ASSERT_EQ(BQ_OK, CallGetService(kTestContract, getter_AddRefs(later)));
  EXPECT_EQ(first.mService.get(), later.get());
  EXPECT_EQ(1, state.mRuns.load());
}

// Records what the nested request got. mInnerResult starts as BQ_OK, so the error expected later
// can only come from that call. A plain counter is enough because everything runs on one thread.
struct ReentrantState {
  bqresult mInnerResult = BQ_OK;
  void* mInnerObject = nullptr;
  int mRuns = 0;
};

bqresult NewServiceAskingForItself(void* aClosure, const bqIID& aIID, void** aResult) {
  auto* state = static_cast<ReentrantState*>(aClosure);
  ++state->mRuns;
  // Made while the outer GetService for the same class ID is still on this thread's stack. Waiting
  // for that creation could never end, as this thread is the one doing it, so an error is
  // expected. The factory ignores it and finishes its own object.
  state->mInnerResult = CallGetService(kTestCID, bqISupports::kIID, &state->mInnerObject);
  return NewTestService(nullptr, aIID, aResult);
}

TEST_F(ComponentManagerTest, ReentrantServiceCreationIsRefusedInsideAndSucceedsOutside) {
  ReentrantState state;
  // No contract ID: both the outer and the nested request go by class ID.
  RegisterTestFactory(kTestCID, nullptr, NewServiceAskingForItself, &state);
  RefPtr<bqIObserver> service;
  EXPECT_EQ(BQ_OK, Manager()->GetService(kTestCID, bqIObserver::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(service))));
  EXPECT_TRUE(service);
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, state.mInnerResult);
  EXPECT_EQ(nullptr, state.mInnerObject);
  // A count of one shows that the nested request was refused without running the factory again.
  EXPECT_EQ(1, state.mRuns);
}

// Claims success but hands back no object, to check that callers are not given BQ_OK with a null
// pointer.
bqresult SucceedWithoutObject(void*, const bqIID&, void** aResult) {
  *aResult = nullptr;
  return BQ_OK;
}

bqresult FailToCreate(void*, const bqIID&, void** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_OUT_OF_MEMORY;
}

TEST_F(ComponentManagerTest, CreationOutcomesReachTheCaller) {
  RegisterTestFactory(kTestCID, kTestContract, SucceedWithoutObject);
  RegisterTestFactory(kOtherCID, "@halvane/test/failing;1", FailToCreate);
  void* result = nullptr;
  // The factory's BQ_OK with a null object is turned into SERVICE_NOT_AVAILABLE, for an instance
  // and for a service alike. A factory's own error, such as OUT_OF_MEMORY below, passes through
  // unchanged.
  EXPECT_EQ(BQ_ERROR_SERVICE_NOT_AVAILABLE,
            Manager()->CreateInstance(kTestCID, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_SERVICE_NOT_AVAILABLE,
            Manager()->GetServiceByContractID(kTestContract, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_OUT_OF_MEMORY, Manager()->GetService(kOtherCID, bqISupports::kIID, &result));
  // Neither left a pending record behind: asking again runs the factory again.
  EXPECT_EQ(BQ_ERROR_OUT_OF_MEMORY, Manager()->GetService(kOtherCID, bqISupports::kIID, &result));
  EXPECT_EQ(nullptr, result);
}

TEST_F(ComponentManagerTest, IsServiceInstantiatedFollowsTheFirstGetService) {
  RegisterTestFactory(kTestCID, kTestContract, NewTestService);
  // Starts as the opposite of the expected answer, so the false below must have been written by
  // the call.
  bool instantiated = true;
  EXPECT_EQ(BQ_OK, Manager()->IsServiceInstantiated(kTestCID, bqIObserver::kIID, &instantiated));
  EXPECT_FALSE(instantiated);
  RefPtr<bqIObserver> service;
  // Created through the contract ID but later also queried by class ID; both names lead to the
  // same stored service.
  ASSERT_EQ(BQ_OK, CallGetService(kTestContract, getter_AddRefs(service)));
  EXPECT_EQ(BQ_OK, Manager()->IsServiceInstantiatedByContractID(kTestContract, bqIObserver::kIID,
                                                                &instantiated));
  EXPECT_TRUE(instantiated);
  // Asked for an interface it does not have: false, with the query's failure.
  EXPECT_EQ(BQ_NOINTERFACE,
            Manager()->IsServiceInstantiated(kTestCID, bqIFactory::kIID, &instantiated));
  EXPECT_FALSE(instantiated);
}

TEST_F(ComponentManagerTest, RegistrationRules) {
  RefPtr<FunctionFactory> factory = RegisterTestFactory(kTestCID, kTestContract, NewTestService);
  // A second registration of the class, or one of a static class of this process, is refused.
  RefPtr<FunctionFactory> other = new FunctionFactory(NewTestService, nullptr);
  // The class ID alone decides: a different factory and no contract ID still do not make room for
  // a second registration.
  EXPECT_EQ(BQ_ERROR_FACTORY_EXISTS, Manager()->RegisterFactory(kTestCID, nullptr, nullptr, other));
  EXPECT_EQ(BQ_ERROR_FACTORY_EXISTS,
            Manager()->RegisterFactory(kObserverServiceCID, nullptr, nullptr, other));

  bool registered = false;
  EXPECT_EQ(BQ_OK, Manager()->IsCIDRegistered(kTestCID, &registered));
  EXPECT_TRUE(registered);
  bqCID* cid = nullptr;
  ASSERT_EQ(BQ_OK, Manager()->ContractIDToCID(kTestContract, &cid));
  EXPECT_TRUE(cid->Equals(kTestCID));
  // ContractIDToCID hands back an allocated copy that the caller owns and releases with free.
  free(cid);

  // Unregistering with another factory object changes nothing.
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED, Manager()->UnregisterFactory(kTestCID, other));
  EXPECT_EQ(BQ_OK, Manager()->IsContractIDRegistered(kTestContract, &registered));
  EXPECT_TRUE(registered);
  // The right one removes the class; its contract ID no longer counts as registered.
  EXPECT_EQ(BQ_OK, Manager()->UnregisterFactory(kTestCID, factory));
  EXPECT_EQ(BQ_OK, Manager()->IsCIDRegistered(kTestCID, &registered));
  EXPECT_FALSE(registered);
  EXPECT_EQ(BQ_OK, Manager()->IsContractIDRegistered(kTestContract, &registered));
  EXPECT_FALSE(registered);
  // Pointing a contract ID at a class that has no registration fails.
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            Manager()->RegisterFactory(kOtherCID, nullptr, "@halvane/test/x;1", nullptr));
  // With neither a factory nor a contract ID there is nothing to register, so the arguments
  // themselves are refused before the unknown class matters.
  EXPECT_EQ(BQ_ERROR_ILLEGAL_VALUE,
            Manager()->RegisterFactory(kOtherCID, nullptr, nullptr, nullptr));
}

TEST_F(ComponentManagerTest, RunTimeRegistrationOverridesAndRestoresAStaticContract) {
  RefPtr<bqICategoryManager> original;
  ASSERT_EQ(BQ_OK, CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(original)));

  // Redirects only the contract ID. The static class keeps its own class ID, which is what the
  // later call uses to claim the contract back.
  RegisterTestFactory(kTestCID, BQ_CATEGORYMANAGER_CONTRACTID, NewTestService);
  RefPtr<bqIObserver> replacement;
  EXPECT_EQ(BQ_OK, CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(replacement)));
  EXPECT_TRUE(replacement);
  bqTArray<bqCString> contracts;
  EXPECT_EQ(Manager()->GetContractIDs(contracts), BQ_OK);
  // Counts exact matches over the whole list; listing both the static and the run-time entry would
  // give 2.
  uint32_t seen = 0;
  for (const bqCString& contract : contracts) {
    seen += contract.EqualsLiteral(BQ_CATEGORYMANAGER_CONTRACTID) ? 1 : 0;
  }
  EXPECT_EQ(1u, seen) << "the overridden static contract is listed once, as the run-time one";

  // Without a factory, the static class ID takes its contract back.
  EXPECT_EQ(BQ_OK, Manager()->RegisterFactory(kCategoryManagerCID, nullptr,
                                              BQ_CATEGORYMANAGER_CONTRACTID, nullptr));
  RefPtr<bqICategoryManager> again;
  EXPECT_EQ(BQ_OK, CallGetService(BQ_CATEGORYMANAGER_CONTRACTID, getter_AddRefs(again)));
  // The same object as at the start: overriding the contract did not make the manager build a
  // second category manager.
  EXPECT_EQ(original.get(), again.get());
}

TEST_F(ComponentManagerTest, ShuttingDownRefusesInstancesAndServices) {
  RegisterTestFactory(kTestCID, kTestContract, NewTestService);
  // Raises only the flag and leaves the manager running, so the refusals below come from the flag
  // and not from a missing manager or registration.
  components::SetKelcomShuttingDown(true);
  void* result = nullptr;
  bool instantiated = false;
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, Manager()->CreateInstance(kTestCID, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_UNEXPECTED,
            Manager()->CreateInstanceByContractID(kTestContract, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, Manager()->GetService(kTestCID, bqISupports::kIID, &result));
  EXPECT_EQ(BQ_ERROR_UNEXPECTED,
            Manager()->IsServiceInstantiated(kTestCID, bqISupports::kIID, &instantiated));
  // Class objects and the registrar ignore the flag.
  RefPtr<bqIFactory> factory;
  EXPECT_EQ(BQ_OK, Manager()->GetClassObject(kTestCID, bqIFactory::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(factory))));
  // Cleared before TearDown, whose ShutdownManager resets the flag only after ShutdownGlobal has
  // run.
  components::SetKelcomShuttingDown(false);
}

TEST_F(ComponentManagerTest, ServiceByModuleIDReachesEveryActiveModule) {
  // The directory service answers only once start-up has made it, the storage service once
  // start-up has set SQLite up.
  bqDirectoryService::Create();
  // The cycle-collected services (the variant, the array) are freed by this thread's collector.
  (void)bqCycleCollector_init();  // always true
  bqCycleCollector_startThread();
  // Never deleted, so its destructor does not run and SQLite stays set up for the rest of the
  // process, even if this test is repeated.
  static AutoSQLiteLifetime* sSQLite = new AutoSQLiteLifetime();
  (void)sSQLite;
  // The permission manager starts its database thread, which needs the thread manager.
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  // The resource handler is made over the process's archives, which start-up opens.
  net::ArchiveProtocolHooks archives = net::GetArchiveProtocolHooks();
  // Replaces one entry in the hooks just fetched and leaves the rest as they were. Type 0 gets a
  // jar URI; other types get an empty string, still with BQ_OK.
  archives.archiveURIString = [](int aType, bqACString& aURI) {
    aURI.AssignChars(aType == 0 ? "jar:file:///C:/gre/omni.ja!/" : "");
    return BQ_OK;
  };
  AutoSeamOverride<net::ArchiveProtocolHooks> archiveRoots(net::ArchiveProtocolSeam(), archives);
  // The cookie service needs the third-party utility, which stands behind a seam in this build.
  halvane::net::CookieHooks cookieHooks = halvane::net::GetCookieHooks();
  cookieHooks.getThirdPartyUtil = [] { return BQ_OK; };
  halvane::AutoSeamOverride<halvane::net::CookieHooks> thirdPartyUtil(halvane::net::CookieSeam(),
                                                                      cookieHooks);
  // No built-in module is overridable yet; a non-overridable one is reached directly.
  const auto modules = components::StaticComponents::Modules();
  // EXPECT lets the loop go on to the remaining modules after a failure. Each pass drops its own
  // reference, so the loop holds no service by the time ShutdownManager runs.
  for (const components::StaticModule& module : modules) {
    RefPtr<bqISupports> service;
    EXPECT_EQ(BQ_OK, CallGetServiceByModuleID(module.ID(), bqISupports::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(service))));
    EXPECT_TRUE(service);
  }
  void* result = nullptr;
  // The module count is used as an ID that no module has, to check the far end of the range.
  EXPECT_EQ(BQ_ERROR_FACTORY_NOT_REGISTERED,
            CallGetServiceByModuleID(uint16_t(modules.size()), bqISupports::kIID, &result));
  ShutdownManager();  // drops the services before the collector frees them
  permissions::PermissionManager::ResetInstanceForTesting();
  detail::ResetAsyncShutdownForTesting();  // drops the manager's shutdown blocker
  // The fixture's TearDown does not touch threads, the collector or the directory service, so what
  // this test started by hand it also stops by hand.
  bqThreadManager& threads = bqThreadManager::get();
  threads.Shutdown();
  threads.FinishMainThread();
  threads.DropMainThread();
  threads.ResetForTesting();
  bqCycleCollector_shutdown(false);
  bqDirectoryService::Shutdown();
}

TEST_F(ComponentManagerTest, AccessFunctionsFailBeforeTheManagerExists) {
  // Undoes the start made in SetUp, leaving the access functions with no manager to ask.
  ShutdownManager();
  bqresult error = BQ_OK;
  RefPtr<bqIObserver> service = do_GetService(kTestContract, &error).As<bqIObserver>();
  EXPECT_FALSE(service);
  EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, error);

  // Fits each access function to one signature so a single loop can check them all. The lambdas
  // capture nothing, as conversion to a function pointer requires, and so use only namespace-level
  // constants.
  struct Case {
    const char* mName;
    bqresult (*mCall)(void** aResult, bqresult* aError);
  };
  const Case cases[] = {
      {"CreateInstanceByCID",
       [](void** r, bqresult* e) { return do_CreateInstance(kTestCID, e)(bqISupports::kIID, r); }},
      {"CreateInstanceByContractID",
       [](void** r, bqresult* e) {
         return do_CreateInstance(kTestContract, e)(bqISupports::kIID, r);
       }},
      {"GetClassObject",
       [](void** r, bqresult* e) {
         return do_GetClassObject(kTestContract, e)(bqIFactory::kIID, r);
       }},
      {"GetServiceByCID",
       [](void** r, bqresult* e) { return do_GetService(kTestCID, e)(bqISupports::kIID, r); }},
      {"GetServiceByModuleID",
       [](void** r, bqresult* e) {
         return GetServiceByModuleIDHelper(0, e)(bqISupports::kIID, r);
       }},
      {"CallGetService",
       [](void** r, bqresult*) { return CallGetService(kTestCID, bqISupports::kIID, r); }},
      {"CallCreateInstance",
       [](void** r, bqresult*) {
         return CallCreateInstanceByContractID(kTestContract, bqISupports::kIID, r);
       }},
      {"BQ_GetServiceManager",
       [](void** r, bqresult*) {
         return BQ_GetServiceManager(reinterpret_cast<bqIServiceManager**>(r));
       }},
      {"BQ_GetComponentRegistrar",
       [](void** r, bqresult*) {
         return BQ_GetComponentRegistrar(reinterpret_cast<bqIComponentRegistrar**>(r));
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a non-null marker and a success code, so the null checked below shows
    // that the function cleared the pointer itself.
    void* result = reinterpret_cast<void*>(1);
    bqresult stored = BQ_OK;
    EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, c.mCall(&result, &stored)) << c.mName;
    EXPECT_EQ(nullptr, result) << c.mName;
  }
  EXPECT_EQ(nullptr, components::ComponentManagerRaw());
  EXPECT_EQ(nullptr, components::ServiceManagerRaw());

  // A factory works without any manager.
  RefPtr<bqIFactory> factory = new GenericFactory(
      [](const bqIID& aIID, void** aResult) { return NewTestService(nullptr, aIID, aResult); });
  // The factory is passed in directly, so no class or contract lookup is needed.
  RefPtr<bqIObserver> created = do_CreateInstance(factory.get(), &error).As<bqIObserver>();
  EXPECT_TRUE(created);
  EXPECT_EQ(BQ_OK, error);
}

TEST_F(ComponentManagerTest, ComponentESModulesAndManifestLocations) {
  RefPtr<bqIUTF8StringEnumerator> modules;
  ASSERT_EQ(BQ_OK, Manager()->GetComponentESModules(getter_AddRefs(modules)));
  bool more = true;
  EXPECT_EQ(BQ_OK, modules->HasMore(&more));
  EXPECT_FALSE(more) << "no script component is built in yet";
  // Init in the parent process made the (empty) manifest list.
  RefPtr<bqIArray> locations;
  EXPECT_EQ(BQ_OK, Manager()->GetManifestLocations(getter_AddRefs(locations)));
  // The process type is changed between shutdown and start so that the new manager comes up with
  // it. The next SetUp replaces the whole environment, so the value does not leak into other
  // tests.
  ShutdownManager();
  Env().mProcessType = 5;  // GPU: no manifests at all
  InitManager();
  EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, Manager()->GetManifestLocations(getter_AddRefs(locations)));
  EXPECT_FALSE(Manager()->ScriptComponentsAllowed());
}

TEST_F(ComponentManagerTest, ReportsItsTablesAndEntriesAsHeap) {
  RefPtr<ReportCollector> before = new ReportCollector();
  ASSERT_EQ(Manager()->CollectReports(before, nullptr, false), BQ_OK);
  ASSERT_EQ(before->mReports.size(), 1u);
  EXPECT_EQ(before->mReports[0].mPath, "explicit/kelcom/component-manager");
  EXPECT_EQ(before->mReports[0].mKind, bqIMemoryReporter::KIND_HEAP);
  EXPECT_EQ(before->mReports[0].mUnits, bqIMemoryReporter::UNITS_BYTES);
  // Each run-time registration adds its entry, its table slots and its contract ID's buffer.
  std::vector<RefPtr<FunctionFactory>> factories;
  for (uint8_t i = 0; i < 40; ++i) {
    bqCID cid = kOtherCID;
    // Changing the last byte gives 40 distinct class IDs. The values 0 to 39 also never equal the
    // original 0xb3 (179), so kOtherCID itself stays unregistered.
    cid.m3[7] = i;
    const std::string contract = "@halvane/test/reported-" + std::to_string(i) + ";1";
    // The null function is never called because no object is created from these classes; only the
    // bookkeeping is measured.
    factories.push_back(RegisterTestFactory(cid, contract.c_str(), nullptr));
  }
  RefPtr<ReportCollector> after = new ReportCollector();
  ASSERT_EQ(Manager()->CollectReports(after, nullptr, false), BQ_OK);
  // A lower bound, not an exact size, since table growth and string buffers vary. It counts only
  // the class IDs: at 16 bytes each, 40 registrations must add at least 640 bytes.
  EXPECT_GE(after->Amount("explicit/kelcom/component-manager"),
            before->Amount("explicit/kelcom/component-manager") + 40 * int64_t(sizeof(bqCID)));
  bqCOMPtr<bqIMemoryReporter> face;
  EXPECT_EQ(Manager()->QueryInterface(bqIMemoryReporter::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(face))),
            BQ_OK);
}

}  // namespace
}  // namespace halvane::testing
