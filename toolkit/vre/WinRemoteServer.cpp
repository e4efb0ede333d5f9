#include "toolkit/vre/WinRemoteServer.h"

#include "kelcom/strings/bqEncoding.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/ucrt.h"
#include "toolkit/vre/WinRemoteMessage.h"
#include "toolkit/vre/bqICommandLine.h"

namespace halvane {

namespace {
constexpr DWORD kCaptionStyle = 0x00C00000;
constexpr int kWorkingDirCapacity = 260;
}  // namespace

bqresult RemoteCommandServer::Startup(const bqACString& aProgram, const bqACString& aProfile) {
  if (mWindow) {
    return BQ_OK;
  }
  mClassName = remote::RemoteWindowClassName(aProgram, aProfile);
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.lpszClassName = mClassName.c_str();
  if (!RegisterClassExW(&windowClass)) {
    return BQ_ERROR_FAILURE;
  }
  mWindow = CreateWindowExW(0, mClassName.c_str(), nullptr, kCaptionStyle, 0, 0, 0, 0, nullptr,
                            nullptr, nullptr, nullptr);
  if (!mWindow) {
    (void)UnregisterClassW(mClassName.c_str(), nullptr);  // ours, without windows
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

void RemoteCommandServer::Shutdown() {
  if (!mWindow) {
    return;
  }
  (void)DestroyWindow(mWindow);  // made by this thread, so it can be destroyed here
  mWindow = nullptr;
  // A later start of the server registers the class again.
  (void)UnregisterClassW(mClassName.c_str(), nullptr);
}

LRESULT RemoteCommandServer::WindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam,
                                        LPARAM aLParam) {
  if (aMessage != WM_COPYDATA) {
    return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
  }
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(aLParam);
  bqCOMPtr<bqICommandLineRunner> cmdLine;
  if (copy && BQ_SUCCEEDED(remote::ParseCommandLinePayload(copy->dwData, copy->lpData, copy->cbData,
                                                           getter_AddRefs(cmdLine)))) {
    (void)cmdLine->Run();  // what the handlers did is theirs to report
  }
  // The answer is the most recent browser window's native handle, which the window mediator
  // knows; until it exists there is no browser window to name. Senders do not use the answer.
  return 0;
}

bqresult RemoteCommandClient::SendCommandLine(const bqACString& aProgram,
                                              const bqACString& aProfile, int aArgc,
                                              const char* const* aArgv, bool aRaise) {
  const std::u16string className = remote::RemoteWindowClassName(aProgram, aProfile);
  HWND window = FindWindowW(className.c_str(), nullptr);
  if (!window) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  WCHAR cwd[kWorkingDirCapacity];
  bqCString workingDir;
  if (_wgetcwd(cwd, kWorkingDirCapacity)) {
    bqString wide(cwd);
    if (!AppendUtf16AsUtf8(workingDir, wide.get(), wide.Length(), 0)) {
      workingDir.Truncate();
    }
  }
  std::string payload = remote::BuildUtf8Payload(
      std::string_view(workingDir.get(), workingDir.Length()), aArgc, aArgv);
  if (aRaise) {
    (void)SetForegroundWindow(window);  // a window that cannot come forward still gets the line
  }
  COPYDATASTRUCT copy{remote::kUtf8CommandLine, DWORD(payload.size()), payload.data()};
  SetLastError(0);
  const LRESULT answer = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
  // 0 is also a running instance's answer when it has no window; the error tells them apart.
  if (answer == 0 && GetLastError() != 0) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

}  // namespace halvane
