// "@halvane/utility-process-test;1": the test harness's way to start and stop utility processes,
// wait for a child process to die and trigger test telemetry. Browser process, main thread.
//
// Until the script bridge and DOM promises exist, a script context is any non-null object
// standing for the caller's global, and the promise handed back is the engine's own: resolved
// with the process id (0 for undefined), rejected with a bqresult.
#ifndef IPC_GLUE_UTILITYPROCESSTESTCOMPONENT_H_
#define IPC_GLUE_UTILITYPROCESSTESTCOMPONENT_H_

#include <optional>
#include <vector>

#include "ipc/glue/UtilityActorName.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

using UtilityTestPromise = halvane::HlvPromise<int32_t, bqresult, false>;

class bqIUtilityProcessTest : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3c66e251, 0x6123, 0x4a50, {0x89, 0x0a, 0x24, 0xaa, 0x55, 0xb8, 0x1a, 0x9d}})
  virtual bqresult StartProcess(const std::vector<bqCString>& aActorsToRegister,
                                bqISupports* aContext, UtilityTestPromise** aResult) = 0;
  virtual bqresult UntilChildProcessDead(uint32_t aPid, bqISupports* aContext,
                                         UtilityTestPromise** aResult) = 0;
  virtual bqresult NoteIntentionalCrash(uint32_t aPid) = 0;
  virtual bqresult StopProcess(const char* aActorName) = 0;
  virtual bqresult TestTelemetryProbes() = 0;

 protected:
  ~bqIUtilityProcessTest() = default;
};

namespace halvane::ipc {

class UtilityProcessTest final : public bqIUtilityProcessTest {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  UtilityProcessTest() = default;
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult StartProcess(const std::vector<bqCString>& aActorsToRegister, bqISupports* aContext,
                        UtilityTestPromise** aResult) override;
  bqresult UntilChildProcessDead(uint32_t aPid, bqISupports* aContext,
                                 UtilityTestPromise** aResult) override;
  bqresult NoteIntentionalCrash(uint32_t aPid) override;
  bqresult StopProcess(const char* aActorName) override;
  bqresult TestTelemetryProbes() override;

  // The first kind with a process (and, with a name, that name recorded); 5 when none.
  static uint64_t GetSandboxingKindFromActor(std::optional<UtilityActorName> aName);

 private:
  ~UtilityProcessTest() = default;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSTESTCOMPONENT_H_
