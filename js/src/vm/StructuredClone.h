// Structured clone: a value graph turned into a flat stream of little-endian 64-bit words and
// back, for copies between realms, threads and processes and for storage. The stream is a stored
// format: every older record form listed with the tags below keeps reading.
//
// JSStructuredCloneData holds one stream in segments together with what is needed to free it
// (scope, the embedder's callbacks, transferred contents, references to shared memory).
// JS::WriteStructuredClone and JS::ReadStructuredClone are the whole-value entry points;
// JS::StructuredCloneBuffer owns a stream with its format version; the Structured*Read/Write
// functions at the end let embedder callbacks put their own records into a stream.
#ifndef JS_SRC_VM_STRUCTUREDCLONE_H_
#define JS_SRC_VM_STRUCTUREDCLONE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace halvane {
class StringBuffer;
}

namespace JS {
class StructuredCloneBuffer;
}

namespace js {
class SharedArrayRawBuffer;
class StructuredCloneReader;
class StructuredCloneWriter;

// The tags of the stream's pair words (tag in the high half, data in the low half).
enum CloneTag : uint32_t {
  SCTAG_FLOAT_MAX = 0xFFF00000,
  SCTAG_HEADER = 0xFFF10000,
  SCTAG_NULL = 0xFFFF0000,
  SCTAG_UNDEFINED,
  SCTAG_BOOLEAN,
  SCTAG_INT32,
  SCTAG_STRING,
  SCTAG_DATE_OBJECT,
  SCTAG_REGEXP_OBJECT,
  SCTAG_ARRAY_OBJECT,
  SCTAG_OBJECT_OBJECT,
  SCTAG_ARRAY_BUFFER_OBJECT_V2,
  SCTAG_BOOLEAN_OBJECT,
  SCTAG_STRING_OBJECT,
  SCTAG_NUMBER_OBJECT,
  SCTAG_BACK_REFERENCE_OBJECT,
  SCTAG_DO_NOT_USE_1,
  SCTAG_DO_NOT_USE_2,
  SCTAG_TYPED_ARRAY_OBJECT_V2,
  SCTAG_MAP_OBJECT,
  SCTAG_SET_OBJECT,
  SCTAG_END_OF_KEYS,
  SCTAG_DO_NOT_USE_3,
  SCTAG_DATA_VIEW_OBJECT_V2,
  SCTAG_SAVED_FRAME_OBJECT,
  SCTAG_JSPRINCIPALS,
  SCTAG_NULL_JSPRINCIPALS,
  SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_SYSTEM,
  SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_NOT_SYSTEM,
  SCTAG_SHARED_ARRAY_BUFFER_OBJECT,
  SCTAG_SHARED_WASM_MEMORY_OBJECT,
  SCTAG_BIGINT,
  SCTAG_BIGINT_OBJECT,
  SCTAG_ARRAY_BUFFER_OBJECT,
  SCTAG_TYPED_ARRAY_OBJECT,
  SCTAG_DATA_VIEW_OBJECT,
  SCTAG_ERROR_OBJECT,
  SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT,
  SCTAG_GROWABLE_SHARED_ARRAY_BUFFER_OBJECT,
  SCTAG_IMMUTABLE_ARRAY_BUFFER_OBJECT,
  SCTAG_TYPED_ARRAY_V1_MIN = 0xFFFF0100,
  SCTAG_TYPED_ARRAY_V1_MAX = SCTAG_TYPED_ARRAY_V1_MIN + 8,
  SCTAG_TRANSFER_MAP_HEADER = 0xFFFF0200,
  SCTAG_TRANSFER_MAP_PENDING_ENTRY,
  SCTAG_TRANSFER_MAP_ARRAY_BUFFER,
  SCTAG_TRANSFER_MAP_STORED_ARRAY_BUFFER,
};

enum TransferMapState : uint32_t {
  SCTAG_TM_UNREAD = 0,
  SCTAG_TM_TRANSFERRING = 1,
  SCTAG_TM_TRANSFERRED = 2,
};

// The errors of cloning that the embedder may report its own way.
enum class CloneErrorId : uint32_t {
  NotTransferable = 1,
  DuplicateTransferable = 2,
  UnsupportedType = 3,
  SharedMemoryTransferable = 4,
  DetachedBuffer = 5,
  WasmNoTransfer = 6,
  NotClonable = 7,
  NotClonableWithCoopCoep = 8,
  TransferableTwice = 9,
};

// The format version of streams written now; readers take 0 to this.
constexpr uint32_t kStructuredCloneVersion = 8;

}  // namespace js

using JSStructuredCloneReader = js::StructuredCloneReader;
using JSStructuredCloneWriter = js::StructuredCloneWriter;

namespace JS {

// Where a stream may travel. 5 exists only in memory, for data whose destination is not decided.
enum class StructuredCloneScope : uint32_t {
  SameProcess = 1,
  DifferentProcess = 2,
  DifferentProcessForIndexedDB = 3,
  UnspecifiedDestination = 5,
};

// Who frees the contents a transfer map entry names.
enum TransferableOwnership : uint32_t {
  SCTAG_TMO_UNFILLED = 0,
  SCTAG_TMO_UNOWNED = 1,
  SCTAG_TMO_ALLOC_DATA = 2,
  SCTAG_TMO_MAPPED_DATA = 3,
  SCTAG_TMO_CUSTOM = 4,
};

// What the embedder allows of shared memory in one clone.
class CloneDataPolicy {
 public:
  void allowIntraClusterClonableSharedObjects() { mAllowIntraCluster = true; }
  bool areIntraClusterClonableSharedObjectsAllowed() const { return mAllowIntraCluster; }
  void allowSharedMemoryObjects() { mAllowSharedMemory = true; }
  bool areSharedMemoryObjectsAllowed() const { return mAllowSharedMemory; }

 private:
  bool mAllowIntraCluster = false;
  bool mAllowSharedMemory = false;
};

using ReadStructuredCloneOp = JSObject* (*)(JSContext* aCx, JSStructuredCloneReader* aReader,
                                            const CloneDataPolicy& aPolicy, uint32_t aTag,
                                            uint32_t aData, void* aClosure);
using WriteStructuredCloneOp = bool (*)(JSContext* aCx, JSStructuredCloneWriter* aWriter,
                                        JSObject* aObject, bool* aSameProcessScopeRequired,
                                        void* aClosure);
using StructuredCloneErrorOp = void (*)(JSContext* aCx, uint32_t aErrorId, void* aClosure,
                                        const char* aErrorMessage);
using ReadTransferStructuredCloneOp = bool (*)(JSContext* aCx, JSStructuredCloneReader* aReader,
                                               const CloneDataPolicy& aPolicy, uint32_t aTag,
                                               void* aContent, uint64_t aExtraData, void* aClosure,
                                               JSObject** aReturnObject);
using TransferStructuredCloneOp = bool (*)(JSContext* aCx, JSObject* aObject, void* aClosure,
                                           uint32_t* aTag, TransferableOwnership* aOwnership,
                                           void** aContent, uint64_t* aExtraData);
using FreeTransferStructuredCloneOp = void (*)(uint32_t aTag, TransferableOwnership aOwnership,
                                               void* aContent, uint64_t aExtraData, void* aClosure);
using CanTransferStructuredCloneOp = bool (*)(JSContext* aCx, JSObject* aObject,
                                              bool* aSameProcessScopeRequired, void* aClosure);
using SharedArrayBufferClonedOp = bool (*)(JSContext* aCx, bool aReceiving, void* aClosure);

// The embedder's table; any entry may be null.
struct StructuredCloneCallbacks {
  ReadStructuredCloneOp read;
  WriteStructuredCloneOp write;
  StructuredCloneErrorOp reportError;
  ReadTransferStructuredCloneOp readTransfer;
  TransferStructuredCloneOp writeTransfer;
  FreeTransferStructuredCloneOp freeTransfer;
  CanTransferStructuredCloneOp canTransfer;
  SharedArrayBufferClonedOp sharedArrayBufferCloned;
};

}  // namespace JS

enum class TransferablePolicy : uint32_t {
  OwnsTransferables = 0,
  IgnoresTransferables = 1,
  NoTransferables = 2,
};

// One serialised value: segments of words with the scope, callbacks and ownership needed to read
// and free it. Moves, never copies.
class JSStructuredCloneData {
 public:
  struct Segment {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
  };
  static constexpr size_t kStandardCapacity = 4096;

  explicit JSStructuredCloneData(
      JS::StructuredCloneScope aScope = JS::StructuredCloneScope::DifferentProcess);
  JSStructuredCloneData(JSStructuredCloneData&& aOther);
  JSStructuredCloneData& operator=(JSStructuredCloneData&& aOther);
  ~JSStructuredCloneData();
  JSStructuredCloneData(const JSStructuredCloneData&) = delete;
  JSStructuredCloneData& operator=(const JSStructuredCloneData&) = delete;

  size_t Size() const { return mSize; }
  JS::StructuredCloneScope scope() const { return mScope; }
  void setScope(JS::StructuredCloneScope aScope) { mScope = aScope; }
  const JS::StructuredCloneCallbacks* callbacks() const { return mCallbacks; }
  void* closure() const { return mClosure; }
  void setCallbacks(const JS::StructuredCloneCallbacks* aCallbacks, void* aClosure,
                    TransferablePolicy aPolicy) {
    mCallbacks = aCallbacks;
    mClosure = aClosure;
    mOwnTransferables = aPolicy;
  }
  TransferablePolicy ownTransferables() const { return mOwnTransferables; }
  size_t segmentCount() const { return mSegments.Length(); }
  const Segment& segment(size_t aIndex) const { return mSegments[aIndex]; }
  Segment& segment(size_t aIndex) { return mSegments[aIndex]; }

  // Appends aLength bytes in new 4096-byte segments as needed; false on out of memory (not
  // reported here).
  [[nodiscard]] bool AppendBytes(const void* aBytes, size_t aLength);
  // Copies the stream into one contiguous block (tests, IPC).
  [[nodiscard]] bool CopyTo(js::EngineVector<uint8_t, 0>* aOut) const;
  // Releases transferred contents and shared references, then frees the segments.
  void discardData();

  js::EngineVector<js::SharedArrayRawBuffer*, 0> sharedBufferRefs;
  js::EngineVector<halvane::StringBuffer*, 4> stringBufferRefs;

 private:
  friend class JS::StructuredCloneBuffer;
  void discardTransferables();
  void dropReferences();
  void freeSegments();

  bool mOwning = true;
  js::EngineVector<Segment, 1> mSegments;
  size_t mSize = 0;
  JS::StructuredCloneScope mScope;
  const JS::StructuredCloneCallbacks* mCallbacks = nullptr;
  void* mClosure = nullptr;
  TransferablePolicy mOwnTransferables = TransferablePolicy::NoTransferables;
};

namespace js {

// Raises a clone error: through the embedder's reportError when it has one, else as the engine's
// message of the id. aName is the argument of NotClonable and NotClonableWithCoopCoep.
void ReportDataCloneError(JSContext* aCx, const JS::StructuredCloneCallbacks* aCallbacks,
                          CloneErrorId aErrorId, void* aClosure, const char* aName = nullptr);

// Defines aString as element *aIndex of aObject (attributes 0), advancing the counter first.
[[nodiscard]] bool AppendStringElement(JSContext* aCx, JSObject* aObject, uint32_t* aIndex,
                                       JSString* aString);

// Record functions for embedder callbacks.
[[nodiscard]] bool StructuredCloneWriteUint32Pair(JSStructuredCloneWriter* aWriter, uint32_t aTag,
                                                  uint32_t aData);
[[nodiscard]] bool StructuredCloneWriteBytes(JSStructuredCloneWriter* aWriter, const void* aBytes,
                                             size_t aLength);
[[nodiscard]] bool StructuredCloneReadUint32Pair(JSStructuredCloneReader* aReader, uint32_t* aTag,
                                                 uint32_t* aData);
[[nodiscard]] bool StructuredCloneReadBytes(JSStructuredCloneReader* aReader, void* aBytes,
                                            size_t aLength);

// The frame objects of captured stacks, as the clone records of Error stacks and SavedFrames
// need them. The saved-stack code installs its operations; until then no object is a frame and
// frame records fail to read.
struct SavedFrameCloneOps {
  bool (*isFrame)(JSObject* aObject);
  // The fields of a frame; aPrincipalsKind one of the SCTAG_*PRINCIPALS tags.
  struct Fields {
    uint32_t principalsKind;
    bool mutedErrors;
    JSString* source;
    uint32_t line;
    uint32_t column;
    JSString* functionDisplayName;  // may be null
    JSString* asyncCause;           // may be null
    JSObject* parent;               // may be null
  };
  void (*getFields)(JSObject* aFrame, Fields* aOut);
  // A new frame of the current realm with the fields (parent ignored); null after reporting.
  JSObject* (*create)(JSContext* aCx, const Fields& aFields);
  void (*setParent)(JSObject* aFrame, JSObject* aParent);
};
// Null ops switch frame records off again.
void SetSavedFrameCloneOps(const SavedFrameCloneOps* aOps);

}  // namespace js

namespace JS {

[[nodiscard]] bool WriteStructuredClone(JSContext* aCx, const Value& aValue,
                                        JSStructuredCloneData* aData, StructuredCloneScope aScope,
                                        const CloneDataPolicy& aPolicy,
                                        const StructuredCloneCallbacks* aCallbacks, void* aClosure,
                                        const Value& aTransferable);
[[nodiscard]] bool ReadStructuredClone(JSContext* aCx, const JSStructuredCloneData& aData,
                                       uint32_t aVersion, StructuredCloneScope aScope,
                                       Value* aValue, const CloneDataPolicy& aPolicy,
                                       const StructuredCloneCallbacks* aCallbacks, void* aClosure);
// Copies aValue into the current realm through a same-process stream (strings are only wrapped).
[[nodiscard]] bool StructuredCloneValue(JSContext* aCx, const Value& aValue, Value* aResult,
                                        const StructuredCloneCallbacks* aCallbacks, void* aClosure);
// Always true; *aHasTransferable tells whether the stream begins with a transfer map.
bool StructuredCloneHasTransferables(JSStructuredCloneData& aData, bool* aHasTransferable);

[[nodiscard]] bool StructuredCloneWriteString(JSStructuredCloneWriter* aWriter, JSString* aString);
[[nodiscard]] bool StructuredCloneWriteDouble(JSStructuredCloneWriter* aWriter, double aValue);
[[nodiscard]] bool StructuredCloneWriteTypedArray(JSStructuredCloneWriter* aWriter,
                                                  const Value& aValue);
[[nodiscard]] bool StructuredCloneReadDouble(JSStructuredCloneReader* aReader, double* aValue);
[[nodiscard]] bool StructuredCloneReadString(JSStructuredCloneReader* aReader, JSString** aString);
[[nodiscard]] bool StructuredCloneReadTypedArray(JSStructuredCloneReader* aReader, Value* aValue);

// An owning holder of one stream with its format version.
class StructuredCloneBuffer {
 public:
  explicit StructuredCloneBuffer(StructuredCloneScope aScope,
                                 const StructuredCloneCallbacks* aCallbacks = nullptr,
                                 void* aClosure = nullptr);
  ~StructuredCloneBuffer() { Clear(); }
  StructuredCloneBuffer(const StructuredCloneBuffer&) = delete;
  StructuredCloneBuffer& operator=(const StructuredCloneBuffer&) = delete;

  JSStructuredCloneData& data() { return mData; }
  bool empty() const { return mData.Size() == 0; }
  uint32_t version() const { return mVersion; }

  [[nodiscard]] bool Write(JSContext* aCx, const Value& aValue, const Value& aTransferable,
                           const CloneDataPolicy& aPolicy,
                           const StructuredCloneCallbacks* aCallbacks = nullptr,
                           void* aClosure = nullptr);
  [[nodiscard]] bool WriteWithoutTransfer(JSContext* aCx, const Value& aValue,
                                          const StructuredCloneCallbacks* aCallbacks = nullptr,
                                          void* aClosure = nullptr);
  [[nodiscard]] bool Read(JSContext* aCx, Value* aValue, const CloneDataPolicy& aPolicy,
                          const StructuredCloneCallbacks* aCallbacks = nullptr,
                          void* aClosure = nullptr);
  void Clear();
  void Adopt(JSStructuredCloneData&& aData, uint32_t aVersion,
             const StructuredCloneCallbacks* aCallbacks = nullptr, void* aClosure = nullptr);
  void Steal(JSStructuredCloneData* aData);

 private:
  JSStructuredCloneData mData;
  uint32_t mVersion = 0;
};

}  // namespace JS

#endif  // JS_SRC_VM_STRUCTUREDCLONE_H_
