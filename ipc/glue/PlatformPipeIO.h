// The IPC I/O thread's side of the platform pipe streams: their reads complete through the
// thread's completion port. Installed by the start-up with the rest of the neighbours.
#ifndef IPC_GLUE_PLATFORMPIPEIO_H_
#define IPC_GLUE_PLATFORMPIPEIO_H_

namespace halvane::ipc {

// Points the platform pipe streams at the IPC I/O thread of this process.
void InstallPlatformPipeIO();
void UninstallPlatformPipeIO();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PLATFORMPIPEIO_H_
