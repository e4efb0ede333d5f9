// Processes: posix_spawn with the Windows command-line rules, pidfd handles, exit codes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's pidfd header lacks C++ linkage braces.
extern "C" {
#include <sys/pidfd.h>
}

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/posix/ProcShared.h"
#include "platform/win/posix/ProcessCommandLine.h"


namespace winpal::proc {

namespace {

// Windows reports a crash by an NTSTATUS-like code; a death by signal gets one of that range.
constexpr DWORD kSignalExitBase = 0xC0000000u;
constexpr DWORD kBreakpointExit = 0x80000003u;

HANDLE const kCurrentProcessPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
HANDLE const kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Maps the two pseudo-handles to objects and gives null for anything else. The process object is
// built once and never freed, so it stays valid even during static destruction. The thread object
// is made anew on each call because it carries the caller's own thread id. It has no process, so
// its WaitFd is -1.
HandleObjectRef ResolvePseudoHandle(HANDLE aHandle) {
  if (aHandle == kCurrentProcessPseudo) {
    static const auto* sSelf =
        new std::shared_ptr<ProcessObject>(std::make_shared<ProcessObject>(getpid(), -1));
    return *sSelf;
  }
  if (aHandle == kCurrentThreadPseudo) {
    return std::make_shared<ThreadObject>(nullptr, gettid());
  }
  return nullptr;
}

// The comma expression runs the registration while this file's statics are initialised, then
// yields true for the constant.
[[maybe_unused]] const bool sResolverRegistered =
    (SetPseudoHandleResolver(&ResolvePseudoHandle), true);

bool EndsWithExe(const std::string& aPath) {
  if (aPath.size() < 4) return false;
  std::string tail = aPath.substr(aPath.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return tail == ".exe";
}

// A colon counts too, so a drive-relative name such as "C:tool" is converted as a path and not
// searched for as a bare name.
bool HasSeparator(std::u16string_view aPath) {
  return aPath.find_first_of(u"\\/:") != std::u16string_view::npos;
}

// The host program for a Windows program name; false with the last error set. A bare name given
// as the application is looked for in the current directory only; one taken from the command
// line is searched as Windows does: beside this program, in the current directory, then on PATH.
bool ResolveProgram(std::u16string_view aProgram, bool aSearch, std::string& aHostPath) {
  if (aProgram.empty()) {
    SetError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<std::string> candidates;
  if (!HasSeparator(aProgram)) {
    std::string leaf = Utf16ToHost(aProgram);
    if (aSearch) {
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
      if (n > 0) {
        // readlink adds no terminator, so the length comes from n. Cutting after the last slash
        // turns "/opt/app/main" into "/opt/app/" plus the leaf.
        std::string program(self, static_cast<size_t>(n));
        candidates.push_back(program.substr(0, program.rfind('/') + 1) + leaf);
      }
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) candidates.push_back(std::string(cwd) + "/" + leaf);
    const char* path = aSearch ? getenv("PATH") : nullptr;
    std::string dirs = path ? path : "";
    size_t start = 0;
    // Empty PATH entries are skipped: "/usr/bin::/bin" gives two candidates. The last entry sets
    // start to size + 1, which ends the loop.
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      if (end > start) candidates.push_back(dirs.substr(start, end - start) + "/" + leaf);
      start = end + 1;
    }
  } else {
    // The view need not end in a null, and the conversion takes a bare pointer, so it is given a
    // terminated copy.
    std::u16string terminated(aProgram);
    std::string host;
    if (!WindowsPathToHost(terminated.c_str(), host)) return false;
    candidates.push_back(host);
  }
  std::string firstMissing;
  for (const std::string& candidate : candidates) {
    struct stat st;
    std::string tryPath = candidate;
    // The name is tried exactly as given first. Only if that is missing does "tool.exe" fall back
    // to "tool", so a real file with the suffix wins.
    if (stat(tryPath.c_str(), &st) != 0 && EndsWithExe(tryPath)) {
      // Programs keep no ".exe" on this host.
      tryPath.resize(tryPath.size() - 4);
    }
    if (stat(tryPath.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        SetError(ERROR_ACCESS_DENIED);
        return false;
      }
      aHostPath = tryPath;
      return true;
    }
    if (firstMissing.empty()) firstMissing = candidate;
  }
  // With several candidates, the error is derived from the first one tried, with its name as
  // given, suffix included.
  SetLastErrorFromErrnoAtPath(ENOENT, firstMissing);
  return false;
}

// Splits an environment block ("A=1\0B=2\0\0") into host strings.
std::vector<std::string> ParseEnvironmentBlock(const void* aBlock, bool aUnicode) {
  std::vector<std::string> entries;
  if (aUnicode) {
    const WCHAR* p = static_cast<const WCHAR*>(aBlock);
    // Each step skips an entry and its terminator. In "A=1\0B=2\0\0" p moves from 0 to 4 to 8,
    // where the second null ends the loop. A block that starts with a null gives no entries, and
    // one without the final double null would be read past its end.
    while (*p) {
      std::u16string_view entry = WideView(p);
      entries.push_back(Utf16ToHost(entry));
      p += entry.size() + 1;
    }
  } else {
    const char* p = static_cast<const char*>(aBlock);
    while (*p) {
      entries.emplace_back(p);
      p += strlen(p) + 1;
    }
  }
  return entries;
}

DWORD Win32ErrorForSpawn(int aError) {
  switch (aError) {
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case E2BIG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return Win32ErrorFromErrno(aError);
  }
}

}  // namespace

namespace {
// Guards the map of children by pid. The map holds weak pointers, so being listed does not keep a
// process object alive.
std::mutex sChildrenLock;
std::map<pid_t, std::weak_ptr<ProcessObject>>& Children() {
  static auto* sChildren = new std::map<pid_t, std::weak_ptr<ProcessObject>>();
  return *sChildren;
}
}  // namespace

std::shared_ptr<ProcessObject> FindChildProcess(pid_t aPid) {
  std::lock_guard<std::mutex> lock(sChildrenLock);
  auto it = Children().find(aPid);
  return it == Children().end() ? nullptr : it->second.lock();
}

ProcessObject::ProcessObject(pid_t aPid, int aPidFd, bool aIsChild)
    : HandleObject(HandleKind::kProcess), mPid(aPid), mPidFd(aPidFd), mIsChild(aIsChild) {}

// Runs when the last reference is gone, so ReapLocked can be called here without mLock. The
// descriptor is closed here if the child has ended or is not ours. Otherwise it passes to the
// background thread.
ProcessObject::~ProcessObject() {
  if (mPidFd < 0) return;
  if (mIsChild) {
    std::lock_guard<std::mutex> lock(sChildrenLock);
    auto it = Children().find(mPid);
    // Once a child is reaped its pid can be reused, and a newer child may have replaced this
    // entry. This object's own weak pointer has already expired here, so an entry that is still
    // live belongs to that newer child and must stay.
    if (it != Children().end() && it->second.expired()) Children().erase(it);
  }
  if (!mIsChild) {
    close(mPidFd);
    return;
  }
  if (!mReaped && !ReapLocked(false)) {
    // Still running: reap it when it ends so that it leaves no zombie behind.
    int fd = mPidFd;
    // The thread copies the descriptor because this object is gone before the child ends. The
    // thread closes it, which is why the destructor returns without reaching its own close.
    std::thread([fd] {
      siginfo_t info;
      while (waitid(P_PIDFD, fd, &info, WEXITED) != 0 && errno == EINTR) {
      }
      close(fd);
    }).detach();
    return;
  }
  close(mPidFd);
}

// Returns true once the end of the process is known, with mExitCode settled, and false while it
// runs. Callers hold mLock, except the destructor. The mReaped check matters because a child can
// be collected only once: a second waitid would fail and overwrite the real code.
bool ProcessObject::ReapLocked(bool aBlock) {
  if (mReaped) return true;
  if (!mIsChild) {
    pollfd entry{mPidFd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&entry, 1, aBlock ? -1 : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    mReaped = true;
    mExitCode = mTerminated ? mTerminateCode : 0xFFFFFFFFu;
    return true;
  }
  siginfo_t info;
  // With WNOHANG, waitid also succeeds when the child is still running. The zeroed si_pid is what
  // tells that case apart below.
  memset(&info, 0, sizeof(info));
  int result;
  do {
    result = waitid(P_PIDFD, mPidFd, &info, WEXITED | (aBlock ? 0 : WNOHANG));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Reaped elsewhere (SIGCHLD ignored, or a stray waitpid): the code is lost.
    mReaped = true;
    mExitCode = mTerminated ? mTerminateCode : 0xFFFFFFFFu;
    return true;
  }
  if (info.si_pid == 0) return false;
  mReaped = true;
  // The order of these tests decides the code. A child that exits by itself just before the kill
  // lands keeps its own code. The code given to Terminate is used only if SIGKILL really ended the
  // child.
  if (info.si_code == CLD_EXITED) {
    mExitCode = static_cast<DWORD>(info.si_status);
  } else if (mTerminated && info.si_status == SIGKILL) {
    mExitCode = mTerminateCode;
  } else if (info.si_status == SIGTRAP) {
    mExitCode = kBreakpointExit;  // a break-in, as Windows reports an unhandled breakpoint
  } else {
    // For example, SIGSEGV (11) gives 0xC000000B, and a SIGKILL (9) not sent through Terminate
    // gives 0xC0000009.
    mExitCode = kSignalExitBase | static_cast<DWORD>(info.si_status);
  }
  return true;
}

DWORD ProcessObject::ExitCode() {
  // The current process has no pidfd, so it must not reach ReapLocked, where the failing wait
  // would mark it as ended.
  if (IsCurrent()) return STILL_ACTIVE;
  std::lock_guard<std::mutex> lock(mLock);
  return ReapLocked(false) ? mExitCode : STILL_ACTIVE;
}

// Sends the kill but does not wait for it to take effect, so ExitCode may still return
// STILL_ACTIVE for a moment afterwards.
bool ProcessObject::Terminate(DWORD aExitCode) {
  std::lock_guard<std::mutex> lock(mLock);
  if (ReapLocked(false)) {
    // Windows refuses to terminate a process that has already ended.
    SetError(ERROR_ACCESS_DENIED);
    return false;
  }
  // The pidfd names this very process, so a reused pid cannot be hit. ESRCH means it ended after
  // the check above and is reported the same way.
  if (pidfd_send_signal(mPidFd, SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) {
      SetError(ERROR_ACCESS_DENIED);
      return false;
    }
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The first code wins: Terminate(5) followed by Terminate(7) before the child dies reports 5.
  if (!mTerminated) {
    mTerminated = true;
    mTerminateCode = aExitCode;
  }
  return true;
}

// Sharing the process object keeps its pidfd open for waits on the thread handle, even after the
// process handle has been closed.
ThreadObject::ThreadObject(std::shared_ptr<ProcessObject> aProcess, pid_t aTid)
    : HandleObject(HandleKind::kThread), mProcess(std::move(aProcess)), mTid(aTid) {}

bool IsCurrentProcess(HANDLE aProcess) {
  if (aProcess == kCurrentProcessPseudo) return true;
  HandleObjectRef object = LookupHandle(aProcess);
  // Comparing pids also recognises an ordinary handle to this process, not just the pseudo-handle.
  return object && object->Kind() == HandleKind::kProcess &&
         static_cast<ProcessObject*>(object.get())->Pid() == getpid();
}

bool PidOfProcessHandle(HANDLE aProcess, pid_t* aPid) {
  if (aProcess == kCurrentProcessPseudo) {
    *aPid = getpid();
    return true;
  }
  auto process = LookupHandleOf<ProcessObject>(aProcess, HandleKind::kProcess);
  if (!process) return false;
  *aPid = process->Pid();
  return true;
}

}  // namespace winpal::proc

using namespace winpal;
using namespace winpal::proc;
using winpal::detail::SplitCommandLine;

extern "C" {

// Resolves the program, then gathers handles, arguments and environment, and only then spawns. A
// failure before posix_spawn leaves nothing to undo. After it, each failure path must also kill
// the child that is already running. The output structure is written only on success. Both
// security attribute arguments are ignored.
BOOL CreateProcessW(LPCWSTR aApplicationName, LPWSTR aCommandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL aInheritHandles, DWORD aCreationFlags,
                    LPVOID aEnvironment, LPCWSTR aCurrentDirectory, LPSTARTUPINFOW aStartupInfo,
                    LPPROCESS_INFORMATION aProcessInformation) {
  if (FailIfInjected("CreateProcessW")) return FALSE;
  if ((!aApplicationName && !aCommandLine) || !aProcessInformation) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aCreationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS)) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<std::u16string> args;
  if (aCommandLine) {
    args = SplitCommandLine(aCommandLine);
  } else {
    args.emplace_back(WideView(aApplicationName));
  }
  // Without an application name this view points into args[0], so args must not change while it is
  // in use.
  std::u16string_view program =
      aApplicationName ? WideView(aApplicationName) : std::u16string_view(args[0]);
  std::string hostProgram;
  if (!ResolveProgram(program, !aApplicationName, hostProgram)) return FALSE;

  std::string hostDirectory;
  if (aCurrentDirectory && !WindowsPathToHost(aCurrentDirectory, hostDirectory)) return FALSE;

  // The handles the child inherits: each keeps its object alive until the spawn is done.
  std::vector<HandleObjectRef> inherited;
  std::string inheritedLines;
  // The flag and the size are both checked before the cast, because a plain STARTUPINFOW has no
  // attribute list to read.
  if (aInheritHandles && aStartupInfo && (aCreationFlags & EXTENDED_STARTUPINFO_PRESENT) &&
      aStartupInfo->cb >= sizeof(STARTUPINFOEXW)) {
    const HANDLE* handles = nullptr;
    size_t count = 0;
    (void)HandleListOf(reinterpret_cast<STARTUPINFOEXW*>(aStartupInfo)->lpAttributeList, &handles,
                       &count);  // no list: nothing beyond the standard streams
    for (size_t i = 0; i < count; ++i) {
      uint32_t flags = 0;
      HandleObjectRef object = LookupHandle(handles[i]);
      // One unsuitable entry fails the whole call: each listed handle must be real, marked
      // inheritable and backed by a descriptor.
      if (!object || IsPseudoHandle(handles[i]) || !GetHandleFlags(handles[i], &flags) ||
          !(flags & HANDLE_FLAG_INHERIT) || object->Descriptor() < 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      bool duplicate = false;
      for (const HandleObjectRef& other : inherited) duplicate |= other == object;
      // The last argument is the descriptor number the child will see, 3 for the first handle and
      // 4 for the second. It must match the placement in the file actions below.
      std::string line = winpal::detail::DescribeForChild(handles[i], object, 3 + int(inherited.size()));
      if (line.empty()) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      (void)duplicate;  // a second handle to one object still gets a descriptor of its own
      if (!inheritedLines.empty()) inheritedLines += ';';
      inheritedLines += line;
      inherited.push_back(std::move(object));
    }
  }
  // Standard streams: the inherited 0-2, or with STARTF_USESTDHANDLES the given handles.
  HandleObjectRef stdObjects[3];
  const bool useStdHandles = aStartupInfo && (aStartupInfo->dwFlags & STARTF_USESTDHANDLES);
  if (useStdHandles) {
    HANDLE given[3] = {aStartupInfo->hStdInput, aStartupInfo->hStdOutput, aStartupInfo->hStdError};
    for (int i = 0; i < 3; ++i) {
      if (given[i] && given[i] != INVALID_HANDLE_VALUE) stdObjects[i] = LookupHandle(given[i]);
      // Null, invalid or descriptorless handles all end up as null here, and the child gets
      // /dev/null for that stream.
      if (stdObjects[i] && stdObjects[i]->Descriptor() < 0) stdObjects[i] = nullptr;
    }
  }

  std::vector<std::string> hostArgs;
  for (const std::u16string& arg : args) hostArgs.push_back(Utf16ToHost(arg));
  std::vector<char*> argv;
  // The pointers are taken only after hostArgs is complete, since growing the vector could move
  // the strings.
  for (std::string& arg : hostArgs) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> hostEnv;
  if (aEnvironment) {
    hostEnv = ParseEnvironmentBlock(aEnvironment, aCreationFlags & CREATE_UNICODE_ENVIRONMENT);
  } else {
    hostEnv = EnvironmentSnapshot();
  }
  // The layer's own variable is the parent's to set, never the caller's.
  const std::string variablePrefix = std::string(winpal::detail::kInheritedHandlesVariable) + "=";
  std::erase_if(hostEnv, [&](const std::string& aEntry) {
    return aEntry.compare(0, variablePrefix.size(), variablePrefix) == 0;
  });
  if (!inheritedLines.empty()) hostEnv.push_back(variablePrefix + inheritedLines);
  std::vector<char*> envp;
  for (std::string& entry : hostEnv) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Every descriptor the child is to get is first copied above all of them and then put in its
  // place, so no placement overwrites a source; everything else is closed. The parent's
  // descriptors stay close-on-exec throughout, so a spawn on another thread inherits none.
  std::vector<int> sources;
  // Inherited objects come first and standard streams after them. The placement loops below find
  // each copy by that order.
  for (const HandleObjectRef& object : inherited) sources.push_back(object->Descriptor());
  for (const HandleObjectRef& object : stdObjects) {
    if (object) sources.push_back(object->Descriptor());
  }
  // Lies above every source and every target. With inherited descriptors 7 and 9 and stdout on 5,
  // high is 10: the copies go to 10, 11 and 12, then move to 3, 4 and 1.
  int high = 3 + int(inherited.size());
  for (int fd : sources) high = fd + 1 > high ? fd + 1 : high;
  for (size_t i = 0; i < sources.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, sources[i], high + int(i));
  }
  for (size_t i = 0; i < inherited.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, high + int(i), 3 + int(i));
  }
  if (useStdHandles) {
    size_t next = inherited.size();
    for (int i = 0; i < 3; ++i) {
      if (stdObjects[i]) {
        posix_spawn_file_actions_adddup2(&actions, high + int(next++), i);
      } else {
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY,
                                         0);
      }
    }
  }
  // The actions run in the order they were added, so this must follow the placements: it also
  // closes the temporary copies they read from.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + int(inherited.size()));
  if (!hostDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, hostDirectory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handlers instead of the parent's settings.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (aCreationFlags & (DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB)) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  pid_t pid = 0;
  int error = posix_spawn(&pid, hostProgram.c_str(), &actions, &attributes, argv.data(),
                          envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    SetError(Win32ErrorForSpawn(error));
    return FALSE;
  }
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Saved first because kill and waitpid may change errno. Until it is waited for, the child
    // keeps its pid, so both calls reach the right process.
    int openError = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastErrorFromErrno(openError);
    return FALSE;
  }
  auto process = std::make_shared<ProcessObject>(pid, pidfd);
  {
    std::lock_guard<std::mutex> lock(sChildrenLock);
    // Assignment replaces any stale entry left by an earlier child with the same pid.
    Children()[pid] = process;
  }
  HANDLE processHandle = InsertHandle(process);
  if (!processHandle) {
    // When the local reference goes on return, the destructor reaps the killed child, in the
    // background if it has not ended yet.
    process->Terminate(1);
    return FALSE;
  }
  HANDLE threadHandle = InsertHandle(std::make_shared<ThreadObject>(process, pid));
  if (!threadHandle) {
    process->Terminate(1);
    CloseHandleEntry(processHandle);
    return FALSE;
  }
  aProcessInformation->hProcess = processHandle;
  aProcessInformation->hThread = threadHandle;
  aProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  // On Linux a process's main thread has the process id as its thread id.
  aProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE aProcess, LPDWORD aExitCode) {
  if (!aExitCode) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aProcess == GetCurrentProcess()) {
    *aExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto process = LookupHandleOf<ProcessObject>(aProcess, HandleKind::kProcess);
  if (!process) return FALSE;
  *aExitCode = process->ExitCode();
  return TRUE;
}

DWORD GetProcessId(HANDLE aProcess) {
  pid_t pid;
  if (!PidOfProcessHandle(aProcess, &pid)) return 0;
  return static_cast<DWORD>(pid);
}

BOOL TerminateProcess(HANDLE aProcess, UINT aExitCode) {
  // Must come first: the object for the current process has no pidfd to signal.
  if (IsCurrentProcess(aProcess)) {
    // Ends at once without atexit handlers or static destructors. Only the low eight bits survive,
    // so 259 becomes 3, whereas Terminate keeps a child's full code.
    _exit(static_cast<int>(aExitCode & 0xFF));
  }
  auto process = LookupHandleOf<ProcessObject>(aProcess, HandleKind::kProcess);
  if (!process) return FALSE;
  return process->Terminate(aExitCode) ? TRUE : FALSE;
}

HANDLE GetCurrentProcess() { return kCurrentProcessPseudo; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

}  // extern "C"
