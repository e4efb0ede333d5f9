// The add-on manager's start-up summary, "addonStartup.json.lz4" in the profile directory: a
// compressed JSON container whose JSON object maps install-location names to locations, each with
// its add-ons. Reading it examines the add-on files that may have changed since the summary was
// written and marks their locations; nothing is ever written back. Main thread only; the result
// is a JSON tree that the script-facing operation turns into a script value.
#ifndef TOOLKIT_ADDONS_STARTUPDATA_H_
#define TOOLKIT_ADDONS_STARTUPDATA_H_

#include <json/json.h>

#include <span>
#include <string>

#include "kelcom/base/bqError.h"

namespace halvane::addons {

inline constexpr const char kStartupDataFileName[] = "addonStartup.json.lz4";

struct StartupData {
  enum class State : uint8_t {
    // No file, an empty file or an empty payload: the script sees undefined.
    kNoData,
    // The payload is not JSON: undefined, with the parser's message for the script's exception.
    kNotJSON,
    // mValue holds the checked summary.
    kValue,
  };
  State mState = State::kNoData;
  Json::Value mValue;
  std::string mParseError;
};

// Decodes the file's bytes, parses the JSON and runs the modification check. BQ_ERROR_UNEXPECTED
// for a buffer that is not a container or a JSON value that is not an object (arrays count as
// objects: "[]" is a summary without locations); a failure of the check is returned as it is,
// with the changes made so far kept in aResult.
bqresult ReadStartupDataFromBytes(std::span<const char> aBytes, StartupData& aResult);

// The modification check over a parsed summary: each location's enabled add-ons are examined
// when the location has "checkStartupModifications" exactly true, and enabled add-ons of type
// "locale" always; an examined add-on gains "currentModifiedTime" and may mark its location
// "changed". Stops at the first add-on whose path cannot be made into a file.
bqresult CheckStartupModifications(Json::Value& aRoot);

// Parses JSON text as the script engine's parser does (strict: no comments, no trailing commas,
// nothing after the value); false with a message otherwise.
bool ParseJSONText(std::span<const char> aText, Json::Value& aValue, std::string& aError);

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_STARTUPDATA_H_
