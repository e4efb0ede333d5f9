// EdgeDatabaseProbe ("@halvane/profile/migrator/edgemigrationutils;1"): whether another process
// holds a database file open, answered off the main thread: the promise resolves true when the
// file cannot be opened for reading with read sharing (held, unreadable or missing).
#ifndef TOOLKIT_SHELL_EDGEDATABASEPROBE_H_
#define TOOLKIT_SHELL_EDGEDATABASEPROBE_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/tasks/HlvPromise.h"

using DbLockedPromise = halvane::HlvPromise<bool, bqresult, /* IsExclusive = */ true>;

class bqIEdgeMigrationUtils : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4a9d1c36, 0x7e20, 0x4b85, {0xa3, 0x5f, 0x18, 0xc6, 0x92, 0x0d, 0x7b, 0xe4}})
  virtual bqresult IsDbLocked(bqIFile* aFile, RefPtr<DbLockedPromise>* aResult) = 0;

 protected:
  ~bqIEdgeMigrationUtils() = default;
};

class EdgeDatabaseProbe final : public bqIEdgeMigrationUtils {
  BQ_DECL_ISUPPORTS

 public:
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);
  bqresult IsDbLocked(bqIFile* aFile, RefPtr<DbLockedPromise>* aResult) override;
  // The probe itself: true when the file does not open for reading with read sharing.
  static bool ProbeLocked(const char16_t* aPath);

 private:
  EdgeDatabaseProbe() = default;
  ~EdgeDatabaseProbe() = default;
};

#define BQ_EDGEDATABASEPROBE_CID                                                   \
  {                                                                                \
    0xb27e5f90, 0x1c4a, 0x4d63, { 0x9f, 0x81, 0x5a, 0x3e, 0xc0, 0x27, 0xd6, 0x1b } \
  }

#endif  // TOOLKIT_SHELL_EDGEDATABASEPROBE_H_
