// The process's COM runtime: kept alive on the main thread for as long as the engine main runs,
// it initialises COM there with the apartment the process needs and, once per process, sets the
// process-wide COM security and options.
#ifndef IPC_MSCOM_PROCESSRUNTIME_H_
#define IPC_MSCOM_PROCESSRUNTIME_H_

#include "ipc/mscom/MTA.h"
#include "platform/hlvglue/MscomInit.h"
#include "platform/win/ole32.h"

namespace halvane::mscom {

class ProcessRuntime final {
 public:
  enum class ProcessCategory { Browser = 0, Child = 1 };

  // The category of the running process: Browser in the parent, Child elsewhere.
  ProcessRuntime();
  explicit ProcessRuntime(ProcessCategory aCategory);
  ~ProcessRuntime();
  ProcessRuntime(const ProcessRuntime&) = delete;
  ProcessRuntime& operator=(const ProcessRuntime&) = delete;

  // S_OK once COM security and the global options are in place; otherwise the first failure.
  HRESULT GetHResult() const { return mInitResult; }
  // What the constructor's CoInitializeEx answered (CO_E_NOTINITIALIZED when it was not called).
  HRESULT GetApartmentResult() const { return mApartmentResult; }
  // The flags the constructor gave CoInitializeEx (meaningful when it called it).
  DWORD GetApartmentFlags() const { return mApartmentFlags; }

 private:
  void InitInApartment();
  void InitUsingPersistentMTAThread(HANDLE aCurrentThreadToken);
  static HRESULT SecureProcess(ProcessCategory aCategory);

  HRESULT mInitResult = CO_E_NOTINITIALIZED;
  ProcessCategory mCategory;
  HRESULT mApartmentResult = CO_E_NOTINITIALIZED;
  DWORD mApartmentFlags = COINIT_APARTMENTTHREADED;
};

namespace detail {
// The process's progress through the one-time COM set-up (tests read it).
ProcessInitState CurrentProcessInitState();
}  // namespace detail

}  // namespace halvane::mscom

#endif  // IPC_MSCOM_PROCESSRUNTIME_H_
