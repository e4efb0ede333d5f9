/*
 * Parses, resolves, writes and edits URLs whose scheme is not one of the special ones, and wraps
 * them in an immutable-looking URI object with a mutator. Text is stripped, split into the parts
 * of a NonSpecialURL, each part percent-encoded with its own set, and Serialize joins the parts
 * again. bqDefaultURI keeps those parts beside their serialized text, and its setters change a
 * copy of the parts that Commit then stores together with the new text. DefaultURIMutator owns an
 * unshared bqDefaultURI, forwards setters to it, and gives it away when a URI is asked for.
 */
#include "vazazar/base/bqDefaultURI.h"

#include <string.h>
#include <strings.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/URLPreferences.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqSimpleURI.h"

namespace halvane::net {
namespace {

// ---- Percent-encode sets of the URL Standard ----------------------------------------------------

enum class EncodeSet { kC0Control, kFragment, kQuery, kPath, kUserinfo };

// The sets nest: kC0Control lies within kQuery, kQuery within kPath and kPath within kUserinfo, so
// each test below only adds characters to the one before. kFragment stands apart, since it encodes
// '`' but lets '#' through, and must be answered before the shared query test.
bool InEncodeSet(unsigned char aByte, EncodeSet aSet) {
  // Leaving here for control bytes also keeps 0 away from the strchr calls below, which would
  // match it against the string's terminator.
  if (aByte < 0x20 || aByte > 0x7E) {
    return true;
  }
  if (aSet == EncodeSet::kC0Control) {
    return false;
  }
  if (aSet == EncodeSet::kFragment) {
    return strchr(" \"<>`", aByte) != nullptr;
  }
  if (strchr(" \"#<>", aByte)) {
    return true;
  }
  if (aSet == EncodeSet::kQuery) {
    return false;
  }
  if (strchr("?^`{}", aByte)) {
    return true;
  }
  if (aSet == EncodeSet::kPath) {
    return false;
  }
  return strchr("/:;=@[\\]|", aByte) != nullptr;
}

// Appends to aOut without clearing it. '%' is in none of the sets, so escapes already in the text
// pass through and are not encoded twice. A byte 0xC3 becomes "%C3": the high four bits pick 'C',
// the low four '3'.
void AppendEncoded(const char* aBegin, const char* aEnd, EncodeSet aSet, bqACString& aOut) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* p = aBegin; p < aEnd; ++p) {
    // The unsigned value matters: with a signed char, bytes from 0x80 up would be negative and
    // index kHex out of range.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (InEncodeSet(c, aSet)) {
      aOut.AppendChar('%');
      aOut.AppendChar(kHex[c >> 4]);
      aOut.AppendChar(kHex[c & 0xF]);
    } else {
      aOut.AppendChar(char(c));
    }
  }
}

bool IsAsciiAlpha(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}

// The input with leading and trailing C0 controls and spaces and every TAB, LF and CR removed.
void StripInput(const bqACString& aInput, bqACString& aOut) {
  const char* begin = aInput.BeginReading();
  const char* end = aInput.EndReading();
  // Compared as unsigned, since bytes of 0x80 and above would otherwise count as negative, fall
  // under 0x20 and be trimmed away.
  while (begin < end && static_cast<unsigned char>(*begin) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) {
    --end;
  }
  aOut.Truncate();
  // Tabs and line breaks go from the middle too, before any splitting, so "fo\no:x" is read with
  // the scheme "foo".
  for (const char* p = begin; p < end; ++p) {
    if (*p != '\t' && *p != '\n' && *p != '\r') {
      aOut.AppendChar(*p);
    }
  }
}

// The length is tested first, so an empty segment is never dereferenced and no comparison runs
// past the segment's end.
bool IsSingleDot(const char* aBegin, const char* aEnd) {
  const size_t n = size_t(aEnd - aBegin);
  return (n == 1 && *aBegin == '.') || (n == 3 && strncasecmp(aBegin, "%2e", 3) == 0);
}

// Escaped dots count in either letter case and in mixed form, so "%2E." climbs a level just as
// ".." does.
bool IsDoubleDot(const char* aBegin, const char* aEnd) {
  const size_t n = size_t(aEnd - aBegin);
  return (n == 2 && memcmp(aBegin, "..", 2) == 0) ||
         (n == 4 && (strncasecmp(aBegin, ".%2e", 4) == 0 || strncasecmp(aBegin, "%2e.", 4) == 0)) ||
         (n == 6 && strncasecmp(aBegin, "%2e%2e", 6) == 0);
}

// Drops the last segment of a list path ("/a/b" becomes "/a").
void ShortenPath(bqACString& aPath) {
  // A path without a slash, such as the empty one, stays as it is, so surplus ".." segments cannot
  // climb above the root.
  const uint32_t slash = aPath.LastIndexOfChar('/');
  if (slash != bqCString::kNotFound) {
    aPath.Truncate(slash);
  }
}

// Appends the segments of [aBegin, aEnd) (a path without its query) to a list path.
void ParsePathInto(const char* aBegin, const char* aEnd, bqACString& aPath) {
  // One leading slash is only a separator, because each kept segment writes its own. Empty text
  // therefore still yields "/", and callers that want an empty path must not call this.
  const char* p = aBegin;
  if (p < aEnd && *p == '/') {
    ++p;
  }
  while (true) {
    const char* end = p;
    while (end < aEnd && *end != '/') {
      ++end;
    }
    const bool last = end == aEnd;
    // Dots are resolved while appending. "/a/b/../c" grows as "/a", "/a/b", back to "/a", then
    // "/a/c".
    if (IsDoubleDot(p, end)) {
      ShortenPath(aPath);
      // A final dot segment names a directory, so the slash is kept: "/a/b/.." ends as "/a/" and
      // not "/a".
      if (last) {
        aPath.AppendChar('/');
      }
    } else if (IsSingleDot(p, end)) {
      if (last) {
        aPath.AppendChar('/');
      }
    } else {
      aPath.AppendChar('/');
      AppendEncoded(p, end, EncodeSet::kPath, aPath);
    }
    if (last) {
      break;
    }
    p = end + 1;
  }
}

// aFollowed: a query or fragment comes after the path.
void ParseOpaquePath(const char* aBegin, const char* aEnd, bool aFollowed, bqACString& aPath) {
  // Characters go through one at a time so that the last one can be treated apart; spaces
  // elsewhere in an opaque path stay raw, as the C0 control set does not hold them.
  for (const char* p = aBegin; p < aEnd; ++p) {
    // A space right before the query or fragment stays visible.
    if (*p == ' ' && p + 1 == aEnd && aFollowed) {
      aPath.AppendChars("%20", 3);
    } else {
      AppendEncoded(p, p + 1, EncodeSet::kC0Control, aPath);
    }
  }
}

bool ParsePort(const char* aBegin, const char* aEnd, int32_t* aPort) {
  // An empty port, as in "h:", is valid and means no port, which is stored as -1 and later
  // serialized without the colon.
  if (aBegin == aEnd) {
    *aPort = -1;
    return true;
  }
  uint32_t value = 0;
  for (const char* p = aBegin; p < aEnd; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    value = value * 10 + uint32_t(*p - '0');
    // Testing after each digit keeps value at or below 655359 before the check, so a long run of
    // digits cannot overflow. Leading zeros are harmless: "0080" gives 80.
    if (value > 65535) {
      return false;
    }
  }
  *aPort = int32_t(value);
  return true;
}

// The authority [aBegin, aEnd): user information, host and port.
bqresult ParseAuthority(const char* aBegin, const char* aEnd, NonSpecialURL& aURL) {
  const char* at = nullptr;
  // The last '@' ends the user information. In "a@b@h" the host is "h" and the user name becomes
  // "a%40b", since the user information set encodes '@'.
  for (const char* p = aEnd; p > aBegin; --p) {
    if (p[-1] == '@') {
      at = p - 1;
      break;
    }
  }
  const char* hostBegin = aBegin;
  aURL.mUsername.Truncate();
  aURL.mPassword.Truncate();
  if (at) {
    // The first colon splits name from password; later ones belong to the password and are encoded
    // as "%3A".
    const char* colon = static_cast<const char*>(memchr(aBegin, ':', size_t(at - aBegin)));
    AppendEncoded(aBegin, colon ? colon : at, EncodeSet::kUserinfo, aURL.mUsername);
    if (colon) {
      AppendEncoded(colon + 1, at, EncodeSet::kUserinfo, aURL.mPassword);
    }
    hostBegin = at + 1;
  }
  const char* portColon = nullptr;
  bool inBrackets = false;
  // Colons inside brackets are part of an address, so "[::1]:80" splits at the colon after ']'.
  // Only the first outer colon counts: "h:1:2" leaves "1:2" as port text, which ParsePort rejects.
  for (const char* p = hostBegin; p < aEnd; ++p) {
    if (*p == '[') {
      inBrackets = true;
    } else if (*p == ']') {
      inBrackets = false;
    } else if (*p == ':' && !inBrackets) {
      portColon = p;
      break;
    }
  }
  const char* hostEnd = portColon ? portColon : aEnd;
  if (hostBegin == hostEnd && (at || portColon)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  const bqDependentCString hostText(hostBegin, uint32_t(hostEnd - hostBegin));
  bqresult rv = ParseOpaqueHost(hostText, aURL.mHost);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aURL.mHasHost = true;
  aURL.mPort = -1;
  if (portColon && !ParsePort(portColon + 1, aEnd, &aURL.mPort)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  return BQ_OK;
}

// Query and fragment from [aBegin, aEnd), which starts with '?' or '#' or is empty.
void ParseQueryAndFragment(const char* aBegin, const char* aEnd, NonSpecialURL& aURL) {
  // The first '#' is sought before the query is read, so a '?' behind it stays in the fragment:
  // "#a?b" has no query.
  const char* hash = static_cast<const char*>(memchr(aBegin, '#', size_t(aEnd - aBegin)));
  const char* queryEnd = hash ? hash : aEnd;
  if (aBegin < queryEnd && *aBegin == '?') {
    // The flag is separate from the text because "?" with nothing behind it is a present but empty
    // query and must be serialized again. This function only sets the flags; clearing an inherited
    // one is the caller's work.
    aURL.mHasQuery = true;
    aURL.mQuery.Truncate();
    AppendEncoded(aBegin + 1, queryEnd, EncodeSet::kQuery, aURL.mQuery);
  }
  if (hash) {
    aURL.mHasFragment = true;
    aURL.mFragment.Truncate();
    AppendEncoded(hash + 1, aEnd, EncodeSet::kFragment, aURL.mFragment);
  }
}

// Everything after "scheme:" (or the whole relative text).
bqresult ParseAfterScheme(const char* p, const char* aEnd, NonSpecialURL& aURL) {
  // '?' and '#' end the path and the authority alike, so authEnd below can reach pathEnd but never
  // pass it.
  const char* pathEnd = p;
  while (pathEnd < aEnd && *pathEnd != '?' && *pathEnd != '#') {
    ++pathEnd;
  }
  if (aEnd - p >= 2 && p[0] == '/' && p[1] == '/') {
    const char* authEnd = p + 2;
    while (authEnd < aEnd && *authEnd != '/' && *authEnd != '?' && *authEnd != '#') {
      ++authEnd;
    }
    bqresult rv = ParseAuthority(p + 2, authEnd, aURL);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    aURL.mOpaquePath = false;
    aURL.mPath.Truncate();
    if (authEnd < pathEnd) {
      ParsePathInto(authEnd, pathEnd, aURL.mPath);
    }
  } else if (p < aEnd && *p == '/') {
    aURL.mOpaquePath = false;
    aURL.mPath.Truncate();
    ParsePathInto(p, pathEnd, aURL.mPath);
  } else {
    aURL.mOpaquePath = true;
    aURL.mPath.Truncate();
    // The flag is true when a '?' or '#' stopped the scan, which tells ParseOpaquePath to write a
    // last space as "%20".
    ParseOpaquePath(p, pathEnd, pathEnd < aEnd, aURL.mPath);
  }
  ParseQueryAndFragment(pathEnd, aEnd, aURL);
  return BQ_OK;
}

}  // namespace

// Validates and encodes a host for both the parser and the host setter. Empty input succeeds with
// an empty host, and callers decide whether that is allowed. A host starting with '[' is handed to
// ParseBracketedHost; others are not lower-cased, and '%' is accepted as it stands.
bqresult ParseOpaqueHost(const bqACString& aInput, bqACString& aHost) {
  aHost.Truncate();
  if (!aInput.IsEmpty() && aInput.First() == '[') {
    return ParseBracketedHost(aInput, aHost);
  }
  static const char kForbidden[] = " #/:<>?@[\\]^|";
  for (uint32_t i = 0; i < aInput.Length(); ++i) {
    const char c = aInput.CharAt(i);
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || strchr(kForbidden, c)) {
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  AppendEncoded(aInput.BeginReading(), aInput.EndReading(), EncodeSet::kC0Control, aHost);
  return BQ_OK;
}

// Writes the parts in an order that PathStart and GetSpecIgnoringRef in bqDefaultURI rely on: the
// pre-path, the path, the query, then the fragment last. The parts are already encoded and go out
// unchanged.
void NonSpecialURL::Serialize(bqACString& aHref) const {
  aHref.AssignString(mScheme);
  aHref.AppendChar(':');
  if (mHasHost) {
    aHref.AppendChars("//", 2);
    if (!mUsername.IsEmpty() || !mPassword.IsEmpty()) {
      aHref.AppendString(mUsername);
      if (!mPassword.IsEmpty()) {
        aHref.AppendChar(':');
        aHref.AppendString(mPassword);
      }
      aHref.AppendChar('@');
    }
    aHref.AppendString(mHost);
    if (mPort != -1) {
      aHref.AppendChar(':');
      aHref.AppendInt32(mPort);
    }
  } else if (!mOpaquePath && mPath.Length() >= 2 && mPath.CharAt(0) == '/' &&
             mPath.CharAt(1) == '/') {
    aHref.AppendChars("/.", 2);
  }
  aHref.AppendString(mPath);
  if (mHasQuery) {
    aHref.AppendChar('?');
    aHref.AppendString(mQuery);
  }
  if (mHasFragment) {
    aHref.AppendChar('#');
    aHref.AppendString(mFragment);
  }
}

// Parses an absolute URL, or a reference against aBase when the text has no scheme. Without a
// base, text lacking a scheme fails. aResult may hold partly filled parts after a failure.
bqresult ParseNonSpecialURL(const bqACString& aInput, const NonSpecialURL* aBase,
                            NonSpecialURL& aResult) {
  bqAutoCString input;
  StripInput(aInput, input);
  const char* const begin = input.BeginReading();
  const char* const end = input.EndReading();
  // Reset before the base is read, so aBase must not point at aResult.
  aResult = NonSpecialURL();
  // scheme ":"
  const char* p = begin;
  if (p < end && IsAsciiAlpha(*p)) {
    const char* q = p + 1;
    while (q < end && IsValidSchemeChar(*q)) {
      ++q;
    }
    // Text with its own scheme is absolute and takes nothing from the base, even when both schemes
    // are equal.
    if (q < end && *q == ':') {
      aResult.mScheme.AssignChars(p, uint32_t(q - p));
      aResult.mScheme.ToLowerCaseASCIIInPlace();
      return ParseAfterScheme(q + 1, end, aResult);
    }
  }
  // A relative reference.
  if (!aBase) {
    return BQ_ERROR_MALFORMED_URI;
  }
  if (aBase->mOpaquePath) {
    // An opaque path has no segments to resolve against, so only a fragment may be applied; even
    // the empty reference fails.
    if (p == end || *p != '#') {
      return BQ_ERROR_MALFORMED_URI;
    }
    aResult = *aBase;
    // The copy brings the base's fragment flag with it; it is cleared so that the new fragment
    // alone decides.
    aResult.mHasFragment = false;
    ParseQueryAndFragment(p, end, aResult);
    return BQ_OK;
  }
  aResult.mScheme.AssignString(aBase->mScheme);
  // A reference such as "//h/x" keeps just the base's scheme and brings its own authority, so this
  // comes before the base's host is copied.
  if (end - p >= 2 && p[0] == '/' && p[1] == '/') {
    return ParseAfterScheme(p, end, aResult);
  }
  aResult.mUsername.AssignString(aBase->mUsername);
  aResult.mPassword.AssignString(aBase->mPassword);
  aResult.mHost.AssignString(aBase->mHost);
  aResult.mHasHost = aBase->mHasHost;
  aResult.mPort = aBase->mPort;
  const char* pathEnd = p;
  while (pathEnd < end && *pathEnd != '?' && *pathEnd != '#') {
    ++pathEnd;
  }
  if (p < end && *p == '/') {
    ParsePathInto(p, pathEnd, aResult.mPath);
  } else {
    aResult.mPath.AssignString(aBase->mPath);
    if (p == pathEnd) {
      if (p == end || *p == '#') {
        aResult.mHasQuery = aBase->mHasQuery;
        aResult.mQuery.AssignString(aBase->mQuery);
      }
    } else {
      // The base's last segment is dropped first: "c" against "/a/b" becomes "/a" and then "/a/c".
      // Dot segments in the reference go on climbing from there.
      ShortenPath(aResult.mPath);
      bqAutoCString relative;
      relative.AppendChar('/');
      relative.AppendChars(p, size_t(pathEnd - p));
      ParsePathInto(relative.BeginReading(), relative.EndReading(), aResult.mPath);
    }
  }
  ParseQueryAndFragment(pathEnd, end, aResult);
  return BQ_OK;
}

// The base has to be absolute itself. Returns false when either text fails to parse, and aResult
// is written only on success.
bool ResolveNonSpecial(const bqACString& aBase, const bqACString& aRelative, bqACString& aResult) {
  NonSpecialURL base;
  NonSpecialURL resolved;
  if (BQ_FAILED(ParseNonSpecialURL(aBase, nullptr, base)) ||
      BQ_FAILED(ParseNonSpecialURL(aRelative, &base, resolved))) {
    return false;
  }
  resolved.Serialize(aResult);
  return true;
}

}  // namespace halvane::net

namespace halvane::net {
namespace {

// Opaque paths lose trailing spaces once nothing follows them.
void StripTrailingSpacesFromOpaquePath(NonSpecialURL& aURL) {
  if (!aURL.mOpaquePath || aURL.mHasQuery || aURL.mHasFragment) {
    return;
  }
  uint32_t length = aURL.mPath.Length();
  while (length > 0 && aURL.mPath.CharAt(length - 1) == ' ') {
    --length;
  }
  aURL.mPath.Truncate(length);
}

// A URI held twice: mURL has the parsed parts and mSpec their serialized text. Commit and Copy are
// the places that write them, always both, so the getters can read from whichever is handier.
class bqDefaultURI final : public bqIURI {
 public:
  // Answered only by this class, which lets Compare and IsDefaultURI recognise an instance behind
  // a general interface pointer.
  static constexpr bqIID kIID = {
      0xb83fe263, 0xe2af, 0x43e7, {0x9a, 0x9b, 0xbf, 0x3d, 0x49, 0x61, 0x71, 0xc2}};

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURI::kIID) || aIID.Equals(kIID)) {
      AddRef();
      *aResult = static_cast<bqIURI*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() override {
    const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
      // Setting the count to 1 before deletion keeps a nested AddRef and Release during
      // destruction from reaching zero again and deleting twice.
      mRefCnt.store(1);
      delete this;
    }
    return uint32_t(count);
  }

  bqresult GetSpec(bqACString& aSpec) override {
    aSpec.AssignString(mSpec);
    return BQ_OK;
  }
  // Must match what Serialize writes before the path when there is a host, as PathStart takes this
  // text's length as an offset into mSpec. Without a host the result is just the scheme and its
  // colon.
  bqresult GetPrePath(bqACString& aPrePath) override {
    aPrePath.AssignString(mURL.mScheme);
    aPrePath.AppendChar(':');
    if (mURL.mHasHost) {
      aPrePath.AppendChars("//", 2);
      bqAutoCString userPass;
      (void)GetUserPass(userPass);  // never fails
      if (!userPass.IsEmpty()) {
        aPrePath.AppendString(userPass);
        aPrePath.AppendChar('@');
      }
      bqAutoCString hostPort;
      (void)GetHostPort(hostPort);  // never fails
      aPrePath.AppendString(hostPort);
    }
    return BQ_OK;
  }
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignString(mURL.mScheme);
    return BQ_OK;
  }
  bqresult GetUserPass(bqACString& aUserPass) override {
    aUserPass.AssignString(mURL.mUsername);
    if (!mURL.mPassword.IsEmpty()) {
      aUserPass.AppendChar(':');
      aUserPass.AppendString(mURL.mPassword);
    }
    return BQ_OK;
  }
  bqresult GetUsername(bqACString& aUsername) override {
    aUsername.AssignString(mURL.mUsername);
    return BQ_OK;
  }
  bqresult GetPassword(bqACString& aPassword) override {
    aPassword.AssignString(mURL.mPassword);
    return BQ_OK;
  }
  bqresult GetHostPort(bqACString& aHostPort) override {
    aHostPort.AssignString(mURL.mHost);
    if (mURL.mPort != -1) {
      aHostPort.AppendChar(':');
      aHostPort.AppendInt32(mURL.mPort);
    }
    return BQ_OK;
  }
  bqresult GetHost(bqACString& aHost) override {
    aHost.AssignString(mURL.mHost);
    // Brackets of an address are left out here, so "[::1]" is returned as "::1", while GetHostPort
    // keeps them to hold the port apart.
    if (aHost.Length() >= 2 && aHost.First() == '[') {
      aHost.Cut(aHost.Length() - 1, 1);
      aHost.Cut(0, 1);
    }
    return BQ_OK;
  }
  bqresult GetPort(int32_t* aPort) override {
    *aPort = mURL.mPort;
    return BQ_OK;
  }
  bqresult GetPathQueryRef(bqACString& aPath) override {
    const uint32_t start = PathStart();
    aPath.AssignChars(mSpec.Data() + start, mSpec.Length() - start);
    return BQ_OK;
  }
  bqresult Equals(bqIURI* aOther, bool* aResult) override { return Compare(aOther, true, aResult); }
  bqresult SchemeIs(const char* aScheme, bool* aResult) override {
    *aResult = aScheme && mURL.mScheme.EqualsCharsZ(aScheme);
    return BQ_OK;
  }
  // Parses against this URI's own parts. A failure returns before aResult is touched.
  bqresult Resolve(const bqACString& aRelative, bqACString& aResult) override {
    halvane::net::NonSpecialURL resolved;
    bqresult rv = halvane::net::ParseNonSpecialURL(aRelative, &mURL, resolved);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    resolved.Serialize(aResult);
    return BQ_OK;
  }
  bqresult GetAsciiSpec(bqACString& aSpec) override { return GetSpec(aSpec); }
  bqresult GetAsciiHostPort(bqACString& aHostPort) override { return GetHostPort(aHostPort); }
  bqresult GetAsciiHost(bqACString& aHost) override { return GetHost(aHost); }
  bqresult GetRef(bqACString& aRef) override {
    aRef.AssignString(mURL.mFragment);
    return BQ_OK;
  }
  bqresult EqualsExceptRef(bqIURI* aOther, bool* aResult) override {
    return Compare(aOther, false, aResult);
  }
  bqresult GetSpecIgnoringRef(bqACString& aSpec) override {
    aSpec.AssignString(mSpec);
    if (mURL.mHasFragment) {
      // The fragment is the last part of mSpec, so its length plus one for '#' is cut: "foo:a#bc"
      // has 8 characters, less 2 and 1 leaves "foo:a". An empty fragment loses just the '#'.
      aSpec.Truncate(mSpec.Length() - mURL.mFragment.Length() - 1);
    }
    return BQ_OK;
  }
  bqresult GetHasRef(bool* aResult) override {
    *aResult = mURL.mHasFragment;
    return BQ_OK;
  }
  bqresult GetHasUserPass(bool* aResult) override {
    *aResult = !mURL.mUsername.IsEmpty() || !mURL.mPassword.IsEmpty();
    return BQ_OK;
  }
  bqresult GetFilePath(bqACString& aFilePath) override {
    aFilePath.AssignString(mURL.mPath);
    return BQ_OK;
  }
  bqresult GetQuery(bqACString& aQuery) override {
    aQuery.AssignString(mURL.mQuery);
    return BQ_OK;
  }
  bqresult GetHasQuery(bool* aResult) override {
    *aResult = mURL.mHasQuery;
    return BQ_OK;
  }
  bqresult GetDisplayHost(bqACString& aHost) override { return GetHost(aHost); }
  bqresult GetDisplayHostPort(bqACString& aHostPort) override { return GetHostPort(aHostPort); }
  bqresult GetDisplaySpec(bqACString& aSpec) override { return GetSpec(aSpec); }
  bqresult GetDisplayPrePath(bqACString& aPrePath) override { return GetPrePath(aPrePath); }
  bqresult Mutate(bqIURIMutator** aMutator) override;

  // Setters, on an unshared object; each leaves the URI unchanged when it fails.
  bqresult SetSpec(const bqACString& aSpec) {
    // A limit of 0 means none. The raw text is measured here before the parsing work, and Commit
    // measures again because encoding can triple a byte.
    const uint32_t max = halvane::net::prefs::UrlMaxLength();
    if (max != 0 && aSpec.Length() > max) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url;
    bqresult rv = halvane::net::ParseNonSpecialURL(aSpec, nullptr, url);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (halvane::net::IsSpecialScheme(url.mScheme)) {
      return BQ_ERROR_MALFORMED_URI;
    }
    return Commit(url);
  }
  bqresult SetScheme(const bqACString& aScheme) {
    bqAutoCString scheme;
    scheme.AssignString(aScheme);
    const uint32_t colon = scheme.IndexOfChar(':');
    // A value may carry its colon and more, as in "foo:bar"; the part before the colon is used.
    if (colon != bqCString::kNotFound) {
      scheme.Truncate(colon);
    }
    scheme.RemoveCharsInSet("\t\r\n");
    scheme.ToLowerCaseASCIIInPlace();
    // Moving to a special scheme is refused, since this class and its parser only handle the
    // others.
    if (!halvane::net::IsValidSchemeText(scheme) || halvane::net::IsSpecialScheme(scheme)) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url = mURL;
    url.mScheme.AssignString(scheme);
    return Commit(url);
  }
  // Replaces the name and keeps the password. An empty value removes the name.
  bqresult SetUsername(const bqACString& aValue) {
    if (CannotHaveCredentials()) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url = mURL;
    url.mUsername.Truncate();
    AppendEncoded(aValue.BeginReading(), aValue.EndReading(), EncodeSet::kUserinfo, url.mUsername);
    return Commit(url);
  }
  bqresult SetPassword(const bqACString& aValue) {
    if (CannotHaveCredentials()) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url = mURL;
    url.mPassword.Truncate();
    AppendEncoded(aValue.BeginReading(), aValue.EndReading(), EncodeSet::kUserinfo, url.mPassword);
    return Commit(url);
  }
  bqresult SetUserPass(const bqACString& aValue) {
    if (CannotHaveCredentials()) {
      // Clearing credentials that cannot exist is a successful no-op; setting them without a host
      // is an error.
      return aValue.IsEmpty() ? BQ_OK : BQ_ERROR_MALFORMED_URI;
    }
    const uint32_t colon = aValue.IndexOfChar(':');
    halvane::net::NonSpecialURL url = mURL;
    url.mUsername.Truncate();
    url.mPassword.Truncate();
    const char* const begin = aValue.BeginReading();
    const char* const end = aValue.EndReading();
    // Without a colon the whole value is the name and the old password is dropped. "u:p:q" gives
    // the name "u" and the password "p%3Aq".
    const char* split = colon == bqCString::kNotFound ? end : begin + colon;
    AppendEncoded(begin, split, EncodeSet::kUserinfo, url.mUsername);
    if (split < end) {
      AppendEncoded(split + 1, end, EncodeSet::kUserinfo, url.mPassword);
    }
    return Commit(url);
  }
  // aWithPort: "host:port" as the host-and-port setter takes it.
  bqresult SetHostText(const bqACString& aValue, bool aWithPort) {
    if (mURL.mOpaquePath) {
      return BQ_ERROR_MALFORMED_URI;
    }
    bqAutoCString value;
    value.AssignString(aValue);
    value.RemoveCharsInSet("\t\r\n");
    // Only the text up to the first '/', '?' or '#' is a host, so "h/x" sets "h" and leaves the
    // path alone.
    const uint32_t stop = value.IndexOfCharInSet("/?#", 3);
    if (stop != bqCString::kNotFound) {
      value.Truncate(stop);
    }
    uint32_t hostEnd = value.Length();
    bool inBrackets = false;
    for (uint32_t i = 0; i < value.Length(); ++i) {
      const char c = value.CharAt(i);
      if (c == '[') {
        inBrackets = true;
      } else if (c == ']') {
        inBrackets = false;
      } else if (c == ':' && !inBrackets) {
        hostEnd = i;
        break;
      }
    }
    // A colon with nothing before it, such as ":80", is refused even when the port is to be
    // ignored.
    if (hostEnd < value.Length() && hostEnd == 0) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url = mURL;
    const bqDependentCString hostText(value.Data(), hostEnd);
    // An empty host beside kept credentials or a port would serialize to text that ParseAuthority
    // rejects.
    if (hostText.IsEmpty() &&
        (!url.mUsername.IsEmpty() || !url.mPassword.IsEmpty() || url.mPort != -1)) {
      return BQ_ERROR_MALFORMED_URI;
    }
    bqresult rv = halvane::net::ParseOpaqueHost(hostText, url.mHost);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    url.mHasHost = true;
    if (aWithPort && hostEnd < value.Length()) {
      const char* p = value.Data() + hostEnd + 1;
      const char* e = p;
      while (e < value.EndReading() && *e >= '0' && *e <= '9') {
        ++e;
      }
      int32_t port = -1;
      // The leading digits are used, so "h:80x" sets port 80. With no digits, or a number above
      // 65535, the host still changes and the old port stays.
      if (e > p && ParsePort(p, e, &port)) {
        url.mPort = port;
      }
    }
    // Behind a host the path has to start with a slash, or its text would run into the host.
    if (!url.mPath.IsEmpty() && url.mPath.First() != '/') {
      url.mPath.InsertChar('/', 0);
    }
    return Commit(url);
  }
  bqresult SetPort(int32_t aPort) {
    // A port needs a host that is not empty, just as credentials do. -1 is accepted and removes
    // the port.
    if (CannotHaveCredentials() || aPort < -1 || aPort > 65535) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url = mURL;
    url.mPort = aPort;
    return Commit(url);
  }
  // Puts the new text behind the kept start of mSpec and parses the whole again, so the old query
  // and fragment go even when aValue has neither.
  bqresult SetPathQueryRef(const bqACString& aValue) {
    bqAutoCString spec;
    const uint32_t start = PathStart();
    spec.AssignChars(mSpec.Data(), start);
    if (mURL.mHasHost && !aValue.IsEmpty() && aValue.First() != '/' && aValue.First() != '?' &&
        aValue.First() != '#') {
      spec.AppendChar('/');
    }
    spec.AppendString(aValue);
    return SetSpec(spec);
  }
  bqresult SetFilePath(const bqACString& aValue) {
    if (mURL.mOpaquePath) {
      return BQ_ERROR_MALFORMED_URI;
    }
    halvane::net::NonSpecialURL url = mURL;
    url.mPath.Truncate();
    bqAutoCString value;
    value.AssignString(aValue);
    value.RemoveCharsInSet("\t\r\n");
    if (!value.IsEmpty() || url.mHasHost) {
      if (value.IsEmpty() || value.First() != '/') {
        if (!value.IsEmpty()) {
          value.InsertChar('/', 0);
        }
      }
      // ParsePathInto turns empty text into "/", so an empty value skips it and leaves the path
      // empty.
      if (!value.IsEmpty()) {
        // Text after '?' or '#' belongs to the path here.
        bqAutoCString escaped;
        for (uint32_t i = 0; i < value.Length(); ++i) {
          const char c = value.CharAt(i);
          // "a?b" thus becomes "/a%3Fb". The '%' written here is not escaped again, because the
          // path set does not hold it.
          if (c == '?' || c == '#') {
            escaped.AppendChar('%');
            escaped.AppendChars(c == '?' ? "3F" : "23", 2);
          } else {
            escaped.AppendChar(c);
          }
        }
        ParsePathInto(escaped.BeginReading(), escaped.EndReading(), url.mPath);
      }
    }
    return Commit(url);
  }
  bqresult SetQuery(const bqACString& aValue) {
    halvane::net::NonSpecialURL url = mURL;
    bqAutoCString value;
    value.AssignString(aValue);
    value.RemoveCharsInSet("\t\r\n");
    // An empty value removes the query, while "?" alone passes this test and leaves a present,
    // empty one.
    if (value.IsEmpty()) {
      url.mHasQuery = false;
      url.mQuery.Truncate();
      StripTrailingSpacesFromOpaquePath(url);
      return Commit(url);
    }
    if (value.First() == '?') {
      value.Cut(0, 1);
    }
    url.mHasQuery = true;
    url.mQuery.Truncate();
    // A '#' in the value is encoded as "%23", so it cannot start a fragment.
    AppendEncoded(value.BeginReading(), value.EndReading(), EncodeSet::kQuery, url.mQuery);
    return Commit(url);
  }
  bqresult SetRef(const bqACString& aValue) {
    halvane::net::NonSpecialURL url = mURL;
    bqAutoCString value;
    value.AssignString(aValue);
    value.RemoveCharsInSet("\t\r\n");
    // As with the query, an empty value removes the fragment and "#" alone leaves an empty one.
    if (value.IsEmpty()) {
      url.mHasFragment = false;
      url.mFragment.Truncate();
      StripTrailingSpacesFromOpaquePath(url);
      return Commit(url);
    }
    if (value.First() == '#') {
      value.Cut(0, 1);
    }
    url.mHasFragment = true;
    url.mFragment.Truncate();
    AppendEncoded(value.BeginReading(), value.EndReading(), EncodeSet::kFragment, url.mFragment);
    return Commit(url);
  }

  // The copy is returned with a reference count of zero, so the caller has to put it in a RefPtr
  // at once.
  bqDefaultURI* Copy() const {
    bqDefaultURI* copy = new bqDefaultURI();
    copy->mURL = mURL;
    copy->mSpec.AssignString(mSpec);
    return copy;
  }

 private:
  ~bqDefaultURI() = default;

  // Asked by the credential setters and by SetPort, which all need a host that is not empty.
  bool CannotHaveCredentials() const { return !mURL.mHasHost || mURL.mHost.IsEmpty(); }

  // Offset in mSpec where the path begins. For "foo:/.//x" it is 4 for the scheme and colon plus
  // 2, so the path read from there is "//x".
  uint32_t PathStart() const {
    uint32_t start = mURL.mScheme.Length() + 1;
    if (mURL.mHasHost) {
      bqAutoCString prePath;
      // The pre-path of a URL with a host is built from its parts and cannot fail.
      (void)const_cast<bqDefaultURI*>(this)->GetPrePath(prePath);
      start = prePath.Length();
    } else if (!mURL.mOpaquePath && mURL.mPath.Length() >= 2 && mURL.mPath.CharAt(1) == '/') {
      start += 2;  // the "/." that keeps "//" from reading as an authority
    }
    return start;
  }

  // The last step of the part setters. The length is checked on the final text and nothing is
  // stored before that, so a failing setter leaves both the parts and mSpec as they were.
  bqresult Commit(const halvane::net::NonSpecialURL& aURL) {
    bqAutoCString spec;
    aURL.Serialize(spec);
    const uint32_t max = halvane::net::prefs::UrlMaxLength();
    if (max != 0 && spec.Length() > max) {
      return BQ_ERROR_MALFORMED_URI;
    }
    mURL = aURL;
    mSpec.AssignString(spec);
    return BQ_OK;
  }

  // Two URIs are equal when their serialized texts match, without the fragments if aHonorRef is
  // false. A null aOther is an error, but a URI of another class is a valid question answered with
  // false.
  bqresult Compare(bqIURI* aOther, bool aHonorRef, bool* aResult) {
    if (!aOther) {
      return BQ_ERROR_INVALID_ARG;
    }
    *aResult = false;
    RefPtr<bqIURI> other;
    if (BQ_FAILED(aOther->QueryInterface(kIID, reinterpret_cast<void**>(getter_AddRefs(other))))) {
      return BQ_OK;
    }
    bqAutoCString mine, theirs;
    if (aHonorRef) {
      (void)GetSpec(mine);           // never fails
      (void)other->GetSpec(theirs);  // never fails
    } else {
      (void)GetSpecIgnoringRef(mine);           // never fails
      (void)other->GetSpecIgnoringRef(theirs);  // never fails
    }
    *aResult = mine.EqualsString(theirs);
    return BQ_OK;
  }

  std::atomic<uint64_t> mRefCnt{0};
  halvane::net::NonSpecialURL mURL;
  bqCString mSpec;
};

// Builds or changes a bqDefaultURI that no one else holds. mURI is null until SetSpec succeeds or
// Adopt supplies one, and again once the URI is given away; the other setters then fail with
// BQ_ERROR_NULL_POINTER. The reference count is a plain integer, so a mutator has to stay on one
// thread.
class DefaultURIMutator final : public bqIURIMutator {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURISetters::kIID) ||
        aIID.Equals(bqIURIMutator::kIID)) {
      AddRef();
      *aResult = static_cast<bqIURIMutator*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    if (mURI && BQ_SUCCEEDED(mURI->QueryInterface(aIID, aResult))) {
      // The caller already holds its own reference from QueryInterface. Dropping this one keeps
      // later setter calls from changing a URI that is now shared.
      mURI = nullptr;  // asking for a URI interface finalizes the mutation
      return BQ_OK;
    }
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      mRefCnt = 1;
      delete this;
      return 0;
    }
    return uint32_t(count);
  }

  // aURI has to be unshared, as Mutate ensures by passing a fresh Copy, because the setters change
  // it in place.
  void Adopt(bqDefaultURI* aURI) { mURI = aURI; }

  bqresult SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    // Takes the current URI out of mURI, or starts a new one. It is put back only on success, so
    // after a failed SetSpec the mutator holds no URI and the failure carries over to the calls
    // that follow.
    RefPtr<bqDefaultURI> uri = mURI ? std::move(mURI) : RefPtr<bqDefaultURI>(new bqDefaultURI());
    const bqresult rv = uri->SetSpec(aSpec);
    if (BQ_SUCCEEDED(rv)) {
      mURI = std::move(uri);
    }
    return rv;
  }
  bqresult SetScheme(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetScheme, aValue, aMutator);
  }
  bqresult SetUserPass(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetUserPass, aValue, aMutator);
  }
  bqresult SetUsername(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetUsername, aValue, aMutator);
  }
  bqresult SetPassword(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetPassword, aValue, aMutator);
  }
  bqresult SetHostPort(const bqACString& aValue, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    return mURI ? mURI->SetHostText(aValue, true) : BQ_ERROR_NULL_POINTER;
  }
  bqresult SetHost(const bqACString& aValue, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    return mURI ? mURI->SetHostText(aValue, false) : BQ_ERROR_NULL_POINTER;
  }
  bqresult SetPort(int32_t aPort, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    return mURI ? mURI->SetPort(aPort) : BQ_ERROR_NULL_POINTER;
  }
  bqresult SetPathQueryRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetPathQueryRef, aValue, aMutator);
  }
  bqresult SetRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetRef, aValue, aMutator);
  }
  bqresult SetFilePath(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetFilePath, aValue, aMutator);
  }
  bqresult SetQuery(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetQuery, aValue, aMutator);
  }
  // Non-special URLs keep their query in UTF-8 whatever the document's encoding.
  bqresult SetQueryWithEncoding(const bqACString& aValue, const char*,
                                bqIURIMutator** aMutator) override {
    return Forward(&bqDefaultURI::SetQuery, aValue, aMutator);
  }
  // Gives the caller the mutator's own reference and leaves mURI null. The result is BQ_OK even
  // with no URI to give, so callers have to check the pointer.
  bqresult Finalize(bqIURI** aURI) override {
    *aURI = mURI ? static_cast<bqIURI*>(mURI.forget()) : nullptr;
    return BQ_OK;
  }

 private:
  ~DefaultURIMutator() = default;
  // Hands back this mutator with a reference the caller owns, so calls can be chained. Setters do
  // this first, so aMutator is filled even when the change itself fails; null is allowed for
  // callers that do not chain.
  void Chain(bqIURIMutator** aMutator) {
    if (aMutator) {
      AddRef();
      *aMutator = this;
    }
  }
  // Shared body of the setters that take one string: aSetter is the bqDefaultURI method to run on
  // the held URI.
  bqresult Forward(bqresult (bqDefaultURI::*aSetter)(const bqACString&), const bqACString& aValue,
                   bqIURIMutator** aMutator) {
    Chain(aMutator);
    if (!mURI) {
      return BQ_ERROR_NULL_POINTER;
    }
    return (mURI.get()->*aSetter)(aValue);
  }

  RefPtr<bqDefaultURI> mURI;
  uint64_t mRefCnt = 0;
};

// Works on a copy, so this URI and those who share it never see the changes. It is defined here
// because it needs the complete DefaultURIMutator.
bqresult bqDefaultURI::Mutate(bqIURIMutator** aMutator) {
  RefPtr<DefaultURIMutator> mutator = new DefaultURIMutator();
  mutator->Adopt(Copy());
  *aMutator = mutator.forget();
  return BQ_OK;
}

}  // namespace

// True only for an object of this file's class; null gives false. The reference gained by the
// query is released by uri on return.
bool IsDefaultURI(bqISupports* aURI) {
  bqCOMPtr<bqIURI> uri;
  return aURI && BQ_SUCCEEDED(aURI->QueryInterface(bqDefaultURI::kIID,
                                                   reinterpret_cast<void**>(getter_AddRefs(uri))));
}

// The new mutator holds no URI, so it answers only the mutator interfaces and has to begin with
// SetSpec. For another aIID the query fails and the mutator is deleted when the RefPtr goes out of
// scope.
bqresult CreateDefaultURIMutator(const bqIID& aIID, void** aResult) {
  RefPtr<DefaultURIMutator> mutator = new DefaultURIMutator();
  return mutator->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
