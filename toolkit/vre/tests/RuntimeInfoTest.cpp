// The runtime information component: its interfaces, the values of the parent and of content
// processes, the refusals of the other processes, the crash-reporting members and the flags it
// appends to "compatibility.ini".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/reflect/bqVariant.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/ProcessModel.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/RuntimeInfo.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/tests/FreshProcess.h"
#include "toolkit/vre/tests/RecorderSupport.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"

using namespace halvane;
using namespace halvane::vretest;

namespace {

// Calls the runtime information object through its interfaces and compares the answers with
// globals that the tests set: the application data, the process type, the values sent to a content
// process and the crash-reporting hooks. The object looks these up when it is called, so a test
// changes role by writing startup::sChildProcessType, and tear-down puts the shared values back.
// The replacement hooks are lambdas without captures and cannot hold state, so they append to the
// static list returned here. Nothing empties that list, so a test that compares all of it has to
// start with it empty. The last fixture adds a profile directory for the flags kept in a file.
std::vector<std::string>& Recorded() {
  static std::vector<std::string> sRecorded;
  return sRecorded;
}

template <class T>
RefPtr<T> Get() {
  // A refused interface is recorded as a failure but does not end the test, so the caller can get
  // null and should check before dereferencing.
  RefPtr<T> result;
  EXPECT_EQ(vre::CreateRuntimeInfo(T::kIID, reinterpret_cast<void**>(getter_AddRefs(result))),
            BQ_OK);
  return result;
}

class RuntimeInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppDataString(&mData.vendor, "Halvane");
    SetAppDataString(&mData.name, "Orlest");
    SetAppDataString(&mData.remotingName, "orlest");
    SetAppDataString(&mData.version, "100.0");
    SetAppDataString(&mData.buildID, "20251201000000");
    SetAppDataString(&mData.ID, "{app-id}");
    SetAppDataString(&mData.UAName, "Orlest");
    SetAppDataString(&mData.sourceURL, "https://source/");
    SetAppDataString(&mData.updateURL, "https://update/");
    // The global borrows the fixture's member, so tear-down has to clear it before mData is
    // destroyed.
    gEngineAppData = &mData;
  }
  void TearDown() override {
    gEngineAppData = nullptr;
    // Back to the parent role. Several tests end as a content process, and the next one would
    // otherwise start in that role.
    startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    gContentAppInfo = ContentAppInfo();
    gPreviousAppVersion.SetVoid(true);
  }
  EngineAppData mData;
};

using AppGetter = bqresult (bqIVornixAppInfo::*)(bqACString&);
// One getter with the text expected in each role. Holding the getter as a pointer to member lets a
// single loop cover the table. An empty mContent is a successful call that gives an empty string,
// which is not the same as a refusal.
struct AppRow {
  const char* mName;
  AppGetter mGetter;
  const char* mParent;
  const char* mContent;  // null: refused
};
// The platform version is the same in both roles. The five "sent" rows come from gContentAppInfo
// in a content process, the next three succeed there with an empty string, and remotingName is
// refused.
const AppRow kAppRows[] = {
    {"platformVersion", &bqIVornixAppInfo::GetPlatformVersion, "153.7.0", "153.7.0"},
    {"vendor", &bqIVornixAppInfo::GetVendor, "Halvane", "sent vendor"},
    {"name", &bqIVornixAppInfo::GetName, "Orlest", "sent name"},
    {"ID", &bqIVornixAppInfo::GetID, "{app-id}", "sent id"},
    {"version", &bqIVornixAppInfo::GetVersion, "100.0", "sent version"},
    {"appBuildID", &bqIVornixAppInfo::GetAppBuildID, "20251201000000", "sent build"},
    {"UAName", &bqIVornixAppInfo::GetUAName, "Orlest", ""},
    {"sourceURL", &bqIVornixAppInfo::GetSourceURL, "https://source/", ""},
    {"updateURL", &bqIVornixAppInfo::GetUpdateURL, "https://update/", ""},
    {"remotingName", &bqIVornixAppInfo::GetRemotingName, "orlest", nullptr},
};

TEST_F(RuntimeInfoTest, ApplicationValuesInTheParentAndInContentProcesses) {
  RefPtr<bqIVornixAppInfo> info = Get<bqIVornixAppInfo>();
  ASSERT_TRUE(info);
  for (const AppRow& row : kAppRows) {
    bqCString value;
    // The smart pointer is dereferenced first so that the built-in member-pointer operator can be
    // applied to the interface itself.
    ASSERT_EQ(((*info).*row.mGetter)(value), BQ_OK) << row.mName;
    EXPECT_STREQ(value.get(), row.mParent) << row.mName;
  }
  bqCString buildID;
  ASSERT_EQ(info->GetPlatformBuildID(buildID), BQ_OK);
  // Compared with the function's own result, so the test carries no build number of its own.
  EXPECT_STREQ(buildID.get(), GetPlatformBuildID());

  // The object fetched as a parent is kept, so the different answers below show that the role is
  // looked up on each call. gEngineAppData is still set too, which shows that the sent values win
  // over it in a content process.
  startup::sChildProcessType = PROCESS_TYPE_CONTENT;
  gContentAppInfo.vendor.AssignChars("sent vendor");
  gContentAppInfo.name.AssignChars("sent name");
  gContentAppInfo.ID.AssignChars("sent id");
  gContentAppInfo.version.AssignChars("sent version");
  gContentAppInfo.buildID.AssignChars("sent build");
  for (const AppRow& row : kAppRows) {
    bqCString value;
    const bqresult rv = ((*info).*row.mGetter)(value);
    // A refused row has no value to compare, so the loop moves on before the string is read.
    if (!row.mContent) {
      EXPECT_EQ(rv, BQ_ERROR_UNEXPECTED) << row.mName;
      continue;
    }
    ASSERT_EQ(rv, BQ_OK) << row.mName;
    EXPECT_STREQ(value.get(), row.mContent) << row.mName;
  }
}

TEST_F(RuntimeInfoTest, TheApplicationInterfaceNeedsTheApplicationData) {
  // Without this data a parent cannot answer the application interface and refuses it. A content
  // process still offers it, since its values come from gContentAppInfo. The other interfaces do
  // not depend on the data, and bqIFile stands for one that the object does not implement in
  // either role.
  gEngineAppData = nullptr;
  RefPtr<bqISupports> object;
  struct Row {
    bqIID mIID;
    bqresult mParent;
    bqresult mContent;
  } rows[] = {
      {bqIVornixAppInfo::kIID, BQ_NOINTERFACE, BQ_OK},
      {bqIPlatformInfo::kIID, BQ_OK, BQ_OK},
      {bqIVornixRuntime::kIID, BQ_OK, BQ_OK},
      {bqISupports::kIID, BQ_OK, BQ_OK},
      {bqIWinAppHelper::kIID, BQ_OK, BQ_OK},
      {bqIMayday::kIID, BQ_OK, BQ_OK},
      {bqIFinishDumpingCallback::kIID, BQ_OK, BQ_OK},
      {bqIFile::kIID, BQ_NOINTERFACE, BQ_NOINTERFACE},
  };
  // Each row is asked once per role. The successful queries are not paired with a Release, because
  // the object's count stays constant.
  for (const Row& row : rows) {
    void* result = nullptr;
    startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    EXPECT_EQ(RuntimeInfoObject()->QueryInterface(row.mIID, &result), row.mParent);
    startup::sChildProcessType = PROCESS_TYPE_CONTENT;
    EXPECT_EQ(RuntimeInfoObject()->QueryInterface(row.mIID, &result), row.mContent);
  }
  // The object is never counted.
  EXPECT_EQ(RuntimeInfoObject()->AddRef(), 1u);
  // Release answers 1 as well, so an extra or a missing call cannot destroy the object through its
  // count.
  EXPECT_EQ(RuntimeInfoObject()->Release(), 1u);
}

TEST_F(RuntimeInfoTest, RuntimeValuesAndTheParentOnlyRefusals) {
  RefPtr<bqIVornixRuntime> runtime = Get<bqIVornixRuntime>();
  struct Text {
    bqresult (bqIVornixRuntime::*mGetter)(bqACString&);
    const char* mValue;
  } texts[] = {
      {&bqIVornixRuntime::GetOS, "WINNT"},
      {&bqIVornixRuntime::GetKelcomABI, "x86_64-msvc"},
      {&bqIVornixRuntime::GetWidgetToolkit, "windows"},
      {&bqIVornixRuntime::GetDefaultUpdateChannel, "default"},
      {&bqIVornixRuntime::GetDistributionID, "com.orlest"},
  };
  for (const Text& text : texts) {
    bqCString value;
    ASSERT_EQ(((*runtime).*text.mGetter)(value), BQ_OK);
    EXPECT_STREQ(value.get(), text.mValue);
  }
  // The getter reads this global when called. It is reset by hand below because the fixture's
  // tear-down does not cover it.
  gSafeModeOn = true;
  bool flag = false;
  ASSERT_EQ(runtime->GetInSafeMode(&flag), BQ_OK);
  EXPECT_TRUE(flag);
  gSafeModeOn = false;
  uint32_t number = 0;
  // A null out-parameter is answered with an error instead of being written through.
  EXPECT_EQ(runtime->GetProcessType(nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(runtime->GetProcessID(&number), BQ_OK);
  EXPECT_EQ(number, GetCurrentProcessId());
  int32_t blink = 0;
  ASSERT_EQ(runtime->GetCaretBlinkTime(&blink), BQ_OK);
  EXPECT_EQ(blink, 500) << "no look and feel yet";
  // The variable still holds 500 from the call before, so reading -1 proves that this call wrote
  // it.
  ASSERT_EQ(runtime->GetCaretBlinkCount(&blink), BQ_OK);
  EXPECT_EQ(blink, -1);
  // The setter works through a global that tear-down does not restore, hence the reset after the
  // check.
  ASSERT_EQ(runtime->SetLogConsoleErrors(true), BQ_OK);
  EXPECT_TRUE(gReportErrorsToConsole);
  gReportErrorsToConsole = false;
  bqCString remoteType;
  ASSERT_EQ(runtime->GetRemoteType(remoteType), BQ_OK);
  // A void string, as distinct from an empty one, says that the parent has no remote type.
  EXPECT_TRUE(remoteType.IsVoid());
  int64_t time = 0;
  EXPECT_EQ(runtime->GetReplacedLockTime(&time), BQ_ERROR_NOT_AVAILABLE) << "no profile lock";

  // Previous versions: void when never read, refused when empty but read.
  bqCString last;
  ASSERT_EQ(runtime->GetLastAppVersion(last), BQ_OK);
  EXPECT_TRUE(last.IsVoid());
  // Assigning even an empty text ends the void state, so the same getter now refuses where it
  // succeeded a moment ago.
  gPreviousAppVersion.AssignChars("");
  EXPECT_EQ(runtime->GetLastAppVersion(last), BQ_ERROR_NOT_AVAILABLE);
  gPreviousAppVersion.AssignChars("99.0");
  ASSERT_EQ(runtime->GetLastAppVersion(last), BQ_OK);
  EXPECT_STREQ(last.get(), "99.0");
  // The GPU role is let through here, while the content role is refused further down. The getter's
  // test is therefore not simply parent or child.
  startup::sChildProcessType = PROCESS_TYPE_GPU;
  gPreviousAppVersion.SetVoid(true);
  ASSERT_EQ(runtime->GetLastAppVersion(last), BQ_OK) << "a GPU process reads the void value";
  EXPECT_TRUE(last.IsVoid());

  // Parent-only attributes, in a content process.
  startup::sChildProcessType = PROCESS_TYPE_CONTENT;
  // The runtime reference was obtained in the parent role, so these refusals come from the calls
  // themselves and not from creating the object.
  EXPECT_EQ(runtime->GetWin32kExperimentStatus(&number), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(runtime->GetWin32kLiveStatusTestingOnly(&number), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(runtime->GetWin32kSessionStatus(&number), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(runtime->GetSplintaDecisionStatus(&number), BQ_ERROR_NOT_AVAILABLE);
  bqCString text;
  EXPECT_EQ(runtime->GetSplintaDecisionStatusString(text), BQ_ERROR_NOT_AVAILABLE);
  bqString shortcut;
  EXPECT_EQ(runtime->GetProcessStartupShortcut(shortcut), BQ_ERROR_NOT_AVAILABLE);
  // The stored version is void again, which the parent and GPU roles answer with success. The
  // error here can only come from the content role.
  EXPECT_EQ(runtime->GetLastAppVersion(last), BQ_ERROR_NOT_AVAILABLE);
  // Unlike the getters above, this one is meant for content processes. The value is set back to
  // void by hand, since tear-down leaves it alone.
  gContentRemoteType.AssignChars("web");
  ASSERT_EQ(runtime->GetRemoteType(remoteType), BQ_OK);
  EXPECT_STREQ(remoteType.get(), "web");
  gContentRemoteType.SetVoid(true);
}

TEST_F(RuntimeInfoTest, CrashReportingMembersWhileReportingIsOff) {
  RefPtr<bqIMayday> mayday = Get<bqIMayday>();
  // Starts as true, so a getter that wrote nothing would fail the check.
  bool enabled = true;
  ASSERT_EQ(mayday->GetMaydayEnabled(&enabled), BQ_OK);
  EXPECT_FALSE(enabled);
  RefPtr<bqIURI> url;
  // The pointer is checked before the reporting state: the same getter with a valid pointer gives
  // the not-initialized error instead.
  EXPECT_EQ(mayday->GetServerURL(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mayday->GetServerURL(getter_AddRefs(url)), BQ_ERROR_NOT_INITIALIZED);
  RefPtr<bqIFile> file;
  EXPECT_EQ(mayday->GetMinidumpPath(getter_AddRefs(file)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mayday->SaveMemoryReport(), BQ_ERROR_NOT_INITIALIZED);
  bool submit = false;
  EXPECT_EQ(mayday->GetSubmitReports(&submit), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mayday->UpdateCrashEventsDir(), BQ_ERROR_NOT_INITIALIZED);
  // Looking up a dump by its ID gives a file error here, not the not-initialized one that the
  // members above return, so callers cannot rely on one code for "reporting is off".
  EXPECT_EQ(mayday->GetMinidumpForID(bqDependentString(u"id"), getter_AddRefs(file)),
            BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mayday->SetEnabled(false), BQ_OK) << "already off";
}

TEST_F(RuntimeInfoTest, AnnotationsByValueKind) {
  // The current hooks are copied and a few slots replaced, so the remaining slots keep what they
  // had.
  vre::CrashReporterHooks hooks = vre::GetCrashReporterHooks();
  hooks.isCrashReportingOn = [] { return true; };
  // The number is written for an unknown name as well, so the code under test has to go by the
  // returned bool.
  hooks.lookUpAnnotation = [](const bqACString& aKey, uint32_t* aAnnotation) {
    *aAnnotation = 7;
    return std::string(aKey.get()) == "TestKey";
  };
  // Each recorder puts its kind in front of the value, so the final list shows which hook a
  // variant was sent to, and in what order.
  hooks.recordAnnotationCopy = [](uint32_t, const bqACString& aValue) {
    Recorded().push_back(std::string("copy:") + aValue.get());
    return BQ_OK;
  };
  hooks.recordAnnotationBool = [](uint32_t, bool aValue) {
    Recorded().push_back(aValue ? "bool:1" : "bool:0");
    return BQ_OK;
  };
  hooks.recordAnnotationU32 = [](uint32_t, uint32_t aValue) {
    Recorded().push_back("u32:" + std::to_string(aValue));
    return BQ_OK;
  };
  // The guard has to live until the last call below, because the replaced hooks are in force just
  // as long as it exists.
  AutoSeamOverride guard(vre::CrashReporterSeam(), hooks);
  RefPtr<bqIMayday> mayday = Get<bqIMayday>();
  RefPtr<bqVariant> number = new bqVariant();
  // A double has no recorder of its own and is refused, even though the key is known.
  ASSERT_EQ(number->SetAsDouble(1.5), BQ_OK);
  EXPECT_EQ(mayday->AnnotateCrashReport(bqDependentCString("TestKey"), number),
            BQ_ERROR_INVALID_ARG);
  RefPtr<bqVariant> yes = new bqVariant();
  ASSERT_EQ(yes->SetAsBool(true), BQ_OK);
  EXPECT_EQ(mayday->AnnotateCrashReport(bqDependentCString("TestKey"), yes), BQ_OK);
  RefPtr<bqVariant> count = new bqVariant();
  // A signed 32-bit variant goes to the unsigned recorder: 42 arrives as "u32:42".
  ASSERT_EQ(count->SetAsInt32(42), BQ_OK);
  EXPECT_EQ(mayday->AnnotateCrashReport(bqDependentCString("TestKey"), count), BQ_OK);
  RefPtr<bqVariant> text = new bqVariant();
  // The accented letter is two bytes in UTF-8, C3 A9, and both must reach the recorder unchanged.
  ASSERT_EQ(text->SetAsAUTF8String(bqDependentCString("caf\xc3\xa9")), BQ_OK);
  EXPECT_EQ(mayday->AnnotateCrashReport(bqDependentCString("TestKey"), text), BQ_OK);
  EXPECT_EQ(mayday->AnnotateCrashReport(bqDependentCString("NoSuchKey"), yes),
            BQ_ERROR_INVALID_ARG);
  // Five annotation calls leave three entries, because the double and the unknown key were refused
  // without recording anything.
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"bool:1", "u32:42", "copy:caf\xc3\xa9"}));
  bool valid = true;
  // Whether a name is valid is a question with an answer, so an unknown one gives success and
  // false. Removing it, or asking whether it is allowed in a report, is an invalid argument.
  ASSERT_EQ(mayday->IsAnnotationValid(bqDependentCString("NoSuchKey"), &valid), BQ_OK);
  EXPECT_FALSE(valid);
  EXPECT_EQ(mayday->RemoveCrashReportAnnotation(bqDependentCString("NoSuchKey")),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mayday->IsAnnotationAllowedForReport(bqDependentCString("NoSuchKey"), &valid),
            BQ_ERROR_INVALID_ARG);
}

// Once the component model runs, manifest modifiers compare with the runtime's values.
TEST_F(RuntimeInfoTest, ManifestModifiersReadTheRuntimeInformation) {
  // The body starts the component model and shuts it down again. Both affect the whole process, so
  // it is handed to the fresh-process macro and not run beside the other tests.
  IN_FRESH_PROCESS({
    const std::string root = MakeScratch("manifest");
    bqCOMPtr<bqIServiceManager> manager;
    ASSERT_EQ(BQ_InitKelcom(getter_AddRefs(manager), halvane::testing::FileFor(root), nullptr),
              BQ_OK);
    components::ManifestValues values;
    components::GetComponentsHooks().gatherManifestValues(&values);
    EXPECT_STREQ(values.mAppID.get(), "{app-id}");
    EXPECT_STREQ(values.mAppVersion.get(), "100.0");
    EXPECT_STREQ(values.mPlatformVersion.get(), "153.7.0");
    EXPECT_STREQ(values.mOS.get(), "WINNT");
    EXPECT_STREQ(values.mKelcomABI.get(), "x86_64-msvc");
    // The contracts reach the one object.
    RefPtr<bqIVornixRuntime> runtime;
    ASSERT_EQ(CallGetServiceByContractID("@halvane/vre/runtime;1", bqIVornixRuntime::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(runtime))),
              BQ_OK);
    RefPtr<bqIMayday> mayday;
    ASSERT_EQ(CallGetServiceByContractID("@halvane/toolkit/crash-reporter;1", bqIMayday::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(mayday))),
              BQ_OK);
    EXPECT_EQ(static_cast<bqISupports*>(runtime.get()), RuntimeInfoObject());

    // Only web addresses become the crash server; a refused one never reaches crash reporting.
    vre::CrashReporterHooks hooks = vre::GetCrashReporterHooks();
    hooks.setServerURL = [](const bqACString& aURL) {
      // Storing the complete address shows that the hook receives the URI's text unchanged.
      Recorded().push_back(std::string("url:") + aURL.get());
      return BQ_OK;
    };
    AutoSeamOverride guard(vre::CrashReporterSeam(), hooks);
    struct Row {
      const char* mSpec;
      bqresult mResult;
    } rows[] = {
        {"https://reports.example/submit", BQ_OK},
        {"ftp://reports.example/", BQ_ERROR_INVALID_ARG},
        {"file:///C:/reports", BQ_ERROR_INVALID_ARG},
    };
    for (const Row& row : rows) {
      RefPtr<bqIURI> uri;
      // All three addresses must parse, so that a refusal in the next step comes from SetServerURL
      // and not from building the URI.
      ASSERT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(row.mSpec)), BQ_OK) << row.mSpec;
      EXPECT_EQ(mayday->SetServerURL(uri), row.mResult) << row.mSpec;
    }
    EXPECT_EQ(Recorded(), std::vector<std::string>{"url:https://reports.example/submit"});
    EXPECT_EQ(BQ_ShutdownKelcom(manager.forget()), BQ_OK);
    RemoveScratch(root);
  });
}

// Adds a profile directory to the application data by registering a scratch directory with a
// directory service created here. Set-up runs the base class first and tear-down runs it last, and
// the service is shut down before the directory it points to is removed.
class CompatibilityFlagTest : public RuntimeInfoTest {
 protected:
  void SetUp() override {
    RuntimeInfoTest::SetUp();
    mScratch = MakeScratch("compat");
    bqDirectoryService::Create();
    // The flag methods find "compatibility.ini" through this entry. Without it
    // InvalidateCachesOnRestart fails, as the end of the test shows.
    ASSERT_EQ(bqDirectoryService::gService->Set("ProfDS", halvane::testing::FileFor(mScratch)),
              BQ_OK);
  }
  void TearDown() override {
    bqDirectoryService::Shutdown();
    RemoveScratch(mScratch);
    RuntimeInfoTest::TearDown();
  }
  std::string mScratch;
};

TEST_F(CompatibilityFlagTest, FlagsAreAppendedOnce) {
  RefPtr<bqIVornixRuntime> runtime = Get<bqIVornixRuntime>();
  const std::string file = mScratch + "/compatibility.ini";
  // Nothing to append to: nothing is written.
  ASSERT_EQ(runtime->InvalidateCachesOnRestart(), BQ_OK);
  EXPECT_FALSE(Exists(file));
  // The file has to exist before a flag can be added. Its content is checked again afterwards, so
  // the flags must go behind it and leave it as it was.
  WriteFile(file, "[Compatibility]\r\nLastVersion=100.0_1/1\r\n");
  ASSERT_EQ(runtime->InvalidateCachesOnRestart(), BQ_OK);
  ASSERT_EQ(runtime->InvalidateCachesOnRestart(), BQ_OK);
  ASSERT_EQ(runtime->MarkProfileEncryptedDatabases(), BQ_OK);
  ASSERT_EQ(runtime->MarkProfileEncryptedDatabases(), BQ_OK);
  // Each flag is added as a line break, the flag and another line break, which gives the blank
  // line before it. The second call of each pair finds its flag present and adds nothing.
  EXPECT_EQ(ReadFile(file),
            "[Compatibility]\r\nLastVersion=100.0_1/1\r\n\r\nInvalidateCaches=1\r\n"
            "\r\nEncryptedDatabases=1\r\n");
  // Without a profile directory only the cache flag reports it.
  bqDirectoryService::Shutdown();
  // The new service lacks the "ProfDS" entry made in set-up. Creating it also leaves tear-down a
  // service to shut down.
  bqDirectoryService::Create();
  EXPECT_TRUE(BQ_FAILED(runtime->InvalidateCachesOnRestart()));
  EXPECT_EQ(runtime->MarkProfileEncryptedDatabases(), BQ_OK);
}

}  // namespace
