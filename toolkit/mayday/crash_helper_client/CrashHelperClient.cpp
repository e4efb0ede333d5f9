#include "toolkit/mayday/crash_helper_client/CrashHelperClient.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/hlvglue/Assertions.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/bcryptprimitives.h"
#include "platform/win/kernel32.h"

namespace crash_helper {

namespace {

constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;
constexpr int kChildPipeAttempts = 5;

std::u16string Widen(const std::string& aText) {
  return std::u16string(aText.begin(), aText.end());
}
std::u16string Decimal(uint64_t aValue) { return Widen(std::to_string(aValue)); }
uint64_t HandleValue(HANDLE aHandle) { return uint64_t(reinterpret_cast<uintptr_t>(aHandle)); }

// What the launch thread takes over: the helper's pipe ends and the three strings.
struct LaunchJob {
  std::u16string mHelper, mPipeName, mDirectory;
  IPCConnector mServer;
  std::optional<IPCListener> mListener;
};

DWORD LaunchThread(void* aJob) {
  std::unique_ptr<LaunchJob> job(static_cast<LaunchJob*>(aJob));
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0,
                       TRUE, DUPLICATE_SAME_ACCESS)) {
    return 1;  // "Could not clone the process handle"; nobody reads the result
  }
  std::u16string commandLine;
  for (const std::u16string& argument :
       {job->mHelper, Decimal(GetCurrentProcessId()), job->mPipeName, job->mDirectory,
        Decimal(HandleValue(job->mServer.Handle())), Decimal(HandleValue(job->mListener->Handle())),
        Decimal(HandleValue(self))}) {
    if (!commandLine.empty()) commandLine.push_back(u' ');
    commandLine += QuoteArgument(argument);
  }
  // This layer passes on only the handles of an explicit list, which is what inheriting them
  // comes to on Windows. A process handle cannot be listed here: the helper gets the engine's
  // handle value on its command line as on Windows, but no handle behind it.
  HANDLE inherited[2] = {job->mServer.Handle(), job->mListener->Handle()};
  SIZE_T size = 0;
  (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size
  std::vector<unsigned char> listBytes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
  STARTUPINFOEXW startup;
  memset(&startup, 0, sizeof(startup));
  startup.StartupInfo.cb = sizeof(startup);
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof(inherited), nullptr, nullptr)) {
    (void)CloseHandle(self);  // ours
    return 2;
  }
  startup.lpAttributeList = list;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof(process));
  BOOL started =
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(list);
  if (started) {
    (void)CloseHandle(process.hThread);  // the helper is not watched
    (void)CloseHandle(process.hProcess);
  }
  (void)CloseHandle(self);  // the helper has its own copy
  return started ? 0 : 2;   // "Could not create the crash helper process" when 2
}

// The child's side: the pipe end kept for the life of the process, and the failure flag.
std::atomic<HANDLE> sChildPipe{nullptr};
std::atomic<bool> sRendezvousCalled{false};
std::atomic<uint8_t> sRendezvousFailed{0};

}  // namespace

std::string HelperPipeName(uint32_t aProcessId) {
  return "\\\\.\\pipe\\ostrel-crash-helper-pipe." + std::to_string(aProcessId);
}

std::string ChildPipeName(uint64_t aNumber) {
  return "\\\\.\\pipe\\ostrel-crash-helper-child-pipe." + std::to_string(aNumber);
}

std::u16string QuoteArgument(std::u16string_view aArgument) {
  std::u16string quoted(1, u'"');
  size_t backslashes = 0;
  for (char16_t c : aArgument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      quoted.append(backslashes * 2 + 1, u'\\');
    } else {
      quoted.append(backslashes, u'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

}  // namespace crash_helper

using namespace crash_helper;

extern "C" {

WreckaidClient* crash_helper_launch(const char16_t* aHelperPath, const char16_t* aPipeName,
                                    const char16_t* aMinidumpDirectory) {
  std::string error;
  std::optional<IPCChannel> channel =
      IPCChannel::Create(HelperPipeName(GetCurrentProcessId()), &error);
  if (!channel) return nullptr;
  auto* job = new LaunchJob{aHelperPath, aPipeName, aMinidumpDirectory, std::move(channel->mServer),
                            std::move(channel->mListener)};
  HANDLE thread = CreateThread(nullptr, 0, LaunchThread, job, 0, nullptr);
  if (!thread) HLV_CRASH("Could not start the crash helper's launch thread");
  (void)CloseHandle(thread);  // detached: its result is not reported back
  return new WreckaidClient{std::move(channel->mClient), 0};
}

void crash_helper_shutdown(WreckaidClient* aClient) {
  HLV_RELEASE_ASSERT(aClient);
  delete aClient;
}

uint32_t crash_helper_pid(const WreckaidClient* aClient) {
  HLV_RELEASE_ASSERT(aClient);
  return aClient->mHelperPid;
}

bool set_crash_report_path(WreckaidClient* aClient, const char16_t* aPath) {
  HLV_RELEASE_ASSERT(aClient);
  return !aClient->mConnector.SendMessage(EncodeSetCrashReportPath(aPath));
}

bool register_child_process(WreckaidClient* aClient, uint32_t aChildId, HANDLE* aChildPipe) {
  HLV_RELEASE_ASSERT(aClient);
  std::optional<IPCChannel> channel;
  for (int attempt = 0; attempt < kChildPipeAttempts && !channel; ++attempt) {
    uint64_t number = 0;
    (void)ProcessPrng(reinterpret_cast<PBYTE>(&number), sizeof(number));  // never fails
    std::string error;
    channel = IPCChannel::Create(ChildPipeName(number), &error);
    // Only a name that exists already is worth another number.
    if (!channel && error.find("Could not create a pipe: 5") == std::string::npos) return false;
  }
  if (!channel) return false;
  HANDLE helperEnd = channel->mServer.TakeHandle();
  if (auto error = aClient->mConnector.SendMessage(
          EncodeRegisterChildProcess(aChildId, uint64_t(reinterpret_cast<uintptr_t>(helperEnd))),
          helperEnd)) {
    (void)CloseHandle(helperEnd);  // not handed over
    return false;
  }
  (void)CloseHandle(helperEnd);  // the helper received its own copy
  *aChildPipe = channel->mClient.TakeHandle();
  return true;
}

bool child_process_rendezvous(WreckaidClient* aClient, uint32_t aChildId, uint32_t aChildPid,
                              HANDLE aChildProcess) {
  HLV_RELEASE_ASSERT(aClient);
  HANDLE duplicate = nullptr;
  if (aChildProcess && !DuplicateHandle(GetCurrentProcess(), aChildProcess, GetCurrentProcess(),
                                        &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  // A process handle has no descriptor to send along; its value goes in the slot as on Windows.
  bool sent = !aClient->mConnector.SendMessage(EncodeProcessRendezVous(
      aChildPid, aChildId, uint64_t(reinterpret_cast<uintptr_t>(duplicate))));
  if (duplicate) (void)CloseHandle(duplicate);  // the helper cannot take it from here
  return sent;
}

TransferredMinidump* transfer_minidump(WreckaidClient* aClient, uint32_t aChildPid) {
  HLV_RELEASE_ASSERT(aClient);
  if (aClient->mConnector.SendMessage(EncodeTransferMinidump(aChildPid))) return nullptr;
  std::vector<uint8_t> payload;
  if (aClient->mConnector.ReceiveMessage(MessageKind::TransferMinidumpReply, payload)) {
    return nullptr;
  }
  TransferMinidumpReply reply;
  if (DecodeTransferMinidumpReply(payload, false, reply) || reply.mPath.empty()) return nullptr;
  auto* result = new TransferredMinidump{new char16_t[reply.mPath.size() + 1], nullptr};
  memcpy(result->mPath, reply.mPath.data(), reply.mPath.size() * 2);
  result->mPath[reply.mPath.size()] = 0;
  if (reply.mError) {
    result->mError = new char[reply.mError->size() + 1];
    memcpy(result->mError, reply.mError->data(), reply.mError->size());
    result->mError[reply.mError->size()] = 0;
  }
  return result;
}

void release_transferred_minidump(TransferredMinidump* aMinidump) {
  if (!aMinidump) return;
  delete[] aMinidump->mPath;
  delete[] aMinidump->mError;
  delete aMinidump;
}

void crash_helper_rendezvous(HANDLE aPipe, uint32_t, const uint32_t*) {
  if (sRendezvousCalled.exchange(true)) {
    HLV_CRASH("The crash_helper_rendezvous() function must only be called once");
  }
  if (!aPipe) {
    sRendezvousFailed.store(1, std::memory_order_release);
    return;
  }
  // Kept open for the life of the process: the helper watches it to know the child lives.
  sChildPipe.store(aPipe, std::memory_order_release);
}

uint8_t wait_for_crash_helper_rendezvous() {
  while (!sChildPipe.load(std::memory_order_acquire)) {
    if (sRendezvousFailed.load(std::memory_order_acquire)) return 1;
    __builtin_ia32_pause();
  }
  return 0;
}

uint64_t get_install_time(const char16_t* aPath) {
  char16_t program[MAX_PATH + 1];
  if (!aPath) {
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 0;
    aPath = program;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(aPath, GetFileExInfoStandard, &data)) return 0;
  uint64_t fileTime =
      (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  if (fileTime < kFileTimeOf1970) return 0;
  uint64_t seconds = (fileTime - kFileTimeOf1970) / 10000000;

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return seconds;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks for the size
  std::vector<uint8_t> buffer(size, 0);
  bool read = size > sizeof(TOKEN_USER) &&
              GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  (void)CloseHandle(token);  // a query token of our own
  if (!read || size <= 16) return seconds;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const uint8_t* sid = static_cast<const uint8_t*>(user->User.Sid);
  DWORD sidLength = GetLengthSid(user->User.Sid);
  if (sid < buffer.data() || sid + sidLength > buffer.data() + size) return seconds;
  uint64_t sum = 0;
  for (DWORD i = 0; i < sidLength; ++i) sum += sid[i];
  return sum > seconds ? 0 : seconds - sum;
}

}  // extern "C"
