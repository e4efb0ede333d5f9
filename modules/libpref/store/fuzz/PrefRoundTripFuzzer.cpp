// Structured input as user values: each is written as a saved line, the lines are read back by
// the preference-file parser, and every value must come back with its name, type and bytes.
//
// Input: records of [type byte][name length byte][name][value length byte][value]; names and
// string values use the bytes a stored value can hold (no zero byte).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "modules/libpref/parser/PrefsParser.h"
#include "modules/libpref/store/PrefsSaving.h"

namespace {

// A preference as written or as read back. Only the value field that mType selects is set; the
// other two keep their defaults, so the comparison at the end can look at all three whatever the
// type. mType has no default and must be assigned.
struct Entry {
  std::string mName;
  PrefType mType;
  std::string mString;
  int32_t mInt = 0;
  bool mBool = false;
};

// Filled by the parser's callbacks in the order they report, with repeated names kept as separate
// entries.
struct Seen {
  std::vector<Entry> mEntries;
  bool mError = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<Entry> entries;
  size_t at = 0;
  // at never passes aSize, so the subtraction cannot wrap. A zero byte also makes it fail, because
  // names and values are later passed on as C strings and would be cut there.
  auto take = [&](size_t aCount, std::string* aOut) {
    if (aCount > aSize - at) {
      return false;
    }
    aOut->assign(reinterpret_cast<const char*>(aData + at), aCount);
    at += aCount;
    return aOut->find('\0') == std::string::npos;
  };
  while (at + 2 <= aSize) {
    Entry entry;
    entry.mType = PrefType(1 + aData[at++] % 3);
    const size_t nameLength = aData[at++];
    std::string value;
    // The order matters: the name is taken and the end checked before the value's length byte is
    // read. A record that is cut short or holds a zero byte ends the loop, and the records before
    // it are still tested.
    if (!take(nameLength, &entry.mName) || at >= aSize || !take(aData[at++], &value)) {
      break;
    }
    if (entry.mType == PrefType::String) {
      entry.mString = value;
    } else if (entry.mType == PrefType::Int) {
      for (char c : value) {
        // Unsigned arithmetic wraps where int32_t would overflow. The bytes "ab" give 97 * 31 + 98
        // = 3105, and an empty value gives 0.
        entry.mInt = int32_t(uint32_t(entry.mInt) * 31u + uint8_t(c));
      }
    } else {
      entry.mBool = !value.empty() && (value[0] & 1);
    }
    entries.push_back(std::move(entry));
  }

  bqCString text;
  for (const Entry& entry : entries) {
    text.AppendChars("user_pref(");
    AppendQuotedPrefString(entry.mName.c_str(), text);
    text.AppendChars(", ");
    const PrefValue value = entry.mType == PrefType::String ? PrefValue::FromString(entry.mString.c_str())
                            : entry.mType == PrefType::Int  ? PrefValue::FromInt(entry.mInt)
                                                            : PrefValue::FromBool(entry.mBool);
    AppendPrefValueText(entry.mType, value, text);
    text.AppendChars(");\r\n");
  }

  Seen seen;
  const PrefsParserSink sink{
      .mPrefFn =
          [](void* aContext, const char* aName, PrefType aType, PrefValueKind, PrefValue aValue,
             bool, bool) {
            Entry entry;
            entry.mName = aName;
            entry.mType = aType;
            if (aType == PrefType::String) {
              entry.mString = aValue.mStringVal;
            } else if (aType == PrefType::Int) {
              entry.mInt = aValue.mIntVal;
            } else {
              entry.mBool = aValue.mBoolVal;
            }
            static_cast<Seen*>(aContext)->mEntries.push_back(std::move(entry));
          },
      .mErrorFn = [](void* aContext, const char*, uint32_t) {
        static_cast<Seen*>(aContext)->mError = true;
      },
      .mContext = &seen};
  pref_file_parse("roundtrip", PrefValueKind::User, text.get(), text.Length(), sink);
  // The counts must be equal before the loop below may index both lists with i.
  if (seen.mError || seen.mEntries.size() != entries.size()) {
    abort();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& a = entries[i];
    const Entry& b = seen.mEntries[i];
    if (a.mName != b.mName || a.mType != b.mType || a.mString != b.mString || a.mInt != b.mInt ||
        a.mBool != b.mBool) {
      abort();
    }
  }
  return 0;
}
