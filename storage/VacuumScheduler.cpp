/*
 * Starts at most one background vacuum for each idle-daily notification. Observe gathers the
 * participants, begins at the remembered index and makes a VacuumJob for one after another until a
 * start() succeeds, then stores the index it reached. The job gets its result later in Complete,
 * which records the time of a success and tells the observers and the participant that the vacuum
 * ended. The scheduler is a reference-counted singleton behind a raw pointer; the preferences
 * carry its progress from day to day.
 */
#include "storage/VacuumScheduler.h"

#include <string.h>

#include <string>

#include "kelcom/components/CategoryCache.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane::storage {

namespace {

LazyLogModuleHandle sStorageLog("hlvStorage");

const char kParticipantCategory[] = "vacuum-participant";
const char kIndexPref[] = "storage.vacuum.last.index";
const char kLastPrefPrefix[] = "storage.vacuum.last.";
// Less than 30 days of 86,400 seconds ago: too recent.
constexpr int32_t kVacuumIntervalSeconds = 30 * 86400;

bool NotInAutomation() { return false; }
int32_t NowFromClock() { return int32_t(KT_Now() / 1000000); }

// Constant-initialised, so the default hooks are in place before any dynamic initialiser runs.
constinit halvane::Seam<VacuumSchedulerHooks> sVacuumSchedulerSeam({
    .isInAutomation = NotInAutomation,
    .nowSeconds = NowFromClock,
});

// Holds no reference; the last release clears it.
VacuumScheduler* sScheduler = nullptr;

// The topic's data is the database name in UTF-16. Without an observer service, or when the
// conversion fails, the notification is dropped and the vacuum goes on.
void Notify(bqIObserverService* aObservers, const char* aTopic, const bqCString& aName) {
  if (!aObservers) {
    return;
  }
  bqString data;
  if (!AppendUtf8AsUtf16(data, aName.BeginReading(), aName.Length(), 0)) {
    return;
  }
  (void)aObservers->NotifyObservers(nullptr, aTopic, data.get());  // observers answer for themselves
}

// Accepts the powers of two from 512 to 65536, the page sizes SQLite allows. For 1000 the loop
// passes 512 and 1024 without a match and ends false; 0 and negative sizes fail the same way.
bool PageSizeIsValid(int32_t aSize) {
  for (int32_t size = 512; size <= 65536; size *= 2) {
    if (aSize == size) return true;
  }
  return false;
}

class VacuumJob final : public hlvIStorageCompletionCallback {
  // Main thread only: the connection reports completion on its opener thread.
  BQ_DECL_ISUPPORTS
 public:
  explicit VacuumJob(hlvIStorageVacuumParticipant* aParticipant) : mParticipant(aParticipant) {}

  // True means that a vacuum is under way and the pass must stop; false lets Observe try the next
  // participant. The cheap refusals come first, so the participant is asked only when its database
  // has a file and is due.
  bool start() {
    RefPtr<hlvIStorageAsyncConnection> connection;
    if (BQ_FAILED(mParticipant->GetDatabaseConnection(getter_AddRefs(connection))) ||
        !connection) {
      return false;
    }
    mConnection = connection;
    mObservers = services::GetObserverServiceInstance();
    const bool automation = GetVacuumSchedulerHooks().isInAutomation();
    RefPtr<bqIFile> file;
    if (BQ_FAILED(mConnection->GetDatabaseFile(getter_AddRefs(file))) || !file) {
      if (automation) {
        Notify(mObservers, "vacuum-skip", bqCString(":memory:"));
      }
      return false;
    }
    bqString leaf;
    if (BQ_FAILED(file->GetLeafName(leaf))) {
      return false;
    }
    if (!AppendUtf16AsUtf8(mName, leaf.BeginReading(), leaf.Length(), 0)) {
      return false;
    }
    const int32_t now = GetVacuumSchedulerHooks().nowSeconds();
    int32_t last = 0;
    // Without a stored time the database counts as due. With last = 1700000000, a now of
    // 1702591999 is 2591999 seconds later and skips, while 1702592000 reaches the full 2592000 and
    // goes on. The subtraction is done in 64 bits so that it cannot overflow.
    if (BQ_SUCCEEDED(Preferences::GetIntInto(prefName().c_str(), &last)) &&
        int64_t(now) - last < kVacuumIntervalSeconds) {
      if (automation) {
        Notify(mObservers, "vacuum-skip", mName);
      }
      return false;
    }
    bool granted = false;
    if (BQ_FAILED(mParticipant->OnBeginVacuum(&granted))) {
      return false;
    }
    if (!granted) {
      if (automation) {
        Notify(mObservers, "vacuum-skip", mName);
      }
      return false;
    }
    int32_t pageSize = 0;
    // Once the participant has agreed, it must also hear OnEndVacuum, so a failed query or a bad
    // value here falls back to a default instead of returning.
    if (BQ_FAILED(mParticipant->GetExpectedDatabasePageSize(&pageSize)) ||
        !PageSizeIsValid(pageSize)) {
      pageSize = 0;
    }
    bool incremental = false;
    if (BQ_FAILED(mParticipant->GetUseIncrementalVacuum(&incremental))) {
      incremental = false;
    }
    Notify(mObservers, "vacuum-begin", mName);
    const bqresult rv = mConnection->AsyncVacuum(this, incremental, pageSize);
    if (BQ_FAILED(rv)) {
      (void)Complete(rv, nullptr);  // reports the failure like a finished one
      return false;
    }
    return true;
  }

  // Also called directly by start() when the vacuum cannot be launched. A failure leaves the
  // stored time alone, so the database stays due for a later pass.
  bqresult Complete(bqresult aStatus, bqISupports*) override {
    if (BQ_FAILED(aStatus)) {
      bqCString name;
      ResultCodeToName(aStatus, name);
      HLV_LOG(sStorageLog, LogLevel::Error, "Vacuum failed on '%s' with error %s - code %X",
              mName.get(), name.get(), uint32_t(aStatus));
      notifyEnd(false);
      return BQ_OK;
    }
    // A preference that cannot be written only means the database comes up again sooner.
    (void)Preferences::SetIntValue(prefName().c_str(), GetVacuumSchedulerHooks().nowSeconds());
    // Comes after the time is stored, so whoever reacts to the end already finds the new value.
    notifyEnd(true);
    return BQ_OK;
  }

 private:
  ~VacuumJob() = default;

  std::string prefName() const {
    return std::string(kLastPrefPrefix) + std::string(mName.BeginReading(), mName.Length());
  }
  void notifyEnd(bool aSucceeded) {
    Notify(mObservers, "vacuum-end", mName);
    (void)mParticipant->OnEndVacuum(aSucceeded);  // the participant's own business
  }

  RefPtr<hlvIStorageVacuumParticipant> mParticipant;
  bqCString mName;
  RefPtr<hlvIStorageAsyncConnection> mConnection;
  bqCOMPtr<bqIObserverService> mObservers;
};
BQ_IMPL_ISUPPORTS(VacuumJob, hlvIStorageCompletionCallback)

}  // namespace

halvane::Seam<VacuumSchedulerHooks>& VacuumSchedulerSeam() { return sVacuumSchedulerSeam; }

RefPtr<VacuumScheduler> VacuumScheduler::GetOrCreate() {
  if (!VRE_IsParentProcess()) {
    return nullptr;
  }
  if (!sScheduler) {
    // The count starts at zero; the RefPtr returned below takes the first reference.
    sScheduler = new VacuumScheduler();
  }
  return RefPtr<VacuumScheduler>(sScheduler);
}

bqresult VacuumScheduler::Create(const bqIID& aIID, void** aResult) {
  RefPtr<VacuumScheduler> scheduler = GetOrCreate();
  if (!scheduler) {
    *aResult = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // QueryInterface adds the caller's reference. If it refuses the interface and nobody else holds
  // the scheduler, the local reference is the last and deletes it on return.
  return scheduler->QueryInterface(aIID, aResult);
}

VacuumScheduler::~VacuumScheduler() {
  if (sScheduler == this) {
    sScheduler = nullptr;
  }
  // The cache object is reference-counted itself and may outlive its owner, so it is told that the
  // owner is going.
  if (mParticipants) {
    mParticipants->ListenerDied();
  }
}

bqresult VacuumScheduler::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIObserver::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIObserver*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t VacuumScheduler::AddRef() { return ++mRefCnt; }

uint32_t VacuumScheduler::Release() {
  if (--mRefCnt == 0) {
    delete this;
    return 0;
  }
  return mRefCnt;
}

void VacuumScheduler::SetParticipantsForTesting(
    std::optional<std::vector<RefPtr<hlvIStorageVacuumParticipant>>> aParticipants) {
  mTestParticipants = std::move(aParticipants);
}

void VacuumScheduler::collectParticipants(
    std::vector<RefPtr<hlvIStorageVacuumParticipant>>& aParticipants) {
  aParticipants.clear();
  // A test list that is set but empty still replaces the category.
  if (mTestParticipants) {
    aParticipants = *mTestParticipants;
    return;
  }
  if (!mParticipants) {
    return;
  }
  for (auto iter = mParticipants->GetHash().Iter(); !iter.Done(); iter.Next()) {
    RefPtr<hlvIStorageVacuumParticipant> participant;
    if (BQ_SUCCEEDED(CallQueryInterface(iter.Data().get(), getter_AddRefs(participant)))) {
      aParticipants.push_back(participant);
    }
  }
}

bqresult VacuumScheduler::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (strcmp(aTopic, "idle-daily") != 0) {
    return BQ_OK;
  }
  // Made on the first idle-daily; until then collectParticipants finds nothing in the category.
  if (!mParticipants) {
    mParticipants = new CategoryCacheObserver(kParticipantCategory);
  }
  std::vector<RefPtr<hlvIStorageVacuumParticipant>> participants;
  collectParticipants(participants);
  int32_t index = 0;
  if (BQ_FAILED(Preferences::GetIntInto(kIndexPref, &index)) || index < 0 ||
      size_t(index) >= participants.size()) {
    index = 0;
  }
  // With three participants and index 1, a job started at 1 stores 1; the next pass tries 1 again,
  // skips it as recent and moves on to 2. If none starts, 3 is stored, which is out of range and
  // sends the next pass back to 0.
  size_t i = size_t(index);
  for (; i < participants.size(); ++i) {
    RefPtr<VacuumJob> job = new VacuumJob(participants[i]);
    if (job->start()) {
      break;
    }
  }
  (void)Preferences::SetIntValue(kIndexPref, int32_t(i));  // unwritten, the pass starts over
  return BQ_OK;
}

}  // namespace halvane::storage
