// Every entry of the benchmark archive loaded through jar: channels into a listener that counts
// the bytes, against reading the same entries from the same archive file through the reader's
// own entry streams: the difference is what the channel, its pump and its hop to the
// stream-transport pool cost. Both sides keep the archive indexed between runs (the channel
// through the handler's reader cache), and both are timed in real time: the channel does part of
// its work on the pool.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "bench/zip/ZipBenchData.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/zip/bqJAR.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

namespace {

constexpr uint32_t kChunk = 4096;

RefPtr<halvane::net::bqStreamTransportService> gPool;
bqresult BenchPool(bqIEventTarget** aResult) {
  *aResult =
      static_cast<bqIEventTarget*>(RefPtr<halvane::net::bqStreamTransportService>(gPool).forget());
  return BQ_OK;
}

// A main thread, channels allowed to open, jar: URIs from the factory, a stream-transport pool,
// and the archive of the zip benchmarks in a file.
struct Setup {
  std::string mPath;
  size_t mTotalBytes = 0;
  bqCOMPtr<bqILoadInfo> mLoadInfo;
  bqCOMPtr<bqIFile> mFile;
  std::vector<bqCOMPtr<bqIURI>> mURIs;
  std::vector<bqCString> mNames;
  RefPtr<halvane::net::bqJARProtocolHandler> mHandler;

  Setup() {
    using namespace halvane;
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    BENCH_CHECK(bqThreadManager::get().Init());
    BENCH_CHECK(bqComponentManager::InitGlobal());
    net::RequestHooks hooks = net::GetRequestHooks();
    hooks.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) { return BQ_OK; };
    net::RequestSeam().Install(hooks);
    net::URIFactoryHooks factories = net::GetURIFactoryHooks();
    factories.jar = net::NewJARURI;
    net::SetURIFactoryHooks(factories);
    gPool = net::bqStreamTransportService::CreateForTesting();
    StreamServices services = GetStreamServices();
    services.getStreamTransportService = BenchPool;
    SetStreamServices(services);
    BENCH_CHECK(net::GetNetworkHooks().newLoadInfo(net::LoadInfoArgs(), getter_AddRefs(mLoadInfo)));
    mHandler = net::bqJARProtocolHandler::GetSingleton();
    if (!mHandler) abort();

    std::vector<ziptest::Entry> entries;
    for (int i = 0; i < bench::kZipBenchEntries; ++i) {
      const std::string data = bench::ZipBenchEntryData(i);
      mTotalBytes += data.size();
      entries.emplace_back(bench::ZipBenchEntryName(i), data, uint16_t(8));
    }
    const char* tmp = getenv("TMPDIR");
    mPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-jar-channel-" +
            std::to_string(getpid()) + ".zip";
    {
      std::ofstream out(mPath, std::ios::binary);
      out << ziptest::Build(entries).bytes;
      if (!out) abort();
    }
    bqString path(u"C:");
    for (char c : mPath) path.AppendChar(c == '/' ? u'\\' : char16_t(c));
    BENCH_CHECK(BQ_NewLocalFile(path, getter_AddRefs(mFile)));
    for (const ziptest::Entry& e : entries) {
      const std::string spec = "jar:file:///C:" + mPath + "!/" + e.name;
      bqCOMPtr<bqIURI> uri;
      BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), bqCString(spec.c_str())));
      mURIs.push_back(uri);
      mNames.emplace_back(e.name.c_str());
    }
  }
  ~Setup() { unlink(mPath.c_str()); }
};

Setup& Env() {
  static Setup sSetup;
  return sSetup;
}

// A read that failed or came up short must stop the benchmark, not look fast.
void RequireAllRead(size_t aTotal, const char* aWhat) {
  if (aTotal != Env().mTotalBytes) {
    fprintf(stderr, "benchmark read %zu of %zu bytes: %s\n", aTotal, Env().mTotalBytes, aWhat);
    abort();
  }
}

class CountingListener final : public bqIStreamListener {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override {
    BENCH_CHECK(aStatus);
    ++mStopped;
    return BQ_OK;
  }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    char buf[kChunk];
    while (aCount > 0) {
      uint32_t read = 0;
      BQ_TRY(aStream->Read(buf, std::min(kChunk, aCount), &read));
      if (read == 0) break;
      mBytes += read;
      aCount -= read;
    }
    return BQ_OK;
  }
  size_t mBytes = 0;
  size_t mStopped = 0;

 private:
  ~CountingListener() = default;
};
BQ_IMPL_ISUPPORTS(CountingListener, bqIStreamListener, bqIRequestObserver)

void BM_JarChannelLoadAll(benchmark::State& aState) {
  Setup& env = Env();
  for (auto _ : aState) {
    RefPtr<CountingListener> listener = new CountingListener();
    for (const bqCOMPtr<bqIURI>& uri : env.mURIs) {
      bqCOMPtr<bqIChannel> channel;
      BENCH_CHECK(env.mHandler->NewChannel(uri, env.mLoadInfo, getter_AddRefs(channel)));
      BENCH_CHECK(channel->AsyncOpen(listener));
    }
    if (!halvane::SpinEventLoopUntil("bench",
                                     [&] { return listener->mStopped == env.mURIs.size(); })) {
      abort();
    }
    RequireAllRead(listener->mBytes, "jar channels");
    benchmark::DoNotOptimize(listener->mBytes);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(env.mTotalBytes));
}
BENCHMARK(BM_JarChannelLoadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JarFileStreamsReadAll(benchmark::State& aState) {
  Setup& env = Env();
  RefPtr<bqJAR> jar = new bqJAR();
  BENCH_CHECK(jar->Open(env.mFile));
  char buffer[kChunk];
  for (auto _ : aState) {
    size_t total = 0;
    for (const bqCString& name : env.mNames) {
      RefPtr<bqIInputStream> stream;
      BENCH_CHECK(jar->GetInputStream(name, getter_AddRefs(stream)));
      uint32_t got = 0;
      do {
        BENCH_CHECK(stream->Read(buffer, sizeof(buffer), &got));
        total += got;
      } while (got > 0);
    }
    RequireAllRead(total, "bqJAR streams");
    benchmark::DoNotOptimize(total);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(env.mTotalBytes));
}
BENCHMARK(BM_JarFileStreamsReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
