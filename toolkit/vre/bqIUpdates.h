// The interfaces through which the update service's script code works with the native side:
// the update processor (staging, the maintenance-service key, restart, waiting for a process), the
// multi-instance lock of an installation and the update mutex.
#ifndef TOOLKIT_VRE_BQIUPDATES_H_
#define TOOLKIT_VRE_BQIUPDATES_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIFile;

class bqIUpdateProcessor : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8aceee8c, 0xea60, 0x4863, {0xac, 0x00, 0xf9, 0xad, 0x0f, 0xee, 0xc3, 0x1c}})
  virtual bqresult ProcessUpdate() = 0;
  virtual bqresult GetServiceRegKeyExists(bool* aResult) = 0;
  virtual bqresult AttemptAutomaticApplicationRestartWithLaunchArgs(const char16_t* const* aArgs,
                                                                    uint32_t aCount,
                                                                    int32_t* aPid) = 0;
  virtual bqresult WaitForProcessExit(uint32_t aPid, uint32_t aTimeoutMs) = 0;

 protected:
  ~bqIUpdateProcessor() = default;
};

class bqIUpdateSyncManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1945469b, 0x6047, 0x4de1, {0xaa, 0x43, 0x6e, 0x79, 0xe3, 0xf2, 0xfc, 0x51}})
  virtual bqresult IsOtherInstanceRunning(bool* aResult) = 0;
  virtual bqresult ResetLock(bqIFile* aAppFile) = 0;
  virtual bqresult GetUpdateLockFilePath(bqAString& aPath) = 0;

 protected:
  ~bqIUpdateSyncManager() = default;
};

class bqIUpdateMutex : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb38575a5, 0xa5f1, 0x45d2, {0xa7, 0xa8, 0xb9, 0x34, 0x44, 0x8d, 0x5b, 0x2a}})
  virtual bqresult IsLocked(bool* aResult) = 0;
  virtual bqresult TryLock(bool* aResult) = 0;
  virtual bqresult Unlock() = 0;

 protected:
  ~bqIUpdateMutex() = default;
};

#endif  // TOOLKIT_VRE_BQIUPDATES_H_
