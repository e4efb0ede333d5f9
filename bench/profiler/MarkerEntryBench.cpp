/*
 * Measures how fast text-stack profiler markers can be serialised into a chunked buffer, compared
 * with copying ready-made entry bytes into a vector. Both benchmarks take their options from one
 * helper and use the same name, category and payload, so the entries match in content. The first
 * serialises every entry anew into a mutex-protected buffer fed by a small chunk manager. The
 * second serialises one entry before its loop and then only appends the bytes, which makes it a
 * baseline for plain copying.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "tools/profiler/core/MarkerEntry.h"

namespace {

using namespace halvane::baseprofiler;

constexpr int kEntries = 100000;

// A manager with enough chunks of 64 KiB for one run, handed out as asked.
class BenchChunkManager final : public ProfileBufferChunkManager {
 public:
  size_t MaxTotalSize() const override { return 1 << 16; }
  ChunkPtr GetChunk() override { return ProfileBufferChunk::Create((1 << 16) + 56); }
  // Answers at once, inside the call, so no request is ever left pending and FulfillChunkRequests
  // has nothing to do.
  void RequestChunk(ChunkReceiver&& aReceiver) override { aReceiver(GetChunk()); }
  void FulfillChunkRequests() override {}
  // Released chunks are kept until the manager is destroyed, so a run's memory is freed together
  // with its buffer.
  void ReleaseChunk(ChunkPtr aChunk) override { mReleased.push_back(std::move(aChunk)); }
  void SetChunkDestroyedCallback(ChunkDestroyedCallback&&) override {}
  ChunkPtr GetExtantReleasedChunks() override { return nullptr; }
  void ForgetUnreleasedChunks() override {}
  size_t SizeOfExcludingThis(MallocSizeOf) const override { return 0; }
  size_t SizeOfIncludingThis(MallocSizeOf) const override { return 0; }

 private:
  std::vector<ChunkPtr> mReleased;
};

MarkerOptions Options() {
  MarkerOptions options;
  options.mThreadId = 1;
  // Fixed ticks instead of the current time, so each entry is identical.
  options.mTiming = MarkerTiming::Interval(halvane::TimeStamp::FromRawTicks(10),
                                           halvane::TimeStamp::FromRawTicks(20));
  return options;
}

void BM_TextStackEntries(benchmark::State& aState) {
  const MarkerOptions options = Options();
  const TextStackMarker::Payload payload{{"PreferencesWriter::Flush", false}};
  for (auto _ : aState) {
    // A new buffer per pass keeps entries from piling up; creating and destroying it is part of
    // the measured time.
    ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex,
                                std::make_unique<BenchChunkManager>());
    for (int i = 0; i < kEntries; ++i) {
      if (!ReserveAndPutMarkerEntry(buffer, {"SpinEventLoop", true}, 1, options, 7, payload)) {
        abort();
      }
    }
    benchmark::DoNotOptimize(buffer.RangeEnd());
  }
  aState.SetItemsProcessed(aState.iterations() * kEntries);
}
BENCHMARK(BM_TextStackEntries)->Unit(benchmark::kMillisecond);

// The peer: the same entry bytes, made once, appended to a vector.
void BM_VectorAppend(benchmark::State& aState) {
  const MarkerOptions options = Options();
  const TextStackMarker::Payload payload{{"PreferencesWriter::Flush", false}};
  const ProfilerStringView name{"SpinEventLoop", true};
  const size_t bytes = MarkerEntryBytes(name, 1, options, payload.Bytes());
  // Room for the body plus its length prefix. A body of 200 bytes needs a two-byte ULEB128 prefix,
  // since one byte holds values up to 127, giving 202 in total.
  std::vector<uint8_t> entry(bytes + ULEB128Size(bytes));
  ChunkedEntryWriter writer({entry.data(), entry.size()}, {});
  writer.WriteVarUint(bytes);
  WriteMarkerEntryObjects(writer, name, 1, options, 7, payload);
  for (auto _ : aState) {
    // Starts empty with no reserve, so the vector's repeated growth is timed as well.
    std::vector<uint8_t> out;
    for (int i = 0; i < kEntries; ++i) {
      out.insert(out.end(), entry.begin(), entry.end());
    }
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetItemsProcessed(aState.iterations() * kEntries);
}
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond);

}  // namespace
