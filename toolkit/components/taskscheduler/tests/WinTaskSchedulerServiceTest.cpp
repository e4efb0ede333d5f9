// The task scheduler service against an in-memory Task Scheduler registered as a COM class, and
// without one, as on this host.
#include <gtest/gtest.h>

#include <memory>

#include "kelcom/components/StaticComponents.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/ole32.h"
#include "toolkit/components/taskscheduler/WinTaskSchedulerService.h"
#include "toolkit/components/taskscheduler/tests/FakeTaskScheduler.h"

namespace halvane {
namespace {

class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// Runs during static initialisation, before the tests start, so logging is set up ahead of the
// first one. GoogleTest owns and deletes the environment.
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

using testing::FakeTaskScheduler;

// A void string is distinct from an empty one; the service has to reject it as an invalid
// argument.
bqString Void() {
  bqString text;
  text.SetVoid(true);
  return text;
}

// Copies by length, so the text can be compared with standard strings and u"" literals in the
// expectations.
std::u16string Std(const bqAString& aText) {
  return std::u16string(aText.BeginReading(), aText.Length());
}

// Gives each test an initialised COM apartment and a fresh service, but no scheduler. Tests that
// need one use WithScheduler.
class TaskSchedulerService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(WinTaskSchedulerService::Create(bqIWinTaskSchedulerService::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(mService))),
              BQ_OK);
  }
  void TearDown() override {
    // The service goes before COM is shut down, so that nothing it might still hold is released
    // afterwards.
    mService = nullptr;
    CoUninitialize();
  }

  bqCOMPtr<bqIWinTaskSchedulerService> mService;
  const bqString mRoot{u"\\"};
};

class WithScheduler : public TaskSchedulerService {
 protected:
  void SetUp() override {
    TaskSchedulerService::SetUp();
    mScheduler = std::make_unique<FakeTaskScheduler>();  // registration needs COM
  }
  void TearDown() override {
    // Every object the service obtained was released on its way out.
    EXPECT_EQ(mScheduler->Calls().mLiveObjects, 0);
    // Destroying the fake revokes its class registration, which has to happen while COM is still
    // initialised, hence before the base TearDown.
    mScheduler = nullptr;
    TaskSchedulerService::TearDown();
  }
  std::unique_ptr<FakeTaskScheduler> mScheduler;
};

TEST_F(WithScheduler, RegistersReadsAndDeletesTasks) {
  const bqString name(u"Update task"), xml(FakeTaskScheduler::TaskXml(u"a.exe").c_str());
  // The last argument allows an update. It is false here, which is enough because the name is new.
  ASSERT_EQ(mService->RegisterTask(mRoot, name, xml, false), BQ_OK);
  EXPECT_EQ(mScheduler->Calls().mConnects, 1);
  EXPECT_TRUE(mScheduler->Calls().mConnectArgsEmpty);

  bqString read;
  ASSERT_EQ(mService->GetTaskXML(mRoot, name, read), BQ_OK);
  EXPECT_EQ(Std(read), Std(xml));

  // An existing task needs the update flag.
  const bqString newer(FakeTaskScheduler::TaskXml(u"b.exe").c_str());
  // The refused call must leave the stored XML alone; it also adds its flags to the record checked
  // below.
  EXPECT_EQ(mService->RegisterTask(mRoot, name, newer, false), BQ_ERROR_FILE_ALREADY_EXISTS);
  ASSERT_EQ(mService->RegisterTask(mRoot, name, newer, true), BQ_OK);
  ASSERT_EQ(mService->GetTaskXML(mRoot, name, read), BQ_OK);
  EXPECT_EQ(Std(read), Std(newer));
  // One entry for each of the three registrations: 2 for the two without update, including the
  // refused one, and 6 for the one with update, which adds the 4 of TASK_UPDATE to the 2 of
  // TASK_CREATE.
  EXPECT_EQ(mScheduler->Calls().mRegisterFlags, (std::vector<LONG>{2, 2, 6}));
  for (TASK_LOGON_TYPE type : mScheduler->Calls().mLogonTypes) {
    EXPECT_EQ(type, TASK_LOGON_INTERACTIVE_TOKEN);
  }

  ASSERT_EQ(mService->DeleteTask(mRoot, name), BQ_OK);
  // The second deletion finds no such name, which must come back as an error and not as silent
  // success.
  EXPECT_EQ(mService->DeleteTask(mRoot, name), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mService->GetTaskXML(mRoot, name, read), BQ_ERROR_FILE_NOT_FOUND);
  // Each call connected afresh.
  EXPECT_EQ(mScheduler->Calls().mConnects, 8);
}

// Follows a folder from creation to deletion, with visible and hidden tasks inside it.
TEST_F(WithScheduler, FoldersAndTheirTasks) {
  const bqString folder(u"Vendor"), path(u"\\Vendor");
  ASSERT_EQ(mService->CreateFolder(mRoot, folder), BQ_OK);
  EXPECT_EQ(mService->CreateFolder(mRoot, folder), BQ_ERROR_FILE_ALREADY_EXISTS);

  const bqString xml(FakeTaskScheduler::TaskXml(u"a.exe").c_str());
  ASSERT_EQ(mService->RegisterTask(path, bqString(u"one"), xml, false), BQ_OK);
  ASSERT_EQ(mService->RegisterTask(path, bqString(u"two"), xml, false), BQ_OK);
  // Written straight into the tree, because RegisterTask never sets mHidden and would also refuse
  // "<Task/>" for its missing closing tag.
  mScheduler->Root().mFolders[u"Vendor"]->mTasks[u"three"] = {u"<Task/>", /* hidden */ true};

  bqTArray<bqString> names;
  // An entry from before the call, which shows whether the service empties the array or appends to
  // it.
  names.AppendElement(bqString(u"stale"));
  ASSERT_EQ(mService->GetFolderTasks(path, names), BQ_OK);
  ASSERT_EQ(names.Length(), 3u);  // hidden tasks included, the old contents cleared
  // The order is that of the fake's sorted map, so "three" comes before "two" although it was
  // added last.
  EXPECT_EQ(Std(names[0]), u"one");
  EXPECT_EQ(Std(names[1]), u"three");
  EXPECT_EQ(Std(names[2]), u"two");
  EXPECT_EQ(mScheduler->Calls().mEnumFlags, (std::vector<LONG>{TASK_ENUM_HIDDEN}));

  // The folder still holds three tasks. Once the loop below has deleted them, hidden one included,
  // the same call succeeds.
  EXPECT_EQ(mService->DeleteFolder(mRoot, folder), BQ_ERROR_FILE_DIR_NOT_EMPTY);
  for (const char16_t* task : {u"one", u"two", u"three"}) {
    ASSERT_EQ(mService->DeleteTask(path, bqString(task)), BQ_OK);
  }
  ASSERT_EQ(mService->DeleteFolder(mRoot, folder), BQ_OK);
  EXPECT_EQ(mService->DeleteFolder(mRoot, folder), BQ_ERROR_FILE_NOT_FOUND);
}

// The path lookup fails before any task or subfolder is touched, so CreateFolder must report the
// missing parent and not create it.
TEST_F(WithScheduler, MissingFoldersAreNotFound) {
  const bqString missing(u"\\Nowhere");
  bqString xml;
  bqTArray<bqString> names;
  EXPECT_EQ(mService->GetTaskXML(missing, bqString(u"t"), xml), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mService->GetFolderTasks(missing, names), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mService->DeleteTask(missing, bqString(u"t")), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mService->CreateFolder(missing, bqString(u"sub")), BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(WithScheduler, ValidationReportsTheSchedulersVerdict) {
  // Starts at a value that is neither S_OK nor the malformed code, so each expectation proves that
  // the service wrote the result.
  int32_t verdict = -1;
  ASSERT_EQ(mService->ValidateTaskDefinition(bqString(FakeTaskScheduler::TaskXml(u"a.exe").c_str()),
                                             &verdict),
            BQ_OK);
  EXPECT_EQ(verdict, S_OK);
  // A rejected definition is still a successful call: BQ_OK says that the scheduler was asked, and
  // the verdict carries its answer.
  ASSERT_EQ(mService->ValidateTaskDefinition(bqString(u"<Task><Actions>"), &verdict), BQ_OK);
  EXPECT_EQ(verdict, testing::kFakeMalformedXml);
  // One entry per validation, each with TASK_VALIDATE_ONLY alone. The failed registration further
  // down comes after this check and so is not in the list.
  EXPECT_EQ(mScheduler->Calls().mRegisterFlags, (std::vector<LONG>{1, 1}));
  // Validation registers nothing.
  EXPECT_TRUE(mScheduler->Root().mTasks.empty());
  // A task document that fails validation is not registered either.
  EXPECT_EQ(mService->RegisterTask(mRoot, bqString(u"bad"), bqString(u"<Task"), false),
            BQ_ERROR_FAILURE);
}

// Passes a void string in one position at a time, with the other arguments usable, so each failure
// can only come from that position.
TEST_F(WithScheduler, MissingArgumentsAreInvalid) {
  const bqString name(u"t"), xml(FakeTaskScheduler::TaskXml(u"a.exe").c_str());
  bqString out;
  bqTArray<bqString> names;
  int32_t verdict = 0;
  EXPECT_EQ(mService->RegisterTask(Void(), name, xml, false), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->RegisterTask(mRoot, Void(), xml, false), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->RegisterTask(mRoot, name, Void(), false), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->ValidateTaskDefinition(Void(), &verdict), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->GetTaskXML(mRoot, Void(), out), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->DeleteTask(Void(), name), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->GetFolderTasks(Void(), names), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->CreateFolder(mRoot, Void()), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->DeleteFolder(Void(), name), BQ_ERROR_INVALID_ARG);
  // None of the calls above reached Connect, so the arguments are checked before the scheduler is
  // contacted.
  EXPECT_EQ(mScheduler->Calls().mConnects, 0);
}

// This host has no Task Scheduler: the class is not registered and every call fails.
TEST_F(TaskSchedulerService, WithoutTheSchedulerEveryCallFails) {
  // No argument is void, so the failures below cannot come from the argument check.
  const bqString name(u"t"), xml(u"<Task/>");
  bqString out;
  bqTArray<bqString> names;
  int32_t verdict = 0;
  EXPECT_EQ(mService->RegisterTask(mRoot, name, xml, true), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->ValidateTaskDefinition(xml, &verdict), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->GetTaskXML(mRoot, name, out), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->DeleteTask(mRoot, name), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->GetFolderTasks(mRoot, names), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->CreateFolder(mRoot, name), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->DeleteFolder(mRoot, name), BQ_ERROR_FAILURE);
}

// Uses the plain fixture, so a lookup that went through the scheduler would fail here.
TEST_F(TaskSchedulerService, CurrentUserSidNeedsNoScheduler) {
  bqString sid;
  ASSERT_EQ(mService->GetCurrentUserSid(sid), BQ_OK);
  // Only the start that string SIDs share is checked, since the rest depends on the account
  // running the test. The length is printed on failure.
  EXPECT_TRUE(Std(sid).starts_with(u"S-1-")) << sid.Length();
}

// Creates the service through its contract ID instead of the class's own Create, which proves that
// the component table leads to it. There is no fixture, so this test does not initialise COM
// itself.
TEST(TaskSchedulerComponent, ComesFromTheStaticComponentTable) {
  using halvane::components::StaticComponents;
  StaticComponents::FillProcessSelectorTable(0);
  const auto* module =
      StaticComponents::LookupContractID(bqDependentCString(BQ_WINTASKSCHEDULERSERVICE_CONTRACTID));
  // Has to stop the test on failure, because the module is dereferenced next.
  ASSERT_NE(module, nullptr);
  bqCOMPtr<bqIWinTaskSchedulerService> service;
  EXPECT_EQ(
      StaticComponents::CreateInstanceForModule(module->ID(), bqIWinTaskSchedulerService::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(service))),
      BQ_OK);
  EXPECT_NE(service, nullptr);
}

}  // namespace
}  // namespace halvane
