// The client of the transfer service, used on the command thread (start, find and control jobs)
// and on a request's monitor thread (read a job's status). A MonitorState per watched job carries
// its poll interval and the wake-ups from the service's notifications and from stop requests.
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSCLIENT_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSCLIENT_H_

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/hlvglue/Locks.h"
#include "platform/win/bits.h"
#include "toolkit/components/bitsdownload/BitsTaskError.h"

namespace halvane::bits {

using halvane::detail::ConditionVariableImpl;
using halvane::detail::MutexImpl;
using halvane::detail::MutexAutoLock;

struct MonitorState {
  MutexImpl mLock;
  ConditionVariableImpl mCondition;
  uint32_t mInterval = 0;
  bool mNotified = false;
  bool mStopped = false;
};

struct GuidLess {
  bool operator()(const GUID& aA, const GUID& aB) const { return memcmp(&aA, &aB, sizeof(GUID)) < 0; }
};

struct JobStatus {
  int mState = 0;  // BG_JOB_STATE_*, 9 for anything larger
  uint64_t mTransferred = 0;
  std::optional<uint64_t> mTotal;
  std::optional<int32_t> mErrorHresult;
  std::optional<std::string> mUrl;
};

// What a started or found job gives its monitor.
struct BitsMonitorClient {
  GUID mId{};
  std::shared_ptr<MonitorState> mState;
  std::optional<std::chrono::steady_clock::time_point> mLastPoll;
  std::optional<std::string> mLastUrl;
};

struct StartResult {
  GUID mId{};
  std::unique_ptr<BitsMonitorClient> mMonitor;
};

class BitsClient {
 public:
  BitsClient(std::string aJobName, std::string aSavePathPrefix)
      : mJobName(std::move(aJobName)), mPrefix(std::move(aSavePathPrefix)) {}

  Result<StartResult> StartJob(const std::string& aUrl, const std::string& aSavePath,
                               const std::string& aHeaders, uint32_t aNoProgressSecs,
                               uint32_t aIntervalMs, uint32_t aProxyUsage);
  Result<StartResult> MonitorJob(const GUID& aId, uint32_t aIntervalMs);
  Result<Unit> CancelJob(const GUID& aId);
  Result<Unit> CompleteJob(const GUID& aId);
  Result<Unit> SuspendJob(const GUID& aId);
  Result<Unit> ResumeJob(const GUID& aId);
  Result<Unit> SetJobPriority(const GUID& aId, bool aHigh);
  Result<Unit> SetJobNoProgressTimeout(const GUID& aId, uint32_t aSeconds);
  Result<Unit> ChangeMonitorInterval(const GUID& aId, uint32_t aMs);
  // Wakes the job's monitor for the last time; false when none is live.
  bool StopMonitor(const GUID& aId);

  // The job's status; a message on failure. Runs on the monitor thread.
  static std::variant<JobStatus, std::string> QueryStatus(BitsMonitorClient& aMonitor);

 private:
  std::shared_ptr<MonitorState> LiveState(const GUID& aId);

  std::string mJobName;
  std::string mPrefix;
  std::map<GUID, std::weak_ptr<MonitorState>, GuidLess> mMonitors;
};

}  // namespace halvane::bits

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSCLIENT_H_
