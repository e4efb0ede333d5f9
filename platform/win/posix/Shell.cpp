// shlwapi path helpers and the headless parts of shell32.

#include <string.h>

#include <string>
#include <vector>

#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ole32.h"
#include "platform/win/posix/ProcessCommandLine.h"
#include "platform/win/shell32.h"
#include "platform/win/shlwapi.h"

// An item list holds the terminated Windows path it was made from.
struct ITEMIDLIST {
  WCHAR mPath[1];
};

extern "C" {

// Truncates in place at the last backslash at or after the root: "C:\a\b" becomes "C:\a", and
// "C:\a" becomes "C:\" because the cut starts out at the root's end. A bare "C:\" has nothing
// after its root and returns FALSE unchanged. A name without a backslash, such as "a.txt", has
// root 0 and becomes empty with TRUE.
BOOL PathRemoveFileSpecW(LPWSTR aPath) {
  if (!aPath) return FALSE;
  size_t length = winpal::WideLength(aPath);
  // The part that always stays: "X:" or "X:\", or the leading backslashes of "\x" and "\\s".
  size_t root = 0;
  if (length >= 2 && aPath[1] == u':') {
    root = length >= 3 && aPath[2] == u'\\' ? 3 : 2;
  } else if (length >= 2 && aPath[0] == u'\\' && aPath[1] == u'\\') {
    root = 2;
  } else if (length >= 1 && aPath[0] == u'\\') {
    root = 1;
  }
  size_t cut = root;
  for (size_t i = root; i < length; ++i) {
    if (aPath[i] == u'\\') cut = i;
  }
  if (cut >= length || aPath[cut] == u'\0') return FALSE;
  aPath[cut] = u'\0';
  return TRUE;
}

// Reports failure through the 0 result. The structure is cleared only when the caller's size
// covers it.
DWORD_PTR SHGetFileInfoW(LPCWSTR, DWORD, SHFILEINFOW* aInfo, UINT aSize, UINT) {
  if (aInfo && aSize >= sizeof(SHFILEINFOW)) memset(aInfo, 0, sizeof(SHFILEINFOW));
  return 0;
}

PIDLIST_ABSOLUTE ILCreateFromPathW(PCWSTR aPath) {
  if (!aPath) return nullptr;
  std::u16string_view path = winpal::WideView(aPath);
  winpal::ResolvedPath resolved;
  DWORD error;
  // Resolving serves only as a check that the path is acceptable; the list keeps the caller's
  // spelling, not the resolved one.
  if (!winpal::ResolveWindowsPath(path, resolved, error)) return nullptr;
  // The struct declares one unit, so the allocation is sized from the text plus its terminator.
  // ILFree releases it with the matching allocator.
  auto* list = static_cast<ITEMIDLIST*>(CoTaskMemAlloc((path.size() + 1) * sizeof(WCHAR)));
  if (!list) return nullptr;
  memcpy(list->mPath, path.data(), path.size() * sizeof(WCHAR));
  list->mPath[path.size()] = u'\0';
  return list;
}

void ILFree(PIDLIST_ABSOLUTE aList) { CoTaskMemFree(aList); }

HRESULT SHOpenFolderAndSelectItems(PCIDLIST_ABSOLUTE aFolder, UINT aCount,
                                   PCUITEMID_CHILD_ARRAY aItems, DWORD) {
  if (!aFolder || (aCount && !aItems)) return E_INVALIDARG;
  return E_NOTIMPL;
}

LPWSTR* CommandLineToArgvW(LPCWSTR aCmdLine, int* aNumArgs) {
  if (!aNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!aCmdLine || !*aCmdLine) {
    WCHAR path[4096];
    DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    // A result that fills the buffer may be cut short, so it is replaced by an empty argument.
    args.emplace_back(path, length < 4096 ? length : 0);
  } else {
    args = winpal::detail::SplitCommandLine(aCmdLine);
  }
  // Pointers and text share one block, so a single LocalFree releases both. With 8-byte pointers,
  // "a" and "bc" need 3 * 8 + (2 + 3) * 2 = 34 bytes.
  size_t bytes = sizeof(LPWSTR) * (args.size() + 1);
  for (const std::u16string& arg : args) bytes += (arg.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(0, bytes));
  if (!block) return nullptr;
  auto* text = reinterpret_cast<WCHAR*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    memcpy(text, args[i].data(), args[i].size() * sizeof(WCHAR));
    text += args[i].size();
    *text++ = 0;
  }
  // The extra slot ends the array with a null pointer, which the count leaves out.
  block[args.size()] = nullptr;
  *aNumArgs = int(args.size());
  return block;
}

}  // extern "C"
