/*
 * Appends the collected console messages to a log file, and tells whether the user is an
 * administrator while user account control is off. The two jobs share no state. Logging is best
 * effort and reports no failure to its caller, whereas the administrator check returns the error
 * of the step that failed beside its answer.
 */
#include "toolkit/vre/ConsoleServices.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace halvane {

namespace {

constexpr int32_t kWriteOnly = 0x02;
constexpr int32_t kCreate = 0x08;
constexpr int32_t kAppend = 0x10;

// Builds the HRESULT form of a Win32 error, with the failure bit and the Win32 facility above the
// low 16 bits: error 5 becomes 0x80070005.
bqresult FromWin32(DWORD aError) {
  return bqresult(0x80070000u | (aError & 0xFFFFu));
}

void WriteText(KTFileDesc* aFd, const bqACString& aText) {
  // A short write only shortens the log.
  (void)KT_Write(aFd, aText.get(), int32_t(aText.Length()));
}

}  // namespace

void DumpConsoleMessages(bool aStartupFailed) {
  bqCOMPtr<bqIFile> log;
  // A path from the environment wins whether or not start-up failed.
  if (bqCOMPtr<bqIFile> fromEnvironment = FileFromEnvironment("VRE_CONSOLE_LOG")) {
    log = fromEnvironment;
  } else if (aStartupFailed) {
    if (BQ_FAILED(bqVREDirProvider::GetUserDataDirectory(getter_AddRefs(log), false)) ||
        BQ_FAILED(log->Append(bqDependentString(u"console.log")))) {
      return;
    }
  } else {
    return;
  }
  KTFileDesc* fd = nullptr;
  // Append mode keeps the logs of earlier runs. The file is opened before the messages are
  // fetched, so it is created even when there turns out to be nothing to write.
  if (BQ_FAILED(log->OpenKerntimeFileDesc(kWriteOnly | kCreate | kAppend, 0660, &fd)) || !fd) {
    return;
  }
  bqCOMPtr<bqIConsoleService> console;
  if (BQ_SUCCEEDED(CallGetServiceByContractID("@halvane/consoleservice;1",
                                              bqIConsoleService::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(console))))) {
    bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
    if (BQ_SUCCEEDED(console->GetMessageArray(&messages)) && !messages.IsEmpty()) {
      char stamp[32];
      const time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
      bqCString header("\r\n*** Console log: ");
      header.AppendChars(stamp);
      header.AppendChars(" ***\r\n");
      WriteText(fd, header);
      for (const bqCOMPtr<bqIConsoleMessage>& message : messages) {
        bqString text;
        // One missing or unreadable message is skipped so that the rest still reach the log.
        if (!message || BQ_FAILED(message->GetMessage(text))) continue;
        bqCString line;
        (void)AppendUtf16AsUtf8(line, text.get(), text.Length(), 0);  // aborts on no memory
        line.AppendChars("\r\n");
        WriteText(fd, line);
      }
    }
  }
  (void)KT_Close(fd);  // written as far as it went
}

AdminWithUacOffResult AdminWithUacOff() {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
    return {false, FromWin32(GetLastError())};
  }
  BOOL member = FALSE;
  // A null token means the caller's own. Windows counts only an enabled group, so an administrator
  // running with a filtered, unelevated token is not a member here.
  if (!CheckTokenMembership(nullptr, admins, &member)) return {false, FromWin32(GetLastError())};
  // Not being an administrator is a definite answer, so it is returned as success without touching
  // the registry.
  if (!member) return {false, BQ_OK};
  HKEY key = nullptr;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0, KEY_READ,
                    &key);
  if (status != ERROR_SUCCESS) return {false, FromWin32(DWORD(status))};
  DWORD enableLua = 0;
  DWORD bytes = sizeof(enableLua);
  DWORD type = 0;
  status = RegQueryValueExW(key, u"EnableLUA", nullptr, &type, reinterpret_cast<LPBYTE>(&enableLua),
                            &bytes);
  (void)RegCloseKey(key);  // read-only: nothing to lose
  // A missing "EnableLUA" value is an error, not "off": error 2 is returned as 0x80070002 with the
  // answer false.
  if (status != ERROR_SUCCESS) return {false, FromWin32(DWORD(status))};
  // Only a full REG_DWORD is accepted; otherwise the zero that enableLua started with could be
  // mistaken for a policy of 0.
  if (type != REG_DWORD || bytes != sizeof(enableLua)) return {false, FromWin32(ERROR_UNSUPPORTED_TYPE)};
  return {enableLua == 0, BQ_OK};
}

}  // namespace halvane
