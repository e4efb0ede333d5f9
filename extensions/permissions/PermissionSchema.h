// The tables of "permissions.sqlite" (schema version 13) and the procedure that creates them or
// brings an older file to version 13, collecting the rows of the old host-keyed table for
// conversion. Runs on the permission database thread, right after the connection opened.
#ifndef EXTENSIONS_PERMISSIONS_PERMISSIONSCHEMA_H_
#define EXTENSIONS_PERMISSIONS_PERMISSIONSCHEMA_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/base/bqError.h"

class hlvIStorageConnection;

namespace halvane::permissions {

inline constexpr int32_t kPermissionSchemaVersion = 13;

struct LegacyHostRow {
  std::string mHost;
  std::string mType;
  int64_t mId = 0;
  uint32_t mCapability = 0;
  uint32_t mExpireType = 0;
  int64_t mExpireTime = 0;
  int64_t mModificationTime = 0;
};

struct SchemaResult {
  // hlv_perms or hlv_hosts existed before.
  bool mTablesExisted = false;
  // A newer file whose hlv_perms this version cannot read: left untouched, not to be used.
  bool mNewerFileUnreadable = false;
};

// Creates or migrates the schema, all of it in one transaction: a failure or a crash anywhere
// leaves the file as it was, so that the next start migrates from the same version again.
// aNowMs stamps the interaction rows made from existing permissions.
bqresult CreateOrMigrateSchema(hlvIStorageConnection* aConnection, int64_t aNowMs,
                               std::vector<LegacyHostRow>& aLegacyRows, SchemaResult& aResult);

// Tests: called after each migration step with the version the step brought the file to.
void SetMigrationStepHookForTesting(void (*aHook)(int32_t aVersion));

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_PERMISSIONSCHEMA_H_
