// Helpers of the crash-reporting tests: a scratch directory, recording switched on for a scope,
// and the crash-time object written into a file and read back.
#ifndef TOOLKIT_MAYDAY_TESTS_MAYDAYTESTSUPPORT_H_
#define TOOLKIT_MAYDAY_TESTS_MAYDAYTESTSUPPORT_H_

#include <stdlib.h>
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

}  // namespace Mayday::testing

#endif  // TOOLKIT_MAYDAY_TESTS_MAYDAYTESTSUPPORT_H_
