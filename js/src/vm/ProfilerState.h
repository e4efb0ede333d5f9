// What the engine gives a sampling profiler: profile strings naming scripts ("f (a.js:3:10)"),
// a frame on the thread's profiling stack for every script entered while profiling is on, and the
// set of script sources that ran since profiling was last switched, which the sampler reads under
// a reader count while the script thread may add to it.
//
// One RuntimeProfilerState per runtime; one ContextProfilerState per context, naming the thread's
// profiling stack.
#ifndef JS_SRC_VM_PROFILERSTATE_H_
#define JS_SRC_VM_PROFILERSTATE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "platform/hlvglue/Locks.h"

struct JSContext;

namespace js {

class BaseScript;
class ProfilingStack;
class ScriptSource;

// A source the profiler may show, with copies of its name that the caller owns.
struct ProfiledSourceEntry {
  enum class Kind : uint8_t { Unavailable, Retrievable };
  char* fileName = nullptr;
  size_t fileNameLength = 0;
  uint64_t sourceId = 0;
  uint32_t startLine = 0;
  Kind kind = Kind::Unavailable;
};

// Frees the copies held by the entries.
struct ProfiledSourceList {
  ProfiledSourceList() = default;
  ProfiledSourceList(ProfiledSourceList&& aOther) = default;
  ~ProfiledSourceList();
  EngineVector<ProfiledSourceEntry> entries;
};

class RuntimeProfilerState {
 public:
  RuntimeProfilerState() = default;
  ~RuntimeProfilerState();
  RuntimeProfilerState(const RuntimeProfilerState&) = delete;
  RuntimeProfilerState& operator=(const RuntimeProfilerState&) = delete;

  // The cached profile string of aScript, built on first use; null after reporting out of memory.
  const char* profileString(JSContext* aCx, BaseScript* aScript);
  // Switches profiling; the profiled-source set is emptied at every switch.
  void setEnabled(bool aEnabled);
  bool enabled() const { return mEnabled != 0; }

  // Adds aSource to the set (while profiling is on), waiting until no reader is active. False
  // when the set cannot grow.
  [[nodiscard]] bool addProfiledSource(ScriptSource* aSource);
  // The sources that ran since the last switch. Safe from another thread: the set is read
  // under the reader count, without the lock.
  ProfiledSourceList profiledSources();
  size_t profiledSourceCountForTesting();
  size_t profileStringCountForTesting() const { return mProfileStrings.Count(); }

 private:
  void clearProfiledSources();

  halvane::detail::MutexImpl mLock;
  halvane::detail::ConditionVariableImpl mReadersGone;
  EngineHashSet<ScriptSource*> mProfiledSources;
  uint32_t mReaderCount = 0;
  uint32_t mEnabled = 0;
  // Profile strings by script; they live until the state goes.
  EngineHashMap<BaseScript*, char*> mProfileStrings;
};

// The profile string of aScript, allocated with js_malloc: "name (file:line:column)" for a
// named function, "file:line:column" for other functions and eval code, the file alone for
// other scripts; a missing file reads "(null)" and a file name is cut to 200 bytes. Null when
// the allocation fails.
char* BuildProfileString(BaseScript* aScript);

class ContextProfilerState {
 public:
  explicit ContextProfilerState(RuntimeProfilerState* aRuntime) : mRuntime(aRuntime) {}

  void setProfilingStack(ProfilingStack* aStack);
  void enableProfiling(bool aEnabled);
  ProfilingStack* profilingStack() const { return mStack; }
  // Null while the runtime's profiling is off.
  ProfilingStack* enabledProfilingStack() const { return mEnabledStack; }

  // Pushes the frame of aScript; false after reporting out of memory (nothing pushed).
  [[nodiscard]] bool enterScript(JSContext* aCx, BaseScript* aScript);
  void exitScript();

 private:
  RuntimeProfilerState* mRuntime;
  ProfilingStack* mStack = nullptr;
  ProfilingStack* mEnabledStack = nullptr;
};

}  // namespace js

#endif  // JS_SRC_VM_PROFILERSTATE_H_
