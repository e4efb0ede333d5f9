/*
 * Gives the download tests their directories, their shortcuts for starting downloads and a direct
 * view of the transfer jobs. A global test environment makes one job directory per program and
 * publishes it through an environment variable, while the fixture makes a new download directory
 * for each test and clears both up afterwards. Downloads start through the service, with the
 * answer arriving at a recording callback as events run. ReadJob goes round the service and asks
 * the background copy manager itself, so tests can compare the two.
 */
#include "toolkit/components/bitsdownload/tests/BitsTestSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>

#include "kelcom/strings/bqEncoding.h"
#include "platform/win/bits.h"

namespace halvane::bits::testing {

BQ_IMPL_ISUPPORTS(NewRequestCallback, bqIBitsNewRequestCallback)
BQ_IMPL_ISUPPORTS(RequestCallback, bqIBitsCallback)
bqresult Observer::QueryInterface(const bqIID& aIID, void** aResult) {
  // The class implements the sink either way; denying it here lets a test play an observer that
  // has no progress support.
  if (!mWithProgress && aIID.Equals(BQ_GET_IID(bqIProgressEventSink))) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<Observer, bqIRequestObserver, bqIProgressEventSink>(this));
}
BQ_IMPL_ADDREF(Observer)
BQ_IMPL_RELEASE(Observer)

namespace {

// Every test program keeps its jobs in a directory of its own, made before the first job.
class JobDirectory final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv(kBitsStateDirectoryVariable)) return;  // a child process of a test
    std::string base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                       "/bits-jobs-XXXXXX";
    // mkdtemp writes the final name over the X's in place, which is why it gets the string's own
    // buffer.
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    // Child processes inherit the variable, so they share the parent's jobs and take the early
    // return above.
    setenv(kBitsStateDirectoryVariable, base.c_str(), 1);
  }
};

// Registered during static initialisation, so no main() has to do it; the test framework owns the
// object and runs its SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const sJobs =
    ::testing::AddGlobalTestEnvironment(new JobDirectory());

// aText must be non-null and end in a zero, as its length is found by scanning.
std::string Narrow(const char16_t* aText) {
  AutoCStringFromUTF16 text(aText, std::char_traits<char16_t>::length(aText));
  return std::string(text.get(), text.Length());
}

}  // namespace

void BitsTest::SetUp() {
  TasksTest::SetUp();
  std::string base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                     "/bits-downloads-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  mDownloads = base;
}

void BitsTest::TearDown() {
  // Jobs left by the test go, so that they do not hold the transfer thread for the next one.
  const char* jobs = getenv(kBitsStateDirectoryVariable);
  if (DIR* dir = opendir(jobs)) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // The size test keeps the subtraction from wrapping on short names; a file called just
      // ".job" stays.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".job") {
        unlink((std::string(jobs) + "/" + name).c_str());
      }
    }
    closedir(dir);
  }
  // Let the service's threads finish their shutdown before the thread system goes.
  halvane::testing::RunEventsFor(50);
  std::string command = "rm -rf '" + mDownloads + "'";
  (void)system(command.c_str());
  TasksTest::TearDown();
}

// The expectation does not stop the test, so a service whose Init failed is returned all the same.
RefPtr<BitsService> BitsTest::MakeService(const std::string& aJobName, uint32_t aTimeoutMs) {
  RefPtr<BitsService> service = new BitsService();
  EXPECT_EQ(service->Init(bqCString(aJobName.c_str()), bqCString(mDownloads.c_str()), aTimeoutMs),
            BQ_OK);
  return service;
}

// Checks only what the call itself returns. Whether the download really started is told to the
// returned callback, so the caller has to Wait() on it.
RefPtr<NewRequestCallback> BitsTest::Start(BitsService* aService, const std::string& aUrl,
                                           const std::string& aSavePath,
                                           bqIRequestObserver* aObserver, uint32_t aIntervalMs,
                                           uint32_t aProxy) {
  RefPtr<NewRequestCallback> callback = new NewRequestCallback();
  EXPECT_EQ(aService->StartDownload(bqCString(aUrl.c_str()), bqCString(aSavePath.c_str()), aProxy,
                                    60, aIntervalMs, bqCString(""), aObserver, nullptr, callback),
            BQ_OK);
  return callback;
}

RefPtr<bqIBitsRequest> BitsTest::StartRequest(BitsService* aService, const std::string& aUrl,
                                              const std::string& aSavePath,
                                              bqIRequestObserver* aObserver,
                                              uint32_t aIntervalMs) {
  RefPtr<NewRequestCallback> callback = Start(aService, aUrl, aSavePath, aObserver, aIntervalMs);
  EXPECT_TRUE(callback->Wait());
  // The empty check comes first because Last() must not be used when the wait ran out without an
  // answer.
  if (callback->mOutcomes.empty() || callback->Last().mKind != "success") {
    ADD_FAILURE() << "start failed: " << (callback->mOutcomes.empty() ? "no answer"
                                                                      : callback->Last().mMessage);
    return nullptr;
  }
  return callback->mRequest;
}

// A file that cannot be opened gives "<missing>", which keeps it apart from an empty file's "".
std::string BitsTest::ReadFile(const std::string& aName) const {
  std::string out;
  int fd = open((mDownloads + "/" + aName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, size_t(n));
  close(fd);
  return out;
}

// aId is widened one character at a time, which suits the plain ASCII of a GUID in braces. aFacts
// is written only when every query succeeded, so on false it keeps its earlier contents.
bool ReadJob(const std::string& aId, JobFacts& aFacts) {
  std::u16string wide(aId.begin(), aId.end());
  GUID id{};
  if (FAILED(CLSIDFromString(wide.c_str(), &id))) return false;
  IBackgroundCopyManager* manager = nullptr;
  if (FAILED(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                              IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager)))) {
    return false;
  }
  IBackgroundCopyJob* job = nullptr;
  bool found = SUCCEEDED(manager->GetJob(id, &job));
  if (found) {
    BG_JOB_STATE state;
    BG_JOB_PRIORITY priority;
    ULONG seconds = 0;
    LPWSTR name = nullptr;
    BG_JOB_PROGRESS progress{};
    // The chain stops at the first failure, leaving the later values unread, so they may be used
    // only when found is still true.
    found = SUCCEEDED(job->GetState(&state)) && SUCCEEDED(job->GetPriority(&priority)) &&
            SUCCEEDED(job->GetNoProgressTimeout(&seconds)) &&
            SUCCEEDED(job->GetDisplayName(&name)) && SUCCEEDED(job->GetProgress(&progress));
    if (found) {
      aFacts = {int(state), int(priority), uint32_t(seconds), Narrow(name),
                uint64_t(progress.BytesTransferred)};
    }
    // The name belongs to the caller after GetDisplayName. It is still null if that call was not
    // reached, which CoTaskMemFree accepts.
    CoTaskMemFree(name);
    job->Release();
  }
  manager->Release();
  return found;
}

// Asks anew on each check, and a job that cannot be read counts as not there yet. A state the job
// passes through between two checks can be missed, so wait for states that last.
bool WaitForJobState(const std::string& aId, int aState, uint32_t aLimitMs) {
  return halvane::testing::RunEventsUntil(
      [&] {
        JobFacts facts;
        return ReadJob(aId, facts) && facts.mState == aState;
      },
      aLimitMs);
}

}  // namespace halvane::bits::testing
