// VRE_GetBootstrap and the bootstrap object's operations. Every operation but the first two only
// forwards to the engine function that does the work.
#include "toolkit/vre/BootstrapImpl.h"

#include <sqlite3.h>
#include <stddef.h>
#include <stdlib.h>

#include <new>

#include "kelcom/build/LateWriteCheck.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/sqlite3_wardlock.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/StartupNeighbours.h"
#include "toolkit/vre/StartupTimeline.h"
#include "toolkit/vre/VREMain.h"

namespace halvane {

namespace {

// Set on the first VRE_GetBootstrap call and never cleared, so a second call in the same process
// stops at the release assertion, even after Dispose.
bool sBootstrapInitialized = false;
// Counts constructions and is never lowered, so a second AutoSQLiteLifetime crashes even after the
// first was shut down.
int32_t sSQLiteInstances = 0;
// Starts as a failure code, so GetInitResult reports an error until the constructor has stored a
// real result.
int32_t sSQLiteResult = SQLITE_MISUSE;

void* SQLiteMalloc(int aSize) { return malloc(size_t(int64_t(aSize))); }
void SQLiteFree(void* aPtr) { free(aPtr); }
void* SQLiteRealloc(void* aPtr, int aSize) { return realloc(aPtr, size_t(int64_t(aSize))); }
int SQLiteSize(void* aPtr) { return int(hlv_malloc_usable_size(aPtr)); }
int SQLiteInit(void*) { return SQLITE_OK; }
void SQLiteShutdown(void*) {}

// The initialisers are positional and must follow the member order of sqlite3_mem_methods. The
// last member is the argument for the init and shutdown callbacks; it is null because neither
// reads it.
const sqlite3_mem_methods kSQLiteMemMethods = {
    &SQLiteMalloc,          &SQLiteFree, &SQLiteRealloc,  &SQLiteSize,
    &detail::SQLiteRoundup, &SQLiteInit, &SQLiteShutdown, nullptr};

// The object as the engine allocates it: the table, then the SQLite lifetime holder.
struct BootstrapObject {
  Bootstrap mBase;
  AutoSQLiteLifetime mSQLite;
};
static_assert(offsetof(BootstrapObject, mBase) == 0, "the launcher sees the table first");

// The cast relies on mBase being at offset 0. The object was built by placement new in
// malloc-style memory, so its destructor is called by hand and the block goes to free, not delete.
// AutoSQLiteLifetime declares no destructor, so SQLite would keep running if the callers did not
// shut it down first.
void FreeBootstrap(Bootstrap* aSelf) {
  BootstrapObject* object = reinterpret_cast<BootstrapObject*>(aSelf);
  object->~BootstrapObject();
  free(object);
}

void OpDestroy(Bootstrap* aSelf, int32_t aFree) {
  AutoSQLiteLifetime::Shutdown();
  if (aFree) FreeBootstrap(aSelf);
}

void OpDispose(Bootstrap* aSelf) {
  AutoSQLiteLifetime::Shutdown();
  FreeBootstrap(aSelf);
}

void OpInitRefcountLogging(Bootstrap*) { halvane::StartRefcountLogging(); }

void OpShutdownRefcountLogging(Bootstrap*) { halvane::StopRefcountLogging(); }

void OpRecordTimelineEvent(Bootstrap*, uint32_t aEvent, uint64_t aTimeStamp) {
  StartupMilestones::Set(aEvent, TimeStamp::FromRawTicks(aTimeStamp));
}

int32_t OpRunEngineMain(Bootstrap*, int32_t aArgc, char** aArgv,
                        const BootstrapSettings* aSettings) {
  return RunEngineMain(aArgc, aArgv, aSettings);
}

void OpEndLateWriteWatch(Bootstrap*) { LateWriteCheck::Disarm(); }

int32_t OpRunScriptShell(Bootstrap*, int32_t aArgc, char** aArgv, char** aEnvp,
                         ShellData* aShellData) {
  return vre::GetStartupNeighbours().runScriptShell(aArgc, aArgv, aEnvp, aShellData);
}

uint32_t OpInitChildProcess(Bootstrap*, int32_t aArgc, char** aArgv, ChildData* aChildData) {
  return uint32_t(VRE_InitChildProcess(aArgc, aArgv, aChildData));
}

const char* OpEnableSameExecutableChildren(Bootstrap*) { return EnableSameExecutableChildren(); }

// Several slots share one signature, such as Dispose and the two refcount logging operations, so
// swapping them would still compile and the launcher would call the wrong function.
const BootstrapOps kBootstrapOps = {
    &OpDestroy,
    &OpDispose,
    &OpInitRefcountLogging,
    &OpShutdownRefcountLogging,
    &OpRecordTimelineEvent,
    &OpRunEngineMain,
    &OpEndLateWriteWatch,
    &OpRunScriptShell,
    &OpInitChildProcess,
    &OpEnableSameExecutableChildren,
};

}  // namespace

namespace detail {
int SQLiteRoundup(int aSize) {
  // A size class of 4 bytes, for example, is reported as 8, while a class of 16 is passed on as
  // 16.
  size_t good = malloc_good_size(size_t(int64_t(aSize)));
  return good <= 8 ? 8 : int(good);
}
}  // namespace detail

AutoSQLiteLifetime::AutoSQLiteLifetime() {
  if (sSQLiteInstances++ != 0) HLV_CRASH("multiple instances of AutoSQLiteLifetime constructed!");
  // Both sqlite3_config calls must precede sqlite3_initialize, because SQLite refuses these
  // options once it is running. Each later stage runs only while the result is SQLITE_OK, so the
  // first recorded failure is the one kept.
  sSQLiteResult = sqlite3_config(SQLITE_CONFIG_MALLOC, &kSQLiteMemMethods);
  if (sSQLiteResult == SQLITE_OK) {
    // Page-cache memory would come from a fixed pool outside the engine allocator.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sSQLiteResult = sqlite3_initialize();
  }
  if (sSQLiteResult == SQLITE_OK) {
    // The system's SQLite cannot register the security-services library's layers and carray
    // itself, so that happens here, once SQLite is up.
    sSQLiteResult = wardlock3_RegisterSQLiteExtras();
  }
}

void AutoSQLiteLifetime::Shutdown() { sSQLiteResult = sqlite3_shutdown(); }

int32_t AutoSQLiteLifetime::GetInitResult() { return sSQLiteResult; }

int32_t RunEngineMain(int32_t aArgc, char** aArgv, const BootstrapSettings* aSettings) {
  int result;
  {
    // The inner block keeps main alive through the two shutdown calls and destroys it before the
    // function returns, which is why result is declared outside.
    VREMain main;
    result = main.VRE_main(aArgc, aArgv, *aSettings);
    vre::GetStartupNeighbours().recordShutdownEnd();
    BackgroundTasks::Shutdown();
  }
  return result;
}

}  // namespace halvane

extern "C" void VRE_GetBootstrap(Bootstrap** aBootstrap) {
  using namespace halvane;
  HLV_RELEASE_ASSERT(!sBootstrapInitialized);
  sBootstrapInitialized = true;

  void* memory = hlv_xmalloc(sizeof(BootstrapObject));
  auto* object = new (memory) BootstrapObject{{&kBootstrapOps}, AutoSQLiteLifetime()};
  // The old value is read before it is replaced, so the caller must pass in null or a live object,
  // not an uninitialised pointer. An earlier object is disposed of through its own table.
  Bootstrap* previous = *aBootstrap;
  *aBootstrap = &object->mBase;
  if (previous) previous->ops->Dispose(previous);
}
