// The tag that selects the fallible form of an allocating operation: the form returns false
// (or an error) on failure and leaves its object valid instead of ending the process.
//
//   if (!str.AppendChars(p, n, halvane::fallible)) { return BQ_ERROR_OUT_OF_MEMORY; }
#ifndef KELCOM_STRINGS_FALLIBLE_H_
#define KELCOM_STRINGS_FALLIBLE_H_

namespace halvane {

struct fallible_t {
  explicit constexpr fallible_t() = default;
};
inline constexpr fallible_t fallible{};

}  // namespace halvane

#endif  // KELCOM_STRINGS_FALLIBLE_H_
