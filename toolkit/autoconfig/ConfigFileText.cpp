/*
 * Handles the text of a configuration file in separate steps: undoing a byte shift in place,
 * dropping the first line, converting to UTF-16, and checking the file's name against a vendor
 * name. The functions share no state and work only on their arguments.
 */
#include "toolkit/autoconfig/ConfigFileText.h"

#include "intl/encoding/Encoding.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::autoconfig {

void UnshiftConfigBytes(std::span<uint8_t> aBytes, int32_t aShift) {
  if (aShift < 1) {
    return;
  }
  // Only the low byte of the shift counts, and the subtraction wraps: a shift of 13 turns 5 into
  // 248.
  const uint8_t shift = uint8_t(aShift & 0xFF);
  for (uint8_t& byte : aBytes) {
    byte = uint8_t(byte - shift);
  }
}

std::string_view DropFirstLine(std::string_view aText) {
  const size_t end = aText.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    return {};
  }
  if (aText[end] == '\r' && end + 1 < aText.size() && aText[end + 1] == '\n') {
    return aText.substr(end + 2);
  }
  return aText.substr(end + 1);
}

ConfigTextEncoding ConvertConfigText(std::string_view aText, bqAString& aResult) {
  aResult.Truncate();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(aText.data()),
                                       aText.size());
  if (encoding::Utf8ValidUpTo(bytes) == bytes.size()) {
    // Running out of memory stops the process.
    AppendUtf8AsUtf16(aResult, aText.data(), aText.size(), 0);
    return ConfigTextEncoding::kUTF8;
  }
  // One invalid byte makes the whole text Latin-1, with each byte becoming the character of the
  // same number: 0xE9 becomes U+00E9.
  for (uint8_t byte : bytes) {
    aResult.AppendChar(char16_t(byte));
  }
  return ConfigTextEncoding::kLatin1;
}

bqresult CheckConfigVendor(const bqACString& aFileName, const bqACString* aVendor) {
  if (!aVendor) {
    return BQ_OK;
  }
  // The last four characters are left out, so "acme.cfg" is compared as "acme"; shorter names are
  // compared whole.
  const uint32_t length = aFileName.Length() >= 4 ? aFileName.Length() - 4 : aFileName.Length();
  if (aVendor->Length() < length) {
    return BQ_ERROR_FAILURE;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (aVendor->CharAt(i) != aFileName.CharAt(i)) {
      return BQ_ERROR_FAILURE;
    }
  }
  return BQ_OK;
}

}  // namespace halvane::autoconfig
