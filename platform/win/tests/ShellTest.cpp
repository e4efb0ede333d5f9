// Known folders, shell path helpers, COM basics, message boxes and the runtime helpers.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/win/core/Handles.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "platform/win/shlwapi.h"
#include "platform/win/ucrt.h"
#include "platform/win/user32.h"

namespace {

// Sets environment variables for one test and restores them after.
class ScopedEnvironment {
 public:
  // Goes through the saved values backwards so that a name set twice ends at its first value. If
  // XDG_CONFIG_HOME was unset, then set to a path and then removed, the list holds "unset" and the
  // path; undoing from the end puts the path back first and then unsets the variable.
  ~ScopedEnvironment() {
    for (auto it = mSaved.rbegin(); it != mSaved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  // Records the current value before changing it; a null value removes the variable. The old text
  // is copied because setenv may invalidate the pointer from getenv.
  void Set(const char* aName, const char* aValue) {
    const char* old = getenv(aName);
    mSaved.emplace_back(aName, old ? std::optional<std::string>(old) : std::nullopt);
    if (aValue) {
      setenv(aName, aValue, 1);
    } else {
      unsetenv(aName);
    }
  }

 private:
  // In order of the calls to Set. No value means the variable was not set, which differs from an
  // empty one.
  std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

// Gives each test its own directory below /tmp and removes it afterwards, together with any host
// settings made meanwhile. It is used under two other names below, so that the test suites are
// reported apart.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, as mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/winpal-shell-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
  }
  void TearDown() override {
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }
  // Takes a full host path and does not prepend the temporary directory.
  std::u16string Windows(const std::string& aHostPath) {
    return winpal::HostPathToWindows(aHostPath);
  }
  std::string mDir;
};

std::u16string KnownFolder(const KNOWNFOLDERID& aId, HRESULT* aResult = nullptr, DWORD aFlags = 0) {
  PWSTR path = reinterpret_cast<PWSTR>(uintptr_t(1));
  HRESULT hr = SHGetKnownFolderPath(aId, aFlags, nullptr, &path);
  if (aResult) *aResult = hr;
  if (!path) return u"<none>";
  std::u16string text(path);
  CoTaskMemFree(path);
  return text;
}

using KnownFoldersTest = TempDirTest;

// Sets the variables to a mix of absolute, relative and missing values to show the order of
// sources: an absolute variable first, then the user-dirs.dirs file, then a default below HOME.
// The environment object dies with the test body, before TearDown deletes the directory.
TEST_F(KnownFoldersTest, FoldersFollowTheXdgVariables) {
  ScopedEnvironment env;
  std::string home = mDir + "/home";
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", (mDir + "/config").c_str());
  env.Set("XDG_CACHE_HOME", (mDir + "/cache").c_str());
  env.Set("XDG_DATA_HOME", (mDir + "/data").c_str());
  env.Set("XDG_DESKTOP_DIR", (mDir + "/desk").c_str());
  // Removed so that the entry in user-dirs.dirs decides, which gives the Docs folder below the
  // home directory.
  env.Set("XDG_DOCUMENTS_DIR", nullptr);
  // A relative path is not accepted, and the file has no entry for downloads, so the default
  // Downloads below the home directory is expected.
  env.Set("XDG_DOWNLOAD_DIR", "relative/ignored");
  env.Set("XDG_STATE_HOME", (mDir + "/state").c_str());
  // Without this variable the program data folder is derived from XDG_STATE_HOME.
  env.Set("VORNIX_WIN_PROGRAMDATA", nullptr);
  // The stream below does not create directories, so the one for user-dirs.dirs must exist first.
  mkdir((mDir + "/config").c_str(), 0700);
  std::ofstream(mDir + "/config/user-dirs.dirs")
      << "# written by a test\n"
      << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
      << "XDG_DESKTOP_DIR=\"/not/used/because/the/variable/wins\"\n";

  struct Case {
    const KNOWNFOLDERID& mId;
    std::string mHost;
  } const kCases[] = {
      {FOLDERID_Profile, home},
      {FOLDERID_RoamingAppData, mDir + "/config"},
      {FOLDERID_LocalAppData, mDir + "/cache"},
      {FOLDERID_Programs, mDir + "/data/applications"},
      {FOLDERID_Desktop, mDir + "/desk"},
      {FOLDERID_Documents, home + "/Docs"},
      {FOLDERID_Downloads, home + "/Downloads"},
      {FOLDERID_ProgramFiles, "/opt"},
      {FOLDERID_ProgramData, mDir + "/state/vornix/ProgramData"},
      {FOLDERID_Windows, "/usr"},
      {FOLDERID_System, "/usr/lib"},
      {FOLDERID_Fonts, "/usr/share/fonts"},
  };
  for (const Case& c : kCases) {
    HRESULT hr;
    EXPECT_EQ(KnownFolder(c.mId, &hr), Windows(c.mHost)) << c.mHost;
    EXPECT_EQ(hr, S_OK);
  }
  // Without the variables the defaults below $HOME apply.
  env.Set("XDG_CONFIG_HOME", nullptr);
  // A relative value counts as if it were not set, so the cache folder falls back to .cache below
  // the home directory.
  env.Set("XDG_CACHE_HOME", "not/absolute");
  EXPECT_EQ(KnownFolder(FOLDERID_RoamingAppData), Windows(home + "/.config"));
  EXPECT_EQ(KnownFolder(FOLDERID_LocalAppData), Windows(home + "/.cache"));
  // With XDG_CONFIG_HOME gone, the file written above is no longer where the lookup goes, so Docs
  // gives way to the default Documents.
  EXPECT_EQ(KnownFolder(FOLDERID_Documents), Windows(home + "/Documents"));
}

// Separates three outcomes: a folder unknown to this host gives an error and a null path, a known
// folder gives its path even if the directory is absent, and the create flag also makes the
// directory.
TEST_F(KnownFoldersTest, MissingFoldersGiveNoPathAndCreateMakesTheDirectory) {
  for (const KNOWNFOLDERID* id :
       {&FOLDERID_Cookies, &FOLDERID_Favorites, &FOLDERID_LocalAppDataLow}) {
    HRESULT hr;
    EXPECT_EQ(KnownFolder(*id, &hr), u"<none>");
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  ScopedEnvironment env;
  // Neither a nor b exists yet, so the create flag has to make the parent as well.
  env.Set("XDG_CACHE_HOME", (mDir + "/a/b").c_str());
  struct stat st;
  EXPECT_EQ(KnownFolder(FOLDERID_LocalAppData), Windows(mDir + "/a/b"));
  EXPECT_NE(stat((mDir + "/a/b").c_str(), &st), 0) << "nothing is created without the flag";
  EXPECT_EQ(KnownFolder(FOLDERID_LocalAppData, nullptr, KF_FLAG_CREATE), Windows(mDir + "/a/b"));
  EXPECT_EQ(stat((mDir + "/a/b").c_str(), &st), 0);
  // Without a place to store the path the call is refused.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, nullptr), E_INVALIDARG);

  // The shared application data of this host belongs to the user; a test may move it.
  env.Set("VORNIX_WIN_PROGRAMDATA", (mDir + "/shared").c_str());
  EXPECT_EQ(KnownFolder(FOLDERID_ProgramData, nullptr, KF_FLAG_CREATE), Windows(mDir + "/shared"));
  EXPECT_EQ(stat((mDir + "/shared").c_str(), &st), 0);
}

TEST(ShellPathTest, PathRemoveFileSpec) {
  struct Case {
    const char16_t* mIn;
    const char16_t* mOut;
    BOOL mResult;
  } const kCases[] = {
      {u"C:\\a\\b", u"C:\\a", TRUE},
      {u"C:\\x", u"C:\\", TRUE},
      {u"C:\\", u"C:\\", FALSE},
      {u"C:", u"C:", FALSE},
      {u"C:\\a\\", u"C:\\a", TRUE},
      {u"doc.pdf", u"", TRUE},
      {u"", u"", FALSE},
      {u"\\\\srv\\share\\f", u"\\\\srv\\share", TRUE},
      {u"\\x", u"\\", TRUE},
      {u"C:rel", u"C:", TRUE},
  };
  for (const Case& c : kCases) {
    // The copy below leaves out the terminator; the zeroed buffer supplies it.
    WCHAR buffer[261] = {};
    std::char_traits<char16_t>::copy(buffer, c.mIn, std::char_traits<char16_t>::length(c.mIn));
    EXPECT_EQ(PathRemoveFileSpecW(buffer), c.mResult) << winpal::Utf16ToHost(c.mIn);
    EXPECT_EQ(std::u16string(buffer), c.mOut) << winpal::Utf16ToHost(c.mIn);
  }
  EXPECT_FALSE(PathRemoveFileSpecW(nullptr));
}

// A drive path gives an item list that has to be freed with ILFree, while the share path used here
// gives null. Opening a folder window reports that it is not implemented, and the file information
// call returns 0 for failure.
TEST(ShellPathTest, ItemListsHoldPathsAndTheShellWindowIsAbsent) {
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(u"C:\\tmp");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(SHOpenFolderAndSelectItems(item, 0, nullptr, 0), E_NOTIMPL);
  ILFree(item);
  EXPECT_EQ(ILCreateFromPathW(u"\\\\nowhere\\share"), nullptr);
  SHFILEINFOW info;
  EXPECT_EQ(SHGetFileInfoW(u"C:\\tmp", 0, &info, sizeof(info), SHGFI_DISPLAYNAME), 0u);
}

// A repeated call with the same model returns S_FALSE but still counts, so two calls to
// CoUninitialize are needed. The call with the other model fails and does not count. Once the
// count is back at zero, the thread may pick the multithreaded model.
TEST(ComTest, InitialisationCountsPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CoUninitialize();
}

TEST(ComTest, GuidsStringsAndClasses) {
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(memcmp(&a, &b, sizeof(GUID)), 0);
  // The top four bits of Data3 hold the GUID version, and 4 marks a random one.
  EXPECT_EQ(a.Data3 >> 12, 4);
  WCHAR text[39];
  // The text has 32 digits, 4 hyphens and 2 braces, which makes 38 characters, and the terminator
  // makes 39. The returned count includes the terminator; with room for only 38 the result is 0.
  EXPECT_EQ(StringFromGUID2(FOLDERID_Downloads, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{374DE290-123F-4565-9164-39C4925E467B}");
  EXPECT_EQ(StringFromGUID2(FOLDERID_Downloads, text, 38), 0);

  // Starts non-null so that the check after the call proves a failed creation clears the output.
  // The folder ID merely serves as a GUID that is not a registered class. The activation factory
  // below is tested the same way.
  void* object = &a;
  EXPECT_EQ(CoCreateInstance(FOLDERID_Downloads, nullptr, CLSCTX_INPROC_SERVER, FOLDERID_Desktop,
                             &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  HSTRING name;
  // The length 22 counts characters without the terminator.
  ASSERT_EQ(WindowsCreateString(u"Windows.System.Profile", 22, &name), S_OK);
  UINT32 length;
  EXPECT_EQ(std::u16string(WindowsGetStringRawBuffer(name, &length)), u"Windows.System.Profile");
  EXPECT_EQ(length, 22u);
  object = &a;
  EXPECT_EQ(RoGetActivationFactory(name, FOLDERID_Desktop, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  WindowsDeleteString(name);
}

TEST(ComTest, BstrsAndVariants) {
  BSTR text = SysAllocString(u"abc");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(text[3], u'\0');
  uint32_t prefix;
  // The length lies in the 4 bytes before the text. It is 6 for three characters of 2 bytes each,
  // without the terminator, whereas SysStringLen gives 3.
  memcpy(&prefix, reinterpret_cast<uint8_t*>(text) - 4, 4);
  EXPECT_EQ(prefix, 6u) << "the prefix counts bytes";
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_BSTR;
  variant.bstrVal = text;
  EXPECT_EQ(VariantClear(&variant), S_OK);  // frees the string (checked by the sanitizer)
  EXPECT_EQ(variant.vt, VT_EMPTY);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  // A null source with a length allocates a string of that length without copying text into it.
  BSTR empty = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(SysStringLen(empty), 2u);
  SysFreeString(empty);
  SysFreeString(nullptr);
}

// No one can press a button, so the answer is the one that declines: cancel, no or abort, and OK
// only where it is the sole button. The type 0xF is no known button set, so it gives 0 and prints
// nothing.
TEST(User32Test, MessageBoxesPrintAndAreDeclined) {
  struct Case {
    UINT mType;
    int mAnswer;
  } const kCases[] = {{MB_OK | MB_ICONERROR, IDOK},   {MB_OKCANCEL, IDCANCEL},    {MB_YESNO, IDNO},
                      {MB_ABORTRETRYIGNORE, IDABORT}, {MB_YESNOCANCEL, IDCANCEL}, {0xF, 0}};
  for (const Case& c : kCases) {
    // Capturing has to start before the call, and reading the captured text also ends it, so each
    // case sees only its own output. The accented letter is expected as the two UTF-8 bytes C3 A9.
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, u"Text \u00e9", u"Title", c.mType), c.mAnswer);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, c.mAnswer ? "Title: Text \xC3\xA9\n" : "");
  }
}

TEST(CrtTest, StringHelpers) {
  EXPECT_EQ(_wcsicmp(u"ABC", u"abc"), 0);
  EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
  EXPECT_GT(_wcsicmp(u"abcd", u"ABC"), 0);
  EXPECT_NE(_wcsicmp(u"\u00c9", u"\u00e9"), 0) << "only ASCII is folded";
  // The first 7 units, up to and including the second backslash, differ only in case. The eighth
  // compares x with y.
  EXPECT_EQ(_wcsnicmp(u"C:\\Dir\\x", u"c:\\dIR\\y", 7), 0);
  EXPECT_NE(_wcsnicmp(u"C:\\Dir\\x", u"c:\\dIR\\y", 8), 0);

  WCHAR name[] = u"C:\\p\\tmpXXXXXX";
  // Replaces the X characters in place. The size passed counts the terminator, as std::size does
  // for an array built from a literal.
  ASSERT_EQ(_wmktemp_s(name, std::size(name)), 0);
  EXPECT_EQ(std::u16string(name).substr(0, 8), u"C:\\p\\tmp");
  EXPECT_EQ(std::u16string(name).find(u'X'), std::u16string::npos);
  WCHAR noX[] = u"C:\\p\\tmp";
  EXPECT_EQ(_wmktemp_s(noX, std::size(noX)), EINVAL);
  WCHAR again[] = u"aXXXXXX";
  EXPECT_EQ(_wmktemp_s(again, 3), EINVAL) << "buffer size smaller than the text";

  // The source has 7 characters and needs 8 with its terminator. A size of 8 fits it whole, while
  // 7 fails with ERANGE and leaves an empty text. With _TRUNCATE a size of 4 keeps three
  // characters and reports the cut, and a count of 3 shortens the text without an error.
  struct Copy {
    size_t mSize;
    size_t mCount;
    errno_t mResult;
    const char* mOut;
  } const kCopies[] = {
      {8, 7, 0, "unknown"},         {8, 3, 0, "unk"},
      {7, 7, ERANGE, ""},           {4, _TRUNCATE, STRUNCATE, "unk"},
      {8, _TRUNCATE, 0, "unknown"},
  };
  for (const Copy& c : kCopies) {
    char out[16];
    // Filled with a letter so that a missing terminator shows up in the comparison below.
    memset(out, 'z', sizeof(out));
    EXPECT_EQ(strncpy_s(out, c.mSize, "unknown", c.mCount), c.mResult)
        << c.mSize << " " << c.mCount;
    EXPECT_STREQ(out, c.mOut);
  }
  EXPECT_EQ(strncpy_s(nullptr, 4, "x", 1), EINVAL);

  struct tm local;
  __time64_t time = 86400 * 365;
  EXPECT_EQ(_localtime64_s(&local, &time), 0);
  // The time is 365 days after the epoch, midnight UTC on 1 January 1971. West of UTC the local
  // date is still in 1970, so both years are right.
  EXPECT_TRUE(local.tm_year == 70 || local.tm_year == 71);
  // Times before the epoch are refused.
  time = -1;
  EXPECT_EQ(_localtime64_s(&local, &time), EINVAL);
  unsigned value;
  EXPECT_EQ(rand_s(&value), 0);
}

using CrtPathTest = TempDirTest;

TEST_F(CrtPathTest, WorkingDirectoryAndFullPathsUseTheBufferProtocol) {
  // Returns to the old working directory however the test body ends, also after a failed ASSERT.
  // This happens before TearDown removes the directory the test moved into.
  struct CwdRestorer {
    char mSaved[4096];
    CwdRestorer() { EXPECT_NE(getcwd(mSaved, sizeof(mSaved)), nullptr); }
    ~CwdRestorer() { EXPECT_EQ(chdir(mSaved), 0); }
  } restorer;
  ASSERT_EQ(chdir(mDir.c_str()), 0);
  std::u16string expected = Windows(mDir);
  WCHAR buffer[260];
  EXPECT_EQ(_wgetcwd(buffer, 260), buffer);
  EXPECT_EQ(std::u16string(buffer), expected);
  errno = 0;
  // The size equals the text length, which leaves no room for the terminator, so the call fails by
  // exactly one unit.
  EXPECT_EQ(_wgetcwd(buffer, int(expected.size())), nullptr);
  EXPECT_EQ(errno, ERANGE);
  // With a null buffer the function allocates the result, and the caller frees it.
  WCHAR* allocated = _wgetcwd(nullptr, 0);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::u16string(allocated), expected);
  free(allocated);
  // Drives are numbered from 1 for A:, so 3 is C: and 17 is Q:.
  EXPECT_EQ(_wgetdcwd(3, buffer, 260), buffer) << "drive C: holds the current directory";
  EXPECT_EQ(std::u16string(buffer), expected);
  errno = 0;
  EXPECT_EQ(_wgetdcwd(17, buffer, 260), nullptr) << "no drive Q:";
  EXPECT_EQ(errno, EACCES);

  // The directory sub was never created: the parts are resolved as text, relative to the current
  // directory.
  EXPECT_EQ(_wfullpath(buffer, u"sub\\..\\file.txt", 260), buffer);
  EXPECT_EQ(std::u16string(buffer), expected + u"\\file.txt");
  // The result C:\a\b needs 7 units with its terminator, but only 5 are offered.
  EXPECT_EQ(_wfullpath(buffer, u"C:\\a\\.\\b", 5), nullptr);
  EXPECT_EQ(errno, ERANGE);
}

// Follows one file through its owners: the host descriptor goes into a handle, the handle into a
// runtime descriptor and that into a stream. Each step passes ownership on, so the single fclose
// has to release them all.
TEST_F(CrtPathTest, DescriptorsOwnTheirHandle) {
  std::string hostPath = mDir + "/owned.txt";
  int hostFd = open(hostPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(hostFd, 0);
  // Counted before the handle is made, so the same number after fclose proves that the handle is
  // gone.
  size_t liveBefore = winpal::LiveHandleCount();
  HANDLE handle = winpal::HandleFromFileDescriptor(hostFd, hostPath, GENERIC_WRITE);
  ASSERT_NE(handle, nullptr);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND);
  // Numbers 0 to 2 belong to the standard streams and must not be handed out.
  ASSERT_GE(fd, 3);
  EXPECT_EQ(_get_osfhandle(fd), reinterpret_cast<intptr_t>(handle));
  FILE* stream = _fdopen(fd, "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(_fileno(stream), fd);
  fputs("one\n", stream);
  EXPECT_EQ(fclose(stream), 0);
  // Closing the stream closed the descriptor and the handle it owned.
  EXPECT_EQ(winpal::LiveHandleCount(), liveBefore);
  // A closed descriptor gives -1, whereas the standard error descriptor gives the separate value
  // -2. The old handle value cannot be wrapped again, as it was closed with the stream.
  EXPECT_EQ(_get_osfhandle(fd), -1);
  EXPECT_EQ(_get_osfhandle(2), -2);
  EXPECT_EQ(_open_osfhandle(reinterpret_cast<intptr_t>(handle), 0), -1);
  EXPECT_EQ(errno, EBADF);
  std::ifstream in(hostPath);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "one");
}

TEST_F(CrtPathTest, StreamsOpenThroughTheWindowsFileRules) {
  std::u16string dir = Windows(mDir);
  std::u16string file = dir + u"\\stream.txt";
  // The N asks that the file not be inherited by child processes; the mode must be accepted with
  // it.
  FILE* out = _wfopen(file.c_str(), u"wN");
  ASSERT_NE(out, nullptr);
  EXPECT_NE(_get_osfhandle(_fileno(out)), -1);
  fputs("hello", out);
  ASSERT_EQ(fclose(out), 0);
  FILE* in = _wfopen(file.c_str(), u"rb");
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  // Asks for 16 bytes and gets the 5 that exist. The zeroed buffer then ends the text for the
  // comparison.
  EXPECT_EQ(fread(buffer, 1, sizeof(buffer), in), 5u);
  EXPECT_STREQ(buffer, "hello");
  fclose(in);
  FILE* append = _wfopen(file.c_str(), u"ab");
  ASSERT_NE(append, nullptr);
  fputs("!", append);
  fclose(append);
  struct stat st;
  ASSERT_EQ(stat((mDir + "/stream.txt").c_str(), &st), 0);
  // Five bytes from the first write and one appended make 6; a truncating open would have left 1.
  EXPECT_EQ(st.st_size, 6);

  // Each failure must set its own errno. The x flag demands a new file, so it fails on an existing
  // one and is invalid together with r.
  struct Case {
    std::u16string mPath;
    const char16_t* mMode;
    int mErrno;
  } const kFailures[] = {
      {dir + u"\\missing.txt", u"r", ENOENT},
      {dir + u"\\no\\such\\dir.txt", u"w", ENOENT},
      {file, u"wx", EEXIST},
      {file, u"q", EINVAL},
      {file, u"rx", EINVAL},
      {dir, u"w", EACCES},  // a directory
  };
  for (const Case& c : kFailures) {
    // Cleared first so that a value left by the case before cannot pass the check.
    errno = 0;
    EXPECT_EQ(_wfopen(c.mPath.c_str(), c.mMode), nullptr) << winpal::Utf16ToHost(c.mMode);
    EXPECT_EQ(errno, c.mErrno) << winpal::Utf16ToHost(c.mMode);
  }
  // A read-only file cannot be opened for writing, also when running as root.
  ASSERT_EQ(chmod((mDir + "/stream.txt").c_str(), 0444), 0);
  errno = 0;
  EXPECT_EQ(_wfopen(file.c_str(), u"w"), nullptr);
  EXPECT_EQ(errno, EACCES);
  in = _wfopen(file.c_str(), u"r");
  EXPECT_NE(in, nullptr);
  if (in) fclose(in);
}

// Only the write bit decides whether the file can be opened for writing; the read bit changes
// nothing here. The cases switch between writable and not, so each call has to change the state
// the previous one left.
TEST_F(CrtPathTest, ChmodHonoursOnlyTheWriteBit) {
  std::u16string file = Windows(mDir) + u"\\mode.txt";
  FILE* out = _wfopen(file.c_str(), u"w");
  ASSERT_NE(out, nullptr);
  fclose(out);
  struct Case {
    int mMode;
    bool mWritable;
  } const kCases[] = {
      {_S_IREAD, false}, {_S_IREAD | _S_IWRITE, true}, {0, false}, {_S_IWRITE, true}};
  for (const Case& c : kCases) {
    ASSERT_EQ(_wchmod(file.c_str(), c.mMode), 0);
    // Opening for append tests write access without emptying the file.
    FILE* stream = _wfopen(file.c_str(), u"a");
    EXPECT_EQ(stream != nullptr, c.mWritable) << c.mMode;
    if (stream) fclose(stream);
  }
  errno = 0;
  EXPECT_EQ(_wchmod((Windows(mDir) + u"\\missing").c_str(), _S_IWRITE), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CrtPathTest, ShellExecuteRunsProgramsDirectly) {
  std::string script = mDir + "/echo.sh";
  // The script writes each argument followed by a bar into the working directory, so the output
  // shows both how the parameters were split and which directory was used. The temporary stream
  // closes the file at the end of the statement, before the script is run.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$PWD/args.txt\"\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  std::u16string program = Windows(script);
  std::u16string directory = Windows(mDir);

  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOCLOSEPROCESS makes the call return a process handle, which the test needs for
  // waiting and has to close itself.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_NO_CONSOLE;
  info.lpFile = program.c_str();
  info.lpParameters = u"one \"two words\" three";
  info.lpDirectory = directory.c_str();
  info.nShow = SW_HIDE;
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_NE(info.hProcess, nullptr);
  // The script must have ended before its exit code and its output file are read.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  // Starts as 1 so that the 0 below must come from the call.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(info.hProcess);
  std::ifstream in(mDir + "/args.txt");
  std::string args;
  std::getline(in, args);
  // The quotes keep two words together as one argument and are not passed on themselves.
  EXPECT_EQ(args, "one|two words|three|");

  // One fault per case: a missing program, a verb without a handler and a structure size that does
  // not match.
  struct Case {
    std::u16string mFile;
    const char16_t* mVerb;
    DWORD mSize;
    DWORD mError;
  } const kFailures[] = {
      {directory + u"\\missing.exe", nullptr, sizeof(info), ERROR_FILE_NOT_FOUND},
      {program, u"print", sizeof(info), ERROR_NO_ASSOCIATION},
      {program, nullptr, 100, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kFailures) {
    SHELLEXECUTEINFOW bad = {};
    bad.cbSize = c.mSize;
    bad.lpFile = c.mFile.c_str();
    bad.lpVerb = c.mVerb;
    // Cleared first so that the error read afterwards comes from this call.
    winpal::SetThreadLastError(0);
    EXPECT_FALSE(ShellExecuteExW(&bad));
    EXPECT_EQ(winpal::GetThreadLastError(), c.mError) << winpal::Utf16ToHost(c.mFile);
  }
}

TEST_F(CrtPathTest, DocumentsNeedTheDesktopHandler) {
  // With a handler installed the call could succeed and open the document, so the failure can only
  // be tested without one.
  if (access("/usr/bin/xdg-open", X_OK) == 0) GTEST_SKIP() << "a desktop handler is installed";
  std::ofstream(mDir + "/doc.pdf") << "%PDF";
  std::u16string document = Windows(mDir + "/doc.pdf");
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_ASYNCOK;
  info.lpFile = document.c_str();
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_NO_ASSOCIATION));
  // The failure is reported twice: through the last error and as a code in hInstApp.
  EXPECT_EQ(info.hInstApp, SE_ERR_NOASSOC);
}

}  // namespace
