/*
 * Keeps what an embedding sets on the engine and hands it back on request. Per-runtime state lives
 * in one RuntimeSettings record, which SettingsOf creates on first use and hangs on the runtime,
 * so a getter that comes before its setter reads the defaults. JIT switches, the filename
 * validator and the large-allocation callback are process-wide statics instead, shared by the
 * runtimes in the process. A few calls bypass both stores and write straight to the runtime or
 * context, where the engine reads them itself.
 */
#include "js/src/public/ContextAPI.h"

#include <string.h>

#include <atomic>
#include <string>

#include "js/src/public/EmbeddingCallbacks.h"
#include "js/src/public/PromiseAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompactLocale.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Realm.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_files.h"

namespace JS {

namespace {

// What the embedding set on one runtime and its main context. The engine's own records keep
// what the engine reads on its hot paths; these are read by the embedding's side of the seams.
struct RuntimeSettings {
  void* contextPrivate = nullptr;
  JobQueue* jobQueue = nullptr;
  // Stays set until ClearJobQueueDrainedHint; replacing the job queue leaves it alone.
  bool jobQueueDrainedHint = false;
  // The copy SuspendInterruptCallbacks reads back as the previous state. The context has its own
  // switch, so both must be written together.
  bool interruptCallbacksSuspended = false;
  BeforeWaitCallback beforeWait = nullptr;
  AfterWaitCallback afterWait = nullptr;
  // Not set until the first explicit set or first read.
  js::CompactLocale defaultLocale = js::CompactLocale::Und();
  // Borrowed pointer, like the wrapping and domClass tables below: destroying the settings does
  // not free it, so the table must outlive its use.
  const LocaleHooks* localeHooks = nullptr;
  // These two flags are atomic, unlike their neighbours, so a thread other than the one that sets
  // them can read them without a data race.
  std::atomic<uint32_t> baselineOffThread{1};
  std::atomic<uint32_t> optimizingOffThread{1};
  // Bit 2 the wasm baseline compiler, bit 3 the optimising one.
  uint8_t contextOptions = 0x0C;
  CompartmentSizeCallback compartmentSize = nullptr;
  const WrappingCallbacks* wrapping = nullptr;
  PreserveWrapperCallback preserveWrapper = nullptr;
  HasReleasedWrapperCallback hasReleasedWrapper = nullptr;
  const DOMClassCallbacks* domClass = nullptr;
  uint32_t pageLoadHint = 0;
  uint8_t stateFlag = 0;
  ConsumeStreamCallback consumeStream = nullptr;
  ReportStreamErrorCallback reportStreamError = nullptr;
  GCEmbeddingCallbacks gc;
};

// The runtime holds the settings as a void pointer and cannot delete them itself, so this
// function, which knows the type, is stored beside them. Clearing the pointer keeps a second call
// harmless, since deleting null does nothing.
void DestroySettings(JSRuntime* aRuntime) {
  delete static_cast<RuntimeSettings*>(aRuntime->embeddingSettings);
  aRuntime->embeddingSettings = nullptr;
}

// Creation takes no lock, so the first call for a runtime must finish before another thread can
// ask for the same settings. The returned reference stays valid until DestroySettings runs.
RuntimeSettings& SettingsOf(JSRuntime* aRuntime) {
  if (!aRuntime->embeddingSettings) {
    aRuntime->embeddingSettings = new RuntimeSettings();
    // Set together with the pointer, so a runtime that has settings also has the function that
    // frees them.
    aRuntime->destroyEmbeddingSettings = DestroySettings;
  }
  return *static_cast<RuntimeSettings*>(aRuntime->embeddingSettings);
}

RuntimeSettings& SettingsOf(JSContext* aCx) { return SettingsOf(aCx->runtime()); }

}  // namespace

// Returns a reference into the runtime's settings, so writes through it take effect directly, and
// it must not be kept past their destruction.
GCEmbeddingCallbacks& GCCallbacksOf(JSRuntime* aRuntime) { return SettingsOf(aRuntime).gc; }

namespace {

// The process-wide JIT settings; written at start-up before compilation threads run.
struct JitSettings {
  // The initialisers here are also the reset values: SetJitSetting builds a second, untouched
  // JitSettings and copies counts from it.
  uint32_t baselineInterpreterWarmUp = 10;
  uint32_t baselineWarmUp = 100;
  bool forceMegamorphic = false;
  uint32_t optimizingWarmUp = 1500;
  bool gvn = true;
  bool forceInlineCaches = false;
  bool optimizing = true;
  // Separate from the runtime's trustedPrincipals pointer, which is what CurrentStackKind compares
  // against; this switch does not affect that answer.
  bool trustedPrincipals = true;
  bool checkRangeAnalysis = false;
  uint32_t frequentBailoutThreshold = 10;
  // SetJitSetting stores only 1 or 2 here, so a reader does not see the raw 0 a caller may pass.
  uint32_t baseRegForLocals = 1;
  uint32_t inliningBytecodeMaxLength = 130;
  bool baselineInterpreter = true;
  bool baseline = true;
  uint32_t jumpThreshold = 0;
  bool nativeRegExp = true;
  bool jitHints = true;
  bool spectreIndexMasking = true;
  bool spectreObjectMitigations = true;
  bool spectreStringMitigations = true;
  bool spectreValueMasking = true;
  bool spectreJitToCxxCalls = true;
  bool writeProtectCode = true;
  bool wasmFoldOffsets = true;
  bool wasmDelayTier2 = false;
};
JitSettings sJit;
// Counts requests only. Relaxed ordering is enough because no other data is published through it.
std::atomic<uint64_t> sJitDiscards{0};

void DiscardJitCodeOfAllZones() {
  // No tier has made code yet; the count stands for the zones' code being thrown away.
  sJitDiscards.fetch_add(1, std::memory_order_relaxed);
}

// The stop texts name the checks as the embedding's callers know them.
void StopUnless(bool aHolds, const char* aText) {
  // The line number passed on is the one in this helper, the same for each caller, so the text is
  // what tells the failed checks apart.
  if (!aHolds) halvane::detail::StopWithReason(aText, __LINE__);
}

// A value of uint32_t(-1), 4294967295, means back to the default: for BaselineWarmUpTrigger it
// stores 100. Zero is an ordinary value and is stored as 0.
void SetCount(uint32_t* aField, uint32_t aValue, uint32_t aDefault) {
  *aField = aValue == uint32_t(-1) ? aDefault : aValue;
}

// One validator serves the whole process, so setting it through one runtime's embedding changes
// the check for the others too.
std::atomic<ScriptFilenameValidator> sFilenameValidator{nullptr};
std::atomic<LargeAllocationFailureCallback> sLargeAllocationFailure{nullptr};

// Canonical language, script and region of an identifier, or the bare "und" when it does not
// parse or its language is longer than three letters.
js::CompactLocale ParseLocale(const char* aLocale) {
  // strlen needs a non-null string; SetRuntimeDefaultLocale turns null away before calling.
  js::CompactLocale locale = js::CompactLocaleFromString(aLocale, strlen(aLocale));
  return js::CanonicalizeCompactLocale(locale);
}

// An undetermined locale is stored with script and region so that it differs from "not set";
// the three languages with special case mapping pop the runtime's case-mapping fuse.
void StoreLocale(JSRuntime* aRuntime, js::CompactLocale aLocale) {
  if (aLocale.IsUndetermined()) {
    // Copies exactly four and two bytes, with no terminating null. Without this,
    // GetRuntimeDefaultLocale would take an explicitly set "und" for an unset locale and replace
    // it with the system default.
    memcpy(aLocale.script, "Zzzz", 4);
    memcpy(aLocale.region, "ZZ", 2);
  }
  std::string_view language = aLocale.Language();
  if (language == "lt" || language == "tr" || language == "az") {
    // Popping needs a context, so it waits for a main context to exist, and an already popped fuse
    // is skipped. Nothing here restores the fuse, even when a later locale has ordinary case
    // mapping.
    if (aRuntime->fuses.defaultLocaleHasDefaultCaseMappingFuse.intact() && aRuntime->mainContext) {
      aRuntime->fuses.defaultLocaleHasDefaultCaseMappingFuse.PopAndInvalidate(
          aRuntime->mainContext);
    }
  }
  SettingsOf(aRuntime).defaultLocale = aLocale;
}

}  // namespace

void DeleteContext(JSContext* aCx) { DestroyContext(aCx); }

void* ContextPrivate(JSContext* aCx) { return SettingsOf(aCx).contextPrivate; }
void SetContextPrivate(JSContext* aCx, void* aPrivate) {
  SettingsOf(aCx).contextPrivate = aPrivate;
}

// Passes only when aCx is its runtime's main context and also the current context of the calling
// thread. aCx is dereferenced first, so it must not be null.
void AssertContextOnOwningThread(JSContext* aCx) {
  JSContext* current = js::TlsContext.get();
  if (aCx->runtime()->mainContext != current) HLV_CRASH();
  if (aCx != current) HLV_CRASH();
}

void AllowAtomicsWait(JSContext* aCx) { aCx->futexCanWait = true; }

int64_t NowMicroseconds() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // FILETIME splits a 64-bit count of 100-nanosecond ticks since 1601 into two halves; they are
  // joined as unsigned so the shift cannot disturb a sign bit.
  int64_t ticks = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // Subtracting the ticks between 1601 and 1970 moves the origin to the Unix epoch, and ten ticks
  // make a microsecond. A tick count of 116444736000000050 gives 5.
  return (ticks - 116444736000000000LL) / 10;
}

js::StackKind CurrentStackKind(JSContext* aCx) {
  js::Realm* realm = js::CurrentRealm(aCx);
  // With no realm entered there is no script principal to judge by, so the stack counts as
  // trusted.
  if (!realm) return js::StackKind::TrustedScript;
  const void* trusted = aCx->runtime()->trustedPrincipals;
  // The null test matters: without it, a realm with null principals would match a runtime that has
  // no trusted principals set and be called trusted.
  if (trusted && realm->principals == trusted) return js::StackKind::TrustedScript;
  return js::StackKind::UntrustedScript;
}

// Returns the earlier state so that calls can nest. An outer call gets false and an inner one
// true; when the inner caller hands true to RestoreInterruptCallbacks, callbacks stay suspended
// until the outer caller restores false.
bool SuspendInterruptCallbacks(JSContext* aCx) {
  RuntimeSettings& settings = SettingsOf(aCx);
  bool previous = settings.interruptCallbacksSuspended;
  settings.interruptCallbacksSuspended = true;
  aCx->SetInterruptCallbacksDisabled(true);
  return previous;
}

void RestoreInterruptCallbacks(JSContext* aCx, bool aSuspended) {
  SettingsOf(aCx).interruptCallbacksSuspended = aSuspended;
  aCx->SetInterruptCallbacksDisabled(aSuspended);
}

void SetJobQueueObject(JSContext* aCx, JobQueue* aQueue) { SettingsOf(aCx).jobQueue = aQueue; }
JobQueue* GetJobQueueObject(JSContext* aCx) { return SettingsOf(aCx).jobQueue; }
void SetJobQueueDrainedHint(JSContext* aCx) { SettingsOf(aCx).jobQueueDrainedHint = true; }
void ClearJobQueueDrainedHint(JSContext* aCx) { SettingsOf(aCx).jobQueueDrainedHint = false; }
bool JobQueueDrainedHint(JSContext* aCx) { return SettingsOf(aCx).jobQueueDrainedHint; }

void SetPromiseRejectionTracker(JSContext* aCx, PromiseRejectionTracker aTracker, void* aData) {
  // The engine keeps the tracker and reports to it itself.
  SetPromiseRejectionTrackerCallback(aCx, aTracker, aData);
}

// The hooks come as a pair: both set, or both null to remove them. The checks run before either
// store, so a refused call leaves the old pair in place. aRequiredMemory is only compared with the
// limit, not kept.
void SetAtomicsWaitHooks(JSRuntime* aRuntime, BeforeWaitCallback aBeforeWait,
                         AfterWaitCallback aAfterWait, size_t aRequiredMemory) {
  StopUnless(aRequiredMemory <= kWaitCallbackClientMaxMem,
             "HLV_RELEASE_ASSERT(requiredMemory <= WAIT_CALLBACK_CLIENT_MAXMEM)");
  StopUnless((aBeforeWait == nullptr) == (aAfterWait == nullptr),
             "HLV_RELEASE_ASSERT((beforeWait == nullptr) == (afterWait == nullptr))");
  RuntimeSettings& settings = SettingsOf(aRuntime);
  settings.beforeWait = aBeforeWait;
  settings.afterWait = aAfterWait;
}

BeforeWaitCallback GetBeforeWaitHook(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).beforeWait;
}
AfterWaitCallback GetAfterWaitHook(JSRuntime* aRuntime) { return SettingsOf(aRuntime).afterWait; }

// Returns false only for null, leaving the old locale in place. Text that does not parse still
// succeeds and is stored as an undetermined locale.
bool SetRuntimeDefaultLocale(JSRuntime* aRuntime, const char* aLocale) {
  if (!aLocale) return false;
  StoreLocale(aRuntime, ParseLocale(aLocale));
  return true;
}

// Returns to the "not set" state, so the next GetRuntimeDefaultLocale asks for the system default
// again. A popped case-mapping fuse stays popped.
void ResetRuntimeDefaultLocale(JSRuntime* aRuntime) {
  SettingsOf(aRuntime).defaultLocale = js::CompactLocale::Und();
}

// The caller owns the returned string, allocated with js_malloc. Null means the allocation failed
// and out-of-memory was reported on aCx.
char* GetRuntimeDefaultLocale(JSContext* aCx) {
  JSRuntime* runtime = aCx->runtime();
  if (SettingsOf(runtime).defaultLocale.IsUndetermined()) {
    // The first read fixes the default for later ones. It goes through StoreLocale, so even a read
    // can pop the case-mapping fuse.
    StoreLocale(runtime, js::DefaultCompactLocale());
  }
  const js::CompactLocale& locale = SettingsOf(runtime).defaultLocale;
  std::string text(locale.Language());
  // Empty parts drop out together with their hyphen: language "en", no script and region "US" give
  // "en-US", copied as six bytes with the terminator.
  if (!locale.Script().empty()) text.append("-").append(locale.Script());
  if (!locale.Region().empty()) text.append("-").append(locale.Region());
  auto* copy = static_cast<char*>(js_malloc(text.size() + 1));
  if (!copy) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void SetLocaleHooks(JSRuntime* aRuntime, const LocaleHooks* aHooks) {
  SettingsOf(aRuntime).localeHooks = aHooks;
}
const LocaleHooks* GetLocaleHooks(JSRuntime* aRuntime) { return SettingsOf(aRuntime).localeHooks; }

// Count settings treat uint32_t(-1) as a reset. Most switches take nonzero as on, but those that
// test for 0 and 1 ignore other values, so 4294967295 leaves them unchanged. Apart from the
// off-thread and wasm cases, which write to aCx's runtime, the change applies to the whole
// process.
void SetJitSetting(JSContext* aCx, uint32_t aKey, uint32_t aValue) {
  static const JitSettings kDefaults;
  bool on = aValue != 0;
  switch (JitSetting(aKey)) {
    case JitSetting::BaselineInterpreterWarmUpTrigger:
      return SetCount(&sJit.baselineInterpreterWarmUp, aValue, kDefaults.baselineInterpreterWarmUp);
    case JitSetting::BaselineWarmUpTrigger:
      return SetCount(&sJit.baselineWarmUp, aValue, kDefaults.baselineWarmUp);
    case JitSetting::IcForceMegamorphic:
      sJit.forceMegamorphic = on;
      return;
    case JitSetting::OptimizingWarmUpTrigger:
      return SetCount(&sJit.optimizingWarmUp, aValue, kDefaults.optimizingWarmUp);
    case JitSetting::OptimizingGvnEnable:
      sJit.gvn = on;
      return;
    case JitSetting::OptimizingForceInlineCaches:
      sJit.forceInlineCaches = on;
      return;
    case JitSetting::OptimizingEnable:
      if (aValue <= 1) sJit.optimizing = on;
      return;
    case JitSetting::TrustedPrincipalsEnable:
      if (aValue <= 1) sJit.trustedPrincipals = on;
      return;
    case JitSetting::OptimizingCheckRangeAnalysis:
      sJit.checkRangeAnalysis = on;
      return;
    case JitSetting::OptimizingFrequentBailoutThreshold:
      return SetCount(&sJit.frequentBailoutThreshold, aValue, kDefaults.frequentBailoutThreshold);
    case JitSetting::BaseRegForLocals:
      // The caller's 0 is stored as 2 and 1 as 1; other values go back to the default, which is 1.
      sJit.baseRegForLocals = aValue == 1 ? 1 : aValue == 0 ? 2 : kDefaults.baseRegForLocals;
      return;
    case JitSetting::InliningBytecodeMaxLength:
      return SetCount(&sJit.inliningBytecodeMaxLength, aValue, kDefaults.inliningBytecodeMaxLength);
    case JitSetting::BaselineInterpreterEnable:
      // Only turning the interpreter off discards code; turning it on just sets the flag.
      // BaselineEnable below discards in both directions, even when the value does not change.
      if (aValue == 0) {
        DiscardJitCodeOfAllZones();
        sJit.baselineInterpreter = false;
      } else if (aValue == 1) {
        sJit.baselineInterpreter = true;
      }
      return;
    case JitSetting::BaselineEnable:
      if (aValue <= 1) {
        sJit.baseline = on;
        DiscardJitCodeOfAllZones();
      }
      return;
    case JitSetting::OffThreadCompilationEnable:
      if (aValue <= 1) {
        // One key drives both tiers here, while the two setters can also be called separately and
        // leave them different.
        SetBaselineOffThreadCompilation(aCx, on);
        SetOptimizingOffThreadCompilation(aCx, on);
      }
      return;
    case JitSetting::JumpThreshold:
      return SetCount(&sJit.jumpThreshold, aValue, kDefaults.jumpThreshold);
    case JitSetting::NativeRegExpEnable:
      sJit.nativeRegExp = on;
      return;
    case JitSetting::JitHintsEnable:
      sJit.jitHints = on;
      return;
    case JitSetting::SpectreIndexMasking:
      sJit.spectreIndexMasking = on;
      return;
    case JitSetting::SpectreObjectMitigations:
      sJit.spectreObjectMitigations = on;
      return;
    case JitSetting::SpectreStringMitigations:
      sJit.spectreStringMitigations = on;
      return;
    case JitSetting::SpectreValueMasking:
      sJit.spectreValueMasking = on;
      return;
    case JitSetting::SpectreJitToCxxCalls:
      sJit.spectreJitToCxxCalls = on;
      return;
    case JitSetting::WriteProtectCode:
      sJit.writeProtectCode = on;
      return;
    case JitSetting::WasmFoldOffsets:
      sJit.wasmFoldOffsets = on;
      return;
    case JitSetting::WasmDelayTier2:
      sJit.wasmDelayTier2 = on;
      return;
    case JitSetting::WasmBaseline:
    case JitSetting::WasmOptimizing: {
      // Both bits start set in 0x0C. Turning the baseline compiler off clears 0x04 and leaves
      // 0x08, so the optimising bit is untouched.
      uint8_t bit = JitSetting(aKey) == JitSetting::WasmBaseline ? 0x04 : 0x08;
      uint8_t& options = SettingsOf(aCx).contextOptions;
      options = on ? uint8_t(options | bit) : uint8_t(options & ~bit);
      return;
    }
    // Accepted and ignored: these keys store nothing, and GetJitSetting returns false for them.
    case JitSetting::PortableBaselineEnable:
    case JitSetting::PortableBaselineWarmUpThreshold:
    case JitSetting::FullDebugChecks:
    case JitSetting::SimulatorAlwaysInterrupt:
      return;
  }
}

// On true, aValue holds the setting, with switches given as 0 or 1. On false it is not written, so
// callers must check the result before using it.
bool GetJitSetting(JSContext* aCx, uint32_t aKey, uint32_t* aValue) {
  switch (JitSetting(aKey)) {
    case JitSetting::BaselineInterpreterWarmUpTrigger:
      *aValue = sJit.baselineInterpreterWarmUp;
      return true;
    case JitSetting::BaselineWarmUpTrigger:
      *aValue = sJit.baselineWarmUp;
      return true;
    case JitSetting::IcForceMegamorphic:
      *aValue = sJit.forceMegamorphic;
      return true;
    case JitSetting::OptimizingWarmUpTrigger:
      *aValue = sJit.optimizingWarmUp;
      return true;
    case JitSetting::OptimizingForceInlineCaches:
      *aValue = sJit.forceInlineCaches;
      return true;
    case JitSetting::OptimizingEnable:
      *aValue = sJit.optimizing;
      return true;
    case JitSetting::OptimizingCheckRangeAnalysis:
      *aValue = sJit.checkRangeAnalysis;
      return true;
    case JitSetting::OptimizingFrequentBailoutThreshold:
      *aValue = sJit.frequentBailoutThreshold;
      return true;
    case JitSetting::BaseRegForLocals:
      *aValue = sJit.baseRegForLocals;
      return true;
    case JitSetting::InliningBytecodeMaxLength:
      *aValue = sJit.inliningBytecodeMaxLength;
      return true;
    case JitSetting::BaselineInterpreterEnable:
      *aValue = sJit.baselineInterpreter;
      return true;
    case JitSetting::BaselineEnable:
      *aValue = sJit.baseline;
      return true;
    // Reports the optimizing tier's flag only. If the two tiers were set separately, the baseline
    // one has to be read through BaselineOffThreadCompilationEnabled.
    case JitSetting::OffThreadCompilationEnable:
      *aValue = OptimizingOffThreadCompilationEnabled(aCx->runtime());
      return true;
    case JitSetting::NativeRegExpEnable:
      *aValue = sJit.nativeRegExp;
      return true;
    case JitSetting::SpectreIndexMasking:
      *aValue = sJit.spectreIndexMasking;
      return true;
    case JitSetting::SpectreObjectMitigations:
      *aValue = sJit.spectreObjectMitigations;
      return true;
    case JitSetting::SpectreStringMitigations:
      *aValue = sJit.spectreStringMitigations;
      return true;
    case JitSetting::SpectreValueMasking:
      *aValue = sJit.spectreValueMasking;
      return true;
    case JitSetting::SpectreJitToCxxCalls:
      *aValue = sJit.spectreJitToCxxCalls;
      return true;
    case JitSetting::WriteProtectCode:
      *aValue = sJit.writeProtectCode;
      return true;
    case JitSetting::WasmFoldOffsets:
      *aValue = sJit.wasmFoldOffsets;
      return true;
    case JitSetting::WasmBaseline:
      *aValue = (SettingsOf(aCx).contextOptions & 0x04) != 0;
      return true;
    case JitSetting::WasmOptimizing:
      *aValue = (SettingsOf(aCx).contextOptions & 0x08) != 0;
      return true;
    // Also reached by some keys that SetJitSetting does store, such as JumpThreshold and
    // JitHintsEnable; a successful set does not imply the value can be read back.
    default:
      return false;
  }
}

void SetBaselineOffThreadCompilation(JSContext* aCx, bool aEnabled) {
  SettingsOf(aCx).baselineOffThread.exchange(aEnabled ? 1 : 0);
}
void SetOptimizingOffThreadCompilation(JSContext* aCx, bool aEnabled) {
  SettingsOf(aCx).optimizingOffThread.exchange(aEnabled ? 1 : 0);
}
bool BaselineOffThreadCompilationEnabled(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).baselineOffThread.load() != 0;
}
bool OptimizingOffThreadCompilationEnabled(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).optimizingOffThread.load() != 0;
}

// The switches belong to the process, so clearing them for one runtime would clear them for
// others; hence the demand for exactly one live runtime, and for a current context on this thread.
// Both checks come before the first write. SetJitSetting can turn each switch on again.
void ClearSpectreMitigations() {
  JSContext* cx = js::TlsContext.get();
  StopUnless(cx, "HLV_RELEASE_ASSERT(cx)");
  StopUnless(js::LiveRuntimesCount() == 1, "HLV_RELEASE_ASSERT(JSRuntime::hasSingleLiveRuntime())");
  // No WebAssembly instance can exist before the WebAssembly tier does, so the instance list
  // is empty by construction.
  sJit.spectreIndexMasking = false;
  sJit.spectreObjectMitigations = false;
  sJit.spectreStringMitigations = false;
  sJit.spectreValueMasking = false;
  sJit.spectreJitToCxxCalls = false;
}

uint64_t JitCodeDiscardCount() { return sJitDiscards.load(std::memory_order_relaxed); }

void SetScriptFilenameValidator(ScriptFilenameValidator aValidator) {
  sFilenameValidator.store(aValidator);
}
ScriptFilenameValidator GetScriptFilenameValidator() { return sFilenameValidator.load(); }

// A null filename, or no validator installed, counts as accepted. False means the validator
// refused the name and the error has been reported on aCx.
bool ValidateScriptFilename(JSContext* aCx, const char* aFileName) {
  // Loaded once, so the pointer tested for null is the one called even if another thread replaces
  // the validator meanwhile.
  ScriptFilenameValidator validator = sFilenameValidator.load();
  if (!validator || !aFileName || validator(aCx, aFileName)) return true;
  size_t units = 0;
  bool latin1 = false;
  js::HashNumber hash = 0;
  size_t bad = 0;
  // Only the verdict is used; the other results are outputs the function requires. The error
  // reporter takes UTF-8, so a name that is not valid UTF-8 is replaced by fixed text.
  bool valid = js::MeasureUTF8(aFileName, strlen(aFileName), &units, &latin1, &hash, &bad);
  js::ReportErrorNumberUTF8(aCx, JSMSG_UNSAFE_FILENAME,
                            valid ? aFileName : "(invalid UTF-8 filename)");
  return false;
}

LargeAllocationFailureCallback SetLargeAllocationFailureCallback(
    LargeAllocationFailureCallback aCallback) {
  // Swaps in one atomic step and returns the previous callback, so a caller can put it back later.
  return sLargeAllocationFailure.exchange(aCallback);
}
LargeAllocationFailureCallback GetLargeAllocationFailureCallback() {
  return sLargeAllocationFailure.load();
}

void SetOutOfMemoryHook(JSContext* aCx, js::OutOfMemoryCallback aCallback, void* aData) {
  // Stored on the runtime itself rather than in RuntimeSettings. The data pointer belongs to this
  // callback, so the two are replaced together.
  aCx->runtime()->oomCallback = aCallback;
  aCx->runtime()->oomCallbackData = aData;
}

void SetCompartmentSizeCallback(JSContext* aCx, CompartmentSizeCallback aCallback) {
  SettingsOf(aCx).compartmentSize = aCallback;
}
CompartmentSizeCallback GetCompartmentSizeCallback(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).compartmentSize;
}

void SetWrappingCallbacks(JSContext* aCx, const WrappingCallbacks* aCallbacks) {
  SettingsOf(aCx).wrapping = aCallbacks;
}
const WrappingCallbacks* GetWrappingCallbacks(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).wrapping;
}

// Replaces both callbacks at once; passing null for one clears it rather than keeping the earlier
// value.
void SetWrapperPreservationCallbacks(JSContext* aCx, PreserveWrapperCallback aPreserve,
                                     HasReleasedWrapperCallback aHasReleased) {
  RuntimeSettings& settings = SettingsOf(aCx);
  settings.preserveWrapper = aPreserve;
  settings.hasReleasedWrapper = aHasReleased;
}
PreserveWrapperCallback GetPreserveWrapperCallback(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).preserveWrapper;
}
HasReleasedWrapperCallback GetHasReleasedWrapperCallback(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).hasReleasedWrapper;
}

void SetDOMClassCallbacks(JSContext* aCx, const DOMClassCallbacks* aCallbacks) {
  SettingsOf(aCx).domClass = aCallbacks;
}
const DOMClassCallbacks* GetDOMClassCallbacks(JSRuntime* aRuntime) {
  return SettingsOf(aRuntime).domClass;
}

void SetPageLoadHint(JSContext* aCx, uint32_t aHint) { SettingsOf(aCx).pageLoadHint = aHint; }
uint32_t GetPageLoadHint(JSContext* aCx) { return SettingsOf(aCx).pageLoadHint; }

uint8_t SwapContextStateFlag(JSContext* aCx, uint8_t aFlag) {
  uint8_t& flag = SettingsOf(aCx).stateFlag;
  // Copied before the write because flag refers to the stored field itself; read afterwards, it
  // would return aFlag.
  uint8_t previous = flag;
  flag = aFlag;
  return previous;
}

// Both callbacks are overwritten, so a caller changing one must pass the current value of the
// other, which the getters below supply.
void SetStreamConsumerCallbacks(JSContext* aCx, ConsumeStreamCallback aConsume,
                                ReportStreamErrorCallback aReport) {
  RuntimeSettings& settings = SettingsOf(aCx);
  settings.consumeStream = aConsume;
  settings.reportStreamError = aReport;
}
ConsumeStreamCallback GetConsumeStreamCallback(JSContext* aCx) {
  return SettingsOf(aCx).consumeStream;
}
ReportStreamErrorCallback GetReportStreamErrorCallback(JSContext* aCx) {
  return SettingsOf(aCx).reportStreamError;
}

}  // namespace JS
