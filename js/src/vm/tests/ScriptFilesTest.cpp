// Script files and random seeds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/ScriptFiles.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// Opens script files by name and reads them whole, with a context made for each test and a
// temporary file that is removed afterwards. The path contains the process id, so test processes
// running side by side do not overwrite each other's file. The random seed test at the end uses
// neither.
class ScriptFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    mPath = testing::TempDir() + "script-files-" + std::to_string(getpid()) + ".js";
  }
  void TearDown() override {
    remove(mPath.c_str());
    JS::DestroyContext(mCx);
  }
  void Write(const std::string& aText) {
    FILE* f = fopen(mPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(aText.data(), 1, aText.size(), f);
    fclose(f);
  }

  // Constructed before SetUp and destroyed after TearDown, so it spans the whole life of the
  // context.
  test::TestCellScope mCells;
  JSContext* mCx = nullptr;
  std::string mPath;
};

TEST_F(ScriptFilesTest, StandardInputAndMissingFiles) {
  FILE* file = nullptr;
  ASSERT_TRUE(OpenScriptFile(&file, mCx, "-"));
  EXPECT_EQ(file, stdin);
  ASSERT_TRUE(OpenScriptFile(&file, mCx, nullptr));
  EXPECT_EQ(file, stdin);
  std::string missing = mPath + ".missing";
  EXPECT_FALSE(OpenScriptFile(&file, mCx, missing.c_str()));
  EXPECT_EQ(std::string(test::AsTestError(mCx->UnwrappedException())->report->message),
            "can't open " + missing + ": No such file or directory");
}

TEST_F(ScriptFilesTest, ReadsWholeFiles) {
  for (const std::string& text : {std::string(), std::string("print(1);\n\xC3\xA9")}) {
    Write(text);
    FILE* file = nullptr;
    ASSERT_TRUE(OpenScriptFile(&file, mCx, mPath.c_str()));
    EngineVector<uint8_t> bytes;
    ASSERT_TRUE(ReadWholeFile(mCx, file, bytes));
    fclose(file);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  }
}

TEST(RandomSeeds, XorShiftSeedIsNeverZero) {
  // An xorshift generator whose state is all zero stays at zero forever, so a seed must have at
  // least one nonzero word.
  for (int i = 0; i < 100; ++i) {
    uint64_t state[2];
    RandomXorShift128PlusSeed(state);
    EXPECT_FALSE(state[0] == 0 && state[1] == 0);
  }
  EXPECT_NE(RandomSeed64(), RandomSeed64());
}

}  // namespace
}  // namespace js
