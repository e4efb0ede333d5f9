// Arbitrary bytes as a child's launch snapshot: the parser must refuse or accept without reading
// outside the bytes, and what it accepts must be written back to the same records.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "modules/libpref/store/PrefsHandOver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A copy of exactly aSize bytes, so that a read past the end is caught.
  std::vector<char> text(aData, aData + aSize);
  std::vector<halvane::dom::Pref> records;
  if (!ParseLaunchSnapshot(text.data(), text.size(), &records)) {
    return 0;
  }
  bqCString again;
  for (const halvane::dom::Pref& record : records) {
    const PrefType type = record.defaultValue ? record.defaultValue->mType
                          : record.userValue  ? record.userValue->mType
                                              : PrefType::Bool;
    AppendSnapshotRecord(record, type, again);
  }
  std::vector<char> bytes(again.get(), again.get() + again.Length() + 1);
  std::vector<halvane::dom::Pref> back;
  if (!ParseLaunchSnapshot(bytes.data(), bytes.size(), &back) || back.size() != records.size()) {
    abort();
  }
  for (size_t i = 0; i < back.size(); ++i) {
    if (!back[i].name.EqualsString(records[i].name) || back[i].isLocked != records[i].isLocked ||
        back[i].isSanitized != records[i].isSanitized ||
        back[i].defaultValue != records[i].defaultValue ||
        back[i].userValue != records[i].userValue) {
      abort();
    }
  }
  return 0;
}
