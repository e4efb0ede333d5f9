// Scripts: js::BaseScript is the collector's cell for one compiled or lazily compiled script or
// function body, and a JSScript is a BaseScript that has bytecode. They are made from
// compilation results (the bytecode wrapper, the GC things and the extent of each script),
// answer scope, line and formal-parameter queries by bytecode position, keep a tagged warm-up
// word, and may carry execution counts in their zone's ScriptCountsMap.
//
// Scope cells (made by the scope code) are read here through their layout: word 0 the binding
// data, word 1 the kind in its low byte, word 2 the environment shape, word 3 the enclosing
// scope. Binding data starts with the 32-bit name count and the 32-bit next frame slot; a
// function scope's data holds its flag byte at offset 8 (bit 0: parameter expressions), the
// 16-bit end of its positional formals at offset 10, the canonical function at offset 16 and
// its names from offset 24; names of other kinds start where the tracer's table says.
#ifndef JS_SRC_VM_SCRIPT_H_
#define JS_SRC_VM_SCRIPT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ScopeKind.h"
#include "js/src/vm/ScriptData.h"
#include "kelcom/base/Seam.h"

class JSObject;
struct JSContext;

namespace js {

class ScriptSource;
class BaseScript;

// Positions of a script in its source, copied from the compilation result.
struct SourceExtent {
  uint32_t sourceStart = 0;
  uint32_t sourceEnd = 0;
  uint32_t toStringStart = 0;
  uint32_t toStringEnd = 0;
  uint32_t lineno = 1;
  uint32_t column = 1;
};

// A view of a scope cell through the layout above; compaction forwarding is followed.
class ScopeView {
 public:
  explicit ScopeView(gc::Cell* aScope);
  gc::Cell* cell() const { return mCell; }
  ScopeKind kind() const { return ScopeKind(uint8_t(words()[1])); }
  uintptr_t* data() const { return reinterpret_cast<uintptr_t*>(words()[0]); }
  gc::Cell* environmentShape() const { return reinterpret_cast<gc::Cell*>(words()[2]); }
  gc::Cell* enclosing() const { return reinterpret_cast<gc::Cell*>(words()[3]); }
  uint32_t nextFrameSlot() const;
  // The binding data's name count and its tagged name words (null without data or names).
  uint32_t nameCount() const;
  const uintptr_t* names() const;
  // Function scopes only.
  bool hasParameterExpressions() const;
  uint16_t positionalFormalEnd() const;
  // The binding names of a function scope: tagged words, bit 0 closed over (0: no name).
  const uintptr_t* functionNames() const;
  void setCanonicalFunction(JSObject* aFunction);

 private:
  uintptr_t* words() const { return reinterpret_cast<uintptr_t*>(mCell); }
  gc::Cell* mCell;
};

// Execution counts at one bytecode offset.
struct PCCount {
  uint64_t pcOffset;
  uint64_t count;
};
static_assert(sizeof(PCCount) == 16);

struct OptimizedBlockCounts {
  uint32_t id = 0;
  uint32_t offset = 0;
  char* description = nullptr;
  uint64_t successorCount = 0;
  uint32_t* successors = nullptr;
  uint64_t hits = 0;
  char* code = nullptr;
};

// The block counts of one optimised compilation; owns its blocks and the older records.
struct OptimizedScriptCounts {
  OptimizedScriptCounts* previous = nullptr;
  uint64_t numBlocks = 0;
  OptimizedBlockCounts* blocks = nullptr;
  static void DestroyList(OptimizedScriptCounts* aCounts);
};

class ScriptCounts {
 public:
  ScriptCounts() = default;
  ~ScriptCounts();
  ScriptCounts(ScriptCounts&& aOther) noexcept;
  ScriptCounts& operator=(ScriptCounts&& aOther) noexcept;

  PCCount* findPCCounts(size_t aOffset);
  PCCount* findThrowCounts(size_t aOffset);
  size_t sizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // Fixed once made: compiled code keeps the addresses of their counts.
  EngineVector<PCCount> pcCounts;
  EngineVector<PCCount> throwCounts;
  OptimizedScriptCounts* optimizedCounts = nullptr;
};

// A zone's counts by script address, swept with the zone: dead scripts' entries go with their
// counts, moved scripts are re-keyed.
class ScriptCountsMap final : public gc::WeakCacheBase {
 public:
  explicit ScriptCountsMap(gc::ZoneHeap* aZone) : gc::WeakCacheBase(aZone) {}
  ~ScriptCountsMap() override;
  size_t traceWeak(Tracer* aTrc, bool aNeedsLock) override;
  bool empty() override { return mMap.Count() == 0; }
  EngineHashMap<BaseScript*, ScriptCounts*>& map() { return mMap; }

 private:
  EngineHashMap<BaseScript*, ScriptCounts*> mMap;
};

// One script of a compilation result, as the instantiation hands it over.
struct CompiledScriptData {
  JSObject* function = nullptr;
  JSObject* sourceObject = nullptr;
  SourceExtent extent;
  uint32_t immutableFlags = 0;
  // Borrowed: the script takes a reference of its own. Null for a lazy function.
  SharedBytecodeData* sharedData = nullptr;
  // Copied into the script's list.
  const JS::GCCellPtr* gcThings = nullptr;
  uint32_t gcThingCount = 0;
  // Low 31 bits the member-initializer count, bit 31 set when it is valid.
  uint32_t memberInitializers = 0;
  // A lazy script compiled in place: it takes these immutable flags, and its member
  // initializers stay the ones its own data holds when those are valid.
  bool isDelazification = false;
};

class BaseScript : public gc::Cell {
 public:
  // Immutable flags.
  static constexpr uint32_t kIsForEval = 1u << 0;
  static constexpr uint32_t kIsFunction = 1u << 2;
  static constexpr uint32_t kUseMemberInitializers = 1u << 21;
  static constexpr uint32_t kArgumentsHasVarBinding = 1u << 26;
  static constexpr uint32_t kAlwaysNeedsArgsObj = 1u << 27;
  // Mutable flags.
  static constexpr uint32_t kHasScriptCounts = 1u << 10;
  // Bits 16-31 of the mutable flags: a lazy function's "length", which its bytecode gives once
  // it is compiled.
  static constexpr uint32_t kLazyLengthShift = 16;

  // Warm-up word tags.
  static constexpr uintptr_t kTagJitData = 0;
  static constexpr uintptr_t kTagEnclosingScript = 1;
  static constexpr uintptr_t kTagEnclosingScope = 2;
  static constexpr uintptr_t kTagCount = 3;
  static constexpr uint32_t kMaxWarmUpCount = 0x3FFFFFFF;

  // A lazy script with aThingCount null GC things (no list when it is 0 and there are no member
  // initializers); null after out of memory.
  static BaseScript* createLazy(JSContext* aCx, uint32_t aThingCount, JSObject* aFunction,
                                JSObject* aSourceObject, const SourceExtent& aExtent,
                                uint32_t aImmutableFlags);

  uintptr_t jitCodeEntry() const { return mJitCodeEntry; }
  uintptr_t warmUpState() const { return mWarmUpState; }
  uintptr_t warmUpTag() const { return mWarmUpState & 3; }
  uint32_t warmUpCount() const {
    return warmUpTag() == kTagCount ? uint32_t(mWarmUpState >> 2) : 0;
  }
  void incWarmUpCount();
  // The JIT's per-script data, held in the warm-up word (tag 0) while it exists.
  void* jitData() const {
    return warmUpTag() == kTagJitData ? reinterpret_cast<void*>(mWarmUpState) : nullptr;
  }
  void setJitData(void* aData) { mWarmUpState = reinterpret_cast<uintptr_t>(aData); }
  // Back to a warm-up count of 0.
  void clearJitData() { mWarmUpState = kTagCount; }
  uint8_t warmUpResetCount() const { return uint8_t(mMutableFlags & 0xFF); }
  // One more reset of the warm-up count, saturating at 255.
  void incWarmUpResetCount() {
    if ((mMutableFlags & 0xFF) != 0xFF) ++mMutableFlags;
  }
  void setWarmUpResetCountForTesting(uint8_t aCount) {
    mMutableFlags = (mMutableFlags & ~0xFFu) | aCount;
  }
  void clearHasScriptCounts() { mMutableFlags &= ~kHasScriptCounts; }
  JSObject* function() const { return mFunction; }
  JSObject* sourceObject() const { return mSourceObject; }
  const SourceExtent& extent() const { return mExtent; }
  uint32_t immutableFlags() const { return mImmutableFlags; }
  uint32_t mutableFlags() const { return mMutableFlags; }
  PrivateScriptData* data() const { return mData; }
  SharedBytecodeData* sharedData() const { return mSharedData; }
  bool isLazy() const { return mSharedData == nullptr; }
  bool hasScriptCounts() const { return mMutableFlags & kHasScriptCounts; }
  uint16_t lazyFunctionLength() const { return uint16_t(mMutableFlags >> kLazyLengthShift); }
  void setLazyFunctionLength(uint16_t aLength) {
    mMutableFlags = (mMutableFlags & 0xFFFFu) | (uint32_t(aLength) << kLazyLengthShift);
  }

  // The source behind the script's source object; a source object without one stops the
  // process.
  ScriptSource* scriptSource() const;
  void setEnclosingScript(BaseScript* aEnclosing);
  void setEnclosingScope(gc::Cell* aScope);
  gc::Cell* enclosingScope() const;
  // The collector's finalizer: JIT data and the shared bytecode reference go.
  void finalize();
  size_t heapSize(size_t (*aMallocSizeOf)(const void*)) const;
  // Traces the enclosing script or scope that the warm-up word holds.
  void traceWarmUpState(Tracer* aTrc);
  // Traces every edge of the script (the tracer's children of a script cell).
  void traceChildren(Tracer* aTrc);

 protected:
  friend class JSScript;
  void initCell(JSObject* aFunction, JSObject* aSourceObject, const SourceExtent& aExtent,
                uint32_t aImmutableFlags);
  void swapData(PrivateScriptData* aData);

  uintptr_t mJitCodeEntry;
  uintptr_t mWarmUpState;
  JSObject* mFunction;
  JSObject* mSourceObject;
  SourceExtent mExtent;
  uint32_t mImmutableFlags;
  uint32_t mMutableFlags;
  PrivateScriptData* mData;
  SharedBytecodeData* mSharedData;
};
static_assert(sizeof(BaseScript) == 80, "a script fills its cell");

class JSScript : public BaseScript {
 public:
  // A full script from one compilation result; null after out of memory.
  static JSScript* fromCompiledData(JSContext* aCx, const CompiledScriptData& aData);
  // Makes aScript full (a lazy script delazified); a failure leaves a lazy script as it was.
  [[nodiscard]] static bool fullyInitFromCompiledData(JSContext* aCx, BaseScript* aScript,
                                                      const CompiledScriptData& aData);
  // Back to lazy: counts, GC things and bytecode go, the enclosing scope stays.
  void relazify();

  const ScriptBytecodeData* bytecode() const { return mSharedData->data; }
  const uint8_t* code() const { return bytecode()->code(); }
  uint32_t codeLength() const { return bytecode()->codeLength(); }
  const uint8_t* notes() const { return code() + codeLength(); }
  const uint8_t* notesEnd() const;
  uint32_t nfixed() const { return bytecode()->nfixed(); }
  uint32_t mainOffset() const { return bytecode()->mainOffset(); }
  gc::Cell* bodyScope() const;
  gc::Cell* gcThingScope(uint32_t aIndex) const;

  // Lines and columns.
  uint32_t lineAtPC(const uint8_t* aPc, uint32_t* aColumn) const;
  uint32_t lineExtent(uint32_t* aColumn) const;

  // Scopes and formals.
  gc::Cell* lookupScope(const uint8_t* aPc) const;
  gc::Cell* innermostScope(const uint8_t* aPc) const;
  uint32_t liveFixedSlots(const uint8_t* aPc) const;
  gc::Cell* functionExtraBodyVarScope() const;
  bool formalIsAliased(uint32_t aArgSlot) const;
  bool anyFormalIsForwarded() const;
  bool formalLivesInArgumentsObject(uint32_t aArgSlot) const;
  bool isDirectEvalInFunction() const;
  bool innerScopesNeedEnvironment() const;
  bool hasSpecialFlags() const { return mImmutableFlags & ((1u << 22) | (1u << 26) | (1u << 30)); }
  bool isModule() const;
  // The module object recorded in a module body scope's data (the caller knows it is one).
  JSObject* module() const;
  bool hasGlobalBodyScope() const;
  uint16_t numPositionalFormals() const;
  bool hasParameterExpressions() const;

  // Warm-up: lowers the count to aThreshold (the baseline threshold) when above it.
  void delayOptimizedWarmUp(uint32_t aThreshold);

  // Execution counts.
  [[nodiscard]] bool initScriptCounts(JSContext* aCx);
  ScriptCounts& getScriptCounts();
  PCCount* findPCCounts(const uint8_t* aPc);
  PCCount* getOrAddThrowCounts(const uint8_t* aPc);
  uint64_t hitCount(const uint8_t* aPc);
  void addOptimizedBlockCounts(OptimizedScriptCounts* aCounts);
  void releaseScriptCounts(ScriptCounts* aOut);
  void destroyScriptCounts();
  void resetScriptCounts();
};

// The opcodes that start counted positions.
constexpr uint8_t kOpAfterYield = 140;
constexpr uint8_t kOpJumpTarget = 153;
constexpr uint8_t kOpLoopHead = 154;
inline bool IsCountedOpcode(uint8_t aOp) {
  uint32_t d = uint32_t(aOp) - 140;
  return d <= 14 && ((0x6001u >> d) & 1);
}

// The file name of the script's source, or null when it has none.
const char* ScriptFileName(const BaseScript* aScript);

// What a direct eval at aPc (an eval instruction) reports of its caller: the source's file name,
// the line of the "Lineno" instruction after the eval, the pc offset and the muted-errors flag.
struct DirectEvalCaller {
  const char* fileName = nullptr;
  uint32_t line = 0;
  uint32_t pcOffset = 0;
  bool mutedErrors = false;
};
DirectEvalCaller DescribeDirectEvalCaller(const JSScript* aScript, const uint8_t* aPc);

// Sets bits 3-5 of a script flag word from three compile options, and with aRunOnce bits 7
// (isRunOnce) and 6 (noScriptRval); other bits are kept.
struct ScriptOptionFlags {
  bool option3 = false;
  bool option4 = false;
  bool option5 = false;
  bool isRunOnce = false;
  bool noScriptRval = false;
};
uint32_t CopyOptionFlags(const ScriptOptionFlags& aOptions, uint32_t aFlags, bool aWithRunFlags);

// Hands the collector the tracing and finalization of script cells.
void InstallScriptModel();
// Hands the interpreter's frames what they read of scripts (slot counts, live fixed slots,
// function-ness).
void InstallScriptFrameQueries();

// What scripts need of the JIT, which sits above them: the release of a dead script's JIT data.
struct ScriptJitHooks {
  // Frees the JIT data (and code) of a script being finalized; the default has no JIT, so no
  // script carries any.
  void (*releaseJitDataOnFinalize)(BaseScript* aScript);
  // Traces the script's JIT data; the default has none to trace.
  void (*traceJitData)(Tracer* aTrc, BaseScript* aScript);
};
halvane::Seam<ScriptJitHooks>& ScriptJitSeam();
inline const ScriptJitHooks& GetScriptJitHooks() { return ScriptJitSeam().Get(); }

// What scripts need of the bytecode format, owned by the front end.
struct ScriptBytecodeHooks {
  // The length of the instruction with this opcode; the default knows none (0), so walks over
  // the bytecode (execution counts) fail.
  uint32_t (*opcodeLength)(uint8_t aOp);
};
halvane::Seam<ScriptBytecodeHooks>& ScriptBytecodeSeam();
inline const ScriptBytecodeHooks& GetScriptBytecodeHooks() { return ScriptBytecodeSeam().Get(); }

// Inserts aElement at aIndex of a vector of 16-byte records; its address, or null on OOM.
PCCount* JsVector16Insert(EngineVector<PCCount>& aVector, size_t aIndex, const PCCount& aElement);

}  // namespace js

#endif  // JS_SRC_VM_SCRIPT_H_
