/*
 * Converts between file URLs and Windows file objects: one way splits, unescapes and rewrites the
 * URL path, the other swaps the slashes and escapes the path, adding a closing '/' for
 * directories.
 */
#include "vazazar/base/URLFileUtils.h"

#include "kelcom/encoding/bqEscape.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/URLPreferences.h"

namespace halvane::net {

bqresult FileFromURLSpec(const bqACString& aSpec, bqIFile** aFile) {
  if (aSpec.Length() > prefs::StandardURLMaxLength()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqAutoCString directory, baseName, extension;
  bqresult rv = ParseFileURLParts(aSpec, directory, baseName, extension);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Nothing is put between directory and baseName, so directory has to carry its own closing '/'.
  bqAutoCString path;
  path.AssignString(directory);
  path.AppendString(baseName);
  if (!extension.IsEmpty()) {
    path.AppendChar('.');
    path.AppendString(extension);
  }
  bqAutoCString unescaped;
  // When this returns false, unescaped is ignored and path stays as joined.
  if (UnescapeURL(path.Data(), path.Length(), 0, unescaped)) {
    path.AssignString(unescaped);
  }
  // "/C:/dir/" names C:\dir.
  if (path.Length() >= 3 && path.First() == '/' && path.CharAt(2) == ':') {
    path.Cut(0, 1);
  } else if (path.Length() >= 3 && path.First() == '/' && path.CharAt(2) == '|') {
    // Cutting the '/' turns "/C|/dir" into "C|/dir", so the '|' is at index 1 when it is replaced.
    path.Cut(0, 1);
    path.BeginWriting()[1] = ':';
  } else {
    return BQ_ERROR_MALFORMED_URI;
  }
  path.ReplaceCharInPlace('/', '\\');
  // The length test lets "C:\" keep its backslash and stay the root, while "C:\dir\" becomes
  // "C:\dir".
  if (path.Length() > 3 && path.Last() == '\\') {
    path.Truncate(path.Length() - 1);
  }
  return BQ_NewLocalFileFromUTF8(path, aFile);
}

bqresult URLSpecFromActualFile(bqIFile* aFile, bqACString& aSpec) {
  bqAutoString path;
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqAutoCString utf8;
  if (!AppendUtf16AsUtf8(utf8, path.Data(), path.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  utf8.ReplaceCharInPlace('\\', '/');
  bqAutoCString escaped;
  // On a false return the converted path is used as it stands.
  if (!EscapeURLChars(utf8.Data(), utf8.Length(), ESCAPE_URL_DIRECTORY | ESCAPE_URL_FORCED,
                      escaped)) {
    escaped.AssignString(utf8);
  }
  aSpec.AssignLiteral("file:///");
  aSpec.AppendString(escaped);
  return BQ_OK;
}

bqresult DirectoryURLSpec(bqIFile* aFile, bqACString& aSpec) {
  const bqresult rv = URLSpecFromActualFile(aFile, aSpec);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (aSpec.IsEmpty() || aSpec.Last() != '/') {
    aSpec.AppendChar('/');
  }
  return BQ_OK;
}

}  // namespace halvane::net
