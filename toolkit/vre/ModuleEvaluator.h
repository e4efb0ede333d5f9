// Module trust: the facts about this machine that say whether a module file comes from a trusted
// source (the system and side-by-side directories, keyboard layout DLLs, the program's own
// directory and version), turned into trust flags for one module record. There is no signature
// service on this host, so signer organisations are always absent and the signed-vendor flags
// are never given.
#ifndef TOOLKIT_VRE_MODULEEVALUATOR_H_
#define TOOLKIT_VRE_MODULEEVALUATOR_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/vre/UntrustedModulesData.h"

namespace halvane {

struct VersionResourceInfo {
  bqString mCompanyName;
  bqString mProductName;
  bqString mLegalCopyright;
  bqString mFileDescription;
  uint64_t mFileVersion = 0;
  uint64_t mProductVersion = 0;
};

// True when aPath has a version resource that could be read (strings may still be empty).
bool ReadVersionInfo(const bqString& aPath, VersionResourceInfo& aInfo);

class ModuleEvaluator {
 public:
  // Reads the machine; the running program by default, or aExecutable (tests).
  explicit ModuleEvaluator(bqIFile* aExecutable = nullptr);
  // Usable when the program's version and all three directories are known.
  bool IsUsable() const {
    return mExeVersion && mExeDirectory && mSystemDirectory && mSideBySideDirectory;
  }
  // The trust flags of aModule; none when it has no file or the file's name cannot be read.
  std::optional<uint32_t> EvaluateTrust(const ModuleRecord& aModule) const;

 private:
  std::optional<uint64_t> mExeVersion;
  bqCOMPtr<bqIFile> mExeDirectory;
  bqCOMPtr<bqIFile> mSystemDirectory;
  bqCOMPtr<bqIFile> mSideBySideDirectory;
  std::vector<bqString> mKeyboardLayoutDlls;
};

}  // namespace halvane

#endif  // TOOLKIT_VRE_MODULEEVALUATOR_H_
