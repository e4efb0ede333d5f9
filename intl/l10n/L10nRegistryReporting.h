// How the localization registry tells developers about its problems: syntax errors of resource
// files, resources no source has, duplicate messages in a bundle, and misuse of its operations.
// Each report is a warning of the companion logger ("l10nregistry") and a script error of the
// console service in the category "l10n". Reporting never fails towards its caller.
#ifndef INTL_L10N_L10NREGISTRYREPORTING_H_
#define INTL_L10N_L10NREGISTRYREPORTING_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/base/bqError.h"

namespace halvane::l10n {

struct RegistryError {
  enum class Kind : uint8_t { ParseFailure, ResourceMissing };
  Kind kind = Kind::ParseFailure;
  std::string path;    // the resource id's path (a full path for parse failures)
  std::string locale;  // ResourceMissing
  std::optional<std::pair<uint32_t, uint32_t>> location;  // ParseFailure: line and column
  std::string lexwellError;                               // ParseFailure: the error's text
  std::string Text() const;
};

inline constexpr uint32_t kConsoleErrorFlag = 0;
inline constexpr uint32_t kConsoleWarningFlag = 1;

// Logs one script error of aCategory, coming from privileged code; BQ_ERROR_NOT_AVAILABLE when
// the console service or a script error cannot be had.
bqresult ReportToConsole(const std::string& aMessage, const std::string* aSourceName,
                         uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                         const char* aCategory = "l10n");

// A console message of the engine's localisation objects (no source location). When the console
// cannot take it, the text goes to the log with the reason.
void LogConsoleMessage(const std::string& aMessage, uint32_t aFlags, const char* aCategory);

// Each error in order: "L10nRegistry error: " and its text to the log, and the console entry.
void ReportRegistryErrors(const std::vector<RegistryError>& aErrors);
// "L10nRegistry setup error: " and aText to the log, and aText as a console error.
void ReportSetupErrorText(const std::string& aText);

}  // namespace halvane::l10n

#endif  // INTL_L10N_L10NREGISTRYREPORTING_H_
