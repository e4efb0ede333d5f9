// A scratch copy of dist whose engine is the unit-test variant: the real program, the support
// libraries and omni.ja linked in, and a "dependentlibs.list" naming "libvornix-gtest.so" last.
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

// Makes the copy under a new directory named from aPattern ("/tmp/name-XXXXXX"); the directory
// goes into *aDir before anything else, so the caller removes it even after a failure.
inline void MakeUnitTestDist(const std::string& aPattern, std::string* aDir) {
  std::string pattern = aPattern;
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  *aDir = pattern;
  const std::string dist = VORNIX_DIST_DIR;
  ASSERT_EQ(system(("cp '" + dist + "/orlest' '" + *aDir + "/orlest'").c_str()), 0);
  for (const char* name : {"libwinpal.so", "libhlvglue.so", "libwardlock3.so", "omni.ja",
                           "application.ini"}) {
    ASSERT_EQ(symlink((dist + "/" + name).c_str(), (*aDir + "/" + name).c_str()), 0);
  }
  ASSERT_EQ(symlink(VORNIX_GTEST_ENGINE, (*aDir + "/libvornix-gtest.so").c_str()), 0);
  FILE* list = fopen((*aDir + "/dependentlibs.list").c_str(), "w");
  ASSERT_NE(list, nullptr);
  fputs("libwinpal.so\nlibhlvglue.so\nlibwardlock3.so\nlibvornix-gtest.so\n", list);
  fclose(list);
  winpal::SetProgramPath(*aDir + "/orlest");
}

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_UNITTESTDIST_H_
