// The records that carry module loads from the DLL blocklist to telemetry: a queued load (the
// support library's record plus the loading thread's name), the processed event of a load once
// its module has been judged, the per-process accumulated data with its merge and truncation
// rules, and the trust test on a module's flags.
#ifndef TOOLKIT_VRE_UNTRUSTEDMODULESDATA_H_
#define TOOLKIT_VRE_UNTRUSTEDMODULESDATA_H_

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"
#include "platform/hlvglue/ModuleLoadInfo.h"

namespace halvane {

// Trust flags of a module.
enum ModuleTrustFlags : uint32_t {
  kHalvaneSigned = 0x1,
  kMicrosoftSigned = 0x2,
  kMicrosoftVersionInfo = 0x4,
  kAppDirectory = 0x8,
  kAppDirectoryAndVersion = 0x10,
  kSystemDirectory = 0x20,
  kKeyboardLayout = 0x40,
  kJitProfiler = 0x80,
  kSideBySideDirectory = 0x100,
};

// Where a module's vendor name came from.
enum class VendorSource : uint32_t { kNone = 0, kSignature = 1, kVersionInfo = 2 };
struct VendorInfo {
  VendorSource mSource = VendorSource::kNone;
  bqString mVendor;
  bool mHasOSSignature = false;
};

// One module file as the trust evaluation sees it. The plain constructor stores the path only;
// ModuleRecord::Create (module trust) also finds the file, its version and its vendor.
class ModuleRecord {
 public:
  explicit ModuleRecord(const bqString& aResolvedNtName) : mResolvedNtName(aResolvedNtName) {}
  static RefPtr<ModuleRecord> Create(const bqString& aResolvedNtName);
  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release() {
    const uint64_t count = --mRefCnt;
    if (count == 0) delete this;
    return uint32_t(count);
  }

  bqString mResolvedNtName;
  bqString mSanitizedDllName;
  bqCOMPtr<bqIFile> mResolvedDosFile;
  bqString mFileLeafName;  // empty when it cannot be read
  std::optional<uint64_t> mVersion;
  std::optional<VendorInfo> mVendorInfo;
  std::optional<uint32_t> mTrustFlags;

 private:
  ~ModuleRecord() = default;
  std::atomic<uint64_t> mRefCnt{0};
};

// The trust test: a signer flag or the JIT profiler trusts outright; otherwise each flag scores
// 50 and 100 is trusted (never for "modules-test.dll" while KBRSHELL_TEST_PROFILE_DIR is set).
bool IsTrustedModule(const ModuleRecord* aModule);

// A load on its way to the processor.
struct QueuedModuleLoad {
  // Takes aInfo; the thread name is the current thread's when the load happened on it.
  explicit QueuedModuleLoad(ModuleLoadInfo&& aInfo);
  ModuleLoadInfo mInfo;
  bqCString mThreadName;
};

struct ProcessedModuleLoadEvent {
  ProcessedModuleLoadEvent() = default;
  ProcessedModuleLoadEvent(QueuedModuleLoad&& aLoad, RefPtr<ModuleRecord> aModule);
  bool IsValid() const { return mModule && !mModule->mSanitizedDllName.IsEmpty(); }
  bool IsTrusted() const { return IsTrustedModule(mModule.get()); }

  uint64_t mProcessUptimeMS = 0;
  std::optional<double> mLoadDurationMS;
  uint32_t mThreadID = 0;
  bqCString mThreadName;
  bqString mRequestedDllName;
  uint64_t mBaseAddress = 0;
  RefPtr<ModuleRecord> mModule;
  bool mIsDependent = false;
  uint32_t mLoadStatus = 0;
};

// The module map, keyed by resolved NT path.
using ModulesMap = std::map<std::u16string, RefPtr<ModuleRecord>>;

// One call stack of a load (return addresses); telemetry's combined form holds at most 50.
using LoadStack = std::vector<uint64_t>;

inline constexpr uint32_t kMaxModuleLoadEvents = 50;

struct UntrustedModulesData {
  int32_t mProcessType = 0;
  uint32_t mPid = 0;
  int64_t mElapsedMS = 0;
  ModulesMap mModules;
  uint32_t mNumEvents = 0;
  std::list<ProcessedModuleLoadEvent> mEvents;  // oldest first
  std::vector<LoadStack> mStacks;               // a ring of the 50 newest
  std::optional<double> mVornixLoadDurationMS;
  uint32_t mSanitizationFailures = 0;
  uint32_t mTrustTestFailures = 0;
  uint32_t mRejectedFiles = 0;

  static void AddModuleIfAbsent(ModulesMap& aModules, const RefPtr<ModuleRecord>& aModule);
  void AddNewLoads(const ModulesMap& aNewModules, std::list<ProcessedModuleLoadEvent>&& aNewEvents,
                   std::vector<LoadStack>&& aNewStacks);
  void Truncate(bool aDropStacks);
  void Merge(UntrustedModulesData&& aOther);
  void MergeWithoutStacks(UntrustedModulesData&& aOther);
  void MergeModules(UntrustedModulesData& aOther);

 private:
  void AddStack(LoadStack&& aStack);
};

// What a data request settles with: the data handed out, or nothing when there was nothing new.
using UntrustedModulesPromise = HlvPromise<std::optional<UntrustedModulesData>, bqresult, true>;

}  // namespace halvane

#endif  // TOOLKIT_VRE_UNTRUSTEDMODULESDATA_H_
