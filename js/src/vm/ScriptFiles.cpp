/*
 * Opens a script file by its UTF-8 name or falls back to standard input, reads a stream to its
 * end, and produces random seeds. The file functions return false after reporting the failure on
 * the context.
 */
#include "js/src/vm/ScriptFiles.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/win/kernel32.h"
#include "platform/win/ucrt.h"
#include "platform/win/winnls.h"

namespace js {

namespace {

bool ToWide(const char* aUtf8, std::u16string* aOut) {
  // The length -1 makes the count include the terminating null, so a valid empty name still gives
  // 1 and zero means failure.
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, aUtf8, -1, nullptr, 0);
  if (units <= 0) {
    return false;
  }
  aOut->resize(size_t(units));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, aUtf8, -1, aOut->data(), units) ==
         units;
}

// Returns false in every case, so a caller can return its result directly.
bool ReportReadError(JSContext* aCx, int aErrno) {
  char* message = FormatToNewCString("error reading file: %s", strerror(aErrno));
  if (!message) {
    aCx->ReportOutOfMemory();
    return false;
  }
  JS::ErrorReport report;
  report.errorNumber = JSMSG_USER_DEFINED_ERROR;
  report.message = message;
  report.ownsMessage = true;
  (void)DeliverErrorReport(aCx, &report);  // an error: it is now pending
  return false;
}

}  // namespace

bool OpenScriptFile(FILE** aFile, JSContext* aCx, const char* aFileName) {
  if (!aFileName || strcmp(aFileName, "-") == 0) {
    *aFile = stdin;
    return true;
  }
  std::u16string wide;
  FILE* file = ToWide(aFileName, &wide) ? _wfopen(wide.c_str(), u"r") : nullptr;
  if (!file) {
    // Whatever the cause, the report says the file is missing.
    (void)ReportErrorNumberUTF8(aCx, JSMSG_CANT_OPEN, aFileName, "No such file or directory");
    return false;
  }
  *aFile = file;
  return true;
}

bool ReadWholeFile(JSContext* aCx, FILE* aFile, EngineVector<uint8_t>& aBytes) {
  for (;;) {
    int c = getc(aFile);
    // EOF stands for both the end and a read error; ferror below tells them apart.
    if (c == EOF) {
      break;
    }
    if (!aBytes.Append(uint8_t(c))) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  if (ferror(aFile)) {
    // Saved before anything else can overwrite it.
    int error = errno;
    errno = 0;
    return ReportReadError(aCx, error);
  }
  return true;
}

uint64_t RandomSeed64() {
  uint64_t seed = 0;
  if (halvane::GenerateRandomBytesFromOS(&seed, sizeof(seed))) {
    return seed;
  }
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // FILETIME ticks are 100 ns long, so dividing by 10 gives microseconds.
  uint64_t micros = (ticks - 116444736000000000ull) / 10;
  // Copies the fast-changing low half into the high half as well.
  return micros ^ (micros << 32);
}

void RandomXorShift128PlusSeed(uint64_t aState[2]) {
  // An xorshift generator never leaves the all-zero state, so such a pair is drawn again.
  do {
    aState[0] = RandomSeed64();
    aState[1] = RandomSeed64();
  } while (aState[0] == 0 && aState[1] == 0);
}

}  // namespace js
