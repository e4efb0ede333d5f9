// Headless message boxes.

#include "platform/win/user32.h"

#include <stdio.h>

#include <string>

#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/winnls.h"

namespace {

// Answers message boxes without a screen: caption and text go to stderr as one entry, and the
// caller gets a fixed answer at once. MessageBoxW and MessageBoxA convert their strings to the
// host encoding and both end in ShowBox. The answer is the declining button where the type has
// one, such as IDNO for MB_YESNO; an unknown type prints nothing and returns 0.
int ShowBox(const std::string& aText, const std::string& aCaption, UINT aType) {
  int answer;
  switch (aType & MB_TYPEMASK) {
    case MB_OK:
      answer = IDOK;
      break;
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
    case MB_CANCELTRYCONTINUE:
      answer = IDCANCEL;
      break;
    case MB_ABORTRETRYIGNORE:
      answer = IDABORT;
      break;
    case MB_YESNO:
      answer = IDNO;
      break;
    default:
      winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
      return 0;
  }
  std::string line = aCaption.empty() ? "Error" : aCaption;
  line += ": ";
  line += aText;
  line += '\n';
  fputs(line.c_str(), stderr);
  fflush(stderr);
  return answer;
}

std::string FromAnsi(LPCSTR aText) {
  if (!aText || !*aText) return std::string();
  // The length -1 includes the terminating null in the count and the output, so the last unit is
  // popped afterwards.
  int units = MultiByteToWideChar(CP_ACP, 0, aText, -1, nullptr, 0);
  if (units <= 0) return std::string();
  std::u16string wide(size_t(units), u'\0');
  MultiByteToWideChar(CP_ACP, 0, aText, -1, wide.data(), units);
  wide.pop_back();
  return winpal::Utf16ToHost(wide);
}

}  // namespace

extern "C" {

int MessageBoxW(HWND, LPCWSTR aText, LPCWSTR aCaption, UINT aType) {
  return ShowBox(winpal::Utf16ToHost(winpal::WideView(aText)),
                 winpal::Utf16ToHost(winpal::WideView(aCaption)), aType);
}

int MessageBoxA(HWND, LPCSTR aText, LPCSTR aCaption, UINT aType) {
  return ShowBox(FromAnsi(aText), FromAnsi(aCaption), aType);
}

SHORT GetKeyState(int) { return 0; }

}  // extern "C"
