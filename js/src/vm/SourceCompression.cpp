/*
 * Compresses script sources on helper threads and hands the results back to the queue that asked
 * for them. A queue holds counted references to candidate sources until enough major GCs have
 * passed, then groups them into tasks. A task runs with the helper-thread lock released, stores
 * each result in the shared strings cache, and parks itself on a process-wide finished list. The
 * owning queue later takes its tasks off that list and installs the results. Queue entries and
 * tasks each own a reference to their sources, so a count of 1 means that nobody else wants the
 * text and the work can be dropped.
 */
#include "js/src/vm/SourceCompression.h"

#include <string.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void WriteLE32(uint8_t* aOut, uint32_t aValue) {
  aOut[0] = uint8_t(aValue);
  aOut[1] = uint8_t(aValue >> 8);
  aOut[2] = uint8_t(aValue >> 16);
  aOut[3] = uint8_t(aValue >> 24);
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t AlignTo4(size_t aValue) { return (aValue + 3) & ~size_t(3); }

// Tasks whose compression ran, waiting for their runtime's next attach. Guarded by the
// helper-thread lock.
EngineVector<SourceCompressionTask*>& FinishedCompressions() {
  // The list is allocated once and never deleted, so no static destructor can run on it at process
  // exit.
  static EngineVector<SourceCompressionTask*>* sList = new EngineVector<SourceCompressionTask*>();
  return *sList;
}

}  // namespace

// ---- The compressor ----------------------------------------------------------------------------

SourceCompressor::~SourceCompressor() {
  if (mInitialised) {
    deflateEnd(&mStream);
  }
}

namespace {

// zlib's allocations come from the engine's arena, zero-filled.
voidpf ZlibArenaAlloc(voidpf, uInt aItems, uInt aSize) {
  // A product that would overflow size_t is reported as a failed allocation, which zlib passes on
  // as an error.
  if (aSize && aItems > SIZE_MAX / aSize) {
    return nullptr;
  }
  return js_calloc(size_t(aItems) * aSize);
}
void ZlibArenaFree(voidpf, voidpf aAddress) { js_free(aAddress); }

}  // namespace

bool SourceCompressor::init() {
  memset(&mStream, 0, sizeof(mStream));
  mStream.zalloc = ZlibArenaAlloc;
  mStream.zfree = ZlibArenaFree;
  // Negative window bits select a raw deflate stream without zlib header or checksum. Level 2
  // favours speed over size.
  if (deflateInit2(&mStream, 2, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  mInitialised = true;
  return true;
}

bool SourceCompressor::prepare(const void* aInput, size_t aLength) {
  // Lengths and output offsets are kept in 32 bits, in zlib's counters and in the stored words, so
  // longer input is refused before any state changes.
  if (aLength >= 0xFFFFFFFFu) {
    return false;
  }
  // One compressor serves many inputs. A stream straight from init() needs no reset, while a later
  // input must first clear the state left by the previous one.
  if (!mFresh) {
    int ret = deflateReset(&mStream);
    if (ret != Z_OK) {
      halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(ret == 0)", __LINE__);
    }
  }
  mFresh = false;
  mChunkOffsets.Clear();
  mChunkBytes = 0;
  // Output starts behind 4 reserved bytes, which finish() fills with the length word. Every stored
  // offset therefore counts those bytes too.
  mOutBytes = 4;
  mFinished = false;
  mInput = static_cast<const uint8_t*>(aInput);
  mInputLength = aLength;
  mStream.next_in = const_cast<Bytef*>(mInput);
  mStream.avail_in = 0;
  return true;
}

void SourceCompressor::setOutput(uint8_t* aOut, size_t aAvailable) {
  // A buffer too small for the header word gets no room at all: the step asks for more.
  bool room = aAvailable > mOutBytes;
  // Writing resumes at mOutBytes, so after the caller enlarges or moves the buffer the stream
  // continues directly behind the bytes already produced.
  mStream.next_out = room ? aOut + mOutBytes : aOut;
  mStream.avail_out = room ? uInt(aAvailable - mOutBytes) : 0;
}

// Feeds one slice of input to deflate and closes a chunk when it is full or the input ends. After
// MoreOutput the caller must give a larger buffer through setOutput() and call again. Progress is
// derived from next_in and mChunkBytes, so no input is fed twice.
SourceCompressor::Status SourceCompressor::step() {
  size_t consumedSoFar = size_t(mStream.next_in - mInput);
  size_t remaining = mInputLength - consumedSoFar;
  size_t offered;
  if (remaining <= kCompressionInputSlice) {
    offered = remaining;
  } else {
    offered = mStream.avail_in ? mStream.avail_in : kCompressionInputSlice;
  }
  int flush = Z_NO_FLUSH;
  // A slice never crosses a chunk end. The full flush there resets the compressor's history, so
  // each chunk can be inflated without the ones before it. On a retry whose chunk input was
  // already consumed, this offers 0 bytes and just completes the flush.
  if (mChunkBytes + offered >= kCompressionChunkSize) {
    offered = kCompressionChunkSize - mChunkBytes;
    flush = Z_FULL_FLUSH;
  }
  bool finishing = offered == remaining;
  // Finishing replaces the chunk flush when the input ends exactly at a chunk boundary, so that
  // chunk is still recorded only once.
  if (finishing) {
    flush = Z_FINISH;
  }
  mStream.avail_in = uInt(offered);
  uInt outBefore = mStream.avail_out;
  int ret = deflate(&mStream, flush);
  mOutBytes += outBefore - mStream.avail_out;
  mChunkBytes += offered - mStream.avail_in;
  if (ret == Z_BUF_ERROR) {
    return Status::MoreOutput;
  }
  if (ret == Z_MEM_ERROR) {
    mStream.avail_out = 0;
    return Status::OutOfMemory;
  }
  // A full output buffer may leave bytes pending inside zlib, so the chunk must not be recorded
  // yet: its end offset would be too small.
  if (ret == Z_OK && mStream.avail_out == 0) {
    return Status::MoreOutput;
  }
  if (finishing || mChunkBytes == kCompressionChunkSize) {
    if (!mChunkOffsets.Append(uint32_t(mOutBytes))) {
      return Status::OutOfMemory;
    }
    mChunkBytes = 0;
  }
  return finishing ? Status::Done : Status::Continue;
}

size_t SourceCompressor::totalBytes() const {
  // The offset table starts at a 4-byte boundary. With 103 bytes written and 2 chunks, this gives
  // 104 + 8 = 112.
  return AlignTo4(mOutBytes) + 4 * mChunkOffsets.Length();
}

// Completes the layout: length word, deflate stream, zero padding, then one little-endian end
// offset per chunk. The buffer must hold totalBytes() bytes, and the length word leaves out the
// padding and the table.
void SourceCompressor::finish(uint8_t* aOut) {
  WriteLE32(aOut, uint32_t(mOutBytes));
  size_t aligned = AlignTo4(mOutBytes);
  memset(aOut + mOutBytes, 0, aligned - mOutBytes);
  for (size_t i = 0; i < mChunkOffsets.Length(); ++i) {
    WriteLE32(aOut + aligned + 4 * i, mChunkOffsets[i]);
  }
  mFinished = true;
}

bool CompressSourceBytes(SourceCompressor& aCompressor, const void* aInput, size_t aLength,
                         bool (*aCancelled)(void*), void* aData, uint8_t** aOut,
                         size_t* aOutLength) {
  // The first buffer bets on halving the input. If that fails, it grows once to the input's full
  // length, and a second shortage gives up, because the result would save nothing. For 100 bytes
  // the attempts have 50 and then 100 bytes of room.
  size_t capacity = aLength / 2;
  auto* buffer = static_cast<uint8_t*>(js_malloc(capacity ? capacity : 1));
  if (!buffer) {
    return false;
  }
  if (!aCompressor.prepare(aInput, aLength)) {
    js_free(buffer);
    return false;
  }
  bool enlarged = false;
  aCompressor.setOutput(buffer, capacity);
  while (!aCancelled(aData)) {
    switch (aCompressor.step()) {
      case SourceCompressor::Status::MoreOutput: {
        if (enlarged) {
          js_free(buffer);
          return false;
        }
        // Never a zero-byte reallocation, which would free the buffer.
        auto* grown = static_cast<uint8_t*>(js_realloc(buffer, aLength ? aLength : 1));
        if (!grown) {
          js_free(buffer);
          return false;
        }
        buffer = grown;
        capacity = aLength ? aLength : 1;
        enlarged = true;
        aCompressor.setOutput(buffer, capacity);
        continue;
      }
      case SourceCompressor::Status::OutOfMemory:
        js_free(buffer);
        return false;
      case SourceCompressor::Status::Continue:
        continue;
      case SourceCompressor::Status::Done: {
        size_t total = aCompressor.totalBytes();
        // Resizing must come before finish(), since the padding and the offset table may lie
        // beyond the current capacity. On failure the old block is still owned here and has to be
        // freed.
        auto* sized = static_cast<uint8_t*>(js_realloc(buffer, total));
        if (!sized) {
          js_free(buffer);
          return false;
        }
        aCompressor.finish(sized);
        // The last check spares the caller a result whose source was given up during the final
        // step. The output parameters are written only on success, and the caller then owns the
        // buffer.
        if (aCancelled(aData)) {
          js_free(sized);
          return false;
        }
        *aOut = sized;
        *aOutLength = total;
        return true;
      }
    }
  }
  js_free(buffer);
  return false;
}

bool InflateWholeBuffer(const uint8_t* aInput, size_t aInputLength, uint8_t* aOut,
                        size_t aOutLength) {
  if (aInputLength > UINT32_MAX || aOutLength > UINT32_MAX) {
    return false;
  }
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  zs.zalloc = ZlibArenaAlloc;
  zs.zfree = ZlibArenaFree;
  // Unlike the compressor above, this expects a stream with the zlib header and checksum.
  if (inflateInit(&zs) != Z_OK) {
    return false;
  }
  zs.next_in = const_cast<Bytef*>(aInput);
  zs.avail_in = uInt(aInputLength);
  zs.next_out = aOut;
  zs.avail_out = uInt(aOutLength);
  int ret = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  // A short or corrupt buffer is a failure, not a success with garbage behind it.
  return ret == Z_STREAM_END && zs.avail_out == 0;
}

// ---- Queueing ----------------------------------------------------------------------------------

SourceCompressionQueue::~SourceCompressionQueue() {
  // Tasks point back to this queue, so they must all have run and been taken off the finished list
  // before it goes away.
  if (HelperThreadStateOrNull()) {
    WaitForAllHelperTasks();
    attachFinishedCompressions();
  }
  for (Pending& entry : mPending) {
    entry.source->Release();
  }
}

// Returns false only when the pending list cannot grow. A source that is too short, already
// compressed, without text or already scheduled counts as success, as does a machine with fewer
// than 2 CPUs or helper threads.
bool SourceCompressionQueue::tryCompressOffThread(ScriptSource* aSource) {
  if (aSource->compressionScheduled()) {
    return true;
  }
  {
    halvane::detail::MutexAutoLock lock(aSource->mutex());
    if (!aSource->hasSourceText()) {
      return true;
    }
    aSource->pinUnits();
  }
  bool ok = true;
  HelperThreadState* helpers = HelperThreadStateOrNull();
  if (!aSource->isCompressed() && aSource->length() >= kCompressibleLengthThreshold && helpers &&
      helpers->cpuCount() >= 2 && helpers->threadCount() >= 2) {
    if (mPending.Append(Pending{mMajorGCNumber, aSource})) {
      aSource->AddRef();
      aSource->setCompressionScheduled();
    } else {
      ok = false;
    }
  }
  halvane::detail::MutexAutoLock lock(aSource->mutex());
  aSource->unpinUnits();
  return ok;
}

// Moves due sources from the pending list into tasks and compacts the entries that stay, in order,
// to the front. A source is due once the GC number exceeds its queueing number plus the delay:
// with a delay of 2, one queued at GC 5 is due from GC 8. aForce makes every source due.
void SourceCompressionQueue::batchDueSources(bool aForce,
                                             EngineVector<SourceCompressionTask*>* aTasks) {
  SourceCompressionTask* current = nullptr;
  size_t currentTotal = 0;
  size_t kept = 0;
  for (size_t i = 0; i < mPending.Length(); ++i) {
    Pending entry = mPending[i];
    ScriptSource* source = entry.source;
    std::optional<ScriptSource::UnitsPin> pin;
    pin.emplace(source);
    // Only the list still refers to this source. The pin must end before Release(), which may
    // destroy the source.
    if (source->refCount() == 1) {
      pin.reset();
      source->Release();
      continue;
    }
    bool keep = !aForce && mMajorGCNumber <= entry.gcNumber + kCompressionGCDelay;
    if (!keep) {
      size_t n = source->length();
      // Sources share a task while their total fits the limit. A source that does not fit, even
      // one larger than the limit alone, opens its own task.
      if (current && currentTotal + n <= kCompressionBatchUnitLimit) {
        if (current->append(source)) {
          currentTotal += n;
        } else {
          keep = true;
        }
      } else {
        void* memory = js_malloc(sizeof(SourceCompressionTask));
        auto* task = memory ? new (memory) SourceCompressionTask(this) : nullptr;
        if (!task || !task->append(source) || !aTasks->Append(task)) {
          // The task's destructor gives back any reference it took, while the list keeps its own,
          // so the source can be tried again later.
          if (task) {
            task->~SourceCompressionTask();
            js_free(task);
          }
          keep = true;
        } else if (!current || n < currentTotal) {
          current = task;
          currentTotal = n;
        }
      }
      if (!keep) {
        // The task took its own reference; the list's goes.
        pin.reset();
        source->Release();
        continue;
      }
    }
    mPending[kept++] = entry;
  }
  mPending.ShrinkTo(kept);
  if (kept == 0) {
    mPending.ClearAndFree();
  }
}

void SourceCompressionQueue::startSourceCompressions(bool aForce) {
  EngineVector<SourceCompressionTask*> tasks;
  batchDueSources(aForce, &tasks);
  HelperThreadState* helpers = HelperThreadStateOrNull();
  AutoLockHelperThreadState lock;
  for (SourceCompressionTask* task : tasks) {
    if (!helpers || !helpers->submitTask(task, lock)) {
      // Not queued: its sources stay uncompressed.
      task->~SourceCompressionTask();
      js_free(task);
    }
  }
}

void SourceCompressionQueue::attachFinishedCompressions() {
  EngineVector<SourceCompressionTask*> mine;
  {
    AutoLockHelperThreadState lock;
    EngineVector<SourceCompressionTask*>& finished = FinishedCompressions();
    size_t kept = 0;
    for (size_t i = 0; i < finished.Length(); ++i) {
      SourceCompressionTask* task = finished[i];
      // A task that cannot be appended to the local list stays on the shared one for a later
      // attach.
      if (task->owner() == this && mine.Append(task)) {
        continue;
      }
      finished[kept++] = task;
    }
    finished.ShrinkTo(kept);
  }
  // Installing results and dropping references happens after the helper-thread lock is released.
  for (SourceCompressionTask* task : mine) {
    task->complete();
    task->~SourceCompressionTask();
    js_free(task);
  }
}

// Drops this queue's work in the order a task travels: pending sources, queued tasks, running
// tasks, finished tasks. Queued tasks go first so that they cannot start, and the finished list
// comes last because running tasks end up there.
void SourceCompressionQueue::cancelOffThreadCompressions() {
  for (Pending& entry : mPending) {
    entry.source->Release();
  }
  mPending.ClearAndFree();
  if (!HelperThreadStateOrNull()) {
    return;
  }
  EngineVector<SourceCompressionTask*> doomed;
  {
    AutoLockHelperThreadState lock;
    HelperThreadState* helpers = HelperThreadStateOrNull();
    EngineVector<HelperTask*, 1>& queued = helpers->worklist(HelperTaskKind::Compression);
    for (size_t i = 0; i < queued.Length();) {
      auto* task = static_cast<SourceCompressionTask*>(queued[i]);
      if (task->owner() == this && doomed.Append(task)) {
        // The last element fills the gap, so the index stays put to examine it next.
        queued[i] = queued.Back();
        queued.PopBack();
      } else {
        ++i;
      }
    }
    for (;;) {
      bool running = false;
      for (HelperTask* task : helpers->runningList()) {
        if (task->kind() == HelperTaskKind::Compression &&
            static_cast<SourceCompressionTask*>(task)->owner() == this) {
          running = true;
        }
      }
      if (!running) {
        break;
      }
      // The wait gives up the lock so that helpers can finish. A wakeup may concern other work, so
      // the running list is scanned again.
      helpers->wakeup().wait(HelperThreadLock());
    }
    EngineVector<SourceCompressionTask*>& finished = FinishedCompressions();
    for (size_t i = 0; i < finished.Length();) {
      if (finished[i]->owner() == this && doomed.Append(finished[i])) {
        finished[i] = finished.Back();
        finished.PopBack();
      } else {
        ++i;
      }
    }
  }
  for (SourceCompressionTask* task : doomed) {
    task->~SourceCompressionTask();
    js_free(task);
  }
}

// ---- Tasks -------------------------------------------------------------------------------------

SourceCompressionTask::~SourceCompressionTask() {
  // Serves completed and discarded tasks alike: results that were never installed are dropped
  // along with the task's references.
  for (Entry& entry : mEntries) {
    entry.result.reset();
    entry.source->Release();
  }
}

bool SourceCompressionTask::append(ScriptSource* aSource) {
  if (!mEntries.Append(Entry{aSource, std::nullopt})) {
    return false;
  }
  aSource->AddRef();
  return true;
}

void SourceCompressionTask::runHelperThreadTask(AutoLockHelperThreadState& aLock) {
  {
    // Compression runs unlocked so that other helpers can proceed. The lock is held again when
    // this scope ends, as the append to the finished list needs.
    HelperLockRelease unlocked(aLock);
    compressAll();
  }
  if (!FinishedCompressions().Append(this)) {
    // A task missing from the finished list would have no owner left to complete or free it, so
    // running out of memory here is fatal.
    CrashOnUnhandlableOOM("SourceCompressionTask::runHelperThreadTask");
  }
}

void SourceCompressionTask::compressAll() {
  SourceCompressor compressor;
  // Without a compressor the entries keep empty results, which complete() skips.
  if (!compressor.init()) {
    return;
  }
  for (Entry& entry : mEntries) {
    compress(compressor, entry);
  }
}

namespace {

// The remaining reference is the task's own, so this lets a compression stop between steps once
// everyone else has let go.
bool SourceAbandoned(void* aSource) { return static_cast<ScriptSource*>(aSource)->refCount() == 1; }

}  // namespace

void SourceCompressionTask::compress(SourceCompressor& aCompressor, Entry& aEntry) {
  ScriptSource* source = aEntry.source;
  if (source->refCount() == 1) {
    return;
  }
  // The pin lasts until the function returns, so the text stays in place while deflate reads it.
  ScriptSource::UnitsPin pin(source);
  ScriptSource::Tag tag = source->tag();
  size_t unitSize;
  if (tag == ScriptSource::UncompressedUtf8 || tag == ScriptSource::UncompressedUtf8Retrievable) {
    unitSize = 1;
  } else if (tag == ScriptSource::UncompressedUtf16 ||
             tag == ScriptSource::UncompressedUtf16Retrievable) {
    unitSize = 2;
  } else {
    halvane::detail::StopWithReason(
        "HLV_CRASH(why are we compressing missing, missing-but-retrievable, or "
        "already-compressed source?)",
        __LINE__);
  }
  size_t length = source->length();
  ChunkHolder holder;
  const void* text =
      unitSize == 1 ? static_cast<const void*>(source->units<char>(nullptr, holder, 0, length))
                    : static_cast<const void*>(source->units<char16_t>(nullptr, holder, 0, length));
  uint8_t* out = nullptr;
  size_t outLength = 0;
  if (!text || !CompressSourceBytes(aCompressor, text, length * unitSize, SourceAbandoned, source,
                                    &out, &outLength)) {
    return;
  }
  // The cache takes over the buffer even when it returns nothing, so it must not be freed here.
  std::optional<SharedImmutableString> stored =
      SharedImmutableStringsCache::getSingleton().getOrCreate(reinterpret_cast<char*>(out),
                                                              outLength);
  if (stored) {
    aEntry.result.emplace(std::move(*stored));
  }
}

void SourceCompressionTask::complete() {
  for (Entry& entry : mEntries) {
    // Failed compressions and sources that only this task still holds are left as they are. The
    // task's destructor releases both kinds.
    if (entry.source->refCount() == 1 || !entry.result) {
      continue;
    }
    entry.source->installCompressionResult(std::move(*entry.result));
    entry.result.reset();
  }
}

}  // namespace js
