// The error record of background downloads: what went wrong (type), during which operation
// (action), where (stage) and with which code; and the two dispatchers that hand a result to the
// caller's callback, or log it when no callback can be reached.
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSTASKERROR_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSTASKERROR_H_

#include <stdint.h>

#include <string>
#include <variant>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "toolkit/components/bitsdownload/bqIBits.h"

namespace halvane::bits {

extern LazyLogModuleHandle gBitsLog;

enum class ErrorType : uint8_t {
  NullArgument,
  InvalidArgument,
  NotInitialized,
  NoUtf8Conversion,
  InvalidGuid,
  PipeNotConnected,
  PipeTimeout,
  PipeBadWriteCount,
  PipeApiError,
  FailedToCreateBitsJob,
  FailedToAddFileToJob,
  FailedToApplyBitsJobSettings,
  FailedToResumeBitsJob,
  OtherBitsError,
  OtherBitsClientError,
  BitsJobNotFound,
  FailedToGetBitsJob,
  FailedToSuspendBitsJob,
  FailedToCompleteBitsJob,
  PartiallyCompletedBitsJob,
  FailedToCancelBitsJob,
  MissingResultData,
  MissingCallback,
  CallbackOnWrongThread,
  MissingBitsService,
  BitsServiceOnWrongThread,
  MissingBitsRequest,
  BitsRequestOnWrongThread,
  MissingObserver,
  ObserverOnWrongThread,
  MissingContext,
  ContextOnWrongThread,
  FailedToStartThread,
  FailedToConstructTaskRunnable,
  FailedToDispatchRunnable,
  TransferAlreadyComplete,
  OperationAlreadyInProgress,
  MissingBitsClient,
  FailedToGetJobStatus,
  BitsStateError,
  BitsStateTransientError,
  BitsStateCancelled,
  BitsStateUnexpected,
  FailedToConnectToBcm,
};

enum class ErrorAction : uint8_t {
  StartDownload,
  MonitorDownload,
  Complete,
  Cancel,
  SetMonitorInterval,
  SetPriority,
  SetNoProgressTimeout,
  Resume,
  Suspend,
};

enum class ErrorStage : uint8_t { Pretask, CommandThread, AgentCommunication, BitsClient, MainThread };

struct ErrorCode {
  enum Kind : uint8_t { None, Hresult, Bqresult, Message } mKind = None;
  int32_t mHresult = 0;
  bqresult mResult = BQ_OK;
  std::string mMessage;

  static ErrorCode Hr(int32_t aCode) { return {Hresult, aCode, BQ_OK, {}}; }
  static ErrorCode Bq(bqresult aCode) { return {Bqresult, 0, aCode, {}}; }
  static ErrorCode Text(std::string aText) { return {Message, 0, BQ_OK, std::move(aText)}; }
};

struct BitsTaskError {
  ErrorType mType = ErrorType::OtherBitsError;
  ErrorAction mAction = ErrorAction::StartDownload;
  ErrorStage mStage = ErrorStage::Pretask;
  ErrorCode mCode;

  // "BitsTaskError { error_type: ..., error_action: ..., error_stage: ..., error_code: ... }"
  std::string Describe() const;
};

// The interface constants of bqIBits.
uint32_t TypeConstant(ErrorType aType);
uint32_t ActionConstant(ErrorAction aAction);
uint32_t StageConstant(ErrorStage aStage);
// "starting download", "cancelling download" ...
const char* ActionDescription(ErrorAction aAction);

// A result that is either a value or the error that explains its absence.
template <class T>
using Result = std::variant<T, BitsTaskError>;

struct Unit {};

// Hands a new request or its error to the callback. aCallbackError is set when no callback can
// be reached (aCallback is then ignored).
bqresult DispatchNewRequest(const Result<RefPtr<bqIBitsRequest>>& aResult,
                            bqIBitsNewRequestCallback* aCallback,
                            const BitsTaskError* aCallbackError);
// The same for a request operation; aOptional for the forms called without a callback.
bqresult DispatchRequestResult(const Result<Unit>& aResult, bqIBitsCallback* aCallback,
                               const BitsTaskError* aCallbackError, bool aOptional);

}  // namespace halvane::bits

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_BITSTASKERROR_H_
