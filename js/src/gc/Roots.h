// Roots: stack-rooted things (Rooted, newest first per kind) and persistent roots of the runtime
// (PersistentRooted, a circular list per kind), with the embedding's black and gray root tracers.
// The marker traces them as "exact-<kind>" and "persistent-<kind>" edges. Rooted lives on the
// stack of the runtime's thread; PersistentRooted may live anywhere but is used on that thread.
#ifndef JS_SRC_GC_ROOTS_H_
#define JS_SRC_GC_ROOTS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Value.h"

struct JSRuntime;

namespace js {

class Tracer;

namespace gc {
struct Cell;
class SliceBudget;
}  // namespace gc

enum class RootKind : uint8_t {
  BaseShape = 0,
  JitCode = 1,
  Scope = 2,
  Object = 3,
  Script = 4,
  Shape = 5,
  String = 6,
  Symbol = 7,
  BigInt = 8,
  RegExpShared = 9,
  GetterSetter = 10,
  PropMap = 11,
  Id = 12,
  Value = 13,
  Traceable = 14,
  Limit = 15,
};
constexpr size_t kRootKindCount = size_t(RootKind::Limit);

// A thing with its own trace operation (root kind Traceable).
class TraceableRoot {
 public:
  virtual void trace(Tracer* aTrc, const char* aName) = 0;
  virtual ~TraceableRoot() = default;
};

class PersistentRootedBase;
struct StackRoot;

// An element of a circular doubly linked list; a fresh element links to itself.
class PersistentRootedBase {
 public:
  PersistentRootedBase() = default;
  virtual ~PersistentRootedBase() { unlink(); }
  PersistentRootedBase(const PersistentRootedBase&) = delete;
  PersistentRootedBase& operator=(const PersistentRootedBase&) = delete;
  bool isInList() const { return mNext != this; }
  void unlink() {
    mPrev->mNext = mNext;
    mNext->mPrev = mPrev;
    mNext = mPrev = this;
  }
  // Adds the element before the list's sentinel; stops when it is already in a list.
  void insertBefore(PersistentRootedBase* aSentinel);
  PersistentRootedBase* next() const { return mNext; }
  virtual void* thingAddress() { return nullptr; }
  // Empties the rooted thing (runtime destruction).
  virtual void clear() {}

 private:
  PersistentRootedBase* mNext = this;
  PersistentRootedBase* mPrev = this;
};

// Stack roots of a runtime, and its persistent roots (sentinels of circular lists).
struct RootLists {
  RootLists();
  ~RootLists();
  RootLists(const RootLists&) = delete;
  RootLists& operator=(const RootLists&) = delete;

  // Stack roots: each element points at the previous one; the head is the newest.
  StackRoot* stack[kRootKindCount] = {};
  PersistentRootedBase persistent[kRootKindCount];
  // Embedding tracers: black ones in registration order, at most one gray one, which answers
  // whether it finished within the budget.
  struct BlackTracer {
    void (*op)(Tracer* aTrc, void* aData);
    void* data;
  };
  EngineVector<BlackTracer, 2> blackTracers;
  bool (*grayTracer)(Tracer* aTrc, gc::SliceBudget& aBudget, void* aData) = nullptr;
  void* grayTracerData = nullptr;
};

struct StackRoot {
  StackRoot** head;
  StackRoot* previous;
  void* thing;  // address of the rooted pointer, value, or TraceableRoot
};

RootLists& RuntimeRoots(JSRuntime* aRuntime);

template <typename T>
struct RootKindOf;
template <>
struct RootKindOf<JS::Value> {
  static constexpr RootKind value = RootKind::Value;
};

// A stack root of kind aKind holding a pointer or a value.
template <typename T>
class Rooted {
 public:
  Rooted(JSRuntime* aRuntime, RootKind aKind, T aInitial = T()) : mThing(aInitial) {
    StackRoot** head = &RuntimeRoots(aRuntime).stack[size_t(aKind)];
    mLink = {head, *head, &mThing};
    *head = &mLink;
  }
  ~Rooted() { *mLink.head = mLink.previous; }
  Rooted(const Rooted&) = delete;
  Rooted& operator=(const Rooted&) = delete;
  T& get() { return mThing; }
  void set(T aThing) { mThing = aThing; }

 private:
  StackRoot mLink;
  T mThing;
};

template <typename T>
class PersistentRooted : public PersistentRootedBase {
 public:
  PersistentRooted() = default;
  PersistentRooted(JSRuntime* aRuntime, RootKind aKind, T aInitial = T()) : mThing(aInitial) {
    init(aRuntime, aKind);
  }
  void init(JSRuntime* aRuntime, RootKind aKind);
  T& get() { return mThing; }
  void set(T aThing) { mThing = aThing; }
  void* thingAddress() override { return &mThing; }
  void clear() override { mThing = T(); }

 private:
  T mThing = T();
};

// Appends aElement to the runtime's persistent list of aKind.
void RegisterPersistentRoot(JSRuntime* aRuntime, RootKind aKind, PersistentRootedBase* aElement);

template <typename T>
void PersistentRooted<T>::init(JSRuntime* aRuntime, RootKind aKind) {
  RegisterPersistentRoot(aRuntime, aKind, this);
}

// The stack and persistent lists in kind order, then rooted containers and black root tracers.
void TraceRuntimeRoots(Tracer* aTrc, JSRuntime* aRuntime);
void ClearPersistentRoots(JSRuntime* aRuntime);
[[nodiscard]] bool AddBlackRootTracer(JSRuntime* aRuntime, void (*aOp)(Tracer*, void*), void* aData);
// Removes the first tracer added with both aOp and aData.
void RemoveBlackRootTracer(JSRuntime* aRuntime, void (*aOp)(Tracer*, void*), void* aData);
void SetGrayRootTracer(JSRuntime* aRuntime, bool (*aOp)(Tracer*, gc::SliceBudget&, void*),
                       void* aData);

}  // namespace js

#endif  // JS_SRC_GC_ROOTS_H_
