// The late-write check: once armed during shutdown, every write the I/O interposer reports gets a
// report file in the profile directory holding the writer's stack. The report is named by the
// SHA-1 of its content, so one stack gives one file however often it writes. Threads doing their
// own diagnostic I/O suppress stack capture around it. DebugFileRegistry holds the handles that
// diagnostic writers declare as their own output.
#ifndef KELCOM_BUILD_LATEWRITECHECK_H_
#define KELCOM_BUILD_LATEWRITECHECK_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/build/IOInterposer.h"

namespace halvane {

// A captured stack as modules and (module index, offset) frames.
struct ProcessedStack {
  struct Module {
    std::string mBreakpadId;
    std::u16string mName;
  };
  struct Frame {
    uint16_t mModIndex;
    uint32_t mOffset;
  };
  std::vector<Module> mModules;
  std::vector<Frame> mFrames;
};

struct LateWriteHooks {
  // Whether telemetry records (its extended recording switch).
  bool (*canRecord)();
  // Turns return addresses into modules and frames (telemetry's stack processor).
  void (*processStack)(const std::vector<uintptr_t>& aPCs, ProcessedStack* aStack);
};
Seam<LateWriteHooks>& LateWriteSeam();
inline const LateWriteHooks& GetLateWriteHooks() { return LateWriteSeam().Get(); }

namespace LateWriteCheck {
// Takes the profile directory from the directory service; without one nothing is prepared.
void Prepare();
// Registers the check for writes (OpWrite | OpFSync) / unregisters it (every I/O bit).
void Arm();
void Disarm();
// Prepares with aProfilePath (a Windows path) instead of the directory service's (tests).
void PrepareForTesting(const char16_t* aProfilePath);
// Drops the prepared check (tests).
void ResetForTesting();
// The observer itself (tests report through the interposer to it).
IOObserver* ObserverForTesting();
}  // namespace LateWriteCheck

// While a thread's count is above zero the late-write check captures nothing on it.
void SuppressStackCapture();
void ResumeStackCapture();

namespace DebugFileRegistry {
void AddHandle(uint64_t aHandle);
void RemoveHandle(uint64_t aHandle);
// C runtime descriptors (-1 and -2 are ignored) and streams (standard output and error are
// never registered; RemoveStream flushes first).
void AddDescriptor(int aFd);
void RemoveDescriptor(int aFd);
void AddStream(FILE* aStream);
void RemoveStream(FILE* aStream);
bool ContainsForTesting(uint64_t aHandle);
uint64_t CountForTesting();
}  // namespace DebugFileRegistry

}  // namespace halvane

#endif  // KELCOM_BUILD_LATEWRITECHECK_H_
