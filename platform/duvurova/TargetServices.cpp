// The target side: the inherited policy, its initial stage on first use and its lockdown stage at
// LowerToken.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/duvurova/Enforcement.h"
#include "platform/duvurova/PolicyRecord.h"
#include "platform/duvurova/PolicyTransport.h"
#include "platform/duvurova/sandbox.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

namespace sandbox {

namespace detail {

ResultCode ReadInheritedPolicy(PolicyRecord* aRecord, bool* aFound) {
  *aFound = false;
  const char* text = getenv(kPolicyHandleVariable);
  if (!text) return SBOX_ALL_OK;
  *aFound = true;
  // Copied because the pointer from getenv may not survive the unsetenv below.
  std::string value(text);
  // Grandchildren get a policy of their own or none.
  unsetenv(kPolicyHandleVariable);
  char* end = nullptr;
  unsigned long long number = strtoull(value.c_str(), &end, 10);
  // "12x" stops at the x and is refused, as is 0, before the number is used as a handle.
  if (value.empty() || *end || number == 0) return SBOX_ERROR_INVALID_POLICY;
  HANDLE section = reinterpret_cast<HANDLE>(uintptr_t(number));
  int fd = winpal::FileDescriptorOfHandle(section);
  if (fd < 0) return SBOX_ERROR_INVALID_POLICY;
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  struct stat info;
  ResultCode result = SBOX_ERROR_INVALID_POLICY;
  if ((fcntl(fd, F_GET_SEALS) & kSeals) == kSeals && fstat(fd, &info) == 0 && info.st_size > 0 &&
      info.st_size <= (1 << 22)) {
    std::string bytes(size_t(info.st_size), '\0');
    size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated from the offset reached; an error
    // or an early end leaves got short and the policy invalid. The explicit offset makes the
    // descriptor's own position irrelevant.
    while (got < bytes.size()) {
      ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got == bytes.size() && ParsePolicyRecord(bytes, aRecord)) result = SBOX_ALL_OK;
  }
  // Reached on success and on a refused record alike, as the parsed record holds its own copies of
  // the strings.
  CloseHandle(section);
  return result;
}

}  // namespace detail

namespace {

class TargetObject final : public TargetServices {
 public:
  explicit TargetObject(PolicyRecord aRecord) : mRecord(std::move(aRecord)) {}

  // Kept out of the constructor so that the result of the stage can be returned.
  ResultCode Init() { return detail::ApplyStage(mRecord, detail::Stage::kInitial); }

  ResultCode LowerToken() override {
    // Held while the stage is applied, so a second caller gets its answer only after the first
    // attempt has ended.
    std::lock_guard<std::mutex> lock(mLock);
    if (mLowered) return SBOX_ERROR_ALREADY_APPLIED;
    mLowered = true;
    ResultCode result = detail::ApplyStage(mRecord, detail::Stage::kLockdown);
    if (result != SBOX_ALL_OK) {
      // A child that asked to be locked down and is not must not go on reading its input.
      static const char kText[] = "Sandbox: the lockdown stage could not be applied.\n";
      (void)!write(2, kText, sizeof(kText) - 1);
      // Ends the process without running exit handlers or static destructors, so no more of the
      // child's own code runs.
      _exit(70);
    }
    return result;
  }

 private:
  // Both stages work from this one unchanging copy.
  const PolicyRecord mRecord;
  std::mutex mLock;
  bool mLowered = false;  // guarded by mLock
};

}  // namespace

TargetServices* SandboxFactory::GetTargetServices(ResultCode* aResult) {
  static ResultCode sResult = SBOX_ALL_OK;
  // The initialiser runs once, even with several threads calling; later calls get the same pointer
  // and the stored result. sResult is declared first because the lambda writes to it.
  static TargetObject* sTarget = [] {
    PolicyRecord record;
    bool found = false;
    sResult = detail::ReadInheritedPolicy(&record, &found);
    // Null with SBOX_ALL_OK means that no policy was named; null with any other code means that
    // the policy failed.
    if (sResult != SBOX_ALL_OK || !found) return static_cast<TargetObject*>(nullptr);
    auto* target = new TargetObject(std::move(record));  // lives as long as the process
    sResult = target->Init();
    if (sResult != SBOX_ALL_OK) {
      delete target;
      return static_cast<TargetObject*>(nullptr);
    }
    return target;
  }();
  if (aResult) *aResult = sResult;
  return sTarget;
}

}  // namespace sandbox
