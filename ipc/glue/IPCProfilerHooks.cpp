/*
 * Owns the process-wide seam through which IPC code asks whether to record markers and hands them
 * over. Until something overrides it, the seam holds functions that answer no and drop what they
 * get. A RecordingMarkerSink overrides it for tests: its constructor installs hooks that report an
 * active profiler, then publishes its address in sSink. The hooks are plain function pointers and
 * carry no object, so Add reaches the sink through that atomic and appends under the sink's lock.
 */
#include "ipc/glue/IPCProfilerHooks.h"

#include <chrono>
#include <atomic>

namespace IPC {

namespace {

bool NoProfilerFeatures(uint32_t) { return false; }
bool NoProfilerLock() { return false; }
bool NotProfiled() { return false; }
void DropMarker(const IpcMarkerRecord&) {}
bool NoProfilingStack(const char*, const char*, void*, uint32_t) { return false; }
void NoLabelFrame() {}
uint32_t Inactive() { return 0; }
void DropTextMarker(const char*, uint32_t, const halvane::TimeStamp&, const halvane::TimeStamp&,
                    const char*, size_t, bool) {}

constinit halvane::Seam<IpcProfilerHooks> sIpcProfilerSeam({
    .isActiveWithFeatures = NoProfilerFeatures,
    .threadHoldsProfilerLock = NoProfilerLock,
    .isCurrentThreadProfiled = NotProfiled,
    .addMarker = DropMarker,
    .pushLabel = NoProfilingStack,
    .popLabel = NoLabelFrame,
    .stateWord = Inactive,
    .addTextMarker = DropTextMarker,
});

// The sink the recording hooks feed; one at a time.
std::atomic<RecordingMarkerSink*> sSink{nullptr};
// Lives outside the sink because a captureless lambda has to read it; each new sink sets it back
// to true.
std::atomic<bool> sSinkThreadProfiled{true};

// Starts from a copy of the hooks now in place, so the label, state word and text marker hooks
// keep their current behaviour.
IpcProfilerHooks RecordingHooks() {
  IpcProfilerHooks hooks = IpcProfilerSeam().Get();
  hooks.isActiveWithFeatures = [](uint32_t) { return true; };
  hooks.threadHoldsProfilerLock = [] { return false; };
  hooks.isCurrentThreadProfiled = [] { return sSinkThreadProfiled.load(); };
  return hooks;
}

}  // namespace

halvane::Seam<IpcProfilerHooks>& IpcProfilerSeam() { return sIpcProfilerSeam; }

// The hooks go in before sSink is set, so a marker arriving in between meets Add's null check and
// is dropped.
RecordingMarkerSink::RecordingMarkerSink() : mOverride(IpcProfilerSeam(), [] {
  IpcProfilerHooks hooks = RecordingHooks();
  hooks.addMarker = &RecordingMarkerSink::Add;
  return hooks;
}()) {
  sSinkThreadProfiled = true;
  sSink = this;
}

RecordingMarkerSink::~RecordingMarkerSink() { sSink = nullptr; }

void RecordingMarkerSink::SetCurrentThreadProfiled(bool aProfiled) {
  sSinkThreadProfiled = aProfiled;
}

std::vector<RecordingMarkerSink::Entry> RecordingMarkerSink::Entries() {
  std::lock_guard<std::mutex> lock(mLock);
  return mEntries;
}

bool RecordingMarkerSink::WaitForEntries(size_t aCount) {
  std::unique_lock<std::mutex> lock(mLock);
  // The predicate is tested before waiting, so entries already stored return at once and spurious
  // wakeups don't count.
  return mAdded.wait_for(lock, std::chrono::minutes(1), [&] { return mEntries.size() >= aCount; });
}

void RecordingMarkerSink::Add(const IpcMarkerRecord& aMarker) {
  RecordingMarkerSink* sink = sSink.load();
  if (!sink) return;
  std::lock_guard<std::mutex> lock(sink->mLock);
  // The payload is copied because the record only points at it; mName stays a bare pointer.
  sink->mEntries.push_back({aMarker.mName, aMarker.mCategoryPair, aMarker.mThreadId,
                            aMarker.mTime, aMarker.mTypeTag,
                            std::vector<uint8_t>(aMarker.mPayload,
                                                 aMarker.mPayload + aMarker.mPayloadLength)});
  sink->mAdded.notify_all();
}

}  // namespace IPC
