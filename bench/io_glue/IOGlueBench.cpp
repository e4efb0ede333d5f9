// The I/O glue against the obvious peers: a report through the dormant and the armed interposer
// against an empty out-of-line call; ReadAhead of a 64 MiB file against a plain 64 KiB read(2)
// loop; and the handle watcher's signal-to-run latency against a thread blocked in
// WaitForSingleObject; a call through an interception trampoline against a direct call of the
// same code.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "kelcom/build/FunctionInterceptor.h"
#include "kelcom/build/IOInterposer.h"
#include "kelcom/build/ReadAhead.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"

namespace {

// The attribute keeps the call from being inlined, and DoNotOptimize gives the body an effect, so
// the compiler cannot drop the call as pointless.
__attribute__((noinline)) void EmptyCall(halvane::IOObservation& aObservation) {
  benchmark::DoNotOptimize(&aObservation);
}

void BM_EmptyOutOfLineCall(benchmark::State& aState) {
  halvane::IOObservation observation(halvane::IOObservation::OpWrite, {}, {}, "bench");
  for (auto _ : aState) {
    EmptyCall(observation);
  }
}
BENCHMARK(BM_EmptyOutOfLineCall);

void BM_ReportDormant(benchmark::State& aState) {
  halvane::IOObservation observation(halvane::IOObservation::OpWrite, {}, {}, "bench");
  // Puts the interposer into its dormant state, whatever ran before in this process.
  halvane::IOInterposer::Clear();
  for (auto _ : aState) {
    halvane::IOInterposer::Report(observation);
  }
}
BENCHMARK(BM_ReportDormant);

// Does as little as an observer can, so the armed benchmark measures the cost of delivering a
// report rather than of handling it.
class NullObserver final : public halvane::IOObserver {
 public:
  void Observe(halvane::IOObservation& aObservation) override {
    benchmark::DoNotOptimize(&aObservation);
  }
};

void BM_ReportArmed(benchmark::State& aState) {
  halvane::IOObservation observation(halvane::IOObservation::OpWrite, {}, {}, "bench");
  NullObserver observer;
  halvane::IOInterposer::Init();
  halvane::IOInterposer::AddObserver(halvane::IOObservation::OpWriteFSync, &observer);
  for (auto _ : aState) {
    halvane::IOInterposer::Report(observation);
  }
  // The observer is a local whose address was registered above, so it has to be removed before the
  // function returns.
  halvane::IOInterposer::RemoveObserver(halvane::IOObservation::OpAll, &observer);
}
BENCHMARK(BM_ReportArmed);

constexpr size_t kFileSize = 64u << 20;

// A 64 MiB scratch file, removed when the program ends.
struct ScratchFile {
  std::string mPath;
  ~ScratchFile() { unlink(mPath.c_str()); }
};

const std::string& BigFile() {
  // The lambda returns only the path, which initialises the member of the static object directly.
  // No second ScratchFile exists whose destructor would unlink the file too early.
  static const ScratchFile sFile{[] {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ioglue-bench.XXXXXX";
    const int fd = mkstemp(pattern);
    std::string block(1 << 20, 'x');
    // Writes 64 blocks of 1 MiB. A short write aborts, because the benchmarks compute their rates
    // from the full size.
    for (size_t written = 0; fd >= 0 && written < kFileSize; written += block.size()) {
      if (write(fd, block.data(), block.size()) != ssize_t(block.size())) {
        abort();
      }
    }
    close(fd);
    return std::string(pattern);
  }()};
  return sFile.mPath;
}

void BM_ReadAheadFile(benchmark::State& aState) {
  const std::string host = BigFile();
  // Builds the Windows form of the host path: "/tmp/x" becomes "C:/tmp/x" here and "C:\tmp\x" in
  // the loop below. Widening char by char relies on an ASCII path.
  const std::u16string path = u"C:" + std::u16string(host.begin(), host.end());
  std::u16string windows;
  for (char16_t c : path) {
    windows.push_back(c == u'/' ? u'\\' : c);
  }
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(windows.c_str()), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    aState.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : aState) {
    halvane::ReadAhead(file, 0, int64_t(kFileSize));
  }
  (void)CloseHandle(file);
  aState.SetBytesProcessed(aState.iterations() * int64_t(kFileSize));
}
BENCHMARK(BM_ReadAheadFile)->Unit(benchmark::kMillisecond);

void BM_PlainReadLoop(benchmark::State& aState) {
  const int fd = open(BigFile().c_str(), O_RDONLY);
  static char sBlock[64 * 1024];
  for (auto _ : aState) {
    // Without the rewind, iterations after the first would start at the end of the file and read
    // nothing.
    lseek(fd, 0, SEEK_SET);
    // The file holds exactly 1,024 blocks of this size, so the next read returns 0 and ends the
    // loop.
    while (read(fd, sBlock, sizeof(sBlock)) == ssize_t(sizeof(sBlock))) {
    }
  }
  close(fd);
  aState.SetBytesProcessed(aState.iterations() * int64_t(kFileSize));
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond);

void BM_ThreadPoolWaitLatency(benchmark::State& aState) {
  // The first FALSE makes the event auto-reset: a satisfied wait consumes the signal, and the next
  // iteration starts with the event unset.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> fired{0};
  PTP_WAIT wait = CreateThreadpoolWait(
      [](PTP_CALLBACK_INSTANCE, PVOID aContext, PTP_WAIT, TP_WAIT_RESULT) {
        // The release order pairs with the acquire loads in the measuring thread.
        static_cast<std::atomic<int>*>(aContext)->fetch_add(1, std::memory_order_release);
      },
      &fired, nullptr);
  for (auto _ : aState) {
    // The count has to be read before the event is set. Otherwise the callback could run first,
    // and the loop below would wait for an increment that had already happened.
    const int before = fired.load(std::memory_order_acquire);
    // A thread pool wait fires once per registration, so it has to be armed again in each
    // iteration, and that cost is part of the measured latency.
    SetThreadpoolWait(wait, event, nullptr);
    (void)SetEvent(event);
    while (fired.load(std::memory_order_acquire) == before) {
    }
  }
  CloseThreadpoolWait(wait);
  (void)CloseHandle(event);
}
// Part of the work happens on another thread, so the figures are based on wall-clock time instead
// of this thread's CPU time.
BENCHMARK(BM_ThreadPoolWaitLatency)->UseRealTime();

void BM_DedicatedThreadLatency(benchmark::State& aState) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> fired{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    // The stop flag is looked at only after a wait has returned, and the wake-up that ends the
    // thread is not counted.
    while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0 && !stop.load()) {
      fired.fetch_add(1, std::memory_order_release);
    }
  });
  for (auto _ : aState) {
    const int before = fired.load(std::memory_order_acquire);
    (void)SetEvent(event);
    while (fired.load(std::memory_order_acquire) == before) {
    }
  }
  // The flag is set before the event. In the other order the thread could wake, miss the flag and
  // block again, and join would not return.
  stop = true;
  (void)SetEvent(event);
  // The thread uses the event and the local atomics, so it must have ended before the handle is
  // closed and they go out of scope.
  waiter.join();
  (void)CloseHandle(event);
}
BENCHMARK(BM_DedicatedThreadLatency)->UseRealTime();

// Two copies of a small function in executable memory: one called directly, the other hooked so
// that its trampoline (the copied prologue and the jump back) can be called.
void Require(bool aCondition, const char* aText) {
  if (!aCondition) {
    fprintf(stderr, "benchmark step failed: %s\n", aText);
    abort();
  }
}

struct TrampolineFixture {
  TrampolineFixture() {
    // The memory is writable as well as executable because the code bytes are copied in below and
    // the hook then patches the second copy.
    mCode = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    Require(mCode != nullptr, "executable memory");
    // mov eax, edi; add eax, 1; mov rcx, rcx; mov rdx, rdx; nop; nop; ret
    const uint8_t body[] = {0x89, 0xF8, 0x83, 0xC0, 0x01, 0x48, 0x89, 0xC9,
                            0x48, 0x89, 0xD2, 0x90, 0x90, 0xC3};
    // The function returns its argument plus one, taking it from edi as the host's calling
    // convention passes it. The moves and nops change nothing but place 13 bytes of whole
    // instructions before the ret for the hook to work with. The second copy starts 0x100 bytes
    // further on, so patching it leaves the first intact.
    memcpy(mCode, body, sizeof(body));
    memcpy(mCode + 0x100, body, sizeof(body));
    // The interceptor is a local, while mTrampoline is called long after this constructor ends, so
    // the trampoline has to remain valid without it.
    halvane::FunctionInterceptor interceptor(nullptr, halvane::InterceptorFlags::None);
    void* callThrough = nullptr;
    Require(interceptor.InstallDetour(mCode + 0x100, reinterpret_cast<void*>(&Unreached),
                                      &callThrough),
            "hooking the second copy");
    mDirect = reinterpret_cast<int (*)(int)>(mCode);
    mTrampoline = reinterpret_cast<int (*)(int)>(callThrough);
  }
  // The detour target of the hooked copy. The benchmarks enter that copy only through the
  // trampoline, which goes around the detour, so arriving here is an error.
  static int Unreached(int) { abort(); }
  uint8_t* mCode;
  int (*mDirect)(int);
  int (*mTrampoline)(int);
};

// Both call benchmarks share one fixture, so the hook is installed only once, on first use.
TrampolineFixture& Trampolines() {
  static TrampolineFixture sFixture;
  return sFixture;
}

void BM_DirectCall(benchmark::State& aState) {
  int (*function)(int) = Trampolines().mDirect;
  int value = 0;
  for (auto _ : aState) {
    // Makes the compiler treat the pointer as possibly changed, so it has to make a real indirect
    // call each time.
    benchmark::DoNotOptimize(function);
    // Each result is the next argument, so the calls form a chain and cannot overlap freely. After
    // 1,000 iterations value is 1,000.
    value = function(value);
  }
  Require(value > 0, "the calls ran");
}
BENCHMARK(BM_DirectCall);

void BM_TrampolineCall(benchmark::State& aState) {
  int (*function)(int) = Trampolines().mTrampoline;
  int value = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(function);
    value = function(value);
  }
  // The trampoline must compute the same sum as the direct copy, so a positive value shows that
  // the relocated instructions ran and returned.
  Require(value > 0, "the calls ran");
}
BENCHMARK(BM_TrampolineCall);

}  // namespace
