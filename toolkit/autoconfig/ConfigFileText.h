// The enterprise configuration file's text before it is evaluated: the obscuring byte shift
// undone, the first line dropped, the bytes read as UTF-8 (or Latin-1 when they are not UTF-8),
// and the check that "general.config.vendor" names the file. The evaluation itself needs the
// script engine's sandboxes and is not here. Stateless; any thread.
#ifndef TOOLKIT_AUTOCONFIG_CONFIGFILETEXT_H_
#define TOOLKIT_AUTOCONFIG_CONFIGFILETEXT_H_

#include <stdint.h>

#include <span>
#include <string_view>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::autoconfig {

// Every byte reduced by aShift modulo 256 when aShift is at least 1
// ("general.config.obscure_value").
void UnshiftConfigBytes(std::span<uint8_t> aBytes, int32_t aShift);

// The text after its first line end ("\n", "\r" or "\r\n"); empty when there is none.
std::string_view DropFirstLine(std::string_view aText);

enum class ConfigTextEncoding : bool { kLatin1 = false, kUTF8 = true };
// aText as UTF-16: from UTF-8 when it is valid UTF-8, else byte by byte as Latin-1.
ConfigTextEncoding ConvertConfigText(std::string_view aText, bqAString& aResult);

// Success when aVendor is null (no vendor preference) or starts with the file name without its
// last four characters (the whole name when it is shorter); BQ_ERROR_FAILURE otherwise.
bqresult CheckConfigVendor(const bqACString& aFileName, const bqACString* aVendor);

}  // namespace halvane::autoconfig

#endif  // TOOLKIT_AUTOCONFIG_CONFIGFILETEXT_H_
