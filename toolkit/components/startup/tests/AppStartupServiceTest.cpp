// The application-startup service: quitting, the last-window survival area and the counting of
// start-ups that did not finish.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/core/Paths.h"
#include "toolkit/components/startup/AppStartupService.h"
#include "toolkit/components/startup/bqIWindowCreator.h"
#include "toolkit/profiles/bqIToolkitProfileService.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/StartupTimeline.h"
#include "toolkit/vre/VREMain.h"

namespace {



// A profile lock that reports the stale lock it replaced at a chosen time.
class ReplacedLock final : public halvane::ActiveProfileLock {
 public:
  // Nothing is locked on disk, so there is nothing to give back.
  void Unlock() override {}
  // The service reads the time of the replaced lock from here, in milliseconds since the epoch. It
  // succeeds even for 0, which the crash-tracking table uses for "no stale lock".
  bqresult GetReplacedLockTime(int64_t* aTime) override {
    *aTime = mTimeMs;
    return BQ_OK;
  }
  int64_t mTimeMs = 0;
};

// Starts Kelcom on a scratch directory for the tests and puts mLock in the place of the real
// profile lock, so that a test sets the time of the last unfinished start-up by writing
// mLock.mTimeMs.
class AppStartupServiceTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Both variables could be inherited from the shell that runs the tests. The first one changes
    // the result of the crash tracking, as the table below shows, so it has to be absent unless a
    // case sets it.
    unsetenv("HLV_DISABLE_AUTO_SAFE_MODE");
    unsetenv("VRE_PROFILE_PATH");
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(Root()), nullptr), BQ_OK);
    // The pointer is dropped when SetUp returns; what counts is that the service can be had before
    // a test uses the Preferences functions.
    bqCOMPtr<bqISupports> prefs;
    ASSERT_EQ(CallGetServiceByContractID("@halvane/preferences-service;1", bqISupports::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(prefs))),
              BQ_OK);
    ASSERT_EQ(CallGetServiceByContractID("@halvane/toolkit/app-startup;1", bqIAppStartup::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(mService))),
              BQ_OK);
    // The global holds a plain pointer to a member of this fixture, so TearDown has to clear it
    // before the fixture is destroyed.
    halvane::gActiveProfileLock = &mLock;
    halvane::gSafeModeOn = false;
  }
  void TearDown() override {
    halvane::gActiveProfileLock = nullptr;
    unsetenv("HLV_DISABLE_AUTO_SAFE_MODE");
    ScratchDirTest::TearDown();
  }

  // KT_Now counts microseconds, hence the division by a million; the last_success preference is
  // kept in whole seconds.
  int64_t NowSeconds() const { return KT_Now() / 1000000; }

  ReplacedLock mLock;
  bqCOMPtr<bqIAppStartup> mService;
};

// Runs the start of crash tracking over a table of lock times, counts and switches. Every row
// writes all its preferences, the environment variable and the lock time anew, so the count left
// by one row does not reach the next.
TEST_F(AppStartupServiceTest, StartupCrashTracking) {
  struct Case {
    const char* mWhat;
    int32_t mMax;
    int32_t mCount;
    int64_t mLockAgoSeconds;     // before now; 0: no stale lock replaced
    int64_t mLastSuccessAgo;     // before now
    bool mDisableAuto;
    bool mAlwaysUseSafeMode;
    bqresult mResult;
    bool mNecessary;
    int32_t mCountAfter;  // -1: no user value
  };
  // How the rows work out: a counted crash raises the count by one, and safe mode is necessary
  // once the new count exceeds the maximum. With a maximum of 3, a count of 3 becomes 4 and asks
  // for safe mode, while 0 becomes 1 and does not. A lock 6 * 3600 + 60 = 21660 s old is past six
  // hours (21600 s), so the count is dropped. A lock 7190 s ago lies 7200 - 7190 = 10 s after the
  // last success and is not counted; at 7189 s the gap is 11 s and it is.
  const Case kCases[] = {
      {"crashed again within six hours", 3, 3, 3600, 7200, false, false, BQ_OK, true, 4},
      {"first of the tolerated crashes", 3, 0, 3600, 7200, false, false, BQ_OK, false, 1},
      {"crash older than six hours", 3, 3, 6 * 3600 + 60, 7 * 3600, false, false, BQ_OK, false,
       -1},
      {"lock 10 s after the last success", 3, 3, 7190, 7200, false, false, BQ_OK, false, 3},
      {"lock 11 s after the last success", 3, 3, 7189, 7200, false, false, BQ_OK, true, 4},
      {"never when the maximum is -1", -1, 9, 3600, 7200, false, false, BQ_OK, false, 10},
      {"switched off by the environment", 3, 3, 3600, 7200, true, false, BQ_OK, false, 4},
      {"unless safe mode is always used", 3, 3, 3600, 7200, true, true, BQ_OK, true, 4},
      {"no stale lock", 3, 3, 0, 7200, false, false, BQ_OK, true, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mWhat);
    ASSERT_EQ(Preferences::SetIntValue("toolkit.startup.max_resumed_crashes", c.mMax), BQ_OK);
    ASSERT_EQ(Preferences::SetIntValue("toolkit.startup.recent_crashes", c.mCount), BQ_OK);
    // Seconds since the epoch fit the 32-bit integer that a preference holds; milliseconds would
    // not.
    ASSERT_EQ(Preferences::SetIntValue("toolkit.startup.last_success",
                                       int32_t(NowSeconds() - c.mLastSuccessAgo)),
              BQ_OK);
    ASSERT_EQ(Preferences::SetBoolValue("toolkit.startup.always_use_safe_mode",
                                        c.mAlwaysUseSafeMode),
              BQ_OK);
    if (c.mDisableAuto) {
      setenv("HLV_DISABLE_AUTO_SAFE_MODE", "", 1);  // present, even empty
    } else {
      unsetenv("HLV_DISABLE_AUTO_SAFE_MODE");
    }
    // The lock time is in milliseconds while last_success is in seconds, hence the factor of 1000.
    // A plain 0 is kept as it is, because it means that no lock was replaced.
    mLock.mTimeMs = c.mLockAgoSeconds ? (NowSeconds() - c.mLockAgoSeconds) * 1000 : 0;
    // Starts as the opposite of the expected answer, so the comparison below passes only if the
    // call really wrote the flag.
    bool necessary = !c.mNecessary;
    EXPECT_EQ(mService->TrackStartupCrashBegin(&necessary), c.mResult);
    // "No stale lock" keeps the flag of the case before it.
    if (c.mLockAgoSeconds) {
      EXPECT_EQ(necessary, c.mNecessary);
    }
    // A cleared count is told apart from a count of 0: the preference must have no user value left
    // at all.
    if (c.mCountAfter < 0) {
      EXPECT_FALSE(Preferences::HasUserValue("toolkit.startup.recent_crashes"));
    } else {
      // The fallback of -1 matches no count expected here, so a missing preference fails the
      // check.
      EXPECT_EQ(Preferences::GetIntOr("toolkit.startup.recent_crashes", -1), c.mCountAfter);
    }
  }
}

// Without a recorded last success the call reports BQ_ERROR_NOT_AVAILABLE, yet it still removes
// the count of 2 that was there before.
TEST_F(AppStartupServiceTest, AFirstRunHasNothingToCount) {
  ASSERT_EQ(Preferences::ClearUser("toolkit.startup.last_success"), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("toolkit.startup.recent_crashes", 2), BQ_OK);
  bool necessary = true;
  EXPECT_EQ(mService->TrackStartupCrashBegin(&necessary), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(Preferences::HasUserValue("toolkit.startup.recent_crashes"));
}

// Ending the tracking clears the crash count and writes the time of success, but only the first
// time it is called on a service.
TEST_F(AppStartupServiceTest, EndingTheTrackingRecordsTheSuccessOnce) {
  ASSERT_EQ(Preferences::SetIntValue("toolkit.startup.recent_crashes", 2), BQ_OK);
  ASSERT_EQ(Preferences::ClearUser("toolkit.startup.last_success"), BQ_OK);
  // Stamps the MAIN milestone with the present moment before the tracking ends, so the recorded
  // success is expected close to now.
  halvane::StartupMilestones::Mark(halvane::StartupMilestones::MAIN);
  EXPECT_EQ(mService->TrackStartupCrashEnd(), BQ_OK);
  EXPECT_FALSE(Preferences::HasUserValue("toolkit.startup.recent_crashes"));
  // If the preference was not written, the fallback of 0 lies decades from now and fails the
  // five-second tolerance below.
  const int32_t lastSuccess = Preferences::GetIntOr("toolkit.startup.last_success", 0);
  EXPECT_LE(std::abs(lastSuccess - NowSeconds()), 5);
  // A second end does nothing.
  ASSERT_EQ(Preferences::SetIntValue("toolkit.startup.recent_crashes", 2), BQ_OK);
  // The count was set back to 2 after the first end. It is still 2 afterwards, which shows that
  // the second call returns BQ_OK without clearing anything.
  EXPECT_EQ(mService->TrackStartupCrashEnd(), BQ_OK);
  EXPECT_EQ(Preferences::GetIntOr("toolkit.startup.recent_crashes", 0), 2);
}

// The steps build on one another: a refused combination, a quit held back by the survival area,
// the real quit, and then a quit that comes too late. Shutdown cannot be undone, so the checks
// that need a running application have to come first.
TEST_F(AppStartupServiceTest, QuitModesAndTheSurvivalArea) {
  bool allowed = true;
  EXPECT_EQ(mService->Quit(bqIAppStartup::eAttemptQuit | bqIAppStartup::eSilently, 0, &allowed),
            BQ_ERROR_INVALID_ARG);
  // Inside the survival area a quit that only considers quitting leaves the application running.
  EXPECT_EQ(mService->EnterLastWindowClosingSurvivalArea(), BQ_OK);
  // A quit that is held back is not an error: the call returns BQ_OK and the answer is in allowed,
  // which was true until now.
  EXPECT_EQ(mService->Quit(bqIAppStartup::eConsiderQuit, 0, &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
  bool shuttingDown = true;
  EXPECT_EQ(mService->GetShuttingDown(&shuttingDown), BQ_OK);
  EXPECT_FALSE(shuttingDown);
  // Leaving it with nothing open quits.
  EXPECT_EQ(mService->ExitLastWindowClosingSurvivalArea(), BQ_OK);
  // The same mode that was held back inside the area now goes through, and its exit code of 5 is
  // handed to AppShutdown.
  EXPECT_EQ(mService->Quit(bqIAppStartup::eConsiderQuit, 5, &allowed), BQ_OK);
  EXPECT_TRUE(allowed);
  EXPECT_EQ(mService->GetShuttingDown(&shuttingDown), BQ_OK);
  EXPECT_TRUE(shuttingDown);
  EXPECT_EQ(halvane::AppShutdown::GetExitCode(), 5);
  // A second quit is no quit.
  EXPECT_EQ(mService->Quit(bqIAppStartup::eForceQuit, 7, &allowed), BQ_OK);
  // The later quit is turned down even though it is a forced one, and its code 7 does not replace
  // the 5 of the quit already under way.
  EXPECT_FALSE(allowed);
  EXPECT_EQ(halvane::AppShutdown::GetExitCode(), 5);
  bool inPhase = false;
  // Phase 9 is outside the accepted range and is refused as an argument, rather than answered with
  // false; phase 1 is valid and has been reached by the quit above.
  EXPECT_EQ(mService->IsInOrBeyondShutdownPhase(9, &inPhase), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->IsInOrBeyondShutdownPhase(1, &inPhase), BQ_OK);
  EXPECT_TRUE(inPhase);
}

}  // namespace

namespace {

// Both calls need the application shell service, which is not registered in this test, and they
// report that as a failure instead of passing over it.
TEST_F(AppStartupServiceTest, WithoutAnApplicationShellServiceThereIsNoHiddenWindow) {
  EXPECT_EQ(mService->CreateHiddenWindow(), BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->DestroyHiddenWindow(), BQ_ERROR_FAILURE);
}

TEST_F(AppStartupServiceTest, StartupInfoLeavesOutWhatPrecedesTheProcess) {
  using halvane::StartupMilestones;
  // All milestones are set relative to this one reading, so the differences checked below are
  // exact and do not depend on how fast the test runs.
  const halvane::TimeStamp process = halvane::TimeStamp::Now();
  StartupMilestones::Set(StartupMilestones::PROCESS, process);
  // A launcher whose clock ran ahead: its start lies before the process.
  StartupMilestones::Set(StartupMilestones::START,
                         halvane::TimeStamp::FromRawTicks(process.RawTicks() - 1000000));
  // A null time stamp makes MAIN count as never reached.
  StartupMilestones::Set(StartupMilestones::MAIN, halvane::TimeStamp());
  StartupMilestones::Set(StartupMilestones::SELECT_PROFILE,
                         halvane::TimeStamp::FromRawTicks(process.RawTicks() + 5000000));
  // One tick before the process start is the smallest step that still has to be left out.
  StartupMilestones::Set(StartupMilestones::QUIT_APPLICATION,
                         halvane::TimeStamp::FromRawTicks(process.RawTicks() - 1));

  std::vector<bqIAppStartup::StartupEvent> events;
  ASSERT_EQ(mService->GetStartupInfo(events), BQ_OK);
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.mName);
  // Without a "main" event it takes the process's time.
  EXPECT_EQ(names, (std::vector<std::string>{"process", "main", "selectProfile"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].mMilliseconds, events[0].mMilliseconds);
  // A raw tick is a nanosecond: the 5000000 ticks added to SELECT_PROFILE come out as 5 ms.
  EXPECT_EQ(events[2].mMilliseconds - events[0].mMilliseconds, 5);
  // Wall-clock milliseconds: within a day of now.
  EXPECT_LT(std::llabs(events[0].mMilliseconds - KT_Now() / 1000), 86400000LL);
}

// The two annotations follow separate states: the first is present until the crash tracking has
// ended, the second once shutdown is impending.
TEST_F(AppStartupServiceTest, HangAnnotationsFollowTrackingAndImpendingShutdown) {
  // AnnotateHang is called on the concrete class, so the interface pointer is cast down to it.
  auto* service = static_cast<halvane::AppStartupService*>(mService.get());
  halvane::HangAnnotations during;
  service->AnnotateHang(during);
  ASSERT_EQ(during.Entries().size(), 1u);
  EXPECT_EQ(halvane::testing::Narrow(during.Entries()[0].first),
            "BeforeStartupCrashAndHangTrackingEnded");
  EXPECT_EQ(halvane::testing::Narrow(during.Entries()[0].second), "true");

  ASSERT_EQ(mService->TrackStartupCrashEnd(), BQ_OK);
  ASSERT_EQ(mService->SetImpendingShutdown(), BQ_OK);
  halvane::HangAnnotations after;
  service->AnnotateHang(after);
  // Exactly one entry shows both that the new annotation was added and that the tracking one is
  // gone.
  ASSERT_EQ(after.Entries().size(), 1u);
  EXPECT_EQ(halvane::testing::Narrow(after.Entries()[0].first), "ShutdownImpending");
}

}  // namespace

namespace {

// A top-level window of the widget layer: opens another like it and hands out its chrome.
class FakeWindow final : public bqIAppWindow,
                         public bqIInterfaceRequestor,
                         public bqIWebBrowserChrome {
 public:
  BQ_DECL_ISUPPORTS
  bqresult CreateNewWindow(uint32_t aChromeFlags, bqIOpenWindowInfo*,
                           bqIAppWindow** aResult) override {
    // Kept so that a test can see which flags reached the parent window.
    mFlagsAsked = aChromeFlags;
    // forget() passes the one reference on to the caller without releasing it. The cast is needed
    // because the class has several interface bases, and the caller must receive the bqIAppWindow
    // part.
    RefPtr<FakeWindow> window = new FakeWindow();
    *aResult = static_cast<bqIAppWindow*>(window.forget());
    return BQ_OK;
  }
  // The window answers for its own chrome: a request for bqIWebBrowserChrome gives another
  // reference to this same object.
  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    return QueryInterface(aIID, aResult);
  }
  uint32_t mFlagsAsked = 0;

 private:
  // Private, so that the object is destroyed through Release and cannot be deleted or put on the
  // stack by a test.
  ~FakeWindow() = default;
};
// QueryInterface, and with it GetInterface, answers for the interfaces listed here; one left out
// would not be found although the class derives from it.
BQ_IMPL_ISUPPORTS(FakeWindow, bqIAppWindow, bqIInterfaceRequestor, bqIWebBrowserChrome)

TEST_F(AppStartupServiceTest, ChromeWindowsOpenFromTheirParent) {
  // The startup service is also the window creator, reached by asking the same object for its
  // other interface.
  bqCOMPtr<bqIWindowCreator> creator;
  ASSERT_EQ(mService->QueryInterface(bqIWindowCreator::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(creator))),
            BQ_OK);
  // Passed as the chrome of the parent. The service has to get from there to the window's
  // bqIAppWindow side, have it open a new window and ask that one for its chrome.
  RefPtr<FakeWindow> parent = new FakeWindow();
  bool cancel = true;
  bqCOMPtr<bqIWebBrowserChrome> chrome;
  ASSERT_EQ(creator->CreateChromeWindow(parent, 0x1000, nullptr, &cancel, getter_AddRefs(chrome)),
            BQ_OK);
  EXPECT_FALSE(cancel);
  EXPECT_TRUE(chrome);
  EXPECT_EQ(parent->mFlagsAsked, 0x1000u);

  // The remote type 2 is refused; without a parent the application shell service makes the
  // window, and there is none here.
  EXPECT_EQ(creator->CreateChromeWindow(parent, 2u << 20, nullptr, &cancel, getter_AddRefs(chrome)),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(creator->CreateChromeWindow(nullptr, 0, nullptr, &cancel, getter_AddRefs(chrome)),
            BQ_ERROR_FAILURE);
  // chrome held the window of the first call, so this also shows that a failed call leaves no
  // earlier result behind.
  EXPECT_FALSE(chrome);
  // A missing result pointer is a mistake of the caller and has its own error, distinct from the
  // failures above.
  EXPECT_EQ(creator->CreateChromeWindow(parent, 0, nullptr, &cancel, nullptr),
            BQ_ERROR_INVALID_ARG);
}

// Has no content; the test needs just a pointer that is not null.
class FakeOpenWindowInfo final : public bqIOpenWindowInfo {
 public:
  BQ_DECL_ISUPPORTS

 private:
  ~FakeOpenWindowInfo() = default;
};
BQ_IMPL_ISUPPORTS(FakeOpenWindowInfo, bqIOpenWindowInfo)

using AppStartupServiceDeathTest = AppStartupServiceTest;

TEST_F(AppStartupServiceDeathTest, OpenerInformationWithoutAParentStops) {
  auto* service = static_cast<halvane::AppStartupService*>(mService.get());
  RefPtr<FakeOpenWindowInfo> info = new FakeOpenWindowInfo();
  // GoogleTest runs the block in a child process, so the abort ends that child and the test goes
  // on. The text must appear in what the child writes to standard error.
  EXPECT_DEATH(
      {
        bool cancel = false;
        bqCOMPtr<bqIWebBrowserChrome> chrome;
        (void)service->CreateChromeWindow(nullptr, 0, info, &cancel, getter_AddRefs(chrome));
      },
      "Unexpected aOpenWindowInfo, we shouldn't ever have an bqIOpenWindowInfo without a parent");
}

}  // namespace

namespace {

// A profile that only has a name.
class NamedProfile final : public bqIToolkitProfile {
 public:
  BQ_DECL_ISUPPORTS
  explicit NamedProfile(const char* aName) : mName(aName) {}
  // Apart from GetName, the methods refuse, so a launch that came to depend on more than the name
  // would show up as a failure.
  bqresult GetRootDir(bqIFile**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetRootDir(bqIFile*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetLocalDir(bqIFile**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetName(bqACString& aName) override {
    aName = mName;
    return BQ_OK;
  }
  bqresult SetName(const bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetStoreID(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetStoreID(const bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetShowProfileSelector(bool*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetShowProfileSelector(bool) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Remove(bool) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult RemoveInBackground(bool) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Lock(bqIProfileUnlocker**, bqIProfileLock**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  ~NamedProfile() = default;
  // UTF-8 bytes, as the accented name in the last test shows.
  bqCString mName;
};
BQ_IMPL_ISUPPORTS(NamedProfile, bqIToolkitProfile)

class AppStartupInstanceTest : public AppStartupServiceTest {
 protected:
  // The program path is a global. Emptying it lets the next test start with no path saved, which
  // the first check of NoProfileOrNoProgramFails relies on.
  void TearDown() override {
    halvane::gProgramPath.Truncate();
    AppStartupServiceTest::TearDown();
  }
  // The saved path is a Windows path in UTF-16, so the host path is converted first.
  void UseProgram(const std::string& aHostPath) {
    const std::u16string path = winpal::HostPathToWindows(aHostPath);
    halvane::gProgramPath = bqString(path.data(), path.size());
  }
};

TEST_F(AppStartupInstanceTest, NoProfileOrNoProgramFails) {
  RefPtr<NamedProfile> profile = new NamedProfile("work");
  // Has to come before the first UseProgram, while the saved path is still empty.
  EXPECT_EQ(mService->CreateInstanceWithProfile(profile, {}), BQ_ERROR_FAILURE)
      << "the program's path was never saved";
  UseProgram(STARTUP_ARGS_HELPER);
  EXPECT_EQ(mService->CreateInstanceWithProfile(nullptr, {}), BQ_ERROR_FAILURE);
  // The path is well formed but names no file, so the failure comes from starting the program; the
  // test leaves open which error it is.
  UseProgram(Root() + "/no-such-program");
  EXPECT_NE(mService->CreateInstanceWithProfile(profile, {}), BQ_OK);
}

TEST_F(AppStartupInstanceTest, TheNewInstanceRunsOnTheProfileWithTheArgumentsInOrder) {
  // The helper program writes its arguments to the path named by the last of them. With a named
  // pipe there, the test needs neither a delay nor polling to know when the child is done.
  const std::string pipe = Root() + "/args";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  UseProgram(STARTUP_ARGS_HELPER);
  RefPtr<NamedProfile> profile = new NamedProfile("caf\xc3\xa9 work");
  // Widens byte by byte, which is right as long as the scratch path is plain ASCII.
  const std::u16string pipe16(pipe.begin(), pipe.end());
  std::vector<bqString> args = {bqString(u"--headless"), bqString(u"with space"),
                                bqString(pipe16.data(), pipe16.size())};
  ASSERT_EQ(mService->CreateInstanceWithProfile(profile, args), BQ_OK);
  // Opening the pipe waits for the child to open its end; reading to the end waits for it to
  // close it.
  FILE* in = fopen(pipe.c_str(), "r");
  ASSERT_TRUE(in);
  std::string text;
  char buffer[256];
  size_t got;
  // fread gives 0 once the child has closed its end and the pipe is drained; shorter reads before
  // that are simply added on.
  while ((got = fread(buffer, 1, sizeof(buffer), in)) > 0) {
    text.append(buffer, got);
  }
  fclose(in);
  // The profile comes first as "-P" and its name, then the arguments in their given order. "with
  // space" on a single line shows that it arrived as one argument, and the accented name that it
  // survived the way through UTF-16. The pipe's path is missing because the helper does not write
  // its last argument.
  EXPECT_EQ(text, "-P\ncaf\xc3\xa9 work\n--headless\nwith space\n");
}

}  // namespace
