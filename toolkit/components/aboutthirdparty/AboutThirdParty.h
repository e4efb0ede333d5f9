// The module inventory behind "@halvane/about-thirdparty;1": once per process, on a background
// thread, it gathers which module files the system registers as input processors or shell
// extensions, which installed applications own which files, and which names the launcher
// blocked at this launch; then it answers the about: page's lookups on the main thread.
#ifndef TOOLKIT_COMPONENTS_ABOUTTHIRDPARTY_ABOUTTHIRDPARTY_H_
#define TOOLKIT_COMPONENTS_ABOUTTHIRDPARTY_ABOUTTHIRDPARTY_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/win/ntdll.h"
#include "toolkit/components/aboutthirdparty/bqIAboutThirdParty.h"

namespace halvane {

class InstalledApplication final : public bqIInstalledApplication {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  InstalledApplication(std::u16string aName, std::u16string aPublisher)
      : mName(std::move(aName)), mPublisher(std::move(aPublisher)) {}

  bqresult GetName(bqAString& aName) override;
  bqresult GetPublisher(bqAString& aPublisher) override;

  bool Same(const InstalledApplication& aOther) const {
    return mName == aOther.mName && mPublisher == aOther.mPublisher;
  }

 private:
  ~InstalledApplication() = default;

  const std::u16string mName, mPublisher;
};

namespace aboutthirdparty {

// Keys compared with full Unicode lower-casing: the map holds the lower-cased text.
using FoldedKey = std::u16string;
FoldedKey Fold(std::u16string_view aText);

// The location order: case-insensitive over the shorter length, then the shorter first.
int CompareLocations(std::u16string_view aA, std::u16string_view aB);

// The Windows Installer's compressed form of a braced identifier; false for any other text.
bool PackGuid(std::u16string_view aBraced, std::u16string* aPacked);

// The file path a Windows Installer component value names, or false for a registry component
// or another value that is no path ("\??\C:\..." and "C?\..." forms are undone).
bool CorrectComponentPath(std::u16string* aPath);

struct InstallLocation {
  std::u16string mLocation;  // ends with a backslash
  RefPtr<InstalledApplication> mApplication;
};

// The single entry of aSorted whose location begins aPath, or null for none or several.
InstalledApplication* FindUniqueLocation(const std::vector<InstallLocation>& aSorted,
                                         std::u16string_view aPath);

}  // namespace aboutthirdparty

// What the service asks of the launcher's side.
struct AboutThirdPartyHooks {
  // The DLL services' view of the launcher's dynamic blocklist: entries in order, each opening
  // with the blocked name as a counted string. None (and a log line) without the launcher's
  // blocklist sharing.
  size_t (*dynamicBlocklist)(const UNICODE_STRING** aEntries);
};
Seam<AboutThirdPartyHooks>& AboutThirdPartySeam();
inline const AboutThirdPartyHooks& GetAboutThirdPartyHooks() { return AboutThirdPartySeam().Get(); }

class AboutThirdParty final : public bqIAboutThirdParty {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // The process's service, made on first use and released at the last shutdown phase.
  static RefPtr<AboutThirdParty> GetSingleton();
  // The component constructor of the static table.
  static bqresult Create(const bqIID& aIID, void** aResult);
  // Only for tests: a service of its own, outside the singleton.
  static RefPtr<AboutThirdParty> NewForTesting();

  bqresult LookupModuleType(const bqAString& aLeafName, uint32_t* aResult) override;
  bqresult LookupApplication(const bqAString& aModulePath,
                             bqIInstalledApplication** aResult) override;
  bqresult GetIsDynamicBlocklistAvailable(bool* aResult) override;
  bqresult GetIsDynamicBlocklistDisabled(bool* aResult) override;
  bqresult UpdateBlocklist(const bqAString& aLeafName, bool aBlock,
                           RefPtr<GenericPromise>& aPromise) override;
  bqresult CollectSystemInfo(RefPtr<GenericPromise>& aPromise) override;
  bqresult LoadModuleForTesting(const bqAString& aModulePath) override;

  // The collection itself, on a background-pool thread.
  void BackgroundThread();

  // A role bit of a module path (the leaf name is what counts).
  void AddKnownModule(std::u16string_view aPath, uint32_t aRoleBit);

 private:
  using CompletionPromise = HlvPromise<bool, bqresult, false>;
  enum State : uint32_t { kNotStarted = 0, kRunning = 1, kDone = 2 };

  AboutThirdParty();
  ~AboutThirdParty() = default;

  void CollectKnownModules();
  void CollectInstalledApplications();
  void CollectBlocklist();
  bool IsDone() const { return mState.load(std::memory_order_acquire) == kDone; }

  std::atomic<uint32_t> mState{kNotStarted};
  RefPtr<CompletionPromise::Private> mCompletion;
  std::unordered_map<aboutthirdparty::FoldedKey, uint32_t> mKnownModules;
  std::unordered_map<aboutthirdparty::FoldedKey, RefPtr<InstalledApplication>> mComponentPaths;
  std::vector<aboutthirdparty::InstallLocation> mLocations;
  std::unordered_set<aboutthirdparty::FoldedKey> mBlockedByUser;
  std::unordered_set<aboutthirdparty::FoldedKey> mBlockedAtLaunch;
};

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_ABOUTTHIRDPARTY_ABOUTTHIRDPARTY_H_
