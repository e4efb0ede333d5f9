// Language groups for font selection: maps a document's language (an atom holding a BCP 47 tag)
// to one of a small set of static group atoms ("x-western", "ja", "zh-TW" ...), remembers the
// answers, and knows the language of the user's regional locale. One instance per process, made
// on first use from any thread; its cache is guarded by the reader-writer lock
// "LanguageAtomService". Destroyed at component-model shutdown. The encoding table beside it is
// written only at layout start-up and shutdown, on the main thread.
#ifndef INTL_LOCALE_LANGUAGEATOMSERVICE_H_
#define INTL_LOCALE_LANGUAGEATOMSERVICE_H_

#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/threads/RecursiveMutex.h"

namespace halvane::encoding {
class Encoding;
}

namespace halvane::intl {

class LanguageAtomService {
 public:
  // Never null.
  static LanguageAtomService* GetService();
  // Destroys the instance (the component model's shutdown); a later GetService makes a new one.
  static void Shutdown();

  // The lower-cased first regional-preference locale, computed once; held by the service.
  InternedAtom* GetLocaleLanguage();
  // Never null; static, or the locale language.
  InternedAtom* GetLanguageGroup(InternedAtom* aLanguage);
  InternedAtom* GetUncachedLanguageGroup(InternedAtom* aLanguage) const;
  uint32_t CachedCountForTesting();

 private:
  LanguageAtomService() = default;
  ~LanguageAtomService() = default;

  struct Entry {
    RefPtr<InternedAtom> mKey;  // keeps the key atom alive while it is cached
    InternedAtom* mGroup = nullptr;
  };

  RWLock mLock{"LanguageAtomService"};
  // Guarded by mLock: the cache and the locale language.
  bqBaseHashtable<bqPtrHashKey<InternedAtom>, Entry> mLangToGroup{8};
  RefPtr<InternedAtom> mLocaleLanguage;
};

// The encoding-to-group table: valid between layout start-up and shutdown.
InternedAtom* LanguageGroupForEncoding(const encoding::Encoding* aEncoding);
void InitEncodingLanguageGroups();
void ShutdownEncodingLanguageGroups();

}  // namespace halvane::intl

#endif  // INTL_LOCALE_LANGUAGEATOMSERVICE_H_
