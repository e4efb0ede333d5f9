// Feeds arbitrary header values to every entry point of the MIME header parameter service; the
// first byte picks the parameter name and the flags.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/mime/bqMIMEHeaderParam.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

// The input is split as one selector byte followed by the header bytes, so empty input is turned
// away before aData[0] is read. A selector of 0x83 is 131, and 131 % 6 is 5, which picks
// "boundary" with the flag set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  static const char* const kNames[] = {"filename", "charset", "", "title", "name", "boundary"};
  const char* name = kNames[aData[0] % 6];
  bool flag = aData[0] & 0x80;
  bqCString header;
  header.AssignChars(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  RefPtr<halvane::net::bqMIMEHeaderParam> service = new halvane::net::bqMIMEHeaderParam();
  bqString text;
  char* lang = nullptr;
  (void)service->GetParameterHTTP(header, name, flag ? bqCString() : header, false, &lang, text);
  free(lang);
  char* charset = nullptr;
  char* raw = nullptr;
  if (BQ_SUCCEEDED(service->GetParameterInternal(header, name, &charset, &lang, &raw))) {
    bqCString decoded;
    (void)service->DecodeParameter(bqDependentCString(raw), charset, "windows-1252", flag, decoded);
  }
  // DecodeParameter reads charset and raw, so they are released only once it has run.
  free(charset);
  free(lang);
  free(raw);
  // DecodeRFC2047Header takes a bare char pointer with no length, so it sees the header only up to
  // its first NUL byte. Charset override and eating continuations are opposites here, never both
  // on.
  bqCString terminated(header);
  bqCString words;
  (void)service->DecodeRFC2047Header(terminated.get(), flag ? "ISO-2022-JP" : "", flag, !flag,
                                     words);
  bqCString language;
  (void)service->DecodeRFC5987Param(header, language, text);
  return 0;
}
