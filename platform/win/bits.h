// The Background Intelligent Transfer Service, reached through COM: CoCreateInstance of
// CLSID_BackgroundCopyManager (local server) gives the manager of the current user's jobs.
//
// Here the service is part of the layer. Jobs (display name, file, state, progress, priority,
// timeouts, the last error) and their partial files persist in a per-user state directory
// (kBitsStateDirectoryVariable, else $XDG_STATE_HOME/vornix/bits), so a job outlives the process
// that made it and another process of the user finds it by ID. Where this departs from Windows:
// transfers run only while some process of the user holds a manager, one job at a time per
// process; a job in transient error is retried after its retry delay or at the next Resume,
// continuing with a range request. Sources are HTTP/1.1 over plain sockets (with redirects) and
// local or UNC paths through the layer's path map; HTTPS fails with BG_E_PROTOCOL_NOT_AVAILABLE,
// since the layer has no TLS client. A job's proxy setting decides how it connects (see
// SetSystemProxyResolver). Notifications reach IBackgroundCopyCallback on the layer's transfer thread, only
// in the process that set the interface.
#ifndef PLATFORM_WIN_BITS_H_
#define PLATFORM_WIN_BITS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/win/ole32.h"
#include "platform/win/wintypes.h"

// Host directory holding the jobs of the current user; inherited by child processes.
constexpr const char kBitsStateDirectoryVariable[] = "VORNIX_WIN_BITS_DIR";

// {4991D34B-80A1-4291-83B6-3328366B9097}
inline constexpr CLSID CLSID_BackgroundCopyManager = {
    0x4991D34B, 0x80A1, 0x4291, {0x83, 0xB6, 0x33, 0x28, 0x36, 0x6B, 0x90, 0x97}};
// {5CE34C0D-0DC9-4C1F-897C-DAA1B78CEE7C}
inline constexpr IID IID_IBackgroundCopyManager = {
    0x5CE34C0D, 0x0DC9, 0x4C1F, {0x89, 0x7C, 0xDA, 0xA1, 0xB7, 0x8C, 0xEE, 0x7C}};
// {F1BD1079-9F01-4BDC-8036-F09B70095066}
inline constexpr IID IID_IBackgroundCopyJobHttpOptions = {
    0xF1BD1079, 0x9F01, 0x4BDC, {0x80, 0x36, 0xF0, 0x9B, 0x70, 0x09, 0x50, 0x66}};
inline constexpr IID IID_IBackgroundCopyJob = {
    0x5f19cfca, 0x3ca2, 0x4dbd, {0xa2, 0x95, 0x1e, 0x00, 0xe3, 0x72, 0x8e, 0x82}};
inline constexpr IID IID_IBackgroundCopyCallback = {
    0xae42bff2, 0x8527, 0x4f0d, {0xa2, 0x0f, 0xae, 0x59, 0x11, 0x19, 0x87, 0xb3}};
inline constexpr IID IID_IBackgroundCopyError = {
    0xe22e6789, 0xb2cd, 0x4ddb, {0xa7, 0xa6, 0x00, 0xc9, 0xd5, 0x1a, 0x43, 0x00}};
inline constexpr IID IID_IEnumBackgroundCopyFiles = {
    0xf998653a, 0x8f8e, 0x40d6, {0xad, 0x29, 0x6b, 0x50, 0xee, 0x80, 0x52, 0x9b}};
inline constexpr IID IID_IBackgroundCopyFile = {
    0x15d61f00, 0x90e7, 0x4734, {0xa3, 0x68, 0xc2, 0xcf, 0x2a, 0x84, 0x65, 0xad}};
inline constexpr IID IID_IEnumBackgroundCopyJobs = {
    0x1af4f612, 0x3b71, 0x466f, {0x8f, 0x58, 0x7b, 0x6f, 0x73, 0xac, 0x57, 0xad}};

enum BG_JOB_STATE {
  BG_JOB_STATE_QUEUED = 0,
  BG_JOB_STATE_CONNECTING = 1,
  BG_JOB_STATE_TRANSFERRING = 2,
  BG_JOB_STATE_SUSPENDED = 3,
  BG_JOB_STATE_ERROR = 4,
  BG_JOB_STATE_TRANSIENT_ERROR = 5,
  BG_JOB_STATE_TRANSFERRED = 6,
  BG_JOB_STATE_ACKNOWLEDGED = 7,
  BG_JOB_STATE_CANCELLED = 8,
};
enum BG_JOB_TYPE { BG_JOB_TYPE_DOWNLOAD = 0 };
enum BG_JOB_PRIORITY {
  BG_JOB_PRIORITY_FOREGROUND = 0,
  BG_JOB_PRIORITY_HIGH = 1,
  BG_JOB_PRIORITY_NORMAL = 2,
  BG_JOB_PRIORITY_LOW = 3,
};
enum BG_JOB_PROXY_USAGE {
  BG_JOB_PROXY_USAGE_PRECONFIG = 0,
  BG_JOB_PROXY_USAGE_NO_PROXY = 1,
  BG_JOB_PROXY_USAGE_OVERRIDE = 2,
  BG_JOB_PROXY_USAGE_AUTODETECT = 3,
};
enum BG_ERROR_CONTEXT {
  BG_ERROR_CONTEXT_NONE = 0,
  BG_ERROR_CONTEXT_UNKNOWN = 1,
  BG_ERROR_CONTEXT_GENERAL_QUEUE_MANAGER = 2,
  BG_ERROR_CONTEXT_QUEUE_MANAGER_NOTIFICATION = 3,
  BG_ERROR_CONTEXT_LOCAL_FILE = 4,
  BG_ERROR_CONTEXT_REMOTE_FILE = 5,
  BG_ERROR_CONTEXT_GENERAL_TRANSPORT = 6,
  BG_ERROR_CONTEXT_REMOTE_APPLICATION = 7,
};

// EnumJobs: the jobs of every user rather than the caller's.
constexpr DWORD BG_JOB_ENUM_ALL_USERS = 0x1;

constexpr ULONG BG_NOTIFY_JOB_TRANSFERRED = 0x1;
constexpr ULONG BG_NOTIFY_JOB_ERROR = 0x2;
constexpr ULONG BG_NOTIFY_DISABLE = 0x4;
constexpr ULONG BG_NOTIFY_JOB_MODIFICATION = 0x8;
constexpr ULONG BG_HTTP_REDIRECT_POLICY_ALLOW_REPORT = 0x100;
constexpr UINT64 BG_SIZE_UNKNOWN = UINT64(-1);

#define BG_E_NOT_FOUND ((HRESULT)0x80200001)
#define BG_E_INVALID_STATE ((HRESULT)0x80200002)
#define BG_E_EMPTY ((HRESULT)0x80200003)
#define BG_E_FILE_NOT_AVAILABLE ((HRESULT)0x80200004)
#define BG_E_PROTOCOL_NOT_AVAILABLE ((HRESULT)0x80200005)
#define BG_S_PARTIAL_COMPLETE ((HRESULT)0x00200017)
#define BG_E_TOO_MANY_FILES ((HRESULT)0x80200020)
#define BG_E_INVALID_SERVER_RESPONSE ((HRESULT)0x8020002B)
#define BG_E_HTTP_ERROR_BASE ((HRESULT)0x80190000)  // + the HTTP status
#define BG_E_NETWORK_DISCONNECTED ((HRESULT)0x80200010)
#define BG_E_TIMEOUT_NO_PROGRESS ((HRESULT)0x8020003C)  // no progress within the timeout
#define BG_E_DESTINATION_LOCKED ((HRESULT)0x8020000D)

struct BG_JOB_PROGRESS {
  UINT64 BytesTotal;
  UINT64 BytesTransferred;
  ULONG FilesTotal;
  ULONG FilesTransferred;
};
struct BG_JOB_TIMES {
  FILETIME CreationTime;
  FILETIME ModificationTime;
  FILETIME TransferCompletionTime;
};

struct IBackgroundCopyFile : public IUnknown {
  // Both names come back from the task allocator.
  virtual HRESULT GetRemoteName(LPWSTR* aName) = 0;
  virtual HRESULT GetLocalName(LPWSTR* aName) = 0;

 protected:
  ~IBackgroundCopyFile() = default;
};

struct IEnumBackgroundCopyFiles : public IUnknown {
  // S_FALSE when fewer than aCount were left.
  virtual HRESULT Next(ULONG aCount, IBackgroundCopyFile** aFiles, ULONG* aFetched) = 0;

 protected:
  ~IEnumBackgroundCopyFiles() = default;
};

struct IBackgroundCopyError : public IUnknown {
  virtual HRESULT GetError(BG_ERROR_CONTEXT* aContext, HRESULT* aCode) = 0;
  // English texts whatever the language; from the task allocator.
  virtual HRESULT GetErrorDescription(DWORD aLanguage, LPWSTR* aText) = 0;
  virtual HRESULT GetErrorContextDescription(DWORD aLanguage, LPWSTR* aText) = 0;

 protected:
  ~IBackgroundCopyError() = default;
};

struct IBackgroundCopyCallback;

// Every call reads and writes the job's record in the state directory, so processes agree.
struct IBackgroundCopyJob : public IUnknown {
  // One file per job here: a second AddFile gives BG_E_TOO_MANY_FILES.
  virtual HRESULT AddFile(LPCWSTR aRemoteUrl, LPCWSTR aLocalName) = 0;
  virtual HRESULT EnumFiles(IEnumBackgroundCopyFiles** aFiles) = 0;
  virtual HRESULT Suspend() = 0;
  // Queues the job; a job in transient error is retried at once.
  virtual HRESULT Resume() = 0;
  // Deletes the partial file and forgets the job.
  virtual HRESULT Cancel() = 0;
  // Renames the finished file into place and forgets the job; before the transfer ended the
  // partial file is dropped and the result is BG_S_PARTIAL_COMPLETE.
  virtual HRESULT Complete() = 0;
  virtual HRESULT GetId(GUID* aId) = 0;
  virtual HRESULT GetProgress(BG_JOB_PROGRESS* aProgress) = 0;
  virtual HRESULT GetTimes(BG_JOB_TIMES* aTimes) = 0;
  virtual HRESULT GetState(BG_JOB_STATE* aState) = 0;
  // BG_E_EMPTY when the job has no error.
  virtual HRESULT GetError(IBackgroundCopyError** aError) = 0;
  virtual HRESULT GetDisplayName(LPWSTR* aName) = 0;
  virtual HRESULT SetPriority(BG_JOB_PRIORITY aPriority) = 0;
  virtual HRESULT GetPriority(BG_JOB_PRIORITY* aPriority) = 0;
  virtual HRESULT SetNotifyFlags(ULONG aFlags) = 0;
  // Kept in this process only, with a reference.
  virtual HRESULT SetNotifyInterface(IUnknown* aCallback) = 0;
  virtual HRESULT SetMinimumRetryDelay(ULONG aSeconds) = 0;
  virtual HRESULT SetNoProgressTimeout(ULONG aSeconds) = 0;
  virtual HRESULT GetNoProgressTimeout(ULONG* aSeconds) = 0;
  virtual HRESULT GetErrorCount(ULONG* aErrors) = 0;
  virtual HRESULT SetProxySettings(BG_JOB_PROXY_USAGE aUsage, LPCWSTR aProxyList,
                                   LPCWSTR aBypassList) = 0;

 protected:
  ~IBackgroundCopyJob() = default;
};

struct IBackgroundCopyJobHttpOptions : public IUnknown {
  virtual HRESULT SetCustomHeaders(LPCWSTR aHeaders) = 0;
  // From the task allocator; null when none are set.
  virtual HRESULT GetCustomHeaders(LPWSTR* aHeaders) = 0;
  virtual HRESULT SetSecurityFlags(ULONG aFlags) = 0;
  virtual HRESULT GetSecurityFlags(ULONG* aFlags) = 0;

 protected:
  ~IBackgroundCopyJobHttpOptions() = default;
};

// Implemented by the program; called on the layer's transfer thread.
struct IBackgroundCopyCallback : public IUnknown {
  virtual HRESULT JobTransferred(IBackgroundCopyJob* aJob) = 0;
  virtual HRESULT JobError(IBackgroundCopyJob* aJob, IBackgroundCopyError* aError) = 0;
  virtual HRESULT JobModification(IBackgroundCopyJob* aJob, DWORD aReserved) = 0;

 protected:
  ~IBackgroundCopyCallback() = default;
};

// The jobs of a manager's EnumJobs, as they were when it was called; a job finished or cancelled
// since answers BG_E_NOT_FOUND.
struct IEnumBackgroundCopyJobs : public IUnknown {
  // S_FALSE when fewer than aCount were left; aFetched may be null only when aCount is 1.
  virtual HRESULT Next(ULONG aCount, IBackgroundCopyJob** aJobs, ULONG* aFetched) = 0;
  // S_FALSE when fewer than aCount were left to pass over.
  virtual HRESULT Skip(ULONG aCount) = 0;
  virtual HRESULT Reset() = 0;
  // A second enumerator over the same jobs, at the same position.
  virtual HRESULT Clone(IEnumBackgroundCopyJobs** aCopy) = 0;
  virtual HRESULT GetCount(ULONG* aCount) = 0;

 protected:
  ~IEnumBackgroundCopyJobs() = default;
};

struct IBackgroundCopyManager : public IUnknown {
  virtual HRESULT CreateJob(LPCWSTR aDisplayName, BG_JOB_TYPE aType, GUID* aId,
                            IBackgroundCopyJob** aJob) = 0;
  // BG_E_NOT_FOUND for a job that does not exist (or belongs to another user).
  virtual HRESULT GetJob(REFGUID aId, IBackgroundCopyJob** aJob) = 0;
  // The current user's jobs, oldest first. Only this user's jobs are kept here, so
  // BG_JOB_ENUM_ALL_USERS gives E_ACCESSDENIED, as it does for a caller without the right.
  virtual HRESULT EnumJobs(DWORD aFlags, IEnumBackgroundCopyJobs** aJobs) = 0;
  // English descriptions of the transfer codes; E_INVALIDARG for codes it has no text for.
  virtual HRESULT GetErrorDescription(HRESULT aCode, DWORD aLanguage, LPWSTR* aText) = 0;

 protected:
  ~IBackgroundCopyManager() = default;
};

namespace winpal::bits {

// The head of an HTTP/1.1 response, as the transfer reads it.
struct HttpResponseHead {
  int mStatus = 0;
  std::optional<uint64_t> mContentLength;
  // "Content-Range: bytes first-last/total"; total absent for "*".
  struct Range {
    uint64_t mFirst = 0;
    uint64_t mLast = 0;
    std::optional<uint64_t> mTotal;
  };
  std::optional<Range> mContentRange;
  std::string mLocation;
  bool mChunked = false;
  size_t mHeadLength = 0;  // bytes up to and including the blank line
};

enum class HttpParse { Complete, NeedMore, Invalid };

// Parses the head at the start of aBytes (at most 64 KiB of it are looked at).
HttpParse ParseHttpResponseHead(std::string_view aBytes, HttpResponseHead& aHead);

// How jobs that follow the system's proxy settings find their proxy: the answer for an "http://"
// URL is "host:port", or empty for a direct connection. The program installs it (null removes
// it); without one such jobs connect directly. Called on the transfer thread.
using SystemProxyResolver = std::string (*)(const std::string& aUrl);
void SetSystemProxyResolver(SystemProxyResolver aResolver);

// The proxy an override list ("host:port" entries, or "http=host:port", separated by ';' or
// spaces) gives an "http://" URL whose host is aHost: the first entry for HTTP, or empty when the
// list has none or the bypass list names the host ("<local>" for names without a dot, "*" as a
// leading wildcard).
std::string OverrideProxyFor(const std::string& aProxyList, const std::string& aBypassList,
                             const std::string& aHost);

}  // namespace winpal::bits

#endif  // PLATFORM_WIN_BITS_H_
