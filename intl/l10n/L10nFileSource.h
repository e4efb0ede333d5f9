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

// Reads the whole text of a full path; false when the file cannot be provided.
using SourceLoader = std::function<bool(const std::string& aPath, std::string& aText)>;

// Plain file paths (and "file://" addresses) read from the file system.
bool LoadFromFileSystem(const std::string& aPath, std::string& aText);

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
  std::string text;
};
using SourceErrorReporter = std::function<void(const std::vector<SourceParseError>&)>;

class L10nFileSource {
 public:
  enum class HasFile : uint8_t { No, Yes, Undecided };

  L10nFileSource(std::string aName, std::string aMetasource, std::vector<std::string> aLocales,
                 std::string aPrePath, std::optional<std::vector<std::string>> aIndex,
                 SourceLoader aLoader, bool aAllowOverrides = false);
  ~L10nFileSource();

  const std::string& Name() const { return mName; }
  const std::string& Metasource() const { return mMetasource; }
  const std::vector<std::string>& Locales() const { return mLocales; }
  const std::string& PrePath() const { return mPrePath; }
  const std::optional<std::vector<std::string>>& Index() const { return mIndex; }
  bool AllowOverrides() const { return mAllowOverrides; }
  void SetErrorReporter(SourceErrorReporter aReporter) { mReporter = std::move(aReporter); }

  std::string FullPath(const std::string& aLocale, const ResourceId& aId) const;
  HasFile HasFileFor(const std::string& aLocale, const ResourceId& aId) const;
  FetchOutcome FetchFileSync(const std::string& aLocale, const ResourceId& aId);

  // Line and column (both from 1) of a byte offset, counting each line break as one byte.
  static std::pair<uint32_t, uint32_t> ErrorLocation(const std::string& aText, size_t aOffset);

 private:
  FetchOutcome LoadAndParseSync(const ResourceId& aFullPathId);

  struct CacheEntry {
    FetchOutcome::Kind kind;
    lexwell::LexwellResource* resource;  // Found: the cache's reference
  };

  std::string mName;
  std::string mMetasource;
  std::vector<std::string> mLocales;  // canonical tags
  std::string mPrePath;
  std::optional<std::vector<std::string>> mIndex;
  SourceLoader mLoader;
  bool mAllowOverrides;
  SourceErrorReporter mReporter;
  std::map<std::string, CacheEntry> mCache;
};

}  // namespace halvane::l10n

#endif  // INTL_L10N_L10NFILESOURCE_H_
