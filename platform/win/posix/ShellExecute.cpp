// ShellExecuteExW: programs run directly, documents through the desktop's
// handler.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/shell32.h"

namespace {

// A command-line word for aText, quoted by the Windows rules when it needs
// quotes.
std::u16string Quote(std::u16string_view aText) {
  // An empty text must still be quoted, or the word would vanish from the command line.
  if (!aText.empty() && aText.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
    return std::u16string(aText);
  }
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t unit : aText) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote. A run of n before an embedded quote
    // becomes 2n + 1, the last one escaping the quote; before other characters the run is copied
    // as it is.
    out.append(unit == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out.push_back(unit);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

bool IsDefaultVerb(LPCWSTR aVerb) {
  if (!aVerb || !*aVerb) return true;
  std::u16string_view verb = winpal::WideView(aVerb);
  return verb == u"open" || verb == u"Open";
}

// Stores both error forms, the SE_ERR code in hInstApp and the thread's last error, and returns
// FALSE so that callers can return the call itself. It needs a non-null aInfo, which is why the
// first argument check in ShellExecuteExW sets its error without it.
BOOL Fail(SHELLEXECUTEINFOW* aInfo, DWORD aError, HINSTANCE aOldError) {
  aInfo->hInstApp = aOldError;
  winpal::SetThreadLastError(aError);
  return FALSE;
}

}  // namespace

extern "C" {

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* aInfo) {
  if (!aInfo || aInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || !aInfo->lpFile) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared before the first failure exit, so the caller sees a handle only when it asked for one
  // and the start succeeded.
  aInfo->hProcess = nullptr;
  if (!IsDefaultVerb(aInfo->lpVerb)) return Fail(aInfo, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
  // A URL ("ms-settings:", "https:" ...) names a protocol handler, and none is registered on
  // this host: fail as Windows does for an unregistered scheme.
  std::u16string_view file = winpal::WideView(aInfo->lpFile);
  size_t colon = file.find(u':');
  // A colon at index 1 is a drive letter, as in "C:\a", so a scheme needs at least two characters.
  // A slash or backslash before the colon means a path.
  if (colon != std::u16string_view::npos && colon >= 2 &&
      file.substr(0, colon).find_first_of(u"\\/") == std::u16string_view::npos) {
    return Fail(aInfo, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
  }
  std::string host;
  if (!winpal::WindowsPathToHost(aInfo->lpFile, host)) {
    return Fail(aInfo, winpal::GetThreadLastError(), SE_ERR_FNF);
  }
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return Fail(aInfo, ERROR_FILE_NOT_FOUND, SE_ERR_FNF);

  std::u16string application;
  std::u16string commandLine;
  // Directories usually carry execute permission too, meaning search, so the regular-file test is
  // what sends them to the handler.
  if (S_ISREG(st.st_mode) && access(host.c_str(), X_OK) == 0) {
    application = winpal::WideView(aInfo->lpFile);
    // The program's own path comes first in the command line and is quoted, so that spaces in it
    // do not split the first word.
    commandLine = Quote(application);
  } else {
    const char* kHandler = "/usr/bin/xdg-open";
    if (access(kHandler, X_OK) != 0) return Fail(aInfo, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
    application = winpal::HostPathToWindows(kHandler);
    commandLine = Quote(application) + u" " + Quote(winpal::WideView(aInfo->lpFile));
  }
  if (aInfo->lpParameters && *aInfo->lpParameters) {
    commandLine += u" ";
    // The parameters are already command-line text and may hold several words, so they are
    // appended without quoting.
    commandLine += winpal::WideView(aInfo->lpParameters);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // An empty directory string is treated like a null one.
  LPCWSTR directory = aInfo->lpDirectory && *aInfo->lpDirectory ? aInfo->lpDirectory : nullptr;
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      directory, &startup, &process)) {
    // The error is read before any other call can replace it, and Fail stores it again next to the
    // hInstApp code chosen from it.
    DWORD error = winpal::GetThreadLastError();
    return Fail(aInfo, error, error == ERROR_ACCESS_DENIED ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);
  }
  // The thread handle is not handed to the caller, so it is closed here on success.
  if (process.hThread) CloseHandle(process.hThread);
  if (aInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
    // Ownership of the process handle passes to the caller, who has to close it.
    aInfo->hProcess = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  aInfo->hInstApp = reinterpret_cast<HINSTANCE>(uintptr_t(33));  // > 32: success
  return TRUE;
}

}  // extern "C"
