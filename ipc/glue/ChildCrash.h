// Crash reports of child processes. In the parent, the actor that represents a child keeps a
// ChildCrashHolder (also known as MaydayHost) from the child's first message on; when the child
// ends abnormally the holder takes its minidump, merges the child's annotations, adds the
// process type and start time, writes them beside the dump, counts the crash and hands it to the
// crash service. In the child, the ChildCrashAgent singleton exists while crash reporting is set
// up. A child on this host writes no dump of its own, so no report is made for it.
#ifndef IPC_GLUE_CHILDCRASH_H_
#define IPC_GLUE_CHILDCRASH_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::ipc {

class ChildCrashHolder {
 public:
  ChildCrashHolder(int32_t aProcessType, int32_t aChildId, uint32_t aThreadId);

  void AddAnnotation(uint32_t aAnnotation, bool aValue);
  void AddAnnotation(uint32_t aAnnotation, const std::string& aValue);
  // False when the child left no minidump; the crash service is then not called.
  bool GenerateCrashReport();
  void FinalizeCrashReport();
  // Only a finalized report with a dump is deleted.
  void DeleteCrashReport();
  // Counts the crash and hands it to the crash service, on the main thread (other threads wait
  // until it ran there). Unit-test children and the parent are counted only.
  static void NotifyCrashService(int32_t aProcessType, int32_t aCrashType,
                                 const std::u16string& aDumpId);

  const std::string& Annotation(uint32_t aAnnotation) const { return mAnnotations[aAnnotation]; }
  const std::u16string& DumpId() const { return mDumpId; }
  bool IsFinalized() const { return mFinalized; }
  int64_t StartTime() const { return mStartTime; }

 private:
  int32_t mProcessType;
  int32_t mChildId;
  uint32_t mThreadId;
  int64_t mStartTime;
  std::vector<std::string> mAnnotations;
  std::u16string mDumpId;
  bool mFinalized = false;
};

// The parent-side holder under the name the utility processes use.
using MaydayHost = ChildCrashHolder;

class ChildCrashAgent {
 public:
  static void InitSingleton();
  static void DestroySingleton();
  static bool HasSingleton();
  // The calling thread's id, as a child sends it with its first message.
  static uint32_t CurrentThreadId();

  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

 private:
  ChildCrashAgent() = default;
  ~ChildCrashAgent() = default;
  std::atomic<uint32_t> mRefCnt{0};
};

// The telemetry label of a child crash of the type ("" past the table).
const char* ChildCrashLabel(int32_t aProcessType);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_CHILDCRASH_H_
