/*
 * Implements the journal, the test node and the graph builders for the collector's tests. The
 * collector reaches a TestNode through its participant, whose traverse, root, unlink and unroot
 * calls are journaled before their work is done, so a test can read back the order of events.
 * Nodes hold a raw journal pointer and write to it when they die, so a journal must outlive its
 * nodes and the collector that may still delete them.
 */
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"

#include <stdint.h>

#include "kelcom/cycle-collector/CollectorInternals.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::testing {

size_t Journal::Count(const std::string& aEvent) const {
  size_t count = 0;
  for (const std::string& event : mEvents) {
    count += event == aEvent;
  }
  return count;
}

size_t Journal::IndexOf(const std::string& aEvent) const {
  for (size_t i = 0; i < mEvents.size(); ++i) {
    if (mEvents[i] == aEvent) {
      return i;
    }
  }
  return SIZE_MAX;
}

TestNode::Participant TestNode::sParticipant;

BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(TestNode, TestNode::sParticipant, bqISupports)

TestNode::~TestNode() {
  // The hook runs ahead of the journal entry, so from inside it the deletion is not yet counted.
  if (mOnDestroy) {
    mOnDestroy();
  }
  mJournal->Add("delete:" + mName);
}

bqresult TestNode::Participant::Traverse(void* aObject, CCTraversalCallback& aCallback) {
  TestNode* node = FromCanonical(aObject);
  node->mJournal->Add("traverse:" + node->mName);
  if (node->mOnTraverse) {
    node->mOnTraverse();
  }
  aCallback.DescribeCountedNode(
      node->mReportedCount.value_or(uint32_t(node->mRefCnt.get())), "TestNode");
  for (const RefPtr<TestNode>& child : node->mChildren) {
    CycleCollectionNoteChild(aCallback, child.get(), "mChildren", CycleCollectionEdgeNameArrayFlag);
  }
  return BQ_OK;
}

void TestNode::Participant::Root(void* aObject) {
  FromCanonical(aObject)->mJournal->Add("root:" + FromCanonical(aObject)->mName);
  bqComponentCycleCollectionParticipant::Root(aObject);
}

void TestNode::Participant::Unlink(void* aObject) {
  TestNode* node = FromCanonical(aObject);
  node->mJournal->Add("unlink:" + node->mName);
  if (node->mOnUnlink) {
    node->mOnUnlink();
  }
  node->mChildren.clear();
}

void TestNode::Participant::Unroot(void* aObject) {
  FromCanonical(aObject)->mJournal->Add("unroot:" + FromCanonical(aObject)->mName);
  bqComponentCycleCollectionParticipant::Unroot(aObject);
}

void TestNode::Participant::DeleteCollectable(void* aObject) { delete FromCanonical(aObject); }

ScopedCollector::ScopedCollector(bool aAsMainThread) : mAsMainThread(aAsMainThread) {
  if (aAsMainThread) {
    MarkCurrentThreadAsMain();
    cyclecollector::testing::EnableMainThreadSuspectArray();
  }
  (void)bqCycleCollector_init();  // always true
  bqCycleCollector_startThread();
}

ScopedCollector::~ScopedCollector() {
  if (mRunning) {
    Shutdown(false);
  }
}

void ScopedCollector::Shutdown(bool aCollect) {
  mRunning = false;
  bqCycleCollector_shutdown(aCollect);
  if (mAsMainThread) {
    detail::UnmarkCurrentThreadAsMain();
  }
}

// The local list holds a reference to each node while the edges are added; when it goes on return,
// edges and held set remain. Two nodes with edges 0-1 and 1-0 and nothing held give an empty
// result and a garbage cycle. Indexes are not checked and must lie below mNodeCount.
std::vector<RefPtr<TestNode>> BuildShape(Journal& aJournal, const GraphShape& aShape) {
  std::vector<RefPtr<TestNode>> nodes;
  for (uint32_t i = 0; i < aShape.mNodeCount; ++i) {
    nodes.push_back(new TestNode(&aJournal, std::to_string(i)));
  }
  for (auto [from, to] : aShape.mEdges) {
    nodes[from]->AddChild(nodes[to].get());
  }
  std::vector<RefPtr<TestNode>> held;
  for (uint32_t index : aShape.mHeld) {
    held.push_back(nodes[index]);
  }
  return held;
}

Spawner::Spawner(Journal* aJournal, uint32_t aGenerations)
    : mJournal(aJournal), mLeft(aGenerations) {
  Spawn();
}

Spawner::~Spawner() {
  for (size_t i = 0; i < mMade.size(); ++i) {
    // mMade holds raw pointers, so the journal is asked first: a node with a delete entry is gone.
    // The journal must therefore not be cleared while the spawner lives.
    if (mJournal->Count("delete:" + mNames[i]) == 0) {
      mMade[i]->mOnUnlink = nullptr;
      mMade[i]->ClearChildren();
    }
  }
}

// Generations not yet made count too. Of ten, after five collections gen9 to gen5 are deleted,
// gen4 exists and mLeft is 4, which gives 5.
size_t Spawner::Unreached() const {
  size_t count = 0;
  for (const std::string& name : mNames) {
    count += mJournal->Count("delete:" + name) == 0;
  }
  return count + mLeft;
}

void Spawner::Spawn() {
  if (mLeft == 0) {
    return;
  }
  --mLeft;
  RefPtr<TestNode> node = new TestNode(mJournal, "gen" + std::to_string(mLeft));
  // The reference to itself keeps the node alive as garbage once the local one goes.
  node->AddChild(node);
  node->mOnUnlink = [this] { Spawn(); };
  mNames.push_back(node->Name());
  mMade.push_back(node);
}

}  // namespace halvane::testing
