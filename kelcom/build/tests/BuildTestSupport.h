// Shared pieces of the start-up tests: a private scratch directory on drive C:, a small zip
// writer (stored and deflated entries) and Windows-path helpers.
#ifndef KELCOM_BUILD_TESTS_BUILDTESTSUPPORT_H_
#define KELCOM_BUILD_TESTS_BUILDTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"

namespace halvane::testing {

struct ZipEntry {
  std::string mName;
  std::string mData;
  bool mDeflate = false;
};

// A zip archive holding aEntries in order.
std::string MakeZip(const std::vector<ZipEntry>& aEntries);

// The Windows form of a host path ("/tmp/x" is "C:\tmp\x").
std::u16string WindowsPath(const std::string& aHostPath);
bqCOMPtr<bqIFile> FileFor(const std::string& aHostPath);
std::string Narrow(const bqACString& aText);

class ScratchDirTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Writes a file below the scratch directory and returns its host path.
  std::string Write(const std::string& aRelative, const std::string& aData);
  const std::string& Root() const { return mRoot; }
  // "file:///C:/..." of a path below the scratch directory.
  std::string FileURL(const std::string& aRelative) const;

 private:
  std::string mRoot;
};

}  // namespace halvane::testing

#endif  // KELCOM_BUILD_TESTS_BUILDTESTSUPPORT_H_
