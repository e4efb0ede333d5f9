// The ".extra" writer against jsoncpp building and writing the same object, and one crash-helper
// message over the pipe layer against a plain SOCK_SEQPACKET socket pair in the same thread.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "platform/win/kernel32.h"
#include "toolkit/mayday/CrashAnnotations.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"

namespace {

// The indexes 0 to 99 are cast to Mayday::Annotation, so the enumeration needs at least this many
// values.
constexpr int kAnnotations = 100;

// Both writers rewrite one scratch file from its start on each run, so that the runs time the
// writing and not the file system's creation of a file.
std::string ScratchPath(const char* aWhich) {
  // The process id keeps parallel runs apart, and the suffix keeps the two writers off each
  // other's file.
  return "/tmp/bench-crash-" + std::to_string(getpid()) + "-" + aWhich;
}

std::string ValueOf(int aIndex) {
  // The inner quotes make both writers do escaping work: value 7 holds "7" with its quotes.
  return "value \"" + std::to_string(aIndex) + "\" of the annotation";
}

void BM_ExtraJsonWriter_100(benchmark::State& aState) {
  std::vector<std::string> values;
  for (int i = 0; i < kAnnotations; ++i) values.push_back(ValueOf(i));
  std::string path = ScratchPath("ours");
  // Copying char by char into UTF-16 is correct here because the path is plain ASCII.
  std::u16string widePath(path.begin(), path.end());
  HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) BENCH_CHECK(BQ_ERROR_FAILURE);
  for (auto _ : aState) {
    LARGE_INTEGER start{};
    HANDLE sink = nullptr;
    // The writer gets a duplicate handle, so closing it leaves file open for the next run.
    // Duplicates share one file position, so rewinding file also rewinds sink.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
        !DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &sink, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      BENCH_CHECK(BQ_ERROR_FAILURE);
    }
    Mayday::BufferedFileWriter writer(sink);
    writer.Write("{");
    Mayday::ExtraJsonWriter json(writer);
    for (int i = 0; i < kAnnotations; ++i) {
      json.PutText(Mayday::Annotation(i), values[size_t(i)].data(), values[size_t(i)].size());
    }
    writer.Write("}");
    // Closing is part of the timed work, as the flush is on the jsoncpp side.
    writer.Close();
  }
  (void)CloseHandle(file);  // the scratch file goes below
  unlink(path.c_str());
}
BENCHMARK(BM_ExtraJsonWriter_100);

void BM_JsonCppStreamWriter_100(benchmark::State& aState) {
  std::vector<std::string> values;
  for (int i = 0; i < kAnnotations; ++i) values.push_back(ValueOf(i));
  Json::StreamWriterBuilder builder;
  // An empty indentation makes jsoncpp write compact output without line breaks.
  builder["indentation"] = "";
  std::string path = ScratchPath("peer");
  std::ofstream sink(path, std::ios::binary | std::ios::trunc);
  for (auto _ : aState) {
    sink.seekp(0);
    Json::Value object(Json::objectValue);
    for (int i = 0; i < kAnnotations; ++i) {
      object[Mayday::AnnotationToString(Mayday::Annotation(i))] = values[size_t(i)];
    }
    // newStreamWriter hands over ownership, so the unique_ptr frees the writer after each run.
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    if (writer->write(object, &sink) != 0) BENCH_CHECK(BQ_ERROR_FAILURE);
    sink.flush();
  }
  unlink(path.c_str());
}
BENCHMARK(BM_JsonCppStreamWriter_100);

void BM_CrashHelperMessage_RoundTrip(benchmark::State& aState) {
  std::string error;
  auto channel = crash_helper::IPCChannel::Create(
      "\\\\.\\pipe\\ostrel-bench-crash." + std::to_string(getpid()), &error);
  if (!channel) BENCH_CHECK(BQ_ERROR_FAILURE);
  crash_helper::EncodedMessage message = crash_helper::EncodeTransferMinidump(1234);
  std::vector<uint8_t> bytes;
  for (auto _ : aState) {
    // These calls return something that tests true on failure. One thread does both ends, so the
    // send has to finish before anything is received; header and body are then taken separately,
    // in that order.
    if (channel->mClient.SendMessage(message)) BENCH_CHECK(BQ_ERROR_FAILURE);
    if (channel->mServer.Receive(crash_helper::kHeaderSize, bytes)) BENCH_CHECK(BQ_ERROR_FAILURE);
    if (channel->mServer.Receive(uint32_t(message.mBody.size()), bytes)) {
      BENCH_CHECK(BQ_ERROR_FAILURE);
    }
  }
}
BENCHMARK(BM_CrashHelperMessage_RoundTrip);

void BM_SocketPair_RoundTrip(benchmark::State& aState) {
  int ends[2];
  // SOCK_SEQPACKET keeps message boundaries, so the header and the body arrive as two separate
  // records, as the two recv calls expect.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    BENCH_CHECK(BQ_ERROR_FAILURE);
  crash_helper::EncodedMessage message = crash_helper::EncodeTransferMinidump(1234);
  // Both parts are received into this buffer, so 64 bytes must cover the larger one.
  std::vector<uint8_t> bytes(64);
  for (auto _ : aState) {
    // The literal 9 has to agree with crash_helper::kHeaderSize, or each run fails. Both records
    // wait in the socket buffer until the same thread reads them.
    if (send(ends[0], message.mHeader, crash_helper::kHeaderSize, 0) != 9 ||
        send(ends[0], message.mBody.data(), message.mBody.size(), 0) !=
            ssize_t(message.mBody.size()) ||
        recv(ends[1], bytes.data(), crash_helper::kHeaderSize, 0) != 9 ||
        recv(ends[1], bytes.data(), message.mBody.size(), 0) != ssize_t(message.mBody.size())) {
      BENCH_CHECK(BQ_ERROR_FAILURE);
    }
  }
  close(ends[0]);
  close(ends[1]);
}
BENCHMARK(BM_SocketPair_RoundTrip);

}  // namespace

BENCHMARK_MAIN();
