// Shared pieces of the layer's tests: recording observers, a log capture and the message pump
// that the battery watcher's notifications arrive through.
#ifndef HAL_TESTS_HALTESTSUPPORT_H_
#define HAL_TESTS_HALTESTSUPPORT_H_

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hal/Hal.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/user32.h"

namespace hal::testing {

class BatteryRecorder final : public BatteryObserver {
 public:
  void Notify(const BatteryInformation& aInfo) override { mSeen.push_back(aInfo); }
  std::vector<BatteryInformation> mSeen;
};

class NetworkRecorder final : public NetworkObserver {
 public:
  void Notify(const NetworkInformation& aInfo) override { mSeen.push_back(aInfo); }
  std::vector<NetworkInformation> mSeen;
};

class WakeLockRecorder final : public WakeLockObserver {
 public:
  void Notify(const WakeLockInformation& aInfo) override { mSeen.push_back(aInfo); }
  std::vector<WakeLockInformation> mSeen;
};

class SensorRecorder final : public SensorObserver {
 public:
  void Notify(const SensorData& aData) override {
    mSeen.push_back(aData);
    if (mOnNotify) mOnNotify();
  }
  std::vector<SensorData> mSeen;
  std::function<void()> mOnNotify;
};

// Dispatches this thread's window messages until aDone holds; false after a long time-out that
// only a hang reaches.
inline bool PumpMessagesUntil(const std::function<bool()>& aDone) {
  for (int round = 0; round < 600 && !aDone(); ++round) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, 0);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return aDone();
}

// Sends the "hal" module's debug lines to a private file for the capture's life.
class HalLogCapture {
 public:
  HalLogCapture() {
    char pattern[] = "/tmp/hal_log.XXXXXX";
    if (mkdtemp(pattern)) mDirectory = pattern;
    mBase = mDirectory + "/log";
    halvane::LogModuleManager::SetLogFilePath(mBase.c_str());
    halvane::LogModuleManager::SetIsSync(true);
    halvane::LogModuleManager::GetModule("hal")->SetLevel(halvane::LogLevel::Debug);
  }
  ~HalLogCapture() {
    halvane::LogModuleManager::GetModule("hal")->SetLevel(halvane::LogLevel::Disabled);
    halvane::LogModuleManager::SetLogFilePath("");
    unlink((mBase + ".hlv_log").c_str());
    unlink(mBase.c_str());
    rmdir(mDirectory.c_str());
  }
  std::string Text() const {
    std::ifstream in(mBase + ".hlv_log");
    if (!in) in.open(mBase);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string mDirectory;
  std::string mBase;
};

// A main thread with an event loop for the tests whose answers come as promises or messages.
class MainThreadScope {
 public:
  MainThreadScope() {
    halvane::MarkCurrentThreadAsMain();
    mOk = halvane::bqThreadManager::get().Init() == BQ_OK;
  }
  ~MainThreadScope() {
    (void)halvane::ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // drain what is left
    halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
  bool Ok() const { return mOk; }

 private:
  bool mOk = false;
};

// The settled value of a promise whose consumers run on this thread.
struct PromiseOutcome {
  bool mSettled = false;
  bool mResolved = false;
  bqresult mRejection = BQ_OK;
};
inline PromiseOutcome Await(const RefPtr<halvane::GenericPromise>& aPromise) {
  PromiseOutcome outcome;
  aPromise->Then(halvane::bqThreadManager::get().MainThread(), "test",
                 [&](bool) { outcome.mSettled = outcome.mResolved = true; },
                 [&](bqresult aResult) {
                   outcome.mSettled = true;
                   outcome.mRejection = aResult;
                 });
  (void)halvane::SpinEventLoopUntil("promise", [&] { return outcome.mSettled; });
  return outcome;
}

}  // namespace hal::testing

#endif  // HAL_TESTS_HALTESTSUPPORT_H_
