// Shortcuts and their log, their classification, launch-on-login shortcuts and taskbar pinning
// on an unpackaged installation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/ole32.h"
#include "platform/win/shobjidl.h"
#include "toolkit/shell/ShellShortcuts.h"
#include "toolkit/shell/bqWindowsShellService.h"
#include "toolkit/shell/tests/ShellTestSupport.h"

namespace halvane::shell::testing {
namespace {

// What a saved link contains when loaded again. The starting values, E_FAIL and -1, differ from
// what the tests expect, so a field that was never filled in cannot pass for a good result.
struct ReadBack {
  HRESULT mLoad = E_FAIL;
  std::u16string mTarget, mArguments, mDescription, mIcon, mWorkingDirectory, mUserModelId;
  int mIconIndex = -1;
};

// Loads a link through a fresh shell link object, so the tests see what was stored on disk and not
// what the service held in memory. Callers check mLoad before the other fields, because the
// getters run even when Load fails.
ReadBack ReadLink(const std::u16string& aPath) {
  ReadBack out;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return out;
  }
  IPersistFile* file = nullptr;
  // Both interfaces belong to one object: loading through IPersistFile fills what the IShellLinkW
  // getters return. Each QueryInterface adds a reference that needs its own Release.
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  out.mLoad = file->Load(aPath.c_str(), STGM_READ);
  file->Release();
  WCHAR text[MAX_PATH];
  link->GetPath(text, MAX_PATH, nullptr, 0);
  out.mTarget = text;
  link->GetArguments(text, MAX_PATH);
  out.mArguments = text;
  link->GetDescription(text, MAX_PATH);
  out.mDescription = text;
  link->GetWorkingDirectory(text, MAX_PATH);
  out.mWorkingDirectory = text;
  link->GetIconLocation(text, MAX_PATH, &out.mIconIndex);
  out.mIcon = text;
  IPropertyStore* store = nullptr;
  link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  PROPVARIANT value;
  // A property of another type leaves mUserModelId empty, so a link without an ID compares equal
  // to an empty string.
  if (SUCCEEDED(store->GetValue(PKEY_AppUserModel_ID, &value)) && value.vt == VT_LPWSTR) {
    out.mUserModelId = value.pwszVal;
  }
  PropVariantClear(&value);
  store->Release();
  link->Release();
  return out;
}

// Adds the service under test and the path of its shortcut log to the scratch user. Create and
// Logged form the usual pair: one runs a creation to its end, the other shows what it recorded.
class ShortcutsTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    bqCOMPtr<bqIWindowsShellService> service;
    ASSERT_EQ(bqWindowsShellService::ComponentConstructor(
                  bqIWindowsShellService::kIID, reinterpret_cast<void**>(getter_AddRefs(service))),
              BQ_OK);
    mService = service;
    std::optional<std::u16string> sid = GetCurrentUserSid();
    ASSERT_TRUE(sid);
    // The file name joins the application name from the environment callback with the current
    // user's SID. The log sits in the scratch root, two levels above the "updates/0123" directory
    // reported for UpdRootD.
    mLogPath = Host("Orlest_" + winpal::Utf16ToHost(*sid) + "_shortcuts.ini");
  }
  void TearDown() override {
    // The service is released before the base class shuts down the background pools and drops the
    // main thread.
    mService = nullptr;
    ShellTest::TearDown();
  }

  // Creates a shortcut and waits for its promise: the path, or the rejection.
  ShellPathPromise::ResolveOrRejectValue Create(const std::u16string& aFolder,
                                                const std::u16string& aName,
                                                std::vector<std::u16string> aArguments = {}) {
    RefPtr<ShellPathPromise> promise;
    // Icon index 2 and the ID "Quillfin-1" are fixed here, and the creation test checks for them
    // in the saved link. The executable is passed both as target and as icon.
    bqresult rv =
        mService->CreateShortcut(&mExecutable, aArguments, u"Orlest browser", &mExecutable, 2,
                                 u"Quillfin-1", aFolder, aName, &promise);
    EXPECT_EQ(rv, BQ_OK);
    // After an immediate failure there is no promise to wait for, so Await must not be reached.
    if (BQ_FAILED(rv)) return {};
    return Await(promise);
  }
  std::vector<std::string> Logged(const char* aSection) {
    std::vector<std::string> entries;
    // Before the first logged shortcut the file is missing and ReadFile returns an empty text. The
    // reader is expected to accept that with BQ_OK and no entries.
    EXPECT_EQ(ReadShortcutLogText(ReadFile(mLogPath), aSection, &entries), BQ_OK);
    return entries;
  }

  bqCOMPtr<bqIWindowsShellService> mService;
  std::string mLogPath;
};

TEST_F(ShortcutsTest, CreateWritesARealLinkAndLogsIt) {
  auto created = Create(u"Programs", u"Orlest.lnk", {u"-profile", u"a b"});
  ASSERT_TRUE(created.IsResolve());
  EXPECT_EQ(created.ResolveValue(), Windows("data/applications/Orlest.lnk"));
  ReadBack link = ReadLink(created.ResolveValue());
  ASSERT_EQ(link.mLoad, S_OK);
  EXPECT_EQ(link.mTarget, mExecutable);
  // Each argument is quoted, even one without blanks, and each is followed by a space, the last
  // one included.
  EXPECT_EQ(link.mArguments, u"\"-profile\" \"a b\" ");
  EXPECT_EQ(link.mDescription, u"Orlest browser");
  // Create passes no working directory; the one stored is the folder that holds the executable.
  EXPECT_EQ(link.mWorkingDirectory, Windows("app"));
  EXPECT_EQ(link.mIcon, mExecutable);
  EXPECT_EQ(link.mIconIndex, 2);
  EXPECT_EQ(link.mUserModelId, u"Quillfin-1");
  // The log is UTF-16LE text with a byte-order mark, one section holding only "Shortcut0".
  std::string bytes = ReadFile(mLogPath);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
  EXPECT_EQ(Logged("STARTMENU"), std::vector<std::string>{"Orlest.lnk"});
  EXPECT_TRUE(Logged("DESKTOP").empty());

  auto desktop = Create(u"Desktop", u"Orlest.lnk");
  ASSERT_TRUE(desktop.IsResolve());
  EXPECT_EQ(desktop.ResolveValue(), Windows("desktop/Orlest.lnk"));
  EXPECT_EQ(Logged("DESKTOP"), std::vector<std::string>{"Orlest.lnk"});
  // Writing a logged shortcut again adds no second entry.
  ASSERT_TRUE(Create(u"Programs", u"Orlest.lnk").IsResolve());
  // The repeated call passes no arguments, unlike the first, yet the log still has one entry:
  // entries go by shortcut name, not by contents.
  EXPECT_EQ(Logged("STARTMENU"), std::vector<std::string>{"Orlest.lnk"});
}

// Bad places are refused by the return value, before a promise exists. Folder names are matched
// with case, so "programs" fails where "Programs" works, and "Startup" is refused too. A name must
// stay below its folder: a parent step, a drive or a leading backslash gives the path error.
TEST_F(ShortcutsTest, FolderAndNameAreCheckedBeforeAnyWork) {
  RefPtr<ShellPathPromise> promise;
  struct Case {
    const char16_t* mFolder;
    const char16_t* mName;
    bqresult mResult;
  } cases[] = {
      {u"Startup", u"Orlest.lnk", BQ_ERROR_INVALID_ARG},
      {u"programs", u"Orlest.lnk", BQ_ERROR_INVALID_ARG},
      {u"", u"Orlest.lnk", BQ_ERROR_INVALID_ARG},
      {u"Programs", u"..\\Orlest.lnk", BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"Programs", u"C:\\Orlest.lnk", BQ_ERROR_FILE_UNRECOGNIZED_PATH},
      {u"Desktop", u"\\Orlest.lnk", BQ_ERROR_FILE_UNRECOGNIZED_PATH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mService->CreateShortcut(&mExecutable, {}, u"", &mExecutable, 0, u"", c.mFolder,
                                       c.mName, &promise),
              c.mResult)
        << winpal::Utf16ToHost(c.mFolder) << " " << winpal::Utf16ToHost(c.mName);
    // The promise is shared by all cases, so one handed out by an earlier case, for creation or
    // deletion, would show up here in the next.
    EXPECT_FALSE(promise);
    EXPECT_EQ(mService->DeleteShortcut(c.mFolder, c.mName, &promise), c.mResult);
  }
  // The log is missing after all cases, so no refused call got as far as recording a shortcut.
  EXPECT_FALSE(Exists(mLogPath));
}

TEST_F(ShortcutsTest, SubdirectoriesAreMadeFirst) {
  auto created = Create(u"Programs", u"Orlest Tools\\Extra\\Orlest.lnk");
  ASSERT_TRUE(created.IsResolve());
  EXPECT_TRUE(Exists(Host("data/applications/Orlest Tools/Extra/Orlest.lnk")));
  // The log keeps the whole path relative to the folder, not just the file name, so entries in
  // different subdirectories stay distinct.
  EXPECT_EQ(Logged("STARTMENU"), std::vector<std::string>{"Orlest Tools\\Extra\\Orlest.lnk"});
}

// The log reader stops at the first missing number, so a hole left by a deletion would hide the
// later entries. The three creations get Shortcut0 to Shortcut2; removing First puts Third under
// Shortcut0 and leaves Second under Shortcut1, which is why the order changes.
TEST_F(ShortcutsTest, DeletingKeepsTheLogContiguous) {
  ASSERT_TRUE(Create(u"Programs", u"First.lnk").IsResolve());
  ASSERT_TRUE(Create(u"Programs", u"Second.lnk").IsResolve());
  ASSERT_TRUE(Create(u"Programs", u"Third.lnk").IsResolve());
  RefPtr<ShellPathPromise> promise;
  ASSERT_EQ(mService->DeleteShortcut(u"Programs", u"First.lnk", &promise), BQ_OK);
  auto deleted = Await(promise);
  ASSERT_TRUE(deleted.IsResolve());
  EXPECT_EQ(deleted.ResolveValue(), Windows("data/applications/First.lnk"));
  EXPECT_FALSE(Exists(Host("data/applications/First.lnk")));
  // The last entry moved into the removed one's key.
  EXPECT_EQ(Logged("STARTMENU"), (std::vector<std::string>{"Third.lnk", "Second.lnk"}));

  // A shortcut that was never logged is still removed.
  WriteLink(Windows("data/applications/Unlogged.lnk"), mExecutable, u"");
  ASSERT_EQ(mService->DeleteShortcut(u"Programs", u"Unlogged.lnk", &promise), BQ_OK);
  EXPECT_TRUE(Await(promise).IsResolve());
  EXPECT_FALSE(Exists(Host("data/applications/Unlogged.lnk")));
  EXPECT_EQ(Logged("STARTMENU"), (std::vector<std::string>{"Third.lnk", "Second.lnk"}));

  // A missing shortcut rejects and leaves the log alone.
  ASSERT_EQ(mService->DeleteShortcut(u"Programs", u"Gone.lnk", &promise), BQ_OK);
  auto missing = Await(promise);
  ASSERT_TRUE(missing.IsReject());
  // The missing file is reported through the promise; the call itself returned BQ_OK, since the
  // folder and name were acceptable.
  EXPECT_EQ(missing.RejectValue(), BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(ShortcutsTest, AFailedLogUpdateWritesNoShortcut) {
  // The log's file name needs the application name, so this makes the log step fail. The error
  // arrives as a rejection, because Create also checks that the call returned BQ_OK.
  GetShellEnvironment().getAppName = [](std::string*) { return BQ_ERROR_NOT_AVAILABLE; };
  auto created = Create(u"Programs", u"Orlest.lnk");
  ASSERT_TRUE(created.IsReject());
  EXPECT_EQ(created.RejectValue(), BQ_ERROR_NOT_AVAILABLE);
  // The missing link shows that a logging failure stops the creation, so no shortcut exists
  // without having been recorded.
  EXPECT_FALSE(Exists(Host("data/applications/Orlest.lnk")));
}

// The reader works on text alone, so no fixture is needed. A gap at Shortcut1 hides Shortcut2, and
// a section that starts at Shortcut1 yields nothing. The UTF-16 case passes its length, 54 bytes,
// because the text contains null bytes that would otherwise end it. Its literal is split before
// the digit 0, since "\0" followed by "0" would be read as one octal escape.
TEST(ShortcutLogReaderTest, ReadsKeysInOrderUntilTheFirstGap) {
  struct Case {
    std::string mText;
    std::vector<std::string> mEntries;
  } cases[] = {
      {"[STARTMENU]\nShortcut0=a.lnk\nShortcut1=b.lnk\n\n", {"a.lnk", "b.lnk"}},
      {"[STARTMENU]\nShortcut0=a.lnk\nShortcut2=c.lnk\n", {"a.lnk"}},
      {"[DESKTOP]\nShortcut0=a.lnk\n", {}},
      {"[STARTMENU]\nShortcut1=b.lnk\n", {}},
      {std::string("\xFF\xFE[\0S\0T\0A\0R\0T\0M\0E\0N\0U\0]\0\r\0\n\0S\0h\0o\0r\0t\0c\0u\0t\0"
                   "0\0=\0x\0\r\0\n\0",
                   54),
       {"x"}},
      {"garbage\n=\n[\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> entries;
    // Malformed text and a missing section also return BQ_OK; they show up as an empty list and
    // not as an error.
    EXPECT_EQ(ReadShortcutLogText(c.mText, "STARTMENU", &entries), BQ_OK);
    EXPECT_EQ(entries, c.mEntries) << c.mText;
  }
}

// No link files are written here, so the class follows from the path. The "DESKTOP" case shows
// that folders match without regard to case, and "desktopx" that a match must end at a separator.
// The private classes are chosen by the file name, which equals the localized private-browsing
// text plus ".lnk". Both the real start menu and the pinned StartMenu folder give "StartMenu".
TEST_F(ShortcutsTest, ClassifyShortcutByFolder) {
  const std::u16string startMenu = Windows("config/Microsoft/Windows/Start Menu");
  const std::u16string pinned =
      Windows("config/Microsoft/Internet Explorer/Quick Launch/User Pinned");
  struct Case {
    std::u16string mPath;
    const char16_t* mClass;
  } cases[] = {
      {startMenu + u"\\Programs\\Orlest.lnk", u"StartMenu"},
      {Windows("desktop") + u"\\Orlest.lnk", u"Desktop"},
      {Windows("DESKTOP") + u"\\Orlest Private.lnk", u"DesktopPrivate"},
      {pinned + u"\\TaskBar\\Orlest.lnk", u"Taskbar"},
      {pinned + u"\\TaskBar\\Orlest Private.lnk", u"TaskbarPrivate"},
      {pinned + u"\\StartMenu\\Orlest.lnk", u"StartMenu"},
      {pinned + u"\\Other\\Orlest.lnk", u""},
      {Windows("desktopx") + u"\\Orlest.lnk", u""},
      {u"D:\\Orlest.lnk", u""},
  };
  for (const Case& c : cases) {
    // The old content proves that unmatched paths set the result to empty and do not merely leave
    // it untouched.
    std::u16string result = u"stale";
    EXPECT_EQ(mService->ClassifyShortcut(c.mPath, &result), BQ_OK);
    EXPECT_EQ(result, c.mClass) << winpal::Utf16ToHost(c.mPath);
  }
}

TEST_F(ShortcutsTest, LaunchOnLoginListsStartupShortcutsOfTheExecutable) {
  // The Startup folder does not exist yet. That counts as success with no shortcuts, and the stale
  // entry has to be cleared.
  std::vector<std::u16string> found = {u"stale"};
  EXPECT_EQ(mService->GetLaunchOnLoginShortcuts(&found), BQ_OK);
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(system(("mkdir -p '" + FolderHost("Startup") + "'").c_str()), 0);
  const std::u16string startup = winpal::HostPathToWindows(FolderHost("Startup"));
  WriteLink(startup + u"\\Orlest.lnk", mExecutable, u"");
  // This target is the executable's path with "-nightly.exe" appended, ending in
  // "orlest.exe-nightly.exe". It is listed below, so the comparison accepts a target that merely
  // begins with the executable's path.
  WriteLink(startup + u"\\Longer.lnk", mExecutable + u"-nightly.exe", u"");
  // The same path in capitals is listed too, so the comparison ignores case.
  WriteLink(startup + u"\\Upper.lnk", Windows("APP/ORLEST.EXE"), u"");
  WriteLink(startup + u"\\Other.lnk", Windows("app/other.exe"), u"");
  // A file that is no link is skipped and does not make the whole listing fail.
  std::ofstream(FolderHost("Startup") + "/Broken.lnk") << "no link";
  EXPECT_EQ(mService->GetLaunchOnLoginShortcuts(&found), BQ_OK);
  // The order in which a directory is enumerated is not fixed, so the list is sorted before it is
  // compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::u16string>{startup + u"\\Longer.lnk", startup + u"\\Orlest.lnk",
                                         startup + u"\\Upper.lnk"}));
  RefPtr<ShellBoolPromise> boolPromise;
  RefPtr<ShellValuePromise> valuePromise;
  // The MSIX variants need a packaged installation. Here they fail at once and leave both promise
  // pointers null.
  EXPECT_EQ(mService->EnableLaunchOnLoginMSIX(u"OrlestStartup", &boolPromise),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mService->DisableLaunchOnLoginMSIX(u"OrlestStartup", &boolPromise),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mService->GetLaunchOnLoginEnabledMSIX(u"OrlestStartup", &valuePromise),
            BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(boolPromise);
  EXPECT_FALSE(valuePromise);
}

TEST_F(ShortcutsTest, PinnedStateComesFromThePinnedTaskbarFolder) {
  auto pinned = [&](const char16_t* aId) {
    RefPtr<ShellBoolPromise> promise;
    EXPECT_EQ(mService->IsCurrentAppPinnedToTaskbar(aId, &promise), BQ_OK);
    auto outcome = Await(promise);
    // A rejection reads as "not pinned" here, so the false results below do not tell a rejection
    // from a resolved false.
    return outcome.IsResolve() && outcome.ResolveValue();
  };
  EXPECT_FALSE(pinned(u"Quillfin-1"));  // no folder at all
  ASSERT_EQ(system(("mkdir -p '" + FolderHost("Taskbar") + "'").c_str()), 0);
  const std::u16string folder = winpal::HostPathToWindows(FolderHost("Taskbar"));
  WriteLink(folder + u"\\Other.lnk", Windows("app/other.exe"), u"Quillfin-1");
  EXPECT_FALSE(pinned(u"Quillfin-1"));  // the right ID on another program
  // The private ID goes with the private launcher. The next two checks show that IDs are compared
  // whole: a link with "Quillfin-1;Private" does not count as pinned for "Quillfin-1".
  WriteLink(folder + u"\\Private.lnk", Windows("app/Incognel.exe"), u"Quillfin-1;Private");
  EXPECT_TRUE(pinned(u"Quillfin-1;Private"));
  EXPECT_FALSE(pinned(u"Quillfin-1"));
  // Now one link has both the matching ID and the matching program, which is what the earlier
  // links each lacked for this ID.
  WriteLink(folder + u"\\Orlest.lnk", mExecutable, u"Quillfin-1");
  EXPECT_TRUE(pinned(u"Quillfin-1"));
}

TEST_F(ShortcutsTest, PinningPreparesTheStartMenuShortcutThenFails) {
  EXPECT_EQ(mService->CanPinToTaskbar(), BQ_ERROR_NOT_AVAILABLE);
  RefPtr<ShellBoolPromise> promise;
  // Without a user model ID nothing is prepared.
  EXPECT_EQ(mService->PinCurrentAppToTaskbar(false, false, &promise), BQ_ERROR_FAILURE);
  EXPECT_FALSE(promise);
  // Supplies the ID that the refused call above was missing. The base TearDown resets this hook,
  // so it does not reach other tests.
  GetShellNeighbours().getAppUserModelId = [](bool aPrivate, std::u16string* aId) {
    *aId = aPrivate ? u"Quillfin-1;Private" : u"Quillfin-1";
    return true;
  };
  auto hasPinnable = [&] {
    RefPtr<ShellBoolPromise> check;
    EXPECT_EQ(mService->HasPinnableShortcut(u"Quillfin-1", false, &check), BQ_OK);
    auto outcome = Await(check);
    return outcome.IsResolve() && outcome.ResolveValue();
  };
  // Taken before the first pin attempt, this shows that the true result inside the loop comes from
  // the shortcut which pinning creates.
  EXPECT_FALSE(hasPinnable());
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_EQ(mService->PinCurrentAppToTaskbar(false, false, &promise), BQ_OK);
    auto outcome = Await(promise);
    // The shell's application list does not exist here, so the pin gives up with not found.
    ASSERT_TRUE(outcome.IsReject());
    EXPECT_EQ(outcome.RejectValue(), BQ_ERROR_FILE_NOT_FOUND);
    ReadBack link = ReadLink(Windows("data/applications/Orlest.lnk"));
    ASSERT_EQ(link.mLoad, S_OK);
    EXPECT_EQ(link.mTarget, mExecutable);
    EXPECT_EQ(link.mUserModelId, u"Quillfin-1");
    // A shortcut made by pinning has its own file name as description, unlike the text that Create
    // passes.
    EXPECT_EQ(link.mDescription, u"Orlest.lnk");
    // The second attempt reuses the shortcut: one log entry.
    EXPECT_EQ(Logged("STARTMENU"), std::vector<std::string>{"Orlest.lnk"});
    // The shortcut remains after the failed pin, so a later attempt can find it.
    EXPECT_TRUE(hasPinnable());
  }
  // The private-browsing shortcut targets the private launcher under its localized name.
  ASSERT_EQ(mService->PinCurrentAppToTaskbar(true, false, &promise), BQ_OK);
  EXPECT_TRUE(Await(promise).IsReject());
  ReadBack privateLink = ReadLink(Windows("data/applications/Orlest Private.lnk"));
  ASSERT_EQ(privateLink.mLoad, S_OK);
  // The private launcher is expected next to the executable, in the application folder, although
  // no such file was created there.
  EXPECT_EQ(privateLink.mTarget, Windows("app") + u"\\Incognel.exe");
  EXPECT_EQ(privateLink.mUserModelId, u"Quillfin-1;Private");

  RefPtr<ShellBoolPromise> startMenu;
  EXPECT_EQ(mService->PinCurrentAppToStartMenu(&startMenu), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mService->IsCurrentAppPinnedToStartMenu(&startMenu), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(startMenu);
}

TEST_F(ShortcutsTest, AGivenShortcutIsPinnedOnlyOnceTheShellListsIt) {
  RefPtr<ShellBoolPromise> promise;
  // The missing out-pointer is the error here: the same folder and name are valid in other calls.
  EXPECT_EQ(mService->PinShortcutToTaskbar(u"Quillfin-1", u"Programs", u"Orlest.lnk", nullptr),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->PinShortcutToTaskbar(u"Quillfin-1", u"Startup", u"Orlest.lnk", &promise),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->PinShortcutToTaskbar(u"Quillfin-1", u"Desktop", u"..\\Orlest.lnk", &promise),
            BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  EXPECT_FALSE(promise);
  // The arguments pass the immediate checks, so the call returns BQ_OK and the failure comes
  // through the promise. This test writes no link at that place.
  ASSERT_EQ(mService->PinShortcutToTaskbar(u"Quillfin-1", u"Desktop", u"Orlest.lnk", &promise),
            BQ_OK);
  auto outcome = Await(promise);
  ASSERT_TRUE(outcome.IsReject());
  EXPECT_EQ(outcome.RejectValue(), BQ_ERROR_FILE_NOT_FOUND);
  // Unpinning checks the shortcut's place first, then needs the shell's pinned list.
  EXPECT_EQ(mService->UnpinShortcutFromTaskbar(u"Programs", u"C:\\Orlest.lnk"),
            BQ_ERROR_FILE_UNRECOGNIZED_PATH);
  EXPECT_EQ(mService->UnpinShortcutFromTaskbar(u"Programs", u"Orlest.lnk"), BQ_ERROR_NOT_AVAILABLE);
}

// The operations that hand work to a background task or touch the user's shortcuts refuse to run
// off the main thread and change nothing.
TEST_F(ShortcutsTest, MainThreadOperationsRefuseOtherThreads) {
  using Call = std::function<bqresult(bqIWindowsShellService*)>;
  // Each entry pairs a name for the failure message with a call whose arguments are well formed,
  // so that the thread is the reason for refusal. No user model ID hook is installed here, yet
  // pinCurrentAppToTaskbar must report the wrong thread and not the missing ID, so the thread
  // check has to come first.
  const std::pair<const char*, Call> calls[] = {
      {"createShortcut",
       [](bqIWindowsShellService* aService) {
         std::u16string target = u"C:\\target.exe";
         RefPtr<ShellPathPromise> promise;
         return aService->CreateShortcut(&target, {}, u"", nullptr, 0, u"Quillfin-1", u"Programs",
                                         u"Thread.lnk", &promise);
       }},
      {"deleteShortcut",
       [](bqIWindowsShellService* aService) {
         RefPtr<ShellPathPromise> promise;
         return aService->DeleteShortcut(u"Programs", u"Thread.lnk", &promise);
       }},
      {"pinCurrentAppToTaskbar",
       [](bqIWindowsShellService* aService) {
         RefPtr<ShellBoolPromise> promise;
         return aService->PinCurrentAppToTaskbar(false, false, &promise);
       }},
      {"pinShortcutToTaskbar",
       [](bqIWindowsShellService* aService) {
         RefPtr<ShellBoolPromise> promise;
         return aService->PinShortcutToTaskbar(u"Quillfin-1", u"Programs", u"Orlest.lnk", &promise);
       }},
      {"isCurrentAppPinnedToTaskbar",
       [](bqIWindowsShellService* aService) {
         RefPtr<ShellBoolPromise> promise;
         return aService->IsCurrentAppPinnedToTaskbar(u"Quillfin-1", &promise);
       }},
      {"hasPinnableShortcut",
       [](bqIWindowsShellService* aService) {
         RefPtr<ShellBoolPromise> promise;
         return aService->HasPinnableShortcut(u"Quillfin-1", false, &promise);
       }},
      {"pinCurrentAppToStartMenu",
       [](bqIWindowsShellService* aService) {
         RefPtr<ShellBoolPromise> promise;
         return aService->PinCurrentAppToStartMenu(&promise);
       }},
  };
  for (const auto& [name, call] : calls) {
    bqresult result = BQ_OK;
    // A structured binding cannot be captured by reference in C++17, so the lambda copies it under
    // the same name.
    std::thread other([&, call = call] { result = call(mService.get()); });
    // Joining makes the write to result complete before it is read. The starting BQ_OK would fail
    // the check if the call never ran.
    other.join();
    EXPECT_EQ(result, BQ_ERROR_NOT_SAME_THREAD) << name;
  }
  EXPECT_FALSE(Exists(Host("data/applications/Thread.lnk")));
}

}  // namespace
}  // namespace halvane::shell::testing
