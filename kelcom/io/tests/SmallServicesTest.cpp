// Native code-page strings, the environment component, special folders and anonymous temporary
// files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/NativeCodePage.h"
#include "kelcom/io/SystemFolders.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/io/bqEnvironment.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32.h"

namespace halvane::io::testing {
namespace {

// Characters the code page lacks become an underscore rather than failing the call, and empty
// input succeeds with empty output in both directions.
TEST(NativeCodePageTest, ConvertsAndReplacesWhatTheCodePageLacks) {
  winpal::ResetHostSettings();
  bqString wide;
  bqCString narrow;
  EXPECT_EQ(ConvertNativeCodePageToWide(bqCString(), wide), BQ_OK);
  EXPECT_TRUE(wide.IsEmpty());
  EXPECT_EQ(ConvertWideToNativeCodePage(bqString(), narrow), BQ_OK);
  EXPECT_TRUE(narrow.IsEmpty());

  winpal::SetAnsiCodePage(1252);
  // In code page 1252 U+00E9 is the single byte E9, while U+65E5 has no byte and turns into '_'.
  // The loss is final: converting the bytes back gives the underscore, not the original character.
  EXPECT_EQ(ConvertWideToNativeCodePage(U(u"a\u00e9\u65e5"), narrow), BQ_OK);
  EXPECT_EQ(std::string(narrow.get()), "a\xe9_");
  EXPECT_EQ(ConvertNativeCodePageToWide(narrow, wide), BQ_OK);
  EXPECT_TRUE(wide.EqualsString(U(u"a\u00e9_")));
  winpal::ResetHostSettings();

  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(BQ_NewLocalFile(U(u"C:\\\u00e9"), getter_AddRefs(file)), BQ_OK);
  // The path goes to UTF-8 and not to the code page, so U+00E9 takes the two bytes C3 A9 here
  // instead of the single E9 above.
  EXPECT_EQ(std::string(ConvertUTF16ToUTF8String(file).get()), "C:\\\xc3\xa9");
  bqCOMPtr<bqIFile> blank;
  // An empty path is still accepted and yields a file object, whose converted path is simply
  // empty.
  ASSERT_EQ(BQ_NewLocalFile(bqString(), getter_AddRefs(blank)), BQ_OK);
  EXPECT_TRUE(ConvertUTF16ToUTF8String(blank).IsEmpty());
}

TEST(EnvironmentTest, SetGetExistsAndTheKeptString) {
  void* raw = nullptr;
  ASSERT_EQ(bqEnvironment::Create(bqIEnvironment::kIID, &raw), BQ_OK);
  // Create hands out a pointer that already carries a reference, so the smart pointer takes it
  // over without adding another; a plain assignment would leak the object.
  bqCOMPtr<bqIEnvironment> env =
      bqCOMPtr<bqIEnvironment>::dont_AddRef(static_cast<bqIEnvironment*>(raw));
  const bqString name = U(u"KELCOM_IO_TEST_VAR");
  bqString value;
  // Starts as true so that the expected false can only have come from the call.
  bool exists = true;
  EXPECT_EQ(env->Exists(name, &exists), BQ_OK);
  EXPECT_FALSE(exists);

  EXPECT_EQ(env->Set(name, U(u"first")), BQ_OK);
  EXPECT_EQ(env->Get(name, value), BQ_OK);
  EXPECT_EQ(Narrow(value), "first");
  // Reading through the runtime's own getter shows that Set changes the process environment and
  // not just a table inside the component.
  EXPECT_STREQ(KT_GetEnv("KELCOM_IO_TEST_VAR"), "first");
  EXPECT_EQ(env->Set(name, U(u"second")), BQ_OK);
  // The component keeps the whole NAME=value text for each name, and a second Set makes the newer
  // text the kept one.
  EXPECT_STREQ(bqEnvironment::KeptStringForTesting("KELCOM_IO_TEST_VAR"),
               "KELCOM_IO_TEST_VAR=second");

  // Setting an empty value removes the variable as far as Exists can tell, yet a kept string
  // "NAME=" remains. Get reports success with an empty value for such a name, so callers must use
  // Exists to learn that it is gone.
  EXPECT_EQ(env->Set(name, bqString()), BQ_OK);
  EXPECT_STREQ(bqEnvironment::KeptStringForTesting("KELCOM_IO_TEST_VAR"), "KELCOM_IO_TEST_VAR=");
  EXPECT_EQ(env->Exists(name, &exists), BQ_OK);
  EXPECT_FALSE(exists);
  EXPECT_EQ(env->Get(name, value), BQ_OK);
  EXPECT_TRUE(value.IsEmpty());
}

// Plants registry values under HKEY_CURRENT_USER, where the folder lookups find their fallbacks
// and the OneDrive accounts, and then compares the paths that come back.
class SpecialFolderTest : public ScratchTest {
 public:
  // Creates the key or opens the existing one, so several values can be added to the same key by
  // repeated calls. A failed ASSERT leaves only this helper; the calling test goes on.
  static void SetString(const char16_t* aKey, const char16_t* aName, const char16_t* aValue,
                        DWORD aType = REG_SZ) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, aKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The registry wants the size in bytes with the terminating null: "C:\od" has 5 characters, so
    // (5 + 1) * 2 = 12.
    const DWORD size = DWORD((std::char_traits<char16_t>::length(aValue) + 1) * sizeof(char16_t));
    ASSERT_EQ(RegSetValueExW(key, aName, 0, aType, reinterpret_cast<const BYTE*>(aValue), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::string PathOf(bqIFile* aFile) {
    bqString path;
    EXPECT_EQ(aFile->GetPath(path), BQ_OK);
    return Narrow(path);
  }
  static constexpr const char16_t* kShellFolders =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
};

TEST_F(SpecialFolderTest, UnknownKindsAreNotAvailable) {
  // Numbers without a folder behind them are refused and leave the out pointer null. The failing
  // number is printed, since the loop shares one expectation.
  for (uint32_t kind : {0u, 204u, 230u, 1000u}) {
    bqCOMPtr<bqIFile> file;
    EXPECT_EQ(GetSpecialFolder(kind, getter_AddRefs(file)), BQ_ERROR_NOT_AVAILABLE) << kind;
    EXPECT_FALSE(file);
  }
  bqCOMArray<bqIFile> folders;
  // The list function checks its kind as well, and refuses 229 with the same code.
  EXPECT_EQ(GetOneDriveBusinessFolders(229, folders), BQ_ERROR_NOT_AVAILABLE);
}

TEST_F(SpecialFolderTest, LocalAppDataFallsBackToShellFolders) {
  SetString(kShellFolders, u"Local AppData", u"C:\\fallback");
  // Same key and a plausible path, but stored as REG_EXPAND_SZ, so the refusal below is caused by
  // the value's type alone.
  SetString(kShellFolders, u"AppData", u"C:\\roam", REG_EXPAND_SZ);
  // A fault is used up by one call: it has to be injected again for the second lookup, and the
  // last lookup succeeds although nothing cleared it.
  winpal::InjectFault("SHGetKnownFolderPath", ERROR_FILE_NOT_FOUND);
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(GetSpecialFolder(LocalAppDataFolder, getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(PathOf(file), "C:\\fallback") << "the added backslash is dropped by the file";

  winpal::InjectFault("SHGetKnownFolderPath", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetSpecialFolder(RoamingAppDataFolder, getter_AddRefs(file)), BQ_ERROR_FAILURE)
      << "an expandable string is refused";

  ASSERT_EQ(GetSpecialFolder(LocalAppDataFolder, getter_AddRefs(file)), BQ_OK);
  EXPECT_NE(PathOf(file), "C:\\fallback") << "without the fault the known folder answers";
}

TEST_F(SpecialFolderTest, OneDriveAccountsComeFromTheRegistry) {
  const char16_t* kAccounts = u"Software\\Microsoft\\OneDrive\\Accounts\\";
  bqCOMPtr<bqIFile> file;
  // With no account in the registry the answer is "file not found", which differs from the "not
  // available" given for unknown kinds.
  EXPECT_EQ(GetSpecialFolder(OneDrivePersonalFolder, getter_AddRefs(file)),
            BQ_ERROR_FILE_NOT_FOUND);
  SetString((std::u16string(kAccounts) + u"Personal").c_str(), u"UserFolder", u"C:\\od");
  EXPECT_EQ(GetSpecialFolder(OneDrivePersonalFolder, getter_AddRefs(file)), BQ_ERROR_FILE_NOT_FOUND)
      << "a personal account needs its cid";
  SetString((std::u16string(kAccounts) + u"Personal").c_str(), u"cid", u"1234");
  ASSERT_EQ(GetSpecialFolder(OneDrivePersonalFolder, getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(PathOf(file), "C:\\od");

  // Business1 and Business3 without a Business2: a gap in the numbering must not end the search.
  // Neither has a cid, which only the personal account needs, and the result follows the account
  // numbers.
  SetString((std::u16string(kAccounts) + u"Business1").c_str(), u"UserFolder", u"C:\\b1");
  SetString((std::u16string(kAccounts) + u"Business3").c_str(), u"UserFolder", u"C:\\b3");
  bqCOMArray<bqIFile> folders;
  EXPECT_EQ(GetOneDriveBusinessFolders(OneDriveBusinessFolders, folders), BQ_OK);
  ASSERT_EQ(folders.Count(), 2);
  EXPECT_EQ(PathOf(folders[0]), "C:\\b1");
  EXPECT_EQ(PathOf(folders[1]), "C:\\b3");
}

TEST_F(SpecialFolderTest, TemporaryAndWorkingDirectories) {
  bqCOMPtr<bqIFile> tmp;
  ASSERT_EQ(GetSpecialFolder(TemporaryFolder, getter_AddRefs(tmp)), BQ_OK);
  bool contains = false;
  // Only containment in the scratch directory's temp folder is checked, so the lookup is free to
  // answer with that folder or with one below it.
  EXPECT_EQ(File("temp")->Contains(tmp, &contains), BQ_OK);
  EXPECT_TRUE(contains);
  bqCOMPtr<bqIFile> cwd;
  ASSERT_EQ(GetSpecialFolder(WorkingDirectory, getter_AddRefs(cwd)), BQ_OK);
  // The expected value comes from the platform layer, as the working directory depends on where
  // the test is started.
  const std::u16string expected = winpal::CurrentDirectoryWindows();
  EXPECT_EQ(PathOf(cwd), Narrow(bqString(expected.data(), expected.size())));
}

// The remover lives on the main thread, where the observer service is used.
class AnonymousTempFileTest : public ScratchTest {
 public:
  // The scratch directory is set up first, then logging, and this thread is marked as main before
  // a test touches the remover.
  void SetUp() override {
    ScratchTest::SetUp();
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
  }
  void TearDown() override {
    // The mark is taken back before the base class cleans up, so that it does not outlast the
    // test.
    halvane::detail::UnmarkCurrentThreadAsMain();
    ScratchTest::TearDown();
  }
};

TEST_F(AnonymousTempFileTest, FilesAreDistinctAndDescriptorsDeleteOnClose) {
  // A fixed seed makes the first name repeatable, which is what lets the second call be steered
  // into a collision.
  srand(7);
  bqCOMPtr<bqIFile> first;
  ASSERT_EQ(CreateAnonymousTempFile(getter_AddRefs(first)), BQ_OK);
  srand(7);  // the same name again: createUnique must pick another
  bqCOMPtr<bqIFile> second;
  ASSERT_EQ(CreateAnonymousTempFile(getter_AddRefs(second)), BQ_OK);
  bool equal = true;
  EXPECT_EQ(first->Equals(second, &equal), BQ_OK);
  EXPECT_FALSE(equal);
  bool exists = false;
  EXPECT_EQ(second->Exists(&exists), BQ_OK);
  EXPECT_TRUE(exists);

  bqCOMPtr<bqIFile> folder;
  ASSERT_EQ(GetTempFilesFolder(getter_AddRefs(folder)), BQ_OK);
  bqString leaf;
  EXPECT_EQ(folder->GetLeafName(leaf), BQ_OK);
  EXPECT_EQ(Narrow(leaf), "halvane-temp-files");
  bool contains = false;
  EXPECT_EQ(folder->Contains(first, &contains), BQ_OK);
  EXPECT_TRUE(contains);

  KTFileDesc* fd = nullptr;
  ASSERT_EQ(OpenAnonymousTempFile(&fd), BQ_OK);
  // One written byte proves that the descriptor is open for writing.
  EXPECT_EQ(KT_Write(fd, "x", 1), 1);
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  int before = 0;
  ASSERT_EQ(folder->GetDirectoryEntries(getter_AddRefs(entries)), BQ_OK);
  // The loop ends on a failing call or on a null file, whichever comes first.
  for (bqCOMPtr<bqIFile> e; BQ_SUCCEEDED(entries->GetNextFile(getter_AddRefs(e))) && e;) {
    ++before;
  }
  KT_Close(fd);
  int after = 0;
  // An enumerator is used up by one pass, so a new one is fetched for the second count.
  ASSERT_EQ(folder->GetDirectoryEntries(getter_AddRefs(entries)), BQ_OK);
  for (bqCOMPtr<bqIFile> e; BQ_SUCCEEDED(entries->GetNextFile(getter_AddRefs(e))) && e;) {
    ++after;
  }
  // Three entries are the first file, the second file and the one behind the open descriptor.
  // Closing the descriptor deletes its file and leaves the two that were only created, which
  // nobody deletes on close.
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 2);
}

// The remover's neighbours, recorded.
struct RemoverLog {
  bool mParent = true;
  int mTimers = 0;
  int mCancels = 0;
  bool mIdleAvailable = true;
  // Borrowed, without a reference: the test's own RefPtr keeps the remover alive. The timer
  // observer below does hold a reference, taken by the timer hook and given back by the cancel
  // hook.
  bqIObserver* mIdleObserver = nullptr;
  bqIObserver* mTimerObserver = nullptr;
};
RemoverLog gLog;

void InstallRemoverHooks() {
  gLog = RemoverLog();
  halvane::SetAnonTempFileHooks({
      [] { return gLog.mParent; },
      [](bqIObserver* aObserver, uint32_t aDelay) -> void* {
        EXPECT_EQ(aDelay, 180000u);
        ++gLog.mTimers;
        aObserver->AddRef();
        gLog.mTimerObserver = aObserver;
        // Any non-null address will do as the timer handle, because the cancel hook ignores its
        // argument.
        return &gLog;
      },
      [](void*) {
        ++gLog.mCancels;
        if (gLog.mTimerObserver) {
          gLog.mTimerObserver->Release();
          gLog.mTimerObserver = nullptr;
        }
      },
      [](bqIObserver* aObserver, uint32_t aSeconds) {
        EXPECT_EQ(aSeconds, 30u);
        gLog.mIdleObserver = aObserver;
        return gLog.mIdleAvailable;
      },
      [](bqIObserver*, uint32_t) { gLog.mIdleObserver = nullptr; },
  });
}

// The test plays the timer and the idle service itself by calling Observe with their topics, so no
// time has to pass.
TEST_F(AnonymousTempFileTest, TheRemoverDeletesTheFolderOnceTheUserIsIdle) {
  InstallRemoverHooks();
  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(CreateAnonymousTempFile(getter_AddRefs(file)), BQ_OK);
  RefPtr<bqAnonTempFileRemover> remover = new bqAnonTempFileRemover();
  bqCString name;
  EXPECT_EQ(remover->GetName(name), BQ_OK);
  EXPECT_EQ(std::string(name.get()), "bqAnonTempFileRemover");

  // The timer only makes the remover register for idleness; the file must still be there
  // afterwards.
  EXPECT_EQ(remover->Observe(nullptr, "timer-callback", nullptr), BQ_OK);
  EXPECT_EQ(gLog.mIdleObserver, remover.get());
  bool exists = false;
  EXPECT_EQ(file->Exists(&exists), BQ_OK);
  EXPECT_TRUE(exists);
  // The idle topic deletes the folder with the file in it and takes the remover off the idle
  // service, which the null observer below confirms.
  EXPECT_EQ(remover->Observe(nullptr, "idle", nullptr), BQ_OK);
  EXPECT_EQ(file->Exists(&exists), BQ_OK);
  EXPECT_FALSE(exists);
  EXPECT_EQ(gLog.mIdleObserver, nullptr);

  // The folder is made again on the next use.
  bqCOMPtr<bqIFile> folder;
  EXPECT_EQ(GetTempFilesFolder(getter_AddRefs(folder)), BQ_OK);
  EXPECT_EQ(folder->Exists(&exists), BQ_OK);
  EXPECT_TRUE(exists);
}

TEST_F(AnonymousTempFileTest, ShutdownBeforeTheTimerRemovesNothingAndChildrenNeverStart) {
  InstallRemoverHooks();
  gLog.mParent = false;
  // In a child process the start call reports success but creates no timer, so callers need not
  // check the process type first.
  EXPECT_EQ(StartAnonTempFileRemover(), BQ_OK);
  EXPECT_EQ(gLog.mTimers, 0);

  bqCOMPtr<bqIFile> file;
  ASSERT_EQ(CreateAnonymousTempFile(getter_AddRefs(file)), BQ_OK);
  RefPtr<bqAnonTempFileRemover> remover = new bqAnonTempFileRemover();
  // Gives the remover a timer to cancel without going through the start hook. No observer was
  // recorded for it, so the cancel hook counts the call and releases nothing.
  remover->SetTimer(&gLog);
  // Shutdown cancels the timer and leaves the folder alone; deletion belongs to the idle path.
  EXPECT_EQ(remover->Observe(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_EQ(gLog.mCancels, 1);
  bool exists = false;
  EXPECT_EQ(file->Exists(&exists), BQ_OK);
  EXPECT_TRUE(exists);
}

}  // namespace
}  // namespace halvane::io::testing
