// The browser-side actors of the services that run in utility processes besides the media
// service: the JS oracle, the Windows utilities and out-of-process file dialogs, each bound into
// its kind's process by UtilityProcessManager::StartUtility; and the utility-side ends of the
// Windows utilities and file dialogs. Their protocols carry no messages yet: what they serve comes
// with the code that owns them.
#ifndef IPC_GLUE_UTILITYSERVICEACTORS_H_
#define IPC_GLUE_UTILITYSERVICEACTORS_H_

#include <memory>

#include "ipc/generated/PJSOracleParent.h"
#include "ipc/generated/PWinFileDialogChild.h"
#include "ipc/generated/PWinFileDialogParent.h"
#include "ipc/generated/PWindowsUtilsChild.h"
#include "ipc/generated/PWindowsUtilsParent.h"
#include "ipc/glue/UtilityProcessManager.h"

namespace halvane::dom {

class JSOracleParent final : public ipc::UtilityBindable<PJSOracleParent> {
 public:
  bqresult BindToUtilityProcess(ipc::UtilityProcessParent* aParent) override;
  ipc::UtilityActorName GetActorName() const override { return ipc::UtilityActorName::JSOracle; }

 private:
  ~JSOracleParent() override = default;
};

class WindowsUtilsParent final : public ipc::UtilityBindable<PWindowsUtilsParent> {
 public:
  bqresult BindToUtilityProcess(ipc::UtilityProcessParent* aParent) override;
  ipc::UtilityActorName GetActorName() const override {
    return ipc::UtilityActorName::WindowsUtils;
  }

 private:
  ~WindowsUtilsParent() override = default;
};

class WindowsUtilsChild final : public PWindowsUtilsChild {
 public:
  WindowsUtilsChild() = default;

 private:
  ~WindowsUtilsChild() override = default;
};

}  // namespace halvane::dom

namespace halvane::widget::filedialog {

class WinFileDialogParent final : public ipc::UtilityBindable<PWinFileDialogParent> {
 public:
  bqresult BindToUtilityProcess(ipc::UtilityProcessParent* aParent) override;
  ipc::UtilityActorName GetActorName() const override {
    return ipc::UtilityActorName::WindowsFileDialog;
  }

 private:
  ~WinFileDialogParent() override = default;
};

class WinFileDialogChild final : public PWinFileDialogChild {
 public:
  WinFileDialogChild() = default;

 private:
  ~WinFileDialogChild() override = default;
};

// Shares one file-dialog actor among its copies; when the last copy goes, the file-dialog
// process is shut down.
class ProcessProxy {
 public:
  explicit ProcessProxy(RefPtr<WinFileDialogParent>&& aActor);
  WinFileDialogParent* operator->() const { return mContents->mActor.get(); }
  WinFileDialogParent* get() const { return mContents ? mContents->mActor.get() : nullptr; }
  long UseCount() const { return mContents.use_count(); }

  struct Contents {
    explicit Contents(RefPtr<WinFileDialogParent>&& aActor) : mActor(std::move(aActor)) {}
    ~Contents() { StopProcess(); }
    static void StopProcess();
    RefPtr<WinFileDialogParent> mActor;
  };

 private:
  std::shared_ptr<Contents> mContents;
};

}  // namespace halvane::widget::filedialog

#endif  // IPC_GLUE_UTILITYSERVICEACTORS_H_
