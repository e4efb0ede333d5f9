// A 64 MiB file read through a file channel into a listener that counts its 4 KiB chunks,
// against a plain ReadFile loop handing the same chunks to the same consumer; and 10,000 data:
// URIs with 1 KiB of Base64 each opened through data channels and read, against decoding the
// same Base64 texts with the Base64 decoder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_files.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/protocol/data/bqDataHandler.h"
#include "vazazar/protocol/file/bqFileProtocolHandler.h"

namespace {

// Two pairs of benchmarks set a protocol handler against the bare operation beneath it. Env builds
// the shared environment once, on first use, and the first three benchmarks take the file path or
// load info from it. The file pair passes its chunks to the same Consumer, one through a listener
// driven by the event loop and one through a direct loop. The data pair adds up decoded lengths
// from the texts made by Base64Texts.
constexpr size_t kFileBytes = 64u << 20;
constexpr uint32_t kChunk = 4096;
constexpr int kDataURIs = 10000;

struct Consumer {
  uint64_t sum = 0;
  // Touches just the first and last byte of a chunk, so the consumer adds little to the cost of
  // delivery. aCount must be at least 1, since aCount - 1 would wrap around at zero; the callers
  // stop on an empty read first.
  void Take(const char* aData, uint32_t aCount) {
    sum += static_cast<unsigned char>(aData[0]) + static_cast<unsigned char>(aData[aCount - 1]);
  }
};

// The environment both sides run in: a main thread, channels allowed to open, and a 64 MiB file.
struct Setup {
  std::string mPath;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  // Logging, the main thread mark, the thread manager and the component manager come up before any
  // hook or load info is used. The load info made here is shared by the channels of both channel
  // benchmarks.
  Setup() {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    BENCH_CHECK(halvane::bqThreadManager::get().Init());
    BENCH_CHECK(bqComponentManager::InitGlobal());
    // The current hooks are copied, one member is replaced and the whole set is installed again,
    // so the other hooks stay as they were.
    halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
    hooks.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) { return BQ_OK; };
    halvane::net::RequestSeam().Install(hooks);
    BENCH_CHECK(halvane::net::GetNetworkHooks().newLoadInfo(halvane::net::LoadInfoArgs(),
                                                            getter_AddRefs(mLoadInfo)));
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The process id in the name keeps concurrent
    // runs from writing to the same file.
    mPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-file-channel-" +
            std::to_string(getpid()) + ".bin";
    std::ofstream out(mPath, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Since 31 is odd, the bytes run through all 256 values before repeating: 0, 31, 62 and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    // Writes the 1 MiB block 64 times. The stream is flushed and closed when the constructor
    // returns, before a benchmark can open the file.
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) out << block;
  }
  // Runs when the static is destroyed at normal exit; an abort leaves the file behind.
  ~Setup() { unlink(mPath.c_str()); }
};

// The static makes setup happen once per process, however many benchmarks call this.
Setup& Env() {
  static Setup sSetup;
  return sSetup;
}

class CountingListener final : public bqIStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override {
    BENCH_CHECK(aStatus);
    // This flag is what the benchmark's event loop waits on, so it has to be set for the wait to
    // end.
    mStopped = true;
    return BQ_OK;
  }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    char buf[kChunk];
    // Splits what is available into reads of at most kChunk. With aCount = 10000 and full reads,
    // the consumer sees 4096, 4096 and 1808 bytes.
    while (aCount > 0) {
      uint32_t read = 0;
      BQ_TRY(aStream->Read(buf, std::min(kChunk, aCount), &read));
      // An empty read leaves aCount unchanged, so without this exit the loop would not end, and
      // Take would be given a zero count.
      if (read == 0) break;
      mConsumer.Take(buf, read);
      aCount -= read;
    }
    return BQ_OK;
  }
  Consumer mConsumer;
  bool mStopped = false;

 private:
  // Private because the object is reference counted: it is deleted through Release and cannot be
  // placed on the stack.
  ~CountingListener() = default;
};
BQ_IMPL_ISUPPORTS(CountingListener, bqIStreamListener, bqIRequestObserver)

void BM_FileChannel_64MiB(benchmark::State& state) {
  Setup& env = Env();
  RefPtr<halvane::net::bqFileProtocolHandler> handler = new halvane::net::bqFileProtocolHandler();
  const std::string spec = "file:///C:" + env.mPath;
  for (auto _ : state) {
    bqCOMPtr<bqIURI> uri;
    BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), bqCString(spec.c_str())));
    bqCOMPtr<bqIChannel> channel;
    BENCH_CHECK(handler->NewChannel(uri, env.mLoadInfo, getter_AddRefs(channel)));
    // The channel and listener are new in each iteration, so mStopped and the sum start fresh. The
    // handler is reused.
    RefPtr<CountingListener> listener = new CountingListener();
    BENCH_CHECK(channel->AsyncOpen(listener));
    // AsyncOpen delivers through events, so this thread has to run its loop until OnStopRequest
    // has set the flag.
    if (!halvane::SpinEventLoopUntil("bench", [&] { return listener->mStopped; })) abort();
    benchmark::DoNotOptimize(listener->mConsumer.sum);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_FileChannel_64MiB)->Unit(benchmark::kMillisecond);

void BM_PlainReadFile_64MiB(benchmark::State& state) {
  Setup& env = Env();
  std::u16string path = u"C:";
  // Builds the Win32 form of the same path: /tmp/x.bin becomes C:\tmp\x.bin.
  for (char c : env.mPath) path.push_back(c == '/' ? u'\\' : char16_t(c));
  for (auto _ : state) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) abort();
    Consumer consumer;
    char buf[kChunk];
    for (;;) {
      DWORD read = 0;
      if (!ReadFile(file, buf, kChunk, &read, nullptr)) abort();
      // For a synchronous file handle, a successful ReadFile of zero bytes means end of file.
      if (read == 0) break;
      consumer.Take(buf, read);
    }
    CloseHandle(file);
    benchmark::DoNotOptimize(consumer.sum);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_PlainReadFile_64MiB)->Unit(benchmark::kMillisecond);

// 10,000 Base64 texts of 1 KiB (768 bytes decoded), each different.
const std::vector<std::string>& Base64Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> result;
    for (int i = 0; i < kDataURIs; ++i) {
      // 768 is a multiple of 3, so the Base64 text is exactly 768 / 3 * 4 = 1024 characters with
      // no padding.
      std::string raw(768, '\0');
      // Byte j is the low 8 bits of i + 7 * j, so text 1 begins with the bytes 1, 8, 15.
      for (size_t j = 0; j < raw.size(); ++j) raw[j] = static_cast<char>(i + j * 7);
      bqCString text;
      // The length is passed explicitly because the raw bytes contain zeros, which would cut a C
      // string short.
      BENCH_CHECK(Base64Encode(bqCString(raw.data(), uint32_t(raw.size())), text));
      result.emplace_back(text.get());
    }
    return result;
  }();
  return texts;
}

void BM_DataChannel_10000x1KiB(benchmark::State& state) {
  Setup& env = Env();
  RefPtr<halvane::net::bqDataHandler> handler = new halvane::net::bqDataHandler();
  std::vector<std::string> specs;
  // The URI texts are joined before timing starts, so the loop pays for parsing, opening and
  // reading but not for this concatenation.
  for (const std::string& text : Base64Texts()) specs.push_back("data:;base64," + text);
  for (auto _ : state) {
    uint64_t total = 0;
    for (const std::string& spec : specs) {
      bqCOMPtr<bqIURI> uri;
      BENCH_CHECK(halvane::net::bqDataHandler::NewURI(bqCString(spec.c_str()), nullptr, nullptr,
                                                      getter_AddRefs(uri)));
      bqCOMPtr<bqIChannel> channel;
      BENCH_CHECK(handler->NewChannel(uri, env.mLoadInfo, getter_AddRefs(channel)));
      bqCOMPtr<bqIInputStream> stream;
      // Open hands back a stream that is read right here, so unlike the file benchmark this needs
      // no listener and no event loop.
      BENCH_CHECK(channel->Open(getter_AddRefs(stream)));
      bqCString body;
      BENCH_CHECK(BQ_ConsumeStream(stream, 0xFFFFFFFFu, body));
      total += body.Length();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kDataURIs);
}
BENCHMARK(BM_DataChannel_10000x1KiB)->Unit(benchmark::kMillisecond);

void BM_Base64Decode_10000x1KiB(benchmark::State& state) {
  // Called for its side effects alone: the environment is brought up even when this benchmark runs
  // by itself.
  Env();
  const std::vector<std::string>& texts = Base64Texts();
  for (auto _ : state) {
    uint64_t total = 0;
    for (const std::string& text : texts) {
      bqCString decoded;
      BENCH_CHECK(Base64Decode(bqCString(text.c_str()), decoded));
      total += decoded.Length();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kDataURIs);
}
BENCHMARK(BM_Base64Decode_10000x1KiB)->Unit(benchmark::kMillisecond);

}  // namespace
