/*
 * Publishes named events to the Windows event tracing service while a trace session has the
 * provider enabled. A ProbeManager creates its probes with GetProbe, then StartRegistration hands
 * their GUIDs to the system, so the probes have to be made first. From then on ControlCallback
 * records the session in mActive and mLoggerHandle, and Probe::Trigger reads both through its
 * manager pointer. The manager holds counted references to its probes while they point back
 * uncounted, which avoids a reference cycle.
 */
#include "kelcom/build/PerfProbe.h"

#include <string.h>

#include "kelcom/containers/bqID.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/kernel32_handles.h"

namespace halvane::probes {

namespace {

LazyLogModuleHandle sProbeLog("SysProbe");

bqresult ResultOfTraceCall(ULONG aResult) {
  switch (aResult) {
    case ERROR_SUCCESS:
      return BQ_OK;
    case ERROR_INVALID_HANDLE:
      return BQ_ERROR_FAILURE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return BQ_ERROR_OUT_OF_MEMORY;
    case ERROR_INVALID_PARAMETER:
    case 186:  // ERROR_INVALID_FLAG_NUMBER
    case ERROR_MORE_DATA:
      return BQ_ERROR_ILLEGAL_VALUE;
    default:
      return BQ_ERROR_UNEXPECTED;
  }
}

}  // namespace

// The count starts at 0, so a new probe must be put into a RefPtr or AddRef'd before any Release.
uint32_t Probe::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

bqresult Probe::Trigger() {
  if (!mManager || !mManager->mActive) {
    return BQ_OK;
  }
  EVENT_TRACE_HEADER header = {};
  // The event is the bare header without data of its own, so Size covers just the structure and
  // the GUID alone tells a trace reader which probe fired.
  header.Size = sizeof(header);
  header.Type = 1;
  header.Level = 4;
  header.Version = 0;
  header.Guid = mGuid;
  header.UserTime = WNODE_FLAG_TRACED_GUID;  // the Flags field shares this slot
  const ULONG result = TraceEvent(mManager->mLoggerHandle, &header);
  HLV_LOG(sProbeLog, LogLevel::Debug, "Probes: Triggered %s, %s, %ld", mName.get(),
          result == ERROR_SUCCESS ? "success" : "failure", long(result));
  return ResultOfTraceCall(result);
}

ProbeManager::ProbeManager(const GUID& aApplicationGuid, const bqACString& aApplicationName)
    : mApplicationGuid(aApplicationGuid), mApplicationName(aApplicationName) {
  // The GUID's bytes are copied into a bqID only to format them for the log. Nothing is registered
  // until StartRegistration.
  bqID id;
  memcpy(&id, &aApplicationGuid, sizeof(id));
  bqID::BracedBuffer text;
  id.FormatBraced(text);
  HLV_LOG(sProbeLog, LogLevel::Debug, "ProbeManager::Init for application %s, %s",
          mApplicationName.get(), text);
}

ProbeManager::~ProbeManager() {
  if (mActive && mRegistrationHandle) {
    HLV_LOG(sProbeLog, LogLevel::Debug, "Probes: Stopping measures");
    // The provider goes either way; a refusal leaves nothing to do.
    (void)UnregisterTraceGuids(mRegistrationHandle);
    mLoggerHandle = 0;
  }
  // Callers may still hold probes after the manager has gone. With the pointer cleared, their
  // Trigger returns BQ_OK instead of reading a destroyed manager.
  for (uint32_t i = 0; i < mProbes.Length(); ++i) {
    mProbes[i]->mManager = nullptr;
  }
}

uint32_t ProbeManager::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

// Makes a new probe on each call, even for a GUID or name used before. The probe lives at least as
// long as the manager, whose list keeps a reference.
RefPtr<Probe> ProbeManager::GetProbe(const GUID& aEventGuid, const bqACString& aName) {
  RefPtr<Probe> probe = new Probe(aEventGuid, aName, this);
  mProbes.AppendElement(probe);
  return probe;
}

bqresult ProbeManager::StartRegistration() {
  bqTArray<TRACE_GUID_REGISTRATION> registrations;
  for (uint32_t i = 0; i < mProbes.Length(); ++i) {
    // The entry points at the GUID inside the probe, which stays put because mProbes holds the
    // probe, not a copy of it. Probes made after this loop are not part of the registration.
    registrations.AppendElement(TRACE_GUID_REGISTRATION{&mProbes[i]->mGuid, nullptr});
  }
  // Passing this as the context is what lets the static ControlCallback find its manager again.
  const ULONG result = RegisterTraceGuidsW(&ProbeManager::ControlCallback, this,
                                           &mApplicationGuid, registrations.Length(),
                                           registrations.Elements(), nullptr, nullptr,
                                           &mRegistrationHandle);
  return result == ERROR_SUCCESS ? BQ_OK : BQ_ERROR_UNEXPECTED;
}

ULONG ProbeManager::ControlCallback(ULONG aRequestCode, PVOID aContext, ULONG*, PVOID aBuffer) {
  auto* manager = static_cast<ProbeManager*>(aContext);
  switch (aRequestCode) {
    case WMI_DISABLE_EVENTS:
      manager->mActive = false;
      manager->mLoggerHandle = 0;
      HLV_LOG(sProbeLog, LogLevel::Debug, "Probes: ControlCallback deactivated");
      return ERROR_SUCCESS;
    case WMI_ENABLE_EVENTS: {
      manager->mActive = true;
      const TRACEHANDLE logger = GetTraceLoggerHandle(aBuffer);
      if (logger == 0) {
        const ULONG error = GetLastError();
        HLV_LOG(sProbeLog, LogLevel::Debug, "Probes: ControlCallback failed, %lu",
                (unsigned long)error);
        return error;
      }
      // The first session wins until events are disabled. If handle 5 is held, an activation with
      // 7 is ignored yet answered with success, and one with 5 stores the same value again; after
      // a disable the handle is 0 and 7 would be accepted.
      if (manager->mLoggerHandle && manager->mLoggerHandle != logger) {
        HLV_LOG(sProbeLog, LogLevel::Debug,
                "Probes: Can only handle one context at a time, ignoring activation");
        return ERROR_SUCCESS;
      }
      manager->mLoggerHandle = logger;
      HLV_LOG(sProbeLog, LogLevel::Debug, "Probes: ControlCallback activated");
      return ERROR_SUCCESS;
    }
    default:
      HLV_LOG(sProbeLog, LogLevel::Debug, "Probes: ControlCallback does not know what to do with %d",
              int(aRequestCode));
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace halvane::probes
