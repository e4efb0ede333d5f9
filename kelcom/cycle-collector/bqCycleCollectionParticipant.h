// What a collectable class tells the cycle collector about its instances. Every cycle-collected
// class has one static participant; the collector passes the object to each operation. During
// graph building the collector hands a CCTraversalCallback to Traverse, which describes the node
// and notes every counted outgoing reference; garbage is then rooted, unlinked and unrooted, and
// objects whose count reached zero are deleted through DeleteCollectable.
//
// Component-model objects answer two internal queries of QueryInterface: the participant
// interface (the static participant, no reference taken) and the cycle-collection identity (the
// canonical bqISupports, no reference taken); BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT
// writes both. Everything here is used on the thread that owns the object.
//
// This header has no out-of-line code, so low families (arrays, variants) use it without linking
// the collector.
#ifndef KELCOM_CYCLE_COLLECTOR_BQCYCLECOLLECTIONPARTICIPANT_H_
#define KELCOM_CYCLE_COLLECTOR_BQCYCLECOLLECTIONPARTICIPANT_H_

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kelcom/containers/bqISupportsImpl.h"

class CCTraversalCallback;
class JSMemberTracer;

// A pointer to a script-engine heap cell with its trace kind. The collector never looks inside;
// the runtime (CycleCollectedJSRuntime.h) answers every question about it.
struct GCCellPtr {
  void* mCell = nullptr;
  uint32_t mKind = 0;
  explicit operator bool() const { return mCell != nullptr; }
};

class bqCycleCollectionParticipant {
 public:
  // Flags byte: the three skip tests are consulted only with kMightSkip; with
  // kTraverseShouldTrace the collector also calls Trace after Traverse.
  static constexpr uint8_t kMightSkip = 1;
  static constexpr uint8_t kTraverseShouldTrace = 2;
  // Bits 2 and 3: 1 when every script thing the holder keeps lives in one zone (the script
  // runtime then files the holder under that zone).
  static constexpr uint8_t kSingleZoneHolder = 4;

  constexpr explicit bqCycleCollectionParticipant(uint8_t aFlags = 0) : mFlags(aFlags) {}

  virtual bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) = 0;
  // Pins a garbage object before unlinking.
  virtual void Root(void* aObject) = 0;
  // Drops the object's outgoing references.
  virtual void Unlink(void* aObject) = 0;
  virtual void Unroot(void* aObject) = 0;
  virtual const char* ClassName() = 0;
  // Reports every script member to aTracer; objects without script members report nothing.
  virtual void Trace(void* aObject, const JSMemberTracer& aTracer, void* aClosure) {
    (void)aObject;
    (void)aTracer;
    (void)aClosure;
  }
  // Deletes an object whose count reached zero.
  virtual void DeleteCollectable(void* aObject) = 0;
  // The object is known to be alive or unable to be part of a cycle (forget-skippable).
  virtual bool CanSkipSuspect(void* aObject, bool aRemovingAllowed) {
    (void)aObject;
    (void)aRemovingAllowed;
    return false;
  }
  // Leave a purple object out of the graph's roots.
  virtual bool CanSkipRoot(void* aObject) {
    (void)aObject;
    return false;
  }
  // Do not add this child to the graph.
  virtual bool CanSkipChild(void* aObject) {
    (void)aObject;
    return false;
  }

  bool MightSkip() const { return mFlags & kMightSkip; }
  bool TraverseShouldTrace() const { return mFlags & kTraverseShouldTrace; }
  bool IsSingleZoneHolder() const { return ((mFlags >> 2) & 3) == 1; }
  // The skip tests as the collector asks them: false unless the class may skip at all.
  bool ShouldSkipSuspect(void* aObject, bool aRemovingAllowed) {
    return MightSkip() && CanSkipSuspect(aObject, aRemovingAllowed);
  }
  bool ShouldSkipRoot(void* aObject) { return MightSkip() && CanSkipRoot(aObject); }
  bool ShouldSkipChild(void* aObject) { return MightSkip() && CanSkipChild(aObject); }

 protected:
  ~bqCycleCollectionParticipant() = default;

 private:
  uint8_t mFlags;
};

using CCParticipant = bqCycleCollectionParticipant;

// The participant base of component-model classes: Root and Unroot are the object's own AddRef
// and Release (the object is its canonical bqISupports).
class bqComponentCycleCollectionParticipant : public bqCycleCollectionParticipant {
 public:
  using bqCycleCollectionParticipant::bqCycleCollectionParticipant;
  void Root(void* aObject) override { static_cast<bqISupports*>(aObject)->AddRef(); }
  void Unroot(void* aObject) override { static_cast<bqISupports*>(aObject)->Release(); }

 protected:
  ~bqComponentCycleCollectionParticipant() = default;
};

// The interface participants report to. Flags: kWantDebugInfo (edge names are wanted),
// kWantAllTraces (nothing may be skipped).
class CCTraversalCallback {
 public:
  static constexpr uint32_t kWantDebugInfo = 1;
  static constexpr uint32_t kWantAllTraces = 2;

  virtual void DescribeCountedNode(uint32_t aRefCount, const char* aObjName) = 0;
  virtual void DescribeGCThingNode(bool aIsMarked, const char* aObjName,
                                   uint64_t aCompartmentAddress) = 0;
  virtual void NoteComponentChild(bqISupports* aChild) = 0;
  virtual void NoteScriptChild(GCCellPtr aChild) = 0;
  virtual void NoteParticipantChild(void* aChild, bqCycleCollectionParticipant* aParticipant) = 0;
  virtual void NoteWeakMapRecord(void* aKey, void* aValue,
                                 bqCycleCollectionParticipant* aValueParticipant) = 0;
  virtual void SetNextEdgeName(const char* aName) = 0;

  bool WantDebugInfo() const { return mFlags & kWantDebugInfo; }
  bool WantAllTraces() const { return mFlags & kWantAllTraces; }

 protected:
  ~CCTraversalCallback() = default;
  uint32_t mFlags = 0;
};

// The interface through which the script runtime adds graph roots.
class CCRootCallback {
 public:
  virtual void NoteComponentRoot(bqISupports* aRoot, bqCycleCollectionParticipant* aPart) = 0;
  virtual void NoteScriptRoot(GCCellPtr aRoot) = 0;
  virtual void NoteParticipantRoot(void* aRoot, bqCycleCollectionParticipant* aPart) = 0;
  virtual void NoteWeakMapRecord(GCCellPtr aMap, GCCellPtr aKey, void* aKeyDelegate,
                                 GCCellPtr aValue) = 0;

  bool WantAllTraces() const { return mWantAllTraces; }

 protected:
  ~CCRootCallback() = default;
  bool mWantAllTraces = false;
};

// Passed to Trace: one operation per kind of script member. The members are the script
// engine's handles; the collector's own tracers forward them as GCCellPtrs.
class JSMemberTracer {
 public:
  virtual void TraceFunction(void* const* aFunction, const char* aName, void* aClosure) const = 0;
  virtual void TraceScript(void* const* aScript, const char* aName, void* aClosure) const = 0;
  virtual void TraceString(void* const* aString, const char* aName, void* aClosure) const = 0;
  // A pointer whose low three bits are flags.
  virtual void TraceTenuredObject(const uintptr_t* aObject, const char* aName,
                                  void* aClosure) const = 0;
  virtual void TraceWrapperCache(void* const* aWrapper, const char* aName,
                                 void* aClosure) const = 0;
  virtual void TraceObject(void* const* aObject, const char* aName, void* aClosure) const = 0;
  virtual void TracePropertyId(const GCCellPtr* aId, const char* aName, void* aClosure) const = 0;
  virtual void TraceValue(const GCCellPtr* aValue, const char* aName, void* aClosure) const = 0;

 protected:
  ~JSMemberTracer() = default;
};

// The two internal queries. Their IDs differ only in the last byte.
struct bqCycleCollectionISupports {
  static constexpr bqIID kIID = {
      0xc61eac14, 0x5f7a, 0x4481, {0x96, 0x5e, 0x7e, 0xaa, 0x6e, 0xff, 0xa8, 0x5f}};
};
struct bqCycleCollectionParticipantQuery {
  static constexpr bqIID kIID = {
      0xc61eac14, 0x5f7a, 0x4481, {0x96, 0x5e, 0x7e, 0xaa, 0x6e, 0xff, 0xa8, 0x5e}};
};

// The canonical identity of a component-model object, or null when it is not cycle-collected.
inline bqISupports* CycleCollectionIdentity(bqISupports* aObject) {
  if (!aObject) {
    return nullptr;
  }
  void* identity = nullptr;
  if (BQ_FAILED(aObject->QueryInterface(bqCycleCollectionISupports::kIID, &identity))) {
    return nullptr;
  }
  return static_cast<bqISupports*>(identity);
}

// The participant of a canonical identity, or null.
inline bqCycleCollectionParticipant* CycleCollectionParticipantOf(bqISupports* aIdentity) {
  if (!aIdentity) {
    return nullptr;
  }
  void* participant = nullptr;
  if (BQ_FAILED(aIdentity->QueryInterface(bqCycleCollectionParticipantQuery::kIID, &participant))) {
    return nullptr;
  }
  return static_cast<bqCycleCollectionParticipant*>(participant);
}

// Names the next edge: the member name, followed by "[i]" for an array member. Traverse code calls
// it before each child only when the callback wants debug information.
constexpr uint32_t CycleCollectionEdgeNameArrayFlag = 1;
inline void NoteCycleCollectionEdgeName(CCTraversalCallback& aCallback, const char* aName,
                                        uint32_t aFlags = 0) {
  char name[64];
  if (aFlags & CycleCollectionEdgeNameArrayFlag) {
    snprintf(name, sizeof(name), "%s[i]", aName);
  } else {
    snprintf(name, sizeof(name), "%s", aName);
  }
  aCallback.SetNextEdgeName(name);
}

// Notes one component child under a member name.
inline void CycleCollectionNoteChild(CCTraversalCallback& aCallback, bqISupports* aChild,
                                     const char* aName, uint32_t aFlags = 0) {
  if (aCallback.WantDebugInfo()) {
    NoteCycleCollectionEdgeName(aCallback, aName, aFlags);
  }
  aCallback.NoteComponentChild(aChild);
}

// QueryInterface, AddRef and Release of a cycle-collected class whose participant is aParticipant
// (an object of a bqCycleCollectionParticipant subclass). The class's first listed interface is its
// canonical bqISupports. Release never frees: the collector deletes at zero.
#define BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(Class, aParticipant, First, ...) \
  bqresult Class::QueryInterface(const bqIID& aIID, void** aResult) {                        \
    if (memcmp(&aIID, &bqCycleCollectionParticipantQuery::kIID, sizeof(bqIID)) == 0) {      \
      *aResult = static_cast<bqCycleCollectionParticipant*>(&(aParticipant));               \
      return BQ_OK;                                                                          \
    }                                                                                        \
    if (memcmp(&aIID, &bqCycleCollectionISupports::kIID, sizeof(bqIID)) == 0) {             \
      *aResult = static_cast<bqISupports*>(static_cast<First*>(this));                       \
      return BQ_OK;                                                                          \
    }                                                                                        \
    return TableDrivenQueryInterface(                                                        \
        this, aIID, aResult, ::detail::InterfaceTableFor<Class, First, ##__VA_ARGS__>(this)); \
  }                                                                                          \
  uint32_t Class::AddRef() {                                                                 \
    return mRefCnt.incr(static_cast<bqISupports*>(static_cast<First*>(this)));              \
  }                                                                                          \
  uint32_t Class::Release() {                                                                \
    return mRefCnt.decr(static_cast<bqISupports*>(static_cast<First*>(this)));              \
  }

#endif  // KELCOM_CYCLE_COLLECTOR_BQCYCLECOLLECTIONPARTICIPANT_H_
