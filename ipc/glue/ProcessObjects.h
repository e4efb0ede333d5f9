// The IPC layer's process-wide objects as component-model start-up and shutdown make and remove
// them: the at-exit manager, the main thread's message loop and the process command line. Each
// remove call undoes only what its make call made. Main thread only.
#ifndef IPC_GLUE_PROCESSOBJECTS_H_
#define IPC_GLUE_PROCESSOBJECTS_H_

namespace halvane::ipc {

void CreateAtExitManagerIfMissing();
void DestroyAtExitManager();
// A kIpcParentLoop loop named "Ostrel" with hang time-outs of 128 and 8192 ms when the thread has
// no loop; a child's main loop already there is renamed "Ostrel_Child" with the same time-outs.
void SetUpMainMessageLoop();
void DeleteMainMessageLoop();
bool HasCommandLine();
void InitCommandLine();
void TerminateCommandLine();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PROCESSOBJECTS_H_
