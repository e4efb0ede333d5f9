/*
 * Parses URI text into a scheme, an authority and a path, and rebuilds the text from these parts
 * on request. BQ_NewURI is the way in: it trims the text, resolves it against a base if it has no
 * scheme, and parses the absolute result into a new SimpleURI. A "//" after the scheme makes the
 * URI hierarchical, with a lower-cased authority and a path cleared of dot segments; otherwise
 * everything after the colon is kept as it stands. Resolution works on text alone, and its result
 * goes through the same parser as an absolute spec.
 */
#include <string.h>

#include <string_view>

#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqISupportsImpl.h"

namespace {

using std::string_view;

// Borrows the string's buffer without copying, so the view must not be used after the string has
// changed.
string_view View(const bqACString& aText) { return {aText.Data(), aText.Length()}; }

// A scheme starts with a letter; digits, "+", "-" and "." may only follow.
bool IsSchemeChar(char aChar, bool aFirst) {
  const bool alpha = (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
  if (aFirst) {
    return alpha;
  }
  return alpha || (aChar >= '0' && aChar <= '9') || aChar == '+' || aChar == '-' || aChar == '.';
}

// The length of the scheme of aSpec (before its ":"), or 0 when it has none.
size_t SchemeLength(string_view aSpec) {
  for (size_t i = 0; i < aSpec.size(); ++i) {
    if (aSpec[i] == ':') {
      return i;
    }
    if (!IsSchemeChar(aSpec[i], i == 0)) {
      return 0;
    }
  }
  return 0;
}

// Removes "." and ".." segments from the path part of aPath (before any "?" or "#").
void RemoveDotSegments(bqACString& aPath) {
  // These views point into aPath, so the result is built in out and aPath is assigned only at the
  // very end.
  string_view all = View(aPath);
  const size_t end = all.find_first_of("?#");
  string_view path = all.substr(0, end);
  string_view rest = end == string_view::npos ? string_view() : all.substr(end);
  bqCString out;
  size_t i = 0;
  // Segments are kept as "/segment" pieces in out.
  while (i < path.size()) {
    size_t next = path.find('/', i + 1);
    if (next == string_view::npos) {
      next = path.size();
    }
    string_view segment = path.substr(i, next - i);  // includes the leading "/"
    const bool last = next == path.size();
    if (segment == "/.") {
      if (last) {
        out.AppendChar('/');
      }
    } else if (segment == "/..") {
      // Drops the last piece kept: "/a/b/../c" goes from "/a/b" to "/a" and ends as "/a/c". With
      // nothing left to drop, out stays empty, so ".." cannot climb above the root. As the last
      // segment it leaves a slash: "/a/b/.." gives "/a/".
      const uint32_t slash = out.LastIndexOfChar('/');
      out.Truncate(slash == bqCString::kNotFound ? 0 : slash);
      if (last) {
        out.AppendChar('/');
      }
    } else {
      out.AppendChars(segment.data(), segment.size());
    }
    i = next;
  }
  out.AppendChars(rest.data(), rest.size());
  aPath.AssignString(out);
}

class SimpleURI final : public bqIURI {
  BQ_DECL_ISUPPORTS

 public:
  // aSpec must be absolute.
  bool Parse(string_view aSpec) {
    const size_t schemeLength = SchemeLength(aSpec);
    if (!schemeLength) {
      return false;
    }
    mScheme.AssignChars(aSpec.data(), schemeLength);
    mScheme.ToLowerCaseASCIIInPlace();
    string_view rest = aSpec.substr(schemeLength + 1);
    mHierarchical = rest.substr(0, 2) == "//";
    if (mHierarchical) {
      rest.remove_prefix(2);
      const size_t end = rest.find_first_of("/?#");
      string_view authority = rest.substr(0, end);
      // User information up to the last "@" is dropped here, so GetSpec does not give it back.
      const size_t at = authority.rfind('@');
      if (at != string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      mHostPort.AssignChars(authority.data(), authority.size());
      mHostPort.ToLowerCaseASCIIInPlace();
      rest = end == string_view::npos ? string_view() : rest.substr(end);
      mPath.AssignChars(rest.data(), rest.size());
      if (mPath.IsEmpty() || mPath.First() != '/') {
        mPath.InsertChar('/', 0);
      }
      RemoveDotSegments(mPath);
    } else {
      if (rest.empty()) {
        return false;
      }
      mPath.AssignChars(rest.data(), rest.size());
    }
    return true;
  }

  bqresult GetSpec(bqACString& aSpec) override {
    aSpec.AssignString(mScheme);
    aSpec.AppendChar(':');
    if (mHierarchical) {
      aSpec.AppendChars("//", 2);
      aSpec.AppendString(mHostPort);
    }
    aSpec.AppendString(mPath);
    return BQ_OK;
  }
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignString(mScheme);
    return BQ_OK;
  }
  bqresult GetHostPort(bqACString& aHostPort) override {
    aHostPort.AssignString(mHostPort);
    return BQ_OK;
  }
  bqresult GetHost(bqACString& aHost) override {
    string_view hostPort = View(mHostPort);
    const size_t colon = hostPort.rfind(':');
    // A "]" after the last colon means the colon belongs to a bracketed IPv6 address: "[::1]"
    // stays whole, while "[::1]:80" loses its port.
    if (colon != string_view::npos && hostPort.find(']', colon) == string_view::npos) {
      hostPort = hostPort.substr(0, colon);
    }
    aHost.AssignChars(hostPort.data(), hostPort.size());
    return BQ_OK;
  }
  bqresult GetPathQueryRef(bqACString& aPath) override {
    aPath.AssignString(mPath);
    return BQ_OK;
  }
  // Compares the rebuilt specs, so the case of scheme and host does not matter, but query and
  // reference do.
  bqresult Equals(bqIURI* aOther, bool* aResult) override {
    if (!aOther || !aResult) {
      return BQ_ERROR_INVALID_ARG;
    }
    bqCString mine;
    bqCString theirs;
    // On failure the text stays empty, which the code below treats as unknown.
    (void)GetSpec(mine);
    (void)aOther->GetSpec(theirs);
    *aResult = mine.EqualsString(theirs);
    return BQ_OK;
  }
  bqresult CloneWithNewPathQueryRef(const bqACString& aPath, bqIURI** aResult) override {
    RefPtr<SimpleURI> uri = new SimpleURI();
    uri->mScheme.AssignString(mScheme);
    uri->mHostPort.AssignString(mHostPort);
    uri->mHierarchical = mHierarchical;
    // The new path is not parsed again: beyond the leading "/" added below, it is taken as given.
    uri->mPath.AssignString(aPath);
    if (mHierarchical && (uri->mPath.IsEmpty() || uri->mPath.First() != '/')) {
      uri->mPath.InsertChar('/', 0);
    }
    *aResult = uri.forget();
    return BQ_OK;
  }
  bool IsLocalResource() override {
    if (mScheme.EqualsLiteral("file") || mScheme.EqualsLiteral("chrome") ||
        mScheme.EqualsLiteral("resource")) {
      return true;
    }
    if (mScheme.EqualsLiteral("jar")) {
      RefPtr<bqIURI> inner;
      const uint32_t bang = View(mPath).rfind("!/");
      if (bang == uint32_t(string_view::npos)) {
        return false;
      }
      bqCString innerSpec;
      mPath.CopySubstringTo(innerSpec, 0, bang);
      return BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(inner), innerSpec)) && inner->IsLocalResource();
    }
    return false;
  }

  // aRelative against this URI.
  bool Resolve(string_view aRelative, bqACString& aSpec) {
    if (!mHierarchical) {
      // "jar:<inner>!/<entry>": the entry path is resolved like a hierarchical path.
      string_view path = View(mPath);
      const size_t bang = path.rfind("!/");
      if (bang == string_view::npos) {
        return false;
      }
      bqCString entry;
      entry.AssignChars(path.data() + bang + 1, path.size() - bang - 1);
      ResolvePath(entry, aRelative);
      aSpec.AssignString(mScheme);
      aSpec.AppendChar(':');
      aSpec.AppendChars(path.data(), bang + 1);
      aSpec.AppendString(entry);
      return true;
    }
    // "//other/x" brings its own authority, so only the scheme is taken from this URI.
    if (aRelative.substr(0, 2) == "//") {
      aSpec.AssignString(mScheme);
      aSpec.AppendChar(':');
      aSpec.AppendChars(aRelative.data(), aRelative.size());
      return true;
    }
    bqCString path;
    path.AssignString(mPath);
    ResolvePath(path, aRelative);
    // On failure the text stays empty, which the code below treats as unknown.
    (void)GetSpec(aSpec);
    aSpec.Truncate(aSpec.Length() - mPath.Length());
    aSpec.AppendString(path);
    return true;
  }

 private:
  ~SimpleURI() = default;

  // Replaces aPath (a base path beginning with "/") by aRelative resolved against it.
  static void ResolvePath(bqACString& aPath, string_view aRelative) {
    // An empty reference means the base itself without its "#" part.
    if (aRelative.empty()) {
      const uint32_t hash = aPath.IndexOfChar('#');
      if (hash != bqCString::kNotFound) {
        aPath.Truncate(hash);
      }
      return;
    }
    if (aRelative[0] == '/') {
      aPath.AssignChars(aRelative.data(), aRelative.size());
    } else if (aRelative[0] == '?' || aRelative[0] == '#') {
      // "?" replaces query and reference, "#" the reference alone: on "/a?x#y", "?z" gives "/a?z"
      // and "#z" gives "/a?x#z".
      const uint32_t cut = uint32_t(View(aPath).find_first_of(aRelative[0] == '?' ? "?#" : "#"));
      if (cut != uint32_t(string_view::npos)) {
        aPath.Truncate(cut);
      }
      aPath.AppendChars(aRelative.data(), aRelative.size());
      return;
    } else {
      string_view base = View(aPath);
      // The last slash is sought before any query, whose own slashes must not count:
      // "/content/a.js?v=1/2" with "b.js" gives "/content/b.js".
      const size_t end = base.find_first_of("?#");
      const size_t slash = base.substr(0, end).rfind('/');
      aPath.Truncate(slash == string_view::npos ? 0 : uint32_t(slash + 1));
      aPath.AppendChars(aRelative.data(), aRelative.size());
    }
    RemoveDotSegments(aPath);
  }

  bqCString mScheme;
  bqCString mHostPort;
  // Includes query and reference; begins with "/" whenever mHierarchical is set.
  bqCString mPath;
  bool mHierarchical = false;
};

BQ_IMPL_ISUPPORTS(SimpleURI, bqIURI)

}  // namespace

bqresult BQ_NewURI(bqIURI** aResult, const bqACString& aSpec, bqIURI* aBase) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  string_view spec = View(aSpec);
  while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) {
    spec.remove_prefix(1);
  }
  while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) {
    spec.remove_suffix(1);
  }
  // Line breaks are refused anywhere in the text; spaces and tabs were stripped at the ends only.
  if (spec.find_first_of("\r\n") != string_view::npos) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqCString absolute;
  if (SchemeLength(spec)) {
    absolute.AssignChars(spec.data(), spec.size());
  } else {
    RefPtr<SimpleURI> base;
    if (!aBase) {
      return BQ_ERROR_MALFORMED_URI;
    }
    bqCString baseSpec;
    // On failure the text stays empty, which the code below treats as unknown.
    (void)aBase->GetSpec(baseSpec);
    // aBase may be another bqIURI class, so its spec is parsed into a SimpleURI, which has
    // Resolve. An opaque base without "!/" fails here.
    base = new SimpleURI();
    if (!base->Parse(View(baseSpec)) || !base->Resolve(spec, absolute)) {
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  RefPtr<SimpleURI> uri = new SimpleURI();
  if (!uri->Parse(View(absolute))) {
    return BQ_ERROR_MALFORMED_URI;
  }
  *aResult = uri.forget();
  return BQ_OK;
}
