// Native test objects for the collector's tests: TestNode is a cycle-collected object with a list
// of owned children; every participant call and every destruction is written to a journal.
#ifndef KELCOM_CYCLE_COLLECTOR_TESTS_CYCLECOLLECTORTESTSUPPORT_H_
#define KELCOM_CYCLE_COLLECTOR_TESTS_CYCLECOLLECTORTESTSUPPORT_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"

namespace halvane::testing {

// Events in the order they happened, e.g. "root:a", "unlink:a", "unroot:a", "delete:a".
class Journal {
 public:
  void Add(const std::string& aEvent) { mEvents.push_back(aEvent); }
  const std::vector<std::string>& Events() const { return mEvents; }
  size_t Count(const std::string& aEvent) const;
  // Position of the first occurrence, or SIZE_MAX.
  size_t IndexOf(const std::string& aEvent) const;
  void Clear() { mEvents.clear(); }

 private:
  std::vector<std::string> mEvents;
};

class TestNode final : public bqISupports {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  TestNode(Journal* aJournal, std::string aName) : mJournal(aJournal), mName(std::move(aName)) {}

  void AddChild(TestNode* aChild) { mChildren.push_back(aChild); }
  // The children are released after the list is emptied: the last release may delete this node.
  void ClearChildren() {
    std::vector<RefPtr<TestNode>> doomed;
    doomed.swap(mChildren);
  }
  const std::string& Name() const { return mName; }
  bool IsInPurpleBuffer() const { return mRefCnt.IsInPurpleBuffer(); }
  // Runs during Traverse, Unlink or the destructor of this node, when set.
  std::function<void()> mOnTraverse;
  std::function<void()> mOnUnlink;
  std::function<void()> mOnDestroy;
  // A wrong count reported by Traverse when set (to provoke the collector's checks).
  std::optional<uint32_t> mReportedCount;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    constexpr Participant() : bqComponentCycleCollectionParticipant(0) {}
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override;
    void Root(void* aObject) override;
    void Unlink(void* aObject) override;
    void Unroot(void* aObject) override;
    const char* ClassName() override { return "TestNode"; }
    void DeleteCollectable(void* aObject) override;
  };
  static Participant sParticipant;

  static TestNode* FromCanonical(void* aObject) {
    return static_cast<TestNode*>(static_cast<bqISupports*>(aObject));
  }

 private:
  ~TestNode();

  Journal* mJournal;
  std::string mName;
  std::vector<RefPtr<TestNode>> mChildren;
};

// Marks the calling thread as the main thread, gives it a collector for the test and shuts the
// collector down (without collecting) at the end.
class ScopedCollector {
 public:
  explicit ScopedCollector(bool aAsMainThread = true);
  ~ScopedCollector();
  // Shuts down early; the destructor then does nothing.
  void Shutdown(bool aCollect);

 private:
  bool mAsMainThread;
  bool mRunning = true;
};

// A graph described as nodes "a".."z"/numbered, edges and the nodes held from outside.
struct GraphShape {
  const char* mName;
  uint32_t mNodeCount;
  std::vector<std::pair<uint32_t, uint32_t>> mEdges;
  std::vector<uint32_t> mHeld;
};

// Builds aShape as TestNodes (their only references are the edges and the held set) and returns
// the held references.
std::vector<RefPtr<TestNode>> BuildShape(Journal& aJournal, const GraphShape& aShape);

// Makes a garbage cycle whose Unlink makes the next one, aGenerations in all, so that every
// collection frees something until they are used up. The destructor breaks the cycles that no
// collection reached, so that nothing leaks.
class Spawner {
 public:
  Spawner(Journal* aJournal, uint32_t aGenerations);
  ~Spawner();
  // Generations made but not deleted.
  size_t Unreached() const;

 private:
  void Spawn();

  Journal* mJournal;
  uint32_t mLeft;
  std::vector<std::string> mNames;
  std::vector<TestNode*> mMade;
};

}  // namespace halvane::testing

#endif  // KELCOM_CYCLE_COLLECTOR_TESTS_CYCLECOLLECTORTESTSUPPORT_H_
