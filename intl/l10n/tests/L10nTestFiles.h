// Files of the localisation tests: texts by full path behind a loader that counts its loads.
#ifndef INTL_L10N_TESTS_L10NTESTFILES_H_
#define INTL_L10N_TESTS_L10NTESTFILES_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "intl/l10n/L10nFileSource.h"

namespace halvane::l10n::testing {

struct Files {
  std::map<std::string, std::string> texts;
  int loads = 0;
  std::map<std::string, int> loadsByPath;
  // The loader captures this, so the Files object must stay in place and outlive each source that
  // uses it. Texts added later are still seen.
  SourceLoader Loader() {
    return [this](const std::string& aPath, std::string& aText) {
      // Counted before the lookup, so a failed load counts as well.
      ++loads;
      ++loadsByPath[aPath];
      auto it = texts.find(aPath);
      if (it == texts.end()) {
        // On a miss aText is left untouched.
        return false;
      }
      aText = it->second;
      return true;
    };
  }
};

inline std::shared_ptr<L10nFileSource> Source(const char* aName, const char* aMeta,
                                              std::vector<std::string> aLocales,
                                              const char* aPrePath, Files& aFiles) {
  // Without an index, only a load can tell whether a file exists.
  return std::make_shared<L10nFileSource>(aName, aMeta, std::move(aLocales), aPrePath,
                                          std::nullopt, aFiles.Loader());
}

}  // namespace halvane::l10n::testing

#endif  // INTL_L10N_TESTS_L10NTESTFILES_H_
