/*
 * Splits URL text into components without copying it: a parser reports each part as a position and
 * a length into the caller's buffer. ParseURL cuts off the scheme and hands the remainder to the
 * virtual SplitAfterScheme, where the three concrete parsers differ in how they read leading
 * slashes. Callers then pass the authority and path pieces to ParseAuthority and ParsePath, and
 * the file path on to ParseFilePath, whose results are relative to the piece passed in. Shared
 * instances sit in three slots, which EnsureURLParsers must fill before the accessors return
 * anything but null.
 */
#include "vazazar/base/URLParsers.h"

#include <string.h>

#include <atomic>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/URLHelpers.h"

namespace halvane::net {
namespace {

// A null out-pointer means that the caller does not want that value. T is deduced from both
// arguments, so the value's type must match the pointer's exactly.
template <class T>
void Set(T* aOut, T aValue) {
  if (aOut) {
    *aOut = aValue;
  }
}

// Length -1 marks a component as absent, while 0 means present but empty: ParsePath gives "a?" a
// query of length 0 and "a" one of length -1. The position carries no such meaning, so absence has
// to be tested on the length.
void SetSegment(uint32_t* aPos, int32_t* aLen, uint32_t aPosValue, int32_t aLenValue) {
  Set(aPos, aPosValue);
  Set(aLen, aLenValue);
}

// Rebases a position found in a substring onto the enclosing text. It adds to the stored value, so
// the position must have been written beforehand.
void Shift(uint32_t* aPos, uint32_t aBy) {
  if (aPos) {
    *aPos += aBy;
  }
}

// A negative length means NUL-terminated text; any other length is taken as given, and the text
// then needs no terminator. strlen cannot take null, so callers check the pointer first.
int32_t Measure(const char* aText, int32_t aLength) {
  return aLength < 0 ? int32_t(strlen(aText)) : aLength;
}

// Returns an index counted from aText, not from aFrom, or -1 when nothing matches or aFrom is
// already at aLength.
int32_t FindOneOf(const char* aText, int32_t aFrom, int32_t aLength, const char* aSet,
                  bool aStopAtNul = false) {
  for (int32_t i = aFrom; i < aLength; ++i) {
    // With aStopAtNul, a NUL counts as a hit and its index is returned like that of a delimiter.
    if (aStopAtNul && aText[i] == '\0') {
      return i;
    }
    // strchr also finds the terminator of aSet, so without the first test an embedded NUL would
    // match every set.
    if (aText[i] != '\0' && strchr(aSet, aText[i])) {
      return i;
    }
  }
  return -1;
}

bool IsAsciiAlpha(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}

// Common base of the parsers. Its one data member is the reference count, so parse calls keep
// nothing between them and an instance can serve several threads at once. The authority methods
// here report every part as absent; AuthorityURLParser replaces them with real parsing. Path and
// file-name splitting is shared.
class URLParserBase : public bqIURLParser {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqIURLParser::kIID) || aIID.Equals(bqISupports::kIID)) {
      // The reference added here belongs to the caller, who has to release it.
      AddRef();
      *aResult = static_cast<bqIURLParser*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  // Relaxed order is enough for taking a reference, since nothing is read on the strength of the
  // new count.
  uint32_t AddRef() override { return mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    // The acquire-release order makes what other threads did before dropping their references
    // visible to the thread that deletes. The count goes into a local because no member may be
    // read after the delete.
    const uint32_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
      delete this;
    }
    return count;
  }

  bqresult ParseURL(const char* aSpec, int32_t aSpecLen, uint32_t* aSchemePos, int32_t* aSchemeLen,
                    uint32_t* aAuthorityPos, int32_t* aAuthorityLen, uint32_t* aPathPos,
                    int32_t* aPathLen) override;
  bqresult ParseAuthority(const char*, int32_t, uint32_t* aUsernamePos, int32_t* aUsernameLen,
                          uint32_t* aPasswordPos, int32_t* aPasswordLen, uint32_t* aHostnamePos,
                          int32_t* aHostnameLen, int32_t* aPort) override;
  bqresult ParseUserInfo(const char* aUserInfo, int32_t, uint32_t* aUsernamePos,
                         int32_t* aUsernameLen, uint32_t* aPasswordPos,
                         int32_t* aPasswordLen) override {
    if (!aUserInfo) {
      return BQ_ERROR_INVALID_ARG;
    }
    SetSegment(aUsernamePos, aUsernameLen, 0, -1);
    SetSegment(aPasswordPos, aPasswordLen, 0, -1);
    return BQ_OK;
  }
  bqresult ParseServerInfo(const char* aServerInfo, int32_t, uint32_t* aHostnamePos,
                           int32_t* aHostnameLen, int32_t* aPort) override {
    if (!aServerInfo) {
      return BQ_ERROR_INVALID_ARG;
    }
    SetSegment(aHostnamePos, aHostnameLen, 0, -1);
    Set(aPort, -1);
    return BQ_OK;
  }
  bqresult ParsePath(const char* aPath, int32_t aPathLen, uint32_t* aFilePathPos,
                     int32_t* aFilePathLen, uint32_t* aQueryPos, int32_t* aQueryLen,
                     uint32_t* aRefPos, int32_t* aRefLen) override;
  bqresult ParseFilePath(const char* aFilePath, int32_t aFilePathLen, uint32_t* aDirectoryPos,
                         int32_t* aDirectoryLen, uint32_t* aBasenamePos, int32_t* aBasenameLen,
                         uint32_t* aExtensionPos, int32_t* aExtensionLen) override;
  bqresult ParseFileName(const char* aFileName, int32_t aFileNameLen, uint32_t* aBasenamePos,
                         int32_t* aBasenameLen, uint32_t* aExtensionPos,
                         int32_t* aExtensionLen) override;

 protected:
  // Virtual so that the delete in Release destroys the derived object; protected so that outside
  // code cannot delete through a base pointer.
  virtual ~URLParserBase() = default;
  // aLength is never negative here.
  virtual void SplitAfterScheme(const char* aText, int32_t aLength, uint32_t* aAuthorityPos,
                                int32_t* aAuthorityLen, uint32_t* aPathPos, int32_t* aPathLen) = 0;

 private:
  // Starts at zero, so a new object has no owner until a first AddRef; CreateParser puts it into a
  // RefPtr at once.
  std::atomic<uint32_t> mRefCnt{0};
};

bqresult URLParserBase::ParseURL(const char* aSpec, int32_t aSpecLen, uint32_t* aSchemePos,
                                 int32_t* aSchemeLen, uint32_t* aAuthorityPos,
                                 int32_t* aAuthorityLen, uint32_t* aPathPos, int32_t* aPathLen) {
  if (!aSpec) {
    return BQ_ERROR_INVALID_ARG;
  }
  int32_t length = Measure(aSpec, aSpecLen);
  uint32_t offset = 0;
  while (length > 0 && (aSpec[offset] == ' ' || aSpec[offset] == '\t' || aSpec[offset] == '\n' ||
                        aSpec[offset] == '\r')) {
    ++offset;
    --length;
  }
  // Blank input succeeds, with no scheme and with an empty authority and path.
  if (length == 0) {
    SetSegment(aSchemePos, aSchemeLen, 0, -1);
    SetSegment(aAuthorityPos, aAuthorityLen, 0, 0);
    SetSegment(aPathPos, aPathLen, 0, 0);
    return BQ_OK;
  }
  const char* text = aSpec + offset;
  int32_t colon = -1;
  int32_t stop = -1;
  // A scheme has to end before the first '/', '?' or '#', so the colon in "/a:b" is not taken for
  // one.
  for (int32_t i = 0; i < length && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == ':') {
      colon = i;
      break;
    }
    if (c == '/' || c == '?' || c == '#') {
      break;
    }
    // An '@' or '[' ahead of the colon shows that the colon belongs to an authority:
    // "user@host:80" and "[::1]:80" have no scheme. A plain "host:80" still yields the scheme
    // "host".
    if ((c == '@' || c == '[') && stop < 0) {
      stop = i;
    }
  }
  if (colon >= 0 && stop >= 0) {
    colon = -1;
  }
  // Drops trailing blanks and control bytes but keeps at least one byte. The cast stops bytes from
  // 0x80 up from comparing as negative where char is signed. A colon found above is greater than
  // 0x20, so trimming never passes it and length - colon - 1 stays at zero or more.
  while (length > 1 && static_cast<unsigned char>(text[length - 1]) <= 0x20) {
    --length;
  }
  const bool wantsRest = aAuthorityPos || aAuthorityLen || aPathPos || aPathLen;
  if (colon >= 0) {
    // A leading colon gives a scheme of length 0, which is invalid, so ":x" is rejected.
    if (!IsValidSchemeText(text, uint32_t(colon))) {
      return BQ_ERROR_MALFORMED_URI;
    }
    SetSegment(aSchemePos, aSchemeLen, offset, colon);
    if (wantsRest) {
      // The override must write both positions on every path, absent parts included, because Shift
      // then adds to whatever they hold. An absent part therefore ends up with a non-zero position
      // and length -1.
      SplitAfterScheme(text + colon + 1, length - colon - 1, aAuthorityPos, aAuthorityLen, aPathPos,
                       aPathLen);
      Shift(aAuthorityPos, offset + uint32_t(colon) + 1);
      Shift(aPathPos, offset + uint32_t(colon) + 1);
    }
  } else {
    SetSegment(aSchemePos, aSchemeLen, 0, -1);
    if (wantsRest) {
      SplitAfterScheme(text, length, aAuthorityPos, aAuthorityLen, aPathPos, aPathLen);
      Shift(aAuthorityPos, offset);
      Shift(aPathPos, offset);
    }
  }
  return BQ_OK;
}

bqresult URLParserBase::ParseAuthority(const char* aAuth, int32_t, uint32_t* aUsernamePos,
                                       int32_t* aUsernameLen, uint32_t* aPasswordPos,
                                       int32_t* aPasswordLen, uint32_t* aHostnamePos,
                                       int32_t* aHostnameLen, int32_t* aPort) {
  if (!aAuth) {
    return BQ_ERROR_INVALID_ARG;
  }
  SetSegment(aUsernamePos, aUsernameLen, 0, -1);
  SetSegment(aPasswordPos, aPasswordLen, 0, -1);
  SetSegment(aHostnamePos, aHostnameLen, 0, -1);
  Set(aPort, -1);
  return BQ_OK;
}

// Splits at the first '?' and the first '#'. For "a?b#c?d" the file path is (0, 1), the query (2,
// 1) and the reference (4, 3).
bqresult URLParserBase::ParsePath(const char* aPath, int32_t aPathLen, uint32_t* aFilePathPos,
                                  int32_t* aFilePathLen, uint32_t* aQueryPos, int32_t* aQueryLen,
                                  uint32_t* aRefPos, int32_t* aRefLen) {
  if (!aPath) {
    return BQ_ERROR_INVALID_ARG;
  }
  const int32_t length = Measure(aPath, aPathLen);
  int32_t query = -1;
  int32_t ref = -1;
  for (int32_t i = 0; i < length; ++i) {
    // Only the first '?' starts the query; later ones are part of it. Stopping at '#' leaves a '?'
    // behind it in the reference, and ensures that a query found always precedes the reference.
    if (aPath[i] == '?' && query < 0) {
      query = i;
    } else if (aPath[i] == '#') {
      ref = i;
      break;
    }
  }
  if (query >= 0) {
    const int32_t end = ref >= 0 ? ref : length;
    SetSegment(aQueryPos, aQueryLen, uint32_t(query + 1), end - query - 1);
  } else {
    SetSegment(aQueryPos, aQueryLen, 0, -1);
  }
  if (ref >= 0) {
    SetSegment(aRefPos, aRefLen, uint32_t(ref + 1), length - ref - 1);
  } else {
    SetSegment(aRefPos, aRefLen, 0, -1);
  }
  // The file path ends at whichever mark comes first. When nothing stands before it, as in "?q",
  // the file path is absent rather than empty.
  const int32_t fileEnd = query >= 0 ? query : (ref >= 0 ? ref : length);
  if (fileEnd > 0) {
    SetSegment(aFilePathPos, aFilePathLen, 0, fileEnd);
  } else {
    SetSegment(aFilePathPos, aFilePathLen, 0, -1);
  }
  return BQ_OK;
}

// The directory runs through the last slash and ParseFileName splits the remainder. "/a/b.c" gives
// the directory (0, 3), the base name (3, 1) and the extension (5, 1).
bqresult URLParserBase::ParseFilePath(const char* aFilePath, int32_t aFilePathLen,
                                      uint32_t* aDirectoryPos, int32_t* aDirectoryLen,
                                      uint32_t* aBasenamePos, int32_t* aBasenameLen,
                                      uint32_t* aExtensionPos, int32_t* aExtensionLen) {
  if (!aFilePath) {
    return BQ_ERROR_INVALID_ARG;
  }
  const int32_t length = Measure(aFilePath, aFilePathLen);
  if (length == 0) {
    SetSegment(aDirectoryPos, aDirectoryLen, 0, -1);
    SetSegment(aBasenamePos, aBasenameLen, 0, 0);
    SetSegment(aExtensionPos, aExtensionLen, 0, -1);
    return BQ_OK;
  }
  int32_t slash = -1;
  for (int32_t i = length - 1; i >= 0; --i) {
    if (aFilePath[i] == '/') {
      slash = i;
      break;
    }
  }
  if (slash < 0) {
    SetSegment(aDirectoryPos, aDirectoryLen, 0, -1);
    return ParseFileName(aFilePath, length, aBasenamePos, aBasenameLen, aExtensionPos,
                         aExtensionLen);
  }
  const char* rest = aFilePath + slash + 1;
  const int32_t restLength = length - slash - 1;
  // A final "." or ".." names a directory, not a file. Moving slash to the last byte makes "/a/.."
  // a directory of length 5 with an empty base name. This applies only after a slash; a lone ".."
  // went to ParseFileName above.
  if ((restLength == 1 && rest[0] == '.') ||
      (restLength == 2 && rest[0] == '.' && rest[1] == '.')) {
    slash = length - 1;
  }
  SetSegment(aDirectoryPos, aDirectoryLen, 0, slash + 1);
  // The length passed is zero or more, so ParseFileName never measures this substring itself, even
  // when it starts right at the end of the text.
  const bqresult rv = ParseFileName(aFilePath + slash + 1, length - slash - 1, aBasenamePos,
                                    aBasenameLen, aExtensionPos, aExtensionLen);
  Shift(aBasenamePos, uint32_t(slash + 1));
  Shift(aExtensionPos, uint32_t(slash + 1));
  return rv;
}

// The extension follows the last dot: "a.tar.gz" gives the base name "a.tar" and the extension at
// 6 with length 2.
bqresult URLParserBase::ParseFileName(const char* aFileName, int32_t aFileNameLen,
                                      uint32_t* aBasenamePos, int32_t* aBasenameLen,
                                      uint32_t* aExtensionPos, int32_t* aExtensionLen) {
  if (!aFileName) {
    return BQ_ERROR_INVALID_ARG;
  }
  const int32_t length = Measure(aFileName, aFileNameLen);
  // A name ending in a dot has no extension and keeps the dot in its base name, so a reported
  // extension is never empty.
  if (length > 0 && aFileName[length - 1] != '.') {
    // Stopping at 1 leaves a leading dot in the base name: ".profile" has no extension.
    for (int32_t i = length - 1; i >= 1; --i) {
      if (aFileName[i] == '.') {
        SetSegment(aBasenamePos, aBasenameLen, 0, i);
        SetSegment(aExtensionPos, aExtensionLen, uint32_t(i + 1), length - i - 1);
        return BQ_OK;
      }
    }
  }
  SetSegment(aBasenamePos, aBasenameLen, 0, length);
  SetSegment(aExtensionPos, aExtensionLen, 0, -1);
  return BQ_OK;
}

// Parser for URLs without a host, such as file URLs. Asking it for an authority is an error, and
// its path split recognises drive letters.
class NoAuthorityURLParser final : public URLParserBase {
 public:
  bqresult ParseAuthority(const char*, int32_t, uint32_t*, int32_t*, uint32_t*, int32_t*, uint32_t*,
                          int32_t*, int32_t*) override {
    return BQ_ERROR_UNEXPECTED;
  }
  bqresult ParseFilePath(const char* aFilePath, int32_t aFilePathLen, uint32_t* aDirectoryPos,
                         int32_t* aDirectoryLen, uint32_t* aBasenamePos, int32_t* aBasenameLen,
                         uint32_t* aExtensionPos, int32_t* aExtensionLen) override {
    if (!aFilePath) {
      return BQ_ERROR_INVALID_ARG;
    }
    const int32_t length = Measure(aFilePath, aFilePathLen);
    // A bare drive ("c:", "/c|") is a directory of its own.
    if (length == 2 || length == 3) {
      const char* p = aFilePath;
      int32_t left = length;
      if (*p == '/') {
        ++p;
        --left;
      }
      // The base class would report "c:" as a base name. Here the whole text is the directory, and
      // the base name is absent instead of empty.
      if (left == 2 && (p[1] == ':' || p[1] == '|') && IsAsciiAlpha(p[0])) {
        SetSegment(aDirectoryPos, aDirectoryLen, 0, length);
        SetSegment(aBasenamePos, aBasenameLen, 0, -1);
        SetSegment(aExtensionPos, aExtensionLen, 0, -1);
        return BQ_OK;
      }
    }
    return URLParserBase::ParseFilePath(aFilePath, length, aDirectoryPos, aDirectoryLen,
                                        aBasenamePos, aBasenameLen, aExtensionPos, aExtensionLen);
  }

 protected:
  void SplitAfterScheme(const char* aText, int32_t aLength, uint32_t* aAuthorityPos,
                        int32_t* aAuthorityLen, uint32_t* aPathPos, int32_t* aPathLen) override {
    int32_t slashes = 0;
    while (slashes < aLength && aText[slashes] == '/') {
      ++slashes;
    }
    // With no slash or just one, everything is path, as in "/a/b" or "c:/x".
    if (slashes < 2) {
      SetSegment(aAuthorityPos, aAuthorityLen, 0, 0);
      SetSegment(aPathPos, aPathLen, 0, aLength);
      return;
    }
    // The path begins at the third slash, after an empty authority: "///a" gives the path "/a" at
    // 2.
    if (slashes >= 3) {
      SetSegment(aAuthorityPos, aAuthorityLen, 2, 0);
      SetSegment(aPathPos, aPathLen, 2, aLength - 2);
      return;
    }
    // "//c:/x" is a drive letter; any other "//host" loses its host.
    if (aLength >= 4 && (aText[3] == ':' || aText[3] == '|') && IsAsciiAlpha(aText[2]) &&
        (aLength == 4 || aText[4] == '/' || aText[4] == '\\')) {
      SetSegment(aAuthorityPos, aAuthorityLen, 1, 0);
      SetSegment(aPathPos, aPathLen, 1, aLength - 1);
      return;
    }
    // The authority is reported absent and the path starts at the first delimiter after the host:
    // "//host/p" gives "/p" at 6, "//host" no path at all.
    SetSegment(aAuthorityPos, aAuthorityLen, 0, -1);
    const int32_t start = FindOneOf(aText, 2, aLength, "/?#");
    if (start >= 0) {
      SetSegment(aPathPos, aPathLen, uint32_t(start), aLength - start);
    } else {
      SetSegment(aPathPos, aPathLen, 0, -1);
    }
  }
};

// Parser for URLs that have an authority however many slashes precede it, and the source of the
// user, password, host and port parsing that StandardAuthorityURLParser inherits.
class AuthorityURLParser : public URLParserBase {
 public:
  bqresult ParseAuthority(const char* aAuth, int32_t aAuthLen, uint32_t* aUsernamePos,
                          int32_t* aUsernameLen, uint32_t* aPasswordPos, int32_t* aPasswordLen,
                          uint32_t* aHostnamePos, int32_t* aHostnameLen, int32_t* aPort) override;
  bqresult ParseUserInfo(const char* aUserInfo, int32_t aUserInfoLen, uint32_t* aUsernamePos,
                         int32_t* aUsernameLen, uint32_t* aPasswordPos,
                         int32_t* aPasswordLen) override;
  bqresult ParseServerInfo(const char* aServerInfo, int32_t aServerInfoLen, uint32_t* aHostnamePos,
                           int32_t* aHostnameLen, int32_t* aPort) override;

 protected:
  void SplitAfterScheme(const char* aText, int32_t aLength, uint32_t* aAuthorityPos,
                        int32_t* aAuthorityLen, uint32_t* aPathPos, int32_t* aPathLen) override {
    // Leading slashes are skipped whatever their number, so "a/b", "/a/b" and "///a/b" all yield
    // the authority "a".
    int32_t slashes = 0;
    while (slashes < aLength && aText[slashes] == '/') {
      ++slashes;
    }
    const int32_t end = FindOneOf(aText, slashes, aLength, "/?#");
    if (end >= 0) {
      SetSegment(aAuthorityPos, aAuthorityLen, uint32_t(slashes), end - slashes);
      SetSegment(aPathPos, aPathLen, uint32_t(end), aLength - end);
    } else {
      SetSegment(aAuthorityPos, aAuthorityLen, uint32_t(slashes), aLength - slashes);
      SetSegment(aPathPos, aPathLen, 0, -1);
    }
  }
};

// Splits at '@' and passes the sides to ParseUserInfo and ParseServerInfo. "u:p@h:80" gives the
// user (0, 1), the password (2, 1), the host (4, 1) and port 80. On failure some outputs may
// already have been written, so callers must not use them.
bqresult AuthorityURLParser::ParseAuthority(const char* aAuth, int32_t aAuthLen,
                                            uint32_t* aUsernamePos, int32_t* aUsernameLen,
                                            uint32_t* aPasswordPos, int32_t* aPasswordLen,
                                            uint32_t* aHostnamePos, int32_t* aHostnameLen,
                                            int32_t* aPort) {
  if (!aAuth) {
    return BQ_ERROR_INVALID_ARG;
  }
  const int32_t length = Measure(aAuth, aAuthLen);
  if (length == 0) {
    SetSegment(aUsernamePos, aUsernameLen, 0, -1);
    SetSegment(aPasswordPos, aPasswordLen, 0, -1);
    SetSegment(aHostnamePos, aHostnameLen, 0, 0);
    Set(aPort, -1);
    return BQ_OK;
  }
  int32_t at = -1;
  // The last '@' separates the host, so in "a@b@h" the user info is "a@b" and the host "h".
  for (int32_t i = length - 1; i >= 0; --i) {
    if (aAuth[i] == '@') {
      at = i;
      break;
    }
  }
  if (at < 0) {
    SetSegment(aUsernamePos, aUsernameLen, 0, -1);
    SetSegment(aPasswordPos, aPasswordLen, 0, -1);
    return ParseServerInfo(aAuth, length, aHostnamePos, aHostnameLen, aPort);
  }
  bqresult rv = ParseUserInfo(aAuth, at, aUsernamePos, aUsernameLen, aPasswordPos, aPasswordLen);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = ParseServerInfo(aAuth + at + 1, length - at - 1, aHostnamePos, aHostnameLen, aPort);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // ParseServerInfo counted from just after the '@'.
  Shift(aHostnamePos, uint32_t(at + 1));
  // "u:p@" names no host.
  if (aUsernamePos || aPasswordPos) {
    if (!aHostnamePos || (aHostnameLen && *aHostnameLen == 0)) {
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  return BQ_OK;
}

bqresult AuthorityURLParser::ParseUserInfo(const char* aUserInfo, int32_t aUserInfoLen,
                                           uint32_t* aUsernamePos, int32_t* aUsernameLen,
                                           uint32_t* aPasswordPos, int32_t* aPasswordLen) {
  if (!aUserInfo) {
    return BQ_ERROR_INVALID_ARG;
  }
  const int32_t length = Measure(aUserInfo, aUserInfoLen);
  if (length == 0) {
    SetSegment(aUsernamePos, aUsernameLen, 0, -1);
    SetSegment(aPasswordPos, aPasswordLen, 0, -1);
    return BQ_OK;
  }
  // The first colon splits, so a password may contain colons: "u:a:b" has the password "a:b". "u:"
  // has an empty password, "u" has none.
  for (int32_t i = 0; i < length; ++i) {
    if (aUserInfo[i] == ':') {
      SetSegment(aUsernamePos, aUsernameLen, 0, i);
      SetSegment(aPasswordPos, aPasswordLen, uint32_t(i + 1), length - i - 1);
      return BQ_OK;
    }
  }
  SetSegment(aUsernamePos, aUsernameLen, 0, length);
  SetSegment(aPasswordPos, aPasswordLen, 0, -1);
  return BQ_OK;
}

// Splits host and port, keeping the brackets in the host. For "[::1]:80" the host is (0, 5) and
// the port 80. A missing or empty port is reported as -1.
bqresult AuthorityURLParser::ParseServerInfo(const char* aServerInfo, int32_t aServerInfoLen,
                                             uint32_t* aHostnamePos, int32_t* aHostnameLen,
                                             int32_t* aPort) {
  if (!aServerInfo) {
    return BQ_ERROR_INVALID_ARG;
  }
  const int32_t length = Measure(aServerInfo, aServerInfoLen);
  if (length == 0) {
    SetSegment(aHostnamePos, aHostnameLen, 0, 0);
    Set(aPort, -1);
    return BQ_OK;
  }
  int32_t colon = -1;
  bool sawBracket = false;
  // Scanning backwards meets the port's colon before any ']', and colons to the left of the
  // bracket are ignored as part of the IPv6 address. The scan does not stop at a colon, so without
  // brackets the leftmost one from index 1 on wins: "a:b:80" has the port text "b:80", which is
  // refused.
  for (int32_t i = length - 1; i >= 1; --i) {
    const char c = aServerInfo[i];
    if (c == ']') {
      sawBracket = true;
    } else if (c == ':' && !sawBracket) {
      colon = i;
    } else if (c == ' ') {
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  int32_t hostLength = length;
  if (colon >= 0) {
    hostLength = colon;
    SetSegment(aHostnamePos, aHostnameLen, 0, colon);
    // The port text is examined only when the caller asks for the port.
    if (aPort) {
      const int32_t portLength = length - colon - 1;
      if (portLength == 0) {
        *aPort = -1;
      } else {
        int64_t value = 0;
        for (int32_t i = colon + 1; i < length; ++i) {
          const char c = aServerInfo[i];
          if (c < '0' || c > '9') {
            return BQ_ERROR_MALFORMED_URI;
          }
          value = value * 10 + (c - '0');
          // Checking after each digit keeps value small however long the text is. 65535 passes,
          // 65536 fails, and leading zeros are accepted.
          if (value > 65535) {
            return BQ_ERROR_MALFORMED_URI;
          }
        }
        *aPort = int32_t(value);
      }
    }
  } else {
    SetSegment(aHostnamePos, aHostnameLen, 0, length);
    Set(aPort, -1);
  }
  // A host in brackets must hold a valid IPv6 address, which is checked without the brackets.
  // Requiring more than one byte keeps hostLength - 2 from going negative and turning into a huge
  // unsigned length.
  if (hostLength > 1 && aServerInfo[0] == '[' && aServerInfo[hostLength - 1] == ']' &&
      !IsValidIPv6Address(aServerInfo + 1, uint32_t(hostLength - 2))) {
    return BQ_ERROR_MALFORMED_URI;
  }
  return BQ_OK;
}

// Differs from its base in the slash rules: one slash means no authority, three or more mean an
// empty one, and only none or two lead to a host.
class StandardAuthorityURLParser final : public AuthorityURLParser {
 protected:
  void SplitAfterScheme(const char* aText, int32_t aLength, uint32_t* aAuthorityPos,
                        int32_t* aAuthorityLen, uint32_t* aPathPos, int32_t* aPathLen) override {
    int32_t slashes = 0;
    while (slashes < aLength && aText[slashes] == '/') {
      ++slashes;
    }
    // "/a/b" is all path, with the authority absent.
    if (slashes == 1) {
      SetSegment(aAuthorityPos, aAuthorityLen, 0, -1);
      SetSegment(aPathPos, aPathLen, 0, aLength);
      return;
    }
    // The first two slashes introduce an empty authority, and the path starts at the third.
    if (slashes >= 3) {
      SetSegment(aAuthorityPos, aAuthorityLen, 2, 0);
      SetSegment(aPathPos, aPathLen, 2, aLength - 2);
      return;
    }
    // Here ';' and an embedded NUL end the authority as well; the path then starts at that byte.
    const int32_t end = FindOneOf(aText, slashes, aLength, "/?#;", /* aStopAtNul */ true);
    if (end >= 0) {
      SetSegment(aAuthorityPos, aAuthorityLen, uint32_t(slashes), end - slashes);
      SetSegment(aPathPos, aPathLen, uint32_t(end), aLength - end);
    } else {
      SetSegment(aAuthorityPos, aAuthorityLen, uint32_t(slashes), aLength - slashes);
      SetSegment(aPathPos, aPathLen, 0, -1);
    }
  }
};

// The local RefPtr owns the object while QueryInterface runs. With an unsupported interface id the
// object is destroyed on return; otherwise the caller's reference keeps it alive.
template <class Parser>
bqresult CreateParser(const bqIID& aIID, void** aResult) {
  RefPtr<Parser> parser = new Parser();
  return parser->QueryInterface(aIID, aResult);
}

// The shared instances: filled once under the lock; read without it afterwards (the flag is set
// with release order after the slots).
detail::MutexImpl& ParserLock() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so they all get the same lock.
  static detail::MutexImpl* sLock = new detail::MutexImpl();  // outlives every static user
  return *sLock;
}

// Scope-bound, so the early return inside EnsureURLParsers also unlocks.
class ParserLockGuard {
 public:
  ParserLockGuard() { ParserLock().lock(); }
  ~ParserLockGuard() { ParserLock().unlock(); }
};
std::atomic<bool> sInitialized{false};
// The order is no-authority, authority, standard; the contract list in EnsureURLParsers and the
// accessors depend on it. A non-null slot owns one reference.
bqIURLParser* sParsers[3] = {nullptr, nullptr, nullptr};

}  // namespace

// Fills the slots once, by double-checked locking. The acquire load pairs with the release store
// at the end, so a thread that sees the flag set also sees the slots.
void EnsureURLParsers() {
  if (sInitialized.load(std::memory_order_acquire)) {
    return;
  }
  ParserLockGuard guard;
  // Another thread may have filled the slots while this one waited. The lock already orders this
  // read, so relaxed is enough.
  if (sInitialized.load(std::memory_order_relaxed)) {
    return;
  }
  const char* const contracts[3] = {BQ_NOAUTHURLPARSER_CONTRACTID, BQ_AUTHURLPARSER_CONTRACTID,
                                    BQ_STDURLPARSER_CONTRACTID};
  for (int i = 0; i < 3; ++i) {
    bqIURLParser* parser = nullptr;
    // A service that cannot be obtained leaves its slot null without stopping the others, so
    // callers of the accessors must allow for null.
    if (BQ_FAILED(CallGetService(contracts[i], &parser))) {
      parser = nullptr;
    }
    bqIURLParser* old = sParsers[i];
    sParsers[i] = parser;
    if (old) {
      old->Release();
    }
  }
  sInitialized.store(true, std::memory_order_release);
}

// Gives back the references held by the slots. Pointers obtained earlier from the accessors must
// no longer be in use, since they hold no reference of their own.
void ReleaseURLParsers() {
  if (!sInitialized.load(std::memory_order_acquire)) {
    return;
  }
  ParserLockGuard guard;
  for (bqIURLParser*& parser : sParsers) {
    if (parser) {
      parser->Release();
      parser = nullptr;
    }
  }
}

// The accessors return borrowed pointers without adding a reference and without locking. A caller
// that keeps one beyond ReleaseURLParsers needs its own reference.
bqIURLParser* NoAuthURLParser() { return sParsers[0]; }
bqIURLParser* AuthURLParser() { return sParsers[1]; }
bqIURLParser* StdURLParser() { return sParsers[2]; }

// The create functions build a new parser on each call and do not touch the shared slots.
bqresult CreateNoAuthURLParser(const bqIID& aIID, void** aResult) {
  return CreateParser<NoAuthorityURLParser>(aIID, aResult);
}
bqresult CreateAuthURLParser(const bqIID& aIID, void** aResult) {
  return CreateParser<AuthorityURLParser>(aIID, aResult);
}
bqresult CreateStdURLParser(const bqIID& aIID, void** aResult) {
  return CreateParser<StandardAuthorityURLParser>(aIID, aResult);
}

}  // namespace halvane::net
