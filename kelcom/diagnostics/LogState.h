// The inside of the log module manager, for the manager itself and for tests that configure a
// private instance: the command-line and module-list parsers, file-name expansion, trimming of
// appended files, and the state that one process's logging keeps.
#ifndef KELCOM_DIAGNOSTICS_LOGSTATE_H_
#define KELCOM_DIAGNOSTICS_LOGSTATE_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <utility>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::detail {

constexpr uint32_t kRotateFilesNumber = 4;
constexpr size_t kLogLineBufferSize = 1024;
constexpr size_t kLogFilePathBufferSize = 2048;

// Hands each "-HLV_LOG" / "-HLV_LOG_FILE" setting of the command line (after the program name)
// to aConsumer as a malloc'ed "NAME=value" text that the consumer then owns.
void ScanLoggingArguments(int aArgc, char** aArgv,
                          void (*aConsumer)(char* aSetting, void* aClosure), void* aClosure);

// Parses "name[:level]" items separated by ',' and ' ', stopping where no name can be read.
// An item without a number has level Error and raw value 0.
void ParseLogModuleList(const char* aList,
                        void (*aConsumer)(const char* aName, size_t aNameLength, LogLevel aLevel,
                                          int32_t aRawValue, void* aClosure),
                        void* aClosure);

// Expands "%PID" (with "-main." or "-child.") and adds ".hlv_log" when missing; the result is cut
// at kLogFilePathBufferSize - 1 characters.
void ExpandLogFilePath(const char* aName, bool aIsParent, unsigned long aPid,
                       char (&aResult)[kLogFilePathBufferSize]);

// Keeps only the last aKeepBytes of the file (whole lines where they fit in a piece). False when
// the file was left as it was because of a failure.
bool TrimFileToTail(const char* aPath, uint32_t aKeepBytes);

struct LogFile {
  FILE* mFile;
  uint32_t mFileNum;
  LogFile* mNextToRelease = nullptr;
};

class LogModuleEntry {
 public:
  using KeyType = const char*;
  using KeyTypePointer = const char*;

  explicit LogModuleEntry(const char* aKey);
  LogModuleEntry(LogModuleEntry&& aOther) noexcept;
  ~LogModuleEntry();

  KeyType GetKey() const { return mName; }
  bool KeyEquals(KeyTypePointer aKey) const;
  static KeyTypePointer KeyToPointer(KeyType aKey) { return aKey; }
  static uint32_t HashKey(KeyTypePointer aKey);

  char* mName;
  LogModule* mModule = nullptr;
};

class LogState {
 public:
  LogState();
  // Only private instances (tests) are destroyed; the process's own lives until exit.
  ~LogState();
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;

  // Reads the command line and the environment (through the diagnostics runtime).
  void Configure(int aArgc, char** aArgv);

  LogModule* GetModule(const char* aName);
  // The modules whose names hold "::", with their levels, for the companion library's logger.
  void CollectCompanionModules(bqTArray<std::pair<LogModule*, LogLevel>>& aModules);

  void SetLogFilePath(const char* aPath);
  // Applies one "logging." preference: a module's level, or one of the "logging.config." ones.
  void ApplyLoggingPref(const char* aName);
  size_t CopyLogFilePath(char* aBuffer, size_t aSize) const;

  void PrintLine(const char* aName, LogLevel aLevel, const char* aFormat, va_list aArgs)
      __attribute__((format(printf, 4, 0)));
  void PrintFmtLine(const char* aName, LogLevel aLevel, fmt::string_view aFormat,
                    fmt::format_args aArgs);
  void WriteLine(const char* aName, LogLevel aLevel, const char* aPrefix, const char* aMessage,
                 size_t aLength);

  bool AddTimestamp() const { return mAddTimestamp.load(std::memory_order_relaxed); }
  void SetAddTimestamp(bool aOn) { mAddTimestamp.store(aOn, std::memory_order_relaxed); }
  void SetIsSync(bool aOn) { mIsSync.store(aOn, std::memory_order_relaxed); }
  void SetCaptureProfilerStacks(bool aOn) {
    mCaptureProfilerStacks.store(aOn, std::memory_order_relaxed);
  }
  bool IsSync() const { return mIsSync.load(std::memory_order_relaxed); }
  bool IsRaw() const { return mIsRaw; }
  bool CaptureJSStacks() const { return mCaptureJSStacks; }
  bool CaptureProfilerStacks() const {
    return mCaptureProfilerStacks.load(std::memory_order_relaxed);
  }
  int32_t RotateLimit() const { return mRotate; }
  bool SetFromEnvironment() const { return mSetFromEnv; }

 private:
  struct Options;
  static void ApplyLogOption(const char* aName, size_t aNameLength, LogLevel aLevel,
                             int32_t aRawValue, void* aClosure);
  LogModule* GetModuleWithLock(const char* aName);
  LogFile* OpenFile(bool aShouldAppend, uint32_t aFileNum, uint32_t aMaxSize);
  void PushToRelease(LogFile* aFile);
  void ReleaseFiles(LogFile* aList);

  MutexImpl mModulesLock;  // guards mModules
  bqTHashtable<LogModuleEntry> mModules;

  std::atomic<uint32_t> mPrintEntryCount{0};
  std::atomic<LogFile*> mOutFile{nullptr};
  std::atomic<LogFile*> mToReleaseFile{nullptr};
  std::atomic<uint32_t> mOutFileNum{0};
  char mOutFilePath[kLogFilePathBufferSize] = {};
  const void* mMainThread;

  bool mSetFromEnv = false;
  std::atomic<bool> mAddTimestamp{false};
  std::atomic<bool> mCaptureProfilerStacks{false};
  std::atomic<bool> mIsSync{false};
  bool mCaptureJSStacks = false;
  bool mIsRaw = false;
  int32_t mRotate = 0;
};

}  // namespace halvane::detail

#endif  // KELCOM_DIAGNOSTICS_LOGSTATE_H_
