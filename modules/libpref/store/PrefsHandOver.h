// How preferences reach child processes: the parent freezes its table once into the shared
// preference map, and at every launch writes a text snapshot of the records in its table then
// (changes since the map, and the records withheld from it); a child installs the map, parses
// the snapshot into records that service creation applies, and applies every later update
// record. Which preferences web content never sees is decided in one place,
// IsPrefWithheldFromChildren. Main thread of the respective process.
#ifndef MODULES_LIBPREF_STORE_PREFSHANDOVER_H_
#define MODULES_LIBPREF_STORE_PREFSHANDOVER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "kelcom/strings/bqString.h"
#include "modules/libpref/parser/PrefValue.h"
#include "modules/libpref/store/PrefIpcText.h"

namespace halvane::dom {

// A preference as it crosses processes; its values have the record's type.
struct Pref {
  bqCString name;
  bool isLocked = false;
  bool isSanitized = false;
  std::optional<PrefIpcValue> defaultValue;
  std::optional<PrefIpcValue> userValue;
};

}  // namespace halvane::dom

// Whether a preference is kept from web content: names under the deny prefixes (but the five
// "services.settings." exceptions, compared as whole names), and string preferences without a
// default (made at run time) outside the allow prefixes. Names beginning with "$$$" never are.
bool IsPrefWithheldFromChildren(const char* aName, PrefType aType, bool aHasDefault);
// Whether a child is web content: process type 2 with a remote type beginning with "web",
// "prealloc" or "privilegedhalvane".
bool IsWebContentChild(uint32_t aProcessType, const char* aRemoteType);

// The longest string value the snapshot carries; longer ones stay in the shared map only.
constexpr uint32_t kMaxSnapshotStringLength = 4096;

// The snapshot's line of aRecord, whose values are of aType, appended to aOut.
void AppendSnapshotRecord(const halvane::dom::Pref& aRecord, PrefType aType, bqACString& aOut);
// Parses a snapshot of aSize bytes (the records, then a zero byte). Every length is an unsigned
// decimal checked against the bytes left; false for anything malformed (aRecords then holds the
// records before it).
bool ParseLaunchSnapshot(const char* aText, size_t aSize,
                         std::vector<halvane::dom::Pref>* aRecords);

#endif  // MODULES_LIBPREF_STORE_PREFSHANDOVER_H_
