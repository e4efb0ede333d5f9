// bqSystemInfoService ("@halvane/system-info;1"): the facts about the machine, the operating
// system and the process. Creation fills its property bag once, synchronously; afterwards only
// "hasSSD" is added. The four slow gatherings (disk, country, operating system, processor) run
// at most once per service on its "SystemInfoThread" task queue, and their results stay cached
// as promises that settle once. The getters of the cached promises run on the main thread;
// GatherProcessInfo runs on any thread.
#ifndef KELCOM_SERVICES_BQSYSTEMINFOSERVICE_H_
#define KELCOM_SERVICES_BQSYSTEMINFOSERVICE_H_

#include <stdint.h>

#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/services/SystemInfoHooks.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/tasks/TaskQueue.h"

class bqIFile;

struct ProcessInfo {
  bool isWow64 = false;
  bool isWowARM64 = false;
  bool isWindowsSMode = false;
  int32_t count = 0;
  int32_t cores = 0;
  int32_t pcount = 0;
  int32_t mcount = 0;
  int32_t ecount = 0;
  bqCString vendor;
  bqCString name;
  int32_t family = 0;
  int32_t model = 0;
  int32_t stepping = 0;
  int32_t l2cacheKB = 0;
  int32_t l3cacheKB = 0;
  int32_t speedMHz = 0;

  bool operator==(const ProcessInfo& aOther) const;
};

struct OsInfo {
  int32_t installYear = 0;
  bool hasSuperfetch = false;
  bool hasPrefetch = false;
};

struct DiskFolderInfo {
  bqCString model;
  bqCString revision;
  bool isSSD = false;
};

struct DiskInfo {
  DiskFolderInfo binary;
  DiskFolderInfo profile;
  DiskFolderInfo system;
};

// Not exclusive: every later request attaches one more consumer to the cached promise.
using OsInfoPromise = halvane::HlvPromise<OsInfo, bqresult, false>;
using DiskInfoPromise = halvane::HlvPromise<DiskInfo, bqresult, false>;
using CountryCodePromise = halvane::HlvPromise<bqAutoStringN<64>, bqresult, false>;
using ProcessInfoPromise = halvane::HlvPromise<ProcessInfo, bqresult, false>;

class bqISystemInfo : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x09a0502b, 0xcedc, 0x4cae, {0xbf, 0x7c, 0x35, 0x66, 0x2d, 0xbd, 0x12, 0x49}})
  // Each hands a new script promise to *aPromise (parent process only).
  virtual bqresult GetDiskInfo(void* aScriptContext, void** aPromise) = 0;
  virtual bqresult GetCountryCode(void* aScriptContext, void** aPromise) = 0;
  virtual bqresult GetOsInfo(void* aScriptContext, void** aPromise) = 0;
  virtual bqresult GetProcessInfo(void* aScriptContext, void** aPromise) = 0;

 protected:
  ~bqISystemInfo() = default;
};

class bqSystemInfoService final : public bqHashPropertyBag, public bqISystemInfo {
 public:
  bqSystemInfoService() = default;
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqHashPropertyBag::AddRef(); }
  uint32_t Release() override { return bqHashPropertyBag::Release(); }

  // Fills the property bag.
  bqresult Init();

  bqresult GetDiskInfo(void* aScriptContext, void** aPromise) override;
  bqresult GetCountryCode(void* aScriptContext, void** aPromise) override;
  bqresult GetOsInfo(void* aScriptContext, void** aPromise) override;
  bqresult GetProcessInfo(void* aScriptContext, void** aPromise) override;

  // The cached promises, starting the gathering on the first call (main thread). Null when the
  // background pools are gone; the disk query also fails when a directory cannot be resolved.
  RefPtr<OsInfoPromise> OsInfoQuery();
  RefPtr<CountryCodePromise> CountryCodeQuery();
  RefPtr<ProcessInfoPromise> ProcessInfoQuery();
  bqresult DiskInfoQuery(RefPtr<DiskInfoPromise>* aPromise);
  // Sets "hasSSD" from a resolved disk query (main thread).
  void NoteDiskInfo(const DiskInfo& aInfo);

 private:
  ~bqSystemInfoService() override;
  halvane::TaskQueue* BackgroundQueue();

  RefPtr<DiskInfoPromise> mDiskInfoPromise;
  RefPtr<CountryCodePromise> mCountryCodePromise;
  RefPtr<OsInfoPromise> mOsInfoPromise;
  RefPtr<ProcessInfoPromise> mProcessInfoPromise;
  RefPtr<halvane::TaskQueue> mBackgroundQueue;
};

// Fills aInfo from the processor and operating-system sources on the calling thread; missing
// sources leave their fields at the defaults. Always BQ_OK.
bqresult GatherProcessInfo(ProcessInfo& aInfo);

namespace halvane::sysinfo {
// The gatherings behind the cached promises, run on the background queue (exposed for tests).
RefPtr<OsInfoPromise> GatherOsInfo();
RefPtr<CountryCodePromise> GatherCountryCode();
bqresult GatherDiskFolderInfo(bqIFile* aFolder, DiskFolderInfo& aInfo);
// Whether Windows 10 of at least aBuild runs, with the two process-wide bounds of earlier answers.
bool IsWindows10AtLeastBuild(uint32_t aBuild);
}  // namespace halvane::sysinfo

#define BQ_SYSTEMINFO_CONTRACTID "@halvane/system-info;1"
#define BQ_SYSTEMINFO_CID                                                          \
  {                                                                                \
    0xa1b4fd6e, 0xca9c, 0x45c2, { 0xa3, 0xc0, 0x31, 0x93, 0xe7, 0xfd, 0xba, 0x8b } \
  }

#endif  // KELCOM_SERVICES_BQSYSTEMINFOSERVICE_H_
