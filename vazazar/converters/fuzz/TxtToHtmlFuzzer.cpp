// Runs arbitrary 16-bit text through the text-to-HTML converter: the first byte picks the
// flags, the rest is read as UTF-16 code units. Plain-text scanning, fragment scanning, the
// quote level and URL finding at every position must all come back without fault.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/converters/hlvTXTToHTMLConv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 8192) return 0;
  const uint32_t flags = aData[0] & 0x0E;
  std::vector<char16_t> units;
  for (size_t i = 1; i + 1 < aSize; i += 2) {
    units.push_back(char16_t(aData[i] | (aData[i + 1] << 8)));
  }
  bqString text;
  text.AppendChars(units.data(), units.size());

  bqCOMPtr<hlvITXTToHTMLConv> conv;
  if (BQ_FAILED(halvane::net::hlvTXTToHTMLConv::Create(
          hlvITXTToHTMLConv::kIID, reinterpret_cast<void**>(getter_AddRefs(conv))))) {
    abort();
  }
  bqString out;
  if (BQ_FAILED(conv->ScanTXT(text, flags, out))) abort();
  if (!text.IsEmpty() && out.IsEmpty()) abort();
  bqString html;
  if (BQ_FAILED(conv->ScanHTML(text, flags, html))) abort();

  std::vector<char16_t> line(units);
  for (char16_t& c : line) {
    if (c == 0) c = ' ';
  }
  line.push_back(0);
  uint32_t start = 0, level = 0;
  if (BQ_FAILED(conv->CiteLevelTXT(line.data(), &start, &level))) abort();
  if (start > units.size() || level > units.size()) abort();

  for (uint32_t pos = 0; pos < units.size() && pos < 64; ++pos) {
    int32_t before = 0, after = 0;
    if (BQ_FAILED(conv->FindURLInPlaintext(units.data(), int32_t(units.size()), int32_t(pos),
                                           &before, &after))) {
      abort();
    }
    if ((before < 0) != (after < 0)) abort();
    if (after >= 0 && pos + uint32_t(after) > units.size()) abort();
  }
  return 0;
}
