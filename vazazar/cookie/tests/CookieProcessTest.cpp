// The cookie protocol with a real content process: this test program is the browser with the
// parent's cookie service on an in-memory store, and the real orlest running the engine's
// unit-test variant from a scratch copy of dist is the child whose content cookie service sets
// a cookie as a document would.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/tests/UnitTestDist.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "vazazar/cookie/CookieContentNeighbours.h"
#include "vazazar/cookie/CookieProtocolParent.h"
#include "vazazar/cookie/tests/CookieRequestSupport.h"

namespace halvane::net::testing {
namespace {

// The child's task that sets "child=1" and answers with what its service holds.
constexpr uint32_t kCookieTask = 11;
constexpr const char* kSite = "https://www.example.com/";

bool OnlyTheTestSite(ContentParentId, permissions::bqIPrincipal* aPrincipal) {
  std::string origin;
  return aPrincipal && BQ_SUCCEEDED(aPrincipal->GetOriginNoSuffix(origin)) &&
         origin == "https://www.example.com";
}
void NoPrincipals(ContentParentId, std::vector<bqCOMPtr<permissions::bqIPrincipal>>& aList) {
  aList.clear();
}

class CookieProcessTest : public CookieRequestTest {
 protected:
  void SetUp() override {
    if (access(VORNIX_GTEST_ENGINE, R_OK) != 0) GTEST_SKIP() << "no unit-test engine here";
    CookieRequestTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The child's cookie expires an hour after its own clock, so both ends keep real time.
    sNow = std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    ipc::test::MakeUnitTestDist("/tmp/cookie-process-dist-XXXXXX", &mDir);
    ASSERT_FALSE(HasFatalFailure());
    mContentHooks.emplace(CookieContentSeam(),
                          CookieContentHooks{.checkPrincipalAllowed = OnlyTheTestSite,
                                             .contentPrincipals = NoPrincipals});
    ipc::InstallActorLayer();
    ipc::StartIpcIoThreadParent();
    mIoStarted = true;
    mHost = new ipc::OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
    ASSERT_TRUE(mHost->AsyncLaunch(ipc::ChildArgs{{"-cookieTest"}, {}}));
    ASSERT_TRUE(mHost->WaitUntilConnected(0));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mHost->ChildHandle(), GetCurrentProcess(),
                                &mProcess, 0, FALSE, DUPLICATE_SAME_ACCESS));
    mTop = new ipc::test::BasicParent();
    const ContentParentId process = mHost->GetChildID();
    mTop->mCookieServiceFactory = [this, process]() -> RefPtr<wire::PCookieServiceParent> {
      mActor = new CookieProtocolParent(process);
      return mActor.get();
    };
    ASSERT_TRUE(mTop->Open(mHost->TakeInitialPort(), mHost->GetInitialChannelId(),
                           ipc::EndpointProcInfo{mHost->ChildPid(), mHost->GetChildID()}));
  }
  void TearDown() override {
    if (mDir.empty()) return;
    if (mTop) {
      if (mTop->CanSend()) (void)mTop->SendQuit();
      mTop->Close();
      mTop->mCookieServiceFactory = nullptr;
      mTop = nullptr;
    }
    mActor = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    if (mProcess) {
      EXPECT_EQ(WaitForSingleObject(mProcess, 60000), DWORD(WAIT_OBJECT_0));
      CloseHandle(mProcess);
    }
    if (mHost) {
      mHost->Destroy();
      mHost = nullptr;
    }
    if (mIoStarted) ipc::StopIpcIoThreadParent();
    mContentHooks.reset();
    winpal::SetProgramPath(std::nullopt);
    EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
    CookieRequestTest::TearDown();
  }

  // The last Hello line from the child, once one came.
  bool WaitForHello(std::string* aLine) {
    const bool came = SpinEventLoopUntil("hello", [&] {
      for (const std::string& line : mTop->mLog) {
        if (line.rfind("Hello ", 0) == 0) return true;
      }
      return !mTop->CanSend();
    });
    for (const std::string& line : mTop->mLog) {
      if (line.rfind("Hello ", 0) == 0) *aLine = line;
    }
    return came && !aLine->empty();
  }

  std::string mDir;
  bool mIoStarted = false;
  ipc::OstrelChildProcessHost* mHost = nullptr;
  HANDLE mProcess = nullptr;
  RefPtr<ipc::test::BasicParent> mTop;
  RefPtr<CookieProtocolParent> mActor;
  std::optional<halvane::AutoSeamOverride<CookieContentHooks>> mContentHooks;
};

TEST_F(CookieProcessTest, ChildSetsACookieTheParentStoresAndTheChildReadsBack) {
  ASSERT_TRUE(mTop->SendHello(kCookieTask, ipc::test::CText("")));
  std::string hello;
  ASSERT_TRUE(WaitForHello(&hello));
  EXPECT_EQ(hello, "Hello 1 child=1");
  // The submission went ahead of the answer on the same channel, so the store has it now.
  EXPECT_EQ(GetCookie(kSite), "child=1");
  std::vector<RefPtr<Cookie>> stored;
  ASSERT_EQ(mService->GetCookies(stored), BQ_OK);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->Host(), "www.example.com");
  EXPECT_FALSE(stored[0]->IsHttpOnly());
}

}  // namespace
}  // namespace halvane::net::testing
