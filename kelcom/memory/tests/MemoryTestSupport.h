// Helpers shared by the memory reporting tests: gzip files read back, JSON parsed by jsoncpp.
#ifndef KELCOM_MEMORY_TESTS_MEMORYTESTSUPPORT_H_
#define KELCOM_MEMORY_TESTS_MEMORYTESTSUPPORT_H_

#include <json/json.h>

#include <string>

namespace halvane::testing {

// The decompressed contents of a gzip file; false when it cannot be read or is not whole.
bool ReadGzipFile(const std::string& aPath, std::string* aText);
// Parses aText strictly; false (with the reader's message in *aError) when it is not JSON.
bool ParseJson(const std::string& aText, Json::Value* aValue, std::string* aError = nullptr);

}  // namespace halvane::testing

#endif  // KELCOM_MEMORY_TESTS_MEMORYTESTSUPPORT_H_
