/*
 * Turns a locale and a resource id into a full path, reads that path through the source's loader,
 * parses the text and caches what the path turned out to be. Copies of a source share loader,
 * reporter and cache through one SourceState. FetchFileSync finishes the work before it returns,
 * while FetchFile hands out a PendingLoad that starts when first awaited and writes its outcome
 * back into its cache entry. Resource references are counted by hand: the cache, a finished load
 * and the caller of a fetch each hold their own.
 */
#include "intl/l10n/L10nFileSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "intl/components/Locale.h"
#include "intl/l10n/L10nEngineLoad.h"
#include "kelcom/companion/SpawnedTask.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane::l10n {

namespace {

// A "file:" address's path on the host: the Windows form "/C:/a/b" names the host's "/a/b" (drive
// C is the host root); other drives do not exist here.
std::string HostPath(std::string aPath) {
  if (aPath.size() >= 3 && aPath[0] == '/' && aPath[2] == ':' &&
      (aPath[1] == 'C' || aPath[1] == 'c')) {
    // Drops the slash, the letter and the colon, so "/C:/a/b" becomes "/a/b"; a bare "/C:" becomes
    // empty, which the caller rejects.
    aPath.erase(0, 3);
  }
  return aPath;
}

}  // namespace

bool LoadFromFileSystem(const std::string& aPath, std::string& aText) {
  std::string path = aPath.rfind("file://", 0) == 0 ? HostPath(aPath.substr(7)) : aPath;
  if (path.empty() || path[0] != '/') {
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // A failed open leaves aText as it was, but a read error further on leaves it partly filled, so
  // the text counts only when the result is true.
  aText.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      close(fd);
      return false;
    }
    // A read of zero bytes is the end of the file, so an empty file succeeds with an empty text.
    if (n == 0) {
      break;
    }
    aText.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

namespace {

bool ReadArchiveEntry(bqZipArchive* aArchive, const std::string& aEntry, std::string& aText) {
  if (!aArchive || aEntry.empty()) {
    return false;
  }
  bqZipItemPtr item(aArchive, aEntry.c_str(), true);
  if (!item.Buffer()) {
    return false;
  }
  // The bytes are copied because the item is a local that ends with this call.
  aText.assign(reinterpret_cast<const char*>(item.Buffer()), item.Length());
  return true;
}

}  // namespace

// With both sides given, an awaited load takes the asynchronous branch of PendingLoad::Start.
SourceLoader EngineLoader() { return SourceLoader(LoadEngineFile, LoadEngineFileAsync); }

bool ParseLanguageIdentifier(const std::string& aText, std::string& aOut) {
  intl::Locale tag;
  // The tag is canonicalized only after it has parsed, and aOut is written only when both steps
  // succeed.
  if (intl::LocaleParser::TryParseBaseName(std::span<const char>(aText.data(), aText.size()), tag)
          .isErr() ||
      tag.CanonicalizeBaseName().isErr()) {
    return false;
  }
  bqCString canonical;
  tag.ToString(canonical);
  aOut.assign(canonical.BeginReading(), canonical.Length());
  return true;
}

SourceLoader ArchiveLoader(RefPtr<bqZipArchive> aArchive) {
  // The closure holds a reference to the archive, so the archive lives as long as some copy of the
  // loader does.
  return [archive = std::move(aArchive)](const std::string& aPath, std::string& aText) {
    // One leading slash is dropped: "/a/b.ftl" asks for "a/b.ftl", and "/" alone becomes empty and
    // fails.
    return ReadArchiveEntry(archive.get(), !aPath.empty() && aPath[0] == '/' ? aPath.substr(1)
                                                                             : aPath,
                            aText);
  };
}

namespace detail {

// What the copies of a source share: loader, reporter and the state of every path it was asked
// for. Entries are never removed.
struct SourceState {
  // A Pending entry has a load and no resource; once settled, its load pointer is null. FetchFile
  // creates entries as Pending, FetchFileSync stores them already settled.
  struct Entry {
    LoadState::Kind kind;
    lexwell::LexwellResource* resource = nullptr;  // Ready: the cache's reference
    std::shared_ptr<PendingLoad> pending;
  };

  // Runs once the last copy of the source is gone, since loads hold the state weakly; it gives
  // back the cache's own reference to each resource.
  ~SourceState() {
    for (auto& [path, entry] : cache) {
      if (entry.resource) {
        entry.resource->Release();
      }
    }
  }

  SourceLoader loader;
  SourceErrorReporter reporter;
  std::map<std::string, Entry> cache;
};

}  // namespace detail

namespace {

FetchOutcome::Kind MissingKind(const ResourceId& aId) {
  return aId.type == ResourceType::Required ? FetchOutcome::Kind::RequiredMissing
                                            : FetchOutcome::Kind::OptionalMissing;
}

LoadState::Kind StateKind(FetchOutcome::Kind aKind) {
  switch (aKind) {
    case FetchOutcome::Kind::Found: return LoadState::Kind::Ready;
    case FetchOutcome::Kind::OptionalMissing: return LoadState::Kind::OptionalMissing;
    // Leaves the switch for the return below, which thus also covers a value outside the
    // enumerators.
    case FetchOutcome::Kind::RequiredMissing: break;
  }
  return LoadState::Kind::RequiredMissing;
}

// Parses a loaded text (nothing: the file is missing); syntax errors go to the reporter in one
// call.
FetchOutcome Parse(detail::SourceState& aState, const ResourceId& aFullPathId,
                   const std::optional<std::string>& aText) {
  // No text means missing, while an empty text is a file that was found and gets parsed.
  if (!aText) {
    return {MissingKind(aFullPathId), nullptr};
  }
  const std::string& text = *aText;
  std::vector<lexwell::ParserError> errors;
  lexwell::LexwellResource* res = lexwell::LexwellResource::Create(text, &errors);
  // Syntax errors do not make the file missing: the outcome stays Found with the resource that
  // Create returned. Without a reporter the locations are not computed, as each one needs a walk
  // through the text.
  if (!errors.empty() && aState.reporter) {
    std::vector<SourceParseError> report;
    for (const lexwell::ParserError& e : errors) {
      auto [line, column] = L10nFileSource::ErrorLocation(text, e.pos.start);
      report.push_back({aFullPathId.path, line, column, e.Text(), e});
    }
    aState.reporter(report);
  }
  return {FetchOutcome::Kind::Found, res};
}

std::optional<std::string> LoadSync(detail::SourceState& aState, const std::string& aPath) {
  std::string text;
  // A source without a synchronous loader behaves as if the file were missing, and whatever a
  // failed load left in the text is discarded.
  if (!aState.loader.loadSync || !aState.loader.loadSync(aPath, text)) {
    return std::nullopt;
  }
  return text;
}

// Loads and parses one full path synchronously.
FetchOutcome LoadAndParse(detail::SourceState& aState, const ResourceId& aFullPathId) {
  return Parse(aState, aFullPathId, LoadSync(aState, aFullPathId.path));
}

}  // namespace

PendingLoad::PendingLoad(std::shared_ptr<detail::SourceState> aState, ResourceId aFullPathId)
    : mState(std::move(aState)), mId(std::move(aFullPathId)) {}

// This reference is separate from the one Complete takes for the cache, so each side releases
// once.
PendingLoad::~PendingLoad() {
  if (mOutcome.resource) {
    mOutcome.resource->Release();
  }
}

void PendingLoad::Await(std::function<void(const FetchOutcome&)> aWaiter) {
  if (mDone) {
    aWaiter(mOutcome);
    return;
  }
  mWaiters.push_back(std::move(aWaiter));
  if (mStarted) {
    return;
  }
  // Later calls only add a waiter, so several callers awaiting the same path cause one load.
  mStarted = true;
  // This load owns the job through mJob; a strong pointer in the job would make the load keep
  // itself alive.
  std::weak_ptr<PendingLoad> weak = weak_from_this();
  mJob = std::make_shared<companion::JoinHandle<bool>>(
      companion::SpawnLocal<bool>("L10nFileSource::loadAndParse", [weak] {
        if (std::shared_ptr<PendingLoad> self = weak.lock()) {
          self->Start();
        }
        return true;
      }));
}

void PendingLoad::Start() {
  std::shared_ptr<detail::SourceState> state = mState.lock();
  // Without an asynchronous loader the file is read right here, and if the source is gone the load
  // completes as missing, so its waiters are answered either way.
  if (!state || !state->loader.load) {
    Complete(state ? LoadSync(*state, mId.path) : std::nullopt);
    return;
  }
  std::weak_ptr<PendingLoad> weak = weak_from_this();
  std::shared_ptr<void> load =
      state->loader.load(mId.path, [weak](std::optional<std::string> aText) {
        if (std::shared_ptr<PendingLoad> self = weak.lock()) {
          self->mLoad = nullptr;
          self->Complete(std::move(aText));
        }
      });
  // The loader may call back before it returns. Complete has then already run, and storing the
  // handle would keep a finished load's handle around.
  if (!mDone) {
    mLoad = std::move(load);
  }
}

void PendingLoad::Complete(std::optional<std::string> aText) {
  // Clearing the cache entry gives up the cache's hold on this load, and a waiter may drop another
  // one; this pointer keeps the object alive until the loop at the end is done.
  std::shared_ptr<PendingLoad> keep = shared_from_this();
  std::shared_ptr<detail::SourceState> state = mState.lock();
  if (!state) {
    mOutcome = {MissingKind(mId), nullptr};
  } else {
    mOutcome = Parse(*state, mId, aText);
    auto it = state->cache.find(mId.path);
    // Holds because entries are never removed and FetchFileSync leaves a pending entry in place.
    if (it == state->cache.end() || it->second.pending.get() != this) {
      HLV_CRASH("The pending load of a localization file has lost its cache entry.");
    }
    it->second.kind = StateKind(mOutcome.kind);
    it->second.resource = mOutcome.resource;
    if (it->second.resource) {
      // The reference from Parse stays with mOutcome, so the cache needs a second one.
      it->second.resource->AddRef();
    }
    it->second.pending = nullptr;
  }
  // Set before the waiters run, so that a waiter calling Await again is answered at once instead
  // of joining a list that nobody drains any more.
  mDone = true;
  std::vector<std::function<void(const FetchOutcome&)>> waiters = std::move(mWaiters);
  for (auto& waiter : waiters) {
    waiter(mOutcome);
  }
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
      mAllowOverrides(aAllowOverrides),
      mState(std::make_shared<detail::SourceState>()) {
  mState->loader = std::move(aLoader);
}

L10nFileSource::~L10nFileSource() = default;

void L10nFileSource::SetErrorReporter(SourceErrorReporter aReporter) {
  // Takes effect for every copy that shares this state.
  mState->reporter = std::move(aReporter);
}

// Replaces each token in the template and appends the id's path without adding a separator:
// "/res/{locale}/" with "en-US" and "a.ftl" gives "/res/en-US/a.ftl". Only the template is
// scanned, so inserted text is not expanded again.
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

// Asks the locale list, then the index, then the cache, and never loads. An index settles the
// question by itself; without one, a path not yet fetched is Undecided.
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
  auto it = mState->cache.find(path);
  if (it == mState->cache.end()) {
    return HasFile::Undecided;
  }
  switch (it->second.kind) {
    case LoadState::Kind::Ready: return HasFile::Yes;
    case LoadState::Kind::Pending: return HasFile::Undecided;
    default: return HasFile::No;
  }
}

FetchOutcome L10nFileSource::FetchFileSync(const std::string& aLocale, const ResourceId& aId) {
  if (HasFileFor(aLocale, aId) == HasFile::No) {
    return {MissingKind(aId), nullptr};
  }
  ResourceId full{FullPath(aLocale, aId), aId.type};
  auto it = mState->cache.find(full.path);
  if (it == mState->cache.end()) {
    FetchOutcome outcome = LoadAndParse(*mState, full);
    // The reference from the load passes to the cache here, and the switch below adds another for
    // the caller.
    it = mState->cache.emplace(full.path, detail::SourceState::Entry{StateKind(outcome.kind),
                                                                     outcome.resource, nullptr})
             .first;
  } else if (it->second.kind == LoadState::Kind::Pending) {
    // The pending load stays in place and stores its own outcome later.
    return LoadAndParse(*mState, full);
  }
  switch (it->second.kind) {
    case LoadState::Kind::Ready:
      it->second.resource->AddRef();
      return {FetchOutcome::Kind::Found, it->second.resource};
    case LoadState::Kind::OptionalMissing: return {FetchOutcome::Kind::OptionalMissing, nullptr};
    // Pending cannot arrive here, because that case has returned above and a new entry is stored
    // settled.
    default: return {FetchOutcome::Kind::RequiredMissing, nullptr};
  }
}

// Does no reading itself: an unseen path gets a PendingLoad that stays idle until somebody awaits
// it, and later callers receive the same one.
LoadState L10nFileSource::FetchFile(const std::string& aLocale, const ResourceId& aId) {
  if (HasFileFor(aLocale, aId) == HasFile::No) {
    return {StateKind(MissingKind(aId)), nullptr, nullptr};
  }
  ResourceId full{FullPath(aLocale, aId), aId.type};
  auto it = mState->cache.find(full.path);
  if (it == mState->cache.end()) {
    auto load = std::make_shared<PendingLoad>(mState, full);
    it = mState->cache
             .emplace(full.path,
                      detail::SourceState::Entry{LoadState::Kind::Pending, nullptr, std::move(load)})
             .first;
  }
  const detail::SourceState::Entry& entry = it->second;
  if (entry.resource) {
    entry.resource->AddRef();
  }
  return {entry.kind, entry.resource, entry.pending};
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
    // The carriage return of a CR LF pair is left out, so after "ab\r\n" at is 4 and lineStart is
    // 3.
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
