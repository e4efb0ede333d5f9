// The deepest nesting of arrays and objects in a JSON text, found before a reader runs. The
// JSON library the engine links reports its own nesting limit by throwing, which engine code
// does not do; callers refuse a text deeper than they accept instead.
//
//   if (halvane::JsonNestingDepth(text) > kMaxDepth) return false;   // then parse
#ifndef KELCOM_BASE_JSONNESTING_H_
#define KELCOM_BASE_JSONNESTING_H_

#include <stddef.h>

#include <string_view>

namespace halvane {

// Brackets inside strings do not count; unbalanced closers never go below zero.
inline size_t JsonNestingDepth(std::string_view aText) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : aText) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// A depth every reader of the engine accepts and the library's default limit (1000) never
// reaches.
constexpr size_t kJsonMaxNesting = 256;

}  // namespace halvane

#endif  // KELCOM_BASE_JSONNESTING_H_
