// A scratch user for the shell tests: a private registry file, XDG folders below a temporary
// directory, the shell environment pointed at them, the thread manager and the background pools.
#ifndef TOOLKIT_SHELL_TESTS_SHELLTESTSUPPORT_H_
#define TOOLKIT_SHELL_TESTS_SHELLTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane::shell::testing {

class ShellTest : public halvane::testing::ThreadSystemTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Windows form of a path below the scratch directory ("" for the directory itself).
  std::u16string Windows(const std::string& aLeaf) const;
  std::string Host(const std::string& aLeaf) const { return mDir + "/" + aLeaf; }
  // The host path of a known folder.
  std::string FolderHost(const char* aWhich) const;
  // Writes a ".lnk" at a Windows path with a target and a user model ID.
  void WriteLink(const std::u16string& aPath, const std::u16string& aTarget,
                 const std::u16string& aUserModelId);
  void SetUserString(const char16_t* aKey, const char16_t* aName, const std::u16string& aValue);
  std::string ReadFile(const std::string& aHostPath) const;
  bool Exists(const std::string& aHostPath) const;

  // Waits on the main thread's event loop for a promise to settle.
  template <typename P>
  typename P::ResolveOrRejectValue Await(const RefPtr<P>& aPromise) {
    std::optional<typename P::ResolveOrRejectValue> outcome;
    aPromise->Then(mMain, "Await",
                   [&](typename P::ResolveOrRejectValue&& aValue) { outcome = std::move(aValue); });
    EXPECT_TRUE(SpinEventLoopUntil("Await", [&] { return outcome.has_value(); }));
    return outcome ? std::move(*outcome) : typename P::ResolveOrRejectValue();
  }

  std::string mDir;
  std::u16string mExecutable;  // the running browser as the service sees it
  std::vector<std::pair<std::string, std::optional<std::string>>> mSavedEnv;
  bqCOMPtr<bqIThread> mMain;
};

}  // namespace halvane::shell::testing

#endif  // TOOLKIT_SHELL_TESTS_SHELLTESTSUPPORT_H_
