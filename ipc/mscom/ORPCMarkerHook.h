// Profiler markers for the COM calls that the browser's main thread makes to other apartments
// or processes: a channel hook that opens an interval when a call leaves and closes it when the
// answer arrives. InstallORPCMarkerHook runs once at browser start-up.
#ifndef IPC_MSCOM_ORPCMARKERHOOK_H_
#define IPC_MSCOM_ORPCMARKERHOOK_H_

#include <atomic>
#include <string>

#include "platform/win/ole32.h"

namespace halvane::mscom {

// The channel extension the hook answers for.
extern const GUID kORPCMarkerExtension;
// The marker category pair of COM call markers ("MSCOM").
inline constexpr uint32_t kMSCOMCategoryPair = 59;
// Payload byte of a COM call marker: where in its interval it stands.
enum class ORPCMarkerPhase : uint8_t { IntervalStart = 1, IntervalEnd = 2 };

// "ORPC Call for " and the interface's name: one of the known COM interfaces, else "IID " and
// the IID in registry form. The text lives as long as the process.
const char* ORPCMarkerName(REFIID aIid);

class ORPCMarkerHook final : public IChannelHook {
 public:
  ORPCMarkerHook() = default;
  HRESULT QueryInterface(REFIID aIid, void** aObject) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void ClientGetSize(REFGUID aExtension, REFIID aIid, ULONG* aDataSize) override;
  void ClientFillBuffer(REFGUID, REFIID, ULONG*, void*) override {}
  void ClientNotify(REFGUID aExtension, REFIID aIid, ULONG aDataSize, void* aDataBuffer,
                    DWORD aDataRep, HRESULT aFault) override;
  void ServerNotify(REFGUID, REFIID, ULONG, void*, DWORD) override {}
  void ServerGetSize(REFGUID, REFIID, HRESULT, ULONG*) override {}
  void ServerFillBuffer(REFGUID, REFIID, ULONG*, void*, HRESULT) override {}

 private:
  ~ORPCMarkerHook() = default;
  std::atomic<ULONG> mRefCnt{0};
};

// Browser process, main thread: installs the hook now when the profiler is active, else when
// "profiler-started" is observed.
void InstallORPCMarkerHook();

}  // namespace halvane::mscom

#endif  // IPC_MSCOM_ORPCMARKERHOOK_H_
