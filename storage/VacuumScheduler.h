// The vacuum scheduler ("@halvane/storage/vacuum;1", parent process only): on "idle-daily" it
// takes the participants of the category "vacuum-participant" in turn across days and starts an
// asynchronous vacuum of at most one database, skipping those vacuumed within 30 days
// ("storage.vacuum.last.<file name>") and remembering where the pass stopped
// ("storage.vacuum.last.index"). Main thread only.
#ifndef STORAGE_VACUUMSCHEDULER_H_
#define STORAGE_VACUUMSCHEDULER_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqIObserver.h"
#include "storage/hlvIStorage.h"

class CategoryCacheObserver;

namespace halvane::storage {

// The scheduler's neighbours that do not exist yet: the script bridge's automation flag, and the
// clock (tests fix it).
struct VacuumSchedulerHooks {
  // Whether the engine runs under automation; false until the script bridge exists.
  bool (*isInAutomation)();
  // Seconds since 1970.
  int32_t (*nowSeconds)();
};
halvane::Seam<VacuumSchedulerHooks>& VacuumSchedulerSeam();
inline const VacuumSchedulerHooks& GetVacuumSchedulerHooks() { return VacuumSchedulerSeam().Get(); }

class VacuumScheduler final : public bqIObserver {
 public:
  // The singleton with a new reference; null outside the parent process.
  static RefPtr<VacuumScheduler> GetOrCreate();
  // The component manager's constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  void collectParticipants(std::vector<RefPtr<hlvIStorageVacuumParticipant>>& aParticipants);
  // Replaces the category's services (tests); nullopt returns to the category.
  void SetParticipantsForTesting(
      std::optional<std::vector<RefPtr<hlvIStorageVacuumParticipant>>> aParticipants);

 private:
  VacuumScheduler() = default;
  ~VacuumScheduler();

  uint32_t mRefCnt = 0;
  RefPtr<CategoryCacheObserver> mParticipants;
  std::optional<std::vector<RefPtr<hlvIStorageVacuumParticipant>>> mTestParticipants;
};

}  // namespace halvane::storage

#endif  // STORAGE_VACUUMSCHEDULER_H_
