// The transfer service: job records in the per-user state directory, one transfer thread per
// process that made a manager, HTTP/1.1 and local-path sources.
#include "platform/win/bits.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace winpal::bits {

namespace {

// Upper limit for a response head, 65536 bytes. Without it a server that never sends the blank
// line would make FromHttp buffer without end.
constexpr size_t kMaxHead = 64 * 1024;

// Compares byte by byte with tolower. The cast to unsigned char is needed because tolower is
// undefined for negative values, which bytes above 0x7F would be where char is signed.
bool EqualsNoCase(std::string_view aA, std::string_view aB) {
  if (aA.size() != aB.size()) return false;
  for (size_t i = 0; i < aA.size(); ++i) {
    if (tolower(static_cast<unsigned char>(aA[i])) != tolower(static_cast<unsigned char>(aB[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

// A decimal number of at most 19 digits, nothing else.
bool ParseNumber(std::string_view aText, uint64_t& aOut) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow and needs no check of its own. On failure aOut keeps its old value.
  if (aText.empty() || aText.size() > 19) return false;
  uint64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  aOut = value;
  return true;
}

// Reads "bytes 0-499/1234" as first 0, last 499, total 1234; a total of "*" leaves mTotal empty.
// The last byte may not precede the first, and the total must exceed the last position because
// positions count from 0.
bool ParseContentRange(std::string_view aValue, HttpResponseHead::Range& aRange) {
  if (aValue.size() < 6 || !EqualsNoCase(aValue.substr(0, 6), "bytes ")) return false;
  aValue = Trim(aValue.substr(6));
  size_t dash = aValue.find('-');
  size_t slash = aValue.find('/');
  // A dash behind the slash would make the length of the middle substring below wrap around, so
  // that order is refused first.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return false;
  }
  if (!ParseNumber(aValue.substr(0, dash), aRange.mFirst) ||
      !ParseNumber(aValue.substr(dash + 1, slash - dash - 1), aRange.mLast) ||
      aRange.mLast < aRange.mFirst) {
    return false;
  }
  std::string_view total = aValue.substr(slash + 1);
  if (total == "*") {
    aRange.mTotal.reset();
    return true;
  }
  uint64_t value = 0;
  if (!ParseNumber(total, value) || value <= aRange.mLast) return false;
  aRange.mTotal = value;
  return true;
}

}  // namespace

// Starts from a fresh aHead on every call, so FromHttp can call it again with the grown buffer
// after each read. NeedMore means the blank line has not arrived yet; mHeadLength tells the caller
// where the body begins.
HttpParse ParseHttpResponseHead(std::string_view aBytes, HttpResponseHead& aHead) {
  aHead = HttpResponseHead();
  // Only the first 64 KiB are searched. A terminator beyond them does not count, and once that
  // many bytes have arrived without one the answer is Invalid rather than NeedMore.
  std::string_view window = aBytes.substr(0, std::min(aBytes.size(), kMaxHead));
  size_t end = window.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return aBytes.size() >= kMaxHead ? HttpParse::Invalid : HttpParse::NeedMore;
  }
  // For "HTTP/1.1 200 OK", a line "A: b" and the blank line, the terminator is found at 21, so the
  // head is 25 bytes long and the body starts at offset 25.
  aHead.mHeadLength = end + 4;
  // Keeps the CRLF of the last header line but not the blank line. Every line in head then ends in
  // CRLF, so the searches below always find one and the loop ends exactly when head is empty.
  std::string_view head = window.substr(0, end + 2);
  size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' ')) {
    return HttpParse::Invalid;
  }
  uint64_t code = 0;
  // The three characters at offset 9 must all be digits, and codes below 100 such as "099" are
  // refused.
  if (!ParseNumber(status.substr(9, 3), code) || code < 100) return HttpParse::Invalid;
  aHead.mStatus = int(code);
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HttpParse::Invalid;
    std::string_view name = line.substr(0, colon);
    // Blanks before the colon, or a folded continuation line that starts with one and has a colon,
    // make the head invalid instead of being guessed at.
    if (name.find_first_of(" \t") != std::string_view::npos) return HttpParse::Invalid;
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      uint64_t length = 0;
      if (!ParseNumber(value, length)) return HttpParse::Invalid;
      // A repeated Content-Length is accepted when the values agree. Differing values leave the
      // end of the body ambiguous, so the response is refused.
      if (aHead.mContentLength && *aHead.mContentLength != length) return HttpParse::Invalid;
      aHead.mContentLength = length;
    } else if (EqualsNoCase(name, "Content-Range")) {
      HttpResponseHead::Range range;
      // "bytes */N" answers a range that cannot be satisfied; it names no range.
      if (value.size() > 8 && EqualsNoCase(value.substr(0, 8), "bytes */")) continue;
      if (!ParseContentRange(value, range)) return HttpParse::Invalid;
      aHead.mContentRange = range;
    } else if (EqualsNoCase(name, "Location")) {
      aHead.mLocation = std::string(value);
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      // Any coding other than "identity" sets the flag, because Body stores bytes as they arrive
      // and cannot decode. FromHttp then refuses the response.
      aHead.mChunked = !EqualsNoCase(value, "identity");
    }
  }
  // Both headers describe the same body, so they must agree: "bytes 100-199/500" covers 199 - 100
  // + 1 = 100 bytes and needs a Content-Length of 100.
  if (aHead.mContentRange && aHead.mContentLength &&
      *aHead.mContentLength != aHead.mContentRange->mLast - aHead.mContentRange->mFirst + 1) {
    return HttpParse::Invalid;
  }
  return HttpParse::Complete;
}

namespace {

// ---- Job records -------------------------------------------------------------------------------

struct Record {
  GUID mId{};
  std::string mName;    // UTF-8
  std::string mRemote;  // UTF-8 URL or Windows path
  std::string mLocal;   // host path
  // A new job starts suspended, so the transfer thread leaves it alone until Resume queues it.
  int mState = BG_JOB_STATE_SUSPENDED;
  uint64_t mTotal = BG_SIZE_UNKNOWN;
  uint64_t mTransferred = 0;
  int mPriority = BG_JOB_PRIORITY_NORMAL;
  // In seconds: 1209600, which is 14 days without progress before a transient error becomes final.
  uint32_t mNoProgress = 14 * 24 * 3600;
  // In seconds: a job in transient error is tried again ten minutes after the error.
  uint32_t mRetryDelay = 600;
  int mProxy = BG_JOB_PROXY_USAGE_PRECONFIG;
  std::string mProxyList, mBypassList;  // UTF-8, with BG_JOB_PROXY_USAGE_OVERRIDE only
  uint32_t mSecurityFlags = 0;
  std::string mHeaders;
  // Tells headers set to an empty string apart from headers never set; GetCustomHeaders answers
  // null for the latter.
  bool mHasHeaders = false;
  int mErrorContext = BG_ERROR_CONTEXT_NONE;
  HRESULT mErrorCode = S_OK;
  uint32_t mErrorCount = 0;
  int64_t mCreated = 0, mModified = 0, mCompleted = 0;  // FILETIME ticks
  int64_t mLastProgress = 0;                            // seconds, monotonic across processes
  int64_t mErrorSince = 0;                              // seconds
};

int64_t NowSeconds() { return int64_t(time(nullptr)); }

// FILETIME counts 100 ns ticks from 1601 while the clock counts from 1970, hence the 11644473600
// seconds added before scaling. The Unix epoch itself becomes 116444736000000000.
int64_t NowFileTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (int64_t(now.tv_sec) + 11644473600LL) * 10000000LL + now.tv_nsec / 100;
}

// StringFromGUID2 writes 38 characters and a terminator, 39 units in all. The view of 38 leaves
// the terminator out, which matters because the text is used in file names and as a map key.
std::string GuidText(const GUID& aId) {
  char16_t wide[40];
  StringFromGUID2(aId, wide, 40);
  return Utf16ToHost(std::u16string_view(wide, 38));
}

// Makes a value fit on one line of a record: a newline becomes "%0A", a percent sign "%25", and
// bytes from 0x7F up are written in hex too. "=" stays as it is, because ParseRecord splits at the
// first one, which belongs to the key.
std::string Escape(std::string_view aText) {
  std::string out;
  for (unsigned char c : aText) {
    if (c < 0x20 || c == '%' || c >= 0x7F) {
      char buf[4];
      snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string Unescape(std::string_view aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    // Decodes a percent sign when two more characters follow it; a shorter tail is copied
    // literally. In "%0A" i is 0 and i + 2 is 2, still below the size of 3, so an escape at the
    // very end is decoded.
    if (aText[i] == '%' && i + 2 < aText.size()) {
      out += char(strtol(std::string(aText.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += aText[i];
    }
  }
  return out;
}

// The service's own variable wins, then XDG_STATE_HOME, then HOME. A variable set to an empty
// string counts as unset. Processes share jobs only when they arrive at the same directory here.
std::string StateDirectory() {
  if (const char* dir = getenv(kBitsStateDirectoryVariable); dir && *dir) return dir;
  std::string base;
  if (const char* state = getenv("XDG_STATE_HOME"); state && *state) {
    base = state;
  } else if (const char* home = getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/state";
  } else {
    base = "/tmp";
  }
  return base + "/vornix/bits";
}

void MakeDirectories(const std::string& aPath) {
  // Creates each prefix in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the
  // leading slash. Results are ignored because existing directories make mkdir fail in the normal
  // case.
  for (size_t i = 1; i <= aPath.size(); ++i) {
    if (i == aPath.size() || aPath[i] == '/') mkdir(aPath.substr(0, i).c_str(), 0700);
  }
}

// Writes one "key=value" line per field, in the form ParseRecord reads back. A field added here
// needs a branch there as well, since unknown keys are ignored when reading.
std::string RecordText(const Record& aRecord) {
  std::string out;
  auto put = [&](const char* aKey, const std::string& aValue) {
    out += aKey;
    out += '=';
    out += Escape(aValue);
    out += '\n';
  };
  auto num = [&](const char* aKey, long long aValue) { put(aKey, std::to_string(aValue)); };
  put("name", aRecord.mName);
  put("remote", aRecord.mRemote);
  put("local", aRecord.mLocal);
  num("state", aRecord.mState);
  // The byte counts are unsigned 64-bit and go around num, whose long long parameter would turn
  // large values negative. ParseRecord matches this by using strtoull for both.
  put("total", std::to_string(aRecord.mTotal));
  put("transferred", std::to_string(aRecord.mTransferred));
  num("priority", aRecord.mPriority);
  num("noprogress", aRecord.mNoProgress);
  num("retry", aRecord.mRetryDelay);
  num("proxy", aRecord.mProxy);
  if (!aRecord.mProxyList.empty()) put("proxylist", aRecord.mProxyList);
  if (!aRecord.mBypassList.empty()) put("bypasslist", aRecord.mBypassList);
  num("security", aRecord.mSecurityFlags);
  if (aRecord.mHasHeaders) put("headers", aRecord.mHeaders);
  num("errctx", aRecord.mErrorContext);
  // Stored as a signed decimal, so a failure code is negative in the record: E_FAIL becomes
  // -2147467259 and is cast back to the same code on reading.
  num("errcode", aRecord.mErrorCode);
  num("errcount", aRecord.mErrorCount);
  num("created", aRecord.mCreated);
  num("modified", aRecord.mModified);
  num("completed", aRecord.mCompleted);
  num("lastprogress", aRecord.mLastProgress);
  num("errorsince", aRecord.mErrorSince);
  return out;
}

// Fields whose key is absent keep the value aRecord came with, so LoadLocked passes a default
// record. An unterminated last line or a line without "=" rejects the record.
bool ParseRecord(const std::string& aText, Record& aRecord) {
  size_t pos = 0;
  bool named = false;
  while (pos < aText.size()) {
    size_t eol = aText.find('\n', pos);
    if (eol == std::string::npos) return false;
    std::string line = aText.substr(pos, eol - pos);
    pos = eol + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key = line.substr(0, eq);
    std::string value = Unescape(std::string_view(line).substr(eq + 1));
    // Computed for text values too, where the result is simply not used.
    long long number = strtoll(value.c_str(), nullptr, 10);
    if (key == "name") {
      aRecord.mName = value;
      named = true;
    } else if (key == "remote") {
      aRecord.mRemote = value;
    } else if (key == "local") {
      aRecord.mLocal = value;
    } else if (key == "state") {
      aRecord.mState = int(number);
    } else if (key == "total") {
      aRecord.mTotal = strtoull(value.c_str(), nullptr, 10);
    } else if (key == "transferred") {
      aRecord.mTransferred = strtoull(value.c_str(), nullptr, 10);
    } else if (key == "priority") {
      aRecord.mPriority = int(number);
    } else if (key == "noprogress") {
      aRecord.mNoProgress = uint32_t(number);
    } else if (key == "retry") {
      aRecord.mRetryDelay = uint32_t(number);
    } else if (key == "proxy") {
      aRecord.mProxy = int(number);
    } else if (key == "proxylist") {
      aRecord.mProxyList = value;
    } else if (key == "bypasslist") {
      aRecord.mBypassList = value;
    } else if (key == "security") {
      aRecord.mSecurityFlags = uint32_t(number);
    } else if (key == "headers") {
      aRecord.mHeaders = value;
      aRecord.mHasHeaders = true;
    } else if (key == "errctx") {
      aRecord.mErrorContext = int(number);
    } else if (key == "errcode") {
      aRecord.mErrorCode = HRESULT(number);
    } else if (key == "errcount") {
      aRecord.mErrorCount = uint32_t(number);
    } else if (key == "created") {
      aRecord.mCreated = number;
    } else if (key == "modified") {
      aRecord.mModified = number;
    } else if (key == "completed") {
      aRecord.mCompleted = number;
    } else if (key == "lastprogress") {
      aRecord.mLastProgress = number;
    } else if (key == "errorsince") {
      aRecord.mErrorSince = number;
    }
  }
  // RecordText writes the name even when it is empty, so a text without that key, such as an empty
  // file, is not a job.
  return named;
}

// The data collects beside its destination, so Complete can put it in place with a rename inside
// one directory. For destination "/d/f.bin" and an id starting "{0123ABCD-" the path is
// "/d/BIT0123ABCD.tmp".
std::string PartialPath(const Record& aRecord) {
  size_t slash = aRecord.mLocal.rfind('/');
  std::string dir = slash == std::string::npos ? "." : aRecord.mLocal.substr(0, slash);
  std::string id = GuidText(aRecord.mId);
  return dir + "/BIT" + id.substr(1, 8) + ".tmp";
}

class CallbackRef;

// The process's side of the service: record storage under one lock (a mutex here, an flock
// between processes) and the transfer thread.
class Service {
 public:
  static Service& Get() {
    static Service* sService = new Service();  // lives until the process ends, like its thread
    return *sService;
  }

  // Runs aChange on the record under the lock and stores it when aChange returns true.
  // False when the job does not exist.
  template <class F>
  bool Update(const GUID& aId, F&& aChange) {
    std::lock_guard<std::mutex> guard(mMutex);
    int lock = LockDirectory();
    Record record;
    bool found = LoadLocked(aId, record);
    // When aChange returns false nothing is written, so the file and its modification time stay as
    // they were.
    if (found && aChange(record)) {
      record.mModified = NowFileTime();
      StoreLocked(record);
    }
    UnlockDirectory(lock);
    return found;
  }
  bool Load(const GUID& aId, Record& aRecord) {
    std::lock_guard<std::mutex> guard(mMutex);
    int lock = LockDirectory();
    bool found = LoadLocked(aId, aRecord);
    UnlockDirectory(lock);
    return found;
  }
  void Create(const Record& aRecord) {
    std::lock_guard<std::mutex> guard(mMutex);
    int lock = LockDirectory();
    StoreLocked(aRecord);
    UnlockDirectory(lock);
  }
  // Deletes the record and drops the callback entry of the same job. A job that is already gone is
  // no error: unlink fails quietly and the lookup finds nothing.
  void Remove(const GUID& aId) {
    std::lock_guard<std::mutex> guard(mMutex);
    int lock = LockDirectory();
    unlink(RecordPath(aId).c_str());
    UnlockDirectory(lock);
    IBackgroundCopyCallback* callback = nullptr;
    {
      std::lock_guard<std::mutex> cb(mCallbackMutex);
      auto it = mCallbacks.find(GuidText(aId));
      if (it != mCallbacks.end()) {
        callback = it->second.mCallback;
        // The entry leaves the map before the reference is released, so CallbackFor can no longer
        // hand out the pointer.
        mCallbacks.erase(it);
      }
    }
    if (callback) callback->Release();
  }

  void SetCallback(const GUID& aId, IBackgroundCopyCallback* aCallback) {
    std::lock_guard<std::mutex> guard(mCallbackMutex);
    auto& slot = mCallbacks[GuidText(aId)];
    // The new callback gains its reference before the old one is released. If both are the same
    // object, the other order could destroy it in between.
    if (aCallback) aCallback->AddRef();
    if (slot.mCallback) slot.mCallback->Release();
    slot.mCallback = aCallback;
  }
  void SetNotifyFlags(const GUID& aId, ULONG aFlags) {
    std::lock_guard<std::mutex> guard(mCallbackMutex);
    mCallbacks[GuidText(aId)].mFlags = aFlags;
  }
  // The job's callback with a reference, when its flags ask for aEvent.
  IBackgroundCopyCallback* CallbackFor(const GUID& aId, ULONG aEvent) {
    std::lock_guard<std::mutex> guard(mCallbackMutex);
    auto it = mCallbacks.find(GuidText(aId));
    if (it == mCallbacks.end() || !it->second.mCallback ||
        (it->second.mFlags & BG_NOTIFY_DISABLE) || !(it->second.mFlags & aEvent)) {
      return nullptr;
    }
    it->second.mCallback->AddRef();
    return it->second.mCallback;
  }

  // Starts the transfer thread on first use and wakes it.
  void Kick() {
    {
      std::lock_guard<std::mutex> guard(mWakeMutex);
      // Set under the mutex and tested by the wait's predicate, so a wake-up that arrives while
      // the loop is busy is remembered and not lost.
      mWake = true;
      if (!mStarted) {
        mStarted = true;
        // The thread is detached and keeps using this object, which works because Get never
        // deletes the service.
        std::thread(&Service::TransferLoop, this).detach();
      }
    }
    // Tells a running transfer to reread its job now: StillWanted compares this counter with the
    // value it saw last. The record must be changed before Kick is called.
    mControl.fetch_add(1, std::memory_order_release);
    mWakeCondition.notify_all();
  }
  uint64_t ControlGeneration() const { return mControl.load(std::memory_order_acquire); }

  std::vector<GUID> ListJobs();

 private:
  struct Notify {
    IBackgroundCopyCallback* mCallback = nullptr;
    // The flags in force until SetNotifyFlags is called. They and the callback live in this
    // process's memory and are not part of the stored record.
    ULONG mFlags = BG_NOTIFY_JOB_TRANSFERRED | BG_NOTIFY_JOB_ERROR | BG_NOTIFY_JOB_MODIFICATION;
  };

  Service() : mDirectory(StateDirectory()) { MakeDirectories(mDirectory); }

  std::string RecordPath(const GUID& aId) const {
    return mDirectory + "/" + GuidText(aId) + ".job";
  }
  int LockDirectory() {
    // Opens a new descriptor each time, since an flock belongs to the open file. Closing it in
    // UnlockDirectory, or the end of the process, gives the lock back.
    int fd = open((mDirectory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A signal can interrupt the blocking flock, so the call is repeated for EINTR and nothing
      // else.
      while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return fd;
  }
  static void UnlockDirectory(int aFd) {
    if (aFd >= 0) close(aFd);
  }
  bool LoadLocked(const GUID& aId, Record& aRecord) {
    int fd = open(RecordPath(aId).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
    close(fd);
    // Resets all fields before parsing, so nothing from the caller's earlier record shows through.
    // The id comes from the argument because the text does not contain it.
    aRecord = Record();
    aRecord.mId = aId;
    return ParseRecord(text, aRecord);
  }
  // Writes a temporary file and renames it over the record, so the old record is replaced in one
  // step. After a short write the rename is skipped and the previous record remains.
  void StoreLocked(const Record& aRecord) {
    std::string path = RecordPath(aRecord.mId);
    std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = RecordText(aRecord);
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (ok) rename(temp.c_str(), path.c_str());
  }

  void TransferLoop();

  const std::string mDirectory;
  std::mutex mMutex;
  std::mutex mCallbackMutex;
  std::map<std::string, Notify> mCallbacks;
  std::mutex mWakeMutex;
  std::condition_variable mWakeCondition;
  bool mWake = false;
  bool mStarted = false;
  std::atomic<uint64_t> mControl{0};
};

// Takes no lock, so a listed job may be gone before the caller loads it; callers skip ids whose
// Load fails. An unreadable directory gives an empty list.
std::vector<GUID> Service::ListJobs() {
  std::vector<GUID> jobs;
  DIR* dir = opendir(mDirectory.c_str());
  if (!dir) return jobs;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // A record name is the 38 characters of the GUID plus ".job", 42 in all. This passes over
    // ".lock", the 46-character ".job.new" temporaries and the ".run" lock files, which have the
    // same length but another ending.
    if (name.size() != 42 || name.substr(38) != ".job") continue;
    unsigned a, b, c, d[8];
    // All eleven fields must be read. They go into plain unsigned variables, as %X requires, and
    // are narrowed to the GUID's field sizes afterwards.
    if (sscanf(name.c_str(), "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}", &a, &b, &c, &d[0], &d[1],
               &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]) != 11) {
      continue;
    }
    GUID id{a, uint16_t(b), uint16_t(c), {}};
    for (int i = 0; i < 8; ++i) id.Data4[i] = uint8_t(d[i]);
    jobs.push_back(id);
  }
  closedir(dir);
  return jobs;
}

// Converts to UTF-16 in a block from the task allocator, the form in which COM callers receive
// strings and release them with CoTaskMemFree. One extra unit holds the terminator; null means
// memory ran out.
WCHAR* TaskString(std::string_view aUtf8) {
  std::u16string wide = HostToUtf16(aUtf8);
  auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
  if (!out) return nullptr;
  memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
  out[wide.size()] = 0;
  return out;
}

// Returns null for a code it has no text for, which GetErrorDescription turns into E_INVALIDARG.
const char* DescriptionOf(HRESULT aCode) {
  switch (aCode) {
    case BG_E_NOT_FOUND:
      return "The requested job was not found.";
    case BG_E_INVALID_STATE:
      return "The requested action is not allowed in the current job state.";
    case BG_E_EMPTY:
      return "There are currently no files attached to this job.";
    case BG_E_PROTOCOL_NOT_AVAILABLE:
      return "The transfer protocol of the file is not supported.";
    case BG_E_TOO_MANY_FILES:
      return "This job type does not support more than one file.";
    case BG_E_INVALID_SERVER_RESPONSE:
      return "The server's response was not valid.";
    case BG_E_NETWORK_DISCONNECTED:
      return "The connection to the server was lost.";
    case BG_E_TIMEOUT_NO_PROGRESS:
      return "The job made no progress within its no-progress timeout.";
    default:
      break;
  }
  // FromHttp adds the HTTP status to the base, so the low 16 bits hold the status and are masked
  // off: every status shares one text.
  if ((aCode & 0xFFFF0000) == uint32_t(BG_E_HTTP_ERROR_BASE))
    return "The server returned an HTTP error.";
  if (aCode == HRESULT_FROM_WIN32(10061)) return "The server refused the connection.";
  return nullptr;
}

template <class Base>
class ComObject : public Base {
 public:
  ULONG AddRef() override { return ++mRefCnt; }
  ULONG Release() override {
    // The count is kept in a local because the object, with mRefCnt in it, may already be deleted
    // when the value is returned.
    ULONG count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }

 protected:
  virtual ~ComObject() = default;
  // Starts at 1: the code that creates an object owns that reference and either hands it to the
  // caller or releases it.
  std::atomic<ULONG> mRefCnt{1};
};

bool SameIid(REFIID aA, const IID& aB) { return memcmp(&aA, &aB, sizeof(IID)) == 0; }
constexpr IID kIID_IUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class CopyError final : public ComObject<IBackgroundCopyError> {
 public:
  CopyError(int aContext, HRESULT aCode) : mContext(aContext), mCode(aCode) {}
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IBackgroundCopyError)) {
      AddRef();
      *aObject = static_cast<IBackgroundCopyError*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetError(BG_ERROR_CONTEXT* aContext, HRESULT* aCode) override {
    if (!aContext || !aCode) return E_POINTER;
    *aContext = BG_ERROR_CONTEXT(mContext);
    *aCode = mCode;
    return S_OK;
  }
  HRESULT GetErrorDescription(DWORD, LPWSTR* aText) override {
    if (!aText) return E_POINTER;
    const char* text = DescriptionOf(mCode);
    *aText = text ? TaskString(text) : nullptr;
    return text ? S_OK : E_INVALIDARG;
  }
  HRESULT GetErrorContextDescription(DWORD, LPWSTR* aText) override {
    // Indexed directly by the context value, so the order of the texts must follow the numbering
    // of BG_ERROR_CONTEXT. The range check below covers the eight entries, 0 to 7.
    static const char* const kTexts[] = {
        "No error context.",
        "The error context is unknown.",
        "The error occurred in the transfer queue manager.",
        "The error occurred while the queue manager was notifying the program.",
        "The error occurred while processing the local file.",
        "The error occurred while processing the remote file.",
        "The error occurred in the transport layer.",
        "The error occurred in the remote server application.",
    };
    if (!aText) return E_POINTER;
    *aText = mContext >= 0 && mContext <= 7 ? TaskString(kTexts[mContext]) : nullptr;
    return *aText ? S_OK : E_INVALIDARG;
  }

 private:
  const int mContext;
  const HRESULT mCode;
};

class CopyFile final : public ComObject<IBackgroundCopyFile> {
 public:
  CopyFile(std::string aRemote, std::string aLocal)
      : mRemote(std::move(aRemote)), mLocal(std::move(aLocal)) {}
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IBackgroundCopyFile)) {
      AddRef();
      *aObject = static_cast<IBackgroundCopyFile*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetRemoteName(LPWSTR* aName) override {
    if (!aName) return E_POINTER;
    *aName = TaskString(mRemote);
    return *aName ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetLocalName(LPWSTR* aName) override {
    if (!aName) return E_POINTER;
    // The record keeps the host path, so it is translated back to Windows form for the program.
    // The remote name needs no such step because it is stored as it was given.
    std::u16string wide = HostPathToWindows(mLocal);
    *aName = TaskString(Utf16ToHost(wide));
    return *aName ? S_OK : E_OUTOFMEMORY;
  }

 private:
  const std::string mRemote, mLocal;
};

class FileEnum final : public ComObject<IEnumBackgroundCopyFiles> {
 public:
  // Takes over the creator's reference to aFile instead of adding one; the destructor releases it.
  // Null stands for a job without a file.
  explicit FileEnum(CopyFile* aFile) : mFile(aFile) {}
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IEnumBackgroundCopyFiles)) {
      AddRef();
      *aObject = static_cast<IEnumBackgroundCopyFiles*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  // A job has at most one file, so a flag serves as the position. Asking for two yields one file
  // and S_FALSE, and later calls yield none.
  HRESULT Next(ULONG aCount, IBackgroundCopyFile** aFiles, ULONG* aFetched) override {
    if (!aFiles) return E_POINTER;
    ULONG fetched = 0;
    if (aCount > 0 && mFile && !mDone) {
      mFile->AddRef();
      aFiles[0] = mFile;
      fetched = 1;
      mDone = true;
    }
    if (aFetched) *aFetched = fetched;
    return fetched == aCount ? S_OK : S_FALSE;
  }

 protected:
  ~FileEnum() override {
    if (mFile) mFile->Release();
  }

 private:
  CopyFile* mFile;
  bool mDone = false;
};

// True while a job can still be moved or changed by Suspend and Resume, including after an error.
// A transferred job is excluded because it only waits for Complete or Cancel.
bool Transferable(int aState) {
  return aState != BG_JOB_STATE_TRANSFERRED && aState != BG_JOB_STATE_ACKNOWLEDGED &&
         aState != BG_JOB_STATE_CANCELLED;
}

// A handle to a stored job: it holds the id and reads or updates the record on each call, so
// several objects, also in different processes, can stand for the same job and see each other's
// changes.
class Job final : public ComObject<IBackgroundCopyJob>, public IBackgroundCopyJobHttpOptions {
 public:
  explicit Job(const GUID& aId) : mId(aId) {}

  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    // IUnknown is answered through the IBackgroundCopyJob base every time. COM compares objects by
    // this pointer, and the second interface has its own IUnknown at another address.
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IBackgroundCopyJob)) {
      AddRef();
      *aObject = static_cast<IBackgroundCopyJob*>(this);
      return S_OK;
    }
    if (SameIid(aIid, IID_IBackgroundCopyJobHttpOptions)) {
      AddRef();
      *aObject = static_cast<IBackgroundCopyJobHttpOptions*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  // Both interfaces declare AddRef and Release. These overrides send calls from either one to the
  // single count in ComObject.
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  HRESULT AddFile(LPCWSTR aRemoteUrl, LPCWSTR aLocalName) override {
    if (!aRemoteUrl || !aLocalName) return E_INVALIDARG;
    std::string local;
    // The path is translated before the record is touched, so an unusable name fails without
    // changing the job.
    if (!WindowsPathToHost(aLocalName, local)) return HRESULT_FROM_WIN32(::GetLastError());
    std::string remote = Utf16ToHost(WideView(aRemoteUrl));
    HRESULT result = S_OK;
    if (!Modify([&](Record& aRecord) {
          // A non-empty remote name marks that the job has its file. That is tested before the
          // state, so a second file gives BG_E_TOO_MANY_FILES in any state.
          if (!aRecord.mRemote.empty()) {
            result = BG_E_TOO_MANY_FILES;
            return false;
          }
          if (aRecord.mState != BG_JOB_STATE_SUSPENDED && aRecord.mState != BG_JOB_STATE_QUEUED) {
            result = BG_E_INVALID_STATE;
            return false;
          }
          aRecord.mRemote = remote;
          aRecord.mLocal = local;
          return true;
        })) {
      return BG_E_NOT_FOUND;
    }
    return result;
  }
  HRESULT EnumFiles(IEnumBackgroundCopyFiles** aFiles) override {
    if (!aFiles) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aFiles = new FileEnum(record.mRemote.empty() ? nullptr
                                                  : new CopyFile(record.mRemote, record.mLocal));
    return S_OK;
  }
  HRESULT Suspend() override {
    HRESULT result = S_OK;
    if (!Modify([&](Record& aRecord) {
          if (!Transferable(aRecord.mState)) {
            result = BG_E_INVALID_STATE;
            return false;
          }
          aRecord.mState = BG_JOB_STATE_SUSPENDED;
          return true;
        })) {
      return BG_E_NOT_FOUND;
    }
    // The new state is already stored, so this makes a running transfer notice it at its next
    // StillWanted or Report and stop. The partial file stays for a later Resume.
    Service::Get().Kick();
    return result;
  }
  HRESULT Resume() override {
    HRESULT result = S_OK;
    if (!Modify([&](Record& aRecord) {
          if (!Transferable(aRecord.mState)) {
            result = BG_E_INVALID_STATE;
            return false;
          }
          if (aRecord.mRemote.empty()) {
            result = BG_E_EMPTY;
            return false;
          }
          // Already moving: the record is left alone and the call still returns S_OK. Going back
          // to queued would make the running transfer stop.
          if (aRecord.mState == BG_JOB_STATE_CONNECTING ||
              aRecord.mState == BG_JOB_STATE_TRANSFERRING) {
            return false;
          }
          // Restarts the no-progress clock when the job comes out of suspension or an error. A job
          // that is already queued keeps its clock, so repeated calls do not postpone the timeout.
          if (aRecord.mState != BG_JOB_STATE_QUEUED) aRecord.mLastProgress = NowSeconds();
          aRecord.mState = BG_JOB_STATE_QUEUED;
          return true;
        })) {
      return BG_E_NOT_FOUND;
    }
    Service::Get().Kick();
    return result;
  }
  HRESULT Cancel() override {
    Record record;
    // The cancelled state is stored before the partial file is deleted, so a transfer in progress
    // finds the job unwanted. Forget comes last because it removes the record.
    if (HRESULT hr = End(BG_JOB_STATE_CANCELLED, record); hr != S_OK) return hr;
    if (!record.mLocal.empty()) unlink(PartialPath(record).c_str());
    Forget(BG_JOB_STATE_CANCELLED);
    return S_OK;
  }
  HRESULT Complete() override {
    Record record;
    // Marking the job acknowledged first claims it: a second Complete or a Cancel at the same time
    // gets BG_E_INVALID_STATE. record still has the earlier state, which the tests below depend
    // on.
    if (HRESULT hr = End(BG_JOB_STATE_ACKNOWLEDGED, record); hr != S_OK) return hr;
    if (record.mLocal.empty()) {
      Forget(BG_JOB_STATE_ACKNOWLEDGED);
      return S_OK;
    }
    std::string partial = PartialPath(record);
    // The file was not transferred whole: nothing is renamed into place.
    if (record.mState != BG_JOB_STATE_TRANSFERRED) {
      unlink(partial.c_str());
      Forget(BG_JOB_STATE_ACKNOWLEDGED);
      return BG_S_PARTIAL_COMPLETE;
    }
    if (rename(partial.c_str(), record.mLocal.c_str()) != 0) {
      HRESULT failure = errno == EACCES ? E_ACCESSDENIED : BG_E_DESTINATION_LOCKED;
      // Returns the job to the transferred state so that the program can call Complete again once
      // the destination is usable. This works only because Forget has not run yet.
      Modify([&](Record& aRecord) {
        aRecord.mState = BG_JOB_STATE_TRANSFERRED;
        return true;
      });
      return failure;
    }
    Forget(BG_JOB_STATE_ACKNOWLEDGED);
    return S_OK;
  }
  HRESULT GetId(GUID* aId) override {
    if (!aId) return E_POINTER;
    *aId = mId;
    return S_OK;
  }
  HRESULT GetProgress(BG_JOB_PROGRESS* aProgress) override {
    if (!aProgress) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    aProgress->BytesTotal = record.mTotal;
    aProgress->BytesTransferred = record.mTransferred;
    aProgress->FilesTotal = record.mRemote.empty() ? 0 : 1;
    // One file at most, so this is all or nothing. BytesTransferred is what tells the progress
    // within the file.
    aProgress->FilesTransferred =
        record.mState == BG_JOB_STATE_TRANSFERRED || record.mState == BG_JOB_STATE_ACKNOWLEDGED
            ? aProgress->FilesTotal
            : 0;
    return S_OK;
  }
  HRESULT GetTimes(BG_JOB_TIMES* aTimes) override {
    if (!aTimes) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    auto set = [](FILETIME& aTime, int64_t aTicks) {
      // Splits the 64-bit tick count into the two 32-bit halves of a FILETIME. A completion time
      // of 0 means the job has not finished.
      aTime.dwLowDateTime = DWORD(uint64_t(aTicks));
      aTime.dwHighDateTime = DWORD(uint64_t(aTicks) >> 32);
    };
    set(aTimes->CreationTime, record.mCreated);
    set(aTimes->ModificationTime, record.mModified);
    set(aTimes->TransferCompletionTime, record.mCompleted);
    return S_OK;
  }
  HRESULT GetState(BG_JOB_STATE* aState) override {
    if (!aState) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aState = BG_JOB_STATE(record.mState);
    return S_OK;
  }
  HRESULT GetError(IBackgroundCopyError** aError) override {
    if (!aError) return E_POINTER;
    *aError = nullptr;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    if (record.mErrorCode == S_OK) return BG_E_EMPTY;
    *aError = new CopyError(record.mErrorContext, record.mErrorCode);
    return S_OK;
  }
  HRESULT GetDisplayName(LPWSTR* aName) override {
    if (!aName) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aName = TaskString(record.mName);
    return *aName ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SetPriority(BG_JOB_PRIORITY aPriority) override {
    // Foreground is the lowest number and low the highest; the transfer thread sorts ascending and
    // relies on that order.
    if (aPriority < BG_JOB_PRIORITY_FOREGROUND || aPriority > BG_JOB_PRIORITY_LOW) {
      return E_INVALIDARG;
    }
    return Setting([&](Record& aRecord) { aRecord.mPriority = aPriority; });
  }
  HRESULT GetPriority(BG_JOB_PRIORITY* aPriority) override {
    if (!aPriority) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aPriority = BG_JOB_PRIORITY(record.mPriority);
    return S_OK;
  }
  HRESULT SetNotifyFlags(ULONG aFlags) override {
    // Four flag bits are accepted. The call does not look at the record, so it succeeds even when
    // the job no longer exists.
    if (aFlags & ~ULONG(0xF)) return E_INVALIDARG;
    Service::Get().SetNotifyFlags(mId, aFlags);
    return S_OK;
  }
  HRESULT SetNotifyInterface(IUnknown* aCallback) override {
    IBackgroundCopyCallback* callback = nullptr;
    if (aCallback) {
      // QueryInterface gives this method a reference of its own and SetCallback adds another for
      // the map, so the local one is released afterwards. A null aCallback clears the
      // registration.
      HRESULT hr = aCallback->QueryInterface(IID_IBackgroundCopyCallback,
                                             reinterpret_cast<void**>(&callback));
      if (FAILED(hr)) return E_NOINTERFACE;
    }
    Service::Get().SetCallback(mId, callback);
    if (callback) callback->Release();
    return S_OK;
  }
  HRESULT SetMinimumRetryDelay(ULONG aSeconds) override {
    return Setting([&](Record& aRecord) { aRecord.mRetryDelay = aSeconds; });
  }
  HRESULT SetNoProgressTimeout(ULONG aSeconds) override {
    return Setting([&](Record& aRecord) { aRecord.mNoProgress = aSeconds; });
  }
  HRESULT GetNoProgressTimeout(ULONG* aSeconds) override {
    if (!aSeconds) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aSeconds = record.mNoProgress;
    return S_OK;
  }
  HRESULT GetErrorCount(ULONG* aErrors) override {
    if (!aErrors) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aErrors = record.mErrorCount;
    return S_OK;
  }
  HRESULT SetProxySettings(BG_JOB_PROXY_USAGE aUsage, LPCWSTR aProxyList,
                           LPCWSTR aBypassList) override {
    if (aUsage < BG_JOB_PROXY_USAGE_PRECONFIG || aUsage > BG_JOB_PROXY_USAGE_AUTODETECT) {
      return E_INVALIDARG;
    }
    // An override needs a proxy list and may have a bypass list; every other usage must come with
    // both null.
    if (aUsage == BG_JOB_PROXY_USAGE_OVERRIDE ? !aProxyList : (aProxyList || aBypassList)) {
      return E_INVALIDARG;
    }
    const bool override = aUsage == BG_JOB_PROXY_USAGE_OVERRIDE;
    std::string proxies = override ? Utf16ToHost(WideView(aProxyList)) : std::string();
    std::string bypass =
        override && aBypassList ? Utf16ToHost(WideView(aBypassList)) : std::string();
    return Setting([&](Record& aRecord) {
      aRecord.mProxy = aUsage;
      aRecord.mProxyList = proxies;
      aRecord.mBypassList = bypass;
    });
  }

  HRESULT SetCustomHeaders(LPCWSTR aHeaders) override {
    std::string headers = aHeaders ? Utf16ToHost(WideView(aHeaders)) : std::string();
    return Setting([&](Record& aRecord) {
      aRecord.mHeaders = headers;
      aRecord.mHasHeaders = aHeaders != nullptr;
    });
  }
  HRESULT GetCustomHeaders(LPWSTR* aHeaders) override {
    if (!aHeaders) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aHeaders = record.mHasHeaders ? TaskString(record.mHeaders) : nullptr;
    return S_OK;
  }
  HRESULT SetSecurityFlags(ULONG aFlags) override {
    return Setting([&](Record& aRecord) { aRecord.mSecurityFlags = aFlags; });
  }
  HRESULT GetSecurityFlags(ULONG* aFlags) override {
    if (!aFlags) return E_POINTER;
    Record record;
    if (!Read(record)) return BG_E_NOT_FOUND;
    *aFlags = record.mSecurityFlags;
    return S_OK;
  }

 private:
  ~Job() override = default;

  template <class F>
  bool Modify(F&& aChange) {
    // Once this object has ended the job there is nothing left to change, and callers answer
    // BG_E_NOT_FOUND.
    if (mForgotten >= 0) return false;
    return Service::Get().Update(mId, std::forward<F>(aChange));
  }
  // A job that was cancelled or completed through this object still answers its final state.
  bool Read(Record& aRecord) {
    if (mForgotten >= 0) {
      // Only the id and the final state are real here; the rest are defaults. After Complete, for
      // instance, GetProgress reports zero files and an unknown size.
      aRecord = Record();
      aRecord.mId = mId;
      aRecord.mState = mForgotten;
      return true;
    }
    return Service::Get().Load(mId, aRecord);
  }
  template <class F>
  HRESULT Setting(F&& aChange) {
    HRESULT result = S_OK;
    if (!Modify([&](Record& aRecord) {
          // Settings may still change on a transferred job, which has not ended until it is
          // completed or cancelled.
          if (!Transferable(aRecord.mState) && aRecord.mState != BG_JOB_STATE_TRANSFERRED) {
            result = BG_E_INVALID_STATE;
            return false;
          }
          aChange(aRecord);
          return true;
        })) {
      return BG_E_NOT_FOUND;
    }
    Service::Get().Kick();
    return result;
  }
  // Moves a job that has not ended yet into aFinalState; aRecord gets the job as it was.
  HRESULT End(int aFinalState, Record& aRecord) {
    HRESULT result = S_OK;
    if (!Modify([&](Record& aCurrent) {
          // Copied before the state changes and even when the change is refused. Complete needs
          // the earlier state to tell a whole file from a partial one.
          aRecord = aCurrent;
          if (aCurrent.mState == BG_JOB_STATE_ACKNOWLEDGED ||
              aCurrent.mState == BG_JOB_STATE_CANCELLED) {
            result = BG_E_INVALID_STATE;
            return false;
          }
          aCurrent.mState = aFinalState;
          return true;
        })) {
      return BG_E_NOT_FOUND;
    }
    return result;
  }
  void Forget(int aFinalState) {
    // From here on Modify refuses and Read answers from memory, so any change to the record must
    // come before this call.
    mForgotten = aFinalState;
    Service::Get().Remove(mId);
    Service::Get().Kick();
  }

  const GUID mId;
  int mForgotten = -1;
};

// ---- Transfers ---------------------------------------------------------------------------------

struct Outcome {
  // Done leads to the transferred state. Transient is retried after the job's delay, Fatal waits
  // for the program to resume the job, and Interrupted means the job was no longer wanted.
  enum Kind { Done, Transient, Fatal, Interrupted } mKind = Done;
  int mContext = BG_ERROR_CONTEXT_NONE;
  HRESULT mCode = S_OK;
};

Outcome Fail(Outcome::Kind aKind, int aContext, HRESULT aCode) {
  return Outcome{aKind, aContext, aCode};
}

struct Url {
  std::string mHost, mPort = "80", mPath = "/";
};

// "http://host[:port][/path]"; false for anything else (another scheme, user info, no host).
bool ParseHttpUrl(const std::string& aUrl, Url& aOut) {
  if (aUrl.size() < 8 || !EqualsNoCase(std::string_view(aUrl).substr(0, 7), "http://")) {
    return false;
  }
  std::string rest = aUrl.substr(7);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) aOut.mPath = rest.substr(slash);
  if (size_t hash = aOut.mPath.find('#'); hash != std::string::npos) aOut.mPath.resize(hash);
  if (aOut.mPath.empty() || aOut.mPath[0] != '/') aOut.mPath.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  // An IPv6 address contains colons itself, so the brackets mark its end: "[::1]:81" gives host
  // "::1" and port "81". The host is stored without brackets and gets them back when a request is
  // built.
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    aOut.mHost = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      aOut.mPort = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    aOut.mHost = authority.substr(0, colon);
    if (colon != std::string::npos) aOut.mPort = authority.substr(colon + 1);
  }
  uint64_t port = 0;
  if (aOut.mHost.empty() || !ParseNumber(aOut.mPort, port) || port == 0 || port > 65535) {
    return false;
  }
  // The path goes into the request line unescaped, where a blank or line break would end it early,
  // so such paths are refused.
  for (char c : aOut.mPath) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Resolves a Location against the URL it came from (absolute, or a path on the same server).
std::string ResolveLocation(const Url& aBase, const std::string& aLocation) {
  if (aLocation.find("://") != std::string::npos) return aLocation;
  std::string host =
      aBase.mHost.find(':') != std::string::npos ? "[" + aBase.mHost + "]" : aBase.mHost;
  std::string origin = "http://" + host + ":" + aBase.mPort;
  if (!aLocation.empty() && aLocation[0] == '/') return origin + aLocation;
  size_t slash = aBase.mPath.rfind('/');
  return origin + aBase.mPath.substr(0, slash + 1) + aLocation;
}

// The program's view of the system proxy settings; see SetSystemProxyResolver.
std::atomic<SystemProxyResolver> sSystemProxyResolver{nullptr};

// A proxy's "host:port" (an IPv6 host in brackets; the port defaults to 80).
bool ParseProxyAddress(const std::string& aText, Url& aOut) {
  // Borrows the URL parser: "proxy:3128" gives host "proxy" and port "3128". A path other than "/"
  // means the text was more than an address.
  if (!ParseHttpUrl("http://" + aText, aOut) || aOut.mPath != "/") return false;
  return std::all_of(aOut.mHost.begin(), aOut.mHost.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

// The entries of a proxy or bypass list.
std::vector<std::string> ListEntries(const std::string& aList) {
  std::vector<std::string> entries;
  size_t pos = 0;
  while (pos < aList.size()) {
    size_t end = aList.find_first_of("; \t", pos);
    if (end == std::string::npos) end = aList.size();
    // Runs of separators produce no empty entries, so callers may look at the first character of
    // an entry without a check.
    if (end > pos) entries.push_back(aList.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

class Transfer {
 public:
  Transfer(Service& aService, const Record& aRecord) : mService(aService), mRecord(aRecord) {}
  Outcome Run();

 private:
  // False once the job left the transferring states (suspended, cancelled ...).
  bool StillWanted();
  bool Report(uint64_t aTransferred, uint64_t aTotal, int aState);
  Outcome FromHttp();
  // The proxy for aUrl (whose host is aHost) by the job's setting: none for a direct connection,
  // an address with an empty host when the configured proxy is no usable address.
  std::optional<Url> ProxyFor(const std::string& aUrl, const std::string& aHost);
  Outcome FromFile(const std::string& aHostPath);
  Outcome Body(int aSocket, std::string aPending, std::optional<uint64_t> aLength, int aFile);

  Service& mService;
  // The job as it was when the thread claimed it. Settings changed later do not reach this run,
  // while the state is read afresh by StillWanted and Report.
  Record mRecord;
  uint64_t mSeenGeneration = 0;
  std::chrono::steady_clock::time_point mLastCheck{};
  uint64_t mLastReported = 0;
};

bool Transfer::StillWanted() {
  auto now = std::chrono::steady_clock::now();
  uint64_t generation = mService.ControlGeneration();
  // Rereads the record at once after a Kick in this process, and otherwise every 200 ms, because
  // changes made by another process do not raise this counter.
  if (generation == mSeenGeneration && now - mLastCheck < std::chrono::milliseconds(200)) {
    return true;
  }
  // The counter was read before the record is loaded, so a change that lands in between raises it
  // again and is seen on the next call.
  mSeenGeneration = generation;
  mLastCheck = now;
  Record current;
  if (!mService.Load(mRecord.mId, current)) return false;
  return current.mState == BG_JOB_STATE_CONNECTING || current.mState == BG_JOB_STATE_TRANSFERRING;
}

// Stores progress and state if the job is still moving and returns whether it was. A suspended or
// cancelled job is left alone, so a late report cannot bring it back to life.
bool Transfer::Report(uint64_t aTransferred, uint64_t aTotal, int aState) {
  bool wanted = false;
  mService.Update(mRecord.mId, [&](Record& aRecord) {
    if (aRecord.mState != BG_JOB_STATE_CONNECTING && aRecord.mState != BG_JOB_STATE_TRANSFERRING) {
      return false;
    }
    wanted = true;
    // More bytes or a new state count as progress and restart the no-progress clock. Repeating the
    // same figures does not.
    if (aTransferred > aRecord.mTransferred || aState != aRecord.mState) {
      aRecord.mLastProgress = NowSeconds();
    }
    aRecord.mTransferred = aTransferred;
    aRecord.mTotal = aTotal;
    aRecord.mState = aState;
    return true;
  });
  mLastReported = aTransferred;
  return wanted;
}

Outcome Transfer::Run() {
  const std::string& remote = mRecord.mRemote;
  if (remote.size() >= 7 && EqualsNoCase(std::string_view(remote).substr(0, 7), "http://")) {
    return FromHttp();
  }
  if (remote.size() >= 6 && EqualsNoCase(std::string_view(remote).substr(0, 6), "https:")) {
    return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_PROTOCOL_NOT_AVAILABLE);
  }
  if (remote.find("://") != std::string::npos || remote.empty()) {
    return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_PROTOCOL_NOT_AVAILABLE);
  }
  std::u16string wide = HostToUtf16(remote);
  std::string host;
  if (!WindowsPathToHost(wide.c_str(), host)) {
    return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, HRESULT_FROM_WIN32(::GetLastError()));
  }
  return FromFile(host);
}

// The length of the partial file, not the stored byte count, decides where a transfer resumes, so
// bytes written after the last report are not fetched twice. The position is left at the end,
// ready to append.
int OpenPartial(const std::string& aPath, uint64_t& aSize) {
  int fd = open(aPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info;
  aSize = fstat(fd, &info) == 0 ? uint64_t(info.st_size) : 0;
  lseek(fd, 0, SEEK_END);
  return fd;
}

HRESULT LocalFileError(int aErrno) {
  switch (aErrno) {
    case ENOENT:
      return HRESULT_FROM_WIN32(3);  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    case ENOSPC:
      return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
    default:
      return E_FAIL;
  }
}

Outcome Transfer::FromFile(const std::string& aHostPath) {
  int source = open(aHostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, HRESULT_FROM_WIN32(2));
  }
  struct stat info;
  uint64_t total = fstat(source, &info) == 0 ? uint64_t(info.st_size) : 0;
  uint64_t have = 0;
  int file = OpenPartial(PartialPath(mRecord), have);
  if (file < 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    close(source);
    return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_LOCAL_FILE, LocalFileError(error));
  }
  // The partial file is longer than the source, so it cannot be a beginning of it. The copy starts
  // over from 0.
  if (have > total) {
    (void)ftruncate(file, 0);
    lseek(file, 0, SEEK_SET);
    have = 0;
  }
  // Skips what the partial file already holds: with 3000 of 10000 bytes there, reading starts at
  // offset 3000.
  lseek(source, off_t(have), SEEK_SET);
  Report(have, total, BG_JOB_STATE_TRANSFERRING);
  std::vector<char> buffer(256 * 1024);
  Outcome outcome;
  while (true) {
    ssize_t n = read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = Fail(Outcome::Transient, BG_ERROR_CONTEXT_REMOTE_FILE, E_FAIL);
      break;
    }
    if (n == 0) break;
    // A short write counts as failure too, since the copy would otherwise go on with a gap.
    if (write(file, buffer.data(), size_t(n)) != n) {
      outcome = Fail(Outcome::Fatal, BG_ERROR_CONTEXT_LOCAL_FILE, LocalFileError(errno));
      break;
    }
    have += uint64_t(n);
    if (!StillWanted()) {
      outcome.mKind = Outcome::Interrupted;
      break;
    }
    // Reports once per MiB, 1048576 bytes, because each report rewrites the record file under the
    // locks.
    if (have - mLastReported >= (1 << 20)) Report(have, total, BG_JOB_STATE_TRANSFERRING);
  }
  close(source);
  close(file);
  if (outcome.mKind == Outcome::Done) Report(have, have, BG_JOB_STATE_TRANSFERRING);
  return outcome;
}

// Tries the addresses of the host in the order given until one accepts, IPv4 and IPv6 alike since
// the hints leave the family open. Returns -1 with aError set when the name is not found or no
// address accepts.
int Connect(const Url& aUrl, HRESULT& aError) {
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(aUrl.mHost.c_str(), aUrl.mPort.c_str(), &hints, &list) != 0) {
    aError = HRESULT_FROM_WIN32(11001);  // WSAHOST_NOT_FOUND
    return -1;
  }
  int fd = -1;
  aError = HRESULT_FROM_WIN32(10061);  // WSAECONNREFUSED
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  return fd;
}

bool SendAll(int aSocket, const std::string& aText) {
  size_t sent = 0;
  while (sent < aText.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; the default SIGPIPE would end
    // the whole process. send may take part of the text, so the loop continues from what was
    // accepted.
    ssize_t n = send(aSocket, aText.data() + sent, aText.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Reads what is there within ~100 ms; 0 at the end, -1 on failure, -2 when nothing came.
ssize_t ReadSome(int aSocket, char* aBuffer, size_t aSize) {
  struct pollfd entry = {aSocket, POLLIN, 0};
  // The short wait lets callers check between reads whether the job is still wanted, even when the
  // server is silent.
  int ready = poll(&entry, 1, 100);
  if (ready == 0) return -2;
  if (ready < 0) return errno == EINTR ? -2 : -1;
  ssize_t n = recv(aSocket, aBuffer, aSize, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return -2;
  return n;
}

// Custom headers are "Name: value" lines; lines that could split the request are dropped.
std::string HeaderLines(const std::string& aHeaders) {
  std::string out;
  size_t pos = 0;
  while (pos < aHeaders.size()) {
    size_t eol = aHeaders.find('\n', pos);
    std::string line =
        aHeaders.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? aHeaders.size() : eol + 1;
    // Accepts lines ending in CRLF or a bare newline and writes both with CRLF: "A: 1", newline,
    // "B: 2" becomes two proper header lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.find('\r') != std::string::npos ||
        line.find(':') == std::string::npos || line.find('\0') != std::string::npos) {
      continue;
    }
    out += line + "\r\n";
  }
  return out;
}

std::optional<Url> Transfer::ProxyFor(const std::string& aUrl, const std::string& aHost) {
  std::string proxy;
  if (mRecord.mProxy == BG_JOB_PROXY_USAGE_NO_PROXY) return std::nullopt;
  if (mRecord.mProxy == BG_JOB_PROXY_USAGE_OVERRIDE) {
    proxy = OverrideProxyFor(mRecord.mProxyList, mRecord.mBypassList, aHost);
  } else {
    // Loaded once into a local, so the test and the call below use the same function even if
    // another is installed meanwhile.
    SystemProxyResolver resolver = sSystemProxyResolver.load();
    if (!resolver) {
      static std::once_flag sNote;
      std::call_once(sNote, [] {
        fprintf(stderr,
                "transfer service: no system proxy settings are installed; jobs that "
                "follow them connect directly\n");
      });
      return std::nullopt;
    }
    proxy = resolver(aUrl);
  }
  if (proxy.empty()) return std::nullopt;
  Url address;
  // The empty host makes FromHttp fail the job. Returning no proxy instead would send the request
  // directly, against the job's settings.
  if (!ParseProxyAddress(proxy, address)) return Url{"", "", ""};
  return address;
}

Outcome Transfer::FromHttp() {
  std::string url = mRecord.mRemote;
  // Nine passes at most, so up to eight redirects are followed; a ninth ends in the failure after
  // the loop. Starting over after a 416 uses up a pass too.
  for (int redirects = 0; redirects <= 8; ++redirects) {
    Url parts;
    if (!ParseHttpUrl(url, parts)) {
      bool tls = url.size() >= 6 && EqualsNoCase(std::string_view(url).substr(0, 6), "https:");
      return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE,
                  tls ? BG_E_PROTOCOL_NOT_AVAILABLE : E_INVALIDARG);
    }
    uint64_t have = 0;
    // Opened anew in each pass, since a redirect or restart closes it, so have reflects a
    // truncation made in the pass before.
    int file = OpenPartial(PartialPath(mRecord), have);
    if (file < 0) return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_LOCAL_FILE, LocalFileError(errno));
    HRESULT error = S_OK;
    // Through a proxy the request names the whole URL.
    std::optional<Url> proxy = ProxyFor(url, parts.mHost);
    if (proxy && proxy->mHost.empty()) {
      close(file);
      return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_GENERAL_TRANSPORT, E_INVALIDARG);
    }
    int sock = Connect(proxy ? *proxy : parts, error);
    if (sock < 0) {
      close(file);
      return Fail(Outcome::Transient, BG_ERROR_CONTEXT_GENERAL_TRANSPORT, error);
    }
    std::string host =
        parts.mHost.find(':') != std::string::npos ? "[" + parts.mHost + "]" : parts.mHost;
    // The default port is left out of the Host header; "host:8080" is written in full.
    const std::string authority = host + (parts.mPort == "80" ? "" : ":" + parts.mPort);
    std::string request = "GET " + (proxy ? "http://" + authority : std::string()) + parts.mPath +
                          " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUser-Agent: transfer-service/1\r\nConnection: close\r\n";
    // With 5000 bytes on disk this asks for "bytes=5000-", everything from the first missing byte
    // on. A fresh transfer sends no Range.
    if (have > 0) request += "Range: bytes=" + std::to_string(have) + "-\r\n";
    request += HeaderLines(mRecord.mHeaders) + "\r\n";
    if (!SendAll(sock, request)) {
      close(sock);
      close(file);
      return Fail(Outcome::Transient, BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
                  BG_E_NETWORK_DISCONNECTED);
    }
    std::string received;
    HttpResponseHead head;
    char buffer[16 * 1024];
    HttpParse parse = HttpParse::NeedMore;
    // The head may arrive in pieces, so the whole text so far is parsed again after each read.
    // Quiet intervals are used to look for a suspend or cancel.
    while (parse == HttpParse::NeedMore) {
      ssize_t n = ReadSome(sock, buffer, sizeof(buffer));
      if (n == -2) {
        if (!StillWanted()) {
          close(sock);
          close(file);
          return Outcome{Outcome::Interrupted};
        }
        continue;
      }
      if (n <= 0) break;
      received.append(buffer, size_t(n));
      parse = ParseHttpResponseHead(received, head);
    }
    // Invalid means the server sent something unusable. NeedMore here means the connection ended
    // or failed before the head was complete. Both are retried later.
    if (parse != HttpParse::Complete) {
      close(sock);
      close(file);
      return parse == HttpParse::Invalid
                 ? Fail(Outcome::Transient, BG_ERROR_CONTEXT_REMOTE_FILE,
                        BG_E_INVALID_SERVER_RESPONSE)
                 : Fail(Outcome::Transient, BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
                        BG_E_NETWORK_DISCONNECTED);
    }
    // The last read may have run past the blank line. These bytes are the start of the body and
    // are handed to Body, or they would be missing from the file.
    std::string rest = received.substr(head.mHeadLength);
    int status = head.mStatus;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      close(sock);
      close(file);
      if (head.mLocation.empty()) {
        return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE);
      }
      url = ResolveLocation(parts, head.mLocation);
      continue;
    }
    if (status == 416 && have > 0) {
      close(sock);
      // Nothing left to send: the partial file is whole when it has the length seen before,
      // else the file changed on the server and the transfer starts again.
      if (mRecord.mTotal == have) {
        close(file);
        Report(have, have, BG_JOB_STATE_TRANSFERRING);
        return Outcome{};
      }
      (void)ftruncate(file, 0);
      close(file);
      continue;
    }
    if (status >= 400) {
      close(sock);
      close(file);
      // Server errors from 500 up may pass and are retried; the 4xx codes are final. A 404 is
      // recorded as the HTTP error base plus 404.
      return Fail(status >= 500 ? Outcome::Transient : Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE,
                  HRESULT(uint32_t(BG_E_HTTP_ERROR_BASE) + status));
    }
    if (head.mChunked || (status != 200 && status != 206)) {
      close(sock);
      close(file);
      return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE);
    }
    uint64_t total = BG_SIZE_UNKNOWN;
    if (status == 206) {
      // The part must begin exactly where the partial file ends. Any other start would leave a gap
      // or repeat bytes.
      if (!head.mContentRange || head.mContentRange->mFirst != have) {
        close(sock);
        close(file);
        return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE);
      }
      if (head.mContentRange->mTotal) total = *head.mContentRange->mTotal;
      // Gives Body an end to count to: with have at 1000 and "bytes 1000-4999/5000" it is 4999 -
      // 1000 + 1 = 4000 bytes.
      if (!head.mContentLength) head.mContentLength = head.mContentRange->mLast - have + 1;
    } else {
      if (have > 0) {
        // The server sent the whole file again.
        (void)ftruncate(file, 0);
        lseek(file, 0, SEEK_SET);
        have = 0;
      }
      if (head.mContentLength) total = *head.mContentLength;
    }
    // Body takes its starting position from this member, so it must equal the length of the
    // partial file before Body runs.
    mLastReported = have;
    if (!Report(have, total, BG_JOB_STATE_TRANSFERRING)) {
      close(sock);
      close(file);
      return Outcome{Outcome::Interrupted};
    }
    Outcome outcome = Body(sock, std::move(rest), head.mContentLength, file);
    close(sock);
    close(file);
    return outcome;
  }
  return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_REMOTE_FILE, BG_E_INVALID_SERVER_RESPONSE);
}

// Appends the body to aFile and reports as it goes. With a length it reads exactly that many
// bytes; without one the end of the connection ends the file, which works because the request asks
// for "Connection: close".
Outcome Transfer::Body(int aSocket, std::string aPending, std::optional<uint64_t> aLength,
                       int aFile) {
  uint64_t have = mLastReported;
  uint64_t body = 0;
  const uint64_t total = aLength ? have + *aLength : BG_SIZE_UNKNOWN;
  std::vector<char> buffer(256 * 1024);
  auto store = [&](const char* aData, size_t aSize) -> bool {
    // Drops whatever goes beyond the announced length: with 8 of 10 bytes stored, a read of 5
    // stores 2.
    if (aLength && body + aSize > *aLength) aSize = size_t(*aLength - body);
    if (aSize == 0) return true;
    if (write(aFile, aData, aSize) != ssize_t(aSize)) return false;
    body += aSize;
    have += aSize;
    return true;
  };
  if (!store(aPending.data(), aPending.size())) {
    return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_LOCAL_FILE, LocalFileError(errno));
  }
  while (!aLength || body < *aLength) {
    ssize_t n = ReadSome(aSocket, buffer.data(), buffer.size());
    // A suspend or cancel shows as a new control generation, so this is cheap per read.
    if (!StillWanted()) return Outcome{Outcome::Interrupted};
    // Saves progress after each MiB, and also when the line goes quiet, so that a slow transfer
    // still shows how far it came. Nothing is written if no bytes were added.
    if (n == -2 || have - mLastReported >= (1 << 20)) {
      if (have != mLastReported && !Report(have, total, BG_JOB_STATE_TRANSFERRING)) {
        return Outcome{Outcome::Interrupted};
      }
      if (n == -2) continue;
    }
    // Without a length, the orderly end of the connection is the normal end of the file. With one,
    // reaching this point means bytes are missing, and the next test treats it as a lost
    // connection.
    if (n == 0 && !aLength) break;
    if (n <= 0) {
      // Stores the last bytes before failing, so the record shows them and the no-progress clock
      // restarts if any were added.
      Report(have, total, BG_JOB_STATE_TRANSFERRING);
      return Fail(Outcome::Transient, BG_ERROR_CONTEXT_GENERAL_TRANSPORT,
                  BG_E_NETWORK_DISCONNECTED);
    }
    if (!store(buffer.data(), size_t(n))) {
      return Fail(Outcome::Fatal, BG_ERROR_CONTEXT_LOCAL_FILE, LocalFileError(errno));
    }
  }
  Report(have, have, BG_JOB_STATE_TRANSFERRING);
  return Outcome{};
}

// Runs on the transfer thread with none of the service's locks held, so the program may call the
// job's methods, Complete included, from inside its callback. The references made here are dropped
// afterwards; the program adds its own to keep an object.
void NotifyProgram(Service& aService, const GUID& aId, const Outcome& aOutcome) {
  ULONG event = aOutcome.mKind == Outcome::Done ? BG_NOTIFY_JOB_TRANSFERRED : BG_NOTIFY_JOB_ERROR;
  IBackgroundCopyCallback* callback = aService.CallbackFor(aId, event);
  if (!callback) return;
  Job* job = new Job(aId);
  if (aOutcome.mKind == Outcome::Done) {
    (void)callback->JobTransferred(job);  // the program's answer changes nothing here
  } else {
    auto* error = new CopyError(aOutcome.mContext, aOutcome.mCode);
    (void)callback->JobError(job, error);
    error->Release();
  }
  job->Release();
  callback->Release();
}

void Service::TransferLoop() {
  while (true) {
    {
      std::unique_lock<std::mutex> guard(mWakeMutex);
      // Wakes every 250 ms even without a Kick, because retry delays run out and other processes
      // queue jobs without telling this one.
      mWakeCondition.wait_for(guard, std::chrono::milliseconds(250), [this] { return mWake; });
      mWake = false;
    }
    // The next job: highest priority first, among those that want to move.
    std::vector<Record> candidates;
    for (const GUID& id : ListJobs()) {
      Record record;
      if (!Load(id, record)) continue;
      int64_t now = NowSeconds();
      // Checked before the retry below, so a job past its timeout fails for good and is not tried
      // again. With the defaults that is 1209600 seconds after the last progress.
      if (record.mState == BG_JOB_STATE_TRANSIENT_ERROR &&
          now - record.mLastProgress >= int64_t(record.mNoProgress)) {
        bool failed = false;
        Update(id, [&](Record& aRecord) {
          // The record was loaded before this lock was taken, so the state is tested again. If the
          // job was resumed or cancelled meanwhile, failed stays false and no one is notified.
          if (aRecord.mState != BG_JOB_STATE_TRANSIENT_ERROR) return false;
          aRecord.mState = BG_JOB_STATE_ERROR;
          failed = true;
          return true;
        });
        if (failed) {
          NotifyProgram(*this, id, Fail(Outcome::Fatal, record.mErrorContext, record.mErrorCode));
        }
        continue;
      }
      // Connecting and transferring count as due because this thread is not running any job at
      // this point: such a record belongs to another process or to one that died. The run lock
      // below tells which.
      bool due = record.mState == BG_JOB_STATE_QUEUED || record.mState == BG_JOB_STATE_CONNECTING ||
                 record.mState == BG_JOB_STATE_TRANSFERRING ||
                 (record.mState == BG_JOB_STATE_TRANSIENT_ERROR &&
                  now - record.mErrorSince >= int64_t(record.mRetryDelay));
      if (due) candidates.push_back(record);
    }
    // Lower numbers are higher priorities. Stability keeps jobs of equal priority in the order in
    // which they were listed.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Record& a, const Record& b) { return a.mPriority < b.mPriority; });
    for (const Record& candidate : candidates) {
      // One process transfers a job at a time; its lock dies with it.
      std::string lockPath = mDirectory + "/" + GuidText(candidate.mId) + ".run";
      int runLock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (runLock < 0) continue;
      // Does not wait: if another process holds the lock it is transferring this job, and the next
      // candidate gets its turn.
      if (flock(runLock, LOCK_EX | LOCK_NB) != 0) {
        close(runLock);
        continue;
      }
      Record record;
      bool claimed = false;
      Update(candidate.mId, [&](Record& aRecord) {
        // The candidate list may be out of date by now. If the state differs from the one seen,
        // the job is skipped; otherwise the claim takes a fresh copy with the current settings.
        if (aRecord.mState != candidate.mState) return false;
        aRecord.mState = BG_JOB_STATE_CONNECTING;
        record = aRecord;
        claimed = true;
        return true;
      });
      if (!claimed) {
        close(runLock);
        continue;
      }
      Transfer transfer(*this, record);
      Outcome outcome = transfer.Run();
      bool notify = false;
      Update(record.mId, [&](Record& aRecord) {
        if (aRecord.mState != BG_JOB_STATE_CONNECTING &&
            aRecord.mState != BG_JOB_STATE_TRANSFERRING) {
          return false;  // suspended or cancelled meanwhile
        }
        switch (outcome.mKind) {
          case Outcome::Done:
            aRecord.mState = BG_JOB_STATE_TRANSFERRED;
            aRecord.mCompleted = NowFileTime();
            aRecord.mErrorCode = S_OK;
            aRecord.mErrorContext = BG_ERROR_CONTEXT_NONE;
            notify = true;
            break;
          case Outcome::Transient:
          case Outcome::Fatal:
            aRecord.mState =
                outcome.mKind == Outcome::Fatal ? BG_JOB_STATE_ERROR : BG_JOB_STATE_TRANSIENT_ERROR;
            aRecord.mErrorCode = outcome.mCode;
            aRecord.mErrorContext = outcome.mContext;
            aRecord.mErrorCount += 1;
            aRecord.mErrorSince = NowSeconds();
            // A transient error is kept quiet because the job will be retried. The program hears
            // of fatal errors and, above, of completion.
            notify = outcome.mKind == Outcome::Fatal;
            break;
          case Outcome::Interrupted:
            // The run stopped although the record still says the job is moving, so it is queued
            // for another try.
            aRecord.mState = BG_JOB_STATE_QUEUED;
            break;
        }
        return true;
      });
      // Released after the final state is stored. The other way round, another process could find
      // the job still marked as transferring with its lock free and start it again.
      close(runLock);
      if (notify) NotifyProgram(*this, record.mId, outcome);
      // Look again from the top: priorities or states may have changed meanwhile.
      std::lock_guard<std::mutex> guard(mWakeMutex);
      // Makes the wait at the top return at once. When no candidate could be claimed this is not
      // reached, and the loop pauses for its usual interval.
      mWake = true;
      break;
    }
  }
}

// Holds the IDs only: each Next hands out fresh job objects, which read the record on every call.
class JobEnum final : public ComObject<IEnumBackgroundCopyJobs> {
 public:
  JobEnum(std::shared_ptr<const std::vector<GUID>> aIds, size_t aPosition)
      : mIds(std::move(aIds)), mPosition(aPosition) {}
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IEnumBackgroundCopyJobs)) {
      AddRef();
      *aObject = static_cast<IEnumBackgroundCopyJobs*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Next(ULONG aCount, IBackgroundCopyJob** aJobs, ULONG* aFetched) override {
    if (!aJobs) return E_POINTER;
    // Without aFetched the caller could not tell how many of several slots were filled, so null is
    // allowed for a single job only.
    if (!aFetched && aCount != 1) return E_INVALIDARG;
    ULONG fetched = 0;
    while (fetched < aCount && mPosition < mIds->size()) {
      aJobs[fetched++] = new Job((*mIds)[mPosition++]);
    }
    if (aFetched) *aFetched = fetched;
    return fetched == aCount ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG aCount) override {
    size_t left = mIds->size() - mPosition;
    // Stops at the end: with 5 ids, position 3 and a skip of 4 the position moves by 2 to 5 and
    // the answer is S_FALSE.
    mPosition += std::min<size_t>(aCount, left);
    return aCount <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    mPosition = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumBackgroundCopyJobs** aCopy) override {
    if (!aCopy) return E_POINTER;
    *aCopy = new JobEnum(mIds, mPosition);
    return S_OK;
  }
  HRESULT GetCount(ULONG* aCount) override {
    if (!aCount) return E_POINTER;
    *aCount = ULONG(mIds->size());
    return S_OK;
  }

 private:
  ~JobEnum() override = default;
  const std::shared_ptr<const std::vector<GUID>> mIds;
  size_t mPosition;
};

class Manager final : public ComObject<IBackgroundCopyManager> {
 public:
  HRESULT QueryInterface(REFIID aIid, void** aObject) override {
    if (!aObject) return E_POINTER;
    if (SameIid(aIid, kIID_IUnknown) || SameIid(aIid, IID_IBackgroundCopyManager)) {
      AddRef();
      *aObject = static_cast<IBackgroundCopyManager*>(this);
      return S_OK;
    }
    *aObject = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT CreateJob(LPCWSTR aDisplayName, BG_JOB_TYPE aType, GUID* aId,
                    IBackgroundCopyJob** aJob) override {
    if (!aDisplayName || !aId || !aJob) return E_INVALIDARG;
    if (aType != BG_JOB_TYPE_DOWNLOAD) return E_NOTIMPL;
    Record record;
    HRESULT hr = CoCreateGuid(&record.mId);
    if (FAILED(hr)) return hr;
    record.mName = Utf16ToHost(WideView(aDisplayName));
    record.mCreated = record.mModified = NowFileTime();
    record.mLastProgress = NowSeconds();
    // The record must exist before the job object is handed out, since the object holds just the
    // id. The job begins suspended and without a file, so the Kick below does not start it.
    Service::Get().Create(record);
    *aId = record.mId;
    *aJob = new Job(record.mId);
    Service::Get().Kick();
    return S_OK;
  }
  HRESULT GetJob(REFGUID aId, IBackgroundCopyJob** aJob) override {
    if (!aJob) return E_INVALIDARG;
    *aJob = nullptr;
    Record record;
    // Jobs that ended but whose record is still there, which happens between End and Forget, are
    // treated as not found.
    if (!Service::Get().Load(aId, record) ||
        (!Transferable(record.mState) && record.mState != BG_JOB_STATE_TRANSFERRED)) {
      return BG_E_NOT_FOUND;
    }
    *aJob = new Job(aId);
    // Starts the transfer thread if this process has none yet, so that jobs left by an earlier
    // process continue.
    Service::Get().Kick();
    return S_OK;
  }
  HRESULT EnumJobs(DWORD aFlags, IEnumBackgroundCopyJobs** aJobs) override {
    if (!aJobs) return E_POINTER;
    *aJobs = nullptr;
    // Unknown flags are a malformed request; the known one asks for other users' jobs, which is
    // refused on access grounds.
    if (aFlags & ~BG_JOB_ENUM_ALL_USERS) return E_INVALIDARG;
    if (aFlags & BG_JOB_ENUM_ALL_USERS) return E_ACCESSDENIED;
    // The jobs GetJob would find, oldest first.
    std::vector<std::pair<int64_t, GUID>> found;
    for (const GUID& id : Service::Get().ListJobs()) {
      Record record;
      if (Service::Get().Load(id, record) &&
          (Transferable(record.mState) || record.mState == BG_JOB_STATE_TRANSFERRED)) {
        found.emplace_back(record.mCreated, id);
      }
    }
    std::sort(found.begin(), found.end(), [](const auto& aA, const auto& aB) {
      if (aA.first != aB.first) return aA.first < aB.first;
      // Two jobs can have the same creation time. Comparing the ids as well gives them a fixed
      // order instead of one that depends on the directory listing.
      return memcmp(&aA.second, &aB.second, sizeof(GUID)) < 0;
    });
    auto ids = std::make_shared<std::vector<GUID>>();
    for (const auto& entry : found) ids->push_back(entry.second);
    *aJobs = new JobEnum(std::move(ids), 0);
    return S_OK;
  }
  HRESULT GetErrorDescription(HRESULT aCode, DWORD, LPWSTR* aText) override {
    if (!aText) return E_POINTER;
    const char* text = DescriptionOf(aCode);
    *aText = text ? TaskString(text) : nullptr;
    return text ? S_OK : E_INVALIDARG;
  }

 private:
  ~Manager() override = default;
};

}  // namespace

// Called by CoCreateInstance for CLSID_BackgroundCopyManager.
void SetSystemProxyResolver(SystemProxyResolver aResolver) { sSystemProxyResolver = aResolver; }

// The bypass list is consulted first, and an empty result means a direct connection. Without a
// bypass match, the first usable entry of the proxy list wins.
std::string OverrideProxyFor(const std::string& aProxyList, const std::string& aBypassList,
                             const std::string& aHost) {
  for (const std::string& entry : ListEntries(aBypassList)) {
    if (entry == "<local>") {
      // A host without a dot or colon is a plain local name such as "server"; the colon rules out
      // IPv6 addresses.
      if (aHost.find_first_of(".:") == std::string::npos) return "";
    } else if (entry[0] == '*') {
      // "*.example.com" matches hosts that end in ".example.com" but not "example.com" itself. A
      // lone "*" leaves an empty suffix, which matches every host.
      std::string_view suffix = std::string_view(entry).substr(1);
      if (aHost.size() >= suffix.size() &&
          EqualsNoCase(std::string_view(aHost).substr(aHost.size() - suffix.size()), suffix)) {
        return "";
      }
    } else if (EqualsNoCase(entry, aHost)) {
      return "";
    }
  }
  for (const std::string& entry : ListEntries(aProxyList)) {
    size_t equals = entry.find('=');
    // An entry without a scheme serves all of them. From "ftp=f:21;http=p:3128" the first entry is
    // passed over and the result is "p:3128".
    if (equals == std::string::npos) return entry;
    if (EqualsNoCase(std::string_view(entry).substr(0, equals), "http")) {
      return entry.substr(equals + 1);
    }
  }
  return "";
}

HRESULT CreateManager(REFIID aIid, void** aObject) {
  auto* manager = new Manager();
  HRESULT hr = manager->QueryInterface(aIid, aObject);
  // Drops the creator's reference. After a successful query the caller's reference keeps the
  // manager alive; after a failed one this deletes it.
  manager->Release();
  return hr;
}

}  // namespace winpal::bits
