// The heap graph as memory tools see it: a JS::ubi::Node is a referent pointer and the operation
// table of the referent's concrete type, so that heap census, snapshots and the debugger's memory
// queries can walk the GC heap without knowing cell layouts. Edges are found by tracing a cell's
// children; the root list's edges are the runtime's roots.
#ifndef JS_SRC_VM_UBINODE_H_
#define JS_SRC_VM_UBINODE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

struct JSContext;

namespace JS::ubi {

enum class CoarseType : uint32_t { Other = 0, Object = 1, Script = 2, String = 3, DOMNode = 4 };
// "Other", "Object", "Script", "String", "DOMNode"; "Unknown" for any other value.
const char* CoarseTypeToString(CoarseType aType);

using MallocSizeOf = size_t (*)(const void*);
class Node;
class EdgeRange;

// A stack frame of an allocation; no frame type exists until saved frames do.
struct StackFrame {
  const void* ops = nullptr;
  void* frame = nullptr;
};

// The operations of a concrete type, in slot order.
struct ConcreteOps {
  uint64_t (*identifier)(void* aPtr);
  bool (*isLive)(void* aPtr);
  CoarseType (*coarseType)(void* aPtr);
  const char16_t* (*typeName)(void* aPtr);
  size_t (*size)(void* aPtr, MallocSizeOf aMallocSizeOf);
  EdgeRange* (*edges)(void* aPtr, JSContext* aCx, bool aWantNames);
  JS::Zone* (*zone)(void* aPtr);
  void* (*compartment)(void* aPtr);
  void* (*realm)(void* aPtr);
  bool (*hasAllocationStack)(void* aPtr);
  StackFrame (*allocationStack)(void* aPtr);
  const char16_t* (*descriptiveTypeName)(void* aPtr);
  const char* (*objectClassName)(void* aPtr);
  const char* (*scriptFilename)(void* aPtr);
};

class Node {
 public:
  // The empty node.
  Node();
  // The node of a GC cell; an invalid kind stops the process.
  explicit Node(GCCellPtr aThing);
  // String, symbol, BigInt and object values give their cell's node; other values the empty node.
  static Node FromValue(const JS::Value& aValue);
  static Node ForOps(const ConcreteOps* aOps, void* aPtr) {
    Node n;
    n.mOps = aOps;
    n.mPtr = aPtr;
    return n;
  }

  explicit operator bool() const { return mPtr != nullptr; }
  bool operator==(const Node& aOther) const { return mOps == aOther.mOps && mPtr == aOther.mPtr; }
  void* ptr() const { return mPtr; }

  uint64_t identifier() const { return mOps->identifier(mPtr); }
  bool isLive() const { return mOps->isLive(mPtr); }
  CoarseType coarseType() const { return mOps->coarseType(mPtr); }
  const char16_t* typeName() const { return mOps->typeName(mPtr); }
  size_t size(MallocSizeOf aMallocSizeOf) const { return mOps->size(mPtr, aMallocSizeOf); }
  // Owned by the caller (delete); null on out of memory.
  EdgeRange* edges(JSContext* aCx, bool aWantNames) const {
    return mOps->edges(mPtr, aCx, aWantNames);
  }
  JS::Zone* zone() const { return mOps->zone(mPtr); }
  void* compartment() const { return mOps->compartment(mPtr); }
  void* realm() const { return mOps->realm(mPtr); }
  bool hasAllocationStack() const { return mOps->hasAllocationStack(mPtr); }
  StackFrame allocationStack() const { return mOps->allocationStack(mPtr); }
  const char16_t* descriptiveTypeName() const { return mOps->descriptiveTypeName(mPtr); }
  const char* objectClassName() const { return mOps->objectClassName(mPtr); }
  const char* scriptFilename() const { return mOps->scriptFilename(mPtr); }

 private:
  const ConcreteOps* mOps;
  void* mPtr;
};

// The embedding's node for an object of a DOM class: the hook constructs the node in aStorage
// itself. One hook per runtime (null: DOM objects get the ordinary object node).
using ConstructUbiNodeForDOMObject = void (*)(Node* aStorage, JSObject* aObject);
void SetConstructUbiNodeForDOMObjectCallback(JSContext* aCx, ConstructUbiNodeForDOMObject aHook);

// The class flag that marks the classes of DOM objects.
constexpr uint32_t kClassIsDOMJSClass = 1u << 4;

// What nodes ask the object model: whether an object's class has the DOM-class flag.
struct UbiNodeObjectHooks {
  bool (*isDOMClassObject)(JSObject* aObject);
};
halvane::Seam<UbiNodeObjectHooks>& UbiNodeObjectSeam();
const UbiNodeObjectHooks& GetUbiNodeObjectHooks();

// An edge: an owned UTF-16 name (null when names were not wanted) and the referent.
struct Edge {
  Edge() = default;
  Edge(char16_t* aName, const Node& aReferent) : name(aName), referent(aReferent) {}
  Edge(Edge&& aOther) noexcept : name(aOther.name), referent(aOther.referent) {
    aOther.name = nullptr;
  }
  Edge& operator=(Edge&& aOther) noexcept;
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;
  ~Edge();

  char16_t* name = nullptr;
  Node referent;
};
using EdgeVector = js::EngineVector<Edge, 8>;

class EdgeRange {
 public:
  virtual ~EdgeRange() = default;
  const Edge* front() const { return mFront; }
  bool empty() const { return !mFront; }
  virtual void popFront() = 0;

 protected:
  const Edge* mFront = nullptr;
};

// Owns its edges.
class SimpleEdgeRange : public EdgeRange {
 public:
  EdgeVector& edges() { return mEdges; }
  void settle() { mFront = mIndex < mEdges.Length() ? &mEdges[mIndex] : nullptr; }
  void popFront() override {
    ++mIndex;
    settle();
  }

 private:
  EdgeVector mEdges;
  uint64_t mIndex = 0;
};

// Borrows a vector of edges that outlives it.
class PreComputedEdgeRange : public EdgeRange {
 public:
  explicit PreComputedEdgeRange(const EdgeVector& aEdges) : mEdges(aEdges) { settle(); }
  void popFront() override {
    ++mIndex;
    settle();
  }

 private:
  void settle() { mFront = mIndex < mEdges.Length() ? &mEdges[mIndex] : nullptr; }
  const EdgeVector& mEdges;
  uint64_t mIndex = 0;
};

// The runtime's roots as the edges of one node.
class RootList {
 public:
  RootList(JSContext* aCx, bool aWantNames) : mCx(aCx), mWantNames(aWantNames) {}
  // Every runtime root; false on out of memory.
  [[nodiscard]] bool init();
  // One more root, named when aName is given; false on out of memory.
  [[nodiscard]] bool addRoot(const Node& aNode, const char16_t* aName = nullptr);
  bool inited() const { return mInited; }
  Node node() { return Node::ForOps(&kOps, this); }
  const EdgeVector& edges() const { return mEdges; }

 private:
  static const ConcreteOps kOps;
  JSContext* mCx;
  EdgeVector mEdges;
  bool mWantNames;
  bool mInited = false;
};

}  // namespace JS::ubi

#endif  // JS_SRC_VM_UBINODE_H_
