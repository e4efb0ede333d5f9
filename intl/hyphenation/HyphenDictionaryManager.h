// Automatic hyphenation for the engine: HyphenDictionaryManager, a main-thread singleton, finds
// the dictionaries ("hyph_<locale>.hyf" compiled tables and ".dic" pattern files) in the resource
// archives and in the "hyphenation" directories of the engine, the application and the local
// profile (later ones replacing earlier ones for a locale), resolves alias preferences and
// wildcard locales, and keeps one WordHyphenator per locale until "memory-pressure". A
// WordHyphenator owns one dictionary and marks where the words of a text may break. Content
// processes never compile: they map the table that the parent compiled into shared memory.
#ifndef INTL_HYPHENATION_HYPHENDICTIONARYMANAGER_H_
#define INTL_HYPHENATION_HYPHENDICTIONARYMANAGER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "intl/hyphenation/HyphenationTable.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"

class bqZipArchive;
class bqZipItemPtr;
class InternedAtom;

namespace halvane::hyphenation {

// The parent process, asked by a content process ("PContent::Msg_GetHyphDict"): the table of a
// dictionary URL. The default (no parent to ask) answers an empty handle.
struct HyphenationIPCHooks {
  ipc::ReadOnlySharedMemoryHandle (*getHyphDict)(const bqACString& aURI);
};
Seam<HyphenationIPCHooks>& HyphenationIPCSeam();

// Dictionaries larger than this are refused when read whole.
constexpr uint64_t kMaxDictionarySize = 16 * 1024 * 1024;

class WordHyphenator final {
 public:
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release();

  // Loads the dictionary at aURI (a "jar:" or "file:" URL); check IsValid afterwards.
  WordHyphenator(const bqACString& aURI, bool aHyphenateCapitalized);
  bool IsValid() const;
  // aFlags gets one entry per unit of aText: true after a unit where a hyphenated break may go.
  bqresult MarkBreaks(const bqAString& aText, bqTArray<bool>& aFlags);
  // The parent's compiled table, for content processes; empty for other dictionaries.
  ipc::ReadOnlySharedMemoryHandle CloneSharedHandle() const;

  enum class Kind : uint8_t {
    ArchiveBytes = 0,
    SharedHandle = 1,
    SharedMapping = 2,
    LoadedTable = 3
  };
  Kind DictionaryKind() const { return mKind; }

 private:
  ~WordHyphenator();
  void MarkWord(const bqAString& aText, uint32_t aStart, uint32_t aLimit, bqTArray<bool>& aFlags);
  bool LoadFromArchive(const bqACString& aURI, bool aPrecompiled);
  bool KeepCompiled(const std::vector<uint8_t>& aTable);
  bool MapFromParent(const bqACString& aURI);
  // The table bytes lookup searches, or null.
  const uint8_t* TableBytes(size_t* aLength) const;

  bqAutoRefCnt mRefCnt;
  Kind mKind = Kind::ArchiveBytes;
  // ArchiveBytes: the entry, held with its archive.
  RefPtr<bqZipArchive> mArchive;
  std::unique_ptr<bqZipItemPtr> mEntry;
  // SharedHandle (with the parent's own read-only view of it) and SharedMapping.
  ipc::ReadOnlySharedMemoryHandle mHandle;
  ipc::SharedMemoryMapping mMapping;
  // LoadedTable.
  std::unique_ptr<LoadedTable> mLoaded;
  bool mCapitalizedAllowed;
};

class HyphenDictionaryManager final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  static HyphenDictionaryManager* Instance();
  static void Shutdown();

  RefPtr<WordHyphenator> HyphenatorFor(InternedAtom* aLocale);
  RefPtr<WordHyphenator> HyphenatorFor(const std::string& aLocale);
  // The parent's answer to a content process: the compiled table of aURI's dictionary, or empty.
  ipc::ReadOnlySharedMemoryHandle ShareDictionaryHandle(const bqACString& aURI);

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // The locale key of a dictionary file name ("hyph_de_CH.dic" gives "de-ch"); empty for names
  // without a dictionary extension.
  static std::string LocaleKeyFor(const std::string& aLeafName);
  // The file registered for a locale key.
  std::string DictionaryFor(const std::string& aLocale) const;
  // The steps of discovery and alias loading: a later registration for a key replaces the earlier.
  void RegisterDictionary(const std::string& aLocale, const std::string& aURI);
  void RegisterAlias(const std::string& aLocale, const std::string& aTarget);

 private:
  HyphenDictionaryManager() = default;
  ~HyphenDictionaryManager();
  void LoadPatternLists();
  void LoadAliases();
  void RegisterDirectory(const char* aKey, const std::string& aSkipIfSameAs,
                         std::string* aDirectoryPath);

  std::unordered_map<std::string, std::string> mAliasTable;
  std::unordered_map<std::string, std::string> mDictionaryFiles;  // locale key -> URI
  std::unordered_map<std::string, RefPtr<WordHyphenator>> mHyphenatorCache;
};

}  // namespace halvane::hyphenation

#endif  // INTL_HYPHENATION_HYPHENDICTIONARYMANAGER_H_
