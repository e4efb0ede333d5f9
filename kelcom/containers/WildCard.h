// Shell expressions over NUL-terminated 8-bit names, as archive searches use them: * any run,
// ? any one character, $ the end of the name, [a-z] / [^abc] classes, (a|b) alternatives (not
// nested), \ quoting, and one top-level ~ that excludes the names the expression after it
// matches. Matching recurses at most 20 levels (an alternative counts two) and tries at most
// about a million sub-matches, so a pathological expression is refused rather than recursing
// deeply or running for ages. Pure functions; any thread.
#ifndef KELCOM_CONTAINERS_WILDCARD_H_
#define KELCOM_CONTAINERS_WILDCARD_H_

constexpr int BQ_WILDCARD_INVALID = -2;
constexpr int BQ_WILDCARD_NOT_SHELL_EXPRESSION = -1;
constexpr int BQ_WILDCARD_VALID = 1;

constexpr int BQ_WILDCARD_MATCH = 0;
constexpr int BQ_WILDCARD_NO_MATCH = 1;
constexpr int BQ_WILDCARD_ABORTED = -1;

// BQ_WILDCARD_INVALID, BQ_WILDCARD_NOT_SHELL_EXPRESSION (no special character) or
// BQ_WILDCARD_VALID.
int BQ_WildCardValid(const char* aExpr);

// BQ_WILDCARD_MATCH, BQ_WILDCARD_NO_MATCH, or BQ_WILDCARD_ABORTED for an invalid expression or
// one that passes the recursion limit. Case-insensitive matching folds ASCII letters only.
int BQ_WildCardMatch(const char* aText, const char* aExpr, bool aCaseInsensitive);

#endif  // KELCOM_CONTAINERS_WILDCARD_H_
