// Fixtures of the permission tests: a main thread, the observer, preference and directory
// services, a scratch profile directory, recorded metrics and console texts, and helpers to
// start, flush and restart the manager.
#ifndef EXTENSIONS_PERMISSIONS_TESTS_PERMISSIONTESTSUPPORT_H_
#define EXTENSIONS_PERMISSIONS_TESTS_PERMISSIONTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "extensions/permissions/PermissionManager.h"
#include "extensions/permissions/PermissionNeighbours.h"
#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"

namespace halvane::permissions::testing {

// One "perm-changed" notification: the data word and, when there was a subject, its origin,
// type and capability.
struct Change {
  std::string mWord;
  std::string mOrigin;
  std::string mType;
  uint32_t mCapability = 0;
};

class PermissionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  RefPtr<PermissionManager> Start();
  // Closes the database as shutdown does, forgets the instance and starts a new one.
  RefPtr<PermissionManager> Restart();
  void Stop();
  void Flush();
  std::vector<std::string> ConsoleTexts();
  // Runs aSQL on the profile's permissions.sqlite through SQLite itself; rows joined by "|".
  std::vector<std::string> Query(const std::string& aSQL);
  void ExecRaw(const std::string& aSQL);
  std::string DbPath() const { return mDir + "/permissions.sqlite"; }

  RefPtr<bqIFile> DbFile() const;
  static bqCOMPtr<bqIPrincipal> P(const std::string& aSpec, uint32_t aPrivateBrowsingId = 0,
                                  uint32_t aUserContextId = 0);
  uint32_t Test(const std::string& aSpec, const char* aType);
  uint32_t TestExact(const std::string& aSpec, const char* aType);

 public:
  static std::map<std::string, uint32_t> sCounters;

 protected:
  std::string mDir;
  RefPtr<PermissionManager> mManager;
  std::vector<Change> mChanges;

 private:
  RefPtr<bqISupports> mObserver;
  std::optional<halvane::AutoSeamOverride<PermissionHooks>> mHooks;
};

}  // namespace halvane::permissions::testing

#endif  // EXTENSIONS_PERMISSIONS_TESTS_PERMISSIONTESTSUPPORT_H_
