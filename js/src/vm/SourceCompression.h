// Background compression of script sources. Compiled sources are queued per runtime, batched at
// major collections into tasks that run on the helper threads, and their results are attached on
// the runtime's thread. The output is the chunked layout that ScriptSource reads back one 64 KiB
// chunk at a time.
#ifndef JS_SRC_VM_SOURCECOMPRESSION_H_
#define JS_SRC_VM_SOURCECOMPRESSION_H_

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/ScriptSource.h"

namespace js {

constexpr size_t kCompressibleLengthThreshold = 256;
constexpr size_t kCompressionInputSlice = 2048;
constexpr size_t kCompressionBatchUnitLimit = 300000;
constexpr uint64_t kCompressionGCDelay = 3;

// One raw deflate stream over an input, fully flushed at every chunk end, with the table of the
// chunks' end offsets.
class SourceCompressor {
 public:
  enum class Status { Continue, MoreOutput, OutOfMemory, Done };

  SourceCompressor() = default;
  ~SourceCompressor();
  SourceCompressor(const SourceCompressor&) = delete;
  SourceCompressor& operator=(const SourceCompressor&) = delete;

  [[nodiscard]] bool init();
  // Refuses inputs of 4 GiB or more. Resets a stream used before.
  [[nodiscard]] bool prepare(const void* aInput, size_t aLength);
  void setOutput(uint8_t* aOut, size_t aAvailable);
  Status step();
  // Bytes of the finished layout: the deflate end rounded up plus the table.
  size_t totalBytes() const;
  // Writes the end word, the padding and the table into aOut (totalBytes() long).
  void finish(uint8_t* aOut);
  size_t outBytes() const { return mOutBytes; }

 private:
  z_stream mStream{};
  bool mInitialised = false;
  // A stream that has compressed nothing yet needs no reset.
  bool mFresh = true;
  const uint8_t* mInput = nullptr;
  size_t mInputLength = 0;
  size_t mOutBytes = 4;
  size_t mChunkBytes = 0;
  EngineVector<uint32_t> mChunkOffsets;
  bool mFinished = false;
};

// Compresses aLength bytes into the chunked layout; false when compression does not pay, fails,
// or aCancelled says the text is no longer wanted. On success *aOut (js_malloc'd) and *aOutLength.
[[nodiscard]] bool CompressSourceBytes(SourceCompressor& aCompressor, const void* aInput,
                                       size_t aLength, bool (*aCancelled)(void*), void* aData,
                                       uint8_t** aOut, size_t* aOutLength);

class SourceCompressionTask;

// One-shot inflation of a zlib-wrapped buffer (header and checksum) of known decompressed size,
// for buffers the engine made itself.
[[nodiscard]] bool InflateWholeBuffer(const uint8_t* aInput, size_t aInputLength, uint8_t* aOut,
                                      size_t aOutLength);

// A runtime's compression state: the sources waiting for a few major collections and the major
// collection number they are compared against.
class SourceCompressionQueue {
 public:
  SourceCompressionQueue() = default;
  ~SourceCompressionQueue();
  SourceCompressionQueue(const SourceCompressionQueue&) = delete;
  SourceCompressionQueue& operator=(const SourceCompressionQueue&) = delete;

  uint64_t majorGCNumber() const { return mMajorGCNumber; }
  void noteMajorGC() { ++mMajorGCNumber; }
  size_t pendingCount() const { return mPending.Length(); }
  ScriptSource* pendingSource(size_t aIndex) const { return mPending[aIndex].source; }

  // Queues aSource unless it is small, already compressed, without text or the machine cannot
  // spare helper threads. False only when the queue cannot grow.
  [[nodiscard]] bool tryCompressOffThread(ScriptSource* aSource);

  // Called at a major collection: batches the due sources (all of them when forced) into tasks
  // and hands them to the helper threads.
  void startSourceCompressions(bool aForce);
  // The batching alone: the new tasks go to aTasks, whose owner runs or destroys them.
  void batchDueSources(bool aForce, EngineVector<SourceCompressionTask*>* aTasks);
  // Attaches every finished task of this queue and destroys it.
  void attachFinishedCompressions();
  // The runtime goes away: pending sources are released, queued and finished tasks destroyed
  // and running ones waited for.
  void cancelOffThreadCompressions();

 private:
  struct Pending {
    uint64_t gcNumber;
    ScriptSource* source;
  };
  EngineVector<Pending, 4> mPending;
  uint64_t mMajorGCNumber = 0;
};

class SourceCompressionTask final : public HelperTask {
 public:
  explicit SourceCompressionTask(SourceCompressionQueue* aOwner) : mOwner(aOwner) {}
  ~SourceCompressionTask() override;

  [[nodiscard]] bool append(ScriptSource* aSource);
  size_t entryCount() const { return mEntries.Length(); }
  ScriptSource* entrySource(size_t aIndex) const { return mEntries[aIndex].source; }
  bool entryHasResult(size_t aIndex) const { return mEntries[aIndex].result.has_value(); }
  SourceCompressionQueue* owner() const { return mOwner; }

  void runHelperThreadTask(AutoLockHelperThreadState& aLock) override;
  HelperTaskKind kind() const override { return HelperTaskKind::Compression; }
  const char* name() const override { return "SourceCompressionTask"; }
  // The compression itself, without the helper-thread lock.
  void compressAll();
  // Main thread: installs the results.
  void complete();

 private:
  struct Entry {
    ScriptSource* source;
    std::optional<SharedImmutableString> result;
  };
  void compress(SourceCompressor& aCompressor, Entry& aEntry);

  SourceCompressionQueue* mOwner;
  EngineVector<Entry, 4> mEntries;
};

}  // namespace js

#endif  // JS_SRC_VM_SOURCECOMPRESSION_H_
