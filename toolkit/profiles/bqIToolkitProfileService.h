// The profile service's interfaces: bqIToolkitProfileService, the component behind
// "@halvane/toolkit/profile-service;1", and bqIToolkitProfile, one profile of its list. Both are
// for the main thread. Only the service's own records implement bqIToolkitProfile; the service
// takes any record handed to it for one of them. The asynchronous members answer with a native
// promise (resolved with true, rejected with the failure); their synchronous checks are returned
// at once, without a promise.
#ifndef TOOLKIT_PROFILES_BQITOOLKITPROFILESERVICE_H_
#define TOOLKIT_PROFILES_BQITOOLKITPROFILESERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

class bqISimpleEnumerator;
class bqIProfileLock;
class bqIProfileUnlocker;

using bqProfileServicePromise = halvane::HlvPromise<bool, bqresult, true>;

class bqIToolkitProfile : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7e5c4ffa, 0x0a9b, 0x4252, {0x99, 0x02, 0xe0, 0x2c, 0xb1, 0x29, 0x19, 0xe2}})
  virtual bqresult GetRootDir(bqIFile** aRootDir) = 0;
  virtual bqresult SetRootDir(bqIFile* aRootDir) = 0;
  virtual bqresult GetLocalDir(bqIFile** aLocalDir) = 0;
  virtual bqresult GetName(bqACString& aName) = 0;
  virtual bqresult SetName(const bqACString& aName) = 0;
  // Void when the profile belongs to no store group; a void value takes it out of its group.
  virtual bqresult GetStoreID(bqACString& aStoreID) = 0;
  virtual bqresult SetStoreID(const bqACString& aStoreID) = 0;
  virtual bqresult GetShowProfileSelector(bool* aShow) = 0;
  // BQ_ERROR_FAILURE without a store ID.
  virtual bqresult SetShowProfileSelector(bool aShow) = 0;
  // Takes the profile out of the list, with aRemoveFiles its directories at once (or in the
  // background) too.
  virtual bqresult Remove(bool aRemoveFiles) = 0;
  virtual bqresult RemoveInBackground(bool aRemoveFiles) = 0;
  virtual bqresult Lock(bqIProfileUnlocker** aUnlocker, bqIProfileLock** aResult) = 0;

 protected:
  ~bqIToolkitProfile() = default;
};

class bqIToolkitProfileService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb1b29db1, 0x22c1, 0x4297, {0xab, 0x5b, 0x8d, 0x26, 0xb1, 0x76, 0x4f, 0x60}})
  // Flags of the downgrade dialog.
  static constexpr uint16_t hasSync = 1;
  // Choices of the downgrade dialog.
  static constexpr uint16_t quit = 0;
  static constexpr uint16_t createNewProfile = 1;
  // Results of the profile manager.
  static constexpr uint16_t exit = 0;
  static constexpr uint16_t launchWithProfile = 1;
  static constexpr uint16_t restart = 2;

  virtual bqresult GetIsListOutdated(bool* aOutdated) = 0;
  virtual bqresult GetIsFirstRun(bool* aFirstRun) = 0;
  virtual bqresult GetStartWithLastProfile(bool* aStart) = 0;
  virtual bqresult SetStartWithLastProfile(bool aStart) = 0;
  virtual bqresult GetProfiles(bqISimpleEnumerator** aProfiles) = 0;
  virtual bqresult GetCurrentProfile(bqIToolkitProfile** aProfile) = 0;
  virtual bqresult GetDefaultProfile(bqIToolkitProfile** aProfile) = 0;
  virtual bqresult SetDefaultProfile(bqIToolkitProfile* aProfile) = 0;
  // aArgs[0] is the program; the copy the selection works on loses the options it takes.
  virtual bqresult SelectStartupProfile(const bqTArray<bqCString>& aArgs, bool aIsResetting,
                                        const bqACString& aUpdateChannel,
                                        const bqACString& aLegacyInstallHash, bqIFile** aRootDir,
                                        bqIFile** aLocalDir, bqIToolkitProfile** aProfile,
                                        bool* aDidCreate) = 0;
  // BQ_ERROR_FAILURE when no profile has the name.
  virtual bqresult GetProfileByName(const bqACString& aName, bqIToolkitProfile** aProfile) = 0;
  // Null (and success) when no profile has the directories; aLocalDir null matches any.
  virtual bqresult GetProfileByDir(bqIFile* aRootDir, bqIFile* aLocalDir,
                                   bqIToolkitProfile** aProfile) = 0;
  virtual bqresult CreateProfile(bqIFile* aRootDir, const bqACString& aName,
                                 const bqACString& aSource, bqIToolkitProfile** aProfile) = 0;
  virtual bqresult CreateUniqueProfile(bqIFile* aRootDir, const bqACString& aName,
                                       const bqACString& aSource, bqIToolkitProfile** aProfile) = 0;
  virtual bqresult GetProfileDescriptor(bqIFile* aDir, bool* aIsRelative,
                                        bqACString& aDescriptor) = 0;
  virtual bqresult GetLocalDirFromRootDir(bqIFile* aRootDir, bqIFile** aLocalDir) = 0;
  virtual bqresult GetProfileCount(uint32_t* aCount) = 0;
  virtual bqresult Flush() = 0;
  // BQ_ERROR_NOT_AVAILABLE for a read-only database.
  virtual bqresult AsyncFlush(RefPtr<bqProfileServicePromise>* aPromise) = 0;
  // BQ_ERROR_INVALID_ARG without a current profile.
  virtual bqresult AsyncFlushCurrentProfile(RefPtr<bqProfileServicePromise>* aPromise) = 0;
  virtual bqresult RemoveProfileFilesByPath(bqIFile* aRootDir, bqIFile* aLocalDir,
                                            uint32_t aTimeoutSeconds,
                                            RefPtr<bqProfileServicePromise>* aPromise) = 0;

 protected:
  ~bqIToolkitProfileService() = default;
};

#endif  // TOOLKIT_PROFILES_BQITOOLKITPROFILESERVICE_H_
