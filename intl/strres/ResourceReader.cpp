/*
 * Turns a resource URL into the bytes it names. Read picks a route by scheme: data, jar and file
 * URLs end in a reader that fills the output, while chrome and resource URLs are rewritten to
 * another URL and go through Read again one level deeper. Errors come back as bqresult codes
 * through BQ_TRY, and no state is kept between calls. The output may already be partly filled when
 * a read fails, so it is meaningful only with BQ_OK.
 */
#include "intl/strres/ResourceReader.h"

#include <string.h>

#include "kelcom/build/Omnijar.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/kernel32.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane::intl {

namespace {

// A guard against chrome URLs that the registry maps onto further chrome URLs.
constexpr int kMaxIndirections = 4;

// A file that cannot be opened, for whatever reason, gives BQ_ERROR_FILE_NOT_FOUND with aContents
// untouched. The sharing flags let other processes write, rename or delete the file while it is
// being read.
bqresult ReadHostFile(const bqAString& aPath, std::string& aContents) {
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(aPath.get()), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  aContents.clear();
  char buffer[16384];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof(buffer), &read, nullptr)) {
      CloseHandle(file);
      return BQ_ERROR_FAILURE;
    }
    // A successful read of zero bytes marks the end, so an empty file gives an empty string and
    // BQ_OK.
    if (read == 0) {
      break;
    }
    aContents.append(buffer, read);
  }
  CloseHandle(file);
  return BQ_OK;
}

bqresult FilePathOf(const bqACString& aSpec, bqString& aPath) {
  bqCOMPtr<bqIFileURL> fileURL;
  BQ_TRY(BQ_NewFileURL(aSpec, getter_AddRefs(fileURL)));
  bqCOMPtr<bqIFile> file;
  BQ_TRY(fileURL->GetFile(getter_AddRefs(file)));
  return file->GetPath(aPath);
}

int HexValue(char aCh) {
  if (aCh >= '0' && aCh <= '9') return aCh - '0';
  if (aCh >= 'a' && aCh <= 'f') return aCh - 'a' + 10;
  if (aCh >= 'A' && aCh <= 'F') return aCh - 'A' + 10;
  return -1;
}

// Turns "%41" into "A". An escape that is cut short or has a non-hex digit, such as "%4" at the
// end or "%zz", is copied through unchanged rather than rejected.
std::string PercentDecode(std::string_view aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 &&
        HexValue(aText[i + 2]) >= 0) {
      out.push_back(char(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2])));
      i += 2;
    } else {
      out.push_back(aText[i]);
    }
  }
  return out;
}

bqresult ReadData(std::string_view aSpec, std::string& aContents) {
  size_t comma = aSpec.find(',');
  if (comma == std::string_view::npos) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // Read has matched "data:", so the comma is at index 5 or later. For "data:;base64,QUI=" the
  // comma is at 12, meta is ";base64" and the result is "AB". The rest of the media type is
  // ignored.
  std::string_view meta = aSpec.substr(5, comma - 5);
  // Percent escapes are undone before Base64, so a padding "=" written as "%3D" still decodes.
  std::string body = PercentDecode(aSpec.substr(comma + 1));
  if (meta.size() >= 7 && meta.substr(meta.size() - 7) == ";base64") {
    bqCString decoded;
    BQ_TRY(Base64Decode(bqCString(body.data(), body.size()), decoded));
    aContents.assign(decoded.get(), decoded.Length());
    return BQ_OK;
  }
  aContents = std::move(body);
  return BQ_OK;
}

bqresult ReadJar(std::string_view aSpec, std::string& aContents) {
  size_t bang = aSpec.find("!/");
  if (bang == std::string_view::npos) {
    return BQ_ERROR_MALFORMED_URI;
  }
  std::string inner(aSpec.substr(4, bang - 4));
  std::string entry = PercentDecode(aSpec.substr(bang + 2));
  bqString path;
  BQ_TRY(FilePathOf(bqCString(inner.data(), inner.size()), path));
  bqresult rv = BQ_OK;
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(path.get(), false, &rv);
  if (!zip) {
    // A null archive counts as a failure even when rv reports success.
    return BQ_FAILED(rv) ? rv : BQ_ERROR_FILE_NOT_FOUND;
  }
  bqZipItemPtr item(zip.get(), entry.c_str(), true);
  if (!item.Buffer()) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  aContents.assign(reinterpret_cast<const char*>(item.Buffer()), item.Length());
  return BQ_OK;
}

bqresult Read(const bqACString& aSpec, std::string& aContents, int aDepth) {
  // Depths 0 to 4 pass, so four rewrites are followed and the fifth fails.
  if (aDepth > kMaxIndirections) {
    return BQ_ERROR_MALFORMED_URI;
  }
  std::string_view spec(aSpec.get(), aSpec.Length());
  // data and jar are matched on the raw text, with case significant, before a URI object is made;
  // the other schemes are read from the parsed URI.
  if (spec.rfind("data:", 0) == 0) {
    return ReadData(spec, aContents);
  }
  if (spec.rfind("jar:", 0) == 0) {
    return ReadJar(spec, aContents);
  }
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), aSpec));
  bqCString scheme;
  BQ_TRY(uri->GetScheme(scheme));
  if (scheme.EqualsCharsZ("file")) {
    bqString path;
    BQ_TRY(FilePathOf(aSpec, path));
    return ReadHostFile(path, aContents);
  }
  if (scheme.EqualsCharsZ("chrome")) {
    RefPtr<chrome::ChromeRegistryChrome> registry = chrome::ChromeRegistryChrome::GetSingleton();
    if (!registry) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    bqCOMPtr<bqIURI> resolved;
    BQ_TRY(registry->ConvertChromeURL(uri, getter_AddRefs(resolved)));
    bqCString resolvedSpec;
    BQ_TRY(resolved->GetSpec(resolvedSpec));
    return Read(resolvedSpec, aContents, aDepth + 1);
  }
  if (scheme.EqualsCharsZ("resource")) {
    bqCString host, path;
    BQ_TRY(uri->GetHost(host));
    BQ_TRY(uri->GetPathQueryRef(path));
    // Everything but "app" maps to ZRE here, and the next check then lets through just "app",
    // "gre" and an empty host.
    Omnijar::Type type = host.EqualsCharsZ("app") ? Omnijar::APP : Omnijar::ZRE;
    if (!host.EqualsCharsZ("app") && !host.EqualsCharsZ("gre") && !host.IsEmpty()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    bqCString base;
    if (!Omnijar::IsInitialized() || BQ_FAILED(Omnijar::GetURIString(type, base)) ||
        base.IsEmpty()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    std::string_view relative(path.get(), path.Length());
    // "/res/a.css" becomes "res/a.css" before it is appended; no separator is added, so the base
    // must bring its own.
    while (!relative.empty() && relative[0] == '/') {
      relative.remove_prefix(1);
    }
    base.AppendChars(relative.data(), relative.size());
    return Read(base, aContents, aDepth + 1);
  }
  return BQ_ERROR_UNKNOWN_PROTOCOL;
}

}  // namespace

bqresult ReadURLContents(const bqACString& aSpec, std::string& aContents) {
  return Read(aSpec, aContents, 0);
}

}  // namespace halvane::intl
