/*
 * Turns registry errors and setup failures into log warnings and console script errors. The
 * registry's two reporters log the text first, if warnings are enabled, then go through
 * ReportOrWarn to ReportToConsole, which builds and posts the script error. A console failure on
 * that path ends as one more log warning instead of reaching the caller. LogConsoleMessage uses
 * the same console step but writes to the log only when delivery fails. No state is kept between
 * calls.
 */
#include "intl/l10n/L10nRegistryReporting.h"

#include "kelcom/companion/LogBridge.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::l10n {

std::string RegistryError::Text() const {
  if (kind == Kind::ResourceMissing) {
    return "Missing resource in locale " + locale + ": " + path;
  }
  if (location) {
    return "Lexwell Error in " + path + "[line: " + std::to_string(location->first) +
           ", col: " + std::to_string(location->second) + "]: " + lexwellError;
  }
  return "Lexwell Error in " + path + ": " + lexwellError;
}

namespace {

constexpr char kTarget[] = "l10nregistry";

// Callers check this before building a text, so disabled warnings cost no string work.
bool WarningsEnabled() {
  return companion_log_max_level() >= static_cast<uint8_t>(companion::CompanionLevel::Warn);
}

void Warn(const std::string& aText) {
  // The record holds pointers into aText and explicit lengths, so aText must stay alive during the
  // call. sizeof counts the terminating zero, hence the minus one: 13 becomes 12 for the target.
  companion::CompanionLogRecord record{companion::CompanionLevel::Warn,
                                       kTarget,
                                       sizeof(kTarget) - 1,
                                       kTarget,
                                       sizeof(kTarget) - 1,
                                       aText.data(),
                                       aText.size()};
  companion_log(&record);
}

void ReportOrWarn(const std::string& aMessage, const std::string* aSourceName, uint32_t aLine,
                  uint32_t aColumn, uint32_t aFlags) {
  bqresult rv = ReportToConsole(aMessage, aSourceName, aLine, aColumn, aFlags);
  // The message itself is not repeated here, because both callers have already logged it.
  if (BQ_FAILED(rv) && WarningsEnabled()) {
    bqAutoCString name = ResultCodeToString(rv);
    Warn("Error while reporting an error: " + std::string(name.BeginReading(), name.Length()));
  }
}

}  // namespace

bqresult ReportToConsole(const std::string& aMessage, const std::string* aSourceName,
                         uint32_t aLine, uint32_t aColumn, uint32_t aFlags, const char* aCategory) {
  bqString message;
  AssignUtf8AsUtf16(message, std::span<const char>(aMessage.data(), aMessage.size()));
  bqCOMPtr<bqIConsoleService> console;
  // A failed lookup and a null service give the same result code, so callers need to handle only
  // one "no console" case. A failure of Init or LogMessage keeps its own code.
  if (BQ_FAILED(CallGetService(BQ_CONSOLESERVICE_CONTRACTID, getter_AddRefs(console))) ||
      !console) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqIScriptError> error;
  if (BQ_FAILED(CallCreateInstance(BQ_SCRIPTERROR_CONTRACTID, getter_AddRefs(error))) || !error) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqString sourceName;
  if (aSourceName) {
    AssignUtf8AsUtf16(sourceName, std::span<const char>(aSourceName->data(), aSourceName->size()));
  }
  bqresult rv = error->Init(message, sourceName, aLine, aColumn, aFlags,
                            bqDependentCString(aCategory), /* aFromPrivateWindow */ false,
                            /* aFromChromeContext */ true);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return console->LogMessage(error);
}

void ReportRegistryErrors(const std::vector<RegistryError>& aErrors) {
  for (const RegistryError& error : aErrors) {
    if (WarningsEnabled()) {
      Warn("L10nRegistry error: " + error.Text());
    }
    if (error.kind == RegistryError::Kind::ResourceMissing) {
      ReportOrWarn(error.Text(), nullptr, 0, 0, kConsoleWarningFlag);
    } else {
      // The bare error text is enough here, since path, line and column travel in the script
      // error's own fields; a missing location becomes 0, 0. A missing resource has no such
      // fields, so its full text is sent.
      ReportOrWarn(error.lexwellError, &error.path, error.location ? error.location->first : 0,
                   error.location ? error.location->second : 0, kConsoleErrorFlag);
    }
  }
}

void LogConsoleMessage(const std::string& aMessage, uint32_t aFlags, const char* aCategory) {
  bqresult rv = ReportToConsole(aMessage, nullptr, 0, 0, aFlags, aCategory);
  if (BQ_FAILED(rv) && WarningsEnabled()) {
    bqAutoCString name = ResultCodeToString(rv);
    // This is the first time the message reaches the log, so it is included whole. aCategory must
    // not be null.
    Warn(std::string(aCategory) + " console message not delivered (" +
         std::string(name.BeginReading(), name.Length()) + "): " + aMessage);
  }
}

void ReportSetupErrorText(const std::string& aText) {
  if (WarningsEnabled()) {
    Warn("L10nRegistry setup error: " + aText);
  }
  ReportOrWarn(aText, nullptr, 0, 0, kConsoleErrorFlag);
}

}  // namespace halvane::l10n
