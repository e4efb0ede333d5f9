// A scratch copy of dist: the real program, the support libraries and omni.ja linked in, and a
// "dependentlibs.list" naming the engine last (the unit-test variant "libvornix-gtest.so", or
// the production engine).
// The Windows layer's program path points at the copy, so children start from it.
#ifndef IPC_GLUE_TESTS_UNITTESTDIST_H_
#define IPC_GLUE_TESTS_UNITTESTDIST_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/win/core/HostSettings.h"

namespace halvane::ipc::test {

// Makes the copy under a new directory named from aPattern ("/tmp/name-XXXXXX") with the engine
// aEngine linked in as aEngineName; the directory goes into *aDir before anything else, so the
// caller removes it even after a failure.
inline void MakeScratchDist(const std::string& aPattern, const std::string& aEngine,
                            const std::string& aEngineName, std::string* aDir) {
  std::string pattern = aPattern;
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  *aDir = pattern;
  const std::string dist = VORNIX_DIST_DIR;
  ASSERT_EQ(system(("cp '" + dist + "/orlest' '" + *aDir + "/orlest'").c_str()), 0);
  for (const char* name :
       {"libwinpal.so", "libhlvglue.so", "libwardlock3.so", "omni.ja", "application.ini"}) {
    ASSERT_EQ(symlink((dist + "/" + name).c_str(), (*aDir + "/" + name).c_str()), 0);
  }
  ASSERT_EQ(symlink(aEngine.c_str(), (*aDir + "/" + aEngineName).c_str()), 0);
  FILE* list = fopen((*aDir + "/dependentlibs.list").c_str(), "w");
  ASSERT_NE(list, nullptr);
  fputs(("libwinpal.so\nlibhlvglue.so\nlibwardlock3.so\n" + aEngineName + "\n").c_str(), list);
  fclose(list);
  winpal::SetProgramPath(*aDir + "/orlest");
}

#ifdef VORNIX_GTEST_ENGINE
inline void MakeUnitTestDist(const std::string& aPattern, std::string* aDir) {
  MakeScratchDist(aPattern, VORNIX_GTEST_ENGINE, "libvornix-gtest.so", aDir);
}
#endif

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_UNITTESTDIST_H_
