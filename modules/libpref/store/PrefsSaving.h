// The pieces of the user preference file that tests, benchmarks and the fuzzers reach: the text
// of one preference, the file's header, and the writer that puts sorted lines behind the header
// into a file through a safe stream. PreferencesWriter::WriteToFile runs on the main thread or on
// the "WritePrefFile" queue; the rest is main-thread state.
#ifndef MODULES_LIBPREF_STORE_PREFSSAVING_H_
#define MODULES_LIBPREF_STORE_PREFSSAVING_H_

#include <stdint.h>

#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/parser/PrefValue.h"

class FoundPref;
class bqIFile;
class bqIPrefOverrideMap;

// aText between double quotes, with \\ \" \n \r escaped and every other byte as it is; null
// reads as empty.
void AppendQuotedPrefString(const char* aText, bqACString& aOut);
// A quoted string, a decimal integer, or true/false.
void AppendPrefValueText(PrefType aType, PrefValue aValue, bqACString& aOut);
// The saved line of aPref ("user_pref(name, value);" without the line end) appended to aLine:
// false, with nothing appended, when it is not saved (no user value, a value equal to a default
// that is not sticky, no type, or an override entry without a value).
bool SaveTextForPref(const FoundPref& aPref, bqIPrefOverrideMap* aOverrides, bqACString& aLine);
// The 375 bytes every saved file begins with.
const char* PrefsJsPreamble(uint32_t* aLength);
// Copies a file that did not load to "Invalid" + its leaf name beside it, replacing an older copy.
bqresult CopyInvalidPrefFileAside(bqIFile* aFile);

class PreferencesWriter {
 public:
  // Sorts aLines bytewise and writes the header and the lines (each with CR LF) to aFile, which
  // is replaced only when everything was written.
  static bqresult WriteToFile(bqIFile* aFile, std::vector<bqCString>& aLines);
  // Background writes dispatched and not finished.
  static int32_t PendingWriteTasks();
  // Runs the calling thread's events until no background write is pending.
  static void Flush();
  // The wait before the next save after a failed one (500 ms, doubling up to a minute).
  static uint32_t SaveRetryDelayMs();
  // Forgets the process's write mode, pending lines and retry delay.
  static void ResetForTesting();
};

#endif  // MODULES_LIBPREF_STORE_PREFSSAVING_H_
