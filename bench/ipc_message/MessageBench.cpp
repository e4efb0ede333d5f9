/*
 * Measures writing parameters into an IPC message and reading them back, against a plain byte
 * vector that does the same job. One pair of benchmarks handles a mix of integers, a bool, a
 * 100-byte string and a 4 KiB byte run; the other moves a single 1 MiB run. Source data is built
 * once and shared, while the message or vector is made anew in every iteration, so its allocation
 * counts. Each read is checked, and a failed one ends the process.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"

namespace {

// Static, so that both sides of the mix use the same text and building it is not repeated.
const std::string& HundredBytes() {
  static const std::string sText(100, 's');
  return sText;
}
// Just the two sizes exist: 4096 picks the small run and any other size gets the 1 MiB one. Both
// are built on the first call, which the benchmarks make before their timed loop.
const std::vector<uint8_t>& Run(size_t aSize) {
  static std::vector<uint8_t> sRun4k(4096, 0x5A);
  static std::vector<uint8_t> sRun1m(1 << 20, 0xA5);
  return aSize == 4096 ? sRun4k : sRun1m;
}

// An explicit test and abort, so the check also works in builds where assert is compiled out.
void Check(bool aOk) {
  if (!aOk) {
    fprintf(stderr, "benchmark read failed\n");
    abort();
  }
}

// The peer: a byte vector with the same 4-byte alignment and padding, read with bounds checks.
class VectorWriter {
 public:
  // Rounds the total up to a multiple of 4 after every value, so each value starts aligned: 5
  // bytes take up 8, with three filler bytes of 0xBF, while 100 bytes need no filler.
  void Append(const void* aData, size_t aSize) {
    const auto* bytes = static_cast<const uint8_t*>(aData);
    mBytes.insert(mBytes.end(), bytes, bytes + aSize);
    mBytes.resize((mBytes.size() + 3) & ~size_t(3), 0xBF);
  }
  template <class T>
  void Write(T aValue) {
    Append(&aValue, sizeof(T));
  }
  std::vector<uint8_t> mBytes;
};

// Keeps a reference to the vector, not a copy, so the writer must outlive the reader.
class VectorReader {
 public:
  explicit VectorReader(const std::vector<uint8_t>& aBytes) : mBytes(aBytes) {}
  bool Read(void* aData, size_t aSize) {
    size_t padded = (aSize + 3) & ~size_t(3);
    // The padding counts as part of the value. mPos never passes the end, so the subtraction
    // cannot wrap.
    if (mBytes.size() - mPos < padded) return false;
    memcpy(aData, mBytes.data() + mPos, aSize);
    // Steps over the padding as well, landing where Append started the next value.
    mPos += padded;
    return true;
  }
  template <class T>
  bool Read(T* aValue) {
    return Read(aValue, sizeof(T));
  }

 private:
  const std::vector<uint8_t>& mBytes;
  size_t mPos = 0;
};

void BM_Ours_ParameterMix(benchmark::State& aState) {
  // Made outside the loop, so converting the text is not measured.
  bqCString text(HundredBytes().c_str());
  const auto& run = Run(4096);
  for (auto _ : aState) {
    IPC::Message message(1, 0x10001);
    IPC::MessageWriter writer(message);
    for (int i = 0; i < 8; ++i) writer.WriteInt32(i);
    for (int i = 0; i < 4; ++i) writer.WriteInt64(i);
    writer.WriteBool(true);
    IPC::WriteCStringParam(&writer, text);
    IPC::WriteByteSequenceParam(&writer, run.data(), uint32_t(run.size()));

    // The reads follow the writes one for one, in the same order and with the same types.
    IPC::MessageReader reader(message);
    int32_t i32;
    int64_t i64;
    bool b;
    for (int i = 0; i < 8; ++i) Check(reader.ReadInt32(&i32));
    for (int i = 0; i < 4; ++i) Check(reader.ReadInt64(&i64));
    Check(reader.ReadBool(&b));
    auto read = IPC::ReadCStringParam(&reader);
    Check(read.mOk);
    bqTArray<uint8_t> bytes;
    Check(IPC::ReadByteSequenceParam(&reader, &bytes));
    benchmark::DoNotOptimize(bytes.Elements());
  }
}
BENCHMARK(BM_Ours_ParameterMix);

void BM_Peer_ParameterMix(benchmark::State& aState) {
  const std::string& text = HundredBytes();
  const auto& run = Run(4096);
  for (auto _ : aState) {
    VectorWriter writer;
    for (int i = 0; i < 8; ++i) writer.Write<int32_t>(i);
    for (int i = 0; i < 4; ++i) writer.Write<int64_t>(i);
    // The bool is widened to a full word, and one more word goes before the text length. The
    // reader therefore takes two words before it reads the length.
    writer.Write<uint32_t>(1);
    writer.Write<uint32_t>(0);
    writer.Write<uint32_t>(uint32_t(text.size()));
    writer.Append(text.data(), text.size());
    writer.Write<uint32_t>(uint32_t(run.size()));
    writer.Append(run.data(), run.size());

    VectorReader reader(writer.mBytes);
    int32_t i32;
    int64_t i64;
    uint32_t u32, length;
    for (int i = 0; i < 8; ++i) Check(reader.Read(&i32));
    for (int i = 0; i < 4; ++i) Check(reader.Read(&i64));
    Check(reader.Read(&u32));
    Check(reader.Read(&u32));
    Check(reader.Read(&length));
    // The buffer is sized from the length just read, so its allocation is measured, as is that of
    // the string on the other side.
    std::string readText(length, '\0');
    Check(reader.Read(readText.data(), length));
    Check(reader.Read(&length));
    std::vector<uint8_t> bytes(length);
    Check(reader.Read(bytes.data(), length));
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_Peer_ParameterMix);

// With a single large value, the cost of moving the bytes outweighs that of the calls around it.
void BM_Ours_1MiBThroughASection(benchmark::State& aState) {
  const auto& run = Run(1 << 20);
  for (auto _ : aState) {
    IPC::Message message(1, 0x10001);
    IPC::MessageWriter writer(message);
    IPC::WriteByteSequenceParam(&writer, run.data(), uint32_t(run.size()));
    IPC::MessageReader reader(message);
    bqTArray<uint8_t> bytes;
    Check(IPC::ReadByteSequenceParam(&reader, &bytes));
    benchmark::DoNotOptimize(bytes.Elements());
  }
  // Counts the run once per iteration, although it is both written and read. The peer counts the
  // same way, so the two rates can be compared.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(run.size()));
}
BENCHMARK(BM_Ours_1MiBThroughASection);

void BM_Peer_1MiBThroughAVector(benchmark::State& aState) {
  const auto& run = Run(1 << 20);
  for (auto _ : aState) {
    // Starts empty each time, so growing the vector to hold the run is part of the cost.
    VectorWriter writer;
    writer.Write<uint32_t>(uint32_t(run.size()));
    writer.Append(run.data(), run.size());
    VectorReader reader(writer.mBytes);
    uint32_t length;
    Check(reader.Read(&length));
    std::vector<uint8_t> bytes(length);
    Check(reader.Read(bytes.data(), length));
    benchmark::DoNotOptimize(bytes.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(run.size()));
}
BENCHMARK(BM_Peer_1MiBThroughAVector);

}  // namespace

// Supplies main, which parses the benchmark flags and runs the registered benchmarks.
BENCHMARK_MAIN();
