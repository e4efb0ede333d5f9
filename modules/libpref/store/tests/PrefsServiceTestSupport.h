// A fixture with a running preference service: a scratch engine directory (empty defaults), the
// directory service, and optionally the component manager, so that the service and its value
// objects can be had by contract ID.
#ifndef MODULES_LIBPREF_STORE_TESTS_PREFSSERVICETESTSUPPORT_H_
#define MODULES_LIBPREF_STORE_TESTS_PREFSSERVICETESTSUPPORT_H_

#include <string>

#include "kelcom/build/Omnijar.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/services/bqObserverService.h"
#include "modules/libpref/store/PrefsNeighbours.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {

// Prepares a scratch directory, directory keys and, if asked, the component manager for preference
// tests, and puts the process-wide state back afterwards. The constructor does not call for the
// service; Service() creates it when a test first needs it. ServiceScratch is held as a plain
// member, so its empty TestBody() only makes it instantiable, and the fixture calls SetUp() and
// TearDown() itself.
struct ServiceScratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

enum class WithComponentManager : bool { No = false, Yes = true };

class PrefsServiceTest : public PrefsTest {
 protected:
  explicit PrefsServiceTest(WithComponentManager aManager = WithComponentManager::Yes)
      : mManager(aManager) {
    mScratch.SetUp();
    bqDirectoryService::Create();
    mScratch.Write("gre/.keep", "");
    mScratch.Write("defaults/.keep", "");
    mScratch.Write("profile/.keep", "");
    EXPECT_EQ(bqDirectoryService::gService->Set("ZreD", halvane::testing::FileFor(Path("gre"))),
              BQ_OK);
    EXPECT_EQ(
        bqDirectoryService::gService->Set("PrfDef", halvane::testing::FileFor(Path("defaults"))),
        BQ_OK);
    StaticPrefMirrors::ResetForTesting();
    if (mManager == WithComponentManager::Yes) {
      EXPECT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
    }
  }
  ~PrefsServiceTest() override {
    // Looks at the member and not at the constructor's argument: a test that has shut the manager
    // down itself sets it to No to skip this block.
    if (mManager == WithComponentManager::Yes) {
      bqComponentManager::ShutdownGlobal();
      halvane::components::SetKelcomShuttingDown(false);
      bqCategoryManager::Destroy();
      halvane::components::StaticComponents::ResetForTesting();
    }
    // The neighbours' hooks read the store, so they are detached before it is reset.
    RemovePreferenceNeighbours();
    Preferences::ResetForTesting();
    StaticPrefMirrors::ResetForTesting();
    halvane::ResetOmnijarForTesting();
    bqDirectoryService::Shutdown();
    // Last, once the directory service no longer refers to these directories.
    mScratch.TearDown();
  }

  // The host path of a file below the scratch directory.
  std::string Path(const std::string& aRelative) const { return mScratch.Root() + "/" + aRelative; }
  std::string Write(const std::string& aRelative, const std::string& aText) {
    return mScratch.Write(aRelative, aText);
  }
  static bqCOMPtr<bqIFile> File(const std::string& aHostPath) {
    return halvane::testing::FileFor(aHostPath);
  }
  // A failed creation is recorded without ending the test, and the result may then be null, so
  // callers check it before use.
  static Preferences* Service() {
    EXPECT_TRUE(Preferences::CreateService());
    return Preferences::Instance();
  }

  ServiceScratch mScratch;
  WithComponentManager mManager;
};

}  // namespace prefs_test

#endif  // MODULES_LIBPREF_STORE_TESTS_PREFSSERVICETESTSUPPORT_H_
