// Per-script JIT data: one allocation per script that reached the JIT tiers, holding the
// script's inline-cache data (an ICScript with one IC entry and one fallback stub per IC site),
// its baseline and optimized code pointers, a template environment object, an optional inlining
// root owning the ICScripts of inlined callees, and the profiler's description of the script.
// The script's warm-up word points to it (tag 0) while it exists.
//
// The insides of IC entries, fallback stubs and compiled code belong to the JIT tiers; here they
// are fixed-size records that this data keeps, traces and frees.
#ifndef JS_SRC_JIT_JITSCRIPT_H_
#define JS_SRC_JIT_JITSCRIPT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Script.h"
#include "platform/hlvglue/Locks.h"

namespace js::jit {

// One IC site: its first stub and bytecode offset.
struct ICEntry {
  void* firstStub;
  uint32_t pcOffset;
  uint32_t unused;
};
// The fallback stub of one IC site.
struct ICFallbackStub {
  uint64_t enteredCount;
  uint32_t state;
  uint32_t pcOffset;
  void* icEntry;
  uint64_t unused;
};

// Code markers: values of the code fields that are not real code.
constexpr uintptr_t kCodeNone = 0;
constexpr uintptr_t kCodeDisabled = 1;
constexpr uintptr_t kCodeCompiling = 3;
constexpr uintptr_t kCodeLazyLink = 5;
inline bool IsRealBaselineCode(uintptr_t aCode) {
  return aCode != 0 && aCode != 1 && aCode != 3 && aCode != 5;
}

class InliningRoot;

class ICScript {
 public:
  ICScript(uint32_t aWarmUpCount, uint32_t aHint, uint32_t aFallbackStubsOffset,
           uint32_t aEndOffset, uint32_t aBytecodeLength, InliningRoot* aRoot = nullptr);
  ~ICScript();
  ICScript(const ICScript&) = delete;
  ICScript& operator=(const ICScript&) = delete;

  uint32_t warmUpCount() const { return mWarmUpCount; }
  void resetWarmUpCount() { mWarmUpCount = 0; }
  uint32_t hint() const { return mHint; }
  uint32_t numICEntries() const {
    return (mFallbackStubsOffset - sizeof(ICScript)) / sizeof(ICEntry);
  }
  ICEntry* icEntries() { return reinterpret_cast<ICEntry*>(this + 1); }
  ICFallbackStub* fallbackStubs() {
    return reinterpret_cast<ICFallbackStub*>(reinterpret_cast<uint8_t*>(this) +
                                             mFallbackStubsOffset);
  }
  bool active() const { return mActive; }
  void setActive(bool aActive) { mActive = aActive; }
  // The allocation sites (gc::AllocSite) of the script's allocating instructions.
  EngineVector<void*>& allocSites() { return mAllocSites; }
  // Resets the sites that allocate in the nursery (aNursery) or pretenure (aPretenured) to their
  // first state with their counts cleared; true when a site changed.
  bool resetAllocSites(bool aNursery, bool aPretenured);
  InliningRoot* inliningRoot() const { return mInliningRoot; }

  // Takes aChild (destroyed on failure) and records it at aPcOffset.
  [[nodiscard]] bool addInlinedChild(JSContext* aCx, ICScript* aChild, uint32_t aPcOffset);
  // The first child recorded at aPcOffset; none stops the process.
  ICScript* findInlinedChild(uint32_t aPcOffset);
  // Removes every child recorded at aPcOffset, keeping the others in order.
  void removeInlinedChild(uint32_t aPcOffset);
  size_t inlinedChildCount() const { return mInlinedChildren ? mInlinedChildren->Length() : 0; }
  // Frees the inlined-children list and the allocation sites' storage.
  void destroyData();

  // A standalone ICScript for an inlined callee with aNumICEntries sites (js_free through
  // DestroyStandalone).
  static ICScript* CreateStandalone(uint32_t aNumICEntries, uint32_t aBytecodeLength,
                                    InliningRoot* aRoot);
  static void DestroyStandalone(ICScript* aScript);

 private:
  friend class JitScript;
  struct InlinedChild {
    ICScript* child;
    uint32_t pcOffset;
  };
  InliningRoot* mInliningRoot;
  EngineVector<InlinedChild>* mInlinedChildren = nullptr;
  EngineVector<void*> mAllocSites;
  uint32_t mWarmUpCount;
  uint32_t mHint;
  uint32_t mFallbackStubsOffset;
  uint32_t mEndOffset;
  uint32_t mBytecodeLength;
  bool mActive = false;
};

// Owns the ICScripts of a script's inlined callees.
class InliningRoot {
 public:
  explicit InliningRoot(BaseScript* aOwningScript) : mOwningScript(aOwningScript) {}
  ~InliningRoot();
  InliningRoot(const InliningRoot&) = delete;
  InliningRoot& operator=(const InliningRoot&) = delete;
  [[nodiscard]] bool addInlinedScript(ICScript* aScript);
  size_t numInlinedScripts() const { return mOwned.Length(); }
  BaseScript* owningScript() const { return mOwningScript; }

 private:
  BaseScript* mOwningScript;
  EngineVector<ICScript*> mOwned;
};

// The profiler's descriptions of scripts, guarded by its mutex; readers that walk the table
// mark it busy and writers wait until it is not.
class ProfilerStringTable {
 public:
  static ProfilerStringTable& Get();
  bool enabled() const { return mEnabled.load(); }
  void setEnabled(bool aEnabled) { mEnabled.store(aEnabled); }
  // Registers aString (taken) for aScript; false on out of memory (the string is freed).
  [[nodiscard]] bool registerScript(BaseScript* aScript, char* aString);
  void unregisterScript(BaseScript* aScript);
  // Readers: the table stays as it is between beginReading and endReading.
  void beginReading();
  void endReading();
  const char* lookup(BaseScript* aScript);
  size_t count();

 private:
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mIdle;
  uint32_t mBusy = 0;
  std::atomic<bool> mEnabled{false};
  EngineHashMap<BaseScript*, char*> mStrings;
};

class JitScript {
 public:
  // The script's JIT data, made when missing; false after reporting.
  [[nodiscard]] static bool Create(JSContext* aCx, JSScript* aScript);
  static JitScript* Of(const BaseScript* aScript);
  // Frees the JIT data unless the script has baseline code or the data is active.
  static void MaybeRelease(JSScript* aScript);
  static void Release(JSScript* aScript);
  // Finalization: the compiled code goes first (the JIT tiers' to destroy), then the data.
  static void ReleaseOnFinalize(JSScript* aScript);

  ICScript* icScript() { return &mICScript; }
  BaseScript* owningScript() const { return mOwningScript; }
  uintptr_t baselineCode() const { return mBaselineCode; }
  uintptr_t optimizedCode() const { return mOptimizedCode; }
  void setBaselineCode(uintptr_t aCode) { mBaselineCode = aCode; }
  void setOptimizedCode(uintptr_t aCode) { mOptimizedCode = aCode; }
  const char* profileString() const { return mProfileString; }
  uint32_t allocBytes() const { return mEndOffset; }
  InliningRoot* inliningRoot() const { return mInliningRoot; }
  // The inlining root, made on first use; null on out of memory.
  InliningRoot* getOrCreateInliningRoot();
  gc::ListLink* link() { return &mLink; }
  // The link is the first field.
  static JitScript* FromLink(gc::ListLink* aLink) { return reinterpret_cast<JitScript*>(aLink); }
  void trace(Tracer* aTrc);

  // The allocation size for aNumICEntries sites; false on 32-bit overflow.
  static bool AllocSize(uint32_t aNumICEntries, uint32_t* aSize);

 private:
  // The two offsets count from the ICScript; aTotalSize is the whole allocation's.
  JitScript(JSScript* aScript, uint32_t aFallbackStubsOffset, uint32_t aICScriptEnd,
            uint32_t aTotalSize, char* aProfileString, uint32_t aHint);

  gc::ListLink mLink;
  char* mProfileString;
  BaseScript* mOwningScript;
  uintptr_t mBaselineCode = kCodeNone;
  uintptr_t mOptimizedCode = kCodeNone;
  JSObject* mTemplateEnvironment = nullptr;
  uint32_t mEndOffset;
  uint16_t mUnused16 = 0;
  uint8_t mFlags = 0;
  InliningRoot* mInliningRoot = nullptr;
  ICScript mICScript;
};

// Lets dead scripts release their JIT data through the script model's seam.
void InstallJitScriptRelease();

// What a discard of a zone's JIT code also does: release the scripts' JIT data where it can, and
// reset the allocation sites that allocate in the nursery or that pretenure.
struct DiscardOptions {
  bool discardJitScripts = false;
  bool resetNurseryAllocSites = false;
  bool resetPretenuredAllocSites = false;
};

// Throws away the JIT code of the zone's scripts: every script's warm-up count starts again (its
// reset count saturating at 255), its IC data is kept only while it is on the stack or has
// baseline code, and the sites the options name are reset. A zone without JIT data is left
// alone. With a profiler listening, a "DiscardJit" marker records the options.
void DiscardZoneJitCode(JSRuntime* aRuntime, gc::ZoneHeap* aZone, const DiscardOptions& aOptions);
// Resets the zone's allocation sites where a discard cannot be done (a zone preserving its
// code); scripts whose sites changed lose their optimised code.
void ResetAllocSitesAndInvalidate(gc::ZoneHeap* aZone, bool aNursery, bool aPretenured);
// The text of the "DiscardJit" marker of a discard with aOptions.
void FormatDiscardJitMarker(const DiscardOptions& aOptions, char (&aText)[100]);
// The collector's code discard of the zones it collects: each discards its code unless it
// preserves it, in which case it only resets its sites when they are due.
void DiscardJitCodeForCollection(JSRuntime* aRuntime);

// Mutable script flags that start the JIT data with its code disabled.
constexpr uint32_t kScriptBaselineDisabled = 0x20000;
constexpr uint32_t kScriptOptimizedDisabled = 0x40000;

}  // namespace js::jit

#endif  // JS_SRC_JIT_JITSCRIPT_H_
