/*
 * Starts and shows local files and reads the version text stored in them. A handler's registered
 * command line is first reduced to the path of the program or library it names, which then goes to
 * InitWithPath. Launch and Reveal hand the file to the Windows shell: Launch from the calling
 * thread with the file's folder as working directory, Reveal from a background task that sets up
 * COM for itself. Version fields are looked up by language in the file's version resource.
 */
#include "kelcom/io/ShellLaunch.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/shell32.h"
#include "platform/win/shlwapi.h"
#include "platform/win/user32.h"
#include "platform/win/version.h"

namespace halvane {

namespace {

LPCWSTR W(const char16_t* aText) { return reinterpret_cast<LPCWSTR>(aText); }

constexpr size_t kMaxPath = 260;

// The directory part of aPath (at most 260 characters), or empty when there is none.
std::u16string ParentOf(const bqString& aPath) {
  // One character longer than the longest copy and zero-filled, so the text is terminated even at
  // 260 characters. C:\docs\a.txt gives C:\docs.
  char16_t buffer[kMaxPath + 1] = {};
  const size_t length = aPath.Length() < kMaxPath ? aPath.Length() : kMaxPath;
  for (size_t i = 0; i < length; ++i) {
    buffer[i] = aPath[uint32_t(i)];
  }
  if (!PathRemoveFileSpecW(reinterpret_cast<LPWSTR>(buffer))) {
    return std::u16string();
  }
  return std::u16string(buffer);
}

void Trim(std::u16string& aText) {
  const size_t start = aText.find_first_not_of(u' ');
  if (start == std::u16string::npos) {
    aText.clear();
    return;
  }
  // A non-space is known to exist here, so find_last_not_of finds one. Only spaces are trimmed,
  // not tabs.
  aText.erase(aText.find_last_not_of(u' ') + 1);
  aText.erase(0, start);
}

// Owns a BSTR for the duration of a launch.
class AutoBSTR {
 public:
  explicit AutoBSTR(const std::u16string& aText)
      : mText(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(aText.data()),
                                UINT(aText.size()))) {
    HLV_RELEASE_ASSERT(mText);
  }
  ~AutoBSTR() { SysFreeString(mText); }
  BSTR get() const { return mText; }

 private:
  BSTR mText;
};

}  // namespace

// Strips a command line in steps. "C:\Windows\system32\rundll32.exe" shell.dll,Open loses its
// quotes, then everything through the launcher, leaving shell.dll,Open; cutting at the last comma
// leaves shell.dll. For "C:\App\app.exe" -open, the cut after .exe leaves C:\App\app.exe.
bool ReduceHandlerCommandLine(bqAString& aCommandLine) {
  const bqString source(aCommandLine);
  const DWORD size = ExpandEnvironmentStringsW(W(source.get()), nullptr, 0);
  if (size == 0) {
    return false;
  }
  std::u16string text(size, u'\0');
  const DWORD expanded =
      ExpandEnvironmentStringsW(W(source.get()), reinterpret_cast<LPWSTR>(text.data()), size);
  if (expanded == 0) {
    return false;
  }
  // The size counts the terminator, so the text is cut at its first null: a.exe needs 6 characters
  // and keeps 5.
  text.resize(std::u16string_view(text.c_str()).size());

  // Quotes go first, because a closing quote after rundll32.exe would stand between the name and
  // the space the search needs.
  std::erase(text, u'"');
  for (std::u16string_view launcher : {u"rundll32.exe ", u"rundll32 "}) {
    const size_t at = text.find(launcher);
    if (at != std::u16string::npos) {
      text.erase(0, at + launcher.size());
      break;
    }
  }
  const size_t comma = text.rfind(u',');
  if (comma != std::u16string::npos) {
    text.erase(comma);
  }
  // The added space lets an extension at the very end match too. In app.exe -open x.dll the .exe
  // entry is tried first, so the arguments are dropped.
  text.push_back(u' ');
  for (std::u16string_view extension : {u".exe ", u".dll ", u".cpl "}) {
    const size_t at = text.find(extension);
    if (at != std::u16string::npos) {
      text.erase(at + 4);
      break;
    }
  }
  Trim(text);
  aCommandLine.AssignChars(text.data(), text.size());
  return true;
}

HRESULT RunThroughDesktopShell(BSTR, const VARIANT&, const VARIANT&, const VARIANT&,
                               const VARIANT&) {
  static const CLSID kShellWindows = {
      0x9ba05972, 0xf6a8, 0x11cf, {0xa4, 0x42, 0x00, 0xa0, 0xc9, 0x0a, 0x8f, 0x39}};
  static const IID kIShellWindows = {
      0x85cb6900, 0x4d95, 0x11cf, {0x96, 0x0c, 0x00, 0x80, 0xc7, 0xf4, 0xee, 0x85}};
  void* windows = nullptr;
  const HRESULT hr = CoCreateInstance(kShellWindows, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, kIShellWindows,
                                      &windows);
  if (FAILED(hr)) {
    return hr;
  }
  // No desktop shell registers its windows object on this host; one that did would be driven
  // here. Until then the caller falls back to starting the file itself.
  static_cast<IUnknown*>(windows)->Release();
  return E_NOTIMPL;
}

// Must run on a thread where COM is initialised, which Reveal's task sees to.
bqresult ShowInExplorer(const bqString& aPath) {
  const DWORD attributes = GetFileAttributesW(W(aPath.get()));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return BQ_ERROR_FILE_INVALID_PATH;
  }
  HRESULT hr;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(W(aPath.get()));
    if (!item) {
      return BQ_ERROR_FAILURE;
    }
    PCUITEMID_CHILD items[1] = {item};
    hr = SHOpenFolderAndSelectItems(item, 1, items, 0);
    CoTaskMemFree(item);
  } else {
    // ParentOf would cut a longer path, and the folder derived from it could be wrong.
    if (aPath.Length() > kMaxPath) {
      return BQ_ERROR_FILE_INVALID_PATH;
    }
    const std::u16string folderPath = ParentOf(aPath);
    PIDLIST_ABSOLUTE folder = ILCreateFromPathW(W(folderPath.c_str()));
    PIDLIST_ABSOLUTE file = ILCreateFromPathW(W(aPath.get()));
    if (!folder || !file) {
      CoTaskMemFree(folder);
      CoTaskMemFree(file);
      return BQ_ERROR_FAILURE;
    }
    PCUITEMID_CHILD items[1] = {file};
    hr = SHOpenFolderAndSelectItems(folder, 1, items, 0);
    CoTaskMemFree(folder);
    CoTaskMemFree(file);
  }
  return FAILED(hr) ? BQ_ERROR_FAILURE : BQ_OK;
}

}  // namespace halvane

// ---- The local file's members ----

bqresult bqLocalFile::InitWithCommandLine(const bqAString& aCommandLine) {
  bqString commandLine(aCommandLine);
  // Fails only when the environment variables cannot be expanded; judging the resulting path is
  // left to InitWithPath.
  if (!halvane::ReduceHandlerCommandLine(commandLine)) {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  return InitWithPath(commandLine);
}

bqresult bqLocalFile::Launch() {
  const std::u16string directory = halvane::ParentOf(mPath);
  bool isExecutable = false;
  if (BQ_FAILED(IsExecutableByExtension(true, &isExecutable))) {
    isExecutable = false;
  }
  if (!isExecutable) {
    halvane::AutoBSTR file(std::u16string(mPath.get(), mPath.Length()));
    VARIANT arguments = {};
    VARIANT verb = {};
    // An error variant holding DISP_E_PARAMNOTFOUND is COM's way to mark an optional argument as
    // left out.
    verb.vt = VT_ERROR;
    verb.scode = DISP_E_PARAMNOTFOUND;
    VARIANT workingDirectory = {};
    workingDirectory.vt = VT_BSTR;
    BSTR directoryText =
        directory.empty() ? nullptr
                          : SysAllocStringLen(reinterpret_cast<const OLECHAR*>(directory.data()),
                                              UINT(directory.size()));
    // A null BSTR is accepted only for an empty directory, where COM treats it as an empty string;
    // otherwise it means memory ran out.
    HLV_RELEASE_ASSERT(directory.empty() || directoryText);
    workingDirectory.bstrVal = directoryText;
    VARIANT show = {};
    show.vt = VT_INT;
    show.intVal = SW_SHOWNORMAL;
    const HRESULT hr = halvane::RunThroughDesktopShell(file.get(), arguments, workingDirectory,
                                                       verb, show);
    SysFreeString(directoryText);
    if (hr == 0) {
      return BQ_OK;
    }
  }
  // No window mediator exists yet to name the owner window: the shell runs without one.
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // Lets the shell finish on another thread, so BQ_OK does not prove that the file has started.
  info.fMask = SEE_MASK_ASYNCOK;
  info.lpFile = reinterpret_cast<LPCWSTR>(mPath.get());
  info.lpDirectory = directory.empty() ? nullptr : reinterpret_cast<LPCWSTR>(directory.c_str());
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) ? BQ_OK : BQ_ERROR_FILE_EXECUTION_FAILED;
}

bqresult bqLocalFile::Reveal() {
  BQ_TRY(RefreshTargetPath());
  // The task owns its copy of the path, so it does not need this file object when it runs. A
  // successful dispatch says only that the task was queued.
  bqString path(mTargetPath);
  return BQ_DispatchBackgroundTask(
      halvane::NewRunnableFunction("bqLocalFile::Reveal",
                                   [path = std::move(path)] {
                                     const HRESULT init = CoInitializeEx(
                                         nullptr,
                                         COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
                                     // Nobody waits for the answer of a reveal.
                                     (void)halvane::ShowInExplorer(path);
                                     // A successful CoInitializeEx, S_FALSE included, needs one
                                     // matching CoUninitialize; a failed one must not get it.
                                     if (SUCCEEDED(init)) {
                                       CoUninitialize();
                                     }
                                   }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
}

// Looks up aField, a string name such as FileVersion, under the first language and code page the
// file lists, then under the user's language with the same code page. A missing or empty text
// moves on to the next; if neither has one, aValue is left untouched.
bqresult bqLocalFile::GetVersionInfoField(const char* aField, bqAString& aValue) {
  const LPCWSTR path = reinterpret_cast<LPCWSTR>(mPath.get());
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) {
    return BQ_ERROR_FAILURE;
  }
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path, 0, size, block.data())) {
    return BQ_ERROR_FAILURE;
  }
  struct Translation {
    WORD mLanguage;
    WORD mCodePage;
  };
  void* found = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), reinterpret_cast<LPCWSTR>(u"\\VarFileInfo\\Translation"),
                      &found, &length) ||
      !found || length < sizeof(Translation)) {
    return BQ_ERROR_FAILURE;
  }
  Translation first;
  // Copied out, so nothing depends on the alignment of the data in the block.
  memcpy(&first, found, sizeof(first));
  for (WORD language : {first.mLanguage, WORD(GetUserDefaultLangID())}) {
    char query[260];
    // Language 0x0409, code page 0x04b0 and FileVersion give \StringFileInfo\040904b0\FileVersion.
    // A longer query is cut at 259 characters.
    snprintf(query, sizeof(query), "\\StringFileInfo\\%04x%04x\\%s", language, first.mCodePage,
             aField);
    query[sizeof(query) - 1] = '\0';
    char16_t wideQuery[260];
    size_t i = 0;
    for (; query[i]; ++i) {
      wideQuery[i] = char16_t(uint8_t(query[i]));
    }
    wideQuery[i] = 0;
    void* value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueW(block.data(), reinterpret_cast<LPCWSTR>(wideQuery), &value, &valueLength) &&
        value && valueLength > 0) {
      const char16_t* text = static_cast<const char16_t*>(value);
      size_t textLength = 0;
      // The reported length can include the terminator: "1.0" may come with 4, and the count stops
      // at 3.
      while (textLength < valueLength && text[textLength]) {
        ++textLength;
      }
      if (textLength > 0) {
        aValue.AssignChars(text, textLength);
        return BQ_OK;
      }
    }
  }
  return BQ_ERROR_FAILURE;
}
