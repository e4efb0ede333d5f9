// A report of 100,000 entries, shaped like a memory report file: JSONWriter into a string sink
// against jsoncpp's StreamWriter building the same document, and the gzip report writer against
// one plain zlib deflate of the same bytes.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <stdio.h>
#include <zlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/memory/GzipReportWriter.h"
#include "kelcom/memory/JSONWriter.h"

namespace {

// Four benchmarks build or compress one report drawn from a shared table of entries. WriteReport
// emits the document for the string and gzip paths and, through OursText, for the plain zlib peer,
// while the jsoncpp peer builds the same members by hand. A change to the document therefore has
// to be made in both places. Each benchmark reports items as entries, so their rates compare
// directly.
constexpr int kEntries = 100000;

struct Entry {
  std::string mPath;
  int64_t mAmount;
};

// The function-local static is built on the first call and then shared by reference, so later
// iterations walk the same strings.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> sEntries = [] {
    std::vector<Entry> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
      // The quotes inside the path make the writers escape characters in each entry. For i = 100
      // the path is explicit/component-3/object "100" and the amount is 100 * 4096 + 17 = 409617.
      entries.push_back(
          {"explicit/component-" + std::to_string(i % 97) + "/object \"" + std::to_string(i) + "\"",
           int64_t(i) * 4096 + 17});
    }
    return entries;
  }();
  return sEntries;
}

const char kDescription[] = "Memory used by a component of the engine, in bytes.";

// Calls have to nest: the array opened here is closed by EndArray before End, and each object
// element is closed before the next one starts.
void WriteReport(halvane::JSONWriter& aWriter) {
  aWriter.Start();
  aWriter.IntProperty("version", 1);
  aWriter.BoolProperty("hasHlvMallocUsableSize", true);
  aWriter.StartArrayProperty("reports");
  for (const Entry& entry : Entries()) {
    aWriter.StartObjectElement();
    aWriter.StringProperty("process", "Main Process (pid 1234)");
    aWriter.StringProperty("path", entry.mPath);
    aWriter.IntProperty("kind", 1);
    aWriter.IntProperty("units", 0);
    aWriter.IntProperty("amount", entry.mAmount);
    aWriter.StringProperty("description", kDescription);
    aWriter.EndObject();
  }
  aWriter.EndArray();
  aWriter.End();
}

// The inner scope destroys the writer and the sink it owns, which points at text, before text is
// read. The copy takes an explicit length instead of scanning for a terminator.
std::string OursText() {
  bqCString text;
  {
    halvane::JSONWriter writer(std::make_unique<halvane::JSONStringWriteSink>(&text));
    WriteReport(writer);
  }
  return std::string(text.get(), text.Length());
}

void BM_JSONWriterToString(benchmark::State& aState) {
  for (auto _ : aState) {
    // The string is declared before the writer so that it outlives the sink pointing at it. It
    // starts empty in each iteration, which keeps the cost of growing it in the measurement.
    bqCString text;
    halvane::JSONWriter writer(std::make_unique<halvane::JSONStringWriteSink>(&text));
    WriteReport(writer);
    benchmark::DoNotOptimize(text.get());
  }
  aState.SetItemsProcessed(aState.iterations() * kEntries);
}
BENCHMARK(BM_JSONWriterToString)->Unit(benchmark::kMillisecond);

void BM_JsoncppStreamWriter(benchmark::State& aState) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = " ";
  for (auto _ : aState) {
    Json::Value root(Json::objectValue);
    root["version"] = 1;
    root["hasHlvMallocUsableSize"] = true;
    // The reference names the array stored inside root, so the appends below fill the document
    // itself and not a temporary.
    Json::Value& reports = root["reports"] = Json::Value(Json::arrayValue);
    for (const Entry& entry : Entries()) {
      Json::Value report(Json::objectValue);
      report["process"] = "Main Process (pid 1234)";
      report["path"] = entry.mPath;
      report["kind"] = 1;
      report["units"] = 0;
      report["amount"] = Json::Int64(entry.mAmount);
      report["description"] = kDescription;
      // Moving hands the finished object over to the array, which avoids a deep copy of its
      // members.
      reports.append(std::move(report));
    }
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(root, &out);
    // str() copies the finished text out of the stream, and that copy is part of the measured
    // time.
    benchmark::DoNotOptimize(out.str().size());
  }
  aState.SetItemsProcessed(aState.iterations() * kEntries);
}
BENCHMARK(BM_JsoncppStreamWriter)->Unit(benchmark::kMillisecond);

void BM_GzipReportWriter(benchmark::State& aState) {
  for (auto _ : aState) {
    // Writing to /dev/null keeps disk speed out of the result.
    FILE* sink = fopen("/dev/null", "wb");
    RefPtr<halvane::GzipReportWriter> gzip = new halvane::GzipReportWriter();
    BENCH_CHECK(gzip->InitWithStream(sink));
    {
      halvane::JSONWriter writer(std::make_unique<halvane::GzipWriteSink>(gzip));
      WriteReport(writer);
    }
    BENCH_CHECK(gzip->Finish());
  }
  aState.SetItemsProcessed(aState.iterations() * kEntries);
}
BENCHMARK(BM_GzipReportWriter)->Unit(benchmark::kMillisecond);

// The peer: the finished text, deflated in one call into a gzip member written to the same sink.
void BM_ZlibDeflateOfTheSameBytes(benchmark::State& aState) {
  const std::string text = OursText();
  // The bound is taken without a stream, so it cannot account for a gzip wrapper. The 64 spare
  // bytes cover the 10-byte header and 8-byte trailer.
  std::vector<unsigned char> out(deflateBound(nullptr, text.size()) + 64);
  for (auto _ : aState) {
    FILE* sink = fopen("/dev/null", "wb");
    z_stream stream = {};
    // Window bits of 31 mean 15, the largest window, plus 16, which selects a gzip wrapper instead
    // of a zlib one.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      abort();
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    // With the whole input and a large enough buffer, one Z_FINISH call must reach the end of the
    // stream. Any other result means the output is incomplete, so the run aborts.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
      abort();
    }
    fwrite(out.data(), 1, stream.total_out, sink);
    deflateEnd(&stream);
    fclose(sink);
  }
  aState.SetItemsProcessed(aState.iterations() * kEntries);
}
BENCHMARK(BM_ZlibDeflateOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
