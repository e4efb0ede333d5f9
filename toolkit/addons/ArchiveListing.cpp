/*
 * Turns a URI into an open zip reader and collects the entry names that match a pattern. The
 * subtree listing splits its jar URI once, makes a pattern from the entry path and passes the
 * archive part on to the general listing, which splits again when that part is itself a jar URI.
 * The caller's array is emptied at the start and filled only once the enumeration has ended, so a
 * failure leaves it empty.
 */
#include "toolkit/addons/ArchiveListing.h"

#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "toolkit/addons/JarURI.h"
#include "vazazar/zip/bqIZipReader.h"

namespace halvane::addons {

void SubtreePattern(const bqACString& aEntryPath, bqACString& aPattern) {
  aPattern.Truncate();
  for (uint32_t i = 1; i < aEntryPath.Length(); ++i) {
    const char c = aEntryPath.CharAt(i);
    // strchr also finds the terminating zero of its list, so without the first test a zero byte
    // would be escaped.
    if (c != '\0' && strchr("[]()?*~|$\\", c)) {
      aPattern.AppendChar('\\');
    }
    aPattern.AppendChar(c);
  }
  if (!aPattern.IsEmpty() && aPattern.Last() != '/') {
    aPattern.AppendChar('/');
  }
  aPattern.AppendChar('*');
}

bqresult EnumerateArchive(bqIZipReaderCache* aCache, bqIURI* aURI, const bqACString& aPattern,
                          bqTArray<bqString>& aResult) {
  aResult.Clear();
  if (!aCache || !aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIZipReader> reader;
  bqCOMPtr<bqIURI> archive;
  bqCString entry;
  const bqresult split = SplitJarURI(aURI, getter_AddRefs(archive), entry);
  if (split == BQ_NOINTERFACE) {
    bqCOMPtr<bqIFile> file;
    BQ_TRY(GetFileOfURI(aURI, getter_AddRefs(file)));
    BQ_TRY(aCache->GetZip(file, getter_AddRefs(reader)));
  } else {
    BQ_TRY(split);
    bqCOMPtr<bqIFile> file;
    BQ_TRY(GetFileOfURI(archive, getter_AddRefs(file)));
    bqCString inner;
    // SplitJarURI gives a path of at least "/", so the subtraction cannot wrap.
    inner.AssignChars(entry.Data() + 1, entry.Length() - 1);
    BQ_TRY(aCache->GetInnerZip(file, inner, getter_AddRefs(reader)));
  }
  bqCOMPtr<bqIUTF8StringEnumerator> names;
  BQ_TRY(reader->FindEntries(aPattern, getter_AddRefs(names)));
  bqTArray<bqString> result;
  for (;;) {
    bool more = false;
    // A failing hasMore ends the list like false does.
    if (BQ_FAILED(names->HasMore(&more)) || !more) {
      break;
    }
    bqCString name;
    BQ_TRY(names->GetNext(name));
    bqString wide;
    if (!AppendUtf8AsUtf16(wide, name.Data(), name.Length(), 0)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    result.AppendElement(std::move(wide));
  }
  aResult = std::move(result);
  return BQ_OK;
}

bqresult EnumerateArchiveSubtree(bqIZipReaderCache* aCache, bqIURI* aURI,
                                 bqTArray<bqString>& aResult) {
  aResult.Clear();
  bqCOMPtr<bqIURI> archive;
  bqCString entry;
  BQ_TRY(SplitJarURI(aURI, getter_AddRefs(archive), entry));
  bqCString pattern;
  SubtreePattern(entry, pattern);
  return EnumerateArchive(aCache, archive, pattern, aResult);
}

}  // namespace halvane::addons
