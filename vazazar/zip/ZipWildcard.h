// Shell-style wildcard expressions for archive searches: * any run, ? any one character,
// [a-z] and [^a-z] classes, (a|b) alternatives, \ quoting, $ the end of the name, and one
// top-level ~ that excludes the names matched by the expression after it.
#ifndef VAZAZAR_ZIP_ZIPWILDCARD_H_
#define VAZAZAR_ZIP_ZIPWILDCARD_H_

namespace halvane::zip_detail {

constexpr int kNonWildcard = -1;
constexpr int kInvalidWildcard = -2;
constexpr int kValidWildcard = 1;

// kNonWildcard when aPattern uses no wildcard syntax, kInvalidWildcard when it is malformed,
// kValidWildcard otherwise.
int WildcardValidate(const char* aPattern);

// 0 when aName matches the valid expression aExpr, 1 otherwise.
int WildcardMatch(const char* aName, const char* aExpr, bool aCaseInsensitive);

}  // namespace halvane::zip_detail

#endif  // VAZAZAR_ZIP_ZIPWILDCARD_H_
