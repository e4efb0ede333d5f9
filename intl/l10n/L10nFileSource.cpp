#include "intl/l10n/L10nFileSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "vazazar/zip/bqZipArchive.h"

namespace halvane::l10n {

bool LoadFromFileSystem(const std::string& aPath, std::string& aText) {
  std::string path = aPath.rfind("file://", 0) == 0 ? aPath.substr(7) : aPath;
  if (path.empty() || path[0] != '/') {
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  aText.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    aText.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

SourceLoader ArchiveLoader(RefPtr<bqZipArchive> aArchive) {
  return [archive = std::move(aArchive)](const std::string& aPath, std::string& aText) {
    std::string entry = !aPath.empty() && aPath[0] == '/' ? aPath.substr(1) : aPath;
    if (!archive || entry.empty()) {
      return false;
    }
    bqZipItemPtr item(archive.get(), entry.c_str(), true);
    if (!item.Buffer()) {
      return false;
    }
    aText.assign(reinterpret_cast<const char*>(item.Buffer()), item.Length());
    return true;
  };
}

L10nFileSource::L10nFileSource(std::string aName, std::string aMetasource,
                               std::vector<std::string> aLocales, std::string aPrePath,
                               std::optional<std::vector<std::string>> aIndex,
                               SourceLoader aLoader, bool aAllowOverrides)
    : mName(std::move(aName)),
      mMetasource(std::move(aMetasource)),
      mLocales(std::move(aLocales)),
      mPrePath(std::move(aPrePath)),
      mIndex(std::move(aIndex)),
      mLoader(std::move(aLoader)),
      mAllowOverrides(aAllowOverrides) {}

L10nFileSource::~L10nFileSource() {
  for (auto& [path, entry] : mCache) {
    if (entry.resource) {
      entry.resource->Release();
    }
  }
}

std::string L10nFileSource::FullPath(const std::string& aLocale, const ResourceId& aId) const {
  std::string out;
  size_t at = 0;
  static constexpr std::string_view kToken = "{locale}";
  for (;;) {
    size_t found = mPrePath.find(kToken, at);
    if (found == std::string::npos) {
      out.append(mPrePath, at, std::string::npos);
      break;
    }
    out.append(mPrePath, at, found - at);
    out += aLocale;
    at = found + kToken.size();
  }
  return out + aId.path;
}

L10nFileSource::HasFile L10nFileSource::HasFileFor(const std::string& aLocale,
                                                   const ResourceId& aId) const {
  if (std::find(mLocales.begin(), mLocales.end(), aLocale) == mLocales.end()) {
    return HasFile::No;
  }
  std::string path = FullPath(aLocale, aId);
  if (mIndex) {
    return std::find(mIndex->begin(), mIndex->end(), path) != mIndex->end() ? HasFile::Yes
                                                                            : HasFile::No;
  }
  auto it = mCache.find(path);
  if (it == mCache.end()) {
    return HasFile::Undecided;
  }
  return it->second.kind == FetchOutcome::Kind::Found ? HasFile::Yes : HasFile::No;
}

static FetchOutcome::Kind MissingKind(const ResourceId& aId) {
  return aId.type == ResourceType::Required ? FetchOutcome::Kind::RequiredMissing
                                            : FetchOutcome::Kind::OptionalMissing;
}

FetchOutcome L10nFileSource::FetchFileSync(const std::string& aLocale, const ResourceId& aId) {
  if (HasFileFor(aLocale, aId) == HasFile::No) {
    return {MissingKind(aId), nullptr};
  }
  ResourceId full{FullPath(aLocale, aId), aId.type};
  auto it = mCache.find(full.path);
  if (it == mCache.end()) {
    FetchOutcome outcome = LoadAndParseSync(full);
    it = mCache.emplace(full.path, CacheEntry{outcome.kind, outcome.resource}).first;
  }
  if (it->second.resource) {
    it->second.resource->AddRef();
  }
  return {it->second.kind, it->second.resource};
}

FetchOutcome L10nFileSource::LoadAndParseSync(const ResourceId& aFullPathId) {
  std::string text;
  if (!mLoader || !mLoader(aFullPathId.path, text)) {
    return {MissingKind(aFullPathId), nullptr};
  }
  std::vector<lexwell::ParserError> errors;
  lexwell::LexwellResource* res = lexwell::LexwellResource::Create(text, &errors);
  if (!errors.empty() && mReporter) {
    std::vector<SourceParseError> report;
    for (const lexwell::ParserError& e : errors) {
      auto [line, column] = ErrorLocation(text, e.pos.start);
      report.push_back({aFullPathId.path, line, column, e.Text()});
    }
    mReporter(report);
  }
  return {FetchOutcome::Kind::Found, res};
}

std::pair<uint32_t, uint32_t> L10nFileSource::ErrorLocation(const std::string& aText,
                                                            size_t aOffset) {
  uint32_t line = 1;
  size_t lineStart = 0;
  size_t at = 0;
  while (at <= aText.size()) {
    size_t nl = aText.find('\n', at);
    bool last = nl == std::string::npos;
    if (last && at == aText.size()) {
      break;  // no line after a final line feed
    }
    size_t end = last ? aText.size() : nl;
    size_t length = end - at;
    if (length > 0 && !last && aText[end - 1] == '\r') {
      --length;
    }
    if (lineStart + length >= aOffset) {
      return {line, static_cast<uint32_t>(aOffset - lineStart + 1)};
    }
    lineStart += length + 1;
    ++line;
    if (last) {
      break;
    }
    at = nl + 1;
  }
  return {line, 1};
}

}  // namespace halvane::l10n
