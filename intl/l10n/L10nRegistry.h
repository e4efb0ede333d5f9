// The localization registry: file sources grouped by metasource, and the generation of Lexwell
// bundles for a locale list and a resource-id list in fallback order (locales in order; within a
// locale the groups from the last created to the first, later registrations first). All
// operations of one registry run on the thread that created it.
#ifndef INTL_L10N_L10NREGISTRY_H_
#define INTL_L10N_L10NREGISTRY_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intl/l10n/BundleSolver.h"
#include "intl/l10n/L10nFileSource.h"
#include "intl/l10n/L10nRegistryReporting.h"
#include "intl/lexwell/LexwellBundle.h"

namespace halvane::l10n {

struct RegistrySetupError {
  enum class Kind : uint8_t { RegistryLocked, DuplicatedSource, MissingSource };
  Kind kind;
  std::string name;
  std::string Text() const;
};

// Where a registry's reports go instead of the log and the console (tests): each text is a
// complete message ("L10nRegistry setup error: ...", "L10nRegistry error: ...").
using RegistryReporter = std::function<void(const std::string&)>;

class L10nRegistry;

// A source as the parent process sends it to a content process.
struct L10nFileSourceDescriptor {
  std::string name;
  std::string metasource;
  std::vector<std::string> locales;
  std::string prePath;
  std::vector<std::string> index;  // empty when the source has none
  bool operator==(const L10nFileSourceDescriptor&) const = default;
};

// The descriptors of the calling thread's default registry, one per source name in order.
std::vector<L10nFileSourceDescriptor> GetParentProcessSources();
// Mirrors the parent's list in the calling thread's default registry: sources no descriptor
// names are removed, descriptors of unregistered names become new sources (no index, the file
// loader), sources already registered under a descriptor's name stay as they are.
void RegisterParentProcessSources(const std::vector<L10nFileSourceDescriptor>& aSources);

// Produces the bundles of one locale list and resource-id list, one by one.
class BundleIterator {
 public:
  // Null at the end.
  std::unique_ptr<lexwell::LexwellBundle> Next();

 private:
  friend class L10nRegistry;

  BundleIterator(std::shared_ptr<L10nRegistry> aRegistry, std::vector<std::string> aLocales,
                 std::vector<ResourceId> aIds);
  void StartGroup();

  std::shared_ptr<L10nRegistry> mRegistry;
  std::vector<std::string> mLocales;
  size_t mNextLocale = 0;
  std::vector<ResourceId> mIds;
  std::optional<BundleSolver> mSolver;
  size_t mGroup = 0;
  std::string mLocale;
};

using SourceGroups = std::vector<std::vector<std::shared_ptr<L10nFileSource>>>;

// The asynchronous form of BundleIterator: the same bundles in the same order, over the groups
// the registry had when the stream was made. A search loads every file of a candidate choice
// that it does not know yet at once and resumes when they have all arrived. Requests are
// answered one at a time in the order made, on the stream's thread.
class BundleStream : public std::enable_shared_from_this<BundleStream> {
 public:
  using Answer = std::function<void(std::unique_ptr<lexwell::LexwellBundle>)>;
  BundleStream(std::shared_ptr<L10nRegistry> aRegistry, SourceGroups aGroups,
               std::vector<std::string> aLocales, std::vector<ResourceId> aIds);

  // aAnswer gets the next bundle, or null at the end: at once when no file has to be loaded for
  // it and no earlier request waits, else from the event loop once the loads are done.
  void Next(Answer aAnswer);

 private:
  enum class Poll : uint8_t { Ready, Pending };
  Poll PollNext(std::unique_ptr<lexwell::LexwellBundle>& aBundle);
  void Drive();
  void Wake();

  std::shared_ptr<L10nRegistry> mRegistry;
  SourceGroups mGroups;
  std::vector<std::string> mLocales;
  size_t mNextLocale = 0;
  std::vector<ResourceId> mIds;
  std::optional<BundleSolver> mSolver;
  size_t mGroup = 0;
  std::string mLocale;
  // The fetches in flight for the current choice, in row order.
  std::vector<std::pair<size_t, std::shared_ptr<PendingLoad>>> mPending;
  size_t mOutstanding = 0;
  std::vector<Answer> mRequests;
  bool mDriving = false;
};

class L10nRegistry : public std::enable_shared_from_this<L10nRegistry> {
 public:
  // aBundleOptions: absent, or the isolation flag every generated bundle gets together with the
  // built-in functions and formatter.
  static std::shared_ptr<L10nRegistry> Create(std::optional<bool> aBundleOptions);
  // The calling thread's default registry (isolation on), created on first use.
  static std::shared_ptr<L10nRegistry> GetDefault();

  void SetReporter(RegistryReporter aReporter) { mReporter = std::move(aReporter); }

  // Changing operations fail with RegistryLocked while bundle generation borrows the list.
  bool RegisterSources(std::vector<std::shared_ptr<L10nFileSource>> aSources);
  bool UpdateSources(std::vector<std::shared_ptr<L10nFileSource>> aSources);
  bool RemoveSources(const std::vector<std::string>& aNames);
  bool ClearSources();

  bool HasSource(const std::string& aName) const;
  std::shared_ptr<L10nFileSource> GetSource(const std::string& aName) const;
  std::vector<std::string> GetSourceNames() const;
  // Every locale of every source, each once, in the order first met.
  std::vector<std::string> GetAvailableLocales() const;

  BundleIterator GenerateBundlesSync(std::vector<std::string> aLocales,
                                     std::vector<ResourceId> aIds);
  // Over a snapshot of the current groups.
  std::shared_ptr<BundleStream> GenerateBundles(std::vector<std::string> aLocales,
                                                std::vector<ResourceId> aIds);

  const std::vector<std::vector<std::shared_ptr<L10nFileSource>>>& Groups() const {
    return mGroups;
  }

 private:
  friend class BundleIterator;
  friend class BundleStream;
  explicit L10nRegistry(std::optional<bool> aBundleOptions) : mBundleOptions(aBundleOptions) {}
  void ReportSetup(RegistrySetupError aError);
  // One bundle of aLocale from the sources of aChoice; null when a required file is missing.
  std::unique_ptr<lexwell::LexwellBundle> BuildBundle(
      const std::vector<std::shared_ptr<L10nFileSource>>& aGroup, const std::string& aLocale,
      const std::vector<size_t>& aChoice, const std::vector<ResourceId>& aIds);
  // After the first group's search for aLocale ended by backtracking: the first resource that
  // every source lacks.
  void ReportMissingResource(const BundleSolver& aSolver, const std::string& aLocale,
                             const std::vector<ResourceId>& aIds);
  void Report(const std::vector<RegistryError>& aErrors);
  bool Locked() const { return mBorrows != 0; }

  std::optional<bool> mBundleOptions;
  std::vector<std::vector<std::shared_ptr<L10nFileSource>>> mGroups;
  int32_t mBorrows = 0;  // > 0 while bundle generation reads the groups
  RegistryReporter mReporter;
};

}  // namespace halvane::l10n

#endif  // INTL_L10N_L10NREGISTRY_H_
