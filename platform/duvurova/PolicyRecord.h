// The recorded form of one policy: what the broker's configuration calls set, plus the host
// paths their rules name, and the serialised form sealed into the section a target inherits.
// The target reads it with ParsePolicyRecord, which trusts nothing in the bytes (they come from
// another process): every read goes through one bounded reader, and a bad record is refused.
#ifndef PLATFORM_DUVUROVA_POLICYRECORD_H_
#define PLATFORM_DUVUROVA_POLICYRECORD_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/duvurova/sandbox.h"

namespace sandbox {

struct FileRule {
  FileSemantics semantics = FileSemantics::kAllowReadonly;
  std::string pattern;   // the rule as given, UTF-8
  std::string hostPath;  // the host directory or file it covers; empty when it maps to none
  bool beneath = false;  // hostPath is a directory whose whole tree the rule covers
};

struct PolicyRecord {
  JobLevel jobLevel = JOB_NONE;
  uint32_t uiExceptions = 0;
  TokenLevel initialToken = USER_UNPROTECTED;
  TokenLevel lockdownToken = USER_UNPROTECTED;
  IntegrityLevel initialIntegrity = INTEGRITY_LEVEL_LAST;
  IntegrityLevel delayedIntegrity = INTEGRITY_LEVEL_LAST;
  Desktop desktop = Desktop::kDefault;
  MitigationFlags mitigations = 0;
  MitigationFlags delayedMitigations = 0;
  bool restrictingSids = true;
  bool filterEnvironment = false;
  bool randomRestrictingSid = false;
  bool lockdownDefaultDacl = false;
  bool fakeGdiInit = false;
  bool networkAccess = false;
  std::vector<int32_t> kernelObjectsToClose;
  std::vector<FileRule> fileRules;
  std::vector<std::string> pipeRules;      // named-pipe patterns, recorded
  std::vector<std::string> registryRules;  // key patterns
  std::vector<std::string> extraDlls;
  std::string appContainer;  // package name, empty for none
  // The layer's registry file, readable when there is any registry rule.
  std::string registryFile;
  // What the broker found the kernel to offer; the target uses no more.
  KernelFeatures features;
};

// Appends the serialised record to aOut.
void SerializePolicyRecord(const PolicyRecord& aRecord, std::string* aOut);
// False for anything that is not a complete, well-formed record of this version.
[[nodiscard]] bool ParsePolicyRecord(std::string_view aBytes, PolicyRecord* aRecord);

// The host form of a rule's pattern: "*" covers "/"; "dir\*" the tree beneath dir; a wildcard in
// the leaf the tree beneath the leaf's directory (wider than the rule); "\??\" and "\\?\" prefixes
// are dropped; device, pipe and UNC names map to none (false).
bool HostFormOfPattern(std::u16string_view aPattern, std::string* aHostPath, bool* aBeneath);

}  // namespace sandbox

#endif  // PLATFORM_DUVUROVA_POLICYRECORD_H_
