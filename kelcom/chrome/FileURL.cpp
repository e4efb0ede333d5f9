// The least "file:" URL: a parsed URI (SimpleURI) that also gives its file and its query.
#include <string.h>

#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"

namespace {

// Gives -1 for anything but a hex digit, so GetFile can test both digits before combining them.
int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// Every bqIURI method but IsLocalResource is passed on to mInner, so spelling and comparison
// follow the wrapped URI; the query and the file are worked out afresh on each call.
class FileURL final : public bqIFileURL {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit FileURL(bqIURI* aInner) : mInner(aInner) {}

  bqresult GetSpec(bqACString& aSpec) override { return mInner->GetSpec(aSpec); }
  bqresult GetScheme(bqACString& aScheme) override { return mInner->GetScheme(aScheme); }
  bqresult GetHostPort(bqACString& aHostPort) override { return mInner->GetHostPort(aHostPort); }
  bqresult GetHost(bqACString& aHost) override { return mInner->GetHost(aHost); }
  bqresult GetPathQueryRef(bqACString& aPath) override { return mInner->GetPathQueryRef(aPath); }
  bqresult Equals(bqIURI* aOther, bool* aResult) override {
    return mInner->Equals(aOther, aResult);
  }
  // The clone is made by mInner, so it is not a FileURL and offers neither GetFile nor GetQuery.
  bqresult CloneWithNewPathQueryRef(const bqACString& aPath, bqIURI** aResult) override {
    return mInner->CloneWithNewPathQueryRef(aPath, aResult);
  }
  // Constant because BQ_NewFileURL, which makes these objects, refuses every scheme but "file".
  bool IsLocalResource() override { return true; }

  bqresult GetQuery(bqACString& aQuery) override {
    bqCString path;
    bqresult rv = mInner->GetPathQueryRef(path);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    aQuery.Truncate();
    const char* text = path.get();
    const char* question = strchr(text, '?');
    if (!question) {
      return BQ_OK;
    }
    const char* hash = strchr(question, '#');
    // Both marks are left out: "/C:/a?x=1#top" gives "x=1". Without a "#" the query runs to the
    // end of the path.
    aQuery.AssignChars(question + 1, hash ? size_t(hash - question - 1) : strlen(question + 1));
    return BQ_OK;
  }

  // "/C:/dir/a%20b" is the file "C:\dir\a b"; a path without a drive lies on C:.
  bqresult GetFile(bqIFile** aFile) override {
    bqCString path;
    bqresult rv = mInner->GetPathQueryRef(path);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCString decoded;
    for (uint32_t i = 0; i < path.Length(); ++i) {
      const char c = path[i];
      if (c == '?' || c == '#') {
        break;
      }
      // Only a "%" with two hex digits after it is an escape: "%20" becomes 2 * 16 + 0 = 32, a
      // space. Any other "%" is kept as a plain character.
      if (c == '%' && i + 2 < path.Length() && HexValue(path[i + 1]) >= 0 &&
          HexValue(path[i + 2]) >= 0) {
        decoded.AppendChar(char(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
        i += 2;
        continue;
      }
      decoded.AppendChar(c == '/' ? '\\' : c);
    }
    // "/C:/dir" has become "\C:\dir" by now; the leading backslash must go for the drive to come
    // first.
    if (decoded.Length() >= 3 && decoded[0] == '\\' && decoded[2] == ':') {
      decoded.Cut(0, 1);
    }
    // Reached by a spec such as "file:?x", whose path part is empty.
    if (decoded.IsEmpty()) {
      return BQ_ERROR_MALFORMED_URI;
    }
    return BQ_NewLocalFileFromUTF8(decoded, aFile);
  }

 private:
  ~FileURL() = default;
  RefPtr<bqIURI> mInner;
};

BQ_IMPL_ISUPPORTS(FileURL, bqIFileURL, bqIURI)

}  // namespace

bqresult halvane::chrome::BQ_NewFileURL(const bqACString& aSpec, bqIFileURL** aResult) {
  RefPtr<bqIURI> inner;
  bqresult rv = BQ_NewURI(getter_AddRefs(inner), aSpec);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString scheme;
  rv = inner->GetScheme(scheme);
  // The parser has lower-cased the scheme, so "FILE:" passes this exact comparison too.
  if (BQ_FAILED(rv) || !scheme.EqualsString(bqCString("file"))) {
    return BQ_ERROR_MALFORMED_URI;
  }
  RefPtr<FileURL> url = new FileURL(inner);
  *aResult = url.forget();
  return BQ_OK;
}

bqresult halvane::chrome::BQ_NewFileURLFromFile(bqIFile* aFile, const bqACString& aQuery, bqIFileURL** aResult) {
  bqString path;
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString utf8;
  if (!AppendUtf16AsUtf8(utf8, path.Data(), path.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  static const char kHex[] = "0123456789ABCDEF";
  bqCString spec("file:///");
  // Works on UTF-8 bytes, the reverse of GetFile's decoding. "%", "?" and "#" in a file name are
  // escaped ("a#b" becomes "a%23b"), or they would be read as URL syntax. The test of c before
  // strchr is needed because strchr also finds the terminating zero.
  for (uint32_t i = 0; i < utf8.Length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '\\') {
      spec.AppendChar('/');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c && strchr("-._~:/", c))) {
      spec.AppendChar(char(c));
    } else {
      spec.AppendChar('%');
      spec.AppendChar(kHex[c >> 4]);
      spec.AppendChar(kHex[c & 0xF]);
    }
  }
  if (!aQuery.IsEmpty()) {
    spec.AppendChar('?');
    // Appended without escaping, so the caller passes the query in its URL form.
    spec.AppendString(aQuery);
  }
  return BQ_NewFileURL(spec, aResult);
}
