// The observer service object behind bqIObserverService: one per process, main thread only. The
// component-model shutdown reaches the concrete class through a query for its class ID to call
// Shutdown; it is also a weakly registered memory reporter of the references it holds.
#ifndef KELCOM_SERVICES_BQOBSERVERSERVICE_H_
#define KELCOM_SERVICES_BQOBSERVERSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqIObserverService.h"

namespace halvane::detail {

// One registration: the observer itself, or (when held weakly) its weak-reference object.
struct ObserverSlot {
  RefPtr<bqISupports> mPointer;
  bool mIsWeak = false;
};

// A topic's entry: a private copy of the topic and its registrations, oldest first.
class bqTopicObservers {
 public:
  using KeyType = const char*;
  using KeyTypePointer = const char*;

  explicit bqTopicObservers(const char* aTopic);
  bqTopicObservers(bqTopicObservers&& aOther);
  ~bqTopicObservers();

  const char* GetKey() const { return mTopic; }
  bool KeyEquals(const char* aTopic) const;
  static const char* KeyToPointer(const char* aTopic) { return aTopic; }
  static uint32_t HashKey(const char* aTopic);

  char* mTopic;
  bqTArray<ObserverSlot> mObservers;
};

}  // namespace halvane::detail

class bqObserverService final : public bqIObserverService, public bqIMemoryReporter {
  BQ_DECL_ISUPPORTS

 public:
  // The class ID; a query for it answers the concrete object.
  BQ_DECLARE_STATIC_IID(
      {0xd07f5195, 0xe3d1, 0x11d2, {0x8a, 0xcd, 0x00, 0x10, 0x5a, 0x1b, 0x88, 0x60}})

  // A topic with more registrations than this is reported as a suspect.
  static constexpr uint32_t kSuspectReferentCount = 100;

  // The component constructor: a new service queried for aIID.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult AddObserver(bqIObserver* aObserver, const char* aTopic, bool aOwnsWeak) override;
  bqresult RemoveObserver(bqIObserver* aObserver, const char* aTopic) override;
  bqresult NotifyObservers(bqISupports* aSubject, const char* aTopic,
                           const char16_t* aData) override;
  bool HasObserversForTopic(const char* aTopic) override;
  bqresult EnumerateObservers(const char* aTopic, bqISimpleEnumerator** aResult) override;
  bqresult UnmarkObserverScriptWrappers() override;

  // Drops every registration; afterwards the operations answer BQ_ERROR_ILLEGAL_DURING_SHUTDOWN.
  void Shutdown();
  bool IsShutDown() const { return mShuttingDown; }

  // Notifies now when scripts may run, else from a script runner once they may.
  static void NotifyWhenSafeForScript(bqIObserverService* aService, bqISupports* aSubject,
                                      const char* aTopic, const char16_t* aData);

  // The memory reports: suspect topics, then the strong, weak-alive and weak-dead totals.
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;
  // Registers the reporter face weakly with the memory reporter manager.
  void RegisterReporter();

 private:
  bqObserverService();
  ~bqObserverService();

  bqresult CheckUsable(const void* aRequired) const;
  // The live observers of a topic, newest first; dead weak registrations are pruned on the way.
  void LiveSnapshot(halvane::detail::bqTopicObservers* aEntry,
                    bqTArray<bqCOMPtr<bqIObserver>>* aResult);
  bool IsRefusedInThisProcess(const char* aTopic);

  bool mShuttingDown = false;
  bqTHashtable<halvane::detail::bqTopicObservers> mTopics;
};

namespace halvane::services {

// The component-model shutdown's step after the thread-shutdown phase: shuts the process's
// service down; GetObserverServiceInstance answers null from then on.
void ShutdownObserverService();

namespace detail {
// Drops the process's service (shutting it down) so that the next lookup makes a fresh one.
void ResetObserverServiceForTesting();
// Forgets the cached process type, so that the next AddObserver reads it again.
void ResetProcessTypeCacheForTesting();
}  // namespace detail

}  // namespace halvane::services

#endif  // KELCOM_SERVICES_BQOBSERVERSERVICE_H_
