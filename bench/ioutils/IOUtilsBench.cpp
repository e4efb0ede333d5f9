// Reading and writing files through the file service (queued on its background queue, settled
// on the calling thread) against the system calls that do the same work directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "dom/system/IOUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/Paths.h"

namespace {

using namespace halvane::dom;

// A promise that only notes that it was settled, and how.
class BenchPromise final : public IOUtilsPromise {
 public:
  // Answers true although no script object stands behind this promise.
  bool HasScriptObject() override { return true; }
  // Sets both flags, while the two reject methods set only mSettled. Settle therefore stops
  // waiting in either case and can still tell success from failure.
  void MaybeResolve(ScriptValue&&) override { mSettled = mResolved = true; }
  void MaybeReject(const DOMErrorResult&) override { mSettled = true; }
  void MaybeRejectWithCode(bqresult) override { mSettled = true; }
  bool mSettled = false;
  bool mResolved = false;
};

// Installed as the createPromise hook by Scratch(), so the promises the file service makes are
// BenchPromise objects; the cast in Settle depends on that.
bqresult CreateBenchPromise(RefPtr<IOUtilsPromise>* aPromise) {
  *aPromise = new BenchPromise();
  return BQ_OK;
}

// The main thread, the background pools, the promise hooks and a scratch directory, once.
const std::string& Scratch() {
  // The lambda runs on the first call only, and later calls just return the path. The benchmarks
  // reach it through MakeFile or directly before they issue a request, so threads, pools and hooks
  // are ready by then.
  static const std::string sDir = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    BENCH_CHECK(halvane::bqThreadManager::get().Init());
    BENCH_CHECK(halvane::BackgroundEventTarget::StartBackgroundPools());
    // Starts from the current hooks and replaces two, so the others stay as they were when the set
    // is installed again.
    IOUtilsScriptHooks hooks = GetIOUtilsScriptHooks();
    hooks.createPromise = CreateBenchPromise;
    hooks.isParentProcess = [] { return true; };
    IOUtilsScriptSeam().Install(hooks);
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, giving /tmp/ioutils-bench-XXXXXX. mkdtemp then
    // overwrites the six X characters in the string's own buffer, so dir holds the real name
    // afterwards.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ioutils-bench-XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    return dir;
  }();
  return sDir;
}

// The file service is given Windows paths, while the plain system calls use the host path as it
// is.
bqString Windows(const std::string& aHostPath) {
  std::u16string path = winpal::HostPathToWindows(aHostPath);
  return bqString(path.data(), path.size());
}

std::string MakeFile(int64_t aSize) {
  // The size is part of the name, so 1 MiB gives read-1048576. The service and the plain benchmark
  // of one size write and read the same file with the same bytes.
  const std::string path = Scratch() + "/read-" + std::to_string(aSize);
  std::vector<char> bytes(static_cast<size_t>(aSize));
  // The first term repeats after 256 bytes and the second shifts the pattern by one after each
  // 977. Byte 1000 is 31000 + 1 = 31001, which is 25 modulo 256.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + i / 977);
  FILE* out = fopen(path.c_str(), "wb");
  if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
  fclose(out);
  return path;
}

// Compressible text: the same kind of document a profile keeps.
std::vector<uint8_t> Document(int64_t aSize) {
  std::vector<uint8_t> bytes;
  while (int64_t(bytes.size()) < aSize) {
    // The id is the offset at which the line starts. The first line has id 0 and is 25 bytes long,
    // so the second has id 25.
    const std::string line = "{\"id\":" + std::to_string(bytes.size()) + ",\"name\":\"entry\"},\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  // The last line usually runs past aSize; cutting it gives the exact length that the byte rate is
  // computed from.
  bytes.resize(size_t(aSize));
  return bytes;
}

void Settle(const RefPtr<IOUtilsPromise>& aPromise) {
  // Valid only because CreateBenchPromise makes these promises; another createPromise hook would
  // break this cast.
  auto* promise = static_cast<BenchPromise*>(aPromise.get());
  // Runs this thread's event loop until the promise is settled, since the settling happens here
  // and a plain blocking wait would hold it up. A rejected request ends the program, so a failure
  // never counts as a fast iteration.
  if (!halvane::SpinEventLoopUntil("bench", [&] { return promise->mSettled; }) ||
      !promise->mResolved) {
    fprintf(stderr, "the request failed\n");
    abort();
  }
}

void BM_IOUtils_Read(benchmark::State& aState) {
  // The file is made before the loop, so only reading is timed.
  const bqString path = Windows(MakeFile(aState.range(0)));
  for (auto _ : aState) {
    DOMErrorResult err;
    Settle(IOUtils::Read(path, {}, err));
  }
  aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}
// The sizes are 1 MiB and 64 MiB. Wall time is used because the work is done on a background
// queue, which this thread's CPU time would leave out.
BENCHMARK(BM_IOUtils_Read)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

void BM_Plain_Read(benchmark::State& aState) {
  const std::string path = MakeFile(aState.range(0));
  for (auto _ : aState) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) abort();
    // Uninitialised, as the file service's buffer is.
    const size_t size = size_t(aState.range(0));
    std::unique_ptr<char[]> buffer(new char[size]);
    size_t total = 0;
    // One read may return fewer bytes than asked for, so the loop asks for the rest at the new
    // offset.
    while (total < size) {
      const ssize_t got = read(fd, buffer.get() + total, size - total);
      if (got <= 0) break;
      total += size_t(got);
    }
    close(fd);
    benchmark::DoNotOptimize(buffer.get());
  }
  aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}
BENCHMARK(BM_Plain_Read)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

void BM_IOUtils_WriteTmpPath(benchmark::State& aState) {
  const std::vector<uint8_t> data = Document(aState.range(0));
  const bqString path = Windows(Scratch() + "/written");
  IOUtils::WriteOptions options;
  // Both names lie in the scratch directory, so a move from one to the other stays within one file
  // system.
  options.mTmpPath = Windows(Scratch() + "/written.tmp");
  for (auto _ : aState) {
    DOMErrorResult err;
    Settle(IOUtils::Write(path, data, options, err));
  }
  aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}
BENCHMARK(BM_IOUtils_WriteTmpPath)->Arg(1 << 20)->UseRealTime();

void BM_Plain_WriteRename(benchmark::State& aState) {
  const std::vector<uint8_t> data = Document(aState.range(0));
  const std::string path = Scratch() + "/plain";
  const std::string temp = Scratch() + "/plain.tmp";
  for (auto _ : aState) {
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
    close(fd);
    // Replaces the previous iteration's file in one step. The temporary name is gone afterwards,
    // so the next open creates it again.
    if (rename(temp.c_str(), path.c_str()) != 0) abort();
  }
  aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}
BENCHMARK(BM_Plain_WriteRename)->Arg(1 << 20)->UseRealTime();

void BM_IOUtils_WriteCompressed(benchmark::State& aState) {
  const std::vector<uint8_t> data = Document(aState.range(0));
  const bqString path = Windows(Scratch() + "/packed");
  IOUtils::WriteOptions options;
  options.mCompress = true;
  for (auto _ : aState) {
    DOMErrorResult err;
    Settle(IOUtils::Write(path, data, options, err));
  }
  aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}
BENCHMARK(BM_IOUtils_WriteCompressed)->Arg(1 << 20)->UseRealTime();

void BM_Lz4_CompressWrite(benchmark::State& aState) {
  const std::vector<uint8_t> data = Document(aState.range(0));
  const std::string path = Scratch() + "/lz4";
  // Room for the worst case, when data doesn't shrink, plus a 12-byte header: 8 bytes of tag and 4
  // of length. For 1 MiB the bound is 1052704, so the buffer has 1052716 bytes.
  std::vector<char> out(size_t(LZ4_compressBound(int(data.size()))) + 12);
  for (auto _ : aState) {
    // Seven characters and the written-out zero make the 8 bytes; the literal's own terminator is
    // not copied.
    memcpy(out.data(), "hlvLz40\0", 8);
    const uint32_t length = uint32_t(data.size());
    // Stores the unpacked length in the host's byte order, right after the tag.
    memcpy(out.data() + 8, &length, 4);
    const int packed =
        LZ4_compress_default(reinterpret_cast<const char*>(data.data()), out.data() + 12,
                             int(data.size()), int(out.size() - 12));
    // LZ4 returns 0 when it can't compress into the space given.
    if (packed <= 0) abort();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || write(fd, out.data(), size_t(packed) + 12) != ssize_t(packed) + 12) abort();
    close(fd);
  }
  aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}
BENCHMARK(BM_Lz4_CompressWrite)->Arg(1 << 20)->UseRealTime();

}  // namespace
