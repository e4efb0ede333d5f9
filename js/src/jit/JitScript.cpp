/*
 * Builds, links, traces and frees the JIT data of scripts, and discards it zone by zone.
 * JitScript::Create lays out one zeroed block with the script's IC entries and fallback stubs
 * behind it, appends it to the zone's circular list and adds its size to the zone's malloc
 * counter; Release undoes each of these. Inlined callees get separate ICScript blocks, which the
 * InliningRoot owns while the calling ICScript only points to them. DiscardZoneJitCode walks the
 * zone's list, resetting warm-up counts and releasing what MaybeRelease allows. The installed seam
 * hooks connect this to collection, finalization and tracing.
 */
#include "js/src/jit/JitScript.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Nursery.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ScriptSource.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js::jit {

namespace {

// Without the runtime's hint table every script starts from the same hint.
constexpr uint32_t kDefaultJitHint = 0;

// Adds in 64 bits so that a sum above UINT32_MAX is seen before it is narrowed. On failure *aSum
// keeps its old value.
bool CheckedAdd(uint32_t* aSum, uint64_t aValue) {
  uint64_t sum = uint64_t(*aSum) + aValue;
  if (sum > UINT32_MAX) {
    return false;
  }
  *aSum = uint32_t(sum);
  return true;
}

// "file:line:column", the profiler's description of a script.
char* ProfileStringFor(BaseScript* aScript) {
  const char* file = aScript->scriptSource()->filename();
  if (!file) {
    file = "<unknown>";
  }
  // The first snprintf only measures, writing nothing; the second fills a buffer of that length
  // plus one for the terminator. The caller owns the result and must js_free it; null means the
  // allocation failed.
  int length =
      snprintf(nullptr, 0, "%s:%u:%u", file, aScript->extent().lineno, aScript->extent().column);
  auto* out = static_cast<char*>(js_malloc(size_t(length) + 1));
  if (out) {
    snprintf(out, size_t(length) + 1, "%s:%u:%u", file, aScript->extent().lineno,
             aScript->extent().column);
  }
  return out;
}

}  // namespace

// ---- ICScript ----------------------------------------------------------------------------------

ICScript::ICScript(uint32_t aWarmUpCount, uint32_t aHint, uint32_t aFallbackStubsOffset,
                   uint32_t aEndOffset, uint32_t aBytecodeLength, InliningRoot* aRoot)
    : mInliningRoot(aRoot),
      mWarmUpCount(aWarmUpCount),
      mHint(aHint),
      mFallbackStubsOffset(aFallbackStubsOffset),
      mEndOffset(aEndOffset),
      mBytecodeLength(aBytecodeLength) {}

ICScript::~ICScript() { destroyData(); }

// Frees the list of children but not the children, which belong to the InliningRoot. Release calls
// this directly and the destructor then calls it again, so the list pointer is nulled to make the
// second call harmless.
void ICScript::destroyData() {
  mAllocSites.ClearAndFree();
  if (mInlinedChildren) {
    mInlinedChildren->~EngineVector<InlinedChild>();
    js_free(mInlinedChildren);
    mInlinedChildren = nullptr;
  }
}

// The block is the ICScript, then the entries, then the stubs, and both offsets count from the
// ICScript. With 8-byte pointers an entry takes 16 bytes and a stub 32, so 3 sites put the stubs
// at sizeof(ICScript) + 48 and the end 96 bytes later. numICEntries() gets the 3 back from the
// stubs offset. The result is null when the end exceeds 32 bits or memory runs out.
ICScript* ICScript::CreateStandalone(uint32_t aNumICEntries, uint32_t aBytecodeLength,
                                     InliningRoot* aRoot) {
  uint64_t stubs = sizeof(ICScript) + uint64_t(aNumICEntries) * sizeof(ICEntry);
  uint64_t end = stubs + uint64_t(aNumICEntries) * sizeof(ICFallbackStub);
  if (end > UINT32_MAX) {
    return nullptr;
  }
  void* memory = js_calloc(size_t(end));
  if (!memory) {
    return nullptr;
  }
  return new (memory)
      ICScript(0, kDefaultJitHint, uint32_t(stubs), uint32_t(end), aBytecodeLength, aRoot);
}

void ICScript::DestroyStandalone(ICScript* aScript) {
  if (aScript) {
    // The memory came from js_calloc with placement new, so the destructor has to be run by hand
    // before js_free.
    aScript->~ICScript();
    js_free(aScript);
  }
}

bool ICScript::addInlinedChild(JSContext* aCx, ICScript* aChild, uint32_t aPcOffset) {
  if (!mInlinedChildren) {
    void* memory = js_malloc(sizeof(EngineVector<InlinedChild>));
    if (!memory) {
      memory = RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Malloc, MallocArena,
                                              sizeof(EngineVector<InlinedChild>), nullptr, aCx);
    }
    if (!memory) {
      DestroyStandalone(aChild);
      return false;
    }
    mInlinedChildren = new (memory) EngineVector<InlinedChild>();
  }
  // Room in the list is reserved before the root takes the child. Once the root owns it, nothing
  // further may fail: destroying the child here would leave the root with a dangling pointer that
  // it would destroy again.
  if (!mInlinedChildren->Reserve(mInlinedChildren->Length() + 1)) {
    DestroyStandalone(aChild);
    return false;
  }
  // An ICScript without an inlining root cannot take children. For a script's own ICScript,
  // getOrCreateInliningRoot must therefore have succeeded first.
  if (!mInliningRoot || !mInliningRoot->addInlinedScript(aChild)) {
    DestroyStandalone(aChild);
    return false;
  }
  mInlinedChildren->InfallibleAppend(InlinedChild{aChild, aPcOffset});
  return true;
}

ICScript* ICScript::findInlinedChild(uint32_t aPcOffset) {
  if (mInlinedChildren) {
    for (const InlinedChild& c : *mInlinedChildren) {
      if (c.pcOffset == aPcOffset) {
        return c.child;
      }
    }
  }
  halvane::detail::StopWithReason("HLV_CRASH(Inlined child expected at pcOffset)", __LINE__);
}

// Compacts the list in place: with children at offsets 4, 9, 4 and 12, removing 4 moves 9 and 12
// to the front and shrinks the length to 2. The removed children are not freed; they stay alive in
// the InliningRoot until it is destroyed.
void ICScript::removeInlinedChild(uint32_t aPcOffset) {
  if (!mInlinedChildren) {
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < mInlinedChildren->Length(); ++i) {
    if ((*mInlinedChildren)[i].pcOffset != aPcOffset) {
      (*mInlinedChildren)[kept++] = (*mInlinedChildren)[i];
    }
  }
  mInlinedChildren->ShrinkTo(kept);
}

InliningRoot::~InliningRoot() {
  for (ICScript* script : mOwned) {
    ICScript::DestroyStandalone(script);
  }
}

bool InliningRoot::addInlinedScript(ICScript* aScript) { return mOwned.Append(aScript); }

// ---- The profiler's strings --------------------------------------------------------------------

ProfilerStringTable& ProfilerStringTable::Get() {
  // Held through a pointer that is not deleted here, so no destructor runs on the table at process
  // exit.
  static ProfilerStringTable* sTable = new ProfilerStringTable();
  return *sTable;
}

bool ProfilerStringTable::registerScript(BaseScript* aScript, char* aString) {
  halvane::detail::MutexAutoLock lock(mMutex);
  // Writers wait until no reader is between beginReading and endReading. A thread that is itself
  // reading must not register or unregister, since it would wait for its own endReading.
  while (mBusy > 0) {
    mIdle.wait(mMutex);
  }
  bool ok = true;
  // Checked again under the lock because profiling may have been turned off since the caller
  // looked. In that case the string is freed and the call still succeeds.
  if (mEnabled.load()) {
    auto p = mStrings.FindForInsert(aScript);
    // A script registered before has its old string freed and replaced, so the table holds one
    // string per script.
    if (p.Found()) {
      js_free(p->value);
      p->value = aString;
    } else if (!mStrings.InsertAt(p, aScript, aString)) {
      js_free(aString);
      ok = false;
    }
  } else {
    js_free(aString);
  }
  mIdle.notify_all();
  return ok;
}

void ProfilerStringTable::unregisterScript(BaseScript* aScript) {
  halvane::detail::MutexAutoLock lock(mMutex);
  while (mBusy > 0) {
    mIdle.wait(mMutex);
  }
  auto p = mStrings.Find(aScript);
  if (p.Found()) {
    js_free(p->value);
    mStrings.RemoveAt(p);
  }
  mIdle.notify_all();
}

void ProfilerStringTable::beginReading() {
  halvane::detail::MutexAutoLock lock(mMutex);
  // A count rather than a flag, so several readers can overlap. The mutex is not held between the
  // two calls, which lets readers call lookup and count meanwhile.
  ++mBusy;
}

void ProfilerStringTable::endReading() {
  halvane::detail::MutexAutoLock lock(mMutex);
  --mBusy;
  mIdle.notify_all();
}

const char* ProfilerStringTable::lookup(BaseScript* aScript) {
  halvane::detail::MutexAutoLock lock(mMutex);
  auto p = mStrings.Find(aScript);
  // The table still owns the returned string. It can be freed by a later register or unregister of
  // the script, so use it between beginReading and endReading.
  return p.Found() ? p->value : nullptr;
}

size_t ProfilerStringTable::count() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mStrings.Count();
}

// ---- JitScript ---------------------------------------------------------------------------------

bool JitScript::AllocSize(uint32_t aNumICEntries, uint32_t* aSize) {
  // Each site adds one entry and one stub behind the JitScript: with 8-byte pointers, 3 sites add
  // 48 + 96 = 144 bytes. Both products are formed in 64 bits, so they cannot wrap before the
  // check.
  uint32_t size = sizeof(JitScript);
  if (!CheckedAdd(&size, uint64_t(aNumICEntries) * sizeof(ICEntry)) ||
      !CheckedAdd(&size, uint64_t(aNumICEntries) * sizeof(ICFallbackStub))) {
    return false;
  }
  *aSize = size;
  return true;
}

JitScript::JitScript(JSScript* aScript, uint32_t aFallbackStubsOffset, uint32_t aICScriptEnd,
                     uint32_t aTotalSize, char* aProfileString, uint32_t aHint)
    : mProfileString(aProfileString),
      mOwningScript(aScript),
      mEndOffset(aTotalSize),
      mICScript(aScript->warmUpCount(), aHint, aFallbackStubsOffset, aICScriptEnd,
                aScript->codeLength()) {}

JitScript* JitScript::Of(const BaseScript* aScript) {
  return static_cast<JitScript*>(aScript->jitData());
}

bool JitScript::Create(JSContext* aCx, JSScript* aScript) {
  // Existing data is kept as it is, so calling this twice for a script is harmless.
  if (Of(aScript)) {
    return true;
  }
  ProfilerStringTable& profiler = ProfilerStringTable::Get();
  char* profileString = nullptr;
  if (profiler.enabled()) {
    profileString = ProfileStringFor(aScript);
    if (!profileString) {
      aCx->ReportOutOfMemory();
      return false;
    }
    // Two copies are made because they have separate owners: the table frees the registered one,
    // and the JitScript frees its own in Release.
    char* registered = static_cast<char*>(js_malloc(strlen(profileString) + 1));
    if (!registered) {
      js_free(profileString);
      aCx->ReportOutOfMemory();
      return false;
    }
    memcpy(registered, profileString, strlen(profileString) + 1);
    if (!profiler.registerScript(aScript, registered)) {
      js_free(profileString);
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  uint32_t n = aScript->bytecode()->numICEntries();
  uint32_t size;
  if (!AllocSize(n, &size)) {
    js_free(profileString);
    (void)ReportErrorNumberASCII(aCx, JSMSG_ALLOC_OVERFLOW);
    return false;
  }
  void* memory = js_calloc(size);
  if (!memory) {
    memory = RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Calloc, MallocArena,
                                            size, nullptr, aCx);
    if (!memory) {
      js_free(profileString);
      return false;
    }
  }
  // The ICScript's offsets count from the ICScript itself.
  auto* placed = static_cast<JitScript*>(memory);
  uint32_t icScriptOffset =
      uint32_t(reinterpret_cast<uint8_t*>(&placed->mICScript) - static_cast<uint8_t*>(memory));
  // The entries start right after the ICScript, so mICScript has to stay the last field of
  // JitScript, ending where the JitScript ends. Subtracting icScriptOffset turns a position in the
  // whole block into one that icEntries() and fallbackStubs() can use.
  uint32_t stubsOffset = uint32_t(sizeof(JitScript) + n * sizeof(ICEntry)) - icScriptOffset;
  auto* jit = new (memory)
      JitScript(aScript, stubsOffset, size - icScriptOffset, size, profileString, kDefaultJitHint);
  // The disabled markers are not real code, so they do not stop MaybeRelease from freeing the
  // data. The script's flags outlive it and set the markers again on the next Create.
  if (aScript->mutableFlags() & kScriptBaselineDisabled) {
    jit->setBaselineCode(kCodeDisabled);
  }
  if (aScript->mutableFlags() & kScriptOptimizedDisabled) {
    jit->setOptimizedCode(kCodeDisabled);
  }
  // Each entry starts with its own fallback stub as its first stub, and that stub points back to
  // the entry.
  for (uint32_t i = 0; i < n; ++i) {
    jit->mICScript.icEntries()[i] = ICEntry{&jit->mICScript.fallbackStubs()[i], 0, 0};
    jit->mICScript.fallbackStubs()[i] = ICFallbackStub{0, 0, 0, &jit->mICScript.icEntries()[i], 0};
  }
  gc::ListLink* link = jit->link();
  if (link->isInList()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!listElem->isInList())", __LINE__);
  }
  gc::ZoneHeap* zone = aScript->zoneHeap();
  gc::ListLink& head = zone->jitScripts;
  // The zone's list is circular with the head as sentinel. A null head.next means no script has
  // been linked yet, so the head is first made to point to itself; the new link then goes in at
  // the tail.
  if (!head.next) {
    head.next = head.prev = &head;
  }
  link->prev = head.prev;
  link->next = &head;
  head.prev->next = link;
  head.prev = link;
  // This replaces the script's warm-up word, so it must follow the constructor, which copies the
  // count into the ICScript.
  aScript->setJitData(jit);
  zone->mallocHeapSize.fetch_add(size);
  return true;
}

InliningRoot* JitScript::getOrCreateInliningRoot() {
  if (!mInliningRoot) {
    void* memory = js_malloc(sizeof(InliningRoot));
    if (!memory) {
      return nullptr;
    }
    mInliningRoot = new (memory) InliningRoot(mOwningScript);
    // The ICScript keeps its own copy of the root pointer, which addInlinedChild uses, so the two
    // must be set together.
    mICScript.mInliningRoot = mInliningRoot;
  }
  return mInliningRoot;
}

void JitScript::MaybeRelease(JSScript* aScript) {
  JitScript* jit = Of(aScript);
  // Only real baseline code or the active flag keeps the data; a marker such as kCodeDisabled does
  // not.
  if (jit && !IsRealBaselineCode(jit->mBaselineCode) && !jit->mICScript.active()) {
    Release(aScript);
  }
}

void JitScript::Release(JSScript* aScript) {
  JitScript* jit = Of(aScript);
  if (!jit) {
    return;
  }
  gc::ZoneHeap* zone = aScript->zoneHeap();
  // mEndOffset is the size that Create added to the counter, so the two must stay equal or the
  // zone's total drifts.
  zone->mallocHeapSize.fetch_sub(jit->mEndOffset);
  if (jit->mProfileString) {
    ProfilerStringTable::Get().unregisterScript(aScript);
  }
  gc::ListLink* link = jit->link();
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->next = link->prev = nullptr;
  // The child list goes before the root that owns the children, so no list is left pointing at
  // freed ICScripts.
  jit->mICScript.destroyData();
  if (jit->mInliningRoot) {
    jit->mInliningRoot->~InliningRoot();
    js_free(jit->mInliningRoot);
  }
  js_free(jit->mProfileString);
  jit->~JitScript();
  js_free(jit);
  aScript->clearJitData();
}

void JitScript::ReleaseOnFinalize(JSScript* aScript) {
  if (JitScript* jit = Of(aScript)) {
    // Compiled code is the JIT tiers' to destroy; none exists in this build.
    jit->mOptimizedCode = kCodeNone;
    jit->mBaselineCode = kCodeNone;
  }
  // Calls Release rather than MaybeRelease, because a dying script's data must go even if it is
  // marked active.
  Release(aScript);
}

bool ICScript::resetAllocSites(bool aNursery, bool aPretenured) {
  bool changed = false;
  for (void* entry : mAllocSites) {
    auto* site = static_cast<gc::AllocSite*>(entry);
    bool pretenured = site->state == gc::SiteState::LongLived;
    // A LongLived site counts as pretenured and any other state as nursery. With only aNursery
    // set, a LongLived site is skipped, while an Unknown site with 7 nursery allocations is
    // cleared and reported as changed. An Unknown site with zero counts is not a change.
    if ((pretenured && !aPretenured) || (!pretenured && !aNursery)) continue;
    if (site->state != gc::SiteState::Unknown || site->nurseryAllocCount ||
        site->nurseryPromotedCount) {
      changed = true;
    }
    site->state = gc::SiteState::Unknown;
    site->nurseryAllocCount = 0;
    site->nurseryPromotedCount = 0;
  }
  return changed;
}

namespace {

// The marker type of code discards, registered with the profiler's marker types on first use.
const char* DiscardJitMarkerName() { return "DiscardJit"; }
std::atomic<uint8_t> sDiscardJitTag{0};

uint8_t DiscardJitMarkerTag() {
  uint8_t tag = sDiscardJitTag.load(std::memory_order_acquire);
  if (tag) return tag;
  uint8_t fresh =
      halvane::baseprofiler::TagForMarkerTypeFunctions(nullptr, DiscardJitMarkerName, nullptr);
  uint8_t expected = 0;
  // Two threads may both register the type on first use. Only one exchange succeeds; the loser
  // finds the winner's tag in expected and returns that, so both use the same one.
  return sDiscardJitTag.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)
             ? fresh
             : expected;
}

constexpr uint32_t kDiscardJitCategory = 13;

template <typename F>
void ForEachJitScript(gc::ZoneHeap* aZone, F&& aF) {
  gc::ListLink* head = &aZone->jitScripts;
  if (!head->next) return;
  for (gc::ListLink* link = head->next; link != head;) {
    // Only the script passed to aF may be released during the walk; releasing the following one
    // would leave next dangling.
    gc::ListLink* next = link->next;  // aF may release the script's data
    aF(JitScript::FromLink(link));
    link = next;
  }
}

}  // namespace

void FormatDiscardJitMarker(const DiscardOptions& aOptions, char (&aText)[100]) {
  auto yn = [](bool aFlag) { return aFlag ? 'Y' : 'N'; };
  // Baseline, Zod and RegExp have no field in the options and print a fixed Y. The text is always
  // 70 characters, which fits the buffer with its terminator.
  snprintf(aText, sizeof(aText),
           "JitScript:%c Baseline:%c Zod:%c RegExp:%c NurserySites:%c PretenuredSites:%c",
           yn(aOptions.discardJitScripts), 'Y', 'Y', 'Y', yn(aOptions.resetNurseryAllocSites),
           yn(aOptions.resetPretenuredAllocSites));
}

void DiscardZoneJitCode(JSRuntime* aRuntime, gc::ZoneHeap* aZone, const DiscardOptions& aOptions) {
  // A zone whose scripts never had JIT data has nothing to discard.
  if (!aZone->jitScripts.next) return;
  if (aOptions.discardJitScripts) aZone->lastDiscardedCodeTime = halvane::TimeStamp::Now();
  // No tier compiles machine code yet: there is no optimised or baseline code to invalidate, no
  // stub space to replace and no compiled regular expression code.
  ForEachJitScript(aZone, [&](JitScript* aJit) {
    auto* script = static_cast<JSScript*>(aJit->owningScript());
    // Baseline code is dropped before MaybeRelease runs, since real code would make it keep the
    // data. Active scripts keep theirs.
    if (IsRealBaselineCode(aJit->baselineCode()) && !aJit->icScript()->active()) {
      aJit->setBaselineCode(kCodeNone);
    }
    script->incWarmUpResetCount();
    aJit->icScript()->resetWarmUpCount();
    if (aOptions.discardJitScripts) {
      JitScript::MaybeRelease(script);
      // aJit may have been freed by MaybeRelease, so the script is asked instead, and the callback
      // returns without touching aJit again.
      if (!JitScript::Of(script)) {
        if (!aRuntime || !aRuntime->profilingScripts) script->clearHasScriptCounts();
        return;
      }
    }
    if (aOptions.resetNurseryAllocSites || aOptions.resetPretenuredAllocSites) {
      (void)aJit->icScript()->resetAllocSites(aOptions.resetNurseryAllocSites,
                                              aOptions.resetPretenuredAllocSites);
    }
    // The active mark protects data for one discard only. It is cleared after the release decision
    // and must be set again before the next discard to count.
    aJit->icScript()->setActive(false);
  });
  if (aRuntime && aRuntime->profilerMarker) {
    char text[100];
    FormatDiscardJitMarker(aOptions, text);
    aRuntime->profilerMarker(aRuntime, DiscardJitMarkerTag(), DiscardJitMarkerName(), text,
                             kDiscardJitCategory);
  }
}

void ResetAllocSitesAndInvalidate(gc::ZoneHeap* aZone, bool aNursery, bool aPretenured) {
  ForEachJitScript(aZone, [&](JitScript* aJit) {
    // The reset comes first in the condition so that it runs for every script, including those
    // without optimised code. A disabled marker is left in place, as kCodeNone would lose it.
    if (aJit->icScript()->resetAllocSites(aNursery, aPretenured) &&
        aJit->optimizedCode() != kCodeNone && aJit->optimizedCode() != kCodeDisabled &&
        aJit->optimizedCode() != kCodeLazyLink) {
      aJit->setOptimizedCode(kCodeNone);
    }
  });
}

void DiscardJitCodeForCollection(JSRuntime* aRuntime) {
  gc::GCRuntime* gc = aRuntime->gc;
  // No zone preserves its code and no pretenuring decision asks for site resets yet.
  DiscardOptions options;
  options.discardJitScripts = true;
  gc->forEachZone([&](gc::ZoneHeap* aZone) {
    // Only zones in the Prepare state are discarded; the others keep their JIT data.
    if (aZone->state == gc::GCState::Prepare) DiscardZoneJitCode(aRuntime, aZone, options);
  });
}

void InstallJitScriptRelease() {
  gc::JitCodeSeam().Install({.discardJitCodeForCollection = DiscardJitCodeForCollection});
  // The trace hook uses the result of Of without a test, so it must be called only for scripts
  // that have JIT data. The finalize hook accepts scripts without any.
  ScriptJitSeam().Install(
      {.releaseJitDataOnFinalize =
           [](BaseScript* aScript) {
             JitScript::ReleaseOnFinalize(static_cast<JSScript*>(aScript));
           },
       .traceJitData = [](Tracer* aTrc,
                          BaseScript* aScript) { JitScript::Of(aScript)->trace(aTrc); }});
}

void JitScript::trace(Tracer* aTrc) {
  // The tracer works on a Cell pointer, so the owner goes through a local and is stored back when
  // dispatch returns true.
  gc::Cell* owner = mOwningScript;
  if (aTrc->dispatch(JS::TraceKind::Script, &owner, "JitScript::owningScript_")) {
    mOwningScript = static_cast<BaseScript*>(owner);
  }
  (void)TraceEdgeOfKind(aTrc, &mTemplateEnvironment, JS::TraceKind::Object,
                        "jitscript-template-env");
  if (mInliningRoot) {
    gc::Cell* rootOwner = mInliningRoot->owningScript();
    (void)aTrc->dispatch(JS::TraceKind::Script, &rootOwner, "inlining-root-owning-script");
  }
}

}  // namespace js::jit
