// Named log modules and the process's log output. A call site keeps a LazyLogModuleHandle, tests
// the module's level and only then formats a line:
//
//   static halvane::LazyLogModuleHandle sLog("proxy");
//   HLV_LOG(sLog, halvane::LogLevel::Debug, "resolved %s", host);
//   HLV_LOG_FMT(sLog, halvane::LogLevel::Info, "{} entries", count);
//
// LogModuleManager::Init reads the module list and the output options from the command line and
// the environment once, early on the main thread; modules then live for the rest of the process.
#ifndef KELCOM_DIAGNOSTICS_LOGGING_H_
#define KELCOM_DIAGNOSTICS_LOGGING_H_

#include <fmt/format.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/base/bqError.h"
#include "platform/hlvglue/LogLevel.h"

namespace halvane {

namespace detail {
class LogState;
}  // namespace detail

class LogModule {
 public:
  const char* Name() const { return mName; }
  LogLevel Level() const { return LogLevel(mLevel.load(std::memory_order_relaxed)); }
  bool ShouldLog(LogLevel aLevel) const { return int32_t(Level()) >= int32_t(aLevel); }
  // Also tells the companion library's logger when the name is a "::" path of its own.
  void SetLevel(LogLevel aLevel);

 private:
  friend class detail::LogState;
  explicit LogModule(char* aName) : mName(aName) {}

  char* mName;  // owned, never freed: modules live as long as the process
  std::atomic<int32_t> mLevel{int32_t(LogLevel::Disabled)};
};

// One per call site: the module is looked up on first use and kept.
class LazyLogModuleHandle {
 public:
  constexpr explicit LazyLogModuleHandle(const char* aName) : mName(aName), mModule(nullptr) {}

  LogModule* get();
  LogModule* operator->() { return get(); }
  bool ShouldLog(LogLevel aLevel) { return get()->ShouldLog(aLevel); }

 private:
  const char* mName;
  std::atomic<LogModule*> mModule;
};

class LogModuleManager {
 public:
  // Creates and configures the process's manager; a second call does nothing.
  static void Init(int aArgc, char** aArgv);
  // The module of that exact name, created Disabled on first request; never null.
  static LogModule* GetModule(const char* aName);
  // Tells the companion library's logger the level of every "::" module configured so far, for a
  // logger that is installed after the modules were read.
  static void ForwardCompanionLevels();
  // Switches the output file; ignored when the file was given by the environment.
  static void SetLogFilePath(const char* aPath);
  // Copies the current path with its terminator; 0 (and nothing copied) when it does not fit.
  static size_t CopyLogFilePath(char* aBuffer, size_t aSize);
  // Whether the "jsstacks" option is on.
  static bool CaptureJSStacks();
  static void SetAddTimestamp(bool aOn);
  static void SetIsSync(bool aOn);
  static void SetCaptureProfilerStacks(bool aOn);
};

// Applies the "logging." preferences as they change; the preference observer calls it with the
// changed preference's name, and once for every existing one when it is registered.
class LoggingPrefObserver {
 public:
  static void ApplyLoggingPref(const char* aName);
  // Starts observing the "logging." preferences (defined with the observer in kelcom/services,
  // which links this library).
  static bqresult Register();
};

// Write one line for aModule; the caller has already tested the level.
void LogPrintf(LogModule* aModule, LogLevel aLevel, const char* aFormat, ...)
    __attribute__((format(printf, 3, 4)));
void LogPrintV(LogModule* aModule, LogLevel aLevel, const char* aFormat, va_list aArgs)
    __attribute__((format(printf, 3, 0)));

namespace detail {
void LogPrintFmtV(LogModule* aModule, LogLevel aLevel, fmt::string_view aFormat,
                  fmt::format_args aArgs);
}  // namespace detail

template <typename... Args>
void LogPrintFmt(LogModule* aModule, LogLevel aLevel, fmt::format_string<Args...> aFormat,
                 Args&&... aArgs) {
  detail::LogPrintFmtV(aModule, aLevel, aFormat, fmt::make_format_args(aArgs...));
}

// Writes aText as one line of the named module when its level allows it.
void LogTextToModule(const char* aName, LogLevel aLevel, const char* aText);

// printf-style formatting into a new block from malloc; the caller frees it. Null when
// formatting or allocation failed.
char* PrintfIntoHeapText(const char* aFormat, va_list aArgs) __attribute__((format(printf, 1, 0)));

}  // namespace halvane

#define HLV_LOG_TEST(handle, level) ((handle).ShouldLog(level))

#define HLV_LOG(handle, level, ...)                               \
  do {                                                            \
    if (HLV_LOG_TEST(handle, level)) {                            \
      ::halvane::LogPrintf((handle).get(), (level), __VA_ARGS__); \
    }                                                             \
  } while (0)

#define HLV_LOG_FMT(handle, level, ...)                             \
  do {                                                              \
    if (HLV_LOG_TEST(handle, level)) {                              \
      ::halvane::LogPrintFmt((handle).get(), (level), __VA_ARGS__); \
    }                                                               \
  } while (0)

#endif  // KELCOM_DIAGNOSTICS_LOGGING_H_
