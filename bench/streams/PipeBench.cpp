// The in-memory pipe and BQ_AsyncCopy against the obvious peer: a kernel pipe driven by a
// plain read/write loop on two threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "platform/wardlock3/kerntime.h"

namespace {

// Moves 8 MiB per round from one thread to another, through the in-memory pipe or a kernel pipe,
// and measures the throughput. In the two plain pipe benchmarks a Thread writes in chunks while
// the benchmark's own thread reads until the stream ends. The copy benchmarks take their bytes
// from one large string: BQ_AsyncCopy works on a LoopThread's event target, and its peer is a
// write loop. The reader learns of the end from the closing of the writing side, and a Thread is
// joined when it goes out of scope.
constexpr size_t kTotal = 8 * 1024 * 1024;

class Thread {
 public:
  explicit Thread(std::function<void()> aBody) : mBody(std::move(aBody)) {
    // The thread may run before the constructor returns, so mBody must already be set; the
    // initializer list sees to that.
    mThread = KT_CreateThread(KT_USER_THREAD, &Thread::Start, this, KT_PRIORITY_NORMAL,
                              KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  }
  // Joining here lets a body capture locals by reference, as long as they are declared before the
  // Thread.
  ~Thread() { KT_JoinThread(mThread); }

 private:
  static void Start(void* aSelf) { static_cast<Thread*>(aSelf)->mBody(); }
  std::function<void()> mBody;
  KTThread* mThread;
};

// A thread serving one event queue, where the copier runs.
class LoopThread {
 public:
  LoopThread() {
    mQueue = new halvane::ThreadEventQueue(new halvane::ThreadEventQueueStore(),
                                           halvane::ThreadEventQueue::ForMainThread::No);
    mTarget =
        new halvane::SinkEventTarget(mQueue, nullptr, halvane::SinkEventTarget::BlockDispatch::No);
    // Started last, because the body uses mQueue at once.
    mThread = new Thread([this] {
      // mStop is looked at only between events, and GetEvent(true) waits for one. Setting the flag
      // from outside would not wake the loop.
      while (!mStop) {
        if (RefPtr<bqIRunnable> event = mQueue->GetEvent(true)) {
          (void)event->Run();  // the benchmark's own events do not fail
        }
      }
    });
  }
  ~LoopThread() {
    class Stop final : public halvane::RunnableBase {
     public:
      explicit Stop(std::atomic<bool>* aFlag) : mFlag(aFlag) {}
      bqresult Run() override {
        *mFlag = true;
        return BQ_OK;
      }
      std::atomic<bool>* mFlag;
    };
    // The flag is set by an event on the loop thread itself, which both wakes the loop and ends
    // it. Deleting mThread then joins it while the queue and the flag still exist.
    BENCH_CHECK(mTarget->Dispatch(RefPtr<bqIRunnable>(new Stop(&mStop)), 0));
    delete mThread;
  }
  bqIEventTarget* Target() { return mTarget; }

 private:
  RefPtr<halvane::ThreadEventQueue> mQueue;
  RefPtr<halvane::SinkEventTarget> mTarget;
  std::atomic<bool> mStop{false};
  Thread* mThread = nullptr;
};

void InitOnce() {
  static bool sDone = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sDone;
}

// Writer thread -> blocking pipe -> this thread, in chunks of range(0) bytes.
void BM_PipeThroughput(benchmark::State& aState) {
  InitOnce();
  const uint32_t chunk = static_cast<uint32_t>(aState.range(0));
  std::vector<char> buffer(chunk, 'p');
  for (auto _ : aState) {
    RefPtr<bqIAsyncInputStream> in;
    RefPtr<bqIAsyncOutputStream> out;
    BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out));
    {
      // The inner block ends the writer's life, and so joins it, before the pipe ends it refers to
      // are released.
      Thread writer([&] {
        std::vector<char> data(chunk, 'w');
        // The chunk sizes divide kTotal: 512 gives 16384 writes and 65536 gives 128. One that did
        // not would send more than kTotal and make the reported rate too low.
        for (size_t sent = 0; sent < kTotal; sent += chunk) {
          uint32_t written = 0;
          BENCH_CHECK(out->Write(data.data(), chunk, &written));
        }
        BENCH_CHECK(out->Close());
      });
      size_t received = 0;
      for (;;) {
        uint32_t read = 0;
        if (BQ_FAILED(in->Read(buffer.data(), chunk, &read)) || read == 0) {
          break;
        }
        received += read;
      }
      benchmark::DoNotOptimize(received);
    }
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kTotal));
}
// Wall-clock time is used because the work is spread over two threads, and CPU time by default
// counts only the benchmark's own.
BENCHMARK(BM_PipeThroughput)->Arg(512)->Arg(4096)->Arg(65536)->UseRealTime();

// The same over a kernel pipe with read(2)/write(2).
void BM_PosixPipeThroughput(benchmark::State& aState) {
  const size_t chunk = static_cast<size_t>(aState.range(0));
  std::vector<char> buffer(chunk, 'p');
  for (auto _ : aState) {
    int fds[2];
    if (pipe(fds) != 0) {
      aState.SkipWithError("pipe failed");
      return;
    }
    {
      Thread writer([&] {
        std::vector<char> data(chunk, 'w');
        for (size_t sent = 0; sent < kTotal; sent += chunk) {
          size_t done = 0;
          while (done < chunk) {
            // write may take fewer bytes than it is offered, so the rest of the chunk is offered
            // again from done onwards.
            ssize_t n = write(fds[1], data.data() + done, chunk - done);
            if (n <= 0) {
              break;
            }
            done += size_t(n);
          }
        }
        // read returns 0 only once the write end is closed; without this the reading thread would
        // wait forever.
        close(fds[1]);
      });
      size_t received = 0;
      for (;;) {
        ssize_t n = read(fds[0], buffer.data(), chunk);
        if (n <= 0) {
          break;
        }
        received += size_t(n);
      }
      benchmark::DoNotOptimize(received);
    }
    // Closed after the writer has been joined. Closing it earlier could hit the writer with
    // SIGPIPE in the middle of a write.
    close(fds[0]);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_PosixPipeThroughput)->Arg(512)->Arg(4096)->Arg(65536)->UseRealTime();

// A string stream copied into a pipe by BQ_AsyncCopy on a loop thread, read here.
void BM_AsyncCopyIntoPipe(benchmark::State& aState) {
  InitOnce();
  const uint32_t chunk = static_cast<uint32_t>(aState.range(0));
  const std::string data(kTotal, 'c');
  // Declared after data, so it is destroyed first: the loop thread has been joined before the
  // bytes it copies from go away.
  LoopThread loop;
  std::vector<char> buffer(65536);
  for (auto _ : aState) {
    RefPtr<bqIInputStream> source;
    BENCH_CHECK(BQ_NewByteInputStream(getter_AddRefs(source), data.data(), data.size(),
                                      bqAssignmentType::Depend));
    RefPtr<bqIAsyncInputStream> in;
    RefPtr<bqIAsyncOutputStream> out;
    BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), false, true);
    BENCH_CHECK(BQ_AsyncCopy(source, out, loop.Target(), BQ_ASYNCCOPY_VIA_READSEGMENTS, chunk));
    // This thread gives up its references to the source and the output end and keeps only the
    // input end for reading.
    source = nullptr;
    out = nullptr;
    size_t received = 0;
    for (;;) {
      uint32_t read = 0;
      // A failure counts as the end of the data, so this loop relies on Read waiting while the
      // pipe is empty.
      if (BQ_FAILED(in->Read(buffer.data(), uint32_t(buffer.size()), &read)) || read == 0) {
        break;
      }
      received += read;
    }
    benchmark::DoNotOptimize(received);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_AsyncCopyIntoPipe)->Arg(4096)->Arg(65536)->UseRealTime();

// The peer: a thread copying a buffer into a kernel pipe with a write loop, read here.
void BM_PosixCopyLoop(benchmark::State& aState) {
  const size_t chunk = static_cast<size_t>(aState.range(0));
  const std::string data(kTotal, 'c');
  std::vector<char> buffer(65536);
  for (auto _ : aState) {
    int fds[2];
    if (pipe(fds) != 0) {
      aState.SkipWithError("pipe failed");
      return;
    }
    {
      Thread copier([&] {
        for (size_t sent = 0; sent < data.size();) {
          // The last piece may be smaller than a chunk. If one write takes only 4096 of 65536
          // bytes and the others are full, 61440 are left at the end.
          const size_t want = data.size() - sent < chunk ? data.size() - sent : chunk;
          ssize_t n = write(fds[1], data.data() + sent, want);
          if (n <= 0) {
            break;
          }
          sent += size_t(n);
        }
        close(fds[1]);
      });
      size_t received = 0;
      for (;;) {
        ssize_t n = read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) {
          break;
        }
        received += size_t(n);
      }
      benchmark::DoNotOptimize(received);
    }
    // As above, the read end stays open until the copier has been joined.
    close(fds[0]);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kTotal));
}
BENCHMARK(BM_PosixCopyLoop)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
