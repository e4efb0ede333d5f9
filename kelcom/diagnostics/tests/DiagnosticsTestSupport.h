// A hermetic runtime for the diagnostics tests: a private environment, a fixed clock and process
// id, and threads that a test switches between by hand.
#ifndef KELCOM_DIAGNOSTICS_TESTS_DIAGNOSTICSTESTSUPPORT_H_
#define KELCOM_DIAGNOSTICS_TESTS_DIAGNOSTICSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelcom/diagnostics/DiagnosticsHooks.h"

namespace halvane::testing {

struct FakeThread {
  const char* mName;  // null: unnamed
};

// 2026-03-14 15:09:26.535897 UTC.
constexpr int64_t kFixedNow = 1773500966535897;
constexpr uint32_t kFixedPid = 4242;

struct FakeRuntimeState {
  std::map<std::string, std::string> mEnv;
  std::vector<std::string> mSetEnvCalls;
  FakeThread mMainThread{"Main"};
  FakeThread* mCurrentThread = &mMainThread;
  bool mIsParent = true;
  int32_t mRuntimeError = 0;
  bool mWantsMarkers = false;
  std::vector<DebugBreakMarkerData> mDebugMarkers;
  std::vector<std::string> mDebugMarkerNames;
  std::vector<std::string> mLogMarkers;  // "module|level|message|stack"
  std::vector<std::string> mNotes;
  std::vector<std::string> mAbortMessages;
  std::vector<std::string> mCompanionLevels;  // "name=level"
  std::map<std::string, int32_t> mIntPrefs;
  std::map<std::string, bool> mBoolPrefs;
  std::map<std::string, std::string> mStringPrefs;
};

FakeRuntimeState& Fake();

// Installs the fake tables on construction and the defaults on destruction.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void SetEnv(const char* aName, const char* aValue) { Fake().mEnv[aName] = aValue; }
};

// A fresh directory under the system temp folder, made on first use and removed with its files
// afterwards (so death tests, whose child never runs destructors, leave nothing behind).
class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  std::string Path(const std::string& aName);

 private:
  std::string mPath;
};

std::string ReadFile(const std::string& aPath);
void WriteFile(const std::string& aPath, const std::string& aContents);
bool FileExists(const std::string& aPath);

}  // namespace halvane::testing

#endif  // KELCOM_DIAGNOSTICS_TESTS_DIAGNOSTICSTESTSUPPORT_H_
