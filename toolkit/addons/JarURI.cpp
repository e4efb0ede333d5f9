/*
 * Takes "jar:" and "file:" URIs apart and turns them into archive, entry path and local file.
 * SplitJarURI reads the spec, leaves the cutting to SplitJarSpec and builds a URI object from the
 * archive part. A split removes one jar level, so a nested archive needs a further split before
 * GetFileOfURI can give the file on disk.
 */
#include "toolkit/addons/JarURI.h"

#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/io/bqIFile.h"

namespace halvane::addons {

namespace {

// Folds the ASCII capitals of aText only, so aPrefix must be given in lower case.
bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  if (aText.size() < aPrefix.size()) {
    return false;
  }
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    char c = aText[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != aPrefix[i]) return false;
  }
  return true;
}

}  // namespace

bqresult SplitJarSpec(std::string_view aSpec, bqACString& aArchiveSpec, bqACString& aEntry) {
  if (!StartsWithNoCase(aSpec, "jar:")) {
    return BQ_NOINTERFACE;
  }
  const std::string_view rest = aSpec.substr(4);
  // The last "!/" ends the archive: in "jar:jar:file:///a.xpi!/b.zip!/c" the archive is the inner
  // jar URI.
  const size_t bang = rest.rfind("!/");
  // A "!/" at position 0 would leave the archive part empty.
  if (bang == std::string_view::npos || bang == 0) {
    return BQ_ERROR_MALFORMED_URI;
  }
  std::string_view entry = rest.substr(bang + 1);
  const size_t end = entry.find_first_of("?#");
  if (end != std::string_view::npos) {
    entry = entry.substr(0, end);
  }
  aArchiveSpec.AssignChars(rest.data(), bang);
  aEntry.AssignChars(entry.data(), entry.size());
  if (aEntry.IsEmpty() || aEntry.First() != '/') {
    aEntry.InsertChar('/', 0);
  }
  return BQ_OK;
}

bqresult SplitJarURI(bqIURI* aURI, bqIURI** aArchive, bqACString& aEntry) {
  *aArchive = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString spec;
  BQ_TRY(aURI->GetSpec(spec));
  bqCString archiveSpec;
  BQ_TRY(SplitJarSpec(std::string_view(spec.Data(), spec.Length()), archiveSpec, aEntry));
  // Made as a file URL object, so that GetFileOfURI can query it directly.
  if (StartsWithNoCase(std::string_view(archiveSpec.Data(), archiveSpec.Length()), "file:")) {
    bqCOMPtr<bqIFileURL> file;
    BQ_TRY(BQ_NewFileURL(archiveSpec, getter_AddRefs(file)));
    *aArchive = file.forget();
    return BQ_OK;
  }
  return BQ_NewURI(aArchive, archiveSpec);
}

bqresult GetFileOfURI(bqIURI* aURI, bqIFile** aFile) {
  *aFile = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFileURL> fileURL;
  if (BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(fileURL)))) {
    // The registry's URI object parses "file:" text too; it is a file URL all the same.
    bqCString scheme;
    if (BQ_FAILED(aURI->GetScheme(scheme)) || !scheme.EqualsLiteral("file")) {
      return BQ_NOINTERFACE;
    }
    bqCString spec;
    BQ_TRY(aURI->GetSpec(spec));
    BQ_TRY(BQ_NewFileURL(spec, getter_AddRefs(fileURL)));
  }
  return fileURL->GetFile(aFile);
}

}  // namespace halvane::addons
