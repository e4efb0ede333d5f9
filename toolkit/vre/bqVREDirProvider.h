// bqVREDirProvider answers the directory service's questions about the application's own places:
// the engine, application and executable directories, the per-user data directory and its
// "Profiles" roots, the profile directories and the preference files in them. The engine main
// owns one provider; a process without one gets a provider on first request. The provider's
// life is its owner's: its reference count does nothing.
//
//   bqVREDirProvider provider;
//   bqresult rv = provider.SetBaseDirectories(appDir, engineDir);
//   bqCOMPtr<bqIFile> root;
//   rv = bqVREDirProvider::GetUserProfilesRootDir(getter_AddRefs(root));
#ifndef TOOLKIT_VRE_BQVREDIRPROVIDER_H_
#define TOOLKIT_VRE_BQVREDIRPROVIDER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

// The profile start-up notifications of the current profile.
class bqIProfileStartup : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x048705bd, 0x0ac2, 0x4a4e, {0xaf, 0x35, 0x8d, 0x14, 0x2b, 0xb5, 0xa1, 0x9e}})
  // A copy of the profile directory; BQ_ERROR_NOT_INITIALIZED without one.
  virtual bqresult GetDirectory(bqIFile** aResult) = 0;
  // Announces the profile ("profile-do-change", "profile-after-change" and the services of that
  // category, "profile-initial-state") once until the next DoShutdown.
  virtual bqresult DoStartup() = 0;

 protected:
  ~bqIProfileStartup() = default;
};

class bqVREDirProvider final : public bqIDirectoryServiceProvider2, public bqIProfileStartup {
 public:
  bqVREDirProvider();
  ~bqVREDirProvider();
  bqVREDirProvider(const bqVREDirProvider&) = delete;
  bqVREDirProvider& operator=(const bqVREDirProvider&) = delete;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 0; }
  bqresult DoStartup() override;

  // The current provider, made first when there is none (for processes without an engine main).
  static bqVREDirProvider* GetSingleton();
  static bqVREDirProvider* Current();

  // Both directories are needed; the executable directory is the running program's.
  bqresult SetBaseDirectories(bqIFile* aAppDir, bqIFile* aEngineDir);
  // Creates each directory (0700) unless it exists, then keeps both.
  bqresult SetProfileDirectories(bqIFile* aProfileDir, bqIFile* aLocalProfileDir);

  bqresult GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) override;
  // Existing directories of "PrefDL" and "AChromDL"; BQ_SUCCESS_AGGREGATE_RESULT so that the
  // directory service joins them with other providers' lists.
  bqresult GetFiles(const char* aKey, bqISimpleEnumerator** aResult) override;

  // Replaces the local or roaming user data directory (null: computed again).
  static void SetUserDataDirectory(bqIFile* aFile, bool aLocal);
  // The installation hash of the directory that holds the running program; BQ_ERROR_FAILURE
  // when it cannot be formed.
  static bqresult GetInstallHash(bqAString& aHash);
  bqresult GetDirectory(bqIFile** aResult) override;

  // The application's per-user data directory, created (0700) when missing and then kept.
  static bqresult GetUserDataDirectory(bqIFile** aResult, bool aLocal);
  // The base of the per-user data: the override, else the system's application data folder.
  static bqresult GetUserDataBaseDirectory(bqIFile** aResult, bool aLocal);
  // The user data directory + "Profiles" (created); the local one ignores creation failures.
  static bqresult GetUserProfilesRootDir(bqIFile** aResult);
  static bqresult GetUserProfilesLocalDir(bqIFile** aResult);
  // The user data directory + "Background Tasks Profiles" (created).
  static bqresult GetBackgroundTasksProfilesRootDir(bqIFile** aResult);
  // Takes the application through the profile's shutdown phases (network teardown to telemetry)
  // when the profile was announced, then forgets the computed user data directories and the
  // profile directories.
  void DoShutdown();
  bool ProfileNotified() const { return mProfileNotified; }

  bqIFile* EngineDirectory() const { return mEngineDir; }
  bqIFile* AppDirectory() const { return mAppDir ? mAppDir.get() : mEngineDir.get(); }

 private:
  bqresult GetPreferenceProfileDir(bqIFile** aResult);

  bqCOMPtr<bqIFile> mEngineDir;
  bqCOMPtr<bqIFile> mExeDir;
  bqCOMPtr<bqIFile> mAppDir;
  bqCOMPtr<bqIFile> mProfileDir;
  bqCOMPtr<bqIFile> mProfileLocalDir;
  bool mProfileNotified = false;
};

namespace halvane::vre {
// The registry's getter of "@halvane/vre/directory-provider;1": the current provider.
bqISupports* GetDirectoryProviderForRegistry();
}  // namespace halvane::vre

#endif  // TOOLKIT_VRE_BQVREDIRPROVIDER_H_
