// Pumping 64 MiB from a string stream to a listener that reads it in 4 KiB chunks, against a
// plain read loop handing the same chunks to the same consumer; and adding and removing 10,000
// requests of a load group, against a vector of owning pointers with the same erase pattern
// (each request found and erased in the order it was added).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/base/bqLoadGroup.h"

namespace {

// Two pairs of benchmarks measure a stream pump and a load group against simple counterparts.
// Payload both builds the bytes and starts logging and threads, so the pump, read loop and load
// group benchmarks call it before their timed loops. The pump delivers to ChunkListener through
// the event loop, while its peer reads a stream of the same bytes directly; both feed a Consumer.
// The second pair adds and removes inert BenchRequest objects made by MakeRequests.
constexpr size_t kPumpBytes = 64u << 20;
constexpr uint32_t kChunk = 4096;
constexpr int kRequests = 10000;

// Setup lives inside the static's initializer, so it runs once, before the first caller gets the
// bytes. The main thread mark goes to whichever thread makes that first call.
const std::string& Payload() {
  static const std::string payload = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    BENCH_CHECK(halvane::bqThreadManager::get().Init());
    std::string p(kPumpBytes, '\0');
    for (size_t i = 0; i < p.size(); ++i) {
      p[i] = static_cast<char>(i * 31);
    }
    return p;
  }();
  return payload;
}

// The consumer both sides hand their chunks to.
struct Consumer {
  uint64_t sum = 0;
  // Reads one byte at each end of the chunk, so the consumer stays cheap next to the delivery
  // being measured. aCount must be at least 1, because aCount - 1 is unsigned.
  void Take(const char* aData, uint32_t aCount) {
    sum += static_cast<unsigned char>(aData[0]) + static_cast<unsigned char>(aData[aCount - 1]);
  }
};

// Each call gives a new stream positioned at the start. The buffer belongs to a static string that
// is not modified after it is built, so it outlives the streams made here. Its size, 67,108,864,
// fits the uint32_t cast.
bqCOMPtr<bqIInputStream> PayloadStream() {
  bqCOMPtr<bqIInputStream> in;
  BENCH_CHECK(BQ_NewByteInputStream(getter_AddRefs(in), Payload().data(),
                                    static_cast<uint32_t>(Payload().size()),
                                    bqAssignmentType::Depend));
  return in;
}

class ChunkListener final : public bqIStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override {
    BENCH_CHECK(aStatus);
    // Ends the wait in the benchmark, whose condition polls this flag.
    mStopped = true;
    return BQ_OK;
  }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    char buf[kChunk];
    while (aCount > 0) {
      uint32_t read = 0;
      // The smaller of the two limits keeps a read within both the buffer and the bytes announced
      // for this call.
      BQ_TRY(aStream->Read(buf, std::min(kChunk, aCount), &read));
      mConsumer.Take(buf, read);
      aCount -= read;
    }
    return BQ_OK;
  }
  Consumer mConsumer;
  bool mStopped = false;

 private:
  ~ChunkListener() = default;
};

BQ_IMPL_ISUPPORTS(ChunkListener, bqIStreamListener, bqIRequestObserver)

void BM_InputStreamPump_64MiB(benchmark::State& state) {
  // Builds the payload and starts the threads outside the timed loop; without this call the first
  // iteration would pay for both.
  Payload();
  for (auto _ : state) {
    RefPtr<halvane::net::bqInputStreamPump> pump;
    BENCH_CHECK(
        halvane::net::bqInputStreamPump::Create(getter_AddRefs(pump), PayloadStream(), 0, 0, true));
    RefPtr<ChunkListener> listener = new ChunkListener();
    BENCH_CHECK(pump->AsyncRead(listener));
    // AsyncRead returns before the data has arrived, so the loop is run here until OnStopRequest.
    // The lambda reads the listener by reference, and the local RefPtr keeps it alive meanwhile.
    if (!halvane::SpinEventLoopUntil("bench", [&] { return listener->mStopped; })) {
      abort();
    }
    benchmark::DoNotOptimize(listener->mConsumer.sum);
  }
  state.SetBytesProcessed(state.iterations() * kPumpBytes);
}
BENCHMARK(BM_InputStreamPump_64MiB)->Unit(benchmark::kMillisecond);

void BM_PlainReadLoop_64MiB(benchmark::State& state) {
  Payload();
  for (auto _ : state) {
    bqCOMPtr<bqIInputStream> in = PayloadStream();
    Consumer consumer;
    char buf[kChunk];
    for (;;) {
      uint32_t read = 0;
      BENCH_CHECK(in->Read(buf, kChunk, &read));
      // Zero bytes marks the end of the stream. With full reads, 64 MiB takes 16,384 chunks and
      // then one empty read.
      if (read == 0) {
        break;
      }
      consumer.Take(buf, read);
    }
    benchmark::DoNotOptimize(consumer.sum);
  }
  state.SetBytesProcessed(state.iterations() * kPumpBytes);
}
BENCHMARK(BM_PlainReadLoop_64MiB)->Unit(benchmark::kMillisecond);

// A request with no state and no work, so the timing shows the group's own bookkeeping. The
// getters use the comma operator to fill the out parameter and then yield BQ_OK. It reports itself
// as pending, with a good status and no load flags, and it ignores the group it is given.
class BenchRequest final : public bqIRequest {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetName(bqACString& aName) override { return (aName.Truncate(), BQ_OK); }
  bqresult IsPending(bool* aPending) override { return (*aPending = true, BQ_OK); }
  bqresult GetStatus(bqresult* aStatus) override { return (*aStatus = BQ_OK, BQ_OK); }
  bqresult Cancel(bqresult) override { return BQ_OK; }
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aGroup) override { return (*aGroup = nullptr, BQ_OK); }
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aFlags) override { return (*aFlags = 0, BQ_OK); }
  bqresult SetLoadFlags(uint32_t) override { return BQ_OK; }
  bqresult GetCanceledReason(bqACString& aReason) override { return (aReason.Truncate(), BQ_OK); }
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }

 private:
  ~BenchRequest() = default;
};

BQ_IMPL_ISUPPORTS(BenchRequest, bqIRequest)

std::vector<RefPtr<BenchRequest>> MakeRequests() {
  std::vector<RefPtr<BenchRequest>> out;
  for (int i = 0; i < kRequests; ++i) {
    out.push_back(new BenchRequest());
  }
  return out;
}

void BM_LoadGroup_AddRemove10000(benchmark::State& state) {
  // Needed here for the thread and logging setup, not for the bytes.
  Payload();
  const std::vector<RefPtr<BenchRequest>> requests = MakeRequests();
  RefPtr<halvane::net::bqLoadGroup> group = new halvane::net::bqLoadGroup();
  for (auto _ : state) {
    for (const auto& r : requests) {
      BENCH_CHECK(group->AddRequest(r, nullptr));
    }
    // Removal follows the order of adding and covers each request, so the next iteration adds the
    // same set again.
    for (const auto& r : requests) {
      BENCH_CHECK(group->RemoveRequest(r, nullptr, BQ_OK));
    }
  }
  // One item is an add together with its remove, so an iteration of 20,000 calls counts as 10,000
  // items.
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_LoadGroup_AddRemove10000)->Unit(benchmark::kMillisecond);

void BM_VectorOfCOMPtr_AddRemove10000(benchmark::State& state) {
  const std::vector<RefPtr<BenchRequest>> requests = MakeRequests();
  // Declared outside the loop, so the capacity grown in the first iteration is kept; erase does
  // not give it back.
  std::vector<bqCOMPtr<bqIRequest>> members;
  for (auto _ : state) {
    for (const auto& r : requests) {
      members.push_back(bqCOMPtr<bqIRequest>(r.get()));
    }
    for (const auto& r : requests) {
      // The request is always found, since each one was just pushed, so the result needs no check
      // against end(). Removing in insertion order puts the match at the front.
      auto it = std::find(members.begin(), members.end(), static_cast<bqIRequest*>(r.get()));
      // Erasing the front shifts the remaining elements down by one. Emptying 10,000 members this
      // way takes 9,999 + 9,998 + ... + 0 = 49,995,000 element moves.
      members.erase(it);
    }
    benchmark::DoNotOptimize(members.data());
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_VectorOfCOMPtr_AddRemove10000)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it may appear once in a linked program. It does no engine setup, which is
// why the benchmarks do theirs on first use.
BENCHMARK_MAIN();
