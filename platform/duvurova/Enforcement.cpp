#include "platform/duvurova/Enforcement.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

namespace sandbox::detail {

namespace {

// ---- Kernel features ---------------------------------------------------------------------------

std::mutex sFeaturesLock;
std::optional<KernelFeatures> sFeaturesOverride;  // guarded by sFeaturesLock

long ReadNumberFile(const char* aPath, long aMissing) {
  FILE* file = fopen(aPath, "re");
  if (!file) return aMissing;
  long value = aMissing;
  if (fscanf(file, "%ld", &value) != 1) value = aMissing;
  fclose(file);
  return value;
}

KernelFeatures ProbeKernel() {
  KernelFeatures features;
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  features.landlockAbi = abi > 0 ? int32_t(abi) : 0;
  // PR_GET_SECCOMP fails without seccomp; the action query fails without filter mode.
  uint32_t action = SECCOMP_RET_ERRNO;
  features.seccompFilter = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 &&
                           syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
  features.userNamespaces = ReadNumberFile("/proc/sys/user/max_user_namespaces", 0) > 0 &&
                            ReadNumberFile("/proc/sys/kernel/unprivileged_userns_clone", 1) != 0;
  features.networkNamespaces = ReadNumberFile("/proc/sys/user/max_net_namespaces", 0) > 0;
  return features;
}

// ---- Landlock
// ------------------------------------------------------------------------------------

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRefer = 1ULL << 13;
constexpr uint64_t kTruncate = 1ULL << 14;
constexpr uint64_t kIoctlDev = 1ULL << 15;
constexpr uint64_t kRead = kReadFile | kReadDir;
constexpr uint64_t kFileOnly = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

uint64_t AllFsRights(int32_t aAbi) {
  uint64_t rights = (1ULL << 13) - 1;
  if (aAbi >= 2) rights |= kRefer;
  if (aAbi >= 3) rights |= kTruncate;
  if (aAbi >= 5) rights |= kIoctlDev;
  return rights;
}

bool IntegrityLimitsWrites(IntegrityLevel aLevel) {
  return aLevel >= INTEGRITY_LEVEL_LOW && aLevel < INTEGRITY_LEVEL_LAST;
}

struct PathGrant {
  std::string path;
  uint64_t access;
};

// The ruleset a stage needs: which rights it handles and what it grants where.
struct RulesetPlan {
  uint64_t handled = 0;
  std::vector<PathGrant> grants;
};

RulesetPlan PlanRuleset(const PolicyRecord& aRecord, Stage aStage, int32_t aAbi) {
  TokenLevel token = aStage == Stage::kInitial ? aRecord.initialToken : aRecord.lockdownToken;
  IntegrityLevel integrity =
      aStage == Stage::kInitial ? aRecord.initialIntegrity : aRecord.delayedIntegrity;
  RulesetPlan plan;
  uint64_t all = AllFsRights(aAbi);
  uint64_t writes = all & ~(kRead | kExecute);
  if (token <= USER_NON_ADMIN) {
    plan.handled = all;
    // The interactive levels keep reading everything; the stricter ones read only their rules.
    if (token >= USER_INTERACTIVE) plan.grants.push_back({"/", kRead});
  } else if (IntegrityLimitsWrites(integrity)) {
    plan.handled = writes;
  } else {
    return plan;
  }
  for (const FileRule& rule : aRecord.fileRules) {
    if (rule.hostPath.empty()) continue;
    switch (rule.semantics) {
      case FileSemantics::kAllowAny:
        plan.grants.push_back({rule.hostPath, plan.handled});
        break;
      case FileSemantics::kAllowReadonly:
        plan.grants.push_back({rule.hostPath, kRead & plan.handled});
        break;
      case FileSemantics::kAllowQuery:
        // Metadata is never checked by the kernel here, so a query rule needs no right.
        break;
    }
  }
  if (!aRecord.registryRules.empty() && !aRecord.registryFile.empty()) {
    plan.grants.push_back({aRecord.registryFile, kReadFile & plan.handled});
  }
  // What every process of this host needs to keep running.
  plan.grants.push_back({"/dev/null", (kReadFile | kWriteFile) & plan.handled});
  for (const char* device : {"/dev/zero", "/dev/urandom", "/dev/random"}) {
    plan.grants.push_back({device, kReadFile & plan.handled});
  }
  plan.grants.push_back({"/proc/self", kRead & plan.handled});
  return plan;
}

// A ruleset descriptor holding the plan's rules, or -1. Paths that do not exist are skipped, as a
// failed rule is.
int BuildRuleset(const RulesetPlan& aPlan) {
  struct landlock_ruleset_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.handled_access_fs = aPlan.handled;
  int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
  if (ruleset < 0) return -1;
  for (const PathGrant& grant : aPlan.grants) {
    if (!grant.access) continue;
    int fd = open(grant.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    uint64_t access = grant.access;
    if (fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) access &= kFileOnly;
    if (access) {
      struct landlock_path_beneath_attr beneath;
      beneath.allowed_access = access;
      beneath.parent_fd = fd;
      // A refused rule narrows the policy; it never widens it.
      (void)syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    }
    close(fd);
  }
  return ruleset;
}

// Landlock restricts the calling thread only; every other thread of the process is made to
// restrict itself from a signal handler before the stage counts as applied.
std::atomic<int> sBroadcastRuleset{-1};
std::atomic<int> sBroadcastDone{0};
std::atomic<int> sBroadcastFailed{0};

void RestrictFromSignal(int) {
  int saved = errno;
  if (syscall(SYS_landlock_restrict_self, sBroadcastRuleset.load(), 0) != 0) {
    sBroadcastFailed.fetch_add(1);
  }
  sBroadcastDone.fetch_add(1);
  errno = saved;
}

std::set<pid_t> OtherThreads() {
  std::set<pid_t> threads;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return threads;
  pid_t self = pid_t(syscall(SYS_gettid));
  while (struct dirent* entry = readdir(dir)) {
    pid_t tid = pid_t(atoi(entry->d_name));
    if (tid > 0 && tid != self) threads.insert(tid);
  }
  closedir(dir);
  return threads;
}

bool RestrictEveryThread(int aRuleset) {
  std::set<pid_t> threads = OtherThreads();
  if (threads.empty()) return true;
  struct sigaction action, previous;
  memset(&action, 0, sizeof(action));
  action.sa_handler = RestrictFromSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  int signal = SIGRTMIN + 3;
  if (sigaction(signal, &action, &previous) != 0) return false;
  sBroadcastRuleset = aRuleset;
  std::set<pid_t> done;
  bool ok = true;
  // Threads started meanwhile inherit the caller's domain only if they start after it was
  // restricted, so the set is taken again until no new thread turns up.
  while (ok) {
    std::set<pid_t> pending;
    for (pid_t tid : threads) {
      if (!done.count(tid)) pending.insert(tid);
    }
    if (pending.empty()) break;
    sBroadcastDone = 0;
    int sent = 0;
    for (pid_t tid : pending) {
      if (syscall(SYS_tgkill, getpid(), tid, signal) == 0) ++sent;
      done.insert(tid);  // a thread that is gone needs nothing
    }
    // Generous: only a thread that blocks the signal for good makes this fail.
    for (int spins = 0; sBroadcastDone.load() < sent; ++spins) {
      if (spins > 200000) {
        ok = false;
        break;
      }
      struct timespec pause = {0, 50000};
      nanosleep(&pause, nullptr);
    }
    threads = OtherThreads();
  }
  sigaction(signal, &previous, nullptr);
  return ok && sBroadcastFailed.load() == 0;
}

// ---- seccomp
// -------------------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the sandbox's seccomp filter knows no other architecture"
#endif

constexpr uint32_t kArg0 = offsetof(struct seccomp_data, args[0]);
constexpr uint32_t kArg1 = offsetof(struct seccomp_data, args[1]);
constexpr uint32_t kArg2 = offsetof(struct seccomp_data, args[2]);
constexpr uint32_t kArg3 = offsetof(struct seccomp_data, args[3]);

class Program {
 public:
  void Load(uint32_t aOffset) { mCode.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, aOffset)); }
  void Return(uint32_t aAction) { mCode.push_back(BPF_STMT(BPF_RET | BPF_K, aAction)); }
  void JumpIfEqual(uint32_t aValue, uint8_t aTrue, uint8_t aFalse) {
    mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, aValue, aTrue, aFalse));
  }
  void JumpIfSet(uint32_t aBits, uint8_t aTrue, uint8_t aFalse) {
    mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, aBits, aTrue, aFalse));
  }
  // The system call (number already loaded) fails with aErrno.
  void Refuse(uint32_t aNumber, int aErrno) {
    JumpIfEqual(aNumber, 0, 1);
    Return(SECCOMP_RET_ERRNO | uint32_t(aErrno));
  }
  std::vector<sock_filter> Take() { return std::move(mCode); }

 private:
  std::vector<sock_filter> mCode;
};

constexpr uint32_t kErrno(int aErrno) { return SECCOMP_RET_ERRNO | uint32_t(aErrno); }

void AddDynamicCodeGuard(Program& aProgram) {
  // Executable anonymous memory.
  aProgram.JumpIfEqual(__NR_mmap, 0, 6);
  aProgram.Load(kArg2);
  aProgram.JumpIfSet(PROT_EXEC, 0, 3);
  aProgram.Load(kArg3);
  aProgram.JumpIfSet(MAP_ANONYMOUS, 0, 1);
  aProgram.Return(kErrno(EACCES));
  aProgram.Return(SECCOMP_RET_ALLOW);
  for (uint32_t number : {uint32_t(__NR_mprotect), uint32_t(__NR_pkey_mprotect)}) {
    aProgram.JumpIfEqual(number, 0, 4);
    aProgram.Load(kArg2);
    aProgram.JumpIfSet(PROT_EXEC, 0, 1);
    aProgram.Return(kErrno(EACCES));
    aProgram.Return(SECCOMP_RET_ALLOW);
  }
  // Memory files that could be mapped executable: only sealed non-executable ones.
  aProgram.JumpIfEqual(__NR_memfd_create, 0, 4);
  aProgram.Load(kArg1);
  aProgram.JumpIfSet(0x0008u /* MFD_NOEXEC_SEAL */, 1, 0);
  aProgram.Return(kErrno(EACCES));
  aProgram.Return(SECCOMP_RET_ALLOW);
}

bool HasDynamicCodeGuard(MitigationFlags aFlags) {
  return aFlags & (MITIGATION_DYNAMIC_CODE_DISABLE | MITIGATION_DYNAMIC_CODE_DISABLE_WITH_OPT_OUT);
}

ResultCode InstallSeccomp(std::vector<sock_filter> aCode) {
  struct sock_fprog program;
  program.len = static_cast<unsigned short>(aCode.size());
  program.filter = aCode.data();
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    return SBOX_ERROR_KERNEL_FEATURE;
  }
  return SBOX_ALL_OK;
}

}  // namespace

KernelFeatures DetectKernelFeatures() {
  {
    std::lock_guard<std::mutex> lock(sFeaturesLock);
    if (sFeaturesOverride) return *sFeaturesOverride;
  }
  return ProbeKernel();
}

void OverrideKernelFeaturesForTesting(const KernelFeatures* aFeatures) {
  std::lock_guard<std::mutex> lock(sFeaturesLock);
  if (aFeatures) {
    sFeaturesOverride = *aFeatures;
  } else {
    sFeaturesOverride.reset();
  }
}

std::vector<sock_filter> BuildSeccompProgram(const PolicyRecord& aRecord, Stage aStage) {
  Program program;
  program.Load(offsetof(struct seccomp_data, arch));
  program.JumpIfEqual(kAuditArch, 1, 0);
  program.Return(SECCOMP_RET_KILL_PROCESS);
  program.Load(offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 numbers would pass every check below under other numbers.
  program.JumpIfSet(0x40000000u, 0, 1);
  program.Return(kErrno(EPERM));
#endif
  // Never in a sandboxed child: reaching into other processes or the kernel's own machinery.
  for (uint32_t number :
       {uint32_t(__NR_ptrace), uint32_t(__NR_process_vm_readv), uint32_t(__NR_process_vm_writev),
        uint32_t(__NR_pidfd_getfd), uint32_t(__NR_bpf), uint32_t(__NR_perf_event_open),
        uint32_t(__NR_userfaultfd), uint32_t(__NR_keyctl), uint32_t(__NR_add_key),
        uint32_t(__NR_request_key), uint32_t(__NR_mount), uint32_t(__NR_umount2),
        uint32_t(__NR_kexec_load), uint32_t(__NR_kexec_file_load)}) {
    program.Refuse(number, EPERM);
  }
  if (aStage == Stage::kInitial && aRecord.jobLevel == JOB_LOCKDOWN) {
    // No new processes: threads only.
#ifdef __NR_fork
    program.Refuse(__NR_fork, EPERM);
    program.Refuse(__NR_vfork, EPERM);
#endif
    program.Refuse(__NR_execve, EPERM);
    program.Refuse(__NR_execveat, EPERM);
    // clone3 hides its flags in memory the filter cannot read; the C library then uses clone.
    program.Refuse(__NR_clone3, ENOSYS);
    program.JumpIfEqual(__NR_clone, 0, 4);
    program.Load(kArg0);
    program.JumpIfSet(CLONE_THREAD, 0, 1);
    program.Return(SECCOMP_RET_ALLOW);
    program.Return(kErrno(EPERM));
  }
  if (aStage == Stage::kLockdown && !aRecord.networkAccess) {
    // Channels arrive inherited; only local sockets can still be made.
    program.JumpIfEqual(__NR_socket, 0, 4);
    program.Load(kArg0);
    program.JumpIfEqual(AF_UNIX, 0, 1);
    program.Return(SECCOMP_RET_ALLOW);
    program.Return(kErrno(EACCES));
  }
  MitigationFlags flags =
      aStage == Stage::kInitial ? aRecord.mitigations : aRecord.delayedMitigations;
  if (HasDynamicCodeGuard(flags)) AddDynamicCodeGuard(program);
  program.Return(SECCOMP_RET_ALLOW);
  return program.Take();
}

ResultCode ApplyStage(const PolicyRecord& aRecord, Stage aStage) {
  KernelFeatures kernel = DetectKernelFeatures();
  int32_t abi = std::min(kernel.landlockAbi, aRecord.features.landlockAbi);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return SBOX_ERROR_KERNEL_FEATURE;
  RulesetPlan plan = PlanRuleset(aRecord, aStage, abi > 0 ? abi : 1);
  if (plan.handled) {
    // A policy that needs a ruleset is never left half applied: no Landlock, no child.
    if (abi <= 0) return SBOX_ERROR_KERNEL_FEATURE;
    int ruleset = BuildRuleset(plan);
    if (ruleset < 0) return SBOX_ERROR_KERNEL_FEATURE;
    bool ok = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    if (ok && aStage == Stage::kLockdown) ok = RestrictEveryThread(ruleset);
    close(ruleset);
    if (!ok) return SBOX_ERROR_KERNEL_FEATURE;
  }
  if (!kernel.seccompFilter || !aRecord.features.seccompFilter) return SBOX_ERROR_KERNEL_FEATURE;
  return InstallSeccomp(BuildSeccompProgram(aRecord, aStage));
}

}  // namespace sandbox::detail
