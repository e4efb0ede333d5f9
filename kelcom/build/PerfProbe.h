// Performance probes: an application registers as an event-trace provider, and an outside trace
// controller that enables it receives one event per Probe::Trigger. Triggers while no controller
// listens cost one check. Main thread; the control callback comes from the tracing service.
#ifndef KELCOM_BUILD_PERFPROBE_H_
#define KELCOM_BUILD_PERFPROBE_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/advapi32.h"

namespace halvane::probes {

class ProbeManager;

class Probe {
 public:
  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();
  // Writes the probe's event when a controller listens; 0 (and nothing written) otherwise.
  bqresult Trigger();

 private:
  friend class ProbeManager;
  Probe(const GUID& aGuid, const bqACString& aName, ProbeManager* aManager)
      : mGuid(aGuid), mName(aName), mManager(aManager) {}
  uint64_t mRefCnt = 0;
  GUID mGuid;
  bqCString mName;
  ProbeManager* mManager;
};

class ProbeManager {
 public:
  ProbeManager(const GUID& aApplicationGuid, const bqACString& aApplicationName);
  ~ProbeManager();
  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  // A new probe that the manager also holds.
  RefPtr<Probe> GetProbe(const GUID& aEventGuid, const bqACString& aName);
  // Registers the provider with its probes; BQ_ERROR_UNEXPECTED when the system refuses.
  bqresult StartRegistration();

  // The tracing service's control callback (request code, this, buffer).
  static ULONG ControlCallback(ULONG aRequestCode, PVOID aContext, ULONG* aBufferSize,
                               PVOID aBuffer);
  bool IsActiveForTesting() const { return mActive; }

 private:
  friend class Probe;
  uint64_t mRefCnt = 0;
  bool mActive = false;
  GUID mApplicationGuid;
  bqCString mApplicationName;
  bqTArray<RefPtr<Probe>> mProbes;
  TRACEHANDLE mLoggerHandle = 0;
  TRACEHANDLE mRegistrationHandle = 0;
};

}  // namespace halvane::probes

#endif  // KELCOM_BUILD_PERFPROBE_H_
