// bqIProfileMigrator: imports another browser's or another profile's data into the profile that is
// starting, behind "@halvane/toolkit/profile-migrator;1". Called once from the run phase on the
// main thread, after the component model has started and before the profile is announced.
#ifndef TOOLKIT_VRE_BQIPROFILEMIGRATOR_H_
#define TOOLKIT_VRE_BQIPROFILEMIGRATOR_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIProfileStartup;

class bqIProfileMigrator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3a9e1f27, 0x84c6, 0x4d0b, {0xb5, 0x13, 0x6e, 0x2f, 0x9d, 0x41, 0xc8, 0x07}})
  // aKey names where to migrate from (empty: ask the user); aProfileName is the path of the
  // profile being reset, empty otherwise.
  virtual bqresult Migrate(bqIProfileStartup* aStartup, const bqACString& aKey,
                           const bqACString& aProfileName) = 0;

 protected:
  ~bqIProfileMigrator() = default;
};

#endif  // TOOLKIT_VRE_BQIPROFILEMIGRATOR_H_
