/*
 * Finds the first argument that names a switch and can take it, with its value, out of the
 * argument vector. An argument loses its prefix and goes to MatchName, whose Tail says whether a
 * value follows "=", may come from the next argument, or the name differs. Removal shifts the
 * array in place, so the index then already points at the next argument.
 */
#include "kelcom/build/CommandLineSwitch.h"

#include <stddef.h>

namespace halvane {

namespace {

// What follows the switch name in an argument.
enum class Tail { NoMatch, End, Value };

// aName must be lower case, since only the argument is folded: "-FOO=x" matches "foo" with aAfter
// at "x", while "-food" does not match.
Tail MatchName(const char* aArg, const char* aName, const char** aAfter) {
  const char* p = aArg;
  for (const char* n = aName; *n; ++n, ++p) {
    const char c = *n;
    const bool allowed = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (!allowed || !*p) {
      return Tail::NoMatch;
    }
    char a = *p;
    if (a >= 'A' && a <= 'Z') {
      a = char(a - 'A' + 'a');
    }
    if (a != c) {
      return Tail::NoMatch;
    }
  }
  if (*p == '\0') {
    return Tail::End;
  }
  if (*p == '=') {
    *aAfter = p + 1;
    return Tail::Value;
  }
  return Tail::NoMatch;
}

void RemoveArgs(int& aArgc, char** aArgv, int aIndex, int aCount) {
  // The last pass also moves the closing null: with aArgc 4, index 1 and count 1, slots 2 to 4
  // move down.
  for (int i = aIndex; i + aCount <= aArgc; ++i) {
    aArgv[i] = aArgv[i + aCount];
  }
  aArgc -= aCount;
}

}  // namespace

ArgResult CheckCommandLineSwitch(int& aArgc, char** aArgv, const char* aName, const char** aValue,
                                 uint32_t aFlags) {
  const bool remove = (aFlags & kCheckArgRemove) != 0;
  for (int i = 1; i < aArgc && aArgv[i]; ++i) {
    const char* arg = aArgv[i];
    if (*arg == '/') {
      ++arg;
    } else if (*arg == '-') {
      ++arg;
      if (*arg == '-') {
        ++arg;
      }
    } else {
      continue;
    }
    const char* after = nullptr;
    const Tail tail = MatchName(arg, aName, &after);
    if (tail == Tail::NoMatch) {
      continue;
    }
    if (tail == Tail::Value) {
      // A switch asked for without a value does not accept "=value".
      if (!aValue) {
        return ArgResult::Bad;
      }
      *aValue = after;
      if (remove) {
        RemoveArgs(aArgc, aArgv, i, 1);
      }
      return ArgResult::Found;
    }
    if (remove) {
      RemoveArgs(aArgc, aArgv, i, 1);
    } else {
      ++i;
    }
    // i now indexes the argument after the switch.
    if (!aValue) {
      return ArgResult::Found;
    }
    // A next argument starting with '-' or '/' counts as another switch, so a value like "/tmp/x"
    // has to be given after "=".
    if (i >= aArgc || !aArgv[i] || *aArgv[i] == '-' || *aArgv[i] == '/') {
      return ArgResult::Bad;
    }
    *aValue = aArgv[i];
    if (remove) {
      RemoveArgs(aArgc, aArgv, i, 1);
    }
    return ArgResult::Found;
  }
  return ArgResult::NotFound;
}

}  // namespace halvane
