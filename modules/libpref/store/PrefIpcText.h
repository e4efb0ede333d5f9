// The text form of one preference value in the preference lines that a parent process hands to
// a child: a string as its byte length in decimal, '/' and its bytes; an integer in decimal; a
// bool as 'T' or 'F'. The text comes from the parent, so a malformed one means a corrupt
// hand-over: the checked parser reports it, the child's reader stops on it.
#ifndef MODULES_LIBPREF_STORE_PREFIPCTEXT_H_
#define MODULES_LIBPREF_STORE_PREFIPCTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>

#include "kelcom/strings/bqString.h"
#include "modules/libpref/parser/PrefValue.h"

// One value as it crosses between processes.
struct PrefIpcValue {
  PrefType mType = PrefType::None;
  bqCString mString;
  int32_t mInt = 0;
  bool mBool = false;

  bool operator==(const PrefIpcValue& aOther) const;
};

// Appends the text of a value of aType; a value of no type stops the process.
void PrefValueAppendIpcText(PrefValue aValue, PrefType aType, bqACString& aText);

// The inter-process form of a value of aType (a string is copied); a value of no type stops the
// process.
void PrefValueToIpcValue(PrefValue aValue, PrefType aType, PrefIpcValue& aIpcValue);

// Reads one value of aType starting at aPos into aValue (assigned, or constructed when empty)
// and returns the position after it; nullopt, with aValue untouched, when the text there is not
// a value of that form: lengths and integers are decimal digits (an integer may have a leading
// '-'), within their range, and every byte lies inside aText.
std::optional<size_t> PrefValueTryParseIpcText(PrefType aType, std::span<const char> aText,
                                               size_t aPos, std::optional<PrefIpcValue>& aValue);

// The same; a malformed value stops the process naming the position.
size_t PrefValueParseIpcText(PrefType aType, std::span<const char> aText, size_t aPos,
                             std::optional<PrefIpcValue>& aValue);

#endif  // MODULES_LIBPREF_STORE_PREFIPCTEXT_H_
