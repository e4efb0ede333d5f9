/*
 * Connects browser-side service actors to a running utility process and ties the life of the
 * file-dialog process to its users. The three BindToUtilityProcess methods differ only in the
 * start message they hand to BindServiceToUtilityProcess, which makes the channel and sends one
 * end across. ProcessProxy copies share one Contents, whose destruction shuts the file-dialog
 * process down.
 */
#include "ipc/glue/UtilityServiceActors.h"

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/diagnostics/Logging.h"

namespace halvane {

namespace {

LazyLogModuleHandle sFileDialogLog("FileDialog");

using StartService = bool (ipc::PUtilityProcessParent::*)(ipc::UntypedEndpoint&&);

// A new channel between this process and aParent's utility process: its utility end goes out
// with aStart, this process's end is bound to aActor on the current thread.
bqresult BindServiceToUtilityProcess(ipc::ToplevelProtocolBase* aActor,
                                     ipc::UtilityProcessParent* aParent, StartService aStart) {
  ipc::UntypedEndpoint parentEnd, childEnd;
  if (!ipc::CreateEndpoints(ipc::EndpointProcInfo::Current(), aParent->PeerProcInfo(), &parentEnd,
                            &childEnd)) {
    return BQ_ERROR_FAILURE;
  }
  // Sending comes before binding, so a failed send returns with aActor still unbound.
  if (!(aParent->*aStart)(std::move(childEnd))) return BQ_ERROR_FAILURE;
  (void)ipc::BindEndpoint(std::move(parentEnd), aActor, nullptr);
  return BQ_OK;
}

}  // namespace

namespace dom {

bqresult JSOracleParent::BindToUtilityProcess(ipc::UtilityProcessParent* aParent) {
  return BindServiceToUtilityProcess(this, aParent,
                                     &ipc::PUtilityProcessParent::SendStartJSOracleService);
}

bqresult WindowsUtilsParent::BindToUtilityProcess(ipc::UtilityProcessParent* aParent) {
  return BindServiceToUtilityProcess(this, aParent,
                                     &ipc::PUtilityProcessParent::SendStartWindowsUtilsService);
}

}  // namespace dom

namespace widget::filedialog {

bqresult WinFileDialogParent::BindToUtilityProcess(ipc::UtilityProcessParent* aParent) {
  return BindServiceToUtilityProcess(this, aParent,
                                     &ipc::PUtilityProcessParent::SendStartWinFileDialogService);
}

// The proxy takes over the caller's reference; copying it afterwards shares this one Contents and
// does not add another.
ProcessProxy::ProcessProxy(RefPtr<WinFileDialogParent>&& aActor)
    : mContents(std::make_shared<Contents>(std::move(aActor))) {}

void ProcessProxy::Contents::StopProcess() {
  HLV_LOG(sFileDialogLog, LogLevel::Debug,
          "%s: killing the WINDOWS_FILE_DIALOG process (no more live actors)", __func__);
  // Runs from the destructor of Contents, possibly when no manager is left; then there is nothing
  // to shut down.
  if (RefPtr<ipc::UtilityProcessManager> upm = ipc::UtilityProcessManager::GetIfExists()) {
    upm->CleanShutdown(ipc::SandboxingKind::WINDOWS_FILE_DIALOG);
  }
}

}  // namespace widget::filedialog

}  // namespace halvane
