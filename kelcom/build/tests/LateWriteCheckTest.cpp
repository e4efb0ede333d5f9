// The late-write check writing its reports, stack-capture suppression, and the debug-file
// registry.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "kelcom/build/LateWriteCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/SHA1.h"
#include "platform/win/core/HostSettings.h"

namespace halvane {
namespace {

std::set<std::string> Files(const std::string& aDir) {
  std::set<std::string> names;
  DIR* dir = opendir(aDir.c_str());
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] != '.') {
      names.insert(entry->d_name);
    }
  }
  if (dir) {
    closedir(dir);
  }
  return names;
}

std::u16string WindowsPath(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) {
    path.push_back(c == '/' ? u'\\' : char16_t(c));
  }
  return path;
}

class LateWriteCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    char pattern[] = "/tmp/latewrite.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    IOInterposer::Init();
    LateWriteCheck::PrepareForTesting(WindowsPath(mDir).c_str());
    LateWriteCheck::Arm();
  }
  void TearDown() override {
    LateWriteCheck::Disarm();
    LateWriteCheck::ResetForTesting();
    (void)system(("rm -rf '" + mDir + "'").c_str());
  }
  static void Write() {
    IOObservation write(IOObservation::OpWrite, TimeStamp::Now(), TimeStamp::Now(), "test");
    IOInterposer::Report(write);
  }
  std::string mDir;
};

TEST_F(LateWriteCheckTest, OneStackGivesOneReportNamedByItsContent) {
  for (int i = 0; i < 2; ++i) {
    Write();  // the same call site both times
  }
  const std::set<std::string> files = Files(mDir);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = *files.begin();
  ASSERT_EQ(name.rfind("Telemetry.LateWriteFinal-", 0), 0u);
  std::ifstream in(mDir + "/" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  SHA1Sum sum;
  sum.update(text.data(), text.size());
  SHA1Sum::Hash hash;
  sum.finish(hash);
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t byte : hash) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  EXPECT_EQ(name, "Telemetry.LateWriteFinal-" + hex);
  // Modules, then frames: "<count>\n" and a line per entry.
  std::istringstream lines(text);
  unsigned modules = 0;
  lines >> modules;
  EXPECT_GE(modules, 1u);
}

TEST_F(LateWriteCheckTest, SuppressionSilencesOnlyItsThread) {
  SuppressStackCapture();
  Write();
  EXPECT_TRUE(Files(mDir).empty());
  std::thread other([] {
    AutoIOInterposerThread attached;
    Write();
  });
  other.join();
  EXPECT_EQ(Files(mDir).size(), 1u);
  ResumeStackCapture();
  LateWriteCheck::Disarm();
  Write();
  EXPECT_EQ(Files(mDir).size(), 1u);  // disarmed: nothing more
}

TEST(LateWriteCheckUnpreparedTest, ArmWithoutAProfileDoesNothing) {
  IOInterposer::Init();
  LateWriteCheck::Prepare();  // no directory service
  LateWriteCheck::Arm();
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0u);
}

TEST(DebugFileRegistryTest, KeepsStandardStreamsOutAndSurvivesUnknownRemovals) {
  const uint64_t before = DebugFileRegistry::CountForTesting();
  DebugFileRegistry::AddStream(stdout);
  DebugFileRegistry::AddStream(stderr);
  DebugFileRegistry::AddDescriptor(-1);
  EXPECT_EQ(DebugFileRegistry::CountForTesting(), before);
  for (uint64_t handle = 1000; handle < 1020; ++handle) {  // past the first chunk
    DebugFileRegistry::AddHandle(handle);
  }
  DebugFileRegistry::RemoveHandle(1003);
  DebugFileRegistry::RemoveHandle(4242);  // never added
  DebugFileRegistry::RemoveHandle(1003);  // already gone
  EXPECT_EQ(DebugFileRegistry::CountForTesting(), before + 19);
  for (uint64_t handle = 1000; handle < 1020; ++handle) {
    EXPECT_EQ(DebugFileRegistry::ContainsForTesting(handle), handle != 1003) << handle;
  }
  for (uint64_t handle = 1000; handle < 1020; ++handle) {
    DebugFileRegistry::RemoveHandle(handle);
  }
  EXPECT_EQ(DebugFileRegistry::CountForTesting(), before);
}

}  // namespace
}  // namespace halvane
