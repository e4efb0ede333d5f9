// Remote instance control between two processes: a second program's command line reaches this
// one's handlers with its arguments and working directory; no server, and a server that goes
// away, are reported; the server's life follows the service and its observers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/user32.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/components/remote/tests/RemoteTestSupport.h"
#include "toolkit/vre/WinRemoteMessage.h"
#include "toolkit/vre/WinRemoteServer.h"
#include "toolkit/vre/bqICommandLine.h"

namespace {

namespace fs = std::filesystem;
using halvane::RemoteInstanceService;
using halvane::testing::FileFor;

std::string Utf8(const bqAString& aText) {
  bqCString utf8;
  EXPECT_TRUE(AppendUtf16AsUtf8(utf8, aText.get(), aText.Length(), 0));
  return std::string(utf8.get(), utf8.Length());
}

// What the handler saw of the last command line.
struct Seen {
  bool mRan = false;
  std::vector<std::string> mArgs;
  std::string mWorkingDir;
  uint32_t mState = 99;
};
Seen gSeen;

class RecordingHandler final : public bqICommandLineHandler {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Handle(bqICommandLine* aCmdLine) override {
    int32_t length = 0;
    EXPECT_EQ(aCmdLine->GetLength(&length), BQ_OK);
    for (int32_t i = 0; i < length; ++i) {
      bqString arg;
      EXPECT_EQ(aCmdLine->GetArgument(i, arg), BQ_OK);
      gSeen.mArgs.push_back(Utf8(arg));
    }
    bqCOMPtr<bqIFile> dir;
    if (BQ_SUCCEEDED(aCmdLine->GetWorkingDirectory(getter_AddRefs(dir)))) {
      bqString path;
      EXPECT_EQ(dir->GetPath(path), BQ_OK);
      gSeen.mWorkingDir = Utf8(path);
    }
    EXPECT_EQ(aCmdLine->GetState(&gSeen.mState), BQ_OK);
    gSeen.mRan = true;
    return BQ_OK;
  }
  bqresult GetHelpInfo(bqACString& aHelp) override {
    aHelp.Truncate();
    return BQ_OK;
  }

 private:
  ~RecordingHandler() = default;
};
BQ_IMPL_ISUPPORTS(RecordingHandler, bqICommandLineHandler)

class HandlerFactory final : public bqIFactory {
  BQ_DECL_ISUPPORTS
 public:
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    RefPtr<RecordingHandler> handler = new RecordingHandler();
    return handler->QueryInterface(aIID, aResult);
  }

 private:
  ~HandlerFactory() = default;
};
BQ_IMPL_ISUPPORTS(HandlerFactory, bqIFactory)

class RemoteServerTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    gSeen = Seen();
    ASSERT_EQ(BQ_InitKelcom(nullptr, FileFor(Root()), nullptr), BQ_OK);
    constexpr bqCID kHandlerCID = {
        0x0f3e2d1c, 0x4b5a, 0x4697, {0x88, 0x79, 0x6a, 0x5b, 0x4c, 0x3d, 0x2e, 0x1f}};
    RefPtr<bqIFactory> factory = new HandlerFactory();
    ASSERT_EQ(bqComponentManager::gComponentManager->RegisterFactory(
                  kHandlerCID, nullptr, "@halvane/test/remote-handler;1", factory),
              BQ_OK);
    bqCString old;
    ASSERT_EQ(bqCategoryManager::GetSingleton()->AddCategoryEntry(
                  bqDependentCString("command-line-handler"), bqDependentCString("recorder"),
                  bqDependentCString("@halvane/test/remote-handler;1"), false, true, old),
              BQ_OK);
    // The helpers look for windows where this process puts them.
    const char* tmp = getenv("TMPDIR");
    mSavedTmpDir = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    setenv("TMPDIR", winpal::GetTempRoot().c_str(), 1);
    // Unique per test process: parallel runs may share the directory the windows are found in.
    mProgram = "RemoteServerTest" + std::to_string(getpid());
    mService = new RemoteInstanceService();
    mService->SetProgramName(bqCString(mProgram.c_str()));
    mService->SetProfileName(bqCString("default-release"));
  }
  void TearDown() override {
    mService->StopServer();
    mService = nullptr;
    EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
    halvane::detail::ResetKelcomForTesting();
    if (mSavedTmpDir) {
      setenv("TMPDIR", mSavedTmpDir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    ScratchDirTest::TearDown();
  }

  // Handles this thread's window messages until aDone holds; it is looked at again at least
  // every 100 ms, since the event that ends the wait may come from another thread.
  void PumpUntil(const std::function<bool()>& aDone) {
    while (!aDone()) {
      MsgWaitForMultipleObjectsEx(0, nullptr, 100, 0, 0);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
      }
    }
  }

  std::string mProgram;
  RefPtr<RemoteInstanceService> mService;
  std::optional<std::string> mSavedTmpDir;
};

TEST_F(RemoteServerTest, ASecondProgramsCommandLineReachesTheHandlers) {
  mService->StartServer();
  ASSERT_TRUE(mService->HasServer());
  const std::string senderDir = Root() + "/sender";
  fs::create_directories(senderDir);
  // The program name is matched without case: the sender spells it in upper case.
  std::string upper = mProgram;
  for (char& c : upper) c = char(toupper(c));
  remote_testing::Helper sender(
      {"send", upper, "default-release", "-url", "--new-window=https://a.test/", "plain"},
      senderDir);
  std::future<std::string> answer = std::async(std::launch::async, [&] { return sender.Line(); });
  // The sender has its answer once the handlers have run (or it was refused).
  PumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(answer.get(), "00000000");
  EXPECT_TRUE(gSeen.mRan);
  EXPECT_EQ(gSeen.mArgs,
            (std::vector<std::string>{"-url", "-new-window", "https://a.test/", "plain"}));
  EXPECT_EQ(gSeen.mState, bqICommandLine::STATE_REMOTE_AUTO);
  bqString senderPath;
  ASSERT_EQ(FileFor(senderDir)->GetPath(senderPath), BQ_OK);
  EXPECT_EQ(gSeen.mWorkingDir, Utf8(senderPath));

  // Another profile has no server.
  remote_testing::Helper other({"send", mProgram, "other-profile", "-x"});
  EXPECT_EQ(other.Line(), "80040111");
}

TEST_F(RemoteServerTest, AServerThatGoesAwayReleasesItsSender) {
  remote_testing::Helper server({"hung", mProgram, "stuck"});
  ASSERT_EQ(server.Line(), "ready");
  std::future<bqresult> sent = std::async(std::launch::async, [&] {
    const char* argv[] = {"orlest", "-x"};
    return mService->SendCommandLine(bqCString("stuck"), 2, argv, false);
  });
  // The sender may or may not have reached the server yet; either way it goes free. A sender
  // that was waiting on the server fails; one that looked after the kill finds no server.
  server.Kill();
  const bqresult result = sent.get();
  EXPECT_TRUE(result == BQ_ERROR_FAILURE || result == BQ_ERROR_NOT_AVAILABLE)
      << std::hex << uint32_t(result);
}

TEST_F(RemoteServerTest, TheServerStartsOnceAndStopsWithTheApplication) {
  RefPtr<RemoteInstanceService> nameless = new RemoteInstanceService();
  nameless->StartServer();
  EXPECT_FALSE(nameless->HasServer()) << "no profile name, no server";
  const char* argv[] = {"orlest"};
  EXPECT_EQ(nameless->SendCommandLine(bqCString(), 1, argv, false), BQ_ERROR_FAILURE);
  EXPECT_EQ(nameless->ForwardCommandLine(), BQ_ERROR_NOT_INITIALIZED);

  for (const char* topic : {"quit-application", "kelcom-shutdown"}) {
    mService->StartServer();
    ASSERT_TRUE(mService->HasServer());
    HWND window = mService->HasServer()
                      ? FindWindowW(halvane::remote::RemoteWindowClassName(
                                        bqCString(mProgram.c_str()), bqCString("default-release"))
                                        .c_str(),
                                    nullptr)
                      : nullptr;
    EXPECT_NE(window, nullptr);
    mService->StartServer();  // a second start keeps the one server
    EXPECT_TRUE(mService->HasServer());
    bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService();
    ASSERT_TRUE(observers);
    ASSERT_EQ(observers->NotifyObservers(nullptr, topic, nullptr), BQ_OK);
    EXPECT_FALSE(mService->HasServer()) << topic;
  }
}

}  // namespace
