/*
 * Turns the internal error record into the two forms others see: a log text and the numeric
 * constants of bqIBits. The two dispatchers at the end are the way out for a finished operation:
 * given a result, they call the callback's Success, or CallFailure picks the failure method that
 * fits the error code. When the caller reports that no callback can be reached, they log the
 * outcome instead and return a status. The name tables are indexed directly by enum value, so
 * their order has to follow the enums in BitsTaskError.h.
 */
#include "toolkit/components/bitsdownload/BitsTaskError.h"

#include "kelcom/containers/ResultCodes.h"

namespace halvane::bits {

LazyLogModuleHandle gBitsLog("bits");

namespace {

// Indexed by ErrorType in Describe, so entry n must name enumerator n; for example index 22 is
// MissingCallback in both lists.
constexpr const char* kTypeNames[] = {
    "NullArgument", "InvalidArgument", "NotInitialized", "NoUtf8Conversion", "InvalidGuid",
    "PipeNotConnected", "PipeTimeout", "PipeBadWriteCount", "PipeApiError",
    "FailedToCreateBitsJob", "FailedToAddFileToJob", "FailedToApplyBitsJobSettings",
    "FailedToResumeBitsJob", "OtherBitsError", "OtherBitsClientError", "BitsJobNotFound",
    "FailedToGetBitsJob", "FailedToSuspendBitsJob", "FailedToCompleteBitsJob",
    "PartiallyCompletedBitsJob", "FailedToCancelBitsJob", "MissingResultData", "MissingCallback",
    "CallbackOnWrongThread", "MissingBitsService", "BitsServiceOnWrongThread",
    "MissingBitsRequest", "BitsRequestOnWrongThread", "MissingObserver", "ObserverOnWrongThread",
    "MissingContext", "ContextOnWrongThread", "FailedToStartThread",
    "FailedToConstructTaskRunnable", "FailedToDispatchRunnable", "TransferAlreadyComplete",
    "OperationAlreadyInProgress", "MissingBitsClient", "FailedToGetJobStatus", "BitsStateError",
    "BitsStateTransientError", "BitsStateCancelled", "BitsStateUnexpected",
    "FailedToConnectToBcm"};
// Catches a missing or extra name, but not two names that are swapped; 44 is the number of
// ErrorType enumerators and has to grow with them.
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 44);

// Follows the ErrorAction order, which is not the order of the ERROR_ACTION_ constants.
constexpr const char* kActionNames[] = {"StartDownload", "MonitorDownload", "Complete",
                                        "Cancel", "SetMonitorInterval", "SetPriority",
                                        "SetNoProgressTimeout", "Resume", "Suspend"};
constexpr const char* kStageNames[] = {"Pretask", "CommandThread", "AgentCommunication",
                                       "BitsClient", "MainThread"};

// Only the field that belongs to mKind is read; the ErrorCode factories leave the others at their
// defaults.
std::string DescribeCode(const ErrorCode& aCode) {
  switch (aCode.mKind) {
    case ErrorCode::None:
      return "None";
    case ErrorCode::Hresult:
      return "Hresult(" + std::to_string(aCode.mHresult) + ")";
    case ErrorCode::Bqresult: {
      bqCString name;
      ResultCodeToName(aCode.mResult, name);
      return "Bqresult(" + std::string(name.get()) + ")";
    }
    case ErrorCode::Message:
      return "Message(\"" + aCode.mMessage + "\")";
  }
  // Reached only if mKind holds a value outside the enum, since each case above returns.
  return "None";
}

// The failure method that fits the error's code.
template <class Callback>
bqresult CallFailure(Callback* aCallback, const BitsTaskError& aError) {
  // A template because the two callback interfaces share no base that declares the failure
  // methods, though their signatures agree.
  uint32_t type = TypeConstant(aError.mType);
  uint32_t action = ActionConstant(aError.mAction);
  uint32_t stage = StageConstant(aError.mStage);
  switch (aError.mCode.mKind) {
    case ErrorCode::None:
      return aCallback->Failure(type, action, stage);
    case ErrorCode::Bqresult:
      return aCallback->FailureBqresult(type, action, stage, aError.mCode.mResult);
    case ErrorCode::Hresult:
      return aCallback->FailureHresult(type, action, stage, aError.mCode.mHresult);
    case ErrorCode::Message: {
      bqCString message(aError.mCode.mMessage.c_str());
      return aCallback->FailureString(type, action, stage, message);
    }
  }
  // Only an mKind outside the enum gets here, and then the callback has not been called.
  return BQ_ERROR_FAILURE;
}

void LogNoCallback(const BitsTaskError& aCallbackError) {
  HLV_LOG(gBitsLog, LogLevel::Error, "Unexpected error when %s - No callback: %s",
          ActionDescription(aCallbackError.mAction), aCallbackError.Describe().c_str());
}

}  // namespace

std::string BitsTaskError::Describe() const {
  return std::string("BitsTaskError { error_type: ") + kTypeNames[int(mType)] +
         ", error_action: " + kActionNames[int(mAction)] +
         ", error_stage: " + kStageNames[int(mStage)] + ", error_code: " + DescribeCode(mCode) +
         " }";
}

uint32_t TypeConstant(ErrorType aType) {
  // The enum runs in step with the constants from NullArgument (0 + 4 = 4) to BitsStateUnexpected
  // (42 + 4 = 46). FailedToConnectToBcm is 43, and 43 + 4 = 47 would be
  // ERROR_TYPE_VERIFICATION_FAILURE, so it is mapped to its own constant, 49, by hand.
  return aType == ErrorType::FailedToConnectToBcm ? bqIBits::ERROR_TYPE_FAILED_TO_CONNECT_TO_BCM
                                                  : uint32_t(aType) + 4;
}

uint32_t ActionConstant(ErrorAction aAction) {
  // Spelled out case by case because no fixed offset works: StartDownload is 0 and maps to 3,
  // while Complete is 2 and maps to 8.
  switch (aAction) {
    case ErrorAction::StartDownload:
      return bqIBits::ERROR_ACTION_START_DOWNLOAD;
    case ErrorAction::MonitorDownload:
      return bqIBits::ERROR_ACTION_MONITOR_DOWNLOAD;
    case ErrorAction::Complete:
      return bqIBits::ERROR_ACTION_COMPLETE;
    case ErrorAction::Cancel:
      return bqIBits::ERROR_ACTION_CANCEL;
    case ErrorAction::SetMonitorInterval:
      return bqIBits::ERROR_ACTION_CHANGE_MONITOR_INTERVAL;
    case ErrorAction::SetPriority:
      return bqIBits::ERROR_ACTION_SET_PRIORITY;
    case ErrorAction::SetNoProgressTimeout:
      return bqIBits::ERROR_ACTION_SET_NO_PROGRESS_TIMEOUT;
    case ErrorAction::Resume:
      return bqIBits::ERROR_ACTION_RESUME;
    case ErrorAction::Suspend:
      return bqIBits::ERROR_ACTION_SUSPEND;
  }
  return bqIBits::ERROR_ACTION_UNKNOWN;
}

// Pretask (0) becomes 2 and MainThread (4) becomes 6; a stage added in the middle of the enum
// would shift the later ones off their constants.
uint32_t StageConstant(ErrorStage aStage) { return uint32_t(aStage) + 2; }

const char* ActionDescription(ErrorAction aAction) {
  // Worded to fit after "Error", "Success" and "Unexpected error when" in the log lines below, and
  // ordered like ErrorAction.
  static constexpr const char* kTexts[] = {
      "starting download",        "monitoring download",          "completing download",
      "cancelling download",      "changing monitor interval",    "setting download priority",
      "setting no progress timeout", "resuming download",         "suspending download"};
  return kTexts[int(aAction)];
}

bqresult DispatchNewRequest(const Result<RefPtr<bqIBitsRequest>>& aResult,
                            bqIBitsNewRequestCallback* aCallback,
                            const BitsTaskError* aCallbackError) {
  // aCallback is not touched in this branch. Even a successful result returns BQ_ERROR_FAILURE,
  // because the new request could not be handed to anybody.
  if (aCallbackError) {
    LogNoCallback(*aCallbackError);
    const char* description = ActionDescription(aCallbackError->mAction);
    if (std::holds_alternative<RefPtr<bqIBitsRequest>>(aResult)) {
      HLV_LOG(gBitsLog, LogLevel::Error,
              "Success %s but there is no callback to return the result with", description);
    } else {
      // The action is taken from the result's own error here, not from the callback error.
      const BitsTaskError& error = std::get<BitsTaskError>(aResult);
      HLV_LOG(gBitsLog, LogLevel::Error, "Error %s: %s", ActionDescription(error.mAction),
              error.Describe().c_str());
    }
    return BQ_ERROR_FAILURE;
  }
  if (const auto* request = std::get_if<RefPtr<bqIBitsRequest>>(&aResult)) {
    // The request is passed as a plain pointer that aResult keeps alive during the call; the
    // callback's own return value becomes this function's.
    return aCallback->Success(request->get());
  }
  return CallFailure(aCallback, std::get<BitsTaskError>(aResult));
}

bqresult DispatchRequestResult(const Result<Unit>& aResult, bqIBitsCallback* aCallback,
                               const BitsTaskError* aCallbackError, bool aOptional) {
  if (!aCallbackError) {
    if (std::holds_alternative<Unit>(aResult)) return aCallback->Success();
    return CallFailure(aCallback, std::get<BitsTaskError>(aResult));
  }
  // A caller that was allowed to omit the callback is not blamed for its absence. A callback that
  // exists but sits on the wrong thread is still logged, even in the optional form.
  if (!aOptional || aCallbackError->mType == ErrorType::CallbackOnWrongThread) {
    LogNoCallback(*aCallbackError);
  }
  const char* description = ActionDescription(aCallbackError->mAction);
  if (std::holds_alternative<Unit>(aResult)) {
    // Without a callback, success counts as BQ_OK only in the optional form; otherwise the caller
    // expected an answer that cannot be delivered.
    if (aOptional) {
      HLV_LOG(gBitsLog, LogLevel::Info, "Success %s", description);
      return BQ_OK;
    }
    HLV_LOG(gBitsLog, LogLevel::Error,
            "Success %s but there is no callback to return the result with", description);
    return BQ_ERROR_FAILURE;
  }
  const BitsTaskError& error = std::get<BitsTaskError>(aResult);
  // The optional form lowers the log level to Warning but still returns BQ_ERROR_FAILURE.
  HLV_LOG(gBitsLog, aOptional ? LogLevel::Warning : LogLevel::Error, "Error %s: %s",
          ActionDescription(error.mAction), error.Describe().c_str());
  return BQ_ERROR_FAILURE;
}

}  // namespace halvane::bits
