/*
 * Turns COM's channel hook callbacks for outgoing calls into pairs of profiler markers.
 * InstallORPCMarkerHook either registers the hook at once or leaves an observer that registers it
 * at the first profiler start. From then on the hook stays registered, so AddMarker checks for
 * itself whether the profiler is active. Both ends of an interval take their name from
 * ORPCMarkerName, which hands out text that is never freed.
 */
#include "ipc/mscom/ORPCMarkerHook.h"

#include <string.h>

#include <map>
#include <mutex>

#include "ipc/glue/IPCProfilerHooks.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::mscom {

// {9DBE6B28-E5E7-4FDE-AF00-9404604E74DC}
const GUID kORPCMarkerExtension = {
    0x9dbe6b28, 0xe5e7, 0x4fde, {0xaf, 0x00, 0x94, 0x04, 0x60, 0x4e, 0x74, 0xdc}};

namespace {

// Builds an IID of COM's standard form from its first field: ComIid(0x131) is
// {00000131-0000-0000-C000-000000000046}, and ComIid(0) is IUnknown.
constexpr GUID ComIid(uint32_t aData1) {
  return {aData1, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}
// {1008C4A0-7613-11CF-9AF1-0020AF6E72F4}
const IID kIID_IChannelHook = {
    0x1008c4a0, 0x7613, 0x11cf, {0x9a, 0xf1, 0x00, 0x20, 0xaf, 0x6e, 0x72, 0xf4}};

// A byte comparison is exact because GUID has no padding (4 + 2 + 2 + 8 = 16 bytes).
bool SameGuid(REFGUID aLeft, REFGUID aRight) { return memcmp(&aLeft, &aRight, sizeof(GUID)) == 0; }

struct KnownInterface {
  GUID mIid;
  const char* mName;
};
const KnownInterface kKnownInterfaces[] = {
    {ComIid(0x00000000), "ORPC Call for IUnknown"},
    {ComIid(0x00000131), "ORPC Call for cross-apartment IUnknown"},
    {ComIid(0x00000134), "ORPC Call for cross-apartment object management"},
    {ComIid(0x00000136), "ORPC Call for out-of-process object instantiation"},
    {ComIid(0x00000143), "ORPC Call for cross-apartment IUnknown"},
};

// Orders by raw bytes, not by value: on little-endian Windows a first field of 0x100 sorts before
// 1. The map needs only a consistent order.
struct GuidLess {
  bool operator()(const GUID& aLeft, const GUID& aRight) const {
    return memcmp(&aLeft, &aRight, sizeof(GUID)) < 0;
  }
};

void AddMarker(REFIID aIid, ORPCMarkerPhase aPhase) {
  const IPC::IpcProfilerHooks& hooks = IPC::GetIpcProfilerHooks();
  if (!hooks.isActiveWithFeatures(0xFFFFFFFFu) || hooks.threadHoldsProfilerLock()) return;
  uint8_t phase = uint8_t(aPhase);
  hooks.addMarker(IPC::IpcMarkerRecord{ORPCMarkerName(aIid), kMSCOMCategoryPair,
                                       halvane::baseprofiler::profiler_current_thread_id(),
                                       TimeStamp::Now(), 0, &phase, 1});
}

// Installs the hook when the profiler starts, then stops listening.
class ProfilerStartObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override;

 private:
  ~ProfilerStartObserver() = default;
};
BQ_IMPL_ISUPPORTS(ProfilerStartObserver, bqIObserver)

void RegisterHook() {
  // The count starts at zero, so this reference keeps the hook alive during registration. If COM
  // took none, the Release below deletes it.
  auto* hook = new ORPCMarkerHook();
  hook->AddRef();
  // COM keeps its own reference; without a channel the hook is simply never called.
  (void)CoRegisterChannelHook(kORPCMarkerExtension, hook);
  hook->Release();
}

bqresult ProfilerStartObserver::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (strcmp(aTopic, "profiler-started") != 0) return BQ_OK;
  RegisterHook();
  // Staying registered would add a second hook at the next profiler start, and each call would
  // then be marked twice.
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    (void)service->RemoveObserver(this, "profiler-started");  // it was registered just so
  }
  return BQ_OK;
}

}  // namespace

const char* ORPCMarkerName(REFIID aIid) {
  for (const KnownInterface& known : kKnownInterfaces) {
    if (SameGuid(known.mIid, aIid)) return known.mName;
  }
  // Names of other interfaces are made once and kept, since markers hold them by pointer.
  static std::mutex sLock;
  // Allocated and never destroyed, so names outlast static destruction. Map nodes do not move on
  // insertion, so pointers handed out earlier stay valid.
  static auto* sNames = new std::map<GUID, std::string, GuidLess>();
  std::lock_guard<std::mutex> lock(sLock);
  auto found = sNames->find(aIid);
  if (found != sNames->end()) return found->second.c_str();
  // The registry form has 38 characters with its braces, plus the terminator. The returned length
  // counts the terminator, so the loop copies 38 of 39; the characters are ASCII and survive the
  // narrowing.
  char16_t registry[39];
  int length = StringFromGUID2(aIid, registry, 39);
  std::string name = "ORPC Call for IID ";
  for (int i = 0; i + 1 < length; ++i) name.push_back(char(registry[i]));
  return sNames->emplace(aIid, std::move(name)).first->second.c_str();
}

HRESULT ORPCMarkerHook::QueryInterface(REFIID aIid, void** aObject) {
  if (!aObject) return E_POINTER;
  if (SameGuid(aIid, ComIid(0)) || SameGuid(aIid, kIID_IChannelHook)) {
    AddRef();
    *aObject = static_cast<IChannelHook*>(this);
    return S_OK;
  }
  *aObject = nullptr;
  return E_NOINTERFACE;
}

ULONG ORPCMarkerHook::AddRef() { return ++mRefCnt; }

ULONG ORPCMarkerHook::Release() {
  // Kept in a local because the object may be gone by the return.
  ULONG count = --mRefCnt;
  if (!count) delete this;
  return count;
}

void ORPCMarkerHook::ClientGetSize(REFGUID aExtension, REFIID aIid, ULONG* aDataSize) {
  if (!SameGuid(aExtension, kORPCMarkerExtension)) return;
  if (BQ_IsMainThread()) AddMarker(aIid, ORPCMarkerPhase::IntervalStart);
  // Set on every thread, not just the main one: the hook is process-wide, and zero asks for no
  // extension data to travel with the call.
  if (aDataSize) *aDataSize = 0;
}

// The same thread and extension tests as in ClientGetSize keep starts and ends paired. The fault
// code is ignored, so a failed call closes its interval too.
void ORPCMarkerHook::ClientNotify(REFGUID aExtension, REFIID aIid, ULONG, void*, DWORD, HRESULT) {
  if (!BQ_IsMainThread() || !SameGuid(aExtension, kORPCMarkerExtension)) return;
  AddMarker(aIid, ORPCMarkerPhase::IntervalEnd);
}

void InstallORPCMarkerHook() {
  if (!VRE_IsParentProcess() || !BQ_IsMainThread()) return;
  if (IPC::GetIpcProfilerHooks().isActiveWithFeatures(0xFFFFFFFFu)) {
    RegisterHook();
    return;
  }
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  if (!service) return;
  RefPtr<ProfilerStartObserver> observer = new ProfilerStartObserver();
  (void)service->AddObserver(observer, "profiler-started", false);  // no observer, no markers
}

}  // namespace halvane::mscom
