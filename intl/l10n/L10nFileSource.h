// A named place from which the localization registry loads resource files for a set of locales:
// a path template where "{locale}" stands for the locale tag, an optional index of the paths it
// has, a loader, and a cache of what each path turned out to be. One thread uses a source.
#ifndef INTL_L10N_L10NFILESOURCE_H_
#define INTL_L10N_L10NFILESOURCE_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "intl/lexwell/LexwellParser.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::l10n {

// The 8-bit type of a resource id: 1 required, 0 optional.
enum class ResourceType : uint8_t { Optional = 0, Required = 1 };

struct ResourceId {
  std::string path;
  ResourceType type = ResourceType::Required;
};

// How a source reads the whole text of a full path: synchronously (false when the file cannot
// be provided) and, optionally, asynchronously (aDone gets the text or nothing, once, on this
// thread; the load is awaited while the returned handle lives). Without the asynchronous side an
// awaited load reads synchronously in a task of its own.
struct SourceLoader {
  using SyncLoad = std::function<bool(const std::string& aPath, std::string& aText)>;
  using LoadDone = std::function<void(std::optional<std::string> aText)>;
  using AsyncLoad = std::function<std::shared_ptr<void>(const std::string& aPath, LoadDone aDone)>;

  SourceLoader() = default;
  template <typename F, typename = std::enable_if_t<
                            std::is_invocable_r_v<bool, F&, const std::string&, std::string&>>>
  SourceLoader(F aLoadSync) : loadSync(std::move(aLoadSync)) {}
  SourceLoader(SyncLoad aLoadSync, AsyncLoad aLoad)
      : loadSync(std::move(aLoadSync)), load(std::move(aLoad)) {}

  SyncLoad loadSync;
  AsyncLoad load;
};

// Plain file paths (and "file://" addresses) read from the file system.
bool LoadFromFileSystem(const std::string& aPath, std::string& aText);

// The engine's own localization files, read through the engine's channels by URI (chrome:,
// resource:, jar: and file: addresses); "ja-JP-macos" in a path reads "ja-JP-mac". Bytes that are
// not UTF-8 are a failure.
bool LoadEngineFile(const std::string& aPath, std::string& aText);
SourceLoader EngineLoader();

// A language identifier in canonical form; false when aText does not parse.
bool ParseLanguageIdentifier(const std::string& aText, std::string& aOut);

}  // namespace halvane::l10n

class bqZipArchive;

namespace halvane::l10n {

// Entries of an archive: a full path "/a/b.ftl" (or "a/b.ftl") names the entry "a/b.ftl".
SourceLoader ArchiveLoader(RefPtr<bqZipArchive> aArchive);

struct FetchOutcome {
  enum class Kind : uint8_t { Found, OptionalMissing, RequiredMissing };
  Kind kind = Kind::RequiredMissing;
  lexwell::LexwellResource* resource = nullptr;  // Found: a new reference for the caller
};

// One syntax error of a file the source parsed, for the registry's reporter.
struct SourceParseError {
  std::string path;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string text;  // the syntax error's message
  lexwell::ParserError error;
};
using SourceErrorReporter = std::function<void(const std::vector<SourceParseError>&)>;

namespace detail {
struct SourceState;
}

// A load under way: awaited by any number of callers on the source's thread. The load itself is
// a task of that thread's executor, started when the load is first awaited.
class PendingLoad : public std::enable_shared_from_this<PendingLoad> {
 public:
  PendingLoad(std::shared_ptr<detail::SourceState> aState, ResourceId aFullPathId);
  ~PendingLoad();
  // aWaiter runs on this thread from the event loop once the load has its outcome (at once when
  // it has it already); a found resource is lent for the call.
  void Await(std::function<void(const FetchOutcome&)> aWaiter);
  bool Done() const { return mDone; }

 private:
  void Start();
  void Complete(std::optional<std::string> aText);

  std::weak_ptr<detail::SourceState> mState;  // the cache owns this load, not the reverse
  ResourceId mId;
  bool mStarted = false;
  bool mDone = false;
  FetchOutcome mOutcome;  // Found: this load's reference
  std::vector<std::function<void(const FetchOutcome&)>> mWaiters;
  std::shared_ptr<void> mJob;   // the executor's handle; dropping it cancels a load not yet run
  std::shared_ptr<void> mLoad;  // an asynchronous load under way; dropping it stops the wait
};

// What fetchFile answers at once.
struct LoadState {
  enum class Kind : uint8_t { RequiredMissing, OptionalMissing, Pending, Ready };
  Kind kind = Kind::RequiredMissing;
  lexwell::LexwellResource* resource = nullptr;  // Ready: a new reference for the caller
  std::shared_ptr<PendingLoad> pending;          // Pending: shared with every other requester
};

class L10nFileSource {
 public:
  enum class HasFile : uint8_t { No, Yes, Undecided };

  L10nFileSource(std::string aName, std::string aMetasource, std::vector<std::string> aLocales,
                 std::string aPrePath, std::optional<std::vector<std::string>> aIndex,
                 SourceLoader aLoader, bool aAllowOverrides = false);
  // A copy sharing aOther's loader, reporter and cache.
  L10nFileSource(const L10nFileSource& aOther) = default;
  ~L10nFileSource();

  const std::string& Name() const { return mName; }
  const std::string& Metasource() const { return mMetasource; }
  const std::vector<std::string>& Locales() const { return mLocales; }
  const std::string& PrePath() const { return mPrePath; }
  const std::optional<std::vector<std::string>>& Index() const { return mIndex; }
  bool AllowOverrides() const { return mAllowOverrides; }
  void SetErrorReporter(SourceErrorReporter aReporter);

  std::string FullPath(const std::string& aLocale, const ResourceId& aId) const;
  HasFile HasFileFor(const std::string& aLocale, const ResourceId& aId) const;
  FetchOutcome FetchFileSync(const std::string& aLocale, const ResourceId& aId);
  LoadState FetchFile(const std::string& aLocale, const ResourceId& aId);

  // Line and column (both from 1) of a byte offset, counting each line break as one byte.
  static std::pair<uint32_t, uint32_t> ErrorLocation(const std::string& aText, size_t aOffset);

 private:
  std::string mName;
  std::string mMetasource;
  std::vector<std::string> mLocales;  // canonical tags
  std::string mPrePath;
  std::optional<std::vector<std::string>> mIndex;
  bool mAllowOverrides;
  std::shared_ptr<detail::SourceState> mState;
};

}  // namespace halvane::l10n

#endif  // INTL_L10N_L10NFILESOURCE_H_
