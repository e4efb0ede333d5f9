// The monitor of one request: a runnable that polls the job's status on the request's monitor
// thread and reports it to the observer on the main thread, back and forth until the download
// ends. A poll waits for the interval, for a notification of the job, or for a stop.
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSMONITOR_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSMONITOR_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelcom/threads/bqINamed.h"
#include "kelcom/threads/bqIRunnable.h"
#include "toolkit/components/bitsdownload/BitsService.h"

namespace halvane::bits {

enum class StatusError : uint8_t { StatusReadFailed, NotConnected, Timeout };

// Waits for the next poll and reads the status; runs on the monitor thread.
std::variant<JobStatus, StatusError> WaitAndPoll(BitsMonitorClient& aClient,
                                                 uint32_t aMonitorTimeoutMs);

class BitsMonitorRunnable final : public bqIRunnable, public bqINamed {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  BitsMonitorRunnable(BitsRequest* aRequest, const GUID& aId, uint32_t aMonitorTimeoutMs,
                      std::unique_ptr<BitsMonitorClient> aClient);

  bqresult Run() override;
  bqresult GetName(bqACString& aName) override;

 private:
  ~BitsMonitorRunnable();
  bqresult PollingLeg();
  bqresult ReportingLeg();
  bqresult Fail(const std::string& aMessage);
  void CleanUp();

  MutexImpl mLock;
  std::unique_ptr<ThreadBoundRef<BitsRequest>> mRequest;
  const GUID mId;
  const uint32_t mMonitorTimeoutMs;
  std::unique_ptr<BitsMonitorClient> mClient;
  std::optional<std::variant<JobStatus, StatusError>> mStatus;
  bool mStarted = false;
  bool mStopped = false;
};

}  // namespace halvane::bits

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSMONITOR_H_
