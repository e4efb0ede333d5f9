// kernel32 processes, threads, the loader and the environment: processes start with posix_spawn
// and Windows command-line rules and are waited on through a pidfd; "name.dll" loads
// "libname.so" from beside the program; a few Windows libraries are built-in pseudo-modules that
// export only the late-bound functions the system looks up.
#ifndef PLATFORM_WIN_KERNEL32_PROCESS_H_
#define PLATFORM_WIN_KERNEL32_PROCESS_H_

#include <stdarg.h>

#include "platform/win/kernel32_threads.h"
#include "platform/win/wintypes.h"

extern "C" {

// ---- Processes
// -----------------------------------------------------------------------------------

#define DEBUG_PROCESS 0x00000001u
#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_FORCEOFFFEEDBACK 0x00000080u
#define STARTF_USESTDHANDLES 0x00000100u
#define STARTF_TITLEISLINKNAME 0x00000800u
#define STARTF_TITLEISAPPID 0x00001000u
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000u
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000u
#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002u
#define HANDLE_FLAG_INHERIT 0x00000001u
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002u
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define SYNCHRONIZE 0x00100000u
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_OPERATION 0x0008u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_VM_WRITE 0x0020u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_SET_INFORMATION 0x0200u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW has its Windows x64 size");
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24, "PROCESS_INFORMATION has its Windows x64 size");
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// Opaque on Windows; here a count of slots and the attributes set so far.
struct PROC_THREAD_ATTRIBUTE_LIST;
typedef PROC_THREAD_ATTRIBUTE_LIST* LPPROC_THREAD_ATTRIBUTE_LIST;

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};
static_assert(sizeof(STARTUPINFOEXW) == 112, "STARTUPINFOEXW has its Windows x64 size");

// The size a list of aCount attributes needs (with a null list: FALSE, ERROR_INSUFFICIENT_BUFFER
// and the size), or initialises one in place. Flags must be 0.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST aList, DWORD aCount,
                                       DWORD aFlags, PSIZE_T aSize);
// Only PROC_THREAD_ATTRIBUTE_HANDLE_LIST (an array of handles, aSize a multiple of 8) is served;
// others fail with ERROR_NOT_SUPPORTED. The list points into the caller's array.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST aList, DWORD aFlags,
                               DWORD_PTR aAttribute, PVOID aValue, SIZE_T aSize,
                               PVOID aPreviousValue, PSIZE_T aReturnSize);
// Nothing to release here.
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST aList);

// Records the inherit flag of a handle (and the protect flag, which changes nothing here); the
// descriptor itself stays close-on-exec, so a spawn on another thread never inherits it. Only a
// handle list of CreateProcessW passes handles on, and it accepts only handles marked inheritable.
BOOL SetHandleInformation(HANDLE aObject, DWORD aMask, DWORD aFlags);

// The standard handles: file handles over descriptors 0-2 (made on first use), or what
// SetStdHandle stored.
HANDLE GetStdHandle(DWORD aStdHandle);
BOOL SetStdHandle(DWORD aStdHandle, HANDLE aHandle);
// FILE_TYPE_DISK for files and directories, FILE_TYPE_CHAR for terminals and devices,
// FILE_TYPE_PIPE for FIFOs and sockets (pipe ends).
DWORD GetFileType(HANDLE aFile);

// A handle to a running process: its pidfd. Access and inheritance are recorded nowhere (every
// handle can do everything this host allows); a child of this process shares the handle of its
// launch, so it is reaped once. A pid that names no process fails with ERROR_INVALID_PARAMETER,
// and so does one above INT32_MAX (it would be a negative, process-group pid here).
HANDLE OpenProcess(DWORD aDesiredAccess, BOOL aInheritHandle, DWORD aProcessId);

// The priority class as the process's nice value: IDLE 19, BELOW_NORMAL 10, NORMAL 0,
// ABOVE_NORMAL -5, HIGH -10, REALTIME -20 (no real-time scheduling). Raising the value's priority
// above what the process may have fails with ERROR_ACCESS_DENIED, as on a restricted account;
// an unknown class with ERROR_INVALID_PARAMETER, an ended process with ERROR_INVALID_HANDLE.
BOOL SetPriorityClass(HANDLE aProcess, DWORD aPriorityClass);
// The class whose nice value is nearest above or at the process's (0 with the last error set
// when the process cannot be asked).
DWORD GetPriorityClass(HANDLE aProcess);

// Only the break-in of a hung child: a start address that is "DbgBreakPoint" of the "ntdll.dll"
// pseudo-module sends the process SIGTRAP carrying aParameter (it dies by it; its exit code then
// reads 0x80000003), with core dumps turned off for it. Any other start address fails with
// ERROR_NOT_SUPPORTED. The handle returned stands for the process's main thread.
HANDLE CreateRemoteThread(HANDLE aProcess, LPSECURITY_ATTRIBUTES aThreadAttributes,
                          SIZE_T aStackSize, LPTHREAD_START_ROUTINE aStartAddress,
                          LPVOID aParameter, DWORD aCreationFlags, LPDWORD aThreadId);

// Starts a program with posix_spawn: the application path (else the command line's first word)
// is translated to a host path ("x.exe" that does not exist runs "x"), and the child's argument
// vector is the command line split by the Windows rules (argv[0] included). Descriptors 0-2 are
// inherited; with aInheritHandles and EXTENDED_STARTUPINFO_PRESENT the handles of the startup
// information's handle list (each marked inheritable, else ERROR_INVALID_PARAMETER) reach the
// child under the same handle values, and nothing else does (inheriting every inheritable handle
// without a list is not supported: only the list is passed). STARTF_USESTDHANDLES sets standard
// output and error from the given handles and standard input from its handle, or /dev/null for
// an invalid one. DETACHED_PROCESS and CREATE_BREAKAWAY_FROM_JOB start a new session; no
// parent-death signal is set. Show state, console and priority flags are ignored;
// CREATE_SUSPENDED and DEBUG_PROCESS fail with ERROR_NOT_SUPPORTED. The environment block, when
// given, is UTF-16 with CREATE_UNICODE_ENVIRONMENT, else ANSI. A missing program fails with
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when its directory is missing), a directory or a
// file without execute permission with ERROR_ACCESS_DENIED, a file that is no program with
// ERROR_BAD_EXE_FORMAT.
BOOL CreateProcessW(LPCWSTR aApplicationName, LPWSTR aCommandLine,
                    LPSECURITY_ATTRIBUTES aProcessAttributes,
                    LPSECURITY_ATTRIBUTES aThreadAttributes, BOOL aInheritHandles,
                    DWORD aCreationFlags, LPVOID aEnvironment, LPCWSTR aCurrentDirectory,
                    LPSTARTUPINFOW aStartupInfo, LPPROCESS_INFORMATION aProcessInformation);
// STILL_ACTIVE while the process runs; then its exit status (0-255 on Linux), the code given to
// TerminateProcess, or for a death by another signal 0xC0000000 | signal (a crash code).
BOOL GetExitCodeProcess(HANDLE aProcess, LPDWORD aExitCode);
// The pid of a process handle (0 with ERROR_INVALID_HANDLE).
DWORD GetProcessId(HANDLE aProcess);
// Kills a child (SIGKILL), which then reports aExitCode; on the current process ends it at once
// with _exit (the exit status keeps the low 8 bits).
BOOL TerminateProcess(HANDLE aProcess, UINT aExitCode);
// The pseudo-handle (HANDLE)-1.
HANDLE GetCurrentProcess();
// The process's start (from /proc/<pid>/stat, to the clock tick) and its user and kernel time;
// the exit time is 0. ERROR_INVALID_PARAMETER once the process is gone.
BOOL GetProcessTimes(HANDLE aProcess, LPFILETIME aCreationTime, LPFILETIME aExitTime,
                     LPFILETIME aKernelTime, LPFILETIME aUserTime);
// The Windows path of the process's image (/proc/<pid>/exe); aFlags are ignored. Fails with
// ERROR_INVALID_PARAMETER once the process has ended, ERROR_INSUFFICIENT_BUFFER when *aSize
// characters (the terminator included) are too few; *aSize receives the length without it.
BOOL QueryFullProcessImageNameW(HANDLE aProcess, DWORD aFlags, LPWSTR aExeName, LPDWORD aSize);
DWORD GetCurrentProcessId();

// ---- Jobs ----------------------------------------------------------------------------------

#define JOB_OBJECT_LIMIT_BREAKAWAY_OK 0x00000800u
#define JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE 0x00002000u

enum JOBOBJECTINFOCLASS {
  JobObjectExtendedLimitInformation = 9,
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  LARGE_INTEGER PerProcessUserTimeLimit;
  LARGE_INTEGER PerJobUserTimeLimit;
  DWORD LimitFlags;
  SIZE_T MinimumWorkingSetSize;
  SIZE_T MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  ULONG_PTR Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
};
static_assert(sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION) == 64,
              "JOBOBJECT_BASIC_LIMIT_INFORMATION has its Windows x64 size");

struct IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  IO_COUNTERS IoInfo;
  SIZE_T ProcessMemoryLimit;
  SIZE_T JobMemoryLimit;
  SIZE_T PeakProcessMemoryUsed;
  SIZE_T PeakJobMemoryUsed;
};
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144,
              "JOBOBJECT_EXTENDED_LIMIT_INFORMATION has its Windows x64 size");

// This host has no jobs: a process is in one only while a test simulates it
// (winpal::SimulateJobLimits), and then only the current process with a null job handle.
BOOL IsProcessInJob(HANDLE aProcess, HANDLE aJob, PBOOL aResult);
// Only JobObjectExtendedLimitInformation of the current process's job (a null job handle), whose
// limit flags are the simulated ones; without a job ERROR_INVALID_PARAMETER as for no job on
// Windows, a short buffer ERROR_BAD_LENGTH.
BOOL QueryInformationJobObject(HANDLE aJob, JOBOBJECTINFOCLASS aClass, LPVOID aInformation,
                               DWORD aLength, LPDWORD aReturnLength);

// ---- Time and messages -----------------------------------------------------------------------

// Milliseconds of the monotonic clock (the host setting's, so tests can move it).
ULONGLONG GetTickCount64();

// A process here is never started from a shortcut: only the size and zeroed fields.
void GetStartupInfoW(LPSTARTUPINFOW aStartupInfo);

// ---- Restart registration ---------------------------------------------------------------------
// Nothing restarts a process here: the registration is only kept, per process, for the process to
// read back.

#define RESTART_NO_CRASH 1u
#define RESTART_NO_HANG 2u
#define RESTART_NO_PATCH 4u
#define RESTART_NO_REBOOT 8u
#define RESTART_MAX_CMD_LINE 1024u

// Keeps aCommandLine (null: none) and aFlags; E_INVALIDARG for a line of RESTART_MAX_CMD_LINE
// characters or more, or flags outside the four above.
HRESULT RegisterApplicationRestart(PCWSTR aCommandLine, DWORD aFlags);
// Forgets the registration; S_OK also when there was none.
HRESULT UnregisterApplicationRestart();
// Only the current process. Without a registration HRESULT_FROM_WIN32(ERROR_NOT_FOUND); with one
// the line and its null (an empty line without one), *aSize the characters needed with the null
// and HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when the buffer is null or short.
HRESULT GetApplicationRestartSettings(HANDLE aProcess, PWSTR aCommandLine, PDWORD aSize,
                                      PDWORD aFlags);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L

// Only system messages (FORMAT_MESSAGE_FROM_SYSTEM) of the layer's own table of the errors it
// sets, in English whatever the language (0 and 0x400 accepted, others ERROR_RESOURCE_LANG_NOT_
// FOUND); inserts are never expanded. With FORMAT_MESSAGE_ALLOCATE_BUFFER aBuffer receives a
// LocalAlloc'd text (free it with LocalFree). An unknown code: 0 with ERROR_MR_MID_NOT_FOUND.
// Returns the units written without the terminator; each text ends in "\r\n" as on Windows.
DWORD FormatMessageW(DWORD aFlags, LPCVOID aSource, DWORD aMessageId, DWORD aLanguageId,
                     LPWSTR aBuffer, DWORD aSize, va_list* aArguments);

// ---- Threads
// -------------------------------------------------------------------------------------

#define THREAD_PRIORITY_NORMAL 0
#define THREAD_MODE_BACKGROUND_BEGIN 0x00010000
#define THREAD_MODE_BACKGROUND_END 0x00020000
#define ERROR_THREAD_MODE_ALREADY_BACKGROUND 400L
#define ERROR_THREAD_MODE_NOT_BACKGROUND 401L

// The pseudo-handle (HANDLE)-2.
HANDLE GetCurrentThread();
// The kernel thread id.
DWORD GetCurrentThreadId();
// The calling thread's stack range from pthread_getattr_np (also late-bound from "kernel32.dll").
void GetCurrentThreadStackLimits(PULONG_PTR aLowLimit, PULONG_PTR aHighLimit);
// Only the current thread. Background mode raises the thread's nice value to 19 and restores it
// when left; it is refused (ERROR_ACCESS_DENIED) when the process could not lower the nice value
// back afterwards, so a thread never stays in background mode by accident. Numeric priorities
// -2..2 map to nice 4..-4 (raising one needs privilege, else ERROR_ACCESS_DENIED).
BOOL SetThreadPriority(HANDLE aThread, int aPriority);
// The processor is only a hint to Windows; here it pins nothing and returns the previous hint
// (initially 0), or (DWORD)-1 with ERROR_INVALID_PARAMETER past the processor count.
DWORD SetThreadIdealProcessor(HANDLE aThread, DWORD aIdealProcessor);

// ---- One-time initialisation, pointer encoding, critical sections ----------------------------

union INIT_ONCE {
  PVOID Ptr;
};
typedef INIT_ONCE* PINIT_ONCE;
typedef INIT_ONCE* LPINIT_ONCE;
#define INIT_ONCE_STATIC_INIT \
  { 0 }
#define INIT_ONCE_CTX_RESERVED_BITS 2
typedef BOOL (*PINIT_ONCE_FN)(PINIT_ONCE aInitOnce, PVOID aParameter, PVOID* aContext);
// Runs aInitFn once; a failing run leaves the once unfinished, so the next caller runs it again.
// The context (low two bits clear) is kept and handed to every later caller.
BOOL InitOnceExecuteOnce(PINIT_ONCE aInitOnce, PINIT_ONCE_FN aInitFn, PVOID aParameter,
                         LPVOID* aContext);

// Reversible: XOR with a random per-process cookie (so null does not encode to null).
PVOID EncodePointer(PVOID aPointer);
PVOID DecodePointer(PVOID aPointer);

// A recursive pthread mutex in place; the spin count and flags are ignored.
struct CRITICAL_SECTION {
  alignas(8) unsigned char mStorage[40];
};
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION has its Windows x64 size");
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000u
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION aSection, DWORD aSpinCount, DWORD aFlags);
void InitializeCriticalSection(LPCRITICAL_SECTION aSection);
void EnterCriticalSection(LPCRITICAL_SECTION aSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION aSection);
void LeaveCriticalSection(LPCRITICAL_SECTION aSection);
void DeleteCriticalSection(LPCRITICAL_SECTION aSection);

// ---- Loader
// --------------------------------------------------------------------------------------

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u

// "name.dll" (case-insensitive suffix) is loaded as "libname.so", a path's directory translated to
// the host, a bare name searched beside the program and beside this library. The built-in
// "kernel32.dll", "kernelbase.dll", "user32.dll", "combase.dll" and
// "api-ms-win-core-sysinfo-l1-2-6.dll" need no file. Missing: ERROR_MOD_NOT_FOUND; present but not
// loadable: ERROR_BAD_EXE_FORMAT.
HMODULE LoadLibraryW(LPCWSTR aFileName);
// LoadLibraryW. LOAD_LIBRARY_SEARCH_SYSTEM32 looks only among the built-in modules (this host has
// no other system libraries); any other flag fails with ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(LPCWSTR aFileName, HANDLE aFile, DWORD aFlags);
// A symbol of a loaded module (dlsym) or of a pseudo-module's export table; ordinals are not
// supported. Missing: ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE aModule, LPCSTR aProcName);
// Drops one LoadLibraryW reference (dlclose on the last).
BOOL FreeLibrary(HMODULE aModule);
// A module already loaded (by LoadLibraryW or by the dynamic linker, matched by file or soname),
// without a new reference; null is the program. Not loaded: null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR aModuleName);
// GetModuleHandleW of the name in the ANSI code page.
HMODULE GetModuleHandleA(LPCSTR aModuleName);
// The module's file in Windows form (the program for null, or the program path of the host
// settings when one is set; this library's own file for a pseudo-module). Too small a buffer gets the truncated, terminated name, returns aSize and sets
// ERROR_INSUFFICIENT_BUFFER, as Windows does.
DWORD GetModuleFileNameW(HMODULE aModule, LPWSTR aFileName, DWORD aSize);
// The system directory in Windows form (the host settings' stand-in directory), without a
// trailing backslash. Too small a buffer: the length it needs with the terminator, nothing copied.
UINT GetSystemDirectoryW(LPWSTR aBuffer, UINT aSize);

// ---- Command line and environment ----------------------------------------------------------

// The process environment as a UTF-16 block ("A=1\0B=2\0\0"), to be given back to
// FreeEnvironmentStringsW.
WCHAR* GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(WCHAR* aBlock);

// The process's arguments (/proc/self/cmdline) joined by the Windows quoting rules, so that
// splitting it gives them back.
LPWSTR GetCommandLineW();
// Expands %NAME% from the environment (names matched exactly, then ignoring ASCII case; unknown
// names stay as written). Returns the size including the terminator; when that exceeds aSize
// nothing is written.
DWORD ExpandEnvironmentStringsW(LPCWSTR aSource, LPWSTR aDestination, DWORD aSize);
// Sets (or with a null value removes) a variable of the process environment, shared with the C
// runtime's view. An empty name or one containing '=' fails with ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(LPCWSTR aName, LPCWSTR aValue);
// The variable (matched as ExpandEnvironmentStringsW does) by the Win32 size-return convention;
// missing: 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableW(LPCWSTR aName, LPWSTR aBuffer, DWORD aSize);

// ---- Local memory ----------------------------------------------------------------------------

typedef HANDLE HLOCAL;
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR 0x0040u
// malloc/calloc; only fixed memory (LMEM_MOVEABLE fails with ERROR_INVALID_PARAMETER).
HLOCAL LocalAlloc(UINT aFlags, SIZE_T aBytes);
// free; returns null.
HLOCAL LocalFree(HLOCAL aMemory);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_PROCESS_H_
