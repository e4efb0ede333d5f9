// The background download interfaces: the service "@halvane/bits;1" (bqIBits), the request it
// hands out (bqIBitsRequest) and the two callbacks through which results reach the caller.
// Every method is called on the main thread, and every callback arrives there.
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_BQIBITS_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_BQIBITS_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIRequest.h"

// Lets a caller start or pick up a background transfer and steer it afterwards. Init supplies the
// settings, StartDownload or MonitorDownload then answers through a bqIBitsNewRequestCallback that
// carries the request, and operations on that request answer through a bqIBitsCallback. Failures
// travel as plain numbers for type, action and stage, while the error code is carried by the
// choice of failure method. Those numbers are produced by TypeConstant, ActionConstant and
// StageConstant in BitsTaskError.cpp, so both places have to change together.
class bqIBitsRequest;

// The outcome of a request operation (cancel, complete, priority ...).
class bqIBitsCallback : public bqISupports {
 public:
  // Has its own id, distinct from the new-request callback's: the failure methods match, but
  // Success takes no argument here.
  BQ_DECLARE_STATIC_IID(
      {0xea657e66, 0x6bad, 0x4e41, {0x84, 0xd9, 0xc6, 0xd1, 0x07, 0xe9, 0x79, 0x9d}})
  virtual bqresult Success() = 0;
  // CallFailure calls one of the four failure methods per error; this one is for an error whose
  // code kind is None.
  virtual bqresult Failure(uint32_t aType, uint32_t aAction, uint32_t aStage) = 0;
  // Used when the code is a bqresult, which arrives unchanged in aResult.
  virtual bqresult FailureBqresult(uint32_t aType, uint32_t aAction, uint32_t aStage,
                                   bqresult aResult) = 0;
  // Used when the code is an HRESULT; it is signed here, so failure codes, which have the top bit
  // set, show up as negative numbers.
  virtual bqresult FailureHresult(uint32_t aType, uint32_t aAction, uint32_t aStage,
                                  int32_t aHresult) = 0;
  // Used when the only detail is a text. CallFailure passes a local string, so an implementation
  // that needs the message later has to copy it.
  virtual bqresult FailureString(uint32_t aType, uint32_t aAction, uint32_t aStage,
                                 const bqACString& aMessage) = 0;
};

// The outcome of startDownload or monitorDownload.
class bqIBitsNewRequestCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xaa12e433, 0x5b9f, 0x452d, {0xb5, 0xc9, 0x84, 0x0a, 0x95, 0x41, 0x32, 0x8b}})
  virtual bqresult Success(bqIBitsRequest* aRequest) = 0;
  // The failure methods keep the names and parameters of bqIBitsCallback's, because the
  // CallFailure template is compiled against both interfaces.
  virtual bqresult Failure(uint32_t aType, uint32_t aAction, uint32_t aStage) = 0;
  virtual bqresult FailureBqresult(uint32_t aType, uint32_t aAction, uint32_t aStage,
                                   bqresult aResult) = 0;
  virtual bqresult FailureHresult(uint32_t aType, uint32_t aAction, uint32_t aStage,
                                  int32_t aHresult) = 0;
  virtual bqresult FailureString(uint32_t aType, uint32_t aAction, uint32_t aStage,
                                 const bqACString& aMessage) = 0;
};

// Adds to bqIRequest the operations that report through a callback. CancelAsync, SuspendAsync and
// ResumeAsync stand beside the inherited Cancel, Suspend and Resume, which take no callback.
class bqIBitsRequest : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xab9da0e9, 0x06bf, 0x4e73, {0xbb, 0x1b, 0xc0, 0xf2, 0xea, 0x9e, 0xcc, 0x3e}})
  virtual bqresult GetBitsId(bqACString& aId) = 0;
  virtual bqresult GetTransferError(uint32_t* aType) = 0;
  virtual bqresult GetTransferErrorCode(int32_t* aCode) = 0;
  // The interval is in milliseconds, unlike the timeout of SetNoProgressTimeout below, which is in
  // seconds. Errors of this operation have the action SetMonitorInterval, reported as 5.
  virtual bqresult ChangeMonitorInterval(uint32_t aMs, bqIBitsCallback* aCallback) = 0;
  virtual bqresult CancelAsync(bqresult aStatus, bqIBitsCallback* aCallback) = 0;
  // High and low share the one action SetPriority (7), so a failure's numbers alone do not tell
  // which of the two was asked for.
  virtual bqresult SetPriorityHigh(bqIBitsCallback* aCallback) = 0;
  virtual bqresult SetPriorityLow(bqIBitsCallback* aCallback) = 0;
  virtual bqresult SetNoProgressTimeout(uint32_t aSeconds, bqIBitsCallback* aCallback) = 0;
  virtual bqresult Complete(bqIBitsCallback* aCallback) = 0;
  virtual bqresult SuspendAsync(bqIBitsCallback* aCallback) = 0;
  virtual bqresult ResumeAsync(bqIBitsCallback* aCallback) = 0;
};

class bqIBits : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x495d6f3d, 0x9748, 0x4d30, {0x8c, 0xe5, 0x02, 0x90, 0xc0, 0x00, 0x1e, 0xdf}})

  static constexpr uint32_t PROXY_NONE = 1;
  // The proxy values start at 1, so a zero matches none of the three.
  static constexpr uint32_t PROXY_PRECONFIG = 2;
  static constexpr uint32_t PROXY_AUTODETECT = 3;

  // The values 0 to 3 lie below anything TypeConstant returns, as its lowest result is 4.
  static constexpr uint32_t ERROR_TYPE_SUCCESS = 0;
  static constexpr uint32_t ERROR_TYPE_UNKNOWN = 1;
  static constexpr uint32_t ERROR_TYPE_METHOD_THREW = 2;
  static constexpr uint32_t ERROR_TYPE_METHOD_TIMEOUT = 3;
  // From here to 46 each value is the ErrorType enumerator's position plus 4; MissingCallback, at
  // position 22, is 26. A new type inserted in the middle of either list breaks the match for
  // those after it.
  static constexpr uint32_t ERROR_TYPE_NULL_ARGUMENT = 4;
  static constexpr uint32_t ERROR_TYPE_INVALID_ARGUMENT = 5;
  static constexpr uint32_t ERROR_TYPE_NOT_INITIALIZED = 6;
  static constexpr uint32_t ERROR_TYPE_NO_UTF8_CONVERSION = 7;
  static constexpr uint32_t ERROR_TYPE_INVALID_GUID = 8;
  static constexpr uint32_t ERROR_TYPE_PIPE_NOT_CONNECTED = 9;
  static constexpr uint32_t ERROR_TYPE_PIPE_TIMEOUT = 10;
  static constexpr uint32_t ERROR_TYPE_PIPE_BAD_WRITE_COUNT = 11;
  static constexpr uint32_t ERROR_TYPE_PIPE_API_ERROR = 12;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_CREATE_BITS_JOB = 13;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_ADD_FILE_TO_JOB = 14;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_APPLY_BITS_JOB_SETTINGS = 15;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_RESUME_BITS_JOB = 16;
  static constexpr uint32_t ERROR_TYPE_OTHER_BITS_ERROR = 17;
  static constexpr uint32_t ERROR_TYPE_OTHER_BITS_CLIENT_ERROR = 18;
  static constexpr uint32_t ERROR_TYPE_BITS_JOB_NOT_FOUND = 19;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_GET_BITS_JOB = 20;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_SUSPEND_BITS_JOB = 21;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_COMPLETE_BITS_JOB = 22;
  static constexpr uint32_t ERROR_TYPE_PARTIALLY_COMPLETED_BITS_JOB = 23;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_CANCEL_BITS_JOB = 24;
  static constexpr uint32_t ERROR_TYPE_MISSING_RESULT_DATA = 25;
  static constexpr uint32_t ERROR_TYPE_MISSING_CALLBACK = 26;
  static constexpr uint32_t ERROR_TYPE_CALLBACK_ON_WRONG_THREAD = 27;
  static constexpr uint32_t ERROR_TYPE_MISSING_BITS_SERVICE = 28;
  static constexpr uint32_t ERROR_TYPE_BITS_SERVICE_ON_WRONG_THREAD = 29;
  static constexpr uint32_t ERROR_TYPE_MISSING_BITS_REQUEST = 30;
  static constexpr uint32_t ERROR_TYPE_BITS_REQUEST_ON_WRONG_THREAD = 31;
  static constexpr uint32_t ERROR_TYPE_MISSING_OBSERVER = 32;
  static constexpr uint32_t ERROR_TYPE_OBSERVER_ON_WRONG_THREAD = 33;
  static constexpr uint32_t ERROR_TYPE_MISSING_CONTEXT = 34;
  static constexpr uint32_t ERROR_TYPE_CONTEXT_ON_WRONG_THREAD = 35;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_START_THREAD = 36;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_CONSTRUCT_TASK_RUNNABLE = 37;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_DISPATCH_RUNNABLE = 38;
  static constexpr uint32_t ERROR_TYPE_TRANSFER_ALREADY_COMPLETE = 39;
  static constexpr uint32_t ERROR_TYPE_OPERATION_ALREADY_IN_PROGRESS = 40;
  static constexpr uint32_t ERROR_TYPE_MISSING_BITS_CLIENT = 41;
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_GET_JOB_STATUS = 42;
  static constexpr uint32_t ERROR_TYPE_BITS_STATE_ERROR = 43;
  static constexpr uint32_t ERROR_TYPE_BITS_STATE_TRANSIENT_ERROR = 44;
  static constexpr uint32_t ERROR_TYPE_BITS_STATE_CANCELLED = 45;
  static constexpr uint32_t ERROR_TYPE_BITS_STATE_UNEXPECTED = 46;
  // This value and the next have no ErrorType, which ends the run of plus-4 values.
  static constexpr uint32_t ERROR_TYPE_VERIFICATION_FAILURE = 47;
  static constexpr uint32_t ERROR_TYPE_ACCESS_DENIED_EXPECTED = 48;
  // The last ErrorType enumerator maps here through a special case in TypeConstant, since its
  // position would give 47.
  static constexpr uint32_t ERROR_TYPE_FAILED_TO_CONNECT_TO_BCM = 49;
  // TypeConstant yields neither this value nor the next.
  static constexpr uint32_t ERROR_TYPE_USE_AFTER_REQUEST_SHUTDOWN = 50;
  static constexpr uint32_t ERROR_TYPE_BROWSER_SHUTTING_DOWN = 51;

  // Fallback of ActionConstant for a value outside ErrorAction.
  static constexpr uint32_t ERROR_ACTION_UNKNOWN = 1;
  static constexpr uint32_t ERROR_ACTION_NONE = 2;
  // The order from here on differs from ErrorAction's, so ActionConstant maps each action by name.
  static constexpr uint32_t ERROR_ACTION_START_DOWNLOAD = 3;
  static constexpr uint32_t ERROR_ACTION_MONITOR_DOWNLOAD = 4;
  static constexpr uint32_t ERROR_ACTION_CHANGE_MONITOR_INTERVAL = 5;
  static constexpr uint32_t ERROR_ACTION_CANCEL = 6;
  static constexpr uint32_t ERROR_ACTION_SET_PRIORITY = 7;
  static constexpr uint32_t ERROR_ACTION_COMPLETE = 8;
  static constexpr uint32_t ERROR_ACTION_SUSPEND = 9;
  static constexpr uint32_t ERROR_ACTION_RESUME = 10;
  static constexpr uint32_t ERROR_ACTION_SET_NO_PROGRESS_TIMEOUT = 11;

  static constexpr uint32_t ERROR_STAGE_UNKNOWN = 1;
  // From here to 6 the value is the ErrorStage position plus 2.
  static constexpr uint32_t ERROR_STAGE_PRETASK = 2;
  static constexpr uint32_t ERROR_STAGE_COMMAND_THREAD = 3;
  static constexpr uint32_t ERROR_STAGE_AGENT_COMMUNICATION = 4;
  static constexpr uint32_t ERROR_STAGE_BITS_CLIENT = 5;
  static constexpr uint32_t ERROR_STAGE_MAIN_THREAD = 6;
  // ErrorStage ends at MainThread, so StageConstant does not produce this value or the next.
  static constexpr uint32_t ERROR_STAGE_MONITOR = 7;
  static constexpr uint32_t ERROR_STAGE_VERIFICATION = 8;

  // Ordered differently from ErrorCode::Kind, where Hresult comes before Bqresult, so the two must
  // not be converted by adding an offset.
  static constexpr uint32_t ERROR_CODE_TYPE_NONE = 1;
  static constexpr uint32_t ERROR_CODE_TYPE_BQRESULT = 2;
  static constexpr uint32_t ERROR_CODE_TYPE_HRESULT = 3;
  static constexpr uint32_t ERROR_CODE_TYPE_STRING = 4;
  static constexpr uint32_t ERROR_CODE_TYPE_EXCEPTION = 5;

  virtual bqresult GetInitialized(bool* aInitialized) = 0;
  // Void strings stand for null.
  virtual bqresult Init(const bqACString& aJobName, const bqACString& aSavePathPrefix,
                        uint32_t aMonitorTimeoutMs) = 0;
  // The two times have different units: 60 for aNoProgressTimeoutSecs is a minute, 1000 for
  // aMonitorIntervalMs is a second. The request itself comes later through aCallback's Success,
  // not through the return value.
  virtual bqresult StartDownload(const bqACString& aDownloadUrl, const bqACString& aSavePath,
                                 uint32_t aProxy, uint32_t aNoProgressTimeoutSecs,
                                 uint32_t aMonitorIntervalMs, const bqACString& aCustomHeaders,
                                 bqIRequestObserver* aObserver, bqISupports* aContext,
                                 bqIBitsNewRequestCallback* aCallback) = 0;
  // Takes the id of a transfer in place of the URL, save path, proxy, timeout and headers, so none
  // of those can be set here.
  virtual bqresult MonitorDownload(const bqACString& aId, uint32_t aMonitorIntervalMs,
                                   bqIRequestObserver* aObserver, bqISupports* aContext,
                                   bqIBitsNewRequestCallback* aCallback) = 0;
};

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_BQIBITS_H_
