/*
 * Puts in-memory fakes behind the hooks the diagnostics code calls for its environment, clock,
 * threads, preferences, profiler and crash reporter, and adds small file helpers. The hooks are
 * plain functions without a closure, so they share one process-wide state, returned by Fake(): a
 * test steers the code by setting fields there and reads back what the hooks recorded. SetUp
 * clears that state and then installs the hook tables; TearDown puts the defaults back. The state
 * has no lock, so it must not be changed while other threads log.
 */
#include "kelcom/diagnostics/tests/DiagnosticsTestSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelcom/diagnostics/bqDebug.h"

namespace halvane::testing {

// The state is allocated once and not deleted, so it outlives static destructors. SetUp assigns
// into this same object, which keeps its address stable.
FakeRuntimeState& Fake() {
  static FakeRuntimeState* sState = new FakeRuntimeState();
  return *sState;
}

namespace {

const char* FakeGetEnv(const char* aName) {
  // A missing name gives null while a variable set to "" gives an empty string, so tests can tell
  // the two apart. The pointer leads into the map and holds only until that entry changes.
  auto it = Fake().mEnv.find(aName);
  return it == Fake().mEnv.end() ? nullptr : it->second.c_str();
}

// Takes ownership of a malloc'ed "NAME=value" text, which must contain '='. The split is at the
// first '=', so "A=b=c" stores "b=c" under "A".
bool FakeSetEnv(const char* aNameEqualsValue) {
  std::string text(aNameEqualsValue);
  Fake().mSetEnvCalls.push_back(text);
  size_t equals = text.find('=');
  Fake().mEnv[text.substr(0, equals)] = text.substr(equals + 1);
  // The fake keeps its own copy; the caller's text is released here as a real environment
  // would keep it.
  free(const_cast<char*>(aNameEqualsValue));
  return true;
}

int64_t FakeNow() { return kFixedNow; }
const void* FakeCurrentThread() { return Fake().mCurrentThread; }
const char* FakeThreadName(const void* aThread) {
  return static_cast<const FakeThread*>(aThread)->mName;
}
// Identity is by address, so a test leaves the main thread by pointing mCurrentThread at a
// FakeThread of its own.
bool FakeIsMainThread() { return Fake().mCurrentThread == &Fake().mMainThread; }
bool FakeIsParent() { return Fake().mIsParent; }
uint32_t FakePid() { return kFixedPid; }
int32_t FakeRuntimeError() { return Fake().mRuntimeError; }

bool FakeWantsMarkers() { return Fake().mWantsMarkers; }
void FakeDebugMarker(const DebugBreakMarkerData& aData) {
  Fake().mDebugMarkers.push_back(aData);
  Fake().mDebugMarkerNames.push_back(aData.mName ? aData.mName : "<null>");
}
void FakeLogMarker(const char* aModule, LogLevel aLevel, const char* aMessage, bool aStack) {
  Fake().mLogMarkers.push_back(std::string(aModule) + "|" + std::to_string(int(aLevel)) + "|" +
                               aMessage + "|" + (aStack ? "stack" : "nostack"));
}
// Death tests see annotations only through the dying process's standard error.
void FakeNotes(const char* aText) {
  Fake().mNotes.push_back(aText);
  fprintf(stderr, "NOTES<%s>\n", aText);
}
void FakeAbortMessage(const char* aText) {
  Fake().mAbortMessages.push_back(aText);
  fprintf(stderr, "ABORTMESSAGE<%s>\n", aText);
}
void FakeCompanionLevel(const char* aName, LogLevel aLevel) {
  Fake().mCompanionLevels.push_back(std::string(aName) + "=" + std::to_string(int(aLevel)));
}

bool FakeIntPref(const char* aName, int32_t* aValue) {
  auto it = Fake().mIntPrefs.find(aName);
  if (it == Fake().mIntPrefs.end()) {
    return false;
  }
  *aValue = it->second;
  return true;
}
bool FakeBoolPref(const char* aName, bool* aValue) {
  auto it = Fake().mBoolPrefs.find(aName);
  if (it == Fake().mBoolPrefs.end()) {
    return false;
  }
  *aValue = it->second;
  return true;
}
// The text is allocated with strdup, so the caller must free it; on a miss aValue is left
// untouched.
bool FakeStringPref(const char* aName, char** aValue) {
  auto it = Fake().mStringPrefs.find(aName);
  if (it == Fake().mStringPrefs.end()) {
    return false;
  }
  *aValue = strdup(it->second.c_str());
  return true;
}

}  // namespace

void DiagnosticsTest::SetUp() {
  Fake() = FakeRuntimeState();
  // The assignment above copies mCurrentThread from a temporary, where it points at the
  // temporary's own mMainThread, so it must be aimed at the lasting one.
  Fake().mCurrentThread = &Fake().mMainThread;
  DiagnosticsRuntime runtime = {FakeGetEnv,        FakeSetEnv,     FakeNow,
                                FakeCurrentThread, FakeThreadName, FakeIsMainThread,
                                FakeIsParent,      FakePid,        FakeRuntimeError};
  SetDiagnosticsRuntime(runtime);
  SetDiagnosticsProfilerHooks({FakeWantsMarkers, FakeDebugMarker, FakeLogMarker});
  SetDiagnosticsCrashReporterHooks({FakeNotes, FakeAbortMessage});
  SetDiagnosticsPreferenceHooks({FakeIntPref, FakeBoolPref, FakeStringPref});
  DiagnosticsCompanionHooks companion = DefaultDiagnosticsCompanionHooks();
  companion.setCompanionLogLevel = FakeCompanionLevel;
  SetDiagnosticsCompanionHooks(companion);
  bqDebugService::SetProcessLabel("Parent");
  detail::ResetDebugDecisions();
}

void DiagnosticsTest::TearDown() {
  SetDiagnosticsRuntime(DefaultDiagnosticsRuntime());
  SetDiagnosticsProfilerHooks(DefaultDiagnosticsProfilerHooks());
  SetDiagnosticsCrashReporterHooks(DefaultDiagnosticsCrashReporterHooks());
  SetDiagnosticsPreferenceHooks(DefaultDiagnosticsPreferenceHooks());
  SetDiagnosticsCompanionHooks(DefaultDiagnosticsCompanionHooks());
  bqDebugService::SetProcessLabel(nullptr);
  detail::ResetDebugDecisions();
}

std::string TempDir::Path(const std::string& aName) {
  if (mPath.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "diagtestXXXXXX").string();
    // mkdtemp rewrites the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) {
      mPath = buffer.data();
    }
    EXPECT_FALSE(mPath.empty());
  }
  return mPath + "/" + aName;
}

TempDir::~TempDir() {
  if (mPath.empty()) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

// A missing file reads as "", the same as an empty one; FileExists tells them apart.
std::string ReadFile(const std::string& aPath) {
  // Lines still buffered in an open log stream count as written.
  fflush(nullptr);
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void WriteFile(const std::string& aPath, const std::string& aContents) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aContents;
}

bool FileExists(const std::string& aPath) { return std::filesystem::exists(aPath); }

}  // namespace halvane::testing
