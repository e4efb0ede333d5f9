// Helpers for tests that start the recording program: a scratch directory, the record it writes,
// and waiting for that record without a time-based assertion.
#ifndef TOOLKIT_VRE_TESTS_RECORDERSUPPORT_H_
#define TOOLKIT_VRE_TESTS_RECORDERSUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/kernel32_threads.h"

namespace halvane::vretest {

// What the recording program saw.
struct Record {
  std::vector<std::string> mArgs;
  std::map<std::string, std::string> mValues;  // cwd, newsession and the environment entries
};

inline std::string MakeScratch(const char* aTag) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vre-" + aTag + "-XXXXXX";
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made ? made : "";
}

inline void RemoveScratch(const std::string& aPath) {
  if (aPath.empty()) return;
  std::string command = "rm -rf '" + aPath + "'";
  (void)!system(command.c_str());
}

inline bool Exists(const std::string& aPath) {
  struct stat st;
  return stat(aPath.c_str(), &st) == 0;
}

inline void WriteFile(const std::string& aPath, const std::string& aData) {
  std::ofstream(aPath, std::ios::binary) << aData;
}

inline std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for the program's record; the bound only catches a program that never ran.
inline bool WaitForRecord(const std::string& aPath, Record* aRecord) {
  for (int i = 0; i < 120000 && !Exists(aPath); ++i) Sleep(1);
  if (!Exists(aPath)) return false;
  std::istringstream lines(ReadFile(aPath));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "arg") {
      aRecord->mArgs.push_back(value);
    } else {
      aRecord->mValues[key] = value;
    }
  }
  return true;
}

// The Windows form of a host path.
inline std::u16string WindowsPath16(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : char16_t(c));
  return path;
}

inline std::string WindowsPath8(const std::string& aHostPath) {
  std::string path = "C:";
  for (char c : aHostPath) path.push_back(c == '/' ? '\\' : c);
  return path;
}

}  // namespace halvane::vretest

#endif  // TOOLKIT_VRE_TESTS_RECORDERSUPPORT_H_
