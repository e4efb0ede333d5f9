// Helpers of the crash-reporting tests: a scratch directory, recording switched on for a scope,
// and the crash-time object written into a file and read back.
#ifndef TOOLKIT_MAYDAY_TESTS_MAYDAYTESTSUPPORT_H_
#define TOOLKIT_MAYDAY_TESTS_MAYDAYTESTSUPPORT_H_

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelcom/strings/bqEncoding.h"
#include "platform/win/kernel32.h"
#include "toolkit/mayday/CrashAnnotations.h"

namespace Mayday::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mayday-XXXXXX").string();
    mPath = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& Path() const { return mPath; }
  std::string File(const std::string& aLeaf) const { return mPath + "/" + aLeaf; }

 private:
  std::string mPath;
};

inline std::string ReadAll(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bqString Wide(const std::string& aPath) {
  bqString wide;
  AssignUtf8AsUtf16(wide, std::span<const char>(aPath.data(), aPath.size()));
  return wide;
}

// Recording on for the scope, as while an exception handler is installed.
class AutoRecording {
 public:
  AutoRecording() { RegisterBuiltInAnnotations(); }
  ~AutoRecording() { UnregisterBuiltInAnnotations(); }
};

// The crash-time object as the crash handler writes it.
inline std::string CrashTimeObject(const AddressInfo* aInfo = nullptr, int64_t aTime = 1000) {
  ScratchDir dir;
  std::string path = dir.File("object.extra");
  HANDLE file = CreateFileW(Wide(path).get(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  {
    BufferedFileWriter writer(file);
    WriteCrashTimeAnnotations(writer, aInfo, aTime);
  }
  return ReadAll(path);
}

// The member "name":"value" as it appears in a written object.
inline std::string Member(const std::string& aName, const std::string& aValue) {
  return "\"" + aName + "\":\"" + aValue + "\"";
}

// True when the kernel lets this process trace none of its own children (a dump then holds only
// the thread it was asked for).
inline bool KernelRefusesTracing() {
  int release[2];
  if (pipe(release) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    char byte;
    close(release[1]);
    while (read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(release[0]);
  bool refused = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0 && errno == EPERM;
  if (!refused) (void)ptrace(PTRACE_DETACH, child, nullptr, nullptr);
  close(release[1]);
  int status;
  (void)waitpid(child, &status, 0);
  return refused;
}

// The 8-byte marker somewhere in the bytes [aStart, aStart + aSize) of a dump (unaligned).
inline bool BytesHold(const std::string& aDump, uint64_t aStart, uint64_t aSize, uint64_t aMarker) {
  for (uint64_t at = aStart; at + 8 <= aStart + aSize && at + 8 <= aDump.size(); ++at) {
    uint64_t word;
    memcpy(&word, aDump.data() + at, 8);
    if (word == aMarker) return true;
  }
  return false;
}

}  // namespace Mayday::testing

#endif  // TOOLKIT_MAYDAY_TESTS_MAYDAYTESTSUPPORT_H_
