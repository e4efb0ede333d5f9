// The default-browser questions over the user's associations and classes, the Settings launch,
// the build tests, and the package, layout, migration-probe and about-page components.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/MachineOverlay.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/ole32_classobjects.h"
#include "platform/win/posix/RegistryStore.h"
#include "platform/win/shobjidl.h"
#include "toolkit/shell/BrowserAboutPages.h"
#include "toolkit/shell/EdgeDatabaseProbe.h"
#include "toolkit/shell/InstallationDirLayout.h"
#include "toolkit/shell/bqWindowsPackageManager.h"
#include "toolkit/shell/bqWindowsShellService.h"
#include "toolkit/shell/tests/ShellTestSupport.h"

namespace halvane::shell::testing {
namespace {

// Runs the shell service through its public interface against registry values and files that the
// tests write themselves, then checks the package, layout, database-probe and about-page
// components. A fixture test usually writes associations and ProgID classes, asks a question,
// changes one value and asks again, so the order of its steps is part of the test. The service
// also depends on state outside the object: the neighbour hooks, the cached build test and the
// machine overlay path. Output variables are often preset to a wrong value, which shows that the
// callee really wrote them.
constexpr char16_t kUrlChoice[] =
    u"SOFTWARE\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
// Extensions keep their choice under Explorer's FileExts and protocols under UrlAssociations. The
// handler queries take both kinds of name, so a name with a leading dot such as ".html" has to
// lead to this key and "mailto" to the other one.
constexpr char16_t kHtmlChoice[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.html\\UserChoice";

// Gives each test a service object of its own on top of the ShellTest environment. What one test
// asked therefore leaves nothing behind in the object used by the next.
class DefaultBrowserTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_EQ(bqWindowsShellService::ComponentConstructor(
                  bqIWindowsShellService::kIID, reinterpret_cast<void**>(getter_AddRefs(mService))),
              BQ_OK);
  }
  void TearDown() override {
    // The service is let go before the base class takes its environment down, so the object does
    // not outlive what it was created in.
    mService = nullptr;
    ShellTest::TearDown();
  }
  // The empty value name writes the key's default value, which is where Windows keeps a class's
  // open command. Registering the same ProgID again replaces the command, and the tests use this
  // to turn a class from ours into another program's. The joined key string is a temporary, but it
  // lives until the end of the call that receives its c_str().
  void RegisterClass(const std::u16string& aProgId, const std::u16string& aCommand) {
    SetUserString((u"Software\\Classes\\" + aProgId + u"\\shell\\open\\command").c_str(), u"",
                  aCommand);
  }
  bool IsDefault(bool aForAllTypes) {
    // Starts as true, so an expected false can only come from a service that wrote its answer.
    // Having no association is an ordinary false with BQ_OK, not an error.
    bool result = true;
    EXPECT_EQ(mService->IsDefaultBrowser(aForAllTypes, &result), BQ_OK);
    return result;
  }

  bqCOMPtr<bqIWindowsShellService> mService;
};

// Two links must both hold: the UserChoice key names a ProgID, and that ProgID's open command
// starts this program. The steps add one link at a time, and the answer turns true only when the
// second is in place.
TEST_F(DefaultBrowserTest, DefaultBrowserFollowsTheUserChoiceAndItsCommand) {
  EXPECT_FALSE(IsDefault(false));  // no choice at all
  SetUserString(kUrlChoice, u"ProgId", u"QuillfinURL-1");
  EXPECT_FALSE(IsDefault(false));  // the choice's class does not exist
  RegisterClass(u"QuillfinURL-1", u"\"" + mExecutable + u"\" -osint -url \"%1\"");
  EXPECT_TRUE(IsDefault(false));
  bool application = false;
  EXPECT_EQ(mService->IsDefaultApplication(&application), BQ_OK);
  EXPECT_TRUE(application);
  // With aForAllTypes the ".html" choice must be ours as well as the "http" one. The protocol
  // alone was enough for the two answers just above.
  EXPECT_FALSE(IsDefault(true));  // ".html" has no choice
  SetUserString(kHtmlChoice, u"ProgId", u"QuillfinHTML-1");
  // The path is spelled with capitals and followed by ",0" where the first command had arguments.
  // It must still count as this program, so neither the letter case nor the text after the closing
  // quote may decide the match.
  RegisterClass(u"QuillfinHTML-1", u"\"" + Windows("APP/Orlest.EXE") + u"\",0");
  EXPECT_TRUE(IsDefault(true));
  // Another program's command is not ours.
  RegisterClass(u"QuillfinURL-1", u"\"" + Windows("app/other.exe") + u"\" \"%1\"");
  EXPECT_FALSE(IsDefault(false));
}

TEST_F(DefaultBrowserTest, HandlerQueriesByExtensionOrProtocol) {
  SetUserString(kHtmlChoice, u"ProgId", u"QuillfinHTML-1");
  // Here the command starts with rundll32 and our executable is only its argument. The expected
  // true for ".html" means the service must look past the rundll32 prefix before it compares
  // paths.
  RegisterClass(u"QuillfinHTML-1", u"rundll32 " + mExecutable + u",OpenURL %1");
  // This choice has a ProgID but no registered class. The current handler is still reported as
  // "Mailer.1", because that query returns the name in the choice, while the is-default question
  // needs a command and answers false.
  SetUserString(
      u"SOFTWARE\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\mailto\\UserChoice",
      u"ProgId", u"Mailer.1");
  struct Case {
    const char16_t* mName;
    bool mIsDefault;
    const char16_t* mCurrent;
  } cases[] = {
      {u".html", true, u"QuillfinHTML-1"},
      {u"mailto", false, u"Mailer.1"},
      {u".pdf", false, u""},
      {u"ftp", false, u""},
  };
  for (const Case& c : cases) {
    // Both outputs start wrong: the flag is the opposite of the expected answer and the string is
    // "stale". For ".pdf" and "ftp", which have no choice, the call must succeed and empty the
    // string rather than leave it alone.
    bool isDefault = !c.mIsDefault;
    std::u16string current = u"stale";
    EXPECT_EQ(mService->IsDefaultHandlerFor(c.mName, &isDefault), BQ_OK);
    EXPECT_EQ(isDefault, c.mIsDefault) << winpal::Utf16ToHost(c.mName);
    EXPECT_EQ(mService->QueryCurrentDefaultHandlerFor(c.mName, &current), BQ_OK);
    EXPECT_EQ(current, c.mCurrent) << winpal::Utf16ToHost(c.mName);
  }
}

// The ProgIDs are formed from a fixed prefix and the application user model ID, so without an ID
// the answer is false. Once the hook supplies one, the URL, HTML and PDF classes must all exist:
// two of three still give false, and the PDF class completes the set.
TEST_F(DefaultBrowserTest, ProgIDsMustAllExistAndHashesCannotBeConfirmed) {
  bool result = true;
  EXPECT_EQ(mService->CheckAllProgIDsExist(&result), BQ_OK);
  EXPECT_FALSE(result);  // no user model ID
  // GetShellNeighbours returns a reference to one shared table, so this assignment changes what
  // the already created service sees. The lambda captures nothing, which is what lets it convert
  // to the plain function pointer stored there.
  GetShellNeighbours().getAppUserModelId = [](bool, std::u16string* aId) {
    *aId = u"308046B0AF4A39CB";
    return true;
  };
  RegisterClass(u"QuillfinURL-308046B0AF4A39CB", u"x");
  RegisterClass(u"QuillfinHTML-308046B0AF4A39CB", u"x");
  EXPECT_EQ(mService->CheckAllProgIDsExist(&result), BQ_OK);
  EXPECT_FALSE(result);
  RegisterClass(u"QuillfinPDF-308046B0AF4A39CB", u"x");
  EXPECT_EQ(mService->CheckAllProgIDsExist(&result), BQ_OK);
  EXPECT_TRUE(result);
  // Both choices now name one of our existing classes and carry a Hash value. The hash check still
  // has to answer false with BQ_OK, and so does the question whether the user choice can be set.
  for (const char16_t* choice : {kUrlChoice, kHtmlChoice}) {
    SetUserString(choice, u"ProgId", u"QuillfinURL-308046B0AF4A39CB");
    SetUserString(choice, u"Hash", u"abc=");
  }
  EXPECT_EQ(mService->CheckBrowserUserChoiceHashes(&result), BQ_OK);
  EXPECT_FALSE(result);
  EXPECT_EQ(mService->CanSetDefaultBrowserUserChoice(&result), BQ_OK);
  EXPECT_FALSE(result);
  std::u16string id;
  EXPECT_EQ(mService->CheckCurrentProcessAUMIDForTesting(&id), BQ_ERROR_FAILURE);
  // A packaged process has no package full name here, so its ProgID lookups fail.
  GetShellNeighbours().hasPackageIdentity = [] { return true; };
  EXPECT_EQ(mService->CheckAllProgIDsExist(&result), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->CheckCurrentProcessAUMIDForTesting(&id), BQ_OK);
  EXPECT_EQ(id, u"MSIXAumidTestValue");
}

TEST_F(DefaultBrowserTest, WindowsTenBranchesAndTheSettingsLaunch) {
  // This host is Windows 10 build 19045.
  struct Case {
    // The comparison includes the host's own build: 19045 passes and 19046 does not. 22000 stands
    // for a later system whose branches must stay closed here.
    uint32_t mBuild;
    bool mPasses;
  } cases[] = {{14965, true}, {17763, true}, {19045, true}, {19046, false}, {22000, false}};
  for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
    for (const Case& c : cases) EXPECT_EQ(IsWin10BuildOrLater(c.mBuild), c.mPasses) << c.mBuild;
  }
  // From build 14965 the Settings page opens through the activation manager, absent here.
  EXPECT_EQ(mService->LaunchModernSettingsDialogDefaultApps(), BQ_ERROR_FAILURE);
  // The button focus gives up after exactly 40 ticks.
  uint32_t counter = 0;
  // Counts only the ticks that ask to go on. Calls that find the counter at 0 to 39 return false,
  // and the call that finds 40 returns true and ends the loop uncounted, so 41 calls give ticks ==
  // 40.
  uint32_t ticks = 0;
  while (!bqWindowsShellService::FocusSetDefaultBrowserButtonTick(&counter)) ++ticks;
  EXPECT_EQ(ticks, bqWindowsShellService::kFocusAttempts);
  // Without the uninstall helper nothing starts and the launch fails.
  EXPECT_EQ(mService->SetDefaultBrowser(false), BQ_ERROR_FAILURE);
}

// The focus timer runs on its background queue until it gives up (no Settings window here), then
// lets go of what it shared with its starter; the interval is shortened for the test.
TEST_F(DefaultBrowserTest, TheButtonFocusTimerEndsItselfAfterItsAttempts) {
  // Without background pools there is no queue and no timer.
  EXPECT_FALSE(bqWindowsShellService::FocusSetDefaultBrowserButton(1));
  // The timer service and the background pools must both run before the focus timer can be armed.
  // They are started in this order and shut down in the reverse order at the end of the test.
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  // One millisecond replaces the usual 500, at which 40 attempts would take about 20 seconds.
  std::shared_ptr<bqWindowsShellService::FocusAttempt> attempt =
      bqWindowsShellService::FocusSetDefaultBrowserButton(1);
  ASSERT_TRUE(attempt);
  // The timer's thread and queue tell the main thread nothing, so the test polls.
  auto released = [&] { return attempt->mFinished.load() && attempt.use_count() == 1; };
  // Waiting for mFinished alone would not be enough, since the timer's callback may still hold its
  // copy of the shared pointer. A use count of 1 means that only the test's own pointer is left.
  // The loop sleeps at least 1 ms a round, so it gives up after a minute or somewhat more instead
  // of hanging.
  for (int i = 0; i < 60000 && !released(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(released());
  // The tick that read 40 cancelled the timer; nothing holds its callback any more.
  EXPECT_EQ(attempt->mTicks.load(), bqWindowsShellService::kFocusAttempts + 1);
  // FocusAttempt holds a reference to the timer, so it is dropped before the pools and the timer
  // service shut down.
  attempt = nullptr;
  BackgroundEventTarget::ShutdownBackgroundPools();
  bqTimerImpl::Shutdown();
}

// A stand-in for the system's "open with" launcher, served as a local class.
constexpr IID kIID_Unknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The same text is stored in the registry for the service to find and parsed by CLSIDFromString
// for the registration, so the two cannot drift apart.
constexpr char16_t kLauncherClass[] = u"{0B7C6D5E-1A2B-4C3D-8E9F-A0B1C2D3E4F5}";

// Lives on the test's stack; its class object hands out the launcher itself.
class FakeLauncher final : public IOpenWithLauncher {
 public:
  // The class object COM asks for a launcher. It is a member of the launcher it hands out, so it
  // creates nothing and needs no lifetime of its own.
  class Factory final : public IClassFactory {
   public:
    explicit Factory(FakeLauncher* aLauncher) : mLauncher(aLauncher) {}
    HRESULT QueryInterface(REFIID aIid, void** aObject) override {
      if (!memcmp(&aIid, &kIID_Unknown, sizeof(IID)) ||
          !memcmp(&aIid, &IID_IClassFactory, sizeof(IID))) {
        *aObject = static_cast<IClassFactory*>(this);
        return S_OK;
      }
      *aObject = nullptr;
      return E_NOINTERFACE;
    }
    // The counts are constants because the factory lives and dies with the FakeLauncher around it.
    // No Release may delete it, and these returned numbers say nothing about how many references
    // are held.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* aOuter, REFIID aIid, void** aObject) override {
      // Aggregation is refused. Otherwise the launcher's own QueryInterface answers, which adds
      // the reference the caller must release and rejects interfaces the launcher lacks.
      return aOuter ? CLASS_E_NOAGGREGATION : mLauncher->QueryInterface(aIid, aObject);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

   private:
    // Not owned and not counted; the launcher contains this factory, so the pointer is valid as
    // long as the factory is.
    FakeLauncher* mLauncher;
  };

  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!memcmp(&aIid, &kIID_Unknown, sizeof(IID)) ||
        !memcmp(&aIid, &IID_IOpenWithLauncher, sizeof(IID))) {
      // A successful query counts as a new reference, as COM requires. The final check of mRefs
      // relies on this.
      ++mRefs;
      *aObject = static_cast<IOpenWithLauncher*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++mRefs; }
  // Reaching zero deletes nothing, as the object is on the test's stack. The count is kept only so
  // that the test can compare it.
  ULONG Release() override { return --mRefs; }
  HRESULT Launch(HWND aOwner, LPCWSTR aName, DWORD aFlags) override {
    // The name is copied into a string, so the record stays valid after the caller's buffer is
    // gone. The owner window is reduced to whether it was null, which is what the test expects of
    // the service.
    mCalls.push_back({aOwner == nullptr, aName, aFlags});
    return mAnswer;
  }

  struct Call {
    bool mNoOwner;
    std::u16string mName;
    DWORD mFlags;
    // Lets EXPECT_EQ compare whole vectors of calls, so the order and number of launches are
    // checked along with the arguments.
    bool operator==(const Call&) const = default;
  };
  Factory mFactory{this};
  std::vector<Call> mCalls;
  HRESULT mAnswer = S_OK;
  // Starts at 1 for the test itself, so a balanced service leaves it at 1 again.
  ULONG mRefs = 1;
};

// The launcher's class ID is read from the machine's part of the registry, not the user's. The
// steps move from no key to a bad value, to a class without a server and finally to a served
// class, and each stage must give its own result.
TEST_F(DefaultBrowserTest, TheAppPickerIsTheLauncherTheMachineNames) {
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OpenWith";
  winpal::SetMachineOverlayPath(Host("machine.dat"));
  // An ASSERT inside this lambda leaves only the lambda, not the test. The store is opened for
  // each call and released on return, so no handle to the file is held while the service reads it.
  // CreateKey runs on both calls and must therefore succeed for an existing key too.
  auto setLauncher = [&](std::u16string_view aValue) {
    std::unique_ptr<winpal::RegistryStore> store =
        winpal::RegistryStore::OpenFile(Host("machine.dat"));
    ASSERT_EQ(store->CreateKey(u"", key, nullptr, nullptr), 0u);
    // A string_view need not end in a zero, so the value is copied to get a terminated buffer. The
    // stored size includes the terminator in bytes: "not a class" has 11 units, which makes 12 * 2
    // = 24 bytes.
    std::u16string data(aValue);
    ASSERT_EQ(store->SetValue(key, u"OpenWithLauncher", REG_SZ,
                              reinterpret_cast<const uint8_t*>(data.c_str()),
                              (data.size() + 1) * sizeof(char16_t)),
              0u);
  };
  // No key, then a value that is no class ID, then a class nobody serves.
  EXPECT_EQ(mService->LaunchSetDefaultAppPicker(u".html", 4), BQ_ERROR_FAILURE);
  setLauncher(u"not a class");
  EXPECT_EQ(mService->LaunchSetDefaultAppPicker(u".html", 4), BQ_ERROR_FAILURE);
  setLauncher(kLauncherClass);
  // A well-formed class ID that cannot be created gives NOT_AVAILABLE. A missing or malformed one
  // gives FAILURE, as the two calls before showed.
  EXPECT_EQ(mService->LaunchSetDefaultAppPicker(u".html", 4), BQ_ERROR_NOT_AVAILABLE);

  FakeLauncher launcher;
  CLSID clsid;
  ASSERT_EQ(CLSIDFromString(kLauncherClass, &clsid), S_OK);
  DWORD cookie = 0;
  // COM must be initialised on this thread before a class object can be registered, and
  // CoUninitialize balances it after the revocation.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // REGCLS_MULTIPLEUSE keeps the registration usable after the first launch, so both launches
  // below reach the same factory.
  ASSERT_EQ(CoRegisterClassObject(clsid, &launcher.mFactory, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  EXPECT_EQ(mService->LaunchSetDefaultAppPicker(u"mailto", 6), BQ_OK);
  // A failure from Launch itself has to come back as BQ_ERROR_FAILURE. The call is recorded all
  // the same, which is why two entries are expected.
  launcher.mAnswer = E_FAIL;
  EXPECT_EQ(mService->LaunchSetDefaultAppPicker(u".pdf", 1), BQ_ERROR_FAILURE);
  EXPECT_EQ(launcher.mCalls,
            (std::vector<FakeLauncher::Call>{{true, u"mailto", 6}, {true, u".pdf", 1}}));
  EXPECT_EQ(launcher.mRefs, 1u);  // every reference the service took is given back
  // The registration points into the launcher on this stack frame, so it is revoked before the
  // launcher goes out of scope.
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  CoUninitialize();
  // Undoes the overlay set at the start, so that later tests do not read this test's machine.dat.
  winpal::SetMachineOverlayPath("");
}

// The colour is packed with red in the highest of its three bytes. 0x123456 splits into 0x12, 0x34
// and 0x56, stored as "18 52 86", and reading must rebuild the same number.
TEST_F(DefaultBrowserTest, DesktopColourIsStoredAsDecimalRedGreenBlue) {
  struct Case {
    uint32_t mColor;
    const char16_t* mStored;
  } cases[] = {{0x123456, u"18 52 86"},
               {0x000000, u"0 0 0"},
               {0xFFFFFF, u"255 255 255"},
               {0xFF0080, u"255 0 128"}};
  for (const Case& c : cases) {
    ASSERT_EQ(mService->SetDesktopBackgroundColor(c.mColor), BQ_OK);
    WCHAR stored[32];
    // RegGetValueW takes the buffer size in bytes and overwrites it with the size of the data, so
    // it is set anew for each case. The longest value, "255 255 255", needs 12 units with its
    // terminator.
    DWORD size = sizeof(stored);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Control Panel\\Colors", u"Background",
                           RRF_RT_REG_SZ, nullptr, stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(stored), c.mStored);
    // A value outside the 24-bit range of the cases, so a getter that left it untouched could not
    // pass.
    uint32_t color = 0xDEADBEEF;
    ASSERT_EQ(mService->GetDesktopBackgroundColor(&color), BQ_OK);
    EXPECT_EQ(color, c.mColor);
  }
}

TEST(RegisteredAppNameTest, HashOfTheInstallationDirectory) {
  std::u16string name = GetRegisteredAppName(u"C:\\Program Files\\Orlest\\orlest.exe");
  ASSERT_EQ(name.rfind(u"Quillfin-", 0), 0u);
  EXPECT_GT(name.size(), 9u);
  // The prefix "Quillfin-" is 9 units long, so what follows is the hash, in which lower-case
  // digits are not accepted.
  for (char16_t unit : name.substr(9)) {
    EXPECT_TRUE((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F'));
  }
  // Only the directory enters the hash: another file name beside it gives the same name, while a
  // sibling directory gives a different one. The last path has 3 + 260 = 263 units, over the
  // limit, and yields an empty name.
  EXPECT_EQ(name, GetRegisteredAppName(u"C:\\Program Files\\Orlest\\other.exe"));
  EXPECT_NE(name, GetRegisteredAppName(u"C:\\Program Files\\Orlest2\\orlest.exe"));
  EXPECT_EQ(GetRegisteredAppName(u"C:\\" + std::u16string(260, u'a')), u"");
}

TEST(PackageManagerTest, WithoutPackageIdentityEveryQueryFails) {
  bqCOMPtr<bqIWindowsPackageManager> manager;
  ASSERT_EQ(bqWindowsPackageManager::ComponentConstructor(
                bqIWindowsPackageManager::kIID, reinterpret_cast<void**>(getter_AddRefs(manager))),
            BQ_OK);
  RefPtr<CampaignPromise> campaign;
  EXPECT_EQ(manager->CampaignId(&campaign), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_FALSE(campaign);
  EXPECT_EQ(manager->CampaignId(nullptr), BQ_ERROR_INVALID_ARG);
  uint64_t date = 1;
  EXPECT_EQ(manager->GetInstalledDate(&date), BQ_ERROR_FAILURE);
  // The list must come back empty even though the call fails, so a caller cannot take old entries
  // for a result.
  std::vector<std::u16string> families = {u"stale"};
  EXPECT_EQ(manager->FindUserInstalledPackages({}, &families), BQ_ERROR_FAILURE);
  EXPECT_TRUE(families.empty());
  EXPECT_EQ(manager->FindUserInstalledPackages({u"Orlest"}, &families), BQ_ERROR_FAILURE);
}

TEST(InstallationDirLayoutTest, WithoutTheLibraryEveryQuestionFails) {
  // The layout type is static and shared by all instances, so it is cleared first to make the test
  // independent of what ran before it.
  InstallationDirLayout::ResetForTesting();
  bqCOMPtr<bqIInstallationDirLayout> layout;
  ASSERT_EQ(InstallationDirLayout::ComponentConstructor(
                bqIInstallationDirLayout::kIID, reinterpret_cast<void**>(getter_AddRefs(layout))),
            BQ_OK);
  bool versioned = true;
  EXPECT_EQ(layout->GetIsInstallationLayoutVersioned(&versioned), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(InstallationDirLayout::LayoutTypeForTesting(), 0);
  // The failed load must leave the type unset. The second object below is a different instance,
  // yet it gives the same refusal because both read the shared type.
  EXPECT_EQ(InstallationDirLayout::LoadInstallationDirLayoutType(), BQ_ERROR_FAILURE);
  bqCOMPtr<bqIInstallationDirLayout> second;
  ASSERT_EQ(InstallationDirLayout::ComponentConstructor(
                bqIInstallationDirLayout::kIID, reinterpret_cast<void**>(getter_AddRefs(second))),
            BQ_OK);
  EXPECT_NE(layout.get(), second.get());
  EXPECT_EQ(second->GetIsInstallationLayoutVersioned(&versioned), BQ_ERROR_INVALID_ARG);
}

TEST_F(DefaultBrowserTest, DatabaseProbeOfHeldFreeAndMissingFiles) {
  bqCOMPtr<bqIEdgeMigrationUtils> probe;
  ASSERT_EQ(EdgeDatabaseProbe::ComponentConstructor(
                bqIEdgeMigrationUtils::kIID, reinterpret_cast<void**>(getter_AddRefs(probe))),
            BQ_OK);
  RefPtr<DbLockedPromise> promise;
  EXPECT_EQ(probe->IsDbLocked(nullptr, &promise), BQ_ERROR_INVALID_ARG);
  // The temporary stream is destroyed at the end of this statement, which closes the file.
  // Otherwise the first probe could meet the test's own handle.
  std::ofstream(Host("spartan.edb")) << "data";
  // Waits for the promise, as the probe answers from background work. EXPECT does not stop the
  // lambda, so the return checks IsResolve again before reading the value; a rejection is recorded
  // as a failure and returned as false.
  auto locked = [&](const std::string& aLeaf) {
    bqCOMPtr<bqIFile> file;
    std::u16string path = Windows(aLeaf);
    EXPECT_EQ(BQ_NewLocalFile(bqString(path.c_str()), getter_AddRefs(file)), BQ_OK);
    RefPtr<DbLockedPromise> result;
    EXPECT_EQ(probe->IsDbLocked(file, &result), BQ_OK);
    auto outcome = Await(result);
    EXPECT_TRUE(outcome.IsResolve());
    return outcome.IsResolve() && outcome.ResolveValue();
  };
  EXPECT_FALSE(locked("spartan.edb"));
  // A file that does not exist is reported as locked, through a resolved promise and not a
  // rejection.
  EXPECT_TRUE(locked("missing.edb"));
  // Share mode 0 denies every other open of the file until the handle is closed. The probe must
  // answer true during that time and false again after CloseHandle.
  HANDLE holder = CreateFileW(Windows("spartan.edb").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(locked("spartan.edb"));
  CloseHandle(holder);
  EXPECT_FALSE(locked("spartan.edb"));
}

}  // namespace
}  // namespace halvane::shell::testing

namespace halvane::browser {
namespace {

// Pins the target and the exact flag word of the listed pages; a page added to the table needs a
// row here to be checked. Names may share a target and differ in flags, as "settings" (0x406) and
// "preferences" (0x402) do. The "about:blank" of "welcome" is only the table's entry, as
// AboutChannelTarget picks the real page.
TEST(BrowserAboutPagesTest, EveryRowHasItsTargetAndFlags) {
  struct Row {
    const char* mName;
    const char* mTarget;
    uint32_t mFlags;
  } rows[] = {
      {"aichatcontent", "chrome://browser/content/aiwindow/aiChatContent.html", 0x127},
      {"hfrouter", "chrome://browser/content/hfrouter/hfrouter-admin.html", 0x127},
      {"blocked", "chrome://browser/content/blockedSite.xhtml", 0x17},
      {"certerror", "chrome://global/content/aboutNetError.html", 0x17},
      {"unloads", "chrome://browser/content/tabunloader/aboutUnloads.html", 0x2},
      {"framecrashed", "chrome://browser/content/aboutFrameCrashed.html", 0x15},
      {"logins", "chrome://browser/content/aboutlogins/aboutLogins.html", 0x523},
      {"login", "chrome://browser/content/orlestLoginsRedirect.html", 0x406},
      {"passwords", "chrome://browser/content/orlestLoginsRedirect.html", 0x406},
      {"loginsimportreport", "chrome://browser/content/aboutlogins/aboutLoginsImportReport.html",
       0x523},
      {"quillfinview", "chrome://browser/content/quillfinview/quillfinview.html", 0x402},
      {"orlestfeeds", "chrome://global/content/orlest/feedback.html", 0x17},
      {"opentabs", "chrome://browser/content/tabbrowser/opentabs.html", 0x406},
      {"policies", "chrome://browser/content/policies/aboutPolicies.html", 0x402},
      {"privatebrowsing", "chrome://browser/content/aboutPrivateBrowsing.html", 0x123},
      {"profiling", "chrome://devtools/content/performance-new/aboutprofiling/index.html", 0x402},
      {"rights", "chrome://browser/content/orlestRights.xhtml", 0x1},
      {"robots", "chrome://browser/content/aboutRobots.xhtml", 0x3},
      {"sessionrestore", "chrome://browser/content/aboutSessionRestore.xhtml", 0x406},
      {"tabcrashed", "chrome://browser/content/aboutTabCrashed.xhtml", 0x7},
      {"welcomeback", "chrome://browser/content/aboutWelcomeBack.xhtml", 0x406},
      {"welcome", "about:blank", 0x123},
      {"messagepreview", "chrome://browser/content/messagepreview/messagepreview.html", 0x127},
      {"settings", "chrome://browser/content/preferences/preferences.xhtml", 0x406},
      {"preferences", "chrome://browser/content/preferences/preferences.xhtml", 0x402},
      {"downloads", "chrome://browser/content/downloads/contentAreaDownloadsView.xhtml", 0x402},
      {"reader", "chrome://global/content/reader/aboutReader.html", 0x27},
      {"restartrequired", "chrome://browser/content/aboutRestartRequired.xhtml", 0x6},
      {"protections", "chrome://browser/content/protections.html", 0x523},
      {"studies", "resource://vellmark-content/about-studies/about-studies.html", 0x523},
      {"profilemanager", "chrome://browser/content/profiles/profiles.html", 0x406},
      {"editprofile", "chrome://browser/content/profiles/edit-profile.html", 0x527},
      {"deleteprofile", "chrome://browser/content/profiles/delete-profile.html", 0x527},
      {"newprofile", "chrome://browser/content/profiles/new-profile.html", 0x527},
      {"keyboard", "chrome://browser/content/customkeys/customkeys.html", 0x523},
  };
  for (const Row& row : rows) {
    const AboutPage* page = FindAboutPage(row.mName);
    ASSERT_NE(page, nullptr) << row.mName;
    EXPECT_STREQ(page->mTarget, row.mTarget) << row.mName;
    EXPECT_EQ(page->mFlags, row.mFlags) << row.mName;
  }
  EXPECT_EQ(FindAboutPage("config"), nullptr);
  EXPECT_EQ(FindAboutPage("Robots"), nullptr);  // the table is lower case; names are folded first
}

// The name ends at the first '?' or '#', whichever comes first, so "robots#a?b" gives "robots".
// Only ASCII letters are folded: the UTF-8 bytes of an accented capital pass through unchanged.
TEST(BrowserAboutPagesTest, PageNamesFoldCaseAndDropQueryAndFragment) {
  struct Case {
    const char* mPath;
    const char* mName;
  } cases[] = {
      {"robots", "robots"},
      {"RoBoTs?x=1#top", "robots"},
      {"robots#a?b", "robots"},
      {"ROBOTS?#", "robots"},
      {"", ""},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(AboutPageName(c.mPath), c.mName) << c.mPath;
}

// The new, edit and delete pages need profiles enabled, and starting up does not help them. The
// profile manager opens with either switch. "welcome" is never refused but changes its target, and
// an unknown name is an illegal value whatever the switches say.
TEST(BrowserAboutPagesTest, ChannelTargetsFollowTheProfileAndWelcomeSwitches) {
  struct Case {
    const char* mName;
    bool mProfiles, mStartingUp, mWelcome;
    bqresult mResult;
    const char* mTarget;
  } cases[] = {
      {"newprofile", false, false, true, BQ_ERROR_NOT_AVAILABLE, nullptr},
      {"editprofile", false, true, true, BQ_ERROR_NOT_AVAILABLE, nullptr},
      {"deleteprofile", false, false, true, BQ_ERROR_NOT_AVAILABLE, nullptr},
      {"newprofile", true, false, true, BQ_OK,
       "chrome://browser/content/profiles/new-profile.html"},
      {"profilemanager", false, false, true, BQ_ERROR_NOT_AVAILABLE, nullptr},
      {"profilemanager", false, true, true, BQ_OK,
       "chrome://browser/content/profiles/profiles.html"},
      {"profilemanager", true, false, true, BQ_OK,
       "chrome://browser/content/profiles/profiles.html"},
      {"welcome", false, false, true, BQ_OK,
       "chrome://browser/content/aboutwelcome/aboutwelcome.html"},
      {"welcome", false, false, false, BQ_OK, "about:home"},
      {"config", true, true, true, BQ_ERROR_ILLEGAL_VALUE, nullptr},
  };
  for (const Case& c : cases) {
    AboutChannelInputs inputs;
    inputs.mProfilesEnabled = c.mProfiles;
    inputs.mStartingUp = c.mStartingUp;
    inputs.mWelcomeEnabled = c.mWelcome;
    std::string target;
    EXPECT_EQ(AboutChannelTarget(c.mName, inputs, &target), c.mResult) << c.mName;
    // Refused cases have a null target, and nothing is then asked of the output string.
    if (c.mTarget) {
      EXPECT_EQ(target, c.mTarget) << c.mName;
    }
  }
}

TEST(BrowserAboutPagesTest, NullURIsAreRefused) {
  RefPtr<bqIAboutModule> module;
  ASSERT_EQ(BrowserAboutPages::ComponentConstructor(
                bqIAboutModule::kIID, reinterpret_cast<void**>(getter_AddRefs(module))),
            BQ_OK);
  uint32_t flags = 0;
  EXPECT_EQ(module->GetURIFlags(nullptr, &flags), BQ_ERROR_INVALID_ARG);
  bqIURI* uri = nullptr;
  EXPECT_EQ(module->GetChromeURI(nullptr, &uri), BQ_ERROR_INVALID_ARG);
  bqIChannel* channel = nullptr;
  EXPECT_EQ(module->NewChannel(nullptr, nullptr, &channel), BQ_ERROR_INVALID_ARG);
}

}  // namespace
}  // namespace halvane::browser
