// The bootstrap object: the one thing the engine library hands to the launcher, which drives every
// process through it. The launcher and the engine are built separately, so everything here is a
// plain C layout of pointers and fixed-width integers that both sides read the same way; the
// launcher calls the operations by their position in the table.
//
//   Bootstrap* bootstrap = nullptr;
//   getBootstrap(&bootstrap);                    // VRE_GetBootstrap, taken by name
//   bootstrap->ops->InitRefcountLogging(bootstrap);
//   int exitCode = bootstrap->ops->RunEngineMain(bootstrap, argc, argv, &settings);
//   bootstrap->ops->Dispose(bootstrap);
#ifndef TOOLKIT_VRE_BOOTSTRAP_H_
#define TOOLKIT_VRE_BOOTSTRAP_H_

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The application data a launcher may compile in instead of naming an "application.ini": the
// string fields and flags of the engine's application-data record, without its directories.
// Every string is null-terminated 8-bit text or null ("not given").
struct StaticEngineAppData {
  const char* vendor;
  const char* name;
  const char* remotingName;
  const char* version;
  const char* buildID;
  const char* ID;
  const char* copyright;
  uint32_t flags;
  const char* minVersion;
  const char* maxVersion;
  const char* crashServerURL;
  const char* profile;
  const char* UAName;
  const char* sourceURL;
  const char* updateURL;
};
static_assert(offsetof(StaticEngineAppData, flags) == 56, "flags follows the seven strings");
static_assert(sizeof(StaticEngineAppData) == 120, "StaticEngineAppData layout is fixed");

// What the launcher hands to the run-the-application operation.
struct BootstrapSettings {
  // The launcher's sandbox broker services, or null.
  void* brokerServices;
  // Compiled-in application data, or null.
  const StaticEngineAppData* compiledAppData;
  // Without compiledAppData: the "application.ini" to read. With it: the application directory,
  // relative to the engine directory.
  const char* appDataPath;
};
static_assert(sizeof(BootstrapSettings) == 24, "BootstrapSettings layout is fixed");

// A log function the sandbox target calls for each violation: kind, function name, context (or
// null), whether a stack is wanted, frames to skip.
typedef void (*SandboxLogFunction)(const char* aKind, const char* aFunction, const char* aContext,
                                   int32_t aWantStack, uint32_t aFramesToSkip);

// What the launcher hands to the run-a-child-process operation.
struct ChildData {
  // The sandbox kit's target services, or null.
  void* sandboxTargetServices;
  // A launcher function that takes the engine's sandbox log function, or null.
  void (*provideLogFunction)(SandboxLogFunction aLogFunction);
};
static_assert(sizeof(ChildData) == 16, "ChildData layout is fixed");

// The script shell's extra data; nothing is carried in it yet.
struct ShellData {
  void* reserved;
};

struct Bootstrap;

// The operations, in their fixed slot order. Each takes the object it was read from.
struct BootstrapOps {
  // Shuts SQLite down and, when aFree is non-zero, frees the object.
  void (*Destroy)(Bootstrap* aSelf, int32_t aFree);
  // Shuts SQLite down and frees the object.
  void (*Dispose)(Bootstrap* aSelf);
  void (*InitRefcountLogging)(Bootstrap* aSelf);
  void (*ShutdownRefcountLogging)(Bootstrap* aSelf);
  // Stores a start-up timeline stamp (a raw TimeStamp tick value) for an event number.
  void (*RecordTimelineEvent)(Bootstrap* aSelf, uint32_t aEvent, uint64_t aTimeStamp);
  // Runs the browser process; returns its exit code.
  int32_t (*RunEngineMain)(Bootstrap* aSelf, int32_t aArgc, char** aArgv,
                           const BootstrapSettings* aSettings);
  void (*EndLateWriteWatch)(Bootstrap* aSelf);
  // Runs the script shell; returns its exit code.
  int32_t (*RunScriptShell)(Bootstrap* aSelf, int32_t aArgc, char** aArgv, char** aEnvp,
                            ShellData* aShellData);
  // Runs a child process's main loop; returns a result code (0 is success).
  uint32_t (*InitChildProcess)(Bootstrap* aSelf, int32_t aArgc, char** aArgv,
                               ChildData* aChildData);
  // Lets children start from the running program unless "HLV_SEPARATE_CHILD_PROCESS" is set;
  // returns that variable's value (null when it is not set).
  const char* (*EnableSameExecutableChildren)(Bootstrap* aSelf);
};
static_assert(sizeof(BootstrapOps) == 10 * sizeof(void*), "ten operations, nothing between");

// The object starts with its table; what follows belongs to the engine.
struct Bootstrap {
  const BootstrapOps* ops;
};

// The engine's one export, taken by name from the library.
typedef void (*GetBootstrapFunc)(Bootstrap** aOut);
#define VRE_GET_BOOTSTRAP_NAME "VRE_GetBootstrap"

}  // extern "C"

#endif  // TOOLKIT_VRE_BOOTSTRAP_H_
